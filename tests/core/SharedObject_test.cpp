#include "core/SharedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kv;

namespace {

constexpr uint32_t kAlive = 0xA11FE;

// Data that knows whether it is still alive and how many owners use it.
struct Payload : TObject {
  explicit Payload(int* freed = nullptr) : freed_(freed) {}
  ~Payload() override {
    if (holders != 0) ++freedWhileHeld;
    magic = 0;
    if (freed_) ++*freed_;
  }
  std::atomic<uint32_t> magic{kAlive};
  std::atomic<int> holders{0};
  int* freed_;
  static std::atomic<int> freedWhileHeld;
};
std::atomic<int> Payload::freedWhileHeld{0};

// A pool whose clock the test moves.
class SharedObjectPoolTest : public ::testing::Test {
protected:
  void Advance(double seconds) { now_ = now_.load() + seconds / 86400.0; }
  std::atomic<double> now_{45000.0};
  TSharedObjectPool pool_{[this] { return TDateTime(now_.load()); }};
};

}  // namespace

TEST_F(SharedObjectPoolTest, ClosedObjectWaitsKeepTimeBeforeReuse) {
  int freed = 0;
  TSharedObject* a = pool_.NewObject(new Payload(&freed));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(pool_.LiveCount(), 1);
  int closed = 0;
  a->OnClose = [&](TObject* sender) {
    EXPECT_EQ(sender, a);
    ++closed;
  };
  TSharedObject* first = a;
  EXPECT_TRUE(pool_.CloseObject(a));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(freed, 1);  // owned data goes with the close
  EXPECT_EQ(pool_.LiveCount(), 0);
  EXPECT_EQ(pool_.ReleasedCount(), 1);

  Advance(29);  // not before KeepTime seconds
  TSharedObject* b = pool_.NewObject(nullptr);
  EXPECT_NE(b, first);
  EXPECT_EQ(pool_.ReleasedCount(), 1);
  pool_.CloseObject(b);
  EXPECT_EQ(pool_.ReleasedCount(), 2);
  Advance(2);  // the first one's time has passed, the second's not
  int32_t reused = SharedObjectReuseCount();
  Payload* data = new Payload(&freed);
  TSharedObject* c = pool_.NewObject(data, true);
  EXPECT_EQ(c, first);
  EXPECT_EQ(SharedObjectReuseCount(), reused + 1);
  EXPECT_EQ(pool_.ReleasedCount(), 1);
  EXPECT_EQ(c->Data(), data);
  EXPECT_EQ(c->RefCount(), 1);
  EXPECT_FALSE(c->Released());
  EXPECT_TRUE(c->Name().empty());
  EXPECT_FALSE(static_cast<bool>(c->OnClose));  // the former owner's event is gone
  pool_.CloseObject(c);
  EXPECT_EQ(freed, 2);
}

TEST_F(SharedObjectPoolTest, SecondCloseChangesNothing) {
  TSharedObject* a = pool_.NewObject(new Payload);
  TSharedObject* stale = a;
  a->Close();
  EXPECT_EQ(pool_.ReleasedCount(), 1);
  EXPECT_TRUE(stale->Released());
  EXPECT_TRUE(stale->Close());
  EXPECT_EQ(stale->RefCount(), 0);
  EXPECT_EQ(pool_.ReleasedCount(), 1);
  stale->Open();  // a closed object is not revived
  EXPECT_EQ(stale->RefCount(), 0);
  EXPECT_EQ(pool_.GetObject(stale), nullptr);
}

TEST_F(SharedObjectPoolTest, LookupsAddOwners) {
  TSharedObject* a = pool_.NewObject(nullptr);
  EXPECT_EQ(pool_.GetObject(a), a);
  EXPECT_EQ(a->RefCount(), 2);
  a->Open();
  EXPECT_EQ(a->RefCount(), 3);
  a->Close();
  a->Close();
  EXPECT_EQ(pool_.LiveCount(), 1);
  EXPECT_FALSE(pool_.FreeObject(a));  // still has an owner
  EXPECT_EQ(pool_.GetObject(nullptr), nullptr);
  TSharedObject outsider;
  EXPECT_EQ(pool_.GetObject(&outsider), nullptr);
  EXPECT_FALSE(pool_.FreeObject(&outsider));
  a->Close();
  EXPECT_TRUE(pool_.FreeObject(a));  // already released
  EXPECT_EQ(pool_.ReleasedCount(), 1);
}

TEST_F(SharedObjectPoolTest, ObjectsByName) {
  std::vector<std::string> made;
  auto factory = [&](const std::string& name) {
    made.push_back(name);
    return new Payload;
  };
  EXPECT_EQ(pool_.GetObjectByName("doc", false, factory), nullptr);
  EXPECT_EQ(pool_.LiveCount(), 0);
  EXPECT_TRUE(made.empty());

  TSharedObject* a = pool_.GetObjectByName("doc", true, factory);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name(), "doc");
  EXPECT_NE(dynamic_cast<Payload*>(a->Data()), nullptr);
  EXPECT_EQ(pool_.GetObjectByName("doc", true, factory), a);
  EXPECT_EQ(a->RefCount(), 2);
  TSharedObject* b = pool_.GetObjectByName("DOC", true, nullptr);  // case-sensitive
  EXPECT_NE(b, a);
  EXPECT_EQ(b->Data(), nullptr);
  EXPECT_EQ(made, std::vector<std::string>{"doc"});

  a->Close();
  a->Close();
  // A closed name is gone: the next lookup makes a new object.
  EXPECT_EQ(pool_.GetObjectByName("doc", false, factory), nullptr);
  b->Close();
}

TEST_F(SharedObjectPoolTest, InactiveAndNonReusingPools) {
  pool_.SetActive(false);
  EXPECT_EQ(pool_.NewObject(nullptr), nullptr);
  EXPECT_EQ(pool_.GetObjectByName("x", true), nullptr);
  pool_.SetActive(true);

  pool_.SetReuse(false);
  int freed = 0;
  TSharedObject* a = pool_.NewObject(new Payload(&freed), true);
  TSharedObject* n = pool_.GetObjectByName("x", true);
  EXPECT_EQ(pool_.LiveCount(), 0);  // neither is listed
  EXPECT_EQ(pool_.GetObject(a), nullptr);
  EXPECT_EQ(pool_.GetObjectByName("x", false), nullptr);
  a->Close();  // frees itself and its data
  n->Close();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(pool_.ReleasedCount(), 0);

  // Data the object does not own stays with the caller.
  Payload own;
  TSharedObject* plain = new TSharedObject(&own);
  plain->SetOwnsData(false);
  plain->Close();
  EXPECT_EQ(own.magic, kAlive);
}

TEST_F(SharedObjectPoolTest, ClearObjectAndDestructionFree) {
  int freed = 0;
  TSharedObject* live = pool_.NewObject(new Payload(&freed));
  TSharedObject* gone = pool_.NewObject(new Payload(&freed));
  gone->Close();
  EXPECT_EQ(freed, 1);
  pool_.ClearObject();
  EXPECT_EQ(freed, 2);  // the live object went with its data
  EXPECT_EQ(pool_.LiveCount(), 0);
  EXPECT_EQ(pool_.ReleasedCount(), 0);
  EXPECT_TRUE(pool_.Active());
  (void)live;

  // An object that outlives its pool frees itself on its last close.
  auto* pool = new TSharedObjectPool;
  TSharedObject* kept = pool->NewObject(new Payload(&freed));
  TSharedObject* released = pool->NewObject(nullptr);
  released->Close();
  delete pool;
  kept->Close();
  EXPECT_EQ(freed, 3);
}

TEST_F(SharedObjectPoolTest, PurgeDropsExpiredReleasedObjects) {
  pool_.SetKeepTime(0);
  for (bool purge : {false, true}) {
    pool_.ClearObject();
    pool_.SetPurge(purge);
    std::vector<TSharedObject*> held;
    for (int i = 0; i < 102; ++i) held.push_back(pool_.NewObject(nullptr));
    for (TSharedObject* o : held) o->Close();
    ASSERT_EQ(pool_.ReleasedCount(), 102);
    for (int i = 0; i < 1002; ++i) pool_.NewObject(nullptr)->Close();
    if (purge) EXPECT_LE(pool_.ReleasedCount(), 2) << "purged once the reuse count passed 1000";
    else EXPECT_EQ(pool_.ReleasedCount(), 102);
  }
}

// Owners take objects by creation, by pointer and by name while others close
// theirs; no object or its data may ever serve two sets of owners.
TEST(SharedObjectPool, NoDoubleHandOutUnderConcurrency) {
  TSharedObjectPool pool;
  pool.SetKeepTime(0);  // reuse at once: the hardest case
  Payload::freedWhileHeld = 0;
  constexpr int kSlots = 8, kRounds = 1500;
  std::atomic<TSharedObject*> slots[kSlots];
  for (auto& s : slots) s = nullptr;
  std::mutex exclusiveLock;
  std::set<TSharedObject*> exclusive;  // objects fresh from NewObject
  std::atomic<int> failures{0};
  std::atomic<int> creatorsLeft{3};

  auto use = [&](TSharedObject* o) {
    auto* p = static_cast<Payload*>(o->Data());
    if (!p) return;
    ++p->holders;
    if (p->magic != kAlive) ++failures;
    --p->holders;
  };
  auto creator = [&](int id) {
    for (int i = 0; i < kRounds; ++i) {
      TSharedObject* o = pool.NewObject(new Payload);
      {
        std::lock_guard g(exclusiveLock);
        if (!exclusive.insert(o).second) ++failures;  // handed out twice
      }
      slots[(id + i) % kSlots] = o;  // stale pointers stay behind on purpose
      use(o);
      {
        std::lock_guard g(exclusiveLock);
        exclusive.erase(o);
      }
      // A slow close handler widens the time between the last close and the
      // release, when no lookup may find the object.
      o->OnClose = [](TObject*) { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
      pool.CloseObject(o);
    }
    --creatorsLeft;
  };
  auto borrower = [&](int id) {
    for (int i = 0; creatorsLeft > 0; ++i) {
      if (TSharedObject* o = pool.GetObject(slots[(id * 3 + i) % kSlots].load())) {
        use(o);
        o->Close();
      }
    }
  };
  auto namer = [&](int id) {
    for (int i = 0; i < kRounds; ++i) {
      std::string name = (i + id) % 2 ? "even" : "odd";
      TSharedObject* o = pool.GetObjectByName(name, true, [](const std::string&) { return new Payload; });
      if (o->Name() != name) ++failures;
      use(o);
      o->Close();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(creator, t);
  for (int t = 0; t < 3; ++t) threads.emplace_back(borrower, t);
  for (int t = 0; t < 2; ++t) threads.emplace_back(namer, t);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Payload::freedWhileHeld, 0);
  EXPECT_EQ(pool.LiveCount(), 0);
}
