/*
 * Holds one tagged value and converts it between kinds. The tag type_ decides where the value
 * lives: scalars sit in s_, while strings, BCDs, decimals and arrays sit in payload_, so whatever
 * sets the tag must fill the matching slot. The As methods read by tag and coerce; the narrower
 * integer targets share IntegerValue plus a range check, and AsType picks the As method for a
 * requested kind and rewraps its result through a factory. A source that has no meaning in the
 * target raises a cast error, and a value too large for it raises an overflow error. Text is read
 * and written with the caller's format settings or, without them, those of the thread's locale.
 */
#include "zkllVariant.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllNumConvert.h"
#include "zkllUtils.h"

// ---- Names ------------------------------------------------------------------------

std::string zkVarTypeAsText(TVarType type) {
  // Indexed by the type number itself, so the order is fixed: 8 gives "OleStr" and 17 gives
  // "Byte". Number 15 has a placeholder that keeps the later entries in position.
  static constexpr const char* kNames[] = {
      "Empty",   "Null",  "Smallint", "Integer", "Single",  "Double",   "Currency", "Date",
      "OleStr",  "Dispatch", "Error", "Boolean", "Variant", "Unknown",  "Decimal",  "$0F",
      "ShortInt", "Byte", "Word",     "LongWord", "Int64",  "UInt64"};
  const TVarType base = type & varTypeMask;
  std::string name;
  if (base < std::size(kNames))
    name = kNames[base];
  else if (base == varString)
    name = "String";
  else if (base == varFMTBcd)
    name = "FMTBcdVariantType";
  else
    name = zkFormat("$%.4x", static_cast<unsigned>(base));
  // The array flag is tested on the full type, because base has already lost it; varArray |
  // varByte reads "Array Byte".
  if (type & varArray) name = "Array " + name;
  return name;
}

// ---- Array box ---------------------------------------------------------------------

TzkVariantArrayBox::TzkVariantArrayBox() : items_(std::make_unique<std::vector<TzkVariant>>()) {}

TzkVariantArrayBox::TzkVariantArrayBox(std::vector<TzkVariant> items)
    : items_(std::make_unique<std::vector<TzkVariant>>(std::move(items))) {}

// Copies deeply, so two variants never share an array. A moved-from box holds a null pointer, and
// copying it gives an empty array rather than dereferencing null.
TzkVariantArrayBox::TzkVariantArrayBox(const TzkVariantArrayBox& other)
    : items_(other.items_ ? std::make_unique<std::vector<TzkVariant>>(*other.items_)
                          : std::make_unique<std::vector<TzkVariant>>()) {}

// The new vector is complete before the old one is released. A failed allocation therefore leaves
// this box as it was, and assigning from a box nested inside this one still reads live items.
TzkVariantArrayBox& TzkVariantArrayBox::operator=(const TzkVariantArrayBox& other) {
  if (this != &other)
    items_ = std::make_unique<std::vector<TzkVariant>>(other.items_ ? *other.items_ : std::vector<TzkVariant>());
  return *this;
}

// A move hands over the pointer without touching the items and leaves the source with null, the
// state the copy operations allow for. The three are defaulted here, where TzkVariant is a
// complete type, as destroying the vector requires.
TzkVariantArrayBox::TzkVariantArrayBox(TzkVariantArrayBox&&) noexcept = default;
TzkVariantArrayBox& TzkVariantArrayBox::operator=(TzkVariantArrayBox&&) noexcept = default;
TzkVariantArrayBox::~TzkVariantArrayBox() = default;

// ---- Construction ------------------------------------------------------------------

void TzkVariant::AssignAnsiText(std::string_view text) {
  // When the payload is already an 8-bit string its buffer is reused, so assigning repeatedly to
  // one variant can avoid a new allocation each time.
  if (auto* buffer = std::get_if<std::string>(&payload_))
    buffer->assign(text);
  else
    payload_.emplace<std::string>(text);
  // The tag follows the payload, since AnsiValue trusts it to name the alternative held. s_ may
  // keep an old scalar, which is not read for string kinds.
  type_ = varString;
  lowBound_ = 0;
}

void TzkVariant::AssignWideText(std::u16string_view text) {
  if (auto* buffer = std::get_if<std::u16string>(&payload_))
    buffer->assign(text);
  else
    payload_.emplace<std::u16string>(text);
  type_ = varOleStr;
  lowBound_ = 0;
}

// Gives the caller an empty wide buffer to fill in place; the variant already counts as an OleStr
// on return. The reference lasts only while the payload stays a wide string, so assigning another
// kind ends it.
std::u16string& TzkVariant::ResetWideText() {
  auto* buffer = std::get_if<std::u16string>(&payload_);
  if (!buffer) buffer = &payload_.emplace<std::u16string>();
  buffer->clear();
  type_ = varOleStr;
  lowBound_ = 0;
  return *buffer;
}

TzkVariant TzkVariant::Null() noexcept {
  TzkVariant v;
  v.type_ = varNull;
  return v;
}

// These kinds share the signed 64-bit slot, where each of their values fits exactly: a LongWord of
// 4294967295 stays positive. UInt64 has its own factory and slot because its upper half would not
// fit.
#define ZK_INT_FACTORY(Name, Type, Kind) \
  TzkVariant TzkVariant::Name(Type value) noexcept { \
    TzkVariant v;                                 \
    v.type_ = Kind;                               \
    v.s_.i = static_cast<int64_t>(value);         \
    return v;                                     \
  }
ZK_INT_FACTORY(FromShortInt, int8_t, varShortInt)
ZK_INT_FACTORY(FromByte, uint8_t, varByte)
ZK_INT_FACTORY(FromSmallInt, int16_t, varSmallint)
ZK_INT_FACTORY(FromWord, uint16_t, varWord)
ZK_INT_FACTORY(FromInteger, int32_t, varInteger)
ZK_INT_FACTORY(FromLongWord, uint32_t, varLongWord)
ZK_INT_FACTORY(FromInt64, int64_t, varInt64)
#undef ZK_INT_FACTORY

TzkVariant TzkVariant::FromUInt64(uint64_t value) noexcept {
  TzkVariant v;
  v.type_ = varUInt64;
  v.s_.u = value;
  return v;
}

TzkVariant TzkVariant::FromSingle(float value) noexcept {
  TzkVariant v;
  v.type_ = varSingle;
  v.s_.d = value;  // widening is exact; AsSingle gives the float back
  return v;
}

TzkVariant TzkVariant::FromDouble(double value) noexcept {
  TzkVariant v;
  v.type_ = varDouble;
  v.s_.d = value;
  return v;
}

TzkVariant TzkVariant::FromCurrency(Currency value) noexcept {
  TzkVariant v;
  v.type_ = varCurrency;
  // Currency is kept as its raw count of ten-thousandths, so 1.5 is stored as 15000 and no binary
  // rounding enters.
  v.s_.i = value.Raw;
  return v;
}

TzkVariant TzkVariant::FromDate(TDateTime value) noexcept {
  TzkVariant v;
  v.type_ = varDate;
  v.s_.d = value;
  return v;
}

TzkVariant TzkVariant::FromBoolean(bool value) noexcept {
  TzkVariant v;
  v.type_ = varBoolean;
  v.s_.b = value;
  return v;
}

TzkVariant TzkVariant::FromString(std::string value) {
  TzkVariant v;
  v.type_ = varString;
  v.payload_ = std::move(value);
  return v;
}

TzkVariant TzkVariant::FromWideString(std::u16string value) {
  TzkVariant v;
  v.type_ = varOleStr;
  v.payload_ = std::move(value);
  return v;
}

TzkVariant TzkVariant::FromBcd(const TBcd& value) noexcept {
  TzkVariant v;
  v.type_ = varFMTBcd;
  v.payload_ = value;
  return v;
}

// Refuses a scale above 28, so a decimal stored through this factory has a scale of 0 to 28. This
// is the one factory for a scalar kind that can raise.
TzkVariant TzkVariant::FromDecimal(const TzkDecimal& value) {
  if (value.Scale > 28)
    throw EVariantOverflowError(zkFormat(SVarTypeConvertOverflow, "Decimal", "Decimal"));
  TzkVariant v;
  v.type_ = varDecimal;
  v.payload_ = value;
  return v;
}

TzkVariant TzkVariant::FromByteArray(std::vector<uint8_t> bytes, int32_t lowBound) {
  TzkVariant v;
  v.type_ = varArray | varByte;
  v.lowBound_ = lowBound;
  v.payload_ = std::move(bytes);
  return v;
}

// Copies the bytes, so the caller keeps its buffer. A size of 0 gives an empty array.
TzkVariant TzkVariant::FromByteArray(const void* data, size_t size, int32_t lowBound) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return FromByteArray(std::vector<uint8_t>(p, p + size), lowBound);
}

// The items are moved into a box owned by this variant. They may be arrays themselves, which is
// how nested arrays arise.
TzkVariant TzkVariant::FromArray(std::vector<TzkVariant> items, int32_t lowBound) {
  TzkVariant v;
  v.type_ = varArray | varVariant;
  v.lowBound_ = lowBound;
  v.payload_ = TzkVariantArrayBox(std::move(items));
  return v;
}

// ---- Kind and stored values -------------------------------------------------------------

bool TzkVariant::IsInteger() const noexcept {
  switch (type_) {
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    // UInt64 counts as an integer although it is stored in s_.u. Methods that fall back on
    // IsInteger() and then read s_.i therefore handle varUInt64 in an earlier case. Currency uses
    // s_.i but is no integer here, since its value is scaled.
    case varUInt64:
      return true;
    default:
      return false;
  }
}

// Returns the stored text without coercion; AsAnsiString is the converting form. The reference
// points into the payload and ends when the variant is given another kind or destroyed. The
// accessors below work the same way.
const std::string& TzkVariant::AnsiValue() const {
  zkAssert(type_ == varString, "TzkVariant::AnsiValue of a variant that is no String");
  return std::get<std::string>(payload_);
}

const std::u16string& TzkVariant::WideValue() const {
  zkAssert(type_ == varOleStr, "TzkVariant::WideValue of a variant that is no OleStr");
  return std::get<std::u16string>(payload_);
}

const TBcd& TzkVariant::BcdValue() const {
  zkAssert(type_ == varFMTBcd, "TzkVariant::BcdValue of a variant that is no BCD");
  return std::get<TBcd>(payload_);
}

const TzkDecimal& TzkVariant::DecimalValue() const {
  zkAssert(type_ == varDecimal, "TzkVariant::DecimalValue of a variant that is no Decimal");
  return std::get<TzkDecimal>(payload_);
}

const std::vector<uint8_t>& TzkVariant::Bytes() const {
  zkAssert(IsByteArray(), "TzkVariant::Bytes of a variant that is no byte array");
  return std::get<std::vector<uint8_t>>(payload_);
}

// The caller may resize the vector. The low bound stays put, so ArrayCount and ArrayHighBound
// follow the new size.
std::vector<uint8_t>& TzkVariant::Bytes() {
  zkAssert(IsByteArray(), "TzkVariant::Bytes of a variant that is no byte array");
  return std::get<std::vector<uint8_t>>(payload_);
}

const std::vector<TzkVariant>& TzkVariant::Items() const {
  zkAssert(IsVariantArray(), "TzkVariant::Items of a variant that is no variant array");
  return std::get<TzkVariantArrayBox>(payload_).Items();
}

std::vector<TzkVariant>& TzkVariant::Items() {
  zkAssert(IsVariantArray(), "TzkVariant::Items of a variant that is no variant array");
  return std::get<TzkVariantArrayBox>(payload_).Items();
}

size_t TzkVariant::ArrayCount() const {
  zkAssert(IsArray(), "TzkVariant::ArrayCount of a variant that is no array");
  return IsByteArray() ? Bytes().size() : Items().size();
}

int32_t TzkVariant::ArrayLowBound() const {
  zkAssert(IsArray(), "TzkVariant::ArrayLowBound of a variant that is no array");
  return lowBound_;
}

// The bound is inclusive: low bound 1 with three elements gives 3, and an empty array gives one
// less than its low bound, such as -1 for low bound 0.
int32_t TzkVariant::ArrayHighBound() const {
  return static_cast<int32_t>(static_cast<int64_t>(ArrayLowBound()) + static_cast<int64_t>(ArrayCount()) - 1);
}

// The index counts from the low bound, so index 5 with low bound 3 is element 2 of the vector. The
// subtraction is done in 64 bits because two 32-bit bounds far apart would overflow. Byte arrays
// do not pass the check in Items().
const TzkVariant& TzkVariant::Item(int32_t index) const {
  const std::vector<TzkVariant>& items = Items();
  const int64_t at = static_cast<int64_t>(index) - lowBound_;
  if (at < 0 || at >= static_cast<int64_t>(items.size())) throw EVariantBadIndexError(SVarArrayBounds);
  return items[static_cast<size_t>(at)];
}

TzkVariant& TzkVariant::Item(int32_t index) {
  std::vector<TzkVariant>& items = Items();
  const int64_t at = static_cast<int64_t>(index) - lowBound_;
  if (at < 0 || at >= static_cast<int64_t>(items.size())) throw EVariantBadIndexError(SVarArrayBounds);
  return items[static_cast<size_t>(at)];
}

// ---- Coercions -----------------------------------------------------------------------

const TzkFormatSettings& zkDefaultFormatSettings() { return zkGetLocaleFormatSettings(zkGetThreadLocale()); }

namespace {

// The fallback is looked up on each call, so a change of the thread's locale affects later
// coercions that pass no settings.
const TzkFormatSettings& Settings(const TzkFormatSettings* fs) { return fs ? *fs : zkDefaultFormatSettings(); }

// For a source that cannot be read as the target kind at all; RaiseOverflow is for one that can be
// read but lies outside the target's range.
[[noreturn]] void RaiseCast(TVarType from, TVarType to) {
  throw EVariantTypeCastError(zkFormat(SVarTypeCouldNotConvert, zkVarTypeAsText(from), zkVarTypeAsText(to)));
}

[[noreturn]] void RaiseOverflow(TVarType from, TVarType to) {
  throw EVariantOverflowError(zkFormat(SVarTypeConvertOverflow, zkVarTypeAsText(from), zkVarTypeAsText(to)));
}

// The largest whole number that can be scaled within 64 bits: 922337203685477 * 10000 is
// 9223372036854770000, just below INT64_MAX.
constexpr int64_t kMaxCurrencyWhole = INT64_MAX / zkCurrencyScale;  // 922337203685477

// The value is the 96-bit integer Hi32:Lo64 divided by 10 to the power Scale. Digits are gathered
// lowest first, padded with zeros until one stands before the separator, then reversed. With Lo64
// = 5 and Scale = 2, "5" grows to "500", turns into "005" and comes out as "0.05".
std::string DecimalText(const TzkDecimal& dec, char sep) {
  unsigned __int128 magnitude = (static_cast<unsigned __int128>(dec.Hi32) << 64) | dec.Lo64;
  std::string digits;
  // The body runs once even for zero, which gives the digit "0" instead of no digits.
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  while (digits.size() <= dec.Scale) digits += '0';
  std::reverse(digits.begin(), digits.end());
  std::string text;
  if (dec.Negative) text += '-';
  text.append(digits, 0, digits.size() - dec.Scale);
  if (dec.Scale > 0) {
    text += sep;
    text.append(digits, digits.size() - dec.Scale, std::string::npos);
  }
  return text;
}

// The text is only an intermediate form, so writer and reader both use "." whatever the format
// settings say.
TBcd DecimalToBcd(const TzkDecimal& dec) { return zkStrToBcd(DecimalText(dec, '.'), '.'); }

bool DecimalIsZero(const TzkDecimal& dec) { return dec.Hi32 == 0 && dec.Lo64 == 0; }

// Rounds a currency's ten-thousandths to an integer, ties to even.
int64_t CurrencyToInt(int64_t raw) {
  // Division truncates toward zero, and the remainder takes the sign of raw. For 25000, q is 2
  // with exactly half left over, and being even it stays 2; 35000 goes from 3 to 4, and -35000
  // from -3 to -4.
  int64_t q = raw / zkCurrencyScale;
  const int64_t r = raw % zkCurrencyScale;
  const int64_t twice = 2 * (r < 0 ? -r : r);
  if (twice > zkCurrencyScale || (twice == zkCurrencyScale && (q & 1))) q += raw < 0 ? -1 : 1;
  return q;
}

// Runs on the 64-bit value before the caller narrows it, so 300 headed for a Byte raises instead
// of wrapping to 44.
int64_t CheckRange(int64_t value, int64_t low, int64_t high, TVarType from, TVarType to) {
  if (value < low || value > high) RaiseOverflow(from, to);
  return value;
}

}  // namespace

// The 8-bit text of a string kind, for parsing (digits are ASCII in every
// code page the engine supports).
static std::string TextOf(const TzkVariant& v) {
  // Accepts only the two string kinds; for another kind the check in WideValue fails.
  return v.VarType() == varString ? v.AnsiValue() : zkWideToAnsi(v.WideValue());
}

// The common path of the integer targets. It yields a 64-bit value and leaves narrower limits to
// the caller; target serves only to name the wanted kind in error messages. Empty counts as 0,
// while Null and arrays end in the cast error.
int64_t TzkVariant::IntegerValue(TVarType target, const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return 0;
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
      return s_.i;
    case varUInt64:
      if (s_.u > static_cast<uint64_t>(INT64_MAX)) RaiseOverflow(type_, target);
      return static_cast<int64_t>(s_.u);
    // True is -1 in the numeric coercions, here as in AsDouble, AsCurrency and AsBcd.
    case varBoolean:
      return s_.b ? -1 : 0;
    case varSingle:
    case varDouble:
    case varDate: {
      // Rounds by the current floating-point mode, which by default sends ties to even: 2.5 gives
      // 2 and 3.5 gives 4. The fit is tested after rounding and before the cast, because casting a
      // double outside the int64 range is undefined.
      const double r = std::nearbyint(s_.d);
      if (!zkFloatFitsInt64(r)) RaiseOverflow(type_, target);
      return static_cast<int64_t>(r);
    }
    case varCurrency:
      return CurrencyToInt(s_.i);
    case varString:
    case varOleStr: {
      const std::string text = TextOf(*this);
      int64_t value;
      // Integer text is tried first because a double holds only 53 bits of precision:
      // 9007199254740993 would come back as 9007199254740992. Text such as "2.5" falls through to
      // the float parse and is rounded.
      if (zkTryStrToInt64(text, value)) return value;
      double d;
      if (!zkTryStrToFloat(text, d, Settings(fs).DecimalSeparator)) RaiseCast(type_, target);
      const double r = std::nearbyint(d);
      if (!zkFloatFitsInt64(r)) RaiseOverflow(type_, target);
      return static_cast<int64_t>(r);
    }
    case varFMTBcd:
    case varDecimal: {
      // A decimal is turned into a BCD so that both kinds share one conversion. Failure here is
      // reported as overflow, since the source is already a number.
      const TBcd bcd = type_ == varFMTBcd ? BcdValue() : DecimalToBcd(DecimalValue());
      int64_t value;
      if (!zkTryBcdToInt64(bcd, value)) RaiseOverflow(type_, target);
      return value;
    }
    default:
      RaiseCast(type_, target);
  }
}

// Numbers are true when not zero, so a NaN is true as well. Empty is false, while Null and arrays
// raise a cast error.
bool TzkVariant::AsBoolean(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return false;
    case varBoolean:
      return s_.b;
    case varUInt64:
      return s_.u != 0;
    case varSingle:
    case varDouble:
    case varDate:
      return s_.d != 0;
    case varCurrency:
      return s_.i != 0;
    case varString:
    case varOleStr: {
      std::string text = TextOf(*this);
      // Only blanks are trimmed, not tabs or line ends. Text of blanks alone finds no first
      // character and becomes empty, which avoids a substr from npos.
      const size_t first = text.find_first_not_of(' ');
      const size_t last = text.find_last_not_of(' ');
      text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
      std::string upper;
      for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      if (upper == "TRUE") return true;
      if (upper == "FALSE") return false;
      double d;
      // Text that is neither word counts as a number, so "0" is False and "-1" is True.
      if (zkTryStrToFloat(text, d, Settings(fs).DecimalSeparator)) return d != 0;
      RaiseCast(type_, varBoolean);
    }
    case varFMTBcd:
      return !zkBcdIsZero(BcdValue());
    case varDecimal:
      return !DecimalIsZero(DecimalValue());
    default:
      if (IsInteger()) return s_.i != 0;
      RaiseCast(type_, varBoolean);
  }
}

int32_t TzkVariant::AsInteger(const TzkFormatSettings* fs) const {
  if (type_ == varNull || IsArray()) RaiseCast(type_, varInteger);
  return static_cast<int32_t>(CheckRange(IntegerValue(varInteger, fs), INT32_MIN, INT32_MAX, type_, varInteger));
}

int64_t TzkVariant::AsInt64(const TzkFormatSettings* fs) const {
  if (type_ == varNull || IsArray()) RaiseCast(type_, varInt64);
  return IntegerValue(varInt64, fs);
}

// Works apart from IntegerValue for UInt64 and the floating kinds, because that path stops at
// INT64_MAX while these can reach 2^64 - 1.
uint64_t TzkVariant::AsUInt64(const TzkFormatSettings* fs) const {
  if (type_ == varNull || IsArray()) RaiseCast(type_, varUInt64);
  if (type_ == varUInt64) return s_.u;
  if (type_ == varSingle || type_ == varDouble || type_ == varDate) {
    const double r = std::nearbyint(s_.d);
    // The limit is 2^64, the first double too large. The test is written as a negated "in range"
    // so that NaN, for which both comparisons are false, is refused too.
    if (!(r >= 0 && r < 18446744073709551616.0)) RaiseOverflow(type_, varUInt64);
    return static_cast<uint64_t>(r);
  }
  const int64_t value = IntegerValue(varUInt64, fs);
  if (value < 0) RaiseOverflow(type_, varUInt64);
  return static_cast<uint64_t>(value);
}

// Integers beyond 2^53 may lose their low digits here. Null and arrays reach the default case and
// raise a cast error.
double TzkVariant::AsDouble(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return 0;
    case varUInt64:
      return static_cast<double>(s_.u);
    case varBoolean:
      return s_.b ? -1 : 0;
    case varSingle:
    case varDouble:
    case varDate:
      return s_.d;
    case varCurrency:
      return zkCurrencyToDouble(Currency::FromRaw(s_.i));
    case varString:
    case varOleStr: {
      double d;
      if (!zkTryStrToFloat(TextOf(*this), d, Settings(fs).DecimalSeparator)) RaiseCast(type_, varDouble);
      return d;
    }
    case varFMTBcd:
      return zkBcdToDouble(BcdValue());
    case varDecimal:
      // Written and read with a fixed ".", so the result does not depend on the caller's settings.
      return zkStrToFloat(DecimalText(DecimalValue(), '.'), '.');
    default:
      if (IsInteger()) return static_cast<double>(s_.i);
      RaiseCast(type_, varDouble);
  }
}

float TzkVariant::AsSingle(const TzkFormatSettings* fs) const {
  // AsDouble would refuse these as well, but its error would name Double as the target instead of
  // Single.
  if (type_ == varNull || IsArray()) RaiseCast(type_, varSingle);
  const double d = AsDouble(fs);
  // Only finite values are checked: 1e39 raises, while infinities and NaN pass on to the float
  // unchanged.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) RaiseOverflow(type_, varSingle);
  return static_cast<float>(d);
}

Currency TzkVariant::AsCurrency(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return Currency();
    case varCurrency:
      return Currency::FromRaw(s_.i);
    case varUInt64:
      // Compared before scaling, as the multiplication by the currency scale would otherwise
      // overflow.
      if (s_.u > static_cast<uint64_t>(kMaxCurrencyWhole)) RaiseOverflow(type_, varCurrency);
      return Currency::FromRaw(static_cast<int64_t>(s_.u) * zkCurrencyScale);
    case varBoolean:
      return Currency::FromRaw(s_.b ? -zkCurrencyScale : 0);
    case varSingle:
    case varDouble:
    case varDate: {
      Currency c;
      if (!zkTryDoubleToCurrency(s_.d, c)) RaiseOverflow(type_, varCurrency);
      return c;
    }
    case varString:
    case varOleStr: {
      const std::string text = TextOf(*this);
      const char sep = Settings(fs).DecimalSeparator;
      Currency c;
      // When this fails, the float parse only chooses the error: text that is a number after all
      // raises overflow, other text a cast error. The parsed double itself is dropped.
      if (zkTryStrToCurr(text, c, sep)) return c;
      double d;
      if (zkTryStrToFloat(text, d, sep)) RaiseOverflow(type_, varCurrency);
      RaiseCast(type_, varCurrency);
    }
    case varFMTBcd:
    case varDecimal: {
      const TBcd bcd = type_ == varFMTBcd ? BcdValue() : DecimalToBcd(DecimalValue());
      Currency c;
      if (!zkTryBcdToCurr(bcd, c)) RaiseOverflow(type_, varCurrency);
      return c;
    }
    default:
      if (IsInteger()) {
        // Symmetric limits keep the product below within int64 for both signs.
        if (s_.i > kMaxCurrencyWhole || s_.i < -kMaxCurrencyWhole) RaiseOverflow(type_, varCurrency);
        return Currency::FromRaw(s_.i * zkCurrencyScale);
      }
      RaiseCast(type_, varCurrency);
  }
}

// Text is read as a date and time, with no attempt to take it as a plain number. Other kinds
// become the date's underlying double through AsDouble, so Empty gives 0.
TDateTime TzkVariant::AsDate(const TzkFormatSettings* fs) const {
  if (type_ == varString || type_ == varOleStr) {
    TDateTime value;
    if (!zkTryStrToDateTime(TextOf(*this), value, Settings(fs))) RaiseCast(type_, varDate);
    return value;
  }
  // Checked here so that the error names Date; AsDouble would report Double.
  if (type_ == varNull || IsArray()) RaiseCast(type_, varDate);
  return AsDouble(fs);
}

// Settings affect the separator of fractional kinds and the layout of dates; integers, booleans
// and stored text ignore them. Null raises here, whereas zkVarToStr turns it into empty text.
std::string TzkVariant::AsAnsiString(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return std::string();
    case varUInt64:
      return std::to_string(s_.u);
    case varBoolean:
      // Fixed words, not taken from the settings; AsBoolean reads them back.
      return s_.b ? "True" : "False";
    case varSingle:
    case varDouble:
      return zkFloatToStr(s_.d, Settings(fs).DecimalSeparator);
    case varCurrency:
      return zkCurrencyToStr(Currency::FromRaw(s_.i), Settings(fs).DecimalSeparator);
    case varDate:
      return zkDateTimeToStr(s_.d, Settings(fs));
    case varString:
      return std::get<std::string>(payload_);
    case varOleStr:
      return zkWideToAnsi(std::get<std::u16string>(payload_));
    case varFMTBcd:
      return zkBcdToStr(BcdValue(), Settings(fs).DecimalSeparator);
    case varDecimal:
      return DecimalText(DecimalValue(), Settings(fs).DecimalSeparator);
    default:
      if (IsInteger()) return std::to_string(s_.i);
      RaiseCast(type_, varString);
  }
}

std::u16string TzkVariant::AsWideString(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varOleStr:
      return std::get<std::u16string>(payload_);
    case varString:
      return zkAnsiToWide(std::get<std::string>(payload_));
    case varDate:
      // Month and day names are in the code page of the format settings.
      return zkAnsiToWide(AsAnsiString(fs), Settings(fs).CodePage);
    // Null and arrays are refused here rather than in AsAnsiString, whose error would name String
    // as the target.
    case varNull:
      RaiseCast(type_, varOleStr);
    default:
      if (IsArray()) RaiseCast(type_, varOleStr);
      return zkAnsiToWide(AsAnsiString(fs));
  }
}

TBcd TzkVariant::AsBcd(const TzkFormatSettings* fs) const {
  switch (type_) {
    case varEmpty:
      return zkInt64ToBcd(0);
    case varUInt64:
      return zkUInt64ToBcd(s_.u);
    case varBoolean:
      return zkInt64ToBcd(s_.b ? -1 : 0);
    case varSingle:
    case varDouble:
    case varDate:
      return zkDoubleToBcd(s_.d);
    case varCurrency:
      return zkCurrToBcd(Currency::FromRaw(s_.i));
    case varString:
    case varOleStr: {
      const std::string text = TextOf(*this);
      const char sep = Settings(fs).DecimalSeparator;
      TBcd bcd;
      // The direct parse is tried first to keep the decimal digits exact. Text it refuses but the
      // float parse accepts goes through a double and has only that precision.
      if (zkTryStrToBcd(text, bcd, sep)) return bcd;
      double d;
      if (zkTryStrToFloat(text, d, sep)) return zkDoubleToBcd(d);
      RaiseCast(type_, varFMTBcd);
    }
    case varFMTBcd:
      return BcdValue();
    case varDecimal:
      return DecimalToBcd(DecimalValue());
    default:
      if (IsInteger()) return zkInt64ToBcd(s_.i);
      RaiseCast(type_, varFMTBcd);
  }
}

namespace {

// A decimal from a BCD: trailing fraction zeros beyond 28 decimals are
// dropped; more decimals or a magnitude of 2^96 or more overflow.
bool BcdToDecimal(const TBcd& bcd, TzkDecimal& out) {
  if (!zkIsValidBcd(bcd)) return false;
  int precision = bcd.Precision, scale = bcd.Scale();
  while (scale > 28 && bcd.Digit(precision - 1) == 0) --precision, --scale;
  if (scale > 28) return false;
  // The digits are gathered as one integer, ignoring the decimal point, which the scale records:
  // 12.34 becomes 1234 with scale 2. Checking against 2^96 after every digit keeps the 128-bit
  // product from overflowing.
  unsigned __int128 magnitude = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 96;
  for (int i = 0; i < precision; ++i) {
    magnitude = magnitude * 10 + static_cast<unsigned>(bcd.Digit(i));
    if (magnitude >= limit) return false;
  }
  out.Scale = static_cast<uint8_t>(scale);
  // Zero loses its sign, so the decimal has no negative zero.
  out.Negative = bcd.IsNegative() && magnitude != 0;
  out.Hi32 = static_cast<uint32_t>(magnitude >> 64);
  out.Lo64 = static_cast<uint64_t>(magnitude);
  return true;
}

}  // namespace

// Every conversion raises on failure and leaves this variant untouched, as the result is a new
// one.
TzkVariant TzkVariant::AsType(TVarType target, const TzkFormatSettings* fs) const {
  // These three shortcuts must precede the check for Null and arrays. They let an array or Null be
  // copied as its own kind, and let any value be turned into Empty or Null.
  if (target == type_) return *this;
  if (target == varEmpty) return TzkVariant();
  if (target == varNull) return Null();
  if (type_ == varNull || IsArray() || (target & varArray)) RaiseCast(type_, target);
  switch (target) {
    case varShortInt:
      // IntegerValue rounds first and the range is checked afterwards, so 127.4 fits a ShortInt
      // and 127.6 raises overflow.
      return FromShortInt(static_cast<int8_t>(CheckRange(IntegerValue(target, fs), INT8_MIN, INT8_MAX, type_, target)));
    case varByte:
      return FromByte(static_cast<uint8_t>(CheckRange(IntegerValue(target, fs), 0, UINT8_MAX, type_, target)));
    case varSmallint:
      return FromSmallInt(
          static_cast<int16_t>(CheckRange(IntegerValue(target, fs), INT16_MIN, INT16_MAX, type_, target)));
    case varWord:
      return FromWord(static_cast<uint16_t>(CheckRange(IntegerValue(target, fs), 0, UINT16_MAX, type_, target)));
    case varInteger:
      return FromInteger(AsInteger(fs));
    case varLongWord:
      return FromLongWord(static_cast<uint32_t>(CheckRange(IntegerValue(target, fs), 0, UINT32_MAX, type_, target)));
    case varInt64:
      return FromInt64(AsInt64(fs));
    case varUInt64:
      return FromUInt64(AsUInt64(fs));
    case varSingle:
      return FromSingle(AsSingle(fs));
    case varDouble:
      return FromDouble(AsDouble(fs));
    case varCurrency:
      return FromCurrency(AsCurrency(fs));
    case varDate:
      return FromDate(AsDate(fs));
    case varBoolean:
      return FromBoolean(AsBoolean(fs));
    case varString:
      return FromString(AsAnsiString(fs));
    case varOleStr:
      return FromWideString(AsWideString(fs));
    case varFMTBcd:
      return FromBcd(AsBcd(fs));
    case varDecimal: {
      TzkDecimal dec;
      // BCD is the common step for every source kind. What passes has at most 28 decimals, so the
      // scale check in FromDecimal does not raise.
      if (!BcdToDecimal(AsBcd(fs), dec)) RaiseOverflow(type_, target);
      return FromDecimal(dec);
    }
    default:
      RaiseCast(type_, target);
  }
}

// Compares kind and content without coercion: Integer 1 and Int64 1 are not identical, nor are a
// String and an OleStr with the same text.
bool TzkVariant::Identical(const TzkVariant& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case varEmpty:
    case varNull:
      return true;
    case varBoolean:
      return s_.b == other.s_.b;
    case varSingle:
    case varDouble:
    case varDate:
      // NaN equals NaN here, unlike with the plain operator, so a copy of a variant is identical
      // to its source. 0.0 and -0.0 also count as equal.
      return s_.d == other.s_.d || (std::isnan(s_.d) && std::isnan(other.s_.d));
    case varString:
      return AnsiValue() == other.AnsiValue();
    case varOleStr:
      return WideValue() == other.WideValue();
    case varFMTBcd:
      // Compares the raw bytes, so one number held in two different BCD layouts is not identical.
      return std::memcmp(&BcdValue(), &other.BcdValue(), zkBcdSize) == 0;
    case varDecimal:
      return DecimalValue() == other.DecimalValue();
    default:
      break;
  }
  // The low bound is part of the value: the same bytes starting at 0 and at 1 differ.
  if (IsByteArray()) return lowBound_ == other.lowBound_ && Bytes() == other.Bytes();
  if (IsVariantArray()) {
    const auto& a = Items();
    const auto& b = other.Items();
    if (lowBound_ != other.lowBound_ || a.size() != b.size()) return false;
    // Recurses into nested arrays and stops at the first difference.
    for (size_t i = 0; i < a.size(); ++i)
      if (!a[i].Identical(b[i])) return false;
    return true;
  }
  return s_.i == other.s_.i;  // integer kinds, UInt64 and Currency
}

// Null becomes empty text instead of raising, but an array still raises a cast error. The thread
// locale's settings apply, as none are passed.
std::string zkVarToStr(const TzkVariant& value) {
  return value.IsNull() ? std::string() : value.AsAnsiString();
}

std::u16string zkVarToWideStr(const TzkVariant& value) {
  return value.IsNull() ? std::u16string() : value.AsWideString();
}
