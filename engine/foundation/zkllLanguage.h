// The language layer: locales, code pages, text conversion, locale-aware
// comparison, case mapping and locale format settings, built on ICU.
//
// The engine names locales by Windows locale identifiers (LCIDs: language in
// the low 16 bits, sort id in bits 16-19) and code pages by Windows code-page
// numbers, because both are stored in table dictionaries. This unit maps them
// to ICU locales (with collation keywords for the alternate sorts) and ICU
// converters:
//
// - The known locales are the rows of one table (LCID, English name, ICU
//   locale, default ANSI code page); the known code pages another (number,
//   name, ICU converter). Anything outside them is refused.
// - Single-byte code pages convert through 256-entry tables built once per
//   page from ICU; a byte ICU leaves undefined maps to the C1 control of the
//   same value (0x80-0x9F, as Windows does for the five holes of 1252) or to
//   the private-use character U+F700 + byte, so every byte of a single-byte
//   page converts to UTF-16 and back unchanged. Multi-byte pages go through
//   ICU converters (one per page and thread).
// - Unicode characters a code page cannot represent become "?" (no best-fit
//   substitution); the reporting variant of zkWideToAnsi says whether that
//   happened.
// - Collators are cached per (locale, compare flags) for the process's life
//   and shared by all threads (compare and sort-key generation on a const ICU
//   collator are thread-safe). Locale and flags are checked when a collator
//   is made, so a compare on a collator in hand cannot fail for those reasons.
//
// The process default locale (1033, English (United States)) and default
// ANSI code page (1252) are settings of this unit, not read from the host, so
// results do not depend on the machine's environment.
//
// Failures (unknown locale, unknown code page, invalid flags, an ICU error)
// raise EOSError with EINVAL (bad argument) or EILSEQ (a conversion or
// comparison that failed) and a message naming the operation. Every function
// here is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A Windows locale identifier. Signed because dictionaries store it so and
// name lookups answer -1 for "absent".
using TzkLCID = int32_t;

// ---- Locale identifiers with a special meaning -----------------------------

inline constexpr TzkLCID LOCALE_NEUTRAL = 0x0000;         // the default locale
inline constexpr TzkLCID LOCALE_INVARIANT = 0x007F;       // ICU root collation and data
inline constexpr TzkLCID LOCALE_USER_DEFAULT = 0x0400;    // the default locale
inline constexpr TzkLCID LOCALE_SYSTEM_DEFAULT = 0x0800;  // the default locale

// ---- Compare flags (CompareString / LCMapString sort keys) -----------------
//
// How they map onto ICU collator attributes:
//   NORM_IGNORECASE                       strength secondary (accents count)
//   NORM_IGNORENONSPACE                   strength primary, case level on
//   NORM_IGNORECASE | NORM_IGNORENONSPACE strength primary
//   NORM_IGNORESYMBOLS                    alternate shifted, maximum variable
//                                         "currency" (spaces, punctuation and
//                                         symbols are ignored)
//   NORM_IGNOREKANATYPE                   katakana folded to hiragana before
//                                         collation (Japanese collators
//                                         otherwise compare at quaternary
//                                         strength, where ICU's Japanese data
//                                         tells the kana types apart)
//   NORM_IGNOREWIDTH                      half- and full-width forms folded
//                                         (NFKC over U+3000 and U+FF00-U+FFEF)
//                                         before collation
//   SORT_STRINGSORT                       accepted; ICU orders punctuation as
//                                         a string sort in every case
// Canonical equivalence is always on (precomposed and decomposed forms of a
// character compare equal).
inline constexpr uint32_t NORM_IGNORECASE = 0x00000001;
inline constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
inline constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
inline constexpr uint32_t SORT_STRINGSORT = 0x00001000;
inline constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
inline constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;
inline constexpr uint32_t zkValidCompareFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE |
                                                NORM_IGNORESYMBOLS | SORT_STRINGSORT |
                                                NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;

// ---- Mapping flags (LCMapString) --------------------------------------------
inline constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
inline constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
inline constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
inline constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;

// ---- Folding flags (FoldString) ---------------------------------------------
inline constexpr uint32_t MAP_FOLDCZONE = 0x00000010;         // compatibility zone: NFKC of U+F900-U+FFEF
inline constexpr uint32_t MAP_PRECOMPOSED = 0x00000020;       // NFC
inline constexpr uint32_t MAP_COMPOSITE = 0x00000040;         // NFD
inline constexpr uint32_t MAP_FOLDDIGITS = 0x00000080;        // decimal digits to '0'-'9'
inline constexpr uint32_t MAP_EXPAND_LIGATURES = 0x00002000;  // NFKD of ligatures

// ---- Code pages with a special meaning --------------------------------------
inline constexpr int CP_ACP = 0;          // the default ANSI code page
inline constexpr int CP_THREAD_ACP = 3;   // the same (there is one setting per process)
inline constexpr int CP_UTF8 = 65001;
// For the 8-bit compare: convert with the locale's default ANSI code page
// (the process default when the locale has none), as CompareStringA does.
inline constexpr int zkLocaleCodePage = -1;

// ---- Process settings -------------------------------------------------------

// The process default locale (initially 1033). The system, user and thread
// locale of this engine. Setting an unknown locale raises.
TzkLCID zkGetDefaultLocale() noexcept;
void zkSetDefaultLocale(TzkLCID lcid);
// The calling thread's locale: the process default.
inline TzkLCID zkGetThreadLocale() noexcept { return zkGetDefaultLocale(); }

// The process default ANSI code page (initially 1252), used wherever a code
// page 0 (CP_ACP) or 3 (CP_THREAD_ACP) is given. Setting an unknown code page,
// or 0/3, raises.
int zkGetDefaultCodePage() noexcept;
void zkSetDefaultCodePage(int codePage);

// ---- Locales ----------------------------------------------------------------

struct TzkLocaleInfo {
  TzkLCID Lcid;
  const char* Name;        // English name, e.g. "German (Germany) Phone Book (DIN)"
  const char* IcuLocale;   // e.g. "de_DE@collation=phonebook"
  int AnsiCodePage;        // 0 for locales without an ANSI code page
};

// Every known locale, in ascending LCID order.
const std::vector<TzkLocaleInfo>& zkKnownLocales();
// The row of a locale, nullptr when unknown (no default conversion applied).
const TzkLocaleInfo* zkFindLocale(TzkLCID lcid) noexcept;
// ConvertDefaultLocale: 0, LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT give
// the default locale; a language with the neutral sub-language and sort id 0
// gives its default sub-language (0x0004 Chinese gives 0x0804); anything else
// is returned unchanged.
TzkLCID zkConvertDefaultLocale(TzkLCID lcid) noexcept;
// Whether the locale (after zkConvertDefaultLocale) is known. LOCALE_INVARIANT
// is valid for compares and mappings but is not in the list.
bool zkIsValidLocale(TzkLCID lcid) noexcept;
// The locale's default ANSI code page (LOCALE_IDEFAULTANSICODEPAGE): 0 for
// locales that have none. Raises for an unknown locale.
int zkLocaleAnsiCodePage(TzkLCID lcid);
// The ICU locale id of a locale (after zkConvertDefaultLocale). Raises for an
// unknown locale.
std::string zkLocaleToIcuName(TzkLCID lcid);

// ---- Code pages -------------------------------------------------------------

struct TzkCodePageInfo {
  int CodePage;
  const char* Name;       // e.g. "ANSI - Latin I"
  const char* IcuName;    // ICU converter name
  int MaxCharSize;        // bytes per character at most (1 for single-byte pages)
};

// Every known code page (those ICU can open), in ascending number order.
const std::vector<TzkCodePageInfo>& zkKnownCodePages();
// The row of a code page (0 and 3 resolved to the default), nullptr when
// unknown.
const TzkCodePageInfo* zkFindCodePage(int codePage) noexcept;
bool zkIsValidCodePage(int codePage) noexcept;
// 0 and 3 become the default code page; known pages are returned; unknown
// ones raise.
int zkResolveCodePage(int codePage);
// GetCPInfo's MaxCharSize. Raises for an unknown code page.
int zkCodePageMaxCharSize(int codePage);
inline bool zkIsMultiByteCodePage(int codePage) { return zkCodePageMaxCharSize(codePage) > 1; }

// ---- Conversions ------------------------------------------------------------
//
// An empty input gives an empty result. Bytes that are invalid in a
// multi-byte page decode to U+FFFD; characters a page cannot hold encode as
// "?". Unknown code pages raise.

// Whether the characters U+0000 to U+007F are written in 8-bit text of
// `codePage` (0: the default page) as the bytes of their own values: UTF-8
// and the single-byte pages that keep ASCII in place. False for an unknown
// page (the conversions raise there).
bool zkCodePageKeepsAscii(int codePage) noexcept;
std::u16string zkAnsiToWide(std::string_view bytes, int codePage = CP_ACP);
// The same into `out`, reusing its storage (per-row conversions).
void zkAnsiToWideInto(std::string_view bytes, int codePage, std::u16string& out);
std::string zkWideToAnsi(std::u16string_view text, int codePage = CP_ACP);
// The same, reporting in `allMapped` whether every character was representable
// (false when at least one "?" was substituted).
std::string zkWideToAnsi(std::u16string_view text, int codePage, bool& allMapped);

// UTF-8 at the edges. Ill-formed input (invalid UTF-8, lone surrogates)
// becomes U+FFFD; these never raise.
std::string zkWideToUtf8(std::u16string_view text);
std::u16string zkUtf8ToWide(std::string_view text);

// ---- Collation --------------------------------------------------------------

// A collator for one (locale, flags) pair. Obtained from zkGetCollator and
// valid for the rest of the process; all members are const and thread-safe.
class TzkCollator {
 public:
  virtual ~TzkCollator() = default;
  TzkLCID Locale() const noexcept { return lcid_; }
  uint32_t Flags() const noexcept { return flags_; }
  // The code page the 8-bit compare uses with zkLocaleCodePage (0: the process
  // default, for locales without an ANSI code page).
  int LocaleCodePage() const noexcept { return localeCodePage_; }

  // -1, 0 or 1. Raises (EILSEQ) if ICU reports an error: never a silent
  // "less" or "equal".
  virtual int Compare(std::u16string_view a, std::u16string_view b) const = 0;
  // 8-bit texts converted with `codePage` first (zkLocaleCodePage: the
  // locale's own ANSI code page).
  int CompareA(std::string_view a, std::string_view b, int codePage = zkLocaleCodePage) const;
  // Two texts of 7-bit characters only, compared as the characters U+0000
  // to U+007F they are in every code page that keeps ASCII in place: the
  // same answer as Compare of their UTF-16 forms, without converting them
  // (CompareA takes this for such texts).
  virtual int CompareAscii(std::string_view a, std::string_view b) const;
  // The sort key (without a terminating zero): for any a and b,
  // Compare(a, b) has the sign of the unsigned lexicographic comparison of
  // their keys (a proper prefix is smaller), and Compare(a, b) == 0 exactly
  // when the keys are equal.
  virtual std::vector<uint8_t> SortKey(std::u16string_view text) const = 0;
  // The same key written into `key` (resized to the key's length), so that a
  // caller hashing many texts reuses one buffer.
  virtual void SortKeyInto(std::u16string_view text, std::vector<uint8_t>& key) const { key = SortKey(text); }
  // The 7-bit fast form: for each character U+0001 to U+007F its rank among
  // the primary weights of those characters (1 the smallest; 0 for a
  // character without primary weight, which the primary level skips), such
  // that for any two texts of such characters the sequences of their
  // non-zero ranks, compared as unsigned bytes (a proper prefix smaller),
  // order the texts as Compare does whenever the sequences differ (equal
  // sequences: the texts differ at most below the primary level, and only
  // Compare tells). nullptr when no such table exists for this collator
  // (a 7-bit character in a contraction or an expansion, numeric order).
  // Made on first use; the table lives as long as the collator.
  virtual const uint8_t* AsciiPrimaryRanks() const { return nullptr; }
  // Whether CompareA (with zkLocaleCodePage) reads the bytes 0x01 to 0x7F
  // of 8-bit texts as the characters U+0001 to U+007F: the code page the
  // 8-bit compare uses now keeps ASCII in place.
  bool AnsiKeepsAscii() const;

 protected:
  TzkCollator(TzkLCID lcid, uint32_t flags, int localeCodePage)
      : lcid_(lcid), flags_(flags), localeCodePage_(localeCodePage) {}

 private:
  TzkLCID lcid_;
  uint32_t flags_;
  int localeCodePage_;
};

// The shared collator for a locale (converted with zkConvertDefaultLocale;
// LOCALE_INVARIANT allowed) and compare flags. Raises EOSError(EINVAL) for an
// unknown locale or for flags outside zkValidCompareFlags.
const TzkCollator& zkGetCollator(TzkLCID lcid, uint32_t flags);

// CompareStringW / CompareStringA, returning -1, 0 or 1 (not 1, 2, 3).
int zkCompareStringW(TzkLCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);
int zkCompareStringA(TzkLCID lcid, uint32_t flags, std::string_view a, std::string_view b,
                     int codePage = zkLocaleCodePage);
// LCMapStringW with LCMAP_SORTKEY: the sort key of the collator above.
std::vector<uint8_t> zkSortKeyW(TzkLCID lcid, uint32_t flags, std::u16string_view text);

// ---- Case mapping and folding ----------------------------------------------

// LCMapStringW without LCMAP_SORTKEY: exactly one of LCMAP_LOWERCASE and
// LCMAP_UPPERCASE, optionally with LCMAP_LINGUISTIC_CASING (ignored: casing is
// always the locale's full Unicode casing). The result may differ in length
// from the source (e.g. "ß" upper-cases to "SS"). Raises for other flags or
// an unknown locale.
std::u16string zkLCMapStringW(TzkLCID lcid, uint32_t flags, std::u16string_view text);
// Simple case mapping: each code point mapped on its own to its single
// upper- or lower-case partner, the same in every locale (LCMapStringW
// without LCMAP_LINGUISTIC_CASING). The length never changes: "\u00DF" stays,
// "I" lowers to "i" even for Turkish; lone surrogates stay as they are.
// Never raises.
std::u16string zkSimpleCaseMapW(std::u16string_view text, bool upper);
// Upper/lower case of 8-bit text in a code page (0: default), character by
// character for single-byte pages (a character whose case partner is not in
// the page stays as it is), through UTF-16 for multi-byte pages.
std::string zkAnsiUpperCase(std::string_view bytes, int codePage = CP_ACP);
std::string zkAnsiLowerCase(std::string_view bytes, int codePage = CP_ACP);
// FoldStringW with any combination of the MAP_ flags above (MAP_PRECOMPOSED
// and MAP_COMPOSITE exclude each other; MAP_EXPAND_LIGATURES excludes both).
// Raises EOSError(EINVAL) for invalid combinations.
std::u16string zkFoldStringW(uint32_t flags, std::u16string_view text);

// ---- Format settings --------------------------------------------------------

// The locale format settings of the run-time (the platform's format settings
// record). Texts and characters are 8-bit in `CodePage` (the locale's ANSI
// code page, the process default when it has none). Date and time formats use
// the run-time's format letters: d dd ddd dddd, m mm mmm mmmm (month),
// yy yyyy, h hh, nn (minutes), ss, AMPM; "/" stands for DateSeparator and ":"
// for TimeSeparator; literal text is double-quoted.
struct TzkFormatSettings {
  std::string CurrencyString;          // "$"
  uint8_t CurrencyFormat = 0;          // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;           // 0 "($1)" ... 15 "(1 $)", the run-time's numbering
  uint8_t CurrencyDecimals = 2;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string ShortDateFormat;         // "M/d/yyyy"
  std::string LongDateFormat;          // "dddd, MMMM d, yyyy"
  std::string TimeAMString;            // "AM"
  std::string TimePMString;            // "PM"
  std::string ShortTimeFormat;         // "h:nn AMPM"
  std::string LongTimeFormat;          // "h:nn:ss AMPM"
  std::array<std::string, 12> ShortMonthNames;  // January first
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;     // Sunday first
  std::array<std::string, 7> LongDayNames;
  uint16_t TwoDigitYearCenturyWindow = 50;
  int CodePage = 1252;                 // the code page of the texts above
};

// Reads the format settings of a locale (after zkConvertDefaultLocale) from
// ICU's locale data. Not cached: zkGetLocaleFormatSettings (zkllUtils) keeps
// one copy per locale. Raises for an unknown locale.
TzkFormatSettings zkReadLocaleFormatSettings(TzkLCID lcid);
