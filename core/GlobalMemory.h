#pragma once
// Global memory blocks and share descriptors: the blocks memory streams keep
// their bytes in, so that a block can change owner (between modules of the
// process) without a copy.
#include <cstdint>

namespace kv {

// Allocates a global block of size bytes (GlobalAllocPtr); raises
// EOutOfMemory when it cannot (also for a negative size).
void gGetmem(void*& p, int64_t size);
// The same, filled with a copy of size bytes of source.
void gGetmem(void*& p, const void* source, int64_t size);
// Frees a global block (nullptr is ignored) and sets p to nullptr.
void gFreemem(void*& p);

// A share descriptor: memory, size and tag of a block handed to a new owner.
// It never leaves the process, so it holds a real pointer (16 bytes on a
// 64-bit process) in the field order of the classic 12-byte form. Descriptors
// are themselves global blocks.
struct TShareDescriptor {
  void* Memory;
  int32_t Size;
  int32_t Tag;
};

// A new descriptor holding p and size (tag 0).
TShareDescriptor* gGetShareMem(void* p, int32_t size);
void gReadSharemem(const TShareDescriptor* descriptor, void*& p, int32_t& size);
// Copies the descriptor's fields (zeros when source is nullptr).
void gCopyShareMem(const TShareDescriptor* source, TShareDescriptor* dest);
// A new descriptor holding a copy of source.
TShareDescriptor* gCopyShareMem(const TShareDescriptor* source);
// Frees the descriptor, then its memory when that is not nullptr.
void gFreeShareMem(TShareDescriptor* descriptor);

}  // namespace kv
