// The SQLite driver's connections share no lock of SQLite's own: their
// allocations are not counted under its process-wide statistics mutex.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

constexpr char kAlias[] = "countdb";

TEST(SqliteDriver, ConnectionsReadWithoutTheProcessWideAllocationCount) {
  kvtest::TempDir dir;
  const std::string file = dir.File("count.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann'), (2, 'bob')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  TStringList params;
  params.Add("PATH=" + file);
  Session().AddAlias(kAlias, "SQLITE", params);
  {
    // Two users' connections reading at once, both still open when counted.
    std::vector<std::unique_ptr<TDatabase>> dbs;
    std::vector<std::unique_ptr<TQuery>> queries;
    for (int i = 0; i < 2; ++i) {
      dbs.push_back(std::make_unique<TDatabase>());
      dbs.back()->SetDatabaseName("count" + std::to_string(i));
      dbs.back()->SetAliasName(kAlias);
      dbs.back()->SetLoginPrompt(false);
      dbs.back()->Open();
      queries.push_back(std::make_unique<TQuery>());
      queries.back()->SetDatabaseName(dbs.back()->DatabaseName());
      queries.back()->SQL()->SetText("select * from t");
    }
    std::vector<std::thread> readers;
    for (auto& q : queries) readers.emplace_back([&q] { q->Open(); });
    for (auto& t : readers) t.join();
    for (auto& q : queries) EXPECT_EQ(q->RecordCount(), 2);
    EXPECT_EQ(sqlite3_memory_used(), 0);
    EXPECT_EQ(sqlite3_memory_highwater(0), 0);
  }
  Session().Close();
  Session().DeleteAlias(kAlias);
}

}  // namespace
