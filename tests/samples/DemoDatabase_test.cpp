// The sample database the build makes, read through the SQL layer as the
// sample server reads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/rtl/DateTime.h"
#include "platform/sql/DBTables.h"
#include "platform/sql/Session.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

TEST(DemoDatabase, ADateParameterMatchesTheDateColumn) {
  kvtest::TempDir dir;
  const std::string file = dir.File("DBDEMOS.db");
  std::filesystem::copy_file(KAVLON_DEMO_DB, file);
  TStringList params;
  params.Add("PATH=" + file);
  Session().AddAlias("demodates", "SQLITE", params);
  {
    TQuery q;
    q.SetDatabaseName("demodates");
    q.SQL()->SetText("SELECT OrderNo FROM orders WHERE SaleDate = :d ORDER BY OrderNo");
    q.Prepare();
    // As a client's plain parameter list gives it: a date-time value.
    q.ParamByName("d")->SetValue(Variant(TDateTime(EncodeDate(2026, 1, 5))));
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.Fields()->Fields(0)->AsInteger(), 1004);
    q.Close();
    q.SQL()->SetText("PRAGMA encoding");
    q.Open();
    EXPECT_EQ(q.Fields()->Fields(0)->AsString(), "UTF-8");
  }
  Session().Close();
  Session().DeleteAlias("demodates");
}

}  // namespace
