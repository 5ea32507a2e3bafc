#pragma once
// In-process sockets: a listening object (TLocalServer), a client end
// (TLocalClient) and, for each accepted client, a server-side end
// (TLocalServerClient). Bytes written to one end are copied and delivered to
// the other end's OnRead by that end's event thread, one delivery at a time
// and in order. A send never waits for a delivery: it only queues.
//
// A client end delivers on the main loop. A server-side end delivers on its
// event thread: its handler only hands the bytes to the server's thread
// model. While a blocking request waits, the client end's deliveries are
// diverted to the waiting thread (TEventThread::TakeNext).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/Threads.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TLocalServer;
class TLocalServerClient;

// A handler that keeps the stream takes it (leaves ms empty).
using TOnLocalRead = std::function<void(TObject* Sender, std::unique_ptr<TMemoryStream>& ms)>;
using TOnServerEvent = std::function<void(TObject* Sender, TLocalServerClient* AClient)>;

// The delivery thread of one socket end. A queued null stream is the notice
// that the connection ended.
//
// Both the thread (right after a delivery) and a waiter in TakeNext look for
// the next delivery for a few microseconds before they sleep: a round trip
// in one program then usually needs no wake-up, which costs more than the
// whole exchange.
class TEventThread : public TThread {
public:
  using TDeliver = std::function<void(std::unique_ptr<TMemoryStream>& ms)>;
  // What a queued delivery leaves to wake (Wake, after the caller's locks).
  struct TWake {
    bool thread = false;
    bool waiter = false;
  };
  TEventThread(bool CreateSuspended, TDeliver aDeliver);
  // Queues a delivery; never waits for one.
  void Signal(std::unique_ptr<TMemoryStream> aStream) { Wake(Queue(std::move(aStream))); }
  // Queues a delivery without waking anyone: the caller calls Wake with the
  // answer once it let go of its own locks, so that the woken side does not
  // block at once on them.
  TWake Queue(std::unique_ptr<TMemoryStream> aStream);
  void Wake(TWake aWake);
  // While diverted the thread leaves the queue to TakeNext.
  void Divert(bool aOn);
  // Runs the next delivery through aDeliver on the calling thread once the
  // one the thread may still be running ended; false when nothing came
  // within aMs. aLook: look for it a few microseconds before sleeping (worth
  // it when one is due soon: right after sending, or between pieces).
  bool TakeNext(int32_t aMs, const TDeliver& aDeliver, bool aLook = true);

protected:
  void Execute() override;
  void TerminatedSet() override;

private:
  // Each side is woken only when it can act: the thread when a delivery is
  // queued and nothing diverts it, a waiter when one is queued or the
  // delivery under way ended.
  bool ThreadMayRun() const { return !items_.empty() && diverted_ == 0 && !delivering_; }
  bool WaiterMayRun() const { return !items_.empty() && !delivering_; }
  // Mirrors both answers for the lock-free look before sleeping; called
  // under lock_ wherever they may change.
  void Publish() {
    threadReady_.store(ThreadMayRun(), std::memory_order_release);
    waiterReady_.store(WaiterMayRun(), std::memory_order_release);
  }

  std::mutex lock_;
  std::atomic<bool> threadReady_{false};
  std::atomic<bool> waiterReady_{false};
  std::atomic<bool> ending_{false};  // Terminated, without its lock
  std::condition_variable threadCv_;
  std::condition_variable waiterCv_;
  std::deque<std::unique_ptr<TMemoryStream>> items_;
  bool delivering_ = false;
  int diverted_ = 0;
  int waiters_ = 0;
  TDeliver deliver_;
};

class TLocalSocket : public TKVBase {
public:
  TLocalSocket(TComponent* AOwner, bool aOnMainLoop);
  // Ends the event thread (queued deliveries are dropped).
  ~TLocalSocket() override;

  // Hands the bytes to the peer; KvException "Can not find remote object"
  // without one.
  void SendBuf(const void* Buf, int32_t Count);
  // Queues a copy of the bytes for this end's OnRead.
  void ReceiveBuf(const void* Buf, int32_t Count);
  // Queues the notice that the connection ended (DoDisconnected).
  void Stop();

  bool Connected() const { return connected_.load(); }
  bool Threading() const { return threading_.load(); }
  virtual void SetThreading(bool Value) { threading_ = Value; }
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void DoConnected() = 0;
  virtual void DoDisconnected() = 0;

  TEventThread& Events() { return *events_; }
  // The next delivery, run here on the calling thread (a diverted end's
  // waiter); false when nothing came within aMs. aLook as for TEventThread.
  bool TakeNext(int32_t aMs, bool aLook = true);
  // Ends the event thread once the delivery it runs is over (queued ones are
  // dropped); nothing is delivered afterwards. Not on the thread itself.
  void Shutdown();
  TOnLocalRead OnRead;

protected:
  // Guards every pairing of two ends (one lock for all: pairs change rarely).
  static std::recursive_mutex& PairLock();
  // The peer's end of the pair, under PairLock.
  virtual TLocalSocket* PeerLocked() const = 0;
  void DoSync(std::unique_ptr<TMemoryStream>& ms);
  // Ends the event thread; the most derived destructor calls it first, so
  // that no delivery runs into a half-destroyed end.
  void StopEvents() { events_.reset(); }

  std::atomic<bool> connected_{false};
  std::atomic<bool> threading_{false};

private:
  bool onMainLoop_;
  std::shared_ptr<TEventThread> events_;
};

class TLocalClient;

class TLocalServerClient : public TLocalSocket, public std::enable_shared_from_this<TLocalServerClient> {
public:
  TLocalServerClient(TLocalServer* aServer, TLocalClient* aPeer);
  ~TLocalServerClient() override;
  void Connect() override {}
  // Ends the pair from the server side: both ends hear of it.
  void Disconnect() override;
  void DoConnected() override;
  // The server's OnDisconnect, then the end leaves the server's list (which
  // may free it). Runs once.
  void DoDisconnected() override;

  TLocalServer* Server() const { return server_; }
  TObject* User() const { return user_.get(); }
  void SetUser(std::shared_ptr<TObject> aUser) { user_ = std::move(aUser); }
  std::string ClassName() const override { return "TLocalServerClient"; }

protected:
  TLocalSocket* PeerLocked() const override;

private:
  friend class TLocalClient;
  friend class TLocalServer;
  // Drops the pair on both sides; the client end, when there was one.
  TLocalClient* Unpair();

  TLocalServer* server_;
  std::shared_ptr<TObject> user_;
  TLocalClient* peer_;
  std::atomic<bool> ended_{false};
};

class TLocalClient : public TLocalSocket {
public:
  explicit TLocalClient(TComponent* AOwner);
  // Disconnects first.
  ~TLocalClient() override;

  // KvException "Remote object is not assigned" without a server; the
  // server's "Server is not Active" when it is not listening.
  void Connect() override;
  void Disconnect() override;
  void DoConnected() override;
  void DoDisconnected() override;
  void SetConnected(bool Value);
  TLocalServer* Server() const { return server_; }
  void SetServer(TLocalServer* Value);
  // KvException "Can not change Threading on Connected state" while connected.
  void SetThreading(bool Value) override;

  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;
  std::string ClassName() const override { return "TLocalClient"; }
  void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
  TLocalSocket* PeerLocked() const override { return peer_.get(); }

private:
  friend class TLocalServer;
  friend class TLocalServerClient;
  TLocalServer* server_ = nullptr;
  std::shared_ptr<TLocalServerClient> peer_;
};

class TLocalServer : public TKVBase {
public:
  explicit TLocalServer(TComponent* AOwner);
  // Goes inactive first.
  ~TLocalServer() override;

  bool Active() const { return active_.load(); }
  // Going inactive disconnects every client end (Clear).
  void SetActive(bool Value);
  bool Threading() const { return threading_.load(); }
  // KvException "Can not change Threading on Active state" while active.
  void SetThreading(bool Value);
  // Pairs a client end with a new server-side end; KvException "Server is
  // not Active" when inactive.
  std::shared_ptr<TLocalServerClient> Accept(TLocalClient* aClient);
  // Disconnects every server-side end; each one's OnDisconnect runs before
  // this returns.
  void Clear();
  void Remove(TLocalClient* /*aClient*/) {}
  int32_t ClientCount();

  TOnServerEvent OnConnect;
  TOnServerEvent OnDisconnect;
  TOnLocalRead OnRead;
  std::string ClassName() const override { return "TLocalServer"; }

private:
  friend class TLocalServerClient;
  void Forget(TLocalServerClient* aEnd);

  std::atomic<bool> active_{false};
  std::atomic<bool> clearing_{false};
  std::atomic<bool> threading_{false};
  std::mutex clientsLock_;
  std::vector<std::shared_ptr<TLocalServerClient>> clients_;
};

}  // namespace kv
