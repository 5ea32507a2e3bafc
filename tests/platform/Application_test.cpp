#include "platform/app/Application.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Dialogs.h"
#include "platform/app/Threads.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/ScriptedDialogs.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::MainLoop;
using kvtest::MainLoopTest;

namespace {

// Polls cond (from a thread that is not the main thread) for up to 5 s.
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST_F(MainLoopTest, PostedWorkRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread other([&] {
    for (int i = 0; i < 100; ++i)
      Application().Post([&, i] {
        if (!Application().IsMainThread()) allOnMain = false;
        order.push_back(i);
      });
  });
  other.join();
  loop_.Flush();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(Application().MainThreadId(), loop_.ThreadId());
  EXPECT_FALSE(Application().IsMainThread());
}

TEST_F(MainLoopTest, SynchronizeRunsOnTheMainThreadAndCarriesExceptionsBack) {
  std::thread::id ranOn;
  Application().Synchronize([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, loop_.ThreadId());

  try {
    Application().Synchronize([] { throw EConvertError("bad value"); });
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) { EXPECT_EQ(e.Message(), "bad value"); }
  // The loop survived the exception.
  int value = 0;
  Application().Synchronize([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST_F(MainLoopTest, SynchronizeOnTheMainThreadRunsInline) {
  std::vector<int> steps;
  loop_.OnMain([&] {
    Application().Post([&] { steps.push_back(99); });  // must not run in between
    Application().Synchronize([&] { steps.push_back(1); });
    steps.push_back(2);
    EXPECT_FALSE(Application().CheckSynchronize());  // nothing waits
  });
  loop_.Flush();
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 99}));
}

TEST(Application, SynchronizeOrRunWithoutALoopRunsOnTheCallerAndStartsNone) {
  { MainLoop settle; }  // whatever ran before, no loop runs now
  std::thread::id ranOn;
  std::thread worker([&] { Application().SynchronizeOrRun([&] { ranOn = std::this_thread::get_id(); }); });
  const std::thread::id workerId = worker.get_id();
  worker.join();
  EXPECT_EQ(ranOn, workerId);
  EXPECT_FALSE(Application().Running());
}

// A program that never calls Run: the library runs the loop on a thread of
// its own, which a later Run takes over without losing or doubling work.
TEST(Application, WithoutRunTheLibraryRunsTheLoopUntilRunTakesItOver) {
  { MainLoop settle; }
  ASSERT_FALSE(Application().Running());
  std::thread::id ranOn;
  std::thread([&] {
    Application().Synchronize([&] {
      ranOn = std::this_thread::get_id();
      EXPECT_TRUE(Application().IsMainThread());
      std::thread::id nestedOn;
      Application().Synchronize([&] { nestedOn = std::this_thread::get_id(); });  // inline
      EXPECT_EQ(nestedOn, ranOn);
      EXPECT_THROW(Application().Run(), EInvalidOperation);  // a handler cannot take the loop
    });
  }).join();
  EXPECT_TRUE(Application().RunningOwnThread());
  EXPECT_EQ(ranOn, Application().MainThreadId());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(Application().IsMainThread());

  // The library's thread is held in a handler with work queued behind it
  // while Run claims the loop.
  std::promise<void> gate;
  std::shared_future<void> gated = gate.get_future().share();
  Application().Post([gated] { gated.wait(); });
  constexpr int kItems = 1000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto item = [&](int i) {
    if (inside++ != 0) overlap = true;
    order.push_back(i);
    threads.push_back(std::this_thread::get_id());
    --inside;
  };
  for (int i = 0; i < kItems / 2; ++i) Application().Post([&item, i] { item(i); });
  ASSERT_TRUE(Application().Terminated());  // left so by the loop above
  std::optional<MainLoop> loop;
  std::thread opener([&] { loop.emplace(); });
  ASSERT_TRUE(Eventually([] { return !Application().Terminated(); }));  // Run claimed the loop
  for (int i = kItems / 2; i < kItems; ++i) Application().Post([&item, i] { item(i); });
  gate.set_value();
  opener.join();
  loop->Flush();
  EXPECT_FALSE(Application().RunningOwnThread());
  EXPECT_EQ(Application().MainThreadId(), loop->ThreadId());
  ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(threads.back(), loop->ThreadId());
  loop.reset();
  EXPECT_FALSE(Application().Running());
}

// A window program claims the loop for its GUI thread before anything needs
// one: it takes over from the library's own thread, no such thread starts
// again, the toolkit's dispatcher runs the handlers by stepping the context,
// and a later Run on that thread runs the loop until Terminate.
TEST(Application, ClaimMakesTheCallerTheMainThreadUntilRunTakesOver) {
  { MainLoop settle; }
  Application().Post([] {});
  ASSERT_TRUE(Eventually([] { return Application().RunningOwnThread(); }));
  std::atomic<bool> claimed{false};
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread gui([&] {
    Application().Claim();
    Application().Claim();  // again on the same thread: nothing changes
    EXPECT_TRUE(Application().Claimed());
    EXPECT_TRUE(Application().IsMainThread());
    EXPECT_TRUE(Application().Running());
    EXPECT_FALSE(Application().RunningOwnThread());
    claimed = true;
    // A toolkit's dispatcher steps the loop.
    while (!ran) Application().Context().run_one_for(10ms);
    // Before Run there is nothing to stop; Run then runs until Terminate.
    Application().Terminate();
    Application().Post([] { Application().Terminate(); });
    Application().Run();
    EXPECT_FALSE(Application().Claimed());
  });
  ASSERT_TRUE(Eventually([&] { return claimed.load(); }));
  EXPECT_THROW(Application().Claim(), EInvalidOperation);  // another thread holds it
  EXPECT_THROW(Application().Run(), EInvalidOperation);
  Application().Post([&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_FALSE(Application().RunningOwnThread());  // the post started no thread
  const std::thread::id guiId = gui.get_id();
  gui.join();
  EXPECT_EQ(ranOn, guiId);
  EXPECT_FALSE(Application().Running());
}

TEST(Application, SynchronizeWaitingWhenTheLoopEndsIsReleased) {
  std::atomic<bool> ran{false};
  std::atomic<int> outcome{0};  // 1 raised EInvalidOperation, 2 returned
  std::thread worker;
  {
    MainLoop loop;
    loop.OnMain([&] {
      worker = std::thread([&] {
        try {
          Application().Synchronize([&] { ran = true; });
          outcome = 2;
        } catch (const EInvalidOperation&) { outcome = 1; }
      });
      // Once the worker's call is queued, end the loop from this handler:
      // the call never gets to run.
      while (Application().PendingCalls() == 0) std::this_thread::yield();
      Application().Terminate();
    });
  }
  worker.join();
  EXPECT_EQ(outcome, 1);
  EXPECT_FALSE(ran);
  // The abandoned call does not run in a later loop either.
  MainLoop again;
  again.Flush();
  EXPECT_FALSE(ran);
}

TEST_F(MainLoopTest, ProcessMessagesRunsOneReadyHandlerOnlyOnTheMainThread) {
  std::atomic<int> runs{0};
  std::mutex m;
  std::vector<std::string> steps;
  auto step = [&](const char* s) {
    std::lock_guard lock(m);
    steps.push_back(s);
  };

  // Off the main thread: nothing happens.
  loop_.OnMain([&] { Application().Post([&] { ++runs; }); });
  EXPECT_FALSE(Application().ProcessMessages());
  loop_.Flush();
  EXPECT_EQ(runs, 1);

  // On it, from inside a handler and nested one level deeper.
  loop_.OnMain([&] {
    step("A1");
    Application().Post([&] {
      step("B1");
      EXPECT_TRUE(Application().ProcessMessages());  // runs C inside B
      step("B2");
    });
    Application().Post([&] { step("C"); });
    Application().Post([&] { step("D"); });
    EXPECT_TRUE(Application().ProcessMessages());  // runs B (and C within it)
    step("A2");
  });
  loop_.Flush();
  EXPECT_EQ(steps, (std::vector<std::string>{"A1", "B1", "C", "B2", "A2", "D"}));
  loop_.OnMain([] { EXPECT_FALSE(Application().ProcessMessages()); });
}

TEST_F(MainLoopTest, TimersFireRepeatAndCanBeKilled) {
  // One shot, no earlier than its interval.
  std::atomic<int64_t> firedAfterMs{-1};
  auto set = std::chrono::steady_clock::now();
  Application().SetTimer(
      50,
      [&] {
        firedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set).count();
        EXPECT_TRUE(Application().IsMainThread());
      },
      false);

  // Repeating, killed from its own callback on the third tick.
  std::atomic<int> ticks{0};
  uint32_t selfId = 0;
  std::atomic<bool> killedItself{false};
  loop_.OnMain([&] {  // set on the main thread, so the id is stored before the first tick
    selfId = Application().SetTimer(5, [&] {
      if (++ticks == 3) killedItself = Application().KillTimer(selfId);
    });
  });

  // Repeating, killed from another thread.
  std::atomic<int> other{0};
  uint32_t otherId = Application().SetTimer(2, [&] { ++other; });

  ASSERT_TRUE(Eventually([&] { return firedAfterMs >= 0 && killedItself && other >= 3; }));
  EXPECT_GE(firedAfterMs, 40);
  EXPECT_TRUE(Application().KillTimer(otherId));
  EXPECT_FALSE(Application().KillTimer(otherId));
  loop_.Flush();
  int otherAtKill = other;
  std::this_thread::sleep_for(30ms);
  loop_.Flush();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(other, otherAtKill);
  EXPECT_FALSE(Application().KillTimer(selfId));
}

TEST(Application, RunAfterTerminateWorksAgain) {
  uint32_t leftTimer = 0;
  for (int round = 0; round < 3; ++round) {
    MainLoop loop;
    // Timers are cleared when a loop ends.
    if (leftTimer != 0) { EXPECT_FALSE(Application().KillTimer(leftTimer)); }
    EXPECT_TRUE(Application().Running());
    EXPECT_FALSE(Application().Terminated());
    int value = 0;
    Application().Post([&] { value = round + 1; });
    loop.Flush();
    EXPECT_EQ(value, round + 1);
    EXPECT_EQ(Application().MainThreadId(), loop.ThreadId());
    // A second Run while one runs is refused.
    EXPECT_THROW(Application().Run(), EInvalidOperation);
    leftTimer = Application().SetTimer(60000, [] {});
  }
  EXPECT_FALSE(Application().Running());
  EXPECT_TRUE(Application().Terminated());
}

TEST(Application, TerminateFromAHandlerStopsTheLoop) {
  MainLoop loop;
  std::atomic<bool> later{false};
  loop.OnMain([&] {
    Application().Terminate();
    Application().Post([&] { later = true; });  // stays queued for the next loop
    EXPECT_FALSE(Application().ProcessMessages());
  });
  ASSERT_TRUE(Eventually([] { return !Application().Running(); }));
  EXPECT_FALSE(later);
  // With no loop the initial thread is the main thread again. The next need
  // of a loop starts the library's thread, which runs what was left queued.
  EXPECT_TRUE(Application().IsMainThread());
  std::thread([] { Application().Synchronize([] {}); }).join();
  EXPECT_TRUE(later);
  EXPECT_TRUE(Application().RunningOwnThread());
  MainLoop next;
  next.Flush();
  EXPECT_FALSE(Application().RunningOwnThread());
}

TEST(Application, UnhandledExceptionsAreShownAndTheLoopGoesOn) {
  kvtest::ScriptedDialogs dialogs;
  MainLoop loop;
  Application().SetTitle("Kavlon test");
  Application().Post([] { throw EConvertError("boom"); });
  Application().Post([] { Abort(); });  // silent
  Application().Post([] { throw std::runtime_error("ends with a stop."); });
  loop.Flush();
  auto shown = dialogs.Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "boom.");
  EXPECT_EQ(shown[0].caption, "Kavlon test");
  EXPECT_EQ(shown[0].flags, MB_OK | MB_ICONERROR);
  EXPECT_EQ(shown[1].text, "ends with a stop.");

  // OnException takes over.
  std::vector<std::string> seen;
  loop.OnMain([&] {
    Application().OnException = [&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const Exception& ex) { seen.push_back(ex.Message()); }
    };
  });
  Application().Post([] { throw EListError("list"); });
  loop.OnMain([] { Application().OnException = nullptr; });
  EXPECT_EQ(seen, std::vector<std::string>{"list"});
  EXPECT_EQ(dialogs.Count(), 2u);
}

TEST(Application, WaitServicingSyncKeepsSynchronizeCallsRunning) {
  MainLoop loop;
  loop.OnMain([] {
    std::atomic<bool> done{false};
    int fromWorker = 0;
    std::thread worker([&] {
      Application().Synchronize([&] { fromWorker = 5; });
      done = true;
      Application().WakeWaiters();
    });
    Application().WaitServicingSync([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(fromWorker, 5);
  });
}

TEST(Ticks, MonotonicAndConsistent) {
  uint64_t a = GetTickCount64();
  Sleep(5);
  uint64_t b = GetTickCount64();
  EXPECT_GE(b - a, 4u);
  EXPECT_LT(b - a, 5000u);
  uint32_t sinceB = GetTickCount() - static_cast<uint32_t>(b);  // wraps as the platform's
  EXPECT_LT(sinceB, 1000u);
}
