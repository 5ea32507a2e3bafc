/*
 * Turns day counts into calendar fields and text, and back. Decoding goes through
 * DateTimeToTimeStamp, which rounds to whole milliseconds before it splits day from time, so the
 * date and time fields of one value agree. Parsing runs a Scanner over the trimmed text and ends
 * in the same TryEncodeDate and TryEncodeTime checks that direct encoding uses. The plain text
 * functions hand fixed patterns to FormatDateTime. The only state kept between calls is the
 * per-thread cache in Now.
 */
#include "platform/rtl/DateTime.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {
namespace {

// The integer counterpart of MSecsPerDay, needed for exact division and remainder.
constexpr int64_t kWholeMSecsPerDay = 86400000;
// Day numbers beyond this cannot be held by a timestamp.
constexpr double kMaxDays = 2147483647.0 - DateDelta - 1;

// The first index is 1 for a leap year, the second is the month less one.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The platform's composition: before 1899-12-30 the time counts away from zero.
double Compose(double date, double time) { return date < 0 ? date - time : date + time; }

void AppendNumber(std::string& out, int v, int width) {
  // The width is a minimum, not a limit, and does not count the sign: -5 at width 3 gives "-005".
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

// ---- Reading the fixed text forms --------------------------------------------

struct Scanner {
  // A view only: the text it was made from must outlive the scanner.
  std::string_view s;
  size_t i = 0;

  bool AtEnd() const { return i == s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  // 1..maxDigits digits; fraction digits also report how many were read.
  bool Number(int maxDigits, int& v, int* count = nullptr) {
    int n = 0;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < maxDigits) v = v * 10 + (s[i++] - '0'), ++n;
    // Stopping at maxDigits is not enough: "123" read with a limit of 2 must fail, not leave the
    // "3" for the next step.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return false;  // too many digits
    if (count) *count = n;
    return n > 0;
  }
};

bool ScanDate(Scanner& sc, double& out) {
  int y, m, d;
  // One to four digits, taken literally: "24-1-5" is a day in the year 24, with no century added.
  if (!sc.Number(4, y)) return false;
  if (!sc.Peek('-') && !sc.Peek('/')) return false;
  // The second separator must equal the first, so "2024-01/05" is refused.
  const char sep = sc.s[sc.i++];
  if (!sc.Number(2, m) || !sc.Peek(sep)) return false;
  ++sc.i;
  if (!sc.Number(2, d)) return false;
  TDateTime dt;
  if (!TryEncodeDate(y, m, d, dt)) return false;
  out = dt.Val;
  return true;
}

bool ScanTime(Scanner& sc, double& out) {
  int h, n, s = 0, ms = 0;
  if (!sc.Number(2, h) || !sc.Peek(':')) return false;
  ++sc.i;
  if (!sc.Number(2, n)) return false;
  if (sc.Peek(':')) {
    ++sc.i;
    if (!sc.Number(2, s)) return false;
    if (sc.Peek('.')) {
      ++sc.i;
      int count = 0;
      if (!sc.Number(3, ms, &count)) return false;
      for (; count < 3; ++count) ms *= 10;  // ".5" is half a second
    }
  }
  TDateTime dt;
  // The scanner only limits digit counts; the ranges are checked here, so "24:00" and "12:60"
  // fail.
  if (!TryEncodeTime(h, n, s, ms, dt)) return false;
  out = dt.Val;
  return true;
}

enum Parts { kDate = 1, kTime = 2 };

bool TryParse(std::string_view text, int allowed, double& out) {
  const std::string trimmed = Trim(text);
  // The scanner views trimmed, which therefore has to stay a named local.
  Scanner sc{trimmed};
  double date = 0, time = 0;
  bool haveDate = false;
  if (allowed & kDate) {
    // The date is tried on a copy. For "12:30" ScanDate reads the 12 and then fails at the colon,
    // and sc is still at the start for ScanTime.
    Scanner probe = sc;
    if (ScanDate(probe, date)) {
      sc = probe;
      haveDate = true;
    }
  }
  if (haveDate) {
    if (sc.AtEnd()) {
      out = date;
      return true;
    }
    if (!(allowed & kTime)) return false;
    // Either a single T or one or more spaces may stand between date and time.
    if (sc.Peek('T')) {
      ++sc.i;
    } else {
      if (!sc.Peek(' ')) return false;
      while (sc.Peek(' ')) ++sc.i;
    }
  } else if (!(allowed & kTime)) {
    return false;
  }
  // Leftover text is an error, as is empty text, which fails on its first number. With no date
  // read, date is still 0 and the result is the time of day alone.
  if (!ScanTime(sc, time) || !sc.AtEnd()) return false;
  out = Compose(date, time);
  return true;
}

[[noreturn]] void BadText(const char* fmt, std::string_view s) {
  throw EConvertError(Format(fmt, std::string(s).c_str()));
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  // Zero for a month outside 1..12, which also keeps the table index in range.
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

// Sums the days of the full years before this one, the full months of this year and the day, then
// shifts the count to start at 1899-12-30. For 2000-01-01, y is 1999: 729635 + 499 - 19 + 4 + 1 -
// 693594 = 36526. On failure out is left untouched.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  const int* days = kMonthDays[IsLeapYear(year) ? 1 : 0];
  if (day < 1 || day > days[month - 1]) return false;
  for (int i = 0; i < month - 1; ++i) day += days[i];
  const int y = year - 1;
  out = TDateTime(static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + day - DateDelta));
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime dt;
  if (!TryEncodeDate(year, month, day, dt)) throw EConvertError("Invalid argument to date encode");
  return dt;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  // A fraction of a day: 06:00 is 21600000 / 86400000 = 0.25.
  out = TDateTime((hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay);
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime dt;
  if (!TryEncodeTime(hour, min, sec, msec, dt)) throw EConvertError("Invalid argument to time encode");
  return dt;
}

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  // Tested before llround, whose result is unspecified for NaN or a value out of range; the bound
  // also keeps the day sum within int32_t.
  if (!std::isfinite(dt.Val) || std::fabs(dt.Val) > kMaxDays)
    throw EConvertError(Format("'%s' is not a valid timestamp", FloatToStr(dt.Val).c_str()));
  // Rounding the whole value first lets a time just short of midnight carry into the next day
  // instead of giving 86400000 milliseconds. For -1.25 this is -108000000: the day part is -1 and
  // the time 21600000, so 06:00 on 1899-12-29, which Compose turns back into -1.25.
  const int64_t ms = std::llround(dt.Val * MSecsPerDay);
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(DateDelta + ms / kWholeMSecsPerDay);  // the day truncates toward zero
  ts.Time = static_cast<int32_t>(std::llabs(ms) % kWholeMSecsPerDay);
  return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  // Day 1 is 0001-01-01, so zero and negative days are refused.
  if (ts.Date <= 0 || ts.Time < 0 || ts.Time >= kWholeMSecsPerDay)
    throw EConvertError(Format("'%d.%d' is not a valid timestamp", ts.Date, ts.Time));
  return TDateTime(Compose(static_cast<double>(ts.Date) - DateDelta, ts.Time / MSecsPerDay));
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int t = DateTimeToTimeStamp(dt).Date;
  if (t <= 0) {  // before 0001-01-01
    year = month = day = 0;
    return;
  }
  // Days in 1, 4, 100 and 400 years. A century usually lacks one leap day, and every fourth one
  // has it back.
  constexpr int D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  // Counts from zero so that the divisions give full periods passed. For 1899-12-30, t is 693593:
  // 4 * 400 years leave 109205, 2 centuries leave 36157, 24 * 4 years leave 1093 and 2 years leave
  // 363. That gives year 1899 and, after 334 days of full months, 30 December.
  --t;
  int y = 1 + t / D400 * 400;
  t %= D400;
  int i = t / D100, d = t % D100;
  // The last day of a 400-year period divides into a fifth century. 2000-12-31 leaves 146096 days,
  // which is 4 centuries and 0 days, so it is put back as 3 centuries and 36524 days.
  if (i == 4) --i, d += D100;
  y += i * 100;
  y += d / D4 * 4;
  d %= D4;
  i = d / D1, d %= D1;
  // The same correction for 31 December of a leap year, day index 365 of its fourth year.
  if (i == 4) --i, d += D1;
  y += i;
  const int* days = kMonthDays[IsLeapYear(y) ? 1 : 0];
  int m = 0;
  while (d >= days[m]) d -= days[m++];
  year = y;
  month = m + 1;
  day = d + 1;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int t = DateTimeToTimeStamp(dt).Time;
  hour = t / 3600000;
  t %= 3600000;
  min = t / 60000;
  t %= 60000;
  sec = t / 1000;
  msec = t % 1000;
}

int DayOfWeek(TDateTime dt) {
  const int d = DateTimeToTimeStamp(dt).Date;
  // Day 1, a Monday, gives 1 % 7 + 1 = 2. Adding 7 keeps the result in 1..7 for negative day
  // numbers, where % is negative.
  return (d % 7 + 7) % 7 + 1;
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local time of the current second, per thread: a server asks for the
  // time several times per request, and the zone lookup is the costly part.
  thread_local time_t cachedSecond = -1;
  thread_local double cachedDate = 0;
  thread_local double cachedMsOfDay = 0;
  // Within the same second only the milliseconds change, so the cached date and time are reused.
  if (ts.tv_sec != cachedSecond) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    cachedDate = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // TryEncodeTime's range ends at 59 too, so a 60 is held at the last ordinary second.
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;  // leap second
    cachedMsOfDay = local.tm_hour * 3600000.0 + local.tm_min * 60000.0 + sec * 1000.0;
    // Set last: if EncodeDate raises, the second is not marked as cached and the next call
    // computes it again.
    cachedSecond = ts.tv_sec;
  }
  // Nanoseconds are cut to whole milliseconds, so this part stays below 1000 and never spills into
  // the next second.
  return TDateTime(cachedDate + (cachedMsOfDay + static_cast<double>(ts.tv_nsec / 1000000)) / MSecsPerDay);
}

TDateTime Date() { return TDateTime(std::trunc(Now().Val)); }

TDateTime Time() {
  const double now = Now().Val;
  return TDateTime(now - std::trunc(now));
}

std::string DateToStr(TDateTime dt) { return FormatDateTime("yyyy-mm-dd", dt); }

std::string TimeToStr(TDateTime dt) { return FormatDateTime("hh:nn:ss", dt); }

std::string DateTimeToStr(TDateTime dt) {
  int h, n, s, ms;
  DecodeTime(dt, h, n, s, ms);
  // Milliseconds do not count: half a second past midnight still prints as the date alone.
  return FormatDateTime(h == 0 && n == 0 && s == 0 ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn:ss", dt);
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
  int year, month, day, hour, min, sec, msec;
  // For a day before 0001-01-01 all three fields are 0, which is why the month names below are
  // guarded by month >= 1.
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, min, sec, msec);

  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  auto matches = [&](size_t at, std::string_view word) {
    if (at + word.size() > format.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (lower(format[at + k]) != word[k]) return false;
    return true;
  };
  // A 12-hour clock when the format holds am/pm or a/p outside quotes.
  bool twelveHour = false;
  // Looked for ahead of the main loop because the hour token usually stands before the am/pm that
  // changes its meaning. An unclosed quote ends the search, as the main loop takes the rest as
  // literal text.
  for (size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '"' || format[k] == '\'') {
      const size_t end = format.find(format[k], k + 1);
      if (end == std::string_view::npos) break;
      k = end;
    } else if (matches(k, "am/pm") || matches(k, "a/p")) {
      twelveHour = true;
    }
  }

  std::string out;
  bool afterHour = false;  // "m" right after an hour means minutes
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lc = lower(c);
    // Length of the run of one letter, in either case. A branch that uses fewer letters lowers
    // run, and the rest is read as a new token.
    size_t run = 1;
    while (i + run < format.size() && lower(format[i + run]) == lc) ++run;
    switch (lc) {
      case '"':
      case '\'': {
        // Quoted text is copied without its quotes and leaves afterHour as it was. Without a
        // closing quote it extends to the end of the format.
        const size_t end = format.find(c, i + 1);
        const size_t stop = end == std::string_view::npos ? format.size() : end;
        out.append(format.substr(i + 1, stop - i - 1));
        i = end == std::string_view::npos ? format.size() : end + 1;
        continue;
      }
      case 'y':
        if (run <= 2) AppendNumber(out, year % 100, 2);
        else AppendNumber(out, year, 4);
        break;
      case 'm':
        // In "hh:mm" the colon keeps afterHour set, so mm prints minutes; in "yyyy-mm" it prints
        // the month. Three or more letters are a month name even after an hour.
        if (afterHour && run <= 2) {
          AppendNumber(out, min, run == 2 ? 2 : 1);
        } else if (run >= 4) {
          run = 4;
          if (month >= 1) out += kLongMonths[month - 1];
        } else if (run == 3) {
          if (month >= 1) out += kShortMonths[month - 1];
        } else {
          AppendNumber(out, month, static_cast<int>(run));
        }
        break;
      case 'd':
        if (run >= 5) {
          out += DateToStr(dt);
        } else if (run == 4) {
          out += kLongDays[DayOfWeek(dt) - 1];
        } else if (run == 3) {
          out += kShortDays[DayOfWeek(dt) - 1];
        } else {
          AppendNumber(out, day, static_cast<int>(run));
        }
        break;
      case 'h': {
        if (run > 2) run = 2;
        int h = hour;
        if (twelveHour) {
          // Hour 0 becomes 12 and hour 13 becomes 1.
          h %= 12;
          if (h == 0) h = 12;
        }
        AppendNumber(out, h, static_cast<int>(run));
        break;
      }
      case 'n':
        if (run > 2) run = 2;
        AppendNumber(out, min, static_cast<int>(run));
        break;
      case 's':
        if (run > 2) run = 2;
        AppendNumber(out, sec, static_cast<int>(run));
        break;
      case 'z':
        if (run >= 3) {
          run = 3;
          AppendNumber(out, msec, 3);
        } else {
          run = 1;
          AppendNumber(out, msec, 1);
        }
        break;
      case 'c':
        run = 1;
        // This and the other nested calls end after one level or two, since the patterns they pass
        // contain neither c nor t.
        out += DateTimeToStr(dt);
        break;
      case 't':
        if (run >= 2) {
          run = 2;
          out += TimeToStr(dt);
        } else {
          out += FormatDateTime("hh:nn", dt);
        }
        break;
      case 'a':
        if (matches(i, "am/pm")) {
          // Copied from the format, so its case is kept: "AM/PM" gives "AM" and "am/pm" gives
          // "am".
          out.append(hour < 12 ? format.substr(i, 2) : format.substr(i + 3, 2));
          i += 5;
          afterHour = false;
          continue;
        }
        if (matches(i, "a/p")) {
          out.push_back(hour < 12 ? format[i] : format[i + 2]);
          i += 3;
          afterHour = false;
          continue;
        }
        out.append(format.substr(i, run));
        break;
      default:
        out.append(format.substr(i, run));
        i += run;
        continue;  // literals keep the hour context ("hh:mm")
    }
    afterHour = lc == 'h';
    i += run;
  }
  return out;
}

// Leaves out untouched on failure. A time alone is accepted too and falls on day 0.
bool TryStrToDateTime(std::string_view s, TDateTime& out) {
  double v;
  if (!TryParse(s, kDate | kTime, v)) return false;
  out = TDateTime(v);
  return true;
}

TDateTime StrToDateTime(std::string_view s) {
  double v;
  if (!TryParse(s, kDate | kTime, v)) BadText("'%s' is not a valid date and time", s);
  return TDateTime(v);
}

// Refuses text with a time part, even midnight, as only kDate is allowed.
TDateTime StrToDate(std::string_view s) {
  double v;
  if (!TryParse(s, kDate, v)) BadText("'%s' is not a valid date", s);
  return TDateTime(v);
}

TDateTime StrToTime(std::string_view s) {
  double v;
  if (!TryParse(s, kTime, v)) BadText("'%s' is not a valid time", s);
  return TDateTime(v);
}

}  // namespace kv
