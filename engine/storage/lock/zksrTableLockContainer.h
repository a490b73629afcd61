// The table lock container: the locks that cursors hold on one open table.
//
// Every open table has one TzkTableLockContainer. It keeps
//   - the table write lock (one cursor, nesting count),
//   - table read locks (one entry per cursor, nesting count),
//   - record locks (one entry per locked record reference),
//   - the transaction that owns the table (from the first record lock a
//     cursor releases inside a transaction until EndTransaction for it),
//   - the FIFO queue of requests waiting for a lock.
//
// A request that conflicts waits, within the calling thread's deadline
// (zkllDeadline), until a release wakes it; it never waits when the
// conflict is with a cursor (or the owning transaction) of its own session,
// when the caller asked for no wait, or when 5 ms or less of the deadline
// remain. Conflicts are reported as results, never as exceptions.
//
// The container does not know the server's cursor, session or transaction
// classes. It sees them through three small interfaces the server
// implements: IzkLockCursor (identity and session of a cursor),
// IzkLockTransaction (session and level state of a transaction) and
// IzkLockSession (the lines a session writes about itself in a conflict
// report). Identity is the interface pointer: a cursor must pass the same
// IzkLockCursor pointer to every call.
//
// Threads and locks:
//   - `gate_` (a TzkMutex) guards every field of the container and the
//     queue links of its waiting requests (checked by the thread-safety
//     analysis for the container's fields: ZK_GUARDED_BY, ZK_REQUIRES on
//     the helpers, ZK_EXCLUDES on the operations; the gate is not taken
//     re-entrantly). Each operation holds it for the evaluation and the
//     list changes only; a waiting thread holds no lock.
//   - The event of a waiting request is thread-safe on its own and latches:
//     a wake that arrives between a request's evaluation and its wait is
//     kept, so the wait returns at once.
//   - Lock order: the gate is taken after any lock of the caller (owner
//     lock, table padlock). While holding the gate the container calls only
//     the three interfaces; their implementations must not call back into
//     the container nor take a lock that a caller of the container may hold
//     while it calls in.
//   - Wakes go along the queue: a release wakes the head; a woken request
//     that is granted wakes the (new) head; one that leaves the queue
//     without the lock, or conflicts again and goes back to waiting, wakes
//     the request behind it. So a grantable request never sleeps while the
//     lock it waits for is free.
//
// Lifetimes: a cursor releases its locks (ReleaseCursorLocks) before it is
// freed; a transaction that owns the table gets EndTransaction before it is
// freed; the container outlives every cursor of its table, and so every
// waiting request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zkllMemoryManager.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllThreadAnnotations.h"

// ---- What the server provides ------------------------------------------

// A server session as the lock container sees it.
class IzkLockSession {
 public:
  // Appends lines describing the session (its user, its connection) to a
  // conflict report. Called under the container's gate.
  virtual void AddLockConflictDescription(TStringList& lines) const = 0;

 protected:
  ~IzkLockSession() = default;
};

// A cursor that takes locks. Its address is its identity in the container.
class IzkLockCursor {
 public:
  // The session of the cursor's database; nullptr when it has none.
  virtual const IzkLockSession* GetLockSession() const noexcept = 0;

 protected:
  ~IzkLockCursor() = default;
};

// A transaction as the lock container sees it.
class IzkLockTransaction {
 public:
  // The session that owns the transaction; nullptr when it is not a session.
  virtual const IzkLockSession* GetLockSession() const noexcept = 0;
  // True when the transaction's current level is neither corrupted nor
  // deadlocked; only then does releasing a record lock inside it make the
  // transaction the owner of the table.
  virtual bool CanOwnTableLocks() const noexcept = 0;

 protected:
  ~IzkLockTransaction() = default;
};

// ---- Types ----------------------------------------------------------------

enum TzkLockRequestType : uint8_t {
  lrtRecordLock = 0,
  lrtReadLock = 1,
  lrtWriteLock = 2,
};

enum TzkLockResult : uint8_t {
  lrGrantedNew = 0,                      // granted, new lock
  lrGrantedExisting = 1,                 // granted, the cursor already held it
  lrConflictUnknown = 2,                 // not granted, conflict not known
  lrConflictCursorWriteLock = 3,         // another cursor holds the write lock
  lrConflictCursorReadLockSingle = 4,    // one read lock stands in the way
  lrConflictCursorReadLockMultiple = 5,  // several read locks stand in the way
  lrConflictCursorRecordLockSingle = 6,  // one record lock stands in the way
  lrConflictCursorRecordLockMultiple = 7,  // several record locks
  lrConflictTransaction = 8,             // another transaction owns the table
};

inline constexpr bool zkIsLockGranted(TzkLockResult result) noexcept { return result <= lrGrantedExisting; }

// The names used in the conflict report's info segments ("lrtReadLock",
// "lrConflictTransaction", ...).
std::string_view zkLockRequestTypeName(TzkLockRequestType type) noexcept;
std::string_view zkLockResultName(TzkLockResult result) noexcept;

// The block number of a cursor's pseudo record reference: no record lives
// there. Writes that address no record lock the pseudo reference, which
// conflicts only with read locks and another cursor's write lock.
inline constexpr int64_t zkPseudoRecordBlock = 2147483647;
// The pseudo record reference of a cursor: low 32 bits the cursor's
// identity, high 32 bits zkPseudoRecordBlock.
inline constexpr int64_t zkMakePseudoRecordRef(uint32_t cursorIdentity) noexcept {
  return (zkPseudoRecordBlock << 32) | static_cast<int64_t>(cursorIdentity);
}

// The text of a refused lock request, one report line per list line, with
// a flag that tells the server the conflict was within the requester's own
// session.
class TzkLockFailureReason : public TStringList {
 public:
  // Empties the lines and the flag.
  void Clear() noexcept {
    TStringList::Clear();
    sameSession_ = false;
  }
  bool SameSession() const noexcept { return sameSession_; }
  void SetSameSession(bool value) noexcept { sameSession_ = value; }

 private:
  bool sameSession_ = false;
};

class TzkTableLockContainer;

// A request waiting in a container's queue. Creating it appends it at the
// tail, destroying it removes it; both happen under the container's gate.
class TzkWaitingLockRequest : public TzkObject {
 public:
  TzkWaitingLockRequest(TzkTableLockContainer& container, TzkLockRequestType type);
  ~TzkWaitingLockRequest() override;
  TzkWaitingLockRequest(const TzkWaitingLockRequest&) = delete;
  TzkWaitingLockRequest& operator=(const TzkWaitingLockRequest&) = delete;

  TzkLockRequestType RequestType() const noexcept { return type_; }

  // Sets the event; the wake is kept until the request waits.
  void Wake();
  // Waits for a wake within the calling thread's deadline: only when more
  // than 5 ms remain, and at most that long. True when woken; a time-out,
  // no deadline at all, or a failure of the event wait give false.
  bool Wait() noexcept;

 private:
  friend class TzkTableLockContainer;

  TzkTableLockContainer& container_;
  // Queue links, guarded by the container's gate (not annotated: the
  // analysis cannot tie `container_` to the container whose gate the
  // operation holds).
  TzkWaitingLockRequest* prev_ = nullptr;
  TzkWaitingLockRequest* next_ = nullptr;
  const TzkLockRequestType type_;
  TzkEvent event_;  // auto-reset, latches a wake
};

// A wait happens only when more than this many milliseconds remain.
inline constexpr uint32_t zkLockWaitMinimumMs = 5;

class TzkTableLockContainer : public TzkObject {
 public:
  TzkTableLockContainer() = default;
  ~TzkTableLockContainer() override;
  TzkTableLockContainer(const TzkTableLockContainer&) = delete;
  TzkTableLockContainer& operator=(const TzkTableLockContainer&) = delete;

  // Lock requests. `transaction` may be nullptr (no transaction); `reason`,
  // when given, is filled for a refusal; `noWait` refuses at once instead
  // of waiting.
  TzkLockResult AcquireReadLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor,
                                TzkLockFailureReason* reason, bool noWait) ZK_EXCLUDES(gate_);
  TzkLockResult AcquireRecordLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor,
                                  TzkLockFailureReason* reason, bool noWait, int64_t refNr) ZK_EXCLUDES(gate_);
  TzkLockResult AcquireWriteLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor,
                                 TzkLockFailureReason* reason, bool noWait) ZK_EXCLUDES(gate_);
  // The cursor's pseudo record lock (zkMakePseudoRecordRef) for a write that
  // addresses no record, asked without waiting and held until the caller
  // releases it when `taken` comes back true. While `transaction` owns the
  // table it is answered as AcquireRecordLock would answer it (the same
  // result and failure reason) but not taken: no request of another
  // transaction or of none can be granted before that transaction ends,
  // whether the entry is there or not, and the owner's own requests come
  // from its session's one thread, which is busy with the write until the
  // release; the release would change nothing (the owner stays, no waiter
  // can be granted by it).
  TzkLockResult AcquirePseudoRecordLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor,
                                        TzkLockFailureReason* reason, int64_t refNr, bool& taken)
      ZK_EXCLUDES(gate_);

  // Whether the cursor may remove every record of the table without a record
  // lock each, and the table becomes owned by `transaction` when it may (as
  // the release of the first such lock would make it): no other transaction
  // owns the table and the container holds nothing but the cursor's own
  // write lock (no read lock, no record lock of any cursor). Each record
  // lock would then be granted new and released again at once; while the
  // transaction owns the table no request of another transaction or of
  // none can be granted, and the owner's own requests come from its
  // session's one thread, which is busy with the removal. False for no
  // transaction or one that cannot own locks.
  bool OwnForEveryRecord(const IzkLockTransaction* transaction, const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);

  // One nesting level of the cursor's read lock; at 0 the entry goes and
  // the queue's head is woken. False when the cursor holds no read lock.
  bool ReleaseReadLock(const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);
  // One nesting level of the write lock; at 0 the lock is free and the
  // queue's head is woken. False when the cursor does not hold it.
  bool ReleaseWriteLock(const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);
  // With a transaction that may own locks, the table becomes owned by it
  // (it must not be owned by another). Then the cursor's lock on the
  // record, when it holds it, is removed and the head woken; true then.
  bool ReleaseRecordLock(const IzkLockCursor* cursor, const IzkLockTransaction* transaction, int64_t refNr)
      ZK_EXCLUDES(gate_);
  // Every record lock of the cursor; the head is woken when any went.
  void ReleaseRecordLocks(const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);
  // The cursor's read and write lock with all their nesting; the head is
  // woken when anything went.
  void ReleaseAllTableLocks(const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);
  // Read, write and record locks of the cursor, then one wake (a cursor
  // calls this before it is freed). With no lock in the container at all
  // it returns without the gate (see anyLocks_).
  void ReleaseCursorLocks(const IzkLockCursor* cursor) ZK_EXCLUDES(gate_);
  // Ends the table's ownership by the transaction, when it owns it, and
  // wakes the head.
  void EndTransaction(const IzkLockTransaction* transaction) ZK_EXCLUDES(gate_);

  // 0 no read locks at all, 1 the cursor holds one, 2 only other cursors.
  int GetReadLockState(const IzkLockCursor* cursor) const ZK_EXCLUDES(gate_);
  // 0 free, 1 held by the cursor, 2 held by another cursor.
  int GetWriteLockState(const IzkLockCursor* cursor) const ZK_EXCLUDES(gate_);
  // 0 not locked, 1 locked by the cursor, 2 locked by another cursor.
  int GetRecordLockState(const IzkLockCursor* cursor, int64_t refNr) const ZK_EXCLUDES(gate_);

  // Diagnostics.
  const IzkLockTransaction* GetOwningTransaction() const ZK_EXCLUDES(gate_);
  int32_t GetWaitingCount() const ZK_EXCLUDES(gate_);

 protected:
  // The wait of a queued request, outside the gate. Tests override it to
  // place events between a wait and the evaluation that follows it.
  virtual bool WaitForWake(TzkWaitingLockRequest& request) ZK_EXCLUDES(gate_) { return request.Wait(); }

 private:
  friend class TzkWaitingLockRequest;

  struct ReadLockEntry {
    const IzkLockCursor* cursor;
    int32_t count;
  };
  struct RecordLockEntry {
    const IzkLockCursor* cursor;
    int64_t refNr;
  };
  // One evaluation of a request.
  struct Evaluation {
    TzkLockResult result;
    const IzkLockCursor* conflictCursor;  // nullptr for grants and result 8
  };

  TzkLockResult Acquire(TzkLockRequestType type, const IzkLockTransaction* transaction,
                        const IzkLockCursor* cursor, TzkLockFailureReason* reason, bool noWait, int64_t refNr)
      ZK_EXCLUDES(gate_);

  // Evaluations; they take the lock when it is grantable. Gate held.
  Evaluation EvaluateReadLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor) ZK_REQUIRES(gate_);
  Evaluation EvaluateRecordLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor, int64_t refNr)
      ZK_REQUIRES(gate_);
  // The same answer without taking the lock: lrGrantedNew tells that it
  // would be taken at `at` in the record lock list.
  Evaluation CheckRecordLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor, int64_t refNr,
                             size_t& at) const ZK_REQUIRES(gate_);
  Evaluation EvaluateWriteLock(const IzkLockTransaction* transaction, const IzkLockCursor* cursor) ZK_REQUIRES(gate_);

  bool OwnedByOther(const IzkLockTransaction* transaction) const noexcept ZK_REQUIRES(gate_) {
    return owningTransaction_ != nullptr && owningTransaction_ != transaction;
  }
  // The session a conflict is with: the owning transaction's for result 8,
  // else the conflicting cursor's. Gate held.
  const IzkLockSession* ConflictSession(const Evaluation& e) const noexcept ZK_REQUIRES(gate_);
  void FillFailureReason(TzkLockFailureReason& reason, TzkLockRequestType type, const Evaluation& e,
                         const IzkLockCursor* requester) const ZK_REQUIRES(gate_);

  // Binary searches; `found` tells whether the returned position holds the
  // key. Gate held.
  size_t FindReadLock(const IzkLockCursor* cursor, bool& found) const noexcept ZK_REQUIRES(gate_);
  size_t FindRecordLock(int64_t refNr, bool& found) const noexcept ZK_REQUIRES(gate_);

  bool DropReadLock(const IzkLockCursor* cursor) noexcept ZK_REQUIRES(gate_);
  bool DropWriteLock(const IzkLockCursor* cursor) noexcept ZK_REQUIRES(gate_);
  bool DropRecordLocks(const IzkLockCursor* cursor) noexcept ZK_REQUIRES(gate_);

  // Queue. Gate held.
  void Enqueue(TzkWaitingLockRequest& request) noexcept ZK_REQUIRES(gate_);
  void Dequeue(TzkWaitingLockRequest& request) noexcept ZK_REQUIRES(gate_);
  void WakeHead() ZK_REQUIRES(gate_);
  // After a release: whether any lock is left (anyLocks_). Gate held.
  void NoteLocksLeft() noexcept ZK_REQUIRES(gate_) {
    anyLocks_.store(writeLockCount_ > 0 || !readLocks_.empty() || !recordLocks_.empty(), std::memory_order_release);
  }

  // Not re-entrant (a lock and an unlock of the standard mutex, no owner
  // bookkeeping): every request, grant and release of a record lock takes
  // it, and it is never taken by a thread that holds it.
  mutable TzkMutex gate_;
  // Whether the container holds any read, write or record lock: set under
  // the gate by every grant of a new entry, written again under the gate
  // after every release. Read without the gate by ReleaseCursorLocks: a
  // cursor's own grants were made on the thread that runs it, or on one
  // that handed the cursor on through the session's owner lock, so they
  // happen before its release; false read then is a value written after
  // them, at a moment the container held no lock, the cursor's included
  // (its locks come back only through its own requests). Nothing to drop,
  // so no wake either: the gate is not needed.
  std::atomic<bool> anyLocks_{false};
  // ---- Guarded by gate_ ----
  const IzkLockTransaction* owningTransaction_ ZK_GUARDED_BY(gate_) = nullptr;
  TzkWaitingLockRequest* queueHead_ ZK_GUARDED_BY(gate_) = nullptr;
  TzkWaitingLockRequest* queueTail_ ZK_GUARDED_BY(gate_) = nullptr;
  int32_t waitingCount_ ZK_GUARDED_BY(gate_) = 0;
  int32_t writeLockCount_ ZK_GUARDED_BY(gate_) = 0;
  const IzkLockCursor* writeLockCursor_ ZK_GUARDED_BY(gate_) = nullptr;
  std::vector<ReadLockEntry> readLocks_ ZK_GUARDED_BY(gate_);      // sorted by cursor address
  std::vector<RecordLockEntry> recordLocks_ ZK_GUARDED_BY(gate_);  // sorted by refNr (signed)
};
