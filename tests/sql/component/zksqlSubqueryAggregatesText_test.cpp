// Aggregates written in a sub-query over an enclosing query's columns only
// (MAX(G.B) inside EXISTS, IN or a scalar sub-query): the enclosing query
// computes them per group and the sub-query reads the group's value. From
// SQL text; SQLite is the outside oracle where the dialects agree (it
// refuses such an aggregate in the sub-query's WHERE, so those rows are
// computed by hand).
#include <sqlite3.h>

#include <algorithm>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlSubqueryAggregatesTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    // G has a NULL group and a group whose MAX is 20; E is empty.
    for (const char* text :
         {"CREATE TABLE G (K INTEGER, B INTEGER)", "INSERT INTO G VALUES (1, 10), (1, 20), (2, 5), (NULL, 7), (NULL, 3)",
          "CREATE TABLE S (X INTEGER)", "INSERT INTO S VALUES (20), (7), (5), (3)",
          "CREATE TABLE E (K INTEGER, B INTEGER)"})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &oracle_));
    for (const char* text :
         {"CREATE TABLE G (K INTEGER, B INTEGER)", "INSERT INTO G VALUES (1, 10), (1, 20), (2, 5), (NULL, 7), (NULL, 3)",
          "CREATE TABLE S (X INTEGER)", "INSERT INTO S VALUES (20), (7), (5), (3)",
          "CREATE TABLE E (K INTEGER, B INTEGER)"})
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle_, text, nullptr, nullptr, nullptr)) << text;
  }
  void TearDown() override { sqlite3_close(oracle_); }

  // The oracle's rows as QueryRows gives ours ("v1|v2", NULL as "-").
  std::vector<std::string> OracleRows(const std::string& text) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(oracle_, text.c_str(), -1, &statement, nullptr))
        << text << ": " << sqlite3_errmsg(oracle_);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        const unsigned char* value = sqlite3_column_text(statement, i);
        row += value ? reinterpret_cast<const char*>(value) : "-";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::string message_;
  sqlite3* oracle_ = nullptr;
};

// Each sub-query form in HAVING and in the select list, grouped and
// ungrouped, over the NULL group and over an empty table: our rows are
// SQLite's.
TEST_F(SqlSubqueryAggregatesTest, EachFormReadsTheGroupsValue) {
  const char* queries[] = {
      // EXISTS, the aggregate in the sub-query's HAVING (the sub-query is
      // grouped itself) and in its select list.
      "SELECT K FROM G GROUP BY K HAVING EXISTS (SELECT 1 FROM S GROUP BY S.X HAVING S.X = MAX(G.B))",
      "SELECT K, CASE WHEN EXISTS (SELECT 1 FROM S GROUP BY S.X HAVING S.X = MIN(G.B)) THEN 1 ELSE 0 END FROM G GROUP BY K",
      // IN over an expression of the aggregate and the sub-query's column.
      "SELECT K FROM G GROUP BY K HAVING 37 IN (SELECT S.X + SUM(G.B) FROM S)",
      "SELECT K, CASE WHEN 12 IN (SELECT S.X + SUM(G.B) FROM S) THEN 1 ELSE 0 END FROM G GROUP BY K",
      "SELECT K FROM G GROUP BY K HAVING 12 NOT IN (SELECT S.X + SUM(G.B) FROM S)",
      // Scalar sub-queries.
      "SELECT K, (SELECT COUNT(*) FROM S WHERE S.X <= MAX(G.B)) FROM G GROUP BY K",
      "SELECT K, (SELECT MAX(G.B) + S.X FROM S WHERE S.X = 3) FROM G GROUP BY K",
      "SELECT K, (SELECT COUNT(G.B) + S.X FROM S WHERE S.X = 3) FROM G GROUP BY K",
      "SELECT K, (SELECT COUNT(DISTINCT G.B) + S.X FROM S WHERE S.X = 3) FROM G GROUP BY K",
      "SELECT K, COUNT(*), (SELECT MIN(S.X) + SUM(G.B) FROM S) FROM G GROUP BY K",
      // COUNT(*) inside the sub-query names no column: the sub-query's own.
      "SELECT K, (SELECT COUNT(*) + MAX(G.B) FROM S) FROM G GROUP BY K",
      // Ungrouped: the aggregate makes the query an aggregate query (one row).
      "SELECT (SELECT COUNT(*) FROM S WHERE S.X <= MAX(G.B)) FROM G",
      "SELECT CASE WHEN 40 IN (SELECT S.X + MAX(G.B) FROM S) THEN 1 ELSE 0 END, COUNT(*) FROM G",
      "SELECT COUNT(*) FROM G HAVING EXISTS (SELECT 1 FROM S GROUP BY S.X HAVING S.X = MAX(G.B))",
      "SELECT COUNT(*) FROM G HAVING EXISTS (SELECT 1 FROM S GROUP BY S.X HAVING S.X = MIN(G.B) + 1)",
      // Only the outer WHERE's rows are aggregated.
      "SELECT K, (SELECT COUNT(*) FROM S WHERE S.X <= MAX(G.B)) FROM G WHERE B < 10 GROUP BY K",
      // An empty outer table: no groups; ungrouped one row over no rows.
      "SELECT K, (SELECT COUNT(*) FROM S WHERE S.X <= MAX(E.B)) FROM E GROUP BY K",
      "SELECT (SELECT COUNT(*) FROM S WHERE S.X <= MAX(E.B)) FROM E",
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM S GROUP BY S.X HAVING S.X = MAX(E.B)) THEN 1 ELSE 0 END FROM E",
  };
  for (const char* query : queries) {
    const std::vector<std::string> ours = Sorted(QueryRows(query));
    EXPECT_EQ(Sorted(OracleRows(query)), ours) << query;
  }
}

// The forms SQLite refuses (the aggregate in the sub-query's WHERE), with
// rows computed by hand: group NULL {7, 3}, 1 {10, 20}, 2 {5}.
TEST_F(SqlSubqueryAggregatesTest, AggregateInTheSubqueryWhere) {
  struct TCase {
    const char* query;
    std::vector<std::string> rows;
  };
  const TCase cases[] = {
      // MAX per group 7, 20, 5: all in S.
      {"SELECT K FROM G GROUP BY K HAVING EXISTS (SELECT X FROM S WHERE X = MAX(G.B))", {"-", "1", "2"}},
      // MIN per group 3, 10, 5: 10 is not in S.
      {"SELECT K FROM G GROUP BY K HAVING EXISTS (SELECT X FROM S WHERE X = MIN(G.B))", {"-", "2"}},
      {"SELECT K FROM G GROUP BY K HAVING NOT EXISTS (SELECT X FROM S WHERE X = MIN(G.B))", {"1"}},
      {"SELECT K FROM G GROUP BY K HAVING 20 IN (SELECT X FROM S WHERE X = MAX(G.B))", {"1"}},
      // SUM per group 10, 30, 5: X > SUM.
      {"SELECT K, (SELECT COUNT(*) FROM S WHERE X > SUM(G.B)) FROM G GROUP BY K", {"-|1", "1|0", "2|2"}},
      // The two aggregates of one group in one sub-query.
      {"SELECT K, (SELECT COUNT(*) FROM S WHERE X BETWEEN MIN(G.B) AND MAX(G.B)) FROM G GROUP BY K",
       {"-|3", "1|1", "2|1"}},
      // Ungrouped: MAX 20, MIN 3.
      {"SELECT (SELECT COUNT(*) FROM S WHERE X < MAX(G.B) AND X > MIN(G.B)) FROM G", {"2"}},
      {"SELECT COUNT(*) FROM G HAVING EXISTS (SELECT X FROM S WHERE X = MAX(G.B))", {"5"}},
      // Over no rows: MAX is NULL, no X equals it.
      {"SELECT COUNT(*) FROM E HAVING EXISTS (SELECT X FROM S WHERE X = MAX(E.B))", {}},
      {"SELECT (SELECT COUNT(*) FROM S WHERE X = MAX(E.B)) FROM E", {"0"}},
      // Two levels down: the aggregate is G's, read inside the inner query.
      {"SELECT K FROM G GROUP BY K HAVING EXISTS (SELECT 1 FROM S WHERE S.X IN "
       "(SELECT S2.X FROM S S2 WHERE S2.X = MAX(G.B) + 0))",
       {"-", "1", "2"}},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> ours = Sorted(QueryRows(c.query));
    EXPECT_EQ(c.rows, ours) << c.query;
  }
}

// Where no query computes such an aggregate the statement is refused with
// its text: the aggregate's query's WHERE or a join condition,
// and a statement that is no query. An aggregate that also names the
// sub-query's columns is the sub-query's own, and an enclosing grouped
// query's column it names must be grouped.
TEST_F(SqlSubqueryAggregatesTest, RefusedWhereNothingComputesIt) {
  const std::string refused = "Aggregate functions over columns of an outer query are not supported in a sub-query: ";
  struct TCase {
    const char* text;
    std::string message;
  };
  const TCase cases[] = {
      {"SELECT K FROM G WHERE B = (SELECT MAX(G.B) FROM S)", refused + "MAX( ALL G.B)"},
      {"SELECT K FROM G WHERE EXISTS (SELECT X FROM S WHERE X = MAX(G.B))", refused + "MAX( ALL G.B)"},
      {"SELECT G.K FROM G JOIN S ON S.X = (SELECT MAX(G.B) FROM E)", refused + "MAX( ALL G.B)"},
      {"UPDATE G SET B = (SELECT MAX(G.B) FROM S)", refused + "MAX( ALL G.B)"},
      {"SELECT K, (SELECT SUM(S.X + G.B) FROM S) FROM G GROUP BY K",
       "Correlated column referenced must appear in the grouping list:G.B"},
  };
  for (const TCase& c : cases) {
    std::string message;
    EXPECT_NE(0, Run(c.text, &message)) << c.text;
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.text << ": " << message;
  }
  // A grouped column inside the sub-query's own aggregate is one value per
  // group.
  EXPECT_EQ(Sorted(QueryRows("SELECT K, (SELECT SUM(S.X + G.K) FROM S) FROM G GROUP BY K")),
            (std::vector<std::string>{"-|-", "1|39", "2|43"}));
}

// A prepared statement runs again over changed rows: the groups' values
// are computed anew, not kept from the first execution.
TEST_F(SqlSubqueryAggregatesTest, ReexecutionSeesNewRows) {
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT K, (SELECT COUNT(*) FROM S WHERE X <= MAX(G.B)) FROM G GROUP BY K",
                                  &error))
      << Parked();
  const auto run = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    return cursor ? Sorted(TextRowsOf(*cursor)) : std::vector<std::string>();
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"-|3", "1|4", "2|2"}));
  ASSERT_EQ(0, Run("INSERT INTO G VALUES (2, 7)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"-|3", "1|4", "2|3"}));
}

}  // namespace

namespace {

// Without GROUP BY an aggregating query has one row for all its rows: its
// own column named in a sub-query of the select list or HAVING outside an
// aggregate it computes is refused as an ungrouped column of a grouped
// query is (it read the row the scan had ended on). Inside WHERE, or inside
// an aggregate the query computes, the column stays per row.
TEST_F(SqlSubqueryAggregatesTest, UngroupedColumnBesideAnOuterAggregate) {
  const std::string refused = "Correlated column referenced must appear in the grouping list:";
  const std::pair<const char*, std::string> cases[] = {
      {"SELECT (SELECT MAX(G.B) + S.X FROM S WHERE S.X = G.K) FROM G", refused + "G.K"},
      {"SELECT (SELECT COUNT(*) FROM S WHERE S.X <= MAX(G.B) AND S.X > G.B) FROM G", refused + "G.B"},
      {"SELECT COUNT(*), (SELECT COUNT(*) FROM S WHERE S.X = G.B) FROM G", refused + "G.B"},
      {"SELECT COUNT(*) FROM G HAVING EXISTS (SELECT X FROM S WHERE X = G.B)", refused + "G.B"},
      {"SELECT MAX(G.B), (SELECT SUM(S.X + G.K) FROM S) FROM G", refused + "G.K"},
  };
  for (const auto& [text, message] : cases) {
    std::string got;
    EXPECT_NE(0, Run(text, &got)) << text;
    EXPECT_NE(std::string::npos, got.find(message)) << text << ": " << got;
  }
  for (const char* text : {"SELECT COUNT(*) FROM G WHERE EXISTS (SELECT X FROM S WHERE X = G.B)",
                           "SELECT (SELECT COUNT(*) FROM S WHERE S.X <= MAX(G.B) AND S.X > MIN(G.B)) FROM G",
                           "SELECT COUNT(*), (SELECT COUNT(*) FROM S) FROM G"})
    EXPECT_EQ(Sorted(QueryRows(text)), Sorted(OracleRows(text))) << text;
}

}  // namespace
