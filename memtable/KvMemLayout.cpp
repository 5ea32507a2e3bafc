/*
 * Turns layout text into field descriptions and writes such text back. ParseLayout cuts the text
 * at the field separators, has ParseLayoutEntry decode each piece, and places the fields one after
 * another by adding up their slot sizes. LayoutEntry produces the matching form, which
 * WithNullFlags uses for its extra entries. Malformed text gives a false result, not an exception.
 */
#include "memtable/KvMemLayout.h"

#include <algorithm>
#include <limits>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemTbl.h"

namespace kv {

namespace {

TKvMemFieldType TypeOfLetter(char c) {
  switch (c) {
    case 'l': return vftSmallInt;
    case 'i': return vftInteger;
    case 'e': return vftLargeInt;
    case 'b': return vftBoolean;
    case 'f': return vftDouble;
    case 'c': return vftCurrency;
    case 'd': return vftDate;
    case 'v': return vftTime;
    case 't': return vftDateTime;
    case 'a': return vftAutoInc;
    case 's': return vftString;
    case 'o': return vftBlob;
    case 'm': return vftMemo;
    case 'r': return vftFmtMemo;
    case 'g': return vftGraphic;
    default: break;
  }
  // The character is itself the length; ParseLayoutEntry decodes it.
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return vftSmallStr;
  return vftUnknown;
}

}  // namespace

bool ParseLayoutEntry(std::string_view entry, TKvMemField& field) {
  const size_t blank = entry.find(' ');
  // A letter must follow the blank, which also keeps the two accesses below in range.
  if (blank == std::string_view::npos || blank + 1 >= entry.size()) return false;
  const std::string_view qualified = entry.substr(0, blank);
  const char letter = entry[blank + 1];
  const std::string_view rest = entry.substr(blank + 2);

  // "XXX.CITY s60" gives table XXX, name CITY, letter s and rest "60".
  const size_t dot = qualified.find('.');
  field.TableName = dot == std::string_view::npos ? "XXX" : std::string(qualified.substr(0, dot));
  field.Name = std::string(dot == std::string_view::npos ? qualified : qualified.substr(dot + 1));
  if (field.Name.empty()) return false;

  field.FieldType = TypeOfLetter(letter);
  field.Length = 0;
  switch (field.FieldType) {
    case vftUnknown: return false;
    case vftString:
      if (rest.empty()) {
        field.Length = DefaultStringLength;
      } else {
        uint32_t n = 0;
        for (char c : rest) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + static_cast<uint32_t>(c - '0');
          // Testing after each digit keeps n at 65535 or less before the next multiplication, so
          // 32 bits cannot overflow.
          if (n > std::numeric_limits<uint16_t>::max()) return false;
        }
        field.Length = static_cast<uint16_t>(n);
      }
      break;
    case vftSmallStr:
      if (!rest.empty()) return false;
      // '7' gives 7 and 'C' gives 12.
      field.Length = static_cast<uint16_t>(letter <= '9' ? letter - '0' : letter - 'A' + 10);
      break;
    default:
      if (!rest.empty()) return false;
      break;
  }
  field.Size = SlotSize(field.FieldType, field.Length);
  field.Numeric = IsNumericType(field.FieldType) ? 1 : 0;
  field.Offset = 0;
  return true;
}

bool ParseLayout(std::string_view layout, int32_t fieldCount, TKvMemFieldInfos& fields, int32_t& recordSize,
                 std::string& error) {
  fields.clear();
  recordSize = 0;
  auto fail = [&] {
    fields.clear();
    recordSize = 0;
    error = _V_FLDDEF;
    return false;
  };
  if (fieldCount < 0) return fail();
  size_t pos = 0;
  int64_t offset = 0;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const size_t sep = layout.find(FieldSeparator, pos);
    if (sep == std::string_view::npos) return fail();
    auto field = std::make_unique<TKvMemField>();
    if (!ParseLayoutEntry(layout.substr(pos, sep - pos), *field)) return fail();
    field->Offset = static_cast<int32_t>(offset);
    // The sum is 64 bits wide, so it can pass the int32 limit and still be compared with it.
    offset += field->Size;
    if (offset > std::numeric_limits<int32_t>::max()) return fail();
    fields.push_back(std::move(field));
    pos = sep + 1;
  }
  recordSize = static_cast<int32_t>(offset);
  return true;
}

std::string LayoutEntry(std::string_view name, TKvMemFieldType type, int length, std::string_view tableName) {
  std::string s(tableName);
  s += '.';
  // The parser splits at the first blank, so a name must not contain one.
  s += vSpaceToChar(name, '_');
  s += ' ';
  s += GetCharType(type, length);
  if (type == vftString) s += std::to_string(length);
  s += FieldSeparator;
  return s;
}

// Rounds up to whole words of 64 flags: 64 fields need 1, 65 need 2.
int NullFlagsWords(int fieldCount) { return (std::max(fieldCount, 0) + 63) / 64; }

std::string WithNullFlags(std::string_view layout, int fieldCount) {
  std::string out(layout);
  const size_t end = out.rfind(RecordSeparator);
  std::string words;
  for (int i = 0; i < NullFlagsWords(fieldCount); ++i)
    words += LayoutEntry(std::string(1, NullFlagsMark) + "N" + std::to_string(i), vftLargeInt, 0);
  // The words go before the last record separator, which must still end the text.
  out.insert(end == std::string::npos ? out.size() : end, words);
  return out;
}

}  // namespace kv
