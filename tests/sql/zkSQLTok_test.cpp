// The token list, token helpers, keyword tree and SQL scanner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CocoaBaseW.h"
#include "zkSQLTok.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zksqlStartup.h"

namespace {

class SqlTokensTest : public ::testing::Test {
 protected:
  TzkSqlStarted sql_;

  // Scans without white space and comments.
  bool Scan(std::u16string_view text, bool whiteSpace = false) {
    TzkSQLTokenizer tokenizer;
    return tokenizer.Tokenize(text.data(), text.size(), list_, whiteSpace);
  }
  std::vector<int32_t> Kinds() const {
    std::vector<int32_t> kinds;
    for (int32_t i = 0; i < list_->GetCount(); ++i) kinds.push_back(list_->GetKind(i));
    return kinds;
  }
  std::u16string Text(int32_t index) const { return GetTokenText(list_->GetToken(index)); }

  std::unique_ptr<TTokenList> list_;
};

std::string Narrow(std::u16string_view text) { return zkWideToUtf8(text); }

// ---- Token list: positions ------------------------------------------------------

TEST_F(SqlTokensTest, EmptyTextGivesOnlyTheEndToken) {
  ASSERT_TRUE(Scan(u""));
  ASSERT_EQ(list_->GetCount(), 1);
  EXPECT_EQ(list_->GetKind(0), zktkEof);
  EXPECT_EQ(GetTokenLength(list_->GetToken(0)), 0);
}

TEST_F(SqlTokensTest, PositionsCountLineFeedsOnly) {
  struct Case {
    std::u16string text;
    int32_t index;
    int32_t line, column, endLine, endColumn;
  };
  const Case cases[] = {
      // SELECT at column 3, a at column 10; "SELECT" ends at 3 + 6 + 1.
      {u"  SELECT a", 0, 1, 3, 1, 10},
      {u"  SELECT a", 1, 1, 10, 1, 12},
      // A literal spanning two lines ends one line below its start.
      {u"x 'ab\ncd' y", 1, 1, 3, 2, 6},
      {u"x 'ab\ncd' y", 2, 2, 5, 2, 7},
      // A carriage return is an ordinary character.
      {u"a\rb", 1, 1, 3, 1, 5},
      {u"a\r\nb", 1, 2, 1, 2, 3},
      // A three-letter word in column 5 ends at 9.
      {u"    abc", 0, 1, 5, 1, 9},
      // Blanks around a line feed and a tab, and before the end of the text.
      {u"a  \n  b", 1, 2, 3, 2, 5},
      {u"a \t b", 1, 1, 5, 1, 7},
      {u"a   ", 1, 1, 5, 1, 6},
      // Words with digits and "@", numbers with a fraction and an exponent,
      // and a word of units past ASCII: the next token's column follows.
      {u"ab1@c x", 1, 1, 7, 1, 9},
      {u"12.5e3 x", 0, 1, 1, 1, 8},
      {u"12.5e3 x", 1, 1, 8, 1, 10},
      {u"a\n  7 d", 2, 2, 5, 2, 7},
      {u"\u00E9t\u00E9 z", 1, 1, 5, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    ASSERT_TRUE(Scan(c.text));
    EXPECT_EQ(list_->GetLine(c.index), c.line);
    EXPECT_EQ(list_->GetColumn(c.index), c.column);
    EXPECT_EQ(list_->GetEndLine(c.index), c.endLine);
    EXPECT_EQ(list_->GetEndColumn(c.index), c.endColumn);
  }
}

TEST_F(SqlTokensTest, BlockBoundaryCarriesThePositionOfItsFirstToken) {
  // Two tokens per line ("a" and ","), so token zkTokensPerBlock starts
  // the second block on a known line and column.
  std::u16string text;
  const int32_t tokens = zkTokensPerBlock + 10;
  for (int32_t i = 0; i < tokens / 2; ++i) text += u" a,\n";
  ASSERT_TRUE(Scan(text));
  ASSERT_EQ(list_->GetCount(), tokens + 1);
  for (int32_t index : {zkTokensPerBlock - 1, zkTokensPerBlock, zkTokensPerBlock + 1, tokens - 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(list_->GetLine(index), index / 2 + 1);
    EXPECT_EQ(list_->GetColumn(index), index % 2 == 0 ? 2 : 3);
  }
  // The two blocks are distinct 64 KB blocks.
  const auto first = reinterpret_cast<uintptr_t>(list_->GetToken(zkTokensPerBlock - 1));
  const auto second = reinterpret_cast<uintptr_t>(list_->GetToken(zkTokensPerBlock));
  EXPECT_NE(first & ~uintptr_t{0xFFFF}, second & ~uintptr_t{0xFFFF});
  // Lookups by increasing index and back again give the same tokens.
  EXPECT_EQ(list_->GetToken(0), list_->GetToken(0));
  EXPECT_EQ(Text(zkTokensPerBlock), u"a");
  EXPECT_EQ(Text(1), u",");
  // The parse's copy of the kinds reads both blocks.
  std::vector<uint16_t> kinds;
  list_->CopyKinds(kinds);
  ASSERT_EQ(kinds.size(), static_cast<size_t>(tokens + 1));
  for (int32_t i = 0; i <= tokens; ++i) ASSERT_EQ(kinds[static_cast<size_t>(i)], list_->GetKind(i)) << i;
  // The next list of the thread takes the freed blocks again: what it
  // reads is its own (two lines further down, one token fewer).
  ASSERT_TRUE(Scan(u"\n\n" + text.substr(4)));
  ASSERT_EQ(list_->GetCount(), tokens - 1);
  for (int32_t index : {zkTokensPerBlock - 1, zkTokensPerBlock, tokens - 3}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(list_->GetLine(index), index / 2 + 3);
    EXPECT_EQ(list_->GetColumn(index), index % 2 == 0 ? 2 : 3);
  }
  list_->CopyKinds(kinds);
  ASSERT_EQ(kinds.size(), static_cast<size_t>(tokens - 1));
  EXPECT_EQ(kinds[static_cast<size_t>(tokens - 2)], zktkEof);
}

// A block's first token takes its line and column from the scanner's own
// count (later tokens of the block count from it through the text): the
// count after words with digits and "@" and after numbers with a fraction
// and an exponent, with the block starting at each place of a line.
TEST_F(SqlTokensTest, BlockStartAfterWordsAndNumbersOnItsLine) {
  // Three tokens a line, at columns 1, 7 and 14.
  constexpr int32_t kColumns[3] = {1, 7, 14};
  std::u16string units;
  for (int32_t i = 0; i < zkTokensPerBlock / 3 + 4; ++i) units += u"ab1@c 12.5e3 x9\n";
  for (int32_t before = 0; before < 3; ++before) {
    SCOPED_TRACE(before);
    // A first line of `before` tokens moves the block's start along a line.
    std::u16string text;
    for (int32_t i = 0; i < before; ++i) text += u"q ";
    ASSERT_TRUE(Scan(text + u"\n" + units));
    for (int32_t index : {zkTokensPerBlock - 1, zkTokensPerBlock, zkTokensPerBlock + 1}) {
      SCOPED_TRACE(index);
      const int32_t unit = index - before;
      EXPECT_EQ(list_->GetLine(index), unit / 3 + 2);
      EXPECT_EQ(list_->GetColumn(index), kColumns[unit % 3]);
    }
  }
}

TEST_F(SqlTokensTest, IndexOutsideTheListIsRefused) {
  ASSERT_TRUE(Scan(u"a b"));
  for (int32_t index : {-1, 3, 8190, 100000}) {
    SCOPED_TRACE(index);
    try {
      (void)list_->GetToken(index);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid token index");
    }
  }
}

TEST_F(SqlTokensTest, TokenTooLongFailsTheScan) {
  std::u16string text(static_cast<size_t>(zkMaxTokenLength), u'a');
  ASSERT_TRUE(Scan(text));
  EXPECT_EQ(GetTokenLength(list_->GetToken(0)), zkMaxTokenLength);
  text += u'a';
  EXPECT_FALSE(Scan(text));
  TTokenList list(text.data(), text.size());
  try {
    list.AddToken(list.Text(), list.Text() + text.size(), zktkIdentifier, 1, 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Token too long");
  }
}

// ---- Token helpers ------------------------------------------------------------------

TEST_F(SqlTokensTest, UnquotingKeepsDoubledQuotes) {
  struct Case {
    std::u16string text;
    std::u16string unquoted;
  };
  const Case cases[] = {
      {u"'It''s'", u"It''s"},
      {u"\"My Name\"", u"My Name"},
      {u"Plain", u"Plain"},
      {u"''", u""},
      {u"\"\"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    ASSERT_TRUE(Scan(c.text));
    EXPECT_EQ(GetTokenUnquotedText(list_->GetToken(0)), c.unquoted);
    EXPECT_EQ(GetTokenUnquotedAnsiText(list_->GetToken(0)), Narrow(c.unquoted));
  }
  EXPECT_EQ(GetTokenUnquotedText(nullptr), u"");
  EXPECT_EQ(GetTokenPosText(nullptr), "");
  // Line and position of more than one digit.
  ASSERT_TRUE(Scan(std::u16string(11, u'\n') + std::u16string(104, u' ') + u"x"));
  EXPECT_EQ(GetTokenPosText(list_->GetToken(0)), " at line 12, pos 105");
}

TEST_F(SqlTokensTest, SameTokenTextIsCaseSensitive) {
  ASSERT_TRUE(Scan(u"Tab TAB Tab Tabs"));
  const TToken* t0 = list_->GetToken(0);
  EXPECT_TRUE(SameTokenText(t0, t0));
  EXPECT_FALSE(SameTokenText(t0, list_->GetToken(1)));
  EXPECT_TRUE(SameTokenText(t0, list_->GetToken(2)));
  EXPECT_FALSE(SameTokenText(t0, list_->GetToken(3)));
  EXPECT_FALSE(SameTokenText(t0, nullptr));
  EXPECT_FALSE(SameTokenText(nullptr, nullptr));
}

TEST_F(SqlTokensTest, AnsiTextConvertsThroughTheDefaultCodePage) {
  ASSERT_TRUE(Scan(u"caf\u00E9 \u65E5\u672C"));
  EXPECT_EQ(GetTokenAnsiText(list_->GetToken(0)), "caf\xE9");
  try {
    (void)GetTokenAnsiText(list_->GetToken(1));
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Character U+65E5 cannot be represented in code page 1252 at line 1, pos 6");
  }
}

TEST_F(SqlTokensTest, IntegerValues) {
  ASSERT_TRUE(Scan(u"0 2147483647 2147483648 99999999999 9223372036854775807 9223372036854775808"));
  EXPECT_EQ(list_->GetIntValue(0), 0);
  EXPECT_EQ(list_->GetIntValue(1), 2147483647);
  EXPECT_EQ(list_->GetIntValue(2), 2147483647);  // saturates
  EXPECT_EQ(list_->GetIntValue(3), 2147483647);
  EXPECT_EQ(list_->GetInt64Value(3), 99999999999);
  EXPECT_EQ(list_->GetInt64Value(4), INT64_MAX);
  EXPECT_THROW((void)list_->GetInt64Value(5), EIntOverflow);
  EXPECT_EQ(GetTokenIntValue(list_->GetToken(1)), 2147483647);
}

TEST_F(SqlTokensTest, TextBetweenTokens) {
  ASSERT_TRUE(Scan(u"CREATE VIEW v AS SELECT 1 FROM t"));
  EXPECT_EQ(list_->GetTextBetween(4, 7), u"SELECT 1 FROM t");
  EXPECT_EQ(list_->GetTextBetween(8, 8), u"");  // the end token
}

// ---- Keywords ----------------------------------------------------------------------

TEST_F(SqlTokensTest, KeywordsFoldAsciiCaseOnly) {
  EXPECT_EQ(zkSqlKeywordKind(u"select"), 203);
  EXPECT_EQ(zkSqlKeywordKind(u"Select"), 203);
  EXPECT_EQ(zkSqlKeywordKind(u"SELECT"), 203);
  EXPECT_EQ(zkSqlKeywordKind(u"selects"), 0);
  // "SŅLECT": the low byte of U+0145 is "E", but whole units must match.
  EXPECT_EQ(zkSqlKeywordKind(u"S\u0145LECT"), 0);
  EXPECT_EQ(zkSqlKeywordKind(std::u16string_view(u"SEL\0ECT", 7)), 0);
  EXPECT_TRUE(zkIsReservedWord(u"from"));
  EXPECT_TRUE(zkIsReservedWord(u"#B"));   // 224: in both ranges
  EXPECT_FALSE(zkIsReservedWord(u"TOP"));  // non-reserved
  EXPECT_FALSE(zkIsReservedWord(u"Quit"));
  EXPECT_EQ(zkSqlSymbolName(0), u"<eof>");
  EXPECT_EQ(zkSqlSymbolName(17), u"||");
  EXPECT_EQ(zkSqlSymbolName(225), u"#I");
  EXPECT_EQ(zkSqlSymbolName(226), u"#L");
  EXPECT_EQ(zkSqlSymbolName(302), u"X");
  EXPECT_EQ(zkSqlSymbolName(303), u"");
}

// Every keyword in upper, lower and mixed case finds its kind; the word one
// unit longer or shorter, or with a unit whose low byte is the letter's,
// finds none (the table compares whole words, not prefixes).
TEST_F(SqlTokensTest, EveryKeywordAndItsNearMisses) {
  for (int32_t kind = zktkFirstReserved; kind <= zktkLastNonReserved; ++kind) {
    const std::u16string name(zkSqlSymbolName(kind));
    SCOPED_TRACE(kind);
    std::u16string lower = name;
    std::u16string mixed = name;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] >= u'A' && name[i] <= u'Z') {
        lower[i] = static_cast<char16_t>(name[i] + 32);
        if (i % 2 == 1) mixed[i] = lower[i];
      }
    }
    EXPECT_EQ(zkSqlKeywordKind(name), kind);
    EXPECT_EQ(zkSqlKeywordKind(lower), kind);
    EXPECT_EQ(zkSqlKeywordKind(mixed), kind);
    const int32_t longer = zkSqlKeywordKind(name + u"S");
    EXPECT_TRUE(longer == 0 || zkSqlSymbolName(longer) == name + u"S");
    const int32_t shorter = zkSqlKeywordKind(name.substr(0, name.size() - 1));
    EXPECT_TRUE(shorter == 0 || zkSqlSymbolName(shorter) == name.substr(0, name.size() - 1));
    std::u16string wide = name;
    wide.back() = static_cast<char16_t>(0x100 | wide.back());
    EXPECT_EQ(zkSqlKeywordKind(wide), 0);
  }
  EXPECT_EQ(zkSqlKeywordKind(u""), 0);
  EXPECT_EQ(zkSqlKeywordKind(u"CURRENT_TIMESTAMPS_AND_MORE_THAN_THIRTY_TWO_UNITS"), 0);
}

// ---- Scanner ------------------------------------------------------------------------

TEST_F(SqlTokensTest, TextToKinds) {
  struct Case {
    std::u16string text;
    std::vector<int32_t> kinds;  // without the end token
  };
  const Case cases[] = {
      {u"select", {203}},
      {u"SELECT", {203}},
      {u"selects", {1}},
      {u"Quit zone", {1, 1}},
      {u"#T #X SYSTEM_ROW#", {229, 1, 198}},
      {u"N'abc'", {264, 4}},
      {u"X'0aff'", {302, 4}},
      {u"[0aFF]", {7}},
      {u"\"\"", {6}},
      {u"\"<tmp 1>\"", {5}},
      {u"\"a b\"", {6}},
      {u"1.", {2}},
      {u"1.e5", {2}},
      {u".5", {2}},
      {u"2E-3", {2}},
      {u"12", {3}},
      {u"1e", {3, 1}},
      {u"1.5.", {2, 24}},
      {u"a.b", {1, 24, 1}},
      {u"!=", {1, 25}},
      {u"a||b", {1, 17, 1}},
      {u"%% :: <= >= <> % & / ; ? : . = ) ( * < > , + -",
       {12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33}},
      {u"@v $x _y ~z \u00E9t\u00E9", {1, 1, 1, 1, 1}},
      {std::u16string(u"'a\0b'", 5), {4}},  // a NUL inside a literal is a character
      {u"a--b\rc", {1, 1}},
      {u"a--b\nc", {1, 1}},
      {u"a--b", {1}},
      {u"a//b\nc", {1, 1}},
      {u"a/*b\n*/c", {1, 1}},
      {u"a - -1", {1, 33, 33, 3}},
      {std::u16string(u"a\0\0", 3), {1}},  // only NULs follow: the end of the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    ASSERT_TRUE(Scan(c.text));
    std::vector<int32_t> kinds = Kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), zktkEof);
    kinds.pop_back();
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST_F(SqlTokensTest, WhiteSpaceAndCommentsOnRequest) {
  ASSERT_TRUE(Scan(u"a --x\r/*y*/ //z", true));
  EXPECT_EQ(Kinds(), (std::vector<int32_t>{1, 11, 9, 10, 11, 8, 0}));
  EXPECT_EQ(Text(2), u"--x\r");
}

TEST_F(SqlTokensTest, LineCommentEndsAtLineFeedNotAtTheNextCarriageReturn) {
  // With LF-only lines the comment must end at its own line: "k = 1 --1"
  // must not become "k = 1 - -1", nor swallow the next line.
  ASSERT_TRUE(Scan(u"k = 1 --1\nm = 2\r\n"));
  EXPECT_EQ(Kinds(), (std::vector<int32_t>{1, 25, 3, 1, 25, 3, 0}));
}

TEST_F(SqlTokensTest, FailuresReportTheEndOfTheLastToken) {
  struct Case {
    std::u16string text;
    int32_t tokensMade;
    std::string message;
  };
  const Case cases[] = {
      {u"]", 0, "Invalid token: error at line 1 pos 1"},
      {u"a |", 1, "Invalid token: error at line 1 pos 3"},
      {u"select 'abc", 1, "Invalid token: error at line 1 pos 8"},
      {u"\"a,b\"", 0, "Invalid token: error at line 1 pos 1"},
      {u"\"\u00E9\"", 0, "Invalid token: error at line 1 pos 1"},
      {u"[0aF]", 0, "Invalid token: error at line 1 pos 1"},
      {u"[]", 0, "Invalid token: error at line 1 pos 1"},
      {u"x /* y", 1, "Invalid token: error at line 1 pos 3"},
      {u"ab\ncd \x01", 2, "Invalid token: error at line 2 pos 4"},
      // A NUL followed by more text is no silent end of the statement.
      {std::u16string(u"DELETE FROM t\0WHERE a = 1", 25), 3, "Invalid token: error at line 1 pos 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    EXPECT_FALSE(Scan(c.text));
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->GetCount(), c.tokensMade);
    EXPECT_EQ(list_->InvalidTokenMessage(), c.message);
  }
}

TEST_F(SqlTokensTest, ScannerLeavesTheCallersTextAlone) {
  std::u16string text = u"select a from t";
  const std::u16string copy = text;
  ASSERT_TRUE(Scan(text));
  EXPECT_EQ(text, copy);
  EXPECT_NE(list_->Text(), text.data());
  EXPECT_EQ(Text(0), u"select");
}

// ---- Tokenizer base --------------------------------------------------------------

class ProbeTokenizer : public TBaseTokenizer {
 public:
  bool Tokenize(const char16_t*, size_t, std::unique_ptr<TTokenList>&, bool) override { return false; }
  void Run() {
    static const char16_t text[] = u"ab\ncd";
    Begin(text, 5);
    EXPECT_EQ(CurrentChar(), u'a');
    EXPECT_EQ(PeekChar(4), u'd');
    EXPECT_EQ(PeekChar(5), 0);
    PushMark();
    AdvanceBy(3);
    EXPECT_EQ(line_, 2);
    EXPECT_EQ(column_, 1);
    EXPECT_TRUE(ExpectChar(u'c'));
    EXPECT_FALSE(ExpectChar(u'x'));
    EXPECT_TRUE(ExpectNotChar(u'x'));
    EXPECT_FALSE(ExpectNotChar(u'x'));  // at the end
    EXPECT_EQ(CurrentChar(), 0);
    PopMark(false);
    EXPECT_EQ(CurrentChar(), u'a');
    EXPECT_EQ(line_, 1);
    for (int i = 0; i < zkMaxTokenizerMarks; ++i) PushMark();
    EXPECT_THROW(PushMark(), EAssertionFailed);
  }
};

TEST_F(SqlTokensTest, TokenizerStateAndMarks) { ProbeTokenizer().Run(); }

}  // namespace
