// Feeds arbitrary bytes through every kind of inbound reader with a small
// maximum, cut into chunks as the first bytes say, and checks what the
// readers promise: no packet above the maximum, bounded buffering, a refusal
// always leaves the reader stopped, and (where the packet boundaries do not
// depend on how reads are cut) the same packets as one whole read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ByteReader.h"
#include "server/RawReaders.h"

namespace {

constexpr int32_t kMax = 64;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  std::vector<std::string> packets;
  bool dropped = false;
};

// Reads the size of an application packet from its first byte.
void SizeInFirstByte(uint32_t, kv::TMemoryStream* s, int32_t& size) {
  if (s->Size() > 0) size = s->MemoryView()[0];
}

std::unique_ptr<kv::TkvVirtualReader> MakeReader(int kind) {
  std::unique_ptr<kv::TkvVirtualReader> r;
  switch (kind) {
    case 0: r = std::make_unique<kv::TByteReader>(); break;
    case 1: {
      auto e = std::make_unique<kv::TkvUnBoundEOFReader>();
      e->SetMarker("\r\n");
      r = std::move(e);
      break;
    }
    case 2: {
      auto e = std::make_unique<kv::TkvUnBoundEOFReader>();  // one NUL byte
      r = std::move(e);
      break;
    }
    case 3: {
      auto e = std::make_unique<kv::TkvUnBoundEOFReader>();
      e->SetMarker("abab");
      r = std::move(e);
      break;
    }
    case 4: r = std::make_unique<kv::TkvUnBoundReader>(); break;
    default: {
      auto v = std::make_unique<kv::TkvUnBoundVirtualReader>();
      v->OnSizeCheck = SizeInFirstByte;
      r = std::move(v);
      break;
    }
  }
  r->SetMaximum(kMax);
  return r;
}
constexpr int kKinds = 6;

Run Feed(int kind, const uint8_t* data, size_t size, const uint8_t* cuts, size_t cutCount, bool takeStreams) {
  Run run;
  auto reader = MakeReader(kind);
  reader->OnData = [&](kv::TObject*, std::unique_ptr<kv::TMemoryStream>& s) {
    Check(s->Position() == 0 && s->Size() <= kMax);
    run.packets.emplace_back(reinterpret_cast<const char*>(s->MemoryView()), static_cast<size_t>(s->Size()));
    if (takeStreams) s.reset();
  };
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    size_t n = cutCount ? cuts[i % cutCount] % 17 + 1 : size;
    if (n > size - at) n = size - at;
    const bool ok = reader->Write(data + at, static_cast<int32_t>(n), true);
    at += n;
    // Buffering stays within the maximum plus what one chunk or marker adds.
    Check(reader->BufferedSize() <= kMax + 17);
    Check(reader->BufferCapacity() <= 64 * 1024);
    if (!ok) {
      Check(reader->isStop());
      Check(!reader->Write(data, 1, true));
      run.dropped = true;
      break;
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how many of the next bytes give the chunk sizes.
  const size_t cutCount = std::min<size_t>(data[0] % 8, size - 1);
  const uint8_t* cuts = data + 1;
  const uint8_t* body = data + 1 + cutCount;
  const size_t bodySize = size - 1 - cutCount;
  for (int kind = 0; kind < kKinds; ++kind) {
    const Run cut = Feed(kind, body, bodySize, cuts, cutCount, kind % 2 == 0);
    // Unterminated length texts depend on how reads are cut; the rest not.
    if (kind == 4) continue;
    const Run whole = Feed(kind, body, bodySize, nullptr, 0, kind % 2 == 1);
    Check(cut.packets == whole.packets && cut.dropped == whole.dropped);
  }
  return 0;
}
