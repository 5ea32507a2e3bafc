#pragma once
// Movable global memory of the platform, as memory streams and share
// descriptors use it: blocks that know their own size, so that a block can be
// handed from one owner to another and freed there.
#include <cstddef>

namespace kv {

// Allocates a block of at least `size` bytes (contents undefined); raises
// EOutOfMemory when the allocator fails. A size of 0 gives a valid block.
void* GlobalAllocPtr(size_t size);
// Grows or shrinks a block, keeping its bytes; nullptr behaves as allocation.
void* GlobalReallocPtr(void* p, size_t size);
// Frees a block; nullptr is ignored.
void GlobalFreePtr(void* p);
// The usable size of a block (at least what was asked for); 0 for nullptr.
size_t GlobalSizePtr(const void* p);

}  // namespace kv
