/*
 * Converts between a double and the 10-byte stored extended value by taking the bit fields apart
 * and rebuilding them. Both directions use the little-endian helpers, with the mantissa at offset
 * 0 and the sign and exponent word at offset 8, and keep no state.
 */
#include "zkllTypes.h"

#include <cmath>
#include <limits>

void zkDoubleToExtended(double value, uint8_t out[zkExtendedSize]) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 63) << 15);
  const int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  uint64_t mantissa;
  uint16_t exp80;
  if (exp == 0x7FF) {  // infinity or NaN
    exp80 = 0x7FFF;
    mantissa = (uint64_t{1} << 63) | (frac << 11);
  } else if (exp == 0) {
    if (frac == 0) {  // signed zero
      exp80 = 0;
      mantissa = 0;
    } else {  // subnormal double: normalise, the extended range holds it
      int shift = 0;
      while ((frac & (uint64_t{1} << 52)) == 0) {
        frac <<= 1;
        ++shift;
      }
      // The smallest subnormal has frac 1 and needs 52 shifts: 1 - 1023 - 52 + 16383 = 15309, the
      // biased form of 2^-1074.
      exp80 = static_cast<uint16_t>(1 - 1023 - shift + 16383);
      mantissa = frac << 11;
    }
  } else {
    exp80 = static_cast<uint16_t>(exp - 1023 + 16383);
    mantissa = (uint64_t{1} << 63) | (frac << 11);
  }
  zkStoreLE64(out, mantissa);
  zkStoreLE16(out + 8, static_cast<uint16_t>(sign | exp80));
}

double zkExtendedToDouble(const uint8_t in[zkExtendedSize]) noexcept {
  const uint64_t mantissa = zkLoadLE64(in);
  const uint16_t se = zkLoadLE16(in + 8);
  const bool negative = (se & 0x8000) != 0;
  const int exp = se & 0x7FFF;
  double result;
  if (exp == 0x7FFF) {
    // The shift drops the explicit integer bit, so the fraction alone separates NaN from infinity.
    // A NaN's payload is not kept.
    const bool nan = (mantissa << 1) != 0;
    result = nan ? std::numeric_limits<double>::quiet_NaN()
                 : std::numeric_limits<double>::infinity();
  } else if (mantissa == 0) {
    result = 0.0;
  } else {
    // ldexp rounds once, to nearest, from the exact 64-bit mantissa value
    // converted in two halves (each exact in a double).
    const double hi = static_cast<double>(mantissa >> 11);
    const double lo = static_cast<double>(mantissa & 0x7FF);
    // The mantissa counts units of 2^-63: for 1.0, exp is 16383, e is -63, and hi = 2^52 is scaled
    // by 2^-52.
    const int e = exp - 16383 - 63;
    result = std::ldexp(hi, e + 11) + std::ldexp(lo, e);
  }
  return negative ? -result : result;
}
