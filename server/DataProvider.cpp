// The provider's request kinds: the dispatcher, the reading handlers, the
// statement handlers and the reply record (change lists: ChangeLists.cpp).
#include "server/DataProvider.h"

#include <array>
#include <cstdio>
#include <exception>
#include <string_view>

#include "core/ChunkStream.h"
#include "core/DatasetPacket.h"
#include "core/FileObject.h"
#include "core/MessageList.h"
#include "core/StreamPool.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"
#include "platform/rtl/ScopeExit.h"
#include "server/DataObject.h"
#include "server/LockStore.h"
#include "server/QueryPacket.h"
#include "server/ServerProps.h"
#include "server/SessionPool.h"
#include "server/TempFiles.h"
#include "server/User.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// The values double as indexes into kKinds, so a new kind needs its row at the same position
// there, and a case in the dispatcher's switch.
enum TRequestKind : int32_t {
  pkTable,
  pkQuery,
  pkExecSQL,
  pkStartTransaction,
  pkCommit,
  pkRollBack,
  pkInTransaction,
  pkPostChanges,
  pkExecProc,
  pkOpenProc,
  pkLocate,
  pkConnDB,
  pkDisconnDB,
  pkTblNames,
  pkApplyUpdBulk,
  pkExecSQLBulk,
  pkCount
};

// The kinds in lookup order with the refusal a read-only user gets (code 0:
// none). The provider itself refuses, so a refused request gets one reply.
struct TRequestKindInfo {
  const char* name;
  // Transact also answers with this code when a start, commit or rollback raises, so changing it
  // changes both replies.
  int32_t readOnlyCode;
  const char* readOnlyMsg;
};
// One row too many does not compile, but a missing row would leave a null name at the end for
// FindKind to compare.
constexpr std::array<TRequestKindInfo, pkCount> kKinds{{
    {"TABLE", 0, ""},
    {"QUERY", 0, ""},
    {"EXECSQL", kErrReadOnly, "Failed to SQL Update"},
    {"STARTTRANSACTION", kErrStartTransaction, "Failed to start Transaction"},
    {"COMMIT", kErrCommit, "Failed to Commit Transaction"},
    {"ROLLBACK", kErrRollback, "Failed to Rollback Transaction"},
    {"INTRANSACTION", 0, ""},
    {"POSTCHANGES", kErrApplyUpdates, "Failed to apply updates"},
    {"EXECPROC", 0, ""},
    {"OPENPROC", 0, ""},
    {"LOCATE", 0, ""},
    {"CONNDB", 0, ""},
    {"DISCONNDB", 0, ""},
    {"TBLNAMES", 0, ""},
    {"APPLYUPDBULK", kErrApplyUpdates, "Failed to apply updates"},
    {"EXECSQLBULK", kErrApplyUpdates, "Failed to apply updates"},
}};

// Ignores case. The -1 for an unknown type matches no case in HandleMessages and ends in its
// default branch.
int32_t FindKind(std::string_view aType) {
  for (int32_t i = 0; i < pkCount; ++i)
    if (SameText(kKinds[i].name, aType)) return i;
  return -1;
}

bool Debug(TkvUser* aUser) { return aUser->Options()->DebugMode(); }

// Sets R from a trapped exception; True when it must be raised again.
bool Trap(TkvUser* aUser, TkvResult& R, const std::string& aPrefix, int32_t aCode, const std::exception& E) {
  // The error reply is set whether or not the caller raises again, so R describes the failure even
  // when debug mode lets the exception go on.
  PutErrResult(R, aPrefix + E.what(), aCode);
  return Debug(aUser);
}

// The success reply: the user's own reply list, stamped with ID and RESULT.
TmList* Success(TkvUser* aUser, TkvResult& R) {
  R.Result = true;
  R.Reply = aUser->ReplyList();
  aUser->PrepareResult(R.Reply, true);
  return R.Reply;
}

// Stands in for operations that a concrete provider has to override. The "return false" after some
// of the calls is not reached; it only satisfies the return type.
void Raise() { throw EAbstractError("Abstract Error"); }

}  // namespace KV_UNIT
}  // namespace

// ---- the reply record -----------------------------------------------------------

void PutErrResult(TkvResult& R, const std::string& Msg, int32_t Code) {
  // Handlers also call this with an empty message and code 0 to start from a known state. TempFile
  // is deliberately outside the reset: a file that was already attached is still removed by
  // SendDBResult after a later error replaces the reply.
  R.Result = false;
  R.ErrCode = Code;
  R.Msg = Msg;
  R.Reply = nullptr;
  R.NoReply = false;
}

// Rethrows the exception being handled to learn its type, so it may only be called from inside a
// catch block; a bare throw with nothing in flight ends the program. For other exceptions it
// answers False and leaves R as it was, and the caller then writes its own error.
bool PutInflateRefusal(TkvResult& R) {
  try {
    throw;
  } catch (const EInflateLimitError&) {
    PutErrResult(R, kInvalidPacketMsg, kErrInvalidPacket);
    return true;
  } catch (...) { return false; }
}

// Ends a request: sends what R describes, then releases what R holds. A result with a reply list
// goes out as that list, one without as a bare success or error, and a list that Send refuses is
// replaced by the packet limit error. Nothing is sent to a stopped user or when NoReply is set,
// but the release below happens in those cases too.
void SendDBResult(TkvUser* aUser, TkvResult& R) {
  Quietly([&] {
    if (!aUser->GetStop() && !R.NoReply) {
      if (!R.Result) aUser->SendResult(false, R.Msg, R.ErrCode);
      else if (!R.Reply) aUser->SendResult(true, R.Msg, R.ErrCode);
      else if (!aUser->Send(R.Reply)) aUser->SendResult(false, "Max packet limit exceeded", kErrMaxPacket);
    }
  });
  // Success stores the user's own list here, which the user keeps; only a list from elsewhere is
  // deleted. Clearing the pointer and the file name afterwards makes a second call harmless for
  // both.
  if (R.Reply && R.Reply != aUser->ReplyList()) delete R.Reply;
  R.Reply = nullptr;
  if (!R.TempFile.empty()) std::remove(R.TempFile.c_str());
  R.TempFile.clear();
}

// ---- construction -----------------------------------------------------------------

TKvCustomDataProvider::TKvCustomDataProvider(TComponent* AOwner)
    : TKVBase(AOwner), sessionOnRequest_(this), externalResource_(this) {}

// The pool is notified while sessionPool_ still points to it, and only then is the reference
// dropped.
TKvCustomDataProvider::~TKvCustomDataProvider() {
  Quietly([&] { ClearSessionBuffer(); });
  Quietly([&] {
    if (sessionPool_) sessionPool_->NotifyServer(this, false);
  });
  SetSessionPool(nullptr);
}

void TKvCustomDataProvider::SetDefaultDatabase(const std::string& Value) { defaultDatabase_ = Trim(Value); }

void TKvCustomDataProvider::SetSessionPool(TKvSessionPool* Value) { SetComponentRef(this, sessionPool_, Value); }

void TKvCustomDataProvider::Notification(TComponent* AComponent, TOperation Operation) {
  TKVBase::Notification(AComponent, Operation);
  // Both kinds of reference are dropped when a component goes away, so that neither is left
  // pointing at a freed one.
  if (Operation != opRemove) return;
  if (AComponent == sessionPool_) sessionPool_ = nullptr;
  externalResource_.Forget(AComponent);
}

bool TKvCustomDataProvider::Designing() const { return ComponentState().Contains(csDesigning); }

// ---- virtual operations ---------------------------------------------------------------

void TKvCustomDataProvider::DoCreateDatabase(TkvUser*, const std::string&, const std::string&) { KV_UNIT::Raise(); }

void TKvCustomDataProvider::DoDataChanged(TkvUser* aUser) {
  if (OnDataChanged) OnDataChanged(aUser);
}

void TKvCustomDataProvider::OpenDataset(TDataSet* aDataset) {
  aDataset->Open();
  // Open may come back without raising and still leave the dataset inactive; that counts as a
  // failure here.
  if (!aDataset->Active()) throw Exception("Can not open dataset");
}

// The base ignores the paging arguments and opens the whole dataset, leaving the stream empty, so
// ReadDataset writes the page through WriteDatasetPage. An override that fills the stream gets it
// sent by WriteReadyPage instead, but must leave the dataset active, since OpenReadSource checks
// that afterwards.
void TKvCustomDataProvider::OpenQueryPage(TDataSet* aDataset, int32_t, int32_t, bool, std::shared_ptr<TStream>&,
                                          int32_t&) {
  OpenDataset(aDataset);
}

void TKvCustomDataProvider::DoSQLQuery(TkvUser*, TkvParams*, const std::string&, bool, TDataSet*&) { KV_UNIT::Raise(); }

void TKvCustomDataProvider::CloseDataset(TkvUser*, TObject* aDataset) {
  // A null pointer or an object that is not a dataset fails the cast and is ignored.
  if (auto* dataset = dynamic_cast<TDataSet*>(aDataset)) dataset->Close();
}

bool TKvCustomDataProvider::DoUpdateData(TkvUser*, TObject*, TkvParams*) {
  KV_UNIT::Raise();
  return false;
}
void TKvCustomDataProvider::SQLQuery(TkvUser*, TkvParams*, const std::string&, bool, TDataSet*&) { KV_UNIT::Raise(); }
// Null means that the provider has no direct rows to offer, and OpenReadSource then falls back to
// DoSQLQuery.
std::unique_ptr<TQueryRows> TKvCustomDataProvider::QueryRows(TkvUser*, TkvParams*, const std::string&, TDataSet*&) {
  return nullptr;
}
void TKvCustomDataProvider::OpenTable(TkvUser*, TkvParams*, const std::string&, const std::string&, bool, TDataSet*&) {
  KV_UNIT::Raise();
}
bool TKvCustomDataProvider::StartLock(TkvUser*, TDataSet*) {
  KV_UNIT::Raise();
  return false;
}
bool TKvCustomDataProvider::EndLock(TkvUser*, TDataSet*) {
  KV_UNIT::Raise();
  return false;
}

// Answers whether Locate found the record, with no locate options set. The key [7] is looked up as
// 7, while [7, 2] is passed on whole to match a field list such as "ID;NO".
bool TKvCustomDataProvider::FindKey(TkvUser*, TDataSet* aDataset, const std::string& aKeyFields,
                                    const Variant& aValue) {
  // A one-element key array locates on its element.
  if (aValue.IsArray() && aValue.HighBound() == 0) return aDataset->Locate(aKeyFields, aValue.GetElement(0), {});
  return aDataset->Locate(aKeyFields, aValue, {});
}

void TKvCustomDataProvider::SetRange(TkvUser*, TDataSet*, const std::string&, const Variant&, const Variant&) {
  KV_UNIT::Raise();
}
void TKvCustomDataProvider::SetFilter(TkvUser*, TDataSet*, const std::string&, TFilterOptions) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::ExecSQL(TkvUser*, TkvParams*, const std::string&, int32_t&) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::ExecProc(TkvUser*, TkvParams*, const std::string&) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::OpenProc(TkvUser*, TkvParams*, const std::string&, TDataSet*&) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::DisconnectSession(TkvUser*, TObject*, TObject*, TObject*) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::ConnectSession(TkvUser*, TObject*, TObject*, TObject*) { KV_UNIT::Raise(); }
bool TKvCustomDataProvider::isInTransaction(TkvUser*) {
  KV_UNIT::Raise();
  return false;
}
void TKvCustomDataProvider::StartTransaction(TkvUser*) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::Commit(TkvUser*) { KV_UNIT::Raise(); }
void TKvCustomDataProvider::RollBack(TkvUser*) { KV_UNIT::Raise(); }

// ---- helpers ---------------------------------------------------------------------------

void TKvCustomDataProvider::SetTableProp(TkvUser* aUser, TmList* aList, TDataSet* aDataset,
                                         const std::string& aIndexFields) {
  // A range is an array whose elements 0 and 1 are the two bounds. It is applied before the
  // filter, and either may be missing from the request.
  if (aList->Find("SETRANGE")) {
    const Variant range = aList->ReadArray("SETRANGE", Variant::Null());
    if (!range.IsNull()) SetRange(aUser, aDataset, aIndexFields, range.GetElement(0), range.GetElement(1));
  }
  const std::string filter = aList->ReadString("FILTER", "");
  if (filter.empty()) return;
  uint8_t bits = 0;
  if (aList->Find("FILTEROPTIONS")) aList->ReadBuffer("FILTEROPTIONS", &bits, 1);
  // Only the two lowest bits are taken from the client's byte, so 7 counts as 3; without
  // FILTEROPTIONS the options stay empty.
  SetFilter(aUser, aDataset, filter, TFilterOptions::FromBits(bits & 3u));
}

void TKvCustomDataProvider::SaveDatasetToStream(TDataSet* aDataset, TStream& aStream) {
  SaveDBToStream(nullptr, aDataset, aStream, 0, 0, "", true);
}

// Makes a new dataset through one of the data object's factories, not the cached one that its Get
// methods hand out. The factories are virtual, so the member pointer reaches the concrete
// provider's override. The answer is null when the user has no data object of this kind or the
// factory makes nothing, so callers have to check it.
std::unique_ptr<TDataSet> TKvCustomDataProvider::NewDataset(TkvUser* aUser,
                                                            std::unique_ptr<TObject> (TKVDBDataProvider::*aMake)()) {
  auto* data = dynamic_cast<TKVDBDataProvider*>(aUser->DataObject.get());
  if (!data) return nullptr;
  std::unique_ptr<TObject> object = (data->*aMake)();
  if (!object) return nullptr;
  // The cast runs while the smart pointer still owns the object, so it is freed if the cast
  // raises; ownership moves to the result only afterwards.
  auto* dataset = CheckedCast<TDataSet>(object.get());
  object.release();
  return std::unique_ptr<TDataSet>(dataset);
}

std::unique_ptr<TDataSet> TKvCustomDataProvider::CreateQuery(TkvUser* aUser) {
  return NewDataset(aUser, &TKVDBDataProvider::CreateQuery);
}
std::unique_ptr<TDataSet> TKvCustomDataProvider::CreateExecQuery(TkvUser* aUser) {
  return NewDataset(aUser, &TKVDBDataProvider::CreateExecQuery);
}
std::unique_ptr<TDataSet> TKvCustomDataProvider::CreateTable(TkvUser* aUser) {
  return NewDataset(aUser, &TKVDBDataProvider::CreateTable);
}
std::unique_ptr<TDataSet> TKvCustomDataProvider::CreateStoredProc(TkvUser* aUser) {
  return NewDataset(aUser, &TKVDBDataProvider::CreateStoredproc);
}

// True means that OnEndDataset was told about the dataset; False means there is no handler and the
// dataset is still the caller's concern.
bool TKvCustomDataProvider::EndDataset(TkvUser* aUser, TDataSet* aDataset) {
  if (!OnEndDataset) return false;
  OnEndDataset(this, aUser, false, "", nullptr, aDataset);
  return true;
}

// Inside a transaction no lock is started and the answer is simply True. DoUnLock asks the same
// question again, so the two calls pair up only if the transaction state is the same at both.
bool TKvCustomDataProvider::DoLock(TkvUser* aUser, TDataSet* aDataset) {
  if (isInTransaction(aUser)) return true;
  return StartLock(aUser, aDataset);
}

bool TKvCustomDataProvider::DoUnLock(TkvUser* aUser, TDataSet* aDataset) {
  if (isInTransaction(aUser)) return true;
  return EndLock(aUser, aDataset);
}

bool TKvCustomDataProvider::LockDataset(TkvUser* aUser, const std::string& aName, bool aLock) {
  TKavlon* server = aUser->Server();
  TKvLockBase* locker = server ? server->LockProp()->Locker() : nullptr;
  if (!locker) return false;
  // The provider's handle makes the lock name its own, so two providers can lock the same table
  // name independently: CUSTOMERS with the handle 2A (hex) becomes "CUSTOMERS@002A". Lock and
  // Unlock have to arrive at the same name and owner, which is why both go through this method.
  const std::string name = aName + "@" + IntToHex(HandleOf(static_cast<TObject*>(this)), 4);
  std::string owner = std::to_string(aUser->Id());
  if (owner.size() > 16) owner.resize(16);
  return aLock ? locker->Lock(name, owner, 0) : locker->Unlock(name, owner);
}

void TKvCustomDataProvider::DoBeforeWork(TkvUser* aUser, const std::string&) {
  if (OnBeforeWork) OnBeforeWork(this, aUser);
}

void TKvCustomDataProvider::DoAfterWork(TkvUser* aUser, const std::string&) {
  if (OnAfterWork) OnAfterWork(this, aUser);
}

// ---- the dispatcher ---------------------------------------------------------------------

bool TKvCustomDataProvider::SessionPerRequest(TkvUser* aUser) {
  // HandleMessages asks this before and after the request, and the answers can differ because the
  // request itself may set or clear the two options.
  return !aUser->PooledSession && sessionOnRequest_.Enabled() &&
         !aUser->Options()->HasOne({nusUserConnectDB, nusTransaction});
}

// Serves one request from start to end: obtains a session if this user works with one per request,
// runs the handler for the type, gives the session back, and leaves the outcome in aResult.
// DoAfterWork runs after refusals and trapped failures as well. Outside debug mode exceptions end
// up in aResult or are dropped; in debug mode they are held until the cleanup is done and then
// raised.
void TKvCustomDataProvider::HandleMessages(TkvUser* aUser, const std::string& aType, TmList* aList,
                                           TkvResult& aResult) {
  TkvResult& R = aResult;
  PutErrResult(R, "", 0);
  DoBeforeWork(aUser, aType);
  std::exception_ptr raised;
  bool dispatched = false;
  try {
    bool serve = !aUser->GetStop();
    if (serve && SessionPerRequest(aUser)) {
      if (!sessionOnRequest_.GetSession(aUser)) {
        PutErrResult(R, "Failed to obtain database connection", kErrDatabaseConnection);
        serve = false;
      } else if (!DoOpenSession(aUser)) {
        // GetSession has already succeeded here, so each early exit from this point has to return
        // the session itself: the cleanup further down runs only for dispatched requests.
        sessionOnRequest_.ReturnSession(aUser);
        PutErrResult(R, "Failed to connect database connection", kErrDatabaseConnection);
        serve = false;
      } else if (aUser->GetStop()) {
        // The user may have been stopped while the session was being opened; it is closed and
        // returned without running the request.
        DoCloseSession(aUser);
        sessionOnRequest_.ReturnSession(aUser);
        serve = false;
      }
    }
    if (serve) {
      // Set before the handler runs, so that the session is also given back when the handler
      // raises.
      dispatched = true;
      const int32_t kind = KV_UNIT::FindKind(aType);
      try {
        // Checked before the switch, so a refused request reaches no handler. Unknown kinds are -1
        // and must be tested first, since they index nothing.
        if (kind >= 0 && KV_UNIT::kKinds[kind].readOnlyCode != 0 && aUser->UserInfo().ReadOnly) {
          PutErrResult(R, KV_UNIT::kKinds[kind].readOnlyMsg, KV_UNIT::kKinds[kind].readOnlyCode);
        } else {
          switch (kind) {
            case KV_UNIT::pkTable: ExecTable(aUser, aList, R); break;
            case KV_UNIT::pkQuery: ExecSelectSQL(aUser, aList, R); break;
            case KV_UNIT::pkExecSQL: ExecUpdateSQL(aUser, aList, R); break;
            case KV_UNIT::pkStartTransaction:
            case KV_UNIT::pkCommit:
            case KV_UNIT::pkRollBack:
            case KV_UNIT::pkInTransaction:
            case KV_UNIT::pkConnDB:
            case KV_UNIT::pkDisconnDB: Transact(aUser, kind, R); break;
            case KV_UNIT::pkPostChanges: ExecPostChanges(aUser, aList, R); break;
            case KV_UNIT::pkExecProc: ExecuteProc(aUser, aList, R); break;
            case KV_UNIT::pkOpenProc: ExecuteOpenProc(aUser, aList, R); break;
            case KV_UNIT::pkLocate: ExecLocate(aUser, aList, R); break;
            case KV_UNIT::pkTblNames: ExecTableNames(aUser, aList, R); break;
            case KV_UNIT::pkApplyUpdBulk: DoPostChangesBulk(aUser, aList, R); break;
            case KV_UNIT::pkExecSQLBulk: DoExecSQLBulk(aUser, aList, R); break;
            default: R.Result = false; break;  // not a provider kind: code 0
          }
        }
      } catch (const std::exception& E) {
        // The inflate refusal has its own reply and is not raised again, not even in debug mode.
        // For the rest, a throw here lands in the outer catch, which keeps the exception for the
        // end.
        if (!PutInflateRefusal(R) && KV_UNIT::Trap(aUser, R, "Failed to finish database work - ", kErrDatabaseWork, E))
          throw;
      }
    }
  } catch (...) {
    if (KV_UNIT::Debug(aUser)) raised = std::current_exception();
  }
  // A session opened for this request closes with it, unless the request
  // left the user in a transaction or an explicit connection.
  if (dispatched) {
    try {
      // Evaluated afresh on purpose. STARTTRANSACTION has just set nusTransaction, so the answer
      // is now False and the session stays open for the requests that follow. COMMIT came in with
      // the option set and obtained no session, but has now cleared it, so the session kept since
      // the start is closed here.
      if (SessionPerRequest(aUser)) {
        DoCloseSession(aUser);
        sessionOnRequest_.ReturnSession(aUser);
      }
    } catch (...) {
      // The first exception wins: an error while closing must not hide the one that the request
      // raised.
      if (KV_UNIT::Debug(aUser) && !raised) raised = std::current_exception();
    }
  }
  DoAfterWork(aUser, aType);
  if (raised) std::rethrow_exception(raised);
}

// Handles the kinds that concern the connection or the transaction and not data. The first switch
// finishes the three that need no transaction support; start, commit and rollback go on below it,
// where the database acts first and the bookkeeping follows only if that succeeded.
void TKvCustomDataProvider::Transact(TkvUser* aUser, int32_t aKind, TkvResult& R) {
  TkvServerUserOptions* options = aUser->Options();
  switch (aKind) {
    case KV_UNIT::pkInTransaction:
      R.Result = SupportTransaction() && isInTransaction(aUser);
      R.ErrCode = -1;
      return;
    case KV_UNIT::pkConnDB:
      if (aUser->EnterSession(false)) {
        R.Result = true;
        // Keeps SessionPerRequest False from now on, so the connection outlives this request until
        // DISCONNDB clears the option.
        options->Include(nusUserConnectDB);
      } else {
        PutErrResult(R, "Failed to obtain database", kErrDatabaseWork);
      }
      return;
    case KV_UNIT::pkDisconnDB:
      // SendDBResult sends nothing for this kind, so the False left in R.Result does not reach the
      // client.
      R.NoReply = true;
      aUser->LeaveSession();
      options->Exclude(nusUserConnectDB);
      return;
    default: break;
  }
  // Without transaction support the answer is a plain False with no message, and the provider's
  // operations are not called.
  if (!SupportTransaction()) {
    R.Result = false;
    R.ErrCode = -1;
    return;
  }
  try {
    if (aKind == KV_UNIT::pkStartTransaction) StartTransaction(aUser);
    else if (aKind == KV_UNIT::pkCommit) Commit(aUser);
    else RollBack(aUser);
  } catch (const std::exception& E) {
    const char* prefix = aKind == KV_UNIT::pkStartTransaction ? "Failed to start Transaction. "
                         : aKind == KV_UNIT::pkCommit         ? "Faied to execute Commit. "
                                                              : "Failed to execute Rollback. ";
    if (KV_UNIT::Trap(aUser, R, prefix, KV_UNIT::kKinds[aKind].readOnlyCode, E)) throw;
    return;
  }
  // Reached only after the operation succeeded. A commit that raised returns above with
  // nusTransaction still set, so the user keeps the session and can still roll back.
  if (sessionOnRequest_.Enabled()) {
    if (aKind == KV_UNIT::pkStartTransaction) options->Include(nusTransaction);
    else options->Exclude(nusTransaction);
  }
  // The pool hears of the change only once the database has carried it out, so a failed start or
  // commit does not alter its view.
  if (GetSharedSession() && aUser->PooledSession) {
    if (aKind == KV_UNIT::pkStartTransaction) sessionPool_->StartTransaction(aUser);
    else if (aKind == KV_UNIT::pkCommit) sessionPool_->Commit(aUser);
    else sessionPool_->RollBack(aUser);
  }
  R.Result = true;
  R.ErrCode = -1;
}

// ---- reading handlers ----------------------------------------------------------------------

// How QUERY, TABLE and OPENPROC differ.
struct TKvCustomDataProvider::TReadKind {
  TkvDataRequestType type;
  const char* command;  // the item naming the statement, table or procedure
  bool events;          // OnBeginDataset / OnEndDataset
  const char* refused;  // kErrCursor when OnPrepareDataset refuses
  // Used when nobody supplied a dataset, whereas refused is for a handler that said no.
  int32_t noDatasetCode;
  const char* noDatasetMsg;
  const char* openFailed = nullptr;  // kErrOpenTableHandle prefix when opening raises (TABLE only)
  int32_t loadCode;                  // not active, or packet not written
  const char* loadMsg;
  // False keeps the page in memory even when the server's options allow temporary files.
  bool tempFiles;
  int32_t trapCode = 0;  // 0: other exceptions are dropped
  const char* trapMsg = "";
};

// One read request: what it asks for, and what serves it.
struct TKvCustomDataProvider::TReadState {
  // Lives for one ReadDataset call: OpenReadSource fills it, one of the three page writers reads
  // it, and ReadDataset releases what it refers to.
  std::string command, indexFields, fields;
  int32_t readCount = 0, page = 0;
  bool blob = true;
  TkvParams params;
  // Not deleted by the read code: it is given back through CloseDataset, or through OnEndDataset
  // when fromEvent is set.
  TDataSet* dataset = nullptr;
  bool fromEvent = false;              // the dataset is OnBeginDataset's
  std::unique_ptr<TQueryRows> direct;  // a plain query page written from the driver's rows
  bool plain = false;                  // a QUERY page without range, filter or field list
  std::shared_ptr<TStream> ready;      // the page as the provider handed it over
  int32_t readyCount = 0;              // its TOTALCOUNT
};

namespace {
namespace KV_UNIT {
constexpr const char* kInvalidHandle = "Invalid SQL Table handle.\r\n";

// A page written to a private file when the server's options ask for one:
// the reply refers to the file, whose sender deletes it once sent.
struct TPageFile {
  // Leaves file null when the kind, the server or its options do not allow one; the page writers
  // test that pointer to choose between file and memory.
  TPageFile(TkvUser* aUser, bool aAllowed) {
    TKavlon* server = aUser->Server();
    if (aAllowed && server && server->PacketOptions()->EnableTempFile())
      file = kvCreateTempFile(server->PacketOptions()->PreparedFolder(), aUser->Id(), name);
  }
  // Requires a file. Deletion on free is turned off because this object is gone when the page
  // writer returns, before the reply is sent; from here on R.TempFile makes SendDBResult
  // responsible for removing it.
  void Attach(TmList* aReply, TkvResult& R) {
    file->SetDeleteOnFree(false);
    aReply->WriteFileRef("DATA", name);
    R.TempFile = name;
  }
  std::unique_ptr<TFileObject> file;
  std::string name;
};
}  // namespace KV_UNIT
}  // namespace

void TKvCustomDataProvider::ExecSelectSQL(TkvUser* aUser, TmList* aList, TkvResult& R) {
  static const TReadKind kind{.type = rtSelectSQL,
                              .command = "SQL",
                              .events = true,
                              .refused = "Create select cursor is rejected",
                              .noDatasetCode = kErrCursor,
                              .noDatasetMsg = "Can not create select cursor on server",
                              .loadCode = kErrLoadPage,
                              .loadMsg = "Error on loading page",
                              .tempFiles = true,
                              .trapCode = kErrQueryData,
                              .trapMsg = "Error on query data.\r\n"};
  ReadDataset(aUser, aList, R, kind);
}

// This kind has no trapCode, so an exception other than one from opening the dataset leaves an
// empty failure with code 0 and is not raised again, even in debug mode.
void TKvCustomDataProvider::ExecTable(TkvUser* aUser, TmList* aList, TkvResult& R) {
  static const TReadKind kind{.type = rtTable,
                              .command = "TABLENAME",
                              .events = true,
                              .refused = "Can not open table on server",
                              .noDatasetCode = kErrOpenTable,
                              .noDatasetMsg = "Can not open table on server",
                              .openFailed = "Can not open table handle. ",
                              .loadCode = kErrStreamData,
                              .loadMsg = "Can not stream database",
                              .tempFiles = false};
  ReadDataset(aUser, aList, R, kind);
}

// With events off, OnBeginDataset is not asked and the dataset comes from OpenProc alone.
void TKvCustomDataProvider::ExecuteOpenProc(TkvUser* aUser, TmList* aList, TkvResult& R) {
  static const TReadKind kind{.type = rtOpenProc,
                              .command = "PROCNAME",
                              .events = false,
                              .refused = "Can not open procedure on server",
                              .noDatasetCode = kErrOpenProc,
                              .noDatasetMsg = "Invalid procedure handle",
                              .loadCode = kErrStreamData,
                              .loadMsg = "Error on loading page",
                              .tempFiles = true,
                              .trapCode = kErrOpenProc,
                              .trapMsg = "Error on query data - "};
  ReadDataset(aUser, aList, R, kind);
}

// The common path of QUERY, TABLE and OPENPROC: open a source, write one page of it into the
// reply, then give the source back. Exceptions are held in raised until the dataset has been
// released, so a failure in either half does not leave it open.
void TKvCustomDataProvider::ReadDataset(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind) {
  PutErrResult(R, "", 0);
  TReadState st;
  st.command = aList->ReadString(aKind.command, "");
  st.indexFields = aKind.type == rtTable ? aList->ReadString("INDEXFIELDS", "") : "";
  std::exception_ptr raised;
  try {
    if (OpenReadSource(aUser, aList, R, aKind, st)) {
      // The order matters: direct rows and a ready stream also come with a dataset, so the plain
      // dataset writer has to be the last choice.
      if (st.direct) WriteDirectPage(aUser, R, aKind, st);
      else if (st.ready) WriteReadyPage(aUser, R, aKind, st);
      else WriteDatasetPage(aUser, aList, R, aKind, st);
    }
  } catch (const std::exception& E) {
    if (aKind.trapCode == 0) PutErrResult(R, "", 0);
    else if (KV_UNIT::Trap(aUser, R, aKind.trapMsg, aKind.trapCode, E)) raised = std::current_exception();
  } catch (...) {
    if (aKind.trapCode == 0) PutErrResult(R, "", 0);
    else raised = std::current_exception();
  }
  // The rows may still hold the query's statement: gone before the query.
  st.direct.reset();
  if (st.dataset) {
    try {
      // Runs only when there is a dataset, and before the dataset is closed or handed back to its
      // event.
      if (OnUnprepareDataset) OnUnprepareDataset(aUser, aKind.type);
      if (!st.fromEvent) CloseDataset(aUser, st.dataset);
      else if (!Designing() && OnEndDataset)
        OnEndDataset(this, aUser, aKind.type == rtSelectSQL, st.command, &st.params, st.dataset);
    } catch (...) {
      // An error from the cleanup is kept only if nothing failed earlier. Unlike the traps above
      // this does not depend on debug mode: HandleMessages catches it and replaces even a finished
      // page with a failure.
      if (!raised) raised = std::current_exception();
    }
  }
  if (raised) std::rethrow_exception(raised);
}

// Reads the request, finds a dataset for it and opens it. True means that a page can be written.
// On False R already holds the error, or the user was stopped and there is nothing to answer. A
// dataset that was obtained stays in st in either case, for ReadDataset to release.
bool TKvCustomDataProvider::OpenReadSource(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind,
                                           TReadState& st) {
  st.readCount = aList->ReadInteger("READCOUNT", 0);
  st.page = aList->ReadInteger("PAGE", 0);
  st.fields = aList->ReadString("FIELDS", "");
  st.params.ReadFromTmList("PARAMS", *aList);
  st.blob = aList->ReadBoolean("BLOB", true);
  if (aKind.events && !Designing() && OnBeginDataset) {
    OnBeginDataset(this, aUser, aKind.type == rtSelectSQL, st.command, st.indexFields, &st.params, st.dataset);
    st.fromEvent = st.dataset != nullptr;
  }
  if (OnPrepareDataset) {
    bool ok = true;
    OnPrepareDataset(aUser, &st.params, st.command, aKind.type, ok);
    // The dataset may already have come from OnBeginDataset at this point; it stays in st and is
    // still handed back.
    if (!ok) return PutErrResult(R, aKind.refused, kErrCursor), false;
  }
  if (!st.dataset) {
    if (aKind.type == rtSelectSQL) {
      try {
        // The direct and ready writers know nothing of ranges, filters or field lists, since only
        // WriteDatasetPage applies them. A request with one of these must therefore not take the
        // short ways. The flag also stays False for a dataset from the event.
        st.plain = st.fields.empty() && !aList->Find("SETRANGE") && aList->ReadString("FILTER", "").empty();
        if (st.plain) st.direct = QueryRows(aUser, &st.params, st.command, st.dataset);
        if (!st.direct) DoSQLQuery(aUser, &st.params, st.command, false, st.dataset);
      } catch (const std::exception& E) {
        if (st.dataset) CloseDataset(aUser, st.dataset);
        if (KV_UNIT::Trap(aUser, R, KV_UNIT::kInvalidHandle, kErrCursor, E)) throw;
        return false;
      }
    } else if (aKind.type == rtTable) {
      OpenTable(aUser, &st.params, st.command, st.indexFields, false, st.dataset);
    } else {
      OpenProc(aUser, &st.params, st.command, st.dataset);
    }
  }
  // This holds for direct rows too: a provider whose QueryRows answers with rows must also set the
  // dataset, or the request fails here.
  if (!st.dataset) return PutErrResult(R, aKind.noDatasetMsg, aKind.noDatasetCode), false;
  // Direct rows do not need an open dataset, and one from the event may be open already.
  if (!st.direct && !st.dataset->Active()) {
    if (aUser->GetStop()) return false;
    if (aKind.type == rtOpenProc) {
      // Not guarded here: an exception goes up to ReadDataset and gets this kind's trapMsg and
      // trapCode, while the other two kinds answer in the handler below.
      OpenDataset(st.dataset);
    } else {
      try {
        if (st.plain) OpenQueryPage(st.dataset, st.page, st.readCount, st.blob, st.ready, st.readyCount);
        else OpenDataset(st.dataset);
      } catch (const std::exception& E) {
        CloseDataset(aUser, st.dataset);
        // Only TABLE sets openFailed and so gets its own message and code; a QUERY that fails to
        // open answers as an invalid cursor.
        if (aKind.openFailed) PutErrResult(R, aKind.openFailed + std::string(E.what()), kErrOpenTableHandle);
        else PutErrResult(R, KV_UNIT::kInvalidHandle + std::string(E.what()), kErrCursor);
        return false;
      }
    }
    if (!st.dataset->Active()) return PutErrResult(R, aKind.loadMsg, aKind.loadCode), false;
  }
  // Opening can take long, so the stop is checked once more before a page is written.
  return !aUser->GetStop();
}

// Writes the page straight from the driver's rows. The success reply is prepared only after
// WritePacket has worked, so a failure leaves just the error in R.
void TKvCustomDataProvider::WriteDirectPage(TkvUser* aUser, TkvResult& R, const TReadKind& aKind, TReadState& st) {
  // To a private file when the options say so, else to chunks of memory
  // (a private file past the spill size) that the reply is sent from.
  KV_UNIT::TPageFile file(aUser, aKind.tempFiles);
  std::shared_ptr<TChunkStream> chunks;
  if (!file.file) {
    const TKvPacketOptions* options = aUser->Server() ? aUser->Server()->PacketOptions() : nullptr;
    chunks = std::make_shared<TChunkStream>(options ? options->ReplySpillSize() : 0,
                                            options ? options->PreparedFolder() : std::string());
  }
  TStream& stream = file.file ? static_cast<TStream&>(*file.file) : *chunks;
  bool written;
  try {
    written = st.direct->WritePacket(aUser, stream, st.page, st.readCount, st.blob);
  } catch (const std::exception& E) {
    // The driver's rows failed while read: answered as a query that failed.
    if (KV_UNIT::Trap(aUser, R, KV_UNIT::kInvalidHandle, kErrCursor, E)) throw;
    return;
  }
  // False without an exception means that no packet was written, which is answered with the kind's
  // load error.
  if (!written) return PutErrResult(R, aKind.loadMsg, aKind.loadCode);
  TmList* reply = KV_UNIT::Success(aUser, R);
  reply->WriteInteger("TOTALCOUNT", st.direct->RecordCount());
  stream.SetPosition(0);
  // The reply takes over a share in the chunks, so they outlive this method and can be read while
  // the reply is being sent.
  if (chunks) reply->WriteStreamSource("DATA", std::move(chunks));
  else file.Attach(reply, R);
}

// Sends a page that the provider built while opening. Its TOTALCOUNT comes from the provider as
// well, since the dataset was not read here.
void TKvCustomDataProvider::WriteReadyPage(TkvUser* aUser, TkvResult& R, const TReadKind& aKind, TReadState& st) {
  KV_UNIT::TPageFile file(aUser, aKind.tempFiles);
  // The provider may have left the position at the end; both the copy to the file and the reply
  // start from the beginning.
  st.ready->SetPosition(0);
  if (file.file) file.file->CopyFrom(*st.ready, st.ready->Size());
  TmList* reply = KV_UNIT::Success(aUser, R);
  reply->WriteInteger("TOTALCOUNT", st.readyCount);
  st.ready->SetPosition(0);
  if (file.file) file.Attach(reply, R);
  else reply->WriteStreamSource("DATA", std::move(st.ready));
}

void TKvCustomDataProvider::WriteDatasetPage(TkvUser* aUser, TmList* aList, TkvResult& R, const TReadKind& aKind,
                                             TReadState& st) {
  // Must come before the saving, so that the page number and the read count apply to the rows left
  // by the range and the filter.
  SetTableProp(aUser, aList, st.dataset, st.indexFields);
  KV_UNIT::TPageFile file(aUser, aKind.tempFiles);
  TPooledStream memory;
  // The memory stream is borrowed for this call only, so it goes to the reply through WriteStream
  // below and not as a source to be read later.
  TStream& stream = file.file ? static_cast<TStream&>(*file.file) : *memory.get();
  if (!SaveDBToStream(aUser, st.dataset, stream, st.page, st.readCount, st.fields, st.blob))
    return PutErrResult(R, aKind.loadMsg, aKind.loadCode);
  TmList* reply = KV_UNIT::Success(aUser, R);
  reply->WriteInteger("TOTALCOUNT", st.dataset->RecordCount());
  stream.SetPosition(0);
  if (file.file) file.Attach(reply, R);
  else reply->WriteStream("DATA", &stream);
}

// Opens a table, moves to one record and answers with the records from there. It traps nothing
// itself: an exception passes through after the dataset is released, and HandleMessages turns it
// into the reply.
void TKvCustomDataProvider::ExecLocate(TkvUser* aUser, TmList* aList, TkvResult& R) {
  PutErrResult(R, "", 0);
  const bool blob = aList->ReadBoolean("BLOB", true);
  const std::string fields = aList->ReadString("FIELDS", "");
  const std::string tableName = aList->ReadString("TABLENAME", "");
  const Variant keys = aList->ReadArray("DATA", Variant::Null());
  int32_t readCount = aList->ReadInteger("READCOUNT", 1);
  const int32_t direct = aList->ReadInteger("DIRECT", 0);
  const int32_t topBottom = aList->ReadInteger("TOPBTM", 0);
  const int32_t option = aList->ReadInteger("LOCOPTION", 0);
  TLocateOptions options;
  // The option is a combination: 1 ignores case, 2 allows a partial key, 3 does both, and other
  // values do neither.
  if (option == 1 || option == 3) options.Include(loCaseInsensitive);
  if (option == 2 || option == 3) options.Include(loPartialKey);

  TDataSet* dataset = nullptr;
  bool fromEvent = false;
  TPooledStream stream;
  // Called on the way out with or without an exception, so the dataset is closed, or given back to
  // the event, exactly once.
  auto finish = [&] {
    if (!dataset) return;
    if (!fromEvent) CloseDataset(aUser, dataset);
    else if (!Designing() && OnEndDataset) OnEndDataset(this, aUser, false, tableName, nullptr, dataset);
  };
  try {
    if (!Designing() && OnBeginDataset) {
      OnBeginDataset(this, aUser, false, tableName, "", nullptr, dataset);
      fromEvent = dataset != nullptr;
    }
    if (!dataset) OpenTable(aUser, nullptr, tableName, "", false, dataset);
    if (!dataset) {
      PutErrResult(R, "Can not create table on server", kErrOpenTableHandle);
    } else {
      if (!dataset->Active()) OpenDataset(dataset);
      bool found = true;
      // One way of moving is used, in this order: FIELDS with the key values, then TOPBTM, then
      // DIRECT. With none of them the records are read from where the dataset stands.
      if (!fields.empty()) {
        found = dataset->Locate(fields, keys, options);
      } else if (topBottom > 0) {
        dataset->First();
      } else if (topBottom < 0) {
        dataset->Last();
        // There is nothing after the last record, so a request with TOPBTM -1 and READCOUNT 10
        // reads just one.
        readCount = 1;
      } else if (direct != 0) {
        dataset->MoveBy(direct);  // stops at either end
      }
      if (!found) {
        // Not finding the record is no error: the reply is a success with a count of 0 and no
        // DATA.
        KV_UNIT::Success(aUser, R)->WriteInteger("TOTALCOUNT", 0);
      } else if (!SaveDBRecordToStream(dataset, *stream, readCount, "", blob)) {
        PutErrResult(R, "Reading Database Error", kErrStreamData);
      } else {
        TmList* reply = KV_UNIT::Success(aUser, R);
        reply->WriteInteger("TOTALCOUNT", dataset->RecordCount());
        reply->WriteStream("DATA", stream.get());
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Only the provider's lookup is inside the try, so the success reply is not started until the
// names are there.
void TKvCustomDataProvider::ExecTableNames(TkvUser* aUser, TmList* aList, TkvResult& R) {
  std::string names;
  try {
    names = GetTableNames(aUser, aList, aList->ReadBoolean("ISPROCNAME", false), aList->ReadBoolean("SYSTBL", false));
  } catch (const std::exception& E) {
    if (KV_UNIT::Trap(aUser, R, "", kErrTableNames, E)) throw;
    return;
  }
  KV_UNIT::Success(aUser, R)->WriteString("DATA", names);
}

// ---- statement handlers -----------------------------------------------------------------------

void TKvCustomDataProvider::ExecStatement(TkvUser* aUser, TmList* aList, TkvResult& R, bool aProc) {
  const TkvDataRequestType type = aProc ? rtExecProc : rtExecSQL;
  std::string text = aList->ReadString(aProc ? "PROCNAME" : "SQL", "");
  TkvParams params;
  params.ReadFromTmList("PARAMS", *aList);
  std::exception_ptr raised;
  try {
    bool ok = true;
    if (OnPrepareDataset) OnPrepareDataset(aUser, &params, text, type, ok);
    if (!ok) {
      PutErrResult(R, aProc ? "Can not execute procedure on server" : "Can not exceute cursor on server", kErrCursor);
    } else if (aProc) {
      ExecProc(aUser, &params, text);
      // Reached only when the procedure did not raise, so a failed call does not report changed
      // data.
      DoDataChanged(aUser);
      TmList* reply = KV_UNIT::Success(aUser, R);
      // The parameters go back with the reply, so values that the procedure stored in them reach
      // the client.
      if (params.Count() > 0) params.AddToTmList("PARAMS", *reply);
    } else {
      int32_t rows = 0;
      bool done = false;
      // A handler that sets done replaces ExecSQL. The row count it stored is still reported, but
      // DoDataChanged is then not called.
      if (OnExecSQL) OnExecSQL(this, aUser, text, &params, rows, done);
      if (!done) {
        ExecSQL(aUser, &params, text, rows);
        DoDataChanged(aUser);
      }
      KV_UNIT::Success(aUser, R)->WriteInteger("DATA", rows);
    }
  } catch (const std::exception& E) {
    if (KV_UNIT::Trap(aUser, R, aProc ? "Can not execute procedure. " : "Can not execute SQL.",
                      aProc ? kErrExecProc : kErrExecSQL, E))
      raised = std::current_exception();
  }
  // Comes after a refusal or a trapped failure as well, which is why the exception is held above
  // and raised only on the next line.
  if (OnUnprepareDataset) OnUnprepareDataset(aUser, type);
  if (raised) std::rethrow_exception(raised);
}

}  // namespace kv
