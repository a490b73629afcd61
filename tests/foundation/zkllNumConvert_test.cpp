/*
 * Pins conversions between text and floating point, integer and currency values, and the checked
 * conversions out of double, to exact results. The parsing tests walk tables of text, expected
 * success and expected value, and look at the value only where success is expected, so what a
 * failed parse leaves in its output is not fixed here. Where a throwing conversion is tested
 * beside its bool-returning one, the type of the exception counts, and often its message too. The
 * range limits stand next to the first values beyond them, so a bound that is off by one shows up.
 */
#include "zkllNumConvert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "zkllSysUtils.h"

namespace {

// The general form keeps 15 significant digits and drops trailing zeros. Fixed notation lasts up
// to 15 integer digits and down to 0.0001; 1e15 and 0.000015 switch to an exponent. With 15
// integer digits no room is left for a fraction, so -922337203685477.5807 rounds to
// -922337203685478.
TEST(zkllNumConvert, FloatToStrGeneralFormTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.100000001490116"},  // a Single is printed widened
      {123456789012.3456, "123456789012.346"},
      {999999999999999.0, "999999999999999"},  // 15 integer digits stay fixed
      {1e15, "1E15"},
      {1e20, "1E20"},
      {-1.7e308, "-1.7E308"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {0.000015, "1.5E-5"},
      {1e-5, "1E-5"},
      {9.99999999999999999, "10"},  // rounding carries into a new digit
      {-922337203685477.5807, "-922337203685478"},
  };
  for (const Case& c : cases) EXPECT_EQ(zkFloatToStr(c.value), c.text) << c.value;
  // The second argument is the decimal separator to write.
  EXPECT_EQ(zkFloatToStr(2.5, ','), "2,5");
  EXPECT_EQ(zkFloatToStr(std::nan("")), "NAN");
  EXPECT_EQ(zkFloatToStr(-HUGE_VAL), "-INF");
  // The precision counts significant digits, not decimals: six of them turn 1234.5678 into
  // 1234.57.
  EXPECT_EQ(zkFloatToStrGeneral(1234.5678, 6), "1234.57");
}

// Blanks around the number are accepted, blanks inside it are not. A value too large for a double
// (1e400) is refused, while one too small (1e-400) is accepted as 0.
TEST(zkllNumConvert, FloatParsingConsumesTheWholeText) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},     {"  -1.5  ", true, -1.5}, {"+3", true, 3},     {".5", true, 0.5},
      {"5.", true, 5},        {"1e3", true, 1000},      {"1E-2", true, 0.01}, {"0.000", true, 0},
      {"", false, 0},         {" ", false, 0},          {".", false, 0},      {"-", false, 0},
      {"1.5x", false, 0},     {"1,5", false, 0},        {"1.2.3", false, 0},  {"1e", false, 0},
      {"1e+", false, 0},      {"1 000", false, 0},      {"NAN", false, 0},    {"INF", false, 0},
      {"1e400", false, 0},    {"1e-400", true, 0},      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // The start value is in none of the tables, so a parse that reports success without storing a
    // result is caught.
    double v = -99;
    EXPECT_EQ(zkTryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  double v;
  EXPECT_TRUE(zkTryStrToFloat("1,5", v, ','));
  EXPECT_DOUBLE_EQ(v, 1.5);
  // Many digits are read correctly, not accumulated digit by digit.
  EXPECT_TRUE(zkTryStrToFloat("0.1000000000000000055511151231257827", v));
  // Compared exactly, unlike the table above, whose EXPECT_DOUBLE_EQ allows a few units in the
  // last place.
  EXPECT_EQ(v, 0.1);
  try {
    zkStrToFloat("abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid floating point value");
  }
}

// Decimal text has to fit the signed range, but hexadecimal text is read as a 64-bit pattern:
// sixteen F digits give -1, and a seventeenth digit is refused. Going through a double would turn
// 9007199254740993 into 9007199254740992.
TEST(zkllNumConvert, Int64ParsingIsExact) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9007199254740993", true, 9007199254740993LL},  // 2^53 + 1: not a double
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"  42  ", true, 42},
      {"+7", true, 7},
      {"$FF", true, 255},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"$10000000000000000", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = -99;
    EXPECT_EQ(zkTryStrToInt64(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_THROW(zkStrToInt64("x"), EConvertError);
}

// The 32-bit reading takes the 64-bit forms; a decimal value outside the
// range fails as a non-integer does, with the same message.
TEST(zkllNumConvert, Int32ParsingChecksTheRange) {
  // Hexadecimal text is taken as a 32-bit pattern, so $FFFFFFFF is -1 although decimal 4294967295
  // would be out of range.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {" 12", true, 12},
      {"$1F", true, 31},
      {"0x1f ", true, 31},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"$100000000", false, 0},
      {"99999999999999999999", false, 0},
      {"abc", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = -99;
    EXPECT_EQ(zkTryStrToInt32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      try {
        zkStrToInt32(c.text);
        // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
        ADD_FAILURE() << c.text;
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string("'") + c.text + "' is not a valid integer value", e.what());
      }
    }
  }
}

// The raw value counts ten-thousandths, so "1.5" is 15000. "-0.00025" is -2.5 units, a tie that
// goes to the even -2, while "0.000250001" is just past the tie and becomes 3.
TEST(zkllNumConvert, CurrencyParsingRoundsHalfToEvenAtTheFourthDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int64_t raw;
  } cases[] = {
      {"1.5", true, 15000},
      {"0.00005", true, 0},   // tie, 0 is even
      {"0.00015", true, 2},   // tie, up to even
      {"0.000151", true, 2},
      {"-0.00025", true, -2},
      {"0.000250001", true, 3},
      {"1e3", true, 10000000},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"1e20", false, 0},
      {"0.00000000001", true, 0},
      {"abc", false, 0},
  };
  for (const Case& c : cases) {
    Currency v = Currency::FromRaw(-99);
    EXPECT_EQ(zkTryStrToCurr(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.Raw, c.raw) << c.text;
    }
  }
}

TEST(zkllNumConvert, CheckedConversionsRefuseWhatCannotBeConverted) {
  EXPECT_EQ(zkTruncChecked(-2.9), -2);
  EXPECT_EQ(zkRoundChecked(2.5), 2);
  EXPECT_EQ(zkRoundChecked(3.5), 4);
  EXPECT_EQ(zkRoundChecked(-2.5), -2);
  // -2^63 is a double and fits exactly; +2^63, in the list below, is the first double above the
  // range.
  EXPECT_EQ(zkTruncChecked(-9223372036854775808.0), INT64_MIN);
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 9223372036854775808.0, -1e19}) {
    EXPECT_FALSE(zkFloatFitsInt64(bad));
    try {
      zkTruncChecked(bad);
      FAIL() << bad;
    } catch (const EInvalidOp& e) {
      EXPECT_STREQ(e.what(), "Invalid floating point operation");
    }
  }
  try {
    zkCheckFloatResult(HUGE_VAL);
    FAIL();
  } catch (const EOverflow& e) {
    EXPECT_STREQ(e.what(), "Floating point overflow");
  }
  // An infinite result counts as overflow, a NaN as an invalid operation.
  EXPECT_THROW(zkCheckFloatResult(std::nan("")), EInvalidOp);
  EXPECT_THROW(zkDoubleToSingleChecked(1e39), EOverflow);
  EXPECT_EQ(zkDoubleToSingleChecked(1.5), 1.5f);
  // Only a finite value that becomes too large for a float, such as 1e39, is an overflow; an
  // infinity passes through.
  EXPECT_TRUE(std::isinf(zkDoubleToSingleChecked(HUGE_VAL)));
  EXPECT_EQ(zkFloatRangeText(std::nan("")), "NaN");
  EXPECT_EQ(zkFloatRangeText(-HUGE_VAL), "-INF");
  EXPECT_EQ(zkFloatRangeText(1e30), "1E30");
}

TEST(zkllNumConvert, CurrencyHelpers) {
  Currency c;
  // 1.00025 is slightly above the tie in binary; a double product rounds to
  // exactly 10002.5 and would go down to the even 10002.
  EXPECT_TRUE(zkTryDoubleToCurrency(1.00025, c));
  EXPECT_EQ(c.Raw, 10003);
  EXPECT_TRUE(zkTryDoubleToCurrency(-2.5, c));
  EXPECT_EQ(c.Raw, -25000);
  // 1e15 would need a raw value of 1e19, beyond the int64_t limit of about 9.22e18.
  EXPECT_FALSE(zkTryDoubleToCurrency(1e15, c));
  EXPECT_FALSE(zkTryDoubleToCurrency(std::nan(""), c));
  EXPECT_EQ(zkCurrencyToStr(Currency::FromRaw(-125000)), "-12.5");
  EXPECT_EQ(zkCurrencyToStr(Currency::FromRaw(30000)), "3");
  EXPECT_EQ(zkCurrencyToStr(Currency::FromRaw(1)), "0.0001");
  // INT64_MIN has no positive counterpart in int64_t, so its digits cannot be produced by simply
  // negating the raw value.
  EXPECT_EQ(zkCurrencyToStr(Currency::FromRaw(INT64_MIN), ','), "-922337203685477,5808");
}

}  // namespace
