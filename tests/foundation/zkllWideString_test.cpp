/*
 * Exercises the wide-string layer: code page conversions, text helpers, comparers and
 * transformers. Inputs are written as explicit escapes, so the expected bytes and UTF-16 units
 * don't depend on the encoding of the source. Failures are checked through RaisedAction, which
 * turns a raised OS-error exception into its action text, so a test can tell which operation and
 * which API call failed. Comparer results are checked against sort keys by reducing both to -1, 0
 * or 1. Transformers are run through WideApply, which hands them a result that already holds text.
 */
#include "zkllWideString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllExceptionStrings.h"

namespace {

// Reduces a result to -1, 0 or 1 without branching: for -7 it is 0 - 1 = -1, for 0 it is 0 - 0 =
// 0.
int Sign(int v) { return (v > 0) - (v < 0); }

// Orders two sort keys byte by byte as unsigned values, a key that is a prefix of another coming
// first. Two less-than tests are needed because one alone can't tell "greater" from "equal": {1,2}
// against {1} fails the first test and passes the second, giving 1.
int KeyCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return -1;
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return 1;
  return 0;
}

// The action of the OS-error exception `f` raises ("" when none is raised).
std::string RaisedAction(const std::function<void()>& f) {
  // Only EzkBaseException is caught. Another exception type leaves this helper and fails the
  // calling test, so it can't pass as "nothing raised".
  try {
    f();
  } catch (const EzkBaseException& e) {
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which doesn't compile
    // in a function that returns a string. A wrong code is therefore recorded and the action is
    // still returned for the caller's own check.
    EXPECT_EQ(e.GetErrorCode(), 11047u) << e.what();
    return e.GetInfo().Values(SzkInfoAction);
  }
  return {};
}

// ---- Conversions ---------------------------------------------------------------

TEST(WideStringConversion, RoundTripsThroughCodePages) {
  // In page 1252 the byte 80 is the euro sign U+20AC, while E9 maps to the code point of the same
  // number. The first would expose a conversion that merely widens bytes.
  EXPECT_EQ(zkStringToWideString("A\x80\xE9", 1252), u"A\u20AC\u00E9");
  EXPECT_EQ(zkStringToWideString("A\x80\xE9"), u"A\u20AC\u00E9");  // 0: the default page
  EXPECT_EQ(zkWideStringToString(u"A\u20AC\u00E9", 1252), "A\x80\xE9");
  // Page 932 is double-byte: the four bytes form two characters, 93 FA and 96 7B, so byte count
  // and unit count differ.
  EXPECT_EQ(zkStringToWideString("\x93\xFA\x96\x7B", 932), u"\u65E5\u672C");
  EXPECT_EQ(zkWideStringToString(u"\u65E5\u672C", 932), "\x93\xFA\x96\x7B");
  // A character with no form in the page becomes "?" and raises nothing. A caller that must notice
  // the loss needs zkWideStringToAnsiBuffer, which reports it through allMapped.
  EXPECT_EQ(zkWideStringToString(u"\u65E5", 1252), "?");

  TzkDynByteArray bytes;
  zkWideStringToString(u"\u00E9t\u00E9", bytes, 1252);
  EXPECT_EQ(bytes, (TzkDynByteArray{0xE9, 't', 0xE9}));
  const uint8_t raw[] = {0x93, 0xFA, 'x'};
  // Mixed widths in one input: 93 FA is one character and the single byte 78 another, so three
  // bytes give two units.
  EXPECT_EQ(zkBytesToWideString(raw, 3, 932), u"\u65E5x");
  const char16_t units[] = {u'\u00E9', u'z'};
  EXPECT_EQ(zkWideStringBufferToBytes(units, 2, 1252), (TzkDynByteArray{0xE9, 'z'}));
  EXPECT_EQ(zkWideStringBufferToString(units, 2, 1252), "\xE9z");
}

// The page number 12345 is one the conversions refuse for non-empty input, as the next test shows,
// so an early return is the way these calls can succeed. The pointer overloads must also accept a
// null pointer when the length is 0.
TEST(WideStringConversion, EmptyInputNeedsNoCodePage) {
  // An empty input gives an empty result without asking for the code page.
  EXPECT_EQ(zkStringToWideString("", 12345), u"");
  EXPECT_EQ(zkWideStringToString(u"", 12345), "");
  EXPECT_TRUE(zkBytesToWideString(nullptr, 0, 12345).empty());
  EXPECT_TRUE(zkWideStringBufferToBytes(nullptr, 0, 12345).empty());
  EXPECT_EQ(zkWideStringBufferToString(nullptr, 0, 12345), "");
}

TEST(WideStringConversion, FailingPassNamesOperationAndPass) {
  // The lambdas below capture these two by reference, so both must live until the loop has run the
  // last call.
  const char16_t unit = u'a';
  const uint8_t byte = 'a';
  struct Case {
    std::function<void()> call;
    const char* action;
  } cases[] = {
      {[] { zkStringToWideString("a", 12345); }, "zkStringToWideString/MultiByteToWideChar/1"},
      {[] { zkWideStringToString(u"a", 12345); }, "zkWideStringToString/WideCharToMultiByte/1"},
      {[&] { zkBytesToWideString(&byte, 1, 12345); }, "zkBytesToWideString/MultiByteToWideChar/1"},
      {[&] { zkWideStringBufferToBytes(&unit, 1, 12345); }, "zkWideStringBufferToBytes/WideCharToMultiByte/1"},
      {[&] { zkWideStringBufferToString(&unit, 1, 12345); }, "zkWideStringBufferToString/WideCharToMultiByte/1"},
  };
  // The expected action has three parts: the zk function, the API it called and the number of the
  // failing pass. An invalid page already fails pass 1.
  for (const Case& c : cases) EXPECT_EQ(RaisedAction(c.call), c.action);
}

TEST(WideStringConversion, BufferReportsUnmappedAndTooSmallApart) {
  char dest[8];
  // Starts at a value that no call here produces, so a function that forgot to set the count would
  // be noticed.
  size_t written = 99;
  bool allMapped = false;
  // The capacity of 3 is exactly what the text needs. The count excludes any terminator, so
  // std::string must be built from pointer and length.
  ASSERT_TRUE(zkWideStringToAnsiBuffer(u"ab\u00E9", 1252, dest, 3, written, allMapped));
  EXPECT_EQ(std::string(dest, written), "ab\xE9");
  EXPECT_TRUE(allMapped);

  // Fits, but a character has no form in the page.
  ASSERT_TRUE(zkWideStringToAnsiBuffer(u"a\u65E5", 1252, dest, 8, written, allMapped));
  EXPECT_EQ(std::string(dest, written), "a?");
  EXPECT_FALSE(allMapped);

  // Two double-byte characters need four bytes: three are too few, and no
  // half character is written.
  std::fill(dest, dest + 8, 'x');
  EXPECT_FALSE(zkWideStringToAnsiBuffer(u"\u65E5\u672C", 932, dest, 3, written, allMapped));
  EXPECT_EQ(written, 0u);
  // The flag stays true although the call failed. This is how a caller tells the two problems
  // apart: a false return means too little room, a true return with a false flag means that a
  // substitute was written.
  EXPECT_TRUE(allMapped);
  EXPECT_EQ(dest[0], 'x');

  // Zero capacity is enough for an empty text, and the unusable page is not consulted.
  EXPECT_TRUE(zkWideStringToAnsiBuffer(u"", 12345, dest, 0, written, allMapped));
  EXPECT_EQ(written, 0u);
}

TEST(WideStringConversion, SingleCharacters) {
  char16_t w = 0;
  // One byte in, one unit out. The return value says whether the byte is a whole character in the
  // page, and the unit is set in both cases.
  EXPECT_TRUE(zkAnsiCharToWideChar('\x80', 1252, w));
  EXPECT_EQ(w, u'\u20AC');
  EXPECT_TRUE(zkAnsiCharToWideChar('\xA1', 932, w));  // half-width katakana
  EXPECT_EQ(w, u'\uFF61');
  EXPECT_FALSE(zkAnsiCharToWideChar('\x93', 932, w));  // a lead byte alone
  // On failure the output holds the replacement character, not the value left by the previous
  // call.
  EXPECT_EQ(w, u'\uFFFD');
  // Guards against judging failure by the output: this byte really maps to a control character, so
  // the result must be true.
  EXPECT_TRUE(zkAnsiCharToWideChar('\x3F', 37, w));  // EBCDIC SUB is a character
  EXPECT_EQ(w, u'\u001A');

  std::string s;
  EXPECT_TRUE(zkWideCharToAnsiChars(u'\u20AC', 1252, s));
  EXPECT_EQ(s, "\x80");
  // The output is a string because one unit may need two bytes. It is replaced on each call, so
  // the euro byte from above is gone.
  EXPECT_TRUE(zkWideCharToAnsiChars(u'\u65E5', 932, s));
  EXPECT_EQ(s, "\x93\xFA");
  EXPECT_FALSE(zkWideCharToAnsiChars(u'\u65E5', 1252, s));
  EXPECT_EQ(s, "?");
  // Half of a surrogate pair is no character by itself, so it must count as unmapped in a
  // single-byte page and in a double-byte page alike.
  EXPECT_FALSE(zkWideCharToAnsiChars(char16_t{0xD800}, 1252, s));  // a lone surrogate
  EXPECT_FALSE(zkWideCharToAnsiChars(char16_t{0xD800}, 932, s));
}

TEST(WideStringCompare, AnsiCompareTextIgnoresCaseOverGivenLengths) {
  EXPECT_EQ(zkAnsiCompareText("Hello", "hELLO"), 0);
  EXPECT_EQ(zkAnsiCompareText("\xC9t\xE9", "\xE9T\xC9"), 0);  // accented letters fold in 1252
  // The sign follows the folded letters. By raw bytes "apple" would come after "Banana", since 'a'
  // is 61 and 'B' is 42.
  EXPECT_EQ(zkAnsiCompareText("apple", "Banana"), -1);
  EXPECT_EQ(zkAnsiCompareText("b", "A"), 1);
  // Only the given lengths count, embedded zero bytes included.
  const std::string a("abc\0x", 5), b("ABC\0y", 5);
  // The first three characters are equal when case is ignored. With all five, the zero bytes match
  // too and x against y decides, which a compare that stops at the first zero would miss.
  EXPECT_EQ(zkAnsiCompareText(std::string_view(a).substr(0, 3), std::string_view(b).substr(0, 3)), 0);
  EXPECT_EQ(zkAnsiCompareText(a, b), -1);
  // The literals are split because a hex escape takes as many hex digits as follow: "\xDFe" would
  // be read as one escape.
  EXPECT_TRUE(zkAnsiSameText("Stra\xDF" "e", "STRA\xDF" "E"));
  EXPECT_FALSE(zkAnsiSameText("a", "b"));
}

// ---- Text helpers ----------------------------------------------------------------

TEST(WideStringText, QuotedWideString) {
  struct {
    std::u16string text;
    char16_t quote;
    std::u16string expected;
  } cases[] = {
      {u"", u'\'', u"''"},
      {u"abc", u'\'', u"'abc'"},
      {u"it's", u'\'', u"'it''s'"},
      {u"''", u'\'', u"''''''"},
      {u"say \"hi\"", u'"', u"\"say \"\"hi\"\"\""},
      {u"it's", u'"', u"\"it's\""},
  };
  // Only the chosen quote character is doubled inside the text, and one is added at each end. Two
  // quotes alone thus become 2 * 2 + 2 = 6, and an apostrophe inside double quotes stays single.
  for (const auto& c : cases) EXPECT_EQ(zkQuotedWideString(c.text, c.quote), c.expected);
}

TEST(WideStringText, LCMapStringSimpleAndLinguistic) {
  // Without LCMAP_LINGUISTIC_CASING: one partner per character, the same in
  // every locale.
  EXPECT_EQ(zkWideLCMapString(u"stra\u00DFe", 0x0409, LCMAP_UPPERCASE), u"STRA\u00DFE");
  EXPECT_EQ(zkWideLCMapString(u"I\u0130", 0x041F, LCMAP_LOWERCASE), u"ii");  // Turkish too
  // The capital beyond U+FFFF is stored as two units, so the mapping must treat the pair as one
  // character. Locale 0 is accepted here.
  EXPECT_EQ(zkWideLCMapString(u"\u00C9\U00010400", 0, LCMAP_LOWERCASE), u"\u00E9\U00010428");
  std::u16string lone = u"a", loneUpper = u"A";
  lone.push_back(char16_t{0xDC00});
  loneUpper.push_back(char16_t{0xDC00});
  EXPECT_EQ(zkWideLCMapString(lone, 0x0409, LCMAP_UPPERCASE), loneUpper);
  // With it: the locale's full casing.
  EXPECT_EQ(zkWideLCMapString(u"stra\u00DFe", 0x0409, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING), u"STRASSE");
  EXPECT_EQ(zkWideLCMapString(u"I", 0x041F, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING), u"\u0131");
  EXPECT_EQ(zkWideLCMapString(u"", 0x0409, LCMAP_UPPERCASE), u"");

  // There is no pass number at the end, unlike in the conversions.
  const char* action = "zkWideLCMapString/LCMapStringW";
  // Four requests that must be refused: a sort key, which is not text; both directions at once; no
  // direction at all; and an unknown locale.
  EXPECT_EQ(RaisedAction([] { zkWideLCMapString(u"a", 0x0409, LCMAP_SORTKEY); }), action);
  EXPECT_EQ(RaisedAction([] { zkWideLCMapString(u"a", 0x0409, LCMAP_UPPERCASE | LCMAP_LOWERCASE); }), action);
  EXPECT_EQ(RaisedAction([] { zkWideLCMapString(u"a", 0x0409, 0); }), action);
  EXPECT_EQ(RaisedAction([] { zkWideLCMapString(u"a", 0x9999, LCMAP_UPPERCASE); }), action);
}

TEST(WideStringText, StrScan) {
  const char16_t text[] = u"abcb";
  EXPECT_EQ(zkWideStrScan(text, u'b'), text + 1);
  EXPECT_EQ(zkWideStrScan(text, u'x'), nullptr);
  // The terminator counts as part of the text, so a search for it finds the end, at index 4, and
  // not null.
  EXPECT_EQ(zkWideStrScan(text, u'\0'), text + 4);
}

// ---- Comparers -------------------------------------------------------------------

TEST(WideStringComparer, ByteComparerUsesMemoryOrder) {
  auto c = zkMakeRef<TzkWideStringByteComparer>();
  // The units are compared as they lie in memory, low byte first: U+0100 is 00 01 and U+00FF is FF
  // 00, so the larger code point sorts first. This order is stable but not alphabetical.
  EXPECT_EQ(c->Compare(u"\u0100", u"\u00FF"), -1);  // first bytes 00 and FF
  EXPECT_EQ(c->Compare(u"\u00FF", u"\u0100"), 1);
  EXPECT_EQ(c->Compare(u"\u0201", u"\u0102"), -1);  // 01 02 before 02 01
  EXPECT_EQ(c->Compare(u"ab", u"abc"), -1);
  EXPECT_EQ(c->Compare(u"abc", u"ab"), 1);
  EXPECT_EQ(c->Compare(u"", u""), 0);
  EXPECT_EQ(c->Compare(u"\u4E00x", u"\u4E00x"), 0);
}

TEST(WideStringComparer, CompareStringComparerFollowsLocaleAndFlags) {
  auto plain = zkMakeRef<TzkWideStringCompareStringWComparer>(0x0409, 0);
  auto noCase = zkMakeRef<TzkWideStringCompareStringWComparer>(0x0409, NORM_IGNORECASE);
  EXPECT_EQ(plain->Compare(u"a", u"B"), -1);
  EXPECT_NE(plain->Compare(u"abc", u"ABC"), 0);
  EXPECT_EQ(noCase->Compare(u"abc", u"ABC"), 0);
  EXPECT_EQ(noCase->Compare(u"", u"a"), -1);
  EXPECT_EQ(noCase->Compare(u"a", u""), 1);
  EXPECT_EQ(noCase->Compare(u"", u""), 0);
  auto swedish = zkMakeRef<TzkWideStringCompareStringWComparer>(0x041D, 0);
  // The same pair in two locales: Swedish places this letter after z, English sorts it next to a.
  // A comparer is therefore bound to the locale it was made with, and an order built under one
  // can't be searched under another.
  EXPECT_EQ(swedish->Compare(u"\u00E4", u"z"), 1);
  EXPECT_EQ(plain->Compare(u"\u00E4", u"z"), -1);
  // A bad locale or bad flags are refused when the comparer is made, so a
  // compare never fails for them.
  EXPECT_THROW(zkMakeRef<TzkWideStringCompareStringWComparer>(0x9999, 0), EOSError);
  EXPECT_THROW(zkMakeRef<TzkWideStringCompareStringWComparer>(0x0409, 0x80000000u), EOSError);
}

// Index keys, predicates, hashing and DISTINCT use sort keys where lists use
// the comparer: the two must agree for every flag set.
TEST(WideStringComparer, CompareEqualExactlyWhenSortKeysEqual) {
  // Chosen to collide under some flag set and differ under others: case, composed and decomposed
  // accents, hyphens and spaces, ligatures, kana type, width, digits of other scripts, surrogate
  // pairs and a zero-width character.
  const std::vector<std::u16string> samples = {
      u"",         u" ",       u"\u0001",   u"-",         u"a",        u"A",        u"\u00E1",
      u"a\u0301",  u"\u00C1",  u"ab",       u"AB",        u"a-b",      u"a b",      u"co-op",
      u"coop",     u"\u00DF",  u"ss",       u"SS",        u"\u00E6",   u"ae",       u"\uFF21",
      u"\u30A2",   u"\u3042",  u"\uFF71",   u"\u30AB\u30FC", u"\u304B\u30FC", u"1",   u"\uFF11",
      u"\u0661",   u"z",       u"\u00E4",   u"\U00010400", u"\U00010428", u"x\u200By", u"xy",
  };
  const uint32_t flagSets[] = {
      0,
      NORM_IGNORECASE,
      NORM_IGNORENONSPACE,
      NORM_IGNORECASE | NORM_IGNORENONSPACE,
      NORM_IGNORESYMBOLS,
      NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH,
      NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH |
          SORT_STRINGSORT,
  };
  for (TzkLCID locale : {0x0409, 0x0411}) {
    for (uint32_t flags : flagSets) {
      auto comparer = zkMakeRef<TzkWideStringCompareStringWComparer>(locale, flags);
      std::vector<std::vector<uint8_t>> keys;
      // Each key is built once per comparer, before the pair loops, since every sample takes part
      // in many pairs.
      for (const auto& s : samples) keys.push_back(comparer->SortKey(s));
      for (size_t i = 0; i < samples.size(); ++i) {
        // Runs over all ordered pairs, including each sample with itself. This covers equality
        // with itself and both directions, so a compare that isn't antisymmetric fails as well.
        for (size_t j = 0; j < samples.size(); ++j) {
          const int c = comparer->Compare(samples[i], samples[j]);
          // The whole sign must match, not just equality: a list sorted by Compare and an index
          // sorted by keys would otherwise hold the same rows in different orders.
          EXPECT_EQ(Sign(c), KeyCompare(keys[i], keys[j]))
              << "locale " << locale << " flags " << flags << " pair " << i << "," << j;
        }
      }
    }
  }
}

TEST(WideStringComparer, IgnorableTextEqualsEmptyText) {
  // The empty text is not simply "shorter": a text of ignorable characters
  // collates like it, as its sort key says.
  auto symbols = zkMakeRef<TzkWideStringCompareStringWComparer>(0x0409, NORM_IGNORESYMBOLS);
  // A shortcut that answers -1 whenever the left side is empty would break this. With symbols
  // ignored, " - " has nothing left to compare, while " a" still has its letter.
  EXPECT_EQ(symbols->Compare(u"", u" - "), 0);
  EXPECT_EQ(symbols->SortKey(u""), symbols->SortKey(u" - "));
  EXPECT_EQ(symbols->Compare(u"", u" a"), -1);
}

// ---- Transformers ----------------------------------------------------------------

std::u16string WideApply(const IzkWideStringTransformer& t, std::u16string_view s) {
  // The old content must be replaced entirely. A transformer that appends, or returns early on
  // empty input, would leave "stale" behind.
  TzkWideString result = u"stale";
  t.Transform(s, result);
  return result;
}

TEST(WideStringTransformer, NullFoldAndPreCompose) {
  EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringNullTransformer>(), u"e\u0301X"), u"e\u0301X");
  EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringNullTransformer>(), u""), u"");
  EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringPreComposeTransformer>(), u"e\u0301X"), u"\u00E9X");
  EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringFoldStringTransformer>(MAP_COMPOSITE), u"\u00E9"), u"e\u0301");
  EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringFoldStringTransformer>(MAP_FOLDDIGITS), u"\u0661\u0662"), u"12");
  auto bad = zkMakeRef<TzkWideStringFoldStringTransformer>(MAP_PRECOMPOSED | MAP_COMPOSITE);
  // Conflicting flags are accepted by the constructor of this transformer and are reported only
  // when a text is transformed, so the raising call must be WideApply.
  EXPECT_EQ(RaisedAction([&] { WideApply(*bad, u"a"); }), "TzkWideStringFoldStringTransformer.Transform/FoldStringW/1");
}

TEST(WideStringTransformer, LocaleMappingRefusesSortKey) {
  try {
    // Unlike the fold transformer, this one refuses bad flags when it is made, even if
    // LCMAP_SORTKEY is combined with a valid flag. The error is the library's own, with its own
    // code, and not an OS error.
    zkMakeRef<TzkWideStringLocaleMappingTransformer>(0x0409, LCMAP_SORTKEY | LCMAP_UPPERCASE);
    FAIL() << "LCMAP_SORTKEY accepted";
  } catch (const EzkWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289u);
    EXPECT_EQ(e.GetBodyText(), SzkSortKeyNotSupported);
    EXPECT_STREQ(e.ClassName(), "EzkWideStringLocaleMappingTransformerException");
  }
  auto upper = zkMakeRef<TzkWideStringLocaleMappingTransformer>(0x0409, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING);
  EXPECT_EQ(WideApply(*upper, u"stra\u00DFe"), u"STRASSE");
}

TEST(WideStringTransformer, CaseTransformersUseSimpleMapping) {
  // The same result in every locale, and the length never changes.
  for (TzkLCID locale : {0x0409, 0x041F, 0x0407}) {
    // Turkish casing would turn i into a dotted capital, and full casing would turn the sharp s
    // into "SS". Neither happens here, so four units stay four.
    EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringUpperCaseTransformer>(locale), u"i\u00DF\u00E9a"), u"I\u00DF\u00C9A");
    EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringLowerCaseTransformer>(locale), u"I\u00C9\u0130"), u"i\u00E9i");
  }
}

TEST(WideStringTransformer, TruncateNeverSplitsSurrogatePair) {
  const std::u16string pairAt3 = u"ab\U0001F600c";  // units: a b D83D DE00 c
  struct {
    int max;
    std::u16string source;
    std::u16string expected;
  } cases[] = {
      {3, pairAt3, u"ab"},                 // the third unit is a high surrogate
      {4, pairAt3, u"ab\U0001F600"},       // the pair fits whole
      {2, pairAt3, u"ab"},
      {3, u"abcd", u"abc"},
      {3, u"ab", u"ab"},                   // shorter: unchanged
      {0, u"abc", u""},
      {-5, u"abc", u""},
      {1, u"\U0001F600", u""},
      {2, u"\U0001F600", u"\U0001F600"},
  };
  // The limit counts UTF-16 units. If the cut would fall between the halves of a pair, the whole
  // pair is dropped, so the result can be one unit shorter than the limit. Negative limits act
  // like 0.
  for (const auto& c : cases)
    EXPECT_EQ(WideApply(*zkMakeRef<TzkWideStringTruncateTransformer>(c.max), c.source), c.expected) << c.max;
}

TEST(WideStringTransformer, HubAppliesInOrder) {
  auto composeThenCut = zkMakeRef<TzkWideStringTransformerHub>(std::initializer_list<TzkRef<IzkWideStringTransformer>>{
      zkMakeRef<TzkWideStringPreComposeTransformer>(), zkMakeRef<TzkWideStringTruncateTransformer>(2)});
  // Composed first, so the cut keeps "\u00E9x" rather than "e\u0301".
  EXPECT_EQ(WideApply(*composeThenCut, u"e\u0301xyz"), u"\u00E9x");
  auto cutThenCompose = zkMakeRef<TzkWideStringTransformerHub>(std::initializer_list<TzkRef<IzkWideStringTransformer>>{
      zkMakeRef<TzkWideStringTruncateTransformer>(2), zkMakeRef<TzkWideStringPreComposeTransformer>()});
  EXPECT_EQ(WideApply(*cutThenCompose, u"e\u0301xyz"), u"\u00E9");
  auto empty = zkMakeRef<TzkWideStringTransformerHub>(std::vector<TzkRef<IzkWideStringTransformer>>{});
  // With no steps, a hub must still copy the source into the result.
  EXPECT_EQ(WideApply(*empty, u"abc"), u"abc");
}

TEST(WideStringTransformer, SourceMayViewResult) {
  const std::vector<TzkRef<IzkWideStringTransformer>> all = {
      zkMakeRef<TzkWideStringNullTransformer>(), zkMakeRef<TzkWideStringPreComposeTransformer>(),
      zkMakeRef<TzkWideStringUpperCaseTransformer>(0x0409), zkMakeRef<TzkWideStringTruncateTransformer>(3),
      zkMakeRef<TzkWideStringTransformerHub>(std::vector<TzkRef<IzkWideStringTransformer>>{
          zkMakeRef<TzkWideStringUpperCaseTransformer>(0x0409), zkMakeRef<TzkWideStringTruncateTransformer>(3)})};
  for (const auto& t : all) {
    TzkWideString expected;
    // The reference run uses separate source and result. The run below views the string that it
    // overwrites, so a transformer that clears or resizes the result before it has read the source
    // would give a different text.
    t->Transform(u"abcde\u0301", expected);
    TzkWideString s = u"abcde\u0301";
    t->Transform(s, s);
    EXPECT_EQ(s, expected);
  }
}

}  // namespace
