#include "core/BufUtils.h"

#include <gtest/gtest.h>

#include <string>

#include "core/KvUtils.h"

using namespace kv;

TEST(BufUtils, PosScansFromStart) {
  const std::string buf("abcXYabcXY\0Z", 12);
  struct Case {
    std::string pattern;
    int32_t bufLen, start, expected;
  };
  const Case cases[] = {
      {"abc", 12, 0, 0},        {"abc", 12, 1, 5},                   // index counted from the buffer's start
      {"XY", 12, 4, 8},         {std::string("\0Z", 2), 12, 0, 10},  // binary bytes, a zero inside
      {"Z", 12, 11, 11},                                             // the last position
      {"YZ", 12, 0, -1},        {"abc", 12, 6, -1},                  // no match after start
      {"XYa", 12, 10, -1},                                           // bufLen - patLen < start
      {"abc", 2, 0, -1},                                             // the pattern is longer than the buffer
      {"abcXYabcXY", 10, 0, 0},                                      // pattern as long as the buffer
      {"", 12, 3, 3},                                                // an empty pattern matches where the scan starts
      {"abc", 12, -1, -1},      {"abc", -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " start " + std::to_string(c.start));
    EXPECT_EQ(BufUtilPos(c.pattern.data(), int32_t(c.pattern.size()), buf.data(), c.bufLen, c.start), c.expected);
    EXPECT_EQ(BufUtilStrPos(c.pattern, buf.data(), c.bufLen, c.start), c.expected);
    EXPECT_EQ(BufStrPos(c.pattern, buf.data(), c.bufLen, c.start), c.expected);
  }
  EXPECT_EQ(BufUtilPos("ab", -1, buf.data(), 12, 0), -1);
}

TEST(BufUtils, Offsets) {
  uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(BufUtilPtrOffset(block, 3), &block[3]);
  EXPECT_EQ(BufUtilByteOffset(block, 2), 3);
  EXPECT_EQ(PtrOffset(block, 1), &block[1]);
  EXPECT_EQ(ByteOffset(block, 0), 1);
}
