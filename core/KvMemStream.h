#pragma once
// A memory stream with string operations: byte strings and UTF-16LE wide
// strings, optionally behind a uint32 byte count.
#include <cstdint>
#include <string>

#include "platform/rtl/Streams.h"

namespace kv {

class TkvMemStream : public TMemoryStream {
public:
  // With withLength a uint32 byte count goes first.
  void WriteStr(const std::string& s, bool withLength = true);
  // 2 bytes per character (UTF-16LE); the count is in bytes.
  void WriteWideStr(const std::u16string& s, bool withLength = true);

  // len < 0 reads a uint32 byte count first, otherwise len is the count.
  // A count beyond the bytes left raises EReadError before anything is
  // allocated; so does an odd byte count for a wide string.
  std::string ReadStr(int64_t len = -1);
  std::u16string ReadWideStr(int64_t len = -1);

private:
  int64_t ReadCount(int64_t len);
};

}  // namespace kv
