#pragma once
// A read-only stream that puts a few head bytes (usually a 4-byte length)
// in front of another stream, so that a frame can be sent with its length
// prefix without being copied.
#include <cstdint>
#include <vector>

#include "platform/rtl/Streams.h"

namespace kv {

class TCustomHeadStream : public TStream {
public:
  // No head; the tail is rewound.
  TCustomHeadStream(TStream* tail, bool ownsTail);
  TCustomHeadStream(const TCustomHeadStream&) = delete;
  TCustomHeadStream& operator=(const TCustomHeadStream&) = delete;
  ~TCustomHeadStream() override;

  // Drops the head: size = the tail's size, position 0, tail rewound.
  void Reset();
  // The head becomes a copy of count bytes; size = count + the tail's size.
  void Reset(const void* buffer, int32_t count);
  // Reset with the 4 little-endian bytes of value.
  void ResetHead(int32_t value);

  int64_t Read(void* buffer, int64_t count) override;
  // Raises Exception "Can not write".
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // Raises Exception "Can not change Size".
  void SetSize(int64_t newSize) override;

  TStream* Tail() const { return tail_; }
  bool OwnsTail() const { return ownsTail_; }
  void SetOwnsTail(bool v) { ownsTail_ = v; }
  int32_t HeadSize() const { return static_cast<int32_t>(head_.size()); }

private:
  void RewindTail();
  int64_t TailSize() { return tail_ ? tail_->Size() : 0; }

  bool ownsTail_;
  std::vector<uint8_t> head_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  TStream* tail_;
};

class THeadStream : public TCustomHeadStream {
public:
  using TCustomHeadStream::TCustomHeadStream;
};

}  // namespace kv
