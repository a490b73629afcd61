// Cursors waiting between statements of one session while another session
// on another thread changes the table: the other session frees them through
// their close callbacks on its own thread.
#include <string>
#include <thread>
#include <vector>

#include "zkllFormat.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlEngineTestFixture.h"

namespace {

class SqlWaitingCursorThreadsTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE P (K INTEGER PRIMARY KEY, N INTEGER)", &message_)) << message_;
    std::string rows;
    for (int32_t k = 1; k <= 50; ++k) rows += zkFormat("%s(%d, %d)", k > 1 ? ", " : "", k, k % 5);
    ASSERT_EQ(0, Run("INSERT INTO P VALUES " + rows, &message_)) << message_;
  }
  // `text` as a statement of `database`; the code.
  static TzkErrorCode RunIn(TzkAbstractDatabase& database, const std::string& text,
                            std::vector<std::string>* rows = nullptr) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    if (const TzkErrorCode code = database.AllocStatement(statement, 0)) return code;
    TzkMemoryStream error, reply;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    if (code == 0) code = statement->Exec(cursor, 0, &reply);
    if (code == 0 && rows && cursor) *rows = TextRowsOf(*cursor);
    return code;
  }
  std::string message_;
};

// One thread reads by key statement after statement (its cursors wait
// between them, each statement freed on that thread right after its read)
// while the test's thread adds and drops an index in another session,
// whose close requests call the reading statements' close callbacks on
// the test's thread. Whatever the interleaving, every read that runs
// answers its row and every index change either goes through or finds the
// table in use by a running read; once the reads end, a read leaves its
// cursor waiting and the next change goes through (the waiting cursor
// freed on the test's thread). Under ThreadSanitizer this is where a
// statement freed while a close request of another thread runs its
// callback would show.
TEST_F(SqlWaitingCursorThreadsTest, AnotherSessionsIndexChangesFreeWaitingCursors) {
  TzkServerObjectPtr<TzkAbstractSession> otherSession;
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, engine_->OpenSessionEx(otherSession, "other", 20706, 0, "", ""));
  ASSERT_EQ(0, otherSession->OpenDatabase(other, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                          folder_.string()));
  std::vector<std::string> wrong;
  std::thread reader([&] {
    for (int32_t i = 0; i < 300; ++i) {
      const int32_t k = i % 50 + 1;
      std::vector<std::string> rows;
      if (RunIn(*database_, zkFormat("SELECT K, N FROM P WHERE K = %d", k), &rows) != 0) continue;
      if (rows != std::vector<std::string>{zkFormat("%d|%d", k, k % 5)}) wrong.push_back(zkFormat("key %d", k));
    }
  });
  bool indexed = false;
  for (int32_t i = 0; i < 40; ++i) {
    if (RunIn(*other, indexed ? "DROP INDEX P.PN" : "CREATE INDEX PN ON P (N)") == 0) indexed = !indexed;
  }
  reader.join();
  EXPECT_EQ(std::vector<std::string>{}, wrong);
  std::vector<std::string> rows;
  EXPECT_EQ(0, RunIn(*database_, "SELECT K, N FROM P WHERE K = 7", &rows));
  EXPECT_EQ(std::vector<std::string>{"7|2"}, rows);
  EXPECT_LE(1u, zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant).WaitingCursorCount());
  EXPECT_EQ(0, RunIn(*other, indexed ? "DROP INDEX P.PN" : "CREATE INDEX PN ON P (N)")) << Parked();
  EXPECT_EQ(0u, zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant).WaitingCursorCount());
  EXPECT_EQ(0, RunIn(*database_, "SELECT K, N FROM P WHERE N = 4 AND K < 12", &rows));
  EXPECT_EQ((std::vector<std::string>{"4|4", "9|4"}), rows);
  other.reset();
  otherSession.reset();
}

}  // namespace
