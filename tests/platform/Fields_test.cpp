/*
 * Checks typed dataset fields: the native bytes each kind stores, the conversions on writing and
 * reading, the refused input with its messages, and display text, events, blobs and read-only
 * flags. A value enters through a setter, is converted and checked, lands in the field's native
 * buffer and is read back through typed accessors or as raw bytes. Most tests share a fixture
 * whose dataset is already open and appending, because a field outside an editing state refuses
 * writes. The last tests cover field definitions and the date arithmetic behind the native forms.
 */
#include "platform/db/Fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/db/DataSet.h"
#include "platform/db/FloatFormat.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TVectorDataset;

namespace {

// One open dataset with a field of every kind, in insert state.
class FieldsTest : public ::testing::Test {
protected:
  // The definitions must be in place before Open, which creates the fields from them. Append then
  // starts a record, so a test can write to a field at once.
  void SetUp() override {
    auto* d = ds.FieldDefs();
    d->Add("S", ftString, 4);
    d->Add("W", ftWideString, 6);
    d->Add("SI", ftSmallint);
    d->Add("I", ftInteger);
    d->Add("WD", ftWord);
    d->Add("L", ftLargeint);
    d->Add("B", ftBoolean);
    d->Add("F", ftFloat);
    d->Add("C", ftCurrency);
    d->Add("BCD", ftBCD, 2);
    d->Add("D", ftDate);
    d->Add("T", ftTime);
    d->Add("DT", ftDateTime);
    d->Add("TS", ftTimeStamp);
    d->Add("BY", ftBytes, 3);
    d->Add("VB", ftVarBytes, 4);
    d->Add("A", ftAutoInc);
    d->Add("G", ftGuid, 38);
    d->Add("BL", ftBlob);
    d->Add("M", ftMemo);
    ds.SetName("T1");
    ds.Open();
    ds.Append();
  }
  TField* F(const char* name) { return ds.FieldByName(name); }
  // The field's native buffer as hex.
  std::string Native(const char* name) {
    // GetData takes no length, so the buffer is sized from DataSize. Its false result marks a
    // null, which keeps null apart from a value whose bytes are all zero.
    TField* f = F(name);
    std::vector<uint8_t> b(static_cast<size_t>(f->DataSize()));
    if (!f->GetData(b.data())) return "null";
    return kvtest::ToHex(b.data(), b.size());
  }

  // Each test gets its own fixture object, so auto-increment numbers, event handlers and display
  // formats do not carry over.
  TVectorDataset ds{nullptr};
};

TEST_F(FieldsTest, FieldClassesAndDataSizes) {
  struct Case {
    const char* name;
    const char* cls;
    int dataSize;
  };
  // Text kinds need one byte more than their size for the terminator, as 4 gives 5 and 38 gives
  // 39. ftVarBytes adds a two-byte length, so 4 gives 6. Blob kinds report 0 because their content
  // has no fixed-size native form.
  const Case cases[] = {
      {"S", "TStringField", 5},    {"W", "TWideStringField", 7},     {"SI", "TSmallintField", 2},
      {"I", "TIntegerField", 4},   {"WD", "TWordField", 2},          {"L", "TLargeintField", 8},
      {"B", "TBooleanField", 2},   {"F", "TFloatField", 8},          {"C", "TCurrencyField", 8},
      {"BCD", "TBCDField", 34},    {"D", "TDateField", 4},           {"T", "TTimeField", 4},
      {"DT", "TDateTimeField", 8}, {"TS", "TSQLTimeStampField", 16}, {"BY", "TBytesField", 3},
      {"VB", "TVarBytesField", 6}, {"A", "TAutoIncField", 4},        {"G", "TGuidField", 39},
      {"BL", "TBlobField", 0},     {"M", "TMemoField", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(F(c.name)->ClassName(), c.cls);
    EXPECT_EQ(F(c.name)->DataSize(), c.dataSize);
    EXPECT_TRUE(F(c.name)->IsNull());
  }
  EXPECT_TRUE(F("BL")->IsBlob());
  EXPECT_EQ(F("I")->Alignment(), taRightJustify);
  // These types have no field class, so the factory must throw. The delete runs only if it returns
  // an object after all, and keeps that from leaking.
  for (TFieldType t : {ftADT, ftArray, ftCursor, ftVariant, ftUnknown})
    EXPECT_THROW(delete CreateFieldOfType(t, nullptr, "X"), EDatabaseError);
}

// Each value lands in the native form the memory table keeps in its slots.
TEST_F(FieldsTest, NativeForms) {
  struct Case {
    const char* name;
    Variant value;
    const char* hex;
  };
  // Numbers are little-endian. The date counts 0001-01-01 as day 1, so 36526 + 693594 = 730120 =
  // 0x0B2408. ftBytes pads two bytes to three with a zero and so loses the length, while
  // ftVarBytes puts a count first: 03 00, the three bytes, one zero. The second "S" row follows a
  // longer value on purpose: the old characters must be zeroed, not left behind the terminator.
  const Case cases[] = {
      {"S", Variant("ABCDEF"), "41 42 43 44 00"},  // cut to Size, terminated
      {"S", Variant("A"), "41 00 00 00 00"},
      {"SI", Variant(-2), "FE FF"},
      {"I", Variant(1), "01 00 00 00"},
      {"WD", Variant(65535), "FF FF"},
      {"L", Variant(static_cast<long long>(-1)), "FF FF FF FF FF FF FF FF"},
      {"B", Variant(true), "FF FF"},
      {"B", Variant(false), "00 00"},
      {"F", Variant(1.5), "00 00 00 00 00 00 F8 3F"},
      {"C", Variant(Currency::FromDouble(1.5)), "00 00 00 00 00 00 F8 3F"},        // the amount as a double
      {"D", Variant(EncodeDate(2000, 1, 1)), "08 24 0B 00"},                       // day 730120
      {"T", Variant(EncodeTime(12, 0, 0, 1)), "01 2E 93 02"},                      // 43 200 001 ms
      {"DT", Variant(TDateTime(EncodeDate(1, 1, 1))), "00 00 00 00 70 99 94 41"},  // day 1 x 86 400 000
      {"BY", Variant::ByteArray(std::vector<uint8_t>{1, 2}), "01 02 00"},
      {"VB", Variant::ByteArray(std::vector<uint8_t>{7, 8, 9}), "03 00 07 08 09 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.hex);
    F(c.name)->SetValue(c.value);
    EXPECT_EQ(Native(c.name), c.hex);
  }
  // A Boolean slot reads any non-zero as true.
  int16_t one = 1;
  // SetData stores the raw bytes without conversion, so the slot holds 1 here where SetValue(true)
  // would write FF FF.
  F("B")->SetData(&one);
  EXPECT_TRUE(F("B")->AsBoolean());
}

TEST_F(FieldsTest, ConversionsTable) {
  struct Case {
    const char* name;
    Variant in;
    const char* asString;
    TVarType valueType;
  };
  // The last column is the kind that Value returns, and the field decides it, not the input: 12
  // put into "S" comes back as a string, text put into "SI" as an integer. A blob gives a byte
  // array, although AsString returns the same bytes as text.
  const Case cases[] = {
      {"S", Variant(12), "12", varString},
      {"W", Variant(u"wide"), "wide", varOleStr},
      {"SI", Variant("-7"), "-7", varInteger},
      {"I", Variant(2.5), "2", varInteger},  // rounds half to even
      {"I", Variant(3.5), "4", varInteger},
      {"L", Variant("9007199254740993"), "9007199254740993", varInt64},
      {"B", Variant("t"), "True", varBoolean},
      {"B", Variant(0), "False", varBoolean},
      {"F", Variant("0.25"), "0.25", varDouble},
      {"C", Variant(3), "3", varDouble},
      {"BCD", Variant("12.34"), "12.34", varCurrency},
      {"D", Variant("2024-02-29"), "2024-02-29", varDate},
      {"T", Variant("13:45:10"), "13:45:10", varDate},
      {"DT", Variant("2001-02-03 04:05:06"), "2001-02-03 04:05:06", varDate},
      {"TS", Variant("2001-02-03 04:05:06"), "2001-02-03 04:05:06", varDate},
      {"G", Variant("{01234567-89AB-CDEF-0123-456789ABCDEF}"), "{01234567-89AB-CDEF-0123-456789ABCDEF}", varString},
      {"M", Variant("memo text"), "memo text", varString},
      {"BL", Variant("\x01\x02"), "\x01\x02", varArray | varByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    F(c.name)->SetValue(c.in);
    EXPECT_EQ(F(c.name)->AsString(), c.asString);
    EXPECT_EQ(F(c.name)->Value().VType(), c.valueType);
    // A cleared field must look empty from every side: the null flag, a null Variant and an empty
    // string.
    F(c.name)->Clear();
    EXPECT_TRUE(F(c.name)->IsNull());
    EXPECT_TRUE(F(c.name)->Value().IsNull());
    EXPECT_EQ(F(c.name)->AsString(), "");
  }
  F("I")->SetAsString("42");
  EXPECT_EQ(F("I")->AsFloat(), 42.0);
  EXPECT_EQ(F("I")->AsLargeInt(), 42);
  F("DT")->SetAsDateTime(TDateTime(EncodeDate(2020, 5, 6) + EncodeTime(7, 8, 9, 10)));
  EXPECT_EQ(F("D")->IsNull(), true);
  F("D")->SetAsDateTime(F("DT")->AsDateTime());
  EXPECT_EQ(F("D")->AsDateTime().Val, EncodeDate(2020, 5, 6).Val);  // the date part only
  F("T")->SetAsDateTime(F("DT")->AsDateTime());
  // The field drops the date, and the text shows whole seconds, so the 10 ms do not appear.
  EXPECT_EQ(F("T")->AsString(), "07:08:09");
  F("BCD")->SetAsCurrency(Currency::FromDouble(-1.25));
  EXPECT_EQ(F("BCD")->AsFloat(), -1.25);
  // A string field stores a boolean as the letter T, which its own boolean accessor reads back as
  // true.
  F("S")->SetAsBoolean(true);
  EXPECT_EQ(F("S")->AsString(), "T");
  EXPECT_TRUE(F("S")->AsBoolean());
  // Null reads as zero through the number accessors.
  F("I")->Clear();
  EXPECT_EQ(F("I")->AsInteger(), 0);
}

TEST_F(FieldsTest, ConversionErrors) {
  struct Case {
    const char* name;
    Variant in;
    const char* message;
  };
  // Ranges are checked before the value is narrowed; in 16 bits 40000 would wrap to -25536 and be
  // stored silently. Byte fields refuse four bytes where three fit, unlike string fields, which
  // cut long text.
  const Case cases[] = {
      {"I", Variant("abc"), "'abc' is not a valid integer value for field 'I'"},
      {"SI", Variant(40000), "40000 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"WD", Variant(-1), "-1 is not a valid value for field 'WD'. The allowed range is 0 to 65535"},
      {"I", Variant(5e10),
       "50000000000 is not a valid value for field 'I'. The allowed range is -2147483648 to 2147483647"},
      {"F", Variant("1,5x"), "'1,5x' is not a valid floating point value for field 'F'"},
      {"B", Variant("maybe"), "'maybe' is not a valid boolean value for field 'B'"},
      {"G", Variant("{nope}"), "'{nope}' is not a valid GUID value for field 'G'"},
      {"BY", Variant("four"), "Value is too long for field 'BY'"},
      {"D", Variant("32/13/2000"), "'32/13/2000' is not a valid date and time value for field 'D'"},
  };
  // This gives the refused "I" rows a known value to leave untouched.
  F("I")->SetAsInteger(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      F(c.name)->SetValue(c.in);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), c.message); }
  }
  EXPECT_EQ(F("I")->AsInteger(), 77);  // a refused value leaves the old one
  try {
    F("I")->AsBoolean();
    ADD_FAILURE();
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "Cannot access field 'I' as type Boolean"); }
  auto* lim = static_cast<TIntegerField*>(F("I"));
  // The limits apply to later writes: the 77 already stored lies outside them and raises nothing
  // here. Both ends are allowed, so 10 passes and 11 does not.
  lim->SetMinValue(1);
  lim->SetMaxValue(10);
  EXPECT_THROW(lim->SetAsInteger(11), EDatabaseError);
  lim->SetAsInteger(10);
}

// Wide text reaches a field through SetAsWideString or a wide Variant; a
// character the process code page lacks is refused naming the field, never
// stored as '?', and the field keeps its value.
TEST_F(FieldsTest, WideTextTheCodePageLacksIsRefusedNamingTheField) {
  std::u16string lone = u"a";
  lone.push_back(u'\xD800');
  struct Case {
    const char* name;
    std::u16string text;
    const char* character;
  };
  // The message names the whole code point, so a surrogate pair is reported as U+1F600 and not as
  // one of its halves. In the memo row the first character can be encoded, and the error must
  // point at the second.
  const Case cases[] = {
      {"S", u"caf\u00E9", "U+00E9"},     // an accented Latin letter
      {"W", u"x\U0001F600", "U+1F600"},  // an emoji, a surrogate pair in UTF-16
      {"M", u"\uD55C\u4EEC", "U+4EEC"},  // a Chinese character that CP949 has no form for
      {"W", lone, "U+D800"},             // no character at all
      {"I", u"1\u00E9", "U+00E9"},       // a number field reads the text too
  };
  for (const Case& c : cases) {
    // Both ways in must give the same message, because callers may use either.
    for (bool asVariant : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asVariant ? " as Variant" : " as wide string"));
      TField* f = F(c.name);
      // The text "1" is valid for the string, memo and integer fields alike, so one starting value
      // serves all rows.
      f->SetAsString("1");
      const std::string error = kvtest::ErrorOf([&] {
        if (asVariant) f->SetValue(Variant(c.text));
        else f->SetAsWideString(c.text);
      });
      EXPECT_EQ(error,
                std::string("Character ") + c.character + " of field '" + c.name + "' is not in code page CP949");
      EXPECT_EQ(f->AsString(), "1");
    }
  }
  // This checks the exception type, which the comparison of messages above does not.
  EXPECT_THROW(F("S")->SetValue(Variant(u"\u00E9")), EDatabaseError);
  // What the code page holds passes, in either form.
  F("W")->SetAsWideString(u"\uD55C\uAE00");
  // Each of the two characters takes two bytes in CP949, so the four bytes fit the size of 6.
  EXPECT_EQ(F("W")->AsString(), "\xC7\xD1\xB1\xDB");
  EXPECT_EQ(F("W")->AsWideString(), u"\uD55C\uAE00");
  F("M")->SetValue(Variant(u"\uD55C\uAE00"));
  EXPECT_EQ(F("M")->AsString(), "\xC7\xD1\xB1\xDB");
  // With UTF-8 as the code page every character is held.
  kvtest::ScopedCodePage utf8("UTF-8");
  // The memo is used because this text takes 18 bytes in UTF-8, far more than "W" can hold.
  F("M")->SetAsWideString(u"caf\u00E9 \uD55C \U0001F600 \u4EEC");
  EXPECT_EQ(F("M")->AsString(), "caf\xC3\xA9 \xED\x95\x9C \xF0\x9F\x98\x80 \xE4\xBB\xAC");
  EXPECT_EQ(F("M")->AsWideString(), u"caf\u00E9 \uD55C \U0001F600 \u4EEC");
  // A lone surrogate is not a character, so even UTF-8 has no form for it.
  EXPECT_EQ(kvtest::ErrorOf([&] { F("W")->SetAsWideString(lone); }),
            "Character U+D800 of field 'W' is not in code page UTF-8");
}

TEST_F(FieldsTest, DisplayText) {
  auto* f = static_cast<TFloatField*>(F("F"));
  struct Case {
    const char* format;
    double value;
    const char* text;
  };
  // Sections split by semicolons serve positive, negative and zero values, and the negative one
  // brings its own sign, so -3 shows as (3). A value that rounds to zero loses its minus: -0.004
  // gives 0.00. The tie in 2.25 goes to the even digit, giving 2.2. A # shows no digit for a
  // leading zero, so 0.5 becomes .5.
  const Case cases[] = {
      {"", 1.5, "1.5"},
      {"0.######", 2.0, "2"},
      {"0.######", 1.2345678, "1.234568"},
      {"0.00", -0.004, "0.00"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#.##", 0.5, ".5"},
      {"0;(0);'zero'", -3, "(3)"},
      {"0;(0);'zero'", 0, "zero"},
      {"'$'0.0", 2.25, "$2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    f->SetDisplayFormat(c.format);
    f->SetAsFloat(c.value);
    EXPECT_EQ(f->DisplayText(), c.text);
    // The field and the free function must agree, so the format is also tried without the field.
    EXPECT_EQ(FormatFloat(c.format, c.value), c.text);
  }
  // A null shows as empty text, not as 0.00.
  EXPECT_EQ(F("C")->DisplayText(), "");
  F("C")->SetAsFloat(1234.5);
  EXPECT_EQ(F("C")->DisplayText(), "1,234.50");
  // Text is the form for editing and leaves out the thousands separator and fixed decimals that
  // DisplayText adds.
  EXPECT_EQ(F("C")->Text(), "1234.5");
  EXPECT_EQ(F("BL")->DisplayText(), "(Blob)");
  F("BL")->SetAsString("x");
  // Only the capitals tell a blob with content from a null one.
  EXPECT_EQ(F("BL")->DisplayText(), "(BLOB)");
  EXPECT_EQ(F("M")->DisplayText(), "(Memo)");
  auto* b = static_cast<TBooleanField*>(F("B"));
  // The text for true comes before the semicolon. SetText then accepts y for Yes, while
  // DisplayText gives the full word.
  b->SetDisplayValues("Yes;No");
  b->SetText("y");
  EXPECT_EQ(b->DisplayText(), "Yes");
  // The handler receives the default text already filled in and may leave it alone, as it does
  // when the text is not for display.
  F("I")->OnGetText = [](TField* s, std::string& text, bool display) { text = display ? "#" + s->AsString() : text; };
  F("I")->SetAsInteger(5);
  EXPECT_EQ(F("I")->DisplayText(), "#5");
  EXPECT_EQ(F("I")->Text(), "5");
  // This handler takes the place of the default store, so it has to write the value itself.
  F("S")->OnSetText = [](TField* s, const std::string& text) { s->SetAsString("<" + text); };
  F("S")->SetText("ab");
  EXPECT_EQ(F("S")->AsString(), "<ab");
}

TEST_F(FieldsTest, ValidateAndChange) {
  std::vector<std::string> seen;
  // The handler reads the proposed value through the field before it is final. Throwing from here
  // must bring the old value back and keep OnChange from running.
  F("I")->OnValidate = [&](TField* s) {
    seen.push_back("validate " + s->AsString());
    if (s->AsInteger() < 0) throw EDatabaseError("negative");
  };
  F("I")->OnChange = [&](TField* s) { seen.push_back("change " + s->AsString()); };
  F("I")->SetAsInteger(3);
  EXPECT_THROW(F("I")->SetAsInteger(-1), EDatabaseError);
  EXPECT_EQ(F("I")->AsInteger(), 3);
  F("I")->Clear();
  // The refused -1 leaves a validate entry with no change after it. Clearing runs both events with
  // empty text, and since a null reads as 0 it passes the check for negatives.
  EXPECT_EQ(seen, (std::vector<std::string>{"validate 3", "change 3", "validate -1", "validate ", "change "}));
  EXPECT_TRUE(ds.Modified());
}

TEST_F(FieldsTest, BlobStreamsAndFiles) {
  auto* bl = static_cast<TBlobField*>(F("BL"));
  TMemoryStream in;
  const uint8_t bytes[] = {0, 1, 2, 0, 255};
  in.WriteBuffer(bytes, sizeof bytes);
  in.SetPosition(1);  // from the position on
  bl->LoadFromStream(in);
  // Five bytes were written and reading began at position 1, so four arrive.
  EXPECT_EQ(bl->BlobSize(), 4);
  EXPECT_TRUE(bl->Modified());
  TMemoryStream out;
  bl->SaveToStream(out);
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(out)), "01 02 00 FF");
  // The value is a byte array, so the zero byte inside it counts as data and does not end it.
  Variant v = bl->Value();
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.ElementCount(), 4);

  kvtest::TempDir dir;
  bl->SaveToFile(dir.File("b.bin"));
  static_cast<TBlobField*>(F("M"))->LoadFromFile(dir.File("b.bin"));
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(F("M")->AsString(), std::string("\x01\x02\x00\xFF", 4));
  static_cast<TMemoField*>(F("M"))->SetAsString("");
  // Empty text in a memo is stored as null, so the two cannot be told apart afterwards.
  EXPECT_TRUE(F("M")->IsNull());
  EXPECT_TRUE(F("M")->Value().IsNull());

  // Post ends the editing state, which is why the write below is refused until Edit is called.
  ds.Post();
  EXPECT_EQ(bl->BlobSize(), 4);
  EXPECT_THROW(F("BL")->SetAsString("x"), EDatabaseError);  // not editing
  ds.Edit();
  F("BL")->Clear();
  ds.Post();
  EXPECT_TRUE(F("BL")->IsNull());
}

TEST_F(FieldsTest, AutoIncAndReadOnly) {
  // This posts the record that SetUp appended. The number is given out on posting; until then the
  // field is null.
  ds.Post();
  EXPECT_EQ(F("A")->AsInteger(), 1);
  ds.Append();
  ds.Post();
  EXPECT_EQ(F("A")->AsInteger(), 2);
  F("S")->SetReadOnly(true);
  // The record is put into edit state first, so that the refusal comes from the read-only flag and
  // not from the dataset's state.
  ds.Edit();
  try {
    F("S")->SetAsString("x");
    ADD_FAILURE();
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "T1: Field 'S' cannot be modified"); }
  EXPECT_FALSE(F("S")->CanModify());
  ds.Cancel();
}

TEST(FieldDefs, AddFindAndCreate) {
  TVectorDataset ds(nullptr);
  ds.SetName("Q");
  TFieldDefs* defs = ds.FieldDefs();
  defs->Add("Alpha", ftString, 12, true);
  defs->Add("Beta", ftInteger);
  // Names are compared without regard to case, for duplicates as well as for lookups.
  EXPECT_THROW(defs->Add("ALPHA", ftInteger), EDatabaseError);
  EXPECT_EQ(defs->IndexOf("beta"), 1);
  // IndexOf counts from 0 and FieldNo from 1, so "beta" has index 1 and number 2.
  EXPECT_EQ(defs->Find("BETA")->FieldNo(), 2);
  try {
    defs->Find("Gamma");
    FAIL();
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "Q: Field 'Gamma' not found"); }
  // Creating a field by hand ties it to the dataset, which also becomes its owner. Once such a
  // field exists, Open creates none for the other definitions, so "Beta" gets no field.
  TField* f = defs->Items(0)->CreateField();
  EXPECT_EQ(f->DataSet(), &ds);
  EXPECT_EQ(f->Owner(), &ds);
  EXPECT_EQ(f->Size(), 12);
  EXPECT_TRUE(f->Required());
  auto* dup = new TIntegerField(nullptr);
  dup->SetFieldName("alpha");
  EXPECT_THROW(dup->SetDataSet(&ds), EDatabaseError);
  // The refused field never joined the dataset and has no owner, so nothing else would free it.
  delete dup;
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 1);  // persistent fields only
  // A field cannot leave an open dataset, so Close has to come before the delete.
  EXPECT_THROW(f->SetDataSet(nullptr), EDatabaseError);
  ds.Close();
  delete f;  // a field may go first
  // The deleted field took itself off the list; otherwise the dataset would still point to freed
  // memory.
  EXPECT_EQ(ds.FieldCount(), 0);
}

TEST(FieldDates, ForwardAndBackConversions) {
  struct Case {
    int y, m, d;
  };
  // The dates are both ends of the range, the two days around the zero point and a leap day.
  for (Case c : {Case{1, 1, 1}, Case{1899, 12, 30}, Case{1899, 12, 29}, Case{2000, 2, 29}, Case{9999, 12, 31}}) {
    TDateTime dt = EncodeDate(c.y, c.m, c.d);
    SCOPED_TRACE(c.y);
    EXPECT_EQ(DayNumberToDateTime(DateTimeToDayNumber(dt)).Val, dt.Val);
    // The largest count is about 3.2e14 ms, far below 2^53, so a double holds it exactly and
    // strict equality is fair.
    EXPECT_EQ(MSecsToDateTime(DateTimeToMSecs(dt)).Val, dt.Val);
  }
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(1, 1, 1)), 1);
  TDateTime t = EncodeTime(23, 59, 59, 999);
  EXPECT_EQ(DateTimeToTimeMSecs(t), 86399999);
  // The fraction may come from different arithmetic on the two sides, so the last bits may differ.
  // The tolerance of 1e-12 day is under a tenth of a microsecond.
  EXPECT_NEAR(TimeMSecsToDateTime(86399999).Val, t.Val, 1e-12);
}

}  // namespace
