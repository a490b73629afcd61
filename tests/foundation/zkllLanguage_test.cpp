#include "zkllLanguage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "zkllSysUtils.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

int KeyCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())
             ? -1
             : (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1 : 0);
}

template <class F>
int RaisedErrno(F&& f) {
  try {
    f();
  } catch (const EOSError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Tests that change the process defaults put them back.
class LanguageDefaults : public ::testing::Test {
 protected:
  void TearDown() override {
    zkSetDefaultLocale(0x0409);
    zkSetDefaultCodePage(1252);
  }
};

}  // namespace

// ---- Locale and code-page tables ----------------------------------------------

TEST(LanguageTables, LocaleTableIsCompleteAndUsable) {
  const auto& locales = zkKnownLocales();
  EXPECT_EQ(locales.size(), 142u);
  std::set<TzkLCID> ids;
  std::set<std::string> names;
  for (const auto& info : locales) {
    ids.insert(info.Lcid);
    names.insert(info.Name);
    EXPECT_EQ(zkFindLocale(info.Lcid), &info);
    // Every locale yields a collator and format settings.
    EXPECT_NO_THROW(zkGetCollator(info.Lcid, 0)) << info.Name;
    EXPECT_NO_THROW(zkReadLocaleFormatSettings(info.Lcid)) << info.Name;
    if (info.AnsiCodePage != 0) {
      EXPECT_TRUE(zkIsValidCodePage(info.AnsiCodePage)) << info.Name;
    }
  }
  EXPECT_EQ(ids.size(), locales.size());
  EXPECT_EQ(names.size(), locales.size());
}

TEST(LanguageTables, LocaleLookups) {
  ASSERT_NE(zkFindLocale(0x10407), nullptr);
  EXPECT_STREQ(zkFindLocale(0x10407)->Name, "German (Germany) Phone Book (DIN)");
  EXPECT_EQ(zkLocaleToIcuName(0x10407), "de_DE@collation=phonebook");
  EXPECT_EQ(zkLocaleToIcuName(0x040A), "es_ES@collation=traditional");
  EXPECT_EQ(zkLocaleToIcuName(0x20804), "zh_CN@collation=stroke");
  EXPECT_EQ(zkFindLocale(0x9999), nullptr);
  EXPECT_EQ(zkLocaleAnsiCodePage(0x0419), 1251);
  EXPECT_EQ(zkLocaleAnsiCodePage(0x0411), 932);
  EXPECT_EQ(zkLocaleAnsiCodePage(0x0439), 0);  // Hindi has no ANSI code page
  EXPECT_EQ(zkLocaleAnsiCodePage(LOCALE_SYSTEM_DEFAULT), 1252);
  EXPECT_EQ(RaisedErrno([] { zkLocaleAnsiCodePage(0x9999); }), EINVAL);
}

TEST(LanguageTables, ConvertDefaultLocale) {
  struct Case {
    TzkLCID in, out;
  } cases[] = {
      {0, 0x0409},       {0x0400, 0x0409},  {0x0800, 0x0409},  {0x0007, 0x0407},
      {0x0004, 0x0804},  {0x0009, 0x0409},  {0x10407, 0x10407}, {0x040C, 0x040C},
      {LOCALE_INVARIANT, LOCALE_INVARIANT},
  };
  for (const Case& c : cases) EXPECT_EQ(zkConvertDefaultLocale(c.in), c.out) << std::hex << c.in;
  EXPECT_TRUE(zkIsValidLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_TRUE(zkIsValidLocale(LOCALE_INVARIANT));
  EXPECT_FALSE(zkIsValidLocale(0x9999));
}

TEST(LanguageTables, CodePageLookups) {
  const TzkCodePageInfo* info = zkFindCodePage(1252);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->Name, "ANSI - Latin I");
  EXPECT_EQ(info->MaxCharSize, 1);
  EXPECT_EQ(zkCodePageMaxCharSize(932), 2);
  EXPECT_TRUE(zkIsMultiByteCodePage(65001));
  EXPECT_EQ(zkResolveCodePage(CP_ACP), 1252);
  EXPECT_EQ(zkResolveCodePage(CP_THREAD_ACP), 1252);
  EXPECT_FALSE(zkIsValidCodePage(12345));
  EXPECT_EQ(RaisedErrno([] { zkResolveCodePage(12345); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkAnsiToWide("a", 12345); }), EINVAL);
  std::set<std::string> names;
  for (const auto& cp : zkKnownCodePages()) names.insert(cp.Name);
  EXPECT_EQ(names.size(), zkKnownCodePages().size());
}

// ---- Conversions --------------------------------------------------------------

TEST(LanguageConversion, Cp1252RoundTripsEveryByte) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  std::u16string wide = zkAnsiToWide(all, 1252);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide[0x41], u'A');
  EXPECT_EQ(wide[0x80], u'\u20AC');
  EXPECT_EQ(wide[0x9F], u'\u0178');
  EXPECT_EQ(wide[0xE9], u'\u00E9');
  // The five bytes the page leaves undefined map to the C1 controls.
  for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(wide[b], static_cast<char16_t>(b)) << b;
  bool allMapped = false;
  EXPECT_EQ(zkWideToAnsi(wide, 1252, allMapped), all);
  EXPECT_TRUE(allMapped);
}

TEST(LanguageConversion, EverySingleBytePageRoundTrips) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  for (const auto& cp : zkKnownCodePages()) {
    if (cp.MaxCharSize != 1) continue;
    std::u16string wide = zkAnsiToWide(all, cp.CodePage);
    ASSERT_EQ(wide.size(), 256u) << cp.CodePage;
    std::set<char16_t> distinct(wide.begin(), wide.end());
    EXPECT_EQ(distinct.size(), 256u) << cp.CodePage;
    bool allMapped = false;
    EXPECT_EQ(zkWideToAnsi(wide, cp.CodePage, allMapped), all) << cp.CodePage;
    EXPECT_TRUE(allMapped) << cp.CodePage;
  }
}


// A 7-bit run converts unit by unit, a word at a time, and a text of 7-bit
// characters only sixteen at a time (the last group overlapping the one
// before): the first byte (unit) beyond the run, wherever it falls in a word
// or a group, and every one after it still goes through the page, also on a
// page that moves 7-bit characters (EBCDIC 037).
TEST(LanguageConversion, TextsWithA7BitRunConvertAsByteByByte) {
  for (int codePage : {1252, 37}) {
    if (!zkFindCodePage(codePage)) continue;
    for (size_t run = 0; run < 40; ++run) {
      for (const std::string tail : {"", "\xE9", "\xE9" "abc\x80", "xyz"}) {
        SCOPED_TRACE(std::to_string(codePage) + " run " + std::to_string(run) + " tail " + std::to_string(tail.size()));
        const std::string text = std::string(run, 'q') + tail;
        std::u16string expected;
        for (char byte : text) expected += zkAnsiToWide(std::string(1, byte), codePage);
        const std::u16string wide = zkAnsiToWide(text, codePage);
        EXPECT_EQ(wide, expected);
        bool allMapped = false;
        EXPECT_EQ(zkWideToAnsi(wide, codePage, allMapped), text);
        EXPECT_TRUE(allMapped);
        // A unit no page holds after the run is one "?".
        EXPECT_EQ(zkWideToAnsi(wide + u"\u4E00", codePage, allMapped), text + "?");
        EXPECT_FALSE(allMapped);
      }
    }
  }
}
// A 7-bit text of `n` printable characters and its wide form.
std::pair<std::string, std::u16string> SevenBitText(size_t n) {
  std::pair<std::string, std::u16string> text;
  for (size_t i = 0; i < n; ++i) {
    text.first += static_cast<char>('!' + (i * 7) % 90);
    text.second += static_cast<char16_t>(text.first.back());
  }
  return text;
}

// Single-byte text at every length around the groups of sixteen a 7-bit
// text converts in: all 7-bit, each unit its byte; an 8-bit character, and
// a unit the page cannot hold, at each place (the whole text then goes the
// byte-by-byte way), into a buffer holding a longer text.
TEST(LanguageConversion, SingleByteTextsConvertAtEveryLengthAndPlace) {
  std::u16string into = u"left over from an earlier, longer text than most";
  for (size_t n = 0; n <= 40; ++n) {
    const auto [ascii, wide] = SevenBitText(n);
    zkAnsiToWideInto(ascii, 1252, into);
    EXPECT_EQ(wide, into) << n;
    bool allMapped = false;
    EXPECT_EQ(ascii, zkWideToAnsi(wide, 1252, allMapped)) << n;
    EXPECT_TRUE(allMapped) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string bytes = ascii;
      bytes[at] = '\x80';
      std::u16string expected = wide;
      expected[at] = u'\u20AC';
      zkAnsiToWideInto(bytes, 1252, into);
      EXPECT_EQ(expected, into) << n << " with the character at " << at;
      EXPECT_EQ(bytes, zkWideToAnsi(expected, 1252, allMapped)) << n << " at " << at;
      EXPECT_TRUE(allMapped) << n << " at " << at;
      expected[at] = u'\u4E00';
      bytes[at] = '?';
      EXPECT_EQ(bytes, zkWideToAnsi(expected, 1252, allMapped)) << n << " unheld at " << at;
      EXPECT_FALSE(allMapped) << n << " unheld at " << at;
    }
  }
}

TEST(LanguageConversion, Utf8TextWidensAsTheConverterDoes) {
  // 7-bit text (the common parameter) and text with longer sequences, a
  // NUL inside, a sequence cut short at the end.
  std::string every7Bit(128, '\0');
  for (int i = 0; i < 128; ++i) every7Bit[i] = static_cast<char>(i);
  std::u16string every7BitWide(128, u'\0');
  for (int i = 0; i < 128; ++i) every7BitWide[i] = static_cast<char16_t>(i);
  const struct {
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"row 17", u"row 17"},
      {every7Bit, every7BitWide},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"x\xF0\x9F\x98\x80", u"x\U0001F600"},
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.wide, zkAnsiToWide(c.bytes, 65001)) << c.bytes;
    // Into a buffer holding a longer text: nothing of it is left.
    std::u16string into = u"left over from an earlier, longer text";
    zkAnsiToWideInto(c.bytes, 65001, into);
    EXPECT_EQ(c.wide, into) << c.bytes;
  }
  // A high bit at the last byte alone still decodes (not unit by unit).
  std::u16string into = u"left over";
  zkAnsiToWideInto(std::string(40, 'a') + "\xC3\xA9", 65001, into);
  EXPECT_EQ(std::u16string(40, u'a') + u"\u00E9", into);
}

// UTF-8 text at every length around the groups the 7-bit shortcut widens
// at once (sixteen bytes, the last group overlapping the one before): all
// 7-bit, each unit its byte; a two-byte character at each place, decoded.
TEST(LanguageConversion, Utf8TextWidensAtEveryLengthAndPlace) {
  std::u16string into = u"left over from an earlier text";
  for (size_t n = 0; n <= 40; ++n) {
    const auto [ascii, wide] = SevenBitText(n);
    zkAnsiToWideInto(ascii, 65001, into);
    EXPECT_EQ(wide, into) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string bytes = ascii;
      bytes.replace(at, 1, "\xC3\xA9");
      std::u16string expected = wide;
      expected[at] = u'\u00E9';
      zkAnsiToWideInto(bytes, 65001, into);
      EXPECT_EQ(expected, into) << n << " with the character at " << at;
    }
  }
}

TEST(LanguageConversion, UnrepresentableCharactersBecomeQuestionMarks) {
  struct Case {
    std::u16string text;
    int codePage;
    std::string bytes;
    bool allMapped;
  } cases[] = {
      {u"abc", 1252, "abc", true},
      {u"a\u20AC\u0100", 1252, "a\x80?", false},
      {u"x\U0001F600y", 1252, "x?y", false},        // a surrogate pair is one character
      {u"\xD800z", 1252, "?z", false},              // lone surrogate
      {u"\u0416", 1251, "\xC6", true},
      {u"\u0416", 1252, "?", false},
      {u"a\u20AC", 932, "a?", false},
      {u"\u65E5\U0001F600", 932, "\x93\xFA?", false},
      {u"", 932, "", true},
  };
  for (const Case& c : cases) {
    bool allMapped = !c.allMapped;
    EXPECT_EQ(zkWideToAnsi(c.text, c.codePage, allMapped), c.bytes) << c.codePage;
    EXPECT_EQ(allMapped, c.allMapped) << c.codePage;
  }
}

TEST(LanguageConversion, ShiftJisSample) {
  const std::string sjis = "ABC \x93\xFA\x96\x7B\x8C\xEA \xB1\xB2 \x5C";  // "ABC 日本語 ｱｲ \"
  const std::u16string wide = u"ABC \u65E5\u672C\u8A9E \uFF71\uFF72 \\";
  EXPECT_EQ(zkAnsiToWide(sjis, 932), wide);
  bool allMapped = false;
  EXPECT_EQ(zkWideToAnsi(wide, 932, allMapped), sjis);
  EXPECT_TRUE(allMapped);
  // A lone lead byte at the end decodes to a replacement, never past the end.
  std::u16string cut = zkAnsiToWide("A\x93", 932);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], u'A');
  EXPECT_NE(cut[1], u'\0');
}

TEST(LanguageConversion, Utf8EdgesNeverRaise) {
  const std::u16string text = u"a\u00E9\u20AC\U0001F600";
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(zkWideToUtf8(text), utf8);
  EXPECT_EQ(zkUtf8ToWide(utf8), text);
  EXPECT_EQ(zkWideToUtf8(u"\xDC00x"), "\xEF\xBF\xBDx");       // lone surrogate
  EXPECT_EQ(zkUtf8ToWide("a\xFF" "b"), u"a\uFFFD" u"b");       // invalid byte
  EXPECT_EQ(zkUtf8ToWide("\xE2\x82"), u"\uFFFD");              // truncated sequence
  EXPECT_EQ(zkUtf8ToWide(""), u"");
  EXPECT_EQ(zkAnsiToWide("\xE9", CP_UTF8), u"\uFFFD");
}

TEST_F(LanguageDefaults, DefaultCodePageIsASetting) {
  EXPECT_EQ(zkGetDefaultCodePage(), 1252);
  EXPECT_EQ(zkAnsiToWide("\xC0"), u"\u00C0");
  zkSetDefaultCodePage(1251);
  EXPECT_EQ(zkAnsiToWide("\xC0"), u"\u0410");
  EXPECT_EQ(zkAnsiToWide("\xC0", CP_THREAD_ACP), u"\u0410");
  EXPECT_EQ(RaisedErrno([] { zkSetDefaultCodePage(0); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkSetDefaultCodePage(4711); }), EINVAL);
  EXPECT_EQ(zkGetDefaultCodePage(), 1251);
}

// ---- Collation ------------------------------------------------------------------

TEST(LanguageCollation, FlagsBehave) {
  struct Case {
    TzkLCID lcid;
    uint32_t flags;
    std::u16string a, b;
    int expected;
  } cases[] = {
      {0x0409, 0, u"abc", u"abd", -1},
      {0x0409, 0, u"abc", u"ABC", -1},  // lower case first
      {0x0409, NORM_IGNORECASE, u"abc", u"ABC", 0},
      {0x0409, NORM_IGNORECASE, u"r\u00E9sum\u00E9", u"RESUME", 1},  // accents still count
      {0x0409, NORM_IGNORENONSPACE, u"r\u00E9sum\u00E9", u"resume", 0},
      {0x0409, NORM_IGNORENONSPACE, u"Resume", u"resume", 1},  // case still counts
      {0x0409, NORM_IGNORENONSPACE | NORM_IGNORECASE, u"R\u00C9SUM\u00C9", u"resume", 0},
      {0x0409, 0, u"e\u0301", u"\u00E9", 0},  // canonical equivalence
      {0x0409, 0, u"co-op", u"coop", -1},
      {0x0409, NORM_IGNORESYMBOLS, u"co-op", u"coop", 0},
      {0x0409, NORM_IGNORESYMBOLS, u"$1 000", u"1000", 0},
      {0x0409, 0, u"\uFF21\uFF22", u"AB", 1},
      {0x0409, NORM_IGNOREWIDTH, u"\uFF21\uFF22", u"AB", 0},
      {0x0411, NORM_IGNOREWIDTH, u"\uFF76\uFF9E", u"\u30AC", 0},  // half-width ka + voiced mark
      {0x0411, 0, u"\u3042", u"\u30A2", -1},
      {0x0411, NORM_IGNOREKANATYPE, u"\u3042", u"\u30A2", 0},
      {0x0409, SORT_STRINGSORT, u"abc", u"ABC", -1},
      // Alternate sorts.
      {0x0407, 0, u"M\u00FCller", u"Muff", 1},   // dictionary: u-umlaut as u
      {0x10407, 0, u"M\u00FCller", u"Muff", -1},  // phone book: u-umlaut as ue
      {0x0C0A, 0, u"chico", u"cuna", -1},         // modern Spanish
      {0x040A, 0, u"chico", u"cuna", 1},          // traditional: ch after c
      {0x041D, 0, u"\u00E4", u"z", 1},            // Swedish: a-umlaut after z
      {LOCALE_SYSTEM_DEFAULT, 0, u"a", u"B", -1},
      {LOCALE_INVARIANT, 0, u"a", u"B", -1},
      {0x0409, 0, u"", u"a", -1},
      {0x0409, 0, u"", u"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkCompareStringW(c.lcid, c.flags, c.a, c.b), c.expected)
        << std::hex << c.lcid << " flags " << c.flags << " #" << (&c - cases);
    EXPECT_EQ(zkCompareStringW(c.lcid, c.flags, c.b, c.a), -c.expected) << "swapped #" << (&c - cases);
  }
}

TEST(LanguageCollation, SortKeysAgreeWithCompare) {
  const std::u16string samples[] = {
      u"",        u"a",          u"A",        u"\u00E1",     u"ab",         u"a-b",    u"ab ",
      u"AB",      u"b",          u"resume",   u"r\u00E9sum\u00E9", u"RESUME", u"co-op",  u"coop",
      u"\uFF21",  u"\u3042",     u"\u30A2",   u"\uFF71",     u"M\u00FCller", u"Mueller", u"Muff",
      u"e\u0301", u"\u00E9",     u"1",        u"10",         u"9",          u"$",      u"\U0001F600",
  };
  const uint32_t flagSets[] = {0,
                               NORM_IGNORECASE,
                               NORM_IGNORENONSPACE,
                               NORM_IGNORECASE | NORM_IGNORENONSPACE,
                               NORM_IGNORESYMBOLS,
                               NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH,
                               NORM_IGNORECASE | NORM_IGNORESYMBOLS | NORM_IGNOREWIDTH};
  for (TzkLCID lcid : {0x0409, 0x10407, 0x0411}) {
    for (uint32_t flags : flagSets) {
      const TzkCollator& coll = zkGetCollator(lcid, flags);
      std::vector<std::vector<uint8_t>> keys;
      for (const auto& s : samples) keys.push_back(coll.SortKey(s));
      for (size_t i = 0; i < std::size(samples); ++i)
        for (size_t j = 0; j < std::size(samples); ++j)
          ASSERT_EQ(Sign(coll.Compare(samples[i], samples[j])), KeyCompare(keys[i], keys[j]))
              << std::hex << lcid << " flags " << flags << " pair " << std::dec << i << "," << j;
      EXPECT_EQ(zkSortKeyW(lcid, flags, samples[4]), keys[4]);
    }
  }
}

TEST(LanguageCollation, EightBitCompareUsesTheLocaleCodePage) {
  // 0xE0/0xC0 are a/A in Cyrillic 1251, a-grave/A-grave in 1252.
  EXPECT_EQ(zkCompareStringA(0x0419, 0, "\xE0", "\xC0"), -1);
  EXPECT_EQ(zkCompareStringA(0x0419, NORM_IGNORECASE, "\xE0", "\xC0"), 0);
  // Cyrillic a is not Latin a; a-grave is Latin a once accents are ignored.
  EXPECT_NE(zkCompareStringA(0x0419, NORM_IGNORENONSPACE, "\xE0", "a"), 0);
  EXPECT_EQ(zkCompareStringA(0x0419, NORM_IGNORENONSPACE, "\xE0", "a", 1252), 0);
  EXPECT_NE(zkGetCollator(0x0419, NORM_IGNORENONSPACE).CompareA("\xE0", "a"), 0);
  EXPECT_EQ(zkCompareStringA(0x0409, NORM_IGNORENONSPACE, "\xE0", "a"), 0);
}

// 7-bit texts take a path of their own (no conversion): its answers must be
// those of the converted texts, in every flag set and for every page kind.
TEST(LanguageCollation, SevenBitTextsCompareAsTheirWideForms) {
  const std::string samples[] = {"",      "a",     "A",     "ab",    "a-b",   "ab ",  "AB",    "b",
                                 "co-op", "coop",  "1",     "10",    "9",     "$1 0", "chico", "cuna",
                                 "Muff",  "Mueller", std::string("a\0b", 3), "a b", "a\tb", "~", "_x", "zz"};
  const uint32_t flagSets[] = {0, NORM_IGNORECASE, NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS,
                               NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH, SORT_STRINGSORT};
  for (TzkLCID lcid : {0x0409, 0x040A, 0x10407, 0x0411, 0x041D}) {
    for (uint32_t flags : flagSets) {
      const TzkCollator& coll = zkGetCollator(lcid, flags);
      for (const std::string& a : samples) {
        for (const std::string& b : samples) {
          const int wide = coll.Compare(std::u16string(a.begin(), a.end()), std::u16string(b.begin(), b.end()));
          ASSERT_EQ(coll.CompareA(a, b), wide) << std::hex << lcid << " flags " << flags << " " << a << "|" << b;
          ASSERT_EQ(coll.CompareA(a, b, 1252), wide);
          ASSERT_EQ(coll.CompareA(a, b, 65001), wide);
        }
      }
    }
  }
  // A page that does not keep ASCII in place (EBCDIC 037: 0xC1 is "A",
  // 0x81 is "a") is converted, 7-bit bytes or not.
  if (zkFindCodePage(37)) {
    const TzkCollator& coll = zkGetCollator(0x0409, 0);
    EXPECT_EQ(coll.CompareA("\xC1", "\x81", 37), coll.Compare(u"A", u"a"));
    EXPECT_EQ(coll.CompareA("a", "b", 37), coll.Compare(zkAnsiToWide("a", 37), zkAnsiToWide("b", 37)));
    EXPECT_EQ(coll.CompareA("a", "b", 1252), -1);  // the page cache follows the page
  }
}

// The 7-bit fast form: two 7-bit texts whose primary rank sequences differ
// are ordered by them exactly as Compare orders them; collators with a
// 7-bit contraction (Czech "ch", Hungarian "cs", traditional Spanish "ll")
// or a changed 7-bit character (Turkish "i") have no table.
TEST(LanguageCollation, AsciiPrimaryRanksOrderAsCompare) {
  for (TzkLCID lcid : {0x0405, 0x040E, 0x041F, 0x040A})
    EXPECT_EQ(zkGetCollator(lcid, 0).AsciiPrimaryRanks(), nullptr) << std::hex << lcid;
  std::vector<std::string> samples = {"",     "a",    "A",    "ab",    "a-b",  "ab ",  "AB",   "b",    "co-op",
                                      "coop", "1",    "10",   "9",     "$1 0", "chico", "cuna", "Muff", "Mueller",
                                      "a b",  "a\tb", "~",   "_x",    "zz",   "\x01" "a", "a\x7F", "x1y", "X1Y"};
  std::mt19937 random(11);
  const std::string alphabet = "aAbBcCzZ019 -_.,'$~\t\x01\x7F";
  for (int i = 0; i < 150; ++i) {
    std::string text;
    for (size_t n = random() % 7; n > 0; --n) text += alphabet[random() % alphabet.size()];
    samples.push_back(text);
  }
  const auto ranksOf = [](const uint8_t* ranks, const std::string& text) {
    std::string out;
    for (const char c : text)
      if (ranks[static_cast<uint8_t>(c)] != 0) out += static_cast<char>(ranks[static_cast<uint8_t>(c)]);
    return out;
  };
  const uint32_t flagSets[] = {0, NORM_IGNORECASE, NORM_IGNORENONSPACE, NORM_IGNORESYMBOLS,
                               NORM_IGNORECASE | NORM_IGNORESYMBOLS, NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH};
  for (TzkLCID lcid : {0x0409, 0x0C0A, 0x10407, 0x0411, 0x041D, static_cast<TzkLCID>(LOCALE_INVARIANT)}) {
    for (uint32_t flags : flagSets) {
      const TzkCollator& coll = zkGetCollator(lcid, flags);
      const uint8_t* ranks = coll.AsciiPrimaryRanks();
      ASSERT_NE(ranks, nullptr) << std::hex << lcid << " flags " << flags;
      EXPECT_EQ(ranks[0x61], ranks[0x41]);  // a, A
      EXPECT_LT(ranks[0x61], ranks[0x62]);  // a, b
      int decided = 0;
      for (const std::string& a : samples) {
        const std::string ra = ranksOf(ranks, a);
        for (const std::string& b : samples) {
          const std::string rb = ranksOf(ranks, b);
          if (ra == rb) continue;
          ++decided;
          ASSERT_EQ(ra < rb ? -1 : 1, coll.CompareA(a, b))
              << std::hex << lcid << " flags " << flags << " \"" << a << "\" \"" << b << "\"";
        }
      }
      EXPECT_GT(decided, 0);
    }
  }
}

TEST(LanguageCollation, InvalidArgumentsRaiseWhenTheCollatorIsMade) {
  EXPECT_EQ(RaisedErrno([] { zkGetCollator(0x9999, 0); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkGetCollator(0x0409, 0x8); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkCompareStringW(0x0409, 0x40000000, u"a", u"b"); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkSortKeyW(0x0409, LCMAP_SORTKEY, u"a"); }), EINVAL);
}

TEST_F(LanguageDefaults, DefaultLocaleIsASetting) {
  EXPECT_EQ(zkGetDefaultLocale(), 0x0409);
  EXPECT_EQ(zkCompareStringW(LOCALE_SYSTEM_DEFAULT, 0, u"\u00E4", u"z"), -1);
  zkSetDefaultLocale(0x041D);  // Swedish
  EXPECT_EQ(zkGetThreadLocale(), 0x041D);
  EXPECT_EQ(zkCompareStringW(LOCALE_SYSTEM_DEFAULT, 0, u"\u00E4", u"z"), 1);
  EXPECT_EQ(RaisedErrno([] { zkSetDefaultLocale(0x9999); }), EINVAL);
}

// ---- Case mapping and folding ----------------------------------------------------

TEST(LanguageMapping, CaseMapping) {
  EXPECT_EQ(zkLCMapStringW(0x0409, LCMAP_UPPERCASE, u"stra\u00DFe"), u"STRASSE");
  EXPECT_EQ(zkLCMapStringW(0x0409, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, u"ABC\u00C9"), u"abc\u00E9");
  EXPECT_EQ(zkLCMapStringW(0x041F, LCMAP_LOWERCASE, u"I"), u"\u0131");  // Turkish dotless i
  EXPECT_EQ(zkLCMapStringW(0x0409, LCMAP_LOWERCASE, u"I"), u"i");
  EXPECT_EQ(zkLCMapStringW(0x0409, LCMAP_UPPERCASE, u""), u"");
  EXPECT_EQ(RaisedErrno([] { zkLCMapStringW(0x0409, LCMAP_UPPERCASE | LCMAP_LOWERCASE, u"a"); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkLCMapStringW(0x0409, LCMAP_SORTKEY, u"a"); }), EINVAL);
  EXPECT_EQ(RaisedErrno([] { zkLCMapStringW(0x9999, LCMAP_UPPERCASE, u"a"); }), EINVAL);
}

TEST(LanguageMapping, AnsiCaseMapping) {
  EXPECT_EQ(zkAnsiUpperCase("az\xE0\xFF\xDF\xB5", 1252), "AZ\xC0\x9F\xDF\xB5");  // sharp s, micro stay
  EXPECT_EQ(zkAnsiLowerCase("AZ\xC0\x9F", 1252), "az\xE0\xFF");
  EXPECT_EQ(zkAnsiUpperCase("\xE0", 1251), "\xC0");
  EXPECT_EQ(zkAnsiUpperCase("a\x82\xA0", 932), "A\x82\xA0");  // hiragana unchanged
  EXPECT_EQ(zkAnsiUpperCase("\x82\x81", 932), "\x82\x60");    // full-width a to A
}

TEST(LanguageMapping, Folding) {
  EXPECT_EQ(zkFoldStringW(MAP_PRECOMPOSED, u"e\u0301"), u"\u00E9");
  EXPECT_EQ(zkFoldStringW(MAP_COMPOSITE, u"\u00E9"), u"e\u0301");
  EXPECT_EQ(zkFoldStringW(MAP_FOLDDIGITS, u"\u0661\u0662\u0663x"), u"123x");
  EXPECT_EQ(zkFoldStringW(MAP_FOLDCZONE, u"\uFF21\uFB01"), u"Afi");
  EXPECT_EQ(zkFoldStringW(MAP_EXPAND_LIGATURES, u"\u00C6on\uFB01"), u"AEonfi");
  for (uint32_t bad : {0u, MAP_PRECOMPOSED | MAP_COMPOSITE, MAP_EXPAND_LIGATURES | MAP_PRECOMPOSED, 0x1u})
    EXPECT_EQ(RaisedErrno([bad] { zkFoldStringW(bad, u"a"); }), EINVAL) << bad;
}

// ---- Format settings -------------------------------------------------------------

TEST(LanguageFormatSettings, EnglishUnitedStates) {
  TzkFormatSettings fs = zkReadLocaleFormatSettings(0x0409);
  EXPECT_EQ(fs.CodePage, 1252);
  EXPECT_EQ(fs.CurrencyString, "$");
  EXPECT_EQ(fs.CurrencyFormat, 0);
  EXPECT_EQ(fs.CurrencyDecimals, 2);
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  EXPECT_EQ(fs.DateSeparator, '/');
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.ListSeparator, ',');
  EXPECT_EQ(fs.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(fs.LongDateFormat, "dddd, MMMM d, yyyy");
  EXPECT_EQ(fs.ShortTimeFormat, "h:nn AMPM");
  EXPECT_EQ(fs.LongTimeFormat, "h:nn:ss AMPM");
  EXPECT_EQ(fs.TimeAMString, "AM");
  EXPECT_EQ(fs.TimePMString, "PM");
  EXPECT_EQ(fs.LongMonthNames[0], "January");
  EXPECT_EQ(fs.ShortMonthNames[11], "Dec");
  EXPECT_EQ(fs.LongDayNames[0], "Sunday");
  EXPECT_EQ(fs.ShortDayNames[6], "Sat");
}

TEST(LanguageFormatSettings, OtherLocales) {
  TzkFormatSettings de = zkReadLocaleFormatSettings(0x0407);
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.ListSeparator, ';');
  EXPECT_EQ(de.ShortDateFormat, "dd/MM/yyyy");  // "/" prints the date separator
  EXPECT_EQ(de.LongDateFormat, "dddd, d. MMMM yyyy");
  EXPECT_EQ(de.ShortTimeFormat, "hh:nn");
  EXPECT_EQ(de.CurrencyString, "\x80");  // the euro sign in 1252
  EXPECT_EQ(de.CurrencyFormat, 3);
  EXPECT_EQ(de.LongMonthNames[2], "M\xE4rz");

  // French groups with a narrow no-break space, which 1252 lacks: the
  // no-break space stands in.
  EXPECT_EQ(zkReadLocaleFormatSettings(0x040C).ThousandSeparator, '\xA0');

  TzkFormatSettings ru = zkReadLocaleFormatSettings(0x0419);
  EXPECT_EQ(ru.CodePage, 1251);
  EXPECT_EQ(ru.LongMonthNames[0], zkWideToAnsi(u"\u044F\u043D\u0432\u0430\u0440\u044F", 1251));

  TzkFormatSettings ja = zkReadLocaleFormatSettings(0x0411);
  EXPECT_EQ(ja.CodePage, 932);
  EXPECT_EQ(ja.CurrencyDecimals, 0);
  EXPECT_EQ(ja.ShortDateFormat, "yyyy/MM/dd");

  // Arabic: direction marks dropped, Latin digits' separators.
  TzkFormatSettings ar = zkReadLocaleFormatSettings(0x0401);
  EXPECT_EQ(ar.DateSeparator, '/');
  EXPECT_EQ(ar.DecimalSeparator, '.');
  EXPECT_EQ(ar.ShortDateFormat.find('"'), std::string::npos);

  // Spanish: literal words are quoted.
  EXPECT_EQ(zkReadLocaleFormatSettings(0x0C0A).LongDateFormat, "dddd, d\" de \"MMMM\" de \"yyyy");
}
