#pragma once
// The memory table's query language: the tokenizer shared by filter texts
// and SELECT statements, and the comparison lists a filter text becomes.
//
// A filter text is a run of comparisons joined by AND:
//   [table.]left  op  [table.]right  [AND ...]
// left: an identifier (a field) or a quoted literal; op: = < > >= <= <> *=
// or LIKE; right: an identifier, a quoted literal ('it''s'), a number
// (optionally negated: -5; 5-3 and 2003-01-05 are single number tokens),
// NULL, TRUE or FALSE. Binding the comparisons to a table's fields and
// testing records is in KvMemFilter.h.
//
// Every error is an EDatabaseError without a component. A parser serves one
// text on one thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/KvMemMask.h"

namespace kv {

enum TKvMemTokenType : uint8_t {
  vttUnknown,     // never produced
  vttIdent,       // a word that is not reserved, case kept
  vttQuoted,      // a quoted literal: the text between the quotes
  vttComma,       // ,
  vttPoint,       // .
  vttReserved,    // any other reserved word, upper case
  vttNumber,      // digits, '-' and '.' after a leading digit
  vttAster,       // *
  vttAOper,       // + - /
  vttLOper,       // AND OR NOT
  vttCOper,       // = < > >= <= <> *=
  vttLBracket,    // (
  vttRBracket,    // )
  vttNull,        // NULL
  vttCount,       // COUNT directly followed by "("
  vttSum,         // SUM(
  vttMax,         // MAX(
  vttMin,         // MIN(
  vttAvg,         // AVG(
  vttGroup,       // set by the SELECT parser on grouping columns
  vttTrue,        // TRUE
  vttFalse,       // FALSE
  vttAsterGroup,  // never produced
};

struct TKvMemToken {
  std::string Text;
  TKvMemTokenType TokenType = vttUnknown;
};
using TKvMemTokenList = std::vector<TKvMemToken>;

enum TKvMemClause : uint8_t {
  vcNone,
  vcEqual,       // =
  vcGreat,       // >
  vcLess,        // <
  vcGreatEqual,  // >=
  vcLessEqual,   // <=
  vcNotEqual,    // <>
  vcLike,        // LIKE
  vcLeftEqual,   // *= (accepts every record)
};

// One comparison.
struct TKvMemCField {
  std::string LeftTable;   // qualifier before "." of the left operand, or empty
  std::string LeftName;    // a field name or the text of a quoted literal
  std::string RightTable;  // qualifier of the right operand, or empty
  // A field name, a literal's text, a number's text ("-" in front when
  // negated), "NULL", "TRUE" or "FALSE".
  std::string RightName;
  TKvMemTokenType LeftType = vttUnknown;   // vttIdent or vttQuoted
  TKvMemTokenType RightType = vttUnknown;  // vttIdent, vttQuoted, vttNumber, vttNull, vttTrue or vttFalse
  TKvMemClause Clause = vcNone;
  std::string Value;                 // empty after parsing; the right literal once bound
  std::unique_ptr<TKvMemMask> Mask;  // the compiled pattern of a bound LIKE
};
// A list of comparisons, each owned by the list.
using TKvMemFilterList = std::vector<TKvMemCField>;

// Records of a SELECT statement's parse.
enum TKvMemJoinType : uint8_t { vjInner, vjLeft, vjRight, vjFull };
struct TKvMemQJoin {
  TKvMemJoinType JoinType = vjInner;  // no statement fills joins yet
};
struct TKvMemQColumn {
  std::string TableName;    // the qualifier, later the table's alias or name
  std::string FieldName;    // a field name, a literal's or number's text, or "*"
  std::string DisplayName;  // the name after AS, else FieldName
  TKvMemTokenType Kind = vttUnknown;
};
struct TKvMemQSource {
  std::string TableName;  // as written
  std::string Alias;      // the name after the table, else TableName
};

class TKvMemParser {
public:
  TKvMemParser() = default;
  ~TKvMemParser() { Clear(); }
  TKvMemParser(const TKvMemParser&) = delete;
  TKvMemParser& operator=(const TKvMemParser&) = delete;

  std::vector<TKvMemQJoin> Joins;
  std::vector<TKvMemQColumn> Columns;
  std::vector<TKvMemQSource> Sources;
  TKvMemTokenList Tokens;
  TKvMemFilterList Conditions;  // a SELECT's WHERE part
  int32_t SelectKind = 0;       // 1 SELECT, 2 SELECT DISTINCT

  // Empties the five lists; SelectKind keeps its value.
  void Clear();

  // Tokenizes Text and appends the tokens to Tokens (not emptied first).
  // Blanks and control characters at both ends are ignored, and a '\0'
  // ends the text. Raises "Invalid symbol in parameter/identificator/
  // reserved word", "Parameter %s is not valid identifier", "Unsupported
  // function %s in query", "Symbol %s is not supported in aggregate function
  // argument", "Unmatched quote" or "Unmatched parentheses"; the tokens read
  // before the error stay in the list.
  void ParseText(std::string_view Text);

  // True when the word (any case) is one of the 22 reserved words; Word is
  // then upper-cased.
  static bool IsReserved(std::string& Word);

  // Reads comparisons joined by AND from Tokens, starting at AStart, and
  // appends one record per comparison to AList. Returns the index of "BY"
  // when they end at GROUP BY, else 0 when the tokens run out (an
  // incomplete last comparison is then dropped). Raises "Error in
  // comparison expression" for anything else, OR included.
  int PrepareFilterExpr(TKvMemFilterList& AList, int AStart);

  // --- SELECT statements (KvMemSelect.cpp) ------------------------------------
  // Parses a SELECT statement of the small dialect into Columns, Sources,
  // Conditions (its WHERE part) and the vttGroup marks of GROUP BY, then
  // checks every qualifier against the FROM tables. True for SELECT
  // DISTINCT. Expects a fresh or cleared parser; on an error the lists keep
  // what was parsed so far. A JOIN ends the FROM part (joins are not read).
  bool PrepareSQLText(std::string_view SQL);
  // The statement after SELECT [DISTINCT]: from the token at SelectKind.
  void PrepareSelect();
  // An empty qualifier becomes the first table's alias; any other must be a
  // table's alias (ASCII case ignored), else "Field %s.%s is not belong to
  // any table in FROM part".
  void CheckSQLFieldDef(std::string& TableName, const std::string& FieldName) const;

private:
  // Marks the first plain column named Name (and written with Qualifier
  // when one is given) as a GROUP BY column.
  void MarkGroupColumn(const std::string& Qualifier, const std::string& Name);
};

// Parses a filter text into a new condition list, as a memory dataset does
// when its Filter is set: nullptr for an empty text. Errors as above.
std::unique_ptr<TKvMemFilterList> ParseFilterText(std::string_view Text);

}  // namespace kv
