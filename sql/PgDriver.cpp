// The PostgreSQL driver over libpq. Every statement goes through the
// extended protocol (one statement per call, values as parameters).
//
// A read-only connection runs each statement outside a transaction inside
// one of its own, started READ ONLY and pinned by a first query so that the
// statement cannot switch it to read-write; its explicit transactions are
// read-only the same way.
//
// Where the database holds UTF-8 and the connection asks for another
// encoding, the server converts every text it sends, most of its work on a
// large result. A row stream whose statement and arguments are ASCII (the
// same bytes in both) is read in the database's own encoding, and its few
// texts outside ASCII are converted here.
#include <libpq-fe.h>

#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/classes/StringLists.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/SqlDriver.h"
#include "sql/SqlStop.h"

namespace kv {

namespace {

using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

enum : Oid {
  PgBool = 16,
  PgBytea = 17,
  PgChar = 18,
  PgName = 19,
  PgInt8 = 20,
  PgInt2 = 21,
  PgInt4 = 23,
  PgText = 25,
  PgOid = 26,
  PgFloat4 = 700,
  PgFloat8 = 701,
  PgBpchar = 1042,
  PgVarchar = 1043,
  PgDate = 1082,
  PgTime = 1083,
  PgTimestamp = 1114,
  PgTimestampTz = 1184,
  PgTimeTz = 1266,
  PgNumeric = 1700,
  PgUuid = 2950,
  PgVoid = 2278,
};

TFieldType PgFieldType(Oid type, int mod, int& size) {
  size = 0;
  switch (type) {
    case PgBool: return ftBoolean;
    case PgBytea: return ftBlob;
    case PgInt2: return ftSmallint;
    case PgInt4: return ftInteger;
    case PgInt8:
    case PgOid: return ftLargeint;
    case PgFloat4:
    case PgFloat8:
    case PgNumeric: return ftFloat;
    case PgDate: return ftDate;
    case PgTime:
    case PgTimeTz: return ftTime;
    case PgTimestamp:
    case PgTimestampTz: return ftDateTime;
    case PgChar: size = 1; return ftString;
    case PgName: size = 64; return ftString;
    case PgUuid: size = 36; return ftString;
    case PgBpchar:
    case PgVarchar:
      if (mod > 4 && SqlTextBytes(mod - 4) <= SqlLongestText) {
        size = SqlTextBytes(mod - 4);
        return ftString;
      }
      return ftMemo;
    default: return ftMemo;
  }
}

// The type a parameter is sent as; 0 lets the server decide (texts).
Oid PgParamType(const TSqlArg& a) {
  switch (a.DataType) {
    case ftSmallint: return PgInt2;
    case ftInteger: return PgInt4;
    case ftLargeint: return PgInt8;
    case ftFloat:
    case ftCurrency: return PgFloat8;
    case ftBoolean: return PgBool;
    case ftDate: return PgDate;
    case ftTime: return PgTime;
    case ftDateTime: return PgTimestamp;
    case ftBlob:
    case ftGraphic: return PgBytea;
    case ftUnknown: break;
    default: return 0;
  }
  const Variant& v = a.Value;
  if (v.IsByteArray()) return PgBytea;
  if (v.VType() == varBoolean) return PgBool;
  if (v.IsOrdinal()) return PgInt8;
  if (v.IsNumeric()) return PgFloat8;
  if (v.VType() == varDate) return PgTimestamp;
  return 0;
}

int PgHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea's text output ("\\x" and hex digits) as bytes.
void PgByteaBytes(const char* text, int len, std::string& bytes) {
  bytes.clear();
  if (len >= 2 && text[0] == '\\' && text[1] == 'x') {
    bytes.reserve(static_cast<size_t>(len / 2));
    for (int i = 2; i + 1 < len; i += 2) {
      const int hi = PgHex(text[i]), lo = PgHex(text[i + 1]);
      if (hi < 0 || lo < 0) break;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
  } else {
    bytes.assign(text, static_cast<size_t>(len));
  }
}

Variant PgByteaValue(const char* text, int len) {
  std::string bytes;
  PgByteaBytes(text, len, bytes);
  return Variant::ByteArray(bytes.data(), bytes.size());
}

// The server's name of a code page ("" leaves the server's default).
const char* PgClientEncoding(std::string_view CodePage) {
  static const struct {
    const char* page;
    const char* pg;
  } names[] = {{"CP949", "UHC"},  {"UTF-8", "UTF8"}, {"UTF8", "UTF8"},  {"CP1252", "WIN1252"},   {"CP1251", "WIN1251"},
               {"CP932", "SJIS"}, {"CP936", "GBK"},  {"CP950", "BIG5"}, {"ISO-8859-1", "LATIN1"}};
  for (const auto& n : names)
    if (SameText(n.page, CodePage)) return n.pg;
  return "";
}

// The elements of a one-dimensional array's text form ("{a,"b c",NULL}").
std::vector<std::string> PgArrayItems(const std::string& text) {
  std::vector<std::string> items;
  if (text.size() < 2 || text.front() != '{') return items;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 2 < text.size()) cur += text[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
      any = true;
    }
  }
  if (any || !items.empty()) items.push_back(cur);
  return items;
}

// A write that returns no rows (INSERT, UPDATE or DELETE without RETURNING):
// kept prepared, its plan cannot meet a changed result shape.
bool PgKeepable(std::string_view Text) {
  const size_t start = Text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  const std::string head = UpperCase(Text.substr(start, 7));
  if (!head.starts_with("INSERT ") && !head.starts_with("UPDATE ") && !head.starts_with("DELETE ")) return false;
  return UpperCase(Text).find("RETURNING") == std::string::npos;
}

// Statements that drop prepared statements behind the connection's back.
bool PgDropsPrepared(std::string_view Text) {
  const size_t start = Text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  const std::string head = UpperCase(Text.substr(start, 10));
  return head.starts_with("DISCARD") || head.starts_with("DEALLOCATE");
}

// A statement's arguments in libpq's form.
struct TPgParams {
  explicit TPgParams(const std::vector<TSqlArg>& Args)
      : texts(Args.size()), values(Args.size()), lengths(Args.size()), formats(Args.size()), types(Args.size()) {
    for (size_t i = 0; i < Args.size(); ++i) {
      const TSqlArg& a = Args[i];
      types[i] = PgParamType(a);
      if (a.Value.IsClear()) continue;
      const bool bytes = types[i] == PgBytea;
      texts[i] = bytes ? SqlBytes(a.Value) : SqlValueText(a);
      if (!bytes && types[i] == PgBool) texts[i] = a.Value.AsBoolean() ? "t" : "f";
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
      formats[i] = bytes ? 1 : 0;
    }
  }
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
};

// A statement that only reads as far as its text tells: the ones a row
// stream may run in a read-only transaction of its own (one that writes
// after all fails there, and is run again the ordinary way).
bool PgReads(std::string_view Text) {
  const size_t start = Text.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  const std::string head = UpperCase(Text.substr(start, 7));
  return head.starts_with("SELECT") || head.starts_with("WITH") || head.starts_with("VALUES") ||
         head.starts_with("TABLE");
}

class TPgConnection : public TSqlConnection {
public:
  explicit TPgConnection(const TSqlConnectInfo& Info);
  ~TPgConnection() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  std::string Placeholder(int Number) const override { return "$" + std::to_string(Number); }
  std::unique_ptr<TSqlCursor> Run(const std::string& Text, const std::vector<TSqlArg>& Args,
                                  int64_t& RowsAffected) override;
  void StartTransaction(TTransIsolation Isolation) override {
    static const char* const levels[] = {"READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ"};
    Begin(std::string("BEGIN ISOLATION LEVEL ") + levels[Isolation]);
  }
  void Commit() override {
    // A failed transaction's COMMIT rolls back without an error.
    if (Exec("COMMIT") == "ROLLBACK") SqlError("The transaction failed and was rolled back");
  }
  void Rollback() override { Exec("ROLLBACK"); }
  void LockTable(const std::string& QuotedTable, bool Write, bool BeginNow) override {
    if (BeginNow) Begin("BEGIN");
    try {
      Exec("LOCK TABLE " + QuotedTable + (Write ? " IN SHARE ROW EXCLUSIVE MODE" : " IN SHARE MODE"));
    } catch (...) {
      if (BeginNow) Exec("ROLLBACK");
      throw;
    }
  }
  std::string QuoteName(std::string_view Name, bool Exact) const override {
    // Unquoted names fold to lower case: a client's name keeps that meaning.
    CheckIdentifier(Name);
    return QuoteIdentifier(Exact ? std::string(Name) : LowerCase(Name));
  }
  const char* NullSafeEqual() const override { return "IS NOT DISTINCT FROM"; }
  void GetTableNames(std::string_view Pattern, bool SystemTables, TStrings& List) override;
  std::vector<std::string> PrimaryKey(std::string_view Table) override;
  void GetIndexDefs(std::string_view Table, TIndexDefs& Defs) override;
  std::unique_ptr<TSqlProcedure> Procedure(std::string_view Name) override;
  std::unique_ptr<TSqlRowStream> OpenRows(const std::string& Text, const std::vector<TSqlArg>& Args) override;
  // Outside a transaction only: DISCARD ALL ends everything of the last
  // user's session (settings, role, temporary tables, prepared statements,
  // cursors, advisory locks, listens); a read-only connection is made
  // read-only again.
  bool Reset() override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    try {
      kept_.clear();
      Exec("DISCARD ALL");
      if (readOnly_) Exec("SET default_transaction_read_only = on");
      return true;
    } catch (...) { return false; }
  }

  // Starts a row stream's own transaction: read in the database's encoding
  // when the statement and its arguments are ASCII; true when so. A
  // statement that names the encoding (as current_setting('client_encoding')
  // does) sees the connection's own.
  bool BeginRows(const std::string& Text, const std::vector<TSqlArg>& Args) {
    const char* client = PQparameterStatus(conn_, "client_encoding");
    bool native = client && !serverEncoding_.empty() && serverEncoding_ != client &&
                  std::string_view(client) != "SQL_ASCII" && SqlAscii(Text) &&
                  UpperCase(Text).find("ENCODING") == std::string::npos;
    const TPgParams p(Args);
    for (size_t i = 0; native && i < p.texts.size(); ++i) native = p.formats[i] == 1 || SqlAscii(p.texts[i]);
    if (!native) {
      Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      return false;
    }
    // One round trip: the encoding holds for this transaction only.
    Script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL client_encoding TO " +
           QuotedStr(serverEncoding_));
    nativeRows_ = true;
    return true;
  }
  // Sends a statement whose rows come one result each (single-row mode);
  // False when it could not be sent.
  bool SendRows(const std::string& Text, const std::vector<TSqlArg>& Args) {
    const TPgParams p(Args);
    if (!PQsendQueryParams(conn_, Text.c_str(), static_cast<int>(Args.size()), p.types.data(), p.values.data(),
                           p.lengths.data(), p.formats.data(), 0))
      return false;
    PQsetSingleRowMode(conn_);
    return true;
  }
  PgResultPtr NextResult() { return PgResultPtr(PQgetResult(conn_), &PQclear); }
  // Reads what is left of the statement under way, stopped first when
  // Cancel (rows the server sent already are read and dropped; a cancel
  // that reaches it after the statement ended is ignored there); the
  // connection is then ready for the next one.
  void Drain(bool Cancel) {
    if (Cancel) Interrupt();
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }
  // Ends a row stream's own transaction, whatever state it is in; never raises.
  void EndRowsTransaction() {
    for (int tries = 0; tries < 2 && PQtransactionStatus(conn_) != PQTRANS_IDLE; ++tries) {
      if (PQtransactionStatus(conn_) == PQTRANS_ACTIVE) Drain(true);
      PQclear(PQexec(conn_, "ROLLBACK"));
    }
    nativeRows_ = false;
  }
  [[noreturn]] void Fail(PGresult* Result) const {
    const std::string text = Result ? PQresultErrorMessage(Result) : PQerrorMessage(conn_);
    // Read in the database's UTF-8: the message in the client's code page.
    std::string converted;
    if (nativeRows_ && !SqlAscii(text) && TryConvertCodePage(text, "UTF-8", AnsiCodePage, converted))
      SqlError(converted);
    SqlError(text);
  }

  // Asks the server to cancel the statement running on another thread.
  void Interrupt() const {
    char error[256];
    if (cancel_) PQcancel(cancel_, error, sizeof error);
  }

private:
  // Runs a statement without parameters; its command status.
  std::string Exec(const std::string& Text);
  // Runs statements separated by semicolons in one round trip (the simple
  // protocol, no parameters).
  void Script(const std::string& Text) {
    PgResultPtr r(PQexec(conn_, Text.c_str()), &PQclear);
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail(r.get());
  }
  void Begin(const std::string& Text) {
    Exec(readOnly_ ? Text + " READ ONLY" : Text);
    // A first query fixes the transaction's access mode.
    if (readOnly_) Exec("SELECT 1");
  }
  PgResultPtr Execute(const std::string& Text, const std::vector<TSqlArg>& Args);
  // The name of the kept prepared form of a write (prepared now when new);
  // nullptr for a text that is not kept.
  const std::string* Prepared(const std::string& Text, const std::vector<Oid>& Types);
  std::unique_ptr<TSqlBufferedCursor> Rows(PGresult* Result) const;

  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;
  bool readOnly_ = false;
  // Writes stay prepared by their text and parameter types: posting runs the
  // same few statements for every row, planned once. A prepared statement
  // outlives a rolled-back transaction, and the server plans it again when
  // the table changed.
  static constexpr size_t kKeptStatements = 64;
  std::unordered_map<std::string, std::string> kept_;
  uint64_t keptNames_ = 0;  // never reused, even after a DISCARD
  // "UTF8" when the database holds it (row streams may be read so), else "".
  std::string serverEncoding_;
  bool nativeRows_ = false;  // a row stream's transaction reads the database's encoding
};

TPgConnection::TPgConnection(const TSqlConnectInfo& Info) : readOnly_(Info.ReadOnly) {
  const std::string user = Info.Value("USER NAME"), password = Info.Value("PASSWORD");
  // Texts are bytes of the process's code page; a connection string may say otherwise.
  const char* encoding = PgClientEncoding(AnsiCodePage);
  std::vector<const char*> keys, values;
  if (*encoding) {
    keys.push_back("client_encoding");
    values.push_back(encoding);
  }
  keys.push_back("dbname");
  values.push_back(Info.Connect.c_str());
  if (!user.empty()) {
    keys.push_back("user");
    values.push_back(user.c_str());
  }
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn_ == nullptr) SqlError("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string msg = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    SqlError(msg);
  }
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  cancel_ = PQgetCancel(conn_);
  if (const char* server = PQparameterStatus(conn_, "server_encoding"); server && std::string_view(server) == "UTF8")
    serverEncoding_ = server;
  if (readOnly_) Exec("SET default_transaction_read_only = on");
}

PgResultPtr TPgConnection::Execute(const std::string& Text, const std::vector<TSqlArg>& Args) {
  const TPgParams p(Args);
  const int n = static_cast<int>(Args.size());
  const std::string* name = Prepared(Text, p.types);
  PgResultPtr r(name ? PQexecPrepared(conn_, name->c_str(), n, p.values.data(), p.lengths.data(), p.formats.data(), 0)
                     : PQexecParams(conn_, Text.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(),
                                    p.formats.data(), 0),
                &PQclear);
  const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Fail(r.get());
  return r;
}

const std::string* TPgConnection::Prepared(const std::string& Text, const std::vector<Oid>& Types) {
  std::string key = std::to_string(Types.size()) + ":";
  key.append(reinterpret_cast<const char*>(Types.data()), Types.size() * sizeof(Oid));
  key += Text;
  if (auto it = kept_.find(key); it != kept_.end()) return &it->second;
  if (kept_.size() >= kKeptStatements || !PgKeepable(Text)) return nullptr;
  std::string name = "kv_write_" + std::to_string(++keptNames_);
  PgResultPtr r(PQprepare(conn_, name.c_str(), Text.c_str(), static_cast<int>(Types.size()), Types.data()), &PQclear);
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail(r.get());
  return &kept_.emplace(std::move(key), std::move(name)).first->second;
}

std::string TPgConnection::Exec(const std::string& Text) { return PQcmdStatus(Execute(Text, {}).get()); }

std::unique_ptr<TSqlCursor> TPgConnection::Run(const std::string& Text, const std::vector<TSqlArg>& Args,
                                               int64_t& RowsAffected) {
  TSqlRunning running([this] { Interrupt(); });
  RowsAffected = 0;
  if (PgDropsPrepared(Text)) kept_.clear();
  const bool wrap = readOnly_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  if (wrap) Begin("BEGIN");
  PgResultPtr r(nullptr, &PQclear);
  try {
    r = Execute(Text, Args);
    if (wrap && PQtransactionStatus(conn_) == PQTRANS_INTRANS) Exec("COMMIT");
  } catch (...) {
    if (wrap && PQtransactionStatus(conn_) != PQTRANS_IDLE) Exec("ROLLBACK");
    throw;
  }
  const char* tuples = PQcmdTuples(r.get());
  if (tuples && *tuples) RowsAffected = std::atoll(tuples);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    // A write reports its rows; a statement without rows has no columns.
    return std::make_unique<TSqlBufferedCursor>();
  }
  if (std::string_view(PQcmdStatus(r.get())).starts_with("SELECT")) RowsAffected = 0;
  return Rows(r.get());
}

std::unique_ptr<TSqlBufferedCursor> TPgConnection::Rows(PGresult* R) const {
  auto rows = std::make_unique<TSqlBufferedCursor>();
  const int cols = PQnfields(R), n = PQntuples(R);
  for (int c = 0; c < cols; ++c) {
    TSqlColumn col;
    col.Name = PQfname(R, c);
    col.DataType = PgFieldType(PQftype(R, c), PQfmod(R, c), col.Size);
    rows->MutableColumns().push_back(col);
  }
  for (int i = 0; i < n; ++i) {
    std::vector<Variant> row(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(R, i, c)) continue;
      const char* v = PQgetvalue(R, i, c);
      const int len = PQgetlength(R, i, c);
      row[static_cast<size_t>(c)] =
          PQftype(R, c) == PgBytea ? PgByteaValue(v, len) : Variant(std::string(v, static_cast<size_t>(len)));
    }
    rows->AddRow(std::move(row));
  }
  // A declared length counts characters, the field's size bytes.
  rows->WidenTexts();
  return rows;
}

// A read statement's rows as libpq hands them over one at a time, in a
// REPEATABLE READ READ ONLY transaction of the stream's own, so that a second
// pass (Rewind) sees the rows of the first. Numbers are read from their
// texts once per row; texts are the result's own bytes.
class TPgRowStream : public TSqlRowStream {
public:
  // Native: the rows come in the database's encoding (UTF-8), to be
  // converted here where not ASCII.
  TPgRowStream(TPgConnection& Conn, std::string Text, std::vector<TSqlArg> Args, PgResultPtr First, bool Native)
      : conn_(Conn),
        text_(std::move(Text)),
        args_(std::move(Args)),
        row_(std::move(First)),
        native_(Native),
        running_([&Conn] { Conn.Interrupt(); }) {
    const int cols = PQnfields(row_.get());
    for (int c = 0; c < cols; ++c) {
      TSqlColumn col;
      col.Name = PQfname(row_.get(), c);
      if (native_) col.Name = FromDatabase(col.Name);
      col.DataType = PgFieldType(PQftype(row_.get(), c), PQfmod(row_.get(), c), col.Size);
      columns_.push_back(col);
      const Oid t = PQftype(row_.get(), c);
      classes_.push_back(t == PgInt2 || t == PgInt4 || t == PgInt8 || t == PgOid ? rkInteger
                         : t == PgFloat4 || t == PgFloat8 || t == PgNumeric      ? rkFloat
                         : t == PgBytea                                          ? rkBytes
                                                                                 : rkText);
    }
    kinds_.assign(columns_.size(), rkNull);
    ints_.assign(columns_.size(), 0);
    floats_.assign(columns_.size(), 0);
    bytes_.resize(columns_.size());
    held_.assign(columns_.size(), false);
    pending_ = true;
  }
  ~TPgRowStream() override {
    row_.reset();
    conn_.Drain(!done_);
    conn_.EndRowsTransaction();
  }
  bool Next() override {
    if (pending_) {
      pending_ = false;
    } else {
      if (done_) return false;
      row_ = conn_.NextResult();
    }
    const ExecStatusType s = row_ ? PQresultStatus(row_.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_SINGLE_TUPLE) {
      Load();
      return true;
    }
    done_ = true;
    PgResultPtr failed = std::move(row_);
    conn_.Drain(false);
    if (s != PGRES_TUPLES_OK) conn_.Fail(failed.get());
    return false;
  }
  TKind Kind(int Column) override { return kinds_[static_cast<size_t>(Column)]; }
  int64_t Integer(int Column) override { return ints_[static_cast<size_t>(Column)]; }
  double Float(int Column) override { return floats_[static_cast<size_t>(Column)]; }
  std::string_view Bytes(int Column) override {
    const size_t c = static_cast<size_t>(Column);
    if (kinds_[c] == rkBytes || held_[c]) return bytes_[c];
    return {PQgetvalue(row_.get(), 0, Column), static_cast<size_t>(PQgetlength(row_.get(), 0, Column))};
  }
  void Rewind() override {
    row_.reset();
    conn_.Drain(!done_);
    done_ = false;
    if (!conn_.SendRows(text_, args_)) conn_.Fail(nullptr);
    pending_ = false;
  }

private:
  // A text read in the database's UTF-8, in the process code page; one the
  // code page lacks is refused, as the server refuses it when it converts.
  static std::string FromDatabase(std::string_view Text) {
    std::string out;
    if (SqlAscii(Text)) return std::string(Text);
    if (!TryConvertCodePage(Text, "UTF-8", AnsiCodePage, out))
      SqlError("Text read from the database has no equivalent in code page " + AnsiCodePage);
    return out;
  }
  void Load() {
    PGresult* r = row_.get();
    for (size_t c = 0; c < kinds_.size(); ++c) {
      held_[c] = false;
      const int col = static_cast<int>(c);
      if (PQgetisnull(r, 0, col)) {
        kinds_[c] = rkNull;
        continue;
      }
      const char* v = PQgetvalue(r, 0, col);
      const char* end = v + PQgetlength(r, 0, col);
      TKind k = classes_[c];
      // A text that does not read as a number is left to the caller's conversion.
      if (k == rkInteger) {
        const auto got = std::from_chars(v, end, ints_[c]);
        if (got.ec != std::errc() || got.ptr != end) k = rkText;
      } else if (k == rkFloat) {
        const auto got = std::from_chars(v, end, floats_[c]);
        if (got.ec != std::errc() || got.ptr != end) k = rkText;
      } else if (k == rkBytes) {
        PgByteaBytes(v, static_cast<int>(end - v), bytes_[c]);
      } else if (native_ && !SqlAscii({v, static_cast<size_t>(end - v)})) {
        bytes_[c] = FromDatabase({v, static_cast<size_t>(end - v)});
        held_[c] = true;
      }
      kinds_[c] = k;
    }
  }

  TPgConnection& conn_;
  std::string text_;
  std::vector<TSqlArg> args_;
  PgResultPtr row_;
  bool native_;                 // read in the database's encoding
  bool pending_ = false;        // row_ holds the first result, not read yet
  bool done_ = false;           // the statement's results were all read
  std::vector<TKind> classes_;  // per column: what its values read as
  std::vector<TKind> kinds_;    // of the current row
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::string> bytes_;  // bytea values decoded, texts converted
  std::vector<bool> held_;          // of the current row: a text converted into bytes_
  TSqlRunning running_;
};

std::unique_ptr<TSqlRowStream> TPgConnection::OpenRows(const std::string& Text, const std::vector<TSqlArg>& Args) {
  // Inside a transaction of the caller's a second pass could see other
  // rows: those statements are read whole.
  if (!PgReads(Text) || PgDropsPrepared(Text) || PQtransactionStatus(conn_) != PQTRANS_IDLE) return nullptr;
  TSqlRunning running([this] { Interrupt(); });
  bool native = false;
  PgResultPtr first(nullptr, &PQclear);
  try {
    native = BeginRows(Text, Args);
    if (!SendRows(Text, Args)) Fail(nullptr);
    first = NextResult();
    const ExecStatusType s = first ? PQresultStatus(first.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_SINGLE_TUPLE || (s == PGRES_TUPLES_OK && PQnfields(first.get()) > 0))
      return std::make_unique<TPgRowStream>(*this, Text, Args, std::move(first), native);
    const char* state = first ? PQresultErrorField(first.get(), PG_DIAG_SQLSTATE) : nullptr;
    const bool writes = state && std::string_view(state) == "25006";  // read-only transaction
    Drain(false);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && !writes) Fail(first.get());
  } catch (...) {
    EndRowsTransaction();
    throw;
  }
  // No rows, or a write after all: the ordinary road answers.
  EndRowsTransaction();
  return nullptr;
}

void TPgConnection::GetTableNames(std::string_view Pattern, bool SystemTables, TStrings& List) {
  auto rows = Catalogue(
      "SELECT CASE WHEN pg_table_is_visible(c.oid) THEN c.relname ELSE n.nspname || '.' || c.relname END AS name"
      " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE c.relkind IN ('r', 'v', 'p', 'm', 'f')"
      " AND ($1 = '1' OR (n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%'))"
      " AND ($2 = '' OR c.relname LIKE $2) ORDER BY 1",
      {SystemTables ? "1" : "0", std::string(Pattern)});
  while (rows->Next()) List.Add(rows->Value(0).AsString());
}

std::vector<std::string> TPgConnection::PrimaryKey(std::string_view Table) {
  auto rows = Catalogue(
      "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)"
      " WHERE i.indrelid = $1::text::regclass AND i.indisprimary ORDER BY array_position(i.indkey::int2[], a.attnum)",
      {QuoteName(Table, false)});
  std::vector<std::string> keys;
  while (rows->Next()) keys.push_back(rows->Value(0).AsString());
  return keys;
}

void TPgConnection::GetIndexDefs(std::string_view Table, TIndexDefs& Defs) {
  Defs.Clear();
  auto rows = Catalogue(
      "SELECT ic.relname, i.indisprimary, i.indisunique, i.indexprs IS NOT NULL,"
      " (SELECT string_agg(a.attname, ';' ORDER BY k.n) FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(attnum, n)"
      "  JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum)"
      " FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid"
      " WHERE i.indrelid = $1::text::regclass ORDER BY NOT i.indisprimary, ic.relname",
      {QuoteName(Table, false)});
  while (rows->Next()) {
    TIndexOptions options;
    if (rows->Value(1).AsBoolean()) options.Include(ixPrimary);
    if (rows->Value(2).AsBoolean()) options.Include(ixUnique);
    if (rows->Value(3).AsBoolean()) options.Include(ixExpression);
    Defs.Add(rows->Value(0).AsString(), VarToStr(rows->Value(4)), options);
  }
}

class TPgProcedure : public TSqlProcedure {
public:
  TPgProcedure(TPgConnection& Conn, const TSqlCursor& Row) : conn_(Conn) {
    call_ = Row.Value(0).AsString() == "p";
    name_ = QuoteIdentifier(Row.Value(1).AsString()) + "." + QuoteIdentifier(Row.Value(2).AsString());
    const auto types = PgArrayItems(VarToStr(Row.Value(3)));
    const auto modes = PgArrayItems(VarToStr(Row.Value(4)));
    const auto names = PgArrayItems(VarToStr(Row.Value(5)));
    bool outputs = false;
    for (size_t k = 0; k < types.size(); ++k) {
      const std::string mode = k < modes.size() ? modes[k] : "i";
      if (mode == "t") {
        outputs = true;  // a result column, not a parameter
        continue;
      }
      TSqlProcParam p;
      p.Name = k < names.size() && !names[k].empty() ? names[k] : "Param" + std::to_string(k + 1);
      p.Direction = mode == "o" ? ptOutput : mode == "b" ? ptInputOutput : ptInput;
      int size = 0;
      p.DataType = PgFieldType(static_cast<Oid>(std::atol(types[k].c_str())), -1, size);
      outputs = outputs || p.Direction != ptInput;
      params_.push_back(p);
    }
    const Oid ret = static_cast<Oid>(Row.Value(6).AsInt64());
    if (!call_ && !outputs && ret != PgVoid) {
      int size = 0;
      params_.push_back({"Result", ptResult, PgFieldType(ret, -1, size)});
    }
  }

  std::unique_ptr<TSqlCursor> Run(const std::vector<TSqlArg>& Args) override {
    // A function takes its inputs; a procedure takes every argument, NULL for its outputs.
    std::string list;
    std::vector<TSqlArg> args;
    for (size_t k = 0; k < params_.size(); ++k) {
      const TSqlProcParam& p = params_[k];
      if (p.Direction == ptResult) continue;
      if (!call_ && p.Direction == ptOutput) continue;
      TSqlArg a = k < Args.size() ? Args[k] : TSqlArg{};
      if (a.DataType == ftUnknown) a.DataType = p.DataType;
      args.push_back(a);
      list += (list.empty() ? "" : ", ") + conn_.Placeholder(static_cast<int>(args.size()));
    }
    int64_t ignored = 0;
    return conn_.Run((call_ ? "CALL " : "SELECT * FROM ") + name_ + "(" + list + ")", args, ignored);
  }

private:
  TPgConnection& conn_;
  std::string name_;
  bool call_ = false;
};

std::unique_ptr<TSqlProcedure> TPgConnection::Procedure(std::string_view Name) {
  CheckIdentifier(Name);
  const std::string lower = LowerCase(Name);
  const size_t dot = lower.rfind('.');
  auto rows = Catalogue(
      "SELECT p.prokind, n.nspname, p.proname, coalesce(p.proallargtypes, p.proargtypes::oid[])::text,"
      " p.proargmodes::text, p.proargnames::text, p.prorettype::int8"
      " FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
      " WHERE p.proname = $1 AND ($2 = '' AND pg_function_is_visible(p.oid) OR n.nspname = $2)"
      " AND p.prokind IN ('f', 'p') ORDER BY p.oid LIMIT 1",
      {dot == std::string::npos ? lower : lower.substr(dot + 1), dot == std::string::npos ? "" : lower.substr(0, dot)});
  if (!rows->Next()) SqlError("Procedure not found: " + std::string(Name));
  return std::make_unique<TPgProcedure>(*this, *rows);
}

}  // namespace

std::unique_ptr<TSqlConnection> OpenPgConnection(const TSqlConnectInfo& Info) {
  return std::make_unique<TPgConnection>(Info);
}

}  // namespace kv
