#include "tests/support/PgCluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Conn Connect(const kvtest::PgCluster& cluster) {
  return Conn(PQconnectdb(cluster.ConnectionString().c_str()), &PQfinish);
}

// The single text value of a one-row, one-column query, or the error text.
std::string Scalar(PGconn* conn, const char* sql) {
  Result r(PQexec(conn, sql), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return "error: " + std::string(PQresultErrorMessage(r.get()));
  if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1) return "error: not one value";
  return PQgetvalue(r.get(), 0, 0);
}

#define START_OR_SKIP(cluster) \
  kvtest::PgCluster cluster;   \
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error()

TEST(PgCluster, AnswersSelectOneOnLoopbackAndLeavesNothingBehind) {
  std::string dir, conninfo;
  {
    START_OR_SKIP(cluster);
    dir = cluster.Directory();
    conninfo = cluster.ConnectionString();
    EXPECT_TRUE(cluster.Error().empty());
    Conn conn = Connect(cluster);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get()) << cluster.ServerLog();
    EXPECT_EQ(Scalar(conn.get(), "SELECT 1"), "1");
    // The throw-away settings: loopback only, no Unix socket, no syncing.
    const struct {
      const char* sql;
      std::string expected;
    } settings[] = {
        {"SHOW listen_addresses", "127.0.0.1"},        {"SHOW unix_socket_directories", ""}, {"SHOW fsync", "off"},
        {"SHOW port", std::to_string(cluster.Port())}, {"SELECT current_user", "postgres"},
    };
    for (const auto& s : settings) EXPECT_EQ(Scalar(conn.get(), s.sql), s.expected) << s.sql;
    // Its files live in the temporary folder, nowhere else.
    EXPECT_TRUE(std::filesystem::exists(dir + "/data/PG_VERSION"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(PQping(conninfo.c_str()), PQPING_NO_RESPONSE);
}

// A test run without standard input: the server's log still gets its output.
TEST(PgCluster, LogsWhenStandardInputIsClosed) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto cluster = std::make_unique<kvtest::PgCluster>();
  ::dup2(saved, 0);
  ::close(saved);
  if (!cluster->Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster->Error();
  EXPECT_NE(cluster->ServerLog().find("ready to accept connections"), std::string::npos) << cluster->ServerLog();
}

TEST(PgCluster, TwoClustersRunSideBySide) {
  START_OR_SKIP(first);
  START_OR_SKIP(second);
  EXPECT_NE(first.Port(), second.Port());
  EXPECT_NE(first.Directory(), second.Directory());
  Conn a = Connect(first), b = Connect(second);
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK) << PQerrorMessage(a.get());
  ASSERT_EQ(PQstatus(b.get()), CONNECTION_OK) << PQerrorMessage(b.get());
  // A table made in one cluster does not exist in the other.
  EXPECT_EQ(Scalar(a.get(), "CREATE TABLE t AS SELECT 42 AS v; SELECT v FROM t"), "42");
  EXPECT_EQ(Scalar(b.get(), "SELECT to_regclass('t') IS NULL"), "t");
}

}  // namespace
