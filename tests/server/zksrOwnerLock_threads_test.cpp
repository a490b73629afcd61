// The owner lock and session closing across threads. Every hand-over is a
// latch or an event: no verdict depends on scheduling; waits are failure
// bounds only.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "zksdServerTestUtils.h"
#include "zksrServerTaskInfo.h"
#include "zksrTimeoutHandling.h"

namespace {

struct TCleanupRecord {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread{0};
  static void Run(void* data) noexcept {
    auto* self = static_cast<TCleanupRecord*>(data);
    self->thread = zkCurrentThreadId();
    ++self->runs;
  }
};

TEST(OwnerLockThreads, ASecondThreadIsRefusedAtOnceWith8455) {
  TCleanupRecord cleanup;
  TzkSimpleLock lock(&TCleanupRecord::Run, &cleanup);
  lock.Enter();
  TzkErrorCode refused = 0;
  std::thread other([&] {
    try {
      lock.Enter();
      lock.Leave();
    } catch (const EzkBaseException& e) {
      refused = e.GetErrorCode();
    }
  });
  other.join();
  EXPECT_EQ(refused, zkErrReentered);
  lock.Leave();
}

TEST(OwnerLockThreads, FailingAHeldLockAbortsTheHolderAndCleansUpOnceAtItsLeave) {
  TCleanupRecord cleanup;
  TzkSimpleLock lock(&TCleanupRecord::Run, &cleanup);
  std::latch entered(1);
  std::latch marked(1);
  std::atomic<uint32_t> holderId{0};
  std::atomic<TzkErrorCode> holderSaw{0};
  std::thread holder([&] {
    holderId = zkCurrentThreadId();
    zkSetTimeout(0, true);
    lock.Enter();
    entered.count_down();
    marked.wait();
    try {
      zkCheckTimeout();
    } catch (const EzkServerException& e) {
      holderSaw = e.GetErrorCode();
    }
    lock.Leave();
  });
  entered.wait();
  lock.MarkFailed(true, false);
  EXPECT_EQ(cleanup.runs, 0);  // the holder is still inside
  marked.count_down();
  EXPECT_TRUE(lock.WaitCleanupDone(60000));
  holder.join();
  EXPECT_EQ(holderSaw, zkErrTimeout);
  EXPECT_EQ(cleanup.runs, 1);
  EXPECT_EQ(cleanup.thread, holderId);
  lock.MarkFailed(true, true);  // done already: no second run, no wait
  EXPECT_EQ(cleanup.runs, 1);
}

TEST(OwnerLockThreads, EnterRacingMarkFailedCleansUpExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    TCleanupRecord cleanup;
    TzkSimpleLock lock(&TCleanupRecord::Run, &cleanup);
    std::latch started(1);
    std::thread worker([&] {
      started.count_down();
      for (;;) {
        try {
          lock.Enter();
        } catch (const EzkBaseException& e) {
          EXPECT_EQ(e.GetErrorCode(), zkErrInvalidHandle);
          return;  // failed: refused from now on
        }
        lock.Leave();
      }
    });
    started.wait();
    lock.MarkFailed(true, true);
    worker.join();
    EXPECT_TRUE(lock.CleanupDone());
    ASSERT_EQ(cleanup.runs, 1) << "round " << round;
  }
}

// Two threads use one lock in turn, 50 turns each, re-entering it every
// time; the turn passes through an atomic the other thread waits on. Every
// entry and leave is a fast one (the lock stays sound): the holder's count
// and the lock word pass from thread to thread through the word alone.
TEST(OwnerLockThreads, TheLockPassesFromThreadToThreadWithItsEntries) {
  TCleanupRecord cleanup;
  TzkSimpleLock lock(&TCleanupRecord::Run, &cleanup);
  std::atomic<int> turn{0};
  std::atomic<int> faults{0};
  auto use = [&](int me) {
    for (int round = 0; round < 50; ++round) {
      turn.wait(1 - me);
      lock.Enter();
      lock.Enter();
      lock.Leave();
      if (!lock.HeldByCaller()) ++faults;  // one entry left
      lock.Leave();
      if (lock.HeldByCaller()) ++faults;
      turn.store(1 - me);
      turn.notify_one();
    }
  };
  std::thread first(use, 0);
  std::thread second(use, 1);
  first.join();
  second.join();
  EXPECT_EQ(faults, 0);
  EXPECT_FALSE(lock.Failed());
  lock.Enter();  // free for a third thread
  lock.Leave();
  EXPECT_EQ(cleanup.runs, 0);
}

// A lock handed from one thread to a second, then failed while the second
// holds it: only the holder is aborted (not the thread that held it before,
// nor the caller), its re-entry is refused, the cleanup runs at its leave on
// its thread, and the abort ends there. Without a cleanup the lock is sound again after that
// leave, for the first thread too.
TEST(OwnerLockThreads, FailingAfterAHandOverAbortsOnlyTheHolderAndHandsItTheCleanup) {
  for (const bool requestCleanup : {true, false}) {
    SCOPED_TRACE(requestCleanup ? "with cleanup" : "without cleanup");
    TCleanupRecord cleanup;
    TzkSimpleLock lock(&TCleanupRecord::Run, &cleanup);
    std::latch firstLeft(1), secondInside(1), marked(1), secondLeft(1), firstDone(1);
    std::atomic<bool> firstAborted{false}, secondAborted{false}, secondAbortedAfter{true};
    std::atomic<TzkErrorCode> firstRetry{1}, secondReentry{0};
    std::atomic<uint32_t> secondId{0};
    std::thread first([&] {
      lock.Enter();
      lock.Leave();
      firstLeft.count_down();
      secondLeft.wait();
      try {
        zkCheckTimeout();
      } catch (const EzkServerException&) {
        firstAborted = true;
      }
      try {
        lock.Enter();
        lock.Leave();
        firstRetry = 0;
      } catch (const EzkBaseException& e) {
        firstRetry = e.GetErrorCode();
      }
      firstDone.count_down();
    });
    std::thread second([&] {
      secondId = zkCurrentThreadId();
      zkSetTimeout(0, true);
      firstLeft.wait();
      lock.Enter();
      secondInside.count_down();
      marked.wait();
      try {
        zkCheckTimeout();
      } catch (const EzkServerException& e) {
        secondAborted = e.GetErrorCode() == zkErrTimeout;
      }
      try {
        lock.Enter();  // refused to the holder too
        lock.Leave();
      } catch (const EzkBaseException& e) {
        secondReentry = e.GetErrorCode();
      }
      lock.Leave();
      secondAbortedAfter = false;
      try {
        zkCheckTimeout();
      } catch (const EzkServerException&) {
        secondAbortedAfter = true;
      }
      secondLeft.count_down();
    });
    secondInside.wait();
    lock.MarkFailed(requestCleanup, false);
    EXPECT_EQ(cleanup.runs, 0);  // the holder is still inside
    EXPECT_NO_THROW(zkCheckTimeout());  // the caller is not aborted
    marked.count_down();
    firstDone.wait();
    first.join();
    second.join();
    EXPECT_TRUE(secondAborted);
    EXPECT_EQ(secondReentry, zkErrInvalidHandle);
    EXPECT_FALSE(secondAbortedAfter);
    EXPECT_FALSE(firstAborted);
    if (requestCleanup) {
      EXPECT_EQ(cleanup.runs, 1);
      EXPECT_EQ(cleanup.thread, secondId);
      EXPECT_EQ(firstRetry, zkErrInvalidHandle);
      EXPECT_TRUE(lock.Failed());
    } else {
      EXPECT_EQ(cleanup.runs, 0);
      EXPECT_EQ(firstRetry, 0u);
      EXPECT_FALSE(lock.Failed());
    }
  }
}

// A task that runs until it is cancelled.
class TBusyTask : public TzkServerTaskInfo {
 public:
  TBusyTask(TzkAbstractSession* session, std::latch& started, std::atomic<bool>& stopped)
      : TzkServerTaskInfo(session, 0, 100), started_(started), stopped_(stopped) {}

 protected:
  void Execute() override {
    started_.count_down();
    while (!CancelRequested()) std::this_thread::yield();
    stopped_ = true;
  }

 private:
  std::latch& started_;
  std::atomic<bool>& stopped_;
};

TEST(SessionCloseThreads, ClosingASessionStopsAndJoinsItsRunningTask) {
  TServerFixture server;
  std::latch started(1);
  std::atomic<bool> stopped{false};
  auto* task = zkMakeServerObject<TBusyTask>(server.session, started, stopped).release();
  task->Start();
  started.wait();
  server.session->FreeUnlessDestroying();
  server.session = nullptr;
  EXPECT_TRUE(stopped);  // joined before it was freed
  EXPECT_EQ(server.Count(TzkServerCounter::Sessions), 0);
}

// A task working inside the session (holding its owner lock) until its
// deadline check reports the session closed.
class TInsideTask : public TzkServerTaskInfo {
 public:
  TInsideTask(TzkAbstractSession* session, std::latch& inside, std::latch& left, std::atomic<uint32_t>& id)
      : TzkServerTaskInfo(session, 0, 0), session_(session), inside_(inside), left_(left), id_(id) {}

 protected:
  void Execute() override {
    id_ = zkCurrentThreadId();
    std::latch& left = left_;  // `this` may be freed by the call below
    (void)zkServerCall(*session_, [this] {
      inside_.count_down();
      for (;;) {
        zkCheckTimeout();  // raises 15461 once the session is closed
        std::this_thread::yield();
      }
      return TzkErrorCode{0};
    });
    left.count_down();
  }

 private:
  TzkAbstractSession* session_;
  std::latch& inside_;
  std::latch& left_;
  std::atomic<uint32_t>& id_;
};

class TThreadRecordingDatabase : public TzkFakeDatabase {
 public:
  TThreadRecordingDatabase(TzkAbstractSession* session, std::atomic<uint32_t>& closedOn)
      : TzkFakeDatabase(session), closedOn_(closedOn) {}
  void Close() noexcept override {
    closedOn_ = zkCurrentThreadId();
    TzkFakeDatabase::Close();
  }

 private:
  std::atomic<uint32_t>& closedOn_;
};

TEST(SessionCloseThreads, ATaskHoldingTheOwnerLockRunsCloseAllAndFreesItself) {
  TServerFixture server;
  std::latch inside(1);
  std::latch left(1);
  std::atomic<uint32_t> taskThread{0};
  std::atomic<uint32_t> closedOn{0};
  zkMakeServerObject<TThreadRecordingDatabase>(server.session, closedOn).release();
  auto* task = zkMakeServerObject<TInsideTask>(server.session, inside, left, taskThread).release();
  task->Start();
  inside.wait();
  // Waits until the task has left the session and run CloseAll there.
  server.session->FreeUnlessDestroying();
  server.session = nullptr;
  EXPECT_EQ(closedOn, taskThread);
  EXPECT_NE(closedOn, zkCurrentThreadId());
  left.wait();  // the task's thread got past the freeing of its own task info
  EXPECT_EQ(server.Count(TzkServerCounter::Databases), 0);
}

}  // namespace
