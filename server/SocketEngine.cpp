#include "server/SocketEngine.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/SingleThreadWork.h"
#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"

namespace kv {

// ---- TKvSimplePool ----------------------------------------------------------------

TKvSimplePool::~TKvSimplePool() {
  Quietly([&] { Clear(); });
}

bool TKvSimplePool::Put(TObject* aObject, int32_t aMax) {
  TLock lock(lock_);
  if (stopped_.load()) return false;
  if (aMax != 0 && static_cast<int64_t>(list_.size()) >= aMax) return false;
  if (std::find(list_.begin(), list_.end(), aObject) == list_.end()) list_.push_back(aObject);
  return true;
}

bool TKvSimplePool::PutOrFree(TObject* aObject, int32_t aMax) {
  if (Put(aObject, aMax)) return true;
  FreeObject(this, aObject);
  return false;
}

TObject* TKvSimplePool::Get() {
  TLock lock(lock_);
  if (list_.empty()) return nullptr;
  TObject* object = list_.front();
  list_.erase(list_.begin());
  return object;
}

bool TKvSimplePool::GetObj(TObject*& aObject) {
  TLock lock(lock_);
  aObject = nullptr;
  if (stopped_.load() || list_.empty()) return false;
  aObject = list_.front();
  list_.erase(list_.begin());
  return true;
}

int32_t TKvSimplePool::Count() {
  TLock lock(lock_);
  return static_cast<int32_t>(list_.size());
}

void TKvSimplePool::Delete(int32_t aIndex) {
  TLock lock(lock_);
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(list_.size())) return;
  TObject* object = list_[static_cast<size_t>(aIndex)];
  list_.erase(list_.begin() + aIndex);
  FreeObject(this, object);
}

void TKvSimplePool::Remove(TObject* aObject) {
  TLock lock(lock_);
  auto it = std::find(list_.begin(), list_.end(), aObject);
  if (it != list_.end()) Delete(static_cast<int32_t>(it - list_.begin()));
}

void TKvSimplePool::Clear() {
  TLock lock(lock_);
  std::vector<TObject*> objects;
  objects.swap(list_);
  for (TObject* object : objects) FreeObject(this, object);
}

void TKvSimplePool::FreeObject(TObject* Sender, TObject*& aObject) {
  if (OnFree) OnFree(Sender, aObject);
  delete aObject;
  aObject = nullptr;
}

// ---- TKavlonSockel -----------------------------------------------------------------

namespace {

// The largest read one work item takes; the socket raises a new read event
// for the rest.
constexpr int kReadChunk = 8384;
// How long a user's own worker waits on the socket for the client's next
// request before the main loop watches the connection again (and the longest
// that another call queued for the user waits meanwhile).
constexpr int kReadLingerMs = 2;

// Lets the socket deliver its next read event once the work that reads it
// is over, also when the thread model drops the work without running it.
class ReadRelease {
public:
  ReadRelease(std::shared_ptr<TCustomSocket> aSocket, std::shared_ptr<std::atomic<int>> aReads)
      : socket_(std::move(aSocket)), reads_(std::move(aReads)) {
    if (reads_) ++*reads_;
  }
  ~ReadRelease() { Done(); }
  ReadRelease(const ReadRelease&) = delete;
  ReadRelease& operator=(const ReadRelease&) = delete;
  // Only the first call releases: a later one would end a newer read.
  void Done() {
    if (done_.exchange(true)) return;
    socket_->ReadDone();
    if (reads_) --*reads_;
  }
  TCustomSocket* Socket() const { return socket_.get(); }

private:
  std::shared_ptr<TCustomSocket> socket_;
  std::shared_ptr<std::atomic<int>> reads_;  // reads under way on the engine
  std::atomic<bool> done_{false};
};

// How often the engine looks for peers gone during a long request.
constexpr auto kHangUpCheck = std::chrono::milliseconds(200);

}  // namespace

// While requests are read or worked on, the main loop looks now and then for
// connections whose peer went away meanwhile: nothing reads them before the
// request ends, and their running statement would go on for nobody.
class TKavlonSockel::HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
public:
  explicit HangUpWatch(TKavlonSockel* aEngine) : engine_(aEngine), timer_(Application().Context()) {}

  // Main loop.
  void Arm() {
    std::lock_guard lock(mx_);
    if (armed_ || !engine_) return;
    armed_ = true;
    timer_.expires_after(kHangUpCheck);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->Tick(ec); });
  }
  void EndWatch() {
    std::lock_guard lock(mx_);
    engine_ = nullptr;
    timer_.cancel();
  }
  // Reads under way (their work queued or running).
  const std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

private:
  void Tick(const asio::error_code& ec) {
    {
      std::lock_guard lock(mx_);
      armed_ = false;
      if (ec || !engine_) return;
      // The engine stays while this lock is held (EndWatch waits for it).
      if (!engine_->StopHungUp() && reads->load() == 0) return;
    }
    Arm();
  }

  std::mutex mx_;
  TKavlonSockel* engine_;
  asio::steady_timer timer_;
  bool armed_ = false;
};

TKavlonSockel::TKavlonSockel(TComponent* AOwner)
    : TKavlonEngine(AOwner),
      hangUps_(std::make_shared<HangUpWatch>(this)),
      socket_(std::make_unique<TServerSocket>()),
      pool_(std::make_unique<TKvSimplePool>()) {
  socket_->OnClientConnect = [this](TObject* s, TCustomSocket* c) { ServerConnect(s, c); };
  socket_->OnClientDisconnect = [this](TObject* s, TCustomSocket* c) { ServerDisConnect(s, c); };
  socket_->OnClientError = [this](TObject* s, TCustomSocket* c, TErrorEvent e, int& code) { DoError(s, c, e, code); };
}

TKavlonSockel::~TKavlonSockel() {
  hangUps_->EndWatch();
  CloseEngine();
  Quietly([&] { socket_->Close(); });
  // No socket event reaches this engine once the socket is gone.
  socket_.reset();
  FinishAll();
  // The server hears of this engine's end next; the disconnect work of its
  // users must be over by then.
  WaitClosing(connsLock_, closing_);
  pool_.reset();
}

bool TKavlonSockel::GetActive() { return socket_ && socket_->Active(); }

void TKavlonSockel::DoActive(bool aValue) {
  if (!socket_) return;
  if (aValue) {
    TKavlonBase* server = Server();
    if (!server) return;
    const uint32_t port = server->ConnectProp()->Port();
    if (port > 65535) throw ESocketError("Invalid port " + std::to_string(port));
    socket_->SetPort(static_cast<int>(port));
    socket_->SetServerType(stNonBlocking);
    socket_->OnClientRead = [this](TObject* s, TCustomSocket* c) { ServerRead(s, c); };
    socket_->SetActive(true);
    return;
  }
  // Every connection is closed, the last first, then the listener, and each
  // user is finished. A reply still going out is cut off: a closing server
  // ends its users' running work, and a peer that reads nothing must not hold
  // the close for the send time-out. This runs on the main loop (when one
  // runs): no read handler is then half way through handing work to the
  // server's thread model, which the server may free once it is closed.
  Application().SynchronizeOrRun([this] {
    socket_->SetActive(false);
    socket_->CloseConnectionsNow();
    FinishAll();
  });
}

bool TKavlonSockel::DoSendData(TkvUser* aUser, const void* aBuffer, int32_t aCount) {
  if (!aUser || aUser->GetStop()) return false;
  try {
    std::shared_ptr<TCustomSocket> socket = SocketOf(aUser);
    if (!socket) return false;
    if (aCount <= 0) return true;
    // One call: the socket waits (off the main loop) or queues (on it) until it
    // took everything, and gives up on a peer that stops reading.
    return socket->SendBuf(aBuffer, aCount) == aCount;
  } catch (...) { return false; }
}

bool TKavlonSockel::DoBufSend(TkvUser* aUser, const void* aBuffer, int32_t aCount, int32_t& aSent) {
  aSent = 0;
  if (!aUser || aUser->GetStop()) return false;
  try {
    std::shared_ptr<TCustomSocket> socket = SocketOf(aUser);
    if (!socket) return false;
    aSent = aCount > 0 ? socket->SendBuf(aBuffer, aCount) : 0;
    if (aSent < 0) aSent = 0;
    return aSent == std::max<int32_t>(aCount, 0);
  } catch (...) { return false; }
}

std::string TKavlonSockel::GetUserIP(TkvUser* aUser) {
  std::shared_ptr<TCustomSocket> socket = SocketOf(aUser);
  return socket ? socket->RemoteAddress() : std::string();
}

bool TKavlonSockel::GetConnected(TkvUser* aUser) {
  if (!aUser || aUser->GetStop()) return false;
  std::shared_ptr<TCustomSocket> socket = SocketOf(aUser);
  return socket && socket->Connected();
}

TkvUser* TKavlonSockel::GetUser(TObject* aSocket) {
  auto* socket = dynamic_cast<TCustomSocket*>(aSocket);
  return socket ? static_cast<TkvUser*>(socket->Data()) : nullptr;
}

void TKavlonSockel::DoDisconnect(TkvUser* aUser) {
  // The disconnect event that follows finishes the user.
  if (std::shared_ptr<TCustomSocket> socket = SocketOf(aUser)) socket->Close();
}

std::shared_ptr<TCustomSocket> TKavlonSockel::AsUserSocket(TkvUser* aUser) { return SocketOf(aUser); }

void TKavlonSockel::SetServerType(TkvServerType /*aValue*/) {
  if (GetActive()) throw KvException("This property can not be changed on Active");
  serverType_ = nstNonBlocking;
}

uint32_t TKavlonSockel::SendTimeOut() const { return socket_ ? socket_->SendTimeOut() : 0; }

void TKavlonSockel::SetSendTimeOut(uint32_t aValue) {
  if (socket_) socket_->SetSendTimeOut(aValue);
}

int TKavlonSockel::LocalPort() const { return socket_ ? socket_->LocalPort() : 0; }

int32_t TKavlonSockel::ConnectionCount() {
  std::lock_guard lock(connsLock_);
  return static_cast<int32_t>(conns_.size());
}

std::shared_ptr<TCustomSocket> TKavlonSockel::SocketOf(TkvUser* aUser) {
  if (!aUser) return nullptr;
  std::lock_guard lock(connsLock_);
  auto it = conns_.find(aUser);
  return it == conns_.end() ? nullptr : it->second.socket;
}

bool TKavlonSockel::Claim(TkvUser* aUser, TCustomSocket* aSocket, Conn& aConn) {
  std::lock_guard lock(connsLock_);
  auto it = conns_.find(aUser);
  if (it == conns_.end() || it->second.socket.get() != aSocket) return false;
  aConn = std::move(it->second);
  conns_.erase(it);
  return true;
}

void TKavlonSockel::Finish(Conn& aConn) {
  TkvUser* user = aConn.user.get();
  if (user->Loggedin()) {
    std::lock_guard lock(connsLock_);
    std::erase_if(closing_, [](const std::weak_ptr<TkvUser>& w) { return w.expired(); });
    closing_.push_back(aConn.user);
  }
  user->SetStop(true);
  aConn.socket->SetData(nullptr);
  aConn.socket->Close();
  Quietly([&] { CloseUser(user); });
  user->SetConnection(nullptr);
}

void TKavlonSockel::FinishAll() {
  for (;;) {
    Conn conn;
    {
      std::lock_guard lock(connsLock_);
      if (conns_.empty()) return;
      auto it = conns_.begin();
      conn = std::move(it->second);
      conns_.erase(it);
    }
    Finish(conn);
  }
}

void TKavlonSockel::ServerConnect(TObject* /*Sender*/, TCustomSocket* aSocket) {
  TKavlonBase* server = Server();
  // A connection that comes while the server is not listening is refused.
  if (!server || server->State() != ssListening) {
    aSocket->Close();
    return;
  }
  std::shared_ptr<TkvUser> user;
  try {
    user = CreateUser(socket_.get(), aSocket);
  } catch (...) {
    aSocket->Close();
    return;
  }
  user->SetConnection(aSocket);
  aSocket->SetData(user.get());
  {
    std::lock_guard lock(connsLock_);
    conns_[user.get()] = Conn{aSocket->shared_from_this(), user};
  }
  InitConnect(user.get());
  DoConnect(user.get());
}

void TKavlonSockel::ServerRead(TObject* /*Sender*/, TCustomSocket* aSocket) {
  TKavlonBase* server = Server();
  TkvUser* user = GetUser(aSocket);
  if (!server || !user) return;
  std::shared_ptr<TkvUser> ref = server->UserRef(user);
  if (!ref) return;
  // The read goes on in the work; no read event comes until it released it.
  aSocket->DeferRead();
  auto release = std::make_shared<ReadRelease>(aSocket->shared_from_this(), hangUps_->reads);
  hangUps_->Arm();
  std::weak_ptr<TkvUser> weak = ref;
  server->ThrowWork(
      [release, weak](TObject* aThread, const Variant&, TObject*) {
        if (std::shared_ptr<TkvUser> u = weak.lock()) {
          // A user's own worker (the per-user model) keeps the read while
          // the client is busy: it waits a little on the socket for the next
          // request, and hands the reading back to the main loop only when
          // none came, when another call for the user is queued, or when the
          // connection ends. Pooled workers serve others and never wait here.
          auto* own = dynamic_cast<TSingleThread*>(aThread);
          TCustomSocket* socket = release->Socket();
          char buffer[kReadChunk];
          int count = -1;
          Quietly([&] { count = socket->ReceiveBuf(buffer, kReadChunk); });
          bool lingering = false;
          while (count > 0) {
            Quietly([&] { u->ReadInBuffer(buffer, count); });
            if (!own || !u->Connection() || u->GetStop()) break;
            if (!lingering) {
              lingering = true;
              socket->Unwatch();
            }
            // The wait is the read itself: a call queued for this user
            // meanwhile waits for the next request or the linger's end.
            count = 0;
            own->WaitIdle([&](int) {
              count = socket->ReceiveWait(buffer, kReadChunk, kReadLingerMs);
              return count > 0;
            });
          }
        }
        release->Done();
      },
      user, Variant::Null(), user, false);
}

bool TKavlonSockel::StopHungUp() {
  std::vector<Conn> busy;
  {
    std::lock_guard lock(connsLock_);
    for (auto& [user, conn] : conns_)
      if (user->Busy()) busy.push_back(conn);
  }
  for (Conn& conn : busy)
    if (conn.socket->PeerClosed()) conn.user->StopStatements();
  return !busy.empty();
}

void TKavlonSockel::ServerDisConnect(TObject* /*Sender*/, TCustomSocket* aSocket) {
  TkvUser* user = GetUser(aSocket);
  if (!user) return;
  Conn conn;
  if (Claim(user, aSocket, conn)) Finish(conn);
}

void TKavlonSockel::DoError(TObject* /*Sender*/, TCustomSocket* aSocket, TErrorEvent /*aErrorEvent*/, int& aErrorCode) {
  if (aErrorCode == SocketErrorWouldBlock) {
    aErrorCode = 0;
    return;
  }
  aErrorCode = 0;
  // The disconnect event that follows finishes the user.
  if (aSocket && GetUser(aSocket)) aSocket->Close();
}

namespace {
[[maybe_unused]] const bool socketEngineRegistered = [] {
  RegisterClass<TKavlonSockel>("TKavlonSockel", "TKavlonEngine")
      .Enum("ServerType", &TKavlonSockel::ServerType, &TKavlonSockel::SetServerType, nstNonBlocking)
      .Int64(
          "SendTimeOut", &TKavlonSockel::SendTimeOut,
          [](TKavlonSockel* e, int64_t v) {
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EReadError("Invalid property value");
            e->SetSendTimeOut(static_cast<uint32_t>(v));
          },
          DefaultSendTimeOut);
  return true;
}();
}  // namespace

}  // namespace kv
