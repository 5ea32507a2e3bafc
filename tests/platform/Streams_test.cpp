/*
 * Checks that memory and file streams keep their bytes, size and position consistent as they are
 * written, resized and reopened. Reads and writes share one position, so a test that writes and
 * then reads back must first move it to the start. The file test depends on stream lifetimes as
 * well, since the share mode of an open stream decides who else may open the same file.
 */
#include "platform/rtl/Streams.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

TEST(MemoryStream, WritesGrowAndReadBack) {
  TMemoryStream s;
  for (int i = 0; i < 10000; ++i) s.WriteUInt32(static_cast<uint32_t>(i));
  EXPECT_EQ(s.Size(), 40000);
  EXPECT_GE(s.Capacity(), 40000);
  EXPECT_GE(GlobalSizePtr(s.Memory()), 40000u);
  s.SetPosition(0);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(s.ReadUInt32(), static_cast<uint32_t>(i));
  // At the end of the data Read returns 0, whereas the typed readers throw because they need their
  // full width.
  EXPECT_EQ(s.Read(nullptr, 4), 0);
  EXPECT_THROW(s.ReadUInt8(), EReadError);
}

TEST(MemoryStream, LittleEndianScalars) {
  TMemoryStream s;
  s.WriteUInt16(0x0102);
  s.WriteUInt32(0x00FF9ED6);
  s.WriteInt64(-2);
  s.WriteDouble(1.5);
  // Low byte first throughout: 0x0102 gives 02 01, -2 gives FE and seven FF, and 1.5 is
  // 0x3FF8000000000000, so it ends in F8 3F.
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(s)), "02 01 D6 9E FF 00 FE FF FF FF FF FF FF FF 00 00 00 00 00 00 F8 3F");
}

TEST(MemoryStream, SetSizeClampsPositionAndClearFrees) {
  TMemoryStream s;
  s.SetSize(100);
  s.SetPosition(80);
  s.SetSize(50);
  EXPECT_EQ(s.Position(), 50);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(FileStream, CreateWriteReopenAndShareModes) {
  kvtest::TempDir dir;
  std::string name = dir.File("a.bin");
  {
    // The inner scope closes the writer before the file is opened again for reading.
    TFileStream f(name, fmCreate);
    f.WriteUInt32(7);
  }
  {
    TFileStream r(name, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(r.Size(), 4);
    EXPECT_EQ(r.ReadUInt32(), 7u);
    // A second reader that also denies writers may share the file...
    TFileStream r2(name, fmOpenRead | fmShareDenyWrite);
    // ...but an exclusive opener may not.
    EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareExclusive), EFOpenError);
    EXPECT_NO_THROW(TFileStream(name, fmOpenRead | fmShareDenyNone));
  }
  EXPECT_THROW(TFileStream(dir.File("missing"), fmOpenRead), EFOpenError);
  EXPECT_TRUE(DeleteFile(name));
  EXPECT_FALSE(FileExists(name));
}

TEST(MemoryStream, SmallerCapacityDropsTheBytesPastIt) {
  TMemoryStream s;
  s.SetSize(100);
  s.SetCapacity(0);
  EXPECT_EQ(s.Size(), 0);
  s.SetPosition(0);
  EXPECT_EQ(s.Read(nullptr, 10), 0);
  EXPECT_THROW(s.SetCapacity(-1), EWriteError);
}

TEST(MemoryStream, PositionsThatOverflowAreRefused) {
  TMemoryStream s;
  s.WriteUInt32(1);
  // A position may lie far past the end; the size stays 4 until a write succeeds.
  s.SetPosition(INT64_MAX - 2);
  uint8_t b[8] = {};
  EXPECT_EQ(s.Write(b, 8), 0);  // its end does not fit in a position
  EXPECT_THROW(s.WriteBuffer(b, 8), EWriteError);
  EXPECT_EQ(s.Size(), 4);
  EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), -1);
  EXPECT_EQ(s.Position(), INT64_MAX - 2);
  EXPECT_THROW(s.SetSize(INT64_MAX), EOutOfMemory);
  EXPECT_EQ(s.Size(), 4);
}
