// The server database's table operations, its database-local ("##")
// tables, changed-table reports, properties, one-shot statements and free
// space, on the fault file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartup.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdServerTestUtils.h"
#include "zksrServerCursor.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrSqlEngineBase.h"

namespace {

// A statement whose steps fail as scripted: `failAt` is the step (1
// prepare, 2 set parameters, 3 execute, 4 get parameters) that answers
// `failure`; 0 lets every step succeed.
struct TScript {
  int FailAt = 0;
  TzkErrorCode Failure = 0;
  std::vector<std::string> Calls;
};

class TScriptedStatement : public TzkServerStatement {
 public:
  TScriptedStatement(TzkAbstractDatabase* database, uint32_t timeout, TScript& script)
      : TzkServerStatement(database, timeout), script_(script) {}

 protected:
  TzkErrorCode Step(int step, const char* name) {
    script_.Calls.push_back(name);
    return script_.FailAt == step ? EzkBaseException::ParkError(script_.Failure, {}) : 0;
  }
  TzkErrorCode InternalPrepare(int32_t, std::string_view, TStream*) override { return Step(1, "prepare"); }
  TzkErrorCode InternalSetParams(TzkSqlParamList&, TStream*) override { return Step(2, "setparams"); }
  TzkErrorCode InternalExec(TzkServerObjectPtr<TzkAbstractCursor>&, uint8_t, TStream*) override {
    return Step(3, "exec");
  }
  TzkErrorCode InternalGetParams(TzkSqlParamList&, TStream*) override { return Step(4, "getparams"); }

 private:
  TScript& script_;
};

class TScriptedSqlEngine : public TzkBaseSqlEngine {
  ZK_CLASS_INFO(TzkClassInfo)
 public:
  void ReleaseResources() override {}
  TzkErrorCode CreateStatement(TzkAbstractDatabase* database, TzkServerObjectPtr<TzkAbstractStatement>& statement,
                               uint32_t timeout) override {
    statement = zkMakeServerObject<TScriptedStatement>(database, timeout, script);
    return 0;
  }
  TScript script;
};

}  // namespace

const TzkClassInfo& TScriptedSqlEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TScriptedSqlEngine", &TzkBaseSqlEngine::StaticClassInfo());
  return info;
}

namespace {

TzkServerTableCursor& AsTable(TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  return static_cast<TzkServerTableCursor&>(*cursor);
}

class DatabaseTest : public TableCursorTest {
 protected:
  static TzkIndexDescriptor* ByName(TzkDataDictionary& dict) {
    TzkMainIndicesDescriptor* indices = dict.GetIndicesDescriptor();
    return indices->GetIndex(indices->GetIndexNumber("ByName"));
  }
  TzkServerDatabase& Db(TzkServerObjectPtr<TzkAbstractDatabase>& db) { return static_cast<TzkServerDatabase&>(*db); }
  TzkServerObjectPtr<TzkAbstractDatabase> OpenOn(const std::string& path, TzkServerSession* session = nullptr) {
    TzkServerObjectPtr<TzkAbstractDatabase> db;
    EXPECT_EQ(0, (session ? *session : Session())
                     .OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, path))
        << Parked();
    return db;
  }
  static std::vector<std::string> Names(TzkAbstractDatabase& db) {
    TStringList list;
    EXPECT_EQ(0, db.GetTableNames(list));
    return {list.begin(), list.end()};
  }
  static bool Exists(TzkAbstractDatabase& db, std::string_view name) {
    bool exists = true;
    EXPECT_EQ(0, db.TableExists(name, "", true, exists)) << Parked();
    return exists;
  }
  static int32_t FieldCount(TzkAbstractDatabase& db, std::string_view name) {
    TzkDataDictionary dict;
    EXPECT_EQ(0, db.GetDictionary(name, "", dict)) << Parked();
    return dict.GetFieldsDescriptor()->GetFieldCount();
  }
  // A dictionary of `fields` Int32 fields.
  static std::unique_ptr<TzkDataDictionary> Fields(int fields) {
    auto dict = std::make_unique<TzkDataDictionary>();
    for (int i = 0; i < fields; ++i)
      dict->GetFieldsDescriptor()->AddField(Tag("F", i), "", nullptr, zktInt32, 0, 0, false);
    return dict;
  }
  TzkServerRootTable* Mapped(TzkAbstractDatabase& db, const std::string& name) {
    TzkTableMapper& mapper = *static_cast<TzkServerDatabase&>(db).TableMapper();
    TzkTableMapper::TMappings& mappings = mapper.LockMappings();
    const auto it = mappings.find(name);
    TzkServerRootTable* table = it == mappings.end() ? nullptr : it->second;
    mapper.UnlockMappings();
    return table;
  }
};

// Create, rename, empty and delete of disk tables, with the names checked
// before anything else and every step visible through the database.
TEST_F(DatabaseTest, DiskTableOperations) {
  auto db = OpenOn("/data");
  EXPECT_EQ(0, db->CreateTable(false, "Orders", false, 0, Fields(2).get(), "")) << Parked();
  EXPECT_TRUE(fs_.FileExists("/data/Orders.zk1"));
  EXPECT_EQ(zkErrTableExists, db->CreateTable(false, "Orders", false, 0, Fields(1).get(), ""));
  EXPECT_EQ(0, db->CreateTable(true, "Orders", false, 0, Fields(3).get(), ""));
  EXPECT_EQ(3, FieldCount(*db, "Orders"));
  EXPECT_TRUE(Exists(*db, "Orders"));
  EXPECT_EQ(0, db->RenameTable("Orders", "Sales", ""));
  EXPECT_FALSE(Exists(*db, "Orders"));
  EXPECT_EQ((std::vector<std::string>{"Sales"}), Names(*db));
  EXPECT_EQ(0, db->EmptyTable("Sales", ""));
  EXPECT_EQ(3, FieldCount(*db, "Sales"));
  EXPECT_EQ(0, db->DeleteTable("Sales", ""));
  EXPECT_FALSE(fs_.FileExists("/data/Sales.zk1"));
  EXPECT_TRUE(Names(*db).empty());

  struct Case {
    const char* what;
    std::function<TzkErrorCode()> call;
    TzkErrorCode expected;
  };
  const Case cases[] = {
      {"delete of an empty name", [&] { return db->DeleteTable("", ""); }, zkErrTableNotFound},
      {"rename to a path", [&] { return db->RenameTable("Sales", "a/b", ""); }, zkErrInvalidTableName},
      {"create with \"=\"", [&] { return db->CreateTable(false, "A=B", false, 0, Fields(1).get(), ""); },
       zkErrInvalidTableName},
      {"create without dictionary", [&] { return db->CreateTable(false, "A", false, 0, nullptr, ""); },
       zkErrInvalidParameter},
      {"dictionary of a missing table", [&] {
         TzkDataDictionary d;
         return db->GetDictionary("Missing", "", d);
       },
       zkErrTableNotFound},
      {"copy into the same folder", [&] {
         TzkServerObjectPtr<TzkAbstractTaskInfo> task;
         auto other = OpenOn("/data");
         return db->CopyTable("Sales", "", task, other.get());
       },
       zkErrSameTable},
      {"copy into no server database", [&] {
         TzkServerObjectPtr<TzkAbstractTaskInfo> task;
         return db->CopyTable("Sales", "", task, nullptr);
       },
       zkErrInvalidParameter},
      {"copy into another session's database", [&] {
         TzkServerObjectPtr<TzkAbstractTaskInfo> task;
         return db->CopyTable("Sales", "", task, db2_.get());
       },
       zkErrDifferentSessions},
      {"restructure of a child table", [&] {
         TzkServerObjectPtr<TzkAbstractTaskInfo> task;
         return db->RestructureTable("Sales:Lines", "", task, nullptr, Fields(1).get());
       },
       zkErrInvalidTableName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, c.call());
  }
}

// RestructureTable checks the caller's dictionary before anything is made:
// an invalid one fails with its own code and leaves no target behind.
TEST_F(DatabaseTest, RestructureChecksTheDictionaryFirst) {
  auto db = OpenOn("/data");
  ASSERT_EQ(0, db->CreateTable(false, "Orders", false, 0, Fields(1).get(), ""));
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  TzkDataDictionary invalid;  // no fields
  invalid.RemoveStreamDescriptor();
  const TzkErrorCode code = db->RestructureTable("Orders", "", task, nullptr, &invalid);
  EXPECT_NE(0, code);
  EXPECT_NE(zkErrNotSupported, code);
  EXPECT_EQ((std::vector<std::string>{"Orders"}), Names(*db));
  // A valid one runs.
  ASSERT_EQ(0, db->RestructureTable("Orders", "", task, nullptr, Fields(2).get())) << Parked();
  task->WaitStopped();
  bool finished = false;
  TzkTaskStatus status;
  EXPECT_EQ(0, task->GetStatus(finished, status));
  EXPECT_EQ(0, status.errorCode);
  EXPECT_EQ((std::vector<std::string>{"Orders"}), Names(*db));
}

// "##" tables belong to the database (and the private databases sharing its
// mapper): two databases on one folder keep theirs apart, and the tables go
// with the last database that shares the mapper.
TEST_F(DatabaseTest, DoubleHashTablesStayWithTheirDatabase) {
  auto a = OpenOn("/data");
  auto b = OpenOn("/data");
  TzkServerFolder& folder = *FolderOf(a);
  ASSERT_EQ(0, a->CreateTable(false, "##tmp", false, 0, Fields(1).get(), "")) << Parked();
  ASSERT_EQ(0, b->CreateTable(false, "##tmp", false, 0, Fields(2).get(), "")) << Parked();
  ASSERT_EQ(0, a->CreateTable(false, "##onlyA", false, 0, Fields(1).get(), ""));
  EXPECT_EQ(1, FieldCount(*a, "##tmp"));
  EXPECT_EQ(2, FieldCount(*b, "##tmp"));
  EXPECT_TRUE(Exists(*a, "##onlyA"));
  EXPECT_FALSE(Exists(*b, "##onlyA"));
  EXPECT_EQ((std::vector<std::string>{"##onlyA", "##tmp"}), Names(*a));
  EXPECT_EQ((std::vector<std::string>{"##tmp"}), Names(*b));
  EXPECT_FALSE(fs_.FileExists("/data/##tmp.zk1"));
  EXPECT_EQ(zkErrTableExists, a->CreateTable(false, "##tmp", false, 0, Fields(3).get(), ""));

  // Rename and empty stay in the mapper; a cursor on the table blocks both
  // empty and delete.
  ASSERT_EQ(0, a->RenameTable("##onlyA", "##renamed", ""));
  EXPECT_EQ(zkErrTableExists, a->RenameTable("##renamed", "##tmp", ""));
  EXPECT_TRUE(Exists(*a, "##renamed"));
  TzkServerRootTable* before = Mapped(*a, "##renamed");
  ASSERT_NE(nullptr, before);
  EXPECT_EQ("##renamed", before->Dictionary().GetBaseName());
  {
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(a.get(), false, zkShareShared, zkOpenReadWrite, 0u,
                                                           *before);
    EXPECT_EQ(zkErrTableOpen, a->EmptyTable("##renamed", ""));
    EXPECT_EQ(zkErrTableOpen, a->DeleteTable("##renamed", ""));
  }
  ASSERT_EQ(0, a->EmptyTable("##renamed", ""));
  EXPECT_NE(before, Mapped(*a, "##renamed"));
  EXPECT_EQ(1, FieldCount(*a, "##renamed"));
  ASSERT_EQ(0, a->DeleteTable("##renamed", ""));
  EXPECT_FALSE(Exists(*a, "##renamed"));

  // A private database sharing a's mapper sees a's tables and keeps them
  // alive after a is freed.
  TzkServerObjectPtr<TzkServerDatabase> priv = zkMakeServerObject<TzkServerDatabase>(
      Session(), "", 0u, nullptr, folder, zkOpenReadWrite, zkShareShared, Db(a).TableMapper());
  EXPECT_EQ(1, FieldCount(*priv, "##tmp"));
  const size_t tables = folder.TableCount();
  a.reset();
  EXPECT_EQ(tables, folder.TableCount());
  EXPECT_EQ(1, FieldCount(*priv, "##tmp"));
  priv.reset();
  EXPECT_EQ(tables - 1, folder.TableCount());
  EXPECT_EQ(2, FieldCount(*b, "##tmp"));
}

// Names that are no valid table names ("$" names) never reach the caller;
// TableExists answers false for an empty name and for a missing child.
TEST_F(DatabaseTest, TableNamesAndExistence) {
  auto db = OpenOn("/data");
  ASSERT_EQ(0, FolderOf(db)->CreateTable(false, "$SQL$", zkTableKindDisk, Fields(1).get(), 0, ""));
  ASSERT_EQ(0, db->CreateTable(false, "Visible", false, 0, Fields(1).get(), ""));
  EXPECT_EQ((std::vector<std::string>{"Visible"}), Names(*db));
  bool exists = true;
  EXPECT_EQ(0, db->TableExists("", "", false, exists));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(Exists(*db, "Visible"));
  EXPECT_FALSE(Exists(*db, "Visible:Child"));
  EXPECT_FALSE(Exists(*db, "Missing"));
  EXPECT_FALSE(Exists(*db, "Missing:Child"));
  EXPECT_EQ(zkErrObjectNotFound, Db(db).InternalTableExists("Missing", "", 0));

  // ForEachTableDictionary walks the names in order and stops on true.
  std::vector<std::string> seen;
  const bool stopped = Db(db).ForEachTableDictionary(
      [](void*, const TzkDataDictionary& dictionary, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(dictionary.GetBaseName());
        return false;
      },
      &seen, nullptr);
  EXPECT_FALSE(stopped);
  EXPECT_EQ((std::vector<std::string>{"$SQL$", "Visible"}), seen);
}

// On a read-only folder every database is read-only and every table change
// gives 10501, after the name checks.
TEST_F(DatabaseTest, ReadOnlyFolder) {
  {
    auto writable = OpenOn("/data");
    ASSERT_EQ(0, writable->CreateTable(false, "Kept", false, 0, Fields(1).get(), ""));
  }
  TearDown();
  session_.reset();
  engine_->SetActive(false);
  engine_->SetOptions(zkOption(seoReadOnly));
  engine_->SetActive(true);
  auto db = OpenOn("/data");
  EXPECT_EQ(zkOpenReadOnly, Db(db).OpenMode());
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  EXPECT_EQ(zkErrDatabaseReadOnly, db->CreateTable(false, "T", false, 0, Fields(1).get(), ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->CreateTable(false, "##T", false, 0, Fields(1).get(), ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->DeleteTable("T", ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->EmptyTable("T", ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->RenameTable("T", "U", ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->PackTable("T", "", task));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->RestructureTable("T", "", task, nullptr, Fields(1).get()));
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  EXPECT_EQ(zkErrDatabaseReadOnly, db->OpenCursor(cursor, "Kept", false, 0, zkShareShared, zkOpenReadWrite, ""));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->OpenCursor(cursor, "Kept", false, 0, zkShareShared, 1, ""));
  ASSERT_EQ(0, db->OpenCursor(cursor, "Kept", false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
  EXPECT_TRUE(AsTable(cursor).ReadOnly());
  EXPECT_EQ(zkErrDatabaseReadOnly, db->ChangeTablePassword("Kept", "", "x"));
  cursor.reset();
  EXPECT_EQ(zkErrDatabaseReadOnly, db->AddIndex("T", "", false, nullptr));
  EXPECT_EQ(zkErrDatabaseReadOnly, db->DropIndex("T", "", 0, ""));
  EXPECT_EQ(zkErrInvalidTableName, db->RenameTable("T", "a/b", ""));  // names first
  EXPECT_EQ(zkErrTableNotFound, db->DeleteTable("", ""));
}

// GetChangedTables lists each table written since the last call once, only
// tables the database has cursors on, nothing right after creation.
TEST_F(DatabaseTest, ChangedTables) {
  auto dict = Dictionary(false);
  TzkServerRootTable& t = MakeTable("Changes", *dict);
  TzkServerRootTable& quiet = MakeTable("Quiet", *dict);
  TzkServerRootTable& unwatched = MakeTable("Unwatched", *dict);
  auto watcher = OpenOn("#cursors");
  auto cursorOf = [&](TzkAbstractDatabase* db, TzkServerRootTable& table) {
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(
        zkMakeServerObject<TzkServerTableCursor>(db, false, zkShareShared, zkOpenReadWrite, 0u, table).release()));
    return static_cast<TzkServerTableCursor*>(cursors_.back().get());
  };
  cursorOf(watcher.get(), t);
  cursorOf(watcher.get(), t);
  cursorOf(watcher.get(), quiet);
  auto changed = [&] {
    TStringList list;
    EXPECT_EQ(0, watcher->GetChangedTables(list)) << Parked();
    return std::vector<std::string>(list.begin(), list.end());
  };
  EXPECT_TRUE(changed().empty());
  // Another session writes both watched and unwatched tables.
  TzkServerTableCursor* writer = cursorOf(db2_.get(), t);
  TRecord r = Record(*writer, 1, "one");
  ASSERT_EQ(0, writer->Insert(false, r.data())) << Parked();
  TzkServerTableCursor* other = cursorOf(db2_.get(), unwatched);
  ASSERT_EQ(0, other->Insert(false, r.data())) << Parked();
  EXPECT_EQ((std::vector<std::string>{"Changes"}), changed());
  EXPECT_TRUE(changed().empty());
  r = Record(*writer, 2, "two");
  ASSERT_EQ(0, writer->Insert(false, r.data()));
  EXPECT_EQ((std::vector<std::string>{"Changes"}), changed());
  cursors_.clear();  // before the watcher, which would close its own
}

// The folder's properties come before the context's; listing merges both.
TEST_F(DatabaseTest, PropertiesAskTheFolderFirst) {
  auto db = OpenOn("/data");
  TzkServerFolder& folder = *FolderOf(db);
  ASSERT_EQ(0, folder.SetProperty("Shared", "folder"));
  ASSERT_EQ(0, db->GetTransContext()->SetProperty("Shared", "context"));
  ASSERT_EQ(0, db->GetTransContext()->SetProperty("OnlyContext", "c"));
  std::string value;
  EXPECT_EQ(0, db->GetProperty("Shared", value));
  EXPECT_EQ("folder", value);
  EXPECT_EQ(0, db->GetProperty("OnlyContext", value));
  EXPECT_EQ("c", value);
  EXPECT_EQ(zkErrObjectNotFound, db->GetProperty("Nowhere", value));
  TStringList all;
  ASSERT_EQ(0, db->ListAll(all));
  EXPECT_EQ("folder", all.Values("Shared"));
  EXPECT_EQ("c", all.Values("OnlyContext"));
}

// ExecDirect reports how far it got, frees its statement in every case and
// returns the first failing step's code; without an SQL engine the
// statement cannot be made.
TEST_F(DatabaseTest, ExecDirectStagesAndStatementLifetime) {
  auto db = OpenOn("/data");
  TzkServerObjectPtr<TzkAbstractStatement> statement;
  EXPECT_EQ(zkErrNotSupported, db->AllocStatement(statement, 0));
  EXPECT_EQ("An SQL Engine is required", Parked());
  int32_t stage = -1;
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  EXPECT_EQ(zkErrNotSupported, db->ExecDirect(0, 0, stage, nullptr, nullptr, 2, cursor, nullptr, nullptr, nullptr,
                                              "SELECT 1"));
  EXPECT_EQ(zkesNone, stage);

  db.reset();
  TearDown();
  session_.reset();
  engine_->SetActive(false);
  auto sql = TComponent::Create<TScriptedSqlEngine>();
  engine_->SetSqlEngine(sql.get());
  engine_->SetActive(true);
  db = OpenOn("/data");
  TzkMemoryStream reply;
  struct Case {
    int failAt;
    bool getParams;
    int32_t stage;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, false, zkesAllocated, {"prepare"}},
      {2, false, zkesPrepared, {"prepare", "setparams"}},
      {3, false, zkesParamsSet, {"prepare", "setparams", "exec"}},
      {4, true, zkesExecuted, {"prepare", "setparams", "exec", "getparams"}},
      {0, false, zkesExecuted, {"prepare", "setparams", "exec"}},
      {0, true, zkesParamsRead, {"prepare", "setparams", "exec", "getparams"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    sql->script = TScript{c.failAt, 15461, {}};
    TzkSqlParamList params;
    const TzkErrorCode code = db->ExecDirect(5000, 0, stage, c.getParams ? &reply : nullptr, &reply, 2, cursor,
                                             &reply, &params, &reply, "SELECT 1");
    EXPECT_EQ(c.failAt ? 15461 : 0, code);
    EXPECT_EQ(c.stage, stage);
    EXPECT_EQ(c.calls, sql->script.Calls);
    EXPECT_EQ(0u, db->Statements().Count());
    EXPECT_EQ(nullptr, cursor.get());
  }
  db.reset();
  session_.reset();
  engine_->SetActive(false);
}

TEST_F(DatabaseTest, FreeSpace) {
  fs_.SetCapacity(8 << 20);
  auto db = OpenOn("/data");
  int64_t space = -1;
  ASSERT_EQ(0, db->GetFreeSpaceKB(space));
  EXPECT_EQ((int64_t{8 << 20} - fs_.UsedBytes()) / 1024, space);
  auto memory = OpenOn("#memory");
  EXPECT_EQ(zkErrOSError, memory->GetFreeSpaceKB(space));
  EXPECT_EQ(0, space);
}

// A swap in an in-memory folder deletes the source and renames the target.
TEST_F(DatabaseTest, InMemorySwapDeletesThenRenames) {
  TzkServerFolder& folder = *FolderOf(db_);
  ASSERT_EQ(0, db_->CreateTable(false, "Orders", false, 0, Fields(1).get(), ""));
  ASSERT_EQ(0, db_->CreateTable(false, "_REST", false, 0, Fields(2).get(), ""));
  ASSERT_EQ(0, folder.SwapTable("Orders", "_REST", TStringList())) << Parked();
  EXPECT_EQ(2, FieldCount(*db_, "Orders"));
  EXPECT_FALSE(Exists(*db_, "_REST"));
}

// End to end: a table created and written through the database is there,
// with its records, after the engine stopped and started again.
TEST_F(DatabaseTest, CreateWriteRestart) {
  {
    auto db = OpenOn("/data");
    ASSERT_EQ(0, db->CreateTable(false, "Kept", false, 0, Dictionary().get(), "")) << Parked();
    TzkServerRootTable table(FolderOf(db), zkRootTableDisk, zkAccessReadWrite, zkShareReadWrite, "Kept");
    ASSERT_EQ(0, table.OpenFiles(nullptr, TStringList(), 0, 0));
    {
      auto cursor = zkMakeServerObject<TzkServerTableCursor>(db.get(), false, zkShareShared, zkOpenReadWrite, 0u,
                                                             table);
      for (int32_t id = 1; id <= 3; ++id) {
        TRecord r = Record(*cursor, id, Tag("n", id));
        ASSERT_EQ(0, cursor->Insert(false, r.data())) << Parked();
      }
    }
  }
  cursors_.clear();
  db2_.reset();
  session2_.reset();
  db_.reset();
  session_.reset();
  engine_->SetActive(false);
  engine_->SetActive(true);
  auto db = OpenOn("/data");
  EXPECT_TRUE(Exists(*db, "Kept"));
  TzkServerRootTable table(FolderOf(db), zkRootTableDisk, zkAccessRead, zkShareReadWrite, "Kept");
  ASSERT_EQ(0, table.OpenFiles(nullptr, TStringList(), 0, 0));
  auto cursor = zkMakeServerObject<TzkServerTableCursor>(db.get(), false, zkShareShared, zkOpenReadOnly, 0u, table);
  std::vector<int32_t> ids;
  TRecord r = Empty(*cursor);
  while (cursor->Next(false, r.data()) == 0) ids.push_back(Id(*cursor, r));
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), ids);
}

// Extenders of the database hear each table operation before and after; a
// veto is the result and nothing happens; a database-local rename tells no
// one.
TEST_F(DatabaseTest, ExtenderActions) {
  TJournal journal;  // outlives the database, whose extender writes to it to the end
  auto db = OpenOn("/data");
  auto* extender = new TRecExtender(journal, "db", db.get());  // owned by the database
  const auto take = [&] {
    TJournal taken;
    taken.swap(journal);
    return taken;
  };
  ASSERT_EQ(0, db->CreateTable(false, "T", false, 0, Fields(1).get(), ""));
  EXPECT_EQ((TJournal{"db 15 before args", "db 15 after args"}), take());
  EXPECT_TRUE(Exists(*db, "T"));
  EXPECT_EQ((TJournal{"db 26 before args", "db 26 after args"}), take());
  extender->answers[zkeaDeleteTable] = 7777;
  EXPECT_EQ(7777, db->DeleteTable("T", ""));
  EXPECT_EQ((TJournal{"db 24 before args"}), take());
  EXPECT_TRUE(fs_.FileExists("/data/T.zk1"));
  ASSERT_EQ(0, db->CreateTable(false, "##m", false, 0, Fields(1).get(), ""));
  (void)take();
  ASSERT_EQ(0, db->RenameTable("##m", "##n", ""));
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(0, db->RenameTable("T", "U", ""));
  EXPECT_EQ((TJournal{"db 22 before args", "db 22 after args"}), take());
}

// The password list: the given password alone, else the session's list.
TEST_F(DatabaseTest, PasswordList) {
  auto db = OpenOn("/data");
  ASSERT_EQ(0, Session().AddPassword("one"));
  ASSERT_EQ(0, Session().AddPassword("two"));
  const TStringList fromSession = Db(db).MakePasswordList("");
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), std::vector<std::string>(fromSession.begin(), fromSession.end()));
  const TStringList given = Db(db).MakePasswordList("mine");
  EXPECT_EQ((std::vector<std::string>{"mine"}), std::vector<std::string>(given.begin(), given.end()));
}

// ---- Operations through a table cursor -----------------------------------------------------------

// The public OpenCursor applies the cursor-level share rules across the
// sessions of a folder: a table of cases, each on a fresh table, the first
// cursor in one session and the second in the other.
TEST_F(DatabaseTest, OpenCursorShareMatrixAcrossSessions) {
  struct Case {
    const char* what;
    uint8_t share, open;        // the cursor already open (first session)
    uint8_t newShare, newOpen;  // the one asked for (second session)
    TzkErrorCode expected;
  };
  const Case cases[] = {
      {"exclusive first", 0, zkOpenReadOnly, zkShareShared, zkOpenReadOnly, zkErrNeedExclusive},
      {"exclusive asked", zkShareShared, zkOpenReadOnly, 0, zkOpenReadOnly, zkErrNeedExclusive},
      {"shared writers", zkShareShared, zkOpenReadWrite, zkShareShared, zkOpenReadWrite, 0},
      {"shared writer beside no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareShared, 1, zkErrNeedExclusive},
      {"no-writers beside a writer", zkShareShared, zkOpenReadWrite, zkShareNoWriters, zkOpenReadOnly,
       zkErrNeedExclusive},
      {"no-writers beside a reader", zkShareShared, zkOpenReadOnly, zkShareNoWriters, zkOpenReadOnly, 0},
      {"writable no-writers beside no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareNoWriters,
       zkOpenReadWrite, zkErrNeedExclusive},
  };
  auto dict = Dictionary();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Tag("S", n++);
    TzkServerRootTable& table = MakeTable(name, *dict);
    TzkServerObjectPtr<TzkAbstractCursor> first;
    ASSERT_EQ(0, db_->OpenCursor(first, name, false, 0, c.share, c.open, "")) << Parked();
    EXPECT_EQ(&table, &AsTable(first).Table());
    TzkServerObjectPtr<TzkAbstractCursor> second;
    EXPECT_EQ(c.expected, db2_->OpenCursor(second, name, false, 0, c.newShare, c.newOpen, ""));
    EXPECT_EQ(c.expected == 0, second != nullptr);
    if (second) {
      EXPECT_EQ(c.newOpen == zkOpenReadOnly, AsTable(second).ReadOnly());
    }
  }
}

// A conflicting cursor with a close callback (as the BLOB link handler's
// cursors have) is asked to close once and the open succeeds; one without a
// callback keeps the conflict. Names are checked first; a missing table is
// 10024 with its parked text.
TEST_F(DatabaseTest, OpenCursorRetriesAfterCloseCallbacksAndChecksNames) {
  auto dict = Dictionary();
  MakeTable("T", *dict);
  struct Owner {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    int calls = 0;
    static bool Close(void* data, TzkAbstractCursor*) {
      auto* owner = static_cast<Owner*>(data);
      ++owner->calls;
      owner->cursor.reset();
      return true;
    }
  } owner;
  ASSERT_EQ(0, db2_->OpenCursor(owner.cursor, "T", false, 0, zkShareShared, zkOpenReadOnly, ""));
  ASSERT_EQ(0, owner.cursor->SetCloseCallback(&owner, &Owner::Close));
  TzkServerObjectPtr<TzkAbstractCursor> exclusive;
  ASSERT_EQ(0, db_->OpenCursor(exclusive, "T", false, 0, 0, zkOpenReadWrite, "")) << Parked();
  EXPECT_EQ(1, owner.calls);
  EXPECT_EQ(nullptr, owner.cursor);
  TzkServerObjectPtr<TzkAbstractCursor> refused;
  EXPECT_EQ(zkErrNeedExclusive, db2_->OpenCursor(refused, "T", false, 0, zkShareShared, zkOpenReadOnly, ""));
  EXPECT_EQ(nullptr, refused);
  exclusive.reset();

  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  EXPECT_EQ(zkErrInvalidTableName, db_->OpenCursor(cursor, "a/b", false, 0, zkShareShared, zkOpenReadOnly, ""));
  EXPECT_EQ(zkErrTableNotFound, db_->OpenCursor(cursor, "Missing", false, 0, zkShareShared, zkOpenReadOnly, ""));
  EXPECT_EQ(std::string(zkStdTextPlaceholder) + " Root table \"Missing\" not found", Parked());
  EXPECT_EQ(nullptr, cursor);
}

// A table file that cannot be written opens read-only through the public
// path: a writable cursor gives 10763, a read-only one opens.
TEST_F(DatabaseTest, UnwritableTableFileGivesReadOnlyCursors) {
  auto db = OpenOn("/data");
  ASSERT_EQ(0, db->CreateTable(false, "RO", false, 0, Dictionary().get(), "")) << Parked();
  TzkServerFolder& folder = *FolderOf(db);
  ASSERT_EQ(0, folder.CloseInactiveTables());
  ASSERT_EQ(nullptr, folder.FindTable("RO"));
  fs_.SetReadOnly(folder.TableFileName("RO", folder.TableExtension()), true);
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  EXPECT_EQ(zkErrTableReadOnly, db->OpenCursor(cursor, "RO", false, 0, zkShareShared, zkOpenReadWrite, ""))
      << Parked();
  EXPECT_EQ(nullptr, cursor);
  ASSERT_EQ(0, db->OpenCursor(cursor, "RO", false, 0, zkShareShared, zkOpenReadOnly, "")) << Parked();
  EXPECT_TRUE(AsTable(cursor).ReadOnly());
  EXPECT_EQ(zkErrTableReadOnly, db->ChangeTablePassword("RO", "", "new"));
}

// "##" tables opened by cursor belong to their database: two databases on
// one folder reach their own table under the same name, records written in
// one are not seen in the other, and a third database does not find it.
TEST_F(DatabaseTest, DoubleHashTablesOpenedByCursorStayApart) {
  auto a = OpenOn("/data");
  auto b = OpenOn("/data");
  ASSERT_EQ(0, a->CreateTable(false, "##tmp", false, 0, Dictionary().get(), "")) << Parked();
  ASSERT_EQ(0, b->CreateTable(false, "##tmp", false, 0, Dictionary().get(), "")) << Parked();
  TzkServerObjectPtr<TzkAbstractCursor> ca, cb;
  ASSERT_EQ(0, a->OpenCursor(ca, "##tmp", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
  ASSERT_EQ(0, b->OpenCursor(cb, "##tmp", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
  EXPECT_EQ(Mapped(*a, "##tmp"), &AsTable(ca).Table());
  EXPECT_EQ(Mapped(*b, "##tmp"), &AsTable(cb).Table());
  EXPECT_NE(&AsTable(ca).Table(), &AsTable(cb).Table());
  for (int32_t id = 1; id <= 3; ++id) {
    TRecord r = Record(AsTable(ca), id, Tag("a", id));
    ASSERT_EQ(0, ca->Insert(false, r.data())) << Parked();
  }
  const auto count = [](TzkAbstractCursor& cursor) {
    uint32_t n = 0;
    EXPECT_EQ(0, cursor.GetRecordCount(n, false));
    return n;
  };
  EXPECT_EQ(3u, count(*ca));
  EXPECT_EQ(0u, count(*cb));
  uint32_t autoInc = 0;
  ASSERT_EQ(0, a->GetAutoIncValue("##tmp", "", autoInc)) << Parked();
  EXPECT_EQ(3u, autoInc);
  ASSERT_EQ(0, b->GetAutoIncValue("##tmp", "", autoInc)) << Parked();
  EXPECT_EQ(0u, autoInc);
  // A second cursor of the same database shares the mapped table.
  TzkServerObjectPtr<TzkAbstractCursor> again;
  ASSERT_EQ(0, a->OpenCursor(again, "##tmp", false, 0, zkShareShared, zkOpenReadOnly, ""));
  EXPECT_EQ(3u, count(*again));
  auto c = OpenOn("/data");
  TzkServerObjectPtr<TzkAbstractCursor> none;
  EXPECT_EQ(zkErrTableNotFound, c->OpenCursor(none, "##tmp", false, 0, zkShareShared, zkOpenReadOnly, ""));
}

// AddIndex and DropIndex work through an exclusive cursor (10253 beside
// another cursor), tell the folder's and the database's extenders before
// and after; GetAutoIncValue and ChangeTablePassword through a shared one.
TEST_F(DatabaseTest, IndexAutoIncAndPasswordThroughACursor) {
  TJournal journal;  // outlives the database and the folder extender
  auto db = OpenOn("/data");
  ASSERT_EQ(0, db->CreateTable(false, "T", false, 0, Dictionary(false).get(), "")) << Parked();
  {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    ASSERT_EQ(0, db->OpenCursor(cursor, "T", false, 0, zkShareShared, zkOpenReadWrite, ""));
    for (int32_t id = 1; id <= 5; ++id) {
      TRecord r = Record(AsTable(cursor), id, Tag("n", 10 - id));
      ASSERT_EQ(0, cursor->Insert(false, r.data())) << Parked();
    }
    uint32_t value = 0;
    ASSERT_EQ(0, db->GetAutoIncValue("T", "", value)) << Parked();  // beside a shared writer
    EXPECT_EQ(5u, value);
    auto index = Dictionary();
    EXPECT_EQ(zkErrNeedExclusive, db->AddIndex("T", "", false, ByName(*index)));
  }
  auto* dbExtender = new TRecExtender(journal, "db", db.get());  // owned by the database
  std::unique_ptr<TRecExtender> folderExtender(new TRecExtender(journal, "folder", FolderOf(db)));
  auto index = Dictionary();
  ASSERT_EQ(0, db->AddIndex("T", "", true, ByName(*index))) << Parked();
  // The database hears the after-notification before the cursor goes, the
  // folder after it went.
  EXPECT_EQ((TJournal{"folder 20 before args", "db 20 before args", "db 2 after args", "db 20 after args",
                      "db 3 before args", "folder 20 after args"}),
            journal);
  journal.clear();
  {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    ASSERT_EQ(0, db->OpenCursor(cursor, "T", false, 0, zkShareShared, zkOpenReadOnly, ""));
    ASSERT_EQ(0, cursor->SwitchToIndex("ByName", 0, false)) << Parked();
    TRecord r = Empty(AsTable(cursor));
    std::vector<int32_t> ids;
    while (cursor->Next(false, r.data()) == 0) ids.push_back(Id(AsTable(cursor), r));
    EXPECT_EQ((std::vector<int32_t>{5, 4, 3, 2, 1}), ids);
  }
  journal.clear();
  dbExtender->answers[zkeaDropIndex] = 7777;
  EXPECT_EQ(7777, db->DropIndex("T", "", -1, "ByName"));
  EXPECT_EQ((TJournal{"folder 21 before args", "db 21 before args"}), journal);
  dbExtender->answers.clear();
  ASSERT_EQ(0, db->DropIndex("T", "", -1, "ByName")) << Parked();
  EXPECT_NE(0, db->DropIndex("T", "", -1, "ByName"));
  EXPECT_EQ(zkErrInvalidIndexName, db->DropIndex("T", "", -1, "a/b"));
  EXPECT_EQ(zkErrTableNotFound, db->AddIndex("Missing", "", false, ByName(*index)));

  // A table without encryption has no key to change; the name is checked
  // first.
  EXPECT_EQ(zkErrNotSupported, db->ChangeTablePassword("T", "", "new"));
  EXPECT_EQ(zkErrInvalidTableName, db->ChangeTablePassword("a/b", "", "new"));
}

// ---- Referential integrity with table targets ------------------------------------------------------

// Master (ID) and Detail (ID, MasterID) in separate tables: the detail
// requires its master, the master's delete action (the case) acts on the
// details. The engines reach the other table through the database's public
// OpenCursor (shared, writable), as their target cursors do; the target
// cursors go with the cursor that made them.
TEST_F(DatabaseTest, RefIntegrityWithTableTargetsThroughOpenCursor) {
  TzkMappingStarted mapping;
  struct Case {
    const char* what;
    const TzkBaseActionDescriptor::TClass* onDelete;
    TzkErrorCode deleteCode;
    std::vector<int32_t> detailsLeft;  // after deleting master 1
  };
  const Case cases[] = {
      {"block", &TzkBlockDeleteActionDescriptor::StaticClassInfo(), zkErrMasterHasDetails, {10, 11, 20}},
      {"cascade", &TzkCascadeDeleteActionDescriptor::StaticClassInfo(), 0, {20}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string masterName = Tag("Master", round), detailName = Tag("Detail", round++);
    const auto& tableTarget = TzkTableTargetCursorDescriptor::StaticClassInfo();
    auto master = std::make_unique<TzkDataDictionary>();
    master->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    auto* byId = master->EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone);
    static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    TzkReferenceDescriptor* details = zkEnsureRefIntegrityDescriptor(*master).AddReference(nullptr, &tableTarget);
    static_cast<TzkTableTargetCursorDescriptor&>(details->GetTargetCursor()).SetTableName(detailName);
    details->SetTargetIndex("ByMaster");
    static_cast<TzkFieldSourceDescriptor*>(details->AddSource())->SetFieldNumber(0);
    details->AddAction(c.onDelete);

    auto detail = std::make_unique<TzkDataDictionary>();
    detail->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    detail->GetFieldsDescriptor()->AddField("MasterID", "", nullptr, zktInt32, 0, 0, false);
    auto* byMaster = detail->EnsureIndicesDescriptor()->AddIndex("ByMaster", 0, zkDuplicatesAllowed);
    static_cast<TzkCompKeyDescriptor*>(byMaster->GetKeyDescriptor())->AddKeyField(1);
    TzkReferenceDescriptor* owner = zkEnsureRefIntegrityDescriptor(*detail).AddReference(nullptr, &tableTarget);
    static_cast<TzkTableTargetCursorDescriptor&>(owner->GetTargetCursor()).SetTableName(masterName);
    owner->SetTargetIndex("ByID");
    static_cast<TzkFieldSourceDescriptor*>(owner->AddSource())->SetFieldNumber(1);
    owner->AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());

    ASSERT_EQ(0, db_->CreateTable(false, masterName, false, 0, master.get(), "")) << Parked();
    ASSERT_EQ(0, db_->CreateTable(false, detailName, false, 0, detail.get(), "")) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> m, d;
    ASSERT_EQ(0, db_->OpenCursor(m, masterName, false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
    ASSERT_EQ(0, db_->OpenCursor(d, detailName, false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
    const auto insert = [](TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::vector<int32_t> values) {
      TzkServerTableCursor& t = AsTable(cursor);
      std::vector<uint8_t> r(static_cast<size_t>(t.Fields().GetRecordLength()));
      t.Fields().InitRecord(r.data());
      for (size_t i = 0; i < values.size(); ++i)
        t.Fields().SetFieldAsVariant(r.data(), static_cast<int32_t>(i), TzkVariant::FromInteger(values[i]));
      return cursor->Insert(false, r.data());
    };
    const auto ids = [](TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
      TzkServerTableCursor& t = AsTable(cursor);
      std::vector<int32_t> seen;
      TRecord r(static_cast<size_t>(t.Fields().GetRecordLength()));
      EXPECT_EQ(0, cursor->SetToBegin());
      while (cursor->Next(false, r.data()) == 0) seen.push_back(Id(t, r));
      std::sort(seen.begin(), seen.end());
      return seen;
    };
    ASSERT_EQ(0, insert(m, {1})) << Parked();
    ASSERT_EQ(0, insert(m, {2})) << Parked();
    EXPECT_EQ(zkErrMasterMissing, insert(d, {9, 7}));
    ASSERT_EQ(0, insert(d, {10, 1})) << Parked();
    ASSERT_EQ(0, insert(d, {11, 1})) << Parked();
    ASSERT_EQ(0, insert(d, {20, 2})) << Parked();
    EXPECT_EQ((std::vector<int32_t>{10, 11, 20}), ids(d));

    // Delete master 1.
    ASSERT_EQ(0, m->SetToBegin());
    std::vector<uint8_t> r(static_cast<size_t>(AsTable(m).Fields().GetRecordLength()));
    ASSERT_EQ(0, m->Next(false, r.data()));
    EXPECT_EQ(c.deleteCode, m->Delete());
    EXPECT_EQ(c.detailsLeft, ids(d));
    const std::vector<int32_t> mastersLeft = c.deleteCode == 0 ? std::vector<int32_t>{2} : std::vector<int32_t>{1, 2};
    EXPECT_EQ(mastersLeft, ids(m));

    // The engines' target cursors go with their cursors: the tables can
    // then be opened exclusively.
    m.reset();
    d.reset();
    TzkServerObjectPtr<TzkAbstractCursor> exclusive;
    EXPECT_EQ(0, db_->OpenCursor(exclusive, masterName, false, 0, 0, zkOpenReadWrite, "")) << Parked();
    exclusive.reset();
    EXPECT_EQ(0, db_->OpenCursor(exclusive, detailName, false, 0, 0, zkOpenReadWrite, "")) << Parked();
  }
}

}  // namespace
