/*
 * Checks the packed decimal type TBcd: its byte layout, text conversion, rescaling, and conversion
 * from and to currency, double and variant. Most tests build values with Bcd from text or with
 * Make from raw digits, and read results back with Str. Make is needed for forms that parsing
 * would normalize, such as leading zeros. Rescaling returns loss flags, while the checked variants
 * raise for losses that are not allowed.
 */
#include "zksdFmtBcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "zkllVariant.h"

namespace {

// Fixes the decimal separator to ".", so results don't depend on regional settings. Invalid text
// raises and so fails the calling test.
TBcd Bcd(const char* text) { return zkStrToBcd(text, '.'); }

std::string Str(const TBcd& bcd) { return zkBcdToStr(bcd, '.'); }

// A BCD with the given digits, precision and scale (digits most significant
// first, as many as the precision).
TBcd Make(const char* digits, int scale, bool negative = false) {
  // Precision and scale are set directly, with no normalization and no check. The second byte
  // holds the sign in its top bit and the scale below: scale 2 with a minus is 0x82.
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(std::strlen(digits));
  bcd.SignSpecialPlaces = static_cast<uint8_t>(scale | (negative ? 0x80 : 0));
  for (int i = 0; digits[i]; ++i) bcd.SetDigit(i, digits[i] - '0');
  return bcd;
}

// Takes a plain function pointer, so only lambdas without captures can be passed. An exception
// that isn't an E passes through to the test; if none is raised, the returned marker makes the
// text comparison fail.
template <class E>
std::string MessageOf(void (*f)()) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(zksdFmtBcd, LayoutOfTheStoredValue) {
  const TBcd bcd = Bcd("-123.45");
  EXPECT_EQ(bcd.Precision, 5);
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x80 | 2);
  // Two digits per byte, the first in the high half. With five digits the last byte is filled only
  // in its high half, hence 0x50.
  EXPECT_EQ(bcd.Fraction[0], 0x12);
  EXPECT_EQ(bcd.Fraction[1], 0x34);
  EXPECT_EQ(bcd.Fraction[2], 0x50);
  // Two header bytes plus one byte per two digits, rounded up: 5 digits need 2 + 3, 6 digits also
  // 2 + 3, and 64 digits 2 + 32.
  EXPECT_EQ(zkBcdFieldSize(5), 5u);
  EXPECT_EQ(zkBcdFieldSize(64), 34u);
  EXPECT_EQ(zkBcdFieldSize(6), 5u);
}

TEST(zksdFmtBcd, BcdToTextTable) {
  struct Case {
    TBcd bcd;
    const char* text;
  } cases[] = {
      {Make("12300", 4), "1.23"},           // trailing zeros go when 0 < scale < precision
      {Make("050", 2), "0.5"},
      {Make("50", 2), "0.50"},              // scale = precision keeps them
      {Make("000", 2, true), "0"},          // -0.00
      {Make("00", 2, true), "0.00"},        // zero never shows a sign
      {Make("0010", 1), "1"},
      {Make("123", 0, true), "-123"},
      {Make("100", 0), "100"},
      {Make("0", 0), "0"},
      {Make("00", 1), "0"},                 // "0.0" becomes "0"
      {Make("0001", 4), "0.0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.bcd), c.text);
  EXPECT_EQ(zkBcdToStr(Make("12300", 4), ','), "1,23");
  // A default value has precision 0, which is outside the valid range of 1 to 64 and must raise
  // rather than print as zero.
  TBcd bad;
  EXPECT_THROW(zkBcdToStr(bad, '.'), EBcdOverflowException);  // precision 0
  bad = Make("1", 0);
  bad.Precision = 65;
  EXPECT_THROW(zkBcdToStr(bad, '.'), EBcdOverflowException);
}

TEST(zksdFmtBcd, TextToBcdTable) {
  struct Case {
    const char* text;
    bool ok;
    int precision, scale;
    const char* back;
  } cases[] = {
      {"1.2300", true, 5, 4, "1.23"},
      {"", true, 8, 2, "0"},
      {"0", true, 8, 2, "0"},
      {"-0.00", true, 2, 2, "0.00"},
      {"00012.5", true, 3, 1, "12.5"},
      {"-.5", true, 1, 1, "-0.5"},
      {"5.", true, 1, 0, "5"},
      {"12-3", false, 0, 0, ""},
      {"--1", false, 0, 0, ""},
      {"1.2.3", false, 0, 0, ""},
      {"1e3", false, 0, 0, ""},
      {" 1", false, 0, 0, ""},
      {"-", false, 0, 0, ""},
      {".", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    TBcd bcd;
    // ASSERT, because the checks below read a value that a failed parse need not have set.
    ASSERT_EQ(zkTryStrToBcd(c.text, bcd, '.'), c.ok) << c.text;
    if (!c.ok) continue;
    // The stored form keeps trailing zeros of the fraction but drops leading zeros of the integer
    // part. Empty text and "0" get a fixed precision of 8 and scale of 2.
    EXPECT_EQ(bcd.Precision, c.precision) << c.text;
    EXPECT_EQ(bcd.Scale(), c.scale) << c.text;
    EXPECT_EQ(Str(bcd), c.back) << c.text;
  }
  EXPECT_EQ(MessageOf<EBcdException>([] { zkStrToBcd("12-3", '.'); }), "12-3 is not a valid BCD value");
}

TEST(zksdFmtBcd, DigitLimits) {
  const std::string sixtyFour(64, '9');
  TBcd bcd;
  ASSERT_TRUE(zkTryStrToBcd(sixtyFour, bcd, '.'));
  EXPECT_EQ(bcd.Precision, 64);
  // 65 integer digits overflow (the one-byte precision must not wrap or
  // carry an invalid length); leading zeros do not count.
  EXPECT_FALSE(zkTryStrToBcd("1" + sixtyFour, bcd, '.'));
  EXPECT_EQ(MessageOf<EBcdOverflowException>([] { zkStrToBcd(std::string(65, '1'), '.'); }), "BCD overflow");
  ASSERT_TRUE(zkTryStrToBcd("000" + sixtyFour, bcd, '.'));
  EXPECT_EQ(bcd.Precision, 64);
  // Fraction digits beyond 64 digits in all are cut.
  ASSERT_TRUE(zkTryStrToBcd("12." + std::string(70, '3'), bcd, '.'));
  // The integer part takes 2 of the 64 digits, which leaves 62 of the 70 fraction digits.
  EXPECT_EQ(bcd.Precision, 64);
  EXPECT_EQ(bcd.Scale(), 62);
}

TEST(zksdFmtBcd, RescaleMovesDigitsAndReportsLosses) {
  TBcd out;
  EXPECT_EQ(zkRescaleBcd(Bcd("123.456"), out, 5, 2), zkBcdLossTruncation);
  EXPECT_EQ(Str(out), "123.45");  // cut, not rounded
  // Precision 4 with scale 2 leaves two integer digits, but 123 needs three. The flags are bits,
  // so both losses are reported together.
  EXPECT_EQ(zkRescaleBcd(Bcd("123.456"), out, 4, 2), zkBcdLossOverflow | zkBcdLossTruncation);
  EXPECT_EQ(zkRescaleBcd(Bcd("123.450"), out, 5, 2), 0);  // dropped zeros are no loss
  // A larger scale pads with zeros, 1.5 being held as 1.5000, so the stored form changes while the
  // value and its printed text don't.
  EXPECT_EQ(zkRescaleBcd(Bcd("-1.5"), out, 10, 4), 0);
  EXPECT_EQ(Str(out), "-1.5");
  EXPECT_EQ(out.Precision, 10);
  EXPECT_EQ(out.Scale(), 4);
  EXPECT_EQ(zkRescaleBcd(Make("0012", 0), out, 2, 0), 0);  // leading zeros that do not fit are no loss
  EXPECT_EQ(Str(out), "12");
  TBcd target = Bcd("7");
  try {
    // The last argument names the losses that are tolerated. Truncation is allowed here, but
    // overflow isn't, so the call raises; with precision 5 below only the tolerated loss remains.
    zkRescaleBcdChecked(Bcd("123.456"), 4, 2, target, zkBcdLossTruncation);
    FAIL();
  } catch (const EzkBcdOverflow& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985u);
    EXPECT_EQ(e.GetMessageBody(), "BCD overflow");
  }
  EXPECT_EQ(Str(target), "7");  // untouched by the failure
  zkRescaleBcdChecked(Bcd("123.456"), 5, 2, target, zkBcdLossTruncation);
  EXPECT_EQ(Str(target), "123.45");
  // The target form itself must be valid: precision from 1 to 64 and a scale no larger than the
  // precision.
  EXPECT_THROW(zkRescaleBcd(Bcd("1"), out, 0, 0), EzkBcdOverflow);
  EXPECT_THROW(zkRescaleBcd(Bcd("1"), out, 65, 0), EzkBcdOverflow);
  EXPECT_THROW(zkRescaleBcd(Bcd("1"), out, 4, 5), EzkBcdOverflow);
}

TEST(zksdFmtBcd, CurrencyToBcd) {
  TBcd out;
  // A currency is an integer count of ten-thousandths.
  EXPECT_EQ(zkCurrencyToBcd(Currency::FromRaw(1234567), out, 10, 2), zkBcdLossTruncation);  // 123.4567
  EXPECT_EQ(Str(out), "123.45");
  // The smallest value has no positive counterpart in 64 bits, so negating it to get at the digits
  // would overflow. All 19 digits fit exactly.
  EXPECT_EQ(zkCurrencyToBcd(Currency::FromRaw(INT64_MIN), out, 19, 4), 0);
  EXPECT_EQ(Str(out), "-922337203685477.5808");
  // The value is 5.0000, and with scale equal to precision there is no room for an integer digit.
  EXPECT_EQ(zkCurrencyToBcd(Currency::FromRaw(50000), out, 4, 4), zkBcdLossOverflow);
  EXPECT_THROW(zkCurrencyToBcdChecked(4, 4, zkBcdLossTruncation, out, Currency::FromRaw(50000)), EzkBcdOverflow);
  Currency c;
  ASSERT_TRUE(zkTryBcdToCurr(Bcd("-922337203685477.5808"), c));
  EXPECT_EQ(c.Raw, INT64_MIN);
  // The fifth decimal is a tie between two raw values: 10000.5 goes to the even 10000, and 10001.5
  // below to 10002.
  ASSERT_TRUE(zkTryBcdToCurr(Bcd("1.00005"), c));
  EXPECT_EQ(c.Raw, 10000);  // ties to even
  ASSERT_TRUE(zkTryBcdToCurr(Bcd("1.00015"), c));
  EXPECT_EQ(c.Raw, 10002);
  // Just above the largest currency, 922337203685477.5807. The Try form reports this by its
  // result, the other form raises.
  EXPECT_FALSE(zkTryBcdToCurr(Bcd("922337203685478"), c));
  EXPECT_THROW(zkBcdToCurr(Bcd("100000000000000000000")), EBcdOverflowException);
}

TEST(zksdFmtBcd, RoundCurrency) {
  struct Case {
    double value;
    int precision, scale;
    bool ok;
    int64_t raw;
  } cases[] = {
      {1.5, 10, 0, true, 20000},
      {2.5, 10, 0, true, 20000},    // ties to even
      {-2.5, 10, 0, true, -20000},
      {-3.5, 10, 0, true, -40000},
      {1.005, 10, 2, true, 10000},  // the currency is 1.0050: a tie, to even
      {1.015, 10, 2, true, 10200},
      {99.99, 4, 2, true, 999900},
      {100.99, 4, 2, false, 0},     // three integer digits in DECIMAL(4,2)
      {-5000, 4, 2, false, 0},      // negative values are checked too
      {-99.99, 4, 2, true, -999900},
      {0.5, 4, 4, false, 0},        // no integer digit at all
      {123.45678, 10, 6, true, 1234568},  // scales of 4 and above keep the currency
      {922337203685477.0, 19, 4, true, 9223372036854770000},
  };
  for (const Case& c : cases) {
    const TzkVariant v = TzkVariant::FromDouble(c.value);
    if (c.ok) {
      // Both the rounding and the limit on integer digits are covered. Compared as raw
      // ten-thousandths, so no floating-point tolerance is needed.
      EXPECT_EQ(zkRoundCurrency(v, c.precision, c.scale).Raw, c.raw) << c.value;
    } else {
      EXPECT_THROW(zkRoundCurrency(v, c.precision, c.scale), EzkBcdOverflow) << c.value;
    }
  }
  // Rounding up at the edge of the currency range cannot overflow silently.
  EXPECT_THROW(zkRoundCurrency(TzkVariant::FromCurrency(Currency::FromRaw(INT64_MAX)), 19, 0), EzkBcdOverflow);
  // 12.3450 is a tie at two decimals and goes to the even 12.34.
  EXPECT_EQ(zkRoundCurrency(TzkVariant::FromString("12.345"), 10, 2).Raw, 123400);
}

TEST(zksdFmtBcd, VariantToBcdBuffer) {
  uint8_t buffer[8];
  // A fill pattern that makes a write beyond the given length visible.
  std::memset(buffer, 0xAA, sizeof buffer);
  zkVariantToBcdBuffer(TzkVariant::FromDouble(123.456), 5, 2, buffer, 5);
  EXPECT_EQ(Str(zkBcdFromBuffer(buffer, 5)), "123.45");
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(buffer[5], 0xAA);  // nothing written past the length
  // Overflow and a short buffer raise and leave the buffer alone.
  uint8_t before[8];
  std::memcpy(before, buffer, sizeof buffer);
  EXPECT_THROW(zkVariantToBcdBuffer(TzkVariant::FromDouble(1234.5), 5, 2, buffer, 5), EzkBcdOverflow);
  // The value fits, but precision 5 needs 5 bytes and only 4 are offered. The size must be checked
  // before the first byte is written.
  EXPECT_THROW(zkVariantToBcdBuffer(TzkVariant::FromDouble(1), 5, 2, buffer, 4), EzkBcdOverflow);
  EXPECT_EQ(std::memcmp(before, buffer, sizeof buffer), 0);
  // Exact kinds do not pass through a double.
  uint8_t wide[34];
  zkVariantToBcdBuffer(TzkVariant::FromCurrency(Currency::FromRaw(INT64_MAX)), 19, 4, wide, 34);
  EXPECT_EQ(Str(zkBcdFromBuffer(wide, 34)), "922337203685477.5807");
  // This is 2^53 + 1, which a double can't hold: a detour through one would yield ...992.
  zkVariantToBcdBuffer(TzkVariant::FromInt64(9007199254740993LL), 20, 0, wide, 34);
  EXPECT_EQ(Str(zkBcdFromBuffer(wide, 34)), "9007199254740993");
  zkVariantToBcdBuffer(TzkVariant::FromString("12345678901234567890.25"), 30, 2, wide, 34);
  EXPECT_EQ(Str(zkBcdFromBuffer(wide, 34)), "12345678901234567890.25");
  // NaN has no decimal form, so it is refused as invalid and not as an overflow.
  EXPECT_THROW(zkVariantToBcdBuffer(TzkVariant::FromDouble(std::nan("")), 10, 2, wide, 34), EBcdException);
}

TEST(zksdFmtBcd, DoubleConversions) {
  EXPECT_EQ(Str(zkDoubleToBcd(0.1)), "0.1");
  EXPECT_EQ(Str(zkDoubleToBcd(-2.5)), "-2.5");
  // Digits must be written out in full, since the BCD parser rejects an "e" in the text.
  EXPECT_EQ(Str(zkDoubleToBcd(1e20)), "100000000000000000000");  // no exponent in the text
  EXPECT_EQ(Str(zkDoubleToBcd(1.5e-5)), "0.000015");
  EXPECT_EQ(Str(zkDoubleToBcd(0)), "0");
  // 10^70 has 71 digits, more than the 64 a BCD can hold. Infinity below is no number of any
  // length.
  EXPECT_THROW(zkDoubleToBcd(1e70), EBcdOverflowException);
  EXPECT_THROW(zkDoubleToBcd(HUGE_VAL), EBcdException);
  EXPECT_EQ(zkBcdToDouble(Bcd("-123.25")), -123.25);
  EXPECT_EQ(zkBcdToDouble(Make("1", 1)), 0.1);
}

TEST(zksdFmtBcd, CompareByValue) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {
      {"1.5", "1.50", 0},   {"-0.00", "0", 0},   {"2", "10", -1},   {"-2", "-10", 1},  {"-1", "1", -1},
      {"0.001", "0", 1},    {"123.4", "123.39", 1}, {"-0.5", "-0.05", -1}, {"100", "99.999", 1},
  };
  for (const Case& c : cases) {
    // Values are aligned at the decimal point, so differing scales don't matter: 1.5 equals 1.50,
    // and 2 is less than 10 although its first digit is larger. The swapped call must give the
    // opposite sign.
    EXPECT_EQ(zkBcdCompare(Bcd(c.a), Bcd(c.b)), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(zkBcdCompare(Bcd(c.b), Bcd(c.a)), -c.result) << c.b << " vs " << c.a;
  }
  // The zero bytes of a NULL field compare as zero without raising.
  const uint8_t zeros[5] = {};
  uint8_t one[5];
  zkVariantToBcdBuffer(TzkVariant::FromInteger(1), 5, 2, one, 5);
  EXPECT_EQ(zkBcdCompareBuffers(zeros, one, 5), -1);
  EXPECT_EQ(zkBcdCompareBuffers(zeros, zeros, 5), 0);
}

}  // namespace
