#include "platform/app/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::MainLoop;
using kvtest::MainLoopTest;

namespace {

std::atomic<int> liveThreads{0};

// A thread whose Execute runs a given body; counts living objects.
class TestThread : public TThread {
public:
  using Body = std::function<void(TestThread&)>;
  explicit TestThread(bool createSuspended, Body body = {}) : TThread(createSuspended), body_(std::move(body)) {
    ++liveThreads;
  }
  ~TestThread() override { --liveThreads; }

  using TThread::SetReturnValue;
  std::atomic<bool> ran{false};

protected:
  void Execute() override {
    ran = true;
    if (body_) body_(*this);
  }

private:
  Body body_;
};

// Parks until terminated.
void ParkUntilTerminated(TestThread& self) {
  while (!self.Terminated()) self.Suspend();
}

// Waits (off the main thread) for cond, at most 5 s.
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(Threads, CreatedSuspendedRunsOnlyAfterStart) {
  int before = liveThreads;
  {
    auto t = TThread::Create<TestThread>(true);
    EXPECT_TRUE(t->Suspended());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t->ran);
    EXPECT_EQ(t->ThreadID(), std::thread::id());
    t->Start();
    EXPECT_EQ(t->WaitFor(), 0);
    EXPECT_TRUE(t->ran);
    EXPECT_TRUE(t->Finished());
    EXPECT_FALSE(t->Suspended());
    EXPECT_NE(t->ThreadID(), std::thread::id());
    EXPECT_THROW(t->Start(), EThread);

    auto running = TThread::Create<TestThread>(false);
    running->WaitFor();
    EXPECT_TRUE(running->ran);

    // Resume starts a thread created suspended, too.
    auto resumed = TThread::Create<TestThread>(true);
    resumed->Resume();
    resumed->WaitFor();
    EXPECT_TRUE(resumed->ran);

    // Never started: WaitFor returns at once, dropping it runs nothing.
    bool terminated = false;
    auto idle = TThread::Create<TestThread>(true);
    idle->OnTerminate = [&](TThread*) { terminated = true; };
    EXPECT_EQ(idle->WaitFor(), 0);
    idle.reset();
    EXPECT_FALSE(terminated);
  }
  EXPECT_EQ(liveThreads, before);
}

TEST(Threads, ResumeIsNeverLost) {
  constexpr int kCycles = 3000;
  std::atomic<int> parking{0}, woke{0};
  auto t = TThread::Create<TestThread>(false, [&](TestThread& self) {
    for (int i = 1; i <= kCycles && !self.Terminated(); ++i) {
      parking = i;
      self.Suspend();
      woke = i;
    }
  });
  bool ok = true;
  for (int i = 1; i <= kCycles && ok; ++i) {
    ok = Eventually([&] { return parking == i; });
    // Half of the wake-ups come once the thread surely parked, the other half
    // race with its parking (most land before it waits).
    if (ok && i % 2 == 0) ok = Eventually([&] { return t->Suspended(); });
    t->Resume();
    ok = ok && Eventually([&] { return woke == i; });
  }
  EXPECT_TRUE(ok) << "stuck after " << woke << " wake-ups";
  t->Terminate();
  t->WaitFor();
  EXPECT_EQ(woke, kCycles);
}

TEST(Threads, PermitIsKeptOnceAndTerminateWakesAParkedThread) {
  std::atomic<int> passes{0};
  std::atomic<bool> firstDone{false};
  auto t = TThread::Create<TestThread>(true, [&](TestThread& self) {
    self.Suspend();  // a permit granted before: passes at once
    ++passes;
    firstDone = true;
    ParkUntilTerminated(self);  // the second permit was not kept
    ++passes;
  });
  t->Start();
  t->Resume();
  t->Resume();
  ASSERT_TRUE(Eventually([&] { return firstDone && t->Suspended(); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(t->Suspended());
  t->Terminate();
  t->WaitFor();
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(t->Terminated());
}

// SuspendFor: false once the time passed unwoken; true on a permit (kept or
// granted while it waits) and on Terminate.
TEST(Threads, SuspendForEndsOnAPermitOrAfterItsTime) {
  std::atomic<int> step{0};
  std::vector<bool> woken;
  auto t = TThread::Create<TestThread>(false, [&](TestThread& self) {
    woken.push_back(self.SuspendFor(1));  // nothing comes
    step = 1;
    woken.push_back(self.SuspendFor(60000));  // the permit
    step = 2;
    woken.push_back(self.SuspendFor(60000));  // terminated while it waits
  });
  ASSERT_TRUE(Eventually([&] { return step == 1; }));
  t->Resume();
  ASSERT_TRUE(Eventually([&] { return step == 2 && t->Suspended(); }));
  t->Terminate();
  t->WaitFor();
  EXPECT_EQ(woken, (std::vector<bool>{false, true, true}));
}

TEST(Threads, WaitForReturnsReturnValueAndExecuteExceptionsAreKept) {
  auto t = TThread::Create<TestThread>(false, [](TestThread& self) { self.SetReturnValue(42); });
  EXPECT_EQ(t->WaitFor(), 42);
  EXPECT_EQ(t->ReturnValue(), 42);
  EXPECT_FALSE(t->FatalException());

  auto failing = TThread::Create<TestThread>(false, [](TestThread&) { throw EConvertError("bad"); });
  failing->WaitFor();
  ASSERT_TRUE(failing->FatalException());
  EXPECT_THROW(std::rethrow_exception(failing->FatalException()), EConvertError);
}

TEST(Threads, MisuseRaisesEThread) {
  bool waitRaised = false;
  auto t = TThread::Create<TestThread>(false, [&](TestThread& self) {
    try {
      self.WaitFor();
    } catch (const EThread&) { waitRaised = true; }
    EXPECT_EQ(TThread::CurrentThread(), &self);
    ParkUntilTerminated(self);
  });
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  EXPECT_THROW(t->Suspend(), EThread);  // only the thread itself suspends
  EXPECT_EQ(TThread::CurrentThread(), nullptr);
  t->Terminate();
  t->WaitFor();
  EXPECT_TRUE(waitRaised);

  // A thread that frees itself must be shared-owned.
  TestThread local(true);
  local.SetFreeOnTerminate(true);
  EXPECT_THROW(local.Start(), EThread);
}

TEST(Threads, FreeOnTerminateThreadsFreeThemselvesWhenNobodyHoldsThem) {
  int before = liveThreads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 20; ++i) {
    auto t = TThread::Create<TestThread>(true, [&](TestThread&) {
      std::this_thread::sleep_for(2ms);
      ++ended;
    });
    t->SetFreeOnTerminate(true);
    t->Start();
  }  // every handle dropped while running
  EXPECT_TRUE(Eventually([&] { return liveThreads == before; }));
  EXPECT_EQ(ended, 20);
}

TEST(Threads, NonSelfFreeingThreadDroppedWhileParkedEndsCleanly) {
  int before = liveThreads;
  auto t = TThread::Create<TestThread>(false, ParkUntilTerminated);
  ASSERT_TRUE(Eventually([&] { return t->Suspended(); }));
  std::shared_ptr<TThread> second = t;  // owners share the handle
  t.reset();
  EXPECT_EQ(liveThreads, before + 1);
  second.reset();  // terminates, wakes, joins and frees
  EXPECT_EQ(liveThreads, before);
}

TEST_F(MainLoopTest, OnTerminateRunsOnTheMainThreadBeforeWaitForReturns) {
  std::atomic<bool> onMain{false};
  TThread* sender = nullptr;
  auto t = TThread::Create<TestThread>(true);
  t->OnTerminate = [&](TThread* s) {
    onMain = Application().IsMainThread();
    sender = s;
  };
  t->Start();
  t->WaitFor();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(sender, t.get());

  // Synchronize and Queue from Execute.
  std::vector<int> steps;
  auto worker = TThread::Create<TestThread>(false, [&](TestThread& self) {
    self.Queue([&] { steps.push_back(1); });
    TThread::Synchronize(&self, [&] { steps.push_back(2); });
    self.Synchronize([&] { steps.push_back(3); });
  });
  worker->WaitFor();
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
}

TEST(Threads, OnTerminateRunsOnTheThreadWithoutAMainLoop) {
  std::thread::id ranOn;
  auto u = TThread::Create<TestThread>(true);
  u->OnTerminate = [&](TThread*) { ranOn = std::this_thread::get_id(); };
  u->Start();
  u->WaitFor();
  EXPECT_EQ(ranOn, u->ThreadID());
}

TEST_F(MainLoopTest, TheMainThreadNeverWaitsForWorkOnlyItCanDo) {
  int before = liveThreads;
  loop_.OnMain([&] {
    // Dropping a thread that is inside Synchronize: the wait runs the call.
    std::atomic<bool> entering{false};
    bool synced = false;
    auto t = TThread::Create<TestThread>(false, [&](TestThread& self) {
      entering = true;
      self.Synchronize([&] { synced = true; });
    });
    while (!entering) std::this_thread::yield();
    t.reset();
    EXPECT_TRUE(synced);

    // WaitFor on the main thread likewise.
    auto u = TThread::Create<TestThread>(false, [&](TestThread& self) { self.Synchronize([] {}); });
    u->WaitFor();

    // Dropping the last handle from the thread's own OnTerminate, and waiting
    // for it there, neither of which may hang.
    auto holder = std::make_shared<std::shared_ptr<TestThread>>(TThread::Create<TestThread>(true));
    bool waitRaised = false;
    (*holder)->OnTerminate = [holder, &waitRaised](TThread* s) {
      try {
        s->WaitFor();
      } catch (const EThread&) { waitRaised = true; }
      holder->reset();
    };
    (*holder)->Start();
    Application().WaitServicingSync([&] { return *holder == nullptr; });
    EXPECT_TRUE(waitRaised);
  });
  EXPECT_TRUE(Eventually([&] { return liveThreads == before; }));
}
