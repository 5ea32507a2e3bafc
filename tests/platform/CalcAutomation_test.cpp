#include "platform/ole/CalcAutomation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/rtl/Streams.h"
#include "tests/support/TestSupport.h"

using namespace kv;

// File names reach the office program as they are: nothing in them is run.
TEST(LibreOfficeAutomation, FileNamesAreNeverReadByAShell) {
  kvtest::TempDir dir;
  const std::string text = dir.File("in $(touch run1) `touch run2`;'\".txt");
  const std::string book = dir.File("out $(touch run3);|&.xls");
  std::ofstream(text, std::ios::binary) << "\"A\"\t\"B\"\r\n\"1\"\t\"2\"\r\n";
  auto app = CreateOleObject("Excel.Application");
  app->OpenText(text, 2, 1, 1, 1, false, true, false, false, false, false);
  app->SelectRange("A1", "A1");
  app->SaveAs(book, 43);
  EXPECT_THROW(app->SaveAs(dir.File("other.xls"), 6), EOleError);  // a format it does not write
  app->CloseWorkbook(false);
  EXPECT_THROW(app->SelectRange("A1", "A1"), EOleError);  // no workbook any more
  app->Quit();
  app.reset();
  EXPECT_TRUE(FileExists(book));
  for (const char* planted : {"run1", "run2", "run3"}) EXPECT_FALSE(std::filesystem::exists(dir.File(planted)));
  EXPECT_THROW(CreateOleObject("Word.Application"), EOleError);
}

// A bridge that does not start leaves neither a descriptor nor a child
// behind, however often it is tried.
TEST(LibreOfficeAutomation, FailedStartLeaksNothing) {
  auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string savedPython = CalcPython, savedProgram = CalcProgram;
  for (auto [python, program] :
       {std::pair{"/bin/false", "soffice"},  // starts, says nothing, ends
        std::pair{"/nonexistent/python3", "soffice"}, std::pair{"/usr/bin/python3", "no-such-office-program"}}) {
    SCOPED_TRACE(python);
    CalcPython = python;
    CalcProgram = program;
    const size_t before = openFds();
    for (int i = 0; i < 3; ++i) EXPECT_THROW(StartCalc(), EOleError);
    EXPECT_EQ(openFds(), before);
    // Every child was reaped: nothing is left to wait for.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  CalcPython = savedPython;
  CalcProgram = savedProgram;
}
