/*
 * Text helpers that replace blanks, measure possibly null strings and walk separated items through
 * a position the caller keeps.
 */
#include "memtable/KvMemTbl.h"

#include <cstring>

namespace kv {

std::string vSpaceToChar(std::string_view text, char c) {
  std::string s(text);
  for (char& ch : s)
    if (ch == ' ') ch = c;
  return s;
}

int32_t SafeStrLen(const char* text) { return text ? static_cast<int32_t>(std::strlen(text)) : 0; }

std::string NextTabItem(std::string_view text, int32_t& pos) {
  if (pos < 1) pos = 1;
  const size_t start = static_cast<size_t>(pos) - 1;
  // Here pos stays unchanged, so an empty last item looks the same as the end.
  if (start >= text.size()) return {};
  size_t end = text.find(Tabulator, start);
  if (end == std::string_view::npos) end = text.size();
  // From 0-based separator to 1-based next item: "ab", separator, "c" moves pos from 1 to 4.
  pos = static_cast<int32_t>(end) + 2;
  return std::string(text.substr(start, end - start));
}

}  // namespace kv
