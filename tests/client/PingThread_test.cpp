// The ping thread on its own (short ticks), and pinging through a request.
#include "client/PingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/ClientSockel.h"
#include "platform/app/Application.h"
#include "tests/client/ScriptedServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::ScriptedServer;

namespace {

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PingLoopTest : public kvtest::MainLoopTest {
protected:
  std::atomic<int> pings_{0}, timeouts_{0};
  std::atomic<bool> timeoutOnMain_{false};
  // Set: every ping is answered at once, as by a peer that is always there.
  std::atomic<TkvIntervalPingThread*> answering_{nullptr};
  std::unique_ptr<TkvIntervalPingThread> Make(uint32_t intervalMs, uint32_t tickMs) {
    return std::make_unique<TkvIntervalPingThread>(
        [this](TObject*) {
          ++pings_;
          if (TkvIntervalPingThread* ping = answering_.load()) ping->NotifyPong();
        },
        [this](TObject*) {
          timeoutOnMain_ = Application().IsMainThread();
          ++timeouts_;
        },
        intervalMs, tickMs);
  }
};

}  // namespace

TEST_F(PingLoopTest, PingsEveryIntervalAndTimesOutWithoutPong) {
  // Interval 40 ms, ticks of 10: pings after 50 ms, then every 50 ms; no pong
  // for more than 80 ms ends the loop at 90 ms with one time-out on the main thread.
  auto ping = Make(40, 10);
  ASSERT_TRUE(Eventually([&] { return ping->Finished(); }));
  ASSERT_TRUE(Eventually([&] { return timeouts_ == 1; }));
  EXPECT_TRUE(ping->TimedOutFlag());
  EXPECT_TRUE(timeoutOnMain_);
  EXPECT_EQ(pings_, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(timeouts_, 1);
  EXPECT_EQ(pings_, 1);
}

TEST_F(PingLoopTest, PongsKeepItAliveAndResetsOnlyPostponePings) {
  // Every ping answered: pings go on, no time-out.
  auto ping = Make(40, 10);
  answering_ = ping.get();
  ASSERT_TRUE(Eventually([&] { return pings_ >= 4; }));
  answering_ = nullptr;
  ping->Stop(30000);
  EXPECT_EQ(timeouts_, 0);

  // Steady resets without pongs: no further ping, and the time-out still
  // comes. A ping needs 40 ticks without a reset, so only a test thread
  // stalled for 400 ms could let one through.
  pings_ = 0;
  ping = Make(400, 10);
  while (!ping->Finished()) {
    ping->ResetPing();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(pings_, 0);
  EXPECT_TRUE(Eventually([&] { return timeouts_ == 1; }));
}

TEST_F(PingLoopTest, StopEndsTheLoopWithoutTimeOut) {
  // Ticks of a minute: only a stop that wakes the sleeping loop ends it
  // within the stop's wait.
  auto ping = Make(120000, 60000);
  ping->Stop(30000);
  EXPECT_TRUE(ping->Finished());
  ping.reset();
  EXPECT_EQ(timeouts_, 0);
  EXPECT_EQ(pings_, 0);
}

TEST_F(PingLoopTest, TheTimeOutHandlerMayFreeItsThread) {
  // The handler runs on the main thread while the ping thread waits for it;
  // freeing the object there must neither wait for nor lose the thread.
  std::unique_ptr<TkvIntervalPingThread> ping;
  std::mutex lock;
  std::atomic<bool> freed{false};
  {
    std::lock_guard hold(lock);
    ping = std::make_unique<TkvIntervalPingThread>(
        nullptr,
        [&](TObject* sender) {
          std::lock_guard inner(lock);
          EXPECT_EQ(sender, ping.get());
          ping.reset();
          freed = true;
        },
        20, 5);
  }
  EXPECT_TRUE(Eventually([&] { return freed.load(); }, 2s));
}

// ---- through a request ----

namespace {

class RequestPingTest : public kvtest::MainLoopTest {
protected:
  void SetUp() override {
    engine_ = std::make_unique<TClientSockel>(nullptr);
    request_ = std::make_unique<TRequest>(nullptr);
    request_->SetClientEngine(engine_.get());
    request_->ConnectProp()->SetHost("127.0.0.1");
    request_->ConnectProp()->SetPort(static_cast<uint32_t>(server_.Port()));
    request_->SetWaitCursor(0);
    request_->SetPingInterval(1);
  }
  void TearDown() override {
    request_.reset();
    engine_.reset();
  }
  int Pings() {
    int n = 0;
    for (const std::string& p : server_.RawPayloads())
      if (p == std::string("\x0D\0\0\0\x06\0\0\0^PING^", 14)) ++n;
    return n;
  }

  ScriptedServer server_;
  std::unique_ptr<TClientSockel> engine_;
  std::unique_ptr<TRequest> request_;
};

}  // namespace

TEST_F(RequestPingTest, PongsKeepTheLinkAndTheirLackClosesIt) {
  std::atomic<bool> answer{true};
  server_.SetRawScript([&](TCustomSocket* c, const std::string&) {
    if (answer) ScriptedServer::SendPong(c, 77);
  });
  std::atomic<int> timeouts{0};
  std::atomic<TObject*> sender{nullptr};
  TObject* pingThread = nullptr;
  request_->OnPingTimeout = [&](TObject* s) {
    sender = s;
    ++timeouts;
  };
  ASSERT_TRUE(request_->Open(true));
  pingThread = request_->PingThread();
  ASSERT_NE(pingThread, nullptr);
  EXPECT_EQ(request_->ServerVersion(), -1);

  // Pongs: two pings answered, the link stands and the server's version is known.
  ASSERT_TRUE(Eventually([&] { return Pings() >= 2 && request_->ServerVersion() == 77; }, 30s));
  EXPECT_TRUE(request_->GetConnected());
  EXPECT_EQ(timeouts, 0);

  // No more pongs: closed after about twice the interval.
  answer = false;
  ASSERT_TRUE(Eventually([&] { return timeouts == 1; }, 30s));
  EXPECT_EQ(sender.load(), pingThread) << "the ping thread is the sender";
  EXPECT_FALSE(request_->GetConnected());
  EXPECT_EQ(request_->PingThread(), nullptr);
}

TEST_F(RequestPingTest, NoPingWhileARequestRunsAndTheTimeOutEndsIt) {
  // A request that lasts longer than twice the interval ends in a ping time-out.
  server_.SetScript([](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") ScriptedServer::AcceptLogin(c, r);
  });
  std::atomic<int> timeouts{0};
  request_->OnPingTimeout = [&](TObject*) { ++timeouts; };
  request_->SetTimeOut(10);
  ASSERT_TRUE(request_->Open(true));
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  {
    TRequestScope scope(*request_);
    TmList& list = *request_->RequestList();
    list.Clear();
    const int32_t id = request_->NewID();
    list.WriteInteger("ID", id);
    list.WriteString("TYPE", "SLOW");
    ok = request_->SendAndWait(nullptr, id, 0);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ok);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s) << "ended by the ping time-out, not by the request's";
  EXPECT_EQ(Pings(), 0);
  EXPECT_TRUE(Eventually([&] { return timeouts == 1; }));
  EXPECT_FALSE(request_->GetConnected());
}
