/*
 * Grants or refuses read, write and record locks on a table to cursors, and lets refused requests
 * wait in a first-in queue. A request runs through Acquire, which evaluates it under the gate
 * against the held locks and the owning transaction, records a grant at once, and otherwise queues
 * the request and waits outside the gate. Releases wake the head of the queue; a woken request
 * evaluates itself again and passes the wake on. Transaction ownership outlives the record locks:
 * it starts in ReleaseRecordLock or OwnForEveryRecord and lasts until EndTransaction.
 */
#include "zksrTableLockContainer.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"

namespace {

// The four tables here are indexed by the enum values themselves, so their entries must stay in
// the order of the enums.
constexpr std::string_view kRequestTypeNames[] = {"lrtRecordLock", "lrtReadLock", "lrtWriteLock"};
constexpr std::string_view kResultNames[] = {
    "lrGrantedNew",
    "lrGrantedExisting",
    "lrConflictUnknown",
    "lrConflictCursorWriteLock",
    "lrConflictCursorReadLockSingle",
    "lrConflictCursorReadLockMultiple",
    "lrConflictCursorRecordLockSingle",
    "lrConflictCursorRecordLockMultiple",
    "lrConflictTransaction",
};
// What was requested, by request type.
constexpr const char* kRequestKinds[] = {"record lock", "read lock", "write lock"};
// What stood in the way, by result (grants have none).
constexpr const char* kConflictKinds[] = {"",          "",          "unknown",     "write lock", "read lock",
                                          "read lock", "record lock", "record lock", "transaction"};

// std::less gives a total order even for pointers to unrelated objects, which a plain < does not
// promise; the binary search in readLocks_ depends on that order.
bool CursorBefore(const IzkLockCursor* a, const IzkLockCursor* b) noexcept {
  return std::less<const IzkLockCursor*>()(a, b);
}

}  // namespace

// A value past the last request type gives an empty view instead of reading beyond the table.
std::string_view zkLockRequestTypeName(TzkLockRequestType type) noexcept {
  return type <= lrtWriteLock ? kRequestTypeNames[type] : std::string_view();
}

std::string_view zkLockResultName(TzkLockResult result) noexcept {
  return result <= lrConflictTransaction ? kResultNames[result] : std::string_view();
}

// ---- TzkWaitingLockRequest ------------------------------------------------

// Made and freed only under the container's gate (Acquire), which the
// analysis cannot tie to `container_`.
TzkWaitingLockRequest::TzkWaitingLockRequest(TzkTableLockContainer& container, TzkLockRequestType type)
    ZK_NO_THREAD_SAFETY_ANALYSIS : container_(container), type_(type) {
  // The object links itself into the queue here and unlinks itself in its destructor, so its
  // lifetime is its place in the queue.
  container_.Enqueue(*this);
}

TzkWaitingLockRequest::~TzkWaitingLockRequest() ZK_NO_THREAD_SAFETY_ANALYSIS { container_.Dequeue(*this); }

void TzkWaitingLockRequest::Wake() { event_.Signal(); }

// True means that a wake arrived, not that the lock is free: the caller must evaluate again. False
// covers a passed deadline, a time-out and a failed wait alike.
bool TzkWaitingLockRequest::Wait() noexcept {
  try {
    // 0: no deadline, so no wait at all; 1: the deadline has passed.
    const uint32_t remaining = zkGetRemainingTimeout();
    if (remaining <= zkLockWaitMinimumMs) return false;
    return event_.TryWait(TzkTimeout::Ms(remaining)) == TzkWaitResult::Signaled;
  } catch (...) {
    return false;  // a failed wait counts as a time-out
  }
}

// ---- TzkTableLockContainer: queue -------------------------------------------

TzkTableLockContainer::~TzkTableLockContainer() {
  // A waiting request keeps a reference to the container and unlinks itself through it when
  // destroyed, so the queue must be empty before the container goes.
  zkAssertReport(queueHead_ == nullptr, "Lock container freed while requests are waiting");
}

// Appends at the tail. The links live in the request itself, so queueing allocates nothing and
// cannot fail.
void TzkTableLockContainer::Enqueue(TzkWaitingLockRequest& request) noexcept {
  request.prev_ = queueTail_;
  request.next_ = nullptr;
  if (queueTail_ != nullptr)
    queueTail_->next_ = &request;
  else
    queueHead_ = &request;
  queueTail_ = &request;
  ++waitingCount_;
}

// Unlinks from any position, since a request that times out may stand in the middle. A missing
// neighbour means that the head or tail pointer has to move instead.
void TzkTableLockContainer::Dequeue(TzkWaitingLockRequest& request) noexcept {
  if (request.prev_ != nullptr)
    request.prev_->next_ = request.next_;
  else
    queueHead_ = request.next_;
  if (request.next_ != nullptr)
    request.next_->prev_ = request.prev_;
  else
    queueTail_ = request.prev_;
  request.prev_ = request.next_ = nullptr;
  --waitingCount_;
}

// One wake is enough for the whole queue, because Acquire hands it on. Say a write lock is
// released while read requests R1 and R2 and then write request W wait, all of different cursors
// and sessions: R1 is granted and wakes R2, R2 is granted and wakes W, and W finds two read locks
// and waits again.
void TzkTableLockContainer::WakeHead() {
  if (queueHead_ != nullptr) queueHead_->Wake();
}

// ---- Searches -------------------------------------------------------------

size_t TzkTableLockContainer::FindReadLock(const IzkLockCursor* cursor, bool& found) const noexcept {
  // readLocks_ is sorted by cursor address and has one entry per cursor. When the cursor is
  // missing, the returned index is where its entry must be inserted to keep that order.
  const auto it = std::lower_bound(readLocks_.begin(), readLocks_.end(), cursor,
                                   [](const ReadLockEntry& e, const IzkLockCursor* c) { return CursorBefore(e.cursor, c); });
  found = it != readLocks_.end() && it->cursor == cursor;
  return static_cast<size_t>(it - readLocks_.begin());
}

// recordLocks_ is sorted by refNr with at most one holder per record. As with read locks, the
// index is the insertion point when nothing is found.
size_t TzkTableLockContainer::FindRecordLock(int64_t refNr, bool& found) const noexcept {
  const auto it = std::lower_bound(recordLocks_.begin(), recordLocks_.end(), refNr,
                                   [](const RecordLockEntry& e, int64_t r) { return e.refNr < r; });
  found = it != recordLocks_.end() && it->refNr == refNr;
  return static_cast<size_t>(it - recordLocks_.begin());
}

// ---- Evaluations ------------------------------------------------------------

TzkTableLockContainer::Evaluation TzkTableLockContainer::EvaluateReadLock(const IzkLockTransaction* transaction,
                                                                          const IzkLockCursor* cursor) {
  if (OwnedByOther(transaction)) return {lrConflictTransaction, nullptr};
  // Any record lock stands in the way, the cursor's own included.
  if (!recordLocks_.empty())
    return {recordLocks_.size() == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple,
            recordLocks_.front().cursor};
  // A cursor that holds the write lock may also take read locks; the two are counted and released
  // separately.
  if (writeLockCount_ > 0 && writeLockCursor_ != cursor) return {lrConflictCursorWriteLock, writeLockCursor_};
  bool found;
  const size_t i = FindReadLock(cursor, found);
  if (found) {
    // Read locks nest: two grants to a cursor leave count 2, the first ReleaseReadLock lowers it
    // to 1, and the second removes the entry.
    ++readLocks_[i].count;
    return {lrGrantedExisting, nullptr};
  }
  readLocks_.insert(readLocks_.begin() + static_cast<ptrdiff_t>(i), ReadLockEntry{cursor, 1});
  // Set under the gate before the grant is returned, because ReleaseCursorLocks reads this flag
  // without the gate to decide whether it can skip its work.
  anyLocks_.store(true, std::memory_order_release);
  return {lrGrantedNew, nullptr};
}

// Decides without changing anything, so AcquirePseudoRecordLock can ask the same question without
// leaving an entry. The index in `at` is set only once the write and read lock tests have passed.
TzkTableLockContainer::Evaluation TzkTableLockContainer::CheckRecordLock(const IzkLockTransaction* transaction,
                                                                         const IzkLockCursor* cursor, int64_t refNr,
                                                                         size_t& at) const {
  if (writeLockCount_ > 0 && writeLockCursor_ != cursor) return {lrConflictCursorWriteLock, writeLockCursor_};
  // Any read lock stands in the way, the cursor's own included.
  if (!readLocks_.empty())
    return {readLocks_.size() == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple,
            readLocks_.front().cursor};
  bool found;
  at = FindRecordLock(refNr, found);
  if (found) {
    const IzkLockCursor* holder = recordLocks_[at].cursor;
    if (holder == cursor) return {lrGrantedExisting, nullptr};  // record locks do not nest
    return {lrConflictCursorRecordLockSingle, holder};
  }
  // Ownership is tested last here, unlike for read and write locks: a record the cursor already
  // holds stays granted, and a record held by another cursor is reported with that cursor rather
  // than with the transaction.
  if (OwnedByOther(transaction)) return {lrConflictTransaction, nullptr};
  return {lrGrantedNew, nullptr};
}

TzkTableLockContainer::Evaluation TzkTableLockContainer::EvaluateRecordLock(const IzkLockTransaction* transaction,
                                                                            const IzkLockCursor* cursor,
                                                                            int64_t refNr) {
  size_t at = 0;
  const Evaluation e = CheckRecordLock(transaction, cursor, refNr, at);
  if (e.result == lrGrantedNew) {
    // CheckRecordLock found no entry for this record, so `at` is the insertion point that keeps
    // the list sorted by refNr.
    recordLocks_.insert(recordLocks_.begin() + static_cast<ptrdiff_t>(at), RecordLockEntry{cursor, refNr});
    anyLocks_.store(true, std::memory_order_release);
  }
  return e;
}

// A cursor can move up from its own read or record locks to the write lock, as these are skipped
// below; those of other cursors refuse it. The earlier locks stay in their lists beside the write
// lock.
TzkTableLockContainer::Evaluation TzkTableLockContainer::EvaluateWriteLock(const IzkLockTransaction* transaction,
                                                                           const IzkLockCursor* cursor) {
  if (OwnedByOther(transaction)) return {lrConflictTransaction, nullptr};
  if (writeLockCount_ > 0) {
    if (writeLockCursor_ != cursor) return {lrConflictCursorWriteLock, writeLockCursor_};
    // The write lock nests like a read lock, and ReleaseWriteLock has to be called once per grant.
    ++writeLockCount_;
    return {lrGrantedExisting, nullptr};
  }
  // Read locks of other cursors; the cursor's own does not count. Two are
  // enough to know the answer.
  int others = 0;
  const IzkLockCursor* conflict = nullptr;
  for (auto it = readLocks_.rbegin(); it != readLocks_.rend() && others < 2; ++it) {
    if (it->cursor == cursor) continue;
    // The first conflict met is the one reported. If cursors A, B and C hold read locks in that
    // list order and A asks, the backward walk keeps C, counts B as the second and stops with the
    // Multiple result.
    if (others++ == 0) conflict = it->cursor;
  }
  if (others > 0)
    return {others == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple, conflict};
  // Record locks of other cursors, counted by entry.
  for (auto it = recordLocks_.begin(); it != recordLocks_.end() && others < 2; ++it) {
    // This loop starts with `others` at 0, since a conflicting read lock has already returned. One
    // other cursor holding two records therefore gives the Multiple result.
    if (it->cursor == cursor) continue;
    if (others++ == 0) conflict = it->cursor;
  }
  if (others > 0)
    return {others == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple, conflict};
  writeLockCursor_ = cursor;
  writeLockCount_ = 1;
  anyLocks_.store(true, std::memory_order_release);
  return {lrGrantedNew, nullptr};
}

// ---- The request loop -----------------------------------------------------

const IzkLockSession* TzkTableLockContainer::ConflictSession(const Evaluation& e) const noexcept {
  // An ownership conflict carries no cursor, so the session comes from the owning transaction.
  // This reads owningTransaction_, so the gate must still be held from the evaluation on. A null
  // result means that the session is unknown.
  if (e.result == lrConflictTransaction)
    return owningTransaction_ != nullptr ? owningTransaction_->GetLockSession() : nullptr;
  return e.conflictCursor != nullptr ? e.conflictCursor->GetLockSession() : nullptr;
}

// Evaluates, waits and evaluates again until the lock is granted or waiting is ruled out. The
// evaluations look at held locks and not at the queue, so a newcomer can be granted ahead of
// requests that already wait. `noWait` stays set once it is set, which makes the next refusal
// final.
TzkLockResult TzkTableLockContainer::Acquire(TzkLockRequestType type, const IzkLockTransaction* transaction,
                                             const IzkLockCursor* cursor, TzkLockFailureReason* reason, bool noWait,
                                             int64_t refNr) {
  zkAssert(cursor != nullptr, "Lock request without a cursor");
  // The request's place in the queue once it had to wait. It is created and
  // freed only under the gate.
  std::unique_ptr<TzkWaitingLockRequest> request;
  // Leaves the queue without the lock: the wake this request may have taken
  // goes on to the one behind it. Gate held.
  auto leaveQueue = [&request] {
    // The neighbour must be read first: destroying the request unlinks it and loses the pointer.
    TzkWaitingLockRequest* next = request->next_;
    request.reset();
    if (next != nullptr) next->Wake();
  };
  try {
    for (;;) {
      {
        TzkMutexGuard guard(gate_);
        Evaluation e{};
        switch (type) {
          case lrtReadLock: e = EvaluateReadLock(transaction, cursor); break;
          case lrtWriteLock: e = EvaluateWriteLock(transaction, cursor); break;
          case lrtRecordLock: e = EvaluateRecordLock(transaction, cursor, refNr); break;
        }
        const bool granted = zkIsLockGranted(e.result);
        if (!granted && !noWait) {
          // A conflict within one session would wait for itself: never wait.
          const IzkLockSession* session = ConflictSession(e);
          // Two null sessions do not count as the same session; such a request may still wait.
          if (session != nullptr && session == cursor->GetLockSession()) noWait = true;
        }
        if (granted || noWait) {
          if (request) {
            if (granted) {
              // The request must be out of the queue before the head is woken, or a granted
              // request at the head would signal itself and the wake would be lost to the others.
              request.reset();
              WakeHead();  // waiting requests get their turn one after another
            } else {
              leaveQueue();
            }
          }
          // Filled before the gate is released, while the conflicting cursor or transaction still
          // holds what it was refused for.
          if (!granted && reason != nullptr) FillFailureReason(*reason, type, e, cursor);
          return e.result;
        }
        if (!request) {
          // Queued under the same hold of the gate as the refused evaluation. Releases take the
          // gate too, so none can slip in between and find the queue without this request.
          request = std::make_unique<TzkWaitingLockRequest>(*this, type);
        } else if (request->next_ != nullptr) {
          // Woken but still in conflict: what this request cannot use, the
          // one behind it may.
          request->next_->Wake();
        }
      }
      // The wait runs after the guard's scope has ended; with the gate held, no other thread could
      // release the lock being waited for.
      if (!WaitForWake(*request)) noWait = true;  // one last evaluation, then give up
    }
  } catch (...) {
    // Unwinding has already released the guard of the loop, so the gate can be taken again.
    // Without this step the unique_ptr would unlink the request outside the gate, and a wake it
    // had received would stop here.
    if (request) {
      TzkMutexGuard guard(gate_);
      leaveQueue();
    }
    throw;
  }
}

TzkLockResult TzkTableLockContainer::AcquireReadLock(const IzkLockTransaction* transaction,
                                                     const IzkLockCursor* cursor, TzkLockFailureReason* reason,
                                                     bool noWait) {
  return Acquire(lrtReadLock, transaction, cursor, reason, noWait, 0);
}

TzkLockResult TzkTableLockContainer::AcquireRecordLock(const IzkLockTransaction* transaction,
                                                       const IzkLockCursor* cursor, TzkLockFailureReason* reason,
                                                       bool noWait, int64_t refNr) {
  return Acquire(lrtRecordLock, transaction, cursor, reason, noWait, refNr);
}

// Asks for a record lock without waiting, and avoids the entry when the transaction already owns
// the table, since ownership keeps other transactions out. `taken` tells the caller whether a new
// entry was made that has to be released.
TzkLockResult TzkTableLockContainer::AcquirePseudoRecordLock(const IzkLockTransaction* transaction,
                                                             const IzkLockCursor* cursor, TzkLockFailureReason* reason,
                                                             int64_t refNr, bool& taken) {
  zkAssert(cursor != nullptr, "Lock request without a cursor");
  taken = false;
  if (transaction != nullptr) {
    TzkMutexGuard guard(gate_);
    if (owningTransaction_ == transaction) {
      // As Acquire answers a request that does not wait, without the entry.
      size_t at = 0;
      const Evaluation e = CheckRecordLock(transaction, cursor, refNr, at);
      if (!zkIsLockGranted(e.result) && reason != nullptr) FillFailureReason(*reason, lrtRecordLock, e, cursor);
      return e.result;
    }
  }
  // The guard above has gone out of scope, as Acquire takes the gate itself.
  const TzkLockResult result = Acquire(lrtRecordLock, transaction, cursor, reason, true, refNr);
  // lrGrantedExisting leaves `taken` false: that entry belongs to an earlier request, and
  // releasing it here would take the lock from its holder.
  taken = result == lrGrantedNew;
  return result;
}

// Claims the table for the transaction up front, so that later pseudo record locks need no
// entries. Read and record locks refuse the claim even if they are the cursor's own, while its own
// write lock does not. On false nothing has changed; repeating a successful claim is harmless to
// the state.
bool TzkTableLockContainer::OwnForEveryRecord(const IzkLockTransaction* transaction, const IzkLockCursor* cursor) {
  if (transaction == nullptr || !transaction->CanOwnTableLocks()) return false;
  TzkMutexGuard guard(gate_);
  if (OwnedByOther(transaction) || !readLocks_.empty() || !recordLocks_.empty()) return false;
  if (writeLockCount_ > 0 && writeLockCursor_ != cursor) return false;
  owningTransaction_ = transaction;
  return true;
}

TzkLockResult TzkTableLockContainer::AcquireWriteLock(const IzkLockTransaction* transaction,
                                                      const IzkLockCursor* cursor, TzkLockFailureReason* reason,
                                                      bool noWait) {
  return Acquire(lrtWriteLock, transaction, cursor, reason, noWait, 0);
}

// Builds the message from the evaluation, with the gate held because the conflicting session is
// looked up again. A record lock refused by two read locks reads "The requested content record
// lock could not be granted due to multiple read lock conflicts."
void TzkTableLockContainer::FillFailureReason(TzkLockFailureReason& reason, TzkLockRequestType type,
                                              const Evaluation& e, const IzkLockCursor* requester) const {
  reason.Clear();
  const bool multiple = e.result == lrConflictCursorReadLockMultiple || e.result == lrConflictCursorRecordLockMultiple;
  std::string line = zkFormat(multiple ? "The requested content %s could not be granted due to multiple %s conflicts."
                                       : "The requested content %s could not be granted due to a %s conflict.",
                              kRequestKinds[type], kConflictKinds[e.result]);
  line += zkMakeInfoSegment("LockError.Type", "content");
  line += zkMakeInfoSegment("LockError.Request", zkLockRequestTypeName(type));
  line += zkMakeInfoSegment("LockError.Result", zkLockResultName(e.result));
  reason.Add(std::move(line));
  reason.Add(std::string());

  const IzkLockSession* session = ConflictSession(e);
  // Three outcomes: no session to name, the requester's own session, which is flagged for the
  // caller, or another session, which describes itself.
  if (session == nullptr) {
    reason.Add("The conflict occured with an unknown session." + zkMakeInfoSegment("LockError.UnknownSession", "1"));
  } else if (session == requester->GetLockSession()) {
    reason.Add(zkMakeInfoSegment("LockError.SameSession", "1"));
    reason.SetSameSession(true);
  } else {
    reason.Add("The conflict occured with the following session:");
    session->AddLockConflictDescription(reason);
  }
}

// ---- Releases ---------------------------------------------------------------

bool TzkTableLockContainer::DropReadLock(const IzkLockCursor* cursor) noexcept {
  bool found;
  const size_t i = FindReadLock(cursor, found);
  if (!found) return false;
  readLocks_.erase(readLocks_.begin() + static_cast<ptrdiff_t>(i));
  return true;
}

// Drops all nesting levels at once, and leaves a write lock of another cursor alone.
bool TzkTableLockContainer::DropWriteLock(const IzkLockCursor* cursor) noexcept {
  if (writeLockCount_ == 0 || writeLockCursor_ != cursor) return false;
  writeLockCount_ = 0;
  writeLockCursor_ = nullptr;
  return true;
}

// Has to scan the whole list, which is sorted by record and not by cursor. The remaining entries
// keep their order, so later binary searches still work.
bool TzkTableLockContainer::DropRecordLocks(const IzkLockCursor* cursor) noexcept {
  return std::erase_if(recordLocks_, [cursor](const RecordLockEntry& e) { return e.cursor == cursor; }) > 0;
}

bool TzkTableLockContainer::ReleaseReadLock(const IzkLockCursor* cursor) {
  TzkMutexGuard guard(gate_);
  bool found;
  const size_t i = FindReadLock(cursor, found);
  if (!found) return false;
  // The queue is woken only when the last level goes; a lower count changes nothing for the
  // waiting requests.
  if (--readLocks_[i].count <= 0) {
    readLocks_.erase(readLocks_.begin() + static_cast<ptrdiff_t>(i));
    NoteLocksLeft();
    WakeHead();
  }
  return true;
}

bool TzkTableLockContainer::ReleaseWriteLock(const IzkLockCursor* cursor) {
  TzkMutexGuard guard(gate_);
  // A cursor that does not hold the write lock gets false and cannot lower the holder's count.
  if (writeLockCount_ == 0 || writeLockCursor_ != cursor) return false;
  if (--writeLockCount_ == 0) {
    writeLockCursor_ = nullptr;
    NoteLocksLeft();
    WakeHead();
  }
  return true;
}

// Passing a transaction that can own table locks turns the released record lock into ownership of
// the table; passing null releases the record without a claim.
bool TzkTableLockContainer::ReleaseRecordLock(const IzkLockCursor* cursor, const IzkLockTransaction* transaction,
                                              int64_t refNr) {
  TzkMutexGuard guard(gate_);
  if (transaction != nullptr && transaction->CanOwnTableLocks()) {
    // Changes of one transaction to a table exclude other transactions'
    // changes (the server's table links), so no other can own it now.
    zkAssert(!OwnedByOther(transaction), "Table already owned by another transaction");
    // Ownership is set before the entry goes and under one hold of the gate, so other transactions
    // see no moment in which the table is neither locked nor owned. It is set even when the record
    // turns out not to be held and the call returns false.
    owningTransaction_ = transaction;
  }
  bool found;
  const size_t i = FindRecordLock(refNr, found);
  if (!found || recordLocks_[i].cursor != cursor) return false;
  recordLocks_.erase(recordLocks_.begin() + static_cast<ptrdiff_t>(i));
  NoteLocksLeft();
  WakeHead();
  return true;
}

// Drops the cursor's record locks without touching transaction ownership, and wakes the queue once
// however many entries went.
void TzkTableLockContainer::ReleaseRecordLocks(const IzkLockCursor* cursor) {
  TzkMutexGuard guard(gate_);
  if (DropRecordLocks(cursor)) {
    NoteLocksLeft();
    WakeHead();
  }
}

void TzkTableLockContainer::ReleaseAllTableLocks(const IzkLockCursor* cursor) {
  TzkMutexGuard guard(gate_);
  // Both drops run before the test; joined directly with ||, the second would be skipped whenever
  // the first succeeded.
  const bool read = DropReadLock(cursor);
  const bool write = DropWriteLock(cursor);
  if (read || write) {
    NoteLocksLeft();
    WakeHead();
  }
}

// Drops the cursor's locks of all three kinds. Ownership by a transaction stays until
// EndTransaction.
void TzkTableLockContainer::ReleaseCursorLocks(const IzkLockCursor* cursor) {
  if (!anyLocks_.load(std::memory_order_acquire)) return;  // nothing held by anyone: nothing to drop or wake
  TzkMutexGuard guard(gate_);
  const bool read = DropReadLock(cursor);
  const bool write = DropWriteLock(cursor);
  const bool records = DropRecordLocks(cursor);
  if (read || write || records) {
    NoteLocksLeft();
    WakeHead();
  }
}

void TzkTableLockContainer::EndTransaction(const IzkLockTransaction* transaction) {
  TzkMutexGuard guard(gate_);
  // A transaction that does not own the table ends without effect here, so the call needs no check
  // beforehand.
  if (transaction == nullptr || owningTransaction_ != transaction) return;
  owningTransaction_ = nullptr;
  WakeHead();
}

// ---- States -----------------------------------------------------------------

int TzkTableLockContainer::GetReadLockState(const IzkLockCursor* cursor) const {
  TzkMutexGuard guard(gate_);
  if (readLocks_.empty()) return 0;
  bool found;
  FindReadLock(cursor, found);
  return found ? 1 : 2;
}

int TzkTableLockContainer::GetWriteLockState(const IzkLockCursor* cursor) const {
  TzkMutexGuard guard(gate_);
  if (writeLockCount_ == 0) return 0;
  return writeLockCursor_ == cursor ? 1 : 2;
}

// Uses the same codes for a single record: 0 free, 1 held by this cursor, 2 held by another. Table
// ownership does not show in the result.
int TzkTableLockContainer::GetRecordLockState(const IzkLockCursor* cursor, int64_t refNr) const {
  TzkMutexGuard guard(gate_);
  bool found;
  const size_t i = FindRecordLock(refNr, found);
  if (!found) return 0;
  return recordLocks_[i].cursor == cursor ? 1 : 2;
}

// The answer holds for the moment the gate was held; another thread may change the owner before
// the caller uses it.
const IzkLockTransaction* TzkTableLockContainer::GetOwningTransaction() const {
  TzkMutexGuard guard(gate_);
  return owningTransaction_;
}

int32_t TzkTableLockContainer::GetWaitingCount() const {
  TzkMutexGuard guard(gate_);
  return waitingCount_;
}
