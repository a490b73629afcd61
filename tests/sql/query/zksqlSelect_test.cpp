// SELECT preparation, result building, ORDER BY and aggregates without
// grouping over real disk tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlInPredicates.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlSelectTestFixture.h"

namespace {

using Texts_ = std::vector<std::string>;

// ---- Preparation ---------------------------------------------------------------------------

TEST_F(SqlSelectTest, PlainSelectWithWhereAndOrder) {
  FillT(8);
  EXPECT_EQ((Texts_{"7|one", "1|one"}), Result(Query("SELECT a, c FROM t WHERE b = 1 ORDER BY a DESC")))
      << "a = 4 has b NULL";
}

TEST_F(SqlSelectTest, PreparationMessages) {
  FillT(3);
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT TOP 5, 0 a FROM t", "The optional start value on TOP must be 1 or greater"},
      {"SELECT t.a FROM t, t", "Ambiguous table reference: t"},
      {"SELECT x.* FROM t", "Unable to resolve table or alias x."},
      {"SELECT a FROM t, u", "Ambiguous column reference:\"a\" - member of u and t "},
      {"SELECT a FROM nothing", "nothing"},
      {"SELECT zz FROM t", "zz"},
      {"SELECT NULL FROM t", "NULL must be cast to a specific type in this context"},
      {"SELECT DISTINCT a FROM t ORDER BY b",
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {"SELECT a FROM t ORDER BY 2", "Column index in ORDER BY out of range: 2"},
  };
  for (const Case& c : cases) {
    const std::string message = Message(Query(c.text));
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.text << ": " << message;
  }
  // TOP takes an unsigned integer in the dialect: a negative count only
  // by hand.
  TzkSqlSelectBuilder q;
  q.Col("", "a").From("t").Top(-2);
  auto s = q.Take();
  const std::string message = Message(*s);
  EXPECT_NE(std::string::npos, message.find("TOP must specify a value >= 0")) << message;
}

TEST_F(SqlSelectTest, TopWithoutCountIsNotChecked) {
  FillT(3);
  // A start without a count: the dialect writes no TOP without its count.
  TzkSqlSelectBuilder q;
  q.Col("", "a").From("t").Top(-1, 0).Order("", "a");
  auto s = q.Take();
  EXPECT_EQ((Texts_{"1", "2", "3"}), Result(*s));
  EXPECT_TRUE(Result(Query("SELECT TOP 0 a FROM t")).empty());
}

TEST_F(SqlSelectTest, StarExpansion) {
  FillT(2);
  Insert("u", {{I(1), I(10)}});
  struct Case {
    const char* query;
    std::string text;  // the select list after expansion
    bool singleStar;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t", "SELECT t.a, t.b, t.c FROM t", true},
      // The star's own item stays as the last column (its text keeps the star).
      {"SELECT t.* FROM t", "SELECT t.a, t.b, t.* FROM t", false},
      {"SELECT b, * FROM t AS x", "SELECT b, x.a, x.b, x.c FROM t AS x", false},
      {"SELECT x.* FROM t AS x, u", "SELECT x.a, x.b, x.c FROM t AS x, u", false},
      {"SELECT * FROM t, u", "SELECT t.a, t.b, t.c, u.a, u.d FROM t, u", false},
  };
  for (const Case& c : cases) {
    TzkSqlSELECT& s = Query(c.query);
    s.SetDatabase(&DbProxy());
    s.Prepare(true, &context_);
    std::string text = zkSqlNodeText(s);
    text.erase(std::unique(text.begin(), text.end(), [](char x, char y) { return x == ' ' && y == ' '; }), text.end());
    EXPECT_EQ(c.text, text) << c.query;
    EXPECT_EQ(c.singleStar, s.SingleStar) << c.query;
  }
}

// The column references a star expands to come bound to their fields: each
// bound one is the field resolving its qualified name finds, over tables,
// aliases, derived tables and joins whose results repeat a name.
TEST_F(SqlSelectTest, StarColumnsBoundAsTheirNamesResolve) {
  FillT(3);
  Insert("u", {{I(1), I(10)}});
  struct Case {
    const char* query;
    int bound;  // the references that come bound (-1: not counted)
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t", 3},
      {"SELECT t.* FROM t", 3},
      {"SELECT b, * FROM t AS x", 3},
      {"SELECT u.a, u.* FROM u", 2},
      {"SELECT x.*, y.* FROM t AS x, u AS y", 5},
      {"SELECT * FROM t, u AS t2", 5},
      {"SELECT * FROM t AS u, u AS t", 5},
      {"SELECT t.*, u.* FROM t AS u, u AS t", 5},
      {"SELECT * FROM (SELECT a, b AS a, c FROM t) AS d", -1},
      {"SELECT d.* FROM (SELECT a, a AS aa FROM t) AS d, u", -1},
      {"SELECT * FROM t JOIN u ON t.a = u.a", -1},
      {"SELECT * FROM t LEFT JOIN u USING (a)", -1},
      {"SELECT y.*, x.* FROM t AS x JOIN u AS y ON x.a = y.a", -1},
  };
  // The statement as the engine takes it: simplified after the parse.
  const auto query = [&](const char* text) -> TzkSqlSELECT& {
    TzkSqlBlock& block = text_->Build(text);
    block.Simplify();
    auto* exp = dynamic_cast<TzkSqlTableExp*>(block.GetStatement(0));
    if (!exp || !exp->Query) throw Exception(std::string(text) + ": no query statement");
    return *exp->Query->Term->First->Select;
  };
  for (const Case& c : cases) {
    TzkSqlSELECT& s = query(c.query);
    s.SetDatabase(&DbProxy());
    s.Prepare(true, &context_);
    int bound = 0;
    for (int32_t i = 0; i < s.SelectList->GetCount(); ++i) {
      TzkSqlSimpleExpression* e = s.SelectList->GetItem(i)->Expression.get();
      auto* column = zkSqlNodeAs<TzkSqlFacColumn>(e->SingleFactor());
      TzkSqlFieldRef* ref = column ? column->FieldRef() : nullptr;
      if (!ref || (!ref->IsGenerated() && !ref->IsStar())) continue;
      TzkSqlFieldProxy* field = ref->ResolvedFieldProxy();
      if (!field) continue;
      ++bound;
      ref->Unbind();
      EXPECT_EQ(field, ref->GetFieldProxy(&context_, false)) << c.query << ": " << ref->GetQualifier() << "."
                                                             << ref->GetName();
      EXPECT_FALSE(ref->IsOuterReference(&context_)) << c.query;
    }
    if (c.bound >= 0) EXPECT_EQ(c.bound, bound) << c.query;
    // Unprepared and prepared again (the star's own reference restored
    // unbound), the rows are those of a new statement.
    s.Unprepare();
    const std::vector<std::string> rows = Result(s);
    EXPECT_EQ(Result(query(c.query)), rows) << c.query;
    EXPECT_FALSE(rows.empty()) << c.query;
  }
}

TEST_F(SqlSelectTest, DistinctOverBlobNamesColumnAndType) {
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("m", "", nullptr, zktBlobMemo, 0, 0, false);
  MakeDiskTable("w", *dict);
  const std::string message = Message(Query("SELECT DISTINCT m FROM w"));
  EXPECT_NE(std::string::npos, message.find("Error in statement: The column m at line 1, pos 17 has a data type ("))
      << message;
  EXPECT_NE(std::string::npos, message.find("which is not supported in DISTINCT operations")) << message;
}

TEST_F(SqlSelectTest, DerivedTableNeedsCorrelationName) {
  FillT(3);
  EXPECT_EQ((Texts_{"2", "3"}), Result(Query("SELECT a FROM (SELECT a FROM t WHERE a > 1) d")));
  const std::string message = Message(Query("SELECT a FROM (SELECT a FROM t WHERE a > 1)"));
  EXPECT_NE(std::string::npos, message.find("Correlation name for subquery expected:\r")) << message;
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
    std::string text = "SELECT TOP " + std::to_string(c.count) + (c.percent ? " PERCENT" : "");
    if (c.start >= 0) text += ", " + std::to_string(c.start);
    text += " a FROM t";
    if (c.ordered) text += " ORDER BY c NULLS FIRST, a";
    Texts_ firsts;
    for (const std::string& row : Result(Query(text))) firsts.push_back(row.substr(0, row.find('|')));
    EXPECT_EQ(c.rows, firsts) << c.count << "," << c.start;
  }
}

TEST_F(SqlSelectTest, HiddenOrderColumnIsNotVisible) {
  FillT(5);
  TzkSqlSELECT& s = Query("SELECT a FROM t ORDER BY c DESC, a");
  s.SetDatabase(&DbProxy());
  TzkSqlTableProxy* table = s.GetResultTable(&context_, true);
  ASSERT_NE(nullptr, table);
  // The result a reader other than the client's cursor gets has lost the
  // hidden column once ordered.
  ASSERT_EQ(1, table->GetFieldCount());
  EXPECT_EQ(1, table->GetVisibleFieldCount());
  EXPECT_EQ("a", table->GetField(0)->GetName());
  std::vector<std::string> firsts;
  for (const std::string& row : Texts(*table)) firsts.push_back(row.substr(0, row.find('|')));
  // NULL first (NULLS FIRST), then zero, two, two, one.
  EXPECT_EQ((Texts_{"4", "3", "2", "5", "1"}), firsts);
}

TEST_F(SqlSelectTest, DistinctOverUniqueKeyMakesNoCopyAndDistinctTopCutsAfterDuplicatesGo) {
  FillT(9);
  EXPECT_EQ(9u, Result(Query("SELECT DISTINCT a FROM t")).size());
  // b: 1 2 0 NULL 2 0 1 2 0 -> three distinct non-NULL values and NULL.
  EXPECT_EQ(3u, Result(Query("SELECT DISTINCT TOP 3 b FROM t")).size());
  EXPECT_EQ((Texts_{"NULL", "0"}), Result(Query("SELECT DISTINCT TOP 2 b FROM t ORDER BY b")));
  EXPECT_EQ((Texts_{"1", "2"}), Result(Query("SELECT DISTINCT TOP 2, 3 b FROM t ORDER BY b")));
}

// ---- Aggregates ------------------------------------------------------------------------------------

TEST_F(SqlSelectTest, AggregatesWithoutGrouping) {
  FillT(6);
  struct Case {
    const char* text;
    Texts_ rows;
  };
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM t", {"6"}},
      {"SELECT COUNT(*) FROM t WHERE a > 2", {"4"}},
      {"SELECT COUNT(b) FROM t", {"5"}},
      {"SELECT MIN(b), MAX(a) FROM t", {"0|6"}},
      {"SELECT MAX(a) FROM t", {"6"}},
      {"SELECT MIN(c) FROM t", {"one"}},  // over NULLs
      // AVG of an integer column is an integer.
      {"SELECT SUM(a), AVG(a) FROM t", {"21|3"}},
      {"SELECT 'x', COUNT(*) FROM t", {"x|6"}},
      {"SELECT 7, SUM(b) FROM t", {"7|5"}},  // the table path
      {"SELECT COUNT(*), MAX(a) FROM t WHERE a > 9", {"0|NULL"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rows, Result(Query(c.text))) << c.text;
}

TEST_F(SqlSelectTest, AggregateMessagesAndShortcutName) {
  FillT(3);
  EXPECT_NE(std::string::npos,
            Message(Query("SELECT a, COUNT(*) FROM t"))
                .find("Column references must either be in aggregate functions or grouped on: \"a\""));
  EXPECT_NE(std::string::npos,
            Message(Query("SELECT SUM(c) FROM t"))
                .find("The SUM aggregate function requires a numeric expression as its argument."));
  TzkSqlSELECT& count = Query("SELECT COUNT(*) FROM t");
  count.SetDatabase(&DbProxy());
  TzkSqlTableProxy* table = count.GetResultTable(&context_, true);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ("COUNT()", table->GetField(0)->GetName());
  EXPECT_EQ(zktInt64, table->GetField(0)->GetType());
}

TEST_F(SqlSelectTest, HavingWithoutGroupingFiltersTheRow) {
  FillT(4);
  for (int limit : {3, 5}) {
    TzkSqlSELECT& s = Query("SELECT COUNT(*) FROM t HAVING COUNT(*) > " + std::to_string(limit));
    EXPECT_EQ(limit == 3 ? 1u : 0u, Result(s).size()) << limit;
  }
}

// ---- Requests: kept results, INTO, close requests ------------------------------------------------------

// A request block whose statements are query expressions over SELECTs.
class SqlSelectRequestTest : public SqlSelectTest {
 protected:
  // Appends the query `text` as a statement; returns its SELECT.
  TzkSqlSELECT& AddQuery(std::string_view text) {
    auto& query = dynamic_cast<TzkSqlTableExp&>(AddStatement(*block_, text));
    return *query.Query->Term->First->Select;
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
  AddQuery("SELECT a FROM (SELECT DISTINCT a FROM t WHERE a > 1) AS d");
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
  TzkSqlSELECT& outer = AddQuery("SELECT n FROM (SELECT 'k' k, COUNT(*) n FROM t) AS d");
  auto& ref = dynamic_cast<TzkSqlTableRef&>(*outer.FromList->GetItem(0));
  TzkSqlSELECT& derived = *ref.DerivedQuery()->Nested->Query->Term->First->Select;
  EXPECT_EQ((Texts_{"3"}), Run());
  TzkSqlTableProxy* kept = derived.KeptResult();
  Insert("t", {{I(9), I(0), S("zero")}});
  EXPECT_EQ((Texts_{"4"}), Run());
  EXPECT_EQ(kept, derived.KeptResult());
}

TEST_F(SqlSelectRequestTest, CountAllSeesTheRequestsOwnUncommittedInsert) {
  FillT(3);
  AddQuery("SELECT COUNT(*) FROM t");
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
  AddQuery("SELECT a INTO \"#x\" FROM t WHERE a < 3");
  AddQuery("SELECT a FROM \"#x\"");
  EXPECT_EQ((Texts_{"1", "2"}), Run());
  EXPECT_NE(nullptr, DbProxy().FindTemporaryTable("#x"));
}

// INTO "#y" as the last query copies the rows into a new #y; a second run
// finds #y there and fails.
TEST_F(SqlSelectRequestTest, IntoAsLastQueryMakesANewTable) {
  FillT(3);
  AddQuery("SELECT a INTO \"#y\" FROM t WHERE a > 1");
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
  AddQuery("SELECT a FROM t");
  AddQuery("SELECT c FROM t WHERE a = 2");
  EXPECT_EQ((Texts_{"two"}), Run());
}

// A close request while the request runs leaves the SELECT prepared; once
// the request is idle it unprepares, and the next run prepares again.
TEST_F(SqlSelectRequestTest, CloseRequestOnlyWhenTheRequestIsIdle) {
  FillT(3);
  TzkSqlSELECT& select = AddQuery("SELECT a FROM t");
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
  auto& in = text_->Pred<TzkSqlCPIn>("a IN (SELECT TOP 50 PERCENT a FROM t ORDER BY a DESC)");
  auto& sub = dynamic_cast<TzkSqlInSub&>(*in.Operand);
  EXPECT_EQ((Texts_{"4", "5", "6"}), Result(dynamic_cast<TzkSqlSELECT&>(*sub.Query)));
}

TEST_F(SqlSelectTest, DistinctWantedGivesEachValueOnce) {
  FillT(9);
  TzkSqlSELECT& s = Query("SELECT b FROM t");
  s.DistinctWanted = true;
  EXPECT_EQ((Texts_{"NULL", "0", "1", "2"}), Result(s));
}

TEST_F(SqlSelectTest, SystemRowNumbersFollowTheFinalOrder) {
  FillT(4);
  EXPECT_EQ((Texts_{"1|4", "2|3", "3|2", "4|1"}), Result(Query("SELECT SYSTEM_ROW# AS n, a FROM t ORDER BY a DESC")));
}

// ---- ORDER BY -----------------------------------------------------------------------------------------

TEST_F(SqlSelectTest, OrderByPositionQualifiedNameAndTwoTables) {
  FillT(4);
  Insert("u", {{I(1), I(30)}, {I(2), I(10)}, {I(3), I(20)}, {I(9), I(5)}});
  EXPECT_EQ((Texts_{"2|10", "3|20", "1|30"}), Result(Query("SELECT t.a, u.d FROM t, u WHERE t.a = u.a ORDER BY 2")));
  // A qualified item naming a selected column adds no hidden column.
  TzkSqlSELECT& qualified = Query("SELECT t.a FROM t ORDER BY t.a DESC");
  EXPECT_EQ((Texts_{"4", "3", "2", "1"}), Result(qualified));
  EXPECT_EQ(1, qualified.KeptResult()->GetFieldCount());
}

// DESC NULLS LAST IGNORE CASE: a descending text key ignoring case with
// NULLs at the bottom.
TEST_F(SqlSelectTest, OrderIndexKeyFields) {
  Insert("t", {{I(1), I(1), S("b")}, {I(2), I(2), S("A")}, {I(3), I(3), N()}, {I(4), I(4), S("C")}});
  TzkSqlSELECT& s = Query("SELECT c, a FROM t ORDER BY c IGNORE CASE DESC NULLS LAST");
  EXPECT_EQ((Texts_{"C|4", "b|1", "A|2", "NULL|3"}), Result(s));
  const TzkBaseTableDescriptor& layout = *s.KeptResult()->GetCursor()->GetTableDescriptor();
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkSqlSELECT::CreateOrderByIndex(&s, &context_, layout, nullptr, false, true, 0);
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
  const std::string message = Message(Query("SELECT a FROM t ORDER BY x.a"));
  // The hidden column x.a resolves nowhere.
  EXPECT_NE(std::string::npos, message.find("Unable to resolve the identifier \"x\".\"a\"")) << message;
}

TEST_F(SqlSelectRequestTest, VerboseLogOfExpansionAndManualOrdering) {
  FillT(3);
  AddQuery("SELECT * FROM t ORDER BY c");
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
