/*
 * Exercises the protocol of TWaitThread: PrepareSignal opens a span, WaitSignal or
 * WaitSignalNoWait takes it over, and Signal, Cancel, Stop or Abandon decides how it ends. The
 * step-count tests record the pauses instead of sleeping them; the others use real threads and
 * first wait for Waiting() or Busy(), because the same call has another effect when it comes too
 * early. The destructor tests check that an object is not destroyed under a thread still inside
 * it. The main-loop tests check that waiting on the main thread keeps synchronized calls, posted
 * calls and timers running, and the last tests cover the plain WaitTime functions.
 */
#include "core/WaitThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/KvUtils.h"
#include "core/WaitTimer.h"
#include "platform/app/Application.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Records the pauses of a wait instead of sleeping them.
class CountingWait : public TWaitThread {
public:
  std::vector<int32_t> pauses;
  std::function<void(size_t)> onPause;  // called with the number of pauses so far

protected:
  void Pause(int32_t ms, const std::function<bool()>&) override {
    pauses.push_back(ms);
    // Runs on the waiting thread, in the middle of WaitSignal, so a callback that calls Signal
    // plays the part of a signal arriving during the wait without a second thread.
    if (onPause) onPause(pauses.size());
  }
};

// Spins (yielding) until cond holds; false after 10 s.
template <class Cond>
bool Eventually(Cond cond) {
  auto end = Clock::now() + 10s;
  while (!cond()) {
    // The deadline is looked at after cond has failed, so a condition that comes true late still
    // counts.
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(WaitThread, TimeOutStepTable) {
  struct Case {
    bool inThread;
    int32_t timeOut;
    size_t pauses;
    int32_t pauseMs;
  };
  // The pause count is the time-out divided by the step, 10 ms or 5 ms in a thread, rounded down
  // but at least one: 12 ms in a thread gives 12 div 5 = 2 pauses, and 4 ms still gives 1.
  const Case cases[] = {
      {false, 25, 2, 10},  // 25 div 10 + 1 = 3 steps, the counter starts at 1
      {false, 5, 1, 10},  {false, 10, 1, 10}, {false, 30, 3, 10}, {false, 1000, 100, 10},
      {true, 25, 5, 5},   {true, 4, 1, 5},    {true, 5, 1, 5},    {true, 12, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.inThread ? "thread " : "gui ") + std::to_string(c.timeOut));
    CountingWait w;
    w.SetInThread(c.inThread);
    ASSERT_TRUE(w.PrepareSignal());
    EXPECT_EQ(w.WaitSignal(c.timeOut), sgTimeout);
    EXPECT_EQ(w.pauses.size(), c.pauses);
    for (int32_t ms : w.pauses) EXPECT_EQ(ms, c.pauseMs);
    // A time-out must end both the wait and the span, or the next PrepareSignal from another
    // thread would be held back.
    EXPECT_FALSE(w.Waiting());
    EXPECT_FALSE(w.Busy());
  }
}

TEST(WaitThread, StoredTimeOutAndUnlimitedWaits) {
  CountingWait w;
  // A fresh object waits without limit: here until the 200th pause signals.
  w.onPause = [&](size_t n) {
    if (n == 200) w.Signal("late", 9);
  };
  ASSERT_TRUE(w.PrepareSignal());
  // Zero stands for the stored time-out, which in a fresh object means no limit.
  EXPECT_EQ(w.WaitSignal(0), sgSignaled);
  // The state is looked at right after each pause: the signal given in pause 200 prevents pause
  // 201.
  EXPECT_EQ(w.pauses.size(), 200u);
  EXPECT_EQ(w.Message(), "late");
  EXPECT_EQ(w.Code(), 9);

  w.onPause = nullptr;
  w.pauses.clear();
  ASSERT_TRUE(w.PrepareSignal());
  EXPECT_EQ(w.WaitSignal(25), sgTimeout);
  // A positive time-out is stored and serves later calls that pass 0.
  EXPECT_EQ(w.TimeOut(), 25);
  w.pauses.clear();
  ASSERT_TRUE(w.PrepareSignal());
  EXPECT_EQ(w.WaitSignal(0), sgTimeout);  // 0 keeps 25
  EXPECT_EQ(w.pauses.size(), 2u);

  // A negative time-out waits without limit.
  w.pauses.clear();
  // With the stored 25 ms the wait would end after 2 pauses, so reaching the 50th shows that -1
  // overrides it.
  w.onPause = [&](size_t n) {
    if (n == 50) w.Signal("", 0);
  };
  ASSERT_TRUE(w.PrepareSignal());
  EXPECT_EQ(w.WaitSignal(-1), sgSignaled);
  EXPECT_EQ(w.pauses.size(), 50u);
}

TEST(WaitThread, SignalBeforeWaitReturnsAtOnce) {
  CountingWait w;
  ASSERT_TRUE(w.PrepareSignal());
  EXPECT_TRUE(w.Busy());
  // Between PrepareSignal and WaitSignal a signal sets the state, but its text and code are not
  // kept.
  w.Signal("ignored while busy", 1);
  EXPECT_EQ(w.GetResult(), sgSignaled);
  // WaitSignal finds the state already set and returns before its first pause; a full run of 5000
  // ms would take 500.
  EXPECT_EQ(w.WaitSignal(5000), sgSignaled);
  EXPECT_TRUE(w.pauses.empty());
  EXPECT_EQ(w.Message(), "");  // only a waiting caller takes the text

  // With no span and no wait a signal is dropped.
  TWaitThread idle;
  idle.Signal("x", 1);
  EXPECT_EQ(idle.Message(), "");
}

TEST(WaitThread, CancelBeforeWaitAbandons) {
  CountingWait w;
  ASSERT_TRUE(w.PrepareSignal());
  // Inside an open span Reset leaves a cancel mark. WaitSignal uses it up: it returns sgAbandoned
  // and Cancelled() is false again afterwards.
  w.Reset();
  EXPECT_EQ(w.WaitSignal(5000), sgAbandoned);
  EXPECT_TRUE(w.pauses.empty());
  EXPECT_FALSE(w.Cancelled());
}

TEST(WaitThread, WorkerSignalsAWaitingWorker) {
  for (bool inThread : {true, false}) {
    TWaitThread w;
    w.SetInThread(inThread);
    std::promise<std::pair<TSignalResult, double>> done;
    std::thread waiter([&] {
      w.PrepareSignal();
      auto start = Clock::now();
      TSignalResult r = w.WaitSignal(20000);
      done.set_value({r, MsSince(start)});
    });
    // The signal has to come after the wait has begun, since an earlier one would end the wait but
    // lose "answer" and 42.
    ASSERT_TRUE(Eventually([&] { return w.Waiting(); }));
    w.Signal("answer", 42);
    auto [result, ms] = done.get_future().get();
    waiter.join();
    EXPECT_EQ(result, sgSignaled);
    EXPECT_LT(ms, 10000);  // taken long before the time-out
    EXPECT_EQ(w.Message(), "answer");
    EXPECT_EQ(w.Code(), 42);
    EXPECT_FALSE(w.Waiting());
  }
}

TEST(WaitThread, CancelDuringAWaitAbandonsIt) {
  TWaitThread w;
  w.SetInThread(true);
  auto result = std::async(std::launch::async, [&] {
    w.PrepareSignal();
    // No limit is set, so the Cancel below is what ends this wait.
    return w.WaitSignal(0);
  });
  ASSERT_TRUE(Eventually([&] { return w.Waiting(); }));
  w.Cancel("closed", 3);
  // Taking the result first makes sure the waiter has left before its message, code and state are
  // read.
  EXPECT_EQ(result.get(), sgAbandoned);
  EXPECT_EQ(w.Message(), "closed");
  EXPECT_EQ(w.Code(), 3);
  EXPECT_FALSE(w.Cancelled());
  EXPECT_EQ(w.GetResult(), sgError);  // the state stayed pending
}

TEST(WaitThread, StopEndsAWaitWithTheState) {
  TWaitThread w;
  auto result = std::async(std::launch::async, [&] {
    w.PrepareSignal();
    return w.WaitSignal(0);
  });
  ASSERT_TRUE(Eventually([&] { return w.Waiting(); }));
  w.Stop();
  // Stop hands back the state as it stands, here still pending as sgError, where Cancel gives
  // sgAbandoned.
  EXPECT_EQ(result.get(), sgError);
}

TEST(WaitThread, BlockingReaderMode) {
  TWaitThread w;
  // Wait marks the object as waiting and returns at once; the reader does its own blocking
  // elsewhere. Until a signal comes, GetResult reports sgTimeout.
  w.Wait();
  EXPECT_TRUE(w.Waiting());
  EXPECT_EQ(w.GetResult(), sgTimeout);
  // With no WaitSignal running, Signal itself has to clear the waiting mark.
  w.Signal("reply", 0);
  EXPECT_FALSE(w.Waiting());
  EXPECT_EQ(w.GetResult(), sgSignaled);

  w.Wait();
  w.Cancel("", 0);  // the reader's own time-out
  EXPECT_FALSE(w.Waiting());
  EXPECT_EQ(w.GetResult(), sgTimeout);
}

TEST(WaitThread, WaitSignalNoWaitClosesTheSpan) {
  TWaitThread w;
  ASSERT_TRUE(w.PrepareSignal());
  // Stores the time-out and closes the span but leaves the object waiting, so a later Signal still
  // delivers its text.
  w.WaitSignalNoWait(300);
  EXPECT_TRUE(w.Waiting());
  EXPECT_FALSE(w.Busy());
  EXPECT_EQ(w.TimeOut(), 300);
  w.Signal("later", 1);
  EXPECT_EQ(w.GetResult(), sgSignaled);
  EXPECT_EQ(w.Message(), "later");
  // The span is closed: another thread gets through at once.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool ok = w.PrepareSignal();
                // Closes the span just opened; the destructor of w would otherwise wait for it.
                w.Abandon();
                return ok;
              }).get());
}

TEST(WaitThread, SecondCallerWaitsForTheFirst) {
  TWaitThread w;
  w.SetInThread(true);
  std::atomic<bool> signalled{false};
  auto first = std::async(std::launch::async, [&] {
    w.PrepareSignal();
    return w.WaitSignal(0);
  });
  ASSERT_TRUE(Eventually([&] { return w.Waiting(); }));
  auto second = std::async(std::launch::async, [&] {
    bool ok = w.PrepareSignal();
    bool afterFirst = signalled;  // the first wait has no limit: only the signal ends it
    w.Abandon();
    return ok && afterFirst;
  });
  // Still blocked after 30 ms. A slow thread start can't make this check fail, just a caller that
  // got through too early.
  EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
  // Set before Signal, because the second caller may run as soon as the first wait ends and reads
  // the flag at once.
  signalled = true;
  w.Signal("", 0);
  EXPECT_EQ(first.get(), sgSignaled);
  EXPECT_TRUE(second.get());
}

TEST(WaitThread, AbandonReleasesAFailedSend) {
  TWaitThread w;
  w.SetInThread(true);
  ASSERT_TRUE(w.PrepareSignal());
  // Another sender is held back while the span is open ...
  auto other = std::async(std::launch::async, [&] {
    bool ok = w.PrepareSignal();
    w.Abandon();
    return ok;
  });
  EXPECT_EQ(other.wait_for(30ms), std::future_status::timeout);
  // ... and gets through once the failed send gave the span up.
  w.Abandon();
  EXPECT_FALSE(w.Busy());
  EXPECT_TRUE(other.get());

  // Abandon by a thread that holds no span changes nothing.
  ASSERT_TRUE(w.PrepareSignal());
  // A span belongs to the thread that opened it. The join makes sure the foreign Abandon is over
  // before Busy is checked.
  std::thread([&] { w.Abandon(); }).join();
  EXPECT_TRUE(w.Busy());
  w.Abandon();
  EXPECT_FALSE(w.Busy());
}

TEST(WaitThread, DestructorWaitsForAnOpenSpan) {
  auto* w = new TWaitThread;
  w->SetInThread(true);
  std::promise<void> go;
  auto sender = std::async(std::launch::async, [&, f = go.get_future()]() mutable {
    EXPECT_TRUE(w->PrepareSignal());
    // Holds the sender between PrepareSignal and WaitSignal, so that the destructor meets a span
    // that is open while nobody waits yet.
    f.wait();  // "sending"
    return w->WaitSignal(0);
  });
  ASSERT_TRUE(Eventually([&] { return w->Busy(); }));
  auto destroyed = std::async(std::launch::async, [&] { delete w; });
  EXPECT_EQ(destroyed.wait_for(30ms), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(sender.get(), sgAbandoned);  // the destructor cancelled the wait
  destroyed.get();
}

TEST(WaitThread, DestructorWaitsForAWaiter) {
  auto* w = new TWaitThread;
  auto waiter = std::async(std::launch::async, [&] {
    w->PrepareSignal();
    return w->WaitSignal(0);
  });
  ASSERT_TRUE(Eventually([&] { return w->Waiting(); }));
  delete w;  // returns only once the waiter has left
  EXPECT_EQ(waiter.get(), sgAbandoned);
}

TEST(WaitThread, DestructorClosesItsOwnThreadsSpan) {
  auto* w = new TWaitThread;
  ASSERT_TRUE(w->PrepareSignal());
  delete w;  // would otherwise wait for itself
}

class WaitThreadOnMainLoop : public kvtest::MainLoopTest {};

TEST_F(WaitThreadOnMainLoop, WorkerSignalsWhileTheMainLoopWaits) {
  for (bool inThread : {false, true}) {
    SCOPED_TRACE(inThread ? "thread steps" : "gui steps");
    TWaitThread w;
    w.SetInThread(inThread);
    std::atomic<bool> synced{false}, posted{false};
    TSignalResult result = sgError;
    double ms = 0;
    std::thread worker;
    loop_.OnMain([&] {
      ASSERT_TRUE(Application().IsMainThread());
      ASSERT_TRUE(w.PrepareSignal());
      Application().Post([&] { posted = true; });
      // The worker needs the main thread before it can answer.
      worker = std::thread([&] {
        // The main thread is inside WaitSignal by now, so this call gets through only if the wait
        // serves synchronized calls. Otherwise the worker would never reach Signal and the wait
        // would run its full 20 s.
        Application().Synchronize([&] { synced = true; });
        w.Signal("done", 0);
      });
      auto start = Clock::now();
      result = w.WaitSignal(20000);
      ms = MsSince(start);
    });
    worker.join();
    EXPECT_EQ(result, sgSignaled);
    EXPECT_TRUE(synced);
    EXPECT_TRUE(posted);
    EXPECT_LT(ms, 10000);
  }
}

TEST_F(WaitThreadOnMainLoop, DestructorOnTheMainThreadKeepsTheLoopRunning) {
  auto* w = new TWaitThread;
  std::future<TSignalResult> sender;
  loop_.OnMain([&] {
    sender = std::async(std::launch::async, [w] {
      w->PrepareSignal();
      // The sender needs the main thread before it reaches its wait.
      Application().Synchronize([] {});
      return w->WaitSignal(0);
    });
    while (!w->Busy()) std::this_thread::yield();
    // Destroying while the sender is held in Synchronize: if the destructor blocked the main
    // thread without serving such calls, each would wait for the other for good.
    delete w;
  });
  EXPECT_EQ(sender.get(), sgAbandoned);
}

TEST_F(WaitThreadOnMainLoop, WaitingKeepsTimersRunning) {
  TWaitThread w;
  std::atomic<int> ticks{0};
  TSignalResult result = sgError;
  loop_.OnMain([&] {
    // A 2 ms timer could fire about 100 times in 200 ms, so asking for 5 ticks leaves ample room
    // on a loaded machine.
    uint32_t timer = Application().SetTimer(2, [&] { ++ticks; });
    ASSERT_TRUE(w.PrepareSignal());
    result = w.WaitSignal(200);
    Application().KillTimer(timer);
  });
  EXPECT_EQ(result, sgTimeout);
  EXPECT_GE(ticks, 5);  // a stalled loop would give none
}

TEST_F(WaitThreadOnMainLoop, WaitTimePumpsOnTheMainThread) {
  bool cancelled = false;
  loop_.OnMain([&] {
    std::atomic<bool> ran{false};
    Application().Post([&] { ran = true; });
    // The test function turns true once the posted call has run, so a true result shows that the
    // wait served the queue; without that it would run out after 10 s and return false.
    cancelled = WaitTime(10000, 1, [&] { return ran.load(); });
  });
  EXPECT_TRUE(cancelled);
}

TEST(WaitTimer, WaitTimeRunsOutOrIsCancelled) {
  auto start = Clock::now();
  EXPECT_FALSE(WaitTime(100, 1, nullptr));
  EXPECT_GE(MsSince(start), 100);

  start = Clock::now();
  int asked = 0;
  EXPECT_TRUE(WaitTime(5000, 1, [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);  // after the first pause
  EXPECT_LT(MsSince(start), 2500);

  start = Clock::now();
  EXPECT_FALSE(WaitTime(0, 1, [] { return true; }));  // no time: no pause, no test
  EXPECT_FALSE(WaitTime(-5, 1, nullptr));
  WaitTimeEx(0);
  WaitTimeOut(0);
  WaitTimeOutEx(-1);
  EXPECT_LT(MsSince(start), 2500);

  start = Clock::now();
  WaitTimeEx(25);  // 10 ms steps until 25 ms are covered: three
  EXPECT_GE(MsSince(start), 30);
  start = Clock::now();
  WaitTimeOut(20);
  EXPECT_GE(MsSince(start), 20);
}
