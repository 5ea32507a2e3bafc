/*
 * Holds the direct packet writers and the bulk reader to the byte format of the Variant codec.
 * Each writer fills a Buffer, and its bytes are compared as hex with what ByCodec makes from the
 * matching Variant. The reading test then feeds ByCodec output to ReadPacketValue, so the codec is
 * the reference in both directions.
 */
#include "core/PacketValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/VariantCodec.h"
#include "platform/rtl/DateTime.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// The sink the Put functions write into. Room(n) grows the string and returns the start of the n
// new bytes: with 3 bytes held, Room(4) resizes to 7 and returns the address of offset 3. That
// pointer holds only until the next Room, because a resize may move the bytes.
struct Buffer {
  std::string Bytes;
  char* Room(size_t n) {
    Bytes.resize(Bytes.size() + n);
    return Bytes.data() + Bytes.size() - n;
  }
};

// A type byte and the Variant as the Variant codec writes them.
std::string ByCodec(uint8_t aType, const Variant& aValue) {
  TMemoryStream s;
  s.WriteUInt8(aType);
  SaveVariantToStream(aValue, s);
  return kvtest::ToHex(kvtest::StreamBytes(s));
}

std::string Direct(const std::function<void(Buffer&)>& aPut) {
  Buffer b;
  aPut(b);
  return kvtest::ToHex(b.Bytes.data(), b.Bytes.size());
}

}  // namespace

// The direct writers of the query pages give the bytes of the Variant codec.
TEST(PacketValue, DirectWritersMatchTheVariantCodec) {
  const std::string text = "abc";
  // The explicit length keeps all three bytes; without it the leading zero byte would end the
  // string at once.
  const std::string bytes("\x00\x01\xff", 3);
  const struct {
    const char* name;
    std::function<void(Buffer&)> put;
    uint8_t type;
    Variant value;
  } cases[] = {
      {"null", [](Buffer& b) { PutPacketCode(b, ftInteger, varNull); }, ftInteger, Variant::Null()},
      {"integer", [](Buffer& b) { PutPacketNumber<Buffer, int32_t>(b, ftInteger, varInteger, -7); }, ftInteger,
       Variant(int32_t{-7})},
      {"double", [](Buffer& b) { PutPacketNumber<Buffer, double>(b, ftFloat, varDouble, 2.5); }, ftFloat, Variant(2.5)},
      {"date", [](Buffer& b) { PutPacketNumber<Buffer, double>(b, ftDate, varDate, 45000.25); }, ftDate,
       Variant(TDateTime(45000.25))},
      {"boolean", [](Buffer& b) { PutPacketNumber<Buffer, uint8_t>(b, ftBoolean, varBoolean, 1); }, ftBoolean,
       Variant(true)},
      {"text", [&](Buffer& b) { PutPacketBytes(b, ftString, varString, text); }, ftString, Variant(text)},
      {"empty text", [](Buffer& b) { PutPacketBytes(b, ftString, varString, ""); }, ftString, Variant(std::string())},
      {"blob", [&](Buffer& b) { PutPacketBlob(b, bytes); }, ftBlob, Variant::ByteArray(bytes.data(), bytes.size())},
      {"empty blob", [](Buffer& b) { PutPacketBlob(b, ""); }, ftBlob, Variant::Null()},
  };
  for (const auto& c : cases) EXPECT_EQ(Direct(c.put), ByCodec(c.type, c.value)) << c.name;
}

// The bulk reader takes the codec's bytes back, and refuses bytes cut short
// and codes it leaves to the codec.
TEST(PacketValue, ReaderTakesTheCodecsBytes) {
  kvtest::Bytes raw;  // a text read points into it
  auto read = [&raw](const std::string& aHex, TPacketValue& aValue, bool& aNull) {
    raw = kvtest::Hex(aHex);
    TPacketBytes in(raw.data(), raw.size());
    const bool ok = ReadPacketValue(in, aValue, aNull);
    // A successful read must use up the whole value, as a remainder would be taken for the start
    // of the next one.
    if (ok) { EXPECT_EQ(in.Left(), 0u) << aHex; }
    return ok;
  };
  TPacketValue v;
  bool null = false;
  ASSERT_TRUE(read(ByCodec(ftInteger, Variant(int32_t{-7})), v, null));
  EXPECT_TRUE(v.Form == TPacketValue::TForm::Integer && v.I == -7 && !null);
  ASSERT_TRUE(read(ByCodec(ftDate, Variant(TDateTime(45000.25))), v, null));
  EXPECT_TRUE(v.Form == TPacketValue::TForm::Date && v.D == 45000.25);
  ASSERT_TRUE(read(ByCodec(ftString, Variant(std::string("abc"))), v, null));
  EXPECT_TRUE(v.Form == TPacketValue::TForm::Text && v.S == "abc");
  ASSERT_TRUE(read(ByCodec(ftBlob, Variant::Null()), v, null));
  EXPECT_TRUE(null);
  // A byte array of length zero comes back as null, which agrees with the writer case where an
  // empty blob gives the bytes of Variant::Null().
  ASSERT_TRUE(read(ByCodec(ftBlob, Variant::ByteArray("", 0)), v, null));
  EXPECT_TRUE(null);

  const std::string text = ByCodec(ftString, Variant(std::string("abc")));
  EXPECT_FALSE(read(text.substr(0, text.size() - 3), v, null));           // the last byte missing
  EXPECT_FALSE(read(ByCodec(ftString, Variant::StrArg(u"w")), v, null));  // a wide text: the codec's
}
