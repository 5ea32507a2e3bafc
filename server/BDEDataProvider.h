#pragma once
// The data provider over the database engine layer (sql): every
// user gets a session and a database of its own, named after the user's
// unique session name, and its queries, tables and stored procedures come
// from its TkvBDEData. Change lists are applied by editing a table or by
// generated statements (UpdateWithSQL).
#include <memory>
#include <string>

#include "platform/classes/Persistent.h"
#include "platform/classes/StringLists.h"
#include "sql/ConnectionPool.h"
#include "sql/SqlDriver.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"

namespace kv {

class TDatabase;
class TSession;
class TKvRecords;
class TObjectList;

// Settings copied into each user's session and database.
class TkvBDEDataProp : public TPersistent {
public:
  std::string ClassName() const override { return "TkvBDEDataProp"; }
  // Copies all five.
  void Assign(TPersistent* Source) override;

  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool Value) { handleShared_ = Value; }
  const std::string& NetFileDir() const { return netFileDir_; }
  void SetNetFileDir(const std::string& Value) { netFileDir_ = Value; }
  // Connection parameters (name=value) over the alias's. May hold a
  // password: never logged, shown or written back to a form.
  TStringList* BDEParams() { return &params_; }
  void SetBDEParams(TStrings* Value) { params_.Assign(Value); }
  TTransIsolation TransIsolation() const { return transIsolation_; }
  void SetTransIsolation(TTransIsolation Value) { transIsolation_ = Value; }
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& Value) { privateDir_ = Value; }

private:
  bool handleShared_ = false;
  std::string netFileDir_, privateDir_;
  TStringList params_;
  TTransIsolation transIsolation_ = tiDirtyRead;
};

class TKvBDEDataProvider : public TKvDataProvider {
public:
  explicit TKvBDEDataProvider(TComponent* AOwner);
  ~TKvBDEDataProvider() override;
  std::string ClassName() const override { return "TKvBDEDataProvider"; }

  TkvBDEDataProp* DBDataProp() { return &dbDataProp_; }
  void SetDBDataProp(TkvBDEDataProp* Value) { dbDataProp_.Assign(Value); }
  bool UpdateWithSQL() const { return updateWithSQL_; }
  void SetUpdateWithSQL(bool Value) { updateWithSQL_ = Value; }
  // Plain query pages go from the driver's rows straight into their packet
  // (on by default); off, every query is loaded as a dataset first.
  bool DirectQueryPages() const { return directQueryPages_; }
  void SetDirectQueryPages(bool Value) { directQueryPages_ = Value; }
  // How many database connections of departed users stay open, reset, for
  // the next users while the server is open (0, the default: none). After a
  // quiet second (no connection given or taken) only the last one stays.
  size_t IdleConnections() const { return idleConnections_; }
  void SetIdleConnections(size_t Value);
  TSqlConnectionPool& ConnectionPool() { return *pool_; }
  void NotifyServer(bool aOpening) override;

  // A user's session and database of the engine layer (nullptr when the
  // user has none).
  static TDatabase* UserDatabase(TkvUser* aUser);
  static TSession* UserSession(TkvUser* aUser);

  void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSessionName) override;
  void ConnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  void DisconnectSession(TkvUser* aUser, TObject* aDatabase, TObject* aSession, TObject* aTransaction) override;
  void StartTransaction(TkvUser* aUser) override;
  void Commit(TkvUser* aUser) override;
  void RollBack(TkvUser* aUser) override;
  bool isInTransaction(TkvUser* aUser) override;
  void SQLQuery(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, bool NeedLive,
                TDataSet*& aDataset) override;
  // The statement's rows as SQLQuery would load them, left to the packet
  // writer (nullptr with DirectQueryPages off).
  std::unique_ptr<TQueryRows> QueryRows(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL,
                                        TDataSet*& aDataset) override;
  void OpenTable(TkvUser* aUser, TkvParams* aParams, const std::string& aTable, const std::string& aIndexFields,
                 bool aIsEdit, TDataSet*& aDataset) override;
  void OpenProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName, TDataSet*& aDataset) override;
  void ExecProc(TkvUser* aUser, TkvParams* aParams, const std::string& aProcName) override;
  void ExecSQL(TkvUser* aUser, TkvParams* aParams, const std::string& aSQL, int32_t& aRowsAffected) override;
  void CloseDataset(TkvUser* aUser, TObject* aDataset) override;
  bool StartLock(TkvUser* aUser, TDataSet* aDataset) override;
  bool EndLock(TkvUser* aUser, TDataSet* aDataset) override;
  std::string GetTableNames(TkvUser* aUser, TmList* aList, bool aIsProcName, bool aSysTable) override;
  // A table with an index on exactly aKeyFields goes to the key; anything
  // else is located.
  bool FindKey(TkvUser* aUser, TDataSet* aDataset, const std::string& aKeyFields, const Variant& aValue) override;
  // Tables only (EInvalidCast for any other dataset).
  void SetRange(TkvUser* aUser, TDataSet* aDataset, const std::string& aIndexFields, const Variant& aRangeStart,
                const Variant& aRangeEnd) override;
  void SetFilter(TkvUser* aUser, TDataSet* aDataset, const std::string& aFilter,
                 TFilterOptions aFilterOptions) override;
  // aItems is a TObjectList of TKvRecords.
  bool DoUpdateData(TkvUser* aUser, TObject* aItems, TkvParams* aParams) override;

private:
  bool UpdateByTable(TkvUser* aUser, const TObjectList& aItems);
  bool UpdateBySQL(TkvUser* aUser, const TObjectList& aItems);

  TkvBDEDataProp dbDataProp_;
  bool updateWithSQL_ = false;
  bool directQueryPages_ = true;
  size_t idleConnections_ = 0;
  bool serverOpen_ = false;
  // Shared with the users' databases, which only hold it weakly.
  std::shared_ptr<TSqlConnectionPool> pool_ = std::make_shared<TSqlConnectionPool>(0);
};

// The per-user data object: new datasets on the user's database.
class TkvBDEData : public TKVDBDataProvider {
public:
  using TKVDBDataProvider::TKVDBDataProvider;
  std::string ClassName() const override { return "TkvBDEData"; }

  std::unique_ptr<TObject> CreateQuery() override;
  std::unique_ptr<TObject> CreateStoredproc() override;
  std::unique_ptr<TObject> CreateTable() override;
  // A cached dataset is handed out closed and emptied of the last use.
  void GetDataObject(TObject*& aObject) override;
};

}  // namespace kv
