/*
 * Checks a codec that turns arbitrary bytes into one line of text, free of NUL, CR and LF, and
 * back again. The first tests send bytes through the stream and string forms in both directions,
 * using Fill and Content to load and read whole memory streams. The later ones pin down where the
 * forms differ: old content in the target, empty input, very short sources and malformed pairs.
 */
#include "server/LineUtils.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

void Fill(TMemoryStream& m, const std::string& s) {
  m.Clear();
  if (!s.empty()) m.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

std::string Content(TMemoryStream& m) { return std::string(static_cast<const char*>(m.Memory()), m.Size()); }

// The explicit length is needed because the first byte is NUL, which would otherwise end the
// string at once.
const std::string Six("\0\n\r^~A", 6);
// Byte by byte: NUL becomes ~, LF ^1, CR ^3, ^ becomes ^^, ~ becomes ^2, and A stays as it is.
const std::string SixLine = "~^1^3^^^2A";

}  // namespace

TEST(LineUtils, EscapedBytesEncodeAndDecodeEveryWay) {
  TMemoryStream src, dst;
  Fill(src, Six);
  src.SetPosition(3);  // every converter starts from the beginning
  ConvertCRLF(src, dst);
  EXPECT_EQ(Content(dst), SixLine);
  std::string s, t;
  ConvertCRLFToStr(src, s);
  EXPECT_EQ(s, SixLine);
  ConvertToLine(src, t);
  EXPECT_EQ(t, SixLine);
  EXPECT_EQ(StreamToString(src), "^@" + SixLine);

  TMemoryStream a, b, c, d;
  Fill(src, SixLine);
  RestoreCRLF(src, a);
  EXPECT_EQ(Content(a), Six);
  RestoreCRLFFromString(SixLine, b);
  EXPECT_EQ(Content(b), Six);
  RestoreFromLine(c, SixLine);
  EXPECT_EQ(Content(c), Six);
  StringToStream(d, "head^@" + SixLine);
  EXPECT_EQ(Content(d), Six);
}

TEST(LineUtils, EveryByteRoundTripsThroughOneLine) {
  // Long enough to cross the converters' read pieces with escapes at the seams.
  std::string bytes;
  // Every odd position holds ^, which encodes to two characters, so pairs fall across piece
  // boundaries. The next loop adds each byte value once.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 2 ? '^' : i % 256);
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  TMemoryStream src, line, back;
  Fill(src, bytes);
  ConvertCRLF(src, line);
  std::string text = Content(line);
  EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  // A byte becomes at most two characters.
  EXPECT_LE(text.size(), 2 * bytes.size());
  RestoreCRLF(line, back);
  EXPECT_EQ(Content(back), bytes);
  TMemoryStream back2;
  StringToStream(back2, StreamToString(src));
  EXPECT_EQ(Content(back2), bytes);
}

TEST(LineUtils, ResultsReplaceOldContent) {
  TMemoryStream src, dst;
  Fill(src, "^");
  Fill(dst, "old content");
  ConvertCRLF(src, dst);
  EXPECT_EQ(Content(dst), "^^");
  Fill(dst, "old content");
  RestoreCRLFFromString("^3", dst);
  EXPECT_EQ(Content(dst), "\r");
  // Stream decoding writes at Dest's position.
  Fill(dst, "old content");
  // Keeps "old " and cuts the tail: four decoded bytes follow, so 8 of the 11 old bytes' length
  // remains.
  dst.SetPosition(4);
  RestoreFromLine(dst, "ab^1x");
  EXPECT_EQ(Content(dst), "old ab\nx");
  dst.SetPosition(0);
  RestoreFromLine(dst, "ab^1x");
  EXPECT_EQ(Content(dst), "ab\nx");
}

TEST(LineUtils, EmptyInputsLeaveTheirTargetsAlone) {
  TMemoryStream empty, dst;
  Fill(dst, "keep");
  ConvertCRLF(empty, dst);
  EXPECT_EQ(Content(dst), "keep");
  std::string s = "keep";
  ConvertCRLFToStr(empty, s);
  EXPECT_EQ(s, "keep");
  // Unlike ConvertCRLFToStr, this form clears its target on empty input.
  ConvertToLine(empty, s);
  EXPECT_EQ(s, "");
  EXPECT_EQ(StreamToString(empty), "^@");
  RestoreCRLFFromString("", dst);
  EXPECT_EQ(Content(dst), "keep");
  StringToStream(dst, "no marker ^3 here");
  EXPECT_EQ(Content(dst), "keep");
  StringToStream(dst, "marker at the end^@");
  EXPECT_EQ(Content(dst), "keep");
}

TEST(LineUtils, StringToStreamDecodesAfterTheFirstMarker) {
  TMemoryStream dst;
  StringToStream(dst, "any text ^3^@^3");
  EXPECT_EQ(Content(dst), "\r");
  // A second marker is data, and no valid pair.
  EXPECT_EQ(ErrorOf([&] { StringToStream(dst, "x^@a^@"); }), "Invalid format64");
}

TEST(LineUtils, SourcesUnderFourBytesAreCopiedWithoutDecoding) {
  TMemoryStream src, dst;
  Fill(src, "^3");
  RestoreCRLF(src, dst);
  EXPECT_EQ(Content(dst), "^3");
  TMemoryStream dst2;
  RestoreCRLFFromString("^3", dst2);
  EXPECT_EQ(Content(dst2), "\r");
  TMemoryStream dst3;
  // A lone ^ passes here, while RestoreCRLFFromString rejects it with "Invalid format0".
  RestoreFromLine(dst3, "^");
  EXPECT_EQ(Content(dst3), "^");
}

TEST(LineUtils, InvalidPairsFailAndKeepWhatWasWritten) {
  struct Case {
    std::string text;
    std::string fromString;  // RestoreCRLFFromString's message
    std::string decoded;     // the bytes before the fault
  };
  // The number is the code of the byte after ^, or 0 when the text ends there: "^A" gives 65. In
  // "^^^0zz" the first pair decodes to ^, then ^0 fails with 48.
  const Case cases[] = {
      {"^", "Invalid format0", ""},
      {"^A", "Invalid format65", ""},
      {"ab^@", "Invalid format64", "ab"},
      {"x~y^", "Invalid format0", std::string("x\0y", 3)},
      {std::string("ab^\0", 4), "Invalid format0", "ab"},
      {"^^^0zz", "Invalid format48", "^"},
  };
  for (const Case& c : cases) {
    TMemoryStream dst;
    EXPECT_EQ(ErrorOf([&] { RestoreCRLFFromString(c.text, dst); }), c.fromString) << c.text;
    // After a failure the target keeps the full source length and its position marks the decoded
    // part: "ab^@" leaves size 4 and position 2.
    ASSERT_EQ(dst.Size(), static_cast<int64_t>(c.text.size())) << c.text;  // not cut back
    EXPECT_EQ(Content(dst).substr(0, c.decoded.size()), c.decoded) << c.text;
    EXPECT_EQ(dst.Position(), static_cast<int64_t>(c.decoded.size())) << c.text;
    if (c.text.size() < 4) continue;  // copied unchanged, see above
    TMemoryStream src, out;
    Fill(src, c.text);
    EXPECT_EQ(ErrorOf([&] { RestoreCRLF(src, out); }), "Invalid format") << c.text;
    EXPECT_EQ(out.Position(), static_cast<int64_t>(c.decoded.size())) << c.text;
    EXPECT_EQ(Content(out).substr(0, c.decoded.size()), c.decoded) << c.text;
  }
  TMemoryStream dst;
  EXPECT_THROW(RestoreCRLFFromString("^A", dst), Exception);
}
