#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "memtable/KvMemTable.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

using namespace kv;
using kvtest::ErrorOf;
using kvtest::TempDir;

namespace {

// Rows of "A;X" pairs in a table of an integer A and a float X.
std::unique_ptr<TKvMemTable> AxTable(const std::vector<std::pair<int, double>>& rows) {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->FieldDefs()->Add("A", ftInteger);
  t->FieldDefs()->Add("X", ftFloat);
  t->Open();
  for (auto [a, x] : rows) {
    t->Append();
    t->FieldByName("A")->SetAsInteger(a);
    t->FieldByName("X")->SetAsFloat(x);
    t->Post();
  }
  return t;
}

// Every row as "v1|v2|...;" over the fields in order.
std::string Rows(TDataSet& ds) {
  std::string s;
  ds.First();
  while (!ds.Eof()) {
    for (int i = 0; i < ds.FieldCount(); ++i)
      s += (i ? "|" : "") + ds.Fields()->List()[static_cast<size_t>(i)]->AsString();
    s += ";";
    ds.Next();
  }
  return s;
}

void WriteText(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::unique_ptr<TKvMemTable> PeopleTable() {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->FieldDefs()->Add("ID", ftInteger);
  t->FieldDefs()->Add("NAME", ftString, 20);
  return t;
}

}  // namespace

// --- the table's file ---------------------------------------------------------------

TEST(KvMemTableFileOps, RenameReplacesAnExistingFileAndKeepsTheTableWhenBothNamesAreOne) {
  TempDir dir;
  auto t = PeopleTable();
  t->SetFileName(dir.File("a.d"));
  t->CreateTable();
  WriteText(dir.File("b.d"), "not a table");
  t->RenameTable(dir.File("b.d"));
  EXPECT_FALSE(FileExists(dir.File("a.d")));
  EXPECT_EQ(t->FileName(), dir.File("b.d"));
  EXPECT_EQ(t->LoadMode(), lmFile);
  t->Open();
  EXPECT_EQ(t->FieldCount(), 2);
  t->Close();

  // The same file by another spelling: nothing is deleted.
  t->RenameTable(dir.File("./b.d"));
  EXPECT_TRUE(FileExists(dir.File("b.d")));
  t->Open();
  EXPECT_EQ(t->FieldCount(), 2);
  EXPECT_EQ(ErrorOf([&] { t->RenameTable(dir.File("c.d")); }), "Cannot perform this operation on an open dataset");
  t->Close();

  t->DeleteTable();
  EXPECT_FALSE(FileExists(dir.File("b.d")));
  const std::string missing = "Error opening file " + dir.File("./b.d");
  EXPECT_EQ(ErrorOf([&] { t->DeleteTable(); }), missing);
  EXPECT_EQ(ErrorOf([&] { t->RenameTable(dir.File("c.d")); }), missing);
}

TEST(KvMemTableFileOps, NotesAutoIncAndStoredDefinitions) {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->FieldDefs()->Add("N", ftAutoInc);
  EXPECT_TRUE(t->FieldDefsStored());  // defined by hand for an empty table
  EXPECT_EQ(ErrorOf([&] { t->TableNotes(); }), "Cannot perform this operation on a closed dataset");
  t->Open();
  t->SetTableNotes("kept");
  EXPECT_EQ(t->TableNotes(), "kept");
  EXPECT_EQ(t->ChangeCount(), 1);
  t->Append();
  t->Post();
  t->SetLastAutoInc(41);
  t->Append();
  t->Post();
  EXPECT_EQ(Rows(*t), "1;42;");
  // Never below the largest value present.
  t->SetLastAutoInc(0);
  t->Append();
  t->Post();
  t->Last();
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 43);
  t->Close();

  t->SetFileName("x.d");
  t->FieldDefs()->Add("M", ftInteger);
  EXPECT_FALSE(t->StoreDefs());  // a file table takes its fields from the file
}

// --- BatchMove ----------------------------------------------------------------------

class BatchMoveTest : public ::testing::Test {
protected:
  std::unique_ptr<kvtest::TVectorDataset> src = std::make_unique<kvtest::TVectorDataset>(nullptr);
  std::unique_ptr<TKvMemTable> dst = PeopleTable();

  void SetUp() override {
    src->FieldDefs()->Add("ID", ftInteger);
    src->FieldDefs()->Add("NAME", ftString, 20);
    src->FieldDefs()->Add("FULL NAME", ftString, 30);
    src->Open();
    src->AppendRecord({1, "a", "a full"});
    src->AppendRecord({2, "b", "b full"});
    src->AppendRecord({3, "c", "c full"});
    src->Close();  // BatchMove opens it for the run
    dst->Open();
    dst->AppendRecord({2, "old"});
  }
};

TEST_F(BatchMoveTest, ModesAndCounts) {
  // Without unique fields append-update appends every row.
  EXPECT_EQ(dst->BatchMove(src.get(), vbmAppendUpdate), 3);
  EXPECT_EQ(Rows(*dst), "2|old;1|a;2|b;3|c;");
  EXPECT_FALSE(src->Active());

  dst->EmptyTable();
  dst->AppendRecord({2, "old"});
  dst->SetUniqueFieldNames("ID");
  EXPECT_EQ(dst->BatchMove(src.get(), vbmAppendUpdate), 3);
  EXPECT_EQ(Rows(*dst), "2|b;1|a;3|c;");

  // A key name the source lacks falls back to appending.
  dst->SetUniqueFieldNames("ID;NOPE");
  EXPECT_EQ(dst->BatchMove(src.get(), vbmAppendUpdate), 3);
  EXPECT_EQ(dst->RecordCount(), 6);
}

TEST_F(BatchMoveTest, CopyTakesTheSourceStructure) {
  EXPECT_EQ(dst->BatchMove(src.get(), vbmCopyDef), 0);
  EXPECT_TRUE(dst->Active());
  EXPECT_EQ(dst->RecordCount(), 0);
  ASSERT_NE(dst->FindField("FULL_NAME"), nullptr);

  EXPECT_EQ(dst->BatchMove(src.get(), vbmCopy), 3);
  EXPECT_EQ(Rows(*dst), "1|a|a full;2|b|b full;3|c|c full;");
  EXPECT_FALSE(dst->ControlsDisabled());
  EXPECT_FALSE(src->ControlsDisabled());

  // A memory source hands over its keys and order as well.
  auto mem = PeopleTable();
  mem->SetUniqueFieldNames("ID");
  mem->SetIndexFieldNames("NAME");
  mem->Open();
  EXPECT_EQ(dst->BatchMove(mem.get(), vbmCopyDef), 0);
  EXPECT_EQ(dst->UniqueFieldNames(), "ID");
  EXPECT_EQ(dst->IndexFieldNames(), "NAME");
  EXPECT_EQ(dst->FieldCount(), 2);
}

TEST_F(BatchMoveTest, RefusesAMissingOrSelfSource) {
  EXPECT_EQ(ErrorOf([&] { dst->BatchMove(nullptr, vbmAppend); }),
            "Source for copying is not assigned or same as destination");
  EXPECT_EQ(ErrorOf([&] { dst->BatchMove(dst.get(), vbmAppend); }),
            "Source for copying is not assigned or same as destination");
  TKvMemTable noDefs(nullptr);
  EXPECT_EQ(ErrorOf([&] { dst->BatchMove(&noDefs, vbmAppend); }), "Error opening source table for copying");
}

// --- GroupBy ------------------------------------------------------------------------

TEST(KvMemGroupBy, KindsOverTheExampleRows) {
  auto src = AxTable({{1, 2}, {2, 6}, {1, 4}});
  src->SetIndexFieldNames("X");
  src->Last();
  const std::vector<std::pair<TKvMemGroupKind, std::string>> cases = {
      {vgkAvg, "1|3;2|6;"}, {vgkSum, "1|6;2|6;"}, {vgkCount, "1|2;2|1;"}, {vgkMin, "1|2;2|6;"}, {vgkMax, "2|6;1|4;"},
  };
  for (const auto& [kind, rows] : cases) {
    TKvMemTable g(nullptr);
    EXPECT_TRUE(g.GroupBy(src.get(), "A", "X", kind));
    EXPECT_EQ(Rows(g), rows) << int(kind);
    // The source keeps its order, options and position.
    EXPECT_EQ(src->IndexFieldNames(), "X");
    EXPECT_FALSE(src->SortOptions().Contains(vsoDescendSort));
    EXPECT_EQ(src->RecNo(), 3);
    EXPECT_FALSE(src->ControlsDisabled());
  }
}

TEST(KvMemGroupBy, AnOpenTableOrClosedSourceDoesNothing) {
  auto src = AxTable({{1, 2}});
  auto open = AxTable({{9, 9}});
  EXPECT_FALSE(open->GroupBy(src.get(), "A", "X", vgkSum));
  EXPECT_EQ(Rows(*open), "9|9;");
  TKvMemTable g(nullptr);
  src->Close();
  EXPECT_FALSE(g.GroupBy(src.get(), "A", "X", vgkSum));
  EXPECT_FALSE(g.Active());
}

// --- ImportFromTxt ------------------------------------------------------------------

TEST(KvMemImport, LinesQuotesAndKeys) {
  TempDir dir;
  auto t = PeopleTable();
  t->Open();
  t->AppendRecord({1, "one"});

  WriteText(dir.File("h.txt"), "ID,NAME\r\n");
  t->ImportFromTxt(dir.File("h.txt"), ',');
  EXPECT_EQ(Rows(*t), "1|one;");

  // Trailing separators give no empty last value, quotes come off (a doubled
  // one stands for one), an unknown column is skipped and a short line leaves
  // the missing fields alone.
  WriteText(dir.File("a.txt"), "ID,NAME,OTHER\n2,\"say \"\"hi\"\"\" rest,x,\n'3',\n");
  t->ImportFromTxt(dir.File("a.txt"), ',');
  EXPECT_EQ(Rows(*t), "1|one;2|say \"hi\";3|;");

  // With the key's column present, a known key updates its row.
  t->SetUniqueFieldNames("id");
  WriteText(dir.File("k.txt"), "NAME;ID\nuno;1\nfour;4\n");
  t->ImportFromTxt(dir.File("k.txt"), ';');
  EXPECT_EQ(Rows(*t), "1|uno;2|say \"hi\";3|;4|four;");

  // A key field without a column switches key matching off: rows are appended.
  t->SetUniqueFieldNames("NAME;ID");
  WriteText(dir.File("n.txt"), "ID\n1\n");
  t->ImportFromTxt(dir.File("n.txt"), ',');
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_FALSE(t->ControlsDisabled());

  // Tab-separated values keep their quotes.
  t->SetUniqueFieldNames("");
  WriteText(dir.File("t.txt"), "ID\tNAME\n7\t'q'\n");
  t->ImportFromTxt(dir.File("t.txt"), '\t');
  t->Last();
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "'q'");

  EXPECT_EQ(ErrorOf([&] { t->ImportFromTxt(dir.File("none.txt"), ','); }),
            "Error opening file " + dir.File("none.txt"));
}
