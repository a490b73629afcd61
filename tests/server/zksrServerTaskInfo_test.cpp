// The embedded task info: percent rule, cancelling, the owned thread.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "zksdServerTestUtils.h"
#include "zksrServerTaskInfo.h"

namespace {

// Each row calls the function directly with done, total and the previous percent. Division
// truncates, so 199 of 200 (99.5) must give 99, not 100.
TEST(TaskPercent, FollowsTheStoredRuleWithoutOverflow) {
  struct Case {
    uint32_t done, total;
    uint8_t old, percent;
  };
  const Case cases[] = {
      {0, 200, 7, 0},
      {50, 200, 0, 25},
      {199, 200, 0, 99},
      {5, 0, 0, 0},                      // no total: the percent stays
      {5, 0, 42, 42},
      {300, 200, 0, 100},                // more done than total: clamped, not wrapped
      {40000000, 80000000, 0, 50},       // above 16777216: on the values divided by 128
      {16777216, 100, 9, 9},             // the divided total is 0: unchanged
      {4000000000u, 4000000000u, 0, 100},
      {16777215, 4000000000u, 0, 0},     // 64-bit product, no overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(zkTaskPercent(c.done, c.total, c.old), c.percent) << c.done << "/" << c.total;
}

// The body optionally blocks on a latch, reports progress once, then optionally throws, so a test
// can observe the task before, during and after its run.
class TOneShotTask : public TzkServerTaskInfo {
 public:
  // The latch is borrowed, so it must outlive the run; null means the body does not wait.
  TOneShotTask(TzkAbstractSession* session, std::latch* release, bool fail)
      : TzkServerTaskInfo(session, 3, 10), release_(release), fail_(fail) {}

 protected:
  void Execute() override {
    if (release_) release_->wait();
    (void)UpdateProgress(5, 4, 0);
    // Thrown after the progress call, so the final status shows both the error code and the 50
    // percent from 5 of 10.
    if (fail_) throw EzkBaseException(10245, "locked");
  }

 private:
  std::latch* release_;
  bool fail_;
};

TEST(ServerTaskInfo, CancelIsRecordedOnceAndStopsProgress) {
  TServerFixture server;
  // Start is not called here; the test drives progress and cancelling from its own thread.
  auto task = zkMakeServerObject<TOneShotTask>(server.session, nullptr, false);
  // False means carry on. With the total of 10 from the constructor, 2 done gives the 20 percent
  // checked below.
  EXPECT_FALSE(task->UpdateProgress(2, 1, 0));
  // Starts as the opposite of the expected value, so the check proves that GetStatus wrote it.
  bool finished = true;
  TzkTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0u);
  EXPECT_FALSE(finished);
  EXPECT_EQ(status.percent, 20);
  EXPECT_EQ(status.totalCount, 10u);

  ASSERT_EQ(task->Cancel(), 0u);
  ASSERT_EQ(task->GetStatus(finished, status), 0u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.errorCode, zkErrUpdateAborted);
  // This snapshot exposes a refused update that stored its 9, or a second cancel that moved the
  // time stamp.
  const TzkTaskStatus cancelled = status;
  EXPECT_TRUE(task->UpdateProgress(9, 9, 0));  // refused: nothing stored
  ASSERT_EQ(task->Cancel(), 0u);               // a second cancel changes nothing
  ASSERT_EQ(task->GetStatus(finished, status), 0u);
  EXPECT_EQ(status.doneCount, cancelled.doneCount);
  EXPECT_EQ(status.lastUpdate, cancelled.lastUpdate);
}

TEST(ServerTaskInfo, TheThreadFinishesTheTaskAndRecordsItsFailure) {
  TServerFixture server;
  std::latch release(1);
  auto task = zkMakeServerObject<TOneShotTask>(server.session, &release, true);
  task->Start();
  bool finished = true;
  TzkTaskStatus status;
  ASSERT_EQ(task->GetStatus(finished, status), 0u);
  EXPECT_FALSE(finished);  // the body waits for the latch
  release.count_down();
  // The final status is read only after this signal, since the thread may still be running when
  // the latch opens.
  ASSERT_EQ(task->Completion().TryWait(60000u), TzkWaitResult::Signaled);
  ASSERT_EQ(task->GetStatus(finished, status), 0u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.errorCode, 10245u);
  EXPECT_EQ(status.percent, 50);
}

}  // namespace
