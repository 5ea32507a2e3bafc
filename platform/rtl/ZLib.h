#pragma once
// zlib (RFC 1950) compression of whole streams and blocks.
#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

// Process setting: inflation stops with EDecompressionError once its output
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
// EDecompressionError when the data is not a complete zlib stream or the
// output would pass `limit` bytes.
void ZDecompressBuffer(const void* data, size_t size, TStream& out, int64_t limit = MaxInflateSize);
// Inflates the rest of `in` into `out`.
void ZDecompressStream(TStream& in, TStream& out, int64_t limit = MaxInflateSize);

}  // namespace kv
