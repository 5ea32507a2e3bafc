#pragma once
// The platform's stream abstraction and its memory and file streams.
#include <cstdint>
#include <string>

#include "platform/rtl/Object.h"

namespace kv {

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream : public TObject {
public:
  // Returns the bytes actually read or written (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize);
  // The stream's bytes as one block when it keeps them in memory (Size() bytes
  // from offset 0), so that decoders can parse in place; nullptr otherwise.
  virtual const uint8_t* MemoryView() { return nullptr; }
  // Makes room for count bytes at the position, moves the position past them
  // and returns where to write them; nullptr when the stream cannot hand out
  // its memory (then use Write).
  virtual uint8_t* ReserveWrite(int64_t /*count*/) { return nullptr; }

  int64_t Size() { return GetSize(); }
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // Bytes between the position and the end, never negative.
  int64_t Remaining();

  // Whole transfers: EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position; count 0 copies the whole source
  // from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // Little-endian scalars (raise like ReadBuffer/WriteBuffer).
  void WriteUInt8(uint8_t v) { WriteBuffer(&v, 1); }
  void WriteUInt16(uint16_t v);
  void WriteUInt32(uint32_t v);
  void WriteUInt64(uint64_t v);
  void WriteInt32(int32_t v) { WriteUInt32(static_cast<uint32_t>(v)); }
  void WriteInt64(int64_t v) { WriteUInt64(static_cast<uint64_t>(v)); }
  void WriteDouble(double v);
  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  uint64_t ReadUInt64();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }
  double ReadDouble();
};

// A stream over a block of memory that it does not manage itself.
class TCustomMemoryStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  const uint8_t* MemoryView() override { return static_cast<const uint8_t*>(memory_); }
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);
  void* Memory() const { return memory_; }

protected:
  void SetPointer(void* ptr, int64_t size);
  void* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// A growing memory stream whose block is global memory (GlobalHeap.h), so
// that descendants can hand the block to another owner.
class TMemoryStream : public TCustomMemoryStream {
public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  ~TMemoryStream() override;

  void Clear();
  void LoadFromStream(TStream& stream);  // the whole stream from its start
  void LoadFromFile(const std::string& fileName);
  void SetSize(int64_t newSize) override;
  int64_t Write(const void* buffer, int64_t count) override;
  uint8_t* ReserveWrite(int64_t count) override;
  int64_t Capacity() const { return capacity_; }
  void SetCapacity(int64_t newCapacity);

protected:
  // Returns the block for newCapacity bytes (nullptr for 0), reallocating the
  // current one; may round newCapacity up. Descendants that do not own their
  // block override it.
  virtual void* Realloc(int64_t& newCapacity);
  void SetCapacityField(int64_t c) { capacity_ = c; }

private:
  int64_t capacity_ = 0;
};

// File open modes and share modes of the platform.
enum : uint16_t {
  fmCreate = 0xFFFF,
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
};

class THandleStream : public TStream {
public:
  explicit THandleStream(int fd) : fd_(fd) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int Handle() const { return fd_; }

protected:
  int fd_ = -1;
};

// A file opened with the platform's modes. The share modes guard the file
// between processes with advisory locks: exclusive and deny-read take an
// exclusive lock, deny-write a shared lock for readers (exclusive for
// writers), deny-none and compatibility none. A lock that cannot be had
// raises EFOpenError at once.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& fileName, uint16_t mode);
  // Takes over a descriptor the caller opened (and now belongs to the
  // stream) under the name it was opened by.
  TFileStream(int adoptedFd, const std::string& fileName);
  ~TFileStream() override;
  const std::string& FileName() const { return fileName_; }
  // Forces the written bytes to the disk.
  void Flush();

private:
  std::string fileName_;
};

bool FileExists(const std::string& fileName);
bool DeleteFile(const std::string& fileName);

}  // namespace kv
