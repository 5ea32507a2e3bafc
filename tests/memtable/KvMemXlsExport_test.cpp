/*
 * Checks the export of a dataset to a spreadsheet file, which writes a tab-separated text file and
 * has an automation program open, format and save it. Most cases install FakeProgram, whose
 * factory hands out a TFakeSpreadsheet that logs calls into a FakeLog and can refuse one of them.
 * The log is then compared with kAllSteps, the full sequence of a successful export. The
 * LibreOfficeXlsExport cases leave the factory alone and go through the real program, reading the
 * saved workbook back with a Python script.
 */
#include "memtable/KvMemXlsExport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "memtable/KvMemTable.h"
#include "platform/ole/CalcAutomation.h"
#include "platform/ole/SpreadsheetAutomation.h"
#include "platform/rtl/AnsiStrings.h"
#include "tests/memtable/ExportTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;
using kvtest::TempDir;

namespace {

// A program that writes down every call and can refuse one of them.
struct FakeLog {
  std::vector<std::string> Calls;
  std::string FailAt;    // the call that raises
  std::string TextSeen;  // the text file as OpenText found it
  // Stays empty as long as the factory has not been called, which shows that an export stopped
  // before asking for the program.
  std::string ClassAsked;
};

// Keeps only a reference to the log, so the FakeLog must outlive it. The destructor adds an entry
// of its own, which lets the tests check that the object is released, and that this comes after
// Quit.
class TFakeSpreadsheet : public TSpreadsheetAutomation {
public:
  explicit TFakeSpreadsheet(FakeLog& log) : log_(log) {}
  ~TFakeSpreadsheet() override { log_.Calls.push_back("(released)"); }
  void OpenText(const std::string& FileName, int Origin, int StartRow, int DataType, int TextQualifier,
                bool ConsecutiveDelimiter, bool Tab, bool Semicolon, bool Comma, bool Space, bool Other) override {
    // The text must be read during the call, because the export removes the file before it
    // returns. Reading it ahead of Call keeps the content even when OpenText is the refused step.
    log_.TextSeen = kvtest::ReadText(FileName);
    // Only the file name is logged, since the folder is a temporary one that changes from run to
    // run. The flags print as 0 or 1.
    Call(Format("OpenText %s %d %d %d %d %d %d %d %d %d %d", ExtractFileName(FileName).c_str(), Origin, StartRow,
                DataType, TextQualifier, ConsecutiveDelimiter, Tab, Semicolon, Comma, Space, Other));
  }
  void SelectRange(const std::string& Cell1, const std::string& Cell2) override {
    Call("SelectRange " + Cell1 + " " + Cell2);
  }
  void SetActiveRowBold(bool Value) override { Call(Format("SetActiveRowBold %d", Value)); }
  void SetCellsShrinkToFit(bool Value) override { Call(Format("SetCellsShrinkToFit %d", Value)); }
  void AutoFitColumns() override { Call("AutoFitColumns"); }
  void SaveAs(const std::string& FileName, int FileFormat) override {
    Call(Format("SaveAs %s %d", ExtractFileName(FileName).c_str(), FileFormat));
  }
  void CloseWorkbook(bool SaveChanges) override { Call(Format("CloseWorkbook %d", SaveChanges)); }
  void Quit() override { Call("Quit"); }

private:
  void Call(const std::string& what) {
    // The call is logged before it can raise, so a refused step still appears in the log.
    log_.Calls.push_back(what);
    // FailAt is matched as a prefix, so "SaveAs" catches "SaveAs out.xls 43" whatever the
    // arguments. An empty prefix would match every call, hence the second condition.
    if (what.rfind(log_.FailAt, 0) == 0 && !log_.FailAt.empty()) throw EOleError("refused: " + what);
  }
  FakeLog& log_;
};

// Puts the fake in place of the real program for one test.
class FakeProgram {
public:
  FakeProgram() {
    // The lambda captures this, so the object has to stay in place while its factory is installed;
    // the destructor puts the previous factory back.
    old_ = SetAutomationFactory([this](const std::string& ClassName) -> std::unique_ptr<TSpreadsheetAutomation> {
      Log.ClassAsked = ClassName;
      if (Missing) throw EOleError("Invalid class string");
      return std::make_unique<TFakeSpreadsheet>(Log);
    });
  }
  ~FakeProgram() { SetAutomationFactory(old_); }
  FakeLog Log;
  bool Missing = false;

private:
  TAutomationFactory old_;
};

// The rows are chosen for the export's special cases: a label and a value with quotes, non-ASCII
// text, a negative number, a hidden field and a memo. SECRET and NOTE must not appear in the
// output, which leaves three columns.
std::unique_ptr<TKvMemTable> People() {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->SetName("People");
  t->FieldDefs()->Add("ID", ftInteger);
  t->FieldDefs()->Add("NAME", ftString, 30);
  t->FieldDefs()->Add("PRICE", ftFloat);
  t->FieldDefs()->Add("SECRET", ftInteger);
  t->FieldDefs()->Add("NOTE", ftMemo);
  t->Open();
  t->FieldByName("NAME")->SetDisplayLabel("Full \"name\"");
  t->FieldByName("SECRET")->SetVisible(false);
  t->AppendRecord({Variant(1), Variant(Utf8ToAnsi("a\"b 가나")), Variant(2.5), Variant(99), Variant("memo")});
  t->AppendRecord({Variant(2), Variant("plain"), Variant(-1.25), Variant(98), Variant()});
  return t;
}

// The first seven entries are the steps a test can make fail, and FailingStepCleansUp uses them by
// index, so a change in the order here also changes its expected progress values. In OpenText the
// only separator switched on is Tab, matching the text file.
const std::vector<std::string> kAllSteps = {
    "OpenText out.xls.txt 2 1 1 1 0 1 0 0 0 0",
    "SelectRange A1 A1",
    "SetActiveRowBold 1",
    "SetCellsShrinkToFit 1",
    "AutoFitColumns",
    "SaveAs out.xls 43",
    "CloseWorkbook 0",
    "Quit",
    "(released)",
};

}  // namespace

TEST(KvMemXlsExport, StepsInOrderWithTheTextFileAndProgress) {
  FakeProgram program;
  TempDir dir;
  auto t = People();
  std::vector<int> progress;
  t->OnCallback = [&](TKvMemDataset*, int p) { progress.push_back(p); };
  t->ExportToExcel(dir.File("out.xls"));
  EXPECT_EQ(program.Log.ClassAsked, "Excel.Application");
  EXPECT_EQ(program.Log.Calls, kAllSteps);
  EXPECT_EQ(progress, (std::vector<int>{10, 55, 70, 85, 95, 100}));
  // Values are all quoted, quotes inside them are doubled, and lines end in CR LF. The header line
  // uses the display label where one is set.
  EXPECT_EQ(program.Log.TextSeen,
            "\"ID\"\t\"Full \"\"name\"\"\"\t\"PRICE\"\r\n"
            "\"1\"\t\"" +
                Utf8ToAnsi("a\"\"b 가나") +
                "\"\t\"2.5\"\r\n"
                "\"2\"\t\"plain\"\t\"-1.25\"\r\n");
  EXPECT_FALSE(FileExists(dir.File("out.xls.txt")));
}

// A step that fails: the program's error becomes the export's, the text
// file goes, the program is told to quit and released.
TEST(KvMemXlsExport, FailingStepCleansUp) {
  // Stops before Quit and the release, which are the cleanup itself.
  for (size_t failing = 0; failing < 7; ++failing) {
    // "AutoFitColumns" has no space, so find returns npos and substr keeps the whole name.
    const std::string step = kAllSteps[failing].substr(0, kAllSteps[failing].find(' '));
    SCOPED_TRACE(step);
    FakeProgram program;
    program.Log.FailAt = step;
    TempDir dir;
    auto t = People();
    TKvMemXLSConverter c(nullptr);
    c.SetDataset(t.get());
    std::vector<int> progress;
    c.OnCallback = [&](int p) { progress.push_back(p); };
    EXPECT_EQ(ErrorOf([&] { c.XLSToFile(dir.File("out.xls")); }),
              "People: Error when exporting data to Microsoft Excel");
    EXPECT_FALSE(FileExists(dir.File("out.xls.txt")));
    // The log holds the steps up to and including the refused one. With failing at 2 that is
    // OpenText, SelectRange and SetActiveRowBold, followed directly by Quit and the release;
    // CloseWorkbook is not called in between.
    std::vector<std::string> want(kAllSteps.begin(), kAllSteps.begin() + static_cast<long>(failing) + 1);
    want.push_back("Quit");
    want.push_back("(released)");
    EXPECT_EQ(program.Log.Calls, want);
    // The last value shows how far the export came: 55 precedes OpenText, 70 follows it, 85
    // follows the formatting steps and 95 follows SaveAs.
    EXPECT_EQ(progress.back(), failing == 0 ? 55 : failing < 5 ? 70 : failing == 5 ? 85 : 95);
  }
}

TEST(KvMemXlsExport, WithoutTheProgramNothingIsWritten) {
  FakeProgram program;
  program.Missing = true;
  TempDir dir;
  auto t = People();
  int calls = 0;
  t->OnCallback = [&](TKvMemDataset*, int) { ++calls; };
  EXPECT_EQ(ErrorOf([&] { t->ExportToExcel(dir.File("out.xls")); }), "People: Cannot load Microsoft Excel");
  // The program is requested before any progress is reported, so a missing one leaves no trace in
  // the target folder either.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("")));
}

TEST(KvMemXlsExport, TextFileErrorPassesUnchanged) {
  FakeProgram program;
  TempDir dir;
  auto t = People();
  TKvMemXLSConverter c(nullptr);
  c.SetDataset(t.get());
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards saved
  // only tells whether the variable was set.
  const std::string savedText = saved ? saved : "";
  ::setenv("TMPDIR", dir.File("missing").c_str(), 1);  // no folder can be made for the text
  // The error is kept in a variable so that the environment is restored before anything is
  // checked.
  const std::string err = ErrorOf([&] { c.XLSToFile(dir.File("out.xls")); });
  if (saved) ::setenv("TMPDIR", savedText.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(err.rfind("Cannot create file", 0), 0u) << err;
  // The program had already been created when the text file failed, so it must still quit and be
  // released, without an OpenText.
  EXPECT_EQ(program.Log.Calls, (std::vector<std::string>{"Quit", "(released)"}));
}

// The text goes to a folder of its own: a file beside the target named like
// it is neither replaced nor removed, whether the export works or fails.
TEST(KvMemXlsExport, TextFileBesideTheTargetIsLeftAlone) {
  // The empty string refuses nothing and stands for the successful export.
  for (const char* failing : {"", "OpenText", "SaveAs"}) {
    SCOPED_TRACE(failing);
    FakeProgram program;
    program.Log.FailAt = failing;
    TempDir dir;
    std::ofstream(dir.File("out.xls.txt")) << "mine";
    auto t = People();
    TKvMemXLSConverter c(nullptr);
    c.SetDataset(t.get());
    kvtest::ErrorOf([&] { c.XLSToFile(dir.File("out.xls")); });
    EXPECT_EQ(kvtest::ReadText(dir.File("out.xls.txt")), "mine");
    EXPECT_NE(program.Log.TextSeen, "mine");
    // TextFileName still answers after the export, which makes it possible to check that the
    // private folder differed from the target's and is gone.
    EXPECT_EQ(ExtractFileName(c.TextFileName()), "out.xls.txt");
    EXPECT_NE(ExtractFilePath(c.TextFileName()), ExtractFilePath(dir.File("out.xls")));
    EXPECT_FALSE(std::filesystem::exists(ExtractFilePath(c.TextFileName())));
  }
}

TEST(KvMemXlsExport, NeedsADataset) {
  FakeProgram program;
  TKvMemXLSConverter c(nullptr);
  c.SetName("Exporter");
  // With no dataset to name, the message starts with the converter's own name, and the check comes
  // before the program is requested.
  EXPECT_EQ(ErrorOf([&] { c.XLSToFile("out.xls"); }), "Exporter: Missing Dataset property");
  EXPECT_TRUE(program.Log.ClassAsked.empty());
}

TEST(KvMemXlsExport, DatasetWithoutTakingPartFieldsGivesEmptyLines) {
  FakeProgram program;
  TempDir dir;
  TKvMemTable t(nullptr);
  t.FieldDefs()->Add("NOTE", ftMemo);
  t.Open();
  t.AppendRecord({Variant("x")});
  t.ExportToExcel(dir.File("out.xls"));
  // One empty line stands for the header and one for the single record.
  EXPECT_EQ(program.Log.TextSeen, "\r\n\r\n");
}

// Through the real program: the workbook holds the visible, non-blob values
// and its first row is bold.
TEST(LibreOfficeXlsExport, WorkbookHoldsTheValuesAndABoldFirstRow) {
  TempDir dir;
  auto t = People();
  std::vector<int> progress;
  t->OnCallback = [&](TKvMemDataset*, int p) { progress.push_back(p); };
  const std::string file = dir.File("out.xls");
  t->ExportToExcel(file);
  EXPECT_EQ(progress, (std::vector<int>{10, 55, 70, 85, 95, 100}));
  EXPECT_FALSE(FileExists(file + ".txt"));
  // The script prints row, column, weight and value for each cell. Numbers go through repr and
  // come back as floating point, so ID 1 reads 1.0, while text is printed as it is, with its
  // quotes no longer doubled.
  const kvtest::ProgramResult r =
      kvtest::RunProgram({"/usr/bin/python3", "-c",
                          "import sys, xlrd\n"
                          "b = xlrd.open_workbook(sys.argv[1], formatting_info=True)\n"
                          "s = b.sheet_by_index(0)\n"
                          "for r in range(s.nrows):\n"
                          "  for c in range(s.ncols):\n"
                          "    cell = s.cell(r, c)\n"
                          "    f = b.font_list[b.xf_list[cell.xf_index].font_index]\n"
                          "    v = cell.value if cell.ctype == xlrd.XL_CELL_TEXT else repr(cell.value)\n"
                          "    print('%d %d %s %s' % (r, c, 'bold' if f.bold or f.weight >= 700 else 'plain', v))\n",
                          file});
  // If the script failed, its output would be an error text, so the comparison below is not
  // attempted.
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output,
            "0 0 bold ID\n"
            "0 1 bold Full \"name\"\n"
            "0 2 bold PRICE\n"
            "1 0 plain 1.0\n"
            "1 1 plain a\"b 가나\n"
            "1 2 plain 2.5\n"
            "2 0 plain 2.0\n"
            "2 1 plain plain\n"
            "2 2 plain -1.25\n");
}

TEST(LibreOfficeXlsExport, FailedSaveLeavesNoTextFile) {
  TempDir dir;
  auto t = People();
  const std::string file = dir.File("out.xls");
  std::filesystem::create_directory(file);  // nothing can be saved under this name
  EXPECT_EQ(ErrorOf([&] { t->ExportToExcel(file); }), "People: Error when exporting data to Microsoft Excel");
  EXPECT_FALSE(FileExists(file + ".txt"));
}

TEST(LibreOfficeXlsExport, MissingProgramOrBridgeCannotLoad) {
  TempDir dir;
  auto t = People();
  // Both settings are global and are put back at the end. The EXPECT checks do not leave the test
  // on failure, so the restoring lines are still reached.
  const std::string savedPython = CalcPython, savedProgram = CalcProgram;
  // The first pair lacks the Python interpreter and the second only the office program; both must
  // end in the same message.
  for (auto [python, program] :
       {std::pair{"/nonexistent/python3", "soffice"}, std::pair{"/usr/bin/python3", "no-such-office-program"}}) {
    SCOPED_TRACE(std::string(python) + " " + program);
    CalcPython = python;
    CalcProgram = program;
    EXPECT_EQ(ErrorOf([&] { t->ExportToExcel(dir.File("out.xls")); }), "People: Cannot load Microsoft Excel");
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("")));
  }
  CalcPython = savedPython;
  CalcProgram = savedProgram;
}
