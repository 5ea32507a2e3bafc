#pragma once
// A memory stream laid over a block that it did not allocate: reading and
// seeking work as for any memory stream, but it never writes, grows or
// frees the block (unless told to own it).
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

class TCustomBufMemStream : public TMemoryStream {
public:
  TCustomBufMemStream(void* memory, int64_t size);
  ~TCustomBufMemStream() override;

  // Do nothing: the block never changes.
  int64_t Write(const void* buffer, int64_t count) override;  // returns 0
  // Writes must go through Write: the memory is not this stream's to hand out.
  uint8_t* ReserveWrite(int64_t) override { return nullptr; }
  void SetSize(int64_t newSize) override;
  void Clear();

  // Both False after construction. With OwnsBuffer the block is freed on
  // destruction: with GlobalFreePtr when IsGlobal, else with std::free.
  bool IsGlobal() const { return isGlobal_; }
  void SetIsGlobal(bool v) { isGlobal_ = v; }
  bool OwnsBuffer() const { return ownsBuffer_; }
  void SetOwnsBuffer(bool v) { ownsBuffer_ = v; }

protected:
  void* Realloc(int64_t& newCapacity) override;

private:
  bool isGlobal_ = false;
  bool ownsBuffer_ = false;
};

class TBufMemStream : public TCustomBufMemStream {
public:
  using TCustomBufMemStream::TCustomBufMemStream;
};

}  // namespace kv
