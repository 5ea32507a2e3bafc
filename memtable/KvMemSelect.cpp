// TKvMemParser: the SELECT statement. A state machine over the tokens reads
// the column list, the FROM tables, the WHERE comparisons (through the filter
// grammar) and the GROUP BY names; a qualifier check against the FROM tables
// follows.
#include <cstddef>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemLex.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// A null token gives false, so the lookahead can be passed unchecked at the end of the statement.
bool IsWord(const TKvMemToken* t, const char* word) {
  return t != nullptr && t->TokenType == vttReserved && t->Text == word;
}

bool IsName(const TKvMemToken* t) { return t != nullptr && (t->TokenType == vttIdent || t->TokenType == vttQuoted); }

bool IsAggregate(TKvMemTokenType type) {
  return type == vttCount || type == vttSum || type == vttMax || type == vttMin || type == vttAvg;
}

[[noreturn]] void FromError(const TKvMemToken& t) { DatabaseError(Format(_V_ERRINFROMPART, t.Text.c_str())); }

}  // namespace KV_UNIT
}  // namespace

// ParseText fills Tokens and PrepareSelect turns them into Columns, Sources and Conditions.
// Qualifiers are checked only after that, since columns come before the FROM tables they refer to.
// The result is true for SELECT DISTINCT.
bool TKvMemParser::PrepareSQLText(std::string_view SQL) {
  ParseText(SQL);
  // SELECT A FROM T, with its four tokens, is the shortest statement that passes.
  if (Tokens.size() < 4) DatabaseError(_V_FEWTOKENS);
  if (Tokens[0].Text != "SELECT") DatabaseError(_V_NOTSELECTFIRST);
  // The kind is also the index of the first column token, where PrepareSelect starts: 1 after
  // SELECT, 2 after SELECT DISTINCT.
  SelectKind = Tokens[1].Text == "DISTINCT" ? 2 : 1;
  PrepareSelect();
  for (TKvMemQColumn& c : Columns) CheckSQLFieldDef(c.TableName, c.FieldName);
  for (TKvMemCField& c : Conditions) {
    CheckSQLFieldDef(c.LeftTable, c.LeftName);
    if (c.RightType == vttIdent) CheckSQLFieldDef(c.RightTable, c.RightName);
  }
  return SelectKind == 2;
}

// An empty qualifier becomes the alias of the first FROM table; any other must equal one of the
// aliases, ignoring case. After FROM Orders O the alias is O, so O.Id passes and Orders.Id raises
// the error. FieldName serves only for the message.
void TKvMemParser::CheckSQLFieldDef(std::string& TableName, const std::string& FieldName) const {
  if (TableName.empty()) {
    if (!Sources.empty()) TableName = Sources.front().Alias;
    return;
  }
  for (const TKvMemQSource& s : Sources)
    if (SameText(s.Alias, TableName)) return;
  DatabaseError(Format(_V_ERRFIELDNAME, TableName.c_str(), FieldName.c_str()));
}

// Runs while the statement is still being read, before CheckSQLFieldDef fills in empty qualifiers,
// so GROUP BY T.A does not find a column selected as plain A. DisplayName is what counts: for A AS
// B the name to group by is B.
void TKvMemParser::MarkGroupColumn(const std::string& Qualifier, const std::string& Name) {
  // Names and qualifiers compare as written: GROUP BY T.A matches only T.A.
  for (TKvMemQColumn& c : Columns) {
    if (c.DisplayName != Name || (!Qualifier.empty() && c.TableName != Qualifier)) continue;
    // An aggregate cannot be a group column, and a column already marked was named before; both
    // leave the loop for the error below.
    if (KV_UNIT::IsAggregate(c.Kind) || c.Kind == vttGroup) break;
    c.Kind = vttGroup;
    return;
  }
  DatabaseError(Format(_V_ERRGROUPFIELD, Name.c_str()));
}

// Reads with one token of lookahead. An item is usually consumed together with the separator
// behind it, hence the steps of two; i may so pass n, which ends the loop just as Done does.
void TKvMemParser::PrepareSelect() {
  enum { ColumnStart, ColumnItem, Tables, Where, GroupList, Done } state = ColumnStart;
  const int n = static_cast<int>(Tokens.size());
  TKvMemQColumn column;
  bool columnAlias = false;  // the column's FieldName is set; the next item names it
  TKvMemQSource source;
  bool sourceStarted = false;  // a table name was read and its alias follows
  std::string groupQualifier;

  auto finishColumn = [&](const TKvMemToken& t) {
    // With an alias pending, FieldName is already set and t gives only the display name; otherwise
    // t serves as both.
    if (!columnAlias) column.FieldName = t.Text;
    if (column.Kind == vttUnknown) column.Kind = t.TokenType;
    column.DisplayName = t.Text;
    Columns.push_back(std::move(column));
    // The next item needs a fresh column: a Kind left over from this one would stay, because Kind
    // is filled in only while it is vttUnknown.
    column = TKvMemQColumn();
    columnAlias = false;
  };
  auto finishSource = [&](const TKvMemToken& t) {
    if (!sourceStarted) source.TableName = t.Text;
    source.Alias = t.Text;
    Sources.push_back(std::move(source));
    source = TKvMemQSource();
    sourceStarted = false;
  };

  int i = SelectKind;
  while (state != Done && i < n) {
    const TKvMemToken& t = Tokens[static_cast<size_t>(i)];
    const TKvMemToken* next = i + 1 < n ? &Tokens[static_cast<size_t>(i) + 1] : nullptr;
    switch (state) {
      case ColumnStart:
        // Only a qualifier and its point are consumed here; any other token is left for
        // ColumnItem.
        if (next && next->TokenType == vttPoint) {
          column.TableName = t.Text;
          i += 2;
        }
        state = ColumnItem;
        break;

      case ColumnItem:
        if (KV_UNIT::IsAggregate(t.TokenType)) {
          column = TKvMemQColumn();
          column.Kind = t.TokenType;
          columnAlias = false;
          ++i;
          state = ColumnStart;
          break;
        }
        if (t.TokenType == vttLBracket || t.TokenType == vttNull) {
          ++i;
          break;
        }
        if (!KV_UNIT::IsName(&t) && t.TokenType != vttNumber && t.TokenType != vttAster)
          DatabaseError(Format(_V_ERRINSELECTPART, t.Text.c_str()));
        if (next == nullptr) {
          state = Done;  // no FROM: the final check reports it
        } else if (next->TokenType == vttComma) {
          finishColumn(t);
          i += 2;
          state = ColumnStart;
        } else if (KV_UNIT::IsWord(next, "AS")) {
          column.FieldName = t.Text;
          // Kind comes from the item before AS, because finishColumn will see only the alias: 5 AS
          // N stays a vttNumber column.
          if (column.Kind == vttUnknown) column.Kind = t.TokenType;
          columnAlias = true;
          i += 2;
        } else if (KV_UNIT::IsWord(next, "FROM")) {
          finishColumn(t);
          i += 2;
          state = Tables;
        } else {
          DatabaseError(Format(_V_NEXTTOKENINVALID, t.Text.c_str(), next->Text.c_str()));
        }
        break;

      case Tables:
        if (!KV_UNIT::IsName(&t)) KV_UNIT::FromError(t);
        if (next == nullptr) {
          finishSource(t);
          state = Done;
        } else if (KV_UNIT::IsName(next)) {
          if (sourceStarted) KV_UNIT::FromError(t);  // a third name in a row
          // Only the table name is consumed; its alias becomes t in the next round. FROM Orders O,
          // Items gives Orders with alias O, then Items with alias Items.
          source.TableName = t.Text;
          sourceStarted = true;
          ++i;
        } else if (next->TokenType == vttComma) {
          finishSource(t);
          i += 2;
        } else if (KV_UNIT::IsWord(next, "WHERE")) {
          finishSource(t);
          i += 2;
          state = Where;
        } else if (KV_UNIT::IsWord(next, "GROUP")) {
          finishSource(t);
          i += 2;
          state = GroupList;
        } else if (KV_UNIT::IsWord(next, "JOIN")) {
          state = Done;  // joins are not read: the rest is dropped
        } else {
          KV_UNIT::FromError(t);
        }
        break;

      case Where: {
        const int by = PrepareFilterExpr(Conditions, i);
        if (by == 0) {
          state = Done;
          break;
        }
        // A nonzero result is the index where GroupList goes on, and a token must still follow it:
        // with BY as the last token, by equals n - 1 and the error is raised.
        if (by >= n - 1) DatabaseError(_V_ERRINGROUPPART);
        i = by;
        state = GroupList;
        break;
      }

      case GroupList:
        if (t.TokenType == vttReserved) {
          if (t.Text != "BY" || !groupQualifier.empty()) DatabaseError(_V_ERRINGROUPPART);
          ++i;
        } else if (KV_UNIT::IsName(&t) && next && next->TokenType == vttPoint) {
          // Held until the column name arrives and cleared after it, so in GROUP BY T.A, B the T
          // applies to A alone.
          groupQualifier = t.Text;
          i += 2;
        } else if (KV_UNIT::IsName(&t) && (next == nullptr || next->TokenType == vttComma)) {
          MarkGroupColumn(groupQualifier, t.Text);
          groupQualifier.clear();
          i += 2;
        } else {
          DatabaseError(_V_ERRINGROUPPART);
        }
        break;

      case Done: break;
    }
  }
  if (Sources.empty() || Columns.empty()) DatabaseError(_V_ERRNOALLPARTS);
}

}  // namespace kv
