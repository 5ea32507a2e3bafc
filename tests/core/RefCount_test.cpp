/*
 * Tests a reference counter whose Addref and Deleteref return the new count. The drop to zero
 * calls OnDestroy and frees the object unless AutoFree is off, so counters on the stack switch it
 * off first. WaitRef waits for a given count, and the last test has many threads race for the
 * final drop.
 */
#include "core/RefCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kv;

TEST(RefCount, AutoFreeAtZeroAndAddrefWhileDestroying) {
  int destroyed = 0;
  // Stays -1 if the handler never takes a reference. The expected 0 shows that an Addref during
  // destruction does not revive the object.
  int32_t addrefInDestroy = -1;
  auto* c = new TRefCount;
  c->OnDestroy = [&](TObject* sender) {
    ++destroyed;
    addrefInDestroy = static_cast<TCustomRefCount*>(sender)->Addref();
  };
  EXPECT_TRUE(c->AutoFree());
  EXPECT_EQ(c->Addref(), 1);
  EXPECT_EQ(c->Addref(), 2);
  EXPECT_EQ(c->Deleteref(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(c->Deleteref(), 0);  // frees it (ASan reports any later use)
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(addrefInDestroy, 0);
}

TEST(RefCount, WithoutAutoFreeTheOwnerFrees) {
  TRefCount c;
  c.SetAutoFree(false);
  c.Addref();
  EXPECT_EQ(c.Deleteref(), 0);
  // The count does not stop at zero.
  EXPECT_EQ(c.Deleteref(), -1);
  c.Reset(5);
  EXPECT_EQ(c.RefCount(), 5);
}

TEST(RefCount, WaitRefTimesOutOrSeesTheValue) {
  TRefCount c;
  c.SetAutoFree(false);
  c.Addref();
  c.Addref();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.WaitRef(3, 1));
  auto waited = std::chrono::steady_clock::now() - start;
  // The limit of 1 means one second; the bound lies 50 ms lower so that a slightly early wake-up
  // passes.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_TRUE(c.WaitRef(2, 1));
  EXPECT_FALSE(c.WaitRef(3, -1));  // only checks

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.Deleteref();
    c.Deleteref();
  });
  EXPECT_TRUE(c.WaitRef(0, 0));  // no limit
  releaser.join();
  EXPECT_EQ(c.RefCount(), 0);
}

TEST(RefCount, CountsAcrossThreadsAndFreesOnce) {
  std::atomic<int> destroyed{0};
  auto* c = new TRefCount;
  c->OnDestroy = [&](TObject*) { ++destroyed; };
  constexpr int kThreads = 8, kRounds = 2000;
  c->Addref();  // held by the test until the workers are done
  // With the test's own reference this makes 9. Each worker's rounds cancel out and its last drop
  // takes one away, which leaves 1.
  for (int t = 0; t < kThreads; ++t) c->Addref();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        c->Addref();
        c->Deleteref();
      }
      c->Deleteref();  // each worker's own reference
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(c->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);

  // The last references dropped concurrently: exactly one drop frees it.
  c->Reset(kThreads);
  workers.clear();
  std::atomic<int> zeros{0};
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      // Uses only the returned count, since the object may already be gone after the drop.
      if (c->Deleteref() == 0) ++zeros;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(destroyed, 1);
}
