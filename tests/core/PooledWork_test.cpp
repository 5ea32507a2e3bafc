/*
 * Tests a thread pool whose calls go to an idle worker or wait in a queue. Gates hold workers
 * inside a call, so that queue length, idle count and worker list can be checked at a known
 * moment. A manual clock decides how long a worker counts as busy, and the live count of Tracked
 * objects shows whether the pool frees the arguments of calls that ran, were dropped or were
 * refused. The last test checks calls that run on the main loop's thread.
 */
#include "core/PooledWork.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/core/WorkTestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::Gate;
using kvtest::Log;
using kvtest::ManualClock;
using kvtest::Tracked;

namespace {

// The pool sits behind a unique_ptr so that TearDown can destroy it before it checks the live
// count. pool_ refers to the same object and must not be used after that reset.
class PooledWorkTest : public testing::Test {
protected:
  void TearDown() override {
    // A worker still waiting at a closed gate would keep the reset below from returning, since the
    // destructor joins it.
    for (auto& gate : gates_) gate.Open();
    poolHolder_.reset();  // joins every worker
    EXPECT_EQ(Tracked::live.load(), 0);
  }

  void StartPool(int32_t threads) {
    pool_.SetClock(clock_.Fn());
    // The limit has to be set before Start, because an active pool ignores SetMaxThreads.
    pool_.SetMaxThreads(threads);
    pool_.Start();
  }

  // A call that records its start, then waits at its own gate.
  void AddGated(int tag, Gate& gate, const void* owner = nullptr) {
    // With true as the last argument the pool frees the Tracked object, also for a call that never
    // runs. The live count therefore tells how many calls still hold their argument.
    pool_.AddRequest(
        owner,
        [this, &gate](TObject*, const Variant& v, TObject*) {
          started_.Add(v.AsInteger());
          gate.Pass();
        },
        Variant(tag), new Tracked(tag), true);
  }

  // Declared before the pool: its workers use them until it is gone.
  ManualClock clock_;
  Log<int> started_;
  Gate gates_[5];
  std::unique_ptr<TPooledWork> poolHolder_ = std::make_unique<TPooledWork>();
  TPooledWork& pool_ = *poolHolder_;
};

}  // namespace

TEST_F(PooledWorkTest, BusyPoolQueuesCallsAndStartsThemInOrder) {
  StartPool(3);
  EXPECT_EQ(pool_.GetIdleCount(), 3);
  Gate* gates = gates_;
  for (int i = 0; i < 5; ++i) AddGated(i, gates[i]);
  // Once three calls have started, every worker is held at a closed gate, so calls 3 and 4 must be
  // in the queue and the counts below are steady.
  ASSERT_TRUE(started_.WaitSize(3));
  EXPECT_EQ(pool_.QueueCount(), 2);
  EXPECT_EQ(pool_.GetIdleCount(), 0);
  // Gives a wrongly started fourth call time to show up in the log.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started_.Size(), 3u);
  gates[1].Open();  // the freed worker takes the first queued call
  ASSERT_TRUE(started_.WaitSize(4));
  EXPECT_EQ(pool_.QueueCount(), 1);
  EXPECT_EQ(pool_.GetIdleCount(), 0);
  gates[0].Open();
  ASSERT_TRUE(started_.WaitSize(5));
  auto order = started_.Items();
  // The first three calls start on different workers and may be logged in any order, so only these
  // are sorted. Calls 3 and 4 came through the queue and must already stand in order.
  std::sort(order.begin(), order.begin() + 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& g : gates_) g.Open();
  // A worker turns idle some time after its gate opens, so the count is polled instead of read
  // once.
  EXPECT_TRUE(Eventually([&] { return pool_.GetIdleCount() == 3; }));
  EXPECT_EQ(pool_.QueueCount(), 0);
}

TEST_F(PooledWorkTest, ACallGoesToTheFirstIdleWorkerInListOrder) {
  Log<TObject*> ran;
  StartPool(3);
  auto who = [&](TObject* t, const Variant&, TObject*) { ran.Add(t); };
  auto workers = pool_.Workers();
  for (int i = 0; i < 3; ++i) {
    pool_.AddRequest(nullptr, who, Variant(), nullptr, false);
    ASSERT_TRUE(ran.WaitSize(i + 1));
    // Without this wait the next call could find the first worker still busy and go to the second.
    EXPECT_TRUE(Eventually([&] { return pool_.GetIdleCount() == 3; }));
  }
  for (TObject* t : ran.Items()) EXPECT_EQ(t, workers[0].get());
}

TEST_F(PooledWorkTest, InactiveOrStoppedPoolRefusesCalls) {
  int ran = 0;
  auto method = [&](TObject*, const Variant&, TObject*) { ++ran; };
  pool_.SetMaxThreads(2);
  pool_.AddRequest(nullptr, method, Variant(), new Tracked, true);
  // The refused call never ran, yet its argument has been freed.
  EXPECT_EQ(Tracked::live.load(), 0);
  EXPECT_EQ(pool_.GetIdleCount(), 0);

  pool_.Stop();  // does nothing on an inactive pool
  EXPECT_FALSE(pool_.Active());
  pool_.SetActive(true);
  EXPECT_TRUE(pool_.Active());
  EXPECT_EQ(pool_.Workers().size(), 2u);
  pool_.SetMaxThreads(5);  // ignored while active
  EXPECT_EQ(pool_.MaxThreads(), 2);
  pool_.Start();  // already active: nothing changes
  EXPECT_EQ(pool_.Workers().size(), 2u);

  pool_.SetActive(false);
  EXPECT_FALSE(pool_.Active());
  EXPECT_TRUE(pool_.Workers().empty());
  EXPECT_EQ(pool_.GetIdleCount(), 0);
  pool_.AddRequestSync(nullptr, method, Variant(), new Tracked, true);
  EXPECT_EQ(Tracked::live.load(), 0);
  EXPECT_EQ(ran, 0);

  pool_.SetMaxThreads(4);
  pool_.Start();  // a stopped pool starts again with fresh workers
  EXPECT_EQ(pool_.GetIdleCount(), 4);
}

TEST_F(PooledWorkTest, StopLetsRunningCallsFinishAndDropsTheQueue) {
  StartPool(1);
  Gate& gate = gates_[0];
  std::atomic<int> finished{0};
  pool_.AddRequest(
      nullptr,
      [&](TObject*, const Variant&, TObject*) {
        gate.Pass();
        ++finished;
      },
      Variant(), new Tracked, true);
  // Makes sure the only worker is inside the first call. Otherwise Stop could find both calls in
  // the queue and drop both.
  ASSERT_TRUE(gate.WaitArrived(1));
  pool_.AddRequest(
      nullptr, [&](TObject*, const Variant&, TObject*) { ++finished; }, Variant(), new Tracked, true);
  // Taken before Stop, as an inactive pool lists no workers. The shared pointer keeps this one
  // usable for the checks that follow.
  auto worker = pool_.Workers()[0];
  pool_.Stop();  // does not wait for the running call
  EXPECT_EQ(pool_.QueueCount(), 0);
  // The one object left belongs to the running call; that of the queued call went with the queue.
  EXPECT_EQ(Tracked::live.load(), 1);
  EXPECT_TRUE(worker->TerminateFlag());
  gate.Open();
  worker->WaitFor();
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(PooledWorkTest, RemoveOwnerDropsOnlyThatOwnersQueuedCalls) {
  StartPool(1);
  // Only the addresses matter, as keys that tell the owners apart.
  int userA = 0, userB = 0;
  Gate &running = gates_[0], &later = gates_[1];
  later.Open();
  AddGated(0, running, &userA);
  ASSERT_TRUE(running.WaitArrived(1));
  // Odd tags belong to userA and even ones to userB. Removing userA drops 1 and 3 and leaves 2 and
  // 4, so the calls start as 0, 2, 4.
  for (int i = 1; i <= 4; ++i) AddGated(i, later, i % 2 ? &userA : &userB);
  EXPECT_EQ(pool_.QueueCount(), 4);
  pool_.RemoveOwner(&userA);
  EXPECT_EQ(pool_.QueueCount(), 2);
  EXPECT_EQ(Tracked::live.load(), 3);  // the running call's and userB's
  running.Open();                      // the running call of userA goes on
  ASSERT_TRUE(started_.WaitSize(3));
  EXPECT_EQ(started_.Items(), (std::vector<int>{0, 2, 4}));
  EXPECT_TRUE(Eventually([] { return Tracked::live.load() == 0; }));
}

TEST_F(PooledWorkTest, CheckDeadThreadReplacesWorkersBusyPastTheDeadAge) {
  StartPool(3);
  Gate &stuck = gates_[0], &queued = gates_[1];
  queued.Open();
  AddGated(0, stuck);
  ASSERT_TRUE(started_.WaitSize(1));
  auto before = pool_.Workers();
  auto stuckWorker = before[0];
  EXPECT_TRUE(stuckWorker->Busy());
  // The start time comes from the manual clock, so a worker's age grows only when the test
  // advances it.
  EXPECT_EQ(stuckWorker->StartTime(), clock_.now.load());

  clock_.AdvanceSeconds(10);
  pool_.CheckDeadThread(10);  // exactly the dead age: not yet
  EXPECT_EQ(pool_.Workers(), before);
  // The call is now 11 seconds old, which is past the limit of 10.
  clock_.AdvanceSeconds(1);
  pool_.CheckDeadThread(10);
  auto after = pool_.Workers();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[0], stuckWorker);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_TRUE(stuckWorker->TerminateFlag());
  EXPECT_FALSE(stuckWorker->Finished());  // left to finish its call
  // The fresh worker counts as idle and the replaced one no longer counts at all, so all three are
  // idle although the stuck call is still running.
  EXPECT_EQ(pool_.GetIdleCount(), 3);

  // The stuck call ends and so does its old worker; the pool goes on.
  stuck.Open();
  stuckWorker->WaitFor();
  AddGated(1, queued);
  ASSERT_TRUE(started_.WaitSize(2));
}

TEST_F(PooledWorkTest, AReplacementWorkerTakesTheCallsAlreadyQueued) {
  StartPool(1);
  Gate &stuck = gates_[0], &open = gates_[1];
  open.Open();
  AddGated(0, stuck);
  ASSERT_TRUE(started_.WaitSize(1));
  // The only worker is held and its gate opens last, so this call can start only when a
  // replacement takes it from the queue.
  AddGated(1, open);
  EXPECT_EQ(pool_.QueueCount(), 1);
  clock_.AdvanceSeconds(60);
  pool_.CheckDeadThread(30);
  ASSERT_TRUE(started_.WaitSize(2));
  EXPECT_EQ(pool_.QueueCount(), 0);
  stuck.Open();
}

TEST_F(PooledWorkTest, CollectorChecksEveryIntervalWithTheDeadAge) {
  pool_.SetCheckInterval(5);
  pool_.SetDeadAge(20);
  pool_.SetCollectorTick(1);
  StartPool(2);
  ASSERT_TRUE(pool_.HasCollector());
  Gate& stuck = gates_[0];
  AddGated(0, stuck);
  ASSERT_TRUE(started_.WaitSize(1));
  auto stuckWorker = pool_.Workers()[0];
  clock_.AdvanceSeconds(15);  // past the interval, not past the dead age
  // The collector works beside the test thread, so it needs some real time to make its check
  // before the worker list is looked at.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(pool_.Workers()[0], stuckWorker);
  clock_.AdvanceSeconds(15);  // now 30 s busy
  EXPECT_TRUE(Eventually([&] { return pool_.Workers()[0] != stuckWorker; }));
  EXPECT_EQ(pool_.Workers().size(), 2u);
  stuck.Open();
  pool_.Stop();
  EXPECT_FALSE(pool_.HasCollector());
}

TEST_F(PooledWorkTest, NoCollectorWithoutBothTuningValues) {
  // A zero in either value is enough to do without the collector.
  for (auto [interval, age] : {std::pair<uint32_t, uint32_t>{0, 10}, {10, 0}, {0, 0}}) {
    TPooledWork pool;
    pool.SetCheckInterval(interval);
    pool.SetDeadAge(age);
    pool.SetMaxThreads(1);
    pool.Start();
    EXPECT_FALSE(pool.HasCollector());
  }
}

TEST_F(PooledWorkTest, DestructionJoinsStoppedAndReplacedWorkers) {
  Gate a, b;
  std::atomic<int> finished{0};
  auto pool = std::make_unique<TPooledWork>();
  pool->SetClock(clock_.Fn());
  pool->SetMaxThreads(2);
  pool->Start();
  for (Gate* g : {&a, &b})
    pool->AddRequest(
        nullptr,
        [&, g](TObject*, const Variant&, TObject*) {
          // g is the lambda's own copy of the pointer, since the loop variable may be gone by the
          // time a worker runs this.
          g->Pass();
          ++finished;
        },
        Variant(), new Tracked, true);
  ASSERT_TRUE(a.WaitArrived(1) && b.WaitArrived(1));
  clock_.AdvanceSeconds(100);
  pool->CheckDeadThread(50);  // both replaced; the old ones still run
  pool->Stop();
  // The destructor waits for the two old workers, whose gates open only further down. Called on
  // this thread it would never return.
  auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
  // The timeout is the wanted result: it shows that destruction is still waiting for calls of
  // workers that were replaced and are no longer listed.
  EXPECT_EQ(destroyed.wait_for(20ms), std::future_status::timeout);
  a.Open();
  b.Open();
  destroyed.get();
  EXPECT_EQ(finished.load(), 2);
}

class PoolOnLoop : public kvtest::MainLoopTest {};

TEST_F(PoolOnLoop, SynchronousCallsRunOnTheMainThreadWithTheWorker) {
  std::promise<std::pair<std::thread::id, TObject*>> seen;
  TPooledWork pool;
  pool.SetMaxThreads(2);
  pool.Start();
  pool.AddRequestSync(
      this,
      [&](TObject* t, const Variant&, TObject*) {
        // Records both the thread the call runs on and the worker it is given, because here the
        // two differ: the code runs on the loop's thread, but the object passed in is the pool's
        // first worker.
        seen.set_value({std::this_thread::get_id(), t});
      },
      Variant(), nullptr, false);
  auto future = seen.get_future();
  // The limit turns a call that never reaches the loop into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [thread, worker] = future.get();
  EXPECT_EQ(thread, loop_.ThreadId());
  EXPECT_EQ(worker, pool.Workers()[0].get());
}
