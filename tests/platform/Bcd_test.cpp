/*
 * Checks a packed decimal record, TBcd, against text, integers, Currency and doubles. Two helpers
 * let the tests work on the stored bytes: one dumps a record as hex and reports nonzero bytes
 * after its digits, the other builds a record from hex without going through the parser. The tests
 * first pin the byte layout, then rely on StrToBcd and BcdToStr as the readable way in and out for
 * the conversions. Rounding differs by target: Currency and overlong text round half away from
 * zero, Int64 rounds half to even.
 */
#include "platform/rtl/Bcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// Precision, sign/places and the used bytes of Fraction.
std::string Record(const TBcd& b) {
  // Two digits share a byte, so an odd count rounds up: precision 5 uses 3 bytes, as in "05 03 12
  // 34 00".
  const size_t used = (b.Precision + 1) / 2;
  std::string hex = kvtest::ToHex(&b, 2 + used);
  // The rest of the record is zero.
  for (size_t i = used; i < sizeof b.Fraction; ++i)
    if (b.Fraction[i] != 0) return hex + " (junk after the digits)";
  return hex;
}

// Copies the bytes in as given, so a test can hold records that the parser would not produce, such
// as a nibble above 9 or a negative zero. The min keeps a long hex string from writing past the
// record.
TBcd Raw(std::string_view hex) {
  TBcd b;
  const kvtest::Bytes bytes = kvtest::Hex(hex);
  std::memcpy(&b, bytes.data(), std::min(bytes.size(), sizeof b));
  return b;
}

}  // namespace

TEST(Bcd, RecordLayout) {
  struct Case {
    const char* text;
    const char* record;
  };
  // The second byte holds the places, with 0x80 added for a negative value. Leading zeros are
  // stored only where the places need them: "0.5" is the single digit 5 with one place, while
  // "-0.05" needs the digits 05 for its two places. An exponent is worked into the digits, so
  // 1.5E-2 becomes 015 with three places.
  const Case cases[] = {
      {"12.34", "04 02 12 34"}, {"-12.34", "04 82 12 34"}, {"0", "01 00 00"},
      {"-0", "01 00 00"},  // no negative zero
      {"0.5", "01 01 50"},      {"-0.05", "02 82 05"},     {"0.00", "02 02 00"},
      {"100", "03 00 10 00"},   {"007", "01 00 70"},       {"12.340", "05 03 12 34 00"},  // the written scale is kept
      {"1e3", "04 00 10 00"},   {"1.5E-2", "03 03 01 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Record(StrToBcd(c.text)), c.record);
  }
  EXPECT_EQ(Record(IntegerToBcd(0)), "01 00 00");
  EXPECT_EQ(Record(IntegerToBcd(-305)), "03 80 30 50");
}

TEST(Bcd, TextRoundTrips) {
  // These are already in the form BcdToStr writes, so they must come back character for character.
  // The 64 nines fill the record completely.
  const std::string texts[] = {"12.34",
                               "-0.5",
                               "0",
                               "0.001",
                               "-100",
                               "12.340",
                               "123456789012345678901234567890.123456789",
                               std::string(64, '9'),
                               "0." + std::string(62, '0') + "1",
                               "-0." + std::string(63, '7')};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(BcdToStr(StrToBcd(t)), t);
  }
  EXPECT_EQ(BcdToStr(StrToBcd(" +0012.50 ")), "12.50");
  EXPECT_EQ(BcdToStr(StrToBcd(".5")), "0.5");
  EXPECT_EQ(BcdToStr(StrToBcd("-1.5e-2")), "-0.015");
  // A zero stays zero whatever its exponent, so a huge one is not taken for an overflow.
  EXPECT_EQ(BcdToStr(StrToBcd("0e99999999999")), "0");
}

TEST(Bcd, BadTextAndOverflow) {
  for (const char* t : {"abc", "", " ", "1.2.3", "1e", "--1", "1 2", "0x10", "1,5", "inf"}) {
    SCOPED_TRACE(t);
    TBcd b;
    EXPECT_FALSE(TryStrToBcd(t, b));
  }
  try {
    StrToBcd("abc");
    FAIL();
  } catch (const EConvertError& e) { EXPECT_EQ(e.Message(), "'abc' is not a valid BCD value"); }
  TBcd b;
  EXPECT_TRUE(TryStrToBcd(std::string(64, '9'), b));
  EXPECT_FALSE(TryStrToBcd(std::string(65, '9'), b));
  // 1e64 needs 65 digits, one more than fits; 1e63 needs exactly 64.
  EXPECT_FALSE(TryStrToBcd("1e64", b));
  EXPECT_TRUE(TryStrToBcd("1e63", b));
  // More digits than the record holds: the fraction rounds half away from zero.
  EXPECT_TRUE(TryStrToBcd(std::string(60, '1') + ".123456", b));
  // Sixty integer digits leave room for four places, so .123456 becomes .1235.
  EXPECT_EQ(BcdToStr(b), std::string(60, '1') + ".1235");
  EXPECT_TRUE(TryStrToBcd("1e-99999999", b));  // far below the last place
  // Too small a value is accepted as zero, but it keeps 63 places rather than shrinking to a plain
  // "0".
  EXPECT_EQ(BcdToStr(b), "0." + std::string(63, '0'));
}

TEST(Bcd, MalformedRecordsAreRefused) {
  const char* bad[] = {
      "41 00",        // precision 65
      "02 03 12",     // more places than digits
      "02 00 1A",     // a nibble above 9
      "03 00 12 F0",  // the last used nibble
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    const TBcd b = Raw(hex);
    // A malformed record has to be caught by every reader here: those returning a value throw,
    // those returning a bool answer false.
    EXPECT_FALSE(BcdIsValid(b));
    EXPECT_THROW(BcdToStr(b), EConvertError);
    EXPECT_THROW(BcdToDouble(b), EConvertError);
    EXPECT_THROW(BcdCompare(b, IntegerToBcd(1)), EConvertError);
    Currency c;
    EXPECT_FALSE(BcdToCurr(b, c));
    int64_t i;
    EXPECT_FALSE(BcdToInt64(b, i));
  }
  // Nibbles past the precision are padding and not looked at.
  EXPECT_TRUE(BcdIsValid(Raw("01 00 5F")));
  EXPECT_EQ(BcdToStr(Raw("01 00 5F")), "5");
  EXPECT_EQ(BcdToStr(TBcd{}), "0");  // precision 0 reads as zero
}

TEST(Bcd, Currency) {
  struct Case {
    int64_t raw;
    const char* record;
  };
  // Raw counts ten-thousandths, so 123400 is 12.34 and -1 is -0.0001. The precision byte is shown
  // in hex: 13 is the 19 digits of INT64_MAX.
  const Case cases[] = {
      {123400, "04 02 12 34"},  // trailing zeros dropped to the smallest scale
      {50000, "01 00 50"},
      {5000, "01 01 50"},
      {0, "01 00 00"},
      {-1, "04 84 00 01"},
      {INT64_MAX, "13 04 92 23 37 20 36 85 47 75 80 70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    TBcd b;
    ASSERT_TRUE(CurrToBcd(Currency::FromRaw(c.raw), b));
    EXPECT_EQ(Record(b), c.record);
    Currency back;
    ASSERT_TRUE(BcdToCurr(b, back));
    EXPECT_EQ(back.Raw, c.raw);
  }
  TBcd b;
  // The magnitude of INT64_MIN does not fit an int64_t, so it cannot be converted by simply
  // negating it.
  EXPECT_TRUE(CurrToBcd(Currency::FromRaw(INT64_MIN), b));
  EXPECT_EQ(BcdToStr(b), "-922337203685477.5808");
  // Precision and decimals of the target.
  EXPECT_FALSE(CurrToBcd(Currency::FromRaw(1234500), b, 4, 4));
  // The value is 123.45. Four digits with four places leave no room for 123, hence the refusal
  // above; with one place it fits and rounds to 123.5.
  EXPECT_TRUE(CurrToBcd(Currency::FromRaw(1234500), b, 4, 1));
  EXPECT_EQ(BcdToStr(b), "123.5");
  EXPECT_FALSE(CurrToBcd(Currency::FromRaw(1), b, 0, 4));

  struct Back {
    std::string text;
    bool ok;
    int64_t raw;
  };
  // Excess places round half away from zero, and the range is judged after that:
  // -922337203685477.5808 is exactly INT64_MIN, but a further digit 5 rounds it to .5809, which is
  // out of range.
  const Back backs[] = {
      {"1.23455", true, 12346},
      {"-1.23455", true, -12346},
      {"1.23454", true, 12345},
      {"0.00005", true, 1},
      {"-0.00004", true, 0},
      {"922337203685477.5807", true, INT64_MAX},
      {"922337203685477.5808", false, 0},
      {"-922337203685477.5808", true, INT64_MIN},
      {"-922337203685477.58085", false, 0},
      {std::string(64, '9'), false, 0},
  };
  for (const Back& c : backs) {
    SCOPED_TRACE(c.text);
    Currency cur;
    EXPECT_EQ(BcdToCurr(StrToBcd(c.text), cur), c.ok);
    if (c.ok) { EXPECT_EQ(cur.Raw, c.raw); }
  }
}

TEST(Bcd, Doubles) {
  // The digits are the short decimal form of the double, not its full binary expansion, which for
  // 0.1 would go on for many more places.
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), "0.1");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-2.5)), "-2.5");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e20)), "100000000000000000000");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1.5e-7)), "0.00000015");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e-300)), "0");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-0.0)), "0");
  EXPECT_THROW(DoubleToBcd(std::nan("")), EConvertError);
  EXPECT_THROW(DoubleToBcd(HUGE_VAL), EConvertError);
  EXPECT_THROW(DoubleToBcd(1e100), EConvertError);
  EXPECT_EQ(BcdToDouble(StrToBcd("0.1")), 0.1);
  EXPECT_EQ(BcdToDouble(StrToBcd("-12.34")), -12.34);
  // No double holds 64 nines exactly; the nearest one is 1e64.
  EXPECT_EQ(BcdToDouble(StrToBcd(std::string(64, '9'))), 1e64);

  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 60);
  for (int i = 0; i < 20000; ++i) {
    // The scaling keeps magnitudes below 2^60, at most 19 integer digits, so the record has ample
    // room for the fraction. The result must equal the input exactly, not just closely.
    const double d = std::ldexp(mantissa(rng), exponent(rng));
    ASSERT_EQ(BcdToDouble(DoubleToBcd(d)), d) << d;
  }
}

TEST(Bcd, Integers) {
  EXPECT_EQ(BcdToStr(IntegerToBcd(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(IntegerToBcd(INT64_MAX)), "9223372036854775807");
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Half to even, as the platform's Round.
  const Case cases[] = {
      {"2.5", true, 2},
      {"3.5", true, 4},
      {"-2.5", true, -2},
      {"2.51", true, 3},
      {"2.5000000001", true, 3},
      {"0.4", true, 0},
      {"0.5", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807.4", true, INT64_MAX},
      {"9223372036854775807.5", false, 0},
      {"9223372036854775808", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    // The range is checked on the rounded value: 9223372036854775807.4 rounds down to INT64_MAX
    // and passes, while .5 is a tie that goes to the even ...808 and is refused.
    EXPECT_EQ(BcdToInt64(StrToBcd(c.text), v), c.ok);
    if (c.ok) { EXPECT_EQ(v, c.value); }
  }
}

TEST(Bcd, CompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Equal values can have different bytes: "1.50" is stored as 03 02 15 00 and "1.5" as 02 01 15,
  // so the comparison has to line up the decimal points first.
  const Case cases[] = {
      {"1.50", "1.5", 0},  {"0", "-0.00", 0},     {"-1", "0.5", -1},    {"10", "9.99", 1}, {"-10", "-9.99", -1},
      {"0.01", "0.1", -1}, {"-0.5", "-0.05", -1}, {"100", "99.999", 1}, {"0.001", "0", 1}, {"-0.001", "0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(BcdCompare(StrToBcd(c.a), StrToBcd(c.b)), c.order);
    // Swapping the operands must flip the sign, and the result is exactly -1, 0 or 1.
    EXPECT_EQ(BcdCompare(StrToBcd(c.b), StrToBcd(c.a)), -c.order);
    EXPECT_EQ(BcdEquals(StrToBcd(c.a), StrToBcd(c.b)), c.order == 0);
  }
  EXPECT_TRUE(BcdIsNegative(StrToBcd("-0.1")));
  EXPECT_FALSE(BcdIsNegative(StrToBcd("0.1")));
  EXPECT_FALSE(BcdIsNegative(Raw("01 80 00")));  // a stored negative zero
  EXPECT_EQ(BcdScale(StrToBcd("1.250")), 3);
}
