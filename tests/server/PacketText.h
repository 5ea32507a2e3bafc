#pragma once
// A reader of the dataset packet from its byte layout, for tests that check
// the bytes a client receives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

struct ByteReader {
  const std::string& b;
  size_t p = 0;
  void Need(size_t n) const {
    if (b.size() - p < n) throw std::runtime_error("cut at " + std::to_string(p));
  }
  template <class T>
  T Get() {
    Need(sizeof(T));
    T v;
    std::memcpy(&v, b.data() + p, sizeof(T));
    p += sizeof(T);
    return v;
  }
  std::string Bytes(size_t n) {
    Need(n);
    std::string s = b.substr(p, n);
    p += n;
    return s;
  }
};

// A dataset packet as text: the head, then per record its values as
// "type:value" ('~' for null).
inline std::string PacketText(const std::string& aPacket) {
  ByteReader r{aPacket};
  const int32_t records = r.Get<int32_t>();
  std::string out = "records " + std::to_string(records) + " total " + std::to_string(r.Get<int32_t>()) + "\n";
  const int32_t fields = r.Get<int32_t>();
  for (int32_t i = 0; i < fields; ++i) {
    out += r.Bytes(r.Get<uint32_t>());
    out += " " + std::to_string(r.Get<int32_t>());
    out += r.Get<uint8_t>() ? " req" : "";
    out += " " + std::to_string(r.Get<int32_t>()) + "\n";
  }
  r.Bytes(r.Get<uint32_t>());  // the names again, one per line
  for (int32_t k = 0; k < records; ++k) {
    for (int32_t i = 0; i < fields; ++i) {
      out += std::to_string(r.Get<uint8_t>()) + ":";
      const uint32_t code = r.Get<uint32_t>();
      switch (code) {
        case 1: out += "~"; break;
        case 3: out += std::to_string(r.Get<int32_t>()); break;
        case 5: out += std::to_string(r.Get<double>()); break;
        case 7: out += "d" + std::to_string(r.Get<double>()); break;
        case 11: out += r.Get<uint8_t>() ? "T" : "F"; break;
        case 0x100: out += "'" + r.Bytes(r.Get<uint32_t>()) + "'"; break;
        case 0x2011: out += "<" + r.Bytes(r.Get<uint32_t>()) + ">"; break;
        default: throw std::runtime_error("value code " + std::to_string(code));
      }
      out += i + 1 < fields ? " " : "\n";
    }
  }
  EXPECT_EQ(r.p, aPacket.size());
  return out;
}

// The record lines of PacketText alone, without the head.
inline std::vector<std::string> PacketRecords(const std::string& aPacket) {
  const std::string text = PacketText(aPacket);
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
  }
  const size_t records = static_cast<size_t>(std::stoi(lines.at(0).substr(8)));
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(records), lines.end());
}

}  // namespace kvtest
