// The statement log: one row per execution in the log table of the log
// folder, written through the engine's private session.
#include <gtest/gtest.h>

#include <functional>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdValidations.h"
#include "zksqlEngineTestFixture.h"

namespace {

// Runs SQL statements with statement logging switched on, then reads the log table back and checks
// what was recorded. The fixture points the engine at a log folder below the test folder, and each
// test calls Open() itself, so it can change the settings first. LogRows() opens that folder
// through the test's own session and reads the table with a cursor instead of SQL, so reading adds
// no rows. The tests cover failed statements, an unusable folder, long aliases, restarts, the
// moment of commit and a refused row.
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

  // Needs an open session_, so call it after Open(). Nothing is sorted here: tests that use
  // rows[0] and rows[1] rely on the cursor handing rows out in the order they were logged.
  std::vector<TLogRow> LogRows() {
    std::vector<TLogRow> rows;
    TzkServerObjectPtr<TzkAbstractDatabase> log;
    EXPECT_EQ(0, session_->OpenDatabase(log, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, logFolder_.string()));
    bool exists = false;
    EXPECT_EQ(0, log->TableExists("QueryLog", "", false, exists));
    // A log folder without the table counts as an empty log; the unopenable-folder test ends up
    // here on its first read.
    if (!exists) return rows;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, log->OpenCursor(cursor, "QueryLog", false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
    if (!cursor) return rows;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    const TzkBlobFieldReader blobs = zkCursorBlobFieldReader(cursor.get());
    // One buffer serves the whole scan: Next() refills it and both lambdas read from it, so a
    // row's values must be copied out before the next step.
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor->SetToBegin());
    auto value = [&](const char* name) {
      TzkVariant v;
      fields.ReadFieldAsVariant(record.data(), fields.GetFieldIndex(name), v);
      return v;
    };
    // For a blob field the record holds only a 64-bit little-endian value at the field's offset,
    // which the blob reader turns into the text. The null flag is tested first, so a null field
    // gives an empty string and its stored value is not used.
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
      // -1 stands for a null ErrorCode, which keeps "no code stored" apart from 0, the code of a
      // successful statement.
      row.code = code.IsNull() ? -1 : code.AsInteger();
      row.error = text("ErrorString");
      row.query = text("Query");
      rows.push_back(row);
    }
    return rows;
  }

  // Prepares and runs `text` on `database`.
  static TzkErrorCode RunOn(TzkAbstractDatabase& database, const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    // The first nonzero code is returned at once. The text in the error stream is dropped with it,
    // so callers print Parked() instead.
    if (const TzkErrorCode code = database.AllocStatement(statement, 0)) return code;
    TzkMemoryStream error;
    if (const TzkErrorCode code = statement->Prepare(0, text, &error)) return code;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    return statement->Exec(cursor, 0, &reply);
  }

  std::filesystem::path logFolder_;
  std::string message_;
};

// Calls `body` when the statement it is attached to is about to run (after
// its log row was written).
class TBeforeExecute : public TzkBaseEngineExtender {
 public:
  TBeforeExecute(TzkExtendableServerObject* object, std::function<void()> body)
      : TzkBaseEngineExtender(nullptr, object, HeardBit(zkeaSqlExecute)), body_(std::move(body)) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    // The action is notified with a before flag; testing it keeps the body from running again on
    // an after notification.
    if (action == zkeaSqlExecute && before) body_();
    return 0;
  }

 private:
  std::function<void()> body_;
};

TEST_F(SqlStatementLogTest, TheFirstStatementMakesTheTableAndLogsItself) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  EXPECT_NE(0, Run("INSERT INTO Missing VALUES (1)", &message_));
  EXPECT_NE(0, Run("INSERT INTO", &message_));  // fails to prepare: not logged
  // Three statements ran but two rows are expected: the failed INSERT into Missing got as far as
  // execution, while the incomplete one stopped at preparation.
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
  // LogRows() reads logFolder_, not the path the engine was given, so this also shows that no
  // table was made there instead.
  EXPECT_TRUE(LogRows().empty());
  // Once the folder can be opened, the next statement is logged.
  sql_->StmtLogPathName = logFolder_.string();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (2)", &message_)) << message_;
  // One row, not three: the two statements run while the folder was unusable are not added later.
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
  // The path has at least 200 characters, so the cut at 100 falls inside it and the closing "/"
  // seen in the first test plays no part.
  EXPECT_EQ(deep.string().substr(0, 100), rows[0].alias);
}

TEST_F(SqlStatementLogTest, StoppingClosesTheLogAndARestartOpensItAgain) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  // Database and session are released before the engine is deactivated, and Open() then builds
  // them anew. The count of 2 shows that the first row survived and the second was appended.
  database_.reset();
  session_.reset();
  engine_->SetActive(false);
  Open();
  ASSERT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_;
  EXPECT_EQ(2u, LogRows().size());
}

// The row and its query text are one commit before the statement runs:
// another session sees the row, unfinished, while the statement runs.
TEST_F(SqlStatementLogTest, ARunningStatementsRowIsCommittedBeforeItRuns) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "INSERT INTO T VALUES (7)", &error)) << Parked();
  std::vector<TLogRow> seen;
  // The lambda writes to seen by reference, so seen must outlive the Exec() call below.
  new TBeforeExecute(statement.get(), [&] { seen = LogRows(); });
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TzkMemoryStream reply;
  ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
  ASSERT_EQ(2u, seen.size());
  EXPECT_FALSE(seen[1].finished);
  EXPECT_EQ("INSERT INTO T VALUES (7)", seen[1].query);
  const std::vector<TLogRow> rows = LogRows();
  // Still two rows: finishing the statement updated its existing row and added no other.
  ASSERT_EQ(2u, rows.size());
  EXPECT_TRUE(rows[1].finished);
  EXPECT_EQ(0, rows[1].code);
}

// A log row that cannot be inserted (a unique index on the alias refuses a
// second row of the same database) leaves nothing behind: the log's
// transaction is rolled back, the statement runs, and the next row, from
// another database, is committed and seen by other sessions.
TEST_F(SqlStatementLogTest, ARefusedRowIsRolledBackAndLaterRowsAreCommitted) {
  Open();
  ASSERT_EQ(0, Run("CREATE TABLE T (N INTEGER)", &message_)) << message_;
  // The index is made with the log closed (a stop) and logging off.
  database_.reset();
  session_.reset();
  engine_->SetActive(false);
  // With logging on, the CREATE INDEX below would be logged too and add a row of its own.
  sql_->StmtLogging = false;
  Open();
  {
    TzkServerObjectPtr<TzkAbstractDatabase> log;
    ASSERT_EQ(0, session_->OpenDatabase(log, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, logFolder_.string()));
    ASSERT_EQ(0, RunOn(*log, "CREATE UNIQUE INDEX ByAlias ON QueryLog (AliasName)")) << Parked();
  }
  sql_->StmtLogging = true;
  // This row would repeat the alias of the CREATE TABLE T row, so the index refuses it, yet the
  // statement must still return 0.
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_;
  const std::filesystem::path otherFolder = folder_ / "other";
  std::filesystem::create_directories(otherFolder);
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, session_->OpenDatabase(other, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, otherFolder.string()));
  ASSERT_EQ(0, RunOn(*other, "CREATE TABLE U (N INTEGER)")) << Parked();
  const std::vector<TLogRow> rows = LogRows();
  // Three statements ran with logging on, but the INSERT left no row. The second row has the other
  // folder as its alias, so the index accepts it.
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("CREATE TABLE T (N INTEGER)", rows[0].query);
  EXPECT_EQ("CREATE TABLE U (N INTEGER)", rows[1].query);
  EXPECT_TRUE(rows[1].finished);
}

}  // namespace
