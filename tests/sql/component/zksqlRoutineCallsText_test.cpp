// Stored routines called from SQL text: table functions in FROM follow
// each execution's parameters, a called procedure logs into the calling
// request, and built-in functions take a bare NULL argument.
#include <algorithm>

#include "zksqlProbeTablesFixture.h"

namespace {

using Ids = std::vector<int32_t>;

class SqlRoutineCallsTextTest : public SqlProbeTablesTest {
 protected:
  // Runs `statement` with the Int32 parameters (nullopt: NULL); the `field`
  // column of its rows, sorted.
  Ids RunWith(TzkServerObjectPtr<TzkAbstractStatement>& statement, const std::vector<std::optional<int32_t>>& values,
              const char* field = "ID") {
    TzkSqlParamList params;
    for (const auto& value : values) params.push_back(IntParam(1, value));
    TzkMemoryStream ignored;
    EXPECT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    if (!cursor) return {};
    Ids ids = ColumnOf(*cursor, field);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The reply of a request that must succeed, as text.
  std::string ReplyOf(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << text << ": " << Parked();
    return Narrowed(Bytes(reply));
  }
};

// One prepared statement run with changing parameters: each run's rows are
// the function's rows for that run's argument, in every place a table
// function may stand.
TEST_F(SqlRoutineCallsTextTest, ATableFunctionFollowsEachExecutionsParameters) {
  ASSERT_EQ("", Failure("CREATE FUNCTION FP (X INT) RETURNS TABLE READS SQL DATA RETURN SELECT ID FROM T WHERE A = X"));
  const std::pair<const char*, const char*> queries[] = {
      {"SELECT * FROM TABLE(FP(?)) AS f", "ID"},
      {"SELECT f.ID FROM TABLE(FP(?)) AS f WHERE f.ID > 0", "ID"},
      {"SELECT C1 FROM TABLE(FP(?)) AS f (C1)", "C1"},
      {"SELECT T.ID FROM T, TABLE(FP(?)) AS f WHERE T.ID = f.ID", "ID"},
      {"SELECT ID FROM T WHERE ID IN (SELECT ID FROM TABLE(FP(?)) AS g)", "ID"},
      {"SELECT ID FROM (SELECT * FROM TABLE(FP(?)) AS f) AS d", "ID"},
  };
  const std::pair<std::optional<int32_t>, Ids> runs[] = {
      {10, {1, 4}}, {20, {2}}, {10, {1, 4}}, {99, {}}, {std::nullopt, {}}, {30, {5}},
  };
  for (const auto& [query, field] : queries) {
    SCOPED_TRACE(query);
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, query, &error)) << Parked();
    for (const auto& [x, expected] : runs) EXPECT_EQ(expected, RunWith(statement, {x}, field)) << (x ? *x : -1);
  }
  // Two calls of one function with their own parameters.
  auto both = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, both->Prepare(0, "SELECT a.ID FROM TABLE(FP(?)) AS a, TABLE(FP(?)) AS b WHERE a.ID < b.ID", &error))
      << Parked();
  EXPECT_EQ((Ids{1, 4}), RunWith(both, {10, 30}));
  EXPECT_EQ((Ids{1}), RunWith(both, {10, 10}));
  EXPECT_EQ((Ids{2}), RunWith(both, {20, 30}));
}

// A select list of plain columns beside items that hold an aggregate in a
// routine call's argument or a sub-query aggregating the outer rows: those
// items make the query one group (one row), wherever they stand among the
// plain columns; a list of plain columns and routine calls without
// aggregates reads every row.
TEST_F(SqlRoutineCallsTextTest, AggregatesInsideCallsAndSubqueriesBesidePlainColumns) {
  ASSERT_EQ("", Failure("CREATE FUNCTION TWICE (X INT) RETURNS INT RETURN X * 2"));
  const std::pair<const char*, Ids> cases[] = {
      {"SELECT TWICE(SUM(A)) AS R FROM T", {140}},
      {"SELECT COUNT(*) AS C, TWICE(MAX(A)) AS R FROM T", {60}},
      {"SELECT A, TWICE(COUNT(*)) AS R FROM T GROUP BY A", {2, 2, 2, 4}},
      {"SELECT (SELECT SUM(T.A) FROM ONE) AS R FROM T", {70}},
      {"SELECT A, (SELECT COUNT(T.ID) FROM ONE) AS R, A AS B FROM T GROUP BY A", {1, 1, 1, 2}},
      {"SELECT TWICE(ID) AS R FROM T", {2, 4, 6, 8, 10}},
      {"SELECT ID AS R, A, TWICE(A) AS X FROM T", {1, 2, 3, 4, 5}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, query, &error)) << Parked();
    EXPECT_EQ(expected, RunWith(statement, {}, "R"));
  }
}

// LOGMESSAGE in a called procedure (a single statement or a compound body,
// and one procedure calling another) writes into the calling request's log.
TEST_F(SqlRoutineCallsTextTest, ACalledProcedureLogsIntoTheCallingRequest) {
  for (const char* text : {"CREATE PROCEDURE PLH () LOGMESSAGE('one', 1)",
                           "CREATE PROCEDURE PLB () BEGIN LOGMESSAGE('two', 2); LOGMESSAGE('three', NULL); END",
                           "CREATE PROCEDURE PLN () BEGIN CALL PLH(); LOGMESSAGE('four'); END"})
    ASSERT_EQ("", Failure(text)) << text;
  struct TCase {
    const char* call;
    std::vector<const char*> lines;
  };
  const TCase cases[] = {
      {"CALL PLH()", {"one, 1"}},
      {"CALL PLB()", {"two, 2", "three, <null>"}},
      {"CALL PLN()", {"one, 1", "four"}},
  };
  for (const TCase& c : cases) {
    const std::string log = ReplyOf(std::string("#L +\n") + c.call);
    size_t at = 0;
    for (const char* line : c.lines) {
      at = log.find(line, at);
      EXPECT_NE(std::string::npos, at) << c.call << " lacks " << line << " in " << log;
      if (at == std::string::npos) break;
    }
    // Without #L nothing is logged.
    EXPECT_EQ(std::string::npos, ReplyOf(c.call).find(c.lines[0])) << c.call;
  }
}

// TOSTRING shows NULL as "<null>", whether the NULL is written as a literal
// or comes from a column or parameter.
TEST_F(SqlRoutineCallsTextTest, ToStringOfNull) {
  EXPECT_EQ((std::vector<std::string>{"<null>"}), QueryRows("SELECT TOSTRING(NULL) FROM ONE"));
  EXPECT_EQ((std::vector<std::string>{"<null>|1"}), QueryRows("SELECT TOSTRING(NULL), TOSTRING(I) FROM ONE"));
  EXPECT_EQ((std::vector<std::string>{"<null>"}), QueryRows("SELECT TOSTRING(A) FROM T WHERE ID = 3"));
  EXPECT_EQ((std::vector<std::string>{"1"}), QueryRows("SELECT I FROM ONE WHERE TOSTRING(NULL) = '<null>'"));
  EXPECT_EQ((std::vector<std::string>{"<n"}), QueryRows("SELECT TOSTRINGLEN(NULL, 2) FROM ONE"));
}

}  // namespace
