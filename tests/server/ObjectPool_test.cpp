/*
 * Tests how TKvObjectPool lends its items: a borrower passes an address that marks it as the
 * holder, gets an item or nullptr, and returns the item with Back. The Pool helper builds a pool
 * of n items and counts hold time-outs. The tests cover waiting for an item, losing one held too
 * long, many threads borrowing at once, lookups, and form text. Time-outs come while a test waits,
 * so their counter is atomic and is polled with Eventually.
 */
#include "server/ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "platform/classes/TextForm.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;
using ObjectPoolTest = kvtest::MainLoopTest;
using kvtest::Eventually;

namespace {

using Clock = std::chrono::steady_clock;

// A pool of n items, each lending a component of its own.
struct Pool {
  // Must stay declared before pool, which is built with its address and, by the reverse order of
  // destruction, is destroyed first.
  TComponent owner{nullptr};
  TKvObjectPool pool{&owner};
  std::atomic<int> timeouts{0};
  std::atomic<int> offMain{0};
  // A holdSeconds of 0 means that items may be held without limit.
  explicit Pool(int n, int holdSeconds) {
    pool.SetHoldTimeout(holdSeconds);
    for (int i = 0; i < n; ++i) pool.Items()->Add()->SetItem(new TComponent(&owner));
    pool.OnHoldTimeout = [this](TObject*, TKvObjectItem*) {
      if (!Application().IsMainThread()) ++offMain;
      ++timeouts;
      return true;
    };
  }
};

}  // namespace

TEST_F(ObjectPoolTest, BorrowWaitsForAFreeItemAndGivesUp) {
  Pool p(2, 0);
  // Only the addresses matter, as the identities of three borrowers; the values are not used.
  int a, b, c;
  TKvObjectItem* first = p.pool.Borrow(&a);
  TKvObjectItem* second = p.pool.Borrow(&b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetHolder(), &a);

  p.pool.SetAssignTimeout(0);
  EXPECT_EQ(p.pool.Borrow(&c), nullptr);

  p.pool.SetAssignTimeout(1);
  auto t0 = Clock::now();
  EXPECT_EQ(p.pool.Borrow(&c), nullptr);
  // Only a lower bound is checked, since a slow machine can stretch the wait.
  EXPECT_GE(Clock::now() - t0, 450ms) << "two attempts, one wait between";

  // A borrower that finds none keeps trying until one comes back.
  p.pool.SetAssignTimeout(60);
  std::atomic<bool> asking{false};
  TKvObjectItem* got = nullptr;
  std::thread borrower([&] {
    asking = true;
    got = p.pool.Borrow(&c);
  });
  // The flag is set just before Borrow, so Back may come before or after the first attempt. Either
  // way the borrower can only get first, because second stays lent out.
  ASSERT_TRUE(Eventually([&] { return asking.load(); }));
  p.pool.Back(first);
  // got is a plain pointer, so it may be read only after the join.
  borrower.join();
  EXPECT_EQ(got, first) << "taken once given back";
  EXPECT_EQ(first->GetHolder(), &c);
  EXPECT_TRUE(first->Holding()) << "no hold limit";
  EXPECT_TRUE(second->Holding());
  EXPECT_EQ(p.timeouts, 0);
}

TEST_F(ObjectPoolTest, HoldTimeOutTakesTheItemBack) {
  Pool p(1, 1);
  int a, b;
  std::atomic<void*> heldBy{nullptr};
  p.pool.OnHoldTimeout = [&](TObject*, TKvObjectItem* aItem) {
    // Stored before timeouts is raised, so a test that has seen the new count also sees this
    // holder.
    heldBy = aItem->Holder();
    if (!Application().IsMainThread()) ++p.offMain;
    ++p.timeouts;
    return true;
  };
  // Taken before Borrow, so the measured time can't come out shorter than the hold itself.
  const auto t0 = Clock::now();
  TKvObjectItem* item = p.pool.Borrow(&a);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(Eventually([&] { return p.timeouts == 1; }, 60s));
  EXPECT_GE(Clock::now() - t0, 1000ms);
  EXPECT_FALSE(item->Holding());
  // The time-out does not clear the holder: the handler and later readers
  // still see who had it.
  EXPECT_EQ(heldBy.load(), &a);
  EXPECT_EQ(item->Holder(), &a);
  EXPECT_EQ(item->GetHolder(), nullptr) << "not lent out any more";

  // Given back in time: no event, and the next hold counts from 0.
  ASSERT_EQ(p.pool.Borrow(&b), item);
  std::this_thread::sleep_for(600ms);
  p.pool.Back(item);
  ASSERT_EQ(p.pool.Borrow(&a), item);
  // Had the first hold's 0.6 s been carried over, the 1 s limit would run out 0.4 s into this
  // sleep.
  std::this_thread::sleep_for(700ms);
  // The timer counts a hold in 250 ms steps it has slept, so a slow machine
  // only makes the time-out later: 0.7 s into this hold it has not come.
  EXPECT_TRUE(item->Holding()) << "1.3 s since the first borrow, 0.7 s into this hold";
  EXPECT_EQ(p.timeouts, 1);
  ASSERT_TRUE(Eventually([&] { return p.timeouts == 2; }, 60s));

  // Stop: the holder keeps the item, with no time limit.
  ASSERT_EQ(p.pool.Borrow(&b), item);
  // Stop is given the holder, not the item. The sleep after it outlasts the 1 s limit plus a 250
  // ms timer step, so a limit still running would normally show.
  p.pool.Stop(&b);
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(item->Holding());
  EXPECT_EQ(p.timeouts, 2);
  p.pool.Back(item);
  EXPECT_EQ(item->GetHolder(), nullptr);
  // Unlike a time-out, Back clears the stored holder as well.
  EXPECT_EQ(item->Holder(), nullptr);
}

TEST_F(ObjectPoolTest, ConcurrentBorrowersNeverShareAnItem) {
  Pool p(4, 0);
  p.pool.SetAssignTimeout(20);
  std::atomic<int> inUse{0}, overlaps{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        int me;
        TKvObjectItem* item = p.pool.Borrow(&me);
        // A failed borrow is left out of taken, so a single one makes the final count miss 8 * 40
        // = 320.
        if (!item) continue;
        ++taken;
        if (item->GetHolder() != &me) ++overlaps;
        if (++inUse > 4) ++overlaps;
        std::this_thread::sleep_for(1ms);
        // Must come before Back: otherwise another thread could borrow the returned item and raise
        // inUse to 5 with no item shared.
        --inUse;
        p.pool.Back(item);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(taken, 8 * 40);
}

TEST_F(ObjectPoolTest, ItemsLookupsAndDestroyedComponents) {
  Pool p(3, 0);
  TKvObjectItems* items = p.pool.Items();
  EXPECT_EQ(items->GetObjectItem(0)->Name(), "TKvObjectItem") << "named with its display name when added";
  items->GetObjectItem(1)->SetName("Printer");
  int data;
  items->GetObjectItem(2)->SetData(&data);
  // Names are found without regard to case, and -1 stands for not found.
  EXPECT_EQ(items->IndexOfName("PRINTER"), 1);
  EXPECT_EQ(items->IndexOfName("none"), -1);
  EXPECT_EQ(items->IndexOfData(&data), 2);
  TComponent* second = items->GetObjectItem(1)->Item();
  EXPECT_EQ(items->IndexOf(second), 1);
  delete second;
  // Destroying a component empties its item but leaves the item in the list, so the indexes of the
  // others hold.
  EXPECT_EQ(items->GetObjectItem(1)->Item(), nullptr);
  EXPECT_EQ(items->IndexOf(second), -1);

  std::vector<std::string> destroyed;
  p.pool.OnDestroyItem = [&](TObject*, TKvObjectItem* item) { destroyed.push_back(item->Name()); };
  // Deleting the item itself takes it out of the list, and the event still sees its name.
  delete items->GetObjectItem(1);
  EXPECT_EQ(destroyed, std::vector<std::string>{"Printer"});
  EXPECT_EQ(items->Count(), 2);
  p.pool.OnDestroyItem = nullptr;  // the rest go with the pool, after this test's locals
}

TEST_F(ObjectPoolTest, PublishedProperties) {
  auto root = ReadForm(
      "object Pool: TKvObjectPool\n"
      "  Items = <\n"
      "    item\n"
      "      Name = 'First'\n"
      "      Note = 'the one'\n"
      "    end>\n"
      "  AssignTimeout = 2\n"
      "  HoldTimeout = 9\n"
      "end\n");
  auto* pool = dynamic_cast<TKvObjectPool*>(root.get());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->AssignTimeout(), 2);
  EXPECT_EQ(pool->HoldTimeout(), 9);
  ASSERT_EQ(pool->Items()->Count(), 1);
  EXPECT_EQ(pool->Items()->GetObjectItem(0)->Name(), "First");
  EXPECT_EQ(pool->Items()->GetObjectItem(0)->Note(), "the one");

  TKvObjectPool fresh(nullptr);
  const std::string saved = SaveForm(&fresh);
  // Values at their defaults are not written to the form text.
  EXPECT_EQ(saved.find("AssignTimeout"), std::string::npos);
  EXPECT_EQ(saved.find("HoldTimeout"), std::string::npos);
}
