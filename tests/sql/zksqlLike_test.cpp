// LIKE: the compiled pattern, the predicate's NULLs, types, trimming, key
// relations and the UPPER rewrite (predicates built from SQL text over the
// columns of a fake table).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlTypedCompare.h"

namespace {

using V = TzkVariant;

std::string LikeFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(SqlLikePattern, MatchTable) {
  struct Case {
    const char16_t* value;
    const char16_t* pattern;
    const char16_t* escape;
    bool ignoreCase;
    bool expected;
  };
  const Case cases[] = {
      // Floating parts may not use the tail's or the head's characters.
      {u"abc", u"a%c", u"", false, true},
      {u"ac", u"a%c", u"", false, true},
      {u"abbbc", u"a%b%c", u"", false, true},
      {u"ab", u"%b%b", u"", false, false},
      {u"ab", u"a%ab", u"", false, false},
      {u"aab", u"a%ab", u"", false, true},
      {u"abab", u"%ab", u"", false, true},
      // Empty texts and patterns.
      {u"", u"%", u"", false, true},
      {u"", u"%%", u"", false, true},
      {u"", u"", u"", false, true},
      {u"a", u"", u"", false, false},
      {u"", u"_", u"", false, false},
      {u"", u"%a%", u"", false, false},
      // Masks in head, tail and floating parts; exact length without '%'.
      {u"abc", u"a_c", u"", false, true},
      {u"abcd", u"a_c", u"", false, false},
      {u"ab", u"a_c", u"", false, false},
      {u"xaybz", u"%a_b%", u"", false, true},
      {u"xyz", u"%_z", u"", false, true},
      {u"z", u"%_z", u"", false, false},
      {u"abXcd", u"ab%c_", u"", false, true},
      {u"abcde", u"_b%d_", u"", false, true},
      {u"abcde", u"_b%x%e", u"", false, false},
      // Consecutive '%' signs.
      {u"abc", u"a%%c", u"", false, true},
      {u"ac", u"a%%%c", u"", false, true},
      {u"a", u"%%", u"", false, true},
      // Case.
      {u"abc", u"ABC", u"", false, false},
      {u"abc", u"ABC", u"", true, true},
      {u"aBc", u"a%C", u"", true, true},
      // Escapes, read left to right.
      {u"a%", u"a\\%", u"\\", false, true},
      {u"ab", u"a\\%", u"\\", false, false},
      {u"a\\b", u"a\\\\_", u"\\", false, true},
      {u"a\\_", u"a\\\\\\_", u"\\", false, true},
      {u"a\\x", u"a\\\\\\_", u"\\", false, false},  // the escaped '_' is no wildcard
      {u"a\\", u"a\\", u"\\", false, true},         // a lone escape at the end is itself
      {u"a_b", u"a!_b", u"!x", false, true},        // the escape's first character
      {u"axb", u"a!_b", u"!", false, false},
      // Characters outside any 8-bit code page.
      {u"\u0133k\u20ac", u"\u0133%\u20ac", u"", false, true},
      {u"\u03a9\u03b2", u"\u03a9_", u"", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zkWideStringToString(std::u16string(u"'") + c.value + u"' LIKE '" + c.pattern + u"'"));
    TzkSqlLikePattern pattern(c.pattern, c.ignoreCase, c.escape, nullptr);
    EXPECT_EQ(pattern.Matches(V::FromWideString(c.value), nullptr), c.expected);
    EXPECT_EQ(pattern.Matches(V::FromString(zkWideStringToString(c.value, 65001)), nullptr),
              pattern.MatchText(V::FromString(zkWideStringToString(c.value, 65001)), nullptr));
  }
}

TEST(SqlLikePattern, CompiledParts) {
  TzkSqlLikePattern p(u"ab_%x%%y_z%t", false, u"", nullptr);
  EXPECT_EQ(p.Head(), u"ab_");
  EXPECT_EQ(p.HeadMask(), u"  _");
  EXPECT_EQ(p.Tail(), u"t");
  EXPECT_TRUE(p.TailMask().empty());
  ASSERT_EQ(p.Parts().size(), 3u);
  EXPECT_EQ(p.Parts()[0].Text, u"x");
  EXPECT_TRUE(p.Parts()[0].Mask.empty());
  EXPECT_EQ(p.Parts()[1].Text, u"");
  EXPECT_EQ(p.Parts()[2].Text, u"y_z");
  EXPECT_EQ(p.Parts()[2].Mask, u" _ ");
  EXPECT_FALSE(p.ExactLength());
  EXPECT_TRUE(TzkSqlLikePattern(u"a_", false, u"", nullptr).ExactLength());
  EXPECT_TRUE(TzkSqlLikePattern(u"%", false, u"", nullptr).MatchAll());
  EXPECT_FALSE(TzkSqlLikePattern(u"%%", false, u"", nullptr).MatchAll());
  // A byte array is refused.
  EXPECT_EQ(LikeFailure([&] { (void)p.Matches(V::FromByteArray({1, 2}), nullptr); }), "Type mismatch");
}

TEST(SqlLikePattern, SearchHelpers) {
  EXPECT_EQ(WidePosChar(u'c', u"abc"), 3);
  EXPECT_EQ(WidePosChar(u'x', u"abc"), 0);
  EXPECT_EQ(WidePosStr(u"", u"abc"), 1);
  EXPECT_EQ(WidePosStr(u"bc", u"abc"), 2);
  EXPECT_EQ(WidePosStr(u"abcd", u"abc"), 0);
  const std::u16string text = u"xxabyab";
  EXPECT_EQ(FindExactFrom(u"ab", 2, text.data(), 7, 0), 4);
  EXPECT_EQ(FindExactFrom(u"ab", 2, text.data(), 7, 3), 7);
  EXPECT_EQ(FindExactFrom(u"ab", 2, text.data(), 6, 3), -1);  // the end may not pass the limit
  EXPECT_EQ(FindMaskedFrom(u"a_", u" _", 2, text.data(), 7, 3), 7);
  EXPECT_FALSE(MatchExactAt(u"ab", 2, text.data(), 6, 7));  // text shorter than the part
  EXPECT_TRUE(MatchMaskedAt(u"_b", u"_ ", 2, 5, 7, text.data()));
}

bool gLikeAllowNull = true;

class SqlLikeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return gLikeAllowNull; };
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }
  TzkSqlExpressionSeams previous_;

  SqlLikeTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units, int32_t decimals, TzkLCID locale) {
      TzkFieldDescriptor* field = f.AddField(name, "", nullptr, type, units, decimals, false);
      if (locale != 0) field->AddLocaleDescriptor()->SetLocale(locale);
    };
    add("I1", zktInt32, 0, 0, 0);
    add("N1", zktNullString, 10, 0, 0);
    add("C1", zktNullString, 10, 1, 0);  // fixed-length CHAR: trimmed
    add("L1", zktNullString, 10, 0, 1033);
    add("W1", zktWideString, 10, 0, 0);
    // 8-bit texts of other kinds and pages (the stored bytes LIKE matches
    // in place where the page allows it).
    add("S1", zktShortString, 10, 0, 0);
    auto paged = [&](const char* name, uint16_t codePage) {
      TzkFieldDescriptor* field = f.AddField(name, "", nullptr, zktNullString, 10, 0, false);
      field->AddLocaleDescriptor()->SetOverrideStorageCodePage(codePage);
    };
    paged("E1", 37);     // EBCDIC: 7-bit characters in other bytes
    paged("J1", 932);    // double-byte: trail bytes among the 7-bit ones
    paged("U1", 65001);  // UTF-8
    paged("G1", 1253);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }

  // The LIKE predicate of the search condition `text`, built from SQL
  // text and copied under the fixture's root (its columns are the fake
  // table's).
  std::unique_ptr<TzkSqlCPLike> L(const std::string& text) { return t_.CopyPred<TzkSqlCPLike>(text, &root_); }
  V Value(TzkSqlCP& cp) {
    V v;
    cp.GetValue(nullptr, v);
    return v;
  }

  using TRoot = TzkSqlTableTestRoot;

  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TRoot root_{nullptr};
  TzkSqlTextTrees t_;
};

TEST_F(SqlLikeTest, NullsGiveUnknown) {
  // NULL value, NULL pattern, NULL escape: UNKNOWN, also when static.
  for (const char* text : {"NULL LIKE 'a%'", "NULL LIKE NULL", "'a' LIKE NULL", "'a' LIKE 'a' ESCAPE NULL"})
    EXPECT_TRUE(Value(*L(text)).IsNull()) << text;
  auto st = L("NULL NOT LIKE 'a%'");
  EXPECT_TRUE(st->IsStatic(nullptr));
  EXPECT_TRUE(Value(*st).IsNull());
  // A static match is decided once.
  auto yes = L("'abc' LIKE 'a%'");
  EXPECT_TRUE(yes->IsStatic(nullptr));
  EXPECT_TRUE(Value(*yes).AsBoolean());
  EXPECT_FALSE(Value(*L("'abc' NOT LIKE 'a%'")).AsBoolean());
}

// A pattern or escape that is not static (a column here, a parameter in a
// prepared statement) is compiled again only when its text changes: every
// change of pattern, escape or value between evaluations gives the answer
// of a fresh predicate.
TEST_F(SqlLikeTest, APatternThatChangesIsCompiledForEachNewText) {
  auto like = L("N1 LIKE W1");
  auto escaped = L("N1 LIKE 'a!%%' ESCAPE W1");
  struct TCase {
    const char* value;
    const char* pattern;
    bool matches;
  };
  const TCase cases[] = {{"abc", "a%", true}, {"abc", "a%", true}, {"xbc", "a%", false}, {"xbc", "x_c", true},
                         {"xbc", "X_C", false}, {"a%c", "a%", true}, {"abc", "%c", true}, {"abc", "%d", false}};
  for (const TCase& c : cases) {
    Set("N1", V::FromString(c.value));
    Set("W1", V::FromString(c.pattern));
    EXPECT_EQ(Value(*like).AsBoolean(), c.matches) << c.value << " LIKE " << c.pattern;
    EXPECT_EQ(Value(*L(std::string("'") + c.value + "' LIKE '" + c.pattern + "'")).AsBoolean(), c.matches);
  }
  // The escape character changes: "!" escapes the "%", "#" does not.
  Set("N1", V::FromString("a%x"));
  for (const auto& [escape, matches] : {std::pair{"!", true}, {"#", false}, {"!", true}}) {
    Set("W1", V::FromString(escape));
    EXPECT_EQ(Value(*escaped).AsBoolean(), matches) << escape;
  }
  // A NULL pattern in between gives UNKNOWN and the next text compiles.
  Set("W1", V::Null());
  EXPECT_TRUE(Value(*like).IsNull());
  Set("W1", V::FromWideString(u"a%"));
  EXPECT_TRUE(Value(*like).AsBoolean());
}

TEST_F(SqlLikeTest, TypesAndTrimming) {
  EXPECT_EQ(LikeFailure([&] { Value(*L("I1 LIKE '1%'")); }),
            "Error in statement: The LIKE operator cannot be applied to columns of type Int32");
  EXPECT_EQ(LikeFailure([&] { Value(*L("X'0AFF' LIKE 'a'")); }), "Type mismatch");
  // A padded CHAR value matches without its blanks; blanks only stay.
  Set("C1", V::FromString("abc   "));
  EXPECT_TRUE(Value(*L("C1 LIKE 'abc'")).AsBoolean());
  Set("C1", V::FromString("   "));
  EXPECT_TRUE(Value(*L("C1 LIKE '_%'")).AsBoolean());
  // IGNORE CASE under the column's locale; WideString values.
  Set("L1", V::FromString("Abc"));
  EXPECT_TRUE(Value(*L("L1 LIKE 'aB%' IGNORE CASE")).AsBoolean());
  EXPECT_FALSE(Value(*L("L1 LIKE 'aB%'")).AsBoolean());
  Set("W1", V::FromWideString(u"\u03a9\u03b2\u03b3"));
  EXPECT_TRUE(Value(*L("W1 LIKE N'\u03c9%' IGNORE CASE")).AsBoolean());
  // A pattern from the row compiles per row.
  auto perRow = L("'abc' LIKE N1");
  Set("N1", V::FromString("a%"));
  EXPECT_TRUE(Value(*perRow).AsBoolean());
  Set("N1", V::FromString("b%"));
  EXPECT_FALSE(Value(*perRow).AsBoolean());
}

// A column of 8-bit text under a pattern of 7-bit characters without '_'
// is matched on its stored bytes where its page decodes 7-bit bytes to
// themselves and no other byte to a 7-bit character: every column kind,
// page, value and pattern answers as the decoded text does (typed
// evaluation off). The 932 value's second byte is an "a", the 37 page's
// "a" is another byte, and padded CHAR values are trimmed first.
TEST_F(SqlLikeTest, StoredBytesAnswerAsTheDecodedText) {
  const char16_t* values[] = {u"abc", u"", u"xyz", u"a", u"abbc", u"r\u00e9sum\u00e9 bc", u"x\u30c2y", u"ab c  ",
                              u"\u03a9a\u03a9"};
  const char* patterns[] = {"%a%", "a%", "%c", "abc", "", "%", "%%", "a%c", "%b%c%", "ab%bc", "%y", "%bc%",
                            "a_c", "%_%", "%\u00e9%"};
  std::string seen;
  for (const char* column : {"N1", "S1", "C1", "W1", "E1", "J1", "U1", "G1"}) {
    for (const char* pattern : patterns) {
      for (const char* op : {" LIKE N'", " NOT LIKE N'"}) {
        const std::string text = std::string(column) + op + pattern + "'";
        // The flag counts when a predicate is prepared (its first value).
        auto typed = L(text);
        auto plain = L(text);
        Set(column, V::Null());
        EXPECT_TRUE(Value(*typed).IsNull()) << text;
        zkSqlSetTypedEvaluation(false);
        EXPECT_TRUE(Value(*plain).IsNull()) << text;
        zkSqlSetTypedEvaluation(true);
        for (const char16_t* value : values) {
          Set(column, V::FromWideString(value));
          SCOPED_TRACE(text + " over '" + zkWideStringToString(value) + "'");
          const V answer = Value(*plain);
          ASSERT_FALSE(answer.IsNull());
          EXPECT_EQ(Value(*typed).AsBoolean(), answer.AsBoolean());
          seen += answer.AsBoolean() ? '1' : '0';
        }
      }
    }
  }
  // Both answers occur (the cases are not all one way).
  EXPECT_NE(seen.find('1'), std::string::npos);
  EXPECT_NE(seen.find('0'), std::string::npos);
}

TEST_F(SqlLikeTest, KeyRelations) {
  struct Case {
    const char* text;
    bool relation;
    TzkSqlRelOp op;
    const char* key;
  };
  const Case cases[] = {
      {"N1 LIKE 'ab%'", true, roLikePrefix, "ab"},
      {"N1 LIKE 'ab%c'", true, roLikePrefix, "ab"},
      {"N1 LIKE 'abc'", true, roEqual, "abc"},
      {"N1 NOT LIKE 'ab%'", true, roNotLikePrefix, "ab"},
      {"N1 NOT LIKE 'abc'", true, roNotEqual, "abc"},
      {"N1 LIKE 'ab%' IGNORE CASE", true, roLikePrefix, "ab"},
      {"N1 LIKE 'a_c%'", false, roNone, ""},
      {"N1 LIKE '%ab'", false, roNone, ""},
      {"N1 LIKE '%'", false, roNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cp = L(c.text);
    bool nullRelation = true, exact = false;
    TzkSqlSimpleExpression* value = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlFieldProxy* field = nullptr;
    EXPECT_EQ(cp->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field), c.relation);
    EXPECT_FALSE(nullRelation);
    EXPECT_EQ(cp->BlocksOrDistribution(), !(c.relation && op != roEqual && op != roNotEqual));
    if (!c.relation) continue;
    EXPECT_EQ(op, c.op);
    EXPECT_EQ(field, proxy_->FieldByName("N1"));
    EXPECT_EQ(exact, !cp->IgnoreCase);
    V key;
    value->GetValue(nullptr, key);
    EXPECT_EQ(key.AsAnsiString(), c.key);
  }
  // A prefix outside the 8-bit code page keeps its characters.
  auto cp = L("W1 LIKE N'\u03a9\u0133%'");
  bool nullRelation = false, exact = false;
  TzkSqlSimpleExpression* value = nullptr;
  TzkSqlRelOp op = roNone;
  TzkSqlFieldProxy* field = nullptr;
  ASSERT_TRUE(cp->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field));
  V key;
  value->GetValue(nullptr, key);
  EXPECT_EQ(key.AsWideString(), u"\u03a9\u0133");
  // A NULL pattern, an escape or a pattern from the row give none.
  for (const char* text : {"N1 LIKE NULL", "N1 LIKE 'a%' ESCAPE '!'", "N1 LIKE L1"})
    EXPECT_FALSE(L(text)->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field)) << text;
}

TEST_F(SqlLikeTest, UpperRewriteTextAndStream) {
  auto cp = L("UPPER(N1) LIKE 'AB%'");
  ASSERT_TRUE(cp->Simplify());
  EXPECT_TRUE(cp->IgnoreCase);
  EXPECT_TRUE(cp->Value->Equals(t_.Expr("N1")));
  EXPECT_FALSE(cp->Simplify());
  Set("N1", V::FromString("abc"));
  EXPECT_TRUE(Value(*cp).AsBoolean());

  auto full = L("t.N1 NOT LIKE 'a!%%' ESCAPE '!' IGNORE CASE");
  EXPECT_EQ(zkSqlTestText(*full), " t.N1 NOT LIKE 'a!%%' ESCAPE'!' IGNORE CASE");
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*full);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  EXPECT_TRUE(back->Equals(*full));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(*full));
  EXPECT_TRUE(full->Clone(&root_)->Equals(*full));
  EXPECT_FALSE(full->Equals(*L("t.N1 NOT LIKE 'a!%%' IGNORE CASE")));
}

}  // namespace
