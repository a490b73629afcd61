// Wide strings: conversions between 8-bit text in a code page and UTF-16,
// locale case mapping, and the comparers and transformers that order and
// normalise UTF-16 text (wide string lists, full-text tokens, SQL).
//
// Representation. `TzkWideString` is a UTF-16 buffer whose length is the
// string length (no terminator); it is the same type as the engine's wide
// text, so the copies between the two are plain copies. `TzkDynByteArray`
// holds bytes.
//
// Conversions. Each conversion works in two passes: the first checks the
// code page (and so could measure the result), the second converts. An empty
// input gives an empty result without either pass. A failing pass raises the
// engine's OS-error exception (EzkBaseException, code 11047) whose action
// names the operation and the pass: "<operation>/MultiByteToWideChar/1" or
// ".../2" (".../WideCharToMultiByte/..." towards 8-bit text). Code page 0
// means the engine's default code page. Bytes a multi-byte page cannot decode
// become U+FFFD; characters a page lacks become "?".
//
// Comparers and transformers are reference-counted objects (zkMakeRef).
// They hold no mutable state, so one may serve several lists; a list itself
// is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zkllLanguage.h"
#include "zkllMemoryManager.h"

// A UTF-16 buffer; its length is the string length.
using TzkWideString = std::u16string;
// A dynamic array of bytes.
using TzkDynByteArray = std::vector<uint8_t>;

// ---- Conversions ------------------------------------------------------------

// 8-bit text in `codePage` to UTF-16.
TzkWideString zkStringToWideString(std::string_view text, int codePage = 0);
// UTF-16 to 8-bit text in `codePage`.
std::string zkWideStringToString(std::u16string_view text, int codePage = 0);
// The same into a byte array.
void zkWideStringToString(std::u16string_view text, TzkDynByteArray& result, int codePage = 0);
// `length` bytes in `codePage` to UTF-16.
TzkWideString zkBytesToWideString(const void* bytes, size_t length, int codePage = 0);
// `count` UTF-16 units to bytes, or to 8-bit text, in `codePage`.
TzkDynByteArray zkWideStringBufferToBytes(const char16_t* text, size_t count, int codePage = 0);
std::string zkWideStringBufferToString(const char16_t* text, size_t count, int codePage = 0);

// Copies between the engine's wide text and a TzkWideString buffer.
inline TzkWideString zkWideStringToBuffer(std::u16string_view text) { return TzkWideString(text); }
inline std::u16string zkBufferToWideString(const TzkWideString& buffer) { return buffer; }

// Encodes `text` into the `capacity` bytes at `dest`. Answers two questions
// apart: `allMapped` is false when at least one character has no form in the
// page (it was written as "?"), and the result is false when the encoded text
// needs more than `capacity` bytes (then nothing is written and `written` is
// 0). A multi-byte character is never split. Raises as the conversions do
// (action "zkWideStringToAnsiBuffer/WideCharToMultiByte/1" or "/2").
bool zkWideStringToAnsiBuffer(std::u16string_view text, int codePage, char* dest, size_t capacity,
                              size_t& written, bool& allMapped);

// Single characters. The UTF-16 unit of one byte: false when the byte is no
// character on its own (a lead byte of a multi-byte page), `result` then
// U+FFFD. Single-byte pages decode every byte.
bool zkAnsiCharToWideChar(char c, int codePage, char16_t& result);
// The bytes of one UTF-16 unit (one byte, or two in a double-byte page):
// false when the page has no form for it (a lone surrogate included), the
// result then "?".
bool zkWideCharToAnsiChars(char16_t c, int codePage, std::string& result);

// Case-insensitive 8-bit compare in the default locale over the given
// lengths (CompareStringA with LOCALE_SYSTEM_DEFAULT and NORM_IGNORECASE, the
// texts in the locale's ANSI code page): -1, 0 or 1; and its equality form.
// For a locale, flags and code page of your own: zkCompareStringA.
int zkAnsiCompareText(std::string_view a, std::string_view b);
bool zkAnsiSameText(std::string_view a, std::string_view b);

// ---- Text helpers -----------------------------------------------------------

// The text between two `quote` characters, each quote inside doubled.
TzkWideString zkQuotedWideString(std::u16string_view text, char16_t quote);

// LCMapStringW: exactly one of LCMAP_LOWERCASE and LCMAP_UPPERCASE. Without
// LCMAP_LINGUISTIC_CASING the mapping is the simple, locale-independent one
// (every character to its one partner, the length unchanged); with it, the
// locale's full casing (the length may change). The locale must be valid
// (0 and the default aliases mean the default locale). Other flags, an
// unknown locale or LCMAP_SORTKEY raise the OS-error exception with action
// "zkWideLCMapString/LCMapStringW".
TzkWideString zkWideLCMapString(std::u16string_view text, TzkLCID locale, uint32_t flags);

// The first occurrence of `c` in the zero-terminated `text`, nullptr when the
// text ends first; searching for 0 finds the terminator.
const char16_t* zkWideStrScan(const char16_t* text, char16_t c) noexcept;

// ---- Comparers and transformers --------------------------------------------

// Orders two wide strings: -1, 0 or 1.
class IzkWideStringComparer : public virtual IInterface {
 public:
  virtual int Compare(std::u16string_view a, std::u16string_view b) const = 0;

 protected:
  ~IzkWideStringComparer() = default;
};

// Normalises a wide string (case, composition, length).
class IzkWideStringTransformer : public virtual IInterface {
 public:
  virtual void Transform(std::u16string_view source, TzkWideString& result) const = 0;

 protected:
  ~IzkWideStringTransformer() = default;
};

// The first min(length a, length b) characters compared as bytes in memory
// order (low byte first), unsigned; when equal, the shorter string is
// smaller. U+0100 (bytes 00 01) sorts before U+00FF (bytes FF 00).
class TzkWideStringByteComparer : public TzkInterfacedObject, public IzkWideStringComparer {
 public:
  int Compare(std::u16string_view a, std::u16string_view b) const override;
  // The same order without an object (the list's default order).
  static int CompareBytes(std::u16string_view a, std::u16string_view b) noexcept;
};

// Locale order (CompareStringW) with compare flags. The collator is taken at
// construction, so an unknown locale or invalid flags raise there
// (EOSError, EINVAL). Compare never mistakes a failure for "equal": a
// failing compare raises. Two strings compare equal exactly when their sort
// keys (SortKey) are equal, the empty string included.
class TzkBaseWideStringCompareStringComparer : public TzkInterfacedObject, public IzkWideStringComparer {
 public:
  TzkLCID Locale() const noexcept { return locale_; }
  uint32_t Flags() const noexcept { return flags_; }
  int Compare(std::u16string_view a, std::u16string_view b) const override;
  // LCMapStringW with LCMAP_SORTKEY and the same locale and flags.
  std::vector<uint8_t> SortKey(std::u16string_view text) const;

 protected:
  TzkBaseWideStringCompareStringComparer(TzkLCID locale, uint32_t flags);

 private:
  TzkLCID locale_;
  uint32_t flags_;
  const TzkCollator* collator_;  // shared, lives as long as the process
};

class TzkWideStringCompareStringWComparer : public TzkBaseWideStringCompareStringComparer {
 public:
  TzkWideStringCompareStringWComparer(TzkLCID locale, uint32_t flags)
      : TzkBaseWideStringCompareStringComparer(locale, flags) {}
};

// The source unchanged.
class TzkWideStringNullTransformer : public TzkInterfacedObject, public IzkWideStringTransformer {
 public:
  void Transform(std::u16string_view source, TzkWideString& result) const override;
};

// FoldStringW with the given MAP_ flags. Invalid flags raise the OS-error
// exception with action "TzkWideStringFoldStringTransformer.Transform/FoldStringW/1",
// a failing fold ".../FoldStringW/2".
class TzkWideStringFoldStringTransformer : public TzkInterfacedObject, public IzkWideStringTransformer {
 public:
  explicit TzkWideStringFoldStringTransformer(uint32_t mapFlags) : mapFlags_(mapFlags) {}
  uint32_t MapFlags() const noexcept { return mapFlags_; }
  void Transform(std::u16string_view source, TzkWideString& result) const override;

 private:
  uint32_t mapFlags_;
};

// Canonical composition (MAP_PRECOMPOSED).
class TzkWideStringPreComposeTransformer : public TzkWideStringFoldStringTransformer {
 public:
  TzkWideStringPreComposeTransformer() : TzkWideStringFoldStringTransformer(MAP_PRECOMPOSED) {}
};

ZK_DECLARE_ENGINE_EXCEPTION(EzkWideStringLocaleMappingTransformerException, EzkBaseException);
inline constexpr const char* SzkSortKeyNotSupported =
    "LCMAP_SORTKEY is not supported by TzkWideStringLocaleMappingTransformer";

// zkWideLCMapString with a locale and flags. LCMAP_SORTKEY is refused at
// construction (EzkWideStringLocaleMappingTransformerException, 12289).
class TzkWideStringLocaleMappingTransformer : public TzkInterfacedObject, public IzkWideStringTransformer {
 public:
  TzkWideStringLocaleMappingTransformer(TzkLCID locale, uint32_t mapFlags);
  TzkLCID Locale() const noexcept { return locale_; }
  uint32_t MapFlags() const noexcept { return mapFlags_; }
  void Transform(std::u16string_view source, TzkWideString& result) const override;

 private:
  TzkLCID locale_;
  uint32_t mapFlags_;
};

// Simple lower and upper case (the locale is kept; the mapping is the same
// in every locale, see zkWideLCMapString).
class TzkWideStringLowerCaseTransformer : public TzkWideStringLocaleMappingTransformer {
 public:
  explicit TzkWideStringLowerCaseTransformer(TzkLCID locale)
      : TzkWideStringLocaleMappingTransformer(locale, LCMAP_LOWERCASE) {}
};

class TzkWideStringUpperCaseTransformer : public TzkWideStringLocaleMappingTransformer {
 public:
  explicit TzkWideStringUpperCaseTransformer(TzkLCID locale)
      : TzkWideStringLocaleMappingTransformer(locale, LCMAP_UPPERCASE) {}
};

// Cuts the source to at most `maxLength` units (negative counts as 0); when
// the last unit kept would be a high surrogate, one unit less is kept, so a
// surrogate pair is never split.
class TzkWideStringTruncateTransformer : public TzkInterfacedObject, public IzkWideStringTransformer {
 public:
  explicit TzkWideStringTruncateTransformer(int maxLength) : maxLength_(maxLength < 0 ? 0 : maxLength) {}
  int MaxLength() const noexcept { return maxLength_; }
  void Transform(std::u16string_view source, TzkWideString& result) const override;

 private:
  int maxLength_;
};

// Applies its transformers in order, each to the previous result (none: the
// source unchanged).
class TzkWideStringTransformerHub : public TzkInterfacedObject, public IzkWideStringTransformer {
 public:
  explicit TzkWideStringTransformerHub(std::vector<TzkRef<IzkWideStringTransformer>> transformers);
  TzkWideStringTransformerHub(std::initializer_list<TzkRef<IzkWideStringTransformer>> transformers)
      : TzkWideStringTransformerHub(std::vector<TzkRef<IzkWideStringTransformer>>(transformers)) {}
  int Count() const noexcept { return static_cast<int>(transformers_.size()); }
  void Transform(std::u16string_view source, TzkWideString& result) const override;

 private:
  std::vector<TzkRef<IzkWideStringTransformer>> transformers_;
};
