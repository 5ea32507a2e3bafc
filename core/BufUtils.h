#pragma once
// Searches in raw memory.
#include <cstdint>
#include <string_view>

namespace kv {

inline void* BufUtilPtrOffset(void* p, int64_t offset) { return static_cast<uint8_t*>(p) + offset; }
inline const void* BufUtilPtrOffset(const void* p, int64_t offset) { return static_cast<const uint8_t*>(p) + offset; }
inline uint8_t BufUtilByteOffset(const void* p, int64_t offset) { return static_cast<const uint8_t*>(p)[offset]; }

// The first index p >= start of buf (counted from the start of buf) at which
// the patLen bytes of pattern occur; -1 when there is none, when
// bufLen - patLen < start, or for a negative length or start.
int32_t BufUtilPos(const void* pattern, int32_t patLen, const void* buf, int32_t bufLen, int32_t start);
// BufUtilPos with the bytes of s as the pattern.
int32_t BufUtilStrPos(std::string_view s, const void* buf, int32_t bufLen, int32_t start);

}  // namespace kv
