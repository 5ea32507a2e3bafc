// PostgreSQL rows read as libpq hands them over: a second pass sees the
// rows of the first, a stream given up midway stops its statement and
// leaves the connection ready, and errors met among the rows are raised.
#include <gtest/gtest.h>

#include <string>

#include "platform/classes/StringLists.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "sql/SqlDriver.h"
#include "tests/support/PgCluster.h"

namespace kv {
namespace {

void Exec(const std::string& aAlias, const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName(aAlias);
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// The first column of every row, and how many rows.
std::string Firsts(TSqlRowStream& aRows, int& aCount) {
  std::string out;
  aCount = 0;
  while (aRows.Next()) {
    ++aCount;
    if (aCount <= 5) out += std::to_string(aRows.Integer(0)) + ",";
  }
  return out;
}

TEST(PgRowStream, PassesStopsAndErrors) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias("pgrows", "POSTGRES", params);
  Session().AddAlias("pgother", "POSTGRES", params);
  Exec("pgrows", "CREATE TABLE t (id INTEGER, note TEXT, data BYTEA, price NUMERIC(8,2))");
  Exec("pgrows", "INSERT INTO t SELECT x, 'n' || x, '\\x00ff', x / 4.0 FROM generate_series(1, 3000) x");
  TQuery q;
  q.SetDatabaseName("pgrows");
  {
    // Rows written by another connection between the passes are not seen.
    q.SQL()->SetText("SELECT id, note, data, price FROM t ORDER BY id");
    auto rows = q.OpenRowStream();
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Kind(0), TSqlRowStream::rkInteger);
    EXPECT_EQ(rows->Bytes(1), "n1");
    EXPECT_EQ(rows->Kind(2), TSqlRowStream::rkBytes);
    EXPECT_EQ(rows->Bytes(2), std::string("\0\xFF", 2));
    EXPECT_EQ(rows->Kind(3), TSqlRowStream::rkFloat);
    EXPECT_EQ(rows->Float(3), 0.25);
    Exec("pgother", "INSERT INTO t VALUES (0, 'new', NULL, NULL)");
    int n = 0;
    EXPECT_EQ(Firsts(*rows, n), "2,3,4,5,6,");
    EXPECT_EQ(n, 2999);
    rows->Rewind();
    EXPECT_EQ(Firsts(*rows, n), "1,2,3,4,5,");
    EXPECT_EQ(n, 3000);
  }
  // A stream given up after a few rows stops its statement, which would
  // otherwise sleep for an hour before its last rows.
  for (int round = 0; round < 2; ++round) {
    // (The server sends its rows in blocks of some kilobytes.)
    q.SQL()->SetText("SELECT x FROM generate_series(1, 100000) x WHERE x < 50000 OR pg_sleep(3600) IS NULL");
    auto rows = q.OpenRowStream();
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Integer(0), 1);
    if (round == 1) rows->Rewind();  // the same for a second pass begun midway
  }
  // The connection is ready and outside any transaction.
  auto outsideTransaction = [&] {
    TQuery c;
    c.SetDatabaseName("pgrows");
    c.SQL()->SetText("SELECT current_setting('transaction_isolation') AS level");
    c.Open();
    return c.FieldByName("level")->AsString() == "read committed";
  };
  EXPECT_TRUE(outsideTransaction());
  q.SQL()->SetText("SELECT count(*) AS n FROM t");
  q.Open();
  EXPECT_EQ(q.FieldByName("n")->AsInteger(), 3001);
  q.Close();
  {
    // An error met among the rows is raised, and leaves no transaction.
    q.SQL()->SetText("SELECT 10 / (2000 - id) AS r FROM t");
    auto rows = q.OpenRowStream();
    ASSERT_NE(rows, nullptr);
    EXPECT_THROW(while (rows->Next()){}, EDatabaseError);
  }
  EXPECT_TRUE(outsideTransaction());
  // A broken statement fails when opened.
  q.SQL()->SetText("SELECT nothing FROM nowhere");
  EXPECT_THROW(q.OpenRowStream(), EDatabaseError);
  Session().Close();
  Session().DeleteAlias("pgrows");
  Session().DeleteAlias("pgother");
}

}  // namespace
}  // namespace kv
