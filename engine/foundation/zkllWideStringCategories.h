// Unicode character categories: general categories, bidirectional classes
// and a few further properties of each character of the Basic Multilingual
// Plane, and sets of them (the separator sets of full-text token filters).
//
// The table is a list of records, one per category that has any: the
// category and its code-point ranges (first and last, inclusive). Entering a
// record sets the category's bit in the entry of every code point of its
// ranges; entries live in 256 pages by high byte, each created when a code
// point of it is first entered. Code points above $FFFF are not entered;
// ranges whose last point lies below the first are ignored.
//
// The process table is made once, on first use, from ICU's character data
// (thread-safe; read-only afterwards). Its records:
//   0-15, 17-29  the general category of every assigned code point
//   30-46        the bidirectional class; classes without a category of
//                their own: B (paragraph separator) goes to
//                ccSeparatorParagraph (LF, CR and U+2029 share it), NSM to
//                ccMarkNonSpacing, and the isolate controls LRI, RLI, FSI
//                and PDI to ccOtherNeutrals (the surrounding text sees them
//                as neutrals)
//   47           ccComposed: code points with a canonical decomposition
//   54           ccAssigned: every assigned code point
// Categories 16 (ccOtherUnassigned) and 48 to 53 have no record, so an
// unassigned code point belongs to no category at all.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

enum TzkCharacterCategory : uint8_t {
  // General categories.
  ccLetterUppercase,
  ccLetterLowercase,
  ccLetterTitlecase,
  ccMarkNonSpacing,
  ccMarkSpacingCombining,
  ccMarkEnclosing,
  ccNumberDecimalDigit,
  ccNumberLetter,
  ccNumberOther,
  ccSeparatorSpace,
  ccSeparatorLine,
  ccSeparatorParagraph,
  ccOtherControl,
  ccOtherFormat,
  ccOtherSurrogate,
  ccOtherPrivate,
  ccOtherUnassigned,
  ccLetterModifier,
  ccLetterOther,
  ccPunctuationConnector,
  ccPunctuationDash,
  ccPunctuationOpen,
  ccPunctuationClose,
  ccPunctuationInitialQuote,
  ccPunctuationFinalQuote,
  ccPunctuationOther,
  ccSymbolMath,
  ccSymbolCurrency,
  ccSymbolModifier,
  ccSymbolOther,
  // Bidirectional classes.
  ccLeftToRight,
  ccLeftToRightEmbedding,
  ccLeftToRightOverride,
  ccRightToLeft,
  ccRightToLeftArabic,
  ccRightToLeftEmbedding,
  ccRightToLeftoverride,
  ccPopDirectionalFormat,
  ccEuropeanNumber,
  ccEuropeanNumberSeparator,
  ccEuropeanNumberTerminator,
  ccArabicNumber,
  ccCommonNumberSeparator,
  ccBoundaryNeutral,
  ccSegmentSeparator,
  ccWhiteSpace,
  ccOtherNeutrals,
  // Further properties.
  ccComposed,
  ccNonBreaking,
  ccSymmetric,
  ccHexDigit,
  ccQuotationMark,
  ccMirroring,
  ccSpaceOther,
  ccAssigned,
};

inline constexpr int zkCharacterCategoryCount = 55;
inline constexpr int zkCharacterCategoriesSize = 7;  // bytes of a set

// A set of categories: 7 bytes, bit n mod 8 of byte n div 8 for category n.
// These 7 bytes are also its stored form.
struct TzkCharacterCategories {
  std::array<uint8_t, zkCharacterCategoriesSize> Bytes{};

  constexpr TzkCharacterCategories() = default;
  constexpr TzkCharacterCategories(std::initializer_list<TzkCharacterCategory> categories) {
    for (TzkCharacterCategory c : categories) Include(c);
  }

  constexpr bool Contains(TzkCharacterCategory c) const noexcept {
    return c < zkCharacterCategoryCount && ((Bytes[c >> 3] >> (c & 7)) & 1) != 0;
  }
  constexpr void Include(TzkCharacterCategory c) noexcept {
    if (c < zkCharacterCategoryCount) Bytes[c >> 3] = static_cast<uint8_t>(Bytes[c >> 3] | (1u << (c & 7)));
  }
  constexpr void Exclude(TzkCharacterCategory c) noexcept {
    if (c < zkCharacterCategoryCount) Bytes[c >> 3] = static_cast<uint8_t>(Bytes[c >> 3] & ~(1u << (c & 7)));
  }
  constexpr bool Empty() const noexcept {
    for (uint8_t b : Bytes)
      if (b) return false;
    return true;
  }
  // True when the two sets share a category.
  constexpr bool Intersects(const TzkCharacterCategories& other) const noexcept {
    for (int i = 0; i < zkCharacterCategoriesSize; ++i)
      if (Bytes[i] & other.Bytes[i]) return true;
    return false;
  }
  void UnionWith(const TzkCharacterCategories& other) noexcept {
    for (int i = 0; i < zkCharacterCategoriesSize; ++i) Bytes[i] |= other.Bytes[i];
  }

  // The stored form. Reading drops the bits above the last category, which
  // name nothing.
  static TzkCharacterCategories FromBytes(const uint8_t* bytes) noexcept;
  void ToBytes(uint8_t* bytes) const noexcept;

  friend constexpr bool operator==(const TzkCharacterCategories&, const TzkCharacterCategories&) = default;
};

// One range of code points, both ends inclusive.
struct TzkCodePointRange {
  int32_t First;
  int32_t Last;
  friend constexpr bool operator==(const TzkCodePointRange&, const TzkCodePointRange&) = default;
};

// A category table. The process table is zkCharacterCategoryTable(); other
// instances serve tests. Not thread-safe while records are added.
class TzkCharacterCategoryTable {
 public:
  TzkCharacterCategoryTable();
  ~TzkCharacterCategoryTable();
  TzkCharacterCategoryTable(const TzkCharacterCategoryTable&) = delete;
  TzkCharacterCategoryTable& operator=(const TzkCharacterCategoryTable&) = delete;

  // Enters one record: keeps `ranges` as the category's range list and sets
  // the category's bit for every code point of them up to $FFFF. A category
  // number outside 0..54 is ignored.
  void AddRecord(int category, std::vector<TzkCodePointRange> ranges);

  // The categories of a code point; empty when its page has no entries.
  TzkCharacterCategories Categories(char16_t c) const noexcept;
  bool InCategories(char16_t c, const TzkCharacterCategories& categories) const noexcept {
    return Categories(c).Intersects(categories);
  }
  // The range list of a category as its record gave it (empty: no record).
  const std::vector<TzkCodePointRange>& Ranges(TzkCharacterCategory c) const;
  // Whether the page of a high byte has been created.
  bool HasPage(uint8_t highByte) const noexcept { return pages_[highByte] != nullptr; }

 private:
  using TPage = std::array<TzkCharacterCategories, 256>;
  std::array<std::unique_ptr<TPage>, 256> pages_;
  std::array<std::vector<TzkCodePointRange>, zkCharacterCategoryCount> ranges_;
};

// The process table, built from ICU on first use.
const TzkCharacterCategoryTable& zkCharacterCategoryTable();

// True when the character belongs to at least one of the categories.
bool zkCharInCategories(char16_t c, const TzkCharacterCategories& categories);
// The categories of a character.
TzkCharacterCategories zkCharCategories(char16_t c);
