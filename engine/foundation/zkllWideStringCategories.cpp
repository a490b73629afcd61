// The category table and its records from ICU's character data.
#include "zkllWideStringCategories.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace {

// Number of the highest category bit; FromBytes uses it to find the last byte and the bits in use
// there.
constexpr int kLastCategoryBit = zkCharacterCategoryCount - 1;

// The general category of an ICU category value; -1 for unassigned code
// points, which get no record.
int GeneralCategory(int8_t icuCategory) {
  switch (icuCategory) {
    case U_UPPERCASE_LETTER: return ccLetterUppercase;
    case U_LOWERCASE_LETTER: return ccLetterLowercase;
    case U_TITLECASE_LETTER: return ccLetterTitlecase;
    case U_NON_SPACING_MARK: return ccMarkNonSpacing;
    case U_COMBINING_SPACING_MARK: return ccMarkSpacingCombining;
    case U_ENCLOSING_MARK: return ccMarkEnclosing;
    case U_DECIMAL_DIGIT_NUMBER: return ccNumberDecimalDigit;
    case U_LETTER_NUMBER: return ccNumberLetter;
    case U_OTHER_NUMBER: return ccNumberOther;
    case U_SPACE_SEPARATOR: return ccSeparatorSpace;
    case U_LINE_SEPARATOR: return ccSeparatorLine;
    case U_PARAGRAPH_SEPARATOR: return ccSeparatorParagraph;
    case U_CONTROL_CHAR: return ccOtherControl;
    case U_FORMAT_CHAR: return ccOtherFormat;
    case U_SURROGATE: return ccOtherSurrogate;
    case U_PRIVATE_USE_CHAR: return ccOtherPrivate;
    case U_MODIFIER_LETTER: return ccLetterModifier;
    case U_OTHER_LETTER: return ccLetterOther;
    case U_CONNECTOR_PUNCTUATION: return ccPunctuationConnector;
    case U_DASH_PUNCTUATION: return ccPunctuationDash;
    case U_START_PUNCTUATION: return ccPunctuationOpen;
    case U_END_PUNCTUATION: return ccPunctuationClose;
    case U_INITIAL_PUNCTUATION: return ccPunctuationInitialQuote;
    case U_FINAL_PUNCTUATION: return ccPunctuationFinalQuote;
    case U_OTHER_PUNCTUATION: return ccPunctuationOther;
    case U_MATH_SYMBOL: return ccSymbolMath;
    case U_CURRENCY_SYMBOL: return ccSymbolCurrency;
    case U_MODIFIER_SYMBOL: return ccSymbolModifier;
    case U_OTHER_SYMBOL: return ccSymbolOther;
    default: return -1;
  }
}

// The category of a bidirectional class (see the header for the classes
// without a category of their own); -1 for a class ICU may add later.
int BidiCategory(UCharDirection direction) {
  // The result is added to the general category, so a character can carry two. A line feed is a
  // control character with the block separator class and ends up in both ccOtherControl and
  // ccSeparatorParagraph.
  switch (direction) {
    case U_LEFT_TO_RIGHT: return ccLeftToRight;
    case U_LEFT_TO_RIGHT_EMBEDDING: return ccLeftToRightEmbedding;
    case U_LEFT_TO_RIGHT_OVERRIDE: return ccLeftToRightOverride;
    case U_RIGHT_TO_LEFT: return ccRightToLeft;
    case U_RIGHT_TO_LEFT_ARABIC: return ccRightToLeftArabic;
    case U_RIGHT_TO_LEFT_EMBEDDING: return ccRightToLeftEmbedding;
    case U_RIGHT_TO_LEFT_OVERRIDE: return ccRightToLeftoverride;
    case U_POP_DIRECTIONAL_FORMAT: return ccPopDirectionalFormat;
    case U_EUROPEAN_NUMBER: return ccEuropeanNumber;
    case U_EUROPEAN_NUMBER_SEPARATOR: return ccEuropeanNumberSeparator;
    case U_EUROPEAN_NUMBER_TERMINATOR: return ccEuropeanNumberTerminator;
    case U_ARABIC_NUMBER: return ccArabicNumber;
    case U_COMMON_NUMBER_SEPARATOR: return ccCommonNumberSeparator;
    case U_BOUNDARY_NEUTRAL: return ccBoundaryNeutral;
    case U_SEGMENT_SEPARATOR: return ccSegmentSeparator;
    case U_WHITE_SPACE_NEUTRAL: return ccWhiteSpace;
    case U_OTHER_NEUTRAL: return ccOtherNeutrals;
    case U_BLOCK_SEPARATOR: return ccSeparatorParagraph;
    // This class also covers enclosing marks, which therefore get ccMarkNonSpacing next to their
    // own ccMarkEnclosing.
    case U_DIR_NON_SPACING_MARK: return ccMarkNonSpacing;
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE: return ccOtherNeutrals;
    default: return -1;
  }
}

// The categories ICU gives a code point; empty for an unassigned one.
TzkCharacterCategories IcuCategories(UChar32 c) {
  TzkCharacterCategories set;
  const int general = GeneralCategory(u_charType(c));
  // Stopping here keeps the set wholly empty, although ICU reports a bidirectional class for
  // unassigned code points too. IcuRecords relies on this to skip them.
  if (general < 0) return set;
  set.Include(static_cast<TzkCharacterCategory>(general));
  // Both lookups may name the same category, as for U+2029, where each gives ccSeparatorParagraph;
  // including it twice changes nothing.
  if (int bidi = BidiCategory(u_charDirection(c)); bidi >= 0) set.Include(static_cast<TzkCharacterCategory>(bidi));
  // Only canonical decompositions count: U+00E9 (e with acute) gets ccComposed, while the ligature
  // U+FB01, whose decomposition is a compatibility one, does not.
  if (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_CANONICAL) set.Include(ccComposed);
  set.Include(ccAssigned);
  return set;
}

// The records of the Basic Multilingual Plane: for each category the runs of
// consecutive code points that have it.
std::array<std::vector<TzkCodePointRange>, zkCharacterCategoryCount> IcuRecords() {
  std::array<std::vector<TzkCodePointRange>, zkCharacterCategoryCount> records;
  // The counter is wider than 16 bits so that it can pass 0xFFFF and end the loop. Ascending order
  // is also what makes the run test below sufficient.
  for (int32_t cp = 0; cp <= 0xFFFF; ++cp) {
    const TzkCharacterCategories set = IcuCategories(cp);
    if (set.Empty()) continue;
    for (int c = 0; c < zkCharacterCategoryCount; ++c) {
      if (!set.Contains(static_cast<TzkCharacterCategory>(c))) continue;
      auto& ranges = records[c];
      // A run grows only when its last code point is the direct predecessor. For
      // ccLetterUppercase, U+0041 opens {41, 41}, U+005A leaves it at {41, 5A}, and the next
      // capital, U+00C0, opens a new run. The runs come out sorted and without overlap.
      if (!ranges.empty() && ranges.back().Last == cp - 1)
        ranges.back().Last = cp;
      else
        ranges.push_back({cp, cp});
    }
  }
  return records;
}

}  // namespace

// ---- TzkCharacterCategories ---------------------------------------------------

TzkCharacterCategories TzkCharacterCategories::FromBytes(const uint8_t* bytes) noexcept {
  TzkCharacterCategories set;
  std::copy(bytes, bytes + zkCharacterCategoriesSize, set.Bytes.begin());
  // Clears the bits above the last category, so stray input bits cannot enter the set. If the last
  // category sat at bit 2 of its byte, the mask would be (2 << 2) - 1 = 7, keeping bits 0 to 2; at
  // bit 7 it would be 255 and keep the whole byte.
  set.Bytes[kLastCategoryBit >> 3] &= static_cast<uint8_t>((2u << (kLastCategoryBit & 7)) - 1);
  return set;
}

void TzkCharacterCategories::ToBytes(uint8_t* bytes) const noexcept {
  std::copy(Bytes.begin(), Bytes.end(), bytes);
}

// ---- TzkCharacterCategoryTable --------------------------------------------------

TzkCharacterCategoryTable::TzkCharacterCategoryTable() = default;
TzkCharacterCategoryTable::~TzkCharacterCategoryTable() = default;

// Stores a category in two forms: a bit in the per-character pages, which Categories reads, and
// the list of runs, which Ranges returns. It changes the table without locking, so it belongs to
// the time before the table is shared.
void TzkCharacterCategoryTable::AddRecord(int category, std::vector<TzkCodePointRange> ranges) {
  if (category < 0 || category >= zkCharacterCategoryCount) return;
  const auto cat = static_cast<TzkCharacterCategory>(category);
  const uint8_t byte = static_cast<uint8_t>(category >> 3);
  const uint8_t bit = static_cast<uint8_t>(1u << (category & 7));
  for (const TzkCodePointRange& r : ranges) {
    // Reversed runs and runs wholly outside 0 to 0xFFFF set no bits; the others are clipped, so
    // {-5, 3} marks code points 0 to 3.
    if (r.Last < r.First || r.Last < 0 || r.First > 0xFFFF) continue;
    const int32_t first = std::max<int32_t>(r.First, 0);
    const int32_t last = std::min<int32_t>(r.Last, 0xFFFF);
    for (int32_t cp = first; cp <= last; ++cp) {
      // The high byte selects the page and the low byte the entry. For U+0041 and category 10,
      // that is page 0, entry 0x41, byte 1 and mask 4.
      auto& page = pages_[cp >> 8];
      // Pages are created on first use, so a block of 256 code points without any category costs
      // only a null pointer.
      if (!page) page = std::make_unique<TPage>();
      (*page)[cp & 0xFF].Bytes[byte] |= bit;
    }
  }
  ranges_[cat] = std::move(ranges);
}

// A missing page means that no record touched that block, and the answer is the empty set. The
// 16-bit argument keeps the page index within 0 to 255.
TzkCharacterCategories TzkCharacterCategoryTable::Categories(char16_t c) const noexcept {
  const auto& page = pages_[c >> 8];
  return page ? (*page)[c & 0xFF] : TzkCharacterCategories();
}

const std::vector<TzkCodePointRange>& TzkCharacterCategoryTable::Ranges(TzkCharacterCategory c) const {
  // The function returns a reference, so the empty answer for an out-of-range category needs an
  // object that outlives the call.
  static const std::vector<TzkCodePointRange> kNone;
  return c < zkCharacterCategoryCount ? ranges_[c] : kNone;
}

// ---- The process table ----------------------------------------------------------

const TzkCharacterCategoryTable& zkCharacterCategoryTable() {
  // Built by the first caller; concurrent first callers wait for it.
  static const TzkCharacterCategoryTable* const table = [] {
    auto t = std::make_unique<TzkCharacterCategoryTable>();
    auto records = IcuRecords();
    // Categories without any code point are skipped, so their list of runs stays empty. Moving
    // each list avoids a copy, and `records` is not used afterwards.
    for (int c = 0; c < zkCharacterCategoryCount; ++c)
      if (!records[c].empty()) t->AddRecord(c, std::move(records[c]));
    return t.release();  // lives until the process ends
  }();
  return *table;
}

// The first call from here or from zkCharCategories pays for building the whole table; later calls
// only look up.
bool zkCharInCategories(char16_t c, const TzkCharacterCategories& categories) {
  return zkCharacterCategoryTable().InCategories(c, categories);
}

TzkCharacterCategories zkCharCategories(char16_t c) { return zkCharacterCategoryTable().Categories(c); }
