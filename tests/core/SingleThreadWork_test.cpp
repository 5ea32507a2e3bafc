#include "core/SingleThreadWork.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/KvGlobals.h"
#include "core/MemoryTrim.h"
#include "platform/app/Application.h"
#include "platform/rtl/Exceptions.h"
#include "tests/core/WorkTestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::Gate;
using kvtest::Log;
using kvtest::Tracked;

namespace {

// Sets the reuse switches for one manager and puts the defaults back.
struct ReuseSettings {
  ReuseSettings(bool reuse, int32_t limit) {
    ReuseSingleThread = reuse;
    MaxSingleThreadBuffer = limit;
  }
  ~ReuseSettings() {
    ReuseSingleThread = true;
    MaxSingleThreadBuffer = 32;
  }
};

// Sets how long a kept work may stay idle before it is freed, and puts the
// default back.
struct IdleTimeoutSetting {
  explicit IdleTimeoutSetting(uint32_t ms) { SingleThreadIdleTimeout = ms; }
  ~IdleTimeoutSetting() { SingleThreadIdleTimeout = 1000; }
};

TWorkEvent Record(Log<int>& log) {
  return [&log](TObject*, const Variant& v, TObject*) { log.Add(v.AsInteger()); };
}

TWorkEvent RecordThread(Log<std::thread::id>& log) {
  return [&log](TObject*, const Variant&, TObject*) { log.Add(std::this_thread::get_id()); };
}

// Records the thread a call runs on, and its thread object in aWorker.
TWorkEvent RecordWorker(Log<std::thread::id>& log, std::weak_ptr<TThread>& aWorker) {
  return [&log, &aWorker](TObject*, const Variant&, TObject*) {
    aWorker = TThread::CurrentThread()->weak_from_this();
    log.Add(std::this_thread::get_id());
  };
}

class SingleWorkTest : public testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(Tracked::live.load(), 0); }
};

}  // namespace

TEST_F(SingleWorkTest, CallsOfOneUserRunInOrderOnItsOwnThread) {
  Log<int> order;
  Log<std::thread::id> threads;
  TSingleWork work;
  // Calls handed over before the worker starts wait for it.
  for (int i = 0; i < 3; ++i) work.AddRequest(nullptr, Record(order), Variant(i), nullptr, false);
  EXPECT_EQ(work.QueueCount(), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(order.Size(), 0u);
  work.Resume();
  for (int i = 3; i < 200; ++i) {
    work.AddRequest(nullptr, Record(order), Variant(i), nullptr, false);
    work.AddRequest(nullptr, RecordThread(threads), Variant(), nullptr, false);
  }
  ASSERT_TRUE(order.WaitSize(200));
  ASSERT_TRUE(threads.WaitSize(197));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(order.Items(), expected);
  std::set<std::thread::id> distinct;
  for (auto id : threads.Items()) distinct.insert(id);
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

TEST_F(SingleWorkTest, AClosedWorkRefusesCallsAndFreesTheirData) {
  Log<int> ran;
  TSingleWork work;
  work.Resume();
  struct Case {
    const char* how;
    std::function<void()> close;
  };
  Case cases[] = {{"StopAccept", [&] { work.StopAccept(true); }},
                  {"RemoveOwner of anyone", [&] { work.RemoveOwner(&ran); }}};
  size_t runs = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.close();
    EXPECT_FALSE(work.Accepting());
    work.AddRequest(nullptr, Record(ran), Variant(1), new Tracked, true);
    work.AddRequestSync(nullptr, Record(ran), Variant(2), new Tracked, true);
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(work.QueueCount(), 0);
    work.StopAccept(false);
    EXPECT_TRUE(work.Accepting());
    work.AddRequest(nullptr, Record(ran), Variant(3), nullptr, false);
    ASSERT_TRUE(ran.WaitSize(++runs));
  }
  ASSERT_TRUE(ran.WaitSize(2));
  EXPECT_EQ(ran.Items(), (std::vector<int>{3, 3}));
}

TEST_F(SingleWorkTest, AClosedWorkKeepsWhatIsQueuedUntilItOpens) {
  Gate gate;
  Log<int> ran;
  TSingleWork work;
  work.Resume();
  work.AddRequest(
      nullptr, [&](TObject*, const Variant&, TObject*) { gate.Pass(); }, Variant(), nullptr, false);
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_TRUE(work.Busy());
  work.AddRequest(nullptr, Record(ran), Variant(1), nullptr, false);
  work.StopAccept(true);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return !work.Busy(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.Size(), 0u);
  EXPECT_EQ(work.QueueCount(), 1);
  work.StopAccept(false);  // opening wakes the idle worker
  ASSERT_TRUE(ran.WaitSize(1));
}

class SingleWorkOnLoop : public kvtest::MainLoopTest {};

TEST_F(SingleWorkOnLoop, SynchronousCallWaitsAndHoldsBackTheQueue) {
  Gate onMain;
  Log<int> order;
  std::thread::id ranOn;
  TSingleWork work;
  work.Resume();
  auto caller = std::async(std::launch::async, [&] {
    work.AddRequestSync(
        nullptr,
        [&](TObject* t, const Variant& v, TObject*) {
          ranOn = std::this_thread::get_id();
          EXPECT_EQ(t, nullptr);
          onMain.Pass();
          order.Add(v.AsInteger());
        },
        Variant(1), new Tracked, true);
    order.Add(100);  // the caller goes on only after the call ran
  });
  ASSERT_TRUE(onMain.WaitArrived(1));
  // Handed over while the synchronous call runs: it does not start meanwhile.
  work.AddRequest(nullptr, Record(order), Variant(2), nullptr, false);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(order.Size(), 0u);
  onMain.Open();
  caller.get();
  ASSERT_TRUE(order.WaitSize(3));
  auto items = order.Items();
  EXPECT_EQ(items[0], 1);
  EXPECT_EQ(ranOn, loop_.ThreadId());
  EXPECT_EQ(Tracked::live.load(), 0);
  // A raising synchronous call is discarded.
  EXPECT_NO_THROW(work.AddRequestSync(
      nullptr, [](TObject*, const Variant&, TObject*) { throw EAbort("x"); }, Variant(), nullptr, false));
}

TEST_F(SingleWorkOnLoop, MainThreadHandsOverWhileAnotherCallerWaitsForIt) {
  std::atomic<bool> callerInside{false};
  Log<int> ran;
  TSingleWork work;
  work.Resume();
  // The main thread is busy until the other caller waits for it inside
  // AddRequestSync; it then hands a call to the same work, which must not
  // block on that caller.
  Application().Post([&] {
    Eventually([&] { return callerInside.load(); });
    std::this_thread::sleep_for(10ms);
    work.AddRequest(nullptr, Record(ran), Variant(2), nullptr, false);
  });
  auto caller = std::async(std::launch::async, [&] {
    callerInside = true;
    work.AddRequestSync(nullptr, Record(ran), Variant(1), nullptr, false);
  });
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(ran.WaitSize(2));
  auto items = ran.Items();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<int>{1, 2}));
}

TEST_F(SingleWorkTest, ManagerKeepsAtMostTheBufferLimitOfIdleWorks) {
  struct Case {
    bool reuse;
    int32_t limit;
    int handedBack;
    int expectFree;
  };
  const Case cases[] = {
      {true, 32, 33, 32},  // the 33rd is freed
      {true, 2, 3, 2},
      {true, 0, 40, 40},  // 0: no limit
      {false, 32, 3, 0},  // without reuse every work is freed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reuse " << c.reuse << " limit " << c.limit);
    ReuseSettings settings(c.reuse, c.limit);
    TSingleWorkMgr mgr;
    EXPECT_EQ(mgr.Reuse(), c.reuse);
    EXPECT_EQ(mgr.BufferLimit(), c.limit);
    std::vector<std::shared_ptr<TSingleWork>> works;
    for (int i = 0; i < c.handedBack; ++i) works.push_back(mgr.NewWork());
    EXPECT_EQ(mgr.ActiveCount(), c.reuse ? c.handedBack : 0);
    int kept = 0;
    for (int i = 0; i < c.handedBack; ++i) {
      std::shared_ptr<TSingleWork> w = works[i];
      bool back = mgr.Back(w);
      EXPECT_EQ(back, w != nullptr);
      if (back) ++kept;
    }
    EXPECT_EQ(kept, c.expectFree);
    EXPECT_EQ(mgr.FreeCount(), c.expectFree);
    EXPECT_EQ(mgr.ActiveCount(), 0);
    // Freed works are shut down and refuse calls.
    for (int i = c.expectFree; i < c.handedBack; ++i) {
      works[i]->StopAccept(false);
      EXPECT_FALSE(works[i]->Accepting());
    }
  }
}

TEST_F(SingleWorkTest, NewWorkReusesTheFirstIdleWorkWithItsThread) {
  IdleTimeoutSetting idle(600000);  // reused well within the idle time-out
  Log<std::thread::id> threads;
  TSingleWorkMgr mgr;
  auto first = mgr.NewWork();
  auto second = mgr.NewWork();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Reuse());
  first->AddRequest(nullptr, RecordThread(threads), Variant(), nullptr, false);
  ASSERT_TRUE(threads.WaitSize(1));
  // Left with a closed queue holding a call: reuse empties and opens it.
  first->StopAccept(true);
  TSingleWork* firstRaw = first.get();
  first->BackToMgr();
  first.reset();
  second->BackToMgr();
  second.reset();
  EXPECT_EQ(mgr.FreeCount(), 2);

  auto again = mgr.NewWork();
  EXPECT_EQ(again.get(), firstRaw);
  EXPECT_TRUE(again->Accepting());
  EXPECT_EQ(again->QueueCount(), 0);
  again->AddRequest(nullptr, RecordThread(threads), Variant(), nullptr, false);
  ASSERT_TRUE(threads.WaitSize(2));
  EXPECT_EQ(threads.Items()[0], threads.Items()[1]);
  EXPECT_EQ(mgr.FreeCount(), 1);
  EXPECT_EQ(mgr.ActiveCount(), 1);
}

// A kept work idle past the time-out leaves the free list: its worker ends
// and is joined by the main loop, and a trim of the allocator follows. The
// next user gets a new work on a new thread.
TEST_F(SingleWorkTest, AnIdleKeptWorkIsFreedWithItsThread) {
  kvtest::MainLoop loop;
  IdleTimeoutSetting idle(5);
  const int64_t trims = MemoryTrims();
  TSingleWorkMgr mgr;
  auto work = mgr.NewWork();
  ASSERT_TRUE(work);
  Log<std::thread::id> threads;
  std::weak_ptr<TThread> first;
  std::weak_ptr<TSingleWork> kept = work;
  work->AddRequest(nullptr, RecordWorker(threads, first), Variant(), nullptr, false);
  ASSERT_TRUE(threads.WaitSize(1));
  work->BackToMgr();
  work.reset();

  EXPECT_TRUE(Eventually([&] { return mgr.FreeCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return first.expired() && kept.expired(); }));  // joined and freed
  EXPECT_TRUE(Eventually([&] { return MemoryTrims() > trims; }));
  auto again = mgr.NewWork();
  ASSERT_TRUE(again);
  again->AddRequest(nullptr, RecordThread(threads), Variant(), nullptr, false);
  ASSERT_TRUE(threads.WaitSize(2));  // on a new thread: the first one is gone
  EXPECT_EQ(mgr.ActiveCount(), 1);
}

// A work handed back beyond the limit is shut down; its worker, once ended,
// is joined by the main loop without waiting for another work to come back.
TEST_F(SingleWorkTest, AFreedWorksWorkerIsJoinedOnceItEnds) {
  kvtest::MainLoop loop;
  ReuseSettings settings(true, 1);
  TSingleWorkMgr mgr;
  auto kept = mgr.NewWork();
  auto freed = mgr.NewWork();
  ASSERT_TRUE(kept && freed);
  Log<std::thread::id> threads;
  std::weak_ptr<TThread> worker;
  freed->AddRequest(nullptr, RecordWorker(threads, worker), Variant(), nullptr, false);
  ASSERT_TRUE(threads.WaitSize(1));
  kept->BackToMgr();
  kept.reset();
  freed->BackToMgr();  // the free list is full: shut down
  freed.reset();
  EXPECT_EQ(mgr.FreeCount(), 1);
  EXPECT_TRUE(Eventually([&] { return worker.expired(); }));
}

TEST_F(SingleWorkTest, ClearFreesEveryWorkAndFinalClearRefusesForGood) {
  TSingleWorkMgr mgr;
  auto held = mgr.NewWork();
  auto back = mgr.NewWork();
  back->BackToMgr();
  mgr.Clear(false);
  EXPECT_EQ(mgr.FreeCount(), 0);
  EXPECT_EQ(mgr.ActiveCount(), 0);
  EXPECT_FALSE(mgr.Clearing());
  // The user's reference still holds a work that is shut down.
  held->AddRequest(
      nullptr, [](TObject*, const Variant&, TObject*) { ADD_FAILURE(); }, Variant(), new Tracked, true);
  EXPECT_EQ(Tracked::live.load(), 0);
  EXPECT_FALSE(mgr.Back(held));  // a shut-down work never joins the free list
  EXPECT_EQ(mgr.FreeCount(), 0);

  auto fresh = mgr.NewWork();
  ASSERT_NE(fresh, nullptr);
  mgr.Clear(true);
  EXPECT_TRUE(mgr.Clearing());
  EXPECT_EQ(mgr.NewWork(), nullptr);
  EXPECT_FALSE(mgr.Back(fresh));
  EXPECT_NE(fresh, nullptr);  // left to the clearing
}

TEST_F(SingleWorkTest, ManagerDoesNotTakeCalls) {
  TSingleWorkMgr mgr;
  EXPECT_THROW(mgr.AddRequest(nullptr, {}, Variant(), new Tracked, true), EInvalidOperation);
  EXPECT_THROW(mgr.AddRequestSync(nullptr, {}, Variant(), new Tracked, true), EInvalidOperation);
}

TEST_F(SingleWorkTest, AUserFinishingOnItsOwnWorkerGivesTheWorkBack) {
  for (bool reuse : {false, true})
    for (bool lastReferenceInCall : {false, true}) {
      SCOPED_TRACE(testing::Message() << "reuse " << reuse << " last reference in the call " << lastReferenceInCall);
      ReuseSettings settings(reuse, 1);
      auto mgr = std::make_unique<TSingleWorkMgr>();
      std::shared_ptr<TSingleWork> blocker = mgr->NewWork();
      blocker->BackToMgr();  // fills the free list (limit 1) when reusing
      blocker.reset();
      auto work = mgr->NewWork();
      std::promise<void> done;
      // The user's last call gives the work back from the work's own worker,
      // which frees it there; with the last reference held by the call, the
      // work object itself goes on its worker too.
      std::shared_ptr<TSingleWork> strong = lastReferenceInCall ? work : nullptr;
      work->AddRequest(
          nullptr,
          [&, strong, weak = std::weak_ptr<TSingleWork>(work)](TObject*, const Variant&, TObject*) {
            if (auto self = weak.lock()) self->BackToMgr();
            done.set_value();
          },
          Variant(), new Tracked, true);
      strong.reset();
      if (lastReferenceInCall) work.reset();
      ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
      work.reset();
      mgr.reset();  // joins every worker, the one that gave itself back too
      EXPECT_EQ(Tracked::live.load(), 0);
    }
}

TEST_F(SingleWorkTest, DestructionDropsQueuedCallsAndWaitsForTheRunningOne) {
  Gate gate;
  std::atomic<int> finished{0};
  auto work = std::make_unique<TSingleWork>();
  work->Resume();
  work->AddRequest(
      nullptr,
      [&](TObject*, const Variant&, TObject*) {
        gate.Pass();
        ++finished;
      },
      Variant(), new Tracked, true);
  ASSERT_TRUE(gate.WaitArrived(1));
  for (int i = 0; i < 3; ++i)
    work->AddRequest(
        nullptr, [&](TObject*, const Variant&, TObject*) { ++finished; }, Variant(), new Tracked, true);
  auto destroyed = std::async(std::launch::async, [&] { work.reset(); });
  EXPECT_TRUE(Eventually([] { return Tracked::live.load() == 1; }));  // queued data freed at once
  EXPECT_EQ(destroyed.wait_for(20ms), std::future_status::timeout);
  gate.Open();
  destroyed.get();
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(SingleWorkTest, ASynchronousCallMayFreeItsOwnWork) {
  // The user goes inside its synchronous call (here on the main thread, where
  // the call runs inline) and takes its work with it.
  auto work = std::make_shared<TSingleWork>();
  work->Resume();
  TSingleWork* raw = work.get();
  bool ran = false;
  raw->AddRequestSync(
      nullptr,
      [&](TObject*, const Variant&, TObject*) {
        work.reset();
        ran = true;
      },
      Variant(), new Tracked, true);
  EXPECT_TRUE(ran);
  EXPECT_EQ(work, nullptr);
}

TEST_F(SingleWorkTest, AWorkerToldNothingWhileClearingTakesItsCallAfterwards) {
  ReuseSettings settings(false, 1);  // works are not listed: Clear(false) leaves them running
  TSingleWorkMgr mgr;
  Gate slowEnd, running;
  Log<int> ran;
  // A freed work whose call goes on keeps Clear (which joins its worker) in
  // its clearing state.
  auto freed = mgr.NewWork();
  freed->AddRequest(
      nullptr, [&](TObject*, const Variant&, TObject*) { slowEnd.Pass(); }, Variant(), nullptr, false);
  ASSERT_TRUE(slowEnd.WaitArrived(1));
  freed->BackToMgr();
  freed.reset();
  auto work = mgr.NewWork();
  work->AddRequest(
      nullptr, [&](TObject*, const Variant&, TObject*) { running.Pass(); }, Variant(), nullptr, false);
  ASSERT_TRUE(running.WaitArrived(1));
  work->AddRequest(nullptr, Record(ran), Variant(1), nullptr, false);
  auto clearing = std::async(std::launch::async, [&] { mgr.Clear(false); });
  ASSERT_TRUE(Eventually([&] { return mgr.Clearing(); }));
  running.Open();  // the worker asks for its next call while the manager clears
  EXPECT_TRUE(Eventually([&] { return !work->Busy(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.Size(), 0u);
  slowEnd.Open();
  clearing.get();
  EXPECT_FALSE(mgr.Clearing());
  EXPECT_TRUE(ran.WaitSize(1)) << "the queued call never ran";
}

// A call may wait on its worker for something outside (a socket, say) while
// the user has nothing else queued: a call queued meanwhile, closing the work
// or destroying it ends that wait, and a queued call runs after it. The wait
// is refused off the worker and while a call is queued.
TEST_F(SingleWorkTest, WaitIdleEndsWhenACallComesOrTheWorkCloses) {
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<TSingleWork>&, Log<int>&)> interrupt;
    std::vector<int> ran;
  };
  const Case cases[] = {
      {"a call queued",
       [](std::unique_ptr<TSingleWork>& w, Log<int>& ran) {
         w->AddRequest(nullptr, Record(ran), Variant(2), nullptr, false);
       },
       {1, 2}},
      {"closed", [](std::unique_ptr<TSingleWork>& w, Log<int>&) { w->StopAccept(true); }, {1}},
      {"destroyed", [](std::unique_ptr<TSingleWork>& w, Log<int>&) { w.reset(); }, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto work = std::make_unique<TSingleWork>();
    work->Resume();
    Log<int> ran;
    std::promise<void> entered;
    std::promise<bool> woken;
    std::atomic<TSingleThread*> worker{nullptr};
    work->AddRequest(
        nullptr,
        [&](TObject* aThread, const Variant&, TObject*) {
          worker = dynamic_cast<TSingleThread*>(aThread);
          ran.Add(1);
          bool woke = worker && worker.load()->WaitIdle([&](int aWakeFd) {
            entered.set_value();
            pollfd p{aWakeFd, POLLIN, 0};
            return ::poll(&p, 1, 10000) == 1;  // a lost wake-up fails instead of hanging
          });
          woken.set_value(woke);
        },
        Variant(), nullptr, false);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(worker.load()->WaitIdle([](int) { return true; })) << "not on the worker";
    c.interrupt(work, ran);
    EXPECT_TRUE(woken.get_future().get());
    ASSERT_TRUE(ran.WaitSize(c.ran.size()));
    EXPECT_EQ(ran.Items(), c.ran);
  }

  TSingleWork work;
  work.Resume();
  std::promise<std::pair<bool, bool>> result;
  work.AddRequest(
      nullptr,
      [&](TObject* aThread, const Variant&, TObject*) {
        work.AddRequest(
            nullptr, [](TObject*, const Variant&, TObject*) {}, Variant(), nullptr, false);
        bool called = false;
        bool woke = static_cast<TSingleThread*>(aThread)->WaitIdle([&](int) { return called = true; });
        result.set_value({woke, called});
      },
      Variant(), nullptr, false);
  EXPECT_EQ(result.get_future().get(), std::make_pair(false, false)) << "a call is queued";
}
