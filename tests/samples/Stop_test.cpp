// The sample database server as a program: SIGTERM ends it with exit status
// 0 also while a query runs that would take minutes and right after many
// clients went away. The only deadline catches hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageList.h"
#include "tests/samples/SampleProcess.h"
#include "tests/server/SocketClient.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

std::string Request(const std::string& aType, int32_t aId, const std::string& aSql = "") {
  kv::TmList list;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", aType);
  if (aType == "LOGIN") {
    list.WriteString("USERNAME", "guest");
    list.WriteString("PASSWORD", "guest");
  }
  if (!aSql.empty()) list.WriteString("SQL", aSql);
  std::string payload = list.SaveToString();
  const int32_t len = static_cast<int32_t>(payload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + payload;
}

// A recursive query that would run for minutes.
constexpr char kEndlessQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT COUNT(*) FROM c";

}  // namespace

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
    ASSERT_TRUE(querying.Send(Request("LOGIN", 1)));
    auto login = querying.ReadList();
    ASSERT_TRUE(login && login->ReadBoolean("RESULT", false)) << program.Output();
    ASSERT_TRUE(querying.Send(Request("QUERY", 2, kEndlessQuery)));

    // 200 clients log in, then all leave at once.
    std::vector<std::unique_ptr<kvtest::RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(std::make_unique<kvtest::RawClient>(port));
      ASSERT_TRUE(clients.back()->Send(Request("LOGIN", 1)));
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
