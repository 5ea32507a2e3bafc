/*
 * Exercises a list of named, typed values and the byte form it is saved in. Most tests fill a
 * list, save it to a string, stream, file, variant or message list, load that into a second list
 * and compare the two by their saved strings. The saved form is a four-byte identifier, a flag
 * byte that marks compression, a four-byte length with the low byte first, and the body. Other
 * tests hand-build damaged bodies, or cover lookup, saved values, references to objects, and
 * copying between lists.
 */
#include "core/NamedValueList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/KvBase.h"
#include "core/MessageList.h"
#include "core/VariantCodec.h"
#include "platform/rtl/ZLib.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::string_literals;
using kvtest::Bytes;

namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Callers rely on this order: index 0 is the integer A, 1 the string s, 2 the one-byte buffer b.
// Adding to a list that is already filled shifts these positions.
void FillSmall(TNamedValueList& l) {
  l.Add("A", Variant(int32_t{1}));
  l.Add("s", Variant("xy"));
  uint8_t ff = 0xFF;
  l.AddBuffer("b", &ff, 1);
}

// Expects the exception class E; the message too when one is given.
template <class E>
void ExpectThrow(const std::function<void()>& fn, const char* message = nullptr) {
  try {
    fn();
    // ADD_FAILURE only records the failure, so the test goes on. An exception of a type other than
    // E is not caught here and ends the calling test.
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    if (message) { EXPECT_EQ(e.Message(), message); }
  }
}

}  // namespace

TEST(NamedValueList, GoldenStreamForms) {
  TNamedValueList l;
  // Comparing as hex text makes a mismatch in binary data readable in the test report.
  EXPECT_EQ(kvtest::ToHex(BytesOf(l.SaveToString())), kvtest::ToHex(kvtest::Golden("named_values_empty.hex")));
  FillSmall(l);
  EXPECT_EQ(kvtest::ToHex(BytesOf(l.SaveToString())), kvtest::ToHex(kvtest::Golden("named_values_small.hex")));

  TNamedValueList back;
  back.LoadFromString(Str(kvtest::Golden("named_values_small.hex")));
  // Stops the test when the count is wrong, since the lookups by index below need three items.
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.Getnames(1), "s");
  EXPECT_EQ(back.DataType(0), stInteger);
  EXPECT_EQ(back.DataType("b"), stBuffer);
  EXPECT_EQ(back.GetValues("s").AsString(), "xy");
  EXPECT_EQ(back.DataSize(2), 1);
}

TEST(NamedValueList, CompressedRoundTripIgnoresWriterSetting) {
  TNamedValueList l;
  FillSmall(l);
  // A long run of one character, so that the packed form is sure to come out shorter than the
  // plain one despite the cost of the zlib wrapping.
  l.Add("long", Variant(std::string(5000, 'z')));
  std::string plain = l.SaveToString();
  l.SetCompress(true);
  std::string packed = l.SaveToString();

  // Header, flag 01, the length of the zlib stream (level 1: 78 01), then the stream.
  ASSERT_GT(packed.size(), 9u);
  EXPECT_EQ(kvtest::ToHex(BytesOf(packed.substr(0, 5))), "9D 4E BA 00 01");
  // Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
  // spread its sign over the higher bytes. The last byte is widened to uint32_t before the shift
  // by 24, which could overflow an int. Bytes 10 02 00 00, for example, give 0x210, or 528.
  uint32_t length = static_cast<uint8_t>(packed[5]) | static_cast<uint8_t>(packed[6]) << 8 |
                    static_cast<uint8_t>(packed[7]) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(packed[8])) << 24;
  EXPECT_EQ(length, packed.size() - 9);
  EXPECT_EQ(kvtest::ToHex(BytesOf(packed.substr(9, 2))), "78 01");
  EXPECT_LT(packed.size(), plain.size());
  TMemoryStream inflated;
  ZDecompressBuffer(packed.data() + 9, length, inflated);
  // Both forms have nine bytes before the body (4 + 1 + 4), so the inflated stream must equal the
  // plain form from offset 9 on.
  EXPECT_EQ(kvtest::StreamBytes(inflated), BytesOf(plain.substr(9)));

  TNamedValueList back;  // Compress off
  // The flag byte in the data decides whether to inflate, not the setting of the reading list.
  // Loading leaves that setting alone, as the packer below shows the other way round.
  back.LoadFromString(packed);
  EXPECT_FALSE(back.Compress());
  EXPECT_EQ(back.SaveToString(), plain);

  TNamedValueList packer;
  packer.SetCompress(true);
  packer.LoadFromString(plain);
  EXPECT_TRUE(packer.Compress());
  EXPECT_EQ(packer.Count(), 4);
}

TEST(NamedValueList, UniqueReplacesAnyCaseOtherwiseKeepsBoth) {
  TNamedValueList unique(true);
  unique.Add("A", Variant(int32_t{1}));
  unique.Push(0);
  // In a unique list a name that differs only in case replaces the value in place: the count stays
  // 1 and the first spelling, A, is kept.
  unique.Add("a", Variant("x"));
  ASSERT_EQ(unique.Count(), 1);
  EXPECT_EQ(unique.Getnames(0), "A");
  EXPECT_EQ(unique.DataType(0), stString);
  EXPECT_EQ(unique.GetItems(0).AsString(), "x");
  unique.Pop(0);  // the replacement cleared Saved
  EXPECT_TRUE(unique.GetItems(0).IsNull());

  TNamedValueList plain;
  plain.Add("A", Variant(int32_t{1}));
  plain.Add("a", Variant("x"));
  EXPECT_EQ(plain.Count(), 2);
  // With duplicates the first match wins, so this gives 1 rather than x. The second argument comes
  // back only when the name is absent, as with zz.
  EXPECT_EQ(plain.Read("a", Variant(int32_t{0})).AsInteger(), 1);
  EXPECT_EQ(plain.Read("zz", Variant(int32_t{7})).AsInteger(), 7);
}

TEST(NamedValueList, TypesGivenByAdd) {
  TNamedValueList l;
  struct Case {
    Variant value;
    // The type that Add is expected to pick from the variant's own type. Narrow and wide strings
    // share one type, while integers and floats of other widths fall under stOther.
    TListType type;
  } cases[] = {
      {Variant("s"), stString},
      {Variant(u"w"), stString},
      {Variant(int32_t{1}), stInteger},
      {Variant(true), stBoolean},
      {Variant(1.5), stDouble},
      {Variant(TDateTime(2.0)), stDateTime},
      {Variant(Currency::FromInt(3)), stCurrency},
      {Variant::ArrayOf({Variant(int32_t{1})}), stArray},
      {Variant::ByteArray("ab", 2), stByteArray},
      {Variant(), stOther},
      {Variant::Null(), stOther},
      {Variant(int16_t{2}), stOther},
      {Variant(2.5f), stOther},
      {Variant(static_cast<long long>(5)), stOther},
      {Variant(uint8_t{5}), stOther},
  };
  for (const Case& c : cases) {
    // The name repeats on purpose. The list is not unique, so each item is appended and has to be
    // checked by its last index; a lookup by name would find the first one each time.
    l.Add("x", c.value);
    EXPECT_EQ(l.DataType(l.Count() - 1), c.type) << Variant::TypeName(c.value.VType());
  }
  EXPECT_EQ(l.DataType("absent"), stNone);
}

TEST(NamedValueList, BlankNamesAndAbsentNames) {
  TNamedValueList l;
  TMemoryStream s;
  TNamedValueList other;
  const char* blank = "name can not be blank";
  ExpectThrow<Exception>([&] { l.Add("", Variant(1)); }, blank);
  ExpectThrow<Exception>([&] { l.AddStream("", s); }, blank);
  ExpectThrow<Exception>([&] { l.AddBuffer("", "a", 1); }, blank);
  ExpectThrow<Exception>([&] { l.AddRefer("", &l); }, blank);
  ExpectThrow<Exception>([&] { l.AddList("", other); }, blank);
  // A refused name must leave nothing behind, so the list is still empty after five failed calls.
  EXPECT_EQ(l.Count(), 0);

  // Absent names are treated differently by method: GetValues throws, whereas the ReadBuffer,
  // ReadRefer and ReadStream calls below return zero, null or leave the stream untouched.
  ExpectThrow<Exception>([&] { l.GetValues("x"); }, "TNamedValueList: Index out of range error");
  ExpectThrow<EListError>([&] { l.GetItems(0); }, "List index out of bounds (0)");
  ExpectThrow<EListError>([&] { l.Delete(-1); });
  l.Delete("x");  // ignored
  char buf[4];
  EXPECT_EQ(l.ReadBuffer("x", buf, sizeof buf), 0u);
  EXPECT_EQ(l.ReadRefer("x"), nullptr);
  l.ReadStream("x", s);
  EXPECT_EQ(s.Size(), 0);
}

TEST(NamedValueList, StreamBufferAndListItems) {
  TNamedValueList l;
  TMemoryStream src;
  src.WriteBuffer("hello", 5);  // position at the end: AddStream rewinds
  l.AddStream("st", src);
  l.AddBuffer("empty", nullptr, 0);
  l.Add("n", Variant(int32_t{4}));
  EXPECT_EQ(l.DataType("st"), stStream);
  EXPECT_EQ(l.DataSize(0), 5);
  EXPECT_EQ(l.DataType("empty"), stBuffer);
  EXPECT_EQ(l.DataSize(1), 0);

  TMemoryStream out;
  // The leading character shows that ReadStream writes at the target's current position and does
  // not clear it first.
  out.WriteBuffer("<", 1);
  l.ReadStream("st", out);
  EXPECT_EQ(Str(kvtest::StreamBytes(out)), "<hello");

  char small[3];
  // Five stored bytes do not fit into three, and the read fails instead of returning a part. With
  // eight bytes of room it returns the stored size, 5.
  ExpectThrow<EReadError>([&] { l.ReadBuffer("st", small, sizeof small); });
  char big[8];
  EXPECT_EQ(l.ReadBuffer("st", big, sizeof big), 5u);
  EXPECT_EQ(std::string(big, 5), "hello");
  EXPECT_EQ(Str(l.ReadBuffer("st")), "hello");

  ExpectThrow<KvException>([&] { l.ReadStream("n", out); }, "Type mismatch to read Stream");
  ExpectThrow<KvException>([&] { l.ReadBuffer("n", big, sizeof big); }, "Type mismatch to read Stream");
  TNamedValueList target;
  ExpectThrow<KvException>([&] { l.ReadList("st", target); }, "Invalid data type");

  TMemoryStream empty;
  l.AddStream("nothing", empty);
  // An empty stream is stored as a Null value, and its size is then 0.
  EXPECT_TRUE(l.GetValues("nothing").IsNull());
  EXPECT_EQ(l.DataSize(l.IndexOf("nothing")), 0);

  // A nested list, also into the list itself.
  TNamedValueList inner;
  FillSmall(inner);
  l.AddList("inner", inner);
  EXPECT_EQ(l.DataType("inner"), stList);
  EXPECT_EQ(l.DataSize(l.IndexOf("inner")), static_cast<int32_t>(inner.SaveToString().size()));
  l.ReadList("inner", target);
  EXPECT_EQ(target.SaveToString(), inner.SaveToString());
  // The target is also the source here, so the nested bytes must outlive the clearing of the list
  // that holds them. Afterwards the list holds just the three inner items.
  l.ReadList("inner", l);
  EXPECT_EQ(l.SaveToString(), inner.SaveToString());
}

TEST(NamedValueList, ReferencesTravelAsHandles) {
  auto obj = std::make_unique<TMemoryStream>();
  int plain = 0;
  TNamedValueList l;
  l.AddRefer("obj", obj.get());
  l.AddRefer("ptr", &plain);
  // A number that was never handed out as a handle must read back as null and not be turned into a
  // pointer.
  l.Add("bogus", Variant(int32_t{0x7FFFFFF0}));
  EXPECT_EQ(l.DataType("obj"), stInteger);
  // The stored integer is a handle, not the address of the object. The address is cast to 64 bits
  // so that nothing is cut off before the comparison.
  EXPECT_NE(static_cast<int64_t>(l.GetValues("obj").AsInteger()),
            static_cast<int64_t>(reinterpret_cast<intptr_t>(obj.get())));

  TNamedValueList back;  // through the stream form, as from a peer
  back.LoadFromString(l.SaveToString());
  EXPECT_EQ(back.ReadRefer("obj"), obj.get());
  EXPECT_EQ(back.ReadRefer("ptr"), &plain);
  EXPECT_EQ(back.ReadRefer("bogus"), nullptr);
  obj.reset();  // a destroyed object's handle is withdrawn
  EXPECT_EQ(back.ReadRefer("obj"), nullptr);
}

TEST(NamedValueList, PushPopCopyAndMove) {
  TNamedValueList l;
  l.Add("a", Variant(int32_t{1}));
  // Push sets the current value, 1, aside. Writing 2 through the item pointer does not touch what
  // was set aside, so Pop brings back 1.
  l.Push(0);
  *l.GetPItems(0) = Variant(int32_t{2});
  l.Pop(0);
  EXPECT_EQ(l.GetItems(0).AsInteger(), 1);
  l.Push(0);
  // Drops the saved 1, which is why the Pop below gives Null instead of 1 or 3.
  l.ClearPush(0);
  *l.GetPItems(0) = Variant(int32_t{3});
  l.Pop(0);
  EXPECT_TRUE(l.GetItems(0).IsNull());

  TNamedValueList src;
  FillSmall(src);
  // Gives the source a saved value, so that the checks below can tell a copy, which drops it, from
  // a move, which keeps it.
  src.Push(0);
  TNamedValueList target(true);
  target.Add("A", Variant("old"));
  src.CopyTo(target);  // Unique of the target is not applied
  EXPECT_EQ(target.Count(), 4);
  EXPECT_EQ(target.DataType(3), stBuffer);
  target.Pop(1);  // the copy's Saved is Null
  EXPECT_TRUE(target.GetItems(1).IsNull());
  // Copying a list onto itself doubles it from 3 to 6 items; the loop must not run on into the
  // items it is adding.
  src.CopyTo(src);
  EXPECT_EQ(src.Count(), 6);

  TNamedValueList moved(true);
  moved.Add("s", Variant(int32_t{9}));
  src.MoveTo(moved);
  EXPECT_EQ(src.Count(), 0);
  // One item already there plus six moved gives 7. The unique setting of the target is not applied
  // here either, so s now occurs three times.
  EXPECT_EQ(moved.Count(), 7);
  EXPECT_EQ(moved.GetItems(1).AsInteger(), 1);
  moved.Pop(1);  // records move whole, Saved included
  EXPECT_EQ(moved.GetItems(1).AsInteger(), 1);
  // Removes one match only: 7 items become 6 although two more named s remain.
  moved.Delete("s");
  EXPECT_EQ(moved.Count(), 6);
  moved.Clear();
  EXPECT_EQ(moved.Count(), 0);
}

TEST(NamedValueList, FileStringAndVariantForms) {
  kvtest::TempDir dir;
  TNamedValueList l;
  FillSmall(l);
  l.SetCompress(true);
  l.SaveToFile(dir.File("v.dat"), "key");
  TNamedValueList back;
  back.LoadFromFile(dir.File("v.dat"), "other key");
  // Both lists must save uncompressed for the comparison, as the flag byte and body would differ
  // otherwise.
  l.SetCompress(false);
  EXPECT_EQ(back.SaveToString(), l.SaveToString());
  l.SetCompress(true);

  Variant v = l.SaveToVariant();
  EXPECT_TRUE(v.IsByteArray());
  TNamedValueList fromVar;
  fromVar.LoadFromVariant(v);
  l.SetCompress(false);
  EXPECT_EQ(fromVar.SaveToString(), l.SaveToString());
}

TEST(NamedValueList, MessageListForm) {
  TNamedValueList l;
  TmList m;
  l.WriteToList("vars", m);  // empty: no item
  EXPECT_EQ(m.Count(), 0);
  l.Add("x", Variant(int32_t{1}));
  // The item x added just before must vanish, which shows that a missing message item clears the
  // list and does not leave it as it was.
  l.ReadFromList("vars", m);  // missing item: cleared
  EXPECT_EQ(l.Count(), 0);

  FillSmall(l);
  l.WriteToList("vars", m);
  ASSERT_EQ(m.Count(), 1);
  EXPECT_EQ(m.ReadType(0), rfStream);

  // Across the message frame.
  TmList received;
  ASSERT_TRUE(received.LoadFromString(m.SaveToString()));
  TNamedValueList back;
  back.Add("stale", Variant(int32_t{0}));
  // The message item is found although its name differs in case, and the stale entry is replaced,
  // not merged.
  back.ReadFromList("VARS", received);
  EXPECT_EQ(back.SaveToString(), l.SaveToString());

  TMemoryStream none;
  received.WriteStream("blank", &none);  // present but empty
  back.ReadFromList("blank", received);
  EXPECT_EQ(back.Count(), 0);
}

// Malformed stream forms fail with the documented error and leave the list empty.
TEST(NamedValueList, MalformedFormsFailCleanly) {
  // The s suffix keeps the zero byte; as a plain C string the identifier would end after three
  // bytes.
  const std::string head = "\x9D\x4E\xBA\x00"s;
  // Puts identifier, flag and length in front of a body. The length is always taken from the body
  // given, so a shortened body is still framed correctly and the failure has to come from reading
  // its contents. The 18 bytes of a count and one item give the length bytes 12 00 00 00.
  auto body = [&](const std::string& b, char flag = 0) {
    uint32_t n = static_cast<uint32_t>(b.size());
    std::string len{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return head + std::string(1, flag) + len + b;
  };
  // One item: name length, name, type byte, value code and the value 1, which makes 14 bytes. The
  // literal is split around A because A is also a hex digit and would be taken into the escape
  // before it.
  const std::string item =
      "\x01\x00\x00\x00"
      "A"
      "\x02"
      "\x03\x00\x00\x00"
      "\x01\x00\x00\x00"s;
  TMemoryStream packedItem;
  std::string oneItem = "\x01\x00\x00\x00"s + item;
  // Compresses the count together with the item, since the flag covers the whole body and not
  // single items.
  ZCompressBuffer(oneItem.data(), oneItem.size(), packedItem, 1);
  std::string packed = Str(kvtest::StreamBytes(packedItem));

  struct Case {
    const char* what;
    std::string bytes;
    // Says which handler below must catch the error. Most damage ends in a read past the available
    // bytes, so kind 0 is the usual one.
    int kind;  // 0 EReadError, 1 "Invalid datalist format", 2 KvException of the value codec
  } cases[] = {
      {"empty input", "", 0},
      {"short identifier", "\x9D\x4E", 0},
      {"other identifier", "\x9D\x4E\xBA\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00"s, 1},
      {"no length", head + "\x00"s, 0},
      {"length past the end", head + "\x00\xFF\xFF\xFF\x7F\x00\x00\x00\x00"s, 0},
      {"body without count", body(""), 0},
      {"count past the body", body("\xFF\xFF\xFF\xFF"s), 0},
      {"count one too many", body("\x02\x00\x00\x00"s + item), 0},
      {"name past the body",
       body("\x01\x00\x00\x00\xFF\xFF\xFF\x0F"
            "A"
            "\x02\x03\x00\x00\x00"s),
       0},
      {"type byte outside the types", body("\x01\x00\x00\x00"s + item.substr(0, 5) + "\x0F" + item.substr(6)), 0},
      {"value cut short", body("\x01\x00\x00\x00"s + item.substr(0, item.size() - 2)), 0},
      {"string value past the body",
       body("\x01\x00\x00\x00\x01\x00\x00\x00"
            "A"
            "\x01"
            "\x00\x01\x00\x00"
            "\xFF\xFF\xFF\x7F"
            "abcd"s),
       0},
      {"array bounds past the body",
       body("\x01\x00\x00\x00\x01\x00\x00\x00"
            "A"
            "\x08"
            "\x0C\x20\x00\x00"
            "\x00\x00\x00\x00\xFF\xFF\xFF\x7F"s),
       0},
      {"unknown value code",
       body("\x01\x00\x00\x00\x01\x00\x00\x00"
            "A"
            "\x0E"
            "\x99\x09\x00\x00"s),
       2},
      {"flagged body that is no zlib stream", body("\x01\x00\x00\x00"s + item, 1), 0},
      {"flagged body cut short", body(packed.substr(0, packed.size() - 3), 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TNamedValueList l;
    // Seeded with an item, so the final count of 0 proves that a failed load also drops the
    // earlier contents.
    l.Add("keep", Variant(int32_t{1}));
    // The two specific handlers stand before the general one, so kind 1 is reached only by an
    // error that is neither EReadError nor KvException.
    try {
      l.LoadFromString(c.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const EReadError&) { EXPECT_EQ(c.kind, 0); } catch (const KvException& e) {
      EXPECT_EQ(c.kind, 2) << e.Message();
    } catch (const Exception& e) {
      EXPECT_EQ(c.kind, 1);
      EXPECT_EQ(e.Message(), "Invalid datalist format");
    }
    EXPECT_EQ(l.Count(), 0);
  }
  // The well-formed neighbours of these cases load.
  TNamedValueList ok;
  ok.LoadFromString(body("\x01\x00\x00\x00"s + item));
  EXPECT_EQ(ok.Count(), 1);
  // Loads over the previous contents, and the item is then found as a although it was stored as A.
  ok.LoadFromString(body(packed, 1));
  EXPECT_EQ(ok.GetValues("a").AsInteger(), 1);
}

TEST(NamedValueList, DataSizeOfALoadedArrayAtTheTopOfTheRange) {
  // A stream item whose value is a one-element array with bounds
  // 2147483647..2147483647: its high bound + 1 does not fit an int32.
  const std::string form = "\x9D\x4E\xBA\x00\x00"s + "\x1A\x00\x00\x00"s + "\x01\x00\x00\x00"s +
                           "\x01\x00\x00\x00"
                           "A"
                           "\x07"s +
                           "\x0C\x20\x00\x00"s + "\xFF\xFF\xFF\x7F\xFF\xFF\xFF\x7F"s + "\x01\x00\x00\x00"s;
  // The length 1A is 26: count 4, name length 4, name 1, type 1, value code 4, two bounds 8 and
  // one element 4.
  TNamedValueList l;
  l.LoadFromString(form);
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.DataType(0), stStream);
  // The size would be 2147483648, one more than an int32 can hold, so the largest int32 is
  // reported instead of a negative number.
  EXPECT_EQ(l.DataSize(0), INT32_MAX);
}

TEST(NamedValueList, EveryTruncationFails) {
  TNamedValueList l;
  FillSmall(l);
  // Nested values of several kinds, so that cuts also fall inside array bounds, strings and inner
  // elements.
  l.Add("arr", Variant::ArrayOf({Variant("x"), Variant(2.5), Variant::ArrayOf({Variant(int32_t{1})})}));
  for (bool compress : {false, true}) {
    l.SetCompress(compress);
    std::string full = l.SaveToString();
    // Tries each proper prefix, from empty to one byte short of the full form. On failure the
    // printed n tells where the cut was.
    for (size_t n = 0; n < full.size(); ++n) {
      TNamedValueList t;
      EXPECT_THROW(t.LoadFromString(full.substr(0, n)), EReadError) << n;
      EXPECT_EQ(t.Count(), 0);
    }
  }
}

TEST(NamedValueList, InflateStopsAtTheLimit) {
  TNamedValueList l;
  // 65536 equal characters pack into very few bytes but inflate far beyond the limit of 4096 set
  // below.
  l.Add("big", Variant(std::string(1 << 16, 'a')));
  l.SetCompress(true);
  std::string packed = l.SaveToString();
  // The limit is shared by the whole program, so it must be put back for later tests. EXPECT_THROW
  // does not leave the function on failure, so the restoring line is still reached.
  int64_t saved = MaxInflateSize;
  MaxInflateSize = 4096;
  TNamedValueList t;
  EXPECT_THROW(t.LoadFromString(packed), EReadError);
  MaxInflateSize = saved;
  // The same bytes now load into the same list, so the earlier failure came from the limit alone
  // and left the list usable.
  t.LoadFromString(packed);
  EXPECT_EQ(t.DataType("big"), stString);
}
