#pragma once
// Big-endian primitives for Java clients, which read numbers in network byte
// order and cannot parse the message frame, and TJStream, a reader and writer
// over any stream whose content starts with a big-endian size word.
//
// Readers check every count against the bytes left and raise EReadError
// "Stream read error" for a negative count, a short stream or one that ends
// early; writers raise EWriteError when a length does not fit its 32-bit count.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace kv {

// Byte-order conversions (each is its own inverse).
int32_t IntToJavaInt(int32_t Value);
int32_t JavaIntToint(int32_t Value);
int64_t Int64ToJavaInt64(int64_t Value);
int64_t JavaIntToint64(int64_t Value);
double DoubleToJavaDouble(double Value);
double JavaDoubleToDouble(double Value);

// Primitives at the stream's position.
void IntToJStream(TStream& Stream, int32_t Value);
int32_t IntFromJStream(TStream& Stream);
void LargeIntToJStream(TStream& Stream, int64_t Value);
int64_t LargeIntFromJStream(TStream& Stream);
void DoubleToJStream(TStream& Stream, double Value);
double DoubleFromJStream(TStream& Stream);
void ByteToJStream(TStream& Stream, uint8_t Value);
uint8_t ByteFromJStream(TStream& Stream);
// One byte: 1 True, 0 False; only the byte 1 reads as True.
void BoolToJStream(TStream& Stream, bool Value);
bool BoolFromJStream(TStream& Stream);
// A big-endian int32 byte count, then the bytes.
void StrToJStream(TStream& Stream, const std::string& Value);
std::string StrFromJStream(TStream& Stream);
// Len bytes without a count.
std::string StrFromJStream(TStream& Stream, int32_t Len);
// The count, then the bytes (none when Count is 0 or less).
void BufToJStream(TStream& Stream, const void* Buffer, int32_t Count);
// Count raw bytes into a block of at least Count bytes.
void BufFromJStream(TStream& Stream, void* Buffer, int32_t Count);

class TJStream : public TObject {
public:
  // Wraps Stream; destruction frees it when OwnsStream.
  TJStream(TStream* Stream, bool OwnsStream);
  ~TJStream() override;
  TJStream(const TJStream&) = delete;
  TJStream& operator=(const TJStream&) = delete;
  std::string ClassName() const override { return "TJStream"; }

  TStream& Stream() const { return *stream_; }
  bool OwnsStream() const { return static_cast<bool>(owned_); }

  // Empties the stream and writes a header of 0.
  void ClearContent();
  // Writes the stream's current size as the header; the position is then 4.
  // Flag is not used.
  void PrepareHeader(bool Flag = false);
  // -1 when Stream holds fewer than 4 bytes, else the header's value; the
  // position is restored.
  static int32_t GetSize(TStream& Stream);
  // The first byte after the header.
  void GoBegin() { stream_->SetPosition(4); }
  int64_t GetPosition() const { return stream_->Position(); }
  void SetPosition(int64_t Pos) { stream_->SetPosition(Pos); }
  int64_t Size() const { return stream_->Size(); }

  void WriteInteger(int32_t Value) { IntToJStream(*stream_, Value); }
  void WriteInt64(int64_t Value) { LargeIntToJStream(*stream_, Value); }
  void WriteDouble(double Value) { DoubleToJStream(*stream_, Value); }
  void WriteBoolean(bool Value) { BoolToJStream(*stream_, Value); }
  void WriteString(const std::string& Value) { StrToJStream(*stream_, Value); }
  void WriteBuffer(const void* Buffer, int32_t Count) { BufToJStream(*stream_, Buffer, Count); }
  // Source's size as an integer, then the whole of Source (rewound).
  void WriteStream(TStream& Source);

  int32_t ReadInteger() { return IntFromJStream(*stream_); }
  int64_t ReadInt64() { return LargeIntFromJStream(*stream_); }
  double ReadDouble() { return DoubleFromJStream(*stream_); }
  bool ReadBoolean() { return BoolFromJStream(*stream_); }
  // A counted string; Len is not used.
  std::string ReadString(int32_t /*Len*/ = 0) { return StrFromJStream(*stream_); }
  void ReadBuffer(void* Buffer, int32_t Count) { BufFromJStream(*stream_, Buffer, Count); }
  // Copies the next Count bytes into Dest at its position.
  void ReadStream(TStream& Dest, int32_t Count);

private:
  TStream* stream_;
  std::unique_ptr<TStream> owned_;
};

}  // namespace kv
