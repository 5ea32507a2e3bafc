/*
 * Allocates, copies and frees global blocks, and describes a block by a descriptor that is itself
 * such a block. Copying a descriptor copies the pointer and not the memory, so several descriptors
 * can name one block and gFreeShareMem may be called on just one of them.
 */
#include "core/GlobalMemory.h"

#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"

namespace kv {

void gGetmem(void*& p, int64_t size) {
  // Checked before the cast, which would turn -1 into the largest size_t.
  if (size < 0) throw EOutOfMemory("Out of memory");
  p = GlobalAllocPtr(static_cast<size_t>(size));
}

void gGetmem(void*& p, const void* source, int64_t size) {
  gGetmem(p, size);
  if (size > 0) std::memcpy(p, source, static_cast<size_t>(size));
}

void gFreemem(void*& p) {
  GlobalFreePtr(p);
  p = nullptr;
}

namespace {

TShareDescriptor* NewDescriptor() {
  void* p;
  gGetmem(p, sizeof(TShareDescriptor));
  return static_cast<TShareDescriptor*>(p);
}

}  // namespace

TShareDescriptor* gGetShareMem(void* p, int32_t size) {
  TShareDescriptor* d = NewDescriptor();
  *d = TShareDescriptor{p, size, 0};
  return d;
}

void gReadSharemem(const TShareDescriptor* descriptor, void*& p, int32_t& size) {
  p = descriptor->Memory;
  size = descriptor->Size;
}

void gCopyShareMem(const TShareDescriptor* source, TShareDescriptor* dest) {
  *dest = source ? *source : TShareDescriptor{nullptr, 0, 0};
}

TShareDescriptor* gCopyShareMem(const TShareDescriptor* source) {
  TShareDescriptor* d = NewDescriptor();
  gCopyShareMem(source, d);
  return d;
}

void gFreeShareMem(TShareDescriptor* descriptor) {
  if (!descriptor) return;
  // Read out now, because the descriptor is freed before the memory it names.
  void* memory = descriptor->Memory;
  void* block = descriptor;
  gFreemem(block);
  gFreemem(memory);
}

}  // namespace kv
