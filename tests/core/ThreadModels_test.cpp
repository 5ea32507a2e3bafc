// Behaviour every thread model shares, run against each of them; plus the
// factory and the creation hook.
#include "core/ThreadModels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/KvGlobals.h"
#include "core/PooledWork.h"
#include "core/SemiPooledWork.h"
#include "core/SingleSessionWork.h"
#include "core/SingleThreadWork.h"
#include "platform/app/Application.h"
#include "tests/core/WorkTestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::Gate;
using kvtest::Log;
using kvtest::Tracked;

namespace {

// One row of the parameter table. The flags pick the expectation wherever the models rightly
// differ, so a test body can stay the same for the whole table.
struct Model {
  const char* name;
  std::function<std::shared_ptr<TThreadedWork>()> make;
  bool hasWorkers;      // calls run on worker threads (not on the caller's)
  bool syncGetsWorker;  // a synchronous call's method receives the worker as aThread
  bool dropsQueued;     // destruction drops calls that did not start
};

std::shared_ptr<TThreadedWork> MakeSingleWork() {
  auto work = std::make_shared<TSingleWork>();
  // Resumed before it is handed out, so the tests get a work that is ready to run calls.
  work->Resume();
  return work;
}

// A user's work from the manager; destroying it gives it back and then
// destroys the manager, as a server does at close.
std::shared_ptr<TThreadedWork> MakeManagedWork() {
  auto mgr = std::make_shared<TSingleWorkMgr>();
  auto work = mgr->NewWork();
  TThreadedWork* raw = work.get();
  // The returned pointer looks at raw but does not own it by itself: the deleter ignores its
  // argument and holds the real owners, work and mgr. The order inside matters, because the work
  // goes back while its manager still exists, and the manager goes last. The lambda is mutable so
  // that it can reset its captures.
  return std::shared_ptr<TThreadedWork>(raw, [mgr, work](TThreadedWork*) mutable {
    work->BackToMgr();
    work.reset();
    mgr.reset();
  });
}

// The limit of 3 is set before Start, so the pool starts with it in force.
std::shared_ptr<TThreadedWork> MakePool() {
  auto pool = std::make_shared<TPooledWork>();
  pool->SetMaxThreads(3);
  pool->Start();
  return pool;
}

// Two lasting members; a call that finds both busy gets a one-off item of its own. That is why
// dropsQueued is false for this row.
std::shared_ptr<TThreadedWork> MakeFixedSet() { return std::make_shared<TItemedThread>(2); }

std::shared_ptr<TThreadedWork> MakeSession() { return std::make_shared<TSingleSession>(); }

// The order of the rows counts: EveryWorkerModel takes the first four, so a model without workers
// must stay behind them.
const Model kModels[] = {
    {"SingleWork", MakeSingleWork, true, false, true},
    {"ManagedWork", MakeManagedWork, true, false, true},
    {"Pool", MakePool, true, true, true},
    {"FixedSet", MakeFixedSet, true, true, false},
    {"Session", MakeSession, false, false, false},
};

class EveryModel : public testing::TestWithParam<Model> {
protected:
  // Runs after the test body has returned and its locals, the work among them, are destroyed. A
  // Tracked still alive here is data that a model was given to own and did not free.
  void TearDown() override { EXPECT_EQ(Tracked::live.load(), 0); }
  kvtest::MainLoop loop_;
};

// gtest accepts only letters, digits and underscores in these names, and they must be unique, so
// Model::name has to keep to that.
std::string ModelName(const testing::TestParamInfo<Model>& info) { return info.param.name; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(ThreadModels, EveryModel, testing::ValuesIn(kModels), ModelName);

// The models whose calls run on worker threads.
class EveryWorkerModel : public EveryModel {};
// The end of the range is exclusive: kModels + 4 stops after row 3 and leaves Session out.
INSTANTIATE_TEST_SUITE_P(ThreadModels, EveryWorkerModel, testing::ValuesIn(kModels, kModels + 4), ModelName);

TEST_P(EveryModel, RunsCallsFreesOwnedDataAndSurvivesRaisingMethods) {
  Log<int> ran;
  std::set<std::thread::id> threads;
  std::mutex threadsMutex;
  Tracked kept(0);
  auto work = GetParam().make();
  auto method = [&](TObject*, const Variant& v, TObject* d) {
    {
      // The lock ends with the inner block, before the method may throw.
      std::lock_guard lock(threadsMutex);
      threads.insert(std::this_thread::get_id());
    }
    ran.Add(v.AsInteger());
    // The first call throws. The two calls after it must still run, and the data of the throwing
    // call must still be freed.
    if (v.AsInteger() == 1) throw std::runtime_error("the worker goes on");
  };
  work->AddRequest(this, method, Variant(1), new Tracked(1), true);
  work->AddRequest(this, method, Variant(2), &kept, false);
  work->AddRequest(this, method, Variant(3), new Tracked(3), true);
  ASSERT_TRUE(ran.WaitSize(3));
  // Three Tracked objects exist and two are owned by their calls, which leaves kept. This is
  // polled because a method logs its value before its data is freed.
  EXPECT_TRUE(Eventually([] { return Tracked::live.load() == 1; }));
  // Without workers the calls run inside AddRequest, so the caller's thread is in the set; with
  // workers it must not be.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), GetParam().hasWorkers ? 0u : 1u);
  work.reset();
  EXPECT_EQ(Tracked::live.load(), 1);  // the caller's own data is left alone
}

TEST_P(EveryModel, SynchronousCallsRunOnTheMainThread) {
  // Carries the thread and the aThread argument out of the method, so the test can wait with a
  // limit and compare them on its own thread.
  std::promise<std::pair<std::thread::id, TObject*>> seen;
  auto* data = new Tracked;
  auto work = GetParam().make();
  work->AddRequestSync(
      this,
      [&](TObject* t, const Variant& v, TObject* d) {
        EXPECT_EQ(v.AsString(), "sync");
        EXPECT_EQ(d, data);
        seen.set_value({std::this_thread::get_id(), t});
      },
      Variant("sync"), data, true);
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [thread, aThread] = future.get();
  if (GetParam().hasWorkers) EXPECT_EQ(thread, loop_.ThreadId());
  else EXPECT_EQ(thread, std::this_thread::get_id());  // the caller's thread model
  if (GetParam().syncGetsWorker) EXPECT_NE(dynamic_cast<TKVThread*>(aThread), nullptr);
  else EXPECT_EQ(aThread, nullptr);
  // The method reports before its data is freed, so the count may need a moment to reach zero.
  EXPECT_TRUE(Eventually([] { return Tracked::live.load() == 0; }));

  // Handed over on the main thread itself, it runs there at once.
  if (!GetParam().syncGetsWorker) {
    std::thread::id ranOn;
    // ranOn is a plain variable read right after OnMain, so the method must have finished by the
    // time AddRequestSync returns on the main thread.
    loop_.OnMain([&] {
      work->AddRequestSync(
          this, [&](TObject*, const Variant&, TObject*) { ranOn = std::this_thread::get_id(); }, Variant(), nullptr,
          false);
    });
    EXPECT_EQ(ranOn, loop_.ThreadId());
  }
}

// Sends one call at a time and waits for it, which gives the worker the chance to go idle before
// the next call comes. A wake-up lost between its check for work and its sleep would leave a call
// waiting until the 10 s limit.
TEST_P(EveryModel, ManyShortRoundTripsLoseNoWakeUp) {
  constexpr int kTrips = 2000;
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  auto work = GetParam().make();
  auto method = [&](TObject*, const Variant&, TObject*) {
    std::lock_guard lock(m);
    ++done;
    cv.notify_all();
  };
  for (int i = 1; i <= kTrips; ++i) {
    work->AddRequest(this, method, Variant(i), nullptr, false);
    // Taken after AddRequest, not before: Session runs the method inside AddRequest on this same
    // thread, and the method locks m too. Holding m across the call would deadlock there.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == i; })) << "call " << i << " never ran";
  }
}

// Four producers with 150 calls each must end at exactly 600 runs.
TEST_P(EveryModel, ConcurrentProducersGetEveryCallRun) {
  constexpr int kProducers = 4, kCalls = 150;
  std::atomic<int> done{0};
  auto work = GetParam().make();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kCalls; ++i)
        work->AddRequest(
            &producers, [&](TObject*, const Variant&, TObject*) { ++done; }, Variant(p), new Tracked, true);
    });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(Eventually([&] { return done.load() == kProducers * kCalls; }, 30s)) << done.load();
  // The last method may count itself before its data is freed; destroying the work waits for that
  // to finish.
  work.reset();
}

TEST_P(EveryWorkerModel, DestructionWhileCallsRunAndWaitIsClean) {
  Gate gate;
  std::atomic<int> finished{0};
  auto work = GetParam().make();
  auto blocked = [&](TObject*, const Variant&, TObject*) {
    gate.Pass();
    ++finished;
  };
  work->AddRequest(this, blocked, Variant(0), new Tracked, true);
  // From here one call is known to be inside its method, so destruction cannot find the work idle.
  ASSERT_TRUE(gate.WaitArrived(1));
  for (int i = 1; i <= 5; ++i) work->AddRequest(this, blocked, Variant(i), new Tracked, true);
  // The destructor waits for the running calls (off the main thread here).
  std::atomic<bool> destroying{false};
  // The work is moved into the lambda, which makes held its last owner, so the reset runs the
  // destructor on this thread.
  auto destroyed = std::async(std::launch::async, [&, held = std::move(work)]() mutable {
    destroying = true;
    held.reset();
  });
  ASSERT_TRUE(Eventually([&] { return destroying.load(); }, 10s));
  // The thread is inside the destructor now (or about to be): give it time
  // to stop the queue before the running call may finish.
  EXPECT_EQ(destroyed.wait_for(30ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  // This covers the calls that were dropped as well: their owned data must be freed though their
  // methods did not run.
  EXPECT_EQ(Tracked::live.load(), 0);
  // Of the six calls a single worker holds one at the gate and the pool at most three, so some are
  // still queued when destruction begins.
  if (GetParam().dropsQueued) EXPECT_LT(finished.load(), 6);  // calls still queued at destruction never ran
  else EXPECT_GE(finished.load(), 5);  // one-off items are not stopped; a member may be before it starts
}

TEST_P(EveryWorkerModel, DestroyedOnTheMainThreadWhileAWorkerWaitsForIt) {
  Gate gate;
  std::atomic<bool> synced{false}, destroyed{false};
  auto work = GetParam().make();
  work->AddRequest(
      this,
      [&](TObject* t, const Variant&, TObject*) {
        gate.Pass();
        // The worker needs the main thread while the main thread is destroying
        // the work: the main thread must keep serving it.
        Application().Synchronize([&] { synced = true; });
      },
      Variant(), nullptr, false);
  // The worker must be inside its method before the destruction is posted, or the call might be
  // dropped and synced would stay false.
  ASSERT_TRUE(gate.WaitArrived(1));
  Application().Post([&] {
    work.reset();
    destroyed = true;
  });
  // Gives the main thread time to enter the destructor, so that the worker's Synchronize arrives
  // while it waits there.
  std::this_thread::sleep_for(20ms);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(synced);
}

TEST(ThreadModelFactory, BuildsTheWorkOfEachCreator) {
  kvtest::MainLoop loop;
  struct Case {
    TkvThreadModel model;
    TWorkCreator creator;
    std::string className;
  };
  // The creator changes the class only for tmSingleThread, where a server gets the manager and a
  // client a plain work. For pooling it decides whether the pool is already started.
  const Case cases[] = {
      {tmSingleThread, TWorkCreator::Server, "TSingleWorkMgr"},
      {tmSingleThread, TWorkCreator::Client, "TSingleWork"},
      {tmThreadPooling, TWorkCreator::Server, "TPooledWork"},
      {tmThreadPooling, TWorkCreator::Client, "TPooledWork"},
      {tmSemiPooling, TWorkCreator::Server, "TItemedThread"},
      {tmSemiPooling, TWorkCreator::Client, "TItemedThread"},
      {tmSingleSession, TWorkCreator::Server, "TSingleSession"},
      {tmSingleSession, TWorkCreator::Client, "TSingleSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    // The 4 comes back below as MaxThreads of the pool and as ItemLimit of the set.
    auto work = CreateThreadedWork(c.model, c.creator, 4, 60, 600);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->ClassName(), c.className);
    if (auto* pool = dynamic_cast<TPooledWork*>(work.get())) {
      EXPECT_EQ(pool->MaxThreads(), 4);
      EXPECT_EQ(pool->Active(), c.creator == TWorkCreator::Server);
      EXPECT_EQ(pool->HasCollector(), c.creator == TWorkCreator::Server);
    }
    if (auto* set = dynamic_cast<TItemedThread*>(work.get())) { EXPECT_EQ(set->ItemLimit(), 4); }
    if (c.model == tmSingleThread && c.creator == TWorkCreator::Client) {
      // Unlike MakeSingleWork, nothing is resumed here: the factory must hand out a client work
      // that already runs.
      std::promise<void> ran;
      work->AddRequest(
          nullptr, [&](TObject*, const Variant&, TObject*) { ran.set_value(); }, Variant(), nullptr, false);
      EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);  // its worker runs
    }
  }
}

TEST(ThreadModelHook, EveryWorkerButTheCollectorPassesTheHook) {
  std::mutex m;
  std::map<std::string, int> created;
  // The hook is global and captures locals by reference. The guard is declared after them, so it
  // clears the hook before they go, also when an ASSERT leaves the test early.
  struct HookGuard {
    ~HookGuard() { OnCreateKvThread = nullptr; }
  } hookGuard;
  OnCreateKvThread = [&](TObject* t) {
    // The collector makes a worker on its own thread, so the hook can run beside the test's reads
    // of created.
    std::lock_guard lock(m);
    ++created[t->ClassName()];
  };
  {
    kvtest::ManualClock clock;
    // The gates are declared before the pool and the set, so they outlive the workers that block
    // on them.
    Gate gate, setGate;
    TPooledWork pool;
    // With a manual clock the worker's age does not depend on real time: it counts as stuck once
    // the clock is moved 5 seconds on, past the limits of 1 set below.
    pool.SetClock(clock.Fn());
    pool.SetCheckInterval(1);
    pool.SetDeadAge(1);
    pool.SetCollectorTick(1);
    pool.SetMaxThreads(2);
    pool.Start();
    ASSERT_TRUE(pool.HasCollector());
    pool.AddRequest(
        nullptr, [&](TObject*, const Variant&, TObject*) { gate.Pass(); }, Variant(), nullptr, false);
    ASSERT_TRUE(gate.WaitArrived(1));
    clock.AdvanceSeconds(5);  // the collector replaces the stuck worker
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(m);
      // One more than the limit of two: the third is the replacement. The collector itself must
      // not show up in the map.
      return created["TWorkInPool"] == 3;
    }));
    gate.Open();

    TSingleWork single;
    TItemedThread set(1);
    for (int i = 0; i < 2; ++i)  // a member and a one-off item
      set.AddRequest(
          nullptr, [&](TObject*, const Variant&, TObject*) { setGate.Pass(); }, Variant(), nullptr, false);
    // Both calls are held at once, which a set of one member can do only with a second item.
    ASSERT_TRUE(setGate.WaitArrived(2));
    setGate.Open();
  }
  // Read without the mutex, since the models and their threads ended with the block above.
  EXPECT_EQ(created, (std::map<std::string, int>{{"TWorkInPool", 3}, {"TSingleThread", 1}, {"TThreadItem", 2}}));
}
