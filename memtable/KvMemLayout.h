#pragma once
// The layout text of a memory table and the field descriptions built from it.
//
// A layout is one entry per field, each ended by FieldSeparator, the whole
// ended by RecordSeparator. An entry reads TABLE.NAME, a blank, the type
// letter, and for a long text ("s") its maximum length in decimal digits
// ("XXX.CITY s60"; "s" alone means 100). Short texts use "0"-"9" and "A"-"Z"
// for lengths 0 to 35. Layouts come from saved files, so anything else is
// refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "memtable/KvMemField.h"

namespace kv {

// Reads `fieldCount` entries from the start of `layout`. On success `fields`
// holds them in layout order with their offsets, and `recordSize` is the sum
// of their sizes. A missing separator, an unknown letter, a long-text length
// beyond 16 bits, trailing characters after the letter or an empty name give
// false with `error` = "Error in buffer structure (field description section)",
// `fields` empty and `recordSize` 0.
bool ParseLayout(std::string_view layout, int32_t fieldCount, TKvMemFieldInfos& fields, int32_t& recordSize,
                 std::string& error);

// Reads one entry (without its separator) into `field`; false when malformed.
// Offset is left 0.
bool ParseLayoutEntry(std::string_view entry, TKvMemField& field);

// One entry with its FieldSeparator: blanks in the name become "_", and the
// length follows the letter for a long text only.
std::string LayoutEntry(std::string_view name, TKvMemFieldType type, int length, std::string_view tableName = "XXX");

// The layout with the null-flag words (see NullFlagsMark) for its first
// fieldCount fields appended; the field count grows by NullFlagsWords.
std::string WithNullFlags(std::string_view layout, int fieldCount);
int NullFlagsWords(int fieldCount);

}  // namespace kv
