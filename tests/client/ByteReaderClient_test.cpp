/*
 * Feeds raw chunks to a TByteReaderClient and checks which payloads reach OnData, when a length
 * prefix makes Write fail and stop the reader, and that buffer memory follows received bytes.
 */
#include "client/ByteReaderClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kv;

namespace {
struct Collected {
  std::vector<std::string> payloads;
  void Attach(TByteReaderClient& r) {
    // The handler captures this, so the Collected must stay in place and outlive every Write.
    r.OnData = [this](TObject*, std::unique_ptr<TMemoryStream>& s) {
      payloads.emplace_back(reinterpret_cast<const char*>(s->MemoryView()), static_cast<size_t>(s->Size()));
    };
  }
};
}  // namespace

TEST(ByteReaderClient, ReassemblesSplitFramesAndRefusesBadOnes) {
  TByteReaderClient r;
  Collected c;
  c.Attach(r);
  // The little-endian prefix counts its own 4 bytes: 6 means 2 of payload. The explicit size keeps
  // the embedded zeros.
  const std::string frame("\x06\0\0\0ab", 6);
  for (size_t i = 0; i < frame.size(); i += 2) EXPECT_TRUE(r.Write(frame.data() + i, 2, true));
  ASSERT_EQ(c.payloads.size(), 1u);
  EXPECT_EQ(c.payloads[0], "ab");
  EXPECT_FALSE(r.Busy());

  // Two frames in one chunk, then a prefix of 4 stops the reader for good.
  const std::string two = frame + std::string("\x05\0\0\0z", 5) + std::string("\x04\0\0\0", 4);
  EXPECT_FALSE(r.Write(two.data(), static_cast<int32_t>(two.size()), true));
  // Both whole frames ahead of the bad prefix are still delivered, though that Write returns
  // false.
  EXPECT_EQ(c.payloads.size(), 3u);
  EXPECT_TRUE(r.isStop());
  EXPECT_FALSE(r.Write(frame.data(), 6, true));
  EXPECT_EQ(c.payloads.size(), 3u);
}

TEST(ByteReaderClient, AnnouncedLengthIsNotReservedAndTheMaximumHolds) {
  TByteReaderClient r;
  Collected c;
  c.Attach(r);
  EXPECT_EQ(r.Maximum(), DefaultMaxReplySize);
  // 1 GiB announced, 10 bytes sent: memory follows the bytes.
  std::string head("\x04\0\0\x40", 4);
  head += "0123456789";
  EXPECT_TRUE(r.Write(head.data(), static_cast<int32_t>(head.size()), true));
  EXPECT_LT(r.BufferCapacity(), 1 << 20);

  TByteReaderClient small;
  small.SetMaximum(100);
  const std::string over("\x69\0\0\0", 4);  // 105 - 4 = 101 bytes announced
  // The prefix alone is refused, before any payload byte arrives.
  EXPECT_FALSE(small.Write(over.data(), 4, true));
  EXPECT_TRUE(small.isStop());
}
