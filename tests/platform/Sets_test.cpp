/*
 * Checks sets of enum members and the name tables behind them. A set maps each member to the bit
 * of its ordinal, so the algebra, the raw bits and the bracketed text are views of one value. Text
 * conversions depend on the names that KV_ENUM_INFO gives for an enum; plain bit operations on
 * TWide work without them.
 */
#include "platform/rtl/Sets.h"

#include <gtest/gtest.h>

#include "platform/classes/TypeInfo.h"
#include "platform/rtl/Exceptions.h"

namespace settest {

enum TFruit { frApple, frPear, frPlum, frFig };
KV_ENUM_INFO(TFruit, frApple, frPear, frPlum, frFig)

enum class TLevel : uint8_t { Low, Mid, High };
KV_ENUM_INFO(TLevel, Low, Mid, High)

enum TWide { w0 = 0, w63 = 63, w64 = 64 };

using kv::TSet;
using TFruits = TSet<TFruit>;

TEST(Sets, OperatorsFollowSetAlgebra) {
  TFruits a{frApple, frPlum};
  TFruits b{frPlum, frFig};
  EXPECT_EQ(a + b, (TFruits{frApple, frPlum, frFig}));
  EXPECT_EQ(a - b, TFruits{frApple});
  EXPECT_EQ(a * b, TFruits{frPlum});
  EXPECT_EQ(a + frPear, (TFruits{frApple, frPear, frPlum}));
  EXPECT_EQ(a - frApple, TFruits{frPlum});
  EXPECT_TRUE(TFruits{frPlum} <= a);
  // The operator tests for a subset, not for size: both sets hold two members, but frFig is
  // missing from a.
  EXPECT_FALSE(b <= a);
  EXPECT_NE(a, b);

  TFruits s;
  EXPECT_TRUE(s.empty());
  // Including frPear twice counts once, hence 2 below; excluding the absent frApple later changes
  // nothing.
  s.Include(frPear).Include(frFig).Include(frPear);
  EXPECT_EQ(s.Count(), 2);
  EXPECT_TRUE(s.Contains(frFig));
  s.Exclude(frFig).Exclude(frApple);
  EXPECT_EQ(s, TFruits{frPear});
  s -= frPear;
  EXPECT_TRUE(s.empty());
}

TEST(Sets, BitsMapOrdinalsAndAcceptEnumClasses) {
  // Ordinals 0 and 3 set bits 0 and 3: 1 + 8 = 0b1001.
  EXPECT_EQ((TFruits{frApple, frFig}).ToBits(), 0b1001u);
  EXPECT_EQ(TFruits::FromBits(0b0110), (TFruits{frPear, frPlum}));
  TSet<TLevel> levels{TLevel::High};
  EXPECT_EQ(levels.ToBits(), 0b100u);
  EXPECT_FALSE(levels.Contains(TLevel::Low));
  // Members 0..63 fit; anything beyond is refused, not wrapped around.
  EXPECT_EQ(TSet<TWide>{w63}.ToBits(), uint64_t{1} << 63);
  EXPECT_THROW((void)TSet<TWide>{w64}, std::out_of_range);
}

TEST(EnumTypeInfo, NamesAndOrdinals) {
  const kv::EnumTypeInfo& info = kv::EnumInfo<TFruit>();
  EXPECT_EQ(info.Name, "TFruit");
  EXPECT_EQ(info.Names, (std::vector<std::string>{"frApple", "frPear", "frPlum", "frFig"}));
  EXPECT_EQ(info.NameOf(2), "frPlum");
  EXPECT_EQ(info.NameOf(4), "");
  EXPECT_EQ(info.NameOf(-1), "");
  EXPECT_EQ(info.OrdinalOf("FRFIG"), 3);
  EXPECT_EQ(info.OrdinalOf("frKiwi"), -1);
  // Comparing addresses shows that the lookup by name, whatever its case, yields the very object
  // EnumInfo returns.
  EXPECT_EQ(kv::FindEnumType("tfruit"), &info);
  EXPECT_EQ(kv::FindEnumType("TNothing"), nullptr);

  EXPECT_EQ(kv::EnumToText(TLevel::Mid), "Mid");
  TLevel level = TLevel::Low;
  EXPECT_TRUE(kv::TextToEnum("high", level));
  EXPECT_EQ(level, TLevel::High);
  EXPECT_FALSE(kv::TextToEnum("Top", level));
  // A failed parse leaves the variable alone, so High from the call before remains.
  EXPECT_EQ(level, TLevel::High);
}

TEST(EnumTypeInfo, SetTextByMemberName) {
  // Members come out in ordinal order, not in the order given.
  EXPECT_EQ(kv::SetToText(TFruits{frFig, frApple}), "[frApple, frFig]");
  EXPECT_EQ(kv::SetToText(TFruits{}), "[]");
  EXPECT_EQ(kv::TextToSet<TFruit>("[frPlum,FRPEAR ]"), (TFruits{frPear, frPlum}));
  EXPECT_EQ(kv::TextToSet<TFruit>(" [ ] "), TFruits{});
  EXPECT_EQ(kv::TextToSet<TFruit>(kv::SetToText(TFruits{frApple, frPlum, frFig})), (TFruits{frApple, frPlum, frFig}));
  try {
    kv::TextToSet<TFruit>("[frApple, frKiwi]");
    FAIL() << "unknown member accepted";
  } catch (const kv::EConvertError& e) { EXPECT_STREQ(e.what(), "Invalid property element: frKiwi"); }
}

}  // namespace settest
