// The transaction of tests, benchmarks and fuzz targets. The engine below
// the server has no concrete transaction (the server brings it), so this
// one commits and rolls back as the server's does:
// - Commit of a nested level commits its changes into the parent level; of
//   the outer level it collects the changed blocks in a flush list, commits
//   them in the cache, then writes them (with the journal, when the file's
//   folder has a transaction manager) and syncs when `syncAtCommit` says so
//   or a journal was written; otherwise the writes are queued on the flush
//   thread.
// - Rollback of a nested level inside the same level marks that level
//   corrupted (its commit then fails); of a level, it drops the level's
//   changes; Ended() tells when the outer level is gone.
// Not thread-safe: one thread uses a transaction at a time.
#pragma once

#include <memory>

#include "zksrBufferManager.h"

class TzkTestTransaction : public TzkBaseTransaction {
 public:
  // A snapshot reads through `keptView` when given (see TzkReadView).
  explicit TzkTestTransaction(TzkBufferManager& manager, bool snapshot = false, bool syncAtCommit = false,
                              TzkReadView* keptView = nullptr)
      : TzkBaseTransaction(manager, snapshot, nullptr, keptView), syncAtCommit_(syncAtCommit) {}

  void Commit() override;
  void Rollback() override;
  // The outer commit's first phase (committed in the cache); the caller
  // writes the returned list (WriteAndFlush) or drops it.
  std::unique_ptr<TzkFlushList> CommitInCache();
  bool Ended() const noexcept { return ended_; }

 private:
  bool syncAtCommit_;
  bool ended_ = false;
};
