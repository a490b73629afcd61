// Routines from SQL text through the engine: RETURNS TABLE functions in
// FROM items and as query primaries (a result per execution), RETURN with
// a query, a stored procedure prepared by name (language 1) with its
// output slots read back, and variables DECLAREd in a request.
#include <algorithm>
#include <optional>
#include <utility>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlRoutineTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE T (ID INTEGER, V INTEGER)", &message_)) << message_;
    ASSERT_EQ(0, Run("INSERT INTO T VALUES (1, 10), (2, 20), (3, 30), (4, 40)", &message_)) << message_;
    ASSERT_EQ(0, Run("CREATE FUNCTION above (x INT) RETURNS TABLE READS SQL DATA "
                     "RETURN SELECT ID FROM T WHERE ID > x", &message_)) << message_;
    ASSERT_EQ(0, Run("CREATE FUNCTION twice (x INT) RETURNS INT RETURN x * 2", &message_)) << message_;
  }
  // The `field` column of what `text` returns, sorted (no query here
  // orders its rows).
  std::vector<int32_t> Rows(const std::string& text, const char* field = "ID") {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message_, 0, &cursor)) << text << ": " << message_;
    if (!cursor) return {};
    return Sorted(ColumnOf(*cursor, field));
  }
  static std::vector<int32_t> Sorted(std::vector<int32_t> values) {
    std::sort(values.begin(), values.end());
    return values;
  }
  // The message `text` fails with (empty when it runs).
  std::string Failure(const std::string& text) {
    std::string message;
    return Run(text, &message) == 0 ? std::string() : message;
  }
  static int32_t IntOf(const TzkSqlParamDesc& param) {
    EXPECT_EQ(4u, param.value.size());
    return param.value.size() == 4 ? Int32At(param.value, 0) : -999;
  }
  std::string message_;
};

using Ids = std::vector<int32_t>;

TEST_F(SqlRoutineTextTest, TableFunctionsServeFromItems) {
  ASSERT_EQ(0, Run("CREATE FUNCTION upto (x INT) RETURNS TABLE READS SQL DATA BEGIN "
                   "IF x > 2 THEN RETURN SELECT ID FROM T WHERE ID <= x; ELSE RETURN SELECT ID FROM T WHERE ID = 1; "
                   "END IF; END", &message_)) << message_;
  EXPECT_EQ((Ids{3, 4}), Rows("SELECT * FROM TABLE(above(2)) AS a"));
  EXPECT_EQ((Ids{3}), Rows("SELECT ID FROM TABLE(above(1)) a WHERE ID < 4 AND ID > 2"));
  // A body's RETURN query, whichever branch returns (no ORDER BY: the
  // access path chooses the order).
  Ids upto = Rows("SELECT * FROM TABLE(upto(3)) u");
  std::sort(upto.begin(), upto.end());
  EXPECT_EQ((Ids{1, 2, 3}), upto);
  EXPECT_EQ((Ids{1}), Rows("SELECT * FROM TABLE(upto(0)) u"));
  // Two items (each its own result entry), column aliases, a sub-query.
  EXPECT_EQ((Ids{3, 4}), Rows("SELECT c1 AS ID FROM TABLE(above(2)) AS y (c1), TABLE(above(3)) AS z"));
  EXPECT_EQ((Ids{4, 4}), Rows("SELECT z.ID FROM TABLE(above(2)) AS y, TABLE(above(3)) AS z"));
  EXPECT_EQ((Ids{3, 4}), Rows("SELECT ID FROM T WHERE ID IN (SELECT ID FROM TABLE(above(2)) u)"));

  EXPECT_NE(std::string::npos,
            Failure("SELECT * FROM TABLE(above(2)) AS y, TABLE(above(3)) AS y").find("Ambiguous table reference:y"));
  EXPECT_NE(std::string::npos, Failure("SELECT * FROM TABLE(nofunc(1)) x").find("Function \"nofunc\" not found"));
  // A scalar function, stored or built in, has no rows.
  EXPECT_NE(std::string::npos, Failure("SELECT * FROM TABLE(twice(1)) x").find("Invalid function call"));
  EXPECT_NE(std::string::npos, Failure("SELECT * FROM TABLE(UPPER('a')) x").find("The routine does not return a table"));
}

// A table function reading itself stops at the nesting limit, whatever
// the form of the call.
TEST_F(SqlRoutineTextTest, ATableFunctionReadingItselfStopsAtTheNestingLimit) {
  ASSERT_EQ(0, Run("CREATE FUNCTION rec (x INT) RETURNS TABLE READS SQL DATA "
                   "RETURN SELECT * FROM TABLE(rec(x + 1)) r", &message_)) << message_;
  const std::string limit = "Maximum nesting depth of routines and views (64) exceeded";
  EXPECT_NE(std::string::npos, Failure("SELECT * FROM TABLE(rec(1)) a").find(limit));
  EXPECT_NE(std::string::npos, Failure("TABLE(rec(1))").find(limit));
  // The thread's depth is back at 0: a plain call runs.
  EXPECT_EQ((Ids{4}), Rows("TABLE(above(3))"));
}

TEST_F(SqlRoutineTextTest, RoutineCallPrimaryReadsEachExecutionsRows) {
  EXPECT_EQ((Ids{4}), Rows("TABLE(above(3))"));
  // Prepared once, run with another parameter: the rows of that run.
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "TABLE(above(?))", &error)) << Parked();
  for (const auto& [x, expected] : {std::pair{3, Ids{4}}, std::pair{1, Ids{2, 3, 4}}, std::pair{4, Ids{}}}) {
    TzkSqlParamList params{IntParam(1, x)};
    TzkMemoryStream ignored;
    ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(expected, Sorted(ColumnOf(*cursor, "ID"))) << x;
  }
  const std::string refused = "Only functions returning cursors may be called this way";
  EXPECT_NE(std::string::npos, Failure("TABLE(twice(1))").find(refused));
  EXPECT_NE(std::string::npos, Failure("TABLE(UPPER('a'))").find(refused));
  // The refused call leaves the built-in as it was.
  EXPECT_EQ((Ids{1}), Rows("SELECT ID FROM T WHERE UPPER('a') = 'A' AND ID = 1"));
}

TEST_F(SqlRoutineTextTest, AStoredProcedurePreparedByNameReadsBackItsOutputSlots) {
  ASSERT_EQ(0, Run("CREATE PROCEDURE q (IN x INT, OUT y INT, INOUT z INT) BEGIN DECLARE w INT DEFAULT 100; "
                   "SET y = x * 2 + w; SET z = z + 1; END", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE PROCEDURE r (IN x INT) READS SQL DATA SELECT ID FROM T WHERE ID >= x", &message_))
      << message_;
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(1, "q", &error)) << Parked();
  for (int32_t run : {0, 1}) {
    TzkSqlParamList params{IntParam(1, 7 + run), IntParam(2, std::nullopt), IntParam(3, 5)};
    TzkMemoryStream ignored;
    ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    EXPECT_FALSE(cursor);
    params[0].value = {9, 9, 9, 9};
    ASSERT_EQ(0, statement->GetParams(params, nullptr)) << Parked();
    EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 9}), params[0].value);  // input entries stay
    EXPECT_EQ(114 + 2 * run, IntOf(params[1]));
    EXPECT_EQ(6, IntOf(params[2]));
  }
  // An entry past the procedure's slots fails as one past a request's.
  TzkSqlParamList four{IntParam(1, 1), IntParam(1, 1), IntParam(1, 1), IntParam(1, 1)};
  TzkMemoryStream ignored;
  EXPECT_NE(0, statement->SetParams(four, &ignored));
  EXPECT_NE(std::string::npos, Parked().find("List index out of bounds (3)"));

  // A procedure's final SELECT is the result set.
  ASSERT_EQ(0, statement->Prepare(1, "r", &error)) << Parked();
  TzkSqlParamList params{IntParam(1, 3)};
  ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  ASSERT_TRUE(cursor);
  EXPECT_EQ((Ids{3, 4}), Sorted(ColumnOf(*cursor, "ID")));

  // A missing name, and a function's name.
  TzkMemoryStream missing;
  EXPECT_NE(0, statement->Prepare(1, "nosuch", &missing));
  EXPECT_NE(std::string::npos, Parked().find("A stored procedure with the name nosuch does not exist"));
  TzkServerObjectPtr<TzkAbstractCursor> none;
  EXPECT_EQ(10756, statement->Exec(none, 0, &reply));
  TzkMemoryStream function;
  EXPECT_NE(0, statement->Prepare(1, "twice", &function));
  EXPECT_NE(std::string::npos, Parked().find("Invalid class typecast"));
}

// Named parameters reach the server statement as written: each ":name" is a
// parameter of its own, matched by position like "?" (the entries' names
// are not looked at; a name twice takes two entries).
TEST_F(SqlRoutineTextTest, NamedParametersAreMatchedByPosition) {
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT ID FROM T WHERE ID >= :low AND V < ? AND ID <> :low", &error))
      << Parked();
  TzkSqlParamList params{IntParam(1, 2), IntParam(1, 40), IntParam(1, 3)};
  params[0].name = "other";
  TzkMemoryStream ignored;
  ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  ASSERT_TRUE(cursor);
  EXPECT_EQ((Ids{2}), Sorted(ColumnOf(*cursor, "ID")));
  ASSERT_EQ(0, Run("CREATE TABLE N (A INTEGER, B INTEGER)", &message_)) << message_;
  auto insert = NewStatement();
  ASSERT_EQ(0, insert->Prepare(0, "INSERT INTO N VALUES (:a, twice(:a))", &error)) << Parked();
  TzkSqlParamList values{IntParam(1, 5), IntParam(1, 6)};
  ASSERT_EQ(0, insert->SetParams(values, &ignored)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> none;
  ASSERT_EQ(0, insert->Exec(none, 0, &reply)) << Parked();
  EXPECT_EQ((Ids{5}), Column("N", "A"));
  EXPECT_EQ((Ids{12}), Column("N", "B"));
}

// The checks a call of a stored routine meets where it is resolved, with
// its message; then values through a function of each result kind.
TEST_F(SqlRoutineTextTest, CallChecksOfStoredRoutines) {
  ASSERT_EQ(0, Run("CREATE PROCEDURE P () BEGIN DECLARE z INT; END", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE FUNCTION m (x INT) RETURNS INT MODIFIES SQL DATA RETURN x", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE FUNCTION d (x DATE) RETURNS INT RETURN 1", &message_)) << message_;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT P() AS X FROM T", "Stored procedures can not be called this way"},
      {"SELECT m(ID) AS X FROM T", "Functions that modify data may not be called in this context:m"},
      {"SELECT above(1) AS X FROM T", "Functions that return a table as result may not be called in this context:above"},
      {"SELECT ID FROM T WHERE twice(1, 2) = 2", "Incorrect number of arguments between declaration and use:twice"},
      {"SELECT ID FROM T WHERE twice = 2", "Incorrect number of arguments between declaration and use:twice"},
      {"SELECT ID FROM T WHERE d(ID) = 1", "Type mismatch between formal and actual argument"},
      {"SELECT ID FROM T WHERE nofunc(ID) = 1", "Unknown function:nofunc"},
      {"SELECT ID FROM T WHERE \"twice\"(ID) = 1", "Unknown function:twice at line 1, pos 24"},
      {"DECLARE twice INT; SELECT ID FROM T WHERE twice(ID) = 1", "Unexpected argument:"},
  };
  for (const auto& c : cases) EXPECT_NE(std::string::npos, Failure(c.text).find(c.message)) << c.text << ": " << Failure(c.text);
  // A date argument passes; the variable of a routine's name reads as the
  // variable.
  EXPECT_EQ((Ids{1, 2, 3, 4}), Rows("SELECT ID FROM T WHERE d(DATE '2020-01-02') = 1"));
  EXPECT_EQ((Ids{2}), Rows("DECLARE twice INT DEFAULT 2; SELECT ID FROM T WHERE ID = twice"));
  EXPECT_EQ((Ids{20, 40, 60, 80}), Rows("SELECT twice(V) AS X FROM T", "X"));
}

TEST_F(SqlRoutineTextTest, RequestVariablesStartFromTheirDefaultsInEachExecution) {
  const std::string text = "DECLARE n INT DEFAULT 1; SET n = n + 1; SELECT ID FROM T WHERE ID = n";
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, text, &error)) << Parked();
  for (int run = 0; run < 2; ++run) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    ASSERT_TRUE(cursor);
    EXPECT_EQ((Ids{2}), ColumnOf(*cursor, "ID")) << run;
  }
  // Read before its DECLARE: a variable is request-wide.
  EXPECT_EQ((Ids{3}), Rows("SET k = 3; SELECT ID FROM T WHERE ID = k; DECLARE k INT"));
  // The word declares in any letter case.
  EXPECT_EQ((Ids{4}), Rows("declare m INT DEFAULT 4; SELECT ID FROM T WHERE ID = m"));
  EXPECT_EQ((Ids{1}), Rows("DeClArE m INT DEFAULT 1; SELECT ID FROM T WHERE ID = m"));
}

}  // namespace

namespace {

// A bare name is a routine only when it names no column: columns that share
// their names with a procedure, a stored function of one parameter and a
// built-in read as columns, in a query and in a CHECK; the same names
// written with arguments call the routine, never read the column.
TEST_F(SqlRoutineTextTest, AColumnSharingARoutinesNameReadsAsTheColumn) {
  ASSERT_EQ(0, Run("CREATE PROCEDURE P () BEGIN DECLARE z INT; END", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE TABLE S (P INTEGER, TWICE INTEGER, ABS INTEGER, CHECK (TWICE > P))", &message_))
      << message_;
  ASSERT_EQ(0, Run("INSERT INTO S VALUES (1, 2, 3)", &message_)) << message_;
  EXPECT_EQ((Ids{1}), Rows("SELECT P FROM S", "P"));
  // A call is a call even where a column has the routine's name.
  EXPECT_EQ((Ids{4}), Rows("SELECT twice(TWICE) AS X FROM S WHERE ABS = 3 AND ABS(-3) = ABS", "X"));
  EXPECT_EQ((Ids{6}), Rows("SELECT twice(ABS) AS X FROM S WHERE ABS(-7) = 7", "X"));
  EXPECT_EQ((Ids{3}), Rows("SELECT ABS FROM S WHERE twice(P) = TWICE", "ABS"));
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO S VALUES (5, 4, 0)", &message_));
  // Without a column of the name the routine's own checks still answer.
  EXPECT_NE(std::string::npos, Failure("SELECT P FROM T").find("Stored procedures can not be called this way"));
  EXPECT_NE(std::string::npos,
            Failure("SELECT twice FROM T").find("Incorrect number of arguments between declaration and use:twice"));
}

}  // namespace

// A query under a SET statement in a routine is answered again at each
// use: a function called per row reads the rows its argument selects.
TEST_F(SqlRoutineTextTest, AQueryUnderSetAnswersEachCall) {
  ASSERT_EQ(0, Run("CREATE FUNCTION vof (x INT) RETURNS INT READS SQL DATA BEGIN DECLARE r INT; "
                   "SET r = (SELECT V FROM T WHERE ID = x); RETURN r; END", &message_)) << message_;
  EXPECT_EQ((Ids{10, 20, 30, 40}), Rows("SELECT vof(ID) AS R FROM T", "R"));
  ASSERT_EQ(0, Run("CREATE FUNCTION cnt (x INT) RETURNS INT READS SQL DATA BEGIN DECLARE r INT; "
                   "SET r = (SELECT COUNT(*) FROM T WHERE V > x); RETURN r; END", &message_)) << message_;
  EXPECT_EQ((Ids{0, 1, 2, 3}), Rows("SELECT cnt(V) AS R FROM T", "R"));
}
