// Explicit SQL transactions through queries on the real SQL engine: a
// transaction started by one query is ended by a later query's COMMIT or
// ROLLBACK after the queries that ran before are gone (one query object
// per request, freed as soon as it has run).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkdbDatasetTestUtils.h"
#include "zkdbQuery.h"
#include "zkllFormat.h"
#include "zksqlEngine.h"
#include "zksqlStartup.h"

namespace {

class SqlQueryTransactionTest : public DatasetTest {
 protected:
  void SetUp() override {
    engine_->SetActive(false);
    engine_->SetSqlEngine(sql_.get());
    DatasetTest::SetUp();
  }
  void TearDown() override {
    DatasetTest::TearDown();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }
  // Runs `text` on a query of its own, freed right after.
  void ExecOnce(std::string_view text) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName("Once");
    query->SetDatabase(database_.get());
    query->SetSQL(text);
    query->ExecSQL();
  }
  std::vector<std::string> Column(std::string_view text, const char* field) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName("Reader");
    query->SetDatabase(database_.get());
    query->SetSQL(text);
    query->Open();
    std::vector<std::string> values = WalkFromFirst(*query, field);
    query->Close();
    return values;
  }

  TzkSqlStarted sqlStarted_;
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
};

TEST_F(SqlQueryTransactionTest, ATransactionStartedByOneQueryEndsByALaterOne) {
  ExecOnce("CREATE TABLE T2 (X INTEGER)");
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
    ExecOnce("START TRANSACTION");
    ExecOnce("INSERT INTO T2 VALUES (1)");
    ExecOnce(commit ? "COMMIT" : "ROLLBACK");
    // No transaction is left: DDL runs, and a second COMMIT has nothing
    // to end.
    ExecOnce("CREATE TABLE K (A INTEGER)");
    ExecOnce("DROP TABLE K");
    EXPECT_THROW(ExecOnce("COMMIT"), EzkDatabaseError);
    EXPECT_EQ(commit ? std::vector<std::string>{"1"} : std::vector<std::string>{}, Column("SELECT X FROM T2", "X"));
    ExecOnce("DELETE FROM T2");
  }
}

}  // namespace
