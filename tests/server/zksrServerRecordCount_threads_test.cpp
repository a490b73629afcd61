// The asynchronous record count on its task thread: what it counts, the
// owner lock it holds while counting, cancel, and the cursor or the
// session closed under a running count. Every wait is bounded, so a
// deadlock fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "zkllDeadline.h"
#include "zksrServerTableCursorCounts.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrServerTaskThread.h"

namespace {

constexpr uint32_t kBound = 60000;  // ms; only a deadlock reaches it

// A record filter passing even IDs; when `block` is set its first call
// stops until released (the count is then known to be inside the session).
struct TEvenGate {
  int32_t idOffset = 0;
  bool block = false;
  std::atomic<bool> first{true};
  std::latch inside{1};
  std::latch release{1};
  // Lets a blocked filter go on every path out of a test.
  ~TEvenGate() {
    if (block && !released) release.count_down();
  }
  void Release() {
    released = true;
    release.count_down();
  }
  bool released = false;

  static bool Match(void* data, const void* record) {
    auto* gate = static_cast<TEvenGate*>(data);
    if (gate->block && gate->first.exchange(false)) {
      gate->inside.count_down();
      gate->release.wait();
    }
    int32_t id = 0;
    std::memcpy(&id, static_cast<const uint8_t*>(record) + gate->idOffset, 4);
    return (id & 1) == 0;
  }
};

class RecordCountThreads : public TableCursorTest {
 protected:
  // IDs 1 to 40; `second`: a cursor of the second session.
  TzkServerTableCursor& Populated(bool second = false, const std::string& name = "Counted") {
    TzkServerTableCursor& c = OpenCursor(MakeTable(name, *Dictionary()), second);
    for (int32_t id = 40; id >= 1; --id) {
      TRecord r = Record(c, id, "n");
      EXPECT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
    return c;
  }
  void AddGate(TzkServerTableCursor& c, TEvenGate& gate) {
    gate.idOffset = c.Fields().GetField(0)->GetOffset();
    uint32_t handle = 0;
    ASSERT_EQ(0, c.AddCallbackFilter(&gate, &TEvenGate::Match, handle));
    ASSERT_EQ(0, c.ActivateFilter(handle));
  }
  void Range11To30(TzkServerTableCursor& c) {
    ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));
    TRecord low = Record(c, 11, "");
    TRecord high = Record(c, 30, "");
    ASSERT_EQ(0, c.SetRange({0, 0, true, low.data(), false}, {0, 0, true, high.data(), false}));
  }
  static TzkServerTaskInfo& Task(TzkServerObjectPtr<TzkAbstractTaskInfo>& task) {
    return static_cast<TzkServerTaskInfo&>(*task);
  }
  static TzkTaskStatus Status(TzkAbstractTaskInfo& task, bool& finished) {
    TzkTaskStatus status;
    EXPECT_EQ(0, task.GetStatus(finished, status));
    return status;
  }
};

TEST_F(RecordCountThreads, ATaskCountsWhatTheCursorShows) {
  struct Case {
    bool range;
    int32_t mode;
    uint32_t total;  // the cheap count
    uint32_t done;
  };
  const Case cases[] = {
      {false, 3, 40, 20},  // physical order: the records passing the filter
      {true, 3, 40, 10},   // keys inside the range whose records pass
      {true, 2, 40, 20},   // keys inside the range, the filter taken off
  };
  TzkServerTableCursor& c = Populated();
  TEvenGate gate;
  AddGate(c, gate);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "range " << k.range << " mode " << k.mode);
    if (k.range) Range11To30(c);
    ASSERT_EQ(0, c.SetToBegin());
    TRecord r = Empty(c);
    ASSERT_EQ(0, c.Next(false, r.data()));
    const int32_t before = Id(c, r);
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;
    ASSERT_EQ(0, c.RecordCountAsync(k.mode, task)) << Parked();
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(static_cast<IzkRecordCountTask*>(dynamic_cast<TzkServerGetRecCountTaskInfo*>(task.get())),
              c.RecordCountTask());
    task->WaitStopped();
    bool finished = false;
    const TzkTaskStatus status = Status(*task, finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(0u, status.errorCode);
    EXPECT_EQ(k.total, status.totalCount);
    EXPECT_EQ(k.done, status.doneCount);
    EXPECT_EQ(k.done * 100 / k.total, status.percent);
    // The session is free again; path and filter are back.
    ASSERT_EQ(0, c.GetRecord(false, r.data()));
    EXPECT_EQ(before, Id(c, r));
    EXPECT_TRUE(c.HasActiveRecordFilter());
    task.reset();
    EXPECT_EQ(nullptr, c.RecordCountTask());
  }
}

TEST_F(RecordCountThreads, TheRunningCountHoldsTheSessionAndCancelEndsIt) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "run to the end");
    TzkServerTableCursor& c = Populated(false, cancel ? "Cancelled" : "Counted");
    TzkServerTableCursor& sibling = OpenCursor(c.Table().Root());
    TzkServerObjectPtr<TzkAbstractTaskInfo> task;  // freed after the gate let go
    TEvenGate gate;
    gate.block = true;
    AddGate(c, gate);
    ASSERT_EQ(0, c.RecordCountAsync(3, task)) << Parked();
    ASSERT_NE(nullptr, task);
    // The call returned after the task signalled that it holds the owner
    // lock (or after its start wait); either way it holds it by now.
    ASSERT_EQ(TzkWaitResult::Signaled, Task(task).Completion().TryWait(kBound));
    gate.inside.wait();
    TRecord r = Empty(c);
    // The owner lock's refusal raises out of the public call.
    TzkErrorCode refused = 0;
    try {
      refused = sibling.Next(false, r.data());
    } catch (const EzkBaseException& e) {
      refused = e.GetErrorCode();
    }
    EXPECT_EQ(zkErrReentered, refused);
    bool finished = true;
    (void)Status(*task, finished);
    EXPECT_FALSE(finished);
    if (cancel) {
      ASSERT_EQ(0, task->Cancel());
    }
    gate.Release();
    task->WaitStopped();
    const TzkTaskStatus status = Status(*task, finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(cancel ? zkErrUpdateAborted : 0u, status.errorCode);
    if (!cancel) {
      EXPECT_EQ(20u, status.doneCount);
    }
    EXPECT_EQ(0, sibling.Next(false, r.data()));
    EXPECT_TRUE(c.HasActiveRecordFilter());
    task.reset();
  }
}

// Closing the cursor stops its count, which stays the caller's to free.
TEST_F(RecordCountThreads, ClosingTheCursorStopsItsCount) {
  TzkServerTableCursor& c = Populated();
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;  // freed after the gate let go
  TEvenGate gate;
  gate.block = true;
  AddGate(c, gate);
  ASSERT_EQ(0, c.RecordCountAsync(3, task)) << Parked();
  gate.inside.wait();
  TzkAbstractCursor* cursor = cursors_.back().release();
  cursors_.pop_back();
  TzkEvent closed(true);
  std::thread closer([&] {
    cursor->FreeUnlessDestroying();  // waits for the count to stop
    closed.Signal();
  });
  while (!Task(task).CancelRequested()) std::this_thread::yield();
  gate.Release();
  const bool done = closed.TryWait(kBound) == TzkWaitResult::Signaled;
  if (!done) {
    ADD_FAILURE() << "closing the cursor did not end";
    std::abort();  // a deadlock: joining would hang
  }
  closer.join();
  bool finished = false;
  EXPECT_EQ(zkErrUpdateAborted, Status(*task, finished).errorCode);
  EXPECT_TRUE(finished);
  task.reset();
}

// The session is closed while the count holds its owner lock: the count
// stops at its next check, the session's CloseAll runs on the task's
// thread when it leaves the lock and frees task, cursor and database
// there; the task's thread frees itself.
TEST_F(RecordCountThreads, ClosingTheSessionUnderARunningCount) {
  TzkServerTableCursor& c = Populated(/*second=*/true);
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;  // freed after the gate let go
  TEvenGate gate;
  gate.block = true;
  AddGate(c, gate);
  ASSERT_EQ(0, c.RecordCountAsync(3, task)) << Parked();
  gate.inside.wait();
  // Everything below belongs to the session from now on.
  (void)task.release();
  (void)cursors_.back().release();
  cursors_.pop_back();
  (void)db2_.release();
  TzkServerSession* session = session2_.release();
  TzkSimpleLock* lock = session->GetOwnerLock();
  TzkEvent closed(true);
  std::thread closer([&] {
    session->FreeUnlessDestroying();
    closed.Signal();
  });
  // The lock is failed while the count holds it; only then may it go on.
  while (!lock->Failed()) std::this_thread::yield();
  gate.Release();
  if (closed.TryWait(kBound) != TzkWaitResult::Signaled) {
    ADD_FAILURE() << "closing the session did not end";
    std::abort();
  }
  closer.join();
  ASSERT_TRUE(TzkServerTaskThread::WaitNoneAlive(kBound)) << TzkServerTaskThread::LiveCount();
}

// What a task body sees of its thread: the priority of its flag, no
// deadline, one time-out nesting; a failing preparation is raised by Start.
class TProbeTask : public TzkServerTaskInfo {
 public:
  TProbeTask(TzkAbstractSession* session, uint8_t flag, bool failPrepare)
      : TzkServerTaskInfo(session, flag, 0), failPrepare_(failPrepare) {}
  TzkThreadPriority priority = 99;
  bool deadline = true;
  int32_t nesting = -1;

 protected:
  void Prepare() override {
    if (failPrepare_) throw EzkBaseException(10245, "prepare");
  }
  void Execute() override {
    priority = zkGetThreadPriority();
    deadline = zkGetDeadline().has_value();
    nesting = zkGetTimeoutNesting();
  }

 private:
  bool failPrepare_;
};

TEST_F(RecordCountThreads, TheTaskThreadRunsTheBodyAsTheTaskAsks) {
  struct Case {
    uint8_t flag;
    TzkThreadPriority priority;
  };
  const Case cases[] = {{0, zkThreadPriorityIdle}, {3, zkThreadPriorityNormal}, {6, zkThreadPriorityTimeCritical}};
  zkSetTimeout(5000, true);  // the starter's deadline is not the task's
  for (const Case& k : cases) {
    auto task = zkMakeServerObject<TProbeTask>(&Session(), k.flag, false);
    task->Start();
    task->WaitStopped();
    EXPECT_EQ(k.priority, task->priority) << int{k.flag};
    EXPECT_FALSE(task->deadline);
    EXPECT_EQ(1, task->nesting);
  }
  zkSetTimeout(0, true);
  auto failing = zkMakeServerObject<TProbeTask>(&Session(), 3, true);
  try {
    failing->Start();
    ADD_FAILURE() << "Start did not raise";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(10245u, e.GetErrorCode());
  }
  failing.reset();
  EXPECT_TRUE(TzkServerTaskThread::WaitNoneAlive(kBound));
}

}  // namespace
