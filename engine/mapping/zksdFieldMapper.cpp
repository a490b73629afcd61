#include "zksdFieldMapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "zkllCurrency.h"
#include "zkllDateUtils.h"
#include "zkllNumConvert.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartupInternal.h"

namespace {

using TClass = TzkBaseFieldMapper::TClass;
using uint128 = unsigned __int128;

constexpr TzkErrorCode kNoFit = zkErrInvalidFieldTransformation;
constexpr int64_t kMaxCurrencyWhole = 922337203685477;  // the largest whole Currency value

// ---- Field sizes ------------------------------------------------------------------

// Bytes a value of the type occupies (strings and byte arrays: 0, sized by
// their units).
int32_t FixedSize(TzkFieldType type) noexcept {
  switch (type) {
    case zktBoolean:
    case zktChar:
    case zktByte:
    case zktInt8:
      return 1;
    case zktWideChar:
    case zktWord16:
    case zktInt16:
      return 2;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
    case zktInt32:
    case zktSingle:
    case zktDate:
    case zktTime:
      return 4;
    case zktInt64:
    case zktDouble:
    case zktCurrency:
    case zktBCD:
    case zktDateTime:
      return 8;
    case zktExtended:
      return 10;
    default:
      return 0;
  }
}

// ---- The converter --------------------------------------------------------------

// What a routine knows: the pair, the target's facts, the mode and the
// target locale's format settings (text routines).
struct TConv {
  TzkFieldType sourceType = zktBoolean;
  int32_t sourceSize = 0;
  TzkMapperTargetFacts target;
  bool bestFit = false;
  const TzkFormatSettings* fs = nullptr;
};

using TRoutine = TzkErrorCode (*)(const TConv& c, const uint8_t* source, uint8_t* target);

// One routine bound to the facts it needs. Its class identity is the mapper
// class that chose it.
class TzkRoutineMapper final : public TzkBaseFieldMapper {
 public:
  TzkRoutineMapper(const TClass& cls, TRoutine routine, const TConv& conv)
      : cls_(cls), routine_(routine), conv_(conv) {}
  const TzkClassInfo& ClassInfo() const noexcept override { return cls_; }
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override {
    return routine_(conv_, source, target);
  }

 private:
  const TClass& cls_;
  TRoutine routine_;
  TConv conv_;
};

// ---- Reading sources --------------------------------------------------------------

int64_t ReadInteger(TzkFieldType type, const uint8_t* p) noexcept {
  switch (type) {
    case zktBoolean:
    case zktByte:
      return p[0];
    case zktInt8:
      return static_cast<int8_t>(p[0]);
    case zktWord16:
      return zkLoadLE16(p);
    case zktInt16:
      return zkLoadLEInt16(p);
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      return zkLoadLE32(p);
    case zktInt32:
      return zkLoadLEInt32(p);
    case zktInt64:
      return zkLoadLEInt64(p);
    default:
      return 0;
  }
}

// The magnitudes a narrowing float conversion accepts. They are the
// conversion rule's own round figures, not the target type's true limits
// (FLT_MAX is 3.4028235E38, the smallest Single 1.4E-45): 3.4E38 is the
// largest Single a checked conversion stores, and a non-zero value below
// 1.5E-45 (Single) or 5E-324 (Double) is refused.
constexpr double kSingleLargest = 3.4E38;
constexpr double kSingleSmallest = 1.5E-45;
constexpr double kDoubleLargest = 1.7E308;
// 5E-324 lies between the smallest double (2^-1074) and the next one, so no
// double holds it; an Extended is compared with it scaled by 2^1074.
constexpr double kDoubleSmallestIn2p1074 = 5E-300 / 0x1p-1074 * 1E-24;

// True when the 80-bit Extended at p is non-zero and below 5E-324 in
// magnitude, judged on its own 64-bit mantissa before any rounding.
bool IsExtendedBelowSmallestDouble(const uint8_t* p) noexcept {
  const uint64_t mantissa = zkLoadLE64(p);
  const int exponent = zkLoadLE16(p + 8) & 0x7FFF;
  if (mantissa == 0 || exponent == 0x7FFF) return false;
  // value = mantissa * 2^(max(exponent, 1) - 16383 - 63); exponents far
  // above the double range make the scaled value huge, never small.
  const int scale = std::max(exponent, 1) - 16383 - 63 + 1074;
  return std::ldexp(static_cast<double>(mantissa), scale) < kDoubleSmallestIn2p1074;
}

// A finite Extended beyond the double range reads as an infinity of its
// sign (`range` +1); a non-zero one below 5E-324 (which rounds to zero or to
// the smallest double) as its rounded value with `range` -1.
double ReadFloat(TzkFieldType type, const uint8_t* p, int& range) noexcept {
  range = 0;
  switch (type) {
    case zktSingle:
      return zkLoadLEFloat(p);
    case zktDouble:
      return zkLoadLEDouble(p);
    case zktExtended: {
      const double value = zkExtendedToDouble(p);
      const bool special = (zkLoadLE16(p + 8) & 0x7FFF) == 0x7FFF;
      if (!special && std::isinf(value)) range = 1;
      if (IsExtendedBelowSmallestDouble(p)) range = -1;
      return value;
    }
    default:
      return 0;
  }
}

// ---- Writing targets -------------------------------------------------------------

struct TIntRange {
  int64_t min;
  int64_t max;
  double maxPlusOne;  // max + 1, exact as a double
};

TIntRange IntegerRange(TzkFieldType type) noexcept {
  switch (type) {
    case zktByte:
      return {0, 255, 256.0};
    case zktWord16:
      return {0, 65535, 65536.0};
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      return {0, 4294967295LL, 4294967296.0};
    case zktInt8:
      return {-128, 127, 128.0};
    case zktInt16:
      return {-32768, 32767, 32768.0};
    case zktInt32:
      return {INT32_MIN, INT32_MAX, 2147483648.0};
    default:
      return {INT64_MIN, INT64_MAX, 9223372036854775808.0};
  }
}

bool IsIntegerTarget(TzkFieldType type) noexcept {
  switch (type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
      return true;
    default:
      return false;
  }
}

// Stores a value known to lie in the target's range.
void StoreInteger(TzkFieldType type, int64_t value, uint8_t* out) noexcept {
  switch (FixedSize(type)) {
    case 1:
      out[0] = static_cast<uint8_t>(value);
      break;
    case 2:
      zkStoreLE16(out, static_cast<uint16_t>(value));
      break;
    case 4:
      zkStoreLE32(out, static_cast<uint32_t>(value));
      break;
    default:
      zkStoreLE64(out, static_cast<uint64_t>(value));
      break;
  }
}

// A 64-bit integer into an integer target: clamped under best fit, 10002
// outside the range when checking.
[[nodiscard]] TzkErrorCode StoreIntegerChecked(const TConv& c, int64_t value, uint8_t* out) noexcept {
  const TIntRange range = IntegerRange(c.target.type);
  if (value < range.min || value > range.max) {
    if (!c.bestFit) return kNoFit;
    value = value < range.min ? range.min : range.max;
  }
  StoreInteger(c.target.type, value, out);
  return 0;
}

// An integer exactly as an 80-bit extended value.
void StoreExtendedFromInt64(int64_t value, uint8_t* out) noexcept {
  std::memset(out, 0, zkExtendedSize);
  if (value == 0) return;
  const bool negative = value < 0;
  uint64_t mantissa = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int exponent = 16383 + 63;
  while ((mantissa & 0x8000000000000000ULL) == 0) {
    mantissa <<= 1;
    --exponent;
  }
  zkStoreLE64(out, mantissa);
  zkStoreLE16(out + 8, static_cast<uint16_t>(exponent | (negative ? 0x8000 : 0)));
}

void StoreFloat(TzkFieldType type, double value, uint8_t* out) noexcept {
  switch (type) {
    case zktSingle:
      zkStoreLEFloat(out, static_cast<float>(value));
      break;
    case zktDouble:
      zkStoreLEDouble(out, value);
      break;
    default:
      zkDoubleToExtended(value, out);
      break;
  }
}

// A character of ASCII text into a Char or WideChar target.
void StoreChar(TzkFieldType type, char ch, uint8_t* out) noexcept {
  if (type == zktWideChar) {
    zkStoreLE16(out, static_cast<uint16_t>(static_cast<uint8_t>(ch)));
  } else {
    out[0] = static_cast<uint8_t>(ch);
  }
}

[[nodiscard]] TzkErrorCode StoreText(const TConv& c, std::string_view text, uint8_t* out) {
  return zkStoreTextInStringField(c.target, text, c.bestFit, out, c.fs ? c.fs->CodePage : 0);
}

// ---- Exact decimals ----------------------------------------------------------------

// |value| x 10^k of a decimal text, truncated toward zero, with what was cut.
struct TScaled {
  uint128 value = 0;
  bool huge = false;      // more than 38 digits before the cut
  bool dropped = false;   // non-zero digits were cut
  int firstDropped = 0;   // the first digit cut (0 when none)
  bool moreDropped = false;
};

TScaled ScaleDecimal(const TzkDecimalText& d, int k) {
  TScaled r;
  const int n = static_cast<int>(d.Digits.size());
  const int keep = d.PointPos + k;  // digits before the cut
  if (n == 0) return r;
  if (keep > 38) {
    r.huge = true;
    return r;
  }
  for (int i = 0; i < keep; ++i) r.value = r.value * 10 + static_cast<uint128>(i < n ? d.Digits[static_cast<size_t>(i)] - '0' : 0);
  const int cut = keep < 0 ? 0 : keep;
  if (cut < n) {
    // Digits carries no trailing zeros, so anything cut holds a non-zero digit.
    r.dropped = true;
    r.firstDropped = keep < 0 ? 0 : d.Digits[static_cast<size_t>(cut)] - '0';
    r.moreDropped = keep < 0 || cut + 1 < n;
  }
  return r;
}

uint128 RoundHalfEven(const TScaled& s) {
  if (!s.dropped) return s.value;
  if (s.firstDropped > 5 || (s.firstDropped == 5 && (s.moreDropped || (s.value & 1) != 0))) return s.value + 1;
  return s.value;
}

// The decimal text of a finite double: its 15-significant-digit form, the
// one every number text of the engine shows.
TzkDecimalText DecimalOf(double x) {
  TzkDecimalText d;
  zkScanDecimalText(zkFloatToStr(x), '.', d);
  return d;
}

constexpr int64_t Pow10(int n) noexcept {
  int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// ---- BCD targets --------------------------------------------------------------------
//
// A BCD field holds value x 10,000 in 64 bits; its precision p and scale s
// (0..4, p - s integer digits) bound what it may hold. Fraction digits
// beyond the scale are cut (checking: 10002 when one is not zero); a value
// with more integer digits than the field has, or beyond the 64-bit
// encoding, is clamped to the largest representable value under best fit
// and gives 10002 when checking.

struct TBcdShape {
  int precision;
  int scale;
};

TBcdShape BcdShape(const TzkMapperTargetFacts& t) noexcept {
  const int scale = t.decimals < 0 ? 0 : (t.decimals > 4 ? 4 : t.decimals);
  int precision = t.units;
  if (precision <= scale) precision = scale + 1;
  if (precision > 16 + scale) precision = 16 + scale;
  return {precision, scale};
}

// `units` = |x| x 10^scale truncated; `fractionCut` when non-zero digits
// were cut below the scale; `huge` when |x| is beyond every field.
[[nodiscard]] TzkErrorCode StoreBcd(const TConv& c, bool negative, uint128 units, bool fractionCut, bool huge,
                                    uint8_t* out) {
  const TBcdShape shape = BcdShape(c.target);
  const int64_t grid = Pow10(4 - shape.scale);
  const uint128 fieldMax = static_cast<uint128>(Pow10(shape.precision - shape.scale)) *
                               static_cast<uint128>(Pow10(shape.scale)) - 1;
  const uint128 encodingMax = static_cast<uint128>(INT64_MAX / grid);
  const uint128 maxUnits = fieldMax < encodingMax ? fieldMax : encodingMax;
  if (huge || units > maxUnits) {
    if (!c.bestFit) return kNoFit;
    units = maxUnits;
  } else if (fractionCut && !c.bestFit) {
    return kNoFit;
  }
  const int64_t raw = static_cast<int64_t>(units) * grid;
  zkStoreLEInt64(out, negative ? -raw : raw);
  return 0;
}

[[nodiscard]] TzkErrorCode StoreBcdFromInteger(const TConv& c, int64_t v, uint8_t* out) {
  const bool negative = v < 0;
  const uint128 magnitude = negative ? static_cast<uint128>(0 - static_cast<uint64_t>(v)) : static_cast<uint128>(v);
  return StoreBcd(c, negative, magnitude * static_cast<uint128>(Pow10(BcdShape(c.target).scale)), false, false,
                  out);
}

[[nodiscard]] TzkErrorCode StoreBcdFromRaw(const TConv& c, int64_t raw, uint8_t* out) {
  const bool negative = raw < 0;
  const uint128 magnitude = negative ? static_cast<uint128>(0 - static_cast<uint64_t>(raw)) : static_cast<uint128>(raw);
  const auto grid = static_cast<uint128>(Pow10(4 - BcdShape(c.target).scale));
  return StoreBcd(c, negative, magnitude / grid, magnitude % grid != 0, false, out);
}

// ---- Common routines ---------------------------------------------------------------

// The source bytes copied to the start of the target (byte arrays, same
// types); the rest of the target is untouched.
[[nodiscard]] TzkErrorCode CopySource(const TConv& c, const uint8_t* source, uint8_t* target) {
  std::memcpy(target, source, static_cast<size_t>(c.sourceSize));
  return 0;
}

// Writes nothing: the target keeps the bytes the caller prepared.
[[nodiscard]] TzkErrorCode LeaveTarget(const TConv&, const uint8_t*, uint8_t*) { return 0; }

// ---- Boolean source ------------------------------------------------------------------

[[nodiscard]] TzkErrorCode BooleanRoutine(const TConv& c, const uint8_t* source, uint8_t* target) {
  const uint8_t b = source[0];
  const int64_t signedValue = static_cast<int8_t>(b);
  switch (c.target.type) {
    case zktBoolean:
    case zktByte:
    case zktInt8:
      target[0] = b;
      return 0;
    case zktInt16:
    case zktInt32:
      StoreInteger(c.target.type, b, target);
      return 0;
    case zktInt64:
      StoreInteger(zktInt64, signedValue, target);
      return 0;
    case zktWord16:
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      StoreInteger(c.target.type, signedValue < 0 ? -signedValue : signedValue, target);
      return 0;
    case zktSingle:
    case zktDouble:
    case zktExtended:
      StoreFloat(c.target.type, static_cast<double>(signedValue), target);
      return 0;
    case zktCurrency:
      zkStoreLEInt64(target, signedValue * zkCurrencyScale);
      return 0;
    case zktBCD: {
      TConv fit = c;
      fit.bestFit = true;  // a Boolean never fails
      return StoreBcdFromInteger(fit, signedValue, target);
    }
    case zktChar:
    case zktWideChar:
      StoreChar(c.target.type, b != 0 ? '1' : '0', target);
      return 0;
    case zktByteArray:
      target[0] = b != 0 ? 0xFF : 0x00;
      return 0;
    default:
      return StoreText(c, b != 0 ? "1" : "0", target);
  }
}

// ---- Integer sources ------------------------------------------------------------------

[[nodiscard]] TzkErrorCode IntToBoolean(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = ReadInteger(c.sourceType, source);
  if (!c.bestFit && v != 0 && v != 1) return kNoFit;
  target[0] = v != 0 ? 0xFF : 0x00;
  return 0;
}

[[nodiscard]] TzkErrorCode IntToInteger(const TConv& c, const uint8_t* source, uint8_t* target) {
  return StoreIntegerChecked(c, ReadInteger(c.sourceType, source), target);
}

[[nodiscard]] TzkErrorCode IntToFloat(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = ReadInteger(c.sourceType, source);
  if (c.target.type == zktExtended) {
    StoreExtendedFromInt64(v, target);
  } else if (c.target.type == zktSingle) {
    zkStoreLEFloat(target, static_cast<float>(v));  // one rounding, to nearest
  } else {
    zkStoreLEDouble(target, static_cast<double>(v));
  }
  return 0;
}

[[nodiscard]] TzkErrorCode IntToCurrency(const TConv& c, const uint8_t* source, uint8_t* target) {
  int64_t v = ReadInteger(c.sourceType, source);
  if (v > kMaxCurrencyWhole || v < -kMaxCurrencyWhole) {
    if (!c.bestFit) return kNoFit;
    v = v < 0 ? -kMaxCurrencyWhole : kMaxCurrencyWhole;
  }
  zkStoreLEInt64(target, v * zkCurrencyScale);
  return 0;
}

[[nodiscard]] TzkErrorCode IntToBcd(const TConv& c, const uint8_t* source, uint8_t* target) {
  return StoreBcdFromInteger(c, ReadInteger(c.sourceType, source), target);
}

[[nodiscard]] TzkErrorCode IntToChar(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = ReadInteger(c.sourceType, source);
  if (v >= 0 && v <= 9) {
    StoreChar(c.target.type, static_cast<char>('0' + v), target);
    return 0;
  }
  if (!c.bestFit) return kNoFit;
  StoreChar(c.target.type, std::to_string(v)[0], target);
  return 0;
}

[[nodiscard]] TzkErrorCode IntToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  return StoreText(c, std::to_string(ReadInteger(c.sourceType, source)), target);
}

// ---- Floating-point sources -------------------------------------------------------------

double Tolerance(TzkFieldType sourceType) noexcept {
  switch (sourceType) {
    case zktSingle:
      return 1E-4;
    case zktDouble:
      return 1E-12;
    default:
      return 1E-16;
  }
}

// x minus x truncated lies within 1E-16 of zero.
bool IsIntegral(double x) noexcept { return std::fabs(x - std::trunc(x)) <= 1E-16; }

// The number text of the target's locale; -0 prints as "0".
std::string FloatText(const TConv& c, double x) {
  return zkFloatToStr(x, c.fs ? c.fs->DecimalSeparator : '.');
}

[[nodiscard]] TzkErrorCode FloatToBoolean(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  const double x = ReadFloat(c.sourceType, source, range);
  const double r = Tolerance(c.sourceType);
  if (std::isnan(x)) {
    if (!c.bestFit) return kNoFit;
    target[0] = 0x00;
    return 0;
  }
  if (std::fabs(x) <= r) {
    target[0] = 0x00;
    return 0;
  }
  target[0] = 0xFF;
  return c.bestFit || std::fabs(x - 1.0) <= r ? 0 : kNoFit;
}

[[nodiscard]] TzkErrorCode FloatToInteger(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  const double x = ReadFloat(c.sourceType, source, range);
  const TIntRange bounds = IntegerRange(c.target.type);
  if (std::isnan(x)) {
    if (!c.bestFit) return kNoFit;
    StoreInteger(c.target.type, 0 < bounds.min ? bounds.min : 0, target);
    return 0;
  }
  if (!c.bestFit && !IsIntegral(x)) return kNoFit;
  // Rounded with ties to even (the default rounding mode), then compared as
  // a double, so nothing out of range is ever cast.
  const double rounded = std::nearbyint(x);
  int64_t value;
  if (rounded < static_cast<double>(bounds.min)) {
    if (!c.bestFit) return kNoFit;
    value = bounds.min;
  } else if (rounded >= bounds.maxPlusOne) {
    if (!c.bestFit) return kNoFit;
    value = bounds.max;
  } else {
    value = static_cast<int64_t>(rounded);
  }
  StoreInteger(c.target.type, value, target);
  return 0;
}

// Float-to-float. Widening stores the value as it is; so does narrowing for
// NaN and infinities (every float type holds them). Narrowing (Double or
// Extended into Single, Extended into Double) accepts magnitudes up to
// 3.4E38 or 1.7E308: beyond, best fit stores that bound with the value's
// sign and checking gives 10002. Checking also gives 10002 for a non-zero
// value below 1.5E-45 or 5E-324; best fit rounds it (to zero or the
// smallest denormal).
[[nodiscard]] TzkErrorCode FloatToFloat(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  double x = ReadFloat(c.sourceType, source, range);
  const bool toSingle = c.target.type == zktSingle;
  const bool narrowing = toSingle || (c.target.type == zktDouble && c.sourceType == zktExtended);
  const bool special = std::isnan(x) || (std::isinf(x) && range == 0);
  if (narrowing && !special) {
    const double largest = toSingle ? kSingleLargest : kDoubleLargest;
    const bool tiny = range < 0 || (toSingle && x != 0 && std::fabs(x) < kSingleSmallest);
    if (range > 0 || std::fabs(x) > largest) {
      if (!c.bestFit) return kNoFit;
      x = std::copysign(largest, x);
    } else if (tiny && !c.bestFit) {
      return kNoFit;
    }
  }
  StoreFloat(c.target.type, x, target);
  return 0;
}

// NaN stores 0 and infinities the clamped bound under best fit; checking
// gives 10002 for them. Exactness is judged on the value's 15-digit
// decimal text, so 0.1 is 0.1000 and not a value with fourteen more digits.
[[nodiscard]] TzkErrorCode FloatToCurrency(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  const double x = ReadFloat(c.sourceType, source, range);
  int64_t raw;
  if (std::isnan(x)) {
    if (!c.bestFit) return kNoFit;
    raw = 0;
  } else if (std::isinf(x)) {
    if (!c.bestFit) return kNoFit;
    raw = x < 0 ? -INT64_MAX : INT64_MAX;
  } else {
    const TzkDecimalText d = DecimalOf(x);
    const TScaled scaled = ScaleDecimal(d, 4);
    if (!c.bestFit && scaled.dropped) return kNoFit;
    const uint128 units = scaled.huge ? static_cast<uint128>(INT64_MAX) + 1 : RoundHalfEven(scaled);
    if (units > static_cast<uint128>(INT64_MAX)) {
      if (!c.bestFit) return kNoFit;
      raw = INT64_MAX;
    } else {
      raw = static_cast<int64_t>(units);
    }
    if (d.Negative) raw = -raw;
  }
  zkStoreLEInt64(target, raw);
  return 0;
}

[[nodiscard]] TzkErrorCode FloatToBcd(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  const double x = ReadFloat(c.sourceType, source, range);
  if (std::isnan(x)) return c.bestFit ? StoreBcd(c, false, 0, false, false, target) : kNoFit;
  if (std::isinf(x)) return StoreBcd(c, x < 0, 0, false, true, target);
  const TzkDecimalText d = DecimalOf(x);
  const TScaled scaled = ScaleDecimal(d, BcdShape(c.target).scale);
  return StoreBcd(c, d.Negative, scaled.value, scaled.dropped, scaled.huge, target);
}

[[nodiscard]] TzkErrorCode FloatToChar(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  const double x = ReadFloat(c.sourceType, source, range);
  if (x >= 0 && x <= 9 && x == std::trunc(x)) {
    StoreChar(c.target.type, static_cast<char>('0' + static_cast<int>(x)), target);
    return 0;
  }
  if (!c.bestFit) return kNoFit;
  StoreChar(c.target.type, FloatText(c, x)[0], target);
  return 0;
}

[[nodiscard]] TzkErrorCode FloatToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  int range;
  return StoreText(c, FloatText(c, ReadFloat(c.sourceType, source, range)), target);
}

// ---- Currency and BCD sources ------------------------------------------------------------

// The value x 10,000 rounded to an integer, ties to even.
int64_t RoundRaw(int64_t raw) noexcept {
  int64_t q = raw / zkCurrencyScale;
  const int64_t r = raw % zkCurrencyScale;  // same sign as raw
  const int64_t twice = 2 * (r < 0 ? -r : r);
  if (twice > zkCurrencyScale || (twice == zkCurrencyScale && (q & 1) != 0)) q += raw < 0 ? -1 : 1;
  return q;
}

[[nodiscard]] TzkErrorCode CurrToBoolean(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = zkLoadLEInt64(source);
  if (!c.bestFit && v != 0 && v != zkCurrencyScale) return kNoFit;
  target[0] = v != 0 ? 0xFF : 0x00;
  return 0;
}

[[nodiscard]] TzkErrorCode CurrToInteger(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = zkLoadLEInt64(source);
  if (!c.bestFit && v % zkCurrencyScale != 0) return kNoFit;
  return StoreIntegerChecked(c, RoundRaw(v), target);
}

[[nodiscard]] TzkErrorCode CurrToFloat(const TConv& c, const uint8_t* source, uint8_t* target) {
  StoreFloat(c.target.type, zkCurrencyToDouble(Currency::FromRaw(zkLoadLEInt64(source))), target);
  return 0;
}

// The raw value copied; -2^63, below the lowest Currency value, becomes
// the lowest value.
[[nodiscard]] TzkErrorCode CurrToCurrency(const TConv&, const uint8_t* source, uint8_t* target) {
  const int64_t v = zkLoadLEInt64(source);
  zkStoreLEInt64(target, v == INT64_MIN ? -INT64_MAX : v);
  return 0;
}

[[nodiscard]] TzkErrorCode CurrToBcd(const TConv& c, const uint8_t* source, uint8_t* target) {
  return StoreBcdFromRaw(c, zkLoadLEInt64(source), target);
}

// The exact text of the value (at most four decimals, no trailing zeros).
std::string CurrText(const TConv& c, int64_t raw) {
  return zkCurrencyToStr(Currency::FromRaw(raw), c.fs ? c.fs->DecimalSeparator : '.');
}

[[nodiscard]] TzkErrorCode CurrToChar(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t v = zkLoadLEInt64(source);
  if (v >= 0 && v <= 9 * zkCurrencyScale && v % zkCurrencyScale == 0) {
    StoreChar(c.target.type, static_cast<char>('0' + v / zkCurrencyScale), target);
    return 0;
  }
  if (!c.bestFit) return kNoFit;
  StoreChar(c.target.type, CurrText(c, v)[0], target);
  return 0;
}

[[nodiscard]] TzkErrorCode CurrToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  return StoreText(c, CurrText(c, zkLoadLEInt64(source)), target);
}

// ---- Date and time sources ---------------------------------------------------------------
//
// A value outside the calendar (days 1 .. 3652059, times 0 .. 86399999 ms,
// NaN and infinities) cannot be converted: checking gives 10002, best fit
// 1 (the field becomes NULL or takes its default).

constexpr int64_t kMsPerDay = zkMSecsPerDay;

[[nodiscard]] TzkErrorCode Invalid(const TConv& c) noexcept { return c.bestFit ? zkFieldMapStoreNull : kNoFit; }

bool ValidDay(int64_t day) noexcept { return day >= zkMinDayNumber && day <= zkMaxDayNumber; }

TDateTime DayToDateTime(int64_t day) noexcept { return static_cast<TDateTime>(day - zkDateDelta); }

[[nodiscard]] TzkErrorCode DateToDateTime(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t day = zkLoadLEInt32(source);
  if (!ValidDay(day)) return Invalid(c);
  zkStoreLEDouble(target, static_cast<double>(day * kMsPerDay));
  return 0;
}

[[nodiscard]] TzkErrorCode DateToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t day = zkLoadLEInt32(source);
  if (!ValidDay(day)) return Invalid(c);
  return StoreText(c, zkDateToStr(DayToDateTime(day), *c.fs), target);
}

[[nodiscard]] TzkErrorCode TimeToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  const int64_t ms = zkLoadLEInt32(source);
  if (ms < 0 || ms >= kMsPerDay) return Invalid(c);
  return StoreText(c, zkTimeToStr(static_cast<double>(ms) / kMsPerDay, *c.fs), target);
}

// A DateTime source split into day and milliseconds; false outside the
// calendar. `exact` tells whether the count was a whole number of ms.
bool SplitDateTime(double t, int64_t& day, int64_t& ms, bool& exact) noexcept {
  if (!std::isfinite(t) || t < 0 || t >= static_cast<double>((zkMaxDayNumber + 1) * kMsPerDay)) return false;
  const auto whole = static_cast<int64_t>(t);  // in range: checked above
  exact = static_cast<double>(whole) == t;
  day = whole / kMsPerDay;
  ms = whole % kMsPerDay;
  return true;
}

[[nodiscard]] TzkErrorCode DateTimeToDate(const TConv& c, const uint8_t* source, uint8_t* target) {
  int64_t day;
  int64_t ms;
  bool exact;
  if (!SplitDateTime(zkLoadLEDouble(source), day, ms, exact) || !ValidDay(day)) return Invalid(c);
  if (!c.bestFit && (ms != 0 || !exact)) return kNoFit;  // a time part would be lost
  zkStoreLEInt32(target, static_cast<int32_t>(day));
  return 0;
}

[[nodiscard]] TzkErrorCode DateTimeToTime(const TConv& c, const uint8_t* source, uint8_t* target) {
  int64_t day;
  int64_t ms;
  bool exact;
  if (!SplitDateTime(zkLoadLEDouble(source), day, ms, exact) || day > zkMaxDayNumber) return Invalid(c);
  if (!c.bestFit && (day != 0 || !exact)) return kNoFit;  // a date part would be lost
  zkStoreLEInt32(target, static_cast<int32_t>(ms));
  return 0;
}

[[nodiscard]] TzkErrorCode DateTimeToString(const TConv& c, const uint8_t* source, uint8_t* target) {
  int64_t day;
  int64_t ms;
  bool exact;
  if (!SplitDateTime(zkLoadLEDouble(source), day, ms, exact) || !ValidDay(day)) return Invalid(c);
  const TDateTime value =
      zkComposeDateTime(DayToDateTime(day), static_cast<double>(ms) / static_cast<double>(kMsPerDay));
  return StoreText(c, zkDateTimeToStr(value, *c.fs), target);
}

// ---- Choosing routines --------------------------------------------------------------------

bool IsStringTarget(TzkFieldType t) noexcept { return zkIsStringType(t); }

// A converter for the routine, or nullptr when the fields are too small
// for the types (a damaged dictionary) or no routine was chosen.
TzkFieldMapperPtr MakeMapper(const TClass& cls, TRoutine routine, const TzkFieldDescriptor& sourceField,
                             const TzkFieldDescriptor& targetField, const TzkFieldMapperDescriptor* descriptor) {
  if (!routine) return nullptr;
  TConv c;
  c.sourceType = sourceField.GetFieldType();
  c.sourceSize = FixedSize(c.sourceType);
  c.target = zkMapperTargetFacts(targetField);
  c.bestFit = zkMapperBestFit(descriptor);
  if (c.sourceSize == 0 || sourceField.GetLength() < c.sourceSize) return nullptr;
  const int32_t targetSize = FixedSize(c.target.type);
  if (targetSize > 0 && c.target.length < targetSize) return nullptr;
  if (IsStringTarget(c.target.type) && c.target.length < (c.target.type == zktWideString ? 2 : 1)) return nullptr;
  if (c.target.type == zktByteArray && c.target.length < 1) return nullptr;
  if (IsStringTarget(c.target.type) || c.target.type == zktChar || c.target.type == zktWideChar) {
    c.fs = &zkGetLocaleFormatSettings(static_cast<TzkLCID>(c.target.locale));
  }
  return std::make_unique<TzkRoutineMapper>(cls, routine, c);
}

// A byte-array target takes the source bytes when it holds at least
// `minimum` bytes.
TRoutine ByteArrayRoutine(const TzkFieldDescriptor& sourceField, const TzkFieldDescriptor& targetField,
                          int32_t minimum) {
  const int32_t size = FixedSize(sourceField.GetFieldType());
  return (targetField.GetUnits() >= minimum && targetField.GetLength() >= size) ? &CopySource : nullptr;
}

bool IsScalarTarget(TzkFieldType t) noexcept {
  switch (t) {
    case zktBoolean: case zktChar: case zktWideChar: case zktByte: case zktWord16: case zktWord32:
    case zktInt8: case zktInt16: case zktInt32: case zktInt64: case zktAutoInc: case zktSingle:
    case zktDouble: case zktExtended: case zktCurrency: case zktByteArray: case zktShortString:
    case zktNullString: case zktWideString: case zktRecRev: case zktBCD:
      return true;
    default:
      return false;
  }
}

TzkFieldMapperPtr BooleanGetMapper(const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf,
                                   TzkAbstractCursor*, const TzkFieldMapperDescriptor* d) {
  if (sf.GetFieldType() != zktBoolean || !IsScalarTarget(tf.GetFieldType()) || tf.GetLength() < 1) return nullptr;
  return MakeMapper(TzkBooleanMapper::StaticClassInfo(), &BooleanRoutine, sf, tf, d);
}

TRoutine IntegerRoutine(const TzkFieldDescriptor& sf, const TzkFieldDescriptor& tf) {
  const TzkFieldType t = tf.GetFieldType();
  if (IsIntegerTarget(t)) return &IntToInteger;
  switch (t) {
    case zktBoolean:
      return &IntToBoolean;
    case zktSingle:
    case zktDouble:
    case zktExtended:
      return &IntToFloat;
    case zktCurrency:
      return &IntToCurrency;
    case zktBCD:
      return &IntToBcd;
    case zktChar:
    case zktWideChar:
      return &IntToChar;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      return &IntToString;
    case zktByteArray:
      return ByteArrayRoutine(sf, tf, sf.GetFieldType() == zktInt8 ? 1 : FixedSize(sf.GetFieldType()));
    default:
      return nullptr;
  }
}

template <TzkFieldType... Own>
TzkFieldMapperPtr IntegerGetMapper(const TClass& cls, const TzkFieldDescriptor& sf, const TzkFieldDescriptor& tf,
                                   const TzkFieldMapperDescriptor* d) {
  if (((sf.GetFieldType() != Own) && ...)) return nullptr;
  return MakeMapper(cls, IntegerRoutine(sf, tf), sf, tf, d);
}

TRoutine FloatRoutine(const TzkFieldDescriptor& sf, const TzkFieldDescriptor& tf) {
  const TzkFieldType t = tf.GetFieldType();
  if (IsIntegerTarget(t)) return &FloatToInteger;
  switch (t) {
    case zktBoolean:
      return &FloatToBoolean;
    case zktSingle:
      return sf.GetFieldType() == zktSingle ? &CopySource : &FloatToFloat;
    case zktDouble:
      return sf.GetFieldType() == zktDouble ? &CopySource : &FloatToFloat;
    case zktExtended:
      return sf.GetFieldType() == zktExtended ? &CopySource : &FloatToFloat;
    case zktCurrency:
      return &FloatToCurrency;
    case zktBCD:
      return &FloatToBcd;
    case zktChar:
    case zktWideChar:
      return &FloatToChar;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      return &FloatToString;
    case zktByteArray:
      return ByteArrayRoutine(sf, tf, FixedSize(sf.GetFieldType()));
    default:
      return nullptr;
  }
}

template <TzkFieldType Own>
TzkFieldMapperPtr FloatGetMapper(const TClass& cls, const TzkFieldDescriptor& sf, const TzkFieldDescriptor& tf,
                                 const TzkFieldMapperDescriptor* d) {
  if (sf.GetFieldType() != Own) return nullptr;
  return MakeMapper(cls, FloatRoutine(sf, tf), sf, tf, d);
}

TRoutine CurrencyRoutine(const TzkFieldDescriptor& sf, const TzkFieldDescriptor& tf) {
  const TzkFieldType t = tf.GetFieldType();
  if (IsIntegerTarget(t)) return &CurrToInteger;
  switch (t) {
    case zktBoolean:
      return &CurrToBoolean;
    case zktSingle:
    case zktDouble:
    case zktExtended:
      return &CurrToFloat;
    case zktCurrency:
      return &CurrToCurrency;
    case zktBCD:
      return tf.GetUnits() == 20 ? &CurrToCurrency : &CurrToBcd;
    case zktChar:
    case zktWideChar:
      return &CurrToChar;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      return &CurrToString;
    case zktByteArray:
      return ByteArrayRoutine(sf, tf, 8);
    default:
      return nullptr;
  }
}

TzkFieldMapperPtr CurrencyGetMapper(const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf,
                                    TzkAbstractCursor*, const TzkFieldMapperDescriptor* d) {
  if (sf.GetFieldType() != zktCurrency && sf.GetFieldType() != zktBCD) return nullptr;
  return MakeMapper(TzkCurrencyMapper::StaticClassInfo(), CurrencyRoutine(sf, tf), sf, tf, d);
}

TzkFieldMapperPtr DateGetMapper(const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf,
                                TzkAbstractCursor*, const TzkFieldMapperDescriptor* d) {
  if (sf.GetFieldType() != zktDate) return nullptr;
  TRoutine routine = nullptr;
  switch (tf.GetFieldType()) {
    case zktDate:
      routine = &CopySource;
      break;
    case zktDateTime:
      routine = &DateToDateTime;
      break;
    case zktTime:
      routine = zkMapperBestFit(d) ? &LeaveTarget : nullptr;
      break;
    case zktByteArray:
      routine = ByteArrayRoutine(sf, tf, 8);
      break;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      routine = &DateToString;
      break;
    default:
      break;
  }
  return MakeMapper(TzkDateMapper::StaticClassInfo(), routine, sf, tf, d);
}

TzkFieldMapperPtr TimeGetMapper(const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf,
                                TzkAbstractCursor*, const TzkFieldMapperDescriptor* d) {
  if (sf.GetFieldType() != zktTime) return nullptr;
  TRoutine routine = nullptr;
  switch (tf.GetFieldType()) {
    case zktTime:
      routine = &CopySource;
      break;
    case zktDate:
    case zktDateTime:
      routine = zkMapperBestFit(d) ? &LeaveTarget : nullptr;
      break;
    case zktByteArray:
      routine = ByteArrayRoutine(sf, tf, 8);
      break;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      routine = &TimeToString;
      break;
    default:
      break;
  }
  return MakeMapper(TzkTimeMapper::StaticClassInfo(), routine, sf, tf, d);
}

TzkFieldMapperPtr DateTimeGetMapper(const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf,
                                    TzkAbstractCursor*, const TzkFieldMapperDescriptor* d) {
  // An Interval is stored like a DateTime and accepted here, but no pair
  // with it is registered.
  if (sf.GetFieldType() != zktDateTime && sf.GetFieldType() != zktInterval) return nullptr;
  TRoutine routine = nullptr;
  switch (tf.GetFieldType()) {
    case zktDate:
      routine = &DateTimeToDate;
      break;
    case zktTime:
      routine = &DateTimeToTime;
      break;
    case zktDateTime:
      routine = &CopySource;
      break;
    case zktByteArray:
      routine = ByteArrayRoutine(sf, tf, 8);
      break;
    case zktShortString:
    case zktNullString:
    case zktWideString:
      routine = &DateTimeToString;
      break;
    default:
      break;
  }
  return MakeMapper(TzkDateTimeMapper::StaticClassInfo(), routine, sf, tf, d);
}

// ---- Registration --------------------------------------------------------------------------

constexpr TzkFieldType kScalarTargets[] = {
    zktBoolean, zktChar,     zktWideChar, zktByte,        zktWord16,     zktWord32,     zktInt8,
    zktInt16,   zktInt32,    zktInt64,    zktAutoInc,     zktSingle,     zktDouble,     zktExtended,
    zktCurrency, zktByteArray, zktShortString, zktNullString, zktWideString, zktRecRev, zktBCD};
constexpr TzkFieldType kDateTargets[] = {zktDate,        zktTime,       zktDateTime,  zktByteArray,
                                         zktShortString, zktNullString, zktWideString};

struct TRow {
  const TClass& (*cls)() noexcept;
  TzkFieldType source;
  bool dateTargets;
};

constexpr TRow kRows[] = {
    {&TzkBooleanMapper::StaticClassInfo, zktBoolean, false},
    {&TzkByte8Mapper::StaticClassInfo, zktByte, false},
    {&TzkWord16Mapper::StaticClassInfo, zktWord16, false},
    {&TzkWord32Mapper::StaticClassInfo, zktWord32, false},
    {&TzkWord32Mapper::StaticClassInfo, zktAutoInc, false},
    {&TzkWord32Mapper::StaticClassInfo, zktRecRev, false},
    {&TzkInt8Mapper::StaticClassInfo, zktInt8, false},
    {&TzkInt16Mapper::StaticClassInfo, zktInt16, false},
    {&TzkInt32Mapper::StaticClassInfo, zktInt32, false},
    {&TzkInt64Mapper::StaticClassInfo, zktInt64, false},
    {&TzkSingleMapper::StaticClassInfo, zktSingle, false},
    {&TzkDoubleMapper::StaticClassInfo, zktDouble, false},
    {&TzkExtendedMapper::StaticClassInfo, zktExtended, false},
    {&TzkCurrencyMapper::StaticClassInfo, zktCurrency, false},
    {&TzkCurrencyMapper::StaticClassInfo, zktBCD, false},
    {&TzkDateMapper::StaticClassInfo, zktDate, true},
    {&TzkTimeMapper::StaticClassInfo, zktTime, true},
    {&TzkDateTimeMapper::StaticClassInfo, zktDateTime, true},
};

template <class F>
void ForEachPair(F&& f) {
  for (const TRow& row : kRows) {
    if (row.dateTargets) {
      for (TzkFieldType t : kDateTargets) f(row.cls(), row.source, t);
    } else {
      for (TzkFieldType t : kScalarTargets) f(row.cls(), row.source, t);
    }
  }
}

std::mutex gFieldMapperMutex;
int gFieldMapperStarts = 0;  // guarded by gFieldMapperMutex

}  // namespace

// ---- Class records ------------------------------------------------------------------------

#define ZK_MAPPER_CLASS(Name, GetMapperExpr)                                                      \
  const TzkBaseFieldMapper::TClass& Name::StaticClassInfo() noexcept {                            \
    static const TzkBaseFieldMapper::TClass info(#Name, &TzkBaseFieldMapper::StaticClassInfo(),   \
                                                 GetMapperExpr);                                  \
    return info;                                                                                  \
  }

#define ZK_INTEGER_GET_MAPPER(Name, ...)                                                             \
  [](const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf, TzkAbstractCursor*, \
     const TzkFieldMapperDescriptor* d) -> TzkFieldMapperPtr {                                       \
    return IntegerGetMapper<__VA_ARGS__>(Name::StaticClassInfo(), sf, tf, d);                        \
  }

#define ZK_FLOAT_GET_MAPPER(Name, Own)                                                               \
  [](const TzkFieldDescriptor& sf, TzkAbstractCursor*, const TzkFieldDescriptor& tf, TzkAbstractCursor*, \
     const TzkFieldMapperDescriptor* d) -> TzkFieldMapperPtr {                                       \
    return FloatGetMapper<Own>(Name::StaticClassInfo(), sf, tf, d);                                  \
  }

ZK_MAPPER_CLASS(TzkBooleanMapper, &BooleanGetMapper)
ZK_MAPPER_CLASS(TzkByte8Mapper, ZK_INTEGER_GET_MAPPER(TzkByte8Mapper, zktByte))
ZK_MAPPER_CLASS(TzkWord16Mapper, ZK_INTEGER_GET_MAPPER(TzkWord16Mapper, zktWord16))
ZK_MAPPER_CLASS(TzkWord32Mapper, ZK_INTEGER_GET_MAPPER(TzkWord32Mapper, zktWord32, zktAutoInc, zktRecRev))
ZK_MAPPER_CLASS(TzkInt8Mapper, ZK_INTEGER_GET_MAPPER(TzkInt8Mapper, zktInt8))
ZK_MAPPER_CLASS(TzkInt16Mapper, ZK_INTEGER_GET_MAPPER(TzkInt16Mapper, zktInt16))
ZK_MAPPER_CLASS(TzkInt32Mapper, ZK_INTEGER_GET_MAPPER(TzkInt32Mapper, zktInt32))
ZK_MAPPER_CLASS(TzkInt64Mapper, ZK_INTEGER_GET_MAPPER(TzkInt64Mapper, zktInt64))
ZK_MAPPER_CLASS(TzkSingleMapper, ZK_FLOAT_GET_MAPPER(TzkSingleMapper, zktSingle))
ZK_MAPPER_CLASS(TzkDoubleMapper, ZK_FLOAT_GET_MAPPER(TzkDoubleMapper, zktDouble))
ZK_MAPPER_CLASS(TzkExtendedMapper, ZK_FLOAT_GET_MAPPER(TzkExtendedMapper, zktExtended))
ZK_MAPPER_CLASS(TzkCurrencyMapper, &CurrencyGetMapper)
ZK_MAPPER_CLASS(TzkDateMapper, &DateGetMapper)
ZK_MAPPER_CLASS(TzkTimeMapper, &TimeGetMapper)
ZK_MAPPER_CLASS(TzkDateTimeMapper, &DateTimeGetMapper)

// ---- Registration ------------------------------------------------------------------------

void zksdRegisterFieldMapper() {
  std::lock_guard lock(gFieldMapperMutex);
  if (gFieldMapperStarts++ > 0) return;
  ForEachPair([](const TClass& cls, TzkFieldType s, TzkFieldType t) { TzkBaseFieldMapper::RegisterMapping(cls, s, t); });
}

void zksdUnregisterFieldMapper() {
  std::lock_guard lock(gFieldMapperMutex);
  if (gFieldMapperStarts == 0 || --gFieldMapperStarts > 0) return;
  ForEachPair(
      [](const TClass& cls, TzkFieldType s, TzkFieldType t) { TzkBaseFieldMapper::UnregisterMapping(cls, s, t); });
}
