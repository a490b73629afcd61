// IN over value lists and sub-queries, EXISTS, UNIQUE and MATCH; value lists
// built from SQL text over the columns of a fake table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "zksdFakeCursor.h"
#include "zkllStreams.h"
#include "zkllVariantOps.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlProxies.h"
#include "zksqlRequestTestNodes.h"

namespace {

using V = TzkVariant;

// The seam installed in SetUp reads this at each call, so a change takes effect at once. It is a
// global and would carry over into later tests.
bool gInAllowNull = true;

// The fake query with UNIQUE and MATCH answered over its rows.
class TQuery : public TzkSqlTestQuery {
 public:
  using TzkSqlTestQuery::TzkSqlTestQuery;
  // Preparing and unpreparing only count here; KeyRelations reads Unprepared to see that the query
  // was released.
  int32_t Prepared = 0;
  int32_t Unprepared = 0;
  void PrepareAsOperand(TzkSqlContext*, bool) override { ++Prepared; }
  void Unprepare() override { ++Unprepared; }
  // Compares each pair of rows. NULL rows never clash, so {1, 2, NULL, NULL} is unique and {1, 1}
  // is not; no rows at all count as unique.
  bool HasUniqueRows(TzkSqlContext*) override {
    for (size_t i = 0; i < Rows.size(); ++i)
      for (size_t j = i + 1; j < Rows.size(); ++j)
        if (!Rows[i].IsNull() && zkVarEqual(Rows[i], Rows[j])) return false;
    return true;
  }
  // Counts the rows equal to the first value of the given row; the last flag is ignored. With rows
  // {1, 2, 2}, the value 2 is found twice, so it matches only when unique is false.
  bool MatchRow(TzkSqlContext*, const std::vector<TzkVariant>& row, bool unique, bool) override {
    int n = 0;
    for (const V& r : Rows) n += !r.IsNull() && zkVarEqual(r, row.at(0));
    return unique ? n == 1 : n >= 1;
  }
};

// Fixture with a fake table T whose columns the predicates read through root_. List predicates are
// parsed from text by In, sub-query predicates are assembled by InSub around a TQuery, and Truth
// evaluates either kind to a letter.
class SqlInTest : public ::testing::Test {
 protected:
  // The seams are shared state outside the fixture, so the former ones are kept in previous_ and
  // put back by TearDown.
  void SetUp() override {
    TzkSqlExpressionSeams seams;
    seams.ContextAllowsNullLiteral = [](const TzkSqlContext*) { return gInAllowNull; };
    seams.NodeSessionOptions = [](const TzkSqlNode&) -> const IzkSqlSessionOptions* { return nullptr; };
    previous_ = zkSqlSetExpressionSeams(seams);
  }
  void TearDown() override { zkSqlSetExpressionSeams(previous_); }

  SqlInTest() {
    // Built in order of dependence: the columns go into the dictionary, the table is made from it,
    // the cursor runs over the table, and the proxy reads the cursor.
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units, int32_t decimals) {
      return f.AddField(name, "", nullptr, type, units, decimals, false);
    };
    add("I1", zktInt32, 0, 0);
    add("C1", zktNullString, 10, 1);  // fixed-length CHAR
    TzkLocaleDescriptor* wide = add("K1", zktWideString, 10, 0)->AddLocaleDescriptor();
    wide->SetLocale(1033);
    // Only width is ignored, so full-width letters equal their ordinary forms in this column.
    wide->SetCompareFlags(NORM_IGNOREWIDTH);
    add("F1", zktSingle, 0, 0);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
    // root_ gets a plain pointer; proxy_ keeps the ownership.
    root_.table = proxy_.get();
  }
  // Writes through the same proxy that root_ points to, so predicates built under root_ see the
  // value.
  void Set(const char* name, const V& value) { proxy_->FieldByName(name)->SetValue(value, true, false); }

  // The IN predicate of the search condition `text`, built from SQL text
  // and copied under the fixture's root (its columns are the fake table's).
  std::unique_ptr<TzkSqlCPIn> In(const std::string& text) { return t_.CopyPred<TzkSqlCPIn>(text, &root_); }
  // Each node is created with its parent as owner and then moved into that parent: the predicate
  // holds the operand, and the operand holds the query. The expression passed as value is
  // destroyed on return; the predicate keeps what Adopt gave back.
  std::unique_ptr<TzkSqlCPIn> InSub(std::unique_ptr<TzkSqlSimpleExpression> value, bool negated,
                                    std::vector<V> rows, bool correlated = false) {
    auto cp = std::make_unique<TzkSqlCPIn>(&root_);
    cp->Value = b_.Adopt(*value, cp.get());
    auto sub = std::make_unique<TzkSqlInSub>(cp.get());
    // Negation belongs to the operand, not to the predicate node around it.
    sub->Negated = negated;
    auto q = std::make_unique<TQuery>(sub.get());
    q->Rows = std::move(rows);
    q->Correlated = correlated;
    sub->Query = std::move(q);
    cp->Operand = std::move(sub);
    return cp;
  }
  V Value(TzkSqlCP& cp) {
    V v;
    cp.GetValue(nullptr, v);
    return v;
  }
  // Three-valued answer: "T", "F" or "U".
  std::string Truth(TzkSqlCP& cp) {
    // NULL is tested first, so that UNKNOWN stays distinct from FALSE.
    const V v = Value(cp);
    return v.IsNull() ? "U" : v.AsBoolean() ? "T" : "F";
  }

  using TRoot = TzkSqlTableTestRoot;

  TzkSqlExpressionSeams previous_;
  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  // Declaration order matters from here on: the database takes the session's address, and
  // destruction runs backwards, so the trees and root_ go before the proxy, and the proxy before
  // the cursor.
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
  TzkSqlTextTrees t_;
};

TEST_F(SqlInTest, ListTruthTable) {
  Set("I1", V::Null());
  // The Single nearest to 92.15 is not exactly 92.15, so the F1 case below depends on how numbers
  // of different precision are compared.
  Set("F1", V::FromSingle(92.15f));
  // A NULL item counts as no match, not as UNKNOWN: 2 IN (1, NULL) is F and its negation T. Only a
  // NULL on the left gives U.
  const std::pair<const char*, const char*> cases[] = {
      {"2 IN (1, NULL)", "F"},
      {"2 NOT IN (1, NULL)", "T"},
      {"1 IN (NULL, 1)", "T"},
      {"1 NOT IN (1)", "F"},
      // A NULL value is UNKNOWN.
      {"I1 IN (1, 2)", "U"},
      {"I1 NOT IN (1, 2)", "U"},
      // Numbers compare as "=" does.
      {"2 IN (2.0)", "T"},
      {"F1 IN (92.15)", "T"},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(Truth(*In(text)), truth) << text;
  // Also when everything is static.
  auto nullIn = In("NULL IN (1, 2)");
  EXPECT_TRUE(nullIn->IsStatic(nullptr));
  EXPECT_EQ(Truth(*nullIn), "U");
  // Types are checked like a comparison.
  EXPECT_THROW(Value(*In("'a' IN (1)")), Exception);
}

TEST_F(SqlInTest, ListComparesLikeEquality) {
  // A padded CHAR value against trimmed items.
  Set("C1", V::FromString("abc   "));
  // The value carries three trailing blanks and the item has none. The matching item comes second,
  // so the search must go past 'x'.
  EXPECT_EQ(Truth(*In("C1 IN ('x', 'abc')")), "T");
  // A column collated ignoring width: IN agrees with "=".
  Set("K1", V::FromWideString(u"\uff21\uff22\uff23"));
  // The value is ABC in full-width letters, equal to the plain literal only through the column's
  // compare flags.
  EXPECT_EQ(Truth(*In("K1 IN ('ABC')")), "T");
  EXPECT_EQ(Truth(*t_.CopyPred<TzkSqlCPSimple>("K1 = 'ABC'", &root_)), "T");
  EXPECT_EQ(Truth(*In("K1 NOT IN ('ABC')")), "F");
  // No column takes part here, and the difference in case is enough to make the texts unequal.
  EXPECT_EQ(Truth(*In("'ABC' IN ('abc')")), "F");
}

TEST_F(SqlInTest, ListOfLiteralsComparesAsEqualityDoesWhetherStaticOrNot) {
  // (0.1 + 0.2) against 0.3: "=" takes two Doubles within the tolerance as
  // equal; IN must agree, whether the whole predicate is folded once
  // (literals only) or asked per evaluation (an item is a parameter). The
  // sum has decimals, which must not turn the comparison into one of texts
  // (blank trimming is for fixed-width texts).
  const TzkSqlParamSourceReader previous = zkSqlSetParamSourceReader([](TzkSqlNode& node) -> IzkSqlParamSource* {
    // The parameter source is looked up at the root of the node's tree. A node without a root, or
    // with a root of another kind, yields null.
    TzkSqlNode* root = node.OwnerRoot();
    return root ? dynamic_cast<IzkSqlParamSource*>(root) : nullptr;
  });
  // As Doubles the sum is 0.30000000000000004, so an exact comparison with 0.3 would fail.
  EXPECT_EQ(Truth(t_.Pred<TzkSqlCPSimple>("0.1 + 0.2 = 0.3")), "T");
  for (const std::string in : {"IN", "NOT IN"}) {
    SCOPED_TRACE(in);
    const std::string expected = in == "IN" ? "T" : "F";
    auto& literal = t_.Pred<TzkSqlCPIn>("0.1 + 0.2 " + in + " (0.3)");
    EXPECT_TRUE(literal.IsStatic(nullptr));
    EXPECT_EQ(Truth(literal), expected);
    auto& parameter = t_.Pred<TzkSqlCPIn>("0.1 + 0.2 " + in + " (?)");
    // The value is bound after parsing and before evaluation; the item is unknown when the tree is
    // built.
    t_.Block().SetParam(0, V::FromDouble(0.3), zktDouble, nullptr);
    EXPECT_FALSE(parameter.IsStatic(nullptr));
    EXPECT_EQ(Truth(parameter), expected);
    // Within a list of several literals, and after the list has been folded.
    auto& several = t_.Pred<TzkSqlCPIn>("0.1 + 0.2 " + in + " (0.5, 0.3)");
    EXPECT_TRUE(several.IsStatic(nullptr));
    EXPECT_EQ(Truth(several), expected);
    EXPECT_EQ(Truth(several), expected);
  }
  // A failed EXPECT does not leave the test, so the former reader is put back in that case too.
  zkSqlSetParamSourceReader(previous);
}

TEST_F(SqlInTest, StaticDecision) {
  EXPECT_TRUE(In("2 IN (1, 2)")->IsStatic(nullptr));
  // One column among the items is enough to make the predicate depend on the row.
  EXPECT_FALSE(In("2 IN (1, I1)")->IsStatic(nullptr));
  // Not static although the value is a literal and the sub-query is uncorrelated.
  EXPECT_FALSE(InSub(b_.E1(b_.Int(2)), false, {V::FromInteger(2)})->IsStatic(nullptr));
  // A list holding a parameter is never static.
  const TzkSqlParamSourceReader previous = zkSqlSetParamSourceReader([](TzkSqlNode& node) -> IzkSqlParamSource* {
    TzkSqlNode* root = node.OwnerRoot();
    return root ? dynamic_cast<IzkSqlParamSource*>(root) : nullptr;
  });
  auto& cp = t_.Pred<TzkSqlCPIn>("2 IN (1, ?)");
  t_.Block().SetParam(0, V::FromInteger(2), zktInt32, nullptr);
  EXPECT_FALSE(cp.IsStatic(nullptr));
  // The same predicate object is asked twice with different bindings, 2 and then 3. An answer kept
  // from the first call would fail the second check.
  EXPECT_EQ(Truth(cp), "T");
  t_.Block().SetParam(0, V::FromInteger(3), zktInt32, nullptr);
  EXPECT_EQ(Truth(cp), "F");
  zkSqlSetParamSourceReader(previous);
}

// Sub-queries: a query written in text runs only through the engine, so
// the fake query gives the rows, the column count and the correlation.
TEST_F(SqlInTest, SubQueryMembership) {
  const std::vector<V> rows = {V::FromInteger(1), V::Null()};
  // The NULL row is passed over as in a list: 2 is not among {1, NULL}, which gives F, and T when
  // negated.
  EXPECT_EQ(Truth(*InSub(b_.E1(b_.Int(2)), false, rows)), "F");
  EXPECT_EQ(Truth(*InSub(b_.E1(b_.Int(2)), true, rows)), "T");
  EXPECT_EQ(Truth(*InSub(b_.E1(b_.Int(1)), false, rows)), "T");
  EXPECT_EQ(Truth(*InSub(b_.E1(b_.Null()), false, rows)), "U");
  // While the driver walks the values as key ranges, every value is a member.
  auto ranged = InSub(b_.E1(b_.Int(5)), false, rows);
  // The cast relies on InSub having created the operand. 5 is not among the rows, so T can only
  // come from the flag.
  static_cast<TzkSqlInSub*>(ranged->Operand.get())->RangeDriven = true;
  EXPECT_EQ(Truth(*ranged), "T");
}

// A query of two visible columns is refused by membership and by the key
// relation with the same text.
TEST_F(SqlInTest, SubQueryOfTwoColumnsIsRefused) {
  const char* text = "Error in IN clause: Single-column query expected";
  auto cp = InSub(b_.E1(b_.Int(1)), false, {V::FromInteger(1)});
  auto& sub = static_cast<TzkSqlInSub&>(*cp->Operand);
  // The rows still hold single values; the refusal must come from the column count alone.
  static_cast<TQuery&>(*sub.Query).ColumnCount = 2;
  // Caught by hand instead of with EXPECT_THROW, because the message is compared too. ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    Truth(*cp);
    ADD_FAILURE() << "membership accepted two columns";
  } catch (const Exception& e) {
    EXPECT_EQ(text, e.Message());
  }
  bool nullRelation = false;
  TzkSqlRelOp op = roNone;
  try {
    sub.GetKeyRelation(nullptr, nullRelation, op);
    ADD_FAILURE() << "key relation accepted two columns";
  } catch (const Exception& e) {
    EXPECT_EQ(text, e.Message());
  }
}

TEST_F(SqlInTest, KeyRelations) {
  struct Case {
    const char* name;
    // A builder instead of a finished predicate, so each case makes its own inside the loop, under
    // its trace name.
    std::function<std::unique_ptr<TzkSqlCPIn>()> build;
    bool relation;
  };
  // A key relation needs a column on the left, no negation and, for a sub-query, no correlation.
  // Each false case breaks exactly one of these.
  const Case cases[] = {
      {"I1 IN (1, 2)", [&] { return In("I1 IN (1, 2)"); }, true},
      {"I1 NOT IN (1, 2)", [&] { return In("I1 NOT IN (1, 2)"); }, false},
      {"I1 IN (SELECT ...)", [&] { return InSub(b_.E1(b_.Col("", "I1")), false, {}); }, true},
      {"I1 NOT IN (SELECT ...)", [&] { return InSub(b_.E1(b_.Col("", "I1")), true, {}); }, false},
      {"I1 IN (correlated)", [&] { return InSub(b_.E1(b_.Col("", "I1")), false, {}, true); }, false},
      {"1 IN (1, 2)", [&] { return In("1 IN (1, 2)"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = c.build();
    // Starts as true, so the check below proves that the call clears it, even when no relation is
    // found.
    bool nullRelation = true, exact = false;
    TzkSqlSimpleExpression* value = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlFieldProxy* field = nullptr;
    EXPECT_EQ(cp->GetKeyRelation(nullptr, proxy_.get(), nullRelation, exact, value, op, field), c.relation);
    EXPECT_FALSE(nullRelation);
    if (c.relation) {
      // The operator is checked only when a relation was reported.
      EXPECT_EQ(op, roIn);
    }
    if (auto* sub = dynamic_cast<TzkSqlInSub*>(cp->Operand.get())) {
      auto& q = static_cast<TQuery&>(sub->Operand());
      // This holds for refused sub-queries as well: the negated and correlated cases must also
      // release the query.
      EXPECT_GE(q.Unprepared, 1);  // the query is unprepared again
    }
  }
  EXPECT_TRUE(In("I1 IN (1)")->IsSimpleRestriction(nullptr, proxy_.get()));
  // A value list does not block distribution, while a sub-query does, even an uncorrelated one.
  EXPECT_FALSE(In("I1 IN (1)")->BlocksOrDistribution());
  EXPECT_TRUE(InSub(b_.E1(b_.Col("", "I1")), false, {})->BlocksOrDistribution());
  // A sub-query is a valid filter only when it does not refer to the outer row.
  EXPECT_TRUE(InSub(b_.E1(b_.Col("", "I1")), false, {})->IsValidFilter());
  EXPECT_FALSE(InSub(b_.E1(b_.Col("", "I1")), false, {}, true)->IsValidFilter());
  EXPECT_TRUE(In("I1 NOT IN (1)")->IsValidFilter());
}

TEST_F(SqlInTest, ExistsUniqueMatch) {
  auto exists = [&](std::vector<V> rows, bool correlated) {
    auto cp = std::make_unique<TzkSqlCPExists>(&root_);
    auto q = std::make_unique<TQuery>(cp.get());
    q->Rows = std::move(rows);
    q->Correlated = correlated;
    cp->Query = std::move(q);
    return cp;
  };
  // EXISTS counts rows and not values, so a single NULL row is enough.
  EXPECT_EQ(Truth(*exists({V::Null()}, false)), "T");
  EXPECT_EQ(Truth(*exists({}, false)), "F");
  EXPECT_TRUE(exists({}, false)->IsValidFilter());
  EXPECT_FALSE(exists({}, true)->IsValidFilter());
  // Blocking does not depend on the result: the sub-query here has no rows.
  EXPECT_TRUE(exists({}, true)->BlocksOrDistribution());

  auto unique = [&](std::vector<V> rows) {
    auto cp = std::make_unique<TzkSqlCPUnique>(&root_);
    auto q = std::make_unique<TQuery>(cp.get());
    q->Rows = std::move(rows);
    cp->Query = std::move(q);
    return cp;
  };
  // The two NULL rows do not count as duplicates of each other.
  EXPECT_EQ(Truth(*unique({V::FromInteger(1), V::FromInteger(2), V::Null(), V::Null()})), "T");
  EXPECT_EQ(Truth(*unique({V::FromInteger(1), V::FromInteger(1)})), "F");

  // Kind keeps its default here; a test that needs another kind sets it on the returned predicate.
  auto match = [&](std::unique_ptr<TzkSqlFac> value, bool isUnique, std::vector<V> rows) {
    auto cp = std::make_unique<TzkSqlCPMatch>(&root_);
    cp->Value = b_.Adopt(*b_.E1(std::move(value)), cp.get());
    cp->Unique = isUnique;
    auto q = std::make_unique<TQuery>(cp.get());
    q->Rows = std::move(rows);
    cp->Query = std::move(q);
    return cp;
  };
  const std::vector<V> rows = {V::FromInteger(1), V::FromInteger(2), V::FromInteger(2)};
  EXPECT_EQ(Truth(*match(b_.Null(), true, rows)), "T");  // MATCH of NULL is TRUE
  // 1 occurs once in the rows and 2 twice, so UNIQUE accepts the first and refuses the second;
  // without UNIQUE, 2 matches.
  EXPECT_EQ(Truth(*match(b_.Int(1), true, rows)), "T");
  EXPECT_EQ(Truth(*match(b_.Int(2), true, rows)), "F");
  EXPECT_EQ(Truth(*match(b_.Int(2), false, rows)), "T");
  EXPECT_EQ(Truth(*match(b_.Int(3), false, rows)), "F");
  auto m = match(b_.Int(3), true, rows);
  m->Kind = mkFull;
  // The generated text starts with a blank and has none before the parenthesis; both are part of
  // the expected string.
  EXPECT_EQ(zkSqlTestText(*m), " 3 MATCH UNIQUE FULL(SELECT x FROM fake)");
}

TEST_F(SqlInTest, TextsAndStreams) {
  TzkSqlTestNodesRegistered testNodes;
  // The reader below has to recreate the fake query from the stream, so its class is registered
  // for the length of the test and removed at the end.
  zkRegisterPSMClass(TzkSqlTestQuery::StaticClassInfo());
  std::vector<std::unique_ptr<TzkSqlNode>> nodes;
  nodes.push_back(In("t.I1 NOT IN (1, NULL)"));
  auto sub = std::make_unique<TzkSqlCPIn>(&root_);
  sub->Value = b_.Adopt(*b_.E1(b_.Int(1)), sub.get());
  auto operand = std::make_unique<TzkSqlInSub>(sub.get());
  // The base TzkSqlTestQuery is used instead of TQuery, since it is the class registered above.
  operand->Query = std::make_unique<TzkSqlTestQuery>(operand.get());
  sub->Operand = std::move(operand);
  nodes.push_back(std::move(sub));
  auto exists = std::make_unique<TzkSqlCPExists>(&root_);
  exists->Query = std::make_unique<TzkSqlTestQuery>(exists.get());
  nodes.push_back(std::move(exists));
  auto match = std::make_unique<TzkSqlCPMatch>(&root_);
  // No value is set, so the expected text begins directly with MATCH.
  match->Kind = mkPartial;
  match->Query = std::make_unique<TzkSqlTestQuery>(match.get());
  nodes.push_back(std::move(match));

  // Runs parallel to nodes by index; a node added above needs its text at the same position.
  const char* texts[] = {" t.I1 NOT IN ( 1, NULL)", " 1 IN (SELECT x FROM fake)", " EXISTS (SELECT x FROM fake)",
                         " MATCH PARTIAL(SELECT x FROM fake)"};
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(zkSqlTestText(*nodes[i]), texts[i]);
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(*nodes[i]);
    // Writing leaves the stream at its end, so it is rewound before reading.
    stream.SetPosition(0);
    TzkSqlPSMReader reader(stream);
    auto back = reader.ReadNode(&root_);
    // Equality and text are both checked on the node read back, so a loss in the stream shows up
    // even if one of the two overlooks it.
    EXPECT_TRUE(back->Equals(*nodes[i]));
    EXPECT_EQ(zkSqlTestText(*back), texts[i]);
    EXPECT_TRUE(nodes[i]->Clone(&root_)->Equals(*nodes[i]));
  }
  zkUnregisterPSMClass(TzkSqlTestQuery::StaticClassInfo());
}

}  // namespace
