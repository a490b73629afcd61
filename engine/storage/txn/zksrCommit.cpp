#include "zksrCommit.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "zkllUtils.h"
#include "zksrBlockObjects.h"
#include "zksrTransaction.h"

using zkbm::ListAppend;
using zkbm::ListRemove;
using zkbm::LvNext;
using zkbm::LvPrev;

namespace {

// Whether a disk file's commits are journaled.
bool IsJournaled(const TzkBaseFile& f) noexcept {
  return !f.IsMemoryOnly() && !f.IsRestructureTarget() && f.TransactionManager() != nullptr;
}

std::vector<TzkBaseFile*> SortedUnique(std::vector<TzkBaseFile*> files) {
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

}  // namespace

void TzkBufferManager::StampHeaderBlocks(TzkBaseTransaction& t) {
  std::vector<TzkBaseFile*> files;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) files.push_back(f);
  for (TzkBaseFile* f : files) {
    TzkReadOnlyBlock& b0 = FindOrCreateBlock(*f, 0, false);
    if (b0.transaction_ == &t) continue;
    try {
      BeginModify(b0, t);
    } catch (...) {
      MaybeDropBlock(b0);
      throw;
    }
  }
}

void TzkBufferManager::CommitBlockLevel(TzkReadOnlyBlock& b, TzkBaseTransaction& t, bool early) {
  TzkModifiedBlock* m = b.newest_.get();
  if (!m || m->txLevel_ != t.currentLevel_.get()) return;
  TzkBaseFile& f = b.file_;
  const bool memoryOnly = f.IsMemoryOnly();
  if (m->memory_ && m->memory_->State() == TzkCacheBlock::kMapped && !m->blank_)
    zkStoreLE64(m->memory_->Data() + 8, static_cast<uint64_t>(t.number_));
  if (!b.zero_ && !(memoryOnly && !(f.Flags() & zkFileFlagKeepSnapshots))) KeepSnapshotImages(b);
  b.snapshotCounter_ = f.snapshotCounter_;
  const bool wasBlank = m->blank_;
  const bool pinned = b.pins_.load(std::memory_order_acquire) > 0;
  if (early && pinned) {
    // The pinned level copy stays with the transaction; the committed image
    // becomes a copy of it.
    if (m->memory_) {
      if (!b.memory_ || b.memory_->State() != TzkCacheBlock::kMapped) {
        Unlist(b);
        b.memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
      }
      b.memory_->CopyFrom(*m->memory_);
    }
  } else {
    if (pinned && b.memory_ && b.memory_->State() == TzkCacheBlock::kMapped && m->memory_) {
      // Readers hold the committed image: it keeps its address.
      b.memory_->CopyFrom(*m->memory_);
    } else {
      Unlist(b);
      b.memory_ = std::move(m->memory_);
      b.level_ = 0;
    }
    FreeNewestCopy(b);
    UnlinkBlockFromTransaction(b);
  }
  b.zero_ = wasBlank ? !b.memory_ : false;
  if (b.memory_) Touch(b, false);
  if (!memoryOnly) {
    if (!b.memory_) {
      b.memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
      std::memset(b.memory_->Data(), 0, b.memory_->Size());
      Touch(b, false);
    }
    b.memory_->Map();
    f.QueueBlock(b);
  }
  if (b.number_ == 0) ReadBlockCountFrom(f, b, true);
  if (memoryOnly && b.zero_ && !b.newest_ && !b.transaction_) MaybeDropBlock(b);
}

void TzkBufferManager::CommitBlocks(TzkBaseTransaction& t, bool early) {
  // A block may leave the list (and memory) while it is committed.
  for (TzkReadOnlyBlock* b = t.firstBlock_; b;) {
    TzkReadOnlyBlock* next = b->txNext_;
    CommitBlockLevel(*b, t, early);
    b = next;
  }
}

void TzkBufferManager::CollectFiles(TzkBaseTransaction& t, TzkFlushList& list, bool early) {
  std::vector<TzkBaseFile*> mine;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) mine.push_back(f);
  for (TzkBaseFile* f : mine)
    if (std::find(list.files_.begin(), list.files_.end(), f) == list.files_.end()) list.files_.push_back(f);
  struct TzkLeave {
    TzkBufferManager& m;
    TzkBaseTransaction& t;
    bool early;
    ~TzkLeave() {
      if (!early)
        while (t.firstFile_) m.UnlinkFileFromTransaction(*t.firstFile_);
    }
  } leave{*this, t, early};
  try {
    for (TzkBaseFile* f : mine) f->ExtendForQueued();
  } catch (...) {
    for (TzkBaseFile* f : mine) f->DiscardQueue();
    throw;
  }
}

void TzkBufferManager::CommitNested(TzkBaseTransaction& t) {
  TzkBaseTransactionLevel& level = *t.currentLevel_;
  TzkBaseTransactionLevel* parent = level.parent_;
  zkAssert(parent != nullptr, "A nested commit needs a parent level");
  statNestedCommits_++;
  while (TzkModifiedBlock* m = level.firstCopy_) {
    ListRemove(level.firstCopy_, level.lastCopy_, m, LvPrev, LvNext);
    level.copyCount_--;
    TzkReadOnlyBlock& b = m->block_;
    if (m->older_ && m->older_->txLevel_ == parent) {
      TzkModifiedBlock& older = *m->older_;
      Unlist(older);
      older.memory_ = std::move(m->memory_);
      older.blank_ = m->blank_;
      older.level_ = 0;
      std::unique_ptr<TzkModifiedBlock> dying = std::move(b.newest_);
      b.newest_ = std::move(dying->older_);
      dying->txLevel_ = nullptr;
      dying.reset();
      if (older.memory_) Touch(older, false);
    } else {
      m->txLevel_ = parent;
      ListAppend(parent->firstCopy_, parent->lastCopy_, m, LvPrev, LvNext);
      parent->copyCount_++;
    }
  }
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (f->changedAtLevel_ == &level) f->changedAtLevel_ = parent;
}

void TzkBufferManager::Commit(TzkBaseTransaction& t, TzkFlushList* flushList, bool early) {
  TzkPadlockGuard g(padlock_);
  TzkBaseTransactionLevel& level = *t.CurrentLevel();
  if (level.GetDepth() > 0) {
    if (!early) {
      CommitNested(t);
      EvictLevel(true);
      TrimGhosts();
    }
    return;
  }
  if (early) {
    // The write-through commit the server owes after a nested early-commit
    // request: restructure targets only, no journal.
    std::vector<TzkBaseFile*> files;
    for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
      if (!f->IsMemoryOnly()) files.push_back(f);
    // Write mutexes come before the padlock.
    g.Unlock();
    TzkFlushList list(*this);
    for (TzkBaseFile* f : SortedUnique(files)) list.locks_.emplace_back(f->writeMutex_);
    g.Lock();
    CommitEarlyLocked(t, list);
    return;
  }
  g.Unlock();
  if (flushList) {
    CommitOuter(t, *flushList);
  } else {
    TzkFlushList list(*this);
    CommitOuter(t, list);
    list.WriteAndFlush(false);
  }
}

void TzkBufferManager::CommitEarlyLocked(TzkBaseTransaction& t, TzkFlushList& list) {
  statCommits_++;
  list.transactionNumber_ = t.number_;
  StampHeaderBlocks(t);
  LinkSnapshotsAcrossFiles(t);
  CommitBlocks(t, true);
  CollectFiles(t, list, true);
  list.WriteFiles(false);
}

bool TzkBufferManager::TryEarlyCommit(TzkBaseTransaction& t) {
  TzkFlushList list(*this);
  std::vector<TzkBaseFile*> files;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) files.push_back(f);
  for (TzkBaseFile* f : SortedUnique(files)) {
    std::unique_lock<TzkFileWriteMutex> lock(f->writeMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    list.locks_.push_back(std::move(lock));
  }
  try {
    CommitEarlyLocked(t, list);
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    // The files of a failed early commit are failed; the restructure that
    // owns them finds out at its next access.
    for (TzkBaseFile* f : files) f->MarkFailed();
  }
  return true;
}

void TzkBufferManager::CommitOuter(TzkBaseTransaction& t, TzkFlushList& list) {
  std::vector<TzkBaseFile*> diskFiles;
  {
    TzkPadlockGuard g(padlock_);
    zkAssert(!t.committing_, "The transaction is being committed already.");
    for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
      if (!f->IsMemoryOnly()) {
        f->CheckNotFailed();
        diskFiles.push_back(f);
      }
    t.committing_ = true;
  }
  struct TzkCommitting {
    TzkBufferManager& m;
    TzkBaseTransaction& t;
    ~TzkCommitting() {
      TzkPadlockGuard g(m.padlock_);
      t.committing_ = false;
    }
  } committing{*this, t};
  list.transactionNumber_ = t.number_;
  diskFiles = SortedUnique(std::move(diskFiles));
  for (TzkBaseFile* f : diskFiles) list.locks_.emplace_back(f->writeMutex_);

  // Phase 1: under the padlock, stamp block 0 of every disk file, check and
  // pin the images, and gather the journal blocks and the growth per file.
  struct TzkGroup {
    TzkBaseTransactionMgr* Mgr;
    std::vector<TzkBaseFile*> Files;
    std::vector<TzkJournalBlock> Blocks;
  };
  std::vector<TzkGroup> groups;
  std::unordered_map<TzkBaseFile*, uint32_t> highest;
  std::vector<TzkReadOnlyBlock*> pinned;
  auto unpinAll = [&]() noexcept {
    for (TzkReadOnlyBlock* b : pinned) b->pins_.fetch_sub(1, std::memory_order_acq_rel);
    pinned.clear();
  };
  try {
    TzkPadlockGuard g(padlock_);
    if (!diskFiles.empty()) StampHeaderBlocks(t);
    pinned.reserve(static_cast<size_t>(t.changedCount_));
    for (TzkReadOnlyBlock* b = t.firstBlock_; b; b = b->txNext_) {
      TzkBaseFile& f = b->file_;
      if (f.IsMemoryOnly()) continue;
      b->pins_.fetch_add(1, std::memory_order_acq_rel);
      pinned.push_back(b);
      TzkModifiedBlock& m = *b->newest_;
      if (!m.memory_) {
        m.memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
        std::memset(m.memory_->Data(), 0, m.memory_->Size());
      }
      uint8_t* after = m.memory_->Map();
      Touch(m, false);
      zkStoreLE64(after + 8, static_cast<uint64_t>(t.number_));
      if (TzkBaseFileHeaderAccessFactory* factory = f.HeaderFactory()) factory->CheckWriteBlock(after, b->number_);
      const uint8_t* before = nullptr;
      if (b->number_ < static_cast<uint32_t>(std::max(f.committedBlockCount_, 0))) {
        if (b->zero_) {
          before = zkZeroImage();
        } else {
          LoadCommitted(*b);
          before = b->memory_->Data();
        }
      }
      uint32_t& hi = highest[&f];
      hi = std::max(hi, b->number_);
      if (IsJournaled(f)) {
        TzkBaseTransactionMgr* mgr = f.TransactionManager();
        auto it = std::find_if(groups.begin(), groups.end(), [&](const TzkGroup& gr) { return gr.Mgr == mgr; });
        if (it == groups.end()) {
          groups.push_back(TzkGroup{mgr, {}, {}});
          it = groups.end() - 1;
        }
        if (std::find(it->Files.begin(), it->Files.end(), &f) == it->Files.end()) it->Files.push_back(&f);
        it->Blocks.push_back(TzkJournalBlock{&f, b->number_, f.SizeIndex(), before, after});
      }
    }
  } catch (...) {
    {
      TzkPadlockGuard g(padlock_);
      unpinAll();
    }
    list.ReleaseLocks();
    throw;
  }

  // Phase 2: outside the padlock, reserve the growth and write the journals.
  try {
    for (TzkBaseFile* f : diskFiles) {
      auto it = highest.find(f);
      if (it != highest.end()) f->ReserveForBlocks(it->second);
    }
    for (TzkGroup& gr : groups) {
      std::unique_ptr<TzkBaseJournalEngine> journal = gr.Mgr->TakeJournal(t.number_);
      if (!journal) continue;
      list.journals_.push_back(TzkFlushList::TzkJournalEntry{std::move(journal), gr.Mgr, gr.Files, false});
      TzkBaseJournalEngine& j = *list.journals_.back().Journal;
      j.Begin();
      for (const TzkJournalBlock& jb : gr.Blocks) j.WriteBlock(t, jb);
      j.End();
    }
  } catch (...) {
    for (auto& e : list.journals_) e.Journal->Discard();
    list.journals_.clear();
    {
      TzkPadlockGuard g(padlock_);
      unpinAll();
    }
    list.ReleaseLocks();
    throw;
  }

  // Phase 3: the commit in cache.
  TzkPadlockGuard g(padlock_);
  unpinAll();
  statCommits_++;
  LinkSnapshotsAcrossFiles(t);
  CommitBlocks(t, false);
  CollectFiles(t, list, false);
  EvictLevel(true);
  TrimGhosts();
}

// ---- Flush list -----------------------------------------------------------------------

TzkFlushList::TzkFlushList(TzkBufferManager& manager) : manager_(manager) { files_.reserve(32); }

TzkFlushList::~TzkFlushList() {
  if (!written_ && !files_.empty()) FailFiles(files_);
  for (auto& e : journals_)
    if (e.Journal) e.Journal->Discard();
  journals_.clear();
  ReleaseLocks();
}

void TzkFlushList::ReleaseLocks() noexcept {
  for (auto it = locks_.rbegin(); it != locks_.rend(); ++it)
    if (it->owns_lock()) it->unlock();
  locks_.clear();
}

void TzkFlushList::FailFiles(const std::vector<TzkBaseFile*>& files) noexcept {
  for (TzkBaseFile* f : files) {
    f->MarkFailed();
    manager_.DropFailedFile(*f);
  }
}

void TzkFlushList::WriteAndFlush(bool flush) {
  struct TzkBalance {
    TzkBufferManager& m;
    ~TzkBalance() {
      try {
        m.Balance(true);  // the written blocks may leave memory now
      } catch (...) {
      }
    }
  } balance{manager_};
  WriteFiles(flush);
}

void TzkFlushList::WriteFiles(bool flush) {
  zkAssert(!written_, "A flush list is written once.");
  written_ = true;
  std::exception_ptr first;
  std::vector<TzkBaseFile*> failed;
  auto journaled = [&](TzkBaseFile* f) {
    for (const auto& e : journals_)
      if (std::find(e.Files.begin(), e.Files.end(), f) != e.Files.end()) return true;
    return false;
  };
  for (TzkBaseFile* f : files_) {
    try {
      f->WriteQueued(flush || journaled(f));
    } catch (...) {
      if (!first) first = std::current_exception();
      failed.push_back(f);
      f->DiscardQueue();
    }
  }
  for (auto& e : journals_) {
    for (TzkBaseFile* f : e.Files)
      if (std::find(failed.begin(), failed.end(), f) != failed.end()) e.Failed = true;
    if (!e.Failed) {
      try {
        e.Journal->Finish();
        e.Mgr->ReturnJournal(std::move(e.Journal));
        continue;
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    // The journal stays for recovery; the cache of its files may not be
    // trusted any more.
    e.Journal->Keep();
    zkMarkFolderForRecovery(zkFolderOf(e.Journal->FileName()));
    FailFiles(e.Files);
  }
  for (TzkBaseFile* f : failed)
    if (!journaled(f)) FailFiles({f});
  journals_.clear();
  ReleaseLocks();
  if (first) std::rethrow_exception(first);
}
