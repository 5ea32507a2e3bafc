/*
 * Hands blocks of global memory from one stream to another without copying them. The giving stream
 * writes pointer, size and tag into a descriptor and lets go of the block; the receiving one takes
 * them over in Reset, which also frees the descriptor. While attached_ is set, the stream neither
 * resizes its block nor frees it on destruction.
 */
#include "core/SharedMemStream.h"

#include <limits>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/GlobalHeap.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TgStream::TgStream(TShareDescriptor* descriptor) {
  attached_ = true;
  Reset(descriptor, -1);
}

TgStream::~TgStream() {
  if (attached_) Detach();
}

std::unique_ptr<TgStream> TgStream::NewG() { return std::make_unique<TgStream>(); }

// Forgets the block without freeing it, so someone else must hold the pointer by then or own the
// block.
void TgStream::Detach() {
  SetPointer(nullptr, 0);
  SetCapacityField(0);
  position_ = 0;
}

void TgStream::Reset(void* p, int64_t size) {
  inReset_ = true;
  TScopeExit inReset([this] { inReset_ = false; });

  void* memory = p;
  // A negative size marks p as a descriptor; a null p then gives an empty stream.
  auto* descriptor = size < 0 ? static_cast<TShareDescriptor*>(p) : nullptr;
  if (descriptor) {
    memory = descriptor->Memory;
    size = descriptor->Size;
  }
  if (!memory || size < 0) size = 0;
  const int64_t capacity = static_cast<int64_t>(GlobalSizePtr(memory));
  if (size > capacity) throw EInvalidOperation("Invalid global memory block");
  if (descriptor) {
    tag_ = descriptor->Tag;
    void* block = descriptor;
    // Freed only after the size check, so when that throws, the descriptor and its block are still
    // the caller's.
    gFreemem(block);
  }

  // Setting the block already held must skip this, since Clear would free the very memory
  // installed below.
  if (memory != memory_) {
    if (attached_) Detach();
    else Clear();
  }
  SetPointer(memory, size);
  SetCapacityField(capacity);
  position_ = 0;
}

int32_t TgStream::SharedSize() const {
  if (size_ > std::numeric_limits<int32_t>::max()) throw EStreamError("Stream too large to share");
  return static_cast<int32_t>(size_);
}

int32_t TgStream::ShareMem(void*& p, bool detach) {
  int32_t size = SharedSize();
  p = memory_;
  if (detach) Detach();
  return size;
}

TShareDescriptor* TgStream::ShareMem(bool flag) {
  SharedSize();  // refuse before allocating
  TShareDescriptor* d = gGetShareMem(nullptr, 0);
  SaveSharemem(d, flag);
  return d;
}

void TgStream::SaveSharemem(TShareDescriptor* descriptor, bool) {
  descriptor->Size = SharedSize();
  descriptor->Memory = memory_;
  descriptor->Tag = tag_;
  Detach();
}

void TgStream::SetSize(int64_t newSize) {
  if (!attached_) TMemoryStream::SetSize(newSize);
}

void* TgStream::Realloc(int64_t& newCapacity) {
  if (attached_) {
    // Reports the unchanged capacity, so the caller does not take the block as grown.
    newCapacity = Capacity();
    return memory_;
  }
  return TMemoryStream::Realloc(newCapacity);
}

}  // namespace kv
