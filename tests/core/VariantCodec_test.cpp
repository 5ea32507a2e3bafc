/*
 * Pins down the byte form in which Variants are stored and sent. A value is a 4-byte little-endian
 * type code followed by its content, and arrays hold their bounds and then complete values, so
 * they can nest. The tests compare fixed bytes, load them back, and feed in cut or absurd data,
 * which must end in an exception. Small helpers for streams, buffers and handles are checked as
 * well.
 */
#include "core/VariantCodec.h"

#include <gtest/gtest.h>

#include "core/KvBase.h"
#include "core/KvGlobals.h"
#include "core/StreamProcs.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

std::string Encode(const Variant& v) {
  TMemoryStream s;
  SaveVariantToStream(v, s);
  return kvtest::ToHex(kvtest::StreamBytes(s));
}

Variant Decode(const Bytes& bytes) {
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  // Starts with a value, so a load that leaves its target untouched shows up, above all where Null
  // is expected.
  Variant v = 42;
  LoadVariantFromStream(v, s);
  return v;
}

Variant RoundTrip(const Variant& v) { return Decode(kvtest::Hex(Encode(v))); }

}  // namespace

TEST(VariantCodec, LengthPrefixedStrings) {
  TMemoryStream s;
  StrToStream("", s);
  StrToStream("abc", s);
  // The length is a 4-byte count before the text, and an empty string is just a zero count. Both
  // readers take the same form.
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(s)), "00 00 00 00 03 00 00 00 61 62 63");
  s.SetPosition(0);
  EXPECT_EQ(StrFromStream(s), "");
  EXPECT_EQ(ReadStreamStr(s), "abc");
}

// The saved code can differ from the type in memory. Single is written as a Double (code 5, 8
// bytes), ShortInt as a 16-bit value and Word as a 32-bit one. Int64 is written as decimal text
// with its length, so 2^40 takes 13 digits. The OleStr count is in bytes, so "ab" gives 4.
// Changing one of these breaks data that is already stored.
TEST(VariantCodec, GoldenEncodings) {
  struct Case {
    const char* what;
    Variant value;
    const char* bytes;
  } cases[] = {
      {"Integer 5", Variant(5), "03 00 00 00 05 00 00 00"},
      {"Null", Variant::Null(), "01 00 00 00"},
      {"Empty", Variant(), "00 00 00 00"},
      {"Single 1.5", Variant(1.5f), "05 00 00 00 00 00 00 00 00 00 F8 3F"},
      {"ShortInt -3", Variant(int8_t(-3)), "10 00 00 00 FD FF"},
      {"Word 65535", Variant(uint16_t(65535)), "12 00 00 00 FF FF 00 00"},
      {"Int64 2^40", Variant(int64_t(1099511627776)), "14 00 00 00 0D 00 00 00 31 30 39 39 35 31 31 36 32 37 37 37 36"},
      {"Currency 1.2345", Variant(Currency::FromRaw(12345)), "06 00 00 00 39 30 00 00 00 00 00 00"},
      {"byte array 1 2 3", Variant::ByteArray(Bytes{1, 2, 3}), "11 20 00 00 03 00 00 00 01 02 03"},
      {"empty byte array", Variant::ByteArray(Bytes{}), "11 20 00 00 00 00 00 00"},
      {"OleStr ab", Variant(std::u16string(u"ab")), "08 00 00 00 04 00 00 00 61 00 62 00"},
      {"Boolean", Variant(true), "0B 00 00 00 01"},
      {"String", Variant("x"), "00 01 00 00 01 00 00 00 78"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.value), c.bytes) << c.what;

  // Code 0x200C, then the bounds 1 and 2, then both elements, each with its own type code.
  Variant arr = VarArrayCreate(1, 2, varVariant);
  arr.PutElement(1, 7);
  arr.PutElement(2, "x");
  EXPECT_EQ(Encode(arr), "0C 20 00 00 01 00 00 00 02 00 00 00 03 00 00 00 07 00 00 00 00 01 00 00 01 00 00 00 78");
}

// Lists what does not survive a round trip: Empty and an empty byte array come back as Null, small
// number types come back wider, and Decimal comes back as Double.
TEST(VariantCodec, LoadedTypes) {
  EXPECT_TRUE(RoundTrip(Variant()).IsNull());
  Variant single = RoundTrip(Variant(1.5f));
  EXPECT_EQ(single.VType(), varDouble);
  EXPECT_EQ(single.AsDouble(), 1.5);
  Variant shortint = RoundTrip(Variant(int8_t(-3)));
  EXPECT_EQ(shortint.VType(), varSmallint);
  EXPECT_EQ(shortint.AsInteger(), -3);
  Variant word = RoundTrip(Variant(uint16_t(65535)));
  EXPECT_EQ(word.VType(), varLongWord);
  EXPECT_EQ(word.AsInt64(), 65535);
  Variant big = RoundTrip(Variant(int64_t(-1099511627776)));
  EXPECT_EQ(big.VType(), varInt64);
  EXPECT_EQ(big.AsInt64(), -1099511627776);
  EXPECT_TRUE(RoundTrip(Variant::ByteArray(Bytes{})).IsNull());
  Variant decimal = RoundTrip(Variant::Decimal(2.25));
  EXPECT_EQ(decimal.VType(), varDouble);

  Variant arr = VarArrayCreate(1, 2, varInteger);
  arr.PutElement(1, 7);
  arr.PutElement(2, 8);
  Variant back = RoundTrip(arr);
  // An Integer array comes back as a Variant array, since the form has codes per element; bounds
  // and values are kept.
  EXPECT_EQ(back.VType(), varArray | varVariant);
  EXPECT_EQ(back.LowBound(), 1);
  EXPECT_EQ(back.HighBound(), 2);
  EXPECT_EQ(back.GetElement(2).AsInteger(), 8);

  Variant nested = VarArrayOf({Variant(1), VarArrayOf({Variant("deep"), Variant::Null()})});
  EXPECT_TRUE(RoundTrip(nested) == nested);
  // An Int64 text of length 0 reads as 0.
  Variant count0 = Decode(kvtest::Hex("14 00 00 00 00 00 00 00"));
  EXPECT_EQ(count0.VType(), varInt64);
  EXPECT_EQ(count0.AsInt64(), 0);
  // Not just 1 counts as true: a stored 7 does too.
  EXPECT_TRUE(Decode(kvtest::Hex("0B 00 00 00 07")).AsBoolean());
}

// The type code is given in the message as four hex digits, both for saving and for loading.
TEST(VariantCodec, UnsupportedTypesAreRefusedWithTheirCode) {
  try {
    Encode(Variant::Opaque(varDispatch));
    FAIL();
  } catch (const KvException& e) { EXPECT_EQ(e.Message(), "Invalid data format to save: $0009"); }
  try {
    Decode(kvtest::Hex("09 00 00 00"));
    FAIL();
  } catch (const KvException& e) { EXPECT_EQ(e.Message(), "Invalid data format to load: $0009"); }
  EXPECT_THROW(Decode(kvtest::Hex("00 30 00 00")), KvException);
  // The array flag alone, with no element type beside it.
  EXPECT_THROW(Decode(kvtest::Hex("00 20 00 00")), KvException);
}

TEST(VariantCodec, BcdTravelsAsCurrencyOrAsItsRecord) {
  // BCDAsCurrency is a global that other tests see as well, so it is put back at the end.
  bool saved = BCDAsCurrency;
  Variant bcd(StrToBcd("12.34"));
  BCDAsCurrency = true;
  // 12.34 is held in ten-thousandths: 123400 is 0x01E208, which gives the bytes 08 E2 01.
  EXPECT_EQ(Encode(bcd), "06 00 00 00 08 E2 01 00 00 00 00 00");
  EXPECT_EQ(RoundTrip(bcd).VType(), varCurrency);
  BCDAsCurrency = false;
  std::string raw = Encode(bcd);
  // The first 17 characters show 6 bytes: code 0x0110, then 4 digits, 2 of them decimals.
  EXPECT_EQ(raw.substr(0, 17), "10 01 00 00 04 02");
  Variant back = RoundTrip(bcd);
  EXPECT_EQ(back.VType(), varFMTBcd);
  EXPECT_EQ(BcdToStr(back.AsBcd()), "12.34");
  BCDAsCurrency = true;
  try {
    // Thirty digits do not fit the 64-bit Currency, so saving must fail rather than store a wrong
    // amount.
    Encode(Variant(StrToBcd("123456789012345678901234567890")));
    FAIL();
  } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Failed to serialize BCD"); }
  BCDAsCurrency = saved;
}

// Counts and bounds come from the data, so they must be checked against the bytes that are left.
// The element count case runs from the lowest to the highest 32-bit index, which is 2^32 elements
// and would wrap to 0 in a 32-bit count.
TEST(VariantCodec, MalformedInputFailsAsAReadError) {
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"truncated code", "03 00"},
      {"truncated integer", "03 00 00 00 05"},
      {"string count past the end", "00 01 00 00 FF FF FF 7F 41"},
      {"odd OleStr count", "08 00 00 00 03 00 00 00 61 00 62"},
      {"OleStr count past the end", "08 00 00 00 00 00 00 10"},
      {"byte array past the end", "11 20 00 00 00 00 00 80 01"},
      {"inverted bounds", "0C 20 00 00 05 00 00 00 01 00 00 00"},
      {"element count past the end", "0C 20 00 00 00 00 00 80 FF FF FF 7F"},
      {"Int64 text past the end", "14 00 00 00 10 00 00 00 31"},
      {"BCD record cut", "10 01 00 00 04 02 12"},
  };
  for (const Case& c : cases) EXPECT_THROW(Decode(kvtest::Hex(c.bytes)), EReadError) << c.what;
  // The length fits here, but the text "1x" is no number, so the error is one of conversion, not
  // of reading.
  EXPECT_THROW(Decode(kvtest::Hex("14 00 00 00 02 00 00 00 31 78")), EConvertError);
}

TEST(VariantCodec, NestingIsCappedAt32Levels) {
  // Each level is an array header with bounds 0 to 0, whose one element is the next level; a Null
  // ends the chain. A level costs 12 bytes, so a small stream can ask for very deep nesting.
  auto nest = [](int levels) {
    TMemoryStream s;
    for (int i = 0; i < levels; ++i) {
      s.WriteUInt32(varArray | varVariant);
      s.WriteInt32(0);
      s.WriteInt32(0);
    }
    s.WriteUInt32(varNull);
    s.SetPosition(0);
    Variant v;
    LoadVariantFromStream(v, s);
    return v;
  };
  // 32 arrays around a Null still load; one more is refused.
  EXPECT_NO_THROW(nest(32));
  EXPECT_THROW(nest(33), EReadError);
  EXPECT_THROW(nest(100000), EReadError);
}

TEST(VariantCodec, ByteArraysAndBuffers) {
  TMemoryStream s;
  s.WriteBuffer("hello", 5);
  // The stream stands at its end after the write, but the whole content is taken.
  Variant v = StreamAsVar(s);
  EXPECT_EQ(v.ElementCount(), 5);
  TMemoryStream empty;
  EXPECT_TRUE(StreamAsVar(empty).IsNull());
  TMemoryStream out;
  VarAsStream(v, out);
  // Null adds nothing, so out stays at 5 bytes.
  VarAsStream(Variant::Null(), out);
  EXPECT_EQ(out.Size(), 5);
  char small[3];
  // Five bytes do not fit into three: this throws instead of copying a part.
  EXPECT_THROW(VarAsBuffer(v, small, sizeof small), EReadError);
  char big[8];
  EXPECT_EQ(VarAsBuffer(v, big, sizeof big), 5u);
  EXPECT_EQ(VarAsBuffer(Variant(), big, sizeof big), 0u);
  // Only byte arrays and Null were accepted above; a plain Integer is a wrong type, not an empty
  // one.
  EXPECT_THROW(VarAsStream(Variant(5), out), EInvalidCast);
  Variant fromBuffer = BufferAsVar("ab", 2);
  EXPECT_EQ(fromBuffer.HighBound(), 1);
}

TEST(VariantCodec, PointersTravelAsHandles) {
  int object = 0;
  Variant v = PointerAsVar(&object);
  EXPECT_EQ(v.VType(), varInteger);
  EXPECT_EQ(VarAsPointer(v), &object);
  EXPECT_EQ(VarAsPointer(Variant::Null()), nullptr);
  // An integer that is no known handle gives null.
  EXPECT_EQ(VarAsPointer(Variant(0x7FFFFFF0)), nullptr);
  // The arguments are the two bounds, not a count: 3 to 5 makes three elements.
  Variant arr = VarNew(3, 5);
  EXPECT_EQ(arr.LowBound(), 3);
  EXPECT_EQ(arr.ElementCount(), 3);
}

TEST(StreamProcs, PlainValuesAndCountedCopies) {
  TMemoryStream s;
  WriteStreamInt(s, -2);
  WriteStreamDbl(s, 0.5);
  WriteStreamBool(s, true);
  s.WriteUInt32(3);
  s.WriteBuffer("xyz", 3);
  // A count of 100 with no bytes behind it, so the second counted copy must throw.
  s.WriteUInt32(100);
  s.SetPosition(0);
  EXPECT_EQ(ReadStreamInt(s), -2);
  EXPECT_EQ(ReadStreamDbl(s), 0.5);
  EXPECT_TRUE(ReadStreamBool(s));
  TMemoryStream dest;
  ReadStreamFromStream(dest, s);
  EXPECT_EQ(dest.Size(), 3);
  EXPECT_THROW(ReadStreamFromStream(dest, s), EReadError);
}
