// The SQLite driver: one connection per database component, opened with a
// busy time-out and in WAL mode so that several users' connections to one
// file work together. Readers never wait for a writer in WAL mode; writers
// take the file's write lock one at a time, waiting up to the alias
// parameter BUSYTIMEOUT (milliseconds, default 5000) for it. A transaction
// that will write (TSqlWritingTransaction) begins IMMEDIATE, holding the
// write lock from its start: two deferred transactions that both read and
// then write would each wait for the other, and SQLite ends such a wait at
// once. Other transactions stay deferred, so that one user's open
// transaction does not keep every other user from beginning one.
//
// SQLite has no stored procedures. They live in a catalogue table of the
// database file:
//   CREATE TABLE kv_procedures (NAME TEXT PRIMARY KEY, SQL TEXT, PARAMS TEXT)
// SQL holds one or more statements separated by ";" that use ":name"
// parameters; PARAMS lists the parameters, separated by ";", each as
// "<direction> <name> [<declared type>]" with the direction IN, OUT, INOUT
// or RESULT. The statements run in order; the rows of the last one that
// returns rows are the procedure's result, and its first row gives the
// output parameters their values by column name.
//
// The file holds texts in UTF-8, as other programs expect; the process
// holds them in its code page (AnsiCodePage). Statement texts, text values
// and column names are converted at this boundary, blobs never. A text read
// that is not valid UTF-8 (written by an older version) comes back as it is.
#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/classes/StringLists.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/SqlDriver.h"
#include "sql/SqlStop.h"

namespace kv {

namespace {

// SQLite keeps its memory statistics by counting every allocation of every
// connection under one process-wide mutex, so that the users' connections,
// which share nothing else, wait for each other on each row they read.
// Nothing here reads those statistics (nor sets a soft heap limit). The
// setting only takes before SQLite initialises: at program start.
[[maybe_unused]] const bool gSqliteUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
// Each connection's page cache would also take room for 20 pages in one
// block as soon as it reads its first page, and keep it until it closes:
// 85 kB per user's connection, which many users at once spread over the
// heap and kept connections hold while they wait. Pages are allocated one
// by one instead.
[[maybe_unused]] const bool gSqliteNoBulkCache = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;

constexpr int SqliteBusyTimeoutMs = 5000;  // unless the alias says otherwise
// A connection's page cache of 256 KiB; changed pages spill to the log past
// 2000 KiB, SQLite's default.
constexpr const char* SqliteCacheSettings = "PRAGMA cache_size = -256; PRAGMA cache_spill = -2000";
constexpr int64_t kReleaseAfterRows = 10000;
constexpr const char* SqliteOneStatement = "Only one statement can be run at a time";

// Finalizes a statement, or hands a statement its connection keeps back to
// it (reset, free for the next user).
struct SqliteStmtRelease {
  SqliteStmtRelease(int (*aFree)(sqlite3_stmt*) = &sqlite3_finalize) : free(aFree) {}
  explicit SqliteStmtRelease(bool* aBusy) : busy(aBusy) {}
  void operator()(sqlite3_stmt* s) const {
    if (!busy) {
      free(s);
      return;
    }
    sqlite3_reset(s);
    *busy = false;
  }
  int (*free)(sqlite3_stmt*) = &sqlite3_finalize;
  bool* busy = nullptr;
};
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtRelease>;

bool SqliteSameAsFile(std::string_view Text) {
  if (SameText(AnsiCodePage, "UTF-8") || SameText(AnsiCodePage, "UTF8")) return true;
  for (const char c : Text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A text of the process on its way into the file; a text that is not valid
// in the process code page is refused (in UTF-8 too: the file holds only
// well-formed UTF-8, as the PostgreSQL server does).
std::string SqliteToFile(std::string_view Text) {
  if (SqlAscii(Text)) return std::string(Text);
  // iconv copies UTF-8 to UTF-8 unchecked; a conversion to UTF-16 checks it.
  const bool utf8 = SqliteSameAsFile(Text);
  std::string out;
  if (!TryConvertCodePage(Text, AnsiCodePage, utf8 ? "UTF-16LE" : "UTF-8", out))
    SqlError("Text is not valid in code page " + AnsiCodePage);
  return utf8 ? std::string(Text) : out;
}

// A text of the file on its way to the process; one that is not valid UTF-8
// comes back unchanged, and characters the code page lacks become '?'.
std::string SqliteFromFile(std::string_view Text) {
  if (SqliteSameAsFile(Text)) return std::string(Text);
  std::string out;
  if (TryConvertCodePage(Text, "UTF-8", AnsiCodePage, out)) return out;
  std::string wide;
  if (TryConvertCodePage(Text, "UTF-8", "UTF-16LE", wide)) return Utf8ToAnsi(Text);
  return std::string(Text);
}

// A read-only connection may not switch query_only off or attach other files.
int SqliteReadOnlyAuthorizer(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA && a1 && SameText(a1, "query_only") && a2) return SQLITE_DENY;
  return SQLITE_OK;
}

// Whether a statement being prepared leaves something of its own in the
// connection's session: an attached database, a temporary object or a
// setting. Pragmas that only read the schema take a table's name as well.
bool SqliteMarksSession(int action, const char* a1, const char* a2) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW: return true;
    case SQLITE_PRAGMA: {
      if (!a2 || !a1) return false;
      for (const char* reads : {"table_info", "table_xinfo", "index_list", "index_info", "index_xinfo",
                                "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"})
        if (SameText(a1, reads)) return false;
      return true;
    }
    default: return false;
  }
}

// The field type of a column without a declared type, from its values.
TFieldType SqliteInferredType(const TSqlBufferedCursor& rows, int col) {
  for (size_t r = 0; r < rows.RowCount(); ++r) {
    const Variant& v = rows.Raw(r, col);
    if (v.IsClear()) continue;
    if (v.VType() == varInt64) {
      // 32-bit when every value fits (the memory engine reads a 64-bit 0 as empty).
      for (size_t k = r; k < rows.RowCount(); ++k) {
        const Variant& w = rows.Raw(k, col);
        if (w.VType() == varInt64 && (w.AsInt64() < INT32_MIN || w.AsInt64() > INT32_MAX)) return ftLargeint;
        if (!w.IsClear() && w.VType() != varInt64) return ftFloat;
      }
      return ftInteger;
    }
    if (v.VType() == varDouble) return ftFloat;
    if (v.IsByteArray()) return ftBlob;
    return ftMemo;
  }
  return ftMemo;
}

class TSqliteConnection : public TSqlConnection {
public:
  explicit TSqliteConnection(const TSqlConnectInfo& Info);
  ~TSqliteConnection() override {
    kept_.clear();
    reads_.clear();
    verify_.reset();
    cookie_.reset();
    begin_.reset();
    commit_.reset();
    sqlite3_close_v2(db_);
  }

  std::string Placeholder(int Number) const override { return "?" + std::to_string(Number); }
  std::unique_ptr<TSqlCursor> Run(const std::string& Text, const std::vector<TSqlArg>& Args,
                                  int64_t& RowsAffected) override {
    TSqlRunning running([this] { Interrupt(); });
    return RunText(Text, Args, RowsAffected, false);
  }
  // Ends the statement running on another thread (thread-safe).
  void Interrupt() { sqlite3_interrupt(db_); }
  void StartTransaction(TTransIsolation) override {
    Exec(!readOnly_ && TSqlWritingTransaction::Current() ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { Exec("ROLLBACK"); }
  void LockTable(const std::string& QuotedTable, bool Write, bool Begin) override {
    // BEGIN IMMEDIATE holds the file's write lock, which covers every table.
    if (!Begin) return;
    Exec(Write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!Write) {
      try {
        Exec("SELECT 1 FROM " + QuotedTable + " LIMIT 1");
      } catch (...) {
        Exec("ROLLBACK");
        throw;
      }
    }
  }
  const char* NullSafeEqual() const override { return "IS"; }
  std::string RowIdColumn() const override { return "rowid"; }
  Variant LastInsertRowId() override { return Variant(static_cast<long long>(sqlite3_last_insert_rowid(db_))); }
  void GetTableNames(std::string_view Pattern, bool SystemTables, TStrings& List) override;
  std::vector<std::string> PrimaryKey(std::string_view Table) override;
  void GetIndexDefs(std::string_view Table, TIndexDefs& Defs) override;
  std::unique_ptr<TSqlProcedure> Procedure(std::string_view Name) override;
  std::unique_ptr<TSqlRowStream> OpenRows(const std::string& Text, const std::vector<TSqlArg>& Args) override;
  // Only a connection whose session holds nothing of its user's: no
  // transaction, no running statement, nothing attached, temporary or set.
  bool Reset() override;

  [[noreturn]] void Fail() const {
    const std::string reason = SqliteFromFile(sqlite3_errmsg(db_));
    if ((sqlite3_errcode(db_) & 0xFF) == SQLITE_BUSY)
      SqlError("The database is busy: another user kept it for writing longer than " + std::to_string(busyWaitMs_) +
               " ms (" + reason + ")");
    SqlError(reason);
  }
  // Ends a transaction OpenRows began (its statement finalized), whatever
  // state the connection is in.
  void EndReadTransaction() {
    if (sqlite3_get_autocommit(db_)) return;
    if (Step(commit_, "COMMIT") != SQLITE_DONE) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void ReleaseMemory() { sqlite3_db_release_memory(db_); }
  void Exec(const std::string& Text) {
    int64_t ignored = 0;
    RunText(Text, {}, ignored, false);
  }

  // Runs the statements of Text (only one unless Script); the rows of the
  // last statement that returned columns.
  std::unique_ptr<TSqlCursor> RunText(const std::string& Text, const std::vector<TSqlArg>& Args, int64_t& RowsAffected,
                                      bool Script);

private:
  // Whether the text holds anything but blanks and comments.
  bool HasStatement(const char* p, const char* end) const {
    if (p >= end) return false;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    sqlite3_finalize(raw);
    return rc != SQLITE_OK || raw != nullptr || (tail < end && HasStatement(tail, end));
  }
  void Bind(sqlite3_stmt* Stmt, const std::vector<TSqlArg>& Args);

  // Writes without result columns stay prepared by their text: posting runs
  // the same few statements for every row. SQLite prepares a kept statement
  // again by itself when the schema changed under it.
  static constexpr size_t kKeptStatements = 32;
  std::unordered_map<std::string, SqliteStmtPtr> kept_;

  // Row streams' statements stay prepared by their text too, with their
  // columns. Their columns are read before the first step, when SQLite has
  // not yet noticed a schema change: an entry serves only under the schema
  // version it was prepared with, read inside the stream's transaction. A
  // statement a stream holds is busy and is not handed out again.
  struct TKeptRead {
    SqliteStmtPtr stmt;
    std::vector<TSqlColumn> columns;
    std::vector<bool> bytes;
    int64_t schema = 0;
    bool busy = false;
  };
  int64_t SchemaVersion();
  // Steps the statement kept in Slot (prepared from Text the first time) and
  // resets it; the step's result code.
  int Step(SqliteStmtPtr& Slot, const char* Text);
  std::unordered_map<std::string, TKeptRead> reads_;
  SqliteStmtPtr verify_, cookie_;  // the schema's version
  SqliteStmtPtr begin_, commit_;   // of the streams' own transactions
  static int Authorize(void* Self, int Action, const char* A1, const char* A2, const char*, const char*);

  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  bool marked_ = false;  // a statement left something in the session (SqliteMarksSession)
  std::string path_;     // the file, and what it was when opened
  struct stat file_{};
  int busyWaitMs_ = SqliteBusyTimeoutMs;
};

TSqliteConnection::TSqliteConnection(const TSqlConnectInfo& Info) {
  // An existing file only: a client's name never creates a database.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(Info.Path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    SqlError(msg);
  }
  readOnly_ = Info.ReadOnly;
  path_ = Info.Path;
  ::stat(path_.c_str(), &file_);
  try {
    if (const std::string wait = Trim(Info.Value("BUSYTIMEOUT")); !wait.empty()) {
      const auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), busyWaitMs_);
      if (ec != std::errc() || end != wait.data() + wait.size() || busyWaitMs_ < 0)
        SqlError("Invalid BUSYTIMEOUT: " + wait);
    }
    sqlite3_busy_timeout(db_, busyWaitMs_);
    // A statement of a stopped group ends even when the interrupt came before
    // it started.
    sqlite3_progress_handler(
        db_, 1000, [](void*) { return TSqlStopGroup::CurrentStopped() ? 1 : 0; }, nullptr);
    sqlite3_extended_result_codes(db_, 1);
    if (Info.ReadOnly) Exec("PRAGMA query_only = 1");
    else Exec("PRAGMA journal_mode = WAL");
  } catch (...) {
    // No destructor runs for a connection that failed to open.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
  // Each user has a connection of its own: the file system's cache is the
  // cache they share, and each connection's own page cache only saves a copy
  // of the pages it reads again. Kept small, a scan reuses a few page
  // buffers rather than filling fresh memory (many users at once each filled
  // their own). Changed pages may still take as much as before until they
  // are spilled to the log, so writes go as they went. The size needs the
  // schema: a file that is no database fails at its first statement, as it
  // would without the setting.
  sqlite3_exec(db_, SqliteCacheSettings, nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(db_, Authorize, this);
}

int TSqliteConnection::Authorize(void* Self, int Action, const char* A1, const char* A2, const char* A3,
                                 const char* A4) {
  auto* self = static_cast<TSqliteConnection*>(Self);
  if (self->readOnly_ && SqliteReadOnlyAuthorizer(nullptr, Action, A1, A2, A3, A4) == SQLITE_DENY) return SQLITE_DENY;
  if (SqliteMarksSession(Action, A1, A2)) self->marked_ = true;
  return SQLITE_OK;
}

bool TSqliteConnection::Reset() {
  if (marked_ || !sqlite3_get_autocommit(db_)) return false;
  // The file it opened must still be the database's: one removed or
  // replaced since is not passed on to a new user.
  struct stat now{};
  if (::stat(path_.c_str(), &now) != 0 || now.st_dev != file_.st_dev || now.st_ino != file_.st_ino) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
    if (sqlite3_stmt_busy(s)) return false;
  for (const auto& [text, read] : reads_)
    if (read.busy) return false;
  // Whatever made a temporary object without a statement of its own.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM temp.sqlite_master LIMIT 1", -1, &raw, nullptr) != SQLITE_OK) return false;
  const SqliteStmtPtr temp(raw);
  if (sqlite3_step(raw) != SQLITE_DONE) return false;
  // A kept connection holds no page cache while it waits: the next user
  // reads through the file system's cache.
  ReleaseMemory();
  return true;
}

void TSqliteConnection::Bind(sqlite3_stmt* Stmt, const std::vector<TSqlArg>& Args) {
  const int n = sqlite3_bind_parameter_count(Stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(Stmt, i);
    // Placeholders are "?N"; anything else in the text (a bare "?", "@x")
    // has no value and stays NULL.
    if (name == nullptr || name[0] != '?') continue;
    const size_t k = static_cast<size_t>(std::atoi(name + 1));
    if (k < 1 || k > Args.size()) continue;
    const TSqlArg& a = Args[k - 1];
    const Variant& v = a.Value;
    int rc;
    if (v.IsClear()) {
      rc = sqlite3_bind_null(Stmt, i);
    } else if (v.IsByteArray() || a.DataType == ftBlob || a.DataType == ftGraphic) {
      const std::string bytes = SqlBytes(v);
      rc = sqlite3_bind_blob64(Stmt, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    } else if (v.VType() == varBoolean) {
      rc = sqlite3_bind_int(Stmt, i, v.AsBoolean() ? 1 : 0);
    } else if (v.IsOrdinal()) {
      rc = sqlite3_bind_int64(Stmt, i, v.AsInt64());
    } else if (v.IsNumeric() && a.DataType != ftDate && a.DataType != ftTime && a.DataType != ftDateTime) {
      rc = sqlite3_bind_double(Stmt, i, v.AsDouble());
    } else {
      const std::string text = SqliteToFile(SqlValueText(a));
      rc = sqlite3_bind_text64(Stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) Fail();
  }
}

std::unique_ptr<TSqlCursor> TSqliteConnection::RunText(const std::string& Text, const std::vector<TSqlArg>& Args,
                                                       int64_t& RowsAffected, bool Script) {
  RowsAffected = 0;
  std::unique_ptr<TSqlBufferedCursor> result = std::make_unique<TSqlBufferedCursor>();
  const std::string sql = SqliteToFile(Text);
  const char* p = sql.c_str();
  const char* end = p + sql.size();
  bool first = true;
  while (p < end) {
    // A kept statement is reset rather than finalized on every way out.
    const bool whole = !Script && p == sql.c_str();
    const auto hit = whole ? kept_.find(sql) : kept_.end();
    sqlite3_stmt* raw = nullptr;
    const char* tail = end;
    if (hit != kept_.end()) {
      raw = hit->second.get();
      sqlite3_clear_bindings(raw);
    } else if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) {
      Fail();
    }
    const bool kept = hit != kept_.end();
    SqliteStmtPtr stmt(raw, kept ? &sqlite3_reset : &sqlite3_finalize);
    p = tail;
    if (!stmt) continue;  // blanks or a comment
    if (!first && !Script) SqlError(SqliteOneStatement);
    first = false;
    // Nothing runs when the text holds a second statement.
    if (!Script && !kept && HasStatement(tail, end)) SqlError(SqliteOneStatement);
    Bind(stmt.get(), Args);
    const int64_t changesBefore = sqlite3_total_changes64(db_);
    auto rows = std::make_unique<TSqlBufferedCursor>();
    const int cols = sqlite3_column_count(stmt.get());
    // Texts stored in a column declared as a blob are bytes.
    std::vector<bool> bytes(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      int size = 0;
      const char* decl = sqlite3_column_decltype(stmt.get(), c);
      bytes[static_cast<size_t>(c)] = decl && SqlDeclaredType(decl, size) == ftBlob;
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      std::vector<Variant> row(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        sqlite3_stmt* s = stmt.get();
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            row[static_cast<size_t>(c)] = Variant(static_cast<long long>(sqlite3_column_int64(s, c)));
            break;
          case SQLITE_FLOAT: row[static_cast<size_t>(c)] = Variant(sqlite3_column_double(s, c)); break;
          case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            const std::string_view text(t, static_cast<size_t>(sqlite3_column_bytes(s, c)));
            const bool asBytes = bytes[static_cast<size_t>(c)];
            row[static_cast<size_t>(c)] = Variant(asBytes ? std::string(text) : SqliteFromFile(text));
            break;
          }
          case SQLITE_BLOB: {
            const void* b = sqlite3_column_blob(s, c);
            row[static_cast<size_t>(c)] = Variant::ByteArray(b, static_cast<size_t>(sqlite3_column_bytes(s, c)));
            break;
          }
          default: row[static_cast<size_t>(c)] = Variant::Null();
        }
      }
      rows->AddRow(std::move(row));
    }
    if (rc != SQLITE_DONE) Fail();
    // sqlite3_changes keeps the last write's count: it is this statement's
    // only when this statement changed something.
    if (sqlite3_total_changes64(db_) != changesBefore) RowsAffected = sqlite3_changes64(db_);
    if (whole && !kept && cols == 0 && !sqlite3_stmt_readonly(stmt.get())) {
      if (kept_.size() >= kKeptStatements) kept_.clear();
      sqlite3_reset(stmt.get());
      kept_.emplace(sql, SqliteStmtPtr(stmt.release(), &sqlite3_finalize));
    }
    if (cols > 0) {
      for (int c = 0; c < cols; ++c) {
        TSqlColumn col;
        col.Name = SqliteFromFile(sqlite3_column_name(stmt.get(), c));
        const char* decl = sqlite3_column_decltype(stmt.get(), c);
        col.DataType = decl ? SqlDeclaredType(decl, col.Size) : SqliteInferredType(*rows, c);
        rows->MutableColumns().push_back(col);
      }
      // SQLite does not hold texts to their declared length.
      rows->WidenTexts();
      result = std::move(rows);
    }
  }
  return result;
}

namespace {

// A read-only statement's rows as they are stepped. A statement run outside
// a transaction runs in one of its own, so that a second pass (Rewind) reads
// the rows of the first.
class TSqliteRowStream : public TSqlRowStream {
public:
  TSqliteRowStream(TSqliteConnection& Conn, SqliteStmtPtr Stmt, std::vector<TSqlColumn> Columns, std::vector<bool> Raw,
                   bool OwnTransaction)
      : conn_(Conn),
        stmt_(std::move(Stmt)),
        raw_(std::move(Raw)),
        converted_(raw_.size()),
        view_(raw_.size()),
        viewRow_(raw_.size(), -1),
        kinds_(raw_.size(), rkNull),
        values_(raw_.size(), nullptr),
        utf8_(SqliteSameAsFile("\x80")),
        own_(OwnTransaction),
        running_([&Conn] { Conn.Interrupt(); }) {
    columns_ = std::move(Columns);
  }
  ~TSqliteRowStream() override {
    stmt_.reset();
    if (own_) conn_.EndReadTransaction();
    // A large result filled the connection's page cache: give it back, the
    // connection may stay idle for long.
    if (row_ > kReleaseAfterRows) conn_.ReleaseMemory();
  }
  bool Next() override {
    sqlite3_stmt* s = stmt_.get();
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      ++row_;
      // The row's values are taken once: each column call costs the
      // statement's checks again, the values themselves are plain reads.
      for (size_t c = 0; c < kinds_.size(); ++c) {
        sqlite3_value* v = sqlite3_column_value(s, static_cast<int>(c));
        values_[c] = v;
        switch (sqlite3_value_type(v)) {
          case SQLITE_INTEGER: kinds_[c] = rkInteger; break;
          case SQLITE_FLOAT: kinds_[c] = rkFloat; break;
          case SQLITE_TEXT: kinds_[c] = rkText; break;
          case SQLITE_BLOB: kinds_[c] = rkBytes; break;
          default: kinds_[c] = rkNull; break;
        }
      }
      return true;
    }
    if (rc != SQLITE_DONE) conn_.Fail();
    return false;
  }
  TKind Kind(int Column) override { return kinds_[static_cast<size_t>(Column)]; }
  int64_t Integer(int Column) override { return sqlite3_value_int64(values_[static_cast<size_t>(Column)]); }
  double Float(int Column) override { return sqlite3_value_double(values_[static_cast<size_t>(Column)]); }
  std::string_view Bytes(int Column) override {
    const size_t c = static_cast<size_t>(Column);
    if (viewRow_[c] == row_) return view_[c];
    sqlite3_value* v = values_[c];
    std::string_view view;
    if (kinds_[c] == rkBytes) {
      const void* b = sqlite3_value_blob(v);
      view = {static_cast<const char*>(b), static_cast<size_t>(sqlite3_value_bytes(v))};
    } else {
      const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
      view = {t, static_cast<size_t>(sqlite3_value_bytes(v))};
      // Texts stored in a column declared as a blob are bytes.
      if (!raw_[c] && !utf8_ && !SqlAscii(view)) {
        converted_[c] = SqliteFromFile(view);
        view = converted_[c];
      }
    }
    viewRow_[c] = row_;
    view_[c] = view;
    return view;
  }
  void Rewind() override {
    sqlite3_reset(stmt_.get());
    ++row_;
  }

private:
  TSqliteConnection& conn_;
  SqliteStmtPtr stmt_;
  std::vector<bool> raw_;
  std::vector<std::string> converted_;
  std::vector<std::string_view> view_;  // of the row viewRow_
  std::vector<int64_t> viewRow_;
  std::vector<TKind> kinds_;            // of the current row
  std::vector<sqlite3_value*> values_;  // of the current row, the statement's own
  bool utf8_;                           // the process's code page is the file's
  int64_t row_ = 0;
  bool own_;
  TSqlRunning running_;
};

}  // namespace

int TSqliteConnection::Step(SqliteStmtPtr& Slot, const char* Text) {
  if (!Slot) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, Text, -1, &raw, nullptr) != SQLITE_OK) return sqlite3_errcode(db_);
    Slot = SqliteStmtPtr(raw, &sqlite3_finalize);
  }
  const int rc = sqlite3_step(Slot.get());
  if (rc != SQLITE_ROW) sqlite3_reset(Slot.get());  // keeps the error message
  return rc;
}

int64_t TSqliteConnection::SchemaVersion() {
  // A statement that reads a table checks the file's schema and loads it
  // again when another connection changed it; the pragma alone does not.
  const int rc = Step(verify_, "SELECT 1 FROM sqlite_schema LIMIT 1");
  if (rc == SQLITE_ROW) sqlite3_reset(verify_.get());
  else if (rc != SQLITE_DONE) Fail();
  if (Step(cookie_, "PRAGMA schema_version") != SQLITE_ROW) Fail();
  const int64_t version = sqlite3_column_int64(cookie_.get(), 0);
  sqlite3_reset(cookie_.get());
  return version;
}

std::unique_ptr<TSqlRowStream> TSqliteConnection::OpenRows(const std::string& Text, const std::vector<TSqlArg>& Args) {
  TSqlRunning running([this] { Interrupt(); });
  const std::string sql = SqliteToFile(Text);
  // The transaction first: the schema version read in it holds for the rows.
  const bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && Step(begin_, "BEGIN") != SQLITE_DONE) Fail();
  try {
    const int64_t schema = SchemaVersion();
    auto hit = reads_.find(sql);
    if (hit != reads_.end() && !hit->second.busy && hit->second.schema == schema) {
      TKeptRead& k = hit->second;
      sqlite3_clear_bindings(k.stmt.get());
      SqliteStmtPtr stmt(k.stmt.get(), SqliteStmtRelease(&k.busy));
      k.busy = true;
      Bind(stmt.get(), Args);
      return std::make_unique<TSqliteRowStream>(*this, std::move(stmt), k.columns, k.bytes, own);
    }
    const char* end = sql.c_str() + sql.size();
    sqlite3_stmt* raw = nullptr;
    const char* tail = end;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) Fail();
    SqliteStmtPtr stmt(raw, &sqlite3_finalize);
    std::unique_ptr<TSqlRowStream> none;
    auto answerElsewhere = [&] {
      if (own) EndReadTransaction();
      return std::move(none);
    };
    if (!stmt) return answerElsewhere();  // blanks first: RunText answers
    if (HasStatement(tail, end)) SqlError(SqliteOneStatement);
    const int cols = sqlite3_column_count(stmt.get());
    if (cols == 0 || !sqlite3_stmt_readonly(stmt.get())) return answerElsewhere();
    std::vector<TSqlColumn> columns;
    std::vector<bool> bytes;
    for (int c = 0; c < cols; ++c) {
      const char* decl = sqlite3_column_decltype(stmt.get(), c);
      if (!decl) return answerElsewhere();  // typed by its values: all of them first
      TSqlColumn col;
      col.Name = SqliteFromFile(sqlite3_column_name(stmt.get(), c));
      col.DataType = SqlDeclaredType(decl, col.Size);
      bytes.push_back(col.DataType == ftBlob);
      if (col.Size > SqlLongestText) col.DataType = ftMemo;
      columns.push_back(col);
    }
    // Kept unless a stream holds the one kept for this text.
    if (hit == reads_.end() || !hit->second.busy) {
      if (hit == reads_.end() && reads_.size() >= kKeptStatements) {
        std::erase_if(reads_, [](const auto& e) { return !e.second.busy; });
      }
      TKeptRead& k = reads_[sql];
      k.stmt = SqliteStmtPtr(stmt.release(), &sqlite3_finalize);
      k.columns = columns;
      k.bytes = bytes;
      k.schema = schema;
      stmt = SqliteStmtPtr(k.stmt.get(), SqliteStmtRelease(&k.busy));
      k.busy = true;
    }
    Bind(stmt.get(), Args);
    return std::make_unique<TSqliteRowStream>(*this, std::move(stmt), std::move(columns), std::move(bytes), own);
  } catch (...) {
    if (own) EndReadTransaction();
    throw;
  }
}

void TSqliteConnection::GetTableNames(std::string_view Pattern, bool SystemTables, TStrings& List) {
  auto rows = Catalogue(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"
      " AND (?1 = '1' OR (name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'kv_procedures'))"
      " AND (?2 = '' OR name LIKE ?2) ORDER BY name",
      {SystemTables ? "1" : "0", std::string(Pattern)});
  while (rows->Next()) List.Add(rows->Value(0).AsString());
}

std::vector<std::string> TSqliteConnection::PrimaryKey(std::string_view Table) {
  auto rows = Catalogue("SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", {std::string(Table)});
  std::vector<std::string> keys;
  while (rows->Next()) keys.push_back(rows->Value(0).AsString());
  return keys;
}

void TSqliteConnection::GetIndexDefs(std::string_view Table, TIndexDefs& Defs) {
  Defs.Clear();
  std::string pk;
  for (const auto& k : PrimaryKey(Table)) pk += (pk.empty() ? "" : ";") + k;
  if (!pk.empty()) Defs.Add("PRIMARY", pk, TIndexOptions{ixPrimary, ixUnique});
  auto list = Catalogue("SELECT name, \"unique\" FROM pragma_index_list(?1) WHERE origin <> 'pk' ORDER BY name",
                        {std::string(Table)});
  while (list->Next()) {
    const std::string name = list->Value(0).AsString();
    auto cols = Catalogue("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {name});
    std::string fields;
    TIndexOptions options;
    if (list->Value(1).AsString() == "1") options.Include(ixUnique);
    while (cols->Next()) {
      const Variant v = cols->Value(0);
      if (v.IsClear()) options.Include(ixExpression);
      else fields += (fields.empty() ? "" : ";") + v.AsString();
    }
    Defs.Add(name, fields, options);
  }
}

class TSqliteProcedure : public TSqlProcedure {
public:
  TSqliteProcedure(TSqliteConnection& Conn, std::string Text, std::string_view ParamList) : conn_(Conn) {
    text_ = std::move(Text);
    size_t pos = 0;
    while (pos <= ParamList.size()) {
      size_t semi = ParamList.find(';', pos);
      if (semi == std::string_view::npos) semi = ParamList.size();
      const std::string item = Trim(ParamList.substr(pos, semi - pos));
      pos = semi + 1;
      if (item.empty()) continue;
      size_t sp = item.find(' ');
      const std::string dir = UpperCase(item.substr(0, sp));
      std::string rest = sp == std::string::npos ? std::string() : Trim(item.substr(sp + 1));
      sp = rest.find(' ');
      TSqlProcParam p;
      p.Name = rest.substr(0, sp);
      int size = 0;
      if (sp != std::string::npos) p.DataType = SqlDeclaredType(rest.substr(sp + 1), size);
      if (dir == "IN") p.Direction = ptInput;
      else if (dir == "OUT") p.Direction = ptOutput;
      else if (dir == "INOUT") p.Direction = ptInputOutput;
      else if (dir == "RESULT") p.Direction = ptResult;
      else p.Name.clear();
      if (!IsPlainIdentifier(p.Name)) SqlError("Invalid parameter list of procedure: " + item);
      params_.push_back(p);
    }
  }

  std::unique_ptr<TSqlCursor> Run(const std::vector<TSqlArg>& Args) override {
    TParsedSql parsed = ParseSqlParams(text_, [](int n) { return "?" + std::to_string(n); });
    std::vector<TSqlArg> args;
    for (const auto& name : parsed.Names) {
      size_t k = 0;
      while (k < params_.size() && !SameText(params_[k].Name, name)) ++k;
      if (k == params_.size()) SqlError("Procedure parameter not declared: " + name);
      args.push_back(k < Args.size() ? Args[k] : TSqlArg{});
    }
    int64_t ignored = 0;
    TSqlRunning running([this] { conn_.Interrupt(); });
    return conn_.RunText(parsed.Text, args, ignored, true);
  }

private:
  TSqliteConnection& conn_;
  std::string text_;
};

std::unique_ptr<TSqlProcedure> TSqliteConnection::Procedure(std::string_view Name) {
  auto exists = Catalogue("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kv_procedures'", {});
  if (exists->Next()) {
    auto rows = Catalogue("SELECT SQL, PARAMS FROM kv_procedures WHERE NAME = ?1 COLLATE NOCASE", {std::string(Name)});
    if (rows->Next())
      return std::make_unique<TSqliteProcedure>(*this, rows->Value(0).AsString(), rows->Value(1).AsString());
  }
  SqlError("Procedure not found: " + std::string(Name));
}

}  // namespace

std::unique_ptr<TSqlConnection> OpenSqliteConnection(const TSqlConnectInfo& Info) {
  return std::make_unique<TSqliteConnection>(Info);
}

}  // namespace kv
