// The level hold shared by the engines that keep blocks pinned between
// their changes (the record engines' header and data block, the B*-tree
// index's header and the leaf of its last insert).
//
// A hold belongs to one level of one transaction at a time: it registers
// as a level watcher of that transaction (TzkLevelWatcher) when it starts
// keeping something, and before that level changes in a way that moves or
// frees what it kept (rollback, discard, the outer commit, the
// transaction's end) the watcher call lets go of everything kept, so
// commits and rollbacks see exactly what an access per operation would
// have left them. The holding transaction's LevelChanges when it
// registered is kept too: a hold found still registered for an earlier
// LevelChanges of the same transaction was carried across level changes
// that kept the images in place (a nested begin, a nested commit: they
// call no watcher), and is re-armed, or let go when that fails.
//
// A level's first change takes the usual path and only notes the level
// (Keeps): a level with one change (a single-record transaction) pays
// nothing for the hold; its second change goes through it. A nested
// level's first insert goes through the hold at once: when the level
// commits (a statement's own level inside a transaction), the hold is
// carried - its pins stay, the hold stays registered, nobody calls it - and
// the next change at a later level (the next statement's) re-arms it
// (Rearm: every pinned copy taken for writing at that level, its before
// image saved there) instead of opening, fetching and checking the header
// and blocks again. A rollback, a discard, an outer commit or the
// transaction's end lets go of a carried hold as of any other.
//
// Guarded by a busy flag, a try-lock: a change that finds it set, or finds
// the hold registered for another transaction, takes the usual path
// instead of waiting. The watcher call and the engine's end wait for it
// (yielding), which only ever means a change of another transaction looking
// at the hold. Taken before the buffer manager's padlock, never while the
// padlock is held.
#pragma once

#include <atomic>
#include <cstdint>

#include "zksrTransaction.h"

class TzkBaseFile;
class TzkLevelHoldGuardBase;

class TzkLevelHoldBase : public TzkLevelWatcher {
 public:
  void LevelEnds(TzkBaseTransaction& transaction) noexcept final;

 protected:
  TzkLevelHoldBase() = default;
  ~TzkLevelHoldBase() = default;
  TzkLevelHoldBase(const TzkLevelHoldBase&) = delete;
  TzkLevelHoldBase& operator=(const TzkLevelHoldBase&) = delete;

  // Lets go of the pins and accesses the engine's hold keeps (called with
  // the flag held; the registration is cleared after it).
  virtual void LetGo() noexcept = 0;
  // Registers with `transaction` for its current level (once).
  virtual void Register(TzkBaseTransaction& transaction) noexcept;
  // A carried hold's next use at another level of `transaction`: takes
  // every kept copy for writing at the current level and keeps the images
  // that gives (called with the flag held). False (the hold is then let
  // go) when that cannot be done; the base carries nothing.
  virtual bool Rearm(TzkBaseTransaction& transaction) noexcept {
    (void)transaction;
    return false;
  }

  // Lets go of everything and clears the registration (the caller holds
  // the flag and has unregistered the watcher, or the transaction has).
  void Release() noexcept;
  // For the owning engine's end: a transaction still watching gets no call
  // for a gone engine.
  void Detach() noexcept;
  bool TryLock() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  void Lock() noexcept;
  void Unlock() noexcept { busy_.store(false, std::memory_order_release); }

  // The transaction registered with; nullptr: nothing held.
  TzkBaseTransaction* Holder() const noexcept { return transaction_; }
  // Registered for `transaction`'s current level.
  bool HeldFor(const TzkBaseTransaction& transaction) const noexcept {
    return transaction_ == &transaction && level_ == transaction.LevelChanges();
  }

 private:
  friend class TzkLevelHoldGuardBase;

  std::atomic<bool> busy_{false};
  TzkBaseTransaction* transaction_ = nullptr;
  // The transaction's LevelChanges when registered or re-armed; an older
  // number while registered: carried across changes that kept the images
  // (no LevelEnds), stale until Rearm.
  uint64_t level_ = 0;
  // The level of the last change made without the hold: its transaction
  // (compared only, never followed: a transaction made in the place of a
  // gone one merely starts the hold a change early) and that transaction's
  // LevelChanges.
  const void* seenTransaction_ = nullptr;
  uint64_t seenLevel_ = 0;
};

// The hold for one change by `transaction`, locked for the guard's life;
// false when another transaction owns it or another thread is in it (the
// change then takes the usual path). A hold kept for another level of the
// same transaction, or over a failed file, is let go. An exception out of
// a change through the hold must Drop it: a change stopped half-way may
// have left the held blocks in any state.
class TzkLevelHoldGuardBase {
 public:
  TzkLevelHoldGuardBase(TzkLevelHoldBase& hold, TzkBaseTransaction& transaction, const TzkBaseFile& file) noexcept;
  ~TzkLevelHoldGuardBase() {
    if (hold_) hold_->Unlock();
  }
  TzkLevelHoldGuardBase(const TzkLevelHoldGuardBase&) = delete;
  TzkLevelHoldGuardBase& operator=(const TzkLevelHoldGuardBase&) = delete;

  explicit operator bool() const noexcept { return hold_ != nullptr; }
  // Whether the change goes through the hold: it is registered for the
  // level, or this is the level's second change, or (`nestedFirst`: a
  // change whose next one at a later level likely writes the same blocks,
  // an insert) the first change of a nested level.
  bool Keeps(bool nestedFirst = false) noexcept;
  // Whether the hold is registered (it keeps something at this level).
  bool Registered() const noexcept { return hold_->transaction_ != nullptr; }
  // Registers the hold with the transaction for the current level.
  void Register() noexcept { hold_->Register(transaction_); }
  void Drop() noexcept;

 protected:
  TzkBaseTransaction& transaction_;
  TzkLevelHoldBase* hold_ = nullptr;
};
