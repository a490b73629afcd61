#include "zksrTimeoutHandling.h"

#include <chrono>

#include "zkllSysUtils.h"

// The failed bit is the word's top bit: never part of a user-space address
// on the 64-bit targets the engine is built for.
static_assert(sizeof(uintptr_t) == 8, "the owner lock word needs 64-bit addresses");

TzkSimpleLock::~TzkSimpleLock() {
  std::lock_guard<std::mutex> g(mutex_);
  zkAssertReport(Holder(word_.load(std::memory_order_acquire)) == 0 && count_ == 0, "owner lock destroyed while held");
}

void TzkSimpleLock::Enter() {
  const uintptr_t me = Me();
  uintptr_t word = word_.load(std::memory_order_relaxed);
  if (word == me) {  // the holder again, the lock sound
    ++count_;
    return;
  }
  if (word == 0 && word_.compare_exchange_strong(word, me, std::memory_order_acquire, std::memory_order_relaxed)) {
    count_ = 1;
    return;
  }
  EnterLocked(me);
}

void TzkSimpleLock::EnterLocked(uintptr_t me) {
  std::lock_guard<std::mutex> g(mutex_);
  // Refusals are decided before ownership is taken: a refused caller never
  // holds the lock, so no entry has to be undone.
  if (failed_) throw EzkBaseException(zkErrInvalidHandle);
  // Not failed, so the word holds no failed bit; a fast entry of another
  // thread may still take a free lock beside this one.
  uintptr_t word = word_.load(std::memory_order_acquire);
  if (word == me) {
    ++count_;
    return;
  }
  if (word != 0 || !word_.compare_exchange_strong(word, me, std::memory_order_acquire, std::memory_order_acquire))
    throw EzkBaseException(zkErrReentered);
  count_ = 1;
  abortSet_ = false;
}

void TzkSimpleLock::Leave() noexcept {
  const uintptr_t me = Me();
  if (word_.load(std::memory_order_relaxed) == me) {
    if (count_ > 1) {
      --count_;
      return;
    }
    if (count_ == 1) {
      count_ = 0;
      uintptr_t word = me;
      if (word_.compare_exchange_strong(word, 0, std::memory_order_release, std::memory_order_relaxed)) return;
      count_ = 1;  // failed meanwhile: the mutex's path
    }
  }
  LeaveLocked(me);
}

void TzkSimpleLock::LeaveLocked(uintptr_t me) noexcept {
  bool runCleanup = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    const uintptr_t word = word_.load(std::memory_order_acquire);
    // count_ is read by its holder only.
    if (Holder(word) != me || count_ <= 0) {
      zkAssertionReport("owner lock left by a thread that does not hold it", __FILE__, __LINE__);
      return;
    }
    if (--count_ > 0) return;
    // The abort this lock raised ends with the holder's work inside it.
    if (abortSet_) reinterpret_cast<std::atomic<bool>*>(me)->store(false, std::memory_order_relaxed);
    abortSet_ = false;
    if (!cleanupRequested_) {
      failed_ = false;
    } else if (!cleanupStarted_) {
      cleanupStarted_ = true;
      runCleanup = true;
    }
    // The holder alone changes a held word: a plain store frees it.
    word_.store(failed_ ? kFailedBit : 0, std::memory_order_release);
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
      // From here on no fast path changes the word: the holder found stays
      // inside (its leave waits for this mutex).
      const uintptr_t holder = Holder(word_.fetch_or(kFailedBit, std::memory_order_acq_rel));
      if (holder != 0) {
        reinterpret_cast<std::atomic<bool>*>(holder)->store(true, std::memory_order_relaxed);
        abortSet_ = true;
      }
    }
    const uintptr_t holder = Holder(word_.load(std::memory_order_acquire));
    // Also when the lock had failed before without a cleanup request: a
    // free lock would otherwise never run the cleanup now asked for.
    if (cleanupRequested_ && holder == 0 && !cleanupStarted_) {
      cleanupStarted_ = true;
      runNow = true;
    }
    callerHolds = holder == Me();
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
  // Only the caller itself makes the word name it.
  return Holder(word_.load(std::memory_order_relaxed)) == Me();
}

void TzkSimpleLock::RunCleanup() noexcept {
  if (cleanup_) cleanup_(cleanupData_);
  std::lock_guard<std::mutex> g(mutex_);
  cleanupDone_ = true;
  cleanupCond_.notify_all();
}
