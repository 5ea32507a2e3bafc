/*
 * Tests two sides of the in-memory table: changes held as pending until they are committed,
 * cancelled or reverted, and a detail table whose visible range follows the current record of a
 * master. The first fixture counts change notifications, and its tests compare that count with the
 * pending state. The second links two tables through a data source and moves the master to see
 * which detail records remain visible.
 */
#include <gtest/gtest.h>

#include <memory>

#include "memtable/KvMemTable.h"
#include "platform/db/DataLinks.h"
#include "tests/support/VectorDataset.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

// Moves the cursor and leaves it at the end, so callers go to a record again before they check its
// status. Records outside an active range or hidden as deleted do not appear in the result.
std::string Column(TDataSet& ds, const char* field) {
  std::string out;
  ds.First();
  while (!ds.Eof()) {
    out += ds.FieldByName(field)->AsString() + ",";
    ds.Next();
  }
  return out;
}

// Three committed records a, b, c.
class CachedTest : public ::testing::Test {
protected:
  TKvMemTable t{nullptr};
  int events = 0;

  void SetUp() override {
    t.FieldDefs()->Add("ID", ftInteger);
    t.FieldDefs()->Add("NAME", ftString, 10);
    t.Open();
    int id = 0;
    for (const char* n : {"a", "b", "c"}) {
      t.Append();
      t.FieldByName("ID")->SetAsInteger(++id);
      t.FieldByName("NAME")->SetAsString(n);
      t.Post();
    }
    t.CommitUpdates();
    // Attached after the commit, so the three appends above are not counted and each test starts
    // with events at 0.
    t.OnNeedToSaveChange = [this](TObject*) { ++events; };
  }
  // Edits the current record, so the caller has to position the table first.
  void SetName(const char* name) {
    t.Edit();
    t.FieldByName("NAME")->SetAsString(name);
    t.Post();
  }
};

TEST_F(CachedTest, CancelUpdatesRestoresEditsDeletesAndInserts) {
  t.First();
  SetName("A");
  t.Next();
  t.Delete();
  t.Append();
  t.FieldByName("NAME")->SetAsString("new");
  t.Post();
  EXPECT_EQ(Column(t, "NAME"), "A,c,new,");
  // An edit, a delete and an insert raise one event together: it marks the step from nothing
  // pending to something pending, not each change. Cancelling goes the other way and makes it 2.
  EXPECT_EQ(events, 1);
  t.CancelUpdates();
  EXPECT_EQ(Column(t, "NAME"), "a,b,c,");
  EXPECT_FALSE(t.NeedToSave());
  EXPECT_EQ(events, 2);
  t.First();
  EXPECT_EQ(t.UpdateStatus(), usUnmodified);
  t.CancelUpdates();  // nothing pending: nothing happens
  EXPECT_EQ(events, 2);
}

TEST_F(CachedTest, CommitUpdatesMakesChangesPermanent) {
  t.First();
  SetName("A");
  t.Next();
  t.Delete();
  t.CommitUpdates();
  EXPECT_FALSE(t.NeedToSave());
  EXPECT_EQ(events, 2);
  // After the commit there is nothing left to undo, so "A" stays, b stays deleted and the old
  // value of the field is now "A" as well.
  t.CancelUpdates();
  EXPECT_EQ(Column(t, "NAME"), "A,c,");
  t.First();
  EXPECT_EQ(t.UpdateStatus(), usUnmodified);
  EXPECT_EQ(t.FieldByName("NAME")->OldValue().AsString(), "A");
}

TEST_F(CachedTest, RevertRecordPutsOneRecordBack) {
  t.First();
  SetName("A");
  t.Next();
  t.Delete();
  EXPECT_EQ(t.ChangeCount(), 2);
  // Makes the deleted b reachable again as record 2, which RevertRecord needs because it works on
  // the current record.
  t.SetShowDeleted(true);
  t.SetRecNo(2);
  EXPECT_EQ(t.UpdateStatus(), usDeleted);
  t.RevertRecord();
  EXPECT_EQ(t.UpdateStatus(), usUnmodified);
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "b");
  EXPECT_EQ(t.ChangeCount(), 1);
  t.First();
  t.RevertRecord();
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "a");
  EXPECT_EQ(t.ChangeCount(), 0);
  // One event came with the first change and one with the last revert. The revert of b raised
  // none, as the edit of a was still pending.
  EXPECT_EQ(events, 2);
  // Inserted and unchanged records are left alone.
  t.Append();
  t.FieldByName("NAME")->SetAsString("n");
  t.Post();
  // An inserted record has no earlier state to go back to, so it stays inserted and still counts
  // as one change.
  t.RevertRecord();
  EXPECT_EQ(t.UpdateStatus(), usInserted);
  EXPECT_EQ(t.ChangeCount(), 1);
  // In edit state a revert cancels.
  t.First();
  t.Edit();
  t.FieldByName("NAME")->SetAsString("zz");
  t.RevertRecord();
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.FieldByName("NAME")->AsString(), "a");
}

TEST_F(CachedTest, ApplyLocalUpdatesPostsAnOpenEdit) {
  t.First();
  t.Edit();
  t.FieldByName("NAME")->SetAsString("q");
  // The open edit is posted first, which ends edit state. The record then reads as modified, so
  // the change is still pending rather than committed.
  t.ApplyLocalUpdates();
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.UpdateStatus(), usModified);
}

// A master of ID 1..3 and a detail whose MASTER_ID follows it.
class MasterDetailTest : public ::testing::Test {
protected:
  TKvMemTable master{nullptr}, detail{nullptr};
  TDataSource source{nullptr};

  void SetUp() override {
    master.FieldDefs()->Add("ID", ftInteger);
    master.Open();
    for (int id = 1; id <= 3; ++id) {
      master.Append();
      master.FieldByName("ID")->SetAsInteger(id);
      master.Post();
    }
    detail.FieldDefs()->Add("MASTER_ID", ftInteger);
    detail.FieldDefs()->Add("ITEM", ftString, 10);
    detail.Open();
    // The keys are mixed on purpose of order: master 1 owns x and z with y between them, so its
    // range has to gather records that were not added side by side.
    for (auto [m, item] : {std::pair{1, "x"}, {2, "y"}, {1, "z"}, {3, "w"}}) {
      detail.Append();
      detail.FieldByName("MASTER_ID")->SetAsInteger(m);
      detail.FieldByName("ITEM")->SetAsString(item);
      detail.Post();
    }
    source.SetDataSet(&master);
    // MASTER_ID in the detail is matched with ID in the master.
    detail.SetRangeFieldNames("MASTER_ID");
    detail.SetMasterFields("ID");
    detail.SetMasterSource(&source);
    // The appends left the master on ID 3; this puts it on ID 1, so tests start with x and z in
    // range.
    master.First();
  }
};

TEST_F(MasterDetailTest, DetailFollowsItsScrollingMaster) {
  EXPECT_TRUE(detail.RangeActive());
  EXPECT_EQ(Column(detail, "ITEM"), "x,z,");
  master.Next();
  EXPECT_EQ(Column(detail, "ITEM"), "y,");
  master.Last();
  EXPECT_EQ(Column(detail, "ITEM"), "w,");
  master.SetRecNo(1);
  EXPECT_EQ(Column(detail, "ITEM"), "x,z,");
}

TEST_F(MasterDetailTest, DetailOpenedWhileItsMasterIsOpenStartsInRange) {
  // A second detail over the same records, opened after its master.
  master.SetRecNo(2);
  // The view shares the detail's records but has its own range. Its links are set before Open and
  // the master does not move in between, so the range for ID 2 has to be in place from opening
  // alone.
  TKvMemTable view(nullptr);
  view.SetCloneDS(&detail);
  view.SetRangeFieldNames("MASTER_ID");
  view.SetMasterFields("ID");
  view.SetMasterSource(&source);
  view.Open();
  EXPECT_TRUE(view.RangeActive());
  EXPECT_EQ(Column(view, "ITEM"), "y,");
  master.First();
  EXPECT_EQ(Column(view, "ITEM"), "x,z,");
}

TEST_F(MasterDetailTest, NewDetailRecordsTakeTheMasterKey) {
  master.SetRecNo(2);
  detail.Append();
  EXPECT_EQ(detail.FieldByName("MASTER_ID")->AsInteger(), 2);
  detail.FieldByName("ITEM")->SetAsString("v");
  detail.Post();
  // Moving the master away and back makes the detail work out its range again, which shows that v
  // was stored under key 2.
  master.First();
  master.Next();
  EXPECT_EQ(Column(detail, "ITEM"), "y,v,");
}

TEST_F(MasterDetailTest, ClosingTheMasterShowsEveryDetailRecord) {
  // Without an open master there is no key to follow, so the range is dropped and all four records
  // show in the order they were added.
  master.Close();
  EXPECT_FALSE(detail.RangeActive());
  EXPECT_EQ(Column(detail, "ITEM"), "x,y,z,w,");
}

TEST_F(MasterDetailTest, OnlyMemoryDatasetsWithoutCirclesCanBeMasters) {
  kvtest::TVectorDataset other(nullptr);
  other.FieldDefs()->Add("ID", ftInteger);
  other.Open();
  TDataSource otherSource(nullptr);
  otherSource.SetDataSet(&other);
  EXPECT_EQ(ErrorOf([&] { detail.SetMasterSource(&otherSource); }),
            "Use only TKvMemDataset descendants for master-detail relationship");
  // A refused source leaves the earlier link in place.
  EXPECT_EQ(detail.MasterSource(), &source);
  TDataSource detailSource(nullptr);
  detailSource.SetDataSet(&detail);
  // The detail already follows the master, so this link would close a loop of two. The self link
  // below is the shortest such loop.
  EXPECT_EQ(ErrorOf([&] { master.SetMasterSource(&detailSource); }), "Circular data link");
  EXPECT_EQ(master.MasterSource(), nullptr);
  TDataSource self(nullptr);
  self.SetDataSet(&master);
  EXPECT_EQ(ErrorOf([&] { master.SetMasterSource(&self); }), "Circular data link");
}

}  // namespace
