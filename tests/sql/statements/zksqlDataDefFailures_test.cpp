// ALTER TABLE under failures: I/O errors at each write and sync of one ADD
// COLUMN, a deadline passing inside the restructure, refused changes. A
// change either happened whole or left every file of the table as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zksqlDataDefTestFixture.h"
#include "zkseJournalEngine.h"
#include "zksrJournalEngineBase.h"
#include "zksrServerTasks.h"

namespace {

class SqlDataDefFailureTest : public SqlDataDefTest {
 protected:
  // Name and bytes of every file of table T ("T.*"); the folder's journal
  // and transaction files change with any work and are left out.
  std::map<std::string, std::vector<uint8_t>> Files(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const TzkFolderEntry& entry : fs_.ListFolder(folder))
      if (entry.Type == TzkEntryType::File && entry.Name.rfind("T.", 0) == 0)
        files[entry.Name] = ReadRaw(folder + "/" + entry.Name);
    return files;
  }
};

}  // namespace

// Each run on a folder of its own: a failure while the target file is made
// can leave that folder unusable for later runs.
TEST_F(SqlDataDefFailureTest, IoErrorsAtEveryWriteAndSyncOfAnAddColumn) {
  for (const int error : {EIO, ENOSPC}) {
    for (const uint32_t kinds : {TzkFaultFileSystem::opWrite, TzkFaultFileSystem::opSync}) {
      bool succeeded = false;
#ifdef ZK_ADDRESS_SANITIZER
      // Every third point under the sanitizers (the optimised tree runs all).
      constexpr uint64_t kStep = 3;
#else
      constexpr uint64_t kStep = 1;
#endif
      for (uint64_t n = 1; n < 300 && !succeeded; n += kStep) {
        SCOPED_TRACE(testing::Message() << "error " << error << " kinds " << kinds << " n " << n);
        const std::string folder = zkFormat("/f%d_%u_%d", error, kinds, static_cast<int>(n));
        fs_.CreateFolder(folder);
        fs_.SyncFolder("/");
        cursors_.clear();
        db_.reset();
        ASSERT_EQ(0, SqlServerTableTest::Open(db_, folder));
        MakeTable("T", 20);
        const auto before = Files(folder);
        auto alter = Sql("ALTER TABLE T ADD COLUMN Extra INTEGER DEFAULT 1");
        fs_.FailOperation(n, error, false, kinds);
        const std::string failure = Failure(*alter);
        const bool injected = fs_.FaultsInjected() > 0;
        fs_.ClearFaults();
        if (zkFolderNeedsRecovery(folder)) {
          // A write of the work table's commit failed: its journal stays and
          // names the work table's files until the folder's next opening
          // applies it (the work table is then there to be dropped).
          cursors_.clear();
          db_.reset();
          zkRecoverJournals(folder, 2);
          zkClearFolderRecoveryMark(folder);
          ASSERT_EQ(0, SqlServerTableTest::Open(db_, folder));
          for (const std::string& name : TableNames()) {
            if (name.rfind("T_REST", 0) == 0) {
              ASSERT_EQ(0, Database().InternalDeleteTable(name, {})) << Parked();
            }
          }
        }
        auto table = OpenTable("T");
        ASSERT_NE(nullptr, table) << "the table opens after the failure";
        const bool changed = table->FieldByName("Extra") != nullptr;
        table.reset();
        // Never a success with the old layout, never a failure with the new.
        EXPECT_EQ(failure.empty(), changed) << failure;
        if (!changed) {
          EXPECT_EQ(before, Files(folder));
          ExpectOriginalContent("T", 20);
        }
        if (!injected) {
          EXPECT_TRUE(changed);
          succeeded = true;
        }
      }
      EXPECT_TRUE(succeeded);
    }
  }
}

namespace deadline {
uint64_t now = 5000000;
uint64_t Tick() { return now; }
void Pass(TzkServerRestructureNode&) { now += 60000; }
}  // namespace deadline

TEST_F(SqlDataDefFailureTest, DeadlineInsideTheRestructureLeavesTheTableUnchanged) {
  MakeTable("T", 30);
  const auto before = Files("/data");
  struct TzkClockScope {
    TzkTickSource old;
    ~TzkClockScope() {
      TzkServerRestructureContainer::afterNodeHook = nullptr;
      zkSetTimeout(0, true);
      zkSetTickSourceForTesting(old);
    }
  } clock{zkSetTickSourceForTesting(&deadline::Tick)};
  TzkServerRestructureContainer::afterNodeHook = &deadline::Pass;
  TzkErrorCode code = 0;
  {
    zkSetTimeout(30000, true);
    const TzkTimeoutNesting statement;
    Failure(*Sql("ALTER TABLE T ADD COLUMN Extra INTEGER"), &code);
  }
  zkSetTimeout(0, true);
  TzkServerRestructureContainer::afterNodeHook = nullptr;
  EXPECT_EQ(zkErrTimeout, code);
  EzkBaseException::ClearParkedError();
  EXPECT_EQ(before, Files("/data"));
  ExpectOriginalContent("T", 30);
}

// Refused changes leave every file of the table byte for byte.
TEST_F(SqlDataDefFailureTest, RefusedChangesLeaveTheFilesAsTheyWere) {
  MakeTable("T", 40);
  const auto before = Files("/data");
  const char* refused[] = {
      "ALTER TABLE T DROP COLUMN ID",                           // leads an index
      "ALTER TABLE T ADD UNIQUE (Name)",                        // duplicates
      "ALTER TABLE T DROP CONSTRAINT Nope",                     // no such constraint
      "ALTER TABLE T ADD COLUMN ID INTEGER",                    // a name in use
      "ALTER TABLE T ALTER COLUMN Amount CAST AS SMALLINT IGNORE",  // Double into Int16
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_NE("", Failure(*Sql(text)));
    EXPECT_EQ(before, Files("/data"));
  }
  ExpectOriginalContent("T", 40);
}

// CREATE TABLE refusals name their cause: a name longer than a file name
// holds (the file system's error read "Cannot access file. File may be in
// use by another process."), a column named twice (read "String list does
// not allow duplicates"), more columns than a record can hold (refused
// after every column was built, 75 s for 100,000).
TEST_F(SqlDataDefFailureTest, CreateTableRefusalsNameTheirCause) {
  std::string wide = "CREATE TABLE W (c0 INTEGER";
  for (int i = 1; i < 100000; ++i) wide += ", c" + std::to_string(i) + " INTEGER";
  wide += ")";
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE " + std::string(252, 't') + " (a INTEGER)", "is too long: 252 bytes; a table name holds at most 251"},
      {"CREATE TABLE " + std::string(300, 't') + " AS (SELECT * FROM T) WITH DATA", "is too long: 300 bytes"},
      {"CREATE TABLE D (a INTEGER, b INTEGER, A VARCHAR(5))", "Duplicate column name \"A\" in CREATE TABLE"},
      {wide, "Maximum record size has been exceeded: 100000 columns"},
  };
  MakeTable("T", 2);
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_NE(std::string::npos, Failure(*Sql(text)).find(message)) << Failure(*Sql(text));
  }
}

// The tool's "Expand Field": the column is copied through a TEMP column,
// dropped, added again wider and copied back; every value survives. A
// narrowing that would cut a value fails at its first copy.
TEST_F(SqlDataDefFailureTest, ExpandFieldThroughATempColumn) {
  MakeTable("T", 200);
  const auto copyColumn = [&](const char* from, const char* to) {
    // The UPDATE T SET <to> = <from> of the tool, row by row.
    auto table = OpenTable("T");
    table->SetActiveIndex("ByID");
    for (bool more = table->First(); more; more = table->Next()) {
      TzkVariant value;
      table->FieldByName(from)->GetValue(nullptr, value);
      table->FieldByName(to)->SetValue(value, false, false);
      if (table->ModifyRecord() != 0) return false;
    }
    return true;
  };
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN TEMPName NULLSTRING(60)"))) << Parked();
  ASSERT_TRUE(copyColumn("Name", "TEMPName"));
  // Name leads ByName: the tool's DROP COLUMN needs the index gone first.
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP CONSTRAINT ByName"))) << Parked();
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP COLUMN Name"))) << Parked();
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T ADD COLUMN Name NULLSTRING(60)"))) << Parked();
  ASSERT_TRUE(copyColumn("TEMPName", "Name"));
  ASSERT_EQ(0, Run(*Sql("ALTER TABLE T DROP COLUMN TEMPName"))) << Parked();
  EXPECT_EQ((std::vector<std::string>{"ID", "Amount", "Day", "Memo", "Name"}), ColumnNames("T"));
  auto table = OpenTable("T");
  EXPECT_EQ(60, table->GetFieldsDescriptor()->GetField(4)->GetUnits());
  table->SetActiveIndex("ByID");
  int id = 1;
  for (bool more = table->First(); more; more = table->Next(), ++id) {
    TzkVariant value;
    table->FieldByName("Name")->GetValue(nullptr, value);
    ASSERT_EQ(zkFormat("n%d", id % 7), value.AsAnsiString());
  }
  EXPECT_EQ(201, id);
}
