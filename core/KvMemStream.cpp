/*
 * Writes and reads byte and wide strings, with or without a length prefix. Both readers get their
 * length from ReadCount, which checks it against the bytes left before a buffer is sized.
 */
#include "core/KvMemStream.h"

#include <limits>

#include "platform/rtl/Exceptions.h"

namespace kv {

void TkvMemStream::WriteStr(const std::string& s, bool withLength) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw EWriteError(SWriteError);
  if (withLength) WriteUInt32(static_cast<uint32_t>(s.size()));
  WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

void TkvMemStream::WriteWideStr(const std::u16string& s, bool withLength) {
  const size_t bytes = s.size() * 2;
  if (bytes > std::numeric_limits<uint32_t>::max()) throw EWriteError(SWriteError);
  if (withLength) WriteUInt32(static_cast<uint32_t>(bytes));
  std::string le(bytes, '\0');
  // Splitting each unit by hand fixes the order whatever the host: 0x20AC is stored as AC 20.
  for (size_t i = 0; i < s.size(); ++i) {
    le[2 * i] = static_cast<char>(s[i] & 0xFF);
    le[2 * i + 1] = static_cast<char>(s[i] >> 8);
  }
  WriteBuffer(le.data(), static_cast<int64_t>(bytes));
}

int64_t TkvMemStream::ReadCount(int64_t len) {
  // Widening to 64 bits keeps a prefix above 2147483647 positive, so it meets the check below.
  int64_t count = len < 0 ? static_cast<int64_t>(ReadUInt32()) : len;
  if (count > Remaining()) throw EReadError(SReadError);
  return count;
}

std::string TkvMemStream::ReadStr(int64_t len) {
  int64_t count = ReadCount(len);
  std::string s(static_cast<size_t>(count), '\0');
  ReadBuffer(s.data(), count);
  return s;
}

std::u16string TkvMemStream::ReadWideStr(int64_t len) {
  int64_t count = ReadCount(len);
  if (count % 2 != 0) throw EReadError(SReadError);
  std::string raw(static_cast<size_t>(count), '\0');
  ReadBuffer(raw.data(), count);
  std::u16string s(static_cast<size_t>(count / 2), u'\0');
  // Each byte passes through uint8_t first; a sign-extended AC would otherwise overwrite the high
  // byte with FF.
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  return s;
}

}  // namespace kv
