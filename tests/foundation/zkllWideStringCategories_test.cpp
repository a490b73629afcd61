/*
 * Checks how characters are assigned to category sets, from the stored bits of a set up to the
 * table of code point ranges behind the lookups. A character can belong to several categories at
 * once, for instance a general category, a bidi class and ccAssigned, so membership means that two
 * sets overlap. Some tests query the one table shared by the process, and the last fills a private
 * table by hand to show the entry rules without Unicode data.
 */
#include "zkllWideStringCategories.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CharacterCategories, SetLayoutAndStoredForm) {
  TzkCharacterCategories set{ccLetterUppercase, ccSeparatorSpace, ccAssigned};
  // Category numbers run from 0 to 54, so 55 bits need seven bytes and leave the top bit of the
  // last byte unused.
  uint8_t bytes[7];
  set.ToBytes(bytes);
  // Bit n mod 8 of byte n div 8: 0 -> byte 0 bit 0, 9 -> byte 1 bit 1,
  // 54 -> byte 6 bit 6.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), (std::vector<uint8_t>{0x01, 0x02, 0, 0, 0, 0, 0x40}));
  EXPECT_EQ(TzkCharacterCategories::FromBytes(bytes), set);
  // The bit above the last category names nothing and is dropped.
  const uint8_t stray[7] = {0, 0, 0, 0, 0, 0, 0xC0};
  // 0xC0 sets bits 54 and 55. Only 54, ccAssigned, survives, so sets read from stored bytes can be
  // compared directly.
  EXPECT_EQ(TzkCharacterCategories::FromBytes(stray), TzkCharacterCategories{ccAssigned});

  EXPECT_TRUE(set.Contains(ccSeparatorSpace));
  EXPECT_FALSE(set.Contains(ccSeparatorLine));
  set.Exclude(ccSeparatorSpace);
  EXPECT_FALSE(set.Contains(ccSeparatorSpace));
  // One shared category is enough: ccWhiteSpace is missing from the set, but ccAssigned is in
  // both.
  EXPECT_TRUE(set.Intersects(TzkCharacterCategories{ccAssigned, ccWhiteSpace}));
  EXPECT_FALSE(set.Intersects(TzkCharacterCategories{ccWhiteSpace}));
  EXPECT_TRUE(TzkCharacterCategories().Empty());
}

TEST(CharacterCategories, CategoriesOfCharacters) {
  using C = TzkCharacterCategories;
  // Each row gives the complete set for its character, not a sample, so one category too many
  // fails just like one too few.
  struct {
    char16_t c;
    C expected;
  } cases[] = {
      {u'A', C{ccLetterUppercase, ccLeftToRight, ccAssigned}},
      {u' ', C{ccSeparatorSpace, ccWhiteSpace, ccAssigned}},
      {u'\n', C{ccOtherControl, ccSeparatorParagraph, ccAssigned}},  // bidi class B
      {u'\r', C{ccOtherControl, ccSeparatorParagraph, ccAssigned}},
      {u'\t', C{ccOtherControl, ccSegmentSeparator, ccAssigned}},
      {u'\u0300', C{ccMarkNonSpacing, ccAssigned}},  // bidi class NSM
      {u'\u05D0', C{ccLetterOther, ccRightToLeft, ccAssigned}},
      {u'\u0627', C{ccLetterOther, ccRightToLeftArabic, ccAssigned}},
      {u'\u00C0', C{ccLetterUppercase, ccLeftToRight, ccComposed, ccAssigned}},
      {u'7', C{ccNumberDecimalDigit, ccEuropeanNumber, ccAssigned}},
      {u'\u0661', C{ccNumberDecimalDigit, ccArabicNumber, ccAssigned}},
      {u'\u2029', C{ccSeparatorParagraph, ccAssigned}},
      {u'\u2028', C{ccSeparatorLine, ccWhiteSpace, ccAssigned}},
      {u'\u2066', C{ccOtherFormat, ccOtherNeutrals, ccAssigned}},  // LRI
      {u'\u202A', C{ccOtherFormat, ccLeftToRightEmbedding, ccAssigned}},
      {u'(', C{ccPunctuationOpen, ccOtherNeutrals, ccAssigned}},
      {u'$', C{ccSymbolCurrency, ccEuropeanNumberTerminator, ccAssigned}},
      {u'\u0378', C{}},  // unassigned
      {u'\uFFFF', C{}},  // noncharacter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zkCharCategories(c.c).Bytes, c.expected.Bytes) << std::hex << static_cast<int>(c.c);
    // A set overlaps itself unless it is empty, so the answer must be true for each assigned
    // character and false for the two rows with an empty set.
    EXPECT_EQ(zkCharInCategories(c.c, c.expected), !c.expected.Empty()) << std::hex << static_cast<int>(c.c);
  }
}

TEST(CharacterCategories, UnassignedBelongsToNoCategory) {
  TzkCharacterCategories all;
  // The full set includes ccOtherUnassigned, yet an unassigned character still matches nothing in
  // it.
  for (int c = 0; c < zkCharacterCategoryCount; ++c) all.Include(static_cast<TzkCharacterCategory>(c));
  EXPECT_FALSE(zkCharInCategories(u'\u0378', all));
  EXPECT_TRUE(zkCharInCategories(u'A', all));
  EXPECT_FALSE(zkCharInCategories(u'A', TzkCharacterCategories{ccLetterLowercase, ccRightToLeft}));
  EXPECT_TRUE(zkCharInCategories(u'\n', TzkCharacterCategories{ccSeparatorSpace, ccSeparatorParagraph}));
}

TEST(CharacterCategories, RecordsOfTheProcessTable) {
  const TzkCharacterCategoryTable& table = zkCharacterCategoryTable();
  const auto& upper = table.Ranges(ccLetterUppercase);
  // The two records are indexed next, so a shorter list has to stop the test here.
  ASSERT_GE(upper.size(), 2u);
  EXPECT_EQ(upper[0], (TzkCodePointRange{65, 90}));
  // 192 to 214 is the run from U+00C0 to U+00D6; it ends there because U+00D7 is the
  // multiplication sign, not a letter.
  EXPECT_EQ(upper[1], (TzkCodePointRange{192, 214}));
  // These categories exist as numbers but have no ranges in the process table, so no character is
  // ever reported in them.
  for (TzkCharacterCategory none : {ccOtherUnassigned, ccNonBreaking, ccSymmetric, ccHexDigit, ccQuotationMark,
                                    ccMirroring, ccSpaceOther})
    EXPECT_TRUE(table.Ranges(none).empty()) << static_cast<int>(none);
  const auto& paragraph = table.Ranges(ccSeparatorParagraph);
  ASSERT_GE(paragraph.size(), 2u);
  EXPECT_EQ(paragraph[0], (TzkCodePointRange{10, 10}));
  EXPECT_EQ(paragraph[1], (TzkCodePointRange{13, 13}));
  for (int c = 0; c < zkCharacterCategoryCount; ++c)
    for (const TzkCodePointRange& r : table.Ranges(static_cast<TzkCharacterCategory>(c)))
      EXPECT_LE(r.Last, 0xFFFF);
  // Equal addresses show that repeated calls hand out the same table instead of building another.
  EXPECT_EQ(&table, &zkCharacterCategoryTable());
}

TEST(CharacterCategories, TableEntersRecordsByTheRules) {
  TzkCharacterCategoryTable table;
  // The four ranges are a normal one, one with its ends reversed, one that crosses 0xFFFF and one
  // wholly above it.
  table.AddRecord(ccLetterUppercase, {{0x41, 0x43}, {0x50, 0x4F}, {0xFFFE, 0x10005}, {0x20000, 0x20010}});
  table.AddRecord(ccAssigned, {{0x42, 0x42}});
  table.AddRecord(55, {{0x44, 0x44}});  // no such category
  table.AddRecord(-1, {{0x44, 0x44}});
  EXPECT_EQ(table.Categories(u'A'), TzkCharacterCategories{ccLetterUppercase});
  // A later record adds to what a character already has: B lies in 0x41 to 0x43 and in the second
  // record, so it carries both categories.
  EXPECT_EQ(table.Categories(u'B'), (TzkCharacterCategories{ccLetterUppercase, ccAssigned}));
  EXPECT_TRUE(table.Categories(u'D').Empty());
  // A range whose last point lies below the first is ignored.
  EXPECT_TRUE(table.Categories(u'P').Empty());
  EXPECT_TRUE(table.Categories(u'O').Empty());
  // A range crossing $FFFF is entered up to $FFFF only.
  EXPECT_TRUE(table.InCategories(u'\uFFFF', TzkCharacterCategories{ccLetterUppercase}));
  // The range list is kept as given.
  EXPECT_EQ(table.Ranges(ccLetterUppercase).size(), 4u);
  // A page with no entries was never created and answers False.
  EXPECT_FALSE(table.HasPage(0x12));
  // A page covers the 256 characters that share a high byte, so U+1234 belongs to page 0x12, and
  // the lookup has to cope with its absence.
  EXPECT_FALSE(table.InCategories(u'\u1234', TzkCharacterCategories{ccLetterUppercase, ccAssigned}));
  // Pages 0x00 and 0xFF exist because 0x41 to 0x43 and the kept part 0xFFFE to 0xFFFF fall into
  // them.
  EXPECT_TRUE(table.HasPage(0x00));
  EXPECT_TRUE(table.HasPage(0xFF));
}

}  // namespace
