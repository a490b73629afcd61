/*
 * Converts between text and numbers (double, 64-bit and 32-bit integers, Currency), checks
 * floating-point results against their target ranges, and supplies pseudo-random doubles. Decimal
 * text passes through zkScanDecimalText, which reduces it to a sign, significant digits and a
 * point position; the double and Currency parsers then build their value from those parts. The
 * zkTry functions return false on bad or out-of-range text and leave the output untouched, and
 * their throwing counterparts turn that false into EConvertError. The only lasting state is one
 * random engine per thread, seeded on first use.
 */
#include "zkllNumConvert.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"

// ---- Formatting ---------------------------------------------------------------

std::string zkFloatToStrGeneral(double value, int precision, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // The upper bound also keeps the printed text well inside buf.
  precision = std::clamp(precision, 1, 18);
  // Negative zero ends here too, so its sign is not written.
  if (value == 0) return "0";

  // printf rounds the binary value correctly to `precision` significant
  // digits; the digits and the decimal exponent are taken from its text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
  const char* p = buf;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  std::string digits;
  // Only digits are kept, so whatever decimal point the C locale printed is dropped. 1234.5 at
  // precision 6 prints as 1.23450e+03 and leaves digits 123450 with exponent 3; the trailing zero
  // is then stripped.
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  int exp10 = (*p == 'e') ? std::atoi(p + 1) : 0;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string text;
  if (negative) text += '-';
  // Scientific form is used when the integer part needs more digits than the precision, or the
  // value is below 0.0001. At precision 15, 1e15 gives 1E15, 0.0001 stays 0.0001 and 0.00001 gives
  // 1E-5.
  if (exp10 + 1 > precision || exp10 < -4) {
    text += digits[0];
    if (digits.size() > 1) {
      text += decimalSeparator;
      text.append(digits, 1, std::string::npos);
    }
    text += 'E';
    if (exp10 < 0) text += '-';
    text += std::to_string(exp10 < 0 ? -exp10 : exp10);
  } else if (exp10 >= 0) {
    size_t intDigits = static_cast<size_t>(exp10) + 1;
    // Stripped zeros of the integer part are put back: 1200 has digits 12 and intDigits 4, so two
    // zeros follow.
    if (digits.size() <= intDigits) {
      text += digits;
      text.append(intDigits - digits.size(), '0');
    } else {
      text.append(digits, 0, intDigits);
      text += decimalSeparator;
      text.append(digits, intDigits, std::string::npos);
    }
  } else {
    text += '0';
    text += decimalSeparator;
    text.append(static_cast<size_t>(-exp10 - 1), '0');
    text += digits;
  }
  return text;
}

// ---- Parsing ------------------------------------------------------------------

namespace {

inline bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

size_t SkipBlanks(std::string_view text, size_t i) noexcept {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result means 0.Digits times ten to the power PointPos, with no leading or trailing zeros in
// Digits. For 0.00125e2 the two zeros after the point move intDigits to -2, Digits becomes 125 and
// the exponent 2 brings PointPos to 0, which is 0.125. Blanks are allowed around the number but
// not inside it.
bool zkScanDecimalText(std::string_view text, char decimalSeparator, TzkDecimalText& out,
                       bool allowExponent) {
  size_t i = SkipBlanks(text, 0);
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int64_t intDigits = 0;
  bool seenSeparator = false;
  size_t mantissaDigits = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      ++mantissaDigits;
      // Leading zeros carry no value; they only move the point.
      if (digits.empty() && c == '0') {
        if (seenSeparator) --intDigits;
        continue;
      }
      digits += c;
      if (!seenSeparator) ++intDigits;
    } else if (c == decimalSeparator && !seenSeparator) {
      seenSeparator = true;
    } else {
      break;
    }
  }
  // At least one digit is required on either side of the separator: "5." and ".5" pass, "." and
  // "-" do not.
  if (mantissaDigits == 0) return false;
  int64_t exponent = 0;
  if (i < n && allowExponent && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool expNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      ++i;
    }
    size_t expDigits = 0;
    // The exponent stops growing once it reaches a million, so a long run of digits cannot
    // overflow it; the remaining digits are still consumed.
    for (; i < n && IsDigit(text[i]); ++i, ++expDigits)
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
    if (expDigits == 0) return false;
    if (expNegative) exponent = -exponent;
  }
  i = SkipBlanks(text, i);
  if (i != n) return false;

  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.Negative = negative;
  // Zero is reported as empty Digits with its sign kept, which lets the double parser return -0.0.
  if (digits.empty()) {
    out.Digits.clear();
    out.PointPos = 0;
    return true;
  }
  int64_t pointPos = intDigits + exponent;
  out.PointPos = static_cast<int32_t>(std::clamp<int64_t>(pointPos, -100000000, 100000000));
  out.Digits = std::move(digits);
  return true;
}

bool zkTryStrToFloat(std::string_view text, double& out, char decimalSeparator) {
  TzkDecimalText dec;
  if (!zkScanDecimalText(text, decimalSeparator, dec)) return false;
  if (dec.Digits.empty()) {
    out = dec.Negative ? -0.0 : 0.0;
    return true;
  }
  // Beyond these the value is certainly infinite or certainly below the
  // smallest denormal.
  if (dec.PointPos > 330) return false;
  if (dec.PointPos < -400) {
    out = dec.Negative ? -0.0 : 0.0;
    return true;
  }
  // from_chars accepts only '.' as the point, whatever the separator was, so the text is rebuilt:
  // "12,5" with a comma separator becomes 0.125e2.
  std::string normal;
  normal.reserve(dec.Digits.size() + 16);
  if (dec.Negative) normal += '-';
  normal += "0.";
  normal += dec.Digits;
  normal += 'e';
  normal += std::to_string(dec.PointPos);
  double value = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  // from_chars reports overflow and underflow with the same code and leaves value unset; the sign
  // of PointPos tells them apart.
  if (ec == std::errc::result_out_of_range) {
    if (dec.PointPos > 0) return false;
    out = dec.Negative ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || ptr != normal.data() + normal.size() || std::isinf(value)) return false;
  out = value;
  return true;
}

double zkStrToFloat(std::string_view text, char decimalSeparator) {
  double value;
  if (!zkTryStrToFloat(text, value, decimalSeparator)) throw EConvertError(zkFormat(SInvalidFloat, text));
  return value;
}

bool zkTryStrToInt64(std::string_view text, int64_t& out) {
  size_t i = SkipBlanks(text, 0);
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  uint64_t value = 0;
  size_t digits = 0;
  if (hex) {
    size_t significant = 0;
    for (; i < n && HexValue(text[i]) >= 0; ++i, ++digits) {
      // Leading zeros do not count towards the 16 hex digits that fit. A full pattern is taken as
      // two's complement, so $FFFFFFFFFFFFFFFF gives -1.
      if (value != 0 || HexValue(text[i]) != 0) ++significant;
      if (significant > 16) return false;
      value = (value << 4) | static_cast<uint64_t>(HexValue(text[i]));
    }
  } else {
    // The negative side reaches one further, so that -9223372036854775808 parses.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    for (; i < n && IsDigit(text[i]); ++i, ++digits) {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tested before multiplying, so value never passes limit: after 922337203685477580 a 7 is
      // accepted and an 8 is refused.
      if (value > (limit - d) / 10) return false;
      value = value * 10 + d;
    }
  }
  if (digits == 0) return false;
  i = SkipBlanks(text, i);
  if (i != n) return false;
  // Two's complement in unsigned arithmetic: no signed overflow anywhere.
  out = static_cast<int64_t>(negative ? 0 - value : value);
  return true;
}

int64_t zkStrToInt64(std::string_view text) {
  int64_t value;
  if (!zkTryStrToInt64(text, value)) throw EConvertError(zkFormat(SInvalidInteger, text));
  return value;
}

bool zkTryStrToInt32(std::string_view text, int32_t& out) {
  int64_t value;
  if (!zkTryStrToInt64(text, value)) return false;
  if (value >= INT32_MIN && value <= INT32_MAX) {
    out = static_cast<int32_t>(value);
    return true;
  }
  // A hex text of up to 8 significant digits is a 32-bit pattern; with a
  // minus sign the negated pattern must still be one.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The text has already parsed, so one of these characters can only be the hex prefix. $FFFFFFFF
  // therefore becomes -1, while decimal 4294967295 is refused.
  const size_t hexAt = text.find_first_of("$xX");
  if (hexAt == std::string_view::npos || magnitude > UINT32_MAX) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  return true;
}

int32_t zkStrToInt32(std::string_view text) {
  int32_t value;
  if (!zkTryStrToInt32(text, value)) throw EConvertError(zkFormat(SInvalidInteger, text));
  return value;
}

bool zkTryStrToCurr(std::string_view text, Currency& out, char decimalSeparator) {
  TzkDecimalText dec;
  if (!zkScanDecimalText(text, decimalSeparator, dec)) return false;
  if (dec.Digits.empty()) {
    out = Currency::FromRaw(0);
    return true;
  }
  // Digits of the value in ten-thousandths before the point.
  const int64_t whole = static_cast<int64_t>(dec.PointPos) + 4;
  // The first digit is not zero, so 20 or more digits exceed the 64-bit range; 19 digits still fit
  // the unsigned magnitude.
  if (whole > 19) return false;
  uint64_t magnitude = 0;
  int roundDigit = 0;
  bool sticky = false;
  if (whole >= 0) {
    for (int64_t k = 0; k < whole; ++k) {
      int d = k < static_cast<int64_t>(dec.Digits.size()) ? dec.Digits[static_cast<size_t>(k)] - '0' : 0;
      magnitude = magnitude * 10 + static_cast<uint64_t>(d);
    }
    size_t w = static_cast<size_t>(whole);
    if (w < dec.Digits.size()) {
      roundDigit = dec.Digits[w] - '0';
      sticky = w + 1 < dec.Digits.size();  // trailing zeros were stripped
    }
  } else {
    sticky = true;  // a non-zero value below the rounding digit: rounds to 0
  }
  // Ties go to the even ten-thousandth: 12.34565 gives magnitude 123456 with round digit 5 and
  // nothing after it, so it stays 12.3456, while 0.00015 becomes 0.0002.
  if (roundDigit > 5 || (roundDigit == 5 && (sticky || (magnitude & 1)))) ++magnitude;
  const uint64_t limit = dec.Negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  out = Currency::FromRaw(static_cast<int64_t>(dec.Negative ? 0 - magnitude : magnitude));
  return true;
}

// ---- Checked conversions --------------------------------------------------------

bool zkFloatFitsInt64(double value) noexcept {
  // The upper bound is exclusive because 2^63 is itself a double but not an int64_t. NaN fails
  // both comparisons and is refused.
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

int64_t zkTruncChecked(double value) {
  if (!zkFloatFitsInt64(value)) throw EInvalidOp(SInvalidOp);
  return static_cast<int64_t>(value);
}

int64_t zkRoundChecked(double value) {
  // Follows the current rounding mode; under the default one ties go to even, so 2.5 gives 2 and
  // 3.5 gives 4.
  double rounded = std::nearbyint(value);
  if (!zkFloatFitsInt64(rounded)) throw EInvalidOp(SInvalidOp);
  return static_cast<int64_t>(rounded);
}

double zkCheckFloatResult(double value) {
  if (std::isnan(value)) throw EInvalidOp(SInvalidOp);
  if (std::isinf(value)) throw EOverflow(SOverflow);
  return value;
}

float zkDoubleToSingleChecked(double value) {
  // Only finite values can overflow here; infinities and NaN pass through to the float.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) throw EOverflow(SOverflow);
  return static_cast<float>(value);
}

std::string zkFloatRangeText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  return zkFloatToStr(value);
}

// ---- Per-thread pseudo-random numbers -------------------------------------------

namespace {

struct TThreadRandom {
  std::mt19937_64 engine;
  bool seeded = false;
};

TThreadRandom& ThreadRandom() {
  thread_local TThreadRandom state;
  // The flag is set last, so if obtaining the seed throws, the next call tries again.
  if (!state.seeded) {
    uint64_t seed;
    zkRandomBytes(&seed, sizeof seed);
    state.engine.seed(seed);
    state.seeded = true;
  }
  return state;
}

}  // namespace

// Dropping 11 of the 64 bits leaves an integer that a double holds exactly, so the largest result
// is 1 - 2^-53 and rounding cannot reach 1.
double zkThreadRandom() {
  // 53 random bits: every double of the form k / 2^53, uniform in [0, 1).
  return static_cast<double>(ThreadRandom().engine() >> 11) * 0x1.0p-53;
}

void zkSeedThreadRandom(uint64_t seed) {
  // Affects the calling thread only. Going through ThreadRandom marks the state as seeded first,
  // so a later draw does not replace the given seed.
  TThreadRandom& state = ThreadRandom();
  state.engine.seed(seed);
}
