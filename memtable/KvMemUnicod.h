#pragma once
// Time-based unique codes (the default value "UNICOD" of text fields).
//
// A code is eight characters of the alphabet 0-9, A-Z, a-z (base 62, most
// significant first): three for the hours since 2000-11-01, two for the
// second of the hour, three for the centisecond and a process-wide counter.
// Within a process no code repeats: each code is at least the previous one
// plus 1 in the same form, so codes also rise in text order.
#include <string>

#include "platform/rtl/DateTime.h"

namespace kv {

// A new code; safe to call from any thread.
std::string GetUnicod();

// The code of a moment and counter value (0 to 3843), without the
// no-repeat rule. Values past the three-digit range wrap around.
std::string FormatUnicod(TDateTime now, int counter);

}  // namespace kv
