// Synchronisation primitives shared by the engine's threads: the padlock
// (re-entrant mutual exclusion), events with a timed wait, lazily created
// shared locks, the thread-safe stack used as an object pool, the calling
// thread's engine id and its periodic callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zkllBde.h"
#include "zkllClock.h"
#include "zkllException.h"
#include "zkllThreadAnnotations.h"

// Raised by event waits: zkErrTimeout (15461) when the time ran out, the
// OS-error form (11047) when the wait itself failed.
ZK_DECLARE_ENGINE_EXCEPTION(EzkSyncException, EzkBaseException);

// The calling thread's engine id: non-zero, fixed for the thread's life and
// never handed to another thread of the process. Portals, owner locks and
// padlocks compare these ids. Read from a thread-local word that is zero
// until the thread's first call gives it its id.
namespace zk_detail {
extern thread_local constinit uint32_t tThreadId;
uint32_t NewCurrentThreadId() noexcept;
}  // namespace zk_detail

inline uint32_t zkCurrentThreadId() noexcept {
  const uint32_t id = zk_detail::tThreadId;
  return id != 0 ? id : zk_detail::NewCurrentThreadId();
}

// ---- Padlock --------------------------------------------------------------

// Re-entrant mutual-exclusion lock: the holding thread may lock again and
// must unlock as often. Created with `useSpinCount`, a contended Lock spins
// a while (4000 tries) before it blocks. Lock/Unlock also exist as
// lock/unlock, so std::lock_guard and std::unique_lock work with it (but
// only TzkPadlockGuard is seen by the thread-safety analysis).
//
// A padlock made with TzkReaders::Shared also has a shared side
// (LockShared, TzkPadlockSharedGuard): any number of threads hold it
// together, never while a thread holds the padlock (Lock). A waiting Lock
// goes before new shared holders (writer preference), so a stream of
// readers cannot starve it. The shared side is not re-entrant, and a thread
// that holds the padlock must not take it (HeldByCaller tells). Its
// exclusive side is re-entrant as above.
//
// The padlock is one state word with an owner word and a depth beside it.
// In both modes a free padlock is the word 0 and a held one without
// waiters the word 1 (kHeld): taking a free padlock is one compare-and-swap
// 0 -> 1 (acquire), re-entry and an inner Unlock touch only the depth, and
// the last Unlock swaps 1 -> 0 (release). Anything else is decided out of
// line. A plain padlock's word is 2 (kHeldWaited) once a thread may be
// waiting: a waiter swaps 2 in before it sleeps and sleeps (a futex wait)
// only while the word is still 2, so a release in between is not lost; the
// release that finds 2 wakes one waiter, which swaps 2 in again as it
// takes the padlock, so the waiters after it are woken in turn. A shared
// padlock's word holds the exclusive bit (kHeld), the number of waiting
// Locks, a bit for waiting shared holders and the number of shared
// holders (the kShared* constants below); waiters sleep on the whole word,
// a release that finds waiters wakes them all and each decides again.
// The owner word: only the holder writes its own id there (and 0 before
// it releases), so a relaxed load by another thread never sees that
// thread's own id; depth_ is the holder's alone, handed from holder to
// holder by the state word's acquire and release.
//
// For the analysis the padlock is an ordinary capability: it does not model
// re-entry, so a function that may be entered with the padlock held either
// leaves the padlock unannotated at that boundary or says why it is exempt.
class ZK_CAPABILITY("padlock") TzkPadlock {
 public:
  enum class TzkReaders : uint8_t { None, Shared };

  explicit TzkPadlock(bool useSpinCount = false, TzkReaders readers = TzkReaders::None) noexcept
      : spin_(useSpinCount), shared_(readers == TzkReaders::Shared) {}
  TzkPadlock(const TzkPadlock&) = delete;
  TzkPadlock& operator=(const TzkPadlock&) = delete;

  // The primitives themselves are not checked (the analysis does not see
  // through the state word). The free and re-entrant cases inline; waits,
  // spins and wakes out of line.
  void Lock() ZK_ACQUIRE() ZK_NO_THREAD_SAFETY_ANALYSIS {
    const uint32_t self = zkCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      LockSlow();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void Unlock() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    uint32_t expected = kHeld;
    if (!state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed))
      UnlockSlow();
  }
  bool TryLock() ZK_TRY_ACQUIRE(true) ZK_NO_THREAD_SAFETY_ANALYSIS;

  void lock() ZK_ACQUIRE() { Lock(); }
  void unlock() ZK_RELEASE() { Unlock(); }
  bool try_lock() ZK_TRY_ACQUIRE(true) { return TryLock(); }

  // The shared side (TzkReaders::Shared only).
  void LockShared() ZK_ACQUIRE_SHARED() ZK_NO_THREAD_SAFETY_ANALYSIS {
    uint32_t word = state_.load(std::memory_order_relaxed);
    if (!shared_ || (word & kSharedBlocked) != 0 ||
        !state_.compare_exchange_weak(word, word + kSharedHolder, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      LockSharedSlow();
  }
  void UnlockShared() ZK_RELEASE_SHARED() ZK_NO_THREAD_SAFETY_ANALYSIS {
    const uint32_t word = state_.fetch_sub(kSharedHolder, std::memory_order_release) - kSharedHolder;
    // The last shared holder lets a waiting Lock in.
    if ((word & kSharedHolders) == 0 && (word & kSharedLocksWaiting) != 0) WakeAll();
  }
  // Whether the calling thread holds the padlock (TzkReaders::Shared only;
  // false otherwise).
  bool HeldByCaller() const noexcept {
    return shared_ && owner_.load(std::memory_order_relaxed) == zkCurrentThreadId();
  }

  static constexpr int kSpinCount = 4000;

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1;
  // The plain padlock: held, and a thread may be waiting.
  static constexpr uint32_t kHeldWaited = 2;
  // The shared padlock's word: kHeld, then the number of waiting Locks
  // (bits 1-15), the bit for waiting shared holders, the number of shared
  // holders (bits 17-31).
  static constexpr uint32_t kSharedLockWaiting = 2, kSharedLocksWaiting = 0xFFFEu;
  static constexpr uint32_t kSharedHoldersWait = 0x10000u;
  static constexpr uint32_t kSharedHolder = 0x20000u, kSharedHolders = 0xFFFE0000u;
  // What keeps a new shared holder out: the padlock held, or a Lock waiting.
  static constexpr uint32_t kSharedBlocked = kHeld | kSharedLocksWaiting;

  void LockSlow();
  void UnlockSlow() noexcept;
  void LockSharedSlow();
  void WakeAll() noexcept;

  // The state word (see above).
  std::atomic<uint32_t> state_{kFree};
  // The holder's id (0: none) and how often it entered.
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;
  const bool spin_;
  const bool shared_;
};

// Holds a padlock for a scope; Unlock / Lock let a scope leave the padlock
// for a while (I/O outside the lock) and take it again.
class ZK_SCOPED_CAPABILITY TzkPadlockGuard {
 public:
  explicit TzkPadlockGuard(TzkPadlock& padlock) ZK_ACQUIRE(padlock) : padlock_(padlock) { padlock_.Lock(); }
  ~TzkPadlockGuard() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) padlock_.Unlock();
  }
  TzkPadlockGuard(const TzkPadlockGuard&) = delete;
  TzkPadlockGuard& operator=(const TzkPadlockGuard&) = delete;

  void Unlock() ZK_RELEASE() {
    padlock_.Unlock();
    held_ = false;
  }
  void Lock() ZK_ACQUIRE() {
    padlock_.Lock();
    held_ = true;
  }

 private:
  TzkPadlock& padlock_;
  bool held_ = true;
};

// Holds the shared side of a padlock (TzkReaders::Shared) for a scope.
class ZK_SCOPED_CAPABILITY TzkPadlockSharedGuard {
 public:
  explicit TzkPadlockSharedGuard(TzkPadlock& padlock) ZK_ACQUIRE_SHARED(padlock) : padlock_(padlock) {
    padlock_.LockShared();
  }
  ~TzkPadlockSharedGuard() ZK_RELEASE() { padlock_.UnlockShared(); }
  TzkPadlockSharedGuard(const TzkPadlockSharedGuard&) = delete;
  TzkPadlockSharedGuard& operator=(const TzkPadlockSharedGuard&) = delete;

 private:
  TzkPadlock& padlock_;
};

// A plain (not re-entrant) mutex the analysis sees, for state that threads
// share and that waits on a condition (`Native` for std::unique_lock and
// std::condition_variable; such waits keep the mutex held on both sides).
class ZK_CAPABILITY("mutex") TzkMutex {
 public:
  TzkMutex() = default;
  TzkMutex(const TzkMutex&) = delete;
  TzkMutex& operator=(const TzkMutex&) = delete;

  void lock() ZK_ACQUIRE() ZK_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  bool try_lock() ZK_TRY_ACQUIRE(true) ZK_NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }
  std::mutex& Native() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a TzkMutex for a scope. `Lock` gives the std::unique_lock that
// condition waits take; Unlock / Relock leave the mutex for a while.
class ZK_SCOPED_CAPABILITY TzkMutexGuard {
 public:
  explicit TzkMutexGuard(TzkMutex& mutex) ZK_ACQUIRE(mutex) ZK_NO_THREAD_SAFETY_ANALYSIS : lock_(mutex.Native()) {}
  ~TzkMutexGuard() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS {}
  TzkMutexGuard(const TzkMutexGuard&) = delete;
  TzkMutexGuard& operator=(const TzkMutexGuard&) = delete;

  std::unique_lock<std::mutex>& Lock() noexcept { return lock_; }
  void Unlock() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
  void Relock() ZK_ACQUIRE() ZK_NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// ---- Lazily created shared objects ----------------------------------------

// Owns an object created on first use by whichever thread gets there first:
// a racing thread publishes its own instance by compare-and-exchange, and
// the loser frees its copy and uses the published one. Freed with the
// holder; nobody may use it then.
template <class T>
class TzkLazyObject {
 public:
  TzkLazyObject() = default;
  ~TzkLazyObject() { delete ptr_.load(std::memory_order_acquire); }
  TzkLazyObject(const TzkLazyObject&) = delete;
  TzkLazyObject& operator=(const TzkLazyObject&) = delete;

  // The published object, nullptr before first use.
  T* Get() const noexcept { return ptr_.load(std::memory_order_acquire); }

  // The published object, created with `make()` (a std::unique_ptr<T>) when
  // there is none yet.
  template <class Make>
  T& GetOrCreate(Make&& make) {
    T* current = ptr_.load(std::memory_order_acquire);
    if (current) return *current;
    std::unique_ptr<T> fresh = make();
    if (ptr_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return *fresh.release();
    return *current;  // another thread published first; `fresh` is freed
  }

 private:
  std::atomic<T*> ptr_{nullptr};
};

// Locks the padlock held in `var`, creating it on first use; returns it
// (the caller unlocks it; the analysis cannot follow a lock handed back).
TzkPadlock& zkLazyLock(TzkLazyObject<TzkPadlock>& var, bool useSpinCount);

// ---- Events ---------------------------------------------------------------

enum class TzkWaitResult : uint32_t {
  Signaled = 0,    // the event was set
  Timeout = 258,   // the time ran out first
};

// An event with a timed wait. Auto-reset by default: a wait that succeeds
// resets it, so one Signal releases one waiter. A manual-reset event stays
// set until Reset and releases every waiter.
class TzkEvent {
 public:
  explicit TzkEvent(bool manualReset = false, bool initiallySignaled = false) noexcept
      : manualReset_(manualReset), signaled_(initiallySignaled), open_(manualReset && initiallySignaled) {}
  TzkEvent(const TzkEvent&) = delete;
  TzkEvent& operator=(const TzkEvent&) = delete;

  void Signal();
  void Reset();

  // Waits until the event is set or the time runs out; never raises for a
  // time-out.
  TzkWaitResult TryWait(TzkTimeout timeout);
  // The same in milliseconds, 0 meaning without limit.
  TzkWaitResult TryWait(uint32_t milliseconds);

  // As TryWait, but a time-out raises EzkSyncException 15461.
  void WaitFor(TzkTimeout timeout);
  void WaitFor(uint32_t milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  const bool manualReset_;
  bool signaled_;  // guarded by mutex_
  // A manual-reset event's state, written with signaled_ under mutex_ and
  // read without it: a wait on a set gate (a portal's readers, at every
  // read) passes without the mutex. What was set before the Signal is seen
  // after the passing wait (release/acquire), as through the mutex.
  std::atomic<bool> open_;
};

// A wait time in the engine's millisecond convention: 0 = without limit.
inline TzkTimeout zkWaitMilliseconds(uint32_t milliseconds) noexcept {
  return milliseconds == 0 ? TzkTimeout::Infinite() : TzkTimeout::Ms(milliseconds);
}

// ---- Thread-safe stack ----------------------------------------------------

// A stack of pointers shared by threads, used as a pool of reusable objects.
// The stack does not own what it holds. Count may be read without a lock and
// is exact once the pushing and popping threads are done.
template <class T = void>
class TzkThreadSafeStack {
 public:
  TzkThreadSafeStack() = default;
  TzkThreadSafeStack(const TzkThreadSafeStack&) = delete;
  TzkThreadSafeStack& operator=(const TzkThreadSafeStack&) = delete;

  void Push(T* item) {
    std::lock_guard<std::mutex> g(mutex_);
    items_.push_back(item);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  // The most recently pushed pointer, nullptr when the stack is empty.
  T* Pop() noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    if (items_.empty()) return nullptr;
    T* item = items_.back();
    items_.pop_back();
    count_.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }
  int32_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::vector<T*> items_;  // guarded by mutex_
  std::atomic<int32_t> count_{0};
};

// ---- Per-thread periodic callback -----------------------------------------

// A callback of the calling thread that long-running engine work calls about
// once a second (from the deadline check). Network transports install one
// to keep their connection alive.
using TzkThreadCallback = std::function<void()>;

// Stores `callback` for the calling thread; the thread must not have one.
void zkSetThreadCallback(TzkThreadCallback callback);
// Removes the calling thread's callback; the thread must have one.
void zkClearThreadCallback();
// Calls the calling thread's callback when it has one.
void zkCallThreadCallback();
