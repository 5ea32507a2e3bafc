#pragma once
// The transport engine of a socket request: opens and closes the transport,
// sends bytes, and passes what arrives through its frame reader to the
// request it serves.
#include <cstdint>
#include <memory>
#include <string>

#include "client/ByteReaderClient.h"
#include "core/KvBase.h"
#include "core/WaitThread.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TSocketRequest;
class TmList;

class TClientEngine : public TKVBase {
public:
  explicit TClientEngine(TComponent* AOwner);
  ~TClientEngine() override;

  // Closes the transport.
  virtual void DoClose() = 0;
  // The transport object.
  virtual TObject* GetSocket() = 0;
  // Bytes arrived: raw bytes go to the owner's OnReceiveUnboundData in raw
  // mode, everything else through the frame reader. A frame the reader
  // refuses stops it and drops the connection.
  virtual void DoRead(const void* Buf, int32_t Count);
  // The request starts a ping thread only when true.
  virtual bool SupportPing() { return true; }
  // Opens the transport; false when it did not open.
  virtual bool DoOpen(const std::string& Host, uint32_t Port) = 0;
  // The last DoOpen failed because the connect timed out.
  bool OpenTimedOut() const { return openTimedOut_; }
  // Sends bytes; returns the count accepted (fewer once the connection dropped).
  virtual int32_t SendBuf(const void* Buf, int32_t Count) = 0;
  virtual bool DoGetConnected() = 0;
  // Connected, after a look for a close that the transport has not reported
  // yet (a peer that went away while the connection was idle).
  virtual bool CheckConnected() { return DoGetConnected(); }
  // Why the connection ended, in the system's words; empty when the
  // transport does not know (or this side closed it).
  virtual std::string EndReason() { return std::string(); }
  virtual int32_t ReceiveBuf(void* Buf, int32_t Count) = 0;
  // The blocking read: the calling thread reads until the owner's wait object
  // is answered, the connection closed or TimeOutMs passed (0 or less: no
  // limit).
  virtual TSignalResult ReadBlockData(int32_t TimeOutMs) = 0;
  // Called before a blocking send, so that the reply is not taken by events.
  virtual void PrepareBlockData() {}
  // Called after every blocking send on every way out.
  virtual void FinishBlockData() {}
  // A road that stands open while it exists (the bridge): connecting and
  // closing leave it alone, and it reports no close.
  virtual bool AlwaysOpen() const { return false; }

  // ---- the request road (the owner's lists) ----
  // Sends List as one whole frame without waiting: the owner's OnStream hook,
  // the length prefix, pieces under the send lock. False when the frame did
  // not go out whole (not connected, or the connection dropped).
  virtual bool Post(TmList& List);
  // One exchange: sends List, then waits until the owner has taken the reply
  // with List's ID, the connection ended or TimeOutMs passed (0 or less: no
  // limit). Blocking: the calling thread reads the transport itself;
  // otherwise the owner's wait object waits for the delivery. sgSignaled also
  // when the frame did not go out or the connection ended (the owner's
  // AwaitedID then still waits); sgError when the wait could not begin.
  virtual TSignalResult Exchange(TmList& List, bool Blocking, int32_t TimeOutMs);
  // Stream from its start in pieces of 8192 bytes; with Pace other threads
  // run between pieces (never after the last). The caller holds SendLock.
  // False when the transport took fewer bytes.
  bool SendPieces(TStream& Stream, bool Pace);

  // The owner request's disconnect handling.
  void DoDisconnected(TObject* Sender);
  // A complete payload from the frame reader goes to the owner's work object.
  void DoReceiveData(TObject* Sender, std::unique_ptr<TMemoryStream>& Stream);
  // The owner's wait object (nullptr without owner).
  TWaitThread* GetReqThread() const;
  void ReqLock() {}
  void ReqUnLock() {}

  TSocketRequest* Owner() const { return owner_; }
  // Set by the request when it binds or connects the engine.
  void SetOwner(TSocketRequest* aOwner);

  TByteReaderClient& Reader() { return *reader_; }
  // A fresh frame reader for a new connection (a stopped one never resumes).
  void ResetReader();
  // Largest reply payload; 0 or less: no limit.
  int32_t MaxReplySize() const { return maxReplySize_; }
  void SetMaxReplySize(int32_t Value);

  // Held for the whole of one frame, so that frames of different threads
  // never interleave on the transport.
  TCriticalSection& SendLock() { return sendLock_; }
  // Held while the engine calls into its owner, so that SetOwner never
  // returns while a call into the old owner runs.
  TCriticalSection& Lock() { return lock_; }

  bool LoginOnConnect = true;
  bool LengthPrefix = true;

  std::string ClassName() const override { return "TClientEngine"; }

protected:
  void SetOpenTimedOut(bool Value) { openTimedOut_ = Value; }

private:
  bool openTimedOut_ = false;
  TSocketRequest* owner_ = nullptr;
  std::unique_ptr<TByteReaderClient> reader_;
  int32_t maxReplySize_ = DefaultMaxReplySize;
  TCriticalSection lock_;
  TCriticalSection sendLock_;
};

}  // namespace kv
