/*
 * Checks the conversion between lists of typed argument records and Variant arrays. In one
 * direction each record kind becomes the Variant type that fits it, and kinds without one are
 * refused. In the other direction each element is wrapped whole as a vtVariant record, so a round
 * trip gives the array back. Clearing resets records up to an inclusive index.
 */
#include "core/VarRec.h"

#include <gtest/gtest.h>

#include "core/KvUtils.h"
#include "platform/rtl/Exceptions.h"

using namespace kv;

TEST(VarRec, ArrayConst2VarConvertsEachKind) {
  TObject obj;
  int target = 0;
  const char* pchar = "pc";
  Variant v = ArrayConst2Var({TVarRec(int32_t(7)), TVarRec(true), TVarRec('c'), TVarRec(Extended(2.5)),
                              TVarRec::ShortString("short"), TVarRec(static_cast<const void*>(&target)), TVarRec(pchar),
                              TVarRec(&obj), TVarRec(std::string("ansi")), TVarRec(Currency::FromRaw(12345)),
                              TVarRec(Variant::Null()), TVarRec(std::u16string(u"wide"))});
  ASSERT_EQ(v.VType(), varArray | varVariant);
  ASSERT_EQ(v.LowBound(), 0);
  ASSERT_EQ(v.HighBound(), 11);
  EXPECT_EQ(v.GetElement(0), Variant(int32_t(7)));
  EXPECT_EQ(v.GetElement(1).VType(), varBoolean);
  EXPECT_EQ(v.GetElement(2), Variant("c"));
  EXPECT_EQ(v.GetElement(3).VType(), varDouble);
  EXPECT_EQ(v.GetElement(3).AsDouble(), 2.5);
  EXPECT_EQ(v.GetElement(4), Variant("short"));
  // Pointers and objects are stored as handles, so V2P and v2o are needed to get the address back.
  EXPECT_EQ(V2P(v.GetElement(5)), &target);
  EXPECT_EQ(v.GetElement(6), Variant("pc"));
  EXPECT_EQ(v2o(v.GetElement(7)), &obj);
  EXPECT_EQ(v.GetElement(8), Variant("ansi"));
  EXPECT_EQ(v.GetElement(9).VType(), varCurrency);
  EXPECT_EQ(v.GetElement(9).AsCurrency().Raw, 12345);
  EXPECT_TRUE(v.GetElement(10).IsNull());
  EXPECT_EQ(v.GetElement(11).VType(), varOleStr);

  EXPECT_EQ(ArrayConst2Var({}).ElementCount(), 0);
  // A null char pointer counts as an empty string.
  EXPECT_EQ(ArrayConst2Var({TVarRec(static_cast<const char*>(nullptr))}).GetElement(0), Variant(""));
  // Short strings hold at most 255 characters; the rest is cut off.
  EXPECT_EQ(TVarRec::ShortString(std::string(300, 'x')).VString.size(), 255u);
}

TEST(VarRec, RefusedKinds) {
  int dummy = 0;
  const TVarRec refused[] = {TVarRec(int64_t(1)), TVarRec(u'w'), TVarRec(u"pw"), TVarRec::Class(&dummy),
                             TVarRec::Interface(&dummy)};
  for (const TVarRec& e : refused) {
    try {
      // The refused record comes second, so one good element before it must not let the call
      // succeed.
      ArrayConst2Var({TVarRec(int32_t(1)), e});
      ADD_FAILURE() << "kind " << int(e.VType) << " was accepted";
    } catch (const Exception& ex) { EXPECT_EQ(ex.Message(), "Invalid array type to be changed"); }
  }
}

TEST(VarRec, VariantToEntriesAndClear) {
  // Five entries on purpose: the conversion must set the size itself, here down to 3.
  std::vector<TVarRec> entries(5);
  ArrayVariantToVarRec(VarArrayOf({Variant(1), Variant("two"), Variant::Null()}), entries);
  ASSERT_EQ(entries.size(), 3u);
  for (const TVarRec& e : entries) EXPECT_EQ(e.VType, vtVariant);
  EXPECT_EQ(entries[1].VVariant, Variant("two"));
  // Round trip back to a Variant array.
  EXPECT_EQ(ArrayConst2Var(entries), VarArrayOf({Variant(1), Variant("two"), Variant::Null()}));

  // A value that is not an array becomes a single entry.
  ArrayVariantToVarRec(Variant(9), entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].VVariant, Variant(9));

  ArrayVariantToVarRec(VarArrayCreate(3, 4, varInteger), entries);  // any low bound
  EXPECT_EQ(entries.size(), 2u);
  // One element, at the highest possible index. A 32-bit loop counter stepped past the high bound
  // would overflow here.
  ArrayVariantToVarRec(VarArrayCreate(INT32_MAX, INT32_MAX, varInteger), entries);  // ends at the top
  EXPECT_EQ(entries.size(), 1u);

  std::vector<TVarRec> owned = {TVarRec(std::string("s")), TVarRec(Variant("v")), TVarRec(int32_t(3))};
  // The index is inclusive, so 1 clears entries 0 and 1. A cleared entry becomes a vtPointer and
  // lets go of its string or Variant.
  ClearVarRec(owned, 1);
  EXPECT_EQ(owned[0].VType, vtPointer);
  EXPECT_TRUE(owned[0].VString.empty());
  EXPECT_TRUE(owned[1].VVariant.IsEmpty());
  EXPECT_EQ(owned[2].VType, vtInteger);  // beyond high: kept
  ClearVarRec(owned, 100);               // high past the end is clipped
  EXPECT_EQ(owned[2].VType, vtPointer);
}
