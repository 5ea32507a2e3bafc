/*
 * Carries out the shared transfer logic on top of the virtual Read, Write and Seek, then supplies
 * those three for memory blocks and file descriptors. Read and Write report a short count, and
 * ReadBuffer and WriteBuffer turn that into an exception, which the scalar and copy helpers rely
 * on. A growing memory stream routes its writes through ReserveWrite, SetCapacity and the virtual
 * Realloc, so that size, capacity and block change together. File streams add opening modes, an
 * advisory lock and ownership of the descriptor.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"

namespace kv {

// ---- TStream ---------------------------------------------------------------

int64_t TStream::GetSize() {
  // Measures by seeking to the end and back, so the position survives. Where seeking fails the
  // size comes out as -1, which CopyFrom rejects.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

int64_t TStream::Remaining() { return std::max<int64_t>(0, Size() - Position()); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A short read raises after the bytes it did get were consumed; the position is not put back.
  if (count < 0) throw EReadError(SReadError);
  if (count > 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError(SWriteError);
  if (count > 0 && Write(buffer, count) != count) throw EWriteError(SWriteError);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // The count is taken after the rewind, so a whole copy ignores where the source stood.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count < 0) throw EReadError(SReadError);
  // A source that keeps its bytes in memory is copied in one step.
  if (const uint8_t* mem = source.MemoryView()) {
    int64_t pos = source.Position();
    // Checked before writing, so a memory source that is too short leaves the target untouched;
    // the chunked path below may already have written some chunks.
    if (pos < 0 || count > source.Size() - pos) throw EReadError(SReadError);
    WriteBuffer(mem + pos, count);
    source.SetPosition(pos + count);
    return count;
  }
  // For example, 100000 bytes travel as one chunk of 61440 and one of 38560.
  constexpr int64_t kChunk = 61440;
  char buf[kChunk];
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min(kChunk, count - done);
    source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    done += n;
  }
  return done;
}

void TStream::WriteUInt16(uint16_t v) {
  // Shifting the bytes out fixes the order whatever the host's: 0x1234 is written as 34 12.
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  WriteBuffer(b, 2);
}

void TStream::WriteUInt32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  WriteBuffer(b, 4);
}

void TStream::WriteUInt64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  WriteBuffer(b, 8);
}

void TStream::WriteDouble(double v) {
  uint64_t bits;
  // Copies the bit pattern, so NaNs and negative zero come back as they were.
  std::memcpy(&bits, &v, 8);
  WriteUInt64(bits);
}

uint8_t TStream::ReadUInt8() {
  uint8_t v;
  ReadBuffer(&v, 1);
  return v;
}

uint16_t TStream::ReadUInt16() {
  uint8_t b[2];
  ReadBuffer(b, 2);
  return uint16_t(b[0] | (b[1] << 8));
}

uint32_t TStream::ReadUInt32() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would run into the sign bit.
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

uint64_t TStream::ReadUInt64() {
  uint8_t b[8];
  ReadBuffer(b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

double TStream::ReadDouble() {
  uint64_t bits = ReadUInt64();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// ---- TCustomMemoryStream ---------------------------------------------------

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  // Seek accepts positions before the start and past the end; reading there yields nothing.
  if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, static_cast<char*>(memory_) + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soCurrent ? position_ : origin == soEnd ? size_ : 0;
  int64_t pos;
  // Like lseek: a position that does not fit leaves the stream where it was.
  if (__builtin_add_overflow(base, offset, &pos)) return -1;
  position_ = pos;
  return position_;
}

void TCustomMemoryStream::SaveToStream(TStream& stream) {
  // Writes from offset 0 whatever the position, and does not move it.
  if (size_ > 0) stream.WriteBuffer(memory_, size_);
}

void TCustomMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

void TCustomMemoryStream::SetPointer(void* ptr, int64_t size) {
  // Neither frees the previous block nor adjusts the position; both are the caller's job.
  memory_ = ptr;
  size_ = size;
}

// ---- TMemoryStream ---------------------------------------------------------

TMemoryStream::~TMemoryStream() { Clear(); }

void TMemoryStream::Clear() {
  // Frees the block through Realloc. When the destructor gets here, the virtual call reaches this
  // class's Realloc and not a descendant's override.
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  int64_t count = stream.Size();
  // Sizes the block first so that the read can go straight into it. This stream's own position is
  // not rewound, only pulled back if it lies past the new end.
  SetSize(count);
  if (count > 0) stream.ReadBuffer(memory_, count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  if (newCapacity < 0) throw EWriteError(SWriteError);
  void* memory = Realloc(newCapacity);
  // The bytes past a smaller block are gone.
  SetPointer(memory, std::min(size_, newCapacity));
  // Set after Realloc, which compares the request with the old capacity and may have rounded
  // newCapacity up.
  capacity_ = newCapacity;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EWriteError(SWriteError);
  int64_t oldPosition = position_;
  if (newSize > capacity_) SetCapacity(newSize);
  // Shrinking keeps the block. The minimum matters for a descendant whose Realloc grants less than
  // was asked.
  size_ = std::min(newSize, capacity_);
  if (oldPosition > size_) Seek(0, soEnd);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  uint8_t* out = count > 0 ? ReserveWrite(count) : nullptr;
  if (!out) return 0;
  std::memcpy(out, buffer, static_cast<size_t>(count));
  return count;
}

uint8_t* TMemoryStream::ReserveWrite(int64_t count) {
  // Compares by subtraction, since position_ + count could overflow.
  if (position_ < 0 || count < 0 || count > INT64_MAX - position_) return nullptr;
  int64_t end = position_ + count;
  if (end > size_) {
    // With a capacity of 8192 and an end of 8200, the request is 12288, which Realloc rounds up to
    // 16384.
    if (end > capacity_) {
      // Geometric growth keeps long runs of small writes linear.
      SetCapacity(std::max(end, capacity_ + capacity_ / 2));
      if (end > capacity_) return nullptr;  // a descendant that cannot grow
    }
    size_ = end;
  }
  uint8_t* out = static_cast<uint8_t*>(memory_) + position_;
  position_ = end;
  return out;
}

void* TMemoryStream::Realloc(int64_t& newCapacity) {
  constexpr int64_t kMemoryDelta = 0x2000;  // blocks grow in 8 KiB steps
  if (newCapacity > INT64_MAX - kMemoryDelta) throw EOutOfMemory("Out of memory");
  // 100 becomes 8192 and 8193 becomes 16384. A request equal to the current size stays exact,
  // which lets a caller trim the block to its content.
  if (newCapacity > 0 && newCapacity != size_) newCapacity = (newCapacity + (kMemoryDelta - 1)) & ~(kMemoryDelta - 1);
  void* result = memory_;
  if (newCapacity != capacity_) {
    if (newCapacity == 0) {
      GlobalFreePtr(memory_);
      result = nullptr;
    } else {
      result = GlobalReallocPtr(memory_, static_cast<size_t>(newCapacity));
    }
  }
  return result;
}

// ---- THandleStream / TFileStream -------------------------------------------

int64_t THandleStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  // The system may deliver less than asked, so this goes on until the count is met. An error and
  // the end of the file both stop it with a short count.
  while (done < count) {
    ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // A result of zero also ends the loop, which would otherwise spin without progress.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t newSize) {
  if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) throw EWriteError(SWriteError);
  // ftruncate leaves the descriptor's offset alone, so a position past the new end is pulled back
  // here.
  if (Position() > newSize) Seek(0, soEnd);
}

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : THandleStream(-1), fileName_(fileName) {
  int lockOp = 0;
  // Compared as a whole value before the mode is split, because its set bits would otherwise read
  // as access and share modes. This path takes no lock.
  if (mode == fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(), std::strerror(errno)));
    return;
  }
  int access = mode & 0x3;
  int flags = access == fmOpenWrite ? O_WRONLY : access == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  switch (mode & 0xF0) {
    case fmShareExclusive:
    case fmShareDenyRead: lockOp = LOCK_EX; break;
    case fmShareDenyWrite: lockOp = access == fmOpenRead ? LOCK_SH : LOCK_EX; break;
    default: break;
  }
  fd_ = ::open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd_ < 0) throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName.c_str(), std::strerror(errno)));
  // LOCK_NB makes a conflict fail instead of waiting. The descriptor is closed by hand because a
  // constructor that raises never has its destructor run.
  if (lockOp && ::flock(fd_, lockOp | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError(Format(
        "Cannot open file \"%s\". The process cannot access the file because it is being used by another process",
        fileName.c_str()));
  }
}

TFileStream::TFileStream(int adoptedFd, const std::string& fileName) : THandleStream(adoptedFd), fileName_(fileName) {}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

void TFileStream::Flush() {
  if (::fsync(fd_) != 0) throw EWriteError(SWriteError);
}

bool FileExists(const std::string& fileName) {
  struct stat st;
  // Follows symbolic links and accepts regular files only, so a folder yields false.
  return ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFile(const std::string& fileName) { return ::unlink(fileName.c_str()) == 0; }

}  // namespace kv
