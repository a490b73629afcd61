/*
 * Checks the parsing of date, time and timestamp literals, plain or in single quotes, and of
 * variants holding such text. The zkIs... functions decide whether a text is acceptable; the
 * conversions are then compared with values built by zkEncodeDate and zkEncodeTime. A date-time is
 * a double with the day in its whole part and the time in its fraction. The variant functions work
 * on the same formats but raise an exception for bad text.
 */
#include "zksdDateTimeParser.h"

#include <gtest/gtest.h>

#include "zkllDateUtils.h"
#include "zkllSysUtils.h"
#include "zkllVariant.h"

namespace {

TEST(zksdDateTimeParser, ParseDigitsSkipsNonDigits) {
  // The start is 1-based and the count covers characters, not digits found. In "1a2b" four
  // characters are read and the two digits among them form 12.
  EXPECT_EQ(zkParseDigits("2006-02-28", 1, 4), 2006);
  EXPECT_EQ(zkParseDigits("2006-02-28", 6, 2), 2);
  EXPECT_EQ(zkParseDigits("1a2b", 1, 4), 12);
  EXPECT_EQ(zkParseDigits("12", 2, 5), 2);  // beyond the text counts as nothing
  EXPECT_EQ(zkParseDigits("xx", 1, 2), 0);
}

TEST(zksdDateTimeParser, DateLiterals) {
  struct Case {
    const char* text;
    bool ok;
    int y, m, d;
  } cases[] = {
      {"2006-02-28", true, 2006, 2, 28},  {"'2006-02-28'", true, 2006, 2, 28}, {"2004-02-29", true, 2004, 2, 29},
      {"2000-02-29", true, 2000, 2, 29},  {"0001-01-01", true, 1, 1, 1},       {"9999-12-31", true, 9999, 12, 31},
      {"2006-1a-28", true, 2006, 1, 28},  // a letter inside a field is skipped
      {"2006-02-30", false, 0, 0, 0},     {"1900-02-29", false, 0, 0, 0},      {"2006-2-28", false, 0, 0, 0},
      {"2006/02/28", false, 0, 0, 0},     {"0000-01-01", false, 0, 0, 0},      {"'2006-02-28", false, 0, 0, 0},
      {"2006-02-28 ", false, 0, 0, 0},    {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Checks the form and the calendar: the separators and total length must fit, and the day must
    // exist. 1900 is no leap year but 2000 is, so only one of them has a February 29.
    EXPECT_EQ(zkIsDateLiteral(c.text), c.ok) << c.text;
    // Rejected texts are not converted, and their zero fields are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(zkDateLiteralToDate(c.text), zkEncodeDate(c.y, c.m, c.d)) << c.text;
  }
}

TEST(zksdDateTimeParser, TimeLiterals) {
  struct Case {
    const char* text;
    bool ok;
    int h, n, s, ms;
  } cases[] = {
      {"23:59:59", true, 23, 59, 59, 0},      {"23:59:59.999", true, 23, 59, 59, 999},
      {"'00:00:00.001'", true, 0, 0, 0, 1},   {"23:59:59,999", true, 23, 59, 59, 0},  // ninth is not "."
      {"24:00:00", false, 0, 0, 0, 0},        {"12:60:00", false, 0, 0, 0, 0},
      {"12:00", false, 0, 0, 0, 0},           {"12:00:00.5", false, 0, 0, 0, 0},  // 10 characters
      {"12-00-00", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Milliseconds are read only after "." and need all three digits. With a comma in that place
    // the literal is still accepted, but its fraction is ignored.
    EXPECT_EQ(zkIsTimeLiteral(c.text), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(zkTimeLiteralToTime(c.text), zkEncodeTime(c.h, c.n, c.s, c.ms)) << c.text;
  }
}

TEST(zksdDateTimeParser, TimeStampLiterals) {
  EXPECT_TRUE(zkIsTimeStampLiteral("2006-02-28 13:14:15"));
  EXPECT_TRUE(zkIsTimeStampLiteral("'2006-02-28 13:14:15.123'"));
  EXPECT_FALSE(zkIsTimeStampLiteral("2006-02-28 13:14:15.1"));  // 21 characters
  EXPECT_FALSE(zkIsTimeStampLiteral("2006-02-28T13:14:15"));
  EXPECT_FALSE(zkIsTimeStampLiteral("2006-02-29 13:14:15"));
  EXPECT_FALSE(zkIsTimeStampLiteral("2006-02-28 24:00:00"));
  EXPECT_EQ(zkTimeStampLiteralToDateTime("2006-02-28 12:00:00.500"),
            zkEncodeDate(2006, 2, 28) + zkEncodeTime(12, 0, 0, 500));
  EXPECT_EQ(zkTimeStampLiteralToDateTime("2006-02-28 12:00:00x500"), zkEncodeDate(2006, 2, 28) + 0.5);
  // Before 1899-12-30 the time counts away from zero: the value decodes to
  // the written date and time (adding would give 1899-12-30 18:00).
  const TDateTime early = zkTimeStampLiteralToDateTime("1899-12-29 06:00:00");
  // Day -1 with a quarter of a day: the fraction is subtracted, giving -1 - 0.25. Adding it would
  // give -0.75.
  EXPECT_EQ(early, -1.25);
  int y, m, d, h, n, s, ms;
  zkDecodeDateTime(zkTimeStampLiteralToDateTime("1850-06-15 18:30:00"), y, m, d, h, n, s, ms);
  // Packs the parts into one number, so a single check covers all three: 1850 * 10000 + 6 * 100 +
  // 15.
  EXPECT_EQ(y * 10000 + m * 100 + d, 18500615);
  EXPECT_EQ(h * 100 + n, 1830);
}

TEST(zksdDateTimeParser, VariantConversionsRaiseTheFormatErrors) {
  EXPECT_EQ(zkVariantToDate(TzkVariant::FromString("2006-02-28")), zkEncodeDate(2006, 2, 28));
  EXPECT_EQ(zkVariantToTime(TzkVariant::FromWideString(u"'12:00:00'")), 0.5);
  EXPECT_EQ(zkVariantToDateTime(TzkVariant::FromString("2006-02-28 12:00:00")), zkEncodeDate(2006, 2, 28) + 0.5);
  struct Case {
    TDateTime (*convert)(const TzkVariant&);
    const char* message;
  } cases[] = {
      {zkVariantToDate, "Invalid date format 2006-02-30"},
      {zkVariantToTime, "Invalid time format 2006-02-30"},
      {zkVariantToDateTime, "Invalid date/time format 2006-02-30"},
  };
  for (const Case& c : cases) {
    try {
      // One text fails all three conversions, as an impossible day for the date and as the wrong
      // form for the others, so only the message differs.
      c.convert(TzkVariant::FromString("2006-02-30"));
      FAIL() << c.message;
    } catch (const Exception& e) {
      // The class must be exactly the base Exception. The handler alone would accept derived
      // classes too.
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Null fails as a type cast error, not as a format error with empty text.
  EXPECT_THROW(zkVariantToDate(TzkVariant::Null()), EVariantTypeCastError);
}

}  // namespace
