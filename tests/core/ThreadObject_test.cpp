/*
 * Checks a holder that guards an object with a lock and frees it only if told to own it. The tests
 * count destructor runs to see the ownership, then let threads change two fields under the lock,
 * half by Lock and Unlock and half by the scoped lock.
 */
#include "core/ThreadObject.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kv;

namespace {

struct Counter : TObject {
  explicit Counter(int* freed = nullptr) : freed_(freed) {}
  ~Counter() override {
    if (freed_) ++*freed_;
  }
  // Two fields changed apart: a torn update shows when two threads get in.
  long a = 0;
  long b = 0;
  int* freed_;
};

}  // namespace

TEST(ThreadObject, OwnsOrLeavesTheObject) {
  int freed = 0;
  { TThreadObject owner(new Counter(&freed), true); }
  EXPECT_EQ(freed, 1);
  Counter kept(&freed);
  {
    TThreadObject guard(&kept, false);
    EXPECT_EQ(guard.Lock(), &kept);
    guard.Unlock();
    EXPECT_EQ(guard.LockObject(), &kept);
    EXPECT_EQ(guard.Lock(), &kept);  // re-entrant on one thread
    guard.Unlock();
    guard.UnlockObject();
  }
  // Still 1: the holder is gone, but it did not own kept, which lives until the test ends.
  EXPECT_EQ(freed, 1);
}

TEST(ThreadObject, LockSerialisesThreads) {
  TThreadObject guarded(new Counter, true);
  constexpr int kThreads = 8, kRounds = 5000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2) {
          auto* c = static_cast<Counter*>(guarded.Lock());
          ++c->a;
          ++c->b;
          guarded.Unlock();
        } else {
          TThreadObjectLock<Counter> c(guarded);
          // Equal whenever the lock is held, because both fields are raised before it is released.
          EXPECT_EQ(c->a, c->b);
          ++c->a;
          ++c->b;
        }
      }
    });
  for (auto& w : workers) w.join();
  TThreadObjectLock<Counter> c(guarded);
  // 8 threads times 5000 rounds give 40000; a lost update would leave less.
  EXPECT_EQ(c->a, kThreads * kRounds);
  EXPECT_EQ(c->b, kThreads * kRounds);
}
