/*
 * Finds a byte pattern by laying string views over both blocks, so zero bytes are ordinary data;
 * the string form checks its length and hands over to the pointer form.
 */
#include "core/BufUtils.h"

namespace kv {

int32_t BufUtilPos(const void* pattern, int32_t patLen, const void* buf, int32_t bufLen, int32_t start) {
  if (patLen < 0 || bufLen < 0 || start < 0) return -1;
  if (int64_t(bufLen) - patLen < start) return -1;
  std::string_view hay(static_cast<const char*>(buf), size_t(bufLen));
  std::string_view needle(static_cast<const char*>(pattern), size_t(patLen));
  // An empty pattern is found at start itself.
  size_t at = hay.find(needle, size_t(start));
  return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
}

int32_t BufUtilStrPos(std::string_view s, const void* buf, int32_t bufLen, int32_t start) {
  if (s.size() > size_t(INT32_MAX)) return -1;
  return BufUtilPos(s.data(), static_cast<int32_t>(s.size()), buf, bufLen, start);
}

}  // namespace kv
