/*
 * Pins down the string runtime: conversion between code pages, numbers to and from text, and small
 * text and file name helpers. Conversions without an explicit page follow the process-wide
 * AnsiCodePage, which the tests expect to be CP949; ScopedCodePage changes it for one scope. Most
 * functions come in a forgiving or raising form and a Try form, and the Try forms must leave their
 * output alone on failure. Many cases sit on a boundary, so the tables show where behaviour
 * changes.
 */
#include "platform/rtl/AnsiStrings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// Builds raw bytes from hex text, because this source is UTF-8 and cannot show CP949 bytes as
// readable characters. "A2 E6" gives the two bytes of the euro sign.
std::string Ansi(std::string_view hex) {
  auto b = kvtest::Hex(hex);
  return std::string(b.begin(), b.end());
}

std::string HexOf(const std::string& s) { return kvtest::ToHex(s.data(), s.size()); }

}  // namespace

// ---------------------------------------------------------------------------
// Code pages

TEST(CodePage, KoreanRoundTripsThroughCp949) {
  // The byte values below hold for this page alone, so the test stops here if the default differs.
  ASSERT_EQ(AnsiCodePage, "CP949");
  std::string cp = Utf8ToAnsi("로그인 OK");
  EXPECT_EQ(HexOf(cp), "B7 CE B1 D7 C0 CE 20 4F 4B");
  EXPECT_EQ(AnsiToUtf8(cp), "로그인 OK");
  EXPECT_EQ(AnsiToWide(cp), u"로그인 OK");
  EXPECT_EQ(WideToAnsi(u"로그인 OK"), cp);
  EXPECT_EQ(AnsiToWide(""), u"");
  EXPECT_EQ(WideToAnsi(u""), "");
}

TEST(CodePage, CharactersTheTargetLacksBecomeQuestionMarks) {
  // Thai, an accented Latin letter and a character outside the BMP (a
  // surrogate pair in UTF-16) have no CP949 form; the euro sign has one.
  EXPECT_EQ(Utf8ToAnsi("aกbéc😀d€"), "a?b?c?d" + Ansi("A2 E6"));
  // The emoji takes two UTF-16 units but counts as one character, so it leaves one question mark,
  // not two.
  EXPECT_EQ(WideToAnsi(u"x\U0001F600y"), "x?y");
  // A lone surrogate is not a character either.
  std::u16string lone = u"a";
  lone.push_back(u'\xD800');
  lone += u"b";
  EXPECT_EQ(WideToAnsi(lone), "a?b");
  // Explicit code page.
  EXPECT_EQ(WideToAnsi(u"aé", "ISO-8859-1"), Ansi("61 E9"));
  EXPECT_EQ(AnsiToWide(Ansi("E9"), "ISO-8859-1"), u"é");
}

// Bad input costs a replacement character and never the text after it. In the UTF-8 case the stray
// byte gives one question mark, the overlong form two, one per byte, and the cut-off two-byte
// remainder a single one.
TEST(CodePage, InvalidBytesAreReplacedAndConversionGoesOn) {
  // 0x80 never starts a CP949 character; B7 at the end is a cut-off pair.
  EXPECT_EQ(AnsiToWide(Ansi("61 80 62 B7 CE B7")), u"a\uFFFDb로\uFFFD");
  // The expected text is U+FFFD in UTF-8 followed by A. The literal is split because A is a hex
  // digit and would otherwise join the \xBD escape.
  EXPECT_EQ(AnsiToUtf8(Ansi("FF 41")),
            "\xEF\xBF\xBD"
            "A");
  // Ill-formed UTF-8: stray continuation, overlong form, truncated sequence.
  EXPECT_EQ(Utf8ToAnsi("a\x80"
                       "b\xC0\xAF"
                       "c\xEB\xA1"),
            "a?b??c?");
}

// A converter that fails to step past a bad byte would hang here. The fixed seeds repeat the same
// input on every run, and the size limit holds because a byte or a byte pair yields at most one
// UTF-16 unit.
TEST(CodePage, RandomGarbageTerminates) {
  std::mt19937 rng(7);
  std::string junk(200000, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  std::u16string wide = AnsiToWide(junk);
  EXPECT_FALSE(wide.empty());
  EXPECT_LE(wide.size(), junk.size());
  EXPECT_FALSE(Utf8ToAnsi(junk).empty());
  std::u16string w16(50000, u'\0');
  for (auto& c : w16) c = static_cast<char16_t>(rng());
  EXPECT_FALSE(WideToAnsi(w16).empty());
}

TEST(CodePage, StrictConversionRefusesWhatItCannotCarry) {
  std::string out = "untouched";
  ASSERT_TRUE(TryConvertCodePage(Ansi("B7 CE B1 D7 20 4F"), "CP949", "UTF-8", out));
  EXPECT_EQ(out, "로그 O");
  ASSERT_TRUE(TryConvertCodePage("로그 O", "UTF-8", "CP949", out));
  EXPECT_EQ(HexOf(out), "B7 CE B1 D7 20 4F");
  // Empty input counts as success, so the earlier result is overwritten with an empty text.
  ASSERT_TRUE(TryConvertCodePage("", "UTF-8", "CP949", out));
  EXPECT_EQ(out, "");
  struct Case {
    std::string text;
    const char* from;
    const char* to;
  } refused[] = {
      {Ansi("61 80 62"), "CP949", "UTF-8"},  // never a CP949 character
      {Ansi("61 B7"), "CP949", "UTF-8"},     // a cut-off pair
      {"a\xC0\xAF", "UTF-8", "CP949"},       // an overlong form
      {"a\xEB\xA1", "UTF-8", "CP949"},       // a truncated sequence
      {"a\xE0\xB8\x81", "UTF-8", "CP949"},   // Thai: no CP949 form
  };
  for (const Case& c : refused) {
    out = "untouched";
    EXPECT_FALSE(TryConvertCodePage(c.text, c.from, c.to, out)) << HexOf(c.text);
    EXPECT_EQ(out, "untouched");
  }
  // Longer than one conversion buffer.
  std::string pairs;
  // Each pair is one Hangul syllable: 3000 bytes in CP949 become 1500 times 3, or 4500, in UTF-8.
  // A character split at a buffer edge would change the size or fail the conversion.
  for (int i = 0; i < 1500; ++i) pairs += Ansi("B0 A1");
  ASSERT_TRUE(TryConvertCodePage(pairs, "CP949", "UTF-8", out));
  EXPECT_EQ(out.size(), 4500u);
  std::string back;
  ASSERT_TRUE(TryConvertCodePage(out, "UTF-8", "CP949", back));
  EXPECT_EQ(back, pairs);
}

// On refusal the whole code point is reported: the emoji comes back as 0x1F600, not as its first
// surrogate. Where two characters are missing, as in the third case, the earlier one, 0xE9, is
// named.
TEST(CodePage, StrictWideConversionNamesTheFirstMissingCharacter) {
  std::u16string lone = u"a";
  lone.push_back(u'\xDC00');
  struct Case {
    const char* codePage;
    std::u16string text;
    char32_t missing;  // 0: converts
    std::string out;
  } cases[] = {
      {"CP949", u"\uB85C\uADF8 OK", 0, Ansi("B7 CE B1 D7 20 4F 4B")},
      {"CP949", u"", 0, ""},
      {"CP949", u"a\u00E9b\u0E01", 0xE9, ""},
      {"CP949", u"\uB85C\U0001F600", 0x1F600, ""},
      {"CP949", u"\u4EEC", 0x4EEC, ""},
      {"CP949", lone, 0xDC00, ""},
      {"UTF-8", u"\u00E9\U0001F600", 0, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"UTF-8", lone, 0xDC00, ""},
  };
  for (const Case& c : cases) {
    // Restores the previous page at the end of each pass, so the cases do not affect one another.
    kvtest::ScopedCodePage page(c.codePage);
    std::string out = "untouched";
    char32_t missing = 0;
    const bool ok = TryWideToAnsi(c.text, out, missing);
    EXPECT_EQ(ok, c.missing == 0) << c.codePage << " " << AnsiToUtf8(out);
    if (ok) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(out, "untouched");
      EXPECT_EQ(static_cast<uint32_t>(missing), static_cast<uint32_t>(c.missing));
    }
  }
  // A refusal deep in a long text still names the right character.
  std::u16string longText(5000, u'\uAC00');
  longText += u"\u00E9";
  char32_t missing = 0;
  std::string out;
  EXPECT_FALSE(TryWideToAnsi(longText, out, missing));
  EXPECT_EQ(static_cast<uint32_t>(missing), 0xE9u);
  // Pads to at least four hex digits and lets longer codes keep their length.
  EXPECT_EQ(CharCodeText(0xE9), "U+00E9");
  EXPECT_EQ(CharCodeText(0x1F600), "U+1F600");
}

// Korean texts of our sources are CP949 bytes; a UTF-8 process sends them in UTF-8.
TEST(CodePage, SourceTextsFollowTheCodePage) {
  const std::string cp949 = "@" + Ansi("B0 A1 BB F3 C6 C4 C0 CF");  // "@가상파일"
  EXPECT_EQ(Cp949ToAnsi(cp949), cp949);
  // The same eight bytes after the @ now come out as four syllables of three bytes each.
  kvtest::ScopedCodePage utf8("UTF-8");
  EXPECT_EQ(Cp949ToAnsi(cp949), "@\xEA\xB0\x80\xEC\x83\x81\xED\x8C\x8C\xEC\x9D\xBC");
}

TEST(CodePage, UnknownCodePageRaises) {
  EXPECT_THROW(AnsiToWide("a", "NO-SUCH-CODEPAGE"), EConvertError);
  EXPECT_THROW(WideToAnsi(u"a", "NO-SUCH-CODEPAGE"), EConvertError);
}

// ---------------------------------------------------------------------------
// Numbers

TEST(Numbers, StrToIntAcceptsThePlatformSyntax) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Hex input fills all 32 bits, so $FFFFFFFF is -1 and $80000000 the lowest value, while decimal
  // input must fit the signed range: 2147483648 is refused in the next test.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"  12", 12},
      {"+7", 7},
      {"-15", -15},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$1F", 31},
      {"$1f", 31},
      {"0x1F", 31},
      {"0X10", 16},
      {"-$10", -16},
      {"$7FFFFFFF", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

// Leading spaces are accepted but trailing ones and a leading tab are not. The message quotes the
// input exactly as given, blanks included.
TEST(Numbers, StrToIntRejectsWithThePlatformText) {
  const char* bad[] = {"",   " ",          "12 ", "1 2", "2147483648", "-2147483649", "99999999999", "1.5", "abc", "$",
                       "0x", "$100000000", "--1", "+",   "1e3",        "$G",          "x10",         "\t5", "12a"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    try {
      StrToInt(s);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + s + "' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef(s, -77), -77);
  }
}

TEST(Numbers, Int64Range) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  // Seventeen hex digits exceed 64 bits; the sixteen F digits above still fit and wrap to -1.
  EXPECT_THROW(StrToInt64("$10000000000000000"), EConvertError);
  EXPECT_EQ(StrToInt64Def("x", 5), 5);
  int64_t v = 3;
  EXPECT_FALSE(TryStrToInt64("1 ", v));
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(TryStrToInt64(" -8", v));
  EXPECT_EQ(v, -8);
}

TEST(Numbers, IntToStrAndHex) {
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  // The cast holds -5 to 32 bits, so the text is FFFFFFFB, eight digits that StrToInt wraps back
  // to -5.
  EXPECT_EQ(StrToInt("$" + IntToHex(static_cast<uint32_t>(-5), 8)), -5);
}

TEST(Numbers, FloatToStrUsesShortestDigitsInGeneralFormat) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation runs from 0.0001 up to below 1E15; 0.00001 and 1e15 switch to an exponent,
  // written without plus sign or padding. Negative zero loses its sign.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e20, "1E20"},
      {1.5, "1.5"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-1e-10, "-1E-10"},
      {2.5e-7, "2.5E-7"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1.5e20, "1.5E20"},
      {1234.5678, "1234.5678"},
      {999999999999999.9, "999999999999999.9"},
      {1e14, "100000000000000"},
      {1.5e-7, "1.5E-7"},
      {1.7976931348623157e308, "1.7976931348623157E308"},
      {5e-324, "5E-324"},
      {std::nan(""), "NAN"},
      {HUGE_VAL, "INF"},
      {-HUGE_VAL, "-INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToStr(c.value), c.text);
  }
}

TEST(Numbers, StrToFloatSyntaxAndErrors) {
  struct Case {
    const char* text;
    double value;
  };
  // Unlike integers, floats may have blanks on both sides. A value too small becomes 0, but one
  // too large, such as 1e999, is an error.
  const Case good[] = {{"1.5", 1.5}, {" 2 ", 2}, {"-0.5e2", -50}, {"1E20", 1e20}, {".5", 0.5},
                       {"5.", 5},    {"+3", 3},  {"1e-400", 0},   {"0.1", 0.1},   {"1.5E+3", 1500}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.value);
  }
  const char* bad[] = {"", "abc", "1,5", "1e", ".", "inf", "nan", "0x10", "1e999", "1.2.3", "- 1"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    try {
      StrToFloat(s);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + s + "' is not a valid floating point value");
    }
    double out = 9;
    EXPECT_FALSE(TryStrToFloat(s, out));
    EXPECT_EQ(out, 9);
  }
}

// The digits must be chosen for a float. Widened to double first, 1.1f would print as
// 1.100000023841858.
TEST(Numbers, SingleToStrUsesTheDigitsASingleNeeds) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{1.1f, "1.1"},   {0.1f, "0.1"},
                        {-2.5f, "-2.5"}, {16777216.f, "16777216"},
                        {1e-5f, "1E-5"}, {3.4028235e38f, "3.4028235E38"},
                        {0.0f, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SingleToStr(c.value), c.text);
  }
}

TEST(Numbers, FloatTextReadsBack) {
  for (double v : {0.1, 1e20, 1.5, -123.25, 6.02214076e23, 1e-300, 42.0}) {
    EXPECT_EQ(StrToFloat(FloatToStr(v)), v) << FloatToStr(v);
  }
  // Any finite double, at most 17 significant digits.
  std::mt19937_64 rng(11);
  // Random bit patterns reach the whole exponent range, very small values included. NaN and
  // infinity are skipped because StrToFloat does not read their texts.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = FloatToStr(v);
    ASSERT_EQ(StrToFloat(text), v) << text;
    std::string digits;
    // Counts digits before the exponent and ignores leading zeros, so 0.00012 counts as 2. Without
    // an E, find returns npos and substr takes the whole text.
    for (char c : text.substr(0, text.find('E')))
      if ((c >= '1' && c <= '9') || (c == '0' && !digits.empty())) digits.push_back(c);
    ASSERT_LE(digits.size(), 17u) << text;
  }
}

TEST(Numbers, IsFloatTextChecksSyntaxNotRange) {
  for (const char* s : {"1e999", " -1.5E+3 ", ".5", "5."}) EXPECT_TRUE(IsFloatText(s)) << s;
  for (const char* s : {"", "abc", "1e", "inf", "0x10", "1,5", "- 1"}) EXPECT_FALSE(IsFloatText(s)) << s;
  int64_t v = 4;
  EXPECT_TRUE(TryDecimalStrToInt64(" -12", v));
  EXPECT_EQ(v, -12);
  // This variant refuses the hex forms that StrToInt64 takes, and v keeps the -12 of the last
  // success.
  EXPECT_FALSE(TryDecimalStrToInt64("$1F", v));
  EXPECT_FALSE(TryDecimalStrToInt64("0x10", v));
  EXPECT_FALSE(TryDecimalStrToInt64("9223372036854775808", v));
  EXPECT_EQ(v, -12);
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(Text, CaseFoldingIsAsciiOnly) {
  // Bytes above ASCII may be halves of a CP949 character, so changing their case would corrupt the
  // text.
  EXPECT_EQ(UpperCase("abcXyz\xB7\xCE"), "ABCXYZ\xB7\xCE");
  EXPECT_EQ(LowerCase("ABC\xC0"), "abc\xC0");
  EXPECT_TRUE(SameText("Login", "LOGIN"));
  EXPECT_FALSE(SameText("Login", "Logins"));
  EXPECT_FALSE(SameText("\xE0", "\xC0"));  // no folding above ASCII
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  EXPECT_LT(CompareText("ab", "ABC"), 0);
  EXPECT_EQ(CompareText("MiXeD", "mixed"), 0);
  // Byte order puts B (0x42) before a (0x61), while CompareText above places b after A.
  EXPECT_LT(CompareStr("B", "a"), 0);
  EXPECT_GT(CompareStr("\xB7", "a"), 0);  // bytes compare unsigned
  EXPECT_TRUE(StartsText("sel", "SELECT"));
  EXPECT_FALSE(StartsText("SELECT", "sel"));
}

TEST(Text, TrimQuoteAndReplace) {
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  EXPECT_EQ(Trim(" \xB7\xCE "), "\xB7\xCE");  // high bytes are not blanks
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x "), "  x");
  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(QuotedStr("a\"b", '"'), "\"a\"\"b\"");

  // pos is both input and output: it starts on the blanks, which are skipped, and ends just past
  // the closing quote. Without an opening quote it stays put; with no closing quote the rest of
  // the text is taken.
  size_t pos = 0;
  std::string src = "  'it''s' rest";
  EXPECT_EQ(ExtractQuotedStr(src, pos), "it's");
  EXPECT_EQ(src.substr(pos), " rest");
  pos = 0;
  EXPECT_EQ(ExtractQuotedStr("x'a'", pos), "");
  EXPECT_EQ(pos, 0u);
  pos = 0;
  EXPECT_EQ(ExtractQuotedStr("'open", pos), "open");
  EXPECT_EQ(pos, 5u);

  EXPECT_EQ(StringReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // The search goes on after the inserted text: the first two letters become one a, the third
  // stays, and the result is not scanned again.
  EXPECT_EQ(StringReplaceAll("aaa", "aa", "a"), "aa");
  EXPECT_EQ(StringReplaceAll("abc", "", "x"), "abc");
}

TEST(Text, FileNamesTakeBothSeparators) {
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
    const char* ext;
  };
  // The extension starts at the last dot after the last separator, so the dot in dir.d/file does
  // not count.
  const Case cases[] = {
      {"/srv/data/orders.db", "orders.db", "/srv/data/", ".db"},
      {"C:\\Data\\Orders.DB", "Orders.DB", "C:\\Data\\", ".DB"},
      {"mixed\\dir/file.tar.gz", "file.tar.gz", "mixed\\dir/", ".gz"},
      {"dir.d/file", "file", "dir.d/", ""},
      {"plain", "plain", "", ""},
      {"dir/", "", "dir/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFilePath(c.path), c.dir);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
  EXPECT_EQ(ChangeFileExt("a\\b.txt", ".bak"), "a\\b.bak");
  EXPECT_EQ(ChangeFileExt("a.d/b", ".bak"), "a.d/b.bak");
  EXPECT_EQ(ChangeFileExt("b.txt", ""), "b");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\x\\"), "C:\\x\\");
  // An empty path stays empty; adding a delimiter would turn it into the root folder.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
}
