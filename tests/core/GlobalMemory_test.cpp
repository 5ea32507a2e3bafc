/*
 * Checks helpers that allocate blocks on the global heap and wrap them in small descriptors
 * holding pointer, size and tag.
 */
#include "core/GlobalMemory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"

using namespace kv;

TEST(GlobalMemory, BlocksAreGlobalHeapBlocks) {
  void* p = nullptr;
  gGetmem(p, "hello", 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
  // At least 5, as the heap may round a block up.
  EXPECT_GE(GlobalSizePtr(p), 5u);
  gFreemem(p);
  EXPECT_EQ(p, nullptr);
  gFreemem(p);  // nil is ignored
  EXPECT_THROW(gGetmem(p, -1), EOutOfMemory);
}

TEST(GlobalMemory, ShareDescriptors) {
  void* mem;
  gGetmem(mem, "data", 4);
  TShareDescriptor* d = gGetShareMem(mem, 4);
  void* p = nullptr;
  int32_t size = 0;
  gReadSharemem(d, p, size);
  EXPECT_EQ(p, mem);
  EXPECT_EQ(size, 4);

  d->Tag = 9;
  TShareDescriptor* copy = gCopyShareMem(d);
  // The copy shares the memory block and does not duplicate it, so only one of the two descriptors
  // may free it.
  EXPECT_EQ(copy->Memory, mem);
  EXPECT_EQ(copy->Size, 4);
  EXPECT_EQ(copy->Tag, 9);
  // A null source blanks the copy, which takes away its hold on the shared block before both are
  // freed.
  gCopyShareMem(nullptr, copy);
  EXPECT_EQ(copy->Memory, nullptr);
  EXPECT_EQ(copy->Size, 0);
  EXPECT_EQ(copy->Tag, 0);

  gFreeShareMem(copy);  // nil memory: only the descriptor goes
  gFreeShareMem(d);     // the descriptor and its memory
  gFreeShareMem(nullptr);
}
