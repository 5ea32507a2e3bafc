#include "relay/KavlonDataProvider.h"

#include <map>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "core/KvRecords.h"
#include "core/MessageList.h"
#include "core/WireCodes.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/ScopeExit.h"
#include "sql/SqlDriver.h"
#include "relay/RelayQuery.h"
#include "server/ChangeStatement.h"
#include "server/User.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

TkvKavlonData* Data(TkvUser* aUser) { return CheckedCast<TkvKavlonData>(aUser->DataObject.get()); }

// aParams into the dataset's own list, as a copy through the stream form.
void CopyParams(TkvParams* aParams, TDatasetMan& aDataset) {
  aDataset.Clearparams();
  if (!aParams) return;
  TMemoryStream stream;
  aParams->SaveToStream(stream);
  stream.SetPosition(0);
  aDataset.Params()->LoadFromStream(stream);
}

// A client's name in a statement for the second server: checked, then
// quoted in lower case, which is what the unquoted name means on the
// engines behind it (case-folding ones and case-blind ones alike).
std::string Quote(const std::string& aName) { return QuoteIdentifier(LowerCase(aName)); }

// Element i of a key array (a single value is its own element 0).
Variant Element(const Variant& aValue, int32_t i) {
  if (aValue.IsArray()) return aValue.GetElement(aValue.LowBound() + i);
  if (i == 0) return aValue;
  return aValue.GetElement(i);  // raises: there is one element only
}

// Clears a query's own parameter list on every way out.
class ParamsGuard {
public:
  explicit ParamsGuard(TDatasetMan* aDataset) : dataset_(aDataset) {}
  ~ParamsGuard() {
    Quietly([&] { dataset_->Clearparams(); });
  }
  ParamsGuard(const ParamsGuard&) = delete;
  ParamsGuard& operator=(const ParamsGuard&) = delete;

private:
  TDatasetMan* dataset_;
};

// The second server's field types of a table's columns, by lower-case name,
// as its own datasets describe them (read from an empty page of the table).
std::map<std::string, TFieldType> ColumnTypes(TServerRequest* aRequest, const std::string& aQuotedTable) {
  TQueryMan probe(nullptr);
  probe.SetRequest(aRequest);
  probe.SQL()->SetText("SELECT * FROM " + aQuotedTable + " WHERE 1 = 0");
  std::map<std::string, TFieldType> types;
  try {
    probe.Open();
    for (TField* f : probe.Fields()->List()) types[LowerCase(f->FieldName())] = f->DataType();
    probe.Close();
  } catch (const Exception&) {
    // No description: the statement itself reports what is wrong.
    types.clear();
  }
  return types;
}

// A field record as a parameter of the column's own type, so that the second
// server stores what its table edits store: a memo's bytes as text, a time
// as a time, and so on. A column of unknown type takes the record's form.
void AddValue(TkvParams& aParams, const TKvRecord& aRecord, const std::string& aName,
              const std::map<std::string, TFieldType>& aTypes) {
  const auto it = aTypes.find(LowerCase(aRecord.FieldName));
  const TFieldType type = it == aTypes.end() ? ftUnknown : it->second;
  switch (type) {
    case ftUnknown:
    case ftBlob:
    case ftGraphic: aRecord.AddToKvparams(aParams, aName); return;
    case ftString:
    case ftMemo:
    case ftFmtMemo: aParams.AddParams(aName, Variant(SqlBytes(aRecord.Value)), type, ptInput); return;
    case ftDateTime:
      // A time-stamp parameter: the second server binds a date-time without
      // a time of day as a date otherwise, and would store midnight as a date.
      aParams.AddParams(aName, aRecord.Value, ftTimeStamp, ptInput);
      return;
    default:
      // A number or date sent as text (a large integer) is Null when empty,
      // as the field it is stored into on the direct road.
      aParams.AddParams(aName,
                        aRecord.Value.VType() == varString && aRecord.Value.StringRef().empty() ? Variant::Null()
                                                                                                : aRecord.Value,
                        type, ptInput);
      return;
  }
}

// The change list goes on to the second server unread; it is held here to
// the bound of the frame that brought it, as this server holds its own. A
// list that is malformed otherwise is the second server's to refuse.
void CheckInflate(TmList& aList) {
  TPooledList data;
  try {
    if (aList.Find("DATA")) aList.ReadList("DATA", *data);
  } catch (const EInflateLimitError&) { throw; } catch (const std::exception&) {
  }
}

}  // namespace KV_UNIT
}  // namespace

// ---- the provider -------------------------------------------------------------------------

TKavlonDataProvider::TKavlonDataProvider(TComponent* AOwner)
    : TKvDataProvider(AOwner), requestProp_(std::make_unique<TkvRequestProp>(this)) {}

// Buffered entries are disconnected through this class's DisconnectSession.
TKavlonDataProvider::~TKavlonDataProvider() {
  Quietly([&] { ClearSessionBuffer(); });
}

void TKavlonDataProvider::SetLoginData(TkvUser* aUser, TServerRequest* aRequest) {
  TkvClientConnectProp* connect = aRequest->ConnectProp();
  if (useDefault_) {
    connect->SetUserName(requestProp_->UserName());
    connect->SetPassword(requestProp_->Password());
    connect->SetAppName(requestProp_->AppName());
    connect->SetParams(*requestProp_->Params());
  } else {
    connect->SetUserName(aUser->UserInfo().UserName);
    connect->SetPassword(aUser->UserInfo().Password);
    connect->SetAppName(aUser->AppName);
    connect->SetParams(aUser->Params());
  }
  connect->SetDatabaseName(aUser->DatabaseName);
}

void TKavlonDataProvider::DoCreateDatabase(TkvUser* aUser, const std::string&, const std::string&) {
  auto request = std::make_unique<TServerRequest>(nullptr);
  requestProp_->AssignToRequest(request.get());
  // The user's worker waits for the second server itself, reading the reply.
  request->SetOptions(request->Options() + doBlockOnRequest);
  request->SetWaitCursor(0);
  request->SetUser(aUser);
  request->OnConnected = OnConnected;
  request->OnDisconnected = OnDisconnected;
  request->OnReceiveStream = OnReceiveStream;
  request->OnSendStream = OnSendStream;
  request->OnReceiveMsg = OnReceiveMsg;
  request->OnReceiveServerMsg = OnReceiveServerMsg;
  if (useDefault_) request->ConnectProp()->SetDatabaseName(aUser->DatabaseName);
  else SetLoginData(aUser, request.get());
  const bool delay = DoOnCreateDatabase(aUser);

  TServerRequest* r = request.get();
  aUser->Database = std::move(request);
  try {
    if (!aUser->Session) aUser->Session = std::make_unique<TClientSockel>(nullptr);
    r->SetClientEngine(CheckedCast<TClientEngine>(aUser->Session.get()));
    aUser->DataObject = TKVDBDataProvider::Make<TkvKavlonData>(this, aUser, r);
    if (!delay) Connect(r);
  } catch (...) {
    // The login on this server fails with the reason (never the password).
    aUser->ClearSessions();
    throw;
  }
}

void TKavlonDataProvider::Connect(TServerRequest* aRequest) {
  aRequest->SetConnected(true);
  // A silent refusal leaves it unconnected, and it stays so.
  aRequest->SetStayConnected(aRequest->Connected());
}

TServerRequest* TKavlonDataProvider::UserRequest(TkvUser* aUser) {
  TServerRequest* request = RequestOfUser(aUser);
  if (!request) throw Exception("Connection Error");
  if (!request->Serves(aUser)) {
    // Parked with a finished user's objects: the request is this user's now,
    // and a live connection still logged in as the other one logs in again.
    const bool relogin = request->Connected();
    if (relogin) request->SetConnected(false);
    request->SetUser(aUser);
    SetLoginData(aUser, request);
    if (relogin) Connect(request);
  }
  // The second server dropped the connection (it restarted, say): the
  // request logs in again with the same login data before it goes out. A
  // second server still away fails this request with the connect's reason.
  TClientEngine* engine = request->ClientEngine();
  if (request->StayConnected() && engine && !engine->CheckConnected()) {
    request->SetConnected(false);  // what the lost connection left behind
    Connect(request);
  }
  return request;
}

void TKavlonDataProvider::ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject*, TObject*) {
  auto* request = dynamic_cast<TServerRequest*>(aDatabase);
  if (!request) return;
  if (aUser && aUser->Database.get() == aDatabase) UserRequest(aUser);
  if (!request->Connected()) Connect(request);
}

void TKavlonDataProvider::DisconnectSession(TkvUser*, TObject* aDatabase, TObject*, TObject*) {
  auto* request = dynamic_cast<TServerRequest*>(aDatabase);
  if (!request) return;
  request->SetStayConnected(false);
  if (request->Connected()) request->SetConnected(false);
}

void TKavlonDataProvider::StartTransaction(TkvUser* aUser) { UserRequest(aUser)->StartTransaction(); }
void TKavlonDataProvider::Commit(TkvUser* aUser) { UserRequest(aUser)->Commit(); }
void TKavlonDataProvider::RollBack(TkvUser* aUser) { UserRequest(aUser)->RollBack(); }

bool TKavlonDataProvider::isInTransaction(TkvUser* aUser) {
  if (!RequestOfUser(aUser)) return false;
  return UserRequest(aUser)->InTransaction();
}

void TKavlonDataProvider::SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool,
                                   TDataSet*& aDataset) {
  auto* query = CheckedCast<TQueryMan>(aDataset ? aDataset : KV_UNIT::Data(aUser)->GetQuery());
  query->SetRequest(UserRequest(aUser));
  query->SQL()->SetText(aSQL);
  KV_UNIT::CopyParams(aParams, *query);
  aDataset = query;
}

void TKavlonDataProvider::OpenTable(TkvUser* aUser, TkvParams*, const std::string& aTable,
                                    const std::string& aIndexFields, bool, TDataSet*& aDataset) {
  auto* table = CheckedCast<TTableMan>(aDataset ? aDataset : KV_UNIT::Data(aUser)->Gettable());
  table->SetRequest(UserRequest(aUser));
  table->SetTableName(aTable);
  table->SetIndexFieldNames(aIndexFields);
  aDataset = table;
}

void TKavlonDataProvider::OpenDataset(TDataSet* aDataset) {
  if (!dynamic_cast<TTableMan*>(aDataset) && !dynamic_cast<TQueryMan*>(aDataset))
    throw KvException("Invalid table type");
  aDataset->Open();
  if (!aDataset->Active()) throw KvException("Can not open table");
}

void TKavlonDataProvider::OpenQueryPage(TDataSet* aDataset, int32_t, int32_t aPageSize, bool aBlob,
                                        std::shared_ptr<TStream>& aPacket, int32_t& aTotalCount) {
  auto* query = dynamic_cast<TRelayQuery*>(aDataset);
  if (!query || aPageSize != 0 || !aBlob) return OpenDataset(aDataset);
  query->SetPassOn(true);
  TScopeExit disarm{[&] { query->SetPassOn(false); }};
  int32_t records = 0;
  try {
    OpenDataset(aDataset);
  } catch (...) {
    query->TakePacket(records);
    throw;
  }
  aPacket = query->TakePacket(records);
  if (aPacket) aTotalCount = records;
}

void TKavlonDataProvider::CloseDataset(TkvUser*, TObject* aDataset) {
  if (auto* dataset = dynamic_cast<TDatasetMan*>(aDataset)) dataset->Clearparams();
  if (auto* dataset = dynamic_cast<TDataSet*>(aDataset)) dataset->Close();
}

void TKavlonDataProvider::ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected) {
  auto* query = CheckedCast<TQueryMan>(KV_UNIT::Data(aUser)->GetQuery());
  TServerRequest* request = UserRequest(aUser);
  query->SetRequest(request);
  query->SQL()->SetText(aSQL);
  KV_UNIT::CopyParams(aParams, *query);
  KV_UNIT::ParamsGuard clear(query);
  // A silent request answers a refusal with False: it is still a failure.
  if (!query->ExecSQL()) throw Exception("Kavlon: ExecSQL Error (ExecSQL)\r\n" + request->LastError());
  aRowsAffected = query->RowsAffected();
}

void TKavlonDataProvider::SetFilter(TkvUser*, TDataSet* aDataset, const std::string& aFilter,
                                    TFilterOptions aFilterOptions) {
  auto* dataset = CheckedCast<TDatasetMan>(aDataset);
  dataset->SetFilteredProp(false);
  dataset->SetFilter(aFilter);
  dataset->SetFilterOptions(aFilterOptions);
  dataset->SetFilteredProp(true);
}

void TKavlonDataProvider::ExecPostChanges(TkvUser* aUser, TmList* aList, TkvResult& R) {
  PutErrResult(R, "", 0);
  KV_UNIT::CheckInflate(*aList);
  TServerRequest* request = UserRequest(aUser);
  TRequestScope scope(*request);
  TmList* list = request->RequestList();
  list->ClearAll();
  aList->Assign(*list);
  const int32_t id = request->NewID();
  list->WriteInteger("ID", id);
  TmList reply;
  if (request->SendAndWait(&reply, id, 0)) {
    R.Result = true;
    return;
  }
  // The second server's refusal goes back with its code and text; no answer
  // at all (a lost connection, a time-out) fails with the request's reason.
  if (reply.Count() == 0) throw Exception(request->LastError());
  PutErrResult(R, reply.ReadString("MSG", ""), reply.ReadInteger("ERRCODE", 0));
}

bool TKavlonDataProvider::DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams*) {
  const TObjectList& items = *CheckedCast<TObjectList>(aItems);
  auto* query = CheckedCast<TQueryMan>(KV_UNIT::Data(aUser)->GetQuery());
  query->SetRequest(UserRequest(aUser));
  KV_UNIT::ParamsGuard clear(query);
  std::map<std::string, std::map<std::string, TFieldType>> tables;

  for (int32_t i = 0; i < items.Count(); ++i) {
    const TKvRecords* item = CheckedCast<TKvRecords>(items.GetObject(i));
    const uint8_t kind = item->UpdateKind;
    // The whole item is checked before any of it is sent.
    const TChangeStatement statement = ChangeItemStatement(*item, KV_UNIT::Quote);
    if (statement.Text.empty()) continue;
    const std::vector<std::string>& keys = statement.Keys;
    const std::string table = KV_UNIT::Quote(item->TableName);
    auto known = tables.find(table);
    if (kind != kChangeDeleted && known == tables.end())
      known = tables.emplace(table, KV_UNIT::ColumnTypes(UserRequest(aUser), table)).first;
    query->Clearparams();
    if (kind != kChangeInserted)
      for (size_t k = 0; k < keys.size(); ++k)
        query->Addparams(keys[k], KV_UNIT::Element(item->KeyValues, static_cast<int32_t>(k)), ptInput);
    if (kind != kChangeDeleted) {
      for (int32_t f = 0; f < item->Count(); ++f) {
        const TKvRecord* r = item->GetRecords(f);
        if (r->Value.IsNull()) continue;
        KV_UNIT::AddValue(*query->Params(), *r, statement.ValueParam(r->FieldName, kind == kChangeModified),
                          known->second);
      }
    }
    query->SQL()->SetText(statement.Text);
    if (!query->ExecSQL()) throw Exception("Kavlon: ExecSQL Error (ExecSQL)\r\n" + query->Request()->LastError());
    if (kind == kChangeModified && FailOnNoRecordToEdit() && query->RowsAffected() <= 0) return false;
  }
  return true;
}

// ---- the per-user data object ----------------------------------------------------------------

namespace {
namespace KV_UNIT {
template <class T>
std::unique_ptr<TObject> NewDataset(TServerRequest* aRequest) {
  auto dataset = std::make_unique<T>(nullptr);
  dataset->SetRequest(aRequest);
  // The rows are passed on: a NULL must stay apart from 0 to be sent as Null.
  dataset->SetKeepNulls(true);
  return dataset;
}
}  // namespace KV_UNIT
}  // namespace

TkvKavlonData::~TkvKavlonData() {
  Quietly([&] { ClearAsset(); });
  Quietly([&] {
    request_->SetStayConnected(false);
    if (request_->ClientEngine()) {
      request_->SetConnected(false);
      request_->SetClientEngine(nullptr);
    }
  });
}

std::unique_ptr<TObject> TkvKavlonData::CreateQuery() { return KV_UNIT::NewDataset<TRelayQuery>(request_); }
std::unique_ptr<TObject> TkvKavlonData::CreateTable() { return KV_UNIT::NewDataset<TTableMan>(request_); }
std::unique_ptr<TObject> TkvKavlonData::CreateStoredproc() { return KV_UNIT::NewDataset<TStoredprocMan>(request_); }

void TkvKavlonData::GetDataObject(TObject*& aObject) {
  auto* dataset = dynamic_cast<TDatasetMan*>(aObject);
  if (!dataset) return;
  dataset->Close();
  dataset->Clearparams();
  dataset->SetFilteredProp(false);
  dataset->SetFilter("");
  dataset->SetFilterOptions({});
  dataset->SetIndexFieldNames("");
  if (auto* query = dynamic_cast<TQueryMan*>(dataset)) query->SQL()->Clear();
}

// ---- published properties ----------------------------------------------------------------------

namespace {
namespace KV_UNIT {
[[maybe_unused]] const bool registered = [] {
  RegisterClass<TKavlonDataProvider>("TKavlonDataProvider", "TKvDataProvider")
      .Persistent("RequestProp", &TKavlonDataProvider::RequestProp)
      .Bool("UseDefault", &TKavlonDataProvider::UseDefault, &TKavlonDataProvider::SetUseDefault, false);
  return true;
}();
}  // namespace KV_UNIT
}  // namespace

}  // namespace kv
