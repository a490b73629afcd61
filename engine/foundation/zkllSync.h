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
// never handed to another thread of the process. Portals and owner locks
// compare these ids.
uint32_t zkCurrentThreadId() noexcept;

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
// exclusive side is re-entrant as above (an owner word and a depth over a
// reader-writer lock).
//
// For the analysis the padlock is an ordinary capability: it does not model
// re-entry, so a function that may be entered with the padlock held either
// leaves the padlock unannotated at that boundary or says why it is exempt.
class ZK_CAPABILITY("padlock") TzkPadlock {
 public:
  enum class TzkReaders : uint8_t { None, Shared };

  explicit TzkPadlock(bool useSpinCount = false, TzkReaders readers = TzkReaders::None) noexcept;
  ~TzkPadlock();
  TzkPadlock(const TzkPadlock&) = delete;
  TzkPadlock& operator=(const TzkPadlock&) = delete;

  void Lock() ZK_ACQUIRE();
  // The primitives themselves are not checked (the analysis does not see
  // inside the standard mutex).
  void Unlock() ZK_RELEASE() ZK_NO_THREAD_SAFETY_ANALYSIS {
    if (shared_)
      UnlockExclusive();
    else
      mutex_.unlock();
  }
  bool TryLock() ZK_TRY_ACQUIRE(true) ZK_NO_THREAD_SAFETY_ANALYSIS;

  void lock() ZK_ACQUIRE() { Lock(); }
  void unlock() ZK_RELEASE() { Unlock(); }
  bool try_lock() ZK_TRY_ACQUIRE(true) { return TryLock(); }

  // The shared side (TzkReaders::Shared only).
  void LockShared() ZK_ACQUIRE_SHARED() ZK_NO_THREAD_SAFETY_ANALYSIS;
  void UnlockShared() ZK_RELEASE_SHARED() ZK_NO_THREAD_SAFETY_ANALYSIS;
  // Whether the calling thread holds the padlock (TzkReaders::Shared only;
  // false otherwise).
  bool HeldByCaller() const noexcept {
    return shared_ && owner_.load(std::memory_order_relaxed) == zkCurrentThreadId();
  }

  static constexpr int kSpinCount = 4000;

 private:
  void UnlockExclusive() noexcept;

  std::recursive_mutex mutex_;
  // The shared mode: the reader-writer lock (writer preferring), the
  // thread holding it exclusively (0: none; only that thread writes its
  // own id, so a relaxed load by another thread never sees its own) and
  // how often that thread entered.
  pthread_rwlock_t rw_;
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;
  bool spin_;
  bool shared_;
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
