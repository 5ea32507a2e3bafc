/*
 * Checks a lookup that returns the index of the first entry equal to a string, or -1 when there is
 * none, with optional case folding, over arrays, brace lists and vectors.
 */
#include "core/CommandTable.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace kv;

TEST(CommandTable, InStrFindsTheFirstMatchingIndex) {
  struct Case {
    std::string_view s;
    bool ignoreCase;
    int32_t expected;
  };
  const std::array<std::string_view, 4> kinds = {"LOGIN", "QUERY", "Exec", "QUERY"};
  const Case cases[] = {
      {"login", true, 0},  {"login", false, -1}, {"LOGIN", false, 0}, {"query", true, 1},
      {"QUERY", false, 1},  // twice in the table: the first index
      {"EXEC", true, 2},   {"EXEC", false, -1},  {"", true, -1},      {"LOGINX", true, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InStr(c.s, kinds, c.ignoreCase), c.expected) << c.s << " ignoreCase=" << c.ignoreCase;
}

TEST(CommandTable, CaseFoldingIsAsciiOnly) {
  // Bytes above 0x7F (code-page text) compare exactly even when folding.
  EXPECT_EQ(InStr("\xC7\xD1", {"\xC7\xD1", "B"}, true), 0);
  // 0xE7 and 0xC7 differ only by 0x20, just as ASCII lower and upper case do, so folding by that
  // bit alone would wrongly match here.
  EXPECT_EQ(InStr("\xE7\xD1", {"\xC7\xD1", "B"}, true), -1);
  std::vector<std::string> owned = {"a", "b"};
  EXPECT_EQ(InStr("B", owned, true), 1);
  EXPECT_EQ(InStr("x", std::vector<std::string>{}, true), -1);
}
