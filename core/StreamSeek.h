#pragma once
// Seek arithmetic shared by the core's stream adapters.
#include <algorithm>
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

// The position a Seek(offset, origin) names, given the current position and the size.
inline int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  if (origin == soCurrent) return position + offset;
  if (origin == soEnd) return size + offset;
  return offset;
}

// The same, kept within 0..size.
inline int64_t ClampedSeekTarget(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  return std::clamp<int64_t>(SeekTarget(offset, origin, position, size), 0, size);
}

}  // namespace kv
