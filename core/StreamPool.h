#pragma once
// The process-wide pool of reusable memory streams. The switch is off by
// default; while it is on, streams given back are kept (first in, first out)
// and handed out again instead of new ones.
#include <cstdint>

#include "core/DummyList.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TKvStreamPool : public TObject {
public:
  // The oldest pooled stream, or a new TMemStream when the pool is empty.
  TMemoryStream* Get();
  // Keeps the stream for reuse (the pool owns it from now on).
  void Put(TMemoryStream* stream);
  int32_t Count() { return list_.Count(); }

private:
  TDummyList list_;
};

// On: creates the pool if there is none. Off: frees the pool with its streams.
// Nothing happens when the switch already has the value.
void CreateStreamPool(bool on);
bool StreamPoolOn();
// The current pool, nullptr when there is none.
TKvStreamPool* StreamPool();

// An empty stream (size 0, position 0) of the pool, or a new one; the hint is
// not used. The caller owns it until it gives it back.
TMemoryStream* GetMemoryStream(int32_t sizeHint);
// nullptr does nothing. The stream is cleared unless keepMemory; with the
// switch on it goes to the pool, otherwise it is freed. Only growable
// shareable streams (TgStream, not attached) are pooled; others are freed.
void PutMemoryStreamEx(TMemoryStream* stream, bool keepMemory);
// The same, then stream = nullptr.
void PutMemoryStream(TMemoryStream*& stream, bool keepMemory);

// A stream from the pool for one scope; given back on scope exit.
class TPooledStream {
public:
  explicit TPooledStream(int32_t sizeHint = 0, bool keepMemory = false)
      : stream_(GetMemoryStream(sizeHint)), keepMemory_(keepMemory) {}
  ~TPooledStream() { PutMemoryStreamEx(stream_, keepMemory_); }
  TPooledStream(const TPooledStream&) = delete;
  TPooledStream& operator=(const TPooledStream&) = delete;

  TMemoryStream* get() const { return stream_; }
  TMemoryStream* operator->() const { return stream_; }
  TMemoryStream& operator*() const { return *stream_; }
  // Hands the stream to the caller, who then owns it.
  TMemoryStream* Release() {
    TMemoryStream* s = stream_;
    stream_ = nullptr;
    return s;
  }
  void SetKeepMemory(bool v) { keepMemory_ = v; }

private:
  TMemoryStream* stream_;
  bool keepMemory_;
};

}  // namespace kv
