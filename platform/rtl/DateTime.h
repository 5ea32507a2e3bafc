#pragma once
// Date and time as the platform kept them: days since 1899-12-30 as a double,
// the fraction being the time of day.
#include <cstdint>
#include <string>

namespace kv {

struct TDateTime {
  double Val = 0.0;
  constexpr TDateTime() = default;
  explicit constexpr TDateTime(double v) : Val(v) {}
  constexpr operator double() const { return Val; }
};

inline constexpr double MSecsPerDay = 86400000.0;
inline constexpr int32_t DateDelta = 693594;  // days from 0001-01-01 to 1899-12-30

// EConvertError "Invalid argument to date encode" / "Invalid argument to time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime dt);  // 1 = Sunday
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

TDateTime Now();   // local time
TDateTime Date();  // today, midnight
TDateTime Time();  // time of day only

// Timestamps (days since 0001-01-01 and milliseconds of the day), used by
// the dataset field buffers.
struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // days plus one since 0001-01-01
};
TTimeStamp DateTimeToTimeStamp(TDateTime dt);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);

// Fixed text forms of this build: dates "yyyy-mm-dd", times "hh:nn:ss",
// date-times "yyyy-mm-dd hh:nn:ss" (the time part left out when it is zero).
std::string DateToStr(TDateTime dt);
std::string TimeToStr(TDateTime dt);
std::string DateTimeToStr(TDateTime dt);
// Format tokens: yyyy yy mm m dd d hh h nn n ss s zzz z am/pm, "quoted" and 'quoted' text.
std::string FormatDateTime(std::string_view format, TDateTime dt);
// Reads the forms above ("yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]", "hh:nn[:ss]", also '/' between date parts);
// EConvertError "'%s' is not a valid date and time" (date / time variants likewise).
TDateTime StrToDateTime(std::string_view s);
TDateTime StrToDate(std::string_view s);
TDateTime StrToTime(std::string_view s);
bool TryStrToDateTime(std::string_view s, TDateTime& out);

}  // namespace kv
