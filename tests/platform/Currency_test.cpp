/*
 * Pins down the fixed-point Currency type, whose Raw is a 64-bit integer counting ten-thousandths,
 * so 1.2345 is stored as 12345. The tests cover conversion from double, integer and text,
 * conversion back to text, and arithmetic, with most of the weight on rounding and on the ends of
 * the 64-bit range. Conversions that do not fit raise EConvertError, and arithmetic that overflows
 * raises EIntOverflow.
 */
#include "platform/rtl/Currency.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/Exceptions.h"

using namespace kv;

TEST(Currency, FromDoubleRoundsHalfAwayFromZero) {
  struct Case {
    double value;
    int64_t raw;
  };
  // The last value cannot come from a plain double product: just below 2^63 doubles lie 1024
  // apart, and 9223372036854770000 is not one of them.
  const Case cases[] = {
      {1.2345, 12345}, {1.23455, 12346}, {-1.23455, -12346}, {1.23454, 12345},
      {0.00005, 1},    {-0.00005, -1},   {0.00004, 0},       {2.675, 26750},
      {0.1, 1000},     {-3, -30000},     {1e-300, 0},        {922337203685477.0, 9223372036854770000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Currency::FromDouble(c.value).Raw, c.raw);
  }
  // 1e15 would need a raw value of 1e19, beyond the 64-bit maximum of about 9.22e18. NaN and
  // infinity must be refused before any cast to an integer, which would be undefined.
  for (double bad : {1e15, -1e15, 1e300, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Currency::FromDouble(bad), EConvertError);
    Currency c;
    EXPECT_FALSE(Currency::TryFromDouble(bad, c));
  }
  try {
    Currency::FromDouble(1e20);
    FAIL();
  } catch (const EConvertError& e) { EXPECT_EQ(e.Message(), "'1e+20' is not a valid currency value"); }
}

TEST(Currency, FromIntChecksRange) {
  EXPECT_EQ(Currency::FromInt(-3).Raw, -30000);
  EXPECT_EQ(Currency::FromInt(922337203685477).Raw, 9223372036854770000);
  EXPECT_EQ(Currency::FromInt(-922337203685477).Raw, -9223372036854770000);
  // One more than the largest whole amount: times 10000 it gives 9223372036854780000, which passes
  // INT64_MAX by 4193.
  EXPECT_THROW(Currency::FromInt(922337203685478), EConvertError);
  EXPECT_THROW(Currency::FromInt(INT64_MIN), EConvertError);
}

TEST(Currency, ToStringIsShortest) {
  struct Case {
    int64_t raw;
    const char* text;
  };
  const Case cases[] = {
      {12345, "1.2345"},
      {-30000, "-3"},
      {5000, "0.5"},
      {0, "0"},
      {100, "0.01"},
      {-1, "-0.0001"},
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const Case& c : cases) EXPECT_EQ(Currency::FromRaw(c.raw).ToString(), c.text);
}

TEST(Currency, StrToCurrIsExact) {
  struct Case {
    const char* text;
    int64_t raw;
  };
  const Case cases[] = {
      {"12.34", 123400},
      {"-1", -10000},
      {"1e3", 10000000},
      {" 7 ", 70000},
      {"+0.5", 5000},
      {"1.5E-2", 150},
      {"0.00005", 1},  // beyond four places: half away from zero
      {"-0.00005", -1},
      // Values a double cannot hold exactly.
      {"92233720368547.7581", 922337203685477581},
      {"922337203685477.5807", INT64_MAX},
      {"-922337203685477.5808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToCurr(c.text).Raw, c.raw);
  }
  // The positive 922337203685477.5808 is one raw unit above INT64_MAX, although its negative is
  // accepted above as INT64_MIN.
  for (const char* bad : {"abc", "", "1.2.3", "922337203685477.5808", "1e100", "1,5"}) {
    SCOPED_TRACE(bad);
    Currency c;
    EXPECT_FALSE(TryStrToCurr(bad, c));
  }
  try {
    StrToCurr("abc");
    FAIL();
  } catch (const EConvertError& e) { EXPECT_EQ(e.Message(), "'abc' is not a valid floating point value"); }
}

TEST(Currency, ArithmeticChecksOverflow) {
  const Currency a = Currency::FromRaw(15000), b = Currency::FromRaw(2500);
  EXPECT_EQ((a + b).Raw, 17500);
  EXPECT_EQ((a - b).Raw, 12500);
  EXPECT_EQ((-a).Raw, -15000);
  EXPECT_LT(b, a);
  EXPECT_THROW(Currency::FromRaw(INT64_MAX) + Currency::FromRaw(1), EIntOverflow);
  EXPECT_THROW(Currency::FromRaw(INT64_MIN) - Currency::FromRaw(1), EIntOverflow);
  // INT64_MIN has no positive counterpart in 64 bits, so negation needs its own overflow check.
  EXPECT_THROW(-Currency::FromRaw(INT64_MIN), EIntOverflow);
  EXPECT_DOUBLE_EQ(Currency::FromRaw(12345).ToDouble(), 1.2345);
}
