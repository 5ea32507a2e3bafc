/*
 * Checks the lookup functions around the engine's field types: type to name and back, platform
 * type and size to engine type, engine type to layout letter, and message number to text. The
 * tests are independent of one another and compare the results with fixed tables, with weight on
 * the boundaries and on unknown input.
 */
#include "memtable/KvMemField.h"

#include <gtest/gtest.h>

#include <set>

#include "memtable/KvMemConst.h"

using namespace kv;

namespace {

TEST(KvMemField, TypeNames) {
  // Going to the name and back must return the same type, which also proves that no two types
  // share a name.
  for (int t = 0; t <= MaxKvMemFieldType; ++t) {
    const auto type = static_cast<TKvMemFieldType>(t);
    EXPECT_EQ(GetFldType(GetFldType(type)), type);
  }
  EXPECT_EQ(GetFldType(std::string_view("Int64")), vftLargeInt);
  EXPECT_EQ(GetFldType(std::string_view("integer")), vftUnknown);  // names are case-sensitive
  EXPECT_EQ(GetFldType(std::string_view("Float")), vftUnknown);
  EXPECT_EQ(GetFldType(static_cast<TKvMemFieldType>(40)), "Unknown");

  // Both text kinds lead to the one platform type ftString, so this direction loses the difference
  // between them.
  EXPECT_EQ(GetFldType2("SmallStr"), ftString);
  EXPECT_EQ(GetFldType2("String"), ftString);
  EXPECT_EQ(GetFldType2("Int64"), ftLargeint);
  EXPECT_EQ(GetFldType2("Double"), ftFloat);
  EXPECT_EQ(GetFldType2("BLOB"), ftBlob);
  EXPECT_EQ(GetFldType2("Blob"), ftUnknown);
  EXPECT_EQ(GetPlatformFieldType(vftAutoInc), ftAutoInc);
  EXPECT_EQ(GetPlatformFieldType(vftCurrency), ftCurrency);
}

// Size decides between the two text kinds: up to 35 gives vftSmallStr, from 36 on vftString. These
// are the same limits that the one-character layout letter can express.
TEST(KvMemField, PlatformTypesMapToEngineTypes) {
  const struct {
    TFieldType type;
    int size;
    TKvMemFieldType expected;
  } cases[] = {
      {ftString, 35, vftSmallStr},
      {ftString, 36, vftString},
      {ftString, 0, vftSmallStr},
      {ftSmallint, 0, vftSmallInt},
      {ftWord, 0, vftSmallInt},
      {ftInteger, 0, vftInteger},
      {ftLargeint, 0, vftLargeInt},
      {ftBoolean, 0, vftBoolean},
      {ftFloat, 0, vftDouble},
      {ftCurrency, 0, vftCurrency},
      {ftDate, 0, vftDate},
      {ftTime, 0, vftTime},
      {ftDateTime, 0, vftDateTime},
      {ftAutoInc, 0, vftAutoInc},
      {ftBlob, 0, vftBlob},
      {ftMemo, 0, vftMemo},
      {ftFmtMemo, 0, vftFmtMemo},
      {ftGraphic, 0, vftGraphic},
      // Text kinds by their size, byte kinds as blobs: nothing is cut to 100.
      {ftWideString, 20, vftSmallStr},
      {ftWideString, 500, vftString},
      {ftFixedChar, 10, vftSmallStr},
      {ftFixedWideChar, 80, vftString},
      {ftGuid, 38, vftString},
      {ftBytes, 16, vftBlob},
      {ftVarBytes, 300, vftBlob},
      {ftWideMemo, 0, vftMemo},
      {ftBCD, 4, vftUnknown},
      {ftFMTBcd, 8, vftUnknown},
      {ftTimeStamp, 0, vftUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFldType(c.type, c.size), c.expected) << c.type << " " << c.size;
}

TEST(KvMemField, LayoutLetters) {
  // Indexed by the numeric type value, so the order of the letters must follow the order of the
  // enumeration.
  const char* letters = "sliebfcdvta";
  for (int t = vftUnknown; t <= vftAutoInc; ++t)
    EXPECT_EQ(GetCharType(static_cast<TKvMemFieldType>(t), 0), letters[t]) << t;
  // A short text's letter is its length: 0 to 9 as digits, then A for 10 up to Z for 35. A length
  // outside that range falls back to 's'.
  EXPECT_EQ(GetCharType(vftSmallStr, 0), '0');
  EXPECT_EQ(GetCharType(vftSmallStr, 9), '9');
  EXPECT_EQ(GetCharType(vftSmallStr, 10), 'A');
  EXPECT_EQ(GetCharType(vftSmallStr, 35), 'Z');
  EXPECT_EQ(GetCharType(vftSmallStr, 36), 's');
  EXPECT_EQ(GetCharType(vftSmallStr, -1), 's');
  EXPECT_EQ(GetCharType(vftString, 60), 's');
  EXPECT_EQ(std::string() + GetCharType(vftBlob, 0) + GetCharType(vftMemo, 0) + GetCharType(vftFmtMemo, 0) +
                GetCharType(vftGraphic, 0),
            "omrg");
  EXPECT_EQ(GetCharType(static_cast<TKvMemFieldType>(17), 0), 's');
}

TEST(KvMemField, MessageTableIds) {
  std::set<int> ids;
  for (const auto& m : KvMemMessages) {
    // insert reports false for a number seen before, so a duplicate id fails here with its name.
    EXPECT_TRUE(ids.insert(m.Id).second) << m.Name;
    EXPECT_EQ(KvMemResString(m.Id), m.Text);
  }
  // The ids run from 65440 to 65535, a span of 96 numbers, of which 81 are used. 65441 is one of
  // the gaps and yields nullptr.
  EXPECT_EQ(ids.size(), 81u);
  EXPECT_EQ(*ids.begin(), 65440);
  EXPECT_EQ(*ids.rbegin(), 65535);
  EXPECT_STREQ(KvMemResString(65524), "Error in buffer structure (field description section)");
  EXPECT_EQ(KvMemResString(65441), nullptr);
}

}  // namespace
