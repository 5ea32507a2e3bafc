/*
 * Checks the zlib wrappers in both directions, through their buffer forms and their stream forms.
 * The helpers turn each call into a byte vector in, byte vector out step, so a test can compare
 * whole streams or feed damaged ones. Inflating is held to exact rules: one complete stream,
 * nothing after it, and no more output than a limit. That limit defaults to a process-wide setting
 * which one test changes and puts back.
 */
#include "platform/rtl/ZLib.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::Bytes;

namespace {

// The noise alone, 70000 bytes, exceeds one 65536-byte chunk, and deflate cannot shrink it; the
// text is what makes the packed result smaller than the input. The fixed seed gives the same bytes
// on each run.
Bytes Sample() {
  // Compressible text followed by noise, longer than the coder's 64 KiB chunks.
  Bytes b;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "row " + std::to_string(i) + " OrderNo=" + std::to_string(i * 31) + "\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  std::mt19937 rng(1);
  for (int i = 0; i < 70000; ++i) b.push_back(static_cast<uint8_t>(rng()));
  return b;
}

Bytes Compress(const Bytes& data, int level) {
  TMemoryStream out;
  ZCompressBuffer(data.data(), data.size(), out, level);
  return kvtest::StreamBytes(out);
}

// The default argument is evaluated at each call, so a later change to MaxInflateSize takes effect
// here without passing a limit.
Bytes Inflate(const Bytes& z, int64_t limit = MaxInflateSize) {
  TMemoryStream out;
  ZDecompressBuffer(z.data(), z.size(), out, limit);
  return kvtest::StreamBytes(out);
}

}  // namespace

TEST(ZLib, RoundTripsAtEachLevelWithItsHeader) {
  Bytes data = Sample();
  struct Case {
    int level;
    const char* header;
  };
  // The top two bits of the second byte record the level class (0, 2 and 3 here), and the two
  // bytes read as a big-endian number must divide by 31: 0x789C is 30876, or 31 * 996.
  const Case cases[] = {{zlibFastest, "78 01"}, {zlibDefault, "78 9C"}, {zlibMax, "78 DA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Bytes z = Compress(data, c.level);
    ASSERT_GT(z.size(), 2u);
    EXPECT_EQ(kvtest::ToHex(z.data(), 2), c.header);
    EXPECT_LT(z.size(), data.size());
    EXPECT_EQ(Inflate(z), data);

    // The stream forms work from the positions and leave what precedes alone.
    TMemoryStream in;
    in.WriteBuffer("skip", 4);
    in.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    // Writing left the position at the end, so it is moved back to just after "skip"; compression
    // starts from there.
    in.SetPosition(4);
    TMemoryStream packed;
    packed.WriteBuffer("P", 1);
    ZCompressStream(in, packed, c.level);
    EXPECT_EQ(kvtest::StreamBytes(packed), [&] {
      Bytes expect{'P'};
      expect.insert(expect.end(), z.begin(), z.end());
      return expect;
    }());
    packed.SetPosition(1);
    TMemoryStream unpacked;
    ZDecompressStream(packed, unpacked);
    EXPECT_EQ(kvtest::StreamBytes(unpacked), data);
  }
}

TEST(ZLib, KnownStreamsAndEmptyInput) {
  // zlib's own level-6 stream of "hello", and the Adler-32 trailer of "abc".
  Bytes hello = Inflate(kvtest::Hex("78 9C CB 48 CD C9 C9 07 00 06 2C 02 15"));
  EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello");
  Bytes abc = Compress(kvtest::BytesOf("abc"), zlibDefault);
  // Adler-32 starts with a = 1 and b = 0: "abc" gives a = 1+97+98+99 = 295 (0x0127) and b =
  // 98+196+295 = 589 (0x024D), stored with b first.
  EXPECT_EQ(kvtest::ToHex(abc.data() + abc.size() - 4, 4), "02 4D 01 27");

  Bytes empty = Compress({}, zlibFastest);
  // Header, then an empty final block (03 00), then the Adler-32 of no data, which is 1.
  EXPECT_EQ(kvtest::ToHex(empty), "78 01 03 00 00 00 00 01");
  EXPECT_TRUE(Inflate(empty).empty());
  EXPECT_TRUE(Inflate(empty, 0).empty());
}

TEST(ZLib, RejectsWhatIsNotExactlyOneCompleteStream) {
  Bytes good = Compress(kvtest::BytesOf("the quick brown fox jumps over the lazy dog"), zlibDefault);
  Bytes corrupt = good;
  corrupt[good.size() / 2] ^= 0x55;
  Bytes badAdler = good;
  // Only the last checksum byte changes, so the deflate data still decodes and the trailer
  // comparison alone must fail.
  badAdler.back() ^= 1;
  Bytes trailing = good;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes data;
  };
  // 78 BB passes the divisibility check (30907 = 31 * 997) but has the dictionary bit 0x20 set, so
  // it tests a different refusal from 78 9D, which leaves remainder 1.
  const Case cases[] = {
      {"empty", {}},
      {"header only", kvtest::Hex("78 9C")},
      {"bad header check", kvtest::Hex("78 9D 03 00 00 00 00 01")},
      {"preset dictionary", kvtest::Hex("78 BB 00 00 00 01 03 00 00 00 00 01")},
      {"gzip", kvtest::Hex("1F 8B 08 00 00 00 00 00 00 03 03 00 00 00 00 00 00 00 00 00")},
      {"raw deflate", kvtest::Hex("03 00")},
      {"corrupt body", corrupt},
      {"bad checksum", badAdler},
      {"trailing byte", trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Inflate(c.data), EDecompressionError);
    TMemoryStream in, out;
    if (!c.data.empty()) in.WriteBuffer(c.data.data(), static_cast<int64_t>(c.data.size()));
    in.SetPosition(0);
    EXPECT_THROW(ZDecompressStream(in, out), EDecompressionError);
  }
  // Covers each proper prefix, from no bytes to a stream lacking just its last checksum byte.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(Inflate(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))), EDecompressionError);
  }
}

// The valid header lets the random bytes reach the deflate decoder. Any other exception type
// escapes the catch and fails the test; the threshold leaves room for a body that happens to
// decode.
TEST(ZLib, RandomBodiesFailCleanly) {
  std::mt19937 rng(5);
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes b{0x78, 0x9C};
    size_t n = rng() % 64;
    for (size_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(rng()));
    try {
      Inflate(b, 1 << 20);
    } catch (const EDecompressionError&) { ++failures; }
  }
  EXPECT_GT(failures, 1900);
}

TEST(ZLib, StopsAtTheLimitWithoutInflatingEverything) {
  Bytes zeros(10 * 1024 * 1024, 0);
  Bytes bomb = Compress(zeros, zlibMax);
  // Deflate shrinks by at most about 1032 to 1, so 10 MiB of zeros packs to a little over 10000
  // bytes.
  ASSERT_LT(bomb.size(), 20000u);

  TMemoryStream out;
  const int64_t limit = 1024 * 1024;
  try {
    ZDecompressBuffer(bomb.data(), bomb.size(), out, limit);
    ADD_FAILURE() << "no EDecompressionError";
  } catch (const EDecompressionError& e) { EXPECT_NE(e.Message().find("1048576"), std::string::npos) << e.Message(); }
  EXPECT_LE(out.Size(), limit);
  // Bounding the capacity as well as the size shows that the buffer did not grow towards the full
  // 10 MiB before the refusal.
  EXPECT_LT(out.Capacity(), 2 * limit);

  // Exactly the limit is allowed; one byte less is not.
  Bytes small(100000, 'z');
  Bytes z = Compress(small, zlibDefault);
  EXPECT_EQ(Inflate(z, 100000).size(), 100000u);
  EXPECT_THROW(Inflate(z, 99999), EInflateLimitError);

  // The process setting is the default limit.
  int64_t saved = MaxInflateSize;
  EXPECT_EQ(saved, 268435456);
  // The checks up to the restore are EXPECT, not ASSERT: a failed ASSERT would return early and
  // leave 50000 in force for later tests.
  MaxInflateSize = 50000;
  EXPECT_THROW(Inflate(z), EDecompressionError);
  TMemoryStream in, sink;
  in.WriteBuffer(z.data(), static_cast<int64_t>(z.size()));
  in.SetPosition(0);
  EXPECT_THROW(ZDecompressStream(in, sink), EDecompressionError);
  MaxInflateSize = saved;
}

// The size a stream inflates to, found without holding it, from a block or
// from a stream's position (where the stream is left); the same errors as
// inflating.
TEST(ZLib, InflatedSizeIsMeasuredWithoutTheOutput) {
  const Bytes data = Compress(Bytes(300000, 'm'), zlibDefault);
  EXPECT_EQ(ZInflatedSize(data.data(), data.size()), 300000);
  EXPECT_EQ(ZInflatedSize(data.data(), data.size(), 300000), 300000);
  EXPECT_THROW(ZInflatedSize(data.data(), data.size(), 299999), EInflateLimitError);
  TMemoryStream in;
  in.WriteBuffer("head", 4);
  in.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  in.SetPosition(4);
  EXPECT_EQ(ZInflatedSize(in), 300000);
  EXPECT_EQ(in.Position(), 4);
  // Cuts off the four checksum bytes and the last byte of deflate data.
  Bytes broken(data.begin(), data.end() - 5);
  try {
    ZInflatedSize(broken.data(), broken.size());
    ADD_FAILURE() << "no EDecompressionError";
  } catch (const EInflateLimitError&) {
    ADD_FAILURE() << "a broken stream is no bound passed";
  } catch (const EDecompressionError&) {}
}

TEST(ZLib, InvalidLevelIsACompressionError) {
  TMemoryStream out;
  // zlib levels end at 9, so 10 is the first value above the range.
  EXPECT_THROW(ZCompressBuffer("x", 1, out, 10), ECompressionError);
}
