/*
 * Carries one connection from accept to close. Incoming bytes go through ReadInBuffer to a reader
 * chosen for the framing, whose completed streams go to the server's PrepareReceive; Parse runs a
 * request under parseLock_, takes it through Serve and Dispatch to a handler, and the reply leaves
 * by Send and SendData through the engine. GetStop, which joins the user's own stop_ flag with the
 * server's state, gates most of these steps. InitData has to follow construction, since it sets
 * the work object that deferred sends are queued on, and EndData gives up the session and the
 * named locks.
 */
#include "server/User.h"

#include <thread>

#include "core/ByteReader.h"
#include "core/CompactHeap.h"
#include "core/SingleThreadWork.h"
#include "core/StreamPool.h"
#include "core/WorkUnit.h"
#include "platform/app/Application.h"
#include "platform/app/Threads.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Broadcast.h"
#include "server/DataProvider.h"
#include "server/DatasetLink.h"
#include "server/Engine.h"
#include "server/FileService.h"
#include "server/LockStore.h"
#include "server/RawReaders.h"
#include "server/RequestKinds.h"
#include "server/ServerProps.h"
#include "server/TempFiles.h"
#include "server/Timeouts.h"

namespace kv {

namespace {

std::atomic<uint32_t> gNextUserId{0};

uint32_t NextUserId() {
  // The counter is 32 bits wide and wraps: after 4294967295 the increment yields 0, which the loop
  // below skips, so the next id is 1 and no user gets 0.
  uint32_t id = ++gNextUserId;
  while (id == 0) id = ++gNextUserId;
  return id;
}

// "테이블을 수정할 권한이 없습니다." in CP949.
constexpr char kReadOnlyText[] =
    "\xC5\xD7\xC0\xCC\xBA\xED\xC0\xBB\x20\xBC\xF6\xC1\xA4\xC7\xD2\x20\xB1\xC7\xC7\xD1\xC0\xCC\x20\xBE\xF8\xBD\xC0"
    "\xB4\xCF\xB4\xD9\x2E";

// A user's reply list, made on the compact heap with the user when the list
// pool has none to give.
struct TUserReplyList final : TmList {
  KV_COMPACT_NEW
  using TmList::TmList;
};

TmList* MakeReplyList(TKVStreamBase* aOwner) { return new TUserReplyList(aOwner); }

// Keeps an update of the user open while a deferred send waits in a queue.
struct TUpdateHold {
  std::shared_ptr<TkvUser> user;
  ~TUpdateHold() {
    if (user) user->EndUpdate();
  }
};

}  // namespace

// The result is an index into kvRequestKindNames, which Dispatch casts straight to TkvRequestKind,
// so the names must stand in the order of the enumeration. SameText ignores case. A type that is
// not listed gives -1 and is left to the dataset link or the data provider.
int32_t kvFindRequestKind(std::string_view aType) {
  for (size_t i = 0; i < kvRequestKindNames.size(); ++i)
    if (SameText(kvRequestKindNames[i], aType)) return static_cast<int32_t>(i);
  return -1;
}

TkvUser::TkvUser(TKavlon* aServer, TObject* aListener, TObject* aSocket)
    : id_(NextUserId()),
      plain_(false),
      needStop_(std::make_unique<TkvUserNeedStop>()),
      options_(std::make_unique<TkvServerUserOptions>()) {
  // The link is stored first because the calls below, ChangeUnbound among them, reach the server
  // through Server(). A null aServer is allowed: the user is then not registered and gets the
  // defaults.
  server_.store(aServer);
  if (aServer) {
    aServer->RegisterUser(this);
    registered_ = true;
  }
  // A reader factory is called from here with a half-built user: the reply list, listener,
  // connection and provider are set only further down, so CreateReader must not depend on them.
  ChangeUnbound(aServer && aServer->UnBoundOptions()->Enabled());
  replyList_ = Get_PooledList(aServer, &MakeReplyList);
  listener_ = aListener;
  connection_.store(aSocket);
  if (aServer && aServer->UserBroadcastFactory) broadcast_ = aServer->UserBroadcastFactory(this);
  datasetLink_ = aServer && aServer->DatasetLinkFactory ? aServer->DatasetLinkFactory(this)
                                                        : std::make_unique<TkvDatasetLink>(this);
  const TDateTime now = aServer ? aServer->NowTime() : Now();
  lastRequest_.store(now);
  connectTime_ = now;
  if (aServer) {
    idleTimeout_ = aServer->ConnectProp()->IdleTimeout();
    if (aServer->HasOption(soDebugMode)) options_->Include(nusDebugMode);
    options_->SetRaw(aServer->UnBoundOptions()->Enabled());
    if (aServer->HasOption(soSupportFile))
      fileService_ = aServer->FileServiceFactory ? aServer->FileServiceFactory(this)
                                                 : std::make_unique<TkvServerFileService>(this);
    provider_ = aServer->DBProp()->Dataprovider();
    if (aServer->DBProp()->UseDB()) options_->Include(nusUseDB);
  }
}

// With no server there is no reader, timer or pooled list. nusUseDB is set so that EnterSession
// takes the OpenSession path once a provider has been assigned.
TkvUser::TkvUser()
    : id_(NextUserId()),
      plain_(true),
      needStop_(std::make_unique<TkvUserNeedStop>()),
      options_(std::make_unique<TkvServerUserOptions>()) {
  replyList_ = new TmList();
  options_->Include(nusUseDB);
  lastRequest_.store(Now());
  connectTime_ = lastRequest_.load();
}

TkvUser::~TkvUser() {
  // The plain user's reply list came from new, not from the list pool, so it is deleted here
  // instead of going through Put_PooledList.
  if (plain_) {
    ClearSessions();
    delete replyList_;
    return;
  }
  EndLoginDeadline();
  bool unregistered = false;
  {
    // A server being destroyed meanwhile waits until this use ends.
    TServerUse use(*this);
    TKavlon* server = use.Server();
    // stop_ is raised before anything is torn down, so that sends and updates tried from now on
    // are refused while the server is still linked. OnUserDestroy runs only for a logged-in user,
    // and while its broadcast, dataset link and file service still exist.
    Quietly([&] {
      stop_.store(true);
      ClearSessions();
      if (Loggedin() && server && server->OnUserDestroy) server->OnUserDestroy(server, this);
      FinishThread(true);
    });
    Quietly([&] {
      if (idleTimer_) idleTimer_->Stop();
    });
    idleTimer_.reset();
    broadcast_.reset();
    reader_.reset();
    datasetLink_.reset();
    fileService_.reset();
    pluginStates_.clear();
    Put_PooledList(replyList_);
    if (server) {
      // This happens inside the server use opened above, so the server cannot finish its own
      // destruction between the read of the link and the unregistering.
      server->UnregisterUser(this);
      unregistered = true;
    }
  }
  // The server went first: it still holds this user until it releases it.
  while (registered_ && !unregistered && !released_.load()) std::this_thread::yield();
}

// ---- set-up and end ----------------------------------------------------------

void TkvUser::InitData(TThreadedWork* aWork, TCriticalSection* aLock) {
  TKavlon* server = Server();
  if (!server) return;
  if (TKavlonEngine* engine = server->Engine()) info_.Address = engine->GetUserIP(this);
  if (broadcast_) broadcast_->Init(this);
  userDataLock_ = aLock;
  onUserLogin_ = server->OnUserLogin;
  onClientMsg_ = server->OnClientMsg;
  // A TSingleWorkMgr gives each user a worker of its own: ownWork_ keeps it alive and works_ is a
  // plain pointer to the same object. Any other work object is shared and merely pointed to, so
  // FinishThread has nothing to give back for it.
  if (auto* mgr = dynamic_cast<TSingleWorkMgr*>(aWork)) {
    ownWork_ = mgr->NewWork();
    works_ = ownWork_.get();
  } else {
    works_ = aWork;
  }
  bool ok = true;
  // A raw connection may count as logged in from the moment it is accepted. When that login is
  // refused the user is already disconnected, and ok keeps an idle timer from being requested for
  // it.
  if (options_->Raw() && server->UnBoundOptions()->LoginOnAccept()) ok = CheckLoginUnbound();
  if (ok && idleTimeout_ >= 1 && !server->HasOption(soDaemonTimeout) && server->TimeOutManager)
    idleTimer_ =
        server->TimeOutManager->RequestExternal(this, static_cast<int32_t>(idleTimeout_),
                                                [this](TObject* Sender, bool& aDone) { DoIdleTimeOut(Sender, aDone); });
}

// The name is worked out anew at each call, so UserName and LockID should stay unchanged while
// locks are held, or ReleaseLocks would look for a different owner. Without either of them a user
// with id 17 owns its locks as "17".
std::string TkvUser::LockOwner() {
  TKavlon* server = Server();
  if (server && server->LockProp()->LockByUserName()) return info_.UserName;
  if (!LockID.empty()) return LockID;
  return std::to_string(id_);
}

void TkvUser::ReleaseLocks() {
  TKavlon* server = Server();
  if (!server) return;
  Quietly([&] {
    TKvLockBase* locker = server->LockProp()->GetUserLocker(this);
    if (!locker) return;
    std::string owner = LockOwner();
    std::string name;
    if (server->OnGetLockName) server->OnGetLockName(server, this, owner, name);
    // Owner names are cut to 255 bytes before the unlock: a name of 300 bytes loses its last 45.
    // The cut comes after the OnGetLockName hook has run.
    if (owner.size() > 255) owner.resize(255);
    locker->UnlockOwner(owner, server->LockProp()->UnLockAllOnDisconnect());
    Sleep(1);
  });
}

bool TkvUser::EndData() {
  if (reader_) reader_->Stop();
  // nusEnding marks an EndData that is under way, so a second call meanwhile returns at once. The
  // mark is taken off at the end, which means that a later call runs the steps again.
  if (options_->IncludeIfnot(nusEnding)) return true;
  if (Loggedin()) DropPluginStates();
  TKavlon* server = Server();
  Quietly([&] {
    finishTime_.store(server ? server->NowTime() : Now());
    if (Loggedin() && server) {
      Quietly([&] {
        // Wait for a running Parse, unless it is this thread's own.
        while (server->State() == ssListening && busy_.load() && !ParsingOnThisThread()) Sleep(1);
        // The wait above ends early when the server stops listening, so it is this lock that keeps
        // a Parse on another thread out while the session is given up. When EndData is called from
        // within the user's own Parse, the thread already holds parseLock_, so the lock has to be
        // re-entrant.
        TLock lock(parseLock_);
        if (works_) works_->RemoveOwner(this);
        if (options_->Has(nusUseDB) && !options_->Has(nusSharedSession) && provider_) {
          if (!provider_->OpenSessionOnRequest()) LeaveSession();
          else
            // A transaction or connection held across requests ends here, so
            // that its ticket comes back and nothing open is parked.
            provider_->EndUserSession(this);
        } else if (PooledSession && provider_) {
          // A pooled item held across requests (an open transaction) goes
          // back rolled back.
          provider_->ReleaseSession(this, false);
        }
      });
      // The names are freed after the session has been dealt with, so database work left open by
      // this user is ended before another owner can take the same locks.
      ReleaseLocks();
    }
  });
  options_->Exclude(nusEnding);
  return true;
}

void TkvUser::EndLoginDeadline() {
  // The exchange takes the timer id and leaves 0 in one step, so if the login and the destructor
  // both get here, only one of them kills the timer.
  if (const uint32_t timer = loginTimer_.exchange(0); timer != 0) Application().KillTimer(timer);
}

void TkvUser::DropPluginStates() {
  // Plug-ins use their state only inside a request: a running one ends first.
  TLock lock(parseLock_);
  pluginStates_.clear();
}

void TkvUser::FinishThread(bool) {
  if (ownWork_) {
    // Both members are emptied before the worker goes back, so this user no longer points at a
    // worker that may serve someone else, and a second call does nothing.
    std::shared_ptr<TSingleWork> work = std::move(ownWork_);
    works_ = nullptr;
    work->BackToMgr();
  }
}

// ---- receiving -----------------------------------------------------------------

void TkvUser::ChangeUnbound(bool aUnbound) {
  // The current reader is destroyed at once together with whatever it has buffered, so this must
  // not be called from one of that reader's own callbacks. A reader factory on the server takes
  // precedence over the framing options.
  reader_.reset();
  TKavlon* server = Server();
  std::unique_ptr<TkvVirtualReader> reader;
  if (server && server->ReaderFactory) {
    reader = server->ReaderFactory->CreateReader(this);
  } else if (!aUnbound) {
    reader = std::make_unique<TByteReader>();
  } else {
    // The raw framing decides the class. ubeIntSize uses the same TByteReader as an ordinary
    // connection, and without a server the end-of-text marker reader is chosen.
    switch (server ? server->UnBoundOptions()->UnBoundEnd() : ubeEOF) {
      case ubeEOF: reader = std::make_unique<TkvUnBoundEOFReader>(); break;
      case ubeIntSize: reader = std::make_unique<TByteReader>(); break;
      case ubeStringSize: reader = std::make_unique<TkvUnBoundReader>(); break;
      case ubeVirtual: reader = std::make_unique<TkvUnBoundVirtualReader>(); break;
    }
  }
  reader_ = std::move(reader);
  ConfigureReader();
}

void TkvUser::ConfigureReader() {
  if (!reader_) return;
  TKavlon* server = Server();
  reader_->SetOwner(this);
  reader_->OwnerStopping = [this] { return GetStop(); };
  reader_->Setparent(this);
  // The callback asks for the server each time instead of capturing it, because the server may
  // have detached itself since the reader was set up. A stream that arrives after that is dropped.
  reader_->OnData = [this](TObject*, std::unique_ptr<TMemoryStream>& aStream) {
    if (TKavlon* s = Server()) s->PrepareReceive(this, aStream);
  };
  if (!server) return;
  const uint32_t max = server->PacketOptions()->MaxPacket();
  // MaxPacket is unsigned while the reader takes a signed limit, so larger values are capped:
  // 3000000000 becomes 2147483647 instead of turning negative.
  reader_->SetMaximum(max > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(max));
  // The class is tested, not the configured framing, because a reader factory may have supplied
  // some other type, for which these settings have no meaning.
  if (auto* eof = dynamic_cast<TkvUnBoundEOFReader*>(reader_.get()))
    eof->SetMarker(server->UnBoundOptions()->GetUnBoundEOF());
  if (auto* text = dynamic_cast<TkvUnBoundReader*>(reader_.get()))
    text->SetEndChar(server->UnBoundOptions()->IntStringSizeEnd());
  if (auto* sized = dynamic_cast<TkvUnBoundVirtualReader*>(reader_.get()); sized && server->OnUnboundStreamCheck)
    sized->OnSizeCheck = [this](uint32_t aLastSize, TMemoryStream* aStream, int32_t& aSize) {
      TKavlon* s = Server();
      if (s && s->OnUnboundStreamCheck) s->OnUnboundStreamCheck(s, this, aLastSize, aStream, aSize);
    };
}

void TkvUser::ReadInBuffer(const void* aBuffer, int32_t aCount) {
  if (GetStop() || !reader_ || reader_->isStop() || !aBuffer || aCount < 1) return;
  // A write the reader refuses ends the connection, since the position within the incoming frames
  // can no longer be relied on.
  if (!reader_->Write(aBuffer, aCount, true)) Disconnect();
}

int64_t TkvUser::RemainInboundSize() const {
  if (!reader_ || reader_->Expected() == 0) return 0;
  // With 100 bytes buffered and 40 expected the result is 60, the bytes beyond the current frame.
  // It is negative while the frame is incomplete: 10 buffered of 40 gives -30.
  return reader_->BufferedSize() - reader_->Expected();
}

void TkvUser::ProcessPingtext() {
  SendString(kPongText);
  TKavlon* server = Server();
  if (server && server->ConnectProp()->ResetIdleTimeOnPing()) ResetIdleTime(false);
}

void TkvUser::SendString(const std::string& aText) {
  TKavlon* server = Server();
  int32_t version = 0;
  if (server && server->OnGetVersionInfo) server->OnGetVersionInfo(server, this, version);
  // The payload is the kind, the text's length in bytes, the text and the version, with no
  // terminator. A text of 4 bytes therefore makes 4 + 4 + 4 + 4 = 16 bytes. The version stays 0
  // unless OnGetVersionInfo supplies one.
  TPooledStream payload;
  payload->WriteInt32(kPayloadPingText);
  payload->WriteInt32(static_cast<int32_t>(aText.size()));
  payload->WriteBuffer(aText.data(), static_cast<int64_t>(aText.size()));
  payload->WriteInt32(version);
  SendData(payload.get());
}

void TkvUser::Parse(TmList* aList, std::string& aType) {
  aType.clear();
  // The update is opened before parseLock_ is taken, so WaitingFinish already counts a request
  // that is still queueing for the lock. From here on each path has to reach EndUpdate, which is
  // why the catch below takes every exception.
  if (GetStop() || !BeginUpdate()) return;
  TKavlon* server = Server();
  TLock lock(parseLock_);
  busy_.store(true);
  parseThread_.store(std::this_thread::get_id());
  std::exception_ptr error;
  bool served = false;  // the request reached its handler (OnRequestDone)
  watchReply_ = server && server->OnRequestDone;
  if (watchReply_) outcome_ = TkvRequestOutcome{};
  try {
    replyList_->Clear();
    if (!GetStop() && server) {
      aType = aList->ReadString("TYPE", "");
      served = Serve(server, aList, aType);
    }
  } catch (...) {
    if (watchReply_ && outcome_.Result) {
      // The handler raised: the request failed, answered or not.
      outcome_.Result = false;
      outcome_.Msg = HandledMessage();
    }
    // Only in debug mode is the exception kept, and it is rethrown as the very last step, when the
    // counters and flags are back in their idle state. Otherwise it ends here.
    if (server && server->HasOption(soDebugMode)) error = std::current_exception();
  }
  lastRequest_.store(server ? server->NowTime() : Now());
  replyList_->Clear();
  EndUpdate();
  // The decision is saved before watchReply_ is cleared. With the flag down, a reply sent from
  // inside OnRequestDone is not noted into the outcome that the handler is being shown.
  const bool report = watchReply_ && served;
  watchReply_ = false;
  parseThread_.store(std::thread::id());
  busy_.store(false);
  // Inside the parse lock: the connection's requests are reported in order.
  if (report) Quietly([&] { server->OnRequestDone(server, this, aType, outcome_); });
  if (error) std::rethrow_exception(error);
}

// True means the request was taken up, even if joining the shared database failed, because that
// failure has been answered already. Before login only LOGIN, and SHAKHAND where the option allows
// it, get through; after login SHAKHAND is turned away. A refused request gets no reply from here
// and does not reset the idle time.
bool TkvUser::Serve(TKavlon* aServer, TmList* aList, const std::string& aType) {
  bool handshake = false;
  if (!Loggedin()) {
    if (SameText(aType, "SHAKHAND")) {
      // Without the option nothing answers it, and the connection stays.
      if (!aServer->HasOption(soAllowShakeHand)) return false;
      handshake = true;
    } else if (!SameText(aType, "LOGIN")) {
      return false;
    }
  } else if (SameText(aType, "SHAKHAND")) {
    return false;
  }
  lastRequest_.store(aServer->NowTime());
  ResetIdleTime(false);
  if (!handshake && provider_ && options_->Has({nusUseDB, nusLoggedIn, nusSharedSession}) && !JoinSharedDatabase(aType))
    return true;
  Dispatch(aServer, aList, aType);
  return true;
}

bool TkvUser::JoinSharedDatabase(const std::string& aType) {
  // A stopped pool raises: answered as any failure of database work.
  int32_t code = 0;
  std::string failure;
  try {
    if (!provider_->CreateSharedDatabase(this, aType)) {
      code = kErrDatabaseConnection;
      failure = "Database asssigment error";
    }
  } catch (const std::exception& E) {
    code = kErrDatabaseWork;
    failure = std::string("Failed to finish database work - ") + E.what();
  }
  if (code == 0) return true;
  SendResult(false, failure, code);
  return false;
}

void TkvUser::Dispatch(TKavlon* aServer, TmList* aList, const std::string& aType) {
  bool fromProvider = false;
  TkvResult result;
  // The built-in kinds come first, then the dataset link, whose Execute does the work itself and
  // returns whether the type was its own, and last the data provider. rkService is recognised but
  // deliberately gets neither handler nor reply here.
  const int32_t kind = kvFindRequestKind(aType);
  if (kind >= 0) {
    if (kind != rkService) {
      if (aServer->RequestKinds) aServer->RequestKinds->Execute(this, static_cast<TkvRequestKind>(kind), aList);
      else SendResult(false, "Internal Error: Invalid command error-" + aType, kErrInvalidCommand);
    }
  } else if (datasetLink_ && datasetLink_->Execute(aType, aList)) {
  } else if (provider_) {
    fromProvider = true;
    Quietly([&] { provider_->HandleMessages(this, aType, aList, result); });
  } else {
    SendResult(false, "Internal Error: Invalid command error-" + aType, kErrInvalidCommand);
  }
  if (broadcast_) broadcast_->Clear();
  // A shared session goes back after each request, except while a transaction is open, since the
  // following requests must find the same one. A stopping user returns it in any case. LOGIN is
  // left out.
  if (provider_ && options_->Has({nusUseDB, nusSharedSession, nusLoggedIn}) && !SameText(aType, "LOGIN") &&
      (!provider_->isInTransaction(this) || GetStop()))
    provider_->BackUserSession(this);
  // The provider's result is sent only after the session has been handed back, so a slow peer does
  // not keep the session occupied during the send.
  if (fromProvider) SendDBResult(this, result);
}

// ---- replies ---------------------------------------------------------------------

void TkvUser::PrepareResult(TmList* aList, bool aResult) {
  // The list is emptied completely, so this has to be called before any reply items are written to
  // it.
  aList->ClearAll();
  aList->WriteInteger("ID", requestID_.load());
  aList->WriteBoolean("RESULT", aResult);
}

void TkvUser::SendResult(bool aResult, const std::string& aMsg, int32_t aErrCode) {
  TPooledList list(Server());
  PrepareResult(list.get(), aResult);
  if (!aMsg.empty()) list->WriteString("MSG", aMsg);
  // ERRCODE goes only with a failure, and MSG only when there is text: a plain success consists of
  // ID and RESULT alone.
  if (!aResult) list->WriteInteger("ERRCODE", aErrCode);
  Send(list.get());
}

bool TkvUser::Send(TmList* aList) {
  TKavlon* server = Server();
  if (!server || !aList) return false;
  // The request's outcome is what its reply says, also when the peer has
  // gone meanwhile (its interrupted statement is a failure all the same).
  // Without a handler this costs one test of an empty event.
  if (server->OnRequestDone && ParsingOnThisThread() && watchReply_) NoteReply(aList);
  if (stop_.load()) return false;
  aList->Compress = server->PacketOptions()->Compress();
  aList->OnSendStream = server->OnSendStream;
  aList->OnReceiveStream = server->OnReceiveStream;
  bool sent = false;
  try {
    // There are three ways out: through a temporary file when the options demand it, as a frame
    // read from the items' own storage when the list offers one, or laid out whole in a pooled
    // stream.
    if (server->PacketOptions()->TempFileUsuage() == tfuAlways) {
      std::string name;
      std::unique_ptr<TFileObject> file = kvCreateTempFile(server->PacketOptions()->PreparedFolder(), id_, name);
      aList->SaveToStream(*file, true);
      sent = SendFileData(file.get());
    } else if (std::unique_ptr<TStream> frame = server->OnStream ? nullptr : aList->FrameStream()) {
      // Large items are read from where they are kept, piece by piece (a
      // stream hook gets the frame laid out in memory, as ever).
      sent = SendData(frame.get());
    } else {
      TPooledStream stream;
      aList->SaveToStream(*stream, false);
      sent = SendData(stream.get());
    }
  } catch (...) { return false; }
  // A failed write has dropped the connection; only a refused payload
  // (one that cannot be framed) reports False.
  return sent || GetStop();
}

void TkvUser::NoteReply(TmList* aList) {
  // A failure stays: a later reply of the same request does not hide it.
  if (!outcome_.Result || !aList->Find("RESULT")) return;
  outcome_.Answered = true;
  outcome_.Result = aList->ReadBoolean("RESULT", false);
  outcome_.ErrCode = outcome_.Result ? 0 : aList->ReadInteger("ERRCODE", 0);
  outcome_.Msg = aList->ReadString("MSG", "");
}

bool TkvUser::SendData(TStream* aStream) {
  TKavlon* server = Server();
  if (!server || GetStop() || server->State() != ssListening || !aStream) return false;
  TKavlonEngine* engine = server->Engine();
  if (!engine) return false;
  // The stream is rewound here, so callers may pass one they have just finished writing.
  aStream->SetPosition(0);
  return engine->SendData(this, aStream, true);
}

bool TkvUser::SendFileData(TStream* aFileStream) {
  TKavlon* server = Server();
  if (!server || GetStop() || server->State() != ssListening || !aFileStream) return false;
  TKavlonEngine* engine = server->Engine();
  if (!engine) return false;
  aFileStream->SetPosition(0);
  return engine->SendFileData(this, aFileStream, true);
}

void TkvUser::SendServerMsg(const std::string& aCommand, const Variant& aData) {
  if (!BeginUpdate()) return;
  try {
    if (!GetStop()) {
      TPooledList list(Server());
      list->WriteString("TYPE", "SERVERMSG");
      list->WriteString("COMMAND", aCommand);
      if (!aData.IsNull()) list->WriteArray("DATA", aData);
      Send(list.get());
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TkvUser::SendThreadMsg(std::shared_ptr<TmList> aList, std::shared_ptr<TMemoryStream> aStream, bool) {
  std::shared_ptr<TkvUser> self = weak_from_this().lock();
  // The strong reference is captured by the queued work, so the user cannot be destroyed before
  // the work has run or been discarded. A user that no shared_ptr owns yields an empty reference,
  // and nothing is queued.
  if (!self || !works_ || GetStop() || !BeginUpdate()) return;  // the payload goes with the holders
  auto hold = std::make_shared<TUpdateHold>(TUpdateHold{self});
  works_->AddRequest(
      this,
      [hold, aList, aStream](TObject*, const Variant&, TObject*) {
        hold->user->DoThreadSend(aList.get(), aStream.get());
      },
      Variant(), nullptr, false);
}

// Ownership of the raw pointer passes to this call: the list is deleted after the send, or
// straight away if it cannot be queued, so the caller must not touch it again. ThreadSendStream
// treats its stream the same way.
void TkvUser::ThreadSend(TmList* aList, int32_t) { SendThreadMsg(std::shared_ptr<TmList>(aList), nullptr, false); }

void TkvUser::ThreadSendStream(TMemoryStream* aStream, int32_t, bool aWait) {
  SendThreadMsg(nullptr, std::shared_ptr<TMemoryStream>(aStream), aWait);
}

void TkvUser::SendThreadServerMsg(const std::string& aCommand, const Variant& aData, int32_t aFlag) {
  auto list = std::make_unique<TmList>(Server());
  list->WriteString("TYPE", "SERVERMSG");
  list->WriteString("COMMAND", aCommand);
  if (!aData.IsNull()) list->WriteArray("DATA", aData);
  ThreadSend(list.release(), aFlag);
}

void TkvUser::DoThreadSend(TmList* aList, TMemoryStream* aStream) {
  Quietly([&] {
    // Time has passed in the queue, so the state is tested again: a user stopped in between sends
    // nothing.
    if (GetStop() || !BeginUpdate()) return;
    Quietly([&] {
      if (aStream) SendData(aStream);
      else if (aList) Send(aList);
    });
    EndUpdate();
  });
}

// True means the request has been refused and already answered, so the caller should return
// without sending a reply of its own.
bool TkvUser::CheckReadOnly() {
  if (!info_.ReadOnly) return false;
  SendResult(false, Cp949ToAnsi(kReadOnlyText), kErrReadOnly);
  return true;
}

// ---- state and locks -------------------------------------------------------------

bool TkvUser::GetStop() const {
  // The use keeps the server from being destroyed between reading the link and asking for its
  // state. Without a server the answer is False whatever stop_ holds, so a user made for
  // in-process requests never counts as stopped here.
  TServerUse use(*this);
  TKavlon* server = use.Server();
  if (!server) return false;
  return stop_.load() || server->State() != ssListening;
}

void TkvUser::SetStop(bool aValue) {
  stop_.store(aValue);
  if (aValue) StopStatements();
}

void TkvUser::Disconnect(bool) {
  if (GetStop()) return;
  // The flag is set before the engine is called, so a Disconnect that comes back through the
  // engine's close handling returns at the first test.
  stop_.store(true);
  StopStatements();
  TKavlon* server = Server();
  if (!server) return;
  Quietly([&] {
    if (reader_) reader_->Stop();
    if (TKavlonEngine* engine = server->Engine()) engine->DoDisconnect(this);
  });
}

bool TkvUser::Hold(bool aRead, bool aValue) {
  if (aRead) return options_->Hold();
  options_->SetHold(aValue);
  return aValue;
}

bool TkvUser::BeginUpdate() {
  // A False result means that nothing was counted, so the caller must not call EndUpdate for it.
  if (GetStop()) return false;
  TLock lock(updateLock_);
  ++updateCount_;
  return true;
}

void TkvUser::EndUpdate() {
  TLock lock(updateLock_);
  if (updateCount_ > 0) --updateCount_;
}

int32_t TkvUser::UpdateCount() {
  TLock lock(updateLock_);
  return updateCount_;
}

void TkvUser::CLLock(bool aEnter) {
  if (aEnter) parseLock_.Enter();
  else parseLock_.Leave();
}

// True means there is still something to wait for: a requested stop, a send in progress, an open
// update or, if asked, an idle timer that has not ended.
bool TkvUser::WaitingFinish(bool aCheckNeedStop, bool aCheckTimer) {
  if (aCheckNeedStop) {
    needStop_->Lock();
    const bool needStop = needStop_->NeedStop();
    needStop_->UnLock();
    if (needStop) return true;
  }
  if (sending_.load() || UpdateCount() > 0) return true;
  return aCheckTimer && idleTimer_ && !idleTimer_->Ended();
}

void TkvUser::ResetIdleTime(bool aStop) {
  if (!GetStop() && idleTimer_) idleTimer_->Reset(aStop);
}

void TkvUser::ResetIdleTimeout(int32_t aSeconds) {
  if (idleTimer_) idleTimer_->ResetTimeout(aSeconds);
}

void TkvUser::DoIdleTimeOut(TObject*, bool& aDone) {
  if (GetStop()) {
    aDone = true;
  } else if (busy_.load()) {
    // A long request is not idleness: the connection stays and the timer is told that it is not
    // done yet.
    aDone = false;
  } else {
    aDone = true;
    Disconnect();
  }
}

void TkvUser::Synchronize(TWorkEvent aMethod, const Variant& Value, TObject* aObject, bool) {
  SynchronizeWork(aMethod, Value, aObject);
}

// ---- database sessions --------------------------------------------------------------

bool TkvUser::PrepareDatabase() {
  TKavlon* server = Server();
  if (!server) return false;
  // With a shared session no database is created at login; JoinSharedDatabase assigns one for each
  // request instead.
  if (provider_ && provider_->GetSharedSession()) {
    options_->Include(nusSharedSession);
    return true;
  }
  TKvDataProvider* provider = provider_;
  if (server->OnSelectDataProvider) server->OnSelectDataProvider(server, this, provider);
  // The hook may have put another provider in place, or none; without one the login fails below.
  provider_ = provider;
  // Both numbers are written in hexadecimal with at least four digits: session 26 on a server with
  // handle 300 gives "KV001A012C". The handle keeps the names of two servers in one process apart.
  SessionName = "KV" + IntToHex(server->GetNextSessionID(), 4) + IntToHex(HandleOf(static_cast<TObject*>(server)), 4);
  if (!provider_) return false;
  // SharedObjects also decides the clean-up: ClearSessions then lets go of the provider's
  // components without destroying them.
  SharedObjects = provider_->ExternalResource()->Enabled();
  if (!SharedObjects && !provider_->CreateDatabase(this, DatabaseName, SessionName)) {
    options_->Exclude(nusLoggedIn);
    SendResult(false, "Database Connection Error -" + LastDBError, kErrDatabaseConnection);
    if (provider_->OnDatabaseConnectError) provider_->OnDatabaseConnectError(provider_, this, LastDBError);
    return false;
  }
  return true;
}

bool TkvUser::EnterSession(bool aFlag) {
  if (!provider_) return false;
  if (options_->Has(nusUseDB)) return provider_->OpenSession(this, aFlag);
  return provider_->RequestSession(this, "");
}

void TkvUser::LeaveSession() {
  if (DataObject && provider_ && (options_->Has(nusUseDB) || Server())) provider_->ReleaseSession(this, false);
}

void TkvUser::ClearSessions() {
  if (PooledSession) {
    // Lent by a session pool, which owns them.
    PooledSession = nullptr;
    (void)DataObject.release();
    (void)Transaction.release();
    (void)Session.release();
    (void)Database.release();
    return;
  }
  DataObject.reset();
  if (SharedObjects) {
    // The provider's shared components: only the references go.
    (void)Transaction.release();
    (void)Session.release();
    (void)Database.release();
  } else {
    // The order runs from the dependent object to the one it relies on: the transaction, then its
    // session, then the database.
    Transaction.reset();
    Session.reset();
    Database.reset();
  }
}

// ---- sub-links ---------------------------------------------------------------------------

void TkvUser::ResetSubLink(TkvUser* aMain, bool aAttach, bool aAdd) {
  // An ordinary logged-in user is never turned into a sub-link. One that has not logged in yet is
  // marked as such even when no main link is given.
  if (Loggedin() && !SubLink()) return;
  if (!Loggedin()) SetSubLink(true);
  if (!aMain || !aAttach) return;
  TLock lock(aMain->subLinksLock_);
  auto& links = aMain->subLinks_;
  // Links that are gone leave the list on the way.
  std::erase_if(links, [this](const std::weak_ptr<TkvUser>& w) {
    std::shared_ptr<TkvUser> link = w.lock();
    return !link || link.get() == this;
  });
  // The sweep above has also removed this user's earlier entry, so attaching twice leaves a single
  // entry, and with aAdd false the removal itself is the detaching.
  if (aAdd) {
    links.push_back(weak_from_this());
    mainLink_ = aMain;
  } else {
    mainLink_ = nullptr;
  }
}

void TkvUser::DisconnectSubLink() {
  std::vector<std::shared_ptr<TkvUser>> links;
  {
    // The weak entries are turned into strong references under the lock, so each link found here
    // stays alive until its Disconnect has returned.
    TLock lock(subLinksLock_);
    for (const auto& w : subLinks_)
      if (std::shared_ptr<TkvUser> link = w.lock()) links.push_back(std::move(link));
  }
  // Outside the lock: a link's close handling may reach this list.
  for (auto& link : links) link->Disconnect();
}

void TkvUser::ResetMainLink() {
  if (!Loggedin()) SetSubLink(false);
}

// ---- raw-stream login --------------------------------------------------------------------

bool TkvUser::CheckLoginUnbound() {
  TKavlon* server = Server();
  if (!server) return false;
  bool accept = true;
  if (onUserLogin_) {
    // The database is assumed to be wanted until the login handler says otherwise through useDB,
    // so the option is already set while the handler runs.
    options_->Include(nusUseDB);
    bool useDB = true;
    onUserLogin_(server, this, "", "", nullptr, nullptr, useDB, accept);
    if (!useDB) options_->Exclude(nusUseDB);
  } else {
    // No one checks the login: refused unless the server is open to all.
    accept = server->ConnectProp()->OpenLogin();
  }
  // The database is prepared only for an accepted login, and its failure turns the acceptance back
  // into a refusal. PrepareDatabase has then already sent the error reply, so the Disconnect below
  // comes after it.
  if (accept && options_->Has(nusUseDB) && provider_) accept = PrepareDatabase();
  if (!accept) {
    Disconnect();
  } else {
    options_->Include(nusLoggedIn);
    EndLoginDeadline();
    server->AddUser(this);
  }
  return accept;
}

}  // namespace kv
