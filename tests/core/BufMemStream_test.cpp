#include "core/BufMemStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"
#include "tests/support/TestSupport.h"

using namespace kv;

TEST(BufMemStream, ReadsButNeverChangesTheBlock) {
  char block[7] = "abcdef";
  {
    TBufMemStream s(block, 6);
    EXPECT_FALSE(s.IsGlobal());
    EXPECT_FALSE(s.OwnsBuffer());
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Seek(2, soBeginning), 2);
    char buf[8];
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");

    s.SetPosition(0);
    EXPECT_EQ(s.Write("XYZ", 3), 0);
    EXPECT_THROW(s.WriteBuffer("XYZ", 3), EWriteError);
    s.SetSize(100);
    s.SetSize(0);
    s.Clear();
    s.SetCapacity(1000);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Memory(), block);
  }
  // The block outlives the stream untouched.
  EXPECT_STREQ(block, "abcdef");
}

TEST(BufMemStream, FreesAnOwnedBlock) {
  // AddressSanitizer aborts on a block freed with the wrong allocator, and
  // LeakSanitizer reports one that was not freed.
  {
    TBufMemStream s(std::malloc(8), 8);
    s.SetOwnsBuffer(true);
    EXPECT_TRUE(s.OwnsBuffer());
  }
  {
    TBufMemStream s(GlobalAllocPtr(8), 8);
    s.SetOwnsBuffer(true);
    s.SetIsGlobal(true);
    EXPECT_GE(GlobalSizePtr(s.Memory()), 8u);
  }
}
