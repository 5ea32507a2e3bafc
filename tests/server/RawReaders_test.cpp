/*
 * Feeds byte streams to three packet readers and checks which packets come out, what stays
 * buffered and when a reader refuses to go on. One reader cuts at a marker, one takes a decimal
 * length text before each payload, and one asks a handler for the packet's size. The table tests
 * hand a reader factory and a case to kvtest::ExpectEveryChunking, since a packet must come out
 * the same wherever the reads split it. The other tests keep one reader and feed it chosen pieces,
 * because they look at state carried from one read to the next.
 */
#include "server/RawReaders.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/core/ReaderTestSupport.h"

using namespace kv;
using kvtest::ReaderCase;

namespace {

using Packets = std::vector<std::string>;

// The marker is captured by value because the lambda outlives this call. A maximum of 0 sets no
// limit.
auto EOFReader(std::string marker, int32_t max = 0) {
  return [marker, max] {
    auto r = std::make_unique<TkvUnBoundEOFReader>();
    r->SetMarker(marker);
    r->SetMaximum(max);
    // Converting to the base pointer here fixes the lambda's return type, so the factories of
    // different readers suit the same helper.
    return std::unique_ptr<TkvVirtualReader>(std::move(r));
  };
}

auto LengthTextReader(int32_t max = 0, char end = '@') {
  return [max, end] {
    auto r = std::make_unique<TkvUnBoundReader>();
    r->SetEndChar(end);
    r->SetMaximum(max);
    return std::unique_ptr<TkvVirtualReader>(std::move(r));
  };
}

// Packets that carry their own size (this one included) in the first byte.
void SizeInFirstByte(uint32_t, TMemoryStream* s, int32_t& size) {
  // The cast keeps a size byte above 127 from turning negative where char is signed. With nothing
  // buffered, size stays as the reader passed it.
  if (s->Size() > 0) size = static_cast<uint8_t>(s->MemoryView()[0]);
}

auto SizedReader(int32_t max = 0) {
  return [max] {
    auto r = std::make_unique<TkvUnBoundVirtualReader>();
    r->OnSizeCheck = SizeInFirstByte;
    r->SetMaximum(max);
    return std::unique_ptr<TkvVirtualReader>(std::move(r));
  };
}

// The length is passed because a string built from the bare pointer would end at the first NUL:
// S("\0ab", 3) keeps three bytes, not none.
std::string S(const char* text, size_t n) { return std::string(text, n); }

}  // namespace

TEST(UnBoundEOFReader, MarkersInEveryChunking) {
  struct Row {
    std::string marker;
    int32_t max;
    ReaderCase c;
  };
  // After the expected packets, true means the reader refuses the input, and a final 1 lets the
  // handler stop after one packet. Two rows catch a matcher that forgets partial matches: in
  // "xaaabq" the marker "aab" begins at the second a, giving "xa", and in "xabababyabab" the bytes
  // of the first "abab" are not used again, so the next packet is "aby".
  const std::vector<Row> rows = {
      {S("\0", 1), 0, {"NUL marker", S("a\0bb\0\0", 6), {"a", "bb", ""}}},
      {"\r\n", 0, {"CRLF, the rest waits", "abc\r\ndef", {"abc"}}},
      {"\r\n", 0, {"CRLF, lone CR and LF are data", "a\rb\nc\r\n", {"a\rb\nc"}}},
      {"\r\n", 0, {"CR before CRLF", "ab\r\r\n", {"ab\r"}}},
      {"\r", 0, {"CR", "x\ry\r\r", {"x", "y", ""}}},
      {"END", 0, {"custom marker", "helloENDworldEN", {"hello"}}},
      {"abab", 0, {"overlapping marker", "xabababyabab", {"x", "aby"}}},
      {"aab", 0, {"marker after its own first byte", "xaaabq", {"xa"}}},
      {"\r\n", 3, {"packet of exactly the maximum", "abc\r\nde\r\n", {"abc", "de"}}},
      {"\r\n", 3, {"packet one over the maximum", "abcd\r\n", {}, true}},
      {"\r\n", 3, {"over the maximum with no marker yet", "ab\r\nabcde", {"ab"}, true}},
      {"\r\n", 0, {"handler stops mid-chunk", "a\r\nb\r\nc\r\n", {"a"}, true, 1}},
  };
  for (const auto& row : rows) kvtest::ExpectEveryChunking(EOFReader(row.marker, row.max), row.c);
}

TEST(UnBoundEOFReader, MarkerSplitAcrossReads) {
  TkvUnBoundEOFReader r;
  r.SetMarker("\r\n");
  kvtest::PacketCollector got(r, true);
  // The lone CR may be half a marker, so it has to be held back until the next read decides.
  ASSERT_TRUE(got.Feed({"abc\r"}));
  EXPECT_TRUE(got.Packets().empty());
  ASSERT_TRUE(got.Feed({"\ndef"}));
  EXPECT_EQ(got.Packets(), Packets{"abc"});
  EXPECT_EQ(r.BufferedSize(), 3);  // "def" waits for the next marker
  ASSERT_TRUE(got.Feed({"\r\n"}));
  EXPECT_EQ(got.Packets(), (Packets{"abc", "def"}));
  EXPECT_EQ(r.BufferedSize(), 0);
}

TEST(UnBoundEOFReader, BusyOnlyWhileWriting) {
  TkvUnBoundEOFReader r;
  r.SetMarker("!");
  bool busyInside = false;
  // The handler runs inside Write, the one place where Busy can be seen as true.
  r.OnData = [&](TObject*, std::unique_ptr<TMemoryStream>&) { busyInside = r.Busy(); };
  ASSERT_TRUE(r.Write("a!", 2, true));
  EXPECT_TRUE(busyInside);
  EXPECT_FALSE(r.Busy());
}

TEST(UnBoundReader, LengthTextsInEveryChunking) {
  struct Row {
    int32_t max;
    char end;
    ReaderCase c;
  };
  // A payload is taken by count, so in "3@a@b2@@@" the end characters inside "a@b" and "@@" are
  // plain data. Text that is no number counts as zero and is skipped as "0@" is, while a negative
  // or too large length stops the reader.
  const std::vector<Row> rows = {
      {0, '@', {"two packets", "5@abcde3@xyz", {"abcde", "xyz"}}},
      {0, '@', {"zero length is skipped", "0@3@abc", {"abc"}}},
      {0, '@', {"negative length", "-1@abc", {}, true}},
      {0, '@', {"negative after a packet", "1@a-5@abcde", {"a"}, true}},
      {0, '@', {"not a number counts as zero", "x@3@abc", {"abc"}}},
      {0, '@', {"sign and blanks", " +2@ab", {"ab"}}},
      {0, '@', {"end char inside a payload", "3@a@b2@@@", {"a@b", "@@"}}},
      {0, '@', {"length digits split anywhere", "12@abcdefghijkl1@z", {"abcdefghijkl", "z"}}},
      {0, '@', {"beyond 32 bits", "99999999999@abc", {}, true}},
      {0, '#', {"other end char", "2#ab1#@", {"ab", "@"}}},
      {5, '@', {"payload of exactly the maximum", "5@abcde", {"abcde"}}},
      {5, '@', {"payload one over the maximum", "6@abcdef", {}, true}},
      {0, '@', {"handler stops mid-chunk", "1@a1@b", {"a"}, true, 1}},
  };
  for (const auto& row : rows) kvtest::ExpectEveryChunking(LengthTextReader(row.max, row.end), row.c);
}

TEST(UnBoundReader, UnterminatedLengthText) {
  // Up to 16 bytes wait for their end character, over several reads.
  {
    TkvUnBoundReader r;
    kvtest::PacketCollector got(r, false);
    // The first three pieces make exactly 16 digits, 0000000000000010, which reads as 10.
    ASSERT_TRUE(got.Feed({"00000000", "0000001", "0", "@", "0123456789"}));
    EXPECT_EQ(got.Packets(), Packets{"0123456789"});
  }
  // A longer text without one is no length: dropped, and the next length
  // text is read afresh.
  {
    TkvUnBoundReader r;
    kvtest::PacketCollector got(r, false);
    // The second piece brings the text to 17 bytes, one past what may wait, so both pieces go and
    // "2@ab" starts clean.
    ASSERT_TRUE(got.Feed({"1234567890", "1234567", "2@ab"}));
    EXPECT_EQ(got.Packets(), Packets{"ab"});
    EXPECT_FALSE(r.isStop());
  }
  // Bytes that cannot start a length (a stray line end after a packet) are
  // not kept: they would spoil the length text of the next read.
  {
    TkvUnBoundReader r;
    kvtest::PacketCollector got(r, false);
    EXPECT_FALSE(got.Feed({"3@abc\r\n", "2@xy", "x", " -", "1@"}));
    EXPECT_EQ(got.Packets(), (Packets{"abc", "xy"}));
    EXPECT_TRUE(r.isStop());  // " -1" is a negative length, kept across reads
  }
  // ... unless it is longer than the maximum.
  {
    TkvUnBoundReader r;
    // Sixteen digits still fit this maximum. The seventeenth exceeds it, and the reader stops
    // instead of dropping the text and going on.
    r.SetMaximum(16);
    kvtest::PacketCollector got(r, false);
    EXPECT_TRUE(got.Feed({std::string(16, '1')}));
    EXPECT_FALSE(got.Feed({"1"}));
    EXPECT_TRUE(r.isStop());
  }
}

TEST(UnBoundReader, PayloadProgressAndRemainder) {
  TkvUnBoundReader r;
  kvtest::PacketCollector got(r, false);
  std::vector<std::pair<int32_t, int32_t>> calls;
  r.OnProgress = [&](int32_t received, int32_t total) { calls.emplace_back(received, total); };
  ASSERT_TRUE(got.Feed({"6@ab"}));
  EXPECT_EQ(r.Expected(), 6);
  // The length text is already consumed, so just the two payload bytes count here and in the
  // progress calls.
  EXPECT_EQ(r.BufferedSize(), 2);
  ASSERT_TRUE(got.Feed({"cdef"}));
  EXPECT_EQ(got.Packets(), Packets{"abcdef"});
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{2, 6}, {6, 6}}));
  EXPECT_EQ(r.Expected(), 0);
}

TEST(UnBoundVirtualReader, SizedPacketsInEveryChunking) {
  // The size byte counts itself, so "\4abc" is one whole packet. The escapes are octal because
  // they end before a letter, whereas "\x4abc" would take the letters as hex digits.
  const std::vector<std::pair<int32_t, ReaderCase>> cases = {
      {0, {"two packets", "\4abc\2d", {"\4abc", "\2d"}}},
      {0, {"incomplete rest waits", "\2a\3", {"\2a"}}},
      {0, {"zero size is incomplete", S("\0ab", 3), {}}},
      {4, {"size of exactly the maximum", "\4abc\4def", {"\4abc", "\4def"}}},
      {4, {"size one over the maximum", "\1\5abcd", {"\1"}, true}},
      {0, {"handler stops mid-chunk", "\1\1\1", {"\1"}, true, 1}},
  };
  for (const auto& [max, c] : cases) kvtest::ExpectEveryChunking(SizedReader(max), c);
}

TEST(UnBoundVirtualReader, AskedAgainAboutTheExcess) {
  TkvUnBoundVirtualReader r;
  kvtest::PacketCollector got(r, false);
  std::vector<std::pair<uint32_t, int64_t>> asked;  // (size before, buffered)
  int answer = 4;
  r.OnSizeCheck = [&](uint32_t before, TMemoryStream* s, int32_t& size) {
    asked.emplace_back(before, s->Size());
    size = answer;
    // Later calls answer 0, meaning incomplete. If 4 were answered again, the five bytes "efghi"
    // would yield a second packet.
    answer = 0;
  };
  ASSERT_TRUE(got.Feed({"abcdefg"}));
  EXPECT_EQ(got.Packets(), Packets{"abcd"});
  EXPECT_EQ(r.BufferedSize(), 3);
  ASSERT_TRUE(got.Feed({"hi"}));
  // The first argument is what was already buffered before the read: 0 for both calls of the first
  // read, even after "abcd" is cut off, then 3 when "hi" joins "efg".
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, int64_t>>{{0, 7}, {0, 3}, {3, 5}}));
}

TEST(UnBoundVirtualReader, BufferingBeyondTheMaximumStops) {
  TkvUnBoundVirtualReader r;
  // With no size ever known, the limit has to apply to the buffered bytes themselves: eight may
  // wait, the ninth stops the reader and empties the buffer.
  r.SetMaximum(8);
  kvtest::PacketCollector got(r, false);
  r.OnSizeCheck = [](uint32_t, TMemoryStream*, int32_t& size) { size = 0; };  // never complete
  EXPECT_TRUE(got.Feed({"12345678"}));
  EXPECT_FALSE(got.Feed({"9"}));
  EXPECT_TRUE(r.isStop());
  EXPECT_EQ(r.BufferedSize(), 0);
}

TEST(UnBoundVirtualReader, NoSizeHandlerDropsTheConnection) {
  TkvUnBoundVirtualReader r;
  kvtest::PacketCollector got(r, false);
  // Without a handler no packet could ever be measured, so the first read is refused and its bytes
  // are dropped rather than kept waiting.
  EXPECT_FALSE(got.Feed({"abc"}));
  EXPECT_TRUE(r.isStop());
  EXPECT_EQ(r.BufferedSize(), 0);
  EXPECT_TRUE(got.Packets().empty());
}
