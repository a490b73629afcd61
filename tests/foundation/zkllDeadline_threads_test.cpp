#include "zkllDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

#include "zkllClock.h"
#include "zkllSync.h"

namespace {

std::atomic<uint64_t> gNow{0};
uint64_t TestTicks() { return gNow.load(); }

// Every case runs on a thread of its own: the deadline state is per thread
// and starts empty.
class zkllDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 1000;
    previous_ = zkSetTickSourceForTesting(&TestTicks);
  }
  void TearDown() override { zkSetTickSourceForTesting(previous_); }

  template <class F>
  static void OnNewThread(F f) {
    std::exception_ptr error;
    std::thread([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
    if (error) std::rethrow_exception(error);
  }

  // True when zkCheckTimeout raised the time-out (any other exception fails).
  static bool CheckFires() {
    try {
      zkCheckTimeout();
      return false;
    } catch (const EzkServerException& e) {
      EXPECT_EQ(e.GetErrorCode(), 15461u);
      return true;
    }
  }

  TzkTickSource previous_ = nullptr;
};

TEST_F(zkllDeadline, NewThreadStartsWithoutDeadlineNestingOrAbort) {
  OnNewThread([] {
    zkSetTimeout(50);
    zkEnterTimeoutNesting();
    zkGetAbortFlag()->store(true);
  });
  OnNewThread([] {
    EXPECT_FALSE(zkGetDeadline().has_value());
    EXPECT_EQ(zkGetRemainingTimeout(), 0u);
    EXPECT_EQ(zkGetTimeoutNesting(), 0);
    EXPECT_FALSE(zkGetAbortFlag()->load());
    EXPECT_FALSE(CheckFires());
  });
}

// Without a deadline nothing fires, also where a 32-bit tick counter would
// wrap (the old "no deadline" value 0xFFFFFFFF was a real point in time).
TEST_F(zkllDeadline, NoDeadlineNeverFires) {
  OnNewThread([] {
    for (uint64_t now : {uint64_t{0}, uint64_t{1000}, uint64_t{0xFFFFFFFF} - 5, uint64_t{0xFFFFFFFF},
                         uint64_t{0x100000000}, uint64_t{1} << 62}) {
      gNow = now;
      zkSetTimeout(0);
      EXPECT_FALSE(CheckFires()) << now;
      EXPECT_EQ(zkGetRemainingTimeout(), 0u) << now;
    }
  });
}

TEST_F(zkllDeadline, FiresWithFewerThanTenMillisecondsLeft) {
  struct Case {
    uint64_t start;
    uint32_t timeout;
    uint64_t checkAt;  // offset from start
    bool fires;
    uint32_t remaining;
  };
  const uint64_t nearWrap = 0xFFFFFF00;  // deadline straddles 2^32
  const Case cases[] = {
      {1000, 100, 0, false, 100},  {1000, 100, 89, false, 11},   {1000, 100, 90, false, 10},
      {1000, 100, 91, true, 9},    {1000, 100, 95, true, 5},     {1000, 100, 100, true, 1},
      {1000, 100, 5000, true, 1},  {1000, 5, 0, true, 5},        {nearWrap, 1000, 500, false, 500},
      {nearWrap, 1000, 989, false, 11}, {nearWrap, 1000, 991, true, 9}, {nearWrap, 1000, 2000, true, 1},
  };
  for (const Case& c : cases) {
    OnNewThread([&] {
      gNow = c.start;
      zkSetTimeout(c.timeout);
      ASSERT_TRUE(zkGetDeadline().has_value());
      EXPECT_EQ(*zkGetDeadline(), c.start + c.timeout);
      gNow = c.start + c.checkAt;
      EXPECT_EQ(CheckFires(), c.fires) << c.start << "+" << c.checkAt;
      EXPECT_EQ(zkGetRemainingTimeout(), c.remaining) << c.start << "+" << c.checkAt;
    });
  }
}

TEST_F(zkllDeadline, NestingKeepsTheOuterDeadlineUnlessForced) {
  OnNewThread([] {
    zkSetTimeout(100);
    const auto outer = zkGetDeadline();
    zkEnterTimeoutNesting();
    gNow += 30;
    zkSetTimeout(5000);        // inner object's time-out: ignored
    EXPECT_EQ(zkGetDeadline(), outer);
    zkSetTimeout(0);           // ignored as well
    EXPECT_EQ(zkGetDeadline(), outer);
    zkSetTimeout(0, true);     // forced: removes it
    EXPECT_FALSE(zkGetDeadline().has_value());
    zkSetTimeout(40, true);
    EXPECT_EQ(*zkGetDeadline(), gNow.load() + 40);
    {
      TzkTimeoutNesting inner;
      EXPECT_EQ(zkGetTimeoutNesting(), 2);
    }
    zkLeaveTimeoutNesting();
    EXPECT_EQ(zkGetTimeoutNesting(), 0);
    zkSetTimeout(0);  // outside nesting it applies again
    EXPECT_FALSE(zkGetDeadline().has_value());
    EXPECT_THROW(zkLeaveTimeoutNesting(), EAssertionFailed);
    EXPECT_EQ(zkGetTimeoutNesting(), 0);
  });
}

TEST_F(zkllDeadline, AbortFlagSetFromAnotherThreadStopsTheWork) {
  std::atomic<std::atomic<bool>*> flag{nullptr};
  TzkEvent flagSet(true);
  std::atomic<bool> sawAbort{false};
  std::thread worker([&] {
    flag = zkGetAbortFlag();
    EXPECT_EQ(flag.load(), zkGetAbortFlag());  // stable address
    // Work without deadline until another thread aborts it: a check made
    // after the setter said the flag is set must fire.
    for (;;) {
      const bool set = flagSet.TryWait(TzkTimeout::NoWait()) == TzkWaitResult::Signaled;
      if (CheckFires()) {
        sawAbort = true;
        break;
      }
      if (set) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(zkGetRemainingTimeout(), 1u);
  });
  while (!flag.load()) std::this_thread::yield();
  EXPECT_NE(flag.load(), zkGetAbortFlag());  // each thread has its own
  flag.load()->store(true);
  flagSet.Signal();
  worker.join();
  EXPECT_TRUE(sawAbort);
}

TEST_F(zkllDeadline, CallbackRunsAtMostOncePerSecondOfTicks) {
  OnNewThread([] {
    int calls = 0;
    zkSetThreadCallback([&] { ++calls; });
    gNow = 5000;
    zkCheckTimeout();  // first check: last call time 0 is long past
    EXPECT_EQ(calls, 1);
    for (int step = 0; step < 10; ++step) {
      gNow += 100;
      zkCheckTimeout();
    }
    EXPECT_EQ(calls, 1);  // 1000 ms after the call: not yet more than 1000
    gNow += 1;
    zkCheckTimeout();
    EXPECT_EQ(calls, 2);
    gNow = 100;  // clock set back: the call time follows it
    zkCheckTimeout();
    gNow = 1101;
    zkCheckTimeout();
    EXPECT_EQ(calls, 3);
    zkClearThreadCallback();
  });
}

TEST_F(zkllDeadline, PriorityIsLoweredAfterTheReductionTimeAndRestored) {
  OnNewThread([] {
    zkSetThreadPriority(zkThreadPriorityAboveNormal);
    zkBeginPriorityReduction(500, zkThreadPriorityLowest);
    zkBeginPriorityReduction(10, zkThreadPriorityIdle);  // nested: ignored
    gNow += 400;
    zkCheckTimeout();
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityAboveNormal);
    gNow += 101;
    zkCheckTimeout();
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityLowest);
    zkEndPriorityReduction();  // inner end: nothing yet
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityLowest);
    zkEndPriorityReduction();
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityAboveNormal);

    for (uint32_t never : {0u, 0xFFFFFFFFu}) {
      zkBeginPriorityReduction(never, zkThreadPriorityLowest);
      gNow += 1000000;
      zkCheckTimeout();
      EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityAboveNormal);
      zkEndPriorityReduction();
    }
    // The remaining-time query applies a due reduction too.
    zkSetTimeout(60000);
    zkBeginPriorityReduction(100, zkThreadPriorityLowest);
    gNow += 200;
    EXPECT_GT(zkGetRemainingTimeout(), 1u);
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityLowest);
    zkEndPriorityReduction();
    EXPECT_EQ(zkGetThreadPriority(), zkThreadPriorityAboveNormal);
  });
}

}  // namespace
