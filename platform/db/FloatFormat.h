#pragma once
// Display formats of numeric fields: the platform's FormatFloat patterns.
#include <string>
#include <string_view>

namespace kv {

// Pattern characters: '0' a digit always shown, '#' a digit shown when
// significant, '.' the decimal point, ',' thousands grouping, "..." and '...'
// literal text; up to three sections "positive;negative;zero". Other
// characters are copied. An empty pattern gives FloatToStr's form.
std::string FormatFloat(std::string_view Format, double Value);

}  // namespace kv
