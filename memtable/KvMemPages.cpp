#include "memtable/KvMemPages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "memtable/KvMemField.h"
#include "memtable/KvMemSlots.h"

namespace kv {

namespace {

// Pages grow from a small first one, so that a small table stays small.
constexpr size_t FirstPageSize = size_t{64} << 10;
constexpr size_t LargestPageSize = size_t{4} << 20;
// Larger blocks are not worth a page's tail.
constexpr size_t LargestPagedBlock = size_t{16} << 10;

}  // namespace

char* TKvMemPages::Alloc(size_t size) {
  size = std::max<size_t>(size, 1);
  if (size > LargestPagedBlock) return AllocSlotBlock(size);
  const size_t step = (size + 15) & ~size_t{15};  // the next block stays 8 past a 16-byte boundary
  if (step > left_) {
    const size_t pageSize = std::max(nextPageSize_, FirstPageSize);
    nextPageSize_ = std::min(pageSize * 2, LargestPageSize);
    void* page;
    if (pageSize >= THugeMapping::kHugePage && THugeMapping::Available()) {
      // A large load's pages: written once each, where a fault per 4 KiB
      // page would cost more than the writing (core/HugeMapping.h).
      hugePages_.emplace_back(pageSize);
      page = hugePages_.back().Data();
    } else {
      // From the heap, which keeps the memory of the last load for the next.
      page = std::calloc(pageSize, 1);
      if (page == nullptr) throw std::bad_alloc();
      pages_.push_back(page);
    }
    // The first block sits 8 past the first 16-byte boundary.
    const size_t skip = 8 + (16 - reinterpret_cast<uintptr_t>(page) % 16) % 16;
    next_ = static_cast<char*>(page) + skip;
    left_ = pageSize - skip;
  }
  char* block = next_;
  next_ += step;
  left_ -= std::min(step, left_);
  return block;
}

TKvMemRecord* TKvMemPages::NewRecord() {
  auto* r = new (Alloc(sizeof(TKvMemRecord))) TKvMemRecord();
  r->Paged = true;
  return r;
}

void TKvMemPages::Clear() {
  for (void* p : pages_) std::free(p);
  pages_.clear();
  hugePages_.clear();
  nextPageSize_ = 0;
  next_ = nullptr;
  left_ = 0;
}

}  // namespace kv
