// A background restructure validates the rows it copies on the task's own
// thread: the new dictionary's CHECK condition is compiled and evaluated
// there (SQL library, database proxy and routine hubs reached from a
// second thread while the client's thread waits).
#include "zksqlEngineTestFixture.h"

namespace {

class SqlRestructureThreadsTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE R (N INTEGER)", &message_)) << message_;
    ASSERT_EQ(0, Run("INSERT INTO R VALUES (1), (2), (10)", &message_)) << message_;
  }
  // Restructures R in a task to the layout of `model` (a table of the same
  // columns with a CHECK) and waits for the task; its final code.
  TzkErrorCode RestructureTo(const std::string& model) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, database_->OpenCursor(cursor, model, false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
    if (!cursor) return -1;
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    const TzkErrorCode started = database_->RestructureTable("R", "", task, nullptr, cursor->GetDataDictionary());
    EXPECT_EQ(0, started) << Parked();
    if (started != 0 || !task) return started;
    task->WaitStopped();
    bool finished = false;
    TzkTaskStatus status;
    EXPECT_EQ(0, task->GetStatus(finished, status));
    EXPECT_TRUE(finished);
    if (status.errorCode != 0) last_ = Parked();
    return status.errorCode;
  }
  std::string message_;
  std::string last_;
};

TEST_F(SqlRestructureThreadsTest, ABackgroundRestructureValidatesOnItsThread) {
  ASSERT_EQ(0, Run("CREATE TABLE BIG (N INTEGER, CONSTRAINT C1 CHECK (N > 5))", &message_)) << message_;
  // Rows 1 and 2 fail N > 5: the table stays as it was.
  EXPECT_EQ(9751, RestructureTo("BIG"));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 10}), Column("R", "N"));
  EXPECT_EQ(0, Run("INSERT INTO R VALUES (0)", &message_)) << message_;
}

// Every row passes N > 0: the table takes the CHECK. The condition's
// column is found among the record's fields before any routine lookup, so
// the task's thread never reads the routine store (whose table needs the
// session's owner lock, held by the session's thread only).
TEST_F(SqlRestructureThreadsTest, ABackgroundRestructureAdoptsACheckEveryRowPasses) {
  ASSERT_EQ(0, Run("CREATE TABLE POS (N INTEGER, CONSTRAINT C2 CHECK (N > 0))", &message_)) << message_;
  EXPECT_EQ(0, RestructureTo("POS")) << last_;
  EXPECT_EQ((std::vector<int32_t>{1, 2, 10}), Column("R", "N"));
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO R VALUES (0)", &message_));
}

// Built-in calls in the CHECK, evaluated on the task's thread: resolving
// them must not read the session's routine store there.
TEST_F(SqlRestructureThreadsTest, ABackgroundRestructureEvaluatesBuiltInCalls) {
  ASSERT_EQ(0, Run("CREATE TABLE POS2 (N INTEGER, CONSTRAINT C3 CHECK (ABS(N) > 0 AND UPPER('a') = 'A'))", &message_))
      << message_;
  EXPECT_EQ(0, RestructureTo("POS2")) << last_;
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO R VALUES (0)", &message_));
}

}  // namespace
