#include "zksrCommit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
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

// A journal batch's room for images that are not in memory: `Reset` gives
// the batch's size, `At` makes the room (uncleared: every byte handed out
// is written before the journal reads it) on the first image that needs
// it, and keeps it for later batches of the commit. One piece, so that
// images read from the table in runs land next to each other.
class TzkStage {
 public:
  void Reset(size_t bytes) noexcept { bytes_ = bytes; }
  uint8_t* At(size_t offset) {
    if (capacity_ < bytes_) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(bytes_);
      capacity_ = bytes_;
    }
    return data_.get() + offset;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t bytes_ = 0;
};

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

void TzkBufferManager::RetireOrDiscard(TzkReadOnlyBlock& b, std::unique_ptr<TzkCacheBlock> replaced,
                                       std::unique_ptr<TzkRetiredImage> retire) noexcept {
  if (retire) {
    retire->image = std::move(replaced);
    retire->older = std::move(b.retired_);
    b.retired_ = std::move(retire);
  } else {
    // Nobody's any more (an image only the write-out queue pins is read by
    // the write-out under the padlock, which finds the new one): the next
    // copy of a block takes its memory.
    DiscardImage(std::move(replaced));
  }
}

void TzkBufferManager::CommitBlockLevel(TzkReadOnlyBlock& b, TzkBaseTransaction& t, bool early) {
  TzkModifiedBlock* m = b.newest_.get();
  if (!m || m->txLevel_ != t.currentLevel_.get()) return;
  TzkBaseFile& f = b.file_;
  f.RaiseViewGeneration();
  b.FreeRetiredImages();
  const bool memoryOnly = f.IsMemoryOnly();
  if (m->memory_ && m->memory_->State() == TzkCacheBlock::kMapped && !m->blank_)
    zkStoreLE64(m->memory_->Data() + 8, static_cast<uint64_t>(t.number_));
  if (!b.zero_ && !(memoryOnly && !(f.Flags() & zkFileFlagKeepSnapshots))) KeepSnapshotImages(b);
  b.snapshotCounter_ = f.snapshotCounter_;
  const bool wasBlank = m->blank_;
  const bool inTable = m->ImageInTable();
  const bool pinned = b.pins_.load(std::memory_order_acquire) > 0;
  // A mapped committed image a reader may hold keeps its bytes: it is
  // retired (TzkReadOnlyBlock::retired_), never written over. The node is
  // made first: nothing has changed yet when that fails.
  const bool read = b.memory_ && b.memory_->State() == TzkCacheBlock::kMapped && b.MayBeRead();
  std::unique_ptr<TzkRetiredImage> retire = read ? std::make_unique<TzkRetiredImage>() : nullptr;
  if (early && pinned) {
    // The pinned level copy stays with the transaction; the committed image
    // becomes a copy of it.
    if (m->memory_) {
      if (!b.memory_ || b.memory_->State() != TzkCacheBlock::kMapped || retire) {
        auto image = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
        Unlist(b);
        std::unique_ptr<TzkCacheBlock> replaced = std::exchange(b.memory_, std::move(image));
        RetireOrDiscard(b, std::move(replaced), std::move(retire));
      }
      b.memory_->CopyFrom(*m->memory_);
    }
  } else {
    Unlist(b);
    // The copy's image becomes the committed one.
    RetireOrDiscard(b, std::exchange(b.memory_, std::move(m->memory_)), std::move(retire));
    b.level_ = 0;
    FreeNewestCopy(b);
    UnlinkBlockFromTransaction(b);
  }
  b.zero_ = wasBlank ? !b.memory_ : false;
  if (b.memory_) Touch(b, false);
  if (b.number_ == 0) MarkCommittedHeader(b);
  if (inTable) {
    // Written and synced before the journal: the table serves it.
    MaybeDropBlock(b);
    return;
  }
  if (!memoryOnly) {
    if (!b.memory_) {
      b.memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
      std::memset(b.memory_->Data(), 0, b.memory_->Size());
      Touch(b, false);
    }
    // An image in the temporary storage stays there: the write-out reads
    // it back once, in its batch.
    f.QueueBlock(b);
  }
  if (b.number_ == 0) ReadBlockCountFrom(f, b, true);
  if (memoryOnly && b.zero_ && !b.newest_ && !b.transaction_) MaybeDropBlock(b);
}

void TzkBufferManager::MarkCommittedHeader(TzkReadOnlyBlock& b) noexcept {
  // Block 0 is handed out writable without an owner, which clears its
  // image's marks: without them, the first read of the header after every
  // commit that changed it would check it under the padlock. The committed
  // image's bytes stay as they are until a CopyFrom clears the marks again
  // (TzkCacheBlock); unpinned, nobody writes into it. The check made here
  // is the one that read would make.
  TzkCacheBlock* image = b.memory_.get();
  TzkBaseFileHeaderAccessFactory* factory = b.file_.HeaderFactory();
  if (!factory || !image || image->State() != TzkCacheBlock::kMapped ||
      image->checkedOwner_ != TzkCacheBlock::kNoMark || b.pins_.load(std::memory_order_acquire) > 0)
    return;
  try {
    factory->CheckReadBlock(image->Data(), 0, 0);
    image->checkedOwner_ = 0;
  } catch (...) {
    // Left unmarked: the next read checks it and reports what it finds.
  }
}

void TzkBufferManager::CommitBlocks(TzkBaseTransaction& t, bool early) {
  // A block may leave the list (and memory) while it is committed. Images
  // kept for snapshots may be read in on the way: the budget is kept every
  // so many blocks (the blocks still to commit stay in the transaction, so
  // eviction never frees `next`).
  int64_t sinceBalance = 0;
  for (TzkReadOnlyBlock* b = t.firstBlock_; b;) {
    TzkReadOnlyBlock* next = b->txNext_;
    CommitBlockLevel(*b, t, early);
    if (++sinceBalance == 1024) {
      sinceBalance = 0;
      if (!Evicting() && OverBudget()) EvictLevel(false);
    }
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
    b.file_.RaiseViewGeneration();
    if (m->older_ && m->older_->txLevel_ == parent) {
      TzkModifiedBlock& older = *m->older_;
      Unlist(older);
      older.memory_ = std::move(m->memory_);
      older.blank_ = m->blank_;
      older.inTable_ = false;  // the table holds an image it replaces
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
  // The log before the whole images: an entry the parent needs is older
  // than a whole image this level hands it.
  if (!level.log_.empty()) CommitLevelLog(level, *parent);
  CommitLevelUndos(level, *parent);
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (f->changedAtLevel_ == &level) f->changedAtLevel_ = parent;
}

void TzkBufferManager::Commit(TzkBaseTransaction& t, TzkFlushList* flushList, bool early) {
  // Deferred work of the engines joins the transaction before its outer
  // commit takes any block (outside the padlock: it changes blocks).
  if (!early && t.CurrentLevel()->GetDepth() == 0) t.PrepareCommit();
  // Pins kept for the level go before it is committed; a nested commit
  // keeps the images in place, so watchers may carry theirs to the parent.
  t.EndLevelWatches(!early && t.CurrentLevel()->GetDepth() > 0);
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
  if (!early && CommitsInCacheOnly(t)) {
    // Nothing for the disk: a read (a SELECT's snapshot outside a user
    // transaction), or changes to memory-only files only (its result
    // table). No journal, no flush list, no write-out: the copies become
    // the committed images in one pass under the padlock.
    statCommits_++;
    statCacheOnlyCommits_++;
    if (t.firstBlock_) {
      if (ChangesSnapshotViews(t)) ViewsChange();
      LinkSnapshotsAcrossFiles(t);
      CommitBlocks(t, false);
    }
    while (t.firstFile_) UnlinkFileFromTransaction(*t.firstFile_);
    EvictLevel(true);
    TrimGhosts();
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

bool TzkBufferManager::ChangesSnapshotViews(const TzkBaseTransaction& t) const noexcept {
  // Snapshots keep no images of a memory-only file without the keep flag
  // (a statement's result table): its commit changes what a snapshot sees
  // only through a link to it (the block count the link took).
  for (const TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly() || (f->Flags() & zkFileFlagKeepSnapshots) || !f->snapshotLinks_.empty()) return true;
  return false;
}

bool TzkBufferManager::CommitsInCacheOnly(const TzkBaseTransaction& t) const noexcept {
  for (const TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) return false;
  return true;
}

void TzkBufferManager::CommitEarlyLocked(TzkBaseTransaction& t, TzkFlushList& list) {
  // Runs under the padlock (often inside an eviction scan): its write-out
  // starts no scan of its own.
  SuspendEviction();
  struct TzkResume {
    TzkBufferManager& m;
    ~TzkResume() ZK_NO_THREAD_SAFETY_ANALYSIS { m.ResumeEviction(); }
  } resume{*this};
  statCommits_++;
  list.transactionNumber_ = t.number_;
  StampHeaderBlocks(t);
  ViewsChange();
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
    // From here to the end the temporary storage is not replaced: the
    // slots gathered in phase 1 are read in phase 2 and 3.
    BeginCommitInFlight();
  }
  struct TzkCommitting {
    TzkBufferManager& m;
    TzkBaseTransaction& t;
    ~TzkCommitting() {
      TzkPadlockGuard g(m.padlock_);
      t.committing_ = false;
      m.EndCommitInFlight();
    }
  } committing{*this, t};
  list.transactionNumber_ = t.number_;
  diskFiles = SortedUnique(std::move(diskFiles));
  for (TzkBaseFile* f : diskFiles) list.locks_.emplace_back(f->writeMutex_);

  // Phase 1: under the padlock, stamp block 0 of every disk file, stamp and
  // check the images in memory (those in the temporary storage were
  // stamped when they left memory and are checked when read back), and
  // gather the journal blocks and the growth per file. Nothing is brought
  // into memory here: a transaction may be many times larger than the
  // cache.
  struct TzkGroup {
    TzkBaseTransactionMgr* Mgr;
    std::vector<TzkBaseFile*> Files;
    std::vector<TzkJournalItem> Blocks;
  };
  std::vector<TzkGroup> groups;
  std::unordered_map<TzkBaseFile*, uint32_t> highest;
  std::unordered_map<TzkBaseFile*, size_t> counts;
  std::vector<TzkBaseFile*> directFiles;
  try {
    TzkPadlockGuard g(padlock_);
    if (!diskFiles.empty()) StampHeaderBlocks(t);
    // Blocks kept as a number only lie in the table like those below.
    for (TzkBaseFile* f : diskFiles)
      if (!f->directBlocks_.Empty()) directFiles.push_back(f);
    auto groupOf = [&](TzkBaseFile& f) -> TzkGroup& {
      TzkBaseTransactionMgr* mgr = f.TransactionManager();
      auto it = std::find_if(groups.begin(), groups.end(), [&](const TzkGroup& gr) { return gr.Mgr == mgr; });
      if (it == groups.end()) {
        groups.push_back(TzkGroup{mgr, {}, {}});
        it = groups.end() - 1;
      }
      if (std::find(it->Files.begin(), it->Files.end(), &f) == it->Files.end()) it->Files.push_back(&f);
      return *it;
    };
    // Blocks kept as the slot of their copy: journaled by number and slot,
    // written by the commit in cache (WriteStoredCopies); their images were
    // stamped when they left memory and are checked when read back.
    for (TzkBaseFile* f : diskFiles) {
      if (f->storedBlocks_.Empty()) continue;
      counts[f] += f->storedBlocks_.Size();
      if (!IsJournaled(*f)) continue;
      TzkGroup& gr = groupOf(*f);
      f->storedBlocks_.ForEach(
          [&](uint32_t number, uint32_t slot) { gr.Blocks.push_back(TzkJournalItem{nullptr, f, number, slot}); });
    }
    for (TzkReadOnlyBlock* b = t.firstBlock_; b; b = b->txNext_) {
      TzkBaseFile& f = b->file_;
      if (f.IsMemoryOnly()) continue;
      TzkModifiedBlock& m = *b->newest_;
      if (m.ImageInTable()) {
        // Its image lies in the table already (eviction wrote it): no
        // journal record and no write-out; the table is synced before the
        // journal below.
        if (std::find(directFiles.begin(), directFiles.end(), &f) == directFiles.end()) directFiles.push_back(&f);
        continue;
      }
      if (!m.memory_) {
        m.memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
        std::memset(m.memory_->Data(), 0, m.memory_->Size());
        Touch(m, false);
      }
      if (m.memory_->State() == TzkCacheBlock::kMapped) {
        uint8_t* after = m.memory_->Data();
        zkStoreLE64(after + 8, static_cast<uint64_t>(t.number_));
        if (TzkBaseFileHeaderAccessFactory* factory = f.HeaderFactory()) factory->CheckWriteBlock(after, b->number_);
      }
      uint32_t& hi = highest[&f];
      hi = std::max(hi, b->number_);
      counts[&f]++;
      if (IsJournaled(f)) groupOf(f).Blocks.push_back(TzkJournalItem{b, &f, b->number_, zkNoTempSlot});
    }
  } catch (...) {
    list.ReleaseLocks();
    throw;
  }
  if (commitPhaseHook_) commitPhaseHook_();
  // Journal records go by file and block number, so that committed images
  // not in memory are read from the table in runs.
  for (TzkGroup& gr : groups)
    std::sort(gr.Blocks.begin(), gr.Blocks.end(), [](const TzkJournalItem& a, const TzkJournalItem& b) {
      return a.File != b.File ? std::less<const TzkBaseFile*>()(a.File, b.File) : a.Number < b.Number;
    });

  // Phase 2: outside the padlock, reserve the growth and write the journals
  // batch by batch.
  try {
    for (TzkBaseFile* f : diskFiles) {
      auto it = highest.find(f);
      if (it == highest.end()) continue;
      f->PrepareWriteOut(counts[f]);
      f->ReserveForBlocks(it->second);
    }
    // New blocks left out of the journal must be durable before it is: a
    // journal of after images replayed by recovery would otherwise make a
    // block count valid whose blocks never reached the disk.
    for (TzkBaseFile* f : directFiles) f->Flush();
    for (TzkGroup& gr : groups) {
      std::unique_ptr<TzkBaseJournalEngine> journal = gr.Mgr->TakeJournal(t.number_);
      if (!journal) continue;
      list.journals_.push_back(TzkFlushList::TzkJournalEntry{std::move(journal), gr.Mgr, gr.Files, false});
      TzkBaseJournalEngine& j = *list.journals_.back().Journal;
      j.Begin();
      WriteJournalBatches(t, j, gr.Blocks);
      j.End();
    }
  } catch (...) {
    for (auto& e : list.journals_) e.Journal->Discard();
    list.journals_.clear();
    list.ReleaseLocks();
    throw;
  }

  // Phase 3: the commit in cache.
  TzkPadlockGuard g(padlock_);
  statCommits_++;
  ViewsChange();
  LinkSnapshotsAcrossFiles(t);
  WriteStoredCopies(t, list);
  CommitBlocks(t, false);
  CollectFiles(t, list, false);
  EvictLevel(true);
  TrimGhosts();
}

void TzkBufferManager::WriteStoredCopies(TzkBaseTransaction& t, TzkFlushList& list) {
  std::vector<TzkBaseFile*> files;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->storedBlocks_.Empty()) files.push_back(f);
  if (files.empty()) return;
  if (snapshotCount_ > 0) {
    // A snapshot may still need the committed images these blocks replace:
    // the objects come back and keep them as every committed block does.
    for (TzkBaseFile* f : files) {
      for (const auto& [number, slot] : f->storedBlocks_.Entries()) RestoreStoredBlock(*f, number, slot);
    }
    return;
  }
  // The journals are durable: each image goes from the temporary storage
  // to its place in the table, checked by the header format on the way
  // (TzkBaseFile::WriteBlockAt encrypts). Under the padlock, so that no
  // reader meets a block whose table image is newer than the committed
  // state it sees; the write-out syncs the table before the journal ends.
  // A failure leaves the table half written: the journals stay for
  // recovery and the files fail, as with a failed write-out.
  std::vector<uint8_t> image;
  TzkBaseTransactionLevel* outermost = t.CurrentLevel();
  while (outermost->Parent()) outermost = outermost->Parent();
  TzkBaseFile* current = nullptr;
  try {
    for (TzkBaseFile* f : files) {
      current = f;
      const uint32_t size = f->BlockSize();
      image.resize(size);
      TzkBaseFileHeaderAccessFactory* factory = f->HeaderFactory();
      const uint8_t sizeIndex = f->SizeIndex();
      for (const auto& [number, slot] : f->storedBlocks_.Entries()) {
        ReadImage(slot, sizeIndex, image.data());
        if (factory) factory->CheckWriteBlock(image.data(), number);
        f->WriteBlockAt(size, image.data(), static_cast<int64_t>(number) << (12 + sizeIndex));
        f->CountBlockWritten();
        FreeSlot(slot, sizeIndex);
        f->storedBlocks_.Erase(number);
        // Settled here, not with the file's link to the transaction.
        t.changedCount_--;
        forgottenBlocks_--;
        outermost->copyCount_--;
      }
      std::erase(storedFiles_, f);
      f->RaiseViewGeneration();
    }
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    for (auto& e : list.journals_) {
      e.Journal->Keep();
      zkMarkFolderForRecovery(zkFolderOf(e.Journal->FileName()));
    }
    for (auto& e : list.journals_) list.FailFiles(e.Files);
    list.journals_.clear();
    if (current) list.FailFiles({current});
    throw;
  }
}

void TzkBufferManager::WriteJournalBatches(TzkBaseTransaction& t, TzkBaseJournalEngine& journal,
                                           const std::vector<TzkJournalItem>& blocks) {
  const bool wantBefore = journal.NeedsBeforeImages();
  const bool wantAfter = journal.NeedsAfterImages();
  std::vector<TzkJournalItem> work;
  size_t batchBytes = 0;
  {
    TzkPadlockGuard g(padlock_);
    batchBytes = CommitBatchBytes();
    // A block past the committed count has no before image: a journal of
    // before images only has nothing to say about it. (Blocks kept as a
    // slot lie inside the committed count.)
    for (const TzkJournalItem& item : blocks)
      if (wantAfter || (wantBefore && (!item.Block || IsCommittedBlock(*item.Block))))
        work.push_back(item);
  }
  // Images of the batch that are not in memory are copied here: committed
  // images (from the temporary storage or the table file) and after images
  // (from the temporary storage). Each stage is made, uncleared, at the
  // batch's first image that needs it: most images of a short transaction
  // are mapped and go to the journal from the cache.
  TzkStage beforeStage;
  TzkStage afterStage;
  std::vector<TzkJournalBlock> records;
  std::vector<uint8_t> fromFile;
  std::vector<TzkReadOnlyBlock*> pinned;
  auto unpin = [&]() noexcept {
    for (TzkReadOnlyBlock* b : pinned) b->pins_.fetch_sub(1, std::memory_order_acq_rel);
    pinned.clear();
  };
  struct TzkUnpin {
    TzkBufferManager& m;
    decltype(unpin)& f;
    ~TzkUnpin() {
      TzkPadlockGuard g(m.padlock_);
      f();
    }
  } unpinAtEnd{*this, unpin};
  size_t at = 0;
  while (at < work.size()) {
    size_t end = at;
    size_t bytes = 0;
    while (end < work.size()) {
      const size_t size = work[end].File->BlockSize();
      if (end > at && bytes + size > batchBytes) break;
      bytes += size;
      ++end;
    }
    beforeStage.Reset(bytes);
    afterStage.Reset(bytes);
    records.clear();
    fromFile.clear();
    {
      TzkPadlockGuard g(padlock_);
      size_t beforeUsed = 0, afterUsed = 0;
      for (size_t i = at; i < end; ++i) {
        TzkBaseFile& f = *work[i].File;
        const uint32_t size = f.BlockSize();
        if (!work[i].Block) {
          // Kept as a slot: the committed image is the table's, the copy's
          // image is in the temporary storage (read by slot: the slot stays
          // the copy's even if the block's objects came back meanwhile).
          TzkJournalBlock jb{&f, work[i].Number, f.SizeIndex(), nullptr, nullptr};
          if (wantBefore) {
            uint8_t* dst = beforeStage.At(beforeUsed);
            beforeUsed += size;
            jb.Before = dst;
          }
          if (wantAfter) {
            uint8_t* dst = afterStage.At(afterUsed);
            afterUsed += size;
            ReadImage(work[i].Slot, f.SizeIndex(), dst);
            if (TzkBaseFileHeaderAccessFactory* factory = f.HeaderFactory()) factory->CheckWriteBlock(dst, jb.Number);
            jb.After = dst;
          }
          records.push_back(jb);
          fromFile.push_back(wantBefore ? 1 : 0);
          continue;
        }
        TzkReadOnlyBlock& b = *work[i].Block;
        b.pins_.fetch_add(1, std::memory_order_acq_rel);
        pinned.push_back(&b);
        TzkJournalBlock jb{&f, b.number_, f.SizeIndex(), nullptr, nullptr};
        bool readFile = false;
        if (wantBefore && IsCommittedBlock(b)) {
          if (b.zero_) {
            jb.Before = zkZeroImage();
          } else if (b.memory_ && b.memory_->State() == TzkCacheBlock::kMapped) {
            jb.Before = b.memory_->Data();
          } else {
            uint8_t* dst = beforeStage.At(beforeUsed);
            beforeUsed += size;
            if (b.memory_)
              b.memory_->CopyTo(dst);
            else
              readFile = true;
            jb.Before = dst;
          }
        }
        if (wantAfter) {
          TzkCacheBlock& image = *b.newest_->memory_;
          if (image.State() == TzkCacheBlock::kMapped) {
            jb.After = image.Data();
          } else {
            uint8_t* dst = afterStage.At(afterUsed);
            afterUsed += size;
            image.CopyTo(dst);
            if (TzkBaseFileHeaderAccessFactory* factory = f.HeaderFactory()) factory->CheckWriteBlock(dst, b.number_);
            jb.After = dst;
          }
        }
        records.push_back(jb);
        fromFile.push_back(readFile ? 1 : 0);
      }
    }
    // Committed images that are not cached come from the table file, in
    // runs of consecutive blocks. The file's committed state cannot change
    // meanwhile: its write mutex is held by this commit.
    for (size_t r = 0; r < records.size();) {
      if (!fromFile[r]) {
        ++r;
        continue;
      }
      const uint32_t size = records[r].File->BlockSize();
      size_t s = r + 1;
      while (s < records.size() && fromFile[s] && records[s].File == records[r].File &&
             records[s].Number == records[s - 1].Number + 1 && records[s].Before == records[s - 1].Before + size)
        ++s;
      records[r].File->ReadBlocksAt(records[r].Number, static_cast<uint32_t>(s - r),
                                    const_cast<uint8_t*>(records[r].Before));
      r = s;
    }
    for (const TzkJournalBlock& jb : records) journal.WriteBlock(t, jb);
    {
      TzkPadlockGuard g(padlock_);
      unpin();
      KeepWithinBudget();
    }
    at = end;
  }
}

// ---- Batched write-out ----------------------------------------------------------------
//
// Both run under the padlock they take; the early commit of eviction calls
// them with the padlock held already (re-entered by design).

void TzkBufferManager::StageQueuedImages(TzkBaseFile& file, TzkReadOnlyBlock* const* blocks, size_t count,
                                         uint8_t* out) ZK_NO_THREAD_SAFETY_ANALYSIS {
  TzkPadlockGuard g(padlock_);
  const uint32_t size = file.BlockSize();
  TzkBaseFileHeaderAccessFactory* factory = file.HeaderFactory();
  for (size_t i = 0; i < count; ++i) {
    TzkReadOnlyBlock& b = *blocks[i];
    uint8_t* dst = out + i * size;
    if (!b.memory_) {
      std::memset(dst, 0, size);
      continue;
    }
    const bool stored = b.memory_->State() != TzkCacheBlock::kMapped;
    b.memory_->CopyTo(dst);
    // Images checked before the journal was written were in memory then.
    if (stored && factory) factory->CheckWriteBlock(dst, b.number_);
  }
}

void TzkBufferManager::ReleaseWrittenBlocks(TzkReadOnlyBlock* const* blocks, size_t count) noexcept
    ZK_NO_THREAD_SAFETY_ANALYSIS {
  TzkPadlockGuard g(padlock_);
  for (size_t i = 0; i < count; ++i) {
    TzkReadOnlyBlock& b = *blocks[i];
    b.queued_.store(false, std::memory_order_release);
    b.pins_.fetch_sub(1, std::memory_order_acq_rel);
    b.FreeRetiredImages();
    // A committed image that stayed in the temporary storage is on disk
    // now; the table serves it from here on.
    if (b.memory_ && b.memory_->State() != TzkCacheBlock::kMapped && b.pins_.load(std::memory_order_acquire) == 0) {
      FreeMemory(b);
      MaybeDropBlock(b);
    }
  }
  if (!Evicting()) {
    try {
      KeepWithinBudget();
    } catch (...) {
    }
  }
}

// ---- Flush list -----------------------------------------------------------------------

// No room is reserved: most outer commits are in cache only and list no
// file (the list's files grow as the commit collects them).
TzkFlushList::TzkFlushList(TzkBufferManager& manager) : manager_(manager) {}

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
