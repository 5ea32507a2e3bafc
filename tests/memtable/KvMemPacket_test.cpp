/*
 * Checks that loading a packet into a memory table, and saving one from it, runs none of the
 * table's handlers and leaves them in place afterwards. PeoplePacket writes the packet from a
 * separate vector dataset, a CountingTable receives it, and the shared call counter and handler
 * slots are inspected after the call. A load must also end without pending changes, even when the
 * packet is cut short. The last case empties and refills a table's handler slots directly, with no
 * stream involved.
 */
#include "memtable/KvMemPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::Names;

namespace {

// A table whose handlers count every call.
struct CountingTable {
  TMemTbl t{nullptr};
  int calls = 0;
  // The handlers capture this, so an instance has to stay where it was built for its own counter
  // to be the one that grows.
  CountingTable() {
    t.AfterPost = [this](TDataSet*) { ++calls; };
    t.AfterScroll = [this](TDataSet*) { ++calls; };
    t.OnNewRecord = [this](TDataSet*) { ++calls; };
    t.OnNeedToSaveChange = [this](TObject*) { ++calls; };
  }
  bool HandlersBack() const { return t.AfterPost && t.AfterScroll && t.OnNewRecord && t.OnNeedToSaveChange; }
};

// Rows are numbered from 1, so rows = 3 gives the names n1, n2 and n3. The ASSERT needs a void
// function and leaves only this helper when it fails; the calling test goes on.
void PeoplePacket(TMemoryStream& s, int rows) {
  kvtest::TVectorDataset src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("NAME", ftString, 10);
  src.Open();
  for (int i = 1; i <= rows; ++i) src.AppendRecord({i, "n" + std::to_string(i)});
  ASSERT_TRUE(SaveDBToStream(nullptr, &src, s, 0, 0, "", true));
  s.SetPosition(0);
}

}  // namespace

TEST(KvMemPacketTest, LoadRunsNoHandlerAndLeavesNoChanges) {
  TMemoryStream s;
  PeoplePacket(s, 3);
  CountingTable c;
  ASSERT_TRUE(LoadKvDBFromStream(&c.t, s, true));
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(c.HandlersBack());
  EXPECT_TRUE(c.t.EventsEnabled());
  EXPECT_FALSE(c.t.ControlsDisabled());
  EXPECT_FALSE(c.t.NeedToSave());
  EXPECT_EQ(c.t.RecNo(), 1);
  EXPECT_EQ(Names(c.t), "n1,n2,n3,");
  TmList changes;
  c.t.GetChanges(changes);
  EXPECT_EQ(changes.Count(), 0);
}

TEST(KvMemPacketTest, ACutRecordKeepsTheRecordsBeforeItAndRestoresTheTable) {
  TMemoryStream s;
  PeoplePacket(s, 2);
  // One byte less damages only the end of the last record: with two rows n1 is still complete and
  // n2 is not, hence the expected "n1," below.
  s.SetSize(s.Size() - 1);
  CountingTable c;
  EXPECT_THROW(LoadKvDBFromStream(&c.t, s, true), EReadError);
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(c.HandlersBack());
  EXPECT_TRUE(c.t.EventsEnabled());
  EXPECT_FALSE(c.t.NeedToSave());
  EXPECT_EQ(Names(c.t), "n1,");
}

TEST(KvMemPacketTest, SaveRunsNoHandlerAndReadsBack) {
  TMemoryStream in;
  PeoplePacket(in, 2);
  CountingTable c;
  LoadKvDBFromStream(&c.t, in, true);
  c.t.Last();
  // Moving to the last record may itself run AfterScroll, so counting restarts after the move.
  // Starting the save there also shows that it writes both records and not just those from the
  // current one on.
  c.calls = 0;
  TMemoryStream out;
  ASSERT_TRUE(SaveKvDBToStream(&c.t, out, 0, 0, "", true));
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(c.HandlersBack());
  EXPECT_FALSE(c.t.ControlsDisabled());
  out.SetPosition(0);
  TMemTbl copy(nullptr);
  LoadKvDBFromStream(&copy, out, true);
  EXPECT_EQ(Names(copy), "n1,n2,");
}

TEST(KvMemPacketTest, EventHolderTakesAndGivesBackAllTwentyEightHandlers) {
  TMemTbl t(nullptr);
  const std::vector<TDataSetNotifyEvent TDataSet::*> notify = {
      &TDataSet::BeforeOpen,   &TDataSet::AfterOpen,   &TDataSet::BeforeClose,   &TDataSet::AfterClose,
      &TDataSet::BeforeInsert, &TDataSet::AfterInsert, &TDataSet::BeforeEdit,    &TDataSet::AfterEdit,
      &TDataSet::BeforePost,   &TDataSet::AfterPost,   &TDataSet::BeforeCancel,  &TDataSet::AfterCancel,
      &TDataSet::BeforeDelete, &TDataSet::AfterDelete, &TDataSet::BeforeRefresh, &TDataSet::AfterRefresh,
      &TDataSet::BeforeScroll, &TDataSet::AfterScroll, &TDataSet::OnNewRecord,   &TDataSet::OnCalcFields};
  const std::vector<TDataSetErrorEvent TDataSet::*> errors = {&TDataSet::OnEditError, &TDataSet::OnPostError,
                                                              &TDataSet::OnDeleteError};
  for (auto m : notify) t.*m = [](TDataSet*) {};
  for (auto m : errors) t.*m = [](TDataSet*, EDatabaseError&, TDataAction&) {};
  t.SetOnFilterRecord([](TDataSet*, bool&) {});
  t.OnCallback = [](TKvMemDataset*, int) {};
  t.OnDestroyRecordData = [](TKvMemDataset*, void*&) {};
  t.OnFindRecord = [](TDataSet*, bool&) {};
  t.OnNeedToSaveChange = [](TObject*) {};
  // Counts the filled slots: 20 notify events, 3 error events and the 5 set one by one make 28. A
  // handler type added to the table has to be added here as well to be covered.
  auto count = [&] {
    int n = 0;
    for (auto m : notify) n += (t.*m) ? 1 : 0;
    for (auto m : errors) n += (t.*m) ? 1 : 0;
    n += t.OnFilterRecord() ? 1 : 0;
    n += t.OnCallback ? 1 : 0;
    n += t.OnDestroyRecordData ? 1 : 0;
    n += t.OnFindRecord ? 1 : 0;
    n += t.OnNeedToSaveChange ? 1 : 0;
    return n;
  };
  ASSERT_EQ(count(), 28);
  auto events = DisableEvents(&t);
  EXPECT_EQ(count(), 0);
  EnableEvents(&t, std::move(events));
  EXPECT_EQ(count(), 28);
}
