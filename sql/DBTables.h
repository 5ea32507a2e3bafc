#pragma once
// The datasets of the database engine layer: queries, tables and stored
// procedures. Each is a memory dataset filled from its driver when it opens
// (every row is read); keys, ranges, IndexFieldNames, FindKey/GotoKey,
// Locate and filters then work on the memory copy, and a filter is never
// turned into SQL. Queries and procedure results are read-only; a table
// writes every post and delete through to the database before it changes
// its memory copy.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "memtable/KvMemDataset.h"
#include "platform/classes/StringLists.h"
#include "platform/db/IndexDefs.h"
#include "platform/db/Params.h"
#include "sql/SqlDriver.h"

namespace kv {

class TDatabase;
class TSession;

// The field definitions a dataset gets for the first Count columns of a
// result: a memo column that IsKey names becomes a text sized by its longest
// value, a column without a name is "COLUMN<n>", a repeated name gets "_<k>".
void SqlResultFieldDefs(const TSqlCursor& Rows, int Count, const std::function<bool(const std::string&)>& IsKey,
                        TFieldDefs& Defs);
// The same for columns without keys, whose sizes are final.
void SqlResultFieldDefs(const std::vector<TSqlColumn>& Columns, TFieldDefs& Defs);

class TDBDataSet : public TKvMemDataset {
public:
  explicit TDBDataSet(TComponent* AOwner);
  ~TDBDataSet() override;
  std::string ClassName() const override { return "TDBDataSet"; }

  // "" for the default session. Both are set while closed.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& Value);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& Value);
  // The database while open (nullptr when closed).
  TDatabase* Database() const { return database_; }
  // Finds (or opens for an alias) and connects the dataset's database.
  TDatabase* OpenDatabase();
  // Closes the dataset and lets go of its database (which is closing).
  void DetachDatabase();
  // Every row is read on open: nothing is left to fetch.
  void FetchAll() { CheckActive(); }
  // The database's name of each field, by field index.
  const std::vector<std::string>& ColumnNames() const { return columnNames_; }

protected:
  // The rows the dataset shows; the database is open.
  virtual std::unique_ptr<TSqlCursor> OpenRows() = 0;
  // Whether a text column is a key (loaded as a sized text, not a memo).
  virtual bool IsKeyColumn(const std::string& /*Column*/) const { return false; }
  // Runs for every record loaded (the cursor is on its row).
  virtual void RowLoaded(PKvMemRecord /*Record*/, const TSqlCursor& /*Rows*/) {}
  // Columns at the end of the rows that are not loaded as fields.
  virtual int HiddenColumns() const { return 0; }

  void InternalLoadData() override;
  void InternalPostChanges() override {}
  void DestroyCursor() override { ReleaseCursor(); }
  bool GetCanModify() const override { return false; }
  // The database connection went: prepared state goes with it.
  virtual void DatabaseDetached() {}
  // Arguments for the placeholders of a parsed text from a parameter list.
  std::vector<TSqlArg> ArgsFor(const TParsedSql& Parsed, const TParams& Params) const;
  TSqlConnection& Conn() const;

private:
  std::string sessionName_, databaseName_;
  TDatabase* database_ = nullptr;
  std::vector<std::string> columnNames_;
};

class TQuery : public TDBDataSet {
public:
  explicit TQuery(TComponent* AOwner = nullptr);
  ~TQuery() override;
  std::string ClassName() const override { return "TQuery"; }

  // A changed text closes and unprepares the query.
  TStringList* SQL() const { return sql_.get(); }
  // The ":name" parameters of the text, made by Prepare (or when the text is
  // run) and kept by name across a new text.
  TParams* Params() const { return params_.get(); }
  TParam* ParamByName(std::string_view Name) const { return params_->ParamByName(Name); }
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool Value) { requestLive_ = Value; }
  void Prepare();
  void UnPrepare() { prepared_ = false; }
  bool Prepared() const { return prepared_; }
  // Runs a statement that returns no rows.
  void ExecSQL();
  // The rows of the statement straight from the driver, for a reader that
  // needs no memory copy; the query stays closed.
  std::unique_ptr<TSqlCursor> OpenCursor();
  // The same one row at a time as the driver steps it; nullptr when the
  // driver cannot (then OpenCursor serves).
  std::unique_ptr<TSqlRowStream> OpenRowStream();
  int RowsAffected() const { return static_cast<int>(rowsAffected_); }

protected:
  std::unique_ptr<TSqlCursor> OpenRows() override;
  void DatabaseDetached() override { prepared_ = false; }

private:
  TParsedSql Parse();
  std::unique_ptr<TSqlCursor> Run();
  std::unique_ptr<TStringList> sql_;
  std::unique_ptr<TParams> params_;
  bool requestLive_ = false;
  bool prepared_ = false;
  int64_t rowsAffected_ = -1;
};

class TStoredProc : public TDBDataSet {
public:
  explicit TStoredProc(TComponent* AOwner = nullptr);
  ~TStoredProc() override;
  std::string ClassName() const override { return "TStoredProc"; }

  const std::string& ProcName() const { return procName_; }
  // A changed name closes and unprepares the procedure.
  void SetProcName(const std::string& Value);
  // The procedure's parameters with their directions, made by Prepare;
  // output values are read back after ExecProc and Open.
  TParams* Params() const { return params_.get(); }
  TParam* ParamByName(std::string_view Name) const { return params_->ParamByName(Name); }
  void Prepare();
  void UnPrepare();
  bool Prepared() const { return proc_ != nullptr; }
  void ExecProc();

protected:
  std::unique_ptr<TSqlCursor> OpenRows() override;
  void DatabaseDetached() override { proc_.reset(); }

private:
  std::unique_ptr<TSqlCursor> Run();
  std::string procName_;
  std::unique_ptr<TParams> params_;
  std::unique_ptr<TSqlProcedure> proc_;
};

enum TLockType { ltReadLock, ltWriteLock };

class TTable : public TDBDataSet {
public:
  explicit TTable(TComponent* AOwner = nullptr);
  ~TTable() override;
  std::string ClassName() const override { return "TTable"; }

  const std::string& TableName() const { return tableName_; }
  // Set while closed; a name that is not a plain identifier is refused when
  // the table opens.
  void SetTableName(const std::string& Value);
  // The table's primary key and indexes (IndexDefs()->Update() reads them).
  TIndexDefs* IndexDefs() const { return indexDefs_.get(); }
  // Ranges run over the index fields, as for any table.
  void SetRangeStart();
  void EditRangeStart();
  void SetRangeEnd();
  void EditRangeEnd();
  void LockTable(TLockType LockType);
  void UnlockTable(TLockType LockType);

protected:
  std::unique_ptr<TSqlCursor> OpenRows() override;
  bool IsKeyColumn(const std::string& Column) const override;
  void RowLoaded(PKvMemRecord Record, const TSqlCursor& Rows) override;
  int HiddenColumns() const override { return rowIdColumn_.empty() ? 0 : 1; }
  bool GetCanModify() const override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalClose() override;

private:
  std::string QuotedTable() const;
  void RangeOnIndex() {
    if (RangeFieldNames() != IndexFieldNames()) SetRangeFieldNames(IndexFieldNames());
  }
  // " WHERE ..." naming the active record by its key (old values when
  // UseOld), its row id, or else all its original values.
  std::string WhereClause(bool UseOld, std::vector<TSqlArg>& Args) const;
  // Runs a write; EDatabaseError when it touched no row.
  void RunWrite(const std::string& Text, const std::vector<TSqlArg>& Args);
  // The open table's names as its writes spell them, quoted once per
  // opening rather than for every posted row.
  struct TQuotedNames {
    std::string table;
    std::vector<std::string> columns;  // by field number - 1
    std::vector<std::string> keys;     // the primary key's columns
    std::vector<int> keyFieldNos;      // their field numbers (0: not among the fields)
  };
  const TQuotedNames& Quoted() const;
  std::string tableName_;
  mutable std::unique_ptr<TQuotedNames> quoted_;
  std::unique_ptr<TIndexDefs> indexDefs_;
  std::vector<std::string> primaryKey_;
  std::string rowIdColumn_;
  std::unordered_map<const TKvMemRecord*, Variant> rowIds_;
};

}  // namespace kv
