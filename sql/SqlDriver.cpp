/*
 * Holds what the database drivers share: choosing a driver, rewriting named parameters, checking
 * and quoting identifiers, and mapping declared column types and values to field types.
 * ParseSqlParams, SqlParamArg and SqlValueText prepare statements and arguments. SqlConvertValue
 * turns raw results into field values and passes strings on to SqlConvertText. The buffered cursor
 * keeps its rows raw and converts a value each time it is asked for. Number and date text that
 * cannot be read becomes null instead of raising an error.
 */
#include "sql/SqlDriver.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/classes/StringLists.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TTransIsolation, tiDirtyRead, tiReadCommitted, tiRepeatableRead)

namespace {
namespace KV_UNIT {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Reads up to `count` digits at p; -1 when none.
int Digits(std::string_view t, size_t& p, size_t count) {
  // Moves p past the digits it takes and leaves it in place when there are none. Callers ask for
  // nine digits at most, so the int cannot overflow.
  int v = 0;
  size_t start = p;
  while (p < t.size() && p - start < count && t[p] >= '0' && t[p] <= '9') v = v * 10 + (t[p++] - '0');
  return p == start ? -1 : v;
}

bool Expect(std::string_view t, size_t& p, char c) {
  if (p < t.size() && t[p] == c) {
    ++p;
    return true;
  }
  return false;
}

bool ParseTime(std::string_view t, size_t& p, TDateTime& out) {
  // Reads hours and minutes, then optional seconds and fraction. It stops after what it
  // understands and leaves p there, so the caller decides what a remaining suffix means.
  int h = Digits(t, p, 2), n = -1, s = 0, ms = 0;
  if (h < 0 || !Expect(t, p, ':') || (n = Digits(t, p, 2)) < 0) return false;
  if (Expect(t, p, ':') && (s = Digits(t, p, 2)) < 0) return false;
  if (Expect(t, p, '.')) {
    size_t start = p;
    int frac = Digits(t, p, 9);
    if (frac < 0) return false;
    // Scales by the number of digits read: ".5" gives 5 / 10^-2 = 500 and ".123456" gives 123456 /
    // 10^3, rounded to 123. ".9996" rounds to 1000, which the next line holds at 999 so that the
    // time still encodes.
    ms = static_cast<int>(std::lround(frac / std::pow(10.0, static_cast<double>(p - start) - 3)));
    if (ms > 999) ms = 999;
  }
  return TryEncodeTime(h, n, s, ms, out);
}

}  // namespace KV_UNIT
}  // namespace

void SqlError(const std::string& Message) { DatabaseError(TrimRight(Message)); }

std::string TSqlConnectInfo::Value(std::string_view Name) const {
  // The first match wins. A missing parameter and an empty one look the same to the caller.
  for (const auto& [n, v] : Params)
    if (SameText(n, Name)) return v;
  return {};
}

std::unique_ptr<TSqlConnection> OpenSqlConnection(const TSqlConnectInfo& Info) {
  if (SameText(Info.Driver, "SQLITE")) return OpenSqliteConnection(Info);
  if (SameText(Info.Driver, "POSTGRES")) return OpenPgConnection(Info);
  DatabaseError("Unknown database driver: " + Info.Driver);
}

std::unique_ptr<TSqlCursor> TSqlConnection::Catalogue(const std::string& Text, std::vector<std::string> Args) {
  std::vector<TSqlArg> args;
  // The arguments are bound as string parameters and are not pasted into the SQL text.
  for (auto& a : Args) args.push_back({Variant(std::move(a)), ftString});
  int64_t ignored = 0;
  return Run(Text, args, ignored);
}

std::string TSqlConnection::QuoteName(std::string_view Name, bool /*Exact*/) const { return QuoteIdentifier(Name); }

namespace {
namespace KV_UNIT {
// One flag per thread, so a writing transaction on one thread is not seen by another.
thread_local bool tWritingTransaction = false;
}  // namespace KV_UNIT
}  // namespace

// The old value is saved and put back by the destructor, so guards can nest: when an inner one
// ends, the outer one still counts. They must end in reverse order of creation.
TSqlWritingTransaction::TSqlWritingTransaction() : saved_(KV_UNIT::tWritingTransaction) {
  KV_UNIT::tWritingTransaction = true;
}
TSqlWritingTransaction::~TSqlWritingTransaction() { KV_UNIT::tWritingTransaction = saved_; }
bool TSqlWritingTransaction::Current() { return KV_UNIT::tWritingTransaction; }

bool IsPlainIdentifier(std::string_view Name) {
  // With a dot at either end refused here, the look at Name[i + 1] below stays inside the text.
  // "a.b" passes; "a..b" and ".a" do not.
  if (Name.empty() || Name.front() == '.' || Name.back() == '.') return false;
  for (size_t i = 0; i < Name.size(); ++i) {
    if (Name[i] == '.') {
      if (Name[i + 1] == '.') return false;
    } else if (!KV_UNIT::IsNameChar(Name[i])) {
      return false;
    }
  }
  return true;
}

void CheckIdentifier(std::string_view Name) {
  if (!IsPlainIdentifier(Name)) DatabaseError("Invalid identifier: " + std::string(Name));
}

std::string QuoteIdentifier(std::string_view Name) {
  // The check lets no quote character through, so the loop needs no escaping. The name a.b becomes
  // "a"."b", each part quoted on its own.
  CheckIdentifier(Name);
  std::string out = "\"";
  for (char c : Name) out += c == '.' ? std::string("\".\"") : std::string(1, c);
  return out + "\"";
}

// Replaces each :name outside quotes and comments by Placeholder(number), numbered from 1 in order
// of first use. With placeholders of the form $n, "a=:x and b=:y or c=:X" becomes "a=$1 and b=$2
// or c=$1", and Names holds x and y. Every branch moves i forward, so the scan ends even on
// unfinished quotes or comments.
TParsedSql ParseSqlParams(std::string_view Sql, const std::function<std::string(int)>& Placeholder) {
  TParsedSql r;
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    r.Text.append(Sql.substr(i, end - i));
    i = end;
  };
  while (i < Sql.size()) {
    const char c = Sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or name; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < Sql.size()) {
        if (Sql[j] == c) {
          if (j + 1 < Sql.size() && Sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Without a closing quote j is already the text's size, and the minimum keeps the copy
      // inside it.
      copyUntil(std::min(j + 1, Sql.size()));
    } else if (c == '-' && i + 1 < Sql.size() && Sql[i + 1] == '-') {
      // Stops before the line break, which the plain branch then copies.
      size_t j = Sql.find('\n', i);
      copyUntil(j == std::string_view::npos ? Sql.size() : j);
    } else if (c == '/' && i + 1 < Sql.size() && Sql[i + 1] == '*') {
      size_t j = Sql.find("*/", i + 2);
      copyUntil(j == std::string_view::npos ? Sql.size() : j + 2);
    } else if (c == '$' && (i == 0 || !KV_UNIT::IsNameChar(Sql[i - 1]))) {
      // A dollar-quoted body: $tag$ ... $tag$.
      size_t j = i + 1;
      while (j < Sql.size() && KV_UNIT::IsNameChar(Sql[j]) && !(Sql[j] >= '0' && Sql[j] <= '9' && j == i + 1)) ++j;
      // "$$" gives the tag "$$" with nothing between the dollars. In "$1" the digit cannot start a
      // tag, so only the dollar is copied here and the digit follows as plain text.
      if (j < Sql.size() && Sql[j] == '$') {
        std::string_view tag = Sql.substr(i, j - i + 1);
        size_t end = Sql.find(tag, j + 1);
        copyUntil(end == std::string_view::npos ? Sql.size() : end + tag.size());
      } else {
        copyUntil(j);
      }
    } else if (c == ':' && i + 1 < Sql.size() && Sql[i + 1] == ':') {
      // Both colons of a cast are taken together. Otherwise the second one in x::int would start a
      // parameter called int.
      copyUntil(i + 2);
    } else if (c == ':' && i + 1 < Sql.size() && KV_UNIT::IsNameStart(Sql[i + 1])) {
      size_t j = i + 1;
      while (j < Sql.size() && KV_UNIT::IsNameChar(Sql[j])) ++j;
      std::string name(Sql.substr(i + 1, j - i - 1));
      int number = 0;
      // A name seen before, in any case, keeps its number, so one value serves all its uses.
      for (size_t k = 0; k < r.Names.size(); ++k)
        if (SameText(r.Names[k], name)) number = static_cast<int>(k) + 1;
      if (number == 0) {
        r.Names.push_back(name);
        number = static_cast<int>(r.Names.size());
      }
      r.Text += Placeholder(number);
      i = j;
    } else {
      r.Text += c;
      ++i;
    }
  }
  return r;
}

bool SqlAscii(std::string_view Text) {
  const char* p = Text.data();
  size_t n = Text.size();
  // Tests eight bytes at once: the mask picks the top bit of each byte, which is set only outside
  // ASCII. The memcpy allows any alignment, and the second loop takes the last bytes, up to seven.
  // Empty text counts as ASCII.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

int SqlTextBytes(int Chars) {
  const bool utf8 = SameText(AnsiCodePage, "UTF-8") || SameText(AnsiCodePage, "UTF8");
  // A UTF-8 character takes up to four bytes, so 20 characters need 80. A length already over
  // SqlLongestText is returned as it is, since it is too long in either unit.
  return utf8 && Chars <= SqlLongestText ? Chars * 4 : Chars;
}

// Matches parts of the type's name, so the order of the tests matters: BIGINT and SMALLINT contain
// INT, DATETIME contains DATE, and TIMESTAMP contains TIME. Each longer name must be tested first.
// Size is set only for string types and is otherwise 0.
TFieldType SqlDeclaredType(std::string_view Declared, int& Size) {
  Size = 0;
  const std::string d = UpperCase(Trim(Declared));
  size_t paren = d.find('(');
  const std::string base = Trim(d.substr(0, paren));
  int length = 0;
  // Reads the first number in the parentheses: 20 for VARCHAR(20), 10 for NUMERIC(10,2).
  if (paren != std::string::npos) length = std::atoi(d.c_str() + paren + 1);
  auto has = [&](const char* s) { return base.find(s) != std::string::npos; };
  if (base.empty()) return ftBlob;
  if (has("BIGINT") || has("INT8") || has("BIGSERIAL")) return ftLargeint;
  if (has("SMALLINT") || has("INT2") || has("TINYINT")) return ftSmallint;
  if (has("INT") || has("SERIAL")) return ftInteger;
  if (has("BOOL")) return ftBoolean;
  if (has("DATETIME") || has("TIMESTAMP")) return ftDateTime;
  if (has("DATE")) return ftDate;
  if (has("TIME")) return ftTime;
  if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL") || has("MONEY")) return ftFloat;
  if (has("BLOB") || has("BYTEA") || has("BINARY")) return ftBlob;
  // Only a character type with a usable length becomes a string. One with no length, or one too
  // long in bytes, falls through to ftMemo.
  if ((has("CHAR") || has("CHARACTER")) && length > 0 && SqlTextBytes(length) <= SqlLongestText) {
    Size = SqlTextBytes(length);
    return ftString;
  }
  if (base == "NAME") {
    Size = 64;
    return ftString;
  }
  if (base == "UUID") {
    // The text form of a UUID is 32 hex digits and 4 hyphens.
    Size = 36;
    return ftString;
  }
  return ftMemo;
}

// Value is written only on success. An ftTime text holding a date as well is read whole, and only
// its time is kept. Before day zero the time counts away from it, so date -1 with time 0.25 is
// stored as -1.25, not -0.75.
bool SqlTextToDateTime(std::string_view Text, TFieldType Type, TDateTime& Value) {
  std::string_view t = TrimView(Text);
  size_t p = 0;
  TDateTime date(0.0), time(0.0);
  const bool timeOnly = Type == ftTime && t.find('-') == std::string_view::npos;
  if (!timeOnly) {
    int y = KV_UNIT::Digits(t, p, 4), m = -1, d = -1;
    if (y < 0 || !KV_UNIT::Expect(t, p, '-') || (m = KV_UNIT::Digits(t, p, 2)) < 0 || !KV_UNIT::Expect(t, p, '-') ||
        (d = KV_UNIT::Digits(t, p, 2)) < 0 || !TryEncodeDate(y, m, d, date))
      return false;
    if (p < t.size() && (t[p] == ' ' || t[p] == 'T')) {
      ++p;
      if (!KV_UNIT::ParseTime(t, p, time)) return false;
    }
  } else if (!KV_UNIT::ParseTime(t, p, time)) {
    return false;
  }
  // A time zone suffix ("+01", "Z") is the server's display; the wall time stands.
  Value = TDateTime(date < 0 ? date - time : date + time);
  if (Type == ftTime) Value = time;
  if (Type == ftDate) Value = date;
  return true;
}

std::string SqlDateTimeText(TDateTime Value, TFieldType Type) {
  int y, m, d, h, n, s, ms;
  DecodeDate(Value, y, m, d);
  DecodeTime(Value, h, n, s, ms);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
  if (Type == ftDate) return date;
  // Milliseconds appear only when there are some: 07:08:09.050, but 07:08:09 for a whole second.
  if (ms != 0) std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", h, n, s, ms);
  else std::snprintf(time, sizeof time, "%02d:%02d:%02d", h, n, s);
  if (Type == ftTime) return time;
  return std::string(date) + " " + time;
}

TSqlArg SqlParamArg(const Variant& Value, TFieldType DataType) {
  if (DataType == ftTimeStamp) return {Value, ftDateTime};
  if (DataType == ftDateTime && (Value.VType() == varDate || Value.IsNumeric())) {
    const double v = Value.AsDateTime().Val;
    // A date-time at midnight is passed as a plain date, so SqlValueText writes "2024-03-05"
    // without "00:00:00". Strings are left alone.
    if (v == std::trunc(v)) return {Value, ftDate};
  }
  return {Value, DataType};
}

std::string SqlBytes(const Variant& Value) {
  if (Value.IsByteArray()) {
    const uint8_t* p = Value.ArrayData();
    return std::string(reinterpret_cast<const char*>(p), p ? static_cast<size_t>(Value.ElementCount()) : 0);
  }
  return Value.IsClear() ? std::string() : Value.AsString();
}

std::string SqlValueText(const TSqlArg& Arg) {
  const Variant& v = Arg.Value;
  if (v.VType() == varDate || Arg.DataType == ftDate || Arg.DataType == ftTime || Arg.DataType == ftDateTime) {
    // A number under a date type is written as a date too, while a string falls through and is
    // sent as it stands.
    if (v.VType() == varDate || v.IsNumeric())
      return SqlDateTimeText(v.AsDateTime(), Arg.DataType == ftUnknown ? ftDateTime : Arg.DataType);
  }
  if (v.VType() == varBoolean) return v.AsBoolean() ? "1" : "0";
  if (v.VType() == varDouble || v.VType() == varSingle) {
    // The shortest text that reads back as the same double ("12.34", not
    // "12.339999999999999"), so that a decimal column compares equal.
    const double d = v.AsDouble();
    char buf[40];
    // 0.1 already reads back at 15 digits and gives "0.1"; 0.1 + 0.2 needs 17 and gives
    // "0.30000000000000004". Seventeen digits are enough for any finite double.
    for (int precision = 15; precision <= 17; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*g", precision, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  if (v.VType() == varCurrency) return v.AsCurrency().ToString();
  if (v.IsByteArray()) return SqlBytes(v);
  return v.AsString();
}

}  // namespace kv

namespace kv {

namespace {
namespace KV_UNIT {

bool TextToInt(std::string_view t, int64_t& v) {
  const char* b = t.data();
  // Whole numbers are read exactly first, since a double would lose digits beyond 2^53. Text such
  // as "1e3" or "2.5" does not end where the integer does and goes on to the double, giving 1000
  // and 3.
  auto r = std::from_chars(b, b + t.size(), v);
  if (r.ec == std::errc() && r.ptr == b + t.size()) return true;
  double d = 0;
  auto rd = std::from_chars(b, b + t.size(), d);
  if (rd.ec != std::errc() || rd.ptr != b + t.size() || !std::isfinite(d)) return false;
  v = static_cast<int64_t>(std::llround(d));
  return true;
}

bool TextToFloat(std::string_view t, double& v) {
  std::string_view s = TrimView(t);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1,5" stops at the comma and fails instead of giving 1.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace KV_UNIT
}  // namespace

Variant SqlConvertText(std::string_view Text, TFieldType Type) {
  switch (Type) {
    case ftSmallint:
    case ftInteger:
    case ftLargeint: {
      int64_t v = 0;
      if (!KV_UNIT::TextToInt(Text, v)) return Variant::Null();
      if (Type == ftLargeint) return Variant(static_cast<long long>(v));
      // A value that does not fit becomes null instead of being cut to 32 bits.
      if (v < INT32_MIN || v > INT32_MAX) return Variant::Null();
      return Variant(static_cast<int32_t>(v));
    }
    case ftFloat:
    case ftCurrency: {
      double v = 0;
      return KV_UNIT::TextToFloat(Text, v) ? Variant(v) : Variant::Null();
    }
    case ftBoolean: {
      const std::string_view t = TrimView(Text);
      bool yes = false;
      // A boolean text is never null: any word outside this list, the empty text included, gives
      // false.
      for (const char* word : {"T", "TRUE", "1", "Y", "YES", "ON"}) yes = yes || SameText(t, word);
      return Variant(yes);
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
      TDateTime v;
      return SqlTextToDateTime(Text, Type, v) ? Variant(v) : Variant::Null();
    }
    case ftBlob: return Variant::ByteArray(Text.data(), Text.size());
    default: return Variant(std::string(Text));
  }
}

Variant SqlConvertValue(const Variant& Raw, TFieldType Type) {
  if (Raw.IsClear()) return Variant::Null();
  if (Raw.VType() == varString) return SqlConvertText(Raw.StringRef(), Type);
  if (Raw.IsStr()) return SqlConvertText(Raw.AsString(), Type);
  switch (Type) {
    case ftSmallint:
    case ftInteger:
    case ftLargeint: {
      // A real is rounded, not cut: 2.5 becomes 3 and -2.5 becomes -3.
      const int64_t v = Raw.VType() == varDouble ? static_cast<int64_t>(std::llround(Raw.AsDouble())) : Raw.AsInt64();
      if (Type == ftLargeint) return Variant(static_cast<long long>(v));
      if (v < INT32_MIN || v > INT32_MAX) return Variant::Null();
      return Variant(static_cast<int32_t>(v));
    }
    case ftFloat:
    case ftCurrency: return Variant(Raw.AsDouble());
    case ftBoolean: return Variant(Raw.AsDouble() != 0);
    case ftDate:
    case ftTime:
    case ftDateTime: {
      // SQLite's other date forms: a real is a Julian day, an integer Unix seconds.
      TDateTime v;
      // The Julian day 2415019.5 gives 1.0, and 43200 Unix seconds give 25569.5, noon of
      // 1970-01-01.
      if (Raw.VType() == varDouble) v = TDateTime(Raw.AsDouble() - 2415018.5);
      else v = TDateTime(25569.0 + static_cast<double>(Raw.AsInt64()) / 86400.0);
      if (Type == ftDate) v = TDateTime(std::trunc(v.Val));
      // The fraction of a negative value is negative as well: -1.25 leaves -0.25, and its size is
      // the time, 06:00.
      if (Type == ftTime) v = TDateTime(std::fabs(v.Val - std::trunc(v.Val)));
      return Variant(v);
    }
    case ftBlob: {
      if (Raw.IsByteArray()) return Raw;
      const std::string bytes = SqlBytes(Raw);
      return Variant::ByteArray(bytes.data(), bytes.size());
    }
    default:
      if (Raw.IsByteArray()) return Variant(SqlBytes(Raw));
      // Goes through SqlValueText so that a real shown as text gets its shortest form, "12.34".
      if (Raw.VType() == varDouble) return Variant(SqlValueText({Raw, ftFloat}));
      return Variant(Raw.AsString());
  }
}

}  // namespace kv

namespace kv {

bool TSqlBufferedCursor::Next() {
  // The first call only marks the cursor as started; later calls move on. An empty result
  // therefore returns false at once.
  if (started_) ++row_;
  started_ = true;
  return row_ < rows_.size();
}

const Variant& TSqlBufferedCursor::Raw(size_t Row, int Column) const {
  // A static null gives the returned reference something lasting to point to when a row has fewer
  // values than the column asks for. Row itself must be valid.
  static const Variant dropped = Variant::Null();
  const std::vector<Variant>& row = rows_[Row];
  return static_cast<size_t>(Column) < row.size() ? row[static_cast<size_t>(Column)] : dropped;
}

Variant TSqlBufferedCursor::Value(int Column) const {
  // Before the first Next and after the last row the value is null.
  if (!started_ || row_ >= rows_.size()) return Variant::Null();
  return SqlConvertValue(Raw(row_, Column), columns_[static_cast<size_t>(Column)].DataType);
}

Variant TSqlRowStream::Raw(int Column) {
  // Only the getter that fits the value's kind is called; any other kind gives null.
  switch (Kind(Column)) {
    case rkInteger: return Variant(static_cast<long long>(Integer(Column)));
    case rkFloat: return Variant(Float(Column));
    case rkText: return Variant(std::string(Bytes(Column)));
    case rkBytes: {
      const std::string_view b = Bytes(Column);
      return Variant::ByteArray(b.data(), b.size());
    }
    default: return Variant::Null();
  }
}

void TSqlBufferedCursor::WidenTexts() {
  for (size_t c = 0; c < columns_.size(); ++c) {
    TSqlColumn& col = columns_[c];
    if (col.DataType != ftString) continue;
    // Texts can be longer than their declared size. A column declared with 5 that holds a text of
    // 12 bytes grows to 12, and it never shrinks. Past SqlLongestText the column becomes a memo.
    // The rows must already be loaded.
    col.Size = std::max(col.Size, MaxLength(static_cast<int>(c)));
    if (col.Size > SqlLongestText) col.DataType = ftMemo;
  }
}

int TSqlBufferedCursor::MaxLength(int Column) const {
  size_t n = 0;
  for (const auto& r : rows_) {
    if (static_cast<size_t>(Column) >= r.size()) continue;
    const Variant& v = r[static_cast<size_t>(Column)];
    // Lengths are in bytes, and values that are not strings count by their SqlBytes form. Nulls
    // and missing values add nothing, so a column without values gives 0.
    if (!v.IsClear()) n = std::max(n, v.VType() == varString ? v.StringRef().size() : SqlBytes(v).size());
  }
  return static_cast<int>(std::min<size_t>(n, INT32_MAX));
}

}  // namespace kv
