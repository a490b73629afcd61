#include "zksrTimeoutHandling.h"

#include <chrono>

#include "zkllSysUtils.h"

TzkSimpleLock::~TzkSimpleLock() {
  std::lock_guard<std::mutex> g(mutex_);
  zkAssertReport(owner_ == 0 && count_ == 0, "owner lock destroyed while held");
}

void TzkSimpleLock::Enter() {
  const uint32_t me = zkCurrentThreadId();
  std::lock_guard<std::mutex> g(mutex_);
  // Refusals are decided before ownership is taken: a refused caller never
  // holds the lock, so no entry has to be undone.
  if (failed_) throw EzkBaseException(zkErrInvalidHandle);
  if (owner_ == me) {
    ++count_;
    return;
  }
  if (owner_ != 0) throw EzkBaseException(zkErrReentered);
  owner_ = me;
  count_ = 1;
  ownerAbort_ = zkGetAbortFlag();
  abortSet_ = false;
}

void TzkSimpleLock::Leave() noexcept {
  const uint32_t me = zkCurrentThreadId();
  bool runCleanup = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (owner_ != me || count_ <= 0) {
      zkAssertionReport("owner lock left by a thread that does not hold it", __FILE__, __LINE__);
      return;
    }
    if (--count_ > 0) return;
    // The abort this lock raised ends with the holder's work inside it.
    if (abortSet_ && ownerAbort_) ownerAbort_->store(false, std::memory_order_relaxed);
    ownerAbort_ = nullptr;
    abortSet_ = false;
    owner_ = 0;
    if (!cleanupRequested_) {
      failed_ = false;
    } else if (!cleanupStarted_) {
      cleanupStarted_ = true;
      runCleanup = true;
    }
  }
  if (runCleanup) RunCleanup();
}

void TzkSimpleLock::MarkFailed(bool requestCleanup, bool wait) {
  bool runNow = false;
  bool callerHolds = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (requestCleanup) cleanupRequested_ = true;
    if (!failed_) {
      failed_ = true;
      if (owner_ != 0 && ownerAbort_) {
        ownerAbort_->store(true, std::memory_order_relaxed);
        abortSet_ = true;
      }
    }
    // Also when the lock had failed before without a cleanup request: a
    // free lock would otherwise never run the cleanup now asked for.
    if (cleanupRequested_ && owner_ == 0 && !cleanupStarted_) {
      cleanupStarted_ = true;
      runNow = true;
    }
    callerHolds = owner_ == zkCurrentThreadId();
  }
  if (runNow) RunCleanup();
  if (requestCleanup && wait && !callerHolds) WaitCleanupDone(zkOwnerLockCleanupWaitMs);
}

bool TzkSimpleLock::WaitCleanupDone(uint32_t milliseconds) {
  std::unique_lock<std::mutex> g(mutex_);
  auto done = [this] { return cleanupDone_; };
  if (milliseconds == 0) {
    cleanupCond_.wait(g, done);
    return true;
  }
  return cleanupCond_.wait_for(g, std::chrono::milliseconds(milliseconds), done);
}

bool TzkSimpleLock::CleanupDone() const {
  std::lock_guard<std::mutex> g(mutex_);
  return cleanupDone_;
}

bool TzkSimpleLock::Failed() const {
  std::lock_guard<std::mutex> g(mutex_);
  return failed_;
}

bool TzkSimpleLock::HeldByCaller() const {
  std::lock_guard<std::mutex> g(mutex_);
  return owner_ != 0 && owner_ == zkCurrentThreadId();
}

void TzkSimpleLock::RunCleanup() noexcept {
  if (cleanup_) cleanup_(cleanupData_);
  std::lock_guard<std::mutex> g(mutex_);
  cleanupDone_ = true;
  cleanupCond_.notify_all();
}
