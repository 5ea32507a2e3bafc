/*
 * Checks how values travel between Variants, dataset fields and parameter collections. One table
 * of field cases drives the fixture: it defines the columns of two datasets, supplies the values
 * written and states what must be read back. The fixture tests go from single fields to blobs and
 * whole records; the last two tests move values between the program's own parameter list and the
 * platform's TParams, in both directions. Null, empty and embedded zero bytes get special
 * attention, since they are easily confused or cut short.
 */
#include "core/FieldValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KvParams.h"
#include "platform/db/Params.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TVectorDataset;

namespace {

// One column and its round trip. Size is the declared field size, with 0 for types that need none;
// Out differs from In where reading changes the Variant type.
struct FieldCase {
  const char* Name;
  TFieldType Type;
  int Size;
  Variant In;
  Variant Out;  // what FieldAsVar gives back
};

// Takes a view so that the length comes along. A plain literal ends at its first zero byte, so
// data with zeros inside has to be passed as a std::string built with an explicit length.
Variant Bytes(std::string_view b) { return Variant::ByteArray(b.data(), b.size()); }

// Some types come back changed: a 16-bit integer widens to 32 bits, currency becomes a double, a
// large integer becomes text and a memo becomes bytes. The large integer is 2 to the power of 40,
// which would not survive a cut to 32 bits.
std::vector<FieldCase> Cases() {
  return {
      {"STR", ftString, 10, Variant("hello"), Variant("hello")},
      {"WSTR", ftWideString, 10, Variant(u"wide"), Variant(u"wide")},
      {"GUID", ftGuid, 38, Variant("{01234567-89AB-CDEF-0123-456789ABCDEF}"),
       Variant("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {"SMALL", ftSmallint, 0, Variant(int16_t{-3}), Variant(int32_t{-3})},
      {"INT", ftInteger, 0, Variant(int32_t{-123456}), Variant(int32_t{-123456})},
      {"WORD", ftWord, 0, Variant(int32_t{65535}), Variant(int32_t{65535})},
      {"AUTO", ftAutoInc, 0, Variant(int32_t{42}), Variant(int32_t{42})},
      {"BOOL", ftBoolean, 0, Variant(true), Variant(true)},
      {"FLOAT", ftFloat, 0, Variant(1.5), Variant(1.5)},
      {"CUR", ftCurrency, 0, Variant(Currency::FromDouble(12.3456)), Variant(12.3456)},
      {"BCD", ftBCD, 2, Variant(Currency::FromDouble(12.34)), Variant(Currency::FromDouble(12.34))},
      {"FBCD", ftFMTBcd, 3, Variant(StrToBcd("-7.125")), Variant(StrToBcd("-7.125"))},
      {"DATE", ftDate, 0, Variant(TDateTime(45000.0)), Variant(TDateTime(45000.0))},
      {"TIME", ftTime, 0, Variant(TDateTime(0.75)), Variant(TDateTime(0.75))},
      {"DT", ftDateTime, 0, Variant(TDateTime(45000.25)), Variant(TDateTime(45000.25))},
      {"TS", ftTimeStamp, 0, Variant(TDateTime(45000.5)), Variant(TDateTime(45000.5))},
      {"BYTES", ftBytes, 4, Bytes(std::string("\x01\0\x02\x03", 4)), Bytes(std::string("\x01\0\x02\x03", 4))},
      {"VARB", ftVarBytes, 8, Bytes(std::string("\0\x01", 2)), Bytes(std::string("\0\x01", 2))},
      {"LARGE", ftLargeint, 0, Variant(static_cast<long long>(1099511627776)), Variant("1099511627776")},
      {"BLOB", ftBlob, 0, Bytes(std::string("a\0b\xFF", 4)), Bytes(std::string("a\0b\xFF", 4))},
      {"MEMO", ftMemo, 0, Variant("text"), Bytes("text")},
      {"PIC", ftGraphic, 0, Bytes("GIF"), Bytes("GIF")},
  };
}

class FieldValuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (TVectorDataset* d : {&ds, &other}) {
      // Both datasets get the same columns in the same order, which lets a record array taken from
      // one be stored in the other by index.
      for (const FieldCase& c : Cases()) d->FieldDefs()->Add(c.Name, c.Type, c.Size);
      d->Open();
    }
    // Only ds starts with a new record, as fields can be set only while a record is being edited;
    // a test that writes to the other one appends there itself.
    ds.Append();
  }
  TVectorDataset ds{nullptr};
  TVectorDataset other{nullptr};
};

TEST_F(FieldValuesTest, EveryFieldTypeRoundTrips) {
  for (const FieldCase& c : Cases()) {
    TField* f = DBF(&ds, c.Name);
    VarAsField(c.In, f);
    Variant got = FieldAsVar(f);
    // The type is checked apart from the value, so that a right value in a wrong Variant type
    // shows up as such.
    EXPECT_EQ(got.VType(), c.Out.VType()) << c.Name;
    EXPECT_TRUE(got == c.Out) << c.Name << ": " << got.AsString();
    // What came out goes back in unchanged.
    VarAsField(got, f);
    EXPECT_TRUE(FieldAsVar(f) == c.Out) << c.Name;
  }
  // Empty and Null clear every kind.
  bool empty = false;
  for (const FieldCase& c : Cases()) {
    TField* f = DBF(&ds, c.Name);
    // The flag flips on each pass, so the fields get an empty Variant and Null by turns: STR is
    // cleared by empty, WSTR by Null, and so on.
    VarAsField((empty = !empty) ? Variant() : Variant::Null(), f);
    EXPECT_TRUE(f->IsNull()) << c.Name;
    EXPECT_TRUE(FieldAsVar(f).IsNull()) << c.Name;
  }
}

TEST_F(FieldValuesTest, LargeIntegersTravelAsText) {
  // The column is named LARGE; field names are found in any case.
  TField* f = DBF(&ds, "large");
  VarAsField(Variant("-9223372036854775808"), f);
  // The lowest 64-bit value has no positive counterpart, so a parser that reads the digits first
  // and negates afterwards would overflow here.
  EXPECT_EQ(f->AsLargeInt(), INT64_MIN);
  EXPECT_EQ(FieldAsVar(f).VType(), varString);
  EXPECT_EQ(FieldAsVar(f).AsString(), "-9223372036854775808");
  EXPECT_THROW(VarAsField(Variant("12x"), f), EDatabaseError);
  // The typed lookup returns the same field object, only cast.
  EXPECT_EQ(LargeIntField(&ds, "LARGE"), f);
}

TEST_F(FieldValuesTest, BlobShorthands) {
  TBlobField* b = BlobField(&ds, "blob");
  // Leading zero bytes show that the length comes from the array bounds and not from a terminator;
  // three bytes give bounds 0 to 2.
  V2Blob(Bytes(std::string("\0\0\x01", 3)), b);
  EXPECT_EQ(b->BlobSize(), 3);
  Variant v = Blob2V(b);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.LowBound(), 0);
  EXPECT_EQ(v.HighBound(), 2);
  // An empty byte array and Null both leave no data; no data reads as Null.
  V2Blob(Bytes(""), b);
  EXPECT_TRUE(Blob2V(b).IsNull());
  V2Blob(Bytes("x"), b);
  V2Blob(Variant::Null(), b);
  EXPECT_TRUE(Blob2V(b).IsNull());

  // Asking for the wrong kind of field is a cast error, while an unknown name is a database error
  // that carries the name.
  EXPECT_THROW(BlobField(&ds, "INT"), EInvalidCast);
  EXPECT_THROW(LargeIntField(&ds, "INT"), EInvalidCast);
  EXPECT_THROW(Blob2V(DBF(&ds, "INT")), EInvalidCast);
  try {
    DBF(&ds, "NOPE");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Field 'NOPE' not found"), std::string::npos);
  }
}

TEST_F(FieldValuesTest, RecordsCopyBetweenDatasets) {
  // Writes into the record that SetUp appended; Post ends that edit before the record is read as a
  // whole.
  for (const FieldCase& c : Cases()) VarAsField(c.In, DBF(&ds, c.Name));
  ds.Post();
  Variant rec = RecordAsVar(&ds);
  ASSERT_EQ(rec.LowBound(), 0);
  // One element per field, counted from 0: the 22 cases give bounds 0 to 21.
  ASSERT_EQ(rec.HighBound(), ds.FieldCount() - 1);
  other.Append();
  // The array carries no field names, so elements go to fields purely by order.
  VarAsRecord(rec, &other);
  other.Post();
  Variant copy = RecordAsVar(&other);
  for (int i = 0; i < ds.FieldCount(); ++i)
    EXPECT_TRUE(copy.GetElement(i) == rec.GetElement(i)) << ds.Fields()->Fields(i)->FieldName();

  // A short array sets the leading fields only; any bounds are taken as they come.
  other.Edit();
  // Bounds 5 and 6 show that elements are matched from the low bound on: element 5 goes to STR,
  // the first field, and 6 to WSTR. INT has no element and keeps its value.
  Variant part = Variant::CreateArray(5, 6, varVariant);
  part.PutElement(5, Variant("new"));
  part.PutElement(6, Variant::Null());
  VarAsRecord(part, &other);
  EXPECT_EQ(DBF(&other, "STR")->AsString(), "new");
  EXPECT_TRUE(DBF(&other, "WSTR")->IsNull());
  EXPECT_EQ(DBF(&other, "INT")->AsInteger(), -123456);
  // A value that is not an array is refused, not treated as a one-field record.
  EXPECT_THROW(VarAsRecord(Variant(int32_t{1}), &other), EVariantError);
  other.Cancel();
}

TEST(KvParamsPlatformParams, AssignToParamsFillsNamesakesAndNewParams) {
  TkvParams list;
  list.AddParams("Id", Variant(int32_t{7}), ptInput);
  list.AddParams("OutVal", Variant::Null(), ptOutput);
  list.AddBlobParams("Pic", Bytes(std::string("\0\x01", 2)), ptInput);
  list.AddBlobParams("Nothing", Variant::Null(), ptInput);

  TParams ps;
  // Parsing creates the parameters ID and pic. Two of the list's four entries find a namesake
  // there and the other two are added, which makes 4.
  ps.ParseSQL("select :ID, :pic", true);
  list.AssignToParams(ps);
  ASSERT_EQ(ps.Count(), 4);
  EXPECT_EQ(ps.ParamByName("id")->Name(), "ID");  // the namesake, not a new one
  EXPECT_EQ(ps.ParamByName("id")->AsInteger(), 7);
  EXPECT_EQ(ps.ParamByName("id")->DataType(), ftInteger);
  EXPECT_EQ(ps.ParamByName("OutVal")->ParamType(), ptOutput);
  EXPECT_TRUE(ps.ParamByName("OutVal")->IsNull());
  EXPECT_EQ(ps.ParamByName("pic")->DataType(), ftBlob);
  EXPECT_EQ(ps.ParamByName("pic")->AsBlob(), std::string("\0\x01", 2));
  EXPECT_EQ(ps.ParamByName("Nothing")->GetDataSize(), 0);
  EXPECT_TRUE(ps.ParamByName("Nothing")->IsNull()) << "a Null blob binds SQL NULL, not an empty blob";
  EXPECT_EQ(ps.ParamByName("Nothing")->DataType(), ftBlob);

  // An extended list sets the data types too.
  TkvParams ext;
  // This overload also takes a field type, which makes the list an extended one. The declared type
  // wins over the Variant's own: the text "8" is bound as a large integer.
  ext.AddParams("ID", Variant("8"), ftLargeint, ptInputOutput);
  ext.AddBlobParams("PIC", Bytes("zz"), ftGraphic, ptInput);
  ext.AssignToParams(ps);
  EXPECT_EQ(ps.ParamByName("ID")->DataType(), ftLargeint);
  // The direction is overwritten as well, from input to input/output.
  EXPECT_EQ(ps.ParamByName("ID")->ParamType(), ptInputOutput);
  EXPECT_EQ(ps.ParamByName("PIC")->DataType(), ftGraphic);
  EXPECT_EQ(ps.ParamByName("PIC")->AsBlob(), "zz");
}

TEST(KvParamsPlatformParams, LoadFromParamsSortsBlobsFromValues) {
  TParams ps;
  ps.CreateParam(ftInteger, "In", ptInput)->SetAsInteger(1);
  ps.CreateParam(ftMemo, "Memo", ptOutput)->SetAsMemo("note");
  TParam* g = ps.CreateParam(ftGraphic, "Pic", ptOutput);
  g->SetBlobData("\0\x02\x03", 3);
  // No value is set, so this one has to load as a blob entry that is Null with size 0.
  ps.CreateParam(ftBlob, "Empty", ptResult);
  ps.CreateParam(ftString, "Name", ptInputOutput)->SetAsString("x");

  TkvParams list;
  list.AddParams("stale", Variant(int32_t{0}), ftInteger, ptInput);  // cleared, extended dropped
  list.LoadFromParams(ps, false);
  EXPECT_FALSE(list.Extended());
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.GetItems(0)->Value().AsInteger(), 1);
  TkvParam* memo = list.GetItems(1);
  // A memo counts as a plain text value, although a memo field is otherwise handled as a blob;
  // graphic and blob parameters become blob entries.
  EXPECT_FALSE(memo->IsBlob());
  EXPECT_EQ(memo->Value().AsString(), "note");
  EXPECT_EQ(memo->ParamType(), ptOutput);
  TkvParam* pic = list.GetItems(2);
  EXPECT_TRUE(pic->IsBlob());
  EXPECT_EQ(pic->Size(), 3);
  EXPECT_TRUE(pic->Value() == Bytes(std::string("\0\x02\x03", 3)));
  TkvParam* empty = list.GetItems(3);
  EXPECT_TRUE(empty->IsBlob());
  EXPECT_TRUE(empty->Value().IsNull());
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(empty->ParamType(), ptResult);

  // With true, pure input parameters are left out: In goes, so 4 of the 5 remain and Memo comes
  // first. Name stays because it is also an output.
  list.LoadFromParams(ps, true);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.GetItems(0)->Name(), "Memo");

  // And back: the output values reach a fresh collection unchanged.
  TParams back;
  list.AssignToParams(back);
  EXPECT_EQ(back.ParamByName("Pic")->AsBlob(), std::string("\0\x02\x03", 3));
  EXPECT_EQ(back.ParamByName("Name")->AsString(), "x");
  EXPECT_EQ(back.ParamByName("Name")->ParamType(), ptInputOutput);
}

}  // namespace
