#pragma once
// A stream over a memory block of fixed capacity: received bytes are parsed
// in place, and a block can be filled without ever growing it.
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

class TCustomBufStream : public TStream {
public:
  // The block holds `size` bytes, which is also its capacity. An owned block
  // is freed with gFreemem when isGlobal, else with std::free.
  TCustomBufStream(void* buffer, int64_t size, bool isGlobal, bool ownsBuffer);
  TCustomBufStream(const TCustomBufStream&) = delete;
  TCustomBufStream& operator=(const TCustomBufStream&) = delete;
  ~TCustomBufStream() override;

  // Frees an owned block, then takes the new one; position 0.
  void Reset(void* buffer, int64_t size, bool isGlobal, bool ownsBuffer);
  // Frees the block (gFreemem when IsGlobal, else std::free) and forgets it.
  void Freemem();

  int64_t Read(void* buffer, int64_t count) override;
  // Writes at most up to the recorded size; never grows the block.
  int64_t Write(const void* buffer, int64_t count) override;
  // Clamped to 0..Size.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  const uint8_t* MemoryView() override { return static_cast<const uint8_t*>(buffer_); }
  // Only changes the recorded size; beyond the capacity raises EWriteError.
  void SetSize(int64_t newSize) override;

  void* Buffer() const { return buffer_; }
  int64_t Capacity() const { return capacity_; }
  bool IsGlobal() const { return isGlobal_; }
  void SetIsGlobal(bool v) { isGlobal_ = v; }
  bool OwnsBuffer() const { return ownsBuffer_; }
  void SetOwnsBuffer(bool v) { ownsBuffer_ = v; }

private:
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  void* buffer_ = nullptr;
  int64_t position_ = 0;
  bool isGlobal_ = false;
  bool ownsBuffer_ = false;
};

class TBufferStream : public TCustomBufStream {
public:
  using TCustomBufStream::TCustomBufStream;
};

}  // namespace kv
