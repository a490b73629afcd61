// Sub-queries from SQL text through the engine: a CHECK condition that
// looks values up in another table, and IN / EXISTS / scalar filters.
#include "zksqlEngineTestFixture.h"

namespace {

class SqlSubqueryTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE O (ID INTEGER)", &message_)) << message_ << Parked();
    ASSERT_EQ(0, Run("INSERT INTO O VALUES (1), (3), (NULL)", &message_)) << message_ << Parked();
  }
  std::string message_;
};

TEST_F(SqlSubqueryTextTest, CheckLooksUpAnotherTable) {
  ASSERT_EQ(0, Run("CREATE TABLE T (ID INTEGER, CHECK (ID IN (SELECT ID FROM O)))", &message_)) << message_ << Parked();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_ << Parked();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (3)", &message_)) << message_ << Parked();
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO T VALUES (2)", &message_));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Column("T", "ID"));
}

}  // namespace
