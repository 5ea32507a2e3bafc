/*
 * Puts integers, doubles, booleans and byte strings on a stream as big-endian bytes and reads them
 * back. Multi-byte numbers pass through WriteBE and ReadBE, which build words by shifts and so
 * give the same bytes on any host, while the in-memory conversions below them swap
 * unconditionally. TJStream adds a size header on top: ClearContent reserves the first four bytes,
 * the body follows, and PrepareHeader comes last because it stores the size reached by then.
 */
#include "core/JavaUtils.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Wire words are assembled byte by byte, so no float register ever holds a
// swapped double.
void PutBE(uint8_t* p, uint64_t v, int n) {
  // Fills from the end, so the lowest byte lands last: 0x01020304 with n = 4 gives 01 02 03 04.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteBE(TStream& s, uint64_t v, int n) {
  // Room for the widest word; n must not exceed 8, and the callers pass 4 or 8.
  uint8_t b[8];
  PutBE(b, v, n);
  s.WriteBuffer(b, n);
}

uint64_t ReadBE(TStream& s, int n) {
  uint8_t b[8];
  s.ReadBuffer(b, n);
  return GetBE(b, n);
}

// A count read from outside: never negative, never past the bytes left.
void CheckCount(TStream& s, int64_t count) {
  if (count < 0 || count > s.Remaining()) throw EReadError(SReadError);
}

}  // namespace KV_UNIT
}  // namespace

int32_t IntToJavaInt(int32_t Value) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(Value))); }
int32_t JavaIntToint(int32_t Value) { return IntToJavaInt(Value); }

int64_t Int64ToJavaInt64(int64_t Value) {
  return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(Value)));
}
int64_t JavaIntToint64(int64_t Value) { return Int64ToJavaInt64(Value); }

double DoubleToJavaDouble(double Value) {
  // The result only carries swapped bytes; it is not a number to calculate with.
  return std::bit_cast<double>(__builtin_bswap64(std::bit_cast<uint64_t>(Value)));
}
double JavaDoubleToDouble(double Value) { return DoubleToJavaDouble(Value); }

void IntToJStream(TStream& Stream, int32_t Value) { KV_UNIT::WriteBE(Stream, static_cast<uint32_t>(Value), 4); }
// The cast to 32 bits restores the sign: FF FF FF FE is read as 4294967294 and becomes -2.
int32_t IntFromJStream(TStream& Stream) { return static_cast<int32_t>(KV_UNIT::ReadBE(Stream, 4)); }

void LargeIntToJStream(TStream& Stream, int64_t Value) { KV_UNIT::WriteBE(Stream, static_cast<uint64_t>(Value), 8); }
int64_t LargeIntFromJStream(TStream& Stream) { return static_cast<int64_t>(KV_UNIT::ReadBE(Stream, 8)); }

void DoubleToJStream(TStream& Stream, double Value) { KV_UNIT::WriteBE(Stream, std::bit_cast<uint64_t>(Value), 8); }
double DoubleFromJStream(TStream& Stream) { return std::bit_cast<double>(KV_UNIT::ReadBE(Stream, 8)); }

void ByteToJStream(TStream& Stream, uint8_t Value) { Stream.WriteUInt8(Value); }
uint8_t ByteFromJStream(TStream& Stream) { return Stream.ReadUInt8(); }

void BoolToJStream(TStream& Stream, bool Value) { Stream.WriteUInt8(Value ? 1 : 0); }
bool BoolFromJStream(TStream& Stream) { return Stream.ReadUInt8() == 1; }

void StrToJStream(TStream& Stream, const std::string& Value) {
  // Checked before the count goes out, so a refused string leaves the stream untouched.
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw EWriteError(SWriteError);
  IntToJStream(Stream, static_cast<int32_t>(Value.size()));
  Stream.WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
}

std::string StrFromJStream(TStream& Stream) { return StrFromJStream(Stream, IntFromJStream(Stream)); }

std::string StrFromJStream(TStream& Stream, int32_t Len) {
  // Must precede the allocation, or a false length could demand up to 2 GB.
  KV_UNIT::CheckCount(Stream, Len);
  std::string s(static_cast<size_t>(Len), '\0');
  Stream.ReadBuffer(s.data(), Len);
  return s;
}

void BufToJStream(TStream& Stream, const void* Buffer, int32_t Count) {
  IntToJStream(Stream, Count);
  if (Count > 0) Stream.WriteBuffer(Buffer, Count);
}

void BufFromJStream(TStream& Stream, void* Buffer, int32_t Count) {
  KV_UNIT::CheckCount(Stream, Count);
  Stream.ReadBuffer(Buffer, Count);
}

TJStream::TJStream(TStream* Stream, bool OwnsStream) : stream_(Stream) {
  // All access goes through stream_; owned_ serves only to free the stream.
  if (OwnsStream) owned_.reset(Stream);
}

TJStream::~TJStream() = default;

void TJStream::ClearContent() {
  stream_->SetSize(0);
  stream_->SetPosition(0);
  IntToJStream(*stream_, 0);
}

void TJStream::PrepareHeader(bool /*Flag*/) {
  // The size includes the header itself: a 10-byte body after ClearContent stores 14.
  int64_t size = stream_->Size();
  if (size > std::numeric_limits<int32_t>::max()) throw EWriteError(SWriteError);
  stream_->SetPosition(0);
  IntToJStream(*stream_, static_cast<int32_t>(size));
}

int32_t TJStream::GetSize(TStream& Stream) {
  if (Stream.Size() < 4) return -1;
  int64_t pos = Stream.Position();
  Stream.SetPosition(0);
  // This is the size the header claims; it is not compared with the stream's real size.
  int32_t size = IntFromJStream(Stream);
  Stream.SetPosition(pos);
  return size;
}

void TJStream::WriteStream(TStream& Source) {
  int64_t size = Source.Size();
  if (size > std::numeric_limits<int32_t>::max()) throw EWriteError(SWriteError);
  IntToJStream(*stream_, static_cast<int32_t>(size));
  if (size > 0) stream_->CopyFrom(Source, 0);
}

void TJStream::ReadStream(TStream& Dest, int32_t Count) {
  KV_UNIT::CheckCount(*stream_, Count);
  // A count of 0 makes CopyFrom copy the whole source, as WriteStream relies on, so 0 must not be
  // passed on here.
  if (Count > 0) Dest.CopyFrom(*stream_, Count);
}

}  // namespace kv
