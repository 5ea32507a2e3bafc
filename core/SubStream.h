#pragma once
// A window onto another stream: Length bytes from Start. The base stream is
// not owned.
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

class TCustomSubStream : public TStream {
public:
  // Position 0; the base stream is not moved until the window is used.
  TCustomSubStream(TStream* base, int64_t start, int64_t length);
  TCustomSubStream(const TCustomSubStream&) = delete;
  TCustomSubStream& operator=(const TCustomSubStream&) = delete;

  // Both put the base at Start + position first, and never pass the window.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Clamped to 0..Length; the base is then positioned at Start + position.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return length_; }
  // The window never changes size.
  void SetSize(int64_t /*newSize*/) override {}

  TStream* Base() const { return base_; }
  int64_t Start() const { return start_; }
  int64_t Length() const { return length_; }
  int64_t WindowEnd() const { return start_ + length_; }

private:
  int64_t Room(int64_t count) const;

  TStream* base_;
  int64_t position_ = 0;
  int64_t start_;
  int64_t length_;
};

class TSubStream : public TCustomSubStream {
public:
  using TCustomSubStream::TCustomSubStream;
};

}  // namespace kv
