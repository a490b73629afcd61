// Table tasks beside the client's thread: a task never needs the session's
// owner lock, a task freed while it runs is stopped and joined, and a
// session closed while its task runs stops the task before its databases
// go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrServerTaskThread.h"
#include "zksrServerTasks.h"

namespace {

// The hook runs on the task's thread after its copy. `Gate` reports that it
// got there and waits until released; `UntilCancelled` waits for the
// task's cancel flag.
TzkEvent reached{/*manualReset=*/true};
TzkEvent release{/*manualReset=*/true};
std::atomic<TzkServerTaskInfo*> running{nullptr};
void Gate(TzkServerRestructureNode&) {
  reached.Signal();
  release.TryWait(TzkTimeout::Infinite());
}
// `running` is set by the test once PackTable has returned the task.
void UntilCancelled(TzkServerRestructureNode&) {
  reached.Signal();
  TzkServerTaskInfo* task = nullptr;
  while ((task = running.load()) == nullptr) std::this_thread::yield();
  while (!task->CancelRequested()) std::this_thread::yield();
}

// The same for the index rebuild and the recovery, whose seams hand over
// the task.
void TaskUntilCancelled(TzkServerTaskInfo& task) {
  reached.Signal();
  while (!task.CancelRequested()) std::this_thread::yield();
}
void RebuildUntilCancelled(TzkServerRebuildIndexTaskInfo& task, uint32_t) { TaskUntilCancelled(task); }
void RecoverUntilCancelled(TzkServerTaskInfo& task, uint32_t blocks) {
  if (blocks >= 1) TaskUntilCancelled(task);
}

class ServerTasksThreadsTest : public TableCursorTest {
 protected:
  void SetUp() override {
    TableCursorTest::SetUp();
    reached.Reset();
    release.Reset();
    running = nullptr;
    ASSERT_EQ(0, Open(diskDb_, "/data"));
  }
  void TearDown() override {
    release.Signal();
    TzkServerRestructureContainer::afterNodeHook = nullptr;
    TzkServerRebuildIndexTaskInfo::progressHook = nullptr;
    TzkServerRecoverContainer::blockHook = nullptr;
    TableCursorTest::TearDown();
  }
  TzkServerDatabase& Disk() { return static_cast<TzkServerDatabase&>(*diskDb_); }

  void Fill(TzkServerDatabase& db, const std::string& name, int32_t count) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, db.InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadWrite, 0, "")) << Parked();
    for (int32_t i = 1; i <= count; ++i) {
      TRecord r = Record(*c, i, Tag("n", i));
      ASSERT_EQ(0, c->InternalInsert(false, zkInsertSetAutoInc, r.data())) << Parked();
    }
  }
  static uint32_t Count(TzkServerDatabase& db, const std::string& name) {
    TzkServerObjectPtr<TzkServerTableCursor> c;
    EXPECT_EQ(0, db.InternalOpenCursor(c, name, 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
    uint32_t count = 0;
    if (c) {
      EXPECT_EQ(0, c->InternalGetRecordCount(0, count, false));
    }
    return count;
  }
};

// The client's thread holds the session's owner lock for the whole run of
// a pack (whose auto-increment mapper reads and writes the counter through
// its cursors): the task never asks for that lock, so it completes, and
// the client's own calls in the session meanwhile succeed (no 8455).
TEST_F(ServerTasksThreadsTest, TaskRunsWhileTheClientHoldsTheOwnerLock) {
  auto dict = Dictionary();
  MakeTable("A", *dict, true);
  MakeTable("B", *dict, true);
  Fill(Disk(), "A", 40);
  TzkServerRestructureContainer::afterNodeHook = &Gate;
  TzkOwnerLockGuard held(Session().GetOwnerLock());
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Disk().PackTable("A", "", task)) << Parked();
  reached.TryWait(TzkTimeout::Infinite());
  // The client works in the same session while the task is inside its work.
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  TStringList names;
  EXPECT_EQ(0, diskDb_->GetTableNames(names)) << Parked();
  EXPECT_EQ(0, diskDb_->OpenCursor(cursor, "B", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
  TRecord r = Record(static_cast<TzkServerTableCursor&>(*cursor), 1, "b");
  EXPECT_EQ(0, cursor->Insert(false, r.data())) << Parked();
  cursor.reset();
  release.Signal();
  task->WaitStopped();
  bool finished = false;
  TzkTaskStatus status;
  ASSERT_EQ(0, task->GetStatus(finished, status));
  EXPECT_EQ(0, status.errorCode) << Parked();
  task.reset();
  EXPECT_EQ(40u, Count(Disk(), "A"));
  EXPECT_EQ(1u, Count(Disk(), "B"));
  TzkServerObjectPtr<TzkServerTableCursor> c;
  ASSERT_EQ(0, Disk().InternalOpenCursor(c, "A", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  EXPECT_EQ(40u, c->InternalGetAutoIncValue());
}

// Freeing a task whose work runs cancels it and returns only once its
// thread has stopped; the work table is gone and the source whole.
TEST_F(ServerTasksThreadsTest, FreeingARunningTaskJoinsIt) {
  auto dict = Dictionary();
  MakeTable("F", *dict, true);
  Fill(Disk(), "F", 25);
  TzkServerRestructureContainer::afterNodeHook = &UntilCancelled;
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  ASSERT_EQ(0, Disk().PackTable("F", "", task)) << Parked();
  running = static_cast<TzkServerTaskInfo*>(task.get());
  reached.TryWait(TzkTimeout::Infinite());
  task.reset();
  EXPECT_TRUE(TzkServerTaskThread::WaitNoneAlive(0));
  EXPECT_EQ(25u, Count(Disk(), "F"));
  EXPECT_NE(0, FolderOf(diskDb_)->TableExists("F_PACK"));
}

// A session closed while its pack, copy, restructure, index rebuild or
// recovery runs stops the task first; the source stays whole (its indexes
// too) and no work table is left.
TEST_F(ServerTasksThreadsTest, SessionClosedDuringEachTaskKind) {
  auto dict = Dictionary();
  MakeTable("S", *dict, true);
  Fill(Disk(), "S", 30);
  fs_.CreateFolder("/other");
  enum Kind { Pack, Copy, Restructure, Rebuild, Recover };
  for (const Kind kind : {Pack, Copy, Restructure, Rebuild, Recover}) {
    SCOPED_TRACE(kind);
    reached.Reset();
    running = nullptr;
    TzkServerObjectPtr<TzkAbstractSession> session;
    ASSERT_EQ(0, engine_->OpenSession(session, "", 0, "", ""));
    TzkServerObjectPtr<TzkAbstractDatabase> db;
    TzkServerObjectPtr<TzkAbstractDatabase> other;
    ASSERT_EQ(0, session->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/data"));
    ASSERT_EQ(0, session->OpenDatabase(other, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "/other"));
    TzkServerRestructureContainer::afterNodeHook = &UntilCancelled;
    TzkServerRebuildIndexTaskInfo::progressHook = &RebuildUntilCancelled;
    TzkServerRecoverContainer::blockHook = &RecoverUntilCancelled;
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    auto changed = Dictionary();
    changed->GetFieldsDescriptor()->AddField("Extra", "", nullptr, zktInt32, 0, 0, false);
    TzkErrorCode code = 0;
    if (kind == Pack) code = db->PackTable("S", "", task);
    if (kind == Copy) code = db->CopyTable("S", "", task, other.get());
    if (kind == Restructure) code = db->RestructureTable("S", "", task, nullptr, changed.get());
    if (kind == Rebuild) code = db->RebuildIndex("S", "", task, -1, "ByID");
    if (kind == Recover) code = db->RecoverTable("S", "", task);
    ASSERT_EQ(0, code) << Parked();
    running = static_cast<TzkServerTaskInfo*>(task.get());
    reached.TryWait(TzkTimeout::Infinite());
    // The session frees its task (joining it) before its databases.
    static_cast<void>(task.release());
    other.release();
    db.release();
    session.reset();
    EXPECT_TRUE(TzkServerTaskThread::WaitNoneAlive(0));
    EXPECT_EQ(30u, Count(Disk(), "S"));
    EXPECT_NE(0, FolderOf(diskDb_)->TableExists("S_PACK"));
    EXPECT_NE(0, FolderOf(diskDb_)->TableExists("S_REST"));
    // Whole and searchable through its unique index.
    TzkServerObjectPtr<TzkServerTableCursor> c;
    ASSERT_EQ(0, Disk().InternalOpenCursor(c, "S", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
    ASSERT_EQ(0, c->InternalSwitchToIndex("ByID", 0, false));
    uint32_t count = 0;
    EXPECT_EQ(0, c->InternalGetRecordCount(0, count, false));
    EXPECT_EQ(30u, count);
    TRecord key = Record(*c, 17, "");
    TRecord found = Empty(*c);
    EXPECT_EQ(0, c->InternalFindRecordByKey(1, 0, true, true, found.data(), key.data(), false));
  }
}

}  // namespace
