/*
 * Turns a name into its index in a list by a linear scan; the public overloads differ just in the
 * list type they accept.
 */
#include "core/CommandTable.h"

#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

// The scan runs front to back, so a duplicate answers with its earliest index: "b" in a, b, b
// gives 1.
template <class Items>
int32_t Find(std::string_view s, const Items& items, bool ignoreCase) {
  int32_t i = 0;
  for (const auto& item : items) {
    if (ignoreCase ? SameText(s, item) : s == std::string_view(item)) return i;
    ++i;
  }
  return -1;
}

}  // namespace

int32_t InStr(std::string_view s, std::span<const std::string_view> items, bool ignoreCase) {
  return Find(s, items, ignoreCase);
}

int32_t InStr(std::string_view s, std::span<const std::string> items, bool ignoreCase) {
  return Find(s, items, ignoreCase);
}

int32_t InStr(std::string_view s, std::initializer_list<std::string_view> items, bool ignoreCase) {
  return Find(s, items, ignoreCase);
}

}  // namespace kv
