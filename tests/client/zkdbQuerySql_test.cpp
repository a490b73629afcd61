// Queries on the real SQL engine component (TzkSqlEngine): SQL text run
// one-shot and prepared, result rows, parameters, and the failure message
// with the request log. Damaged or raw streams and canned stage failures
// stay on the scripted engine (zkdbQuery_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkdbDatasetTestUtils.h"
#include "zkdbQuery.h"
#include "zkllFormat.h"
#include "zksqlEngine.h"
#include "zksqlStartup.h"

namespace {

class SqlQueryTest : public DatasetTest {
 protected:
  void SetUp() override {
    engine_->SetActive(false);
    engine_->SetSqlEngine(sql_.get());
    DatasetTest::SetUp();
  }
  void TearDown() override {
    queries_.clear();
    DatasetTest::TearDown();
    engine_->SetActive(false);
    engine_->SetSqlEngine(nullptr);
  }
  TzkQuery& Query(std::string_view text, TzkDatabase* database = nullptr) {
    auto query = TComponent::Create<TzkQuery>();
    query->SetName(zkFormat("Q%d", static_cast<int32_t>(queries_.size() + 1)));
    query->SetDatabase(database ? database : database_.get());
    query->SetTimeout(100000);
    query->SetSQL(text);
    queries_.push_back(std::move(query));
    return *queries_.back();
  }
  std::string FailureOf(TzkQuery& query, bool open) {
    try {
      if (open) {
        query.Open();
      } else {
        query.ExecSQL();
      }
    } catch (const EzkDatabaseError& e) {
      return e.what();
    }
    return "(no error)";
  }

  TzkSqlStarted sqlStarted_;
  TzkComponentPtr<TzkSqlEngine> sql_ = TComponent::Create<TzkSqlEngine>();
  std::vector<TzkComponentPtr<TzkQuery>> queries_;
};

TEST_F(SqlQueryTest, TextRunsOneShotAndPrepared) {
  Query("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))").ExecSQL();
  TzkQuery& insert = Query("INSERT INTO T VALUES (:id, :name)");
  insert.ParamByName("id").SetAsInteger(1);
  insert.ParamByName("name").SetAsString("one");
  insert.ExecSQL();
  EXPECT_EQ(1, insert.RowsAffected());
  insert.Prepare();
  for (int i = 2; i <= 3; ++i) {
    insert.ParamByName("id").SetAsInteger(i);
    insert.ParamByName("name").SetAsString(zkFormat("n%d", i));
    insert.ExecSQL();
  }
  TzkQuery& select = Query("SELECT * FROM T");
  select.Open();
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), WalkFromFirst(select));
  select.Close();
  TzkQuery& one = Query("SELECT NAME FROM T WHERE ID = :id");
  one.Prepare();
  one.ParamByName("id").SetAsInteger(2);
  one.Open();
  EXPECT_EQ((std::vector<std::string>{"n2"}), WalkFromFirst(one, "NAME"));
  one.Close();
}

TEST_F(SqlQueryTest, FailuresNameTheStageAndCarryTheRequestLog) {
  const std::string prepare = FailureOf(Query("SELEC 1"), false);
  EXPECT_NE(std::string::npos, prepare.find("Query preparation failed")) << prepare;
  EXPECT_NE(std::string::npos, prepare.find("Syntax error at line 1 pos 7")) << prepare;
  TzkQuery& failing = Query("#L +\nINSERT INTO Missing VALUES (1)");
  const std::string exec = FailureOf(failing, false);
  EXPECT_NE(std::string::npos, exec.find("Query execution failed")) << exec;
  EXPECT_NE(std::string::npos, exec.find("Missing")) << exec;
  // The request log comes back from the "SqlLog" segment.
  ASSERT_GT(failing.LogLines().Count(), 0);
  EXPECT_NE(std::string::npos, failing.LogLines()[0].find("Engine version")) << failing.LogLines()[0];
}

TEST_F(SqlQueryTest, AlterTableAddColumnThroughQuery) {
  fs_.CreateFolder("/hotel");
  auto db = MakeDatabase("/hotel", "HotelDb");
  db->Activate();
  auto dict = std::make_unique<TzkDataDictionary>();
  dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  ASSERT_EQ(0, db->EngineDatabase()->CreateTable(false, "T", false, 0, dict.get(), "")) << Parked();
  auto table = TComponent::Create<TzkTable>();
  table->SetName("T1");
  table->SetDatabase(db.get());
  table->SetTableName("T");
  table->Open();
  for (int i = 1; i <= 3; ++i) {
    table->Append();
    table->FieldByName("ID")->SetAsInteger(i);
    table->Post();
  }
  EXPECT_EQ(nullptr, table->FindField("F"));
  table->Close();

  TzkQuery& query = Query(" ALTER TABLE T ADD COLUMN F SHORTSTRING(20)", db.get());
  query.ExecSQL();

  table->Open();
  ASSERT_NE(nullptr, table->FindField("F"));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), WalkFromFirst(*table));
  table->Close();
}

}  // namespace
