// Small routines used throughout the engine: three-way compares of scalars,
// strings and byte buffers, minimum and maximum, bit arrays, the ELF hash,
// the rules for object and file names, handle helpers, the memory status, the
// default code page, the known locales and code pages with their names, and
// the cache of locale format settings.
//
// The comparisons, bit operations and name checks never raise. The locale
// and code-page lists and the format-settings cache are built on first use
// and safe to use from any thread; everything else keeps no state.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zkllBde.h"
#include "zkllDateUtils.h"
#include "zkllException.h"
#include "zkllLanguage.h"

// ---- Three-way comparisons: -1, 0 or 1 ---------------------------------------

namespace zkll_detail {
template <class T>
constexpr int Compare3(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace zkll_detail

constexpr int zkCompareByte(uint8_t a, uint8_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareWord(uint16_t a, uint16_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareDWord(uint32_t a, uint32_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareCardinal(uint32_t a, uint32_t b) noexcept { return zkll_detail::Compare3(a, b); }
inline int zkComparePointer(const void* a, const void* b) noexcept {
  return zkll_detail::Compare3(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
constexpr int zkCompareShortInt(int8_t a, int8_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareSmallInt(int16_t a, int16_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareInteger(int32_t a, int32_t b) noexcept { return zkll_detail::Compare3(a, b); }
constexpr int zkCompareInt64(int64_t a, int64_t b) noexcept { return zkll_detail::Compare3(a, b); }
// The by-reference form, for use as a compare callback.
inline int zkCompareInt64Ref(const int64_t& a, const int64_t& b) noexcept { return zkCompareInt64(a, b); }
// Floating point in one total order: NaN equals NaN and sorts after every
// number (and after +infinity); -0 equals +0.
int zkCompareSingle(float a, float b) noexcept;
int zkCompareDouble(double a, double b) noexcept;

// Two buffers over `length` bytes, as unsigned values; length 0 gives 0.
int zkCompareBytes(const void* a, const void* b, size_t length) noexcept;
// Two length-prefixed strings (a length byte, then the characters): the
// first min(maximum, length a, length b) bytes as unsigned values, then the
// lengths, each capped at `maximum`.
int zkCompareShortString(const void* a, const void* b, int maximum) noexcept;
// The same with a-z folded to A-Z.
int zkCompareShortStringIC(const void* a, const void* b, int maximum) noexcept;
// Locale compare of two 8-bit texts in the system default locale, no flags.
int zkCompareAnsiString(std::string_view a, std::string_view b);
// 0 when `part` occurs in `text` (the empty part occurs in every text), else
// -1. A match test for filters, not an order.
int zkCompareContains(std::string_view text, std::string_view part) noexcept;
// Same length and same bytes.
bool zkSameByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) noexcept;

// ---- Minimum and maximum ---------------------------------------------------

constexpr uint16_t zkMaxWord(uint16_t a, uint16_t b) noexcept { return a > b ? a : b; }
constexpr uint32_t zkMinDWord(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }
constexpr uint32_t zkMaxDWord(uint32_t a, uint32_t b) noexcept { return a > b ? a : b; }
constexpr int32_t zkMinInteger(int32_t a, int32_t b) noexcept { return a < b ? a : b; }
constexpr int32_t zkMaxInteger(int32_t a, int32_t b) noexcept { return a > b ? a : b; }
constexpr int64_t zkMinInt64(int64_t a, int64_t b) noexcept { return a < b ? a : b; }
constexpr int64_t zkMaxInt64(int64_t a, int64_t b) noexcept { return a > b ? a : b; }

// ---- Bit arrays ---------------------------------------------------------------
//
// An array of N bits occupies exactly (N + 7) div 8 bytes; bit n is bit
// (n mod 8) of byte (n div 8), the same bits as bit (n mod 32) of 32-bit
// little-endian word (n div 32). Every operation stays inside those bytes.
// N <= 0 is an empty array; the caller keeps n within 0 .. N-1.

constexpr size_t zkBitArrayBytes(int bitCount) noexcept {
  return bitCount > 0 ? (static_cast<size_t>(bitCount) + 7) / 8 : 0;
}
void zkClearAllBits(void* bits, int bitCount) noexcept;
void zkSetAllBits(void* bits, int bitCount) noexcept;
inline void zkClearBit(void* bits, int n) noexcept {
  static_cast<uint8_t*>(bits)[n >> 3] &= static_cast<uint8_t>(~(1u << (n & 7)));
}
inline void zkSetBit(void* bits, int n) noexcept {
  static_cast<uint8_t*>(bits)[n >> 3] |= static_cast<uint8_t>(1u << (n & 7));
}
inline bool zkTestBit(const void* bits, int n) noexcept {
  return (static_cast<const uint8_t*>(bits)[n >> 3] >> (n & 7)) & 1u;
}
// ORs the (N + 7) div 8 bytes of `source` into `target`.
void zkOrBits(void* target, const void* source, int bitCount) noexcept;
// The index of the first 0 bit below N, or -1. A 0 bit in the unused high
// bits of the last byte does not count.
int zkFindFirstClearBit(const void* bits, int bitCount) noexcept;

// ---- Text and bytes -----------------------------------------------------------

using TzkCharSet = std::bitset<256>;
// The set of the given bytes.
TzkCharSet zkMakeCharSet(std::string_view chars) noexcept;
// Splits at the first byte in `separators`; the separator belongs to neither
// part. Without one, `before` is the whole text and `after` is empty.
void zkSplitAtChars(std::string_view text, const TzkCharSet& separators, std::string& before,
                    std::string& after);
// Widens the first n bytes to 16-bit characters by zero extension.
void zkBytesToWideChars(const char* text, char16_t* target, size_t n) noexcept;
// Exchanges the two bytes of each of n 16-bit values in place (no alignment
// needed).
void zkSwapWordBytes(void* values, size_t n) noexcept;
// The ELF (PJW) hash.
uint32_t zkHashBytes(const void* buffer, size_t length) noexcept;
// The name is not empty and holds none of  " * . / : < > ? \ |
bool zkIsValidFileName(std::string_view name) noexcept;
// The run-time's time stamp of a day number (1 = 0001-01-01) and the
// milliseconds since midnight.
constexpr TTimeStamp zkMakeTimeStamp(int32_t day, int32_t milliseconds) noexcept {
  TTimeStamp stamp;
  stamp.Time = milliseconds;
  stamp.Date = day;
  return stamp;
}
// The 64-bit integer as decimal text, its thousands grouped with the
// separator of the default locale's format settings. Exact for every value.
std::string zkFormatInt64Grouped(int64_t value);

// ---- Object names -------------------------------------------------------------

// Callers pass the code that names the kind of object (zkllBde.h):
// zkErrInvalidName (10068) for names in general, zkErrInvalidTableName,
// zkErrInvalidFieldName, zkErrInvalidIndexName, zkErrInvalidFileExtension and
// zkErrInvalidAliasName.
inline constexpr int zkMaxObjectNameLength = 128;

// Whether a byte may appear in an object name (81 characters: blank, ! # $ %
// & ( ) + - . 0-9 @ A-Z a-z [ ] ^ _ { } ~).
bool zkIsObjectNameChar(char c) noexcept;
// 0 when the name is acceptable; otherwise parks the message for `code` and
// returns `code`. Checks in order, stopping at the first failure: empty
// (unless allowEmpty), a blank first or last, more than 128 characters, each
// character in turn outside the set, a first "$" (unless allowDollar).
[[nodiscard]] TzkErrorCode zkValidateObjectName(std::string_view name, TzkErrorCode code, bool allowEmpty,
                                                bool allowDollar);
// The name cut to 128 characters with each leading blank, each character
// outside the set and each trailing blank replaced by "_".
std::string zkMakeValidObjectName(std::string_view name);

// ---- Handles (file descriptors) -----------------------------------------------
//
// A failing close (or signal) raises the engine's OS-error exception, code
// 11047, action "[unknown]". The exchange is atomic, so two threads closing
// the same variable close the descriptor once.

// Exchanges the variable with -1 and closes the old descriptor unless it was
// 0 or -1.
void zkCloseHandleVar(int& handle);
// The same, exchanging with 0.
void zkCloseHandleVarZero(int& handle);
// For an eventfd: exchanges the variable with 0; unless the old descriptor
// was 0 or -1, signals it (adds 1) and closes it.
void zkSignalAndCloseEvent(int& handle);

// ---- Memory status ------------------------------------------------------------

struct TzkMemoryStatus {
  uint32_t MemoryLoad = 0;  // percent of physical memory in use
  uint64_t TotalPhys = 0;
  uint64_t AvailPhys = 0;
  uint64_t TotalPageFile = 0;  // commit limit: physical memory plus swap
  uint64_t AvailPageFile = 0;
  uint64_t TotalVirtual = 0;  // the process's user address space
  uint64_t AvailVirtual = 0;
  uint64_t AvailExtendedVirtual = 0;  // always 0
};
// Fills the record from /proc/meminfo and /proc/self/status (sysconf when
// those cannot be read). Returns true.
bool zkGlobalMemoryStatus(TzkMemoryStatus& status);

// ---- Default code page, locales and code pages --------------------------------

// The engine's default code page: the language layer's setting (1252 unless
// changed).
inline int zkDefaultCodePage() noexcept { return zkGetDefaultCodePage(); }

struct TzkNamedNumber {
  std::string Name;
  int32_t Number;
};
// Known locales by English name, and known code pages by name, each sorted by
// name (case-insensitive). Built once; never changed afterwards.
const std::vector<TzkNamedNumber>& zkGetLocaleList();
const std::vector<TzkNamedNumber>& zkGetCodePageList();
bool zkIsKnownLocale(TzkLCID lcid);
bool zkIsKnownCodePage(int codePage);
// The number of a listed name (case-insensitive), -1 when absent.
TzkLCID zkLocaleFromName(std::string_view name);
int zkCodePageFromName(std::string_view name);
// The listed name, "<Unknown>" when absent.
std::u16string zkLocaleToName(TzkLCID lcid);
std::u16string zkCodePageToName(int codePage);

// The format settings of a locale (0, 1024 and 2048 mean the default locale;
// an unknown locale gives the default locale's), read once and cached for the
// process's life.
const TzkFormatSettings& zkGetLocaleFormatSettings(TzkLCID lcid);
