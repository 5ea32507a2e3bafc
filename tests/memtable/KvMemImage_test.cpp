/*
 * Tests the saved image of a memory table: its bytes, its way back into a cursor, and what happens
 * to damaged, protected or oversized data. Define gives a cursor its fields, Post fills a buffer
 * through a callback and adds it as a record, Save turns the cursor into bytes, and LoadError
 * reads bytes into a cursor. ImageTest starts its tests with a cursor holding all the stored field
 * types, while the reader tests mostly build images by hand with HandImage. The file tests at the
 * end cover replacing a table on disk and its backup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "memtable/KvMemCursor.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "tests/memtable/MemTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

// Every stored field type, in one layout.
const std::initializer_list<std::string> AllTypes = {"T.SI l", "T.IN i", "T.LI e", "T.BO b", "T.DO f", "T.CU c",
                                                     "T.DA d", "T.TI v", "T.DT t", "T.AI a", "T.SS A", "T.ST s20",
                                                     "T.BL o", "T.ME m", "T.FM r", "T.GR g"};

// Must stay the same value as FixedGuidText below, since tests compare the cursor's protection
// block with one made from that text.
const std::array<uint8_t, 16> FixedGuid = {0xE0, 0x04, 0x25, 0x3F, 0x89, 0x4F, 0xD3, 0x11,
                                           0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01};
const char* FixedGuidText = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

// The layout and the field count have to be set before InitFieldDefs, which builds the fields from
// them. A failed assertion here leaves this function but not the calling test.
void Define(TKvMemCursor& c, std::initializer_list<std::string> entries) {
  c.SetLayout(kvtest::LayoutText(entries));
  c.SetFieldCount(static_cast<int32_t>(entries.size()));
  std::string error;
  ASSERT_TRUE(c.InitFieldDefs(error)) << error;
}

void SetLong(void* slot, std::string_view text) {
  // Must come before the slot gets its new block, because the slot may already hold one, as when a
  // test replaces a long text with a short one.
  KillBuf(slot);
  char* block = AllocSlotBlock(text.size() + 1);
  std::memcpy(block, text.data(), text.size());
  SetSlotBlock(slot, block);
}

// A buffer of the cursor's layout, filled through a callback and posted.
template <class Fill>
PKvMemRecord Post(TKvMemCursor& c, Fill fill) {
  TKvMemBuffer b(c.FieldInfos(), c.RecordSize());
  fill(b);
  std::string error;
  // nullptr in second place adds a new record; passing an existing record there changes that
  // record instead.
  EXPECT_TRUE(c.SaveRecord(b.Data(), nullptr, error)) << error;
  // A new record goes to the end, so the last index is the one just posted. The cursor keeps
  // ownership of it.
  return c.GetData(c.GetRecordCount() - 1);
}

// Slot finds a field by name, here in a stored record and below in a buffer still being filled.
// The name must exist in the layout, as the lookup result is used unchecked.
uint8_t* Slot(TKvMemCursor& c, PKvMemRecord r, const char* name) { return r->Data + c.FindFieldInfo(name)->Offset; }
void* Slot(TKvMemCursor& c, TKvMemBuffer& b, const char* name) { return b.Slot(*c.FindFieldInfo(name)); }

// One value of every type; the counter AI is filled in by the post.
void FillAll(TKvMemCursor& c, TKvMemBuffer& b) {
  SlotSet<int16_t>(Slot(c, b, "SI"), -2);
  // 16909060 is 0x01020304, four different bytes, so a wrong byte order shows up in the golden
  // image.
  SlotSet<int32_t>(Slot(c, b, "IN"), 16909060);
  // 2 to the power of 40 does not fit in 32 bits, so a value cut to its low half would come back
  // as 0.
  SlotSet<int64_t>(Slot(c, b, "LI"), int64_t{1} << 40);
  SlotSet<int16_t>(Slot(c, b, "BO"), -1);
  SlotSet<double>(Slot(c, b, "DO"), 1.5);
  SlotSet<double>(Slot(c, b, "CU"), -2.0);
  SlotSet<int32_t>(Slot(c, b, "DA"), 738000);
  SlotSet<int32_t>(Slot(c, b, "TI"), 3600000);
  // The same day 738000 as in DA, here in milliseconds at 86400000 a day.
  SlotSet<double>(Slot(c, b, "DT"), 738000.0 * 86400000.0);
  SetSlotShortStr(Slot(c, b, "SS"), *c.FindFieldInfo("SS"), "Hello");
  SetLong(Slot(c, b, "ST"), "long text");
  // The explicit length is needed because the first byte is zero and would end a plain C string at
  // once.
  SetSlotBlobBytes(Slot(c, b, "BL"), std::string_view("\x00\x01\x02", 3));
  SetSlotBlobBytes(Slot(c, b, "ME"), "memo");
  SetSlotBlobBytes(Slot(c, b, "FM"), "{\\rtf}");
  SetSlotBlobBytes(Slot(c, b, "GR"), "GIF");
}

Bytes Save(TKvMemCursor& c) {
  TMemoryStream s;
  c.SaveToStream(s);
  return kvtest::StreamBytes(s);
}

void WriteTo(TMemoryStream& s, const Bytes& bytes) {
  s.Clear();
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Rewinds, so that a following load starts at the first byte.
  s.SetPosition(0);
}

// Loads bytes into a fresh cursor; the error text, or "" on success.
std::string LoadError(const Bytes& bytes, TKvMemCursor& c) {
  TMemoryStream s;
  WriteTo(s, bytes);
  std::string error;
  const bool ok = c.LoadFromStream(s, error);
  if (!ok) {
    // Callers tell success from failure by the returned text, so a failure without a message would
    // pass for a success.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(c.GetFieldCount(), 0);  // a failed load leaves nothing behind
    EXPECT_EQ(c.GetRecordCount(), 0);
    EXPECT_TRUE(c.Layout().empty());
  }
  return ok ? std::string() : error;
}

// The slots of two records of the same layout hold the same values.
void ExpectSameValues(const TKvMemCursor& a, const TKvMemRecord& ra, const TKvMemCursor& b, const TKvMemRecord& rb) {
  ASSERT_EQ(a.GetFieldCount(), b.GetFieldCount());
  for (int i = 0; i < a.GetFieldCount(); ++i) {
    const TKvMemField& fa = *a.GetFieldInfo(i);
    const TKvMemField& fb = *b.GetFieldInfo(i);
    SCOPED_TRACE(fa.Name);
    ASSERT_EQ(fa.FieldType, fb.FieldType);
    const uint8_t* sa = ra.Data + fa.Offset;
    const uint8_t* sb = rb.Data + fb.Offset;
    // Text and blob slots refer to separate blocks, so their raw bytes would differ between equal
    // records. Their contents are compared instead, and the fixed-size types byte by byte.
    if (fa.FieldType == vftString) EXPECT_EQ(SlotLongStr(sa), SlotLongStr(sb));
    else if (IsBlobType(fa.FieldType)) EXPECT_EQ(SlotBlobBytes(sa), SlotBlobBytes(sb));
    else EXPECT_EQ(kvtest::ToHex(sa, fa.Size), kvtest::ToHex(sb, fb.Size));
  }
}

class ImageTest : public ::testing::Test {
protected:
  TKvMemCursor c;
  void SetUp() override {
    Define(c, AllTypes);
    // A constant GUID makes protected images repeatable; with a random one they could not be
    // compared with golden files.
    c.OnNewGuid = [] { return FixedGuid; };
  }
};

// --- the layout, byte for byte --------------------------------------------------

TEST_F(ImageTest, EmptyTableImagesMatchTheLayout) {
  const size_t L = c.Layout().size();
  const Bytes plain = Save(c);
  // 17 is the fixed head: four bytes of total length, one for the kind, and four each for record
  // count, field count and layout length.
  EXPECT_EQ(plain.size(), 17 + L);
  EXPECT_EQ(kvtest::ToHex(plain), kvtest::ToHex(kvtest::Golden("image_empty_plain.hex")));
  EXPECT_FALSE(c.Protected());

  c.SetPassword("secret");
  const Bytes prot = Save(c);
  // Protection adds 40 bytes to the head.
  EXPECT_EQ(prot.size(), 57 + L);
  EXPECT_EQ(kvtest::ToHex(prot), kvtest::ToHex(kvtest::Golden("image_empty_protected.hex")));
  EXPECT_TRUE(c.Protected());
  EXPECT_EQ(c.ProtectionBlock(), MakeProtectionBlock(FixedGuidText));  // the clear block stays with the cursor

  for (const Bytes* image : {&plain, &prot}) {
    TKvMemCursor back;
    // Set for both images; the plain one loads all the same and stays unprotected.
    back.SetPassword("secret");
    ASSERT_EQ(LoadError(*image, back), "");
    EXPECT_EQ(back.Layout(), c.Layout());
    EXPECT_EQ(back.GetFieldCount(), 16);
    EXPECT_EQ(back.GetRecordCount(), 0);
    EXPECT_EQ(back.Protected(), image == &prot);
  }
}

TEST_F(ImageTest, OneRecordOfEveryTypeMatchesTheGoldenImageAndLoadsBack) {
  PKvMemRecord full = Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  Post(c, [](TKvMemBuffer&) {});  // every value empty except the counter
  c.SetNotes("Hi");
  const Bytes image = Save(c);
  EXPECT_EQ(kvtest::ToHex(image), kvtest::ToHex(kvtest::Golden("image_all_types.hex")));
  // The calculated size must agree with the bytes written, here for the plain image and below for
  // the protected one.
  EXPECT_EQ(c.CalcStreamSize(), static_cast<int64_t>(image.size()));
  c.SetPassword("secret");
  const Bytes prot = Save(c);
  EXPECT_EQ(kvtest::ToHex(prot), kvtest::ToHex(kvtest::Golden("image_all_types_protected.hex")));
  EXPECT_EQ(c.CalcStreamSize(), static_cast<int64_t>(prot.size()));

  TKvMemCursor back;
  std::vector<int> progress;
  back.OnCallback = [&](int p) { progress.push_back(p); };
  back.SetPassword("secret");
  ASSERT_EQ(LoadError(prot, back), "");
  // One call per record with the percentage done: 1 of 2 is 50, 2 of 2 is 100.
  EXPECT_EQ(progress, (std::vector<int>{50, 100}));
  ASSERT_EQ(back.GetRecordCount(), 2);
  EXPECT_EQ(back.Notes(), "Hi");
  // Both records drew a counter value, so the cursor must go on from 2 after loading.
  EXPECT_EQ(back.LastAutoInc(), 2);
  EXPECT_EQ(back.GetData(0)->Status, vusUnmodified);
  EXPECT_EQ(back.GetData(0)->StoredSize, full->StoredSize);
  ExpectSameValues(c, *full, back, *back.GetData(0));
  ExpectSameValues(c, *c.GetData(1), back, *back.GetData(1));
}

TEST_F(ImageTest, DeletedAndAbsentRecordsAreLeftOut) {
  auto value = [&](int v) { return Post(c, [&](TKvMemBuffer& b) { SlotSet<int32_t>(Slot(c, b, "IN"), v); }); };
  PKvMemRecord a = value(1), b = value(2);
  value(3);
  // Committing first makes the deletion of a leave a deleted record behind, whereas d, added
  // afterwards, is gone as soon as it is deleted. The save has to skip both kinds.
  c.CommitUpdates();
  std::string error;
  ASSERT_TRUE(c.DeleteRecord(a, error));  // deleted
  PKvMemRecord d = value(4);
  ASSERT_TRUE(c.DeleteRecord(d, error));  // absent at once
  // Taken before the change, so that b counts as modified with its old values kept.
  ASSERT_TRUE(c.CreateUndoCopy(b));
  TKvMemBuffer buf(c.FieldInfos(), c.RecordSize());
  // Starts from the record's present values, so that IN is the one field that changes.
  c.CopyRecordBuf(b->Data, buf.Data());
  SlotSet<int32_t>(Slot(c, buf, "IN"), 20);
  ASSERT_TRUE(c.SaveRecord(buf.Data(), b, error));  // modified: saved with its new value

  TKvMemCursor back;
  ASSERT_EQ(LoadError(Save(c), back), "");
  ASSERT_EQ(back.GetRecordCount(), 2);
  std::vector<int32_t> values;
  for (int i = 0; i < 2; ++i) values.push_back(SlotGet<int32_t>(Slot(back, back.GetData(i), "IN")));
  // 1 and 4 are left out, and 20 stands where 2 was.
  EXPECT_EQ(values, (std::vector<int32_t>{20, 3}));
}

// --- round trips ---------------------------------------------------------------------

TEST_F(ImageTest, LargeValuesRoundTripPlainAndProtected) {
  // 8191 characters is the longest text a saved table accepts.
  const std::string text(8191, 'x');
  std::string blob(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The second term shifts the pattern by one every 512
  // bytes, so a chunk that is swapped or repeated does not go unnoticed.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + (i >> 9));
  Post(c, [&](TKvMemBuffer& b) {
    SlotSet<int64_t>(Slot(c, b, "LI"), int64_t{1} << 40);
    SetLong(Slot(c, b, "ST"), text);
    SetSlotBlobBytes(Slot(c, b, "BL"), blob);
    // SS is declared with the letter A, a length of 10, so this text fills it completely.
    SetSlotShortStr(Slot(c, b, "SS"), *c.FindFieldInfo("SS"), "0123456789");
  });
  // The empty password gives a plain image; the other one contains a byte above 0x7F and a blank.
  for (const char* password : {"", "p\xE4ss word"}) {
    SCOPED_TRACE(password);
    c.SetPassword(password);
    const Bytes image = Save(c);
    TKvMemCursor back;
    back.SetPassword(password);
    ASSERT_EQ(LoadError(image, back), "");
    ASSERT_EQ(back.GetRecordCount(), 1);
    PKvMemRecord r = back.GetData(0);
    EXPECT_EQ(SlotGet<int64_t>(Slot(back, r, "LI")), int64_t{1} << 40);
    EXPECT_EQ(SlotLongStr(Slot(back, r, "ST")), text);
    // Compared as a truth value, so that a mismatch does not print a megabyte of data.
    EXPECT_TRUE(SlotBlobBytes(Slot(back, r, "BL")) == blob);
    EXPECT_EQ(SlotShortStr(Slot(back, r, "SS"), *back.FindFieldInfo("SS")), "0123456789");
    EXPECT_EQ(back.Protected(), *password != 0);
  }
}

TEST_F(ImageTest, ProtectedImageAfterOtherDataLoadsFromItsPosition) {
  Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  c.SetPassword("secret");
  c.OnNewGuid = nullptr;  // a random GUID: two saves differ in their protected parts
  TMemoryStream s;
  s.WriteBuffer("prefix data", 11);
  const int32_t length = c.SaveToStream(s);
  // SaveToStream returns the length of the image and leaves the position right behind it, whatever
  // stood in the stream before.
  EXPECT_EQ(s.Position(), 11 + length);
  // Bytes after the image must not be taken for part of it, so the reader has to go by the image's
  // own length.
  s.WriteBuffer("tail", 4);
  EXPECT_NE(kvtest::ToHex(Save(c)), kvtest::ToHex(Save(c)));

  TKvMemCursor back;
  back.SetPassword("secret");
  s.SetPosition(11);
  std::string error;
  ASSERT_TRUE(back.LoadFromStream(s, error)) << error;
  ExpectSameValues(c, *c.GetData(0), back, *back.GetData(0));

  // The same cursor then reads a plain image as plain.
  c.SetPassword("");
  // The earlier protected load must not leave the cursor marked as protected.
  ASSERT_EQ(LoadError(Save(c), back), "");
  EXPECT_FALSE(back.Protected());
}

TEST_F(ImageTest, NotesComeFromTheImageLoaded) {
  c.SetNotes("first table");
  const Bytes withNotes = Save(c);
  c.SetNotes("");
  const Bytes without = Save(c);
  TKvMemCursor back;
  ASSERT_EQ(LoadError(withNotes, back), "");
  EXPECT_EQ(back.Notes(), "first table");
  // A cursor that loads another image keeps none of the earlier one's notes.
  ASSERT_EQ(LoadError(without, back), "");
  EXPECT_EQ(back.Notes(), "");
  // Saving the loaded table again gives the same bytes, so no trace of the first notes is written
  // either.
  EXPECT_EQ(Save(back), without);
}

TEST_F(ImageTest, PasswordCheck) {
  c.SetPassword("right");
  Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  const Bytes image = Save(c);

  TKvMemCursor wrong;
  // Differs from the right password in case alone, which is enough to be refused.
  wrong.SetPassword("Right");
  EXPECT_EQ(LoadError(image, wrong), "Invalid password. Table cannot be open");
  TKvMemCursor none;
  EXPECT_EQ(LoadError(image, none), "Invalid password. Table cannot be open");

  // The check hook decides which password opens the image, and that one stays.
  TKvMemCursor hooked;
  hooked.SetPassword("typed");
  std::vector<std::string> seen;
  // The hook receives the cursor's password by reference. It is called once with "typed", and what
  // it leaves there is what Password() returns afterwards.
  hooked.OnCheckPassword = [&](TProtectionBlock& block, std::string& password) {
    seen.push_back(password);
    for (const char* candidate : {"other", "right"})
      if (TryPassword(block, candidate, block)) {
        password = candidate;
        return true;
      }
    return false;
  };
  ASSERT_EQ(LoadError(image, hooked), "");
  EXPECT_EQ(seen, std::vector<std::string>{"typed"});
  EXPECT_EQ(hooked.Password(), "right");
  // TryPassword was given the same block as source and target, so after a match the cursor holds
  // the block in clear.
  EXPECT_EQ(hooked.ProtectionBlock(), MakeProtectionBlock(FixedGuidText));
  ExpectSameValues(c, *c.GetData(0), hooked, *hooked.GetData(0));
}

TEST_F(ImageTest, EachSaveAndLoadHasItsOwnCipherAcrossThreads) {
  Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  c.SetPassword("shared");
  const Bytes image = Save(c);
  // Threads count failures here, and the total is checked after all of them have been joined. The
  // image they share is only read.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        TKvMemCursor mine;
        mine.SetPassword(t % 2 ? "shared" : "");
        TMemoryStream s;
        WriteTo(s, image);
        std::string error;
        // Odd threads open the image; even ones fail on it, then save their own.
        if (mine.LoadFromStream(s, error) != (t % 2 == 1)) ++failures;
        if (t % 2 == 0) {
          // Reuses the cursor whose load has just failed, which works because a failed load leaves
          // it without fields or records. A different password per round keeps several ciphers in
          // use at the same time.
          Define(mine, {"A.X i"});
          mine.SetPassword("own" + std::to_string(i));
          TMemoryStream out;
          mine.SaveToStream(out);
          out.SetPosition(0);
          TKvMemCursor again;
          again.SetPassword("own" + std::to_string(i));
          if (!again.LoadFromStream(out, error)) ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- reader errors ---------------------------------------------------------------------

// A small plain image: a table "N i; S 3; T s; B o" written by hand.
struct HandImage {
  int32_t records = 1;
  int32_t fields = 4;
  std::string layout = kvtest::LayoutText({"X.N i", "X.S 3", "X.T s", "X.B o"});
  // The records one after another. Each begins with a map of one byte per field, where 0 means
  // empty with no data, followed by the data in field order.
  Bytes body;
  Bytes Build() const {
    // Holds the place of the total length, which is known and written only at the end. It counts
    // these four bytes as well.
    Bytes b(4, 0);
    b.push_back('S');
    auto put32 = [&](int32_t v) {
      // Writes the low byte first; the detour over uint32_t gives negative counts a well-defined
      // shift.
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    put32(records);
    put32(fields);
    put32(static_cast<int32_t>(layout.size()));
    b.insert(b.end(), layout.begin(), layout.end());
    b.insert(b.end(), body.begin(), body.end());
    const uint32_t total = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &total, 4);
    return b;
  }
};

TEST(ImageReader, MalformedImagesFailWithTheirMessages) {
  // The map says four bytes for N, three for S, and a four-byte length for T and B. Then follow 7,
  // "abc", length 2 with "hi", and length 1 with FF, 22 bytes in all.
  const Bytes okRecord = kvtest::Hex("04 03 04 04  07000000  616263  02000000 6869  01000000 FF");
  // Lengths in the bodies are low byte first: 00200000 is 0x2000 or 8192, one more than a text may
  // have, and 00000040 is 0x40000000 or 2 to the power of 30, one more than a blob may have.
  // Messages count records from 1.
  struct Case {
    const char* name;
    int32_t records;
    int32_t fields;
    Bytes body;
    const char* error;
  } cases[] = {
      {"well formed", 1, 4, okRecord, ""},
      {"cut in the last record", 2, 4, Bytes(okRecord.begin(), okRecord.end() - 3), "Unexpected end of buffer"},
      {"fewer records than declared", 2, 4, okRecord,
       "Number of records read (1) does not match declared record count (2)"},
      {"integer map byte beyond its slot", 1, 4, kvtest::Hex("05 00 00 00 0102030405"),
       "Field 'N' has wrong length 5 in record 1"},
      {"short text map byte beyond its length", 1, 4, kvtest::Hex("00 04 00 00 61626364"),
       "Field 'S' has wrong length 4 in record 1"},
      {"text map byte other than 4", 1, 4, kvtest::Hex("00 00 03 00 616263"),
       "Field 'T' has wrong length 3 in record 1"},
      {"text of 8192 characters", 1, 4, kvtest::Hex("00 00 04 00 00200000"),
       "String field 'T' has wrong length 8192 in record 1"},
      {"negative text length", 1, 4, kvtest::Hex("00 00 04 00 FFFFFFFF"),
       "String field 'T' has wrong length -1 in record 1"},
      {"blob of 2^30 bytes", 1, 4, kvtest::Hex("00 00 00 04 00000040"),
       "BLOB field 'B' has wrong length 1073741824 in record 1"},
      {"blob longer than the data", 1, 4, kvtest::Hex("00 00 00 04 10000000 FF"), "Unexpected end of buffer"},
      {"no fields", 1, 0, Bytes(), "Buffer structure corruption!"},
      {"negative field count", 1, -4, Bytes(), "Buffer structure corruption!"},
      {"negative record count", -1, 4, okRecord, "Buffer structure corruption!"},
      {"more fields than the layout holds", 1, 5, okRecord, "Error in buffer structure (field description section)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HandImage h;
    h.records = k.records;
    h.fields = k.fields;
    h.body = k.body;
    TKvMemCursor c;
    EXPECT_EQ(LoadError(h.Build(), c), k.error);
    // An empty error marks the well-formed case, the one whose values can be checked.
    if (*k.error == 0) {
      ASSERT_EQ(c.GetRecordCount(), 1);
      PKvMemRecord r = c.GetData(0);
      EXPECT_EQ(SlotGet<int32_t>(Slot(c, r, "N")), 7);
      EXPECT_EQ(SlotShortStr(Slot(c, r, "S"), *c.FindFieldInfo("S")), "abc");
      EXPECT_EQ(SlotLongStr(Slot(c, r, "T")), "hi");
      EXPECT_EQ(SlotBlobBytes(Slot(c, r, "B")), "\xFF");
      // The stored size covers the map bytes as well as the data.
      EXPECT_EQ(r->StoredSize, static_cast<int32_t>(okRecord.size()));
    }
  }
}

TEST(ImageReader, HeaderAndKindErrors) {
  // Shared by all the steps below, so each load also shows that the failure before it did no
  // lasting harm.
  TKvMemCursor c;
  // Kind 'E' carries an error text in place of a table, and the load fails with that very text.
  EXPECT_EQ(LoadError(kvtest::BytesOf(std::string_view("\x10\0\0\0"
                                                       "EDisk is full",
                                                       17)),
                      c),
            "Disk is full");
  // Three bytes are too few even for the length field.
  EXPECT_EQ(LoadError(kvtest::Hex("05 00 00"), c), "Buffer structure corruption!");
  HandImage h;
  h.body = kvtest::Hex("00 00 00 00");
  Bytes image = h.Build();
  // Four bytes of length, one of kind and two counts of four put the layout length at byte 13.
  image[5 + 8] = 0xFF;  // layout length beyond the data
  EXPECT_EQ(LoadError(image, c), "Buffer structure corruption!");
  image = h.Build();
  image[4] = 'P';  // a plain image read as protected: its "block" holds no GUID
  EXPECT_EQ(LoadError(image, c), "Invalid password. Table cannot be open");
  image = h.Build();
  image[4] = 'Q';  // any other kind reads as plain
  EXPECT_EQ(LoadError(image, c), "");
}

TEST(ImageReader, LoadFilterAndIgnoreLoadErrors) {
  HandImage h;
  // One more than the four records written below, so the count check has something to find.
  h.records = 5;
  for (int i = 1; i <= 4; ++i) {
    const Bytes rec = kvtest::Hex("04 00 00 00");
    h.body.insert(h.body.end(), rec.begin(), rec.end());
    // Writes N as four bytes, low byte first, with the values 1 to 4. The other three fields are
    // empty by their map bytes.
    for (int k = 0; k < 4; ++k) h.body.push_back(static_cast<uint8_t>(k == 0 ? i : 0));
  }
  TKvMemCursor c;
  EXPECT_EQ(LoadError(h.Build(), c), "Number of records read (4) does not match declared record count (5)");

  // With a filter the declared count no longer has to match; rejected records are dropped.
  TKvMemCursor filtered;
  filtered.OnLoadFilter = [](TKvMemCursor* sender, PKvMemRecord r, bool& accept) {
    // Keeps even values, so 2 and 4 of the four records remain.
    accept = SlotGet<int32_t>(r->Data + sender->FindFieldInfo("N")->Offset) % 2 == 0;
  };
  ASSERT_EQ(LoadError(h.Build(), filtered), "");
  EXPECT_TRUE(filtered.LoadFilterActive());
  EXPECT_EQ(filtered.GetRecordCount(), 2);

  // IgnoreLoadErrors keeps what was read, error text and all.
  TKvMemCursor lenient;
  lenient.SetIgnoreLoadErrors(true);
  Bytes cut = h.Build();
  // Takes two bytes off the fourth record, leaving three whole ones.
  cut.resize(cut.size() - 2);
  TMemoryStream s;
  WriteTo(s, cut);
  std::string error;
  // The load succeeds although the error text is set, so a caller in this mode has to look at
  // both.
  EXPECT_TRUE(lenient.LoadFromStream(s, error));
  EXPECT_EQ(error, "Unexpected end of buffer");
  EXPECT_EQ(lenient.GetRecordCount(), 3);
}

TEST(ImageReader, LoadFieldInfoAndRecordsFromAFileStream) {
  kvtest::TempDir dir;
  TKvMemCursor c;
  Define(c, AllTypes);
  Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  Post(c, [&](TKvMemBuffer& b) { FillAll(c, b); });
  const Bytes image = Save(c);
  {
    // The inner block closes the file before it is opened for reading, so all bytes are on hand.
    std::ofstream f(dir.File("t.d"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  // A file stream holds no memory view: the reader goes through the stream.
  TFileStream fs(dir.File("t.d"), fmOpenRead);
  TKvMemCursor back;
  std::string error;
  ASSERT_TRUE(back.LoadFromStream(fs, error)) << error;
  ASSERT_EQ(back.GetRecordCount(), 2);
  ExpectSameValues(c, *c.GetData(1), back, *back.GetData(1));
  // The reader stops exactly at the end of the image.
  EXPECT_EQ(fs.Position(), fs.Size());

  // Structure only: fields without records, the layout text dropped.
  fs.SetPosition(0);
  TKvMemCursor stru;
  ASSERT_TRUE(stru.LoadFieldInfo(fs, error)) << error;
  EXPECT_EQ(stru.GetFieldCount(), 16);
  EXPECT_EQ(stru.GetRecordCount(), 0);
  EXPECT_TRUE(stru.Layout().empty());
  // One record at a time from where the records start (no notes here).
  fs.SetPosition(static_cast<int64_t>(17 + c.Layout().size()));
  ASSERT_TRUE(stru.AddNewRecord(fs, error)) << error;
  ASSERT_TRUE(stru.AddNewRecord(fs, error)) << error;
  // Nothing is left to read, so the third call fails and the two records stay.
  EXPECT_FALSE(stru.AddNewRecord(fs, error));
  EXPECT_EQ(error, "Unexpected end of buffer");
  EXPECT_EQ(stru.GetRecordCount(), 2);
  // A save after LoadFieldInfo writes the layout built from the fields.
  TKvMemCursor again;
  ASSERT_EQ(LoadError(Save(stru), again), "");
  EXPECT_EQ(again.Layout(), c.Layout());

  fs.SetPosition(0);
  TKvMemCursor bad;
  bad.SetPassword("x");
  const Bytes junk = kvtest::Hex("01 02");
  TMemoryStream js;
  WriteTo(js, junk);
  // Two bytes cannot hold the head of an image, so the structure reader fails too and leaves no
  // fields.
  EXPECT_FALSE(bad.LoadFieldInfo(js, error));
  EXPECT_EQ(error, "Buffer structure corruption!");
  EXPECT_EQ(bad.GetFieldCount(), 0);
}

// Thousands of damaged images fail cleanly or load something well-formed.
TEST(ImageReader, MutatedAndTruncatedImagesNeverCrash) {
  TKvMemCursor src;
  Define(src, AllTypes);
  for (int i = 0; i < 3; ++i) Post(src, [&](TKvMemBuffer& b) { FillAll(src, b); });
  Post(src, [](TKvMemBuffer&) {});
  src.SetNotes("notes");
  src.OnNewGuid = [] { return FixedGuid; };
  const Bytes plain = Save(src);
  src.SetPassword("pw");
  const Bytes prot = Save(src);

  // A fixed seed repeats the same damage in each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  int loaded = 0, failed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes image = iter % 2 ? prot : plain;
    if (iter % 5 == 0) {
      // The new size runs from 0 to one less than the old, so at least one byte is always lost and
      // the image may even be empty.
      image.resize(rng() % image.size());
    } else {
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % image.size();
        // Bias the damage towards the header and the first record.
        const size_t pos = rng() % 2 ? at : at % std::min<size_t>(image.size(), 120);
        // Two times out of three a random byte, otherwise the top bit is flipped, which turns 04
        // into 84 and, in the last byte of a length, changes its sign.
        image[pos] = rng() % 3 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(image[pos] ^ 0x80);
      }
    }
    TKvMemCursor c;
    // The right password, so that protected images with an intact block get past the check and
    // their damaged records are read.
    c.SetPassword("pw");
    const std::string error = LoadError(image, c);
    if (error.empty()) {
      ++loaded;
      for (int i = 0; i < c.GetRecordCount(); ++i)
        for (int k = 0; k < c.GetFieldCount(); ++k) {
          const TKvMemField& f = *c.GetFieldInfo(k);
          std::string text;
          c.GetFieldText(f, *c.GetData(i), text, false, false);  // every slot readable
        }
      TMemoryStream out;
      // A refusal has to be an EDatabaseError; another exception would end the test as a failure.
      try {
        c.SaveToStream(out);  // what loaded saves again (or is refused cleanly)
      } catch (const EDatabaseError&) {}
    } else {
      ++failed;
    }
  }
  // Both outcomes must occur, otherwise the loop would have covered just one side of the reader.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

// --- writer refusals and files ------------------------------------------------------

TEST_F(ImageTest, WriterRefusesWhatTheReaderCannotReadBack) {
  auto refused = [&](const char* expected) {
    TMemoryStream s;
    // Two bytes stand in the stream beforehand, so the checks can show that a refused save changes
    // neither size nor position.
    s.WriteBuffer("ab", 2);
    try {
      c.SaveToStream(s);
      ADD_FAILURE() << "saved";
    } catch (const EDatabaseError& e) { EXPECT_EQ(e.Message(), expected); }
    EXPECT_EQ(s.Size(), 2);  // nothing written
    EXPECT_EQ(s.Position(), 2);
  };
  PKvMemRecord r = Post(c, [&](TKvMemBuffer& b) { SetLong(Slot(c, b, "ST"), std::string(8192, 'x')); });
  refused("Field 'ST' holds a text of 8192 characters; a saved table keeps at most 8191");
  // Puts the slot right again, or the next save would be refused for this text and never reach the
  // blob.
  SetLong(Slot(c, r, "ST"), "ok");

  // A blob slot claiming 2^30 bytes: only its length is looked at before refusing.
  uint8_t* bl = Slot(c, r, "BL");
  SetSlotBlobBytes(bl, "x");
  SetSlotBlobLength(bl, 0x40000000);
  refused("BLOB field 'BL' holds 1073741824 bytes; a saved table keeps at most 1073741823");
  // Restored before anything else uses the slot, because the real block holds one byte.
  SetSlotBlobLength(bl, 1);

  c.SetNotes(std::string(32768, 'n'));
  refused("Table notes of 32768 characters cannot be saved; at most 32767 are kept");
  // The longest notes allowed, and they have to survive a load.
  c.SetNotes(std::string(32767, 'n'));
  TKvMemCursor back;
  ASSERT_EQ(LoadError(Save(c), back), "");
  EXPECT_EQ(back.Notes().size(), 32767u);

  // A cursor without fields has nothing that could be saved.
  TKvMemCursor empty;
  TMemoryStream s;
  EXPECT_THROW(empty.SaveToStream(s), EDatabaseError);
}

TEST(ImageFile, SaveToFileReplacesThroughATemporaryFileAndKeepsABackup) {
  kvtest::TempDir dir;
  const std::string name = dir.File("orders.d");
  auto fileBytes = [](const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  TKvMemCursor c;  // no counter field: a load keeps the saved order
  Define(c, {"T.IN i", "T.NAME s10"});
  auto value = [&](int v) { Post(c, [&](TKvMemBuffer& b) { SlotSet<int32_t>(Slot(c, b, "IN"), v); }); };
  value(3);
  c.SaveToFile(name, {}, "", false);
  const Bytes first = fileBytes(name);
  EXPECT_EQ(first, Save(c));
  // No backup was asked for and no earlier file existed.
  EXPECT_FALSE(FileExists(dir.File("orders.~d")));

  value(1);
  value(2);
  // The records were added as 3, 1, 2 and are written in the order of IN. The backup receives what
  // the file held before this save.
  c.SaveToFile(name, {savAutoBackup, savSortOnIndex}, "IN", false);
  EXPECT_EQ(fileBytes(dir.File("orders.~d")), first);
  TKvMemCursor back;
  ASSERT_EQ(LoadError(fileBytes(name), back), "");
  std::vector<int32_t> order;
  for (int i = 0; i < back.GetRecordCount(); ++i) order.push_back(SlotGet<int32_t>(Slot(back, back.GetData(i), "IN")));
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));

  // A crash between writing the new content and renaming it leaves the old file whole.
  const Bytes before = fileBytes(name);
  std::string tempSeen;
  // The callback runs when the temporary file is complete but has not yet taken the place of the
  // old one. Its exception must reach the caller, with the old file unchanged and the temporary
  // one removed.
  EXPECT_THROW(ReplaceFileContent(name, "new", 3,
                                  [&](const std::string& temp) {
                                    tempSeen = temp;
                                    EXPECT_EQ(fileBytes(temp), kvtest::BytesOf("new"));
                                    throw EAbort("crash");
                                  }),
               EAbort);
  EXPECT_EQ(fileBytes(name), before);
  EXPECT_FALSE(tempSeen.empty());
  EXPECT_FALSE(std::filesystem::exists(tempSeen));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
            2);  // the table and its backup, no leftovers

  EXPECT_THROW(c.SaveToFile(dir.File("missing/x.d"), {}, "", false), EFCreateError);
  // A dot in a directory name does not start an extension, so a name without one simply gets .~d
  // added, while orders.d above became orders.~d.
  EXPECT_EQ(ImageBackupName("a/b.c/t"), "a/b.c/t.~d");
}

// The leftovers of a save killed while it wrote the file aside go with the
// next save of the file.
TEST(ImageFile, ASaveRemovesTheLeftoversOfKilledSaves) {
  kvtest::TempDir dir;
  const std::string name = dir.File("orders.d");
  // Leaves a file under the table's name followed by .tmp- and a suffix. The stream is a
  // temporary, so it is closed at the end of the statement, before the save begins.
  std::ofstream(name + ".tmp-k1lled") << std::string(4096, 'x');
  ReplaceFileContent(name, "new", 3, {});
  EXPECT_FALSE(std::filesystem::exists(name + ".tmp-k1lled"));
  EXPECT_TRUE(std::filesystem::exists(name));
}

}  // namespace
