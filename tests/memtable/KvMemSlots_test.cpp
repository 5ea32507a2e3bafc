/*
 * Checks the routines that read, write, copy, measure and free the field slots of a record buffer.
 * A layout built from short column strings gives the offsets and types, a TKvMemBuffer is sized
 * from it, and the slot routines then work on the memory that b.Slot(l[i]) returns. Long texts and
 * blobs sit in separate blocks that the slot points to, so the cases look at block pointers as
 * well as values. The AllTypes fixture covers sixteen column types at once, while the other cases
 * build small layouts or need none.
 */
#include "memtable/KvMemSlots.h"

#include <gtest/gtest.h>

#include "tests/memtable/MemTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// Column order matters, since the tests address slots by index: 0 to 11 are filled from text, 12
// and 13 receive blob bytes, and 14 and 15 stay empty.
class AllTypes : public ::testing::Test {
protected:
  kvtest::MemLayout l =
      kvtest::MakeMemLayout({"T.SI l", "T.IN i", "T.LI e", "T.BO b", "T.DO f", "T.CU c", "T.DA d", "T.TI v", "T.DT t",
                             "T.AI a", "T.SS 5", "T.ST s10", "T.BL o", "T.ME m", "T.FM r", "T.GR g"});

  void Fill(TKvMemBuffer& b) {
    const char* texts[] = {"-2",         "16909060", "1099511627776",       "true", "1.5", "-2",
                           "2000-01-01", "12:00:00", "2000-01-01 01:02:03", "7",    "abc", "hello"};
    for (size_t i = 0; i < std::size(texts); ++i) AssignBufFromStr(b.Slot(l[i]), texts[i], l[i]);
    // The length is passed because the value starts with a zero byte; built from the bare literal,
    // the string would be empty.
    SetSlotBlobBytes(b.Slot(l[12]), std::string("\0\1\2", 3));
    AssignBufFromStr(b.Slot(l[13]), "memo", l[13]);
  }
  // The buffer's bytes with every pointer written as zero.
  kvtest::Bytes Masked(const TKvMemBuffer& b) {
    // Block addresses differ between buffers and runs, so they are zeroed in a copy before a
    // byte-by-byte comparison.
    kvtest::Bytes bytes(b.Data(), b.Data() + b.Size());
    for (const auto& f : l.fields)
      if (IsPointerType(f->FieldType)) std::fill_n(bytes.begin() + f->Offset, SIZECHAR, 0);
    return bytes;
  }
};

TEST_F(AllTypes, GoldenRecordBuffer) {
  ASSERT_EQ(SIZECHAR, 8) << "the golden buffer is laid out for 64-bit pointers";
  TKvMemBuffer b(l.fields, l.recordSize);
  Fill(b);
  EXPECT_EQ(kvtest::ToHex(Masked(b)), kvtest::ToHex(kvtest::Golden("memrec_all_types.hex")));
  EXPECT_EQ(SlotLongStr(b.Slot(l[11])), "hello");
  EXPECT_EQ(SlotBlobBytes(b.Slot(l[12])), std::string("\0\1\2", 3));
  EXPECT_EQ(SlotBlobBytes(b.Slot(l[13])), "memo");
  EXPECT_EQ(SlotBlock(b.Slot(l[14])), nullptr);
}

TEST_F(AllTypes, CopyIsDeepAndClearFreesTheBlocks) {
  TKvMemBuffer a(l.fields, l.recordSize), b(l.fields, l.recordSize);
  Fill(a);
  AssignBufFromStr(b.Slot(l[11]), "replaced", l[11]);  // the target's old text is freed
  b.Assign(a);
  EXPECT_EQ(Masked(a), Masked(b));
  // The masked comparison would also pass if both buffers shared their blocks, so the addresses
  // themselves must differ.
  for (size_t i : {11u, 12u, 13u}) EXPECT_NE(SlotBlock(a.Slot(l[i])), SlotBlock(b.Slot(l[i])));
  AssignBufFromStr(a.Slot(l[11]), "changed", l[11]);
  SetSlotBlobBytes(a.Slot(l[13]), "other");
  EXPECT_EQ(SlotLongStr(b.Slot(l[11])), "hello");
  EXPECT_EQ(SlotBlobBytes(b.Slot(l[13])), "memo");
  b.Assign(b);  // copying onto itself keeps the values
  EXPECT_EQ(SlotLongStr(b.Slot(l[11])), "hello");
  b.Clear();
  EXPECT_TRUE(IsBufEmpty(b.Data(), b.Size()));
}

TEST(KvMemSlots, BlockCopiesOfEmptySources) {
  auto l = kvtest::MakeMemLayout({"X.S s", "X.M m"});
  TKvMemBuffer src(l.fields, l.recordSize), dst(l.fields, l.recordSize);
  AssignBufFromStr(dst.Slot(l[0]), "x", l[0]);
  SetSlotBlobBytes(dst.Slot(l[1]), "y");
  SetSlotBlock(src.Slot(l[0]), AllocSlotBlock(1));  // a set but empty text
  // The target's "x" must give way to a null pointer, not to a block holding an empty text.
  CopyLongString(src.Slot(l[0]), dst.Slot(l[0]));
  EXPECT_EQ(SlotBlock(dst.Slot(l[0])), nullptr);
  SetSlotBlobLength(src.Slot(l[1]), 5);  // a length without a block
  CopyBlobField(src.Slot(l[1]), dst.Slot(l[1]));
  EXPECT_EQ(SlotBlock(dst.Slot(l[1])), nullptr);
  EXPECT_EQ(SlotBlobLength(dst.Slot(l[1])), 0);
}

TEST(KvMemSlots, SlotsTakeTheirOwnBytesBack) {
  auto l = kvtest::MakeMemLayout({"X.O o", "X.S 5"});
  TKvMemBuffer b(l.fields, l.recordSize);
  SetSlotBlobBytes(b.Slot(l[0]), "abcdef");
  // The new value comes from the slot being overwritten: "abcdef" from index 3 is "def", which
  // must survive the replacement of the old value.
  SetSlotBlobBytes(b.Slot(l[0]), SlotBlobBytes(b.Slot(l[0])).substr(3));
  EXPECT_EQ(SlotBlobBytes(b.Slot(l[0])), "def");
  SetSlotShortStr(b.Slot(l[1]), l[1], "vwxyz");
  SetSlotShortStr(b.Slot(l[1]), l[1], SlotShortStr(b.Slot(l[1]), l[1]).substr(2));
  EXPECT_EQ(SlotShortStr(b.Slot(l[1]), l[1]), "xyz");
  // The slot has six bytes for five characters. The shorter text must clear the rest of "vwxyz",
  // or y and z would still stand at offsets 3 and 4.
  EXPECT_EQ(kvtest::ToHex(b.Slot(l[1]), l[1].Size), "78 79 7A 00 00 00");
}

TEST(KvMemSlots, KillBufKeepsTheLengthWord) {
  auto l = kvtest::MakeMemLayout({"X.O o"});
  TKvMemBuffer b(l.fields, l.recordSize);
  SetSlotBlobBytes(b.Slot(l[0]), "abc");
  KillBuf(b.Slot(l[0]));
  EXPECT_EQ(SlotBlock(b.Slot(l[0])), nullptr);
  // Only the pointer is reset, so after KillBuf the length does not tell whether a block exists.
  EXPECT_EQ(SlotBlobLength(b.Slot(l[0])), 3);
  KillBuf(b.Slot(l[0]));  // nothing to free
}

TEST(KvMemSlots, EmptyBuffers) {
  const uint8_t bytes[] = {0, 0, 1};
  EXPECT_TRUE(IsBufEmpty(bytes, 2));
  EXPECT_FALSE(IsBufEmpty(bytes, 3));
  EXPECT_TRUE(IsBufEmpty(bytes, 0));
  EXPECT_TRUE(IsBufEmpty(nullptr, -1));
}

TEST(KvMemSlots, StoredSizesFollowTheImageRules) {
  auto l =
      kvtest::MakeMemLayout({"X.A l", "X.B b", "X.C i", "X.D e", "X.E f", "X.F t", "X.G Z", "X.H s", "X.I o", "X.J m"});
  const std::string longText(40, 'q');
  // Here map is the expected map byte and value the expected size in bytes. Long text and memo
  // give 4 in the map and 4 plus their length as size, so "hello" takes 9. "-0" has its sign bit
  // set yet counts as empty, and 40 characters in the Z column count as 35.
  struct {
    size_t field;
    const char* text;  // nullptr: the empty value
    int map;
    int value;
  } cases[] = {
      {0, "5", 2, 2},     {1, "yes", 2, 2},   {2, "-1", 4, 4},
      {3, "1", 8, 8},     {4, "0.5", 8, 8},   {4, "-0", 0, 0},
      {5, nullptr, 0, 0}, {6, "abc", 3, 3},   {6, longText.c_str(), 35, 35},
      {7, "hello", 4, 9}, {7, nullptr, 0, 0}, {9, "memo", 4, 8},
      {9, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    TKvMemBuffer b(l.fields, l.recordSize);
    if (c.text) AssignBufFromStr(b.Slot(l[c.field]), c.text, l[c.field]);
    EXPECT_EQ(StoredMapByte(b.Slot(l[c.field]), l[c.field]), c.map);
    EXPECT_EQ(StoredValueSize(b.Slot(l[c.field]), l[c.field]), c.value);
  }

  TKvMemBuffer b(l.fields, l.recordSize);
  EXPECT_EQ(CalcStoredSize(b.Data(), l.fields), 10);  // an empty record is its map
  AssignBufFromStr(b.Slot(l[2]), "7", l[2]);
  AssignBufFromStr(b.Slot(l[7]), "abc", l[7]);
  SetSlotBlobBytes(b.Slot(l[8]), std::string("\0\0", 2));
  TKvMemRecord rec;
  rec.Data = b.Data();
  CalcRecSize(rec, l.fields);
  // The map takes 10, the integer 4, the text 4 + 3 and the blob 4 + 2, together 27; zero bytes in
  // a blob count like others.
  EXPECT_EQ(rec.StoredSize, 10 + 4 + (4 + 3) + (4 + 2));
  rec.Status = vusAbsent;
  // No size calculation could give -5, so finding it unchanged shows that an absent record is
  // skipped.
  rec.StoredSize = -5;
  CalcRecSize(rec, l.fields);
  EXPECT_EQ(rec.StoredSize, -5);
}

TEST(KvMemSlots, SmallRoutines) {
  EXPECT_EQ(_if(true, 1, 2), 1);
  EXPECT_EQ(_if(false, std::string("a"), std::string("b")), "b");
  EXPECT_EQ(vSpaceToChar("FIRST NAME X", '_'), "FIRST_NAME_X");
  EXPECT_EQ(SafeStrLen(nullptr), 0);
  EXPECT_EQ(SafeStrLen("abc"), 3);

  const std::string text = "a\t\tbc";
  // Positions count from 1: the tab after "a" is at 2, so the next item starts at 3, where the
  // second tab gives an empty item.
  int32_t pos = 1;
  EXPECT_EQ(NextTabItem(text, pos), "a");
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(NextTabItem(text, pos), "");
  EXPECT_EQ(NextTabItem(text, pos), "bc");
  EXPECT_GT(pos, static_cast<int32_t>(text.size()));
  EXPECT_EQ(NextTabItem(text, pos), "");
}

}  // namespace
