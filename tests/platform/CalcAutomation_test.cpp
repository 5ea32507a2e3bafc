#include "platform/ole/CalcAutomation.h"

#include <gtest/gtest.h>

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
