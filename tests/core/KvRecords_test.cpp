/*
 * Follows changed rows from a memory table into TKvRecords, then from single records into
 * parameters. The fixture posts one filled and one empty row and collects them with GetChanges;
 * FieldBytes takes the encoded fields out of a change item, and ReadRecords must recover names,
 * types and values from them. The same bytes, cut short or altered, serve to check that a failed
 * read leaves no records. The last test needs no table and covers handing a record on to TkvParams
 * or a TParam.
 */
#include "core/KvRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KvBase.h"
#include "core/VariantCodec.h"
#include "memtable/KvMemDS.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

// A client table with a field of each kind the memory table stores; one
// record with values and one left empty, both inserted.
class ChangeRecordsTest : public ::testing::Test {
protected:
  TMemTbl t{nullptr};
  TmList list;

  void SetUp() override {
    struct Def {
      const char* name;
      TFieldType type;
      int size;
    };
    // The order of these definitions is the order of the fields in the change bytes, and the tests
    // below address records by that position.
    for (const Def& d : {Def{"S", ftString, 10}, Def{"SI", ftSmallint, 0}, Def{"I", ftInteger, 0}, Def{"W", ftWord, 0},
                         Def{"BO", ftBoolean, 0}, Def{"F", ftFloat, 0}, Def{"CU", ftCurrency, 0}, Def{"D", ftDate, 0},
                         Def{"DT", ftDateTime, 0}, Def{"L", ftLargeint, 0}, Def{"M", ftMemo, 0}, Def{"B", ftBlob, 0}})
      t.FieldDefs()->Add(d.name, d.type, d.size);
    t.Open();
    t.Append();
    t.FieldByName("S")->SetAsString("a\"b");
    t.FieldByName("SI")->SetAsInteger(-3);
    t.FieldByName("I")->SetAsInteger(70000);
    t.FieldByName("W")->SetAsInteger(300);
    t.FieldByName("BO")->SetAsBoolean(true);
    t.FieldByName("F")->SetAsFloat(1.5);
    t.FieldByName("CU")->SetAsCurrency(Currency::FromRaw(12345));
    t.FieldByName("D")->SetAsDateTime(EncodeDate(2024, 2, 29));
    // A quarter of a day after midnight on day 45351, that is 06:00. The fraction is exact in
    // binary, so the test can compare with plain equality.
    t.FieldByName("DT")->SetAsDateTime(TDateTime(45351.25));
    t.FieldByName("L")->SetAsLargeInt(int64_t{1} << 40);
    t.FieldByName("M")->SetAsString("memo");
    // The explicit length is needed because the data starts with a zero byte; built from the bare
    // literal the string would be empty.
    t.FieldByName("B")->SetAsString(std::string("\x00\xFF\x01", 3));
    t.Post();
    t.Append();
    t.Post();
    // An ASSERT in SetUp that fails also keeps the test body from running, so the tests can index
    // items 0 and 1 without checking.
    ASSERT_TRUE(t.GetChanges(list));
    ASSERT_EQ(list.Count(), 2);
  }

  // The field-value bytes and count of change item i.
  Bytes FieldBytes(int i, int32_t& count) {
    // A change item is an array variant: element 2 holds the number of fields, element 3 their
    // encoded bytes. The count is not part of those bytes, so ReadRecords needs both.
    const Variant a = list.AsArray(i);
    count = a.GetElement(2).AsInteger();
    const Variant bytes = a.GetElement(3);
    return VarAsBytes(bytes);
  }
};

void LoadBytes(TMemoryStream& s, const Bytes& b) { kvtest::Load(s, b); }

}  // namespace

TEST_F(ChangeRecordsTest, ChangeEntriesReadBackWithEveryFieldType) {
  int32_t count = 0;
  TMemoryStream s;
  LoadBytes(s, FieldBytes(0, count));
  TKvRecords recs;
  recs.ReadRecords(s, count, true);
  ASSERT_EQ(recs.Count(), 12);
  // The reader must stop exactly after the twelfth field; leftover bytes would mean that writer
  // and reader disagree about the length of some value.
  EXPECT_EQ(s.Remaining(), 0);
  std::string types;
  for (int i = 0; i < recs.Count(); ++i)
    types += recs.GetRecords(i)->FieldName + ":" + std::to_string(recs.GetRecords(i)->FieldType) + " ";
  // The memory table keeps a word field as a small integer.
  EXPECT_EQ(types, "S:1 SI:2 I:3 W:2 BO:5 F:6 CU:7 D:9 DT:11 L:25 M:15 B:15 ");
  EXPECT_EQ(recs.GetRecords(0)->Value, Variant("a\"b"));
  EXPECT_EQ(recs.GetRecords(1)->Value.AsInteger(), -3);
  EXPECT_EQ(recs.GetRecords(2)->Value.AsInteger(), 70000);
  EXPECT_EQ(recs.GetRecords(3)->Value.AsInteger(), 300);
  EXPECT_TRUE(recs.GetRecords(4)->Value.AsBoolean());
  EXPECT_EQ(recs.GetRecords(5)->Value.AsDouble(), 1.5);
  EXPECT_EQ(recs.GetRecords(6)->Value.AsCurrency().Raw, 12345);
  EXPECT_EQ(recs.GetRecords(7)->Value.AsDateTime().Val, EncodeDate(2024, 2, 29).Val);
  EXPECT_EQ(recs.GetRecords(8)->Value.AsDateTime().Val, 45351.25);
  // A 64-bit integer travels as decimal text: 1 shifted left by 40 is 1099511627776.
  EXPECT_EQ(recs.GetRecords(9)->Value, Variant("1099511627776"));
  // The memo arrives with the same type code as the blob, 15, and so its value is raw bytes and
  // not a string.
  EXPECT_EQ(VarAsBytes(recs.GetRecords(10)->Value), kvtest::BytesOf("memo"));
  EXPECT_EQ(VarAsBytes(recs.GetRecords(11)->Value), (Bytes{0x00, 0xFF, 0x01}));

  // The empty record: blobs and dates arrive as Null, a string as "".
  LoadBytes(s, FieldBytes(1, count));
  TKvRecords empty;
  empty.ReadRecords(s, count, true);
  ASSERT_EQ(empty.Count(), 12);
  EXPECT_EQ(empty.GetRecords(0)->Value, Variant(""));
  EXPECT_TRUE(empty.GetRecords(7)->Value.IsNull());
  EXPECT_TRUE(empty.GetRecords(10)->Value.IsNull());
  EXPECT_TRUE(empty.GetRecords(11)->Value.IsNull());
}

TEST_F(ChangeRecordsTest, TruncatedOrCorruptedBytesAreRefusedCleanly) {
  int32_t count = 0;
  const Bytes full = FieldBytes(0, count);
  TMemoryStream s;
  // Every cut short of the whole.
  for (size_t n = 0; n < full.size(); ++n) {
    LoadBytes(s, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    TKvRecords recs;
    EXPECT_THROW(recs.ReadRecords(s, count, true), EReadError) << n;
    // Fields read before the cut are dropped as well, unlike TkvParams, which keeps the parameters
    // completed before an error.
    EXPECT_EQ(recs.Count(), 0);
  }
  // Counts and lengths beyond the bytes, a type beyond the known ones, an
  // unknown value code.
  const std::vector<std::pair<Bytes, int32_t>> bad = {
      {full, -1},
      {full, count + 1},
      {full, 0x7FFFFFFF},
      {kvtest::Hex("FFFFFF7F 41 03 03000000 07000000"), 1},
      {kvtest::Hex("01000000 41 2A 03000000 07000000"), 1},
      {kvtest::Hex("01000000 41 03 11200000 FFFFFFFF"), 1},
      {kvtest::Hex("01000000 41 03 0C200000 00000000 FFFFFF7F"), 1},
  };
  // The first three cases pass intact bytes with a wrong count: negative, 13 where 12 fields
  // exist, and the largest 32-bit integer. The rest pass a count of 1 with a bad field, such as a
  // huge name length or type 2A, which is 42 and one past the last known type.
  for (const auto& [bytes, n] : bad) {
    LoadBytes(s, bytes);
    TKvRecords recs;
    EXPECT_THROW(recs.ReadRecords(s, n, true), EReadError) << kvtest::ToHex(bytes);
    EXPECT_EQ(recs.Count(), 0);
  }
  LoadBytes(s, kvtest::Hex("01000000 41 03 34120000"));
  TKvRecords unknown;
  // An unknown value code, here 1234 hex stored low byte first, raises KvException, whereas bad
  // lengths and types raise EReadError. A caller has to expect both.
  EXPECT_THROW(unknown.ReadFromStream(s, true), KvException);
  EXPECT_EQ(unknown.Count(), 0);
}

TEST(KvRecordTest, BlobsBecomeBlobParametersAndMemosValues) {
  TKvRecord blob;
  blob.FieldType = ftBlob;
  blob.Value = Variant::ByteArray(Bytes{1, 2, 3});
  TKvRecord memo;
  memo.FieldType = ftMemo;
  // Text this time, not bytes, so the memo should reach the parameters as an ordinary value
  // without the blob flag.
  memo.Value = Variant("text");

  TkvParams params;
  blob.AddToKvparams(params, "P1");
  memo.AddToKvparams(params, "P2");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_TRUE(params.GetItems(0)->IsBlob());
  EXPECT_EQ(VarAsBytes(params.GetItems(0)->Value()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(params.GetItems(1)->IsBlob());
  EXPECT_EQ(params.GetItems(1)->Value(), Variant("text"));

  TParams dbParams;
  TParam* p = dbParams.CreateParam(ftUnknown, "P", ptInput);
  blob.AssignToparam(p);
  EXPECT_EQ(p->AsBlob(), std::string("\x01\x02\x03", 3));
  // Assigned over the blob in the same parameter, so the string seen next shows that the earlier
  // content was fully replaced.
  memo.AssignToparam(p);
  EXPECT_EQ(p->Value(), Variant("text"));

  TKvRecords recs;
  // The list accepts a plain TObject; the type is checked only when GetRecords hands the item out
  // as a record.
  recs.Add(new TObject);
  EXPECT_THROW(recs.GetRecords(0), EInvalidCast);
}
