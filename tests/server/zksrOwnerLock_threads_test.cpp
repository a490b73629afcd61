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
