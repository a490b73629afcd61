// The comparison rule: a table of decisions, and every positive answer
// checked against the collators themselves over a sample of texts (an
// answer the collators contradict is a wrong index choice).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllLanguage.h"
#include "zksqlComparisonRule.h"
#include "zksqlStartup.h"
#include "zksqlValueCompare.h"

namespace {

using C = TzkSqlCollation;
// The same ids appear in decimal elsewhere in these tests: 0x0409 is 1033 and 0x0407 is 1031.
constexpr TzkLCID kEnglish = 0x0409;
constexpr TzkLCID kGerman = 0x0407;

// Describes one index field. Direction and NULL placement matter to the order checks; the decision
// table varies the collation and leaves these two at their defaults.
TzkSqlKeyFieldIdentity Key(C collation, bool ascending = true, bool nullsLast = false) {
  TzkSqlKeyFieldIdentity key;
  key.Collation = collation;
  key.Ascending = ascending;
  key.NullsLast = nullsLast;
  return key;
}

// Describes the comparison asked of a key. `folded` stands for a condition on UPPER(c) instead of
// the bare column, `trims` for one that ignores blanks the key still contains.
TzkSqlComparisonIdentity Cmp(C collation, bool folded = false, bool trims = false) {
  TzkSqlComparisonIdentity c;
  c.Collation = collation;
  c.ColumnFolded = folded;
  c.Trims = trims;
  return c;
}

class SqlComparisonRuleTest : public ::testing::Test {
 protected:
  void SetUp() override { zkSqlStartup(); }
  void TearDown() override { zkSqlShutdown(); }
};

TEST_F(SqlComparisonRuleTest, DecisionTable) {
  const C ordinal = C::Ordinal();
  const C ordinalIC = C::OrdinalIgnoreCase();
  const C en = C::Collated(kEnglish, 0);
  const C enIC = C::Collated(kEnglish, NORM_IGNORECASE);
  const C de = C::Collated(kGerman, 0);
  const C def = C::Collated(0, 0);
  // Three answers of different strength. A key that serves equality without being equality
  // compatible groups more values together than the comparison does: looking up 'abc' in a
  // case-insensitive key finds each match but also 'ABC', so the condition still has to be tested
  // on the rows found.
  struct Row {
    const char* what;
    C key;
    TzkSqlComparisonIdentity cmp;
    bool equalityCompatible, servesEqual, servesRange;
  };
  // Equality needs a key that never separates values the comparison equates. UPPER(c) = 'ABC' also
  // wants the row 'abc', which a case-sensitive key holds elsewhere, so that key is refused. A
  // range needs a matching order as well: equal code units have equal English keys, so equality is
  // served, but by code units 'B' comes before 'a' and in English after it, so the range is not.
  const Row rows[] = {
      {"numbers", C::NotText(), Cmp(C::NotText()), true, true, true},
      {"ordinal both", ordinal, Cmp(ordinal), true, true, true},
      {"UPPER(c) on ordinal key", ordinal, Cmp(ordinal, true), false, false, false},
      {"UPPER(c) on ordinal ignore-case key", ordinalIC, Cmp(ordinal, true), false, true, false},
      {"ordinal ignore-case key, ordinal compare", ordinalIC, Cmp(ordinal), false, true, false},
      {"collated key, ordinal compare", en, Cmp(ordinal), false, true, false},
      {"same collation", en, Cmp(en), true, true, true},
      {"default locale ids are one", def, Cmp(C::Collated(LOCALE_SYSTEM_DEFAULT, 0)), true, true, true},
      {"case-insensitive key, case-sensitive compare", enIC, Cmp(en), false, true, true},
      {"case-sensitive key, case-insensitive compare", en, Cmp(enIC), false, false, false},
      {"UPPER(c) on case-sensitive collated key", en, Cmp(en, true), false, false, false},
      {"UPPER(c) on case-insensitive collated key", enIC, Cmp(en, true), false, true, true},
      {"other locale", de, Cmp(en), false, false, false},
      {"ordinal key, collated compare", ordinal, Cmp(en), false, false, false},
      {"trimming compare", en, Cmp(en, false, true), false, false, false},
      {"digits-only key", C::DigitsOnly(), Cmp(en), false, true, false},
      {"text key, number compare", en, Cmp(C::NotText()), false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TzkSqlKeyFieldIdentity key = Key(row.key);
    EXPECT_EQ(EqualityCompatible(key, row.cmp), row.equalityCompatible);
    EXPECT_EQ(KeyServes(key, roEqual, row.cmp), row.servesEqual);
    // IN is expected to follow equality. So is the LIKE prefix below, even in rows where the range
    // operators are refused.
    EXPECT_EQ(KeyServes(key, roIn, row.cmp), row.servesEqual);
    EXPECT_EQ(KeyServes(key, roLess, row.cmp), row.servesRange);
    EXPECT_EQ(KeyServes(key, roLikePrefix, row.cmp), row.servesEqual);
    // The negated operators are refused in each row, even where key and comparison have the same
    // collation.
    EXPECT_FALSE(KeyServes(key, roNotEqual, row.cmp));
    EXPECT_FALSE(KeyServes(key, roNotIn, row.cmp));
  }
}

TEST_F(SqlComparisonRuleTest, OrderCompatibility) {
  const C en = C::Collated(kEnglish, 0);
  const C enIC = C::Collated(kEnglish, NORM_IGNORECASE);
  // Output of OrderCompatible, telling whether the index has to be read backwards. It is examined
  // only after a positive answer.
  bool reversed = false;
  // A case-sensitive index refines a case-insensitive request, not the
  // other way round; an ordinal order only itself.
  EXPECT_TRUE(OrderRefines(en, enIC));
  EXPECT_FALSE(OrderRefines(enIC, en));
  EXPECT_TRUE(OrderRefines(C::Ordinal(), C::Ordinal()));
  EXPECT_FALSE(OrderRefines(C::Ordinal(), enIC));
  EXPECT_FALSE(OrderRefines(en, C::Ordinal()));
  // A digits-only key supports no ordering, not even a request for its own collation.
  EXPECT_FALSE(OrderRefines(C::DigitsOnly(), C::DigitsOnly()));

  // Read forwards, this index gives numbers ascending with NULLs first, then English text
  // descending with NULLs last. Read backwards it gives numbers descending with NULLs last, then
  // text ascending with NULLs first.
  const TzkSqlKeyFieldIdentity keys[] = {Key(C::NotText(), true, false), Key(en, false, true)};
  TzkSqlOrderIdentity same[] = {{C::NotText(), true, false}, {enIC, false, true}};
  EXPECT_TRUE(OrderCompatible(keys, same, 2, reversed));
  EXPECT_FALSE(reversed);
  // All reversed: read backwards, the NULLs change ends as well.
  TzkSqlOrderIdentity back[] = {{C::NotText(), false, true}, {enIC, true, false}};
  EXPECT_TRUE(OrderCompatible(keys, back, 2, reversed));
  EXPECT_TRUE(reversed);
  // The first field wants descending order with NULLs first. Reading forwards gives the wrong
  // direction, reading backwards puts the NULLs last, so neither way fits.
  TzkSqlOrderIdentity backSameNulls[] = {{C::NotText(), false, false}, {enIC, true, false}};
  EXPECT_FALSE(OrderCompatible(keys, backSameNulls, 2, reversed));
  // Mixed directions.
  TzkSqlOrderIdentity mixed[] = {{C::NotText(), true, false}, {enIC, true, true}};
  // The first field can be met only by reading forwards, and read that way the second field is
  // descending where ascending is requested. One direction has to suit all fields.
  EXPECT_FALSE(OrderCompatible(keys, mixed, 2, reversed));
  // An ordinal request against a collated key.
  TzkSqlOrderIdentity ordinal[] = {{C::NotText(), true, false}, {C::Ordinal(), false, true}};
  // Direction and NULL placement agree with the key in both fields, so the collation alone causes
  // the refusal.
  EXPECT_FALSE(OrderCompatible(keys, ordinal, 2, reversed));
}

// Three-way order of two texts under a collation: -1, 0, 1.
int Order(const C& collation, const std::u16string& a, const std::u16string& b) {
  int r = 0;
  if (collation.Kind == C::TKind::Ordinal) {
    // The ordinal comparison answers with a code in which 1 means equal; subtracting 1 turns it
    // into a signed result like the collator's.
    r = CompareWideOrdinal(a, b) - 1;
  } else {
    r = zkGetCollator(collation.Lcid, collation.Folding).Compare(a, b);
  }
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Every yes of the rule holds on the sample: an equality it serves never
// splits two values the comparison equates, a range it serves keeps every
// value between two bounds, an order it accepts never contradicts the
// requested one. Some no's are needed (the sample shows a counterexample).
TEST_F(SqlComparisonRuleTest, AnswersHoldAgainstTheCollators) {
  // Chosen so that the collations disagree: case variants, the same accented letter as one and as
  // two code points, a hyphen inside a word, a lone underscore, and 'Z' beside 'b', which code
  // units and English order differently.
  const std::vector<std::u16string> texts = {u"abc", u"ABC", u"Abc", u"abd", u"ab", u"\u00e4bc", u"a\u0308bc",
                                             u"a-bc", u"ABD", u"Z", u"_", u"b"};
  const std::vector<C> collations = {C::Ordinal(), C::Collated(kEnglish, 0), C::Collated(kEnglish, NORM_IGNORECASE),
                                     C::Collated(kEnglish, NORM_IGNORECASE | NORM_IGNORENONSPACE),
                                     C::Collated(kGerman, 0)};
  int refusalsNeeded = 0;
  for (const C& keyCollation : collations) {
    for (const C& cmpCollation : collations) {
      const TzkSqlKeyFieldIdentity key = Key(keyCollation);
      const TzkSqlComparisonIdentity cmp = Cmp(cmpCollation);
      bool equalityHolds = true, rangeHolds = true, orderHolds = true;
      for (const auto& a : texts) {
        for (const auto& b : texts) {
          const int c = Order(cmpCollation, a, b);
          const int k = Order(keyCollation, a, b);
          // The comparison equates the two but the key keeps them apart, so a lookup for one would
          // miss the other. An ordinal key with a case-insensitive comparison does this to 'abc'
          // and 'ABC'.
          if (c == 0 && k != 0) equalityHolds = false;
          // Only a contradiction counts; a tie in the key does no harm. With an ordinal key and an
          // English comparison, 'b' sorts before 'Z' for the comparison and after it in the key,
          // so a range over the key would lose rows.
          if (c < 0 && k > 0) rangeHolds = false;
          if (k < 0 && c > 0) orderHolds = false;
        }
      }
      SCOPED_TRACE(std::to_string(static_cast<int>(keyCollation.Kind)) + "/" + std::to_string(keyCollation.Lcid) +
                   "/" + std::to_string(keyCollation.Folding) + " vs " +
                   std::to_string(static_cast<int>(cmpCollation.Kind)) + "/" + std::to_string(cmpCollation.Lcid) +
                   "/" + std::to_string(cmpCollation.Folding));
      // The checks run one way only. A refusal that the sample does not contradict is no failure,
      // because a dozen texts can disprove an answer but not prove one.
      if (KeyServes(key, roEqual, cmp)) { EXPECT_TRUE(equalityHolds); }
      if (KeyServes(key, roLess, cmp)) { EXPECT_TRUE(rangeHolds); }
      if (EqualityCompatible(key, cmp)) { EXPECT_TRUE(equalityHolds); }
      if (OrderRefines(keyCollation, cmpCollation)) { EXPECT_TRUE(orderHolds); }
      // Counts the collation pairs, out of 25, where the sample shows that a refusal is required.
      // If it stayed at zero, the sample could not expose a wrong yes and the checks above would
      // mean little.
      if (!rangeHolds || !equalityHolds) ++refusalsNeeded;
    }
  }
  EXPECT_GT(refusalsNeeded, 0);
}

}  // namespace
