/*
 * Checks a session that runs each call on the thread that hands it over, under a lock that lets
 * one call run at a time. The tests look for overlap between four threads, check that the passed
 * data is freed even when a method throws or is missing, and let the main thread wait for the lock
 * while its holder needs the main thread.
 */
#include "core/SingleSessionWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "tests/core/WorkTestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::Gate;
using kvtest::Tracked;

TEST(SingleSession, CallsOfAllUsersRunOneAtATimeOnTheCallersThread) {
  TSingleSession session;
  std::atomic<int> inside{0}, most{0}, wrongThread{0}, calls{0};
  int owners[4];
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u)
    users.emplace_back([&, u] {
      const auto me = std::this_thread::get_id();
      for (int i = 0; i < 200; ++i) {
        // The counter now would reach 2 if two calls overlapped, and the yield gives another
        // thread the chance. wrongThread also counts a first argument that is not null.
        auto method = [&](TObject* t, const Variant&, TObject*) {
          int now = ++inside;
          most = std::max(most.load(), now);
          if (std::this_thread::get_id() != me || t != nullptr) ++wrongThread;
          std::this_thread::yield();
          --inside;
          ++calls;
        };
        // Odd i goes through AddRequest and even i through AddRequestSync, so each user makes 100
        // calls of each kind.
        if (i % 2) session.AddRequest(&owners[u], method, Variant(i), new Tracked, true);
        else session.AddRequestSync(&owners[u], method, Variant(i), new Tracked, true);
      }
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(calls.load(), 800);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(SingleSession, FailingOrMissingMethodsAreDiscardedAndLeaveTheLockFree) {
  TSingleSession session;
  EXPECT_NO_THROW(session.AddRequest(
      nullptr, [](TObject*, const Variant&, TObject*) { throw std::runtime_error("boom"); }, Variant(), new Tracked,
      true));
  EXPECT_NO_THROW(session.AddRequest(nullptr, {}, Variant(), new Tracked, true));
  EXPECT_EQ(Tracked::live.load(), 0);
  // Another thread still gets the lock.
  bool ran = false;
  std::thread([&] {
    session.AddRequest(
        nullptr, [&](TObject*, const Variant&, TObject*) { ran = true; }, Variant(), nullptr, false);
  }).join();
  EXPECT_TRUE(ran);
}

TEST(SingleSession, MainThreadWaitingForTheLockServesTheHoldersSynchronize) {
  kvtest::MainLoop loop;
  Gate holding;
  std::atomic<bool> mainRan{false};
  TSingleSession session;
  // A call on another thread holds the model's lock and needs the main
  // thread, which is waiting for that lock with a call of its own.
  auto holder = std::async(std::launch::async, [&] {
    session.AddRequest(
        nullptr,
        [&](TObject*, const Variant&, TObject*) {
          holding.Pass();
          std::this_thread::sleep_for(20ms);  // let the main thread reach the lock
          Application().Synchronize([] {});
        },
        Variant(), nullptr, false);
  });
  ASSERT_TRUE(holding.WaitArrived(1));
  Application().Post([&] {
    session.AddRequest(
        nullptr, [&](TObject*, const Variant&, TObject*) { mainRan = true; }, Variant(), nullptr, false);
  });
  // Opened after the post, so the main thread's call is already queued while the holder is inside
  // its own. If waiting for the lock did not serve Synchronize, the two threads would block each
  // other and the wait below would time out.
  holding.Open();
  ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return mainRan.load(); }));
}
