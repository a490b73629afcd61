// The row builder over real disk tables: the unplanned nested loop, the
// planned path on hand-built term plans (as the optimiser will build them),
// duplicate suppression across OR-terms, outer-join completion, limit and
// offset, the "not counted" answer and the row-build log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zksqlBlock.h"
#include "zksqlRowBuilder.h"
#include "zksqlRowRangesFixture.h"

namespace {

using V = TzkVariant;

// L(K, T, S): K 1..4, T = K mod 2 + 1 ("a".."d"); R(K, T, W) with index "K":
// (1,1) (1,2) (2,1) (3,2) (5,1) (5,2); M(X): 1, 2.
class RowBuilderTest : public SqlRowRangeTestBase {
 protected:
  // The dictionaries get their fields, and R its index, before Table turns them into the proxies
  // that the tests read. Rows go in last, in a fixed order, since several tests compare rows in
  // the order they were inserted.
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    TzkFieldsDescriptor& lf = *leftDict_.GetFieldsDescriptor();
    lf.AddField("K", "", nullptr, zktInt32, 0, 0, false);
    lf.AddField("T", "", nullptr, zktInt32, 0, 0, false);
    lf.AddField("S", "", nullptr, zktNullString, 10, 0, false);
    TzkFieldsDescriptor& rf = *rightDict_.GetFieldsDescriptor();
    rf.AddField("K", "", nullptr, zktInt32, 0, 0, false);
    rf.AddField("T", "", nullptr, zktInt32, 0, 0, false);
    rf.AddField("W", "", nullptr, zktInt32, 0, 0, false);
    AddIndex(rightDict_, "K", {{0}});
    mDict_.GetFieldsDescriptor()->AddField("X", "", nullptr, zktInt32, 0, 0, false);
    l_ = &Table("L", leftDict_, "L");
    r_ = &Table("R", rightDict_, "R");
    m_ = &Table("M", mDict_, "M");
    const char* texts[] = {"a", "b", "c", "d"};
    for (int k = 1; k <= 4; ++k)
      Insert(*l_, {{"K", V::FromInteger(k)}, {"T", V::FromInteger(k % 2 + 1)}, {"S", V::FromString(texts[k - 1])}});
    // W runs from 10 to 15 and so names each row of R on its own, while K and T both repeat. Tests
    // that must tell R rows apart record W.
    int w = 10;
    for (auto [k, t] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {3, 2}, {5, 1}, {5, 2}})
      Insert(*r_, {{"K", V::FromInteger(k)}, {"T", V::FromInteger(t)}, {"W", V::FromInteger(w++)}});
    for (int x : {1, 2}) Insert(*m_, {{"X", V::FromInteger(x)}});
  }

  // Wraps a column reference as a full expression, the form in which both sides of a comparison
  // are passed to Cmp.
  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* q, const char* name) { return b_.E1(b_.Col(q, name)); }
  std::unique_ptr<TzkSqlCondFactor> Eq(const char* q1, const char* c1, const char* q2, const char* c2) {
    return b_.F(*b_.Cmp(*Col(q1, c1), roEqual, *Col(q2, c2)));
  }
  std::unique_ptr<TzkSqlCondFactor> EqInt(const char* q, const char* c, int v) {
    return b_.F(*b_.Cmp(*Col(q, c), roEqual, *b_.E1(b_.Int(v))));
  }

  // A row procedure that records the listed columns of each row ("N" for
  // NULL, "|" between tables); it stops after `stopAfter` rows and does not
  // count rows whose first column is NULL when `uncountNulls`.
  struct Rows {
    // Must be set before the run when uncountNulls is used, because Row calls DoNotCount on this
    // builder.
    TzkSqlRowBuilder* builder = nullptr;
    std::vector<std::pair<TzkSqlTableProxy*, std::vector<std::string>>> columns;
    std::vector<std::string> rows;
    int stopAfter = -1;
    bool uncountNulls = false;
    // Called once for each row the builder delivers. It reads the current record of each listed
    // table, so L at K 1 joined to R (1,1) becomes "1,2|1,1". The untyped argument is not used.
    bool Row(void*) {
      std::string row;
      bool firstNull = false;
      for (auto& [table, names] : columns) {
        if (!row.empty()) row.push_back('|');
        for (size_t i = 0; i < names.size(); ++i) {
          V v;
          table->FieldByName(names[i])->GetValue(nullptr, v);
          // Comparing addresses picks out the first table's list, so just the very first column of
          // the row decides whether it counts as NULL.
          if (&names == &columns.front().second && i == 0) firstNull = v.IsNull();
          if (i > 0) row.push_back(',');
          row.append(v.IsNull() ? std::string("N") : v.AsAnsiString());
        }
      }
      rows.push_back(row);
      // The row is already recorded at this point, so rows that do not count towards the limit
      // still show up in rows.
      if (uncountNulls && firstNull) builder->DoNotCount();
      // False asks the builder to stop. With stopAfter 3 the third row is recorded first and then
      // 3 < 3 gives false, so exactly three rows are kept; a negative value never stops.
      return stopAfter < 0 || static_cast<int>(rows.size()) < stopAfter;
    }
    // Sorts a copy, so that rows keeps the order of delivery for tests that check it.
    std::vector<std::string> Sorted() const {
      auto s = rows;
      std::sort(s.begin(), s.end());
      return s;
    }
  };

  std::unique_ptr<TzkSqlRowBuilder> Builder(TzkSqlCondExp* condition, std::vector<TzkSqlTableProxy*> tables,
                                            TzkSqlBlock* block = nullptr, bool subquery = false) {
    // The condition is handed over as a bare pointer and stays owned by the test, which must keep
    // it alive as long as the builder.
    auto builder = std::make_unique<TzkSqlRowBuilder>(&context_, subquery, false, condition, block, nullptr, nullptr,
                                                      nullptr);
    // The order of the ranges is the FROM order: without a plan the first table is the outermost
    // loop.
    for (TzkSqlTableProxy* t : tables) builder->AddRange(t);
    return builder;
  }

  // One plan per term over L (outer) and R (inner, keyed on "K" by the
  // term's first factor, which must be R.K = L.K).
  void PlanKeyedOnR(TzkSqlRowBuilder& builder, TzkSqlCondExp& condition) {
    std::vector<std::unique_ptr<TzkSqlRowRangeList>> plans;
    // Plans are matched to OR-terms by position, so plan t has to be built from term t and no term
    // may be skipped.
    for (int32_t t = 0; t < condition.GetTermCount(); ++t) {
      auto plan = std::make_unique<TzkSqlRowRangeList>(&builder);
      auto inner = std::make_unique<TzkSqlRowRange>(r_);
      inner->KeyRelation = Relation(*r_, "K", *condition.GetTerm(t), {0});
      // A plan lists its ranges from the innermost outwards: R, read by key, is added before L,
      // whose current K supplies the key value. Swapping the two would ask for a key from a row
      // not yet read.
      plan->Add(std::move(inner));
      auto outer = std::make_unique<TzkSqlRowRange>(l_);
      plan->Add(std::move(outer));
      plans.push_back(std::move(plan));
    }
    // The plans move into the builder, so each new builder needs its own call of this helper.
    builder.SetTermPlans(std::move(plans), true);
  }

  Rows Run(TzkSqlRowBuilder& builder, bool useIndexes = true, int32_t outerKind = zkSqlOuterNone,
           int32_t* rowsRead = nullptr) {
    // The recorded columns are fixed to L and R whatever ranges the builder has. Tests that run it
    // over other tables, or over L alone, therefore look at row counts, counters or log lines and
    // not at the texts.
    Rows rows;
    rows.builder = &builder;
    rows.columns = {{l_, {"K", "T"}}, {r_, {"K", "T"}}};
    int32_t read = 0;
    // Execute adds to the counter it is given. A caller that passes rowsRead sees its own variable
    // change; otherwise a local one takes the count and is dropped.
    builder.Execute(&context_, useIndexes, rowsRead ? *rowsRead : read, nullptr, outerKind,
                    TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
    return rows;
  }

  TzkDataDictionary leftDict_, rightDict_, mDict_;
  // Bare pointers to the proxies that Table returned by reference; this class does not delete
  // them.
  TzkSqlTableProxy* l_ = nullptr;
  TzkSqlTableProxy* r_ = nullptr;
  TzkSqlTableProxy* m_ = nullptr;
};

TEST_F(RowBuilderTest, WithoutConditionEveryCombinationIsDeliveredAndEveryRecordCounted) {
  auto builder = Builder(nullptr, {l_, r_, m_});
  Rows rows;
  rows.builder = builder.get();
  rows.columns = {{l_, {"K"}}, {r_, {"W"}}, {m_, {"X"}}};
  // Starting at 5 instead of 0 shows that Execute adds its reads to the caller's count: 5 + 4 + 24
  // + 48 = 81.
  int32_t read = 5;
  builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
  EXPECT_EQ(rows.rows.size(), 4u * 6u * 2u);
  auto sorted = rows.Sorted();
  // After sorting, equal rows would be neighbours, so unique reaching the end proves that all 48
  // combinations differ.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_FALSE(builder->UsedPlan());
  // The first FROM table outermost: L read once, R once per L row, M once
  // per (L, R) pair; the rows come grouped by L.
  EXPECT_EQ(builder->RowsExamined(), 4u + 4u * 6u + 4u * 6u * 2u);
  EXPECT_EQ(read, 5 + 4 + 24 + 48);
  // Each L row is joined to 6 R rows times 2 M rows, so rows 0 to 11 belong to K 1 and row 12 is
  // the first of K 2.
  EXPECT_EQ(rows.rows.front().substr(0, 2), "1|");
  EXPECT_EQ(rows.rows.at(11).substr(0, 2), "1|");
  EXPECT_EQ(rows.rows.at(12).substr(0, 2), "2|");
  EXPECT_EQ(builder->RowsDelivered(), 48u);
}

// The first term yields R (1,1) and (2,1), the second (1,1), (1,2) and (3,2). R (1,1) comes from
// both, so five hits must shrink to four rows.
TEST_F(RowBuilderTest, OrTermsDeliverARowThatSeveralTermsProduceOnce) {
  // R.K = L.K AND R.T = 1  OR  R.K = L.K AND L.T = 2  [OR R.K = L.K AND R.W >= 0]
  for (int terms : {2, 3}) {
    SCOPED_TRACE(terms);
    auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K"), EqInt("R", "T", 1)),
                           b_.And(Eq("R", "K", "L", "K"), EqInt("L", "T", 2)));
    if (terms == 3)
      condition->AddTerm(b_.And(Eq("R", "K", "L", "K"),
                                b_.F(*b_.Cmp(*Col("R", "W"), roGreaterEqual, *b_.E1(b_.Int(0))))));
    // The two lists are equal on purpose: the third term holds for every matching pair, as W is at
    // least 10, so it adds four more hits but no new row.
    const std::vector<std::string> expected =
        terms == 2 ? std::vector<std::string>{"1,2|1,1", "1,2|1,2", "2,1|2,1", "3,2|3,2"}
                   : std::vector<std::string>{"1,2|1,1", "1,2|1,2", "2,1|2,1", "3,2|3,2"};
    for (bool useIndexes : {true, false}) {
      auto builder = Builder(condition.get(), {l_, r_});
      PlanKeyedOnR(*builder, *condition);
      Rows rows = Run(*builder, useIndexes);
      // The plans are set in both rounds; with useIndexes false the builder must leave them alone
      // and still give the same rows.
      EXPECT_EQ(builder->UsedPlan(), useIndexes);
      EXPECT_EQ(rows.Sorted(), expected);
      // The delivered count is taken after duplicates are dropped, so it is 4 and not the number
      // of hits over all terms.
      EXPECT_EQ(builder->RowsDelivered(), expected.size());
    }
  }
}

// L 2 has a partner only under R.T = 1. A pass over the second term alone would find it unmatched
// and add a NULL row, so whether a row has a partner must be decided over the whole condition.
TEST_F(RowBuilderTest, OuterJoinsCompleteEachSideOnceAlsoWithSeveralAndTerms) {
  // ON R.K = L.K AND (R.T = 1 OR R.T = 2): L 4 (no partner) and R 5 (two
  // rows) must each appear once; L 1 matches R (1,1) and (1,2).
  auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K"), EqInt("R", "T", 1)),
                         b_.And(Eq("R", "K", "L", "K"), EqInt("R", "T", 2)));
  const std::vector<std::string> inner = {"1,2|1,1", "1,2|1,2", "2,1|2,1", "3,2|3,2"};
  struct Case {
    int32_t kind;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {zkSqlOuterLeft, {"4,1|N,N"}},
      {zkSqlOuterRight, {"N,N|5,1", "N,N|5,2"}},
      {zkSqlOuterFull, {"4,1|N,N", "N,N|5,1", "N,N|5,2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto builder = Builder(condition.get(), {l_, r_});
    // A plan exists, but an outer join over two AND-terms must not use it.
    PlanKeyedOnR(*builder, *condition);
    Rows rows = Run(*builder, true, c.kind);
    EXPECT_FALSE(builder->UsedPlan());
    auto expected = inner;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    // The NULL rows are appended at the end and have to be sorted in, because Sorted compares as
    // text: "N" comes after the digits, but "4,1|N,N" sorts before "N,N|5,1".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows.Sorted(), expected);
  }
}

TEST_F(RowBuilderTest, ALeftJoinOverOneTermRunsItsPlanWithTheDriversNullRows) {
  // The plan is the subject: no join algorithm takes the join first.
  const uint32_t previous = zkSqlSetJoinStrategyMaskForTesting(zkSqlJoinNestedLoopOnly);
  auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K")));
  auto builder = Builder(condition.get(), {l_, r_});
  PlanKeyedOnR(*builder, *condition);
  Rows rows = Run(*builder, true, zkSqlOuterLeft);
  EXPECT_TRUE(builder->UsedPlan());
  // The mask is not tied to a builder, so it is put back as soon as the run is over, or it would
  // carry over into later tests.
  zkSqlSetJoinStrategyMaskForTesting(previous);
  EXPECT_EQ(rows.Sorted(), (std::vector<std::string>{"1,2|1,1", "1,2|1,2", "2,1|2,1", "3,2|3,2", "4,1|N,N"}));
}

// The examined count shows that reading really stops early, rather than surplus rows being thrown
// away after a full read. With limit 3 and offset 1, row 1 is skipped, rows 2 to 4 are written and
// reading ends at four; with limit 10 and offset 2 the limit is never met and the table simply
// runs out.
TEST_F(RowBuilderTest, LimitAndOffsetCutTheRowsWhileReading) {
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> written;
    uint64_t examined;
  };
  // L alone: K 1..4 in natural order.
  const std::vector<Case> cases = {
      {0, 0, {}, 1},                    // stops at the first complete row
      {3, 1, {"2", "3", "4"}, 4},       // TOP 3 START 2: rows 2-4, stop after the 4th
      {2, 0, {"1", "2"}, 2},
      {-1, 0, {"1", "2", "3", "4"}, 4}, // no limit
      {10, 2, {"3", "4"}, 4},
  };
  TzkDataDictionary outDict;
  outDict.GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
  outDict.GetFieldsDescriptor()->AddField("One", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& out = Table("OUT", outDict, "OUT");
  for (const Case& c : cases) {
    // Gives each case its own number in a failure message: limit 3 with offset 1 shows as 301, no
    // limit as -100.
    SCOPED_TRACE(c.limit * 100 + c.offset);
    // All cases share OUT, so the rows of the case before must go first.
    out.DeleteAllRecords();
    auto builder = Builder(nullptr, {l_});
    builder->TargetTable = &out;
    // The column list is cleared before the two columns are added, so that the target gets just K
    // and One.
    builder->ResetColumns();
    builder->AddColumn(l_->FieldByName("K"), out.FieldByName("K"));
    // A column without an expression is filled with the constant 1, which the loop below checks
    // for each written row.
    builder->AddExpressionColumn(nullptr, out.FieldByName("One"));
    builder->RowLimit = c.limit;
    builder->RowOffset = c.offset;
    int32_t read = 0;
    // Without a row procedure the rows go to TargetTable through the columns set above.
    builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone);
    std::vector<std::string> written;
    for (bool ok = out.First(); ok; ok = out.Next()) {
      V k, one;
      out.FieldByName("K")->GetValue(nullptr, k);
      out.FieldByName("One")->GetValue(nullptr, one);
      EXPECT_EQ(one.AsInteger(), 1);
      written.push_back(k.AsAnsiString());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(builder->RowsExamined(), c.examined);
    // A limit of 0 counts as applied although it writes nothing; only a negative limit means that
    // there is none.
    EXPECT_EQ(builder->LimitApplied(), c.limit >= 0);
    EXPECT_TRUE(builder->HasComputedColumns());
  }
}

// If the rows still have to be sorted, stopping at the first one read could keep the wrong row.
// The builder therefore reads all four and sets RowLimit back to -1, which leaves the cut to
// whoever sorts.
TEST_F(RowBuilderTest, AnOrderTheAccessPathCannotGiveDropsTheLimit) {
  auto builder = Builder(nullptr, {l_});
  builder->RowLimit = 1;
  builder->OrderRequested = true;
  Rows rows = Run(*builder);
  EXPECT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(builder->RowLimit, -1);
  EXPECT_FALSE(builder->LimitApplied());
  EXPECT_EQ(builder->OutputOrderState(), zkSqlRowsUnsorted);
}

TEST_F(RowBuilderTest, RowsNotCountedDoNotUseUpTheLimit) {
  // A NULL-first index order: rows with a NULL argument answer "go on, not
  // counted", so a limit of 1 still reaches the first value.
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& t = Table("N", dict, "N");
  Insert(t, {{"A", V::Null()}});
  Insert(t, {{"A", V::Null()}});
  Insert(t, {{"A", V::FromInteger(7)}});
  Insert(t, {{"A", V::FromInteger(8)}});
  // When NULL rows count, the first one uses up the limit and the run ends at "N". When they do
  // not, both pass, 7 is the first counted row and 8 is never delivered.
  for (bool uncount : {false, true}) {
    auto builder = Builder(nullptr, {&t});
    builder->RowLimit = 1;
    Rows rows;
    rows.builder = builder.get();
    rows.columns = {{&t, {"A"}}};
    rows.uncountNulls = uncount;
    int32_t read = 0;
    builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
    EXPECT_EQ(rows.rows, uncount ? (std::vector<std::string>{"N", "N", "7"}) : (std::vector<std::string>{"N"}));
    // Both rounds report one delivered row, although the second handed three to the procedure:
    // uncounted rows are left out of this figure too.
    EXPECT_EQ(builder->RowsDelivered(), 1u);
  }
}

TEST_F(RowBuilderTest, AProcedureAnsweringFalseStopsEveryLevel) {
  auto builder = Builder(nullptr, {l_, r_});
  Rows rows;
  rows.builder = builder.get();
  rows.columns = {{l_, {"K"}}, {r_, {"W"}}};
  rows.stopAfter = 3;
  int32_t read = 0;
  builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
  EXPECT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(builder->RowsExamined(), 1u + 3u);  // one L row, three R rows
  // All three rows carry K 1, so the stop asked for in the R loop also ended the L loop before K 2
  // was read.
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"1|10", "1|11", "1|12"}));
}

TEST_F(RowBuilderTest, EachExecutionStartsFromTheWholeTableAndFreshCounters) {
  auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K")));
  auto builder = Builder(condition.get(), {l_, r_});
  Rows first = Run(*builder, false);
  // A range left on a table by someone else does not hide rows.
  TzkSqlVariantArray low{V::FromInteger(5)}, high{V::FromInteger(5)};
  r_->SetActiveIndex("K");
  // The range leaves only the two R rows with K 5, which match no L row. Had the second run kept
  // it, the join would come out empty instead of giving four rows.
  r_->SetRange(low, high, 1, 1, true, true, 0);
  Rows second = Run(*builder, false);
  EXPECT_EQ(first.Sorted(), second.Sorted());
  EXPECT_EQ(second.rows.size(), 4u);
  // Four and not eight: the count covers the latest execution, not the sum of both.
  EXPECT_EQ(builder->RowsDelivered(), 4u);
}

TEST_F(RowBuilderTest, ARangeGivenAnotherTableIsReadNextTime) {
  auto builder = Builder(nullptr, {l_});
  Rows rows;
  rows.builder = builder.get();
  rows.columns = {{l_, {"K"}}};
  int32_t read = 0;
  builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&rows));
  EXPECT_EQ(rows.rows.size(), 4u);
  // The table is swapped directly in the range, without telling the builder, so Execute has to
  // look at the range's table again each time and may not hold on to the one from the first run.
  builder->RowRanges().GetItem(0)->Table = m_;
  Rows other;
  other.builder = builder.get();
  other.columns = {{m_, {"X"}}};
  builder->Execute(&context_, true, read, nullptr, zkSqlOuterNone, TzkSqlRowProcedure::Of<Rows, &Rows::Row>(&other));
  EXPECT_EQ(other.rows, (std::vector<std::string>{"1", "2"}));
}

TEST_F(RowBuilderTest, RowsReadSaturatesAtTheLargest32BitCount) {
  auto builder = Builder(nullptr, {l_});
  // L has four rows and only two more fit, so plain addition would pass the largest value by two.
  // The count must stay at the maximum and not wrap to a negative number.
  int32_t read = std::numeric_limits<int32_t>::max() - 2;
  Run(*builder, true, zkSqlOuterNone, &read);
  EXPECT_EQ(read, std::numeric_limits<int32_t>::max());
}

TEST_F(RowBuilderTest, TheJoinStrategyMaskChangesNoRows) {
  // The first term gives the four key matches. The second pairs L 4 with all six R rows, and as R
  // has no K 4 the two sets do not overlap: ten rows.
  auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K")), b_.And(EqInt("L", "K", 4)));
  std::vector<std::string> reference;
  for (uint32_t mask : {zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed, zkSqlJoinAllStrategies}) {
    const uint32_t previous = zkSqlSetJoinStrategyMaskForTesting(mask);
    auto builder = Builder(condition.get(), {l_, r_});
    Rows rows = Run(*builder);
    zkSqlSetJoinStrategyMaskForTesting(previous);
    // The first mask, nested loop only, sets the reference that the other strategies are measured
    // against.
    if (reference.empty()) reference = rows.Sorted();
    EXPECT_EQ(rows.Sorted(), reference);
  }
  EXPECT_EQ(reference.size(), 4u + 6u);
}

TEST_F(RowBuilderTest, MissingContextOrSourceFieldIsAnAssertion) {
  EXPECT_THROW(TzkSqlRowBuilder(nullptr, false, false, nullptr, nullptr, nullptr, nullptr, nullptr), EAssertionFailed);
  auto builder = Builder(nullptr, {l_});
  // The source comes first and the target second, so it is the missing source that is refused
  // here.
  EXPECT_THROW(builder->AddColumn(nullptr, l_->FieldByName("K")), EAssertionFailed);
  int32_t read = 0;
  EXPECT_THROW(builder->Execute(nullptr, true, read, nullptr, zkSqlOuterNone), EAssertionFailed);
  // The call is known to throw from the check above; this repeat is there to read the message,
  // which must name the unit that raised it.
  try {
    builder->AddColumn(nullptr, l_->FieldByName("K"));
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("zksqlRowBuilder"), std::string::npos) << e.what();
  }
}

// ---- Log lines -------------------------------------------------------------------------------------

uint64_t FixedTicks() { return 1000; }

// Holds the tick source at one value during each test. Start and end of a run then read the same
// tick, 1000 - 1000 = 0, so the elapsed line can be compared as fixed text.
class RowBuilderLogTest : public RowBuilderTest {
 protected:
  void SetUp() override {
    RowBuilderTest::SetUp();
    previousTicks_ = zkSetTickSourceForTesting(&FixedTicks);
  }
  void TearDown() override {
    zkSetTickSourceForTesting(previousTicks_);
    RowBuilderTest::TearDown();
  }
  // The lines after those the block wrote when its log was switched on.
  static std::vector<std::string> Lines(const TzkSqlBlock& block, int from = 0) {
    std::vector<std::string> lines;
    // A block may have no line list at all, which counts here as an empty log.
    if (const TStringList* list = block.LogLines())
      for (int i = from; i < list->Count(); ++i) lines.push_back((*list)[i]);
    return lines;
  }
  static int LineCount(const TzkSqlBlock& block) { return block.LogLines() ? block.LogLines()->Count() : 0; }
  TzkTickSource previousTicks_ = nullptr;
};

TEST_F(RowBuilderLogTest, TheRowBuildLinesAtEachLevel) {
  auto condition = b_.Or(b_.And(Eq("R", "K", "L", "K")));
  // The alias differs from the table name, so the log shows both, as "R (rr)".
  r_->SetAlias("rr");
  const std::vector<std::string> normal = {
      " ", "Processing row build on behalf of", "  ", " ", "  Participating tables:",
      "  L, R (rr), ", " ", "Hash join deemed unsuitable", "Merge join deemed unsuitable", "Using standard join",
      "Rows written: 4", "Elapsed in rowbuilder:0", " "};
  const std::vector<std::string> verbose = {
      " ", "Processing row build on behalf of", "  ", " ", "  Participating tables:", "  L - Rows in table:4",
      "  R (rr) - Rows in table:6", "  L, R (rr), ", " ", " ", " ", "Considering hash join",
      "optimization disabled", "Hash join deemed unsuitable",
      "Merge join deemed unsuitable", "Using standard join", "Was not optimized", "Rows written: 4",
      "Elapsed in rowbuilder:0", " "};
  for (bool isVerbose : {false, true}) {
    TzkSqlBlock block;
    if (isVerbose)
      block.SetVerbose(true);
    else
      block.SetLogging(true);
    auto builder = Builder(condition.get(), {l_, r_}, &block);
    // Taken after the builder is made and just before the run, so the comparison covers only lines
    // that the run itself writes.
    const int from = LineCount(block);
    Run(*builder, false);
    EXPECT_EQ(Lines(block, from), isVerbose ? verbose : normal);
  }
}

TEST_F(RowBuilderLogTest, FacadeLinesFollowTheBlocksLevelsAndIndent) {
  for (bool isVerbose : {false, true}) {
    TzkSqlBlock block;
    if (isVerbose)
      block.SetVerbose(true);
    else
      block.SetLogging(true);
    auto builder = Builder(nullptr, {m_}, &block);
    const int from = LineCount(block);
    builder->Log("plain");
    builder->Indent();
    builder->LogVerboseFlag("flag", true);
    builder->LogVerboseFlag("flag", false);
    builder->LogVerboseNumber("number", -42);
    builder->Outdent();
    // One Indent is followed by two Outdents. The second must leave the level at 0, which is why
    // "detail" is expected without leading blanks.
    builder->Outdent();  // never below 0
    builder->LogVerbose("detail");
    EXPECT_EQ(builder->IsVerbose(), isVerbose);
    // Switching on the verbose level also switches on logging; the reverse does not hold, as the
    // check before shows.
    EXPECT_TRUE(builder->IsLogging());
    EXPECT_EQ(Lines(block, from),
              isVerbose ? (std::vector<std::string>{"plain", "  flag TRUE", "  flag FALSE", "  number -42", "detail"})
                        : (std::vector<std::string>{"plain"}));
  }
  // Without a block nothing is written and nothing fails.
  auto silent = Builder(nullptr, {m_});
  silent->Log("x");
  silent->Indent();
  silent->LogVerboseNumber("n", 1);
  EXPECT_FALSE(silent->IsLogging());
}

TEST_F(RowBuilderLogTest, ASubQueryBuilderLogsOnlyItsFirstPass) {
  TzkSqlBlock block;
  block.SetVerbose(true);
  auto builder = Builder(nullptr, {m_}, &block, true);
  // Ten runs of one builder stand for a subquery run once per outer row. The heading and the
  // first-pass note must each appear once, not ten times.
  for (int i = 0; i < 10; ++i) Run(*builder);
  const std::vector<std::string> lines = Lines(block);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processing row build on behalf of"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), SSqlRbSubqueryFirstPass), 1);
  EXPECT_EQ(lines.back(), " ");
}

TEST_F(RowBuilderLogTest, CountsAreGroupedAndNamelessTablesShowTheirNumber) {
  TzkDataDictionary dict;
  dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& big = Table("BIG", dict, "BIG");
  // 1,001 rows is enough to need a thousands separator, in the table size as well as in the rows
  // written.
  for (int i = 0; i < 1001; ++i) Insert(big, {{"A", V::FromInteger(i)}});
  TzkSqlBlock block;
  block.SetVerbose(true);
  auto builder = Builder(nullptr, {&big}, &block);
  Rows rows = Run(*builder);
  const std::vector<std::string> lines = Lines(block);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  BIG - Rows in table:1,001"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Rows written: 1,001"), lines.end());
  // No name, no alias: the proxy's own number, different for each proxy.
  TzkSqlTableProxy nameless(nullptr, "", "", l_->GetCursor(), true, l_->GetFormatSettings());
  // Both nameless proxies share L's cursor, so a number taken from the cursor would be the same
  // for the two; the names must still differ.
  TzkSqlTableProxy other(nullptr, "", "", l_->GetCursor(), true, l_->GetFormatSettings());
  const std::string shown = zkSqlTableDisplayName(nameless);
  // A search fixed to position 0 tests for the prefix; the next check makes sure that something
  // follows it.
  ASSERT_EQ(shown.rfind("#INTERNAL_", 0), 0u) << shown;
  EXPECT_GT(shown.size(), std::string("#INTERNAL_").size());
  EXPECT_NE(shown, zkSqlTableDisplayName(other));
  EXPECT_EQ(zkSqlTableDisplayName(*l_), "L");
}

}  // namespace
