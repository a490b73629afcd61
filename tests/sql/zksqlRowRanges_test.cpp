// Key relations, row ranges and the nested-loop driver over real indexed
// disk tables. Every key-range case is checked against the brute-force
// oracle (the same term over every row) and by the rows the scan read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zksqlRowRangesFixture.h"
#include "zksrServerTableCursor.h"

namespace {

using V = TzkVariant;

// R: A, B (Int32), By (Byte), W (Word32), S (NullString 10), F (Single),
// U (WideString 10); 30 rows: A 1..3 x B 0..9.
// Indexes: "AB" (A, B), "ABDesc" (A, B descending), "By", "W", "S" (text
// ignoring case), "F", "U" (text).
class RowRangeTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("A", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("B", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("By", "", nullptr, zktByte, 0, 0, false);
    f.AddField("W", "", nullptr, zktWord32, 0, 0, false);
    f.AddField("S", "", nullptr, zktNullString, 10, 0, false);
    f.AddField("F", "", nullptr, zktSingle, 0, 0, false);
    f.AddField("U", "", nullptr, zktWideString, 10, 0, false);
    AddIndex(dict_, "AB", {{0}, {1}});
    AddIndex(dict_, "ABDesc", {{0}, {1, false}});
    AddIndex(dict_, "By", {{2}});
    AddIndex(dict_, "W", {{3}});
    AddIndex(dict_, "S", {{4, true, true, true}});
    AddIndex(dict_, "F", {{5}});
    AddIndex(dict_, "U", {{6, true, true}});
    r_ = &Table("R", dict_, "");
    const char* texts[] = {"abc", "ABC", "abd", "b", "abcdefghij", "zz", "zz", "zz", "zz", "zz"};
    const char16_t* wides[] = {u"\u03A9\u03A9a", u"\u03A9\u03A9b", u"\u03A9z", u"ab", u"x",
                               u"x",            u"x",            u"x",       u"x",  u"x"};
    for (int a = 1; a <= 3; ++a) {
      for (int b = 0; b <= 9; ++b) {
        Insert(*r_, {{"A", V::FromInteger(a)},
                     {"B", V::FromInteger(b)},
                     {"By", V::FromInteger(b * 25)},
                     {"W", V::FromInteger(b * 100000000)},
                     {"S", V::FromString(texts[b])},
                     {"F", V::FromDouble(b + 90.15)},
                     {"U", V::FromWideString(wides[b])}});
      }
    }
  }

  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* name) { return b_.E1(b_.Col("", name)); }
  std::unique_ptr<TzkSqlCondFactor> Cmp(const char* column, TzkSqlRelOp op, std::unique_ptr<TzkSqlFac> value) {
    return b_.F(*b_.Cmp(*Col(column), op, *b_.E1(std::move(value))));
  }
  template <class... F>
  std::unique_ptr<TzkSqlCondFactor> In(const char* column, std::unique_ptr<F>... items) {
    auto cp = std::make_unique<TzkSqlCPIn>(&root_);
    cp->Value = b_.Adopt(*Col(column), cp.get());
    auto list = std::make_unique<TzkSqlInSimple>(cp.get());
    (list->AddItem(b_.Adopt(*b_.E1(std::move(items)), &list->Items())), ...);
    cp->Operand = std::move(list);
    return b_.F(*cp);
  }
  std::unique_ptr<TzkSqlCondFactor> Like(const char* column, const char16_t* pattern) {
    auto cp = std::make_unique<TzkSqlCPLike>(&root_);
    cp->Value = b_.Adopt(*Col(column), cp.get());
    auto literal = std::make_unique<TzkSqlStringLiteral>(&root_);
    literal->SetNational(true);
    literal->SetText(pattern);
    cp->Pattern = b_.Adopt(*b_.E1(b_.Lit(std::move(literal))), cp.get());
    return b_.F(*cp);
  }

  struct Outcome {
    std::vector<std::string> rows;  // sorted
    uint64_t read = 0;
  };
  // Runs the term over R with a relation on `index` from the factors
  // `segments` (and `second`).
  Outcome Run(TzkSqlCondTerm& term, const std::string& index, std::vector<int32_t> segments, int32_t second = -1,
              bool backward = false, std::vector<std::string>* order = nullptr) {
    TzkSqlRowRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(r_);
    range->KeyRelation = Relation(*r_, index, term, std::move(segments), second);
    list.Add(std::move(range));
    Collector c;
    c.columns = {{r_, {"A", "B"}}};
    list.Run(&context_, &term, backward, nullptr, &Collector::Callback, &c);
    if (order) *order = c.rows;
    std::sort(c.rows.begin(), c.rows.end());
    return {c.rows, list.RowCounter};
  }

  TzkDataDictionary dict_;
  TzkSqlTableProxy* r_ = nullptr;
};

TEST_F(RowRangeTest, KeyRangesGiveTheRowsOfTheTermAndReadOnlyTheirRange) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TzkSqlCondTerm>()> term;
    std::string index;
    std::vector<int32_t> segments;
    int32_t second;
    uint64_t read;  // rows the scan reads
    size_t rows;
    // The IN list's preparation types a bare NULL item only where the NULL
    // literal is allowed.
    bool nullItem = false;
  };
  const std::vector<Case> cases = {
      {"a = 1 AND b > 5", [&] { return b_.And(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roGreater, b_.Int(5))); },
       "AB", {0, 1}, -1, 4, 4},
      {"a = 1 AND b < 5", [&] { return b_.And(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roLess, b_.Int(5))); },
       "AB", {0, 1}, -1, 5, 5},
      {"a = 1 AND b > 5, b descending",
       [&] { return b_.And(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roGreater, b_.Int(5))); }, "ABDesc", {0, 1}, -1,
       4, 4},
      {"a = 1 AND b < 5, b descending",
       [&] { return b_.And(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roLess, b_.Int(5))); }, "ABDesc", {0, 1}, -1, 5,
       5},
      {"a = 2 AND b >= 3 AND b < 6, descending",
       [&] {
         return b_.And(Cmp("A", roEqual, b_.Int(2)), Cmp("B", roGreaterEqual, b_.Int(3)),
                       Cmp("B", roLess, b_.Int(6)));
       },
       "ABDesc", {0, 1}, 2, 3, 3},
      {"s LIKE 'ab%' (case-insensitive index, case-sensitive LIKE)", [&] { return b_.And(Like("S", u"ab%")); }, "S",
       {0}, -1, 12, 9},
      {"u LIKE non-ANSI prefix", [&] { return b_.And(Like("U", u"\u03A9\u03A9%")); }, "U", {0}, -1, 6, 6},
      {"a IN (3, 1, 3, NULL)", [&] { return b_.And(In("A", b_.Int(3), b_.Int(1), b_.Int(3), b_.Null())); }, "AB",
       {0}, -1, 20, 20, true},
      {"a IN (1, 1.0)", [&] { return b_.And(In("A", b_.Int(1), b_.Float("1.0"))); }, "AB", {0}, -1, 10, 10},
      {"s IN ('abc', 'ABC') on a case-insensitive index",
       [&] { return b_.And(In("S", b_.Str("abc"), b_.Str("ABC"))); }, "S", {0}, -1, 6, 6},
      {"by = 300", [&] { return b_.And(Cmp("By", roEqual, b_.Int(300))); }, "By", {0}, -1, 0, 0},
      {"w = -1", [&] { return b_.And(Cmp("W", roEqual, b_.Int(-1))); }, "W", {0}, -1, 0, 0},
      {"by IN (300, 25)", [&] { return b_.And(In("By", b_.Int(300), b_.Int(25))); }, "By", {0}, -1, 3, 3},
      {"by < 300", [&] { return b_.And(Cmp("By", roLess, b_.Int(300))); }, "By", {0}, -1, 30, 30},
      {"by BETWEEN 1 AND 300",
       [&] { return b_.And(Cmp("By", roGreaterEqual, b_.Int(1)), Cmp("By", roLessEqual, b_.Int(300))); }, "By",
       {0}, 1, 27, 27},
      {"by > 300", [&] { return b_.And(Cmp("By", roGreater, b_.Int(300))); }, "By", {0}, -1, 0, 0},
      {"w < 5000000000", [&] { return b_.And(Cmp("W", roLess, b_.Int(5000000000LL))); }, "W", {0}, -1, 30, 30},
      {"w > -1", [&] { return b_.And(Cmp("W", roGreater, b_.Int(-1))); }, "W", {0}, -1, 30, 30},
      {"a = 2.5", [&] { return b_.And(Cmp("A", roEqual, b_.Float("2.5"))); }, "AB", {0}, -1, 0, 0},
      {"a < 2.5", [&] { return b_.And(Cmp("A", roLess, b_.Float("2.5"))); }, "AB", {0}, -1, 20, 20},
      {"a <= 2.5", [&] { return b_.And(Cmp("A", roLessEqual, b_.Float("2.5"))); }, "AB", {0}, -1, 20, 20},
      {"a > 2.5", [&] { return b_.And(Cmp("A", roGreater, b_.Float("2.5"))); }, "AB", {0}, -1, 10, 10},
      {"a > 1.5 AND a < 2.5",
       [&] { return b_.And(Cmp("A", roGreater, b_.Float("1.5")), Cmp("A", roLess, b_.Float("2.5"))); }, "AB", {0},
       1, 10, 10},
      {"f = 92.15 (Single key)", [&] { return b_.And(Cmp("F", roEqual, b_.Float("92.15"))); }, "F", {0}, -1, 3, 3},
      {"s = over-long text", [&] { return b_.And(Cmp("S", roEqual, b_.Str("abcdefghijk"))); }, "S", {0}, -1, 0, 0},
      {"s < over-long text (bound dropped)", [&] { return b_.And(Cmp("S", roLess, b_.Str("abcdefghijk"))); }, "S",
       {0}, -1, 30, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context_.NullLiteralAllowed = c.nullItem;
    auto term = c.term();
    const std::vector<std::string> expected = BruteForce(*r_, *term, {"A", "B"});
    const Outcome got = Run(*term, c.index, c.segments, c.second);
    EXPECT_EQ(got.rows, expected);
    EXPECT_EQ(got.rows.size(), c.rows);
    EXPECT_EQ(got.read, c.read);
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) EXPECT_EQ(term->GetFactor(i)->ForcedTruth(), stUnknown);
  }
}

TEST_F(RowRangeTest, BackwardReadsTheRangeInReverseKeyOrder) {
  auto term = b_.And(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roGreater, b_.Int(5)));
  std::vector<std::string> order;
  Run(*term, "AB", {0, 1}, -1, true, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"1,9", "1,8", "1,7", "1,6"}));
  Run(*term, "ABDesc", {0, 1}, -1, false, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"1,9", "1,8", "1,7", "1,6"}));
}

TEST_F(RowRangeTest, OnlyExactPureEqualitiesAreForcedAndOnlyDuringTheScan) {
  // a = 2 is forced TRUE for the scan: a factor evaluated per row would
  // see the forced truth, so count the forced state from the callback.
  auto term = b_.And(Cmp("A", roEqual, b_.Int(2)));
  TzkSqlCondFactor* factor = term->GetFactor(0);
  TzkSqlRowRangeList list;
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  range->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(range));
  struct Seen {
    TzkSqlCondFactor* factor;
    std::vector<TzkSqlTruth> truths;
  } seen{factor, {}};
  list.Run(
      &context_, term.get(), false, nullptr,
      [](void* data, void*) {
        auto& s = *static_cast<Seen*>(data);
        s.truths.push_back(s.factor->ForcedTruth());
        return true;
      },
      &seen);
  EXPECT_EQ(seen.truths, std::vector<TzkSqlTruth>(10, stTrue));
  EXPECT_EQ(factor->ForcedTruth(), stUnknown);
  // A normal exit leaves the index active and no range.
  EXPECT_EQ(r_->GetActiveIndexName(), "AB");
  EXPECT_FALSE(r_->GetTableCursor()->RangeStart().active);
  EXPECT_FALSE(r_->GetTableCursor()->RangeEnd().active);
}

TEST_F(RowRangeTest, AThrowingCallbackLeavesNoIndexRangeOrForcedTruth) {
  auto term = b_.And(Cmp("A", roEqual, b_.Int(2)));
  TzkSqlRowRangeList list;
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  range->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(range));
  Collector c;
  c.throwAt = true;
  EXPECT_THROW(list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c), Exception);
  EXPECT_EQ(term->GetFactor(0)->ForcedTruth(), stUnknown);
  EXPECT_EQ(r_->GetActiveIndexName(), "");
  EXPECT_FALSE(r_->GetTableCursor()->RangeStart().active);
  EXPECT_EQ(context_.PendingFactors, nullptr);
  EXPECT_FALSE(r_->IsBufferBorrowed());
}

TEST_F(RowRangeTest, StopAtFirstEndsAtTheFirstQualifyingRowWithoutTheCallback) {
  auto term = b_.And(Cmp("A", roEqual, b_.Int(2)), Cmp("B", roGreater, b_.Int(6)));
  TzkSqlRowRangeList list;
  list.StopAtFirst = true;
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  range->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(range));
  Collector c;
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_TRUE(list.Matched);
  EXPECT_TRUE(c.rows.empty());
  EXPECT_EQ(list.RowCounter, 8u);  // B 0..7 read, 7 qualifies
}

TEST_F(RowRangeTest, ACallbackAnsweringFalseStopsEveryLevel) {
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("Id", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("O", outer, "O");
  for (int id : {1, 2, 3}) Insert(o, {{"Id", V::FromInteger(id)}});
  auto term = b_.And(b_.F(*b_.Cmp(*Col("A"), roEqual, *b_.E1(b_.Col("O", "Id")))));
  TzkSqlRowRangeList list;
  auto inner = std::make_unique<TzkSqlRowRange>(r_);
  inner->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(inner));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  Collector c;
  c.columns = {{&o, {"Id"}}, {r_, {"A", "B"}}};
  c.stopAfter = 3;
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_EQ(c.rows, (std::vector<std::string>{"1|1,0", "1|1,1", "1|1,2"}));
}

TEST_F(RowRangeTest, AnOuterJoinGivesOneNullExtendedRowPerUnmatchedOuterRow) {
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("Id", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("O", outer, "O");
  for (int id : {1, 4}) Insert(o, {{"Id", V::FromInteger(id)}});
  auto term = b_.And(b_.F(*b_.Cmp(*Col("A"), roEqual, *b_.E1(b_.Col("O", "Id")))),
                     Cmp("B", roLess, b_.Int(2)));
  TzkSqlRowRangeList list;
  list.OuterJoin = true;
  auto inner = std::make_unique<TzkSqlRowRange>(r_);
  inner->KeyRelation = Relation(*r_, "AB", *term, {0, 1});
  list.Add(std::move(inner));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  Collector c;
  c.columns = {{&o, {"Id"}}, {r_, {"A", "B"}}};
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_EQ(c.rows, (std::vector<std::string>{"1|1,0", "1|1,1", "4|N,N"}));
}

TEST_F(RowRangeTest, FactorsAreEvaluatedAtTheOutermostLevelTheyCanBeDecided) {
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("Id", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("O", outer, "O");
  for (int id : {1, 2, 3}) Insert(o, {{"Id", V::FromInteger(id)}});
  // O.Id = 2 rejects outer rows before R is read; R is read once.
  auto term = b_.And(b_.F(*b_.Cmp(*Col("A"), roEqual, *b_.E1(b_.Col("O", "Id")))),
                     b_.F(*b_.Cmp(*b_.E1(b_.Col("O", "Id")), roEqual, *b_.E1(b_.Int(2)))));
  TzkSqlRowRangeList list;
  auto inner = std::make_unique<TzkSqlRowRange>(r_);
  inner->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(inner));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  Collector c;
  c.columns = {{&o, {"Id"}}, {r_, {"A"}}};
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_EQ(c.rows.size(), 10u);
  EXPECT_EQ(list.RowCounter, 3u + 10u);
  EXPECT_EQ(term->GetFactor(0)->Level, 0);
  EXPECT_EQ(term->GetFactor(1)->Level, 1);
  EXPECT_EQ(list.FindRangeUsingTable(&context_, &o), 0);
  EXPECT_EQ(list.FindRangeUsingTable(&context_, r_), -1);
}

// A list run again keeps its factors sorted by level only while the term,
// its factors and the ranges' tables are the last run's: each run of one
// list over a changing term gives the rows of a new list.
TEST_F(RowRangeTest, LevelsKeptAcrossRunsFollowTheTerm) {
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("Id", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("O", outer, "O");
  for (int id : {1, 2, 3}) Insert(o, {{"Id", V::FromInteger(id)}});
  const auto key = [&] { return b_.F(*b_.Cmp(*Col("A"), roEqual, *b_.E1(b_.Col("O", "Id")))); };
  // An outer factor (level 1), an inner one (level 0), both, and a term
  // of the same factor count as the first with its second factor inner.
  auto outerOnly = b_.And(key(), b_.F(*b_.Cmp(*b_.E1(b_.Col("O", "Id")), roEqual, *b_.E1(b_.Int(2)))));
  auto innerOnly = b_.And(key(), b_.F(*b_.Cmp(*Col("B"), roEqual, *b_.E1(b_.Int(3)))));
  auto both = b_.And(key(), b_.F(*b_.Cmp(*Col("B"), roLess, *b_.E1(b_.Int(2)))),
                     b_.F(*b_.Cmp(*b_.E1(b_.Col("O", "Id")), roGreater, *b_.E1(b_.Int(1)))));
  struct Step {
    TzkSqlCondTerm* term;
    size_t rows;
  };
  const std::vector<Step> steps = {{outerOnly.get(), 10}, {outerOnly.get(), 10}, {innerOnly.get(), 3},
                                   {innerOnly.get(), 3},  {both.get(), 4},        {outerOnly.get(), 10},
                                   {both.get(), 4}};
  TzkSqlRowRangeList list;
  list.Add(std::make_unique<TzkSqlRowRange>(r_));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    TzkSqlCondTerm& term = *steps[i].term;
    list.GetItem(0)->KeyRelation = Relation(*r_, "AB", term, {0});
    TzkSqlRowRangeList fresh;
    auto range = std::make_unique<TzkSqlRowRange>(r_);
    range->KeyRelation = list.GetItem(0)->KeyRelation;
    fresh.Add(std::move(range));
    fresh.Add(std::make_unique<TzkSqlRowRange>(&o));
    Collector expected;
    expected.columns = {{&o, {"Id"}}, {r_, {"A", "B"}}};
    fresh.Run(&context_, &term, false, nullptr, &Collector::Callback, &expected);
    std::sort(expected.rows.begin(), expected.rows.end());
    Collector got;
    got.columns = expected.columns;
    list.Run(&context_, &term, false, nullptr, &Collector::Callback, &got);
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(expected.rows.size(), steps[i].rows);
    EXPECT_EQ(got.rows, expected.rows);
  }
}

TEST_F(RowRangeTest, InOverASortedSubQueryScansEachKeyOnceAndNeverNull) {
  auto cp = std::make_unique<TzkSqlCPIn>(&root_);
  cp->Value = b_.Adopt(*Col("A"), cp.get());
  auto sub = std::make_unique<TzkSqlInSub>(cp.get());
  auto q = std::make_unique<TzkSqlTestQuery>(sub.get());
  q->Rows = {V::Null(), V::FromInteger(1), V::FromInteger(1), V::FromDouble(1.0), V::FromInteger(3),
             V::FromInteger(3), V::Null()};
  sub->Query = std::move(q);
  auto* subNode = sub.get();
  cp->Operand = std::move(sub);
  auto term = b_.And(b_.F(*cp));
  subNode = static_cast<TzkSqlInSub*>(static_cast<TzkSqlCPIn*>(term->GetFactor(0)->Predicate())->Operand.get());
  struct Probe {
    TzkSqlInSub* sub;
    std::vector<std::string> rows;
    bool drivenSeen = true;
    TzkSqlTableProxy* table;
  } probe{subNode, {}, true, r_};
  TzkSqlRowRangeList list;
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  range->KeyRelation = Relation(*r_, "AB", *term, {0});
  list.Add(std::move(range));
  list.Run(
      &context_, term.get(), false, nullptr,
      [](void* data, void*) {
        auto& p = *static_cast<Probe*>(data);
        p.drivenSeen = p.drivenSeen && p.sub->RangeDriven;
        TzkVariant a;
        p.table->FieldByName("A")->GetValue(nullptr, a);
        p.rows.push_back(a.AsAnsiString());
        return true;
      },
      &probe);
  EXPECT_EQ(probe.rows.size(), 20u);
  EXPECT_EQ(std::count(probe.rows.begin(), probe.rows.end(), "1"), 10);
  EXPECT_EQ(list.RowCounter, 20u);
  EXPECT_TRUE(probe.drivenSeen);
  EXPECT_FALSE(subNode->RangeDriven);
}

// ---- Ranges without a key relation ------------------------------------------------------

TEST_F(RowRangeTest, WithoutAnIndexTheFilterFactorsArePendingAndRejectedRowsAreNotCounted) {
  auto term = b_.And(Cmp("B", roEqual, b_.Int(3)));
  TzkSqlRowRangeList list;
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  auto filters = std::make_unique<TzkSqlFactorList>();
  filters->push_back(Cmp("B", roEqual, b_.Int(3)));
  range->SetFilterFactors(std::move(filters));
  TzkSqlRowRange* raw = range.get();
  list.Add(std::move(range));
  Collector c;
  c.columns = {{r_, {"A", "B"}}};
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_TRUE(raw->NoIndex);
  EXPECT_EQ(c.rows.size(), 3u);
  EXPECT_EQ(list.RowCounter, 3u);
  EXPECT_EQ(context_.PendingFactors, nullptr);
  EXPECT_EQ(r_->GetActiveIndexName(), "");
}

TEST_F(RowRangeTest, SelectBestIndexScoresLeadingEqualitiesThenOneRange) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TzkSqlFactorList>()> factors;
    bool chosen;
    std::string index;
    uint64_t read;
  };
  auto list = [](auto... f) {
    auto l = std::make_unique<TzkSqlFactorList>();
    (l->push_back(std::move(f)), ...);
    return l;
  };
  const std::vector<Case> cases = {
      {"a = 1 AND b > 5: both segments of AB", [&] { return list(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roGreater, b_.Int(5))); },
       true, "AB", 4},
      {"a = 2: AB and ABDesc tie, the earlier wins", [&] { return list(Cmp("A", roEqual, b_.Int(2))); }, true, "AB",
       10},
      {"b descending gets no range: AB", [&] { return list(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roLess, b_.Int(5))); },
       true, "AB", 5},
      {"tightest bounds", [&] {
         return list(Cmp("A", roEqual, b_.Int(1)), Cmp("B", roGreater, b_.Int(2)), Cmp("B", roGreater, b_.Int(5)),
                     Cmp("B", roLess, b_.Int(8)), Cmp("B", roLessEqual, b_.Int(9)));
       },
       true, "AB", 2},
      {"w > 5e8 AND w <= 4e9 on W", [&] {
         return list(Cmp("W", roGreater, b_.Int(500000000)), Cmp("W", roLessEqual, b_.Int(4000000000LL)));
       },
       true, "W", 12},
      {"by = 300: chosen, nothing read", [&] { return list(Cmp("By", roEqual, b_.Int(300))); }, true, "By", 0},
      {"b = 3 alone: no index leads with B (pending)", [&] { return list(Cmp("B", roEqual, b_.Int(3))); }, false, "",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto filters = c.factors();
    // The term: the same factors.
    auto term = std::make_unique<TzkSqlCondTerm>(&root_);
    for (auto& f : *filters) term->AddFactor(b_.Adopt(*f, term.get()));
    const std::vector<std::string> expected = BruteForce(*r_, *term, {"A", "B"});
    TzkSqlRowRangeList runs;
    auto range = std::make_unique<TzkSqlRowRange>(r_);
    range->SetFilterFactors(std::move(filters));
    TzkSqlRowRange* raw = range.get();
    runs.Add(std::move(range));
    Collector got;
    got.columns = {{r_, {"A", "B"}}};
    runs.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &got);
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(got.rows, expected);
    EXPECT_EQ(!raw->NoIndex, c.chosen);
    if (c.chosen) {
      EXPECT_EQ(r_->GetActiveIndexName(), c.index);
    }
    EXPECT_EQ(runs.RowCounter, c.read);
  }
}

// A sub-query whose preparation fails.
class TzkSqlFailingQuery : public TzkSqlTestQuery {
 public:
  using TzkSqlTestQuery::TzkSqlTestQuery;
  void PrepareAsOperand(TzkSqlContext*, bool) override { throw Exception("cannot prepare"); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    return std::make_unique<TzkSqlFailingQuery>(parent);
  }
};

TEST_F(RowRangeTest, SelectBestIndexDropsAndFreesAFactorThatRaises) {
  // A IN (a query that cannot be prepared): asking its key relation raises.
  auto cp = std::make_unique<TzkSqlCPIn>(&root_);
  cp->Value = b_.Adopt(*Col("A"), cp.get());
  auto sub = std::make_unique<TzkSqlInSub>(cp.get());
  sub->Query = std::make_unique<TzkSqlFailingQuery>(sub.get());
  cp->Operand = std::move(sub);
  auto factors = std::make_unique<TzkSqlFactorList>();
  factors->push_back(b_.F(*cp));
  factors->push_back(Cmp("A", roEqual, b_.Int(3)));
  TzkSqlRowRange range(r_);
  EXPECT_TRUE(range.SelectBestIndex(&context_, r_, *factors));
  ASSERT_EQ(factors->size(), 1u);
  EXPECT_EQ((*factors)[0]->GetName(), "COND");
  EXPECT_EQ(r_->GetActiveIndexName(), "AB");
  static_cast<void>(r_->ResetRange());
}

// ---- Deadline checks ----------------------------------------------------------------------

// Counts the deadline checks instead of testing the clock.
class CountingRangeList : public TzkSqlRowRangeList {
 public:
  int checks = 0;

 protected:
  void CheckDeadline() override { ++checks; }
};

TEST_F(RowRangeTest, EveryThousandTwentyFourPassingRowsTestTheDeadline) {
  TzkDataDictionary big;
  big.GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& t = Table("Big", big, "");
  t.BeginBatch();
  for (int k = 0; k < 5000; ++k) {
    t.InitRecord();
    t.FieldByName("K")->SetValue(V::FromInteger(k), true, false);
    ASSERT_EQ(0, t.InsertRecord(false));
  }
  t.EndBatch(false);
  for (const bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "passing" : "rejected");
    CountingRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(&t);
    auto filters = std::make_unique<TzkSqlFactorList>();
    filters->push_back(Cmp("K", pass ? roGreaterEqual : roLess, b_.Int(0)));
    range->SetFilterFactors(std::move(filters));
    list.Add(std::move(range));
    list.Run(&context_, nullptr, false, nullptr, nullptr, nullptr);
    EXPECT_EQ(list.checks, pass ? 4 : 0);
    EXPECT_EQ(list.RowCounter, pass ? 5000u : 0u);
  }
}

// ---- Relations and lists --------------------------------------------------------------------

TEST(SqlKeyRelationTest, SegmentsAndTheirQuestions) {
  TzkSqlKeyRelation relation;
  EXPECT_THROW(relation.GetSegment(0), Exception);
  relation.AddSegment().Operator = roEqual;
  relation.AddSegment().Operator = roIn;
  EXPECT_EQ(relation.GetEqualDepth(), 2);
  EXPECT_TRUE(relation.EndsWithEquality());
  EXPECT_TRUE(relation.IsClosed());
  relation.AddSegment().Operator = roLess;
  EXPECT_EQ(relation.GetDepth(), 3);
  EXPECT_FALSE(relation.IsClosed());
  EXPECT_FALSE(relation.EndsWithEquality());
  relation.Current()->SecondOperator = roGreater;
  EXPECT_TRUE(relation.IsClosed());
  try {
    relation.GetSegment(3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Index out of range");
  }
}

TEST_F(RowRangeTest, AssignedListsShareTheirKeyRelations) {
  auto term = b_.And(Cmp("A", roEqual, b_.Int(1)));
  auto source = std::make_unique<TzkSqlRowRangeList>();
  auto range = std::make_unique<TzkSqlRowRange>(r_);
  range->KeyRelation = Relation(*r_, "AB", *term, {0});
  range->EstimatedRows = 7;
  source->Add(std::move(range));
  source->OuterJoin = true;
  TzkSqlRowRangeList copy;
  copy.Assign(*source);
  EXPECT_TRUE(copy.OuterJoin);
  EXPECT_EQ(copy.GetItem(0)->EstimatedRows, 7);
  EXPECT_EQ(copy.GetItem(0)->KeyRelation, source->GetItem(0)->KeyRelation);
  EXPECT_TRUE(copy.HasKeyFactor(term->GetFactor(0)));
  source.reset();  // the relation lives on in the copy
  Collector c;
  c.columns = {{r_, {"A"}}};
  copy.OuterJoin = false;
  copy.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  EXPECT_EQ(c.rows.size(), 10u);
  auto taken = copy.Delete(0);
  EXPECT_EQ(copy.GetCount(), 0);
  EXPECT_EQ(taken->Table, r_);
}

// UQ: K (Int32), D (Int32), S (NullString 10) under unique indexes "K",
// "DDesc" (descending) and "S" (text ignoring case); K 1..12 with D = 10 K
// and S "abc", "x2" .. "x12", and one row whose fields are all NULL. A
// unique index's lookups stop after the one equal key and an IN list of
// integers is answered by the key: the rows must stay the oracle's.
class UniqueKeyRangeTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("D", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("S", "", nullptr, zktNullString, 10, 0, false);
    AddIndex(dict_, "K", {{0}}, zkDuplicatesNone);
    AddIndex(dict_, "DDesc", {{1, false}}, zkDuplicatesNone);
    AddIndex(dict_, "S", {{2, true, true, true}}, zkDuplicatesNone);
    u_ = &Table("UQ", dict_, "");
    for (int k = 1; k <= 12; ++k) {
      Insert(*u_, {{"K", V::FromInteger(k)},
                   {"D", V::FromInteger(10 * k)},
                   {"S", V::FromString(k == 1 ? std::string("abc") : "x" + std::to_string(k))}});
    }
    Insert(*u_, {});
  }

  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* name) { return b_.E1(b_.Col("", name)); }
  template <class... F>
  std::unique_ptr<TzkSqlCondFactor> In(const char* column, std::unique_ptr<F>... items) {
    auto cp = std::make_unique<TzkSqlCPIn>(&root_);
    cp->Value = b_.Adopt(*Col(column), cp.get());
    auto list = std::make_unique<TzkSqlInSimple>(cp.get());
    (list->AddItem(b_.Adopt(*b_.E1(std::move(items)), &list->Items())), ...);
    cp->Operand = std::move(list);
    return b_.F(*cp);
  }

  TzkDataDictionary dict_;
  TzkSqlTableProxy* u_ = nullptr;
};

TEST_F(UniqueKeyRangeTest, LookupsAndInListsOnUniqueIndexesGiveTheOraclesRows) {
  // `forced`: the IN factor's truth at every delivered row (stUnknown: it
  // is evaluated per row); `checkForced` false where items of both kinds
  // meet.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TzkSqlCondTerm>()> term;
    const char* index;
    size_t rows;
    TzkSqlTruth forced;
    bool checkForced = true;
    bool nullItem = false;
  };
  const auto eq = [&](const char* column, std::unique_ptr<TzkSqlFac> value) {
    return b_.And(b_.F(*b_.Cmp(*Col(column), roEqual, *b_.E1(std::move(value)))));
  };
  const std::vector<Case> cases = {
      {"k = 5", [&] { return eq("K", b_.Int(5)); }, "K", 1, stTrue},
      {"k = 99", [&] { return eq("K", b_.Int(99)); }, "K", 0, stTrue},
      {"d = 70, descending", [&] { return eq("D", b_.Int(70)); }, "DDesc", 1, stTrue},
      {"s = 'ABC' (text: not forced)", [&] { return eq("S", b_.Str("ABC")); }, "S", 0, stUnknown},
      {"k IN (3, 1, 3, NULL)", [&] { return b_.And(In("K", b_.Int(3), b_.Int(1), b_.Int(3), b_.Null())); }, "K", 2,
       stTrue, true, true},
      {"k IN (12, 12, 12)", [&] { return b_.And(In("K", b_.Int(12), b_.Int(12), b_.Int(12))); }, "K", 1, stTrue},
      {"k IN (2147483648, -1, 7)", [&] { return b_.And(In("K", b_.Int(2147483648LL), b_.Int(-1), b_.Int(7))); },
       "K", 1, stTrue},
      {"k IN (2.0, 3.5) (numbers that are no integer items)",
       [&] { return b_.And(In("K", b_.Float("2.0"), b_.Float("3.5"))); }, "K", 1, stUnknown},
      {"k IN (4, 2.0) (an integer and a float item)", [&] { return b_.And(In("K", b_.Int(4), b_.Float("2.0"))); },
       "K", 2, stUnknown, false},
      {"d IN (20, 50, 20), descending", [&] { return b_.And(In("D", b_.Int(20), b_.Int(50), b_.Int(20))); },
       "DDesc", 2, stTrue},
      {"s IN ('abc', 'ABC', 'x3') (text: not forced)",
       [&] { return b_.And(In("S", b_.Str("abc"), b_.Str("ABC"), b_.Str("x3"))); }, "S", 2, stUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context_.NullLiteralAllowed = c.nullItem;
    auto term = c.term();
    const std::vector<std::string> expected = BruteForce(*u_, *term, {"K", "S"});
    TzkSqlRowRangeList list;
    auto range = std::make_unique<TzkSqlRowRange>(u_);
    range->KeyRelation = Relation(*u_, c.index, *term, {0});
    list.Add(std::move(range));
    struct Seen {
      Collector rows;
      TzkSqlCondFactor* factor;
      std::vector<TzkSqlTruth> truths;
    } seen{{}, term->GetFactor(0), {}};
    seen.rows.columns = {{u_, {"K", "S"}}};
    list.Run(
        &context_, term.get(), false, nullptr,
        [](void* data, void* argument) {
          auto& s = *static_cast<Seen*>(data);
          s.truths.push_back(s.factor->ForcedTruth());
          return Collector::Callback(&s.rows, argument);
        },
        &seen);
    std::sort(seen.rows.rows.begin(), seen.rows.rows.end());
    EXPECT_EQ(seen.rows.rows, expected);
    EXPECT_EQ(seen.rows.rows.size(), c.rows);
    if (c.checkForced) {
      EXPECT_EQ(seen.truths, std::vector<TzkSqlTruth>(c.rows, c.forced));
    }
    EXPECT_EQ(term->GetFactor(0)->ForcedTruth(), stUnknown);
    EXPECT_FALSE(u_->GetTableCursor()->RangeStart().active);
  }
}

TEST_F(UniqueKeyRangeTest, ANestedLoopOverAUniqueIndexGivesOneRowPerMatchingOuterRow) {
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("J", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("OJ", outer, "O");
  for (int j : {1, 1, 5, 99, 12, 0}) {
    if (j == 0)
      Insert(o, {});  // J NULL
    else
      Insert(o, {{"J", V::FromInteger(j)}});
  }
  auto term = b_.And(b_.F(*b_.Cmp(*Col("K"), roEqual, *b_.E1(b_.Col("O", "J")))));
  TzkSqlRowRangeList list;
  auto inner = std::make_unique<TzkSqlRowRange>(u_);
  inner->KeyRelation = Relation(*u_, "K", *term, {0});
  list.Add(std::move(inner));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  Collector c;
  c.columns = {{&o, {"J"}}, {u_, {"K", "D"}}};
  list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
  std::sort(c.rows.begin(), c.rows.end());
  EXPECT_EQ(c.rows, (std::vector<std::string>{"12|12,120", "1|1,10", "1|1,10", "5|5,50"}));
}

// A nested loop's lookup reads a plain outer column's value straight from
// the outer row (from a range's second scan in a run) and a unique key's
// one entry by one search with its record: every value expression, typed
// column and outer row (NULL, absent, repeated, negative) must give what a
// scan of both tables gives, in two runs with the inner table changed
// between them, over the unique index "K", the descending "DDesc", and
// the index "DUP" on G (duplicates: several entries per key).
TEST_F(UniqueKeyRangeTest, NestedLoopLookupsByOuterColumnsGiveTheRowsOfAScan) {
  TzkDataDictionary outer;
  TzkFieldsDescriptor& of = *outer.GetFieldsDescriptor();
  of.AddField("J", "", nullptr, zktInt32, 0, 0, false);
  of.AddField("H", "", nullptr, zktInt16, 0, 0, false);
  of.AddField("F", "", nullptr, zktDouble, 0, 0, false);
  of.AddField("L", "", nullptr, zktInt64, 0, 0, false);
  of.AddField("U", "", nullptr, zktWord32, 0, 0, false);
  TzkSqlTableProxy& o = Table("OJ", outer, "O");
  const std::vector<std::pair<std::optional<int>, double>> outerRows = {
      {1, 1.0}, {1, 2.5}, {5, 5.0}, {99, 990.0}, {12, 120.0}, {std::nullopt, 3.0}, {-3, 30.0}, {7, 70.0}};
  // L: J, or J beyond 32 bits (J + 2^32, whose low half is J) in every
  // other row; U: J's 32 bits unsigned (-3 as 4294967293).
  int64_t row = 0;
  for (const auto& [j, f] : outerRows) {
    if (j) {
      const int64_t l = *j + (row % 2 == 1 ? (int64_t{1} << 32) : 0);
      Insert(o, {{"J", V::FromInteger(*j)},
                 {"H", V::FromInteger(*j)},
                 {"F", V::FromDouble(f)},
                 {"L", V::FromInt64(l)},
                 {"U", V::FromLongWord(static_cast<uint32_t>(*j))}});
    } else {
      Insert(o, {{"F", V::FromDouble(f)}});  // J, H, L and U NULL
    }
    ++row;
  }
  TzkDataDictionary grouped;
  grouped.GetFieldsDescriptor()->AddField("G", "", nullptr, zktInt32, 0, 0, false);
  grouped.GetFieldsDescriptor()->AddField("W", "", nullptr, zktInt32, 0, 0, false);
  AddIndex(grouped, "DUP", {{0}});
  TzkSqlTableProxy& g = Table("GD", grouped, "G");
  for (int i = 0; i < 9; ++i) Insert(g, {{"G", V::FromInteger(i % 4 + 1)}, {"W", V::FromInteger(i)}});
  TzkDataDictionary wide;
  wide.GetFieldsDescriptor()->AddField("B", "", nullptr, zktInt64, 0, 0, false);
  wide.GetFieldsDescriptor()->AddField("W", "", nullptr, zktInt32, 0, 0, false);
  AddIndex(wide, "BU", {{0}}, zkDuplicatesNone);
  TzkSqlTableProxy& bk = Table("BK", wide, "B");
  // B from 0: the NULL outer row's L holds zero bytes, which no lookup may
  // take for the key 0.
  for (int i = 0; i <= 12; ++i) Insert(bk, {{"B", V::FromInt64(i)}, {"W", V::FromInteger(100 + i)}});

  struct Case {
    const char* what;
    TzkSqlTableProxy* inner;
    const char* index;
    const char* column;  // the inner key column
    std::function<std::unique_ptr<TzkSqlSimpleExpression>()> value;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"k = o.j", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "J")); }, {"K", "D"}},
      {"k = o.h (a narrower integer)", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "H")); }, {"K", "D"}},
      {"d = o.f (a float, some no key)", u_, "DDesc", "D", [&] { return b_.E1(b_.Col("O", "F")); }, {"K", "D"}},
      {"k = o.f (a float column, some no key)", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "F")); }, {"K", "D"}},
      {"k = o.l (a BIGINT, some beyond 32 bits)", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "L")); },
       {"K", "D"}},
      {"k = o.u (a DWORD, -3 above 2^31)", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "U")); }, {"K", "D"}},
      {"b = o.f (a float column, a BIGINT key)", &bk, "BU", "B", [&] { return b_.E1(b_.Col("O", "F")); },
       {"B", "W"}},
      {"b = o.l (BIGINT to BIGINT)", &bk, "BU", "B", [&] { return b_.E1(b_.Col("O", "L")); }, {"B", "W"}},
      {"k = -o.j (a signed column: evaluated)", u_, "K", "K", [&] { return b_.E1(b_.Col("O", "J", true)); },
       {"K", "D"}},
      {"k = o.j + 0 (arithmetic: evaluated)", u_, "K", "K",
       [&] { return b_.E(b_.T(toPlus, b_.Col("O", "J")), b_.T(toPlus, b_.Int(0))); }, {"K", "D"}},
      {"g = o.j (duplicates)", &g, "DUP", "G", [&] { return b_.E1(b_.Col("O", "J")); }, {"G", "W"}},
  };
  bool changedUq = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto term = b_.And(
        b_.F(*b_.Cmp(*b_.E1(b_.Col(c.inner == u_ ? "" : (c.inner == &g ? "G" : "B"), c.column)), roEqual, *c.value())));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      // The oracle: both tables scanned, the term asked of every pair.
      TzkSqlRowRangeList scan;
      scan.Add(std::make_unique<TzkSqlRowRange>(c.inner));
      scan.Add(std::make_unique<TzkSqlRowRange>(&o));
      Collector expected;
      expected.columns = {{&o, {"J", "F"}}, {c.inner, c.shown}};
      scan.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &expected);
      std::sort(expected.rows.begin(), expected.rows.end());
      ASSERT_FALSE(expected.rows.empty());

      TzkSqlRowRangeList list;
      auto inner = std::make_unique<TzkSqlRowRange>(c.inner);
      inner->KeyRelation = Relation(*c.inner, c.index, *term, {0});
      list.Add(std::move(inner));
      list.Add(std::make_unique<TzkSqlRowRange>(&o));
      Collector got;
      got.columns = expected.columns;
      list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &got);
      std::sort(got.rows.begin(), got.rows.end());
      EXPECT_EQ(got.rows, expected.rows);
      EXPECT_EQ(term->GetFactor(0)->ForcedTruth(), stUnknown);
      EXPECT_FALSE(c.inner->GetTableCursor()->RangeStart().active);
      // Between a table's first two runs: a row that an outer row now
      // matches (J 99, F 990; J 5), so that anything kept from the first
      // run would show.
      if (run == 0 && c.inner == u_ && !changedUq) {
        Insert(*u_, {{"K", V::FromInteger(99)}, {"D", V::FromInteger(990)}, {"S", V::FromString("x99")}});
        changedUq = true;
      } else if (run == 0 && c.inner == &g) {
        Insert(g, {{"G", V::FromInteger(5)}, {"W", V::FromInteger(50)}});
      }
    }
  }
}

// A list run again keeps the outer columns its lookups read their key
// values from (found at a run's first scan) and checks them once per run:
// between runs the value's column reference is bound to another outer
// column, the column factor negated, the range given a new relation, and
// the reference bound back. Each run must give the rows of the value as
// it then stands, as a new list over the same relation does.
TEST_F(UniqueKeyRangeTest, KeySourcesKeptAcrossRunsFollowTheValueAsItStands) {
  TzkDataDictionary outer;
  TzkFieldsDescriptor& of = *outer.GetFieldsDescriptor();
  of.AddField("J", "", nullptr, zktInt32, 0, 0, false);
  of.AddField("H", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("OJ", outer, "O");
  // J and H name different rows of UQ (and -H none).
  for (int j : {1, 3, 5, 7, 12}) Insert(o, {{"J", V::FromInteger(j)}, {"H", V::FromInteger(13 - j)}});
  auto term = b_.And(b_.F(*b_.Cmp(*Col("K"), roEqual, *b_.E1(b_.Col("O", "J")))));
  TzkSqlRowRangeList list;
  auto owned = std::make_unique<TzkSqlRowRange>(u_);
  TzkSqlRowRange* inner = owned.get();
  inner->KeyRelation = Relation(*u_, "K", *term, {0});
  list.Add(std::move(owned));
  list.Add(std::make_unique<TzkSqlRowRange>(&o));
  const auto valueColumn = [&] {
    auto* expression = zkSqlNodeAs<TzkSqlSimpleExpression>(inner->KeyRelation->GetSegment(0).Value);
    return zkSqlNodeAs<TzkSqlFacColumn>(expression->SingleFactor());
  };
  // Rows "J,H|K".
  const std::vector<std::string> byJ = {"1,12|1", "12,1|12", "3,10|3", "5,8|5", "7,6|7"};
  const std::vector<std::string> byH = {"1,12|12", "12,1|1", "3,10|10", "5,8|8", "7,6|6"};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> rows;
  };
  const std::vector<Step> steps = {
      {"k = o.j", [] {}, byJ},
      {"k = o.j again", [] {}, byJ},
      {"the reference bound to o.h", [&] { valueColumn()->FieldRef()->BindToField(o.FieldByName("H")); }, byH},
      {"the column factor negated (-o.h: evaluated)", [&] { valueColumn()->Negated = true; }, {}},
      {"not negated again", [&] { valueColumn()->Negated = false; }, byH},
      {"a new relation over the same term", [&] { inner->KeyRelation = Relation(*u_, "K", *term, {0}); }, byH},
      {"the reference bound back to o.j", [&] { valueColumn()->FieldRef()->BindToField(o.FieldByName("J")); },
       byJ},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    TzkSqlRowRangeList fresh;
    auto range = std::make_unique<TzkSqlRowRange>(u_);
    range->KeyRelation = inner->KeyRelation;
    fresh.Add(std::move(range));
    fresh.Add(std::make_unique<TzkSqlRowRange>(&o));
    Collector expected;
    expected.columns = {{&o, {"J", "H"}}, {u_, {"K"}}};
    fresh.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &expected);
    std::sort(expected.rows.begin(), expected.rows.end());
    Collector got;
    got.columns = expected.columns;
    list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &got);
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(expected.rows, step.rows);
    EXPECT_EQ(got.rows, step.rows);
    EXPECT_FALSE(u_->GetTableCursor()->RangeStart().active);
  }
}

// The proxy's read of a unique key's one record from integer values, with
// no range set: it answers only where one entry at most can equal the key
// (a unique index of the table's own, active, every key field an integer
// field with an integer value its type holds) and leaves everything else
// to a range, which then gives the rows. The read and the existence test
// by one integer value (the search key made by the index) answer only for
// an ascending Int32/Int64/Word32 key field of the active index, and find
// what the read by the bound record finds.
TEST_F(UniqueKeyRangeTest, AReadByAnIntegerKeyAnswersOnlyWhereOneEntryCanEqualIt) {
  TzkDataDictionary other;
  other.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  other.GetFieldsDescriptor()->AddField("B", "", nullptr, zktInt16, 0, 0, false);
  other.GetFieldsDescriptor()->AddField("C", "", nullptr, zktWord32, 0, 0, false);
  other.GetFieldsDescriptor()->AddField("E", "", nullptr, zktInt64, 0, 0, false);
  AddIndex(other, "AN", {{0}});
  AddIndex(other, "BU", {{1}}, zkDuplicatesNone);
  AddIndex(other, "CU", {{2}}, zkDuplicatesNone);
  AddIndex(other, "EU", {{3}}, zkDuplicatesNone);
  TzkSqlTableProxy& t = Table("TB", other, "T");
  // C: 7, 14, ... and 4294967295 for the last row; E: 5000000001 .. 5000000006.
  for (int i = 1; i <= 6; ++i) {
    Insert(t, {{"A", V::FromInteger(i % 3)},
               {"B", V::FromInteger(100 * i)},
               {"C", i == 6 ? V::FromLongWord(4294967295u) : V::FromInteger(7 * i)},
               {"E", V::FromInt64(5000000000LL + i)}});
  }

  struct Case {
    const char* what;
    TzkSqlTableProxy* table;
    const char* active;  // the index made active
    const char* asked;   // the index the read names
    V value;
    bool answered;
    const char* field;   // the read record's field shown, when found
    const char* found;   // its value, or nullptr: not found
    bool readByValue;    // the read by the integer value answers (as above)
    int hasByValue;      // the existence test by the value: -1 declines, else the answer
  };
  const std::vector<Case> cases = {
      {"k = 5", u_, "K", "K", V::FromInteger(5), true, "D", "50", true, 1},
      {"k = 99: none", u_, "K", "K", V::FromInteger(99), true, nullptr, nullptr, true, 0},
      {"d = 70 (descending)", u_, "DDesc", "DDesc", V::FromInteger(70), true, "K", "7", false, -1},
      {"b = 300 (Int16)", &t, "BU", "BU", V::FromInteger(300), true, "A", "0", false, -1},
      {"b = 40000 (outside Int16)", &t, "BU", "BU", V::FromInteger(40000), false, nullptr, nullptr, false, -1},
      {"k = 3000000000 (outside Int32)", u_, "K", "K", V::FromInt64(3000000000LL), false, nullptr, nullptr, false,
       -1},
      {"k = 5.0 (a float)", u_, "K", "K", V::FromDouble(5.0), false, nullptr, nullptr, false, -1},
      {"k = NULL", u_, "K", "K", V::Null(), false, nullptr, nullptr, false, -1},
      {"a = 1 (duplicates)", &t, "AN", "AN", V::FromInteger(1), false, nullptr, nullptr, false, 1},
      {"a = 7 (duplicates): none", &t, "AN", "AN", V::FromInteger(7), false, nullptr, nullptr, false, 0},
      {"s = 1 (a text key)", u_, "S", "S", V::FromInteger(1), false, nullptr, nullptr, false, -1},
      {"k asked, d active", u_, "DDesc", "K", V::FromInteger(5), false, nullptr, nullptr, false, -1},
      // Another integer index active than the one asked: the kept number
      // of the asked one declines, the active one is not searched.
      {"d asked, k active", u_, "K", "DDesc", V::FromInteger(5), false, nullptr, nullptr, false, -1},
      {"b asked, a active", &t, "AN", "BU", V::FromInteger(1), false, nullptr, nullptr, false, -1},
      {"c = 14 (unsigned)", &t, "CU", "CU", V::FromInteger(14), true, "B", "200", true, 1},
      {"c = 4294967295", &t, "CU", "CU", V::FromInt64(4294967295LL), true, "B", "600", true, 1},
      {"c = -1 (outside DWORD)", &t, "CU", "CU", V::FromInteger(-1), false, nullptr, nullptr, false, -1},
      {"e = 5000000003 (Int64)", &t, "EU", "EU", V::FromInt64(5000000003LL), true, "B", "300", true, 1},
      {"e = 3 (Int64): none", &t, "EU", "EU", V::FromInteger(3), true, nullptr, nullptr, true, 0},
      {"e asked, c active (both integer keys)", &t, "CU", "EU", V::FromInteger(14), false, nullptr, nullptr, false,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.table->SetActiveIndex(c.active);
    // The sub-queries ask by value with integer values only.
    if (c.value.IsInteger()) {
      bool byValue = !c.found;
      EXPECT_EQ(c.table->ReadSoleRecordByIntegerValue(c.table->IndexOf(c.asked), c.value.AsInt64(), byValue),
                c.readByValue);
      if (c.readByValue) {
        EXPECT_EQ(byValue, c.found != nullptr);
        EXPECT_EQ(c.table->HasNoCurrentRecord(), !byValue);
        if (byValue) {
          V shown;
          c.table->FieldByName(c.field)->GetValue(nullptr, shown);
          EXPECT_EQ(shown.AsAnsiString(), c.found);
        }
      }
      bool has = false;
      const bool hasAnswered = c.table->IntegerValueHasRow(c.table->IndexOf(c.asked), c.value.AsInt64(), has);
      EXPECT_EQ(hasAnswered ? static_cast<int>(has) : -1, c.hasByValue);
      EXPECT_FALSE(c.table->GetTableCursor()->RangeStart().active);
    }
    const TzkSqlVariantArray values{c.value};
    bool found = true;
    const bool answered = c.table->ReadSoleRecordByIntegerKey(c.table->IndexOf(c.asked), values, found);
    EXPECT_EQ(answered, c.answered);
    EXPECT_FALSE(c.table->GetTableCursor()->RangeStart().active);
    if (!answered) continue;
    EXPECT_EQ(found, c.found != nullptr);
    EXPECT_EQ(c.table->HasNoCurrentRecord(), !found);
    if (!found) continue;
    V shown;
    c.table->FieldByName(c.field)->GetValue(nullptr, shown);
    EXPECT_EQ(shown.AsAnsiString(), c.found);
    EXPECT_NE(c.table->GetRecordID(), 0);
  }
}

// An index whose duplicates are keys with a NULL only (a UNIQUE index over
// a nullable column) holds one entry per key without NULL: its lookups stop
// after that entry as a unique index's do, and the NULL keys it holds
// several times are neither matched nor lost to a scan of the index.
TEST_F(UniqueKeyRangeTest, ALookupInAUniqueIndexOverANullableColumnGivesTheOraclesRows) {
  TzkDataDictionary nullable;
  nullable.GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
  nullable.GetFieldsDescriptor()->AddField("W", "", nullptr, zktInt32, 0, 0, false);
  AddIndex(nullable, "KN", {{0}}, zkDuplicatesNullOnly);
  TzkSqlTableProxy& n = Table("NU", nullable, "N");
  for (int k : {3, 0, 1, 0, 5, 2, 0}) {
    if (k == 0)
      Insert(n, {{"W", V::FromInteger(-1)}});  // K NULL
    else
      Insert(n, {{"K", V::FromInteger(k)}, {"W", V::FromInteger(10 * k)}});
  }
  TzkDataDictionary outer;
  outer.GetFieldsDescriptor()->AddField("J", "", nullptr, zktInt32, 0, 0, false);
  TzkSqlTableProxy& o = Table("OJ", outer, "O");
  for (int j : {1, 1, 5, 99, 2, 0}) {
    if (j == 0)
      Insert(o, {});  // J NULL
    else
      Insert(o, {{"J", V::FromInteger(j)}});
  }
  auto term = b_.And(b_.F(*b_.Cmp(*b_.E1(b_.Col("N", "K")), roEqual, *b_.E1(b_.Col("O", "J")))));
  // Twice: the second run after the lookups' own trial counts.
  for (int run = 0; run < 2; ++run) {
    TzkSqlRowRangeList list;
    auto inner = std::make_unique<TzkSqlRowRange>(&n);
    inner->KeyRelation = Relation(n, "KN", *term, {0});
    list.Add(std::move(inner));
    list.Add(std::make_unique<TzkSqlRowRange>(&o));
    Collector c;
    c.columns = {{&o, {"J"}}, {&n, {"K", "W"}}};
    list.Run(&context_, term.get(), false, nullptr, &Collector::Callback, &c);
    std::sort(c.rows.begin(), c.rows.end());
    EXPECT_EQ(c.rows, (std::vector<std::string>{"1|1,10", "1|1,10", "2|2,20", "5|5,50"}));
  }
}

}  // namespace
