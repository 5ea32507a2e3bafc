/*
 * Checks how texts, TVarRec elements, Variants and default expressions become the raw bytes of a
 * memory record's slot, and how SlotText turns such bytes back into text. The larger tests are
 * tables: each row names a layout entry such as X.F l, a fresh SlotFixture makes a zeroed slot for
 * it, one conversion writes there, and the bytes or the read-back text are compared with the row.
 * Where one fixture is reused the order of steps matters, since a later step relies on the value
 * left before. Expected bytes are little-endian, so 1234 reads D2 04.
 */
#include "memtable/KvMemCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/memtable/MemTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// A one-field buffer with guard bytes after the slot, to catch writes past its size.
class SlotFixture {
public:
  // The guard field follows the tested one in the layout, so a conversion that writes beyond
  // Field().Size runs into it. A short text keeps its characters in the slot itself, so the filler
  // cannot be taken for a block pointer.
  explicit SlotFixture(const std::string& entry) : layout_(kvtest::MakeMemLayout({entry, "X.GUARD 7"})) {
    buf_ = std::make_unique<TKvMemBuffer>(layout_.fields, layout_.recordSize);
    std::memset(buf_->Slot(layout_[1]), 0xAA, layout_[1].Size);
  }
  TKvMemField& Field() { return layout_[0]; }
  void* Slot() { return buf_->Slot(layout_[0]); }
  std::string Hex() { return kvtest::ToHex(Slot(), Field().Size); }
  bool GuardIntact() {
    const auto* g = static_cast<const uint8_t*>(buf_->Slot(layout_[1]));
    for (int i = 0; i < layout_[1].Size; ++i)
      if (g[i] != 0xAA) return false;
    return true;
  }

private:
  // Declared before buf_, so it is built first and destroyed last: the buffer made from these
  // fields never outlives them.
  kvtest::MemLayout layout_;
  std::unique_ptr<TKvMemBuffer> buf_;
};

struct StrCase {
  const char* entry;
  std::string text;
  const char* hex;  // the slot after the assignment
};

// Nothing but the slot is checked after AssignBufFromStr: a text that cannot be converted ends as
// zero. Integers must parse as a whole, so 12abc gives 0 and not 12.
TEST(KvMemCodec, TextToSlot) {
  // Overflow depends on the width: 70000 is 0x11170 and a smallint keeps 0x1170, bytes 70 11,
  // while 2147483648 in an integer field gives 0. Texts longer than the field are cut, so ABCDEFGH
  // in a 5-character slot keeps ABCDE, with the closing zero in the sixth byte. The row with an
  // embedded zero is read only up to it and stores -2.0.
  const StrCase cases[] = {
      {"X.F l", "70000", "70 11"},  // the low 16 bits
      {"X.F l", "-5", "FB FF"},
      {"X.F l", "$10", "10 00"},
      {"X.F l", "12abc", "00 00"},
      {"X.F l", "1.5", "00 00"},
      {"X.F i", "2147483647", "FF FF FF 7F"},
      {"X.F i", "2147483648", "00 00 00 00"},
      {"X.F a", "-2", "FE FF FF FF"},
      {"X.F e", "1099511627776", "00 00 00 00 00 01 00 00"},
      {"X.F b", "yes", "FF FF"},
      {"X.F b", "T", "FF FF"},
      {"X.F b", "1", "FF FF"},
      {"X.F b", "tRuE", "FF FF"},
      {"X.F b", "\xC4\xC0", "FF FF"},
      {"X.F b", "no", "00 00"},
      {"X.F b", "", "00 00"},
      {"X.F b", "maybe", "00 00"},
      {"X.F f", "1.5", "00 00 00 00 00 00 F8 3F"},
      {"X.F c", std::string("-2\0junk", 7), "00 00 00 00 00 00 00 C0"},
      {"X.F f", "abc", "00 00 00 00 00 00 00 00"},
      {"X.F d", "0001-01-01", "01 00 00 00"},
      {"X.F d", "2000-01-01", "08 24 0B 00"},  // day 730120
      {"X.F d", "2000-13-01", "00 00 00 00"},
      {"X.F v", "12:00:00", "00 2E 93 02"},  // 43 200 000 ms
      {"X.F v", "noon", "00 00 00 00"},
      {"X.F t", "0001-01-02 00:00:01", "00 00 00 D0 77 99 A4 41"},  // 2 * 86 400 000 + 1000 ms
      {"X.F 5", "ABCDEFGH", "41 42 43 44 45 00"},
      {"X.F 5", "AB", "41 42 00 00 00 00"},
      {"X.F 0", "ABC", "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " '" + c.text + "'");
    SlotFixture s(c.entry);
    AssignBufFromStr(s.Slot(), c.text, s.Field());
    EXPECT_EQ(s.Hex(), kvtest::ToHex(kvtest::Hex(c.hex)));
    EXPECT_TRUE(s.GuardIntact());
  }
}

TEST(KvMemCodec, ShortTextSlotIsAlwaysTerminated) {
  // Z as the size code gives 35 characters, so 35 of the 40 are kept and index 35 holds the
  // closing zero.
  SlotFixture s("X.F Z");
  AssignBufFromStr(s.Slot(), std::string(40, 'x'), s.Field());
  const auto* p = static_cast<const char*>(s.Slot());
  EXPECT_EQ(std::string(p), std::string(35, 'x'));
  EXPECT_EQ(p[35], '\0');
  EXPECT_TRUE(s.GuardIntact());
}

TEST(KvMemCodec, TextsIntoBlockSlots) {
  // These slots hold a pointer to a heap block instead of the characters, so a second assignment
  // has an old block to deal with. The 3 in s3 limits the length: hello is stored as hel.
  SlotFixture str("X.F s3");
  AssignBufFromStr(str.Slot(), "first", str.Field());
  AssignBufFromStr(str.Slot(), "hello", str.Field());  // the old block is freed
  EXPECT_EQ(SlotLongStr(str.Slot()), "hel");
  AssignBufFromStr(str.Slot(), "", str.Field());
  EXPECT_EQ(SlotBlock(str.Slot()), nullptr);

  SlotFixture memo("X.F m");
  AssignBufFromStr(memo.Slot(), "a long memo text", memo.Field());
  EXPECT_EQ(SlotBlobLength(memo.Slot()), 16);
  EXPECT_EQ(SlotBlobBytes(memo.Slot()), "a long memo text");
  EXPECT_EQ(SlotBlock(memo.Slot())[16], '\0');  // built from text: one closing zero

  SlotFixture blob("X.F o");
  SetSlotBlobBytes(blob.Slot(), "old");
  AssignBufFromStr(blob.Slot(), "text", blob.Field());  // nothing stored, the old block freed
  EXPECT_EQ(SlotBlock(blob.Slot()), nullptr);
  EXPECT_EQ(SlotBlobLength(blob.Slot()), 0);
  EXPECT_TRUE(blob.GuardIntact());
}

// A slot's own value, or a part of it, stored back into the same slot.
TEST(KvMemCodec, OwnValueAssignedBack) {
  SlotFixture str("X.F s10");
  AssignBufFromStr(str.Slot(), "abcdef", str.Field());
  // The argument is the tail cdef of the value being replaced. It may still lie in the old block,
  // so the assignment must be done reading it before that block is freed.
  AssignBufFromStr(str.Slot(), SlotLongStr(str.Slot()).substr(2), str.Field());
  EXPECT_EQ(SlotLongStr(str.Slot()), "cdef");

  SlotFixture memo("X.F m");
  AssignBufFromStr(memo.Slot(), "memo text", memo.Field());
  AssignBufFromStr(memo.Slot(), SlotBlobBytes(memo.Slot()).substr(5), memo.Field());
  EXPECT_EQ(SlotBlobBytes(memo.Slot()), "text");

  SlotFixture small("X.F 9");
  AssignBufFromStr(small.Slot(), "123456", small.Field());
  AssignBufFromStr(small.Slot(), SlotShortStr(small.Slot(), small.Field()).substr(1), small.Field());
  EXPECT_EQ(SlotShortStr(small.Slot(), small.Field()), "23456");
  // Index 5 held the last digit of 123456, byte 36, before the text moved down by one; it is now
  // the closing zero.
  EXPECT_EQ(small.Hex(), "32 33 34 35 36 00 00 00 00 00");
  EXPECT_TRUE(small.GuardIntact());
}

// A row whose hex is null is for a slot that holds a block pointer. Those bytes differ from run to
// run, so the content is read back through SlotText instead.
struct VarCase {
  const char* name;
  const char* entry;
  TVarRec value;
  bool ok;
  const char* hex;  // the slot afterwards; nullptr: checked by text
  const char* text = nullptr;
};

// AssignBufFromVar returns false and leaves the slot zero where AssignBufFromStr would wrap or
// cut: 70000 into a smallint fails instead of storing 70 11, and abcd into a 3-character text
// fails instead of keeping abc. Empty text, an empty Variant and Null succeed and store 0 in a
// number slot, so only the returned flag tells them from a refusal. Not every loss is refused: a
// date field drops the time of day.
TEST(KvMemCodec, ElementsConvertToTheSlotType) {
  // EncodeDate counts days from 1899-12-30 and gives 36526; the slot counts 0001-01-01 as day 1,
  // which adds 693594 and makes 730120. By the same sum -700000 would be day -6406, which is
  // refused.
  const TDateTime y2k = EncodeDate(2000, 1, 1);
  // Currency::FromRaw takes ten-thousandths: 120000 is 12 and goes into an integer, while 15000 is
  // 1.5, refused there but stored in a double. A char is read as text, so '7' stores 7 and not its
  // code 55.
  const VarCase cases[] = {
      {"int into smallint", "X.F l", TVarRec(int32_t{1234}), true, "D2 04"},
      {"int beyond smallint", "X.F l", TVarRec(int32_t{70000}), false, "00 00"},
      {"int64 smallint min", "X.F l", TVarRec(int64_t{-32768}), true, "00 80"},
      {"whole float", "X.F l", TVarRec(3.0), true, "03 00"},
      {"fraction refused", "X.F i", TVarRec(2.5), false, "00 00 00 00"},
      {"NaN refused", "X.F e", TVarRec(std::nan("")), false, "00 00 00 00 00 00 00 00"},
      {"whole currency", "X.F i", TVarRec(Currency::FromRaw(120000)), true, "0C 00 00 00"},
      {"currency fraction", "X.F i", TVarRec(Currency::FromRaw(15000)), false, "00 00 00 00"},
      {"int64 beyond integer", "X.F i", TVarRec(int64_t{1} << 40), false, "00 00 00 00"},
      {"int64 into largeint", "X.F e", TVarRec(int64_t{1} << 40), true, "00 00 00 00 00 01 00 00"},
      {"Boolean into integer", "X.F a", TVarRec(true), true, "FF FF FF FF"},
      {"text number", "X.F l", TVarRec(std::string("12")), true, "0C 00"},
      {"text no number", "X.F l", TVarRec(std::string("abc")), false, "00 00"},
      {"text out of range", "X.F l", TVarRec(std::string("70000")), false, "00 00"},
      {"empty text", "X.F i", TVarRec(std::string()), true, "00 00 00 00"},
      {"char", "X.F i", TVarRec('7'), true, "07 00 00 00"},
      {"Boolean", "X.F b", TVarRec(true), true, "FF FF"},
      {"int into Boolean", "X.F b", TVarRec(int32_t{5}), true, "FF FF"},
      {"yes word", "X.F b", TVarRec(std::string("Yes")), true, "FF FF"},
      {"no word", "X.F b", TVarRec(std::string("no")), true, "00 00"},
      {"other word", "X.F b", TVarRec(std::string("maybe")), false, "00 00"},
      {"currency by value", "X.F f", TVarRec(Currency::FromRaw(15000)), true, "00 00 00 00 00 00 F8 3F"},
      {"int into double", "X.F c", TVarRec(int32_t{-2}), true, "00 00 00 00 00 00 00 C0"},
      {"extended into double", "X.F f", TVarRec(1.5), true, "00 00 00 00 00 00 F8 3F"},
      {"extended beyond double", "X.F f", TVarRec(std::numeric_limits<Extended>::max()), false,
       "00 00 00 00 00 00 00 00"},
      {"date", "X.F d", TVarRec(static_cast<double>(y2k)), true, "08 24 0B 00"},
      {"date drops the time", "X.F d", TVarRec(y2k + 0.75), true, "08 24 0B 00"},
      {"before year 1", "X.F d", TVarRec(-700000.0), false, "00 00 00 00"},
      {"time of day", "X.F v", TVarRec(0.5), true, "00 2E 93 02"},
      {"date-time", "X.F t", TVarRec(Variant(TDateTime(-693592.0))), true, "00 00 00 00 70 99 A4 41"},
      {"date text", "X.F d", TVarRec(std::string("2000-01-01")), true, "08 24 0B 00"},
      {"no date text", "X.F d", TVarRec(std::string("someday")), false, "00 00 00 00"},
      {"Boolean into date", "X.F d", TVarRec(true), false, "00 00 00 00"},
      {"int into short text", "X.F 5", TVarRec(int32_t{42}), true, "34 32 00 00 00 00"},
      {"text too long", "X.F 3", TVarRec(std::string("abcd")), false, "00 00 00 00"},
      {"text into text-0", "X.F 0", TVarRec(int32_t{5}), false, "00"},
      {"wide text", "X.F 3", TVarRec(std::u16string(u"ab")), true, "61 62 00 00"},
      {"wide Korean text", "X.F 3", TVarRec(std::u16string(u"\uD55C")), true, "C7 D1 00 00"},
      // A character the code page (CP949) lacks is refused, not stored as '?'.
      {"wide text with an emoji", "X.F 3", TVarRec(std::u16string(u"\U0001F600")), false, "00 00 00 00"},
      {"Variant wide text with an accent", "X.F s", TVarRec(Variant(u"caf\u00E9")), false, nullptr, ""},
      {"pointer", "X.F i", TVarRec(static_cast<const void*>("x")), false, "00 00 00 00"},
      {"object", "X.F i", TVarRec(static_cast<TObject*>(nullptr)), false, "00 00 00 00"},
      {"empty Variant", "X.F i", TVarRec(Variant()), true, "00 00 00 00"},
      {"null Variant", "X.F l", TVarRec(Variant::Null()), true, "00 00"},
      {"Variant by value", "X.F l", TVarRec(Variant(int32_t{300})), true, "2C 01"},
      {"Variant out of range", "X.F l", TVarRec(Variant(int32_t{70000})), false, "00 00"},
      {"Variant wide text", "X.F i", TVarRec(Variant(u"12")), true, "0C 00 00 00"},
      {"Variant array", "X.F i", TVarRec(VarArrayOf({Variant(1)})), false, "00 00 00 00"},
      {"int into long text", "X.F s", TVarRec(int32_t{5}), true, nullptr, "5"},
      {"float into long text", "X.F s", TVarRec(2.5), true, nullptr, "2.5"},
      {"text into long text", "X.F s3", TVarRec(std::string("abc")), true, nullptr, "abc"},
      {"too long for long text", "X.F s3", TVarRec(std::string("abcd")), false, nullptr, ""},
      {"text into memo", "X.F m", TVarRec(std::string("memo")), true, nullptr, "memo"},
      {"text into blob", "X.F o", TVarRec(std::string("x")), false, nullptr, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotFixture s(c.entry);
    EXPECT_EQ(AssignBufFromVar(s.Slot(), c.value, s.Field()), c.ok);
    if (c.hex) EXPECT_EQ(s.Hex(), kvtest::ToHex(kvtest::Hex(c.hex)));
    else EXPECT_EQ(SlotText(s.Slot(), s.Field(), true), c.text);
    EXPECT_TRUE(s.GuardIntact());
  }
}

TEST(KvMemCodec, RefusedElementLeavesNoOldValue) {
  SlotFixture s("X.F s5");
  // The element table starts from zeroed slots, so it cannot show that a refusal also removes the
  // value already there. The text refused below has 8 characters against the 5 of s5; afterwards
  // the slot must still accept a new value.
  AssignBufFromStr(s.Slot(), "old", s.Field());
  EXPECT_FALSE(AssignBufFromVar(s.Slot(), TVarRec(std::string("too long")), s.Field()));
  EXPECT_EQ(SlotBlock(s.Slot()), nullptr);
  EXPECT_TRUE(AssignBufFromVariant(s.Slot(), Variant(std::string("new")), s.Field()));
  EXPECT_EQ(SlotLongStr(s.Slot()), "new");
}

// The setter writes the slot directly instead of going through a text or element conversion, so a
// row can hold awkward content such as a NaN date-time or a time of 86400000 ms, one past the
// day's last.
struct TextCase {
  const char* name;
  const char* entry;
  std::function<void(void*)> set;
  const char* fixed;
  const char* platform;  // without the fixed-format flag
};

// Zero in a date or time slot reads as no value, so midnight in a time field gives an empty text.
// An unusable date-time falls back to 1899-12-30, and there the flag shows: the fixed format
// appends 00:00:00, the other leaves it off. Doubles are rounded to six decimals, so -1e-9 becomes
// 0 without a minus sign.
TEST(KvMemCodec, SlotTexts) {
  // The short text row copies three letters without a terminator and relies on the fourth byte of
  // a fresh slot being zero. In the date-time row, 3723000 ms are 1 h 2 min 3 s.
  const TextCase cases[] = {
      {"smallint", "X.F l", [](void* s) { SlotSet<int16_t>(s, -7); }, "-7", "-7"},
      {"largeint", "X.F e", [](void* s) { SlotSet<int64_t>(s, INT64_MIN); }, "-9223372036854775808",
       "-9223372036854775808"},
      {"true", "X.F b", [](void* s) { SlotSet<int16_t>(s, 1); }, "Yes", "Yes"},
      {"false", "X.F b", [](void*) {}, "No", "No"},
      {"double", "X.F f", [](void* s) { SlotSet<double>(s, 1.0 / 3); }, "0.333333", "0.333333"},
      {"whole double", "X.F c", [](void* s) { SlotSet<double>(s, -2.0); }, "-2", "-2"},
      {"tiny double", "X.F f", [](void* s) { SlotSet<double>(s, -1e-9); }, "0", "0"},
      {"no date", "X.F d", [](void*) {}, "", ""},
      {"date", "X.F d", [](void* s) { SlotSet<int32_t>(s, 730120); }, "2000-01-01", "2000-01-01"},
      {"date out of range", "X.F d", [](void* s) { SlotSet<int32_t>(s, INT32_MAX); }, "", ""},
      {"time 0", "X.F v", [](void*) {}, "", ""},
      {"time", "X.F v", [](void* s) { SlotSet<int32_t>(s, 43200000 + 61000); }, "12:01:01", "12:01:01"},
      {"time past the day", "X.F v", [](void* s) { SlotSet<int32_t>(s, 86400000); }, "", ""},
      {"date-time", "X.F t", [](void* s) { SlotSet<double>(s, 730120 * 86400000.0 + 3723000); }, "2000-01-01 01:02:03",
       "2000-01-01 01:02:03"},
      {"date-time invalid", "X.F t", [](void* s) { SlotSet<double>(s, -1.0); }, "1899-12-30 00:00:00", "1899-12-30"},
      {"date-time NaN", "X.F t", [](void* s) { SlotSet<double>(s, std::nan("")); }, "1899-12-30 00:00:00",
       "1899-12-30"},
      {"short text", "X.F 3", [](void* s) { std::memcpy(s, "abc", 3); }, "abc", "abc"},
      {"null long text", "X.F s", [](void*) {}, "", ""},
      {"memo", "X.F m", [](void* s) { SetSlotBlobBytes(s, "note"); }, "note", "note"},
      {"blob", "X.F o", [](void* s) { SetSlotBlobBytes(s, "xx"); }, "Not Found", "Not Found"},
      {"graphic", "X.F g", [](void*) {}, "Not Found", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotFixture s(c.entry);
    c.set(s.Slot());
    EXPECT_EQ(SlotText(s.Slot(), s.Field(), true), c.fixed);
    EXPECT_EQ(SlotText(s.Slot(), s.Field(), false), c.platform);
  }
}

}  // namespace

namespace {

// Whether a keyword counts depends on the field's kind. Elsewhere it is converted as ordinary
// text, which yields 0 for TODAY in a date-time and for UNICOD in an integer.
TEST(KvMemCodec, DefaultExpressions) {
  int32_t today = 0, ms = 0;
  ASSERT_TRUE(DateTimeToSlotParts(Date(), today, ms));

  SlotFixture date("X.F d");
  AssignDefaultExpr(date.Slot(), "TODAY", date.Field());
  EXPECT_NEAR(SlotGet<int32_t>(date.Slot()), today, 1);  // a run across midnight moves it by one
  AssignDefaultExpr(date.Slot(), "now", date.Field());
  EXPECT_NEAR(SlotGet<int32_t>(date.Slot()), today, 1);
  AssignDefaultExpr(date.Slot(), "2000-01-01", date.Field());
  EXPECT_EQ(SlotGet<int32_t>(date.Slot()), 730120);

  SlotFixture stamp("X.F t");
  AssignDefaultExpr(stamp.Slot(), "NOW", stamp.Field());
  // Dividing by the milliseconds of a day gives today plus a fraction below 1; a run across
  // midnight can add 1 more, hence the tolerance of 2.
  EXPECT_NEAR(SlotGet<double>(stamp.Slot()) / 86400000.0, today, 2);
  AssignDefaultExpr(stamp.Slot(), "TODAY", stamp.Field());  // no date-time keyword: taken as text
  EXPECT_EQ(SlotGet<double>(stamp.Slot()), 0.0);

  SlotFixture code("X.F 8");
  AssignDefaultExpr(code.Slot(), "UNICOD", code.Field());
  // Copied out, because the next assignment overwrites the slot and the two codes have to be
  // compared.
  const std::string first(SlotShortStr(code.Slot(), code.Field()));
  EXPECT_EQ(first.size(), 8u);
  AssignDefaultExpr(code.Slot(), "UNICOD", code.Field());
  EXPECT_NE(SlotShortStr(code.Slot(), code.Field()), first);

  SlotFixture number("X.F i");
  AssignDefaultExpr(number.Slot(), "UNICOD", number.Field());
  EXPECT_EQ(SlotGet<int32_t>(number.Slot()), 0);
  AssignDefaultExpr(number.Slot(), "42", number.Field());
  EXPECT_EQ(SlotGet<int32_t>(number.Slot()), 42);
  AssignDefaultExpr(number.Slot(), "", number.Field());  // nothing to apply
  EXPECT_EQ(SlotGet<int32_t>(number.Slot()), 42);
}

}  // namespace
