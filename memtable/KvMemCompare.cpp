/*
 * Orders slots and whole records by field type and resolves lists of field names. Comparisons
 * return -1, 0 or 1; CompareBuf picks the rule for one field, and CompareRec applies it field by
 * field until one differs. GetFldInfoList turns a semicolon-separated text into a field list of
 * the kind that CompareRec takes.
 */
#include "memtable/KvMemCompare.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "memtable/KvMemSlots.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

template <class T>
int Sign(T a, T b) {
  // Uses comparisons and no subtraction, which could overflow for values far apart.
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <class T>
int CompareInts(const void* a, const void* b) {
  return Sign(SlotGet<T>(a), SlotGet<T>(b));
}

int CompareDoubles(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // NaN equals NaN and sorts before every number. With plain < it would tie with everything and
  // break the consistent order that sorting needs.
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  return Sign(a, b);
}

// Changes ASCII letters only; bytes above 127 keep their raw value.
unsigned char Fold(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Null sorts first, then set texts by the text comparison.
int CompareOptionalText(const char* pa, const char* pb, std::string_view a, std::string_view b, bool ci) {
  if (pa && pb) return CompareMemText(a, b, ci);
  return pa ? 1 : (pb ? -1 : 0);
}

// A memo's stored characters up to its first zero byte, never beyond its length.
std::string_view MemoText(const void* slot) {
  const std::string_view bytes = SlotBlobBytes(slot);
  if (bytes.empty()) return {};
  // The length bound stops the scan when no zero byte is stored: "ab", a zero and "cd" read as
  // "ab".
  return bytes.substr(0, strnlen(bytes.data(), bytes.size()));
}

}  // namespace

int CompareMemText(std::string_view a, std::string_view b, bool caseInsensitive) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes make 0xC4 sort after "z"; a signed char would put it first.
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (caseInsensitive) {
      ca = Fold(ca);
      cb = Fold(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With an equal common part the shorter text comes first, "ab" before "abc".
  return Sign(a.size(), b.size());
}

int CompareBuf(const void* a, const void* b, const TKvMemField& field, bool caseInsensitive) {
  switch (field.FieldType) {
    case vftUnknown:
    case vftBlob:
    // These types always tie, so they never decide an order.
    case vftGraphic: return 0;
    case vftSmallInt: return CompareInts<int16_t>(a, b);
    case vftInteger:
    case vftDate:
    case vftTime:
    case vftAutoInc: return CompareInts<int32_t>(a, b);
    case vftLargeInt: return CompareInts<int64_t>(a, b);
    case vftBoolean: {
      const bool ta = SlotGet<int16_t>(a) != 0, tb = SlotGet<int16_t>(b) != 0;
      return ta == tb ? 0 : (ta ? -1 : 1);  // true sorts first
    }
    case vftDouble:
    case vftCurrency:
    case vftDateTime: return CompareDoubles(SlotGet<double>(a), SlotGet<double>(b));
    case vftSmallStr: {
      const std::string_view ta = SlotShortStr(a, field), tb = SlotShortStr(b, field);
      // Length decides first, so "9" sorts before "10". This follows numeric value only for
      // unsigned digits without leading zeros: "09" sorts after "9".
      if (field.Numeric == 1 && ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
      return CompareMemText(ta, tb, caseInsensitive);
    }
    case vftString: {
      const char* pa = SlotBlock(a);
      const char* pb = SlotBlock(b);
      return CompareOptionalText(pa, pb, SlotLongStr(a), SlotLongStr(b), caseInsensitive);
    }
    case vftMemo:
    case vftFmtMemo: {
      const char* pa = SlotBlock(a);
      const char* pb = SlotBlock(b);
      if (pa && pb) {
        // Negative lengths count as 0. An empty memo then sorts before any memo with stored bytes,
        // even one that starts with a zero byte.
        const int32_t la = std::max(SlotBlobLength(a), 0), lb = std::max(SlotBlobLength(b), 0);
        if (la == 0 || lb == 0) return Sign(la, lb);
      }
      return CompareOptionalText(pa, pb, pa ? MemoText(a) : "", pb ? MemoText(b) : "", caseInsensitive);
    }
  }
  return 0;
}

int CompareRec(const void* bufA, const void* bufB, const TKvMemFieldList& fields, int count) {
  // A negative count means all fields, and a larger one is capped at the list.
  const size_t n = count < 0 ? fields.size() : std::min(fields.size(), static_cast<size_t>(count));
  const auto* a = static_cast<const uint8_t*>(bufA);
  const auto* b = static_cast<const uint8_t*>(bufB);
  for (size_t i = 0; i < n; ++i) {
    const TKvMemField& f = *fields[i];
    if (const int r = CompareBuf(a + f.Offset, b + f.Offset, f, false)) return r;
  }
  return 0;
}

TKvMemField* FindMemField(const TKvMemFieldInfos& infos, std::string_view name) {
  for (const auto& f : infos)
    if (SameText(f->Name, name)) return f.get();
  return nullptr;
}

// Appends to list without clearing it. Unknown and blob names are skipped silently, and a repeated
// name is added again.
void GetFldInfoList(const TKvMemFieldInfos& infos, TKvMemFieldList& list, std::string_view names) {
  size_t pos = 0;
  // "A;B" moves pos through 0, 2 and 4, and 4 exceeds the size 3 and ends the loop.
  while (pos <= names.size()) {
    size_t end = names.find(';', pos);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = TrimView(names.substr(pos, end - pos));
    if (!name.empty())
      if (TKvMemField* f = FindMemField(infos, name); f && !IsBlobType(f->FieldType)) list.push_back(f);
    pos = end + 1;
  }
}

}  // namespace kv
