// The SQLite connection keeps the statements of its row streams prepared by
// their text: a kept statement must give the rows of its new parameters, see
// schema changes, survive its own failures and never serve two streams.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv;

class SqliteKeptReads : public ::testing::Test {
protected:
  void SetUp() override {
    file = dir.File("kept.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias(kAlias, "SQLITE", params);
    Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(10))");
    Exec("INSERT INTO t VALUES (1, 'ann'), (2, 'bob'), (3, 'cid')");
  }
  void TearDown() override {
    Session().Close();
    Session().DeleteAlias(kAlias);
  }
  static void Exec(const std::string& aSql) {
    TQuery q;
    q.SetDatabaseName(kAlias);
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }
  // A stream of aSql with ":v" set to aValue (when given).
  static std::unique_ptr<TSqlRowStream> Open(TQuery& q, const std::string& aSql, const char* aValue = nullptr) {
    q.SetDatabaseName(kAlias);
    q.SQL()->SetText(aSql);
    if (aValue) {
      q.Prepare();
      q.ParamByName("v")->SetAsString(aValue);
    }
    return q.OpenRowStream();
  }
  // The first column of every row left.
  static std::vector<int64_t> Ids(TSqlRowStream& s) {
    std::vector<int64_t> ids;
    while (s.Next()) ids.push_back(s.Integer(0));
    return ids;
  }
  static std::vector<int64_t> Ids(const std::string& aSql, const char* aValue = nullptr) {
    TQuery q;
    auto s = Open(q, aSql, aValue);
    if (!s) return {-1};
    return Ids(*s);
  }
  static constexpr char kAlias[] = "KEPTREADS";
  kvtest::TempDir dir;
  std::string file;
};

TEST_F(SqliteKeptReads, ParametersOfEachRunAndTwoStreamsAtOnce) {
  const std::string sql = "SELECT id, name FROM t WHERE id >= :v ORDER BY id";
  EXPECT_EQ(Ids(sql, "1"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Ids(sql, "3"), (std::vector<int64_t>{3}));
  // The same text twice at once: each stream steps its own statement.
  TQuery q1, q2;
  auto first = Open(q1, sql, "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Next());
  EXPECT_EQ(first->Integer(0), 1);
  auto second = Open(q2, sql, "2");
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(*second), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Ids(*first), (std::vector<int64_t>{2, 3}));
  first->Rewind();
  EXPECT_EQ(Ids(*first), (std::vector<int64_t>{1, 2, 3}));
  second.reset();
  first.reset();
  EXPECT_EQ(Ids(sql, "2"), (std::vector<int64_t>{2, 3}));
}

TEST_F(SqliteKeptReads, SchemaChangesBySelfAndByAnotherConnection) {
  const std::string sql = "SELECT * FROM t ORDER BY id";
  {
    TQuery q;
    auto s = Open(q, sql);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Columns().size(), 2u);
  }
  Exec("ALTER TABLE t ADD COLUMN qty INTEGER");
  Exec("UPDATE t SET qty = id * 10");
  {
    TQuery q;
    auto s = Open(q, sql);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Columns().size(), 3u);
    EXPECT_EQ(s->Columns()[2].Name, "qty");
    ASSERT_TRUE(s->Next());
    EXPECT_EQ(s->Integer(2), 10);
  }
  // Another connection to the file drops a column and adds two.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "ALTER TABLE t DROP COLUMN name; ALTER TABLE t ADD COLUMN a INTEGER DEFAULT 7;"
                         "ALTER TABLE t ADD COLUMN b VARCHAR(5) DEFAULT 'x'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  TQuery q;
  auto s = Open(q, sql);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Columns().size(), 4u);
  EXPECT_EQ(s->Columns()[1].Name, "qty");
  EXPECT_EQ(s->Columns()[3].Name, "b");
  ASSERT_TRUE(s->Next());
  EXPECT_EQ(s->Integer(2), 7);
  EXPECT_EQ(s->Bytes(3), "x");
  // A table dropped under a kept statement fails as a missing table.
  s.reset();
  Exec("DROP TABLE t");
  EXPECT_THROW(Ids(sql), std::exception);
}

TEST_F(SqliteKeptReads, FailuresLeaveTheConnectionAndTheStatementUsable) {
  // Fails while stepped for a malformed value, then runs again with a good one.
  const std::string sql = "SELECT id FROM t WHERE id = json(:v)";
  EXPECT_EQ(Ids(sql, "2"), (std::vector<int64_t>{2}));
  EXPECT_THROW(Ids(sql, "{bad"), std::exception);
  EXPECT_EQ(Ids(sql, "3"), (std::vector<int64_t>{3}));
  // A text that does not prepare, then writes and reads on the connection.
  EXPECT_THROW(Ids("SELECT id FROM nowhere"), std::exception);
  Exec("INSERT INTO t VALUES (4, 'dan')");
  EXPECT_EQ(Ids("SELECT id FROM t WHERE id >= :v ORDER BY id", "3"), (std::vector<int64_t>{3, 4}));
  // A text the stream does not serve is still refused the same way.
  TQuery q;
  EXPECT_EQ(Open(q, "SELECT id * 2 AS twice FROM t"), nullptr);
  EXPECT_EQ(Open(q, "DELETE FROM t WHERE id = 4"), nullptr);
  EXPECT_EQ(Ids("SELECT id FROM t ORDER BY id"), (std::vector<int64_t>{1, 2, 3, 4}));
}

}  // namespace
