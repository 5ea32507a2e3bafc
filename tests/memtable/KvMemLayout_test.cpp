/*
 * Checks how the text that describes a record's fields is read and written. Single entries go
 * through ParseLayoutEntry, whole texts through ParseLayout, and the last test sends LayoutEntry's
 * output back through the parser. An entry is a name, a blank and a type code, and in a whole text
 * a FieldSeparator has to follow it. The expected numbers pin byte sizes and running offsets, so a
 * change to a type's width shows up here first.
 */
#include "memtable/KvMemLayout.h"

#include <gtest/gtest.h>

#include "tests/memtable/MemTestSupport.h"
#include "memtable/KvMemConst.h"

using namespace kv;

namespace {

struct EntryCase {
  const char* entry;
  const char* table;
  const char* name;
  TKvMemFieldType type;
  int length;
  int size;
  int numeric;
};

TEST(KvMemLayout, EntriesGiveTypeLengthSizeAndNumericFlag) {
  // A name without a table gets XXX, and the first point splits the rest, so A.B.C is table A,
  // field B.C. A short text's length is one base-36 digit: A means 10 and takes 11 bytes, Z means
  // 35 and takes 36. A bare s means 100.
  const EntryCase cases[] = {
      {"XXX.NAME s", "XXX", "NAME", vftString, 100, SIZECHAR, 0},
      {"XXX.CITY s60", "XXX", "CITY", vftString, 60, SIZECHAR, 0},
      {"NOTE s20", "XXX", "NOTE", vftString, 20, SIZECHAR, 0},
      {"T.BIG s65535", "T", "BIG", vftString, 65535, SIZECHAR, 0},
      {"A.B.C l", "A", "B.C", vftSmallInt, 0, 2, 1},
      {"T.S A", "T", "S", vftSmallStr, 10, 11, 0},
      {"T.S 0", "T", "S", vftSmallStr, 0, 1, 0},
      {"T.S 9", "T", "S", vftSmallStr, 9, 10, 0},
      {"T.S Z", "T", "S", vftSmallStr, 35, 36, 0},
      {"T.F i", "T", "F", vftInteger, 0, 4, 1},
      {"T.F e", "T", "F", vftLargeInt, 0, 8, 1},
      {"T.F b", "T", "F", vftBoolean, 0, 2, 0},
      {"T.F f", "T", "F", vftDouble, 0, 8, 1},
      {"T.F c", "T", "F", vftCurrency, 0, 8, 1},
      {"T.F d", "T", "F", vftDate, 0, 4, 0},
      {"T.F v", "T", "F", vftTime, 0, 4, 0},
      {"T.F t", "T", "F", vftDateTime, 0, 8, 0},
      {"T.F a", "T", "F", vftAutoInc, 0, 4, 1},
      {"T.F o", "T", "F", vftBlob, 0, SIZECHAR + 4, 0},
      {"T.F m", "T", "F", vftMemo, 0, SIZECHAR + 4, 0},
      {"T.F r", "T", "F", vftFmtMemo, 0, SIZECHAR + 4, 0},
      {"T.F g", "T", "F", vftGraphic, 0, SIZECHAR + 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TKvMemField f;
    ASSERT_TRUE(ParseLayoutEntry(c.entry, f));
    EXPECT_EQ(f.TableName, c.table);
    EXPECT_EQ(f.Name, c.name);
    EXPECT_EQ(f.FieldType, c.type);
    EXPECT_EQ(f.Length, c.length);
    EXPECT_EQ(f.Size, c.size);
    EXPECT_EQ(f.Numeric, c.numeric);
  }
}

TEST(KvMemLayout, OffsetsAndRecordSize) {
  auto l = kvtest::MakeMemLayout({"XXX.A l", "XXX.B i", "XXX.C t"});
  ASSERT_EQ(l.fields.size(), 3u);
  // Fields are packed without alignment padding: l takes 2 bytes, so the 4-byte i starts at 2 and
  // the 8-byte t at 6, which ends the record at 14.
  EXPECT_EQ(l[0].Offset, 0);
  EXPECT_EQ(l[1].Offset, 2);
  EXPECT_EQ(l[2].Offset, 6);
  EXPECT_EQ(l.recordSize, 14);

  // Pointer slots are one pointer wide, blob kinds add the 32-bit length.
  EXPECT_EQ(SIZECHAR, static_cast<int>(sizeof(void*)));
  // Code 3 is a short text in 4 bytes, so O starts at SIZECHAR + 4. O takes SIZECHAR + 4 itself,
  // and the 2 bytes of B close the record.
  auto p = kvtest::MakeMemLayout({"X.S s", "X.K 3", "X.O o", "X.B b"});
  EXPECT_EQ(p[1].Offset, SIZECHAR);
  EXPECT_EQ(p[2].Offset, SIZECHAR + 4);
  EXPECT_EQ(p[3].Offset, 2 * SIZECHAR + 8);
  EXPECT_EQ(p.recordSize, 2 * SIZECHAR + 10);
}

TEST(KvMemLayout, ExtraEntriesAfterTheCountAreNotRead) {
  TKvMemFieldInfos fields;
  int32_t size = -1;
  std::string error;
  ASSERT_TRUE(ParseLayout(kvtest::LayoutText({"X.A i", "X.B i"}), 1, fields, size, error));
  EXPECT_EQ(fields.size(), 1u);
  EXPECT_EQ(size, 4);
}

TEST(KvMemLayout, MalformedLayoutsAreRefused) {
  const std::string sep(1, FieldSeparator);
  const std::string cases[] = {
      "X.A i",             // no separator
      "X.A" + sep,         // no blank
      "X.A " + sep,        // no letter
      "X.A z" + sep,       // unlisted lower-case letter
      "X.A [" + sep,       // past "Z": would be a text of 36
      "X.A /" + sep,       // below "0"
      "X.A \x80" + sep,    // high byte
      "X.A i4" + sep,      // trailing characters after a letter
      "X.A Bx" + sep,      // trailing characters after a short-text letter
      "X.A s65536" + sep,  // long-text length beyond 16 bits
      "X.A s99999999999999999999" + sep,
      "X.A s1x" + sep,  // digits only after "s"
      "X.A s-1" + sep,
      "X. i" + sep,  // empty name
      " i" + sep,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TKvMemFieldInfos fields;
    int32_t size = -1;
    std::string error;
    EXPECT_FALSE(ParseLayout(text, 1, fields, size, error));
    // A refusal gives the same message whatever the cause and resets the outputs: size went in as
    // -1 and must come out as 0.
    EXPECT_EQ(error, _V_FLDDEF);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(size, 0);
  }
  // A good first entry does not survive a bad second one.
  TKvMemFieldInfos fields;
  int32_t size = 0;
  std::string error;
  EXPECT_FALSE(ParseLayout("X.A i" + sep + "X.B i", 2, fields, size, error));
  EXPECT_TRUE(fields.empty());
  // A negative count is refused too, not read as "no entries".
  EXPECT_FALSE(ParseLayout("", -1, fields, size, error));
}

TEST(KvMemLayout, EntriesReadBackThroughTheParser) {
  struct {
    TKvMemFieldType type;
    int length;
    const char* entry;
  } cases[] = {
      {vftSmallInt, 0, "XXX.FIRST_NAME l"},  {vftSmallStr, 0, "XXX.FIRST_NAME 0"},
      {vftSmallStr, 10, "XXX.FIRST_NAME A"}, {vftSmallStr, 35, "XXX.FIRST_NAME Z"},
      {vftString, 60, "XXX.FIRST_NAME s60"}, {vftMemo, 0, "XXX.FIRST_NAME m"},
      {vftUnknown, 0, "XXX.FIRST_NAME s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string entry = LayoutEntry("FIRST NAME", c.type, c.length);
    // LayoutEntry supplies the table XXX, turns the blank in the name into "_" and appends the
    // separator.
    EXPECT_EQ(entry, std::string(c.entry) + FieldSeparator);
    TKvMemField f;
    // ParseLayoutEntry takes an entry without its separator, so the last character is cut off.
    ASSERT_TRUE(ParseLayoutEntry(entry.substr(0, entry.size() - 1), f));
    // An unknown type does not survive the round trip: it is written as a bare s, which reads back
    // as vftString with length 100.
    EXPECT_EQ(f.FieldType, c.type == vftUnknown ? vftString : c.type);
    EXPECT_EQ(f.Length, c.type == vftUnknown ? 100 : c.length);
  }
}

}  // namespace
