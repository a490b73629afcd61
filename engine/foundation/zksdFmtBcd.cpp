/*
 * Converts packed decimals to and from text, doubles, integers, currency and variants, and also
 * compares, adds and rescales them. Digits are stored most significant first, so the decimal point
 * falls at index precision minus scale, and much of the code here is built on that index. Text is
 * the common route: doubles, and variants without an exact form, are printed in fixed notation and
 * then parsed. Engine routines report a misfit with EzkBcdOverflow, while run-time conversions
 * raise the EBcdException family or return false. Writing a variant to a field first makes a BCD,
 * then rescales it, then copies the bytes.
 */
#include "zksdFmtBcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zkllFormat.h"
#include "zkllNumConvert.h"
#include "zkllVariant.h"

namespace {

// The digits of a valid BCD as text: the integer part without leading
// zeros, the fraction part as stored (trailing zeros kept).
struct TDigits {
  bool Negative = false;
  std::string IntPart;
  std::string FracPart;
};

bool Extract(const TBcd& bcd, TDigits& out) {
  if (!zkIsValidBcd(bcd)) return false;
  const int precision = bcd.Precision;
  // The first precision - scale digits belong to the integer part. Digits 00150 with scale 2 give
  // "1" and "50"; a value below one leaves IntPart empty.
  const int intCount = precision - bcd.Scale();
  out.IntPart.clear();
  out.FracPart.clear();
  for (int i = 0; i < precision; ++i) {
    const char c = static_cast<char>('0' + bcd.Digit(i));
    if (i < intCount) {
      if (!out.IntPart.empty() || c != '0') out.IntPart += c;
    } else {
      out.FracPart += c;
    }
  }
  // The sign bit is taken over even when the digits are all zero, so a caller can see a negative
  // zero.
  out.Negative = bcd.IsNegative();
  return true;
}

// A BCD of the given digits (1..64 of them) with `scale` after the point.
TBcd FromDigits(bool negative, std::string_view digits, int scale) {
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(digits.size());
  bcd.SignSpecialPlaces = static_cast<uint8_t>(scale | (negative ? 0x80 : 0));
  for (size_t i = 0; i < digits.size(); ++i) bcd.SetDigit(static_cast<int>(i), digits[i] - '0');
  return bcd;
}

// A zero still needs a precision of at least 1, since zkIsValidBcd refuses precision 0. The digits
// are already zero from the default initializers.
TBcd Zero82() {
  TBcd bcd;
  bcd.Precision = 8;
  bcd.SignSpecialPlaces = 2;
  return bcd;
}

enum class TParse { Ok, Invalid, Overflow };

TParse ParseBcdText(std::string_view text, char sep, TBcd& out) {
  if (text.empty() || text == "0") {
    out = Zero82();
    return TParse::Ok;
  }
  bool negative = false;
  std::string_view rest = text;
  // The text is known not to be empty here, so front() may be read. A lone "-" leaves `rest` empty
  // and is refused below.
  if (rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  size_t sepPos = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c >= '0' && c <= '9') continue;
    if (c == sep && sepPos == std::string_view::npos) {
      sepPos = i;
      continue;
    }
    return TParse::Invalid;  // another "-", a second separator, anything else
  }
  std::string_view intPart = rest.substr(0, std::min(sepPos, rest.size()));
  std::string_view fracPart = sepPos == std::string_view::npos ? std::string_view() : rest.substr(sepPos + 1);
  // This test must come before the leading zeros are stripped: "-" and "." have no digits and are
  // invalid, while "000" is a valid zero that also ends up with two empty parts.
  if (intPart.empty() && fracPart.empty()) return TParse::Invalid;
  while (!intPart.empty() && intPart.front() == '0') intPart.remove_prefix(1);
  if (intPart.size() > static_cast<size_t>(zkMaxBcdPrecision)) return TParse::Overflow;
  // Integer digits have priority for the 64 places. With 60 of them, a fraction of 10 digits is
  // cut to 4, without rounding.
  fracPart = fracPart.substr(0, static_cast<size_t>(zkMaxBcdPrecision) - intPart.size());
  // Texts such as "000", "-0" and "0." get here and yield the plain zero, without a sign.
  if (intPart.empty() && fracPart.empty()) {
    out = Zero82();
    return TParse::Ok;
  }
  std::string digits;
  digits.reserve(intPart.size() + fracPart.size());
  digits.append(intPart);
  digits.append(fracPart);
  // "-012.50" arrives here as the digits 1250 with scale 2 and the sign set, so precision is 4.
  out = FromDigits(negative, digits, static_cast<int>(fracPart.size()));
  return TParse::Ok;
}

// The 15-significant-digit form of a finite double in fixed notation.
std::string FixedText15(double value) {
  char buf[64];
  // One digit before the point and 14 after it make 15 significant digits.
  std::snprintf(buf, sizeof buf, "%.14e", value);
  const char* p = buf;
  std::string text;
  if (*p == '-') {
    text += '-';
    ++p;
  }
  std::string digits;
  // Collecting just the digits skips the decimal point, whatever character the C locale uses for
  // it.
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  const int exp10 = (*p == 'e') ? std::atoi(p + 1) : 0;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent tells how many digits stand before the point. 1.5e3 has digits 15 and needs four
  // integer places, giving "1500"; 1.2345e3 is split after four digits into "1234.5".
  if (exp10 >= 0) {
    const size_t intDigits = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= intDigits) {
      text += digits;
      text.append(intDigits - digits.size(), '0');
    } else {
      text.append(digits, 0, intDigits);
      text += '.';
      text.append(digits, intDigits, std::string::npos);
    }
  } else {
    // For a negative exponent, zeros fill the places before the first digit: 1.5e-3 gives "0.",
    // two zeros and "15", so "0.0015".
    text += "0.";
    text.append(static_cast<size_t>(-exp10 - 1), '0');
    text += digits;
  }
  return text;
}

[[noreturn]] void RaiseEngineOverflow() { throw EzkBcdOverflow(zkErrBcdOverflow, SBcdOverflow); }

char DefaultSeparator() { return zkDefaultFormatSettings().DecimalSeparator; }

}  // namespace

bool zkIsValidBcd(const TBcd& bcd) noexcept {
  // Precision and scale are checked before the digit loop, which keeps Digit inside the 32-byte
  // array. A zero-filled TBcd fails here because its precision is 0.
  if (bcd.Precision < 1 || bcd.Precision > zkMaxBcdPrecision || bcd.Scale() > bcd.Precision) return false;
  for (int i = 0; i < bcd.Precision; ++i)
    if (bcd.Digit(i) > 9) return false;
  return true;
}

// ---- Run-time conversions ---------------------------------------------------------

std::string zkBcdToStr(const TBcd& bcd, char decimalSeparator) {
  const int precision = bcd.Precision;
  if (precision < 1 || precision > zkMaxBcdPrecision || bcd.Scale() > precision)
    throw EBcdOverflowException(SBcdOverflow);
  const int scale = bcd.Scale();
  const int intCount = precision - scale;
  std::string text;
  bool anyDigit = false;
  bool allZero = true;
  // Without integer digits the loop does not add the separator, so the leading "0" and separator
  // are put in beforehand.
  if (intCount == 0) {
    text += '0';
    text += decimalSeparator;
  }
  for (int i = 0; i < precision; ++i) {
    // Reached at the first fraction digit. With scale 0 the index never gets this far and no
    // separator is written.
    if (i == intCount && intCount > 0) {
      if (!anyDigit) text += '0';
      text += decimalSeparator;
    }
    const int d = bcd.Digit(i);
    if (d > 9) throw EBcdOverflowException(SBcdOverflow);
    if (d != 0) allZero = false;
    if (i < intCount && !anyDigit && d == 0) continue;  // leading zero
    text += static_cast<char>('0' + d);
    anyDigit = true;
  }
  // Trimming is limited to values with both parts. With scale 0 the trailing zeros are integer
  // digits, and 100 must not become 1; with scale equal to precision they are kept, so digits 50
  // with scale 2 print as "0.50".
  if (scale > 0 && scale < precision) {
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (text.size() > 1 && text.back() == decimalSeparator) text.pop_back();
  }
  // A zero prints as "0" and never shows a sign, whatever its sign bit says.
  const char zeroPoint[] = {'0', decimalSeparator, '0'};
  if (text.empty() || text == "0" || text == std::string_view(zeroPoint, sizeof zeroPoint)) return std::string(1, '0');
  // allZero covers zeros that the test above does not match, such as "0.00" from two digits with
  // scale 2, so that they get no minus sign.
  if (!bcd.IsNegative() || allZero) return text;
  std::string signedText;
  signedText.reserve(text.size() + 1);
  signedText += '-';
  signedText += text;
  return signedText;
}

std::string zkBcdToStr(const TBcd& bcd) { return zkBcdToStr(bcd, DefaultSeparator()); }

bool zkTryStrToBcd(std::string_view text, TBcd& out, char decimalSeparator) {
  TBcd result;
  // Parsing goes into a local value, so `out` keeps its old content on failure.
  if (ParseBcdText(text, decimalSeparator, result) != TParse::Ok) return false;
  out = result;
  return true;
}

bool zkTryStrToBcd(std::string_view text, TBcd& out) { return zkTryStrToBcd(text, out, DefaultSeparator()); }

TBcd zkStrToBcd(std::string_view text, char decimalSeparator) {
  TBcd result;
  switch (ParseBcdText(text, decimalSeparator, result)) {
    case TParse::Ok:
      return result;
    case TParse::Overflow:
      throw EBcdOverflowException(SBcdOverflow);
    default:
      throw EBcdException(zkFormat(SInvalidBcdValue, text));
  }
}

TBcd zkStrToBcd(std::string_view text) { return zkStrToBcd(text, DefaultSeparator()); }

TBcd zkDoubleToBcd(double value) {
  // FixedText15 finds no digits in the printed form of an infinity or NaN and would return "0", so
  // without this check such values would silently become zero.
  if (!std::isfinite(value)) throw EBcdException(zkFormat(SInvalidBcdValue, zkFloatToStr(value)));
  return zkStrToBcd(FixedText15(value), '.');
}

double zkBcdToDouble(const TBcd& bcd) {
  // Both steps use "." explicitly, which keeps the result independent of the process locale.
  return zkStrToFloat(zkBcdToStr(bcd, '.'), '.');
}

TBcd zkCurrToBcd(Currency value) {
  const bool negative = value.Raw < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
  // counterpart does not fit int64_t.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value.Raw) : static_cast<uint64_t>(value.Raw);
  char digits[32];
  // All 32 places are filled from the right, including leading zeros, which fixes the precision at
  // 32. A raw value of 12345 ends in 12345 and reads as 1.2345 with scale 4.
  for (int i = 31; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  return FromDigits(negative && value.Raw != 0, std::string_view(digits, 32), 4);
}

TBcd zkUInt64ToBcd(uint64_t value) {
  std::string digits = std::to_string(value);
  return FromDigits(false, digits, 0);
}

TBcd zkInt64ToBcd(int64_t value) {
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  TBcd bcd = zkUInt64ToBcd(magnitude);
  // The sign is added afterwards; a negative input has a non-zero magnitude, so no negative zero
  // arises.
  if (negative) bcd.SignSpecialPlaces |= 0x80;
  return bcd;
}

bool zkTryBcdToCurr(const TBcd& bcd, Currency& out) noexcept {
  TDigits d;
  try {
    if (!Extract(bcd, d)) return false;
    std::string text = d.Negative ? "-" : "";
    text += d.IntPart.empty() ? "0" : d.IntPart;
    // The whole fraction is passed on, leaving the reduction to four decimals to zkTryStrToCurr.
    if (!d.FracPart.empty()) text += "." + d.FracPart;
    return zkTryStrToCurr(text, out, '.');
  } catch (...) {
    return false;  // only an allocation failure can get here
  }
}

Currency zkBcdToCurr(const TBcd& bcd) {
  Currency value;
  if (!zkTryBcdToCurr(bcd, value)) throw EBcdOverflowException(SBcdOverflow);
  return value;
}

bool zkTryBcdToInt64(const TBcd& bcd, int64_t& out) noexcept {
  TDigits d;
  try {
    // Extract builds strings and may run out of memory; the exception must be caught because this
    // function is noexcept.
    if (!Extract(bcd, d)) return false;
  } catch (...) {
    return false;
  }
  // Nineteen digits are at most 9999999999999999999, which fits uint64_t, so the sum below cannot
  // wrap. The signed range is checked after rounding.
  if (d.IntPart.size() > 19) return false;
  uint64_t magnitude = 0;
  for (char c : d.IntPart) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (!d.FracPart.empty()) {
    const int first = d.FracPart[0] - '0';
    const bool sticky = d.FracPart.find_first_not_of('0', 1) != std::string::npos;
    // Rounds half to even, where `sticky` means that something non-zero follows the first fraction
    // digit. 2.5 stays 2, 3.5 becomes 4, and 2.51 becomes 3 because it lies above the tie.
    if (first > 5 || (first == 5 && (sticky || (magnitude & 1)))) {
      if (magnitude == UINT64_MAX) return false;
      ++magnitude;
    }
  }
  // The negative range reaches one further, so -9223372036854775808 is accepted while its positive
  // counterpart is refused.
  const uint64_t limit = d.Negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  out = static_cast<int64_t>(d.Negative ? 0 - magnitude : magnitude);
  return true;
}

bool zkBcdIsZero(const TBcd& bcd) noexcept {
  // An invalid BCD is not reported as zero here, although zkBcdCompare treats it as one.
  if (!zkIsValidBcd(bcd)) return false;
  for (int i = 0; i < bcd.Precision; ++i)
    if (bcd.Digit(i) != 0) return false;
  return true;
}

int zkBcdCompare(const TBcd& a, const TBcd& b) noexcept {
  // Both values are read as (sign, integer digits, fraction digits) without
  // allocation; an invalid BCD reads as zero.
  struct TView {
    const TBcd* bcd;
    int firstInt;  // first non-zero integer digit
    int intEnd;    // precision - scale
    int fracEnd;   // last non-zero fraction digit + 1
    bool negative;
    bool zero;
  };
  auto view = [](const TBcd& x) {
    TView v{&x, 0, 0, 0, false, true};
    // The initial view describes a zero with no digits, so the comparison below never reads digits
    // of an invalid BCD.
    if (!zkIsValidBcd(x)) return v;
    v.intEnd = x.Precision - x.Scale();
    v.firstInt = 0;
    while (v.firstInt < v.intEnd && x.Digit(v.firstInt) == 0) ++v.firstInt;
    v.fracEnd = x.Precision;
    while (v.fracEnd > v.intEnd && x.Digit(v.fracEnd - 1) == 0) --v.fracEnd;
    v.zero = v.firstInt == v.intEnd && v.fracEnd == v.intEnd;
    // Dropping the sign of a zero makes -0 equal to 0 in the sign test that follows.
    v.negative = x.IsNegative() && !v.zero;
    return v;
  };
  const TView va = view(a), vb = view(b);
  if (va.negative != vb.negative) return va.negative ? -1 : 1;
  if (va.zero && vb.zero) return 0;
  // Magnitude comparison; the sign flips it for negative values.
  int cmp = 0;
  const int intLenA = va.intEnd - va.firstInt, intLenB = vb.intEnd - vb.firstInt;
  // Leading zeros are already skipped, so the longer integer part is the larger: 0100 has three
  // digits against two for 99.
  if (intLenA != intLenB) {
    cmp = intLenA < intLenB ? -1 : 1;
  } else {
    for (int k = 0; k < intLenA && cmp == 0; ++k) {
      const int da = a.Digit(va.firstInt + k), db = b.Digit(vb.firstInt + k);
      if (da != db) cmp = da < db ? -1 : 1;
    }
    const int fracLenA = va.fracEnd - va.intEnd, fracLenB = vb.fracEnd - vb.intEnd;
    for (int k = 0; cmp == 0 && k < std::max(fracLenA, fracLenB); ++k) {
      // A missing fraction digit counts as 0. Comparing 1.5 with 1.52 finds 5 against 5, then 0
      // against 2, so the first is smaller.
      const int da = k < fracLenA ? a.Digit(va.intEnd + k) : 0;
      const int db = k < fracLenB ? b.Digit(vb.intEnd + k) : 0;
      if (da != db) cmp = da < db ? -1 : 1;
    }
  }
  return va.negative ? -cmp : cmp;
}

TBcd zkBcdFromBuffer(const void* buffer, size_t length) noexcept {
  TBcd bcd;
  // A shorter field leaves the remaining bytes at their initial zero, and bytes beyond the size of
  // a TBcd are ignored.
  std::memcpy(&bcd, buffer, std::min(length, zkBcdSize));
  return bcd;
}

int zkBcdCompareBuffers(const void* a, const void* b, size_t length) noexcept {
  return zkBcdCompare(zkBcdFromBuffer(a, length), zkBcdFromBuffer(b, length));
}

// ---- Engine routines -----------------------------------------------------------

void zkVariantToBcd(const TzkVariant& value, TBcd& out) { out = value.AsBcd(); }

void zkVariantToBcdScaled(const TzkVariant& value, int scale, TBcd& out) {
  const TVarType type = value.VarType();
  // A BCD is handed over with its own precision and scale; the `scale` argument matters just for
  // the route through a double at the end.
  if (type == varFMTBcd) {
    out = value.BcdValue();
    return;
  }
  // Exact kinds stay exact: reading them through a double would lose digits
  // (a currency of 15 integer digits, a 64-bit integer above 2^53).
  if (value.IsInteger() || type == varCurrency || type == varDecimal) {
    out = value.AsBcd();
    return;
  }
  if (type == varString || type == varOleStr) {
    TBcd exact;
    const std::string text = value.AsAnsiString();
    // Text is read with the default locale's separator. If that fails, it goes on to the double
    // conversion below instead of being refused at once.
    if (zkTryStrToBcd(text, exact)) {
      out = exact;
      return;
    }
  }
  const double d = value.AsDouble();
  // One decimal more than the target is kept, so the formatting rounds one place beyond it. With
  // scale 2 the format is "%19.3f": 1.2399 becomes 1.240, while 1.239 stays and is cut to 1.23 if
  // a rescale to two decimals follows. The clamp keeps the number of decimals within 1..64.
  const int decimals = std::clamp(scale, 0, zkMaxBcdPrecision - 1) + 1;
  std::string text = zkFormat("%19." + std::to_string(decimals) + "f", d);
  // The width of 19 pads short numbers with spaces, which the BCD parser would refuse.
  const size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  out = zkStrToBcd(text, '.');
}

Currency zkRoundCurrency(const TzkVariant& value, int precision, int scale) {
  int64_t raw = value.AsCurrency().Raw;
  if (scale < 0) RaiseEngineOverflow();
  if (scale < 4) {
    static constexpr int64_t kDivisors[4] = {10000, 1000, 100, 10};
    const int64_t div = kDivisors[scale];
    int64_t q = raw / div;
    const int64_t r = raw % div;  // same sign as raw
    const int64_t twice = 2 * (r < 0 ? -r : r);
    // Rounds half to even. For scale 2, raw 12350 gives q = 123 and r = 50, a tie with odd q, so q
    // becomes 124 and the value 1.2400; raw 12250 has an even q and goes down to 1.2200.
    if (twice > div || (twice == div && (q & 1))) q += raw < 0 ? -1 : 1;
    // Rounding away from zero near the ends of the range can make q * div overflow, so this is
    // checked before multiplying.
    if (q > INT64_MAX / div || q < INT64_MIN / div) RaiseEngineOverflow();
    raw = q * div;
  }
  const int intDigits = precision - scale;
  if (intDigits < 1) RaiseEngineOverflow();
  // The limit is a power of ten that must fit int64_t, which holds up to 10^18. With more integer
  // digits no check is needed, as a 64-bit raw value divided by the currency scale stays below
  // that.
  if (intDigits < 19) {
    int64_t limit = 1;
    for (int i = 0; i < intDigits; ++i) limit *= 10;
    const int64_t whole = raw / zkCurrencyScale;  // toward zero
    // Checking after the rounding catches a carry into a new digit: 9.996 with precision 3 and
    // scale 2 becomes 10.00, which no longer fits one integer digit.
    if (whole >= limit || whole <= -limit) RaiseEngineOverflow();
  }
  return Currency::FromRaw(raw);
}

void zkVariantToBcdBuffer(const TzkVariant& value, int precision, int scale, void* buffer, size_t length) {
  // The length must cover the two header bytes and the packed digits: precision 20 needs 12 bytes.
  if (precision < 1 || precision > zkMaxBcdPrecision || length < zkBcdFieldSize(precision)) RaiseEngineOverflow();
  TBcd scaled;
  zkVariantToBcdScaled(value, scale, scaled);
  TBcd target;
  // This may throw, so it works on a local value and the caller's buffer is written afterwards.
  zkRescaleBcdChecked(scaled, precision, scale, target, zkBcdLossTruncation);
  const size_t copied = std::min(length, zkBcdSize);
  std::memcpy(buffer, &target, copied);
  // Bytes of the buffer beyond the 34 of a TBcd are cleared, so no old content remains there.
  if (length > copied) std::memset(static_cast<uint8_t*>(buffer) + copied, 0, length - copied);
}

int zkCurrencyToBcd(Currency value, TBcd& out, int precision, int scale) {
  return zkRescaleBcd(zkCurrToBcd(value), out, precision, scale);
}

void zkCurrencyToBcdChecked(int precision, int scale, int allowedLosses, TBcd& out, Currency value) {
  TBcd result;
  // The mask leaves the losses the caller did not accept; one of them is enough to raise, and
  // `out` is then not touched.
  if (zkCurrencyToBcd(value, result, precision, scale) & ~allowedLosses) RaiseEngineOverflow();
  out = result;
}

int zkRescaleBcd(const TBcd& source, TBcd& out, int precision, int scale) {
  if (!zkIsValidBcd(source) || precision < 1 || precision > zkMaxBcdPrecision || scale < 0 || scale > precision)
    RaiseEngineOverflow();
  TBcd target;
  target.Precision = static_cast<uint8_t>(precision);
  // 0xC0 carries over the sign and special bits of the source, and the low bits take the new
  // scale.
  target.SignSpecialPlaces = static_cast<uint8_t>((source.SignSpecialPlaces & 0xC0) | scale);
  const int p = source.Precision, s = source.Scale();
  // The shift lines up the decimal points. Moving 12.34 to precision 6 and scale 3 changes two
  // integer places to three, so the digits move right by one and become 012340.
  const int shift = (precision - scale) - (p - s);
  int flags = 0;
  for (int i = 0; i < p; ++i) {
    const int d = source.Digit(i);
    const int e = shift + i;
    if (e < 0) {
      // Dropped zeros are no loss, so the leading zeros of a 32-digit currency value can go
      // without raising a flag.
      if (d != 0) flags |= zkBcdLossOverflow;
    } else if (e >= precision) {
      if (d != 0) flags |= zkBcdLossTruncation;
    } else {
      target.SetDigit(e, d);
    }
  }
  // `out` is written even when flags are set, and last, so `source` and `out` may be the same
  // object.
  out = target;
  return flags;
}

void zkRescaleBcdChecked(const TBcd& source, int precision, int scale, TBcd& out, int allowedLosses) {
  TBcd result;
  if (zkRescaleBcd(source, result, precision, scale) & ~allowedLosses) RaiseEngineOverflow();
  out = result;
}

// ---- Addition --------------------------------------------------------------------

namespace {

// Magnitude digits aligned on a common scale, least significant first.
std::vector<int> AlignedDigits(const TBcd& bcd, int scale, int width) {
  std::vector<int> digits(static_cast<size_t>(width), 0);
  const int shift = scale - bcd.Scale();
  for (int i = 0; i < bcd.Precision; ++i) {
    // Index 0 is the lowest place of the common scale. 12.5 on scale 2 is shifted by one and
    // stored as 0, 5, 2, 1. `width` must cover the integer digits plus `scale`, or the index would
    // leave the vector.
    const int position = (bcd.Precision - 1 - i) + shift;  // from the least significant
    digits[static_cast<size_t>(position)] = bcd.Digit(i);
  }
  return digits;
}

// -1, 0, 1 comparing two magnitudes of equal width.
int CompareMagnitudes(const std::vector<int>& a, const std::vector<int>& b) {
  // Runs from the highest index down, because the most significant digit is stored last.
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

TBcd zkBcdAdd(const TBcd& a, const TBcd& b) {
  if (!zkIsValidBcd(a) || !zkIsValidBcd(b)) throw EBcdOverflowException(SBcdOverflow);
  const int scale = std::max(a.Scale(), b.Scale());
  const int intDigits = std::max(a.Precision - a.Scale(), b.Precision - b.Scale());
  const int width = intDigits + scale + 1;  // one more for a carry
  std::vector<int> x = AlignedDigits(a, scale, width);
  std::vector<int> y = AlignedDigits(b, scale, width);
  bool negative = a.IsNegative();
  std::vector<int> r(static_cast<size_t>(width), 0);
  if (a.IsNegative() == b.IsNegative()) {
    int carry = 0;
    for (int i = 0; i < width; ++i) {
      const int d = x[static_cast<size_t>(i)] + y[static_cast<size_t>(i)] + carry;
      r[static_cast<size_t>(i)] = d % 10;
      carry = d / 10;
    }
  } else {
    // The smaller magnitude is subtracted from the larger, so no borrow is left at the end, and
    // the result takes the sign of the larger operand.
    if (CompareMagnitudes(x, y) < 0) {
      std::swap(x, y);
      negative = b.IsNegative();
    }
    int borrow = 0;
    for (int i = 0; i < width; ++i) {
      int d = x[static_cast<size_t>(i)] - y[static_cast<size_t>(i)] - borrow;
      borrow = d < 0 ? 1 : 0;
      if (d < 0) d += 10;
      r[static_cast<size_t>(i)] = d;
    }
  }
  // Digits needed: the integer digits without leading zeros (at least one), and the scale.
  int top = width - 1;
  while (top > scale && r[static_cast<size_t>(top)] == 0) --top;
  // The search for the top digit stops at index `scale`, the units place, so 0.5 + 0.25 keeps its
  // integer zero and gives the digits 075 with precision 3.
  const int precision = top + 1;
  if (precision > zkMaxBcdPrecision) throw EzkBcdOverflow(zkErrBcdOverflow, SBcdOverflow);
  TBcd out;
  out.Precision = static_cast<uint8_t>(precision);
  bool zero = true;
  for (int i = 0; i < precision; ++i) {
    // The sum is held lowest digit first and has to be reversed for the BCD.
    const int d = r[static_cast<size_t>(precision - 1 - i)];
    if (d != 0) zero = false;
    out.SetDigit(i, d);
  }
  // Opposite values such as -1.5 and 1.5 cancel to zero, which must not keep the minus sign.
  out.SignSpecialPlaces = static_cast<uint8_t>(scale | ((negative && !zero) ? 0x80 : 0));
  return out;
}
