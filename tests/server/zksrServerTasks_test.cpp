// Pack, copy and restructure as background tasks of the server database:
// the task's result, what the tables hold afterwards, and the set-up's
// refusals (which must leave no target table and no private database).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zksdRecordMapperDescriptor.h"
#include "zksdTableMapperDescriptor.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrServerTaskThread.h"
#include "zksrServerTasks.h"
#include "zkseJournalEngine.h"
#include "zksrJournalEngineBase.h"

namespace {

class ServerTasksTest : public TableCursorTest {
 protected:
  void TearDown() override {
    TzkServerRestructureContainer::afterNodeHook = nullptr;
    TzkServerRebuildIndexTaskInfo::progressHook = nullptr;
    fs_.ClearFaults();
    TableCursorTest::TearDown();
  }

  TzkServerDatabase& Db(bool onDisk) {
    return static_cast<TzkServerDatabase&>(onDisk ? *diskDb_ : *db_);
  }
  TzkServerFolder& Folder(bool onDisk) { return *Db(onDisk).Folder(); }

  // Table `name` with `count` records: ID i, Name "n<i>", auto-increment;
  // every third record deleted again when `holes`.
  void Fill(const std::string& name, bool onDisk, int32_t count, bool holes = false) {
    auto dict = Dictionary();
    MakeTable(name, *dict, onDisk);
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    for (int32_t i = 1; i <= count; ++i) {
      TRecord r = Record(*c, i, Tag("n", i));
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
    if (!holes) return;
    ASSERT_EQ(0, c->InternalSetToBegin());
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0)
      if (Id(*c, r) % 3 == 0) {
        ASSERT_EQ(0, c->InternalDelete(nullptr));
      }
  }

  // (ID, Name) of every record in ID order through the unique index.
  std::vector<std::pair<int32_t, std::string>> Rows(const std::string& name, bool onDisk) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    std::vector<std::pair<int32_t, std::string>> rows;
    if (!c) return rows;
    EXPECT_EQ(0, c->InternalSwitchToIndex("ByID", 0, false));
    EXPECT_EQ(0, c->InternalSetToBegin());
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0) rows.emplace_back(Id(*c, r), Name(*c, r));
    return rows;
  }
  // The IDs in physical order.
  std::vector<int32_t> PhysicalIds(const std::string& name, bool onDisk) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    std::vector<int32_t> ids;
    if (!c) return ids;
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0) ids.push_back(Id(*c, r));
    return ids;
  }
  static std::vector<std::pair<int32_t, std::string>> Expected(int32_t count, bool holes) {
    std::vector<std::pair<int32_t, std::string>> rows;
    for (int32_t i = 1; i <= count; ++i)
      if (!holes || i % 3 != 0) rows.emplace_back(i, Tag("n", i));
    return rows;
  }

  // Waits for the task's thread; its final status.
  static TzkTaskStatus Finish(TzkServerObjectPtr<TzkAbstractTaskInfo>& task) {
    task->WaitStopped();
    bool finished = false;
    TzkTaskStatus status;
    EXPECT_EQ(0, task->GetStatus(finished, status));
    EXPECT_TRUE(finished);
    return status;
  }

  bool Exists(bool onDisk, const std::string& name) { return Folder(onDisk).TableExists(name) == 0; }

  // Adds records through the record engine alone, so no index knows them.
  void AddBehindIndexes(const std::string& name, bool onDisk, const std::vector<int32_t>& ids) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    ASSERT_EQ(0, Context(*c).StartTransaction(false, false));
    for (const int32_t id : ids) {
      TRecord r = Record(*c, id, Tag("x", id));
      TzkRefNr refNr = 0;
      c->Table().RecordEngine()->Insert(*Context(*c).Transaction(), refNr, r.data());
    }
    ASSERT_EQ(0, Context(*c).Commit()) << Parked();
  }
  // Whether the unique index finds `id` by key search.
  bool FindsId(const std::string& name, bool onDisk, int32_t id) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    if (!c || c->InternalSwitchToIndex("ByID", 0, false) != 0) return false;
    TRecord key = Record(*c, id, "");
    TRecord found = Empty(*c);
    return c->InternalFindRecordByKey(1, 0, true, true, found.data(), key.data(), false) == 0 && Id(*c, found) == id;
  }
  // (ID, Name) of every record in the order of index `index`.
  std::vector<std::pair<int32_t, std::string>> RowsBy(const std::string& name, bool onDisk, const char* index) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Db(onDisk).InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    std::vector<std::pair<int32_t, std::string>> rows;
    if (!c) return rows;
    EXPECT_EQ(0, c->InternalSwitchToIndex(index, 0, false));
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0) rows.emplace_back(Id(*c, r), Name(*c, r));
    return rows;
  }
  int32_t Databases() { return engine_->GetCounter(TzkServerCounter::Databases); }
};

// Pack keeps every record, its index entries and the auto-increment
// values, in a memory and a disk folder, and leaves no work table behind.
TEST_F(ServerTasksTest, PackKeepsRecordsAndIndexesAndLeavesNoWorkTable) {
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "disk" : "memory");
    if (onDisk) {
      ASSERT_EQ(0, Open(diskDb_, "/data"));
    }
    Fill("P", onDisk, 47, true);
    const int32_t databases = Databases();
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, Db(onDisk).PackTable("P", "", task)) << Parked();
    const TzkTaskStatus status = Finish(task);
    EXPECT_EQ(0, status.errorCode);
    EXPECT_EQ(32u, status.doneCount);
    EXPECT_EQ(32u, status.totalCount);
    task.reset();
    EXPECT_EQ(databases, Databases());
    EXPECT_EQ(Expected(47, true), Rows("P", onDisk));
    EXPECT_FALSE(Exists(onDisk, "P_PACK"));
    EXPECT_FALSE(Exists(onDisk, "P_Backup"));
    // The auto-increment counter carried over: the next value follows.
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(onDisk).InternalOpenCursor(c, "P", 0, false, zkShareShared, zkOpenReadWrite, 0, ""));
    EXPECT_EQ(47u, c->InternalGetAutoIncValue());
  }
}

// A database-local ("##") table packs as well: the task ends with 0, the
// records stay under the table's name and no work table is left among the
// database's tables.
TEST_F(ServerTasksTest, PackOfADatabaseLocalTableKeepsItsRecordsAndLeavesNoWorkTable) {
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "disk" : "memory");
    if (onDisk) {
      ASSERT_EQ(0, Open(diskDb_, "/data"));
    }
    auto dict = Dictionary();
    ASSERT_EQ(0, Db(onDisk).CreateTable(false, "##L", false, 0, dict.get(), "")) << Parked();
    {
      TzkServerObjectPtr<TzkServerTableCursor> c;
      ASSERT_EQ(0, Db(onDisk).InternalOpenCursor(c, "##L", 0, false, zkShareShared, zkOpenReadWrite, 0, ""))
          << Parked();
      for (int32_t i = 1; i <= 9; ++i) {
        TRecord r = Record(*c, i, Tag("n", i));
        ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
      }
      ASSERT_EQ(0, c->InternalSetToBegin());
      TRecord r = Empty(*c);
      while (c->InternalNext(false, r.data()) == 0)
        if (Id(*c, r) % 3 == 0) {
          ASSERT_EQ(0, c->InternalDelete(nullptr));
        }
    }
    TStringList before;
    ASSERT_EQ(0, Db(onDisk).GetTableNames(before));
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, Db(onDisk).PackTable("##L", "", task)) << Parked();
    const TzkTaskStatus status = Finish(task);
    EXPECT_EQ(0, status.errorCode);
    EXPECT_EQ(6u, status.doneCount);
    task.reset();
    EXPECT_EQ(Expected(9, true), Rows("##L", onDisk));
    TStringList after;
    ASSERT_EQ(0, Db(onDisk).GetTableNames(after));
    EXPECT_EQ(before.Text(), after.Text());
    ASSERT_EQ(0, Db(onDisk).DeleteTable("##L", "")) << Parked();
  }
}

// Restructure adds and drops fields: fields of both layouts keep their
// values, the new one is NULL; a taken backup name makes the swap use the
// next number and leaves the taken table alone.
TEST_F(ServerTasksTest, RestructureMapsFieldsByNameAndSkipsTakenBackupName) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("R", true, 23);
  Fill("R_Backup", true, 2);
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
  fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  fields.AddField("Note", "", nullptr, zktShortString, 10, 0, false);
  fields.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);
  TzkIndexDescriptor* byId =
      dict->EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);

  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).RestructureTable("R", "", task, nullptr, dict.get())) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode);
  task.reset();

  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "R", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  ASSERT_EQ(3, c->Fields().GetFieldCount());
  ASSERT_EQ(0, c->InternalSwitchToIndex("ByID", 0, false));
  TRecord r = Empty(*c);
  int32_t n = 0;
  while (c->InternalNext(false, r.data()) == 0) {
    ++n;
    EXPECT_EQ(n, Id(*c, r));
    EXPECT_TRUE(IsNull(*c, r, 1));
    TzkVariant inc;
    c->Fields().ReadFieldAsVariant(r.data(), 2, inc);
    EXPECT_EQ(n, inc.AsInteger());
  }
  EXPECT_EQ(23, n);
  c.reset();
  EXPECT_EQ(Expected(2, false), Rows("R_Backup", true));
  EXPECT_FALSE(Exists(true, "R_Backup1"));
  EXPECT_FALSE(Exists(true, "R_REST"));
}

// Restructure with a BLOB field (copied through the task's cursors), a
// renamed field (explicit field mapper), a retyped one (Int32 to Int64) and
// a dropped one; the records compared field by field.
TEST_F(ServerTasksTest, RestructureRenamesRetypesAndCopiesBlobs) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  auto dict = Dictionary(false);
  dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktBlob, 0, 0, false);
  MakeTable("M", *dict, true);
  {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "M", 0, false, zkShareShared, zkOpenReadWrite, 0, ""));
    ASSERT_EQ(0, Context(*c).StartTransaction(false, false));
    for (int32_t i = 1; i <= 12; ++i) {
      TRecord r = Record(*c, i, Tag("n", i));
      if (i % 4 != 0) {
        const std::string blob(static_cast<size_t>(i * 300), static_cast<char>('a' + i));
        TzkServerTransaction& transaction = *Context(*c).Transaction();
        TzkBlobNumber number = 0;
        c->Table().BlobEngine()->CreateBlob(transaction, number);
        c->Table().BlobEngine()->WriteBlob(transaction, 0, blob.data(), static_cast<uint32_t>(blob.size()), number);
        c->Fields().SetFieldNull(3, r.data(), false);
        std::memcpy(r.data() + c->Fields().GetField(3)->GetOffset(), &number, 8);
      }
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
    ASSERT_EQ(0, Context(*c).Commit());
  }
  auto changed = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *changed->GetFieldsDescriptor();
  f.AddField("Key", "", nullptr, zktInt64, 0, 0, false);   // ID renamed and widened
  f.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);  // Name dropped
  f.AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkTableMapperDescriptor mapping;
  mapping.BuildDefaultMapping(*dict, *changed, dlaFail);
  static_cast<TzkRecordMapperDescriptor*>(mapping.GetRecordMapperDescriptor())->AddFieldMapper("ID", "Key", nullptr, dlaFail);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).RestructureTable("M", "", task, &mapping, changed.get())) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode) << Parked();
  task.reset();

  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "M", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  ASSERT_EQ(3, c->Fields().GetFieldCount());
  TRecord r = Empty(*c);
  int32_t n = 0;
  while (c->InternalNext(false, r.data()) == 0) {
    ++n;
    TzkVariant key;
    TzkVariant inc;
    c->Fields().ReadFieldAsVariant(r.data(), 0, key);
    c->Fields().ReadFieldAsVariant(r.data(), 1, inc);
    EXPECT_EQ(n, key.AsInteger());
    EXPECT_EQ(n, inc.AsInteger());
    if (n % 4 == 0) {
      EXPECT_TRUE(IsNull(*c, r, 2));
      continue;
    }
    ASSERT_FALSE(IsNull(*c, r, 2));
    TzkBlobNumber number = 0;
    std::memcpy(&number, r.data() + c->Fields().GetField(2)->GetOffset(), 8);
    TzkMemoryStream stream;
    ASSERT_EQ(0, c->InternalReadBlob(2, number, 0, 0xFFFFFFFFu, stream, false)) << Parked();
    EXPECT_EQ(std::string(static_cast<size_t>(n * 300), static_cast<char>('a' + n)),
              std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())));
  }
  EXPECT_EQ(12, n);
}

// A cancel after the copy, or a target whose record count differs from the
// source's, keeps the source as it was and removes the work table.
namespace hooks {
// The hook runs on the task's thread once its copy is done; it waits until
// the test has the task in hand.
TzkEvent ready{/*manualReset=*/true};
TzkServerTaskInfo* running = nullptr;
void (*inner)(TzkServerRestructureNode&) = nullptr;
void Gate(TzkServerRestructureNode& node) {
  ready.TryWait(TzkTimeout::Infinite());
  inner(node);
}
void CancelTask(TzkServerRestructureNode&) { static_cast<void>(running->Cancel()); }
void ExtraTargetRecord(TzkServerRestructureNode& node) {
  TzkServerTableCursor& target = node.Target();
  std::vector<uint8_t> record(static_cast<size_t>(target.RecordLength()));
  target.Fields().InitRecord(record.data());
  target.Fields().SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(1000));
  EXPECT_EQ(0, target.InternalInsert(false, 0, record.data()));
}
}  // namespace hooks

TEST_F(ServerTasksTest, CancelAndCountMismatchKeepTheSource) {
  struct TCase {
    const char* name;
    void (*hook)(TzkServerRestructureNode&);
    TzkErrorCode expected;
  };
  const TCase cases[] = {
      {"cancel", &hooks::CancelTask, zkErrUpdateAborted},
      {"mismatch", &hooks::ExtraTargetRecord, zkErrFileCorrupt},
  };
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("C", true, 15);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    hooks::ready.Reset();
    hooks::inner = c.hook;
    TzkServerRestructureContainer::afterNodeHook = &hooks::Gate;
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, Db(true).PackTable("C", "", task)) << Parked();
    hooks::running = static_cast<TzkServerTaskInfo*>(task.get());
    hooks::ready.Signal();
    EXPECT_EQ(c.expected, Finish(task).errorCode);
    task.reset();
    EXPECT_EQ(Expected(15, false), Rows("C", true));
    EXPECT_FALSE(Exists(true, "C_PACK"));
    EXPECT_FALSE(Exists(true, "C_Backup"));
  }
}

// The restructure of a schema change runs inline: the internal operation
// hands back a task without a thread, which the caller (holding the
// session's owner lock, as an SQL statement does) runs to completion on
// its own thread. Success swaps the table; a failure's code comes back
// from the run, the source stays and the work table goes.
namespace inlinehooks {
std::thread::id ranOn;
void Record(TzkServerRestructureNode&) { ranOn = std::this_thread::get_id(); }
void ExtraRecord(TzkServerRestructureNode& node) {
  Record(node);
  hooks::ExtraTargetRecord(node);
}
}  // namespace inlinehooks

TEST_F(ServerTasksTest, InternalRestructureRunsInlineOnTheCallersThread) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("I", true, 14);
  const TzkOwnerLockGuard held(Session().GetOwnerLock());
  struct TCase {
    void (*hook)(TzkServerRestructureNode&);
    TzkErrorCode expected;
    size_t fields;
  };
  for (const TCase& c : {TCase{&inlinehooks::ExtraRecord, zkErrFileCorrupt, 3}, TCase{&inlinehooks::Record, 0, 4}}) {
    SCOPED_TRACE(c.expected);
    inlinehooks::ranOn = {};
    TzkServerRestructureContainer::afterNodeHook = c.hook;
    auto changed = Dictionary();
    changed->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
    TzkServerObjectPtr<TzkServerTaskInfo> task;
    ASSERT_EQ(0, Db(true).InternalRestructureTable("I", "", task, nullptr, changed.get())) << Parked();
    ASSERT_NE(nullptr, task.get());
    EXPECT_EQ(c.expected, task->RunInline());
    EXPECT_EQ(std::this_thread::get_id(), inlinehooks::ranOn);
    EXPECT_EQ(0, TzkServerTaskThread::LiveCount());
    bool finished = false;
    TzkTaskStatus status;
    ASSERT_EQ(0, task->GetStatus(finished, status));
    EXPECT_TRUE(finished);
    EXPECT_EQ(c.expected, status.errorCode);
    task.reset();
    EXPECT_EQ(Expected(14, false), Rows("I", true));
    EXPECT_FALSE(Exists(true, "I_REST"));
    EXPECT_FALSE(Exists(true, "I_Backup"));
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(cursor, "I", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
    EXPECT_EQ(static_cast<int32_t>(c.fields), cursor->Fields().GetFieldCount());
  }
  // The checks of the public operation hold for the internal one too.
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  auto dict = Dictionary();
  EXPECT_EQ(zkErrInvalidParameter, Db(true).InternalRestructureTable("I:x", "", task, nullptr, dict.get()));
  EXPECT_EQ(nullptr, task.get());
}

// Index rebuild: keys of records the index had lost come back, by number
// and by name; refusals of the arguments.
TEST_F(ServerTasksTest, RebuildIndexRestoresLostKeys) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("X", true, 30);
  AddBehindIndexes("X", true, {31, 32, 33});
  ASSERT_EQ(Expected(30, false), Rows("X", true));
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).RebuildIndex("X", "", task, 1, "")) << Parked();  // ByID (0: the sequential index)
  TzkTaskStatus status = Finish(task);
  EXPECT_EQ(0, status.errorCode);
  EXPECT_EQ(33u, status.totalCount);
  EXPECT_EQ(33u, status.doneCount);
  EXPECT_EQ(33u, status.writtenCount);
  task.reset();
  std::vector<std::pair<int32_t, std::string>> expected = Expected(30, false);
  for (const int32_t id : {31, 32, 33}) expected.emplace_back(id, Tag("x", id));
  EXPECT_EQ(expected, Rows("X", true));
  EXPECT_TRUE(FindsId("X", true, 32));
  // By name (case ignored); the other index now has the records too.
  ASSERT_EQ(0, Db(true).RebuildIndex("X", "", task, -1, "byname")) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode);
  task.reset();
  EXPECT_EQ(33u, RowsBy("X", true, "ByName").size());

  const int32_t databases = Databases();
  EXPECT_EQ(zkErrIndexNotFound, Db(true).RebuildIndex("X", "", task, 3, ""));
  EXPECT_EQ(zkErrIndexNotFound, Db(true).RebuildIndex("X", "", task, -1, ""));
  EXPECT_EQ(zkErrIndexNotFound, Db(true).RebuildIndex("X", "", task, 0, "Missing"));
  EXPECT_EQ(zkErrInvalidIndexName, Db(true).RebuildIndex("X", "", task, 0, " lead"));
  EXPECT_EQ(nullptr, task.get());
  EXPECT_EQ(databases, Databases());
}

// A rebuild that fails late - a duplicate key near the end, a cancel, a
// failed commit - leaves the old index whole and searchable: the rebuild
// is one transaction level, never committed in parts.
namespace rebuildhooks {
TzkFaultFileSystem* fs = nullptr;
uint32_t at = 0;
void Cancel(TzkServerRebuildIndexTaskInfo& task, uint32_t count) {
  if (count >= at) static_cast<void>(task.Cancel());
}
// After the last record: the commit's first file-system operation fails.
void FailCommit(TzkServerRebuildIndexTaskInfo&, uint32_t count) {
  if (count == at) fs->FailOperation(1, EIO);
}
}  // namespace rebuildhooks

TEST_F(ServerTasksTest, RebuildFailingLateKeepsTheOldIndex) {
  struct TCase {
    const char* name;
    void (*hook)(TzkServerRebuildIndexTaskInfo&, uint32_t);
    uint32_t at;
    bool duplicate;
    bool failure;  // any non-zero code (the commit's)
    TzkErrorCode expected;
  };
  const TCase cases[] = {
      {"cancel", &rebuildhooks::Cancel, 40, false, false, zkErrUpdateAborted},
      {"commit", &rebuildhooks::FailCommit, 45, false, true, 0},
      // Last: the duplicate stays in the table.
      {"duplicate", nullptr, 0, true, false, zkErrKeyViolation},
  };
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("L", true, 44);
  // A record the index does not know: the rebuild would add its key.
  AddBehindIndexes("L", true, {45});
  rebuildhooks::fs = &fs_;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.duplicate) AddBehindIndexes("L", true, {7});
    rebuildhooks::at = c.at;
    TzkServerRebuildIndexTaskInfo::progressHook = c.hook;
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, Db(true).RebuildIndex("L", "", task, 1, "")) << Parked();
    const TzkTaskStatus status = Finish(task);
    task.reset();
    TzkServerRebuildIndexTaskInfo::progressHook = nullptr;
    if (c.failure) {
      EXPECT_EQ(1u, fs_.FaultsInjected());
      EXPECT_NE(0, status.errorCode);
    } else {
      EXPECT_EQ(c.expected, status.errorCode);
    }
    fs_.ClearFaults();
    EXPECT_EQ(0u, status.writtenCount);
    EXPECT_EQ(Expected(44, false), Rows("L", true));
    EXPECT_TRUE(FindsId("L", true, 30));
    EXPECT_FALSE(FindsId("L", true, 45));
  }
}

// Recovery reads the table's blocks straight from its file. Appended
// blocks of random bytes - one carrying the record engine's owner id, two
// with owner ids no table has - yield nothing; every record arrives in
// "_Recovered" with its BLOB, except those no insert would take (a NULL
// required field, a taken unique key) and one whose BLOB cannot be read,
// which land in "_Failed" (that BLOB NULL).
TEST_F(ServerTasksTest, RecoverSalvagesRecordsAndSendsRefusedOnesToFailed) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  TzkDataDictionary dict;
  TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  fields.AddField("ID", "", nullptr, zktInt32, 0, 0, true);
  fields.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
  fields.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);
  fields.AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkIndexDescriptor* byId =
      dict.EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);
  TzkNestedTableDescriptor* lines = dict.GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", nullptr, zktInt32, 0, 0, false);
  lines->AddRecordDescriptor();
  MakeTable("D", dict, true);
  const auto blobOf = [](int32_t i) { return std::string(static_cast<size_t>(i * 150), static_cast<char>('a' + i % 26)); };
  std::string path;
  uint32_t blockSize = 0;
  int32_t ownerOffset = 0;
  int32_t owner = 0;
  {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "D", 0, false, zkShareShared, zkOpenReadWrite, 0, ""));
    ASSERT_EQ(0, Context(*c).StartTransaction(false, false));
    TzkServerTransaction& transaction = *Context(*c).Transaction();
    for (int32_t i = 1; i <= 30; ++i) {
      TRecord r = Record(*c, i, Tag("n", i));
      if (i % 3 != 0) {
        const std::string blob = blobOf(i);
        TzkBlobNumber number = 0;
        c->Table().BlobEngine()->CreateBlob(transaction, number);
        c->Table().BlobEngine()->WriteBlob(transaction, 0, blob.data(), static_cast<uint32_t>(blob.size()), number);
        c->Fields().SetFieldNull(3, r.data(), false);
        std::memcpy(r.data() + c->Fields().GetField(3)->GetOffset(), &number, 8);
      }
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
    // Behind the cursor's checks: a NULL required ID, a taken one and a
    // BLOB number that names no BLOB.
    for (const int32_t id : {kNull, 5, 99}) {
      TRecord r = Record(*c, id, id == kNull ? "lost" : id == 5 ? "dup" : "badblob");
      if (id == 99) {
        const TzkBlobNumber bogus = 0x00007FFF00000123ull;
        c->Fields().SetFieldNull(3, r.data(), false);
        std::memcpy(r.data() + c->Fields().GetField(3)->GetOffset(), &bogus, 8);
      }
      TzkRefNr refNr = 0;
      c->Table().RecordEngine()->Insert(transaction, refNr, r.data());
    }
    ASSERT_EQ(0, Context(*c).Commit()) << Parked();
    TzkServerObjectPtr<TzkServerTableCursor> nested;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(nested, "D:Lines", 0, false, zkShareShared, zkOpenReadWrite, 0, ""));
    for (int32_t i = 1; i <= 8; ++i) {
      TRecord line = Empty(*nested);
      nested->Fields().SetFieldAsVariant(line.data(), 0, TzkVariant::FromInteger(i * 11));
      ASSERT_EQ(0, nested->InternalInsert(false, 0, line.data())) << Parked();
    }
    TzkBaseFile& file = *c->Table().Root().MainFile();
    path = file.FileName();
    blockSize = file.BlockSize();
    ownerOffset = file.BlockOwnerOffset();
    owner = c->Table().RecordEngine()->GetBlockOwnerID();
  }
  ASSERT_EQ(0, Folder(true).CloseInactiveTables());
  std::vector<uint8_t> bytes = ReadRaw(path);
  std::mt19937 random(27);
  const int32_t owners[] = {0, owner, 0x7FFFFFF0, -5, 0, 0};
  for (const int32_t id : owners) {
    std::vector<uint8_t> block(blockSize);
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    if (id != 0) zkStoreLE32(block.data() + ownerOffset, static_cast<uint32_t>(id));
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  WriteRaw(path, bytes);

  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).RecoverTable("D", "", task)) << Parked();
  const TzkTaskStatus status = Finish(task);
  task.reset();
  EXPECT_EQ(0, status.errorCode) << Parked();
  EXPECT_EQ(bytes.size() / blockSize, status.totalCount);
  EXPECT_EQ(status.totalCount, status.doneCount);

  std::vector<std::pair<int32_t, std::string>> rows;
  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "D_Recovered", 0, false, zkShareShared, zkOpenReadOnly, 0, ""))
      << Parked();
  ASSERT_EQ(0, c->InternalSwitchToIndex("ByID", 0, false));
  TRecord r = Empty(*c);
  while (c->InternalNext(false, r.data()) == 0) {
    const int32_t id = Id(*c, r);
    rows.emplace_back(id, Name(*c, r));
    if (id % 3 == 0) {
      EXPECT_TRUE(IsNull(*c, r, 3)) << id;
      continue;
    }
    ASSERT_FALSE(IsNull(*c, r, 3)) << id;
    TzkBlobNumber number = 0;
    std::memcpy(&number, r.data() + c->Fields().GetField(3)->GetOffset(), 8);
    TzkMemoryStream stream;
    ASSERT_EQ(0, c->InternalReadBlob(3, number, 0, 0xFFFFFFFFu, stream, false)) << Parked();
    EXPECT_EQ(blobOf(id), std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())));
  }
  EXPECT_EQ(Expected(30, false), rows);
  EXPECT_EQ(30u, c->InternalGetAutoIncValue());
  c.reset();
  ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "D_Failed", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  std::vector<std::pair<int32_t, std::string>> failed;
  while (c->InternalNext(false, r.data()) == 0) {
    failed.emplace_back(Id(*c, r), Name(*c, r));
    // The BLOB that could not be read is NULL there.
    if (Id(*c, r) == 99) {
      EXPECT_TRUE(IsNull(*c, r, 3));
    }
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{kNull, "lost"}, {5, "dup"}, {99, "badblob"}}), failed);
  // The nested table's records, through a node of their own.
  c.reset();
  ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "D_Recovered:Lines", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  std::vector<int32_t> numbers;
  TRecord line = Empty(*c);
  while (c->InternalNext(false, line.data()) == 0) numbers.push_back(Id(*c, line));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ((std::vector<int32_t>{11, 22, 33, 44, 55, 66, 77, 88}), numbers);
}

// Restructure of a table with nested tables (one nested twice): every
// level gets its own node; fields are mapped by name per table, a new
// field is NULL, a dropped one gone, and the records of each nested table
// are compared field by field afterwards. Pack keeps them too.
TEST_F(ServerTasksTest, RestructureCopiesNestedTables) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  const auto nestedTable = [](TzkBaseTableDescriptor& owner, const char* name, bool withText) {
    TzkNestedTableDescriptor* table = owner.GetTablesDescriptor()->AddTable(name);
    table->GetFieldsDescriptor()->AddField("No", "", nullptr, zktInt32, 0, 0, false);
    if (withText) table->GetFieldsDescriptor()->AddField("Text", "", nullptr, zktShortString, 12, 0, false);
    table->AddRecordDescriptor();
    return table;
  };
  auto dict = Dictionary();
  nestedTable(*nestedTable(*dict, "Lines", true), "Notes", true);
  MakeTable("N", *dict, true);
  {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(c, "N", 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    for (int32_t i = 1; i <= 9; ++i) {
      TRecord r = Record(*c, i, Tag("n", i));
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
  }
  const auto fillNested = [&](const std::string& path, int32_t count, const char* prefix) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(c, path, 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    for (int32_t i = 1; i <= count; ++i) {
      TRecord r = Empty(*c);
      c->Fields().SetFieldAsVariant(r.data(), 0, TzkVariant::FromInteger(i));
      c->Fields().SetFieldAsVariant(r.data(), 1, TzkVariant::FromString(Tag(prefix, i)));
      ASSERT_EQ(0, c->InternalInsert(false, 0, r.data())) << Parked();
    }
  };
  fillNested("N:Lines", 23, "l");
  fillNested("N:Lines:Notes", 7, "t");
  // Every field of every record of a table, as text, in physical order.
  const auto content = [&](const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, Db(true).InternalOpenCursor(c, path, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    if (!c) return rows;
    TRecord r = Empty(*c);
    while (c->InternalNext(false, r.data()) == 0) {
      std::vector<std::string> row;
      for (int32_t f = 0; f < c->Fields().GetFieldCount(); ++f) {
        TzkVariant v;
        c->Fields().ReadFieldAsVariant(r.data(), f, v);
        row.push_back(c->Fields().GetField(f)->GetName() + "=" + (v.IsNull() ? std::string("NULL") : zkVarToStr(v)));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto expected = [](int32_t count, const char* prefix, bool withText, bool extra) {
    std::vector<std::vector<std::string>> rows;
    for (int32_t i = 1; i <= count; ++i) {
      std::vector<std::string> row{"No=" + std::to_string(i)};
      if (withText) row.push_back(Tag(std::string("Text=") + prefix, i));
      if (extra) row.push_back("Extra=NULL");
      rows.push_back(row);
    }
    return rows;
  };
  // Lines gains a field, Notes loses its text.
  auto changed = Dictionary();
  TzkNestedTableDescriptor* lines = nestedTable(*changed, "Lines", true);
  lines->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
  nestedTable(*lines, "Notes", false);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).RestructureTable("N", "", task, nullptr, changed.get())) << Parked();
  const TzkTaskStatus status = Finish(task);
  task.reset();
  EXPECT_EQ(0, status.errorCode) << Parked();
  EXPECT_EQ(9u + 23u + 7u, status.totalCount);
  EXPECT_EQ(9u + 23u + 7u, status.doneCount);
  EXPECT_EQ(Expected(9, false), Rows("N", true));
  EXPECT_EQ(expected(23, "l", true, true), content("N:Lines"));
  EXPECT_EQ(expected(7, "t", false, false), content("N:Lines:Notes"));
  EXPECT_FALSE(Exists(true, "N_REST"));

  ASSERT_EQ(0, Db(true).PackTable("N", "", task)) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode);
  task.reset();
  EXPECT_EQ(expected(23, "l", true, true), content("N:Lines"));
  EXPECT_EQ(expected(7, "t", false, false), content("N:Lines:Notes"));
}

// Copy into a database of another folder: the records arrive, without
// indexes; the refusals of the arguments.
TEST_F(ServerTasksTest, CopyToAnotherFolderAndItsRefusals) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  fs_.CreateFolder("/other");
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, Open(other, "/other"));
  auto& target = static_cast<TzkServerDatabase&>(*other);
  Fill("S", true, 12);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Db(true).CopyTable("S", "", task, other.get())) << Parked();
  EXPECT_EQ(0, Finish(task).errorCode);
  task.reset();
  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, target.InternalOpenCursor(c, "S", 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
  std::vector<int32_t> ids;
  TRecord r = Empty(*c);
  while (c->InternalNext(false, r.data()) == 0) ids.push_back(Id(*c, r));
  EXPECT_EQ(12u, ids.size());
  // Fields only: the copy has no indexes.
  EXPECT_EQ(zkErrIndexNotFound, c->InternalSwitchToIndex("ByID", 0, false));
  c.reset();

  // Same folder, another session's database, not a server database, an
  // existing target (the copy's target name is the source's).
  EXPECT_EQ(zkErrSameTable, Db(true).CopyTable("S", "", task, diskDb_.get()));
  EXPECT_EQ(zkErrDifferentSessions, Db(true).CopyTable("S", "", task, db2_.get()));
  EXPECT_EQ(zkErrInvalidParameter, Db(true).CopyTable("S", "", task, nullptr));
  const int32_t databases = Databases();
  EXPECT_EQ(zkErrTableExists, Db(true).CopyTable("S", "", task, other.get()));
  EXPECT_EQ(nullptr, task.get());
  EXPECT_EQ(databases, Databases());
  c.reset();
  ASSERT_EQ(0, target.InternalOpenCursor(c, "S", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  uint32_t count = 0;
  EXPECT_EQ(0, c->InternalGetRecordCount(0, count, false));
  EXPECT_EQ(12u, count);
}

// Refusals before and during the set-up leave no work table and no
// private database.
TEST_F(ServerTasksTest, SetUpRefusalsLeaveNothingBehind) {
  Fill("T", false, 5);
  auto dict = Dictionary();
  const int32_t databases = Databases();
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  // A child part.
  EXPECT_EQ(zkErrInvalidParameter, Db(false).RestructureTable("T:", "", task, nullptr, dict.get()));
  EXPECT_EQ(zkErrInvalidParameter, Db(false).RecoverTable("T:", "", task));
  // An unknown table.
  EXPECT_NE(0, Db(false).PackTable("Missing", "", task));
  // Another session's cursor holds the table: the exclusive source fails.
  TzkServerObjectPtr<TzkServerTableCursor> other;
  ASSERT_EQ(0, static_cast<TzkServerDatabase&>(*db2_).InternalOpenCursor(other, "T", 0, false, zkShareShared,
                                                                          zkOpenReadOnly, 0, ""));
  EXPECT_EQ(zkErrNeedExclusive, Db(false).PackTable("T", "", task));
  EXPECT_EQ(zkErrNeedExclusive, Db(false).RestructureTable("T", "", task, nullptr, dict.get()));
  EXPECT_EQ(zkErrNeedExclusive, Db(false).RebuildIndex("T", "", task, 1, ""));
  EXPECT_EQ(zkErrNeedExclusive, Db(false).RecoverTable("T", "", task));
  other.reset();
  // A new table is refused while another session holds it: the recovery's
  // first new table is deleted again.
  MakeTable("T_Failed", *dict);
  ASSERT_EQ(0, static_cast<TzkServerDatabase&>(*db2_).InternalOpenCursor(other, "T_Failed", 0, false,
                                                                          zkShareShared, zkOpenReadOnly, 0, ""));
  EXPECT_NE(0, Db(false).RecoverTable("T", "", task));
  EXPECT_FALSE(Exists(false, "T_Recovered"));
  other.reset();
  // An invalid dictionary never gets as far as a target.
  TzkDataDictionary broken;
  broken.SetHeaderSignature("ZK!9");
  EXPECT_NE(0, Db(false).RestructureTable("T", "", task, nullptr, &broken));
  EXPECT_EQ(nullptr, task.get());
  EXPECT_EQ(databases, Databases());
  EXPECT_FALSE(Exists(false, "T_PACK"));
  EXPECT_FALSE(Exists(false, "T_REST"));
  EXPECT_FALSE(Exists(false, "T_Recovered"));
  EXPECT_EQ(Expected(5, false), Rows("T", false));
}

}  // namespace

namespace {

// A write or sync fault at any point of making the restructure target (its
// files, their journal, the opening) leaves no target file behind: a
// later clean restructure of the same table then succeeds. An unrun task
// deletes its target when it goes.
TEST_F(ServerTasksTest, TargetSetUpFaultsLeaveNoTargetFiles) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("F", true, 12);
  const TzkOwnerLockGuard held(Session().GetOwnerLock());
  const auto targetFiles = [&] {
    std::vector<std::string> names;
    for (const TzkFolderEntry& entry : fs_.ListFolder("/data"))
      if (entry.Name.rfind("F_REST", 0) == 0) names.push_back(entry.Name);
    return names;
  };
  const auto changed = [&] {
    auto dict = Dictionary();
    dict->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
    return dict;
  };
  for (const int error : {EIO, ENOSPC}) {
    bool reachedEnd = false;
    int recovered = 0;
    for (uint64_t n = 1; n < 400 && !reachedEnd; ++n) {
      SCOPED_TRACE(testing::Message() << "errno " << error << " at " << n);
      auto dict = changed();
      TzkServerObjectPtr<TzkServerTaskInfo> task;
      fs_.FailOperation(n, error, false, TzkFaultFileSystem::opWrite | TzkFaultFileSystem::opSync);
      const TzkErrorCode code = Db(true).InternalRestructureTable("F", "", task, nullptr, dict.get());
      reachedEnd = fs_.FaultsInjected() == 0;
      fs_.ClearFaults();
      if (code != 0) {
        EXPECT_EQ(nullptr, task.get());
        EzkBaseException::ClearParkedError();
      }
      task.reset();  // never run: its target goes with it
      if (zkFolderNeedsRecovery("/data")) {
        // A table write of the commit failed: its journal stays, naming the
        // new files, and no table of the folder opens for writing until the
        // journal is applied (as the folder's next opening does).
        ++recovered;
        zkRecoverJournals("/data", 2);
        zkClearFolderRecoveryMark("/data");
        for (const std::string& name : targetFiles()) fs_.DeleteFile("/data/" + name);
        continue;
      }
      ASSERT_EQ(std::vector<std::string>{}, targetFiles());
      // The next set-up finds the name free.
      auto again = changed();
      ASSERT_EQ(0, Db(true).InternalRestructureTable("F", "", task, nullptr, again.get())) << Parked();
      task.reset();
      ASSERT_EQ(std::vector<std::string>{}, targetFiles());
    }
    EXPECT_TRUE(reachedEnd);
    EXPECT_GT(recovered, 0);  // both outcomes were met
  }
  // A clean restructure of the same table succeeds.
  auto dict = changed();
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  ASSERT_EQ(0, Db(true).InternalRestructureTable("F", "", task, nullptr, dict.get())) << Parked();
  EXPECT_EQ(0, task->RunInline());
  task.reset();
  EXPECT_EQ(std::vector<std::string>{}, targetFiles());
  EXPECT_EQ(Expected(12, false), Rows("F", true));
}

}  // namespace

namespace deadlinehooks {
// The injected clock: each reading moves it on by `step` ms once `moving`.
uint64_t now = 1000000;
uint64_t step = 0;
uint64_t Tick() { return now += step; }
}  // namespace deadlinehooks

namespace {

// An inline restructure keeps the caller's deadline: a statement that
// runs out of time mid-copy gets 15461, the copy rolls back, the target
// goes and the source stays whole. Without a deadline the same copy
// succeeds.
TEST_F(ServerTasksTest, InlineRestructureHoldsTheCallersDeadline) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("D", true, 60);
  const TzkOwnerLockGuard held(Session().GetOwnerLock());
  struct TzkClockScope {
    TzkTickSource old;
    ~TzkClockScope() {
      zkSetTimeout(0, true);
      deadlinehooks::step = 0;
      zkSetTickSourceForTesting(old);
    }
  } clock{zkSetTickSourceForTesting(&deadlinehooks::Tick)};
  for (const uint32_t timeout : {1000u, 0u}) {
    SCOPED_TRACE(timeout);
    auto changed = Dictionary();
    changed->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
    TzkServerObjectPtr<TzkServerTaskInfo> task;
    ASSERT_EQ(0, Db(true).InternalRestructureTable("D", "", task, nullptr, changed.get())) << Parked();
    // From here every clock reading is 100 ms later than the one before:
    // a 1000 ms deadline runs out within the first reads of the copy.
    deadlinehooks::step = 100;
    zkSetTimeout(timeout, true);
    const TzkErrorCode code = task->RunInline();
    zkSetTimeout(0, true);
    deadlinehooks::step = 0;
    task.reset();
    EXPECT_EQ(timeout ? zkErrTimeout : 0, code);
    EzkBaseException::ClearParkedError();
    EXPECT_FALSE(Exists(true, "D_REST"));
    EXPECT_EQ(Expected(60, false), Rows("D", true));
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    ASSERT_EQ(0, Db(true).InternalOpenCursor(cursor, "D", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
    EXPECT_EQ(timeout ? 3 : 4, cursor->Fields().GetFieldCount());
  }
}

}  // namespace


namespace {

// Right after a restructure the database's dictionary of the table is
// the new one, as a newly opened cursor sees it.
TEST_F(ServerTasksTest, DictionaryAfterRestructureIsTheNewOne) {
  ASSERT_EQ(0, Open(diskDb_, "/data"));
  Fill("G", true, 3);
  const TzkOwnerLockGuard held(Session().GetOwnerLock());
  TzkDataDictionary before;
  ASSERT_EQ(0, Db(true).InternalGetDictionary("G", "", before));
  auto changed = Dictionary();
  changed->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  ASSERT_EQ(0, Db(true).InternalRestructureTable("G", "", task, nullptr, changed.get())) << Parked();
  ASSERT_EQ(0, task->RunInline());
  task.reset();
  TzkDataDictionary after;
  ASSERT_EQ(0, Db(true).InternalGetDictionary("G", "", after));
  EXPECT_EQ(4, after.GetFieldsDescriptor()->GetFieldCount());
}

}  // namespace
