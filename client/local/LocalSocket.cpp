/*
 * Links two endpoints inside one process so that they exchange blocks of bytes like a socket pair.
 * A send copies the block into the peer's queue; the peer's event thread, or a caller of TakeNext,
 * then delivers the blocks one at a time to OnRead. A null block marks the end of the connection
 * and becomes the disconnect event. PairLock guards the links between the ends, and the server
 * holds its ends by shared pointer until they disconnect or it is deactivated.
 */
#include "client/local/LocalSocket.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/app/Application.h"

namespace kv {

// ---- TEventThread ----------------------------------------------------------------

TEventThread::TEventThread(bool CreateSuspended, TDeliver aDeliver)
    : TThread(CreateSuspended), deliver_(std::move(aDeliver)) {}

// The flags are read under the lock but the notifications follow it, so a woken thread does not
// run straight into a held lock.
void TEventThread::Signal(std::unique_ptr<TMemoryStream> aStream) {
  bool wakeThread;
  bool wakeWaiter;
  {
    std::lock_guard lock(lock_);
    items_.push_back(std::move(aStream));
    wakeThread = ThreadMayRun();
    wakeWaiter = waiters_ > 0;
  }
  if (wakeThread) threadCv_.notify_one();
  if (wakeWaiter) waiterCv_.notify_all();
}

void TEventThread::Divert(bool aOn) {
  bool wakeThread;
  {
    std::lock_guard lock(lock_);
    diverted_ += aOn ? 1 : -1;
    wakeThread = ThreadMayRun();
  }
  if (wakeThread) threadCv_.notify_one();
}

// Without the empty locked section the notification could fall between the thread's test of
// Terminated and its wait, and the thread would sleep on.
void TEventThread::TerminatedSet() {
  { std::lock_guard lock(lock_); }
  threadCv_.notify_all();
}

// Termination is tested before the queue, so items still queued then are not delivered.
// ThreadMayRun has to imply a queued item, since front() is called without another test. The lock
// is free during a delivery, so a handler can cause new items to be queued.
void TEventThread::Execute() {
  std::unique_lock lock(lock_);
  for (;;) {
    threadCv_.wait(lock, [&] { return Terminated() || ThreadMayRun(); });
    if (Terminated()) return;
    std::unique_ptr<TMemoryStream> item = std::move(items_.front());
    items_.pop_front();
    delivering_ = true;
    lock.unlock();
    try {
      deliver_(item);
    } catch (...) {
      Application().HandleException(std::current_exception());
    }
    item.reset();
    lock.lock();
    delivering_ = false;
    if (waiters_ > 0) waiterCv_.notify_all();
  }
}

// Delivers one item on the calling thread, or returns false after aMs milliseconds. A call from
// inside a delivery of the same queue finds delivering_ set and just runs out its time.
bool TEventThread::TakeNext(int32_t aMs, const TDeliver& aDeliver) {
  std::unique_ptr<TMemoryStream> item;
  {
    std::unique_lock lock(lock_);
    // The delivery the thread runs may wait for the main loop, which the
    // waiter may be: it then waits in short steps and the caller pumps.
    ++waiters_;
    const bool ready =
        waiterCv_.wait_for(lock, std::chrono::milliseconds(aMs), [&] { return !items_.empty() && !delivering_; });
    --waiters_;
    if (!ready) return false;
    item = std::move(items_.front());
    items_.pop_front();
    delivering_ = true;
  }
  // A destructor clears the flag, so an exception from aDeliver reaches the caller without
  // blocking later deliveries.
  struct TDone {
    TEventThread& t;
    ~TDone() {
      bool wakeThread;
      {
        std::lock_guard lock(t.lock_);
        t.delivering_ = false;
        wakeThread = t.ThreadMayRun();
      }
      if (wakeThread) t.threadCv_.notify_one();
    }
  } done{*this};
  aDeliver(item);
  return true;
}

// ---- TLocalSocket ----------------------------------------------------------------

std::recursive_mutex& TLocalSocket::PairLock() {
  // Recursive because TLocalClient::Disconnect holds it while Unpair takes it again. It is
  // allocated and not freed, so it stays usable while static objects are destroyed.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

TLocalSocket::TLocalSocket(TComponent* AOwner, bool aOnMainLoop)
    : TKVBase(AOwner),
      onMainLoop_(aOnMainLoop),
      events_(TThread::Create<TEventThread>(false, [this](std::unique_ptr<TMemoryStream>& ms) {
        if (onMainLoop_ && !Application().IsMainThread())
          Application().SynchronizeOrRun([&] { DoSync(ms); });
        else
          DoSync(ms);
      })) {}

TLocalSocket::~TLocalSocket() { events_.reset(); }

void TLocalSocket::SendBuf(const void* Buf, int32_t Count) {
  // Held until the block is queued, so the peer cannot be unpaired between lookup and use. No
  // handler runs under it, as ReceiveBuf just copies and queues.
  std::lock_guard lock(PairLock());
  TLocalSocket* peer = PeerLocked();
  if (!peer) throw KvException("Can not find remote object");
  peer->ReceiveBuf(Buf, Count);
}

void TLocalSocket::ReceiveBuf(const void* Buf, int32_t Count) {
  auto ms = std::make_unique<TMemoryStream>();
  if (Count > 0) ms->WriteBuffer(Buf, Count);
  events_->Signal(std::move(ms));
}

// The end marker goes behind blocks already queued, so it does not overtake them.
void TLocalSocket::Stop() { events_->Signal(nullptr); }

bool TLocalSocket::TakeNext(int32_t aMs) {
  return events_->TakeNext(aMs, [this](std::unique_ptr<TMemoryStream>& ms) { DoSync(ms); });
}

void TLocalSocket::Shutdown() {
  if (events_->ThreadID() == std::this_thread::get_id()) return;
  events_->Terminate();
  try {
    events_->WaitFor();
  } catch (...) {
  }
}

void TLocalSocket::DoSync(std::unique_ptr<TMemoryStream>& ms) {
  if (!ms) {
    DoDisconnected();
    return;
  }
  ms->SetPosition(0);
  if (OnRead) OnRead(this, ms);
}

// ---- TLocalServerClient ----------------------------------------------------------

TLocalServerClient::TLocalServerClient(TLocalServer* aServer, TLocalClient* aPeer)
    : TLocalSocket(nullptr, false), server_(aServer), peer_(aPeer) {
  OnRead = aServer->OnRead;
  threading_ = aServer->Threading();
  connected_ = true;
}

TLocalServerClient::~TLocalServerClient() { StopEvents(); }

TLocalSocket* TLocalServerClient::PeerLocked() const { return peer_; }

// Clears both directions under one lock and returns the former client, so that the caller can send
// it the end marker. The client's link is cleared only while it points here, as it may belong to
// another end by now.
TLocalClient* TLocalServerClient::Unpair() {
  std::lock_guard lock(PairLock());
  TLocalClient* client = peer_;
  peer_ = nullptr;
  connected_ = false;
  if (client && client->peer_.get() == this) {
    client->peer_.reset();
    client->connected_ = false;
  }
  return client;
}

void TLocalServerClient::Disconnect() {
  auto keep = shared_from_this();
  if (TLocalClient* client = Unpair()) client->Stop();
  Stop();
}

void TLocalServerClient::DoConnected() {
  if (server_->OnConnect) server_->OnConnect(server_, this);
}

void TLocalServerClient::DoDisconnected() {
  // Both a queued end marker and TLocalServer::Clear can get here; the exchange lets OnDisconnect
  // run only once.
  if (ended_.exchange(true)) return;
  auto keep = shared_from_this();
  try {
    if (server_->OnDisconnect) server_->OnDisconnect(server_, this);
  } catch (...) {
    server_->Forget(this);
    throw;
  }
  server_->Forget(this);
}

// ---- TLocalClient ----------------------------------------------------------------

TLocalClient::TLocalClient(TComponent* AOwner) : TLocalSocket(AOwner, true) {}

TLocalClient::~TLocalClient() {
  try {
    Disconnect();
  } catch (...) {
  }
  StopEvents();
  SetServer(nullptr);
}

void TLocalClient::Connect() {
  TLocalServer* server = server_;
  if (!server) throw KvException("Remote object is not assigned");
  if (Connected()) return;
  // Accept has already linked both ends, so the server's OnConnect, which runs before the
  // client's, can send to the client.
  std::shared_ptr<TLocalServerClient> end = server->Accept(this);
  end->DoConnected();
  DoConnected();
}

void TLocalClient::Disconnect() {
  if (!Connected()) return;
  std::shared_ptr<TLocalServerClient> end;
  {
    // The copy in end outlives the reset of peer_, so its Stop can follow outside the lock. The
    // client's OnDisconnect runs later, when its queued marker is delivered.
    std::lock_guard lock(PairLock());
    end = peer_;
    if (end) end->Unpair();
    peer_.reset();
    connected_ = false;
  }
  if (end) end->Stop();
  Stop();
}

void TLocalClient::DoConnected() {
  connected_ = true;
  if (OnConnect) OnConnect(this);
}

void TLocalClient::DoDisconnected() {
  if (OnDisconnect) OnDisconnect(this);
}

void TLocalClient::SetConnected(bool Value) {
  if (Value == Connected()) return;
  if (Value)
    Connect();
  else
    Disconnect();
}

void TLocalClient::SetServer(TLocalServer* Value) {
  if (Value == server_) return;
  if (Connected()) Disconnect();
  if (server_) server_->RemoveFreeNotification(this);
  server_ = Value;
  if (server_) server_->FreeNotification(this);
}

void TLocalClient::SetThreading(bool Value) {
  if (Connected()) throw KvException("Can not change Threading on Connected state");
  TLocalSocket::SetThreading(Value);
}

void TLocalClient::Notification(TComponent* AComponent, TOperation Operation) {
  TLocalSocket::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == server_) {
    // The server's own end goes with it.
    {
      std::lock_guard lock(PairLock());
      peer_.reset();
      connected_ = false;
    }
    server_ = nullptr;
  }
}

// ---- TLocalServer ----------------------------------------------------------------

TLocalServer::TLocalServer(TComponent* AOwner) : TKVBase(AOwner) {}

TLocalServer::~TLocalServer() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TLocalServer::SetActive(bool Value) {
  if (active_.exchange(Value) == Value) return;
  if (!Value) Clear();
}

void TLocalServer::SetThreading(bool Value) {
  if (Active()) throw KvException("Can not change Threading on Active state");
  threading_ = Value;
}

std::shared_ptr<TLocalServerClient> TLocalServer::Accept(TLocalClient* aClient) {
  if (!Active()) throw KvException("Server is not Active");
  auto end = std::make_shared<TLocalServerClient>(this, aClient);
  {
    std::lock_guard lock(clientsLock_);
    clients_.push_back(end);
  }
  std::lock_guard pair(TLocalSocket::PairLock());
  aClient->connected_ = true;
  aClient->peer_ = end;
  return end;
}

// The swapped vector owns the ends while they close, and clearing_ makes Forget return at once.
// The order matters for each end: unpairing stops new blocks, Shutdown waits for a running
// delivery, and then the disconnect is raised directly, since a stopped thread delivers no marker.
// An error in one handler does not keep the other ends open.
void TLocalServer::Clear() {
  clearing_ = true;
  std::vector<std::shared_ptr<TLocalServerClient>> ends;
  {
    std::lock_guard lock(clientsLock_);
    ends.swap(clients_);
  }
  for (auto& end : ends) {
    if (TLocalClient* client = end->Unpair()) client->Stop();
    // A delivery the end runs now still uses the server: it ends first.
    end->Shutdown();
    try {
      end->DoDisconnected();
    } catch (...) {
    }
  }
  clearing_ = false;
}

void TLocalServer::Forget(TLocalServerClient* aEnd) {
  if (clearing_.load()) return;
  // Declared before the lock because locals are destroyed in reverse order: the lock is released
  // first, then the end may be freed and its destructor stops its events.
  std::shared_ptr<TLocalServerClient> last;  // freed outside the lock
  std::lock_guard lock(clientsLock_);
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](auto& c) { return c.get() == aEnd; });
  if (it == clients_.end()) return;
  last = std::move(*it);
  clients_.erase(it);
}

int32_t TLocalServer::ClientCount() {
  std::lock_guard lock(clientsLock_);
  return static_cast<int32_t>(clients_.size());
}

}  // namespace kv
