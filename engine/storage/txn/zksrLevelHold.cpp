#include "zksrLevelHold.h"

#include <thread>

#include "zksrTableFile.h"

void TzkLevelHoldBase::Lock() noexcept {
  while (!TryLock()) std::this_thread::yield();
}

void TzkLevelHoldBase::LevelEnds(TzkBaseTransaction& transaction) noexcept {
  Lock();
  if (transaction_ == &transaction) Release();
  Unlock();
}

void TzkLevelHoldBase::Release() noexcept {
  LetGo();
  transaction_ = nullptr;
  level_ = 0;
}

void TzkLevelHoldBase::Register(TzkBaseTransaction& transaction) noexcept {
  if (transaction_) return;
  transaction_ = &transaction;
  level_ = transaction.LevelChanges();
  transaction.AddLevelWatcher(*this);
}

void TzkLevelHoldBase::Detach() noexcept {
  Lock();
  if (transaction_) transaction_->RemoveLevelWatcher(*this);
  Release();
  Unlock();
}

TzkLevelHoldGuardBase::TzkLevelHoldGuardBase(TzkLevelHoldBase& hold, TzkBaseTransaction& transaction,
                                             const TzkBaseFile& file) noexcept
    : transaction_(transaction) {
  if (!hold.TryLock()) return;
  if (hold.transaction_ == &transaction) {
    // The watcher call lets go of the hold at every level change but those
    // that keep the images in place (which call nobody): a hold still
    // registered for an earlier LevelChanges was carried, and is re-armed
    // for the current level.
    if (hold.level_ != transaction.LevelChanges() || file.HasFailed()) {
      if (!file.HasFailed() && hold.Rearm(transaction)) {
        hold.level_ = transaction.LevelChanges();
      } else {
        transaction.RemoveLevelWatcher(hold);
        hold.Release();
      }
    }
  } else if (hold.transaction_) {
    hold.Unlock();
    return;
  }
  hold_ = &hold;
}

bool TzkLevelHoldGuardBase::Keeps(bool nestedFirst) noexcept {
  TzkLevelHoldBase& hold = *hold_;
  // Registered: by the guard's check, at the current level.
  if (hold.transaction_) return true;
  // A nested level's first insert: the hold may be carried to the next.
  if (nestedFirst && transaction_.IsNested()) return true;
  const uint64_t level = transaction_.LevelChanges();
  if (hold.seenTransaction_ == &transaction_ && hold.seenLevel_ == level) return true;
  hold.seenTransaction_ = &transaction_;
  hold.seenLevel_ = level;
  return false;
}

void TzkLevelHoldGuardBase::Drop() noexcept {
  TzkLevelHoldBase& hold = *hold_;
  if (hold.transaction_) hold.transaction_->RemoveLevelWatcher(hold);
  hold.Release();
}
