/*
 * Answers request lists inside the program: a request arrives in requestList_, its TYPE picks the
 * route, and the answer comes back as a list or as framed bytes. SendAndWait serves callers that
 * filled requestList_ themselves, as Transact and InTransaction do, while RawSend loads it from a
 * stream. Both send BOEXEC to DoBOExec and the provider's kinds to RunProvider; RawSend also
 * handles CLIENTMSG. The request list, work list and user are shared by these paths, so each holds
 * requestLock_ from filling or loading the list until the answer is taken. SendAndWait needs a
 * connected request, and SetConnected gives the user its database first.
 */
#include "local/RequestLocal.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "client/DatasetMan.h"
#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "core/MessageList.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "server/BusinessObjects.h"
#include "server/DataProvider.h"
#include "server/LockStore.h"
#include "server/User.h"

namespace kv {

namespace {

// Microseconds between the Unix epoch and 19 April 2001 00:00 (UTC).
constexpr int64_t kLocalEpochUs = 987638400LL * 1000000;

// Negative when the system clock stands before the epoch, which is why both callers take the
// absolute value before going unsigned.
int64_t MicrosSinceLocalEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count() - kLocalEpochUs;
}

// The static lives inside the function so that it is ready even for a request built during static
// initialisation. Both name makers draw from this one counter.
std::atomic<uint64_t>& LocalCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// aDigits is a minimum width: shorter values are padded with zeros and longer ones are never cut.
// Hex(6699, 6) gives "001A2B". A 64-bit value needs at most 16 digits, so the buffer suffices for
// the small widths used here.
std::string Hex(uint64_t aValue, int aDigits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*" PRIX64, aDigits, aValue);
  return text;
}

// The frame of a list, appended to aOut.
void WriteFrame(TmList& aList, TStream* aOut) {
  if (aOut) aList.SaveToStream(*aOut);
}

}  // namespace

// Counts whole milliseconds and adds the counter's value from before the increment: 6699 ms with
// the counter at 1 gives 6700, so "1A2C".
std::string LocalLockOwnerText() {
  const uint64_t ms = static_cast<uint64_t>(std::llabs(MicrosSinceLocalEpoch() / 1000));
  return Hex(ms + LocalCounter().fetch_add(1), 4);
}

std::string LocalSessionName() {
  const uint64_t tenths = static_cast<uint64_t>(std::llabs(MicrosSinceLocalEpoch() / 100));
  // Units of 100 microseconds, cut to 32 bits: the name has 6 to 8 digits after "LC", and the
  // number wraps after about five days (2^32 * 100 us).
  const uint32_t low = static_cast<uint32_t>(tenths + LocalCounter().fetch_add(1));
  return "LC" + Hex(low, 6);
}

TRequestLocal::TRequestLocal(TComponent* AOwner)
    : TCustomRequest(AOwner),
      user_(std::make_shared<TkvUser>()),
      workList_(std::make_unique<TmList>(this)),
      lockOwner_(LocalLockOwnerText()) {}

TRequestLocal::~TRequestLocal() {
  // The sessions are cleared while the provider is still linked; the provider hears of the end
  // last, once this request has let go of its user.
  Quietly([&] { user_->ClearSessions(); });
  user_.reset();
  workList_.reset();
  Quietly([&] {
    if (provider_) provider_->NotifyServer(false);
  });
}

void TRequestLocal::SetConnected(bool Value) {
  if (ComponentState().Contains(csLoading) || Value == connected_) return;
  TCustomRequest::SetConnected(Value);
  if (provider_) provider_->NotifyServer(Value);
  connected_ = Value;
  if (Value) {
    // The cast gives null when there is no provider or it is not a TKvDataProvider.
    user_->SetDataProvider(dynamic_cast<TKvDataProvider*>(provider_));
    sessionName_ = LocalSessionName();
    if (provider_) {
      // The answer replaces the flag set above, so a refusal leaves the request disconnected when
      // the exception goes out. Without a provider the request stays connected, and RunProvider
      // then answers each kind it gets with an error.
      connected_ = provider_->CreateDatabase(user_.get(), "", sessionName_);
      if (!connected_)
        throw KvException("Kavlon DB Connection Error(" + std::to_string(kErrDatabaseConnection) +
                          ") : " + user_->LastDBError);
    }
  } else if (provider_) {
    provider_->DisconnectSession(user_.get(), user_->Database.get(), user_->Session.get(), user_->Transaction.get());
  }
}

void TRequestLocal::SetDataProvider(TKvCustomDataProvider* Value) {
  // Setting the same provider again returns before the connected check, so it is harmless on a
  // connected request.
  if (Value == provider_) return;
  if (connected_) throw KvException("Can not change DataProvider on Active state");
  SetComponentRef(this, provider_, Value);
}

void TRequestLocal::SetLocker(TKvLockBase* Value) { SetComponentRef(this, locker_, Value); }

void TRequestLocal::SetBoManager(TBOManager* Value) { SetComponentRef(this, boManager_, Value); }

void TRequestLocal::Notification(TComponent* AComponent, TOperation Operation) {
  TCustomRequest::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // The flag is cleared directly, not through SetConnected, so no call reaches a provider that is
  // being removed.
  if (AComponent == provider_) {
    provider_ = nullptr;
    connected_ = false;
  }
  if (AComponent == locker_) locker_ = nullptr;
  if (AComponent == boManager_) boManager_ = nullptr;
}

// A missing provider is reported in R, not thrown; the caller decides whether that becomes an
// exception. A request without an ID counts as ID 0.
void TRequestLocal::RunProvider(const std::string& aType, TkvResult& R) {
  user_->SetRequestID(requestList_->ReadInteger("ID", 0));
  if (!provider_) {
    PutErrResult(R, "Internal Error: Invalid command error-" + aType, kErrInvalidCommand);
    return;
  }
  provider_->HandleMessages(user_.get(), aType, requestList_.get(), R);
}

bool TRequestLocal::SendAndWait(TmList* Reply, int32_t /*ID*/, int32_t /*TimeOut*/) {
  if (!connected_) throw KvException("Local server is not connected to server");
  // Transact and InTransaction already hold this lock when they call here, so it has to be
  // re-entrant.
  TLock lock(requestLock_);
  const std::string type = requestList_->ReadString("TYPE", "");
  if (SameText(type, "BOEXEC")) {
    TmList scratch(this);
    return DoBOExec(*requestList_, Reply ? *Reply : scratch);
  }
  TkvResult R;
  // R.Reply may be the user's own reply list, which the user keeps; any other list belongs to this
  // call and is freed on every way out, the throw below included.
  TScopeExit freeReply([&] {
    if (R.Reply != user_->ReplyList()) delete R.Reply;
  });
  RunProvider(type, R);
  if (Reply) {
    user_->PrepareResult(Reply, R.Result);
    Reply->WriteString("MSG", R.Msg);
    // An ErrCode of -1 marks a failure that does not throw: the caller gets false and finds the
    // text under MSG. With a null Reply no failure is turned into an exception here, only into the
    // false result.
    if (!R.Result && R.ErrCode != -1) {
      Reply->WriteInteger("ERRCODE", R.ErrCode);
      lastError_ = R.Msg + ":" + std::to_string(R.ErrCode);
      throw KvException(lastError_);
    }
    if (R.Reply) R.Reply->MoveTo(*Reply);
  }
  return R.Result;
}

bool TRequestLocal::DoBOExec(TmList& Request, TmList& Reply) {
  // Written first, so that Reply already says failure if any step below throws; only the last step
  // turns it to true.
  Reply.WriteBoolean("RESULT", false);
  TkvParams params;
  TkvParams results;
  TDataSet* dataset = nullptr;
  bool autoFree = true;
  // Captures by reference, so it sees the dataset and autoFree as Execute leaves them: a business
  // object that keeps its dataset clears autoFree.
  TScopeExit cleanup([&] {
    workList_->Clear();
    if (autoFree) delete dataset;
  });
  const std::string name = Request.ReadString("BONAME", "");
  if (name.empty()) throw KvException("Invalid Business Object's name");
  params.ReadFromTmList("PARAMS", Request);
  // A missing manager and a failed execution end in the same exception.
  if (!boManager_ || !boManager_->Execute(user_.get(), name, &params, &results, dataset, autoFree))
    throw KvException("Failed to execute business object.");
  if (results.Count() > 0) results.AddToTmList("BORESULT", Reply);
  if (dataset) {
    TMemoryStream packet;
    if (!SaveDBToStream(nullptr, dataset, packet, 0, 0, "", true)) throw KvException("Invalid data error.");
    Reply.WriteInteger("TOTALCOUNT", dataset->RecordCount());
    // Saving leaves the position behind the written bytes; the packet has to be handed over from
    // its start.
    packet.SetPosition(0);
    Reply.WriteStream("DATA", &packet);
  }
  Reply.WriteBoolean("RESULT", true);
  return true;
}

void TRequestLocal::ExecuteClientMsg(TmList& List, TStream* OutStream) {
  const Variant data = List.ReadArray("DATA", Variant::Null());
  const bool noResult = List.ReadBoolean("NORESULT", false);
  const std::string command = List.ReadString("COMMAND", "");
  Variant answer = Variant::Null();
  bool bResult = false;
  if (OnClientMsg) OnClientMsg(this, user_.get(), command, data, answer, bResult);
  // The handler has run by now; a NORESULT message just leaves OutStream untouched.
  if (noResult) return;
  TmList reply(this);
  user_->SetRequestID(List.ReadInteger("ID", 0));
  user_->PrepareResult(&reply, true);
  // The handler's own verdict travels as MSGRLT, apart from the request's result, which is a
  // success even when the handler answers false or none is set.
  reply.WriteBoolean("MSGRLT", bResult);
  if (!answer.IsNull()) reply.WriteArray("DATA", answer);
  WriteFrame(reply, OutStream);
}

// False means the provider refused and nothing was written to OutStream; unlike SendAndWait, an
// error code in R raises no exception here.
bool TRequestLocal::RawSend(TStream& InStream, TStream* OutStream, bool /*WaitReply*/) {
  RefuseHostAsCaller();
  InStream.SetPosition(0);
  TLock lock(requestLock_);
  if (!requestList_->LoadFromStream(InStream)) throw KvException("Invalid raw stream format");
  const std::string type = requestList_->ReadString("TYPE", "");
  if (SameText(type, "CLIENTMSG")) {
    // The handler ran: the caller takes its answer.
    ExecuteClientMsg(*requestList_, OutStream);
    return true;
  }
  if (SameText(type, "BOEXEC")) {
    TmList reply(this);
    user_->SetRequestID(requestList_->ReadInteger("ID", 0));
    user_->PrepareResult(&reply, false);
    const bool ok = DoBOExec(*requestList_, reply);
    if (ok) WriteFrame(reply, OutStream);
    return ok;
  }
  TkvResult R;
  RunProvider(type, R);
  const bool ok = R.Result;
  if (ok) {
    if (R.Reply) {
      WriteFrame(*R.Reply, OutStream);
    } else {
      // A plain success still answers the caller's ID: a bridge caller that
      // waits reads its result from these bytes, and would take no bytes
      // for a refusal.
      TmList reply(this);
      user_->PrepareResult(&reply, true);
      if (!R.Msg.empty()) reply.WriteString("MSG", R.Msg);
      WriteFrame(reply, OutStream);
    }
  }
  if (R.Reply != user_->ReplyList()) delete R.Reply;
  return ok;
}

bool TRequestLocal::CheckLockOwner(const std::string& LockName) {
  if (!locker_) throw KvException("No locker component is linked");
  // The three lock calls pass the same lockOwner_. Changing LockOwner while a lock is held makes
  // later checks and unlocks go out under another name than the one that took it.
  return locker_->CheckLockOwner(LockName, lockOwner_);
}

bool TRequestLocal::LockServer(const std::string& LockName, int32_t Seconds) {
  if (!locker_) throw KvException("No locker component is linked");
  return locker_->Lock(LockName, lockOwner_, LockTimeMs(Seconds));
}

bool TRequestLocal::UnlockServer(const std::string& LockName, int32_t /*Seconds*/) {
  if (!locker_) throw KvException("No locker component is linked");
  return locker_->Unlock(LockName, lockOwner_);
}

void TRequestLocal::GetTableNames(TStrings& List, bool SystemTables) {
  if (!provider_) return;
  List.SetText(provider_->GetTableNames(user_.get(), nullptr, false, SystemTables));
}

// Returns true or throws. SendAndWait reports a failure either by throwing or by returning false
// with a MSG; both end up in lastError_, and the exception is raised after the lock is released.
bool TRequestLocal::Transact(const std::string& aType, const std::string& aStep) {
  bool ok = false;
  {
    TLock lock(requestLock_);
    workList_->Clear();
    requestList_->Clear();
    const int32_t id = NewID();
    requestList_->WriteInteger("ID", id);
    requestList_->WriteString("TYPE", aType);
    // The step's own error is reported, never one left by an earlier request.
    try {
      ok = SendAndWait(workList_.get(), id, 0);
      if (!ok) lastError_ = workList_->ReadString("MSG", "");
    } catch (const std::exception& e) {
      lastError_ = e.what();
      ok = false;
    }
    // The reply to COMMIT stays in workList_ until the next use clears it.
    if (aType != "COMMIT") workList_->Clear();
  }
  if (!ok) throw KvException("Kavlon: " + lastError_ + " (" + aStep + ")");
  return true;
}

bool TRequestLocal::StartTransaction() {
  Transact("STARTTRANSACTION", "StartTransaction");
  // Reached only when the step succeeded, since Transact throws otherwise; a failed start, commit
  // or rollback leaves the list as it was.
  PostList().clear();
  return true;
}

bool TRequestLocal::Commit() {
  Transact("COMMIT", "Commit");
  // The datasets take over their local updates only after the provider has committed.
  for (TDatasetMan* dataset : PostList()) dataset->ApplyLocalUpdates();
  PostList().clear();
  return true;
}

bool TRequestLocal::RollBack() {
  Transact("ROLLBACK", "Rollback");
  PostList().clear();
  return true;
}

bool TRequestLocal::InTransaction() {
  TLock lock(requestLock_);
  workList_->Clear();
  requestList_->Clear();
  const int32_t id = NewID();
  requestList_->WriteInteger("ID", id);
  requestList_->WriteString("TYPE", "INTRANSACTION");
  // False can mean no transaction or a failure without an error code; a coded failure throws.
  return SendAndWait(workList_.get(), id, 0);
}

bool TRequestLocal::RunClientMsg(const std::string& Cmd, const Variant& Data, Variant& Result) {
  if (!OnClientMsg) throw KvException("OnClientMsg is not implemented");
  // The handler runs on the calling thread under the request lock, so it never overlaps a request
  // from another thread. No connection is needed.
  TLock lock(requestLock_);
  bool bResult = false;
  OnClientMsg(this, user_.get(), Cmd, Data, Result, bResult);
  return bResult;
}

bool TRequestLocal::SendMsgToServer(const std::string& Cmd, const Variant& Data, Variant& Result) {
  return RunClientMsg(Cmd, Data, Result);
}

void TRequestLocal::SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data) {
  Variant ignored;
  RunClientMsg(Cmd, Data, ignored);
}

namespace {
// The variable exists only so that its initialiser registers the class and its properties during
// static initialisation.
[[maybe_unused]] const bool requestLocalRegistered = [] {
  RegisterClass<TRequestLocal>("TRequestLocal", "TCustomRequest")
      .Component("DataProvider", &TRequestLocal::DataProvider, &TRequestLocal::SetDataProvider)
      .String("LockOwner", &TRequestLocal::LockOwner, &TRequestLocal::SetLockOwner)
      .Component("Locker", &TRequestLocal::Locker, &TRequestLocal::SetLocker)
      .Component("BoManager", &TRequestLocal::BoManager, &TRequestLocal::SetBoManager)
      .Bool("Connected", &TRequestLocal::GetConnected, &TRequestLocal::SetConnected);
  return true;
}();
}  // namespace

}  // namespace kv
