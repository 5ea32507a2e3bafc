/*
 * Serves the request kinds a server answers itself. Execute picks a handler by kind; the handler
 * reads its arguments from the request list and answers through the user, mostly with the user's
 * own reply list, which is cleared when the handler ends. A login runs in a fixed order: limit,
 * names, decision, database, a reserved place, then the reply and the listing. Wait messages work
 * as a pair: the first records a question, the second must match and close it. Pending logins and
 * open questions are shared between connections, each under its own mutex.
 */
#include "server/BuiltinRequests.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "core/MessageList.h"
#include "core/StreamPool.h"
#include "platform/classes/StringLists.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Broadcast.h"
#include "server/BusinessObjects.h"
#include "server/DataProvider.h"
#include "server/FileService.h"
#include "server/LockStore.h"
#include "server/Plugins.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"

namespace kv {

namespace {

// "최대사용자한도가 초과되었습니다." in CP949.
constexpr char kMaxUsersText[] =
    "\xC3\xD6\xB4\xEB\xBB\xE7\xBF\xEB\xC0\xDA\xC7\xD1\xB5\xB5\xB0\xA1\x20\xC3\xCA\xB0\xFA\xB5\xC7\xBE\xFA\xBD\xC0"
    "\xB4\xCF\xB4\xD9\x2E";
constexpr char kLoginRefused[] = "Can not connect to server. Check username and password";
constexpr char kMaxPacket[] = "Max packet limit exceeded";
constexpr char kNotAllowed[] = "Client message is not allowed";

// Lock owners and names go to the store as at most 255 characters.
std::string Cut255(std::string s) {
  // Locking, unlocking and checking all cut alike, so a 300-byte name is stored and later looked
  // up under the same first 255 bytes.
  if (s.size() > 255) s.resize(255);
  return s;
}

// A plug-in that raised still answers its client, with the exception's text.
void SendPluginFailure(TkvUser* aUser, std::exception_ptr aError) {
  // Stays the answer when the thrown object does not derive from std::exception and so has no text
  // to give.
  std::string text = "Unknown error";
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& e) { text = e.what(); } catch (...) {
  }
  // ExecPlugin rethrows the plug-in's exception after this, so a failing send must not take its
  // place.
  Quietly([&] { aUser->SendResult(false, text, kErrInvalidName); });
}

// Clears the user's reply list when the handler ends.
class TReplyCleaner {
public:
  // The list is fetched once, here, so every way out of the handler, early returns and exceptions
  // included, clears that same list.
  explicit TReplyCleaner(TkvUser* aUser) : list_(aUser->ReplyList()) {}
  ~TReplyCleaner() {
    if (list_) list_->Clear();
  }
  TReplyCleaner(const TReplyCleaner&) = delete;
  TReplyCleaner& operator=(const TReplyCleaner&) = delete;

private:
  TmList* list_;
};

// Holds an update of the user open for one scope (nothing when it failed).
class TUpdateScope {
public:
  // The result of BeginUpdate is kept so that EndUpdate runs only for an update that was really
  // begun. Test Held before working with the user.
  explicit TUpdateScope(TkvUser* aUser) : user_(aUser), held_(aUser->BeginUpdate()) {}
  ~TUpdateScope() {
    if (held_) user_->EndUpdate();
  }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;
  bool Held() const { return held_; }

private:
  TkvUser* user_;
  bool held_;
};

}  // namespace

void TkvBuiltinRequests::Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) {
  // The handlers use the user, its server and the list without testing them again, so whoever
  // calls one directly must guarantee the same.
  if (!aUser || !aList || !aUser->Server()) return;
  // There is no default case: a kind that is not named here ends without an answer.
  switch (aKind) {
    case rkLogin: ExecLogin(aUser, aList); break;
    case rkBroadcast: ExecBroadcast(aUser, aList); break;
    case rkUserList: ExecUserList(aUser, aList); break;
    case rkService: break;  // accepted, not answered
    case rkClientMsg: ExecClientMsg(aUser, aList); break;
    case rkLock: ExecLock(aUser, aList, true); break;
    case rkUnlock: ExecLock(aUser, aList, false); break;
    case rkCheckLock: ExecChecklock(aUser, aList); break;
    case rkBOExec: ExecBO(aUser, aList); break;
    case rkServerTime: ExecServerTime(aUser, aList); break;
    case rkPlugin: ExecPlugin(aUser, aList); break;
    case rkWaitMsg: ExecClientWaitMsg(aUser, aList); break;
    case rkWaitMsgResponse: ExecClientWaitMsgResponse(aUser, aList); break;
    case rkUniqueID: ExecUniqueID(aUser, aList); break;
    case rkGlobalVar: ExecGlobalVar(aUser, aList); break;
    case rkFileService: ExecFileService(aUser, aList); break;
    case rkShakeHand: ExecShakeHand(aUser, aList); break;
  }
}

// ---- login -------------------------------------------------------------------

void TkvBuiltinRequests::ExecLogin(TkvUser* aUser, TmList* aList) {
  TKavlon* server = aUser->Server();
  TkvConnectProp* connect = server->ConnectProp();
  const uint32_t maxUsers = connect->MaxUsers();
  // Zero means no limit. This early test refuses before anything of the user is changed: with a
  // limit of 10 and a count of 10, 10 >= 10 holds. It does not settle the matter for logins
  // running at the same time; Reserve does that further down.
  if (maxUsers != 0 && server->UserCount() >= static_cast<int64_t>(maxUsers)) {
    aUser->SendResult(false, Cp949ToAnsi(kMaxUsersText), kErrMaxUsers);
    return;
  }
  TReplyCleaner cleaner(aUser);
  // Must be taken before the login changes anything, because refuse uses it to tell a repeated
  // login from a first one.
  const bool wasLoggedIn = aUser->Loggedin();
  TkvUserInfo& info = aUser->UserInfo();
  {
    // A listed user's name is read on other threads under the user-list lock
    // (lists, look-ups, relays); a repeated login changes it under it too.
    TUserListLock listLock(*server);
    info.UserName = aList->ReadString("USERNAME", "");
    info.Password = aList->ReadString("PASSWORD", "");
    info.Group = aList->ReadString("GROUP", "");
  }
  aUser->DatabaseName = aList->ReadString("DATABASENAME", "");
  aUser->AppName = aList->ReadString("APPNAME", "");
  aUser->LockID = aList->ReadString("LOCKID", "");
  aUser->Params().SetText(aList->ReadString("PARAMS", ""));
  // A listed connection stays a main link: sub-links are never unlisted.
  if (!aUser->Listed()) aUser->SetSubLink(!aList->ReadBoolean("MAINLINK", true));
  // Not read from the request: a name set during an earlier login on this connection is gone
  // before the login handler runs.
  aUser->SessionName.clear();
  // Starts as true, so a login handler that leaves it alone lets the user in; to refuse, the
  // handler has to set it to false.
  bool accept = true;
  TkvParams replyParams;
  TkvParams clientParams;
  clientParams.ReadFromTmList("DATA", *aList);
  TmList* reply = aUser->ReplyList();
  reply->Clear();

  // A refusal after the new name was stored ends an earlier login too: the
  // connection must not go on under a name the server refused.
  auto refuse = [&](const std::string& aMsg, int32_t aCode) {
    if (wasLoggedIn) aUser->Options()->Exclude(nusLoggedIn);
    aUser->SendResult(false, aMsg, aCode);
  };

  // An empty name on the server side admits every application. Otherwise the names must match
  // exactly, and on a mismatch the login handler is not even called.
  if (!connect->AppName().empty() && connect->AppName() != aUser->AppName) {
    accept = false;
  } else {
    // Both the connection's option and the client must want a database. If the value is false once
    // the login handler has run, the option is dropped and PrepareDatabase below is skipped.
    bool useDB = aUser->Options()->Has(nusUseDB) && aList->ReadBoolean("USEDB", true);
    if (const TkvOnUserLogin& handler = aUser->LoginHandler()) {
      handler(server, aUser, info.UserName, info.Password, &clientParams, &replyParams, useDB, accept);
      if (!useDB) aUser->Options()->Exclude(nusUseDB);
    } else {
      // No one checks the login: refused unless the server is open to all.
      accept = connect->OpenLogin();
    }
  }
  if (!accept) {
    // A wrong application name, a refusing handler and a refusal by OnAfterConnect give the same
    // text and code, so the client cannot tell them apart.
    refuse(kLoginRefused, kErrLoginRefused);
    return;
  }
  // Comes after the decision, so a refused login never gets as far as preparing a database.
  if (aUser->Options()->Has(nusUseDB) && !aUser->PrepareDatabase()) {
    // PrepareDatabase answers a failed connection itself; without any
    // provider it has nothing to connect with.
    aUser->Options()->Exclude(nusLoggedIn);
    if (!aUser->DataProvider())
      aUser->SendResult(false, "Database Connection Error -" + aUser->LastDBError, kErrDatabaseConnection);
    return;
  }
  // These defaults stand when no OnAfterConnect is set: the login goes on and is listed in the
  // normal way.
  bool afterAccept = true;
  bool silent = false;
  if (server->OnAfterConnect) server->OnAfterConnect(server, aUser, afterAccept, silent);
  if (!afterAccept) {
    refuse(kLoginRefused, kErrLoginRefused);
    return;
  }

  // With a user limit the count is checked again under the user-list lock,
  // counting the logins that passed this check and are not listed yet, so
  // that logins on several threads cannot pass the limit together. The lock
  // is not held while the reply goes out and the user is listed.
  bool reserved = false;
  // Only a login that would take a new place needs a reservation. Silent logins, sub-links and
  // servers without a user list skip it, and so does a connection that is already listed.
  if (!silent && maxUsers != 0 && !aUser->SubLink() && !server->HasOption(soNoUserList)) {
    TUserListLock listLock(*server);
    if (!aUser->Listed()) {
      if (!Reserve(server, aUser, listLock.List().size(), maxUsers)) {
        refuse(Cp949ToAnsi(kMaxUsersText), kErrMaxUsers);
        return;
      }
      reserved = true;
    }
  }
  // Runs when the method is left, after AddUser or after an exception on the way there. For a
  // moment the user can be both listed and reserved; Reserve allows for that by counting only the
  // unlisted ones.
  TScopeExit unreserve{[&] {
    Quietly([&] {
      if (reserved) Unreserve(server, aUser);
    });
  }};
  // Set before the reply goes out, so a client that reacts to it at once is already logged in.
  aUser->Options()->Include(nusLoggedIn);
  aUser->EndLoginDeadline();
  aUser->PrepareResult(reply, true);
  reply->WriteString("BANNER", connect->Banner());
  reply->WriteString("DATEFORMAT", ShortDateFormat);
  reply->WriteString("LOCALADDR", info.Address);
  // The id travels as a signed 32-bit number with the same bits: 4294967295 arrives as -1.
  reply->WriteInteger("HASH", static_cast<int32_t>(aUser->Id()));
  if (replyParams.Count() > 0) replyParams.AddToTmList("DATA", *reply);
  aUser->Send(reply);
  // A silent login gets the full reply but does not stay logged in and is not listed here. The
  // others are listed only after the reply, and not if the user has been told to stop meanwhile.
  if (silent) aUser->Options()->Exclude(nusLoggedIn);
  else if (!aUser->GetStop()) server->AddUser(aUser);
}

// ---- messages between users ---------------------------------------------------

void TkvBuiltinRequests::ExecBroadcast(TkvUser* aUser, TmList* aList) {
  if (!aUser->MayMessage) {
    aUser->SendResult(false, kNotAllowed, kErrMessageNotAllowed);
    return;
  }
  if (aUser->GetStop()) return;
  // The receivers learn who sent it from the server, not from the client.
  aList->WriteString("SENDER", aUser->UserInfo().UserName);
  // The broadcaster takes over the whole request, SENDER included; nothing is answered here in
  // that case.
  if (TkvBroadcast* broadcaster = aUser->Broadcaster()) {
    broadcaster->ExecuteUserMsg(aUser, aList);
    return;
  }
  // No broadcaster: the message reaches no one.
  if (aList->ReadBoolean("NORESULT", false)) return;
  TReplyCleaner cleaner(aUser);
  aUser->PrepareResult(aUser->ReplyList(), true);
  // Still a successful result, only with zero receivers.
  aUser->ReplyList()->WriteInteger("COUNTER", 0);
  aUser->Send(aUser->ReplyList());
}

// Decides under the limit and records the login in one step. The caller holds the user-list lock,
// so aListed cannot change in between; reservedMx_ is taken inside that lock, and taking the two
// the other way round could deadlock.
bool TkvBuiltinRequests::Reserve(const TKavlonBase* aServer, const TkvUser* aUser, size_t aListed, uint32_t aMaxUsers) {
  std::lock_guard lock(reservedMx_);
  std::vector<const TkvUser*>& pending = reserved_[aServer];
  // A login listed already but not finished is in aListed: it counts once.
  const auto unlisted = std::count_if(pending.begin(), pending.end(), [](const TkvUser* u) { return !u->Listed(); });
  // With a limit of 10, 8 listed and 1 pending, 8 + 1 = 9 lets this login through. The next one
  // finds 8 + 2 = 10 and is refused.
  if (aListed + static_cast<size_t>(unlisted) >= aMaxUsers) {
    // The lookup by operator[] may just have created this entry, so an empty one is removed again.
    if (pending.empty()) reserved_.erase(aServer);
    return false;
  }
  // A plain pointer that later calls dereference through Listed, so it must be removed before the
  // user is destroyed. The scope exit in ExecLogin sees to that.
  pending.push_back(aUser);
  return true;
}

// Harmless when nothing is recorded for the server or the user. The server's entry goes with its
// last pending login, so the map holds no empty lists.
void TkvBuiltinRequests::Unreserve(const TKavlonBase* aServer, const TkvUser* aUser) {
  std::lock_guard lock(reservedMx_);
  auto it = reserved_.find(aServer);
  if (it == reserved_.end()) return;
  std::erase(it->second, aUser);
  if (it->second.empty()) reserved_.erase(it);
}

void TkvBuiltinRequests::AddQuestion(TkvUser* aAsker, TkvUser* aAsked, int32_t aID) {
  std::lock_guard lock(questionsMx_);
  // A new question replaces the asker's earlier one; an answer carrying the earlier ID then no
  // longer matches.
  TWaitQuestion& q = questions_[aAsker->Id()];
  // A weak reference: an open question does not keep the asker alive, and its expiry marks the
  // entry as one to prune.
  q.Asker = aAsker->weak_from_this();
  q.Asked = aAsked->Id();
  q.ID = aID;
  // Sweeping only at a threshold spares most calls a walk through the map. If 40 of 64 entries
  // survive, the next sweep comes at 80; if 10 survive, it stays at 64.
  if (questions_.size() < pruneAt_) return;
  // Questions of users that have gone are never answered.
  std::erase_if(questions_, [](const auto& entry) { return entry.second.Asker.expired(); });
  pruneAt_ = std::max<size_t>(64, questions_.size() * 2);
}

// Test and removal happen under one lock, so of two equal answers arriving together only one gets
// true. A wrong answerer or ID leaves the question open for the right one.
bool TkvBuiltinRequests::TakeQuestion(TkvUser* aAsker, TkvUser* aAnswerer, int32_t aID) {
  std::lock_guard lock(questionsMx_);
  auto it = questions_.find(aAsker->Id());
  if (it == questions_.end() || it->second.Asked != aAnswerer->Id() || it->second.ID != aID) return false;
  questions_.erase(it);
  return true;
}

void TkvBuiltinRequests::ExecClientWaitMsg(TkvUser* aUser, TmList* aList) {
  if (!aUser->MayMessage) {
    aUser->SendResult(false, kNotAllowed, kErrMessageNotAllowed);
    return;
  }
  TUpdateScope update(aUser);
  if (!update.Held() || aUser->GetStop()) return;
  const std::string name = aList->ReadString("USERS", "");
  // The shared pointer keeps the target alive until the message has been sent, even if it
  // disconnects meanwhile.
  std::shared_ptr<TkvUser> target = name.empty() ? nullptr : aUser->Server()->FindUser(name, nullptr);
  if (!target) {
    aUser->SendResult(false, "Invalid username", kErrInvalidUsername);
    return;
  }
  aList->WriteString("SENDER", aUser->UserInfo().UserName);
  // Open the question before the target can answer it.
  AddQuestion(aUser, target.get(), aList->ReadInteger("ID", 0));
  // The asker gets no result here on success: its answer arrives as a request of the target,
  // through ExecClientWaitMsgResponse.
  TUpdateScope targetUpdate(target.get());
  if (targetUpdate.Held()) target->Send(aList);
}

void TkvBuiltinRequests::ExecClientWaitMsgResponse(TkvUser* aUser, TmList* aList) {
  // Answers that cannot be delivered are dropped without a word to the answerer, here and at each
  // test below.
  TUpdateScope update(aUser);
  if (!update.Held() || aUser->GetStop()) return;
  const std::string name = aList->ReadString("USERS", "");
  if (name.empty()) return;
  std::shared_ptr<TkvUser> asker = aUser->Server()->FindUser(name, nullptr);
  if (!asker || asker->GetStop()) return;
  // The asker's current request is compared first, so a late answer fails without touching the
  // stored question.
  const int32_t id = aList->ReadInteger("ID", 0);
  // Only the user who was asked answers, once, while the asker still waits.
  if (asker->RequestID() != id || !TakeQuestion(asker.get(), aUser, id)) return;
  // The answerer's own list is passed on to the asker; RESULT and SENDER are written here, over
  // anything the client put there.
  aList->WriteBoolean("RESULT", true);
  aList->WriteString("SENDER", aUser->UserInfo().UserName);
  TUpdateScope askerUpdate(asker.get());
  if (askerUpdate.Held()) asker->Send(aList);
}

void TkvBuiltinRequests::ExecUserList(TkvUser* aUser, TmList*) {
  TReplyCleaner cleaner(aUser);
  TStringList names;
  aUser->Server()->GetUserList(names, false, false);
  TmList* reply = aUser->ReplyList();
  aUser->PrepareResult(reply, true);
  reply->WriteString("DATA", names.Text());
  aUser->Send(reply);
}

// Common body of client messages and handshakes, which differ only in the handler: the server's
// OnShakeHand or the user's ClientMsgHandler. Without a handler the client still gets a successful
// reply, with MSGRLT false and no DATA.
void TkvBuiltinRequests::RunClientMsg(TkvUser* aUser, TmList* aList, bool aShakeHand) {
  TReplyCleaner cleaner(aUser);
  TKavlon* server = aUser->Server();
  Variant result = Variant::Null();
  bool msgResult = false;
  const Variant data = aList->ReadArray("DATA", Variant::Null());
  // Set before the handler runs and tested after it, so the handler can still decide whether a
  // reply is sent.
  aUser->NoResult = aList->ReadBoolean("NORESULT", false);
  const std::string command = aList->ReadString("COMMAND", "");
  const TkvOnClientMsg& handler = aShakeHand ? server->OnShakeHand : aUser->ClientMsgHandler();
  if (handler) handler(server, aUser, command, data, result, msgResult);
  if (aUser->NoResult) return;
  TmList* reply = aUser->ReplyList();
  aUser->PrepareResult(reply, true);
  reply->WriteBoolean("MSGRLT", msgResult);
  if (!result.IsNull()) reply->WriteArray("DATA", result);
  // When the reply cannot be sent, a short error goes out in its place, so the client is not left
  // waiting.
  if (!aUser->Send(reply)) aUser->SendResult(false, kMaxPacket, kErrMaxPacket);
}

void TkvBuiltinRequests::ExecClientMsg(TkvUser* aUser, TmList* aList) { RunClientMsg(aUser, aList, false); }

void TkvBuiltinRequests::ExecShakeHand(TkvUser* aUser, TmList* aList) { RunClientMsg(aUser, aList, true); }

// ---- named locks ----------------------------------------------------------------

bool TkvBuiltinRequests::LockServer(TkvUser* aUser, const std::string& aName, int32_t aLockTime) {
  // Callable from outside the handlers, so the user and its server are tested here again.
  TKavlon* server = aUser ? aUser->Server() : nullptr;
  if (!server) return false;
  TKvLockBase* locker = server->LockProp()->GetUserLocker(aUser);
  if (!locker) return false;
  std::string owner = aUser->LockOwner();
  std::string name = aName;
  // UnLockServer goes through the same hook: a handler that changes owner or name must change them
  // the same way both times, or the lock is not found again.
  if (server->OnGetLockName) server->OnGetLockName(server, aUser, owner, name);
  return locker->Lock(Cut255(name), Cut255(owner), aLockTime);
}

bool TkvBuiltinRequests::UnLockServer(TkvUser* aUser, const std::string& aName) {
  TKavlon* server = aUser ? aUser->Server() : nullptr;
  if (!server) return false;
  TKvLockBase* locker = server->LockProp()->GetUserLocker(aUser);
  if (!locker) return false;
  std::string owner = aUser->LockOwner();
  std::string name = aName;
  if (server->OnGetLockName) server->OnGetLockName(server, aUser, owner, name);
  return locker->Unlock(Cut255(name), Cut255(owner));
}

void TkvBuiltinRequests::ExecLock(TkvUser* aUser, TmList* aList, bool aLock) {
  const std::string name = aList->ReadString("DATA", "");
  // Looked up here as well as in LockServer, which can only return false: this way a missing store
  // gets its own error, and its time-out serves as the default for LOCKTIME.
  TKvLockBase* locker = aUser->Server()->LockProp()->GetUserLocker(aUser);
  if (!locker) {
    aUser->SendResult(false, "Invalid locker", kErrNoLocker);
    return;
  }
  if (name.empty()) {
    aUser->SendResult(false, "Invalid Lock Name", kErrInvalidLockName);
    return;
  }
  const bool ok = aLock ? LockServer(aUser, name, aList->ReadInteger("LOCKTIME", locker->LockTimeOut()))
                        : UnLockServer(aUser, name);
  aUser->SendResult(ok, "", kErrSilent);
}

void TkvBuiltinRequests::ExecChecklock(TkvUser* aUser, TmList* aList) {
  const std::string name = aList->ReadString("DATA", "");
  if (name.empty()) {
    aUser->SendResult(false, "Invalid lockname", kErrInvalidLockName);
    return;
  }
  TKvLockBase* locker = aUser->Server()->LockProp()->GetUserLocker(aUser);
  if (!locker) {
    aUser->SendResult(false, "No locker assigned to server", kErrNoLocker);
    return;
  }
  const bool held = locker->CheckLockOwner(Cut255(name), Cut255(aUser->LockOwner()));
  aUser->SendResult(held, "", kErrLockNotHeld);
}

// ---- business objects ---------------------------------------------------------------

void TkvBuiltinRequests::ExecBO(TkvUser* aUser, TmList* aList) {
  const std::string name = aList->ReadString("BONAME", "");
  if (name.empty()) {
    aUser->SendResult(false, "Invalid Business Object's name", kErrInvalidBusinessObject);
    return;
  }
  TKavlon* server = aUser->Server();
  TkvParams params;
  TkvParams results;
  params.ReadFromTmList("PARAMS", *aList);
  // Declared before the scope exit, so it is destroyed later: the reply that was given this stream
  // is cleared while the stream still exists.
  TPooledStream stream;
  TDataSet* dataset = nullptr;
  // The dataset is deleted at the end unless the call to Execute turns this off. The scope exit
  // captures it by reference and so sees the final value.
  bool freeDataset = true;
  bool keep = false;
  bool packetWritten = false;
  TmList* reply = aUser->ReplyList();
  reply->Clear();
  // Covers the early returns and the rethrow below. The dataset is deleted before the session is
  // closed, as it may still depend on it.
  TScopeExit cleanup{[&] {
    Quietly([&] {
      reply->Clear();
      if (freeDataset) delete dataset;
      TKvDataProvider* provider = aUser->DataProvider();
      if (packetWritten && keep && provider && aUser->Options()->Has(nusUseDB)) provider->CloseSession(aUser, false);
    });
  }};

  TBOManager* manager = server->BOManager();
  bool ok = false;
  std::string error;
  // Kept so that the client is answered first; only in debug mode is the exception then passed on
  // to the caller.
  std::exception_ptr raised;
  try {
    // Without a manager ok stays false, and the client gets the same failure as for a failed
    // object, with no further text.
    if (manager) ok = manager->Execute(aUser, name, &params, &results, dataset, freeDataset);
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
    raised = std::current_exception();
  } catch (...) {
    ok = false;
    raised = std::current_exception();
  }
  if (!ok) {
    aUser->SendResult(false, "Failed to execute business object." + error, kErrBusinessObjectFailed);
    if (raised && aUser->Options()->DebugMode()) std::rethrow_exception(raised);
    return;
  }
  aUser->PrepareResult(reply, true);
  if (results.Count() > 0) results.AddToTmList("BORESULT", *reply);
  if (dataset) {
    int32_t count = 0;
    bool written = false;
    try {
      // An empty writer gives false, and a writer that throws is treated alike: both end in the
      // data error below, and the reply prepared so far is not sent.
      written = DatasetWriter && DatasetWriter(aUser, dataset, *stream, count);
    } catch (...) { written = false; }
    if (!written) {
      aUser->SendResult(false, "Invalid data error.", kErrStreamData);
      return;
    }
    packetWritten = true;
    reply->WriteInteger("TOTALCOUNT", count);
    reply->WriteStream("DATA", stream.get());
    // The manager cannot be null here: without one ok would be false and the method would have
    // returned.
    if (manager->OnFinishBO) manager->OnFinishBO(manager, aUser, name, keep);
  }
  if (!aUser->Send(reply)) aUser->SendResult(false, kMaxPacket, kErrMaxPacket);
}

// ---- server time, plug-ins, ids, globals, files ---------------------------------------

bool WriteDatasetPacket(TkvUser* aUser, TObject* aDataset, TStream& aStream, int32_t& aRecordCount) {
  // A null pointer and an object of another class both give null here, and so false.
  auto* dataset = dynamic_cast<TDataSet*>(aDataset);
  if (!dataset || !dataset->Active()) return false;
  aRecordCount = dataset->RecordCount();
  return SaveDBToStream(aUser, dataset, aStream, 0, 0, std::string(), true);
}

void TkvBuiltinRequests::ExecServerTime(TkvUser* aUser, TmList*) {
  TReplyCleaner cleaner(aUser);
  TmList* reply = aUser->ReplyList();
  aUser->PrepareResult(reply, true);
  reply->WriteDateTime("DATA", aUser->Server()->NowTime());
  aUser->Send(reply);
}

void TkvBuiltinRequests::ExecPlugin(TkvUser* aUser, TmList* aList) {
  TKavlon* server = aUser->Server();
  TpiList items;
  // Comes from the server's pool instead of being the user's reply list, so this handler needs no
  // TReplyCleaner.
  TPooledList reply(server);
  TPooledStream stream;
  aList->ReadStream("DATA", *stream);
  const std::string service = aList->ReadString("SVCNAME", "");
  TKvServerPlugin* plugin = nullptr;
  bool autoFree = false;
  if (server->OnNeedPlugin) server->OnNeedPlugin(server, aUser, service, plugin, autoFree);
  // Owns the plug-in only if the event asked for it. Being declared before the unlock below, it
  // deletes the plug-in after UnLock has run.
  std::unique_ptr<TKvServerPlugin> owned(autoFree ? plugin : nullptr);
  if (!plugin) {
    aUser->SendResult(false, "Unknown plugin. Please register plugin", kErrInvalidName);
    return;
  }
  plugin->SetServicename(service);
  stream->SetPosition(0);
  plugin->Lock();
  TScopeExit unlock{[plugin] { Quietly([&] { plugin->UnLock(); }); }};
  try {
    // If this fails, AfterResponse is not called; once it has succeeded, AfterResponse follows on
    // both ways out.
    plugin->BeforeResponse(aUser);
  } catch (...) {
    SendPluginFailure(aUser, std::current_exception());
    throw;
  }
  bool answered = false;
  try {
    plugin->LoadFromStream(stream.get());
    const bool result = plugin->DoResponse(aUser, &items);
    // The same stream carries the request in and the answer out. Without clearing it, the answer
    // would mix with the request's bytes, so the plug-in must be done reading when DoResponse
    // returns.
    stream->Clear();
    items.SaveToStream(*stream);
    stream->SetPosition(0);
    aUser->PrepareResult(reply.get(), true);
    reply->WriteStream("DATA", stream.get());
    reply->WriteBoolean("PLRESULT", result);
    answered = aUser->Send(reply.get());
  } catch (...) {
    // A second failure in here must not hide the first one, which is reported to the client and
    // rethrown.
    Quietly([&] { plugin->AfterResponse(aUser); });
    SendPluginFailure(aUser, std::current_exception());
    throw;
  }
  if (!answered) aUser->SendResult(false, kMaxPacket, kErrMaxPacket);
  plugin->AfterResponse(aUser);
}

void TkvBuiltinRequests::ExecUniqueID(TkvUser* aUser, TmList* aList) {
  const std::string field = aList->ReadString("FIELD", "");
  if (field.empty()) {
    aUser->SendResult(false, "Fieldname is not valid", kErrInvalidFieldName);
    return;
  }
  TReplyCleaner cleaner(aUser);
  TKavlon* server = aUser->Server();
  int64_t value = 0;
  // Without a handler the client gets a successful reply with the value 0. The step defaults to 1
  // if the request has no IDINC.
  if (server->OnGetUniqueID) server->OnGetUniqueID(server, aUser, field, aList->ReadInteger("IDINC", 1), value);
  TmList* reply = aUser->ReplyList();
  aUser->PrepareResult(reply, true);
  reply->WriteInt64("DATA", value);
  aUser->Send(reply);
}

void TkvBuiltinRequests::ExecGlobalVar(TkvUser* aUser, TmList* aList) {
  const std::string name = aList->ReadString("FIELD", "");
  if (name.empty()) {
    aUser->SendResult(false, "Var name is not valid", kErrInvalidName);
    return;
  }
  TReplyCleaner cleaner(aUser);
  TKavlon* server = aUser->Server();
  TmList* reply = aUser->ReplyList();
  // DATA chooses the direction: true, also when absent, reads the variable, false sets it from
  // VAR.
  if (aList->ReadBoolean("DATA", true)) {
    Variant value = Variant::Null();
    const bool found = server->GetGlobalVar(aUser, name, value);
    aUser->PrepareResult(reply, true);
    // An unknown variable is no error: the reply succeeds with OK false and carries no VAR.
    reply->WriteBoolean("OK", found);
    if (found) reply->WriteArray("VAR", value);
  } else if (server->SetGlobalVar(aUser, name, aList->ReadArray("VAR", Variant::Null()))) {
    aUser->PrepareResult(reply, true);
  } else {
    aUser->SendResult(false, "Global variable limit exceeded (GlobalVarMaxCount, GlobalVarMaxSize)",
                      kErrGlobalVarLimit);
    return;
  }
  aUser->Send(reply);
}

void TkvBuiltinRequests::ExecFileService(TkvUser* aUser, TmList* aList) {
  TkvServerFileService* files = aUser->FileService();
  if (!files) {
    aUser->SendResult(false, "File service is not opened", kErrFileServiceClosed);
    return;
  }
  TReplyCleaner cleaner(aUser);
  TmList* reply = aUser->ReplyList();
  reply->Clear();
  // Prepared as a success up front because HandleCommand adds its data to this list. If it fails,
  // the list is dropped and an error result goes out instead.
  aUser->PrepareResult(reply, true);
  if (files->HandleCommand(aList, reply)) aUser->Send(reply);
  else aUser->SendResult(false, "Error has occurred on providing file service", kErrFileServiceFailed);
}

}  // namespace kv
