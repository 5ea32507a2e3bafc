/*
 * Checks the order that CompareBuf gives two slots of one field, the record order of CompareRec,
 * and the lookup and parsing of field names. Setter closures write values into freshly zeroed
 * buffers, so one table can mix numbers, texts, blobs and nulls. A matrix fixes the expected sign
 * for chosen pairs, and a second test runs every pair and triple of awkward values through the
 * rules a sort depends on.
 */
#include "memtable/KvMemCompare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/memtable/MemTestSupport.h"

using namespace kv;

namespace {

// One slot of a field type with a value set through a setter.
using Setter = std::function<void(void* slot, const TKvMemField& f)>;

template <class T>
Setter Num(T v) {
  // T has to be the type the slot stores, since the bytes go in unconverted: a date takes an
  // int32_t day number, a Boolean an int16_t, a currency field a double.
  return [v](void* s, const TKvMemField&) { SlotSet<T>(s, v); };
}
Setter Text(const char* t) {
  // Captures only the pointer, so the text must outlive the setter; the string literals used here
  // do.
  return [t](void* s, const TKvMemField& f) { AssignBufFromStr(s, t, f); };
}
Setter Blob(std::string bytes) {
  return [bytes](void* s, const TKvMemField&) { SetSlotBlobBytes(s, bytes); };
}
Setter Null() {
  return [](void*, const TKvMemField&) {};
}
// A set pointer with a length of 0.
Setter EmptyBlock() {
  // An empty string assigned as text would leave a null pointer, so the block is allocated by
  // hand. Only the pointer is set, and the length stays at the 0 of a fresh slot.
  return [](void* s, const TKvMemField&) { SetSlotBlock(s, AllocSlotBlock(1)); };
}

// Only the sign of a comparison counts; reducing it to -1, 0 or 1 lets the swapped call be checked
// as the exact negative.
int Sign(int v) { return (v > 0) - (v < 0); }

struct MatrixCase {
  const char* name;
  const char* entry;
  Setter a, b;
  int expected;
  bool caseInsensitive = false;
  int numeric = -1;  // -1 keeps the layout's flag
};

// Numeric changes how short texts order: by bytes 10 comes before 9, since '1' is below '9'; with
// flag 1 the digits compare as right-aligned, so 9 precedes 10; flag 2 goes by bytes again. High
// bytes compare unsigned, so B0 (176) follows 'a' (97), where a signed char would be -80 and
// reverse the result. For Booleans the non-zero values 1 and -1 are equal, and true precedes
// false.
TEST(KvMemCompare, Matrix) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const MatrixCase cases[] = {
      {"smallint", "X.F l", Num<int16_t>(-32768), Num<int16_t>(32767), -1},
      {"integer extremes", "X.F i", Num<int32_t>(INT32_MIN), Num<int32_t>(INT32_MAX), -1},
      {"integer equal", "X.F i", Num<int32_t>(7), Num<int32_t>(7), 0},
      {"autoinc", "X.F a", Num<int32_t>(3), Num<int32_t>(-3), 1},
      {"date", "X.F d", Num<int32_t>(730120), Num<int32_t>(1), 1},
      {"time", "X.F v", Num<int32_t>(0), Num<int32_t>(1), -1},
      {"largeint extremes", "X.F e", Num<int64_t>(INT64_MIN), Num<int64_t>(INT64_MAX), -1},
      {"true before false", "X.F b", Num<int16_t>(-1), Num<int16_t>(0), -1},
      {"any non-zero is true", "X.F b", Num<int16_t>(1), Num<int16_t>(-1), 0},
      {"false equal", "X.F b", Num<int16_t>(0), Num<int16_t>(0), 0},
      {"double", "X.F f", Num<double>(1.5), Num<double>(2.5), -1},
      {"currency", "X.F c", Num<double>(10), Num<double>(-10), 1},
      {"datetime", "X.F t", Num<double>(5e10), Num<double>(5e10), 0},
      {"NaN first", "X.F f", Num<double>(nan), Num<double>(-INFINITY), -1},
      {"NaN equal", "X.F f", Num<double>(nan), Num<double>(nan), 0},
      {"signed zeros", "X.F f", Num<double>(-0.0), Num<double>(0.0), 0},
      {"short text ordinal", "X.F 5", Text("10"), Text("9"), -1},
      {"right-aligned digits", "X.F 5", Text("9"), Text("10"), -1, false, 1},
      {"right-aligned same length", "X.F 5", Text("12"), Text("11"), 1, false, 1},
      {"centred is no number", "X.F 5", Text("9"), Text("10"), 1, false, 2},
      {"prefix first", "X.F 5", Text("ab"), Text("abc"), -1},
      {"empty first", "X.F 5", Text(""), Text("a"), -1},
      {"case-sensitive", "X.F 5", Text("ABC"), Text("abc"), -1},
      {"case-insensitive", "X.F 5", Text("ABC"), Text("abc"), 0, true},
      {"high bytes unsigned", "X.F 5", Text("\xB0"), Text("a"), 1},
      {"long text null first", "X.F s", Null(), Text("a"), -1},
      {"long text nulls", "X.F s", Null(), Null(), 0},
      {"long text one more char", "X.F s", Text("abc"), Text("abcd"), -1},
      {"long text set after null", "X.F s", Text("a"), Null(), 1},
      {"long text case-insensitive", "X.F s", Text("Abc"), Text("aBC"), 0, true},
      {"memo null first", "X.F m", Null(), Blob("a"), -1},
      {"memo empty block first", "X.F m", EmptyBlock(), Blob("a"), -1},
      {"memo text", "X.F m", Blob("ab"), Blob("ac"), -1},
      {"memo up to its zero", "X.F r", Blob(std::string("ab\0z", 4)), Blob("ab"), 0},
      {"memo case-insensitive", "X.F m", Blob("AB"), Blob("ab"), 0, true},
      {"blob never differs", "X.F o", Blob("a"), Blob("b"), 0},
      {"graphic never differs", "X.F g", Null(), Blob("b"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = kvtest::MakeMemLayout({c.entry});
    if (c.numeric >= 0) l[0].Numeric = static_cast<uint8_t>(c.numeric);
    TKvMemBuffer a(l.fields, l.recordSize), b(l.fields, l.recordSize);
    c.a(a.Slot(l[0]), l[0]);
    c.b(b.Slot(l[0]), l[0]);
    EXPECT_EQ(Sign(CompareBuf(a.Slot(l[0]), b.Slot(l[0]), l[0], c.caseInsensitive)), c.expected);
    // The swapped call catches a comparison that handles a null or NaN on one side only.
    EXPECT_EQ(Sign(CompareBuf(b.Slot(l[0]), a.Slot(l[0]), l[0], c.caseInsensitive)), -c.expected);
  }
}

// A memo block written through a stream has no closing zero: the
// comparison stays inside its length.
TEST(KvMemCompare, MemoWithoutClosingZeroIsReadWithinItsLength) {
  auto l = kvtest::MakeMemLayout({"X.M m"});
  TKvMemBuffer a(l.fields, l.recordSize), b(l.fields, l.recordSize);
  char* block = AllocSlotBlock(3);
  std::memcpy(block, "abc", 3);
  SetSlotBlock(a.Slot(l[0]), block);
  // SetSlotBlock does not set the length, so it is given by hand. The texts abc and abd differ
  // only in their last byte, so the comparison has to read all 3 bytes and stop there.
  SetSlotBlobLength(a.Slot(l[0]), 3);
  SetSlotBlobBytes(b.Slot(l[0]), "abd");
  EXPECT_LT(CompareBuf(a.Slot(l[0]), b.Slot(l[0]), l[0], false), 0);
}

// Sorting needs a strict weak order: irreflexive, asymmetric, transitive,
// with transitive equivalence, over values that include the awkward ones.
TEST(KvMemCompare, EveryTypeIsAStrictWeakOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct TypeValues {
    const char* entry;
    std::vector<Setter> values;
    uint8_t numeric;
  };
  // The Boolean 0x100 has a low byte of 0, so a comparison that looked at one byte would take it
  // for false.
  const std::vector<TypeValues> types = {
      {"X.F i", {Num<int32_t>(INT32_MIN), Num<int32_t>(-1), Num<int32_t>(0), Num<int32_t>(INT32_MAX)}, 1},
      {"X.F b", {Num<int16_t>(0), Num<int16_t>(1), Num<int16_t>(-1), Num<int16_t>(0x100)}, 0},
      {"X.F f",
       {Num<double>(nan), Num<double>(-nan), Num<double>(-INFINITY), Num<double>(-0.0), Num<double>(0.0),
        Num<double>(1e-300), Num<double>(INFINITY)},
       1},
      {"X.F 4", {Text(""), Text("9"), Text("10"), Text("a"), Text("A"), Text("ab"), Text("AB"), Text("\xF0")}, 0},
      {"X.F 4", {Text(""), Text("9"), Text("10"), Text("0099"), Text("a"), Text("B")}, 1},
      {"X.F s", {Null(), EmptyBlock(), Text("a"), Text("A"), Text("ab"), Text("b")}, 0},
      {"X.F m",
       {Null(), EmptyBlock(), Blob(std::string("\0\0", 2)), Blob(std::string("\0", 1)), Blob("a"), Blob("A"),
        Blob(std::string("a\0b", 3)), Blob("ab")},
       0},
      {"X.F o", {Null(), Blob("x"), Blob("y")}, 0},
  };
  for (const auto& t : types) {
    for (bool ci : {false, true}) {
      SCOPED_TRACE(std::string(t.entry) + (ci ? " case-insensitive" : ""));
      auto l = kvtest::MakeMemLayout({t.entry});
      l[0].Numeric = t.numeric;
      std::vector<std::unique_ptr<TKvMemBuffer>> bufs;
      for (const auto& set : t.values) {
        bufs.push_back(std::make_unique<TKvMemBuffer>(l.fields, l.recordSize));
        set(bufs.back()->Slot(l[0]), l[0]);
      }
      // Data() serves as the slot address because the layout has a single field at the start of
      // the record.
      auto cmp = [&](size_t i, size_t j) { return Sign(CompareBuf(bufs[i]->Data(), bufs[j]->Data(), l[0], ci)); };
      const size_t n = bufs.size();
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(cmp(i, i), 0);
        for (size_t j = 0; j < n; ++j) {
          EXPECT_EQ(cmp(i, j), -cmp(j, i)) << i << " " << j;
          // Equality must carry over as well: if NaN equalled every number, -INFINITY and INFINITY
          // would both equal NaN but not each other, and the second check would fail. The longest
          // lists have 8 values, so at most 512 triples are tried.
          for (size_t k = 0; k < n; ++k) {
            if (cmp(i, j) < 0 && cmp(j, k) < 0) { EXPECT_LT(cmp(i, k), 0) << i << " " << j << " " << k; }
            if (cmp(i, j) == 0 && cmp(j, k) == 0) { EXPECT_EQ(cmp(i, k), 0) << i << " " << j << " " << k; }
          }
        }
      }
    }
  }
}

TEST(KvMemCompare, RecordsCompareByTheirFirstFields) {
  auto l = kvtest::MakeMemLayout({"X.A i", "X.B 5", "X.C o"});
  TKvMemFieldList list{&l[0], &l[1]};
  TKvMemBuffer a(l.fields, l.recordSize), b(l.fields, l.recordSize);
  SlotSet<int32_t>(a.Slot(l[0]), 1);
  SlotSet<int32_t>(b.Slot(l[0]), 1);
  AssignBufFromStr(a.Slot(l[1]), "abc", l[1]);
  AssignBufFromStr(b.Slot(l[1]), "ABC", l[1]);
  // The first fields are equal, so the second decides: 'a' is 97 and 'A' is 65, which makes abc
  // the greater. Counts of 1 and 0 stop before it and give equality.
  EXPECT_GT(CompareRec(a.Data(), b.Data(), list, -1), 0);  // case-sensitive
  EXPECT_GT(CompareRec(a.Data(), b.Data(), list, 5), 0);   // a count beyond the list is all
  EXPECT_EQ(CompareRec(a.Data(), b.Data(), list, 1), 0);
  EXPECT_EQ(CompareRec(a.Data(), b.Data(), list, 0), 0);
  SlotSet<int32_t>(b.Slot(l[0]), 2);
  EXPECT_LT(CompareRec(a.Data(), b.Data(), list, -1), 0);  // the first difference decides
}

// Names are trimmed and matched without regard to case; unknown and empty names, the graphic and
// the memo are passed over. A field already in the list is added again, so Gamma stands at both
// ends: one entry held before plus three usable names make 4.
TEST(KvMemCompare, FieldListsSkipUnknownNamesAndBlobKinds) {
  auto l = kvtest::MakeMemLayout({"X.Alpha i", "X.Beta s", "X.Pic g", "X.Note m", "X.Gamma 3"});
  TKvMemFieldList list{&l[4]};
  GetFldInfoList(l.fields, list, "alpha; BETA ;nope;pic;;note;Gamma");
  ASSERT_EQ(list.size(), 4u);  // appended after what the list held
  EXPECT_EQ(list[0], &l[4]);
  EXPECT_EQ(list[1], &l[0]);
  EXPECT_EQ(list[2], &l[1]);
  EXPECT_EQ(list[3], &l[4]);
  EXPECT_EQ(FindMemField(l.fields, "gAmMa"), &l[4]);
  EXPECT_EQ(FindMemField(l.fields, "Gam"), nullptr);
}

}  // namespace
