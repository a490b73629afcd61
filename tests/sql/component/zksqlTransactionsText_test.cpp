// Explicit transactions across requests: a transaction that one request
// starts belongs to the database, not to the statement that ran it, so a
// later COMMIT or ROLLBACK from any statement of that database ends it,
// whichever statements were freed in between.
#include <array>

#include "zksqlDatabaseProxy.h"
#include "zksqlProbeTablesFixture.h"

namespace {

class SqlTransactionTextTest : public SqlProbeTablesTest {
 protected:
  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Database(), sql_->GetLocaleId(), sql_->GetDictionaryMode()); }
  // Closes the session and opens a fresh one on the same folder.
  void Reopen() {
    database_.reset();
    session_.reset();
    Open();
  }
};

// A SELECT outside a user transaction reads through a snapshot of its own;
// ending it is no commit: no journal, no block written. A statement that
// changes a table commits as ever, and so does a user transaction.
TEST_F(SqlTransactionTextTest, ASelectOutsideATransactionEndsWithoutCommitWork) {
  TzkBufferManager& manager = *engine_->BufferManager();
  struct TCase {
    const char* Text;
    bool ReadOnly;
  };
  for (const TCase& c : {TCase{"SELECT A FROM T WHERE ID = 3", true}, TCase{"SELECT COUNT(*), MAX(A) FROM T", true},
                         TCase{"SELECT T.ID, U.V FROM T JOIN U ON U.K = T.ID ORDER BY 1, 2", true},
                         TCase{"INSERT INTO T2 VALUES (7)", false}, TCase{"UPDATE T2 SET X = X + 1", false}}) {
    SCOPED_TRACE(c.Text);
    const int64_t readOnly = manager.CacheOnlyCommitCount();
    const uint64_t written = manager.BlocksWritten();
    ASSERT_EQ("", Failure(c.Text));
    EXPECT_FALSE(EngineTransactionOpen());
    if (c.ReadOnly) {
      EXPECT_GT(manager.CacheOnlyCommitCount(), readOnly);
      EXPECT_EQ(manager.BlocksWritten(), written);
    } else {
      EXPECT_GT(manager.BlocksWritten(), written);
    }
  }
  EXPECT_EQ(std::vector<int32_t>{8}, Column("T2", "X"));
}

// One statement per request, each freed as soon as it has run: the write
// of the middle request is kept by COMMIT and undone by ROLLBACK.
TEST_F(SqlTransactionTextTest, ATransactionOutlivesTheStatementThatStartedIt) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
    ASSERT_EQ("", Failure("START TRANSACTION"));
    ASSERT_EQ("", Failure("INSERT INTO T2 VALUES (1)"));
    EXPECT_TRUE(EngineTransactionOpen());
    // DDL waits for the end of the transaction.
    EXPECT_NE(std::string::npos, Failure("CREATE TABLE K (A INTEGER)").find("DDL statements cannot execute while a "
                                                                          "transaction is active"));
    EXPECT_EQ("", Failure(commit ? "COMMIT" : "ROLLBACK WORK"));
    EXPECT_FALSE(EngineTransactionOpen());
    EXPECT_NE(std::string::npos, Failure("COMMIT").find("No explicit transaction is currently in progress"));
    EXPECT_EQ("", Failure("CREATE TABLE K (A INTEGER)"));
    EXPECT_EQ("", Failure("DROP TABLE K"));
    Reopen();
    EXPECT_EQ(commit ? std::vector<int32_t>{1} : std::vector<int32_t>{}, Column("T2", "X"));
    ASSERT_EQ("", Failure("DELETE FROM T2"));
  }
}

// Statements held across the requests (prepared once, run in any order)
// end the transaction as well, and freeing the one that started it does
// not end it.
TEST_F(SqlTransactionTextTest, AnyStatementOfTheDatabaseEndsTheTransaction) {
  auto start = NewStatement();
  auto insert = NewStatement();
  auto commit = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, start->Prepare(0, "START TRANSACTION", &error)) << Parked();
  ASSERT_EQ(0, insert->Prepare(0, "INSERT INTO T2 VALUES (7)", &error)) << Parked();
  ASSERT_EQ(0, commit->Prepare(0, "COMMIT", &error)) << Parked();
  const auto exec = [](TzkServerObjectPtr<TzkAbstractStatement>& statement) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    return statement->Exec(cursor, 0, &reply);
  };
  ASSERT_EQ(0, exec(start)) << Parked();
  ASSERT_EQ(0, exec(insert)) << Parked();
  start.reset();
  insert.reset();
  EXPECT_TRUE(EngineTransactionOpen());
  EXPECT_TRUE(Proxy().InExplicitTransaction());
  ASSERT_EQ(0, exec(commit)) << Parked();
  EXPECT_FALSE(EngineTransactionOpen());
  commit.reset();
  Reopen();
  EXPECT_EQ((std::vector<int32_t>{7}), Column("T2", "X"));
}

// Every order of requests (succeeding, failing at execution, DDL, the
// three transaction statements, on fresh statements freed at once or on a
// held one freed at any point) keeps the explicit-transaction state and
// the engine's transaction together: when the database has a transaction
// open, COMMIT and ROLLBACK are accepted and end it; when it has none,
// nothing is left to end.
TEST_F(SqlTransactionTextTest, NoOrderOfRequestsLeavesATransactionNothingCanEnd) {
  const std::array<const char*, 7> requests = {
      "START TRANSACTION",
      "INSERT INTO T2 VALUES (1)",
      "COMMIT",
      "ROLLBACK",
      "START TRANSACTION; INSERT INTO T2 VALUES (2)",
      // Fails while it runs (column count), after the request began.
      "INSERT INTO T2 SELECT ID, A FROM T",
      "CREATE TABLE K (A INTEGER); DROP TABLE K",
  };
  TzkServerObjectPtr<TzkAbstractStatement> held;
  const auto check = [&](const std::string& step) {
    ASSERT_EQ(EngineTransactionOpen(), Proxy().InExplicitTransaction()) << step;
  };
  // Runs request `r` on a fresh statement (freed at once) or on the held
  // one.
  const auto run = [&](size_t r, bool onHeld) {
    if (!onHeld) {
      (void)Run(requests[r]);
    } else {
      auto& statement = held;
      if (!statement) statement = NewStatement();
      TzkMemoryStream error;
      if (statement->Prepare(0, requests[r], &error) == 0) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor;
        TzkMemoryStream reply;
        (void)statement->Exec(cursor, 0, &reply);
      }
    }
  };
  const size_t kinds = requests.size() * 2;
  // Every ordered pair of (request, statement) in turn...
  for (size_t a = 0; a < kinds; ++a) {
    for (size_t b = 0; b < kinds; ++b) {
      run(a / 2, a % 2 == 1);
      check(std::string(requests[a / 2]) + " then ...");
      run(b / 2, b % 2 == 1);
      check(std::string(requests[a / 2]) + " then " + requests[b / 2]);
      // ...with the held statement freed now and then.
      if ((a + b) % 3 == 0) held.reset();
      check("after freeing the held statement");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  held.reset();
  check("after freeing every statement");
  if (EngineTransactionOpen()) {
    EXPECT_EQ("", Failure("ROLLBACK"));
  }
  EXPECT_FALSE(EngineTransactionOpen());
  EXPECT_EQ("", Failure("CREATE TABLE K2 (A INTEGER)"));
}

}  // namespace
