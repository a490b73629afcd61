// The calling protocol and the owner lock on one thread.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "zkllClock.h"
#include "zkllSysUtils.h"
#include "zksrTimeoutHandling.h"

namespace {

// Drives the server call wrappers and the owner lock from a single thread, over a tick source that
// stands still, so a deadline can be compared as an exact number. No test waits for time to pass:
// the time-outs seen here come from marking a held lock as failed. The fixture gives each test a
// new lock and cleanup counter, and resets the deadline and parked error, which live outside it.
uint64_t gTicks = 1000000;
uint64_t TestTicks() { return gTicks; }

struct TCleanupCount {
  int runs = 0;
  static void Run(void* data) noexcept { ++static_cast<TCleanupCount*>(data)->runs; }
};

// Holds the lock by plain pointer, so the lock must outlive it. HandleCurrentException converts
// the exception in flight and so belongs inside a catch handler.
class TProtocolObject : public IzkProtocolObject {
 public:
  TProtocolObject(uint32_t timeout, TzkSimpleLock* lock) : timeout_(timeout), lock_(lock) {}
  uint32_t GetTimeout() const noexcept override { return timeout_; }
  TzkSimpleLock* GetOwnerLock() const noexcept override { return lock_; }
  TzkErrorCode HandleCurrentException() noexcept override { return zkConvertCurrentException(); }

 private:
  uint32_t timeout_;
  TzkSimpleLock* lock_;
};

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = zkSetTickSourceForTesting(&TestTicks);
    zkSetTimeout(0, true);
    EzkBaseException::ClearParkedError();
  }
  // The deadline is dropped while the test clock is still installed; only then does the earlier
  // tick source come back.
  void TearDown() override {
    zkSetTimeout(0, true);
    zkSetTickSourceForTesting(previous_);
  }
  TCleanupCount cleanup;
  // Keeps the address of cleanup, so it is declared after it: members are destroyed in reverse
  // order and the lock goes first.
  TzkSimpleLock lock{&TCleanupCount::Run, &cleanup};

 private:
  TzkTickSource previous_ = nullptr;
};

std::string TimeoutParkedMessage(TzkErrorCode expected) {
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(code, expected);
  return message;
}

TEST_F(Protocol, EveryExceptionKindBecomesItsCodeWithTheMessageParked) {
  TProtocolObject object(0, &lock);
  struct Case {
    const char* what;
    void (*raise)();
    TzkErrorCode code;
    const char* inMessage;  // a part of the parked message
  };
  const Case cases[] = {
      {"coded", [] { throw EzkBaseException(10024, "Table Orders is missing"); }, 10024, "Table Orders is missing"},
      {"memory", [] { throw std::bad_alloc(); }, zkErrNoMemory, ""},
      {"os", [] { throw EOSError("disk went away", 5); }, zkErrOSError, "disk went away"},
      {"other", [] { throw std::runtime_error("boom"); }, zkErrUnexpectedException, "boom"},
      {"not std", [] { throw 42; }, zkErrUnexpectedException, ""},
  };
  for (const Case& c : cases) {
    // Without this, a case could pass on the message parked by the case before it.
    EzkBaseException::ClearParkedError();
    const TzkErrorCode code = zkServerCall(object, [&]() -> TzkErrorCode {
      c.raise();
      return 0;
    });
    EXPECT_EQ(code, c.code) << c.what;
    // An empty inMessage is found in any text, so those cases check the code alone.
    EXPECT_NE(TimeoutParkedMessage(c.code).find(c.inMessage), std::string::npos) << c.what;
    EXPECT_FALSE(lock.HeldByCaller()) << c.what;
    EXPECT_EQ(zkGetTimeoutNesting(), 0) << c.what;
  }
  EXPECT_EQ(zkServerCall(object, [] { return TzkErrorCode{8706}; }), 8706u);
}

TEST_F(Protocol, ANestedPublicCallKeepsTheOuterDeadline) {
  TProtocolObject outer(5000, &lock);
  TProtocolObject inner(100, &lock);
  std::optional<uint64_t> seenInside;
  const TzkErrorCode code = zkServerCall(outer, [&] {
    // 1000000 + 5000 = 1005000. Had the inner call set its own deadline, it would read 1000100
    // below.
    EXPECT_EQ(zkGetDeadline(), gTicks + 5000);
    return zkServerCall(inner, [&] {
      seenInside = zkGetDeadline();
      EXPECT_TRUE(lock.HeldByCaller());  // re-entered
      return TzkErrorCode{0};
    });
  });
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(seenInside, gTicks + 5000);
  EXPECT_EQ(zkGetTimeoutNesting(), 0);

  // The variants: an explicit time-out, lock only (deadline untouched),
  // deadline only (lock untouched).
  EXPECT_EQ(zkServerCall(outer, [] { return zkGetDeadline() == gTicks + 777 ? 0u : 1u; }, zkCallFull, 777u), 0u);
  // Starts again without a deadline, so one found inside the lock-only call could only come from
  // outer's 5000.
  zkSetTimeout(0, true);
  EXPECT_EQ(zkServerCall(outer, [] { return zkGetDeadline().has_value() ? 1u : 0u; }, zkCallLock), 0u);
  EXPECT_EQ(zkServerCall(outer, [&] { return lock.HeldByCaller() ? 1u : 0u; }, zkCallDeadline), 0u);
}

TEST_F(Protocol, AGuardRunsFirstAndRefusalsRaiseOut) {
  TProtocolObject object(0, &lock);
  // The lock is free, so no holder's Leave follows to lift the failure and it is still in force
  // for both calls below.
  lock.MarkFailed(false, false);
  bool ran = false;
  // The guard's refusal comes back before the failed lock is touched.
  EXPECT_EQ(zkServerCallGuarded(object, [] { return TzkErrorCode{10039}; },
                                [&] {
                                  ran = true;
                                  return TzkErrorCode{0};
                                }),
            10039u);
  EXPECT_FALSE(ran);
  try {
    (void)zkServerCall(object, [] { return TzkErrorCode{0}; });
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseException& e) {
    // A refusal by the lock itself leaves the call as an exception, while one thrown by the body
    // is turned into a returned code.
    EXPECT_EQ(e.GetErrorCode(), zkErrInvalidHandle);
  }
  EXPECT_EQ(zkGetTimeoutNesting(), 0);
}

TEST_F(Protocol, TheOwnerLockIsReentrantForItsHolder) {
  lock.Enter();
  lock.Enter();
  lock.Leave();
  // Two Enter calls need two Leave calls; after the first the lock is still held.
  EXPECT_TRUE(lock.HeldByCaller());
  lock.Leave();
  EXPECT_FALSE(lock.HeldByCaller());
  EXPECT_FALSE(lock.Failed());
}

TEST_F(Protocol, MarkFailedOnAFreeLockRunsTheCleanupAtOnceOnTheCaller) {
  lock.MarkFailed(true, true);  // must not wait: the cleanup has run
  EXPECT_EQ(cleanup.runs, 1);
  EXPECT_TRUE(lock.CleanupDone());
  EXPECT_THROW(lock.Enter(), EzkBaseException);
  // Marking a failed lock again must not run the cleanup a second time.
  lock.MarkFailed(true, true);
  EXPECT_EQ(cleanup.runs, 1);
}

TEST_F(Protocol, AHolderFailingItsOwnLockIsAbortedAndCleansUpAtItsLeave) {
  lock.Enter();
  lock.MarkFailed(true, true);  // the holder itself: no wait
  // The cleanup is put off while the holder is still inside.
  EXPECT_EQ(cleanup.runs, 0);
  try {
    // Throws although no deadline is set: the failed mark aborts the holder's work.
    zkCheckTimeout();
    ADD_FAILURE() << "no time-out";
  } catch (const EzkServerException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrTimeout);
  }
  EXPECT_THROW(lock.Enter(), EzkBaseException);  // even for the holder
  // The refused Enter added no hold, so this one Leave frees the lock and runs the cleanup.
  lock.Leave();
  EXPECT_EQ(cleanup.runs, 1);
  EXPECT_NO_THROW(zkCheckTimeout());  // the abort ended with the work inside
}

TEST_F(Protocol, ALockFailedWithoutCleanupIsUsableAgainOnceItsHolderLeaves) {
  lock.Enter();
  lock.MarkFailed(false, false);
  EXPECT_THROW(zkCheckTimeout(), EzkServerException);
  lock.Leave();
  // With no cleanup asked for, the holder's last Leave lifts the failure.
  EXPECT_FALSE(lock.Failed());
  EXPECT_NO_THROW(lock.Enter());
  lock.Leave();
  EXPECT_EQ(cleanup.runs, 0);
}

}  // namespace
