#pragma once
// Pages of a memory table's loaded records: a load takes its records, their
// buffers and the blocks of their texts and blobs from a few large zeroed
// pages instead of one heap block each, and the pages go back together when
// the table's records are cleared. The small first pages come from the heap,
// the large ones of a large load from mappings of huge pages where the
// system has them (core/HugeMapping.h).
//
// A block carved from a page sits 8 bytes past a 16-byte boundary, while
// heap blocks (AllocSlotBlock) are 16-byte aligned: FreeSlotBlock leaves a
// paged block alone, so a loaded record can be edited, emptied or deleted
// like any other (its new blocks come from the heap) and its old paged
// blocks stay until the pages go.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/HugeMapping.h"

namespace kv {

struct TKvMemRecord;

// True for a block that a page holds (never freed on its own).
inline bool IsPagedBlock(const void* block) { return (reinterpret_cast<uintptr_t>(block) & 15u) == 8u; }

class TKvMemPages {
public:
  TKvMemPages() = default;
  ~TKvMemPages() { Clear(); }
  TKvMemPages(const TKvMemPages&) = delete;
  TKvMemPages& operator=(const TKvMemPages&) = delete;

  // A zero-filled block of `size` bytes (at least one). Large blocks come
  // from the heap (freed one by one as usual), the others from a page.
  char* Alloc(size_t size);
  // A new record in a page, flagged Paged.
  TKvMemRecord* NewRecord();
  // Gives every page back; the blocks and records they held must be gone.
  void Clear();

private:
  std::vector<void*> pages_;           // from the heap
  std::vector<THugeMapping> hugePages_;  // the large ones, in huge pages where the system has them
  size_t nextPageSize_ = 0;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace kv
