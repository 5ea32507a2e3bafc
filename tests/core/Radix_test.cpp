#include "core/Radix.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(Radix, RadixStrConverts) {
  struct Case {
    const char* source;
    int32_t from, to;
    int32_t result, errorPos;
    const char* dest;  // nullptr: dest left as it was
  };
  const Case cases[] = {
      {"ff", 16, 10, 3, 0, "255"},
      {"ff", -16, 10, 4, 0, "-255"},  // the sign travels in the base
      {"FF", 16, 2, 8, 0, "11111111"},
      {"255", 10, 16, 2, 0, "FF"},
      {"zz", 36, 10, 4, 0, "1295"},
      {"1G", 16, 10, 0, 1, "1G"},  // G is no hex digit
      {"12", 2, 10, 0, 1, "12"},   // 2 is no binary digit
      {"1-2", 10, 10, 0, 1, "1-2"},
      {"000", 10, 16, 1, 0, "000"},  // zero keeps the upper-cased source
      {"0a", 11, 10, 2, 0, "10"},
      {"00", -10, 10, 1, 0, "00"},
      {"", 10, 10, 1, 0, ""},
      // The largest value that fits, and one digit beyond: the digit that
      // overflows ends the conversion like an invalid one.
      {"7FFFFFFFFFFFFFFF", 16, 10, 19, 0, "9223372036854775807"},
      {"9223372036854775808", 10, 16, 0, 18, "9223372036854775808"},
      {"18446744073709551616", 10, 16, 0, 19, "18446744073709551616"},
      {"1000000000000000000000000000000000000000000000000000000000000000", 2, 10, 0, 63, nullptr},
      // Bases outside 2..36 are refused.
      {"10", 1, 10, 0, -1, nullptr},
      {"10", 37, 10, 0, -1, nullptr},
      {"10", -37, 10, 0, -1, nullptr},
      {"10", INT32_MIN, 10, 0, -1, nullptr},
      {"10", 10, 0, 0, -1, nullptr},
      {"10", 10, 40, 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    std::string dest = "untouched";
    int32_t errorPos = 12345;
    int32_t r = RadixStr(c.source, c.from, dest, c.to, errorPos);
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.from) + "->" + std::to_string(c.to));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(errorPos, c.errorPos);
    if (c.dest) { EXPECT_EQ(dest, c.dest); }
    if (c.errorPos == -1) { EXPECT_EQ(dest, "untouched"); }
  }
}

TEST(Radix, InttoStr32) {
  EXPECT_EQ(InttoStr32(0), "0");
  EXPECT_EQ(InttoStr32(31), "V");
  EXPECT_EQ(InttoStr32(32), "10");
  EXPECT_EQ(InttoStr32(1023), "VV");
  EXPECT_EQ(InttoStr32(1024), "100");
  EXPECT_EQ(InttoStr32(INT64_MAX), "7VVVVVVVVVVVV");
  EXPECT_EQ(InttoStr32(-1), "");
}
