/*
 * Feeds byte sequences to a reader that splits them into frames and hands each payload to a
 * handler as a memory stream. A frame starts with a four-byte length word that counts itself, so a
 * word of 9 announces 5 payload bytes. The tests cut frames at arbitrary points, and cover what
 * the reader keeps between writes, how its buffer grows, when it refuses input, and who owns the
 * streams it delivers.
 */
#include "core/ByteReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/StreamPool.h"
#include "tests/core/ReaderTestSupport.h"

using namespace kv;
using kvtest::Frame;
using kvtest::ReaderCase;
using kvtest::Word;

namespace {

// Returns a factory, so each call gives a fresh reader with no state left from an earlier run. The
// explicit conversion makes the lambda's return type the base-class pointer.
auto ByteReaderWithMax(int32_t max) {
  return [max] {
    auto r = std::make_unique<TByteReader>();
    r->SetMaximum(max);
    return std::unique_ptr<TkvVirtualReader>(std::move(r));
  };
}

}  // namespace

TEST(ByteReader, FramesInEveryChunking) {
  const std::string big(300, 'q');
  // The leading number is the maximum, with 0 meaning no limit. It is compared with the payload,
  // not the length word: with 5, "12345" passes though its word says 9, and "123456" is refused.
  // Words of 4 or less, or negative when read as signed, are refused too, but frames completed
  // before the bad one are still delivered.
  const std::vector<std::pair<int32_t, ReaderCase>> cases = {
      {0, {"one frame", Frame("abc"), {"abc"}}},
      {0, {"one-byte payload", Frame("z"), {"z"}}},
      {0, {"three frames", Frame("ab") + Frame("cde") + Frame("f"), {"ab", "cde", "f"}}},
      {0, {"binary payload with zero bytes", Frame(std::string("\0\4\0\0", 4)), {std::string("\0\4\0\0", 4)}}},
      {0, {"no limit", Frame(big) + Frame("x"), {big, "x"}}},
      {5, {"payload of exactly the maximum", Frame("12345"), {"12345"}}},
      {5, {"payload one over the maximum", Frame("123456"), {}, true}},
      {5, {"good frame then one over", Frame("ab") + Frame("123456"), {"ab"}, true}},
      {0, {"length word 4", Word(4) + "abc", {}, true}},
      {0, {"length word 0", Word(0) + "abc", {}, true}},
      {0, {"length word 3", Word(3) + "abc", {}, true}},
      {0, {"negative length word", Word(0x80000000u) + "abc", {}, true}},
      {0, {"length word -1", Word(0xFFFFFFFFu), {}, true}},
      {0, {"frame then empty frame", Frame("ab") + Word(4) + Frame("c"), {"ab"}, true}},
      {0, {"handler stops after the first", Frame("ab") + Frame("cd") + Frame("e"), {"ab"}, true, 1}},
      {0, {"handler stops after the last", Frame("ab") + Frame("cd"), {"ab", "cd"}, true, 2}},
  };
  for (const auto& [max, c] : cases) kvtest::ExpectEveryChunking(ByteReaderWithMax(max), c);
}

TEST(ByteReader, KeepsAStartedFrameAcrossWrites) {
  TByteReader r;
  kvtest::PacketCollector got(r, true);
  // Two whole frames and three bytes of a third in one read.
  const std::string third = Frame("hello");
  const std::string first = Frame("ab") + Frame("cde") + third.substr(0, 3);
  ASSERT_TRUE(got.Feed({first}));
  EXPECT_EQ(got.Packets(), (std::vector<std::string>{"ab", "cde"}));
  // Three of the four length bytes are buffered, so the payload size is not known yet and Expected
  // stays 0. Once the fourth arrives, BufferedSize counts payload bytes only.
  EXPECT_EQ(r.Expected(), 0);
  EXPECT_EQ(r.BufferedSize(), 3);
  ASSERT_TRUE(got.Feed({third.substr(3, 4)}));  // the length's last byte and 3 payload bytes
  EXPECT_EQ(r.Expected(), 5);
  EXPECT_EQ(r.BufferedSize(), 3);
  ASSERT_TRUE(got.Feed({third.substr(7)}));
  EXPECT_EQ(got.Packets(), (std::vector<std::string>{"ab", "cde", "hello"}));
  EXPECT_EQ(r.Expected(), 0);
  EXPECT_EQ(r.BufferedSize(), 0);
}

TEST(ByteReader, ProgressReportsBytesSoFarAndTotal) {
  TByteReader r;
  kvtest::PacketCollector got(r, false);
  std::vector<std::pair<int32_t, int32_t>> calls;
  r.OnProgress = [&](int32_t received, int32_t total) { calls.emplace_back(received, total); };
  const std::string f = Frame("0123456789");
  ASSERT_TRUE(got.Feed({f.substr(0, 4), f.substr(4, 3), f.substr(7, 5), f.substr(12)}));
  // The pieces hold 4, 3, 5 and 2 bytes. The first is just the length word and reports nothing;
  // the others bring the payload to 3, 8 and 10 of 10.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{3, 10}, {8, 10}, {10, 10}}));
  calls.clear();
  ASSERT_TRUE(got.Feed({Frame("xy")}));  // whole at once: only the completion
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{2, 2}}));
}

TEST(ByteReader, GrowsWithTheBytesNotWithTheAnnouncedLength) {
  TByteReader r;
  r.SetMaximum(0);
  kvtest::PacketCollector got(r, true);
  // A length word announcing almost 2 GiB, followed by a few bytes only.
  ASSERT_TRUE(got.Feed({Word(0x7FFFFFF0u) + "abcdef"}));
  // The announced length is accepted at once, less the word's own 4 bytes, but memory is committed
  // only for bytes that arrive.
  EXPECT_EQ(r.Expected(), 0x7FFFFFF0 - 4);
  EXPECT_EQ(r.BufferedSize(), 6);
  EXPECT_LE(r.BufferCapacity(), 64 * 1024);

  // A payload that arrives in many pieces never holds more than it announced.
  TByteReader s;
  kvtest::PacketCollector got2(s, true);
  const std::string payload(100000, 'p');
  const std::string f = Frame(payload);
  for (size_t i = 0; i < f.size(); i += 8384) {
    ASSERT_TRUE(got2.Feed({f.substr(i, 8384)}));
    if (s.Expected() > 0) {
      EXPECT_LE(s.BufferCapacity(), static_cast<int64_t>(payload.size()) + 8192);
      // Growth may at most double what has arrived, plus 8192 bytes of slack; the check above also
      // ties it to the announced payload.
      EXPECT_LE(s.BufferCapacity(), 2 * s.BufferedSize() + 8192);
    }
  }
  EXPECT_EQ(got2.Packets(), std::vector<std::string>{payload});
}

TEST(ByteReader, RefusesWhileStoppedOrOwnerStopping) {
  TByteReader r;
  kvtest::PacketCollector got(r, false);
  bool ownerStopping = true;
  r.OwnerStopping = [&] { return ownerStopping; };
  const std::string f = Frame("abc");
  EXPECT_FALSE(r.Write(f.data(), static_cast<int32_t>(f.size()), true));
  // Even an empty write is refused while the owner is stopping.
  EXPECT_FALSE(r.Write(f.data(), 0, true));
  ownerStopping = false;
  EXPECT_FALSE(r.Write(nullptr, 3, true));
  EXPECT_FALSE(r.Write(f.data(), -1, true));
  EXPECT_TRUE(got.Packets().empty());
  EXPECT_FALSE(r.isStop());  // refusals leave the reader as it was

  EXPECT_TRUE(r.Write(f.data(), static_cast<int32_t>(f.size()), false));
  EXPECT_EQ(got.Packets(), std::vector<std::string>{"abc"});
  r.Stop();
  EXPECT_FALSE(r.Write(f.data(), static_cast<int32_t>(f.size()), true));
  EXPECT_EQ(got.Packets().size(), 1u);
}

TEST(ByteReader, HandlerExceptionStopsTheReader) {
  TByteReader r;
  r.OnData = [](TObject*, std::unique_ptr<TMemoryStream>&) { throw std::runtime_error("boom"); };
  const std::string f = Frame("abc") + Frame("def");
  // The exception does not escape Write: it becomes a false result and a stopped reader.
  EXPECT_FALSE(r.Write(f.data(), static_cast<int32_t>(f.size()), true));
  EXPECT_TRUE(r.isStop());
  // The lock was let go: another thread can take it.
  std::thread other([&] {
    // A recursive lock would admit its holder again, so only an attempt from another thread proves
    // the release.
    EXPECT_TRUE(r.WriteLock().TryEnter());
    r.WriteLock().Leave();
  });
  other.join();
}

TEST(ByteReader, BuffersComeFromAndReturnToThePool) {
  CreateStreamPool(true);
  {
    auto r = std::make_unique<TByteReader>();
    kvtest::PacketCollector got(*r, false);
    // Two bytes of the second frame's length word keep the reader in mid-frame when it is
    // destroyed.
    const std::string f = Frame("abc") + Frame("d").substr(0, 2);
    ASSERT_TRUE(got.Feed({f}));
    // Counted after the feed, so that only the destructor's return shows in the difference.
    const int32_t before = StreamPool()->Count();
    r.reset();  // frees its half-filled buffer into the pool
    EXPECT_EQ(StreamPool()->Count(), before + 1);
  }
  CreateStreamPool(false);
}

TEST(ByteReader, LargePayloadsArriveWholeBesideSmallOnesWithoutGrowingTheBuffer) {
  // A payload past 32 MiB is gathered outside the buffer; the frames around
  // it, and one that begins in the same read as its end, stay as they are.
  std::string large(33 << 20, '\0');
  uint32_t x = 12345;
  // Pseudo-random bytes, so that a piece lost, repeated or put at the wrong offset changes the
  // comparison, which a constant fill could hide.
  for (char& c : large) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string bytes = Frame("before") + Frame(large) + Frame("after");
  {
    // The streams are kept and read at the end, after the reader went on.
    TByteReader r;
    kvtest::PacketCollector got(r, true);
    // The first read holds the 10-byte "before" frame, the large frame's length word and 65522 of
    // its bytes. The last holds 23 bytes: the final 14 of the large payload and the whole 9-byte
    // "after" frame.
    for (size_t i = 0; i < bytes.size(); i += 65536) {
      ASSERT_TRUE(got.Feed({bytes.substr(i, 65536)}));
      ASSERT_LE(r.BufferCapacity(), 64 * 1024);
    }
    const std::vector<std::string> packets = got.Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], "before");
    // A plain boolean check keeps a failure from printing 33 MiB of bytes.
    EXPECT_TRUE(packets[1] == large);
    EXPECT_EQ(packets[2], "after");
  }

  // The delivered stream reads in place and grows like any memory stream.
  TByteReader r;
  std::unique_ptr<TMemoryStream> kept;
  // Moving from the reference takes the stream away from the reader, so it can be used after Write
  // returns.
  r.OnData = [&](TObject*, std::unique_ptr<TMemoryStream>& s) { kept = std::move(s); };
  const std::string f = Frame(large);
  ASSERT_TRUE(r.Write(f.data(), static_cast<int32_t>(f.size()), true));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Size(), static_cast<int64_t>(large.size()));
  EXPECT_EQ(std::memcmp(kept->Memory(), large.data(), large.size()), 0);
  kept->Seek(0, soEnd);
  kept->WriteBuffer("tail", 4);
  ASSERT_EQ(kept->Size(), static_cast<int64_t>(large.size()) + 4);
  // Memory is asked for again because growing may have moved the block.
  EXPECT_EQ(std::memcmp(kept->Memory(), large.data(), large.size()), 0);
  EXPECT_EQ(std::memcmp(static_cast<const char*>(kept->Memory()) + large.size(), "tail", 4), 0);
}
