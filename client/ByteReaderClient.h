#pragma once
// The client's frame reader: reassembles the server's length-prefixed frames
// from the chunks the engine reads and hands each payload to the engine.
// It grows its buffer as bytes arrive and refuses payloads above its maximum.
#include <cstdint>

#include "core/ByteReader.h"

namespace kv {

// Largest reply payload a client takes by default (1 GiB).
inline constexpr int32_t DefaultMaxReplySize = 1 << 30;

class TByteReaderClient : public TByteReader {
public:
  TByteReaderClient() { SetMaximum(DefaultMaxReplySize); }
  std::string ClassName() const override { return "TByteReaderClient"; }
  // As the frame reader, and Busy() while it runs.
  bool Write(const void* aBuffer, int32_t aCount, bool aLock) override;
};

}  // namespace kv
