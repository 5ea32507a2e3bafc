// The sample database server as a program: SIGTERM ends it with exit status
// 0 also while a query runs that would take minutes and right after many
// clients went away; a client that goes away during its query has the query
// interrupted. The only deadlines catch hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/samples/SampleProcess.h"
#include "tests/samples/SampleWire.h"
#include "tests/server/SocketClient.h"
#include "tests/support/PgCluster.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

using kvtest::kEndlessQuery;
using kvtest::SampleRequest;

TEST(TabulonStop, SigtermWhileAQueryRunsAndClientsLeave) {
  kvtest::TempDir dir;
  const std::string aliases = dir.File("aliases.ini");
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << KAVLON_DEMO_DB << "\n";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kvtest::SampleProcess program(KAVLON_TABULON_EXE, {"--port", "0", "--open-login", "--aliases", aliases});
    const int port = program.Port();
    ASSERT_GT(port, 0) << program.Output();

    kvtest::RawClient querying(port);
    ASSERT_TRUE(querying.Send(SampleRequest("LOGIN", 1, "guest", "guest")));
    auto login = querying.ReadList();
    ASSERT_TRUE(login && login->ReadBoolean("RESULT", false)) << program.Output();
    ASSERT_TRUE(querying.Send(SampleRequest("QUERY", 2, "", "", kEndlessQuery)));

    // 200 clients log in, then all leave at once.
    std::vector<std::unique_ptr<kvtest::RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<kvtest::RawClient>(port));
      ASSERT_TRUE(clients.back()->Send(SampleRequest("LOGIN", 1, "guest", "guest")));
    }
    for (auto& c : clients) ASSERT_TRUE(c->ReadList()) << program.Output();
    clients.clear();

    program.Signal(SIGTERM);
    std::optional<int> status = program.WaitExit(30s);
    ASSERT_TRUE(status) << "the program did not end\n" << program.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << program.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.Output();
  }
}

// A signal that comes right after the server started listening (before the
// program's loop took over from the library's) still ends it cleanly.
TEST(TabulonStop, SigtermRightAfterTheStart) {
  kvtest::TempDir dir;
  const std::string aliases = dir.File("aliases.ini");
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << KAVLON_DEMO_DB << "\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kvtest::SampleProcess program(KAVLON_TABULON_EXE, {"--port", "0", "--open-login", "--aliases", aliases});
    ASSERT_GT(program.Port(), 0) << program.Output();
    program.Signal(SIGTERM);
    std::optional<int> status = program.WaitExit(30s);
    ASSERT_TRUE(status) << "the program did not end\n" << program.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << program.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.Output();
  }
}

// A client that goes away while its query runs has the query interrupted at
// once (the server's log tells its failure), on SQLite and on PostgreSQL; the
// server goes on serving others.
TEST(TabulonStop, DroppedClientsQueryIsInterrupted) {
  kvtest::PgCluster cluster;
  struct Case {
    std::string name;
    std::string alias;
    std::string query;
  };
  std::vector<Case> cases = {{"sqlite", "DRIVER=SQLITE\nPATH=" KAVLON_DEMO_DB, kEndlessQuery}};
  if (cluster.Running())
    cases.push_back({"postgres", "DRIVER=POSTGRES\nCONNECT=" + cluster.ConnectionString(), "select pg_sleep(600)"});
  else std::cerr << "PostgreSQL cluster unavailable: " << cluster.Error() << "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string aliases = dir.File("aliases.ini");
    std::ofstream(aliases) << "[DBDEMOS]\n" << c.alias << "\n";
    kvtest::SampleProcess program(KAVLON_TABULON_EXE, {"--port", "0", "--open-login", "--aliases", aliases});
    const int port = program.Port();
    ASSERT_GT(port, 0) << program.Output();
    {
      kvtest::RawClient querying(port);
      ASSERT_TRUE(querying.Send(SampleRequest("LOGIN", 1, "guest", "guest")));
      auto login = querying.ReadList();
      ASSERT_TRUE(login && login->ReadBoolean("RESULT", false)) << program.Output();
      ASSERT_TRUE(querying.Send(SampleRequest("QUERY", 2, "", "", c.query)));
    }  // the client goes away (its request is read before its close)
    // Without the interrupt the query would run for minutes.
    EXPECT_TRUE(program.WaitFor(": QUERY: ", 60s)) << program.Output();
    kvtest::RawClient next(port);
    ASSERT_TRUE(next.Send(SampleRequest("LOGIN", 1, "next", "next")));
    auto nextLogin = next.ReadList();
    EXPECT_TRUE(nextLogin && nextLogin->ReadBoolean("RESULT", false)) << program.Output();
  }
}
