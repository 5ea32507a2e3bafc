/*
 * Lets the application do the data work: the framework's calls are forwarded to events, and any
 * answer comes back through a reference parameter or the return value. DoCreateDatabase gives a
 * user its TkvEventData, whose Ask gets tables and queries from OnCreateDBProp. DoUpdateData takes
 * such a table, applies a change list to it, then gives it back through EndDataset or destroys it.
 */
#include "server/EventDataProvider.h"

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/Exceptions.h"
#include "server/Server.h"
#include "server/User.h"

namespace kv {

TObject* TKvEventDataProvider::ServerOf(TkvUser* aUser) { return aUser ? aUser->Server() : nullptr; }

void TKvEventDataProvider::DoCreateDatabase(TkvUser* aUser, const std::string& aDBName,
                                            const std::string& aSessionName) {
  if (OnCreateDatabase) OnCreateDatabase(ServerOf(aUser), aUser, aDBName, aSessionName);
  // OnCreateDatabase has already run, so its handler must not count on this data object;
  // DoOnCreateDatabase runs with it in place.
  aUser->DataObject = TKVDBDataProvider::Make<TkvEventData>(this, aUser);
  DoOnCreateDatabase(aUser);  // the handler may connect; its delay answer is not used
}

// Without a handler aDataset keeps whatever the caller put in it, as in OpenTable; ExecSQL
// likewise leaves aRowsAffected untouched.
void TKvEventDataProvider::SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                                    TDataSet*& aDataset) {
  if (OnSQLQuery) OnSQLQuery(ServerOf(aUser), aUser, aParams, aSQL, NeedLive, aDataset);
}

void TKvEventDataProvider::OpenTable(TkvUser* aUser, TkvParams* aParams, const std::string& aTable,
                                     const std::string& aIndexFields, bool aIsEdit, TDataSet*& aDataset) {
  if (OnOpenTable) OnOpenTable(ServerOf(aUser), aUser, aParams, aTable, aIndexFields, aIsEdit, aDataset);
}

void TKvEventDataProvider::ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL,
                                   int32_t& aRowsAffected) {
  if (OnExecSQL) OnExecSQL(ServerOf(aUser), aUser, aParams, aSQL, aRowsAffected);
}

void TKvEventDataProvider::SetRange(TkvUser* aUser, TDataSet* aDataset, const std::string& aIndexFields,
                                    const Variant& aRangeStart, const Variant& aRangeEnd) {
  if (OnSetRange) OnSetRange(ServerOf(aUser), aUser, aDataset, aIndexFields, aRangeStart, aRangeEnd);
}

void TKvEventDataProvider::SetFilter(TkvUser* aUser, TDataSet* aDataset, const std::string& aFilter,
                                     TFilterOptions aFilterOptions) {
  if (OnSetFilter) OnSetFilter(ServerOf(aUser), aUser, aDataset, aFilter, aFilterOptions);
}

bool TKvEventDataProvider::FindKey(TkvUser* aUser, TDataSet* aDataset, const std::string& aKeyFields,
                                   const Variant& aValue) {
  if (!OnFindKey) return TKvDataProvider::FindKey(aUser, aDataset, aKeyFields, aValue);
  return OnFindKey(ServerOf(aUser), aUser, aDataset, aKeyFields, aValue);
}

// True says only that a handler ran: the event has no result, so a handler that cannot lock can
// stop the caller only by raising. EndLock answers the same way.
bool TKvEventDataProvider::StartLock(TkvUser* aUser, TDataSet* aDataset) {
  if (!OnStartLock) return false;
  OnStartLock(ServerOf(aUser), aUser, aDataset);
  return true;
}

bool TKvEventDataProvider::EndLock(TkvUser* aUser, TDataSet* aDataset) {
  if (!OnEndLock) return false;
  OnEndLock(ServerOf(aUser), aUser, aDataset);
  return true;
}

bool TKvEventDataProvider::isInTransaction(TkvUser* aUser) {
  return OnInTransaction ? OnInTransaction(ServerOf(aUser), aUser) : false;
}

void TKvEventDataProvider::StartTransaction(TkvUser* aUser) {
  if (OnStartTransaction) OnStartTransaction(ServerOf(aUser), aUser);
}

void TKvEventDataProvider::Commit(TkvUser* aUser) {
  if (OnCommit) OnCommit(ServerOf(aUser), aUser);
}

void TKvEventDataProvider::RollBack(TkvUser* aUser) {
  if (OnRollBack) OnRollBack(ServerOf(aUser), aUser);
}

// The database, session and transaction objects are not passed on; the handler gets only the
// provider and the user.
void TKvEventDataProvider::ConnectSession(TkvUser* aUser, TObject*, TObject*, TObject*) {
  if (OnConnectSession) OnConnectSession(this, aUser);
}

void TKvEventDataProvider::DisconnectSession(TkvUser* aUser, TObject*, TObject*, TObject*) {
  if (OnDisconnectSession) OnDisconnectSession(this, aUser);
}

bool TKvEventDataProvider::DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams) {
  std::unique_ptr<TDataSet> table = CreateTable(aUser);
  // Fails the list like any error of its work.
  if (!table) throw Exception("Can not open table on server");
  bool result = false;
  try {
    result = UpdateBaseTable(aUser, table.get(), aItems, aParams);
  } catch (...) {
    // A failed edit must pass through EndDataset too, or a handler that lent its dataset would not
    // get it back. True means it was taken back, so release() keeps the unique_ptr from destroying
    // it; on False it is destroyed here.
    if (EndDataset(aUser, table.get())) (void)table.release();  // OnEndDataset took it back
    throw;
  }
  if (EndDataset(aUser, table.get())) (void)table.release();
  return result;
}

// The result is null when the provider is of another class, no handler is assigned or the handler
// sets nothing, so callers must test it. The returned unique_ptr owns the object.
std::unique_ptr<TObject> TkvEventData::Ask(TkvEventDataType aType) {
  auto* provider = dynamic_cast<TKvEventDataProvider*>(Provider());
  TObject* object = nullptr;
  if (provider && provider->OnCreateDBProp) provider->OnCreateDBProp(provider, User(), aType, object);
  return std::unique_ptr<TObject>(object);
}

namespace {
// Registers the class during static initialization; the constant exists only to run the lambda.
[[maybe_unused]] const bool eventProviderRegistered = [] {
  RegisterClass<TKvEventDataProvider>("TKvEventDataProvider", "TKvDataProvider");
  return true;
}();
}  // namespace

}  // namespace kv
