#pragma once
// Long-lived small objects (a connection's user and its parts) made apart
// from the allocator's arenas. Made among the short-lived blocks of busy
// requests, each would keep a page of freed memory resident long after a
// burst; here they share pages of their own, and a page whose blocks are all
// freed goes back to the system at once.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kv {

class TCompactHeap {
public:
  // Blocks larger than this come from operator new.
  static constexpr std::size_t kMaxBlock = 2032;

  TCompactHeap() = default;
  // Gives its pages back; every block must have been freed.
  ~TCompactHeap();
  TCompactHeap(const TCompactHeap&) = delete;
  TCompactHeap& operator=(const TCompactHeap&) = delete;

  // A block of at least aSize bytes, aligned for any object.
  void* Alloc(std::size_t aSize);
  // Frees a block Alloc gave for the same aSize.
  void Free(void* aBlock, std::size_t aSize) noexcept;
  // Pages holding blocks now.
  std::size_t Pages();

private:
  struct Page;
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kChunk = 16 * kPage;  // mapped at a time
  static constexpr std::size_t kHeader = 48;         // a page's own record
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kClasses = kMaxBlock / kGrain + 1;

  // The caller holds the lock.
  Page* NewPage(std::size_t aClass);
  void Link(Page* aPage);
  void Unlink(Page* aPage);

  std::mutex lock_;
  Page* room_[kClasses] = {};  // pages with room, by size class
  std::vector<void*> spare_;   // unused pages, given back to the system
  std::vector<void*> chunks_;  // every mapping
  std::size_t pages_ = 0;
};

// The process's compact heap.
TCompactHeap& CompactHeap();

template <class T>
struct TCompactAllocator {
  using value_type = T;
  TCompactAllocator() = default;
  template <class U>
  TCompactAllocator(const TCompactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(CompactHeap().Alloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { CompactHeap().Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TCompactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kv

// In a class body: its objects, and those of the classes derived from it,
// are made on the process's compact heap.
#define KV_COMPACT_NEW                                                                                \
  static void* operator new(std::size_t aSize) { return ::kv::CompactHeap().Alloc(aSize); }           \
  static void operator delete(void* aBlock, std::size_t aSize) noexcept {                             \
    ::kv::CompactHeap().Free(aBlock, aSize);                                                          \
  }
