#pragma once
// The data provider whose data work is done by the application: each data
// operation of the framework fires a published event, whose handler hands
// back datasets of its own (a memory table, say). An operation whose event is
// not assigned does nothing (functions answer False, datasets stay nil);
// request kinds, paging, replies and error codes stay the framework's.
// Unless noted, an event's Sender is the user's server.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/DataObject.h"
#include "server/DataProvider.h"

namespace kv {

enum TkvEventDataType : uint8_t { edtTable, edtQuery, edtExecSQL, edtStoredProc };

using TkvOnCreateDatabase =
    std::function<void(TObject* Sender, TkvUser* aUser, const std::string& aDBName, const std::string& aAlias)>;
using TkvOnSQLQuery = std::function<void(TObject* Sender, TkvUser* aUser, TkvParams* aparams, const std::string& aSQL,
                                         bool NeedLive, TDataSet*& aDataset)>;
using TkvOnOpenTable =
    std::function<void(TObject* Sender, TkvUser* aUser, TkvParams* aparams, const std::string& aTable,
                       const std::string& aIndexFields, bool aIsEdit, TDataSet*& aDataset)>;
using TkvOnSetRange =
    std::function<void(TObject* Sender, TkvUser* aUser, TDataSet* aDataset, const std::string& aIndexFields,
                       const Variant& aRangeStart, const Variant& aRangeEnd)>;
using TkvOnSetFilter = std::function<void(TObject* Sender, TkvUser* aUser, TDataSet* aDataset,
                                          const std::string& aFilter, TFilterOptions aFilterOptions)>;
using TkvOnFindKey = std::function<bool(TObject* Sender, TkvUser* aUser, TDataSet* aDataSet,
                                        const std::string& aKeyFields, const Variant& aValue)>;
using TkvOnStartLock = std::function<void(TObject* Sender, TkvUser* aUser, TDataSet* aDataset)>;
using TkvOnEndLock = TkvOnStartLock;
using TkvOnInTransaction = std::function<bool(TObject* sender, TkvUser* aUser)>;
using TkvOnUserEvent = std::function<void(TObject* Sender, TkvUser* aUser)>;
using TkvOnCreateDBProp =
    std::function<void(TObject* Sender, TkvUser* aUser, TkvEventDataType aType, TObject*& aObject)>;

class TKvEventDataProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  std::string ClassName() const override { return "TKvEventDataProvider"; }

  // This provider's own statement event; it hides the framework's
  // OnExecSQL, which stays unassigned here.
  using TkvOnExecSQL = std::function<void(TObject* Sender, TkvUser* aUser, TkvParams* aparams, const std::string& aSQL,
                                          int32_t& aRowsAffected)>;

  TkvOnCreateDatabase OnCreateDatabase;
  TkvOnSQLQuery OnSQLQuery;
  TkvOnOpenTable OnOpenTable;
  TkvOnExecSQL OnExecSQL;
  TkvOnSetRange OnSetRange;
  TkvOnSetFilter OnSetFilter;
  TkvOnFindKey OnFindKey;
  TkvOnStartLock OnStartLock;
  TkvOnEndLock OnEndLock;
  TkvOnInTransaction OnInTransaction;
  TkvOnUserEvent OnStartTransaction;
  TkvOnUserEvent OnCommit;
  TkvOnUserEvent OnRollBack;
  TKvServerEvent OnConnectSession;     // Sender: the provider
  TKvServerEvent OnDisconnectSession;  // Sender: the provider
  TkvOnCreateDBProp OnCreateDBProp;    // Sender: the provider

  void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSessionName) override;
  void SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                TDataSet*& aDataset) override;
  void OpenTable(TkvUser* aUser, TkvParams* aParams, const std::string& aTable, const std::string& aIndexFields,
                 bool aIsEdit, TDataSet*& aDataset) override;
  void ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected) override;
  void SetRange(TkvUser* aUser, TDataSet* aDataset, const std::string& aIndexFields, const Variant& aRangeStart,
                const Variant& aRangeEnd) override;
  void SetFilter(TkvUser* aUser, TDataSet* aDataset, const std::string& aFilter,
                 TFilterOptions aFilterOptions) override;
  // Not assigned: the framework's locate.
  bool FindKey(TkvUser* aUser, TDataSet* aDataset, const std::string& aKeyFields, const Variant& aValue) override;
  bool StartLock(TkvUser* aUser, TDataSet* aDataset) override;
  bool EndLock(TkvUser* aUser, TDataSet* aDataset) override;
  bool isInTransaction(TkvUser* aUser) override;
  void StartTransaction(TkvUser* aUser) override;
  void Commit(TkvUser* aUser) override;
  void RollBack(TkvUser* aUser) override;
  void ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  void DisconnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  // The change list edits the table that the user's data object makes
  // (OnCreateDBProp with edtTable); no table raises, failing the list.
  bool DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams) override;

private:
  static TObject* ServerOf(TkvUser* aUser);
};

// The per-user data object: its factories ask the application through
// OnCreateDBProp, and the objects handed over belong to it.
class TkvEventData : public TKVDBDataProvider {
public:
  using TKVDBDataProvider::TKVDBDataProvider;
  std::string ClassName() const override { return "TkvEventData"; }

  std::unique_ptr<TObject> CreateTable() override { return Ask(edtTable); }
  std::unique_ptr<TObject> CreateQuery() override { return Ask(edtQuery); }
  std::unique_ptr<TObject> CreateStoredproc() override { return Ask(edtStoredProc); }

private:
  std::unique_ptr<TObject> Ask(TkvEventDataType aType);
};

}  // namespace kv
