/*
 * Supplies constant message templates and declares the routine that throws the finished text.
 * DatabaseError does not fill placeholders, so a caller formats the template first and passes the
 * result as Message. Each placeholder is %s, so numbers must be turned into text beforehand, and
 * the order of the arguments differs from one message to another.
 */
#pragma once
// The data-access layer's message texts and its error routine.
#include <string>

#include "platform/rtl/Exceptions.h"

namespace kv {

// A forward declaration is enough for a pointer parameter and keeps Component.h out of the sources
// that include this header.
class TComponent;

inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SInvalidFieldSize = "Invalid field size";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
// Takes the field name first, then the type name.
inline constexpr const char* SFieldAccessError = "Cannot access field '%s' as type %s";
// Takes the value, the field, the lowest and the highest: 300, Age, 0, 255 gives "300 is not a
// valid value for field 'Age'. The allowed range is 0 to 255".
inline constexpr const char* SFieldRangeError = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
// The rejected text comes before the field name, here and in the four messages that follow.
inline constexpr const char* SInvalidIntegerValue = "'%s' is not a valid integer value for field '%s'";
inline constexpr const char* SInvalidFloatValue = "'%s' is not a valid floating point value for field '%s'";
inline constexpr const char* SInvalidBoolValue = "'%s' is not a valid boolean value for field '%s'";
inline constexpr const char* SInvalidDateTimeValue = "'%s' is not a valid date and time value for field '%s'";
inline constexpr const char* SInvalidGuidValue = "'%s' is not a valid GUID value for field '%s'";
inline constexpr const char* SFieldValueTooLong = "Value is too long for field '%s'";
inline constexpr const char* SDataSetMissing = "Field '%s' has no dataset";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
// After the field name comes the expected type, then the actual one; swapping them still compiles
// but misleads the reader.
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* SUnknownFieldType = "Field '%s' is of an unknown type";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SBookmarkNotFound = "Bookmark not found";
inline constexpr const char* SNoBlobSupport = "Field '%s' cannot be read or written as a blob";
inline constexpr const char* SLookupInfoError = "Lookup information for field '%s' is incomplete";
inline constexpr const char* SNotBrowsing = "Dataset not in browse mode";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
// A character of a wide text that the process code page (AnsiCodePage) lacks.
inline constexpr const char* SFieldCodePageChar = "Character %s of field '%s' is not in code page %s";
inline constexpr const char* SParamCodePageChar = "Character %s of parameter '%s' is not in code page %s";

// Raises EDatabaseError with Message, prefixed "<name>: " when Component has a name.
[[noreturn]] void DatabaseError(const std::string& Message, const TComponent* Component = nullptr);

}  // namespace kv
