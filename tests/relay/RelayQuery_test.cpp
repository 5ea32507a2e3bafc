// The check that lets the relay pass a packet on as it came: it may say
// yes only for a packet that the relay's query table would write back byte
// for byte the same, and must say yes for packets in the forms the servers
// send, or the fast road would never be taken.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/BufMemStream.h"
#include "core/DatasetPacket.h"
#include "core/PacketValue.h"
#include "platform/db/Fields.h"
#include "platform/rtl/DateTime.h"
#include "relay/RelayQuery.h"

using namespace kv;

namespace {

// The sink that the PutPacket templates write through. Room grows the string by n bytes and
// returns the address of the first new one. That address holds only until the next Room call,
// since resize may move the text.
struct Out {
  std::string s;
  char* Room(size_t n) {
    const size_t at = s.size();
    s.resize(at + n);
    return s.data() + at;
  }
};

// A packet of aRecords records (aTotal in the head, the record count when
// -2) with the fields aHeads, whose values aValues writes.
std::string Packet(const std::vector<TPacketFieldHead>& aHeads, int32_t aRecords, const std::function<void(Out&)>& aValues,
                   int32_t aTotal = -2) {
  // The head is written by the same WritePacketHead whatever the case, so a test packet differs
  // from a real one only where its case asks for it.
  TMemoryStream head;
  WritePacketHead(head, aTotal == -2 ? aRecords : aTotal, aHeads);
  Out out;
  out.s.assign(static_cast<const char*>(head.Memory()), static_cast<size_t>(head.Size()));
  // The first four bytes are set to aRecords after the head is written, which lets a caller give a
  // total that disagrees: with aRecords 1 and aTotal -1 the packet starts with 1, while the rest
  // of the head stays as written for -1.
  std::memcpy(out.s.data(), &aRecords, sizeof aRecords);
  aValues(out);
  return out.s;
}

// What the relay's query table writes back after loading aPacket; "raised:
// ..." when the load or the write fails.
std::string WrittenBack(const std::string& aPacket) {
  // A failure becomes a text instead of an exception. It differs from the packets used here, so a
  // refused load counts as "not the same", and a failed comparison shows the reason.
  try {
    TRelayQuery q(nullptr);
    // Set before the load, because the packets under test carry NULLs that have to come back as
    // NULLs.
    q.SetKeepNulls(true);
    TBufMemStream in(const_cast<char*>(aPacket.data()), static_cast<int64_t>(aPacket.size()));
    q.LoadFromStream(in);
    TMemoryStream out;
    if (!SaveDBToStream(nullptr, &q, out, 0, 0, "", true)) return "raised: not written";
    return std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
  } catch (const std::exception& e) { return std::string("raised: ") + e.what(); }
}

// Only the verdict is tested; the record count and head size handed to the check are dropped.
bool Passes(const std::string& aPacket) {
  int32_t records = -1;
  size_t head = 0;
  return PacketPassesAsIs(aPacket, records, head);
}

double Day(int y, int m, int d) { return EncodeDate(y, m, d).Val; }

// Values writes one value per field with no names, so its order must follow this list. A field
// added or moved here needs the same change in both branches there.
const std::vector<TPacketFieldHead> kAllTypes = {
    {"s", ftString, false, 12}, {"sm", ftSmallint, false, 0}, {"i", ftInteger, false, 0},
    {"b", ftLargeint, false, 0}, {"f", ftFloat, false, 0},    {"ok", ftBoolean, false, 0},
    {"d", ftDate, false, 0},     {"t", ftTime, false, 0},     {"ts", ftDateTime, false, 0},
    {"m", ftMemo, false, 0},     {"bl", ftBlob, false, 0}};

// One record of kAllTypes: values, or NULLs and their forms.
void Values(Out& o, bool aNulls) {
  // NULL has two forms. Text and large integers, which travel as strings, are sent as an empty
  // string; the other types send the bare varNull code. So a NULL text and an empty text are the
  // same bytes.
  if (aNulls) {
    PutPacketBytes(o, ftString, varString, "");
    for (uint8_t t : {ftSmallint, ftInteger}) PutPacketCode(o, t, varNull);
    PutPacketBytes(o, ftLargeint, varString, "");
    for (uint8_t t : {ftFloat, ftBoolean, ftDate, ftTime, ftDateTime}) PutPacketCode(o, t, varNull);
    // Twice, for the memo and the blob: both travel under the ftBlob type byte, though the memo is
    // declared ftMemo in the head.
    PutPacketCode(o, ftBlob, varNull);
    PutPacketCode(o, ftBlob, varNull);
    return;
  }
  PutPacketBytes(o, ftString, varString, "\xC7\xD1\xB1\xDB twelve");  // exactly the size
  // A small integer travels as a 32-bit number under varInteger, like a plain integer. The values
  // here and on the next line are the lowest their types hold.
  PutPacketNumber<Out, int32_t>(o, ftSmallint, varInteger, -32768);
  PutPacketNumber<Out, int32_t>(o, ftInteger, varInteger, INT32_MIN);
  // Large integers go as decimal text; this one does not fit 32 bits.
  PutPacketBytes(o, ftLargeint, varString, "-5000000000");
  PutPacketNumber<Out, double>(o, ftFloat, varDouble, -0.1);
  PutPacketNumber<Out, uint8_t>(o, ftBoolean, varBoolean, 0);
  PutPacketNumber<Out, double>(o, ftDate, varDate, Day(2024, 2, 29));
  // One millisecond short of 23:59:59, a fraction that a careless rounding to seconds would
  // change.
  PutPacketNumber<Out, double>(o, ftTime, varDate, EncodeTime(23, 59, 58, 999).Val);
  PutPacketNumber<Out, double>(o, ftDateTime, varDate, Day(1999, 12, 31) + EncodeTime(9, 30, 0, 125).Val);
  PutPacketBytes(o, ftBlob, varArray | varByte, "memo text");
  // The length is given because the bytes start with a zero, which would end a plain C string at
  // once.
  PutPacketBytes(o, ftBlob, varArray | varByte, std::string("\x00\x01\xFF", 3));
}

// A one-field packet holding aWrite's value.
std::string One(TFieldType aType, int32_t aSize, const std::function<void(Out&)>& aWrite, bool aRequired = false) {
  return Packet({{"x", aType, aRequired, aSize}}, 1, aWrite);
}

TEST(RelayPacket, PassesWhatTheTableWritesBackUnchanged) {
  const std::pair<const char*, std::string> cases[] = {
      {"every type, values and NULLs",
       Packet(kAllTypes, 3,
              [](Out& o) {
                // The NULL record stands between two with values, so the check has to find the
                // start of records of different lengths.
                Values(o, false);
                Values(o, true);
                Values(o, false);
              })},
      {"no records", Packet(kAllTypes, 0, [](Out&) {})},
      {"zeros, false, midnight, empty text", Packet({{"i", ftInteger, false, 0},
                                                     {"b", ftLargeint, false, 0},
                                                     {"f", ftFloat, false, 0},
                                                     {"ok", ftBoolean, false, 0},
                                                     {"ts", ftDateTime, false, 0},
                                                     {"s", ftString, false, 1}},
                                                    1,
                                                    [](Out& o) {
                                                      PutPacketNumber<Out, int32_t>(o, ftInteger, varInteger, 0);
                                                      PutPacketBytes(o, ftLargeint, varString, "0");
                                                      PutPacketNumber<Out, double>(o, ftFloat, varDouble, 0.0);
                                                      PutPacketNumber<Out, uint8_t>(o, ftBoolean, varBoolean, 1);
                                                      PutPacketNumber<Out, double>(o, ftDateTime, varDate, 0.0);
                                                      PutPacketBytes(o, ftString, varString, "");
                                                    })},
      {"the longest text field", One(ftString, 8192, [](Out& o) {
         // The text fills its field to the last byte; one byte more would be the "text longer than
         // its field" case of the next test.
         PutPacketBytes(o, ftString, varString, std::string(8192, 'x'));
       })},
  };
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    // The table's own answer comes first: it proves that the case belongs in this list, so a later
    // change in how the table writes shows up here and not as a fault of the check.
    EXPECT_EQ(WrittenBack(packet), packet);
    EXPECT_TRUE(Passes(packet));
  }
}

// Each of these the table writes back otherwise (or refuses): the check
// must send them the loading road.
TEST(RelayPacket, RefusesWhatTheTableWouldChange) {
  // Builds the cases whose double has a part its field type does not keep: 0.5 adds noon to a pure
  // date, a day number goes into a pure time, and 0.1234567891 of a day is about 10666666.58
  // milliseconds, between two whole ones.
  auto date = [](TFieldType aType, double aValue) {
    return One(aType, 0, [=](Out& o) { PutPacketNumber<Out, double>(o, aType, varDate, aValue); });
  };
  // A good packet that two cases below spoil at its end, by one byte too many and one too few, so
  // that nothing but the length can be the cause of the refusal.
  const std::string valid = Packet(kAllTypes, 1, [](Out& o) { Values(o, false); });
  // Each case departs from an accepted form in one respect, so a failure points at a single rule.
  // Several hold a value that reads well enough, such as "007" or 7 sent as a double, but that the
  // table writes in another form.
  const std::pair<const char*, std::string> cases[] = {
      {"text sent as Null", One(ftString, 5, [](Out& o) { PutPacketCode(o, ftString, varNull); })},
      {"text longer than its field", One(ftString, 2, [](Out& o) { PutPacketBytes(o, ftString, varString, "abc"); })},
      {"text with a zero byte",
       One(ftString, 5, [](Out& o) { PutPacketBytes(o, ftString, varString, std::string("a\0b", 3)); })},
      {"number sent as empty text", One(ftInteger, 0, [](Out& o) { PutPacketBytes(o, ftInteger, varString, ""); })},
      {"small integer under another code",
       One(ftSmallint, 0, [](Out& o) { PutPacketNumber<Out, uint16_t>(o, ftSmallint, varSmallint, 7); })},
      {"integer as a float", One(ftInteger, 0, [](Out& o) { PutPacketNumber<Out, double>(o, ftInteger, varDouble, 7); })},
      {"large integer with a leading zero",
       One(ftLargeint, 0, [](Out& o) { PutPacketBytes(o, ftLargeint, varString, "007"); })},
      {"large integer sent as Null", One(ftLargeint, 0, [](Out& o) { PutPacketCode(o, ftLargeint, varNull); })},
      {"Boolean of 2", One(ftBoolean, 0, [](Out& o) { PutPacketNumber<Out, uint8_t>(o, ftBoolean, varBoolean, 2); })},
      {"date with a time of day", date(ftDate, Day(2024, 2, 29) + 0.5)},
      {"time with a day", date(ftTime, Day(2024, 2, 29) + 0.25)},
      {"date-time finer than a millisecond", date(ftDateTime, Day(2024, 2, 29) + 0.1234567891)},
      {"empty blob bytes",
       One(ftBlob, 0, [](Out& o) { PutPacketBytes(o, ftBlob, varArray | varByte, std::string_view()); })},
      {"memo under its own type byte", One(ftMemo, 0, [](Out& o) { PutPacketBytes(o, ftMemo, varString, "m"); })},
      {"required field left Null",
       One(ftInteger, 0, [](Out& o) { PutPacketCode(o, ftInteger, varNull); }, true)},
      {"a total other than the records", Packet(kAllTypes, 1, [](Out& o) { Values(o, false); }, -1)},
      {"bytes after the last record", valid + "x"},
      {"a record cut short", valid.substr(0, valid.size() - 1)},
      {"wide text field", One(ftWideString, 5, [](Out& o) { PutPacketBytes(o, ftString, varString, "ab"); })},
      {"decimal field", One(ftBCD, 0, [](Out& o) { PutPacketNumber<Out, double>(o, ftBCD, varDouble, 1); })},
      {"a size on an integer field", One(ftInteger, 4, [](Out& o) { PutPacketCode(o, ftInteger, varNull); })},
      {"one name twice", Packet({{"a", ftInteger, false, 0}, {"A", ftInteger, false, 0}}, 1, [](Out& o) {
         // The names "a" and "A" differ only in case. The two values differ, so a mix-up of the
         // fields would show in the bytes.
         PutPacketNumber<Out, int32_t>(o, ftInteger, varInteger, 1);
         PutPacketNumber<Out, int32_t>(o, ftInteger, varInteger, 2);
       })},
  };
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    // Guards the list itself: were the table to write a case back unchanged, refusing it would
    // only cost speed and the case would belong in the test above. A load that raises also passes
    // here, through its "raised: " text.
    EXPECT_NE(WrittenBack(packet), packet);
    EXPECT_FALSE(Passes(packet));
  }
}

}  // namespace
