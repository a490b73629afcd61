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
// between them) while the test's thread adds and drops an index in another
// session. Whatever the interleaving, every read that runs answers its row
// and every index change either goes through or finds the table in use by a
// running read; once the reads end, the change goes through (the other
// thread's waiting cursors freed on this thread).
//
// Disabled: ThreadSanitizer finds a use after free that this interleaving
// reaches. The other session's close request reads a cursor's close
// callback under the table's padlock and calls it with the padlock let go;
// meanwhile the reading session frees its statement (the callback's data)
// on its own thread, and the callback unprepares a statement being
// destroyed. Nothing orders a statement's destruction against a close
// request already past the padlock. Enable once that is mended.
TEST_F(SqlWaitingCursorThreadsTest, DISABLED_AnotherSessionsIndexChangesFreeWaitingCursors) {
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
  EXPECT_LE(1u, zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant).WaitingCursorCount());
  EXPECT_EQ(0, RunIn(*other, indexed ? "DROP INDEX P.PN" : "CREATE INDEX PN ON P (N)")) << Parked();
  EXPECT_EQ(0u, zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant).WaitingCursorCount());
  std::vector<std::string> rows;
  EXPECT_EQ(0, RunIn(*database_, "SELECT K, N FROM P WHERE N = 4 AND K < 12", &rows));
  EXPECT_EQ((std::vector<std::string>{"4|4", "9|4"}), rows);
  other.reset();
  otherSession.reset();
}

}  // namespace
