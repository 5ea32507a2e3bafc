/*
 * Checks the binary packet that carries a dataset's field descriptions and records through a
 * stream, in both directions. Decode reads written packets with plain stream calls, so the
 * writers' output is judged apart from the loader, and one golden byte string pins the layout.
 * ValueCases drives the fixture DatasetPacketValuesTest: its SetUp saves one record of values and
 * one of nulls, and the tests built on it load, rebuild or corrupt that packet. Vector datasets
 * serve as sources and targets, with subclasses that hide the record count or fail on a chosen
 * record. A save leaves the stream at its end, so tests rewind before loading from it.
 */
#include "core/DatasetPacket.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/KvBase.h"
#include "core/KvGlobals.h"
#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "memtable/KvMemTable.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::Load;
using kvtest::TVectorDataset;

namespace {

// --- a reader of packets that owes nothing to the code under test ---

struct Desc {
  std::string Name;
  int32_t Type = 0;
  bool Required = false;
  int32_t Size = 0;
};

// Code is the type byte in front of a value and V the Variant after it. They are kept apart
// because they can disagree: a LARGE value has code 25 but carries a string.
struct Value {
  int Code = 0;
  Variant V;
};

struct Decoded {
  int32_t Records = 0;
  int32_t Total = 0;
  std::vector<Desc> Fields;
  std::string Names;
  std::vector<std::vector<Value>> Rows;
  int64_t Left = 0;  // bytes after the counted records
};

// Reads in packet order: record count, total, field count, descriptions, name text, rows. It
// starts at position 0, so the packet must be the first thing in the stream. The counts are used
// unchecked, which suits only packets that a writer has finished.
Decoded Decode(TStream& s) {
  Decoded d;
  s.SetPosition(0);
  d.Records = ReadStreamInt(s);
  d.Total = ReadStreamInt(s);
  d.Fields.resize(static_cast<size_t>(ReadStreamInt(s)));
  for (Desc& f : d.Fields) {
    f.Name = ReadStreamStr(s);
    f.Type = ReadStreamInt(s);
    f.Required = ReadStreamBool(s);
    f.Size = ReadStreamInt(s);
  }
  d.Names = ReadStreamStr(s);
  // Goes by the header's count and not by the end of the stream, so bytes of a record that was cut
  // short remain and show up in Left.
  for (int32_t r = 0; r < d.Records; ++r) {
    std::vector<Value> row(d.Fields.size());
    for (Value& v : row) {
      v.Code = s.ReadUInt8();
      LoadVariantFromStream(v.V, s);
    }
    d.Rows.push_back(std::move(row));
  }
  d.Left = s.Remaining();
  return d;
}

std::vector<std::string> FieldNames(const Decoded& d) {
  std::vector<std::string> out;
  for (const Desc& f : d.Fields) out.push_back(f.Name);
  return out;
}

// The first value of each record (the ID column).
std::vector<int> Ids(const Decoded& d) {
  std::vector<int> out;
  for (const auto& row : d.Rows) out.push_back(row.at(0).V.AsInteger());
  return out;
}

// A first of 0 gives an empty list, which is how the page tables say "no records"; without the
// test in the loop, Range(0, 0) would give {0}.
std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; first > 0 && i <= last; ++i) out.push_back(i);
  return out;
}

// Overwrites four bytes in the host's byte order. The caller must keep at + 4 within the buffer,
// as nothing is checked or grown here.
void PutInt(Bytes& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Walks the dataset from its first record and leaves the cursor at the end, so a test that reads
// fields afterwards has to position it again.
std::vector<int> TargetIds(TDataSet& ds) {
  std::vector<int> out;
  ds.First();
  while (!ds.Eof()) {
    out.push_back(ds.FieldByName("ID")->AsInteger());
    ds.Next();
  }
  return out;
}

// A cursor that cannot tell how many records it holds.
class TUncountedDataset : public TVectorDataset {
public:
  using TVectorDataset::TVectorDataset;

protected:
  // -1 means the count is unknown. It ends up as the packet's total, and pages beyond the last
  // record can no longer be pulled back to the last page.
  int GetRecordCount() const override { return -1; }
};

// Reading column BAD of record FailAt raises.
class TFailingDataset : public TVectorDataset {
public:
  using TVectorDataset::TVectorDataset;
  int FailAt = 0;
  bool GetFieldData(TField* Field, void* Buffer) override {
    // The name is tested first so that ID is looked up only while BAD is being read; looking it up
    // for a read of ID itself could recurse. IDs start at 1, so a FailAt of 0 never fails.
    if (Field->FieldName() == "BAD" && FieldByName("ID")->AsInteger() == FailAt) DatabaseError("cannot read", this);
    return TVectorDataset::GetFieldData(Field, Buffer);
  }
};

class TStopAfter : public TkvStopTest {
public:
  explicit TStopAfter(int after) : after_(after) {}
  // The first after_ calls answer false and later ones true: with 4, calls 1 to 4 let the writer
  // go on and the fifth stops it. The counter is mutable because the method is const.
  bool MustStop() const override { return ++calls_ > after_; }

private:
  int after_;
  mutable int calls_ = 0;
};

// Definitions must be in place before Open, and records can only be added after it. With n = 0 the
// dataset is open but empty.
void FillIds(TDataSet& ds, int n) {
  ds.FieldDefs()->Add("ID", ftInteger);
  ds.FieldDefs()->Add("NAME", ftString, 10);
  ds.Open();
  for (int i = 1; i <= n; ++i) ds.AppendRecord({i, "n" + std::to_string(i)});
}

// --- writing ---

TEST(DatasetPacketTest, GoldenBytesOfOneRecordAndTheirLoad) {
  TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("NAME", ftString, 5, true);
  src.Open();
  src.AppendRecord({7, "ab"});
  TMemoryStream s;
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "", false));
  // Integers are little-endian. A row value is a type byte, the Variant's own four-byte code and
  // its data, so the string is 01, then 00010000, then the length 2 and the two characters. The
  // name text counts 10 bytes: 2 + 2 for ID and 4 + 2 for NAME, line breaks included.
  const Bytes expected = kvtest::Hex(
      "01000000 01000000 02000000"              // records, total, fields
      "02000000 4944 03000000 00 00000000"      // ID: Integer, optional, size 0
      "04000000 4E414D45 01000000 01 05000000"  // NAME: String, required, size 5
      "0A000000 4944 0D0A 4E414D45 0D0A"        // "ID\r\nNAME\r\n"
      "03 03000000 07000000"                    // Integer 7
      "01 00010000 02000000 6162");             // String "ab"
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(s)), kvtest::ToHex(expected));
  // The record count is patched after the rows are written, so the writer has to return to the
  // end; otherwise a caller's next write would land inside the packet.
  EXPECT_EQ(s.Position(), s.Size());

  // Behind other bytes the count is patched where the packet begins.
  TMemoryStream behind;
  // Three bytes in front move the count to offset 3. A patch at offset 0 would overwrite "XYZ" and
  // leave the packet's own count wrong.
  behind.WriteBuffer("XYZ", 3);
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, behind, 0, 0, "", false));
  Bytes withPrefix = kvtest::Hex("58595A");
  withPrefix.insert(withPrefix.end(), expected.begin(), expected.end());
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(behind)), kvtest::ToHex(withPrefix));

  TVectorDataset dst(nullptr);
  // Loads the hand-written bytes and not the saved ones, so the reader is held to the layout even
  // if the writer changes.
  Load(s, expected);
  ASSERT_TRUE(LoadDBFromStream(&dst, s, true));
  ASSERT_EQ(dst.RecordCount(), 1);
  EXPECT_EQ(dst.FieldByName("ID")->AsInteger(), 7);
  EXPECT_EQ(dst.FieldByName("NAME")->AsString(), "ab");
  EXPECT_EQ(dst.FieldByName("NAME")->Size(), 5);
  EXPECT_TRUE(dst.FieldByName("NAME")->Required());
}

// An empty List takes the fields in dataset order, with blob fields only if Blob is set. A leading
// ~ takes all fields but the named ones, and a plain list takes the named ones in list order; in
// both of these Blob no longer matters, so "~pic" with Blob off still yields MEMO.
struct SelectCase {
  const char* List;
  bool Blob;
  std::vector<std::string> Names;  // empty: the writer fails
};

TEST(DatasetPacketTest, FieldSelection) {
  TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("NAME", ftString, 10);
  src.FieldDefs()->Add("PIC", ftGraphic);
  src.FieldDefs()->Add("MEMO", ftMemo);
  src.Open();
  src.AppendRecord({1, "a", Variant::ByteArray("GIF", 3), "note"});
  // Names match without regard to case, and blanks around them are ignored. An unknown name fails
  // the whole save, even when it is only to be left out.
  const std::vector<SelectCase> cases = {
      {"", false, {"ID", "NAME"}},
      {"", true, {"ID", "NAME", "PIC", "MEMO"}},
      {"~pic", false, {"ID", "NAME", "MEMO"}},
      {"~ name ; ID", false, {"PIC", "MEMO"}},
      {"memo; id", false, {"MEMO", "ID"}},
      {"ID;NOPE", true, {}},
      {"~NOPE", true, {}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(std::string("list '") + c.List + "' blob " + (c.Blob ? "on" : "off"));
    TMemoryStream s;
    const bool ok = SaveDBToStream(nullptr, &src, s, 0, 0, c.List, c.Blob);
    ASSERT_EQ(ok, !c.Names.empty());
    if (!ok) continue;
    Decoded d = Decode(s);
    EXPECT_EQ(FieldNames(d), c.Names);
    std::string text;
    // The name is looked up in the source to get its own spelling, so a list of "memo; id" must
    // still produce "MEMO\r\nID\r\n".
    for (const std::string& n : c.Names) text += src.FieldByName(n)->FieldName() + "\r\n";
    EXPECT_EQ(d.Names, text);
    ASSERT_EQ(d.Rows.size(), 1u);
    EXPECT_EQ(d.Left, 0);
  }
}

struct PageCase {
  int32_t Page, Size;
  int First, Last;  // First 0: no records
};

// Saves each page into a fresh stream and compares the IDs. The total must be that of the whole
// dataset, whatever the page holds.
void CheckPages(TDataSet& src, const std::vector<PageCase>& cases, int32_t total) {
  for (const PageCase& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.Page) + " size " + std::to_string(c.Size));
    TMemoryStream s;
    ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, c.Page, c.Size, "", false));
    Decoded d = Decode(s);
    EXPECT_EQ(Ids(d), Range(c.First, c.Last));
    EXPECT_EQ(d.Total, total);
    EXPECT_EQ(d.Fields.size(), 2u);
    EXPECT_EQ(d.Left, 0);
  }
}

TEST(DatasetPacketTest, PagesOfTwentyFiveRecords) {
  TVectorDataset src(nullptr);
  FillIds(src, 25);
  // Size 0 means all records, whatever the page. Otherwise positive pages count from the start and
  // stop at the last page, so page 5 of size 10 gives 21 to 25. Negative pages count back from the
  // last record: page -2 ends at 25 - 10 = 15 and begins at 6, and page -3 keeps only 1 to 5. Page
  // 0 or a negative size gives nothing. The INT32 limits are there because page times size, or the
  // negation of INT32_MIN, does not fit in 32 bits.
  CheckPages(src,
             {
                 {0, 0, 1, 25},
                 {-7, 0, 1, 25},
                 {0, 10, 0, 0},
                 {3, -1, 0, 0},
                 {1, 10, 1, 10},
                 {2, 10, 11, 20},
                 {3, 10, 21, 25},
                 {5, 10, 21, 25},
                 {-1, 10, 16, 25},
                 {-2, 10, 6, 15},
                 {-3, 10, 1, 5},
                 {-4, 10, 0, 0},
                 {25, 1, 25, 25},
                 {26, 1, 25, 25},
                 {-25, 1, 1, 1},
                 {-26, 1, 0, 0},
                 {1, 30, 1, 25},
                 {-1, 30, 1, 25},
                 {INT32_MAX, 10, 21, 25},
                 {INT32_MAX, 1, 25, 25},
                 {INT32_MAX, INT32_MAX, 1, 25},
                 {2, INT32_MAX, 1, 25},
                 {-1, INT32_MAX, 1, 25},
                 {-2, INT32_MAX, 0, 0},
                 {INT32_MIN, 1, 0, 0},
                 {INT32_MIN, INT32_MAX, 0, 0},
                 {INT32_MAX, INT32_MIN, 0, 0},
                 {1, INT32_MIN, 0, 0},
             },
             25);
}

TEST(DatasetPacketTest, PagesWhenTheCountIsUnknown) {
  TUncountedDataset src(nullptr);
  FillIds(src, 25);
  // With no count, page 4 of size 10 would begin at record 31 and is simply empty, where a known
  // count gives the last page instead. Pages from the end must work all the same, and the total is
  // written as -1.
  CheckPages(src,
             {
                 {1, 10, 1, 10},
                 {3, 10, 21, 25},
                 {4, 10, 0, 0},
                 {INT32_MAX, 10, 0, 0},
                 {INT32_MAX, INT32_MAX, 0, 0},
                 {-1, 10, 16, 25},
                 {-3, 10, 1, 5},
                 {INT32_MIN, INT32_MAX, 0, 0},
             },
             -1);
}

TEST(DatasetPacketTest, EmptyDatasetAndFilteredTotal) {
  TVectorDataset src(nullptr);
  FillIds(src, 0);
  TMemoryStream s;
  // Asking for a page of an empty dataset is no failure: the packet still describes both fields,
  // so a target can be built from it.
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, 1, 10, "", false));
  Decoded d = Decode(s);
  EXPECT_EQ(d.Records, 0);
  EXPECT_EQ(d.Total, 0);
  EXPECT_EQ(FieldNames(d), (std::vector<std::string>{"ID", "NAME"}));

  TVectorDataset filtered(nullptr);
  FillIds(filtered, 6);
  // Three of the six records pass the filter. The total is then -1, as for an unknown count, while
  // the record count in the header is still exact.
  filtered.SetOnFilterRecord([](TDataSet* ds, bool& accept) { accept = ds->FieldByName("ID")->AsInteger() % 2 == 0; });
  filtered.SetFilteredProp(true);
  s.Clear();
  ASSERT_TRUE(SaveDBToStream(nullptr, &filtered, s, 0, 0, "", false));
  d = Decode(s);
  EXPECT_EQ(d.Total, -1);
  EXPECT_EQ(Ids(d), (std::vector<int>{2, 4, 6}));
  // Readers skip the total.
  TVectorDataset dst(nullptr);
  s.SetPosition(0);
  ASSERT_TRUE(LoadDBFromStream(&dst, s, true));
  EXPECT_EQ(TargetIds(dst), (std::vector<int>{2, 4, 6}));
}

TEST(DatasetPacketTest, StopTestEndsThePacketWithACorrectCount) {
  TVectorDataset src(nullptr);
  FillIds(src, 25);
  TStopAfter stop(4);
  TMemoryStream s;
  // The writer cannot know the count in advance when it may be stopped, so the count has to match
  // the four records that got through before the fifth question was answered with true.
  ASSERT_TRUE(SaveDBToStream(&stop, &src, s, 0, 0, "", false));
  Decoded d = Decode(s);
  EXPECT_EQ(d.Records, 4);
  EXPECT_EQ(Ids(d), Range(1, 4));
  EXPECT_EQ(d.Left, 0);
  // The cursor stays where writing stopped.
  EXPECT_EQ(src.FieldByName("ID")->AsInteger(), 5);

  // A stop test that never fires must not disturb paging, here from the end, even though the
  // cursor still stands on record 5 from the save before.
  TStopAfter never(INT_MAX);
  s.Clear();
  ASSERT_TRUE(SaveDBToStream(&never, &src, s, -1, 10, "", false));
  EXPECT_EQ(Ids(Decode(s)), Range(16, 25));
}

TEST(DatasetPacketTest, FailingRecordEndsTheRecordsAndOtherFailuresGiveFalse) {
  TFailingDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("BAD", ftString, 10);
  src.Open();
  // ID comes before BAD in each record, so record 3 has already written its ID when BAD raises.
  // The packet counts two records and the started third one trails behind them.
  for (int i = 1; i <= 5; ++i) src.AppendRecord({i, "x"});
  src.FailAt = 3;
  TMemoryStream s;
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "", false));
  Decoded d = Decode(s);
  EXPECT_EQ(Ids(d), Range(1, 2));
  EXPECT_GT(d.Left, 0);  // the cut record's first value
  TVectorDataset dst(nullptr);
  s.SetPosition(0);
  // The loader also goes by the count, so the trailing bytes neither add a record nor raise an
  // error.
  ASSERT_TRUE(LoadDBFromStream(&dst, s, true));
  EXPECT_EQ(TargetIds(dst), Range(1, 2));

  // A closed dataset and an unknown name fail without raising.
  TVectorDataset closed(nullptr);
  closed.FieldDefs()->Add("ID", ftInteger);
  s.Clear();
  EXPECT_FALSE(SaveDBToStream(nullptr, &closed, s, 0, 0, "", true));
  s.Clear();
  EXPECT_FALSE(SaveDBToStream(nullptr, &src, s, 0, 0, "ID;NOTHERE", true));
}

TEST(DatasetPacketTest, WriterReenablesControlsOnceInEveryCase) {
  TVectorDataset src(nullptr);
  FillIds(src, 3);
  TMemoryStream s;
  // Each save takes away one level of disabling, whether it succeeds or not: two levels become one
  // after the first save and none after the failed one. With none left, a further save leaves the
  // controls enabled. Callers therefore disable once before each save.
  src.DisableControls();
  src.DisableControls();
  EXPECT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "", false));
  EXPECT_TRUE(src.ControlsDisabled());
  EXPECT_FALSE(SaveDBToStream(nullptr, &src, s, 0, 0, "NOPE", false));
  EXPECT_FALSE(src.ControlsDisabled());
  EXPECT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "", false));
  EXPECT_FALSE(src.ControlsDisabled());
}

// --- values and descriptions ---

struct ValueCase {
  const char* Name;
  TFieldType Type;
  int Size;
  Variant In;
  int DescType, DescSize;
  int Code;
  Variant Out;      // what the value row carries
  Variant NullOut;  // what the row of nulls carries
};

// The length is passed along so that bytes after an embedded zero are kept, as in the BLOB case
// "a\0b".
Variant Raw(std::string_view b) { return Variant::ByteArray(b.data(), b.size()); }

// The order here is the field order of the packet. STR must stay first, since the tests on
// malformed packets compute offsets from its three-letter name and its type byte of 1.
std::vector<ValueCase> ValueCases() {
  const char* guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  // Several types change on the way. LARGE travels as text, its value 2 to the power of 40 being
  // too big for 32 bits; BCD and FBCD both become Currency, and MEMO is described as 16 but sent
  // with blob code 15. For STR, LARGE, BCD, FBCD and TS a null is sent as an empty string or zero,
  // so it cannot be told from such a value later.
  return {
      {"STR", ftString, 10, "abc", 1, 10, 1, "abc", std::string()},
      {"WSTR", ftWideString, 10, u"wide", 24, 10, 1, u"wide", Variant::Null()},
      {"GUID", ftGuid, 38, guid, 35, 38, 1, guid, Variant::Null()},
      {"WORD", ftWord, 0, int32_t{65535}, 4, 0, 3, int32_t{65535}, Variant::Null()},
      {"LARGE", ftLargeint, 0, static_cast<long long>(1099511627776), 25, 0, 25, "1099511627776", std::string()},
      {"BCD", ftBCD, 2, Currency::FromDouble(12.34), 8, 2, 7, Currency::FromDouble(12.34), Currency()},
      {"FBCD", ftFMTBcd, 3, StrToBcd("-7.125"), 7, 0, 7, Currency::FromDouble(-7.125), Currency()},
      {"TS", ftTimeStamp, 0, TDateTime(45000.5), 11, 0, 11, TDateTime(45000.5), TDateTime(0)},
      {"BLOB", ftBlob, 0, Raw(std::string("a\0b", 3)), 15, 0, 15, Raw(std::string("a\0b", 3)), Variant::Null()},
      {"MEMO", ftMemo, 0, "text", 16, 0, 15, Raw("text"), Variant::Null()},
      {"INT", ftInteger, 0, int32_t{-5}, 3, 0, 3, int32_t{-5}, Variant::Null()},
      {"AUTO", ftAutoInc, 0, int32_t{9}, 14, 0, 14, int32_t{9}, Variant::Null()},
      {"FLOAT", ftFloat, 0, 1.5, 6, 0, 6, 1.5, Variant::Null()},
      {"BOOL", ftBoolean, 0, true, 5, 0, 5, true, Variant::Null()},
      {"DATE", ftDate, 0, TDateTime(45000), 9, 0, 9, TDateTime(45000), Variant::Null()},
  };
}

class DatasetPacketValuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const ValueCase& c : ValueCases()) src.FieldDefs()->Add(c.Name, c.Type, c.Size);
    src.Open();
    src.Append();
    for (const ValueCase& c : ValueCases()) src.FieldByName(c.Name)->SetValue(c.In);
    src.Post();
    src.Append();  // every value null; the auto-increment gets the next number
    src.FieldByName("STR")->Clear();
    src.Post();
    // Posting gives AUTO its number, so it can only be made null by a second edit of the posted
    // record.
    src.Edit();
    src.FieldByName("AUTO")->Clear();
    src.Post();
    // Blob fields are included so that every case is in the packet. A failure here ends SetUp, and
    // GoogleTest then skips the test body.
    ASSERT_TRUE(SaveDBToStream(nullptr, &src, packet, 0, 0, "", true));
  }

  // The source stays open after SetUp, so tests can save it again with other options.
  TVectorDataset src{nullptr};
  TMemoryStream packet;
};

TEST_F(DatasetPacketValuesTest, DescriptionsAndValueCodes) {
  Decoded d = Decode(packet);
  const std::vector<ValueCase> cases = ValueCases();
  ASSERT_EQ(d.Fields.size(), cases.size());
  ASSERT_EQ(d.Rows.size(), 2u);
  // Fields and cases share one index. Row 0 holds the values and row 1 the nulls, and the type
  // byte must be the same in both, since it depends on the field and not on the value.
  for (size_t i = 0; i < cases.size(); ++i) {
    const ValueCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(d.Fields[i].Type, c.DescType);
    EXPECT_EQ(d.Fields[i].Size, c.DescSize);
    for (int row = 0; row < 2; ++row) {
      const Value& v = d.Rows[static_cast<size_t>(row)][i];
      const Variant& want = row == 0 ? c.Out : c.NullOut;
      EXPECT_EQ(v.Code, c.Code);
      // The Variant's type is checked on its own, so a value sent in another representation cannot
      // pass merely because the two compare as equal.
      EXPECT_EQ(v.V.VType(), want.VType()) << Variant::TypeName(v.V.VType());
      EXPECT_TRUE(v.V == want) << VarToStr(v.V);
    }
  }
}

TEST_F(DatasetPacketValuesTest, WideStringSizeFollowsTheSetting) {
  // The setting is global. It is put back before the first assertion, because an ASSERT that fails
  // leaves the function and would carry the changed setting into later tests.
  const bool keep = KeepWideStringFieldSize;
  KeepWideStringFieldSize = false;
  TMemoryStream s;
  const bool ok = SaveDBToStream(nullptr, &src, s, 0, 0, "WSTR;STR", false);
  KeepWideStringFieldSize = keep;
  ASSERT_TRUE(ok);
  Decoded d = Decode(s);
  EXPECT_EQ(d.Fields[0].Type, ftWideString);
  // With the setting off, the wide string of size 10 is described with 20, twice its size. STR is
  // not affected and keeps 10.
  EXPECT_EQ(d.Fields[0].Size, 20);
  EXPECT_EQ(d.Fields[1].Size, 10);
}

// What a target rebuilt from the packet holds. A memory table (not full)
// has no WORD here and keeps numbers without a null state.
void CheckLoaded(TDataSet& dst, bool full) {
  ASSERT_EQ(dst.RecordCount(), 2);
  // The rebuilt fields follow the packet's types and not the source's: wide strings come back as
  // plain strings, auto-increment as integer, both decimal types as currency and the time stamp as
  // date and time.
  EXPECT_EQ(dst.FieldByName("WSTR")->DataType(), ftString);
  EXPECT_EQ(dst.FieldByName("WSTR")->Size(), 10);
  EXPECT_EQ(dst.FieldByName("AUTO")->DataType(), ftInteger);
  EXPECT_EQ(dst.FieldByName("BCD")->DataType(), ftCurrency);
  EXPECT_EQ(dst.FieldByName("FBCD")->DataType(), ftCurrency);
  EXPECT_EQ(dst.FieldByName("TS")->DataType(), ftDateTime);
  EXPECT_EQ(dst.FieldByName("LARGE")->DataType(), ftLargeint);
  dst.First();
  EXPECT_EQ(dst.FieldByName("STR")->AsString(), "abc");
  EXPECT_EQ(dst.FieldByName("WSTR")->AsString(), "wide");
  EXPECT_EQ(dst.FieldByName("LARGE")->AsLargeInt(), 1099511627776);
  EXPECT_DOUBLE_EQ(dst.FieldByName("BCD")->AsFloat(), 12.34);
  EXPECT_DOUBLE_EQ(dst.FieldByName("FBCD")->AsFloat(), -7.125);
  EXPECT_DOUBLE_EQ(dst.FieldByName("TS")->AsDateTime().Val, 45000.5);
  EXPECT_EQ(dst.FieldByName("BLOB")->AsString(), std::string("a\0b", 3));
  EXPECT_EQ(dst.FieldByName("MEMO")->AsString(), "text");
  EXPECT_EQ(dst.FieldByName("AUTO")->AsInteger(), 9);
  if (full) { EXPECT_EQ(dst.FieldByName("WORD")->AsInteger(), 65535); }
  EXPECT_TRUE(dst.FieldByName("BOOL")->AsBoolean());
  dst.Next();
  EXPECT_EQ(dst.FieldByName("STR")->AsString(), "");
  EXPECT_EQ(dst.FieldByName("LARGE")->AsString(), "");
  // The packet carries zero for these nulls, so the target holds a real zero and IsNull is false.
  EXPECT_FALSE(dst.FieldByName("BCD")->IsNull());
  EXPECT_EQ(dst.FieldByName("BCD")->AsFloat(), 0);
  EXPECT_FALSE(dst.FieldByName("FBCD")->IsNull());
  EXPECT_FALSE(dst.FieldByName("TS")->IsNull());
  EXPECT_EQ(dst.FieldByName("TS")->AsDateTime().Val, 0);
  for (const char* name : {"WSTR", "GUID", "BLOB", "MEMO", "DATE"})
    EXPECT_TRUE(dst.FieldByName(name)->IsNull()) << name;
  // These types send a true null. The full target keeps it, while the memory table shows 0 or
  // False; FindField passes over WORD, which that table was not given.
  for (const char* name : {"WORD", "INT", "AUTO", "FLOAT", "BOOL"}) {
    if (full) {
      EXPECT_TRUE(dst.FieldByName(name)->IsNull()) << name;
    } else if (dst.FindField(name)) {
      // The conversion to std::string makes this compare the text; two char pointers would compare
      // addresses.
      EXPECT_EQ(dst.FieldByName(name)->AsString(), name == std::string("BOOL") ? "False" : "0") << name;
    }
  }
}

TEST_F(DatasetPacketValuesTest, RebuiltTargetsMapTheTypes) {
  TVectorDataset vec(nullptr);
  packet.SetPosition(0);
  ASSERT_TRUE(LoadDBFromStream(&vec, packet, true));
  EXPECT_EQ(packet.Remaining(), 0);
  // DataType alone would not show whether a wide string field object had been created, so its
  // class is checked too.
  EXPECT_EQ(dynamic_cast<TWideStringField*>(vec.FieldByName("WSTR")), nullptr);
  {
    SCOPED_TRACE("vector dataset");
    CheckLoaded(vec, true);
  }
  // The memory table keeps a word in a 16-bit signed slot: 65535 stays out.
  TMemoryStream s;
  // An exclusion list takes in BLOB and MEMO even with the blob flag off, so CheckLoaded still
  // finds both.
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "~WORD", false));
  TKvMemTable mem(nullptr);
  s.SetPosition(0);
  ASSERT_TRUE(LoadDBFromStream(&mem, s, true));
  EXPECT_EQ(s.Remaining(), 0);
  SCOPED_TRACE("memory table");
  CheckLoaded(mem, false);
}

TEST_F(DatasetPacketValuesTest, TargetsKeepTheirOwnFields) {
  // Persistent fields: KEEP is not in the packet, CALC is no data field, and
  // the packet's other names have no field here.
  TVectorDataset dst(nullptr);
  auto* id = new TIntegerField(&dst);
  id->SetFieldName("INT");
  id->SetDataSet(&dst);
  auto* keep = new TStringField(&dst);
  keep->SetFieldName("KEEP");
  keep->SetSize(8);
  keep->SetDataSet(&dst);
  auto* calc = new TStringField(&dst);
  calc->SetFieldName("CALC");
  calc->SetSize(8);
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(&dst);
  packet.SetPosition(0);
  ASSERT_TRUE(LoadDBFromStream(&dst, packet, true));
  // Values without a matching field must still be read, otherwise the following value would start
  // at the wrong byte.
  EXPECT_EQ(packet.Remaining(), 0);
  // No field objects are added for the packet's other names, although their definitions are. KEEP
  // gets a definition because it stores data; CALC does not.
  EXPECT_EQ(dst.FieldCount(), 3);
  EXPECT_GE(dst.FieldDefs()->IndexOf("KEEP"), 0);
  EXPECT_GE(dst.FieldDefs()->IndexOf("STR"), 0);
  EXPECT_LT(dst.FieldDefs()->IndexOf("CALC"), 0);
  ASSERT_EQ(dst.RecordCount(), 2);
  dst.First();
  EXPECT_EQ(id->AsInteger(), -5);
  EXPECT_TRUE(keep->IsNull());

  // Without the rebuild the target's definitions stay; names it lacks are skipped.
  TVectorDataset plain(nullptr);
  plain.FieldDefs()->Add("OTHER", ftString, 4);
  plain.FieldDefs()->Add("FLOAT", ftFloat);
  plain.Open();
  packet.SetPosition(0);
  ASSERT_TRUE(LoadDBFromStream(&plain, packet, false));
  EXPECT_EQ(packet.Remaining(), 0);
  EXPECT_EQ(plain.FieldDefs()->Count(), 2);
  // Both records are added even though only FLOAT has a match, and OTHER is left null in them.
  ASSERT_EQ(plain.RecordCount(), 2);
  plain.First();
  EXPECT_EQ(plain.FieldByName("FLOAT")->AsFloat(), 1.5);
  EXPECT_TRUE(plain.FieldByName("OTHER")->IsNull());
}

TEST_F(DatasetPacketValuesTest, SingleValuesWithAndWithoutNames) {
  src.First();
  TMemoryStream s;
  FieldToStream(src.FieldByName("INT"), s, true);
  FieldToStream(src.FieldByName("STR"), s, false);
  FieldToStream(src.FieldByName("FLOAT"), s, true);
  const Bytes written = kvtest::StreamBytes(s);
  // With a name, the value is preceded by the name's length and text: 3 and "INT". Then come type
  // byte 3, Variant code 3 and -5, which is FBFFFFFF in little-endian form.
  const Bytes head = kvtest::Hex("03000000 494E54 03 03000000 FBFFFFFF");
  ASSERT_GE(written.size(), head.size());
  EXPECT_EQ(kvtest::ToHex(Bytes(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(head.size()))),
            kvtest::ToHex(head));
  TVectorDataset dst(nullptr);
  dst.FieldDefs()->Add("INT", ftInteger);
  dst.FieldDefs()->Add("FLOAT", ftFloat);
  dst.Open();
  // The values are assigned to the current record, so the target has to be inserting or editing
  // first.
  dst.Append();
  s.SetPosition(0);
  FieldFromStreamWithName(&dst, s);
  // STR was written without a name and there is no field to take it. It still has to be read, as
  // the name of FLOAT begins right behind it.
  FieldFromStream(nullptr, s);  // dropped
  FieldFromStreamWithName(&dst, s);
  EXPECT_EQ(s.Remaining(), 0);
  EXPECT_EQ(dst.FieldByName("INT")->AsInteger(), -5);
  EXPECT_EQ(dst.FieldByName("FLOAT")->AsFloat(), 1.5);

  s.Clear();
  FieldToStream(src.FieldByName("STR"), s, true);
  s.SetPosition(0);
  // A single named value must find its field; loading a whole packet passes over unknown names
  // instead.
  EXPECT_THROW(FieldFromStreamWithName(&dst, s), EDatabaseError);
}

// --- one record on ---

TEST(DatasetPacketTest, RecordsFromTheCurrentOne) {
  TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("TS", ftTimeStamp);
  src.FieldDefs()->Add("FBCD", ftFMTBcd, 4);
  src.Open();
  for (int i = 1; i <= 25; ++i) src.AppendRecord({i, TDateTime(45000 + i), Currency::FromInt(i)});
  struct Case {
    int At;
    int32_t Limit;
    std::vector<int> Ids;
  };
  // The limit counts the current record, and anything below 1 is treated as 1. The end of the
  // dataset cuts it short: at 24 with a limit of 10 only 24 and 25 go out. The total stays 25, the
  // size of the whole dataset.
  for (const Case& c : std::vector<Case>{
           {5, 3, {5, 6, 7}}, {5, 1, {5}}, {5, 0, {5}}, {5, -3, {5}}, {24, 10, {24, 25}}, {25, INT32_MAX, {25}}}) {
    SCOPED_TRACE("at " + std::to_string(c.At) + " limit " + std::to_string(c.Limit));
    src.SetRecNo(c.At);
    TMemoryStream s;
    ASSERT_TRUE(SaveDBRecordToStream(&src, s, c.Limit, "", false));
    Decoded d = Decode(s);
    EXPECT_EQ(Ids(d), c.Ids);
    EXPECT_EQ(d.Total, 25);
    EXPECT_EQ(d.Left, 0);
    // Own types and sizes.
    ASSERT_EQ(d.Fields.size(), 3u);
    // This writer keeps the source's types, whereas SaveDBToStream describes TS as date and time
    // and FBCD as currency.
    EXPECT_EQ(d.Fields[1].Type, ftTimeStamp);
    EXPECT_EQ(d.Fields[2].Type, ftFMTBcd);
    EXPECT_EQ(d.Fields[2].Size, 4);
  }
  TVectorDataset empty(nullptr);
  FillIds(empty, 0);
  TMemoryStream s;
  // An empty dataset gives false, yet a complete header with both fields is in the stream.
  EXPECT_FALSE(SaveDBRecordToStream(&empty, s, 5, "", false));
  Decoded d = Decode(s);
  EXPECT_EQ(d.Records, 0);
  EXPECT_EQ(FieldNames(d), (std::vector<std::string>{"ID", "NAME"}));
  // An unknown name raises here, where SaveDBToStream would return false.
  EXPECT_THROW(SaveDBRecordToStream(&src, s, 5, "NOPE", false), EDatabaseError);
}

// --- malformed packets ---

class DatasetPacketMalformedTest : public DatasetPacketValuesTest {
protected:
  Bytes Valid() {
    packet.SetPosition(0);
    return kvtest::StreamBytes(packet);
  }

  // The target before a load: open, one record, its own field.
  void Prepare(TVectorDataset& dst) {
    dst.FieldDefs()->Add("OLD", ftInteger);
    dst.Open();
    dst.AppendRecord({1});
  }

  // A failed load must undo its own disabling of the controls and must not leave the target in the
  // middle of inserting a record.
  void CheckCleanedUp(TVectorDataset& dst) {
    EXPECT_FALSE(dst.ControlsDisabled());
    EXPECT_NE(dst.State(), dsInsert);
  }
};

TEST_F(DatasetPacketMalformedTest, EveryTruncationIsAReadError) {
  const Bytes valid = Valid();
  TMemoryStream s;
  // Covers every proper prefix, from no bytes up to one byte short, so a cut inside any part of
  // the packet is met. The whole packet is loaded at the end to show that only the missing bytes
  // made the others fail.
  for (size_t n = 0; n < valid.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    TVectorDataset dst(nullptr);
    Prepare(dst);
    dst.DisableControls();  // a caller's disable stays
    Load(s, Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_THROW(LoadDBFromStream(&dst, s, true), EReadError);
    // Still disabled here, and enabled after a single EnableControls, shows that the loader left
    // the caller's one level exactly as it was.
    EXPECT_TRUE(dst.ControlsDisabled());
    dst.EnableControls();
    CheckCleanedUp(dst);
  }
  TVectorDataset dst(nullptr);
  Load(s, valid);
  EXPECT_TRUE(LoadDBFromStream(&dst, s, true));
}

TEST_F(DatasetPacketMalformedTest, CorruptCountsAreRefusedBeforeTheTargetChanges) {
  const Bytes valid = Valid();
  // Offsets in the packet: the counts, then the first description.
  const size_t firstName = 12;
  const size_t firstType = firstName + 4 + 3;  // "STR"
  const size_t firstSize = firstType + 4 + 1;
  size_t nameText = 12;
  // Each description takes a length, the name, a type, one byte for required and a size; STR adds
  // 4 + 3 + 4 + 1 + 4 = 16. The sum ends at the length of the name text.
  for (const ValueCase& c : ValueCases()) nameText += 4 + std::strlen(c.Name) + 4 + 1 + 4;
  struct Case {
    const char* What;
    size_t At;
    int32_t Value;
  };
  const std::vector<Case> cases = {
      {"negative record count", 0, -1},
      {"huge record count", 0, INT32_MAX},
      {"record count past the bytes", 0, 100},
      {"negative field count", 8, -1},
      {"huge field count", 8, INT32_MAX},
      {"field count past the bytes", 8, 1000},
      {"huge name length", firstName, INT32_MAX},
      {"name length past the bytes", firstName, 100000},
      {"type code past the last", firstType, MaxFieldType + 1},
      {"negative type code", firstType, -1},
      {"negative size", firstSize, -1},
      {"huge size", firstSize, INT32_MAX},
      {"huge name text", nameText, INT32_MAX},
  };
  TMemoryStream s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes bad = valid;
    PutInt(bad, c.At, c.Value);
    Load(s, bad);
    TVectorDataset dst(nullptr);
    Prepare(dst);
    EXPECT_THROW(LoadDBFromStream(&dst, s, true), EReadError);
    // Still active with its one definition and one record: the header has to be checked completely
    // before the target is closed or rebuilt.
    EXPECT_TRUE(dst.Active());
    EXPECT_EQ(dst.FieldDefs()->Count(), 1);
    EXPECT_EQ(dst.RecordCount(), 1);
    CheckCleanedUp(dst);
  }
}

// Field names travel as lines of the name text: one holding a line break
// would come back as two names, so neither side lets it through.
TEST_F(DatasetPacketMalformedTest, FieldNamesWithLineBreaksAreRefused) {
  for (const char* name : {"A\rB", "A\nB", "A\r\nB", "AB\n"}) {
    SCOPED_TRACE(kvtest::ToHex(Bytes(name, name + std::strlen(name))));
    // Written by hand, as another writer would.
    TMemoryStream s;
    // Everything but the second name is well formed, with matching counts and two proper values,
    // so the line break is the only reason to refuse the packet.
    WriteStreamInt(s, 1);
    WriteStreamInt(s, 1);
    WriteStreamInt(s, 2);
    for (const std::string& n : {std::string("ID"), std::string(name)}) {
      WriteStreamStr(s, n);
      WriteStreamInt(s, ftInteger);
      WriteStreamBool(s, false);
      WriteStreamInt(s, 0);
    }
    WriteStreamStr(s, std::string("ID\r\n") + name + "\r\n");
    for (int v : {1, 2}) {
      s.WriteUInt8(ftInteger);
      SaveVariantToStream(Variant(v), s);
    }
    s.SetPosition(0);
    TVectorDataset dst(nullptr);
    Prepare(dst);
    EXPECT_THROW(LoadDBFromStream(&dst, s, true), EReadError);
    EXPECT_EQ(dst.FieldDefs()->Count(), 1);
    EXPECT_EQ(dst.RecordCount(), 1);
    CheckCleanedUp(dst);

    // A dataset with such a field writes nothing.
    TVectorDataset src(nullptr);
    src.FieldDefs()->Add("ID", ftInteger);
    src.FieldDefs()->Add(name, ftInteger);
    src.Open();
    src.AppendRecord({1, 2});
    TMemoryStream out;
    EXPECT_FALSE(SaveDBToStream(nullptr, &src, out, 0, 0, "", true));
    // The names have to be checked before the first byte goes out, so a refusal leaves the stream
    // empty for both writers.
    EXPECT_EQ(out.Size(), 0);
    EXPECT_ANY_THROW(SaveDBRecordToStream(&src, out, 1, "", true));
    EXPECT_EQ(out.Size(), 0);
    // The other fields still go.
    EXPECT_TRUE(SaveDBToStream(nullptr, &src, out, 0, 0, "ID", true));
  }
}

TEST_F(DatasetPacketMalformedTest, CorruptValuesFailAfterTheCleanUp) {
  const Bytes valid = Valid();
  // The first value of the first record: STR's type byte, then its Variant.
  packet.SetPosition(0);
  // Steps over the header piece by piece, in the order it was written, to find where the first row
  // begins.
  ReadStreamInt(packet);
  ReadStreamInt(packet);
  const int32_t n = ReadStreamInt(packet);
  for (int32_t i = 0; i < n; ++i) {
    ReadStreamStr(packet);
    ReadStreamInt(packet);
    ReadStreamBool(packet);
    ReadStreamInt(packet);
  }
  ReadStreamStr(packet);
  const size_t first = static_cast<size_t>(packet.Position());
  ASSERT_EQ(valid[first], 1);
  TMemoryStream s;
  {
    SCOPED_TRACE("string count past the bytes");
    Bytes bad = valid;
    // Skips the type byte and the Variant's four-byte code to reach the string's length.
    PutInt(bad, first + 1 + 4, INT32_MAX);
    Load(s, bad);
    TVectorDataset dst(nullptr);
    Prepare(dst);
    EXPECT_THROW(LoadDBFromStream(&dst, s, true), EReadError);
    CheckCleanedUp(dst);
    EXPECT_EQ(dst.RecordCount(), 1);  // its own row; the half-read record is not kept
  }
  {
    SCOPED_TRACE("a Variant code that is no value");
    Bytes bad = valid;
    // Replaces the Variant's own code and leaves the type byte before it valid, so the failure
    // comes from reading the Variant.
    PutInt(bad, first + 1, varDispatch);
    Load(s, bad);
    TVectorDataset dst(nullptr);
    Prepare(dst);
    EXPECT_THROW(LoadDBFromStream(&dst, s, true), KvException);
    CheckCleanedUp(dst);
  }
}

}  // namespace
