/*
 * Hands out malloc blocks that carry their size and a mark in a header just before the caller's
 * bytes. Callers hold the address after the header; HeaderOf steps back to it and checks the mark
 * before resizing, sizing or freeing.
 */
#include "platform/rtl/GlobalHeap.h"

#include <cstdint>
#include <cstdlib>

#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

// Each block carries its size in a header in front of the caller's bytes; the
// header keeps the caller's bytes 16-byte aligned.
struct alignas(16) BlockHeader {
  size_t size;
  size_t magic;
};
constexpr size_t kMagic = 0x4B564D454D424C4BULL;

// p must be the exact address an allocation returned and not null, since the bytes before it are
// read.
BlockHeader* HeaderOf(const void* p) {
  auto* h = reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BlockHeader));
  if (h->magic != kMagic) throw EInvalidOperation("Invalid global memory block");
  return h;
}

}  // namespace

void* GlobalAllocPtr(size_t size) {
  // Keeps the sum with the header from wrapping to a small allocation.
  if (size > SIZE_MAX - sizeof(BlockHeader)) throw EOutOfMemory("Out of memory");
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) throw EOutOfMemory("Out of memory");
  h->size = size;
  h->magic = kMagic;
  return h + 1;
}

void* GlobalReallocPtr(void* p, size_t size) {
  if (!p) return GlobalAllocPtr(size);
  if (size > SIZE_MAX - sizeof(BlockHeader)) throw EOutOfMemory("Out of memory");
  BlockHeader* h = HeaderOf(p);
  auto* n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  // When realloc fails the old block is still valid and stays with the caller.
  if (!n) throw EOutOfMemory("Out of memory");
  n->size = size;
  return n + 1;
}

void GlobalFreePtr(void* p) {
  if (!p) return;
  BlockHeader* h = HeaderOf(p);
  // Cleared first, so the memory does not go back to the allocator with a valid mark.
  h->magic = 0;
  std::free(h);
}

size_t GlobalSizePtr(const void* p) { return p ? HeaderOf(p)->size : 0; }

}  // namespace kv
