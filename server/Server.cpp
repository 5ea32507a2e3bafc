/*
 * Opens and closes the server, turns received packets into requests and follows each user from
 * connection until it is freed. A packet goes through PrepareReceive to ParseData, which hands it
 * to the raw, ping, custom-stream or message-list parser by the user's mode and the packet's first
 * four bytes. AddUser lists a user in userList_; FinalizeUser takes it out and either frees it at
 * once or parks it in finished_ until CheckDummy or Sweep removes it. Opening creates the workers
 * before it accepts connections, and closing joins them before it runs the jobs that
 * RunAfterWorkers collected.
 */
#include "server/Server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/KvUtils.h"
#include "core/MemoryTrim.h"
#include "core/MessageList.h"
#include "core/NamedValueList.h"
#include "core/PooledWork.h"
#include "core/SingleThreadWork.h"
#include "core/ThreadModels.h"
#include "core/ThreadObject.h"
#include "core/VariantCodec.h"
#include "core/FileObject.h"
#include "core/HeadStream.h"
#include "platform/app/Application.h"
#include "platform/app/Threads.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Broadcast.h"
#include "server/BuiltinRequests.h"
#include "server/BusinessObjects.h"
#include "server/DataProvider.h"
#include "server/Engine.h"
#include "server/LockStore.h"
#include "server/ServerProps.h"
#include "server/Timeouts.h"
#include "server/User.h"

namespace kv {

namespace {

// The sweep's busy flag and call counter are shared by every server.
std::atomic<bool> gDummyBusy{false};
// Counts the CheckDummy calls that came before a sweep is considered; a sweep by CheckDummy and
// ResetDummyCounter set it back to 0.
std::atomic<uint32_t> gDummyCounter{0};

// Times here count in days, so one second is 1/86400; a span of 60 seconds becomes about 0.000694.
constexpr double kSecond = 1.0 / 86400.0;

}  // namespace

// Starts from the configured locker and lets the owner's OnSelectLocker put another in its place
// for this user. An owner that is not a TKavlonBase leaves the configured one.
TKvLockBase* TkvLockProp::GetUserLocker(TkvUser* aUser) {
  TKvLockBase* locker = Locker();
  if (auto* server = dynamic_cast<TKavlonBase*>(Owner()); server && server->OnSelectLocker)
    server->OnSelectLocker(server, aUser, locker);
  return locker;
}

// The property objects take this server as their owner while it is still being built. globalVars_
// is the lock around globals_, so the variables are reached through it.
TKavlonBase::TKavlonBase(TComponent* AOwner)
    : TKVStreamBase(AOwner),
      options_{soSyncLogin},
      lockProp_(std::make_unique<TkvLockProp>(this)),
      dbProp_(std::make_unique<TkvDBProp>(this)),
      connectProp_(std::make_unique<TkvConnectProp>(this)),
      packetOptions_(std::make_unique<TKvPacketOptions>(this)),
      unBoundOptions_(std::make_unique<TkvUnBoundOptions>(this)),
      globals_(std::make_unique<TNamedValueList>(true)),
      globalVars_(std::make_unique<TCustomThreadObject>(globals_.get(), false)) {
  userList_.reserve(2048);
  // The default services: broadcaster, channels, idle daemon and timers.
  msgEx_ = std::make_unique<TkvMsgEx>();
  daemon_ = std::make_unique<TkvTimeoutDaemon>(this);
  broadcast_ = std::make_unique<TkvBroadcast>(this, nullptr);
  TimeOutManager = &TTimeOutManager::Default();
  UserBroadcastFactory = [this](TkvUser* aUser) { return std::make_unique<TkvBroadcast>(this, aUser); };
  builtinKinds_ = std::make_unique<TkvBuiltinRequests>();
  // RequestKinds borrows the object that builtinKinds_ owns, so builtinKinds_ has to live as long
  // as the pointer is in use.
  RequestKinds = builtinKinds_.get();
}

// Takes the server apart in dependency order: timers and daemon, broadcasts, workers, user lists,
// engine link, and last the users that others still hold. Moving a step up can leave a running
// thread with an object that is already gone.
TKavlonBase::~TKavlonBase() {
  Quietly([&] {
    if (state_.load() == ssListening) SetActive(false);
  });
  // From here FinalizeUser releases a user's locks and frees it directly instead of parking it,
  // and Notification no longer changes the state.
  state_.store(ssDestroy);
  // The idle daemon and the users' idle timers use the list and the users:
  // join them before anything goes.
  Quietly([&] {
    if (daemon_) daemon_->StopDaemon();
  });
  FinishUserTimers();
  // So do a designed server's queued broadcasts.
  if (broadcast_) broadcast_->StopThread();
  // The workers use the users, the lists and the groups: join them first.
  Quietly([&] {
    if (works_) works_->Stop();
    works_.reset();
  });
  // Both lists are swapped into locals under their locks and emptied after the locks are left, so
  // that a user destroyed here does not run its destructor while one of them is held.
  Quietly([&] {
    std::vector<std::shared_ptr<TkvUser>> finished;
    {
      TLock lock(finishedLock_);
      finished.swap(finished_);
    }
    finished.clear();
    TkvUserList users;
    {
      TLock lock(userListLock_);
      users.swap(userList_);
    }
    // Clearing the flag makes a later DeleteUSer return early instead of searching a list that no
    // longer holds the user.
    for (auto& u : users)
      if (u) u->SetListed(false);
    users.clear();
  });
  if (engine_) {
    engine_->SetServer(nullptr);
    engine_->RemoveFreeNotification(this);
    engine_ = nullptr;
  }
  if (boManager_) boManager_->RemoveFreeNotification(this);
  // Users still held elsewhere forget this server. One that read its link
  // before is waited for (the lock is left meanwhile, so that a user being
  // destroyed can unregister); the others are released at once.
  std::unique_lock lock(allUsersMx_);
  for (TkvUser* u : allUsers_) u->DetachServer();
  // Each pass releases the users whose serverUses_ is 0 and keeps the others for the next one; the
  // loop ends when allUsers_ is empty.
  for (;;) {
    for (auto it = allUsers_.begin(); it != allUsers_.end();) {
      if ((*it)->serverUses_.load() != 0) {
        ++it;
        continue;
      }
      // The last touch: a user being destroyed may go once it sees this.
      (*it)->released_.store(true);
      it = allUsers_.erase(it);
    }
    if (allUsers_.empty()) break;
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

// allUsers_ holds plain pointers to every registered user, listed or not, and keeps none of them
// alive. The destructor and FinishUserTimers depend on it to reach users that userList_ does not
// hold.
void TKavlonBase::RegisterUser(TkvUser* aUser) {
  std::lock_guard lock(allUsersMx_);
  allUsers_.insert(aUser);
}

void TKavlonBase::UnregisterUser(TkvUser* aUser) {
  std::lock_guard lock(allUsersMx_);
  allUsers_.erase(aUser);
}

// Turns a plain pointer into an owning one. The result is null when aUser is null or when no
// shared owner is left, as for a user already being destroyed, so callers have to test it.
std::shared_ptr<TkvUser> TKavlonBase::UserRef(TkvUser* aUser) {
  return aUser ? aUser->weak_from_this().lock() : nullptr;
}

// ---- opening and closing -------------------------------------------------

bool TKavlonBase::Active() { return engine_ && engine_->GetActive(); }

// Opens or closes the server; asking for the state it already has does nothing. The work is split
// around the engine's DoActive: a close drops the connections and stops SQL before it, and joins
// the workers after it.
void TKavlonBase::SetActive(bool aValue) {
  const TKavlonState state = state_.load();
  if (aValue == (state == ssListening)) return;
  StopAccept();
  if (aValue && !engine_) throw KvException("Kavlon: Engine is not assigned (SetActive)");
  if (!aValue) {
    DisconnectAll();
    // The state is read again because it can change while DisconnectAll runs; the rest of this
    // close is then left undone here.
    if (state_.load() != ssListening) return;
    state_.store(ssClosing);
    {
      std::lock_guard lock(afterWorkersMx_);
      // From now until EndWorks clears the flag, RunAfterWorkers stores its jobs instead of
      // running them, because workers may still use what the jobs would release.
      collectAfterWorkers_ = true;
    }
    // A statement running for a user ends now, not when it is done.
    sqlStop_.Stop();
  } else {
    state_.store(ssTryListen);
  }
  userCount_.store(0);
  if (!engine_) {
    state_.store(ssClosed);
    return;
  }
  try {
    engine_->DoActive(aValue);
  } catch (...) {
    // A close that fails in the engine still joins the workers and runs the stored jobs before the
    // error goes on to the caller.
    if (!aValue) EndWorks();
    state_.store(ssClosed);
    throw;
  }
  // The engine's own state decides, not aValue: an engine that did not come up after an opening
  // request takes the closing branch and leaves the server in ssClosed.
  if (engine_->GetActive()) {
    try {
      Activate(true);
    } catch (...) {
      // A failed preparation leaves the server closed, not half open.
      Quietly([&] { engine_->DoActive(false); });
      state_.store(ssClosed);
      Quietly([&] { engine_->AfterClose(); });
      throw;
    }
  } else {
    EndWorks();
    state_.store(ssClosed);
    engine_->AfterClose();
  }
  NotifyServer(Active());
}

// Waits for the idle timer of every user that still has an owner. The references are collected
// under allUsersMx_ but the waiting is done outside it, because a user destroyed meanwhile needs
// that lock to unregister.
void TKavlonBase::FinishUserTimers() {
  Quietly([&] {
    std::vector<std::shared_ptr<TkvUser>> live;
    {
      std::lock_guard lock(allUsersMx_);
      for (TkvUser* u : allUsers_)
        if (auto ref = UserRef(u)) live.push_back(std::move(ref));
    }
    for (const auto& u : live)
      if (TTimeOutThread* timer = u->IdleTimer()) timer->WaitFor();
  });
}

void TKavlonBase::EndWorks() {
  // An idle timer's callback and the idle daemon's sweep disconnect users
  // through the users' works: both end (a running one is waited for) before
  // the works go. Opening again sets the daemon up anew.
  Quietly([&] {
    if (daemon_) daemon_->StopDaemon();
  });
  FinishUserTimers();
  // The engine has closed every connection: what the users' workers still
  // hold (queued finishes, running requests) ends here, and the workers are
  // joined, so that nothing they use may go after Close returned. Dropping
  // the work object joins them (serving the main thread's calls meanwhile).
  std::unique_ptr<TThreadedWork> works = std::move(works_);
  Quietly([&] {
    if (works) works->Stop();
    works.reset();
  });
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(afterWorkersMx_);
    // The jobs are taken out and the flag cleared in one locked step, then run without the lock. A
    // job that calls RunAfterWorkers itself therefore has its own job run at once.
    jobs.swap(afterWorkers_);
    collectAfterWorkers_ = false;
  }
  for (auto& job : jobs) {
    Quietly([&] { job(); });
  }
}

// Runs aJob on the calling thread, or stores it for EndWorks while a close is collecting. An empty
// job is ignored.
void TKavlonBase::RunAfterWorkers(std::function<void()> aJob) {
  if (!aJob) return;
  {
    std::lock_guard lock(afterWorkersMx_);
    if (collectAfterWorkers_) {
      afterWorkers_.push_back(std::move(aJob));
      return;
    }
  }
  // Called with the lock already left, so the job may use RunAfterWorkers again without blocking
  // on itself.
  aJob();
}

// Prepares everything a connection needs, then starts accepting. StartAccept comes after the
// workers, message channels and packet options because InitConnect hands works_ to each new user
// and the first packet already needs the options.
void TKavlonBase::Activate(bool) {
  LimitMemoryArenas();
  engine_->SetOwnListLocking(HasOption(soNoUserList));
  // Calls the old workers drop run before the server listens again.
  works_.reset();
  // Undoes the Stop of an earlier close; without it, the statements of the new session would meet
  // a group that is still stopped.
  sqlStop_.Reset();
  state_.store(ssListening);
  {
    TLock lock(userListLock_);
    // Users left from an earlier session lose their flag before the list is emptied; with it still
    // set, AddUser would take them for listed and skip them.
    for (auto& u : userList_)
      if (u) u->SetListed(false);
    userList_.clear();
    userList_.reserve(2048);
  }
  // The thread model, thread count and pool settings are read here, so a change made while the
  // server is open takes effect at the next opening.
  works_ = CreateThreadedWork(ConnectProp()->ThreadModel(), TWorkCreator::Server,
                              static_cast<int32_t>(ConnectProp()->ThreadCount()), poolCheckInterval_, poolDeadAge_);
  if (HasOption(soExtendedMsg) && msgEx_) msgEx_->Reset();
  PacketOptions()->Prepare();
  StartAccept();
  openTime_ = NowTime();
  engine_->AfterOpen();
}

// Throws unless the server is in the wanted state: true demands an open server, false a closed
// one. Setters that must not run on an open server call it with false.
void TKavlonBase::CheckActive(bool aActive) {
  if (aActive && !Active()) throw KvException("Can not change property on closed state");
  if (!aActive && Active()) throw KvException("Can not change property on Active state");
}

// Changes the engine of a closed server and refuses one that already belongs to another. The old
// engine is unlinked before the new one is linked; the free notification lets Notification clear
// the pointer when the engine is destroyed first.
void TKavlonBase::SetEngine(TKavlonEngine* aEngine) {
  if (aEngine == engine_) return;
  CheckActive(false);
  if (aEngine && aEngine->Server() && aEngine->Server() != this)
    throw KvException("Kavlon: Engine can not be shared with other component (SetEngine)");
  if (engine_) {
    engine_->SetServer(nullptr);
    engine_->RemoveFreeNotification(this);
  }
  engine_ = aEngine;
  if (engine_) {
    engine_->FreeNotification(this);
    engine_->SetServer(this);
  }
}

void TKavlonBase::Notification(TComponent* AComponent, TOperation Operation) {
  TKVStreamBase::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  if (AComponent == engine_) {
    // The engine is going away and can no longer be called: only the state
    // follows it.
    StopAccept();
    if (state_.load() != ssDestroy) state_.store(ssClosed);
    engine_ = nullptr;
  }
  if (AComponent == boManager_) boManager_ = nullptr;
  // The server is closed before the link to the data provider is cleared, since requests still
  // running may be using that provider.
  if (dbProp_ && AComponent == dbProp_->Dataprovider()) {
    Quietly([&] { Close(); });
    dbProp_->SetDataprovider(nullptr);
  }
  if (lockProp_ && AComponent == lockProp_->Locker()) lockProp_->SetLocker(nullptr);
}

// Runs at the end of every SetActive that completes its change, and tells the provider whether the
// server is open. The idle daemon is told only when idle timeouts are its task.
void TKavlonBase::NotifyServer(bool aActive) {
  if (TKvDataProvider* provider = DataProvider()) provider->NotifyServer(aActive);
  if (IsDaemonThreadTimeout() && daemon_) daemon_->NotifyServer();
}

// ---- receiving -----------------------------------------------------------

void TKavlonBase::ThrowWork(TWorkEvent aMethod, TkvUser* aUser, const Variant& Value, TObject* aObject, bool) {
  // A call for a stopping user is dropped without an error, so a caller can't count on aMethod
  // ever running.
  if (!aUser || aUser->GetStop()) return;
  // Under the per-user model each user has its own work; the manager takes
  // no calls, and a user whose work is gone gets none.
  TThreadedWork* work = works_.get();
  if (dynamic_cast<TSingleWorkMgr*>(work)) work = aUser->Works();
  if (work) work->AddRequest(aUser, std::move(aMethod), Value, aObject, false);
}

// Takes one complete packet from a reader. On an early return aStream stays with the caller,
// emptied if the user is on hold; otherwise ownership passes on and the caller's pointer is null
// afterwards.
void TKavlonBase::PrepareReceive(TkvUser* aUser, std::unique_ptr<TMemoryStream>& aStream) {
  if (!aUser || !aStream || acceptStopped_.load() || aUser->GetStop()) return;
  if (aUser->Hold(true)) {
    aStream->SetSize(0);
    return;
  }
  std::shared_ptr<TkvUser> user = UserRef(aUser);
  if (!user) return;
  std::unique_ptr<TStream> stream(aStream.release());
  if (!aUser->Loggedin() && OnPrepareLogin && !aUser->Options()->Raw()) PrepareLogin(aUser, *stream);
  if (!aUser->Loggedin() && HasOption(soSyncLogin)) {
    // A unique_ptr captured directly would make the lambda impossible to copy; the shared holder
    // avoids that. The captured user reference keeps the user alive until the call has run.
    auto holder = std::make_shared<std::unique_ptr<TStream>>(std::move(stream));
    aUser->Synchronize([this, user, holder](TObject*, const Variant&,
                                            TObject*) { ParseData(nullptr, user, std::move(*holder)); },
                       Variant(), nullptr, false);
  } else if (!aUser->GetStop()) {
    // Other packets are parsed right here on the calling thread, unless PrepareLogin's handler has
    // stopped the user meanwhile.
    ParseData(aUser->CurrentThread(), user, std::move(stream));
  }
}

// Looks into a packet before the login and, if it is a LOGIN message, gives name and password to
// OnPrepareLogin ahead of the real parsing. LoginCheck is cleared first and again after an
// exception, so no result of an earlier or failed check remains.
void TKavlonBase::PrepareLogin(TkvUser* aUser, TStream& aStream) {
  aUser->LoginCheck = TkvLoginCheck{};
  // With OnStream set, the payload may still have to be replaced by DoStream, which ParseData
  // calls later, so it can't be read as a message yet.
  if (OnStream) return;
  try {
    TmList list(this);
    list.InflateLimit = PacketOptions()->InflateLimit(false);
    aStream.SetPosition(0);
    const bool loaded = list.LoadFromStream(aStream);
    // Rewound before the type is tested, because the early return below hands the same stream on
    // to ParseData.
    aStream.SetPosition(0);
    if (!loaded || !SameText(list.ReadString("TYPE", ""), "LOGIN")) return;
    OnPrepareLogin(this, aUser, list.ReadString("USERNAME", ""), list.ReadString("PASSWORD", ""));
  } catch (...) { aUser->LoginCheck = TkvLoginCheck{}; }
  aStream.SetPosition(0);
}

// Parses one packet for aUser and owns the stream from here on. A user who is still not logged in
// afterwards is disconnected, unless the message was the handshake.
void TKavlonBase::ParseData(TObject* aThread, const std::shared_ptr<TkvUser>& aUser, std::unique_ptr<TStream> aStream) {
  TkvUser* user = aUser.get();
  if (!user) return;
  // Both scopes cover the whole parse: the first lets a closing server stop a statement run by
  // this request, the second does the same for this user alone.
  TSqlStopGroup::TScope sqlScope(&sqlStop_);
  TSqlStopGroup::TScope userScope(user->SqlStop());
  // Taken before parsing, because the parse itself may log the user in; the parsers use it to run
  // the sweep check just for packets that began without a login.
  const bool wasLoggedIn = user->Loggedin();
  std::unique_ptr<TStream> stream = std::move(aStream);
  std::string type;
  std::exception_ptr error;
  try {
    if (stream && !user->GetStop() && !user->Hold(true)) {
      if (std::unique_ptr<TStream> replaced = DoStream(user, false, *stream)) {
        // The received payload is done with: a temporary file goes with it.
        if (auto* file = dynamic_cast<TFileObject*>(stream.get())) file->SetDeleteOnFree(true);
        stream = std::move(replaced);
      }
      user->SetCurrentThread(aThread);
      if (user->Options()->Raw()) {
        ParseRawStream(user, stream, wasLoggedIn);
      } else {
        const int64_t size = stream->Size();
        // A payload shorter than four bytes has no kind word; it keeps -1 and goes to the
        // message-list parser.
        int32_t kind = -1;
        if (size >= 4) {
          stream->SetPosition(0);
          kind = stream->ReadInt32();
        }
        if (kind == kPayloadPingText) {
          ParsePingText(user, *stream, size);
        } else if (kind == kPayloadCustomStream) {
          ParseCustomStream(user, *stream, size);
        } else {
          ParseMessageList(user, *stream, type, wasLoggedIn);
        }
      }
    }
  } catch (...) {
    // The error is kept only in debug mode and thrown again after the clean-up below; in other
    // modes it ends here.
    if (HasOption(soDebugMode)) error = std::current_exception();
  }
  stream.reset();
  // type is filled in by ParseMessageList alone. For raw, ping and custom packets it stays empty,
  // so they don't keep a user connected who has not logged in.
  if (!user->Loggedin() && !SameText(type, "SHAKHAND")) {
    user->Disconnect();
    WaitDisconnect(user);
  }
  if (error) std::rethrow_exception(error);
}

// Hands one raw packet to the application. The parse lock makes the packets of one user run one
// after another, and the number from IncRequestID marks the first of them.
void TKavlonBase::ParseRawStream(TkvUser* aUser, std::unique_ptr<TStream>& aStream, bool aWasLoggedIn) {
  {
    TLock lock(aUser->ParseLock());
    const int32_t id = aUser->IncRequestID();
    if (OnReceiveUnBoundStream) {
      // The handler takes a memory stream it may replace.
      std::unique_ptr<TMemoryStream> packet;
      // A memory stream changes owner without a copy: release gives it up and packet takes it
      // over. Any other stream is copied into a new one and freed.
      if (auto* ms = dynamic_cast<TMemoryStream*>(aStream.get())) {
        (void)aStream.release();
        packet.reset(ms);
      } else {
        packet = std::make_unique<TMemoryStream>();
        packet->CopyFrom(*aStream, 0);
        aStream.reset();
      }
      packet->SetPosition(0);
      OnReceiveUnBoundStream(this, aUser, packet);
      aStream = std::move(packet);
    }
    aUser->SetLastRequest(NowTime());
    // The login of a raw user is checked after its first packet was handled, so the handler can
    // use that packet to decide. With LoginOnAccept this check is left out.
    if (id == 1 && !UnBoundOptions()->LoginOnAccept()) aUser->CheckLoginUnbound();
  }
  if (SweepOption() == swoConnect && !aWasLoggedIn) CheckDummy();
}

void TKavlonBase::ParsePingText(TkvUser* aUser, TStream& aStream, int64_t aSize) {
  // The smallest valid ping has 14 bytes: 4 for the kind word that ParseData has read, 4 for the
  // length and 6 for the text.
  if (aSize < 14) return;
  const int32_t length = aStream.ReadInt32();
  if (length != 6) return;
  char text[6];
  aStream.ReadBuffer(text, 6);
  if (std::string(text, 6) == kPingText && aUser->Loggedin()) aUser->ProcessPingtext();
}

// Copies what follows the 4-byte kind word, so a payload of 104 bytes gives a body of 100. The
// body lives in this call, so the handler must not keep the pointer. Without a login or a handler
// the packet is dropped.
void TKavlonBase::ParseCustomStream(TkvUser* aUser, TStream& aStream, int64_t aSize) {
  if (!aUser->Loggedin() || !OnReceiveCustomStream) return;
  TMemoryStream body;
  body.CopyFrom(aStream, aSize - 4);
  body.SetPosition(0);
  OnReceiveCustomStream(this, aUser, &body);
}

void TKavlonBase::ParseMessageList(TkvUser* aUser, TStream& aStream, std::string& aType, bool aWasLoggedIn) {
  TPooledList list(this);
  // Back to the start: the four bytes that ParseData read as a kind word belong to the message
  // list itself.
  aStream.SetPosition(0);
  bool loaded = false;
  try {
    // A small frame may not make the server hold much: far less before
    // the login than after it. The bound stays with the request, so that
    // the lists loaded from its items are held to it as well.
    list->InflateLimit = PacketOptions()->InflateLimit(aUser->Loggedin());
    loaded = list->LoadFromStream(aStream);
  } catch (...) { loaded = false; }
  if (!loaded) {
    // The sender is told of an unreadable packet, and aType stays empty; before the login
    // ParseData therefore drops the connection next.
    aUser->SendResult(false, kInvalidPacketMsg, kErrInvalidPacket);
    return;
  }
  aUser->SetRequestID(list->ReadInteger("ID", 0));
  if (!aUser->GetStop()) aUser->Parse(list.get(), aType);
  if (SweepOption() == swoConnect && !aWasLoggedIn) CheckDummy();
}

std::unique_ptr<TStream> TKavlonBase::DoStream(TkvUser* aUser, bool aSend, TStream& aStream) {
  if (!OnStream) return nullptr;
  TStream* dest = nullptr;
  OnStream(this, aUser, aSend, &aStream, dest);
  // A handler that returns the source stream itself counts as having changed nothing. Passing it
  // on as a new stream would give it two owners and free it twice.
  if (dest == &aStream) return nullptr;
  return std::unique_ptr<TStream>(dest);
}

// ---- users ----------------------------------------------------------------

void TKavlonBase::InitConnect(TkvUser* aUser) {
  if (!aUser) return;
  aUser->InitData(works_.get(), &userDataLock_);
  // A connection that has not logged in by the deadline is dropped, so that
  // silent or slow peers cannot hold connections (and threads) for ever.
  const uint32_t seconds = ConnectProp()->LoginTimeout();
  if (seconds == 0 || aUser->Loggedin()) return;
  std::weak_ptr<TkvUser> weak = UserRef(aUser);
  if (weak.expired()) return;
  // Calculated in 64 bits and capped at the 32-bit limit: 5,000,000 seconds would be 5,000,000,000
  // ms and becomes 4,294,967,295 instead of wrapping to a short time.
  const uint64_t ms = std::min<uint64_t>(uint64_t{seconds} * 1000, UINT32_MAX);
  aUser->SetLoginTimer(Application().SetTimer(
      static_cast<uint32_t>(ms),
      [weak] {
        // The timer holds a weak reference, so it does not keep a finished user alive, and it
        // tests the login again when it fires.
        if (std::shared_ptr<TkvUser> user = weak.lock(); user && !user->Loggedin()) user->Disconnect();
      },
      false));
}

void TKavlonBase::AddUser(TkvUser* aUser) {
  if (!aUser || aUser->SubLink() || HasOption(soNoUserList)) return;
  std::shared_ptr<TkvUser> ref = UserRef(aUser);
  if (!ref) return;
  {
    TLock lock(userListLock_);
    if (aUser->Listed()) return;  // a repeated login lists the user once
    userList_.push_back(ref);
    aUser->SetListed(true);
    const int32_t count = static_cast<int32_t>(userList_.size());
    userCount_.store(count);
    // The handler runs while the list is locked, so the count it gets is exact, but it must not
    // wait for another thread that needs the list.
    if (OnIncludeUserList) OnIncludeUserList(this, aUser, count);
    if (count == 1 && DataProvider()) DataProvider()->SessionOnRequest()->ResetVersion();
  }
  if (HasOption(soExtendedMsg) && msgEx_) {
    TkvMsgExItem* item = nullptr;
    const bool added = msgEx_->Add(aUser, aUser->UserInfo().UserName, item);
    // Set to null when the channel store did not take the user, so that no stale item is left from
    // before.
    aUser->MsgItem = added ? item : nullptr;
  }
}

void TKavlonBase::DeleteUSer(TkvUser* aUser) {
  // A listed user is always unlisted, whatever its logged-in or sub-link
  // flags say now (sub-links and users of a server without a list never are).
  if (!aUser) return;
  // Holds the user through the removal, since the list's reference may be the last one. It is
  // declared before the lock, so it is let go after the lock is left.
  std::shared_ptr<TkvUser> keep = UserRef(aUser);
  TLock lock(userListLock_);
  if (!aUser->Listed()) return;
  for (auto it = userList_.begin(); it != userList_.end(); ++it)
    if (it->get() == aUser) {
      userList_.erase(it);
      break;
    }
  aUser->SetListed(false);
  aUser->Options()->Include(nusDelList);
  const int32_t count = static_cast<int32_t>(userList_.size());
  userCount_.store(count);
  if (OnExcludeUserList) OnExcludeUserList(this, aUser, count);
}

// OnFindUser, when set, replaces the search entirely, even if it finds no one. The returned
// reference keeps the user alive after the list lock is left.
std::shared_ptr<TkvUser> TKavlonBase::FindUser(const std::string& aName, TkvUser* aExcept) {
  if (OnFindUser) {
    std::shared_ptr<TkvUser> user;
    OnFindUser(this, aExcept, aName, user);
    return user;
  }
  if (HasOption(soNoUserList)) return nullptr;
  TLock lock(userListLock_);
  return DoFindList(userList_, aName, aExcept);
}

std::shared_ptr<TkvUser> TKavlonBase::DoFindList(const TkvUserList& aList, const std::string& aName, TkvUser* aExcept) {
  try {
    for (const auto& user : aList) {
      if (!user || user.get() == aExcept || user->UserInfo().UserName != aName) continue;
      // The first user with the name decides: if it is stopping or has nusListOff, the result is
      // null, even when a later entry has the same name.
      if (user->GetStop() || user->Options()->Has(nusListOff)) return nullptr;
      return user;
    }
  } catch (...) {}
  return nullptr;
}

void TKavlonBase::FindAndDisconnect(const std::string& aName) {
  if (HasOption(soNoUserList)) return;
  if (std::shared_ptr<TkvUser> user = FindUser(aName, nullptr)) user->Disconnect();
}

int32_t TKavlonBase::UserCount() {
  if (HasOption(soNoUserList)) return 0;
  TLock lock(userListLock_);
  return static_cast<int32_t>(userList_.size());
}

// Adds one line per user in the form name:group@address, where the two flags switch the later
// parts on. Stopping users are left out, so there may be fewer lines than UserCount reports.
void TKavlonBase::GetUserList(TStrings& aStrings, bool aWithColon, bool aWithAt) {
  TLock lock(userListLock_);
  for (const auto& user : userList_) {
    if (!user || user->GetStop()) continue;
    std::string line = user->UserInfo().UserName;
    if (aWithColon) line += ":" + user->UserInfo().Group;
    if (aWithAt) line += "@" + user->UserInfo().Address;
    aStrings.Add(line);
  }
}

// Copies the references under the lock, so the caller can walk the list freely. The users stay
// alive, but may be disconnected or unlisted by the time they are reached.
void TKavlonBase::GetUnlockedUserList(TkvUserList& aList) {
  TLock lock(userListLock_);
  aList = userList_;
}

// Returns the live list with its lock held. Each call needs a matching UnlockList on the same
// thread, or other threads block at their next use of the list.
TkvUserList& TKavlonBase::LockList() {
  userListLock_.Enter();
  return userList_;
}

void TKavlonBase::UnlockList() { userListLock_.Leave(); }

void TKavlonBase::DisconnectAll() {
  if (Active()) engine_->DisconnectAll();
}

// ---- finished connections --------------------------------------------------

void TKavlonBase::FreeUser(TkvUser* aUser) {
  // The server's references go; the user itself goes with the last one.
  DeleteUSer(aUser);
  // Declared outside the lock, so a last reference is let go after the lock is left and after
  // SetFinalized has used the user.
  std::shared_ptr<TkvUser> drop;
  {
    TLock lock(finishedLock_);
    for (auto it = finished_.begin(); it != finished_.end(); ++it)
      if (it->get() == aUser) {
        drop = std::move(*it);
        finished_.erase(it);
        break;
      }
  }
  aUser->SetFinalized();
}

// Ends a connection's user. It is freed directly in design mode, when the server is not listening,
// or with swoNone; otherwise it goes to finished_ for a later sweep.
void TKavlonBase::FinalizeUser(TkvUser* aUser) {
  if (!aUser) return;
  std::shared_ptr<TkvUser> keep = UserRef(aUser);
  aUser->SetStop(true);
  aUser->EndLoginDeadline();
  if (ComponentState().Contains(csDesigning) || dummySize_.load() == 0) {
    Quietly([&] { aUser->EndData(); });
    FreeUser(aUser);
    return;
  }
  if (state_.load() == ssDestroy) {
    aUser->ReleaseLocks();
    FreeUser(aUser);
    return;
  }
  if (!aUser->MarkFinished(NowTime())) return;  // a second call does nothing
  if (state_.load() != ssListening) {
    aUser->ReleaseLocks();
    FreeUser(aUser);
    return;
  }
  // The sweep check comes before this user is added, so the sweep it may start does not meet a
  // user that is still being finished.
  if (SweepOption() == swoDisconnect) CheckDummy();
  Quietly([&] {
    aUser->EndData();
    aUser->FinishThread(false);
  });
  if (SweepOption() == swoNone || !keep) {
    FreeUser(aUser);
  } else {
    Quietly([&] { LightenFinished(aUser); });
    {
      TLock lock(finishedLock_);
      finished_.push_back(keep);
    }
    // Marks the user done although it is only parked; WaitDisconnect waits for this mark.
    aUser->SetFinalized();
  }
}

void TKavlonBase::LightenFinished(TkvUser* aUser) {
  // A finished user waits in the list only to be freed by a sweep, which may
  // hand its database objects to the provider's session buffer. What nothing
  // will use again goes now: the reply list's storage, and the database
  // objects when the provider keeps no buffer. A user still sending keeps
  // everything until the sweep.
  if (aUser->WaitingFinish(false, false)) return;
  if (TmList* reply = aUser->ReplyList()) {
    reply->Clear();
    reply->SetCapacity(0);
  }
  TKvDataProvider* provider = DataProvider();
  if (!DBProp()->UseDB() || !provider || provider->MaxSessionBufferCount() < 0) aUser->ClearSessions();
}

// Moves finished users older than aCutOff, or all of them with aAll, into aFreed. The caller holds
// finishedLock_ and destroys them after leaving it. Without aForce, users that still have
// something to finish stay.
bool TKavlonBase::SweepList(std::vector<std::shared_ptr<TkvUser>>& aFreed, TDateTime aCutOff, bool aAll, bool aForce,
                            TKvDataProvider* aProvider) {
  // Walks backwards, so erasing an entry does not shift those not yet visited.
  for (size_t i = finished_.size(); i-- > 0;) {
    TkvUser* user = finished_[i].get();
    if (!aAll && !(user->FinishTime() < aCutOff)) continue;
    if (!aForce && user->WaitingFinish(true, true)) continue;
    if (aProvider) aProvider->AddSessionBuffer(user);
    aFreed.push_back(std::move(finished_[i]));
    finished_.erase(finished_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return true;
}

// Sweeps when enough calls and enough finished users have come together. With swoConnect a call
// that meets a running sweep returns true at once; with other options it goes on and waits for the
// lock.
bool TKavlonBase::CheckDummy() {
  if (gDummyBusy.exchange(true) && SweepOption() == swoConnect) return true;
  bool result = false;
  std::vector<std::shared_ptr<TkvUser>> freed;
  TKvDataProvider* provider = nullptr;
  {
    TLock lock(finishedLock_);
    Quietly([&] {
      if (DBProp()->UseDB() && DataProvider() && DataProvider()->MaxSessionBufferCount() >= 0) {
        provider = DataProvider();
        provider->PrepareSessionBuffer(this);
      }
    });
    Quietly([&] {
      const uint32_t size = dummySize_.load();
      // With a size of 30, sixteen calls only count (0 to 15). Later calls look at the list and
      // sweep once it holds 45 users, 30 plus half. Until then the counter stays at 16, so each
      // call looks again.
      if (gDummyCounter.load() <= size / 2) {
        ++gDummyCounter;
      } else if (finished_.size() >= size + static_cast<size_t>(std::trunc(size * 0.5))) {
        SweepList(freed, TDateTime(NowTime() - keepTime_ * kSecond), false, false, provider);
        gDummyCounter.store(0);
        if (OnSweep) OnSweep(this);
        result = true;
      }
    });
    Quietly([&] {
      if (provider) provider->UnprepareSessionBuffer();
    });
  }
  gDummyBusy.store(false);
  // The users are destroyed last, with the lock left and the busy flag cleared, so slow
  // destructors do not hold up other connections here.
  freed.clear();
  return result;
}

void TKavlonBase::ResetDummyCounter() {
  gDummyCounter.store(0);
  gDummyBusy.store(false);
}

// Sweeps on request, without CheckDummy's counter and threshold. Sweep(60, false) removes users
// that finished more than a minute ago and have nothing left to do; 0 seconds ignores the age. No
// provider is passed, so no database objects go to its session buffer.
void TKavlonBase::Sweep(uint32_t aSeconds, bool aForce) {
  std::vector<std::shared_ptr<TkvUser>> freed;
  {
    TLock lock(finishedLock_);
    Quietly([&] { SweepList(freed, TDateTime(NowTime() - aSeconds * kSecond), aSeconds == 0, aForce, nullptr); });
  }
  freed.clear();
  if (OnSweep) OnSweep(this);
}

int32_t TKavlonBase::DummyCount(bool aWithData) {
  TLock lock(finishedLock_);
  if (!aWithData) return static_cast<int32_t>(finished_.size());
  int32_t n = 0;
  for (const auto& user : finished_)
    if (user && user->DataObject) ++n;
  return n;
}

void TKavlonBase::SetExpectedMaxUsers(uint32_t aValue) {
  expectedMaxUsers_ = aValue;
  // At least 1, because FinalizeUser takes a size of 0 to mean that finished users are not kept at
  // all.
  dummySize_.store(aValue == 0 ? 1 : aValue);
}

void TKavlonBase::WaitDisconnect(TkvUser* aUser) {
  // The main loop delivers every connection's events and runs this once per
  // dropped connection: any pause there adds up over many drops (and lets a
  // client stall the server with refused logins), so it never waits there.
  // The finish work of the dropped user runs on its worker meanwhile.
  if (Application().IsMainThread()) return;
  if (graceTime_ == 0) {
    Sleep(20);
    return;
  }
  auto step = [this] {
    Quietly([&] {
      if (ConnectProp()->ThreadModel() == tmSingleSession) WaitTimeOut(100);
      else Sleep(100);
    });
  };
  // Waiting also ends when the server stops listening, so a close is not held up for the whole
  // grace time.
  auto done = [&] { return state_.load() != ssListening || (aUser && aUser->Finalized()); };
  if (done()) return;
  if (!aUser) {
    step();
    return;
  }
  // With a grace time of 2 seconds this makes about twenty steps of 100 ms at most. The steady
  // clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceTime_);
  while (!done() && std::chrono::steady_clock::now() < deadline) step();
}

// ---- global variables -------------------------------------------------------

bool TKavlonBase::GetGlobalVar(TkvUser* aUser, const std::string& aName, Variant& aValue) {
  if (OnGlobalVarGet) {
    // exist starts as true, so a handler that only sets done reports the variable as found.
    bool exist = true, done = false;
    OnGlobalVarGet(this, aUser, aName, aValue, exist, done);
    if (done) return exist;
  }
  TThreadObjectLock<TNamedValueList> lock(*globalVars_);
  const int32_t i = globals_->IndexOf(aName);
  if (i < 0) return false;
  aValue = globals_->GetItems(i);
  return true;
}

bool TKavlonBase::GetGlobalVarDef(TkvUser* aUser, const std::string& aName, Variant& aValue, const Variant& aDefault) {
  const bool found = GetGlobalVar(aUser, aName, aValue);
  // Overwrites whatever a handler may have put into aValue while reporting that the variable does
  // not exist.
  if (!found) aValue = aDefault;
  return found;
}

namespace {
namespace KV_UNIT {
// What a variable takes in the store's bounds: its name and its value's
// stream form.
uint64_t GlobalBytes(const std::string& aName, const Variant& aValue) {
  TMemoryStream stream;
  SaveVariantToStream(aValue, stream);
  return aName.size() + static_cast<uint64_t>(stream.Size());
}

uint64_t GlobalBytes(const TNamedValueList& aList) {
  uint64_t bytes = 0;
  for (int32_t i = 0; i < aList.Count(); ++i) bytes += GlobalBytes(aList.Getnames(i), aList.GetItems(i));
  return bytes;
}
}  // namespace KV_UNIT
}  // namespace

// Stores a variable within the count and size bounds, where 0 means no bound. False means a bound
// would be passed, and the store is left as it was. A handler that sets done takes over, and
// neither the store nor its byte total changes.
bool TKavlonBase::SetGlobalVar(TkvUser* aUser, const std::string& aName, const Variant& aValue) {
  if (OnGlobalVarSet) {
    bool done = false;
    OnGlobalVarSet(this, aUser, aName, aValue, done);
    if (done) return true;
  }
  // The new value is measured before the lock is taken, so that writing a large one out does not
  // keep other threads from the variables.
  const uint64_t bytes = KV_UNIT::GlobalBytes(aName, aValue);
  TThreadObjectLock<TNamedValueList> lock(*globalVars_);
  const int32_t i = globals_->IndexOf(aName);
  const uint64_t replaced = i < 0 ? 0 : KV_UNIT::GlobalBytes(aName, globals_->GetItems(i));
  const uint32_t maxCount = globalVarMaxCount_.load();
  const uint32_t maxSize = globalVarMaxSize_.load();
  if (i < 0 && maxCount != 0 && static_cast<uint32_t>(globals_->Count()) >= maxCount) return false;
  // The old value's share is taken off first: with 1000 bytes held, replacing 200 by 300 is tested
  // as 1100. The count bound above applies to new names alone, so a full store still takes
  // updates.
  if (maxSize != 0 && globalVarBytes_ - replaced + bytes > maxSize) return false;
  globals_->Add(aName, aValue);
  globalVarBytes_ = globalVarBytes_ - replaced + bytes;
  return true;
}

void TKavlonBase::ClearGlobalVar() {
  TThreadObjectLock<TNamedValueList> lock(*globalVars_);
  globals_->Clear();
  globalVarBytes_ = 0;
}

void TKavlonBase::SaveGlobalVarToStream(TStream& aStream) {
  TThreadObjectLock<TNamedValueList> lock(*globalVars_);
  globals_->SaveToStream(aStream);
}

void TKavlonBase::LoadGlobalVarFromStream(TStream& aStream) {
  TThreadObjectLock<TNamedValueList> lock(*globalVars_);
  try {
    globals_->LoadFromStream(aStream);
  } catch (...) {
    // A load that fails half-way may have changed the list already, so the total is counted anew
    // before the error goes on.
    globalVarBytes_ = KV_UNIT::GlobalBytes(*globals_);
    throw;
  }
  globalVarBytes_ = KV_UNIT::GlobalBytes(*globals_);
}

// ---- sending -----------------------------------------------------------------

void TKavlonBase::SendCustomStream(TkvUser* aUser, TStream* aStream) {
  if (!aUser || !aStream || !engine_ || !aUser->BeginUpdate()) return;
  Quietly([&] {
    // One payload (kind word, then the body) through the same road as any
    // other: the outbound hook sees it whole and the frame length counts it.
    const int32_t kind = 3;
    THeadStream payload(aStream, false);
    payload.Reset(&kind, 4);
    engine_->SendData(aUser, &payload, true);
  });
  // Pairs with the BeginUpdate in the test above and stands outside the guarded block, so that it
  // is reached when sending fails too.
  aUser->EndUpdate();
}

void TKavlonBase::SendUnBoundStream(TkvUser* aUser, TStream* aStream) {
  if (!aUser || !aStream || !engine_) return;
  // Sends from the start, whatever position the caller left. Memory streams and other streams take
  // different engine calls; both pass false where SendCustomStream passes true.
  aStream->SetPosition(0);
  if (dynamic_cast<TMemoryStream*>(aStream)) engine_->SendData(aUser, aStream, false);
  else engine_->SendFileData(aUser, aStream, false);
}

void TKavlonBase::SendUnBoundBuffer(TkvUser* aUser, const void* aBuffer, int32_t aCount) {
  Quietly([&] {
    if (engine_ && aUser) engine_->SendBuf(aUser, aBuffer, aCount);
  });
}

// Sends exactly the bytes of the text. No terminator, marker or length is added here, so the
// caller has to include what the client expects.
void TKavlonBase::SendUnBoundString(TkvUser* aUser, const std::string& aText) {
  SendUnBoundBuffer(aUser, aText.data(), static_cast<int32_t>(aText.size()));
}

// Outside ssListening, or without a broadcaster, the message is dropped silently.
// BroadcastThreadMsg differs only in the last argument.
void TKavlonBase::BroadcastMsg(const std::string& aCommand, const Variant& aData, TList* aExclude) {
  if (state_.load() == ssListening && broadcast_) broadcast_->BroadcastMsg(this, aCommand, aData, aExclude, false);
}

void TKavlonBase::BroadcastThreadMsg(const std::string& aCommand, const Variant& aData, TList* aExclude) {
  if (state_.load() == ssListening && broadcast_) broadcast_->BroadcastMsg(this, aCommand, aData, aExclude, true);
}

// A null user list sends nothing; it does not mean everyone.
void TKavlonBase::BroadcastGroupMsg(const std::string& aCommand, const Variant& aData, TList* aUsers) {
  if (state_.load() == ssListening && broadcast_ && aUsers)
    broadcast_->BroadcastGroupMsg(this, aCommand, aData, aUsers, false);
}

// ---- other operations ----------------------------------------------------------

uint32_t TKavlonBase::GetNextSessionID() {
  // The increment is done under the lock, so two connections arriving together get different
  // numbers. The first increment happens before the return.
  TLock lock(sessionLock_);
  return ++sessionCounter_;
}

void TKavlonBase::Synchronize(TkvUser*, std::function<void()> aMethod) {
  Application().Synchronize(std::move(aMethod));
}

bool TKavlonBase::IsDaemonThreadTimeout() { return ConnectProp()->IdleTimeout() > 0 && HasOption(soDaemonTimeout); }

// Adds the idle time, converted to days, to the last request and compares with now. With an idle
// time of 0 any earlier request would count as expired, so IdleTimeout has to be tested first, as
// IsDaemonThreadTimeout does.
bool TKavlonBase::IsUserTimeout(TkvUser* aUser) {
  return aUser && aUser->LastRequest() + ConnectProp()->IdleTimeout() * kSecond < NowTime();
}

void TKavlonBase::CheckDeadThreadPool(uint32_t aValue) {
  if (state_.load() != ssListening || ConnectProp()->ThreadModel() != tmThreadPooling) return;
  if (auto* pool = dynamic_cast<TPooledWork*>(works_.get())) pool->CheckDeadThread(aValue);
}

// The values are only stored; Activate passes them to the worker pool it creates, so an open
// server keeps its old ones.
void TKavlonBase::SetThreadPoolProperty(uint32_t aCheckInterval, uint32_t aDeadAge) {
  poolCheckInterval_ = aCheckInterval;
  poolDeadAge_ = aDeadAge;
}

TKvDataProvider* TKavlonBase::DataProvider() const { return dbProp_ ? dbProp_->Dataprovider() : nullptr; }

// Only the pooled model is counted here; with any other work object, or none, the result is 0.
int32_t TKavlonBase::QueueCount() {
  if (auto* pool = dynamic_cast<TPooledWork*>(works_.get())) return pool->QueueCount();
  return 0;
}

// ---- properties ------------------------------------------------------------------

void TKavlonBase::SetConnectProp(TkvConnectProp* aValue) { connectProp_->Assign(aValue); }
void TKavlonBase::SetDBProp(TkvDBProp* aValue) { dbProp_->Assign(aValue); }
void TKavlonBase::SetLockProp(TkvLockProp* aValue) { lockProp_->Assign(aValue); }
void TKavlonBase::SetPacketOptions(TKvPacketOptions* aValue) { packetOptions_->Assign(aValue); }
void TKavlonBase::SetUnBoundOptions(TkvUnBoundOptions* aValue) { unBoundOptions_->Assign(aValue); }

void TKavlonBase::SetOptions(TKvServerOptions aValue) {
  // Refused while open, because Activate acts on soNoUserList and soExtendedMsg once; a later
  // change would leave the engine and the message channels set up for the old options.
  CheckActive(false);
  options_ = aValue;
}

void TKavlonBase::SetBusyTimeout(uint32_t aValue) {
  CheckActive(false);
  busyTimeout_ = aValue;
}

void TKavlonBase::SetBOManager(TBOManager* aValue) { SetComponentRef(this, boManager_, aValue); }

// Takes ownership and destroys the previous broadcaster. Null is accepted and turns the broadcast
// methods into no-ops.
void TKavlonBase::SetBroadcaster(std::unique_ptr<TkvBroadcast> aValue) {
  broadcast_ = std::move(aValue);
  if (broadcast_) broadcast_->Init(nullptr);
}

void TKavlonBase::SetMsgEx(std::unique_ptr<TkvMsgEx> aValue) { msgEx_ = std::move(aValue); }

// Null is accepted here as in SetMsgEx, since each use of daemon_ and msgEx_ in the server tests
// the pointer first.
void TKavlonBase::SetTimeoutDaemon(std::unique_ptr<TkvTimeoutDaemon> aValue) { daemon_ = std::move(aValue); }

TKavlon::TKavlon(TComponent* AOwner) : TKavlonBase(AOwner) {}

namespace {
// Exists for its initializer, which registers the classes while the program starts, each parent
// before its child. The defaults given here have to agree with the real starting values:
// soSyncLogin, for instance, is also set in the constructor.
[[maybe_unused]] const bool serverRegistered = [] {
  RegisterClass<TKavlonEngine>("TKavlonEngine", "TKVBase");
  RegisterClass<TKavlonBase>("TKavlonBase", "TKVStreamBase");
  RegisterClass<TKavlon>("TKavlon", "TKavlonBase")
      .Bool("Active", &TKavlonBase::Active, &TKavlonBase::SetActive, false)
      .Component("Engine", &TKavlonBase::Engine, &TKavlonBase::SetEngine)
      .Persistent("ConnectProp", &TKavlonBase::ConnectProp)
      .Persistent("DBProp", &TKavlonBase::DBProp)
      .Persistent("LockProp", &TKavlonBase::LockProp)
      .Persistent("PacketOptions", &TKavlonBase::PacketOptions)
      .Persistent("UnBoundOptions", &TKavlonBase::UnBoundOptions)
      .Set("Options", &TKavlonBase::Options, &TKavlonBase::SetOptions, TKvServerOptions{soSyncLogin})
      .Enum("SweepOption", &TKavlonBase::SweepOption, &TKavlonBase::SetSweepOption, swoConnect)
      .Int(
          "ExpectedMaxUsers", &TKavlonBase::ExpectedMaxUsers,
          [](TKavlonBase* s, int32_t v) { s->SetExpectedMaxUsers(static_cast<uint32_t>(v)); }, 30)
      .Int(
          "GraceTime", &TKavlonBase::GraceTime,
          [](TKavlonBase* s, int32_t v) { s->SetGraceTime(static_cast<uint32_t>(v)); }, 2)
      .Int64("GlobalVarMaxCount", &TKavlonBase::GlobalVarMaxCount, CardinalSetter(&TKavlonBase::SetGlobalVarMaxCount),
             1024)
      .Int64("GlobalVarMaxSize", &TKavlonBase::GlobalVarMaxSize, CardinalSetter(&TKavlonBase::SetGlobalVarMaxSize),
             16 << 20)
      .Component("BOManager", &TKavlonBase::BOManager, &TKavlonBase::SetBOManager);
  return true;
}();
}  // namespace

}  // namespace kv
