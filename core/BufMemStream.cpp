/*
 * Presents an existing block through the memory stream interface and keeps it fixed: writing,
 * resizing and clearing have no effect here, and Realloc answers with the present block and
 * capacity.
 */
#include "core/BufMemStream.h"

#include <algorithm>
#include <cstdlib>

#include "platform/rtl/GlobalHeap.h"

namespace kv {

TCustomBufMemStream::TCustomBufMemStream(void* memory, int64_t size) {
  // A null block counts as empty whatever size is passed.
  size = memory ? std::max<int64_t>(size, 0) : 0;
  SetPointer(memory, size);
  SetCapacityField(size);
}

TCustomBufMemStream::~TCustomBufMemStream() {
  if (ownsBuffer_) {
    if (isGlobal_) GlobalFreePtr(memory_);
    else std::free(memory_);
  }
  // Detach, so that the memory stream's own clean-up finds nothing to free.
  SetPointer(nullptr, 0);
  SetCapacityField(0);
}

int64_t TCustomBufMemStream::Write(const void*, int64_t) { return 0; }

void TCustomBufMemStream::SetSize(int64_t) {}

void TCustomBufMemStream::Clear() {}

void* TCustomBufMemStream::Realloc(int64_t& newCapacity) {
  newCapacity = Capacity();
  return memory_;
}

}  // namespace kv
