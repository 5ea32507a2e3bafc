// Closing a server while its users' workers are busy: Close returns only once
// every running and queued job of the users has ended (the finish of each
// user included), so that what those jobs use may be freed right after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql/Database.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::LoopbackServer;
using kvtest::ServerConfig;
using kvtest::WireClient;

namespace {

// An empty SQLite database file in a folder of its own, removed afterwards.
class EmptyDb {
public:
  explicit EmptyDb(const std::string& aAlias) : alias_(aAlias) {
    char folder[] = "/tmp/kv_shutdown_XXXXXX";
    folder_ = ::mkdtemp(folder) ? folder : "";
    const std::string path = folder_ + "/empty.db";
    std::ofstream(path).close();  // an empty file is an empty database
    TStringList params;
    params.Add("PATH=" + path);
    Session().AddAlias(alias_, "SQLITE", params);
  }
  ~EmptyDb() {
    Session().DeleteAlias(alias_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

private:
  std::string alias_;
  std::string folder_;
};

// What happened, in order, from any thread.
struct EventLog {
  std::mutex lock;
  std::vector<std::string> events;
  void Add(const std::string& aEvent) {
    std::lock_guard g(lock);
    events.push_back(aEvent);
  }
  bool Has(const std::string& aEvent) {
    std::lock_guard g(lock);
    return std::find(events.begin(), events.end(), aEvent) != events.end();
  }
  // The position of the event, -1 when it did not happen.
  int At(const std::string& aEvent) {
    std::lock_guard g(lock);
    auto it = std::find(events.begin(), events.end(), aEvent);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
  }
};

// A recursive query that would run for minutes.
constexpr char kEndlessQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT COUNT(*) FROM c";

// Logs c in and leaves its CLIENTMSG aCommand running on the worker (once the
// handler set aEntered).
void StartRequest(WireClient& c, const char* aCommand, const std::atomic<bool>& aEntered) {
  auto login = c.Login("alice", "wonder");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
  ASSERT_TRUE(c.Send(kvtest::RequestFrame("CLIENTMSG", 2, [&](TmList& l) { l.WriteString("COMMAND", aCommand); })));
  ASSERT_TRUE(Eventually([&] { return aEntered.load(); }));
}

class ShutdownTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<ServerConfig> {};

INSTANTIATE_TEST_SUITE_P(Models, ShutdownTest,
                         ::testing::Values(ServerConfig{tmSingleThread, true}, ServerConfig{tmThreadPooling, false},
                                           ServerConfig{tmSemiPooling, false}),
                         kvtest::ServerConfigName);

}  // namespace

// A user's request is still running when the server closes, and the user's
// finish is queued behind it: both are over when Close returns.
TEST_P(ShutdownTest, CloseWaitsForRunningAndQueuedJobs) {
  LoopbackServer s(GetParam());
  EventLog log;
  std::atomic<bool> entered{false};
  TKavlon* server = s.server.get();
  server->OnClientMsg = [&](TObject*, TkvUser*, const std::string& aCmd, const Variant&, Variant&, bool& aOk) {
    aOk = true;
    if (aCmd != "BLOCK") return;
    entered = true;
    // Runs on until the server is closing, and a little beyond.
    while (server->State() == ssListening) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    log.Add("request ended");
  };
  server->OnDisconnect = [&](TObject*, TObject*) { log.Add("user finished"); };
  s.Open();

  WireClient c(s.Port());
  ASSERT_NO_FATAL_FAILURE(StartRequest(c, "BLOCK", entered));

  server->Close();
  log.Add("closed");
  EXPECT_GE(log.At("request ended"), 0);
  EXPECT_GE(log.At("user finished"), 0);
  EXPECT_LT(log.At("request ended"), log.At("closed"));
  EXPECT_LT(log.At("user finished"), log.At("closed"));
  // Nothing of the users' work is left to run after Close.
  EXPECT_TRUE(s.AllFinished());
}

// A statement that runs for a user is interrupted when the server closes:
// Close does not wait for it to end by itself.
TEST_P(ShutdownTest, CloseInterruptsARunningStatement) {
  EmptyDb db("SHUTDOWNDB");
  LoopbackServer s(GetParam());
  EventLog log;
  std::atomic<bool> entered{false};
  TKavlon* server = s.server.get();
  server->OnClientMsg = [&](TObject*, TkvUser*, const std::string& aCmd, const Variant&, Variant&, bool& aOk) {
    aOk = true;
    if (aCmd != "QUERY") return;
    TQuery query;
    query.SetDatabaseName("SHUTDOWNDB");
    query.SQL()->SetText(kEndlessQuery);
    entered = true;
    try {
      query.Open();
      log.Add("query ran to its end");
    } catch (const Exception&) { log.Add("query interrupted"); }
  };
  s.Open();
  WireClient c(s.Port());
  ASSERT_NO_FATAL_FAILURE(StartRequest(c, "QUERY", entered));
  server->Close();
  EXPECT_TRUE(log.Has("query interrupted"));
  EXPECT_FALSE(log.Has("query ran to its end"));
}

// A worker blocked sending a large reply to a peer that reads nothing does
// not hold up the close until the send time-out.
TEST_P(ShutdownTest, CloseDoesNotWaitForAPeerThatReadsNothing) {
  LoopbackServer s(GetParam());
  s.engine->SetSendTimeOut(60000);
  // A reply of 32 MB: far more than the socket buffers hold.
  s.server->OnClientMsg = [](TObject*, TkvUser*, const std::string&, const Variant&, Variant& aResult, bool& aOk) {
    aOk = true;
    aResult = Variant(std::string(32 << 20, 'x'));
  };
  s.Open();
  WireClient c(s.Port());
  auto login = c.Login("alice", "wonder");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false));
  std::shared_ptr<TkvUser> user = s.User(0);
  ASSERT_TRUE(user);
  ASSERT_TRUE(c.Send(kvtest::RequestFrame("CLIENTMSG", 2, [](TmList& l) { l.WriteString("COMMAND", "BIG"); })));
  ASSERT_TRUE(Eventually([&] { return user->Sending(); }));
  auto closed = std::async(std::launch::async, [&] { s.server->Close(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  closed.wait();
}