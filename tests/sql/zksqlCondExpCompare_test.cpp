/*
 * Checks how SQL values are compared, hashed and ordered, along with the helpers such conditions
 * use for locales, time arithmetic, trimming, sorting and upper case. CompareVariants3 gives a
 * three-way answer with a separate code for NULL, from two values, a locale id and flags.
 * CompareValues answers true or false for a relational operator and takes locale descriptors, from
 * which one governing locale is picked, and options for trimming and single precision. Hashing has
 * to agree with equality: values that compare equal must hash alike, and several tests hold the
 * two against each other. The tests share no fixture and build their own descriptors.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zkllDateUtils.h"
#include "zkllVariantOps.h"
#include "zksdDataDictionary.h"
#include "zksqlCondExp.h"

namespace {

using V = TzkVariant;

V W(const char16_t* s) { return V::FromWideString(s); }

// Returns a descriptor without an owner, so the caller's pointer keeps it alive. The comparisons
// get it as a bare pointer and need it to last until they return.
std::unique_ptr<TzkLocaleDescriptor> Locale(TzkLCID lcid, uint32_t flags = 0, bool literal = false) {
  auto d = std::make_unique<TzkLocaleDescriptor>(nullptr);
  d->SetLocale(lcid);
  d->SetCompareFlags(flags);
  d->SetIsLiteralLocale(literal);
  return d;
}

TEST(zksqlCondExpCompare, RelationalOperatorTables) {
  const char* texts[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};
  // Both tables are indexed by operator number. Negation turns an operator into its opposite, so 2
  // (<=) gives 4 (>) and 3 (<) gives 5 (>=); applied twice it returns the operator it started
  // from.
  const int negation[] = {0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
  // The mirror is the operator to use once the operands change sides: a <= b becomes b >= a, so 2
  // gives 5. Equality and inequality mirror to themselves. The pattern and list operators give 0,
  // since their sides cannot be exchanged.
  const int mirror[] = {0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};
  for (int op = 0; op < zkSqlRelOpCount; ++op) {
    EXPECT_EQ(zkSqlRelOpText(op), texts[op]);
    EXPECT_EQ(zkSqlRelOpNegation(TzkSqlRelOp(op)), negation[op]);
    EXPECT_EQ(zkSqlRelOpMirror(TzkSqlRelOp(op)), mirror[op]);
  }
  // One past the last operator gives an empty text.
  EXPECT_EQ(zkSqlRelOpText(11), "");
}

TEST(zksqlCondExpCompare, CompareVariants3EdgeCases) {
  // Numbers of different widths and signs compare by value, not by bits. The long word 3000000000
  // read as a signed 32-bit number would be negative and fall below -1, and the largest unsigned
  // 64-bit value would read as -1. A locale id of 0 orders texts by code unit, so 'B' comes before
  // 'a'; under 1033 it comes after.
  struct Case {
    const char* what;
    V a, b;
    TzkLCID lcid;
    int expected;
  } cases[] = {
      {"null left", V::Null(), V::FromInteger(5), 0, zkCmpNull},
      {"null right", W(u"a"), V::Null(), 0, zkCmpNull},
      {"int64 vs smallint", V::FromInt64(5), V::FromSmallInt(5), 0, zkCmpEqual},
      {"byte 200 vs shortint -1", V::FromByte(200), V::FromShortInt(-1), 0, zkCmpGreater},
      {"longword vs integer -1", V::FromLongWord(3000000000u), V::FromInteger(-1), 0, zkCmpGreater},
      {"integer -1 vs longword", V::FromInteger(-1), V::FromLongWord(3000000000u), 0, zkCmpLess},
      {"code units: B before a", W(u"B"), W(u"a"), 0, zkCmpLess},
      {"locale: a before B", W(u"a"), W(u"B"), 1033, zkCmpLess},
      {"false before true", V::FromBoolean(false), V::FromBoolean(true), 0, zkCmpLess},
      {"double 1.0 vs integer 1", V::FromDouble(1.0), V::FromInteger(1), 0, zkCmpEqual},
      {"single order", V::FromSingle(1.5f), V::FromSingle(2.5f), 0, zkCmpLess},
      {"dates", V::FromDate(2.0), V::FromDate(1.0), 0, zkCmpGreater},
      {"uint64 vs int64", V::FromUInt64(UINT64_MAX), V::FromInt64(1), 0, zkCmpGreater},
      {"currency vs int", V::FromCurrency(Currency::FromRaw(20000)), V::FromInteger(2), 0, zkCmpEqual},
      {"text vs number parsed", W(u"10"), V::FromInteger(9), 0, zkCmpGreater},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVariants3(c.a, c.b, c.lcid, 0), c.expected) << c.what;
  // This variant differs only when both sides are NULL; a single NULL still gives the NULL code,
  // as the next line shows.
  EXPECT_EQ(CompareVariantsNullsEqual(V::Null(), V::Null(), 0, 0), zkCmpEqual);
  EXPECT_EQ(CompareVariantsNullsEqual(V::Null(), V::FromInteger(5), 0, 0), zkCmpNull);
  EXPECT_EQ(CompareWideOrdinal(u"ab", u"abc"), zkCmpLess);
  EXPECT_EQ(CompareWideOrdinal(u"abc", u"ab"), zkCmpGreater);
  // A view with no data pointer counts as an empty text.
  EXPECT_EQ(CompareWideOrdinal(std::u16string_view(), u""), zkCmpEqual);
  // Text compared with a number is parsed first, so text that is no number raises instead of
  // giving an order.
  EXPECT_THROW(CompareVariants3(W(u"x"), V::FromInteger(1), 0, 0), EVariantTypeCastError);
}

// For every locale and flag set: a three-way answer of "equal" exactly when
// the sort keys are equal, and equal texts hash alike.
TEST(zksqlCondExpCompare, CollationMatchesSortKeysAndHashes) {
  // Holds the pairs that the flags fold together: case, full and normal width, hiragana and
  // katakana, and an accented letter as one or two code points. Blank and hyphen are there for the
  // symbol flag.
  const std::u16string alphabet[] = {u"a",      u"A",      u"b",      u"B",      u"\uFF41", u"\uFF21", u"\u3042",
                                     u"\u30A2", u"\u00E9", u"e\u0301", u"e",     u" ",      u"-",      u"\u00DF"};
  const TzkLCID locales[] = {1033, 1031, 1036, 1041};
  const uint32_t flagSets[] = {0,
                               NORM_IGNORECASE,
                               NORM_IGNORECASE | NORM_IGNOREWIDTH,
                               NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH,
                               NORM_IGNORENONSPACE,
                               NORM_IGNORESYMBOLS,
                               NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH};
  std::mt19937 rng(20261212);  // fixed seed: the same pairs on every run
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(0, 3);
  // Joins zero to three entries of the alphabet, so empty texts occur too.
  auto text = [&] {
    std::u16string s;
    for (int n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
    return s;
  };
  int equalPairs = 0;
  for (TzkLCID lcid : locales)
    for (uint32_t flags : flagSets) {
      // The collator must have the same locale and flags as the comparison below, or its sort keys
      // would say nothing about that comparison's answer.
      const TzkCollator& collator = zkGetCollator(lcid, flags);
      for (int i = 0; i < 300; ++i) {
        const std::u16string a = text();
        // Every third pair is a variant of the first text, so that equal pairs occur.
        std::u16string b = text();
        // The random second text is drawn even when it is replaced here, so each round uses the
        // generator in the same way.
        if (i % 3 == 0) {
          b = a;
          // Swaps 'a' for its capital, katakana for hiragana and 'b' for its wide form. The
          // variant equals the original only under flags that ignore these differences, or when
          // the text contains none of the three letters.
          for (auto& ch : b) ch = ch == u'a' ? u'A' : (ch == u'\u30A2' ? u'\u3042' : ch == u'b' ? u'\uFF42' : ch);
        }
        const bool keysEqual = collator.SortKey(a) == collator.SortKey(b);
        const int r = CompareVariants3(V::FromWideString(a), V::FromWideString(b), lcid, flags);
        // Stops at the first mismatch, as a general fault could otherwise be reported for
        // thousands of the 8400 pairs.
        ASSERT_EQ(r == zkCmpEqual, keysEqual) << "locale " << lcid << " flags " << flags;
        if (keysEqual) {
          ++equalPairs;
          std::vector<uint8_t> k1, k2;
          collator.SortKeyInto(a, k1);
          collator.SortKeyInto(b, k2);
          // The keys compared above came from SortKey and these from SortKeyInto, so both ways of
          // making a key have to agree.
          EXPECT_EQ(zkHashSortKey(k1.data(), k1.size()), zkHashSortKey(k2.data(), k2.size()));
        }
      }
    }
  // Guards against an empty success: with hardly any equal pairs the hash check would seldom run.
  EXPECT_GT(equalPairs, 100);
  // Through descriptors: the hash uses the descriptor's locale and flags.
  auto wide = Locale(1041, NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE);
  // Working storage for sort keys, handed in so that it can serve several calls. A null pointer is
  // accepted as well, as the locale 0 check below shows.
  std::vector<uint8_t> buffer;
  EXPECT_EQ(zkHashVariant(W(u"\uFF41\u30A2"), wide.get(), &buffer), zkHashVariant(W(u"a\u3042"), wide.get(), &buffer));
  EXPECT_EQ(CompareVariants3(W(u"\uFF41\u30A2"), W(u"a\u3042"), 1041, wide->GetCompareFlags()), zkCmpEqual);
  // Locale 0: code units, but equal texts still hash alike (default key).
  auto none = Locale(0);
  EXPECT_EQ(zkHashVariant(W(u"abc"), none.get(), nullptr), zkHashVariant(W(u"abc"), nullptr, nullptr));
}

TEST(zksqlCondExpCompare, HashesByKind) {
  const auto hash = [](const V& v) { return zkHashVariant(v, nullptr, nullptr); };
  EXPECT_EQ(hash(V::FromByte(200)), 200u);
  // The high half is 1 and the low half 2, and both go into the result 3. A hash of the low half
  // alone would give 2.
  EXPECT_EQ(hash(V::FromInt64(0x100000002LL)), 3u);
  EXPECT_EQ(hash(V::Null()), 0u);
  // Values zkVarEqual finds equal hash alike, whatever kinds hold them.
  const std::vector<std::vector<V>> equal = {
      {V::FromSmallInt(-1), V::FromShortInt(-1), V::FromInteger(-1), V::FromInt64(-1), V::FromDouble(-1.0),
       V::FromSingle(-1.0f), V::FromCurrency(Currency::FromRaw(-10000)), V::FromDate(-1.0)},
      {V::FromBoolean(true), V::FromByte(1), V::FromWord(1), V::FromLongWord(1), V::FromUInt64(1), V::FromDouble(1.0)},
      {V::FromInt64(0), V::FromDouble(-0.0), V::FromBoolean(false), V::FromCurrency(Currency::FromRaw(0))},
      {V::FromInt64(1LL << 62), V::FromDouble(0x1p62)},
      {V::FromUInt64(1ULL << 63), V::FromDouble(0x1p63)},
      {V::FromDouble(1.5), V::FromSingle(1.5f), V::FromCurrency(Currency::FromRaw(15000))},
      {V::FromDouble(-0.25), V::FromCurrency(Currency::FromRaw(-2500))},
      {V::FromString("abc"), V::FromWideString(u"abc")},
  };
  // Each group holds one value in several kinds, and its first entry is the reference. Currency
  // raw -10000 is -1, and a negative zero must hash like zero although its bits differ. The large
  // powers of two are exact as doubles, so they must hash like their integer forms.
  for (const std::vector<V>& values : equal)
    for (const V& v : values) {
      // Checks the premise first: only values that compare equal are required to hash alike.
      ASSERT_TRUE(zkVarEqual(values.front(), v)) << values.front().AsAnsiString() << " " << v.AsAnsiString();
      EXPECT_EQ(hash(values.front()), hash(v)) << values.front().AsAnsiString() << " " << v.AsAnsiString();
    }
  EXPECT_NE(hash(V::FromDouble(1.5)), hash(V::FromDouble(2.5)));
  EXPECT_NE(hash(V::FromString("abc")), hash(V::FromString("abd")));
  const uint8_t key[] = {1, 2, 0x80};
  // Each step shifts the hash left by one bit and combines the next byte by exclusive or: 1, then
  // 2 ^ 2 = 0, then 0x80.
  EXPECT_EQ(zkHashSortKey(key, 3), ((1u << 2) ^ (2u << 1)) ^ 0x80u);
  EXPECT_EQ(zkHashSortKey(nullptr, 0), 0u);
  // A sort key ends at its first zero byte: what follows is not hashed.
  const uint8_t inner[] = {1, 2, 0, 0x80, 7};
  // The first two bytes hash to 0. Carrying on past the zero byte by the same rule would give
  // 0x107, so the two sides would differ.
  EXPECT_EQ(zkHashSortKey(inner, 5), zkHashSortKey(key, 2));
  const uint8_t leading[] = {0, 9};
  EXPECT_EQ(zkHashSortKey(leading, 2), 0u);
  // Byte arrays by their bytes, NULs included.
  EXPECT_EQ(zkHashVariant(V::FromByteArray({0x61, 0, 0x62}), nullptr, nullptr),
            zkHashVariant(V::FromByteArray({0x61, 0, 0x62}), nullptr, nullptr));
  // The stop at a zero byte holds for sort keys only. If it applied here, everything after the
  // first byte of the left array would be lost, and leaving out the zero would make both arrays
  // the same.
  EXPECT_NE(zkHashVariant(V::FromByteArray({0x61, 0, 0x62}), nullptr, nullptr),
            zkHashVariant(V::FromByteArray({0x61, 0x62}), nullptr, nullptr));
  // A long text's key is not truncated: texts differing at the end differ.
  const std::u16string longA(5000, u'x');
  // Far too small on purpose: the key of a text of 5001 characters must make the buffer grow and
  // not be cut to eight bytes.
  std::vector<uint8_t> buffer(8);
  EXPECT_NE(zkHashWideText(longA + u"a", nullptr, &buffer), zkHashWideText(longA + u"b", nullptr, &buffer));
}

struct CompareCase {
  const char* what;
  TzkSqlRelOp op;
  V a, b;
  bool expected;
};

// Compares without locales, so texts go by code unit, and applies the same options to each row.
void RunCompareCases(const std::vector<CompareCase>& cases, const TzkSqlCompareOptions& options = {}) {
  for (const CompareCase& c : cases)
    EXPECT_EQ(CompareValues(c.op, c.a, c.b, nullptr, nullptr, options), c.expected) << c.what;
}

TEST(zksqlCondExpCompare, CompareValuesEdgeCases) {
  // One millisecond as a fraction of a day, the unit of a TDateTime.
  const double ms = 1.0 / 86400000.0;
  // NULL makes both = and <> false, so negating the operator is not the same as negating the
  // result. Doubles compare with a small tolerance: 0.1 + 0.2 is not exactly 0.3 in binary but
  // counts as equal, while 1.0000001 stays apart from 1. Dates half a millisecond apart are equal,
  // two milliseconds apart they are not. Booleans compare as 0 and 1, so TRUE is not equal to 2.
  RunCompareCases({
      {"NULL = NULL", roEqual, V::Null(), V::Null(), false},
      {"NULL <> 1", roNotEqual, V::Null(), V::FromInteger(1), false},
      {"0.1 + 0.2 = 0.3", roEqual, V::FromDouble(0.1 + 0.2), V::FromDouble(0.3), true},
      {"1.0 = 1.0000001", roEqual, V::FromDouble(1.0), V::FromDouble(1.0000001), false},
      {"0.5 ms apart", roEqual, V::FromDate(45000.5), V::FromDate(45000.5 + 0.5 * ms), true},
      {"2 ms apart", roEqual, V::FromDate(45000.5), V::FromDate(45000.5 + 2 * ms), false},
      {"TRUE = 1", roEqual, V::FromBoolean(true), V::FromInteger(1), true},
      {"TRUE = 2", roEqual, V::FromBoolean(true), V::FromInteger(2), false},
      {"TRUE <> 1", roNotEqual, V::FromBoolean(true), V::FromInteger(1), false},
      {"FALSE = 5 (Int32)", roEqual, V::FromBoolean(false), V::FromInteger(5), false},
      {"FALSE = 5 (Int64)", roEqual, V::FromBoolean(false), V::FromInt64(5), false},
      {"5 = FALSE (Int64)", roEqual, V::FromInt64(5), V::FromBoolean(false), false},
      {"FALSE <> 5 (Int32)", roNotEqual, V::FromBoolean(false), V::FromInteger(5), true},
      {"FALSE = 0 (Byte)", roEqual, V::FromBoolean(false), V::FromByte(0), true},
      {"TRUE = 1 (Int64)", roEqual, V::FromBoolean(true), V::FromInt64(1), true},
      {"TRUE > 0", roGreater, V::FromBoolean(true), V::FromInteger(0), true},
      {"currency equal", roEqual, V::FromCurrency(Currency::FromRaw(1)), V::FromCurrency(Currency::FromRaw(1)), true},
      {"currency unequal", roNotEqual, V::FromCurrency(Currency::FromRaw(1)), V::FromCurrency(Currency::FromRaw(2)),
       true},
      {"'abc  ' = 'abc' untrimmed", roEqual, W(u"abc  "), W(u"abc"), false},
      {"1 < 2", roLess, V::FromInteger(1), V::FromInteger(2), true},
      {"2 <= 2", roLessEqual, V::FromInt64(2), V::FromSmallInt(2), true},
      {"3 >= 4", roGreaterEqual, V::FromInteger(3), V::FromInteger(4), false},
  });
  TzkSqlCompareOptions trimLeft;
  // "Left" means the left operand, not the left end of the text: it loses its trailing blanks,
  // while the right operand keeps its own, so exchanging the two values changes the answer.
  trimLeft.TrimLeft = true;
  EXPECT_TRUE(CompareValues(roEqual, W(u"abc  "), W(u"abc"), nullptr, nullptr, trimLeft));
  EXPECT_FALSE(CompareValues(roEqual, W(u"abc"), W(u"abc  "), nullptr, nullptr, trimLeft));
  // Only code 32 is trimmed.
  EXPECT_FALSE(CompareValues(roEqual, W(u"abc\t"), W(u"abc"), nullptr, nullptr, trimLeft));
  // Trimmed text against a number.
  EXPECT_TRUE(CompareValues(roEqual, W(u"12  "), V::FromInteger(12), nullptr, nullptr, trimLeft));
  // An operator that compares nothing is a caller's mistake and raises an assertion instead of
  // returning false.
  EXPECT_THROW(CompareValues(roNone, V::FromInteger(1), V::FromInteger(1), nullptr, nullptr), EAssertionFailed);
}

// Equality looks at the bytes alone, zero bytes included. Ordering asks the collation first and
// uses the bytes only to break a tie: 'b' is not greater than 'C' although its byte is, while
// X'610062' comes before X'6162' because 0x00 is below 0x62 in second place.
TEST(zksqlCondExpCompare, ByteArraysCompareByBytesAndOrderByCollation) {
  RunCompareCases({
      {"X'610062' = X'6162'", roEqual, V::FromByteArray({0x61, 0x00, 0x62}), V::FromByteArray({0x61, 0x62}), false},
      {"X'610062' <> X'6162'", roNotEqual, V::FromByteArray({0x61, 0x00, 0x62}), V::FromByteArray({0x61, 0x62}), true},
      {"X'01' = X'02'", roEqual, V::FromByteArray({0x01}), V::FromByteArray({0x02}), false},
      {"X'01' < X'02' (tie broken by bytes)", roLess, V::FromByteArray({0x01}), V::FromByteArray({0x02}), true},
      {"X'610062' < X'6162' (tie broken by bytes)", roLess, V::FromByteArray({0x61, 0x00, 0x62}),
       V::FromByteArray({0x61, 0x62}), true},
      {"equal bytes", roEqual, V::FromByteArray({1, 2, 3}), V::FromByteArray({1, 2, 3}), true},
      {"collation before bytes: 'b' > 'C'", roGreater, V::FromByteArray({'b'}), V::FromByteArray({'C'}), false},
      {"bytes against text", roEqual, V::FromByteArray({'a', 'b'}), V::FromString("ab"), true},
      {"NULL against bytes", roEqual, V::Null(), V::FromByteArray({1}), false},
  });
}

TEST(zksqlCondExpCompare, LocalesOfAComparison) {
  auto ci = Locale(1033);
  auto de = Locale(1031);
  auto literal = Locale(1031, 0, true);
  auto width = Locale(1041, NORM_IGNOREWIDTH);
  // Incompatible locales raise unless skipped; the literal locale gives way.
  try {
    CompareValues(roEqual, W(u"a"), W(u"a"), ci.get(), de.get());
    // Reached only when the comparison did not raise.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Incompatible locale information in comparison");
  }
  TzkSqlCompareOptions skip;
  skip.SkipLocaleCheck = true;
  EXPECT_TRUE(CompareValues(roEqual, W(u"a"), W(u"a"), ci.get(), de.get(), skip));
  EXPECT_TRUE(LocalesCompatible(ci.get(), literal.get()));
  EXPECT_TRUE(LocalesCompatible(nullptr, de.get()));
  // Both have the locale 1041 and differ in their flags alone, so flags count towards
  // compatibility. The unnamed descriptor lives until the end of the statement, long enough for
  // the call.
  EXPECT_FALSE(LocalesCompatible(width.get(), Locale(1041).get()));
  // Under a locale texts order by it; without one by code unit.
  EXPECT_TRUE(CompareValues(roLess, W(u"a"), W(u"B"), ci.get(), nullptr));
  EXPECT_FALSE(CompareValues(roLess, W(u"a"), W(u"B"), nullptr, nullptr));
  // The literal locale never governs when another is present.
  TzkLCID lcid = -1;
  // The starting values are none of the expected results, so a function that left its outputs
  // untouched would be noticed.
  uint32_t flags = 1;
  LocaleCompareParams(literal.get(), width.get(), lcid, flags);
  EXPECT_EQ(lcid, 1041);
  EXPECT_EQ(flags, NORM_IGNOREWIDTH);
  // With no other locale present, the literal one does govern.
  LocaleCompareParams(literal.get(), nullptr, lcid, flags);
  EXPECT_EQ(lcid, 1031);
  LocaleCompareParams(nullptr, nullptr, lcid, flags);
  EXPECT_EQ(lcid, 0);
  EXPECT_EQ(flags, 0u);
  const TzkLocaleDescriptor* governing = nullptr;
  EXPECT_TRUE(PickLocale(literal.get(), width.get(), governing));
  EXPECT_EQ(governing, width.get());
  EXPECT_TRUE(PickLocale(ci.get(), literal.get(), governing));
  EXPECT_EQ(governing, ci.get());
  // For an incompatible pair only the refusal counts; the output is not examined.
  EXPECT_FALSE(PickLocale(ci.get(), de.get(), governing));
  // The wide letter equals the plain one only because the second descriptor governs with its width
  // flag; the literal locale has no such flag.
  EXPECT_TRUE(CompareValues(roEqual, W(u"\uFF41"), W(u"a"), literal.get(), width.get()));
  // The literal mark is neither streamed nor part of the equality.
  EXPECT_TRUE(de->IsEqual(*literal));
}

TEST(zksqlCondExpCompare, SinglePrecisionOperands) {
  // 92.15 has no exact binary form, and the nearest single lies further off than the nearest
  // double. Widened for comparison, the two therefore differ.
  const V single = V::FromSingle(92.15f);
  const V literal = V::FromDouble(92.15);
  // With this flag both sides are brought to single precision first. A value such as 1e300 does
  // not fit a single; converting it would make two different large numbers the same infinity,
  // which is why such values are left alone.
  TzkSqlCompareOptions singleFlag;
  singleFlag.SinglePrecision = true;
  // Without the flag the single value never equals its literal.
  EXPECT_FALSE(CompareValues(roEqual, single, literal, nullptr, nullptr));
  EXPECT_TRUE(CompareValues(roEqual, single, literal, nullptr, nullptr, singleFlag));
  EXPECT_TRUE(CompareValues(roEqual, literal, single, nullptr, nullptr, singleFlag));
  // Since the two now count as equal, "less" must be false and "less or equal" true; all operators
  // have to use the same rounding.
  EXPECT_FALSE(CompareValues(roLess, single, literal, nullptr, nullptr, singleFlag));
  EXPECT_TRUE(CompareValues(roLessEqual, single, literal, nullptr, nullptr, singleFlag));
  EXPECT_FALSE(CompareValues(roNotEqual, single, literal, nullptr, nullptr, singleFlag));
  // The rounding does not blur neighbouring values: 92.15 and 92.16 are still distinct as singles.
  EXPECT_TRUE(CompareValues(roLess, single, V::FromDouble(92.16), nullptr, nullptr, singleFlag));
  // Values beyond the single range stay as they are.
  EXPECT_FALSE(CompareValues(roEqual, V::FromDouble(1e300), V::FromDouble(1e300 * (1 + 1e-15)), nullptr, nullptr,
                             singleFlag));
}

TEST(zksqlCondExpCompare, TimeParts) {
  // Day and time are joined by a function because plain addition fails for negative days, where
  // the time fraction counts away from zero: day -5 at 01:00 is about -5.04. Two hours earlier is
  // day -6 at 23:00, but subtracting the fraction directly would land on day -5 at 03:00.
  auto at = [](int day, int h, int m, int s, int ms = 0) { return zkComposeDateTime(day, zkEncodeTime(h, m, s, ms)); };
  struct Case {
    const char* what;
    TDateTime x;
    int h, m, s;
    TDateTime expected;
  } cases[] = {
      {"23:59:30 + 45 s", at(45000, 23, 59, 30), 0, 0, 45, at(45001, 0, 0, 15)},
      {"00:30 - 2 h", at(45000, 0, 30, 0), -2, 0, 0, at(44999, 22, 30, 0)},
      {"100000 s", at(45000, 0, 0, 0), 0, 0, 100000, at(45001, 3, 46, 40)},
      {"milliseconds kept", at(45000, 10, 0, 0, 250), 1, 90, -30, at(45000, 12, 29, 30, 250)},
      {"-49 h", at(45000, 1, 0, 0), -49, 0, 0, at(44998, 0, 0, 0)},
      {"before 1899", at(-5, 1, 0, 0), -2, 0, 0, at(-6, 23, 0, 0)},
  };
  // Parts may exceed their usual range, be negative and have mixed signs. 100000 seconds are one
  // day plus 13600 seconds, that is 3:46:40, and 1 hour, 90 minutes and -30 seconds add 2:29:30.
  // The tolerance of 1e-9 day is below a tenth of a millisecond.
  for (const Case& c : cases) EXPECT_NEAR(AddTimeParts(c.x, c.h, c.m, c.s), c.expected, 1e-9) << c.what;
  // A result past the largest date raises instead of giving a date that cannot be represented.
  EXPECT_THROW(AddTimeParts(zkMaxDateTime, 24, 0, 0), EConvertError);
}

TEST(zksqlCondExpCompare, TrimAndSort) {
  EXPECT_EQ(TrimTrailingBlanks(u"ab  "), u"ab");
  EXPECT_EQ(TrimTrailingBlanks(u"  "), u"");
  // A no-break space is not a blank here and stays.
  EXPECT_EQ(TrimTrailingBlanks(u"a\u00A0"), u"a\u00A0");
  std::vector<double> a = {5, 3, 9, 1, 7, 3, -2};
  // Both bounds are indices and inclusive. Positions 1 to 5 hold 3, 9, 1, 7, 3 and are sorted,
  // while the 5 in front and the -2 behind stay where they are.
  QuickSortDoubles(a, 1, 5);
  EXPECT_EQ(a, (std::vector<double>{5, 1, 3, 3, 7, 9, -2}));
  QuickSortDoubles(a, 0, 6);
  EXPECT_EQ(a, (std::vector<double>{-2, 1, 3, 3, 5, 7, 9}));
}

TEST(zksqlCondExpCompare, LocaleUpperCase) {
  // The upper-case transformer of the locale (2048 without one): one
  // character for one, as LIKE needs to keep positions.
  std::u16string out;
  // The sharp s has to stay as it is, since its usual capital form SS would add a character and
  // shift the positions after it.
  LocaleUpperCase(out, u"abc \u00E9\u00DF", nullptr);
  EXPECT_EQ(out, u"ABC \u00C9\u00DF");
  auto de = Locale(1031);
  // `out` still holds the earlier result, so this also shows that the text is replaced, not
  // appended to.
  LocaleUpperCase(out, u"\u00FCber", de.get());
  EXPECT_EQ(out, u"\u00DCBER");
}

}  // namespace
