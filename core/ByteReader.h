#pragma once
// The frame reader: each frame is a 4-byte little-endian length that counts
// itself, then the payload. A frame may arrive in any number of chunks and a
// chunk may hold several frames.
#include "core/VirtualReader.h"

namespace kv {

class TByteReader : public TkvVirtualReader {
public:
  std::string ClassName() const override { return "TByteReader"; }
  // False (and the reader stopped) on a payload length of 0 or less, one
  // above the maximum, or any failure while assembling.
  bool Write(const void* aBuffer, int32_t aCount, bool aLock) override;

private:
  bool WriteChunk(const uint8_t* p, int32_t n);
};

}  // namespace kv
