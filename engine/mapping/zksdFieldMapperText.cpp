/*
 * Converts stored GUID, character, byte-array and text values into the layout of another field
 * type, one value at a time, and provides number-storing helpers for scalar targets. A factory
 * first compares the two field descriptors and returns null when it does not serve the pair;
 * otherwise it builds a mapper holding plain copies of the field facts. Convert then reads the
 * source bytes, passes through UTF-16 when code pages must be translated, and writes the target
 * bytes, returning 0 or an error code. Best fit, fixed at construction, turns most losses into a
 * cut or the nearest value instead of an error. Registration publishes the class and type pairs,
 * and unregistration has to walk the same list.
 */
#include "zksdFieldMapperText.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdFieldMapperTextInternal.h"
#include "zksdMappingStartupInternal.h"

using namespace zkmap_detail;

// ---- Shared helpers -------------------------------------------------------------------

namespace zkmap_detail {

namespace {

// Joins the three names into the action text of the exception, for example
// "TzkCharMapper.ToCharConvert/WideCharToMultiByte", and keeps the original OS error number.
[[noreturn]] void RaiseConversion(int osError, std::string_view className, const char* routine,
                                  const char* function) {
  throw EzkBaseException::CreateOSError(0, zkFormat("%s.%s/%s", className, routine, function), osError);
}

// Runs a conversion of the language layer; its OS-error exceptions come out
// with the caller's action.
template <class F>
auto WithAction(F&& f, std::string_view className, const char* routine, const char* function) -> decltype(f()) {
  // The result of f passes through unchanged, so a conversion that reports trouble by returning
  // false keeps that result; only exceptions are rewritten here.
  try {
    return f();
  } catch (const EzkBaseException& e) {
    // An engine exception that does not carry an OS error is rethrown as it is, so its own code
    // reaches the caller; the others are raised again with the caller's names.
    if (e.GetErrorCode() != zkErrOSError) throw;
    RaiseConversion(e.GetOSError(), className, routine, function);
  } catch (const EOSError& e) {
    RaiseConversion(e.ErrorCode(), className, routine, function);
  }
}

// UTF-16 writes a character above U+FFFF as a high unit followed by a low one, for example D83D
// DE00 for U+1F600. The cutting code uses these two tests to keep such a pair together.
bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Currency limits of a stored value: the most negative raw value is not
// used, so the range is symmetric.
constexpr int64_t kCurrencyMaxRaw = std::numeric_limits<int64_t>::max();
// The division drops the remainder, so any whole number within this limit can be multiplied by
// zkCurrencyScale without overflowing 64 bits.
constexpr int64_t kCurrencyMaxUnits = kCurrencyMaxRaw / zkCurrencyScale;  // 922337203685477

// Stores `value` after the range check of [lo, hi]: 10002, or the nearest
// bound under best fit.
bool Fit(int64_t& value, int64_t lo, int64_t hi, bool bestFit) noexcept {
  // With the bounds 0 and 255, 300 becomes 255 and -5 becomes 0 under best fit. Without it the
  // value is left alone and the caller must return its error before storing.
  if (value >= lo && value <= hi) return true;
  if (!bestFit) return false;
  value = value < lo ? lo : hi;
  return true;
}

// Builds a number of nines only: precision 5 and scale 2 give 999.99. The top bit of
// SignSpecialPlaces is the sign and the scale sits below it. The caller must have checked
// precision and scale, since the casts to a byte do not.
TBcd LargestBcd(int precision, int scale, bool negative) noexcept {
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(precision);
  bcd.SignSpecialPlaces = static_cast<uint8_t>(scale | (negative ? 0x80 : 0));
  for (int i = 0; i < precision; ++i) bcd.SetDigit(i, 9);
  return bcd;
}

// Raw counts units of 1/zkCurrencyScale. BCD targets are written in this same 8-byte form, so
// StoreBcd ends here too.
void StoreCurrencyRaw(int64_t raw, uint8_t* out) noexcept { zkStoreLEInt64(out, raw); }

}  // namespace

// The page is that of the source bytes. Empty text returns before the system conversion is called,
// so it cannot raise a conversion error.
std::u16string Decode(std::string_view text, int codePage, std::string_view className, const char* routine) {
  if (text.empty()) return {};
  return WithAction([&] { return zkStringToWideString(text, codePage); }, className, routine, "MultiByteToWideChar");
}

std::string Encode(std::u16string_view text, int codePage, std::string_view className, const char* routine) {
  if (text.empty()) return {};
  return WithAction([&] { return zkWideStringToString(text, codePage); }, className, routine, "WideCharToMultiByte");
}

// Encodes straight into the caller's buffer of `capacity` bytes. EncodeInto reads a false result
// as "does not fit", and `written` is reset first so that it is defined for empty text as well.
bool EncodeBounded(std::u16string_view text, int codePage, uint8_t* dest, size_t capacity, size_t& written,
                   std::string_view className, const char* routine) {
  written = 0;
  if (text.empty()) return true;
  return WithAction(
      [&] {
        // The flag is required by the call but not read afterwards, so a character missing from
        // the page does not by itself become an error.
        bool allMapped = true;
        return zkWideStringToAnsiBuffer(text, codePage, reinterpret_cast<char*>(dest), capacity, written,
                                        allMapped);
      },
      className, routine, "WideCharToMultiByte");
}

// Removes blanks (0x20) only; tabs and zero bytes stay. The result is a view into the same
// storage, so the original text must outlive it.
std::string_view TrimRight(std::string_view text) noexcept {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::u16string_view TrimRight(std::u16string_view text) noexcept {
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Cuts to at most `count` UTF-16 units, giving one up when the cut would fall inside a surrogate
// pair. The letter "a" followed by a pair is 3 units; cut at 2, it yields 1 unit.
std::u16string_view CutWide(std::u16string_view text, size_t count) noexcept {
  if (text.size() <= count) return text;
  if (count > 0 && IsHighSurrogate(text[count - 1]) && IsLowSurrogate(text[count])) --count;
  return text.substr(0, count);
}

// Returns how many bytes of the text fit in `capacity` without splitting a character. For the
// UTF-8 bytes 61 C3 A9 and capacity 2, the walk accepts the first byte, sees that 1 + 2 exceeds 2,
// and returns 1.
size_t AnsiCutPoint(std::string_view text, size_t capacity, int codePage) {
  if (text.size() <= capacity) return text.size();
  if (!zkIsMultiByteCodePage(codePage)) return capacity;
  const int resolved = zkResolveCodePage(codePage);
  size_t pos = 0;
  // The walk has to start at the beginning: in a double-byte page a trail byte can have the same
  // value as a lead byte, so looking back from the cut would not tell where a character starts.
  while (pos < text.size()) {
    const auto lead = static_cast<uint8_t>(text[pos]);
    size_t width = 1;
    if (resolved == CP_UTF8) {
      // The lead byte gives the length of a UTF-8 sequence. A stray continuation byte (80 to BF)
      // counts as one byte, so the walk moves forward on malformed text too.
      width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    } else {
      char16_t unit;
      if (!zkAnsiCharToWideChar(text[pos], resolved, unit)) width = 2;  // a lead byte
    }
    if (pos + width > capacity) break;
    pos += width;
  }
  return std::min(pos, capacity);
}

// Each unit becomes two bytes, low byte first, whatever the byte order of the machine: U+0041
// gives 41 00.
std::string WideToBytes(std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) zkStoreLE16(&bytes[2 * i], text[i]);
  return bytes;
}

// Reverses WideToBytes. The halved size drops an odd last byte, so 5 bytes give 2 units.
std::u16string BytesToWide(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(zkLoadLE16(&bytes[2 * i]));
  return text;
}

// Stores a whole number in the target's own width after a range check. On an error nothing has
// been written to `out`. Best fit clamps instead: 300 into a Byte target stores 255.
[[nodiscard]] TzkErrorCode StoreInteger(const TzkTextFieldFacts& target, int64_t value, bool bestFit, uint8_t* out) {
  switch (target.type) {
    case zktBoolean:
      // There is no range check for Boolean: any value other than 0, such as 2 or -1, is stored as
      // True in both modes.
      out[0] = value != 0 ? kBooleanTrue : 0;
      return 0;
    case zktByte:
      if (!Fit(value, 0, UINT8_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      out[0] = static_cast<uint8_t>(value);
      return 0;
    case zktInt8:
      if (!Fit(value, INT8_MIN, INT8_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      // Going through int8_t keeps the two's complement pattern, so -1 is stored as FF.
      out[0] = static_cast<uint8_t>(static_cast<int8_t>(value));
      return 0;
    case zktWord16:
      if (!Fit(value, 0, UINT16_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      zkStoreLE16(out, static_cast<uint16_t>(value));
      return 0;
    case zktInt16:
      if (!Fit(value, INT16_MIN, INT16_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      zkStoreLEInt16(out, static_cast<int16_t>(value));
      return 0;
    case zktWord32:
    // AutoInc and RecRev share the unsigned 32-bit layout, so a negative value is an error, or 0
    // under best fit.
    case zktAutoInc:
    case zktRecRev:
      if (!Fit(value, 0, UINT32_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      zkStoreLE32(out, static_cast<uint32_t>(value));
      return 0;
    case zktInt32:
      if (!Fit(value, INT32_MIN, INT32_MAX, bestFit)) return zkErrInvalidFieldTransformation;
      zkStoreLEInt32(out, static_cast<int32_t>(value));
      return 0;
    case zktInt64:
      // The source type is already int64_t, so no value can be out of range.
      zkStoreLEInt64(out, value);
      return 0;
    case zktSingle:
    case zktDouble:
    case zktExtended:
      // A double holds 53 significant bits, so a larger integer may be rounded without an error:
      // 9007199254740993 becomes 9007199254740992.
      return StoreFloat(target, static_cast<double>(value), bestFit, out);
    case zktCurrency:
      // The test comes before the multiplication, which could otherwise overflow. Best fit stores
      // the full raw limit rather than the largest whole number, so 922337203685478 becomes
      // 922337203685477.5807.
      if (value < -kCurrencyMaxUnits || value > kCurrencyMaxUnits) {
        if (!bestFit) return zkErrInvalidFieldTransformation;
        StoreCurrencyRaw(value < 0 ? -kCurrencyMaxRaw : kCurrencyMaxRaw, out);
        return 0;
      }
      StoreCurrencyRaw(value * zkCurrencyScale, out);
      return 0;
    case zktBCD:
      // The integer goes through BCD so that the target's precision and scale are applied by the
      // same rules as for other sources.
      return StoreBcd(target, zkInt64ToBcd(value), bestFit, out);
    default:
      zkAssert(false, "integer into a target that is not numeric");
      return zkErrInvalidFieldTransformation;
  }
}

// Stores into Single, Double or Extended. Range problems are errors or are clamped, while digits
// lost to the narrower format are accepted in both modes.
[[nodiscard]] TzkErrorCode StoreFloat(const TzkTextFieldFacts& target, double value, bool bestFit, uint8_t* out) {
  // NaN must be handled before the range tests: comparisons with it are false, so in the Single
  // case it would slip past both limits and be stored.
  if (std::isnan(value)) {
    if (!bestFit) return zkErrInvalidFieldTransformation;
    value = 0;
  }
  switch (target.type) {
    case zktSingle: {
      // Values from FLT_MAX up to this bound still round to FLT_MAX.
      constexpr double kSingleOverflow = 0x1.ffffffp127;
      const double magnitude = std::fabs(value);
      float result;
      // The bound lies half a step above FLT_MAX, where rounding would move on to infinity.
      // Infinity itself also lands in this branch and becomes FLT_MAX with its own sign under best
      // fit.
      if (magnitude >= kSingleOverflow) {
        if (!bestFit) return zkErrInvalidFieldTransformation;
        result = std::signbit(value) ? -FLT_MAX : FLT_MAX;
      } else if (magnitude > FLT_MAX) {
        // No real overflow, so this succeeds without best fit as well; the result is chosen
        // directly instead of being left to the cast.
        result = std::signbit(value) ? -FLT_MAX : FLT_MAX;
      } else {
        result = static_cast<float>(value);
      }
      zkStoreLEFloat(out, result);
      return 0;
    }
    case zktDouble:
    case zktExtended:
      // The value is already a double, so infinity is the only thing left that does not fit. For
      // the same reason an Extended target is clamped to DBL_MAX and not to its own, wider limit.
      if (std::isinf(value)) {
        if (!bestFit) return zkErrInvalidFieldTransformation;
        value = std::signbit(value) ? -DBL_MAX : DBL_MAX;
      }
      if (target.type == zktDouble) {
        zkStoreLEDouble(out, value);
      } else {
        zkDoubleToExtended(value, out);
      }
      return 0;
    default:
      zkAssert(false, "float into a target that is not floating");
      return zkErrInvalidFieldTransformation;
  }
}

// A Currency target can fail only on the lowest raw value; a BCD target also has to pass its
// precision and scale in StoreBcd.
[[nodiscard]] TzkErrorCode StoreCurrency(const TzkTextFieldFacts& target, Currency value, bool bestFit, uint8_t* out) {
  if (value.Raw == std::numeric_limits<int64_t>::min()) {
    if (!bestFit) return zkErrInvalidFieldTransformation;
    // The lowest raw value has no positive counterpart, so best fit moves it up by one raw unit to
    // keep the range symmetric.
    value.Raw = -kCurrencyMaxRaw;
  }
  if (target.type == zktBCD) return StoreBcd(target, zkCurrToBcd(value), bestFit, out);
  zkAssert(target.type == zktCurrency, "currency into a target that is neither Currency nor BCD");
  StoreCurrencyRaw(value.Raw, out);
  return 0;
}

// A value has to pass two limits: the precision and scale of the field, then the range of
// Currency, whose raw form is what gets stored. With precision 5 and scale 2, 1234.5 overflows the
// precision; best fit makes it 999.99 and stores raw 9999900.
[[nodiscard]] TzkErrorCode StoreBcd(const TzkTextFieldFacts& target, const TBcd& value, bool bestFit, uint8_t* out) {
  const int precision = target.units;
  const int scale = target.decimals;
  // For BCD fields the units hold the precision. A precision, scale or source number that is not
  // valid is an error even under best fit, because there is no nearest value to choose. LargestBcd
  // relies on this check.
  if (precision < 1 || precision > zkMaxBcdPrecision || scale < 0 || scale > precision || !zkIsValidBcd(value)) {
    return zkErrInvalidFieldTransformation;
  }
  TBcd scaled;
  // `losses` is a set of flags. Without best fit any flag is an error; with it only the overflow
  // flag needs more work.
  const int losses = zkRescaleBcd(value, scaled, precision, scale);
  if (losses != 0 && !bestFit) return zkErrInvalidFieldTransformation;
  // Fraction digits beyond the scale are cut; a value beyond the precision
  // becomes the largest one of the precision.
  if (losses & zkBcdLossOverflow) scaled = LargestBcd(precision, scale, value.IsNegative());
  Currency result;
  // A number within the precision can still be too large for Currency: eighteen nines with scale 0
  // exceed 922337203685477. The lowest raw value is refused too, as in StoreCurrency.
  if (!zkTryBcdToCurr(scaled, result) || result.Raw == std::numeric_limits<int64_t>::min()) {
    if (!bestFit) return zkErrInvalidFieldTransformation;
    // The sign is taken from the source number, since `result` holds no usable value after a
    // failed conversion.
    result.Raw = value.IsNegative() ? -kCurrencyMaxRaw : kCurrencyMaxRaw;
  }
  StoreCurrencyRaw(result.Raw, out);
  return 0;
}

}  // namespace zkmap_detail

// ---- Field facts -----------------------------------------------------------------------

namespace {

// Counts the characters that fit beside the length byte or terminator. With 20 units, a
// ShortString or NullString of length 21 and a WideString of length 42 each hold 20 characters;
// other types get 0.
int32_t TextCapacity(TzkFieldType type, int32_t units, int32_t length) noexcept {
  int32_t capacity = 0;
  switch (type) {
    case zktShortString:
      // 255 is the largest count that the single length byte can express, however long the field
      // is.
      capacity = std::min({units, int32_t{255}, length - 1});
      break;
    case zktNullString:
      capacity = std::min(units, length - 1);
      break;
    case zktWideString:
      capacity = std::min(units, (length - 2) / 2);
      break;
    default:
      return 0;
  }
  // A length of 0 would give -1. Clamping matters because the mappers cast the capacity to size_t,
  // where -1 would become a huge number.
  return std::max(capacity, int32_t{0});
}

// The smallest length a text target needs for its terminator or length byte.
bool TextTargetUsable(const TzkTextFieldFacts& target) noexcept {
  // Even empty text writes one byte, or two for WideString, so a shorter field cannot take any
  // result. Types other than text pass here and have their lengths checked elsewhere.
  switch (target.type) {
    case zktShortString:
    case zktNullString:
      return target.length >= 1;
    case zktWideString:
      return target.length >= 2;
    default:
      return true;
  }
}

void CheckCodePage(uint16_t codePage) {
  // The resolved page is dropped, so the call matters only for an exception it may raise, which
  // then comes while the mapper is being built and not at the first value. Page 0 is not looked
  // up.
  if (codePage != 0) (void)zkResolveCodePage(codePage);
}

}  // namespace

// Copies what the conversions need out of the descriptor, so that Convert does not have to ask it
// for each value. A field without a locale descriptor gets locale 0.
TzkTextFieldFacts zkTextFieldFacts(const TzkFieldDescriptor& field) {
  TzkTextFieldFacts facts;
  facts.type = field.GetFieldType();
  facts.length = field.GetLength();
  facts.units = field.GetUnits();
  facts.decimals = field.GetDecimals();
  facts.codePage = field.GetStorageCodePage();
  const TzkLocaleDescriptor* locale = field.GetLocaleDescriptor();
  facts.locale = locale ? locale->GetLocale() : 0;
  // Computed last because it depends on the type, units and length set above.
  facts.capacity = TextCapacity(facts.type, facts.units, facts.length);
  return facts;
}

// Describes text that is not held in a field. The capacity is set directly, without TextCapacity,
// so the limit of 255 for ShortString does not apply here.
TzkTextFieldFacts zkUnboundedTextFacts(TzkFieldType type, uint16_t codePage) noexcept {
  TzkTextFieldFacts facts;
  facts.type = type;
  facts.length = std::numeric_limits<int32_t>::max();
  facts.units = std::numeric_limits<int32_t>::max();
  facts.decimals = 0;
  facts.codePage = codePage;
  facts.capacity = std::numeric_limits<int32_t>::max();
  return facts;
}

// The stored count is not taken at face value: with length 21, a length byte of 200 still gives 20
// characters. The view points into the record, so it is valid only as long as that buffer is
// unchanged.
std::string_view zkShortStringFieldText(const uint8_t* field, int32_t length) noexcept {
  if (length <= 1) return {};
  const size_t count = std::min<size_t>(field[0], static_cast<size_t>(length - 1));
  return {reinterpret_cast<const char*>(field + 1), count};
}

// Text ends at the first zero byte. If the field has none, the last byte is still not counted as
// text, so length 21 gives at most 20 characters. The result is a view into the record.
std::string_view zkNullStringFieldText(const uint8_t* field, int32_t length) noexcept {
  if (length <= 1) return {};
  const auto* zero = static_cast<const uint8_t*>(std::memchr(field, 0, static_cast<size_t>(length)));
  const size_t count = std::min<size_t>(zero ? static_cast<size_t>(zero - field) : static_cast<size_t>(length),
                                        static_cast<size_t>(length - 1));
  return {reinterpret_cast<const char*>(field), count};
}

// The last two bytes are reserved for the terminator, so length 42 gives at most 20 units, fewer
// if a zero unit comes earlier. Unlike the two functions above it returns a copy, with the units
// in the machine's own byte order.
std::u16string zkWideStringFieldText(const uint8_t* field, int32_t length) {
  const size_t capacity = length >= 2 ? static_cast<size_t>(length - 2) / 2 : 0;
  size_t count = 0;
  while (count < capacity && zkLoadLE16(field + 2 * count) != 0) ++count;
  return BytesToWide(std::string_view(reinterpret_cast<const char*>(field), 2 * count));
}

// ---- GUID -----------------------------------------------------------------------------

TzkGuidMapper::TzkGuidMapper(const TzkTextFieldFacts& target) : target_(target) {}

// Does not test sizes: GetGuidMapper builds this mapper only for targets that have room for the
// bytes or for the text with its terminator.
TzkErrorCode TzkGuidMapper::Convert(const uint8_t* source, uint8_t* target) {
  switch (target_.type) {
    case zktGuid:
    case zktByteArray:
      // Exactly zkGuidSize bytes are written; a longer ByteArray keeps its former content after
      // them.
      std::memcpy(target, source, zkGuidSize);
      return 0;
    default:
      break;
  }
  const std::string text = zkGuidToString(zkGuidFromBytes(source));
  switch (target_.type) {
    case zktShortString:
      target[0] = static_cast<uint8_t>(text.size());
      std::memcpy(target + 1, text.data(), text.size());
      break;
    case zktNullString:
      std::memcpy(target, text.data(), text.size());
      target[text.size()] = 0;
      break;
    case zktWideString:
      // The GUID text is plain ASCII, so widening each byte gives the right UTF-16 unit without a
      // code page.
      for (size_t i = 0; i < text.size(); ++i) zkStoreLE16(target + 2 * i, static_cast<uint8_t>(text[i]));
      zkStoreLE16(target + 2 * text.size(), 0);
      break;
    default:
      return zkErrInvalidFieldTransformation;
  }
  return 0;
}

// ---- Text to text ----------------------------------------------------------------------

TzkTextToTextMapper::TzkTextToTextMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target,
                                         bool bestFit)
    : source_(source), target_(target), bestFit_(bestFit), trim_(!source.IsFixed() && target.IsFixed()) {
  CheckCodePage(source.codePage);
  CheckCodePage(target.codePage);
}

// Writes text whose bytes are already in the target's page. The limit to the capacity is what cuts
// an overlong byte array under best fit. Bytes after the text or its terminator are not cleared.
void TzkTextToTextMapper::WriteAnsi(std::string_view text, uint8_t* out) const noexcept {
  const size_t count = std::min(text.size(), static_cast<size_t>(target_.capacity));
  if (target_.type == zktShortString) {
    out[0] = static_cast<uint8_t>(count);
    if (count > 0) std::memcpy(out + 1, text.data(), count);
  } else {
    if (count > 0) std::memcpy(out, text.data(), count);
    out[count] = 0;
  }
}

// PutWide has already cut or refused longer text, so the limit here is a last guard; by itself it
// would not respect surrogate pairs.
void TzkTextToTextMapper::WriteWide(std::u16string_view text, uint8_t* out) const noexcept {
  const size_t count = std::min(text.size(), static_cast<size_t>(target_.capacity));
  for (size_t i = 0; i < count; ++i) zkStoreLE16(out + 2 * i, text[i]);
  zkStoreLE16(out + 2 * count, 0);
}

// Encodes UTF-16 directly into the target field. In strict mode the text is encoded once and
// overflow is an error; under best fit it is shortened until its bytes fit. The byte count is
// known only after encoding, so the length byte or terminator is written last, by `finish`.
TzkErrorCode TzkTextToTextMapper::EncodeInto(std::u16string_view text, int codePage, const char* routine,
                                             uint8_t* out) const {
  const auto capacity = static_cast<size_t>(target_.capacity);
  // The characters of a ShortString start after its length byte.
  uint8_t* dest = target_.type == zktShortString ? out + 1 : out;
  const std::string_view className = ClassName();
  auto finish = [&](size_t written) {
    if (target_.type == zktShortString) {
      out[0] = static_cast<uint8_t>(written);
    } else {
      out[written] = 0;
    }
  };
  size_t written = 0;
  if (!bestFit_) {
    // In strict mode trimming comes first, so trailing blanks alone cannot cause an overflow:
    // "abc" followed by three blanks fits a capacity of 3.
    if (trim_) text = TrimRight(text);
    if (!EncodeBounded(text, codePage, dest, capacity, written, className, routine)) {
      // The failed attempt may have left some bytes in the field, so it is set to empty text
      // before the error is returned.
      WriteAnsi({}, out);
      return zkErrInvalidFieldTransformation;
    }
    finish(written);
    return 0;
  }
  // Best fit: at most `capacity` characters; when their bytes still do not
  // fit (a multi-byte page), the longest prefix of whole characters that
  // does. The bytes of a prefix grow with its length, so a binary search
  // over the character ends finds it.
  std::u16string_view cut = CutWide(text, capacity);
  if (!EncodeBounded(cut, codePage, dest, capacity, written, className, routine)) {
    // Collects the prefix lengths that do not split a surrogate pair. The full length is left out,
    // since it has just failed.
    std::vector<size_t> ends;
    for (size_t i = 1; i < cut.size(); ++i) {
      if (!(IsHighSurrogate(cut[i - 1]) && IsLowSurrogate(cut[i]))) ends.push_back(i);
    }
    ptrdiff_t fits = -1;                                     // index into ends of a prefix that fits
    auto tooLong = static_cast<ptrdiff_t>(ends.size());  // index of one that does not (the whole cut)
    // The prefix at `fits` fits and the one at `tooLong` does not; -1 stands for the empty prefix.
    // Three characters of 2 bytes each with capacity 4 give ends {1, 2}: index 0 fits with 2
    // bytes, index 1 fits with 4, and the result is two characters.
    while (tooLong - fits > 1) {
      const ptrdiff_t middle = fits + (tooLong - fits) / 2;
      if (EncodeBounded(cut.substr(0, ends[static_cast<size_t>(middle)]), codePage, dest, capacity, written,
                        className, routine)) {
        fits = middle;
      } else {
        tooLong = middle;
      }
    }
    cut = cut.substr(0, fits < 0 ? 0 : ends[static_cast<size_t>(fits)]);
  }
  // Under best fit trimming follows the cut, because the cut can expose blanks: "abc def" with
  // capacity 4 becomes "abc " and then "abc".
  if (trim_) cut = TrimRight(cut);
  // Encoding again is necessary: the search used the same buffer for its trials, and the last one
  // need not be the prefix chosen. If even this fails, the field gets empty text.
  if (!EncodeBounded(cut, codePage, dest, capacity, written, className, routine)) written = 0;
  finish(written);
  return 0;
}

// Stores UTF-16 without encoding, so sizes compare directly in units. `emptyOnLoss` decides what a
// strict overflow leaves behind: empty text for sources that were decoded, the former content for
// WideString sources.
TzkErrorCode TzkTextToTextMapper::PutWide(std::u16string_view text, bool emptyOnLoss, uint8_t* out) const {
  const auto capacity = static_cast<size_t>(target_.capacity);
  if (!bestFit_) {
    if (trim_) text = TrimRight(text);
    if (text.size() > capacity) {
      if (emptyOnLoss) WriteWide({}, out);
      return zkErrInvalidFieldTransformation;
    }
    WriteWide(text, out);
    return 0;
  }
  text = CutWide(text, capacity);
  if (trim_) text = TrimRight(text);
  WriteWide(text, out);
  return 0;
}

// ShortString and NullString to ShortString and NullString.

TzkAnsiToAnsiTextMapper::TzkAnsiToAnsiTextMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target,
                                                 bool bestFit)
    : TzkTextToTextMapper(source, target, bestFit) {
  const bool targetMultiByte = target.codePage != 0 && zkIsMultiByteCodePage(target.codePage);
  // Translation is needed when the pages differ. It is also used within one multi-byte page when
  // the target is shorter, so that EncodeInto cuts between whole characters. A page of 0 on either
  // side turns it off and the bytes are copied as they are.
  translate_ = source.codePage != 0 && target.codePage != 0 &&
               (source.codePage != target.codePage || (targetMultiByte && target.length < source.length));
  const bool toShort = target.type == zktShortString;
  // Only the ShortString-to-ShortString pair names its best-fit routine
  // apart; the others share the checking routine's name.
  if (bestFit && source.type == zktShortString && toShort) {
    routine_ = "ToShortStringConvert";
  } else {
    routine_ = toShort ? "ToShortStringConvertCheck" : "ToNullStringConvertCheck";
  }
}

TzkErrorCode TzkAnsiToAnsiTextMapper::Convert(const uint8_t* source, uint8_t* target) {
  return ConvertText(source_.type == zktShortString ? zkShortStringFieldText(source, source_.length)
                                                    : zkNullStringFieldText(source, source_.length),
                     target);
}

// Works on text already taken out of its field, so Convert only has to choose how the source
// layout is read.
TzkErrorCode TzkAnsiToAnsiTextMapper::ConvertText(std::string_view text, uint8_t* target) const {
  if (translate_) {
    if (text.empty()) {
      WriteAnsi({}, target);
      return 0;
    }
    const std::u16string wide = Decode(text, source_.codePage, ClassName(), routine_);
    // The text was decoded with the source page and is encoded with the target page; UTF-16 is the
    // common form between the two.
    return EncodeInto(wide, target_.codePage, routine_, target);
  }
  const auto capacity = static_cast<size_t>(target_.capacity);
  // Strict mode trims before the length test so that blanks do not count as overflow. Under best
  // fit the second trim, after the cut, does the work.
  if (trim_ && !bestFit_) text = TrimRight(text);
  if (text.size() > capacity) {
    if (!bestFit_) return zkErrInvalidFieldTransformation;
    // The bytes are not translated on this path, so the cut follows the characters of the source
    // page.
    text = text.substr(0, AnsiCutPoint(text, capacity, source_.codePage));
  }
  if (trim_) text = TrimRight(text);
  WriteAnsi(text, target);
  return 0;
}

// WideString to ShortString or NullString.

TzkWideStringToAnsiStringMapper::TzkWideStringToAnsiStringMapper(const TzkTextFieldFacts& source,
                                                                 const TzkTextFieldFacts& target, bool bestFit)
    : TzkTextToTextMapper(source, target, bestFit) {
  // UTF-16 has to be encoded for an 8-bit target, whatever page the target has. The routine names
  // chosen below appear in the action text of a conversion error.
  translate_ = true;
  if (target.type == zktShortString) {
    routine_ = bestFit ? "ToShortStringConvert" : "ToShortStringConvertCheck";
  } else {
    routine_ = bestFit ? "ToNullStringConvert" : "ToNullStringConvertCheck";
  }
}

TzkErrorCode TzkWideStringToAnsiStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  return ConvertWideText(zkWideStringFieldText(source, source_.length), target);
}

TzkErrorCode TzkWideStringToAnsiStringMapper::ConvertWideText(std::u16string_view text, uint8_t* target) const {
  // Empty text has nothing to encode; it still has to be written, so that the field does not keep
  // its former value.
  if (text.empty()) {
    WriteAnsi({}, target);
    return 0;
  }
  return EncodeInto(text, target_.codePage, routine_, target);
}

// ShortString or NullString to WideString.

TzkAnsiStringToWideStringMapper::TzkAnsiStringToWideStringMapper(const TzkTextFieldFacts& source,
                                                                 const TzkTextFieldFacts& target, bool bestFit)
    : TzkTextToTextMapper(source, target, bestFit) {
  translate_ = true;
  if (source.type == zktShortString) {
    routine_ = bestFit ? "FromShortStringConvert" : "FromShortStringConvertCheck";
  } else {
    routine_ = bestFit ? "FromNullStringConvert" : "FromNullStringConvertCheck";
  }
}

TzkErrorCode TzkAnsiStringToWideStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  return ConvertText(source_.type == zktShortString ? zkShortStringFieldText(source, source_.length)
                                                    : zkNullStringFieldText(source, source_.length),
                     target);
}

TzkErrorCode TzkAnsiStringToWideStringMapper::ConvertText(std::string_view text, uint8_t* target) const {
  // Blanks are trimmed before decoding in both modes. PutWide trims again because its cut can
  // expose new ones: "ab  cd" with capacity 4 is cut to "ab  " and ends as "ab".
  if (trim_) text = TrimRight(text);
  if (text.empty()) {
    WriteWide({}, target);
    return 0;
  }
  // Passing true leaves empty text in the field if the decoded text is too long in strict mode.
  return PutWide(Decode(text, source_.codePage, ClassName(), routine_), true, target);
}

// WideString to WideString.

TzkWideStringToWideStringMapper::TzkWideStringToWideStringMapper(const TzkTextFieldFacts& source,
                                                                 const TzkTextFieldFacts& target, bool bestFit)
    : TzkTextToTextMapper(source, target, bestFit) {}

TzkErrorCode TzkWideStringToWideStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  return ConvertWideText(zkWideStringFieldText(source, source_.length), target);
}

TzkErrorCode TzkWideStringToWideStringMapper::ConvertWideText(std::u16string_view text, uint8_t* target) const {
  // Passing false leaves the target field unchanged when strict mode reports an overflow.
  return PutWide(text, false, target);
}

// ---- Characters -------------------------------------------------------------------------

namespace {

// A character read as a one-character number text into a scalar target.
// `letters`: T/Y and F/N are Boolean words (Char sources).
[[nodiscard]] TzkErrorCode StoreCharScalar(char16_t c, bool letters, const TzkTextFieldFacts& target, bool bestFit,
                                           uint8_t* out) {
  // Only the ASCII digits count. Any other character is an error in strict mode for the numeric
  // targets and is taken as 0 under best fit.
  const bool digit = c >= u'0' && c <= u'9';
  // Strict mode accepts 0 and 1, plus the capital letters T, Y, F and N when `letters` is set.
  // Best fit also takes the rest: 7 becomes True and x becomes False.
  if (target.type == zktBoolean) {
    if (letters && (c == u'T' || c == u'Y')) {
      out[0] = kBooleanTrue;
    } else if (letters && (c == u'F' || c == u'N')) {
      out[0] = 0;
    } else if (c == u'0' || c == u'1' || bestFit) {
      // Best fit: a digit's value, 0 for anything else; True when not 0.
      out[0] = digit && c != u'0' ? kBooleanTrue : 0;
    } else {
      return zkErrInvalidFieldTransformation;
    }
    return 0;
  }
  if (!digit && !bestFit) return zkErrInvalidFieldTransformation;
  // A single digit fits every integer type, so a strict error can come only from a BCD target:
  // with precision 2 and scale 2 the largest value is 0.99, and 7 overflows.
  return StoreInteger(target, digit ? c - u'0' : 0, bestFit, out);
}

// Writes 8-bit bytes into a ShortString or NullString target, or reports
// that they do not fit.
bool PutAnsiBytes(const TzkTextFieldFacts& target, std::string_view bytes, uint8_t* out) noexcept {
  // All or nothing: when the bytes do not fit, the field is not touched and the caller chooses
  // between an error and empty text.
  if (bytes.size() > static_cast<size_t>(target.capacity)) return false;
  if (target.type == zktShortString) {
    out[0] = static_cast<uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(out + 1, bytes.data(), bytes.size());
  } else {
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = 0;
  }
  return true;
}

// A capacity of at least 1 means a field of 4 bytes or more, enough for the unit and its
// terminator. A zero unit therefore reads back as empty text.
bool PutWideUnit(const TzkTextFieldFacts& target, char16_t unit, uint8_t* out) noexcept {
  if (target.capacity < 1) return false;
  zkStoreLE16(out, unit);
  zkStoreLE16(out + 2, 0);
  return true;
}

// Needs only the one byte, or two for WideString, that TextTargetUsable has made sure of, so it
// works even when the capacity is 0.
void PutEmptyText(const TzkTextFieldFacts& target, uint8_t* out) noexcept {
  if (target.type == zktWideString) {
    zkStoreLE16(out, 0);
  } else {
    out[0] = 0;
  }
}

// The UTF-16 unit of one byte; false for a byte that is no character on its
// own (a lead byte), the unit then U+FFFD.
bool DecodeByte(uint8_t c, int codePage, char16_t& unit, std::string_view className, const char* routine) {
  return WithAction([&] { return zkAnsiCharToWideChar(static_cast<char>(c), codePage, unit); }, className,
                    routine, "MultiByteToWideChar");
}

// The bytes of one UTF-16 unit ("?" when the page lacks it).
std::string EncodeUnit(char16_t unit, int codePage, std::string_view className, const char* routine) {
  // One unit can give several bytes, such as C3 A9 for U+00E9 in UTF-8, so callers have to test
  // the size before storing into a Char.
  std::string bytes;
  WithAction([&] { return zkWideCharToAnsiChars(unit, codePage, bytes); }, className, routine,
             "WideCharToMultiByte");
  return bytes;
}

}  // namespace

TzkCharMapper::TzkCharMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
    : source_(source),
      target_(target),
      bestFit_(bestFit),
      translate_(source.codePage != 0 && target.codePage != 0 && source.codePage != target.codePage) {
  CheckCodePage(source.codePage);
  CheckCodePage(target.codePage);
}

// Handles one stored byte. Code pages matter only for character and text targets; Boolean and
// numeric targets compare the raw byte with ASCII characters.
TzkErrorCode TzkCharMapper::Convert(const uint8_t* source, uint8_t* target) {
  const uint8_t c = source[0];
  const std::string_view className = ClassName();
  switch (target_.type) {
    case zktChar: {
      // A zero byte is copied without translation, as it is when both fields have the same page or
      // one has none.
      if (!translate_ || c == 0) {
        target[0] = c;
        return 0;
      }
      char16_t unit;
      // A lone lead byte is an error in both modes, and so is a character that takes more than one
      // byte in the target page: a Char has room for a single byte.
      if (!DecodeByte(c, source_.codePage, unit, className, "ToCharConvert")) return zkErrInvalidFieldTransformation;
      const std::string bytes = EncodeUnit(unit, target_.codePage, className, "ToCharConvert");
      if (bytes.size() != 1) return zkErrInvalidFieldTransformation;
      target[0] = static_cast<uint8_t>(bytes[0]);
      return 0;
    }
    case zktWideChar:
    case zktWideString: {
      const bool toChar = target_.type == zktWideChar;
      const char* routine = toChar ? "ToWideCharConvertCheck" : "ToWideStringConvertCheck";
      char16_t unit = 0;
      // A zero byte keeps the unit 0 and is not decoded. For a lead byte DecodeByte has set
      // U+FFFD, which is what best fit goes on to store.
      if (c != 0 && !DecodeByte(c, source_.codePage, unit, "TzkWideCharMapper", routine) && !bestFit_) {
        return zkErrInvalidFieldTransformation;
      }
      if (toChar) {
        zkStoreLE16(target, unit);
        return 0;
      }
      // Fails only for a field with capacity 0, where best fit can still write the terminator.
      if (PutWideUnit(target_, unit, target)) return 0;
      if (!bestFit_) return zkErrInvalidFieldTransformation;
      PutEmptyText(target_, target);
      return 0;
    }
    case zktShortString:
    case zktNullString: {
      // The untranslated byte is the default. A zero byte becomes a ShortString of length 1
      // holding a zero, while a NullString reads back as empty.
      std::string bytes(1, static_cast<char>(c));
      if (translate_ && c != 0) {
        char16_t unit;
        const bool whole = DecodeByte(c, source_.codePage, unit, className, "ToNullStringConvertCheck");
        // Under best fit a lone lead byte goes on as U+FFFD and is encoded in the target page like
        // any other unit.
        if (!whole && !bestFit_) return zkErrInvalidFieldTransformation;
        bytes = EncodeUnit(unit, target_.codePage, className, "ToNullStringConvertCheck");
      }
      if (PutAnsiBytes(target_, bytes, target)) return 0;
      if (!bestFit_) return zkErrInvalidFieldTransformation;
      PutEmptyText(target_, target);
      return 0;
    }
    case zktByteArray:
      // Only the first byte is written; GetCharMapper has refused targets shorter than that.
      target[0] = c;
      return 0;
    default:
      return StoreCharScalar(static_cast<char16_t>(c), true, target_, bestFit_, target);
  }
}

TzkWideCharMapper::TzkWideCharMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit)
    : source_(source), target_(target), bestFit_(bestFit) {
  // The source is UTF-16, so only the target has a page to check.
  CheckCodePage(target.codePage);
}

TzkErrorCode TzkWideCharMapper::Convert(const uint8_t* source, uint8_t* target) {
  const auto unit = static_cast<char16_t>(zkLoadLE16(source));
  const std::string_view className = ClassName();
  switch (target_.type) {
    case zktChar: {
      // A zero unit stays one zero byte and is not sent through the encoder.
      const std::string bytes = unit == 0 ? std::string(1, '\0') : EncodeUnit(unit, target_.codePage, className, "ToCharConvert");
      if (bytes.size() == 1) {
        target[0] = static_cast<uint8_t>(bytes[0]);
        return 0;
      }
      // A character of more than one byte.
      if (!bestFit_) return zkErrInvalidFieldTransformation;
      // No single byte stands for the character, so best fit stores a zero byte: U+00E9 into a
      // UTF-8 Char, for example.
      target[0] = 0;
      return 0;
    }
    case zktWideChar:
      zkStoreLE16(target, unit);
      return 0;
    case zktWideString:
      if (PutWideUnit(target_, unit, target)) return 0;
      if (!bestFit_) return zkErrInvalidFieldTransformation;
      PutEmptyText(target_, target);
      return 0;
    case zktShortString:
    case zktNullString: {
      const char* routine = target_.type == zktShortString ? "ToShortStringConvertCheck" : "ToNullStringConvertCheck";
      const std::string bytes = unit == 0 ? std::string(1, '\0') : EncodeUnit(unit, target_.codePage, className, routine);
      if (PutAnsiBytes(target_, bytes, target)) return 0;
      if (!bestFit_) return zkErrInvalidFieldTransformation;
      PutEmptyText(target_, target);
      return 0;
    }
    case zktByteArray:
      // The unit is stored low byte first and takes 2 bytes, which GetCharMapper requires of a
      // ByteArray target.
      zkStoreLE16(target, unit);
      return 0;
    default:
      // With `letters` off, T, Y, F and N are not Boolean words for this source: strict mode
      // refuses them and best fit stores False.
      return StoreCharScalar(unit, false, target_, bestFit_, target);
  }
}

// ---- Byte arrays ------------------------------------------------------------------------

bool TzkByteArrayMapper::WillTranslate(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target) {
  // Static, so that HasRoutine can ask before a mapper exists; the constructor uses the same
  // answer, and the two must agree. Only 8-bit text targets can need a translation.
  if (target.type != zktShortString && target.type != zktNullString) return false;
  if (source.codePage == 0 || target.codePage == 0) return false;
  return source.codePage != target.codePage ||
         (zkIsMultiByteCodePage(target.codePage) && target.length < source.length);
}

// Decides from the declared lengths alone. A byte array has the same length for each value, so a
// strict copy that is too long would fail every time: 10 bytes into a ShortString of capacity 8
// are refused here.
bool TzkByteArrayMapper::HasRoutine(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target, bool bestFit) {
  if (!TextTargetUsable(target)) return false;
  switch (target.type) {
    case zktByteArray:
      return bestFit || target.length >= source.length;
    case zktGuid:
      return bestFit || source.length >= static_cast<int32_t>(zkGuidSize);
    case zktShortString:
    case zktNullString:
      // With translation the number of bytes is known only after encoding, so the pair is accepted
      // and EncodeInto checks each value.
      return bestFit || WillTranslate(source, target) || source.length <= target.capacity;
    case zktWideString:
      return bestFit || source.length <= target.capacity;
    default:
      return false;
  }
}

TzkByteArrayMapper::TzkByteArrayMapper(const TzkTextFieldFacts& source, const TzkTextFieldFacts& target,
                                       bool bestFit)
    : TzkTextToTextMapper(source, target, bestFit) {
  // Overrides the choice made by the base class: trailing 20 bytes of a byte array are data, not
  // padding.
  trim_ = false;
  translate_ = WillTranslate(source, target);
  switch (target.type) {
    case zktShortString:
      routine_ = bestFit ? "ToShortStringConvert" : "ToShortStringConvertCheck";
      break;
    case zktNullString:
      routine_ = bestFit ? "ToNullStringConvert" : "ToNullStringConvertCheck";
      break;
    case zktWideString:
      routine_ = bestFit ? "ToWideString" : "ToWideStringCheck";
      break;
    default:
      break;
  }
}

TzkErrorCode TzkByteArrayMapper::Convert(const uint8_t* source, uint8_t* target) {
  // A negative length is taken as empty, since the cast to size_t would otherwise turn it into a
  // huge count.
  const auto sourceLength = static_cast<size_t>(std::max(source_.length, int32_t{0}));
  const std::string_view bytes(reinterpret_cast<const char*>(source), sourceLength);
  switch (target_.type) {
    case zktByteArray: {
      // A longer target keeps its former bytes after the copied ones; they are not filled.
      const size_t count = std::min(sourceLength, static_cast<size_t>(std::max(target_.length, int32_t{0})));
      if (count < sourceLength && !bestFit_) return zkErrInvalidFieldTransformation;
      if (count > 0) std::memcpy(target, source, count);
      return 0;
    }
    case zktGuid: {
      // A source longer than a GUID gives its first zkGuidSize bytes without an error in either
      // mode. A shorter one passes only under best fit and replaces just the leading bytes of the
      // target.
      if (sourceLength < zkGuidSize && !bestFit_) return zkErrInvalidFieldTransformation;
      const size_t count = std::min(sourceLength, zkGuidSize);
      if (count > 0) std::memcpy(target, source, count);
      return 0;
    }
    case zktShortString:
    case zktNullString: {
      if (!translate_) {
        // The bytes are copied as they are, zero bytes included; under best fit WriteAnsi cuts
        // them at the capacity without regard to characters.
        if (bytes.size() > static_cast<size_t>(target_.capacity) && !bestFit_) {
          return zkErrInvalidFieldTransformation;
        }
        WriteAnsi(bytes, target);
        return 0;
      }
      // Only the first byte is tested: a leading zero means empty text, while zeros further on are
      // decoded with the rest.
      if (bytes.empty() || bytes[0] == 0) {
        WriteAnsi({}, target);
        return 0;
      }
      const std::u16string wide = Decode(bytes, source_.codePage, ClassName(), routine_);
      return EncodeInto(wide, target_.codePage, routine_, target);
    }
    case zktWideString:
      if (bytes.empty() || bytes[0] == 0) {
        WriteWide({}, target);
        return 0;
      }
      return PutWide(Decode(bytes, source_.codePage, ClassName(), routine_), true, target);
    default:
      return zkErrInvalidFieldTransformation;
  }
}

// ---- Mapper classes ---------------------------------------------------------------------

namespace {

// Gives each field type its own bit, so that a set of types can be a template argument. It works
// for type values below 32.
constexpr uint32_t TypeBit(TzkFieldType type) noexcept { return uint32_t{1} << type; }
constexpr uint32_t kAnsiTypes = TypeBit(zktShortString) | TypeBit(zktNullString);
constexpr uint32_t kWideType = TypeBit(zktWideString);

// GetMapper of a text-to-text class: the source and target types it serves
// as bit sets of field types.
template <class M, uint32_t Sources, uint32_t Targets>
TzkFieldMapperPtr GetTextMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor*,
                                const TzkFieldDescriptor& targetField, TzkAbstractCursor*,
                                const TzkFieldMapperDescriptor* descriptor) {
  // A null result means that this class does not serve the pair. The same factory covers one or
  // several types on each side, depending on its bit sets.
  if (!(Sources & TypeBit(sourceField.GetFieldType())) || !(Targets & TypeBit(targetField.GetFieldType()))) {
    return nullptr;
  }
  const TzkTextFieldFacts target = zkTextFieldFacts(targetField);
  if (!TextTargetUsable(target)) return nullptr;
  return std::make_unique<M>(zkTextFieldFacts(sourceField), target, zkMapperBestFit(descriptor));
}

TzkFieldMapperPtr GetGuidMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor*,
                                const TzkFieldDescriptor& targetField, TzkAbstractCursor*,
                                const TzkFieldMapperDescriptor*) {
  // The mapper descriptor is ignored, since there is no best fit for a GUID: the target takes it
  // whole or is refused here.
  if (sourceField.GetFieldType() != zktGuid) return nullptr;
  const TzkTextFieldFacts target = zkTextFieldFacts(targetField);
  constexpr auto textLength = static_cast<int32_t>(zkGuidTextLength);
  bool serves = false;
  switch (target.type) {
    case zktGuid:
      serves = target.length >= static_cast<int32_t>(zkGuidSize);
      break;
    case zktByteArray:
      serves = target.units >= static_cast<int32_t>(zkGuidSize) && target.length >= static_cast<int32_t>(zkGuidSize);
      break;
    case zktShortString:
    case zktNullString:
      // The units must be greater than the text length, not equal to it, and the capacity is
      // tested apart because it also depends on the field length.
      serves = textLength < target.units && target.capacity >= textLength;
      break;
    case zktWideString:
      // The length test counts the units by twos, as stored tables expect.
      serves = textLength < target.units / 2 && target.capacity >= textLength;
      break;
    default:
      break;
  }
  if (!serves) return nullptr;
  return std::make_unique<TzkGuidMapper>(target);
}

// Character and text targets are missing on purpose: GetCharMapper handles them in its own cases
// with their own length tests.
bool IsCharScalarTarget(TzkFieldType type) noexcept {
  switch (type) {
    case zktBoolean: case zktByte: case zktWord16: case zktWord32: case zktAutoInc: case zktRecRev:
    case zktInt8: case zktInt16: case zktInt32: case zktInt64: case zktSingle: case zktDouble:
    case zktExtended: case zktCurrency: case zktBCD: case zktByteArray:
      return true;
    default:
      return false;
  }
}

template <class M, TzkFieldType Source>
TzkFieldMapperPtr GetCharMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor*,
                                const TzkFieldDescriptor& targetField, TzkAbstractCursor*,
                                const TzkFieldMapperDescriptor* descriptor) {
  if (sourceField.GetFieldType() != Source) return nullptr;
  const TzkTextFieldFacts target = zkTextFieldFacts(targetField);
  switch (target.type) {
    case zktChar:
    case zktWideChar:
    case zktShortString:
    case zktNullString:
    case zktWideString:
      // A text field with room only for its terminator is accepted. Convert then reports an error
      // for it or, under best fit, writes empty text.
      if (target.length <= 0 || !TextTargetUsable(target)) return nullptr;
      break;
    default:
      if (!IsCharScalarTarget(target.type)) return nullptr;
      // The bytes of the character must fit a ByteArray target.
      if (target.type == zktByteArray && target.length < (Source == zktWideChar ? 2 : 1)) return nullptr;
      break;
  }
  return std::make_unique<M>(zkTextFieldFacts(sourceField), target, zkMapperBestFit(descriptor));
}

TzkFieldMapperPtr GetByteArrayMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor*,
                                     const TzkFieldDescriptor& targetField, TzkAbstractCursor*,
                                     const TzkFieldMapperDescriptor* descriptor) {
  if (sourceField.GetFieldType() != zktByteArray) return nullptr;
  const TzkTextFieldFacts source = zkTextFieldFacts(sourceField);
  const TzkTextFieldFacts target = zkTextFieldFacts(targetField);
  const bool bestFit = zkMapperBestFit(descriptor);
  // Asking first keeps strict mappers from being built for lengths that could not succeed.
  if (!TzkByteArrayMapper::HasRoutine(source, target, bestFit)) return nullptr;
  return std::make_unique<TzkByteArrayMapper>(source, target, bestFit);
}

// Targets of the two character sources. Each type has to be served by GetCharMapper too, or the
// registered pair would only yield null.
constexpr TzkFieldType kScalarTargets[] = {
    zktBoolean, zktChar, zktWideChar, zktByte, zktWord16, zktWord32, zktInt8, zktInt16, zktInt32, zktInt64, zktAutoInc,
    zktSingle, zktDouble, zktExtended, zktCurrency, zktByteArray, zktShortString, zktNullString, zktWideString,
    zktRecRev, zktBCD};
// Targets of the three text sources. The text types are left out because Pairs adds text-to-text
// pairs with classes of their own.
constexpr TzkFieldType kParsedTargets[] = {
    zktBoolean, zktChar, zktWideChar, zktByte, zktWord16, zktWord32, zktInt8, zktInt16, zktInt32, zktInt64, zktAutoInc,
    zktSingle, zktDouble, zktExtended, zktCurrency, zktDate, zktTime, zktDateTime, zktByteArray, zktRecRev, zktGuid,
    zktBCD};
// Shared by GUID and ByteArray sources, so a type added here needs support in both GetGuidMapper
// and GetByteArrayMapper.
constexpr TzkFieldType kGuidTargets[] = {zktByteArray, zktShortString, zktNullString, zktWideString, zktGuid};

// Does not own the class object. The ones defined by the macro below are function-local statics,
// so the pointer stays valid after the list is gone.
struct TPair {
  const TzkBaseFieldMapper::TClass* cls;
  TzkFieldType source;
  TzkFieldType target;
};

// Builds the list on each call. Registering and unregistering both use it, so what is removed
// matches what was added.
std::vector<TPair> Pairs() {
  std::vector<TPair> pairs;
  auto add = [&](const TzkBaseFieldMapper::TClass& cls, TzkFieldType source, TzkFieldType target) {
    pairs.push_back({&cls, source, target});
  };
  for (TzkFieldType t : kScalarTargets) add(TzkCharMapper::StaticClassInfo(), zktChar, t);
  for (TzkFieldType t : kScalarTargets) add(TzkWideCharMapper::StaticClassInfo(), zktWideChar, t);
  for (TzkFieldType t : kGuidTargets) add(TzkGuidMapper::StaticClassInfo(), zktGuid, t);
  for (TzkFieldType t : kGuidTargets) add(TzkByteArrayMapper::StaticClassInfo(), zktByteArray, t);
  for (TzkFieldType t : kParsedTargets) add(TzkShortStringMapper::StaticClassInfo(), zktShortString, t);
  for (TzkFieldType t : kParsedTargets) add(TzkNullStringMapper::StaticClassInfo(), zktNullString, t);
  for (TzkFieldType t : kParsedTargets) add(TzkWideStringMapper::StaticClassInfo(), zktWideString, t);
  add(TzkShortStringToShortStringMapper::StaticClassInfo(), zktShortString, zktShortString);
  add(TzkShortStringToNullStringMapper::StaticClassInfo(), zktShortString, zktNullString);
  // This class is registered once for each of its two 8-bit source types, matching the kAnsiTypes
  // set in its factory; the WideString to 8-bit class is registered twice in the same way.
  add(TzkAnsiStringToWideStringMapper::StaticClassInfo(), zktShortString, zktWideString);
  add(TzkNullStringToShortStringMapper::StaticClassInfo(), zktNullString, zktShortString);
  add(TzkNullStringToNullStringMapper::StaticClassInfo(), zktNullString, zktNullString);
  add(TzkAnsiStringToWideStringMapper::StaticClassInfo(), zktNullString, zktWideString);
  add(TzkWideStringToAnsiStringMapper::StaticClassInfo(), zktWideString, zktShortString);
  add(TzkWideStringToAnsiStringMapper::StaticClassInfo(), zktWideString, zktNullString);
  add(TzkWideStringToWideStringMapper::StaticClassInfo(), zktWideString, zktWideString);
  return pairs;
}

// Counts the register calls that are still open, so several users can share one set of mappings.
int gFieldMapperTextRegistrations = 0;

}  // namespace

// Defines StaticClassInfo with a local static that is created on first use, so it does not depend
// on the order in which global objects are initialized. A factory with commas in its template
// arguments needs its own parentheses, or the preprocessor would split it into several arguments.
#define ZK_DEFINE_MAPPER_CLASS(Class, Factory)                                                         \
  const TzkBaseFieldMapper::TClass& Class::StaticClassInfo() noexcept {                                \
    static const TzkBaseFieldMapper::TClass info(#Class, &TzkBaseFieldMapper::StaticClassInfo(), Factory); \
    return info;                                                                                       \
  }

ZK_DEFINE_MAPPER_CLASS(TzkGuidMapper, &GetGuidMapper)
ZK_DEFINE_MAPPER_CLASS(TzkShortStringToShortStringMapper,
                       (&GetTextMapper<TzkShortStringToShortStringMapper, TypeBit(zktShortString),
                                       TypeBit(zktShortString)>))
ZK_DEFINE_MAPPER_CLASS(TzkShortStringToNullStringMapper,
                       (&GetTextMapper<TzkShortStringToNullStringMapper, TypeBit(zktShortString),
                                       TypeBit(zktNullString)>))
ZK_DEFINE_MAPPER_CLASS(TzkNullStringToNullStringMapper,
                       (&GetTextMapper<TzkNullStringToNullStringMapper, TypeBit(zktNullString),
                                       TypeBit(zktNullString)>))
ZK_DEFINE_MAPPER_CLASS(TzkNullStringToShortStringMapper,
                       (&GetTextMapper<TzkNullStringToShortStringMapper, TypeBit(zktNullString),
                                       TypeBit(zktShortString)>))
ZK_DEFINE_MAPPER_CLASS(TzkWideStringToAnsiStringMapper,
                       (&GetTextMapper<TzkWideStringToAnsiStringMapper, kWideType, kAnsiTypes>))
ZK_DEFINE_MAPPER_CLASS(TzkAnsiStringToWideStringMapper,
                       (&GetTextMapper<TzkAnsiStringToWideStringMapper, kAnsiTypes, kWideType>))
ZK_DEFINE_MAPPER_CLASS(TzkWideStringToWideStringMapper,
                       (&GetTextMapper<TzkWideStringToWideStringMapper, kWideType, kWideType>))
ZK_DEFINE_MAPPER_CLASS(TzkCharMapper, (&GetCharMapper<TzkCharMapper, zktChar>))
ZK_DEFINE_MAPPER_CLASS(TzkWideCharMapper, (&GetCharMapper<TzkWideCharMapper, zktWideChar>))
ZK_DEFINE_MAPPER_CLASS(TzkByteArrayMapper, &GetByteArrayMapper)

// The text-to-scalar classes are defined in zksdFieldMapperParse.cpp.

void zksdRegisterFieldMapperText() {
  // The count goes up on each call, but only the first one adds the mappings.
  if (gFieldMapperTextRegistrations++ > 0) return;
  for (const TPair& pair : Pairs()) TzkBaseFieldMapper::RegisterMapping(*pair.cls, pair.source, pair.target);
}

void zksdUnregisterFieldMapperText() {
  // The test for zero comes first, so an extra call does nothing and the count cannot become
  // negative. After two registrations the first call here lowers the count to 1 and returns; the
  // second reaches 0 and removes the mappings.
  if (gFieldMapperTextRegistrations == 0 || --gFieldMapperTextRegistrations > 0) return;
  for (const TPair& pair : Pairs()) TzkBaseFieldMapper::UnregisterMapping(*pair.cls, pair.source, pair.target);
}
