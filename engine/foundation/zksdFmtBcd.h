// Packed binary-coded decimals (BCD) and their conversions to and from
// currency, variants, text and doubles.
//
// TBcd is 34 bytes:
//   byte 0       precision: number of digits, 1..64
//   byte 1       bits 0-5 scale (digits after the point), bit 6 special,
//                bit 7 negative
//   bytes 2..33  the digits, two per byte, first digit in the high nibble,
//                most significant digit first
// A BCD field in a record holds the first (precision + 1) / 2 + 2 bytes.
//
// Two groups of routines:
// - the run-time BCD conversions (text, double, currency, compare), raising
//   EBcdException "%s is not a valid BCD value" and EBcdOverflowException
//   "BCD overflow";
// - the engine's routines for fields (rescale with loss flags, rounding of
//   currency to a precision and scale, field buffers), raising EzkBcdOverflow
//   with code 9985 and the text "BCD overflow".
// Nothing here keeps state; every routine may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zkllCurrency.h"
#include "zkllException.h"

class TzkVariant;

inline constexpr int zkMaxBcdPrecision = 64;
inline constexpr size_t zkBcdSize = 34;

struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};

  int Scale() const noexcept { return SignSpecialPlaces & 0x3F; }
  bool IsNegative() const noexcept { return (SignSpecialPlaces & 0x80) != 0; }
  bool IsSpecial() const noexcept { return (SignSpecialPlaces & 0x40) != 0; }
  // Digit i (0-based, most significant first), 0..9 for valid data.
  int Digit(int i) const noexcept {
    const uint8_t b = Fraction[i >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
  }
  void SetDigit(int i, int d) noexcept {
    uint8_t& b = Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (d & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (d << 4));
  }
};
static_assert(sizeof(TBcd) == zkBcdSize, "TBcd is the 34-byte stored layout");

// Bytes of a BCD field of a precision: (precision + 1) / 2 + 2.
constexpr size_t zkBcdFieldSize(int precision) noexcept {
  return static_cast<size_t>((precision + 1) / 2 + 2);
}

// Precision 1..64, scale <= precision and every digit 0..9.
bool zkIsValidBcd(const TBcd& bcd) noexcept;

// ---- Exceptions ---------------------------------------------------------------

// The run-time's BCD errors.
ZK_DECLARE_EXCEPTION(EBcdException, Exception);
ZK_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException);
inline constexpr const char* SBcdOverflow = "BCD overflow";
inline constexpr const char* SInvalidBcdValue = "%s is not a valid BCD value";

// The engine's BCD errors; the overflow carries code 9985.
ZK_DECLARE_ENGINE_EXCEPTION(EzkBcdException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBcdOverflow, EzkBcdException);
inline constexpr TzkErrorCode zkErrBcdOverflow = 9985;

// Loss flags of the rescaling routines.
inline constexpr int zkBcdLossOverflow = 1;    // a non-zero integer digit did not fit
inline constexpr int zkBcdLossTruncation = 2;  // a non-zero fraction digit was cut off

// ---- Run-time conversions ---------------------------------------------------------
//
// Text uses a decimal separator; the forms without one use the process
// default locale's.

// Digits from the most significant, without leading zeros, the separator
// where the integer part ends ("0" before it when no digit came yet); when
// 0 < scale < precision trailing zeros and then a trailing separator are
// removed; "-" for negative values (never for zero); "0" for an empty text,
// "0.0". Precision 0 or above 64 raises EBcdOverflowException.
std::string zkBcdToStr(const TBcd& bcd, char decimalSeparator);
std::string zkBcdToStr(const TBcd& bcd);

// Text of digits with an optional leading "-" and at most one separator.
// "" and "0" give zero with precision 8 and scale 2. More than 64 integer
// digits (leading zeros aside) is an overflow; fraction digits beyond 64
// digits in all are cut. Precision = the digits used, scale = those after the
// separator.
bool zkTryStrToBcd(std::string_view text, TBcd& out, char decimalSeparator);
bool zkTryStrToBcd(std::string_view text, TBcd& out);
// Raise EBcdException "%s is not a valid BCD value" / EBcdOverflowException.
TBcd zkStrToBcd(std::string_view text, char decimalSeparator);
TBcd zkStrToBcd(std::string_view text);

// Through the 15-significant-digit text of the value (expanded to fixed
// notation, so 1E20 converts). NaN and infinities raise EBcdException; more
// than 64 integer digits EBcdOverflowException.
TBcd zkDoubleToBcd(double value);
// The nearest double. An invalid BCD raises EBcdOverflowException.
double zkBcdToDouble(const TBcd& bcd);

// Exact currency (precision 32, scale 4).
TBcd zkCurrToBcd(Currency value);
// Exact integer (scale 0, precision = number of digits).
TBcd zkInt64ToBcd(int64_t value);
TBcd zkUInt64ToBcd(uint64_t value);
// The value rounded to four decimals (ties to even). False when it does not
// fit a currency or the BCD is invalid.
bool zkTryBcdToCurr(const TBcd& bcd, Currency& out) noexcept;
// Raises EBcdOverflowException when it does not fit.
Currency zkBcdToCurr(const TBcd& bcd);
// The value rounded to an integer (ties to even). False when it does not fit
// 64 bits or the BCD is invalid.
bool zkTryBcdToInt64(const TBcd& bcd, int64_t& out) noexcept;
// Whether every digit is zero (false for an invalid BCD).
bool zkBcdIsZero(const TBcd& bcd) noexcept;

// -1, 0 or 1 by numeric value (1.50 equals 1.5; -0 equals 0). Never raises:
// an invalid BCD (such as the all-zero bytes of a NULL field) counts as zero.
int zkBcdCompare(const TBcd& a, const TBcd& b) noexcept;
// The exact sum a + b: scale the larger of the two, precision the digits
// needed. More than 64 digits raises EzkBcdOverflow (code 9985); an invalid
// operand raises EBcdOverflowException.
TBcd zkBcdAdd(const TBcd& a, const TBcd& b);
// The same over two BCD field buffers of `length` bytes each.
int zkBcdCompareBuffers(const void* a, const void* b, size_t length) noexcept;
// A TBcd from the first `length` bytes of a field buffer (the rest zero).
TBcd zkBcdFromBuffer(const void* buffer, size_t length) noexcept;

// ---- Engine routines -----------------------------------------------------------

// The variant as a BCD (the variant conversion).
void zkVariantToBcd(const TzkVariant& value, TBcd& out);
// A BCD variant as it is; integers, currency, decimals and number texts
// exactly; other values read as a double, formatted with scale + 1 decimals
// and converted from that text.
void zkVariantToBcdScaled(const TzkVariant& value, int scale, TBcd& out);
// The variant as currency, rounded to `scale` decimals (ties to even; a
// scale of 4 or more keeps it), then checked to have fewer than
// 10^(precision - scale) in its integer part, for negative values too.
// precision - scale < 1 and every failed check raise EzkBcdOverflow.
Currency zkRoundCurrency(const TzkVariant& value, int precision, int scale);
// The variant stored into a BCD field buffer of `length` bytes: a buffer
// shorter than the field size raises EzkBcdOverflow; the value is rescaled
// accepting truncation and raising on overflow. The buffer is written only
// when the conversion succeeds.
void zkVariantToBcdBuffer(const TzkVariant& value, int precision, int scale, void* buffer, size_t length);

// Currency as a BCD of the precision and scale; returns the loss flags.
int zkCurrencyToBcd(Currency value, TBcd& out, int precision, int scale);
// As zkCurrencyToBcd, raising EzkBcdOverflow for flags outside `allowedLosses`.
void zkCurrencyToBcdChecked(int precision, int scale, int allowedLosses, TBcd& out, Currency value);
// Re-aligns the digits of `source` into precision and scale (no rounding);
// returns the loss flags. An invalid source or target precision/scale raises
// EzkBcdOverflow.
int zkRescaleBcd(const TBcd& source, TBcd& out, int precision, int scale);
void zkRescaleBcdChecked(const TBcd& source, int precision, int scale, TBcd& out, int allowedLosses);
