/*
 * Both conversions gather remainders from the lowest digit up and reverse them at the end;
 * RadixStr first parses the whole source into a non-negative 64-bit value, with dest as its
 * upper-cased working copy.
 */
#include "core/Radix.h"

#include <algorithm>
#include <limits>

namespace kv {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool ValidBase(int32_t base) { return base >= 2 && base <= 36; }

// The digit value of an upper-cased character, or 36 when it is none.
int DigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

int32_t RadixStr(std::string_view source, int32_t fromRadix, std::string& dest, int32_t toRadix, int32_t& errorPos) {
  // Compared before taking the absolute value, which would overflow for INT32_MIN.
  if (fromRadix < -36 || fromRadix > 36 || !ValidBase(fromRadix < 0 ? -fromRadix : fromRadix) || !ValidBase(toRadix)) {
    errorPos = -1;
    return 0;
  }
  const int64_t base = fromRadix < 0 ? -fromRadix : fromRadix;
  dest.resize(source.size());
  std::transform(source.begin(), source.end(), dest.begin(), Upper);

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (size_t i = 0; i < dest.size(); ++i) {
    int digit = DigitOf(dest[i]);
    // The limit is tested before multiplying, since signed overflow is undefined. In base 10 a
    // value of 922337203685477580 still takes the digit 7, but 8 lowers the bound to
    // 922337203685477579 and is refused. A character that is no digit counts as 36, which no base
    // exceeds.
    if (digit >= base || value > (kMax - digit) / base) {
      errorPos = static_cast<int32_t>(i);
      return 0;
    }
    value = value * base + digit;
  }
  errorPos = 0;
  if (value == 0) return 1;

  dest.clear();
  for (; value > 0; value /= toRadix) dest.push_back(kDigits[value % toRadix]);
  // Added last so that reversing puts it first: 26 in base 16 gives "A1-", then "-1A".
  if (fromRadix < 0) dest.push_back('-');
  std::reverse(dest.begin(), dest.end());
  return static_cast<int32_t>(dest.size());
}

std::string InttoStr32(int64_t value) {
  if (value < 0) return "";
  if (value == 0) return "0";
  std::string s;
  for (; value > 0; value /= 32) s.push_back(kDigits[value % 32]);
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace kv
