/*
 * Follows a filter text from characters to accepted records. TKvMemParser splits it into tokens,
 * PrepareFilterExpr turns these into comparisons, and TKvMemFilter binds the comparisons to a
 * cursor's fields before Match tests records. LIKE patterns become a TKvMemMask, tested both alone
 * and through the filter. Errors surface by stage: bad symbols while tokenizing, bad grammar while
 * building comparisons, missing fields while binding, unequal field types only while matching.
 * Small helpers render tokens, comparisons and record names as strings so that tables of cases can
 * check them.
 */
#include "memtable/KvMemLex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memtable/KvMemCursor.h"
#include "memtable/KvMemFilter.h"
#include "memtable/KvMemMask.h"
#include "platform/classes/Component.h"
#include "platform/rtl/Exceptions.h"
#include "tests/memtable/MemTestSupport.h"

using namespace kv;

namespace {

// --- tokenizer ---------------------------------------------------------------------

std::string Describe(const TKvMemTokenList& tokens) {
  // Indexed by TokenType, so the order must follow the enum; a type inserted in the middle would
  // shift the names after it.
  static const char* const names[] = {"Unknown",  "Ident", "Quoted", "Comma", "Point",     "Reserved",
                                      "Number",   "Aster", "AOper",  "LOper", "COper",     "LBracket",
                                      "RBracket", "Null",  "Count",  "Sum",   "Max",       "Min",
                                      "Avg",      "Group", "True",   "False", "AsterGroup"};
  std::string s;
  for (const TKvMemToken& t : tokens) {
    if (!s.empty()) s += ' ';
    s += std::string(names[t.TokenType]) + ":" + t.Text;
  }
  return s;
}

std::string Tokens(std::string_view text) {
  TKvMemParser p;
  p.ParseText(text);
  return Describe(p.Tokens);
}

// The message of the EDatabaseError that fn raises; "" when it raises none.
template <class Fn>
std::string DbError(Fn fn) {
  // Other exception classes pass through, so a test that expects one of those can't use this
  // helper.
  try {
    fn();
  } catch (const EDatabaseError& e) { return e.Message(); }
  return "";
}

TEST(KvMemLexTokens, TypesAndTexts) {
  // A minus before a number is a token of its own (AOper:- Number:2.5), while one after the first
  // digit stays inside the number, which is why 5-3 and 2003-01-05 are single tokens.
  const std::pair<std::string, std::string> cases[] = {
      {"Name LIKE 'A%' AND Price>=-2.5",
       "Ident:Name Reserved:LIKE Quoted:A% LOper:AND Ident:Price COper:>= AOper:- Number:2.5"},
      // Numbers take '-' and '.' after their first digit.
      {"x*=5-3<>2003-01-05 1.2.3", "Ident:x COper:*= Number:5-3 COper:<> Number:2003-01-05 Number:1.2.3"},
      // "=" before "<" or ">" is two tokens.
      {"a=<b=>c<=d", "Ident:a COper:= COper:< Ident:b COper:= COper:> Ident:c COper:<= Ident:d"},
      {"* + - / , . ( )", "Aster:* AOper:+ AOper:- AOper:/ Comma:, Point:. LBracket:( RBracket:)"},
      // Reserved words in any case come out upper case; identifiers keep theirs.
      {"select Distinct a AS b From t where x is_y",
       "Reserved:SELECT Reserved:DISTINCT Ident:a Reserved:AS Ident:b Reserved:FROM Ident:t Reserved:WHERE Ident:x "
       "Ident:is_y"},
      {"null True false not Or and", "Null:NULL True:TRUE False:FALSE LOper:NOT LOper:OR LOper:AND"},
      {"NOT(a)", "LOper:NOT LBracket:( Ident:a RBracket:)"},
      // An aggregate's brackets give no tokens; with a blank it is a plain word.
      {"count(a) , Sum(T.x) max(b) MIN(c) avg(d)",
       "Count:COUNT Ident:a Comma:, Sum:SUM Ident:T Point:. Ident:x Max:MAX Ident:b Min:MIN Ident:c Avg:AVG Ident:d"},
      {"SUM (X)", "Reserved:SUM LBracket:( Ident:X RBracket:)"},
      // Quoted texts: either quote, doubled closing quotes, the other quote as is.
      {"City = 'it''s'", "Ident:City COper:= Quoted:it's"},
      {"\"a\"\"b\" 'c\"d' '' \"\"", "Quoted:a\"b Quoted:c\"d Quoted: Quoted:"},
      {"'a''' x", "Quoted:a' Ident:x"},
      // Blanks and control characters at the ends go; a '\0' ends the text.
      {std::string(" \t\x01 _a1 \r\n\x02", 10), "Ident:_a1"},
      {std::string("a = 1\0'", 7), "Ident:a COper:= Number:1"},
      {"", ""},
  };
  // The explicit length of 7 keeps the '\0' and the quote behind it in the text. If the tokenizer
  // read past the '\0', that quote would raise "Unmatched quote".
  for (const auto& [text, expected] : cases) EXPECT_EQ(Tokens(text), expected) << text;
}

TEST(KvMemLexTokens, Errors) {
  // A reserved word that touches an opening bracket is read as a function call, so WHERE(x) fails,
  // while "SUM (X)" in the test before has a blank and gives plain tokens. For MAX(a>=1) the
  // message names only the first character that the argument can't hold.
  const std::pair<std::string, std::string> cases[] = {
      {"COUNT(*)", "Symbol * is not supported in aggregate function argument"},
      {"SUM(A+B)", "Symbol + is not supported in aggregate function argument"},
      {"MAX(a>=1)", "Symbol > is not supported in aggregate function argument"},
      {"WHERE(x)", "Unsupported function WHERE in query"},
      {"a = like(x)", "Unsupported function LIKE in query"},
      {"(A = 1", "Unmatched parentheses"},
      {"A = 1)", "Unmatched parentheses"},
      {"A = 'x", "Unmatched quote"},
      {"A = '", "Unmatched quote"},
      {"A = \"x'", "Unmatched quote"},
      {"A # 1", "Invalid symbol in parameter/identificator/reserved word"},
      {"A = \xC7\xD1", "Invalid symbol in parameter/identificator/reserved word"},
      {"$p = 1", "Parameter $p is not valid identifier"},
      {"a$b", "Parameter a$b is not valid identifier"},
  };
  for (const auto& [text, message] : cases) {
    TKvMemParser p;
    EXPECT_EQ(DbError([&] { p.ParseText(text); }), message) << text;
  }
}

TEST(KvMemLexTokens, AppendsAndKeepsTokensBeforeAnError) {
  TKvMemParser p;
  p.ParseText("a");
  // ParseText adds to Tokens and does not roll back on an error: a comes from the first call, b
  // and = from the failed one. Reusing a parser for a new text therefore needs Clear first.
  EXPECT_EQ(DbError([&] { p.ParseText("b = 'x"); }), "Unmatched quote");
  EXPECT_EQ(Describe(p.Tokens), "Ident:a Ident:b COper:=");
  p.SelectKind = 2;
  p.Clear();
  EXPECT_TRUE(p.Tokens.empty());
  // Clear drops the tokens but leaves SelectKind as it was set.
  EXPECT_EQ(p.SelectKind, 2);
}

TEST(KvMemLexTokens, IsReserved) {
  std::string w = "Distinct";
  // The word is passed by reference and rewritten in upper case, but only when it is reserved; a
  // caller that needs the original spelling must keep a copy.
  EXPECT_TRUE(TKvMemParser::IsReserved(w));
  EXPECT_EQ(w, "DISTINCT");
  w = "Distinctly";
  EXPECT_FALSE(TKvMemParser::IsReserved(w));
  EXPECT_EQ(w, "Distinctly");
}

// --- comparisons -------------------------------------------------------------------

std::string Conditions(std::string_view text, int* result = nullptr) {
  TKvMemParser p;
  p.ParseText(text);
  TKvMemFilterList list;
  const int r = p.PrepareFilterExpr(list, 0);
  if (result) *result = r;
  // Indexed by Clause, so this order is tied to the clause numbers just as the token names are
  // tied to TokenType.
  static const char* const clauses[] = {"?", "=", ">", "<", ">=", "<=", "<>", "LIKE", "*="};
  std::string s;
  for (const TKvMemCField& c : list) {
    if (!s.empty()) s += " | ";
    s += c.LeftTable + "." + c.LeftName + "/" + std::to_string(c.LeftType) + " " + clauses[c.Clause] + " " +
         c.RightTable + "." + c.RightName + "/" + std::to_string(c.RightType);
    // Value and Mask stay empty at this stage; constructing a TKvMemFilter fills them.
    EXPECT_TRUE(c.Value.empty());
    EXPECT_FALSE(c.Mask);
  }
  return s;
}

// The tokenizer delivers -5 as a minus and a number, and PrepareFilterExpr joins them into one
// right operand. 5-3 arrives as one number token and is passed on as text; nothing is calculated.
TEST(KvMemLexFilter, Comparisons) {
  // Type numbers: 1 Ident, 2 Quoted, 6 Number, 13 Null, 20 True, 21 False.
  const std::pair<std::string, std::string> cases[] = {
      {"T.Name = 'x'", "T.Name/1 = .x/2"},
      {"'lit' <> S.Other", ".lit/2 <> S.Other/1"},
      {"A < -5 AND B > 5-3 AND C >= 2.5 AND D <= NULL AND E LIKE 'a%' AND F *= TRUE AND G = false",
       ".A/1 < .-5/6 | .B/1 > .5-3/6 | .C/1 >= .2.5/6 | .D/1 <= .NULL/13 | .E/1 LIKE .a%/2 | .F/1 *= .TRUE/20 | "
       ".G/1 = .FALSE/21"},
      // An incomplete last comparison is dropped without an error.
      {"A =", ""},
      {"A = 1 AND B", ".A/1 = .1/6"},
      {"A = 1 AND", ".A/1 = .1/6"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Conditions(text), expected) << text;
}

TEST(KvMemLexFilter, GroupByEndsTheComparisons) {
  int result = -1;
  // The tokens A, =, 1, GROUP, BY, B have the indexes 0 to 5, which puts BY at 4.
  EXPECT_EQ(Conditions("A = 1 GROUP BY B", &result), ".A/1 = .1/6");
  EXPECT_EQ(result, 4);  // the index of BY
  EXPECT_EQ(Conditions("A = 1", &result), ".A/1 = .1/6");
  // Zero means that the text ended without a GROUP BY.
  EXPECT_EQ(result, 0);

  // From a start index, as the SELECT parser reads its WHERE part.
  TKvMemParser p;
  p.ParseText("SELECT a FROM t WHERE x = 'y'");
  // SELECT, a, FROM, t and WHERE are tokens 0 to 4, so the comparisons start at 5.
  EXPECT_EQ(p.PrepareFilterExpr(p.Conditions, 5), 0);
  ASSERT_EQ(p.Conditions.size(), 1u);
  EXPECT_EQ(p.Conditions[0].LeftName, "x");
  EXPECT_EQ(p.Conditions[0].RightName, "y");
}

TEST(KvMemLexFilter, Errors) {
  // The left side must be a name or a quoted text, so "1 = A" fails. A minus is accepted only
  // before a number, and a plus not at all. Unlike a dangling AND, which is dropped quietly, a
  // GROUP without BY is an error.
  const char* const texts[] = {"A = 1 OR B = 2", "A AS 1", "A = +1",      "A = - B",     "A = / 1",     "= 1",
                               "1 = A",          "A = ()", "A = 1 B = 2", "A = 1 GROUP", "A LIKE LIKE", "A NOT 1",
                               "A = *"};
  for (const char* text : texts) {
    TKvMemParser p;
    // ParseText stays outside DbError because these texts tokenize without an error; the message
    // has to come from PrepareFilterExpr.
    p.ParseText(text);
    TKvMemFilterList list;
    EXPECT_EQ(DbError([&] { p.PrepareFilterExpr(list, 0); }), "Error in comparison expression") << text;
  }
}

TEST(KvMemLexFilter, ParseFilterText) {
  // Empty text gives a null pointer, not an empty list, so the result must be tested before it is
  // dereferenced.
  EXPECT_EQ(ParseFilterText(""), nullptr);
  const auto list = ParseFilterText("City = 'it''s' AND N > 1");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].RightName, "it's");
  EXPECT_EQ(DbError([] { ParseFilterText("A = 1 OR B = 2"); }), "Error in comparison expression");
}

// --- LIKE masks --------------------------------------------------------------------

TEST(KvMemMask, Matches) {
  struct Case {
    const char* value;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"ABC", "a%", true},      {"abc", "A_C", true},      {"", "", true},
      {"a", "", false},         {"", "%", true},           {"xyz", "%", true},
      {"xyz", "*", true},       {"a", "a?", false},        {"a", "a%_", true},
      {"a", "a*?_", true},      {"xaab", "%ab", true},     {"xaab", "%ac", false},
      {"abcabd", "%abd", true}, {"abcabd", "a%c%d", true}, {"abcabd", "a%c%c", false},
      {"ab", "a_", true},       {"ab", "a__", false},      {"ab", "_", false},
      {"Hello", "h%L%o", true}, {"Hello", "%l", false},    {"Hello", "%lo", true},
      {"50%", "50%", true},     {"a?b", "a?b", true},      {"aXb", "a??b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LikeMask(c.value, c.mask), c.match) << c.value << " LIKE " << c.mask;
}

TEST(KvMemMask, Compiles) {
  const TKvMemMask m("a%_B?%");
  ASSERT_EQ(m.Count(), 4);
  // Literals are stored in upper case, so the text's letters have to be raised the same way before
  // they are compared.
  EXPECT_EQ(m.Elements(0).Ch, 'A');
  EXPECT_FALSE(m.Elements(0).AfterRun);
  EXPECT_EQ(m.Elements(1).Ch, 'B');  // the "_" after the run was dropped
  EXPECT_TRUE(m.Elements(1).AfterRun);
  EXPECT_TRUE(m.Elements(2).AnyChar);
  EXPECT_FALSE(m.Elements(2).AfterRun);
  // The closing element matches the end of the text. Since it follows a run here, whatever remains
  // of the text is skipped.
  EXPECT_EQ(m.Elements(3).Ch, '\0');
  EXPECT_TRUE(m.Elements(3).AfterRun);
}

TEST(KvMemMask, ThirtyRunsAtMost) {
  std::string runs30;
  for (int i = 0; i < 30; ++i) runs30 += "%a";
  EXPECT_NO_THROW(TKvMemMask{runs30});

  auto message = [](const std::string& mask) -> std::string {
    // A mask error is an Exception but not an EDatabaseError. The first handler returns a
    // different text, so a change of class would fail the comparisons below.
    try {
      TKvMemMask m(mask);
    } catch (const EDatabaseError&) { return "database error"; } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  };
  // The 31st run before a literal: the position of that literal.
  EXPECT_EQ(message(runs30 + "%%b"), "'" + runs30 + "%%b' is an invalid mask at (63)");
  // ... and before the end: the pattern's length + 1.
  EXPECT_EQ(message(runs30 + "*?"), "'" + runs30 + "*?' is an invalid mask at (63)");
}

// The matcher with a remembered position for every run, retried most recent first.
bool BacktrackingMatch(const TKvMemMask& m, std::string_view t) {
  // Folds ASCII letters only; other bytes are compared as they are.
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // Each entry holds the text position to try next and the element whose run is to be extended.
  // For "xaab" and "%ab" the run first stops at the a in position 1 and stores 2; B then fails
  // against the second a, the retry from 2 finds that a, and B and the end follow.
  std::vector<std::pair<size_t, int>> stack;
  size_t p = 0;
  int i = 0;
  for (;;) {
    bool failed = false;
    for (; i < m.Count(); ++i) {
      const TKvMemMaskElement& e = m.Elements(i);
      if (e.AfterRun) {
        // A run before the closing element goes straight to the end of the text. Otherwise it
        // stops at the next matching literal; comparing with Ch is enough because a "_" behind a
        // run was dropped when the mask was compiled.
        if (i == m.Count() - 1) p = t.size();
        else
          while (p < t.size() && up(t[p]) != e.Ch) ++p;
        // Nothing is stored once the text is used up, as the run has no further place to stop.
        if (p < t.size()) stack.emplace_back(p + 1, i);
      }
      const char c = p < t.size() ? up(t[p]) : '\0';
      // '\0' stands for the end of the text and so satisfies the closing element, but an
      // any-character element needs a real character.
      if (e.AnyChar ? p >= t.size() : c != e.Ch) {
        failed = true;
        break;
      }
      ++p;
    }
    if (!failed) return true;
    if (stack.empty()) return false;
    std::tie(p, i) = stack.back();
    stack.pop_back();
  }
}

TEST(KvMemMask, SameResultsAsFullBacktracking) {
  // A fixed seed, with plain remainders instead of a library distribution, gives the same 20000
  // cases on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const std::string patternChars = "abB%*_?", textChars = "abA";
  for (int n = 0; n < 20000; ++n) {
    std::string mask, text;
    // At most 7 pattern characters keep the mask well below the limit of 30 runs, so construction
    // can't throw here.
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) mask += patternChars[rng() % patternChars.size()];
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) text += textChars[rng() % textChars.size()];
    const TKvMemMask m(mask);
    // The two agree because earlier runs have already stopped at their leftmost possible places;
    // moving them on can't open a match that moving the latest run misses.
    ASSERT_EQ(m.Matches(text), BacktrackingMatch(m, text)) << "'" << text << "' LIKE '" << mask << "'";
  }
}

TEST(KvMemMask, ThirtyRunsOverALongTextFinish) {
  std::string mask;
  for (int i = 0; i < 29; ++i) mask += "%a";
  // With the 29 runs before it this makes 30, the most a mask may have. BacktrackingMatch would go
  // through the ways to place 29 letters among 10000 before it gave up, so Matches must not store
  // a position for every run.
  const TKvMemMask failing(mask + "%b");
  const std::string text(10000, 'a');
  EXPECT_FALSE(failing.Matches(text));
  EXPECT_TRUE(failing.Matches(text + "b"));
  // Only the most recent run moves on: through the whole text, and no further.
  EXPECT_TRUE(TKvMemMask(mask + "%a_b").Matches(text + "b"));
  EXPECT_FALSE(TKvMemMask(mask + "%a_c").Matches(text + "b"));
}

// --- binding and testing records ----------------------------------------------------

// NAME (short, 10), ALIAS (short, 8), NOTE (long), QTY, PRICE, FLAG, DAY.
class KvMemFilterTest : public ::testing::Test {
protected:
  TKvMemCursor c;

  void SetUp() override {
    c.SetLayout(kvtest::LayoutText({"T.NAME A", "T.ALIAS 8", "T.NOTE s40", "T.QTY i", "T.PRICE f", "T.FLAG b"}));
    // Layout and count are set before InitFieldDefs, and Load comes last because it needs the
    // field list for its offsets.
    c.SetFieldCount(6);
    std::string error;
    ASSERT_TRUE(c.InitFieldDefs(error)) << error;
    Load("Bob|Bob|first one|1|1.5|True");
    Load("alice|Al|second|2|-7|False");
    Load("Carol|carol||5|10|Yes");
    // Dave's empty ALIAS is what the NULL cases look for, as Carol's empty NOTE is for the
    // comparison with ''.
    Load("Dave||a%b|3|2|No");
  }

  void Load(std::string_view values) {
    PKvMemRecord r = c.NewRecord(vusUnmodified);
    size_t field = 0, pos = 0;
    // The <= lets a trailing "|" yield one last empty value. After the final value pos is size +
    // 1, which ends the loop.
    while (pos <= values.size() && field < c.FieldInfos().size()) {
      const size_t end = std::min(values.find('|', pos), values.size());
      const TKvMemField& f = *c.FieldInfos()[field++];
      AssignBufFromStr(r->Data + f.Offset, values.substr(pos, end - pos), f);
      pos = end + 1;
    }
  }

  // The names of the records the filter text accepts, in store order.
  std::string Accepted(std::string_view text, bool caseInsensitive = false) {
    auto list = ParseFilterText(text);
    if (!list) return "(no list)";
    // Construction binds the list in place: it looks up the fields and writes Value and Mask into
    // the comparisons.
    const TKvMemFilter filter(*list, c, nullptr);
    std::string names;
    for (int i = 0; i < c.GetRecordCount(); ++i) {
      const TKvMemRecord& r = *c.GetData(i);
      if (!filter.Match(r, caseInsensitive)) continue;
      std::string name;
      c.GetFieldText(*c.FindFieldInfo("NAME"), r, name, false, false);
      names += (names.empty() ? "" : ",") + name;
    }
    return names;
  }
};

// Comparing is case-sensitive by default: alice > Al holds because "a" sorts after "A", and Carol
// > carol fails. A table prefix does not limit the lookup, so X.QTY finds the store's own QTY, and
// a field is never less than itself.
TEST_F(KvMemFilterTest, AcceptsByTheGrammar) {
  const std::pair<const char*, const char*> cases[] = {
      {"NAME = 'Bob'", "Bob"},
      {"name = 'bob'", ""},
      {"QTY = 2", "alice"},
      {"QTY > 2", "Carol,Dave"},
      {"QTY < 2", "Bob"},
      {"QTY >= 3", "Carol,Dave"},
      {"QTY <= 2", "Bob,alice"},
      {"QTY <> 2", "Bob,Carol,Dave"},
      {"QTY *= 2", "Bob,alice,Carol,Dave"},
      {"PRICE > -5", "Bob,Carol,Dave"},
      {"PRICE < -6.5", "alice"},
      {"QTY < 5-3", ""},  // "5-3" is no integer: QTY < 0
      {"QTY = '5'", "Carol"},
      {"FLAG = TRUE", "Bob,Carol"},
      {"FLAG = FALSE", "alice,Dave"},
      {"ALIAS = NULL", "Dave"},
      {"ALIAS <> NULL", "Bob,alice,Carol"},
      {"NOTE = ''", "Carol"},
      {"NOTE > 'r'", "alice"},
      {"T.NAME = 'Bob'", "Bob"},
      {"'QTY' = 2", "alice"},
      // A right operand that names a field compares the two fields.
      {"NAME = ALIAS", "Bob"},
      {"NAME = 'Alias'", "Bob"},
      {"NAME > ALIAS", "alice,Dave"},
      {"QTY < X.QTY", ""},
      // LIKE ignores case, on any field's text.
      {"NAME LIKE 'a%'", "alice"},
      {"NAME LIKE '_OB'", "Bob"},
      {"NAME LIKE '%a%'", "alice,Carol,Dave"},
      {"NAME LIKE 'c*l'", "Carol"},
      {"NAME LIKE 'b?b'", "Bob"},
      {"NAME LIKE '%'", "Bob,alice,Carol,Dave"},
      {"NAME LIKE 'bo'", ""},
      {"NAME LIKE ''", ""},
      {"NOTE LIKE '%s%o%'", "Bob,alice"},
      {"NOTE LIKE 'a%b'", "Dave"},
      {"QTY LIKE '5'", "Carol"},
      {"FLAG LIKE 'y%'", "Bob,Carol"},
      {"PRICE LIKE '1%'", "Bob,Carol"},
      {"NAME LIKE '%o%' AND QTY > 1", "Carol"},
      {"QTY > 1 AND QTY < 5 AND FLAG = FALSE", "alice,Dave"},
  };
  // LIKE works on the text that the field gives back, not on the text that was loaded: FLAG LIKE
  // 'y%' finds Bob, who was loaded with "True".
  for (const auto& [text, expected] : cases) EXPECT_EQ(Accepted(text), expected) << text;
}

TEST_F(KvMemFilterTest, CaseInsensitiveCompare) {
  EXPECT_EQ(Accepted("name = 'bob'", true), "Bob");
  EXPECT_EQ(Accepted("NAME = ALIAS", true), "Bob,Carol");
  // By character code "a" (97) comes after "B" (66), so no name is below 'B'. With case ignored
  // alice is, while Bob is longer than 'B' and stays above it.
  EXPECT_EQ(Accepted("NAME < 'B'", false), "");
  EXPECT_EQ(Accepted("NAME < 'B'", true), "alice");
}

TEST_F(KvMemFilterTest, BindingSetsValueAndMask) {
  auto list = ParseFilterText("NAME LIKE 'a%' AND QTY = -5 AND NAME = ALIAS AND FLAG = TRUE AND ALIAS = NULL");
  ASSERT_TRUE(list);
  const TKvMemFilter filter(*list, c, nullptr);
  const std::string values[] = {"a%", "-5", "", "TRUE", ""};
  // Value is empty in two cases: NAME = ALIAS takes its right side from the record, and NULL
  // carries no literal.
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].Value, values[i]) << i;
  ASSERT_TRUE((*list)[0].Mask);
  EXPECT_TRUE((*list)[0].Mask->Matches("Alice"));
  EXPECT_FALSE((*list)[2].Mask);

  TKvMemRecord absent;
  // A record that was never filled is rejected without an error.
  EXPECT_FALSE(filter.Match(absent, false));
}

TEST_F(KvMemFilterTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // These texts parse, so the errors come from binding. The left operand is a field name even in
  // quotes, hence "Field Bob is not found". 'ALIAS' is refused as a pattern because a quoted text
  // that names a field counts as that field, and an unknown name is reported before the LIKE rule
  // is applied.
  const Case bindErrors[] = {
      {"NOPE = 1", "Field NOPE is not found"},
      {"'Bob' = NAME", "Field Bob is not found"},
      {"NAME = NOPE", "Field NOPE is not found"},
      {"NAME LIKE NOPE", "Field NOPE is not found"},
      // LIKE takes only a quoted pattern.
      {"NAME LIKE ALIAS", "Error in comparison expression"},
      {"NAME LIKE 'ALIAS'", "Error in comparison expression"},
      {"NAME LIKE 5", "Error in comparison expression"},
      {"NAME LIKE NULL", "Error in comparison expression"},
      {"NAME LIKE TRUE", "Error in comparison expression"},
      {"NAME LIKE FALSE", "Error in comparison expression"},
  };
  for (const Case& e : bindErrors) {
    auto list = ParseFilterText(e.text);
    EXPECT_EQ(DbError([&] { TKvMemFilter f(*list, c, nullptr); }), e.message) << e.text;
  }

  // The dataset names its errors.
  TComponent orders(nullptr);
  orders.SetName("Orders");
  auto list = ParseFilterText("QTY > 1 AND NAME = QTY");
  // Binding accepts the pair of a text and an integer field; their types are compared only in
  // Match.
  EXPECT_EQ(DbError([&] { TKvMemFilter f(*list, c, &orders); }), "");
  const TKvMemFilter filter(*list, c, &orders);
  EXPECT_FALSE(filter.Match(*c.GetData(0), false));  // rejected before the mismatch is reached
  // alice has QTY 2, passes the first comparison and so reaches the mismatch. Match stops at the
  // first comparison that fails, so such an error shows only with a record that gets this far.
  EXPECT_EQ(DbError([&] { filter.Match(*c.GetData(1), false); }), "Orders: Types of compared fields are not equal");
  list = ParseFilterText("NOPE = 1");
  EXPECT_EQ(DbError([&] { TKvMemFilter f(*list, c, &orders); }), "Orders: Field NOPE is not found");

  std::string mask = "NAME LIKE '";
  for (int i = 0; i < 31; ++i) mask += "%a";
  list = ParseFilterText(mask + "'");
  // The parser accepts 31 runs because the mask is compiled only when the filter is constructed.
  // The base class is expected here, as DbError would not catch a mask error.
  EXPECT_THROW({ TKvMemFilter f(*list, c, nullptr); }, Exception);
}

}  // namespace
