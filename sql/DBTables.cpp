/*
 * Fills memory datasets from queries, stored procedures and whole tables, and writes a table's
 * edits back through the same connection. Opening runs InternalLoadData, which connects the
 * database, lets the subclass's OpenRows produce a driver cursor, derives the fields from its
 * columns and copies the rows into a memory cursor. The datasets hold a pointer to a shared
 * database; losing it calls DatabaseDetached, which drops prepared state. A table settles while
 * opening how its rows are named in later writes (primary key, row id or all values). A write
 * refused by the database raises before the memory copy changes.
 */
#include "sql/DBTables.h"

#include <algorithm>

#include "memtable/KvMemCodec.h"
#include "memtable/KvMemLayout.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemTable.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Texts longer than this stay memos even as key columns.
constexpr int MaxKeyText = 8192;
// Floor for the size of a memo key: a column whose longest loaded value is 10, or an empty
// table's, still gets 64, which leaves room for longer keys.
constexpr int MinKeyText = 64;

// Empty values are settled first: two of them are equal, and one alone differs from anything.
// Arrays are compared by their bytes.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.IsClear() || b.IsClear()) return a.IsClear() && b.IsClear();
  if (a.IsArray() || b.IsArray()) return SqlBytes(a) == SqlBytes(b);
  return a == b;
}

// The parameters of a list made again for new names, keeping the values,
// types and directions of the names that stay.
void RebuildParams(TParams& Params, const std::vector<TSqlProcParam>& Wanted) {
  struct Kept {
    std::string name;
    Variant value;
    TFieldType type;
  };
  std::vector<Kept> kept;
  for (int i = 0; i < Params.Count(); ++i)
    kept.push_back({Params[i]->Name(), Params[i]->Value(), Params[i]->DataType()});
  Params.Clear();
  for (const auto& w : Wanted) {
    TParam* p = Params.CreateParam(w.DataType, w.Name, w.Direction);
    for (const auto& k : kept) {
      if (!SameText(k.name, w.Name)) continue;
      // Query parameters arrive as ftUnknown and take back the type they had; a type known from a
      // stored procedure wins over the old one.
      if (w.DataType == ftUnknown) p->SetDataType(k.type);
      p->SetValue(k.value);
    }
  }
}

}  // namespace KV_UNIT
}  // namespace

namespace {
namespace KV_UNIT {
void SqlColumnFieldDefs(const std::vector<TSqlColumn>& Columns, int Count,
                        const std::function<bool(const std::string&)>& IsKey, const std::function<int(int)>& Longest,
                        TFieldDefs& Defs) {
  Defs.Clear();
  for (int i = 0; i < Count; ++i) {
    const TSqlColumn& col = Columns[static_cast<size_t>(i)];
    TFieldType type = col.DataType;
    int size = col.Size;
    if (type == ftMemo && IsKey && IsKey(col.Name)) {
      const int longest = Longest(i);
      // With these limits a longest value of 10 gives a text of 64, one of 300 gives 300, and one
      // of 8193 leaves the column a memo.
      if (longest <= MaxKeyText) {
        type = ftString;
        size = std::max(longest, MinKeyText);
      }
    }
    if (type == ftString) size = std::max(size, 1);
    if (type != ftString) size = 0;
    // A third column without a name becomes COLUMN3; two columns named id become id and id_1, the
    // counter rising until the name is free in Defs.
    std::string name = col.Name.empty() ? "COLUMN" + std::to_string(i + 1) : col.Name;
    for (int k = 1; Defs.IndexOf(name) >= 0; ++k) name = col.Name + "_" + std::to_string(k);
    Defs.Add(name, type, size);
  }
}
}  // namespace KV_UNIT
}  // namespace

void SqlResultFieldDefs(const TSqlCursor& Rows, int Count, const std::function<bool(const std::string&)>& IsKey,
                        TFieldDefs& Defs) {
  KV_UNIT::SqlColumnFieldDefs(
      Rows.Columns(), Count, IsKey, [&Rows](int i) { return Rows.MaxLength(i); }, Defs);
}

void SqlResultFieldDefs(const std::vector<TSqlColumn>& Columns, TFieldDefs& Defs) {
  KV_UNIT::SqlColumnFieldDefs(Columns, static_cast<int>(Columns.size()), nullptr, nullptr, Defs);
}

// --- TDBDataSet ----------------------------------------------------------------------

TDBDataSet::TDBDataSet(TComponent* AOwner) : TKvMemDataset(AOwner) {}

// Derived destructors call CloseForDestroy themselves, since virtual calls no longer reach an
// override once its class's destructor has finished. The database must forget this pointer, or it
// would detach a destroyed dataset on closing.
TDBDataSet::~TDBDataSet() {
  CloseForDestroy();
  if (database_) database_->RemoveDataSet(this);
}

void TDBDataSet::SetSessionName(const std::string& Value) {
  CheckInactive();
  DetachDatabase();
  sessionName_ = Value;
}

void TDBDataSet::SetDatabaseName(const std::string& Value) {
  CheckInactive();
  DetachDatabase();
  databaseName_ = Value;
}

// A database that has disconnected is dropped first, with the prepared state made on it, and the
// lookup by session and database name starts over.
TDatabase* TDBDataSet::OpenDatabase() {
  if (database_ && database_->Connected()) return database_;
  if (database_) {
    database_->RemoveDataSet(this);
    database_ = nullptr;
    DatabaseDetached();
  }
  TDatabase* d = Sessions().GetSession(sessionName_)->OpenDatabase(databaseName_);
  d->AddDataSet(this);
  database_ = d;
  return d;
}

void TDBDataSet::DetachDatabase() {
  if (database_ == nullptr) return;
  TDatabase* d = database_;
  if (Active()) Close();
  d->RemoveDataSet(this);
  database_ = nullptr;
  DatabaseDetached();
}

TSqlConnection& TDBDataSet::Conn() const {
  if (database_ == nullptr) DatabaseError("Database is not open", this);
  return *database_->Connection();
}

// Arguments follow the order of Parsed.Names, not that of the parameter list; a name without a
// parameter raises instead of shifting the later ones.
std::vector<TSqlArg> TDBDataSet::ArgsFor(const TParsedSql& Parsed, const TParams& Params) const {
  std::vector<TSqlArg> args;
  for (const auto& name : Parsed.Names) {
    TParam* p = Params.FindParam(name);
    if (p == nullptr) DatabaseError(Format("Parameter '%s' not found", name.c_str()), this);
    args.push_back(SqlParamArg(p->Value(), p->DataType()));
  }
  return args;
}

void TDBDataSet::InternalLoadData() {
  OpenDatabase();
  std::unique_ptr<TSqlCursor> rows = OpenRows();
  // OpenRows must run before HiddenColumns, as a table decides there whether a row id trails its
  // columns. With three columns and a row id the cursor has four and n is 3.
  const int n = static_cast<int>(rows->Columns().size()) - HiddenColumns();
  if (n <= 0) DatabaseError("The statement returned no result set", this);
  SqlResultFieldDefs(
      *rows, n, [this](const std::string& Column) { return IsKeyColumn(Column); }, *FieldDefs());
  columnNames_.clear();
  // The driver's raw names, kept by field index for the SQL of a table's writes; the field
  // definitions may carry changed ones such as id_1.
  for (int i = 0; i < n; ++i) columnNames_.push_back(rows->Columns()[static_cast<size_t>(i)].Name);
  auto cursor = std::make_unique<TKvMemCursor>();
  // SQL NULL is kept apart from 0, false, midnight and the empty text.
  cursor->SetLayout(WithNullFlags(TKvMemTable::PrepareLayoutStr(*FieldDefs()), n));
  cursor->SetFieldCount(n + NullFlagsWords(n));
  std::string error;
  if (!cursor->InitFieldDefs(error)) DatabaseError(error, this);
  const TKvMemFieldInfos& fields = cursor->FieldInfos();
  const int32_t flags = cursor->NullFlagsOffset();
  while (rows->Next()) {
    PKvMemRecord r = cursor->NewRecord(vusUnmodified);
    for (int i = 0; i < n; ++i) {
      const TKvMemField& f = *fields[static_cast<size_t>(i)];
      void* slot = r->Data + f.Offset;
      const Variant v = rows->Value(i);
      if (v.IsClear()) SetRecNullFlag(r->Data, flags, i, true);
      else if (IsBlobType(f.FieldType)) SetSlotBlobBytes(slot, SqlBytes(v));
      else AssignBufFromVariant(slot, v, f);
    }
    CalcRecSize(*r, fields);
    RowLoaded(r, *rows);
  }
  // Handed over only when all rows are in: an error before this frees the half-filled cursor
  // through its unique_ptr.
  SetOwnedCursor(std::move(cursor));
}

// --- TQuery ----------------------------------------------------------------------------

TQuery::TQuery(TComponent* AOwner)
    : TDBDataSet(AOwner), sql_(std::make_unique<TStringList>()), params_(std::make_unique<TParams>(this)) {
  sql_->OnChange = [this](TObject*) {
    if (Active()) Close();
    prepared_ = false;
  };
}

// The change handler goes first, as it would call Close on a query that is being destroyed.
TQuery::~TQuery() {
  sql_->OnChange = nullptr;
  CloseForDestroy();
}

// Needs an attached database, because the placeholders are spelled by its connection. Parsing
// again for each run leaves no parsed text to keep in step with either.
TParsedSql TQuery::Parse() {
  TSqlConnection& conn = Conn();
  return ParseSqlParams(sql_->Text(), [&](int n) { return conn.Placeholder(n); });
}

void TQuery::Prepare() {
  OpenDatabase();
  std::vector<TSqlProcParam> wanted;
  for (const auto& name : Parse().Names) wanted.push_back({name, ptInput, ftUnknown});
  KV_UNIT::RebuildParams(*params_, wanted);
  prepared_ = true;
}

// An unprepared query gets its parameter list first, or ArgsFor would raise on names new in the
// text.
std::unique_ptr<TSqlCursor> TQuery::Run() {
  if (!prepared_) Prepare();
  OpenDatabase();
  const TParsedSql parsed = Parse();
  return Conn().Run(parsed.Text, ArgsFor(parsed, *params_), rowsAffected_);
}

std::unique_ptr<TSqlCursor> TQuery::OpenRows() { return Run(); }

std::unique_ptr<TSqlCursor> TQuery::OpenCursor() {
  CheckInactive();
  return Run();
}

std::unique_ptr<TSqlRowStream> TQuery::OpenRowStream() {
  CheckInactive();
  if (!prepared_) Prepare();
  OpenDatabase();
  const TParsedSql parsed = Parse();
  return Conn().OpenRows(parsed.Text, ArgsFor(parsed, *params_));
}

void TQuery::ExecSQL() {
  CheckInactive();
  Run();
}

// --- TStoredProc -------------------------------------------------------------------------

TStoredProc::TStoredProc(TComponent* AOwner) : TDBDataSet(AOwner), params_(std::make_unique<TParams>(this)) {}

TStoredProc::~TStoredProc() { CloseForDestroy(); }

void TStoredProc::SetProcName(const std::string& Value) {
  if (Value == procName_) return;
  if (Active()) Close();
  proc_.reset();
  procName_ = Value;
}

void TStoredProc::Prepare() {
  OpenDatabase();
  CheckIdentifier(procName_);
  proc_ = Conn().Procedure(procName_);
  KV_UNIT::RebuildParams(*params_, proc_->Params());
}

void TStoredProc::UnPrepare() { proc_.reset(); }

std::unique_ptr<TSqlCursor> TStoredProc::Run() {
  if (!proc_ || !Database() || !Database()->Connected()) Prepare();
  std::vector<TSqlArg> args;
  for (const auto& pp : proc_->Params()) {
    TParam* p = params_->FindParam(pp.Name);
    const bool input = pp.Direction == ptInput || pp.Direction == ptInputOutput;
    // An empty TSqlArg holds the place of an output or missing parameter, so the later arguments
    // keep their positions.
    args.push_back(p && input ? SqlParamArg(p->Value(), p->DataType()) : TSqlArg{});
  }
  std::unique_ptr<TSqlCursor> rows = proc_->Run(args);
  // Output values come from the first row, by name; a lone result from the first column.
  if (!rows->Columns().empty() && rows->Next()) {
    for (int i = 0; i < params_->Count(); ++i) {
      TParam* p = params_->Items(i);
      if (p->ParamType() != ptOutput && p->ParamType() != ptInputOutput && p->ParamType() != ptResult) continue;
      int col = -1;
      for (size_t c = 0; c < rows->Columns().size(); ++c)
        if (SameText(rows->Columns()[c].Name, p->Name())) col = static_cast<int>(c);
      // Only a ptResult falls back to the first column, so a result whose column has another name
      // is still found; an unmatched output parameter keeps its value.
      if (col < 0 && p->ParamType() == ptResult) col = 0;
      if (col >= 0) p->SetValue(rows->Value(col));
    }
  }
  // Reading the outputs used up the first row; without the rewind InternalLoadData would start at
  // the second.
  rows->Rewind();
  return rows;
}

std::unique_ptr<TSqlCursor> TStoredProc::OpenRows() { return Run(); }

void TStoredProc::ExecProc() {
  CheckInactive();
  Run();
}

// --- TTable --------------------------------------------------------------------------------

TTable::TTable(TComponent* AOwner) : TDBDataSet(AOwner), indexDefs_(std::make_unique<TIndexDefs>()) {
  indexDefs_->OnUpdate = [this](TIndexDefs& Defs) {
    OpenDatabase();
    QuotedTable();  // the name's check
    Conn().GetIndexDefs(tableName_, Defs);
  };
}

TTable::~TTable() { CloseForDestroy(); }

void TTable::SetTableName(const std::string& Value) {
  CheckInactive();
  tableName_ = Value;
  indexDefs_->Clear();
  indexDefs_->SetUpdated(false);
}

std::string TTable::QuotedTable() const { return Conn().QuoteName(tableName_, false); }

std::unique_ptr<TSqlCursor> TTable::OpenRows() {
  const std::string table = QuotedTable();
  // Indexes and primary key must be known before the rows are returned, as InternalLoadData then
  // asks IsKeyColumn about the memo columns.
  indexDefs_->Update();
  primaryKey_ = Conn().PrimaryKey(tableName_);
  // A row id is used only when there is no primary key and the driver offers one. It is selected
  // last, where HiddenColumns and RowLoaded expect it.
  rowIdColumn_ = primaryKey_.empty() ? Conn().RowIdColumn() : std::string();
  int64_t ignored = 0;
  if (!rowIdColumn_.empty()) {
    try {
      return Conn().Run("SELECT *, " + rowIdColumn_ + " FROM " + table, {}, ignored);
    } catch (const EDatabaseError&) {
      // A view has no row id: its rows are named by their values.
      rowIdColumn_.clear();
    }
  }
  return Conn().Run("SELECT * FROM " + table, {}, ignored);
}

bool TTable::IsKeyColumn(const std::string& Column) const {
  for (const auto& k : primaryKey_)
    if (SameText(k, Column)) return true;
  return indexDefs_->HasField(Column);
}

// The row id is remembered by record address, since it is not among the fields; WhereClause looks
// it up there.
void TTable::RowLoaded(PKvMemRecord Record, const TSqlCursor& Rows) {
  if (!rowIdColumn_.empty()) rowIds_[Record] = Rows.Value(static_cast<int>(Rows.Columns().size()) - 1);
}

bool TTable::GetCanModify() const { return TKvMemDataset::GetCanModify() && !(Database() && Database()->ReadOnly()); }

// The row ids are keyed by records of the closing cursor, and the quoted names follow this
// opening's columns and key, so neither may outlive it.
void TTable::InternalClose() {
  TDBDataSet::InternalClose();
  rowIds_.clear();
  quoted_.reset();
}

// Built at the first write after opening. Field numbers start at 1: with columns id and name, a
// key on name gives 2.
const TTable::TQuotedNames& TTable::Quoted() const {
  if (quoted_) return *quoted_;
  TSqlConnection& conn = Conn();
  auto names = std::make_unique<TQuotedNames>();
  names->table = QuotedTable();
  for (const std::string& column : ColumnNames()) names->columns.push_back(conn.QuoteName(column, true));
  for (const std::string& k : primaryKey_) {
    names->keys.push_back(conn.QuoteName(k, true));
    int fieldNo = 0;
    for (size_t i = 0; i < ColumnNames().size() && fieldNo == 0; ++i)
      if (SameText(ColumnNames()[i], k)) fieldNo = static_cast<int>(i) + 1;
    names->keyFieldNos.push_back(fieldNo);
  }
  quoted_ = std::move(names);
  return *quoted_;
}

// Placeholders are numbered on from what Args already holds, so the SET values must be in it
// first: after two of them a single key column gets number 3. UseOld picks the values from before
// the edit, which may have changed the key itself.
std::string TTable::WhereClause(bool UseOld, std::vector<TSqlArg>& Args) const {
  TSqlConnection& conn = Conn();
  std::string where;
  auto add = [&](const std::string& Column, const char* Op, const Variant& Value, TFieldType Type) {
    where += (where.empty() ? " WHERE " : " AND ") + conn.QuoteName(Column, true) + " " + Op + " " +
             conn.Placeholder(static_cast<int>(Args.size()) + 1);
    Args.push_back({Value, Type});
  };
  auto value = [&](TField* f) { return UseOld ? f->OldValue() : f->Value(); };
  if (!primaryKey_.empty()) {
    const TQuotedNames& quoted = Quoted();
    for (size_t i = 0; i < primaryKey_.size(); ++i) {
      const int fieldNo = quoted.keyFieldNos[i];
      TField* f = fieldNo > 0 ? Fields()->FieldByNumber(fieldNo) : nullptr;
      if (f == nullptr) DatabaseError(Format("Field '%s' not found", primaryKey_[i].c_str()), this);
      where += (where.empty() ? " WHERE " : " AND ") + quoted.keys[i] + " = " +
               conn.Placeholder(static_cast<int>(Args.size()) + 1);
      Args.push_back({value(f), f->DataType()});
    }
  } else if (!rowIdColumn_.empty()) {
    auto it = rowIds_.find(BufferRecord(ActiveBuffer()));
    if (it == rowIds_.end()) DatabaseError("Record not found or changed by another user", this);
    where = " WHERE " + rowIdColumn_ + " = " + conn.Placeholder(static_cast<int>(Args.size()) + 1);
    Args.push_back({it->second, ftLargeint});
  } else {
    // Without key or row id, the data fields other than blobs name the row. The comparison is the
    // driver's null-safe one, because a plain = never matches NULL in SQL.
    for (TField* f : Fields()->List()) {
      if (f->FieldKind() != fkData || f->IsBlob() || f->FieldNo() < 1) continue;
      add(ColumnNames()[static_cast<size_t>(f->FieldNo() - 1)], conn.NullSafeEqual(), value(f), f->DataType());
    }
  }
  return where;
}

void TTable::RunWrite(const std::string& Text, const std::vector<TSqlArg>& Args) {
  int64_t affected = 0;
  Conn().Run(Text, Args, affected);
  if (affected == 0) DatabaseError("Record not found or changed by another user", this);
}

void TTable::InternalPost() {
  TSqlConnection& conn = Conn();
  const TQuotedNames& quoted = Quoted();
  const bool inserting = State() != dsEdit;
  std::vector<TSqlArg> args;
  std::string list, values;
  for (TField* f : Fields()->List()) {
    if (f->FieldKind() != fkData || f->FieldNo() < 1) continue;
    // An edit writes the fields whose stored value changed.
    if (!inserting && !FieldChanged(f)) continue;
    const Variant v = f->IsNull() ? Variant::Null() : f->Value();
    // An insert leaves out empty fields, so the database applies its column defaults; an edit
    // leaves out fields set back to their old value.
    if (inserting ? v.IsClear() : KV_UNIT::SameValue(v, f->OldValue())) continue;
    const std::string& column = quoted.columns[static_cast<size_t>(f->FieldNo() - 1)];
    const std::string ph = conn.Placeholder(static_cast<int>(args.size()) + 1);
    args.push_back({v, f->DataType()});
    if (inserting) {
      list += (list.empty() ? "" : ", ") + column;
      values += (values.empty() ? "" : ", ") + ph;
    } else {
      list += (list.empty() ? "" : ", ") + column + " = " + ph;
    }
  }
  if (inserting) {
    int64_t ignored = 0;
    conn.Run("INSERT INTO " + quoted.table +
                 (list.empty() ? std::string(" DEFAULT VALUES") : " (" + list + ") VALUES (" + values + ")"),
             args, ignored);
  } else if (!list.empty()) {
    const std::string head = "UPDATE " + quoted.table + " SET " + list;
    // Editing column a of a table keyed by id gives SET a = placeholder 1 WHERE id = placeholder
    // 2. RunWrite takes args by reference and so sees what WhereClause appends. When no field
    // differs nothing is sent, yet the memory post still runs.
    RunWrite(head + WhereClause(true, args), args);
  }
  TKvMemDataset::InternalPost();
  // The database holds the change now: the memory copy keeps no undo for it.
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  // Read before another INSERT uses the connection; later edits and deletes of this record find
  // its row through it.
  if (inserting && !rowIdColumn_.empty()) rowIds_[r] = conn.LastInsertRowId();
  cursor_->CommitRecord(r);
  DecChangeCount();
}

void TTable::InternalDelete() {
  std::vector<TSqlArg> args;
  const std::string where = WhereClause(false, args);
  // Taken before the base class deletes, since the active buffer may point to another record
  // afterwards.
  PKvMemRecord r = BufferRecord(ActiveBuffer());
  RunWrite("DELETE FROM " + Quoted().table + where, args);
  TKvMemDataset::InternalDelete();
  cursor_->CommitRecord(r);
  // A later record could reuse the address and would inherit this row id.
  rowIds_.erase(r);
  DecChangeCount();
}

// RangeOnIndex comes first in all four range methods, so the base class sets bounds for the
// present IndexFieldNames.
void TTable::SetRangeStart() {
  RangeOnIndex();
  TKvMemDataset::SetRangeStart();
}

void TTable::EditRangeStart() {
  RangeOnIndex();
  TKvMemDataset::EditRangeStart();
}

void TTable::SetRangeEnd() {
  RangeOnIndex();
  TKvMemDataset::SetRangeEnd();
}

void TTable::EditRangeEnd() {
  RangeOnIndex();
  TKvMemDataset::EditRangeEnd();
}

// OpenDatabase runs before QuotedTable, which needs a connection: since C++17 the object of a call
// is evaluated before its arguments.
void TTable::LockTable(TLockType LockType) { OpenDatabase()->LockTable(QuotedTable(), LockType == ltWriteLock); }

void TTable::UnlockTable(TLockType /*LockType*/) {
  if (Database()) Database()->UnlockTable();
}

}  // namespace kv
