/*
 * Exercises TParams and TParam without a database: finding markers in SQL text, looking parameters
 * up by name, and moving typed values through variants, streams and dataset fields. ParseSQL turns
 * each named marker into a question mark and creates parameters only when asked. A value set later
 * gives its parameter a data type and a direction, which the checks read back. Narrow text is in
 * the process code page, CP949 here except where a test switches it.
 */
#include "platform/db/Params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/DBConsts.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;

namespace {

// Sql goes in and Out is the text expected back. Names lists the markers in order of appearance,
// repeats included.
struct ParseCase {
  const char* Sql;
  const char* Out;
  std::vector<std::string> Names;
};

class ParseSQLTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSQLTest, ReplacesMarkersAndReportsNames) {
  const ParseCase& c = GetParam();
  TParams ps;
  std::vector<std::string> names;
  EXPECT_EQ(ps.ParseSQL(c.Sql, false, &names), c.Out);
  EXPECT_EQ(names, c.Names);
  EXPECT_EQ(ps.Count(), 0);  // DoCreate off
}

// Colons inside single or double quotes are left alone, and the doubled quote in 'it''s' does not
// end the literal. A double colon becomes one plain colon, while ":=" and a colon at the end stay
// as they are. Names are reported as spelled, so :x and :X both appear, and bytes above 0x7F count
// as part of a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSQLTest,
    ::testing::Values(
        ParseCase{"select * from t where a = :A and b=:b_2", "select * from t where a = ? and b=?", {"A", "b_2"}},
        ParseCase{"where s = ':no' and t = \":nor\"", "where s = ':no' and t = \":nor\"", {}},
        ParseCase{"where s = 'it''s' and x = :p", "where s = 'it''s' and x = ?", {"p"}},
        ParseCase{"select x::int, y from t", "select x:int, y from t", {}},
        ParseCase{"begin a := 1; end", "begin a := 1; end", {}},
        ParseCase{"where a = :\"my param\"", "where a = ?", {"my param"}},
        ParseCase{"where a=:x or b=:X", "where a=? or b=?", {"x", "X"}},
        ParseCase{"values(:a,:b)", "values(?,?)", {"a", "b"}}, ParseCase{"ends with:", "ends with:", {}},
        ParseCase{"where n = :\xB0\xA1\xB3\xAA", "where n = ?", {"\xB0\xA1\xB3\xAA"}}));

TEST(ParamsTest, ParseSQLCreatesEachNameOnceAndKeepsExistingParams) {
  TParams ps;
  TParam* old = ps.CreateParam(ftInteger, "ID", ptInput);
  old->SetAsInteger(7);
  // Three markers give two parameters: :id finds the existing ID and :V finds the v created just
  // before it.
  ps.ParseSQL("update t set v = :v where id = :id or parent = :V", true);
  ASSERT_EQ(ps.Count(), 2);
  // The same object must survive parsing, so a pointer taken earlier stays usable and its value 7
  // is kept.
  EXPECT_EQ(ps[0], old);
  EXPECT_EQ(ps[0]->AsInteger(), 7);
  EXPECT_EQ(ps[1]->Name(), "v");
  EXPECT_EQ(ps[1]->DataType(), ftUnknown);
  EXPECT_EQ(ps[1]->ParamType(), ptUnknown);
  EXPECT_FALSE(ps[1]->Bound());
}

TEST(ParamsTest, LookupIgnoresCaseAndUnknownNamesRaiseNamingTheOwner) {
  TComponent owner(nullptr);
  owner.SetName("Query1");
  TParams ps(&owner);
  ps.CreateParam(ftString, "CustName", ptInput);
  EXPECT_EQ(ps.ParamByName("CUSTNAME"), ps[0]);
  EXPECT_EQ(ps.FindParam("custname"), ps[0]);
  // FindParam answers an unknown name with null, where ParamByName raises. The message starts with
  // the owner's name only if the list has an owner.
  EXPECT_EQ(ps.FindParam("other"), nullptr);
  try {
    ps.ParamByName("Other");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "Query1: Parameter 'Other' not found"); }
  TParams bare;
  try {
    bare.ParamByName("x");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "Parameter 'x' not found"); }
}

TEST(ParamsTest, ValuesSetTypesAndDirection) {
  TParams ps;
  TParam* p = ps.AddParameter();
  // A parameter without a value can still be read and gives 0 or an empty string, so callers that
  // care must ask IsNull.
  EXPECT_TRUE(p->IsNull());
  EXPECT_EQ(p->AsInteger(), 0);
  EXPECT_EQ(p->AsString(), "");
  p->SetValue(Variant(int32_t{5}));
  EXPECT_EQ(p->DataType(), ftInteger);
  EXPECT_EQ(p->ParamType(), ptInput);
  EXPECT_TRUE(p->Bound());
  p->SetValue(Variant("text"));  // a known type stays
  EXPECT_EQ(p->DataType(), ftInteger);
  // The text is held as given although the type still says integer; SetValue does not convert it.
  EXPECT_EQ(p->AsString(), "text");

  struct Typed {
    std::function<void(TParam*)> Set;
    TFieldType Type;
  };
  std::vector<Typed> cases = {
      {[](TParam* q) { q->SetAsString("a"); }, ftString},
      {[](TParam* q) { q->SetAsSmallInt(-2); }, ftSmallint},
      {[](TParam* q) { q->SetAsWord(2); }, ftWord},
      {[](TParam* q) { q->SetAsLargeInt(int64_t{1} << 40); }, ftLargeint},
      {[](TParam* q) { q->SetAsFloat(1.5); }, ftFloat},
      {[](TParam* q) { q->SetAsCurrency(Currency::FromDouble(2.5)); }, ftCurrency},
      {[](TParam* q) { q->SetAsBoolean(true); }, ftBoolean},
      {[](TParam* q) { q->SetAsDate(TDateTime(45000.0)); }, ftDate},
      {[](TParam* q) { q->SetAsDateTime(TDateTime(45000.5)); }, ftDateTime},
      {[](TParam* q) { q->SetAsMemo("m"); }, ftMemo},
      {[](TParam* q) { q->SetAsWideString(u"w"); }, ftWideString},
  };
  for (const Typed& t : cases) {
    // A new parameter for each case, so the type can come only from the setter under test.
    TParam* q = ps.AddParameter();
    t.Set(q);
    EXPECT_EQ(q->DataType(), t.Type) << FieldTypeName(t.Type);
    EXPECT_FALSE(q->IsNull());
  }
  // ps[0] is p from above, so the case at index n sits at ps[n + 1]: the large integer at index 3
  // is ps[4]. The value 1 << 40 does not fit in 32 bits, so a narrowing step would show.
  EXPECT_EQ(ps[4]->AsLargeInt(), int64_t{1} << 40);
  EXPECT_TRUE(ps[7]->AsBoolean());
  EXPECT_EQ(ps[2]->GetDataSize(), 2);  // "a" + terminator
}

// A wide value with a character the process code page lacks is refused
// naming the parameter, whichever setter brings it, and the parameter keeps
// its value and type; with UTF-8 as the code page the same texts pass.
TEST(ParamsTest, WideTextTheCodePageLacksIsRefusedNamingTheParameter) {
  struct Case {
    std::u16string text;
    const char* character;
  };
  // The second text begins with a character CP949 does have, so the message must name the later
  // one. That one is a surrogate pair in UTF-16 and has to be joined into a single code point to
  // be reported as U+1F600.
  const Case cases[] = {
      {u"caf\u00E9", "U+00E9"},
      {u"\uD55C \U0001F600", "U+1F600"},
      {u"\u4EEC", "U+4EEC"},
  };
  const std::vector<std::function<void(TParam*, const std::u16string&)>> setters = {
      [](TParam* q, const std::u16string& t) { q->SetAsWideString(t); },
      [](TParam* q, const std::u16string& t) { q->SetValue(Variant(t)); },
  };
  TParams ps;
  TParam* p = ps.CreateParam(ftString, "title", ptInput);
  for (const Case& c : cases) {
    for (const auto& set : setters) {
      SCOPED_TRACE(c.character);
      // Put back before each setter, so the checks below cannot pass on what an earlier round
      // left.
      p->SetAsString("old");
      EXPECT_EQ(kvtest::ErrorOf([&] { set(p, c.text); }),
                std::string("Character ") + c.character + " of parameter 'title' is not in code page CP949");
      EXPECT_EQ(p->AsString(), "old");
      EXPECT_EQ(p->DataType(), ftString);
    }
  }
  // Two characters that CP949 has become two bytes each.
  p->SetAsWideString(u"\uD55C\uAE00");
  EXPECT_EQ(p->AsString(), "\xC7\xD1\xB1\xDB");

  // Stays in force to the end of the test, so the conversions below go through UTF-8.
  kvtest::ScopedCodePage utf8("UTF-8");
  for (const Case& c : cases) {
    p->SetAsWideString(c.text);
    EXPECT_EQ(p->AsWideString(), c.text);
    EXPECT_EQ(AnsiToWide(p->AsString()), c.text);
  }
}

TEST(ParamsTest, BlobDataKeepsEveryByteAndItsKind) {
  TParams ps;
  TParam* p = ps.AddParameter();
  const char bytes[] = {'a', '\0', 'b', '\xFF'};
  // The length is passed explicitly because the data holds a NUL. GetDataSize then gives 4, with
  // no terminator added for a blob.
  p->SetBlobData(bytes, sizeof bytes);
  EXPECT_EQ(p->DataType(), ftBlob);
  EXPECT_EQ(p->AsBlob(), std::string(bytes, sizeof bytes));
  EXPECT_EQ(p->GetDataSize(), 4);

  TParam* g = ps.CreateParam(ftGraphic, "G", ptInput);
  TMemoryStream s;
  s.WriteBuffer("xyz", 3);
  // Loading starts at the stream's current position and does not rewind, so the x is left out.
  s.SetPosition(1);
  g->LoadFromStream(s, ftGraphic);
  EXPECT_EQ(g->DataType(), ftGraphic);
  EXPECT_EQ(g->AsBlob(), "yz");

  TParam* e = ps.AddParameter();
  e->SetValue(Variant::ByteArray("\x01\x02", 2));
  EXPECT_EQ(e->DataType(), ftBlob);
  EXPECT_EQ(e->AsBlob(), "\x01\x02");
}

TEST(ParamsTest, AssignValuesCopiesOntoNamesakesOnly) {
  TParams target, source;
  target.CreateParam(ftUnknown, "A", ptUnknown);
  target.CreateParam(ftUnknown, "B", ptUnknown);
  source.CreateParam(ftUnknown, "b", ptOutput)->SetAsInteger(9);
  source.CreateParam(ftUnknown, "C", ptInput)->SetAsString("c");
  // b matches B despite the case and hands over its value and direction. C has no namesake in the
  // target and is not added, and A, absent from the source, stays null.
  target.AssignValues(&source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_TRUE(target[0]->IsNull());
  EXPECT_EQ(target[1]->AsInteger(), 9);
  EXPECT_EQ(target[1]->ParamType(), ptOutput);
  EXPECT_EQ(target.FindParam("C"), nullptr);

  TParams copy;
  // Unlike AssignValues, this copies the list itself, so an empty target gains both parameters
  // with their names and types.
  copy.Assign(&source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy[1]->Name(), "C");
  EXPECT_EQ(copy[1]->AsString(), "c");
  EXPECT_EQ(copy[1]->DataType(), ftString);
}

TEST(ParamsTest, ParamValuesByList) {
  TParams ps;
  ps.ParseSQL(":a :b", true);
  // Names are split at the semicolon, and the blank before b is dropped. Array elements pair up
  // with names by position.
  ps.SetParamValues("a; b", Variant::ArrayOf({Variant(int32_t{1}), Variant("two")}));
  // The result follows the order of the names asked for, not that of the parameters, so B's value
  // comes first.
  Variant v = ps.ParamValues("B;A");
  EXPECT_EQ(v.GetElement(0).AsString(), "two");
  EXPECT_EQ(v.GetElement(1).AsInteger(), 1);
  // One unknown name fails the whole call, even though a exists.
  EXPECT_THROW(ps.ParamValues("a;zz"), EDatabaseError);
}

TEST(ParamsTest, FieldsAssignToAndFromParams) {
  kvtest::TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("NAME", ftString, 10);
  ds.FieldDefs()->Add("DATA", ftBlob);
  ds.Open();
  ds.Append();
  ds.FieldByName("NAME")->SetAsString("ann");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  ds.FieldByName("DATA")->SetAsString(std::string("\0z", 2));
  ds.Post();

  TParams ps;
  TParam* name = ps.AddParameter();
  // The parameter takes name, type and value from the field; Assign below accepts a field as well.
  name->AssignField(ds.FieldByName("NAME"));
  TParam* data = ps.AddParameter();
  data->Assign(ds.FieldByName("DATA"));
  EXPECT_EQ(name->Name(), "NAME");
  EXPECT_EQ(name->DataType(), ftString);
  EXPECT_EQ(name->AsString(), "ann");
  EXPECT_EQ(data->DataType(), ftBlob);
  EXPECT_EQ(data->AsBlob(), std::string("\0z", 2));

  // Starts a second record, so the values checked at the end can come only from the parameters.
  ds.Append();
  name->AssignToField(ds.FieldByName("NAME"));
  data->AssignToField(ds.FieldByName("DATA"));
  ds.Post();
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "ann");
  EXPECT_EQ(ds.FieldByName("DATA")->AsString(), std::string("\0z", 2));
}

}  // namespace
