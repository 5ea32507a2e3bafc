#pragma once
// Feeding inbound readers in tests: a collector of delivered packets and a
// driver that runs one byte string through a reader in every chunking.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/VirtualReader.h"

namespace kvtest {

using Chunks = std::vector<std::string>;

inline std::string Describe(const Chunks& chunks) {
  std::string s;
  for (const auto& c : chunks) s += "[" + std::to_string(c.size()) + "]";
  return s;
}

// 32-bit little-endian word as bytes.
inline std::string Word(uint32_t v) {
  return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}
// A transport frame: length (counting itself) then the payload.
inline std::string Frame(const std::string& payload) {
  return Word(static_cast<uint32_t>(payload.size() + 4)) + payload;
}

// Installs an OnData handler on the reader that records every packet.
// Taking handlers keep the streams and read them only at the end, so that a
// taken stream the reader went on using would show; others copy at once.
class PacketCollector {
public:
  // stopAfter > 0: the handler stops the reader after that many packets.
  PacketCollector(kv::TkvVirtualReader& reader, bool take, int stopAfter = 0)
      : reader_(reader), take_(take), stopAfter_(stopAfter) {
    reader.Setparent(&parent_);
    reader.OnData = [this](kv::TObject* sender, std::unique_ptr<kv::TMemoryStream>& s) {
      EXPECT_EQ(sender, &parent_);
      EXPECT_EQ(s->Position(), 0);
      if (take_) {
        taken_.push_back(std::move(s));
        copies_.emplace_back();
      } else {
        std::string bytes(static_cast<size_t>(s->Size()), '\0');
        s->ReadBuffer(bytes.data(), s->Size());
        copies_.push_back(bytes);
        taken_.emplace_back();
      }
      if (stopAfter_ > 0 && static_cast<int>(copies_.size()) == stopAfter_) reader_.Stop();
    };
  }

  std::vector<std::string> Packets() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < copies_.size(); ++i) {
      if (!taken_[i]) {
        out.push_back(copies_[i]);
        continue;
      }
      std::string bytes(static_cast<size_t>(taken_[i]->Size()), '\0');
      taken_[i]->SetPosition(0);
      taken_[i]->ReadBuffer(bytes.data(), taken_[i]->Size());
      out.push_back(bytes);
    }
    return out;
  }

  // Feeds the chunks as the user does (with the lock); stops at the first
  // refusal. True when every chunk was taken.
  bool Feed(const Chunks& chunks) {
    for (const auto& c : chunks)
      if (!reader_.Write(c.data(), static_cast<int32_t>(c.size()), true)) return false;
    return true;
  }

private:
  kv::TkvVirtualReader& reader_;
  kv::TObject parent_;
  bool take_;
  int stopAfter_;
  std::vector<std::string> copies_;
  std::vector<std::unique_ptr<kv::TMemoryStream>> taken_;
};

// Every way to cut short data into chunks; for longer data every cut in two
// pieces (and in three up to 48 bytes), and every even chunk size 1..8.
inline std::vector<Chunks> Chunkings(const std::string& data) {
  std::vector<Chunks> out;
  const size_t n = data.size();
  if (n == 0) return out;
  if (n <= 10) {
    for (uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {
      Chunks c;
      size_t start = 0;
      for (size_t i = 1; i < n; ++i)
        if (mask & (1u << (i - 1))) {
          c.push_back(data.substr(start, i - start));
          start = i;
        }
      c.push_back(data.substr(start));
      out.push_back(c);
    }
    return out;
  }
  out.push_back({data});
  for (size_t i = 1; i < n; ++i) {
    out.push_back({data.substr(0, i), data.substr(i)});
    if (n <= 48)
      for (size_t j = i + 1; j < n; ++j) out.push_back({data.substr(0, i), data.substr(i, j - i), data.substr(j)});
  }
  for (size_t size = 1; size <= 8; ++size) {
    Chunks c;
    for (size_t i = 0; i < n; i += size) c.push_back(data.substr(i, size));
    out.push_back(c);
  }
  return out;
}

// One case: the bytes, what must come out, and whether the connection is
// dropped (some Write false and the reader stopped).
struct ReaderCase {
  std::string name;
  std::string data;
  std::vector<std::string> packets;
  bool dropped = false;
  int stopAfter = 0;  // the handler stops the reader after this many packets
};

// Runs the case through a fresh reader from make() for every chunking, with
// a handler that takes the streams and with one that does not.
template <class Make>
void ExpectEveryChunking(Make make, const ReaderCase& c) {
  for (const Chunks& chunks : Chunkings(c.data)) {
    for (bool take : {false, true}) {
      std::unique_ptr<kv::TkvVirtualReader> reader = make();
      PacketCollector collector(*reader, take, c.stopAfter);
      const bool all = collector.Feed(chunks);
      SCOPED_TRACE(c.name + " chunks " + Describe(chunks) + (take ? " taking" : " copying"));
      EXPECT_EQ(collector.Packets(), c.packets);
      EXPECT_EQ(!all, c.dropped);
      EXPECT_EQ(reader->isStop(), c.dropped);
      if (c.dropped) { EXPECT_FALSE(reader->Write("x", 1, true)); }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace kvtest
