// The access-path optimiser over real indexed disk tables: which table is
// keyed and which drives (sizes, unique keys, the outer join's preserved
// side, circular dependencies), the shape of key relations (two bounds,
// two segments, the comparator's rules), an index the comparison rule
// refuses, the access-path lines of the plan log, and the rows of every
// plan against the unplanned nested loop ("#I-").
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zksqlBlock.h"
#include "zksqlExprNodes.h"
#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zksqlRowBuilder.h"
#include "zksqlRowRangesFixture.h"

namespace {

using V = TzkVariant;

class SqlOptimizerTest : public SqlRowRangeTestBase {
 protected:
  // The optimiser is switched on for these tests (off by default); the
  // join algorithms are not, so that two-table joins reach the planner.
  uint32_t previousMask_ = zkSqlSetJoinStrategyMaskForTesting(zkSqlJoinNestedLoopOnly | zkSqlOptimizerAllowed);
  ~SqlOptimizerTest() override { zkSqlSetJoinStrategyMaskForTesting(previousMask_); }
  // A(X, Y) and B(X, Y, S); rows made by the tests.
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    for (TzkDataDictionary* dict : {&aDict_, &bDict_}) {
      dict->GetFieldsDescriptor()->AddField("X", "", nullptr, zktInt32, 0, 0, false);
      dict->GetFieldsDescriptor()->AddField("Y", "", nullptr, zktInt32, 0, 0, false);
    }
    bDict_.GetFieldsDescriptor()->AddField("S", "", nullptr, zktNullString, 10, 0, false);
  }

  static void Index(TzkDataDictionary& dict, const char* name, std::vector<int32_t> fields, bool unique = false,
                    bool ignoreCase = false) {
    TzkIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(
        name, 0, unique ? 0 : zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
    auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t f : fields) {
      const bool text = f == 2;
      TzkKeyFieldDescriptor* field = key->AddKeyField(f, text ? &TzkTextKeyFieldDescriptor::StaticClassInfo() : nullptr);
      if (text && ignoreCase) static_cast<TzkTextKeyFieldDescriptor*>(field)->SetIgnoreCase(true);
    }
  }
  void Make(int aRows, int bRows) {
    a_ = &Table("A", aDict_, "A");
    b_t_ = &Table("B", bDict_, "B");
    for (int i = 1; i <= aRows; ++i) Insert(*a_, {{"X", V::FromInteger(i)}, {"Y", V::FromInteger(i % 7)}});
    const char* texts[] = {"abc", "ABC", "Abd", "x"};
    for (int i = 1; i <= bRows; ++i)
      Insert(*b_t_, {{"X", V::FromInteger(i)}, {"Y", V::FromInteger(i % 5)}, {"S", V::FromString(texts[i % 4])}});
  }

  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* q, const char* c) { return b_.E1(b_.Col(q, c)); }
  std::unique_ptr<TzkSqlCondFactor> Eq(const char* q1, const char* c1, const char* q2, const char* c2) {
    return b_.F(*b_.Cmp(*Col(q1, c1), roEqual, *Col(q2, c2)));
  }
  std::unique_ptr<TzkSqlCondFactor> CmpInt(const char* q, const char* c, TzkSqlRelOp op, int v) {
    return b_.F(*b_.Cmp(*Col(q, c), op, *b_.E1(b_.Int(v))));
  }
  std::unique_ptr<TzkSqlCondFactor> LikeIgnoringCase(const char* q, const char* c, const char* pattern) {
    auto cp = std::make_unique<TzkSqlCPLike>(&root_);
    cp->Value = b_.Adopt(*Col(q, c), cp.get());
    cp->Pattern = b_.Adopt(*b_.E1(b_.Str(pattern)), cp.get());
    cp->IgnoreCase = true;
    return b_.F(*cp);
  }

  struct Rows {
    std::vector<TzkSqlTableProxy*> tables;
    std::vector<std::string> rows;
    bool Row(void*) {
      std::string row;
      for (TzkSqlTableProxy* t : tables) {
        for (int32_t i = 0; i < t->GetFieldCount(); ++i) {
          V v;
          t->GetField(i)->GetValue(nullptr, v);
          row += (v.IsNull() ? std::string("N") : v.AsAnsiString()) + ",";
        }
        row += "|";
      }
      rows.push_back(row);
      return true;
    }
  };

  // Runs the condition over the tables with and without indexes: the
  // planned rows must be the unplanned loop's; the planned builder is
  // returned for its plans.
  std::unique_ptr<TzkSqlRowBuilder> Check(TzkSqlCondExp& condition, std::vector<TzkSqlTableProxy*> tables,
                                          int32_t outerKind = zkSqlOuterNone, TzkSqlBlock* block = nullptr) {
    std::vector<std::string> results[2];
    std::unique_ptr<TzkSqlRowBuilder> planned;
    for (bool useIndexes : {false, true}) {
      auto builder = std::make_unique<TzkSqlRowBuilder>(&context_, false, false, &condition,
                                                        useIndexes ? block : nullptr, nullptr, nullptr, nullptr);
      for (TzkSqlTableProxy* t : tables) builder->AddRange(t);
      Rows rows{tables, {}};
      int32_t read = 0;
      builder->Execute(&context_, useIndexes, read, nullptr, outerKind, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
      std::sort(rows.rows.begin(), rows.rows.end());
      results[useIndexes ? 1 : 0] = rows.rows;
      if (useIndexes) planned = std::move(builder);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_FALSE(results[0].empty());
    return planned;
  }

  // "table:index" per plan range, inner to outer ("table:-" unkeyed).
  static std::string PlanText(const TzkSqlRowBuilder& builder, int32_t term = 0) {
    if (builder.GetTermPlanCount() <= term) return "no plan";
    std::string text;
    const TzkSqlRowRangeList& plan = *builder.GetTermPlan(term);
    for (int32_t i = 0; i < plan.GetCount(); ++i) {
      const TzkSqlRowRange& range = *plan.GetItem(i);
      if (!text.empty()) text += " ";
      text += range.Table->GetTableName() + ":" + (range.KeyRelation ? range.KeyRelation->IndexName : "-");
    }
    return text;
  }

  TzkDataDictionary aDict_, bDict_;
  TzkSqlTableProxy* a_ = nullptr;
  TzkSqlTableProxy* b_t_ = nullptr;
};

TEST_F(SqlOptimizerTest, SizesDecideWhichTableIsLookedUp) {
  Index(aDict_, "AX", {0});
  Index(bDict_, "BX", {0}, true);
  Make(9, 109);
  // 10/110 is below 0.1: the larger table is looked up, unique or not.
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X")));
  auto builder = Check(*condition, {a_, b_t_});
  EXPECT_EQ(PlanText(*builder), "B:BX A:-");
  EXPECT_TRUE(builder->UsedPlan());
}

// 100 and 150 records: the ratio is above 0.1, so the one unique side is
// looked up.
TEST_F(SqlOptimizerTest, SimilarSizesLetTheUniqueSideBeLookedUpA) {
  Index(aDict_, "AX", {0}, true);
  Index(bDict_, "BX", {0}, false);
  Make(100, 150);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X")));
  EXPECT_EQ(PlanText(*Check(*condition, {a_, b_t_})), "A:AX B:-");
}

TEST_F(SqlOptimizerTest, SimilarSizesLetTheUniqueSideBeLookedUpB) {
  Index(aDict_, "AX", {0}, false);
  Index(bDict_, "BX", {0}, true);
  Make(100, 150);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X")));
  EXPECT_EQ(PlanText(*Check(*condition, {a_, b_t_})), "B:BX A:-");
}

TEST_F(SqlOptimizerTest, ThePreservedSideOfAnOuterJoinIsNeverKeyed) {
  Index(aDict_, "AX", {0});
  Index(bDict_, "BX", {0});
  Make(109, 9);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X")));
  // Without the join A, the larger, would be looked up.
  EXPECT_EQ(PlanText(*Check(*condition, {a_, b_t_})), "A:AX B:-");
  EXPECT_EQ(PlanText(*Check(*condition, {a_, b_t_}, zkSqlOuterLeft)), "B:BX A:-");
}

TEST_F(SqlOptimizerTest, ACircularDependencyLeavesTheSecondTableScanned) {
  // A looked up by B.X, B looked up by A.Y: only one of them can be keyed.
  Index(aDict_, "AX", {0});
  Index(bDict_, "BY", {1});
  Make(20, 20);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X"), Eq("B", "Y", "A", "Y")));
  auto builder = Check(*condition, {a_, b_t_});
  const std::string plan = PlanText(*builder);
  EXPECT_TRUE(plan == "A:AX B:-" || plan == "B:BY A:-") << plan;
}

TEST_F(SqlOptimizerTest, KeyRelationShapes) {
  Index(bDict_, "BXY", {0, 1});
  Make(3, 60);
  {
    SCOPED_TRACE("x > 5 AND x < 10: one range segment with both bounds");
    auto condition = b_.Or(b_.And(CmpInt("B", "X", roGreater, 5), CmpInt("B", "X", roLess, 10)));
    auto builder = Check(*condition, {b_t_});
    ASSERT_EQ(PlanText(*builder), "B:BXY");
    const TzkSqlKeyRelation& relation = *builder->GetTermPlan(0)->GetItem(0)->KeyRelation;
    ASSERT_EQ(relation.GetDepth(), 1);
    EXPECT_EQ(relation.GetSegment(0).Operator, roGreater);
    EXPECT_EQ(relation.GetSegment(0).SecondOperator, roLess);
    EXPECT_TRUE(relation.IsClosed());
  }
  {
    SCOPED_TRACE("two = factors on the two key fields: depth 2, closed");
    auto condition = b_.Or(b_.And(CmpInt("B", "Y", roEqual, 3), CmpInt("B", "X", roEqual, 8)));
    auto builder = Check(*condition, {b_t_});
    const TzkSqlKeyRelation& relation = *builder->GetTermPlan(0)->GetItem(0)->KeyRelation;
    EXPECT_EQ(relation.GetDepth(), 2);
    EXPECT_EQ(relation.GetEqualDepth(), 2);
    EXPECT_TRUE(relation.IsClosed());
  }
}

// A one-table plan is made directly unless the plan log is asked for, when
// the placement passes make it: both must choose the same index and build
// the same relation, whatever the factors (one or several keyed, a range
// with both bounds, a second key field, none an index serves, two terms).
TEST_F(SqlOptimizerTest, OneTablePlansMatchThePlacementPasses) {
  Index(bDict_, "BX", {0});
  Index(bDict_, "BXU", {0}, true);
  Index(bDict_, "BXY", {0, 1});
  Index(bDict_, "BY", {1});
  Index(bDict_, "BSI", {2}, false, true);
  Make(3, 60);
  // Per term: the plan, then the keyed relation's segments (operators, the
  // second bound's) and whether its table holds no duplicates.
  const auto shape = [](const TzkSqlRowBuilder& builder) {
    std::string text = builder.RelationsUsed() ? "used" : "unused";
    for (int32_t t = 0; t < builder.GetTermPlanCount(); ++t) {
      text += " | " + PlanText(builder, t);
      const TzkSqlRowRangeList& plan = *builder.GetTermPlan(t);
      for (int32_t i = 0; i < plan.GetCount(); ++i) {
        const TzkSqlKeyRelation* relation = plan.GetItem(i)->KeyRelation.get();
        if (!relation) continue;
        text += relation->NoDuplicates ? " unique" : " dups";
        for (int32_t k = 0; k < relation->GetDepth(); ++k) {
          const TzkSqlKeySegment& segment = relation->GetSegment(k);
          text += " " + std::to_string(segment.Operator) + "/" + std::to_string(segment.SecondOperator);
        }
      }
    }
    return text;
  };
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<TzkSqlCondExp>()>>> rows = {
      {"X = 7", [&] { return b_.Or(b_.And(CmpInt("B", "X", roEqual, 7))); }},
      {"X > 5 AND X < 10", [&] { return b_.Or(b_.And(CmpInt("B", "X", roGreater, 5), CmpInt("B", "X", roLess, 10))); }},
      {"Y = 2 AND X = 7", [&] { return b_.Or(b_.And(CmpInt("B", "Y", roEqual, 2), CmpInt("B", "X", roEqual, 7))); }},
      {"X > 2 AND Y = 1", [&] { return b_.Or(b_.And(CmpInt("B", "X", roGreater, 2), CmpInt("B", "Y", roEqual, 1))); }},
      {"Y <= 3", [&] { return b_.Or(b_.And(CmpInt("B", "Y", roLessEqual, 3))); }},
      {"S LIKE 'ab%' ignoring case", [&] { return b_.Or(b_.And(LikeIgnoringCase("B", "S", "ab%"))); }},
      {"X = Y (no index serves)", [&] { return b_.Or(b_.And(Eq("B", "X", "B", "Y"), CmpInt("B", "Y", roLess, 4))); }},
      {"X = 7 OR Y = 2",
       [&] { return b_.Or(b_.And(CmpInt("B", "X", roEqual, 7)), b_.And(CmpInt("B", "Y", roEqual, 2))); }},
  };
  for (const auto& [rule, make] : rows) {
    SCOPED_TRACE(rule);
    auto direct = make();
    const std::string made = shape(*Check(*direct, {b_t_}));
    auto placed = make();
    TzkSqlBlock block;
    block.SetLogging(true);
    EXPECT_EQ(shape(*Check(*placed, {b_t_}, zkSqlOuterNone, &block)), made);
    EXPECT_NE(made.find(" | B:"), std::string::npos);
  }
}

// The placement passes keep a candidate's relation from one placement to
// the next unless the placed table can change it; the plan log relates
// every candidate at every placement. Four tables joined by every subset of
// four or five factors of a pool (chains both ways, a cycle, two factors
// on one key column, a key value that is an expression of another table's
// column, literals): both must make
// the same plan, down to each relation's segments, values and the position
// of its dependency, and read the same rows.
TEST_F(SqlOptimizerTest, KeptCandidateRelationsMakeThePlansOfAFullSearch) {
  TzkDataDictionary cDict, dDict;
  for (TzkDataDictionary* dict : {&cDict, &dDict}) {
    dict->GetFieldsDescriptor()->AddField("X", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Y", "", nullptr, zktInt32, 0, 0, false);
  }
  Index(aDict_, "AX", {0});
  Index(aDict_, "AY", {1});
  Index(bDict_, "BXU", {0}, true);
  Index(bDict_, "BYX", {1, 0});
  Index(cDict, "CX", {0});
  Index(cDict, "CXY", {0, 1});
  Index(dDict, "DXU", {0}, true);
  Index(dDict, "DY", {1});
  Make(6, 12);
  TzkSqlTableProxy& c = Table("C", cDict, "C");
  TzkSqlTableProxy& d = Table("D", dDict, "D");
  for (int i = 1; i <= 4; ++i) Insert(c, {{"X", V::FromInteger(i)}, {"Y", V::FromInteger(i % 3)}});
  for (int i = 1; i <= 9; ++i) Insert(d, {{"X", V::FromInteger(i)}, {"Y", V::FromInteger(i % 4)}});
  const std::vector<std::function<std::unique_ptr<TzkSqlCondFactor>()>> pool = {
      [&] { return Eq("A", "X", "B", "Y"); },  [&] { return Eq("B", "X", "C", "Y"); },
      [&] { return Eq("C", "X", "D", "Y"); },  [&] { return Eq("D", "X", "A", "Y"); },
      [&] { return Eq("C", "Y", "A", "X"); },  [&] { return Eq("D", "X", "B", "X"); },
      [&] { return Eq("A", "X", "D", "X"); },  [&] { return CmpInt("A", "Y", roEqual, 2); },
      [&] { return CmpInt("C", "X", roGreater, 1); },
      // (C.Y * 1 is no column: the factor relates B to C only.)
      [&] { return b_.F(*b_.Cmp(*Col("B", "X"), roEqual, *b_.E(b_.T(toPlus, b_.Col("C", "Y"), b_.Mul(b_.Int(1)))))); },
  };
  const auto make = [&](uint32_t mask) {
    auto term = std::make_unique<TzkSqlCondTerm>(&root_);
    for (size_t f = 0; f < pool.size(); ++f)
      if (mask & (1u << f)) term->AddFactor(pool[f]());
    auto condition = std::make_unique<TzkSqlCondExp>(&root_);
    condition->AddTerm(std::move(term));
    return condition;
  };
  const std::vector<TzkSqlTableProxy*> tables = {a_, b_t_, &c, &d};
  // The plan, each relation's dependency, segments and values, then the
  // rows read.
  const auto run = [&](TzkSqlCondExp& condition, TzkSqlBlock* block) {
    TzkSqlRowBuilder builder(&context_, false, false, &condition, block, nullptr, nullptr, nullptr);
    for (TzkSqlTableProxy* t : tables) builder.AddRange(t);
    Rows rows{tables, {}};
    int32_t read = 0;
    builder.Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
    std::string text = PlanText(builder);
    const TzkSqlRowRangeList& plan = *builder.GetTermPlan(0);
    for (int32_t i = 0; i < plan.GetCount(); ++i) {
      const TzkSqlKeyRelation* relation = plan.GetItem(i)->KeyRelation.get();
      if (!relation) continue;
      text += " [" + std::to_string(relation->OptimiserData);
      for (int32_t k = 0; k < relation->GetDepth(); ++k) {
        const TzkSqlKeySegment& segment = relation->GetSegment(k);
        text += " " + std::to_string(segment.Operator) + (segment.Value ? zkSqlNodeText(*segment.Value) : "") + "/" +
                std::to_string(segment.SecondOperator);
      }
      text += "]";
    }
    std::sort(rows.rows.begin(), rows.rows.end());
    for (const std::string& row : rows.rows) text += "\n" + row;
    return text;
  };
  int compared = 0;
  for (uint32_t mask = 0; mask < (1u << pool.size()); ++mask) {
    const int factors = __builtin_popcount(mask);
    if (factors < 4 || factors > 5) continue;
    SCOPED_TRACE(mask);
    auto kept = make(mask);
    const std::string made = run(*kept, nullptr);
    auto searched = make(mask);
    TzkSqlBlock block;
    block.SetLogging(true);
    ASSERT_EQ(run(*searched, &block), made);
    ++compared;
  }
  EXPECT_EQ(compared, 462);
}

struct TComparatorRow {
  const char* rule;
  std::function<std::unique_ptr<TzkSqlCondExp>()> condition;
  const char* index;
  bool join;
};

TEST_F(SqlOptimizerTest, TheComparatorsRules) {
  // Each row names the index of the relation that must win on B.
  const auto run = [&](const std::vector<TComparatorRow>& rows) {
    for (const TComparatorRow& row : rows) {
      SCOPED_TRACE(row.rule);
      auto condition = row.condition();
      std::vector<TzkSqlTableProxy*> tables = {b_t_};
      if (row.join) tables = {a_, b_t_};
      auto builder = Check(*condition, tables);
      ASSERT_GE(builder->GetTermPlanCount(), 1);
      const TzkSqlRowRangeList& plan = *builder->GetTermPlan(0);
      const TzkSqlRowRange* keyed = nullptr;
      for (int32_t i = 0; i < plan.GetCount(); ++i)
        if (plan.GetItem(i)->Table == b_t_) keyed = plan.GetItem(i);
      ASSERT_NE(keyed, nullptr);
      ASSERT_TRUE(keyed->KeyRelation);
      EXPECT_EQ(keyed->KeyRelation->IndexName, row.index);
    }
  };
  Index(aDict_, "AX", {0});
  Index(bDict_, "BX", {0});
  Index(bDict_, "BXY", {0, 1});
  Index(bDict_, "BY", {1});
  Make(40, 60);
  run({
      {"closed beats open", [&] { return b_.Or(b_.And(CmpInt("B", "X", roGreater, 2), CmpInt("B", "Y", roEqual, 1))); },
       "BY", false},
      {"more equal segments", [&] { return b_.Or(b_.And(CmpInt("B", "X", roEqual, 7), CmpInt("B", "Y", roEqual, 2))); },
       "BXY", false},
      {"more segments",
       [&] {
         return b_.Or(b_.And(CmpInt("B", "X", roEqual, 7), CmpInt("B", "Y", roGreater, 0), CmpInt("B", "Y", roLess, 3)));
       },
       "BXY", false},
  });
}

TEST_F(SqlOptimizerTest, TheComparatorPrefersJoinsAndUniqueKeys) {
  Index(aDict_, "AX", {0});
  Index(bDict_, "BX", {0});
  Index(bDict_, "BXU", {0}, true);
  Index(bDict_, "BY", {1});
  Make(40, 60);
  for (const TComparatorRow& row : std::vector<TComparatorRow>{
           {"a join argument beats a literal",
            [&] { return b_.Or(b_.And(CmpInt("B", "Y", roEqual, 2), Eq("B", "X", "A", "Y"))); }, "BXU", true},
           {"unique beats duplicates", [&] { return b_.Or(b_.And(CmpInt("B", "X", roEqual, 7))); }, "BXU", false},
       }) {
    SCOPED_TRACE(row.rule);
    auto condition = row.condition();
    std::vector<TzkSqlTableProxy*> tables = {b_t_};
    if (row.join) tables = {a_, b_t_};
    auto builder = Check(*condition, tables);
    const TzkSqlRowRangeList& plan = *builder->GetTermPlan(0);
    const TzkSqlRowRange* keyed = nullptr;
    for (int32_t i = 0; i < plan.GetCount(); ++i)
      if (plan.GetItem(i)->Table == b_t_) keyed = plan.GetItem(i);
    ASSERT_TRUE(keyed && keyed->KeyRelation);
    EXPECT_EQ(keyed->KeyRelation->IndexName, row.index);
  }
}

TEST_F(SqlOptimizerTest, ACaseFoldedComparisonGetsNoCaseSensitiveIndex) {
  Index(bDict_, "BS", {2});
  Make(3, 40);
  // S LIKE 'ab%' IGNORE CASE reads 'abc', 'ABC' and 'Abd': a case-sensitive
  // key range ['ab', ...] would lose the upper-case ones.
  auto condition = b_.Or(b_.And(LikeIgnoringCase("B", "S", "ab%")));
  auto builder = Check(*condition, {b_t_});
  EXPECT_EQ(builder->GetTermPlanCount(), 1);
  EXPECT_FALSE(builder->RelationsUsed());
}

TEST_F(SqlOptimizerTest, AnIgnoreCaseIndexServesTheCaseFoldedComparison) {
  Index(bDict_, "BSI", {2}, false, true);
  Make(3, 40);
  auto condition = b_.Or(b_.And(LikeIgnoringCase("B", "S", "ab%")));
  auto builder = Check(*condition, {b_t_});
  EXPECT_EQ(PlanText(*builder), "B:BSI");
}

TEST_F(SqlOptimizerTest, AParameterChangedBetweenExecutions) {
  Index(bDict_, "BX", {0});
  Make(3, 30);
  root_.params = {{V::FromInteger(4), zktInt32}};
  auto condition = b_.Or(b_.And(b_.F(*b_.Cmp(*Col("B", "X"), roEqual, *b_.E1(b_.Parm())))));
  auto builder = std::make_unique<TzkSqlRowBuilder>(&context_, false, false, condition.get(), nullptr, nullptr,
                                                    nullptr, nullptr);
  builder->AddRange(b_t_);
  for (int value : {4, 17, 40}) {
    root_.params[0].first = V::FromInteger(value);
    Rows rows{{b_t_}, {}};
    int32_t read = 0;
    builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
    EXPECT_EQ(PlanText(*builder), "B:BX");
    if (value <= 30) {
      ASSERT_EQ(rows.rows.size(), 1u) << value;
      EXPECT_EQ(rows.rows[0].substr(0, rows.rows[0].find(',')), std::to_string(value));
    } else {
      EXPECT_TRUE(rows.rows.empty());
    }
  }
}

TEST_F(SqlOptimizerTest, TheAccessPathLines) {
  Index(aDict_, "AX", {0});
  Index(bDict_, "BX", {0});
  Make(9, 109);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X"), CmpInt("B", "Y", roLess, 3)));
  TzkSqlBlock block;
  block.SetLogging(true);
  const int from = block.LogLines() ? block.LogLines()->Count() : 0;
  Check(*condition, {a_, b_t_}, zkSqlOuterNone, &block);
  std::vector<std::string> lines;
  for (int i = from; i < block.LogLines()->Count(); ++i) lines.push_back((*block.LogLines())[i]);
  const auto at = std::find(lines.begin(), lines.end(), "    Using access path:");
  std::string all;
  for (const auto& l : lines) all += "[" + l + "]\n";
  ASSERT_NE(at, lines.end()) << all;
  // Inside the optimiser's and the term's indentation; each range one
  // level deeper than the one outside it; node texts as the emitter writes
  // them (a leading blank).
  const std::vector<std::string> expected = {"    Using access path:",
                                             " ",
                                             "        Table:A (Estimated records: 9)",
                                             "        no relation",
                                             " ",
                                             "          Table:B (Estimated records: 109)",
                                             "          Index name:BX",
                                             "          Primary relation:X =  A.X",
                                             " ",
                                             "    " + std::string(60, '-')};
  std::vector<std::string> got(at, std::min(lines.end(), at + static_cast<long>(expected.size())));
  EXPECT_EQ(got, expected) << all;
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("Analyzing relation ", 0) == 0; }),
            lines.end());
}

// The verbose relation search names each index it found on the relation's
// column: its number among them, its kind and segment count, then its
// columns each followed by a blank.
TEST_F(SqlOptimizerTest, TheRelationSearchListsTheIndexesFound) {
  Index(aDict_, "AX", {0}, true);
  Index(bDict_, "BX", {0});
  Index(bDict_, "BXY", {0, 1});
  Make(9, 109);
  auto condition = b_.Or(b_.And(Eq("A", "X", "B", "X")));
  TzkSqlBlock block;
  block.SetVerbose(true);
  Check(*condition, {a_, b_t_}, zkSqlOuterNone, &block);
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < block.LogLines()->Count(); ++i) {
    std::string line = (*block.LogLines())[i];
    all += "[" + line + "]\n";
    lines.push_back(line.erase(0, line.find_first_not_of(' ')));
  }
  // Per table searched, the lines from the search to the next relation.
  std::vector<std::vector<std::string>> searches;
  for (auto at = lines.begin(); (at = std::find(at, lines.end(), "Looking for indexes on that column")) != lines.end();) {
    ++at;
    auto end = std::find_if(at, lines.end(), [](const std::string& l) { return l.empty() || l == "none found"; });
    searches.emplace_back(at, std::min(end, at + 7));
  }
  const std::vector<std::string> a = {"1 found", "Index#0: Dups?:0 Segments:1", "(X )"};
  const std::vector<std::string> b = {"2 found", "Index#0: Dups?:2 Segments:1", "(X )", "Index#1: Dups?:2 Segments:2",
                                      "(X Y )"};
  const auto has = [&](const std::vector<std::string>& expected) {
    return std::any_of(searches.begin(), searches.end(), [&](const std::vector<std::string>& s) {
      return s.size() >= expected.size() && std::equal(expected.begin(), expected.end(), s.begin());
    });
  };
  EXPECT_TRUE(has(a)) << all;
  EXPECT_TRUE(has(b)) << all;
}

}  // namespace

// ---- Automatic join indexes ----

struct TzkSqlRowBuilderTestAccess {
  static std::string AutoIndexName(const TzkSqlTableProxy& table) { return TzkSqlRowBuilder::MakeAutoIndexName(table); }
};

namespace {

class SqlAutoIndexTest : public SqlRowRangeTestBase {
 protected:
  // The optimiser is switched on for these tests (off by default); the
  // join algorithms are not, so that two-table joins reach the planner.
  uint32_t previousMask_ = zkSqlSetJoinStrategyMaskForTesting(zkSqlJoinNestedLoopOnly | zkSqlOptimizerAllowed);
  ~SqlAutoIndexTest() override { zkSqlSetJoinStrategyMaskForTesting(previousMask_); }
  static constexpr const char* kNames[] = {"C0", "C1", "C2", "C3", "C4", "C5", "C6"};
  // P and Q with columns C0..C6; P has `pRows` rows, Q `qRows`.
  void Make(int pRows, int qRows) {
    for (TzkDataDictionary* dict : {&pDict_, &qDict_})
      for (const char* name : kNames) dict->GetFieldsDescriptor()->AddField(name, "", nullptr, zktInt32, 0, 0, false);
    p_ = &Table("P", pDict_, "P");
    q_ = &Table("Q", qDict_, "Q");
    Fill(*p_, 0, pRows);
    Fill(*q_, 0, qRows);
  }
  void Fill(TzkSqlTableProxy& t, int from, int to) {
    for (int i = from; i < to; ++i) {
      std::vector<std::pair<const char*, V>> values;
      for (int c = 0; c < 7; ++c) values.emplace_back(kNames[c], V::FromInteger(i % (c + 2)));
      Insert(t, values);
    }
  }
  // P.Ci = Q.Ci for the first `n` columns.
  std::unique_ptr<TzkSqlCondExp> Equalities(int n) {
    auto term = std::make_unique<TzkSqlCondTerm>(&root_);
    for (int c = 0; c < n; ++c)
      term->AddFactor(b_.F(*b_.Cmp(*b_.E1(b_.Col("P", kNames[c])), roEqual, *b_.E1(b_.Col("Q", kNames[c])))));
    auto condition = std::make_unique<TzkSqlCondExp>(&root_);
    condition->AddTerm(std::move(term));
    return condition;
  }
  struct Count {
    int64_t rows = 0;
    bool Row(void*) {
      ++rows;
      return true;
    }
  };
  int64_t Run(TzkSqlRowBuilder& builder, bool useIndexes) {
    Count count;
    int32_t read = 0;
    builder.Execute(&context_, useIndexes, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Count, &Count::Row>(&count));
    return count.rows;
  }
  std::unique_ptr<TzkSqlRowBuilder> Builder(TzkSqlCondExp& condition, TzkSqlBlock* block = nullptr) {
    auto builder =
        std::make_unique<TzkSqlRowBuilder>(&context_, false, false, &condition, block, nullptr, nullptr, nullptr);
    builder->AddRange(p_);
    builder->AddRange(q_);
    return builder;
  }
  static int CountLines(const TzkSqlBlock& block, const std::string& prefix) {
    int n = 0;
    for (int i = 0; block.LogLines() && i < block.LogLines()->Count(); ++i) {
      const std::string& line = (*block.LogLines())[i];
      if (line.find(prefix) != std::string::npos) ++n;
    }
    return n;
  }

  TzkDataDictionary pDict_, qDict_;
  TzkSqlTableProxy* p_ = nullptr;
  TzkSqlTableProxy* q_ = nullptr;
};

TEST_F(SqlAutoIndexTest, CombinationsByColumnCount) {
  Make(100, 100);
  // Per table (P and Q): 1 column: the column, but none for P, which
  // drives the loop (the outermost level, read once either way); 3: the
  // six ordered pairs; 5: five single columns; 7: six.
  for (const auto& [columns, suggested] : std::vector<std::pair<int, int>>{{1, 1}, {3, 12}, {5, 10}, {7, 12}}) {
    SCOPED_TRACE(columns);
    auto condition = Equalities(columns);
    TzkSqlBlock block;
    block.SetVerbose(true);
    auto builder = Builder(*condition, &block);
    const int64_t planned = Run(*builder, true);
    EXPECT_EQ(CountLines(block, "Suggested key:"), suggested);
    EXPECT_EQ(planned, Run(*Builder(*condition), false));
    // Nothing is left behind.
    EXPECT_FALSE(p_->HasExtraIndexes());
    EXPECT_FALSE(q_->HasExtraIndexes());
  }
}

// A single column of a small table: a scan of its rows costs less than
// the index table (P drives, Q has 40 rows).
TEST_F(SqlAutoIndexTest, ASingleColumnOfASmallTableGetsNone) {
  Make(100, 40);
  auto condition = Equalities(1);
  TzkSqlBlock block;
  block.SetVerbose(true);
  auto builder = Builder(*condition, &block);
  EXPECT_EQ(Run(*builder, true), Run(*Builder(*condition), false));
  EXPECT_EQ(CountLines(block, "Suggested key:"), 0);
}

TEST_F(SqlAutoIndexTest, ATableOfOneRecordGetsNone) {
  Make(30, 1);
  auto condition = Equalities(2);
  TzkSqlBlock block;
  block.SetVerbose(true);
  auto builder = Builder(*condition, &block);
  EXPECT_EQ(Run(*builder, true), Run(*Builder(*condition), false));
  EXPECT_EQ(CountLines(block, "Table too small"), 1);
  EXPECT_EQ(CountLines(block, "Suggested key:"), 2);  // P only
}

TEST_F(SqlAutoIndexTest, TheNextFreeNumber) {
  TzkIndexDescriptor* index = pDict_.EnsureIndicesDescriptor()->AddIndex(
      "$AUTO_JOIN_INDEX#1", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0, nullptr);
  Make(3, 3);
  EXPECT_EQ(TzkSqlRowBuilderTestAccess::AutoIndexName(*p_), "$AUTO_JOIN_INDEX#2");
  EXPECT_EQ(TzkSqlRowBuilderTestAccess::AutoIndexName(*q_), "$AUTO_JOIN_INDEX#1");
}

}  // namespace
