/*
 * Exercises how a memory dataset stores and tracks its records: slot kinds and blobs, the edit and
 * post cycle, update states, the change counter, bookmarks, the unique check and text export. The
 * MemDatasetTest fixture opens an empty table with one field of each kind it needs, and its tests
 * add records through Append and Post. A record counts as inserted until CommitUpdates, which
 * makes the present values the old values that later edits are compared with; many tests therefore
 * commit before they edit or delete. LayoutDataset goes below the field definitions and feeds a
 * cursor its layout directly.
 */
#include "memtable/KvMemDataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "memtable/KvMemTable.h"
#include "tests/memtable/MemTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;
using kvtest::Names;

namespace {

// A table with an integer, a short text, a 64-bit integer, a long text, a
// blob, a date and a float.
class MemDatasetTest : public ::testing::Test {
protected:
  TKvMemTable t{nullptr};
  // Counts how often NeedToSave changes its value, not how many changes are made.
  int needToSaveEvents = 0;

  void SetUp() override {
    t.FieldDefs()->Add("ID", ftInteger);
    t.FieldDefs()->Add("NAME", ftString, 20);
    t.FieldDefs()->Add("BIG", ftLargeint);
    t.FieldDefs()->Add("TXT", ftString, 8191);
    t.FieldDefs()->Add("DATA", ftBlob);
    t.FieldDefs()->Add("BORN", ftDate);
    t.FieldDefs()->Add("PRICE", ftFloat);
    t.OnNeedToSaveChange = [this](TObject*) { ++needToSaveEvents; };
    t.Open();
  }

  TField* F(const char* name) { return t.FieldByName(name); }

  // Leaves the new record current, unfiltered by any commit: its state is inserted and it has
  // added one to the change counter. Fields other than ID and NAME stay unset.
  void Add(int id, const std::string& name) {
    t.Append();
    F("ID")->SetAsInteger(id);
    F("NAME")->SetAsString(name);
    t.Post();
  }
};

// Each field becomes a name, a type code and, for the long text, its size, closed by \x12; \x14
// ends the whole text. The order is that of the definitions in SetUp.
TEST_F(MemDatasetTest, DefinedFieldsFollowTheEngineLayout) {
  EXPECT_EQ(t.Cursor()->Layout(),
            std::string("XXX.ID i\x12XXX.NAME K\x12XXX.BIG e\x12XXX.TXT s8191\x12XXX.DATA o\x12XXX.BORN d\x12"
                        "XXX.PRICE f\x12\x14"));
  EXPECT_EQ(t.FieldCount(), 7);
  EXPECT_EQ(F("TXT")->Size(), 8191);
  EXPECT_EQ(static_cast<TFloatField*>(F("PRICE"))->DisplayFormat(), "0.######");
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.RecordCount(), 0);
}

TEST_F(MemDatasetTest, InsertKeepsLargeValuesAndReportsInserted) {
  // Needs 41 bits, so a path that passes through a 32-bit integer would lose it.
  const int64_t big = int64_t{1} << 40;
  const std::string text(8191, 'x');
  std::string blob(1 << 20, '\0');
  // The pattern runs through all 256 byte values, zero included, so a copy that stops at a zero
  // byte or shifts the data would show up.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31 + 7);

  t.Append();
  F("ID")->SetAsInteger(7);
  F("BIG")->SetAsLargeInt(big);
  F("TXT")->SetAsString(text);
  {
    // The block ends the stream before Post, so the data is complete when the record is stored.
    std::unique_ptr<TStream> s = t.CreateBlobStream(F("DATA"), bmWrite);
    s->WriteBuffer(blob.data(), static_cast<int64_t>(blob.size()));
  }
  t.Post();
  EXPECT_EQ(t.RecordCount(), 1);
  EXPECT_EQ(t.UpdateStatus(), usInserted);
  EXPECT_EQ(F("ID")->AsInteger(), 7);
  EXPECT_EQ(F("BIG")->AsLargeInt(), big);
  EXPECT_EQ(F("TXT")->AsString(), text);
  EXPECT_EQ(F("DATA")->AsString(), blob);
  EXPECT_EQ(static_cast<TBlobField*>(F("DATA"))->BlobSize(), 1 << 20);
  // Never set: a date reads as null, a float as 0.
  EXPECT_TRUE(F("BORN")->IsNull());
  EXPECT_FALSE(F("PRICE")->IsNull());
  EXPECT_EQ(F("PRICE")->AsFloat(), 0.0);
  EXPECT_TRUE(F("NAME")->IsNull());
  // A text longer than the field is cut to it.
  t.Edit();
  F("TXT")->SetAsString(text + "yz");
  t.Post();
  EXPECT_EQ(F("TXT")->AsString(), text);
}

// A blob stream writes into the record being edited, so on an existing record both writing modes
// need an edit or insert, while reading does not.
TEST_F(MemDatasetTest, BlobStreamModes) {
  // On an empty dataset a writing stream opens without the state check.
  EXPECT_NO_THROW(t.CreateBlobStream(F("DATA"), bmWrite));
  Add(1, "a");
  EXPECT_EQ(ErrorOf([&] { t.CreateBlobStream(F("DATA"), bmWrite); }), "Table is not in edit or insert mode");
  EXPECT_EQ(ErrorOf([&] { t.CreateBlobStream(F("DATA"), bmReadWrite); }), "Table is not in edit or insert mode");
  t.Edit();
  {
    auto s = t.CreateBlobStream(F("DATA"), bmReadWrite);
    s->WriteBuffer("abc", 3);
  }
  {
    auto s = t.CreateBlobStream(F("DATA"), bmReadWrite);  // reads what the buffer holds
    EXPECT_EQ(kvtest::StreamBytes(*s), kvtest::BytesOf("abc"));
    // Continues behind the three bytes already there, which turns "abc" into "abcde".
    s->SetPosition(3);
    s->WriteBuffer("de", 2);
  }
  t.Post();
  EXPECT_EQ(F("DATA")->AsString(), "abcde");
  {
    auto s = t.CreateBlobStream(F("DATA"), bmRead);
    EXPECT_EQ(kvtest::StreamBytes(*s), kvtest::BytesOf("abcde"));
    EXPECT_THROW(s->WriteBuffer("x", 1), EWriteError);
  }
  t.Edit();
  t.CreateBlobStream(F("DATA"), bmWrite);  // empties the blob
  t.Post();
  EXPECT_TRUE(F("DATA")->IsNull());
  // The flags are set while browsing and Edit follows, so that the errors below come from the
  // read-only check and not from the state check.
  F("ID")->SetReadOnly(true);
  F("DATA")->SetReadOnly(true);
  t.Edit();
  EXPECT_EQ(ErrorOf([&] { t.CreateBlobStream(F("DATA"), bmWrite); }), "Field 'DATA' is read only!");
  EXPECT_EQ(ErrorOf([&] { F("ID")->SetAsInteger(3); }), "Field 'ID' is read only!");
  t.Cancel();
}

// Truncating a stream, or writing into it in place, changes the blob as a
// write does; a reading stream hands out no memory to write into.
TEST_F(MemDatasetTest, BlobStreamTruncateAndInPlaceWritesAreStored) {
  Add(1, "a");
  t.Edit();
  {
    auto s = t.CreateBlobStream(F("DATA"), bmWrite);
    s->WriteBuffer("abcdef", 6);
  }
  t.Post();
  t.Edit();
  // The temporary stream ends with this statement, so the cut to two bytes is in the record before
  // Post.
  t.CreateBlobStream(F("DATA"), bmReadWrite)->SetSize(2);
  t.Post();
  EXPECT_EQ(F("DATA")->AsString(), "ab");
  t.Edit();
  {
    auto s = t.CreateBlobStream(F("DATA"), bmReadWrite);
    s->SetPosition(2);
    // Hands out memory for two bytes at the current position, the end of "ab". They are filled
    // without WriteBuffer, and the stream must still take them as written.
    uint8_t* to = s->ReserveWrite(2);
    ASSERT_NE(to, nullptr);
    std::memcpy(to, "xy", 2);
  }
  t.Post();
  EXPECT_EQ(F("DATA")->AsString(), "abxy");
  auto r = t.CreateBlobStream(F("DATA"), bmRead);
  EXPECT_EQ(r->ReserveWrite(1), nullptr);
  EXPECT_THROW(r->SetSize(0), EWriteError);
}

// Add has posted its record, so the table is browsing and an assignment has no open edit to go
// into.
TEST_F(MemDatasetTest, FieldAccessNeedsEditState) {
  Add(1, "a");
  EXPECT_EQ(ErrorOf([&] { F("NAME")->SetAsString("b"); }), "Table is not in edit or insert mode");
}

TEST_F(MemDatasetTest, EditPostEditCancelKeepsThePostedValues) {
  Add(1, "a");
  // Makes "a" the old value of the record. Cancel then returns to the last posted "b", while
  // OldValue still gives the committed "a".
  t.CommitUpdates();
  EXPECT_EQ(t.UpdateStatus(), usUnmodified);
  t.Edit();
  F("NAME")->SetAsString("b");
  t.Post();
  t.Edit();
  F("NAME")->SetAsString("c");
  t.Cancel();
  EXPECT_EQ(F("NAME")->AsString(), "b");
  EXPECT_EQ(t.UpdateStatus(), usModified);
  EXPECT_EQ(F("NAME")->OldValue().AsString(), "a");
  EXPECT_TRUE(t.NeedToSave());
  EXPECT_EQ(t.ChangeCount(), 1);
  // An edit cancelled on an unchanged record leaves no undo copy behind.
  t.CommitUpdates();
  t.Edit();
  F("NAME")->SetAsString("z");
  t.Cancel();
  EXPECT_EQ(t.UpdateStatus(), usUnmodified);
  // The undo copy holds the committed values of a changed record. One left behind here would make
  // the record look modified.
  EXPECT_EQ(t.Cursor()->GetData(0)->Undo, nullptr);
  EXPECT_EQ(t.ChangeCount(), 0);
}

// FieldChanged compares the stored bytes: it must say what comparing the
// field's Value with its OldValue says, while editing and once posted, for
// every slot kind, and the other fields of the record stay unchanged.
TEST_F(MemDatasetTest, FieldChangedAgreesWithOldValue) {
  struct Case {
    const char* field;
    Variant before, after;
    bool changed;
  };
  const double day = 46023;
  const Case cases[] = {
      {"ID", Variant(7), Variant(7), false},
      {"ID", Variant(7), Variant(8), true},
      {"NAME", Variant("abc"), Variant("abc"), false},
      {"NAME", Variant("abc"), Variant("abd"), true},
      {"NAME", Variant("abc"), Variant::Null(), true},
      {"NAME", Variant::Null(), Variant("x"), true},
      {"BIG", Variant(int64_t{1} << 40), Variant(int64_t{1} << 40), false},
      {"BIG", Variant(int64_t{1} << 40), Variant((int64_t{1} << 40) + 1), true},
      {"TXT", Variant("a long text"), Variant("a long text"), false},
      {"TXT", Variant("a long text"), Variant("a long text!"), true},
      {"DATA", Variant("abc"), Variant("abc"), false},
      {"DATA", Variant("abc"), Variant("abcd"), true},
      {"DATA", Variant("abc"), Variant::Null(), true},
      {"BORN", Variant(day), Variant(day), false},
      {"BORN", Variant(day), Variant(day + 1), true},
      {"PRICE", Variant(1.5), Variant(1.5), false},
      {"PRICE", Variant(1.5), Variant(2.25), true},
      {"PRICE", Variant::Null(), Variant(0.5), true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(id));
    t.Append();
    // Gives each record its own ID. The write below replaces it in the two ID cases, so there the
    // old value is 7 and not 101 or 102.
    F("ID")->SetAsInteger(++id + 100);
    F(c.field)->SetValue(c.before);
    t.Post();
    // Without the commit the record would count as inserted and the value set before would not be
    // the old value to compare with.
    t.CommitUpdates();
    t.Edit();
    F(c.field)->SetValue(c.after);
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      // Looks at all fields, so a comparison that runs over the edge of one slot into its
      // neighbour is caught as well.
      for (TField* f : t.Fields()->List()) {
        const bool expected = f == F(c.field) && c.changed;
        EXPECT_EQ(t.FieldChanged(f), expected) << f->FieldName();
        EXPECT_EQ(t.FieldChanged(f), !(f->Value() == f->OldValue())) << f->FieldName();
      }
    };
    check("editing");
    t.Post();
    check("posted");
  }
}

// The insert and the posted edit count one each, but the event comes only when NeedToSave turns:
// once at the first change and once at the commit.
TEST_F(MemDatasetTest, ChangeCounterAndItsEvent) {
  Add(1, "a");
  t.Edit();
  F("NAME")->SetAsString("b");
  t.Post();
  EXPECT_EQ(t.ChangeCount(), 2);
  EXPECT_TRUE(t.NeedToSave());
  EXPECT_EQ(needToSaveEvents, 1);
  // Commit while an edit is open, then cancel it: never below 0.
  t.Edit();
  t.CommitUpdates();
  EXPECT_EQ(needToSaveEvents, 2);
  // The commit has already set the counter to 0 while the edit was open. Taking back the cancelled
  // edit must not lead to -1.
  t.Cancel();
  EXPECT_EQ(t.ChangeCount(), 0);
  EXPECT_FALSE(t.NeedToSave());
  Add(2, "c");
  EXPECT_TRUE(t.NeedToSave());
  EXPECT_EQ(t.ChangeCount(), 1);
  // A cancelled insert takes its count back.
  t.Append();
  // An insert counts from Append on, not from Post.
  EXPECT_EQ(t.ChangeCount(), 2);
  t.Cancel();
  EXPECT_EQ(t.ChangeCount(), 1);
  EXPECT_EQ(t.RecordCount(), 2);
}

// An insert that a handler aborts never opens, so no cancel takes its count
// back: it must not count at all.
TEST_F(MemDatasetTest, AnAbortedInsertLeavesNoChange) {
  // The two handlers stop Append at different points, and neither may leave a count, an open
  // insert or a pending save behind.
  t.BeforeScroll = [](TDataSet*) { Abort(); };
  EXPECT_THROW(t.Append(), EAbort);
  t.BeforeScroll = nullptr;
  t.OnNewRecord = [](TDataSet*) { Abort(); };
  EXPECT_THROW(t.Append(), EAbort);
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.ChangeCount(), 0);
  EXPECT_FALSE(t.NeedToSave());
}

// A commit during an edit settles what was posted before and leaves the open edit alone. The
// values posted later count as a new change against the committed ones.
TEST_F(MemDatasetTest, EditPostedAfterCommitKeepsItsOldValues) {
  Add(1, "a");
  t.CommitUpdates();
  t.Edit();
  F("NAME")->SetAsString("b");
  t.CommitUpdates();  // nothing pending yet: the edit stays open
  EXPECT_EQ(t.State(), dsEdit);
  t.Post();
  EXPECT_EQ(t.UpdateStatus(), usModified);
  EXPECT_EQ(F("NAME")->OldValue().AsString(), "a");
  EXPECT_TRUE(t.NeedToSave());
  Add(2, "x");
  // Add has moved to the new record "x"; the edit is meant for the first one.
  t.First();
  t.Edit();
  F("NAME")->SetAsString("c");
  t.CommitUpdates();  // commits the first post and "x"; the edit stays open
  EXPECT_EQ(t.State(), dsEdit);
  t.Post();
  EXPECT_EQ(t.UpdateStatus(), usModified);
  // The commit made "b" the old value, so it is no longer the "a" of the first edit.
  EXPECT_EQ(F("NAME")->OldValue().AsString(), "b");
  EXPECT_TRUE(t.NeedToSave());
}

TEST_F(MemDatasetTest, DeleteHidesTheRecordAndSwitchesShowDeletedOff) {
  Add(1, "a");
  Add(2, "b");
  Add(3, "c");
  // Committed records are only marked when deleted and can be shown again.
  t.CommitUpdates();
  t.First();
  t.Delete();
  EXPECT_EQ(Names(t), "b,c,");
  EXPECT_EQ(t.ChangeCount(), 1);
  t.SetShowDeleted(true);
  EXPECT_EQ(Names(t), "a,b,c,");
  t.First();
  EXPECT_EQ(t.UpdateStatus(), usDeleted);
  t.Next();
  t.Delete();  // b
  // Deleting while deleted records are shown turns that view off, so "a" disappears together with
  // "b".
  EXPECT_FALSE(t.ShowDeleted());
  EXPECT_EQ(Names(t), "c,");
  // Deleting an inserted record frees it at once.
  Add(4, "d");
  t.Delete();
  EXPECT_EQ(Names(t), "c,");
  // The fourth record keeps its place in the cursor but is marked absent, so the numbers of the
  // other records do not move.
  EXPECT_EQ(t.Cursor()->GetData(3)->Status, vusAbsent);
}

TEST_F(MemDatasetTest, RecNoClampsAndBookmarksFindRecords) {
  for (int i = 1; i <= 5; ++i) Add(i, std::string(1, static_cast<char>('a' + i - 1)));
  // Record numbers start at 1, and a number outside the range goes to the nearest end: 0 to the
  // first record, 99 to the fifth.
  t.SetRecNo(0);
  EXPECT_EQ(t.RecNo(), 1);
  t.SetRecNo(99);
  EXPECT_EQ(t.RecNo(), 5);
  EXPECT_EQ(F("NAME")->AsString(), "e");
  t.SetRecNo(3);
  TBookmark b = t.GetBookmark();
  EXPECT_TRUE(t.BookmarkValid(b));
  t.First();
  t.GotoBookmark(b);
  EXPECT_EQ(F("NAME")->AsString(), "c");
  EXPECT_EQ(t.CompareBookmarks(b, b), 0);
  // An empty bookmark sorts before one that points to a record.
  EXPECT_EQ(t.CompareBookmarks({}, b), -1);
  EXPECT_EQ(t.CompareBookmarks(b, {}), 1);
  // The record was never committed, so deleting it frees it and the bookmark has nothing left to
  // point to.
  t.Delete();
  EXPECT_FALSE(t.BookmarkValid(b));
}

TEST_F(MemDatasetTest, DefaultsCopyAndEmpty) {
  F("NAME")->SetDefaultExpression("none");
  // Defaults are given as text and converted to the field's type when a record is appended.
  F("ID")->SetDefaultExpression("5");
  t.Append();
  EXPECT_EQ(F("NAME")->AsString(), "none");
  EXPECT_EQ(F("ID")->AsInteger(), 5);
  F("TXT")->SetAsString("long");
  F("ID")->SetAsInteger(9);
  t.Post();
  t.SetUniqueFieldNames("ID");
  // Opens an insert filled from the current record. The unique fields are left out, since copying
  // ID 9 would produce a duplicate key.
  t.CopyRecord();
  EXPECT_EQ(t.State(), dsInsert);
  EXPECT_EQ(F("NAME")->AsString(), "none");
  EXPECT_EQ(F("TXT")->AsString(), "long");
  EXPECT_EQ(F("ID")->AsInteger(), 5);  // a unique field is not copied: it keeps its default
  t.Post();
  EXPECT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.ChangeCount(), 2);
  t.EmptyTable();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.Cursor()->GetRecordCount(), 0);
  // EmptyTable drops the records but leaves the change counter alone: neither reset nor raised.
  EXPECT_EQ(t.ChangeCount(), 2);
}

TEST_F(MemDatasetTest, UniqueCheckRefusesDuplicates) {
  t.SetUniqueFieldNames("ID");
  t.SetUniqueCheck(true);
  Add(1, "a");
  Add(2, "b");
  t.Append();
  F("ID")->SetAsInteger(1);
  // A refused Post leaves the insert open with its values, so the caller can correct or cancel it.
  EXPECT_EQ(ErrorOf([&] { t.Post(); }), "Error saving new record: Key violation");
  EXPECT_EQ(t.State(), dsInsert);
  t.Cancel();
  t.Last();
  t.Edit();
  F("ID")->SetAsInteger(1);
  EXPECT_EQ(ErrorOf([&] { t.Post(); }), "Error saving record: Key violation");
  // The record's own value is no duplicate: the check leaves out the record being posted.
  F("ID")->SetAsInteger(2);
  t.Post();
  EXPECT_TRUE(t.CheckDuplicate("NAME") == false);
}

TEST_F(MemDatasetTest, SortedFlagFollowsTheKeyBeforeEachPost) {
  Add(1, "a");
  Add(2, "b");
  t.SetIndexFieldNames("ID");
  EXPECT_TRUE(t.Sorted());
  t.First();
  // Changing a field outside the index leaves the order valid, so Sorted stays true. Only a post
  // that changes the key clears it, as 1 to 9 does next.
  t.Edit();
  F("NAME")->SetAsString("z");
  t.Post();
  EXPECT_TRUE(t.Sorted());
  t.Edit();
  F("ID")->SetAsInteger(9);
  t.Post();
  EXPECT_FALSE(t.Sorted());
  t.SetSortOptions({});  // rebuilds: 2, 9
  EXPECT_TRUE(t.Sorted());
  t.Last();
  t.Edit();
  F("ID")->SetAsInteger(1);  // back to its committed value, but out of place now
  t.Post();
  EXPECT_FALSE(t.Sorted());
}

// The record keeps only the pointer. The event is the owner's chance to free the data, and it
// comes when the pointer is replaced and when the record goes.
TEST_F(MemDatasetTest, UserDataIsReleasedThroughTheEvent) {
  Add(1, "a");
  int released = 0;
  t.OnDestroyRecordData = [&](TKvMemDataset*, void*& data) {
    ++released;
    data = nullptr;
  };
  static int payload = 42;
  t.SetRecordData(&payload);
  EXPECT_EQ(t.GetRecordData(), &payload);
  t.SetRecordData(nullptr);
  EXPECT_EQ(released, 1);
  t.SetRecordData(&payload);
  // Also leaves no record with data behind, which matters because the table outlives the local
  // counter that the handler refers to.
  t.EmptyTable();
  EXPECT_EQ(released, 2);
}

TEST_F(MemDatasetTest, ExportToTxtQuotesWithASeparator) {
  Add(1, "a\"b");
  Add(2, "c");
  kvtest::TempDir dir;
  std::string comma = dir.File("comma.txt"), tab = dir.File("tab.txt");
  // Moves off the first record, so that the check after the export shows the position being
  // restored.
  t.SetRecNo(2);
  t.ExportToTxt(comma, ',');
  EXPECT_EQ(t.RecNo(), 2);
  t.ExportToTxt(tab, '\t');
  // Binary mode keeps \r\n as written on every platform.
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  // With a comma, values and headings are quoted and a quote inside is doubled; with a tab they
  // are written as they are. The blob field is left out, the unset date is empty and the unset
  // float gives 0.
  EXPECT_EQ(read(comma),
            "\"ID\",\"NAME\",\"BIG\",\"TXT\",\"BORN\",\"PRICE\"\r\n"
            "\"1\",\"a\"\"b\",\"\",\"\",\"\",\"0\"\r\n"
            "\"2\",\"c\",\"\",\"\",\"\",\"0\"\r\n");
  EXPECT_EQ(read(tab), "ID\tNAME\tBIG\tTXT\tBORN\tPRICE\r\n1\ta\"b\t\t\t\t0\r\n2\tc\t\t\t\t0\r\n");
}

TEST(MemTableTest, OpeningNeedsFieldDefinitions) {
  TKvMemTable t(nullptr);
  EXPECT_EQ(ErrorOf([&] { t.Open(); }), "Error creating table (no field descriptions)");
  EXPECT_FALSE(t.Active());
  // Once the table has a name, its error messages begin with it.
  t.SetName("Orders");
  t.SetLoadMode(lmClone);
  EXPECT_EQ(ErrorOf([&] { t.Open(); }), "Orders: Cloned table is not active!");
  EXPECT_EQ(TKvMemDataset::GetVersion(), "KvMemDB Engine v5.3");
}

TEST(MemTableTest, AutoIncrementIsNumberedByTheCursor) {
  TKvMemTable t(nullptr);
  t.FieldDefs()->Add("N", ftAutoInc);
  t.FieldDefs()->Add("S", ftString, 5);
  t.Open();
  for (const char* s : {"a", "b"}) {
    t.Append();
    t.FieldByName("N")->SetAsInteger(100);  // ignored silently
    t.FieldByName("S")->SetAsString(s);
    t.Post();
  }
  // The cursor numbers from 1 and the assigned 100 plays no part, so the second record has 2.
  // Editing cannot change the number either.
  EXPECT_EQ(t.FieldByName("N")->AsInteger(), 2);
  t.Edit();
  EXPECT_NO_THROW(t.FieldByName("N")->SetAsInteger(50));
  t.Post();
  EXPECT_EQ(t.FieldByName("N")->AsInteger(), 2);
}

// A dataset over a layout given as text, to reach slot kinds that field
// definitions do not produce.
class LayoutDataset : public TKvMemDataset {
public:
  // The count has to agree with the number of fields in the layout text.
  LayoutDataset(std::string layout, int count) : TKvMemDataset(nullptr), layout_(std::move(layout)), count_(count) {}
  // The dataset must be closed here: once this destructor has finished, virtual calls from the
  // base class no longer reach DestroyCursor below.
  ~LayoutDataset() override { CloseForDestroy(); }

protected:
  void InternalLoadData() override {
    // The cursor stays in the local pointer until its layout has been accepted. If InitFieldDefs
    // fails, the error leaves the function, the cursor is freed and the dataset never sees it.
    auto c = std::make_unique<TKvMemCursor>();
    c->SetLayout(layout_);
    c->SetFieldCount(count_);
    std::string error;
    if (!c->InitFieldDefs(error)) DatabaseError(error, this);
    SetOwnedCursor(std::move(c));
  }
  void InternalPostChanges() override {}
  void DestroyCursor() override { ReleaseCursor(); }

private:
  std::string layout_;
  int count_;
};

TEST(MemDatasetLayoutTest, ShortLongTextIsKeptBehindItsPointer) {
  LayoutDataset ds(kvtest::LayoutText({"T.NAME s20", "T.CODE 5"}), 2);
  ds.Open();
  TField* name = ds.FieldByName("NAME");
  EXPECT_EQ(name->Size(), 20);
  ds.Append();
  name->SetAsString("twenty characters ok");
  // CODE lies in the slot behind NAME, so twenty characters written in place of the pointer would
  // damage it.
  ds.FieldByName("CODE")->SetAsString("abcde");
  ds.Post();
  EXPECT_EQ(name->AsString(), "twenty characters ok");
  EXPECT_EQ(ds.FieldByName("CODE")->AsString(), "abcde");
  const TKvMemField& f = *ds.Cursor()->FindFieldInfo("NAME");
  // The field shows the 20 characters a user may enter, while its slot has only the fixed size
  // SIZECHAR and leads to the text.
  EXPECT_EQ(f.Size, SIZECHAR);
  EXPECT_EQ(SlotLongStr(ds.Cursor()->GetData(0)->Data + f.Offset), "twenty characters ok");
  ds.Edit();
  name->Clear();
  ds.Post();
  EXPECT_TRUE(name->IsNull());
  // Clearing releases the text and leaves a null pointer, not a block with an empty text.
  EXPECT_EQ(SlotBlock(ds.Cursor()->GetData(0)->Data + f.Offset), nullptr);
}

}  // namespace
