/*
 * Tests a set of thread items with a limit, here 2. A call goes to the first idle member, or to a
 * new member while there is room; beyond the limit it gets a one-off item that ends after that
 * call. Each call logs its item and then waits at a gate, so the tests decide which members are
 * busy when the next call arrives.
 */
#include "core/SemiPooledWork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "tests/core/WorkTestSupport.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::Eventually;
using kvtest::Gate;
using kvtest::Log;
using kvtest::Tracked;

namespace {

// The item a call ran on, kept alive for the test.
std::shared_ptr<TThreadItem> ItemOf(TObject* aThread) {
  // shared_from_this joins the ownership that already exists; a new shared_ptr made from the raw
  // pointer would delete the item a second time.
  return std::static_pointer_cast<TThreadItem>(static_cast<TThreadItem*>(aThread)->shared_from_this());
}

class FixedSetTest : public testing::Test {
protected:
  void TearDown() override {
    for (auto& gate : gates_) gate.Open();
    setHolder_.reset();  // joins every item
    EXPECT_EQ(Tracked::live.load(), 0);
  }

  void AddGated(Gate& gate) {
    set_.AddRequest(
        this,
        [this, &gate](TObject* t, const Variant&, TObject*) {
          // Logged before the gate, so a test can look at the item while its call is still held.
          ran_.Add(ItemOf(t));
          gate.Pass();
        },
        Variant(), new Tracked, true);
  }

  // Declared before the set: its items use them until it is gone.
  Log<std::shared_ptr<TThreadItem>> ran_;
  Gate gates_[4];
  std::unique_ptr<TItemedThread> setHolder_ = std::make_unique<TItemedThread>(2);
  TItemedThread& set_ = *setHolder_;
};

}  // namespace

TEST_F(FixedSetTest, CallsBeyondTheLimitRunOnOneOffItems) {
  for (int i = 0; i < 3; ++i) AddGated(gates_[0]);
  // Three arrivals at one closed gate prove that the calls run side by side, one more than the
  // limit allows as members.
  ASSERT_TRUE(gates_[0].WaitArrived(3));
  EXPECT_EQ(set_.Count(), 2);
  auto items = set_.Items();
  auto ran = ran_.Items();
  std::vector<std::shared_ptr<TThreadItem>> oneOff;
  // The log order of the three is not fixed, so the one-off item is found as the one the set does
  // not list.
  for (auto& item : ran)
    if (std::find(items.begin(), items.end(), item) == items.end()) oneOff.push_back(item);
  ASSERT_EQ(oneOff.size(), 1u);
  EXPECT_FALSE(oneOff[0]->Member());
  for (auto& item : items) EXPECT_TRUE(item->Member());

  gates_[0].Open();
  oneOff[0]->WaitFor();  // it ran its one call and ended
  EXPECT_TRUE(Eventually([&] { return items[0]->Idle() && items[1]->Idle(); }));
  EXPECT_EQ(set_.Count(), 2);

  // The next call goes to an idle member of the set.
  AddGated(gates_[0]);
  ASSERT_TRUE(ran_.WaitSize(4));
  EXPECT_TRUE(ran_.Items()[3] == items[0] || ran_.Items()[3] == items[1]);
  EXPECT_EQ(set_.Count(), 2);
}

TEST_F(FixedSetTest, IdleMembersAreReusedInListOrder) {
  gates_[0].Open();
  for (int i = 0; i < 5; ++i) {
    AddGated(gates_[0]);
    ASSERT_TRUE(ran_.WaitSize(i + 1));
    auto items = set_.Items();
    // If the first member were still busy, the next call would add a second one and the count at
    // the end would be 2.
    ASSERT_TRUE(Eventually([&] { return items[0]->Idle(); }));
  }
  EXPECT_EQ(set_.Count(), 1);
  for (auto& item : ran_.Items()) EXPECT_EQ(item, set_.Items()[0]);
}

TEST_F(FixedSetTest, RemoveOwnerOfAUserStopsNothing) {
  gates_[0].Open();
  AddGated(gates_[0]);
  ASSERT_TRUE(ran_.WaitSize(1));
  auto items = set_.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->OwnerRef(), &set_);  // the set keeps itself as the owner
  // The fixture was passed as owner with the call, but the item's owner is the set, so this
  // removal matches no item.
  set_.RemoveOwner(this);
  EXPECT_EQ(set_.Items(), items);
  EXPECT_FALSE(items[0]->Stopped());
  ASSERT_TRUE(Eventually([&] { return items[0]->Idle(); }));
  AddGated(gates_[0]);
  ASSERT_TRUE(ran_.WaitSize(2));
  EXPECT_EQ(ran_.Items()[1], items[0]);
}

TEST_F(FixedSetTest, StopEndsIdleItemsAtOnceAndBusyOnesAfterTheirCall) {
  gates_[1].Open();
  AddGated(gates_[0]);
  // Waiting here fixes the log order: entry 0 is the call held at gate 0, entry 1 the one that
  // passes the open gate 1 and leaves its item idle.
  ASSERT_TRUE(ran_.WaitSize(1));
  AddGated(gates_[1]);
  ASSERT_TRUE(ran_.WaitSize(2));
  auto items = set_.Items();
  ASSERT_EQ(items.size(), 2u);
  std::shared_ptr<TThreadItem> busy = ran_.Items()[0], idle = ran_.Items()[1];
  ASSERT_TRUE(Eventually([&] { return idle->Idle(); }));
  set_.Stop();
  EXPECT_EQ(set_.Count(), 0);
  idle->WaitFor();
  EXPECT_TRUE(busy->Stopped());
  EXPECT_FALSE(busy->Finished());
  gates_[0].Open();
  busy->WaitFor();
  // The set fills again on demand.
  AddGated(gates_[1]);
  ASSERT_TRUE(ran_.WaitSize(3));
  EXPECT_EQ(set_.Count(), 1);
}

TEST_F(FixedSetTest, WithoutALimitEveryCallGetsAOneOffItem) {
  set_.SetItemLimit(0);
  gates_[0].Open();
  for (int i = 0; i < 3; ++i) AddGated(gates_[0]);
  ASSERT_TRUE(ran_.WaitSize(3));
  EXPECT_EQ(set_.Count(), 0);
  for (auto& item : ran_.Items()) {
    EXPECT_FALSE(item->Member());
    // Returns without a Stop, because a one-off item ends by itself.
    item->WaitFor();
  }
}
