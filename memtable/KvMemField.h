#pragma once
// The memory table's field types, field descriptions and stored records.
//
// Slot forms. Every record buffer holds one slot per field at the field's
// Offset; slots are packed without padding, so they are read and written
// with memcpy only (see KvMemSlots.h). The forms, host byte order:
//
//   type          letter   Size  form
//   vftSmallInt   l        2     int16
//   vftInteger    i        4     int32
//   vftLargeInt   e        8     int64
//   vftBoolean    b        2     int16: 0 false, -1 true (any non-zero reads true)
//   vftDouble     f        8     IEEE double
//   vftCurrency   c        8     IEEE double holding the amount (not scaled)
//   vftDate       d        4     int32 day number: 0001-01-01 is 1, 0 is no date
//   vftTime       v        4     int32 milliseconds since midnight
//   vftDateTime   t        8     IEEE double: day number * 86400000 + ms of the day
//   vftAutoInc    a        4     int32
//   vftSmallStr   0-9,A-Z  L+1   L characters at most, always zero-terminated,
//                                zero-filled to the slot's end
//   vftString     s[n]     P     pointer to a zero-terminated text block, or null
//   vftBlob       o        P+4   pointer to a byte block (or null), then int32 length
//   vftMemo       m        P+4   as blob; the length counts characters
//   vftFmtMemo    r        P+4   as memo
//   vftGraphic    g        P+4   as blob
//
// P is the width of a pointer (SIZECHAR). An all-zero slot is the empty value.
// The numeric forms are the data-access layer's native field buffer forms,
// so values pass between fields and slots by plain copying.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldTypes.h"

namespace kv {

enum TKvMemFieldType : uint8_t {
  vftUnknown,
  vftSmallInt,
  vftInteger,
  vftLargeInt,
  vftBoolean,
  vftDouble,
  vftCurrency,
  vftDate,
  vftTime,
  vftDateTime,
  vftAutoInc,
  vftSmallStr,
  vftString,
  vftBlob,
  vftMemo,
  vftFmtMemo,
  vftGraphic,
};
inline constexpr int MaxKvMemFieldType = vftGraphic;

inline constexpr int MAXSLEN = 35;  // longest short text
inline constexpr int SIZEINT = 4;
inline constexpr int SIZEINT64 = 8;
inline constexpr int SIZEDOUB = 8;
inline constexpr int SIZECHAR = static_cast<int>(sizeof(void*));  // a pointer slot
inline constexpr int SIZEBOOL = 2;
inline constexpr int SIZEBLOB = SIZECHAR + SIZEINT;  // pointer, then the length
inline constexpr int DefaultStringLength = 100;      // "s" without digits

inline constexpr char FieldSeparator = '\x12';
inline constexpr char RecordSeparator = '\x14';
inline constexpr char Tabulator = '\t';
inline constexpr char Quote1 = '\'';
inline constexpr char Quote2 = '"';
inline constexpr const char* RETURN = "\r\n";

// Type names in ordinal order, for restructuring by name.
extern const char* const StrFieldType[MaxKvMemFieldType + 1];

// One field of a layout.
struct TKvMemField {
  std::string Name;
  std::string TableName = "XXX";
  uint16_t Size = 0;    // bytes of the slot
  uint16_t Length = 0;  // maximum characters of a short or long text, else 0
  int32_t Offset = 0;   // of the slot in the record buffer
  TKvMemFieldType FieldType = vftUnknown;
  // 1 for the numeric types, else 0; a key over the field sets it to the
  // platform field's alignment (0 left, 1 right, 2 centre), and a
  // right-aligned short text then compares as a number written in digits.
  uint8_t Numeric = 0;
};

// A table's fields in layout order (owned), and lists that refer to some of them.
using TKvMemFieldInfos = std::vector<std::unique_ptr<TKvMemField>>;
using TKvMemFieldList = std::vector<TKvMemField*>;

enum TKvMemUpdStatus : uint8_t { vusUnmodified, vusModified, vusInserted, vusDeleted, vusAbsent };

class TKvMemCursor;

// One stored row. The cursor owns it with its Data and Undo buffers (and the
// blocks they point to); UserData belongs to the application.
struct TKvMemRecord {
  uint8_t* Data = nullptr;  // null once the record is absent
  uint8_t* Undo = nullptr;  // the values before the first change since the last commit
  void* UserData = nullptr;
  TKvMemUpdStatus Status = vusUnmodified;
  bool Paged = false;      // lives in the cursor's load pages (KvMemPages.h), not on the heap
  int32_t StoredSize = 0;  // bytes the record takes in a saved image
  TKvMemCursor* Cursor = nullptr;
};
using PKvMemRecord = TKvMemRecord*;

// Slot size of a type; `length` matters only for a short text (length + 1).
uint16_t SlotSize(TKvMemFieldType type, uint16_t length);
// The initial Numeric flag of a type.
bool IsNumericType(TKvMemFieldType type);
// The types whose slot points to a block: long text and the blob kinds.
bool IsPointerType(TKvMemFieldType type);
// vftBlob, vftMemo, vftFmtMemo, vftGraphic.
bool IsBlobType(TKvMemFieldType type);
// Slot kinds whose all-zero form is a value (0, false, midnight), not null.
bool ZeroIsValue(TKvMemFieldType type);

// A layout may end with hidden null-flag words (one bit per field before
// them) for a dataset that keeps NULL apart from every value, as SQL
// results need: a memory table's own rule (an all-zero slot is empty) cannot
// tell a NULL number from 0. Their names begin with this character.
constexpr char NullFlagsMark = '\x01';
inline bool IsNullFlagsName(std::string_view name) { return !name.empty() && name[0] == NullFlagsMark; }

// The type of a name in StrFieldType (exact, case-sensitive); vftUnknown when none.
TKvMemFieldType GetFldType(std::string_view name);
// The name of a type in StrFieldType ("Unknown" when out of range).
std::string GetFldType(TKvMemFieldType type);
// The engine type of a platform field type of the given size. Strings, fixed
// and wide strings and GUIDs are short texts up to MAXSLEN and long texts
// above; byte kinds are blobs; wide memos are memos.
TKvMemFieldType GetFldType(TFieldType type, int size);
// The platform field type of a type name.
TFieldType GetFldType2(std::string_view name);
// The platform field type of an engine type.
TFieldType GetPlatformFieldType(TKvMemFieldType type);
// The common field types a table keeps and writes back under their own code
// (texts of any size, numbers, Booleans, dates and times, memos and blobs);
// the others are mapped on the way.
bool KeepsOwnType(TFieldType type);
// The layout letter of a type; a short text gives its length digit or letter;
// "s" for vftUnknown and anything out of range.
char GetCharType(TKvMemFieldType type, int length);

}  // namespace kv
