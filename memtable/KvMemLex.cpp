/*
 * Turns query text into typed tokens, then folds those tokens into comparison records. ParseText
 * appends to the parser's Tokens list, and PrepareFilterExpr walks that same list by index, so
 * tokenizing has to come first. ParseFilterText runs the two in that order on a parser of its own
 * and hands back just the resulting list. Errors leave through DatabaseError, and the code after
 * each such call relies on it not returning.
 */
#include "memtable/KvMemLex.h"

#include <array>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemField.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

constexpr std::array<const char*, 22> kReserved = {"SELECT", "FROM",  "WHERE",    "AS",   "AND", "OR",
                                                   "NOT",    "NULL",  "JOIN",     "LEFT", "ON",  "LIKE",
                                                   "GROUP",  "BY",    "SUM",      "MAX",  "MIN", "AVG",
                                                   "TRUE",   "FALSE", "DISTINCT", "COUNT"};

constexpr char kDecimalSeparator = '.';  // the platform's

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Digits that open a run never get here: ParseText tests IsDigit first, so a word cannot start
// with one.
bool IsWordChar(char c) { return c == '$' || IsIdentChar(c); }
bool IsNumberChar(char c) { return c == '-' || c == kDecimalSeparator || IsDigit(c); }
bool IsOperatorChar(char c) {
  switch (c) {
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case '<':
    case '=':
    case '>': return true;
    default: return false;
  }
}

// A message with one "%s" replaced by an argument that may hold any byte.
std::string WithArg(const char* message, std::string_view arg) {
  std::string text = message;
  // The message must contain "%s": without it find gives npos and replace throws
  // std::out_of_range.
  text.replace(text.find("%s"), 2, std::string(arg));
  return text;
}

// Accepting null lets PrepareFilterExpr pass its lookahead pointer unchecked at the last token.
bool IsToken(const TKvMemToken* t, TKvMemTokenType type) { return t != nullptr && t->TokenType == type; }
bool IsToken(const TKvMemToken* t, TKvMemTokenType type, std::string_view text) {
  return IsToken(t, type) && t->Text == text;
}

// LIKE is absent because it arrives as a reserved word, not as a vttCOper; PrepareFilterExpr maps
// it itself.
TKvMemClause ClauseOf(const std::string& op) {
  if (op == "=") return vcEqual;
  if (op == ">") return vcGreat;
  if (op == "<") return vcLess;
  if (op == ">=") return vcGreatEqual;
  if (op == "<=") return vcLessEqual;
  if (op == "<>") return vcNotEqual;
  if (op == "*=") return vcLeftEqual;
  return vcNone;
}

}  // namespace

void TKvMemParser::Clear() {
  Joins.clear();
  Columns.clear();
  Sources.clear();
  Tokens.clear();
  Conditions.clear();
}

bool TKvMemParser::IsReserved(std::string& Word) {
  const std::string upper = UpperCase(Word);
  for (const char* r : kReserved)
    if (upper == r) {
      // Written only on a match, so an identifier keeps its case while callers can compare a
      // reserved word with upper-case literals.
      Word = upper;
      return true;
    }
  return false;
}

void TKvMemParser::ParseText(std::string_view Text) {
  std::string_view text = TrimView(Text);
  // The second trim is needed because cutting at the zero byte can expose new trailing blanks.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = TrimView(text.substr(0, nul));
  const size_t len = text.size();
  // The text holds no zero byte after the cut above, so '\0' from here can only mean the end.
  auto at = [&](size_t i) { return i < len ? text[i] : '\0'; };
  auto push = [&](std::string t, TKvMemTokenType type) { Tokens.push_back(TKvMemToken{std::move(t), type}); };

  int opened = 0, closed = 0;
  bool inAggregate = false;
  size_t i = 0;
  while (i < len) {
    const char c = text[i];
    const char next = at(i + 1);
    // Tested before every other class, so blanks, operators and the other quote character inside a
    // literal are plain text. For '''' the scan meets a doubled quote at 1, adds one quote, and
    // closes at 3; '' gives an empty vttQuoted token.
    if (c == Quote1 || c == Quote2) {
      std::string literal;
      size_t j = i + 1;
      for (;;) {
        if (j >= len) DatabaseError(_V_QUOTENOTCLOSED);
        if (text[j] != c) {
          literal += text[j++];
        } else if (j + 1 < len && text[j + 1] == c) {
          literal += c;  // a doubled quote stands for one
          j += 2;
        } else {
          break;
        }
      }
      push(std::move(literal), vttQuoted);
      i = j + 1;
    } else if (IsBlank(c)) {
      ++i;
    } else if (IsDigit(c)) {
      // Only a digit starts a number, so -5 becomes a vttAOper and a vttNumber, while 5-3 stays
      // whole. In 1abc the number ends at the letter and abc becomes a separate word.
      size_t j = i + 1;
      while (j < len && IsNumberChar(text[j])) ++j;
      push(std::string(text.substr(i, j - i)), vttNumber);
      i = j;
    } else if (IsOperatorChar(c)) {
      // An aggregate's argument allows no operator but the point of a qualified name and the
      // closing bracket, so COUNT(*) is refused here with "*" in the message.
      if (inAggregate && c != '.' && c != ')') DatabaseError(WithArg(_V_SYMBOLINFUNC, std::string_view(&c, 1)));
      // Two-character operators are tried before their first character alone; otherwise >= would
      // split into > and =. With a blank between them they do stay two tokens.
      if ((c == '>' && next == '=') || (c == '<' && (next == '=' || next == '>')) || (c == '*' && next == '=')) {
        push(std::string{c, next}, vttCOper);
        i += 2;
        continue;
      }
      switch (c) {
        case '(':
          push("(", vttLBracket);
          ++opened;
          break;
        case ')':
          if (inAggregate) {
            // This bracket closes the function call, whose opening one was not counted either, so
            // it gets no token and no count.
            inAggregate = false;
          } else {
            push(")", vttRBracket);
            ++closed;
          }
          break;
        case '*': push("*", vttAster); break;
        case ',': push(",", vttComma); break;
        case '.': push(".", vttPoint); break;
        case '<':
        case '=':
        case '>': push(std::string(1, c), vttCOper); break;
        default: push(std::string(1, c), vttAOper); break;  // + - /
      }
      ++i;
    } else {
      if (!IsWordChar(c)) DatabaseError(_V_INVALIDIDENT);
      size_t j = i + 1;
      while (j < len && IsWordChar(text[j])) ++j;
      std::string word(text.substr(i, j - i));
      // Moved past the word before it is classified, so that the extra step for a function's
      // bracket starts from the right place.
      i = j;
      const char after = at(j);
      if (IsReserved(word)) {
        TKvMemTokenType type = vttReserved;
        // These words are settled before the bracket test, so AND( is an operator followed by an
        // ordinary bracket. A word such as WHERE directly followed by "(" is refused as a
        // function, and SUM with a blank before the bracket stays vttReserved.
        if (word == "OR" || word == "AND" || word == "NOT") {
          type = vttLOper;
        } else if (word == "NULL") {
          type = vttNull;
        } else if (word == "TRUE") {
          type = vttTrue;
        } else if (word == "FALSE") {
          type = vttFalse;
        } else if (after == '(') {
          if (word == "SUM") type = vttSum;
          else if (word == "MAX") type = vttMax;
          else if (word == "MIN") type = vttMin;
          else if (word == "AVG") type = vttAvg;
          else if (word == "COUNT") type = vttCount;
          else DatabaseError(WithArg(_V_UNSUPPORTEDFUN, word));
          ++i;  // the bracket belongs to the function: no token, not counted
          inAggregate = true;
        }
        push(std::move(word), type);
      } else if (IsValidIdent(word)) {
        push(std::move(word), vttIdent);
      } else {
        DatabaseError(WithArg(_V_NOTVALIDID, word));
      }
    }
  }
  if (opened != closed) DatabaseError(_V_ERBRACKET);
}

int TKvMemParser::PrepareFilterExpr(TKvMemFilterList& AList, int AStart) {
  // Start and RightPrefix may change state without consuming a token; the next state then reads
  // the same one. For t.a >= -5 the steps are: Start skips "t" and ".", Left takes "a", Operator
  // takes ">=", RightPrefix notes the minus, and Right stores "-5".
  enum { Start, Left, Operator, RightPrefix, Right, Joiner } state = Start;
  const int n = static_cast<int>(Tokens.size());
  TKvMemCField work;
  bool negated = false;
  int i = AStart < 0 ? 0 : AStart;
  while (i < n) {
    const TKvMemToken& t = Tokens[static_cast<size_t>(i)];
    const TKvMemToken* next = i + 1 < n ? &Tokens[static_cast<size_t>(i) + 1] : nullptr;
    switch (state) {
      case Start:
        if (t.TokenType == vttIdent && IsToken(next, vttPoint)) {
          work.LeftTable = t.Text;
          i += 2;
        }
        state = Left;
        break;
      case Left:
        if (t.TokenType != vttIdent && t.TokenType != vttQuoted) DatabaseError(_V_ERRCOMPARING);
        work.LeftName = t.Text;
        work.LeftType = t.TokenType;
        ++i;
        state = Operator;
        break;
      case Operator:
        if (IsToken(&t, vttReserved, "LIKE")) work.Clause = vcLike;
        else if (t.TokenType == vttCOper && ClauseOf(t.Text) != vcNone) work.Clause = ClauseOf(t.Text);
        else DatabaseError(_V_ERRCOMPARING);
        ++i;
        state = RightPrefix;
        break;
      case RightPrefix:
        if (t.TokenType == vttIdent && IsToken(next, vttPoint)) {
          work.RightTable = t.Text;
          i += 2;
        } else if (IsToken(&t, vttAOper, "-") && IsToken(next, vttNumber)) {
          // The sign is only remembered here; Right puts it in front of the number's text.
          negated = true;
          ++i;
        } else if (t.TokenType == vttAOper) {
          // A plus, a slash, or a minus without a number after it cannot begin a right operand.
          DatabaseError(_V_ERRCOMPARING);
        }
        state = Right;
        break;
      case Right:
        switch (t.TokenType) {
          case vttIdent:
          case vttQuoted:
          case vttNumber:
          case vttNull:
          case vttTrue:
          case vttFalse: break;
          default: DatabaseError(_V_ERRCOMPARING);
        }
        work.RightName = negated ? "-" + t.Text : t.Text;
        work.RightType = t.TokenType;
        AList.push_back(std::move(work));
        // The qualifiers are assigned only when present, so without this reset one could carry
        // over into the next comparison.
        work = TKvMemCField();
        negated = false;
        ++i;
        state = Joiner;
        break;
      case Joiner:
        if (IsToken(&t, vttLOper, "AND")) {
          ++i;
          state = Start;
        } else if (IsToken(&t, vttReserved, "GROUP") && IsToken(next, vttReserved, "BY")) {
          // At least one comparison precedes GROUP, so this index is 4 or more (a = 1 GROUP BY
          // gives 4) and cannot be confused with the 0 returned at the end.
          return i + 1;
        } else {
          DatabaseError(_V_ERRCOMPARING);
        }
        break;
    }
  }
  return 0;
}

std::unique_ptr<TKvMemFilterList> ParseFilterText(std::string_view Text) {
  // Only a zero-length text gives nullptr; one made of blanks yields no tokens and so an empty
  // list.
  if (Text.empty()) return nullptr;
  auto list = std::make_unique<TKvMemFilterList>();
  TKvMemParser parser;
  parser.ParseText(Text);
  parser.PrepareFilterExpr(*list, 0);
  return list;
}

}  // namespace kv
