/*
 * Converts packed decimal records to and from text, doubles, 64-bit integers and Currency, and
 * compares them by value. Except for the sign and scale queries, which read the record directly,
 * the work goes through Dec, an unpacked form with ASCII digits, a sign and a scale. Unpack,
 * ParseDec or FromMagnitude fills a Dec, the rounding and normalizing helpers adjust it, and Pack
 * writes the record back. Normalize has to run before digits are counted or split at the point,
 * since a Dec may hold fewer digits than its scale. No state is kept between calls.
 */
#include "platform/rtl/Bcd.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

constexpr int kMaxDigits = 64;
constexpr int kMaxPlaces = 63;         // six bits of SignSpecialPlaces
constexpr int kMaxExponent = 1000000;  // exponents in text saturate here

// A decimal number: the digits (ASCII) times 10^-scale.
struct Dec {
  bool neg = false;
  // May be shorter than the scale: "5" with scale 3 is 0.005 until Normalize pads it to "005".
  std::string digits = "0";
  int scale = 0;
};

bool IsZero(const Dec& d) { return d.digits.find_first_not_of('0') == std::string::npos; }

[[noreturn]] void InvalidRecord() { throw EConvertError("Invalid BCD value"); }

[[noreturn]] void InvalidText(std::string_view s) {
  throw EConvertError(Format("'%s' is not a valid BCD value", std::string(s).c_str()));
}

bool Unpack(const TBcd& b, Dec& d) {
  const int prec = b.Precision;
  const int places = b.SignSpecialPlaces & 0x3F;
  // The precision limit also keeps i / 2 below within the 32 bytes of Fraction. On false, d may
  // already be partly overwritten.
  if (prec > kMaxDigits || places > prec) return false;
  d.neg = (b.SignSpecialPlaces & 0x80) != 0;
  d.scale = places;
  d.digits.resize(static_cast<size_t>(prec));
  for (int i = 0; i < prec; ++i) {
    const uint8_t byte = b.Fraction[i / 2];
    const int nibble = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    if (nibble > 9) return false;
    d.digits[static_cast<size_t>(i)] = static_cast<char>('0' + nibble);
  }
  if (d.digits.empty()) d.digits = "0";  // Precision 0 reads as zero
  return true;
}

Dec UnpackOrThrow(const TBcd& b) {
  Dec d;
  if (!Unpack(b, d)) InvalidRecord();
  return d;
}

// Adds one unit in the last place.
void Increment(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  // All nines: "99" has become "00" and turns into "100", so the text grows by a digit and callers
  // must check the length again afterwards.
  digits.insert(digits.begin(), '1');
}

// Rounds half away from zero to newScale places (only ever shortens).
void RoundTo(Dec& d, int newScale) {
  // A smaller scale is left as it is, not padded. For 1.25 to one place, "125" drops one digit,
  // the '5' rounds up and "12" becomes "13", scale 1.
  if (d.scale <= newScale) return;
  const size_t drop = static_cast<size_t>(d.scale - newScale);
  d.scale = newScale;
  // 0.05 to 0 places drops two places from "5"; the first of them is an implied 0, so the result
  // is zero. With 0.5 the drop equals the length and the '5' still counts.
  if (drop > d.digits.size()) {  // every digit lies below the first dropped place
    d.digits = "0";
    return;
  }
  const char first = d.digits[d.digits.size() - drop];
  d.digits.resize(d.digits.size() - drop);
  if (d.digits.empty()) d.digits = "0";
  if (first >= '5') Increment(d.digits);
}

// Rounds half to even to an integer.
void RoundHalfEvenToInteger(Dec& d) {
  if (d.scale <= 0) return;
  const size_t drop = static_cast<size_t>(d.scale);
  d.scale = 0;
  if (drop > d.digits.size()) {
    d.digits = "0";
    return;
  }
  const size_t keep = d.digits.size() - drop;
  const char first = d.digits[keep];
  const bool restNonZero = d.digits.find_first_not_of('0', keep + 1) != std::string::npos;
  d.digits.resize(keep);
  if (d.digits.empty()) d.digits = "0";
  const bool lastOdd = ((d.digits.back() - '0') & 1) != 0;
  // A tie goes up only from an odd digit: 2.5 gives 2, 3.5 gives 4, while 2.51 gives 3 because of
  // the non-zero rest.
  if (first > '5' || (first == '5' && (restNonZero || lastOdd))) Increment(d.digits);
}

// Leading zeros of the integer part dropped, digits covering at least the
// scale, "0" for a zero without places, no negative zero. Needs scale <= 63.
void Normalize(Dec& d) {
  if (d.digits.size() < static_cast<size_t>(d.scale))
    d.digits.insert(0, static_cast<size_t>(d.scale) - d.digits.size(), '0');
  // Only zeros before the point may go. "005" with scale 3 has no integer digits and stays whole,
  // because its zeros hold decimal places.
  const size_t intLen = d.digits.size() - static_cast<size_t>(d.scale);
  size_t z = 0;
  while (z < intLen && d.digits[z] == '0') ++z;
  d.digits.erase(0, z);
  if (d.digits.empty()) d.digits.assign(1, '0');
  if (IsZero(d)) d.neg = false;
}

void TrimTrailingZeros(Dec& d) {
  while (d.scale > 0 && d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
    --d.scale;
  }
  // The loop keeps one digit, so 0.00 stops at "0" with scale 1; this makes it a plain 0.
  if (d.scale > 0 && d.digits == "0") d.scale = 0;
}

bool Pack(Dec d, TBcd& out) {
  if (d.scale < 0) return false;
  // Must precede Normalize, which would otherwise pad up to the full scale. A tiny value such as
  // 1e-70 becomes zero with 63 places.
  if (d.scale > kMaxPlaces) RoundTo(d, kMaxPlaces);
  Normalize(d);
  // Excess digits are taken from the fraction, never from the integer part. A second pass can be
  // needed: 63 nines followed by .96 round to one place, carry into a 64th integer digit and are
  // again one digit too long.
  while (d.digits.size() > static_cast<size_t>(kMaxDigits)) {
    const size_t intLen = d.digits.size() - static_cast<size_t>(d.scale);
    if (intLen > static_cast<size_t>(kMaxDigits)) return false;
    RoundTo(d, kMaxDigits - static_cast<int>(intLen));
    Normalize(d);
  }
  // Cleared first because the digits are OR-ed into the bytes. Every failure returns before this
  // point, so out is untouched on false.
  out = TBcd{};
  out.Precision = static_cast<uint8_t>(d.digits.size());
  out.SignSpecialPlaces = static_cast<uint8_t>(d.scale | (d.neg ? 0x80 : 0));
  for (size_t i = 0; i < d.digits.size(); ++i) {
    const uint8_t nibble = static_cast<uint8_t>(d.digits[i] - '0');
    out.Fraction[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(nibble << 4) : nibble;
  }
  return true;
}

enum class ParseResult { Ok, Syntax, Overflow };

// "[+-]digits[.digits][e[+-]digits]" with optional spaces around.
ParseResult ParseDec(std::string_view s, Dec& d) {
  // The blank tests compare as unsigned char, so that bytes from 0x80 up do not count as blanks
  // where char is signed.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  size_t i = b;
  d = Dec{};
  if (i < e && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  std::string digits;
  int fracDigits = 0;
  bool any = false;
  while (i < e && s[i] >= '0' && s[i] <= '9') digits.push_back(s[i++]), any = true;
  if (i < e && s[i] == '.') {
    ++i;
    while (i < e && s[i] >= '0' && s[i] <= '9') digits.push_back(s[i++]), ++fracDigits, any = true;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!any) return ParseResult::Syntax;
  int exponent = 0;
  if (i < e && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < e && (s[i] == '+' || s[i] == '-')) expNeg = s[i++] == '-';
    if (i == e || s[i] < '0' || s[i] > '9') return ParseResult::Syntax;
    while (i < e && s[i] >= '0' && s[i] <= '9') {
      // Stops growing once the limit is reached, so the int cannot overflow however long the
      // exponent is; the remaining digits are still consumed.
      if (exponent < kMaxExponent) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exponent > kMaxExponent) exponent = kMaxExponent;
    if (expNeg) exponent = -exponent;
  }
  if (i != e) return ParseResult::Syntax;
  const size_t firstNonZero = digits.find_first_not_of('0');
  digits.erase(0, firstNonZero == std::string::npos ? digits.size() : firstNonZero);
  // "1.5e-3" has one fraction digit and exponent -3, giving "15" with scale 4, or 0.0015. A
  // negative scale stands for zeros still to be appended.
  d.scale = fracDigits - exponent;
  if (digits.empty()) {  // zero keeps the places it was written with
    d.digits = "0";
    d.neg = false;
    if (d.scale < 0) d.scale = 0;
    return ParseResult::Ok;
  }
  if (d.scale < 0) {
    // Tested before appending, so a huge exponent never builds a huge string. Leading zeros are
    // already gone: "1e63" just fits with 64 digits, "1e64" does not.
    if (digits.size() + static_cast<size_t>(-d.scale) > static_cast<size_t>(kMaxDigits)) return ParseResult::Overflow;
    digits.append(static_cast<size_t>(-d.scale), '0');
    d.scale = 0;
  }
  d.digits = std::move(digits);
  return ParseResult::Ok;
}

Dec FromMagnitude(bool neg, uint64_t mag, int scale) {
  Dec d;
  d.neg = neg;
  d.digits = std::to_string(mag);
  d.scale = scale;
  return d;
}

// Integer value of digits * 10^shift (shift >= 0) when its magnitude is at most limit.
bool Magnitude(const std::string& digits, int shift, unsigned __int128 limit, unsigned __int128& out) {
  unsigned __int128 v = 0;
  for (char c : digits) {
    // v is at most limit before each step, and the callers' limit is at most 2^63, so the product
    // cannot overflow 128 bits.
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return false;
  }
  for (int i = 0; i < shift; ++i) {
    v *= 10;
    if (v > limit) return false;
  }
  out = v;
  return true;
}

bool DecToInt64(const Dec& d, int shift, int64_t& out) {
  // The negative side reaches one further, so that -2^63 converts too.
  const unsigned __int128 limit =
      d.neg ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
  unsigned __int128 mag = 0;
  if (!Magnitude(d.digits, shift, limit, mag)) return false;
  const uint64_t m = static_cast<uint64_t>(mag);
  out = d.neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

// Takes copies because both sides are normalized and trimmed, which makes 1.50 and 1.5 equal.
int CompareDec(Dec a, Dec b) {
  Normalize(a);
  Normalize(b);
  TrimTrailingZeros(a);
  TrimTrailingZeros(b);
  const bool za = IsZero(a), zb = IsZero(b);
  if (za && zb) return 0;
  const int sa = za ? 0 : (a.neg ? -1 : 1);
  const int sb = zb ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign: compare magnitudes, then flip for negatives.
  const size_t ia = a.digits.size() - static_cast<size_t>(a.scale);
  const size_t ib = b.digits.size() - static_cast<size_t>(b.scale);
  int mag = 0;
  if (ia != ib) {  // normalized: no leading zeros in either integer part
    mag = ia < ib ? -1 : 1;
  } else {
    // Align the fractions and compare digit strings of equal length.
    std::string x = a.digits, y = b.digits;
    // Zeros on the right do not change a fraction: 1.5 against 1.25 compares "150" with "125", and
    // at equal length text order is numeric order.
    if (x.size() < y.size()) x.append(y.size() - x.size(), '0');
    if (y.size() < x.size()) y.append(x.size() - y.size(), '0');
    const int c = x.compare(y);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

}  // namespace

bool BcdIsValid(const TBcd& b) {
  Dec d;
  return Unpack(b, d);
}

bool BcdEquals(const TBcd& a, const TBcd& b) { return BcdCompare(a, b) == 0; }

int BcdCompare(const TBcd& a, const TBcd& b) { return CompareDec(UnpackOrThrow(a), UnpackOrThrow(b)); }

bool BcdIsNegative(const TBcd& b) {
  if ((b.SignSpecialPlaces & 0x80) == 0) return false;
  // Works without Unpack and so never throws; the cap keeps the reads inside Fraction for an
  // invalid precision. A zero with the sign bit set is not negative.
  const int prec = b.Precision > kMaxDigits ? kMaxDigits : b.Precision;
  for (int i = 0; i < prec; ++i) {
    const uint8_t byte = b.Fraction[i / 2];
    if (((i % 2 == 0) ? byte >> 4 : byte & 0x0F) != 0) return true;
  }
  return false;
}

int BcdScale(const TBcd& b) { return b.SignSpecialPlaces & 0x3F; }

TBcd StrToBcd(std::string_view s) {
  TBcd out;
  if (!TryStrToBcd(s, out)) InvalidText(s);
  return out;
}

bool TryStrToBcd(std::string_view s, TBcd& out) {
  Dec d;
  // Bad syntax and too many integer digits both end as false, with out unchanged.
  if (ParseDec(s, d) != ParseResult::Ok) return false;
  return Pack(std::move(d), out);
}

std::string BcdToStr(const TBcd& b) {
  Dec d = UnpackOrThrow(b);
  Normalize(d);
  const size_t intLen = d.digits.size() - static_cast<size_t>(d.scale);
  std::string out;
  if (d.neg) out.push_back('-');
  if (intLen == 0) out.push_back('0');
  else out.append(d.digits, 0, intLen);
  if (d.scale > 0) {
    out.push_back('.');
    out.append(d.digits, intLen, std::string::npos);
  }
  return out;
}

bool TryDoubleToBcd(double v, TBcd& out) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  // Gives the shortest text that reads back to v, so 0.1 is stored as 0.1 and not as its long
  // binary expansion.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  Dec d;
  if (ParseDec(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), d) != ParseResult::Ok) return false;
  RoundTo(d, kMaxPlaces);
  // A value rounded away to nothing, such as 1e-70, becomes a plain 0 here instead of a zero with
  // 63 places.
  TrimTrailingZeros(d);
  return Pack(std::move(d), out);
}

TBcd DoubleToBcd(double v) {
  TBcd out;
  if (!TryDoubleToBcd(v, out)) {
    if (std::isnan(v)) InvalidText("NAN");
    if (std::isinf(v)) InvalidText(v < 0 ? "-INF" : "INF");
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    InvalidText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  return out;
}

double BcdToDouble(const TBcd& b) {
  const Dec d = UnpackOrThrow(b);
  // Builds text such as "1234e-2" for 12.34, so that the value is rounded to a double once, not
  // again by a division.
  std::string text = d.digits;
  text += "e-";
  text += std::to_string(d.scale);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return d.neg ? -v : v;
}

TBcd IntegerToBcd(int64_t v) {
  // Negating as unsigned gives the right magnitude even for the lowest int64_t, whose negation
  // does not fit the signed type.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  TBcd out;
  Pack(FromMagnitude(v < 0, mag, 0), out);
  return out;
}

bool BcdToInt64(const TBcd& b, int64_t& out) {
  Dec d;
  if (!Unpack(b, d)) return false;
  RoundHalfEvenToInteger(d);
  return DecToInt64(d, 0, out);
}

bool CurrToBcd(Currency c, TBcd& out, int precision, int decimals) {
  if (precision < 1 || precision > kMaxDigits || decimals < 0 || decimals > kMaxPlaces) return false;
  const uint64_t mag = c.Raw < 0 ? 0 - static_cast<uint64_t>(c.Raw) : static_cast<uint64_t>(c.Raw);
  Dec d = FromMagnitude(c.Raw < 0, mag, 4);
  TrimTrailingZeros(d);
  RoundTo(d, decimals);
  Normalize(d);
  // Checked after rounding because a carry can add a digit: 9.99 to one decimal is 10.0, three
  // digits, and fails for precision 2.
  if (d.digits.size() > static_cast<size_t>(precision)) return false;
  return Pack(std::move(d), out);
}

bool BcdToCurr(const TBcd& b, Currency& out) {
  Dec d;
  if (!Unpack(b, d)) return false;
  // Ties go away from zero here, unlike in BcdToInt64. Rounding also leaves a scale of at most 4,
  // which keeps the shift below from being negative: 1.5 is "15" shifted by 3, raw 15000.
  RoundTo(d, 4);
  int64_t raw = 0;
  if (!DecToInt64(d, 4 - d.scale, raw)) return false;
  out = Currency::FromRaw(raw);
  return true;
}

}  // namespace kv
