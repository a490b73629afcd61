// Base-table cursors waiting between statements: a statement's shared
// cursor waits in the database proxy and serves the next open of the table
// in the same mode. Every later statement answers what a freshly opened cursor
// answers (positions, ranges, indexes, the session's own and other
// sessions' changes, rollbacks), and a waiting cursor never keeps another
// session's or this session's table change out, nor outlives it.
#include <algorithm>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlEngineTestFixture.h"

namespace {

class SqlWaitingCursorTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE P (K INTEGER PRIMARY KEY, V VARCHAR(10), N INTEGER)", &message_)) << message_;
    std::string rows;
    for (int32_t k = 1; k <= 200; ++k) rows += zkFormat("%s(%d, 'v%d', %d)", k > 1 ? ", " : "", k, k, k % 7);
    ASSERT_EQ(0, Run("INSERT INTO P VALUES " + rows, &message_)) << message_;
  }
  void TearDown() override {
    other_.Database.reset();
    other_.Session.reset();
  }

  TzkSqlDatabaseProxy& Proxy() { return zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant); }
  size_t Waiting() { return Proxy().WaitingCursorCount(); }

  // A second session on the same folder.
  TzkAbstractDatabase& Other() {
    if (!other_.Database) {
      EXPECT_EQ(0, engine_->OpenSessionEx(other_.Session, "other", 20706, 0, "", ""));
      EXPECT_EQ(0, other_.Session->OpenDatabase(other_.Database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                                folder_.string()));
    }
    return *other_.Database;
  }
  // `text` as a statement of `database`: the code, the message in message_.
  TzkErrorCode RunIn(TzkAbstractDatabase& database, const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    EXPECT_EQ(0, database.AllocStatement(statement, 0));
    TzkMemoryStream error, reply;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    if (code == 0) code = statement->Exec(cursor, 0, &reply);
    message_ = code == 0 ? std::string() : Parked();
    return code;
  }
  // The rows of a one-shot SELECT through ExecDirect (as clients send text).
  std::vector<std::string> Direct(const std::string& text) {
    int32_t stage = 0;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    const TzkErrorCode code =
        database_->ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, nullptr, text);
    EXPECT_EQ(0, code) << text << ": " << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
  }
  static std::vector<std::string> Rows(std::initializer_list<int32_t> keys) {
    std::vector<std::string> rows;
    for (int32_t k : keys) rows.push_back(zkFormat("%d|v%d|%d", k, k, k % 7));
    return rows;
  }

  struct {
    TzkServerObjectPtr<TzkAbstractSession> Session;
    TzkServerObjectPtr<TzkAbstractDatabase> Database;
  } other_;
  std::string message_;
};

// Statements of every access shape after one another over the same waiting
// cursor: each answers as a new cursor would (no position, range, index or
// locked record of the one before), with the session's own changes, another
// session's committed ones, and a rolled-back transaction's gone.
TEST_F(SqlWaitingCursorTextTest, EachStatementAnswersAsOverANewCursor) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM P WHERE K = 5", Rows({5})},
      {"SELECT * FROM P WHERE K BETWEEN 198 AND 250", Rows({198, 199, 200})},
      {"SELECT * FROM P WHERE K = 5", Rows({5})},
      {"SELECT * FROM P WHERE K = 999", {}},
      {"SELECT COUNT(*) FROM P", {"200"}},
      {"SELECT * FROM P WHERE N = 0 AND K < 30", Rows({7, 14, 21, 28})},
      {"SELECT * FROM P WHERE K > 196 ORDER BY K DESC", Rows({200, 199, 198, 197})},
      {"SELECT TOP 2 * FROM P", Rows({1, 2})},
      {"SELECT * FROM P WHERE K IN (3, 150)", Rows({3, 150})},
  };
  // The fixture's INSERT left a read-write cursor waiting; the reads share
  // one read-only cursor.
  ASSERT_EQ(1u, Waiting());
  for (int round = 0; round < 2; ++round) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Text);
      EXPECT_EQ(c.Expected, Direct(c.Text));
      EXPECT_EQ(2u, Waiting());
    }
  }
  // The session's own change, another session's, a rolled-back one.
  ASSERT_EQ(0, Run("UPDATE P SET V = 'x' WHERE K = 5", &message_)) << message_;
  EXPECT_EQ(std::vector<std::string>{"5|x|5"}, Direct("SELECT * FROM P WHERE K = 5"));
  ASSERT_EQ(0, RunIn(Other(), "DELETE FROM P WHERE K = 5")) << message_;
  EXPECT_EQ(std::vector<std::string>{}, Direct("SELECT * FROM P WHERE K = 5"));
  EXPECT_EQ(std::vector<std::string>{"199"}, Direct("SELECT COUNT(*) FROM P"));
  ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO P VALUES (5, 'v5', 5)", &message_)) << message_;
  EXPECT_EQ(Rows({5}), Direct("SELECT * FROM P WHERE K = 5"));
  ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
  EXPECT_EQ(std::vector<std::string>{}, Direct("SELECT * FROM P WHERE K = 5"));
  EXPECT_EQ(std::vector<std::string>{"199"}, Direct("SELECT COUNT(*) FROM P"));
  // The waiting cursor holds no table link: another session's write after
  // the transaction goes through at once.
  ASSERT_EQ(0, RunIn(Other(), "INSERT INTO P VALUES (5, 'w', 5)")) << message_;
  EXPECT_EQ(std::vector<std::string>{"5|w|5"}, Direct("SELECT * FROM P WHERE K = 5"));
}

// A waiting cursor left on the key index by a lookup comes back in physical
// order for the next statement, as a new cursor is set: a scan reads the
// rows in the order they were stored (not the key's), a lookup after it
// finds its row again.
TEST_F(SqlWaitingCursorTextTest, AScanAfterALookupReadsInStoredOrder) {
  ASSERT_EQ(0, Run("CREATE TABLE Q (K INTEGER PRIMARY KEY, V VARCHAR(10), N INTEGER)", &message_)) << message_;
  for (int32_t k : {30, 10, 20, 5, 25})
    ASSERT_EQ(0, Run(zkFormat("INSERT INTO Q VALUES (%d, 'v%d', %d)", k, k, k % 7), &message_)) << message_;
  const std::vector<std::string> stored = Rows({30, 10, 20, 5, 25});
  EXPECT_EQ(stored, Direct("SELECT * FROM Q"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Rows({20}), Direct("SELECT * FROM Q WHERE K = 20"));
    EXPECT_EQ(stored, Direct("SELECT * FROM Q"));
    EXPECT_EQ(Rows({30, 25}), Direct("SELECT * FROM Q WHERE K > 20 ORDER BY K DESC"));
    EXPECT_EQ(Rows({30, 10}), Direct("SELECT TOP 2 * FROM Q"));
    EXPECT_EQ(Rows({5}), Direct("SELECT * FROM Q WHERE K = 5"));
  }
}

// The index a waiting cursor was left on, whichever the next statement
// wants: another index, the same one, none (a scan reads the stored order),
// for reads and for writes through the read-write cursor, round after round.
TEST_F(SqlWaitingCursorTextTest, TheIndexACursorWasLeftOnNeverShows) {
  ASSERT_EQ(0, Run("CREATE TABLE Q (K INTEGER PRIMARY KEY, V VARCHAR(10), N INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE INDEX QN ON Q (N)", &message_)) << message_;
  // N = K mod 7: 2, 3, 6, 5, 4.
  for (int32_t k : {30, 10, 20, 5, 25})
    ASSERT_EQ(0, Run(zkFormat("INSERT INTO Q VALUES (%d, 'v%d', %d)", k, k, k % 7), &message_)) << message_;
  const std::vector<std::string> stored = Rows({30, 10, 20, 5, 25});
  struct TCase {
    std::string Text;
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> cases = {
      {"SELECT * FROM Q WHERE N = 6", Rows({20})},
      {"SELECT * FROM Q WHERE K = 20", Rows({20})},
      {"SELECT * FROM Q WHERE K = 10", Rows({10})},
      {"SELECT * FROM Q", stored},
      {"SELECT * FROM Q WHERE N = 4", Rows({25})},
      {"SELECT * FROM Q WHERE N > 3 ORDER BY N", Rows({25, 5, 20})},
      {"SELECT * FROM Q", stored},
      {"SELECT * FROM Q WHERE K > 10 ORDER BY K", Rows({20, 25, 30})},
      {"SELECT COUNT(*) FROM Q WHERE N < 4", {"2"}},
      {"SELECT TOP 2 * FROM Q", Rows({30, 10})},
  };
  for (int round = 0; round < 2; ++round) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(zkFormat("round %d: %s", round, c.Text));
      EXPECT_EQ(c.Expected, Direct(c.Text));
    }
  }
  // Writes by either index and by none, each over the cursor the one
  // before left.
  for (const char* text : {"UPDATE Q SET V = 'a' WHERE N = 3", "UPDATE Q SET V = 'b' WHERE K = 5",
                           "UPDATE Q SET V = 'c' WHERE K = 10", "UPDATE Q SET N = N + 7 WHERE V = 'c'",
                           "DELETE FROM Q WHERE N = 2"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  EXPECT_EQ((std::vector<std::string>{"10|c|10", "20|v20|6", "5|b|5", "25|v25|4"}), Direct("SELECT * FROM Q"));
  EXPECT_EQ((std::vector<std::string>{"25|v25|4", "5|b|5", "20|v20|6", "10|c|10"}),
            Direct("SELECT * FROM Q WHERE N > 3 ORDER BY N"));
}

// Writes through read-write cursors that wait between statements: the
// statement after a write holds none of its record locks or table links
// (another session writes the same row at once), a failing statement
// leaves the transaction's earlier changes, and a rollback undoes them all.
TEST_F(SqlWaitingCursorTextTest, WritesLeaveNothingHeldAndRollBackAsBefore) {
  ASSERT_EQ(0, Run("UPDATE P SET V = 'u' WHERE K = 10", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE P SET V = 'u2' WHERE K = 10", &message_)) << message_;
  EXPECT_EQ(std::vector<std::string>{"10|u2|3"}, Direct("SELECT * FROM P WHERE K = 10"));
  EXPECT_EQ(2u, Waiting());  // one read-write, one read-only
  ASSERT_EQ(0, RunIn(Other(), "UPDATE P SET V = 'o' WHERE K = 10")) << message_;
  ASSERT_EQ(0, RunIn(Other(), "DELETE FROM P WHERE K = 11")) << message_;
  EXPECT_EQ(std::vector<std::string>{"10|o|3"}, Direct("SELECT * FROM P WHERE K BETWEEN 10 AND 11"));

  ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO P VALUES (201, 'n', 5)", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE P SET V = 't' WHERE K = 12", &message_)) << message_;
  ASSERT_EQ(0, Run("DELETE FROM P WHERE K = 13", &message_)) << message_;
  // A failing INSERT: the earlier statements' changes stay.
  EXPECT_NE(0, Run("INSERT INTO P VALUES (1, 'dup', 1)", &message_));
  EXPECT_EQ((std::vector<std::string>{"12|t|5", "14|v14|0", "201|n|5"}),
            Direct("SELECT * FROM P WHERE K BETWEEN 12 AND 14 OR K > 200"));
  ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
  EXPECT_EQ(Rows({12, 13, 14}), Direct("SELECT * FROM P WHERE K BETWEEN 12 AND 14 OR K > 200"));
  ASSERT_EQ(0, RunIn(Other(), "UPDATE P SET V = 'p' WHERE K = 12")) << message_;
  ASSERT_EQ(0, RunIn(Other(), "INSERT INTO P VALUES (201, 'q', 5)")) << message_;
  EXPECT_EQ((std::vector<std::string>{"12|p|5", "13|v13|6", "14|v14|0", "201|q|5"}),
            Direct("SELECT * FROM P WHERE K BETWEEN 12 AND 14 OR K > 200"));
}

// A table change of another session or of this one while a cursor waits
// goes through (the waiting cursor is freed, never reported as a use), and
// the next statement sees the table as changed: gone, with other columns,
// with or without an index, renamed.
TEST_F(SqlWaitingCursorTextTest, TableChangesFreeTheWaitingCursor) {
  struct TCase {
    std::vector<std::string> Changes;
    std::string Query;
    std::vector<std::string> Expected;  // empty: the query fails
  };
  const std::vector<TCase> cases = {
      {{"ALTER TABLE P ADD COLUMN W INTEGER"}, "SELECT * FROM P WHERE K = 3", {"3|v3|3|-"}},
      {{"CREATE INDEX PN ON P (N)"}, "SELECT K FROM P WHERE N = 6 AND K < 20", {"6", "13"}},
      {{"DROP INDEX P.PN"}, "SELECT K FROM P WHERE N = 6 AND K < 20", {"6", "13"}},
      {{"DROP TABLE P", "CREATE TABLE P (K INTEGER PRIMARY KEY, X VARCHAR(5))", "INSERT INTO P VALUES (1, 'a')"},
       "SELECT * FROM P",
       {"1|a"}},
      {{"DROP TABLE P"}, "SELECT * FROM P", {}},
  };
  for (const bool otherSession : {true, false}) {
    if (!otherSession) {
      ASSERT_EQ(0, Run("CREATE TABLE P (K INTEGER PRIMARY KEY, V VARCHAR(10), N INTEGER)", &message_)) << message_;
      std::string rows;
      for (int32_t k = 1; k <= 20; ++k) rows += zkFormat("%s(%d, 'v%d', %d)", k > 1 ? ", " : "", k, k, k % 7);
      ASSERT_EQ(0, Run("INSERT INTO P VALUES " + rows, &message_)) << message_;
    }
    for (const TCase& c : cases) {
      SCOPED_TRACE(zkFormat("%s, %s", otherSession ? "other session" : "same session", c.Changes.front()));
      EXPECT_EQ(Rows({3}), std::vector<std::string>(Direct("SELECT K, V, N FROM P WHERE K = 3")))
          << "before the change";
      ASSERT_LE(1u, Waiting());
      for (const std::string& change : c.Changes) {
        const TzkErrorCode code = otherSession ? RunIn(Other(), change) : Run(change, &message_);
        ASSERT_EQ(0, code) << change << ": " << message_;
      }
      // The other session's change found only this session's waiting
      // cursor in its way (this session's own change may leave one of its
      // own reads waiting).
      if (otherSession) EXPECT_EQ(0u, Waiting());
      if (c.Expected.empty()) {
        EXPECT_NE(0, Run(c.Query, &message_));
        break;
      }
      EXPECT_EQ(c.Expected, Direct(c.Query));
      // Back to the fixture's columns for the next case.
      if (c.Changes.front().rfind("DROP TABLE", 0) == 0) {
        ASSERT_EQ(0, Run("DROP TABLE P", &message_)) << message_;
        ASSERT_EQ(0, Run("CREATE TABLE P (K INTEGER PRIMARY KEY, V VARCHAR(10), N INTEGER)", &message_)) << message_;
        ASSERT_EQ(0, Run("INSERT INTO P VALUES (3, 'v3', 3)", &message_)) << message_;
      } else if (c.Changes.front().rfind("ALTER", 0) == 0) {
        ASSERT_EQ(0, Run("ALTER TABLE P DROP COLUMN W", &message_)) << message_;
      }
    }
  }
}

// Another session's exclusive open succeeds while a cursor waits (the
// waiting one leaves), and this session's next read then meets the
// exclusive cursor as a new open would; once it is gone, reads go on.
TEST_F(SqlWaitingCursorTextTest, AnExclusiveOpenOfAnotherSessionIsNotKeptOut) {
  EXPECT_EQ(Rows({9}), Direct("SELECT * FROM P WHERE K = 9"));
  ASSERT_EQ(2u, Waiting());  // the fixture INSERT's and the SELECT's
  TzkServerObjectPtr<TzkAbstractCursor> exclusive;
  ASSERT_EQ(0, Other().OpenCursor(exclusive, "P", false, 0, 0, zkOpenReadWrite, "")) << Parked();
  EXPECT_EQ(0u, Waiting());
  EXPECT_NE(0, Run("SELECT * FROM P WHERE K = 9", &message_));
  exclusive.reset();
  EXPECT_EQ(Rows({9}), Direct("SELECT * FROM P WHERE K = 9"));
}

// Cursors of many tables: at most kWaitingCursors wait, the oldest freed,
// and each table's next statement answers its own rows (names that differ
// in case only name the same table).
TEST_F(SqlWaitingCursorTextTest, AtMostABoundedNumberWait) {
  const size_t tables = TzkSqlDatabaseProxy::kWaitingCursors + 3;
  for (size_t t = 0; t < tables; ++t) {
    ASSERT_EQ(0, Run(zkFormat("CREATE TABLE T%d (A INTEGER)", static_cast<int32_t>(t)), &message_)) << message_;
    ASSERT_EQ(0, Run(zkFormat("INSERT INTO T%d VALUES (%d)", static_cast<int32_t>(t), static_cast<int32_t>(t)),
                     &message_))
        << message_;
    EXPECT_EQ(std::min(t + 2, TzkSqlDatabaseProxy::kWaitingCursors), Waiting());  // P's and the INSERTs'
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t t = 0; t < tables; ++t) {
      const auto table = static_cast<int32_t>(t);
      EXPECT_EQ(std::vector<std::string>{std::to_string(table)}, Direct(zkFormat("SELECT A FROM t%d", table)));
      EXPECT_EQ(TzkSqlDatabaseProxy::kWaitingCursors, Waiting());
    }
  }
}

}  // namespace
