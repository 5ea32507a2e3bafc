#pragma once
// A memory stream seen through another stream that has a header in front:
// the visible stream is the inner stream without its first HeaderSize bytes.
// Every operation goes to the inner stream.
#include <cstdint>

#include "platform/rtl/Streams.h"

namespace kv {

class TCustomEmbedMemStream : public TMemoryStream {
public:
  // A new inner memory stream, owned.
  TCustomEmbedMemStream();
  // Header size 0; the inner stream is rewound.
  TCustomEmbedMemStream(TStream* inner, bool ownsInner);
  ~TCustomEmbedMemStream() override;

  // Header size n; the inner stream is positioned at n.
  void ResetHeaderSize(int64_t n);
  // The inner memory behind the header; nullptr when the inner stream is not
  // a memory stream (or has no memory).
  void* GetMemory();

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Writes must go through Write: the memory is not this stream's to hand out.
  uint8_t* ReserveWrite(int64_t) override { return nullptr; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

  TStream* Inner() const { return inner_; }
  bool OwnsInner() const { return ownsInner_; }
  void SetOwnsInner(bool v) { ownsInner_ = v; }
  int64_t HeaderSize() const { return headerSize_; }

protected:
  // The stream has no block of its own.
  void* Realloc(int64_t& newCapacity) override;

private:
  // Mirrors the inner view into the memory-stream fields, so that code that
  // reads a memory stream's Memory() directly sees the visible bytes.
  void Mirror();

  TStream* inner_;
  bool ownsInner_;
  int64_t headerSize_ = 0;
};

class TEmbedMemStream : public TCustomEmbedMemStream {
public:
  using TCustomEmbedMemStream::TCustomEmbedMemStream;
};

}  // namespace kv
