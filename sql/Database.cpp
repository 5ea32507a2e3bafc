/*
 * Connects by merging an alias's settings with the component's own parameters, then takes a
 * matching connection from the pool or opens a new one. Disconnecting runs the other way: datasets
 * are detached, an open transaction is rolled back and the connection is offered to the pool.
 * Explicit transactions and counted table locks share the one connection, and either counts as
 * being in a transaction.
 */
#include "sql/Database.h"

#include <algorithm>

#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "sql/ConnectionPool.h"
#include "sql/DBTables.h"
#include "sql/Session.h"

namespace kv {

TDatabase::TDatabase(TComponent* AOwner) : TComponent(AOwner), params_(std::make_unique<TStringList>()) {}

TDatabase::~TDatabase() {
  // A failing rollback does not stop the destruction.
  Quietly([&] { Close(); });
  Unregister();
}

void TDatabase::Register() {
  if (databaseName_.empty()) return;
  session_ = Sessions().FindSession(sessionName_.empty() ? "Default" : sessionName_);
  if (sessionName_.empty() && session_ == nullptr) session_ = &Session();
  if (session_) session_->AddDatabase(this);
}

void TDatabase::Unregister() {
  if (session_) session_->RemoveDatabase(this);
  session_ = nullptr;
}

void TDatabase::SetSessionName(const std::string& Value) {
  if (Value == sessionName_) return;
  Close();
  Unregister();
  sessionName_ = Value;
  Register();
}

void TDatabase::SetDatabaseName(const std::string& Value) {
  if (Value == databaseName_) return;
  Close();
  // Checked before Unregister, so a duplicate raises with the old name still registered, though
  // the database is closed by then.
  if (session_ && !Value.empty()) {
    TDatabase* other = session_->FindDatabase(Value);
    if (other && other != this) DatabaseError("Duplicate database name: " + Value, this);
  }
  Unregister();
  databaseName_ = Value;
  Register();
}

void TDatabase::SetAliasName(const std::string& Value) {
  if (Value == aliasName_) return;
  Close();
  aliasName_ = Value;
}

void TDatabase::SetReadOnly(bool Value) {
  if (Value == readOnly_) return;
  Close();
  readOnly_ = Value;
}

void TDatabase::SetConnected(bool Value) {
  if (Value == Connected()) return;
  if (Value) {
    if (session_ == nullptr) Register();
    if (session_ == nullptr) DatabaseError("Session not found: " + sessionName_, this);
    session_->SetActive(true);
    // Only ever an alias: a database name is never opened as a path.
    TSqlConnectInfo info = TSession::AliasConnectInfo(aliasName_.empty() ? databaseName_ : aliasName_);
    for (int i = 0; i < params_->Count(); ++i) {
      const std::string name = Trim(params_->Names(i));
      if (name.empty()) continue;
      std::erase_if(info.Params, [&](const auto& p) { return SameText(p.first, name); });
      info.Params.emplace_back(name, params_->ValueFromIndex(i));
    }
    info.ReadOnly = readOnly_;
    const std::shared_ptr<TSqlConnectionPool> pool = pool_.lock();
    std::unique_ptr<TSqlConnection> kept = pool ? pool->Take(info) : nullptr;
    connection_ = kept ? std::move(kept) : OpenSqlConnection(info);
    // Kept because Params may change while connected, and the pool must file the connection under
    // the settings it was opened with.
    connectInfo_ = std::move(info);
    return;
  }
  // Iterates over a copy, as DetachDatabase removes the dataset from dataSets_.
  for (TDBDataSet* d : std::vector<TDBDataSet*>(dataSets_)) d->DetachDatabase();
  dataSets_.clear();
  // The state is cleared before Rollback: if that raises, the database is already disconnected and
  // the connection is closed rather than pooled.
  std::unique_ptr<TSqlConnection> conn = std::move(connection_);
  const bool open = InTransaction();
  inTransaction_ = false;
  lockCount_ = 0;
  if (open) conn->Rollback();
  if (const std::shared_ptr<TSqlConnectionPool> pool = pool_.lock()) pool->Give(connectInfo_, std::move(conn));
}

TSqlConnection* TDatabase::Connection() const {
  if (!connection_) DatabaseError("Database is not connected", this);
  return connection_.get();
}

void TDatabase::StartTransaction() {
  if (InTransaction()) DatabaseError("A transaction is already active", this);
  Connection()->StartTransaction(transIsolation_);
  inTransaction_ = true;
}

// The flag falls only after the driver has committed, so a failed commit can still be rolled back.
// Rollback clears it first, so the transaction counts as over even when the driver raises.
void TDatabase::Commit() {
  if (!inTransaction_) DatabaseError("No transaction is active", this);
  Connection()->Commit();
  inTransaction_ = false;
}

void TDatabase::Rollback() {
  if (!inTransaction_) DatabaseError("No transaction is active", this);
  inTransaction_ = false;
  Connection()->Rollback();
}

void TDatabase::LockTable(const std::string& QuotedTable, bool Write) {
  if (inTransaction_) return;
  // Only the first lock asks the driver to begin a transaction; after two locks the first unlock
  // leaves the count at 1 and the second commits.
  Connection()->LockTable(QuotedTable, Write, lockCount_ == 0);
  ++lockCount_;
}

void TDatabase::UnlockTable() {
  if (inTransaction_ || lockCount_ == 0) return;
  if (--lockCount_ == 0) Connection()->Commit();
}

void TDatabase::AddDataSet(TDBDataSet* DataSet) {
  if (std::find(dataSets_.begin(), dataSets_.end(), DataSet) == dataSets_.end()) dataSets_.push_back(DataSet);
}

void TDatabase::RemoveDataSet(TDBDataSet* DataSet) { std::erase(dataSets_, DataSet); }

void TDatabase::SessionGone() {
  // The session goes all the same.
  Quietly([&] { Close(); });
  // Cleared without RemoveDatabase, as the session is going; the destructor's Unregister then has
  // no session to call.
  session_ = nullptr;
}

}  // namespace kv
