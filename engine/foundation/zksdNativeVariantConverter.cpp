/*
 * Converts single field values between TzkVariant and the native bytes of a field, with a switch
 * on the field type in each direction. Reading checks the buffer size and then sets the variant.
 * Writing into a caller's buffer first tries a direct store for plain integers and 7-bit wide
 * text; what that declines goes through ConvertInto on a scratch copy, so an exception leaves the
 * caller's bytes untouched. The byte-vector form sizes its result from the type or the value and
 * shares the integer, date and text helpers. For the text types the decimals argument acts as a
 * pad length: reading fills with blanks up to it, writing strips trailing blanks when it is above
 * zero.
 */
#include "zksdNativeVariantConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zkllDateUtils.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdDateTimeParser.h"
#include "zksdFmtBcd.h"

namespace {

// The %d form reports values held in an int64_t. The %s form below is for those that have no
// int64_t to print: a UInt64 above INT64_MAX, a NaN, an infinity or a float beyond 64 bits.
constexpr const char* SValueOutOfRange = "Value out of range for the target column type: %d";
constexpr const char* SValueOutOfRangeText = "Value out of range for the target column type: %s";
constexpr const char* STooWide = "Source string data is too wide (%d) for the target field (%d)";
// Used when the field names a code page: the message then gives only the room in the field, not
// the size of the source.
constexpr const char* STooWideRoom = "Source string data is too wide for the target field (%d)";
constexpr const char* SInvalidCharFormat = "Invalid char format (length must be exactly 1)";
constexpr const char* SZeroTimeStamp = "0 (zero) is not a valid timestamp";
constexpr const char* SNativeTooShort = "A native %s value needs %d bytes; the buffer holds %d";

// ---- Small helpers -------------------------------------------------------------

// Bytes of the fixed-size types; 0 for the types sized by their field.
int FixedSize(TzkFieldType type) {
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
    case zktInt32:
    case zktAutoInc:
    case zktRecRev:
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
    case zktGuid:
      return 16;
    default:
      // A zero makes the callers skip their common size check. The string and FmtBCD cases that
      // need a minimum call RequireSize themselves, with 1 byte for a length or terminator byte
      // and 2 for a wide terminator.
      return 0;
  }
}

// Only a minimum is checked: a longer buffer passes, and the numeric cases then touch just the
// first bytes of it.
void RequireSize(TzkFieldType type, int32_t length, int32_t needed) {
  if (length < needed)
    throw EConvertError(zkFormat(SNativeTooShort, zkFieldTypeDisplayName(type), needed, length));
}

// The raising helpers are [[noreturn]], so the compiler accepts branches that end in them without
// a value being returned or assigned afterwards.
[[noreturn]] void RaiseRange(int64_t value) { throw Exception(zkFormat(SValueOutOfRange, value)); }
[[noreturn]] void RaiseRangeText(const std::string& text) { throw Exception(zkFormat(SValueOutOfRangeText, text)); }
[[noreturn]] void RaiseInvalidChar() { throw EzkBaseException(std::string_view(SInvalidCharFormat)); }

// Runs a code-page translation; a failure becomes the engine's OS-error
// exception naming the action.
template <class F>
auto Translate(const char* action, F&& f) -> decltype(f()) {
  // Only EOSError is rewrapped, keeping its error code; any other exception passes through
  // unchanged. The return type follows the callable, so the helper serves both the conversions
  // that return text and the one that fills a buffer and returns nothing.
  try {
    return f();
  } catch (const EOSError& e) {
    throw EzkBaseException::CreateOSError(0, action, e.ErrorCode());
  }
}

// A field's code page 0 stands for the default page, which is looked up at each call rather than
// remembered.
int EffectiveCodePage(int codePage) { return codePage == 0 ? zkDefaultCodePage() : codePage; }

// Pads on the right and never shortens: "AB" with a pad length of 5 gets three blanks, and a text
// of 7 units stays as it is. A pad length of 0 or below turns padding off.
std::u16string PadWide(std::u16string text, int padLength) {
  if (padLength > 0 && text.size() < static_cast<size_t>(padLength))
    text.append(static_cast<size_t>(padLength) - text.size(), u' ');
  return text;
}

// One body for std::string and std::u16string. Only the blank (0x20) is removed, not tabs or
// zeros, and a text of blanks alone ends up empty.
template <class S>
void TrimTrailingBlanks(S& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The longest prefix of 8-bit text in a code page that fits `room` bytes and
// ends at a whole character (never inside a multi-byte sequence or a
// surrogate pair).
std::string CutAnsi(const std::string& bytes, size_t room, int codePage) {
  if (bytes.size() <= room) return bytes;
  // With one byte per character any cut is a character boundary, so the round trip through UTF-16
  // is not needed.
  if (zkCodePageMaxCharSize(codePage) == 1) return bytes.substr(0, room);
  const std::u16string wide = zkAnsiToWide(bytes, codePage);
  std::string result;
  size_t i = 0;
  while (i < wide.size()) {
    // A surrogate pair is converted as one piece, because half of it has no meaning on its own. A
    // high surrogate at the very end of the text has no partner and goes alone.
    const size_t units = (IsHighSurrogate(wide[i]) && i + 1 < wide.size()) ? 2 : 1;
    const std::string piece = zkWideToAnsi(std::u16string_view(wide).substr(i, units), codePage);
    // The loop stops at the first character that does not fit, even if a later, shorter one would,
    // so the result stays a prefix. With room 3 and characters of two bytes each, the first gives
    // 2 bytes, the second would make 4, and 2 bytes are returned.
    if (result.size() + piece.size() > room) break;
    result += piece;
    i += units;
  }
  return result;
}

// ---- Reading integers ------------------------------------------------------------

// The integer a variant gives for an integer field: integer kinds exactly,
// texts exactly when they hold an integer, currency truncated exactly, any
// other value read as a float and truncated. NaN, infinities and floats
// beyond 64 bits raise the range error before any conversion.
int64_t IntegerForField(const TzkVariant& value, const TzkFormatSettings& fs) {
  if (value.IsInteger()) {
    if (value.VarType() == varUInt64) {
      const uint64_t u = value.AsUInt64();
      // The check comes before the cast to int64_t, which would otherwise turn a large unsigned
      // value into a negative one.
      if (u > static_cast<uint64_t>(INT64_MAX)) RaiseRangeText(std::to_string(u));
      return static_cast<int64_t>(u);
    }
    return value.AsInt64();
  }
  // Integer division drops the fraction toward zero, so 1.9 gives 1 and -1.9 gives -1, the same
  // direction as the float path below.
  if (value.VarType() == varCurrency) return value.AsCurrency().Raw / zkCurrencyScale;
  if (value.IsString()) {
    int64_t exact;
    // Texts try the exact reading first because a double holds only 53 bits: "9007199254740993"
    // would come back from the float path as 9007199254740992. A text such as "12.7" fails here,
    // is read as a float and gives 12.
    if (zkTryStrToInt64(value.AsAnsiString(&fs), exact)) return exact;
  }
  const double d = value.AsDouble(&fs);
  // Casting a double that does not fit an int64_t is undefined behavior in C++, so this test must
  // stay ahead of the cast.
  if (!zkFloatFitsInt64(d)) RaiseRangeText(zkFloatRangeText(d));
  return static_cast<int64_t>(d);  // truncation toward zero
}

// Both bounds are inclusive. They are int64_t so that one comparison serves signed and unsigned
// types, UINT32_MAX included.
struct TIntRange {
  int64_t Low, High;
};

TIntRange RangeOf(TzkFieldType type) {
  switch (type) {
    case zktByte:
      return {0, UINT8_MAX};
    case zktWord16:
      return {0, UINT16_MAX};
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      return {0, UINT32_MAX};
    case zktInt8:
      return {INT8_MIN, INT8_MAX};
    case zktInt16:
      return {INT16_MIN, INT16_MAX};
    case zktInt32:
      return {INT32_MIN, INT32_MAX};
    // The full 64-bit range: for zktInt64 the comparison in ConvertInto can't fail, and an
    // overflow has already been raised by IntegerForField.
    default:
      return {INT64_MIN, INT64_MAX};
  }
}

// Writes the low `size` bytes, lowest first, whatever the byte order of the machine. Going through
// uint64_t keeps the shifts well defined for negative values: -2 in two bytes is FE FF. Higher
// bytes are dropped silently, so a caller that wants a range check makes it first.
void StoreInteger(uint8_t* out, int size, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

bool IsIntegerType(TzkFieldType type) {
  switch (type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktRecRev:
      return true;
    default:
      return false;
  }
}

// ---- Text ----------------------------------------------------------------------------

// The 8-bit text a variant gives for an 8-bit text field, in the field's
// code page: byte arrays and 8-bit strings are taken as bytes of the default
// code page, wide strings as UTF-16, anything else through its text.
std::string AnsiTextForField(const TzkVariant& value, int codePage, int padLength, const TzkFormatSettings& fs,
                             const char* action) {
  const bool bytesSource = value.IsByteArray() || value.VarType() == varString;
  if (bytesSource) {
    std::string bytes = value.IsByteArray() ? zkVarByteArrayToString(value) : value.AnsiValue();
    // Blanks are stripped before the translation and before the callers measure the text, so
    // padding added when the field was read doesn't make it too wide when it is written back.
    if (padLength > 0) TrimTrailingBlanks(bytes);
    // With page 0 the bytes are already in the target page and go out untranslated. For a named
    // page they are decoded from the default page and encoded again, so characters may change
    // their byte length on the way.
    if (codePage == 0) return bytes;
    return Translate(action, [&] { return zkWideToAnsi(zkAnsiToWide(bytes), codePage); });
  }
  std::u16string wide = value.VarType() == varOleStr ? value.WideValue() : value.AsWideString(&fs);
  if (padLength > 0) TrimTrailingBlanks(wide);
  return Translate(action, [&] { return zkWideToAnsi(wide, EffectiveCodePage(codePage)); });
}

// Wide counterpart of AnsiTextForField: byte arrays are decoded from the default code page, since
// a wide field has no page of its own to pass here.
std::u16string WideTextForField(const TzkVariant& value, int padLength, const TzkFormatSettings& fs) {
  std::u16string wide = value.VarType() == varOleStr ? value.WideValue()
                        : value.IsByteArray()        ? zkAnsiToWide(zkVarByteArrayToString(value))
                                                     : value.AsWideString(&fs);
  if (padLength > 0) TrimTrailingBlanks(wide);
  return wide;
}

// ---- Dates -----------------------------------------------------------------------------

TTimeStamp StampForField(TzkFieldType type, const TzkVariant& value, const TzkFormatSettings& fs, bool isoTexts) {
  TDateTime d;
  if (value.IsString()) {
    if (isoTexts) {
      d = type == zktDate ? zkVariantToDate(value) : type == zktTime ? zkVariantToTime(value) : zkVariantToDateTime(value);
    } else {
      d = zkStrToDateTime(value.AsAnsiString(&fs), fs);
    }
  } else {
    d = value.AsDate(&fs);
    // Applies to non-text values for zktDateTime alone. A zero remains valid for zktTime, where it
    // is midnight, and for zktDate.
    if (type == zktDateTime && d == 0) throw Exception(SZeroTimeStamp);
  }
  return zkDateTimeToTimeStamp(d);
}

// ---- Values written straight into the field ------------------------------------------

// Wide text of 7-bit characters that fits an 8-bit text field of a page
// that keeps ASCII in place: its bytes are its units (what the conversion
// through 8-bit text gives in such a page), written into the field without
// the copied and converted texts. Decided before the first byte is written;
// false leaves `out` as it was.
bool StoreAsciiWide(TzkFieldType type, int codePage, int32_t length, uint8_t* out, const TzkVariant& value,
                    int decimals) {
  if (value.VarType() != varOleStr || length < 1) return false;
  const bool shortString = type == zktShortString;
  // One byte is kept back, for the terminating zero or for the length byte of a short string. That
  // length byte can't count past 255, hence the cap on the next line.
  int64_t room = static_cast<int64_t>(length) - 1;
  if (shortString && room > 255) room = 255;
  if (!zkCodePageKeepsAscii(EffectiveCodePage(codePage))) return false;
  const std::u16string& wide = value.WideValue();
  size_t count = wide.size();
  // Trims by lowering the count, so the variant's own text is neither copied nor changed.
  if (decimals > 0)
    while (count > 0 && wide[count - 1] == u' ') --count;
  // Too long a text is declined instead of cut. The checked conversion then decides between
  // truncating and raising.
  if (static_cast<int64_t>(count) > room) return false;
  // The units OR-ed together without an early exit, and the narrowing copy
  // apart: both loops run on vector registers (a typical text is a few
  // dozen units, checked and copied per statement).
  const char16_t* units = wide.data();
  uint8_t* to = out;
#if defined(__SSE2__)
  if (count >= 8) {
    // Eight units at a time, the last group overlapping the one before it
    // (checked and written again) instead of a tail unit by unit; every
    // unit checked before the first byte is written. A unit below 0x80
    // packs to itself.
    const auto load = [units](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at)); };
    // Starting with the last eight units covers the tail, and the loop adds the full groups before
    // it. For 20 units it loads 12..19, then 0..7 and 8..15. Nothing is read past the end of the
    // text, which is why this branch needs at least 8 units.
    __m128i any = load(count - 8);
    for (size_t i = 0; i + 8 < count; i += 8) any = _mm_or_si128(any, load(i));
    const __m128i zero = _mm_setzero_si128();
    // The mask 0xFF80 keeps the bits that a 7-bit unit has clear. All eight lanes must compare
    // equal to zero, which gives the full 0xFFFF from movemask; one unit of 0x80 or above anywhere
    // in the text clears two of those bits.
    const __m128i above = _mm_and_si128(any, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, zero)) != 0xFFFF) return false;
    if (shortString) *to++ = static_cast<uint8_t>(count);
    size_t i = 0;
    // Packs 16 units per step, then 8, then the last 8 again at an overlapping position. For 20
    // units the first store writes bytes 0..15, the middle loop doesn't run and the final store
    // writes bytes 12..19. No store reaches past to + count, so the field's end is respected even
    // when the text fills it.
    for (; i + 16 <= count; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(load(i), load(i + 8)));
    for (; i + 8 < count; i += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(load(i), zero));
    if (i < count) _mm_storel_epi64(reinterpret_cast<__m128i*>(to + count - 8), _mm_packus_epi16(load(count - 8), zero));
    const size_t used = static_cast<size_t>(to - out) + count;
    // The count is at most length - 1, so the size here can't go below zero. A null-terminated
    // field has at least one byte left and so gets its terminator; a full short string may leave
    // none.
    std::memset(out + used, 0, static_cast<size_t>(length) - used);
    return true;
  }
#endif
  // Texts under eight units, and all texts when SSE2 is not available, come this way. An empty
  // text passes the test and yields a field of zeros.
  char16_t high = 0;
  for (size_t i = 0; i < count; ++i) high |= units[i];
  if (high >= 0x80) return false;
  if (shortString) *to++ = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(units[i]);
  // The rest of the field zero (the terminator and the unused room).
  const size_t used = static_cast<size_t>(to - out) + count;
  std::memset(out + used, 0, static_cast<size_t>(length) - used);
  return true;
}

// zkStoreIntegerNative into `length` bytes: 1 stored; 0 not (a field
// narrower than the type, another kind of value, a value outside the
// type); -1 not an integer type. The field's width and range come from one
// switch (FixedSize and RangeOf of the integer types); the value's kind is
// one of the integer kinds but UInt64, whose value AsInt64 gives as it is.
int StoreIntegerDirect(TzkFieldType type, int32_t length, uint8_t* out, const TzkVariant& value) {
  int size;
  TIntRange range;
  switch (type) {
    case zktByte:
      size = 1;
      range = {0, UINT8_MAX};
      break;
    case zktInt8:
      size = 1;
      range = {INT8_MIN, INT8_MAX};
      break;
    case zktWord16:
      size = 2;
      range = {0, UINT16_MAX};
      break;
    case zktInt16:
      size = 2;
      range = {INT16_MIN, INT16_MAX};
      break;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      size = 4;
      range = {0, UINT32_MAX};
      break;
    case zktInt32:
      size = 4;
      range = {INT32_MIN, INT32_MAX};
      break;
    case zktInt64:
      size = 8;
      range = {INT64_MIN, INT64_MAX};
      break;
    default: return -1;
  }
  // A narrow field is reported as "not stored" instead of raising here; in zkVariantToNativeFmt
  // the checked conversion that follows raises the size error.
  if (length < size) return 0;
  switch (value.VarType()) {
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64: break;
    // varUInt64 lands here along with strings, floats and nulls, because its upper half would not
    // survive AsInt64. IntegerForField handles it in the checked path.
    default: return 0;
  }
  const int64_t v = value.AsInt64();
  // Nothing has been written up to this point, so a value out of range leaves the buffer as it
  // was.
  if (v < range.Low || v > range.High) return 0;
  // Little-endian in the type's width, as StoreInteger writes it.
  const auto bits = static_cast<uint64_t>(v);
  switch (size) {
    case 1: out[0] = static_cast<uint8_t>(bits); break;
    case 2: zkStoreLE16(out, static_cast<uint16_t>(bits)); break;
    case 4: zkStoreLE32(out, static_cast<uint32_t>(bits)); break;
    default: zkStoreLE64(out, bits); break;
  }
  return 1;
}

// The values whose conversion cannot fail once it writes: an integer kind
// (UInt64 aside) inside an integer field's range, and the 7-bit wide text
// above. True when `out` holds the value; false (nothing written) sends the
// value through the checked conversion, which raises what it must.
bool StoreDirect(TzkFieldType type, int codePage, int32_t length, uint8_t* out, const TzkVariant& value,
                 int decimals) {
  // For an integer type the answer is final: 1 means done, 0 means the checked path must take
  // over. Only -1, not an integer type, goes on to the text test.
  if (const int stored = StoreIntegerDirect(type, length, out, value); stored >= 0) return stored == 1;
  if (type == zktNullString || type == zktBlobMemo || type == zktShortString)
    return StoreAsciiWide(type, codePage, length, out, value, decimals);
  return false;
}

// ---- The in-place conversion into a scratch buffer of `length` bytes ------------------

void ConvertInto(const TzkFormatSettings& fs, TzkFieldType type, int codePage, bool truncate, int32_t length,
                 uint8_t* out, const TzkVariant& value, int decimals, int units) {
  if (const int fixed = FixedSize(type); fixed > 0) RequireSize(type, length, fixed);
  switch (type) {
    case zktBoolean:
      out[0] = value.AsBoolean(&fs) ? 1 : 0;
      return;
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktRecRev: {
      const int64_t v = IntegerForField(value, fs);
      const TIntRange range = RangeOf(type);
      if (v < range.Low || v > range.High) RaiseRange(v);
      StoreInteger(out, FixedSize(type), v);
      return;
    }
    case zktSingle:
    case zktDouble:
    case zktExtended: {
      double d;
      // Numbers, dates and decimals are taken as doubles directly. Everything else goes through
      // its text and is parsed with the decimal separator of `fs`, so "1,5" needs settings whose
      // separator is a comma.
      if (value.IsNumeric() || value.VarType() == varDate || value.VarType() == varFMTBcd ||
          value.VarType() == varDecimal)
        d = value.AsDouble(&fs);
      else
        d = zkStrToFloat(value.AsAnsiString(&fs), fs.DecimalSeparator);
      if (type == zktSingle)
        zkStoreLEFloat(out, zkDoubleToSingleChecked(d));
      else if (type == zktDouble)
        zkStoreLEDouble(out, d);
      else
        zkDoubleToExtended(d, out);
      return;
    }
    case zktCurrency:
      zkStoreLEInt64(out, value.AsCurrency(&fs).Raw);
      return;
    case zktDate:
    case zktTime:
    case zktDateTime: {
      const TTimeStamp stamp = StampForField(type, value, fs, false);
      if (type == zktDate)
        zkStoreLEInt32(out, stamp.Date);
      else if (type == zktTime)
        zkStoreLEInt32(out, stamp.Time);
      else
        zkStoreLEDouble(out, zkTimeStampToMSecs(stamp));
      return;
    }
    case zktBCD: {
      // A copy, because a text is replaced by the currency value parsed from it before rounding,
      // while other kinds go to the rounding as they are.
      TzkVariant number = value;
      if (value.IsString()) {
        const std::string text = value.AsAnsiString(&fs);
        Currency c;
        if (!zkTryStrToCurr(text, c, fs.DecimalSeparator)) {
          double d;
          // The second parse only chooses the error: a text that is a number but can't be held as
          // currency is an overflow, one that is no number at all is a conversion error.
          if (zkTryStrToFloat(text, d, fs.DecimalSeparator)) throw EzkBcdOverflow(zkErrBcdOverflow, SBcdOverflow);
          throw EConvertError(zkFormat(SInvalidFloat, text));
        }
        number = TzkVariant::FromCurrency(c);
      }
      zkStoreLEInt64(out, zkRoundCurrency(number, units, decimals).Raw);
      return;
    }
    case zktFmtBCD:
      zkVariantToBcdBuffer(value, units, decimals, out, static_cast<size_t>(length));
      return;
    case zktChar: {
      uint8_t byte;
      // With a code page the character is handled as a UTF-16 unit and translated, with integers
      // up to 0xFFFF accepted. Without one it is a raw byte, so an integer must lie in 0..255 and
      // a text must be one byte long.
      if (codePage != 0) {
        std::u16string wide;
        if (value.IsInteger()) {
          // The reading side gives the character's UTF-16 unit as an integer.
          const int64_t code = value.AsInt64();
          if (code < 0 || code > 0xFFFF) RaiseInvalidChar();
          wide.assign(1, static_cast<char16_t>(code));
        } else {
          wide = value.AsWideString(&fs);
        }
        if (wide.size() != 1) RaiseInvalidChar();
        const std::string bytes = Translate("CharToBuffer/WideCharToMultiByte", [&] { return zkWideToAnsi(wide, codePage); });
        // One UTF-16 unit can need several bytes in a multi-byte page, and a zktChar field has
        // just one. That is reported as the OS error E2BIG under the same action name as a failed
        // translation.
        if (bytes.size() != 1)
          throw EzkBaseException::CreateOSError(0, "CharToBuffer/WideCharToMultiByte", E2BIG);
        byte = static_cast<uint8_t>(bytes[0]);
      } else if (value.IsInteger()) {
        const int64_t code = value.AsInt64();
        if (code < 0 || code > 0xFF) RaiseInvalidChar();
        byte = static_cast<uint8_t>(code);
      } else if (value.IsString()) {
        const std::string text = value.AsAnsiString(&fs);
        if (text.size() != 1) RaiseInvalidChar();
        byte = static_cast<uint8_t>(text[0]);
      } else {
        // This call does not return, so `byte` has a value whenever the store below is reached.
        RaiseInvalidChar();
      }
      out[0] = byte;
      return;
    }
    case zktWideChar: {
      const std::u16string wide = value.AsWideString(&fs);
      if (wide.size() != 1) RaiseInvalidChar();
      zkStoreLE16(out, wide[0]);
      return;
    }
    case zktNullString:
    case zktBlobMemo:
    case zktShortString: {
      const bool shortString = type == zktShortString;
      RequireSize(type, length, 1);
      int64_t room = static_cast<int64_t>(length) - 1;
      if (shortString && room > 255) room = 255;
      if (StoreAsciiWide(type, codePage, length, out, value, decimals)) return;
      const char* action = shortString ? "ShortStringToBuffer/WideCharToMultiByte" : "NullStringToBuffer/WideCharToMultiByte";
      std::string bytes = AnsiTextForField(value, codePage, decimals, fs, action);
      // The size is compared after translation, in bytes of the target page, since that is what
      // the field has to hold.
      if (static_cast<int64_t>(bytes.size()) > room) {
        if (!truncate) {
          if (codePage == 0)
            throw Exception(zkFormat(STooWide, static_cast<int64_t>(bytes.size()), room));
          throw Exception(zkFormat(STooWideRoom, room));
        }
        // The cut goes through CutAnsi and not a plain substr, so a multi-byte character at the
        // edge is dropped whole. The result may therefore be shorter than the room.
        bytes = Translate(action, [&] { return CutAnsi(bytes, static_cast<size_t>(room), EffectiveCodePage(codePage)); });
      }
      // The scratch buffer starts with the field's old contents, so a shorter text must clear the
      // rest. This also supplies the terminating zero for the types that need one.
      std::memset(out, 0, static_cast<size_t>(length));
      if (shortString) {
        out[0] = static_cast<uint8_t>(bytes.size());
        std::memcpy(out + 1, bytes.data(), bytes.size());
      } else {
        std::memcpy(out, bytes.data(), bytes.size());
      }
      return;
    }
    case zktWideString:
    case zktBlobWideMemo: {
      RequireSize(type, length, 2);
      const std::u16string wide = WideTextForField(value, decimals, fs);
      // Two bytes are set aside for the wide terminator. A 10-byte field has room for 8 bytes, or
      // 4 units: a text of 5 units needs 10, so it raises with 10 and 8 in the message or is cut
      // to 4 units.
      const int64_t room = static_cast<int64_t>(length) - 2;
      const int64_t needed = static_cast<int64_t>(wide.size()) * 2;
      size_t count = wide.size();
      if (needed > room) {
        if (!truncate) throw Exception(zkFormat(STooWide, needed, room));
        // Integer division ignores an odd leftover byte: a 9-byte field has 7 bytes of room and
        // takes 3 units.
        count = static_cast<size_t>(room / 2);
        if (count > 0 && IsHighSurrogate(wide[count - 1])) --count;  // never half a pair
      }
      std::memset(out, 0, static_cast<size_t>(length));
      for (size_t i = 0; i < count; ++i) zkStoreLE16(out + 2 * i, wide[i]);
      return;
    }
    case zktByteArray: {
      std::memset(out, 0, static_cast<size_t>(length));
      // A value of any other kind leaves the field all zero and raises nothing.
      if (!value.IsByteArray()) return;
      const std::vector<uint8_t>& bytes = value.Bytes();
      size_t count = bytes.size();
      // Binary data has no terminator or length byte, so the whole field is usable and an array of
      // exactly `length` bytes fits.
      if (count > static_cast<size_t>(length)) {
        if (!truncate) throw Exception(zkFormat(STooWide, static_cast<int64_t>(count), length));
        count = static_cast<size_t>(length);
      }
      if (count > 0) std::memcpy(out, bytes.data(), count);
      return;
    }
    case zktGuid: {
      const std::string text = value.AsAnsiString(&fs);
      TGUID guid;
      if (!zkTryStringToGuid(text, guid)) throw EConvertError(zkFormat(SInvalidGUID, text));
      zkGuidToBytes(guid, out);
      return;
    }
    default:
      zkAssert(false, zkFormat("Field type %s cannot be written from a variant", zkFieldTypeEnumName(type)));
  }
}

}  // namespace

// ---- Native to variant -------------------------------------------------------------

void zkNativeToVariant(TzkFieldType type, int codePage, int units, TzkVariant& value, int32_t length,
                       const void* buffer, int decimals) {
  (void)units;
  zkAssert(length >= 0 && (length == 0 || buffer != nullptr), "zkNativeToVariant: invalid buffer");
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  // Runs before the first byte is looked at, so the fixed-size cases can load their full width
  // without testing the length again.
  if (const int fixed = FixedSize(type); fixed > 0) RequireSize(type, length, fixed);
  // Integers and booleans are set in place (Set*: the same kind and value
  // as the From* factories, without a temporary and its move).
  switch (type) {
    case zktBoolean:
      value.SetBoolean(in[0] != 0);
      return;
    case zktChar:
      // The two forms differ in kind: page 0 gives a one-byte string, a named page gives the
      // UTF-16 unit as an integer. ConvertInto accepts both under the same code page, so a
      // character read here can be written back.
      if (codePage == 0) {
        value = TzkVariant::FromString(std::string(1, static_cast<char>(in[0])));
      } else {
        const std::u16string wide = Translate("VariantFromPAnsiChar/MultiByteToWideChar", [&] {
          return zkAnsiToWide(std::string_view(reinterpret_cast<const char*>(in), 1), codePage);
        });
        value = TzkVariant::FromInteger(wide.empty() ? 0 : static_cast<int32_t>(wide[0]));
      }
      return;
    case zktWideChar:
      value = TzkVariant::FromWideString(std::u16string(1, static_cast<char16_t>(zkLoadLE16(in))));
      return;
    case zktByte:
      value.SetInteger(in[0]);
      return;
    case zktWord16:
      value.SetInteger(zkLoadLE16(in));
      return;
    case zktInt8:
      value.SetInteger(static_cast<int8_t>(in[0]));
      return;
    case zktInt16:
      value.SetInteger(zkLoadLEInt16(in));
      return;
    case zktInt32:
      value.SetInteger(zkLoadLEInt32(in));
      return;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev: {
      const uint32_t v = zkLoadLE32(in);
      // Values with the top bit set don't fit a signed 32-bit integer and become doubles, which
      // hold each 32-bit integer exactly. 4294967295 reads as 4294967295.0, and IntegerForField
      // turns it back into the same number on writing.
      if (v < 0x80000000u)
        value.SetInteger(static_cast<int32_t>(v));
      else
        value = TzkVariant::FromDouble(static_cast<double>(v));
      return;
    }
    case zktInt64:
      value.SetInt64(zkLoadLEInt64(in));
      return;
    case zktSingle:
      value = TzkVariant::FromDouble(zkLoadLEFloat(in));
      return;
    case zktDouble:
      value = TzkVariant::FromDouble(zkLoadLEDouble(in));
      return;
    case zktExtended:
      value = TzkVariant::FromDouble(zkExtendedToDouble(in));
      return;
    case zktCurrency:
    case zktBCD:
      value = TzkVariant::FromCurrency(Currency::FromRaw(zkLoadLEInt64(in)));
      return;
    case zktDate: {
      TTimeStamp stamp;
      stamp.Date = zkLoadLEInt32(in);
      value = TzkVariant::FromDate(zkTimeStampToDateTime(stamp));
      return;
    }
    case zktTime:
      // The field holds milliseconds since midnight and the date variant a fraction of a day:
      // 43200000 gives 0.5, which is noon.
      value = TzkVariant::FromDate(static_cast<double>(zkLoadLEInt32(in)) / zkMSecsPerDay);
      return;
    case zktDateTime: {
      const double msecs = zkLoadLEDouble(in);
      TTimeStamp stamp;
      // The stored double can be any bit pattern, so it is checked before use and the raw number
      // is quoted in the error.
      if (!zkTryMSecsToTimeStamp(msecs, stamp))
        throw EConvertError(zkFormat("'%s' is not a valid timestamp", zkFloatRangeText(msecs)));
      value = TzkVariant::FromDate(zkTimeStampToDateTime(stamp));
      return;
    }
    case zktBlob:
    case zktBlobGraphic:
    case zktByteArray:
      value = TzkVariant::FromByteArray(in, static_cast<size_t>(length), 1);
      return;
    case zktNullString:
    case zktBlobMemo:
    case zktShortString: {
      std::string_view bytes;
      if (type == zktShortString) {
        RequireSize(type, length, 1);
        // The length byte is limited to what the buffer really holds: a byte saying 20 in a
        // 10-byte field yields 9 characters, not a read past the end.
        const size_t count = std::min<size_t>(in[0], static_cast<size_t>(length) - 1);
        bytes = std::string_view(reinterpret_cast<const char*>(in) + 1, count);
      } else {
        // A text that fills the field needs no terminator: when no zero is found, all `length`
        // bytes count as text.
        const void* zero = std::memchr(in, 0, static_cast<size_t>(length));
        const size_t count = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - in) : static_cast<size_t>(length);
        bytes = std::string_view(reinterpret_cast<const char*>(in), count);
      }
      // Decoded into the value's own text buffer: reading a column row by
      // row allocates only when a text outgrows the previous one.
      std::u16string& wide = value.ResetWideText();
      Translate("VariantFromNullStringPtr/MultiByteToWideChar/2",
                [&] { zkAnsiToWideInto(bytes, EffectiveCodePage(codePage), wide); });
      if (decimals > 0 && wide.size() < static_cast<size_t>(decimals))
        wide.append(static_cast<size_t>(decimals) - wide.size(), u' ');
      return;
    }
    case zktWideString:
    case zktBlobWideMemo: {
      // A last odd byte is ignored. Reading ends at the first zero unit or at the end of the
      // buffer, so here too the terminator may be absent.
      const size_t maxUnits = static_cast<size_t>(length) / 2;
      std::u16string wide;
      for (size_t i = 0; i < maxUnits; ++i) {
        const char16_t c = static_cast<char16_t>(zkLoadLE16(in + 2 * i));
        if (c == 0) break;
        wide += c;
      }
      value = TzkVariant::FromWideString(PadWide(std::move(wide), decimals));
      return;
    }
    case zktGuid:
      value = TzkVariant::FromString(zkGuidToString(zkGuidFromBytes(in)));
      return;
    case zktFmtBCD: {
      RequireSize(type, length, 2);
      const TBcd bcd = zkBcdFromBuffer(in, static_cast<size_t>(length));
      // The digits must be valid and the precision stored in the value must not call for more
      // bytes than the buffer has.
      if (!zkIsValidBcd(bcd) || zkBcdFieldSize(bcd.Precision) > static_cast<size_t>(length))
        throw EBcdOverflowException(SBcdOverflow);
      value = TzkVariant::FromBcd(bcd);
      return;
    }
    default:
      zkAssert(false, zkFormat("Field type %s has no variant form", zkFieldTypeEnumName(type)));
  }
}

// ---- Variant to native -------------------------------------------------------------

void zkVariantToNative(TzkFieldType type, int codePage, int units, int32_t length, void* buffer,
                       const TzkVariant& value, int decimals) {
  // Uses the format settings of the calling thread's locale and never truncates; a text that is
  // too wide raises.
  zkVariantToNativeFmt(zkGetLocaleFormatSettings(zkGetThreadLocale()), type, codePage, false, length, buffer, value,
                       decimals, units);
}

void zkVariantToNativeFmt(const TzkFormatSettings& fs, TzkFieldType type, int codePage, bool truncate, int32_t length,
                          void* buffer, const TzkVariant& value, int decimals, int units) {
  zkAssert(length >= 0 && (length == 0 || buffer != nullptr), "zkVariantToNativeFmt: invalid buffer");
  // What cannot fail once written goes straight into the caller's bytes;
  // the rest is converted into a copy first.
  if (length > 0 && StoreDirect(type, codePage, length, static_cast<uint8_t*>(buffer), value, decimals)) return;
  // Converted into a copy first: a failure leaves the caller's bytes as they
  // were. The copy starts from the current bytes, so bytes past a value's
  // native size stay as they are.
  constexpr int32_t kLocal = 64;
  uint8_t local[kLocal];
  std::vector<uint8_t> heap;
  uint8_t* scratch = local;
  // Fields of up to 64 bytes use the stack and only longer ones allocate. `heap` owns the memory
  // behind `scratch`, so it has to live until the copy back.
  if (length > kLocal) {
    heap.resize(static_cast<size_t>(length));
    scratch = heap.data();
  }
  if (length > 0) std::memcpy(scratch, buffer, static_cast<size_t>(length));
  ConvertInto(fs, type, codePage, truncate, length, scratch, value, decimals, units);
  // Reached only when ConvertInto returned normally; this is the single point at which the checked
  // path changes the caller's buffer.
  if (length > 0) std::memcpy(buffer, scratch, static_cast<size_t>(length));
}

void zkVariantToBytes(TzkFieldType type, int codePage, int units, std::vector<uint8_t>& bytes,
                      const TzkVariant& value, int decimals) {
  // Like zkVariantToNative, takes its format settings from the calling thread's locale.
  zkVariantToBytesFmt(zkGetLocaleFormatSettings(zkGetThreadLocale()), type, codePage, units, bytes, value, decimals);
}

void zkVariantToBytesFmt(const TzkFormatSettings& fs, TzkFieldType type, int codePage, int units,
                         std::vector<uint8_t>& bytes, const TzkVariant& value, int decimals) {
  // A null is expressed as an empty vector. The non-null text types can't be confused with it,
  // since they carry at least a terminator or a length byte.
  if (value.IsNull()) {
    bytes.clear();
    return;
  }
  // Built apart from `bytes` and moved over at the end, so an exception keeps the caller's old
  // contents.
  std::vector<uint8_t> result;
  if (IsIntegerType(type)) {
    // Cut to the width, without a range check.
    result.resize(static_cast<size_t>(FixedSize(type)));
    // 300 for a zktByte becomes 0x2C, or 44, where zkVariantToNativeFmt would raise. A value
    // beyond 64 bits still raises inside IntegerForField.
    StoreInteger(result.data(), FixedSize(type), IntegerForField(value, fs));
  } else if (type == zktDate || type == zktTime || type == zktDateTime) {
    const TTimeStamp stamp = StampForField(type, value, fs, true);
    result.resize(static_cast<size_t>(FixedSize(type)));
    if (type == zktDate)
      zkStoreLEInt32(result.data(), stamp.Date);
    else if (type == zktTime)
      zkStoreLEInt32(result.data(), stamp.Time);
    else
      zkStoreLEDouble(result.data(), zkTimeStampToMSecs(stamp));
  } else if (type == zktShortString || type == zktNullString || type == zktBlobMemo) {
    const char* action =
        type == zktShortString ? "ShortStringToBuffer/WideCharToMultiByte" : "NullStringToBuffer/WideCharToMultiByte";
    const std::string text = AnsiTextForField(value, codePage, decimals, fs, action);
    if (type == zktShortString) {
      // The vector grows with the text, so the one-byte length is the only limit here, and there
      // is no truncating option.
      if (text.size() > 255) throw Exception(zkFormat(STooWide, static_cast<int64_t>(text.size()), 255));
      result.push_back(static_cast<uint8_t>(text.size()));
      result.insert(result.end(), text.begin(), text.end());
    } else {
      result.assign(text.begin(), text.end());
      result.push_back(0);
    }
  } else if (type == zktWideString || type == zktBlobWideMemo) {
    const std::u16string wide = WideTextForField(value, decimals, fs);
    // Sized for the text plus one zero unit, and zero-filled, so the terminator is in place before
    // the loop: "Hi" takes 6 bytes.
    result.resize(wide.size() * 2 + 2, 0);
    for (size_t i = 0; i < wide.size(); ++i) zkStoreLE16(result.data() + 2 * i, wide[i]);
  } else if (type == zktFmtBCD) {
    // The size comes from `units` through the same function that zkNativeToVariant applies to a
    // stored precision, so `units` acts as the precision for this type.
    result.resize(zkBcdFieldSize(units));
    zkVariantToBcdBuffer(value, units, decimals, result.data(), result.size());
  } else if (type == zktBlob || type == zktBlobGraphic) {
    // Returns before the final move, so for these two types `bytes` keeps whatever it held.
    return;  // BLOB contents do not travel as native values
  } else if (type == zktByteArray) {
    if (value.IsByteArray()) result = value.Bytes();
  } else {
    // The remaining fixed-size types get a buffer of exactly their width. A type without a fixed
    // size arrives with 0 bytes and ends in the assertion of ConvertInto.
    const int size = FixedSize(type);
    result.resize(static_cast<size_t>(size), 0);
    ConvertInto(fs, type, codePage, false, size, result.data(), value, decimals, units);
  }
  bytes = std::move(result);
}

// ---- Small services -------------------------------------------------------------------

bool zkVarIsNullOrEmpty(const TzkVariant& value) noexcept { return value.IsNullOrEmpty(); }

std::string zkVarByteArrayToString(const TzkVariant& value) {
  // Raises for anything but a byte array, so the text helpers above test IsByteArray before
  // calling. The bytes are copied one to one, zeros included, with no code page involved.
  if (!value.IsByteArray())
    throw EVariantTypeCastError(zkFormat(SVarTypeCouldNotConvert, value.TypeName(), zkVarTypeAsText(varArray | varByte)));
  const std::vector<uint8_t>& bytes = value.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// Both bounds belong to the range. `raise` decides how a failure is told: an exception with the
// value in it, or a plain false.
bool CheckRange(bool raise, int64_t value, int64_t low, int64_t high) {
  if (value >= low && value <= high) return true;
  if (raise) RaiseRange(value);
  return false;
}

}  // namespace

bool zkCheckByteRange(bool raise, int64_t value) { return CheckRange(raise, value, 0, UINT8_MAX); }
bool zkCheckWordRange(bool raise, int64_t value) { return CheckRange(raise, value, 0, UINT16_MAX); }
bool zkCheckDWordRange(bool raise, int64_t value) { return CheckRange(raise, value, 0, UINT32_MAX); }
bool zkCheckShortIntRange(bool raise, int64_t value) { return CheckRange(raise, value, INT8_MIN, INT8_MAX); }
bool zkCheckSmallIntRange(bool raise, int64_t value) { return CheckRange(raise, value, INT16_MIN, INT16_MAX); }
bool zkCheckIntegerRange(bool raise, int64_t value) { return CheckRange(raise, value, INT32_MIN, INT32_MAX); }

// The 8 is the widest integer type and only satisfies the width test, since no length is passed
// in. The caller must provide at least the type's own width, and just that many bytes are written.
// False covers both a type that is not an integer and a value that was not stored; the buffer is
// unchanged in either case.
bool zkStoreIntegerNative(TzkFieldType type, void* buffer, const TzkVariant& value) {
  return StoreIntegerDirect(type, 8, static_cast<uint8_t*>(buffer), value) == 1;
}
