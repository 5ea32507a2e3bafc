#pragma once
// Frames that are small on the wire and inflate to far more, built a piece
// at a time so that the test never holds what they inflate to; and the
// process's peak resident memory, to show that a receiver did not hold it
// either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "core/KvGlobals.h"
#include "core/MessageList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ZLib.h"

namespace kvtest {

// The body of a message list whose only item is the text "PAD" of aSize
// bytes 'x', read as it is made.
class PaddedBody : public kv::TStream {
public:
  explicit PaddedBody(int64_t aSize) : size_(aSize) {
    head_.assign(24, '\0');  // reserved
    Put(1);                  // count
    Put(0);                  // order
    Put(3);
    head_ += "PAD";
    head_ += static_cast<char>(kv::rfString);
    Put(static_cast<uint32_t>(aSize));
  }
  int64_t Read(void* aBuffer, int64_t aCount) override {
    auto* out = static_cast<char*>(aBuffer);
    int64_t done = 0;
    const auto headSize = static_cast<int64_t>(head_.size());
    while (done < aCount && pos_ < headSize + size_) {
      if (pos_ < headSize) {
        const int64_t n = std::min(aCount - done, headSize - pos_);
        std::memcpy(out + done, head_.data() + pos_, static_cast<size_t>(n));
        done += n;
        pos_ += n;
      } else {
        const int64_t n = std::min(aCount - done, headSize + size_ - pos_);
        std::memset(out + done, 'x', static_cast<size_t>(n));
        done += n;
        pos_ += n;
      }
    }
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t aOffset, kv::TSeekOrigin aOrigin) override {
    const int64_t end = static_cast<int64_t>(head_.size()) + size_;
    pos_ = aOrigin == kv::soBeginning ? aOffset : aOrigin == kv::soCurrent ? pos_ + aOffset : end + aOffset;
    return pos_;
  }

private:
  void Put(uint32_t v) { head_.append(reinterpret_cast<const char*>(&v), 4); }
  std::string head_;
  int64_t size_;
  int64_t pos_ = 0;
};

// A compressed message frame (without a transport length) of a list holding
// aSize bytes of text: some thousand times smaller than what it inflates to.
inline std::string InflatingFrame(int64_t aSize) {
  PaddedBody body(aSize);
  kv::TMemoryStream packed;
  kv::ZCompressStream(body, packed, kv::zlibMax);
  std::string frame(28, '\0');
  const uint32_t magic = kv::PacketHeaderID;
  std::memcpy(&frame[4], &magic, 4);
  frame[8] = 1;  // compressed
  const auto length = static_cast<uint32_t>(packed.Size());
  std::memcpy(&frame[24], &length, 4);
  frame.append(static_cast<const char*>(packed.Memory()), static_cast<size_t>(packed.Size()));
  return frame;
}

// The frame above for 250 MiB, made once per process.
inline const std::string& QuarterGigFrame() {
  static const std::string frame = InflatingFrame(int64_t{250} << 20);
  return frame;
}

// Adds aFrame to aList as a nested list (rfList) or a stream item, byte for
// byte: what a client may send in place of a list it wrote itself.
inline void AddFrameItem(kv::TmList& aList, const std::string& aName, const std::string& aFrame,
                         kv::TrfType aType = kv::rfList) {
  kv::TRefInfo item;
  item.Name = aName;
  item.Type = aType;
  item.Data = aFrame;
  item.Size = static_cast<int32_t>(aFrame.size());
  aList.Add(std::move(item));
}

// The process's resident memory in bytes: now (VmRSS) or at its peak since
// the last ResetPeakMemory (VmHWM).
inline int64_t ProcStatusBytes(const char* aField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string field = std::string(aField) + ":";
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
  return -1;
}

// Starts a new peak; false when the kernel refuses.
inline bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// How far the process's resident memory rose above its level at the start,
// at its highest, while this object lived.
class PeakGrowth {
public:
  PeakGrowth() {
    EXPECT_TRUE(ResetPeakMemory()) << "the peak resident memory cannot be reset here";
    start_ = ProcStatusBytes("VmRSS");
  }
  int64_t Bytes() const { return ProcStatusBytes("VmHWM") - start_; }

private:
  int64_t start_;
};

}  // namespace kvtest
