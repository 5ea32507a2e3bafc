#include "core/MemoryFileStream.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"

namespace kv {

std::unique_ptr<TMemoryFileStream> TMemoryFileStream::Create() {
  const int fd = ::memfd_create("kvframe", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TMemoryFileStream>(new TMemoryFileStream(fd));
}

std::unique_ptr<TMemoryFileStream> TMemoryFileStream::CreateForLength(int64_t aLength) {
  if (aLength > 0 && THugeMapping::Available()) {
    try {
      auto s = std::unique_ptr<TMemoryFileStream>(new TMemoryFileStream(THugeMapping(static_cast<size_t>(aLength))));
      s->limit_ = aLength;
      return s;
    } catch (const std::bad_alloc&) {}  // no room for the mapping: a memory file may still do
  }
  return Create();
}

TMemoryFileStream::~TMemoryFileStream() {
  if (map_) {
    // The memory stream's own clean-up frees a block of its own only.
    Unmap();
    SetPointer(nullptr, 0);
    SetCapacityField(0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void TMemoryFileStream::Append(const void* aBytes, int64_t aCount) {
  if (huge_.Data() && !map_) {
    if (aCount < 0 || aCount > limit_ - appended_) throw EWriteError(SWriteError);
    if (aCount > 0) std::memcpy(huge_.Data() + appended_, aBytes, static_cast<size_t>(aCount));
    appended_ += aCount;
    return;
  }
  if (fd_ < 0) throw EWriteError(SWriteError);
  const auto* p = static_cast<const uint8_t*>(aBytes);
  while (aCount > 0) {
    const ssize_t n = ::pwrite(fd_, p, static_cast<size_t>(aCount), appended_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EWriteError(SWriteError);
    p += n;
    aCount -= n;
    appended_ += n;
  }
}

void TMemoryFileStream::Map() {
  if (huge_.Data()) {
    if (map_) throw EWriteError(SWriteError);
    map_ = huge_.Data();
    mapped_ = appended_;
    SetPointer(map_, mapped_);
    SetCapacityField(mapped_);
    SetPosition(0);
    return;
  }
  if (fd_ < 0) throw EWriteError(SWriteError);
  if (appended_ > 0) {
    // Shared: the pages are the file's, taken at once rather than by a fault each.
    void* p = ::mmap(nullptr, static_cast<size_t>(appended_), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     fd_, 0);
    if (p == MAP_FAILED) throw EWriteError(SWriteError);
    map_ = p;
    mapped_ = appended_;
  }
  // The mapping keeps the file.
  ::close(fd_);
  fd_ = -1;
  SetPointer(map_, mapped_);
  SetCapacityField(mapped_);
  SetPosition(0);
}

void TMemoryFileStream::Unmap() {
  if (huge_.Data()) huge_ = THugeMapping();
  else if (map_) ::munmap(map_, static_cast<size_t>(mapped_));
  map_ = nullptr;
  mapped_ = 0;
}

void* TMemoryFileStream::Realloc(int64_t& newCapacity) {
  if (!map_) return TMemoryStream::Realloc(newCapacity);
  if (newCapacity == mapped_) return map_;
  // The file never grows: the bytes move to a block of their own.
  void* block = nullptr;
  if (newCapacity > 0) {
    block = GlobalAllocPtr(static_cast<size_t>(newCapacity));
    std::memcpy(block, map_, static_cast<size_t>(std::min({size_, newCapacity, mapped_})));
  }
  Unmap();
  return block;
}

}  // namespace kv
