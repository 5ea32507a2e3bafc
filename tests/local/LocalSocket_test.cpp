// The in-process sockets: pairing, refusals, deliveries in order and without
// blocking the sender (also a sender on the main loop sending to an end that
// delivers there), and a listening object that goes inactive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/LocalSocket.h"
#include "core/KvBase.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

std::string Text(TMemoryStream& ms) {
  return std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

template <class Fn>
std::string Raised(Fn fn) {
  try {
    fn();
  } catch (const KvException& e) { return e.what(); }
  return "";
}

// What each side received, in order.
struct Log {
  std::mutex lock;
  std::vector<std::string> items;
  void Add(const std::string& s) {
    std::lock_guard g(lock);
    items.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard g(lock);
    return items;
  }
  size_t Size() { return Get().size(); }
};

class LocalSocketTest : public kvtest::MainLoopTest {
protected:
  LocalSocketTest() {
    server.OnConnect = [this](TObject*, TLocalServerClient* c) {
      ends.push_back(c);
      serverLog.Add("connect");
    };
    server.OnDisconnect = [this](TObject*, TLocalServerClient*) { serverLog.Add("disconnect"); };
    server.OnRead = [this](TObject*, std::unique_ptr<TMemoryStream>& ms) { serverLog.Add(Text(*ms)); };
    client.OnRead = [this](TObject*, std::unique_ptr<TMemoryStream>& ms) { clientLog.Add(Text(*ms)); };
    client.OnDisconnect = [this](TObject*) { clientLog.Add("disconnect"); };
  }

  // The logs outlive the sockets, whose last notices may still come.
  Log serverLog;
  Log clientLog;
  std::vector<TLocalServerClient*> ends;  // only touched on the connecting thread
  TLocalServer server{nullptr};
  TLocalClient client{nullptr};
};

}  // namespace

TEST_F(LocalSocketTest, RefusalsAndTheirTexts) {
  EXPECT_EQ(Raised([&] { client.Connect(); }), "Remote object is not assigned");
  client.SetServer(&server);
  EXPECT_EQ(Raised([&] { client.Connect(); }), "Server is not Active");
  EXPECT_EQ(Raised([&] { client.SendBuf("x", 1); }), "Can not find remote object");
  server.SetActive(true);
  EXPECT_EQ(Raised([&] { server.SetThreading(true); }), "Can not change Threading on Active state");
  client.SetConnected(true);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(Raised([&] { client.SetThreading(true); }), "Can not change Threading on Connected state");
  client.SetConnected(false);
  client.SetThreading(true);
  EXPECT_TRUE(client.Threading());
}

// Each buffer is its own delivery, in order, both ways; a handler that keeps
// the stream has it whole after the handler returned.
TEST_F(LocalSocketTest, DeliveriesInOrderEachWhole) {
  std::mutex keptLock;
  std::vector<std::unique_ptr<TMemoryStream>> kept;
  server.OnRead = [&](TObject* Sender, std::unique_ptr<TMemoryStream>& ms) {
    serverLog.Add(Text(*ms));
    if (Text(*ms) == "keep") {
      std::lock_guard g(keptLock);
      kept.push_back(std::move(ms));
    }
  };
  server.SetActive(true);
  client.SetServer(&server);
  client.Connect();
  ASSERT_EQ(ends.size(), 1u);
  for (int i = 0; i < 50; ++i) client.SendBuf(std::to_string(i).data(), static_cast<int32_t>(std::to_string(i).size()));
  client.SendBuf("keep", 4);
  for (int i = 0; i < 50; ++i)
    ends[0]->SendBuf(std::to_string(i).data(), static_cast<int32_t>(std::to_string(i).size()));
  ASSERT_TRUE(kvtest::Eventually([&] { return serverLog.Size() == 52 && clientLog.Size() == 50; }));
  const std::vector<std::string> got = serverLog.Get();
  EXPECT_EQ(got[0], "connect");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i) + 1], std::to_string(i));
  const std::vector<std::string> back = clientLog.Get();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(back[static_cast<size_t>(i)], std::to_string(i));
  std::lock_guard g(keptLock);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Text(*kept[0]), "keep");
}

// A sender on the main loop sends several buffers to an end that delivers on
// the main loop: the sends return at once and the deliveries follow.
TEST_F(LocalSocketTest, MainLoopSenderNeverWaitsForItself) {
  server.SetActive(true);
  client.SetServer(&server);
  client.Connect();
  ASSERT_EQ(ends.size(), 1u);
  std::thread::id deliveredOn;
  client.OnRead = [&](TObject*, std::unique_ptr<TMemoryStream>& ms) {
    deliveredOn = std::this_thread::get_id();
    clientLog.Add(Text(*ms));
  };
  loop_.OnMain([&] {
    for (const char* piece : {"a", "b", "c"}) ends[0]->SendBuf(piece, 1);
    EXPECT_EQ(clientLog.Size(), 0u) << "nothing runs inside the send";
  });
  ASSERT_TRUE(kvtest::Eventually([&] { return clientLog.Size() == 3; }));
  EXPECT_EQ(clientLog.Get(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(deliveredOn, loop_.ThreadId());
}

// Going inactive disconnects every client end; the server hears of each
// before SetActive returns, the clients after.
TEST_F(LocalSocketTest, DeactivatingDisconnectsEveryClient) {
  Log secondLog;
  TLocalClient second(nullptr);
  second.OnDisconnect = [&](TObject*) { secondLog.Add("disconnect"); };
  server.SetActive(true);
  client.SetServer(&server);
  second.SetServer(&server);
  client.Connect();
  second.Connect();
  EXPECT_EQ(server.ClientCount(), 2);
  server.SetActive(false);
  const std::vector<std::string> got = serverLog.Get();
  EXPECT_EQ(got, (std::vector<std::string>{"connect", "connect", "disconnect", "disconnect"}));
  EXPECT_EQ(server.ClientCount(), 0);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(second.Connected());
  EXPECT_TRUE(kvtest::Eventually([&] { return clientLog.Size() == 1 && secondLog.Size() == 1; }));
  EXPECT_EQ(Raised([&] { client.SendBuf("x", 1); }), "Can not find remote object");
}

// A client that disconnects leaves the server's list once the server heard
// of it; the server's data arrives before the notice.
TEST_F(LocalSocketTest, ClientDisconnectReachesServerAfterData) {
  server.SetActive(true);
  client.SetServer(&server);
  client.Connect();
  client.SendBuf("last", 4);
  client.Disconnect();
  ASSERT_TRUE(kvtest::Eventually([&] { return server.ClientCount() == 0; }));
  EXPECT_EQ(serverLog.Get(), (std::vector<std::string>{"connect", "last", "disconnect"}));
  EXPECT_TRUE(kvtest::Eventually([&] { return clientLog.Size() == 1; }));
}
