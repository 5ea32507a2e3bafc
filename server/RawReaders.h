#pragma once
// The readers of the raw-stream mode, for clients that do not speak the
// framed protocol: packets end with a marker, follow a decimal length text,
// or have a size that the application decides. And the factory through which
// an application installs readers of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/VirtualReader.h"

namespace kv {

class TkvUser;

// Packets end with the marker, which is not part of the packet. A packet
// (bytes before its marker) larger than the maximum stops the reader.
class TkvUnBoundEOFReader : public TkvVirtualReader {
public:
  std::string ClassName() const override { return "TkvUnBoundEOFReader"; }
  bool Write(const void* aBuffer, int32_t aCount, bool aLock) override;

  // One byte or more; one NUL byte until set. An empty marker never matches.
  const std::string& Marker() const { return marker_; }
  void SetMarker(std::string aMarker) { marker_ = std::move(aMarker); }

private:
  bool WriteChunk(const uint8_t* p, int32_t n);
  std::string marker_ = std::string(1, '\0');
};

// Each packet follows its length as decimal text ended by the end character.
// Length digits without their end character (up to 16 bytes) wait for the
// next chunk; other bytes without one, or a longer text, are dropped, and stop
// the reader when longer than the maximum. A text that is not a number counts as 0; a length
// of 0 is skipped; a negative length or one above the maximum stops.
class TkvUnBoundReader : public TkvVirtualReader {
public:
  // Unterminated length text kept for the next chunk, at most this long.
  static constexpr size_t kMaxPendingLength = 16;

  std::string ClassName() const override { return "TkvUnBoundReader"; }
  bool Write(const void* aBuffer, int32_t aCount, bool aLock) override;

  char EndChar() const { return endChar_; }
  void SetEndChar(char aEndChar) { endChar_ = aEndChar; }

private:
  bool WriteChunk(const uint8_t* p, int32_t n);
  char endChar_ = '@';
  std::string pending_;  // length text still waiting for its end character
};

// The application decides through OnSizeCheck where a packet ends: it gets
// the size buffered before the latest chunk and the buffer (all bytes so far)
// and sets aSize to the packet's size, or leaves 0 while it is incomplete.
class TkvUnBoundVirtualReader : public TkvVirtualReader {
public:
  std::string ClassName() const override { return "TkvUnBoundVirtualReader"; }
  // Without OnSizeCheck every chunk is refused and the reader stops. A size
  // above the maximum, or more than the maximum buffered for an incomplete
  // packet, stops the reader and empties the buffer.
  bool Write(const void* aBuffer, int32_t aCount, bool aLock) override;

  std::function<void(uint32_t aLastSize, TMemoryStream* aStream, int32_t& aSize)> OnSizeCheck;

private:
  bool WriteChunk(const uint8_t* p, int32_t n);
};

// Lets an application give each user a reader of its own making.
class TkvServerReaderFactory : public TObject {
public:
  std::string ClassName() const override { return "TkvServerReaderFactory"; }
  virtual std::unique_ptr<TkvVirtualReader> CreateReader(TkvUser* aUser) = 0;
};

}  // namespace kv
