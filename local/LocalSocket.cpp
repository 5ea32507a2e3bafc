#include "local/LocalSocket.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// How long a side that may get a delivery soon looks for it before it sleeps:
// long enough to cover a small request served in the same program, short
// enough to cost little when nothing comes. For the first part it keeps the
// processor; after that it offers it between looks, as the other side may be
// waiting for this very processor.
constexpr std::chrono::microseconds kSpin{50};
constexpr std::chrono::microseconds kSpinAlone{20};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True once ready() holds within kSpin; false at once on a single processor,
// where the other side cannot run while we look.
template <class Ready>
bool SpinUntil(Ready ready) {
  static const bool worth = std::thread::hardware_concurrency() > 1;
  if (!worth) return ready();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 != 0) {
      CpuRelax();
      continue;
    }
    const Clock::duration spent = Clock::now() - start;
    if (spent >= kSpin) return false;
    if (spent >= kSpinAlone) std::this_thread::yield();
  }
}

}  // namespace

// ---- TEventThread ----------------------------------------------------------------

TEventThread::TEventThread(bool CreateSuspended, TDeliver aDeliver)
    : TThread(CreateSuspended), deliver_(std::move(aDeliver)) {}

TEventThread::TWake TEventThread::Queue(std::unique_ptr<TMemoryStream> aStream) {
  std::lock_guard lock(lock_);
  items_.push_back(std::move(aStream));
  Publish();
  return TWake{ThreadMayRun(), waiters_ > 0};
}

void TEventThread::Wake(TWake aWake) {
  if (aWake.thread) threadCv_.notify_one();
  if (aWake.waiter) waiterCv_.notify_all();
}

void TEventThread::Divert(bool aOn) {
  bool wakeThread;
  {
    std::lock_guard lock(lock_);
    diverted_ += aOn ? 1 : -1;
    Publish();
    wakeThread = ThreadMayRun();
  }
  if (wakeThread) threadCv_.notify_one();
}

void TEventThread::TerminatedSet() {
  ending_.store(true, std::memory_order_release);
  { std::lock_guard lock(lock_); }
  threadCv_.notify_all();
}

void TEventThread::Execute() {
  std::unique_lock lock(lock_);
  bool active = false;  // a delivery just ended: the next one may be close
  for (;;) {
    if (active && !ending_.load(std::memory_order_acquire) && !ThreadMayRun()) {
      lock.unlock();
      SpinUntil(
          [&] { return threadReady_.load(std::memory_order_acquire) || ending_.load(std::memory_order_acquire); });
      lock.lock();
    }
    threadCv_.wait(lock, [&] { return Terminated() || ThreadMayRun(); });
    if (Terminated()) return;
    std::unique_ptr<TMemoryStream> item = std::move(items_.front());
    items_.pop_front();
    delivering_ = true;
    Publish();
    lock.unlock();
    try {
      deliver_(item);
    } catch (...) { Application().HandleException(std::current_exception()); }
    item.reset();
    lock.lock();
    delivering_ = false;
    Publish();
    active = true;
    if (waiters_ > 0) {
      lock.unlock();
      waiterCv_.notify_all();
      lock.lock();
    }
  }
}

bool TEventThread::TakeNext(int32_t aMs, const TDeliver& aDeliver, bool aLook) {
  std::unique_ptr<TMemoryStream> item;
  {
    std::unique_lock lock(lock_);
    if (aLook && aMs > 0 && !WaiterMayRun()) {
      lock.unlock();
      SpinUntil([&] { return waiterReady_.load(std::memory_order_acquire); });
      lock.lock();
    }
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
    Publish();
  }
  TScopeExit done([this] {
    bool wakeThread;
    {
      std::lock_guard lock(lock_);
      delivering_ = false;
      Publish();
      wakeThread = ThreadMayRun();
    }
    if (wakeThread) threadCv_.notify_one();
  });
  aDeliver(item);
  return true;
}

// ---- TLocalSocket ----------------------------------------------------------------

std::recursive_mutex& TLocalSocket::PairLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

TLocalSocket::TLocalSocket(TComponent* AOwner, bool aOnMainLoop)
    : TKVBase(AOwner),
      onMainLoop_(aOnMainLoop),
      events_(TThread::Create<TEventThread>(false, [this](std::unique_ptr<TMemoryStream>& ms) {
        if (onMainLoop_ && !Application().IsMainThread()) Application().SynchronizeOrRun([&] { DoSync(ms); });
        else DoSync(ms);
      })) {}

TLocalSocket::~TLocalSocket() { events_.reset(); }

namespace {
std::unique_ptr<TMemoryStream> CopyOf(const void* Buf, int32_t Count) {
  auto ms = std::make_unique<TMemoryStream>();
  if (Count > 0) ms->WriteBuffer(Buf, Count);
  return ms;
}
}  // namespace

void TLocalSocket::SendBuf(const void* Buf, int32_t Count) {
  std::unique_ptr<TMemoryStream> ms = CopyOf(Buf, Count);
  // Queued under the pair lock, so that nothing follows a disconnect notice;
  // the peer is woken after it, or it would at once block on the lock we hold.
  std::shared_ptr<TEventThread> events;
  TEventThread::TWake wake;
  {
    std::lock_guard lock(PairLock());
    TLocalSocket* peer = PeerLocked();
    if (!peer) throw KvException("Can not find remote object");
    // A keep-alive reference, not an owner's handle: dropping it here never
    // ends the peer's thread.
    events = std::static_pointer_cast<TEventThread>(peer->events_->shared_from_this());
    wake = events->Queue(std::move(ms));
  }
  events->Wake(wake);
}

void TLocalSocket::ReceiveBuf(const void* Buf, int32_t Count) { events_->Signal(CopyOf(Buf, Count)); }

void TLocalSocket::Stop() { events_->Signal(nullptr); }

bool TLocalSocket::TakeNext(int32_t aMs, bool aLook) {
  return events_->TakeNext(
      aMs, [this](std::unique_ptr<TMemoryStream>& ms) { DoSync(ms); }, aLook);
}

void TLocalSocket::Shutdown() {
  if (events_->ThreadID() == std::this_thread::get_id()) return;
  events_->Terminate();
  Quietly([&] { events_->WaitFor(); });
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
  Quietly([&] { Disconnect(); });
  StopEvents();
  SetServer(nullptr);
}

void TLocalClient::Connect() {
  TLocalServer* server = server_;
  if (!server) throw KvException("Remote object is not assigned");
  if (Connected()) return;
  std::shared_ptr<TLocalServerClient> end = server->Accept(this);
  end->DoConnected();
  DoConnected();
}

void TLocalClient::Disconnect() {
  if (!Connected()) return;
  std::shared_ptr<TLocalServerClient> end;
  {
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
  if (Value) Connect();
  else Disconnect();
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
  Quietly([&] { SetActive(false); });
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
  // Named through the end class, whose friend this is.
  std::lock_guard pair(TLocalServerClient::PairLock());
  aClient->connected_ = true;
  aClient->peer_ = end;
  return end;
}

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
    Quietly([&] { end->DoDisconnected(); });
  }
  clearing_ = false;
}

void TLocalServer::Forget(TLocalServerClient* aEnd) {
  if (clearing_.load()) return;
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

namespace {
// Made by forms only: these two are on no palette page.
[[maybe_unused]] const bool localSocketRegistered = [] {
  RegisterClass<TLocalServer>("TLocalServer", "TComponent")
      .Bool("Threading", &TLocalServer::Threading, &TLocalServer::SetThreading)
      .Bool("Active", &TLocalServer::Active, &TLocalServer::SetActive);
  RegisterClass<TLocalClient>("TLocalClient", "TComponent")
      .Component("Server", &TLocalClient::Server, &TLocalClient::SetServer);
  return true;
}();
}  // namespace

}  // namespace kv
