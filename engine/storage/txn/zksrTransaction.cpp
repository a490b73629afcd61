#include "zksrTransaction.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "zkllUtils.h"
#include "zksrBlockObjects.h"
#include "zksrTableFile.h"

using zkbm::ClearBit;
using zkbm::ListAppend;
using zkbm::ListRemove;
using zkbm::LvNext;
using zkbm::LvPrev;
using zkbm::SetBit;
using zkbm::TestBit;
using zkbm::TxNext;
using zkbm::TxPrev;

namespace {
constexpr TzkErrorCode kErrTransactionCorrupt = 15443;

// Room for one more element before links are made, so that the push_back
// after them cannot fail; grown by doubling (a reserve of size + 1 copied
// the whole vector at every link: a snapshot reading n files, or keeping n
// blocks, paid O(n^2)).
template <typename T>
void ReserveOneMore(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<size_t>(4, v.size() * 2));
}
}  // namespace

// ---- Copies and transaction links -----------------------------------------------------

bool TzkBufferManager::TransactionChangedFile(const TzkBaseTransaction& t, const TzkBaseFile& file) noexcept {
  for (const TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (f == &file) return true;
  return false;
}

bool TzkBaseTransaction::HasChangedFile(const TzkBaseFile& file) const noexcept {
  return TzkBufferManager::TransactionChangedFile(*this, file);
}

void TzkBufferManager::MarkFileChanged(TzkBaseFile& file, TzkBaseTransaction& t) {
  if (file.changingTransaction_ == &t) return;
  zkAssert(file.changingTransaction_ == nullptr, "The file is being changed by another transaction.");
  file.changingTransaction_ = &t;
  file.changedAtLevel_ = t.CurrentLevel();
  ListAppend(t.firstFile_, t.lastFile_, &file, [](TzkBaseFile* f) -> TzkBaseFile*& { return f->prevChanged_; },
             [](TzkBaseFile* f) -> TzkBaseFile*& { return f->nextChanged_; });
  file.transactionBlockCount_ = file.committedBlockCount_;
}

void TzkBufferManager::UnlinkFileFromTransaction(TzkBaseFile& file) noexcept {
  TzkBaseTransaction* t = file.changingTransaction_;
  if (!t) return;
  SettleDirectBlocks(file);
  ListRemove(t->firstFile_, t->lastFile_, &file, [](TzkBaseFile* f) -> TzkBaseFile*& { return f->prevChanged_; },
             [](TzkBaseFile* f) -> TzkBaseFile*& { return f->nextChanged_; });
  file.changingTransaction_ = nullptr;
  file.changedAtLevel_ = nullptr;
  file.transactionBlockCount_ = file.committedBlockCount_;
}

void TzkBufferManager::UnlinkBlockFromTransaction(TzkReadOnlyBlock& b) noexcept {
  TzkBaseTransaction* t = b.transaction_;
  if (!t) return;
  ListRemove(t->firstBlock_, t->lastBlock_, &b, TxPrev, TxNext);
  t->changedCount_--;
  b.transaction_ = nullptr;
}

TzkModifiedBlock& TzkBufferManager::NewCopy(TzkReadOnlyBlock& b, TzkBaseTransactionLevel& level) {
  b.file_.RaiseViewGeneration();
  auto m = std::make_unique<TzkModifiedBlock>(*this, Cache(), b, &level);
  TzkModifiedBlock* newer = b.newest_.get();
  const uint8_t sizeIndex = b.file_.SizeIndex();
  if (newer) {
    m->blank_ = newer->blank_;
    if (!newer->memory_ && newer->inTable_ && !newer->blank_) LoadCopyFromTable(*newer);
    if (newer->memory_) {
      m->memory_ = NewImage(sizeIndex);
      m->memory_->CopyFrom(*newer->memory_);
    }
  } else {
    m->blank_ = b.zero_;
    if (!b.zero_) {
      LoadCommitted(b);
      // The first copy takes the committed memory over, instead of copying
      // it, when nothing in memory needs that image: a restructure target's
      // block (no journal, no other reader), a disk block past the
      // committed end (no other transaction reads it; the journal keeps no
      // before image of it), and any other disk block whose image the file
      // holds as it is: the committed image then leaves memory as eviction
      // would drop it, and a reader of it (another transaction, a rollback)
      // reads it from the file again. Holding both images doubled the
      // memory of every block a transaction changes. Only for images the
      // file holds as they are: not queued for writing, no snapshot keeping
      // them, not pinned. A short transaction's blocks inside the committed
      // count are copied all the same (the first kCopiedCommittedImages it
      // changes): its commit journals their before images from memory,
      // where each image taken over costs a read of the table file (a
      // system call, dearer than the copy), and the memory both images
      // take stays small.
      const bool pastEnd = !b.file_.IsMemoryOnly() && !IsCommittedBlock(b);
      const bool onDisk = !b.file_.IsMemoryOnly() && !b.file_.HasFailed() && snapshotCount_ == 0 &&
                          b.snapshots_.empty() && level.Transaction().changedCount_ >= kCopiedCommittedImages;
      const bool steal = ((b.file_.Flags() & 7) == zkFileFlagRestructure || pastEnd || onDisk) &&
                         b.pins_.load(std::memory_order_acquire) == 0 && !b.queued_.load() &&
                         b.snapshotLinks_.empty() && b.file_.snapshotLinks_.empty();
      if (steal) {
        Unlist(b);
        m->memory_ = std::move(b.memory_);
        m->memory_->ClearMarks();  // the copy's bytes will change
        b.level_ = 0;
      } else {
        m->memory_ = NewImage(sizeIndex);
        m->memory_->CopyFrom(*b.memory_);
      }
    }
  }
  TzkModifiedBlock& ref = *m;
  m->older_ = std::move(b.newest_);
  b.newest_ = std::move(m);
  ListAppend(level.firstCopy_, level.lastCopy_, &ref, LvPrev, LvNext);
  level.copyCount_++;
  if (ref.memory_) Touch(ref, false);
  return ref;
}

std::unique_ptr<TzkCacheBlock> TzkBufferManager::NewImage(uint8_t sizeIndex) {
  if (spareImageCount_ > 0 && spareImages_[spareImageCount_ - 1]->SizeIndex() == sizeIndex) {
    std::unique_ptr<TzkCacheBlock> image = std::move(spareImages_[--spareImageCount_]);
    image->Revive();
    return image;
  }
  return std::make_unique<TzkCacheBlock>(Cache(), sizeIndex);
}

void TzkBufferManager::DiscardImage(std::unique_ptr<TzkCacheBlock> image) noexcept {
  if (!image || spareImageCount_ == kSpareImages || image->State() != TzkCacheBlock::kMapped || !image->Data())
    return;
  image->Suspend();
  spareImages_[spareImageCount_++] = std::move(image);
}

void TzkBufferManager::FreeNewestCopy(TzkReadOnlyBlock& b) noexcept {
  std::unique_ptr<TzkModifiedBlock> m = std::move(b.newest_);
  if (!m) return;
  b.file_.RaiseViewGeneration();
  DropCopyUndos(*m);
  if (m->logged_) ForgetLoggedCopy(*m);
  if (TzkBaseTransactionLevel* level = m->txLevel_) {
    ListRemove(level->firstCopy_, level->lastCopy_, m.get(), LvPrev, LvNext);
    level->copyCount_--;
  }
  b.newest_ = std::move(m->older_);
}

// ---- Before images of nested levels -----------------------------------------------------

namespace {
void RemoveFromLevel(TzkLevelUndo& undo, std::vector<std::unique_ptr<TzkLevelUndo>>& undos) noexcept {
  // The newest images are at the end: a level's own image is found there
  // first (only a copy freed under a level searches further).
  for (auto it = undos.rbegin(); it != undos.rend(); ++it)
    if (it->get() == &undo) {
      std::unique_ptr<TzkLevelUndo> owned = std::move(*it);
      undos.erase(std::next(it).base());
      owned.release();  // the caller owns it now
      return;
    }
}
}  // namespace

inline std::unique_ptr<uint8_t[]> TzkBufferManager::TakeUndoImage(uint8_t sizeIndex) {
  std::vector<std::unique_ptr<uint8_t[]>>& pool = undoPool_[sizeIndex];
  if (pool.empty()) return std::make_unique_for_overwrite<uint8_t[]>(zkBlockSizeOf(sizeIndex));
  std::unique_ptr<uint8_t[]> image = std::move(pool.back());
  pool.pop_back();
  return image;
}

inline void TzkBufferManager::GiveUndoImage(uint8_t sizeIndex, std::unique_ptr<uint8_t[]> image) noexcept {
  if (!image) return;
  std::vector<std::unique_ptr<uint8_t[]>>& pool = undoPool_[sizeIndex];
  if (pool.size() >= kUndoPoolDepth) return;
  try {
    pool.push_back(std::move(image));
  } catch (...) {  // the memory goes with the image
  }
}

std::unique_ptr<TzkLevelUndo> TzkBufferManager::TakeUndoRecord() {
  // A record from the pool holds no image (DropUndo took it); the caller
  // sets every field.
  if (undoRecordPool_.empty()) return std::make_unique<TzkLevelUndo>();
  std::unique_ptr<TzkLevelUndo> undo = std::move(undoRecordPool_.back());
  undoRecordPool_.pop_back();
  return undo;
}

bool TzkBufferManager::SaveUndo(TzkModifiedBlock& m, TzkBaseTransactionLevel& level) {
  TzkReadOnlyBlock& b = m.block_;
  const uint8_t sizeIndex = b.file_.SizeIndex();
  const uint32_t size = zkBlockSizeOf(sizeIndex);
  if (level.KeptBytes() + size > TzkLevelUndo::kMaxBytes) return false;
  if (!m.memory_ && m.inTable_ && !m.blank_) LoadCopyFromTable(m);
  std::unique_ptr<TzkLevelUndo> undo = TakeUndoRecord();
  if (m.memory_) {
    undo->image_ = TakeUndoImage(sizeIndex);
    m.memory_->CopyTo(undo->image_.get());
    // Each level checks its image once, as it checked a copy of its own.
    m.memory_->ClearMarks();
  }
  if (level.undos_.size() == level.undos_.capacity()) level.undos_.reserve(std::max<size_t>(8, level.undos_.size() * 2));
  b.file_.RaiseViewGeneration();
  undo->copy_ = &m;
  undo->level_ = &level;
  undo->size_ = size;
  undo->blank_ = m.blank_;
  undo->inTable_ = m.inTable_;
  // The table's image is replaced by what this level writes (a rollback
  // gives the flag back with the image).
  m.inTable_ = false;
  undo->older_ = m.undo_;
  m.undo_ = undo.get();
  level.undoBytes_ += size;
  level.undos_.push_back(std::move(undo));
  statLevelUndos_++;
  return true;
}

void TzkBufferManager::ReplayLevelLog(TzkBaseTransactionLevel& level) noexcept {
  std::vector<TzkLoggedRange>& log = level.log_;
  for (size_t i = log.size(); i-- > 0;) {
    const TzkLoggedRange& entry = log[i];
    TzkModifiedBlock* m = entry.copy;
    if (!m) continue;
    m->logged_--;
    TzkReadOnlyBlock& b = m->block_;
    b.file_.RaiseViewGeneration();
    try {
      if (!m->memory_) {
        // Logged copies keep an image (eviction moves it to the temporary
        // storage at most); a blank one would read as zeros.
        m->memory_ = std::make_unique<TzkCacheBlock>(Cache(), b.file_.SizeIndex());
        std::memset(m->memory_->Map(), 0, m->memory_->Size());
      }
      std::memcpy(m->memory_->Map() + entry.offset, level.logBytes_.get() + entry.at, entry.length);
      m->memory_->ClearMarks();
      Touch(*m, false);
    } catch (...) {
      // No memory to put the bytes back: the transaction can only be rolled
      // back whole.
      if (TzkBaseTransaction* t = b.transaction_) t->MarkFailed();
    }
    TzkBaseTransaction* t = b.transaction_;
    if (b.number_ == 0 && t && b.file_.changingTransaction_ == t && !t->IsSnapshot()) {
      try {
        ReadBlockCountFrom(b.file_, b, false);
      } catch (...) {
        b.file_.transactionBlockCount_ = b.file_.committedBlockCount_;
      }
    }
  }
  log.clear();
  level.logUsed_ = 0;
}

void TzkBufferManager::CommitLevelLog(TzkBaseTransactionLevel& level, TzkBaseTransactionLevel& parent) noexcept {
  std::vector<TzkLoggedRange>& log = level.log_;
  std::vector<TzkLoggedRange>& into = parent.log_;
  for (const TzkLoggedRange& entry : log) {
    TzkModifiedBlock* m = entry.copy;
    if (!m) continue;
    m->logged_--;
    // The parent's own copy, or one it keeps an older whole image of: the
    // parent's rollback gives those back without this entry.
    if (m->txLevel_ == &parent || (m->undo_ && m->undo_->level_ == &parent)) continue;
    try {
      if (into.size() == into.capacity()) into.reserve(std::max<size_t>(16, into.size() * 2));
      if (parent.logRoom_ - parent.logUsed_ < entry.length) parent.LogRoom(entry.length);
      std::memcpy(parent.logBytes_.get() + parent.logUsed_, level.logBytes_.get() + entry.at, entry.length);
      into.push_back({m, entry.offset, entry.length, parent.logUsed_});
      parent.logUsed_ += entry.length;
      m->logged_++;
    } catch (...) {
      // The entry cannot move: the parent can then only roll back whole.
      level.transaction_.MarkFailed();
    }
  }
  log.clear();
  level.logUsed_ = 0;
}

void TzkBufferManager::DropLevelLog(TzkBaseTransactionLevel& level) noexcept {
  for (const TzkLoggedRange& entry : level.log_)
    if (entry.copy) entry.copy->logged_--;
  level.log_.clear();
  level.logUsed_ = 0;
}

void TzkBufferManager::ForgetLoggedCopy(TzkModifiedBlock& m) noexcept {
  TzkBaseTransaction* t = m.block_.transaction_;
  for (TzkBaseTransactionLevel* l = t ? t->currentLevel_.get() : nullptr; l && m.logged_ > 0; l = l->parent_)
    for (TzkLoggedRange& entry : l->log_)
      if (entry.copy == &m) {
        entry.copy = nullptr;
        m.logged_--;
      }
  zkAssertReport(m.logged_ == 0, "A copy was freed with range log entries of another transaction");
  m.logged_ = 0;
}

void TzkBufferManager::DropUndo(TzkLevelUndo& undo) noexcept {
  TzkModifiedBlock& m = *undo.copy_;
  zkAssertReport(m.undo_ == &undo, "A before image below a newer one");
  for (TzkLevelUndo** p = &m.undo_; *p; p = &(*p)->older_)
    if (*p == &undo) {
      *p = undo.older_;
      break;
    }
  TzkBaseTransactionLevel& level = *undo.level_;
  level.undoBytes_ -= undo.size_;
  RemoveFromLevel(undo, level.undos_);
  std::unique_ptr<TzkLevelUndo> owned(&undo);
  GiveUndoImage(m.block_.file_.SizeIndex(), std::move(owned->image_));
  if (undoRecordPool_.size() < kUndoRecordPoolDepth) {
    try {
      owned->copy_ = nullptr;
      owned->level_ = nullptr;
      owned->older_ = nullptr;
      undoRecordPool_.push_back(std::move(owned));
    } catch (...) {  // the record is freed instead
    }
  }
}

void TzkBufferManager::RestoreUndo(TzkLevelUndo& undo) noexcept {
  TzkModifiedBlock& m = *undo.copy_;
  TzkReadOnlyBlock& b = m.block_;
  b.file_.RaiseViewGeneration();
  if (undo.image_) {
    try {
      if (!m.memory_) {
        m.memory_ = std::make_unique<TzkCacheBlock>(Cache(), b.file_.SizeIndex());
      }
      std::memcpy(m.memory_->Map(), undo.image_.get(), undo.size_);
      m.memory_->ClearMarks();
      Touch(m, false);
    } catch (...) {
      // No memory to put the image back: the level's changes cannot be
      // taken back, so the transaction can only be rolled back whole.
      if (TzkBaseTransaction* t = b.transaction_) t->MarkFailed();
    }
  } else if (m.memory_) {
    // The copy had no image (blank): it reads as zeros again.
    if (b.pins_.load(std::memory_order_acquire) == 0) {
      Unlist(m);
      m.memory_.reset();
      m.level_ = 0;
    } else {
      try {
        std::memset(m.memory_->Map(), 0, undo.size_);
        m.memory_->ClearMarks();
      } catch (...) {
        if (TzkBaseTransaction* t = b.transaction_) t->MarkFailed();
      }
    }
  }
  m.blank_ = undo.blank_;
  m.inTable_ = undo.inTable_;
  TzkBaseTransaction* t = b.transaction_;
  DropUndo(undo);
  if (b.number_ == 0 && t && b.file_.changingTransaction_ == t && !t->IsSnapshot()) {
    try {
      ReadBlockCountFrom(b.file_, b, false);
    } catch (...) {
      b.file_.transactionBlockCount_ = b.file_.committedBlockCount_;
    }
  }
}

void TzkBufferManager::CommitLevelUndos(TzkBaseTransactionLevel& level, TzkBaseTransactionLevel& parent) noexcept {
  bool room = true;
  try {
    parent.undos_.reserve(parent.undos_.size() + level.undos_.size());
  } catch (...) {
    // The images cannot move: the parent can then only roll back whole.
    room = false;
    level.transaction_.MarkFailed();
  }
  // Newest first (a copy has at most one image of this level, so the order
  // in the parent's list does not matter).
  while (!level.undos_.empty()) {
    TzkLevelUndo& undo = *level.undos_.back();
    const TzkModifiedBlock& m = *undo.copy_;
    const bool parentHasImage = m.txLevel_ == &parent || (undo.older_ && undo.older_->level_ == &parent);
    if (parentHasImage || !room) {
      DropUndo(undo);
      continue;
    }
    std::unique_ptr<TzkLevelUndo> owned = std::move(level.undos_.back());
    level.undos_.pop_back();
    level.undoBytes_ -= undo.size_;
    undo.level_ = &parent;
    parent.undoBytes_ += undo.size_;
    parent.undos_.push_back(std::move(owned));  // reserved above
  }
}

void TzkBufferManager::RestoreLevelUndos(TzkBaseTransactionLevel& level) noexcept {
  // Whole images first: every entry of a copy in the log is older than the
  // level's whole image of it.
  while (!level.undos_.empty()) RestoreUndo(*level.undos_.back());
  if (!level.log_.empty()) ReplayLevelLog(level);
}

void TzkBufferManager::DropCopyUndos(TzkModifiedBlock& m) noexcept {
  while (TzkLevelUndo* undo = m.undo_) DropUndo(*undo);
}

void TzkBufferManager::BeginModify(TzkReadOnlyBlock& b, TzkBaseTransaction& t, bool overwritten) {
  b.file_.CheckNotFailed();
  // A parked view would keep the committed image of a disk block from
  // going to the copy (a memory-only file's never goes: a statement's
  // result table is written after its snapshot ended).
  if (!b.newest_ && !b.file_.IsMemoryOnly()) EndIdleViews();
  TzkBaseTransactionLevel& level = *t.CurrentLevel();
  if (b.newest_) {
    zkAssert(b.transaction_ == &t, "The block is being changed by another transaction.");
    TzkModifiedBlock& newest = *b.newest_;
    if (newest.txLevel_ != &level && newest.txLevel_->GetDepth() < level.GetDepth()) {
      // An older level's copy: changed in place under this level's before
      // image (kept once per level), or copied again past the images' limit.
      // A whole image after logged ranges is newer than them: the rollback
      // writes it back first, then the ranges.
      if (newest.undo_ && newest.undo_->level_ == &level) return;
      if (!SaveUndo(newest, level)) NewCopy(b, level);
    }
    return;
  }
  zkAssert(b.transaction_ == nullptr, "The block is being changed by another transaction.");
  MarkFileChanged(b.file_, t);
  TzkModifiedBlock& m = NewCopy(b, level);
  b.transaction_ = &t;
  ListAppend(t.firstBlock_, t.lastBlock_, &b, TxPrev, TxNext);
  t.changedCount_++;
  if (!m.memory_) {
    m.memory_ = std::make_unique<TzkCacheBlock>(Cache(), b.file_.SizeIndex());
    if (!overwritten) std::memset(m.memory_->Data(), 0, m.memory_->Size());
    Touch(m, false);
  }
  m.blank_ = false;
  zkStoreLE64(m.memory_->Map() + 8, static_cast<uint64_t>(t.number_));
}

// ---- Levels and transactions ----------------------------------------------------------

TzkBaseTransactionLevel::TzkBaseTransactionLevel(TzkBaseTransaction& transaction, TzkBaseTransactionLevel* parent)
    : transaction_(transaction),
      parent_(parent),
      levelNumber_(parent ? parent->levelNumber_ + 1 : 0),
      serial_(++transaction.levelSerials_) {}

TzkBaseTransactionLevel::~TzkBaseTransactionLevel() {
  zkAssertReport(firstCopy_ == nullptr, "A transaction level was freed with block copies");
  zkAssertReport(undos_.empty(), "A transaction level was freed with before images");
  zkAssertReport(log_.empty(), "A transaction level was freed with a range log");
  // What is left is taken off its copies' stacks (their manager's padlock
  // is not held here: only a broken contract gets here).
  for (const std::unique_ptr<TzkLevelUndo>& undo : undos_)
    for (TzkLevelUndo** p = &undo->copy_->undo_; *p; p = &(*p)->older_)
      if (*p == undo.get()) {
        *p = undo->older_;
        break;
      }
}

void TzkBaseTransactionLevel::Rejoin(TzkBaseTransactionLevel& parent) noexcept {
  parent_ = &parent;
  child_ = nullptr;
  levelNumber_ = parent.levelNumber_ + 1;
  firstCopy_ = lastCopy_ = nullptr;
  copyCount_ = 0;
  undos_.clear();
  log_.clear();
  logUsed_ = 0;
  // The room a large statement's log took is not kept for every next one.
  if (logRoom_ > kKeptLogRoom) {
    logBytes_.reset();
    logRoom_ = 0;
  }
  if (log_.capacity() > kKeptLogRoom / sizeof(TzkLoggedRange)) std::vector<TzkLoggedRange>().swap(log_);
  undoBytes_ = 0;
  serial_ = ++transaction_.levelSerials_;
  lockCount_ = 0;
  state_ = 0;
  nestingCount_ = 0;
}

void TzkBaseTransactionLevel::LogRoom(uint32_t bytes) {
  const uint64_t room = std::max<uint64_t>(512, (uint64_t{logUsed_} + bytes) * 2);
  zkAssert(room <= UINT32_MAX, "A range log too large");
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(room);
  if (logUsed_) std::memcpy(grown.get(), logBytes_.get(), logUsed_);
  logBytes_ = std::move(grown);
  logRoom_ = static_cast<uint32_t>(room);
}

void TzkBaseTransactionLevel::MarkCorrupted() noexcept {
  for (TzkBaseTransactionLevel* l = this; l; l = l->child_) l->state_ |= zkLevelCorrupted;
}

void TzkBaseTransactionLevel::MarkDeadlocked() noexcept {
  for (TzkBaseTransactionLevel* l = this; l; l = l->child_) l->state_ |= zkLevelDeadlocked;
}

bool TzkBaseTransactionLevel::LeaveNesting() noexcept {
  if (nestingCount_ > 0) {
    nestingCount_--;
    return false;
  }
  return true;
}

TzkReadView::TzkReadView() = default;
TzkReadView::~TzkReadView() = default;

TzkBaseTransaction::TzkBaseTransaction(TzkBufferManager& manager, bool snapshot, TzkObject* owningSession,
                                       TzkReadView* keptView)
    : manager_(manager), owningSession_(owningSession) {
  if (snapshot) {
    if (keptView) {
      manager_.ArmView(*keptView);
      view_ = keptView;
    } else {
      ownView_ = std::make_unique<TzkReadView>();
      manager_.RegisterSnapshot(*ownView_);
      view_ = ownView_.get();
    }
  }
  number_ = manager_.NextTransactionNumber();
}

TzkBaseTransaction::~TzkBaseTransaction() {
  EndLevelWatches();
  for (TzkCommitPreparer* p : std::exchange(preparers_, {})) p->Forget(*this);
  // A kept view that still stands is parked without the padlock when the
  // transaction left nothing behind.
  const bool parked = view_ && !ownView_ && !firstBlock_ && !firstFile_ && manager_.ParkView(*view_);
  if (!parked) {
    TzkPadlockGuard g(manager_.padlock_);
    if (firstBlock_ || firstFile_) manager_.ThrowAwayTransaction(*this);
    if (view_) manager_.EndView(*view_);
  }
  // Levels go from the newest to the oldest.
  while (currentLevel_) {
    std::unique_ptr<TzkBaseTransactionLevel> parent = std::move(currentLevel_->ownedParent_);
    currentLevel_ = std::move(parent);
  }
}

void TzkBaseTransaction::AddCommitPreparer(TzkCommitPreparer& preparer) {
  if (std::find(preparers_.begin(), preparers_.end(), &preparer) == preparers_.end()) preparers_.push_back(&preparer);
}

void TzkBaseTransaction::RemoveCommitPreparer(TzkCommitPreparer& preparer) noexcept {
  std::erase(preparers_, &preparer);
}

void TzkBaseTransaction::PrepareCommit() {
  while (!preparers_.empty()) {
    TzkCommitPreparer* p = preparers_.front();
    preparers_.erase(preparers_.begin());
    p->PrepareCommit(*this);
  }
}

void TzkBaseTransaction::AddLevelWatcher(TzkLevelWatcher& watcher) noexcept {
  watcher.nextWatcher_ = watchers_;
  watchers_ = &watcher;
}

void TzkBaseTransaction::RemoveLevelWatcher(TzkLevelWatcher& watcher) noexcept {
  for (TzkLevelWatcher** p = &watchers_; *p; p = &(*p)->nextWatcher_) {
    if (*p == &watcher) {
      *p = watcher.nextWatcher_;
      watcher.nextWatcher_ = nullptr;
      return;
    }
  }
}

void TzkBaseTransaction::EndLevelWatches(bool carry) noexcept {
  levelChanges_++;
  // A carried change leaves every watcher registered: what they pinned
  // stays in place, and their next use finds the change by LevelChanges.
  if (carry) return;
  // Taken off first: a watcher may register again in its call.
  TzkLevelWatcher* list = std::exchange(watchers_, nullptr);
  while (TzkLevelWatcher* w = list) {
    list = w->nextWatcher_;
    w->nextWatcher_ = nullptr;
    w->LevelEnds(*this);
  }
}

std::unique_ptr<TzkBaseTransactionLevel> TzkBaseTransaction::NewLevel(TzkBaseTransactionLevel* parent) {
  return std::make_unique<TzkBaseTransactionLevel>(*this, parent);
}

TzkBaseTransactionLevel* TzkBaseTransaction::CurrentLevel() {
  if (!currentLevel_) currentLevel_ = NewLevel(nullptr);
  return currentLevel_.get();
}

TzkBaseTransactionLevel* TzkBaseTransaction::StartLevel() {
  TzkBaseTransactionLevel* current = CurrentLevel();
  if (current->state_ & zkLevelFrozen) {
    // The level stays current (only its nesting is counted).
    current->nestingCount_++;
    return current;
  }
  EndLevelWatches(true);
  std::unique_ptr<TzkBaseTransactionLevel> level;
  if (spareLevel_) {
    level = std::move(spareLevel_);
    level->Rejoin(*current);
  } else {
    level = NewLevel(current);
  }
  level->ownedParent_ = std::move(currentLevel_);
  current->child_ = level.get();
  currentLevel_ = std::move(level);
  return currentLevel_.get();
}

bool TzkBaseTransaction::EndLevel() {
  // A nested level with nothing left to discard (committed, rolled back,
  // or unchanged) ends without changing an image: pins may stay. Discarding
  // tells the watchers again, without carry.
  EndLevelWatches(currentLevel_ && currentLevel_->GetDepth() > 0);
  TzkBaseTransactionLevel* current = currentLevel_.get();
  if (!current) return false;
  if (current->firstCopy_ || !current->undos_.empty() || !current->log_.empty()) manager_.DiscardLevel(*current);
  std::unique_ptr<TzkBaseTransactionLevel> parent = std::move(current->ownedParent_);
  if (parent) parent->child_ = nullptr;
  std::unique_ptr<TzkBaseTransactionLevel> ended = std::exchange(currentLevel_, std::move(parent));
  // A nested level that holds nothing any more serves the next one.
  if (currentLevel_ && !spareLevel_ && ended->HoldsNothing()) spareLevel_ = std::move(ended);
  return currentLevel_ != nullptr;
}

bool TzkBaseTransaction::IsNested() const noexcept { return currentLevel_ && currentLevel_->GetDepth() > 0; }

bool TzkBaseTransaction::IsLevelInUse() const noexcept {
  return currentLevel_ && currentLevel_->lockCount_ > 0 && currentLevel_->nestingCount_ == 0;
}

void TzkBaseTransaction::IncLockCount() { CurrentLevel()->lockCount_++; }

void TzkBaseTransaction::DecLockCount() {
  TzkBaseTransactionLevel* l = currentLevel_.get();
  zkAssert(l && l->lockCount_ > 0, "Lock count of the transaction level is not positive");
  l->lockCount_--;
}

TzkErrorCode TzkBaseTransaction::GetStatus() const noexcept {
  const TzkBaseTransactionLevel* l = currentLevel_.get();
  if (l && (l->state_ & zkLevelDeadlocked)) return zkErrDeadlock;
  if (failed_ || (l && (l->state_ & zkLevelCorrupted))) return kErrTransactionCorrupt;
  return 0;
}

void TzkBaseTransaction::MarkCorrupted() { CurrentLevel()->MarkCorrupted(); }

void TzkBaseTransaction::FreezeNesting() { CurrentLevel()->state_ |= zkLevelFrozen; }

// ---- Transaction numbers and snapshots ------------------------------------------------

namespace {
// The transaction counter of the process (see NextTransactionNumber).
std::atomic<int64_t> gTransactionCounter{0};
// Levels thrown away in the process (see RevertCount).
std::atomic<uint64_t> gRevertCounter{0};
}  // namespace

uint64_t TzkBufferManager::RevertCount() noexcept { return gRevertCounter.load(std::memory_order_acquire); }

int64_t TzkBufferManager::NextTransactionNumber() noexcept { return gTransactionCounter.fetch_add(1) + 1; }

int64_t TzkBufferManager::GetTransactionNumber() noexcept { return gTransactionCounter.load(); }

void TzkBufferManager::ResetTransactionNumberForTesting() noexcept { gTransactionCounter.store(0); }

void TzkBufferManager::RaiseTransactionNumber(int64_t value) noexcept {
  int64_t current = gTransactionCounter.load();
  while (value > current && !gTransactionCounter.compare_exchange_weak(current, value)) {
  }
}

void TzkBufferManager::RegisterSnapshot(TzkReadView& t) {
  TzkPadlockGuard g(padlock_);
  int32_t id = -1;
  for (size_t byte = 0; byte < snapshotBits_.size() && id < 0; ++byte)
    if (snapshotBits_[byte] != 0xFF) id = static_cast<int32_t>(byte * 8 + std::countr_one(snapshotBits_[byte]));
  if (id < 0) id = static_cast<int32_t>(snapshotBits_.size() * 8);
  if (snapshotTable_.size() <= static_cast<size_t>(id)) snapshotTable_.resize(static_cast<size_t>(id) + 1, nullptr);
  zkAssert(snapshotTable_[static_cast<size_t>(id)] == nullptr, "Snapshot id in use");
  SetBit(snapshotBits_, id);
  snapshotTable_[static_cast<size_t>(id)] = &t;
  snapshotCount_++;
  t.id_ = id;
  t.epoch_ = snapshotEpoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  t.serial_ = viewSerial_.load(std::memory_order_seq_cst);
  t.state_.store(TzkReadView::kActive, std::memory_order_release);
}

void TzkBufferManager::UnregisterSnapshot(TzkReadView& t) noexcept {
  const int32_t id = t.id_;
  if (id < 0 || static_cast<size_t>(id) >= snapshotTable_.size() || snapshotTable_[static_cast<size_t>(id)] != &t)
    return;
  snapshotTable_[static_cast<size_t>(id)] = nullptr;
  snapshotCount_--;
  ClearBit(snapshotBits_, id);
  while (!snapshotTable_.empty() && snapshotTable_.back() == nullptr) snapshotTable_.pop_back();
}

void TzkBufferManager::ArmView(TzkReadView& view) {
  uint8_t idle = TzkReadView::kIdle;
  if (view.state_.compare_exchange_strong(idle, TzkReadView::kActive, std::memory_order_acq_rel)) {
    idleViews_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // Ended meanwhile (or never registered): its ender let go of it under
  // the padlock, which the registration takes.
  zkAssert(idle == TzkReadView::kUnregistered, "A kept view armed twice");
  RegisterSnapshot(view);
}

bool TzkBufferManager::ParkView(TzkReadView& view) noexcept {
  // Counted first, so that an ender that sees kIdle finds the count raised.
  idleViews_.fetch_add(1, std::memory_order_seq_cst);
  view.state_.store(TzkReadView::kIdle, std::memory_order_seq_cst);
  if (viewSerial_.load(std::memory_order_seq_cst) == view.serial_) return true;
  // Committed images changed since the registration: the view is stale.
  uint8_t idle = TzkReadView::kIdle;
  if (view.state_.compare_exchange_strong(idle, TzkReadView::kActive, std::memory_order_acq_rel)) {
    idleViews_.fetch_sub(1, std::memory_order_acq_rel);
    return false;  // the caller ends it
  }
  return true;  // a concurrent ViewsChange ended it already
}

void TzkBufferManager::EndView(TzkReadView& view) noexcept {
  if (view.state_.load(std::memory_order_acquire) == TzkReadView::kUnregistered) return;
  FreeSnapshotLinks(view);
  UnregisterSnapshot(view);
  view.id_ = -1;
  view.state_.store(TzkReadView::kUnregistered, std::memory_order_release);
}

void TzkBufferManager::EndIdleViews() noexcept {
  if (idleViews_.load(std::memory_order_seq_cst) == 0) return;
  for (size_t i = 0; i < snapshotTable_.size(); ++i) {
    TzkReadView* view = snapshotTable_[i];
    if (!view) continue;
    uint8_t idle = TzkReadView::kIdle;
    // Taken out of kIdle before its links go: an owner re-arming it now
    // finds kUnregistered and registers anew, under the padlock held here.
    if (!view->state_.compare_exchange_strong(idle, TzkReadView::kUnregistered, std::memory_order_acq_rel)) continue;
    idleViews_.fetch_sub(1, std::memory_order_acq_rel);
    FreeSnapshotLinks(*view);
    UnregisterSnapshot(*view);  // may shorten the table from its end
    view->id_ = -1;
  }
}

void TzkBufferManager::ViewsChange() noexcept {
  viewSerial_.fetch_add(1, std::memory_order_seq_cst);
  EndIdleViews();
}

void TzkBufferManager::ReleaseView(TzkReadView& view) noexcept {
  TzkPadlockGuard g(padlock_);
  uint8_t idle = TzkReadView::kIdle;
  if (view.state_.compare_exchange_strong(idle, TzkReadView::kActive, std::memory_order_acq_rel))
    idleViews_.fetch_sub(1, std::memory_order_acq_rel);
  // kActive now only if it was parked (the owner's own move): ended here.
  EndView(view);
}

TzkFileSnapShotLink& TzkBufferManager::AddFileSnapshotLink(TzkBaseFile& file, TzkReadView& snapshot) {
  const auto id = static_cast<uint32_t>(snapshot.id_);
  if (file.snapshotSlotCount_ <= id) {
    // Grown under the padlock only (no shared holder indexes the array
    // meanwhile); room for the ids in use now and some more, so that later
    // snapshots link on the shared side.
    const uint32_t count = std::max<uint32_t>({id + 1, 16, file.snapshotSlotCount_ * 2});
    auto slots = std::make_unique<std::atomic<TzkFileSnapShotLink*>[]>(count);
    for (uint32_t i = 0; i < count; ++i)
      slots[i].store(i < file.snapshotSlotCount_ ? file.snapshotSlots_[i].load(std::memory_order_relaxed) : nullptr,
                     std::memory_order_relaxed);
    file.snapshotSlots_ = std::move(slots);
    file.snapshotSlotCount_ = count;
  }
  return MakeFileSnapshotLink(file, snapshot);
}

bool TzkBufferManager::LinkFileShared(TzkBaseFile& file, TzkReadView& snapshot) {
  // On the padlock's shared side nothing that reads the file's links under
  // the padlock runs (commits, rollbacks, eviction hold it); other shared
  // holders read only their own snapshot's slot, and the ones linking
  // themselves to files meanwhile take turns under the link mutex. The
  // slot array keeps its size here; a snapshot whose id lies past it takes
  // the padlock's path, which grows it.
  if (static_cast<uint32_t>(snapshot.id_) >= file.snapshotSlotCount_) return false;
  TzkMutexGuard g(fileLinkMutex_);
  MakeFileSnapshotLink(file, snapshot);
  return true;
}

TzkFileSnapShotLink& TzkBufferManager::MakeFileSnapshotLink(TzkBaseFile& file, TzkReadView& snapshot) {
  // Every allocation before the first change: a failure leaves no half link.
  ReserveOneMore(file.snapshotLinks_);
  ReserveOneMore(snapshot.fileLinks_);
  std::unique_ptr<TzkFileSnapShotLink> link;
  if (spareFileLinkCount_ > 0) {
    link = std::move(spareFileLinks_[--spareFileLinkCount_]);
    *link = TzkFileSnapShotLink{};
  } else {
    link = std::make_unique<TzkFileSnapShotLink>();
  }
  const int32_t id = snapshot.id_;
  SetBit(file.snapshotBits_, id);  // the last that may fail (growing the bits)
  file.snapshotCounter_++;
  link->file_ = &file;
  link->counter_ = file.snapshotCounter_;
  link->committedCount_ = file.committedBlockCount_;
  link->snapshot_ = &snapshot;
  link->id_ = id;
  file.snapshotSlots_[static_cast<uint32_t>(id)].store(link.get(), std::memory_order_release);
  file.snapshotLinks_.push_back(link.get());
  TzkFileSnapShotLink& ref = *link;
  snapshot.fileLinks_.push_back(std::move(link));
  return ref;
}

void TzkBufferManager::RemoveFileSnapshotLink(TzkFileSnapShotLink& link) noexcept {
  TzkBaseFile& file = *link.file_;
  file.snapshotCounter_++;
  ClearBit(file.snapshotBits_, link.id_);
  if (static_cast<uint32_t>(link.id_) < file.snapshotSlotCount_)
    file.snapshotSlots_[static_cast<uint32_t>(link.id_)].store(nullptr, std::memory_order_release);
  std::erase(file.snapshotLinks_, &link);
}

void TzkBufferManager::RemoveBlockSnapshotLink(TzkBlockSnapShotLink& link) noexcept {
  TzkReadOnlyBlock& b = *link.block_;
  std::erase(b.snapshotLinks_, &link);
  TzkBlockSnapShot* image = link.image_;
  if (--image->refs_ == 0) std::erase_if(b.snapshots_, [&](const auto& p) { return p.get() == image; });
}

void TzkBufferManager::FreeSnapshotLinks(TzkReadView& t) noexcept {
  for (auto& link : t.blockLinks_) {
    TzkReadOnlyBlock* b = link->block_;
    RemoveBlockSnapshotLink(*link);
    MaybeDropBlock(*b);
  }
  t.blockLinks_.clear();
  for (auto& link : t.fileLinks_) {
    RemoveFileSnapshotLink(*link);
    if (spareFileLinkCount_ < kSpareFileLinks) spareFileLinks_[spareFileLinkCount_++] = std::move(link);
  }
  t.fileLinks_.clear();
}

void TzkBufferManager::KeepSnapshotImages(TzkReadOnlyBlock& b) {
  TzkBaseFile& f = b.file_;
  if (b.snapshotCounter_ >= f.snapshotCounter_) return;
  TzkBlockSnapShot* kept = nullptr;
  for (auto it = f.snapshotLinks_.rbegin(); it != f.snapshotLinks_.rend() && (*it)->counter_ > b.snapshotCounter_;
       ++it) {
    TzkFileSnapShotLink* fl = *it;
    TzkReadView* snap = fl->snapshot_;
    if (b.number_ >= static_cast<uint32_t>(std::max(fl->committedCount_, 0))) continue;  // not in its view
    bool has = false;
    for (TzkBlockSnapShotLink* bl : b.snapshotLinks_)
      if (bl->snapshot_ == snap) has = true;
    if (has) continue;
    if (!kept) {
      f.RaiseViewGeneration();
      auto image = std::make_unique<TzkBlockSnapShot>(*this, Cache(), b);
      if (!b.memory_) LoadCommitted(b);
      if (b.memory_ && b.pins_.load(std::memory_order_acquire) == 0) {
        Unlist(b);
        image->memory_ = std::move(b.memory_);
        image->memory_->ClearMarks();
        b.level_ = 0;
      } else if (b.memory_) {
        image->memory_ = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
        image->memory_->CopyFrom(*b.memory_);
      }
      kept = image.get();
      b.snapshots_.push_back(std::move(image));
      if (kept->memory_) Touch(*kept, false);
    }
    auto link = std::make_unique<TzkBlockSnapShotLink>();
    link->image_ = kept;
    link->block_ = &b;
    link->snapshot_ = snap;
    link->id_ = snap->id_;
    ReserveOneMore(snap->blockLinks_);
    b.snapshotLinks_.push_back(link.get());
    kept->refs_++;
    snap->blockLinks_.push_back(std::move(link));
  }
  b.snapshotCounter_ = f.snapshotCounter_;
}

// A commit that changes several files: every snapshot linked to one of
// them is linked to all, so that it keeps seeing them as of one moment.
void TzkBufferManager::LinkSnapshotsAcrossFiles(TzkBaseTransaction& t) {
  if (snapshotCount_ == 0 || !t.firstFile_ || !t.firstFile_->nextChanged_) return;
  std::vector<uint8_t> all;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    for (size_t i = 0; i < f->snapshotBits_.size(); ++i) {
      if (all.size() <= i) all.resize(i + 1, 0);
      all[i] |= f->snapshotBits_[i];
    }
  for (int32_t id = 0; id < static_cast<int32_t>(all.size() * 8); ++id)
    if (TestBit(all, id))
      for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
        if (!TestBit(f->snapshotBits_, id)) AddFileSnapshotLink(*f, *snapshotTable_[static_cast<size_t>(id)]);
}

void TzkBufferManager::ReadBlockCountFrom(TzkBaseFile& file, TzkReadOnlyBlock& block0, bool committed) {
  TzkBaseFileHeaderAccessFactory* factory = file.HeaderFactory();
  if (!factory) return;
  if (committed) {
    if (block0.memory_) file.committedBlockCount_ = factory->GetBlockCount(block0.memory_->Map());
  } else {
    if (block0.newest_ && block0.newest_->memory_)
      file.transactionBlockCount_ = factory->GetBlockCount(block0.newest_->memory_->Map());
    else
      file.transactionBlockCount_ = file.committedBlockCount_;
  }
}

// ---- Rollback -------------------------------------------------------------------------

namespace {
// After a rollback: a zero block, or one without image that the cache does
// not remember as a ghost (its committed image went to a first copy and is
// read again when needed), goes when nothing else holds it.
bool Disposable(const TzkReadOnlyBlock& b) noexcept {
  return b.zero_ || (!b.memory_ && b.where_ == TzkBlockObject::kNowhere);
}
}  // namespace

void TzkBufferManager::RollbackBlockLevel(TzkReadOnlyBlock& b, TzkBaseTransactionLevel& level) noexcept {
  if (!b.newest_ || b.newest_->txLevel_ != &level) return;
  TzkBaseTransaction* t = b.transaction_;
  FreeNewestCopy(b);
  if (!b.newest_) UnlinkBlockFromTransaction(b);
  if (b.number_ == 0 && t && b.file_.changingTransaction_ == t && !t->IsSnapshot()) {
    try {
      ReadBlockCountFrom(b.file_, b, false);
    } catch (...) {
      b.file_.transactionBlockCount_ = b.file_.committedBlockCount_;
    }
  }
  if (!b.newest_ && Disposable(b)) MaybeDropBlock(b);
}

void TzkBufferManager::ThrowAwayLevel(TzkBaseTransaction& t, TzkBaseTransactionLevel& level) noexcept {
  gRevertCounter.fetch_add(1, std::memory_order_acq_rel);
  while (TzkModifiedBlock* m = level.firstCopy_) {
    TzkReadOnlyBlock& b = m->block_;
    if (b.newest_.get() != m) {
      // Not the newest copy (a newer level was not discarded first): unlink
      // it from the chain directly.
      zkAssertReport(false, "Discarding a level below a newer one");
      ListRemove(level.firstCopy_, level.lastCopy_, m, LvPrev, LvNext);
      level.copyCount_--;
      m->txLevel_ = nullptr;
      continue;
    }
    RollbackBlockLevel(b, level);
  }
  RestoreLevelUndos(level);
  for (TzkBaseFile* f = t.firstFile_; f;) {
    TzkBaseFile* next = f->nextChanged_;
    if (f->changedAtLevel_ == &level) UnlinkFileFromTransaction(*f);
    f = next;
  }
}

void TzkBufferManager::ThrowAwayTransaction(TzkBaseTransaction& t) noexcept {
  gRevertCounter.fetch_add(1, std::memory_order_acq_rel);
  // The before images of nested levels go with the copies they belong to.
  for (TzkBaseTransactionLevel* l = t.currentLevel_.get(); l; l = l->parent_) {
    DropLevelLog(*l);
    while (!l->undos_.empty()) DropUndo(*l->undos_.back());
  }
  while (TzkReadOnlyBlock* b = t.firstBlock_) {
    while (b->newest_) FreeNewestCopy(*b);
    UnlinkBlockFromTransaction(*b);
    if (Disposable(*b)) MaybeDropBlock(*b);
  }
  while (t.firstFile_) UnlinkFileFromTransaction(*t.firstFile_);
}

void TzkBufferManager::Rollback(TzkBaseTransaction& t) {
  t.EndLevelWatches();
  TzkPadlockGuard g(padlock_);
  TzkBaseTransactionLevel& level = *t.CurrentLevel();
  if (level.GetDepth() == 0) {
    statRollbacks_++;
    ThrowAwayTransaction(t);
    EvictLevel(true);
    TrimGhosts();
  } else {
    statNestedRollbacks_++;
    ThrowAwayLevel(t, level);
  }
}

void TzkBufferManager::DiscardLevel(TzkBaseTransactionLevel& level) {
  level.transaction_.EndLevelWatches();
  TzkPadlockGuard g(padlock_);
  TzkBaseTransaction& t = level.transaction_;
  if (level.GetDepth() > 0) {
    ThrowAwayLevel(t, level);
  } else {
    ThrowAwayTransaction(t);
    EvictLevel(true);
    TrimGhosts();
  }
}

// ---- Transaction manager ----------------------------------------------------------------

std::unique_ptr<TzkBaseJournalEngine> TzkBaseTransactionMgr::TakeJournal(int64_t transactionNumber) {
  std::unique_ptr<TzkBaseJournalEngine> kept;
  {
    std::lock_guard<std::mutex> g(journalMutex_);
    kept = std::move(keptJournal_);
  }
  if (kept && kept->Restart(transactionNumber)) return kept;
  kept.reset();
  return CreateJournal(transactionNumber);
}

void TzkBaseTransactionMgr::ReturnJournal(std::unique_ptr<TzkBaseJournalEngine> journal) noexcept {
  if (KeepsJournal()) {
    std::lock_guard<std::mutex> g(journalMutex_);
    if (!keptJournal_) {
      keptJournal_ = std::move(journal);
      return;
    }
  }
  journal.reset();  // outside the mutex: it removes its file
}
