#pragma once
// The platform's 34-byte binary-coded decimal record.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Currency.h"

namespace kv {

#pragma pack(push, 1)
struct TBcd {
  uint8_t Precision = 0;          // number of digits, 1..64
  uint8_t SignSpecialPlaces = 0;  // bit 7 sign (1 negative), bits 0..5 decimal places
  uint8_t Fraction[32] = {};      // packed digits, two a byte, high nibble first
};
#pragma pack(pop)
static_assert(sizeof(TBcd) == 34);

bool BcdEquals(const TBcd& a, const TBcd& b);  // by value (precision ignored)
int BcdCompare(const TBcd& a, const TBcd& b);  // -1, 0, 1 by value
bool BcdIsNegative(const TBcd& b);
int BcdScale(const TBcd& b);  // decimal places
// A record is valid when Precision <= 64, places <= Precision and every used
// nibble is a digit; records from outside are checked with this before use.
bool BcdIsValid(const TBcd& b);

// Text "-12.34" <-> BCD; EConvertError "'%s' is not a valid BCD value" on bad text.
TBcd StrToBcd(std::string_view s);
bool TryStrToBcd(std::string_view s, TBcd& out);
std::string BcdToStr(const TBcd& b);  // no exponent, no trailing zeros beyond the scale
TBcd DoubleToBcd(double v);           // the double's shortest text; EConvertError for NaN, infinities, overflow
bool TryDoubleToBcd(double v, TBcd& out);
double BcdToDouble(const TBcd& b);
TBcd IntegerToBcd(int64_t v);
// Rounds half to even (the platform's Round); false when out of range or invalid.
bool BcdToInt64(const TBcd& b, int64_t& out);
// Currency conversions; false when the value does not fit (BCD -> currency
// rounds to 4 places).
bool CurrToBcd(Currency c, TBcd& out, int precision = 32, int decimals = 4);
bool BcdToCurr(const TBcd& b, Currency& out);

}  // namespace kv
