/*
 * Converts text between 8-bit code pages and UTF-16, maps its case, and orders or rewrites UTF-16
 * strings. The conversions run through TwoPass, which resolves the code page first and turns an
 * EOSError from either step into an exception naming the calling operation. The locale comparer
 * takes both its order and its sort keys from the one collator fetched at construction, while the
 * byte comparer needs no state. Transformers replace the whole result from a source view, which
 * lets the hub chain them through two buffers.
 */
#include "zkllWideString.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "zkllFormat.h"

namespace {

constexpr const char* kMultiByteToWideChar = "MultiByteToWideChar";
constexpr const char* kWideCharToMultiByte = "WideCharToMultiByte";

// An error code of 0 is replaced by EINVAL, so the exception never reports a failure with a
// success code.
[[noreturn]] void RaisePass(std::string_view operation, const char* platformCall, int pass, int osError) {
  throw EzkBaseException::CreateOSError(0, zkFormat("%s/%s/%d", operation, platformCall, pass),
                                        osError != 0 ? osError : EINVAL);
}

// The two passes of a conversion: pass 1 resolves the code page (the length
// query fails exactly when the page is unknown), pass 2 converts. A failure
// of either raises the OS-error exception naming the operation and the pass.
template <class Convert>
auto TwoPass(std::string_view operation, const char* platformCall, int codePage, Convert&& convert)
    -> decltype(convert(0)) {
  // Declared outside both try blocks because pass 2 needs the page that pass 1 resolved. Only
  // EOSError is translated; other exceptions, such as std::bad_alloc, leave unchanged.
  int resolved = 0;
  try {
    resolved = zkResolveCodePage(codePage);
  } catch (const EOSError& e) {
    RaisePass(operation, platformCall, 1, e.ErrorCode());
  }
  try {
    return convert(resolved);
  } catch (const EOSError& e) {
    RaisePass(operation, platformCall, 2, e.ErrorCode());
  }
}

// A zero length gives an empty view without using the pointer, so a null pointer is accepted
// there.
std::string_view AsBytes(const void* bytes, size_t length) {
  return length == 0 ? std::string_view() : std::string_view(static_cast<const char*>(bytes), length);
}

std::u16string_view AsUnits(const char16_t* text, size_t count) {
  return count == 0 ? std::u16string_view() : std::u16string_view(text, count);
}

}  // namespace

// ---- Conversions ------------------------------------------------------------

TzkWideString zkStringToWideString(std::string_view text, int codePage) {
  // Returning before TwoPass means that an unknown code page goes unnoticed until the first
  // non-empty text.
  if (text.empty()) return {};
  return TwoPass("zkStringToWideString", kMultiByteToWideChar, codePage,
                 [&](int cp) { return zkAnsiToWide(text, cp); });
}

std::string zkWideStringToString(std::u16string_view text, int codePage) {
  if (text.empty()) return {};
  return TwoPass("zkWideStringToString", kWideCharToMultiByte, codePage,
                 [&](int cp) { return zkWideToAnsi(text, cp); });
}

void zkWideStringToString(std::u16string_view text, TzkDynByteArray& result, int codePage) {
  // The bytes are complete before `result` is touched, so a conversion that raises leaves the old
  // contents in place.
  std::string bytes = zkWideStringToString(text, codePage);
  result.assign(bytes.begin(), bytes.end());
}

TzkWideString zkBytesToWideString(const void* bytes, size_t length, int codePage) {
  if (length == 0) return {};
  return TwoPass("zkBytesToWideString", kMultiByteToWideChar, codePage,
                 [&](int cp) { return zkAnsiToWide(AsBytes(bytes, length), cp); });
}

TzkDynByteArray zkWideStringBufferToBytes(const char16_t* text, size_t count, int codePage) {
  if (count == 0) return {};
  std::string bytes = TwoPass("zkWideStringBufferToBytes", kWideCharToMultiByte, codePage,
                              [&](int cp) { return zkWideToAnsi(AsUnits(text, count), cp); });
  return TzkDynByteArray(bytes.begin(), bytes.end());
}

std::string zkWideStringBufferToString(const char16_t* text, size_t count, int codePage) {
  if (count == 0) return {};
  return TwoPass("zkWideStringBufferToString", kWideCharToMultiByte, codePage,
                 [&](int cp) { return zkWideToAnsi(AsUnits(text, count), cp); });
}

bool zkWideStringToAnsiBuffer(std::u16string_view text, int codePage, char* dest, size_t capacity,
                              size_t& written, bool& allMapped) {
  // Both outputs get their values up front, so the empty path, and `written` on the failing paths,
  // need no further assignment.
  written = 0;
  allMapped = true;
  if (text.empty()) return true;
  std::string bytes = TwoPass("zkWideStringToAnsiBuffer", kWideCharToMultiByte, codePage,
                              [&](int cp) { return zkWideToAnsi(text, cp, allMapped); });
  // The whole text is encoded before the size is known. Five bytes for a capacity of 4 return
  // false with `dest` untouched, yet `allMapped` still speaks for the full text.
  if (bytes.size() > capacity) return false;
  std::memcpy(dest, bytes.data(), bytes.size());
  written = bytes.size();
  return true;
}

bool zkAnsiCharToWideChar(char c, int codePage, char16_t& result) {
  // Set inside the lambda, since only there is the resolved page known; the caller's number may be
  // 0.
  bool singleByte = true;
  std::u16string wide = TwoPass("zkAnsiCharToWideChar", kMultiByteToWideChar, codePage, [&](int cp) {
    singleByte = !zkIsMultiByteCodePage(cp);
    return zkAnsiToWide(std::string_view(&c, 1), cp);
  });
  // Every byte of a single-byte page is a character. In a multi-byte page a
  // byte that is no character alone decodes to the substitution character
  // (U+FFFD, or U+001A for pages whose substitute is SUB).
  const bool ok = wide.size() == 1 && (singleByte || (wide[0] != 0xFFFD && !(wide[0] == 0x1A && c != 0x1A)));
  // A real 0x1A byte passes the test above, because U+001A counts as a substitute only when the
  // input byte was something else.
  result = ok ? wide[0] : char16_t{0xFFFD};
  return ok;
}

bool zkWideCharToAnsiChars(char16_t c, int codePage, std::string& result) {
  bool mapped = true;
  result = TwoPass("zkWideCharToAnsiChars", kWideCharToMultiByte, codePage,
                   [&](int cp) { return zkWideToAnsi(std::u16string_view(&c, 1), cp, mapped); });
  return mapped;
}

int zkAnsiCompareText(std::string_view a, std::string_view b) {
  return zkCompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a, b);
}

bool zkAnsiSameText(std::string_view a, std::string_view b) { return zkAnsiCompareText(a, b) == 0; }

// ---- Text helpers -----------------------------------------------------------

TzkWideString zkQuotedWideString(std::u16string_view text, char16_t quote) {
  // With the quote ' the text it's becomes 'it''s'. The reservation covers the text and the outer
  // quotes; doubled inner quotes may make the buffer grow.
  TzkWideString out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char16_t c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

TzkWideString zkWideLCMapString(std::u16string_view text, TzkLCID locale, uint32_t flags) {
  constexpr const char* kAction = "zkWideLCMapString/LCMapStringW";
  // With the linguistic bit removed, the rest must equal exactly one case flag, so both flags
  // together, neither, or a stray bit fail the test below.
  const uint32_t mapping = flags & ~LCMAP_LINGUISTIC_CASING;
  // The second test admits the invariant locale even if zkIsValidLocale refuses it.
  const bool validLocale = zkIsValidLocale(locale) || zkConvertDefaultLocale(locale) == LOCALE_INVARIANT;
  if ((mapping != LCMAP_LOWERCASE && mapping != LCMAP_UPPERCASE) || !validLocale)
    throw EzkBaseException::CreateOSError(0, kAction, EINVAL);
  // Placed after the checks, so bad flags or a bad locale raise even for empty text, unlike the
  // code page in the conversions.
  if (text.empty()) return {};
  if (!(flags & LCMAP_LINGUISTIC_CASING)) return zkSimpleCaseMapW(text, mapping == LCMAP_UPPERCASE);
  try {
    return zkLCMapStringW(locale, flags, text);
  } catch (const EOSError& e) {
    throw EzkBaseException::CreateOSError(0, kAction, e.ErrorCode());
  }
}

const char16_t* zkWideStrScan(const char16_t* text, char16_t c) noexcept {
  for (;; ++text) {
    // Testing for `c` before the terminator is what lets a search for 0 return the terminator's
    // position instead of nullptr.
    if (*text == c) return text;
    if (*text == 0) return nullptr;
  }
}

// ---- Comparers --------------------------------------------------------------

int TzkWideStringByteComparer::CompareBytes(std::u16string_view a, std::u16string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Memory order is little-endian: the low byte is compared first.
    const uint16_t x = static_cast<uint16_t>((a[i] << 8) | (a[i] >> 8));
    // The cast drops the bits that the shift pushes above 16: 0x1234 gives 0x3412. U+0100 becomes
    // 0x0001 and U+00FF becomes 0xFF00, so the first is smaller.
    const uint16_t y = static_cast<uint16_t>((b[i] << 8) | (b[i] >> 8));
    return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int TzkWideStringByteComparer::Compare(std::u16string_view a, std::u16string_view b) const {
  return CompareBytes(a, b);
}

TzkBaseWideStringCompareStringComparer::TzkBaseWideStringCompareStringComparer(TzkLCID locale, uint32_t flags)
    : locale_(locale), flags_(flags), collator_(&zkGetCollator(locale, flags)) {}

int TzkBaseWideStringCompareStringComparer::Compare(std::u16string_view a, std::u16string_view b) const {
  // No shortcut for empty strings: a text made only of ignorable characters
  // collates (and has the sort key of) the empty text.
  if (a.empty() && b.empty()) return 0;
  return collator_->Compare(a, b);
}

std::vector<uint8_t> TzkBaseWideStringCompareStringComparer::SortKey(std::u16string_view text) const {
  return collator_->SortKey(text);
}

// ---- Transformers -----------------------------------------------------------
//
// Every Transform is safe when `source` views `result` itself.

void TzkWideStringNullTransformer::Transform(std::u16string_view source, TzkWideString& result) const {
  // The standard string's assign copes with a pointer into its own buffer, so no temporary copy is
  // needed.
  result.assign(source.data(), source.size());
}

void TzkWideStringFoldStringTransformer::Transform(std::u16string_view source, TzkWideString& result) const {
  constexpr const char* kAction = "TzkWideStringFoldStringTransformer.Transform";
  try {
    // The folded text is a separate value until this assignment, so a refused fold leaves `result`
    // as it was.
    result = zkFoldStringW(mapFlags_, source);
  } catch (const EOSError& e) {
    // Refused flags are what the length query fails on; anything else is the
    // folding itself.
    RaisePass(kAction, "FoldStringW", e.ErrorCode() == EINVAL ? 1 : 2, e.ErrorCode());
  }
}

TzkWideStringLocaleMappingTransformer::TzkWideStringLocaleMappingTransformer(TzkLCID locale, uint32_t mapFlags)
    : locale_(locale), mapFlags_(mapFlags) {
  // Only this flag is refused here; any other bad flag or locale surfaces when Transform calls
  // zkWideLCMapString.
  if (mapFlags & LCMAP_SORTKEY)
    throw EzkWideStringLocaleMappingTransformerException(zkErrNotSupported, SzkSortKeyNotSupported);
}

void TzkWideStringLocaleMappingTransformer::Transform(std::u16string_view source, TzkWideString& result) const {
  result = zkWideLCMapString(source, locale_, mapFlags_);
}

void TzkWideStringTruncateTransformer::Transform(std::u16string_view source, TzkWideString& result) const {
  size_t n = source.size();
  // The cast relies on the constructor having raised negative limits to 0; a negative value would
  // turn into a huge size and disable the cut.
  if (n > static_cast<size_t>(maxLength_)) {
    n = static_cast<size_t>(maxLength_);
    // For the units 0061 D83D DE00 and a limit of 2, the last unit kept would be D83D, so n drops
    // to 1. A source within the limit is not inspected, and a lone high surrogate at its end
    // stays.
    if (n > 0 && source[n - 1] >= 0xD800 && source[n - 1] <= 0xDBFF) --n;
  }
  result.assign(source.data(), n);
}

TzkWideStringTransformerHub::TzkWideStringTransformerHub(std::vector<TzkRef<IzkWideStringTransformer>> transformers)
    : transformers_(std::move(transformers)) {
  // Nil entries are rejected here because Transform calls each element without a check.
  for (const auto& t : transformers_) zkAssert(t, "TzkWideStringTransformerHub: nil transformer");
}

void TzkWideStringTransformerHub::Transform(std::u16string_view source, TzkWideString& result) const {
  // Copying the source first keeps it intact when it views `result`, which is written only after
  // the last step. A transformer that raises therefore leaves `result` unchanged.
  TzkWideString current(source), next;
  for (const auto& t : transformers_) {
    t->Transform(current, next);
    // The swap makes the new text the next input and recycles the older buffer. Each transformer
    // must replace its result, not append to it, because `next` still holds earlier text.
    current.swap(next);
  }
  result = std::move(current);
}
