// The owner lock of a session and the calling protocol of public server
// operations.
//
// Every public operation of a server object runs as
//
//   zkSetTimeout(object's time-out)      deadline of the calling thread
//   timeout nesting entered              nested public calls keep it
//   owner lock entered                   8455 / 9990 raise out
//   internal form                        every exception becomes a code
//   owner lock left                      a pending cleanup runs here
//   timeout nesting left
//   return the code
//
// (zkServerCall below; the deadline helpers themselves are zkllDeadline.h).
//
// TzkSimpleLock lets one thread at a time work inside a session, re-entrant
// for that thread. Entry is refused at once, never waits: a second thread
// gets 8455 "System has been illegally re-entered.", everybody gets 9990
// "Invalid handle to the function." once the lock has failed. MarkFailed,
// the one operation meant for another thread, fails the lock, sets the
// holder's abort flag (its next zkCheckTimeout raises 15461) and, when a
// cleanup is requested, runs the cleanup exactly once: at once on the
// calling thread when the lock is free, else on the holder's thread when
// it leaves. The cleanup always runs after the mutex is released, so it may
// take any other lock.
//
// The lock word. The holder is named in one atomic word by its thread's
// abort flag (an address unique among the running threads, and the one
// MarkFailed has to reach), with a failed bit that mirrors `failed_`. A
// free, sound lock is the word 0: entering it is one compare-and-swap
// (0 -> holder), a re-entry or an inner leave touches only the holder's
// count, and the last leave swaps holder -> 0. Those are the fast paths;
// they never take the mutex. Everything else is decided under the mutex:
// the failed bit is set and cleared there only, and once it is set no fast
// path can change the word (each expects an exact word without the bit),
// so the holder MarkFailed finds stays the holder, and alive (it can leave
// only through the mutex), until the mutex is released. The holder's flag
// needs no publication of its own: MarkFailed reads it from the very word
// it set the bit in, so there is no moment in which the lock is taken and
// its holder's flag unknown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllSync.h"

// The exception class of the server engine's own errors (a vetoed object
// construction, the abstract cursor's 12289).
ZK_DECLARE_ENGINE_EXCEPTION(EzkServerEngineException, EzkServerException);

// The cleanup wait of MarkFailed (milliseconds).
inline constexpr uint32_t zkOwnerLockCleanupWaitMs = 60000;

class TzkSimpleLock {
 public:
  // The cleanup (the session's CloseAll) with its data; it must not raise.
  using TCleanup = void (*)(void* data) noexcept;

  TzkSimpleLock(TCleanup cleanup, void* data) noexcept : cleanup_(cleanup), cleanupData_(data) {}
  // The lock must be free (reported otherwise).
  ~TzkSimpleLock();
  TzkSimpleLock(const TzkSimpleLock&) = delete;
  TzkSimpleLock& operator=(const TzkSimpleLock&) = delete;

  // Raises EzkBaseException 9990 when failed (also for the holder), 8455
  // when another thread holds the lock; otherwise enters (re-entrant).
  void Enter();
  // One entry less; the last one frees the lock and runs a requested
  // cleanup (once). A caller that is not the holder is a broken contract:
  // reported, and nothing changes.
  void Leave() noexcept;
  // Fails the lock (see the header comment). `wait`: with a cleanup
  // requested, waits up to zkOwnerLockCleanupWaitMs for it to finish,
  // unless the caller holds the lock itself (the cleanup runs at its own
  // Leave, waiting would never end).
  void MarkFailed(bool requestCleanup, bool wait);

  // Waits up to `milliseconds` (0: no limit) for the requested cleanup to
  // end; true when it has.
  bool WaitCleanupDone(uint32_t milliseconds);
  bool CleanupDone() const;
  bool Failed() const;
  // The calling thread holds the lock.
  bool HeldByCaller() const;

 private:
  // The failed bit of word_; the rest is the holder's abort flag address (0
  // when free). User-space addresses never reach the top bit.
  static constexpr uintptr_t kFailedBit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);
  static uintptr_t Holder(uintptr_t word) noexcept { return word & ~kFailedBit; }
  static uintptr_t Me() noexcept { return reinterpret_cast<uintptr_t>(zkGetAbortFlag()); }

  void EnterLocked(uintptr_t me);
  void LeaveLocked(uintptr_t me) noexcept;
  void RunCleanup() noexcept;

  mutable std::mutex mutex_;
  // Holder | failed bit (see the header comment). Taken with acquire and
  // given up with release, which also hands count_ on from holder to holder.
  std::atomic<uintptr_t> word_{0};
  // Entries of the holder: touched by the holder alone (and checked by the
  // destructor on a free lock).
  int32_t count_ = 0;
  // ---- guarded by mutex_ ----
  bool abortSet_ = false;  // MarkFailed set the holder's abort flag
  bool failed_ = false;    // mirrored by word_'s failed bit
  bool cleanupRequested_ = false;
  bool cleanupStarted_ = false;
  bool cleanupDone_ = false;  // signalled through cleanupCond_
  // Notified under mutex_, so a waiter that then frees the session (and
  // this lock) cannot do so while the notifier still touches it.
  std::condition_variable cleanupCond_;
  // ---- constant after construction ----
  const TCleanup cleanup_;
  void* const cleanupData_;
};

// Enters a lock for a scope (nothing for nullptr).
class TzkOwnerLockGuard {
 public:
  explicit TzkOwnerLockGuard(TzkSimpleLock* lock) : lock_(lock) {
    if (lock_) lock_->Enter();
  }
  ~TzkOwnerLockGuard() {
    if (lock_) lock_->Leave();
  }
  TzkOwnerLockGuard(const TzkOwnerLockGuard&) = delete;
  TzkOwnerLockGuard& operator=(const TzkOwnerLockGuard&) = delete;

 private:
  TzkSimpleLock* lock_;
};

// ---- Calling protocol ---------------------------------------------------------------

// What a protocol call does besides converting exceptions.
enum TzkCallGuards : uint8_t {
  zkCallNoGuard = 0,
  zkCallDeadline = 1,  // set the deadline, inside a timeout nesting
  zkCallLock = 2,      // hold the owner lock
  zkCallFull = zkCallDeadline | zkCallLock,
};

// The parts of an object the protocol needs: its time-out, its owner lock
// (nullptr: none) and its exception conversion.
class IzkProtocolObject {
 public:
  virtual uint32_t GetTimeout() const noexcept = 0;
  virtual TzkSimpleLock* GetOwnerLock() const noexcept = 0;
  // The code for the exception being handled, its message parked.
  virtual TzkErrorCode HandleCurrentException() noexcept = 0;

 protected:
  ~IzkProtocolObject() = default;
};

namespace zk_detail {
// Restores the nesting on every path.
class TzkCallDeadline {
 public:
  TzkCallDeadline(bool active, uint32_t timeout) : active_(active) {
    if (!active_) return;
    zkSetTimeout(timeout, false);
    zkEnterTimeoutNesting();
  }
  ~TzkCallDeadline() {
    if (active_) zkLeaveTimeoutNesting();
  }
  TzkCallDeadline(const TzkCallDeadline&) = delete;
  TzkCallDeadline& operator=(const TzkCallDeadline&) = delete;

 private:
  bool active_;
};
}  // namespace zk_detail

// Runs `body` (returning TzkErrorCode) under the protocol. `guard`, when
// given, runs first, before deadline and lock (argument and handle checks);
// a non-zero result is returned at once. `timeout` replaces the object's
// time-out (operations that take it from an argument). Refusals of the
// owner lock raise out (8455, 9990); everything else returns as a code. No
// heap allocation on the success path.
template <class Body>
[[nodiscard]] TzkErrorCode zkServerCall(IzkProtocolObject& object, Body&& body, uint8_t guards = zkCallFull,
                                        std::optional<uint32_t> timeout = std::nullopt) {
  zk_detail::TzkCallDeadline deadline((guards & zkCallDeadline) != 0, timeout ? *timeout : object.GetTimeout());
  TzkOwnerLockGuard lock((guards & zkCallLock) ? object.GetOwnerLock() : nullptr);
  try {
    return body();
  } catch (...) {
    return object.HandleCurrentException();
  }
}

template <class Guard, class Body>
[[nodiscard]] TzkErrorCode zkServerCallGuarded(IzkProtocolObject& object, Guard&& guard, Body&& body,
                                               uint8_t guards = zkCallFull,
                                               std::optional<uint32_t> timeout = std::nullopt) {
  TzkErrorCode code;
  try {
    code = guard();
  } catch (...) {
    return object.HandleCurrentException();
  }
  if (code != 0) return code;
  return zkServerCall(object, std::forward<Body>(body), guards, timeout);
}
