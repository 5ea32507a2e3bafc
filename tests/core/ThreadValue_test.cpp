/*
 * Checks a Variant that threads can step up and down together, and its plain holder without steps.
 * Steps follow Variant arithmetic, so the type of the value may change with its content. Each step
 * hands back the new value.
 */
#include "core/ThreadValue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/rtl/Exceptions.h"

using namespace kv;

TEST(ThreadValue, StartsAtZeroAndStepsByN) {
  TThreadValue v;
  EXPECT_EQ(v.Value().VType(), varInteger);
  EXPECT_EQ(v.Value().AsInteger(), 0);
  EXPECT_EQ(v.Inc().AsInteger(), 1);
  EXPECT_EQ(v.Inc(5).AsInteger(), 6);
  EXPECT_EQ(v.Dec(2).AsInteger(), 4);
  v.Reset(Variant("x"));
  EXPECT_EQ(v.GetValue().AsString(), "x");
}

TEST(ThreadValue, VariantArithmetic) {
  // The result type follows from the start value: 2147483647 + 1 no longer fits 32 bits and
  // becomes Int64, a Byte 255 widens to Integer 256, Empty counts as 0, and text is added as a
  // Double. Int64, Currency and dates keep their type.
  struct Case {
    Variant start;
    int32_t step;
    Variant expected;
    TVarType type;
  } cases[] = {
      {Variant(int32_t{2147483647}), 1, Variant(static_cast<long long>(2147483648LL)), varInt64},
      {Variant(static_cast<long long>(5)), -1, Variant(static_cast<long long>(4)), varInt64},
      {Variant(uint8_t{255}), 1, Variant(int32_t{256}), varInteger},
      {Variant(), 1, Variant(int32_t{1}), varInteger},
      {Variant(1.5), 1, Variant(2.5), varDouble},
      {Variant("5"), 2, Variant(7.0), varDouble},
      {Variant(Currency::FromDouble(1.25)), 1, Variant(Currency::FromDouble(2.25)), varCurrency},
      {Variant(TDateTime(10.5)), 2, Variant(TDateTime(12.5)), varDate},
  };
  for (const Case& c : cases) {
    TThreadValue v;
    v.SetValue(c.start);
    Variant r = v.Inc(c.step);
    EXPECT_EQ(r.VType(), c.type) << Variant::TypeName(c.start.VType());
    EXPECT_TRUE(r == c.expected) << Variant::TypeName(c.start.VType()) << " " << r.AsString();
  }
  TThreadValue n;
  n.SetValue(Variant::Null());
  // Null stays Null, unlike Empty, which steps to 1.
  EXPECT_TRUE(n.Inc().IsNull());
  n.SetValue(Variant("abc"));
  EXPECT_THROW(n.Inc(), EConvertError);
  EXPECT_EQ(n.Value().AsString(), "abc");  // unchanged after a failed step
}

TEST(ThreadValue, ConcurrentStepsAreNotLost) {
  TThreadValue v;
  constexpr int kThreads = 8, kRounds = 5000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round adds 2 and takes 1, so the sum grows by one per round to 40000. A lost Inc or
        // Dec would shift it.
        v.Inc(2);
        v.Dec();
        if (t == 0 && i % 100 == 0) (void)v.GetValue();
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(v.Value().AsInteger(), kThreads * kRounds);
}

TEST(SimpleValue, HoldsAValue) {
  TSimpleValue empty;
  // Starts as Null, where TThreadValue starts as Integer 0.
  EXPECT_TRUE(empty.Value().IsNull());
  TSimpleValue v(Variant(int32_t{3}));
  EXPECT_EQ(v.Value().AsInteger(), 3);
  v.SetValue(Variant("t"));
  EXPECT_EQ(v.Value().AsString(), "t");
}
