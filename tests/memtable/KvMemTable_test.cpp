#include "memtable/KvMemTable.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;
using kvtest::Names;

namespace {

std::unique_ptr<TKvMemTable> MakeTable() {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->FieldDefs()->Add("ID", ftInteger);
  t->FieldDefs()->Add("NAME", ftString, 40);
  t->FieldDefs()->Add("NOTE", ftMemo);
  return t;
}

void Add(TDataSet& ds, int id, const std::string& name) {
  ds.Append();
  ds.FieldByName("ID")->SetAsInteger(id);
  ds.FieldByName("NAME")->SetAsString(name);
  ds.FieldByName("NOTE")->SetAsString(name + " note");
  ds.Post();
}

// A source with three committed records and an open clone.
class CloneTest : public ::testing::Test {
protected:
  std::unique_ptr<TKvMemTable> src = MakeTable();
  std::unique_ptr<TKvMemTable> clone = std::make_unique<TKvMemTable>(nullptr);

  void SetUp() override {
    src->Open();
    Add(*src, 1, "a");
    Add(*src, 2, "b");
    Add(*src, 3, "c");
    src->CommitUpdates();
    clone->LoadFromCursor(src.get());
  }
};

TEST_F(CloneTest, ClonesShareRecordsAndSeeEachOthersChanges) {
  EXPECT_EQ(clone->LoadMode(), lmClone);
  EXPECT_EQ(clone->Cursor(), src->Cursor());
  EXPECT_EQ(src->GetCloneCount(), 1);
  EXPECT_EQ(Names(*clone), "a,b,c,");
  clone->First();
  clone->Edit();
  clone->FieldByName("NAME")->SetAsString("A");
  clone->Post();
  src->First();
  EXPECT_EQ(src->FieldByName("NAME")->AsString(), "A");
  Add(*src, 4, "d");
  EXPECT_EQ(Names(*clone), "A,b,c,d,");
  clone->Last();
  clone->Delete();
  EXPECT_EQ(Names(*src), "A,b,c,");
  // Each dataset counts its own changes.
  EXPECT_EQ(clone->ChangeCount(), 2);
  EXPECT_EQ(src->ChangeCount(), 1);
}

TEST_F(CloneTest, ClosingASourceWithOpenClonesIsRefused) {
  EXPECT_EQ(ErrorOf([&] { src->Close(); }), "Cloned tables are not closed before source dataset is closed!");
  EXPECT_TRUE(src->Active());
  EXPECT_TRUE(clone->Active());
  EXPECT_EQ(Names(*src), "a,b,c,");
  clone->Close();
  EXPECT_EQ(src->GetCloneCount(), 0);
  EXPECT_EQ(clone->Cursor(), nullptr);
  src->Close();
  EXPECT_FALSE(src->Active());
}

TEST_F(CloneTest, DestroyingASourceClosesItsClones) {
  auto grandchild = std::make_unique<TKvMemTable>(nullptr);
  grandchild->LoadFromCursor(clone.get());
  EXPECT_EQ(Names(*grandchild), "a,b,c,");
  EXPECT_NO_THROW(src.reset());
  EXPECT_FALSE(clone->Active());
  EXPECT_FALSE(grandchild->Active());
  EXPECT_EQ(clone->CloneDS(), nullptr);
  EXPECT_EQ(clone->LoadMode(), lmClear);
  EXPECT_EQ(grandchild->CloneDS(), clone.get());
}

// A clone whose BeforeClose handler refuses still closes when its source
// dies: it would otherwise go on reading the freed records.
TEST_F(CloneTest, DestroyingASourceClosesACloneThatRefusesToClose) {
  int asked = 0;
  clone->BeforeClose = [&](TDataSet*) {
    ++asked;
    Abort();
  };
  EXPECT_THROW(clone->Close(), EAbort);
  EXPECT_TRUE(clone->Active());
  EXPECT_NO_THROW(src.reset());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(clone->Active());
  EXPECT_EQ(clone->Cursor(), nullptr);
  clone->BeforeClose = nullptr;
}

TEST_F(CloneTest, DestroyingAnOpenCloneLeavesTheSource) {
  clone.reset();
  EXPECT_EQ(src->GetCloneCount(), 0);
  EXPECT_NO_THROW(src->Close());
}

TEST_F(CloneTest, ChangingTheSourceOfAnOpenCloneClosesItFirst) {
  auto other = MakeTable();
  other->Open();
  Add(*other, 9, "z");
  clone->SetCloneDS(other.get());
  EXPECT_FALSE(clone->Active());
  EXPECT_EQ(src->GetCloneCount(), 0);
  clone->Open();
  EXPECT_EQ(other->GetCloneCount(), 1);
  EXPECT_EQ(Names(*clone), "z,");
  clone->Close();
  EXPECT_EQ(other->GetCloneCount(), 0);
}

// Records freed through one dataset are never read through another; the
// sanitizer would report any read of freed data here.
TEST_F(CloneTest, FreedRecordsAreNeverReadThroughAnotherClone) {
  // An inserted record deleted through the source is freed at once.
  Add(*src, 4, "d");
  clone->Last();
  EXPECT_EQ(clone->FieldByName("NOTE")->AsString(), "d note");
  src->Last();
  src->Delete();
  EXPECT_EQ(clone->RecordCount(), 3);
  EXPECT_EQ(clone->FieldByName("NAME")->AsString(), "c");
  EXPECT_EQ(Names(*clone), "a,b,c,");

  // A record deleted through the clone (shown there) and committed through it.
  clone->SetShowDeleted(true);
  clone->First();
  clone->Delete();
  src->SetShowDeleted(true);
  src->First();
  EXPECT_EQ(src->UpdateStatus(), usDeleted);
  clone->CommitUpdates();
  EXPECT_EQ(src->RecordCount(), 2);
  EXPECT_EQ(src->FieldByName("NOTE")->AsString(), "b note");
  EXPECT_EQ(Names(*src), "b,c,");

  // Emptying through the source while the clone edits a record.
  clone->First();
  clone->Edit();
  clone->FieldByName("NAME")->SetAsString("x");
  src->EmptyTable();
  EXPECT_EQ(clone->State(), dsBrowse);
  EXPECT_TRUE(clone->IsEmpty());
  Add(*clone, 5, "e");
  EXPECT_EQ(Names(*src), "e,");
}

TEST_F(CloneTest, RefreshKeepsTheRecordOfTheUniqueKey) {
  clone->SetUniqueFieldNames("ID");
  clone->SetIndexFieldNames("NAME");
  clone->SetSortOptions({vsoDescendSort});
  EXPECT_EQ(Names(*clone), "c,b,a,");
  clone->SetRecNo(2);
  src->First();
  src->Edit();
  src->FieldByName("NAME")->SetAsString("z");  // a moves to the front on the rebuild
  src->Post();
  clone->Refresh();
  EXPECT_EQ(clone->FieldByName("NAME")->AsString(), "b");
  EXPECT_EQ(clone->RecNo(), 3);
  EXPECT_EQ(Names(*clone), "z,c,b,");
  EXPECT_TRUE(src->NeedToSave());
}

// A table built in memory has nothing to reload: its refresh keeps every
// record and the current one, and its clones keep seeing them.
TEST_F(CloneTest, RefreshOfATableBuiltInMemoryKeepsItsRecords) {
  src->SetUniqueFieldNames("ID");
  Add(*src, 4, "d");
  src->SetRecNo(2);
  src->Edit();
  src->FieldByName("NAME")->SetAsString("B");  // posted by the refresh
  src->Refresh();
  EXPECT_EQ(src->State(), dsBrowse);
  EXPECT_EQ(src->FieldByName("NAME")->AsString(), "B");
  EXPECT_EQ(src->RecNo(), 2);
  EXPECT_EQ(src->FieldByName("NOTE")->AsString(), "b note");
  EXPECT_EQ(Names(*src), "a,B,c,d,");
  EXPECT_TRUE(src->NeedToSave());
  EXPECT_EQ(Names(*clone), "a,B,c,d,");
}

TEST_F(CloneTest, RefreshOfACloneKeepsTheSourcesOpenEdit) {
  src->SetRecNo(2);
  src->Edit();
  src->FieldByName("NAME")->SetAsString("B");
  clone->Refresh();
  EXPECT_EQ(src->State(), dsEdit);
  src->Post();
  EXPECT_EQ(Names(*clone), "a,B,c,");
}

TEST(MemTableLayoutTest, PrepareLayoutStrNamesEveryDefinition) {
  TKvMemTable t(nullptr);
  t.FieldDefs()->Add("FIRST NAME", ftString, 10);
  t.FieldDefs()->Add("BIO", ftString, 300);
  t.FieldDefs()->Add("PIC", ftGraphic);
  t.FieldDefs()->Add("AT", ftDateTime);
  EXPECT_EQ(TKvMemTable::PrepareLayoutStr(*t.FieldDefs()),
            std::string("XXX.FIRST_NAME A\x12XXX.BIO s300\x12XXX.PIC g\x12XXX.AT t\x12\x14"));
  t.Open();
  EXPECT_EQ(t.StreamSize(), 17 + 50);
  EXPECT_EQ(t.FieldByName("FIRST_NAME")->Size(), 10);
  EXPECT_EQ(t.FieldByName("PIC")->DataType(), ftGraphic);
  // Closing frees the records; opening again starts empty.
  t.Append();
  t.FieldByName("BIO")->SetAsString("text");
  t.Post();
  t.Close();
  EXPECT_EQ(t.StreamSize(), 0);
  t.Open();
  EXPECT_TRUE(t.IsEmpty());
}

}  // namespace

// A persistent text field longer than its column's slot: what it stores is
// cut to the slot and still ends there, so reading it back stops in the slot.
TEST(MemTableFieldsTest, ALongerPersistentTextFieldIsCutToItsSlot) {
  TKvMemTable t(nullptr);
  t.FieldDefs()->Add("NAME", ftString, 5);
  auto* name = new TStringField(&t);
  name->SetFieldName("NAME");
  name->SetSize(20);
  name->SetDataSet(&t);
  t.Open();
  t.Append();
  name->SetAsString("abcdefghijklmnop");
  t.Post();
  EXPECT_EQ(name->AsString(), "abcde");
}
