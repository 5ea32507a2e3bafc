/*
 * Checks that a list pairing names with objects owns what it holds. Heap objects that count their
 * own destruction go in, and each test compares the count with what was deleted, extracted,
 * cleared or destroyed with the list.
 */
#include "core/NamedObjectList.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/rtl/Exceptions.h"

using namespace kv;

namespace {

struct Tracked : TObject {
  // The counter is held by reference, so it must be declared before the list that frees these
  // objects.
  explicit Tracked(int& freed) : freed_(freed) {}
  ~Tracked() override { ++freed_; }
  int& freed_;
};

}  // namespace

TEST(NamedObjectList, ExtractHandsBackDeleteFrees) {
  int freed = 0;
  auto* a = new Tracked(freed);
  auto* b = new Tracked(freed);
  TNamedObjectList l;
  EXPECT_EQ(l.Add("a", a), 0);
  EXPECT_EQ(l.Add("b", b), 1);

  // Extract gives up ownership without freeing, so the unique_ptr now holds the only duty to
  // delete.
  std::unique_ptr<TObject> got(l.Extract(0));
  EXPECT_EQ(got.get(), a);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.GetNames(0), "b");  // names stay aligned with the objects
  EXPECT_EQ(l.GetItems(0), b);

  l.Delete(0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(l.Count(), 0);
  got.reset();
  EXPECT_EQ(freed, 2);
}

TEST(NamedObjectList, LookupFindsTheFirstIgnoringCase) {
  int freed = 0;
  TNamedObjectList l;
  auto* first = new Tracked(freed);
  // Goes in ahead of first, so the match is expected at index 1, not 0.
  l.Add("x", new Tracked(freed));
  l.Add("Name", first);
  l.Add("name", new Tracked(freed));
  EXPECT_EQ(l.IndexOf("NAME"), 1);
  EXPECT_EQ(l.GetObjects("nAmE"), first);
  EXPECT_EQ(l.IndexOf("none"), -1);
  EXPECT_EQ(l.GetObjects("none"), nullptr);
  l.Add("", nullptr);  // neither name nor object is required
  EXPECT_EQ(l.GetObjects(""), nullptr);
  EXPECT_EQ(l.Count(), 4);
  EXPECT_THROW(l.GetItems(4), EListError);
  EXPECT_THROW(l.GetNames(-1), EListError);
  EXPECT_THROW(l.Delete(4), EListError);
  EXPECT_THROW(l.Extract(4), EListError);
  l.Clear();
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(l.Count(), 0);
}

TEST(NamedObjectList, DestructionFreesEveryObject) {
  int freed = 0;
  {
    TNamedObjectList l;
    for (int i = 0; i < 5; ++i) l.Add("o", new Tracked(freed));
  }
  EXPECT_EQ(freed, 5);
}
