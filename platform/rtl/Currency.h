#pragma once
// Fixed-point currency: a 64-bit integer scaled by 10000.
#include <compare>
#include <cstdint>
#include <string>

namespace kv {

struct Currency {
  int64_t Raw = 0;  // value * 10000

  constexpr Currency() = default;
  static constexpr Currency FromRaw(int64_t raw) {
    Currency c;
    c.Raw = raw;
    return c;
  }
  // Rounds half away from zero to 4 places; EInvalidOp-like EConvertError when out of range.
  // The double is taken at its shortest text, so 1.23455 rounds to 1.2346.
  static Currency FromDouble(double v);
  static bool TryFromDouble(double v, Currency& out);
  static Currency FromInt(int64_t v);  // EConvertError when out of range
  double ToDouble() const { return static_cast<double>(Raw) / 10000.0; }
  std::string ToString() const;  // shortest form: "1.2345", "-3", "0.5"

  friend constexpr auto operator<=>(Currency a, Currency b) { return a.Raw <=> b.Raw; }
  friend constexpr bool operator==(Currency a, Currency b) { return a.Raw == b.Raw; }
  // EIntOverflow "Integer overflow" when the result does not fit.
  friend Currency operator+(Currency a, Currency b);
  friend Currency operator-(Currency a, Currency b);
  friend Currency operator-(Currency a);
};

// Parses "12.34", "-1", "1e3"; EConvertError when it is no number or out of range.
Currency StrToCurr(std::string_view s);
bool TryStrToCurr(std::string_view s, Currency& out);

}  // namespace kv
