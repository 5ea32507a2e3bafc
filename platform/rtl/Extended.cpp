#include "platform/rtl/Extended.h"

#include <cmath>
#include <limits>

namespace kv {
namespace {

constexpr int kBias = 16383;
constexpr uint16_t kMaxBiasedExponent = 0x7FFF;
constexpr uint64_t kIntegerBit = 0x8000000000000000ull;
constexpr uint64_t kQuietNaN = 0xC000000000000000ull;
constexpr long double kTwo64 = 18446744073709551616.0L;

void Store(uint8_t out[10], uint64_t mantissa, uint16_t signExponent) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(mantissa >> (8 * i));
  out[8] = static_cast<uint8_t>(signExponent);
  out[9] = static_cast<uint8_t>(signExponent >> 8);
}

// A non-negative long double rounded to the nearest integer (ties to even);
// carry when that reaches 2^64.
uint64_t RoundToU64(long double m, bool& carry) {
  const long double r = std::nearbyint(m);
  carry = r >= kTwo64;
  return carry ? kIntegerBit : static_cast<uint64_t>(r);
}

}  // namespace

void ExtendedToBytes(Extended value, uint8_t out[10]) {
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  if (std::isnan(value)) return Store(out, kQuietNaN, sign | kMaxBiasedExponent);
  if (std::isinf(value)) return Store(out, kIntegerBit, sign | kMaxBiasedExponent);
  if (value == 0) return Store(out, 0, sign);

  int e = 0;
  const long double m = std::frexp(std::fabs(value), &e);  // value = m * 2^e, m in [0.5, 1)
  int biased = e - 1 + kBias;                              // the integer bit stands for 2^(e-1)
  bool carry = false;
  uint64_t mantissa;
  if (biased >= 1) {
    mantissa = RoundToU64(std::ldexp(m, 64), carry);
    if (carry) ++biased;
  } else {
    // Denormal of the 10-byte format: exponent field 0 stands for 2^(1 - bias).
    const int shift = 63 + biased;
    if (shift < 0) return Store(out, 0, sign);  // below the smallest denormal
    mantissa = RoundToU64(std::ldexp(m, shift), carry);
    biased = (mantissa & kIntegerBit) != 0 ? 1 : 0;  // rounded up into the smallest normal
  }
  if (biased >= kMaxBiasedExponent) return Store(out, kIntegerBit, sign | kMaxBiasedExponent);
  Store(out, mantissa, static_cast<uint16_t>(sign | biased));
}

Extended BytesToExtended(const uint8_t in[10]) {
  uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i) mantissa |= static_cast<uint64_t>(in[i]) << (8 * i);
  const uint16_t signExponent = static_cast<uint16_t>(in[8] | (in[9] << 8));
  const bool negative = (signExponent & 0x8000) != 0;
  const int biased = signExponent & kMaxBiasedExponent;
  long double v;
  if (biased == kMaxBiasedExponent) {
    if ((mantissa & ~kIntegerBit) == 0) v = std::numeric_limits<long double>::infinity();
    else v = std::numeric_limits<long double>::quiet_NaN();
  } else {
    // mantissa * 2^(exponent - bias - 63); denormals use the exponent 1.
    v = std::ldexp(static_cast<long double>(mantissa), (biased == 0 ? 1 : biased) - kBias - 63);
  }
  return negative ? -v : v;
}

}  // namespace kv
