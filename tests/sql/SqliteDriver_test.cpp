// The SQLite driver's connections share no lock of SQLite's own: their
// allocations are not counted under its process-wide statistics mutex. A
// file that is no database fails where it always failed, and lets go of the
// file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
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

// A SQLite file made by aSql, under the alias kAlias.
bool MakeAlias(const std::string& aFile, const char* aSql) {
  sqlite3* raw = nullptr;
  const bool made = sqlite3_open(aFile.c_str(), &raw) == SQLITE_OK &&
                    sqlite3_exec(raw, aSql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(raw);
  TStringList params;
  params.Add("PATH=" + aFile);
  Session().AddAlias(kAlias, "SQLITE", params);
  return made;
}

TEST(SqliteDriver, ConnectionsReadWithoutTheProcessWideAllocationCount) {
  kvtest::TempDir dir;
  ASSERT_TRUE(MakeAlias(dir.File("count.db"),
                        "CREATE TABLE t (id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann'), (2, 'bob')"));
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

// A connection's page cache takes its pages one at a time as it reads them,
// rather than a block for 20 pages up front that it would keep until it
// closes (85 kB per user, most of it never used on a small database).
TEST(SqliteDriver, AConnectionsPageCacheGrowsPageByPage) {
  kvtest::TempDir dir;
  // About ten pages of rows.
  ASSERT_TRUE(MakeAlias(dir.File("pages.db"),
                        "CREATE TABLE t (id INTEGER, pad TEXT); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                        "FROM n WHERE x < 100) INSERT INTO t SELECT x, hex(randomblob(200)) FROM n"));
  {
    TDatabase db;
    db.SetDatabaseName("pages");
    db.SetAliasName(kAlias);
    db.SetLoginPrompt(false);
    db.Open();
    // Pages taken one by one are counted as taken outside a block.
    sqlite3_int64 before = 0, now = 0, highwater = 0;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &before, &highwater, 0), SQLITE_OK);
    TQuery q;
    q.SetDatabaseName(db.DatabaseName());
    q.SQL()->SetText("select * from t");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 100);
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &highwater, 0), SQLITE_OK);
    EXPECT_GE(now - before, 5 * 4096);
  }
  Session().Close();
  Session().DeleteAlias(kAlias);
}

// The descriptors of this process open on aFile.
int OpenDescriptors(const std::string& aFile) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
    if (std::filesystem::read_symlink(fd.path(), ec) == aFile) ++n;
  return n;
}

TEST(SqliteDriver, AFileThatIsNoDatabaseFailsAndIsLetGo) {
  kvtest::TempDir dir;
  const std::string file = dir.File("text.db");
  std::ofstream(file) << std::string(4096, 'x');
  TStringList params;
  params.Add("PATH=" + file);
  Session().AddAlias("textdb", "SQLITE", params);
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    {
      TDatabase db;
      db.SetDatabaseName("text");
      db.SetAliasName("textdb");
      db.SetLoginPrompt(false);
      db.SetReadOnly(readOnly);
      TQuery q;
      q.SetDatabaseName("text");
      q.SQL()->SetText("select 1 from sqlite_schema");
      // A writer's connection sets its journal as it opens; a reader's first
      // reads at its first statement.
      if (readOnly) {
        db.Open();
        EXPECT_EQ(kvtest::ErrorOf([&] { q.Open(); }), "file is not a database");
      } else {
        EXPECT_EQ(kvtest::ErrorOf([&] { db.Open(); }), "file is not a database");
      }
    }
    Session().Close();
    EXPECT_EQ(OpenDescriptors(file), 0);
  }
  Session().DeleteAlias("textdb");
}

}  // namespace
