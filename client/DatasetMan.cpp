/*
 * Opens memory tables with rows fetched through a request, for tables, queries and stored
 * procedures. An open takes the dataset's lock, holds the request while Prepare fills the
 * request's one shared list and the reply arrives, and then loads the packet inside that reply.
 * The three kinds differ in their Prepare and FetchOpen; the locking, the loading and the closing
 * of the server's cursor are shared. Where both are needed, the dataset's lock is taken before the
 * request hold, and code that fills the shared list must keep that hold until its reply is in.
 */
#include "client/DatasetMan.h"

#include <chrono>

#include "client/DatasetManRoad.h"
#include "client/Request.h"
#include "core/BufMemStream.h"
#include "core/KvUtils.h"
#include "memtable/KvMemPacket.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {
namespace KV_UNIT {

constexpr const char* kNotConnected = "Kavlon: Request is not assigned or not connected to server (SetRemoteData)";
constexpr const char* kCanNotOpen = "Kavlon: Can not open dataset (DataOpen)\r\n";

}  // namespace KV_UNIT
}  // namespace

// ---- TDatasetMan ----------------------------------------------------------------------

TDatasetMan::TDatasetMan(TComponent* AOwner)
    : TMemTbl(AOwner),
      params_(std::make_unique<TkvParams>()),
      serverView_(std::make_unique<TkvServerView>(this)),
      autoUid_(std::make_unique<TkvAutoUid>()) {}

TDatasetMan::~TDatasetMan() {
  // Closed while request_ is still set, because DoBeforeClose uses it to tell the server that the
  // cursor is done. Left to the base destructor, the close would no longer reach the overrides of
  // this class. An exception must not leave a destructor, hence Quietly.
  Quietly([&] { Close(); });
  if (request_) request_->RemoveDataset(this);
}

bool TDatasetMan::RemoteData() { return Active() && request_ && request_->Connected(); }

void TDatasetMan::SetRemoteData(bool Value) {
  // With false the road neither waits for a busy dataset nor asks for a connection, so a dataset
  // can be closed offline.
  if (!Value) return RemoteRoad(false, [this] { Close(); });
  // Fetched first: a refused refresh leaves the rows the dataset has.
  RemoteRoad(true, [this] {
    // The reply must live until the load is over, since the packet stream points into its memory.
    TmList reply;
    if (FetchOpen(reply)) LoadReply(reply, [this](TStream& aPacket) { LoadFromStream(aPacket); });
  });
}

// Runs ARoad under the dataset's lock with busy_ set. A fetch that finds the dataset busy first
// polls for up to busyTimeout_ seconds and then throws; with a timeout of 0 it goes straight to
// the lock and waits there without limit. The polling happens before the lock is taken, so the
// open under way can finish.
void TDatasetMan::RemoteRoad(bool AFetch, const std::function<void()>& ARoad) {
  if (AFetch && busyTimeout_ > 0 && busy_) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(busyTimeout_);
    while (busy_ && std::chrono::steady_clock::now() < end) WaitTimeOut(50);
    if (busy_) throw KvException("Too busy to open data in same dataset (SetRemoteData)");
  }
  // ExecLocate already holds this lock when its reopen arrives here, so the lock must allow a
  // second entry by the same thread.
  TLock lock(lock_);
  busy_ = true;
  // Declared after the lock and therefore run before its release: busy_ is cleared while the lock
  // is still held, also when ARoad throws.
  TScopeExit idle{[this] { busy_ = false; }};
  // A briefcase request may pass unconnected, because DataOpen opens it on demand later on this
  // road.
  if (AFetch && (!request_ || !(request_->Connected() || request_->HasOption(doBriefcase))))
    throw KvException(KV_UNIT::kNotConnected);
  ARoad();
}

void TDatasetMan::SetRequest(TCustomRequest* Value) {
  // Without this return, setting the same request again would take the dataset off its list and
  // put it back.
  if (Value == request_) return;
  if (request_) {
    request_->RemoveDataset(this);
    request_->RemoveFreeNotification(this);
  }
  request_ = Value;
  if (request_) {
    request_->AddDataset(this);
    // Asks to be told when the request is destroyed; Notification then clears the pointer.
    request_->FreeNotification(this);
  }
}

void TDatasetMan::Notification(TComponent* AComponent, TOperation Operation) {
  TMemTbl::Notification(AComponent, Operation);
  // Without this the destructor and DoBeforeClose would call into a request that no longer exists.
  if (Operation == opRemove && AComponent == request_) request_ = nullptr;
}

void TDatasetMan::Reopen() {
  Close();
  SetRemoteData(true);
}

void TDatasetMan::OpenInsert() {
  Close();
  // The flag sends InternalOpen down its local path, so the table opens empty and asks the server
  // for nothing.
  TDsmFlag local(openToInsert_, true);
  Open();
}

void TDatasetMan::LoadFromStream(TStream& Stream) {
  Close();
  // The stream is only borrowed for this one open. It is cleared on every way out, or a later Open
  // would read from a stream that may be gone.
  packet_ = &Stream;
  TScopeExit done{[this] { packet_ = nullptr; }};
  Open();
}

void TDatasetMan::SaveToStream(TStream& Stream) {
  if (!Active()) throw KvException("Kavlon: Can not perform this operation on closed dataset (SaveStream)");
  SaveKvDBToStream(this, Stream, 0, 0, "", true);
}

std::string TDatasetMan::FieldStr() const {
  std::string names;
  for (TField* f : Fields()->List()) {
    // Calculated and other non-data fields are left out, as are those listed as read-only: ID,
    // NAME and a calculated SUM give "ID;NAME".
    if (f->FieldKind() != fkData || ReadOnlyFields()->IndexOf(f->FieldName()) >= 0) continue;
    if (!names.empty()) names += ';';
    names += f->FieldName();
  }
  return names;
}

int64_t TDatasetMan::UniqueID(const std::string& Name, const std::string& FieldName) {
  if (!request_) throw KvException(KV_UNIT::kNotConnected);
  // The id is drawn before the field is looked up, so a wrong field name costs an id. With an
  // empty FieldName the id is just returned.
  const int64_t id = request_->UniqueID(Name, 1);
  if (!FieldName.empty()) FieldByName(FieldName)->SetAsString(std::to_string(id));
  return id;
}

bool TDatasetMan::LocateServer(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options,
                               int32_t ReadCount) {
  if (KeyFields.empty() || KeyValues.IsNull()) throw KvException("Kavlon: Invalid fieldname or value (LocateServer)");
  return ExecLocate(KeyFields, KeyValues, Options, ReadCount, 0, 0);
}

bool TDatasetMan::SkipServer(int32_t Distance, int32_t ReadCount) {
  // Moves are locates without key fields: a skip travels as DIRECT, the first and last row as
  // TOPBTM 1 and -1.
  return ExecLocate("", Variant::Null(), {}, ReadCount, Distance, 0);
}

bool TDatasetMan::FirstServer(int32_t ReadCount) { return ExecLocate("", Variant::Null(), {}, ReadCount, 0, 1); }

bool TDatasetMan::LastServer() { return ExecLocate("", Variant::Null(), {}, 1, 0, -1); }

bool TDatasetMan::ExecLocate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options,
                             int32_t ReadCount, int32_t Direct, int32_t TopBottom) {
  // The locate list must reach the table open untouched: the request is held
  // from here to the end of the reopen (after the dataset's own lock, in the
  // order every open takes them).
  TLock lock(lock_);
  TDsmRequestHold hold(request_);
  TmList& list = RequestList();
  Prepare();
  // In this mode TTableMan::FetchOpen sends the list as it stands, without preparing it again, and
  // takes a TOTALCOUNT of 0 as "not found".
  TDsmFlag locating(locateMode_, true);
  // TTableMan::FetchOpen sets this from the reply. Reset here, it stays false when no reply is
  // taken.
  located_ = false;
  list.WriteString("TYPE", "LOCATE");
  list.WriteString("FIELDS", KeyFields);
  list.WriteBoolean("BLOB", true);
  list.WriteInteger("READCOUNT", ReadCount);
  list.WriteArray("DATA", KeyValues);
  list.WriteInteger("DIRECT", Direct);
  list.WriteInteger("TOPBTM", TopBottom);
  // The options add up as bits: case-insensitive is 1, partial key is 2, both together 3.
  list.WriteInteger("LOCOPTION",
                    (Options.Contains(loCaseInsensitive) ? 1 : 0) + (Options.Contains(loPartialKey) ? 2 : 0));
  list.WriteString("TABLENAME", TableName());
  // A FetchOpen that returns false makes SetRemoteData load nothing and raise nothing, so a search
  // without a match ends as a plain false with the dataset closed.
  Reopen();
  return located_;
}

// Starts the shared list afresh, so overrides call this first and add their entries afterwards.
// The caller holds the request, or another thread could refill the list before it is sent.
void TDatasetMan::Prepare() {
  TmList& list = RequestList();
  list.Clear();
  list.WriteInteger("READCOUNT", serverView_->ReadCount());
  list.WriteInteger("PAGE", serverView_->Page());
  list.WriteInteger("OBJID", serverCursorId_);
  if (!serverView_->ReadBlob()) list.WriteBoolean("BLOB", false);
  // Kept in a member because FetchByKind waits for the reply under this very id.
  lastRequestId_ = request_->NewID();
  list.WriteInteger("ID", lastRequestId_);
  if (params_->Count() > 0) params_->AddToTmList("PARAMS", list);
}

// True when a fetch may go ahead. A briefcase request that is offline is opened here; an exception
// on the way becomes false, and each FetchOpen decides whether that is an error.
bool TDatasetMan::DataOpen() {
  try {
    if (!request_) return false;
    if (request_->HasOption(doBriefcase) && !request_->Connected()) {
      request_->Open(false);
      return request_->Connected();
    }
    return true;
  } catch (...) { return false; }
}

void TDatasetMan::InternalOpen() {
  // The rows come from a packet in hand, from the server now, or (to insert)
  // there are none; either way this is the table's one open.
  if (packet_) return OpenWithPacket(*packet_);
  if (openToInsert_) return OpenLocally([this] { TMemTbl::InternalOpen(); });
  bool loaded = false;
  RemoteRoad(true, [&] {
    TmList reply;
    if (!FetchOpen(reply)) return;
    // The table is in the middle of its open here, so the packet goes to OpenWithPacket;
    // LoadFromStream would close and open it once more.
    LoadReply(reply, [this](TStream& aPacket) { OpenWithPacket(aPacket); });
    loaded = true;
  });
  // A silent refusal (or a locate that found nothing) ends this open quietly.
  if (!loaded) Abort();
}

void TDatasetMan::OpenLocally(const std::function<void()>& AOpen) {
  // A detail from the server already holds only its master's rows; the
  // local master range would be applied while the table is still opening,
  // so the master is set aside meanwhile.
  TDataSource* master = DetailFromServer() ? MasterSource() : nullptr;
  if (!master) return AOpen();
  SetMasterSource(nullptr);
  // Puts the master back when the open throws as well.
  TScopeExit relink{[&] { SetMasterSource(master); }};
  AOpen();
}

void TDatasetMan::OpenWithPacket(TStream& APacket) {
  // The base class's InternalOpen is named outright, since a virtual call would come back into the
  // override that led here.
  OpenLocally([&] { LoadKvDBOpening(this, APacket, [this] { TMemTbl::InternalOpen(); }); });
}

void TDatasetMan::DoBeforeClose() {
  TMemTbl::DoBeforeClose();
  // Without a server cursor, or without a connection to report it on, there is nothing to tell the
  // server and the close stays local.
  if (!request_ || serverCursorId_ == 0 || !request_->Connected()) return;
  TDsmRequestHold hold(request_);
  TmList& list = RequestList();
  list.Clear();
  list.WriteString("TYPE", "CLOSEDATASET");
  list.WriteInteger("OBJID", serverCursorId_);
  const int32_t id = request_->NewID();
  list.WriteInteger("ID", id);
  // Abort leaves by exception, so a server that does not confirm keeps the close from going on.
  if (!request_->SendAndWait(nullptr, id, 0)) Abort();
}

void TDatasetMan::DoAfterInsert() {
  // Rows coming in with a packet never pass here: they keep the server's ids.
  if (autoUid_->FillsAt(ufInsert)) UniqueID(autoUid_->Name(), autoUid_->FieldName());
  // Runs after the id is filled in, so whatever the base class does here already sees it.
  TMemTbl::DoAfterInsert();
}

void TDatasetMan::DoBeforePost() {
  // Limited to new rows: posting an edit must not give an existing row another id.
  if (State() == dsInsert && autoUid_->FillsAt(ufPost)) UniqueID(autoUid_->Name(), autoUid_->FieldName());
  TMemTbl::DoBeforePost();
  // Comes after the base class's step, so an exception there keeps the row from the server.
  UpdateServerBefore(false);
}

TmList& TDatasetMan::RequestList() {
  if (!request_) throw KvException(KV_UNIT::kNotConnected);
  return *request_->RequestList();
}

bool TDatasetMan::Silent() const { return request_ && request_->HasOption(doSilentException); }

// Loads the packet of a reply through ALoad, which either opens the table or continues an open
// under way. Reply must outlive the call. A reply without DATA reaches ALoad as an empty stream.
void TDatasetMan::LoadReply(TmList& Reply, const std::function<void(TStream&)>& ALoad) {
  // The packet is read where the reply holds it, never copied.
  std::string_view packet;
  if (Reply.Find("DATA")) {
    // Refuses a DATA entry of another type before its bytes are viewed as a packet.
    Reply.CheckType(Reply.Cursor(), rfStream);
    packet = Reply.AsView(Reply.Cursor());
  }
  serverCursorId_ = Reply.ReadInteger("OBJID", 0);
  TBufMemStream data(const_cast<char*>(packet.data()), static_cast<int64_t>(packet.size()));
  ALoad(data);
  // Stored after the load, so a load that throws leaves the previous total in place. A reply
  // without TOTALCOUNT gives 0.
  serverView_->StoreTotalCount(static_cast<uint32_t>(Reply.ReadInteger("TOTALCOUNT", 0)));
}

void TDatasetMan::WriteServerFilter(TmList& List) const {
  if (!serverView_->SendsFilter()) return;
  List.WriteString("FILTER", serverView_->Filter());
  // The option set travels as one raw byte, its low eight bits.
  const auto bits = static_cast<uint8_t>(serverView_->FilterOptions().ToBits());
  List.WriteBuffer("FILTEROPTIONS", &bits, 1);
}

// The common fetch of queries and procedures. Prepare is virtual, so the list gets the entries of
// the actual kind. ByDataset chooses between a request made on behalf of this dataset and a plain
// send that waits for lastRequestId_.
bool TDatasetMan::FetchByKind(bool ByDataset, TmList& Reply) {
  bool ok;
  {
    // The inner block ends the hold as soon as the reply is in, so other datasets can use the
    // request during error handling and loading.
    TDsmRequestHold hold(request_);
    Prepare();
    WriteServerFilter(*request_->RequestList());
    ok = ByDataset ? request_->Request(&Reply, this) : request_->SendAndWait(&Reply, lastRequestId_, 0);
  }
  if (!ok) {
    if (!Silent()) throw KvException(DsmError(KV_UNIT::kCanNotOpen, request_));
    // Reached with a silent request only; otherwise the exception has left before and the dataset
    // is not closed here.
    Close();
    return false;
  }
  return true;
}

// ---- TTableMan --------------------------------------------------------------------------

void TTableMan::Prepare() {
  TDatasetMan::Prepare();
  TmList& list = RequestList();
  list.WriteString("TYPE", "TABLE");
  list.WriteString("TABLENAME", TableName());
  if (!businessObject_.empty()) {
    // Written over the TABLE entry above, so the later TYPE has to win. A business object gets no
    // filter, range or index entries.
    list.WriteString("TYPE", "BOEXEC");
    list.WriteString("BONAME", businessObject_);
    return;
  }
  list.WriteString("FIELDS", "");
  WriteServerFilter(list);
  if (rangeFlag_) {
    // A range applies to one open only.
    list.WriteArray("SETRANGE", VarArrayOf({rangeStart_, rangeEnd_}));
    rangeFlag_ = false;
  }
  if (!ServerView()->IndexFieldNames().empty()) list.WriteString("INDEXFIELDS", ServerView()->IndexFieldNames());
}

bool TTableMan::FetchOpen(TmList& Reply) {
  if (!DataOpen()) return false;
  // Zeroed before Prepare, so an ordinary open sends OBJID 0, and a failed one leaves no cursor
  // for DoBeforeClose to report. A locate's list was prepared earlier and keeps the id it was
  // given.
  serverCursorId_ = 0;
  bool ok;
  {
    TDsmRequestHold hold(Request());
    if (!locateMode_) {
      TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
      // inDetailOpen_ means that SetDetailFromServer has already taken the bounds from the master
      // it was given; they must not be replaced from MasterSource.
      if (!inDetailOpen_ && master && master->Active() && !MasterFields().empty())
        RangeFromMaster(master, MasterFields());
      Prepare();
    }
    ok = Request()->Request(&Reply, this);
  }
  if (!ok) {
    // Closed before the throw, so the dataset does not stay open with old rows after a failed
    // open.
    Close();
    if (!Silent()) throw KvException(DsmError("Kavlon: Server Error (DataOpen)\r\n", Request()));
    return false;
  }
  // Nothing found by a locate: nothing is loaded and the dataset stays closed.
  located_ = !(Reply.ReadInteger("TOTALCOUNT", 0) == 0 && locateMode_);
  return located_;
}

void TTableMan::SetServerRange(const Variant& StartValues, const Variant& EndValues) {
  if (rangeStart_.IsNull() || rangeEnd_.IsNull()) {
    rangeFlag_ = false;
    Reopen();
  }
  rangeStart_ = StartValues;
  rangeEnd_ = EndValues;
  rangeFlag_ = true;
  Reopen();
  // The bounds serve this call alone. Null marks that none are stored, which the check at the top
  // reads on the next call.
  rangeStart_ = Variant::Null();
  rangeEnd_ = Variant::Null();
}

void TTableMan::SetDetailFromServer(TDataSet* Master, const std::string& FieldNames) {
  RangeFromMaster(Master, FieldNames);
  rangeFlag_ = true;
  TDsmFlag detail(inDetailOpen_, true);
  Reopen();
}

// Start and end get the same values, so the range matches rows equal to the master's current one:
// with CUSTNO 42 and YEAR 7 both bounds become [42, 7], in the order of FieldNames. An empty field
// list leaves the earlier bounds as they were.
void TTableMan::RangeFromMaster(TDataSet* Master, const std::string& FieldNames) {
  const std::vector<TField*> fields = Master->GetFieldList(FieldNames);
  if (fields.empty()) return;
  Variant values = VarArrayCreate(0, static_cast<int32_t>(fields.size()) - 1, varVariant);
  for (size_t i = 0; i < fields.size(); ++i) values.PutElement(static_cast<int32_t>(i), fields[i]->Value());
  rangeStart_ = values;
  rangeEnd_ = values;
}

// ---- TQueryMan --------------------------------------------------------------------------

TQueryMan::TQueryMan(TComponent* AOwner) : TDatasetMan(AOwner), sql_(std::make_unique<TStringList>()) {}

TQueryMan::~TQueryMan() = default;

std::string TQueryMan::SQLText() const {
  std::string text;
  // Each line gets a line break, the last one too.
  for (int32_t i = 0; i < sql_->Count(); ++i) text += sql_->Strings(i) + "\r\n";
  return text;
}

void TQueryMan::Prepare() {
  TDatasetMan::Prepare();
  TmList& list = RequestList();
  list.WriteString("TYPE", scriptOpen_ ? "OPENSCRIPT" : "QUERY");
  list.WriteString("SQL", SQLText());
  list.WriteBoolean("UPDATEONCHANGE", UpdateOnChange());
}

// A failed DataOpen ends here as a quiet false, unlike a stored procedure's, which throws unless
// the request is silent.
bool TQueryMan::FetchOpen(TmList& Reply) { return DataOpen() && FetchByKind(false, Reply); }

bool TQueryMan::ExecSQL() { return RunStatement("EXECSQL", true); }

// Runs a statement that returns a count and no rows. Prepare supplies the SQL and the parameters,
// then TYPE is written again with the wanted kind. Raise decides whether a failure throws: ExecSQL
// does so unless the request is silent, while ExecScript just returns false.
bool TQueryMan::RunStatement(const char* Type, bool Raise) {
  rowsAffected_ = 0;
  TDsmRequestHold hold(Request());
  TmList& list = RequestList();
  Prepare();
  list.WriteString("TYPE", Type);
  list.WriteString("TABLENAME", TableName());
  TmList reply;
  const bool ok = Request()->Request(&reply, this);
  if (!ok && Raise && !Silent()) throw KvException(DsmError("Kavlon: ExecSQL Error (ExecSQL)\r\n", Request()));
  // After a failure that did not throw, a reply without DATA reads as 0 rows.
  rowsAffected_ = reply.ReadInteger("DATA", 0);
  // Still under the hold, so the statement and its parameters do not linger in the list that other
  // datasets share.
  list.Clear();
  return ok;
}

bool TQueryMan::OpenScript() {
  Close();
  // Makes Prepare write OPENSCRIPT in place of QUERY.
  TDsmFlag script(scriptOpen_, true);
  SetRemoteData(true);
  // The dataset's state is the result, so a silent refusal comes back as false.
  return Active();
}

bool TQueryMan::ExecScript() { return RunStatement("EXECSCRIPT", false); }

// ---- TStoredprocMan ---------------------------------------------------------------------

void TStoredprocMan::Prepare() {
  TDatasetMan::Prepare();
  TmList& list = RequestList();
  list.WriteString("TYPE", "OPENPROC");
  list.WriteString("PROCNAME", procName_);
  list.WriteBoolean("UPDATEONCHANGE", UpdateOnChange());
}

bool TStoredprocMan::FetchOpen(TmList& Reply) {
  if (!DataOpen()) {
    // A failed check sends nothing, silent or not.
    if (!Silent()) throw KvException(DsmError(KV_UNIT::kCanNotOpen, Request()));
    return false;
  }
  return FetchByKind(true, Reply);
}

bool TStoredprocMan::ExecProc() {
  TDsmRequestHold hold(Request());
  TmList& list = RequestList();
  Prepare();
  list.WriteString("TYPE", "EXECPROC");
  TmList reply;
  const bool ok = Request()->Request(&reply, this);
  // The reply carries the parameters back, output values included; after a failure the old values
  // stay.
  if (ok) Params()->ReadFromTmList("PARAMS", reply);
  return ok;
}

// ---- registration -----------------------------------------------------------------------

namespace {
[[maybe_unused]] const bool datasetManRegistered = [] {
  // ServerView and AutoUid are registered with a getter alone: the dataset creates both in its
  // constructor and they are filled in place.
  RegisterClass<TDatasetMan>("TDatasetMan", "TMemTbl")
      .Bool("UpdateOnChange", &TDatasetMan::UpdateOnChange, &TDatasetMan::SetUpdateOnChange)
      .String("IndexFieldNames", &TDatasetMan::IndexFieldNames, &TDatasetMan::SetIndexFieldNames)
      .Bool("OpenToInsert", &TDatasetMan::OpenToInsert, &TDatasetMan::SetOpenToInsert)
      .Int64("BusyTimeout", &TDatasetMan::BusyTimeout,
             [](TDatasetMan* o, int64_t v) {
               if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EReadError("Invalid property value");
               o->SetBusyTimeout(static_cast<uint32_t>(v));
             })
      .Persistent("ServerView", &TDatasetMan::ServerView)
      .Persistent("AutoUid", &TDatasetMan::AutoUid);
  RegisterClass<TTableMan>("TTableMan", "TDatasetMan")
      .String("BusinessObject", &TTableMan::BusinessObject, &TTableMan::SetBusinessObject);
  RegisterClass<TQueryMan>("TQueryMan", "TDatasetMan")
      .Strings(
          "SQL",
          [](TQueryMan* o) {
            std::vector<std::string> lines;
            for (int32_t i = 0; i < o->SQL()->Count(); ++i) lines.push_back(o->SQL()->Strings(i));
            return lines;
          },
          [](TQueryMan* o, const std::vector<std::string>& v) {
            // Cleared first, so loaded lines replace the statement and are not added to it.
            o->SQL()->Clear();
            for (const auto& line : v) o->SQL()->Add(line);
          });
  RegisterClass<TStoredprocMan>("TStoredprocMan", "TDatasetMan")
      .String("ProcName", &TStoredprocMan::ProcName, &TStoredprocMan::SetProcName);
  return true;
}();
}  // namespace

}  // namespace kv
