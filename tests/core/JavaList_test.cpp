/*
 * Checks a list of named, typed values and its big-endian stream format, which starts with a total
 * size and an item count. Most tests compare saved bytes with hand-written or stored ones, or load
 * such bytes back. Loading goes in two steps: CheckEnd tells whether the whole stream has arrived
 * and leaves the position behind the size word, and LoadFromStream reads on from there. Damaged
 * input has to end in a read error with the items before the fault kept. The last part dumps
 * dataset records in a related format.
 */
#include "core/JavaList.h"

#include <gtest/gtest.h>

#include <string>

#include "core/JavaUtils.h"
#include "core/KvBase.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::Hex;
using kvtest::Load;
using kvtest::ToHex;

namespace {

// Returns the whole stream, size word included.
Bytes Saved(const TkvjvList& l) {
  TMemoryStream m;
  l.SaveToStream(m);
  return kvtest::StreamBytes(m);
}

// One item of every type, as jvlist_all_types.hex has them.
void FillAll(TkvjvList& l) {
  l.WriteString("S", "hi");
  l.WriteInt("I", -1);
  l.WriteBoolean("B", true);
  l.WriteDouble("D", 1.0);
  TMemoryStream x;
  uint8_t xb[] = {0xAB, 0x00};
  x.WriteBuffer(xb, 2);
  l.WriteStream("X", x);
  // The two halves differ, so swapped 32-bit words would show in the saved bytes.
  l.WriteInt64("L", 0x0000000100000002LL);
  l.WriteByte("Y", 7);
}

// Loads a whole list stream as a receiver does: size word checked, then the
// items from offset 4.
void Receive(TkvjvList& l, const Bytes& b) {
  TMemoryStream m;
  Load(m, b);
  int32_t size = 0;
  // This has to come before the load, as it leaves the position at 4. A failed ASSERT leaves only
  // this helper, so the calling test runs on with an unfilled list.
  ASSERT_TRUE(TkvjvList::CheckEnd(m, size));
  ASSERT_EQ(size, static_cast<int32_t>(b.size()));
  l.LoadFromStream(m);
}

}  // namespace

TEST(JavaList, EmptyAndOneIntegerListsSaveAsDocumented) {
  TkvjvList l;
  // The size word counts itself: 4 bytes of size and 4 of item count make 8.
  EXPECT_EQ(ToHex(Saved(l)), "00 00 00 08 00 00 00 00");
  l.WriteInt("N", 1);
  // Size 18 is hex 12: 4 for the size, 4 for the count, 4 for the name length, 1 for the name, 1
  // for the type code and 4 for the value.
  EXPECT_EQ(ToHex(Saved(l)), "00 00 00 12 00 00 00 01 00 00 00 01 4E 00 00 00 00 01");
}

TEST(JavaList, EveryTypeSavesByHandWrittenBytesAndLoadsBack) {
  TkvjvList l;
  FillAll(l);
  // Comparing with stored bytes catches a mistake that saving and loading share, which a plain
  // round trip would let pass.
  EXPECT_EQ(Saved(l), kvtest::Golden("jvlist_all_types.hex"));

  TkvjvList back;
  Receive(back, kvtest::Golden("jvlist_all_types.hex"));
  ASSERT_EQ(back.Count(), 7);
  const TkvjvList::TListType types[] = {TkvjvList::stString, TkvjvList::stInteger, TkvjvList::stBoolean,
                                        TkvjvList::stDouble, TkvjvList::stStream,  TkvjvList::stInt64,
                                        TkvjvList::stByte};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(back.Getnames(i), l.Getnames(i));
    EXPECT_EQ(back.DataType(i), types[i]) << i;
  }
  EXPECT_EQ(back.ReadString("S", ""), "hi");
  EXPECT_EQ(back.ReadInt("I", 0), -1);
  EXPECT_TRUE(back.ReadBoolean("B", false));
  EXPECT_EQ(back.ReadDouble("D", 0), 1.0);
  EXPECT_EQ(back.ReadInt64("L", 0), 0x0000000100000002LL);
  EXPECT_EQ(back.ReadByte("Y", 0), 7);
  // Item 4 is the stream with its two bytes; a type that is not a stream, like the integer at 1,
  // reports 0.
  EXPECT_EQ(back.DataSize(4), 2);
  EXPECT_EQ(back.DataSize(1), 0);
  TMemoryStream out;
  out.WriteUInt8(0x11);
  back.ReadStream("x", out);  // names match in any case; bytes go at the position
  EXPECT_EQ(ToHex(kvtest::StreamBytes(out)), "11 AB 00");
  EXPECT_EQ(Saved(back), kvtest::Golden("jvlist_all_types.hex"));
}

TEST(JavaList, WireCodesMapBothWays) {
  // Indexed by the enum's value, with the code on the wire as the entry. The two orders differ:
  // the integer type has value 1 but travels as 0.
  const uint8_t codes[] = {4, 0, 3, 2, 5, 1, 6};
  for (int t = 0; t <= TkvjvList::stByte; ++t) {
    auto type = static_cast<TkvjvList::TListType>(t);
    EXPECT_EQ(ListTypeToByte(type), codes[t]);
    EXPECT_EQ(ByteToListType(codes[t]), type);
  }
  // 7 is the first value past the known ones, in both directions.
  EXPECT_THROW(ByteToListType(7), EConvertError);
  EXPECT_THROW(ListTypeToByte(static_cast<TkvjvList::TListType>(7)), EConvertError);
}

TEST(JavaList, BooleanByteOtherThanOneLoadsAsFalse) {
  TkvjvList l;
  // Size 15 covers the size and count words, the name length, the name B, code 3 and the value
  // byte 02. The read below passes true as its default, so false can come only from the stored
  // item.
  Receive(l, Hex("00 00 00 0F 00 00 00 01 00 00 00 01 42 03 02"));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.DataType(0), TkvjvList::stBoolean);
  EXPECT_FALSE(l.ReadBoolean("B", true));
}

TEST(JavaList, DuplicateNamesOnLoadFollowUnique) {
  TkvjvList src;
  // The source list is not unique, so it keeps both spellings of the name and the stream really
  // holds a duplicate.
  src.WriteInt("K", 1);
  src.WriteString("k", "two");
  Bytes b = Saved(src);

  TkvjvList plain;
  Receive(plain, b);
  ASSERT_EQ(plain.Count(), 2);
  EXPECT_EQ(plain.ReadInt("K", 0), 1);  // the first of that name

  TkvjvList unique(true);
  unique.WriteByte("other", 9);
  Receive(unique, b);  // not cleared first
  ASSERT_EQ(unique.Count(), 2);
  // The first K was added and the second, k, replaced its value: the name keeps its first spelling
  // while type and value are those of the later item. The entry that was there before stays at
  // index 0.
  EXPECT_EQ(unique.Getnames(1), "K");
  EXPECT_EQ(unique.DataType("K"), TkvjvList::stString);
  EXPECT_EQ(unique.ReadString("K", ""), "two");
}

TEST(JavaList, CheckEndWaitsForTheWholeStream) {
  TkvjvList l;
  l.WriteInt("N", 1);
  Bytes b = Saved(l);
  ASSERT_EQ(b.size(), 18u);
  TMemoryStream m;
  // An unlikely start value shows that the size is left alone as long as the size word itself is
  // incomplete.
  int32_t size = -7;
  Load(m, Bytes(b.begin(), b.begin() + 3));
  EXPECT_FALSE(TkvjvList::CheckEnd(m, size));
  EXPECT_EQ(size, -7);
  // Ten bytes hold the size word but not the whole stream: the answer is still false, yet the
  // size, 18, is already reported so that a caller knows how much to wait for.
  Load(m, Bytes(b.begin(), b.begin() + 10));
  EXPECT_FALSE(TkvjvList::CheckEnd(m, size));
  EXPECT_EQ(size, 18);
  EXPECT_EQ(m.Position(), 4);
  Load(m, b);
  EXPECT_TRUE(TkvjvList::CheckEnd(m, size));
  EXPECT_EQ(m.Position(), 4);
}

TEST(JavaList, WritesReuseNamesOnlyWhenUnique) {
  TkvjvList unique(true), plain;
  for (TkvjvList* l : {&unique, &plain}) {
    l->WriteInt("a", 1);
    l->WriteString("A", "x");
  }
  // Names are compared without regard to case, so the second write replaces both type and value of
  // the first.
  ASSERT_EQ(unique.Count(), 1);
  EXPECT_EQ(unique.Getnames(0), "a");
  EXPECT_EQ(unique.DataType(0), TkvjvList::stString);
  EXPECT_EQ(plain.Count(), 2);
  EXPECT_EQ(plain.ReadInt("A", 0), 1);

  for (TkvjvList* l : {&unique, &plain}) {
    // A blank name is refused whether or not the list is unique, and before anything is added.
    EXPECT_EQ(kvtest::ErrorOf([&] { l->WriteInt("", 1); }), "name can not be blank");
    TMemoryStream s;
    EXPECT_EQ(kvtest::ErrorOf([&] { l->WriteStream("", s); }), "name can not be blank");
  }
  EXPECT_EQ(plain.Count(), 2);
}

TEST(JavaList, ReadsConvertOrFallBack) {
  TkvjvList l;
  l.WriteInt("n", 5);
  l.WriteString("t", "12");
  // A stored value is converted to the type asked for; the default is used only when the name is
  // missing.
  EXPECT_EQ(l.ReadString("n", "d"), "5");
  EXPECT_EQ(l.ReadInt("t", 0), 12);
  EXPECT_EQ(l.ReadDouble("n", 0), 5.0);
  EXPECT_EQ(l.ReadInt("none", 42), 42);
  EXPECT_EQ(l.ReadString("none", "dflt"), "dflt");
  EXPECT_TRUE(l.ReadBoolean("none", true));
  EXPECT_EQ(l.ReadByte("none", 3), 3);
  EXPECT_EQ(l.ReadInt64("none", -9), -9);

  TMemoryStream out;
  l.ReadStream("none", out);
  EXPECT_EQ(out.Size(), 0);
  // Streams are the exception: any other type is refused instead of being converted. A missing
  // name above simply leaves the target as it was.
  EXPECT_EQ(kvtest::ErrorOf([&] { l.ReadStream("n", out); }), "Type mismatch to read Stream");
  EXPECT_THROW(l.ReadStream("n", out), KvException);
}

TEST(JavaList, IndexErrorsAreTheStringListOnes) {
  TkvjvList l;
  l.WriteInt("a", 1);
  // A name that is not found becomes index -1, which then fails the ordinary index check.
  EXPECT_EQ(kvtest::ErrorOf([&] { l.DataType("missing"); }), "List index out of bounds (-1)");
  EXPECT_THROW(l.DataType("missing"), EStringListError);
  EXPECT_THROW(l.GetItems(1), EStringListError);
  EXPECT_THROW(l.Getnames(-1), EStringListError);
  EXPECT_THROW(l.Delete(1), EStringListError);
  EXPECT_EQ(l.Count(), 1);
}

TEST(JavaList, DeleteCopyAndMove) {
  TkvjvList a, b(true);
  a.WriteInt("x", 1);
  a.WriteInt("y", 2);
  a.WriteInt("x", 3);
  b.WriteInt("x", 0);
  // Copying appends, so the one item in b and the three from a make 4, with the name x there three
  // times although b is unique.
  a.CopyTo(b);  // no Unique check on the target
  EXPECT_EQ(b.Count(), 4);
  EXPECT_EQ(a.Count(), 3);
  *a.GetPItems(0) = Variant(int32_t{10});
  // Index 1 in b is the copy of a's first item, which has just been changed to 10 in a.
  EXPECT_EQ(b.GetItems(1).AsInteger(), 1);  // copies, not shared

  // Only the first match goes, in any case: y and the second x, with value 3, remain.
  a.Delete("X");
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Getnames(0), "y");
  // An unknown name is ignored here, while a bad index throws.
  a.Delete("absent");
  a.Delete(0);
  EXPECT_EQ(a.ReadInt("x", 0), 3);

  TkvjvList c;
  // Moving empties the source and keeps the order, duplicates included.
  b.MoveTo(c);
  EXPECT_EQ(b.Count(), 0);
  ASSERT_EQ(c.Count(), 4);
  EXPECT_EQ(c.Getnames(3), "x");
  EXPECT_EQ(c.GetItems(3).AsInteger(), 3);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(JavaList, EveryTruncationFailsCleanly) {
  const Bytes all = kvtest::Golden("jvlist_all_types.hex");
  // Cuts the stream at every length from just after the size word to one byte short of the end.
  // Each cut leaves at least the last item incomplete, so fewer than 7 may be loaded.
  for (size_t n = 4; n < all.size(); ++n) {
    TMemoryStream m;
    Load(m, Bytes(all.begin(), all.begin() + static_cast<ptrdiff_t>(n)));
    m.SetPosition(4);
    TkvjvList l;
    EXPECT_THROW(l.LoadFromStream(m), EReadError) << "cut at " << n;
    EXPECT_LT(l.Count(), 7);
  }
}

TEST(JavaList, CorruptCountsAndCodesFailCleanly) {
  struct Case {
    const char* name;
    const char* body;  // after the size word
    int kept;          // items read before the fault
  };
  // Most bodies vary one sound item, 00 00 00 01 41 06 01: name length 1, name A, byte type, value
  // 1. Where such an item comes before the fault, it has to stay in the list. The huge counts must
  // end in a read error like the others, not in a failed allocation.
  const Case cases[] = {
      {"negative item count", "FF FF FF FF", 0},
      {"count beyond items", "00 00 00 02  00 00 00 01 41 06 01", 1},
      {"huge item count", "7F FF FF FF  00 00 00 01 41 06 01", 1},
      {"negative name length", "00 00 00 01  FF FF FF FE 41 06 01", 0},
      {"name past end", "00 00 00 01  00 00 01 00 41 06 01", 0},
      {"huge name length", "00 00 00 01  7F FF FF FF 41", 0},
      {"wire code 7", "00 00 00 02  00 00 00 01 41 06 01  00 00 00 01 42 07 01", 1},
      {"wire code FF", "00 00 00 01  00 00 00 01 41 FF", 0},
      {"negative string", "00 00 00 01  00 00 00 01 41 04 80 00 00 00", 0},
      {"string past end", "00 00 00 01  00 00 00 01 41 04 00 00 00 05 61", 0},
      {"negative stream count", "00 00 00 01  00 00 00 01 41 05 FF FF FF FF", 0},
      {"stream past end", "00 00 00 01  00 00 00 01 41 05 00 00 00 03 01 02", 0},
      {"huge stream count", "00 00 00 01  00 00 00 01 41 05 7F FF FF FF 01", 0},
      {"int64 short", "00 00 00 01  00 00 00 01 41 01 00 00 00 00", 0},
  };
  for (const Case& c : cases) {
    // The size word can stay zero, since the load starts behind it and does not rely on it.
    Bytes b = Hex("00 00 00 00");
    Bytes body = Hex(c.body);
    b.insert(b.end(), body.begin(), body.end());
    TMemoryStream m;
    Load(m, b);
    m.SetPosition(4);
    TkvjvList l;
    EXPECT_THROW(l.LoadFromStream(m), EReadError) << c.name;
    EXPECT_EQ(l.Count(), c.kept) << c.name;
  }
  // A blank name from outside is refused like a blank name from the caller.
  TMemoryStream m;
  // Apart from the name length of 0 this stream is sound, with a size of 14 that fits, so the
  // error comes from the name check and not from a short read.
  Load(m, Hex("00 00 00 0E 00 00 00 01 00 00 00 00 06 01"));
  m.SetPosition(4);
  TkvjvList l;
  EXPECT_EQ(kvtest::ErrorOf([&] { l.LoadFromStream(m); }), "name can not be blank");
}

TEST(JavaList, FieldTypesMapToDumpCodes) {
  for (TFieldType t : {ftString, ftFixedChar, ftWideString, ftMemo, ftDate, ftTime, ftDateTime, ftGuid, ftTimeStamp,
                       ftUnknown, ftFixedWideChar, ftWideMemo, ftOraTimeStamp, ftOraInterval})
    EXPECT_EQ(FieldTypeToByte(t), 4) << t;
  for (TFieldType t : {ftSmallint, ftInteger, ftWord, ftAutoInc}) EXPECT_EQ(FieldTypeToByte(t), 0) << t;
  EXPECT_EQ(FieldTypeToByte(ftBoolean), 3);
  // Currency and BCD fields travel as doubles, but ftFMTBcd falls in the group below and is sent
  // as bytes.
  for (TFieldType t : {ftFloat, ftCurrency, ftBCD}) EXPECT_EQ(FieldTypeToByte(t), 2) << t;
  EXPECT_EQ(FieldTypeToByte(ftLargeint), 1);
  for (TFieldType t :
       {ftBytes, ftVarBytes, ftBlob, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftADT,
        ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftFMTBcd})
    EXPECT_EQ(FieldTypeToByte(t), 5) << t;
}

class JavaDatasetTest : public ::testing::Test {
protected:
  // Four records, of which only the third has data in the blob and the memo; the byte pair 00 FF
  // checks that zero and high bytes get through the dump.
  void SetUp() override {
    ds.FieldDefs()->Add("ID", ftInteger);
    ds.FieldDefs()->Add("NAME", ftString, 8);
    ds.FieldDefs()->Add("BIG", ftLargeint);
    ds.FieldDefs()->Add("AMT", ftFloat);
    ds.FieldDefs()->Add("OK", ftBoolean);
    ds.FieldDefs()->Add("DATA", ftBlob);
    ds.FieldDefs()->Add("MEMO", ftMemo);
    ds.Open();
    uint8_t data[] = {0x00, 0xFF};
    ds.AppendRecord({1, "a", 1LL, 0.25, false, Variant::Null(), Variant::Null()});
    ds.AppendRecord({2, "b", 2LL, 0.5, false, Variant::Null(), Variant::Null()});
    ds.AppendRecord({3, "cc", 5LL, 1.0, true, Variant::ByteArray(data, 2), "m"});
    ds.AppendRecord({4, "d", -1LL, 2.0, false, Variant::Null(), Variant::Null()});
  }
  kvtest::TVectorDataset ds{nullptr};
};

TEST_F(JavaDatasetTest, DumpStartsAtTheCurrentRecord) {
  ds.First();
  ds.Next();
  ds.Next();
  TMemoryStream m;
  SaveDatasettojavaStream(ds, m);
  // The dump moves the dataset's cursor from the current record to the end and does not put it
  // back.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(m.Position(), m.Size());
  const Bytes want = kvtest::Golden("jvdataset_from_third.hex");
  EXPECT_EQ(ToHex(kvtest::StreamBytes(m)), ToHex(want));
}

TEST_F(JavaDatasetTest, WriteDatasetStoresTheDumpAsAStreamItem) {
  ds.First();
  ds.MoveBy(3);
  TMemoryStream dump;
  SaveDatasettojavaStream(ds, dump);
  // The first dump ran the cursor to the end, so it has to return to the fourth record for the
  // second dump to match.
  ds.First();
  ds.MoveBy(3);
  TkvjvList l;
  l.WriteDataset("rows", ds);
  EXPECT_EQ(l.DataType("rows"), TkvjvList::stStream);
  TMemoryStream got;
  l.ReadStream("rows", got);
  EXPECT_EQ(kvtest::StreamBytes(got), kvtest::StreamBytes(dump));
  // One record: the last.
  got.SetPosition(0);
  int32_t fields = IntFromJStream(got);
  ASSERT_EQ(fields, 7);
  // Each field is described by a name, a type byte and an integer. They vary in length through the
  // name, so they are read one by one to get to the records.
  for (int i = 0; i < fields; ++i) {
    StrFromJStream(got);
    ByteFromJStream(got);
    IntFromJStream(got);
  }
  // The record count comes first, then a zero byte and the ID of the fourth record.
  EXPECT_EQ(IntFromJStream(got), 1);
  EXPECT_EQ(ByteFromJStream(got), 0);
  EXPECT_EQ(IntFromJStream(got), 4);
}

TEST(JavaDataset, AClosedDatasetDumpsNothing) {
  kvtest::TVectorDataset closed(nullptr);
  closed.FieldDefs()->Add("ID", ftInteger);
  TMemoryStream m;
  SaveDatasettojavaStream(closed, m);
  // The field count is zero although a field is defined, because a closed dataset has no live
  // fields; the record count follows as the second word.
  EXPECT_EQ(ToHex(kvtest::StreamBytes(m)), "00 00 00 00 00 00 00 00");
}
