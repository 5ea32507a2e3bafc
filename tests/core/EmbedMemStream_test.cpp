/*
 * Checks a stream that wraps another one and hides a header at its start, so that offset 0 outside
 * is the first byte after the header inside. The fixture lays the wrapper over a ten-byte memory
 * stream with a four-byte header, and the tests compare positions and sizes on both sides. The
 * last two tests cover who owns the inner stream and what happens when it has no memory block.
 */
#include "core/EmbedMemStream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/BufferStream.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ToHex;

namespace {

class EmbedTest : public ::testing::Test {
protected:
  EmbedTest() {
    inner.WriteBuffer("HHHHabcdef", 10);
    embed.ResetHeaderSize(4);
  }
  TMemoryStream inner;
  // Declared after inner, so it is destroyed first and never outlives the stream it points to;
  // false leaves inner to the fixture.
  TEmbedMemStream embed{&inner, false};
};

}  // namespace

TEST_F(EmbedTest, HidesTheHeader) {
  EXPECT_EQ(embed.HeaderSize(), 4);
  EXPECT_EQ(inner.Position(), 4);
  EXPECT_EQ(embed.Size(), 6);
  EXPECT_EQ(embed.Position(), 0);
  EXPECT_EQ(embed.GetMemory(), static_cast<char*>(inner.Memory()) + 4);
  char buf[8];
  EXPECT_EQ(embed.Read(buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(EmbedTest, SeekNeverStopsInsideTheHeader) {
  EXPECT_EQ(embed.Seek(2, soBeginning), 2);
  EXPECT_EQ(inner.Position(), 6);
  // From 2, five back gives -3, which is held at 0; the inner stream then stands at 4, just past
  // the header.
  EXPECT_EQ(embed.Seek(-5, soCurrent), 0);  // would land in the header
  EXPECT_EQ(inner.Position(), 4);
  EXPECT_EQ(embed.Seek(-2, soEnd), 4);
  EXPECT_EQ(embed.Seek(-20, soEnd), 0);
}

TEST_F(EmbedTest, WriteAndSetSizeGoToTheInnerStream) {
  embed.Seek(0, soEnd);
  embed.WriteBuffer("XY", 2);
  EXPECT_EQ(inner.Size(), 12);
  EXPECT_EQ(embed.Size(), 8);
  // The size excludes the header: 3 visible bytes make 4 + 3 = 7 inside.
  embed.SetSize(3);
  EXPECT_EQ(inner.Size(), 7);
  EXPECT_EQ(embed.Size(), 3);
  // Code that reads a memory stream's block directly sees the visible bytes.
  EXPECT_EQ(embed.Memory(), embed.GetMemory());
  TMemoryStream copy;
  // A count of 0 copies the whole source from its start, not nothing.
  copy.CopyFrom(embed, 0);
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(copy)), "61 62 63");
}

TEST(EmbedMemStream, OwnsANewInnerStreamByDefault) {
  TEmbedMemStream s;
  EXPECT_TRUE(s.OwnsInner());
  ASSERT_NE(dynamic_cast<TMemoryStream*>(s.Inner()), nullptr);
  s.WriteBuffer("abc", 3);
  s.ResetHeaderSize(1);
  EXPECT_EQ(s.Size(), 2);
  EXPECT_EQ(ToHex(kvtest::StreamBytes(s)), "62 63");
}

TEST(EmbedMemStream, NoMemoryOverOtherStreams) {
  char block[6] = "hello";
  auto* inner = new TBufferStream(block, 5, false, false);
  TEmbedMemStream s(inner, true);
  s.ResetHeaderSize(1);
  EXPECT_EQ(s.GetMemory(), nullptr);
  EXPECT_EQ(s.Size(), 4);
  char buf[4];
  s.ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
}
