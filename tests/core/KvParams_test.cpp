/*
 * Checks the parameter list TkvParams: its binary form, adding and replacing items, lookup, and
 * transport inside a TmList message. The binary form is plain, starting with a count, or extended,
 * starting with a negative marker and carrying a field type for each parameter; the adder
 * overloads that take a field type switch a list to extended. Writing and reading are checked
 * separately against golden files, then together by round trips, so a matching mistake on both
 * sides would still show. The malformed cases fix which exception is raised and what state the
 * list is left in.
 */
#include "core/KvParams.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/BufMemStream.h"
#include "core/KvBase.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "platform/classes/TypeInfo.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

Bytes SaveBytes(const TkvParams& l) {
  TMemoryStream s;
  l.SaveToStream(s);
  return kvtest::StreamBytes(s);
}

// The cast is there because the stream takes a writable pointer while the bytes are const; loading
// is expected only to read them.
void LoadBytes(TkvParams& l, const Bytes& b) {
  TBufMemStream s(const_cast<uint8_t*>(b.data()), static_cast<int64_t>(b.size()));
  l.LoadFromStream(s);
}

// Has to match params_small.hex, which tests compare with the bytes saved from this list and also
// load on its own. A change here needs a new golden file and new expectations in LoadsGoldenForms.
void FillSmall(TkvParams& l) {
  l.AddParams("ID", Variant(int32_t{5}), ptInput);
  l.AddParams("NOTE", Variant("ab"), ptInputOutput);
  l.AddBlobParams("PIC", Variant::ByteArray(Bytes{1, 2}), ptInput);
}

// Compares type codes first, so that an Integer 1 and a Double 1 do not pass as equal. Arrays are
// walked element by element through recursion, with the index added to the label, as in "variant
// array[1]". Clear values are compared by type code alone. A failed ASSERT leaves only the current
// call, which here keeps the loop from reading outside the bounds of the array received.
void ExpectSame(const Variant& got, const Variant& want, const std::string& what) {
  EXPECT_EQ(got.VType(), want.VType()) << what;
  if (want.IsArray()) {
    ASSERT_TRUE(got.IsArray()) << what;
    ASSERT_EQ(got.LowBound(), want.LowBound()) << what;
    ASSERT_EQ(got.HighBound(), want.HighBound()) << what;
    for (int32_t i = want.LowBound(); i <= want.HighBound(); ++i)
      ExpectSame(got.GetElement(i), want.GetElement(i), what + "[" + std::to_string(i) + "]");
  } else if (!want.IsClear()) {
    EXPECT_TRUE(got == want) << what << ": " << got.AsString() << " vs " << want.AsString();
  }
}

}  // namespace

TEST(KvParams, GoldenStreamForms) {
  TkvParams l;
  // An empty plain list is just its 32-bit count of zero.
  EXPECT_EQ(kvtest::ToHex(SaveBytes(l)), "00 00 00 00");
  FillSmall(l);
  EXPECT_FALSE(l.Extended());
  EXPECT_EQ(kvtest::ToHex(SaveBytes(l)), kvtest::ToHex(kvtest::Golden("params_small.hex")));

  TkvParams x;
  // The field type argument is what makes this list extended; the same call without it would leave
  // the list plain.
  x.AddParams("NAME", Variant("Kim"), ftString, ptInput);
  x.AddBlobParams("DATA", Variant::Null(), ftBlob, ptOutput);
  EXPECT_TRUE(x.Extended());
  EXPECT_EQ(kvtest::ToHex(SaveBytes(x)), kvtest::ToHex(kvtest::Golden("params_extended.hex")));
}

TEST(KvParams, LoadsGoldenForms) {
  TkvParams l;
  LoadBytes(l, kvtest::Golden("params_small.hex"));
  EXPECT_FALSE(l.Extended());
  ASSERT_EQ(l.Count(), 3);
  const TkvParam* id = l.GetItems(0);
  EXPECT_EQ(id->Name(), "ID");
  EXPECT_EQ(id->Owner(), &l);
  EXPECT_FALSE(id->IsBlob());
  EXPECT_EQ(id->ParamType(), ptInput);
  EXPECT_EQ(id->Value().VType(), varInteger);
  EXPECT_EQ(id->Value().AsInteger(), 5);
  EXPECT_EQ(l.GetItems(1)->ParamType(), ptInputOutput);
  EXPECT_EQ(l.At(1).AsString(), "ab");
  const TkvParam* pic = l.GetItems(2);
  EXPECT_TRUE(pic->IsBlob());
  EXPECT_EQ(pic->Size(), 2);
  TMemoryStream bytes;
  pic->ValueToStream(bytes);
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(bytes)), "01 02");

  // Loaded into the list that already holds three parameters, so the count of 2 shows that a load
  // replaces the items and does not append.
  LoadBytes(l, kvtest::Golden("params_extended.hex"));
  EXPECT_TRUE(l.Extended());
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.GetItems(0)->FieldType(), ftString);
  EXPECT_EQ(l.GetItems(1)->FieldType(), ftBlob);
  EXPECT_EQ(l.GetItems(1)->ParamType(), ptOutput);
  EXPECT_TRUE(l.GetItems(1)->IsBlob());
  EXPECT_TRUE(l.At(1).IsNull());

  // Loading starts afresh: a plain form after an extended one is plain.
  LoadBytes(l, kvtest::Hex("00 00 00 00"));
  EXPECT_FALSE(l.Extended());
  EXPECT_EQ(l.Count(), 0);
}

TEST(KvParams, AnyNegativeFirstIntegerMarksExtended) {
  // Low byte first, these are -1, the smallest 32-bit integer and -16. The zero after the marker
  // is the real count.
  for (const char* marker : {"FF FF FF FF", "00 00 00 80", "F0 FF FF FF"}) {
    TkvParams l;
    LoadBytes(l, kvtest::Hex(std::string(marker) + " 00 00 00 00"));
    EXPECT_TRUE(l.Extended()) << marker;
    EXPECT_EQ(l.Count(), 0);
    // The marker read is not remembered: saving writes -1 again whichever negative value came in.
    EXPECT_EQ(kvtest::ToHex(SaveBytes(l)), "FF FF FF FF 00 00 00 00") << marker;
  }
}

TEST(KvParams, RoundTripsEveryValueKind) {
  // Comes back as Currency, which is stored in units of 1/10000: 12.5 becomes the raw value
  // 125000.
  TBcd bcd = StrToBcd("12.5");
  struct Case {
    const char* name;
    Variant value;
    Variant expected;  // what a load gives back
  };
  // Where the two columns differ, the value encoding has no matching type and uses another one: a
  // single returns as a double, a word as a 32-bit unsigned integer. 1.5 is exact in both float
  // types, so the widened value can be compared for equality.
  std::vector<Case> cases = {
      {"empty", Variant(), Variant::Null()},  // the value encoding reads Empty as Null
      {"null", Variant::Null(), Variant::Null()},
      {"smallint", Variant(int16_t{-300}), Variant(int16_t{-300})},
      {"integer", Variant(int32_t{-70000}), Variant(int32_t{-70000})},
      {"single", Variant(1.5f), Variant(1.5)},
      {"double", Variant(-2.25), Variant(-2.25)},
      {"currency", Variant(Currency::FromRaw(123456)), Variant(Currency::FromRaw(123456))},
      {"date", Variant(TDateTime(45000.75)), Variant(TDateTime(45000.75))},
      {"olestr", Variant(u"\uD55C\uAE00"), Variant(u"\uD55C\uAE00")},
      {"boolean", Variant(true), Variant(true)},
      {"shortint", Variant(int8_t{-5}), Variant(int16_t{-5})},  // widened by the value encoding
      {"byte", Variant(uint8_t{200}), Variant(uint8_t{200})},
      {"word", Variant(uint16_t{60000}), Variant(uint32_t{60000})},
      {"longword", Variant(uint32_t{4000000000u}), Variant(uint32_t{4000000000u})},
      {"int64", Variant(int64_t{-1} << 40), Variant(int64_t{-1} << 40)},
      {"string", Variant("\xC7\xD1 text"), Variant("\xC7\xD1 text")},
      {"empty string", Variant(""), Variant("")},
      {"bcd", Variant(bcd), Variant(Currency::FromRaw(125000))},
      {"byte array", Variant::ByteArray(Bytes{0, 0xFF, 7}), Variant::ByteArray(Bytes{0, 0xFF, 7})},
      {"variant array", Variant::ArrayOf({Variant(int32_t{1}), Variant("x"), Variant::Null()}),
       Variant::ArrayOf({Variant(int32_t{1}), Variant("x"), Variant::Null()})},
  };
  // Runs the same values through both forms, since the field type is stored only in the extended
  // one.
  for (bool extended : {false, true}) {
    TkvParams l;
    TFieldType ft = ftVariant;
    for (const Case& c : cases) {
      if (extended) l.AddParams(c.name, c.value, ft, ptOutput);
      else l.AddParams(c.name, c.value, ptOutput);
    }
    TMemoryStream blob;
    blob.WriteBuffer("\x00\x01\x02\x03", 4);
    l.AddBlobParams("blob", blob, ptInput);
    // Never written to, so this covers a blob made from an empty stream.
    TMemoryStream none;
    l.AddBlobParams("no data", none, ptResult);

    TkvParams back;
    back.LoadFromVariant(l.SaveToVariant());
    EXPECT_EQ(back.Extended(), extended);
    // Two more than the cases, for the blobs added after them.
    ASSERT_EQ(back.Count(), static_cast<int32_t>(cases.size()) + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
      const TkvParam* p = back.GetItems(static_cast<int32_t>(i));
      EXPECT_EQ(p->Name(), cases[i].name);
      EXPECT_EQ(p->ParamType(), ptOutput);
      EXPECT_FALSE(p->IsBlob());
      // Size belongs to blobs: it stays 0 even for the byte array case, because that value was
      // added with AddParams and not AddBlobParams.
      EXPECT_EQ(p->Size(), 0);
      // The plain form has nowhere to keep a field type, so a load reports ftUnknown.
      EXPECT_EQ(p->FieldType(), extended ? ftVariant : ftUnknown);
      ExpectSame(p->Value(), cases[i].expected, cases[i].name);
    }
    const TkvParam* b = back.ParamByName("blob");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->IsBlob());
    EXPECT_EQ(b->Size(), 4);
    EXPECT_EQ(kvtest::ToHex(VarAsBytes(b->Value())), "00 01 02 03");
    // A blob with no data travels as Null with size 0.
    const TkvParam* n = back.ParamByName("no data");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->IsBlob());
    EXPECT_TRUE(n->Value().IsNull());
    EXPECT_EQ(n->Size(), 0);
    EXPECT_EQ(n->ParamType(), ptResult);
  }
}

TEST(KvParams, AddersSetFlagsAndSizes) {
  TkvParams l;
  // With only a value given, the name is empty, the direction is ptInput and the list stays plain.
  TkvParam* fresh = l.Add(Variant(int32_t{1}));
  EXPECT_EQ(fresh->Name(), "");
  EXPECT_EQ(fresh->ParamType(), ptInput);
  EXPECT_EQ(fresh->FieldType(), ftUnknown);
  EXPECT_EQ(l.Add("n", Variant("v"))->ParamType(), ptInput);
  EXPECT_FALSE(l.Extended());

  // Parentheses matter: Bytes(10, 0xAB) is ten bytes of AB, while braces would make the two bytes
  // 0A and AB.
  TkvParam* b = l.AddBlobParams("b", Variant::ByteArray(Bytes(10, 0xAB)), ptInput);
  EXPECT_TRUE(b->IsBlob());
  EXPECT_EQ(b->Size(), 10);
  EXPECT_EQ(l.AddBlobParams("nul", Variant::Null(), ptInput)->Size(), 0);
  // A blob value must be a byte array or Null; an integer is refused, not converted.
  EXPECT_THROW(l.AddBlobParams("bad", Variant(int32_t{3}), ptInput), EInvalidCast);
  EXPECT_FALSE(l.Extended());

  TMemoryStream s;
  s.WriteBuffer("abc", 3);  // position at the end: the whole stream is taken
  TkvParam* sb = l.AddBlobParams("s", s, ftGraphic, ptInput);
  // One parameter with a field type is enough to make the whole list extended, although the
  // earlier ones were added without.
  EXPECT_TRUE(l.Extended());
  EXPECT_EQ(sb->FieldType(), ftGraphic);
  EXPECT_EQ(sb->Size(), 3);
  EXPECT_EQ(kvtest::ToHex(VarAsBytes(sb->Value())), "61 62 63");

  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_FALSE(l.Extended());
  // Clear has just taken the flag down, so this shows that the Variant overload raises it by
  // itself, even with a Null value.
  l.AddBlobParams("v", Variant::Null(), ftMemo, ptInput);
  EXPECT_TRUE(l.Extended());
}

TEST(KvParams, ValueToStreamWritesOnlyByteArrays) {
  TkvParams l;
  TMemoryStream out;
  // One output stream is shared by the calls, so a stray byte from an earlier value would also
  // spoil the final comparison with "09 08".
  l.Add("i", Variant(int32_t{7}))->ValueToStream(out);
  l.Add("s", Variant("text"))->ValueToStream(out);
  l.Add("n", Variant::Null())->ValueToStream(out);
  EXPECT_EQ(out.Size(), 0);
  l.AddBlobParams("b", Variant::ByteArray(Bytes{9, 8}), ptInput)->ValueToStream(out);
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(out)), "09 08");
}

TEST(KvParams, IndexedAccess) {
  TkvParams l;
  l.Add("a", Variant(int32_t{1}));
  l.Add("b", Variant(int32_t{2}));
  try {
    // Valid indexes run from 0 to Count - 1. With two items, 2 is the first index outside, and the
    // message repeats it.
    l.GetItems(2);
    ADD_FAILURE() << "no exception";
  } catch (const EListError& e) { EXPECT_EQ(e.Message(), "List index out of bounds (2)"); }
  EXPECT_THROW(l.GetItems(-1), EListError);
  EXPECT_THROW(l.At(2), EListError);
  EXPECT_EQ(l.At(1).AsInteger(), 2);
  EXPECT_EQ(l.At(1, Variant("d")).AsInteger(), 2);
  // The default covers only indexes past the end; a negative index raises EListError even when a
  // default is given, as the last check here shows.
  EXPECT_EQ(l.At(2, Variant("d")).AsString(), "d");
  EXPECT_EQ(l.At(100, Variant("d")).AsString(), "d");
  EXPECT_THROW(l.At(-1, Variant("d")), EListError);

  l.AddBlobParams("blob", Variant::ByteArray(Bytes{1, 2, 3}), ptOutput);
  // Replacing changes the value and the blob flag and sets Size to 0 (it was 3), but keeps the
  // direction given when the item was added.
  l.ReplaceAt(2, Variant("plain"), false);
  EXPECT_FALSE(l.GetItems(2)->IsBlob());
  EXPECT_EQ(l.GetItems(2)->Size(), 0);
  EXPECT_EQ(l.GetItems(2)->ParamType(), ptOutput);
  EXPECT_EQ(l.At(2).AsString(), "plain");
  l.ReplaceAt(0, Variant::ByteArray(Bytes{5}), true);
  EXPECT_TRUE(l.GetItems(0)->IsBlob());
  // Marking the new value as a blob does not measure it: Size is 0 although the array holds one
  // byte. Only AddBlobParams and loading give a blob its size.
  EXPECT_EQ(l.GetItems(0)->Size(), 0);
  EXPECT_THROW(l.ReplaceAt(3, Variant(), false), EListError);
}

TEST(KvParams, AddAtGrowsWithUnnamedNullInputs) {
  TkvParams l;
  l.Add("a", Variant(int32_t{1}));
  // With one item present, index 2 needs a filler at 1 before the value can go in at 2. The flag
  // marks the item as a blob even though its value is a string.
  l.AddAt(2, Variant("x"), true);  // two past the end
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.GetItems(1)->Name(), "");
  EXPECT_EQ(l.GetItems(1)->ParamType(), ptInput);
  EXPECT_TRUE(l.At(1).IsNull());
  EXPECT_EQ(l.GetItems(2)->Name(), "");
  EXPECT_TRUE(l.GetItems(2)->IsBlob());
  EXPECT_EQ(l.At(2).AsString(), "x");

  l.AddAt(0, Variant(int32_t{9}), false);  // inside: only replaces
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.GetItems(0)->Name(), "a");
  EXPECT_EQ(l.At(0).AsInteger(), 9);
  EXPECT_THROW(l.AddAt(-1, Variant(), false), EListError);
  // The negative index is refused before the list grows, so no filler is left behind.
  EXPECT_EQ(l.Count(), 3);
}

TEST(KvParams, LookupByName) {
  TkvParams l;
  // Two names that differ only in case, so that the two lookup methods give different answers for
  // "custno": ParamByName finds item 0, IndexOf item 1.
  l.Add("CustNo", Variant(int32_t{1}));
  l.Add("custno", Variant(int32_t{2}));
  l.Add("Name", Variant("n"));
  // ParamByName ignores letter case and takes the first hit; IndexOf does not.
  EXPECT_EQ(l.ParamByName("CUSTNO"), l.GetItems(0));
  EXPECT_EQ(l.ParamByName("custno"), l.GetItems(0));
  EXPECT_EQ(l.IndexOf("custno"), 1);
  EXPECT_EQ(l.IndexOf("NAME"), -1);
  EXPECT_EQ(l.IndexOf("Name"), 2);
  EXPECT_EQ(l.ParamByName("missing"), nullptr);
  // Follows the ParamByName rule on case; the default is returned only when no name matches.
  EXPECT_EQ(l.GetValues("NAME", Variant("d")).AsString(), "n");
  EXPECT_EQ(l.GetValues("missing", Variant("d")).AsString(), "d");
}

TEST(KvParams, MessageListForm) {
  TkvParams l;
  FillSmall(l);
  TmList m;
  m.WriteInteger("A", 1);
  // Uses the name under which the parameters are stored next, and a different item type, to show
  // that the old item is dropped and not duplicated.
  m.WriteString("PARAMS", "old");
  l.AddToTmList("PARAMS", m);
  ASSERT_EQ(m.Count(), 2);  // the same-named item was replaced
  EXPECT_EQ(m.ReadType(1), rfStream);
  EXPECT_EQ(kvtest::ToHex(m.AsBytes(1)), kvtest::ToHex(kvtest::Golden("params_small.hex")));

  // Through the message frame and back.
  TMemoryStream frame;
  m.SaveToStream(frame);
  // Writing leaves the position at the end, so the frame has to be rewound before it can be read.
  frame.SetPosition(0);
  TmList received;
  ASSERT_TRUE(received.LoadFromStream(frame));
  TkvParams back;
  // Makes the target non-empty and extended, so that the checks below prove both the items and the
  // flag are reset by the read.
  back.AddParams("stale", Variant(), ftString, ptInput);
  // The item was written as "PARAMS"; the lower-case name shows that message items are found
  // regardless of case.
  back.ReadFromTmList("params", received);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_FALSE(back.Extended());
  EXPECT_EQ(back.GetItems(2)->Name(), "PIC");
  EXPECT_EQ(back.GetItems(2)->Size(), 2);

  // An absent or empty item leaves an empty, non-extended list.
  TMemoryStream empty;
  received.WriteStream("EMPTY", &empty);
  // "PARAMT" was never written, while "EMPTY" exists but holds no bytes. Both count as an empty
  // list and raise nothing.
  for (const char* name : {"PARAMT", "EMPTY"}) {
    TkvParams r;
    r.AddParams("stale", Variant(), ftString, ptInput);
    r.ReadFromTmList(name, received);
    EXPECT_EQ(r.Count(), 0) << name;
    EXPECT_FALSE(r.Extended()) << name;
  }
}

TEST(KvParams, LoadsFromOneOfItsOwnValues) {
  TkvParams inner;
  FillSmall(inner);
  TkvParams l;
  l.Add("nested", inner.SaveToVariant());
  // The bytes being loaded belong to an item of the list being replaced. The load must have hold
  // of them before it drops its old items, or it would read from a value that is gone.
  l.LoadFromVariant(l.At(0));
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.GetItems(0)->Name(), "ID");
}

TEST(KvParams, RefusesMalformedStreams) {
  // One complete plain parameter: value 'A', size 0, ptInput, Integer 1.
  const std::string good = "00 01 00 00 00 41 00 00 00 00 01 03 00 00 00 01 00 00 00";
  // Each case gives the bytes, the kind of exception and the state left behind. The extended flag
  // is set as soon as the marker is read, so it stays true when the count after it is missing or
  // negative.
  struct Case {
    const char* what;
    std::string hex;
    bool valueError;  // the value encoding's KvException rather than EReadError
    int32_t kept;     // parameters left in the list
    bool extended;
  };
  // Two cases look alike but fail at different points. A count of 2 followed by one 19-byte
  // parameter is refused before a parameter is added, so none is kept. With 16 of the 19 bytes of
  // a second parameter present (47 characters of hex text), the first is read and stays, and the
  // second fails inside its integer value. The direction and field type cases use 5 and 42 (2A),
  // each one above the highest valid code, and also FF.
  const std::vector<Case> cases = {
      {"no bytes", "", false, 0, false},
      {"count cut short", "01 00", false, 0, false},
      {"extended marker alone", "FF FF FF FF", false, 0, true},
      {"negative count after marker", "FF FF FF FF FE FF FF FF", false, 0, true},
      {"count past the end", "02 00 00 00 " + good, false, 0, false},
      {"huge count", "FF FF FF 7F " + good, false, 0, false},
      {"direction 5", "01 00 00 00 00 01 00 00 00 41 00 00 00 00 05 03 00 00 00 01 00 00 00", false, 0, false},
      {"direction FF", "01 00 00 00 00 01 00 00 00 41 00 00 00 00 FF 03 00 00 00 01 00 00 00", false, 0, false},
      {"field type 42", "FF FF FF FF 01 00 00 00 00 01 00 00 00 41 00 00 00 00 01 2A 03 00 00 00 01 00 00 00", false, 0,
       true},
      {"field type FF", "FF FF FF FF 01 00 00 00 00 01 00 00 00 41 00 00 00 00 01 FF 03 00 00 00 01 00 00 00", false, 0,
       true},
      {"name length past the end", "01 00 00 00 00 64 00 00 00 41 00 00 00 00 01 03 00 00 00 01 00 00 00", false, 0,
       false},
      {"negative name length", "01 00 00 00 00 FF FF FF FF 41 00 00 00 00 01 03 00 00 00 01 00 00 00", false, 0, false},
      {"negative size", "01 00 00 00 00 01 00 00 00 41 FF FF FF FF 01 03 00 00 00 01 00 00 00", false, 0, false},
      {"unknown value code", "01 00 00 00 00 01 00 00 00 41 00 00 00 00 01 77 77 00 00 00 00 00 00", true, 0, false},
      {"byte count past the end", "01 00 00 00 01 01 00 00 00 41 05 00 00 00 01 11 20 00 00 05 00 00 00 01", false, 0,
       false},
      {"second parameter cut short", "02 00 00 00 " + good + " " + good.substr(0, 47), false, 1, false},
      {"value cut short", "02 00 00 00 " + good + " 00 01 00 00 00 42 00 00 00 00 01 00 01 00 00 09 00 00 00 61", false,
       1, false},
  };
  for (const Case& c : cases) {
    TkvParams l;
    // Never expected to survive: the list is emptied before reading, so the kept count covers only
    // parameters from the new bytes.
    l.Add("stale", Variant());
    try {
      LoadBytes(l, kvtest::Hex(c.hex));
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EReadError& e) {
      EXPECT_FALSE(c.valueError) << c.what;
      EXPECT_EQ(e.Message(), "Stream read error") << c.what;
    } catch (const KvException& e) {
      EXPECT_TRUE(c.valueError) << c.what;
      // The code is read low byte first from 77 77 00 00, hence $7777.
      EXPECT_EQ(e.Message(), "Invalid data format to load: $7777") << c.what;
    }
    EXPECT_EQ(l.Count(), c.kept) << c.what;
    EXPECT_EQ(l.Extended(), c.extended) << c.what;
    if (c.kept > 0) { EXPECT_EQ(l.GetItems(0)->Name(), "A") << c.what; }
  }
}

TEST(KvParams, AcceptsTheHighestCodes) {
  TkvParams l;
  // Direction 04 and field type 29 hex, which is 41, are the last valid codes. Together with the
  // refused 5 and 42 above they pin both limits exactly.
  LoadBytes(l, kvtest::Hex("FF FF FF FF 01 00 00 00 00 01 00 00 00 41 00 00 00 00 04 29 03 00 00 00 01 00 00 00"));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.GetItems(0)->ParamType(), ptResult);
  EXPECT_EQ(l.GetItems(0)->FieldType(), ftOraInterval);
}

// The ordinals are more than names here: they are the bytes stored for field type and direction in
// a parameter stream. Inserting a member in the middle would give existing data another meaning,
// so the spot checks along the list guard its order as well as its length.
TEST(FieldTypes, RegisteredByMemberName) {
  const EnumTypeInfo* ft = FindEnumType("TFieldType");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->Count(), 42);
  EXPECT_EQ(ft->NameOf(0), "ftUnknown");
  EXPECT_EQ(ft->OrdinalOf("ftMemo"), 16);
  EXPECT_EQ(ft->OrdinalOf("ftWideString"), 24);
  EXPECT_EQ(ft->OrdinalOf("ftFMTBcd"), 37);
  EXPECT_EQ(ft->NameOf(41), "ftOraInterval");
  EXPECT_EQ(EnumToText(ftOraBlob), "ftOraBlob");

  const EnumTypeInfo* pt = FindEnumType("TParamType");
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(pt->Count(), 5);
  // Starts with a value other than the expected one, so the check below proves that the parse
  // wrote to it.
  TParamType v = ptUnknown;
  ASSERT_TRUE(TextToEnum("ptInputOutput", v));
  EXPECT_EQ(v, ptInputOutput);
  EXPECT_EQ(EnumToText(ptResult), "ptResult");
}
