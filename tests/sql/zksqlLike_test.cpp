// LIKE: the compiled pattern, the predicate's NULLs, types, trimming, key
// relations and the UPPER rewrite.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zksqlExprTestHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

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
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }

  std::unique_ptr<TzkSqlCPLike> Like(std::unique_ptr<TzkSqlSimpleExpression> value,
                                     std::unique_ptr<TzkSqlSimpleExpression> pattern, bool negated = false,
                                     bool ignoreCase = false, std::unique_ptr<TzkSqlSimpleExpression> escape = nullptr) {
    auto cp = std::make_unique<TzkSqlCPLike>(&root_);
    cp->Value = b_.Adopt(*value, cp.get());
    cp->Pattern = b_.Adopt(*pattern, cp.get());
    if (escape) cp->Escape = b_.Adopt(*escape, cp.get());
    cp->Negated = negated;
    cp->IgnoreCase = ignoreCase;
    return cp;
  }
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
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlLikeTest, NullsGiveUnknown) {
  // NULL value, NULL pattern, NULL escape: UNKNOWN, also when static.
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Null()), b_.E1(b_.Str("a%")))).IsNull());
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Null()), b_.E1(b_.Null()))).IsNull());
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Str("a")), b_.E1(b_.Null()))).IsNull());
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Str("a")), b_.E1(b_.Str("a")), false, false, b_.E1(b_.Null()))).IsNull());
  auto st = Like(b_.E1(b_.Null()), b_.E1(b_.Str("a%")), true);
  EXPECT_TRUE(st->IsStatic(nullptr));
  EXPECT_TRUE(Value(*st).IsNull());
  // A static match is decided once.
  auto yes = Like(b_.E1(b_.Str("abc")), b_.E1(b_.Str("a%")));
  EXPECT_TRUE(yes->IsStatic(nullptr));
  EXPECT_TRUE(Value(*yes).AsBoolean());
  EXPECT_FALSE(Value(*Like(b_.E1(b_.Str("abc")), b_.E1(b_.Str("a%")), true)).AsBoolean());
}

TEST_F(SqlLikeTest, TypesAndTrimming) {
  EXPECT_EQ(LikeFailure([&] { Value(*Like(b_.E1(b_.Col("", "I1")), b_.E1(b_.Str("1%")))); }),
            "Error in statement: The LIKE operator cannot be applied to columns of type Int32");
  auto blob = std::make_unique<TzkSqlBlobLiteral>(&root_);
  blob->SetPartsText("'0AFF'");
  EXPECT_EQ(LikeFailure([&] { Value(*Like(b_.E1(b_.Lit(std::move(blob))), b_.E1(b_.Str("a")))); }), "Type mismatch");
  // A padded CHAR value matches without its blanks; blanks only stay.
  Set("C1", V::FromString("abc   "));
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Col("", "C1")), b_.E1(b_.Str("abc")))).AsBoolean());
  Set("C1", V::FromString("   "));
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Col("", "C1")), b_.E1(b_.Str("_%")))).AsBoolean());
  // IGNORE CASE under the column's locale; WideString values.
  Set("L1", V::FromString("Abc"));
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Col("", "L1")), b_.E1(b_.Str("aB%")), false, true)).AsBoolean());
  EXPECT_FALSE(Value(*Like(b_.E1(b_.Col("", "L1")), b_.E1(b_.Str("aB%")))).AsBoolean());
  Set("W1", V::FromWideString(u"\u03a9\u03b2\u03b3"));
  auto greek = b_.E1(b_.Lit([&] {
    auto l = std::make_unique<TzkSqlStringLiteral>(&root_);
    l->SetNational(true);
    l->SetText(u"\u03c9%");
    return l;
  }()));
  EXPECT_TRUE(Value(*Like(b_.E1(b_.Col("", "W1")), std::move(greek), false, true)).AsBoolean());
  // A pattern from the row compiles per row.
  auto perRow = Like(b_.E1(b_.Str("abc")), b_.E1(b_.Col("", "N1")));
  Set("N1", V::FromString("a%"));
  EXPECT_TRUE(Value(*perRow).AsBoolean());
  Set("N1", V::FromString("b%"));
  EXPECT_FALSE(Value(*perRow).AsBoolean());
}

TEST_F(SqlLikeTest, KeyRelations) {
  struct Case {
    const char* pattern;
    bool negated;
    bool ignoreCase;
    bool relation;
    TzkSqlRelOp op;
    const char* key;
  };
  const Case cases[] = {
      {"ab%", false, false, true, roLikePrefix, "ab"},
      {"ab%c", false, false, true, roLikePrefix, "ab"},
      {"abc", false, false, true, roEqual, "abc"},
      {"ab%", true, false, true, roNotLikePrefix, "ab"},
      {"abc", true, false, true, roNotEqual, "abc"},
      {"ab%", false, true, true, roLikePrefix, "ab"},
      {"a_c%", false, false, false, roNone, ""},
      {"%ab", false, false, false, roNone, ""},
      {"%", false, false, false, roNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = std::make_unique<TzkSqlStringLiteral>(&root_);
    pattern->SetText(zkStringToWideString(c.pattern));
    auto cp = Like(b_.E1(b_.Col("", "N1")), b_.E1(b_.Lit(std::move(pattern))), c.negated, c.ignoreCase);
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
    EXPECT_EQ(exact, !c.ignoreCase);
    V key;
    value->GetValue(nullptr, key);
    EXPECT_EQ(key.AsAnsiString(), c.key);
  }
  // A prefix outside the 8-bit code page keeps its characters.
  auto wide = std::make_unique<TzkSqlStringLiteral>(&root_);
  wide->SetNational(true);
  wide->SetText(u"\u03a9\u0133%");
  auto cp = Like(b_.E1(b_.Col("", "W1")), b_.E1(b_.Lit(std::move(wide))));
  bool nullRelation = false, exact = false;
  TzkSqlSimpleExpression* value = nullptr;
  TzkSqlRelOp op = roNone;
  TzkSqlFieldProxy* field = nullptr;
  ASSERT_TRUE(cp->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field));
  V key;
  value->GetValue(nullptr, key);
  EXPECT_EQ(key.AsWideString(), u"\u03a9\u0133");
  // A NULL pattern, an escape or a pattern from the row give none.
  EXPECT_FALSE(Like(b_.E1(b_.Col("", "N1")), b_.E1(b_.Null()))
                   ->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field));
  EXPECT_FALSE(Like(b_.E1(b_.Col("", "N1")), b_.E1(b_.Str("a%")), false, false, b_.E1(b_.Str("!")))
                   ->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field));
  EXPECT_FALSE(Like(b_.E1(b_.Col("", "N1")), b_.E1(b_.Col("", "L1")))
                   ->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field));
}

TEST_F(SqlLikeTest, UpperRewriteTextAndStream) {
  auto upper = b_.Col("", "UPPER");
  static_cast<TzkSqlFacColumn*>(upper.get())->FieldRef()->AddArgument(b_.E1(b_.Col("", "N1")));
  auto cp = Like(b_.E1(std::move(upper)), b_.E1(b_.Str("AB%")));
  ASSERT_TRUE(cp->Simplify());
  EXPECT_TRUE(cp->IgnoreCase);
  EXPECT_TRUE(cp->Value->Equals(*b_.E1(b_.Col("", "N1"))));
  EXPECT_FALSE(cp->Simplify());
  Set("N1", V::FromString("abc"));
  EXPECT_TRUE(Value(*cp).AsBoolean());

  auto full = Like(b_.E1(b_.Col("t", "N1")), b_.E1(b_.Str("a!%%")), true, true, b_.E1(b_.Str("!")));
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
  EXPECT_FALSE(full->Equals(*Like(b_.E1(b_.Col("t", "N1")), b_.E1(b_.Str("a!%%")), true, true)));
}

}  // namespace
