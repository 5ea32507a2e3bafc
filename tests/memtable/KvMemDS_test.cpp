/*
 * Drives in-memory tables through edits and checks the change list that GetChanges builds from
 * them. The change-list tests commit a few records, because a commit turns earlier edits into the
 * baseline, then edit again and compare each item with the short string that Describe makes of it.
 * One test compares the raw item bytes with a stored golden file instead. The other tests cover
 * blank rows, nested event switches, copying, refreshing, and how a detail table follows its
 * master.
 */
#include "memtable/KvMemDS.h"

#include <gtest/gtest.h>

#include <string>

#include "core/StreamProcs.h"
#include "core/VariantCodec.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::ErrorOf;

namespace {

// ID, NAME and three more fields; records 1 to 4 committed.
class ChangeListTest : public ::testing::Test {
protected:
  TMemTbl t{nullptr};

  // The final commit makes the four rows the baseline; without it GetChanges would report them as
  // inserted too. Record 2, for example, holds 2, "n2", 20, 1.0 and "c".
  void SetUp() override {
    t.FieldDefs()->Add("ID", ftInteger);
    t.FieldDefs()->Add("NAME", ftString, 20);
    t.FieldDefs()->Add("A", ftInteger);
    t.FieldDefs()->Add("B", ftFloat);
    t.FieldDefs()->Add("C", ftString, 10);
    t.SetkeyField("ID");
    t.Open();
    for (int i = 1; i <= 4; ++i) t.AppendRecord({i, "n" + std::to_string(i), i * 10, i / 2.0, "c"});
    t.CommitUpdates();
  }

  // A failed ASSERT returns from this helper only, not from its caller, so SetName would still go
  // on to edit whatever record is current.
  void Go(int id) { ASSERT_TRUE(t.Locate("ID", id, {})); }
  void SetName(int id, const std::string& name) {
    Go(id);
    t.Edit();
    t.FieldByName("NAME")->SetAsString(name);
    t.Post();
  }
};

// "status|keys|count|name=value,..." of one change-list item.
std::string Describe(TmList& list, int i) {
  const Variant a = list.AsArray(i);
  std::string s = std::to_string(a.GetElement(0).AsInteger()) + "|";
  const Variant keys = a.GetElement(1);
  // A table without key fields adds nothing here, which leaves the part between the first two bars
  // empty, as in "1||1|N=1,".
  for (int32_t k = keys.LowBound(); k <= keys.HighBound(); ++k) s += keys.GetElement(k).AsString() + ";";
  s += "|" + std::to_string(a.GetElement(2).AsInteger()) + "|";
  // The fourth element exists only when values are sent. A deletion ends after its count of 0, so
  // its description stops at the third bar.
  if (a.HighBound() == 3) {
    TMemoryStream values;
    VarAsStream(a.GetElement(3), values);
    values.SetPosition(0);
    while (values.Remaining() > 0) {
      s += ReadStreamStr(values) + "=";
      // One byte sits between the name and the value. It must be consumed, or the variant would be
      // loaded from the wrong offset.
      values.ReadUInt8();
      Variant v;
      LoadVariantFromStream(v, values);
      s += v.AsString() + ",";
    }
  }
  return s;
}

}  // namespace

TEST_F(ChangeListTest, OneItemPerChangedRecordInViewOrder) {
  // The insert is made first but expected last: items follow the order of the records in the
  // table, here 2, 3, 5, not the order of the edits.
  t.Append();
  t.FieldByName("ID")->SetAsInteger(5);
  t.FieldByName("NAME")->SetAsString("new");
  t.Post();
  SetName(2, "two");
  Go(3);
  t.Delete();
  TmList list;
  ASSERT_TRUE(t.GetChanges(list));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ReadName(0), "0");
  EXPECT_EQ(list.ReadName(2), "2");
  EXPECT_EQ(list.ReadType(0), rfArray);
  EXPECT_EQ(Describe(list, 0), "1|2;|1|NAME=two,");
  EXPECT_EQ(Describe(list, 1), "3|3;|0|");
  // An inserted record sends all five fields, including those never set, while the modified record
  // 2 sends just the field that changed.
  EXPECT_EQ(Describe(list, 2), "2|5;|5|ID=5,NAME=new,A=0,B=0,C=,");
  EXPECT_FALSE(list.Adding());
}

TEST_F(ChangeListTest, ReadOnlyFieldsAndOnUpdateServerDecideWhatIsSent) {
  t.ReadOnlyFields()->Add("name");
  SetName(1, "x");
  Go(2);
  t.Edit();
  t.FieldByName("A")->SetAsInteger(99);
  t.FieldByName("NAME")->SetAsString("y");
  t.Post();
  SetName(3, "z");
  SetName(4, "w");
  t.ReadOnlyFields()->Clear();
  t.ReadOnlyFields()->Add("NAME");
  // Record 4 is turned into a deletion by the handler; record 3 is skipped.
  t.OnUpdateServer = [&](TObject*, TUpdateStatus& status) {
    // The table stands on the record being judged while the handler runs, so its fields tell which
    // record the status belongs to. Changing the status by reference changes what is sent.
    const int id = t.FieldByName("ID")->AsInteger();
    if (id == 3) status = usUnmodified;
    if (id == 4) status = usDeleted;
  };
  TmList list;
  t.GetChanges(list);
  ASSERT_EQ(list.Count(), 2);
  // Record 2 had two fields edited, but NAME is read-only, so one value is counted and sent.
  // Record 1, edited in NAME alone, gives no item.
  EXPECT_EQ(Describe(list, 0), "1|2;|1|A=99,");
  EXPECT_EQ(Describe(list, 1), "3|4;|0|");
}

TEST_F(ChangeListTest, KeysOfTwoFieldsHoldOldValuesInKeyOrder) {
  t.SetkeyField("NAME;ID");
  SetName(2, "changed");
  TmList list;
  t.GetChanges(list);
  ASSERT_EQ(list.Count(), 1);
  // Keys follow the order of the key list, NAME before ID, and hold the value from before the
  // edit: n2 is the key although NAME now reads "changed".
  EXPECT_EQ(Describe(list, 0), "1|n2;2;|1|NAME=changed,");
  Variant keys;
  Go(2);
  t.KeyValueToVariant(keys);
  EXPECT_EQ(keys.GetElement(0).AsString(), "n2");
  // The commit makes the new value the old one, so the same call now returns "changed" as the key.
  t.CommitUpdates();
  t.KeyValueToVariant(keys);
  EXPECT_EQ(keys.GetElement(0).AsString(), "changed");
}

TEST_F(ChangeListTest, HiddenChangesAreSentAndTheViewComesBack) {
  SetName(1, "hidden");
  Go(2);
  t.Delete();
  bool handlerRan = false;
  t.AfterScroll = [&](TDataSet*) { handlerRan = true; };
  t.SetFilter("ID <> 1");
  t.SetFilteredProp(true);
  t.Last();
  const int recNo = t.RecNo();
  // Moving to the last record may already have run the handler, so the flag is cleared to catch
  // calls made during GetChanges alone.
  handlerRan = false;
  TmList list;
  t.GetChanges(list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(Describe(list, 0), "1|1;|1|NAME=hidden,");
  EXPECT_EQ(Describe(list, 1), "3|2;|0|");
  EXPECT_FALSE(handlerRan);
  EXPECT_FALSE(t.ShowDeleted());
  EXPECT_EQ(t.RecNo(), recNo);
  EXPECT_EQ(t.RecordCount(), 2);  // records 3 and 4
  EXPECT_TRUE(t.AfterScroll);
  EXPECT_FALSE(t.ControlsDisabled());

  // An unknown key name fails before any item, with everything restored.
  t.SetkeyField("ID;NOPE");
  TmList failed;
  EXPECT_EQ(ErrorOf([&] { t.GetChanges(failed); }), "Field 'NOPE' not found");
  EXPECT_EQ(failed.Count(), 0);
  EXPECT_FALSE(failed.Adding());
  EXPECT_TRUE(t.AfterScroll);
  EXPECT_FALSE(t.ControlsDisabled());
}

TEST(ChangeListGolden, DeletedAndInsertedRecordBytes) {
  TMemTbl t(nullptr);
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("NAME", ftString, 5);
  t.SetkeyField("ID");
  t.Open();
  t.AppendRecord({3, "c"});
  t.CommitUpdates();
  // Record 3 was committed, so its removal is a pending deletion. It comes before the new record 7
  // in the list, and the golden bytes depend on that order.
  t.Delete();
  t.AppendRecord({7, "ab"});
  TmList list;
  t.GetChanges(list);
  ASSERT_EQ(list.Count(), 2);
  Bytes bytes;
  for (int i = 0; i < 2; ++i) bytes.insert(bytes.end(), list.Item(i).Data.begin(), list.Item(i).Data.end());
  EXPECT_EQ(kvtest::ToHex(bytes), kvtest::ToHex(kvtest::Golden("changelist_insert_delete.hex")));
}

TEST(KvTableTest, BlankRowsAndTags) {
  TKvTable t(nullptr);
  t.FieldDefs()->Add("ID", ftInteger);
  t.Open();
  t.AppendRecord({1});
  t.CommitUpdates();
  t.First();
  t.AddBlankRow(3, false);
  // The blank rows are this table's changes.
  EXPECT_EQ(t.ChangeCount(), 3);
  EXPECT_FALSE(t.AddingBlankRows());
  EXPECT_EQ(t.RecNo(), 1);  // this table's position stays
  EXPECT_EQ(t.Clone(false), nullptr);
  int blanks = 0;
  for (t.First(); !t.Eof(); t.Next()) blanks += t.GetBlank() ? 1 : 0;
  EXPECT_EQ(blanks, 3);
  // The last row is one of the blank ones; posting a value into it ends its blank state.
  t.Last();
  t.Edit();
  t.FieldByName("ID")->SetAsInteger(9);
  t.Post();
  EXPECT_EQ(t.GetRecordTag(), 1);
  EXPECT_FALSE(t.GetBlank());
  t.AppendRecord({10});
  EXPECT_EQ(t.GetRecordTag(), 1);
  // Four pending rows go: the three added as blanks, one of them since edited, and record 10. The
  // committed record 1 remains.
  t.CancelUpdates();
  EXPECT_EQ(t.RecordCount(), 1);
}

TEST(KvTableTest, NestedEventSwitchesKeepTheHandlers) {
  TKvTable t(nullptr);
  int posts = 0;
  t.AfterPost = [&](TDataSet*) { ++posts; };
  t.OnNeedToSaveChange = [](TObject*) {};
  // Two calls to disable need two calls to enable. After the first enable the handlers are still
  // detached, and the second brings them back.
  t.DisableEvent();
  t.DisableEvent();
  EXPECT_FALSE(t.AfterPost);
  EXPECT_FALSE(t.EventsEnabled());
  t.EnableEvent();
  EXPECT_FALSE(t.AfterPost);
  t.EnableEvent();
  ASSERT_TRUE(t.AfterPost);
  EXPECT_TRUE(t.OnNeedToSaveChange);
  EXPECT_TRUE(t.EventsEnabled());
  EXPECT_FALSE(t.ControlsDisabled());
  t.EnableEvent();  // unmatched: nothing happens
  EXPECT_FALSE(t.ControlsDisabled());
  EXPECT_EQ(t.AAbout_Kavlon(), "Kavlon v3.2");
}

TEST(MemTblTest, BatchUpdateCountsItsChangesHere) {
  TMemTbl t(nullptr);
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("S", ftString, 5);
  t.FieldDefs()->Add("N", ftInteger);
  t.Open();
  t.AppendRecord({1, "a", 1});
  t.AppendRecord({2, "a", 2});
  t.AppendRecord({3, "b", 1});
  t.CommitUpdates();
  // Sets S to "a" and N to 1 in the whole table. Record 1 already matches, record 2 differs only
  // in N and record 3 only in S, hence two items with one value each.
  t.BatchUpdate("S;N", VarArrayOf({"a", 1}));
  TmList list;
  t.GetChanges(list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(Describe(list, 0), "1||1|N=1,");
  EXPECT_EQ(Describe(list, 1), "1||1|S=a,");
  EXPECT_EQ(t.ChangeCount(), 2);
  t.ApplyLocalUpdates();
  EXPECT_EQ(t.ChangeCount(), 0);
  // Values already present change nothing.
  t.BatchUpdate("S;N", VarArrayOf({"a", 1}));
  EXPECT_FALSE(t.NeedToSave());
  TmList none;
  t.GetChanges(none);
  EXPECT_EQ(none.Count(), 0);
}

TEST(MemTblTest, CopyFromDatasetLeavesNoChanges) {
  TMemTbl src(nullptr);
  src.FieldDefs()->Add("ID", ftInteger);
  src.FieldDefs()->Add("DATA", ftBlob);
  src.Open();
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  src.AppendRecord({1, std::string("\x00\x01", 2)});
  src.AppendRecord({2, Variant::Null()});
  TMemTbl t(nullptr);
  t.CopyFromDataset(&src);
  EXPECT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.RecNo(), 1);
  EXPECT_EQ(t.FieldByName("DATA")->AsString(), std::string("\x00\x01", 2));
  TmList list;
  t.GetChanges(list);
  EXPECT_EQ(list.Count(), 0);
}

namespace {

// A client table whose server fetch only records its arguments.
class FetchingTable : public TMemTbl {
public:
  using TMemTbl::SetDetailFromServer;
  using TMemTbl::TMemTbl;
  // Gets one piece per fetch, so a comparison checks both the number of fetches and their order.
  std::string fetched;

protected:
  // Overriding this name would hide the base overload that takes a bool; the using-declaration
  // above keeps it callable.
  void SetDetailFromServer(TDataSet* Master, const std::string& FieldNames) override {
    fetched += FieldNames + "=" + Master->FieldByName("ID")->AsString() + ";";
  }
};

}  // namespace

TEST(KvTableTest, DetailsComeFromTheServerOrFromTheLocalRange) {
  TKvMemTable master(nullptr);
  master.FieldDefs()->Add("ID", ftInteger);
  master.Open();
  master.AppendRecord({1});
  master.AppendRecord({2});
  TDataSource source(nullptr);
  source.SetDataSet(&master);

  FetchingTable detail(nullptr);
  detail.FieldDefs()->Add("ID", ftInteger);
  detail.Open();
  detail.AppendRecord({1});
  detail.AppendRecord({2});
  detail.SetRangeFieldNames("ID");
  detail.SetDetailFromServer(true);
  detail.SetMasterFields("ID");
  detail.SetMasterSource(&source);
  // Linking the master may already have fetched, so the record starts afresh before the two moves
  // being checked.
  detail.fetched.clear();
  master.First();
  master.Next();
  EXPECT_EQ(detail.fetched, "ID=1;ID=2;");
  EXPECT_FALSE(detail.RangeActive());

  detail.SetDetailFromServer(false);
  // With server fetching off, the same move sets a range on the detail's own rows instead: ID 1
  // matches one of its two records, and nothing is added to fetched.
  master.First();
  EXPECT_EQ(detail.fetched, "ID=1;ID=2;");
  EXPECT_TRUE(detail.RangeActive());
  EXPECT_EQ(detail.RecordCount(), 1);
}

TEST(KvCustomMemtableTest, PersistentFieldsDefineTheTableAndRefreshKeepsItsRecords) {
  TMemTbl t(nullptr);
  auto* id = new TIntegerField(&t);
  id->SetFieldName("ID");
  id->SetDataSet(&t);
  auto* calc = new TStringField(&t);
  calc->SetFieldName("CALC");
  calc->SetFieldKind(fkCalculated);
  calc->SetDataSet(&t);
  // Without definitions the table is built from its persistent data fields.
  t.Open();
  // The calculated field gets no definition, so two persistent fields give one.
  ASSERT_EQ(t.FieldDefs()->Count(), 1);
  EXPECT_EQ(t.FieldDefs()->Items(0)->Name(), "ID");
  t.AppendRecord({7});
  t.Delete();
  t.SetShowDeleted(true);
  t.Refresh();
  // No reload: the deleted record is still a pending change, only hidden again.
  EXPECT_FALSE(t.ShowDeleted());
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_TRUE(t.NeedToSave());
}
