/*
 * Checks how a TDataSource passes a dataset's events on to its links, and how a detail dataset
 * follows its master through a TMasterDataLink. The path under test runs from the master dataset
 * through the source to the links, then into TDetail's handlers, which refilter the detail on the
 * master's current ID. Handlers and recorders write to one log, and Join empties it as it reads,
 * so a comparison covers just what happened since the last one. The last tests destroy datasets,
 * sources and links in various orders, even in the middle of a notification.
 */
#include "platform/db/DataLinks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::TVectorDataset;

namespace {

using Log = std::vector<std::string>;

// Returns the entries joined by commas and clears the log, so calling it twice in a row gives an
// empty string the second time.
std::string Join(Log& log) {
  std::string s;
  for (auto& e : log) s += (s.empty() ? "" : ",") + e;
  log.clear();
  return s;
}

// A detail dataset that shows the rows whose MASTER_ID equals the master's
// current ID, through a master link and the dataset's record filter.
class TDetail : public TVectorDataset {
public:
  // The handlers capture this and the log is held by reference, so the log must outlive the
  // dataset.
  TDetail(Log& log) : TVectorDataset(nullptr), log_(log), link_(std::make_unique<TMasterDataLink>(this)) {
    link_->OnMasterChange = [this](TObject*) { MasterChanged(); };
    link_->OnMasterDisable = [this](TObject*) { MasterDisabled(); };
  }
  // The cursor is closed here because, once this body ends, key_ and link_ are destroyed and
  // virtual calls no longer reach this class.
  ~TDetail() override { CloseForDestroy(); }
  TMasterDataLink* Link() const { return link_.get(); }

private:
  void MasterChanged() {
    log_.push_back("MasterChange");
    // Settles a pending detail edit first. Refiltering moves to another record, so a change typed
    // into the old one has to be posted before that.
    CheckBrowseMode();
    // Takes a copy for the filter to compare with. The link must have resolved at least one master
    // field, as front() on an empty list is undefined.
    key_ = link_->Fields().front()->Value();
    SetOnFilterRecord([this](TDataSet* ds, bool& accept) { accept = ds->FieldByName("MASTER_ID")->Value() == key_; });
    // When the filter is already on, setting the property again would change nothing, so First()
    // restarts the walk under the new key. On the first call, switching the filter on does the
    // repositioning itself.
    if (Filtered()) First();
    else SetFilteredProp(true);
  }
  void MasterDisabled() {
    log_.push_back("MasterDisable");
    // Only the filter is switched off, which brings all the rows back. The handler and the old key
    // stay until the next master change replaces them.
    SetFilteredProp(false);
  }
  Log& log_;
  std::unique_ptr<TMasterDataLink> link_;
  Variant key_;
};

// A control's link: records the notifications it hears.
class TRecorder : public TDataLink {
public:
  explicit TRecorder(Log& log) : log_(log) {}
  Log& log_;
  std::vector<TField*> Changed;

protected:
  // The state is read at the time of the call, so the entry shows what the link already reports
  // when it is told.
  void ActiveChanged() override { log_.push_back(Active() ? "Active" : "Inactive"); }
  void EditingChanged() override { log_.push_back(Editing() ? "Editing" : "NotEditing"); }
  void DataSetChanged() override { log_.push_back("DataSetChanged"); }
  void DataSetScrolled(int d) override { log_.push_back("Scrolled" + std::to_string(d)); }
  void RecordChanged(TField* f) override {
    Changed.push_back(f);
    log_.push_back("RecordChanged");
  }
  void UpdateData() override { log_.push_back("UpdateData"); }
  void CheckBrowseMode() override { log_.push_back("CheckBrowseMode"); }
};

class DataLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    master.FieldDefs()->Add("ID", ftInteger);
    master.FieldDefs()->Add("NAME", ftString, 10);
    master.Open();
    for (int i = 1; i <= 3; ++i) master.AppendRecord({Variant(int32_t{i}), Variant("m" + std::to_string(i))});
    master.First();
    detail.FieldDefs()->Add("MASTER_ID", ftInteger);
    detail.FieldDefs()->Add("ITEM", ftString, 10);
    detail.Open();
    // Master 1 has items a and b, master 2 has c, and master 3 has d, e and f, so the joined items
    // show at once which master the detail is on.
    const std::pair<int, const char*> rows[] = {{1, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {3, "e"}, {3, "f"}};
    for (auto& [id, item] : rows) detail.AppendRecord({Variant(int32_t{id}), Variant(item)});
    // The source gets its dataset here, but the detail's link joins the source only in Follow().
    // Until then a test sees the unfiltered rows "abcdef".
    source.SetDataSet(&master);
    detail.Link()->SetFieldNames("ID");
    // Hooked up after the master has been filled, so the scrolling of the setup is not logged.
    master.BeforeScroll = [this](TDataSet*) { log.push_back("BeforeScroll"); };
    master.AfterScroll = [this](TDataSet*) { log.push_back("AfterScroll"); };
    log.clear();
  }
  void Follow() {
    // Joining an active source makes the link report the current master at once, so the detail is
    // filtered on return. The entry this logs is cleared, as it is no part of the test.
    detail.Link()->SetDataSource(&source);
    log.clear();
  }
  std::string Items() {
    std::string s;
    // Leaves the detail at its end, so a test that then edits a particular row has to position
    // itself first.
    for (detail.First(); !detail.Eof(); detail.Next()) s += detail.FieldByName("ITEM")->AsString();
    return s;
  }

  // Members are destroyed in reverse order: the source goes first, then the detail and the master,
  // and the log last, since the others refer to it.
  Log log;
  TVectorDataset master{nullptr};
  TDetail detail{log};
  TDataSource source{nullptr};
};

TEST_F(DataLinksTest, DetailFollowsMasterScrolls) {
  EXPECT_EQ(Items(), "abcdef");
  Follow();
  EXPECT_EQ(Items(), "ab");
  const std::pair<std::function<void()>, const char*> steps[] = {
      {[&] { master.Next(); }, "c"},
      {[&] { master.Last(); }, "def"},
      {[&] { master.Prior(); }, "c"},
      {[&] { master.First(); }, "ab"},
      {[&] { master.Locate("ID", Variant(int32_t{3}), {}); }, "def"},
  };
  for (auto& [step, want] : steps) {
    step();
    // The detail is refiltered between the two scroll events, so an AfterScroll handler already
    // finds the new master's rows. Each move costs exactly one refresh, Locate included.
    EXPECT_EQ(Join(log), "BeforeScroll,MasterChange,AfterScroll");
    EXPECT_EQ(Items(), want);
  }
}

TEST_F(DataLinksTest, DetailFollowsMasterEditsPostsAndCancels) {
  Follow();
  master.Edit();  // the whole record may change
  EXPECT_EQ(Join(log), "MasterChange");
  master.FieldByName("NAME")->SetAsString("x");  // not a master field
  EXPECT_EQ(Join(log), "");
  master.FieldByName("ID")->SetAsInteger(3);
  EXPECT_EQ(Join(log), "MasterChange");
  // The detail follows the value in the edit buffer, before anything is posted. Cancel then has to
  // take it back to the stored ID.
  EXPECT_EQ(Items(), "def");
  master.Cancel();
  EXPECT_EQ(Items(), "ab");
  master.Edit();
  master.FieldByName("ID")->SetAsInteger(2);
  master.Post();
  EXPECT_EQ(Items(), "c");
  // A new master record has no ID yet: no detail rows.
  master.Append();
  EXPECT_EQ(Items(), "");
  master.Cancel();
  // The first master now has ID 2, so the stored IDs are 2, 2 and 3. The expected items are looked
  // up by whichever ID Cancel lands on, so the check does not depend on the row.
  const char* byId[] = {"", "ab", "c", "def"};
  EXPECT_EQ(Items(), byId[master.FieldByName("ID")->AsInteger()]);  // back on a stored master
}

TEST_F(DataLinksTest, MasterScrollPostsThePendingDetailEdit) {
  Follow();
  detail.First();
  detail.Edit();
  detail.FieldByName("ITEM")->SetAsString("a2");
  // The move reaches MasterChanged, whose CheckBrowseMode posts "a2" before the filter moves to
  // master 2.
  master.Next();
  EXPECT_EQ(detail.State(), dsBrowse);
  master.First();
  EXPECT_EQ(Items(), "a2b");
}

TEST_F(DataLinksTest, ClosingTheMasterReleasesTheDetail) {
  Follow();
  master.Close();
  EXPECT_EQ(Join(log), "MasterDisable");
  EXPECT_FALSE(detail.Link()->Active());
  EXPECT_TRUE(detail.Link()->Fields().empty());
  EXPECT_EQ(Items(), "abcdef");
  master.Open();
  // The link stayed with the source while the master was closed, so reopening resolves its fields
  // again and filters. Opening raises AfterScroll without a BeforeScroll.
  EXPECT_EQ(Join(log), "MasterChange,AfterScroll");
  EXPECT_EQ(Items(), "ab");
  // Leaving the source stops the following too.
  detail.Link()->SetDataSource(nullptr);
  EXPECT_EQ(Join(log), "MasterDisable");
  EXPECT_EQ(Items(), "abcdef");
}

TEST_F(DataLinksTest, UnknownMasterFieldRaisesAndLeavesNoFields) {
  Follow();
  try {
    detail.Link()->SetFieldNames("ID;NOPE");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Field 'NOPE' not found"), std::string::npos);
  }
  // ID alone would resolve, but one unknown name must leave the list empty rather than half
  // filled.
  EXPECT_TRUE(detail.Link()->Fields().empty());
}

TEST_F(DataLinksTest, DisabledControlsHoldLinksButNotDetails) {
  Follow();
  TRecorder control(log);
  control.SetDataSource(&source);
  EXPECT_EQ(Join(log), "Active");
  master.DisableControls();
  master.Next();
  master.Next();
  // The detail followed; the control heard nothing, nor did the scroll events change.
  EXPECT_EQ(Join(log), "BeforeScroll,MasterChange,AfterScroll,BeforeScroll,MasterChange,AfterScroll");
  EXPECT_EQ(Items(), "def");
  // The detail hears the edit's record change; the control hears no state.
  master.Edit();
  EXPECT_EQ(Join(log), "MasterChange");
  EXPECT_FALSE(control.Editing());
  master.Cancel();
  EXPECT_EQ(Join(log), "MasterChange");
  master.EnableControls();
  // One data change for everything (the state is the same as before); links
  // hear it in the order they joined.
  EXPECT_EQ(Join(log), "MasterChange,DataSetChanged");
  master.DisableControls();
  master.Edit();
  master.EnableControls();
  // The first MasterChange comes from the edit while controls were disabled. Enabling then reports
  // the changed state, and after it a single data change that both links hear.
  EXPECT_EQ(Join(log), "MasterChange,Editing,MasterChange,DataSetChanged");
  EXPECT_TRUE(control.Editing());
}

TEST_F(DataLinksTest, SourceStateFollowsTheDataSet) {
  std::vector<TDataSetState> states;
  int dataChanges = 0, updates = 0;
  std::vector<TField*> fields;
  source.OnStateChange = [&](TObject* s) { states.push_back(static_cast<TDataSource*>(s)->State()); };
  source.OnDataChange = [&](TObject*, TField* f) {
    ++dataChanges;
    fields.push_back(f);
  };
  source.OnUpdateData = [&](TObject*) { ++updates; };
  TRecorder control(log);
  control.SetDataSource(&source);
  EXPECT_EQ(Join(log), "Active");

  master.Edit();
  master.FieldByName("NAME")->SetAsString("z");
  master.Post();
  // The first three entries come from Edit, the fourth from setting NAME, and the last four from
  // Post. UpdateData comes before the post, so a control can still hand over what it holds.
  EXPECT_EQ(Join(log),
            "CheckBrowseMode,Editing,RecordChanged,RecordChanged,UpdateData,CheckBrowseMode,NotEditing,DataSetChanged");
  EXPECT_EQ(states, (std::vector<TDataSetState>{dsEdit, dsBrowse}));
  EXPECT_EQ(updates, 1);
  // Guards the index below. Entry 0 belongs to Edit's record change and entry 1 to the assignment.
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[1], master.FieldByName("NAME"));  // the field change names its field

  states.clear();
  dataChanges = 0;
  master.Close();
  master.Open();
  EXPECT_EQ(states, (std::vector<TDataSetState>{dsInactive, dsBrowse}));
  EXPECT_EQ(dataChanges, 1);  // coming back from inactive
  EXPECT_EQ(Join(log), "Inactive,Active,AfterScroll");

  source.SetEnabled(false);
  EXPECT_EQ(source.State(), dsInactive);
  EXPECT_FALSE(control.Active());
  master.Next();
  // The scroll events are the dataset's own and still fire, while the link behind the disabled
  // source hears nothing after "Inactive".
  EXPECT_EQ(Join(log), "Inactive,BeforeScroll,AfterScroll");
  source.SetEnabled(true);
  EXPECT_TRUE(control.Active());

  // A link asks the source to edit; AutoEdit off refuses.
  EXPECT_TRUE(control.Edit());
  // Back to browse mode, so the next request would really have to start an edit and AutoEdit
  // decides the answer.
  master.Cancel();
  source.SetAutoEdit(false);
  EXPECT_FALSE(control.Edit());
  // A read-only link refuses even though AutoEdit is switched on again on the next line.
  control.SetReadOnly(true);
  source.SetAutoEdit(true);
  EXPECT_FALSE(control.Edit());
}

TEST_F(DataLinksTest, LinkWindowTracksTheActiveRecord) {
  for (int i = 4; i <= 6; ++i) master.AppendRecord({Variant(int32_t{i}), Variant("m")});
  TRecorder control(log);
  // The link asks for three rows, and joining the source widens the dataset's buffer window to
  // match.
  control.SetBufferCount(3);
  control.SetDataSource(&source);
  EXPECT_EQ(master.BufferCount(), 3);
  master.First();
  log.clear();
  struct Step {
    std::function<void()> Move;
    int Active, Count;
    const char* Heard;
  };
  // From record 1 in window 1..3, two steps move only the active row. The third reaches record 4
  // and shifts the window to 2..4, heard as Scrolled1. Last jumps to 4..6 and is heard as a full
  // data change, and Prior then moves inside that window to record 5.
  const Step steps[] = {
      {[&] { master.Next(); }, 1, 3, "CheckBrowseMode,BeforeScroll,Scrolled0,AfterScroll"},
      {[&] { master.Next(); }, 2, 3, "CheckBrowseMode,BeforeScroll,Scrolled0,AfterScroll"},
      {[&] { master.Next(); }, 2, 3, "CheckBrowseMode,BeforeScroll,Scrolled1,AfterScroll"},
      {[&] { master.Last(); }, 2, 3, "CheckBrowseMode,BeforeScroll,DataSetChanged,AfterScroll"},
      {[&] { master.Prior(); }, 1, 3, "CheckBrowseMode,BeforeScroll,Scrolled0,AfterScroll"},
  };
  for (const Step& s : steps) {
    s.Move();
    EXPECT_EQ(control.ActiveRecord(), s.Active);
    EXPECT_EQ(control.RecordCount(), s.Count);
    EXPECT_EQ(Join(log), s.Heard);
  }
  EXPECT_EQ(master.FieldByName("ID")->AsInteger(), 5);
  control.SetDataSource(nullptr);
  // With the link gone nothing asks for more rows, so the window shrinks back to one.
  EXPECT_EQ(master.BufferCount(), 1);
  EXPECT_EQ(control.RecordCount(), 0);
}

TEST(DataLinksLifetime, DyingPartsLeaveTheOthersSafe) {
  Log log;
  auto ds = std::make_unique<TVectorDataset>(nullptr);
  ds->FieldDefs()->Add("ID", ftInteger);
  ds->Open();
  auto source = std::make_unique<TDataSource>(nullptr);
  source->SetDataSet(ds.get());
  TRecorder a(log);
  a.SetDataSource(source.get());
  {
    TRecorder b(log);
    b.SetDataSource(source.get());
    EXPECT_EQ(source->DataLinkCount(), 2);
  }
  EXPECT_EQ(source->DataLinkCount(), 1);
  // The dataset goes before its source, and the source before its link. The survivor must drop its
  // pointer each time, or the checks would read freed memory.
  ds.reset();
  EXPECT_EQ(source->DataSet(), nullptr);
  EXPECT_EQ(source->State(), dsInactive);
  EXPECT_FALSE(a.Active());
  source.reset();
  EXPECT_EQ(a.DataSource(), nullptr);
}

TEST(DataLinksLifetime, ASourceFreedByAnotherSourcesHandlerIsNotTold) {
  TVectorDataset ds(nullptr);
  ds.FieldDefs()->Add("ID", ftInteger);
  ds.Open();
  ds.AppendRecord({1});
  ds.AppendRecord({2});
  ds.First();
  TDataSource first(nullptr);
  auto second = std::make_unique<TDataSource>(nullptr);
  int secondHeard = 0;
  first.SetDataSet(&ds);
  second->SetDataSet(&ds);
  second->OnDataChange = [&](TObject*, TField*) { ++secondHeard; };
  // The first source joined the dataset earlier and so hears first. Its handler destroys the
  // second while the dataset is still going through its listeners. On later calls the reset finds
  // nothing and does nothing.
  first.OnDataChange = [&](TObject*, TField*) { second.reset(); };
  ds.Next();
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(secondHeard, 0);
  ds.Prior();  // the dataset keeps working with the one source left
  EXPECT_EQ(ds.FieldByName("ID")->AsInteger(), 1);
}

}  // namespace
