/*
 * Checks the functions that read and write numbers, strings and buffers in network byte order, and
 * a stream wrapper built on them. Strings and buffers are written with a four-byte count in front.
 * The wrapper reserves the first four bytes for the total size, so a writer clears the content,
 * writes the values and only then prepares the header. Short or corrupt input has to raise a read
 * error in every reader tested.
 */
#include "core/JavaUtils.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::Hex;
using kvtest::Load;
using kvtest::ToHex;

namespace {

Bytes All(TStream& s) { return kvtest::StreamBytes(s); }

}  // namespace

TEST(JavaUtils, PrimitivesWriteNetworkOrder) {
  TMemoryStream m;
  IntToJStream(m, 0x01020304);
  IntToJStream(m, -2);
  LargeIntToJStream(m, 0x0102030405060708LL);
  DoubleToJStream(m, 1.0);
  ByteToJStream(m, 0xAB);
  BoolToJStream(m, true);
  BoolToJStream(m, false);
  StrToJStream(m, "Ab");
  StrToJStream(m, "");
  uint8_t raw[] = {0x00, 0xFF};
  BufToJStream(m, raw, 2);
  BufToJStream(m, raw, 0);
  BufToJStream(m, raw, -1);  // the count alone
  EXPECT_EQ(ToHex(All(m)),
            "01 02 03 04 FF FF FF FE 01 02 03 04 05 06 07 08 3F F0 00 00 00 00 00 00 AB 01 00 "
            "00 00 00 02 41 62 00 00 00 00 00 00 00 02 00 FF 00 00 00 00 FF FF FF FF");

  // Nothing in the bytes tells the types apart, so the values have to be read in the order they
  // were written.
  m.SetPosition(0);
  EXPECT_EQ(IntFromJStream(m), 0x01020304);
  EXPECT_EQ(IntFromJStream(m), -2);
  EXPECT_EQ(LargeIntFromJStream(m), 0x0102030405060708LL);
  EXPECT_EQ(DoubleFromJStream(m), 1.0);
  EXPECT_EQ(ByteFromJStream(m), 0xAB);
  EXPECT_TRUE(BoolFromJStream(m));
  EXPECT_FALSE(BoolFromJStream(m));
  EXPECT_EQ(StrFromJStream(m), "Ab");
  EXPECT_EQ(StrFromJStream(m), "");
  // Writing a buffer adds the count, but reading one does not consume it; the caller reads the
  // count first and passes it on.
  EXPECT_EQ(IntFromJStream(m), 2);
  uint8_t got[2] = {};
  BufFromJStream(m, got, 2);
  EXPECT_EQ(got[0], 0x00);
  EXPECT_EQ(got[1], 0xFF);
}

TEST(JavaUtils, OnlyTheByteOneReadsAsTrue) {
  // Even FF, which other conventions take for true, reads as false.
  TMemoryStream m;
  Load(m, Hex("01 02 FF 00"));
  EXPECT_TRUE(BoolFromJStream(m));
  EXPECT_FALSE(BoolFromJStream(m));
  EXPECT_FALSE(BoolFromJStream(m));
  EXPECT_FALSE(BoolFromJStream(m));
}

TEST(JavaUtils, ByteOrderConversionsSwapAndInvert) {
  EXPECT_EQ(IntToJavaInt(0x01020304), 0x04030201);
  EXPECT_EQ(JavaIntToint(IntToJavaInt(-123456)), -123456);
  EXPECT_EQ(Int64ToJavaInt64(0x0102030405060708LL), 0x0807060504030201LL);
  EXPECT_EQ(JavaIntToint64(Int64ToJavaInt64(-5)), -5);
  // Compared as bits, because a swapped double is no meaningful number: 1.0 is 3FF0 followed by
  // zeros, and reversing its bytes puts F03F at the low end.
  EXPECT_EQ(std::bit_cast<uint64_t>(DoubleToJavaDouble(1.0)), 0x000000000000F03FULL);
  EXPECT_EQ(JavaDoubleToDouble(DoubleToJavaDouble(-2.75)), -2.75);
}

TEST(JavaUtils, StrFromJStreamWithLengthReadsRawBytes) {
  TMemoryStream m;
  Load(m, Hex("41 42 43"));
  // Given a length, the function expects no count in the stream and takes the bytes as they are.
  EXPECT_EQ(StrFromJStream(m, 2), "AB");
  EXPECT_EQ(m.Position(), 2);
}

TEST(JavaUtils, ShortOrCorruptInputFailsCleanly) {
  // The reader is stored as a function, so that calls with different results and arguments fit in
  // one table.
  struct Case {
    const char* name;
    const char* hex;
    std::function<void(TStream&)> read;
  };
  const Case cases[] = {
      {"int short", "01 02 03", [](TStream& s) { IntFromJStream(s); }},
      {"int64 short", "01 02 03 04 05 06 07", [](TStream& s) { LargeIntFromJStream(s); }},
      {"double short", "3F F0 00 00", [](TStream& s) { DoubleFromJStream(s); }},
      {"byte empty", "", [](TStream& s) { ByteFromJStream(s); }},
      {"bool empty", "", [](TStream& s) { BoolFromJStream(s); }},
      {"string count short", "00 00 00", [](TStream& s) { StrFromJStream(s); }},
      {"string past end", "00 00 00 03 41 42", [](TStream& s) { StrFromJStream(s); }},
      {"string negative", "FF FF FF FF 41", [](TStream& s) { StrFromJStream(s); }},
      {"string huge", "7F FF FF FF 41 42", [](TStream& s) { StrFromJStream(s); }},
      {"string min", "80 00 00 00", [](TStream& s) { StrFromJStream(s); }},
      {"raw string past end", "41", [](TStream& s) { StrFromJStream(s, 2); }},
      {"raw string negative", "41", [](TStream& s) { StrFromJStream(s, -1); }},
      {"buffer past end", "41 42",
       [](TStream& s) {
         uint8_t b[3];
         BufFromJStream(s, b, 3);
       }},
      {"buffer negative", "41",
       [](TStream& s) {
         uint8_t b[1];
         BufFromJStream(s, b, -1);
       }},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case, so a failed read cannot shift the position for the next one.
    TMemoryStream m;
    Load(m, Hex(c.hex));
    EXPECT_THROW(c.read(m), EReadError) << c.name;
  }
}

TEST(JavaUtils, JStreamHeaderCarriesTheWholeSize) {
  auto* raw = new TMemoryStream;
  TJStream js(raw, true);  // owned: freed with js
  // Leaves a zeroed header in place, so the values written next start at offset 4.
  js.ClearContent();
  EXPECT_EQ(ToHex(All(*raw)), "00 00 00 00");
  js.WriteInteger(7);
  js.WriteString("xy");
  js.WriteBoolean(true);
  js.WriteInt64(-1);
  js.WriteDouble(0.5);
  // Has to come after the last write, since it stores the final size in the header; it leaves the
  // position at 4, ready for reading.
  js.PrepareHeader();
  EXPECT_EQ(js.GetPosition(), 4);
  // Header 4, integer 4, string 4 + 2, boolean 1, and 8 each for the 64-bit integer and the
  // double: 31 in all.
  EXPECT_EQ(js.Size(), 4 + 4 + 6 + 1 + 8 + 8);
  EXPECT_EQ(TJStream::GetSize(*raw), 31);

  js.SetPosition(9);
  // The size is read from the start of the stream wherever the position stands, here 9, and the
  // position is put back afterwards.
  EXPECT_EQ(TJStream::GetSize(*raw), 31);
  EXPECT_EQ(js.GetPosition(), 9);  // restored

  // Goes to the first value behind the header, not to offset 0.
  js.GoBegin();
  EXPECT_EQ(js.ReadInteger(), 7);
  // The length comes from the count in the stream; the argument 99 has no effect on the result.
  EXPECT_EQ(js.ReadString(99), "xy");
  EXPECT_TRUE(js.ReadBoolean());
  EXPECT_EQ(js.ReadInt64(), -1);
  EXPECT_EQ(js.ReadDouble(), 0.5);
  EXPECT_THROW(js.ReadInteger(), EReadError);
}

TEST(JavaUtils, GetSizeOfAShortStreamIsMinusOne) {
  TMemoryStream m;
  // -1 stands for a header that has not fully arrived, which keeps it apart from a size of 0.
  EXPECT_EQ(TJStream::GetSize(m), -1);
  Load(m, Hex("00 00 00"));
  EXPECT_EQ(TJStream::GetSize(m), -1);
}

TEST(JavaUtils, JStreamCopiesStreamsBothWays) {
  TMemoryStream target, source, dest;
  TJStream js(&target, false);
  Load(source, Hex("DE AD BE EF"));
  source.SetPosition(3);  // the whole source goes, whatever its position
  js.WriteStream(source);
  EXPECT_EQ(ToHex(All(target)), "00 00 00 04 DE AD BE EF");

  js.SetPosition(0);
  // The count has to be read off first, because ReadStream takes the number of bytes from its
  // caller.
  EXPECT_EQ(js.ReadInteger(), 4);
  js.ReadStream(dest, 3);
  EXPECT_EQ(ToHex(All(dest)), "DE AD BE");
  // Only one byte is left, so asking for two fails; that byte must still be unread afterwards, as
  // the read of EF below shows.
  EXPECT_THROW(js.ReadStream(dest, 2), EReadError);
  EXPECT_THROW(js.ReadStream(dest, -1), EReadError);
  uint8_t b = 0;
  js.ReadBuffer(&b, 1);
  EXPECT_EQ(b, 0xEF);
}
