// Idle time-outs over the fake engine: the per-user timer, the daemon's sweep,
// and servers destroyed while their timers and daemon run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/Timeouts.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits (bounded) until aDone holds; the result is aDone().
template <class F>
bool Eventually(F aDone, milliseconds aLimit = milliseconds(8000)) {
  const auto deadline = Clock::now() + aLimit;
  while (!aDone() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  return aDone();
}

// A ping text payload (kind 13) as the client sends it.
std::string Ping() {
  std::string p;
  const int32_t kind = 13, length = 6;
  p.append(reinterpret_cast<const char*>(&kind), 4);
  p.append(reinterpret_cast<const char*>(&length), 4);
  p += "^PING^";
  return kvtest::Frame(p);
}

// LOGIN as the fake kinds serve it; SVRTIME blocks until released, so that
// its user stays busy meanwhile.
class BlockingKinds : public kvtest::FakeKinds {
public:
  void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) override {
    if (aKind != rkServerTime) return FakeKinds::Execute(aUser, aKind, aList);
    std::unique_lock lock(mx_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mx_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mx_);
    released_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mx_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class IdleTimer : public kvtest::ServerTest {
protected:
  void Open(uint32_t aIdle, TKvServerOptions aOptions = {}) {
    server.Clock = nullptr;  // last-request times from the real clock
    server.RequestKinds = &kinds;
    server.SetOptions(aOptions);
    server.ConnectProp()->SetIdleTimeout(aIdle);
    server.Open();
  }
  // A busy request of aUser, running on a thread of its own until Release.
  std::future<void> Busy(const std::shared_ptr<TkvUser>& aUser) {
    auto done = std::async(std::launch::async, [this, aUser] { engine.Feed(aUser.get(), kvtest::Request("SVRTIME")); });
    kinds.WaitEntered();
    return done;
  }
  BlockingKinds kinds;
};

TEST_F(IdleTimer, OnlyWithATimeOutAndWithoutDaemonMode) {
  struct Case {
    uint32_t idle;
    bool daemon;
    bool timer;
  };
  for (const Case& k : {Case{0, false, false}, Case{5, false, true}, Case{5, true, false}}) {
    SCOPED_TRACE(testing::Message() << k.idle << " " << k.daemon);
    server.Close();
    Open(k.idle, k.daemon ? TKvServerOptions{soDaemonTimeout} : TKvServerOptions{});
    auto user = LoggedIn();
    EXPECT_EQ(user->IdleTimer() != nullptr, k.timer);
    if (user->IdleTimer()) {
      EXPECT_EQ(user->IdleTimer()->TimeOut(), 5000);
      EXPECT_FALSE(user->IdleTimer()->Ended());
      EXPECT_TRUE(user->WaitingFinish(false, true));  // a running timer keeps the user
    }
    user->Disconnect();
    if (k.timer) {
      EXPECT_TRUE(Eventually([&] { return user->IdleTimer()->Ended(); }));
    }
  }
}

TEST_F(IdleTimer, AnIdleUserIsDroppedNoEarlierThanTheTimeOut) {
  Open(1);
  auto user = LoggedIn();
  const auto start = Clock::now();
  user->ResetIdleTime(false);
  ASSERT_TRUE(Eventually([&] { return engine.Closed(user.get()); }));
  EXPECT_GE(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(Eventually([&] { return user->IdleTimer()->Ended(); }));
}

TEST_F(IdleTimer, PingsKeepTheConnectionOnlyWhenTheyResetTheCount) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    server.Close();
    server.ConnectProp()->SetResetIdleTimeOnPing(reset);
    Open(1);
    auto user = LoggedIn();
    // Pings every 20 ms, for longer than the limit when they reset the count
    // and until the drop when they do not: only a test thread stalled for
    // the whole second could make the first case fail.
    const auto until = Clock::now() + milliseconds(reset ? 1800 : 60000);
    while (Clock::now() < until && !engine.Closed(user.get())) {
      engine.Feed(user.get(), Ping());
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(engine.Closed(user.get()), !reset);
  }
}

TEST_F(IdleTimer, ABusyUserIsNotDroppedUntilItsRequestEnds) {
  Open(1);
  auto user = LoggedIn();
  auto request = Busy(user);
  std::this_thread::sleep_for(milliseconds(1800));
  EXPECT_FALSE(engine.Closed(user.get()));
  kinds.Release();
  request.get();
  EXPECT_TRUE(Eventually([&] { return engine.Closed(user.get()); }));
}

TEST_F(IdleTimer, CallbackThatClearsDoneCountsAgainAndNewLimitsApply) {
  Open(0);
  auto user = LoggedIn();
  std::mutex mx;
  std::vector<Clock::time_point> calls;
  TObject* sender = nullptr;
  const auto start = Clock::now();
  auto timer = TTimeOutManager::Default().RequestExternal(user.get(), 1, [&](TObject* s, bool& aDone) {
    std::lock_guard lock(mx);
    sender = s;
    calls.push_back(Clock::now());
    aDone = calls.size() >= 2;
  });
  timer->ResetTimeout(2);  // the running count goes on against the new limit
  ASSERT_TRUE(Eventually([&] { return timer->Ended(); }));
  std::lock_guard lock(mx);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(sender, timer.get());
  EXPECT_GE(calls[0] - start, milliseconds(2000));
  EXPECT_GE(calls[1] - calls[0], milliseconds(2000));
  EXPECT_FALSE(engine.Closed(user.get()));  // the callback decides, not the timer
}

TEST_F(IdleTimer, StopEndsTheTimerAtOnceAndOnlyUsersGetTimers) {
  Open(0);
  auto user = LoggedIn();
  bool called = false;
  auto timer = TTimeOutManager::Default().RequestExternal(user.get(), 1, [&](TObject*, bool&) { called = true; });
  timer->Stop();
  timer->WaitFor();
  EXPECT_TRUE(timer->Ended());
  EXPECT_FALSE(called);

  TObject other;
  EXPECT_THROW(TTimeOutManager::Default().RequestExternal(&other, 1, nullptr), EInvalidCast);
}

class Daemon : public IdleTimer {};

TEST_F(Daemon, SweepDropsIdleUsersButNotBusyOnes) {
  server.RequestKinds = &kinds;
  server.SetOptions({soDaemonTimeout});
  server.ConnectProp()->SetIdleTimeout(10);
  server.Open();
  TkvTimeoutDaemon* daemon = server.TimeoutDaemon();
  EXPECT_TRUE(daemon->Enabled());
  EXPECT_DOUBLE_EQ(daemon->CheckInterval(), 7.0);
  auto idle = LoggedIn("idle"), busy = LoggedIn("busy"), fresh = LoggedIn("fresh");
  auto request = Busy(busy);
  Advance(11);
  fresh->SetLastRequest(server.NowTime());
  daemon->Execute();
  EXPECT_TRUE(engine.Closed(idle.get()));
  EXPECT_FALSE(engine.Closed(busy.get()));
  EXPECT_FALSE(engine.Closed(fresh.get()));
  kinds.Release();
  request.get();

  // A time-out of 0 sweeps nothing.
  server.ConnectProp()->SetIdleTimeout(0);
  Advance(100);
  daemon->Execute();
  EXPECT_FALSE(engine.Closed(fresh.get()));
}

TEST_F(Daemon, ClosingLeavesADisabledThreadUntilTheNextOpen) {
  Open(30, {soDaemonTimeout});
  TkvTimeoutDaemon* daemon = server.TimeoutDaemon();
  EXPECT_TRUE(daemon->Running());
  EXPECT_TRUE(daemon->Enabled());
  server.Close();
  EXPECT_TRUE(daemon->Running());
  EXPECT_FALSE(daemon->Enabled());
  server.Open();
  EXPECT_TRUE(daemon->Enabled());
  daemon->StopDaemon();
  EXPECT_FALSE(daemon->Running());
}

TEST_F(Daemon, DropsAnIdleUserOnItsOwn) {
  Open(1, {soDaemonTimeout});
  auto user = LoggedIn();
  EXPECT_EQ(user->IdleTimer(), nullptr);
  const auto start = Clock::now();
  ASSERT_TRUE(Eventually([&] { return engine.Closed(user.get()); }));
  EXPECT_GE(Clock::now() - start, milliseconds(900));
}

// Users outlive the server here (the engine holds them): destroying the
// server must have ended their timers and the daemon, so nothing is left
// running against a server that is gone.
TEST(IdleTimerLifetime, DestroyingAServerJoinsTimersAndDaemon) {
  for (bool daemonMode : {false, true}) {
    SCOPED_TRACE(daemonMode);
    kvtest::FakeEngine engine;
    std::vector<std::shared_ptr<TkvUser>> users;
    {
      TKavlon server(nullptr);
      kvtest::FakeKinds kinds;
      server.RequestKinds = &kinds;
      server.SetEngine(&engine);
      server.SetOptions(daemonMode ? TKvServerOptions{soDaemonTimeout} : TKvServerOptions{});
      server.ConnectProp()->SetIdleTimeout(1);
      server.Open();
      for (int i = 0; i < 4; ++i) {
        auto u = engine.Accept();
        u->Options()->Include(nusLoggedIn);
        server.AddUser(u.get());
        users.push_back(u);
      }
      if (!daemonMode) users[1]->ResetIdleTimeout(2);
      std::this_thread::sleep_for(milliseconds(300));
    }
    for (const auto& u : users) {
      EXPECT_EQ(u->Server(), nullptr);
      if (TTimeOutThread* t = u->IdleTimer()) { EXPECT_TRUE(t->Ended()); }
    }
    users.clear();
    engine.DropConnections();
  }
}

}  // namespace
}  // namespace kv
