#include "server/RawReaders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/StreamPool.h"

namespace kv {

// ---- end marker ------------------------------------------------------------

bool TkvUnBoundEOFReader::Write(const void* aBuffer, int32_t aCount, bool aLock) {
  return Guarded(aBuffer, aCount, aLock, true, [this](const uint8_t* p, int32_t n) { return WriteChunk(p, n); });
}

bool TkvUnBoundEOFReader::WriteChunk(const uint8_t* p, int32_t n) {
  const int64_t m = static_cast<int64_t>(marker_.size());
  const auto* mk = reinterpret_cast<const uint8_t*>(marker_.data());
  while (n > 0) {
    TMemoryStream& b = Buffer();
    const int64_t have = b.Size();
    int64_t packetFromBuffer = have;  // buffered bytes that belong to the packet
    int64_t packetFromChunk = -1;     // chunk bytes before the marker; -1: no marker
    int64_t consumed = 0;             // chunk bytes up to the marker's last byte
    if (m > 0) {
      // The buffer never holds a whole marker, but its last m-1 bytes may
      // hold the start of one that this chunk completes.
      const uint8_t* held = b.MemoryView();
      for (int64_t i = have - std::min(m - 1, have); i < have; ++i) {
        const int64_t inBuf = have - i;
        const int64_t inChunk = m - inBuf;
        if (inChunk <= n && std::memcmp(held + i, mk, inBuf) == 0 && std::memcmp(p, mk + inBuf, inChunk) == 0) {
          packetFromBuffer = i;
          packetFromChunk = 0;
          consumed = inChunk;
          break;
        }
      }
      if (packetFromChunk < 0) {
        const std::string_view chunk(reinterpret_cast<const char*>(p), n);
        const size_t pos = chunk.find(marker_);
        if (pos != std::string_view::npos) {
          packetFromChunk = static_cast<int64_t>(pos);
          consumed = packetFromChunk + m;
        }
      }
    }
    if (packetFromChunk < 0) {
      // Up to m-1 of the held bytes may yet turn out to be a marker's start.
      if (OverMaximum(have + n - std::max<int64_t>(m - 1, 0))) {
        EmptyBuffer();
        return false;
      }
      Append(p, n);
      return true;
    }
    if (OverMaximum(packetFromBuffer + packetFromChunk)) {
      EmptyBuffer();
      return false;
    }
    SetBufferSize(packetFromBuffer);
    Append(p, packetFromChunk);
    if (!DeliverBuffer()) return false;
    p += consumed;
    n -= static_cast<int32_t>(consumed);
  }
  return true;
}

// ---- decimal length text ---------------------------------------------------

namespace {

// The decimal value of a text split in two pieces: optional leading blanks,
// an optional sign, then digits only. False when the text is not a number.
// Values beyond the 32-bit range come back as the nearest impossible length.
bool ParseLength(std::string_view a, std::string_view b, int64_t& value) {
  constexpr int64_t kCap = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  size_t i = 0;
  const size_t len = a.size() + b.size();
  auto at = [&](size_t k) { return k < a.size() ? a[k] : b[k - a.size()]; };
  while (i < len && at(i) == ' ') ++i;
  bool negative = false;
  if (i < len && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  if (i == len) return false;
  int64_t v = 0;
  for (; i < len; ++i) {
    const char c = at(i);
    if (c < '0' || c > '9') return false;
    v = std::min(v * 10 + (c - '0'), kCap);
  }
  value = negative ? -v : v;
  return true;
}

// True while the text can still grow into a length text: blanks, then an
// optional sign, then digits, the later parts possibly still missing.
bool LengthTextSoFar(std::string_view t) {
  size_t i = t.find_first_not_of(' ');
  if (i == std::string_view::npos) return true;
  if (t[i] == '+' || t[i] == '-') ++i;
  return std::all_of(t.begin() + i, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool TkvUnBoundReader::Write(const void* aBuffer, int32_t aCount, bool aLock) {
  return Guarded(aBuffer, aCount, aLock, true, [this](const uint8_t* p, int32_t n) { return WriteChunk(p, n); });
}

bool TkvUnBoundReader::WriteChunk(const uint8_t* p, int32_t n) {
  while (n > 0) {
    if (Expected() > 0) {
      bool ok = true;
      const int32_t used = FeedPayload(p, n, ok);
      if (!ok) return false;
      p += used;
      n -= used;
      continue;
    }
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, static_cast<unsigned char>(endChar_), n));
    if (!end) {
      // Length digits split across reads wait for the rest; other bytes, or
      // a longer text without an end character, are no length: dropped.
      const size_t total = pending_.size() + static_cast<size_t>(n);
      if (total <= kMaxPendingLength) {
        pending_.append(reinterpret_cast<const char*>(p), n);
        if (LengthTextSoFar(pending_)) return true;
      }
      pending_.clear();
      return !OverMaximum(static_cast<int64_t>(total));
    }
    const int32_t textLen = static_cast<int32_t>(end - p);
    int64_t length = 0;
    if (!ParseLength(pending_, std::string_view(reinterpret_cast<const char*>(p), textLen), length)) length = 0;
    pending_.clear();
    p += textLen + 1;
    n -= textLen + 1;
    EmptyBuffer();
    if (length < 0 || length > std::numeric_limits<int32_t>::max() || OverMaximum(length)) return false;
    SetExpected(static_cast<int32_t>(length));  // 0: an empty length, skipped
  }
  return true;
}

// ---- application-sized -----------------------------------------------------

bool TkvUnBoundVirtualReader::Write(const void* aBuffer, int32_t aCount, bool aLock) {
  return Guarded(aBuffer, aCount, aLock, true, [this](const uint8_t* p, int32_t n) { return WriteChunk(p, n); });
}

bool TkvUnBoundVirtualReader::WriteChunk(const uint8_t* p, int32_t n) {
  if (!OnSizeCheck) {
    EmptyBuffer();
    return false;
  }
  uint32_t before = static_cast<uint32_t>(Buffer().Size());
  Append(p, n);
  for (;;) {
    TMemoryStream& b = Buffer();
    b.SetPosition(0);
    int32_t size = 0;
    OnSizeCheck(before, &b, size);
    const int64_t have = Buffer().Size();
    if (size > 0 && OverMaximum(size)) {
      EmptyBuffer();
      return false;
    }
    if (size <= 0 || size > have) {
      // Incomplete: more than the maximum may not wait for the rest.
      if (OverMaximum(have)) {
        EmptyBuffer();
        return false;
      }
      return true;
    }
    std::unique_ptr<TMemoryStream> packet(GetMemoryStream(size));
    packet->WriteBuffer(Buffer().MemoryView(), size);
    if (!Deliver(packet)) return false;
    const int64_t rest = have - size;
    if (rest == 0) {
      EmptyBuffer();
      return true;
    }
    // The excess is asked about again as if it had just arrived alone.
    TMemoryStream& held = Buffer();
    std::memmove(held.Memory(), static_cast<uint8_t*>(held.Memory()) + size, static_cast<size_t>(rest));
    SetBufferSize(rest);
    before = 0;
  }
}

}  // namespace kv
