/*
 * Sends writes through Guarded, which receives aLock; the inner base write is therefore told not
 * to lock.
 */
#include "client/ByteReaderClient.h"

namespace kv {

bool TByteReaderClient::Write(const void* aBuffer, int32_t aCount, bool aLock) {
  return Guarded(aBuffer, aCount, aLock, true,
                 [this](const uint8_t* p, int32_t n) { return TByteReader::Write(p, n, false); });
}

}  // namespace kv
