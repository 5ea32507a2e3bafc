#pragma once
// Numbers written in another base.
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Converts the digits of source, read in base |fromRadix|, to base toRadix
// (both 2..36, digits 0-9 then A-Z, letters of any case). A negative
// fromRadix marks the number as negative: the result then leads with "-".
// - dest receives the converted digits and the result is their length, with
//   errorPos 0;
// - a value of 0 leaves the upper-cased source in dest and gives 1;
// - a character that is no digit of the base, or a digit that would take the
//   value past the signed 64-bit range, gives 0 with errorPos its index;
// - a base outside 2..36 gives 0 with errorPos -1 and dest unchanged.
int32_t RadixStr(std::string_view source, int32_t fromRadix, std::string& dest, int32_t toRadix, int32_t& errorPos);

// The value in base 32 with the digits 0-9 and A-V; "" for a negative value.
std::string InttoStr32(int64_t value);

}  // namespace kv
