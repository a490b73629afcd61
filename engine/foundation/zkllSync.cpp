#include "zkllSync.h"

#include <chrono>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

std::atomic<uint32_t> gLastThreadId{0};

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Sleeps while `word` holds `expected` (a change or a wake ends the
// sleep; so may nothing: callers decide again). A process-private futex on
// Linux.
inline void WaitWhile(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_relaxed);
#endif
}

inline void Wake(std::atomic<uint32_t>& word, bool all) noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, all ? INT32_MAX : 1, nullptr, nullptr,
          0);
#else
  if (all)
    word.notify_all();
  else
    word.notify_one();
#endif
}

thread_local TzkThreadCallback tThreadCallback;

}  // namespace

thread_local constinit uint32_t zk_detail::tThreadId = 0;

uint32_t zk_detail::NewCurrentThreadId() noexcept {
  uint32_t id;
  do {
    id = gLastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  tThreadId = id;
  return id;
}

// ---- Padlock --------------------------------------------------------------

void TzkPadlock::WakeAll() noexcept { Wake(state_, true); }

bool TzkPadlock::TryLock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t self = zkCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != self) {
    // Free of holders; a shared padlock's waiting bits stay as they are.
    uint32_t word = state_.load(std::memory_order_relaxed);
    const uint32_t holders = shared_ ? kHeld | kSharedHolders : ~uint32_t{0};
    do {
      if ((word & holders) != 0) return false;
    } while (!state_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed));
    owner_.store(self, std::memory_order_relaxed);
  }
  ++depth_;
  return true;
}

// Lock's way when the padlock is not free: spins first when asked to, then
// sleeps until it gets it. The caller sets the owner and the depth.
void TzkPadlock::LockSlow() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t holders = shared_ ? kHeld | kSharedHolders : ~uint32_t{0};
  for (int i = 0; spin_ && i < kSpinCount; ++i) {
    uint32_t word = state_.load(std::memory_order_relaxed);
    if ((word & holders) == 0 &&
        state_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    CpuRelax();
  }
  if (!shared_) {
    // Marked as waited for before each sleep, so whoever releases wakes a
    // waiter. Taking it as kHeldWaited when nobody else waits costs one
    // needless wake at the release.
    while (state_.exchange(kHeldWaited, std::memory_order_acquire) != kFree) WaitWhile(state_, kHeldWaited);
    return;
  }
  // Counted among the waiting Locks from the first sleep on (new shared
  // holders stay out from then), uncounted by the swap that takes it.
  uint32_t counted = 0;
  uint32_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & holders) == 0) {
      if (state_.compare_exchange_weak(word, (word | kHeld) - counted, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    if (counted == 0) {
      if (!state_.compare_exchange_weak(word, word + kSharedLockWaiting, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
        continue;
      counted = kSharedLockWaiting;
      word += kSharedLockWaiting;
    }
    WaitWhile(state_, word);
    word = state_.load(std::memory_order_relaxed);
  }
}

// Unlock's way when the word is not plain kHeld: a plain padlock with a
// waiter, or a shared one with waiters of either kind.
void TzkPadlock::UnlockSlow() noexcept {
  if (!shared_) {
    state_.exchange(kFree, std::memory_order_release);
    Wake(state_, false);
    return;
  }
  // The waiting shared holders' bit goes with the padlock: they are all
  // woken and each sets it again if it still has to wait.
  const uint32_t word = state_.fetch_and(~(kHeld | kSharedHoldersWait), std::memory_order_release);
  if ((word & (kSharedLocksWaiting | kSharedHoldersWait)) != 0) WakeAll();
}

// LockShared's way when the padlock is held or a Lock waits (or the word
// changed under the fast path's swap).
void TzkPadlock::LockSharedSlow() ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssert(shared_ && !HeldByCaller(), "Padlock: shared lock taken without a shared side or by its holder");
  uint32_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kSharedBlocked) == 0) {
      if (state_.compare_exchange_weak(word, word + kSharedHolder, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    if ((word & kSharedHoldersWait) == 0) {
      if (!state_.compare_exchange_weak(word, word | kSharedHoldersWait, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
        continue;
      word |= kSharedHoldersWait;
    }
    WaitWhile(state_, word);
    word = state_.load(std::memory_order_relaxed);
  }
}

// The padlock stays locked for the caller.
TzkPadlock& zkLazyLock(TzkLazyObject<TzkPadlock>& var, bool useSpinCount) ZK_NO_THREAD_SAFETY_ANALYSIS {
  TzkPadlock& lock = var.GetOrCreate([useSpinCount] { return std::make_unique<TzkPadlock>(useSpinCount); });
  lock.Lock();
  return lock;
}

// ---- Events ---------------------------------------------------------------

void TzkEvent::Signal() {
  // Notified under the lock: a waiter that sees the event set may free it
  // at once, so nothing of it may be touched once the lock is given up.
  std::lock_guard<std::mutex> g(mutex_);
  signaled_ = true;
  if (manualReset_) open_.store(true, std::memory_order_release);
  if (manualReset_)
    cond_.notify_all();
  else
    cond_.notify_one();
}

void TzkEvent::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  signaled_ = false;
  if (manualReset_) open_.store(false, std::memory_order_release);
}

TzkWaitResult TzkEvent::TryWait(TzkTimeout timeout) {
  if (manualReset_ && open_.load(std::memory_order_acquire)) return TzkWaitResult::Signaled;
  std::unique_lock<std::mutex> g(mutex_);
  auto isSet = [this] { return signaled_; };
  if (timeout.IsInfinite()) {
    cond_.wait(g, isSet);
  } else if (!signaled_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.Milliseconds());
    if (!cond_.wait_until(g, deadline, isSet)) return TzkWaitResult::Timeout;
  }
  if (!manualReset_) signaled_ = false;
  return TzkWaitResult::Signaled;
}

TzkWaitResult TzkEvent::TryWait(uint32_t milliseconds) { return TryWait(zkWaitMilliseconds(milliseconds)); }

void TzkEvent::WaitFor(TzkTimeout timeout) {
  TzkWaitResult result;
  try {
    result = TryWait(timeout);
  } catch (const std::system_error& e) {
    throw EzkBaseException::CreateOSError<EzkSyncException>(0, "calling WaitForSingleObject", e.code().value());
  }
  if (result == TzkWaitResult::Timeout) throw EzkSyncException(zkErrTimeout);
}

void TzkEvent::WaitFor(uint32_t milliseconds) { WaitFor(zkWaitMilliseconds(milliseconds)); }

// ---- Per-thread periodic callback -----------------------------------------

void zkSetThreadCallback(TzkThreadCallback callback) {
  zkAssert(!tThreadCallback, "Assertion failure");  // the thread already has one
  tThreadCallback = std::move(callback);
}

void zkClearThreadCallback() {
  zkAssert(static_cast<bool>(tThreadCallback), "Assertion failure");  // the thread has none
  tThreadCallback = nullptr;
}

void zkCallThreadCallback() {
  if (!tThreadCallback) return;
  // A copy, so that the callback may clear or replace itself.
  TzkThreadCallback callback = tThreadCallback;
  callback();
}
