/*
 * Exercises the ways a TKvMemTable finds and narrows its records: key and nearest searches,
 * ranges, Locate and Lookup, filter texts and events, and the helpers built on field lists. The
 * KeysTest fixture opens and fills a fresh table with the same eight rows for each test, so an
 * outcome can be written as one ID or as a list of IDs in view order. The table-driven tests set
 * the index, options or filter again on each pass, and the searches among them first move to ID
 * 10, so that a search that fails can be seen to leave the position alone. KeysCalcTest builds its
 * own table, because it needs a calculated field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memtable/KvMemTable.h"
#include "platform/db/FieldDefs.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

// Eight rows; IDs step by 5 so that ranges and nearest searches fall between
// them. ID 0 and SMALL 4464 (70000 cut to 16 bits) are the values a search
// would wrongly find if it stored a value that does not convert.
struct Row {
  int32_t id;
  int32_t small;
  const char* name;
  const char* alias;
  double amount;
  bool flag;
};
// The values are picked to be told apart: "bob" and "Bob" as well as "alice" and "Alice" differ
// only in case, "dave" stands twice so that a duplicate key has a first and a second match, and
// one alias is empty. Changing a row shifts the expected ID lists of many tests below.
const Row Rows[] = {
    {0, 4464, "zero", "zero", 0, false}, {5, 1, "bob", "Bob", 2.5, true},       {10, 2, "Alice", "x", -5, false},
    {15, 3, "carol", "carol", 10, true}, {20, 4, "alice", "it's", 7.25, false}, {25, 5, "Bob", "b%", 100, true},
    {30, 6, "dave", "", -2.5, false},    {35, 7, "dave", "dave", 3, true},
};

// The order of these definitions is a contract with Fill, which passes its values by position.
void DefineFields(TKvMemTable& t) {
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("SMALL", ftSmallint);
  t.FieldDefs()->Add("NAME", ftString, 20);
  t.FieldDefs()->Add("ALIAS", ftString, 20);
  t.FieldDefs()->Add("AMOUNT", ftFloat);
  t.FieldDefs()->Add("FLAG", ftBoolean);
  t.FieldDefs()->Add("NOTE", ftMemo);
}

// Appends the rows in ascending ID order, so store order and ID order are the same until a test
// appends more. The last, empty Variant leaves NOTE without a value.
void Fill(TKvMemTable& t) {
  for (const Row& r : Rows)
    t.AppendRecord({Variant(r.id), Variant(r.small), Variant(std::string(r.name)), Variant(std::string(r.alias)),
                    Variant(r.amount), Variant(r.flag), Variant()});
}

// The message of what f raises; empty when it raises nothing.
class KeysTest : public ::testing::Test {
protected:
  TKvMemTable t{nullptr};

  void SetUp() override {
    // The fields must be defined before Open, which fails on a table without definitions. Filling
    // moves the cursor along, so First gives the tests a common start on ID 0.
    DefineFields(t);
    t.Open();
    Fill(t);
    t.First();
  }

  int Id() { return t.FieldByName("ID")->AsInteger(); }

  // The IDs of the visible records in view order; the position is kept.
  std::vector<int> Visible() {
    // Walking the view moves the cursor, hence the bookmark. If that record has meanwhile left the
    // view, for instance through a new filter, there is nothing to return to and the dataset stays
    // where the loop ended.
    std::vector<int> ids;
    TBookmark b = t.GetBookmark();
    t.DisableControls();
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(Id());
    if (!b.empty() && t.BookmarkValid(b)) t.GotoBookmark(b);
    t.EnableControls();
    return ids;
  }

  // Puts the dataset on the record of an ID (store order search).
  void GoTo(int id) {
    // The walk uses First and Next, so it follows the current index and cannot reach a record that
    // a filter or range hides.
    for (t.First(); !t.Eof(); t.Next())
      if (Id() == id) return;
    // FAIL leaves only this function; the calling test runs on with the dataset at its end, so
    // later position checks in it fail too.
    FAIL() << "no record " << id;
  }
};

// Doubles as the expected view whenever no index, range or filter is in force.
const std::vector<int> AllIds = {0, 5, 10, 15, 20, 25, 30, 35};

// --- FindKey and FindNearest ---------------------------------------------------------

struct FindKeyCase {
  const char* index;
  TKvMemSortOptions options;
  // May hold fewer or more values than the index has fields; missing ones are not compared and
  // surplus ones are ignored.
  std::vector<TVarRec> values;
  int expected;  // -1: not found, the position stays
};

// FindKey moves to the first record in view order whose key fields equal the values, and returns
// false without moving when there is none. A value that cannot be converted to the field's type
// must count as no match: 70000 cut to 16 bits is 70000 - 65536 = 4464, which is the SMALL of ID
// 0, so a search that stored the cut value would stop there.
TEST_F(KeysTest, FindKeyAscendingDescendingAndCaseInsensitive) {
  const TKvMemSortOptions desc{vsoDescendSort}, ci{vsoCaseInsensitive};
  const FindKeyCase cases[] = {
      {"NAME", {}, {"Bob"}, 25},
      {"NAME", {}, {"dave"}, 30},    // the first of two equal keys
      {"NAME", desc, {"dave"}, 30},  // ... also in descending order
      {"NAME", desc, {"Alice"}, 10},
      {"NAME", {}, {"zed"}, -1},
      {"NAME", ci, {"Bob"}, 25},  // linear and case-sensitive: not bob (5)
      {"NAME", ci, {"bob"}, 5},
      {"NAME", ci, {"BOB"}, -1},
      {"ID", {}, {"15"}, 15},   // a text that converts
      {"ID", {}, {"abc"}, -1},  // one that does not finds nothing, not ID 0
      {"ID", desc, {20}, 20},
      {"ID", desc, {21}, -1},
      {"SMALL", {}, {70000}, -1},  // outside the field's range: not 4464
      {"ID", {}, {15, "more values than key fields"}, 15},
      {"NAME;ID", {}, {"dave", 35}, 35},
      {"NAME;ID", {}, {"dave"}, 30},  // a shorter key compares its leading field
      {"NAME;ID", desc, {"dave", 35}, 35},
  };
  for (const FindKeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " values " + std::to_string(c.values.size()) + " expected " +
                 std::to_string(c.expected));
    // Index and options are both set on each pass, so nothing carries over from the case before.
    t.SetIndexFieldNames(c.index);
    t.SetSortOptions(c.options);
    // ID 10 is the known start: a failed search has to leave the dataset on it, which the last
    // check compares.
    GoTo(10);
    const bool found = t.FindKey(c.values);
    EXPECT_EQ(found, c.expected >= 0);
    EXPECT_EQ(Id(), c.expected >= 0 ? c.expected : 10);
  }
}

struct NearestCase {
  const char* index;
  TKvMemSortOptions options;
  TVarRec value;
  int expected;  // -1: the position stays
};

// FindNearest stops on the first record that does not stand before the key in the current order.
// For ID 12 that is 15 in ascending order, but 10 in descending order, where 35 down to 15 come
// before the key. If every record stands before the key, the position stays.
TEST_F(KeysTest, FindNearestAscendingAndDescending) {
  const TKvMemSortOptions desc{vsoDescendSort};
  const NearestCase cases[] = {
      {"NAME", {}, "B", 25},   // Alice Bob alice bob carol dave dave zero
      {"NAME", {}, "Bz", 20},  // upper case sorts before lower case
      {"NAME", {}, "c", 15},      {"NAME", {}, "dave", 30}, {"NAME", {}, "zz", -1},  // after every record
      {"NAME", desc, "c", 5},                               // zero dave dave carol bob alice Bob Alice
      {"NAME", desc, "dave", 30}, {"NAME", desc, "A", -1},  // every record is before the key
      {"ID", {}, 12, 15},         {"ID", {}, 40, -1},       {"ID", desc, 12, 10},
      {"ID", desc, -1, -1},       {"ID", {}, "abc", -1},  // does not convert
  };
  for (const NearestCase& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " expected " + std::to_string(c.expected));
    t.SetIndexFieldNames(c.index);
    t.SetSortOptions(c.options);
    GoTo(10);
    // The span refers to the single value in the case table and makes no copy of it.
    t.FindNearest(std::span<const TVarRec>(&c.value, 1));
    EXPECT_EQ(Id(), c.expected >= 0 ? c.expected : 10);
  }
}

// Appending to an indexed table does not place the record; it only clears Sorted, and the next
// search has to rebuild the list first.
TEST_F(KeysTest, FindNearestAfterAnInsertRebuildsTheList) {
  t.SetIndexFieldNames("ID");
  t.AppendRecord({Variant(12)});  // stands at the end until the list is rebuilt
  EXPECT_FALSE(t.Sorted());
  TVarRec key(11);
  // Key 11 shows whether the rebuild happened: in the old list, 0 5 10 15 20 25 30 35 12, the
  // first ID not below 11 is 15, while in the rebuilt one it is 12.
  t.FindNearest(std::span<const TVarRec>(&key, 1));
  EXPECT_EQ(Id(), 12);
  EXPECT_TRUE(t.Sorted());
  EXPECT_EQ(Visible(), (std::vector<int>{0, 5, 10, 12, 15, 20, 25, 30, 35}));
}

// Between SetKey and GotoKey the dataset is in dsSetKey, where assigning a field fills the search
// key and not the current record. GotoKey ends that state.
TEST_F(KeysTest, SetKeyAndGotoKeyThroughTheFields) {
  t.SetIndexFieldNames("NAME");
  t.SetKey();
  EXPECT_EQ(t.State(), dsSetKey);
  t.FieldByName("NAME")->SetAsString("carol");
  EXPECT_EQ(t.GetKeyFieldCount(), 1);
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(Id(), 15);

  t.EditKey();  // keeps the key
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "carol");
  // No name equals "ca", but "carol" is the first one that does not sort before it, so the nearest
  // search lands on ID 15.
  t.FieldByName("NAME")->SetAsString("ca");
  t.GotoNearest();
  EXPECT_EQ(Id(), 15);
  t.Cancel();

  // The exclusive flag and the field count belong to a key that is being edited, so both calls
  // refuse to work once the dataset is browsing again.
  EXPECT_EQ(ErrorOf([&] { t.GetKeyExclusive(); }), "Current state is not dsSetKey");
  EXPECT_EQ(ErrorOf([&] { t.SetKeyFieldCount(1); }), "Current state is not dsSetKey");
}

// A value that does not convert marks the key as matching nothing. The mark goes away when the
// application assigns the field, not when EditKey opens the key, and it does not depend on which
// value is assigned.
TEST_F(KeysTest, AKeyEditedAfterAValueThatDidNotConvertSearchesAgain) {
  t.SetIndexFieldNames("ID");
  std::vector<TVarRec> bad{"abc"};
  EXPECT_FALSE(t.FindKey(bad));
  t.EditKey();  // the value the application now gives converts
  t.FieldByName("ID")->SetAsInteger(15);
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(Id(), 15);
  // Sets the mark again, so that the next EditKey starts from a failed key.
  EXPECT_FALSE(t.FindKey(bad));
  t.EditKey();  // left as the failed value left it, the key still finds nothing
  EXPECT_FALSE(t.GotoKey());
  EXPECT_EQ(Id(), 15);
  t.EditKey();  // the empty value itself, given by the application, is a value
  // The assignment itself lifts the mark: 0 is a real ID here and must be found.
  t.FieldByName("ID")->SetAsInteger(0);
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(Id(), 0);

  t.SetRangeFieldNames("ID");
  std::vector<TVarRec> to{20};
  // Range bounds follow the same rule as keys: the bad start makes the range empty and does not
  // leave it open at the lower end.
  t.SetRange(bad, to);
  EXPECT_EQ(Visible(), std::vector<int>{});
  // Only the start is given anew. The end bound of 20 is kept, so the range becomes 10 to 20.
  t.EditRangeStart();
  t.FieldByName("ID")->SetAsInteger(10);
  t.ApplyRange();
  EXPECT_EQ(Visible(), (std::vector<int>{10, 15, 20}));
}

// Texts sort by character code, so "Bob" stands before "alice", and the ID decides between the two
// "dave" records. Descending order turns both key fields round, which puts 35 before 30.
TEST_F(KeysTest, IndexFieldsAndStoreOrder) {
  t.SetIndexFieldNames("NAME;ID");
  EXPECT_EQ(Visible(), (std::vector<int>{10, 25, 20, 5, 15, 30, 35, 0}));
  EXPECT_EQ(t.GetIndexFieldCount(), 2);
  EXPECT_EQ(t.GetIndexField(0), t.FieldByName("NAME"));
  // Valid positions run from 0 to GetIndexFieldCount() - 1, here 0 and 1.
  EXPECT_EQ(ErrorOf([&] { t.GetIndexField(2); }), "Index is out of range");
  EXPECT_EQ(ErrorOf([&] { t.GetIndexField(-1); }), "Index is out of range");

  t.SetSortOptions({vsoDescendSort});
  EXPECT_EQ(Visible(), (std::vector<int>{0, 35, 30, 15, 5, 20, 25, 10}));
  // An empty list drops the index and brings the records back to the order they were stored in.
  t.SetIndexFieldNames("");
  EXPECT_EQ(Visible(), AllIds);
  EXPECT_EQ(t.GetIndexFieldCount(), 0);

  t.SetIndexFieldNames("ID");
  t.SetSortOptions({vsoDescendSort});
  // NOTE is a memo and cannot serve as a key. The names are checked before anything is changed, so
  // the table keeps its old index and descending order.
  EXPECT_EQ(ErrorOf([&] { t.SetIndexFieldNames("NOTE"); }), "There are calc or BLOB fields in list of key fields");
  EXPECT_EQ(t.IndexFieldNames(), "ID");  // the index stays as it was
  EXPECT_EQ(Visible(), (std::vector<int>{35, 30, 25, 20, 15, 10, 5, 0}));
  EXPECT_ANY_THROW(t.SetIndexFieldNames("NOSUCH"));
}

// --- ranges -------------------------------------------------------------------------------

struct RangeCase {
  int start;
  bool startExclusive;
  int end;
  bool endExclusive;
  std::vector<int> expected;
};

// Each bound has its own exclusive flag. With both set, 10 to 20 leaves only 15; with one set, 35
// to 35 leaves nothing. The bounds need not exist as records, as -5 to 100 shows.
TEST_F(KeysTest, InclusiveAndExclusiveRanges) {
  t.SetIndexFieldNames("ID");
  t.SetRangeFieldNames("ID");
  const RangeCase cases[] = {
      {10, false, 20, false, {10, 15, 20}}, {10, false, 20, true, {10, 15}}, {10, true, 20, false, {15, 20}},
      {10, true, 20, true, {15}},           {12, false, 13, false, {}},      {-5, false, 100, false, AllIds},
      {35, false, 35, false, {35}},         {35, true, 35, false, {}},
  };
  for (const RangeCase& c : cases) {
    // The sign after each number tells its kind: 10(20] reads as above 10 and up to and including
    // 20.
    SCOPED_TRACE(std::to_string(c.start) + (c.startExclusive ? "(" : "[") + std::to_string(c.end) +
                 (c.endExclusive ? ")" : "]"));
    // SetRangeStart and SetRangeEnd choose the bound that the following calls edit, so the field
    // value and SetKeyExclusive must come after the one they are meant for. ApplyRange then puts
    // both bounds into force together.
    t.SetRangeStart();
    t.FieldByName("ID")->SetAsInteger(c.start);
    t.SetKeyExclusive(c.startExclusive);
    t.SetRangeEnd();
    t.FieldByName("ID")->SetAsInteger(c.end);
    t.SetKeyExclusive(c.endExclusive);
    t.ApplyRange();
    EXPECT_TRUE(t.RangeActive());
    EXPECT_EQ(Visible(), c.expected);
    t.CancelRange();
    EXPECT_EQ(Visible(), AllIds);
  }
}

TEST_F(KeysTest, SetRangeFromValuesAndTexts) {
  // No index is set in this test: a range works on its own field list, and its records come in
  // store order.
  t.SetRangeFieldNames("ID");
  std::vector<TVarRec> from{10}, to{20};
  t.SetRange(from, to);
  EXPECT_EQ(Visible(), (std::vector<int>{10, 15, 20}));
  EXPECT_EQ(Id(), 10);  // moved to the first record of the range

  std::vector<TVarRec> bad{"abc"};
  t.SetRange(bad, to);  // a bound that does not convert gives an empty range
  EXPECT_EQ(Visible(), std::vector<int>{});

  // This overload takes each bound as text and converts it to the field's type.
  t.SetRange("5", "15");
  EXPECT_EQ(Visible(), (std::vector<int>{5, 10, 15}));
  t.SetRange("5", "1.5");
  EXPECT_EQ(Visible(), std::vector<int>{});
  t.CancelRange();
  EXPECT_EQ(Visible(), AllIds);

  // A table that was never opened has no records to limit, so both calls raise and do not pass
  // silently.
  TKvMemTable closed(nullptr);
  EXPECT_EQ(ErrorOf([&] { closed.ApplyRange(); }), "Cannot do this operation on closed dataset");
  EXPECT_EQ(ErrorOf([&] { closed.CancelRange(); }), "Cannot do this operation on closed dataset");
}

// --- Locate and Lookup ----------------------------------------------------------------------

struct LocateCase {
  const char* fields;
  // Either one value, compared with every field listed, or an array with one value for each field.
  Variant values;
  TLocateOptions options;
  int expected;  // -1: not found
};

// Locate takes the first match in view order and stays put when there is none. The options concern
// texts only: looking for ID 1 with loPartialKey finds nothing, although 10 and 15 begin with that
// digit. Values that do not convert, nulls and fractions for an integer field give false and raise
// nothing.
TEST_F(KeysTest, LocateWithAndWithoutOptions) {
  const TLocateOptions ci{loCaseInsensitive}, partial{loPartialKey}, both{loCaseInsensitive, loPartialKey};
  const LocateCase cases[] = {
      {"NAME", Variant(std::string("carol")), {}, 15},
      {"NAME", Variant(std::string("CAROL")), {}, -1},
      {"NAME", Variant(std::string("CAROL")), ci, 15},
      {"NAME", Variant(std::string("car")), {}, -1},
      {"NAME", Variant(std::string("car")), partial, 15},
      {"NAME", Variant(std::string("CAR")), partial, -1},
      {"NAME", Variant(std::string("CAR")), both, 15},
      {"NAME", Variant(std::string("alice")), ci, 10},  // the first in view order
      {"ID", Variant(15), {}, 15},
      {"ID", Variant(15), both, 15},  // no effect on a number
      {"ID", Variant(1), partial, -1},
      {"ID", Variant(std::string("15")), {}, 15},
      {"ID", Variant(std::string("abc")), {}, -1},  // does not convert: not ID 0
      {"ID", Variant(std::string("abc")), ci, -1},
      {"ID", Variant(2.5), {}, -1},  // a fraction is no integer
      {"SMALL", Variant(70000), {}, -1},
      {"AMOUNT", Variant(7.25), {}, 20},
      {"NAME", Variant(5), ci, -1},  // record texts that are no number
      {"ID", Variant::Null(), {}, -1},
      {"ID", Variant(), partial, -1},
      {"NAME;ID", Variant::ArrayOf({Variant(std::string("dave")), Variant(35)}), {}, 35},
      {"NAME;ID", Variant::ArrayOf({Variant(std::string("DAVE")), Variant(35)}), ci, 35},
      {"NAME;ID", Variant::ArrayOf({Variant(std::string("dave")), Variant(34)}), {}, -1},
      {"FLAG;NAME", Variant::ArrayOf({Variant(true), Variant(std::string("Bob"))}), {}, 25},
      {"NAME;ALIAS", Variant(std::string("dave")), ci, 35},                      // a single value serves every field
      {"NAME;ALIAS", Variant::ArrayOf({Variant(std::string("dave"))}), ci, -1},  // an array too short
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases) + ": " + c.fields);
    GoTo(10);
    EXPECT_EQ(t.Locate(c.fields, c.values, c.options), c.expected >= 0);
    EXPECT_EQ(Id(), c.expected >= 0 ? c.expected : 10);
  }
  // A field name that does not exist is an error of the caller and raises, unlike a value that is
  // merely not found.
  EXPECT_ANY_THROW(t.Locate("NOSUCH", Variant(1), {}));
}

TEST_F(KeysTest, LocateUsesTheIndexAndSeesOnlyVisibleRecords) {
  t.SetIndexFieldNames("NAME");
  EXPECT_TRUE(t.Locate("NAME", Variant(std::string("dave")), {}));  // a binary search
  EXPECT_EQ(Id(), 30);
  // Hides ID 30, so the same search must now pass over the first "dave" and stop on 35. "carol" is
  // hidden as well and counts as not found.
  t.SetFilter("ID > 30");
  t.SetFilteredProp(true);
  EXPECT_TRUE(t.Locate("NAME", Variant(std::string("dave")), {}));
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.Locate("NAME", Variant(std::string("carol")), {}));
}

// Lookup returns values of the matching record without moving to it. One result field gives a
// plain value, several give an array in the order of their names, and no match gives null.
TEST_F(KeysTest, LookupLeavesThePosition) {
  GoTo(25);
  EXPECT_EQ(t.Lookup("ID", Variant(15), "NAME").AsString(), "carol");
  Variant both = t.Lookup("NAME", Variant(std::string("dave")), "ID;AMOUNT");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.GetElement(0).AsInteger(), 30);
  EXPECT_DOUBLE_EQ(both.GetElement(1).AsDouble(), -2.5);
  EXPECT_TRUE(t.Lookup("ID", Variant(16), "NAME").IsNull());
  EXPECT_TRUE(t.Lookup("ID", Variant(std::string("abc")), "NAME").IsNull());
  EXPECT_EQ(Id(), 25);
  // Stepping on from 25 to 30 shows that the cursor itself has not moved; reading the ID alone
  // would only test the current record's values.
  t.Next();
  EXPECT_EQ(Id(), 30);
}

TEST(KeysCalcTest, LookupComputesCalculatedFieldsAndKeysRefuseThem) {
  TKvMemTable t(nullptr);
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("NAME", ftString, 10);
  // The fields are created by hand because field definitions cannot describe a calculated one.
  // They have to be attached before Open, with the names and sizes of the definitions.
  auto* id = new TIntegerField(&t);
  id->SetFieldName("ID");
  id->SetDataSet(&t);
  auto* name = new TStringField(&t);
  name->SetFieldName("NAME");
  name->SetSize(10);
  name->SetDataSet(&t);
  auto* full = new TStringField(&t);
  full->SetFieldName("FULL");
  full->SetSize(30);
  full->SetFieldKind(fkCalculated);
  full->SetDataSet(&t);
  // The handler reads ID and NAME through the dataset, so during a Lookup these fields have to
  // give the values of the record found, not of the current one.
  t.OnCalcFields = [](TDataSet* d) {
    d->FieldByName("FULL")->SetAsString(d->FieldByName("ID")->AsString() + ":" + d->FieldByName("NAME")->AsString());
  };
  t.Open();
  // The names are "b", "c" and "d" for IDs 1 to 3, so ID 2 computes to "2:c".
  for (int i = 1; i <= 3; ++i) t.AppendRecord({Variant(i), Variant(std::string(1, static_cast<char>('a' + i)))});
  t.First();
  EXPECT_EQ(t.Lookup("ID", Variant(2), "FULL").AsString(), "2:c");
  Variant both = t.Lookup("NAME", Variant(std::string("d")), "ID;FULL");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.GetElement(0).AsInteger(), 3);
  EXPECT_EQ(both.GetElement(1).AsString(), "3:d");
  EXPECT_EQ(full->AsString(), "1:b");  // the dataset stays where it was
  // A calculated field is refused as a key wherever it stands in the list, here behind the stored
  // field ID, and Locate refuses it in the same way.
  EXPECT_EQ(ErrorOf([&] { t.SetIndexFieldNames("ID;FULL"); }), "There are calc or BLOB fields in list of key fields");
  EXPECT_EQ(ErrorOf([&] { t.Locate("FULL", Variant(std::string("1:b")), {}); }),
            "There are calc or BLOB fields in list of key fields");
}

// --- filters -----------------------------------------------------------------------------------

struct FilterCase {
  const char* text;
  std::vector<int> expected;
  TFilterOptions options = {};
};

// In a LIKE pattern % and * stand for a run of characters of any length, _ and ? for one
// character. The pattern must cover the whole text, so 'da?' does not match "dave". The other
// comparisons respect case unless foCaseInsensitive is set: 'C' sorts before every lower case
// name, but with the option it leaves out "bob" and "alice".
TEST_F(KeysTest, FilterTextsSelectRecords) {
  const FilterCase cases[] = {
      {"ID = 15", {15}},
      {"ID > 25", {30, 35}},
      {"ID < 5", {0}},
      {"ID >= 30", {30, 35}},
      {"ID <= 5", {0, 5}},
      {"ID <> 15 AND ID < 20", {0, 5, 10}},
      {"id=15", {15}},               // field names ignore case
      {"ID *= 15", AllIds},          // accepts every record
      {"ID = ", AllIds},             // an incomplete comparison is dropped
      {"NAME LIKE 'a%'", {10, 20}},  // LIKE ignores case
      {"NAME LIKE '*E'", {10, 20, 30, 35}},
      {"NAME LIKE '_ob'", {5, 25}},
      {"NAME LIKE 'b?b'", {5, 25}},
      {"NAME LIKE 'c%l'", {15}},
      {"NAME LIKE 'd%_'", {30, 35}},  // a pending run swallows the any-character
      {"NAME LIKE 'd%__'", {30, 35}},
      {"NAME LIKE 'da?'", {}},
      {"NAME LIKE '%'", AllIds},
      {"NAME LIKE '%%o%'", {0, 5, 15, 25}},
      {"ALIAS LIKE 'b%'", {5, 25}},
      {"ALIAS = 'it''s'", {20}},  // a doubled quote is one quote
      {"NAME = \"carol\"", {15}},
      {"'NAME' = 'carol'", {15}},
      {"T.NAME = 'bob'", {5}},          // table qualifiers play no part
      {"NAME = 'ALIAS'", {0, 15, 35}},  // a quoted field name compares the fields
      {"NAME = ALIAS", {0, 15, 35}},
      {"NAME <> ALIAS", {5, 10, 20, 25, 30}},
      {"NAME > ALIAS", {5, 30}},
      {"FLAG = TRUE", {5, 15, 25, 35}},
      {"FLAG = FALSE", {0, 10, 20, 30}},
      {"ALIAS = NULL", {30}},                       // compares with the empty value
      {"AMOUNT > -5", {0, 5, 15, 20, 25, 30, 35}},  // a negated number
      {"AMOUNT >= 2.5 AND AMOUNT < 10", {5, 20, 35}},
      {"AMOUNT = 100 AND FLAG = TRUE AND NAME = 'Bob'", {25}},
      {"NAME = 'BOB'", {}},
      {"NAME = 'BOB'", {5, 25}, {foCaseInsensitive}},
      {"NAME >= 'C'", {0, 15, 30, 35}, {foCaseInsensitive}},
      {"NAME >= 'C'", {0, 5, 15, 20, 30, 35}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.text);
    t.SetFilterOptions(c.options);
    t.SetFilter(c.text);
    t.SetFilteredProp(true);
    EXPECT_EQ(Visible(), c.expected);
    // RecordCount counts the records that pass the filter, not those stored.
    EXPECT_EQ(t.RecordCount(), static_cast<int>(c.expected.size()));
    // Switching the filter off lets the next pass change options and text while they have no
    // effect, and shows that the full view comes back.
    t.SetFilteredProp(false);
    EXPECT_EQ(Visible(), AllIds);
  }
}

TEST_F(KeysTest, FilterErrorsCarryTheirMessages) {
  std::string thirtyOne;
  for (int i = 0; i < 31; ++i) thirtyOne += "%a";
  const struct {
    // Null marks the case whose text is built at run time from thirtyOne.
    const char* text;
    std::string message;
  } cases[] = {
      {"ID = 1 OR ID = 2", "Error in comparison expression"},
      {"ID AS 1", "Error in comparison expression"},
      {"ID = +1", "Error in comparison expression"},
      {"ID = 1 ID = 2", "Error in comparison expression"},
      {"(ID = 1", "Unmatched parentheses"},
      {"NAME = 'x", "Unmatched quote"},
      {"NAME = #", "Invalid symbol in parameter/identificator/reserved word"},
      {"NOSUCH = 1", "Field NOSUCH is not found"},
      {"ID = NOSUCH", "Field NOSUCH is not found"},
      {"ID = AMOUNT", "Types of compared fields are not equal"},
      {"NAME LIKE ALIAS", "Error in comparison expression"},
      {"NAME LIKE 5", "Error in comparison expression"},
      {"NAME LIKE 'NAME'", "Error in comparison expression"},  // the quoted text names a field
      {nullptr, "'" + thirtyOne + "' is an invalid mask at (62)"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text ? c.text : "NAME LIKE '" + thirtyOne + "'";
    SCOPED_TRACE(text);
    // Both calls stand inside the check, so the test does not fix which of them reports the error.
    EXPECT_EQ(ErrorOf([&] {
                t.SetFilter(text);
                t.SetFilteredProp(true);
              }),
              c.message);
    t.SetFilteredProp(false);
    t.SetFilter("");
    EXPECT_EQ(Visible(), AllIds);  // a failed filter leaves every record in view
  }
  // Thirty pairs are the longest mask tried that is accepted; the thirty-first, ending at
  // character 62, raises above. The filter is valid here and simply matches no name.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "%a";
  t.SetFilter("NAME LIKE '" + thirty + "'");
  t.SetFilteredProp(true);
  EXPECT_EQ(Visible(), std::vector<int>{});
}

// With both a handler and a text, a record has to pass both: ID 20 has a positive amount but its
// FLAG is false, so adding the text removes it. Clearing both shows every record, even with
// Filtered still on.
TEST_F(KeysTest, FilterRecordEventAndTextTogether) {
  t.SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("AMOUNT")->AsFloat() > 0; });
  t.SetFilteredProp(true);
  EXPECT_EQ(Visible(), (std::vector<int>{5, 15, 20, 25, 35}));
  t.SetFilter("FLAG = TRUE");
  EXPECT_EQ(Visible(), (std::vector<int>{5, 15, 25, 35}));
  t.SetFilter("");
  t.SetOnFilterRecord(nullptr);
  EXPECT_EQ(Visible(), AllIds);
}

TEST_F(KeysTest, FilterWithIndexAndShowDeleted) {
  t.SetIndexFieldNames("NAME");
  t.SetFilter("FLAG = FALSE");
  t.SetFilteredProp(true);
  EXPECT_EQ(Visible(), (std::vector<int>{10, 20, 30, 0}));
  t.SetFilteredProp(false);
  // Until this commit the rows count as newly inserted, and deleting such a record frees it at
  // once. Then SetShowDeleted would have no ID 15 to bring back.
  t.CommitUpdates();  // deleted records then wait for the next commit
  GoTo(15);
  t.Delete();
  EXPECT_EQ(Visible(), (std::vector<int>{10, 25, 20, 5, 30, 35, 0}));
  t.SetShowDeleted(true);
  EXPECT_EQ(Visible(), (std::vector<int>{10, 25, 20, 5, 15, 30, 35, 0}));
}

// --- FindFirst, FindNext, FindPrior, FindLast ---------------------------------------------------

TEST_F(KeysTest, FindRecordOnAFilteredDataset) {
  // With the filter on, the Find calls simply move among the visible records. Found repeats the
  // result of the last call, and a failed one leaves the position as it was.
  t.SetFilter("FLAG = TRUE");
  t.SetFilteredProp(true);
  EXPECT_TRUE(t.FindFirst());
  EXPECT_EQ(Id(), 5);
  EXPECT_TRUE(t.Found());
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(), 15);
  EXPECT_TRUE(t.FindLast());
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.FindNext());  // the last visible record
  EXPECT_FALSE(t.Found());
  EXPECT_EQ(Id(), 35);
  EXPECT_TRUE(t.FindPrior());
  EXPECT_EQ(Id(), 25);

  t.SetFilter("ID > 100");
  EXPECT_FALSE(t.FindFirst());
  EXPECT_FALSE(t.FindLast());
}

// With Filtered off the view shows every record, yet the Find calls still apply the filter text or
// the handler, testing one record after another from the current position.
TEST_F(KeysTest, FindRecordWithFilteredOffTestsEachRecord) {
  t.SetFilter("FLAG = TRUE");  // not applied to the view
  EXPECT_EQ(Visible(), AllIds);
  EXPECT_TRUE(t.FindFirst());
  EXPECT_EQ(Id(), 5);
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(), 15);
  EXPECT_TRUE(t.FindLast());
  EXPECT_EQ(Id(), 35);
  EXPECT_TRUE(t.FindPrior());
  EXPECT_EQ(Id(), 25);
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.FindNext());

  // The handler reads the record under test.
  t.SetFilter("");
  std::vector<std::string> seen;
  t.SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    seen.push_back(d->FieldByName("NAME")->AsString());
    accept = seen.back() == "dave";
  });
  // The search begins behind the current record, so "zero" is never passed to the handler. It is
  // called for IDs 5 to 30, six names in all, and stops at the first "dave".
  t.First();
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(), 30);
  EXPECT_EQ(seen, (std::vector<std::string>{"bob", "Alice", "carol", "alice", "Bob", "dave"}));
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.FindNext());
  EXPECT_EQ(Id(), 35);
  EXPECT_EQ(Visible(), AllIds);
}

// --- record-set helpers ----------------------------------------------------------------------

TEST_F(KeysTest, FindAndFindTab) {
  // The last argument of Find chooses the start: true searches from the first record.
  std::vector<TVarRec> dave{"dave"};
  EXPECT_TRUE(t.Find("NAME", dave, true));
  EXPECT_EQ(Id(), 30);
  EXPECT_TRUE(t.Find("NAME", dave, false));  // from the record after the current one
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.Find("NAME", dave, false));
  EXPECT_EQ(Id(), 35);

  // The values come as one text separated by tabs, the form that GetTabValues returns, and are
  // converted to the type of each field.
  EXPECT_TRUE(t.FindTab("ID;NAME", "25\tBob\t", true));
  EXPECT_EQ(Id(), 25);
  EXPECT_TRUE(t.FindTab("NAME;ID", "dave", true));  // the text runs out: one field compared
  EXPECT_EQ(Id(), 30);
  EXPECT_FALSE(t.FindTab("ID", "abc", true));
  EXPECT_FALSE(t.FindTab("SMALL", "70000", true));
  EXPECT_EQ(Id(), 30);
}

TEST_F(KeysTest, TabValuesListValuesLikeAndSum) {
  GoTo(5);
  // A tab follows each value, the last one too. GetListRecValues ends its list with a separator in
  // the same way.
  EXPECT_EQ(t.GetTabValues("ID;NAME"), "5\tbob\t");

  EXPECT_EQ(t.GetListRecValues("NAME", ","), "");  // without OnFindRecord
  t.OnFindRecord = [](TDataSet* d, bool& accept) { accept = d->FieldByName("FLAG")->AsBoolean(); };
  EXPECT_EQ(t.GetListRecValues("NAME", ","), "bob,carol,Bob,dave,");
  EXPECT_EQ(t.GetListRecValues("NOSUCH", ","), "");

  // Like ignores case. Its third argument starts from the first record when true and behind the
  // current one when false; the fourth demands a match at the start of the text. That is why "AR"
  // finds "carol" while "AV" does not find "dave".
  EXPECT_TRUE(t.Like("NAME", "AR", true, false));
  EXPECT_EQ(Id(), 15);
  EXPECT_TRUE(t.Like("NAME", "DA", true, true));
  EXPECT_EQ(Id(), 30);
  EXPECT_TRUE(t.Like("NAME", "DA", false, true));
  EXPECT_EQ(Id(), 35);
  EXPECT_FALSE(t.Like("NAME", "AV", true, true));
  EXPECT_EQ(Id(), 35);

  // 0 + 2.5 - 5 + 10 + 7.25 + 100 - 2.5 + 3 = 115.25. A text field sums to 0, and with the filter
  // on only the visible records count: 2.5 + 10 + 100 + 3 = 115.5.
  EXPECT_DOUBLE_EQ(static_cast<double>(t.GetSum("AMOUNT")), 115.25);
  EXPECT_DOUBLE_EQ(static_cast<double>(t.GetSum("NAME")), 0);
  t.SetFilter("FLAG = TRUE");
  t.SetFilteredProp(true);
  EXPECT_DOUBLE_EQ(static_cast<double>(t.GetSum("AMOUNT")), 115.5);
}

TEST_F(KeysTest, GotoCurrentBetweenTables) {
  TKvMemTable other(nullptr);
  DefineFields(other);
  other.Open();
  Fill(other);
  other.Last();
  other.Prior();  // ID 30
  // GotoCurrent pairs the records by the unique fields of both tables. The other table has none
  // yet, so the lists differ and the call raises.
  t.SetUniqueFieldNames("ID");
  EXPECT_EQ(ErrorOf([&] { t.GotoCurrent(&other); }), "Key fields in the tables do not match");
  t.SetUniqueFieldNames("ID;NAME");
  // The two lists are compared without regard to case. ID is needed in them because two records
  // are named "dave".
  other.SetUniqueFieldNames("id;name");
  t.GotoCurrent(&other);
  EXPECT_EQ(Id(), 30);
}

// Names and values are paired in order, and values beyond the last name are ignored, here the
// third one.
TEST_F(KeysTest, SetListOfFields) {
  GoTo(20);
  std::vector<TVarRec> values{"eve", 1.5, "ignored"};
  EXPECT_EQ(ErrorOf([&] { t.SetListOfFields("NAME;AMOUNT", values); }), "Table is not in edit or insert mode");
  t.Edit();
  t.SetListOfFields("NAME;AMOUNT", values);
  t.Post();
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "eve");
  EXPECT_DOUBLE_EQ(t.FieldByName("AMOUNT")->AsFloat(), 1.5);

  t.FieldByName("NAME")->SetReadOnly(true);
  t.Edit();
  // The fields are assigned one by one, with no return to the old values when one is refused.
  // AMOUNT already holds 2.5 when NAME raises, and only Cancel takes it back to 1.5.
  std::vector<TVarRec> swapped{2.5, "fay"};
  EXPECT_EQ(ErrorOf([&] { t.SetListOfFields("AMOUNT;NAME", swapped); }), "Field 'NAME' is read only!");
  EXPECT_DOUBLE_EQ(t.FieldByName("AMOUNT")->AsFloat(), 2.5);  // the fields before it took their values
  t.Cancel();
  EXPECT_DOUBLE_EQ(t.FieldByName("AMOUNT")->AsFloat(), 1.5);
}

}  // namespace
