/*
 * Exercises a locked object list used as a first-in, first-out pool, from one thread and from
 * several. The Counted objects raise a shared live counter when built and lower it when destroyed,
 * so a test can tell freed objects from kept ones. That counter outlives the single tests, which
 * is why they set it to 0 first.
 */
#include "core/DummyList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kv;

namespace {

std::atomic<int> gLive{0};

struct Counted : TObject {
  explicit Counted(int v = 0) : value(v) { ++gLive; }
  ~Counted() override { --gLive; }
  int value;
};

// Keeps the objects whose value is odd.
class KeepOdd : public TDummyList {
public:
  // Clears here because once the base destructor runs, virtual calls no longer reach this class's
  // CanFreeObject, and the odd objects would be freed too.
  ~KeepOdd() override { ClearObject(); }

protected:
  bool CanFreeObject(TObject* obj) override { return static_cast<Counted*>(obj)->value % 2 == 0; }
};

}  // namespace

TEST(DummyList, TakesFirstInFirstOutAndFreesTheRest) {
  gLive = 0;
  {
    TDummyList list;
    {
      TThreadList::Locked l(list);
      EXPECT_GE(l->Capacity(), 20480);
    }
    EXPECT_EQ(list.TakeFromPool(), nullptr);
    for (int i = 0; i < 4; ++i) list.PutinPool(new Counted(i));
    auto* first = static_cast<Counted*>(list.TakeFromPool());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 0);
    delete first;
    list.ClearObject();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(gLive, 0);
    list.PutinPool(new Counted);
    list.PutinPool(new Counted);
  }
  EXPECT_EQ(gLive, 0);  // destruction cleared the list
}

TEST(DummyList, CanFreeObjectMayKeepObjects) {
  gLive = 0;
  std::vector<Counted*> objs;
  for (int i = 0; i < 4; ++i) objs.push_back(new Counted(i));
  {
    KeepOdd list;
    for (auto* o : objs) list.PutinPool(o);
    list.ClearObject();
    EXPECT_EQ(list.Count(), 0);
    // Of the values 0 to 3, the list freed 0 and 2; 1 and 3 left the list alive and now belong to
    // the test.
    EXPECT_EQ(gLive, 2);
  }
  delete objs[1];
  delete objs[3];
  EXPECT_EQ(gLive, 0);
}

TEST(DummyList, ThreadsTakeAndGiveBackSafely) {
  gLive = 0;
  TDummyList list;
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        list.PutinPool(new Counted(i));
        // The object taken may be one that another thread put in, so the test checks totals and
        // not values.
        if (TObject* o = list.TakeFromPool()) {
          delete o;
          ++taken;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads put in 2000 objects each; each one was either taken or is still in the list.
  EXPECT_EQ(taken + list.Count(), 8000);
  EXPECT_EQ(gLive, list.Count());
}
