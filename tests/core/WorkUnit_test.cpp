/*
 * Checks how a work unit runs its method and what becomes of its value and data, and on which
 * thread the call lands. Units run directly with no thread call the method on the spot, while the
 * main-loop tests run them from a suspended-then-resumed BodyThread, so that the synchronous path
 * has a real worker to leave. Ownership is checked through Tracked::live, one counter shared by
 * all tests, so each test must leave it at zero for the next.
 */
#include "core/WorkUnit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/KvGlobals.h"
#include "core/KvThread.h"
#include "core/ThreadedWork.h"
#include "platform/rtl/Exceptions.h"
#include "tests/core/WorkTestSupport.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using kvtest::Tracked;

namespace {

// A library thread whose Execute runs a given body.
class BodyThread : public TKVThread {
public:
  // Created suspended because body_ is initialised after the base: Execute must not start before
  // the body is in place. A test that wants it to run calls Resume.
  explicit BodyThread(std::function<void(BodyThread&)> body) : TKVThread(true), body_(std::move(body)) {}

protected:
  void Execute() override { body_(*this); }

private:
  std::function<void(BodyThread&)> body_;
};

// A concrete work interface, for the base's Synchronize.
class PlainWork : public TThreadedWork {
public:
  void AddRequest(const void*, TWorkEvent, const Variant&, TObject*, bool) override {}
  void AddRequestSync(const void*, TWorkEvent, const Variant&, TObject*, bool) override {}
};

// Sets the global creation hook for a scope. The destructor clears it instead of restoring an
// earlier one, so guards must not be nested.
struct HookGuard {
  explicit HookGuard(std::function<void(TObject*)> hook) { OnCreateKvThread = std::move(hook); }
  ~HookGuard() { OnCreateKvThread = nullptr; }
};

}  // namespace

TEST(WorkUnit, ExecuteRunsTheCallThenReleasesValueAndOwnedData) {
  struct Case {
    bool autoFree;
    bool raises;
  };
  for (Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "autoFree " << c.autoFree << " raises " << c.raises);
    auto* data = new Tracked(7);
    // A marker that is not null and is never dereferenced, so finding nullptr later proves that
    // the method was called and got no thread.
    TObject* seenThread = reinterpret_cast<TObject*>(1);
    std::string seenValue;
    int seenTag = 0;
    TWorkUnit unit(
        this,
        [&](TObject* t, const Variant& v, TObject* d) {
          seenThread = t;
          seenValue = v.AsString();
          seenTag = static_cast<Tracked*>(d)->tag;
          // Raised after the arguments are noted, so the checks below hold for the raising cases
          // too. Execute swallows the exception.
          if (c.raises) throw std::runtime_error("boom");
        },
        Variant("hello"), data, false, c.autoFree);
    EXPECT_EQ(unit.Owner(), this);
    EXPECT_NO_THROW(unit.Execute(nullptr));
    EXPECT_EQ(seenThread, nullptr);
    EXPECT_EQ(seenValue, "hello");
    EXPECT_EQ(seenTag, 7);
    // The value is released to an empty string, not to an empty Variant.
    EXPECT_EQ(unit.Value().VType(), varString);
    EXPECT_EQ(unit.Value().AsString(), "");
    // Owned data is freed and the pointer cleared; data not owned stays reachable and is deleted
    // by the test.
    EXPECT_EQ(unit.Data(), c.autoFree ? nullptr : data);
    EXPECT_EQ(Tracked::live.load(), c.autoFree ? 0 : 1);
    if (!c.autoFree) delete data;
  }
}

TEST(WorkUnit, UnitDroppedWithoutRunningFreesOwnedDataOnly) {
  {
    TWorkUnit unit(
        nullptr, [](TObject*, const Variant&, TObject*) {}, Variant(), new Tracked, false, true);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
  Tracked kept;
  { TWorkUnit unit(nullptr, {}, Variant(), &kept, false, false); }
  // The one left is kept itself, which the unit did not own.
  EXPECT_EQ(Tracked::live.load(), 1);

  // An unassigned method runs nothing and still frees owned data.
  TWorkUnit empty(nullptr, {}, Variant(1), new Tracked, false, true);
  empty.Execute(nullptr);
  EXPECT_EQ(Tracked::live.load(), 1);
}

TEST(WorkUnit, DoSyncAndFreeCallsTheMethodOnce) {
  int calls = 0;
  TWorkUnit::DoSyncAndFree(std::make_unique<TWorkUnit>(
      nullptr, [&](TObject* t, const Variant& v, TObject*) { calls += v.AsInteger(); }, Variant(3), new Tracked, false,
      true));
  // The method adds its value, so 3 means one call; a second would make it 6.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(KvThread, CreateHandsEveryThreadToTheHook) {
  std::vector<TObject*> seen;
  HookGuard hook([&](TObject* t) { seen.push_back(t); });
  auto a = TKVThread::Create<BodyThread>([](BodyThread&) {});
  auto b = TKVThread::Create<BodyThread>([](BodyThread&) {});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], a.get());
  EXPECT_EQ(seen[1], b.get());
  EXPECT_TRUE(a->Suspended());  // created suspended by the subclass: the hook does not start it
}

class KvThreadOnLoop : public kvtest::MainLoopTest {};

TEST_F(KvThreadOnLoop, SynchronousUnitRunsOnTheMainThreadWithItsWorker) {
  std::thread::id ranOn;
  TObject* seenThread = nullptr;
  std::string seenValue;
  auto* data = new Tracked;
  TWorkUnit unit(
      nullptr,
      [&](TObject* t, const Variant& v, TObject* d) {
        ranOn = std::this_thread::get_id();
        seenThread = t;
        seenValue = v.AsString();
      },
      Variant("sync"), data, true, true);
  // The unit lives on the test's stack and is captured by reference, so WaitFor has to return
  // before it goes out of scope.
  auto worker = TKVThread::Create<BodyThread>([&](BodyThread& self) { unit.Execute(&self); });
  worker->Resume();
  worker->WaitFor();
  EXPECT_EQ(ranOn, loop_.ThreadId());
  // The call moves to the main thread but still receives the worker that executed the unit.
  EXPECT_EQ(seenThread, worker.get());
  EXPECT_EQ(unit.Thread(), worker.get());
  EXPECT_EQ(seenValue, "sync");
  EXPECT_EQ(Tracked::live.load(), 0);

  // Without a TKVThread the sync flag cannot apply: the call runs here.
  TWorkUnit local(
      nullptr, [&](TObject*, const Variant&, TObject*) { ranOn = std::this_thread::get_id(); }, Variant(), nullptr,
      true, false);
  local.Execute(nullptr);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(KvThreadOnLoop, SynchronizeRunsOnTheMainThreadAndReRaises) {
  Tracked data;
  std::thread::id ranOn;
  TObject* seenThread = reinterpret_cast<TObject*>(1);
  bool raised = false;
  auto worker = TKVThread::Create<BodyThread>([&](BodyThread& self) {
    // Synchronize returns after the method has run, which keeps the captured locals and data valid
    // for the main thread.
    self.Synchronize(
        [&](TObject* t, const Variant&, TObject* d) {
          ranOn = std::this_thread::get_id();
          seenThread = t;
        },
        Variant(1), &data);
    try {
      // Thrown on the main thread and caught on the worker: the exception is carried back through
      // Synchronize.
      self.Synchronize([](TObject*, const Variant&, TObject*) { throw EAbort("stop"); }, Variant(), nullptr);
    } catch (const EAbort&) { raised = true; }
  });
  worker->Resume();
  worker->WaitFor();
  EXPECT_EQ(ranOn, loop_.ThreadId());
  // Unlike a unit's call, the thread's own Synchronize passes no thread to the method.
  EXPECT_EQ(seenThread, nullptr);
  EXPECT_TRUE(raised);
  EXPECT_EQ(Tracked::live.load(), 1);  // data stays the caller's
}

TEST_F(KvThreadOnLoop, WorkSynchronizeRunsHereWithoutAThreadAndOnTheMainThreadWithOne) {
  PlainWork work;
  std::thread::id ranOn;
  auto method = [&](TObject* t, const Variant&, TObject*) { ranOn = std::this_thread::get_id(); };
  work.Synchronize(nullptr, method, Variant(), nullptr);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  auto worker = TKVThread::Create<BodyThread>([](BodyThread&) {});
  // The worker is never resumed. Passing a thread is enough to send the call to the main thread,
  // even though the test's thread makes it.
  work.Synchronize(worker.get(), method, Variant(), nullptr);
  EXPECT_EQ(ranOn, loop_.ThreadId());
}
