/*
 * Checks the conversions between calendar fields, day-count doubles, timestamps and text, mostly
 * by walking tables of literal cases. Many cases run in both directions, so an encoder and its
 * decoder are held to the same numbers. A value counts whole days from 1899-12-30, and the time of
 * day is a fraction that grows away from zero, so dates before day 0 need their own sign handling
 * throughout. Refused input is judged by the exact text of EConvertError or by a false result from
 * the Try functions.
 */
#include "platform/rtl/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/Exceptions.h"

using namespace kv;

namespace {

// Gives a fixed text when nothing is thrown, so a missing error shows up as a mismatch in the
// caller's comparison. An exception of another type passes through and fails the test.
template <typename F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const EConvertError& e) { return e.Message(); }
  return "(no EConvertError)";
}

TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  const double date = EncodeDate(y, m, d);
  const double time = EncodeTime(h, n, s, ms);
  // Before day 0 the time is subtracted: 1899-12-29 18:00 is -1 - 0.75 = -1.75. Adding would give
  // -0.25, which reads as 06:00 on 1899-12-30.
  return TDateTime(date < 0 ? date - time : date + time);
}

}  // namespace

TEST(DateTime, EncodeDateDayNumbers) {
  struct Case {
    int y, m, d;
    double value;
  };
  const Case cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 29, -1}, {1900, 1, 1, 2},         {2000, 1, 1, 36526}, {2000, 2, 29, 36585},
      {2000, 3, 1, 36586}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {2024, 3, 5, 45356},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d).Val, c.value);
    int y, m, d;
    DecodeDate(TDateTime(c.value), y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
}

TEST(DateTime, InvalidArgumentsRaise) {
  const int bad[][3] = {{2001, 2, 29}, {1900, 2, 29}, {0, 1, 1},    {10000, 1, 1},
                        {2000, 13, 1}, {2000, 0, 1},  {2000, 1, 0}, {2000, 4, 31}};
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::Message() << b[0] << "-" << b[1] << "-" << b[2]);
    EXPECT_EQ(MessageOf([&] { EncodeDate(b[0], b[1], b[2]); }), "Invalid argument to date encode");
    TDateTime dt;
    EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], dt));
  }
  // Each row breaks one field by the smallest step past its range. Hour 24 is refused too, so the
  // end of a day can only be written as the next day's midnight.
  const int badTimes[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (const auto& t : badTimes)
    EXPECT_EQ(MessageOf([&] { EncodeTime(t[0], t[1], t[2], t[3]); }), "Invalid argument to time encode");
  EXPECT_EQ(EncodeTime(12, 0, 0, 0).Val, 0.5);
  EXPECT_EQ(EncodeTime(23, 59, 59, 999).Val, 86399999.0 / 86400000.0);
}

TEST(DateTime, EveryDayFromYearOneToNineThousandRoundTrips) {
  // Day 0 as the starting point lets 0001-01-01 pass the first branch of the check below as an
  // ordinary next day.
  int py = 1, pm = 1, pd = 0;
  for (int day = -693593; day <= 2958465; ++day) {
    int y, m, d;
    DecodeDate(TDateTime(day), y, m, d);
    // Each day follows the one before.
    const bool next =
        (y == py && m == pm && d == pd + 1) || (y == py && m == pm + 1 && d == 1) || (y == py + 1 && m == 1 && d == 1);
    // ASSERT stops at the first break; the loop covers 3652059 days, and one slip could otherwise
    // flood the output.
    ASSERT_TRUE(next) << day;
    ASSERT_EQ(EncodeDate(y, m, d).Val, day);
    py = y, pm = m, pd = d;
  }
  EXPECT_EQ(py, 9999);
}

TEST(DateTime, LeapYearsAndWeekDays) {
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);  // Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 1)), 2);    // Monday
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);       // Monday (proleptic)
  // The day is the whole part cut toward zero, -1. Rounding down would give -2, a Thursday.
  EXPECT_EQ(DayOfWeek(TDateTime(-1.25)), 6);          // 1899-12-29, a Friday
}

TEST(DateTime, NegativeValuesCountTheTimeAwayFromZero) {
  int y, m, d, h, n, s, ms;
  DecodeDate(TDateTime(-1.25), y, m, d);
  DecodeTime(TDateTime(-1.25), h, n, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(DateTimeToStr(TDateTime(-1.25)), "1899-12-29 06:00:00");
  EXPECT_EQ(StrToDateTime("1899-12-29 06:00").Val, -1.25);
  EXPECT_EQ(At(1899, 12, 29, 18).Val, -1.75);
  // Within the first day either sign is the same moment.
  EXPECT_EQ(DateTimeToStr(TDateTime(-0.5)), "1899-12-30 12:00:00");
}

TEST(DateTime, TimeStamps) {
  struct Case {
    double value;
    int32_t date, time;
  };
  // Timestamp dates count 0001-01-01 as 1, so day 0 becomes 693594. For -1.25 the date is 693594 -
  // 1 = 693593 and the time is 0.25 * 86400000 = 21600000 ms, without a sign.
  const Case cases[] = {
      {0, 693594, 0},
      {0.5, 693594, 43200000},
      {-693593, 1, 0},
      {2958465.5, 693594 + 2958465, 43200000},
      {-1.25, 693593, 21600000},
      {1.0 / 86400000.0 * 0.6, 693594, 1},  // rounds to the nearest millisecond
      {0.99999999999, 693595, 0},           // rounding reaches the next day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const TTimeStamp ts = DateTimeToTimeStamp(TDateTime(c.value));
    EXPECT_EQ(ts.Date, c.date);
    EXPECT_EQ(ts.Time, c.time);
  }
  EXPECT_EQ(TimeStampToDateTime({43200000, 693594}).Val, 0.5);
  // The way back must restore the sign: 693593 - 693594 = -1, and the quarter day is then
  // subtracted.
  EXPECT_EQ(TimeStampToDateTime({21600000, 693593}).Val, -1.25);
  EXPECT_EQ(TimeStampToDateTime({0, 1}).Val, -693593);
  EXPECT_EQ(MessageOf([] { TimeStampToDateTime({0, 0}); }), "'0.0' is not a valid timestamp");
  // Day 5 is valid in both rows, so it is the time, outside 0 to 86399999, that is refused.
  EXPECT_THROW(TimeStampToDateTime({-1, 5}), EConvertError);
  EXPECT_THROW(TimeStampToDateTime({86400000, 5}), EConvertError);
  // Values no timestamp can hold raise instead of overflowing.
  EXPECT_EQ(MessageOf([] { DateTimeToTimeStamp(TDateTime(1e300)); }), "'1E300' is not a valid timestamp");
  // NaN compares false with both ends of a range, so a check that only looks for values too low or
  // too high would let it through.
  EXPECT_THROW(DateTimeToTimeStamp(TDateTime(std::nan(""))), EConvertError);
  int y, m, d;
  DecodeDate(TDateTime(-693594), y, m, d);  // before year one
  EXPECT_EQ(y + m + d, 0);
}

TEST(DateTime, TextForms) {
  const TDateTime dt = At(2024, 3, 5, 13, 4, 5, 7);
  EXPECT_EQ(DateToStr(dt), "2024-03-05");
  EXPECT_EQ(TimeToStr(dt), "13:04:05");
  EXPECT_EQ(DateTimeToStr(dt), "2024-03-05 13:04:05");
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 5)), "2024-03-05");
  // The time is left out when hour, minute and second are zero, even with 500 ms remaining, so
  // this text does not keep milliseconds.
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 5, 0, 0, 0, 500)), "2024-03-05");
  EXPECT_EQ(DateTimeToStr(At(1, 1, 1)), "0001-01-01");

  struct Case {
    const char* format;
    TDateTime dt;
    const char* text;
  };
  // After an hour, mm means minutes: "h:mm" gives 1:04, where the month would give 1:03. An am/pm
  // or a/p marker switches to the 12-hour clock, so 00:30 becomes 12:30. Text in either kind of
  // quote is copied as it stands.
  const Case cases[] = {
      {"yyyy/mm/dd hh:nn:ss.zzz", dt, "2024/03/05 13:04:05.007"},
      {"d.m.yy", dt, "5.3.24"},
      {"h:mm am/pm", dt, "1:04 pm"},
      {"hh:mm AM/PM", At(2024, 3, 5, 0, 30), "12:30 AM"},
      {"h a/p", At(2024, 3, 5, 9), "9 a"},
      {"'Today is' dddd, mmmm d", dt, "Today is Tuesday, March 5"},
      {"ddd mmm", dt, "Tue Mar"},
      {"\"yyyy\" yyyy", dt, "yyyy 2024"},
      {"z s n h", dt, "7 5 4 13"},
      {"c", dt, "2024-03-05 13:04:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.dt), c.text) << c.format;
}

TEST(DateTime, ReadingText) {
  struct Case {
    const char* text;
    TDateTime dt;
  };
  // Fraction digits are decimal places, not a millisecond count: ".25" is 250 ms and ".007" is 7
  // ms.
  const Case cases[] = {
      {"2024-03-05", At(2024, 3, 5)},
      {" 2024-3-5 ", At(2024, 3, 5)},
      {"2024/03/05 13:04", At(2024, 3, 5, 13, 4)},
      {"2024-03-05 13:04:05", At(2024, 3, 5, 13, 4, 5)},
      {"2024-03-05T13:04:05.25", At(2024, 3, 5, 13, 4, 5, 250)},
      {"2024-03-05  13:04:05.007", At(2024, 3, 5, 13, 4, 5, 7)},
      {"13:04:05", TDateTime(EncodeTime(13, 4, 5, 0))},
      {"0001-01-01", At(1, 1, 1)},
      {"9999-12-31 23:59:59.999", At(9999, 12, 31, 23, 59, 59, 999)},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToDateTime(c.text).Val, c.dt.Val) << c.text;

  // Among the refused forms are an hour without minutes, mixed date separators, a fourth fraction
  // digit, a five-digit year and trailing text.
  for (const char* bad : {"2024-02-30", "abc", "2024-03-05 25:00", "", "2024-03-05 13", "2024-03/05",
                          "2024-03-05 13:04:05.1234", "12024-01-01", "2024-03-05x"}) {
    SCOPED_TRACE(bad);
    TDateTime dt;
    EXPECT_FALSE(TryStrToDateTime(bad, dt));
  }
  EXPECT_EQ(MessageOf([] { StrToDateTime("abc"); }), "'abc' is not a valid date and time");
  EXPECT_EQ(MessageOf([] { StrToDate("13:04"); }), "'13:04' is not a valid date");
  // The date-only and time-only readers refuse the other part instead of ignoring it.
  EXPECT_EQ(MessageOf([] { StrToDate("2024-03-05 13:04"); }), "'2024-03-05 13:04' is not a valid date");
  EXPECT_EQ(MessageOf([] { StrToTime("2024-03-05"); }), "'2024-03-05' is not a valid time");
  EXPECT_EQ(StrToDate("2024-03-05").Val, At(2024, 3, 5).Val);
  EXPECT_EQ(StrToTime("06:00").Val, 0.25);
}

TEST(DateTime, ClockFunctionsAgree) {
  // The date is read before the moment, so now cannot fall before it even if midnight passes in
  // between. The small allowance above 1.0 covers that same case.
  const double date = Date(), now = Now(), time = Time();
  EXPECT_EQ(date, std::trunc(date));
  EXPECT_GE(now, date);
  EXPECT_LT(now - date, 1.0 + 1e-6);
  EXPECT_GE(time, 0.0);
  EXPECT_LT(time, 1.0);
  int y, m, d;
  DecodeDate(TDateTime(now), y, m, d);
  EXPECT_GE(y, 2020);
}
