#include "core/ChunkStream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <system_error>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Small chunks come from the heap, so that a one-row reply costs no system
// call; from kMapFrom on they are mapped and go straight back when freed.
constexpr int64_t kFirstChunk = int64_t{4} << 10;
constexpr int64_t kMapFrom = int64_t{1} << 20;
constexpr int64_t kLargestChunk = int64_t{4} << 20;
constexpr int64_t kReadAhead = int64_t{1} << 20;

[[noreturn]] void FileError(const char* aWhat) {
  throw EWriteError(std::string("Private reply file: ") + aWhat + ": " + std::strerror(errno));
}

// All of count at offset aAt, retried over short transfers and signals.
void WriteAll(int aFd, const uint8_t* aBytes, int64_t aCount, int64_t aAt) {
  while (aCount > 0) {
    const ssize_t n = ::pwrite(aFd, aBytes, static_cast<size_t>(aCount), aAt);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FileError("write");
    aBytes += n;
    aCount -= n;
    aAt += n;
  }
}

// A large chunk's pages, taken at once: the chunk is filled whole. From a
// huge page's size on it is aligned to one and asked to be backed by them:
// first writes to fresh memory cost a fault (on a virtual machine, a trip
// to the host) per page, which made most of the time of writing a large
// reply.
uint8_t* MapChunk(size_t aSize) {
  constexpr size_t huge = size_t{2} << 20;
  if (aSize < huge || aSize % huge != 0) {
    void* p = ::mmap(nullptr, aSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  void* area = ::mmap(nullptr, aSize + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + huge - 1) & ~(huge - 1);
  // The unaligned head and the tail go back; the chunk is freed by its size.
  if (aligned > start) ::munmap(area, aligned - start);
  if (const size_t tail = start + huge - aligned; tail > 0) ::munmap(reinterpret_cast<void*>(aligned + aSize), tail);
  auto* p = reinterpret_cast<uint8_t*>(aligned);
  ::madvise(p, aSize, MADV_HUGEPAGE);
  // Where the system cannot, the pages are taken by the first writes.
  ::madvise(p, aSize, MADV_POPULATE_WRITE);
  return p;
}

}  // namespace KV_UNIT
}  // namespace

TChunkStream::TChunkStream(int64_t aSpillSize, std::string aFolder)
    : spillSize_(aSpillSize), folder_(std::move(aFolder)) {}

TChunkStream::~TChunkStream() {
  FreeChunks();
  if (fd_ >= 0) ::close(fd_);
}

void TChunkStream::FreeChunks() {
  if (next_.valid()) {
    try {
      ::munmap(next_.get(), static_cast<size_t>(KV_UNIT::kLargestChunk));
    } catch (const std::bad_alloc&) {
      // The chunk ahead could not be had: nothing to give back.
    }
  }
  for (const Chunk& c : chunks_) {
    if (c.Size >= KV_UNIT::kMapFrom) ::munmap(c.Bytes, static_cast<size_t>(c.Size));
    else std::free(c.Bytes);
  }
  chunks_.clear();
  hint_ = 0;
  capacity_ = 0;
}

void TChunkStream::Grow(int64_t aCapacity) {
  while (capacity_ < aCapacity) {
    // Chunks double up to the largest size, so that small replies stay small.
    const int64_t size =
        chunks_.empty() ? KV_UNIT::kFirstChunk : std::min(chunks_.back().Size * 2, KV_UNIT::kLargestChunk);
    void* p;
    if (size < KV_UNIT::kMapFrom) {
      p = std::malloc(static_cast<size_t>(size));
      if (!p) throw std::bad_alloc();
    } else if (size == KV_UNIT::kLargestChunk && next_.valid()) {
      p = next_.get();
    } else {
      p = KV_UNIT::MapChunk(static_cast<size_t>(size));
    }
    chunks_.push_back({static_cast<uint8_t*>(p), capacity_, size});
    capacity_ += size;
    // A reply this large goes on: the next chunk's pages are taken on
    // another thread meanwhile (unless the reply moves to its file first).
    if (size == KV_UNIT::kLargestChunk && !next_.valid() && (spillSize_ <= 0 || capacity_ + size <= spillSize_)) {
      try {
        next_ = std::async(std::launch::async,
                           [] { return KV_UNIT::MapChunk(static_cast<size_t>(KV_UNIT::kLargestChunk)); });
      } catch (const std::system_error&) {
        // No thread to be had: the next chunk is mapped when needed.
      }
    }
  }
}

size_t TChunkStream::ChunkAt(int64_t aAt) {
  if (hint_ >= chunks_.size() || aAt < chunks_[hint_].Start || aAt >= chunks_[hint_].Start + chunks_[hint_].Size) {
    auto it =
        std::upper_bound(chunks_.begin(), chunks_.end(), aAt, [](int64_t at, const Chunk& c) { return at < c.Start; });
    hint_ = static_cast<size_t>(it - chunks_.begin()) - 1;
  }
  return hint_;
}

void TChunkStream::Spill() {
  std::string name = folder_;
  if (name.empty()) {
    std::error_code ec;  // TMPDIR, else the system's
    name = std::filesystem::temp_directory_path(ec).string();
    if (ec || name.empty()) name = P_tmpdir;
  }
  if (name.back() != '/') name += '/';
  name += "kvreply_XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    spillSize_ = 0;  // no file to be had: the bytes stay in memory
    return;
  }
  ::unlink(name.c_str());
  try {
    int64_t left = size_;
    for (const Chunk& c : chunks_) {
      if (left <= 0) break;
      const int64_t n = std::min(left, c.Size);
      KV_UNIT::WriteAll(fd, c.Bytes, n, c.Start);
      left -= n;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
  FreeChunks();
}

int64_t TChunkStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (fd_ < 0 && spillSize_ > 0 && end > spillSize_) Spill();
  if (fd_ >= 0) {
    KV_UNIT::WriteAll(fd_, static_cast<const uint8_t*>(buffer), count, position_);
    aheadSize_ = 0;
  } else {
    Grow(end);
    const auto* from = static_cast<const uint8_t*>(buffer);
    int64_t at = position_;
    while (at < end) {
      const Chunk& c = chunks_[ChunkAt(at)];
      const int64_t n = std::min(end - at, c.Start + c.Size - at);
      std::memcpy(c.Bytes + (at - c.Start), from, static_cast<size_t>(n));
      from += n;
      at += n;
    }
  }
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

int64_t TChunkStream::Read(void* buffer, int64_t count) {
  count = std::min(count, size_ - position_);
  if (count <= 0) return 0;
  auto* to = static_cast<uint8_t*>(buffer);
  if (fd_ >= 0) {
    int64_t done = 0;
    while (done < count) {
      const int64_t at = position_ + done;
      if (at >= aheadAt_ && at < aheadAt_ + aheadSize_) {
        const int64_t n = std::min(count - done, aheadAt_ + aheadSize_ - at);
        std::memcpy(to + done, ahead_.data() + (at - aheadAt_), static_cast<size_t>(n));
        done += n;
        continue;
      }
      ahead_.resize(static_cast<size_t>(KV_UNIT::kReadAhead));
      const ssize_t n = ::pread(fd_, ahead_.data(), ahead_.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      aheadAt_ = at;
      aheadSize_ = n;
    }
    position_ += done;
    return done;
  }
  const int64_t end = position_ + count;
  while (position_ < end) {
    const Chunk& c = chunks_[ChunkAt(position_)];
    const int64_t n = std::min(end - position_, c.Start + c.Size - position_);
    std::memcpy(to, c.Bytes + (position_ - c.Start), static_cast<size_t>(n));
    to += n;
    position_ += n;
  }
  return count;
}

int64_t TChunkStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t at = offset;
  if (origin == soCurrent) at += position_;
  else if (origin == soEnd) at += size_;
  // Writes past the end would leave a hole: positions stay inside.
  position_ = std::clamp<int64_t>(at, 0, size_);
  return position_;
}

void TChunkStream::SetSize(int64_t newSize) {
  if (newSize > size_) throw EWriteError("A reply stream cannot grow by SetSize");
  newSize = std::max<int64_t>(newSize, 0);
  if (newSize == 0) {
    FreeChunks();
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) KV_UNIT::FileError("truncate");
  } else if (fd_ >= 0 && ::ftruncate(fd_, newSize) != 0) {
    KV_UNIT::FileError("truncate");
  }
  size_ = newSize;
  position_ = std::min(position_, size_);
  aheadSize_ = 0;
}

}  // namespace kv
