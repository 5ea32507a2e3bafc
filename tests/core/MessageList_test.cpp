/*
 * Checks TmList, a list of named, typed items that saves itself as a binary frame and loads from
 * one. Many tests save a list, alter or cut the bytes, and load them into a second list to
 * compare. A frame has a 28-byte header, with the compression flag at byte 8, the encoding flag at
 * byte 9 and the body length from byte 24, followed by the body. Process-wide settings such as
 * EnableEOFCheck and MaxInflateSize act on saving or loading, so tests that change them restore
 * them. Further tests cover the list pool and stream items that stay in their frame or source.
 */
#include "core/MessageList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/KvBase.h"
#include "core/KvGlobals.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ZLib.h"
#include "platform/classes/StringLists.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

// With deleteFileRef set, saving also removes the file that the list refers to, once its content
// is in the frame.
Bytes Frame(TmList& list, bool deleteFileRef = false) {
  TMemoryStream s;
  list.SaveToStream(s, deleteFileRef);
  return kvtest::StreamBytes(s);
}

// Hands the list a copy of the bytes, so the items cannot depend on the caller's buffer;
// LoadFromFrame is the other way in.
bool Load(TmList& list, const Bytes& bytes) { return list.LoadFromString(std::string(bytes.begin(), bytes.end())); }

// Restores a process setting when a test ends.
template <class T>
struct SettingGuard {
  // Refers to the live setting, while saved holds its value from construction. The destructor also
  // runs when a failed assertion returns early, so later tests see the old value.
  T& ref;
  T saved;
  explicit SettingGuard(T& r) : ref(r), saved(r) {}
  ~SettingGuard() { ref = saved; }
};

// A list with one item of every type that travels.
void FillEveryType(TmList& l) {
  // The buffer, the stream and the nested list end with this function, so the list has to hold
  // their contents itself by then.
  uint8_t raw[3] = {1, 2, 3};
  TMemoryStream stream;
  stream.WriteBuffer("stream", 6);
  TmList nested;
  nested.WriteString("inner", "x");
  l.WriteBuffer("buf", raw, 3);
  l.WriteBoolean("bool", true);
  l.WriteInteger("int", -7);
  l.WriteString("str", "hello");
  l.WriteExtended("ext", 1.0L);
  l.WriteStream("stream", &stream);
  // Needs more than 32 bits and has both halves nonzero, so a value cut to either half would show.
  l.WriteInt64("i64", (int64_t(1) << 40) + 1);
  l.WriteDateTime("dt", TDateTime(45000.5));
  l.WriteRef("ref", &l);
  l.WriteArray("arr", VarArrayOf({Variant(7), Variant("x")}));
  l.WriteList("list", nested);
  l.WriteCurrency("cur", Currency::FromRaw(12345));
}

}  // namespace

TEST(MessageList, EmptyListFrameIs56Bytes) {
  TmList l;
  // The 28 header bytes plus a body of 28 that is there even without items. Comparing as hex text
  // makes a mismatch readable.
  EXPECT_EQ(kvtest::ToHex(Frame(l)), kvtest::ToHex(kvtest::Golden("msglist_empty.hex")));
}

TEST(MessageList, IdItemBodyIs47Bytes) {
  TmList l;
  l.WriteInteger("ID", 5);
  Bytes frame = Frame(l);
  // The 47 bytes are 24 fixed, 4 for the item count, 4 more, 4 for the name length, 2 for "ID", 1
  // for the type, 4 for the size and 4 for the value. Tests below use these offsets to damage
  // single fields.
  ASSERT_EQ(frame.size(), 28u + 47u);
  EXPECT_EQ(frame[24], 47);
  EXPECT_EQ(kvtest::ToHex(Bytes(frame.begin() + 28, frame.end())),
            kvtest::ToHex(kvtest::Golden("msglist_id5_body.hex")));
}

TEST(MessageList, WritesReplaceOutsideBulkAddAndAppendInside) {
  TmList l;
  l.WriteInteger("ID", 1);
  l.WriteString("X", "x");
  // The old "ID" goes and the new one is added at the end, so "X" moves to index 0. Order comes
  // from a running counter, and this third write gets 2 although only two items remain.
  l.WriteInteger("ID", 2);
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.ReadName(1), "ID");
  EXPECT_EQ(l.AsInteger(1), 2);
  EXPECT_EQ(l.Item(1).Order, 2);

  // Between StartAdd and EndAdd writes do not look for an item of the same name, so duplicates can
  // arise and lookups return the default.
  l.StartAdd();
  l.WriteInteger("ID", 3);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.ReadInteger("ID", 7), 7);  // nothing is found while adding
  l.EndAdd();
  EXPECT_EQ(l.ReadInteger("id", 7), 2);  // first match, any case
}

TEST(MessageList, ReadersCheckTypesWithoutConversion) {
  TmList l;
  l.WriteString("S", "5");
  l.WriteInt64("BIG", (int64_t(1) << 40) + 1);
  l.WriteInteger("I", 1);
  EXPECT_EQ(l.ReadInt64("BIG", 0), (int64_t(1) << 40) + 1);
  try {
    // The text "5" is not turned into a number. A wrong type raises an error, and the default
    // serves only for a missing name.
    l.ReadInteger("S", 0);
    FAIL();
  } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Incompatible data type"); }
  // Even widening from 32 to 64 bits is refused.
  EXPECT_THROW(l.ReadInt64("I", 0), Exception);
  EXPECT_THROW(l.ReadInteger("BIG", 0), Exception);
  // With three items, index 3 is one past the end.
  EXPECT_THROW(l.AsInteger(3), EListError);
  EXPECT_THROW(l.Delete(-1), EListError);
  try {
    uint8_t b[4];
    // Reading a buffer takes no default, so a missing name is an error here.
    l.ReadBuffer("nothing", b, sizeof b);
    FAIL();
  } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Invalid name of buffer"); }
}

TEST(MessageList, AsCurrencyReadsTheIndexNotTheCursor) {
  TmList l;
  l.WriteCurrency("A", Currency::FromRaw(10000));
  l.WriteCurrency("B", Currency::FromRaw(20000));
  // Puts the cursor on item 0, so a reader that followed it would return 10000.
  l.First();
  EXPECT_EQ(l.AsCurrency(1).Raw, 20000);
}

TEST(MessageList, BufferCopiesRespectTheCallersCapacity) {
  TmList l;
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  l.WriteBuffer("B", data, 8);
  uint8_t small[4];
  // A buffer that is too small gets an error, not the first four bytes.
  EXPECT_THROW(l.ReadBuffer("B", small, sizeof small), EReadError);
  uint8_t big[16] = {};
  // The result is the number of bytes copied, not the capacity of 16.
  EXPECT_EQ(l.ReadBuffer("B", big, sizeof big), 8u);
  EXPECT_EQ(big[7], 8);
}

TEST(MessageList, CompressionStartsAboveMinCompressSize) {
  // A body of exactly 20480 bytes: 28 fixed + 14 item overhead + payload.
  for (int extra : {0, 1}) {
    TmList l;
    l.Compress = true;
    // Gives 20438 bytes, or 20439 with the extra one. The body is then 20480, which stays plain,
    // or 20481, which is compressed, so the flag at byte 8 equals extra.
    std::string payload(20480 - 28 - 14 + extra, 'a');
    l.WriteBuffer("B", payload.data(), static_cast<int32_t>(payload.size()));
    Bytes frame = Frame(l);
    EXPECT_EQ(frame[8], extra) << "extra " << extra;
    TmList back;
    ASSERT_TRUE(Load(back, frame));
    EXPECT_EQ(back.AsBytes(0).size(), payload.size());
  }
  TmList tiny;
  tiny.Compress = true;
  // With a limit of 0 even this 47-byte body is above it.
  tiny.MinCompressSize = 0;
  tiny.WriteInteger("ID", 5);
  Bytes frame = Frame(tiny);
  EXPECT_EQ(frame[8], 1);
  EXPECT_EQ(frame[28], 0x78);  // a zlib stream
  TmList back;
  ASSERT_TRUE(Load(back, frame));
  EXPECT_EQ(back.ReadInteger("ID", 0), 5);
}

TEST(MessageList, CompressionLevelFollowsTheSetting) {
  SettingGuard<TCompressionLevel> guard(CompressionLevel);
  const std::pair<TCompressionLevel, uint8_t> cases[] = {{zFastest, 0x01}, {zDefault, 0x9C}, {zMax, 0xDA}};
  for (auto [level, flagByte] : cases) {
    CompressionLevel = level;
    TmList l;
    l.Compress = true;
    l.MinCompressSize = 0;
    l.WriteString("S", std::string(1000, 'z'));
    Bytes frame = Frame(l);
    // The second byte of a zlib stream holds the level class in its top two bits: 0x01 gives 0,
    // 0x9C gives 2 and 0xDA gives 3.
    EXPECT_EQ(frame[29], flagByte);
  }
}

TEST(MessageList, FramesThatAreNotMessageListsLoadAsFalse) {
  TmList l;
  l.WriteInteger("ID", 5);
  Bytes frame = Frame(l);
  Bytes wrongKind = frame;
  wrongKind[0] = 1;
  TmList back;
  // An old item shows that a refused frame still empties the list.
  back.WriteInteger("OLD", 1);
  EXPECT_FALSE(Load(back, wrongKind));
  EXPECT_EQ(back.Count(), 0);
  Bytes wrongMagic = frame;
  // Flipping all bits of the byte makes sure that it differs from the right one.
  wrongMagic[5] ^= 0xFF;
  EXPECT_FALSE(Load(back, wrongMagic));
  EXPECT_EQ(back.Count(), 0);
}

TEST(MessageList, EndOfBodyCheckUsesTheSameSettingOnBothEnds) {
  SettingGuard<bool> guard(EnableEOFCheck);
  TmList l;
  l.WriteInteger("ID", 5);
  EnableEOFCheck = true;
  Bytes withCheck = Frame(l);
  // The check adds four bytes after the body.
  EXPECT_EQ(withCheck.size(), 28u + 47u + 4u);
  TmList back;
  EXPECT_TRUE(Load(back, withCheck));
  EnableEOFCheck = false;
  Bytes without = Frame(l);
  EXPECT_TRUE(Load(back, withCheck));  // the trailer is left unread
  EXPECT_EQ(back.ReadInteger("ID", 0), 5);
  EnableEOFCheck = true;
  // The missing trailer is noticed only after the items were read, so false from a load does not
  // mean that the list is empty.
  EXPECT_FALSE(Load(back, without));
  EXPECT_EQ(back.ReadInteger("ID", 0), 5);  // items read so far stay
}

TEST(MessageList, FileReferenceTravelsAfterTheBody) {
  for (bool compress : {false, true}) {
    kvtest::TempDir dir;
    std::string name = dir.File("result.tmp");
    std::string content(50000, 'q');
    content += "end";
    { std::ofstream(name, std::ios::binary) << content; }
    TmList l;
    l.Compress = compress;
    l.MinCompressSize = 0;  // the body alone is small
    l.WriteInteger("ID", 9);
    l.WriteFileRef("DATA", name);
    // An item after the file reference shows that the content, which follows the body, does not
    // disturb the items behind it.
    l.WriteBoolean("RESULT", true);
    // The content is taken from the file during the save, so the file can be removed and the frame
    // still carries all of it.
    Bytes frame = Frame(l, /*deleteFileRef=*/true);
    EXPECT_FALSE(FileExists(name)) << "compress " << compress;

    TmList back;
    ASSERT_TRUE(Load(back, frame));
    ASSERT_TRUE(back.Find("DATA"));
    // What was sent as a file reference arrives as a stream item. Asking for a file name is then a
    // type error, while an absent name still gives the default.
    EXPECT_EQ(back.ReadType(back.Cursor()), rfStream);
    EXPECT_EQ(back.ReadFileRef("ABSENT", "dflt"), "dflt");
    EXPECT_THROW(back.ReadFileRef("DATA", ""), Exception);
    TMemoryStream out;
    back.ReadStream("DATA", out);
    EXPECT_EQ(std::string(static_cast<char*>(out.Memory()), out.Size()), content);
    EXPECT_TRUE(back.ReadBoolean("RESULT", false));

    // A receiver with a bound of its own measures before it inflates and
    // reads the same; body and content together may not pass the bound.
    TmList bounded;
    // One MiB leaves ample room for the 50003 bytes of content and the small body.
    bounded.InflateLimit = 1 << 20;
    ASSERT_TRUE(Load(bounded, frame));
    TMemoryStream again;
    bounded.ReadStream("DATA", again);
    EXPECT_EQ(std::string(static_cast<char*>(again.Memory()), again.Size()), content);
    // Less than the content alone. Without compression nothing is inflated, so the refusal is
    // checked for the compressed frame only.
    bounded.InflateLimit = 40000;
    if (compress) { EXPECT_THROW(Load(bounded, frame), EInflateLimitError); }
  }
}

TEST(MessageList, SecondFileReferenceIsRefused) {
  TmList l;
  l.WriteFileRef("A", "/nonexistent/a");
  l.WriteFileRef("B", "/nonexistent/b");
  TMemoryStream s;
  // Neither file exists, yet the error is about the second reference: the refusal comes before a
  // file is needed and before a byte is written.
  EXPECT_THROW(l.SaveToStream(s), KvException);
  EXPECT_EQ(s.Size(), 0);
}

TEST(MessageList, ReadListEmptiesTheTargetEvenWhenAbsent) {
  TmList l, target;
  target.WriteInteger("X", 1);
  // A missing item still costs the target its old contents, so a caller cannot use them as a
  // default.
  EXPECT_FALSE(l.ReadList("NESTED", target));
  EXPECT_EQ(target.Count(), 0);
  TmList nested;
  nested.WriteString("NAME", "n");
  l.WriteList("NESTED", nested);
  EXPECT_TRUE(l.ReadList("NESTED", target));
  EXPECT_EQ(target.ReadString("NAME", ""), "n");
}

TEST(MessageList, WritesTakeNamesAndValuesFromTheirOwnList) {
  TmList l;
  l.WriteString("A", "first");
  l.WriteInteger("B", 2);
  // The name lies in the item that the write replaces.
  l.WriteInteger(l.ReadName(0), 7);
  // The name has to be copied before the old item is dropped. The replaced item moves to the end,
  // which leaves "B" first.
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.ReadName(0), "B");
  EXPECT_EQ(l.ReadName(1), "A");
  EXPECT_EQ(l.ReadInteger("A", 0), 7);
  // The value lies in an item while the item list grows past its capacity.
  l.WriteString("S", "short");
  while (l.Count() < l.getCapacity()) l.WriteInteger("N" + std::to_string(l.Count()), 0);
  ASSERT_TRUE(l.Find("S"));
  // The loop above filled the list to its capacity, so this write makes the storage grow while its
  // value still lies in an item. The value must be taken before the items move.
  l.WriteString("COPY", l.AsString(l.Cursor()));
  EXPECT_EQ(l.ReadString("COPY", ""), "short");
  while (l.Count() < l.getCapacity()) l.WriteInteger("M" + std::to_string(l.Count()), 0);
  ASSERT_TRUE(l.Find("S"));
  // The same with a file reference, again on a full list.
  l.WriteFileRef("F", l.AsString(l.Cursor()));
  EXPECT_EQ(l.ReadFileRef("F", ""), "short");
}

// SetCapacity below the count refuses; below the capacity it shrinks the
// storage and keeps the items; 0 on an empty list frees it.
TEST(MessageList, SetCapacityShrinksButNotBelowTheCount) {
  TmList l;
  l.WriteString("A", "first");
  l.WriteInteger("B", 2);
  // The growth of the list leaves spare room, so the call with 2 really shrinks the storage.
  ASSERT_GT(l.getCapacity(), 2);
  EXPECT_THROW(l.SetCapacity(1), EListError);
  l.SetCapacity(2);
  EXPECT_EQ(l.getCapacity(), 2);
  EXPECT_EQ(l.ReadString("A", ""), "first");
  EXPECT_EQ(l.ReadInteger("B", 0), 2);
  l.Clear();
  l.SetCapacity(0);
  EXPECT_EQ(l.getCapacity(), 0);
  l.WriteInteger("C", 3);  // grows again
  EXPECT_EQ(l.ReadInteger("C", 0), 3);
}

TEST(MessageList, AListLoadsItsOwnNestedItem) {
  TmList l, nested;
  nested.WriteString("NAME", "n");
  nested.WriteInteger("ID", 5);
  l.WriteInteger("FIRST", 1);
  l.WriteList("NESTED", nested);
  // Source and target are the same list. The nested bytes must outlive the clearing of the list,
  // after which "FIRST" is gone and the two nested items remain.
  EXPECT_TRUE(l.AsList(1, l));
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.ReadString("NAME", ""), "n");
  EXPECT_EQ(l.ReadInteger("ID", 0), 5);
}

TEST(MessageList, EveryItemTypeRoundTripsAndDeepCopiesSaveAlike) {
  TmList l;
  FillEveryType(l);
  TmList copy;
  // Assign copies from the list it is called on into its argument: here copy is the target and l
  // the source.
  l.Assign(copy);
  EXPECT_EQ(Frame(copy), Frame(l));

  TmList back;
  ASSERT_TRUE(Load(back, Frame(l)));
  ASSERT_EQ(back.Count(), l.Count());
  uint8_t raw[3];
  EXPECT_EQ(back.ReadBuffer("buf", raw, 3), 3u);
  EXPECT_EQ(raw[2], 3);
  EXPECT_TRUE(back.ReadBoolean("bool", false));
  EXPECT_EQ(back.ReadInteger("int", 0), -7);
  EXPECT_EQ(back.ReadString("str", ""), "hello");
  EXPECT_EQ(back.ReadExtended("ext", 0), 1.0L);
  EXPECT_EQ(back.ReadInt64("i64", 0), (int64_t(1) << 40) + 1);
  EXPECT_EQ(back.ReadDateTime("dt", TDateTime()).Val, 45000.5);
  EXPECT_EQ(back.ReadRef("ref", nullptr), &l);  // a handle, resolved in this process
  Variant arr = back.ReadArray("arr", Variant());
  ASSERT_TRUE(arr.IsArray());
  EXPECT_EQ(arr.GetElement(1).AsString(), "x");
  TmList nested;
  EXPECT_TRUE(back.ReadList("list", nested));
  EXPECT_EQ(nested.ReadString("inner", ""), "x");
  EXPECT_EQ(back.ReadCurrency("cur", Currency()).Raw, 12345);
  // A stream item can also be read as an array, one element per byte: "stream" gives 6.
  Variant streamAsArray = back.ReadArray("stream", Variant());
  EXPECT_EQ(streamAsArray.ElementCount(), 6);
  // Loading numbers the items from 0 in the order in which they lie in the frame.
  for (int32_t i = 0; i < back.Count(); ++i) EXPECT_EQ(back.Item(i).Order, i);
}

TEST(MessageList, UnknownReferenceHandlesLoadAsNil) {
  TmList l;
  l.WriteInteger("ID", 1);
  Bytes frame = Frame(l);
  // Turn the integer item into a reference item carrying an unused handle.
  frame[28 + 24 + 4 + 4 + 4 + 2] = rfRefer;
  frame[28 + 24 + 4 + 4 + 4 + 2 + 1] = 0xFE;
  frame[28 + 24 + 4 + 4 + 4 + 2 + 2] = 0xFF;
  frame[28 + 24 + 4 + 4 + 4 + 2 + 3] = 0xFF;
  frame[28 + 24 + 4 + 4 + 4 + 2 + 4] = 0x7F;
  TmList back;
  Load(back, frame);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.AsRefer(0), nullptr);
}

TEST(MessageList, TruncatedFramesFailCleanly) {
  for (bool compress : {false, true}) {
    TmList l;
    l.Compress = compress;
    l.MinCompressSize = 0;
    FillEveryType(l);
    Bytes frame = Frame(l);
    // Tries each length from 0 to one byte short of the whole frame, so cuts fall inside the
    // header, names, sizes and values of the different item types.
    for (size_t n = 0; n < frame.size(); ++n) {
      TmList back;
      Bytes cut(frame.begin(), frame.begin() + static_cast<long>(n));
      try {
        // A plain frame must answer false. Exceptions other than the zlib error are not caught and
        // fail the test.
        EXPECT_FALSE(Load(back, cut)) << "length " << n;
      } catch (const EZlibError&) {
        EXPECT_TRUE(compress);  // a cut zlib stream is the decompressor's error
      }
    }
  }
}

TEST(MessageList, CorruptedCountsAreRefused) {
  TmList l;
  l.WriteInteger("ID", 5);
  Bytes good = Frame(l);
  // Each case overwrites four bytes of a good frame. The offsets add the 28-byte header to a place
  // in the body: 24 for the item count, 32 for the name length and 39 for the item size.
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"body length past the end", 24, 0xFFFFFFF0u},
      {"item count past the end", 28 + 24, 0x7FFFFFFFu},
      {"name length past the end", 28 + 32, 0xFFFFFFFFu},
      {"item size past the end", 28 + 24 + 4 + 4 + 4 + 2 + 1, 0x7FFFFFFFu},
      {"item size negative", 28 + 24 + 4 + 4 + 4 + 2 + 1, 0x80000000u},
  };
  for (const Case& c : cases) {
    // Starts from the good frame each time, so that only one field is wrong.
    Bytes bad = good;
    // Writes the value low byte first, as the frame stores it: 0x7FFFFFFF becomes FF FF FF 7F.
    for (int k = 0; k < 4; ++k) bad[c.offset + k] = uint8_t(c.value >> (8 * k));
    TmList back;
    EXPECT_FALSE(Load(back, bad)) << c.what;
  }
  Bytes badType = good;
  // Byte 38 of the body is the item's type; an unknown type must end the load.
  badType[28 + 24 + 4 + 4 + 4 + 2] = 200;
  TmList back;
  EXPECT_FALSE(Load(back, badType));
}

TEST(MessageList, HooksEncodeAndDecodeTheBody) {
  // Applying the same XOR twice gives back the original, so one function serves for both sending
  // and receiving. It changes the bytes in place and keeps the size.
  auto flip = [](std::unique_ptr<TMemoryStream>& s) {
    auto* p = static_cast<uint8_t*>(s->Memory());
    for (int64_t i = 0; i < s->Size(); ++i) p[i] ^= 0x5A;
  };
  TKVStreamBase owner(nullptr);
  owner.OnSendStream = [&](std::unique_ptr<TMemoryStream>& s, bool, bool& crypt) {
    flip(s);
    // The hook reports that it changed the body; the list records this in byte 9 of the header.
    crypt = true;
  };
  owner.OnReceiveStream = [&](std::unique_ptr<TMemoryStream>& s, bool, bool& crypt) { flip(s); };
  for (bool compress : {false, true}) {
    // The hooks reach the list through the owner given here, so the receiving list needs the same
    // owner.
    TmList l(&owner);
    l.Compress = compress;
    l.MinCompressSize = 0;
    l.WriteString("PASSWORD", "secret");
    Bytes frame = Frame(l);
    EXPECT_EQ(frame[9], 1);
    TmList decoded(&owner);
    ASSERT_TRUE(Load(decoded, frame));
    EXPECT_EQ(decoded.ReadString("PASSWORD", ""), "secret");
    TmList plain;  // no hook: the body is read as it is and does not parse
    EXPECT_FALSE(Load(plain, frame));
  }
}

TEST(MessageList, AssignToStringsAndMoveTo) {
  TmList l;
  l.WriteInteger("A", 1);
  l.WriteInteger("B", 2);
  TStringList names;
  names.Add("keep");
  // Adds the item names behind what the strings already hold, 1 + 2 = 3, and leaves the list's
  // cursor on its last item.
  l.Assign(names);
  EXPECT_EQ(names.Count(), 3);
  EXPECT_EQ(names.Strings(2), "B");
  EXPECT_EQ(l.Cursor(), 1);

  TmList target;
  target.WriteInteger("OLD", 0);
  // The target loses its old item and gets the moved ones with their order numbers, while the
  // source ends empty.
  l.MoveTo(target);
  EXPECT_EQ(l.Count(), 0);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Item(1).Order, 1);
  l.WriteInteger("C", 3);
  EXPECT_EQ(l.Item(0).Order, 2);  // the counter survives the move
}

TEST(MessageList, PoolHandsOutListsWithTheirLastSettings) {
  CreateListPool(true);
  TmList* a = Get_PooledList(nullptr);
  a->Compress = true;
  a->InflateLimit = 5000;  // the bound of a connection is no setting
  a->WriteInteger("X", 1);
  // Giving a list back sets the caller's pointer to null, so its address is kept here to recognise
  // the list when it is handed out again.
  TmList* keep = a;
  Put_PooledList(a);
  EXPECT_EQ(a, nullptr);
  TKVStreamBase owner(nullptr);
  owner.OnSendStream = [](std::unique_ptr<TMemoryStream>&, bool, bool&) {};
  // The same list comes back without items and without its inflate limit but with Compress still
  // set, and it takes its hooks from the new owner.
  TmList* b = Get_PooledList(&owner);
  EXPECT_EQ(b, keep);
  EXPECT_TRUE(b->Compress);
  EXPECT_EQ(b->InflateLimit, 0);
  EXPECT_EQ(b->Count(), 0);
  EXPECT_TRUE(static_cast<bool>(b->OnSendStream));
  Put_PooledList(b);
  // A pool made anew does not hand on the settings of lists from the old one.
  CreateListPool(false);
  TmList* c = Get_PooledList(nullptr);
  EXPECT_FALSE(c->Compress);
  Put_PooledList(c);
}

namespace {

// A plain global, because the list is freed during process exit, when no test object is left to
// ask.
bool gLateListFreed = false;

// Notes its own destruction. The pool frees it through a TmList pointer, which reaches this
// destructor because it is virtual.
struct LateList : TmList {
  ~LateList() override { gLateListFreed = true; }
};

// Runs after the pool was finalised: a list given back then must be freed,
// not parked in a pool that nobody will free.
void GiveBackAfterPoolFinalised() {
  // Runs while std::exit is under way. Ending with _Exit replaces the status 0 given there, so a
  // list that was not freed shows as 3.
  TmList* list = new LateList;
  Put_PooledList(list);
  std::_Exit(gLateListFreed ? 0 : 3);
}

}  // namespace

TEST(MessageList, ListGivenBackAfterProcessEndIsFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the pool is made below
  // The child makes the pool, returns a list to it and exits; the pool is finalised, then the
  // handler gives back its late list and sets the status that is compared here.
  EXPECT_EXIT(
      {
        std::atexit(GiveBackAfterPoolFinalised);  // registered first, so it runs after the pool is gone
        CreateListPool(true);
        TmList* list = Get_PooledList(nullptr);
        Put_PooledList(list);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MessageList, InflationStopsAtMaxInflateSize) {
  SettingGuard<int64_t> guard(MaxInflateSize);
  TmList l;
  l.Compress = true;
  l.WriteString("S", std::string(1 << 20, 'z'));
  Bytes frame = Frame(l);
  // A million equal characters pack into a small frame, so the frame's length says nothing about
  // the memory its content needs.
  ASSERT_LT(frame.size(), 10000u);
  // The list has no limit of its own, so the process-wide one decides: 64 KiB refuses the 1 MiB
  // text, and 2 MiB below lets it through into the same list.
  MaxInflateSize = 64 * 1024;
  TmList back;
  EXPECT_THROW(Load(back, frame), EDecompressionError);
  MaxInflateSize = 2 << 20;
  EXPECT_TRUE(Load(back, frame));
}

// A list loaded from an item of a bounded list is held to that bound (or
// its own, when tighter), at any depth.
TEST(MessageList, NestedListsKeepTheBoundOfTheirCarrier) {
  // Only the innermost list is compressed. Loading the outer frame inflates nothing and succeeds
  // under a tight bound; the bound bites when "INNER" is read.
  TmList inner;
  inner.Compress = true;
  inner.WriteString("S", std::string(1 << 20, 'z'));
  TmList middle;
  middle.WriteList("INNER", inner);
  TmList outer;
  outer.WriteList("MIDDLE", middle);
  outer.WriteList("INNER", inner);
  const Bytes frame = Frame(outer);
  ASSERT_LT(frame.size(), 10000u);

  struct Case {
    // Limits in bytes, where 0 sets none. The tighter of the two holds: with 2 MiB on the carrier
    // and 64 KiB on the target the read is refused, and so it is the other way round.
    int64_t carrier, target;
    bool refused;
  };
  for (const Case& c : {Case{0, 0, false}, Case{64 * 1024, 0, true}, Case{2 << 20, 0, false},
                        Case{2 << 20, 64 * 1024, true}, Case{64 * 1024, 2 << 20, true}}) {
    SCOPED_TRACE(std::to_string(c.carrier) + " " + std::to_string(c.target));
    TmList back;
    back.InflateLimit = c.carrier;
    ASSERT_TRUE(Load(back, frame));
    for (bool deep : {false, true}) {
      TmList target, via;
      target.InflateLimit = c.target;
      auto read = [&] {
        if (!deep) return back.ReadList("INNER", target);
        // The list in between sets no limit itself, so the bound of back has to pass through it to
        // reach the target.
        return back.ReadList("MIDDLE", via) && via.ReadList("INNER", target);
      };
      if (c.refused) {
        EXPECT_THROW(read(), EInflateLimitError);
      } else {
        ASSERT_TRUE(read());
        EXPECT_EQ(target.ReadString("S", "").size(), size_t{1} << 20);
      }
    }
  }
}

namespace {

// A frame in a stream of its own, as the client's reader hands it over.
std::shared_ptr<TMemoryStream> FrameStream(const Bytes& bytes) {
  auto s = std::make_shared<TMemoryStream>();
  // An empty vector may have no storage to point at, so nothing is written for it.
  if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return s;
}

// A reply with a large packet: small items of several types around it.
void FillReply(TmList& l, const std::string& packet) {
  TMemoryStream data, small;
  data.WriteBuffer(packet.data(), static_cast<int64_t>(packet.size()));
  small.WriteBuffer("tiny", 4);
  l.WriteBoolean("RESULT", true);
  l.WriteInteger("ID", 42);
  l.WriteStream("DATA", &data);
  l.WriteStream("SMALL", &small);
  // Takes the first 70000 bytes, so the packet must be at least that long; the callers pass 100000
  // or more.
  l.WriteBuffer("RAW", packet.data(), 70000);  // a buffer item is always copied
  // Bytes above 0x7F, which must come through without any text conversion.
  l.WriteString("MSG", "\xC7\xD1\xB1\xDB");
}

}  // namespace

// A frame loaded where it lies reads as one loaded from a copy, saves the
// same bytes, and is kept exactly as long as an item lies in it.
TEST(MessageList, LargeStreamItemsStayInTheirFrame) {
  std::string packet(200000, '\0');
  // The pattern repeats only after 251 bytes, so data read from a slightly wrong offset would
  // differ.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7 % 251);
  TmList l;
  FillReply(l, packet);
  const Bytes bytes = Frame(l);

  TmList copied;
  ASSERT_TRUE(Load(copied, bytes));
  auto frame = FrameStream(bytes);
  // Watches the frame without keeping it alive. The pointer itself is moved into the list, so from
  // then on the frame lives only as long as a list holds it.
  std::weak_ptr<TMemoryStream> watch = frame;
  TmList shared;
  ASSERT_TRUE(shared.LoadFromFrame(std::move(frame)));
  ASSERT_EQ(shared.Count(), copied.Count());
  for (int32_t i = 0; i < shared.Count(); ++i) {
    EXPECT_EQ(shared.ReadName(i), copied.ReadName(i));
    EXPECT_EQ(shared.ReadSize(i), copied.ReadSize(i));
  }
  EXPECT_EQ(shared.AsView(2), packet);
  EXPECT_EQ(shared.AsBytes(2), copied.AsBytes(2));
  EXPECT_EQ(shared.ReadArray("DATA", Variant()).ElementCount(), 200000);
  TMemoryStream out;
  shared.ReadStream("DATA", out);
  EXPECT_EQ(out.Size(), 200000);
  EXPECT_EQ(shared.AsView(3), "tiny");
  EXPECT_EQ(shared.ReadString("MSG", ""), "\xC7\xD1\xB1\xDB");
  // Item 1 is the integer, which has no bytes to view.
  EXPECT_THROW(shared.AsView(1), Exception);
  EXPECT_EQ(Frame(shared), bytes);

  // A copy shares the frame; the frame goes with the last item in it.
  EXPECT_FALSE(watch.expired());
  TmList other;
  // The copy goes into other, which must keep the frame alive after shared has been emptied.
  shared.Assign(other);
  shared.ClearAll();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(Frame(other), bytes);
  // The small stream and the 70000-byte buffer are still in the list, yet the frame goes: these
  // items were copied and do not lie in it.
  other.Delete("DATA");
  EXPECT_TRUE(watch.expired());
}

TEST(MessageList, FramesWithOnlySmallOrPackedItemsAreNotKept) {
  TmList small;
  small.WriteInteger("ID", 1);
  TMemoryStream data;
  data.WriteBuffer("abc", 3);
  small.WriteStream("DATA", &data);
  TmList big;
  big.Compress = true;
  big.MinCompressSize = 0;
  FillReply(big, std::string(100000, 'z'));
  // The first list has no large item. The second is compressed, so its items come from the
  // inflated body and not from the frame.
  for (TmList* l : {&small, &big}) {
    auto frame = FrameStream(Frame(*l));
    std::weak_ptr<TMemoryStream> watch = frame;
    TmList back;
    ASSERT_TRUE(back.LoadFromFrame(std::move(frame)));
    EXPECT_TRUE(watch.expired());
    // The loaded list has to save with the same compression settings before its bytes can equal
    // the original frame.
    back.Compress = l->Compress;
    back.MinCompressSize = 0;
    EXPECT_EQ(Frame(back), Frame(*l));
  }
}

TEST(MessageList, FramesCutShortFailWhereverLoaded) {
  TmList l;
  FillReply(l, std::string(100000, 'q'));
  const Bytes bytes = Frame(l);
  // Tries each of the first 200 lengths, where header and small items lie, then goes on in steps
  // of 997, since the frame is over 170000 bytes long.
  for (size_t n = 0; n < bytes.size(); n += n < 200 ? 1 : 997) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    TmList a, b;
    EXPECT_FALSE(Load(a, cut)) << n;
    EXPECT_FALSE(b.LoadFromFrame(FrameStream(cut))) << n;
  }
  // The steps above may miss the very end, so cuts of five bytes and of one are tried by name.
  for (size_t n : {bytes.size() - 5, bytes.size() - 1}) {
    TmList b;
    EXPECT_FALSE(b.LoadFromFrame(FrameStream(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n))))) << n;
  }
  TmList none;
  EXPECT_FALSE(none.LoadFromFrame(nullptr));
}
namespace kv {
namespace {

// Stream items whose bytes stay in a stream of their own travel as any
// stream item: the frame read from its pieces is the frame laid out whole,
// and the readers see the same bytes.
TEST(MessageList, ItemsWithSourcesMakeTheSameFrame) {
  const bool eofCheck = EnableEOFCheck;
  // Both settings are tried, because the trailer has to follow the body in the pieced frame as
  // well.
  for (bool check : {false, true}) {
    EnableEOFCheck = check;
    auto first = std::make_shared<TMemoryStream>();
    const std::string big(50000, 'x');
    first->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
    auto empty = std::make_shared<TMemoryStream>();
    TmList sourced, plain;
    // Both lists get the same names in the same order, so that their frames can match byte for
    // byte; only the place where the stream bytes are kept differs.
    for (TmList* l : {&sourced, &plain}) l->WriteInteger("ID", 7);
    sourced.WriteStreamSource("DATA", first);
    plain.WriteStreamData("DATA", std::string(big));
    for (TmList* l : {&sourced, &plain}) l->WriteString("MSG", "after");
    sourced.WriteStreamSource("NONE", empty);
    plain.WriteStreamData("NONE", std::string());
    // Gives a stream that yields the frame while the large item stays in its source. A list
    // without such items gives null, as checked below.
    std::unique_ptr<TStream> frame = sourced.FrameStream();
    ASSERT_NE(frame, nullptr);
    std::string pieces(static_cast<size_t>(frame->Size()), '\0');
    // Read in pieces that cut the items.
    for (size_t at = 0; at < pieces.size(); at += 777)
      frame->ReadBuffer(pieces.data() + at, static_cast<int64_t>(std::min<size_t>(777, pieces.size() - at)));
    // Compared inside EXPECT_TRUE, so a mismatch does not print frames of 50000 bytes.
    EXPECT_TRUE(pieces == plain.SaveToString());
    EXPECT_TRUE(sourced.SaveToString() == plain.SaveToString());
    EXPECT_EQ(plain.FrameStream(), nullptr);  // nothing kept outside
    TMemoryStream read;
    sourced.ReadStream("DATA", read);
    EXPECT_EQ(read.Size(), 50000);
    // An empty stream item reads as Null and not as the default passed in, because the item does
    // exist.
    EXPECT_EQ(sourced.ReadArray("NONE", Variant(1)).IsNull(), true);
  }
  EnableEOFCheck = eofCheck;
}

}  // namespace
}  // namespace kv
