/*
 * Turns single values into stream bytes and back; nothing in the bytes marks the type, so reads
 * must follow the order of the writes.
 */
#include "core/StreamProcs.h"

#include "core/VariantCodec.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

void WriteStreamStr(TStream& stream, const std::string& s) { StrToStream(s, stream); }
std::string ReadStreamStr(TStream& stream) { return StrFromStream(stream); }
void WriteStreamInt(TStream& stream, int32_t i) { stream.WriteInt32(i); }
int32_t ReadStreamInt(TStream& stream) { return stream.ReadInt32(); }
void WriteStreamDbl(TStream& stream, double d) { stream.WriteDouble(d); }
double ReadStreamDbl(TStream& stream) { return stream.ReadDouble(); }
void WriteStreamBool(TStream& stream, bool b) { stream.WriteUInt8(b ? 1 : 0); }
// Any non-zero byte reads as true, though the writer emits only 0 or 1.
bool ReadStreamBool(TStream& stream) { return stream.ReadUInt8() != 0; }

void ReadStreamFromStream(TStream& dest, TStream& source) {
  uint32_t count = source.ReadUInt32();
  if (count == 0) return;
  // Checked before the copy, so a bad count leaves dest untouched, though source already stands
  // past the count.
  if (count > static_cast<uint64_t>(source.Remaining())) throw EReadError(SReadError);
  dest.CopyFrom(source, count);
}

}  // namespace kv
