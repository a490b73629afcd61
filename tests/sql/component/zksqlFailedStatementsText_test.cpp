// Data changes that fail while they run over a sorted, grouped or indexed
// source: the failure reaches the caller with its message, nothing of the
// statement stays in the tables, and freeing the statement afterwards (at
// once, or after it was run again) releases the source's result tables and
// cursors in an order the engine accepts.
#include "zksqlProbeTablesFixture.h"

namespace {

class SqlFailedStatementsTextTest : public SqlProbeTablesTest {
 protected:
  void SetUp() override {
    SqlProbeTablesTest::SetUp();
    ASSERT_EQ("", Failure("CREATE TABLE P (X INTEGER PRIMARY KEY)"));
  }
  // T, U, T2 and P as text, to see that a failure changed nothing.
  std::string Contents() {
    std::string text;
    for (const char* query : {"SELECT * FROM T ORDER BY ID", "SELECT * FROM U ORDER BY K, V", "SELECT * FROM T2",
                              "SELECT * FROM P ORDER BY X"}) {
      for (const std::string& row : QueryRows(query)) text += row + ";";
      text += "\n";
    }
    return text;
  }
};

TEST_F(SqlFailedStatementsTextTest, FreeingAStatementAfterAFailureReleasesItsSource) {
  struct TCase {
    const char* text;
    const char* message;  // a part of it
  };
  const TCase cases[] = {
      // INSERT ... query: the count check, a conversion and a key violation
      // after some rows, over sorted, grouped, distinct and indexed sources.
      {"INSERT INTO T2 SELECT ID, A FROM T ORDER BY A", "column count does not match"},
      {"INSERT INTO T2 SELECT ID, A FROM T ORDER BY ID DESC", "column count does not match"},
      {"INSERT INTO T2 SELECT DISTINCT A, ID FROM T ORDER BY A", "column count does not match"},
      {"INSERT INTO T2 SELECT A, COUNT(*) FROM T GROUP BY A ORDER BY 2", "column count does not match"},
      {"INSERT INTO T2 SELECT TOP 2 ID, A FROM T ORDER BY A DESC", "column count does not match"},
      {"INSERT INTO P SELECT A FROM T WHERE A IS NOT NULL ORDER BY A", "Key violation"},
      {"INSERT INTO P SELECT A FROM T WHERE A IS NOT NULL ORDER BY A DESC", "Key violation"},
      {"INSERT INTO P SELECT K FROM U WHERE K IS NOT NULL ORDER BY K", "Key violation"},
      {"INSERT INTO P SELECT ID FROM T WHERE ID > 0 UNION ALL SELECT ID FROM T ORDER BY 1", "Key violation"},
      {"INSERT INTO P SELECT K FROM U WHERE K IN (SELECT ID FROM T) ORDER BY K", "Key violation"},
      // UPDATE and DELETE: a key violation along the primary index, a
      // scalar sub-query of more than one row, sorted sub-query sources.
      {"UPDATE T SET ID = 1 WHERE ID > 1", "Key violation"},
      {"UPDATE T SET ID = ID + 1 WHERE ID >= 1", "Key violation"},
      {"UPDATE T SET A = (SELECT K FROM U WHERE K IS NOT NULL) WHERE ID = 2", "Scalar sub-query expected"},
      {"UPDATE T SET A = (SELECT TOP 2 K FROM U ORDER BY K DESC) WHERE ID > 2", "Scalar sub-query expected"},
      {"DELETE FROM T WHERE ID = (SELECT K FROM U WHERE K IS NOT NULL)", "Scalar sub-query expected"},
      {"DELETE FROM T WHERE ID = (SELECT DISTINCT K FROM U WHERE K > 0)", "Scalar sub-query expected"},
  };
  const std::string before = Contents();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    // One statement per run, freed at once...
    std::string message;
    EXPECT_NE(0, Run(c.text, &message));
    EXPECT_NE(std::string::npos, message.find(c.message)) << message;
    // ...and one prepared once, run twice, then freed.
    auto statement = NewStatement();
    TzkMemoryStream error;
    if (statement->Prepare(0, c.text, &error) == 0) {
      for (int run = 0; run < 2; ++run) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor;
        TzkMemoryStream reply;
        EXPECT_NE(0, statement->Exec(cursor, 0, &reply)) << "run " << run;
      }
    }
    statement.reset();
    EXPECT_EQ(before, Contents());
    // The same inside an explicit transaction, which the failure ends or
    // leaves for ROLLBACK.
    ASSERT_EQ("", Failure("START TRANSACTION"));
    EXPECT_NE(0, Run(c.text));
    if (EngineTransactionOpen()) {
      EXPECT_EQ("", Failure("ROLLBACK"));
    }
    EXPECT_FALSE(EngineTransactionOpen());
    EXPECT_EQ(before, Contents());
  }
}

// A rollback takes back the sort index that a query added to its result
// table inside the transaction; the statement still holding that result
// is freed without harm, and a new execution sorts again.
TEST_F(SqlFailedStatementsTextTest, ARolledBackSortIndexLeavesItsResultFreeable) {
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    ASSERT_EQ("", Failure("START TRANSACTION"));
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, "SELECT ID, A FROM T WHERE A IS NOT NULL ORDER BY A DESC, ID", &error))
        << Parked();
    const auto run = [&] {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream reply;
      EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
      return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
    };
    EXPECT_EQ((std::vector<std::string>{"5|30", "2|20", "1|10", "4|10"}), run());
    EXPECT_EQ("", Failure(end));
    EXPECT_EQ((std::vector<std::string>{"5|30", "2|20", "1|10", "4|10"}), run());
    statement.reset();
  }
}

}  // namespace

namespace {

// A column reference that raises while its type is resolved (the WHERE's
// or HAVING's type check) names its position in the text: the lookup that
// raised is made again with it.
TEST_F(SqlFailedStatementsTextTest, ColumnErrorsOfTheTypeCheckNameTheirPosition) {
  struct TCase {
    const char* text;
    const char* message;
  };
  const TCase cases[] = {
      {"SELECT J1.ID FROM J1, J2 WHERE K = 1", "Ambiguous column reference:\"K\" - member of J2 and J1  at line 1, pos 32"},
      {"SELECT K FROM U GROUP BY K HAVING EXISTS (SELECT X FROM N3 WHERE X = U.V)",
       "Unable to resolve the identifier \"U\".\"V\" at line 1, pos 72"},
      {"SELECT ID FROM T\r\nWHERE NOPE = 1", "Unable to resolve the identifier \"NOPE\" at line 2, pos 7"},
  };
  for (const TCase& c : cases) {
    const std::string message = Failure(c.text);
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.text << ": " << message;
  }
  // The same columns resolved without a fault answer.
  EXPECT_EQ(QueryRows("SELECT J1.ID FROM J1, J2 WHERE J2.K = 1"), (std::vector<std::string>{"10", "20"}));
}

}  // namespace
