// CASE, COALESCE, NULLIF and SYSTEM_ROW#: types, values, static decision,
// comparison like "=", texts and streams.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;
using E = std::unique_ptr<TzkSqlSimpleExpression>;

std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

class SqlFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return true; };
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

  SqlFormTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units) {
      return f.AddField(name, "", nullptr, type, units, 0, false);
    };
    add("I1", zktInt32, 0);
    add("S1", zktInt16, 0);
    add("D1", zktDouble, 0);
    add("N1", zktNullString, 10);
    TzkLocaleDescriptor* wide = add("K1", zktWideString, 10)->AddLocaleDescriptor();
    wide->SetLocale(1033);
    wide->SetCompareFlags(NORM_IGNOREWIDTH);
    add("G1", zktNullString, 10)->AddLocaleDescriptor()->SetLocale(1031);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    root_.table = proxy_.get();
  }
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }
  E Col(const char* name) { return b_.E1(b_.Col("", name)); }

  // CASE WHEN conditions[i] THEN results[i] ... [ELSE e] END; a null result
  // is THEN NULL.
  std::unique_ptr<TzkSqlsfCase> Searched(std::vector<std::pair<std::unique_ptr<TzkSqlCondExp>, E>> branches,
                                         E elseValue = nullptr) {
    auto c = std::make_unique<TzkSqlsfCase>(&root_);
    c->SearchedBranches = std::make_unique<TzkSqlWhenClauseList>(c.get());
    for (auto& [cond, result] : branches) {
      auto w = std::make_unique<TzkSqlWhenClause>(c->SearchedBranches.get());
      w->Condition = b_.Adopt(*cond, w.get());
      if (result) w->Result = b_.Adopt(*result, w.get());
      c->SearchedBranches->Add(std::move(w));
    }
    if (elseValue) c->ElseValue = b_.Adopt(*elseValue, c.get());
    return c;
  }
  std::unique_ptr<TzkSqlsfCase> Simple(E operand, std::vector<std::pair<E, E>> branches, E elseValue = nullptr) {
    auto c = std::make_unique<TzkSqlsfCase>(&root_);
    c->Operand = b_.Adopt(*operand, c.get());
    c->SimpleBranches = std::make_unique<TzkSqlSimpleWhenClauseList>(c.get());
    for (auto& [value, result] : branches) {
      auto w = std::make_unique<TzkSqlSimpleWhenClause>(c->SimpleBranches.get());
      w->Value = b_.Adopt(*value, w.get());
      if (result) w->Result = b_.Adopt(*result, w.get());
      c->SimpleBranches->Add(std::move(w));
    }
    if (elseValue) c->ElseValue = b_.Adopt(*elseValue, c.get());
    return c;
  }
  std::unique_ptr<TzkSqlsfCoalesce> Coalesce(std::vector<E> arguments) {
    auto c = std::make_unique<TzkSqlsfCoalesce>(&root_);
    for (E& a : arguments) c->AddArgument(b_.Adopt(*a, c.get()));
    return c;
  }
  std::unique_ptr<TzkSqlsfNullIf> NullIf(E a, E b) {
    auto n = std::make_unique<TzkSqlsfNullIf>(&root_);
    n->First = b_.Adopt(*a, n.get());
    n->Second = b_.Adopt(*b, n.get());
    return n;
  }
  std::unique_ptr<TzkSqlCondExp> True() { return b_.C1(*b_.Truth(V::FromBoolean(true))); }
  std::unique_ptr<TzkSqlCondExp> False() { return b_.C1(*b_.Truth(V::FromBoolean(false))); }
  std::unique_ptr<TzkSqlCondExp> Unknown() { return b_.C1(*b_.Truth(V::Null())); }
  V Value(TzkSqlSimpleFunc& f) {
    V v;
    f.GetValue(nullptr, v);
    return v;
  }
  template <class... T>
  static std::vector<std::pair<std::unique_ptr<TzkSqlCondExp>, E>> Branches(T&&... pairs) {
    std::vector<std::pair<std::unique_ptr<TzkSqlCondExp>, E>> v;
    (v.push_back(std::move(pairs)), ...);
    return v;
  }
  template <class... T>
  static std::vector<std::pair<E, E>> When(T&&... pairs) {
    std::vector<std::pair<E, E>> v;
    (v.push_back(std::move(pairs)), ...);
    return v;
  }
  template <class... T>
  static std::vector<E> Args(T&&... args) {
    std::vector<E> v;
    (v.push_back(std::move(args)), ...);
    return v;
  }

  using TRoot = TzkSqlTableTestRoot;

  TzkSqlExpressionSeams previous_;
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

TEST_F(SqlFormTest, TypeTable) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TzkSqlSimpleFunc>()> build;
    TzkFieldType type;  // zktInterval: the CASE type message
  };
  const Case cases[] = {
      {"CASE WHEN c THEN NULL ELSE D1", [&] { return Searched(Branches(std::pair{True(), E()}), Col("D1")); },
       zktDouble},
      {"CASE WHEN c THEN NULL WHEN c THEN N1",
       [&] { return Searched(Branches(std::pair{True(), E()}, std::pair{True(), Col("N1")})); }, zktNullString},
      {"CASE WHEN c THEN NULL", [&] { return Searched(Branches(std::pair{True(), E()})); }, zktBoolean},
      {"CASE WHEN c THEN I1 ELSE D1", [&] { return Searched(Branches(std::pair{True(), Col("I1")}), Col("D1")); },
       zktDouble},
      {"CASE WHEN c THEN I1 ELSE N1", [&] { return Searched(Branches(std::pair{True(), Col("I1")}), Col("N1")); },
       zktInterval},
      {"CASE I1 WHEN 1 THEN S1 ELSE I1",
       [&] { return Simple(Col("I1"), When(std::pair{b_.E1(b_.Int(1)), Col("S1")}), Col("I1")); }, zktInt32},
      {"COALESCE(S1, I1)", [&] { return Coalesce(Args(Col("S1"), Col("I1"))); }, zktInt32},
      {"COALESCE(I1, S1)", [&] { return Coalesce(Args(Col("I1"), Col("S1"))); }, zktInt32},
      {"COALESCE(I1, D1)", [&] { return Coalesce(Args(Col("I1"), Col("D1"))); }, zktDouble},
      {"COALESCE(I1, N1)", [&] { return Coalesce(Args(Col("I1"), Col("N1"))); }, zktNullString},
      {"NULLIF(S1, I1)", [&] { return NullIf(Col("S1"), Col("I1")); }, zktInt16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = c.build();
    if (c.type == zktInterval)
      EXPECT_EQ(Failure([&] { form->GetType(nullptr); }), "Error: Type mismatch between cases in CASE statement");
    else
      EXPECT_EQ(form->GetType(nullptr), c.type);
  }
  // Check rules: CASE by class, COALESCE numeric by numeric class, NULLIF
  // without the integer step, SYSTEM_ROW# fixed.
  auto intCase = Searched(Branches(std::pair{True(), Col("I1")}));
  EXPECT_NO_THROW(intCase->CheckType(nullptr, zktInt64));
  EXPECT_EQ(Failure([&] { intCase->CheckType(nullptr, zktDouble); }), "Error in statement: Type mismatch");
  EXPECT_NO_THROW(Coalesce(Args(Col("I1")))->CheckType(nullptr, zktDouble));
  EXPECT_THROW(NullIf(Col("S1"), Col("I1"))->CheckType(nullptr, zktInt32), Exception);
  EXPECT_NO_THROW(NullIf(Col("N1"), Col("N1"))->CheckType(nullptr, zktWideString));
}

TEST_F(SqlFormTest, CaseValues) {
  // UNKNOWN selects nothing; no ELSE gives NULL; THEN NULL gives NULL.
  EXPECT_EQ(Value(*Searched(Branches(std::pair{Unknown(), b_.E1(b_.Int(1))}), b_.E1(b_.Int(2)))).AsInteger(), 2);
  EXPECT_TRUE(Value(*Searched(Branches(std::pair{False(), b_.E1(b_.Int(1))}))).IsNull());
  EXPECT_TRUE(Value(*Searched(Branches(std::pair{True(), E()}), b_.E1(b_.Int(2)))).IsNull());
  EXPECT_EQ(Value(*Searched(Branches(std::pair{False(), b_.E1(b_.Int(1))}, std::pair{True(), b_.E1(b_.Int(3))})))
                .AsInteger(),
            3);
  // Static: decided once.
  auto st = Searched(Branches(std::pair{True(), b_.E1(b_.Int(1))}));
  EXPECT_TRUE(st->IsStatic(nullptr));
  auto dyn = Searched(Branches(std::pair{True(), Col("I1")}));
  EXPECT_FALSE(dyn->IsStatic(nullptr));
  Set("I1", V::FromInteger(7));
  EXPECT_EQ(Value(*dyn).AsInteger(), 7);
  // Simple CASE compares as "=": collation, numbers; NULL never matches.
  Set("K1", V::FromWideString(u"\uff21\uff22\uff23"));
  auto byCollation = Simple(Col("K1"), When(std::pair{b_.E1(b_.Str("ABC")), b_.E1(b_.Int(1))}), b_.E1(b_.Int(2)));
  EXPECT_EQ(Value(*byCollation).AsInteger(), 1);
  EXPECT_EQ(Value(*Simple(b_.E1(b_.Int(2)), When(std::pair{b_.E1(b_.Float("2.0")), b_.E1(b_.Int(1))}),
                          b_.E1(b_.Int(2))))
                .AsInteger(),
            1);
  EXPECT_EQ(Value(*Simple(b_.E1(b_.Null()), When(std::pair{b_.E1(b_.Null()), b_.E1(b_.Int(1))}), b_.E1(b_.Int(2))))
                .AsInteger(),
            2);
  Set("I1", V::Null());
  EXPECT_TRUE(Value(*Simple(Col("I1"), When(std::pair{b_.E1(b_.Null()), b_.E1(b_.Int(1))}))).IsNull());
  // Locales of the results must agree.
  EXPECT_EQ(Failure([&] { Searched(Branches(std::pair{True(), Col("K1")}), Col("G1"))->GetLocale(nullptr); }),
            "Incompatible locales in expression: CASE   WHEN  TRUE THEN  K1 ELSE  G1 END");
}

TEST_F(SqlFormTest, CoalesceNullIfSystemRow) {
  EXPECT_TRUE(Value(*Coalesce(Args(b_.E1(b_.Null()), b_.E1(b_.Null())))).IsNull());
  EXPECT_EQ(Value(*Coalesce(Args(b_.E1(b_.Null()), b_.E1(b_.Int(4)), b_.E1(b_.Int(5))))).AsInteger(), 4);
  EXPECT_FALSE(Coalesce(Args(b_.E1(b_.Int(4))))->IsStatic(nullptr));
  EXPECT_TRUE(Value(*NullIf(b_.E1(b_.Int(1)), b_.E1(b_.Int(1)))).IsNull());
  EXPECT_EQ(Value(*NullIf(b_.E1(b_.Int(1)), b_.E1(b_.Int(2)))).AsInteger(), 1);
  EXPECT_TRUE(Value(*NullIf(b_.E1(b_.Null()), b_.E1(b_.Int(1)))).IsNull());
  EXPECT_TRUE(Value(*NullIf(b_.E1(b_.Int(2)), b_.E1(b_.Float("2.0")))).IsNull());
  Set("K1", V::FromWideString(u"\uff21\uff22\uff23"));
  EXPECT_TRUE(Value(*NullIf(Col("K1"), b_.E1(b_.Str("ABC")))).IsNull());
  EXPECT_TRUE(NullIf(b_.E1(b_.Int(1)), b_.E1(b_.Int(1)))->IsStatic(nullptr));

  TzkSqlsfSystemRow row(&root_);
  EXPECT_EQ(row.GetType(nullptr), zktWord32);
  EXPECT_TRUE(row.IsStatic(nullptr));
  EXPECT_TRUE(Value(row).IsNull());
  EXPECT_NO_THROW(row.CheckType(nullptr, zktWord32));
  EXPECT_THROW(row.CheckType(nullptr, zktInt32), Exception);
  EXPECT_EQ(zkSqlTestText(row), " SYSTEM_ROW#");
}

TEST_F(SqlFormTest, TextsAndStreams) {
  std::vector<std::unique_ptr<TzkSqlNode>> nodes;
  nodes.push_back(Searched(Branches(std::pair{True(), b_.E1(b_.Int(1))}, std::pair{False(), E()}), Col("I1")));
  nodes.push_back(Simple(Col("N1"), When(std::pair{b_.E1(b_.Str("a")), b_.E1(b_.Int(1))},
                                        std::pair{b_.E1(b_.Str("b")), E()})));
  nodes.push_back(Coalesce(Args(Col("I1"), b_.E1(b_.Int(0)))));
  nodes.push_back(NullIf(Col("I1"), b_.E1(b_.Int(0))));
  nodes.push_back(std::make_unique<TzkSqlsfSystemRow>(&root_));
  const char* texts[] = {
      " CASE    WHEN  TRUE THEN  1 WHEN  FALSE THEN  NULL ELSE  I1 END",
      " CASE  N1 WHEN 'a' THEN  1,  WHEN 'b' THEN  NULL ELSE NULL END",
      " COALESCE( I1,  0)",
      " NULLIF( I1 ,  0)",
      " SYSTEM_ROW#",
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(zkSqlTestText(*nodes[i]), texts[i]);
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*nodes[i]);
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    EXPECT_TRUE(back->Equals(*nodes[i]));
    EXPECT_EQ(zkSqlTestText(*back), texts[i]);
    EXPECT_TRUE(nodes[i]->Clone(&root_)->Equals(*nodes[i]));
  }
}

}  // namespace
