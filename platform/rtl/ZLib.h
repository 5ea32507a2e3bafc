#pragma once
// zlib (RFC 1950) compression of whole streams and blocks.
#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

// Process setting: inflation stops with EInflateLimitError once its output
// would pass this many bytes (default 256 MiB). Set once at start-up.
extern int64_t MaxInflateSize;

inline constexpr int zlibFastest = 1;
inline constexpr int zlibDefault = 6;
inline constexpr int zlibMax = 9;

// Deflates `size` bytes into `out` at its position, as one RFC 1950 stream.
// ECompressionError on a zlib failure.
void ZCompressBuffer(const void* data, size_t size, TStream& out, int level);
// Deflates the rest of `in` (from its position to its end) into `out`.
void ZCompressStream(TStream& in, TStream& out, int level);

// Inflates one RFC 1950 stream of `size` bytes into `out` at its position.
// EDecompressionError when the data is not a complete zlib stream;
// EInflateLimitError when the output would pass `limit` bytes.
void ZDecompressBuffer(const void* data, size_t size, TStream& out, int64_t limit = MaxInflateSize);
// Inflates the rest of `in` into `out`.
void ZDecompressStream(TStream& in, TStream& out, int64_t limit = MaxInflateSize);

// What the stream would inflate to, found without holding the output (so
// the caller can refuse it, or reserve exactly that much); the errors of
// ZDecompressBuffer. The second form leaves `in` where it was.
int64_t ZInflatedSize(const void* data, size_t size, int64_t limit = MaxInflateSize);
int64_t ZInflatedSize(TStream& in, int64_t limit = MaxInflateSize);

}  // namespace kv
