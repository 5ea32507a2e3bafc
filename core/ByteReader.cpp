/*
 * Cuts incoming bytes into frames with Expected as the state: at 0 the length word is still being
 * gathered in the buffer, otherwise bytes go to FeedPayload, which reports how many it took.
 */
#include "core/ByteReader.h"

namespace kv {

bool TByteReader::Write(const void* aBuffer, int32_t aCount, bool aLock) {
  return Guarded(aBuffer, aCount, aLock, false, [this](const uint8_t* p, int32_t n) { return WriteChunk(p, n); });
}

bool TByteReader::WriteChunk(const uint8_t* p, int32_t n) {
  while (n > 0) {
    if (Expected() == 0) {
      // The length word comes first, possibly over several chunks.
      const int32_t need = 4 - static_cast<int32_t>(Buffer().Size());
      if (n < need) {
        Append(p, n);
        return true;
      }
      Append(p, need);
      p += need;
      n -= need;
      const uint8_t* w = Buffer().MemoryView();
      const uint32_t word = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
      // The word counts its own 4 bytes, so 10 leaves a payload of 6. Subtracting in 64 bits keeps
      // the lowest 32-bit value from overflowing.
      const int64_t length = int64_t(static_cast<int32_t>(word)) - 4;
      EmptyBuffer();
      if (length <= 0 || OverMaximum(length)) return false;
      SetExpected(static_cast<int32_t>(length));
      continue;
    }
    bool ok = true;
    const int32_t used = FeedPayload(p, n, ok);
    if (!ok) return false;
    p += used;
    n -= used;
  }
  return true;
}

}  // namespace kv
