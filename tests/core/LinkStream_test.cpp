/*
 * Checks TLinkStream, which presents several streams as one that can be read and searched but not
 * written. Streams a and b hold 3 and 5 bytes, so the joined stream has 8 and the join lies at
 * offset 3. The link works on the streams' own positions, so a seek in it shows in b, and a
 * position set on a beforehand can change what is read.
 */
#include "core/LinkStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;
using kvtest::ToHex;

namespace {

class LinkStreamTest : public ::testing::Test {
protected:
  LinkStreamTest() {
    a.WriteBuffer("\x01\x02\x03", 3);
    b.WriteBuffer("\x11\x12\x13\x14\x15", 5);
  }
  TMemoryStream a, b;
};

}  // namespace

TEST_F(LinkStreamTest, ReadsTheStreamsAsOne) {
  TLinkStream s({&a, &b});
  EXPECT_EQ(s.Size(), 8);
  std::vector<uint8_t> buf(8192);
  EXPECT_EQ(s.Read(buf.data(), 8192), 8);
  EXPECT_EQ(ToHex(buf.data(), 8), "01 02 03 11 12 13 14 15");
  EXPECT_EQ(s.Read(buf.data(), 8192), 0);
}

TEST_F(LinkStreamTest, ReadsAcrossTheJoinInPieces) {
  // Size 3 ends exactly at the join, while 2 and 4 do not line up with it.
  for (int piece : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(piece);
    TLinkStream s({&a, &b});
    Bytes got, buf(static_cast<size_t>(piece));
    int64_t r;
    while ((r = s.Read(buf.data(), piece)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + r);
    EXPECT_EQ(ToHex(got), "01 02 03 11 12 13 14 15");
  }
}

TEST_F(LinkStreamTest, SeekGoesToTheStreamHoldingTheTarget) {
  a.SetPosition(2);  // the array form rewinds every stream
  TLinkStream s({&a, &b});
  uint8_t buf[8];
  EXPECT_EQ(s.Seek(4, soBeginning), 4);
  // Offset 4 less the 3 bytes of a is 1 in b.
  EXPECT_EQ(b.Position(), 1);
  EXPECT_EQ(s.Read(buf, 2), 2);
  EXPECT_EQ(ToHex(buf, 2), "12 13");
  EXPECT_EQ(s.Position(), 6);

  // From 6, going back 7 would give -1; the target is held at 0.
  EXPECT_EQ(s.Seek(-7, soCurrent), 0);
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(ToHex(buf, 4), "01 02 03 11");

  // The end of the first stream: the next read moves on to the second.
  EXPECT_EQ(s.Seek(3, soBeginning), 3);
  EXPECT_EQ(s.Read(buf, 1), 1);
  EXPECT_EQ(buf[0], 0x11);

  EXPECT_EQ(s.Seek(-1, soEnd), 7);
  EXPECT_EQ(s.Read(buf, 8), 1);
  EXPECT_EQ(buf[0], 0x15);

  EXPECT_EQ(s.Seek(100, soBeginning), 8);
  EXPECT_EQ(s.Read(buf, 8), 0);
}

TEST_F(LinkStreamTest, ListFormAddStreamAndReset) {
  TList list;
  list.Add(&a);
  list.Add(&b);
  a.SetPosition(1);  // the list form does not rewind
  TLinkStream s(list);
  EXPECT_EQ(s.Size(), 8);
  uint8_t buf[8];
  // Two bytes from a and all five of b, although writing had left b at its end.
  EXPECT_EQ(s.Read(buf, 8), 7);
  EXPECT_EQ(ToHex(buf, 7), "02 03 11 12 13 14 15");

  TLinkStream e;
  EXPECT_EQ(e.Size(), 0);
  EXPECT_EQ(e.Read(buf, 8), 0);
  e.AddStream(&b);
  // An added stream counts only after Reset.
  EXPECT_EQ(e.Size(), 0);
  e.Reset();
  EXPECT_EQ(e.Size(), 5);
  EXPECT_EQ(e.GetStreams(0), &b);
  EXPECT_THROW(e.GetStreams(1), EListError);
}

TEST_F(LinkStreamTest, IsReadOnly) {
  TLinkStream s({&a, &b});
  try {
    s.Write("x", 1);
    FAIL();
  } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Can not write"); }
  try {
    s.SetSize(1);
    FAIL();
  } catch (const Exception& e) { EXPECT_EQ(e.Message(), "Can not change Size"); }
  // The refused calls left the joined stream as it was.
  EXPECT_EQ(a.Size(), 3);
}
