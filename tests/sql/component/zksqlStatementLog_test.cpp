// The statement log: one row per execution in the log table of the log
// folder, written through the engine's private session.
#include <gtest/gtest.h>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdValidations.h"
#include "zksqlEngineTestFixture.h"

namespace {

struct TLogRow {
  int32_t id = 0;
  bool finished = false;
  std::string alias;
  int32_t code = -1;
  std::string error;
  std::string query;
};

class SqlStatementLogTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    logFolder_ = folder_ / "log";
    std::filesystem::create_directories(logFolder_);
    sql_->StmtLogging = true;
    sql_->StmtLogPathName = logFolder_.string();
  }

  std::vector<TLogRow> LogRows() {
    std::vector<TLogRow> rows;
    TzkServerObjectPtr<TzkAbstractDatabase> log;
    EXPECT_EQ(0, session_->OpenDatabase(log, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, logFolder_.string()));
    bool exists = false;
    EXPECT_EQ(0, log->TableExists("QueryLog", "", false, exists));
    if (!exists) return rows;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, log->OpenCursor(cursor, "QueryLog", false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
    if (!cursor) return rows;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    const TzkBlobFieldReader blobs = zkCursorBlobFieldReader(cursor.get());
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor->SetToBegin());
    auto value = [&](const char* name) {
      TzkVariant v;
      fields.ReadFieldAsVariant(record.data(), fields.GetFieldIndex(name), v);
      return v;
    };
    auto text = [&](const char* name) {
      const int32_t index = fields.GetFieldIndex(name);
      const TzkFieldDescriptor& field = *fields.GetField(index);
      if (fields.IsFieldNull(index, record.data())) return std::string();
      TzkVariant v;
      blobs(field, false, zkLoadLE64(record.data() + field.GetOffset()), v);
      return v.IsNull() ? std::string() : zkWideToAnsi(v.AsWideString());
    };
    while (cursor->Next(false, record.data()) == 0) {
      TLogRow row;
      row.id = value("LogID").AsInteger();
      row.finished = value("Finished").AsBoolean();
      row.alias = zkWideToAnsi(value("AliasName").AsWideString());
      const TzkVariant code = value("ErrorCode");
      row.code = code.IsNull() ? -1 : code.AsInteger();
      row.error = text("ErrorString");
      row.query = text("Query");
      rows.push_back(row);
    }
    return rows;
  }

  std::filesystem::path logFolder_;
  std::string message_;
};

TEST_F(SqlStatementLogTest, TheFirstStatementMakesTheTableAndLogsItself) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  EXPECT_NE(0, Run("INSERT INTO Missing VALUES (1)", &message_));
  EXPECT_NE(0, Run("INSERT INTO", &message_));  // fails to prepare: not logged
  const std::vector<TLogRow> rows = LogRows();
  ASSERT_EQ(2u, rows.size());
  EXPECT_TRUE(rows[0].finished);
  EXPECT_EQ(0, rows[0].code);
  EXPECT_EQ("", rows[0].error);
  EXPECT_EQ("CREATE TABLE T (N INTEGER)", rows[0].query);
  EXPECT_EQ(folder_.string() + "/", rows[0].alias);  // the folder path
  EXPECT_TRUE(rows[1].finished);
  EXPECT_NE(0, rows[1].code);
  EXPECT_NE(std::string::npos, rows[1].error.find("Missing")) << rows[1].error;
  EXPECT_EQ("INSERT INTO Missing VALUES (1)", rows[1].query);
}

TEST_F(SqlStatementLogTest, AnUnopenableFolderLogsNothingAndStatementsWork) {
  sql_->StmtLogPathName = (folder_ / "no" / "such" / "folder").string();
  Open();
  EXPECT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_;
  EXPECT_TRUE(LogRows().empty());
  // Once the folder can be opened, the next statement is logged.
  sql_->StmtLogPathName = logFolder_.string();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (2)", &message_)) << message_;
  EXPECT_EQ(1u, LogRows().size());
}

TEST_F(SqlStatementLogTest, ALongAliasIsCutAndTheRowKept) {
  // A folder path of more than 100 characters.
  std::filesystem::path deep = folder_;
  while (deep.string().size() < 200) deep /= "abcdefghijklmnopqrstuvwxyz";
  std::filesystem::create_directories(deep);
  Open();
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, session_->OpenDatabase(other, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, deep.string()));
  TzkServerObjectPtr<TzkAbstractStatement> statement;
  ASSERT_EQ(0, other->AllocStatement(statement, 0));
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "CREATE TABLE T (N INTEGER)", &error)) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  const std::vector<TLogRow> rows = LogRows();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(deep.string().substr(0, 100), rows[0].alias);
}

TEST_F(SqlStatementLogTest, StoppingClosesTheLogAndARestartOpensItAgain) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  database_.reset();
  session_.reset();
  engine_->SetActive(false);
  Open();
  ASSERT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_;
  EXPECT_EQ(2u, LogRows().size());
}

}  // namespace
