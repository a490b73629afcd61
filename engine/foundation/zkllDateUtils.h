// Dates and times of the engine, on our own calendar arithmetic.
//
// A TDateTime (zkllTypes.h) counts days from 1899-12-30 00:00; years 1 to
// 9999 of the proleptic Gregorian calendar are valid, that is -693593
// (0001-01-01) up to 2958465 (9999-12-31). The integer part is the day. For
// negative values the fraction, taken as an absolute value, is the time of
// day: -1.25 is 1899-12-29 06:00 (one day back, a quarter day into it), and
// -0.5 is 1899-12-30 12:00. Combine a date and a time with
// zkComposeDateTime, never with "+".
//
// A time stamp (TTimeStamp) is the same instant as a day number (1 =
// 0001-01-01, so 1899-12-30 is 693594) and the milliseconds since midnight;
// it is how Date, Time and DateTime fields store their values.
//
// Text forms use the run-time's format letters and the separators and names
// of a TzkFormatSettings (zkllLanguage.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllLanguage.h"
#include "zkllTypes.h"

inline constexpr int32_t zkDateDelta = 693594;        // day number of 1899-12-30
inline constexpr int32_t zkMSecsPerDay = 86400000;
inline constexpr int32_t zkMinDayNumber = 1;          // 0001-01-01
inline constexpr int32_t zkMaxDayNumber = 3652059;    // 9999-12-31
inline constexpr TDateTime zkMinDateTime = -693593.0;
inline constexpr TDateTime zkMaxDateTime = 2958465.0;  // midnight of the last day

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight, 0 .. 86399999
  int32_t Date = 0;  // day number, 1 = 0001-01-01
};

// ---- Calendar ----------------------------------------------------------------

bool zkIsLeapYear(int year) noexcept;
// 28..31; 0 for a month outside 1..12.
int zkDaysInMonth(int year, int month) noexcept;

// Days and times. The Try forms answer false for arguments outside the valid
// ranges (year 1..9999, month 1..12, day 1..days of the month; hour 0..23,
// minute and second 0..59, millisecond 0..999); the others raise
// EConvertError "Invalid argument to date encode" / "Invalid argument to
// time encode".
bool zkTryEncodeDate(int year, int month, int day, TDateTime& out) noexcept;
TDateTime zkEncodeDate(int year, int month, int day);
bool zkTryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) noexcept;
TDateTime zkEncodeTime(int hour, int minute, int second, int msec);
// A date (integral) and a time of day (0 <= time < 1) as one value: for a
// negative date the time is subtracted.
TDateTime zkComposeDateTime(TDateTime date, TDateTime time) noexcept;

// Day number and milliseconds of a value, the milliseconds rounded (ties to
// even). False for NaN, infinities and values whose day lies outside years
// 1..9999.
bool zkTryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out) noexcept;
// Raises EConvertError "'%s' is not a valid date and time" for such values.
TTimeStamp zkDateTimeToTimeStamp(TDateTime value);
// The value of a time stamp; its fields are not checked.
TDateTime zkTimeStampToDateTime(const TTimeStamp& stamp) noexcept;
// Milliseconds of a time stamp as Date x 86400000 + Time.
double zkTimeStampToMSecs(const TTimeStamp& stamp) noexcept;
// The time stamp of a millisecond count; false for NaN, infinities and
// counts outside years 1..9999.
bool zkTryMSecsToTimeStamp(double msecs, TTimeStamp& out) noexcept;

// Decoding raises EConvertError "'%s' is not a valid date and time" for a
// value outside the valid range.
void zkDecodeDate(TDateTime value, int& year, int& month, int& day);
void zkDecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
void zkDecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                      int& second, int& msec);
// The civil date of a day number (1 = 0001-01-01); no range check beyond
// what the arithmetic needs (days 1..zkMaxDayNumber give years 1..9999).
void zkDayNumberToDate(int32_t dayNumber, int& year, int& month, int& day) noexcept;
// The day number of a valid civil date.
int32_t zkDateToDayNumber(int year, int month, int day) noexcept;

// 1 = Sunday .. 7 = Saturday.
int zkDayOfWeek(TDateTime value);
// The date `months` months later (earlier when negative) at the same time of
// day; the day is clipped to the length of the target month (Jan 31 + 1 month
// is Feb 28 or 29). Raises EConvertError when the result leaves years
// 1..9999.
TDateTime zkIncMonth(TDateTime value, int months);

// ---- Text --------------------------------------------------------------------

// The run-time's FormatDateTime: c, d, dd, ddd, dddd, ddddd, dddddd, m, mm,
// mmm, mmmm (minutes right after an hour), yy, yyyy, h, hh, n, nn, s, ss, z,
// zzz, t, tt, am/pm, a/p, ampm, "/" (date separator), ":" (time separator),
// quoted literals; letters in either case. An empty format means "c".
std::string zkFormatDateTime(std::string_view format, TDateTime value, const TzkFormatSettings& fs);
// ShortDateFormat, then the LongTimeFormat unless the time is midnight.
std::string zkDateTimeToStr(TDateTime value, const TzkFormatSettings& fs);
std::string zkDateToStr(TDateTime value, const TzkFormatSettings& fs);
std::string zkTimeToStr(TDateTime value, const TzkFormatSettings& fs);

// The run-time's text-to-date reading: a date in the order of the short
// date format (two or three numbers with the date separator; two numbers
// take the current year; two-digit years follow the century window), a time
// (hours with the time separator, minutes, optional seconds and decimal
// milliseconds, optional AM/PM designator), or a date followed by a time.
bool zkTryStrToDateTime(std::string_view text, TDateTime& out, const TzkFormatSettings& fs);
bool zkTryStrToDate(std::string_view text, TDateTime& out, const TzkFormatSettings& fs);
bool zkTryStrToTime(std::string_view text, TDateTime& out, const TzkFormatSettings& fs);
// Raise EConvertError "'%s' is not a valid date and time" / "... date" / "... time".
TDateTime zkStrToDateTime(std::string_view text, const TzkFormatSettings& fs);
