#pragma once
// Plain value forms used by the dataset packet and record lists: the
// length-prefixed string (same bytes as StrToStream), int32, double and
// Boolean, little-endian.
#include <cstdint>
#include <string>

#include "platform/rtl/Streams.h"

namespace kv {

void WriteStreamStr(TStream& stream, const std::string& s);
std::string ReadStreamStr(TStream& stream);
void WriteStreamInt(TStream& stream, int32_t i);
int32_t ReadStreamInt(TStream& stream);
void WriteStreamDbl(TStream& stream, double d);
double ReadStreamDbl(TStream& stream);
void WriteStreamBool(TStream& stream, bool b);
bool ReadStreamBool(TStream& stream);
// Reads a uint32 count c from source and copies the next c bytes into dest;
// EReadError when c passes the bytes left.
void ReadStreamFromStream(TStream& dest, TStream& source);

}  // namespace kv
