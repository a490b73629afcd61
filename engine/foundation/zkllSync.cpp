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

void TzkPadlock::Lock() ZK_NO_THREAD_SAFETY_ANALYSIS {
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
  if (manualReset_)
    cond_.notify_all();
  else
    cond_.notify_one();
}

void TzkEvent::Reset() {
  std::lock_guard<std::mutex> g(mutex_);
  signaled_ = false;
}

TzkWaitResult TzkEvent::TryWait(TzkTimeout timeout) {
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
