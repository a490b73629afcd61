// Number text and checked numeric conversions shared by the value
// conversions of every layer:
//
// - the one "general" float formatter (at most 15 significant digits, the
//   run-time's FloatToStr): "0.1", "1E20", "1.5E-5", "123456789012.346";
// - parsers that must consume the whole text (surrounding blanks allowed):
//   floats with a given decimal separator, 64-bit integers exactly (never
//   through a double), currency exactly (ties to even at the fourth decimal);
// - float-to-integer conversions that check NaN, infinities and the range
//   before converting (a plain C++ cast of such a value is undefined), with
//   the run-time's floating-point error texts;
// - a per-thread pseudo-random generator (threads never share its state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllCurrency.h"

// ---- Formatting ---------------------------------------------------------------

// General format with `precision` significant digits (1..18): fixed notation
// when the value has at most `precision` integer digits and a magnitude of at
// least 0.0001 (or is zero), otherwise scientific ("d.dddE-dd", exponent
// without "+" and without leading zeros). Trailing zeros and a trailing
// separator are removed. NaN and infinities give "NAN", "INF", "-INF".
std::string zkFloatToStrGeneral(double value, int precision, char decimalSeparator = '.');

// The shared 15-significant-digit form (a Single is passed widened, so 0.1f
// prints as 0.100000001490116).
inline std::string zkFloatToStr(double value, char decimalSeparator = '.') {
  return zkFloatToStrGeneral(value, 15, decimalSeparator);
}

// ---- Parsing ------------------------------------------------------------------

// A decimal number text split into its significant digits: the value is
// 0.<Digits> x 10^PointPos, negative when Negative. Digits has no leading
// zeros and no trailing zeros; it is empty for zero.
struct TzkDecimalText {
  bool Negative = false;
  std::string Digits;
  int32_t PointPos = 0;
};

// Reads [blanks] [+|-] digits [sep digits] [(E|e) [+|-] digits] [blanks]
// with at least one mantissa digit; no thousands separators. `allowExponent`
// false refuses the exponent part.
bool zkScanDecimalText(std::string_view text, char decimalSeparator, TzkDecimalText& out,
                       bool allowExponent = true);

// Floats: the whole text as above. Values beyond the double range fail;
// values below the smallest denormal become zero.
bool zkTryStrToFloat(std::string_view text, double& out, char decimalSeparator = '.');
// Raises EConvertError "'%s' is not a valid floating point value".
double zkStrToFloat(std::string_view text, char decimalSeparator = '.');

// 64-bit integers, exactly: [blanks] [+|-] (decimal digits | "$" hex | "0x"
// hex) [blanks]. Hex texts of up to 16 digits are taken as two's complement.
bool zkTryStrToInt64(std::string_view text, int64_t& out);
// Raises EConvertError "'%s' is not a valid integer value".
int64_t zkStrToInt64(std::string_view text);
// 32-bit integers: the same forms; hex texts of up to 8 digits are taken as
// two's complement ("$FFFFFFFF" is -1), every other value must lie in the
// 32-bit range.
bool zkTryStrToInt32(std::string_view text, int32_t& out);
// Raises EConvertError "'%s' is not a valid integer value", also for a value
// outside the 32-bit range.
int32_t zkStrToInt32(std::string_view text);

// Currency, exactly from the decimal text (exponent allowed), rounded to four
// decimals with ties to even. Out of range fails.
bool zkTryStrToCurr(std::string_view text, Currency& out, char decimalSeparator = '.');

// ---- Checked conversions --------------------------------------------------------

// Whether trunc(value) is a 64-bit integer (false for NaN and infinities).
bool zkFloatFitsInt64(double value) noexcept;
// The run-time's Trunc and Round (ties to even) into 64 bits: NaN, infinities
// and values outside the range raise EInvalidOp "Invalid floating point
// operation".
int64_t zkTruncChecked(double value);
int64_t zkRoundChecked(double value);
// A float result: an infinity raises EOverflow "Floating point overflow", NaN
// raises EInvalidOp. Returns the value.
double zkCheckFloatResult(double value);
// Narrowing to single precision: a finite value beyond the single range
// raises EOverflow; NaN and infinities pass through.
float zkDoubleToSingleChecked(double value);

// The text of a float for range messages: "NaN", "INF", "-INF", else the
// general 15-digit form.
std::string zkFloatRangeText(double value);

// ---- Per-thread pseudo-random numbers -------------------------------------------

// Uniform in [0, 1), from a generator owned by the calling thread and seeded
// from the operating system's random source on first use.
double zkThreadRandom();
// Reseeds the calling thread's generator (tests use it for repeatable runs).
void zkSeedThreadRandom(uint64_t seed);
