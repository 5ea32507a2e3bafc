// Finished connections: parking, the sweep rules with an injected clock, and
// destroying an open server under every thread model.
#include <gtest/gtest.h>

#include <thread>

#include "core/KvParams.h"
#include "platform/app/Threads.h"
#include "server/ServerProps.h"
#include "tests/server/ServerTestSupport.h"

namespace kv {
namespace {

class Sweeping : public kvtest::ServerTest {
protected:
  void SetUp() override {
    server.OnSweep = [this](TObject*) { ++sweeps; };
    server.Open();
  }
  void TearDown() override { server.OnSweep = nullptr; }
  // n logged-in users whose connections have ended.
  std::vector<std::weak_ptr<TkvUser>> Finish(int n) {
    std::vector<std::weak_ptr<TkvUser>> out;
    for (int i = 0; i < n; ++i) {
      auto u = LoggedIn("u" + std::to_string(i));
      u->Disconnect();
      out.push_back(u);
    }
    engine.DropConnections();
    return out;
  }
  int Calls(int n) {
    int swept = 0;
    for (int i = 0; i < n; ++i) swept += server.CheckDummy() ? 1 : 0;
    return swept;
  }
  int sweeps = 0;
};

TEST_F(Sweeping, SeventeenthCallSweepsOldEntriesOnceFortyFiveWait) {
  auto users = Finish(45);
  EXPECT_EQ(server.DummyCount(false), 45);
  Advance(31);
  EXPECT_EQ(Calls(16), 0);
  EXPECT_EQ(server.DummyCount(false), 45);
  EXPECT_EQ(Calls(1), 1);
  EXPECT_EQ(server.DummyCount(false), 0);
  EXPECT_EQ(sweeps, 1);
  for (auto& w : users) EXPECT_TRUE(w.expired());  // the server's references went
}

TEST_F(Sweeping, FewerThanFortyFiveOrYoungerThanThirtySecondsStay) {
  Finish(44);
  Advance(31);
  EXPECT_EQ(Calls(17), 0);
  EXPECT_EQ(server.DummyCount(false), 44);
  Finish(1);
  EXPECT_EQ(Calls(1), 1);                  // the counter stayed: the next call checks again
  EXPECT_EQ(server.DummyCount(false), 1);  // the one finished just now is young

  Finish(44);
  server.ResetDummyCounter();
  Advance(29);
  EXPECT_EQ(Calls(17), 1);
  EXPECT_EQ(server.DummyCount(false), 45);
}

TEST_F(Sweeping, WaitingUsersAreKeptUnlessForced) {
  auto users = Finish(3);
  auto busy = users[1].lock();
  busy->NeedStop()->Lock();
  busy->NeedStop()->SetNeedStop(true);
  busy->NeedStop()->UnLock();
  busy.reset();
  Advance(60);
  server.Sweep(0, false);
  EXPECT_EQ(server.DummyCount(false), 1);
  EXPECT_FALSE(users[1].expired());
  server.Sweep(0, true);
  EXPECT_EQ(server.DummyCount(false), 0);
  EXPECT_TRUE(users[1].expired());
  EXPECT_EQ(sweeps, 2);
}

TEST_F(Sweeping, SweepByAge) {
  Finish(2);
  Advance(20);
  Finish(1);
  server.Sweep(10, false);
  EXPECT_EQ(server.DummyCount(false), 1);
}

TEST_F(Sweeping, SweepOptions) {
  server.SetSweepOption(swoNone);
  Finish(2);
  EXPECT_EQ(server.DummyCount(false), 0);

  server.SetSweepOption(swoCustom);
  Finish(50);
  Advance(60);
  for (int i = 0; i < 40; ++i) {  // the connect path does not sweep
    auto guest = engine.Accept();
    engine.Feed(guest.get(), kvtest::Request("SHAKHAND"));
  }
  EXPECT_EQ(server.DummyCount(false), 50);
  server.Sweep(0, false);
  EXPECT_EQ(server.DummyCount(false), 0);

  server.SetSweepOption(swoDisconnect);
  server.SetDummySize(2);
  server.ResetDummyCounter();
  Finish(3);  // three calls: the counter reaches 2, then fewer than 3 wait
  EXPECT_EQ(server.DummyCount(false), 3);
  Advance(60);
  Finish(1);  // the fourth call sweeps the three old ones
  EXPECT_EQ(server.DummyCount(false), 1);
}

TEST_F(Sweeping, DummySizeZeroFreesAtOnce) {
  server.SetDummySize(0);
  auto users = Finish(2);
  EXPECT_EQ(server.DummyCount(false), 0);
  for (auto& w : users) EXPECT_TRUE(w.expired());
}

TEST_F(Sweeping, ConnectionsBeforeLoginSweepOnConnect) {
  Finish(45);
  Advance(31);
  for (int i = 0; i < 17; ++i) {
    auto guest = engine.Accept();
    engine.Feed(guest.get(), kvtest::Request("SHAKHAND"));  // parsed, not logged in
  }
  EXPECT_EQ(server.DummyCount(false), 0);
}

// Destroying an open server with users, queued work and running work is
// clean for every thread model (the sanitizers watch).
class Destroying : public ::testing::TestWithParam<TkvThreadModel> {};

TEST_P(Destroying, OpenServerWithUsersAndQueuedWork) {
  auto engine = std::make_unique<kvtest::FakeEngine>();
  auto server = std::make_unique<TKavlon>(nullptr);
  server->SetEngine(engine.get());
  server->SetOptions({});
  server->ConnectProp()->SetThreadModel(GetParam());
  server->Open();
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<TkvUser>> users;
  std::vector<std::weak_ptr<TkvUser>> gone;
  for (int i = 0; i < 4; ++i) {
    auto u = engine->Accept();
    u->UserInfo().UserName = "u" + std::to_string(i);
    u->Options()->Include(nusLoggedIn);
    server->AddUser(u.get());
    for (int j = 0; j < 3; ++j) {
      server->ThrowWork(
          [&ran](TObject*, const Variant&, TObject*) {
            Sleep(2);
            ++ran;
          },
          u.get(), Variant(), nullptr, false);
      u->SendThreadServerMsg("NOTE", Variant(j), 0);
    }
    users.push_back(u);
    gone.push_back(u);
  }
  users[0]->Disconnect();
  users.clear();
  server.reset();
  engine.reset();
  // Every user is freed once the server and the engine are gone.
  for (auto& w : gone) EXPECT_TRUE(w.expired());
  if (GetParam() == tmSingleSession) {
    EXPECT_EQ(ran.load(), 12);  // ran inline
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadModels, Destroying,
                         ::testing::Values(tmSingleSession, tmSingleThread, tmThreadPooling, tmSemiPooling));

// A user destroyed on another thread while the server goes: the server waits
// until the user is done with it instead of being freed under it.
TEST(DestroyingRace, UserDestroyedWhileTheServerGoes) {
  auto engine = std::make_unique<kvtest::FakeEngine>();
  auto server = std::make_unique<TKavlon>(nullptr);
  server->SetEngine(engine.get());
  server->SetOptions({});
  server->Open();
  std::atomic<bool> inside{false};
  std::atomic<bool> serverGone{false};
  std::atomic<bool> goneDuringHandler{false};
  auto* insideP = &inside;
  auto* goneP = &serverGone;
  auto* seenP = &goneDuringHandler;
  server->OnUserDestroy = [insideP, goneP, seenP](TObject*, TObject*) {
    insideP->store(true);
    Sleep(150);
    seenP->store(goneP->load());
  };
  auto user = engine->Accept();
  user->Options()->Include(nusLoggedIn);  // logged in, not listed
  engine->DropConnections();
  std::thread other([u = std::move(user)]() mutable { u.reset(); });
  while (!inside.load()) std::this_thread::yield();
  server.reset();
  serverGone.store(true);
  other.join();
  EXPECT_FALSE(goneDuringHandler.load());
  engine.reset();
}

}  // namespace
}  // namespace kv
