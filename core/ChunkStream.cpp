#include "core/ChunkStream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Small chunks come from the heap, so that a one-row reply costs no system
// call. Past kMemoryFileFrom the bytes go to an anonymous memory file,
// written and read by system calls: the system's own pages take them, where
// fresh pages of the process's mappings cost a fault each on the first write
// (a large reply's main cost on some virtual machines, and many users'
// replies at once are all fresh pages). The chunks below it are small enough
// to come from the allocator's reused blocks. Without a memory file, larger
// chunks are mapped and go straight back when freed.
constexpr int64_t kFirstChunk = int64_t{4} << 10;
constexpr int64_t kMapFrom = int64_t{1} << 20;
constexpr int64_t kMemoryFileFrom = int64_t{128} << 10;
constexpr int64_t kLargestChunk = int64_t{4} << 20;
constexpr int64_t kReadAhead = int64_t{1} << 20;
// Reads of the private file from this size on skip the read-ahead block (a
// sender's pieces), which then is never made; the memory file is read
// straight always.
constexpr int64_t kDirectRead = int64_t{16} << 10;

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

// All of count at offset aAt, retried over short transfers and signals;
// False at the file's end.
bool ReadAll(int aFd, uint8_t* aBytes, int64_t aCount, int64_t aAt) {
  while (aCount > 0) {
    const ssize_t n = ::pread(aFd, aBytes, static_cast<size_t>(aCount), aAt);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    aBytes += n;
    aCount -= n;
    aAt += n;
  }
  return true;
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
    } else {
      // Large chunks are filled whole: their pages are taken at once rather
      // than by a fault each.
      p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
    }
    chunks_.push_back({static_cast<uint8_t*>(p), capacity_, size});
    capacity_ += size;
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
    if (fd_ >= 0) {
      // From the memory file, through the read-ahead block.
      ahead_.resize(static_cast<size_t>(KV_UNIT::kReadAhead));
      for (int64_t at = 0; at < size_; at += KV_UNIT::kReadAhead) {
        const int64_t n = std::min(KV_UNIT::kReadAhead, size_ - at);
        if (!KV_UNIT::ReadAll(fd_, ahead_.data(), n, at)) KV_UNIT::FileError("read");
        KV_UNIT::WriteAll(fd, ahead_.data(), n, at);
      }
      aheadSize_ = 0;
    } else {
      WriteChunksTo(fd);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  private_ = true;
  FreeChunks();
}

void TChunkStream::ToMemoryFile() {
  const int fd = ::memfd_create("kvreply", MFD_CLOEXEC);
  if (fd < 0) {
    memoryFile_ = false;  // mapped chunks instead
    return;
  }
  try {
    WriteChunksTo(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
  FreeChunks();
}

void TChunkStream::WriteChunksTo(int aFd) {
  int64_t left = size_;
  for (const Chunk& c : chunks_) {
    if (left <= 0) break;
    const int64_t n = std::min(left, c.Size);
    KV_UNIT::WriteAll(aFd, c.Bytes, n, c.Start);
    left -= n;
  }
}

int64_t TChunkStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (!private_ && spillSize_ > 0 && end > spillSize_) Spill();
  if (fd_ < 0 && memoryFile_ && end > KV_UNIT::kMemoryFileFrom) ToMemoryFile();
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
  if (fd_ >= 0 && (!private_ || count >= KV_UNIT::kDirectRead)) {
    // Pieces this large, and all from the memory file, go straight to the caller.
    if (!KV_UNIT::ReadAll(fd_, to, count, position_)) KV_UNIT::FileError("read");
    position_ += count;
    return count;
  }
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
