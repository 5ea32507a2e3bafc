/*
 * Checks how a database object looks after the tables that belong to it: finding their files,
 * tracking which are open or changed, saving or cancelling them as a set, closing them and
 * rebuilding a file with new fields. Each fixture test works on real files in its own temporary
 * folder, written by MakeFile and opened by OpenTable. Saved results are read back through a
 * separate table, so that the file is checked and not the memory of the table that wrote it. The
 * session returned by KvMemDB is shared by the tests, so passwords and handlers left in it would
 * reach the next one.
 */
#include "memtable/KvMemDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "memtable/KvMemImage.h"
#include "memtable/KvMemSession.h"
#include "memtable/KvMemTable.h"
#include "platform/rtl/Streams.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;
using kvtest::Names;

namespace {

void AddRow(TDataSet& ds, int id, const std::string& name) {
  ds.Append();
  ds.FieldByName("ID")->SetAsInteger(id);
  ds.FieldByName("NAME")->SetAsString(name);
  ds.Post();
}

// Makes the comparison independent of the order in which the folder is listed: b, a becomes
// "a,b,".
std::string Sorted(const TStrings& list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.Count(); ++i) v.push_back(list.Strings(i));
  std::sort(v.begin(), v.end());
  std::string s;
  for (const auto& x : v) s += x + ",";
  return s;
}

// A database on a fresh folder, and tables on bare names in it.
class MemDatabaseTest : public ::testing::Test {
protected:
  // Declared before the database and therefore destroyed after it, so the folder outlasts the
  // object that points to it.
  kvtest::TempDir dir;
  std::unique_ptr<TKvMemDatabase> db = std::make_unique<TKvMemDatabase>(nullptr);

  void SetUp() override { db->SetDatabasePath(dir.Path().string()); }
  void TearDown() override {
    KvMemDB().ClearPasswords();
    KvMemDB().SetRetryCount(0);
  }

  // A table file of the folder holding the rows (1, name1), (2, name2), ...
  void MakeFile(const std::string& name, std::initializer_list<const char*> rows, const std::string& password = "") {
    TKvMemTable t(nullptr);
    t.SetDatabase(db.get());
    t.FieldDefs()->Add("ID", ftInteger);
    t.FieldDefs()->Add("NAME", ftString, 20);
    // Set before the table is opened, so the file is written protected from the start. An empty
    // password leaves it open to all.
    t.SetPassword(password);
    t.Open();
    int id = 0;
    for (const char* r : rows) AddRow(t, ++id, r);
    // The table ends with this function and leaves the database's lists, so a test that follows
    // counts only the tables it opens itself.
    t.SaveToFile(dir.File(name));
  }

  // The caller owns the table. The file name stays bare, so opening it relies on the database
  // path, and the counter gives each table a distinct name such as T1 or T2.
  std::unique_ptr<TKvMemTable> OpenTable(const std::string& name) {
    auto t = std::make_unique<TKvMemTable>(nullptr);
    t->SetName("T" + std::to_string(++tables_));
    t->SetDatabase(db.get());
    t->SetFileName(name);
    t->Open();
    return t;
  }

  // The NAME column of a file as a fresh table without a database reads it.
  std::string FileNames(const std::string& name) {
    TKvMemTable t(nullptr);
    t.LoadFromFile(dir.File(name));
    return Names(t);
  }

  // A row named from has to exist. Otherwise the loop runs to the end and the edit lands on the
  // row where the cursor stopped.
  void Rename(TDataSet& t, const std::string& from, const std::string& to) {
    t.First();
    while (!t.Eof() && t.FieldByName("NAME")->AsString() != from) t.Next();
    t.Edit();
    t.FieldByName("NAME")->SetAsString(to);
    t.Post();
  }

private:
  int tables_ = 0;
};

TEST(MemDatabase, PathKeepsOneFinalSeparatorAndBareNamesGoIntoIt) {
  TKvMemDatabase db(nullptr);
  EXPECT_EQ(db.DatabasePath(), "");
  EXPECT_EQ(db.DateFormat(), "mm/dd/yyyy");
  EXPECT_EQ(db.FullTableName("t.d"), "t.d");
  struct Case {
    const char* set;
    const char* stored;
  };
  // A separator is added only where none ends the path: "/data" gains one, a final slash or
  // backslash stays as it is, and an empty path stays empty.
  for (const Case& c : {Case{"/data", "/data/"}, Case{"/data/", "/data/"}, Case{"dir\\", "dir\\"}, Case{"", ""}}) {
    db.SetDatabasePath(c.set);
    EXPECT_EQ(db.DatabasePath(), c.stored) << c.set;
  }
  db.SetDatabasePath("/data");
  EXPECT_EQ(db.FullTableName("t.d"), "/data/t.d");
  // A name that contains a separator of either kind is returned whole; only bare names get the
  // folder in front.
  EXPECT_EQ(db.FullTableName("/x/t.d"), "/x/t.d");
  EXPECT_EQ(db.FullTableName("sub\\t.d"), "sub\\t.d");
  EXPECT_EQ(db.FullTableName(""), "");
}

TEST(MemDatabase, SessionKnowsEveryDatabaseAndADyingSessionLeavesThemAlive) {
  auto db = std::make_unique<TKvMemDatabase>(nullptr);
  auto listed = [&](TKvMemSession& s) {
    for (int i = 0; i < s.GetDatabaseCount(); ++i)
      if (s.GetDatabase(i) == db.get()) return true;
    return false;
  };
  EXPECT_TRUE(listed(KvMemDB()));
  EXPECT_EQ(KvMemDB().GetDatabase(-1), nullptr);
  {
    // A session that ends while a database it knows lives on only forgets it.
    TKvMemSession other;
    other.Add(db.get());
    EXPECT_TRUE(listed(other));
  }
  db->SetDatabasePath("/still/usable");
  EXPECT_TRUE(listed(KvMemDB()));
  // Kept only to compare addresses after the database is destroyed; it is never dereferenced.
  TKvMemDatabase* raw = db.get();
  db.reset();
  for (int i = 0; i < KvMemDB().GetDatabaseCount(); ++i) EXPECT_NE(KvMemDB().GetDatabase(i), raw);
}

TEST_F(MemDatabaseTest, BareNamesOpenFromTheFolderWithOrWithoutAFinalSeparator) {
  MakeFile("t.d", {"a", "b"});
  for (std::string path : {dir.Path().string(), dir.Path().string() + "/"}) {
    db->SetDatabasePath(path);
    auto t = OpenTable("t.d");
    EXPECT_EQ(t->GetFullTableName(), dir.File("t.d"));
    EXPECT_EQ(Names(*t), "a,b,");
  }
  // Joining a database with a folder keeps only the name part of FileName.
  TKvMemTable t(nullptr);
  // The name is set before the database on purpose: joining the database is the step that cuts it
  // down to "t.d".
  t.SetFileName("/elsewhere/t.d");
  t.SetDatabase(db.get());
  EXPECT_EQ(t.FileName(), "t.d");
  EXPECT_EQ(t.LoadMode(), lmFile);
  t.Open();
  EXPECT_EQ(Names(t), "a,b,");
  // Without a folder the name stays whole.
  TKvMemDatabase bare(nullptr);
  TKvMemTable u(nullptr);
  u.SetFileName(dir.File("t.d"));
  u.SetDatabase(&bare);
  EXPECT_EQ(u.FileName(), dir.File("t.d"));
}

TEST_F(MemDatabaseTest, DatasetsRegisterWhileOpenAndWhileTheyHaveChanges) {
  MakeFile("t.d", {"a"});
  auto t = OpenTable("t.d");
  EXPECT_EQ(db->GetDataSetCount(), 1);
  EXPECT_EQ(db->GetDataSet(0), t.get());
  EXPECT_EQ(db->GetDataSet(1), nullptr);
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  Rename(*t, "a", "x");
  EXPECT_EQ(db->GetUpdatedCount(), 1);
  EXPECT_EQ(db->GetUpdatedDataSet(0), t.get());
  // Undoing the only change takes the table off the updated list without a commit or a cancel.
  t->RevertRecord();
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  AddRow(*t, 2, "b");
  // The result is the position the table already has, 0, and not a second entry.
  EXPECT_EQ(db->AddUpdated(t.get()), 0);  // listed once
  t->CancelUpdates();
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  // A password change on an open table is a change to save too.
  t->SetPassword("pw");
  EXPECT_EQ(db->GetUpdatedCount(), 1);
  // Closing drops the table from both lists, although the password change was not saved.
  t->Close();
  EXPECT_EQ(db->GetDataSetCount(), 0);
  EXPECT_EQ(db->GetUpdatedCount(), 0);
}

TEST_F(MemDatabaseTest, PostChangesSavesEveryUpdatedTableThenCommitsThemAll) {
  MakeFile("a.d", {"a1", "a2"});
  MakeFile("b.d", {"b1"});
  auto a = OpenTable("a.d");
  auto b = OpenTable("b.d");
  Rename(*a, "a2", "A2");
  AddRow(*b, 2, "b2");
  a->First();
  a->Edit();  // an open edit is posted first
  a->FieldByName("NAME")->SetAsString("A1");
  db->PostChanges();
  EXPECT_EQ(FileNames("a.d"), "A1,A2,");
  EXPECT_EQ(FileNames("b.d"), "b1,b2,");
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  EXPECT_FALSE(a->NeedToSave());
  EXPECT_FALSE(b->NeedToSave());
  // Nothing to post: nothing happens, even for a dataset of another database.
  TKvMemDatabase other(nullptr);
  TKvMemTable foreign(nullptr);
  foreign.SetName("Foreign");
  foreign.SetDatabase(&other);
  // The updated list is empty by now, so the call ends without the error that the next test gets
  // for a dataset from outside.
  db->PostChanges({&foreign});
}

TEST_F(MemDatabaseTest, PostChangesRefusesAForeignDatasetBeforeSavingAny) {
  MakeFile("a.d", {"a1"});
  auto a = OpenTable("a.d");
  Rename(*a, "a1", "x");
  TKvMemTable foreign(nullptr);
  foreign.SetName("Foreign");
  // The valid table comes first in the set, yet its file still reads "a1," afterwards. Membership
  // is therefore checked for the whole set before the first save.
  EXPECT_EQ(ErrorOf([&] { db->PostChanges({a.get(), &foreign}); }), "Dataset Foreign is not belong to this database");
  EXPECT_EQ(ErrorOf([&] { db->CancelUpdates({a.get(), &foreign}); }), "Dataset Foreign is not belong to this database");
  EXPECT_EQ(FileNames("a.d"), "a1,");
  EXPECT_TRUE(a->NeedToSave());
  EXPECT_EQ(db->GetUpdatedCount(), 1);
}

TEST_F(MemDatabaseTest, AFailedSaveCommitsNoneOfTheSet) {
  MakeFile("a.d", {"a1"});
  MakeFile("b.d", {"b1"});
  auto a = OpenTable("a.d");
  auto b = OpenTable("b.d");
  Rename(*a, "a1", "x");
  Rename(*b, "b1", "y");
  // The exception stops the save of b before its file is replaced, so b.d keeps its old row.
  // Commits wait until the whole set is saved, which is why a stays pending as well.
  b->OnBeforeRename = [](const std::string&) { throw Exception("disk full"); };
  EXPECT_EQ(ErrorOf([&] { db->PostChanges(); }), "disk full");
  EXPECT_EQ(FileNames("b.d"), "b1,");
  EXPECT_TRUE(a->NeedToSave());
  EXPECT_TRUE(b->NeedToSave());
  EXPECT_EQ(db->GetUpdatedCount(), 2);
  // Cancelling all of them empties the list, whatever order they leave it in.
  db->CancelUpdates();
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  EXPECT_EQ(Names(*a), "a1,");
  EXPECT_EQ(Names(*b), "b1,");
}

TEST_F(MemDatabaseTest, CloseClosesClonesBeforeTheirSources) {
  MakeFile("a.d", {"a1"});
  MakeFile("b.d", {"b1"});
  auto src = OpenTable("a.d");
  auto other = OpenTable("b.d");
  // Declared after its source, so it is also destroyed before it.
  TKvMemTable clone(nullptr);
  clone.SetDatabase(db.get());
  clone.LoadFromCursor(src.get());
  // A clone's commit also takes its source off the updated list.
  Rename(*src, "a1", "x");
  // The clone finds "x", the name just posted through the source, because both work on the same
  // records. Each is then listed as updated, which gives 2.
  Rename(clone, "x", "y");
  EXPECT_EQ(db->GetUpdatedCount(), 2);
  clone.CommitUpdates();
  EXPECT_EQ(db->GetUpdatedCount(), 0);
  EXPECT_EQ(db->GetDataSetCount(), 3);
  db->Close();
  EXPECT_FALSE(src->Active());
  EXPECT_FALSE(other->Active());
  EXPECT_FALSE(clone.Active());
  EXPECT_EQ(db->GetDataSetCount(), 0);
}

TEST_F(MemDatabaseTest, ADestroyedDatabaseIsForgottenByItsTables) {
  MakeFile("a.d", {"a1"});
  auto open = OpenTable("a.d");
  // This table joins the database but is never opened, so it is not among the counted datasets.
  // Its link has to be cleared all the same.
  TKvMemTable closed(nullptr);
  closed.SetDatabase(db.get());
  Rename(*open, "a1", "x");
  db.reset();
  EXPECT_FALSE(open->Active());
  EXPECT_EQ(open->Database(), nullptr);
  EXPECT_EQ(closed.Database(), nullptr);
  EXPECT_EQ(closed.GetFullTableName(), "");
}

TEST_F(MemDatabaseTest, RestructureCopiesNamedFieldsIntoTheNewStructure) {
  MakeFile("t.d", {"a", "b"});
  TStringList list;
  // Each entry reads new name = old field, type, size. Key takes its values from ID, and Title
  // takes them from NAME with the size raised from 20 to 30. Total names no old field and starts
  // at 0, and Extra, with no type either, becomes a string.
  list.Add("Key=ID,Integer,0");
  list.Add("Title=NAME,String,30");
  list.Add("Total=,Double");
  list.Add("Extra=");
  db->Restructure("t.d", list);
  EXPECT_TRUE(FileExists(ImageBackupName(dir.File("t.d"))));
  auto t = OpenTable("t.d");
  ASSERT_EQ(t->FieldCount(), 4);
  EXPECT_EQ(t->FieldByName("Key")->DataType(), ftInteger);
  EXPECT_EQ(t->FieldByName("Total")->DataType(), ftFloat);
  EXPECT_EQ(t->FieldByName("Extra")->DataType(), ftString);
  t->First();
  EXPECT_EQ(t->FieldByName("Key")->AsInteger(), 1);
  EXPECT_EQ(t->FieldByName("Title")->AsString(), "a");
  EXPECT_EQ(t->FieldByName("Total")->AsFloat(), 0.0);  // nothing copied
  t->Next();
  EXPECT_EQ(t->FieldByName("Title")->AsString(), "b");
  EXPECT_EQ(t->RecordCount(), 2);
  EXPECT_EQ(db->GetDataSetCount(), 1);  // the temporary tables are gone
}

TEST_F(MemDatabaseTest, RestructureKeepsAProtectedTableProtected) {
  MakeFile("t.d", {"a"}, "Secret");
  TStringList list;
  list.Add("NAME=NAME,String,10");
  db->Restructure("t.d", list);
  // Empties the session's passwords so that the next open has to ask the handler, which refuses.
  KvMemDB().ClearPasswords();
  KvMemDB().SetOnPassword([](std::string&) { return false; });
  // ErrorOf gives "(no error)" when nothing is thrown, so this accepts an exception with whatever
  // text.
  EXPECT_NE(ErrorOf([&] { OpenTable("t.d"); }), "(no error)");
  // TearDown does not reset the handler, so it is removed here before it can affect later tests.
  KvMemDB().SetOnPassword(nullptr);
  KvMemDB().AddPassword("Secret");
  auto t = OpenTable("t.d");
  EXPECT_EQ(Names(*t), "a,");
  EXPECT_EQ(t->Password(), "Secret");
}

TEST_F(MemDatabaseTest, RestructureRefusesEmptyOrMalformedListsAndLeavesTheFile) {
  MakeFile("t.d", {"a"});
  TStringList empty;
  EXPECT_EQ(ErrorOf([&] { db->Restructure("t.d", empty); }), "No field descriptions or TableName is empty");
  TStringList one;
  one.Add("NAME=NAME");
  EXPECT_EQ(ErrorOf([&] { db->Restructure("", one); }), "No field descriptions or TableName is empty");
  // The four cases are an entry without "=", one without a new name, a size that is no number and
  // a size too large for a 32-bit integer. A valid entry comes first each time, so the error must
  // stop the whole list and not just the bad line.
  for (const char* bad : {"NAME", "=NAME", "NAME=NAME,String,x", "NAME=NAME,String,99999999999"}) {
    TStringList list;
    list.Add("ID=ID,Integer");
    list.Add(bad);
    EXPECT_EQ(ErrorOf([&] { db->Restructure("t.d", list); }), "Error in field descriptions for restructure") << bad;
  }
  // No backup means that the file was not replaced: the list is rejected before any rewriting.
  EXPECT_FALSE(FileExists(ImageBackupName(dir.File("t.d"))));
  EXPECT_EQ(FileNames("t.d"), "a,");
  // An old field that does not exist fails after both tables are gone.
  TStringList missing;
  // This entry is well formed, so it passes the list check and fails only when the old field is
  // looked up.
  missing.Add("X=NOPE,String,5");
  EXPECT_NE(ErrorOf([&] { db->Restructure("t.d", missing); }), "(no error)");
  EXPECT_EQ(db->GetDataSetCount(), 0);
  EXPECT_EQ(FileNames("t.d"), "a,");
}

TEST_F(MemDatabaseTest, TableNamesOfTheFolderWithAndWithoutExtensions) {
  // The streams are temporaries that create empty files and close at once. Their content does not
  // matter, as the listing goes by name.
  for (const char* f : {"a.d", "b.x.d", "c.txt"}) TFileStream(dir.File(f), fmCreate);
  std::filesystem::create_directory(dir.Path() / "sub.d");
  TStringList list;
  list.Add("kept");
  db->GetTableNames("*.d", false, list);
  // New names are added to what the list already holds. Without extensions a name is cut at its
  // first dot, so b.x.d becomes "b", and the folder sub.d is listed like a file.
  EXPECT_EQ(Sorted(list), "a,b,kept,sub,");
  list.Clear();
  db->GetTableNames("*.d", true, list);
  EXPECT_EQ(Sorted(list), "a.d,b.x.d,sub.d,");
  // The folder form: through this database, or a temporary one for another folder.
  list.Clear();
  KvMemDB().GetTableNames(db->DatabasePath(), "*.txt", true, list);
  EXPECT_EQ(Sorted(list), "c.txt,");
  list.Clear();
  // Counted beforehand to show that a temporary database made for the listing does not stay
  // registered.
  const int before = KvMemDB().GetDatabaseCount();
  KvMemDB().GetTableNames(dir.Path().string(), "*.txt", false, list);
  EXPECT_EQ(Sorted(list), "c,");
  EXPECT_EQ(KvMemDB().GetDatabaseCount(), before);
}

}  // namespace
