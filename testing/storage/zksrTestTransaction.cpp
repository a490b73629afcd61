/*
 * Ends transaction levels: the buffer manager settles the cached blocks first, then the level
 * goes, and file writes come last.
 */
#include "zksrTestTransaction.h"

void TzkTestTransaction::Commit() {
  TzkBaseTransactionLevel* level = CurrentLevel();
  if (!level->LeaveNesting()) return;
  if (level->LevelNumber() > 0) {
    BufferManager().Commit(*this, nullptr, false);
    EndLevel();
    return;
  }
  TzkFlushList list(BufferManager());
  BufferManager().Commit(*this, &list, false);
  EndLevel();
  ended_ = true;
  // Runs after ended_ is set: should writing throw, the transaction still counts as ended.
  list.WriteAndFlush(syncAtCommit_);
}

// Does not check nesting or level number as Commit does, so call it only at the outer level.
std::unique_ptr<TzkFlushList> TzkTestTransaction::CommitInCache() {
  auto list = std::make_unique<TzkFlushList>(BufferManager());
  BufferManager().Commit(*this, list.get(), false);
  EndLevel();
  ended_ = true;
  return list;
}

void TzkTestTransaction::Rollback() {
  TzkBaseTransactionLevel* level = CurrentLevel();
  if (!level->LeaveNesting()) {
    level->MarkCorrupted();
    return;
  }
  BufferManager().Rollback(*this);
  ended_ = !EndLevel();
}
