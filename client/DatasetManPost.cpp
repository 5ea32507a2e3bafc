// The posting side of the client datasets: the pending changes of the memory
// table reach the server as POSTCHANGES (the whole list or one record, in a
// server transaction or not), one record at a time under UpdateOnChange, as a
// delta stream for later, and as the parts of the request's bulk kinds.
#include "client/DatasetMan.h"
#include "client/DatasetManRoad.h"
#include "client/Request.h"
#include "memtable/KvMemCursor.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

constexpr const char* kClosed = "Kavlon: Can not perform this operation on closed dataset (PostChanges)";
constexpr const char* kFailed = "Kavlon: Failed to update server data (PostChanges)\r\n";
constexpr const char* kTransFailed = "Kavlon: Failed to update server data (PostChangesTransaction)\r\n";
constexpr const char* kNotConnected =
    "Kavlon: Request is not connected to server; the changes stay pending (PostChanges)";
constexpr const char* kBriefcase =
    "Kavlon: Request is in briefcase mode; the changes stay pending. Post them after DisableBriefcase, "
    "or save them with SaveToDeltaStream and send that with UpdateServerFromDeltaStream (PostChanges)";

// A key whose every value is Null identifies no stored record; an empty key
// (no KeyField) is left to the server, which inserts without one.
bool NullKey(const Variant& aKey) {
  if (!aKey.IsArray()) return aKey.IsNull();
  const int32_t low = aKey.LowBound(), high = aKey.HighBound();
  if (high < low) return false;
  for (int32_t i = low; i <= high; ++i)
    if (!aKey.GetElement(i).IsNull()) return false;
  return true;
}

}  // namespace KV_UNIT
}  // namespace

// ---- whole lists and single records ---------------------------------------------------

bool TDatasetMan::PostChanges(bool ALocalCommit) { return CustomPostChanges(ALocalCommit, false, false); }

bool TDatasetMan::ApplyRecordUpdates(bool ASingleRecord, bool AForceInsert) {
  return CustomPostChanges(true, ASingleRecord, AForceInsert);
}

bool TDatasetMan::CustomPostChanges(bool ALocalCommit, bool ASingleRecord, bool AForceInsert) {
  if (!Active()) throw KvException(KV_UNIT::kClosed);
  return SendChanges(ALocalCommit, ASingleRecord, AForceInsert, false, KV_UNIT::kFailed);
}

bool TDatasetMan::PostChangesTransaction(bool ASingleRecord) {
  return SendChanges(true, ASingleRecord, false, true, KV_UNIT::kTransFailed);
}

bool TDatasetMan::PostChangesInTransaction() {
  if (!PostChanges(false)) return false;
  if (request_) request_->InPostChange(this);
  return true;
}

bool TDatasetMan::SendChanges(bool ALocalCommit, bool ASingleRecord, bool AForceInsert, bool ATransact,
                              const char* AFailure) {
  TUpdateStatus status = usUnmodified;
  if (!ASingleRecord) {
    if (State() == dsEdit || State() == dsInsert) Post();
  } else {
    const TUpdateStatus current = UpdateStatus();
    if (AForceInsert) status = usInserted;
    else if (current != usUnmodified) status = current;
    else if (State() == dsInsert) status = usInserted;
    else if (State() == dsEdit) status = usModified;
    else return true;
  }
  // Without a request the dataset is a local one; with nothing to post there
  // is nothing to send, connected or not.
  if (!request_ || (!ASingleRecord && !NeedToSave())) {
    if (!ASingleRecord && ALocalCommit) ApplyLocalUpdates();
    return true;
  }
  if (!CanReachServer(AFailure)) return false;

  TmList changes;
  bool result = true;
  if (!ASingleRecord) result = GetChanges(changes);
  else if (!GetRecordChangeValue(changes, status)) return true;
  if (changes.Count() == 0) return result;
  // A posted record is committed alone once the server took it; one still
  // being edited is not in the log yet.
  PKvMemRecord record = ASingleRecord && State() == dsBrowse && !IsEmpty() ? BufferRecord(ActiveBuffer()) : nullptr;

  bool sent;
  {
    TDsmRequestHold hold(request_);
    TmList& list = RequestList();
    list.Clear();
    lastRequestId_ = request_->NewID();
    list.WriteInteger("ID", lastRequestId_);
    list.WriteInteger("OBJID", serverCursorId_);
    list.WriteString("TYPE", "POSTCHANGES");
    list.WriteString("TABLENAME", TableName());
    list.WriteString("INDEXFIELDS", KeyField());
    if (ATransact) list.WriteBoolean("TRANSACT", true);
    list.WriteList("DATA", changes);
    changes.Clear();
    sent = request_->Request(&changes, this);
  }
  if (!sent) {
    if (!Silent()) throw KvException(DsmError(AFailure, request_));
    return false;
  }
  if (result && ALocalCommit) {
    if (!ASingleRecord) ApplyLocalUpdates();
    else if (record) CommitOne(record);
  }
  return result;
}

bool TDatasetMan::CanReachServer(const char* AFailure) {
  const bool briefcase = request_->HasOption(doBriefcase);
  if (!briefcase && request_->HasOption(doAutoConnect) && !request_->Connected()) request_->Open(false);
  if (!briefcase && request_->Connected()) return true;
  request_->SetLastError(briefcase ? KV_UNIT::kBriefcase : KV_UNIT::kNotConnected);
  if (!Silent()) throw KvException(DsmError(AFailure, request_));
  return false;
}

bool TDatasetMan::GetRecordChangeValue(TmList& List, TUpdateStatus Status) {
  if (Status == usUnmodified) return true;
  Variant key;
  KeyValueToVariant(key);
  if (KV_UNIT::NullKey(key)) {
    if (Silent()) return false;
    throw KvException("Kavlon: Invalid Key value (PostChange(1))");
  }
  Variant change;
  getRecordChange(this, key, change, Status);
  // A record with nothing to send makes no item, as in the whole list.
  if (!change.IsNull()) List.WriteArray("0", change);
  return true;
}

void TDatasetMan::CommitOne(PKvMemRecord ARecord) {
  const bool gone = ARecord->Status == vusDeleted;
  Cursor()->CommitRecord(ARecord);
  // A deleted record shown (ShowDeleted) leaves the view now.
  if (gone) {
    if (State() == dsBrowse) ReloadVisible();
    CursorChanged();
  }
  DecChangeCount();
}

// ---- one record at a time (UpdateOnChange) ----------------------------------------------

void TDatasetMan::UpdateServerBefore(bool ADelete) {
  afterChange_ = TAfterChange::None;
  changedRecord_ = nullptr;
  if (!updateOnChange_) return;
  // Without a request the dataset is a local one: each change commits the log.
  if (!request_) {
    afterChange_ = TAfterChange::WholeLog;
    return;
  }
  // Not connected: the change stays pending for a later PostChanges.
  if (!request_->Connected()) return;
  const char* where = ADelete ? "(DoBeforeDelete)" : "(DoBeforePost)";
  if (KeyField().empty() && (ADelete || State() == dsEdit)) {
    if (Silent()) Abort();
    throw KvException(std::string("Kavlon: KeyField is not defined ") + where);
  }
  TUpdateStatus status = ADelete ? usDeleted : State() == dsInsert ? usInserted : usModified;
  if (OnUpdateServer) OnUpdateServer(this, status);
  bool taken = true;
  if (status != usUnmodified) {
    TmList changes;
    if (!GetRecordChangeValue(changes, status)) return;  // a Null key, silently: stays pending
    if (changes.Count() > 0) {
      TDsmRequestHold hold(request_);
      TmList& list = RequestList();
      list.Clear();
      list.WriteString("TYPE", "POSTCHANGES");
      const int32_t id = request_->NewID();
      lastRequestId_ = id;
      if (ADelete) {
        list.WriteString("TABLENAME", TableName());
        list.WriteInteger("ID", id);
        list.WriteString("INDEXFIELDS", KeyField());
        list.WriteList("DATA", changes);
      } else {
        list.WriteList("DATA", changes);
        list.WriteInteger("ID", id);
        list.WriteString("TABLENAME", TableName());
        list.WriteString("INDEXFIELDS", KeyField());
      }
      taken = request_->SendAndWait(nullptr, id, 0);
    }
  }
  if (!taken) {
    // A refused post stays in edit or insert state; a refused delete goes on
    // locally (silently) and stays pending.
    if (!Silent())
      throw KvException(DsmError(ADelete ? "Kalvon: Can not change server data (DoBeforeDelete)\r\n"
                                         : "Kalvon: Can not change server data (DoBeforePost)\r\n",
                                 request_));
    if (!ADelete) Abort();
    return;
  }
  afterChange_ = TAfterChange::Record;
  // A deleted record leaves the view: it is known by its record from here.
  if (ADelete) changedRecord_ = BufferRecord(ActiveBuffer());
}

void TDatasetMan::CommitAfterChange() {
  const TAfterChange what = afterChange_;
  PKvMemRecord record = changedRecord_;
  afterChange_ = TAfterChange::None;
  changedRecord_ = nullptr;
  if (!updateOnChange_) return;
  if (what == TAfterChange::WholeLog) {
    ApplyLocalUpdates();
  } else if (what == TAfterChange::Record) {
    if (!record && !IsEmpty()) record = BufferRecord(ActiveBuffer());
    if (record) CommitOne(record);
  }
}

void TDatasetMan::DoAfterPost() {
  TMemTbl::DoAfterPost();
  CommitAfterChange();
}

void TDatasetMan::DoBeforeDelete() {
  TMemTbl::DoBeforeDelete();
  UpdateServerBefore(true);
}

void TDatasetMan::DoAfterDelete() {
  TMemTbl::DoAfterDelete();
  CommitAfterChange();
}

// ---- delta streams and bulk parts -----------------------------------------------------------

bool TDatasetMan::SaveToDeltaStream(TStream& Stream) {
  TmList changes;
  GetChanges(changes);
  if (changes.Count() == 0) return false;
  // The request's stream hooks apply to what it sends later.
  TmList list(request_);
  list.WriteInteger("OBJID", serverCursorId_);
  list.WriteString("TYPE", "POSTCHANGES");
  list.WriteString("TABLENAME", TableName());
  list.WriteString("INDEXFIELDS", KeyField());
  list.WriteList("DATA", changes);
  list.SaveToStream(Stream, false);
  return true;
}

bool TDatasetMan::GetPostChanges(TmList& List) {
  List.WriteString("TABLENAME", TableName());
  List.WriteString("INDEXFIELDS", KeyField());
  TmList changes;
  if (!GetChanges(changes) || changes.Count() == 0) return false;
  List.WriteList("DATA", changes);
  return true;
}

void TDatasetMan::GetExecSQLBulk(TmList&) { throw EAbstractError("Abstract Error"); }

void TQueryMan::GetExecSQLBulk(TmList& List) {
  List.Clear();
  if (Params()->Count() > 0) Params()->AddToTmList("PARAMS", List);
  List.WriteString("TYPE", "QUERY");
  List.WriteString("SQL", SQLText());
}

}  // namespace kv
