/*
 * Checks the type rules of SQL comparisons and the value set behind duplicate removal. The
 * comparison check is run over all pairs of field types under several session settings and
 * measured against a hand-written matrix, both as a yes/no answer and as an exception with its
 * exact text. Further tests pin the result types of promotion, the choice of the wider column and
 * the type classes. The last two feed values to a distinct set, where Add answers whether a value
 * is new, first without a locale and then with one.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zksdDataDictionary.h"
#include "zksqlDefinitions.h"
#include "zksqlCondExp.h"

namespace {

using V = TzkVariant;

// The session properties of a statement's database, set by the test.
class FakeSessionOptions : public IzkSqlSessionOptions {
 public:
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a std::string for the lookup.
  std::map<std::string, std::string, std::less<>> Properties;
  std::string GetSessionProperty(std::string_view name) const override {
    auto it = Properties.find(name);
    // A property that was not set reads as an empty string, which the type check must treat as
    // switched off.
    return it == Properties.end() ? std::string() : it->second;
  }
};

// Whether a left type (columns) may be compared with a right type (rows):
// y always, n never, s only under NONSTRICTASSIGNMENT, x only under
// EXTENDED_DATETIME_COMPATIBLE. Types in code order.
const char* const kComparable[zkFieldTypeCount] = {
    "ynnyyyyyyynnnnnnnnnnnnnnnnnnnnn",  // Boolean
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // Char
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // WideChar
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Byte
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Word16
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Word32
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Int8
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Int16
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Int32
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Int64
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // AutoInc
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Single
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Double
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Extended
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // Currency
    "nnnnnnnnnnnnnnnyxxnnnnnnnnnnnnn",  // Date
    "nnnnnnnnnnnnnnnxyxnnnnnnnnnnnnn",  // Time
    "nnnnnnnnnnnnnnnxxynnnnnnnnnnnnn",  // DateTime
    "nnnnnnnnnnnnnnnnnnynnnnnnnnnnnn",  // Interval
    "nnnnnnnnnnnnnnnnnnnynyynnnnnnnn",  // Blob
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // BlobMemo
    "nnnnnnnnnnnnnnnnnnnynyynnnnnnnn",  // BlobGraphic
    "nnnnnnnnnnnnnnnnnnnynyynnnnnnnn",  // ByteArray
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // ShortString
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // NullString
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // WideString
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // RecRev
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnynnn",  // Guid
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // BCD
    "nyynnnnnnnnnnnnnnnnnynnyyynnnyn",  // BlobWideMemo
    "snnyyyyyyyyyyyynnnnnnnnnnnynyny",  // FmtBCD
};

// Walks the matrix once per setting, so a changed rule shows up as the exact pair of types that
// moved. The matrix is not symmetric: a Byte on the left goes with a Boolean on the right in any
// setting, but a Boolean on the left with a Byte on the right needs NONSTRICTASSIGNMENT.
TEST(zksqlCondExpTypes, ComparisonTypeCheckOverEveryPair) {
  FakeSessionOptions off, both, nonStrict, wrongText;
  both.Properties["NONSTRICTASSIGNMENT"] = "1";
  both.Properties["EXTENDED_DATETIME_COMPATIBLE"] = "1";
  nonStrict.Properties["NONSTRICTASSIGNMENT"] = "1";
  // Only the exact text "1" switches an option on. "1 " with a trailing space and "true" must both
  // behave as if the property were absent.
  wrongText.Properties["NONSTRICTASSIGNMENT"] = "1 ";
  wrongText.Properties["EXTENDED_DATETIME_COMPATIBLE"] = "true";
  struct Setting {
    // May be null; the check then answers as it does for a session without properties.
    const IzkSqlSessionOptions* options;
    bool nonStrict, extended;
  } settings[] = {{nullptr, false, false}, {&off, false, false}, {&both, true, true},
                  {&nonStrict, true, false}, {&wrongText, false, false}};
  for (const Setting& s : settings)
    for (int right = 0; right < zkFieldTypeCount; ++right)
      for (int left = 0; left < zkFieldTypeCount; ++left) {
        // The row is the right type and the column the left one, the reverse of the argument order
        // below. Swapping the indexes would go unnoticed for symmetric pairs and fail for pairs
        // such as Boolean and Byte.
        const char cell = kComparable[right][left];
        // An 's' or 'x' cell turns into a match only with its own option: Date against Time
        // matches under the both setting, but not under nonStrict.
        const bool expected = cell == 'y' || (cell == 's' && s.nonStrict) || (cell == 'x' && s.extended);
        const auto l = TzkFieldType(left), r = TzkFieldType(right);
        EXPECT_EQ(ComparisonTypesMatch(s.options, l, r), expected)
            << zkFieldTypeEnumName(left) << " vs " << zkFieldTypeEnumName(right);
        if (expected) {
          // The throwing form must agree with ComparisonTypesMatch on each pair, so both are asked
          // in the same pass.
          EXPECT_NO_THROW(CheckComparisonTypes(s.options, l, r, "x"));
        } else {
          try {
            CheckComparisonTypes(s.options, l, r, "a = b");
            // Records the missing exception without leaving the loops, so the remaining pairs are
            // still checked.
            ADD_FAILURE() << "no mismatch";
          } catch (const Exception& e) {
            // The message names the left type first, then the right one, and puts a space after
            // the quoted expression text.
            EXPECT_EQ(e.Message(), "Type mismatch (" + std::string(zkFieldTypeEnumName(left)) + " <> " +
                                       std::string(zkFieldTypeEnumName(right)) + ") when comparing a = b ");
          }
        }
      }
  try {
    // An empty expression text leaves its two surrounding spaces next to each other at the end of
    // the message.
    CheckComparisonTypes(nullptr, zktBoolean, zktBlob, "");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Type mismatch (zktBoolean <> zktBLOB) when comparing  ");
  }
}

TEST(zksqlCondExpTypes, ClassesAndPromotion) {
  // Two equal small integer types still promote to Int64, and Single with Double gives Extended,
  // whereas two Doubles stay Double. Code that assumes that equal types keep their type would be
  // wrong for Byte.
  EXPECT_EQ(PromoteNumericType(zktByte, zktByte), zktInt64);
  EXPECT_EQ(PromoteNumericType(zktSingle, zktDouble), zktExtended);
  EXPECT_EQ(PromoteNumericType(zktCurrency, zktInt32), zktCurrency);
  EXPECT_EQ(PromoteNumericType(zktInt32, zktBCD), zktBCD);
  EXPECT_EQ(PromoteNumericType(zktDouble, zktDouble), zktDouble);
  // The result depends on the order of the operands: Char with ShortString gives NullString, but
  // ShortString with Char stays ShortString. The memo pair below behaves likewise, so callers must
  // not swap the arguments.
  EXPECT_EQ(PromoteStringType(zktChar, zktShortString), zktNullString);
  EXPECT_EQ(PromoteStringType(zktShortString, zktChar), zktShortString);
  EXPECT_EQ(PromoteStringType(zktBlobMemo, zktWideChar), zktWideString);
  EXPECT_EQ(PromoteStringType(zktWideChar, zktBlobMemo), zktBlobWideMemo);
  // When just one side is a string, no string promotion takes place and the left type comes back,
  // here NullString and in the next line Int32.
  EXPECT_EQ(PromoteStringType(zktNullString, zktInt32), zktNullString);
  EXPECT_EQ(PromoteStringType(zktInt32, zktNullString), zktInt32);
  EXPECT_EQ(PromoteTypes(zktInt8, zktInt16), zktInt64);
  // Types of different classes do not promote; the left one is kept.
  EXPECT_EQ(PromoteTypes(zktDate, zktInt16), zktDate);
  // The wider column: the right one only when its type wins.
  TzkSqlFieldDef int32, int64, text, memo;
  int32.Type = zktInt32;
  int64.Type = zktInt64;
  text.Type = zktNullString;
  memo.Type = zktBlobMemo;
  // The function returns a reference to one of its arguments, so the test compares addresses. This
  // shows which column was chosen, not merely which type.
  EXPECT_EQ(&WiderFieldDesc(int32, int64), &int64);  // Int32 with Int64 promotes to Int64
  EXPECT_EQ(&WiderFieldDesc(int64, int32), &int64);
  EXPECT_EQ(&WiderFieldDesc(text, memo), &memo);
  EXPECT_EQ(&WiderFieldDesc(memo, text), &memo);
  // A text and a number have no common wider type, so the left column stays.
  EXPECT_EQ(&WiderFieldDesc(text, int64), &text);
  EXPECT_EQ(&WiderFieldDesc(int32, int32), &int32);
  const int strings[] = {zktChar, zktWideChar, zktBlobMemo, zktShortString, zktNullString, zktWideString,
                         zktBlobWideMemo};
  int count = 0;
  for (int t = 0; t < zkFieldTypeCount; ++t) {
    // Adds 1 for each type that counts as a string. The total of 7, together with the check of the
    // seven listed types, proves that no other type is in the class.
    count += IsStringType(t);
    EXPECT_EQ(IsConcatType(t), IsStringType(t) || t == zktBlob || t == zktBlobGraphic);
    // Integer types must be a subset of the numeric ones; the reverse does not hold, as Currency
    // shows further down.
    EXPECT_TRUE(!IsIntegerType(t) || IsNumericType(t));
    // An addend is a plus operand that is not a date or time type, so the two classes must differ
    // in exactly those types.
    EXPECT_EQ(IsAddendType(t), IsPlusOperandType(t) && !IsDateTimeType(t));
  }
  EXPECT_EQ(count, 7);
  for (int t : strings) EXPECT_TRUE(IsStringType(t));
  for (int t : {zktBoolean, zktInterval, zktBlob, zktBlobGraphic, zktByteArray, zktGuid}) {
    EXPECT_FALSE(IsPlusOperandType(t));
    EXPECT_FALSE(IsAddendType(t));
  }
  EXPECT_TRUE(IsPlusOperandType(zktDate));
  EXPECT_TRUE(IsPlusOperandType(zktChar));
  // Boolean is not numeric although the matrix above lets it be compared with integers; comparing
  // and calculating follow separate rules.
  EXPECT_FALSE(IsNumericType(zktBoolean));
  EXPECT_TRUE(IsNumericType(zktAutoInc) && IsIntegerType(zktRecRev) && !IsIntegerType(zktCurrency));
}

TEST(zksqlCondExpTypes, DistinctSet) {
  // The null locale makes texts compare by code units, so "abc" and "ABC" are two values here.
  TzkSqlUniqueVariantList set(nullptr);
  // Add returns true for a value not seen before and false for a duplicate. NULL counts as one
  // value, unlike in "=", where NULL never matches NULL.
  EXPECT_TRUE(set.Add(V::Null()));
  EXPECT_FALSE(set.Add(V::Null()));
  EXPECT_TRUE(set.Add(V::FromWideString(u"abc")));
  EXPECT_FALSE(set.Add(V::FromWideString(u"abc")));
  EXPECT_TRUE(set.Add(V::FromWideString(u"ABC")));  // code units without a locale
  EXPECT_TRUE(set.Add(V::FromString("x")));
  EXPECT_TRUE(set.Add(V::FromString("y")));
  EXPECT_FALSE(set.Add(V::FromString("x")));
  // A wide text must find the 8-bit one added earlier, so equal texts of both kinds have to land
  // in the same hash chain, not just compare as equal.
  EXPECT_FALSE(set.Add(V::FromWideString(u"x")));  // one text, 8-bit or wide
  EXPECT_TRUE(set.Add(V::FromInteger(1)));
  // Numbers equal in value are one, whatever kinds hold them.
  EXPECT_FALSE(set.Add(V::FromDouble(1.0)));
  EXPECT_FALSE(set.Add(V::FromInt64(1)));
  // Negative numbers need their own check: -1 as Int64, Integer and SmallInt differ in width and
  // must still hash alike.
  EXPECT_TRUE(set.Add(V::FromInt64(-1)));
  EXPECT_FALSE(set.Add(V::FromInteger(-1)));
  EXPECT_FALSE(set.Add(V::FromSmallInt(-1)));
  // Currency keeps four decimals in an integer, so raw 25000 is 25000 / 10000 = 2.5, and the
  // Double 2.5 after it is a duplicate.
  EXPECT_TRUE(set.Add(V::FromCurrency(Currency::FromRaw(25000))));
  EXPECT_FALSE(set.Add(V::FromDouble(2.5)));
  EXPECT_TRUE(set.Add(V::FromByteArray({1, 2})));
  EXPECT_FALSE(set.Add(V::FromByteArray({1, 2})));
  // The length of a byte array is part of the value: a trailing zero byte makes a new one.
  EXPECT_TRUE(set.Add(V::FromByteArray({1, 2, 0})));
  // After Clear, values that were duplicates before must be accepted as new, NULL included.
  set.Clear();
  EXPECT_TRUE(set.Add(V::FromWideString(u"abc")));
  EXPECT_TRUE(set.Add(V::Null()));
  // Thousands of values in 967 chains.
  TzkSqlUniqueVariantList many(nullptr);
  // 20000 values over 967 chains make about 21 per chain on average, so lookups must walk past
  // entries that collide. ASSERT stops at the first failure instead of reporting thousands.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(many.Add(V::FromInteger(i)));
  // Probes 207 values spread over the whole range, from 0 to 19982, and each must be found again.
  for (int i = 0; i < 20000; i += 97) ASSERT_FALSE(many.Add(V::FromInteger(i)));
}

TEST(zksqlCondExpTypes, DistinctSetComparesTextsUnderItsLocale) {
  // Texts equal under the locale are one value, whatever their code units.
  auto width = std::make_unique<TzkLocaleDescriptor>(nullptr);
  // 1041 is Japanese. The descriptor is declared before the set that gets its pointer, so it is
  // destroyed after it.
  width->SetLocale(1041);
  width->SetCompareFlags(NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE);
  TzkSqlUniqueVariantList set(width.get());
  EXPECT_TRUE(set.Add(V::FromWideString(u"abc\u30A2")));
  // Full-width "abc" with a hiragana A against half-width "abc" with a katakana A: both flags set
  // above are needed to make them equal.
  EXPECT_FALSE(set.Add(V::FromWideString(u"\uFF41\uFF42\uFF43\u3042")));
  auto plain = std::make_unique<TzkLocaleDescriptor>(nullptr);
  plain->SetLocale(1033);
  TzkSqlUniqueVariantList accents(plain.get());
  EXPECT_TRUE(accents.Add(V::FromWideString(u"caf\u00E9")));
  // An e followed by a combining acute accent equals the single code unit U+00E9, although the
  // lengths differ (5 units against 4). Hashing raw code units would put them in different chains.
  EXPECT_FALSE(accents.Add(V::FromWideString(u"cafe\u0301")));
  // No flag ignores case here, so the capitals form a new value.
  EXPECT_TRUE(accents.Add(V::FromWideString(u"CAF\u00C9")));
}

}  // namespace
