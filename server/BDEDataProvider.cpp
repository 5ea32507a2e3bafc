/*
 * Gives a user of the server a session and a database, and runs the user's queries, tables,
 * procedures and change lists through them. DoCreateDatabase makes both along with a TkvBDEData,
 * which creates the dataset objects that later requests use again. A request method clears what
 * the last request left, sets statement and parameters, and hands its dataset back through
 * aDataset; CloseDataset cleans that up afterwards. Connections go through pool_, whose limits
 * follow whether the server is open. Change lists take one of two ways, an edited table or built
 * statements, chosen by updateWithSQL_.
 */
#include "server/BDEDataProvider.h"

#include <vector>

#include "core/FieldValues.h"
#include "core/KvGlobals.h"
#include "core/KvRecords.h"
#include "core/WireCodes.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/ScopeExit.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "server/ChangeStatement.h"
#include "server/QueryPacket.h"
#include "server/SessionPool.h"
#include "server/User.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Element i of a key or range array, counted from its low bound; a value
// that is no array is its own single element.
int32_t Count(const Variant& aValue) { return aValue.IsArray() ? aValue.ElementCount() : 1; }
Variant Element(const Variant& aValue, int32_t i) {
  // Clients may send arrays with any low bound: with bounds 1 to 3, i = 0 reads element 1 and i =
  // 2 reads element 3.
  if (aValue.IsArray()) return aValue.GetElement(aValue.LowBound() + i);
  if (i == 0) return aValue;
  return aValue.GetElement(i);  // raises: there is one element only
}

// A range belongs to one request: the memory copy would keep it across a
// close, so it goes before the table closes.
void DropRange(TTable& aTable) {
  // CancelRange is called just for an open table with a range in force, so callers may pass a
  // table in any state.
  if (aTable.Active() && aTable.RangeActive()) aTable.CancelRange();
}

// Closes a cached dataset without what a request set on it besides its
// statement or table (range, index fields, filter): the user's next request
// starts without them.
void CloseClean(TDataSet& aDataset) {
  auto* table = dynamic_cast<TTable*>(&aDataset);
  if (table) DropRange(*table);
  aDataset.Close();
  // Index fields and range fields exist on tables alone; queries and procedures skip this and lose
  // only their filter.
  if (table) {
    table->SetRangeFieldNames("");
    table->SetIndexFieldNames("");
  }
  aDataset.SetFilteredProp(false);
  aDataset.SetFilter("");
  aDataset.SetFilterOptions({});
}

// DataObject is set by DoCreateDatabase, so a request that needs a dataset has to come after it.
TkvBDEData* Data(TkvUser* aUser) { return CheckedCast<TkvBDEData>(aUser->DataObject.get()); }

}  // namespace KV_UNIT
}  // namespace

// ---- settings -----------------------------------------------------------------------

void TkvBDEDataProp::Assign(TPersistent* Source) {
  // The cast gives null for a null source or one of another type, and the base class then deals
  // with it.
  auto* s = dynamic_cast<TkvBDEDataProp*>(Source);
  if (!s) return TPersistent::Assign(Source);
  handleShared_ = s->handleShared_;
  netFileDir_ = s->netFileDir_;
  params_.Assign(&s->params_);
  transIsolation_ = s->transIsolation_;
  privateDir_ = s->privateDir_;
}

// ---- the provider ---------------------------------------------------------------------

TKvBDEDataProvider::TKvBDEDataProvider(TComponent* AOwner) : TKvDataProvider(AOwner) {}

// Buffered entries are disconnected through this class's DisconnectSession.
TKvBDEDataProvider::~TKvBDEDataProvider() {
  // Has to happen in this destructor: once the base class's runs, a virtual call no longer reaches
  // this class's DisconnectSession and the connections would not be closed by it.
  ClearSessionBuffer();
  // A pool's items are disconnected through this class too.
  Quietly([&] {
    if (SessionPool()) SessionPool()->NotifyServer(this, false);
  });
}

void TKvBDEDataProvider::SetIdleConnections(size_t Value) {
  idleConnections_ = Value;
  // While the server is closed the value is just remembered, and NotifyServer hands it to the pool
  // on opening. Set to 8 before the start, the pool's limit becomes 8 when the server opens and 0
  // when it closes.
  if (serverOpen_) pool_->SetMaxIdle(Value);
}

void TKvBDEDataProvider::NotifyServer(bool aOpening) {
  TKvDataProvider::NotifyServer(aOpening);
  // Nothing stays open for users while the server is closed.
  serverOpen_ = aOpening;
  pool_->SetMaxIdle(aOpening ? idleConnections_ : 0);
  // What a burst of users left open goes once the users have gone a while;
  // one connection serves the next user, as the workers' idle time-out.
  pool_->SetQuietTime(aOpening ? SingleThreadIdleTimeout : 0);
}

TDatabase* TKvBDEDataProvider::UserDatabase(TkvUser* aUser) {
  // Null for a missing user, and also for one whose Database is empty or of another class. Callers
  // choose what that means: DatabaseOf raises, isInTransaction answers false, GetTableNames
  // returns an empty text.
  return aUser ? dynamic_cast<TDatabase*>(aUser->Database.get()) : nullptr;
}
TSession* TKvBDEDataProvider::UserSession(TkvUser* aUser) {
  return aUser ? dynamic_cast<TSession*>(aUser->Session.get()) : nullptr;
}

void TKvBDEDataProvider::DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSessionName) {
  try {
    // With external objects assigned, no session or database is made here; the user still needs
    // its data object for the datasets.
    if (AssignExternal(aUser)) {
      aUser->DataObject = TKVDBDataProvider::Make<TkvBDEData>(this, aUser);
      return;
    }
    auto session = std::make_unique<TSession>(nullptr);
    session->SetAutoSessionName(false);
    // For aSessionName "7" the session is "S_7" and the database "7". The objects find each other
    // by these names, not by pointers: the database names its session, and NewDataset gives both
    // names to its datasets.
    session->SetSessionName("S_" + aSessionName);
    session->SetNetFileDir(dbDataProp_.NetFileDir());
    session->SetPrivateDir(dbDataProp_.PrivateDir());
    session->SetSQLHourGlass(false);
    // Read back while the local pointer still holds the session; the next line moves it to the
    // user.
    const std::string sessionName = session->SessionName();
    aUser->Session = std::move(session);

    auto database = std::make_unique<TDatabase>(nullptr);
    database->SetSessionName(sessionName);
    database->SetAliasName(aDBName);
    database->SetLoginPrompt(false);
    database->SetDatabaseName(aSessionName);
    database->Params()->Assign(dbDataProp_.BDEParams());
    database->SetHandleShared(dbDataProp_.HandleShared());
    database->SetTransIsolation(dbDataProp_.TransIsolation());
    database->SetReadOnly(aUser->UserInfo().ReadOnly);
    database->SetConnectionPool(pool_);
    // Ownership passes to the user on the next line; this pointer is kept for the connect at the
    // end.
    TDatabase* db = database.get();
    aUser->Database = std::move(database);

    aUser->DataObject = TKVDBDataProvider::Make<TkvBDEData>(this, aUser);
    // The event comes once session, database and data object are all in place, so a handler can
    // still change them before the connection is made. A true result leaves the connecting for
    // later.
    const bool delay = DoOnCreateDatabase(aUser);
    if (AutoConnect() && !delay && !OpenSessionOnRequest()) db->SetConnected(true);
  } catch (const std::exception& E) {
    // The half-made objects go before the error event is raised. Outside debug mode the exception
    // ends here, so a caller can't rely on a throw to learn that the login's database failed.
    aUser->ClearSessions();
    DoDatabaseConnectError(aUser, E);
    if (aUser->Options()->DebugMode()) throw;
  }
}

void TKvBDEDataProvider::ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject*) {
  auto* database = dynamic_cast<TDatabase*>(aDatabase);
  if (!database) return;
  // Parked or pooled objects may come to a user with other rights: a
  // connection outside a transaction is made again with them.
  const bool rights = aUser && database->ReadOnly() != aUser->UserInfo().ReadOnly && !database->InTransaction();
  // An existing connection with fitting rights is kept. If a read-only database comes to a user
  // who may write, rights is true and the code goes on to connect anew; inside a transaction
  // rights is false and the connection stays as it is.
  if (database->Connected() && !rights) return;
  if (aUser) database->SetReadOnly(aUser->UserInfo().ReadOnly);
  // The session is activated before the database that belongs to it; DisconnectSession goes the
  // other way round.
  if (auto* session = dynamic_cast<TSession*>(aSession)) session->SetActive(true);
  database->SetConnected(true);
}

void TKvBDEDataProvider::DisconnectSession(TkvUser*, TObject* aDatabase, TObject* aSession, TObject*) {
  auto* database = dynamic_cast<TDatabase*>(aDatabase);
  if (!database) return;
  database->SetConnected(false);
  if (auto* session = dynamic_cast<TSession*>(aSession)) session->SetActive(false);
}

namespace {
namespace KV_UNIT {
TDatabase& DatabaseOf(TkvUser* aUser) {
  TDatabase* database = TKvBDEDataProvider::UserDatabase(aUser);
  // Turns a missing database into an error the client can be told, instead of a call through a
  // null pointer in the transaction methods below.
  if (!database) throw Exception("Connection Error");
  return *database;
}
}  // namespace KV_UNIT
}  // namespace

void TKvBDEDataProvider::StartTransaction(TkvUser* aUser) { KV_UNIT::DatabaseOf(aUser).StartTransaction(); }
void TKvBDEDataProvider::Commit(TkvUser* aUser) { KV_UNIT::DatabaseOf(aUser).Commit(); }
void TKvBDEDataProvider::RollBack(TkvUser* aUser) { KV_UNIT::DatabaseOf(aUser).Rollback(); }
bool TKvBDEDataProvider::isInTransaction(TkvUser* aUser) {
  TDatabase* database = UserDatabase(aUser);
  // No database counts as no transaction, so asking doesn't raise, unlike the three calls above.
  return database && database->InTransaction();
}

namespace {
namespace KV_UNIT {
// The user's (or the given) query, closed, with the statement and the
// client's parameters in.
TQuery* PrepareQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive, TDataSet* aDataset) {
  // A null aDataset means the user's own query object; a given one has to be a TQuery.
  TQuery* query = CheckedCast<TQuery>(aDataset ? aDataset : Data(aUser)->GetQuery());
  query->Close();
  // The old statement is released before its text is replaced, so the Prepare below works on the
  // new one.
  query->UnPrepare();
  query->SQL()->SetText(aSQL);
  query->Prepare();
  // Values go in after the text is set and prepared, because the parameter list they are matched
  // against comes from that statement.
  if (aParams) aParams->AssignToParams(*query->Params());
  query->SetRequestLive(NeedLive);
  return query;
}
}  // namespace KV_UNIT
}  // namespace

void TKvBDEDataProvider::SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                                  TDataSet*& aDataset) {
  TQuery* query = KV_UNIT::PrepareQuery(aUser, aParams, aSQL, NeedLive, aDataset);
  query->Open();
  // Reads the whole result into the dataset now, so large results cost memory here; QueryRows is
  // the way that can go row by row.
  query->FetchAll();
  // Assigned last: if opening or fetching raises, the caller's pointer is as it was.
  aDataset = query;
}

std::unique_ptr<TQueryRows> TKvBDEDataProvider::QueryRows(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL,
                                                          TDataSet*& aDataset) {
  // Null here means that nothing was run and aDataset is untouched.
  if (!directQueryPages_) return nullptr;
  TQuery* query = KV_UNIT::PrepareQuery(aUser, aParams, aSQL, false, aDataset);
  std::unique_ptr<TQueryRows> result;
  // Row by row from the driver where it can, else its rows read whole.
  if (std::unique_ptr<TSqlRowStream> stream = query->OpenRowStream()) {
    result = TQueryRows::Make(std::move(stream));
  } else {
    std::unique_ptr<TSqlCursor> rows = query->OpenCursor();
    // A statement without columns, such as an UPDATE, has no rows to deliver and is reported as an
    // error rather than as an empty result.
    if (rows->Columns().empty()) DatabaseError("The statement returned no result set", query);
    result = TQueryRows::Make(std::move(rows));
  }
  // Every field type of the drivers is covered: anything else is a fault here.
  if (!result) DatabaseError("Unsupported field type in the result", query);
  // The query goes back as well as the rows, so the caller can pass it to CloseDataset when it is
  // done.
  aDataset = query;
  return result;
}

void TKvBDEDataProvider::OpenTable(TkvUser* aUser, TkvParams*, const std::string& aTable,
                                   const std::string& aIndexFields, bool, TDataSet*& aDataset) {
  TTable* table = CheckedCast<TTable>(aDataset ? aDataset : KV_UNIT::Data(aUser)->Gettable());
  KV_UNIT::DropRange(*table);
  // The table comes back closed, with its name and index fields set; opening it is left to the
  // caller. Both settings are made on a closed table, and the range goes first because closing
  // would keep it.
  table->Close();
  table->SetTableName(aTable);
  table->SetIndexFieldNames(aIndexFields);
  aDataset = table;
}

namespace {
namespace KV_UNIT {
// The procedure of the name, prepared, with the client's parameters in.
void PrepareProc(TStoredProc& aProc, const std::string& aProcName, TkvParams* aParams) {
  // The name and parameters of an earlier call go first, so none of its values can slip into this
  // one. The new values follow Prepare, when the procedure's own parameter list is there to take
  // them.
  aProc.SetProcName("");
  aProc.Params()->Clear();
  aProc.SetProcName(aProcName);
  aProc.Prepare();
  if (aParams) aParams->AssignToParams(*aProc.Params());
}
}  // namespace KV_UNIT
}  // namespace

void TKvBDEDataProvider::OpenProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName,
                                  TDataSet*& aDataset) {
  // Declared outside the try so the handler can tell whether the procedure object was obtained at
  // all; it is null if fetching or casting it raised. In ExecProc, by contrast, exceptions reach
  // the caller.
  TStoredProc* proc = nullptr;
  try {
    proc = CheckedCast<TStoredProc>(KV_UNIT::Data(aUser)->GetStoredProc());
    proc->Close();
    KV_UNIT::PrepareProc(*proc, aProcName, aParams);
    proc->Open();
    proc->FetchAll();
    aDataset = proc;
  } catch (...) {
    // The caller answers "Invalid procedure handle" for a missing dataset.
    if (proc) proc->Params()->Clear();
    aDataset = nullptr;
  }
}

void TKvBDEDataProvider::ExecProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName) {
  TStoredProc* proc = CheckedCast<TStoredProc>(KV_UNIT::Data(aUser)->GetStoredProc());
  TDatabase* database = UserDatabase(aUser);
  // Checked before anything is prepared, so a lost connection is reported as such and not as a
  // fault of the procedure.
  if (!database || !database->Connected()) throw Exception("Connection Error");
  KV_UNIT::PrepareProc(*proc, aProcName, aParams);
  proc->ExecProc();
  // The output values go back to the client in the same list.
  if (aParams) aParams->LoadFromParams(*proc->Params(), false);
  // The output values have been read by now; clearing the parameters any earlier would lose them.
  proc->UnPrepare();
  proc->Params()->Clear();
}

void TKvBDEDataProvider::ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected) {
  TQuery* query = CheckedCast<TQuery>(KV_UNIT::Data(aUser)->GetQuery());
  // An exception further down skips the clean-up at the end, so clearing here also covers what a
  // failed call left behind.
  query->SQL()->Clear();
  query->Params()->Clear();
  query->SQL()->SetText(aSQL);
  query->Prepare();
  if (aParams) aParams->AssignToParams(*query->Params());
  query->ExecSQL();
  // Read before UnPrepare, while the count still belongs to the statement just run.
  aRowsAffected = query->RowsAffected();
  query->UnPrepare();
  query->Params()->Clear();
}

void TKvBDEDataProvider::CloseDataset(TkvUser*, TObject* aDataset) {
  // Each cast gives null for the wrong type, so a null or unrelated object passes through all
  // three lines untouched.
  if (auto* query = dynamic_cast<TQuery*>(aDataset)) query->Params()->Clear();
  if (auto* proc = dynamic_cast<TStoredProc*>(aDataset)) proc->Params()->Clear();
  if (auto* dataset = dynamic_cast<TDataSet*>(aDataset)) KV_UNIT::CloseClean(*dataset);
}

bool TKvBDEDataProvider::StartLock(TkvUser*, TDataSet* aDataset) {
  // Other datasets take no lock and still answer true; EndLock skips them in the same way. A lock
  // that can't be had shows as an exception, not as false.
  if (auto* table = dynamic_cast<TTable*>(aDataset)) table->LockTable(ltWriteLock);
  return true;
}

bool TKvBDEDataProvider::EndLock(TkvUser*, TDataSet* aDataset) {
  if (auto* table = dynamic_cast<TTable*>(aDataset)) table->UnlockTable(ltWriteLock);
  return true;
}

std::string TKvBDEDataProvider::GetTableNames(TkvUser* aUser, TmList*, bool aIsProcName, bool aSysTable) {
  // Procedure names are not listed: the answer is an empty text, the same as for a user without a
  // database.
  if (aIsProcName) return "";
  TDatabase* database = UserDatabase(aUser);
  TSession* session = database ? database->DBSession() : nullptr;
  if (!database || !session) return "";
  // A database defined without an alias is looked up by its own name instead.
  const std::string alias = database->AliasName().empty() ? database->DatabaseName() : database->AliasName();
  // File-based drivers list names with extensions and have no system tables.
  const bool standard = SameText(session->GetAliasDriverName(alias), "STANDARD");
  TStringList names;
  // Asked with aSysTable true, a STANDARD alias passes extensions true and system tables false,
  // another driver false and true.
  session->GetTableNames(database->DatabaseName(), "", standard, !standard && aSysTable, names);
  return names.Text();
}

bool TKvBDEDataProvider::FindKey(TkvUser* aUser, TDataSet* aDataset, const std::string& aKeyFields,
                                 const Variant& aValue) {
  auto* table = dynamic_cast<TTable*>(aDataset);
  // Without an index on exactly these fields, or for a dataset that is no table, the base class's
  // search does the work.
  if (!table || !table->IndexDefs()->GetIndexForFields(aKeyFields))
    return TKvDataProvider::FindKey(aUser, aDataset, aKeyFields, aValue);
  // The table stays on this index after the search, until CloseClean or another request sets the
  // names again.
  table->SetIndexFieldNames(aKeyFields);
  const std::vector<TField*> fields = table->GetFieldList(aKeyFields);
  // Two key fields and a single plain value give 2 against 1: not found, and the key buffer is
  // left alone. Past this check every key field gets a value, so nothing from an earlier search
  // stays in the buffer EditKey reopens.
  if (static_cast<int32_t>(fields.size()) != KV_UNIT::Count(aValue)) return false;
  table->EditKey();
  for (size_t i = 0; i < fields.size(); ++i) VarAsField(KV_UNIT::Element(aValue, static_cast<int32_t>(i)), fields[i]);
  return table->GotoKey();
}

void TKvBDEDataProvider::SetRange(TkvUser*, TDataSet* aDataset, const std::string& aIndexFields,
                                  const Variant& aRangeStart, const Variant& aRangeEnd) {
  TTable* table = CheckedCast<TTable>(aDataset);
  // Nothing here picks an index: the table must already be open on these fields, as set through
  // OpenTable's aIndexFields.
  const std::vector<TField*> fields = table->GetFieldList(aIndexFields);
  // The start values fill one buffer and the end values another, and neither limits the rows until
  // ApplyRange. A plain value for two index fields raises in Element at i = 1, before the range
  // takes effect.
  table->SetRangeStart();
  for (size_t i = 0; i < fields.size(); ++i)
    VarAsField(KV_UNIT::Element(aRangeStart, static_cast<int32_t>(i)), fields[i]);
  table->SetRangeEnd();
  for (size_t i = 0; i < fields.size(); ++i)
    VarAsField(KV_UNIT::Element(aRangeEnd, static_cast<int32_t>(i)), fields[i]);
  table->ApplyRange();
}

void TKvBDEDataProvider::SetFilter(TkvUser*, TDataSet* aDataset, const std::string& aFilter,
                                   TFilterOptions aFilterOptions) {
  if (!dynamic_cast<TDBDataSet*>(aDataset)) return;
  // Switched off while text and options change, so the new text is not applied together with the
  // old options.
  aDataset->SetFilteredProp(false);
  aDataset->SetFilter(aFilter);
  aDataset->SetFilterOptions(aFilterOptions);
  aDataset->SetFilteredProp(true);
}

// ---- change lists ---------------------------------------------------------------------

bool TKvBDEDataProvider::DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams*) {
  const TObjectList& items = *CheckedCast<TObjectList>(aItems);
  // Both ways answer false for a change that could not be made and let database errors through as
  // exceptions.
  return updateWithSQL_ ? UpdateBySQL(aUser, items) : UpdateByTable(aUser, items);
}

bool TKvBDEDataProvider::UpdateByTable(TkvUser* aUser, const TObjectList& aItems) {
  if (aItems.Count() == 0) return true;
  // The first item decides table name and key fields for the whole list, so a list is meant for
  // one table.
  const TKvRecords* first = CheckedCast<TKvRecords>(aItems.GetObject(0));
  std::unique_ptr<TDataSet> owned = CreateTable(aUser);
  TTable* table = CheckedCast<TTable>(owned.get());
  bool locked = false;
  // Every way out unlocks and hands the table on (or frees it).
  TScopeExit release([&] {
    if (locked) EndLock(aUser, owned.get());
    // EndDataset answering true means it has taken the table over, so the pointer is released;
    // otherwise owned frees it. owned is declared before the scope exit and therefore still lives
    // when this runs.
    if (EndDataset(aUser, owned.get())) (void)owned.release();
  });

  table->SetTableName(first->TableName);
  if (!table->Active()) table->Open();
  table->IndexDefs()->Update();
  std::string keys = first->KeyFields;
  // An insert needs no key to find its record. For an edit or a delete without one, the event may
  // supply it; if none comes, the answer is false before the table is locked or changed.
  if (keys.empty() && first->UpdateKind != kChangeInserted) {
    if (OnGetKeyFields) OnGetKeyFields(aUser, table, first->TableName, keys);
    if (keys.empty()) return false;
  }
  // Inside a transaction no table lock is taken. locked is set after StartLock returns, so a lock
  // that raised is not undone on the way out.
  if (!isInTransaction(aUser)) locked = StartLock(aUser, table);
  // Every item with the first one's key fields (or those the handler gave).
  return ApplyByEditing(aUser, table, aItems, keys);
}

bool TKvBDEDataProvider::UpdateBySQL(TkvUser* aUser, const TObjectList& aItems) {
  std::unique_ptr<TDataSet> owned = CreateQuery(aUser);
  TQuery* query = CheckedCast<TQuery>(owned.get());
  // Opening the database first gives the live connection whose quoting rules fit its driver.
  TSqlConnection* conn = query->OpenDatabase()->Connection();
  // Names from the client reach the text checked and quoted; values are bound.
  auto quote = [conn](const std::string& aName) { return conn->QuoteName(aName, false); };

  // Items run one by one in list order, each with its own table and keys. If one fails, those
  // before it have already run, and undoing them is up to the transaction the caller holds.
  for (int32_t i = 0; i < aItems.Count(); ++i) {
    const TKvRecords* item = CheckedCast<TKvRecords>(aItems.GetObject(i));
    const uint8_t kind = item->UpdateKind;
    // The whole item is checked before any of it runs.
    const TChangeStatement statement = ChangeItemStatement(*item, quote);
    // An item that yields no statement is skipped and does not count as a failure.
    if (statement.Text.empty()) continue;
    const std::vector<std::string>& keys = statement.Keys;
    query->SQL()->SetText(statement.Text);
    query->Prepare();
    // Key values are matched by position: keys[0] takes element 0 of KeyValues, keys[1] element 1.
    // An insert has no record to find.
    if (kind != kChangeInserted)
      for (size_t k = 0; k < keys.size(); ++k)
        query->ParamByName(keys[k])->SetValue(KV_UNIT::Element(item->KeyValues, static_cast<int32_t>(k)));
    if (kind != kChangeDeleted) {
      for (int32_t f = 0; f < item->Count(); ++f) {
        const TKvRecord* r = item->GetRecords(f);
        // Null fields are not bound, so the statement's text must hold no parameter for them.
        if (r->Value.IsNull()) continue;
        // In an update one field can be both key and value: changing OrderNo from 5 to 6 needs 5
        // in the key's parameter and 6 in the value's. The flag lets ValueParam tell them apart.
        r->AssignToparam(query->ParamByName(statement.ValueParam(r->FieldName, kind == kChangeModified)));
      }
    }
    query->ExecSQL();
    // Applies to edits alone: an update that hits no row fails the list if the option is on, while
    // a delete that finds nothing passes.
    if (kind == kChangeModified && FailOnNoRecordToEdit() && query->RowsAffected() == 0) return false;
    query->Params()->Clear();
  }
  return true;
}

// ---- the per-user data object ------------------------------------------------------------

namespace {
namespace KV_UNIT {
template <class T>
std::unique_ptr<TObject> NewDataset(TkvUser* aUser) {
  auto dataset = std::make_unique<T>(nullptr);
  // Without a database the dataset is still made, but with no names and so with no tie to any
  // connection.
  if (TDatabase* database = TKvBDEDataProvider::UserDatabase(aUser)) {
    dataset->SetSessionName(database->SessionName());
    dataset->SetDatabaseName(database->DatabaseName());
  }
  return dataset;
}
}  // namespace KV_UNIT
}  // namespace

std::unique_ptr<TObject> TkvBDEData::CreateQuery() { return KV_UNIT::NewDataset<TQuery>(User()); }
std::unique_ptr<TObject> TkvBDEData::CreateStoredproc() { return KV_UNIT::NewDataset<TStoredProc>(User()); }
std::unique_ptr<TObject> TkvBDEData::CreateTable() { return KV_UNIT::NewDataset<TTable>(User()); }

void TkvBDEData::GetDataObject(TObject*& aObject) {
  // Closing comes first, since a table's or procedure's name can't be changed while it is open.
  // The object itself is kept and merely emptied for its next use.
  if (auto* dataset = dynamic_cast<TDataSet*>(aObject)) KV_UNIT::CloseClean(*dataset);
  if (auto* table = dynamic_cast<TTable*>(aObject)) {
    table->SetTableName("");
  } else if (auto* query = dynamic_cast<TQuery*>(aObject)) {
    query->Params()->Clear();
    query->SQL()->Clear();
  } else if (auto* proc = dynamic_cast<TStoredProc*>(aObject)) {
    proc->SetProcName("");
    proc->Params()->Clear();
  }
}

// ---- published properties -----------------------------------------------------------------

namespace {
namespace KV_UNIT {
// Runs while the program's globals are initialized, so no start-up code has to call it; the value
// exists just to trigger the registration.
[[maybe_unused]] const bool registered = [] {
  RegisterClass<TkvBDEDataProp>("TkvBDEDataProp", "TPersistent")
      .Bool("HandleShared", &TkvBDEDataProp::HandleShared, &TkvBDEDataProp::SetHandleShared, false)
      .String("NetFileDir", &TkvBDEDataProp::NetFileDir, &TkvBDEDataProp::SetNetFileDir)
      .Strings(
          "BDEParams",
          [](TkvBDEDataProp* p) {
            std::vector<std::string> lines;
            for (int i = 0; i < p->BDEParams()->Count(); ++i) lines.push_back(p->BDEParams()->Strings(i));
            return lines;
          },
          [](TkvBDEDataProp* p, const std::vector<std::string>& v) {
            // Cleared first, so a loaded list replaces the present lines instead of adding to
            // them.
            p->BDEParams()->Clear();
            for (const std::string& line : v) p->BDEParams()->Add(line);
          })
      .Stored(false)  // may hold a password: read from a settings form, never written out
      .Enum("TransIsolation", &TkvBDEDataProp::TransIsolation, &TkvBDEDataProp::SetTransIsolation, tiDirtyRead)
      .String("PrivateDir", &TkvBDEDataProp::PrivateDir, &TkvBDEDataProp::SetPrivateDir);
  // The idle connection limit and the direct query pages are not registered here; code sets those.
  RegisterClass<TKvBDEDataProvider>("TKvBDEDataProvider", "TKvDataProvider")
      .Persistent("DBDataProp", &TKvBDEDataProvider::DBDataProp)
      .Bool("UpdateWithSQL", &TKvBDEDataProvider::UpdateWithSQL, &TKvBDEDataProvider::SetUpdateWithSQL, false);
  return true;
}();
}  // namespace KV_UNIT
}  // namespace

}  // namespace kv
