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
    // The watcher call lets go of the hold before any level change; a
    // level that is not the current one is stale all the same.
    if (hold.level_ != transaction.LevelChanges() || file.HasFailed()) {
      transaction.RemoveLevelWatcher(hold);
      hold.Release();
    }
  } else if (hold.transaction_) {
    hold.Unlock();
    return;
  }
  hold_ = &hold;
}

bool TzkLevelHoldGuardBase::Keeps() noexcept {
  TzkLevelHoldBase& hold = *hold_;
  // Registered: by the guard's check, at the current level.
  if (hold.transaction_) return true;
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
