// Helpers shared by the character, text, byte-array and BLOB mappers
// (zksdFieldMapperText, zksdFieldMapperParse, zksrFieldMapper). Not part of
// the engine's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zksdFieldMapperText.h"
#include "zksdFmtBcd.h"

namespace zkmap_detail {

// The byte a Boolean target holds for True.
inline constexpr uint8_t kBooleanTrue = 0xFF;

// Text conversions of the language layer with the error action of the
// calling routine: "<className>.<routine>/MultiByteToWideChar" and
// ".../WideCharToMultiByte". `codePage` 0 is the default code page.
std::u16string Decode(std::string_view text, int codePage, std::string_view className, const char* routine);
std::string Encode(std::u16string_view text, int codePage, std::string_view className, const char* routine);
// Encodes into `capacity` bytes at `dest`; false (nothing written) when the
// text needs more room.
bool EncodeBounded(std::u16string_view text, int codePage, uint8_t* dest, size_t capacity, size_t& written,
                   std::string_view className, const char* routine);

// Trailing blanks ($20 / U+0020) removed.
std::string_view TrimRight(std::string_view text) noexcept;
std::u16string_view TrimRight(std::u16string_view text) noexcept;
// At most `count` units, one less when the last would be the first half of
// a surrogate pair.
std::u16string_view CutWide(std::u16string_view text, size_t count) noexcept;
// The bytes of `text` that make whole characters of `codePage` and fit
// `capacity` bytes (single-byte pages: min(size, capacity)).
size_t AnsiCutPoint(std::string_view text, size_t capacity, int codePage);

// UTF-16 units as little-endian bytes, and back.
std::string WideToBytes(std::u16string_view text);
std::u16string BytesToWide(std::string_view bytes);

// Stores a number into a numeric target (Boolean, Byte, Word16, Word32,
// AutoInc, RecRev, Int8, Int16, Int32, Int64, Single, Double, Extended,
// Currency, BCD). A value the target cannot hold gives 10002, or under best
// fit the nearest value the target holds. Integers into Currency and BCD are
// whole units.
[[nodiscard]] TzkErrorCode StoreInteger(const TzkTextFieldFacts& target, int64_t value, bool bestFit, uint8_t* out);
// Floating targets only (Single, Double, Extended); an infinity stands for
// a value beyond every range.
[[nodiscard]] TzkErrorCode StoreFloat(const TzkTextFieldFacts& target, double value, bool bestFit, uint8_t* out);
// Currency and BCD targets: a currency value (BCD targets rescale it to
// their precision and scale).
[[nodiscard]] TzkErrorCode StoreCurrency(const TzkTextFieldFacts& target, Currency value, bool bestFit, uint8_t* out);
// BCD targets: the value rescaled to precision = units and scale = decimals
// (fraction digits beyond the scale are cut; best fit clamps integer
// overflow to the largest value of the precision), stored as currency.
[[nodiscard]] TzkErrorCode StoreBcd(const TzkTextFieldFacts& target, const TBcd& value, bool bestFit, uint8_t* out);

}  // namespace zkmap_detail
