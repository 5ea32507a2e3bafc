#pragma once
// A database component: one driver connection, made from an alias of its
// session, used by one thread at a time.
#include <memory>
#include <string>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/classes/StringLists.h"
#include "sql/SqlDriver.h"

namespace kv {

class TSession;
class TDBDataSet;
class TSqlConnectionPool;

class TDatabase : public TComponent {
public:
  explicit TDatabase(TComponent* AOwner = nullptr);
  ~TDatabase() override;
  std::string ClassName() const override { return "TDatabase"; }

  // The session (by name, "" for the default) in which DatabaseName is registered.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& Value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& Value);
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(const std::string& Value);
  // Connection parameters (name=value) over the alias's: USER NAME, PASSWORD.
  TStringList* Params() const { return params_.get(); }
  bool LoginPrompt() const { return loginPrompt_; }
  void SetLoginPrompt(bool Value) { loginPrompt_ = Value; }
  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool Value) { handleShared_ = Value; }
  TTransIsolation TransIsolation() const { return transIsolation_; }
  void SetTransIsolation(TTransIsolation Value) { transIsolation_ = Value; }
  // Every statement of a read-only database runs read-only (set while closed).
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value);
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool Value) { temporary_ = Value; }

  // Where the connection comes from when there is one kept for this
  // database, and goes on disconnecting (not owned; nothing once the pool
  // is gone).
  void SetConnectionPool(std::weak_ptr<TSqlConnectionPool> Value) { pool_ = std::move(Value); }

  bool Connected() const { return connection_ != nullptr; }
  // Disconnecting closes the datasets on the database and rolls back an
  // open transaction.
  void SetConnected(bool Value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return inTransaction_ || lockCount_ > 0; }

  // The connection; EDatabaseError when not connected.
  TSqlConnection* Connection() const;
  TSession* DBSession() const { return session_; }

  // --- used by the datasets ---------------------------------------------
  void AddDataSet(TDBDataSet* DataSet);
  void RemoveDataSet(TDBDataSet* DataSet);
  // A table lock outside a transaction opens one that holds it; the last
  // UnlockTable commits it. Inside a transaction both do nothing.
  void LockTable(const std::string& QuotedTable, bool Write);
  void UnlockTable();
  // The session is being destroyed.
  void SessionGone();

private:
  void Register();
  void Unregister();

  std::string sessionName_, databaseName_, aliasName_;
  std::unique_ptr<TStringList> params_;
  bool loginPrompt_ = true;
  bool handleShared_ = false;
  bool readOnly_ = false;
  bool temporary_ = false;
  bool inTransaction_ = false;
  int lockCount_ = 0;
  TTransIsolation transIsolation_ = tiReadCommitted;
  TSession* session_ = nullptr;
  std::unique_ptr<TSqlConnection> connection_;
  TSqlConnectInfo connectInfo_;  // how connection_ was opened
  std::weak_ptr<TSqlConnectionPool> pool_;
  std::vector<TDBDataSet*> dataSets_;
};

}  // namespace kv
