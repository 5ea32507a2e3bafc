/*
 * Translates the engine's field types to and from slot sizes, type names, platform types and
 * layout letters. Names are the bridge back to the platform: GetPlatformFieldType takes a type's
 * name from StrFieldType and looks it up in the table of GetFldType2, so both tables must spell
 * each name alike. The functions change no shared state, and input they don't know gives a
 * fallback value, not an error.
 */
#include "memtable/KvMemField.h"

namespace kv {

// The enum value is the index, so a new type needs its name at the same position; a missing last
// entry would be a null pointer that the name lookup then reads as text.
const char* const StrFieldType[MaxKvMemFieldType + 1] = {
    "Unknown",  "SmallInt", "Integer",  "Int64",  "Boolean", "Double", "Currency", "Date",    "Time",
    "DateTime", "AutoInc",  "SmallStr", "String", "BLOB",    "Memo",   "FmtMemo",  "Graphic",
};

uint16_t SlotSize(TKvMemFieldType type, uint16_t length) {
  switch (type) {
    case vftSmallInt:
    case vftBoolean: return 2;
    case vftInteger:
    case vftDate:
    case vftTime:
    case vftAutoInc: return 4;
    case vftLargeInt:
    case vftDouble:
    case vftCurrency:
    case vftDateTime: return 8;
    // The extra byte holds the closing zero, so a text of 35 characters takes 36 bytes.
    case vftSmallStr: return static_cast<uint16_t>(length + 1);
    case vftString: return SIZECHAR;
    case vftBlob:
    case vftMemo:
    case vftFmtMemo:
    case vftGraphic: return SIZEBLOB;
    case vftUnknown: break;
  }
  return 0;
}

bool IsNumericType(TKvMemFieldType type) {
  switch (type) {
    case vftSmallInt:
    case vftInteger:
    case vftLargeInt:
    case vftDouble:
    case vftCurrency:
    case vftAutoInc: return true;
    default: return false;
  }
}

bool IsBlobType(TKvMemFieldType type) {
  return type == vftBlob || type == vftMemo || type == vftFmtMemo || type == vftGraphic;
}

bool IsPointerType(TKvMemFieldType type) { return type == vftString || IsBlobType(type); }

bool ZeroIsValue(TKvMemFieldType type) {
  switch (type) {
    case vftSmallInt:
    case vftInteger:
    case vftBoolean:
    case vftDouble:
    case vftCurrency:
    case vftTime:
    case vftAutoInc: return true;
    // Day number 0 means no date, so vftDate and vftDateTime end here, while a vftTime of 0 is
    // midnight and counts as a value.
    default: return false;
  }
}

TKvMemFieldType GetFldType(std::string_view name) {
  for (int i = 0; i <= MaxKvMemFieldType; ++i)
    if (name == StrFieldType[i]) return static_cast<TKvMemFieldType>(i);
  return vftUnknown;
}

std::string GetFldType(TKvMemFieldType type) {
  // The enum is unsigned, so this one upper bound catches every value out of range.
  return type <= MaxKvMemFieldType ? StrFieldType[type] : StrFieldType[vftUnknown];
}

TKvMemFieldType GetFldType(TFieldType type, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    // The limit is inclusive: size 35 is kept inside the record, size 36 becomes a pointer to a
    // text block.
    case ftGuid: return size <= MAXSLEN ? vftSmallStr : vftString;
    case ftSmallint:
    case ftWord: return vftSmallInt;
    case ftInteger: return vftInteger;
    case ftLargeint: return vftLargeInt;
    case ftBoolean: return vftBoolean;
    case ftFloat: return vftDouble;
    case ftCurrency: return vftCurrency;
    case ftDate: return vftDate;
    case ftTime: return vftTime;
    case ftDateTime: return vftDateTime;
    case ftAutoInc: return vftAutoInc;
    case ftBlob:
    case ftBytes:
    case ftVarBytes: return vftBlob;
    case ftMemo:
    case ftWideMemo: return vftMemo;
    case ftFmtMemo: return vftFmtMemo;
    case ftGraphic: return vftGraphic;
    default: return vftUnknown;
  }
}

TFieldType GetFldType2(std::string_view name) {
  static const struct {
    const char* name;
    TFieldType type;
  } kMap[] = {
      {"Unknown", ftUnknown}, {"SmallInt", ftSmallint}, {"Integer", ftInteger},   {"Int64", ftLargeint},
      {"Boolean", ftBoolean}, {"Double", ftFloat},      {"Currency", ftCurrency}, {"Date", ftDate},
      {"Time", ftTime},       {"DateTime", ftDateTime}, {"AutoInc", ftAutoInc},   {"SmallStr", ftString},
      {"String", ftString},   {"BLOB", ftBlob},         {"Memo", ftMemo},         {"FmtMemo", ftFmtMemo},
      {"Graphic", ftGraphic},
  };
  // SmallStr and String both give ftString, so the caller needs the size to tell them apart again.
  for (const auto& m : kMap)
    if (name == m.name) return m.type;
  return ftUnknown;
}

// Not an exact inverse of the mapping from platform types: ftWord comes back as ftSmallint and
// ftGuid as ftString.
TFieldType GetPlatformFieldType(TKvMemFieldType type) { return GetFldType2(GetFldType(type)); }

bool KeepsOwnType(TFieldType type) {
  switch (type) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
    case ftFloat:
    case ftBoolean:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftMemo:
    case ftBlob: return true;
    default: return false;
  }
}

char GetCharType(TKvMemFieldType type, int length) {
  switch (type) {
    case vftSmallInt: return 'l';
    case vftInteger: return 'i';
    case vftLargeInt: return 'e';
    case vftBoolean: return 'b';
    case vftDouble: return 'f';
    case vftCurrency: return 'c';
    case vftDate: return 'd';
    case vftTime: return 'v';
    case vftDateTime: return 't';
    case vftAutoInc: return 'a';
    case vftSmallStr:
      // One character carries the length: 9 gives '9', 10 gives 'A' and 35 gives 'Z'. Other
      // lengths fall through to the letter of a long text.
      if (length >= 0 && length <= 9) return static_cast<char>('0' + length);
      if (length >= 10 && length <= MAXSLEN) return static_cast<char>('A' + length - 10);
      return 's';
    case vftBlob: return 'o';
    case vftMemo: return 'm';
    case vftFmtMemo: return 'r';
    case vftGraphic: return 'g';
    default: return 's';
  }
}

}  // namespace kv
