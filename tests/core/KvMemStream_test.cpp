/*
 * Checks how strings are laid out in a TkvMemStream, with and without a leading count, and that
 * reads refuse lengths the remaining bytes cannot satisfy. A length of -1 tells the reader to take
 * the count from the stream.
 */
#include "core/KvMemStream.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Hex;
using kvtest::ToHex;

TEST(KvMemStream, WritesStringsWithAndWithoutCount) {
  TkvMemStream s;
  s.WriteStr("abc", true);
  s.WriteStr("de", false);
  s.WriteWideStr(u"A\u00E9\uD55C", true);
  s.WriteWideStr(u"z", false);
  // Counts are 32-bit, low byte first, and measure bytes: three UTF-16 units give 06, not 03.
  EXPECT_EQ(ToHex(kvtest::StreamBytes(s)), "03 00 00 00 61 62 63 64 65 06 00 00 00 41 00 E9 00 5C D5 7A 00");
  s.SetPosition(0);
  EXPECT_EQ(s.ReadStr(-1), "abc");
  EXPECT_EQ(s.ReadStr(2), "de");
  EXPECT_EQ(s.ReadWideStr(-1), u"A\u00E9\uD55C");
  EXPECT_EQ(s.ReadWideStr(2), u"z");
  // Reading zero bytes succeeds even though the stream is now used up.
  EXPECT_EQ(s.ReadStr(0), "");
}

TEST(KvMemStream, RefusesCountsTheStreamCannotHold) {
  struct Case {
    const char* bytes;
    bool wide;
    int64_t len;
  };
  const Case cases[] = {
      {"FF FF FF FF 61 62", false, -1},  // count far beyond the bytes left
      {"03 00 00 00 61 62", false, -1},  // one byte short
      {"61 62", false, 3},
      {"FF FF FF 7F 41 00", true, -1},
      {"03 00 00 00 41 00 42", true, -1},  // odd byte count
      {"41 00 42", true, 3},
      {"02 00", false, -1},  // truncated count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TkvMemStream s;
    auto bytes = Hex(c.bytes);
    // Raw bytes go in without a count, so each case controls exactly what the reader sees.
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    if (c.wide) EXPECT_THROW(s.ReadWideStr(c.len), EReadError);
    else EXPECT_THROW(s.ReadStr(c.len), EReadError);
  }
}
