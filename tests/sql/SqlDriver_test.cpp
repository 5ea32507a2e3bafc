/*
 * Checks the SQL driver's text helpers by plain calls, with no database connection. Statements go
 * through the parameter parser, which returns rewritten text together with the names it found.
 * Names are tested and quoted as identifiers, declared column types are mapped to field types and
 * sizes, and date-times are turned into text and read back. The tests share no state, so they can
 * run in any order.
 */
#include "sql/SqlDriver.h"

#include <gtest/gtest.h>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"

namespace {

using namespace kv;

std::string Dollar(int n) { return "$" + std::to_string(n); }

// Names match without regard to case and keep their first spelling: in the first case :A reuses $1
// from :a, so the names are a and B. An unclosed quote runs to the end of the text, and a colon
// before a digit or a space starts no parameter.
TEST(SqlParams, NamesBecomePlaceholdersOutsideQuotesCommentsAndCasts) {
  struct Case {
    const char* sql;
    const char* text;
    // Each name is followed by a comma, so an empty string means no parameters.
    const char* names;
  } cases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :B AND c = :A", "SELECT * FROM t WHERE a = $1 AND b = $2 AND c = $1",
       "a,B,"},
      {"SELECT ':x', \":y\", 'it''s :z' FROM t WHERE n = :n", "SELECT ':x', \":y\", 'it''s :z' FROM t WHERE n = $1",
       "n,"},
      {"SELECT 1 -- :c\n, :d /* :e */", "SELECT 1 -- :c\n, $1 /* :e */", "d,"},
      {"SELECT :v::integer, x::text", "SELECT $1::integer, x::text", "v,"},
      {"CREATE FUNCTION f() AS $$ BEGIN x := :y; END $$", "CREATE FUNCTION f() AS $$ BEGIN x := :y; END $$", ""},
      {"SELECT $tag$ :q $tag$, :r", "SELECT $tag$ :q $tag$, $1", "r,"},
      {"SELECT 'open :s", "SELECT 'open :s", ""},
      {"SELECT :1, : a", "SELECT :1, : a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TParsedSql p = ParseSqlParams(c.sql, Dollar);
    EXPECT_EQ(p.Text, c.text);
    std::string names;
    for (const auto& n : p.Names) names += n + ",";
    EXPECT_EQ(names, c.names);
  }
}

TEST(SqlIdentifiers, OnlyPlainNamesAreQuoted) {
  for (const char* ok : {"orders", "Order_No", "s1.orders", "_x"}) EXPECT_TRUE(IsPlainIdentifier(ok)) << ok;
  for (const char* bad : {"", "a b", "a;drop", "a..b", ".a", "a.", "a\"b", "a-b", "t--", "x'"})
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
  // Each part of a dotted name gets its own quotes; one pair around the whole would name a single
  // object containing a dot.
  EXPECT_EQ(QuoteIdentifier("s1.orders"), "\"s1\".\"orders\"");
  EXPECT_THROW(QuoteIdentifier("a\"; DROP TABLE t; --"), EDatabaseError);
}

TEST(SqlTypes, DeclaredTypesAndDateTexts) {
  struct Case {
    const char* decl;
    TFieldType type;
    int size;
  } cases[] = {{"VARCHAR(20)", ftString, 20},
               {"character(3)", ftString, 3},
               {"TEXT", ftMemo, 0},
               {"varchar", ftMemo, 0},
               {"INTEGER", ftInteger, 0},
               {"BIGINT", ftLargeint, 0},
               {"smallint", ftSmallint, 0},
               {"NUMERIC(10,2)", ftFloat, 0},
               {"DOUBLE PRECISION", ftFloat, 0},
               {"BOOLEAN", ftBoolean, 0},
               {"DATE", ftDate, 0},
               {"TIME", ftTime, 0},
               {"DATETIME", ftDateTime, 0},
               {"TIMESTAMP", ftDateTime, 0},
               {"BLOB", ftBlob, 0},
               {"", ftBlob, 0}};
  for (const auto& c : cases) {
    // Starts at -1 so that an expected 0 proves the function set the size itself.
    int size = -1;
    EXPECT_EQ(SqlDeclaredType(c.decl, size), c.type) << c.decl;
    EXPECT_EQ(size, c.size) << c.decl;
  }
  const TDateTime moment = TDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 10, 250));
  EXPECT_EQ(SqlDateTimeText(moment, ftDateTime), "2024-02-29 13:45:10.250");
  // Whole seconds without milliseconds, as SQLite's date functions write them.
  const TDateTime whole = TDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 10, 0));
  EXPECT_EQ(SqlDateTimeText(whole, ftDateTime), "2024-02-29 13:45:10");
  EXPECT_EQ(SqlDateTimeText(whole, ftTime), "13:45:10");
  EXPECT_EQ(SqlDateTimeText(whole, ftDate), "2024-02-29");
  // A date-time parameter without a time of day binds as a date.
  EXPECT_EQ(SqlValueText(SqlParamArg(Variant(EncodeDate(2024, 2, 29)), ftDateTime)), "2024-02-29");
  EXPECT_EQ(SqlValueText(SqlParamArg(Variant(whole), ftDateTime)), "2024-02-29 13:45:10");
  TDateTime back;
  // The offset is accepted but does not shift the time: 13:45:10.25+01 still reads as
  // 13:45:10.250.
  ASSERT_TRUE(SqlTextToDateTime("2024-02-29T13:45:10.25+01", ftDateTime, back));
  // Values count days, so 1e-8 is just under a millisecond.
  EXPECT_NEAR(back.Val, moment.Val, 1e-8);
  ASSERT_TRUE(SqlTextToDateTime("08:30", ftTime, back));
  EXPECT_NEAR(back.Val, EncodeTime(8, 30, 0, 0).Val, 1e-9);
  // Well formed, but February 2024 has only 29 days.
  EXPECT_FALSE(SqlTextToDateTime("2024-02-30", ftDate, back));
  EXPECT_FALSE(SqlTextToDateTime("yesterday", ftDate, back));
}

}  // namespace
