/*
 * Checks a stream laid over a fixed-capacity block: reads, writes and seeks are clamped to the
 * current size, resizing may move only within the capacity given at creation, and the two
 * constructor flags say whether the block is global and whether the stream owns it. The global
 * flag has to match the block's allocator, since owned blocks are released accordingly.
 */
#include "core/BufferStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/GlobalMemory.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ToHex;

TEST(BufferStream, NeverPassesItsSize) {
  uint8_t block[12];
  std::memset(block, 0xEE, sizeof block);
  TBufferStream s(block, 10, false, false);
  const uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(s.Write(four, 4), 4);
  EXPECT_EQ(s.Write(four, 4), 4);
  // After 4 + 4 bytes only 2 of the 10 remain, so the write is cut short; the two 0xEE bytes past
  // the stream's size would reveal an overrun.
  EXPECT_EQ(s.Write(four, 4), 2);
  EXPECT_EQ(ToHex(block, 12), "01 02 03 04 01 02 03 04 01 02 EE EE");
  uint8_t b[4];
  EXPECT_EQ(s.Read(b, 4), 0);
  EXPECT_EQ(s.Write(four, 4), 0);
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);
  EXPECT_EQ(s.Seek(20, soBeginning), 10);
  EXPECT_EQ(s.Seek(-3, soCurrent), 7);
  EXPECT_EQ(s.Seek(-20, soEnd), 0);
  EXPECT_EQ(s.Read(b, 0), 0);
  EXPECT_EQ(s.Read(b, 4), 4);
  EXPECT_EQ(ToHex(b, 4), "01 02 03 04");
}

TEST(BufferStream, SetSizeStaysWithinTheBlock) {
  uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  TBufferStream s(block, 8, false, false);
  s.SetSize(3);
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(ToHex(kvtest::StreamBytes(s)), "00 01 02");
  // The shrunken size of 3 bounds writes, although the block still has 8 bytes.
  EXPECT_EQ(s.Write("x", 1), 0);
  s.SetSize(8);  // back up to the capacity given at creation
  EXPECT_EQ(s.Size(), 8);
  EXPECT_THROW(s.SetSize(9), EWriteError);
  EXPECT_THROW(s.SetSize(-1), EWriteError);
  EXPECT_EQ(s.Size(), 8);
}

TEST(BufferStream, FreesOwnedBlocksWithTheirAllocator) {
  void* global;
  gGetmem(global, 16);
  TBufferStream s(global, 16, true, true);
  EXPECT_EQ(s.Capacity(), 16);
  // Reset frees the owned global block, then takes a malloc'd one.
  s.Reset(std::malloc(4), 4, false, true);
  EXPECT_EQ(s.Size(), 4);
  EXPECT_EQ(s.Capacity(), 4);
  EXPECT_EQ(s.Position(), 0);
  s.Freemem();
  EXPECT_EQ(s.Buffer(), nullptr);
  EXPECT_EQ(s.Size(), 0);
  s.Reset(std::malloc(4), 4, false, true);  // freed by the destructor
}
