/*
 * Connects in-process client ends to the server's users. ServerConnect creates a user for a new
 * end and records both in conns_, ServerRead passes each received stream to the server's thread
 * model and blocks until that work is over, DoSendData sends reply bytes through the user's end,
 * and ServerDisConnect takes the entry out and closes the user. connsLock_ guards conns_ and
 * closing_; it is released before a send, a disconnect or CloseUser, so EndOf hands out a shared
 * reference.
 */
#include "local/KavlonLocal.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/app/Application.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Server.h"
#include "server/User.h"

namespace kv {

namespace {

// Marks the end of one thrown read, also when the thread model drops the work
// without running it, so that the delivering thread never waits for ever.
struct TReadDone {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    {
      std::lock_guard g(lock);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return done; });
  }
};

struct TReadRelease {
  // A shared reference, so the condition variable still exists while Set notifies, even if the
  // waiter has already returned.
  std::shared_ptr<TReadDone> done;
  ~TReadRelease() { done->Set(); }
};

}  // namespace

TKavlonLocal::TKavlonLocal(TComponent* AOwner)
    : TKavlonEngine(AOwner), server_(std::make_unique<TLocalServer>(nullptr)) {
  server_->OnRead = [this](TObject* s, std::unique_ptr<TMemoryStream>& ms) { ServerRead(s, ms); };
  server_->OnConnect = [this](TObject* s, TLocalServerClient* c) { ServerConnect(s, c); };
  server_->OnDisconnect = [this](TObject* s, TLocalServerClient* c) { ServerDisConnect(s, c); };
}

TKavlonLocal::~TKavlonLocal() {
  CloseEngine();
  // Deactivating runs ServerDisConnect for the remaining ends, which may add to closing_; so
  // WaitClosing comes after it.
  Quietly([&] { server_->SetActive(false); });
  WaitClosing(connsLock_, closing_);
  server_.reset();
}

bool TKavlonLocal::GetActive() { return server_ && server_->Active(); }

void TKavlonLocal::DoActive(bool aValue) {
  if (server_) server_->SetActive(aValue);
}

std::shared_ptr<TLocalServerClient> TKavlonLocal::EndOf(TkvUser* aUser) {
  if (!aUser) return nullptr;
  std::lock_guard lock(connsLock_);
  auto it = conns_.find(aUser);
  return it == conns_.end() ? nullptr : it->second.end;
}

bool TKavlonLocal::DoSendData(TkvUser* aUser, const void* aBuffer, int32_t aCount) {
  if (!aUser || aUser->GetStop()) return false;
  std::shared_ptr<TLocalServerClient> end = EndOf(aUser);
  if (!end) return false;
  try {
    // With a count of 0 or less nothing is sent, yet the result is true as long as the end exists.
    if (aCount > 0) end->SendBuf(aBuffer, aCount);
    return true;
  } catch (...) { return false; }
}

std::string TKavlonLocal::GetUserIP(TkvUser* /*aUser*/) { return "127.0.0.1"; }

bool TKavlonLocal::GetConnected(TkvUser* aUser) { return aUser && !aUser->GetStop() && EndOf(aUser) != nullptr; }

TkvUser* TKavlonLocal::GetUser(TObject* aSocket) {
  auto* end = dynamic_cast<TLocalServerClient*>(aSocket);
  return end ? static_cast<TkvUser*>(end->User()) : nullptr;
}

void TKavlonLocal::DoDisconnect(TkvUser* aUser) {
  if (aUser) aUser->RemoveFromUserList();
  // The end's disconnect notice that follows finishes the user.
  if (std::shared_ptr<TLocalServerClient> end = EndOf(aUser)) end->Disconnect();
}

int32_t TKavlonLocal::ConnectionCount() {
  std::lock_guard lock(connsLock_);
  return static_cast<int32_t>(conns_.size());
}

void TKavlonLocal::ServerConnect(TObject* /*Sender*/, TLocalServerClient* AClient) {
  TKavlonBase* server = Server();
  // Refused before a user exists: conns_ has no entry, so the disconnect notice that follows
  // returns early.
  if (!server || server->State() != ssListening) {
    AClient->Disconnect();
    return;
  }
  std::shared_ptr<TkvUser> user;
  try {
    user = CreateUser(server_.get(), AClient);
  } catch (...) {
    AClient->Disconnect();
    return;
  }
  user->SetConnection(AClient);
  AClient->SetUser(user);
  {
    std::lock_guard lock(connsLock_);
    // Recorded before InitConnect, as a send from there finds its end only through this map.
    conns_[user.get()] = Conn{AClient->shared_from_this(), user};
  }
  InitConnect(user.get());
}

void TKavlonLocal::ServerRead(TObject* Sender, std::unique_ptr<TMemoryStream>& ms) {
  TKavlonBase* server = Server();
  TkvUser* user = GetUser(Sender);
  if (!server || !user || !ms) return;
  std::shared_ptr<TkvUser> ref = server->UserRef(user);
  if (!ref) return;
  auto done = std::make_shared<TReadDone>();
  {
    // This block drops the local reference before the Wait below. The work then holds the last
    // ones, and done is set when they go, whether it ran or was dropped; a reference kept here
    // would make the Wait endless.
    auto release = std::make_shared<TReadRelease>();
    release->done = done;
    auto data = std::shared_ptr<TMemoryStream>(ms.release());
    std::weak_ptr<TkvUser> weak = ref;
    server->ThrowWork(
        [release, data, weak](TObject*, const Variant&, TObject*) {
          if (std::shared_ptr<TkvUser> u = weak.lock()) {
            Quietly([&] { u->ReadInBuffer(data->Memory(), static_cast<int32_t>(data->Size())); });
          }
        },
        user, Variant::Null(), user, false);
  }
  // One delivery at a time per connection, as one socket read is.
  done->Wait();
}

void TKavlonLocal::ServerDisConnect(TObject* /*Sender*/, TLocalServerClient* AClient) {
  // Outlives the lock: it keeps end and user alive through CloseUser once the entry is erased.
  Conn conn;
  {
    std::lock_guard lock(connsLock_);
    auto it = conns_.find(static_cast<TkvUser*>(AClient->User()));
    if (it == conns_.end() || it->second.end.get() != AClient) return;
    conn = std::move(it->second);
    conns_.erase(it);
    // Only logged-in users are tracked, weakly, for the destructor's WaitClosing; expired entries
    // are cleared first so that they do not pile up.
    if (conn.user->Loggedin()) {
      std::erase_if(closing_, [](const std::weak_ptr<TkvUser>& w) { return w.expired(); });
      closing_.push_back(conn.user);
    }
  }
  TkvUser* user = conn.user.get();
  user->SetStop(true);
  Quietly([&] { CloseUser(user); });
  // The user may outlive this end through other references, so its pointer to the end is cleared.
  user->SetConnection(nullptr);
}

namespace {
[[maybe_unused]] const bool kavlonLocalRegistered = [] {
  RegisterClass<TKavlonLocal>("TKavlonLocal", "TKavlonEngine")
      .Bool("Threading", &TKavlonLocal::Threading, &TKavlonLocal::SetThreading, false);
  return true;
}();
}  // namespace

}  // namespace kv
