#pragma once
// Command lookup for the request dispatchers: each keeps its kind names in a
// fixed order and branches on the index of the name that came in.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// The index of the first item equal to s, -1 when none. With ignoreCase the
// comparison folds ASCII letters only; otherwise it is byte-exact.
int32_t InStr(std::string_view s, std::span<const std::string_view> items, bool ignoreCase);
int32_t InStr(std::string_view s, std::span<const std::string> items, bool ignoreCase);
int32_t InStr(std::string_view s, std::initializer_list<std::string_view> items, bool ignoreCase);

}  // namespace kv
