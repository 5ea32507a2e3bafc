#include "core/CompactHeap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace kv;

namespace {

bool Resident(const void* aAddress) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  if (::mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aAddress) & ~(page - 1)), page, &in) != 0)
    return false;
  return (in & 1) != 0;
}

struct Block {
  void* at;
  size_t size;
  unsigned char fill;
};

}  // namespace

// Blocks of every size class keep their bytes apart, are aligned for any
// object, share pages, and an emptied page goes back to the system.
TEST(CompactHeap, BlocksKeepTheirBytesShareAndGiveBackPages) {
  TCompactHeap heap;
  std::vector<Block> blocks;
  for (size_t size : {1u, 8u, 16u, 17u, 96u, 100u, 144u, 1408u, 2032u})
    for (int i = 0; i < 40; ++i) {
      void* at = heap.Alloc(size);
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % alignof(std::max_align_t), 0u) << size;
      const auto fill = static_cast<unsigned char>(blocks.size());
      std::memset(at, fill, size);
      blocks.push_back({at, size, fill});
    }
  // Forty 96-byte blocks share a page with room to spare.
  EXPECT_LE(heap.Pages(), 2u + 2 + 1 + 1 + 1 + 1 + 2 + 20 + 40);
  // Every other block freed, then made again: nothing overlaps.
  for (size_t i = 0; i < blocks.size(); i += 2) heap.Free(blocks[i].at, blocks[i].size);
  for (size_t i = 0; i < blocks.size(); i += 2) {
    blocks[i].at = heap.Alloc(blocks[i].size);
    std::memset(blocks[i].at, blocks[i].fill, blocks[i].size);
  }
  for (const Block& b : blocks) {
    const auto* bytes = static_cast<const unsigned char*>(b.at);
    for (size_t k = 0; k < b.size; ++k) ASSERT_EQ(bytes[k], b.fill) << b.size;
  }
  const void* sample = blocks.front().at;
  for (const Block& b : blocks) heap.Free(b.at, b.size);
  EXPECT_EQ(heap.Pages(), 0u);
  EXPECT_FALSE(Resident(sample));
}

// Blocks past the largest class come from operator new and go back there.
TEST(CompactHeap, LargeBlocksAreLeftToOperatorNew) {
  TCompactHeap heap;
  void* large = heap.Alloc(TCompactHeap::kMaxBlock + 1);
  std::memset(large, 1, TCompactHeap::kMaxBlock + 1);
  EXPECT_EQ(heap.Pages(), 0u);
  heap.Free(large, TCompactHeap::kMaxBlock + 1);
}

// Several threads making and freeing blocks at once each find theirs intact.
TEST(CompactHeap, ThreadsShareIt) {
  TCompactHeap heap;
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&heap, &bad, t] {
      std::vector<void*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) {
          void* at = heap.Alloc(48 + 16 * static_cast<size_t>(i % 4));
          std::memset(at, t + 1, 48);
          mine.push_back(at);
        }
        for (size_t i = 0; i < mine.size(); ++i) {
          if (static_cast<unsigned char*>(mine[i])[47] != t + 1) ++bad[static_cast<size_t>(t)];
          heap.Free(mine[i], 48 + 16 * (i % 4));
        }
        mine.clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  EXPECT_EQ(heap.Pages(), 0u);
}

namespace {

struct Part {
  KV_COMPACT_NEW
  virtual ~Part() = default;
  int value = 1;
};
struct LargerPart : Part {
  char more[200] = {};
};

}  // namespace

// A class marked for the compact heap, and those derived from it, are made
// there, and deleting through the base gives back the derived size.
TEST(CompactHeap, MarkedClassesAndSharedObjectsLiveThere) {
  const size_t before = CompactHeap().Pages();
  std::vector<std::unique_ptr<Part>> parts;
  for (int i = 0; i < 30; ++i) parts.push_back(i % 2 ? std::make_unique<LargerPart>() : std::make_unique<Part>());
  auto shared = std::allocate_shared<LargerPart>(TCompactAllocator<LargerPart>());
  EXPECT_GT(CompactHeap().Pages(), before);
  parts.clear();
  shared.reset();
  EXPECT_EQ(CompactHeap().Pages(), before);
}
