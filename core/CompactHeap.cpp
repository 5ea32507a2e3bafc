/*
 * Serves small blocks from pages that each hold a single size class, and passes larger requests to
 * operator new. Alloc takes from the first listed page of the class, and Free finds the page again
 * from the block's address. A page that empties gives its memory back and waits in spare_ for any
 * class. One lock guards the lists, the spares and the page headers. Free needs the size given to
 * Alloc, since it chooses the same route and class from it.
 */
#include "core/CompactHeap.h"

#include <sys/mman.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define KV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KV_POISON(p, n) ((void)(p), (void)(n))
#define KV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kv {

// At the start of each page in use; its blocks follow.
struct TCompactHeap::Page {
  Page* next = nullptr;  // in its class's list of pages with room
  Page* prev = nullptr;
  void* free = nullptr;  // freed blocks, each holding the next
  uint16_t cls = 0;
  uint16_t used = 0;
  uint16_t made = 0;  // blocks taken from the untouched end so far
  uint16_t capacity = 0;
  // True while the page is in its class's list. A full page is in no list.
  bool listed = false;
};

TCompactHeap::~TCompactHeap() {
  for (void* chunk : chunks_) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(chunk, kChunk);
#endif
    ::munmap(chunk, kChunk);
  }
}

void* TCompactHeap::Alloc(std::size_t aSize) {
  if (aSize > kMaxBlock) return ::operator new(aSize);
  // Sizes round up to whole grains: were kGrain 16, 17 bytes would give (17 + 15) / 16 = 2, a
  // block of 32. A request for 0 bytes takes one grain, so it too gets a block of its own.
  const std::size_t cls = aSize == 0 ? 1 : (aSize + kGrain - 1) / kGrain;
  const std::size_t size = cls * kGrain;
  std::lock_guard guard(lock_);
  Page* page = room_[cls] ? room_[cls] : NewPage(cls);
  char* block;
  if (page->free) {
    block = static_cast<char*>(page->free);
    // The link to the next free block lies in this block's first bytes, so the poison must go
    // before it is read.
    KV_UNPOISON(block, size);
    page->free = *reinterpret_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(page) + kHeader + page->made * size;
    ++page->made;
  }
  // A page leaves the list with its last block, so the head of a list has room and Alloc need not
  // search.
  if (++page->used == page->capacity) Unlink(page);
  return block;
}

void TCompactHeap::Free(void* aBlock, std::size_t aSize) noexcept {
  if (!aBlock) return;
  if (aSize > kMaxBlock) {
    ::operator delete(aBlock);
    return;
  }
  const std::size_t size = (aSize == 0 ? 1 : (aSize + kGrain - 1) / kGrain) * kGrain;
  // Clearing the low address bits leads from a block to its page header, which requires pages to
  // start at multiples of kPage.
  Page* page = reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(aBlock) & ~(kPage - 1));
  std::lock_guard guard(lock_);
  *static_cast<void**>(aBlock) = page->free;
  page->free = aBlock;
  // Poisoning comes after the link is stored, as that store writes into the block.
  KV_POISON(aBlock, size);
  if (--page->used > 0) {
    // The page was full until now, so it rejoins its list and can serve Alloc again.
    if (!page->listed) Link(page);
    return;
  }
  // Empty: back to the system, kept mapped for a later page.
  if (page->listed) Unlink(page);
  --pages_;
  // The next user may cut the page into another block size, so no poison from the old blocks may
  // remain.
  KV_UNPOISON(page, kPage);
  ::madvise(page, kPage, MADV_DONTNEED);
  spare_.push_back(page);
}

std::size_t TCompactHeap::Pages() {
  std::lock_guard guard(lock_);
  return pages_;
}

TCompactHeap::Page* TCompactHeap::NewPage(std::size_t aClass) {
  static_assert(sizeof(Page) <= kHeader && kHeader % kGrain == 0);
  if (spare_.empty()) {
    void* chunk = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // Objects here hold the only pointers to some heap blocks.
    __lsan_register_root_region(chunk, kChunk);
#endif
    chunks_.push_back(chunk);
    // Pushed from the highest address down, so that taking from the back hands pages out in rising
    // order.
    for (std::size_t i = kChunk / kPage; i-- > 0;) spare_.push_back(static_cast<char*>(chunk) + i * kPage);
  }
  // A spare page's old header was discarded with its memory, so a fresh one is built in place,
  // with no free blocks and none made.
  Page* page = new (spare_.back()) Page;
  spare_.pop_back();
  ++pages_;
  page->cls = static_cast<uint16_t>(aClass);
  page->capacity = static_cast<uint16_t>((kPage - kHeader) / (aClass * kGrain));
  Link(page);
  return page;
}

// Puts the page at the front of its class's list, so it is the next one Alloc uses. The caller
// holds lock_, as for Unlink.
void TCompactHeap::Link(Page* aPage) {
  aPage->prev = nullptr;
  aPage->next = room_[aPage->cls];
  if (aPage->next) aPage->next->prev = aPage;
  room_[aPage->cls] = aPage;
  aPage->listed = true;
}

void TCompactHeap::Unlink(Page* aPage) {
  if (aPage->prev) aPage->prev->next = aPage->next;
  else room_[aPage->cls] = aPage->next;
  if (aPage->next) aPage->next->prev = aPage->prev;
  aPage->next = aPage->prev = nullptr;
  aPage->listed = false;
}

TCompactHeap& CompactHeap() {
  // Never destroyed: objects on it may go during the process's exit.
  static TCompactHeap* heap = new TCompactHeap;
  return *heap;
}

}  // namespace kv
