// PostgreSQL rows read as libpq hands them over: a second pass sees the
// rows of the first, a stream given up midway stops its statement and
// leaves the connection ready, errors met among the rows are raised, and
// rows of ASCII statements are read in the database's UTF-8.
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

// The database holds UTF-8 and the connection asks for the process code
// page (CP949): rows whose statement and arguments are ASCII are read in
// UTF-8 and their few other texts converted here, every row once and in
// order; a text the code page lacks is refused on both roads.
TEST(PgRowStream, AsciiStatementsReadUtf8AndConvertHere) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  TStringList params;
  params.Add("CONNECT=" + cluster.ConnectionString());
  Session().AddAlias("pgascii", "POSTGRES", params);
  const std::string korean = "\xC7\xD1\xB1\xDB";  // two syllables in CP949
  Exec("pgascii", "CREATE TABLE k (id INTEGER, note TEXT)");
  Exec("pgascii", "INSERT INTO k SELECT x, CASE WHEN x % 1000 = 500 THEN '" + korean +
                      "' || x ELSE 'n' || x END FROM generate_series(1, 3000) x");
  // What the server converts for, seen from inside the statement.
  Exec("pgascii", "CREATE FUNCTION enc() RETURNS text LANGUAGE sql AS 'SELECT current_setting(''client_encoding'')'");
  Exec("pgascii", "CREATE VIEW v AS SELECT id AS \"" + korean + "\", note FROM k");
  TQuery q;
  q.SetDatabaseName("pgascii");
  // The encoding the rows were read in; every row once, in order, in CP949.
  auto read = [&](const std::string& aText) {
    q.SQL()->SetText(aText);
    auto rows = q.OpenRowStream();
    EXPECT_NE(rows, nullptr);
    std::string encoding;
    int n = 0;
    while (rows && rows->Next()) {
      ++n;
      EXPECT_EQ(rows->Integer(1), n);
      EXPECT_EQ(rows->Bytes(2), (n % 1000 == 500 ? korean : "n") + std::to_string(n));
      encoding = rows->Bytes(0);
    }
    EXPECT_EQ(n, 3000);
    return encoding;
  };
  EXPECT_EQ(read("SELECT enc() AS e, id, note FROM k ORDER BY id"), "UTF8");
  // A statement outside ASCII, or one naming the encoding, is converted by the server.
  EXPECT_EQ(read("SELECT enc() AS e, id, note FROM k WHERE note <> '" + korean + "' ORDER BY id"), "UHC");
  EXPECT_EQ(read("SELECT current_setting('client_encoding') AS e, id, note FROM k ORDER BY id"), "UHC");
  {
    // A column name outside ASCII.
    q.SQL()->SetText("SELECT * FROM v WHERE note = 'n7'");
    auto rows = q.OpenRowStream();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->Columns().at(0).Name, korean);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Integer(0), 7);
    EXPECT_FALSE(rows->Next());
  }
  // Errors, raised by the server or here, arrive in the code page.
  auto error = [&](const std::string& aText) {
    q.SQL()->SetText(aText);
    try {
      auto rows = q.OpenRowStream();
      while (rows && rows->Next()) {}
    } catch (const EDatabaseError& e) { return std::string(e.what()); }
    return std::string("no error");
  };
  EXPECT_NE(error("SELECT note::integer AS n FROM k WHERE id = 500").find("\"" + korean + "500\""), std::string::npos);
  // A character CP949 lacks (U+1F600) is refused, not passed on as UTF-8.
  const std::string lacking = "SELECT id, note || chr(128512) AS note FROM k WHERE id = 3";
  EXPECT_NE(error(lacking), "no error");
  EXPECT_NE(error(lacking + " AND note <> '" + korean + "'"), "no error");
  // The connection is back in its own encoding, outside any transaction.
  TQuery c;
  c.SetDatabaseName("pgascii");
  c.SQL()->SetText("SELECT current_setting('client_encoding') AS e, current_setting('transaction_isolation') AS level");
  c.Open();
  EXPECT_EQ(c.FieldByName("e")->AsString(), "UHC");
  EXPECT_EQ(c.FieldByName("level")->AsString(), "read committed");
  c.Close();
  Session().Close();
  Session().DeleteAlias("pgascii");
}

}  // namespace
}  // namespace kv
