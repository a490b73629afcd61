#include "zkllSync.h"

#include <chrono>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

std::atomic<uint32_t> gLastThreadId{0};

uint32_t NewThreadId() noexcept {
  uint32_t id;
  do {
    id = gLastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

thread_local TzkThreadCallback tThreadCallback;

}  // namespace

uint32_t zkCurrentThreadId() noexcept {
  thread_local const uint32_t id = NewThreadId();
  return id;
}

// ---- Padlock --------------------------------------------------------------

TzkPadlock::TzkPadlock(bool useSpinCount, TzkReaders readers) noexcept
    : spin_(useSpinCount), shared_(readers == TzkReaders::Shared) {
  if (!shared_) return;
  // Writer preference: a waiting Lock blocks new shared holders.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

TzkPadlock::~TzkPadlock() {
  if (shared_) pthread_rwlock_destroy(&rw_);
}

void TzkPadlock::UnlockExclusive() noexcept {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  pthread_rwlock_unlock(&rw_);
}

bool TzkPadlock::TryLock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (!shared_) return mutex_.try_lock();
  const uint32_t self = zkCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != self) {
    if (pthread_rwlock_trywrlock(&rw_) != 0) return false;
    owner_.store(self, std::memory_order_relaxed);
  }
  ++depth_;
  return true;
}

void TzkPadlock::LockShared() ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssert(shared_ && !HeldByCaller(), "Padlock: shared lock taken without a shared side or by its holder");
  const int rc = pthread_rwlock_rdlock(&rw_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "padlock shared lock");
}

void TzkPadlock::UnlockShared() ZK_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_unlock(&rw_); }

void TzkPadlock::Lock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (shared_) {
    const uint32_t self = zkCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) != self) {
      bool locked = false;
      for (int i = 0; spin_ && i < kSpinCount && !locked; ++i) {
        locked = pthread_rwlock_trywrlock(&rw_) == 0;
        if (!locked) CpuRelax();
      }
      if (!locked) {
        const int rc = pthread_rwlock_wrlock(&rw_);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "padlock lock");
      }
      owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
    return;
  }
  if (spin_) {
    for (int i = 0; i < kSpinCount; ++i) {
      if (mutex_.try_lock()) return;
      CpuRelax();
    }
  }
  mutex_.lock();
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
