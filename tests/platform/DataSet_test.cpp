/*
 * Runs TDataSet through its life on an in-memory dataset: opening, moving, editing, posting,
 * filtering, searching, closing and failing. EventLog records the dataset's public events by name
 * and Listener records the lower-level data events, so the tests can check both the outcome and
 * the exact order of steps. The fixture defines three fields but leaves the dataset closed, and
 * Fill opens it and adds rows whose ID equals their record number. The last part makes the cursor
 * or a listener raise, and checks that state, position and rows stay consistent.
 */
#include "platform/db/DataSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TVectorDataset;

namespace {

// Records every dataset event by name.
struct EventLog {
  std::vector<std::string> Events;
  void Attach(TDataSet& ds) {
    // Makes a handler that appends a fixed name. It keeps only the pointer, which is enough
    // because the names are string literals.
    auto log = [this](const char* name) { return [this, name](TDataSet*) { Events.push_back(name); }; };
    ds.BeforeOpen = log("BeforeOpen");
    ds.AfterOpen = log("AfterOpen");
    ds.BeforeClose = log("BeforeClose");
    ds.AfterClose = log("AfterClose");
    ds.BeforeInsert = log("BeforeInsert");
    ds.AfterInsert = log("AfterInsert");
    ds.BeforeEdit = log("BeforeEdit");
    ds.AfterEdit = log("AfterEdit");
    ds.BeforePost = log("BeforePost");
    ds.AfterPost = log("AfterPost");
    ds.BeforeCancel = log("BeforeCancel");
    ds.AfterCancel = log("AfterCancel");
    ds.BeforeDelete = log("BeforeDelete");
    ds.AfterDelete = log("AfterDelete");
    ds.BeforeRefresh = log("BeforeRefresh");
    ds.AfterRefresh = log("AfterRefresh");
    ds.BeforeScroll = log("BeforeScroll");
    ds.AfterScroll = log("AfterScroll");
    ds.OnNewRecord = log("OnNewRecord");
  }
  // Joins the recorded names and clears them, so the next check starts from an empty list. Some
  // tests call it just to throw away events of their preparation.
  std::string Take() {
    std::string s;
    for (auto& e : Events) s += (s.empty() ? "" : ",") + e;
    Events.clear();
    return s;
  }
};

// A data source stand-in: counts what it hears, asks for a window of buffers.
struct Listener : TDataEventListener {
  // The dataset does not notice a change here by itself: UpdateBufferCount() has to be called for
  // a new size to take effect.
  int Buffers = 0;
  // Events are kept in two lists according to whether controls were enabled, so a test can tell
  // what a visible control hears from what a detail link hears.
  std::vector<TDataEvent> Heard, HeardDisabled;
  void DataEvent(TDataEvent e, intptr_t) override { Heard.push_back(e); }
  void DataEventWhileDisabled(TDataEvent e, intptr_t) override { HeardDisabled.push_back(e); }
  int BufferCount() const override { return Buffers; }
};

class DataSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    ds.SetName("People");
    ds.FieldDefs()->Add("ID", ftInteger);
    ds.FieldDefs()->Add("NAME", ftString, 10);
    ds.FieldDefs()->Add("AMOUNT", ftFloat);
  }
  // Row i gets the ID i, the name "n" followed by i, and the amount 1.5 times i, so row 3 is 3,
  // "n3", 4.5. It ends on the first record, having scrolled, so a test attaches its log
  // afterwards.
  void Fill(int n) {
    ds.Open();
    for (int i = 1; i <= n; ++i) ds.AppendRecord({i, "n" + std::to_string(i), i * 1.5});
    ds.First();
  }
  // Walks the whole dataset and then returns to the bookmarked record, so a check in the middle of
  // a test does not disturb the position. Controls are disabled meanwhile, and the bookmark is
  // empty when there is no record to go back to.
  std::vector<int> Ids() {
    std::vector<int> ids;
    TBookmark bm = ds.GetBookmark();
    ds.DisableControls();
    for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID")->AsInteger());
    if (!bm.empty()) ds.GotoBookmark(bm);
    ds.EnableControls();
    return ids;
  }
  int Id() { return ds.FieldByName("ID")->AsInteger(); }

  TVectorDataset ds{nullptr};
  EventLog log;
};

TEST_F(DataSetTest, OpenAndCloseEventsAndDefaultFields) {
  log.Attach(ds);
  ds.Open();
  EXPECT_EQ(log.Take(), "BeforeOpen,AfterOpen");  // empty: no scroll
  EXPECT_TRUE(ds.DefaultFields());
  ASSERT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(ds.FieldByName("name")->ClassName(), "TStringField");
  EXPECT_EQ(ds.FieldByName("NAME")->FieldNo(), 2);
  EXPECT_TRUE(ds.IsEmpty() && ds.Bof() && ds.Eof());
  // One AppendRecord does a full insert and post, which accounts for the first seven events in the
  // comparison below.
  ds.AppendRecord({1, "a", 1.0});
  ds.Close();
  EXPECT_EQ(
      log.Take(),
      "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll,BeforePost,AfterPost,BeforeClose,AfterClose");
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the cursor
  // The row outlived the close, so this open has a record to land on and raises AfterScroll,
  // unlike the first one.
  ds.Open();
  EXPECT_EQ(log.Take(), "BeforeOpen,AfterOpen,AfterScroll");
  EXPECT_EQ(Id(), 1);
}

TEST_F(DataSetTest, NavigationAndBofEof) {
  Fill(3);
  log.Attach(ds);
  EXPECT_TRUE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 1);
  ds.Next();
  ds.Next();
  EXPECT_EQ(Id(), 3);
  // Reaching the last record by Next() does not set Eof. It takes one more step that fails to
  // move, which is what lets a loop on Eof visit the last row.
  EXPECT_FALSE(ds.Eof());
  ds.Next();  // runs into the end: still on the last record
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(log.Take(), "BeforeScroll,AfterScroll,BeforeScroll,AfterScroll,BeforeScroll,AfterScroll");
  ds.Next();  // at the end nothing happens at all
  EXPECT_EQ(log.Take(), "");
  ds.Prior();
  EXPECT_EQ(Id(), 2);
  ds.First();
  EXPECT_EQ(Id(), 1);
  ds.Last();
  EXPECT_EQ(Id(), 3);
  // Last() sets Eof straight away, unlike arriving on the same record by Next().
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(ds.RecordCount(), 3);
  ds.SetRecNo(2);
  EXPECT_EQ(Id(), 2);
  // A record number past the end stops at the last record instead of raising.
  ds.SetRecNo(99);
  EXPECT_EQ(Id(), 3);
}

TEST_F(DataSetTest, MoveByReturnsTheDistanceMoved) {
  struct Case {
    int window, startRecNo, distance, moved, recNo;
    bool bof, eof;
  };
  // A move is cut short at either end and returns the distance really covered: from record 1 by 10
  // over 6 rows gives 5 and sets Eof. The same moves are tried with several window sizes, since
  // the size must not change the result.
  const Case cases[] = {
      {1, 1, 2, 2, 3, false, false},   {1, 1, 10, 5, 6, false, true},  {1, 6, -10, -5, 1, true, false},
      {1, 3, 0, 0, 3, false, false},   {3, 1, 4, 4, 5, false, false},  {3, 1, 10, 5, 6, false, true},
      {3, 6, -4, -4, 2, false, false}, {3, 6, -9, -5, 1, true, false}, {4, 2, 3, 3, 5, false, false},
  };
  Fill(6);
  Listener l;
  ds.AddDataEventListener(&l);
  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + " from " + std::to_string(c.startRecNo) + " by " +
                 std::to_string(c.distance));
    l.Buffers = c.window;
    ds.UpdateBufferCount();
    EXPECT_EQ(ds.BufferCount(), c.window);
    ds.First();
    // Goes to the starting record by relative movement, then checks it, so a wrong start is not
    // blamed on the move under test.
    ds.MoveBy(c.startRecNo - 1);
    ASSERT_EQ(ds.RecNo(), c.startRecNo);
    EXPECT_EQ(ds.MoveBy(c.distance), c.moved);
    EXPECT_EQ(ds.RecNo(), c.recNo);
    EXPECT_EQ(Id(), c.recNo);
    if (c.distance != 0) {
      EXPECT_EQ(ds.Bof(), c.bof);
      EXPECT_EQ(ds.Eof(), c.eof);
    }
  }
  // A window of 3 over 6 records, walked to the end and back, keeps the order.
  l.Buffers = 3;
  ds.UpdateBufferCount();
  ds.Last();
  // The last record is at the bottom of a full window holding 4 to 6, hence row index 2.
  EXPECT_EQ(ds.BufferedRecordCount(), 3);
  EXPECT_EQ(ds.ActiveRecord(), 2);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The listener is a local and dies before the fixture's dataset, so it has to be taken off the
  // list first. The other tests with a local listener do the same.
  ds.RemoveDataEventListener(&l);
}

TEST_F(DataSetTest, EditPostAndCancel) {
  Fill(2);
  log.Attach(ds);
  ds.Edit();
  EXPECT_EQ(ds.State(), dsEdit);
  ds.FieldByName("NAME")->SetAsString("changed");
  EXPECT_TRUE(ds.Modified());
  // While the edit is open, the old value still comes from the stored record and the field itself
  // from the edit buffer.
  EXPECT_EQ(ds.FieldByName("NAME")->OldValue().AsString(), "n1");
  ds.Post();
  EXPECT_EQ(log.Take(), "BeforeEdit,AfterEdit,BeforePost,AfterPost");
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "changed");

  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("dropped");
  ds.Cancel();
  EXPECT_EQ(log.Take(), "BeforeEdit,AfterEdit,BeforeCancel,AfterCancel");
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "changed");

  // Browse-mode checks post a modified edit and cancel an unmodified one.
  ds.Edit();
  ds.FieldByName("AMOUNT")->SetAsFloat(9);
  // Next() leaves edit mode before it scrolls, so the post events come ahead of the scroll events.
  ds.Next();
  EXPECT_EQ(log.Take(), "BeforeEdit,AfterEdit,BeforePost,AfterPost,BeforeScroll,AfterScroll");
  ds.First();
  EXPECT_EQ(ds.FieldByName("AMOUNT")->AsFloat(), 9);
  // Throws away the scroll events of First(), so the next comparison starts at Edit().
  log.Take();
  ds.Edit();
  ds.Next();
  EXPECT_EQ(log.Take(), "BeforeEdit,AfterEdit,BeforeCancel,AfterCancel,BeforeScroll,AfterScroll");
}

TEST_F(DataSetTest, InsertAppendAndCancelInsert) {
  Fill(3);
  ds.Next();  // on 2
  log.Attach(ds);
  // The new record goes in front of the current one, so inserting on 2 gives the order 1, 10, 2,
  // 3.
  ds.Insert();
  EXPECT_EQ(ds.State(), dsInsert);
  EXPECT_TRUE(ds.FieldByName("ID")->IsNull());
  ds.FieldByName("ID")->SetAsInteger(10);
  ds.Post();
  EXPECT_EQ(log.Take(), "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll,BeforePost,AfterPost");
  EXPECT_EQ(Id(), 10);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 10, 2, 3}));

  ds.Append();
  ds.FieldByName("ID")->SetAsInteger(20);
  ds.Post();
  EXPECT_EQ(Id(), 20);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 10, 2, 3, 20}));
  log.Take();

  ds.First();
  ds.Next();  // on 10
  log.Take();
  ds.Insert();
  ds.FieldByName("ID")->SetAsInteger(99);
  // Leaving an unposted insert returns to the record it started from. That counts as a second
  // scroll, so another scroll pair surrounds AfterCancel.
  ds.Cancel();
  EXPECT_EQ(log.Take(),
            "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll,BeforeCancel,BeforeScroll,"
            "AfterCancel,AfterScroll");
  EXPECT_EQ(Id(), 10);
  EXPECT_EQ(ds.RecordCount(), 5);

  // Values set in OnNewRecord do not count as a modification.
  ds.OnNewRecord = [](TDataSet* d) { d->FieldByName("NAME")->SetAsString("default"); };
  ds.Append();
  // If the defaults counted, merely leaving a new record untouched would post it instead of
  // cancelling it.
  EXPECT_FALSE(ds.Modified());
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "default");
  ds.Cancel();
  EXPECT_EQ(ds.RecordCount(), 5);
}

TEST_F(DataSetTest, InsertIntoAnEmptyDatasetAndEditOfEmptyInserts) {
  ds.Open();
  log.Attach(ds);
  ds.Edit();  // nothing to edit: inserts
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("ID")->SetAsInteger(7);
  ds.Post();
  EXPECT_EQ(log.Take(), "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll,BeforePost,AfterPost");
  EXPECT_EQ(Ids(), (std::vector<int>{7}));
}

TEST_F(DataSetTest, DeleteMovesToTheNextRecordAndRefusesAnEmptyDataset) {
  Fill(3);
  ds.Next();
  log.Attach(ds);
  // Record 3 moves up into the place of the deleted 2 and becomes current. Deleting it as well
  // leaves nothing behind it, so the position falls back to 1.
  ds.Delete();
  EXPECT_EQ(log.Take(), "BeforeDelete,BeforeScroll,AfterDelete,AfterScroll");
  EXPECT_EQ(Id(), 3);
  ds.Delete();  // the last one: the new last becomes current
  EXPECT_EQ(Id(), 1);
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  log.Take();
  try {
    ds.Delete();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "People: Cannot perform this operation on an empty dataset");
  }
  // Deleting in insert state cancels the insert.
  ds.Insert();
  ds.Delete();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.RecordCount(), 0);
}

TEST_F(DataSetTest, ErrorsOfPostAndTheErrorEvents) {
  // Has to be set before Fill opens the dataset, because the fields are created from the
  // definitions at that point.
  ds.FieldDefs()->Items(1)->SetRequired(true);
  Fill(1);
  ds.Append();
  ds.FieldByName("ID")->SetAsInteger(5);
  // The inner handler checks the text and throws again, so the outer macro can also check that the
  // error leaves Post().
  EXPECT_THROW(
      {
        try {
          ds.Post();
        } catch (const EDatabaseError& e) {
          EXPECT_STREQ(e.what(), "Field 'NAME' must have a value");
          throw;
        }
      },
      EDatabaseError);
  EXPECT_EQ(ds.State(), dsInsert);  // a failed post keeps the edit

  int calls = 0;
  // The handler repairs the missing value before asking for a retry. A retry without the repair
  // would fail the same way and call the handler again, so a count of 1 shows that the second
  // attempt succeeded.
  ds.OnPostError = [&](TDataSet* d, EDatabaseError&, TDataAction& action) {
    ++calls;
    d->FieldByName("NAME")->SetAsString("fixed");
    action = daRetry;
  };
  ds.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "fixed");

  ds.Append();
  ds.OnPostError = [](TDataSet*, EDatabaseError&, TDataAction& action) { action = daAbort; };
  // daAbort replaces the database error with EAbort. The record is still being inserted, so the
  // test cancels it.
  EXPECT_THROW(ds.Post(), EAbort);
  ds.Cancel();

  ds.SetReadOnly(true);
  EXPECT_THROW(ds.Edit(), EDatabaseError);
  EXPECT_THROW(ds.Append(), EDatabaseError);
  ds.Close();
  try {
    ds.First();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "People: Cannot perform this operation on a closed dataset");
  }
}

TEST_F(DataSetTest, ControlsDisabledAsACounter) {
  Fill(3);
  Listener l;
  ds.AddDataEventListener(&l);
  ds.DisableControls();
  ds.DisableControls();
  ds.Next();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("x");
  ds.Post();
  // Two disables need two enables. After this first one the count is still above zero, so the
  // listener must have heard nothing so far.
  ds.EnableControls();
  EXPECT_TRUE(ds.ControlsDisabled());
  EXPECT_TRUE(l.Heard.empty());
  EXPECT_FALSE(l.HeardDisabled.empty());  // detail links still follow
  ds.EnableControls();
  EXPECT_FALSE(ds.ControlsDisabled());
  // The move, the edit, the field change and the post shrink to one data change. No state change
  // is reported, because the dataset is back in browse mode as it was when controls were disabled.
  EXPECT_EQ(l.Heard, (std::vector<TDataEvent>{deDataSetChange}));
  ds.EnableControls();  // one too many does nothing
  EXPECT_EQ(l.Heard.size(), 1u);

  l.Heard.clear();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("y");
  EXPECT_EQ(l.Heard, (std::vector<TDataEvent>{deCheckBrowseMode, deUpdateState, deRecordChange, deFieldChange}));
  // Disabled in edit, enabled in browse: the state change is told first.
  l.Heard.clear();
  ds.DisableControls();
  ds.Post();
  ds.EnableControls();
  // Here the state differs between disabling and enabling, from edit to browse, so it is reported
  // as well.
  EXPECT_EQ(l.Heard, (std::vector<TDataEvent>{deUpdateState, deDataSetChange}));
  ds.RemoveDataEventListener(&l);
}

TEST_F(DataSetTest, PersistentAndCalculatedFields) {
  // Fields created before the open are persistent: the dataset uses them as they are and builds no
  // default fields, so a column without one cannot be reached by name.
  auto* id = new TIntegerField(&ds);
  id->SetFieldName("ID");
  id->SetDataSet(&ds);
  auto* name = new TStringField(&ds);
  name->SetFieldName("NAME");
  name->SetSize(10);
  name->SetDataSet(&ds);
  auto* full = new TStringField(&ds);
  full->SetFieldName("FULL");
  full->SetSize(30);
  full->SetFieldKind(fkCalculated);
  full->SetDataSet(&ds);
  int calcs = 0;
  ds.OnCalcFields = [&](TDataSet* d) {
    ++calcs;
    // Calculated fields accept values in this state. Outside it the same assignment is refused, as
    // the attempt on FULL after the post shows.
    EXPECT_EQ(d->State(), dsCalcFields);
    d->FieldByName("FULL")->SetAsString(d->FieldByName("ID")->AsString() + ":" + d->FieldByName("NAME")->AsString());
  };
  Fill(2);
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldCount(), 3);  // AMOUNT has no persistent field
  EXPECT_EQ(id->FieldNo(), 1);
  EXPECT_EQ(full->FieldNo(), -1);
  EXPECT_EQ(ds.CalcFieldsSize(), 32);
  EXPECT_EQ(full->AsString(), "1:n1");
  ds.Next();
  EXPECT_EQ(full->AsString(), "2:n2");
  ds.Edit();
  // The handler has already run while the rows were filled and visited, so only a rise above this
  // count proves that the assignment caused a recalculation.
  int before = calcs;
  name->SetAsString("renamed");
  EXPECT_GT(calcs, before);  // a data field change recomputes
  EXPECT_EQ(full->AsString(), "2:renamed");
  ds.Post();
  EXPECT_THROW(full->SetAsString("x"), EDatabaseError);  // not editing
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 3);  // persistent fields stay

  // A persistent data field the cursor lacks, or of another type, fails the open.
  auto* ghost = new TIntegerField(&ds);
  ghost->SetFieldName("GHOST");
  ghost->SetDataSet(&ds);
  try {
    ds.Open();
    FAIL();
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "People: Field 'GHOST' not found"); }
  EXPECT_FALSE(ds.Active());
  // The field would make the next open fail too. Deleting it takes it off the dataset, so the
  // following case fails for its own reason.
  delete ghost;
  auto* wrong = new TBooleanField(&ds);
  // AMOUNT is defined as a float, so a boolean field bound to it must fail the open although the
  // name exists.
  wrong->SetFieldName("AMOUNT");
  wrong->SetDataSet(&ds);
  EXPECT_THROW(ds.Open(), EDatabaseError);
  delete wrong;
  ds.Open();
  // Neither failed open lost any rows.
  EXPECT_EQ(ds.RecordCount(), 2);
}

TEST_F(DataSetTest, LookupFields) {
  TVectorDataset cities(nullptr);
  cities.FieldDefs()->Add("CODE", ftInteger);
  cities.FieldDefs()->Add("CITY", ftString, 20);
  cities.Open();
  cities.AppendRecord({1, "Seoul"});
  cities.AppendRecord({2, "Busan"});

  ds.FieldDefs()->Add("CITYCODE", ftInteger);
  // A single persistent field turns off the default ones, so the plain columns need persistent
  // fields too before the lookup field is added.
  for (int i = 0; i < ds.FieldDefs()->Count(); ++i) ds.FieldDefs()->Items(i)->CreateField(&ds);
  auto* city = new TStringField(&ds);
  city->SetFieldName("CITYNAME");
  city->SetFieldKind(fkLookup);
  city->SetLookupDataSet(&cities);
  city->SetKeyFields("CITYCODE");
  city->SetLookupKeyFields("CODE");
  city->SetLookupResultField("CITY");
  city->SetDataSet(&ds);
  ds.Open();
  ds.AppendRecord({1, "a", 1.0, 2});
  // City code 3 has no row in cities, so the lookup yields null rather than an error or the
  // previous row's city.
  ds.AppendRecord({2, "b", 1.0, 3});
  ds.First();
  EXPECT_EQ(city->AsString(), "Busan");
  EXPECT_FALSE(city->CanModify());
  ds.Next();
  EXPECT_TRUE(city->IsNull());  // no city 3
  // cities is a local and goes before the fixture's dataset, so the dataset is closed while its
  // lookup source still exists.
  ds.Close();
}

TEST_F(DataSetTest, Bookmarks) {
  Fill(5);
  ds.MoveBy(3);
  TBookmark bm = ds.GetBookmark();
  ASSERT_EQ(bm.size(), 4u);
  EXPECT_TRUE(ds.BookmarkValid(bm));
  ds.First();
  log.Attach(ds);
  ds.GotoBookmark(bm);
  EXPECT_EQ(log.Take(), "BeforeScroll,AfterScroll");
  EXPECT_EQ(Id(), 4);
  // The comma operator moves first and then takes the bookmark, so this one marks record 3 while
  // bm marks record 4.
  TBookmark other = (ds.Prior(), ds.GetBookmark());
  EXPECT_NE(ds.CompareBookmarks(bm, other), 0);
  EXPECT_EQ(ds.CompareBookmarks(bm, bm), 0);
  // An empty bookmark can be compared and sorts before a real one.
  EXPECT_LT(ds.CompareBookmarks(TBookmark(), bm), 0);
  ds.GotoBookmark(bm);
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(bm));
  // A bookmark to a deleted record must raise rather than land on a neighbour.
  EXPECT_THROW(ds.GotoBookmark(bm), EDatabaseError);
  ds.Append();
  EXPECT_TRUE(ds.GetBookmark().empty());  // an inserted record has none yet
  ds.Cancel();
}

TEST_F(DataSetTest, LocateAndLookup) {
  Fill(4);
  ds.Last();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("Kim Minsu");
  ds.Post();
  ds.First();

  // One search with its key values and options. Several key fields take an array holding one value
  // per field, and they must match in the same row.
  struct Case {
    const char* fields;
    Variant values;
    TLocateOptions options;
    int found;  // ID, 0 for none
  };
  const Case cases[] = {
      {"ID", Variant(3), {}, 3},
      {"ID", Variant("2"), {}, 2},  // a text meets a number
      {"NAME", Variant("N2"), {}, 0},
      {"NAME", Variant("N2"), {loCaseInsensitive}, 2},
      {"NAME", Variant("kim"), {loCaseInsensitive, loPartialKey}, 4},
      {"NAME", Variant("Kim"), {loPartialKey}, 4},
      {"ID;NAME", VarArrayOf({1, "n1"}), {}, 1},
      {"ID;NAME", VarArrayOf({1, "n2"}), {}, 0},
      {"AMOUNT", Variant(4.5), {}, 3},
      {"ID", Variant::Null(), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " -> " + std::to_string(c.found));
    // Starts each case from record 1, so the check for a failed search knows which position should
    // have been kept.
    ds.SetRecNo(1);
    bool found = ds.Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.found != 0);
    if (found) EXPECT_EQ(Id(), c.found);
    else EXPECT_EQ(Id(), 1);  // a failed search leaves the position
    ds.Next();                // and navigation still works from there
    // A hit on 3 moves on to 4, a hit on 4 stays there because it is the last row, and a miss
    // moves from 1 to 2.
    EXPECT_EQ(Id(), found ? std::min(c.found + 1, 4) : 2);
  }
  EXPECT_THROW(ds.Locate("NOPE", Variant(1), {}), EDatabaseError);

  ds.SetRecNo(2);
  log.Attach(ds);
  EXPECT_EQ(ds.Lookup("ID", Variant(4), "NAME").AsString(), "Kim Minsu");
  // A single result field gives a plain value, while several give an array in the order they were
  // asked for, here 3 and 4.5.
  Variant both = ds.Lookup("NAME", Variant("n3"), "ID;AMOUNT");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.GetElement(0).AsInteger(), 3);
  EXPECT_EQ(both.GetElement(1).AsDouble(), 4.5);
  EXPECT_TRUE(ds.Lookup("ID", Variant(42), "NAME").IsNull());
  EXPECT_EQ(log.Take(), "");  // Lookup does not scroll
  EXPECT_EQ(Id(), 2);
  ds.Next();
  EXPECT_EQ(Id(), 3);
}

TEST_F(DataSetTest, FilterRecord) {
  Fill(6);
  ds.SetOnFilterRecord([](TDataSet* d, bool& accept) {
    // The handler sees the candidate record through the ordinary field calls, and the state tells
    // it that it is being asked to filter.
    EXPECT_EQ(d->State(), dsFilter);
    accept = d->FieldByName("ID")->AsInteger() % 2 == 0;
  });
  EXPECT_EQ(ds.RecordCount(), 6);  // not filtered yet
  ds.SetFilteredProp(true);
  EXPECT_EQ(Id(), 2);  // moved to the first accepted record
  EXPECT_EQ(ds.RecordCount(), 3);
  EXPECT_EQ(Ids(), (std::vector<int>{2, 4, 6}));
  ds.Last();
  EXPECT_EQ(Id(), 6);
  // Record numbers and counts cover accepted rows only, so ID 6 is number 3 of 3.
  EXPECT_EQ(ds.RecNo(), 3);
  // Row 3 exists but is filtered out, so the search must pass over it.
  EXPECT_FALSE(ds.Locate("ID", Variant(3), {}));
  EXPECT_TRUE(ds.Locate("ID", Variant(4), {}));
  ds.SetFilterOptions({foCaseInsensitive});
  EXPECT_TRUE(ds.FilterOptions().Contains(foCaseInsensitive));
  ds.SetFilteredProp(false);
  EXPECT_EQ(ds.RecordCount(), 6);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(DataSetTest, FieldListsAndFieldValues) {
  Fill(1);
  struct Case {
    const char* names;
    int count;
  };
  // Names are matched without regard to case or surrounding spaces. One semicolon at the end is
  // tolerated, but an empty name at the start or in the middle is refused below.
  for (Case c : {Case{"ID", 1}, Case{" id ; Name ", 2}, Case{"ID;", 1}, Case{"", 0}, Case{"AMOUNT;ID;NAME", 3}}) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(static_cast<int>(ds.GetFieldList(c.names).size()), c.count);
  }
  EXPECT_EQ(ds.GetFieldList("NAME;ID")[0]->FieldName(), "NAME");
  for (const char* bad : {"ID;;NAME", "ID;X", ";ID"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ds.GetFieldList(bad), EDatabaseError);
  }
  try {
    ds.FieldByName("X");
    FAIL();
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "People: Field 'X' not found"); }
  // FindField answers null for an unknown name where FieldByName raises, so its callers have to
  // test the result.
  EXPECT_EQ(ds.FindField("x"), nullptr);
  Variant v = ds.FieldValues("ID;NAME");
  EXPECT_EQ(v.GetElement(0).AsInteger(), 1);
  EXPECT_EQ(v.GetElement(1).AsString(), "n1");
  ds.Edit();
  // Writes one array element per listed field and, like a single field assignment, needs the
  // dataset to be in an editing state.
  ds.SetFieldValues("ID;NAME", VarArrayOf({8, "eight"}));
  ds.Post();
  EXPECT_EQ(ds.FieldValues("NAME").AsString(), "eight");
  EXPECT_EQ(Id(), 8);
}

TEST_F(DataSetTest, DatabaseErrorNamesTheComponent) {
  try {
    DatabaseError("boom", &ds);
  } catch (const EDatabaseError& e) { EXPECT_STREQ(e.what(), "People: boom"); }
  // Without a name there is nothing to put in front, so the message stays "boom" with no prefix or
  // colon.
  TVectorDataset unnamed(nullptr);
  EXPECT_THROW(
      {
        try {
          DatabaseError("boom", &unnamed);
        } catch (const EDatabaseError& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      EDatabaseError);
}

// A dataset whose cursor refuses new records.
struct TNoInsertDataset : TVectorDataset {
  using TVectorDataset::TVectorDataset;
  // Off at first, so a test can fill in rows before it makes the cursor refuse.
  bool Refuse = false;
  void InternalInsert() override {
    if (Refuse) kv::DatabaseError("no room", this);
  }
};

TEST(DataSetFailures, AFailedInsertOrAppendLeavesTheWindowAsItWas) {
  TNoInsertDataset ds(nullptr);
  ds.FieldDefs()->Add("ID", ftInteger);
  Listener wide;
  wide.Buffers = 3;
  ds.AddDataEventListener(&wide);
  ds.Open();
  for (int i = 1; i <= 5; ++i) ds.AppendRecord({i});
  ds.First();
  ds.Next();  // on 2, window 1..3
  ds.Refuse = true;
  // The error comes out of the middle of an insert. The dataset has to return to browse mode on
  // record 2 with all three buffered rows still in place.
  EXPECT_THROW(ds.Insert(), EDatabaseError);
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("ID")->AsInteger(), 2);
  EXPECT_EQ(ds.BufferedRecordCount(), 3);
  EXPECT_THROW(ds.Append(), EDatabaseError);
  EXPECT_EQ(ds.State(), dsBrowse);
  // Append moves to the end before it tries to insert, so after the failure the last record is
  // current, not the one it started from.
  EXPECT_EQ(ds.FieldByName("ID")->AsInteger(), 5);
  ds.Refuse = false;
  std::vector<int> ids;
  // A full walk shows that neither failure left a stray row behind or broke the order.
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID")->AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
  ds.RemoveDataEventListener(&wide);
}

// A listener that refuses to hear the dataset close.
struct CloseRefuser : TDataEventListener {
  TDataSet* Ds = nullptr;
  void DataEvent(TDataEvent e, intptr_t) override {
    // Raises only when the state change is a closing, so opening with this listener attached still
    // works.
    if (e == deUpdateState && !Ds->Active()) kv::DatabaseError("refused");
  }
};

TEST(DataSetFailures, AListenerRaisingOnCloseStillClosesTheCursor) {
  // Declared outside the block so that it outlives the dataset, which still notifies it while
  // being destroyed.
  CloseRefuser refuser;
  {
    TVectorDataset ds(nullptr);
    refuser.Ds = &ds;
    ds.FieldDefs()->Add("ID", ftInteger);
    ds.Open();
    ds.AppendRecord({1});
    ds.AddDataEventListener(&refuser);
    // The error reaches the caller, yet the cursor is closed and the default fields are gone.
    // Otherwise the dataset would be half open and the reopening below could not work.
    EXPECT_THROW(ds.Close(), EDatabaseError);
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(ds.FieldCount(), 0);  // the default fields went with the cursor
    ds.Open();
    EXPECT_EQ(ds.FieldByName("ID")->AsInteger(), 1);
  }  // destroyed open: the close raises inside the destructor and is contained
}

TEST_F(DataSetTest, RefreshKeepsThePosition) {
  Fill(3);
  ds.Next();
  log.Attach(ds);
  // The position is restored silently: the dataset is still on record 2 and no scroll event is
  // raised.
  ds.Refresh();
  EXPECT_EQ(log.Take(), "BeforeRefresh,AfterRefresh");
  EXPECT_EQ(Id(), 2);
}

}  // namespace
