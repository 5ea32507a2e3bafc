/*
 * Copies bytes between its callers and one block, moving a position along and stopping at the
 * recorded size. Reset and Freemem are where the block changes hands, and the ownership flag
 * decides whether Reset and the destructor free it.
 */
#include "core/BufferStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/GlobalMemory.h"
#include "core/StreamSeek.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TCustomBufStream::TCustomBufStream(void* buffer, int64_t size, bool isGlobal, bool ownsBuffer) {
  Reset(buffer, size, isGlobal, ownsBuffer);
}

TCustomBufStream::~TCustomBufStream() {
  if (ownsBuffer_) Freemem();
}

void TCustomBufStream::Reset(void* buffer, int64_t size, bool isGlobal, bool ownsBuffer) {
  // This must come before the new flags are stored, as Freemem picks the deallocator by the old
  // isGlobal_. Passing the block already held keeps it allocated.
  if (ownsBuffer_ && buffer != buffer_) Freemem();
  buffer_ = buffer;
  size_ = buffer ? std::max<int64_t>(size, 0) : 0;
  capacity_ = size_;
  isGlobal_ = isGlobal;
  ownsBuffer_ = ownsBuffer;
  position_ = 0;
}

void TCustomBufStream::Freemem() {
  if (isGlobal_) gFreemem(buffer_);
  else std::free(buffer_);
  buffer_ = nullptr;
  size_ = capacity_ = position_ = 0;
}

int64_t TCustomBufStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  // With size 10 and position 7, a request for 5 bytes yields 3.
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, static_cast<char*>(buffer_) + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomBufStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(static_cast<char*>(buffer_) + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomBufStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = ClampedSeekTarget(offset, origin, position_, size_);
  return position_;
}

void TCustomBufStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > capacity_) throw EWriteError(SWriteError);
  // The position stays put, so after shrinking it may lie past the size; Read and Write then
  // return 0.
  size_ = newSize;
}

}  // namespace kv
