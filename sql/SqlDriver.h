#pragma once
// The drivers behind the database engine layer: one connection per database
// component, statements run with bound values, rows read through a cursor,
// transactions, and the table and procedure catalogues. Two drivers exist:
// SQLite (embedded, the default) and PostgreSQL (libpq).
//
// Statement texts reach a driver with numbered placeholders (Placeholder);
// the layer above turns ":name" parameters into them (ParseSqlParams), so a
// value is always bound and never part of the text.
//
// Type mapping, database to field types (both drivers):
//   SMALLINT, INT2, TINYINT                     ftSmallint
//   INT, INTEGER, INT4, MEDIUMINT, SERIAL        ftInteger
//   BIGINT, INT8, BIGSERIAL                      ftLargeint (the memory engine
//                                                reads a 64-bit 0 as empty)
//   REAL, FLOAT, DOUBLE, FLOAT4, FLOAT8          ftFloat
//   NUMERIC, DECIMAL, MONEY                      ftFloat (the memory engine has
//                                                no BCD slot)
//   BOOLEAN, BOOL                                ftBoolean
//   DATE / TIME / DATETIME, TIMESTAMP[TZ]        ftDate / ftTime / ftDateTime
//                                                (SQLite stores ISO texts)
//   VARCHAR(n), CHAR(n), NAME, UUID              ftString n (at least the
//                                                longest value read, in bytes
//                                                as sent; ftMemo past 8192)
//   TEXT, CLOB, VARCHAR without length, others   ftMemo; a table's key and
//                                                index columns become ftString
//                                                sized by their longest value,
//                                                so that they can be keys
//   BLOB, BYTEA, no declared type and no value   ftBlob
// A SQLite column without a declared type (an expression) takes the type of
// the values it holds (integer, real, text or blob). Numeric NULLs read as 0
// (the memory engine keeps no null for fixed-size numbers).
// Field types to the databases: values bind by their Variant type; a
// date-time value binds as ISO text "yyyy-mm-dd", "hh:nn:ss[.zzz]" or
// "yyyy-mm-dd hh:nn:ss[.zzz]" after the parameter's data type (milliseconds
// only when not 0), the forms SQLite's own date functions write; byte arrays
// and blob parameters bind as blobs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldTypes.h"
#include "platform/db/IndexDefs.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TStrings;

enum TTransIsolation { tiDirtyRead, tiReadCommitted, tiRepeatableRead };
KV_DECLARE_ENUM_INFO(TTransIsolation);

// The longest text a text field holds: a longer text column is a memo.
inline constexpr int SqlLongestText = 8192;

// One column of a result.
struct TSqlColumn {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;  // characters of a text column
};

// The rows of a statement's result, read forward once.
class TSqlCursor {
public:
  virtual ~TSqlCursor() = default;
  const std::vector<TSqlColumn>& Columns() const { return columns_; }
  // Moves to the next row; false after the last.
  virtual bool Next() = 0;
  // A value of the current row: Null, a 32- or 64-bit integer, a double, a
  // Boolean, a date (TDateTime), a byte text or a byte array (blobs).
  virtual Variant Value(int Column) const = 0;
  // Back before the first row.
  virtual void Rewind() = 0;
  // The longest value of a text column over all rows, in bytes.
  virtual int MaxLength(int Column) const = 0;

protected:
  std::vector<TSqlColumn> columns_;
};

// Rows read whole from the driver as raw values (see SqlConvertValue),
// converted to their column's type as they are asked for.
class TSqlBufferedCursor : public TSqlCursor {
public:
  bool Next() override;
  Variant Value(int Column) const override;
  int MaxLength(int Column) const override;
  void Rewind() override {
    row_ = 0;
    started_ = false;
  }
  std::vector<TSqlColumn>& MutableColumns() { return columns_; }
  // Each text column's size covers its longest value in bytes, so that no
  // text is cut; one past SqlLongestText becomes a memo.
  void WidenTexts();
  void AddRow(std::vector<Variant> Row) { rows_.push_back(std::move(Row)); }
  size_t RowCount() const { return rows_.size(); }
  // A dropped row's values read as Null.
  const Variant& Raw(size_t Row, int Column) const;
  // The row Value reads (valid after a Next that returned true).
  size_t RowIndex() const { return row_; }
  // Frees a row that will not be read again (its values read as empty).
  void DropRow(size_t Row) { std::vector<Variant>().swap(rows_[Row]); }

private:
  std::vector<std::vector<Variant>> rows_;
  size_t row_ = 0;
  bool started_ = false;
};

// A statement's rows read forward straight from the driver, one at a time,
// each value in the driver's raw form (see SqlConvertValue) without a
// Variant. The columns' sizes are the declared ones: a text column's size
// still has to cover the longest value read (as TSqlBufferedCursor's
// MaxLength gives it). Values stay valid until the next call for the
// same column or the next row.
class TSqlRowStream {
public:
  // rkOther: a value only Raw gives.
  enum TKind { rkNull, rkInteger, rkFloat, rkText, rkBytes, rkOther };
  virtual ~TSqlRowStream() = default;
  const std::vector<TSqlColumn>& Columns() const { return columns_; }
  // Moves to the next row; false after the last. Raises the driver's errors.
  virtual bool Next() = 0;
  virtual TKind Kind(int Column) = 0;
  virtual int64_t Integer(int Column) = 0;
  virtual double Float(int Column) = 0;
  // A text in the process's code page (as the buffered cursor holds it), or
  // a blob's bytes.
  virtual std::string_view Bytes(int Column) = 0;
  // The value as TSqlBufferedCursor's Raw holds it.
  virtual Variant Raw(int Column);
  // Back before the first row: the statement runs again, and sees what it
  // saw the first time.
  virtual void Rewind() = 0;

protected:
  std::vector<TSqlColumn> columns_;
};

// A value for one placeholder, with the parameter's declared type (ftUnknown
// binds by the value's own type).
struct TSqlArg {
  Variant Value = Variant::Null();
  TFieldType DataType = ftUnknown;
};

// A stored procedure as the driver runs it.
struct TSqlProcParam {
  std::string Name;
  TParamType Direction = ptInput;
  TFieldType DataType = ftUnknown;
};

class TSqlProcedure {
public:
  virtual ~TSqlProcedure() = default;
  const std::vector<TSqlProcParam>& Params() const { return params_; }
  // Runs with one argument per parameter (outputs ignored); the cursor
  // holds the result rows, whose first row carries the output values under
  // the output parameters' names.
  virtual std::unique_ptr<TSqlCursor> Run(const std::vector<TSqlArg>& Args) = 0;

protected:
  std::vector<TSqlProcParam> params_;
};

class TSqlConnection {
public:
  virtual ~TSqlConnection() = default;
  // The text of placeholder Number (from 1).
  virtual std::string Placeholder(int Number) const = 0;
  // Runs one statement; the cursor has no columns when it returns no rows.
  virtual std::unique_ptr<TSqlCursor> Run(const std::string& Text, const std::vector<TSqlArg>& Args,
                                          int64_t& RowsAffected) = 0;
  // The rows of one read-only statement as they come; nullptr when the
  // driver cannot give them so (the statement returns no rows, writes, a
  // column's type depends on the values, or on PostgreSQL a transaction of
  // the caller's is open: then Run serves).
  virtual std::unique_ptr<TSqlRowStream> OpenRows(const std::string& Text, const std::vector<TSqlArg>& Args) {
    (void)Text;
    (void)Args;
    return nullptr;
  }
  virtual void StartTransaction(TTransIsolation Isolation) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Locks the (quoted) table until the end of the transaction; Begin
  // starts that transaction first.
  virtual void LockTable(const std::string& QuotedTable, bool Write, bool Begin) = 0;
  // A client-given name (plain-identifier rule checked) quoted so that it
  // means what it would mean unquoted; Exact quotes a name that came from
  // the database itself as it stands.
  virtual std::string QuoteName(std::string_view Name, bool Exact) const;
  // The equality that also matches two NULLs.
  virtual const char* NullSafeEqual() const = 0;
  // A hidden column that names a row when a table has no primary key ("" for none).
  virtual std::string RowIdColumn() const { return {}; }
  virtual Variant LastInsertRowId() { return Variant::Null(); }
  // Table names matching the LIKE pattern ("" for all); system tables only when asked.
  virtual void GetTableNames(std::string_view Pattern, bool SystemTables, TStrings& List) = 0;
  // The primary key's columns of a table, in key order (empty for none).
  virtual std::vector<std::string> PrimaryKey(std::string_view Table) = 0;
  // The table's indexes, its primary key first.
  virtual void GetIndexDefs(std::string_view Table, TIndexDefs& Defs) = 0;
  // EDatabaseError when there is no such procedure.
  virtual std::unique_ptr<TSqlProcedure> Procedure(std::string_view Name) = 0;
  // Makes the connection, which no dataset uses any more, fit for another
  // user of the same database: nothing of its last user's session (an open
  // transaction, temporary objects, session settings, locks) may be left.
  // False when that cannot be done; the caller then closes it.
  virtual bool Reset() { return false; }

protected:
  // The rows of a catalogue query with text arguments.
  std::unique_ptr<TSqlCursor> Catalogue(const std::string& Text, std::vector<std::string> Args);
};

// How a connection is opened: the driver ("SQLITE" or "POSTGRES"), the
// SQLite file or the libpq connection string, the parameters (name=value
// lines: USER NAME, PASSWORD) and whether it may write.
struct TSqlConnectInfo {
  std::string Driver;
  std::string Path;
  std::string Connect;
  std::vector<std::pair<std::string, std::string>> Params;
  bool ReadOnly = false;
  std::string Value(std::string_view Name) const;
};

// Marks the transactions begun on this thread while it lives as ones that
// will write (change lists applied in a transaction): a driver may take the
// database for writing from their start.
class TSqlWritingTransaction {
public:
  TSqlWritingTransaction();
  ~TSqlWritingTransaction();
  TSqlWritingTransaction(const TSqlWritingTransaction&) = delete;
  TSqlWritingTransaction& operator=(const TSqlWritingTransaction&) = delete;
  static bool Current();

private:
  bool saved_;
};

std::unique_ptr<TSqlConnection> OpenSqliteConnection(const TSqlConnectInfo& Info);
std::unique_ptr<TSqlConnection> OpenPgConnection(const TSqlConnectInfo& Info);
// By Info.Driver; EDatabaseError for an unknown driver.
std::unique_ptr<TSqlConnection> OpenSqlConnection(const TSqlConnectInfo& Info);

// --- shared by the drivers and the components ------------------------------

// Letters, digits and underscores, with single dots between the parts of a
// qualified name.
bool IsPlainIdentifier(std::string_view Name);
// EDatabaseError "Invalid identifier: <name>" unless the name is plain.
void CheckIdentifier(std::string_view Name);
// Each part of a plain name in double quotes.
std::string QuoteIdentifier(std::string_view Name);

// The ":name" parameters of a statement text replaced by placeholders (one
// number per distinct name, ASCII case ignored); quoted texts and names,
// comments, dollar-quoted bodies and "::" casts are left alone.
struct TParsedSql {
  std::string Text;
  std::vector<std::string> Names;  // in the order of their numbers
};
TParsedSql ParseSqlParams(std::string_view Sql, const std::function<std::string(int)>& Placeholder);

// The field type of a declared column type (see the mapping above); Size
// gets the bytes a text type's declared length takes (SqlTextBytes).
TFieldType SqlDeclaredType(std::string_view Declared, int& Size);
// The bytes a text of Chars characters (a declared length) may take in the
// process code page: up to 4 a character in UTF-8; in any other code page the
// declared length, as peers of the original format expect.
int SqlTextBytes(int Chars);
// True when no byte of the text has its high bit set.
bool SqlAscii(std::string_view Text);
// Date-time texts both ways ("yyyy-mm-dd[ hh:nn:ss[.zzz]]", "hh:nn:ss[.zzz]",
// a "T" between date and time accepted); false for a text that is none.
bool SqlTextToDateTime(std::string_view Text, TFieldType Type, TDateTime& Value);
std::string SqlDateTimeText(TDateTime Value, TFieldType Type);
// The text form of a value for a text-typed binding.
std::string SqlValueText(const TSqlArg& Arg);
// A statement or procedure parameter as bound. A date-time parameter
// without a time of day binds as a date: its type mostly comes from a value
// (a date in a client's parameter list) and the column it meets is more
// often a DATE, whose texts hold no time. One declared a SQL time-stamp is
// meant for a date-time column and binds as a date-time whatever its time.
TSqlArg SqlParamArg(const Variant& Value, TFieldType DataType);
// A driver's raw value (Null, 64-bit integer, double, text or byte array)
// as the value of a column of the field type; Null when it does not convert.
Variant SqlConvertValue(const Variant& Raw, TFieldType Type);
// The same for a raw text, without copying it for the number, Boolean and
// date-time types.
Variant SqlConvertText(std::string_view Text, TFieldType Type);
// A Variant holding bytes (byte array or text) as a byte string.
std::string SqlBytes(const Variant& Value);
// Raises EDatabaseError with the driver's message.
[[noreturn]] void SqlError(const std::string& Message);

}  // namespace kv
