/*
 * Checks a read-only stream that presents a short head followed by the contents of another stream
 * as one sequence. The head is either given bytes or a four-byte little-endian number. Positions
 * count across both parts, so the tests watch the point where the head ends and the tail begins,
 * and whether the tail is rewound when it must be.
 */
#include "core/HeadStream.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::Hex;
using kvtest::ToHex;

namespace {

// The low digit of each byte is its offset in the tail, so a wrong position shows in the value
// read.
const Bytes kTail = Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9");

// Reports its own destruction through the caller's flag, which therefore has to outlive the
// stream.
struct FreedFlagStream : TMemoryStream {
  explicit FreedFlagStream(bool& f) : freed(f) {}
  ~FreedFlagStream() override { freed = true; }
  bool& freed;
};

class HeadStreamTest : public ::testing::Test {
protected:
  HeadStreamTest() : head(&tail, false) {
    tail.WriteBuffer(kTail.data(), 10);
    // 14 is the whole length, 4 bytes of head plus 10 of tail; it is stored as 0E 00 00 00.
    head.ResetHead(14);
  }
  // Declared before head, so it exists when head takes its address and is still there when head is
  // destroyed.
  TMemoryStream tail;
  THeadStream head;
};

}  // namespace

TEST_F(HeadStreamTest, ReadsLengthThenTailInAnyPieces) {
  const std::string expected = "0E 00 00 00 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9";
  // Pieces of 4 end exactly where the head does, 3 and 5 straddle that point, 14 takes everything
  // in one call and 8192 asks for more than there is.
  for (int piece : {1, 3, 4, 5, 14, 8192}) {
    SCOPED_TRACE(piece);
    tail.SetPosition(7);  // moved behind the head stream's back: Reset rewinds it
    head.ResetHead(14);
    EXPECT_EQ(head.Size(), 14);
    Bytes got;
    Bytes buf(static_cast<size_t>(piece));
    int64_t r;
    while ((r = head.Read(buf.data(), piece)) > 0) {
      got.insert(got.end(), buf.begin(), buf.begin() + r);
      EXPECT_EQ(head.Position(), static_cast<int64_t>(got.size()));
    }
    EXPECT_EQ(ToHex(got), expected);
    EXPECT_EQ(head.Position(), 14);
  }
}

TEST_F(HeadStreamTest, SeeksInsideAndBehindTheHead) {
  uint8_t b[4];
  EXPECT_EQ(head.Seek(4, soBeginning), 4);
  // Position 6 less the 4 head bytes is offset 2 in the tail.
  EXPECT_EQ(head.Seek(2, soCurrent), 6);
  EXPECT_EQ(tail.Position(), 2);
  head.ReadBuffer(b, 1);
  EXPECT_EQ(b[0], 0xA2);

  EXPECT_EQ(head.Seek(-1, soEnd), 13);
  head.ReadBuffer(b, 1);
  EXPECT_EQ(b[0], 0xA9);
  EXPECT_EQ(head.Read(b, 1), 0);

  // A target inside the head: the tail follows from its start again.
  EXPECT_EQ(head.Seek(2, soBeginning), 2);
  // Reads two head bytes, then two of the tail. The tail stood at its end after the read before,
  // so without a rewind these last two would be missing.
  head.ReadBuffer(b, 4);
  EXPECT_EQ(ToHex(b, 4), "00 00 A0 A1");
  EXPECT_EQ(head.Position(), 6);
}

TEST_F(HeadStreamTest, ResetChangesOrDropsTheHead) {
  const uint8_t h[2] = {0x11, 0x22};
  head.Reset(h, 2);
  EXPECT_EQ(head.HeadSize(), 2);
  EXPECT_EQ(ToHex(kvtest::StreamBytes(head)), "11 22 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9");

  tail.SetPosition(5);
  // With no arguments the head vanishes and the tail is read from its start, even though it was
  // just moved to 5.
  head.Reset();
  EXPECT_EQ(head.HeadSize(), 0);
  EXPECT_EQ(head.Size(), 10);
  EXPECT_EQ(head.Position(), 0);
  uint8_t b[3];
  EXPECT_EQ(head.Read(b, 3), 3);
  EXPECT_EQ(ToHex(b, 3), "A0 A1 A2");
}

TEST_F(HeadStreamTest, IsReadOnly) {
  uint8_t b = 0;
  try {
    head.Write(&b, 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The class name is compared exactly, because a catch by base class would also accept any
    // derived exception.
    EXPECT_EQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Can not write");
  }
  try {
    head.SetSize(3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Can not change Size");
  }
  EXPECT_EQ(head.Size(), 14);
}

TEST(HeadStream, FreesTheTailOnlyWhenOwned) {
  bool freed = false;
  // Both streams below use this one object; it has to come from the heap, since the second stream
  // deletes it.
  auto* tail = new FreedFlagStream(freed);
  { THeadStream s(tail, false); }
  EXPECT_FALSE(freed);
  { THeadStream s(tail, true); }
  EXPECT_TRUE(freed);
}

TEST(HeadStream, EmptyTailReadsOnlyTheHead) {
  TMemoryStream tail;
  THeadStream s(&tail, false);
  s.ResetHead(4);
  EXPECT_EQ(ToHex(kvtest::StreamBytes(s)), "04 00 00 00");
  uint8_t b;
  EXPECT_EQ(s.Read(&b, 1), 0);
}
