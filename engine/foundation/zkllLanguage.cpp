// The language layer on ICU: see zkllLanguage.h for the contracts.
//
// Shared state and who guards it:
// - the locale and code-page tables: constant;
// - the default locale and code page: atomics;
// - single-byte code-page tables: built once per page under gSbcsMutex,
//   immutable afterwards, never freed while the process runs;
// - collators: built once per (locale, flags) under gCollatorMutex, immutable
//   afterwards, never freed while the process runs;
// - ICU converters of multi-byte pages: one per page and thread
//   (thread_local), because a UConverter keeps conversion state.
#include "zkllLanguage.h"

#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/usetiter.h>
#include <unicode/tblcoll.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zkllFormat.h"
#include "zkllSysUtils.h"

namespace {

[[noreturn]] void RaiseLanguageError(int err, const std::string& text) { throw EOSError(text, err); }

[[noreturn]] void RaiseIcuError(std::string_view operation, UErrorCode status) {
  RaiseLanguageError(EILSEQ, zkFormat("%s failed: %s", operation, u_errorName(status)));
}

// ---- Locale table -----------------------------------------------------------

// LCID, English name, ICU locale (collation keyword for the alternate sorts),
// default ANSI code page (0: the locale has none). Georgian Modern and
// Traditional, and Hungarian and Hungarian Technical, share one ICU collation:
// ICU has no separate data for them.
const TzkLocaleInfo kLocaleRows[] = {
    {0x0436, "Afrikaans", "af_ZA", 1252},
    {0x041C, "Albanian", "sq_AL", 1250},
    {0x1401, "Arabic (Algeria)", "ar_DZ", 1256},
    {0x3C01, "Arabic (Bahrain)", "ar_BH", 1256},
    {0x0C01, "Arabic (Egypt)", "ar_EG", 1256},
    {0x0801, "Arabic (Iraq)", "ar_IQ", 1256},
    {0x2C01, "Arabic (Jordan)", "ar_JO", 1256},
    {0x3401, "Arabic (Kuwait)", "ar_KW", 1256},
    {0x3001, "Arabic (Lebanon)", "ar_LB", 1256},
    {0x1001, "Arabic (Libya)", "ar_LY", 1256},
    {0x1801, "Arabic (Morocco)", "ar_MA", 1256},
    {0x2001, "Arabic (Oman)", "ar_OM", 1256},
    {0x4001, "Arabic (Qatar)", "ar_QA", 1256},
    {0x0401, "Arabic (Saudi Arabia)", "ar_SA", 1256},
    {0x2801, "Arabic (Syria)", "ar_SY", 1256},
    {0x1C01, "Arabic (Tunisia)", "ar_TN", 1256},
    {0x3801, "Arabic (U.A.E.)", "ar_AE", 1256},
    {0x2401, "Arabic (Yemen)", "ar_YE", 1256},
    {0x042B, "Armenian", "hy_AM", 0},
    {0x082C, "Azeri (Cyrillic)", "az_Cyrl_AZ", 1251},
    {0x042C, "Azeri (Latin)", "az_Latn_AZ", 1254},
    {0x042D, "Basque", "eu_ES", 1252},
    {0x0423, "Belarusian", "be_BY", 1251},
    {0x0402, "Bulgarian", "bg_BG", 1251},
    {0x0403, "Catalan", "ca_ES", 1252},
    {0x0C04, "Chinese (Hong Kong S.A.R.) Stroke Count", "zh_HK@collation=stroke", 950},
    {0x1404, "Chinese (Macau S.A.R.) Pronunciation", "zh_MO@collation=pinyin", 950},
    {0x21404, "Chinese (Macau S.A.R.) Stroke Count", "zh_MO@collation=stroke", 950},
    {0x0804, "Chinese (PRC) Pronunciation", "zh_CN@collation=pinyin", 936},
    {0x20804, "Chinese (PRC) Stroke Count", "zh_CN@collation=stroke", 936},
    {0x1004, "Chinese (Singapore) Pronunciation", "zh_SG@collation=pinyin", 936},
    {0x21004, "Chinese (Singapore) Stroke Count", "zh_SG@collation=stroke", 936},
    {0x30404, "Chinese (Taiwan) Bopomofo", "zh_TW@collation=zhuyin", 950},
    {0x0404, "Chinese (Taiwan) Stroke Count", "zh_TW@collation=stroke", 950},
    {0x041A, "Croatian", "hr_HR", 1250},
    {0x0405, "Czech", "cs_CZ", 1250},
    {0x0406, "Danish", "da_DK", 1252},
    {0x0465, "Divehi", "dv_MV", 0},
    {0x0813, "Dutch (Belgium)", "nl_BE", 1252},
    {0x0413, "Dutch (Netherlands)", "nl_NL", 1252},
    {0x0C09, "English (Australia)", "en_AU", 1252},
    {0x2809, "English (Belize)", "en_BZ", 1252},
    {0x1009, "English (Canada)", "en_CA", 1252},
    {0x2409, "English (Caribbean)", "en_029", 1252},
    {0x1809, "English (Ireland)", "en_IE", 1252},
    {0x2009, "English (Jamaica)", "en_JM", 1252},
    {0x1409, "English (New Zealand)", "en_NZ", 1252},
    {0x3409, "English (Philippines)", "en_PH", 1252},
    {0x1C09, "English (South Africa)", "en_ZA", 1252},
    {0x2C09, "English (Trinidad)", "en_TT", 1252},
    {0x0809, "English (United Kingdom)", "en_GB", 1252},
    {0x0409, "English (United States)", "en_US", 1252},
    {0x3009, "English (Zimbabwe)", "en_ZW", 1252},
    {0x0425, "Estonian", "et_EE", 1257},
    {0x0438, "Faroese", "fo_FO", 1252},
    {0x0429, "Farsi", "fa_IR", 1256},
    {0x040B, "Finnish", "fi_FI", 1252},
    {0x080C, "French (Belgium)", "fr_BE", 1252},
    {0x0C0C, "French (Canada)", "fr_CA", 1252},
    {0x040C, "French (France)", "fr_FR", 1252},
    {0x140C, "French (Luxembourg)", "fr_LU", 1252},
    {0x180C, "French (Monaco)", "fr_MC", 1252},
    {0x100C, "French (Switzerland)", "fr_CH", 1252},
    {0x042F, "FYRO Macedonian", "mk_MK", 1251},
    {0x0456, "Galician", "gl_ES", 1252},
    {0x10437, "Georgian Modern", "ka_GE", 0},
    {0x0437, "Georgian Traditional", "ka_GE", 0},
    {0x0C07, "German (Austria)", "de_AT", 1252},
    {0x0407, "German (Germany) Dictionary", "de_DE", 1252},
    {0x10407, "German (Germany) Phone Book (DIN)", "de_DE@collation=phonebook", 1252},
    {0x1407, "German (Liechtenstein)", "de_LI", 1252},
    {0x1007, "German (Luxembourg)", "de_LU", 1252},
    {0x0807, "German (Switzerland)", "de_CH", 1252},
    {0x0408, "Greek", "el_GR", 1253},
    {0x0447, "Gujarati", "gu_IN", 0},
    {0x040D, "Hebrew", "he_IL", 1255},
    {0x0439, "Hindi", "hi_IN", 0},
    {0x040E, "Hungarian", "hu_HU", 1250},
    {0x1040E, "Hungarian Technical", "hu_HU", 1250},
    {0x040F, "Icelandic", "is_IS", 1252},
    {0x0421, "Indonesian", "id_ID", 1252},
    {0x0410, "Italian (Italy)", "it_IT", 1252},
    {0x0810, "Italian (Switzerland)", "it_CH", 1252},
    {0x0411, "Japanese XJIS", "ja_JP", 932},
    {0x044B, "Kannada", "kn_IN", 0},
    {0x043F, "Kazakh", "kk_KZ", 1251},
    {0x0457, "Konkani", "kok_IN", 0},
    {0x0412, "Korean Dictionary", "ko_KR", 949},
    {0x0440, "Kyrgyz (Cyrillic)", "ky_KG", 1251},
    {0x0426, "Latvian", "lv_LV", 1257},
    {0x0427, "Lithuanian", "lt_LT", 1257},
    {0x083E, "Malay (Brunei Darussalam)", "ms_BN", 1252},
    {0x043E, "Malay (Malaysia)", "ms_MY", 1252},
    {0x044E, "Marathi", "mr_IN", 0},
    {0x0450, "Mongolian (Cyrillic)", "mn_MN", 1251},
    {0x0414, "Norwegian (Bokmal)", "nb_NO", 1252},
    {0x0814, "Norwegian (Nynorsk)", "nn_NO", 1252},
    {0x0415, "Polish", "pl_PL", 1250},
    {0x0416, "Portuguese (Brazil)", "pt_BR", 1252},
    {0x0816, "Portuguese (Portugal)", "pt_PT", 1252},
    {0x0446, "Punjabi", "pa_IN", 0},
    {0x0418, "Romanian", "ro_RO", 1250},
    {0x0419, "Russian", "ru_RU", 1251},
    {0x044F, "Sanskrit", "sa_IN", 0},
    {0x0C1A, "Serbian (Cyrillic)", "sr_Cyrl_RS", 1251},
    {0x081A, "Serbian (Latin)", "sr_Latn_RS", 1250},
    {0x041B, "Slovak", "sk_SK", 1250},
    {0x0424, "Slovenian", "sl_SI", 1250},
    {0x2C0A, "Spanish (Argentina)", "es_AR", 1252},
    {0x400A, "Spanish (Bolivia)", "es_BO", 1252},
    {0x340A, "Spanish (Chile)", "es_CL", 1252},
    {0x240A, "Spanish (Colombia)", "es_CO", 1252},
    {0x140A, "Spanish (Costa Rica)", "es_CR", 1252},
    {0x1C0A, "Spanish (Dominican Republic)", "es_DO", 1252},
    {0x300A, "Spanish (Ecuador)", "es_EC", 1252},
    {0x440A, "Spanish (El Salvador)", "es_SV", 1252},
    {0x100A, "Spanish (Guatemala)", "es_GT", 1252},
    {0x480A, "Spanish (Honduras)", "es_HN", 1252},
    {0x0C0A, "Spanish (International Sort) International", "es_ES", 1252},
    {0x080A, "Spanish (Mexico)", "es_MX", 1252},
    {0x4C0A, "Spanish (Nicaragua)", "es_NI", 1252},
    {0x180A, "Spanish (Panama)", "es_PA", 1252},
    {0x3C0A, "Spanish (Paraguay)", "es_PY", 1252},
    {0x280A, "Spanish (Peru)", "es_PE", 1252},
    {0x500A, "Spanish (Puerto Rico)", "es_PR", 1252},
    {0x040A, "Spanish (Traditional Sort) Traditional", "es_ES@collation=traditional", 1252},
    {0x380A, "Spanish (Uruguay)", "es_UY", 1252},
    {0x200A, "Spanish (Venezuela)", "es_VE", 1252},
    {0x0441, "Swahili", "sw_KE", 1252},
    {0x041D, "Swedish", "sv_SE", 1252},
    {0x081D, "Swedish (Finland)", "sv_FI", 1252},
    {0x045A, "Syriac", "syr_SY", 0},
    {0x0449, "Tamil", "ta_IN", 0},
    {0x0444, "Tatar", "tt_RU", 1251},
    {0x044A, "Telugu", "te_IN", 0},
    {0x041E, "Thai", "th_TH", 874},
    {0x041F, "Turkish", "tr_TR", 1254},
    {0x0422, "Ukrainian", "uk_UA", 1251},
    {0x0420, "Urdu", "ur_PK", 1256},
    {0x0843, "Uzbek (Cyrillic)", "uz_Cyrl_UZ", 1251},
    {0x0443, "Uzbek (Latin)", "uz_Latn_UZ", 1254},
    {0x042A, "Vietnamese", "vi_VN", 1258},
};

const TzkLocaleInfo kInvariantLocale = {LOCALE_INVARIANT, "Invariant Language (Invariant Country)", "", 1252};

// ---- Code-page table --------------------------------------------------------

// Number, name, ICU converter. Stateful encodings (ISO-2022, HZ, UTF-7) are
// left out: the engine cuts and measures text byte-wise. The maximum
// character size is filled from ICU when the list is built.
struct TCodePageRow {
  int CodePage;
  const char* Name;
  const char* IcuName;
};

const TCodePageRow kCodePageRows[] = {
    {37, "IBM EBCDIC - U.S./Canada", "ibm-37"},
    {437, "OEM - United States", "ibm-437"},
    {500, "IBM EBCDIC - International", "ibm-500"},
    {720, "Arabic - Transparent ASMO", "ibm-720"},
    {737, "OEM - Greek 437G", "ibm-737"},
    {775, "OEM - Baltic", "ibm-775"},
    {850, "OEM - Multilingual Latin I", "ibm-850"},
    {852, "OEM - Latin II", "ibm-852"},
    {855, "OEM - Cyrillic", "ibm-855"},
    {857, "OEM - Turkish", "ibm-857"},
    {858, "OEM - Multilingual Latin I + Euro", "ibm-858"},
    {860, "OEM - Portuguese", "ibm-860"},
    {861, "OEM - Icelandic", "ibm-861"},
    {862, "OEM - Hebrew", "ibm-862"},
    {863, "OEM - Canadian French", "ibm-863"},
    {864, "OEM - Arabic", "ibm-864"},
    {865, "OEM - Nordic", "ibm-865"},
    {866, "OEM - Russian", "ibm-866"},
    {869, "OEM - Modern Greek", "ibm-869"},
    {874, "ANSI/OEM - Thai", "windows-874"},
    {875, "IBM EBCDIC - Modern Greek", "ibm-875"},
    {932, "ANSI/OEM - Japanese Shift-JIS", "windows-932"},
    {936, "ANSI/OEM - Simplified Chinese GBK", "windows-936"},
    {949, "ANSI/OEM - Korean", "windows-949"},
    {950, "ANSI/OEM - Traditional Chinese Big5", "windows-950"},
    {1026, "IBM EBCDIC - Turkish Latin-5", "ibm-1026"},
    {1047, "IBM EBCDIC - Latin-1/Open System", "ibm-1047"},
    {1140, "IBM EBCDIC - U.S./Canada + Euro", "ibm-1140"},
    {1250, "ANSI - Central Europe", "windows-1250"},
    {1251, "ANSI - Cyrillic", "windows-1251"},
    {1252, "ANSI - Latin I", "windows-1252"},
    {1253, "ANSI - Greek", "windows-1253"},
    {1254, "ANSI - Turkish", "windows-1254"},
    {1255, "ANSI - Hebrew", "windows-1255"},
    {1256, "ANSI - Arabic", "windows-1256"},
    {1257, "ANSI - Baltic", "windows-1257"},
    {1258, "ANSI/OEM - Viet Nam", "windows-1258"},
    {10000, "MAC - Roman", "macintosh"},
    {10006, "MAC - Greek I", "x-mac-greek"},
    {10007, "MAC - Cyrillic", "x-mac-cyrillic"},
    {10029, "MAC - Latin II", "x-mac-ce"},
    {10081, "MAC - Turkish", "x-mac-turkish"},
    {20127, "US-ASCII", "US-ASCII"},
    {20866, "Russian - KOI8", "KOI8-R"},
    {21866, "Ukrainian - KOI8-U", "KOI8-U"},
    {28591, "ISO 8859-1 Latin I", "ISO-8859-1"},
    {28592, "ISO 8859-2 Central Europe", "ISO-8859-2"},
    {28593, "ISO 8859-3 Latin 3", "ISO-8859-3"},
    {28594, "ISO 8859-4 Baltic", "ISO-8859-4"},
    {28595, "ISO 8859-5 Cyrillic", "ISO-8859-5"},
    {28596, "ISO 8859-6 Arabic", "ISO-8859-6"},
    {28597, "ISO 8859-7 Greek", "ISO-8859-7"},
    {28598, "ISO 8859-8 Hebrew", "ISO-8859-8"},
    {28599, "ISO 8859-9 Latin 5", "ISO-8859-9"},
    {28603, "ISO 8859-13 Latin 7", "ISO-8859-13"},
    {28605, "ISO 8859-15 Latin 9", "ISO-8859-15"},
    {51932, "EUC-Japanese", "EUC-JP"},
    {51949, "EUC-Korean", "EUC-KR"},
    {54936, "GB18030 Simplified Chinese", "GB18030"},
    {65001, "UTF-8", "UTF-8"},
};

std::vector<TzkCodePageInfo> BuildCodePageList() {
  std::vector<TzkCodePageInfo> list;
  for (const TCodePageRow& row : kCodePageRows) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(row.IcuName, &status);
    if (U_FAILURE(status) || !conv) continue;  // not in this ICU build
    int maxSize = ucnv_getMaxCharSize(conv);
    ucnv_close(conv);
    list.push_back(TzkCodePageInfo{row.CodePage, row.Name, row.IcuName, maxSize});
  }
  std::sort(list.begin(), list.end(),
            [](const TzkCodePageInfo& a, const TzkCodePageInfo& b) { return a.CodePage < b.CodePage; });
  return list;
}

const std::vector<TzkCodePageInfo>& CodePageList() {
  static const std::vector<TzkCodePageInfo> list = BuildCodePageList();
  return list;
}

std::atomic<TzkLCID> gDefaultLocale{0x0409};
std::atomic<int> gDefaultCodePage{1252};

const TzkCodePageInfo& RequireCodePage(int codePage) {
  const TzkCodePageInfo* info = zkFindCodePage(codePage);
  if (!info) RaiseLanguageError(EINVAL, zkFormat("Unknown code page %d", codePage));
  return *info;
}

// The row of a locale after the default conversion; LOCALE_INVARIANT gives
// the invariant row.
const TzkLocaleInfo& RequireLocale(TzkLCID lcid) {
  TzkLCID converted = zkConvertDefaultLocale(lcid);
  if (converted == LOCALE_INVARIANT) return kInvariantLocale;
  const TzkLocaleInfo* info = zkFindLocale(converted);
  if (!info) RaiseLanguageError(EINVAL, zkFormat("Unknown locale %d", lcid));
  return *info;
}

icu::Locale IcuLocaleOf(const TzkLocaleInfo& info) {
  if (info.Lcid == LOCALE_INVARIANT) return icu::Locale::getRoot();
  return icu::Locale(info.IcuLocale);
}

// ---- Single-byte code pages -------------------------------------------------

// 256-entry decode table and a two-level encode table. Immutable once built.
class TSbcsTable {
 public:
  char16_t ToWide[256];
  // Encoded byte of a UTF-16 unit, -1 when the page cannot hold it.
  int Encode(char16_t unit) const noexcept {
    const auto& page = fromWide_[unit >> 8];
    return page ? (*page)[unit & 0xFF] : -1;
  }
  // Bytes 0x00 to 0x7F decode to U+0000 to U+007F (false for the EBCDIC
  // pages, among others).
  bool AsciiInPlace = false;
  // Simple upper/lower case within the page.
  uint8_t Upper[256];
  uint8_t Lower[256];

  void SetEncode(char16_t unit, uint8_t byte) {
    auto& page = fromWide_[unit >> 8];
    if (!page) {
      page = std::make_unique<std::array<int16_t, 256>>();
      page->fill(-1);
    }
    if ((*page)[unit & 0xFF] < 0) (*page)[unit & 0xFF] = byte;  // the first byte wins
  }

 private:
  std::array<std::unique_ptr<std::array<int16_t, 256>>, 256> fromWide_;
};

std::unique_ptr<TSbcsTable> BuildSbcsTable(const TzkCodePageInfo& info) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(info.IcuName, &status);
  if (U_FAILURE(status)) RaiseIcuError("ucnv_open", status);
  auto table = std::make_unique<TSbcsTable>();
  bool defined[256] = {};
  bool usedLatin1[256] = {};  // U+0000..U+00FF already produced by some byte
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    int32_t n = ucnv_toUChars(conv, out, 4, &byte, 1, &status);
    if (U_SUCCESS(status) && n == 1 && !U16_IS_SURROGATE(out[0])) {
      table->ToWide[b] = out[0];
      defined[b] = true;
      if (out[0] < 0x100) usedLatin1[out[0]] = true;
    }
  }
  ucnv_close(conv);
  // Holes: the C1 control of the same value when no byte produces it,
  // otherwise the private-use character U+F700 + byte. Every byte then has a
  // distinct character and converts back to itself.
  for (int b = 0; b < 256; ++b) {
    if (defined[b]) continue;
    if (b >= 0x80 && b < 0xA0 && !usedLatin1[b])
      table->ToWide[b] = static_cast<char16_t>(b);
    else
      table->ToWide[b] = static_cast<char16_t>(0xF700 + b);
  }
  for (int b = 0; b < 256; ++b) table->SetEncode(table->ToWide[b], static_cast<uint8_t>(b));
  table->AsciiInPlace = true;
  for (int b = 0; b < 0x80; ++b) table->AsciiInPlace = table->AsciiInPlace && table->ToWide[b] == b;
  for (int b = 0; b < 256; ++b) {
    char16_t c = table->ToWide[b];
    int up = table->Encode(static_cast<char16_t>(u_toupper(c)));
    int low = table->Encode(static_cast<char16_t>(u_tolower(c)));
    table->Upper[b] = static_cast<uint8_t>(up >= 0 ? up : b);
    table->Lower[b] = static_cast<uint8_t>(low >= 0 ? low : b);
  }
  return table;
}

std::mutex gSbcsMutex;
std::unordered_map<int, std::unique_ptr<TSbcsTable>>* gSbcsTables = nullptr;  // guarded by gSbcsMutex

// The table of a single-byte page; a one-entry per-thread cache spares the
// lock on repeated use of the same page.
const TSbcsTable& SbcsTable(const TzkCodePageInfo& info) {
  thread_local int lastPage = -1;
  thread_local const TSbcsTable* lastTable = nullptr;
  if (lastPage == info.CodePage) return *lastTable;
  std::lock_guard<std::mutex> guard(gSbcsMutex);
  if (!gSbcsTables) gSbcsTables = new std::unordered_map<int, std::unique_ptr<TSbcsTable>>();  // lives until exit
  auto& slot = (*gSbcsTables)[info.CodePage];
  if (!slot) slot = BuildSbcsTable(info);
  lastPage = info.CodePage;
  lastTable = slot.get();
  return *slot;
}

// ---- Multi-byte code pages --------------------------------------------------

struct TConverterCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using TConverterPtr = std::unique_ptr<UConverter, TConverterCloser>;

// Set by the from-Unicode callback when it substituted a character.
thread_local bool tSubstituted = false;

void U_CALLCONV SubstituteAndNote(const void*, UConverterFromUnicodeArgs* args, const UChar* codeUnits,
                                  int32_t length, UChar32 codePoint, UConverterCallbackReason reason,
                                  UErrorCode* err) {
  if (reason <= UCNV_IRREGULAR) tSubstituted = true;
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, codeUnits, length, codePoint, reason, err);
}

UConverter* MbcsConverter(const TzkCodePageInfo& info) {
  thread_local std::unordered_map<int, TConverterPtr> converters;
  auto& slot = converters[info.CodePage];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    TConverterPtr conv(ucnv_open(info.IcuName, &status));
    if (U_FAILURE(status)) RaiseIcuError("ucnv_open", status);
    ucnv_setSubstChars(conv.get(), "?", 1, &status);
    ucnv_setFromUCallBack(conv.get(), SubstituteAndNote, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) RaiseIcuError("ucnv_setFromUCallBack", status);
    slot = std::move(conv);
  }
  return slot.get();
}

// ---- Collators --------------------------------------------------------------

bool InWidthFoldRange(char16_t c) { return c == 0x3000 || (c >= 0xFF00 && c <= 0xFFEF); }

const icu::Normalizer2& Nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) RaiseIcuError("Normalizer2::getNFKCInstance", status);
  return *n;
}

// NFKC over each run of characters in `inRange`, the rest copied.
template <class Pred>
std::u16string NormalizeRuns(std::u16string_view text, const icu::Normalizer2& norm, Pred inRange) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!inRange(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && inRange(text[j])) ++j;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString run(false, text.data() + i, static_cast<int32_t>(j - i));
    icu::UnicodeString folded = norm.normalize(run, status);
    if (U_FAILURE(status)) RaiseIcuError("Normalizer2::normalize", status);
    out.append(reinterpret_cast<const char16_t*>(folded.getBuffer()), folded.length());
    i = j;
  }
  return out;
}

// Whether a string of the set holds only 7-bit characters.
bool HasAsciiString(const icu::UnicodeSet& set) {
  icu::UnicodeSetIterator it(set);
  while (it.next()) {
    if (!it.isString()) continue;
    const icu::UnicodeString& s = it.getString();
    bool ascii = true;
    for (int32_t i = 0; i < s.length() && ascii; ++i) ascii = s.charAt(i) < 0x80;
    if (ascii) return true;
  }
  return false;
}

// The table of TzkCollator::AsciiPrimaryRanks. It holds when each 7-bit
// character is one collation element (no contraction or prefix made of
// 7-bit characters, no expansion of one) and digits are not read as
// numbers: the primary level of a 7-bit text is then the sequence of its
// characters' primary weights, and a character's rank among the
// single-character texts compared at primary strength stands for its
// weight. The root collation maps every 7-bit character to one element and
// has no 7-bit contraction; a tailoring that changes a 7-bit character or
// adds such a contraction has it in its tailored set, and gets no table
// (finding the elements of a collator's own data costs tens of
// milliseconds; the tailored set next to nothing).
bool MakeAsciiPrimaryRanks(const icu::Collator& collator, std::array<uint8_t, 128>& ranks) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* rules = dynamic_cast<const icu::RuleBasedCollator*>(&collator);
  if (!rules || collator.getAttribute(UCOL_NUMERIC_COLLATION, status) != UCOL_OFF || U_FAILURE(status)) return false;
  const std::unique_ptr<icu::UnicodeSet> tailored(rules->getTailoredSet(status));
  if (U_FAILURE(status) || !tailored || tailored->containsSome(0, 0x7F) || HasAsciiString(*tailored)) return false;
  std::unique_ptr<icu::Collator> primary(collator.clone());
  if (!primary) return false;
  primary->setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
  primary->setAttribute(UCOL_CASE_LEVEL, UCOL_OFF, status);
  if (U_FAILURE(status)) return false;
  auto compare = [&](char16_t a, char16_t b) {
    const UChar x[1] = {a}, y[1] = {b};
    return primary->compare(x, a ? 1 : 0, y, b ? 1 : 0, status);
  };
  std::vector<char16_t> chars;
  for (char16_t c = 1; c < 0x80; ++c) chars.push_back(c);
  std::stable_sort(chars.begin(), chars.end(), [&](char16_t a, char16_t b) { return compare(a, b) == UCOL_LESS; });
  ranks.fill(0);
  int rank = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (compare(chars[i], 0) == UCOL_EQUAL) continue;  // no primary weight
    if (rank == 0 || compare(chars[i - 1], chars[i]) != UCOL_EQUAL) ++rank;
    ranks[chars[i]] = static_cast<uint8_t>(rank);
  }
  return U_SUCCESS(status);
}

class TzkIcuCollator final : public TzkCollator {
 public:
  TzkIcuCollator(TzkLCID lcid, uint32_t flags, int localeCodePage, std::unique_ptr<icu::Collator> coll)
      : TzkCollator(lcid, flags, localeCodePage),
        coll_(std::move(coll)),
        foldWidth_(flags & NORM_IGNOREWIDTH),
        foldKana_(flags & NORM_IGNOREKANATYPE) {}

  int Compare(std::u16string_view a, std::u16string_view b) const override {
    if (foldWidth_ || foldKana_) {
      std::u16string fa = Prepare(a), fb = Prepare(b);
      return CompareRaw(fa, fb);
    }
    return CompareRaw(a, b);
  }

  // 7-bit text is its own UTF-8, and neither width nor kana folding
  // touches it.
  int CompareAscii(std::string_view a, std::string_view b) const override {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = coll_->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) RaiseIcuError("Collator::compareUTF8", status);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
  }

  std::vector<uint8_t> SortKey(std::u16string_view text) const override {
    std::vector<uint8_t> key;
    SortKeyInto(text, key);
    return key;
  }

  void SortKeyInto(std::u16string_view text, std::vector<uint8_t>& key) const override {
    std::u16string folded;
    if (foldWidth_ || foldKana_) {
      folded = Prepare(text);
      text = folded;
    }
    const UChar* src = reinterpret_cast<const UChar*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    key.resize(std::max(key.capacity(), text.size() * 4 + 16));
    int32_t needed = coll_->getSortKey(src, len, key.data(), static_cast<int32_t>(key.size()));
    if (needed <= 0) RaiseLanguageError(EILSEQ, "Collator::getSortKey failed");
    if (static_cast<size_t>(needed) > key.size()) {
      key.resize(needed);
      needed = coll_->getSortKey(src, len, key.data(), static_cast<int32_t>(key.size()));
      if (needed <= 0 || static_cast<size_t>(needed) > key.size())
        RaiseLanguageError(EILSEQ, "Collator::getSortKey failed");
    }
    key.resize(needed - 1);  // drop the terminating zero
  }

 private:
  int CompareRaw(std::u16string_view a, std::u16string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = coll_->compare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                        reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                                        status);
    if (U_FAILURE(status)) RaiseIcuError("Collator::compare", status);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
  }

  std::u16string Prepare(std::u16string_view text) const {
    std::u16string s = foldWidth_ ? NormalizeRuns(text, Nfkc(), InWidthFoldRange) : std::u16string(text);
    if (foldKana_) {
      for (char16_t& c : s) {
        if (c >= 0x30A1 && c <= 0x30F6)
          c = static_cast<char16_t>(c - 0x60);  // katakana letter to hiragana letter
        else if (c == 0x30FD || c == 0x30FE)
          c = static_cast<char16_t>(c - 0x60);  // iteration marks
      }
    }
    return s;
  }

  std::unique_ptr<icu::Collator> coll_;  // const after construction
  bool foldWidth_;
  bool foldKana_;
  mutable std::once_flag ranksOnce_;
  mutable bool ranksMade_ = false;  // written once under ranksOnce_
  mutable std::array<uint8_t, 128> ranks_{};

 public:
  const uint8_t* AsciiPrimaryRanks() const override {
    std::call_once(ranksOnce_, [this] { ranksMade_ = MakeAsciiPrimaryRanks(*coll_, ranks_); });
    return ranksMade_ ? ranks_.data() : nullptr;
  }
};

std::unique_ptr<TzkCollator> MakeCollator(const TzkLocaleInfo& info, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(IcuLocaleOf(info), status));
  if (U_FAILURE(status) || !coll) RaiseIcuError("Collator::createInstance", status);
  coll->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
  bool ignoreCase = flags & NORM_IGNORECASE;
  bool ignoreNonSpace = flags & NORM_IGNORENONSPACE;
  if (ignoreNonSpace) {
    coll->setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
    if (!ignoreCase) coll->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, status);
  } else if (ignoreCase) {
    coll->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
  } else if (!(flags & NORM_IGNORESYMBOLS) && std::string_view(IcuLocaleOf(info).getLanguage()) == "ja") {
    // Japanese data puts the hiragana/katakana difference on the quaternary
    // level; without NORM_IGNOREKANATYPE the kana types must differ.
    coll->setAttribute(UCOL_STRENGTH, UCOL_QUATERNARY, status);
  } else {
    coll->setAttribute(UCOL_STRENGTH, UCOL_TERTIARY, status);
  }
  if (flags & NORM_IGNORESYMBOLS) {
    coll->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, status);
    coll->setMaxVariable(UCOL_REORDER_CODE_CURRENCY, status);
  }
  if (U_FAILURE(status)) RaiseIcuError("Collator::setAttribute", status);
  return std::make_unique<TzkIcuCollator>(info.Lcid, flags, info.AnsiCodePage, std::move(coll));
}

std::mutex gCollatorMutex;
std::unordered_map<uint64_t, std::unique_ptr<TzkCollator>>* gCollators = nullptr;  // guarded by gCollatorMutex

// ---- Format settings helpers ------------------------------------------------

std::u16string ToU16(const icu::UnicodeString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), s.length());
}

bool IsSpaceChar(char16_t c) { return c == u' ' || u_charType(c) == U_SPACE_SEPARATOR; }

// A separator character in the code page: the character itself when the page
// holds it as one byte, a no-break space or a blank for other spaces, else
// the fallback.
char SeparatorChar(std::u16string_view sep, int codePage, char fallback) {
  std::vector<std::u16string> candidates;
  if (sep.size() == 1) {
    candidates.emplace_back(sep);
    if (IsSpaceChar(sep[0])) {
      candidates.emplace_back(u"\u00A0");
      candidates.emplace_back(u" ");
    }
  }
  for (const auto& c : candidates) {
    bool ok = true;
    std::string bytes = zkWideToAnsi(c, codePage, ok);
    if (ok && bytes.size() == 1) return bytes[0];
  }
  return fallback;
}

// Kinds of ICU pattern being converted; they decide which literal becomes the
// separator placeholder.
enum class TPatternKind { ShortDate, LongDate, Time };

// Converts an ICU date/time pattern to the run-time's format letters (see
// TzkFormatSettings). `sep` is the separator character that the placeholder
// ('/' in short dates, ':' in times) replaces; long dates keep their
// punctuation as literal text. Direction marks are dropped.
std::u16string ConvertPattern(const icu::UnicodeString& icuPattern, TPatternKind kind, char16_t sep) {
  std::u16string pat = ToU16(icuPattern);
  std::u16string out;
  std::u16string literal;  // pending literal text
  auto flushLiteral = [&]() {
    if (literal.empty()) return;
    std::u16string plain;
    auto flushPlain = [&]() {
      if (plain.empty()) return;
      bool needsQuote = false;
      for (char16_t c : plain)
        if ((c < 0x80 && u_isalpha(c)) || c == u'/' || c == u':' || c == u'\'') needsQuote = true;
      if (needsQuote) {
        out += u'"';
        out += plain;
        out += u'"';
      } else {
        out += plain;
      }
      plain.clear();
    };
    for (char16_t c : literal) {
      if (u_charType(c) == U_FORMAT_CHAR) continue;  // direction marks
      if (c == sep && kind != TPatternKind::LongDate) {
        flushPlain();
        out += (kind == TPatternKind::Time) ? u':' : u'/';
      } else if (c == u'"') {
        flushPlain();
        out += u"'\"'";
      } else {
        plain += IsSpaceChar(c) ? u' ' : c;
      }
    }
    flushPlain();
    literal.clear();
  };
  size_t i = 0;
  while (i < pat.size()) {
    char16_t c = pat[i];
    if (c == u'\'') {
      if (i + 1 < pat.size() && pat[i + 1] == u'\'') {
        literal += u'\'';
        i += 2;
        continue;
      }
      size_t j = i + 1;
      while (j < pat.size()) {
        if (pat[j] == u'\'') {
          if (j + 1 < pat.size() && pat[j + 1] == u'\'') {
            literal += u'\'';
            j += 2;
            continue;
          }
          break;
        }
        literal += pat[j++];
      }
      i = j + 1;
      continue;
    }
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) {
      literal += c;
      ++i;
      continue;
    }
    size_t n = 1;
    while (i + n < pat.size() && pat[i + n] == c) ++n;
    i += n;
    std::u16string field;
    switch (c) {
      case u'y': case u'Y': case u'u':
        field = (n == 2 && kind != TPatternKind::ShortDate) ? u"yy" : u"yyyy";
        break;
      case u'M': case u'L':
        field = std::u16string(std::min<size_t>(n, 4), u'M');
        break;
      case u'd':
        field = n == 1 ? u"d" : u"dd";
        break;
      case u'E': case u'c': case u'e':
        if (c != u'E' && n < 3) break;
        field = n >= 4 ? u"dddd" : u"ddd";
        break;
      case u'h': case u'H': case u'K': case u'k':
        field = n == 1 ? u"h" : u"hh";
        break;
      case u'm':
        field = n == 1 ? u"n" : u"nn";
        break;
      case u's':
        field = n == 1 ? u"s" : u"ss";
        break;
      case u'S':
        field = n >= 3 ? u"zzz" : u"z";
        break;
      case u'a': case u'b': case u'B':
        field = u"AMPM";
        break;
      default:
        break;  // era, zone, week and other fields have no run-time letter
    }
    if (field.empty()) {
      // Drop the field and the blank that separated it from what came before.
      while (!literal.empty() && IsSpaceChar(literal.back())) literal.pop_back();
      continue;
    }
    flushLiteral();
    out += field;
  }
  flushLiteral();
  // Blanks or punctuation left at either end by dropped fields.
  while (!out.empty() && (out.back() == u' ' || out.back() == u',')) out.pop_back();
  size_t start = 0;
  while (start < out.size() && (out[start] == u' ' || out[start] == u',')) ++start;
  return out.substr(start);
}

// The first literal non-blank character of an ICU pattern (outside quotes);
// `fallback` when there is none.
char16_t FirstSeparator(const icu::UnicodeString& icuPattern, char16_t fallback) {
  std::u16string pat = ToU16(icuPattern);
  bool quoted = false;
  for (char16_t c : pat) {
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || IsSpaceChar(c)) continue;
    if (u_charType(c) == U_FORMAT_CHAR) continue;  // direction marks
    return c;
  }
  return fallback;
}

icu::UnicodeString PatternOf(icu::DateFormat* fmt) {
  icu::UnicodeString pattern;
  if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(fmt)) simple->toPattern(pattern);
  return pattern;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------

TzkLCID zkGetDefaultLocale() noexcept { return gDefaultLocale.load(std::memory_order_relaxed); }

void zkSetDefaultLocale(TzkLCID lcid) {
  if (!zkFindLocale(lcid)) RaiseLanguageError(EINVAL, zkFormat("Unknown locale %d", lcid));
  gDefaultLocale.store(lcid, std::memory_order_relaxed);
}

int zkGetDefaultCodePage() noexcept { return gDefaultCodePage.load(std::memory_order_relaxed); }

void zkSetDefaultCodePage(int codePage) {
  if (codePage == CP_ACP || codePage == CP_THREAD_ACP || !zkFindCodePage(codePage))
    RaiseLanguageError(EINVAL, zkFormat("Unknown code page %d", codePage));
  gDefaultCodePage.store(codePage, std::memory_order_relaxed);
}

// ---- Locales ----------------------------------------------------------------

const std::vector<TzkLocaleInfo>& zkKnownLocales() {
  static const std::vector<TzkLocaleInfo> list = [] {
    std::vector<TzkLocaleInfo> v(std::begin(kLocaleRows), std::end(kLocaleRows));
    std::sort(v.begin(), v.end(), [](const TzkLocaleInfo& a, const TzkLocaleInfo& b) { return a.Lcid < b.Lcid; });
    return v;
  }();
  return list;
}

const TzkLocaleInfo* zkFindLocale(TzkLCID lcid) noexcept {
  const auto& list = zkKnownLocales();
  auto it = std::lower_bound(list.begin(), list.end(), lcid,
                             [](const TzkLocaleInfo& row, TzkLCID id) { return row.Lcid < id; });
  return (it != list.end() && it->Lcid == lcid) ? &*it : nullptr;
}

TzkLCID zkConvertDefaultLocale(TzkLCID lcid) noexcept {
  if (lcid == LOCALE_NEUTRAL || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT)
    return zkGetDefaultLocale();
  if (lcid == LOCALE_INVARIANT) return lcid;
  const int language = lcid & 0x3FF;
  const int subLanguage = (lcid >> 10) & 0x3F;
  const int sortId = (lcid >> 16) & 0xF;
  if (language != 0 && subLanguage == 0 && sortId == 0 && (lcid >> 20) == 0) {
    if (language == 0x04) return 0x0804;  // Chinese: the PRC
    return lcid | 0x0400;                 // SUBLANG_DEFAULT
  }
  return lcid;
}

bool zkIsValidLocale(TzkLCID lcid) noexcept {
  TzkLCID converted = zkConvertDefaultLocale(lcid);
  return converted == LOCALE_INVARIANT || zkFindLocale(converted) != nullptr;
}

int zkLocaleAnsiCodePage(TzkLCID lcid) { return RequireLocale(lcid).AnsiCodePage; }

std::string zkLocaleToIcuName(TzkLCID lcid) { return RequireLocale(lcid).IcuLocale; }

// ---- Code pages -------------------------------------------------------------

const std::vector<TzkCodePageInfo>& zkKnownCodePages() { return CodePageList(); }

const TzkCodePageInfo* zkFindCodePage(int codePage) noexcept {
  if (codePage == CP_ACP || codePage == CP_THREAD_ACP) codePage = zkGetDefaultCodePage();
  // The list never changes once built: the page found last per thread is
  // answered without the search (every text conversion asks).
  thread_local int lastPage = -1;
  thread_local const TzkCodePageInfo* lastInfo = nullptr;
  if (codePage == lastPage) return lastInfo;
  const auto& list = CodePageList();
  auto it = std::lower_bound(list.begin(), list.end(), codePage,
                             [](const TzkCodePageInfo& row, int cp) { return row.CodePage < cp; });
  const TzkCodePageInfo* found = (it != list.end() && it->CodePage == codePage) ? &*it : nullptr;
  if (found) {
    lastPage = codePage;
    lastInfo = found;
  }
  return found;
}

bool zkIsValidCodePage(int codePage) noexcept { return zkFindCodePage(codePage) != nullptr; }

int zkResolveCodePage(int codePage) { return RequireCodePage(codePage).CodePage; }

int zkCodePageMaxCharSize(int codePage) { return RequireCodePage(codePage).MaxCharSize; }

// ---- Conversions ------------------------------------------------------------

namespace {

// The length of the leading run of 7-bit units (below 0x80), eight bytes
// at a time: the usual text is all of it, and a run known 7-bit converts
// unit by unit in a loop the compiler vectorises. `High` has the bits
// above 7 of each unit in a word of eight bytes.
template <typename Unit, uint64_t High>
size_t SevenBitRun(const Unit* text, size_t n) noexcept {
  constexpr size_t kPerWord = 8 / sizeof(Unit);
  size_t i = 0;
  for (; i + kPerWord <= n; i += kPerWord) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    if (word & High) break;
  }
  while (i < n && static_cast<std::make_unsigned_t<Unit>>(text[i]) < 0x80) ++i;
  return i;
}

size_t SevenBitPrefix(std::string_view bytes) noexcept {
  return SevenBitRun<char, 0x8080808080808080ULL>(bytes.data(), bytes.size());
}

size_t SevenBitPrefix(std::u16string_view text) noexcept {
  return SevenBitRun<char16_t, 0xFF80FF80FF80FF80ULL>(text.data(), text.size());
}

// Bytes of 7-bit characters only widened unit by unit into `out` (what
// UTF-8 decoding gives them, and every single-byte page that keeps 7-bit
// characters in place); false, `out` untouched, when a byte has its high
// bit.
bool WidenAscii(std::string_view bytes, std::u16string& out) {
  const size_t n = bytes.size();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time, the last group overlapping the one before
    // it (its bytes checked and written again) instead of a tail byte by
    // byte: every byte checked before anything is written.
    const auto load = [in](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
    __m128i high = load(n - 16);
    for (size_t i = 0; i + 16 < n; i += 16) high = _mm_or_si128(high, load(i));
    if (_mm_movemask_epi8(high) != 0) return false;
    out.resize(n);
    char16_t* to = out.data();
    const __m128i zero = _mm_setzero_si128();
    const auto widen = [&](size_t at) {
      const __m128i v = load(at);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + 8), _mm_unpackhi_epi8(v, zero));
    };
    for (size_t i = 0; i + 16 < n; i += 16) widen(i);
    widen(n - 16);
    return true;
  }
#endif
  if (SevenBitPrefix(bytes) != n) return false;
  out.resize(n);
  char16_t* to = out.data();
  for (size_t i = 0; i < n; ++i) to[i] = static_cast<char16_t>(in[i]);
  return true;
}

// Units below 0x80 only narrowed unit by unit into `to` (room for
// text.size() bytes), sixteen at a time; false, nothing written, when a
// unit is 0x80 or above or the text is shorter than sixteen units (the
// caller's unit-by-unit loop serves those).
bool NarrowAscii(std::u16string_view text, char* to) noexcept {
#if defined(__SSE2__)
  const size_t n = text.size();
  if (n < 16) return false;
  const char16_t* in = text.data();
  const auto load = [in](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
  // Every unit checked before anything is written; the last group of
  // sixteen overlaps the one before it, as WidenAscii's does.
  __m128i any = _mm_or_si128(load(n - 16), load(n - 8));
  for (size_t i = 0; i + 16 < n; i += 8) any = _mm_or_si128(any, load(i));
  const __m128i high = _mm_and_si128(any, _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  const auto narrow = [&](size_t at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_packus_epi16(load(at), load(at + 8)));
  };
  for (size_t i = 0; i + 16 < n; i += 16) narrow(i);
  narrow(n - 16);
  return true;
#else
  (void)text;
  (void)to;
  return false;
#endif
}

// Decodes into `out`, reusing its storage.
void AnsiToWideInto(std::string_view bytes, const TzkCodePageInfo& info, std::u16string& out) {
  if (bytes.empty()) {
    out.clear();
    return;
  }
  if (info.MaxCharSize == 1) {
    const TSbcsTable& table = SbcsTable(info);
    // A page that keeps 7-bit characters in place gives a text of 7-bit
    // bytes only (the usual stored text) its bytes as units, sixteen at a
    // time; otherwise it widens its leading 7-bit run byte for byte.
    if (table.AsciiInPlace && WidenAscii(bytes, out)) return;
    out.resize(bytes.size());
    size_t i = table.AsciiInPlace ? SevenBitPrefix(bytes) : 0;
    char16_t* to = out.data();
    const auto* from = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t k = 0; k < i; ++k) to[k] = from[k];
    for (; i < bytes.size(); ++i) to[i] = table.ToWide[from[i]];
    return;
  }
  if (bytes.size() > INT32_MAX / 2) RaiseLanguageError(EINVAL, "zkAnsiToWide: text too long");
  // UTF-8 text of 7-bit characters only (parameters, names) is widened
  // unit by unit: the converter would give the same units.
  if (info.CodePage == 65001 && WidenAscii(bytes, out)) return;
  UConverter* conv = MbcsConverter(info);
  // At most two UTF-16 units per byte (a four-byte sequence gives a pair).
  out.resize(bytes.size() * 2);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(conv);
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) RaiseIcuError("zkAnsiToWide: ucnv_toUChars", status);
  out.resize(n);
}

}  // namespace

std::u16string zkAnsiToWide(std::string_view bytes, int codePage) {
  const TzkCodePageInfo& info = RequireCodePage(codePage);
  std::u16string out;
  AnsiToWideInto(bytes, info, out);
  return out;
}

void zkAnsiToWideInto(std::string_view bytes, int codePage, std::u16string& out) {
  // UTF-8 (the wire's parameter texts) of 7-bit characters needs no table.
  if (codePage == 65001 && bytes.size() <= INT32_MAX / 2 && WidenAscii(bytes, out)) return;
  AnsiToWideInto(bytes, RequireCodePage(codePage), out);
}

std::string zkWideToAnsi(std::u16string_view text, int codePage, bool& allMapped) {
  const TzkCodePageInfo& info = RequireCodePage(codePage);
  allMapped = true;
  if (text.empty()) return {};
  if (info.MaxCharSize == 1) {
    const TSbcsTable& table = SbcsTable(info);
    // Never more bytes than units: written in place, cut to size at the end
    // (a push_back per character cost more than the encoding).
    std::string out(text.size(), '\0');
    // A page that keeps 7-bit characters in place encodes a text of 7-bit
    // units only (the usual text: names, parameters, stored texts read as
    // values) sixteen units at a time, a leading 7-bit run of any other
    // unit by unit.
    if (table.AsciiInPlace && NarrowAscii(text, out.data())) return out;
    size_t i = 0;
    if (table.AsciiInPlace) {
      i = SevenBitPrefix(text);
      char* to = out.data();
      for (size_t k = 0; k < i; ++k) to[k] = static_cast<char>(text[k]);
    }
    char* next = out.data() + i;
    for (; i < text.size(); ++i) {
      char16_t c = text[i];
      int b = table.Encode(c);
      if (b >= 0) {
        *next++ = static_cast<char>(b);
        continue;
      }
      allMapped = false;
      *next++ = '?';
      // One "?" per character: a surrogate pair is one character.
      if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) ++i;
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return out;
  }
  if (text.size() > INT32_MAX / 4) RaiseLanguageError(EINVAL, "zkWideToAnsi: text too long");
  UConverter* conv = MbcsConverter(info);
  std::string out(text.size() * info.MaxCharSize + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(conv);
  tSubstituted = false;
  int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                              &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(n);
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    tSubstituted = false;
    n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                        reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
  }
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) RaiseIcuError("zkWideToAnsi: ucnv_fromUChars", status);
  allMapped = !tSubstituted;
  out.resize(n);
  return out;
}

std::string zkWideToAnsi(std::u16string_view text, int codePage) {
  bool allMapped;
  return zkWideToAnsi(text, codePage, allMapped);
}

std::string zkWideToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT32_MAX / 3) RaiseLanguageError(EINVAL, "zkWideToUtf8: text too long");
  std::string out(text.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) RaiseIcuError("zkWideToUtf8", status);
  out.resize(n);
  return out;
}

std::u16string zkUtf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT32_MAX) RaiseLanguageError(EINVAL, "zkUtf8ToWide: text too long");
  std::u16string out(text.size(), u'\0');  // never more units than bytes
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) RaiseIcuError("zkUtf8ToWide", status);
  out.resize(n);
  return out;
}

// ---- Collation --------------------------------------------------------------

namespace {

bool AllAscii(std::string_view text) noexcept {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<uint8_t>(*p) & 0x80) return false;
  return true;
}

}  // namespace

int TzkCollator::CompareAscii(std::string_view a, std::string_view b) const {
  std::u16string wideA(a.begin(), a.end()), wideB(b.begin(), b.end());
  return Compare(wideA, wideB);
}

namespace {

// The page of the last 8-bit compare on this thread (key compares call
// this in tight loops with one page); CP_ACP follows the default page.
struct TzkComparePage {
  const TzkCodePageInfo* Info = nullptr;
  bool AsciiInPlace = false;
};

const TzkComparePage& ComparePage(int codePage) {
  thread_local int lastPage = INT32_MIN;
  thread_local int lastDefault = 0;
  thread_local TzkComparePage last;
  const int defaultPage = zkGetDefaultCodePage();
  if (codePage != lastPage || defaultPage != lastDefault) {
    last.Info = &RequireCodePage(codePage);
    last.AsciiInPlace = last.Info->CodePage == 65001 || (last.Info->MaxCharSize == 1 && SbcsTable(*last.Info).AsciiInPlace);
    lastPage = codePage;
    lastDefault = defaultPage;
  }
  return last;
}

}  // namespace

bool TzkCollator::AnsiKeepsAscii() const { return ComparePage(localeCodePage_).AsciiInPlace; }

bool zkCodePageKeepsAscii(int codePage) noexcept {
  try {
    return ComparePage(codePage).AsciiInPlace;
  } catch (...) {
    return false;
  }
}

int TzkCollator::CompareA(std::string_view a, std::string_view b, int codePage) const {
  if (codePage == zkLocaleCodePage) codePage = localeCodePage_;  // 0: the process default
  const TzkComparePage& page = ComparePage(codePage);
  if (page.AsciiInPlace && AllAscii(a) && AllAscii(b)) return CompareAscii(a, b);
  // Per-thread buffers spare two allocations per compare. Compare never
  // calls back into CompareA.
  thread_local std::u16string wideA, wideB;
  AnsiToWideInto(a, *page.Info, wideA);
  AnsiToWideInto(b, *page.Info, wideB);
  return Compare(wideA, wideB);
}

const TzkCollator& zkGetCollator(TzkLCID lcid, uint32_t flags) {
  if (flags & ~zkValidCompareFlags) RaiseLanguageError(EINVAL, zkFormat("Invalid compare flags $%x", flags));
  const TzkLocaleInfo& info = RequireLocale(lcid);
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(info.Lcid)) << 32) | flags;
  // Each thread remembers the collators it has used, so the shared map and
  // its lock are visited once per thread and collator.
  thread_local std::unordered_map<uint64_t, const TzkCollator*> seen;
  if (auto it = seen.find(key); it != seen.end()) return *it->second;
  const TzkCollator* collator;
  {
    std::lock_guard<std::mutex> guard(gCollatorMutex);
    if (!gCollators) gCollators = new std::unordered_map<uint64_t, std::unique_ptr<TzkCollator>>();  // lives until exit
    auto& slot = (*gCollators)[key];
    if (!slot) slot = MakeCollator(info, flags);
    collator = slot.get();
  }
  seen.emplace(key, collator);
  return *collator;
}

int zkCompareStringW(TzkLCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  return zkGetCollator(lcid, flags).Compare(a, b);
}

int zkCompareStringA(TzkLCID lcid, uint32_t flags, std::string_view a, std::string_view b, int codePage) {
  return zkGetCollator(lcid, flags).CompareA(a, b, codePage);
}

std::vector<uint8_t> zkSortKeyW(TzkLCID lcid, uint32_t flags, std::u16string_view text) {
  return zkGetCollator(lcid, flags).SortKey(text);
}

// ---- Case mapping and folding ----------------------------------------------

std::u16string zkLCMapStringW(TzkLCID lcid, uint32_t flags, std::u16string_view text) {
  const uint32_t mapping = flags & ~LCMAP_LINGUISTIC_CASING;
  if (mapping != LCMAP_LOWERCASE && mapping != LCMAP_UPPERCASE)
    RaiseLanguageError(EINVAL, zkFormat("Invalid mapping flags $%x", flags));
  const TzkLocaleInfo& info = RequireLocale(lcid);
  if (text.empty()) return {};
  if (text.size() > INT32_MAX / 4) RaiseLanguageError(EINVAL, "zkLCMapStringW: text too long");
  std::string icuName = info.Lcid == LOCALE_INVARIANT ? std::string() : IcuLocaleOf(info).getBaseName();
  auto map = [&](UChar* dest, int32_t cap, UErrorCode* status) {
    const UChar* src = reinterpret_cast<const UChar*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    return mapping == LCMAP_UPPERCASE ? u_strToUpper(dest, cap, src, len, icuName.c_str(), status)
                                      : u_strToLower(dest, cap, src, len, icuName.c_str(), status);
  };
  std::u16string out(text.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(n, u'\0');
    status = U_ZERO_ERROR;
    n = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  }
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) RaiseIcuError("zkLCMapStringW", status);
  out.resize(n);
  return out;
}

std::u16string zkSimpleCaseMapW(std::u16string_view text, bool upper) {
  std::u16string out(text);
  size_t i = 0;
  while (i < out.size()) {
    UChar32 c;
    size_t start = i;
    U16_NEXT(out.data(), i, out.size(), c);
    if (U_IS_SURROGATE(c)) continue;  // a lone surrogate
    UChar32 mapped = upper ? u_toupper(c) : u_tolower(c);
    // Simple mappings keep the plane; should one ever not, the character
    // stays, so that positions never shift.
    if (mapped == c || U16_LENGTH(mapped) != static_cast<int>(i - start)) continue;
    size_t j = start;
    U16_APPEND_UNSAFE(out.data(), j, mapped);
  }
  return out;
}

namespace {

std::string AnsiCaseMap(std::string_view bytes, int codePage, bool upper) {
  const TzkCodePageInfo& info = RequireCodePage(codePage);
  if (info.MaxCharSize == 1) {
    const TSbcsTable& table = SbcsTable(info);
    const uint8_t* map = upper ? table.Upper : table.Lower;
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(map[static_cast<uint8_t>(c)]);
    return out;
  }
  std::u16string wide = zkAnsiToWide(bytes, info.CodePage);
  for (char16_t& c : wide)
    if (!U16_IS_SURROGATE(c)) c = static_cast<char16_t>(upper ? u_toupper(c) : u_tolower(c));
  return zkWideToAnsi(wide, info.CodePage);
}

}  // namespace

std::string zkAnsiUpperCase(std::string_view bytes, int codePage) { return AnsiCaseMap(bytes, codePage, true); }

std::string zkAnsiLowerCase(std::string_view bytes, int codePage) { return AnsiCaseMap(bytes, codePage, false); }

std::u16string zkFoldStringW(uint32_t flags, std::u16string_view text) {
  const uint32_t valid = MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;
  if (flags == 0 || (flags & ~valid) || ((flags & MAP_PRECOMPOSED) && (flags & MAP_COMPOSITE)) ||
      ((flags & MAP_EXPAND_LIGATURES) && (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE))))
    RaiseLanguageError(EINVAL, zkFormat("Invalid folding flags $%x", flags));
  std::u16string s(text);
  if (flags & MAP_FOLDDIGITS) {
    for (char16_t& c : s)
      if (c > 0x7F && u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
        c = static_cast<char16_t>(u'0' + u_charDigitValue(c));
  }
  if (flags & MAP_FOLDCZONE) s = NormalizeRuns(s, Nfkc(), [](char16_t c) { return c >= 0xF900 && c <= 0xFFEF; });
  if (flags & MAP_EXPAND_LIGATURES) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
      switch (c) {
        case 0x00C6: out += u"AE"; break;
        case 0x00E6: out += u"ae"; break;
        case 0x0152: out += u"OE"; break;
        case 0x0153: out += u"oe"; break;
        case 0x0132: out += u"IJ"; break;
        case 0x0133: out += u"ij"; break;
        case 0x00DF: out += u"ss"; break;
        case 0xFB00: out += u"ff"; break;
        case 0xFB01: out += u"fi"; break;
        case 0xFB02: out += u"fl"; break;
        case 0xFB03: out += u"ffi"; break;
        case 0xFB04: out += u"ffl"; break;
        case 0xFB05: case 0xFB06: out += u"st"; break;
        default: out += c; break;
      }
    }
    s = std::move(out);
  }
  if (flags & (MAP_PRECOMPOSED | MAP_COMPOSITE)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = (flags & MAP_PRECOMPOSED) ? icu::Normalizer2::getNFCInstance(status)
                                                             : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) RaiseIcuError("Normalizer2::getInstance", status);
    icu::UnicodeString u(false, s.data(), static_cast<int32_t>(s.size()));
    icu::UnicodeString result = norm->normalize(u, status);
    if (U_FAILURE(status)) RaiseIcuError("Normalizer2::normalize", status);
    s = ToU16(result);
  }
  return s;
}

// ---- Format settings --------------------------------------------------------

TzkFormatSettings zkReadLocaleFormatSettings(TzkLCID lcid) {
  const TzkLocaleInfo& info = RequireLocale(lcid);
  TzkFormatSettings fs;
  fs.CodePage = info.AnsiCodePage != 0 ? info.AnsiCodePage : zkGetDefaultCodePage();
  const int cp = fs.CodePage;
  auto ansi = [cp](const std::u16string& s) { return zkWideToAnsi(s, cp); };

  // Gregorian calendar and Latin digits: the run-time formats only those.
  icu::Locale loc = IcuLocaleOf(info);
  UErrorCode status = U_ZERO_ERROR;
  loc.setKeywordValue("calendar", "gregorian", status);
  loc.setKeywordValue("numbers", "latn", status);
  loc.setKeywordValue("collation", nullptr, status);
  if (U_FAILURE(status)) RaiseIcuError("Locale::setKeywordValue", status);

  // Numbers and currency.
  icu::DecimalFormatSymbols symbols(loc, status);
  if (U_FAILURE(status)) RaiseIcuError("DecimalFormatSymbols", status);
  std::u16string decimal = ToU16(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  std::u16string grouping = ToU16(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
  fs.DecimalSeparator = SeparatorChar(decimal, cp, '.');
  fs.ThousandSeparator = SeparatorChar(grouping, cp, fs.DecimalSeparator == ',' ? '.' : ',');
  fs.ListSeparator = fs.DecimalSeparator == ',' ? ';' : ',';
  fs.CurrencyString = ansi(ToU16(symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol)));

  std::unique_ptr<icu::NumberFormat> currency(icu::NumberFormat::createCurrencyInstance(loc, status));
  if (U_FAILURE(status) || !currency) RaiseIcuError("NumberFormat::createCurrencyInstance", status);
  fs.CurrencyDecimals = static_cast<uint8_t>(std::clamp(currency->getMinimumFractionDigits(), 0, 255));
  if (auto* decimalFormat = dynamic_cast<icu::DecimalFormat*>(currency.get())) {
    icu::UnicodeString pattern;
    decimalFormat->toPattern(pattern);
    std::u16string p = ToU16(pattern);
    std::u16string positive = p.substr(0, p.find(u';'));
    size_t sym = positive.find(u'\u00A4');
    size_t digit = positive.find_first_of(u"#0");
    if (sym != std::u16string::npos && digit != std::u16string::npos) {
      bool before = sym < digit;
      bool spaced = false;
      if (before) {
        for (size_t k = sym + 1; k < digit; ++k) spaced |= IsSpaceChar(positive[k]);
      } else {
        size_t lastDigit = positive.find_last_of(u"#0");
        for (size_t k = lastDigit + 1; k < sym; ++k) spaced |= IsSpaceChar(positive[k]);
      }
      fs.CurrencyFormat = static_cast<uint8_t>(before ? (spaced ? 2 : 0) : (spaced ? 3 : 1));
      bool parentheses = p.find(u';') != std::u16string::npos && p.find(u'(', p.find(u';')) != std::u16string::npos;
      // The run-time's negative formats for "-" before the whole amount, or
      // parentheses around it.
      static const uint8_t kMinus[4] = {1, 5, 9, 8};
      static const uint8_t kParen[4] = {0, 4, 14, 15};
      fs.NegCurrFormat = parentheses ? kParen[fs.CurrencyFormat] : kMinus[fs.CurrencyFormat];
    }
  }

  // Dates and times.
  std::unique_ptr<icu::DateFormat> shortDate(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, loc));
  std::unique_ptr<icu::DateFormat> longDate(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, loc));
  std::unique_ptr<icu::DateFormat> shortTime(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, loc));
  std::unique_ptr<icu::DateFormat> longTime(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc));
  if (!shortDate || !longDate || !shortTime || !longTime)
    RaiseLanguageError(EILSEQ, "DateFormat::createInstance failed");
  icu::UnicodeString shortDatePattern = PatternOf(shortDate.get());
  icu::UnicodeString shortTimePattern = PatternOf(shortTime.get());
  char16_t dateSep = FirstSeparator(shortDatePattern, u'/');
  char16_t timeSep = FirstSeparator(shortTimePattern, u':');
  fs.DateSeparator = SeparatorChar(std::u16string(1, dateSep), cp, '/');
  fs.TimeSeparator = SeparatorChar(std::u16string(1, timeSep), cp, ':');
  fs.ShortDateFormat = ansi(ConvertPattern(shortDatePattern, TPatternKind::ShortDate, dateSep));
  fs.LongDateFormat = ansi(ConvertPattern(PatternOf(longDate.get()), TPatternKind::LongDate, dateSep));
  fs.ShortTimeFormat = ansi(ConvertPattern(shortTimePattern, TPatternKind::Time, timeSep));
  fs.LongTimeFormat = ansi(ConvertPattern(PatternOf(longTime.get()), TPatternKind::Time, timeSep));

  icu::DateFormatSymbols dateSymbols(loc, status);
  if (U_FAILURE(status)) RaiseIcuError("DateFormatSymbols", status);
  int32_t count = 0;
  const icu::UnicodeString* names =
      dateSymbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
  for (int i = 0; i < 12 && i < count; ++i) fs.LongMonthNames[i] = ansi(ToU16(names[i]));
  names = dateSymbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
  for (int i = 0; i < 12 && i < count; ++i) fs.ShortMonthNames[i] = ansi(ToU16(names[i]));
  // Weekdays: index 1 is Sunday.
  names = dateSymbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
  for (int i = 0; i < 7 && i + 1 < count; ++i) fs.LongDayNames[i] = ansi(ToU16(names[i + 1]));
  names = dateSymbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
  for (int i = 0; i < 7 && i + 1 < count; ++i) fs.ShortDayNames[i] = ansi(ToU16(names[i + 1]));
  names = dateSymbols.getAmPmStrings(count);
  if (count >= 2) {
    fs.TimeAMString = ansi(ToU16(names[0]));
    fs.TimePMString = ansi(ToU16(names[1]));
  }
  return fs;
}
