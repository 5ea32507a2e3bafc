#pragma once
// The base of every inbound reader: it receives the bytes of one connection
// chunk by chunk and hands each complete packet to OnData.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/CompactHeap.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TMemoryFileStream;

// Receives each complete packet, rewound; the handler may take the stream
// (release it from the unique_ptr) and then owns it.
using TOnReceiveEnd = std::function<void(TObject* Sender, std::unique_ptr<TMemoryStream>& aStream)>;
// Bytes of the payload received so far and its announced length.
using TOnReadProgress = std::function<void(int32_t aReceived, int32_t aTotal)>;

class TkvVirtualReader : public TObject {
public:
  KV_COMPACT_NEW
  TkvVirtualReader();
  // Stops the reader and frees its buffer.
  ~TkvVirtualReader() override;
  TkvVirtualReader(const TkvVirtualReader&) = delete;
  TkvVirtualReader& operator=(const TkvVirtualReader&) = delete;
  std::string ClassName() const override { return "TkvVirtualReader"; }

  // Takes one chunk of received bytes. False means the connection must be
  // dropped (the reader then is stopped) or the chunk was refused. With
  // aLock the write lock is held for the whole call. The base takes nothing.
  virtual bool Write(const void* aBuffer, int32_t aCount, bool aLock);
  // The parent is passed as Sender to OnData.
  virtual void Setparent(TObject* aParent);
  TObject* Parent() const { return parent_; }

  // A stopped reader never resumes: it refuses every later Write.
  void Stop() { stopped_ = true; }
  bool isStop() const { return stopped_; }

  // The user whose connection this reads; set by the user.
  TObject* Owner() const { return owner_; }
  void SetOwner(TObject* aOwner) { owner_ = aOwner; }
  // True while the owner is stopping: every Write is refused. Empty = never.
  std::function<bool()> OwnerStopping;

  // Largest accepted payload in bytes; 0 or less means no limit.
  int32_t Maximum() const { return maximum_; }
  void SetMaximum(int32_t aMax) { maximum_ = aMax; }
  // Payload length under way, 0 while none.
  int32_t Expected() const { return expected_; }
  // Bytes buffered so far (readable from any thread).
  int64_t BufferedSize() const { return buffered_; }
  // Memory held for the bytes buffered so far (for checks and diagnostics;
  // call it on the reading thread or while no Write runs).
  int64_t BufferCapacity() const { return buffer_ ? buffer_->Capacity() : 0; }
  // Set while a raw reader's Write runs.
  bool Busy() const { return busy_; }

  TOnReceiveEnd OnData;
  TOnReadProgress OnProgress;

  TCriticalSection& WriteLock() { return writeLock_; }
  // Not used by the server's readers; kept for the client's reader.
  TCriticalSection& SecondLock() { return secondLock_; }

protected:
  // Runs body (which returns the result) under the common rules: refused when
  // stopped, the owner is stopping, there is no data or aCount < 1; the write
  // lock with aLock; any exception stops the reader and gives false; with
  // markBusy, Busy() is set meanwhile. A false body result stops the reader.
  template <class Body>
  bool Guarded(const void* aBuffer, int32_t aCount, bool aLock, bool markBusy, Body&& body);

  // The buffer, taken from the stream pool when there is none.
  TMemoryStream& Buffer();
  // Appends at the end of the buffer. Capacity grows with the bytes that
  // arrive, never past the expected length while one is set.
  void Append(const uint8_t* p, int64_t n);
  // Empties the buffer (keeps a small block for the next packet).
  void EmptyBuffer();
  void SetBufferSize(int64_t aSize);

  void SetExpected(int32_t aExpected) { expected_ = aExpected; }
  bool OverMaximum(int64_t aSize) const { return maximum_ > 0 && aSize > maximum_; }

  // With expected set: takes the payload bytes that are still missing from
  // p[0..n), reports progress and, once the payload is complete, delivers it
  // and clears expected. Returns the bytes taken; ok is false when the reader
  // was stopped by the delivery.
  int32_t FeedPayload(const uint8_t* p, int32_t n, bool& ok);

  // Hands the buffer, rewound, to OnData and empties it afterwards (a taken
  // buffer is replaced). False when the reader was stopped meanwhile.
  bool DeliverBuffer();
  // Hands the payload gathered in the memory file to OnData, mapped.
  bool DeliverFileFrame();
  // Hands s, rewound, to OnData; a stream the handler did not take is freed.
  bool Deliver(std::unique_ptr<TMemoryStream>& s);

private:
  bool Refused(const void* aBuffer, int32_t aCount) const;
  void SyncBuffered();

  // Sets the flag for one scope (when asked to), restoring it on every exit.
  struct TBusyMark {
    TBusyMark(std::atomic<bool>& f, bool on) : flag(on ? &f : nullptr) {
      if (flag) *flag = true;
    }
    ~TBusyMark() {
      if (flag) *flag = false;
    }
    std::atomic<bool>* flag;
  };

  TObject* owner_ = nullptr;
  TObject* parent_ = nullptr;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> expected_{0};
  std::atomic<int32_t> maximum_{0};
  std::atomic<int64_t> buffered_{0};
  TCriticalSection writeLock_;
  TCriticalSection secondLock_;
  std::unique_ptr<TMemoryStream> buffer_;
  // A large payload under way, in a memory file rather than in buffer_.
  std::unique_ptr<TMemoryFileStream> fileFrame_;
};

template <class Body>
bool TkvVirtualReader::Guarded(const void* aBuffer, int32_t aCount, bool aLock, bool markBusy, Body&& body) {
  if (Refused(aBuffer, aCount)) return false;
  std::unique_lock<TCriticalSection> lock(writeLock_, std::defer_lock);
  if (aLock) lock.lock();
  // Stopped by another thread while this one waited for the lock.
  if (stopped_) return false;
  TBusyMark mark(busy_, markBusy);
  bool ok = false;
  try {
    ok = body(static_cast<const uint8_t*>(aBuffer), aCount);
  } catch (...) { ok = false; }
  if (!ok) Stop();
  return ok;
}

}  // namespace kv
