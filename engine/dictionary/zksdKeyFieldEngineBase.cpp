/*
 * Turns one field of a record into its slot in a key, and compares such slots. The constructor
 * does the choosing: it copies sizes, code pages and flags from the descriptors, ChooseCompares
 * picks the compare routines for type, locale and direction, and ChooseBuild then picks the build
 * routine and decides whether records compare in place or through two freshly built scratch keys.
 * From then on the work runs through the stored function pointers, which lead to free functions
 * that take the engine as their first argument. A registry behind one padlock maps engine names to
 * class records, so a name must be registered before an engine can be made for it. A derived
 * engine keeps the base's choices and swaps the build through ReplaceTextBuild.
 */
#include "zksdKeyFieldEngineBase.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllSync.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zkllWideString.h"
#include "zksdFmtBcd.h"
#include "zksdNativeVariantConverter.h"
#include "zksdStartupInternal.h"

namespace {

using TEngine = TzkCompositeKeyFieldEngine;

// Texts converted from 8-bit are cut to these many UTF-16 characters.
constexpr size_t kShortStringMaxChars = 256;
constexpr size_t kNullStringMaxChars = 65536;

// ---- Registry -----------------------------------------------------------------

TzkPadlock& RegistryPadlock() {
  // A local static is built on the first call, so a registration that runs while other globals are
  // still being initialised already finds a working padlock.
  static TzkPadlock padlock;
  return padlock;
}

// Call this with RegistryPadlock held: the language makes the first construction thread-safe, but
// not the lookups and changes that follow.
TzkRegistryVariable<TzkKeyFieldEngineClassOps>& Registry() {
  static TzkRegistryVariable<TzkKeyFieldEngineClassOps> registry;
  return registry;
}

// Counts nested starts. The first start registers the two engines of this file and the matching
// last stop removes them.
int gKeyFieldEngineBaseStarts = 0;  // guarded by RegistryPadlock

// Gives a constructor the shape of a plain function, so that a class record can hold its address
// as the Create entry.
template <class T>
std::unique_ptr<TzkCompositeKeyFieldEngine> CreateEngine(const TzkKeyFieldDescriptor& keyField) {
  return std::make_unique<T>(keyField);
}

const TEngine::TClass& LookUp(const TzkKeyFieldDescriptor& keyField) {
  const TEngine::TClass* cls;
  {
    // The padlock covers the search alone. The record found is used after the release, so a
    // registered class record has to outlive its registration; the ones defined here are local
    // statics and do.
    std::lock_guard<TzkPadlock> guard(RegistryPadlock());
    cls = Registry().Find(keyField.GetKeyFieldEngine());
  }
  if (!cls || !cls->Factory().Create) {
    throw EzkCompositeKeyFieldEngineException(
        15503, zkFormat("CompositeKeyFieldEngine \"%s\" is not registered", keyField.GetKeyFieldEngine()));
  }
  return *cls;
}

// ---- Small helpers --------------------------------------------------------------

inline std::string_view Chars(const uint8_t* p, size_t n) noexcept {
  return {reinterpret_cast<const char*>(p), n};
}

// Sizes are kept as int32_t and often reduced by one before they come here. Without this clamp a
// -1 would turn into a huge size_t and the copy or scan using it would run far past the slot.
inline size_t SizeOf(int32_t n) noexcept { return n > 0 ? static_cast<size_t>(n) : 0; }

// The stored length of a short string, never more than its slot holds.
inline size_t ShortLength(const uint8_t* p, int32_t slotSize) noexcept {
  // One byte of the slot holds the length itself. With a slot of 11 bytes a stored length of 200
  // is read as 10, and a slot of 0 or 1 byte gives 0.
  return std::min<size_t>(p[0], slotSize > 0 ? static_cast<size_t>(slotSize) - 1 : 0);
}

// Bytes before the first zero, at most `max`.
inline size_t NullLength(const uint8_t* p, size_t max) noexcept {
  const void* zero = std::memchr(p, 0, max);
  return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : max;
}

// UTF-16 units before the first zero unit, at most `maxUnits`.
inline size_t WideLength(const uint8_t* p, size_t maxUnits) noexcept {
  // Tests the two bytes of each unit one by one, since an image inside a record or key may lie at
  // an odd address. The result is maxUnits when no zero unit is found.
  for (size_t i = 0; i < maxUnits; ++i) {
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return i;
  }
  return maxUnits;
}

// `units` UTF-16 units of a (possibly unaligned) image copied into an
// aligned per-thread buffer.
std::u16string_view WideView(const uint8_t* p, size_t units, std::u16string& scratch) {
  // The view returned points into scratch and lives until scratch is next changed. Two texts that
  // are compared with each other therefore need two different buffers.
  scratch.resize(units);
  if (units) std::memcpy(scratch.data(), p, units * 2);
  return scratch;
}

// Partial lengths: the two sentinels stand for an operand's own length.
inline size_t ResolvePartial(int32_t partialLength, size_t lengthA, size_t lengthB) noexcept {
  if (partialLength == zkPartialLengthOfFirst) return lengthA;
  if (partialLength == zkPartialLengthOfSecond) return lengthB;
  return SizeOf(partialLength);
}

inline bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// At most `count` units of `text`, never ending between the halves of a
// surrogate pair.
size_t WholeUnits(std::u16string_view text, size_t count) noexcept {
  // A pair is split only if units remain after the cut, hence the test against text.size(). With a
  // pair at units 3 and 4 of a longer text, a count of 4 is lowered to 3, while a count of 5
  // stays.
  size_t m = std::min(count, text.size());
  if (m > 0 && m < text.size() && IsHighSurrogate(text[m - 1]) && IsLowSurrogate(text[m])) --m;
  return m;
}

// Folds a to z and leaves other bytes alone, so letters above 0x7F keep their case in the compares
// without a locale.
inline uint8_t AsciiUpper(uint8_t c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// ---- Conversions (builds and multi-byte compares) --------------------------------

[[noreturn]] void RaiseConversionError(const char* action, const EOSError& e) {
  // Rethrows a failed code page conversion as this engine's exception type, keeping the system's
  // error code and naming the step that failed.
  throw EzkBaseException::CreateOSError<EzkCompositeKeyFieldEngineException>(0, action, e.ErrorCode());
}

std::u16string Decode(std::string_view bytes, int codePage, const char* action) {
  try {
    return zkAnsiToWide(bytes, codePage);
  } catch (const EOSError& e) {
    RaiseConversionError(action, e);
  }
}

// Encodes `text` into at most `capacity` bytes at `dest` and returns the
// bytes written: as many whole characters as fit (code pages here are
// stateless, so the encoding of a text is the encodings of its characters
// one after the other).
size_t EncodeFitting(std::u16string_view text, int codePage, uint8_t* dest, size_t capacity, const char* action) {
  try {
    const std::string all = zkWideToAnsi(text, codePage);
    // The usual case: the whole encoding fits and one conversion is enough. Nothing is written at
    // dest before the size is known.
    if (all.size() <= capacity) {
      std::memcpy(dest, all.data(), all.size());
      return all.size();
    }
    // Cutting the encoded bytes at capacity could leave half a character, so the text is encoded
    // again piece by piece. With capacity 3 and two characters of two bytes each, the first is
    // written, the second would reach 4, and the result is 2. A surrogate pair is encoded as one
    // piece, an unpaired half as a piece of its own.
    size_t written = 0;
    for (size_t i = 0; i < text.size();) {
      const size_t width = (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ? 2 : 1;
      const std::string piece = zkWideToAnsi(text.substr(i, width), codePage);
      if (written + piece.size() > capacity) break;
      std::memcpy(dest + written, piece.data(), piece.size());
      written += piece.size();
      i += width;
    }
    return written;
  } catch (const EOSError& e) {
    RaiseConversionError(action, e);
  }
}

// The first characters of a text in the engine's double-byte key code page:
// walks at most `maxChars` characters of p[0..n) and answers their count and
// (in `bytes`) their length. A lead byte at the very end counts as one
// character.
size_t DoubleBytePrefix(const TEngine& e, const uint8_t* p, size_t n, size_t maxChars, size_t& bytes) noexcept {
  size_t i = 0, chars = 0;
  while (i < n && chars < maxChars) {
    // For the bytes lead, trail, A, B and maxChars 2 the walk takes 2 bytes and then 1, giving 2
    // characters in 3 bytes. The test on i + 1 keeps i from passing n when the text ends in a lead
    // byte.
    i += (e.IsKeyLeadByte(p[i]) && i + 1 < n) ? 2 : 1;
    ++chars;
  }
  bytes = i;
  return chars;
}

// Compares two 8-bit texts of the key code page cut to a partial length in
// characters (the sentinels: a side's character count), through the
// collator. Texts are cut to `maxChars` characters first.
int CompareMultiBytePartial(const TEngine& e, std::string_view a, std::string_view b, int32_t partialLength,
                            size_t maxChars, const char* action) {
  const int codePage = e.GetKeyCodePage();
  if (e.KeyCodePageIsDoubleByte()) {
    const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
    const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
    size_t bytesA, bytesB;
    const size_t charsA = DoubleBytePrefix(e, pa, a.size(), maxChars, bytesA);
    const size_t charsB = DoubleBytePrefix(e, pb, b.size(), maxChars, bytesB);
    // Both character counts must be known before the partial length can be resolved, because a
    // sentinel takes the count of one side and applies it to both.
    const size_t n = ResolvePartial(partialLength, charsA, charsB);
    // Second walk, now for n characters. The byte count of the first walk goes in by value as the
    // end of the text, so the same variable can take the new, possibly shorter length.
    DoubleBytePrefix(e, pa, bytesA, n, bytesA);
    DoubleBytePrefix(e, pb, bytesB, n, bytesB);
    return e.Collator()->CompareA(a.substr(0, bytesA), b.substr(0, bytesB), codePage);
  }
  // Other multi-byte pages: through UTF-16.
  std::u16string wa = Decode(a, codePage, action);
  std::u16string wb = Decode(b, codePage, action);
  // The cap comes before ResolvePartial, so a length taken from an operand is capped as well. On
  // this path characters are counted in UTF-16 units, and substr takes the whole text when n is
  // larger than it.
  if (wa.size() > maxChars) wa.resize(maxChars);
  if (wb.size() > maxChars) wb.resize(maxChars);
  const size_t n = ResolvePartial(partialLength, wa.size(), wb.size());
  return e.Collator()->Compare(std::u16string_view(wa).substr(0, n), std::u16string_view(wb).substr(0, n));
}

// ---- Scalar compares --------------------------------------------------------------

int CmpBoolean(const TEngine&, const uint8_t* a, const uint8_t* b) { return zkCompareByte(a[0] != 0, b[0] != 0); }
int CmpByte(const TEngine&, const uint8_t* a, const uint8_t* b) { return zkCompareByte(a[0], b[0]); }
int CmpWord16(const TEngine&, const uint8_t* a, const uint8_t* b) { return zkCompareWord(zkLoadLE16(a), zkLoadLE16(b)); }
int CmpWord32(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareDWord(zkLoadLE32(a), zkLoadLE32(b));
}
// The signed types need compares of their own: the byte 0xFF is -1 here and sorts before 0, while
// CmpByte reads it as 255 and sorts it last.
int CmpInt8(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareShortInt(static_cast<int8_t>(a[0]), static_cast<int8_t>(b[0]));
}
int CmpInt16(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareSmallInt(zkLoadLEInt16(a), zkLoadLEInt16(b));
}
int CmpInt32(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareInteger(zkLoadLEInt32(a), zkLoadLEInt32(b));
}
int CmpInt64(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareInt64(zkLoadLEInt64(a), zkLoadLEInt64(b));
}
int CmpSingle(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareSingle(zkLoadLEFloat(a), zkLoadLEFloat(b));
}
int CmpDouble(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareDouble(zkLoadLEDouble(a), zkLoadLEDouble(b));
}

// An 80-bit extended value reduced to an order: the class (-2 -infinity,
// -1 negative, 0 zero, 1 positive, 2 +infinity, 3 NaN) and, for finite
// non-zero values, the normalised exponent and mantissa of the magnitude.
struct TExtendedOrder {
  int cls;
  int32_t exponent;
  uint64_t mantissa;
};

// Splits the ten bytes into a little-endian 64-bit mantissa and a word with the sign and a 15-bit
// exponent. The mantissa's top bit is an explicit integer bit, so it is masked off when infinity
// is told from NaN. Zero gets one class whatever its sign, which makes -0 and +0 equal.
TExtendedOrder DecodeExtended(const uint8_t* p) noexcept {
  uint64_t mantissa = zkLoadLE64(p);
  const uint16_t signExp = zkLoadLE16(p + 8);
  const bool negative = (signExp & 0x8000) != 0;
  const int32_t exp = signExp & 0x7FFF;
  if (exp == 0x7FFF) {
    if ((mantissa & 0x7FFFFFFFFFFFFFFFull) != 0) return {3, 0, 0};
    return {negative ? -2 : 2, 0, 0};
  }
  if (mantissa == 0) return {0, 0, 0};
  // Denormals use the exponent of 1; unnormals and denormals are brought to
  // the normal form so that (exponent, mantissa) orders magnitudes.
  int32_t e = exp == 0 ? 1 : exp;
  // Moves the highest set bit to bit 63 and lowers the exponent by the same amount, which leaves
  // the value unchanged. A stored exponent of 0 with mantissa 1 starts at e = 1, is shifted by 63
  // and ends at e = -62. The shift is defined because a zero mantissa has already returned.
  const int shift = std::countl_zero(mantissa);
  mantissa <<= shift;
  e -= shift;
  return {negative ? -1 : 1, e, mantissa};
}

// Gives a total order, which plain floating-point comparison does not: NaN sorts after +infinity
// and any two NaNs are equal, so a key holding one can still be found.
int CompareExtended(const uint8_t* a, const uint8_t* b) noexcept {
  const TExtendedOrder x = DecodeExtended(a);
  const TExtendedOrder y = DecodeExtended(b);
  if (x.cls != y.cls) return x.cls < y.cls ? -1 : 1;
  if (x.cls != 1 && x.cls != -1) return 0;
  int r = x.exponent != y.exponent ? (x.exponent < y.exponent ? -1 : 1)
                                    : (x.mantissa != y.mantissa ? (x.mantissa < y.mantissa ? -1 : 1) : 0);
  // Exponent and mantissa order the magnitudes. For two negative values the larger magnitude is
  // the smaller number, so the result is turned round.
  return x.cls < 0 ? -r : r;
}

int CmpExtended(const TEngine&, const uint8_t* a, const uint8_t* b) { return CompareExtended(a, b); }

int CmpFmtBcd(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return zkBcdCompareBuffers(a, b, SizeOf(e.GetKeySize()));
}

int CmpBytes(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return zkCompareBytes(a, b, SizeOf(e.GetKeySize()));
}

// A byte array stores no length, so the partial length counts bytes of the slot and is cut to the
// key size.
int PartBytes(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  return zkCompareBytes(a, b, std::min(SizeOf(e.GetKeySize()), SizeOf(partialLength)));
}

// The braced upper-case text of the GUID whose 16 bytes are at p.
void GuidText(const uint8_t* p, char (&out)[zkGuidTextLength + 1]) noexcept {
  const TGUID g = zkGuidFromBytes(p);
  // The text is 38 characters: two braces, four hyphens and 32 digits. The buffer has one more for
  // the terminating zero that snprintf writes.
  std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, unsigned{g.D2},
                unsigned{g.D3}, unsigned{g.D4[0]}, unsigned{g.D4[1]}, unsigned{g.D4[2]}, unsigned{g.D4[3]},
                unsigned{g.D4[4]}, unsigned{g.D4[5]}, unsigned{g.D4[6]}, unsigned{g.D4[7]});
}

// Orders GUIDs by their printed form through the collator instead of by their bytes.
// ChooseCompares takes it for a text key field, so the result must agree with the text GuidText
// produces.
int CmpGuidText(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  char ta[zkGuidTextLength + 1], tb[zkGuidTextLength + 1];
  GuidText(a, ta);
  GuidText(b, tb);
  return e.Collator()->CompareA(std::string_view(ta, zkGuidTextLength), std::string_view(tb, zkGuidTextLength));
}

// ---- Character compares --------------------------------------------------------------

int CmpCharIC(const TEngine&, const uint8_t* a, const uint8_t* b) {
  return zkCompareByte(AsciiUpper(a[0]), AsciiUpper(b[0]));
}
// One byte is passed as a whole text, so the collator's rules decide even for a single character.
int CmpCharLocale(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return e.Collator()->CompareA(Chars(a, 1), Chars(b, 1));
}
int CmpWideChar(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  const char16_t ca = static_cast<char16_t>(zkLoadLE16(a));
  const char16_t cb = static_cast<char16_t>(zkLoadLE16(b));
  return e.Collator()->Compare(std::u16string_view(&ca, 1), std::u16string_view(&cb, 1));
}

// ---- Short strings: a length byte and the characters, key size bytes -------------------

int CmpShort(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return zkCompareShortString(a, b, e.GetKeySize() - 1);
}
int CmpShortIC(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return zkCompareShortStringIC(a, b, e.GetKeySize() - 1);
}
int CmpShortLocale(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  const int32_t ks = e.GetKeySize();
  return e.Collator()->CompareA(Chars(a + 1, ShortLength(a, ks)), Chars(b + 1, ShortLength(b, ks)));
}

template <bool IgnoreCase>
int PartShort(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const int32_t ks = e.GetKeySize();
  // Works out the number of characters to look at and caps it at what the slot holds. With a
  // partial length of 3, ABCD and ABCX are both limited to ABC.
  const size_t n = ResolvePartial(partialLength, ShortLength(a, ks), ShortLength(b, ks));
  const int maximum = static_cast<int>(std::min(n, SizeOf(ks - 1)));
  return IgnoreCase ? zkCompareShortStringIC(a, b, maximum) : zkCompareShortString(a, b, maximum);
}

int PartShortLocale(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const int32_t ks = e.GetKeySize();
  const size_t la = ShortLength(a, ks), lb = ShortLength(b, ks);
  const size_t n = ResolvePartial(partialLength, la, lb);
  // Each side is cut to its own length as well, so a text shorter than n stays short. With n = 3,
  // AB and ABCD are compared as AB and ABC.
  return e.Collator()->CompareA(Chars(a + 1, std::min(n, la)), Chars(b + 1, std::min(n, lb)));
}

// Descending is a template argument here, not a DescendingPartial wrapper, because the two
// directions name different actions when a conversion fails.
template <bool Desc>
int PartShortMultiByte(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const int32_t ks = e.GetKeySize();
  const int r = CompareMultiBytePartial(
      e, Chars(a + 1, ShortLength(a, ks)), Chars(b + 1, ShortLength(b, ks)), partialLength, kShortStringMaxChars,
      Desc ? "DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
           : "ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
  return Desc ? -r : r;
}

// ---- Null-terminated strings, key size bytes; the text is at most key size - 1 bytes ----

inline size_t NullKeyLength(const TEngine& e, const uint8_t* p) noexcept {
  // The last byte of the slot is kept for the terminator, so a slot of 1 byte can hold the empty
  // text alone.
  return NullLength(p, SizeOf(e.GetKeySize() - 1));
}

// Ordinal compare of two null-terminated texts over at most `max` bytes.
template <bool IgnoreCase>
int OrdinalNull(const uint8_t* a, const uint8_t* b, size_t max) noexcept {
  for (size_t i = 0; i < max; ++i) {
    uint8_t ca = a[i], cb = b[i];
    if (IgnoreCase) {
      ca = AsciiUpper(ca);
      cb = AsciiUpper(cb);
    }
    // Zero is lower than any other byte, so a proper prefix sorts first without a separate length
    // test: AB against ABC differs at index 2, where 0 is less than C. Equal bytes that are zero
    // end both texts, and bytes behind the terminator are not looked at. Reaching max without a
    // difference counts as equal, which is what a prefix search needs.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

template <bool IgnoreCase>
int CmpNull(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return OrdinalNull<IgnoreCase>(a, b, SizeOf(e.GetKeySize() - 1));
}
int CmpNullLocale(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  return e.Collator()->CompareA(Chars(a, NullKeyLength(e, a)), Chars(b, NullKeyLength(e, b)));
}

template <bool IgnoreCase>
int PartNull(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  // Resolves the sentinels by hand so that just the operand concerned is scanned for its length.
  // ResolvePartial would need both lengths up front, while OrdinalNull finds the ends itself.
  size_t n;
  if (partialLength == zkPartialLengthOfFirst) {
    n = NullKeyLength(e, a);
  } else if (partialLength == zkPartialLengthOfSecond) {
    n = NullKeyLength(e, b);
  } else {
    n = SizeOf(partialLength);
  }
  return OrdinalNull<IgnoreCase>(a, b, std::min(n, SizeOf(e.GetKeySize() - 1)));
}

int PartNullLocale(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const size_t la = NullKeyLength(e, a), lb = NullKeyLength(e, b);
  // For a single-byte code page bytes and characters are the same count, so the partial length can
  // be applied to the bytes directly. Multi-byte pages go through PartNullMultiByte instead.
  const size_t n = ResolvePartial(partialLength, la, lb);
  return e.Collator()->CompareA(Chars(a, std::min(n, la)), Chars(b, std::min(n, lb)));
}

template <bool Desc>
int PartNullMultiByte(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const int r = CompareMultiBytePartial(e, Chars(a, NullKeyLength(e, a)), Chars(b, NullKeyLength(e, b)),
                                        partialLength, kNullStringMaxChars,
                                        Desc ? "DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                                             : "NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
  return Desc ? -r : r;
}

// ---- Wide strings: zero-terminated UTF-16, key size bytes ----------------------------------

thread_local std::u16string tWideA, tWideB;

inline size_t WideKeyLength(const TEngine& e, const uint8_t* p) noexcept {
  // One unit is reserved for the terminator: a slot of 12 bytes holds at most 5 units. The
  // smallest slot, 2 bytes, gives 0.
  return WideLength(p, SizeOf(e.GetKeySize() / 2 - 1));
}

int CmpWide(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  // The two views are alive together, so each needs its own thread-local buffer. Reusing them
  // saves an allocation on most compares and keeps threads apart.
  const std::u16string_view va = WideView(a, WideKeyLength(e, a), tWideA);
  const std::u16string_view vb = WideView(b, WideKeyLength(e, b), tWideB);
  return e.Collator()->Compare(va, vb);
}

int PartWide(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const size_t la = WideKeyLength(e, a), lb = WideKeyLength(e, b);
  const size_t n = ResolvePartial(partialLength, la, lb);
  const std::u16string_view va = WideView(a, std::min(n, la), tWideA);
  const std::u16string_view vb = WideView(b, std::min(n, lb), tWideB);
  return e.Collator()->Compare(va, vb);
}

// ---- Directions -----------------------------------------------------------------------

template <TzkKeyFieldCompareProc F>
int Descending(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  // Negating the ascending result keeps equality as it is, so both directions agree on which keys
  // are the same.
  return -F(e, a, b);
}
template <TzkKeyFieldPartialCompareProc F>
int DescendingPartial(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  return -F(e, a, b, partialLength);
}

// The two directions of one compare. ChooseCompares fills a pair for the field type and then keeps
// the member that fits the key field's direction.
struct TComparePair {
  TzkKeyFieldCompareProc ascending = nullptr;
  TzkKeyFieldCompareProc descending = nullptr;
};
struct TPartialPair {
  TzkKeyFieldPartialCompareProc ascending = nullptr;
  TzkKeyFieldPartialCompareProc descending = nullptr;
};

template <TzkKeyFieldCompareProc F>
constexpr TComparePair Both() {
  return {F, &Descending<F>};
}
template <TzkKeyFieldPartialCompareProc F>
constexpr TPartialPair BothPartial() {
  return {F, &DescendingPartial<F>};
}

// ---- Builds ------------------------------------------------------------------------------

void BuildCopy(const TEngine& e, const uint8_t* record, uint8_t* key) {
  // Clears what the copy does not reach. Compares such as CmpBytes read the whole slot, so
  // leftovers of a reused buffer would otherwise make equal values differ.
  const size_t ks = SizeOf(e.GetKeySize()), copy = std::min(SizeOf(e.GetCopySize()), ks);
  std::memcpy(key, record, copy);
  std::memset(key + copy, 0, ks - copy);
}

void BuildShortPlain(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  // The length is cut by the bytes to copy less the length byte. If ChooseBuild set the copy size
  // to 11, a record text of 25 characters becomes a key text of 10. The slot is zeroed first, so
  // the space behind the text has a fixed content.
  const size_t n = std::min<size_t>(record[0], SizeOf(std::min(e.GetCopySize(), e.GetKeySize()) - 1));
  std::memset(key, 0, ks);
  key[0] = static_cast<uint8_t>(n);
  std::memcpy(key + 1, record + 1, n);
}

// Builds through UTF-16 for two cases. With Truncate the text goes back into the storage code page
// and is just shortened at a character boundary; without it the text is converted to the key code
// page. An empty text, or a slot with no room for a character, leaves the zeroed key, which reads
// as empty.
template <bool Truncate>
void BuildShortRecoded(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  std::memset(key, 0, ks);
  const size_t length = ShortLength(record, e.GetFieldLength());
  if (length == 0 || ks < 2) return;
  const int from = e.GetStorageCodePage();
  const int to = Truncate ? from : e.GetKeyCodePage();
  std::u16string wide = Decode(Chars(record + 1, length), from,
                               Truncate ? "ShortStrBuildKeyTruncate/MultiByteToWideChar"
                                        : "ShortStrBuildKeyConvert/MultiByteToWideChar");
  // Two limits apply one after the other: first the key's units, counted in UTF-16 without
  // splitting a pair, then the bytes of the slot inside EncodeFitting. The 255 is the most a
  // length byte can state.
  const size_t keep = WholeUnits(wide, std::min(SizeOf(e.GetKeyUnits()), kShortStringMaxChars));
  const size_t n = EncodeFitting(std::u16string_view(wide).substr(0, keep), to, key + 1, std::min<size_t>(ks - 1, 255),
                                 Truncate ? "ShortStrBuildKeyTruncate/WideCharToMultiByte"
                                          : "ShortStrBuildKeyConvert/WideCharToMultiByte");
  key[0] = static_cast<uint8_t>(n);
}

void BuildNullPlain(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize()), copy = std::min(SizeOf(e.GetCopySize()), ks);
  std::memcpy(key, record, copy);
  // Overwrites the last byte copied, so a text that fills the field or was cut still ends inside
  // the slot. An earlier terminator stays in place, and the compares stop there.
  if (copy > 0) key[copy - 1] = 0;
  std::memset(key + copy, 0, ks - copy);
}

template <bool Truncate>
void BuildNullRecoded(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  std::memset(key, 0, ks);
  const size_t length = NullLength(record, SizeOf(e.GetFieldLength()));
  if (length == 0 || ks < 2) return;
  const int from = e.GetStorageCodePage();
  const int to = Truncate ? from : e.GetKeyCodePage();
  std::u16string wide = Decode(Chars(record, length), from,
                               Truncate ? "NullStrBuildKeyTruncate/MultiByteToWideChar"
                                        : "NullStrBuildKeyConvert/MultiByteToWideChar");
  const size_t keep = WholeUnits(wide, std::min(SizeOf(e.GetKeyUnits()), kNullStringMaxChars));
  // At most ks - 1 bytes are written, so the last byte keeps the zero from the memset above and
  // terminates the text. The count returned is not needed, as the terminator marks the end.
  EncodeFitting(std::u16string_view(wide).substr(0, keep), to, key, ks - 1,
                Truncate ? "NullStrBuildKeyTruncate/WideCharToMultiByte" : "NullStrBuildKeyConvert/WideCharToMultiByte");
}

void BuildWide(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  // Rounding down to an even count keeps whole units. The last unit copied is then zeroed as
  // terminator: 12 bytes carry 5 units, and bytes 10 and 11 become zero.
  const size_t copy = std::min(SizeOf(e.GetCopySize()), ks) & ~size_t{1};
  std::memcpy(key, record, copy);
  if (copy >= 2) key[copy - 2] = key[copy - 1] = 0;
  std::memset(key + copy, 0, ks - copy);
}

inline bool IsDigit(unsigned c) noexcept { return c >= '0' && c <= '9'; }

// Keeps the digits 0 to 9 in their order and drops everything else, so AB-12 3 becomes 123 with
// length 3. The capacity limits the digits kept, not the characters read, so digits late in the
// field still count while there is room. A text without digits gives an empty key.
void BuildShortDigits(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  std::memset(key, 0, ks);
  const size_t length = ShortLength(record, e.GetFieldLength());
  const size_t capacity = std::min<size_t>(ks > 0 ? ks - 1 : 0, 255);
  size_t n = 0;
  for (size_t i = 0; i < length && n < capacity; ++i) {
    if (IsDigit(record[1 + i])) key[1 + n++] = record[1 + i];
  }
  if (ks > 0) key[0] = static_cast<uint8_t>(n);
}

void BuildNullDigits(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  // Zeroing first also supplies the terminator, since the loop below writes at most ks - 1 digits.
  std::memset(key, 0, ks);
  const size_t length = NullLength(record, SizeOf(e.GetFieldLength()));
  const size_t capacity = ks > 0 ? ks - 1 : 0;
  size_t n = 0;
  for (size_t i = 0; i < length && n < capacity; ++i) {
    if (IsDigit(record[i])) key[n++] = record[i];
  }
}

void BuildWideDigits(const TEngine& e, const uint8_t* record, uint8_t* key) {
  const size_t ks = SizeOf(e.GetKeySize());
  std::memset(key, 0, ks);
  const size_t units = WideLength(record, SizeOf(e.GetFieldLength()) / 2);
  // Counts units, not bytes, and leaves one for the terminator. The field's length is halved in
  // the same way because it is given in bytes.
  const size_t capacity = ks / 2 > 0 ? ks / 2 - 1 : 0;
  size_t n = 0;
  for (size_t i = 0; i < units && n < capacity; ++i) {
    const uint16_t c = zkLoadLE16(record + 2 * i);
    if (IsDigit(c)) zkStoreLE16(key + 2 * n++, c);
  }
}

// ---- Record compares by build ------------------------------------------------------------

// Two scratch keys of the engine's key size for the calling thread. Builds
// and compares never come back here while the buffer is in use.
uint8_t* ScratchKeys(size_t keySize) {
  thread_local std::vector<uint8_t> buffer;
  // The buffer just grows, so after the largest key size of a thread no more allocation happens.
  // Growing may move it, which is why callers take the pointer afresh on each compare.
  if (buffer.size() < 2 * keySize) buffer.resize(2 * keySize);
  return buffer.data();
}

// Compares two record fields by first building both keys side by side in the scratch buffer. This
// gives the same order as the stored keys even where a build cuts, converts or filters the text.
int RecordCompareByBuild(const TEngine& e, const uint8_t* a, const uint8_t* b) {
  const size_t ks = SizeOf(e.GetKeySize());
  uint8_t* keys = ScratchKeys(ks);
  e.BuildKeyField(a, keys);
  e.BuildKeyField(b, keys + ks);
  return e.CompareKeys(keys, keys + ks);
}

int PartialRecordCompareByBuild(const TEngine& e, const uint8_t* a, const uint8_t* b, int32_t partialLength) {
  const size_t ks = SizeOf(e.GetKeySize());
  uint8_t* keys = ScratchKeys(ks);
  e.BuildKeyField(a, keys);
  e.BuildKeyField(b, keys + ks);
  return e.ComparePartialKeys(keys, keys + ks, partialLength);
}

// Bytes a key image of the type needs at least (0: any size).
int32_t MinimumKeySize(TzkFieldType type) noexcept {
  // For the text types this is the size of an empty text: a length byte or a terminating zero, two
  // bytes for a wide one. BLOB types fall to the default and are refused later, in ChooseCompares.
  switch (type) {
    case zktBoolean: case zktChar: case zktByte: case zktInt8: return 1;
    case zktWideChar: case zktWord16: case zktInt16: return 2;
    case zktWord32: case zktAutoInc: case zktRecRev: case zktInt32: case zktDate: case zktTime: case zktSingle:
      return 4;
    case zktInt64: case zktCurrency: case zktBCD: case zktDouble: case zktDateTime: case zktInterval: return 8;
    case zktExtended: return 10;
    case zktGuid: return 16;
    case zktWideString: return 2;
    case zktShortString: case zktNullString: case zktByteArray: case zktFmtBCD: return 1;
    default: return 0;
  }
}

}  // namespace

// ---- Class records -----------------------------------------------------------------------

const TzkCompositeKeyFieldEngine::TClass& TzkCompositeKeyFieldEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkCompositeKeyFieldEngine", nullptr,
                           TzkKeyFieldEngineClassOps{&CreateEngine<TzkCompositeKeyFieldEngine>,
                                                     &TzkCompositeKeyFieldEngine::CheckKeyFieldDescriptor});
  return info;
}

// Names the base engine's record as parent and differs from it in the factory function.
const TzkCompositeKeyFieldEngine::TClass& TzkNumbersOnlyCKFE::StaticClassInfo() noexcept {
  static const TClass info("TzkNumbersOnlyCKFE", &TzkCompositeKeyFieldEngine::StaticClassInfo(),
                           TzkKeyFieldEngineClassOps{&CreateEngine<TzkNumbersOnlyCKFE>,
                                                     &TzkCompositeKeyFieldEngine::CheckKeyFieldDescriptor});
  return info;
}

// ---- Registry -----------------------------------------------------------------------------

void TzkCompositeKeyFieldEngine::RegisterEngine(const TClass& cls, std::string_view name) {
  std::lock_guard<TzkPadlock> guard(RegistryPadlock());
  Registry().Register(name, cls);
}

void TzkCompositeKeyFieldEngine::UnregisterEngine(const TClass& cls) {
  std::lock_guard<TzkPadlock> guard(RegistryPadlock());
  Registry().Unregister(cls, true);
}

std::unique_ptr<TzkCompositeKeyFieldEngine> TzkCompositeKeyFieldEngine::CreateForKeyField(
    const TzkKeyFieldDescriptor& keyField) {
  return LookUp(keyField).Factory().Create(keyField);
}

void TzkCompositeKeyFieldEngine::CheckKeyField(const TzkKeyFieldDescriptor& keyField) {
  // Uses the same lookup as CreateForKeyField, so an unknown engine name fails here with 15503
  // before any engine is built.
  const TClass& cls = LookUp(keyField);
  if (cls.Factory().CheckKeyFieldDescriptor) cls.Factory().CheckKeyFieldDescriptor(keyField);
}

// The base engine adds no demands of its own. The checks of sizes and types take place in the
// constructor.
void TzkCompositeKeyFieldEngine::CheckKeyFieldDescriptor(const TzkKeyFieldDescriptor&) {}

std::vector<std::string> TzkCompositeKeyFieldEngine::RegisteredNames() {
  std::lock_guard<TzkPadlock> guard(RegistryPadlock());
  return Registry().Names();
}

// Calls may be nested and are to be balanced by zksdUnregisterKeyFieldEngines. The padlock is held
// throughout, so the registry is used directly and not through RegisterEngine, which takes the
// padlock itself.
void zksdRegisterKeyFieldEngines() {
  std::lock_guard<TzkPadlock> guard(RegistryPadlock());
  if (gKeyFieldEngineBaseStarts++ > 0) return;
  try {
    // The empty name stands for the default engine, which a key field without an engine name gets.
    Registry().Register("", TzkCompositeKeyFieldEngine::StaticClassInfo());
    Registry().Register("NumbersOnly", TzkNumbersOnlyCKFE::StaticClassInfo());
  } catch (...) {
    // Takes the count back so that a later start tries again instead of returning early with
    // nothing registered.
    --gKeyFieldEngineBaseStarts;
    Registry().Unregister(TzkCompositeKeyFieldEngine::StaticClassInfo(), true);
    throw;
  }
}

void zksdUnregisterKeyFieldEngines() {
  std::lock_guard<TzkPadlock> guard(RegistryPadlock());
  // Zero is tested before the decrement, so a stop without a start does nothing and the count
  // cannot become negative. With two starts the first stop lowers 2 to 1 and returns, and the
  // second goes on to unregister.
  if (gKeyFieldEngineBaseStarts == 0 || --gKeyFieldEngineBaseStarts > 0) return;
  Registry().Unregister(TzkNumbersOnlyCKFE::StaticClassInfo(), true);
  Registry().Unregister(TzkCompositeKeyFieldEngine::StaticClassInfo(), true);
}

// ---- Construction ----------------------------------------------------------------------------

TzkCompositeKeyFieldEngine::TzkCompositeKeyFieldEngine(const TzkKeyFieldDescriptor& keyField) {
  const TzkFieldDescriptor* field = keyField.GetField();
  if (!field) {
    throw EzkCompositeKeyFieldEngineException(9999,
                                              zkFormat("Invalid field number: %d", keyField.GetFieldNumber()));
  }
  fieldType_ = field->GetFieldType();
  decimals_ = field->GetDecimals();
  fieldLength_ = field->GetLength();
  fieldOffset_ = field->GetOffset();
  fieldNumber_ = field->GetFieldNumber();
  fieldUnits_ = field->GetUnits();
  keyUnits_ = keyField.GetKeyUnits();
  keySize_ = keyField.GetKeySize();
  // A text key may keep fewer units than its field, so text types report the key's units. The
  // other types keep those of the field.
  units_ = zkIsStringType(fieldType_) ? keyUnits_ : fieldUnits_;
  // The starting value: no more than the record field has and no more than the slot holds.
  // ChooseBuild may lower it for a text that is cut.
  copySize_ = std::min(keySize_, fieldLength_);

  // The routines read and write whole key slots: a slot too small for the
  // type's image (a damaged dictionary) is refused here.
  if (keySize_ <= 0 || fieldLength_ <= 0 || keySize_ < MinimumKeySize(fieldType_) ||
      fieldLength_ < MinimumKeySize(fieldType_)) {
    throw EzkCompositeKeyFieldEngineException(
        10003, zkFormat("Invalid key size %d for field %d (%s)", keySize_, fieldNumber_, field->GetName()));
  }

  ascend_ = keyField.GetAscend();
  // Two flags place nulls and two leave keys out. nbAsAscend follows the direction, with nulls
  // first when ascending and last when descending, whereas nbBottom puts them last in both. nbTop
  // needs no flag.
  switch (keyField.GetNullBehaviour()) {
    case nbBottom: nullsLast_ = true; break;
    case nbAsAscend: nullsLast_ = !ascend_; break;
    case nbFilterNull: filterNulls_ = true; break;
    case nbFilterNonNull: filterValues_ = true; break;
    case nbTop: break;
  }

  storageCodePage_ = field->GetStorageCodePage();
  localeDescriptor_ = keyField.GetLocaleDescriptor();
  if (localeDescriptor_) {
    locale_ = localeDescriptor_->GetLocale();
    keyCodePage_ = localeDescriptor_->GetDefaultCodePage();
  }
  if (storageCodePage_) storageMultiByte_ = zkCodePageMaxCharSize(storageCodePage_) > 1;
  // Double-byte pages get the lead byte table and can be walked in place. A page with characters
  // of up to 4 bytes is multi-byte but not double-byte, and its partial compares go through
  // UTF-16.
  if (keyCodePage_) {
    const int maxCharSize = zkCodePageMaxCharSize(keyCodePage_);
    keyMultiByte_ = maxCharSize > 1;
    keyDoubleByte_ = maxCharSize == 2;
    if (keyDoubleByte_) {
      // A byte that is no character on its own starts a double-byte one.
      for (int b = 0x80; b < 0x100; ++b) {
        char16_t unused;
        keyLeadBytes_[static_cast<size_t>(b)] = zkAnsiCharToWideChar(static_cast<char>(b), keyCodePage_, unused) ? 0 : 1;
      }
    }
  }

  const auto* textKeyField = dynamic_cast<const TzkTextKeyFieldDescriptor*>(&keyField);
  // Case is ignored if either the key field or the locale descriptor asks for it, as the two sets
  // of flags are combined. This has to be complete before the collator is chosen.
  if (textKeyField && textKeyField->GetIgnoreCase()) compareFlags_ |= NORM_IGNORECASE;
  if (localeDescriptor_) compareFlags_ |= localeDescriptor_->GetCompareFlags();

  // The order matters: ChooseBuild copies the compare pointers set by ChooseCompares into the
  // record compares. ChooseCompares in turn depends on the locale, flags and code page facts
  // gathered above.
  ChooseCompares(textKeyField != nullptr);
  ChooseBuild();

  constexpr uint32_t kFoldingFlags =
      NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
  // Needs the final sameImage_, so it follows ChooseBuild. The folding flags rule it out because
  // they make different texts, such as a and A, count as the same key.
  allowsKeyIteration_ = sameImage_ && keySize_ >= fieldLength_ && (compareFlags_ & kFoldingFlags) == 0;
}

TzkCompositeKeyFieldEngine::~TzkCompositeKeyFieldEngine() = default;

// Maps field type, locale and case flag to one compare and, for byte arrays and strings, one
// partial compare. It sets collator_ on each branch whose routines use it, since those routines
// fetch it without a test.
void TzkCompositeKeyFieldEngine::ChooseCompares(bool isTextKeyField) {
  const bool hasLocale = locale_ != 0;
  const bool ignoreCase = (compareFlags_ & NORM_IGNORECASE) != 0;
  TComparePair compare;
  TPartialPair partial;
  switch (fieldType_) {
    case zktBoolean: compare = Both<CmpBoolean>(); break;
    case zktChar:
      if (hasLocale) {
        collator_ = &zkGetCollator(locale_, compareFlags_);
        compare = Both<CmpCharLocale>();
      } else {
        compare = ignoreCase ? Both<CmpCharIC>() : Both<CmpByte>();
      }
      break;
    case zktWideChar:
      // Wide characters and wide strings go through a collator even with locale 0, unlike the
      // 8-bit types, which then compare ordinally.
      collator_ = &zkGetCollator(locale_, compareFlags_);
      compare = Both<CmpWideChar>();
      break;
    case zktByte: compare = Both<CmpByte>(); break;
    case zktWord16: compare = Both<CmpWord16>(); break;
    case zktWord32: case zktAutoInc: case zktRecRev: compare = Both<CmpWord32>(); break;
    case zktInt8: compare = Both<CmpInt8>(); break;
    case zktInt16: compare = Both<CmpInt16>(); break;
    case zktInt32: case zktDate: case zktTime: compare = Both<CmpInt32>(); break;
    case zktInt64: case zktCurrency: case zktBCD: compare = Both<CmpInt64>(); break;
    case zktSingle: compare = Both<CmpSingle>(); break;
    case zktDouble: case zktDateTime: case zktInterval: compare = Both<CmpDouble>(); break;
    case zktExtended: compare = Both<CmpExtended>(); break;
    case zktFmtBCD: compare = Both<CmpFmtBcd>(); break;
    case zktGuid:
      if (isTextKeyField) {
        collator_ = &zkGetCollator(LOCALE_SYSTEM_DEFAULT, 0);
        compare = Both<CmpGuidText>();
      } else {
        compare = Both<CmpBytes>();
      }
      break;
    case zktByteArray:
      compare = Both<CmpBytes>();
      partial = BothPartial<PartBytes>();
      break;
    case zktShortString:
      if (hasLocale) {
        collator_ = &zkGetCollator(locale_, compareFlags_);
        compare = Both<CmpShortLocale>();
        // A partial length counts characters. In a multi-byte page these are not bytes, so the
        // routine has to walk or decode the text instead of cutting it at a byte position.
        partial = keyMultiByte_ ? TPartialPair{&PartShortMultiByte<false>, &PartShortMultiByte<true>}
                                : BothPartial<PartShortLocale>();
      } else if (ignoreCase) {
        compare = Both<CmpShortIC>();
        partial = BothPartial<PartShort<true>>();
      } else {
        compare = Both<CmpShort>();
        partial = BothPartial<PartShort<false>>();
      }
      break;
    case zktNullString:
      if (hasLocale) {
        collator_ = &zkGetCollator(locale_, compareFlags_);
        compare = Both<CmpNullLocale>();
        partial = keyMultiByte_ ? TPartialPair{&PartNullMultiByte<false>, &PartNullMultiByte<true>}
                                : BothPartial<PartNullLocale>();
      } else if (ignoreCase) {
        compare = Both<CmpNull<true>>();
        partial = BothPartial<PartNull<true>>();
      } else {
        compare = Both<CmpNull<false>>();
        partial = BothPartial<PartNull<false>>();
      }
      break;
    case zktWideString:
      collator_ = &zkGetCollator(locale_, compareFlags_);
      compare = Both<CmpWide>();
      partial = BothPartial<PartWide>();
      break;
    default:
      // The BLOB types have no key form.
      throw EzkCompositeKeyFieldEngineException(12289);
  }
  // The direction is settled here once, so later compares need no test for it. The partial pointer
  // stays null for the types without a partial form.
  keyCompare_ = ascend_ ? compare.ascending : compare.descending;
  partialKeyCompare_ = ascend_ ? partial.ascending : partial.descending;
  // Interval values have no variant form.
  hasToVariant_ = fieldType_ != zktInterval;
}

// Picks the build routine and records whether the key still shows the field as it is stored. From
// that it derives how two records can be compared.
void TzkCompositeKeyFieldEngine::ChooseBuild() {
  // Conversion needs two known code pages that differ. If either is 0, the bytes are taken over as
  // they are.
  const bool convert = storageCodePage_ != 0 && keyCodePage_ != 0 && storageCodePage_ != keyCodePage_;
  bool wholeImage = false;  // a plain copy or a full-length text build
  switch (fieldType_) {
    case zktShortString:
    case zktNullString: {
      const bool isShort = fieldType_ == zktShortString;
      if (convert) {
        build_ = isShort ? &BuildShortRecoded<false> : &BuildNullRecoded<false>;
        sameImage_ = false;
      } else if (keyUnits_ >= fieldUnits_) {
        // The key has room for the full text, so the bytes are copied without decoding.
        build_ = isShort ? &BuildShortPlain : &BuildNullPlain;
        wholeImage = true;
      } else if (storageMultiByte_) {
        // Cutting a multi-byte text at a byte count could split a character, so the shortening is
        // done in UTF-16.
        build_ = isShort ? &BuildShortRecoded<true> : &BuildNullRecoded<true>;
        sameImage_ = false;
      } else {
        build_ = isShort ? &BuildShortPlain : &BuildNullPlain;
        // One extra byte serves both layouts: the length byte of a short string or the terminator
        // of a null-terminated one. Ten key units give a copy size of 11, limited to the slot.
        copySize_ = std::min(keyUnits_ + 1, keySize_);
        sameImage_ = false;
      }
      break;
    }
    case zktWideString:
      build_ = &BuildWide;
      if (keyUnits_ < fieldUnits_) {
        // Two bytes for each unit and two for the terminator: 5 key units give 12 bytes. BuildWide
        // zeroes the last two of them.
        copySize_ = std::min(keyUnits_ * 2 + 2, keySize_);
        sameImage_ = false;
      } else {
        wholeImage = true;
      }
      break;
    default:
      build_ = &BuildCopy;
      wholeImage = true;
      break;
  }
  // With equal sizes and an uncut image the key compares can read the record directly and no key
  // is built. The sizes must match because a compare may read the whole key size, and in a shorter
  // field it would run into the bytes behind it.
  if (wholeImage && keySize_ == fieldLength_) {
    recordCompare_ = keyCompare_;
    partialRecordCompare_ = partialKeyCompare_;
  } else {
    recordCompare_ = &RecordCompareByBuild;
    // Stays null for a type without a partial compare, so that records and keys offer the same
    // operations.
    partialRecordCompare_ = partialKeyCompare_ ? &PartialRecordCompareByBuild : nullptr;
  }
}

// For constructors of derived engines, after the base has made its choices. A key built this way
// no longer mirrors the field: with digits only, 12-3 and 123 give the same key. So the direct
// record compare and key iteration are switched off, while the key compares stay as chosen.
void TzkCompositeKeyFieldEngine::ReplaceTextBuild(TzkKeyFieldBuildProc build) noexcept {
  build_ = build;
  sameImage_ = false;
  allowsKeyIteration_ = false;
  recordCompare_ = &RecordCompareByBuild;
  partialRecordCompare_ = partialKeyCompare_ ? &PartialRecordCompareByBuild : nullptr;
}

void TzkCompositeKeyFieldEngine::KeyFieldToVariant(const uint8_t* key, TzkVariant& value) const {
  // Interval fields take this way and yield a default-constructed variant, replacing whatever the
  // caller's variable held.
  if (!hasToVariant_) {
    value = TzkVariant();
    return;
  }
  zkNativeToVariant(fieldType_, keyCodePage_, units_, value, keySize_, key, decimals_);
}

// ---- NumbersOnly ------------------------------------------------------------------------------

TzkNumbersOnlyCKFE::TzkNumbersOnlyCKFE(const TzkKeyFieldDescriptor& keyField) : TzkCompositeKeyFieldEngine(keyField) {
  // The base constructor has already run, so its checks and compares apply here too. Field types
  // other than the three string types keep the base build, and the engine then acts like the
  // default one.
  switch (GetFieldType()) {
    case zktShortString: ReplaceTextBuild(&BuildShortDigits); break;
    case zktNullString: ReplaceTextBuild(&BuildNullDigits); break;
    case zktWideString: ReplaceTextBuild(&BuildWideDigits); break;
    default: break;
  }
}
