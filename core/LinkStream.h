#pragma once
// A read-only stream that reads a series of streams one after another as
// one stream. The streams are not owned.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/rtl/Lists.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TCustomLinkStream : public TStream {
public:
  // Empty.
  TCustomLinkStream() = default;
  // Rewinds every stream and lists them in order; the first is current.
  TCustomLinkStream(std::initializer_list<TStream*> streams);
  explicit TCustomLinkStream(const std::vector<TStream*>& streams);
  // Lists the streams of a pointer list in order, without rewinding them.
  explicit TCustomLinkStream(const TList& list);
  TCustomLinkStream(const TCustomLinkStream&) = delete;
  TCustomLinkStream& operator=(const TCustomLinkStream&) = delete;

  // Appends a stream without changing the size; call Reset after adding.
  void AddStream(TStream* s);
  // Size = sum of the listed streams' sizes, first stream current, position 0.
  void Reset();
  TStream* GetStreams(int32_t i) const;
  int32_t StreamCount() const { return static_cast<int32_t>(streams_.size()); }

  int64_t Read(void* buffer, int64_t count) override;
  // Raises Exception "Can not write".
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // Raises Exception "Can not change Size".
  void SetSize(int64_t newSize) override;

private:
  void ListRewound(const TStream* const* first, size_t n);

  std::vector<TStream*> streams_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  size_t current_ = 0;
};

class TLinkStream : public TCustomLinkStream {
public:
  using TCustomLinkStream::TCustomLinkStream;
};

}  // namespace kv
