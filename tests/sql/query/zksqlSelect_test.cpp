// SELECT preparation, result building, ORDER BY and aggregates without
// grouping over real disk tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zksqlInPredicates.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlSelectTestFixture.h"

namespace {

using Texts_ = std::vector<std::string>;

// ---- Preparation ---------------------------------------------------------------------------

TEST_F(SqlSelectTest, PlainSelectWithWhereAndOrder) {
  FillT(8);
  TzkSqlSelectBuilder q;
  q.Col("", "a").Col("", "c").From("t").Where(q.Cmp("", "b", roEqual, 1)).Order("", "a", true);
  auto s = q.Take();
  EXPECT_EQ((Texts_{"7|one", "1|one"}), Result(*s)) << "a = 4 has b NULL";
}

TEST_F(SqlSelectTest, PreparationMessages) {
  FillT(3);
  struct Case {
    const char* name;
    std::function<void(TzkSqlSelectBuilder&)> build;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"negative TOP", [](auto& q) { q.Col("", "a").From("t").Top(-2); }, "TOP must specify a value >= 0"},
      {"start 0", [](auto& q) { q.Col("", "a").From("t").Top(5, 0); },
       "The optional start value on TOP must be 1 or greater"},
      {"same table twice", [](auto& q) { q.Col("t", "a").From("t").From("t"); }, "Ambiguous table reference: t"},
      {"unknown qualifier star", [](auto& q) { q.Star("x").From("t"); }, "Unable to resolve table or alias x."},
      {"ambiguous column", [](auto& q) { q.Col("", "a").From("t").From("u"); },
       "Ambiguous column reference:\"a\" - member of u and t "},
      {"no such table", [](auto& q) { q.Col("", "a").From("nothing"); }, "nothing"},
      {"unknown column", [](auto& q) { q.Col("", "zz").From("t"); }, "zz"},
      {"null column", [](auto& q) { q.Item(q.B().Null()).From("t"); },
       "NULL must be cast to a specific type in this context"},
      {"distinct hidden order", [](auto& q) { q.Col("", "a").From("t").Distinct().Order("", "b"); },
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {"order position", [](auto& q) { q.Col("", "a").From("t").Order("", nullptr, false, 2); },
       "Column index in ORDER BY out of range: 2"},
  };
  for (const Case& c : cases) {
    TzkSqlSelectBuilder q;
    c.build(q);
    auto s = q.Take();
    const std::string message = Message(*s);
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.name << ": " << message;
  }
}

TEST_F(SqlSelectTest, TopWithoutCountIsNotChecked) {
  FillT(3);
  TzkSqlSelectBuilder q;
  q.Col("", "a").From("t").Top(-1, 0).Order("", "a");
  auto s = q.Take();
  EXPECT_EQ((Texts_{"1", "2", "3"}), Result(*s));
  TzkSqlSelectBuilder z;
  z.Col("", "a").From("t").Top(0);
  auto none = z.Take();
  EXPECT_TRUE(Result(*none).empty());
}

TEST_F(SqlSelectTest, StarExpansion) {
  FillT(2);
  Insert("u", {{I(1), I(10)}});
  struct Case {
    std::function<void(TzkSqlSelectBuilder&)> build;
    std::string text;  // the select list after expansion
    bool singleStar;
  };
  const std::vector<Case> cases = {
      {[](auto& q) { q.Star().From("t"); }, "SELECT t.a, t.b, t.c FROM t", true},
      // The star's own item stays as the last column (its text keeps the star).
      {[](auto& q) { q.Star("t").From("t"); }, "SELECT t.a, t.b, t.* FROM t", false},
      {[](auto& q) { q.Col("", "b").Star().From("t", "x"); }, "SELECT b, x.a, x.b, x.c FROM t AS x", false},
      {[](auto& q) { q.Star("x").From("t", "x").From("u"); }, "SELECT x.a, x.b, x.c FROM t AS x, u", false},
      {[](auto& q) { q.Star().From("t").From("u"); }, "SELECT t.a, t.b, t.c, u.a, u.d FROM t, u", false},
  };
  for (const Case& c : cases) {
    TzkSqlSelectBuilder q;
    c.build(q);
    auto s = q.Take();
    s->SetDatabase(&DbProxy());
    s->Prepare(true, &context_);
    std::string text = zkSqlNodeText(*s);
    text.erase(std::unique(text.begin(), text.end(), [](char x, char y) { return x == ' ' && y == ' '; }), text.end());
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(c.singleStar, s->SingleStar) << c.text;
  }
}

TEST_F(SqlSelectTest, DistinctOverBlobNamesColumnAndType) {
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("m", "", nullptr, zktBlobMemo, 0, 0, false);
  MakeDiskTable("w", *dict);
  TzkSqlSelectBuilder q;
  q.Col("", "m").From("w").Distinct();
  auto s = q.Take();
  const std::string message = Message(*s);
  EXPECT_NE(std::string::npos, message.find("Error in statement: The column m has a data type (")) << message;
  EXPECT_NE(std::string::npos, message.find("which is not supported in DISTINCT operations")) << message;
}

TEST_F(SqlSelectTest, DerivedTableNeedsCorrelationName) {
  FillT(3);
  for (const char* alias : {"", "d"}) {
    auto outer = std::make_unique<TzkSqlSELECT>(nullptr);
    TzkSqlSelectBuilder q(*outer);
    q.Col("", "a");
    auto ref = std::make_unique<TzkSqlTableRef>(outer->FromList.get());
    ref->SetAlias(alias);
    auto query = std::make_unique<TzkSqlTableExp>(ref.get());
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
    auto* primary = query->Query->Term->First.get();
    primary->Select = std::make_unique<TzkSqlSELECT>(primary);
    TzkSqlSelectBuilder inner(*primary->Select);
    inner.Col("", "a").From("t").Where(inner.Cmp("", "a", roGreater, 1));
    ref->SetDerivedQuery(std::move(query));
    outer->FromList->Add(std::move(ref));
    if (*alias) {
      EXPECT_EQ((Texts_{"2", "3"}), Result(*outer));
    } else {
      EXPECT_NE(std::string::npos, Message(*outer).find("Correlation name for subquery expected:\r"));
    }
  }
}

// ---- Results: TOP, DISTINCT, hidden columns ------------------------------------------------------

TEST_F(SqlSelectTest, TopTable) {
  FillT(10);
  struct Case {
    int32_t count, start;
    bool percent;
    bool ordered;
    Texts_ rows;
  };
  const std::vector<Case> cases = {
      {3, -1, false, false, {"1", "2", "3"}},
      {3, 2, false, false, {"2", "3", "4"}},
      {50, -1, true, false, {"1", "2", "3", "4", "5"}},
      {20, -1, false, false, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {0, -1, false, false, {}},
      // Sorted by c (no index): read whole, sorted, then cut.
      // c: NULL (4), one (1 7 10), two (2 5 8), zero (3 6 9).
      {3, 2, false, true, {"1", "7", "10"}},
      // TOP beyond the rows: START still skips.
      {10, 8, false, true, {"3", "6", "9"}},
  };
  for (const Case& c : cases) {
    TzkSqlSelectBuilder q;
    q.Col("", "a").From("t").Top(c.count, c.start, c.percent);
    if (c.ordered) q.Order("", "c", false, 0, nbTop).Order("", "a");
    auto s = q.Take();
    Texts_ firsts;
    for (const std::string& row : Result(*s)) firsts.push_back(row.substr(0, row.find('|')));
    EXPECT_EQ(c.rows, firsts) << c.count << "," << c.start;
  }
}

TEST_F(SqlSelectTest, HiddenOrderColumnIsNotVisible) {
  FillT(5);
  TzkSqlSelectBuilder q;
  q.Col("", "a").From("t").Order("", "c", true).Order("", "a");
  auto s = q.Take();
  s->SetDatabase(&DbProxy());
  TzkSqlTableProxy* table = s->GetResultTable(&context_, true);
  ASSERT_NE(nullptr, table);
  ASSERT_EQ(2, table->GetFieldCount());
  EXPECT_TRUE(table->GetField(1)->IsHidden());
  EXPECT_EQ(1, table->GetVisibleFieldCount());
  std::vector<std::string> firsts;
  for (const std::string& row : Texts(*table)) firsts.push_back(row.substr(0, row.find('|')));
  // NULL first (NULLS FIRST), then zero, two, two, one.
  EXPECT_EQ((Texts_{"4", "3", "2", "5", "1"}), firsts);
}

TEST_F(SqlSelectTest, DistinctOverUniqueKeyMakesNoCopyAndDistinctTopCutsAfterDuplicatesGo) {
  FillT(9);
  TzkSqlSelectBuilder k;
  k.Col("", "a").From("t").Distinct();
  auto key = k.Take();
  EXPECT_EQ(9u, Result(*key).size());
  // b: 1 2 0 NULL 2 0 1 2 0 -> three distinct non-NULL values and NULL.
  TzkSqlSelectBuilder q;
  q.Col("", "b").From("t").Distinct().Top(3);
  auto s = q.Take();
  EXPECT_EQ(3u, Result(*s).size());
  TzkSqlSelectBuilder o;
  o.Col("", "b").From("t").Distinct().Top(2).Order("", "b");
  auto ordered = o.Take();
  EXPECT_EQ((Texts_{"NULL", "0"}), Result(*ordered));
  TzkSqlSelectBuilder st;
  st.Col("", "b").From("t").Distinct().Top(2, 3).Order("", "b");
  auto started = st.Take();
  EXPECT_EQ((Texts_{"1", "2"}), Result(*started));
}

// ---- Aggregates ------------------------------------------------------------------------------------

TEST_F(SqlSelectTest, AggregatesWithoutGrouping) {
  FillT(6);
  struct Case {
    const char* name;
    std::function<void(TzkSqlSelectBuilder&)> build;
    Texts_ rows;
  };
  const std::vector<Case> cases = {
      {"count all", [](auto& q) { q.AggItem(afCount).From("t"); }, {"6"}},
      {"count where", [](auto& q) { q.AggItem(afCount).From("t").Where(q.Cmp("", "a", roGreater, 2)); }, {"4"}},
      {"count column", [](auto& q) { q.AggItem(afCount, "b").From("t"); }, {"5"}},
      {"min max", [](auto& q) { q.AggItem(afMin, "b").AggItem(afMax, "a").From("t"); }, {"0|6"}},
      {"single max", [](auto& q) { q.AggItem(afMax, "a").From("t"); }, {"6"}},
      {"single min over nulls", [](auto& q) { q.AggItem(afMin, "c").From("t"); }, {"one"}},
      // AVG of an integer column is an integer.
      {"sum avg", [](auto& q) { q.AggItem(afSum, "a").AggItem(afAvg, "a").From("t"); }, {"21|3"}},
      {"literal and count", [](auto& q) { q.Item(q.B().Str("x")).AggItem(afCount).From("t"); }, {"x|6"}},
      {"sum on table path", [](auto& q) { q.Item(q.B().Int(7)).AggItem(afSum, "b").From("t"); }, {"7|5"}},
      {"empty", [](auto& q) { q.AggItem(afCount).AggItem(afMax, "a").From("t").Where(q.Cmp("", "a", roGreater, 9)); },
       {"0|NULL"}},
  };
  for (const Case& c : cases) {
    TzkSqlSelectBuilder q;
    c.build(q);
    auto s = q.Take();
    EXPECT_EQ(c.rows, Result(*s)) << c.name;
  }
}

TEST_F(SqlSelectTest, AggregateMessagesAndShortcutName) {
  FillT(3);
  TzkSqlSelectBuilder q;
  q.Col("", "a").AggItem(afCount).From("t");
  auto s = q.Take();
  EXPECT_NE(std::string::npos,
            Message(*s).find("Column references must either be in aggregate functions or grouped on: \"a\""));
  TzkSqlSelectBuilder n;
  n.AggItem(afSum, "c").From("t");
  auto sumText = n.Take();
  EXPECT_NE(std::string::npos,
            Message(*sumText).find("The SUM aggregate function requires a numeric expression as its argument."));
  TzkSqlSelectBuilder c;
  c.AggItem(afCount).From("t");
  auto count = c.Take();
  count->SetDatabase(&DbProxy());
  TzkSqlTableProxy* table = count->GetResultTable(&context_, true);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ("COUNT()", table->GetField(0)->GetName());
  EXPECT_EQ(zktInt64, table->GetField(0)->GetType());
}

TEST_F(SqlSelectTest, HavingWithoutGroupingFiltersTheRow) {
  FillT(4);
  for (int limit : {3, 5}) {
    TzkSqlSelectBuilder q;
    q.AggItem(afCount).From("t");
    q.Having(q.B().C1(*q.B().Cmp(*q.B().E1(q.Agg(afCount)), roGreater, *q.B().E1(q.B().Int(limit)))));
    auto s = q.Take();
    EXPECT_EQ(limit == 3 ? 1u : 0u, Result(*s).size()) << limit;
  }
}

// ---- Requests: kept results, INTO, close requests ------------------------------------------------------

// A request block whose statements are query expressions over SELECTs.
class SqlSelectRequestTest : public SqlSelectTest {
 protected:
  // Appends "SELECT ..." as a statement; returns the SELECT to fill.
  TzkSqlSELECT& AddQuery() {
    auto query = std::make_unique<TzkSqlTableExp>(block_.get());
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
    auto* primary = query->Query->Term->First.get();
    primary->Select = std::make_unique<TzkSqlSELECT>(primary);
    TzkSqlSELECT& select = *primary->Select;
    block_->AddStatement(std::move(query));
    return select;
  }
  // Runs the block; the rows of the cursor it hands out.
  Texts_ Run() {
    block_->SetDatabase(&DbProxy());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    EXPECT_EQ(0, block_->Execute(&context_, live, cursor, affected, read));
    if (!cursor) return {"(no cursor)"};
    TzkSqlTableProxy result(nullptr, "", "result", cursor, false, zkSqlFormatSettings(1033));
    return Texts(result);
  }
  // SELECT a FROM (SELECT a FROM t WHERE a > 1) AS d into `outer`.
  static void DerivedOver(TzkSqlSELECT& outer, bool distinct = false) {
    TzkSqlSelectBuilder q(outer);
    q.Col("", "a");
    auto ref = std::make_unique<TzkSqlTableRef>(outer.FromList.get());
    ref->SetAlias("d");
    auto query = std::make_unique<TzkSqlTableExp>(ref.get());
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
    auto* primary = query->Query->Term->First.get();
    primary->Select = std::make_unique<TzkSqlSELECT>(primary);
    TzkSqlSelectBuilder inner(*primary->Select);
    inner.Col("", "a").From("t").Where(inner.Cmp("", "a", roGreater, 1));
    if (distinct) inner.Distinct();
    ref->SetDerivedQuery(std::move(query));
    outer.FromList->Add(std::move(ref));
  }

  // The request goes before the database it reads.
  void TearDown() override {
    block_.reset();
    SqlSelectTest::TearDown();
  }

  std::unique_ptr<TzkSqlBlock> block_ = std::make_unique<TzkSqlBlock>();
};

// A prepared request run again after an insert sees the new rows: the
// derived table's kept result belongs to the execution it was built in.
TEST_F(SqlSelectRequestTest, KeptResultsAreRebuiltForEachExecution) {
  FillT(3);
  // DISTINCT replaces the derived result's cursor by its duplicate-free
  // copy each time: the outer query's column references stay valid.
  DerivedOver(AddQuery(), true);
  EXPECT_EQ((Texts_{"2", "3"}), Run());
  Insert("t", {{I(7), I(1), S("one")}});
  Texts_ rows = Run();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ((Texts_{"2", "3", "7"}), rows);
}

// A derived result that each build makes as a new table (the aggregate
// table path) keeps its object: the outer query's entry stays valid.
TEST_F(SqlSelectRequestTest, RebuiltDerivedAggregateKeepsItsObject) {
  FillT(3);
  TzkSqlSELECT& outer = AddQuery();
  TzkSqlSelectBuilder q(outer);
  q.Col("", "n");
  auto ref = std::make_unique<TzkSqlTableRef>(outer.FromList.get());
  ref->SetAlias("d");
  auto query = std::make_unique<TzkSqlTableExp>(ref.get());
  query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
  query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
  query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
  auto* primary = query->Query->Term->First.get();
  primary->Select = std::make_unique<TzkSqlSELECT>(primary);
  TzkSqlSelectBuilder inner(*primary->Select);
  inner.Item(inner.B().Str("k"), "k").Item(inner.Agg(afCount), "n").From("t");
  TzkSqlSELECT& derived = *primary->Select;
  ref->SetDerivedQuery(std::move(query));
  outer.FromList->Add(std::move(ref));
  EXPECT_EQ((Texts_{"3"}), Run());
  TzkSqlTableProxy* kept = derived.KeptResult();
  Insert("t", {{I(9), I(0), S("zero")}});
  EXPECT_EQ((Texts_{"4"}), Run());
  EXPECT_EQ(kept, derived.KeptResult());
}

TEST_F(SqlSelectRequestTest, CountAllSeesTheRequestsOwnUncommittedInsert) {
  FillT(3);
  TzkSqlSelectBuilder q(AddQuery());
  q.AggItem(afCount).From("t");
  ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
  Insert("t", {{I(8), I(2), S("two")}});
  EXPECT_EQ((Texts_{"4"}), Run());
  DbProxy().Rollback();
  EXPECT_EQ((Texts_{"3"}), Run());
}

// INTO "#x" followed by another query hands its cursor over as #x; as the
// last query it copies the rows into a new #x.
TEST_F(SqlSelectRequestTest, IntoTemporaryTable) {
  FillT(3);
  TzkSqlSelectBuilder first(AddQuery());
  first.Col("", "a").From("t").Where(first.Cmp("", "a", roLess, 3));
  first.Get().SetIntoTableName("#x");
  TzkSqlSelectBuilder second(AddQuery());
  second.Col("", "a").From("#x");
  EXPECT_EQ((Texts_{"1", "2"}), Run());
  EXPECT_NE(nullptr, DbProxy().FindTemporaryTable("#x"));
}

// INTO "#y" as the last query copies the rows into a new #y; a second run
// finds #y there and fails.
TEST_F(SqlSelectRequestTest, IntoAsLastQueryMakesANewTable) {
  FillT(3);
  TzkSqlSelectBuilder q(AddQuery());
  q.Col("", "a").From("t").Where(q.Cmp("", "a", roGreater, 1));
  q.Get().SetIntoTableName("#y");
  EXPECT_EQ((Texts_{"2", "3"}), Run());
  std::unique_ptr<TzkSqlTableProxy> copy = DbProxy().OpenTemporaryTable(nullptr, "#y");
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ((Texts_{"2", "3"}), Texts(*copy));
  copy.reset();
  bool live = false;
  TzkAbstractCursor* cursor = nullptr;
  int32_t affected = 0, read = 0;
  try {
    static_cast<void>(block_->Execute(&context_, live, cursor, affected, read));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string::npos, e.Message().find("Temporary table \"#y\" already exists")) << e.Message();
  }
}

// Two queries in one request: the last one's cursor is handed out, the
// first one's is released (a leak shows under the sanitizers).
TEST_F(SqlSelectRequestTest, LastQueryHandsOutItsCursor) {
  FillT(3);
  TzkSqlSelectBuilder first(AddQuery());
  first.Col("", "a").From("t");
  TzkSqlSelectBuilder second(AddQuery());
  second.Col("", "c").From("t").Where(second.Cmp("", "a", roEqual, 2));
  EXPECT_EQ((Texts_{"two"}), Run());
}

// A close request while the request runs leaves the SELECT prepared; once
// the request is idle it unprepares, and the next run prepares again.
TEST_F(SqlSelectRequestTest, CloseRequestOnlyWhenTheRequestIsIdle) {
  FillT(3);
  TzkSqlSELECT& select = AddQuery();
  TzkSqlSelectBuilder q(select);
  q.Col("", "a").From("t");
  auto statement = std::make_unique<TzkSqlTestStatement>(block_.get());
  TzkSqlTestStatement& probe = *statement;
  block_->AddStatement(std::move(statement));
  bool answered = true;
  probe.action = [&](TzkSqlTestStatement&, TzkSqlContext*) {
    answered = TzkSqlSELECT::TableCloseRequested(&select, nullptr);
  };
  EXPECT_EQ((Texts_{"1", "2", "3"}), Run());
  EXPECT_FALSE(answered);
  EXPECT_TRUE(select.Prepared);
  select.BeginUse();
  EXPECT_FALSE(TzkSqlSELECT::TableCloseRequested(&select, nullptr));
  select.EndUse();
  EXPECT_TRUE(TzkSqlSELECT::TableCloseRequested(&select, nullptr));
  EXPECT_FALSE(select.Prepared);
  EXPECT_EQ((Texts_{"1", "2", "3"}), Run());
}

// As the operand of IN the result is cut by TOP (PERCENT included) and
// then sorted for lookups.
TEST_F(SqlSelectTest, InOperandGetsTopAndSortedCopy) {
  FillT(6);
  TzkSqlTestStatement root(nullptr);
  auto in = std::make_unique<TzkSqlInSub>(&root);
  auto select = std::make_unique<TzkSqlSELECT>(in.get());
  TzkSqlSelectBuilder q(*select);
  q.Col("", "a").From("t").Top(50, -1, true).Order("", "a", true);
  TzkSqlSELECT& s = *select;
  in->Query = std::move(select);
  EXPECT_EQ((Texts_{"4", "5", "6"}), Result(s));
}

TEST_F(SqlSelectTest, DistinctWantedGivesEachValueOnce) {
  FillT(9);
  TzkSqlSelectBuilder q;
  q.Col("", "b").From("t");
  auto s = q.Take();
  s->DistinctWanted = true;
  EXPECT_EQ((Texts_{"NULL", "0", "1", "2"}), Result(*s));
}

TEST_F(SqlSelectTest, SystemRowNumbersFollowTheFinalOrder) {
  FillT(4);
  TzkSqlSelectBuilder q;
  auto f = std::make_unique<TzkSqlFacFunc>(&q.Get());
  f->SetOperand(std::make_unique<TzkSqlsfSystemRow>(f.get()));
  q.Item(std::move(f), "n").Col("", "a").From("t").Order("", "a", true);
  auto s = q.Take();
  EXPECT_EQ((Texts_{"1|4", "2|3", "3|2", "4|1"}), Result(*s));
}

// ---- ORDER BY -----------------------------------------------------------------------------------------

TEST_F(SqlSelectTest, OrderByPositionQualifiedNameAndTwoTables) {
  FillT(4);
  Insert("u", {{I(1), I(30)}, {I(2), I(10)}, {I(3), I(20)}, {I(9), I(5)}});
  TzkSqlSelectBuilder q;
  q.Col("t", "a").Col("u", "d").From("t").From("u");
  q.Where(q.B().C1(*q.B().Cmp(*q.B().E1(q.B().Col("t", "a")), roEqual, *q.B().E1(q.B().Col("u", "a")))));
  q.Order("", nullptr, false, 2);
  auto s = q.Take();
  EXPECT_EQ((Texts_{"2|10", "3|20", "1|30"}), Result(*s));
  // A qualified item naming a selected column adds no hidden column.
  TzkSqlSelectBuilder t;
  t.Col("t", "a").From("t").Order("t", "a", true);
  auto qualified = t.Take();
  EXPECT_EQ((Texts_{"4", "3", "2", "1"}), Result(*qualified));
  EXPECT_EQ(1, qualified->KeptResult()->GetFieldCount());
}

// DESC NULLS LAST IGNORE CASE: a descending text key ignoring case with
// NULLs at the bottom.
TEST_F(SqlSelectTest, OrderIndexKeyFields) {
  Insert("t", {{I(1), I(1), S("b")}, {I(2), I(2), S("A")}, {I(3), I(3), N()}, {I(4), I(4), S("C")}});
  TzkSqlSelectBuilder q;
  q.Col("", "c").Col("", "a").From("t").Order("", "c", true, 0, nbBottom, true);
  auto s = q.Take();
  EXPECT_EQ((Texts_{"C|4", "b|1", "A|2", "NULL|3"}), Result(*s));
  const TzkBaseTableDescriptor& layout = *s->KeptResult()->GetCursor()->GetTableDescriptor();
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkSqlSELECT::CreateOrderByIndex(s.get(), &context_, layout, nullptr, false, true, 0);
  EXPECT_EQ("OrderByIndex", index->GetName());
  auto& key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  ASSERT_EQ(1, key.GetKeyFieldCount());
  auto* text = dynamic_cast<TzkTextKeyFieldDescriptor*>(key.GetKeyField(0));
  ASSERT_NE(nullptr, text);
  EXPECT_TRUE(text->GetIgnoreCase());
  EXPECT_FALSE(text->GetAscend());
  EXPECT_EQ(nbBottom, text->GetNullBehaviour());
}

TEST_F(SqlSelectTest, UnknownOrderColumn) {
  FillT(2);
  TzkSqlSelectBuilder q;
  q.Col("", "a").From("t").Order("x", "a");
  auto s = q.Take();
  const std::string message = Message(*s);
  // The hidden column x.a resolves nowhere.
  EXPECT_NE(std::string::npos, message.find("Unable to resolve the identifier \"x\".\"a\"")) << message;
}

TEST_F(SqlSelectRequestTest, VerboseLogOfExpansionAndManualOrdering) {
  FillT(3);
  TzkSqlSelectBuilder q(AddQuery());
  q.Star().From("t").Order("", "c");
  block_->SetVerbose(true);
  Run();
  ASSERT_NE(nullptr, block_->LogLines());
  const std::string log = block_->LogLines()->Text();
  for (const char* line : {"* ExpandWildcards", "Expanded to :", "*** Distinct query",
                           "*** WARNING - no fitting index for row ordering found! ***", "Applying manual ordering"}) {
    const bool expected = std::string(line) != "*** Distinct query";
    EXPECT_EQ(expected, log.find(line) != std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
