/*
 * Converts between TDateTime values, day numbers, calendar fields and text. Decoding goes through
 * TTimeStamp, a day number plus milliseconds, so rounding and the range check happen in one place.
 * Formatting splits a value into TDateParts and lets TDateFormatter walk the format string.
 * Parsing runs TDateScanner over the text and ends in zkTryEncodeDate and zkTryEncodeTime, which
 * check the field ranges. The zkTry functions return false on bad input and leave their output
 * unchanged; the counterparts without Try raise EConvertError.
 */
#include "zkllDateUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllNumConvert.h"
#include "zkllSysUtils.h"

namespace {

constexpr const char* SDateEncodeError = "Invalid argument to date encode";
constexpr const char* STimeEncodeError = "Invalid argument to time encode";

// Days from 1970-01-01 of a proleptic Gregorian date (any year), and back.
int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
  // Years are counted from March, so the leap day is the last day of its year and the month
  // lengths follow one formula. January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days; the shift by 399 makes the division round down for
  // negative years. For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe so that dividing by 365 gives the year of the era. Day 135080
  // loses 92 and regains 3, and 134991 / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Day number 1 is 0001-01-01, which is day -719162 from 1970-01-01.
constexpr int64_t kDayNumberOffset = 719163;

[[noreturn]] void RaiseInvalidDateTime(TDateTime value) {
  throw EConvertError(zkFormat(SInvalidDateTime, zkFloatToStr(value)));
}

}  // namespace

// ---- Calendar ----------------------------------------------------------------

bool zkIsLeapYear(int year) noexcept {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

int zkDaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return (month == 2 && zkIsLeapYear(year)) ? 29 : kDays[month - 1];
}

int32_t zkDateToDayNumber(int year, int month, int day) noexcept {
  return static_cast<int32_t>(DaysFromCivil(year, month, day) + kDayNumberOffset);
}

void zkDayNumberToDate(int32_t dayNumber, int& year, int& month, int& day) noexcept {
  int64_t y;
  CivilFromDays(static_cast<int64_t>(dayNumber) - kDayNumberOffset, y, month, day);
  year = static_cast<int>(y);
}

bool zkTryEncodeDate(int year, int month, int day, TDateTime& out) noexcept {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > zkDaysInMonth(year, month))
    return false;
  out = static_cast<double>(zkDateToDayNumber(year, month, day) - zkDateDelta);
  return true;
}

TDateTime zkEncodeDate(int year, int month, int day) {
  TDateTime value;
  if (!zkTryEncodeDate(year, month, day, value)) throw EConvertError(SDateEncodeError);
  return value;
}

bool zkTryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) noexcept {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  out = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / zkMSecsPerDay;
  return true;
}

TDateTime zkEncodeTime(int hour, int minute, int second, int msec) {
  TDateTime value;
  if (!zkTryEncodeTime(hour, minute, second, msec, value)) throw EConvertError(STimeEncodeError);
  return value;
}

// The fraction of a TDateTime counts away from zero, so the time of a negative date is subtracted:
// day -2 at 6:00 is -2.25, not -1.75.
TDateTime zkComposeDateTime(TDateTime date, TDateTime time) noexcept {
  return date < 0 ? date - time : date + time;
}

bool zkTryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out) noexcept {
  // The bounds keep the product far inside the 64-bit range; the day check
  // below is the exact one.
  if (!(value > -693600.0 && value < 2958470.0)) return false;
  // Rounds to whole milliseconds before splitting, so a value a hair below midnight, such as
  // 1.9999999999, carries into the next day instead of leaving a time of a full day.
  const int64_t msecs = static_cast<int64_t>(std::nearbyint(value * zkMSecsPerDay));
  const int64_t days = msecs / zkMSecsPerDay;  // toward zero: the integer part
  const int64_t date = zkDateDelta + days;
  if (date < zkMinDayNumber || date > zkMaxDayNumber) return false;
  out.Date = static_cast<int32_t>(date);
  // The time is the size of the fraction whatever the sign: -2.25 gives day -2 and 6:00, matching
  // zkComposeDateTime. Between -1 and 0 the day part is 0, so -0.25 and 0.25 give the same stamp.
  out.Time = static_cast<int32_t>(std::llabs(msecs) % zkMSecsPerDay);
  return true;
}

TTimeStamp zkDateTimeToTimeStamp(TDateTime value) {
  TTimeStamp stamp;
  if (!zkTryDateTimeToTimeStamp(value, stamp)) RaiseInvalidDateTime(value);
  return stamp;
}

TDateTime zkTimeStampToDateTime(const TTimeStamp& stamp) noexcept {
  const double days = static_cast<double>(static_cast<int64_t>(stamp.Date) - zkDateDelta);
  return zkComposeDateTime(days, static_cast<double>(stamp.Time) / zkMSecsPerDay);
}

double zkTimeStampToMSecs(const TTimeStamp& stamp) noexcept {
  return static_cast<double>(stamp.Date) * zkMSecsPerDay + stamp.Time;
}

bool zkTryMSecsToTimeStamp(double msecs, TTimeStamp& out) noexcept {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper bound is open and lies one day further on, so the whole last day is included.
  if (!(msecs >= static_cast<double>(zkMinDayNumber) * zkMSecsPerDay &&
        msecs < (static_cast<double>(zkMaxDayNumber) + 1) * zkMSecsPerDay))
    return false;
  const int64_t date = static_cast<int64_t>(msecs / zkMSecsPerDay);
  const int64_t time = static_cast<int64_t>(msecs - static_cast<double>(date) * zkMSecsPerDay);
  if (time < 0 || time >= zkMSecsPerDay) return false;
  out.Date = static_cast<int32_t>(date);
  out.Time = static_cast<int32_t>(time);
  return true;
}

void zkDecodeDate(TDateTime value, int& year, int& month, int& day) {
  zkDayNumberToDate(zkDateTimeToTimeStamp(value).Date, year, month, day);
}

void zkDecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  int32_t t = zkDateTimeToTimeStamp(value).Time;
  msec = t % 1000;
  t /= 1000;
  second = t % 60;
  t /= 60;
  minute = t % 60;
  hour = t / 60;
}

void zkDecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                      int& second, int& msec) {
  // Both calls round the value the same way, so a time that rounds up to midnight comes with the
  // next day's date.
  zkDecodeDate(value, year, month, day);
  zkDecodeTime(value, hour, minute, second, msec);
}

// 1 is Sunday and 7 is Saturday. Day number 719163, which is 1970-01-01, leaves 4 and so gives 5,
// a Thursday. PartsOf repeats this formula.
int zkDayOfWeek(TDateTime value) {
  return zkDateTimeToTimeStamp(value).Date % 7 + 1;
}

TDateTime zkIncMonth(TDateTime value, int months) {
  const TTimeStamp stamp = zkDateTimeToTimeStamp(value);
  int year, month, day;
  zkDayNumberToDate(stamp.Date, year, month, day);
  // Counts months from year 0 in 64 bits, so no int count can overflow it. 31 January 2023 plus 1
  // gives 2023 * 12 + 0 + 1 = 24277, which splits into year 2023 and month 2.
  int64_t total = static_cast<int64_t>(year) * 12 + (month - 1) + months;
  int64_t newYear = total >= 0 ? total / 12 : (total - 11) / 12;
  int newMonth = static_cast<int>(total - newYear * 12) + 1;
  if (newYear < 1 || newYear > 9999) throw EConvertError(SDateEncodeError);
  // The day is cut to the length of the new month: 31 January 2023 becomes 28 February, and going
  // back a month then gives 28 January, not the 31st.
  int newDay = std::min(day, zkDaysInMonth(static_cast<int>(newYear), newMonth));
  TTimeStamp result;
  result.Date = zkDateToDayNumber(static_cast<int>(newYear), newMonth, newDay);
  result.Time = stamp.Time;
  return zkTimeStampToDateTime(result);
}

// ---- Formatting --------------------------------------------------------------

namespace {

// ASCII only, so the bytes of multi-byte text pass unchanged whatever the locale.
inline char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An empty search text matches at any position, which is why ScanAmPm leaves out empty strings
// first.
bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view what) noexcept {
  if (pos + what.size() > text.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (Upper(text[pos + i]) != Upper(what[i])) return false;
  return true;
}

void AppendNumber(std::string& out, int value, int minDigits) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < minDigits) out.append(static_cast<size_t>(minDigits) - digits.size(), '0');
  out += digits;
}

struct TDateParts {
  int year, month, day, hour, minute, second, msec, dayOfWeek;
  bool midnight;
};

// Writes the text of a format in one left-to-right walk. It keeps references to the parts and the
// settings, so both must outlive it. T, C and runs of five or more D call Append again on a format
// from the settings, one level deeper.
class TDateFormatter {
 public:
  TDateFormatter(const TDateParts& parts, const TzkFormatSettings& fs) : p_(parts), fs_(fs) {}

  void Append(std::string& out, std::string_view format, int depth) {
    // The caller's format is level 0, a settings format named by it level 1, and one named inside
    // that level 2; deeper ones add nothing.
    if (depth > 2) return;  // a format that refers to itself
    // Local to each call, so an hour in the outer format does not affect an M in a nested one.
    char lastToken = 0;
    size_t i = 0;
    const size_t n = format.size();
    auto countRun = [&](char upper) {
      size_t start = i;
      while (i < n && Upper(format[i]) == upper) ++i;
      return static_cast<int>(i - start);
    };
    while (i < n) {
      const char c = format[i];
      const char token = Upper(c);
      switch (token) {
        case 'Y': {
          int count = countRun('Y');
          if (count <= 2)
            AppendNumber(out, p_.year % 100, 2);
          else
            AppendNumber(out, p_.year, 4);
          break;
        }
        case 'M': {
          int count = countRun('M');
          // M after an hour means minutes, so hh:mm works. Separators and quoted text in between
          // do not count, but another letter does: in hh:nn mm the M is the month.
          if (lastToken == 'H') {
            AppendNumber(out, p_.minute, count >= 2 ? 2 : 1);
          } else if (count <= 2) {
            AppendNumber(out, p_.month, count);
          } else if (count == 3) {
            out += fs_.ShortMonthNames[static_cast<size_t>(p_.month - 1)];
          } else {
            out += fs_.LongMonthNames[static_cast<size_t>(p_.month - 1)];
          }
          break;
        }
        case 'D': {
          int count = countRun('D');
          if (count <= 2)
            AppendNumber(out, p_.day, count);
          else if (count == 3)
            out += fs_.ShortDayNames[static_cast<size_t>(p_.dayOfWeek - 1)];
          else if (count == 4)
            out += fs_.LongDayNames[static_cast<size_t>(p_.dayOfWeek - 1)];
          else if (count == 5)
            Append(out, fs_.ShortDateFormat, depth + 1);
          else
            Append(out, fs_.LongDateFormat, depth + 1);
          break;
        }
        case 'H': {
          int count = countRun('H');
          int hour = p_.hour;
          // The position already stands behind this run, so the search starts after this hour.
          // With a specifier ahead, 0 becomes 12, 12 stays 12 and 15 becomes 3.
          if (TwelveHourAhead(format, i)) {
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          AppendNumber(out, hour, count >= 2 ? 2 : 1);
          break;
        }
        case 'N': {
          int count = countRun('N');
          AppendNumber(out, p_.minute, count >= 2 ? 2 : 1);
          break;
        }
        case 'S': {
          int count = countRun('S');
          AppendNumber(out, p_.second, count >= 2 ? 2 : 1);
          break;
        }
        case 'Z': {
          int count = countRun('Z');
          AppendNumber(out, p_.msec, count >= 2 ? 3 : 1);
          break;
        }
        case 'T': {
          int count = countRun('T');
          Append(out, count == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, depth + 1);
          break;
        }
        case 'C': {
          countRun('C');
          Append(out, fs_.ShortDateFormat, depth + 1);
          if (!p_.midnight) {
            out += ' ';
            Append(out, fs_.LongTimeFormat, depth + 1);
          }
          break;
        }
        case 'A': {
          const bool pm = p_.hour >= 12;
          if (StartsWithNoCase(format, i, "AM/PM")) {
            // The word is copied from the format, so am/pm writes lower case; only AMPM uses the
            // strings of the settings.
            std::string_view word = format.substr(i + (pm ? 3 : 0), 2);
            out += word;
            i += 5;
          } else if (StartsWithNoCase(format, i, "A/P")) {
            out += format[i + (pm ? 2 : 0)];
            i += 3;
          } else if (StartsWithNoCase(format, i, "AMPM")) {
            out += pm ? fs_.TimePMString : fs_.TimeAMString;
            i += 4;
          } else {
            out += c;
            ++i;
          }
          break;
        }
        case '/':
          out += fs_.DateSeparator;
          ++i;
          break;
        case ':':
          out += fs_.TimeSeparator;
          ++i;
          break;
        case '"':
        case '\'': {
          size_t close = format.find(c, i + 1);
          // Without a closing quote the rest of the format is literal.
          if (close == std::string_view::npos) close = n;
          out.append(format.substr(i + 1, close - i - 1));
          i = close < n ? close + 1 : n;
          break;
        }
        default:
          out += c;
          ++i;
          break;
      }
      if (token >= 'A' && token <= 'Z') lastToken = token;
    }
  }

 private:
  // Whether an AM/PM specifier follows before the next hour specifier.
  static bool TwelveHourAhead(std::string_view format, size_t from) {
    for (size_t k = from; k < format.size(); ++k) {
      char u = Upper(format[k]);
      if (u == 'H') return false;
      // Quoted text is skipped so that letters in it are not read as specifiers. An unclosed quote
      // runs to the end, leaving nothing to find.
      if (u == '"' || u == '\'') {
        size_t close = format.find(format[k], k + 1);
        if (close == std::string_view::npos) return false;
        k = close;
        continue;
      }
      if (StartsWithNoCase(format, k, "AM/PM") || StartsWithNoCase(format, k, "A/P") ||
          StartsWithNoCase(format, k, "AMPM"))
        return true;
    }
    return false;
  }

  const TDateParts& p_;
  const TzkFormatSettings& fs_;
};

TDateParts PartsOf(TDateTime value) {
  TDateParts parts{};
  const TTimeStamp stamp = zkDateTimeToTimeStamp(value);
  zkDayNumberToDate(stamp.Date, parts.year, parts.month, parts.day);
  int32_t t = stamp.Time;
  parts.midnight = t == 0;
  parts.msec = t % 1000;
  t /= 1000;
  parts.second = t % 60;
  t /= 60;
  parts.minute = t % 60;
  parts.hour = t / 60;
  parts.dayOfWeek = stamp.Date % 7 + 1;
  return parts;
}

}  // namespace

std::string zkFormatDateTime(std::string_view format, TDateTime value, const TzkFormatSettings& fs) {
  const TDateParts parts = PartsOf(value);
  TDateFormatter formatter(parts, fs);
  std::string out;
  formatter.Append(out, format.empty() ? std::string_view("c") : format, 0);
  return out;
}

std::string zkDateTimeToStr(TDateTime value, const TzkFormatSettings& fs) {
  return zkFormatDateTime("c", value, fs);
}

std::string zkDateToStr(TDateTime value, const TzkFormatSettings& fs) {
  return zkFormatDateTime("ddddd", value, fs);
}

std::string zkTimeToStr(TDateTime value, const TzkFormatSettings& fs) {
  return zkFormatDateTime("tt", value, fs);
}

// ---- Parsing -----------------------------------------------------------------

namespace {

enum class TDateOrder { MDY, DMY, YMD };

// The first Y, E, M or D in the short date format decides the order: dd.mm.yyyy gives DMY, and a
// format with none of them gives MDY.
TDateOrder DateOrderOf(std::string_view shortDateFormat) {
  for (char c : shortDateFormat) {
    switch (Upper(c)) {
      case 'Y':
      case 'E':
        return TDateOrder::YMD;
      case 'M':
        return TDateOrder::MDY;
      case 'D':
        return TDateOrder::DMY;
      default:
        break;
    }
  }
  return TDateOrder::MDY;
}

// Reads the text from a moving position. A failed scan may leave the position past what it
// consumed, so the callers either give up or call SetPos.
class TDateScanner {
 public:
  TDateScanner(std::string_view text, const TzkFormatSettings& fs) : s_(text), fs_(fs) {}

  size_t Pos() const noexcept { return pos_; }
  void SetPos(size_t pos) noexcept { pos_ = pos; }
  void SkipBlanks() noexcept {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool AtEnd() noexcept {
    SkipBlanks();
    return pos_ == s_.size();
  }

  bool ScanDate(TDateTime& out) {
    int n1, n2, n3 = 0, len1, len2, len3 = 0;
    if (!ScanNumber(n1, len1)) return false;
    if (!ScanChar(fs_.DateSeparator) || !ScanNumber(n2, len2)) return false;
    // Remembers the place after two numbers, because a separator without a third number behind it
    // must be given back.
    const size_t afterTwo = pos_;
    bool three = ScanChar(fs_.DateSeparator) && ScanNumber(n3, len3);
    if (!three) pos_ = afterTwo;

    int year, month, day, yearLen = 4;
    const TDateOrder order = DateOrderOf(fs_.ShortDateFormat);
    if (three) {
      switch (order) {
        case TDateOrder::MDY: month = n1, day = n2, year = n3, yearLen = len3; break;
        case TDateOrder::DMY: day = n1, month = n2, year = n3, yearLen = len3; break;
        default: year = n1, month = n2, day = n3, yearLen = len1; break;
      }
    } else {
      // Two numbers name a day in the current year; a YMD order reads them as month and day.
      year = CurrentYear();
      if (order == TDateOrder::DMY)
        day = n1, month = n2;
      else
        month = n1, day = n2;
    }
    // Only a year written with one or two digits is expanded, so 0030 stays year 30. With a window
    // of 50 in 2024 the base is 1974: 80 becomes 1980, while 30 first becomes 1930, lies below the
    // base and moves to 2030.
    if (three && year <= 99 && yearLen <= 2) {
      const int centuryBase = CurrentYear() - fs_.TwoDigitYearCenturyWindow;
      year += centuryBase / 100 * 100;
      if (fs_.TwoDigitYearCenturyWindow > 0 && year < centuryBase) year += 100;
    }
    return zkTryEncodeDate(year, month, day, out);
  }

  bool ScanTime(TDateTime& out) {
    int hour, minute = 0, second = 0, msec = 0, len;
    if (!ScanNumber(hour, len)) return false;
    bool separated = false;
    if (ScanChar(fs_.TimeSeparator)) {
      separated = true;
      if (!ScanNumber(minute, len)) return false;
      if (ScanChar(fs_.TimeSeparator)) {
        if (!ScanNumber(second, len)) return false;
        if (ScanChar(fs_.DecimalSeparator) && !ScanFraction(msec)) return false;
      }
    }
    int ampm = ScanAmPm();
    // A lone number is not a time: 10 fails, but 10 PM and 10:00 pass.
    if (!separated && ampm == 0) return false;
    if (ampm != 0) {
      if (hour < 1 || hour > 12) return false;
      // 12 AM is hour 0 and 12 PM is hour 12, so 12 is set to 0 before the PM half is added.
      if (hour == 12) hour = 0;
      if (ampm == 2) hour += 12;
    }
    return zkTryEncodeTime(hour, minute, second, msec, out);
  }

 private:
  bool ScanNumber(int& value, int& length) {
    SkipBlanks();
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Stops adding digits once the value reaches 100000. The result is then at most 999999,
      // which fits an int and is still too large for any date or time field, so the encoders
      // refuse it.
      if (v < 100000) v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    length = static_cast<int>(pos_ - start);
    value = static_cast<int>(v);
    return length > 0;
  }

  // Digits after the decimal separator as milliseconds (".5" is 500 ms);
  // digits beyond the third are dropped.
  bool ScanFraction(int& msec) {
    size_t start = pos_;
    int value = 0, digits = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (digits < 3) {
        value = value * 10 + (s_[pos_] - '0');
        ++digits;
      }
      ++pos_;
    }
    if (pos_ == start) return false;
    while (digits < 3) value *= 10, ++digits;
    msec = value;
    return true;
  }

  bool ScanChar(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // 0 none, 1 AM, 2 PM.
  int ScanAmPm() {
    SkipBlanks();
    struct Candidate {
      std::string_view text;
      int kind;
    };
    const Candidate candidates[] = {{fs_.TimeAMString, 1}, {fs_.TimePMString, 2}, {"AM", 1}, {"PM", 2}};
    // The settings' strings are tried before the plain AM and PM. Only a prefix is compared; text
    // left over fails the AtEnd test of the caller.
    for (const Candidate& cand : candidates) {
      if (!cand.text.empty() && StartsWithNoCase(s_, pos_, cand.text)) {
        pos_ += cand.text.size();
        return cand.kind;
      }
    }
    return 0;
  }

  static int CurrentYear() {
    int y, m, d;
    zkDecodeDate(zkNow(), y, m, d);
    return y;
  }

  std::string_view s_;
  const TzkFormatSettings& fs_;
  size_t pos_ = 0;
};

}  // namespace

bool zkTryStrToDateTime(std::string_view text, TDateTime& out, const TzkFormatSettings& fs) {
  TDateScanner scanner(text, fs);
  TDateTime date;
  // Once a date has been read, the text must either end or go on with a time; there is no second
  // try as a time alone.
  if (scanner.ScanDate(date)) {
    if (scanner.AtEnd()) {
      out = date;
      return true;
    }
    TDateTime time;
    if (!scanner.ScanTime(time) || !scanner.AtEnd()) return false;
    out = zkComposeDateTime(date, time);
    return true;
  }
  // The failed date scan has moved the position, so a time alone, such as 10:30, must start again
  // from the front.
  scanner.SetPos(0);
  TDateTime time;
  if (!scanner.ScanTime(time) || !scanner.AtEnd()) return false;
  out = time;
  return true;
}

// Text left over after the date, even a valid time, makes this fail.
bool zkTryStrToDate(std::string_view text, TDateTime& out, const TzkFormatSettings& fs) {
  TDateScanner scanner(text, fs);
  TDateTime date;
  if (!scanner.ScanDate(date) || !scanner.AtEnd()) return false;
  out = date;
  return true;
}

bool zkTryStrToTime(std::string_view text, TDateTime& out, const TzkFormatSettings& fs) {
  TDateScanner scanner(text, fs);
  TDateTime time;
  if (!scanner.ScanTime(time) || !scanner.AtEnd()) return false;
  out = time;
  return true;
}

TDateTime zkStrToDateTime(std::string_view text, const TzkFormatSettings& fs) {
  TDateTime value;
  if (!zkTryStrToDateTime(text, value, fs)) throw EConvertError(zkFormat(SInvalidDateTime, text));
  return value;
}
