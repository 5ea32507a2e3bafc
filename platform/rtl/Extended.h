#pragma once
// The 10-byte extended float of the wire: sign and 15-bit exponent in the
// last two bytes, a 64-bit mantissa with an explicit integer bit in the first
// eight, little-endian. The codec is portable: it does not depend on the
// host's long double layout.
#include <cstdint>

namespace kv {

using Extended = long double;

void ExtendedToBytes(Extended value, uint8_t out[10]);
Extended BytesToExtended(const uint8_t in[10]);

}  // namespace kv
