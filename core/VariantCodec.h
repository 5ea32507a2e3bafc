#pragma once
// The two byte forms in which values travel inside message lists, parameter
// lists, named value lists, dataset packets and change lists: the
// length-prefixed string and the Variant value encoding (a uint32 type code,
// then a payload that depends on the code). Little-endian, no padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

// Nesting of Variant arrays that a loader accepts.
inline constexpr int MaxVariantDepth = 32;

// uint32 byte count, then the bytes.
void StrToStream(const std::string& s, TStream& stream);
// Reads a length-prefixed string; EReadError when the count passes the bytes left.
std::string StrFromStream(TStream& stream);

void SaveVariantToStream(const Variant& v, TStream& stream);
// Sets v to Null, then reads one encoded value. Counts, bounds and nesting are
// checked against the bytes left (EReadError), unknown codes raise KvException
// "Invalid data format to load: $XXXX".
void LoadVariantFromStream(Variant& v, TStream& stream);

// The array form (bounds of dimension 1, then each element), without the code.
void SaveVarArrayToStream(const Variant& v, TStream& stream);
void LoadVarArrayFromStream(Variant& v, TStream& stream);
// The byte-array form (uint32 count, then the bytes), without the code.
void SaveByteArrayToStream(const Variant& v, TStream& stream);
Variant LoadByteArrayFromStream(TStream& stream);

// Writes the bytes of a byte array at the stream's position; nothing for
// Empty, Null or an empty array.
void VarAsStream(const Variant& v, TStream& stream);
// The whole stream (rewound) as a byte array; Null for an empty stream.
Variant StreamAsVar(TStream& stream);
// Copies the bytes of a byte array into a block of `capacity` bytes and
// returns their number; EReadError when they do not fit. Nothing for Empty or Null.
size_t VarAsBuffer(const Variant& v, void* buffer, size_t capacity);
std::vector<uint8_t> VarAsBytes(const Variant& v);
Variant BufferAsVar(const void* buffer, size_t size);

// An object reference carried as an Integer: its process-local handle.
void* VarAsPointer(const Variant& v);
Variant PointerAsVar(const void* p);

// A one-dimensional array of Variants with the given bounds.
Variant VarNew(int32_t low, int32_t high);

}  // namespace kv
