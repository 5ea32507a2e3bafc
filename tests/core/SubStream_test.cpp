/*
 * Checks a window over part of a larger stream. The base holds 200 bytes whose values equal their
 * offsets, so a byte read back tells where it came from. The window keeps a position of its own
 * and moves the base to the matching place when it is used.
 */
#include "core/SubStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ToHex;

namespace {

class SubStreamTest : public ::testing::Test {
protected:
  SubStreamTest() {
    for (int i = 0; i < 200; ++i) base.WriteUInt8(static_cast<uint8_t>(i));
  }
  TMemoryStream base;
};

}  // namespace

TEST_F(SubStreamTest, SeeksAndReadsWithinTheWindow) {
  base.SetPosition(3);
  TSubStream s(&base, 100, 50);
  EXPECT_EQ(base.Position(), 3);  // not moved by creation
  EXPECT_EQ(s.Size(), 50);
  EXPECT_EQ(s.Seek(10, soBeginning), 10);
  EXPECT_EQ(base.Position(), 110);
  // Ten before the end of a 50-byte window is 40, so the read of 100 stops after base bytes 140 to
  // 149.
  EXPECT_EQ(s.Seek(-10, soEnd), 40);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(s.Read(buf.data(), 100), 10);
  EXPECT_EQ(buf[0], 140);
  EXPECT_EQ(buf[9], 149);
  EXPECT_EQ(s.Read(buf.data(), 100), 0);
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);
  EXPECT_EQ(s.Seek(80, soBeginning), 50);
  EXPECT_EQ(s.Seek(-60, soCurrent), 0);
  s.SetSize(10);
  EXPECT_EQ(s.Size(), 50);
}

TEST_F(SubStreamTest, ReadsAndWritesAtItsOwnPositionWhereverTheBaseStands) {
  base.SetPosition(7);
  TSubStream s(&base, 100, 50);
  uint8_t b[3];
  EXPECT_EQ(s.Read(b, 3), 3);  // a fresh window starts at its start
  EXPECT_EQ(ToHex(b, 3), "64 65 66");

  base.SetPosition(0);  // moved meanwhile by someone else
  EXPECT_EQ(s.Read(b, 3), 3);
  EXPECT_EQ(ToHex(b, 3), "67 68 69");

  std::vector<uint8_t> fill(60, 0xFF);
  s.SetPosition(45);
  base.SetPosition(0);
  // From 45 five bytes fit; base bytes 144 (0x90) and 150 (0x96) must stay as they were.
  EXPECT_EQ(s.Write(fill.data(), 60), 5);
  base.SetPosition(144);
  uint8_t around[7];
  base.ReadBuffer(around, 7);
  EXPECT_EQ(ToHex(around, 7), "90 FF FF FF FF FF 96");
  EXPECT_EQ(base.Size(), 200);
}

TEST_F(SubStreamTest, AShortBaseGivesWhatItHas) {
  base.SetSize(120);
  TSubStream s(&base, 100, 50);
  std::vector<uint8_t> buf(50);
  // The window asks for 100 to 149, but the base now ends at 120.
  EXPECT_EQ(s.Read(buf.data(), 50), 20);
  EXPECT_EQ(s.Position(), 20);
}
