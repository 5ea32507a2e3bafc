/*
 * Checks a growing list of Variants and the forms it travels in. Items can be values, byte arrays
 * taken from streams, or handles that stand for live objects. A saved list is a count followed by
 * the encoded values, and loading replaces what the list held. A load that fails leaves the list
 * empty.
 */
#include "core/ValueList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/KvBase.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::string_literals;

// Capacity moves in steps of 30. The list grows when an add would leave fewer than 4 free slots,
// and shrinks when more than 40 are free. The gap between the two limits keeps it from resizing
// back and forth.
TEST(ValueList, CapacityGrowsAndShrinksInSteps) {
  TValueList l;
  EXPECT_EQ(l.GetCapacity(), 30);
  for (int i = 0; i < 26; ++i) l.Add(Variant(i));
  EXPECT_EQ(l.GetCapacity(), 30);  // 4 free slots now
  l.Add(Variant(26));              // the 27th item grows the list first
  EXPECT_EQ(l.GetCapacity(), 60);
  for (int i = 27; i < 31; ++i) l.Add(Variant(i));
  EXPECT_EQ(l.GetCapacity(), 60);
  EXPECT_EQ(l.Count(), 31);

  while (l.Count() > 20) l.Delete(0);
  EXPECT_EQ(l.GetCapacity(), 60);  // 40 free
  l.Delete(0);                     // 41 free
  // 19 items in 60 slots leave 41 free, so one step of 30 is given back.
  EXPECT_EQ(l.GetCapacity(), 30);
  // Twelve deletes at the front took 31 items down to 19, so the first one left is 12.
  EXPECT_EQ(l.GetItems(0).AsInteger(), 12);

  l.SetCapacity(200);
  // Capacity may not go below the 19 items in the list.
  EXPECT_THROW(l.SetCapacity(5), EListError);
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.GetCapacity(), 30);
}

TEST(ValueList, InsertReplaceAddAtAndAccess) {
  TValueList l;
  // Writing past the end fills the gap: items 0 to 4 become Null and the value lands at 5.
  l.AddAt(5, Variant("x"));
  ASSERT_EQ(l.Count(), 6);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.GetItems(i).IsNull());
  EXPECT_EQ(l.Last().AsString(), "x");

  l.Insert(0, Variant(int32_t{7}));
  l.Replace(1, Variant(2.5));
  EXPECT_EQ(l.GetItems(0).AsInteger(), 7);
  EXPECT_EQ(l.GetItems(1).AsDouble(), 2.5);
  EXPECT_EQ(l.Count(), 7);

  // Points at the record inside the list, so a change to Data is seen through GetData, and IndexOf
  // finds the record by its address.
  PVarRecord p = l.GetPItems(3);
  p->Data = 42;
  EXPECT_EQ(l.GetData(3), 42);
  EXPECT_EQ(l.IndexOf(p), 3);
  EXPECT_EQ(l.IndexOf(nullptr), -1);
  EXPECT_EQ(l.LastP(), l.GetPItems(6));

  EXPECT_THROW(l.GetItems(7), EListError);
  EXPECT_THROW(l.Replace(-1, Variant()), EListError);
  // Insert does not fill gaps as AddAt does: with 7 items, index 9 is refused.
  EXPECT_THROW(l.Insert(9, Variant()), EListError);
  EXPECT_THROW(l.AddAt(-1, Variant()), EListError);
  EXPECT_THROW(TValueList().Last(), EListError);

  l.AddBlank(0);
  EXPECT_TRUE(l.Last().IsNull());
  // Adds one item, not three: a Variant array with bounds 0 to 2. A size of 0 adds a Null instead.
  l.AddBlank(3);
  EXPECT_EQ(l.Last().VType(), varArray | varVariant);
  EXPECT_EQ(l.Last().LowBound(), 0);
  EXPECT_EQ(l.Last().HighBound(), 2);
}

TEST(ValueList, StreamsAsByteArrays) {
  TValueList l;
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  // The stream stands at its end after the write, yet its whole content is stored.
  int32_t i = l.AddStream(s);
  EXPECT_TRUE(l.GetItems(i).IsByteArray());
  TMemoryStream out;
  l.GetStream(i, out);
  EXPECT_EQ(kvtest::StreamBytes(out), kvtest::BytesOf("abc"));
  TMemoryStream other;
  other.WriteBuffer("zz", 2);
  l.ReplaceWithStream(i, other);
  EXPECT_EQ(l.GetItems(i).ElementCount(), 2);
}

TEST(ValueList, ObjectsTravelAsHandles) {
  TValueList l;
  auto obj = std::make_unique<TMemoryStream>();
  int32_t i = l.AddObject(obj.get());
  EXPECT_EQ(l.GetItems(i).VType(), varInteger);
  EXPECT_EQ(l.GetObject(i), obj.get());

  TMemoryStream s;  // as from a peer
  // An integer that was not handed out as a handle must give null, not a made-up pointer.
  l.Add(Variant(int32_t{0x7FFFFFF1}));
  l.SaveToStream(s);
  s.SetPosition(0);
  TValueList back;
  back.LoadFromStream(s);
  EXPECT_EQ(back.GetObject(0), obj.get());
  EXPECT_EQ(back.GetObject(1), nullptr);
  obj.reset();
  // The handle outlives its object and then gives null instead of a dangling pointer.
  EXPECT_EQ(back.GetObject(0), nullptr);
  EXPECT_EQ(l.AddObject(nullptr), 2);
  EXPECT_EQ(l.GetObject(2), nullptr);
}

TEST(ValueList, StreamAndVariantForms) {
  TValueList l;
  l.Add(Variant(int32_t{1}));
  l.Add(Variant("ab"));
  l.GetPItems(0)->Data = 9;  // not part of the form
  TMemoryStream s;
  l.SaveToStream(s);
  // Little-endian: the count 2, then code 3 (Integer) with value 1, then code 0x0100 (String) with
  // length 2 and "ab".
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(s)), "02 00 00 00 03 00 00 00 01 00 00 00 00 01 00 00 02 00 00 00 61 62");
  s.SetPosition(0);
  TValueList back;
  back.Add(Variant("stale"));
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.GetItems(1).AsString(), "ab");
  EXPECT_EQ(back.GetData(0), 0);

  Variant v;
  l.SaveToVariant(v);
  EXPECT_EQ(v.LowBound(), 0);
  EXPECT_EQ(v.HighBound(), 1);
  TValueList fromVar;
  fromVar.LoadFromVariant(VarArrayOf({Variant(int32_t{5}), Variant("q"), Variant::Null()}));
  EXPECT_EQ(fromVar.Count(), 3);
  EXPECT_EQ(fromVar.GetItems(1).AsString(), "q");
  // The bounds 3 to 4 of the array become list items 0 and 1.
  Variant shifted = VarArrayCreate(3, 4, varVariant);
  shifted.PutElement(3, Variant(int32_t{8}));
  fromVar.LoadFromVariant(shifted);
  EXPECT_EQ(fromVar.Count(), 2);
  EXPECT_EQ(fromVar.GetItems(0).AsInteger(), 8);
  TValueList empty;
  // v still holds the array saved above; an empty list must replace it with an array of no
  // elements.
  empty.SaveToVariant(v);
  EXPECT_EQ(v.ElementCount(), 0);
}

TEST(ValueList, MalformedStreamFormsFailCleanly) {
  // The s suffix makes std::string literals, which keep their zero bytes; a plain char pointer
  // would end at the first one.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no count", "\x01\x00"s},
      {"count past the bytes", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00"s},
      {"count one too many", "\x02\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00"s},
      {"value cut short", "\x01\x00\x00\x00\x03\x00\x00\x00\x01\x00"s},
      {"string past the bytes", "\x01\x00\x00\x00\x00\x01\x00\x00\xFF\xFF\xFF\x7F"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream s;
    s.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    s.SetPosition(0);
    TValueList l;
    l.Add(Variant("keep"));
    EXPECT_THROW(l.LoadFromStream(s), EReadError);
    // The old item is gone too: a failed load does not restore the former content, nor does it
    // keep the values read before the error.
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.GetCapacity(), 30);
  }
  TMemoryStream s;
  s.WriteUInt32(1);
  // The bytes are complete here but the type code is unknown, so the error is a KvException from
  // the codec, not a short read.
  s.WriteUInt32(0x0999);  // no such value code
  s.SetPosition(0);
  TValueList l;
  EXPECT_THROW(l.LoadFromStream(s), KvException);
  EXPECT_EQ(l.Count(), 0);
}
