// The outer commit of a transaction and its flush list.
//
// Outer commit, in phases (the server does table-link work between them):
//   1. Commit: for every changed disk file the block-0 stamp is taken into
//      the transaction, the file's growth is reserved on disk and, per
//      transaction manager (one per folder), a journal is written and made
//      durable; only then the copies become the committed images (in cache)
//      and are queued on their files. A failure before this point leaves the
//      transaction as it was, so it can be rolled back.
//   2. TzkFlushList::WriteAndFlush: each file writes its queue and syncs;
//      then each journal is finished (its removal is the commit point).
//      A write or sync failure keeps the journals of the files concerned
//      (their folder is marked for recovery), drops their cached blocks and
//      marks them failed.
//   3. Early commit: a commit triggered by eviction for transactions that
//      only change restructure targets (file flag 4); no journal.
//
// What it guards. A flush list holds the write mutexes of its files (taken
// in address order) from phase 1 to the end of phase 2, so commits of one
// file are serialised while other files and memory-only files do not wait.
// Phase 1 takes the buffer manager's padlock only around its in-memory
// steps; journals, table writes and syncs run outside it. The early commit
// starts under the padlock (eviction) and therefore only tries the write
// mutexes. Lock order: write mutexes (by address) -> padlock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zksrBufferManagerCore.h"
#include "zksrJournalEngineBase.h"
#include "zksrTableFile.h"

class TzkBaseTransactionMgr;

class TzkFlushList : public TzkObject {
 public:
  explicit TzkFlushList(TzkBufferManager& manager);
  // A list that was filled but never written: the files' queues are
  // discarded, their cached blocks dropped and the files marked failed (the
  // committed images never reached the disk); journals are discarded.
  ~TzkFlushList() override;
  TzkFlushList(const TzkFlushList&) = delete;
  TzkFlushList& operator=(const TzkFlushList&) = delete;

  // Writes every file's queue, syncs (always when a journal exists, else
  // as `flush` says), then finishes the journals. A failure keeps the
  // journals of the failed files' folders, drops those files' blocks, marks
  // them failed and raises; other folders complete.
  void WriteAndFlush(bool flush);

  int64_t TransactionNumber() const noexcept { return transactionNumber_; }
  int32_t FileCount() const noexcept { return static_cast<int32_t>(files_.size()); }
  // Nothing to write, sync, finish or unlock: the commit stayed in cache.
  bool Empty() const noexcept { return files_.empty() && journals_.empty() && locks_.empty(); }
  bool Written() const noexcept { return written_; }

 private:
  friend class TzkBufferManager;

  struct TzkJournalEntry {
    std::unique_ptr<TzkBaseJournalEngine> Journal;
    TzkBaseTransactionMgr* Mgr = nullptr;  // gets the journal back when it is finished
    std::vector<TzkBaseFile*> Files;
    bool Failed = false;
  };

  void FailFiles(const std::vector<TzkBaseFile*>& files) noexcept;
  // WriteAndFlush without the closing cache balance (the early commit runs
  // inside an eviction scan).
  void WriteFiles(bool flush);
  void ReleaseLocks() noexcept;

  TzkBufferManager& manager_;
  int64_t transactionNumber_ = 0;
  std::vector<TzkBaseFile*> files_;
  std::vector<TzkJournalEntry> journals_;
  std::vector<std::unique_lock<TzkFileWriteMutex>> locks_;
  bool written_ = false;
};

