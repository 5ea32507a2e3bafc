#include "platform/app/CriticalSections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kv;
using namespace std::chrono;

TEST(CriticalSections, ReentrantAndExclusive) {
  TCriticalSection cs;
  cs.Enter();
  {
    TLock again(cs);  // the owner enters again
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
  }
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Leave();
  std::thread([&] {
    otherGot = cs.TryEnter();
    if (otherGot) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGot);

  // Counting under the lock from several threads.
  int counter = 0;
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 10000; ++i) {
        TLock lock(cs);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Events, TimeOutsAndSignals) {
  TSimpleEvent event;
  EXPECT_TRUE(event.ManualReset());
  auto start = steady_clock::now();
  EXPECT_EQ(event.WaitFor(30), wrTimeout);
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 25);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);

  // Signalled from another thread while waiting without limit.
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    event.SetEvent();
  });
  EXPECT_EQ(event.WaitFor(), wrSignaled);
  setter.join();
  // Manual reset: stays signalled for every waiter until reset.
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(Events, AutoResetLetsOneWaiterThroughPerSignal) {
  TEvent event(false, true);
  EXPECT_FALSE(event.ManualReset());
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);

  // One signal, two waiters: exactly one gets through, whatever the timing
  // (no time-out that a slow machine could run out before the signal).
  std::atomic<int> signaled{0};
  std::thread waiters[2];
  for (auto& t : waiters)
    t = std::thread([&] {
      if (event.WaitFor() == wrSignaled) ++signaled;
    });
  std::this_thread::sleep_for(10ms);
  event.SetEvent();
  auto deadline = steady_clock::now() + 10s;
  while (signaled == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // room for a second waiter to slip through wrongly
  EXPECT_EQ(signaled, 1);
  event.SetEvent();  // lets the other one go
  for (auto& t : waiters) t.join();
  EXPECT_EQ(signaled, 2);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}
