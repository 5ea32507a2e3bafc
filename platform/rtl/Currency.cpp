/*
 * Converts doubles, integers and decimal text to and from a currency held as a 64-bit count of
 * ten-thousandths, and does checked arithmetic on that count. Doubles and text both pass through a
 * TBcd before they become a Raw value. The Try forms report failure as false, while their
 * counterparts raise an error carrying the rejected text.
 */
#include "platform/rtl/Currency.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Bcd.h"
#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

constexpr int64_t kMaxWhole = INT64_MAX / 10000;  // 922337203685477

[[noreturn]] void InvalidCurrency(const std::string& text) {
  throw EConvertError(Format("'%s' is not a valid currency value", text.c_str()));
}

[[noreturn]] void Overflow() { throw EIntOverflow("Integer overflow"); }

}  // namespace

// Decimal rounding of the double's shortest text: what the user sees is what rounds.
bool Currency::TryFromDouble(double v, Currency& out) {
  TBcd b;
  return TryDoubleToBcd(v, b) && BcdToCurr(b, out);
}

Currency Currency::FromDouble(double v) {
  Currency c;
  if (!TryFromDouble(v, c)) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as v and adds no
    // terminator, so the string is built from the range.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    InvalidCurrency(std::string(buf, r.ptr));
  }
  return c;
}

Currency Currency::FromInt(int64_t v) {
  // Checked before multiplying: 922337203685477 * 10000 still fits in int64_t, one more would not.
  if (v > kMaxWhole || v < -kMaxWhole) InvalidCurrency(IntToStr(v));
  return FromRaw(v * 10000);
}

std::string Currency::ToString() const {
  // Negated as unsigned because -INT64_MIN does not fit in int64_t. Raw -5000 gives mag 5000 and
  // prints as "-0.5".
  const uint64_t mag = Raw < 0 ? 0 - static_cast<uint64_t>(Raw) : static_cast<uint64_t>(Raw);
  std::string out = Raw < 0 ? "-" : "";
  out += std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    char digits[5] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                      static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10), 0};
    // frac is not 0 here, so a nonzero digit ends the loop before n reaches 0; 1050 gives "105".
    int n = 4;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  return out;
}

Currency operator+(Currency a, Currency b) {
  int64_t r;
  if (__builtin_add_overflow(a.Raw, b.Raw, &r)) Overflow();
  return Currency::FromRaw(r);
}

Currency operator-(Currency a, Currency b) {
  int64_t r;
  if (__builtin_sub_overflow(a.Raw, b.Raw, &r)) Overflow();
  return Currency::FromRaw(r);
}

Currency operator-(Currency a) {
  // The one value whose negation does not fit.
  if (a.Raw == INT64_MIN) Overflow();
  return Currency::FromRaw(-a.Raw);
}

// Through the exact decimal form: no binary rounding for plain decimal text.
bool TryStrToCurr(std::string_view s, Currency& out) {
  TBcd b;
  return TryStrToBcd(s, b) && BcdToCurr(b, out);
}

Currency StrToCurr(std::string_view s) {
  Currency c;
  if (!TryStrToCurr(s, c))
    throw EConvertError(Format("'%s' is not a valid floating point value", std::string(s).c_str()));
  return c;
}

}  // namespace kv
