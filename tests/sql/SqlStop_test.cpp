// A stop group interrupts, from another thread, the statement that runs under
// it or under a scope nested in it (SQLite's interrupt, PostgreSQL's cancel),
// and refuses later statements until it is reset.
#include "sql/SqlStop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

void AddAlias(const std::string& aAlias, const std::string& aDriver, const std::string& aParam) {
  TStringList params;
  params.Add(aParam);
  Session().AddAlias(aAlias, aDriver, params);
}

// Runs aEndless on another thread under two nested groups (a server's and a
// user's), stops the outer or the inner one, then tries a short statement
// there; what happened.
std::string StopWhileRunning(const std::string& aAlias, const std::string& aEndless, bool aStopInner = false) {
  TSqlStopGroup outer, inner;
  TSqlStopGroup& group = aStopInner ? inner : outer;
  std::atomic<bool> started{false};
  std::string outcome;
  std::thread runner([&] {
    TSqlStopGroup::TScope outerScope(&outer);
    TSqlStopGroup::TScope scope(&inner);
    TQuery query;
    query.SetDatabaseName(aAlias);
    // Connected first, so that the stop finds the endless statement under way
    // (or about to start: then the repeated interrupt catches it).
    query.SQL()->SetText("SELECT 1");
    query.Open();
    query.Close();
    query.SQL()->SetText(aEndless);
    started = true;
    try {
      query.Open();
      outcome = "ended";
    } catch (const Exception&) { outcome = "interrupted"; }
    try {
      query.Close();
      query.SQL()->SetText("SELECT 1");
      query.Open();
      outcome += ", then ran";
    } catch (const Exception&) { outcome += ", then refused"; }
  });
  kvtest::Eventually([&] { return started.load(); });
  group.Stop();
  runner.join();
  // Reset, the group runs statements again.
  group.Reset();
  TSqlStopGroup::TScope scope(&group);
  TQuery query;
  query.SetDatabaseName(aAlias);
  query.SQL()->SetText("SELECT 1");
  query.Open();
  if (query.Fields()->Fields(0)->AsInteger() != 1) outcome += ", wrong value after reset";
  query.Close();
  Session().Close();
  return outcome;
}

}  // namespace

TEST(SqlStop, InterruptsSqlite) {
  kvtest::TempDir dir;
  const std::string file = dir.File("stop.db");
  std::ofstream(file).close();  // an empty file is an empty database
  AddAlias("stoplite", "SQLITE", "PATH=" + file);
  for (bool inner : {false, true}) {
    SCOPED_TRACE(inner ? "inner" : "outer");
    EXPECT_EQ(StopWhileRunning("stoplite",
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 100000000000) SELECT COUNT(*) FROM c",
                               inner),
              "interrupted, then refused");
  }
  Session().DeleteAlias("stoplite");
}

TEST(SqlStop, CancelsPostgres) {
  kvtest::PgCluster cluster;
  if (!cluster.Running()) GTEST_SKIP() << "PostgreSQL cluster unavailable: " << cluster.Error();
  AddAlias("stoppg", "POSTGRES", "CONNECT=" + cluster.ConnectionString());
  for (bool inner : {false, true}) {
    SCOPED_TRACE(inner ? "inner" : "outer");
    EXPECT_EQ(StopWhileRunning("stoppg", "SELECT pg_sleep(600)", inner), "interrupted, then refused");
  }
  Session().DeleteAlias("stoppg");
}
