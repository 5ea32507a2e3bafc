// A connection kept for the next user of a database goes only to a database
// opened the same way, and only when its last user left nothing of its own
// in the session: no transaction, nothing temporary, attached or set.
#include "sql/ConnectionPool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Database.h"
#include "sql/Session.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

// A user's database on aAlias drawing on aPool.
std::unique_ptr<TDatabase> UserDatabase(const std::string& aAlias, const std::shared_ptr<TSqlConnectionPool>& aPool,
                                        bool aReadOnly = false) {
  static int next = 0;
  auto db = std::make_unique<TDatabase>();
  db->SetDatabaseName("pooluser" + std::to_string(++next));
  db->SetAliasName(aAlias);
  db->SetLoginPrompt(false);
  db->SetReadOnly(aReadOnly);
  db->SetConnectionPool(aPool);
  db->Open();
  return db;
}

// The rows of aSql on aDb, or the error's text.
std::string Rows(TDatabase& aDb, const std::string& aSql) {
  try {
    int64_t affected = 0;
    auto cursor = aDb.Connection()->Run(aSql, {}, affected);
    std::string out;
    while (cursor->Next()) out += cursor->Value(0).AsString() + ";";
    return out;
  } catch (const std::exception& e) { return std::string("error: ") + e.what(); }
}

class SqlitePool : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string file = dir.File("pool.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias("pooldb", "SQLITE", params);
    params.Add("BUSYTIMEOUT=100");
    Session().AddAlias("pooldb2", "SQLITE", params);
  }
  void TearDown() override {
    pool->Clear();
    Session().Close();
    Session().DeleteAlias("pooldb");
    Session().DeleteAlias("pooldb2");
  }
  kvtest::TempDir dir;
  std::shared_ptr<TSqlConnectionPool> pool = std::make_shared<TSqlConnectionPool>(4);
};

TEST_F(SqlitePool, AConnectionIsKeptOnlyWhenItsUserLeftNothingInTheSession) {
  struct Case {
    const char* left;  // what the departing user ran last
    bool kept;
  } cases[] = {
      {"SELECT id FROM t", true},
      {"PRAGMA table_info(t)", true},
      {"BEGIN", false},
      {"SAVEPOINT a", false},
      {"CREATE TEMP TABLE mine (x)", false},
      {"CREATE TABLE temp.mine (x)", false},
      {"PRAGMA foreign_keys = ON", false},
      {"PRAGMA case_sensitive_like = 1", false},
      {"ATTACH ':memory:' AS other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    pool->Clear();
    TSqlConnection* used;
    {
      auto first = UserDatabase("pooldb", pool);
      used = first->Connection();
      EXPECT_EQ(Rows(*first, c.left).rfind("error", 0), std::string::npos);
    }
    EXPECT_EQ(pool->IdleCount(), c.kept ? 1u : 0u);
    auto next = UserDatabase("pooldb", pool);
    // (A connection closed may leave its address to the next one.)
    if (c.kept) { EXPECT_EQ(next->Connection(), used); }
    EXPECT_EQ(pool->IdleCount(), 0u);
    EXPECT_EQ(Rows(*next, "SELECT count(*) FROM temp.sqlite_master"), "0;");
    EXPECT_EQ(Rows(*next, "PRAGMA foreign_keys"), "0;");
  }
}

TEST_F(SqlitePool, AKeptConnectionGoesOnlyToADatabaseOpenedTheSameWay) {
  TSqlConnection* used;
  {
    auto first = UserDatabase("pooldb", pool);
    used = first->Connection();
  }
  // Other parameters, or read-only, open connections of their own.
  auto other = UserDatabase("pooldb2", pool);
  EXPECT_NE(other->Connection(), used);
  auto reader = UserDatabase("pooldb", pool, true);
  EXPECT_NE(reader->Connection(), used);
  EXPECT_NE(Rows(*reader, "INSERT INTO t VALUES (2)").rfind("error", 0), std::string::npos);
  auto same = UserDatabase("pooldb", pool);
  EXPECT_EQ(same->Connection(), used);
  // A read-only connection stays read-only for its next user.
  reader.reset();
  auto reader2 = UserDatabase("pooldb", pool, true);
  EXPECT_NE(Rows(*reader2, "INSERT INTO t VALUES (2)").rfind("error", 0), std::string::npos);
  EXPECT_NE(Rows(*reader2, "PRAGMA query_only = 0").rfind("error", 0), std::string::npos);
}

TEST_F(SqlitePool, KeepsNoMoreThanItsBoundAndNothingOnceGone) {
  pool->SetMaxIdle(2);
  {
    auto a = UserDatabase("pooldb", pool);
    auto b = UserDatabase("pooldb", pool);
    auto c = UserDatabase("pooldb", pool);
  }
  EXPECT_EQ(pool->IdleCount(), 2u);
  pool->SetMaxIdle(0);
  EXPECT_EQ(pool->IdleCount(), 0u);
  // A database that outlives its pool closes its connection.
  pool->SetMaxIdle(2);
  auto last = UserDatabase("pooldb", pool);
  pool.reset();
  last->Close();
  EXPECT_FALSE(last->Connected());
  pool = std::make_shared<TSqlConnectionPool>(4);
}

// What a burst of users left open goes once nobody came for a while: the
// connection given last stays for the next user.
TEST_F(SqlitePool, AfterAQuietSpellOnlyTheConnectionGivenLastStays) {
  kvtest::MainLoop loop;
  pool->SetQuietTime(20);
  const TSqlConnection* last = nullptr;
  {
    auto a = UserDatabase("pooldb", pool);
    auto b = UserDatabase("pooldb", pool);
    auto c = UserDatabase("pooldb", pool);
    last = a->Connection();  // a closes last
  }
  EXPECT_TRUE(kvtest::Eventually([&] { return pool->IdleCount() == 1; }));
  auto next = UserDatabase("pooldb", pool);
  EXPECT_EQ(next->Connection(), last);
  EXPECT_EQ(Rows(*next, "SELECT id FROM t"), "1;");
}

TEST_F(SqlitePool, AConnectionToAFileRemovedOrReplacedSinceIsNotHandedOn) {
  const std::string file = dir.File("pool.db"), other = dir.File("other.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (7)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  UserDatabase("pooldb", pool).reset();
  ASSERT_EQ(pool->IdleCount(), 1u);
  std::filesystem::rename(other, file);
  auto replaced = UserDatabase("pooldb", pool);
  EXPECT_EQ(Rows(*replaced, "SELECT id FROM t"), "7;");
  replaced.reset();
  ASSERT_EQ(pool->IdleCount(), 1u);
  std::filesystem::remove(file);
  EXPECT_ANY_THROW(UserDatabase("pooldb", pool));
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST(PgPool, TheNextUserFindsNoneOfTheLastUsersSession) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias("pgpool", "POSTGRES", params);
  auto pool = std::make_shared<TSqlConnectionPool>(4);
  std::string backend;
  {
    auto first = UserDatabase("pgpool", pool);
    backend = Rows(*first, "SELECT pg_backend_pid()");
    Rows(*first, "CREATE TEMP TABLE mine (x INTEGER)");
    Rows(*first, "SET search_path = pg_catalog");
    Rows(*first, "SELECT pg_advisory_lock(42)");
    Rows(*first, "PREPARE p AS SELECT 1");
  }
  EXPECT_EQ(pool->IdleCount(), 1u);
  {
    auto next = UserDatabase("pgpool", pool);
    EXPECT_EQ(Rows(*next, "SELECT pg_backend_pid()"), backend);  // the same server process
    EXPECT_EQ(Rows(*next, "SELECT count(*) FROM pg_class WHERE relname = 'mine' AND relpersistence = 't'"), "0;");
    EXPECT_EQ(Rows(*next, "SHOW search_path"), "\"$user\", public;");
    EXPECT_EQ(Rows(*next, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "0;");
    EXPECT_EQ(Rows(*next, "SELECT count(*) FROM pg_prepared_statements"), "0;");
    // A transaction left open is not handed on.
    Rows(*next, "BEGIN");
  }
  EXPECT_EQ(pool->IdleCount(), 0u);
  {
    // A read-only user's connection is read-only for the next read-only user.
    auto reader = UserDatabase("pgpool", pool, true);
    Rows(*reader, "SET default_transaction_read_only = off");
  }
  auto reader = UserDatabase("pgpool", pool, true);
  EXPECT_EQ(Rows(*reader, "SHOW default_transaction_read_only"), "on;");
  reader.reset();
  pool->Clear();
  {
    // A kept connection the database server ended is not handed out.
    auto held = UserDatabase("pgpool", pool);
    backend = Rows(*held, "SELECT pg_backend_pid()");
  }
  ASSERT_EQ(pool->IdleCount(), 1u);
  auto admin = UserDatabase("pgpool", nullptr);
  EXPECT_EQ(Rows(*admin, "SELECT pg_terminate_backend(" + backend.substr(0, backend.size() - 1) + ", 5000)"), "True;");
  auto after = UserDatabase("pgpool", pool);
  EXPECT_NE(Rows(*after, "SELECT pg_backend_pid()"), backend);
  EXPECT_EQ(pool->IdleCount(), 0u);
  after.reset();
  admin.reset();
  pool->Clear();
  Session().Close();
  Session().DeleteAlias("pgpool");
}

}  // namespace
