/*
 * Feeds SELECT statements to TKvMemParser and compares the lists it fills with compact strings, so
 * one table row holds a statement and its whole expected parse. Small helpers flatten the parser's
 * columns, sources and conditions into those strings. Accepted statements are checked for return
 * value, SelectKind and lists, refused ones for the exact message. The last case looks at what
 * remains in the lists after a refusal, then reuses the same parser once it is cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "memtable/KvMemLex.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

std::string KindName(TKvMemTokenType k) {
  switch (k) {
    case vttIdent: return "ident";
    case vttQuoted: return "quoted";
    case vttNumber: return "number";
    case vttAster: return "aster";
    case vttCount: return "count";
    case vttSum: return "sum";
    case vttMax: return "max";
    case vttMin: return "min";
    case vttAvg: return "avg";
    case vttGroup: return "group";
    // A kind without a name here still prints its number, so a mismatch shows which token kind
    // came out.
    default: return "?" + std::to_string(static_cast<int>(k));
  }
}

// Columns as "table.field display kind;", sources as "name alias;",
// conditions as "ltable.left op rtable.right;".
std::string ColumnsOf(const TKvMemParser& p) {
  std::string s;
  for (const auto& c : p.Columns)
    s += c.TableName + "." + c.FieldName + " " + c.DisplayName + " " + KindName(c.Kind) + ";";
  return s;
}
// A source without an alias carries its own name as alias, so "FROM T1, T2 X" gives "T1 T1;T2 X;".
std::string SourcesOf(const TKvMemParser& p) {
  std::string s;
  for (const auto& t : p.Sources) s += t.TableName + " " + t.Alias + ";";
  return s;
}
// The operator appears as its numeric Clause, and a literal on the right has an empty table name:
// "Price > 10" on Goods T becomes "T.Price 2 .10;".
std::string ConditionsOf(const TKvMemParser& p) {
  std::string s;
  for (const auto& c : p.Conditions)
    s += c.LeftTable + "." + c.LeftName + " " + std::to_string(c.Clause) + " " + c.RightTable + "." + c.RightName + ";";
  return s;
}

// The distinct flag serves twice: it is the expected return value and it selects the expected
// SelectKind, 2 with DISTINCT and 1 without.
struct Parsed {
  const char* sql;
  bool distinct;
  const char* columns;
  const char* sources;
  const char* conditions;
};

TEST(MemSelect, StatementsParseIntoColumnsSourcesConditionsAndGroups) {
  // Unqualified columns and literals are given the first source, so A in "FROM T1, T2 X" becomes
  // T1.A. The qualifier is the alias where there is one: Goods T yields T.Name. GROUP BY may use a
  // display name, as N for T.Name, and turns the kind of the matching column from ident to group,
  // while aggregates keep theirs.
  const Parsed cases[] = {
      {"SELECT * FROM T", false, "T.* * aster;", "T T;", ""},
      {"select distinct T.Name AS N, SUM(Price) from Goods T where Price > 10 group by N", true,
       "T.Name N group;T.Price Price sum;", "Goods T;", "T.Price 2 .10;"},
      {"SELECT A FROM T1, T2 X", false, "T1.A A ident;", "T1 T1;T2 X;", ""},
      {"SELECT x.A, 'lit', 5 AS Five FROM T1, T2 X", false, "x.A A ident;T1.lit lit quoted;T1.5 Five number;",
       "T1 T1;T2 X;", ""},
      {"SELECT A, COUNT(B) AS C FROM 'my table' WHERE A = B AND B LIKE 'x%' GROUP BY A", false,
       "my table.A A group;my table.B C count;", "my table my table;", "my table.A 1 my table.B;my table.B 7 .x%;"},
      {"SELECT T.A, B FROM T GROUP BY T.A, B", false, "T.A A group;T.B B group;", "T T;", ""},
      {"SELECT A, MAX(T.B) FROM T", false, "T.A A ident;T.B B max;", "T T;", ""},
      {"SELECT A FROM T WHERE A = 1 AND B", false, "T.A A ident;", "T T;", "T.A 1 .1;"},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.sql);
    // A new parser for each statement, so that no row starts with list entries or a SelectKind
    // from the row before.
    TKvMemParser p;
    EXPECT_EQ(p.PrepareSQLText(c.sql), c.distinct);
    EXPECT_EQ(p.SelectKind, c.distinct ? 2 : 1);
    EXPECT_EQ(ColumnsOf(p), c.columns);
    EXPECT_EQ(SourcesOf(p), c.sources);
    EXPECT_EQ(ConditionsOf(p), c.conditions);
    EXPECT_TRUE(p.Joins.empty());
  }
}

// The rows follow the stages of a parse: token count, SELECT and FROM, the column part, the source
// part, GROUP BY, conditions and table qualifiers. "SELECT A, B, C" has enough tokens and so fails
// on the missing FROM instead. A field can be grouped once and must be a plain selected column,
// which is why "A, A" and the argument of SUM are both refused.
TEST(MemSelect, MalformedStatementsAreRefusedWithTheirMessage) {
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT A FROM", "Fewer than 4 tokens in Select statement"},
      {"UPDATE A FROM T", "SELECT reserved word is not found"},
      {"SELECT A B FROM T", "After A , invalid token B is found"},
      {"SELECT A+B FROM T", "After A , invalid token + is found"},
      {"SELECT WHERE, A FROM T", "Invalid token WHERE in column part of SELECT statement"},
      {"SELECT A FROM T ORDER BY A", "Invalid token ORDER in FROM part of SELECT statement"},
      {"SELECT A FROM T1 X Y", "Invalid token X in FROM part of SELECT statement"},
      {"SELECT A FROM T, 5", "Invalid token 5 in FROM part of SELECT statement"},
      {"SELECT A FROM T GROUP BY B", "Invalid field B in GROUP BY clause"},
      {"SELECT A FROM T GROUP BY A, A", "Invalid field A in GROUP BY clause"},
      {"SELECT SUM(A) FROM T GROUP BY A", "Invalid field A in GROUP BY clause"},
      {"SELECT T.A FROM T GROUP BY U.A", "Invalid field A in GROUP BY clause"},
      {"SELECT A FROM T GROUP BY A B", "Invalid GROUP BY clause in SELECT statement"},
      {"SELECT A FROM T GROUP BY T. BY A", "Invalid GROUP BY clause in SELECT statement"},
      {"SELECT A FROM T WHERE A = 1 GROUP BY", "Invalid GROUP BY clause in SELECT statement"},
      {"SELECT A FROM T WHERE A = 1 OR B = 2", "Error in comparison expression"},
      {"SELECT COUNT(*) FROM T", "Symbol * is not supported in aggregate function argument"},
      {"SELECT A, B, C", "SELECT or FROM part of select statement is not found"},
      {"SELECT A FROM T1 JOIN T2", "SELECT or FROM part of select statement is not found"},
      {"SELECT U.A FROM T", "Field U.A is not belong to any table in FROM part"},
      {"SELECT A FROM T WHERE A = U.B", "Field U.B is not belong to any table in FROM part"},
  };
  for (const auto& c : cases) {
    TKvMemParser p;
    // ErrorOf returns "(no error)" when nothing is thrown, so a statement that parses after all
    // fails here too, with its text in the output.
    EXPECT_EQ(ErrorOf([&] { p.PrepareSQLText(c.sql); }), c.error) << c.sql;
  }
}

TEST(MemSelect, ListsKeepWhatWasParsedBeforeAnError) {
  TKvMemParser p;
  EXPECT_NE(ErrorOf([&] { p.PrepareSQLText("SELECT A, B FROM T GROUP BY C"); }), "(no error)");
  // The table names are still empty because the refusal at GROUP BY comes before unqualified
  // columns get their source; a successful parse would give "T.A" and "T.B".
  EXPECT_EQ(ColumnsOf(p), ".A A ident;.B B ident;");
  EXPECT_EQ(SourcesOf(p), "T T;");
  p.Clear();
  p.SelectKind = 0;
  // The qualifier x finds the alias X whatever its case, and the column keeps the spelling used in
  // the statement.
  EXPECT_FALSE(p.PrepareSQLText("SELECT x.A FROM T X"));
  EXPECT_EQ(ColumnsOf(p), "x.A A ident;");
}

}  // namespace
