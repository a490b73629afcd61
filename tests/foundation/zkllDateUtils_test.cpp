/*
 * Checks conversions between calendar fields and TDateTime, a double whose whole part counts days
 * from 1899-12-30 and whose fraction is the time of day. Encoding and decoding come first, over
 * known days and then over the full day-number range, followed by negative values, rounding, month
 * arithmetic, formatting and parsing. Text tests pass their format settings explicitly through
 * US() or German(). The century-window test replaces the wall clock, because short years are
 * resolved against the current date, and puts the previous clock back at its end.
 */
#include "zkllDateUtils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zkllClock.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"

namespace {

const TzkFormatSettings& US() { return zkGetLocaleFormatSettings(1033); }
const TzkFormatSettings& German() { return zkGetLocaleFormatSettings(0x0407); }

// Whole days are exact in a double, so plain equality is enough. The rows straddle day 0:
// 1899-12-29 is -1 and 1900-01-01 is 2.
TEST(zkllDateUtils, EncodeDecodeKnownDays) {
  struct Case {
    int y, m, d;
    double value;
  } cases[] = {
      {1899, 12, 30, 0},        {1899, 12, 29, -1},     {1900, 1, 1, 2},      {2000, 2, 29, 36585},
      {1, 1, 1, -693593},       {9999, 12, 31, 2958465}, {1600, 3, 1, -109511}, {2024, 12, 31, 45657},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkEncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    zkDecodeDate(c.value, y, m, d);
    // Packing the fields into one number compares all three in a single check: 2000-02-29 becomes
    // 20000229.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d) << c.value;
  }
  // Day numbers are the TDateTime value shifted by zkDateDelta, so they stay positive: 0001-01-01
  // is value -693593 and day number 1.
  EXPECT_EQ(zkDateToDayNumber(1899, 12, 30), zkDateDelta);
  EXPECT_EQ(zkDateToDayNumber(9999, 12, 31), zkMaxDayNumber);
}

TEST(zkllDateUtils, EveryDayRoundTrips) {
  // A sweep over the whole valid range catches any off-by-one in the
  // calendar arithmetic (leap rules of 4, 100 and 400 years included).
  EXPECT_EQ(zkDayOfWeek(zkMinDateTime), 2);  // 0001-01-01 was a Monday
  EXPECT_EQ(zkDayOfWeek(zkEncodeDate(2006, 2, 5)), 1);  // a Sunday
  // The loop covers more than three million days, so the checks use ASSERT to stop at the first
  // bad day instead of reporting each one.
  for (int32_t day = zkMinDayNumber; day <= zkMaxDayNumber; ++day) {
    int y, m, d;
    zkDayNumberToDate(day, y, m, d);
    ASSERT_EQ(zkDateToDayNumber(y, m, d), day);
    ASSERT_GE(d, 1);
    // Without the range checks a wrong pair of conversions could still round trip, for example
    // through a consistent February 30.
    ASSERT_LE(d, zkDaysInMonth(y, m));
  }
}

TEST(zkllDateUtils, InvalidArgumentsAreRefused) {
  TDateTime v;
  // The four leap cases: 2006 is not divisible by 4, 2004 is, 1900 fails the rule of 100 and 2000
  // passes the rule of 400.
  EXPECT_FALSE(zkTryEncodeDate(2006, 2, 29, v));
  EXPECT_TRUE(zkTryEncodeDate(2004, 2, 29, v));
  EXPECT_FALSE(zkTryEncodeDate(1900, 2, 29, v));
  EXPECT_TRUE(zkTryEncodeDate(2000, 2, 29, v));
  EXPECT_FALSE(zkTryEncodeDate(0, 1, 1, v));
  EXPECT_FALSE(zkTryEncodeDate(10000, 1, 1, v));
  EXPECT_FALSE(zkTryEncodeDate(2006, 13, 1, v));
  EXPECT_FALSE(zkTryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(zkTryEncodeTime(23, 60, 0, 0, v));
  EXPECT_FALSE(zkTryEncodeTime(23, 59, 59, 1000, v));
  try {
    zkEncodeDate(2006, 2, 30);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
  EXPECT_THROW(zkEncodeTime(25, 0, 0, 0), EConvertError);
  int y, m, d;
  // NaN compares false with both limits, so a test for "below minimum or above maximum" alone
  // would let it through. The next two values lie just outside the range: the last valid days are
  // -693593 and 2958465.
  EXPECT_THROW(zkDecodeDate(std::nan(""), y, m, d), EConvertError);
  EXPECT_THROW(zkDecodeDate(-693594.5, y, m, d), EConvertError);
  EXPECT_THROW(zkDecodeDate(2958466.0, y, m, d), EConvertError);
  // A value this large does not fit an integer, so the range has to be checked before any cast.
  EXPECT_THROW(zkDecodeDate(1e300, y, m, d), EConvertError);
}

TEST(zkllDateUtils, NegativeValuesCountTheTimeAwayFromZero) {
  // -1.25 is 1899-12-29 06:00; -0.5 is 1899-12-30 12:00.
  TTimeStamp s = zkDateTimeToTimeStamp(-1.25);
  // The whole part -1 selects the day and the fraction 0.25, taken without its sign, gives 6
  // hours.
  EXPECT_EQ(s.Date, zkDateDelta - 1);
  EXPECT_EQ(s.Time, 6 * 3600000);
  EXPECT_EQ(zkTimeStampToDateTime(s), -1.25);
  s = zkDateTimeToTimeStamp(-0.5);
  EXPECT_EQ(s.Date, zkDateDelta);
  EXPECT_EQ(s.Time, 12 * 3600000);
  int h, n, sec, ms;
  zkDecodeTime(-1.25, h, n, sec, ms);
  EXPECT_EQ(h, 6);
  const TDateTime date = zkEncodeDate(1899, 12, 29);
  // For a negative date the time must be subtracted: -1 - 0.25 is -1.25, while plain addition
  // would give -0.75, which is 18:00 on the next day.
  EXPECT_EQ(zkComposeDateTime(date, zkEncodeTime(6, 0, 0, 0)), -1.25);
  EXPECT_EQ(zkComposeDateTime(2, 0.5), 2.5);
  // Milliseconds round trip through the field form.
  const double msecs = zkTimeStampToMSecs(zkDateTimeToTimeStamp(-1.25));
  EXPECT_EQ(msecs, 693593.0 * 86400000 + 21600000);
  TTimeStamp back;
  ASSERT_TRUE(zkTryMSecsToTimeStamp(msecs, back));
  EXPECT_EQ(zkTimeStampToDateTime(back), -1.25);
  // Zero milliseconds would mean day number 0, one day before the first valid date.
  EXPECT_FALSE(zkTryMSecsToTimeStamp(0, back));
  EXPECT_FALSE(zkTryMSecsToTimeStamp(std::nan(""), back));
}

TEST(zkllDateUtils, MillisecondsRoundToTheNearest) {
  // Most millisecond fractions have no exact double, so truncating instead of rounding could lose
  // one millisecond. Adding a date, as below, leaves even fewer bits for the fraction.
  const TDateTime v = zkEncodeTime(23, 59, 59, 999);
  int h, n, s, ms;
  zkDecodeTime(v, h, n, s, ms);
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 235959999);
  zkDecodeTime(zkEncodeDate(2006, 1, 1) + zkEncodeTime(12, 34, 56, 789), h, n, s, ms);
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 123456789);
}

TEST(zkllDateUtils, IncMonthClipsTheDay) {
  struct Case {
    int y, m, d, months, ey, em, ed;
  } cases[] = {
      {2006, 1, 31, 1, 2006, 2, 28}, {2004, 1, 31, 1, 2004, 2, 29}, {2006, 3, 31, -1, 2006, 2, 28},
      {2006, 12, 15, 1, 2007, 1, 15}, {2006, 1, 15, -13, 2004, 12, 15}, {2006, 5, 31, 12, 2007, 5, 31},
  };
  for (const Case& c : cases) {
    // The quarter day added here is 06:00, which must survive the month change.
    const TDateTime result = zkIncMonth(zkEncodeDate(c.y, c.m, c.d) + 0.25, c.months);
    int y, m, d;
    zkDecodeDate(result, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.ey * 10000 + c.em * 100 + c.ed);
    EXPECT_DOUBLE_EQ(result - std::floor(result), 0.25);  // time of day kept
  }
  // Before 1899-12-30 the time of day stays the same too.
  int h, n, s, ms;
  // One month before 1899-12-29 06:00 is 1899-11-29 06:00, again a negative value whose fraction
  // counts away from zero.
  zkDecodeTime(zkIncMonth(-1.25, -1), h, n, s, ms);
  EXPECT_EQ(h, 6);
  EXPECT_THROW(zkIncMonth(zkEncodeDate(9999, 12, 1), 1), EConvertError);
}

TEST(zkllDateUtils, FormatDateTime) {
  const TDateTime v = zkComposeDateTime(zkEncodeDate(2006, 2, 5), zkEncodeTime(14, 7, 9, 45));
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2006-02-05 14:07:09.045"},
      {"d/m/yy", "5/2/06"},
      {"ddd dddd mmm mmmm", "Sun Sunday Feb February"},
      {"h:mm", "14:07"},  // m right after an hour is minutes
      {"hh:mm am/pm", "02:07 pm"},
      {"h a/p", "2 p"},
      {"h ampm", "2 PM"},
      {"\"year\" yyyy 'and' m", "year 2006 and 2"},
      {"c", "2/5/2006 2:07:09 PM"},
      {"", "2/5/2006 2:07:09 PM"},
      {"ddddd", "2/5/2006"},
      {"tt", "2:07:09 PM"},
  };
  for (const Case& c : cases) EXPECT_EQ(zkFormatDateTime(c.format, v, US()), c.text) << c.format;
  EXPECT_EQ(zkDateTimeToStr(zkEncodeDate(2006, 2, 5), US()), "2/5/2006");  // midnight: no time
  EXPECT_EQ(zkDateToStr(v, German()), "05.02.2006");
  EXPECT_EQ(zkTimeToStr(v, German()), "14:07:09");
  // A negative value must give its own day, 29 December. Rounding towards minus infinity would
  // give -2, the 28th.
  EXPECT_EQ(zkFormatDateTime("dd/mm/yyyy", -1.25, US()), "29/12/1899");
}

TEST(zkllDateUtils, StrToDateTimeFollowsTheShortDateOrder) {
  struct Case {
    const char* text;
    bool ok;
    int y, m, d, h, n, s, ms;
  } cases[] = {
      {"2/5/2006", true, 2006, 2, 5, 0, 0, 0, 0},
      {" 12/31/1999 ", true, 1999, 12, 31, 0, 0, 0, 0},
      {"2/5/2006 14:07", true, 2006, 2, 5, 14, 7, 0, 0},
      {"2/5/2006 2:07:09 PM", true, 2006, 2, 5, 14, 7, 9, 0},
      {"12:00 AM", true, 1899, 12, 30, 0, 0, 0, 0},
      {"14:07:09.5", true, 1899, 12, 30, 14, 7, 9, 500},
      {"2/30/2006", false, 0, 0, 0, 0, 0, 0, 0},
      {"2006-02-05", false, 0, 0, 0, 0, 0, 0, 0},
      {"13:00 PM", false, 0, 0, 0, 0, 0, 0, 0},
      {"14", false, 0, 0, 0, 0, 0, 0, 0},
      {"2/5/2006 x", false, 0, 0, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TDateTime v;
    // Rejected rows have no date to compare. A text holding only a time yields day 0, hence
    // 1899-12-30 in those rows.
    ASSERT_EQ(zkTryStrToDateTime(c.text, v, US()), c.ok) << c.text;
    if (!c.ok) continue;
    int y, m, d, h, n, s, ms;
    zkDecodeDateTime(v, y, m, d, h, n, s, ms);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d) << c.text;
    EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, c.h * 10000000 + c.n * 100000 + c.s * 1000 + c.ms)
        << c.text;
  }
  TDateTime v;
  // The German order puts the day first, so 05.02 is 5 February.
  ASSERT_TRUE(zkTryStrToDate("05.02.2006", v, German()));
  EXPECT_EQ(v, zkEncodeDate(2006, 2, 5));
  // The date-only parser refuses a text that also holds a time, although zkTryStrToDateTime
  // accepts such a text.
  EXPECT_FALSE(zkTryStrToDate("2/5/2006 10:00", v, US()));
  EXPECT_TRUE(zkTryStrToTime("10:00", v, US()));
  try {
    zkStrToDateTime("nonsense", US());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'nonsense' is not a valid date and time");
  }
}

TEST(zkllDateUtils, TwoDigitYearsFollowTheCenturyWindow) {
  // With the wall clock in 2006 and a window of 50 years the century base is
  // 1956: 55 is 2055 and 56 is 1956.
  auto previous = zkSetWallClockForTesting([] { return 38869.0; });  // 2006-06-01
  TDateTime v;
  int y, m, d;
  // The year 55 lies below the base's 56, so it moves to the next century.
  ASSERT_TRUE(zkTryStrToDate("1/1/55", v, US()));
  zkDecodeDate(v, y, m, d);
  EXPECT_EQ(y, 2055);
  ASSERT_TRUE(zkTryStrToDate("1/1/56", v, US()));
  zkDecodeDate(v, y, m, d);
  EXPECT_EQ(y, 1956);
  ASSERT_TRUE(zkTryStrToDate("1/1/0057", v, US()));  // four digits are taken as written
  zkDecodeDate(v, y, m, d);
  EXPECT_EQ(y, 57);
  ASSERT_TRUE(zkTryStrToDate("3/4", v, US()));  // the current year
  zkDecodeDate(v, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20060304);
  zkSetWallClockForTesting(previous);
}

}  // namespace
