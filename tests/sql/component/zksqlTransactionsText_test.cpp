// Explicit transactions across requests: a transaction that one request
// starts belongs to the database, not to the statement that ran it, so a
// later COMMIT or ROLLBACK from any statement of that database ends it,
// whichever statements were freed in between.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "zksqlDatabaseProxy.h"
#include "zksrBufferManager.h"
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
  // A request of a second session on the same folder: its code (the rows
  // of its result in `rows`, when given).
  TzkErrorCode Other(const std::string& text, std::vector<std::string>* rows = nullptr) {
    if (!other_) {
      TzkServerObjectPtr<TzkAbstractSession> session;
      EXPECT_EQ(0, engine_->OpenSessionEx(session, "other", 20706, 0, "", ""));
      otherSession_.reset(static_cast<TzkServerSession*>(session.release()));
      EXPECT_EQ(0, otherSession_->OpenDatabase(other_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                               folder_.string()));
    }
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    EXPECT_EQ(0, other_->AllocStatement(statement, 0));
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (code == 0) code = statement->Exec(cursor, 0, &reply);
    if (rows) *rows = cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
    return code;
  }
  void TearDown() override {
    other_.reset();
    otherSession_.reset();
  }
  TzkServerObjectPtr<TzkServerSession> otherSession_;
  TzkServerObjectPtr<TzkAbstractDatabase> other_;
};

// A prepared SELECT run again and again outside a transaction reads what
// is committed when it runs: never the rows another session has written
// and not yet committed, always those it has committed (or rolled back:
// gone again); each run leaves no transaction behind, and the other
// session can write the table between runs (no lock stays).
TEST_F(SqlTransactionTextTest, ARepeatedSelectOutsideATransactionReadsWhatIsCommitted) {
  auto point = NewStatement();
  auto range = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, point->Prepare(0, "SELECT ID, A FROM T WHERE ID = ?", &error)) << Parked();
  ASSERT_EQ(0, range->Prepare(0, "SELECT ID FROM T WHERE ID >= ? AND ID < ?", &error)) << Parked();
  const auto rows = [&](TzkAbstractStatement& statement, std::vector<int32_t> values) {
    TzkSqlParamList params;
    for (int32_t value : values) params.push_back(IntParam(1, value));
    EXPECT_EQ(0, statement.SetParams(params, nullptr)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement.Exec(cursor, 0, &reply)) << Parked();
    EXPECT_FALSE(EngineTransactionOpen());
    std::string text;
    for (const std::string& row : cursor ? TextRowsOf(*cursor) : std::vector<std::string>{"no cursor"})
      text += row + ";";
    return text;
  };
  const auto check = [&](const std::string& step, const std::string& seven, const std::string& two,
                         const std::string& from5) {
    SCOPED_TRACE(step);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(seven, rows(*point, {7}));
      EXPECT_EQ(two, rows(*point, {2}));
      EXPECT_EQ(from5, rows(*range, {5, 100}));
    }
  };
  check("before", "", "2|20;", "5;");
  ASSERT_EQ(0, Other("START TRANSACTION")) << Parked();
  ASSERT_EQ(0, Other("INSERT INTO T VALUES (7, 70, 'n', 7)")) << Parked();
  ASSERT_EQ(0, Other("UPDATE T SET A = 21 WHERE ID = 2")) << Parked();
  std::vector<std::string> own;
  ASSERT_EQ(0, Other("SELECT ID, A FROM T WHERE ID = 7", &own)) << Parked();
  ASSERT_EQ(std::vector<std::string>{"7|70"}, own);
  check("uncommitted in the other session", "", "2|20;", "5;");
  ASSERT_EQ(0, Other("ROLLBACK")) << Parked();
  check("rolled back", "", "2|20;", "5;");
  ASSERT_EQ(0, Other("START TRANSACTION")) << Parked();
  ASSERT_EQ(0, Other("INSERT INTO T VALUES (7, 70, 'n', 7)")) << Parked();
  ASSERT_EQ(0, Other("UPDATE T SET A = 21 WHERE ID = 2")) << Parked();
  ASSERT_EQ(0, Other("COMMIT")) << Parked();
  check("committed", "7|70;", "2|21;", "5;7;");
  // Outside a transaction, the other session's writes commit at once.
  ASSERT_EQ(0, Other("DELETE FROM T WHERE ID = 7")) << Parked();
  ASSERT_EQ(0, Other("UPDATE T SET A = 22 WHERE ID = 2")) << Parked();
  check("written outside a transaction", "", "2|22;", "5;");
}

// A SELECT that writes (INTO a new table, outside any transaction)
// commits what it wrote: another session reads the rows, and the write
// stays after the session that made it is closed. A SELECT failing while
// it runs leaves no transaction open and no lock: the other session writes
// the tables it read, and a DDL statement runs next.
TEST_F(SqlTransactionTextTest, AWritingSelectCommitsAndAFailingOneLeavesNothingOpen) {
  ASSERT_EQ("", Failure("SELECT ID, A INTO TC FROM T WHERE ID > 3"));
  EXPECT_FALSE(EngineTransactionOpen());
  std::vector<std::string> rows;
  ASSERT_EQ(0, Other("SELECT ID, A FROM TC ORDER BY ID", &rows)) << Parked();
  EXPECT_EQ((std::vector<std::string>{"4|10", "5|30"}), rows);
  Reopen();
  EXPECT_EQ(std::vector<int32_t>({4, 5}), Column("TC", "ID"));

  for (const char* failing : {"SELECT ID / (A - 10) FROM T", "SELECT CAST(S AS INTEGER) FROM T WHERE ID = 1",
                              "SELECT ID, (SELECT K FROM U) FROM T"}) {
    SCOPED_TRACE(failing);
    EXPECT_NE("", Failure(failing));
    EXPECT_FALSE(EngineTransactionOpen());
    EXPECT_EQ(0, Other("UPDATE T SET D = D + 1 WHERE ID = 5")) << Parked();
    EXPECT_EQ(0, Other("INSERT INTO U VALUES (9, 'q')")) << Parked();
  }
  EXPECT_EQ("", Failure("CREATE TABLE AFTER_FAILURES (A INTEGER)"));
  EXPECT_EQ(std::vector<int32_t>({1, 1, 3, -1, 6, 9, 9, 9}), Column("U", "K"));
}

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

// Statements outside a transaction read through the session's kept view:
// the next one re-arms it (no snapshot registered) while nothing was
// committed meanwhile, and reads what a new snapshot reads after anything
// changed: another session's first uncommitted write (not seen) and its
// commit, a table the other session dropped and made again, the session's
// own write. A failing statement and a result cursor held across the next
// statements leave the view to serve; the held cursor keeps its rows. The
// session's end releases the view.
TEST_F(SqlTransactionTextTest, StatementsOutsideATransactionShareAViewWhileNothingChanges) {
  TzkBufferManager& manager = *engine_->BufferManager();
  ASSERT_EQ(0, Other("CREATE TABLE V (K INTEGER)")) << Parked();
  ASSERT_EQ(0, Other("INSERT INTO V VALUES (1)")) << Parked();
  auto point = NewStatement();
  auto exists = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, point->Prepare(0, "SELECT ID, A FROM T WHERE ID = ?", &error)) << Parked();
  ASSERT_EQ(0, exists->Prepare(0, "SELECT ID FROM T WHERE ID = ? AND EXISTS (SELECT K FROM U WHERE U.K = T.ID)",
                               &error))
      << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> held;
  const auto rows = [&](TzkAbstractStatement& statement, int32_t id, bool keep = false) {
    TzkSqlParamList params{IntParam(1, id)};
    EXPECT_EQ(0, statement.SetParams(params, nullptr)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement.Exec(cursor, 0, &reply)) << Parked();
    EXPECT_FALSE(EngineTransactionOpen());
    std::string text;
    for (const std::string& row : cursor ? TextRowsOf(*cursor) : std::vector<std::string>{"no cursor"})
      text += row + ";";
    if (keep) held = std::move(cursor);
    return text;
  };
  struct TStep {
    const char* What;
    std::function<void()> Between;
    bool Rearmed;  // the first snapshot after it re-arms the kept view
    const char* Two;
    const char* Three;  // ID 3 with a row of U
    const char* V;      // the rows of V
  };
  const auto other = [&](std::initializer_list<const char*> texts) {
    return [this, texts] {
      for (const char* text : texts) ASSERT_EQ(0, Other(text)) << text << ": " << Parked();
    };
  };
  const TStep steps[] = {
      {"nothing", [] {}, true, "2|20;", "3;", "1;"},
      {"a failing statement", [&] { EXPECT_NE("", Failure("SELECT ID / (A - 10) FROM T")); }, true, "2|20;", "3;",
       "1;"},
      {"another session's open transaction",
       other({"START TRANSACTION", "UPDATE T SET A = 21 WHERE ID = 2", "DELETE FROM U WHERE K = 3"}), false, "2|20;",
       "3;", "1;"},
      {"nothing under it", [] {}, true, "2|20;", "3;", "1;"},
      {"its commit", other({"COMMIT"}), false, "2|21;", "", "1;"},
      {"a write outside a transaction there", other({"INSERT INTO U VALUES (3, 'r')"}), false, "2|21;", "3;", "1;"},
      {"the table dropped and made again",
       other({"DROP TABLE V", "CREATE TABLE V (K INTEGER)", "INSERT INTO V VALUES (5)"}), false, "2|21;", "3;", "5;"},
      {"the session's own write", [&] { EXPECT_EQ("", Failure("UPDATE T SET A = 22 WHERE ID = 2")); }, false,
       "2|22;", "3;", "5;"},
      {"nothing again", [] {}, true, "2|22;", "3;", "5;"},
  };
  // The first executions; the point's result cursor is held to the end.
  ASSERT_EQ("2|20;", rows(*point, 2, true));
  ASSERT_EQ("3;", rows(*exists, 3));
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    step.Between();
    const uint64_t epoch = manager.SnapshotEpoch();
    EXPECT_EQ(step.Three, rows(*exists, 3));
    EXPECT_EQ(manager.SnapshotEpoch() == epoch, step.Rearmed);
    EXPECT_EQ(step.Two, rows(*point, 2));
    std::string text;
    for (const std::string& row : QueryRows("SELECT K FROM V")) text += row + ";";
    EXPECT_EQ(step.V, text);
    EXPECT_EQ("", Failure("SELECT K FROM V WHERE K > 0"));
    // Nothing changed after the step's first statement: the rest re-armed.
    EXPECT_EQ(manager.SnapshotEpoch(), epoch + (step.Rearmed ? 0 : 1));
    EXPECT_EQ(1, manager.IdleViewCount());
    ASSERT_TRUE(held);
    std::string kept;
    for (const std::string& row : TextRowsOf(*held)) kept += row + ";";
    EXPECT_EQ("2|20;", kept);
  }
  held.reset();
  EXPECT_EQ(1, manager.IdleViewCount());
  point.reset();
  exists.reset();
  Reopen();
  other_.reset();
  otherSession_.reset();
  EXPECT_EQ(0, manager.IdleViewCount());
  EXPECT_EQ(0, manager.SnapshotCount());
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
