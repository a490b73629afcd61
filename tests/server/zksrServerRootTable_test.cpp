// Root tables: names and name paths, files of every kind, passwords, row
// versions and the close test.
#include <memory>
#include <string>

#include "zkllExceptionStrings.h"
#include "zksrServerTableTestUtils.h"
#include "zksrServerTransaction.h"

namespace {

class ServerRootTableTest : public ServerTableTest {
 protected:
  // The caller owns the table, unlike one from MakeTable, which comes back as a reference. Its
  // files come only with a later CreateFiles or OpenFiles.
  std::unique_ptr<TzkServerRootTable> NewTable(const std::string& name, uint8_t kind = zkRootTableDisk) {
    return std::make_unique<TzkServerRootTable>(nullptr, kind, zkAccessReadWrite, zkShareReadWrite, name, &manager_);
  }
  // The table calls return just a code; the text of the failure is parked and has to be fetched
  // from here.
  static std::string Parked() {
    TzkErrorCode code = 0;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }
};

// Builds R with the children One and Two, and Deep below One, then resolves paths starting at
// R:One. A colon separates the steps, ".." goes to the parent, and "." or an empty path stays
// where it is.
TEST_F(ServerRootTableTest, NamePaths) {
  auto dict = Dictionary();
  auto nested = [](TzkBaseTableDescriptor& owner, const char* name) {
    TzkNestedTableDescriptor* table = owner.GetTablesDescriptor()->AddTable(name);
    table->GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
    table->AddRecordDescriptor();
    return table;
  };
  TzkNestedTableDescriptor* one = nested(*dict, "One");
  nested(*dict, "Two");
  nested(*one, "Deep");
  auto table = NewTable("R", zkRootTableMemory);
  ASSERT_EQ(0, table->CreateFiles(nullptr, TStringList(), zkTableFileFlags(zkRootTableMemory), *dict, 0)) << Parked();
  TzkServerBaseTable* first = nullptr;
  ASSERT_EQ(0, table->ResolveTableName("one", first));  // letter case ignored
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("R:One", first->ObjectName());
  EXPECT_EQ("R:One:Deep", first->Child(0)->ObjectName());
  struct TCase {
    const char* path;
    const char* found;    // object name, nullptr for 10024
    const char* message;  // the parked text after the placeholder
  };
  // "Deep:..:..:Two" goes from R:One to R:One:Deep, back to R:One, up to R and down to R:Two.
  // "..:.." reaches R with its first step and fails on the second, so the message names R, the
  // table where the walk stopped, and not the starting table.
  const TCase cases[] = {
      {"", "R:One", nullptr},
      {".", "R:One", nullptr},
      {"..", "R", nullptr},
      {"..:Two", "R:Two", nullptr},
      {".:Deep", "R:One:Deep", nullptr},
      {"Deep:..:..:Two", "R:Two", nullptr},
      {"..:..", nullptr, " No parent for table \"R\""},
      {"Missing", nullptr, " No child table called \"Missing\" in table \"R:One\""},
      {"..:Two:Deep", nullptr, " No child table called \"Deep\" in table \"R:Two\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts non-null, so the null expected after a failure shows that the call itself cleared the
    // result.
    TzkServerBaseTable* found = first;
    const TzkErrorCode code = first->ResolveTableName(c.path, found);
    if (c.found) {
      ASSERT_EQ(0, code);
      EXPECT_EQ(c.found, found->ObjectName());
    } else {
      EXPECT_EQ(zkErrTableNotFound, code);
      EXPECT_EQ(nullptr, found);
      EXPECT_EQ(std::string(SzkStdTextPlaceholder) + c.message, Parked());
    }
  }
}

TEST_F(ServerRootTableTest, UnnamedTablesGetDistinctNames) {
  auto a = NewTable("", zkRootTableCursorTemp);
  auto b = NewTable("", zkRootTableCursorTemp);
  // Position 0 means the generated name begins with this prefix, leading blank included; what
  // follows it must differ between the two tables.
  EXPECT_EQ(0u, a->TableName().find(" UnnamedTable_"));
  EXPECT_NE(a->TableName(), b->TableName());
}

TEST_F(ServerRootTableTest, FileFlagsByKind) {
  EXPECT_EQ(0, zkTableFileFlags(zkRootTableDisk));
  EXPECT_EQ(zkFileFlagMemoryOnly | zkFileFlagKeepSnapshots, zkTableFileFlags(zkRootTableMemory));
  EXPECT_EQ(zkFileFlagMemoryOnly | zkFileFlagKeepSnapshots, zkTableFileFlags(zkRootTableDatabaseTemp));
  // The temporary table of a cursor is the one memory kind without the snapshot flag.
  EXPECT_EQ(zkFileFlagMemoryOnly, zkTableFileFlags(zkRootTableCursorTemp));
}

TEST_F(ServerRootTableTest, MemoryKindsTouchNoFile) {
  for (uint8_t kind : {zkRootTableMemory, zkRootTableDatabaseTemp, zkRootTableCursorTemp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opAll);
    auto table = NewTable(zkTestName("M", kind), kind);
    auto dict = Dictionary(2);
    ASSERT_EQ(0, table->CreateFiles(nullptr, TStringList(), zkTableFileFlags(kind), *dict, 0));
    EXPECT_EQ(2, table->FileCount());
    EXPECT_NE(nullptr, table->RecordEngine());
    // Read below passes no transaction, so the text has to be committed before it can be seen
    // there.
    TzkServerTransaction t(manager_, false, false, false, nullptr);
    Write(*table, t, "DATA", "in memory");
    t.Commit();
    EXPECT_EQ("in memory", Read(*table, nullptr, "DATA"));
    EXPECT_EQ(0, table->CloseFiles());
    // Creating, writing, committing, reading and closing together must not have reached the file
    // system once.
    EXPECT_EQ(0u, fs_.OperationCount());
  }
}

TEST_F(ServerRootTableTest, ADiskTableIsCreatedClosedAndOpened) {
  {
    // The inner block destroys this table before the second one opens the same files.
    auto table = NewTable("Disk");
    auto dict = Dictionary(2);
    ASSERT_EQ(0, table->CreateFiles(nullptr, TStringList(), 0, *dict, 0));
    EXPECT_TRUE(fs_.FileExists("/Disk.zk1"));
    EXPECT_TRUE(fs_.FileExists("/Disk.x1"));
    EXPECT_EQ(zkNewFileVersion, table->MainFile()->CreatingVersion());
    TzkServerTransaction t(manager_, false, false, false, nullptr);
    Write(*table, t, "DATA", "kept");
    t.Commit();
    EXPECT_EQ(0, table->CloseFiles());
    EXPECT_EQ(0, table->FileCount());
  }
  // Opened in another letter case and without a dictionary: the field count checked below can only
  // come from what the file holds.
  auto table = NewTable("disk");
  ASSERT_EQ(0, table->OpenFiles(nullptr, TStringList(), 0, 0));
  EXPECT_EQ("Disk", table->TableName());  // the spelling on disk
  EXPECT_EQ(2, table->FileCount());
  EXPECT_EQ(1, table->Dictionary().GetFieldsDescriptor()->GetFieldCount());
  EXPECT_EQ("kept", Read(*table, nullptr, "DATA"));
  EXPECT_NE(nullptr, table->RecordEngine());
}

TEST_F(ServerRootTableTest, ATableIsMadeAnewFromItsOwnDictionary) {
  TzkServerRootTable& table = MakeTable("Again", zkRootTableDisk);
  TzkServerTransaction t(manager_, false, false, false, nullptr);
  Write(table, t, "DATA", "old");
  t.Commit();
  ASSERT_EQ(0, table.CloseFiles());
  // The dictionary passed in is the table's own, so source and target are the same object.
  // CreateFiles must not clear it before it has been used; the one field found afterwards shows
  // that it survived.
  ASSERT_EQ(0, table.CreateFiles(nullptr, TStringList(), 0, table.Dictionary(), 0));
  EXPECT_EQ(1, table.Dictionary().GetFieldsDescriptor()->GetFieldCount());
  // Read gives "-" when the stream is not there: the old content went with the old files.
  EXPECT_EQ("-", Read(table, nullptr, "DATA"));
}

TEST_F(ServerRootTableTest, AFailedSecondFileLeavesNoFile) {
  auto table = NewTable("Two");
  auto dict = Dictionary(2);
  // The second open fails, at a point where the first file already exists. CreateFiles then has to
  // close and delete that one too, or a later open would find half a table.
  fs_.FailOperation(2, EIO, false, TzkFaultFileSystem::opOpen);
  EXPECT_NE(0, table->CreateFiles(nullptr, TStringList(), 0, *dict, 0));
  EXPECT_EQ(0, table->FileCount());
  EXPECT_FALSE(fs_.FileExists("/Two.zk1"));
  EXPECT_FALSE(fs_.FileExists("/Two.x1"));
}

TEST_F(ServerRootTableTest, AFailedOpenClosesItsFilesAndNamesTheTable) {
  auto missing = NewTable("Nothing");
  // No such file was ever created, so this open fails for a plain reason; the block below fails on
  // sharing instead.
  EXPECT_NE(0, missing->OpenFiles(nullptr, TStringList(), 0, 0));
  EXPECT_EQ(0, missing->FileCount());
  {
    // Held exclusively by the first table: the second cannot have it.
    auto table = std::make_unique<TzkServerRootTable>(nullptr, zkRootTableDisk, zkAccessReadWrite, zkShareExclusive,
                                                      "Held", &manager_);
    auto dict = Dictionary();
    ASSERT_EQ(0, table->CreateFiles(nullptr, TStringList(), 0, *dict, 0));
    auto exclusive = NewTable("Held");
    // The sharing conflict is reported as a table not found, with the table's name in the parked
    // text.
    EXPECT_EQ(zkErrTableNotFound, exclusive->OpenFiles(nullptr, TStringList(), 0, 0));
    EXPECT_EQ(std::string(SzkStdTextPlaceholder) + " Error opening files for root table \"Held\"", Parked());
    EXPECT_EQ(0, exclusive->FileCount());
  }
}

TEST_F(ServerRootTableTest, PasswordsNameTheDefaultEncryption) {
  TStringList passwords;
  passwords.Add("secret");
  {
    auto table = NewTable("Enc");
    auto dict = Dictionary();
    ASSERT_EQ(0, table->CreateFiles(nullptr, passwords, 0, *dict, 0));
    // The test's dictionary names no engine; giving a password is enough for the default one to be
    // entered.
    EXPECT_EQ(zkDefaultEngineName, table->Dictionary().GetEncryptionEngine());
    EXPECT_EQ("secret", table->GetPassword());
    EXPECT_EQ(0, table->SetPasswords(passwords));
  }
  auto wrong = NewTable("Enc");
  // An encrypted table must not open with an empty password list.
  EXPECT_NE(0, wrong->OpenFiles(nullptr, TStringList(), 0, 0));
  {
    auto right = NewTable("Enc");
    ASSERT_EQ(0, right->OpenFiles(nullptr, passwords, 0, 0));
    EXPECT_EQ("secret", right->GetPassword());
    // Taken before the password change as the baseline: committing the change must move the
    // header's LSN forward.
    const int64_t stamp = right->GetHeaderLSN(nullptr);
    EXPECT_GT(stamp, 0);
    TzkServerTransaction t(manager_, false, false, false, nullptr);
    ASSERT_EQ(0, right->ChangeAllPasswords(t, "changed"));
    t.Commit();
    EXPECT_GT(right->GetHeaderLSN(nullptr), stamp);
  }
  TStringList changed;
  changed.Add("changed");
  // The table that changed the password is gone by now, so these opens depend on what was written
  // to disk: the old password fails and the new one works.
  auto old = NewTable("Enc");
  EXPECT_NE(0, old->OpenFiles(nullptr, passwords, 0, 0));
  auto renewed = NewTable("Enc");
  EXPECT_EQ(0, renewed->OpenFiles(nullptr, changed, 0, 0));
}

TEST_F(ServerRootTableTest, RowVersions) {
  auto dict = Dictionary();
  dict->GetFieldsDescriptor()->AddField("Rev", "", nullptr, zktRecRev, 0, 0, false);
  auto table = NewTable("Rows", zkRootTableMemory);
  ASSERT_EQ(0, table->CreateFiles(nullptr, TStringList(), zkTableFileFlags(zkRootTableMemory), *dict, 0));
  // The dictionary's own field has index 0, so the added row version field is 1.
  ASSERT_EQ(1, table->RowVersionField());
  const TzkFieldsDescriptor& fields = *table->FieldsDescriptor();
  std::vector<uint8_t> stored(static_cast<size_t>(table->RecordLength())), record(stored.size());
  fields.InitRecord(stored.data());
  fields.InitRecord(record.data());
  // Only the stored record gets a starting version; the other keeps the NULL from InitRecord.
  table->InitRowVersion(stored.data());
  EXPECT_FALSE(fields.IsFieldNull(1, stored.data()));
  // The stored version 0 matches the NULL in the record, and the record gets 0 + 1 = 1.
  EXPECT_EQ(0, table->BumpRowVersion(stored.data(), record.data()));  // NULL counts as 0
  uint32_t value = 0;
  bool isNull = true;
  fields.GetFieldValue(1, record.data(), &value, isNull);
  EXPECT_EQ(1u, value);
  // The stored record still says 0 while the record now says 1. The mismatch means the row was
  // changed in between, so the second bump is refused.
  EXPECT_EQ(zkErrRecordChanged, table->BumpRowVersion(stored.data(), record.data()));
}

// A cursor whose close callback makes it leave its table.
class TCursor : public TzkTableCursorEntry {
 public:
  TCursor(TzkServerBaseTable& table, bool callback) : table_(table), callback_(callback) { table.AddCursor(*this); }
  ~TCursor() override { table_.RemoveCursor(*this); }
  bool HasCloseCallback() const override { return callback_; }
  // Leaving the table here is what lets CanClose succeed after the call. The destructor calls
  // RemoveCursor again, so that must accept a cursor which is already out.
  void CallCloseCallback() override {
    calls++;
    table_.RemoveCursor(*this);
  }
  int calls = 0;

 private:
  TzkServerBaseTable& table_;
  bool callback_;
};

// The third argument is the use count, and any use refuses the close. The second allows close
// callbacks to be called, and the first is what a memory table needs before it may close.
TEST_F(ServerRootTableTest, CanClose) {
  TzkServerRootTable& table = MakeTable("C", zkRootTableDisk);
  EXPECT_TRUE(table.CanClose(false, false, 0));
  EXPECT_FALSE(table.CanClose(false, false, 1));  // the use count decides
  {
    TCursor plain(table, false);
    // A cursor without a callback cannot be asked to leave, so it blocks the close even with both
    // flags set.
    EXPECT_FALSE(table.CanClose(true, true, 0));
  }
  {
    TCursor closing(table, true);
    // With the second flag off the callback is not called and the cursor blocks like a plain one.
    EXPECT_FALSE(table.CanClose(true, false, 0));
    EXPECT_EQ(0, closing.calls);
    EXPECT_TRUE(table.CanClose(true, true, 0));
    EXPECT_EQ(1, closing.calls);
  }
  {
    TzkServerTransaction t(manager_, false, false, false, nullptr);
    TzkServerTransactionLevelTableLink* link = nullptr;
    // A transaction's link to the table blocks the close with no cursor open; the rollback lets go
    // of it, as the check after this block shows.
    ASSERT_EQ(0, t.AcquireTableLink(table, false, true, nullptr, link));
    EXPECT_FALSE(table.CanClose(true, true, 0));
    t.Rollback();
  }
  EXPECT_TRUE(table.CanClose(true, true, 0));
  TzkServerRootTable& memory = MakeTable("Mem", zkRootTableMemory);
  // The disk table could close with these same arguments.
  EXPECT_FALSE(memory.CanClose(false, false, 0));
  EXPECT_TRUE(memory.CanClose(true, false, 0));
}

}  // namespace
