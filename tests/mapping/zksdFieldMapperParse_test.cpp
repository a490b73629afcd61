// Text read into scalar fields: the grammars and the checking and best-fit
// rules per target.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllRandom.h"
#include "zksdFieldMapperTextTestUtils.h"

namespace {

// The one failure code expected in this file; tests compare against it whenever a checking
// conversion refuses a text.
constexpr TzkErrorCode kLoss = zkErrInvalidFieldTransformation;

// One text into one target in both modes: the code and stored value
// expected in each (nullopt: 10002).
struct TModes {
  // Both members are doubles so that one table type can serve every scalar target. The value is
  // the stored one, not the logical one: True is 255 and a Currency of 12.34 is 123400.
  std::optional<double> checking;
  // The best-fit value is given even where checking refuses, as in {kRefused, 127} for "200" into
  // Int8.
  std::optional<double> bestFit;
};

// The value a numeric target holds, as a double.
double StoredValue(TzkFieldType type, const TBytes& b) {
  // The buffer must have the full length of the given type, as no size is checked here. Multi-byte
  // values are read as little-endian.
  switch (type) {
    // The raw byte is returned, so a True stored as 0xFF compares as 255, not 1.
    case zktBoolean: return b[0];
    case zktByte: return b[0];
    // The cast restores the sign: the byte 0x80 has to read as -128, not 128.
    case zktInt8: return static_cast<int8_t>(b[0]);
    case zktWord16: return zkLoadLE16(b.data());
    case zktInt16: return zkLoadLEInt16(b.data());
    case zktWord32: case zktAutoInc: case zktRecRev: return zkLoadLE32(b.data());
    case zktInt32: return zkLoadLEInt32(b.data());
    // Above 2^53 the double is rounded: INT64_MAX reads as 2^63. A literal such as
    // 9223372036854775807.0 is rounded the same way, so the comparison holds, but it cannot tell
    // values apart that differ by a few units.
    case zktInt64: case zktCurrency: case zktBCD: return static_cast<double>(zkLoadLEInt64(b.data()));
    // Widening a float is exact, so expected values for Single are written as floats: 0.1f
    // matches, the double 0.1 does not.
    case zktSingle: return zkLoadLEFloat(b.data());
    case zktDouble: return zkLoadLEDouble(b.data());
    case zktExtended: return zkExtendedToDouble(b.data());
    case zktDate: case zktTime: return zkLoadLEInt32(b.data());
    case zktDateTime: return zkLoadLEDouble(b.data());
    // A type without a case gives -1, which is also a valid result for signed targets. Add a case
    // before testing a new type, or a row that expects -1 could pass by accident.
    default: return -1;
  }
}

// Runs the text through a mapper from `source` (a ShortString of 40 units
// unless given) into `target` in both modes.
void ExpectModes(const TFieldShape& targetShape, std::string_view text, const TModes& expected,
                 const TFieldShape& sourceShape = {zktShortString, 40}) {
  // Each text goes through both modes, so a row states the whole rule for its text and neither
  // mode can be forgotten.
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    // Fresh tables for each mode. The field descriptors below are pointers obtained from them, so
    // the tables must stay in scope until the conversion is done.
    TMapperTables tables;
    const TzkFieldDescriptor* source = tables.Source(sourceShape);
    const TzkFieldDescriptor* target = tables.Target(targetShape);
    SCOPED_TRACE(testing::Message() << "'" << text << "' into " << zkFieldTypeEnumName(targetShape.type) << " "
                                    << (mode == TMode::BestFit ? "best fit" : "checking"));
    auto mapper = TMapperTables::Mapper(*source, *target, mode);
    // A missing mapper ends this call, and with it any mode still to come for this text; the
    // caller's loop goes on with the next row.
    ASSERT_TRUE(mapper);
    const std::optional<double>& want = mode == TMode::BestFit ? expected.bestFit : expected.checking;
    const TConverted r = Convert(*mapper, TextImage(*source, text), *target);
    if (!want) {
      // After a refusal just the code counts. What the target buffer holds then is not part of the
      // expectation.
      EXPECT_EQ(r.code, kLoss);
      continue;
    }
    EXPECT_EQ(r.code, 0u);
    // The comparison is exact, with no tolerance, so a table value must be the very number that
    // the target stores.
    EXPECT_EQ(StoredValue(targetShape.type, r.target), *want);
  }
}

// Makes the tables readable: {kRefused, 42} means refused when checking, 42 under best fit.
constexpr std::nullopt_t kRefused = std::nullopt;

// Checking accepts leading blanks, a sign and the hexadecimal prefixes $, 0x and X, but nothing
// after the digits: "42 " is refused. Best fit keeps the number read so far, 42 there and 12 for
// "12abc", and clamps what is out of range.
TEST(TextToScalar, IntegerGrammarAndRanges) {
  struct TCase {
    TzkFieldType type;
    const char* text;
    TModes expected;
  };
  // Hexadecimal digits may fill the full width of an Int32 or Int64, so $FFFFFFFF is -1 in an
  // Int32, yet $FFFF is 65535 and too large for an Int16. Leading zeros do not count against the
  // width: $000000001 is 1, while nine significant digits overflow. Unreadable text differs by
  // target under best fit: "12abc" gives 12 in an Int32 but 0 in a Byte, and "-5x" gives 5 in an
  // Int32 but -5 in an Int64.
  const TCase cases[] = {
      {zktInt32, " 42", {42, 42}},
      {zktInt32, "42 ", {kRefused, 42}},
      {zktInt32, "+42", {42, 42}},
      {zktInt32, "$FF", {255, 255}},
      {zktInt32, "0x1F", {31, 31}},
      {zktInt32, "X1f", {31, 31}},
      {zktInt32, "-$10", {-16, -16}},
      {zktInt32, "$FFFFFFFF", {-1, -1}},
      {zktInt32, "$000000001", {1, 1}},
      {zktInt32, "$123456789", {kRefused, INT32_MAX}},
      {zktInt32, "", {kRefused, 0}},
      {zktInt32, "-", {kRefused, 0}},
      {zktInt32, "$", {kRefused, 0}},
      {zktInt32, "12abc", {kRefused, 12}},
      {zktInt32, "-5x", {kRefused, 5}},
      {zktInt64, "-5x", {kRefused, -5}},
      {zktInt32, "-2147483648", {INT32_MIN, INT32_MIN}},
      {zktInt32, "99999999999", {kRefused, INT32_MAX}},
      {zktInt32, "-99999999999", {kRefused, INT32_MIN}},
      {zktInt16, "70000", {kRefused, INT16_MAX}},
      {zktInt16, "-70000", {kRefused, INT16_MIN}},
      {zktInt16, "$FFFF", {kRefused, INT16_MAX}},
      {zktInt8, "-128", {-128, -128}},
      {zktInt8, "200", {kRefused, 127}},
      {zktWord16, "-1", {kRefused, 0}},
      {zktWord16, "$FFFF", {65535, 65535}},
      {zktWord32, "4294967296", {kRefused, 4294967295.0}},
      {zktWord32, "4294967295", {4294967295.0, 4294967295.0}},
      {zktAutoInc, "$FFFFFFFF", {4294967295.0, 4294967295.0}},
      {zktRecRev, "-1", {kRefused, 0}},
      {zktByte, "300", {kRefused, 255}},
      {zktByte, "255", {255, 255}},
      {zktByte, "-1", {kRefused, 0}},
      {zktByte, "abc", {kRefused, 0}},
      {zktByte, "12abc", {kRefused, 0}},
      {zktInt64, "-9223372036854775808", {-9223372036854775808.0, -9223372036854775808.0}},
      {zktInt64, "9223372036854775808", {kRefused, 9223372036854775807.0}},
      {zktInt64, "$FFFFFFFFFFFFFFFF", {-1, -1}},
  };
  for (const TCase& c : cases) ExpectModes({c.type}, c.text, c.expected);
}

// A valid text may lack digits on one side of the point, or even on both, since "." reads as 0.
// Too small a number, 1e-400, becomes 0 without being refused; too large a one is refused when
// checking.
TEST(TextToScalar, FloatGrammarAndOverflow) {
  struct TCase {
    TzkFieldType type;
    const char* text;
    TModes expected;
  };
  // Best fit on malformed text does not return the valid prefix: "12.5x" gives 125 and "1.5 "
  // gives 15, because the digits are kept and the point is lost, whereas "1,5" stops at the comma
  // and gives 1. Overflow clamps to the largest finite value, FLT_MAX for Single and DBL_MAX for
  // Double. Extended gets DBL_MAX too, although its own range reaches further.
  const TCase cases[] = {
      {zktDouble, ".5", {0.5, 0.5}},
      {zktDouble, "5.", {5, 5}},
      {zktDouble, ".", {0, 0}},
      {zktDouble, " -1.5", {-1.5, -1.5}},
      {zktDouble, "1.5", {1.5, 1.5}},
      {zktDouble, "1,5", {kRefused, 1}},
      {zktDouble, "12.5x", {kRefused, 125}},
      {zktDouble, "1e5", {1e5, 1e5}},
      {zktDouble, "2.5E-3", {2.5e-3, 2.5e-3}},
      {zktDouble, "1e", {kRefused, 1}},
      {zktDouble, "e5", {kRefused, 0}},
      {zktDouble, "1e400", {kRefused, DBL_MAX}},
      {zktDouble, "-1e400", {kRefused, -DBL_MAX}},
      {zktDouble, "1e-400", {0, 0}},
      {zktDouble, "", {kRefused, 0}},
      {zktDouble, "   ", {kRefused, 0}},
      {zktDouble, "+", {kRefused, 0}},
      {zktDouble, "1.5 ", {kRefused, 15}},
      {zktSingle, "0.1", {0.1f, 0.1f}},
      {zktSingle, "1e39", {kRefused, FLT_MAX}},
      {zktSingle, "-1e39", {kRefused, -FLT_MAX}},
      {zktExtended, "0.25", {0.25, 0.25}},
      {zktExtended, "1e400", {kRefused, DBL_MAX}},
  };
  for (const TCase& c : cases) ExpectModes({c.type}, c.text, c.expected);
}

TEST(TextToScalar, CurrencyAndBcdRounding) {
  struct TCase {
    TFieldShape target;
    const char* text;
    TModes expected;  // the stored value x 10,000
  };
  // Ties go to the even neighbour: 0.00005 scales to 0.5 and gives 0, 0.00015 scales to 1.5 and
  // gives 2. The negative Currency limit is -INT64_MAX, so the text of the lowest Int64, ending in
  // .5808, is refused. BCD has a narrower grammar than Currency: an exponent or a leading blank is
  // refused and gives 0, but an empty text is a valid 0 in both modes.
  const TCase cases[] = {
      {{zktCurrency}, "12.34567", {123457, 123457}},
      {{zktCurrency}, "0.00005", {0, 0}},      // ties to even
      {{zktCurrency}, "0.00015", {2, 2}},
      {{zktCurrency}, "-1.5e2", {-1500000, -1500000}},
      {{zktCurrency}, "abc", {kRefused, 0}},
      {{zktCurrency}, "1e15", {kRefused, 9223372036854775807.0}},
      {{zktCurrency}, "-922337203685477.5808", {kRefused, -9223372036854775807.0}},
      {{zktCurrency}, "922337203685477.5807", {9223372036854775807.0, 9223372036854775807.0}},
      {{zktBCD, 10, 2}, "12.34567", {kRefused, 123400}},  // fraction digits cut
      {{zktBCD, 10, 2}, "12.34", {123400, 123400}},
      {{zktBCD, 10, 2}, "-12.5", {-125000, -125000}},
      {{zktBCD, 4, 0}, "12345", {kRefused, 99990000}},   // the largest value of the precision
      {{zktBCD, 4, 2}, "123", {kRefused, 999900}},
      {{zktBCD, 4, 2}, "-123", {kRefused, -999900}},
      {{zktBCD, 10, 2}, "", {0, 0}},
      {{zktBCD, 10, 2}, "1e5", {kRefused, 0}},
      {{zktBCD, 10, 2}, " 5", {kRefused, 0}},
  };
  for (const TCase& c : cases) ExpectModes(c.target, c.text, c.expected);
}

TEST(TextToScalar, BooleanWords) {
  // Words match regardless of case, but the text must be the whole word: the leading blank in " Y"
  // is enough to refuse it. Best fit turns anything unknown into False, which then looks the same
  // as a real "No".
  const std::pair<const char*, TModes> cases[] = {
      {"Yes", {0xFF, 0xFF}}, {"yes", {0xFF, 0xFF}}, {"TRUE", {0xFF, 0xFF}}, {"t", {0xFF, 0xFF}},
      {"1", {0xFF, 0xFF}},   {"No", {0, 0}},        {"false", {0, 0}},      {"0", {0, 0}},
      {"Maybe", {kRefused, 0}}, {"", {kRefused, 0}}, {" Y", {kRefused, 0}},
  };
  for (const auto& [text, expected] : cases) ExpectModes({zktBoolean}, text, expected);
  // The same from a WideString.
  ExpectModes({zktBoolean}, "Yes", {0xFF, 0xFF}, {zktWideString, 10});
}

// ---- Dates and times -----------------------------------------------------------------------

class TextToDates : public ::testing::Test {
 protected:
  // A fixed clock, noon on 15 June 2026, because a date without a year takes the current one; with
  // the real clock the row "31.12" would fail in any other year. It is a static function so that
  // its address can be handed over as the clock source.
  static TDateTime Now() noexcept { return zkEncodeDate(2026, 6, 15) + 0.5; }
  // The former clock is kept so that TearDown can put it back; otherwise tests that run later in
  // the same process would still see 2026.
  void SetUp() override { previous_ = zkSetWallClockForTesting(&Now); }
  void TearDown() override { zkSetWallClockForTesting(previous_); }

  // The day number that a Date field stores, returned as a double to suit TModes.
  static double Day(int y, int m, int d) { return zkDateToDayNumber(y, m, d); }
  // Milliseconds since midnight, as a Time field stores them: Ms(14, 30) is (14 * 60 + 30) * 60 *
  // 1000 = 52200000. The arguments are hours, minutes, seconds and milliseconds.
  static double Ms(int h, int n, int s = 0, int z = 0) { return ((h * 60 + n) * 60 + s) * 1000.0 + z; }
  // The image of a DateTime: whole days in milliseconds plus the time of day.
  static double Stamp(double day, double ms) { return day * zkMSecsPerDay + ms; }

  TzkWallClockSource previous_ = nullptr;
};

constexpr TzkLCID kGerman = 1031;   // dd.MM.yyyy, "."
constexpr TzkLCID kEnglish = 1033;  // M/d/yyyy, "/", AM/PM

// The target has no locale here, so whatever the mapper reports must come from the source field. A
// mix-up of the two would read German dates with the wrong separator and order.
TEST_F(TextToDates, LocaleSettingsComeFromTheSourceField) {
  TMapperTables tables;
  const TzkFieldDescriptor* german = tables.Source({zktShortString, 40, 0, kGerman});
  const TzkFieldDescriptor* plain = tables.Source({zktShortString, 40});
  const TzkFieldDescriptor* target = tables.Target({zktDate});
  auto mapper = TMapperTables::Mapper(*german, *target, TMode::Check);
  // The cast is unchecked and relies on a text source with a Date target giving this mapper class.
  // The reference may point into the mapper, so do not use it once the mapper has been replaced
  // further down.
  const auto& settings = static_cast<TzkTextToScalarMapper&>(*mapper).Settings();
  EXPECT_EQ(settings.dateSeparator, u'.');
  EXPECT_EQ(settings.dateOrder, 1);
  EXPECT_EQ(settings.decimalSeparator, u',');
  // A source without a locale falls back on '/' and date order 0, where the German field gave '.'
  // and 1.
  mapper = TMapperTables::Mapper(*plain, *target, TMode::Check);
  EXPECT_EQ(static_cast<TzkTextToScalarMapper&>(*mapper).Settings().dateSeparator, u'/');
  EXPECT_EQ(static_cast<TzkTextToScalarMapper&>(*mapper).Settings().dateOrder, 0);
}

TEST_F(TextToDates, Dates) {
  const TFieldShape german{zktShortString, 40, 0, kGerman};
  const TFieldShape english{zktShortString, 40, 0, kEnglish};
  struct TCase {
    TFieldShape source;
    const char* text;
    TModes expected;
  };
  // 1 January 0001 is what best fit stores for a text it cannot read, with code 0. The valid text
  // "1.1.0001" gives the same day and is therefore refused when checking.
  const double invalid = Day(1, 1, 1);
  // Years of one or two digits count from 2000, so 99 is 2099 and 1 is 2001; four digits are taken
  // as written, so 0099 is the year 99; five are refused. A missing year comes from the fixed
  // clock. Blanks around the parts and a final separator are accepted, but the separator must be
  // that of the source's locale. 29 February passes in 2024 and fails in 2025.
  const TCase cases[] = {
      {german, "31.12.99", {Day(2099, 12, 31), Day(2099, 12, 31)}},  // no sliding window
      {german, "1.2.05", {Day(2005, 2, 1), Day(2005, 2, 1)}},
      {german, "31.12", {Day(2026, 12, 31), Day(2026, 12, 31)}},
      {german, " 31 . 12 . 1999 . ", {Day(1999, 12, 31), Day(1999, 12, 31)}},
      {german, "1.1.0099", {Day(99, 1, 1), Day(99, 1, 1)}},  // four digits as written
      {german, "31/12/1999", {kRefused, invalid}},
      {german, "31.12.19999", {kRefused, invalid}},
      {german, "29.2.2025", {kRefused, invalid}},
      {german, "29.2.2024", {Day(2024, 2, 29), Day(2024, 2, 29)}},
      {german, "1.1.1", {Day(2001, 1, 1), Day(2001, 1, 1)}},
      {german, "1.1.0001", {kRefused, invalid}},  // what an invalid text gives
      {german, "", {kRefused, invalid}},
      {english, "12/31/1999", {Day(1999, 12, 31), Day(1999, 12, 31)}},
      {english, "2/3", {Day(2026, 2, 3), Day(2026, 2, 3)}},
  };
  for (const TCase& c : cases) ExpectModes({zktDate}, c.text, c.expected, c.source);
}

TEST_F(TextToDates, Times) {
  const TFieldShape english{zktShortString, 40, 0, kEnglish};
  const TFieldShape german{zktShortString, 40, 0, kGerman};
  struct TCase {
    TFieldShape source;
    const char* text;
    TModes expected;
  };
  // The marker may stand before or after the time, in either case and under the German locale too,
  // and 12 AM is 0. Digits after the seconds are a count of milliseconds, not a decimal fraction:
  // "12:30:15.5" means 5 ms. Best fit gives 0 for invalid text, the same value as midnight.
  // Trailing text is refused here, unlike after a full date and time in DateTimes.
  const TCase cases[] = {
      {english, "2:30 PM", {Ms(14, 30), Ms(14, 30)}},
      {english, "PM 2:30", {Ms(14, 30), Ms(14, 30)}},
      {german, "2:30 pm", {Ms(14, 30), Ms(14, 30)}},
      {english, "12 AM", {0, 0}},
      {english, "12:05 pm", {Ms(12, 5), Ms(12, 5)}},
      {english, "12:30:15.5", {Ms(12, 30, 15, 5), Ms(12, 30, 15, 5)}},
      {german, "12:30:15,250", {Ms(12, 30, 15, 250), Ms(12, 30, 15, 250)}},
      {english, "23:59:59", {Ms(23, 59, 59), Ms(23, 59, 59)}},
      {english, "13:00 PM", {kRefused, 0}},
      {english, "24:00", {kRefused, 0}},
      {english, "10:60", {kRefused, 0}},
      {english, "10:", {kRefused, 0}},
      {english, "10:30 xyz", {kRefused, 0}},
      {english, "", {kRefused, 0}},
  };
  for (const TCase& c : cases) ExpectModes({zktTime}, c.text, c.expected, c.source);
}

TEST_F(TextToDates, DateTimes) {
  const TFieldShape german{zktShortString, 40, 0, kGerman};
  const TFieldShape english{zktShortString, 40, 0, kEnglish};
  struct TCase {
    TFieldShape source;
    const char* text;
    TModes expected;
  };
  // The DateTime form of the same marker day, at midnight.
  const double invalid = Stamp(Day(1, 1, 1), 0);
  // A date alone means midnight, and a time alone is placed on the day zkDateDelta. Once both date
  // and time have been read, the rest is ignored, so "31.12.1999 10:30 xyz" passes; after a date
  // alone the rest must be a time, so "12/31/1999 xyz" is refused as a whole and its date is not
  // kept.
  const TCase cases[] = {
      {german, "31.12.1999 10:30 xyz", {Stamp(Day(1999, 12, 31), Ms(10, 30)), Stamp(Day(1999, 12, 31), Ms(10, 30))}},
      {german, "31.12.1999", {Stamp(Day(1999, 12, 31), 0), Stamp(Day(1999, 12, 31), 0)}},
      {german, "10:15", {Stamp(zkDateDelta, Ms(10, 15)), Stamp(zkDateDelta, Ms(10, 15))}},
      {english, "12/31/1999 2:30 PM", {Stamp(Day(1999, 12, 31), Ms(14, 30)), Stamp(Day(1999, 12, 31), Ms(14, 30))}},
      {english, "garbage", {kRefused, invalid}},
      {english, "12/31/1999 xyz", {kRefused, invalid}},
      {english, "1/1/0001", {kRefused, invalid}},
  };
  for (const TCase& c : cases) ExpectModes({zktDateTime}, c.text, c.expected, c.source);
}

// ---- Other targets --------------------------------------------------------------------------

TEST(TextToScalar, GuidText) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktWideString, 40});
  const TzkFieldDescriptor* target = tables.Target({zktGuid});
  const char* text = "{0123ABCD-4567-89EF-0011-223344556677}";
  TGUID guid;
  // The expected bytes come from the library's own two functions, so this test shows that the
  // mapper agrees with them, not which byte order they use.
  ASSERT_TRUE(zkTryStringToGuid(text, guid));
  TBytes expected(zkGuidSize);
  zkGuidToBytes(guid, expected.data());
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    auto mapper = TMapperTables::Mapper(*source, *target, mode);
    EXPECT_EQ(Convert(*mapper, TextImage(*source, text), *target).target, expected);
    // The same GUID without braces is not accepted. Filling the target with 0xEE first makes it
    // visible that neither mode writes to it.
    const TConverted r = Convert(*mapper, TextImage(*source, "0123ABCD-4567-89EF-0011-223344556677"), *target, 0xEE);
    // Best fit reports success here although nothing was stored, so its code alone does not tell
    // that a GUID was read.
    EXPECT_EQ(r.code, mode == TMode::BestFit ? 0u : kLoss);
    EXPECT_EQ(r.target, TBytes(zkGuidSize, 0xEE));  // left as it was
  }
}

TEST(TextToScalar, ByteArrays) {
  TMapperTables tables;
  const TzkFieldDescriptor* ansi = tables.Source({zktNullString, 10});
  const TzkFieldDescriptor* wide = tables.Source({zktWideString, 10});
  const TzkFieldDescriptor* two = tables.Target({zktByteArray, 2});
  const TzkFieldDescriptor* four = tables.Target({zktByteArray, 4});
  // Three characters do not fit two bytes: checking refuses, and best fit below keeps the first
  // two.
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*ansi, *two, TMode::Check), TextImage(*ansi, "abc"), *two).code, kLoss);
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*ansi, *two, TMode::BestFit), TextImage(*ansi, "abc"), *two).target,
            (TBytes{'a', 'b'}));
  // A shorter text writes just its own bytes. The 0xEE behind them shows that the rest is neither
  // cleared nor padded.
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*ansi, *four, TMode::Check), TextImage(*ansi, "ab"), *four, 0xEE).target,
            (TBytes{'a', 'b', 0xEE, 0xEE}));
  // Wide text is copied as little-endian 16-bit units, so two characters fill all four bytes and a
  // third, in the next check, is one too many.
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*wide, *four, TMode::Check), TextImage(*wide, "ab"), *four).target,
            (TBytes{'a', 0, 'b', 0}));
  EXPECT_EQ(Convert(*TMapperTables::Mapper(*wide, *four, TMode::Check), TextImage(*wide, "abc"), *four).code, kLoss);
}

// Char and WideChar targets take one character: an empty text gives the
// zero character, a longer one is refused when checking and gives its
// first character under best fit.
TEST(TextToScalar, CharacterTargets) {
  struct TCase {
    TFieldShape source;
    TFieldShape target;
    std::string text;
    TModes expected;
  };
  const TFieldShape shortText{zktShortString, 10}, nullText{zktNullString, 10}, wideText{zktWideString, 10};
  // The last three rows use the byte 0xC6, a Cyrillic letter in the code page of locale 1049. It
  // becomes U+0416 in a WideChar and stays 0xC6 in a Char of the same locale. A Char of locale
  // 1033 has no such letter and gets '?', with code 0 even when checking, so a character lost
  // between code pages is not reported as a loss.
  const TCase cases[] = {
      {shortText, {zktChar}, "", {0, 0}},
      {nullText, {zktChar}, "", {0, 0}},
      {wideText, {zktChar}, "", {0, 0}},
      {shortText, {zktWideChar}, "", {0, 0}},
      {wideText, {zktWideChar}, "", {0, 0}},
      {shortText, {zktChar}, "a", {'a', 'a'}},
      {shortText, {zktChar}, "ab", {kRefused, 'a'}},
      {nullText, {zktWideChar}, "ab", {kRefused, 'a'}},
      {wideText, {zktChar}, "ab", {kRefused, 'a'}},
      {wideText, {zktWideChar}, "ab", {kRefused, 'a'}},
      {{zktShortString, 10, 0, 1049}, {zktChar, 0, 0, 1033}, "\xC6", {'?', '?'}},
      {{zktShortString, 10, 0, 1049}, {zktChar, 0, 0, 1049}, "\xC6", {0xC6, 0xC6}},
      {{zktShortString, 10, 0, 1049}, {zktWideChar}, "\xC6", {0x0416, 0x0416}},
  };
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      TMapperTables tables;
      const TzkFieldDescriptor* source = tables.Source(c.source);
      const TzkFieldDescriptor* target = tables.Target(c.target);
      SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.source.type) << " '" << c.text << "' into "
                                      << zkFieldTypeEnumName(c.target.type));
      // The target starts as 0x55, so the zero expected for an empty text proves that a zero
      // character was really written.
      const TConverted r = Convert(*TMapperTables::Mapper(*source, *target, mode), TextImage(*source, c.text),
                                   *target, 0x55);
      const std::optional<double>& want = mode == TMode::BestFit ? c.expected.bestFit : c.expected.checking;
      if (!want) {
        EXPECT_EQ(r.code, kLoss);
        continue;
      }
      EXPECT_EQ(r.code, 0u);
      // A Char is one byte and a WideChar two, so reading 16 bits from a Char target would run
      // past its buffer.
      EXPECT_EQ(c.target.type == zktChar ? r.target[0] : zkLoadLE16(r.target.data()), *want);
    }
  }
}

// Texts of any length are read (no fixed working buffer).
TEST(TextToScalar, LongTextsAreRead) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktNullString, 1000, 0, 1049});
  const TzkFieldDescriptor* wideSource = tables.Source({zktWideString, 1000});
  const TzkFieldDescriptor* target = tables.Target({zktInt32});
  // 602 characters whose value is just 42: the length is put to the test without the number
  // overflowing an Int32.
  const std::string text = std::string(600, '0').append("42");
  // The value alone is compared. If the text were cut after some hundred characters, the result
  // would be 0 instead of 42.
  EXPECT_EQ(zkLoadLEInt32(Convert(*TMapperTables::Mapper(*source, *target, TMode::Check), TextImage(*source, text),
                                  *target).target.data()),
            42);
  EXPECT_EQ(zkLoadLEInt32(Convert(*TMapperTables::Mapper(*wideSource, *target, TMode::Check),
                                  TextImage(*wideSource, text), *target).target.data()),
            42);
}

// Interval, FmtBCD, the BLOB and the text types are not parsed targets.
TEST(TextToScalar, TargetsWithoutRoutine) {
  TMapperTables tables;
  const TzkFieldDescriptor* source = tables.Source({zktShortString, 10});
  // Best fit is used because it is the more lenient mode, so a missing mapper means that the pair
  // is not supported, not that a value was refused.
  for (TzkFieldType type : {zktInterval, zktFmtBCD}) {
    EXPECT_FALSE(TMapperTables::Mapper(*source, *tables.Target({type, 4, 0}), TMode::BestFit))
        << zkFieldTypeEnumName(type);
  }
}

}  // namespace
