#pragma once
// The value codec: texts, open-array elements and Variants into slots, and
// the text form of a slot.
#include <string>
#include <string_view>

#include "core/VarRec.h"
#include "memtable/KvMemField.h"
#include "platform/rtl/Variant.h"

namespace kv {

// Stores a text converted to the field's type. The slot's old block is
// freed and the slot zero-filled first; an empty text, or one that does not
// convert, leaves the empty value. Integers follow the platform's integer
// text rules (sign, "$" hexadecimal) and a small integer keeps the low 16
// bits of a 32-bit value; Booleans are true for TRUE, YES, T, 1 and C4 C0 in
// any ASCII case; floats, dates, times and date-times use the platform's
// conversions; texts are cut to the field's Length (memos keep their whole
// text, with one closing zero beyond the length); blob and graphic slots
// receive nothing.
void AssignBufFromStr(void* slot, std::string_view text, const TKvMemField& field);

// Stores an open-array element converted to the field's type, never past
// the slot's Size. The result is false, and the slot holds the empty value,
// when the element does not convert: a text that is no value of the type,
// a number outside the type's range or with a fraction for an integer type,
// a text longer than the field's Length, a date before 0001-01-01, any
// value for a blob or graphic slot, pointers, objects, classes and
// interfaces. Empty and Null Variants and empty texts store the empty value
// (true). Numbers in date, time and date-time slots are date-time values
// (days since 1899-12-30); Variants convert by value, without a text form.
bool AssignBufFromVar(void* slot, const TVarRec& value, const TKvMemField& field);
bool AssignBufFromVariant(void* slot, const Variant& value, const TKvMemField& field);

// Applies a field's default expression to a new record's slot: "TODAY" on
// a date gives today, "NOW" on a date, time or date-time the current moment
// (each keeps its own part), "UNICOD" on a short or long text a new unique
// code; any other non-empty text, or these on other types, is stored as
// the field's text value (AssignBufFromStr). The keywords ignore ASCII case.
// An empty expression leaves the slot as it is.
void AssignDefaultExpr(void* slot, std::string_view expression, const TKvMemField& field);

// The text form of a slot: decimal integers, "Yes"/"No", floats as
// "0.######", dates (empty for no date), times (empty for 0), date-times
// (an invalid one reads as date-time 0), texts, memo characters, and
// "Not Found" for blobs, graphics and unknown types. With `fixedFormat`
// dates read "yyyy-mm-dd" and date-times "yyyy-mm-dd hh:nn:ss", else the
// platform's date and date-time texts.
std::string SlotText(const void* slot, const TKvMemField& field, bool fixedFormat);

// A float with at most six decimals and no trailing zeros ("0.######").
std::string FormatMemFloat(double value);

// Day number (0001-01-01 = 1) and milliseconds of a date-time; false for a
// value outside the platform's dates or before 0001-01-01.
bool DateTimeToSlotParts(TDateTime value, int32_t& day, int32_t& msec);

}  // namespace kv
