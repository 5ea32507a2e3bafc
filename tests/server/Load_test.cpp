// Many clients at once over loopback TCP: each gets its own replies, in
// order and with its own values, while other clients vanish in the middle of
// their requests; the server then closes cleanly with every user finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Variant.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::LoopbackServer;
using kvtest::RequestFrame;
using kvtest::ServerConfig;
using kvtest::WireClient;

namespace {

constexpr int kClients = 200;
constexpr int kRequests = 100;
constexpr int kWindow = 10;  // requests written at once before their replies are read
constexpr int kVanishing = 20;

std::string Tag(int aClient, int aRequest) { return "c" + std::to_string(aClient) + "-r" + std::to_string(aRequest); }

// One well-behaved client: logs in, then asks kRequests requests (SVRTIME and
// CLIENTMSG echoes in turn) and checks every reply; the failures it saw.
std::string RunClient(int aPort, int aIndex, std::atomic<int>& aServed) {
  WireClient c(aPort);
  const std::string name = "user" + std::to_string(aIndex);
  auto login = c.Login(name, "pw" + name, 60s);
  if (!login) return name + ": no login reply";
  if (!login->ReadBoolean("RESULT", false)) return name + ": login refused";
  int32_t id = 1;
  for (int first = 0; first < kRequests; first += kWindow) {
    const TDateTime before = Now();
    std::string batch;
    for (int n = first; n < first + kWindow; ++n) {
      if (n % 2 == 0) {
        batch += RequestFrame("SVRTIME", id + 1 + n - first);
      } else {
        batch += RequestFrame("CLIENTMSG", id + 1 + n - first, [&](TmList& l) {
          l.WriteString("COMMAND", "ECHO");
          l.WriteArray("DATA", Variant(Tag(aIndex, n)));
        });
      }
    }
    if (!c.Send(batch)) return name + ": send failed";
    for (int n = first; n < first + kWindow; ++n) {
      auto r = c.ReadList(60s);
      ++id;
      if (!r) return name + ": no reply to " + std::to_string(id);
      if (r->ReadInteger("ID", -1) != id || !r->ReadBoolean("RESULT", false))
        return name + ": reply " + std::to_string(r->ReadInteger("ID", -1)) + " where " + std::to_string(id) +
               " was due";
      if (n % 2 == 0) {
        const double t = r->ReadDateTime("DATA", TDateTime(0)).Val;
        if (t < before.Val - 1.0 / 86400 || t > Now().Val + 1.0 / 86400) return name + ": server time off";
      } else if (!r->ReadBoolean("MSGRLT", false) ||
                 r->ReadArray("DATA", Variant::Null()).AsString() != Tag(aIndex, n)) {
        return name + ": echo of " + Tag(aIndex, n) + " came back as " +
               r->ReadArray("DATA", Variant::Null()).AsString();
      }
      ++aServed;
    }
  }
  return "";
}

// A client that logs in, writes what its socket takes at once of requests
// with large replies and half a frame, and closes without reading anything.
void Vanish(int aPort, int aIndex) {
  WireClient c(aPort);
  const std::string name = "gone" + std::to_string(aIndex);
  auto login = c.Login(name, "pw" + name);
  if (!login) return;
  std::string batch;
  for (int n = 0; n < 8; ++n)
    batch += RequestFrame("CLIENTMSG", n + 2, [&](TmList& l) {
      l.WriteString("COMMAND", "ECHO");
      l.WriteArray("DATA", Variant(std::string(200000, 'x')));
    });
  const std::string next = RequestFrame("SVRTIME", 99);
  batch += next.substr(0, next.size() / 2);
  c.SendNow(batch);
  c.Close();
}

class LoadTest : public kvtest::MainLoopTest, public ::testing::WithParamInterface<ServerConfig> {};

INSTANTIATE_TEST_SUITE_P(Models, LoadTest,
                         ::testing::Values(ServerConfig{tmThreadPooling, false}, ServerConfig{tmSingleThread, true}),
                         kvtest::ServerConfigName);

}  // namespace

TEST_P(LoadTest, ManyClientsGetTheirOwnRepliesWhileOthersVanish) {
  LoopbackServer s(GetParam());
  for (int i = 0; i < kClients; ++i) s.passwords["user" + std::to_string(i)] = "pwuser" + std::to_string(i);
  for (int i = 0; i < kVanishing; ++i) s.passwords["gone" + std::to_string(i)] = "pwgone" + std::to_string(i);
  s.Open();
  const int port = s.Port();

  std::atomic<int> served{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  threads.reserve(kClients + kVanishing);
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      try {
        failures[i] = RunClient(port, i, served);
      } catch (const std::exception& e) { failures[i] = e.what(); }
    });
  for (int i = 0; i < kVanishing; ++i)
    threads.emplace_back([&, i] {
      try {
        Vanish(port, i);
      } catch (...) {}
    });
  for (auto& t : threads) t.join();

  int failed = 0;
  for (const auto& f : failures)
    if (!f.empty() && ++failed <= 5) ADD_FAILURE() << f;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(served.load(), kClients * kRequests);

  // Everyone has gone: the server still serves a newcomer.
  EXPECT_TRUE(Eventually([&] { return s.server->UserCount() == 0; }));
  {
    WireClient late(port);
    auto login = late.Login("alice", "wonder");
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->ReadBoolean("RESULT", false));
    auto time = late.Ask("SVRTIME");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->ReadInteger("ID", -1), 2);
  }

  // Closing finishes every user; destroying frees them all.
  s.server->Close();
  EXPECT_EQ(s.engine->ConnectionCount(), 0);
  EXPECT_TRUE(Eventually([&] { return s.AllFinished(); }));
  EXPECT_EQ(s.UsersMade(), static_cast<size_t>(kClients + kVanishing + 1));
  s.server.reset();
  s.engine.reset();
  EXPECT_TRUE(Eventually([&] { return s.AllFreed(); }));
}
