#include "zksrBufferManagerCore.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllUtils.h"
#include "zksrBlockObjects.h"
#include "zksrHeaderFormats.h"
#include "zksrTableFile.h"
#include "zksrTransaction.h"

using zkbm::ListAppend;
using zkbm::ListRemove;
using zkbm::LvNext;
using zkbm::LvPrev;
using zkbm::TestBit;
using zkbm::TxNext;
using zkbm::TxPrev;

// ---- Construction ---------------------------------------------------------------------

TzkBufferManager::TzkBufferManager(std::string tempFolder) : TzkBlockCache(std::move(tempFolder)) {}

// Destroyed when no other thread can use the manager.
TzkBufferManager::~TzkBufferManager() ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssertReport(readOnlyBlocks_ == 0, "Buffer manager destroyed with cached blocks");
}

// ---- Block objects --------------------------------------------------------------------
//
// The cache calls these while its manager function holds the padlock; the
// analysis cannot tie the object's manager to that function's (see
// zksrBlockObjects.h), hence the exemptions.

TzkBlockObject::~TzkBlockObject() ZK_NO_THREAD_SAFETY_ANALYSIS { cache_.Unlist(*this); }

TzkReadOnlyBlock::~TzkReadOnlyBlock() {
  // Copies are unlinked from their levels by the manager before; what
  // remains here is freed with the object.
  snapshots_.clear();
}

TzkModifiedBlock::~TzkModifiedBlock() {
  zkAssertReport(undo_ == nullptr, "A copy was freed with before images of newer levels");
  zkAssertReport(logged_ == 0, "A copy was freed with range log entries of newer levels");
}

int TzkReadOnlyBlock::TryRelease() ZK_NO_THREAD_SAFETY_ANALYSIS { return manager_.TryRelease(*this); }
int TzkModifiedBlock::TryRelease() ZK_NO_THREAD_SAFETY_ANALYSIS { return manager_.TryRelease(*this); }
int TzkBlockSnapShot::TryRelease() ZK_NO_THREAD_SAFETY_ANALYSIS { return manager_.TryRelease(*this); }
void TzkReadOnlyBlock::GhostDropped() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS { manager_.MaybeDropBlock(*this); }

// ---- Eviction -------------------------------------------------------------------------

int TzkBufferManager::TryRelease(TzkReadOnlyBlock& b) {
  if (b.queued_.load(std::memory_order_acquire) || b.pins_.load(std::memory_order_acquire) > 0) return 0;
  b.retired_.reset();  // nothing pins the block
  if (!b.file_.IsMemoryOnly() || b.zero_) {
    if (!b.memory_) return 0;
    // The object stays while a transaction, a copy or a snapshot needs it,
    // or as a ghost the policy remembers; otherwise it goes with its image.
    // The image becomes a spare (DiscardImage) for the next block read
    // from its file (LoadCommitted): over a table larger than the cache
    // every miss evicts a clean image, and the next miss reads into it
    // instead of allocating while this one frees. Unpinned and unqueued,
    // the committed image is the block's alone (copies and snapshot links
    // own theirs).
    std::unique_ptr<TzkCacheBlock> image;
    const bool ghost = FreeMemory(b, &image);
    DiscardImage(std::move(image));
    if (!ghost && !b.transaction_ && !b.newest_ && b.snapshots_.empty() && b.snapshotLinks_.empty())
      DropBlock(b);
    else if (b.transaction_)
      MaybeForgetStoredBlock(b);  // its copy may wait in the temporary storage already; may free `b`
    return 1;
  }
  return Demote(b);
}

int TzkBufferManager::TryRelease(TzkModifiedBlock& m) {
  TzkReadOnlyBlock& b = m.block_;
  if (b.pins_.load(std::memory_order_acquire) > 0) return 0;
  TzkBaseTransaction* t = b.transaction_;
  if (t && b.newest_.get() == &m && b.file_.IsRestructureTarget() && !t->committing_) {
    bool allTargets = true;
    for (TzkBaseFile* f = t->firstFile_; f; f = f->nextChanged_)
      if (!f->IsRestructureTarget()) allTargets = false;
    if (allTargets) {
      if (t->CurrentLevel()->GetDepth() > 0) {
        t->writeThroughCommit_ = true;
      } else if (TryEarlyCommit(*t)) {
        return 2;
      }
    }
  }
  // A copy leaves memory stamped with its transaction's number, as the
  // outer commit would stamp it: the commit then reads it back once, for
  // the table write, and need not map it to stamp it.
  if (t && !b.file_.IsMemoryOnly() && m.memory_ && m.memory_->State() == TzkCacheBlock::kMapped)
    zkStoreLE64(m.memory_->Data() + 8, static_cast<uint64_t>(t->number_));
  if (MayWriteCopyToTable(m) && WriteCopyToTable(m)) {
    MaybeForgetDirectBlock(b);  // may free `m` and `b`
    return 1;
  }
  const int released = Demote(m);
  if (released == 1 && t && !t->committing_) MaybeForgetStoredBlock(b);  // may free `m` and `b`
  return released;
}

// ---- Direct write-out of new blocks ---------------------------------------------------
//
// A new block of a transaction (past the file's committed block count) has
// no committed image and no reader but the transaction: eviction may write
// its copy to the block's own place in the table instead of to the
// temporary storage, and the outer commit then neither reads it back nor
// journals it (it syncs the table before the journal instead). Until the
// commit the table's block 0 keeps the old count, so a crash or a rollback
// leaves those bytes past the end the table knows of.

bool TzkBufferManager::IsCommittedBlock(const TzkReadOnlyBlock& b) noexcept ZK_NO_THREAD_SAFETY_ANALYSIS {
  return b.number_ < static_cast<uint32_t>(std::max(b.file_.committedBlockCount_, 0));
}

bool TzkBufferManager::MayWriteCopyToTable(TzkModifiedBlock& m) {
  TzkReadOnlyBlock& b = m.block_;
  TzkBaseFile& f = b.file_;
  TzkBaseTransaction* t = b.transaction_;
  // A copy a newer level changes in place keeps its image in memory (the
  // level's before image or range log gives it back there).
  if (!t || t->committing_ || b.newest_.get() != &m || m.older_ || m.blank_ || m.undo_ || m.logged_) return false;
  if (!m.txLevel_ || m.txLevel_->GetDepth() != 0) return false;
  if (!m.memory_ || m.memory_->State() != TzkCacheBlock::kMapped) return false;
  if (f.IsMemoryOnly() || f.IsRestructureTarget() || f.HasFailed()) return false;
  // Created blank in this transaction, past every committed and snapshot
  // view of the file: no one else may read these table bytes.
  if (!b.zero_ || b.number_ == 0 || IsCommittedBlock(b)) return false;
  return snapshotCount_ == 0 && b.snapshotLinks_.empty() && b.snapshots_.empty();
}

bool TzkBufferManager::WriteCopyToTable(TzkModifiedBlock& m) {
  TzkReadOnlyBlock& b = m.block_;
  TzkBaseFile& f = b.file_;
  try {
    f.WriteBlockAt(f.BlockSize(), m.memory_->Data(), static_cast<int64_t>(b.number_) << (12 + f.SizeIndex()));
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    // A full disk or a failed write: the temporary storage takes the image.
    return false;
  }
  m.inTable_ = true;
  FreeMemory(m);
  statDirectWrites_++;
  return true;
}

void TzkBufferManager::LoadCopyFromTable(TzkModifiedBlock& m) {
  TzkBaseFile& f = m.block_.file_;
  auto memory = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex());
  f.ReadBlockAt(memory->Size(), memory->Data(), static_cast<int64_t>(m.block_.number_) << (12 + f.SizeIndex()));
  m.memory_ = std::move(memory);
  Touch(m, true);
}

int64_t TzkBufferManager::DirectWriteCount() {
  TzkPadlockGuard g(padlock_);
  return statDirectWrites_;
}

int64_t TzkBufferManager::LevelUndoCount() { return statLevelUndos_.load(std::memory_order_relaxed); }

int64_t TzkBufferManager::PartialUndoCount() { return statPartialUndos_.load(std::memory_order_relaxed); }

int64_t TzkBufferManager::CacheOnlyCommitCount() {
  TzkPadlockGuard g(padlock_);
  return statCacheOnlyCommits_;
}

int64_t TzkBufferManager::ForgottenDirectBlockCount() {
  TzkPadlockGuard g(padlock_);
  return forgottenBlocks_;
}

// ---- Blocks kept as a number only -----------------------------------------------------
//
// A transaction many times larger than the cache would otherwise keep a
// committed-block object and a copy object (some 400 bytes with the table
// slot) for every block eviction wrote to the table. Such a block's state
// is fully told by its number: the image is at the block's own place in
// the table, its committed view is "created blank" (past the committed
// count), its copy belongs to the outermost level of the file's changing
// transaction. So the objects go and come back alike.

void TzkBufferManager::ForgetBlockObjects(TzkReadOnlyBlock& b) noexcept {
  // The transaction's changed-block count and the level's copy count keep
  // counting the block (SettleDirectBlocks takes them back).
  TzkModifiedBlock* m = b.newest_.get();
  TzkBaseTransaction* t = b.transaction_;
  TzkBaseTransactionLevel& level = *m->txLevel_;
  ListRemove(level.firstCopy_, level.lastCopy_, m, LvPrev, LvNext);
  ListRemove(t->firstBlock_, t->lastBlock_, &b, TxPrev, TxNext);
  b.newest_.reset();
  b.transaction_ = nullptr;
  forgottenBlocks_++;
  DropBlock(b);
}

// What both kinds of forgotten blocks need: the outermost level's only
// copy of a block of the file's changing transaction, nothing holding the
// committed object (pin, queued write, committed image, snapshot), and a
// transaction that is not being committed (its commit holds the objects).
bool TzkBufferManager::MayForget(const TzkReadOnlyBlock& b) noexcept {
  const TzkModifiedBlock* m = b.newest_.get();
  const TzkBaseTransaction* t = b.transaction_;
  if (!m || !t || t->committing_ || b.file_.changingTransaction_ != t || m->older_ || m->blank_ || m->undo_ ||
      m->logged_)
    return false;
  if (!m->txLevel_ || m->txLevel_->GetDepth() != 0 || b.number_ == 0) return false;
  if (b.memory_ || b.pins_.load(std::memory_order_acquire) > 0 || b.queued_.load(std::memory_order_acquire)) return false;
  return b.snapshots_.empty() && b.snapshotLinks_.empty();
}

void TzkBufferManager::MaybeForgetDirectBlock(TzkReadOnlyBlock& b) noexcept {
  if (!MayForget(b) || !b.newest_->ImageInTable() || !b.zero_) return;
  try {
    b.file_.directBlocks_.Add(b.number_);
  } catch (...) {
    return;  // the objects stay
  }
  ForgetBlockObjects(b);
}

void TzkBufferManager::MaybeForgetStoredBlock(TzkReadOnlyBlock& b) noexcept {
  TzkBaseFile& f = b.file_;
  if (!MayForget(b) || b.zero_ || b.newest_->inTable_ || !IsCommittedBlock(b)) return;
  if (f.IsMemoryOnly() || f.IsRestructureTarget() || f.HasFailed()) return;
  TzkCacheBlock* image = b.newest_->memory_.get();
  if (!image || image->State() != TzkCacheBlock::kInTempStorage || image->Slot() == zkNoTempSlot) return;
  try {
    if (f.storedBlocks_.Empty()) storedFiles_.push_back(&f);
    f.storedBlocks_.Insert(b.number_, image->Slot());
  } catch (...) {
    if (f.storedBlocks_.Empty()) std::erase(storedFiles_, &f);
    return;
  }
  static_cast<void>(image->TakeSlot());  // the file's map holds it now
  ForgetBlockObjects(b);
}

namespace {
// Copies of blocks kept as numbers or slots count on the transaction's
// outermost level.
TzkBaseTransactionLevel* OutermostLevel(TzkBaseTransaction& t) {
  TzkBaseTransactionLevel* level = t.CurrentLevel();
  while (level->Parent()) level = level->Parent();
  return level;
}
}  // namespace

TzkReadOnlyBlock& TzkBufferManager::RestoreBlockObjects(TzkBaseFile& f, uint32_t number, bool zero,
                                                        std::unique_ptr<TzkCacheBlock>* image) {
  TzkBaseTransaction& t = *f.changingTransaction_;
  TzkBaseTransactionLevel* level = OutermostLevel(t);
  auto block = std::make_unique<TzkReadOnlyBlock>(*this, Cache(), f, number);
  block->zero_ = zero;
  block->pagesIndex_ = f.SizeIndex();
  auto copy = std::make_unique<TzkModifiedBlock>(*this, Cache(), *block, level);
  TzkReadOnlyBlock& b = *block;
  f.blocks_.Insert(number, std::move(block));  // raises with nothing changed
  CountBlockObject();
  if (image) copy->memory_ = std::move(*image);
  ListAppend(level->firstCopy_, level->lastCopy_, copy.get(), LvPrev, LvNext);
  b.newest_ = std::move(copy);
  b.transaction_ = &t;
  ListAppend(t.firstBlock_, t.lastBlock_, &b, TxPrev, TxNext);
  forgottenBlocks_--;
  return b;
}

TzkReadOnlyBlock& TzkBufferManager::RestoreDirectBlock(TzkBaseFile& f, uint32_t number) {
  TzkReadOnlyBlock& b = RestoreBlockObjects(f, number, true, nullptr);
  b.newest_->inTable_ = true;
  f.directBlocks_.Remove(number);
  return b;
}

TzkReadOnlyBlock& TzkBufferManager::RestoreStoredBlock(TzkBaseFile& f, uint32_t number, uint32_t slot) {
  auto image = std::make_unique<TzkCacheBlock>(Cache(), f.SizeIndex(), slot);
  try {
    TzkReadOnlyBlock& b = RestoreBlockObjects(f, number, false, &image);
    f.storedBlocks_.Erase(number);
    if (f.storedBlocks_.Empty()) std::erase(storedFiles_, &f);
    return b;
  } catch (...) {
    static_cast<void>(image->TakeSlot());  // the file's map keeps it
    throw;
  }
}

void TzkBufferManager::RestoreForgottenImages() {
  const std::vector<TzkBaseFile*> files = storedFiles_;
  for (TzkBaseFile* f : files) {
    for (const auto& [number, slot] : f->storedBlocks_.Entries()) RestoreStoredBlock(*f, number, slot);
  }
}

void TzkBufferManager::SettleDirectBlocks(TzkBaseFile& f) noexcept {
  if (f.directBlocks_.Empty() && f.storedBlocks_.Empty()) return;
  // Committed: the table holds the images (synced before the journal, or
  // written by the commit in cache) and block 0 counts them. Rolled back:
  // new blocks lie past the count the table knows of, and the copies'
  // slots are freed. Either way nothing else is left but the counts.
  const uint8_t sizeIndex = f.SizeIndex();
  f.storedBlocks_.ForEach([&](uint32_t, uint32_t slot) ZK_NO_THREAD_SAFETY_ANALYSIS { FreeSlot(slot, sizeIndex); });
  const auto n = static_cast<int32_t>(f.directBlocks_.Size() + f.storedBlocks_.Size());
  if (TzkBaseTransaction* t = f.changingTransaction_) {
    t->changedCount_ -= n;
    OutermostLevel(*t)->copyCount_ -= n;
  }
  forgottenBlocks_ -= n;
  if (!f.storedBlocks_.Empty()) std::erase(storedFiles_, &f);
  f.directBlocks_.Clear();
  f.storedBlocks_.Clear();
  f.RaiseViewGeneration();
}

int TzkBufferManager::TryRelease(TzkBlockSnapShot& s) {
  if (s.block_.pins_.load(std::memory_order_acquire) > 0) return 0;
  return Demote(s);
}

// ---- Block lookup ---------------------------------------------------------------------

TzkReadOnlyBlock* TzkBufferManager::FindBlock(TzkBaseFile& file, uint32_t number) {
  TzkReadOnlyBlock* b = file.blocks_.Find(number);
  if (b) return b;
  if (!file.directBlocks_.Empty() && file.directBlocks_.Contains(number)) return &RestoreDirectBlock(file, number);
  if (!file.storedBlocks_.Empty()) {
    const uint32_t slot = file.storedBlocks_.Find(number);
    if (slot != TzkBlockSlotMap::kNone) return &RestoreStoredBlock(file, number, slot);
  }
  return nullptr;
}

TzkReadOnlyBlock& TzkBufferManager::FindOrCreateBlock(TzkBaseFile& file, uint32_t number, bool blank) {
  if (TzkReadOnlyBlock* b = FindBlock(file, number)) return *b;
  auto block = std::make_unique<TzkReadOnlyBlock>(*this, Cache(), file, number);
  block->zero_ = blank || file.IsMemoryOnly();
  block->pagesIndex_ = file.SizeIndex();
  TzkReadOnlyBlock& ref = *block;
  file.blocks_.Insert(number, std::move(block));
  CountBlockObject();
  return ref;
}

void TzkBufferManager::DropBlock(TzkReadOnlyBlock& b) noexcept {
  TzkBaseFile& file = b.file_;
  // Copies, transaction and snapshot links are gone by now.
  Unlist(b);
  readOnlyBlocks_--;
  file.blocks_.Erase(b.number_);  // frees the object
}

void TzkBufferManager::MaybeDropBlock(TzkReadOnlyBlock& b) noexcept {
  if (b.memory_ || b.newest_ || b.transaction_ || !b.snapshots_.empty() || !b.snapshotLinks_.empty()) return;
  if (b.pins_.load(std::memory_order_acquire) > 0 || b.queued_.load(std::memory_order_acquire)) return;
  // A memory-only block without image is a zero block; dropping it keeps
  // reading zeros. A disk block is read again when needed.
  if (b.file_.IsMemoryOnly() && !b.zero_) return;
  DropBlock(b);
}

void TzkBufferManager::Pin(TzkReadOnlyBlock& block, TzkBlockRelease& release) noexcept {
  release.Release();
  block.pins_.fetch_add(1, std::memory_order_acq_rel);
  release.block_ = &block;
}

void TzkBufferManager::LoadCommitted(TzkReadOnlyBlock& b) {
  if (b.memory_) {
    b.memory_->Map();
    Touch(b, true);
    return;
  }
  if (b.zero_) return;
  // A spare image (one eviction left, see TryRelease) serves when it has
  // the file's block size: revived with no marks, as a new one has none.
  b.memory_ = NewImage(b.file_.SizeIndex());
  try {
    b.file_.ReadBlock(b);
  } catch (...) {
    b.memory_.reset();
    throw;
  }
  // A read a few blocks past the file's previous one, after as many such
  // steps, belongs to a scan in file order (a table's records between
  // which its index blocks lie): its image is used once, and a ghost it
  // meets says nothing about its coming back (a scan of a table between one
  // and two budgets long meets the ghosts of its previous pass).
  TzkBaseFile& file = b.file_;
  const bool forward = b.number_ > file.lastReadNumber_ && b.number_ - file.lastReadNumber_ <= kScanStep;
  file.forwardReads_ = forward ? file.forwardReads_ + 1 : 0;
  file.lastReadNumber_ = b.number_;
  Touch(b, true, file.forwardReads_ >= kScanReads);
}

uint8_t* TzkBufferManager::GetData(TzkReadOnlyBlock& b, TzkBaseTransaction* t, bool forWrite, bool keepMarks) {
  if (t && b.transaction_ == t) {
    TzkModifiedBlock& m = *b.newest_;
    if (m.blank_ && !m.memory_) {
      if (!forWrite) return const_cast<uint8_t*>(zkZeroImage());
      m.memory_ = std::make_unique<TzkCacheBlock>(Cache(), b.file_.SizeIndex());
      std::memset(m.memory_->Data(), 0, m.memory_->Size());
    }
    if (!m.memory_ && m.inTable_) LoadCopyFromTable(m);
    if (forWrite) {
      m.blank_ = false;
      if (!keepMarks) m.memory_->ClearMarks();  // its bytes may change from here on
    }
    uint8_t* data = m.memory_->Map();
    Touch(m, true);
    return data;
  }
  if (t && t->IsSnapshot()) {
    for (TzkBlockSnapShotLink* link : b.snapshotLinks_) {
      if (link->snapshot_ == t->View()) {
        uint8_t* data = link->image_->memory_->Map();
        Touch(*link->image_, true);
        return data;
      }
    }
    if (!TestBit(b.file_.snapshotBits_, t->SnapshotId())) AddFileSnapshotLink(b.file_, *t->View());
  }
  if (b.zero_ && !b.memory_) return const_cast<uint8_t*>(zkZeroImage());
  LoadCommitted(b);
  return b.memory_->Data();
}

uint8_t* TzkBufferManager::PinnedData(TzkReadOnlyBlock& b, TzkBaseTransaction* transaction,
                                      TzkBlockRelease& release, bool forWrite, const TzkBlockFetch* fetch,
                                      bool overwritten) {
  uint8_t* data = nullptr;
  try {
    if (forWrite) {
      zkAssert(transaction != nullptr, "Must have a transaction in order to modify a Block.");
      BeginModify(b, *transaction, overwritten);
    }
    // A writable fetch by the block's owner keeps the copy's checks: an
    // owner writes only its usable area, never the bytes checked.
    data = GetData(b, transaction, forWrite, fetch && fetch->ExpectedOwner != 0);
    if (fetch) CheckFetched(b, data, forWrite, *fetch);
  } catch (...) {
    MaybeDropBlock(b);
    throw;
  }
  Pin(b, release);
  return data;
}

namespace {

// Whether the header check an image passed for owner `checked` (kNoMark:
// none yet) answers one for `expected`: the same owner, or no owner
// expected after any (CheckReadBlock accepts an owner's image with none
// expected). A path refresh reads its leaf expecting no owner between the
// index's own searches: the mark no longer flips at every lookup.
bool CheckCovers(int32_t checked, int32_t expected) noexcept {
  return checked == expected || (expected == 0 && checked != TzkCacheBlock::kNoMark);
}

}  // namespace

uint8_t* TzkBufferManager::FetchCached(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                                       uint32_t number, const TzkBlockFetch* fetch) {
  // A thread inside the padlock (a re-entered read) must not wait for its
  // shared side.
  if (padlock_.HeldByCaller()) return nullptr;
  TzkPadlockSharedGuard g(padlock_);
  // Over the budget (pinned images held it there), every access evicts:
  // that is the padlock's path.
  if (OverBudget() || file.HasFailed() || file.SyncFailed()) return nullptr;
  // A snapshot sees the committed image of a file it is linked to unless
  // a commit since kept the block's image for it (a block link): what
  // GetData answers. Its first read of a file adds the file link here
  // (LinkFileShared: no commit runs beside a shared holder, so the link
  // records the file as the padlock's path would); a kept image is touched
  // in the cache: the padlock's path. A file the snapshot changed itself
  // takes that path too, which links it only when a block read is not the
  // snapshot's own copy, as before.
  const bool snapshot = transaction && transaction->IsSnapshot();
  if (snapshot && !file.SnapshotSlot(transaction->SnapshotId()) &&
      (file.changingTransaction_ == transaction || !LinkFileShared(file, *transaction->View())))
    return nullptr;
  if (fetch && fetch->CheckRange && !InFileView(file, number, transaction)) return nullptr;
  TzkReadOnlyBlock* b = file.blocks_.FindShared(number);
  if (!b) return nullptr;
  // The image read: the committed one, or the caller's own newest copy
  // (a block its transaction changed, at any level). The copy's bytes
  // change only through this transaction, which is the caller: reading
  // them beside other readers needs no more than the committed image does.
  // A blank copy, one without mapped memory or one whose image waits in the
  // table takes the padlock's path (it may make or load the image).
  TzkBlockObject* holder = b;
  TzkCacheBlock* image = nullptr;
  const bool own = transaction && b->transaction_ == transaction;
  if (own) {
    TzkModifiedBlock* m = b->newest_.get();
    if (!m || m->blank_) return nullptr;
    holder = m;
    image = m->memory_.get();
  } else {
    if (snapshot)
      for (const TzkBlockSnapShotLink* link : b->snapshotLinks_)
        if (link->snapshot_ == transaction->View()) return nullptr;
    image = b->memory_.get();
  }
  if (!image || image->State() != TzkCacheBlock::kMapped) return nullptr;
  if (fetch) {
    // The committed image's marks change only under the padlock (its bytes
    // only by CopyFrom, which clears them); a copy's are cleared whenever
    // its image is handed out to a writer that may touch the checked bytes,
    // and set again only while nobody holds the block: a match is what
    // CheckFetched would find without reading the image.
    int32_t owner = 0;
    if (TzkBaseFileHeaderAccessFactory* factory = file.HeaderFactory()) {
      if (CheckCovers(image->checkedOwner_, fetch->ExpectedOwner)) {
        owner = image->ownerId_;
      } else if (!own) {
        return nullptr;
      } else {
        // The caller's own copy with no mark that answers (every level's
        // first change clears them, see SaveUndo): its bytes are checked
        // here, as CheckFetched would, since only the caller's transaction
        // changes them. No mark is set: marks change under the padlock
        // alone. A failed check raises with nothing pinned.
        factory->CheckReadBlock(image->Data(), number, fetch->ExpectedOwner);
        owner = fetch->Owner ? factory->GetOwnerID(image->Data()) : 0;
      }
      if (fetch->Owner && owner == TzkCacheBlock::kNoMark) {
        if (!own) return nullptr;
        owner = factory->GetOwnerID(image->Data());
      }
    }
    if (fetch->Owner) *fetch->Owner = owner;
    if (fetch->Committed) *fetch->Committed = !own;
  }
  // A use eviction will count (racing fetches may lose one: it is a hint),
  // except a committed image's while the file is read in file order (see
  // LoadCommitted): a scan passing over the images the cache holds would
  // raise them all alike, and the next eviction would have nothing to
  // choose by.
  if (own || file.forwardReads_ < kScanReads) {
    const uint8_t references = holder->references_.load(std::memory_order_relaxed);
    if (references < TzkBlockObject::kMaxReferences)
      holder->references_.store(static_cast<uint8_t>(references + 1), std::memory_order_relaxed);
  }
  release.Release();
  b->pins_.fetch_add(1, std::memory_order_acq_rel);
  release.block_ = b;
  return image->Data();
}

uint8_t* TzkBufferManager::GetBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                                    bool forWrite, uint32_t number) {
  if (!forWrite) {
    if (uint8_t* data = FetchCached(file, transaction, release, number, nullptr)) return data;
  }
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  uint8_t* data = PinnedData(FindOrCreateBlock(file, number, false), transaction, release, forWrite);
  KeepWithinBudget();  // the image is pinned: eviction passes it by
  return data;
}

bool TzkBufferManager::InFileView(TzkBaseFile& file, uint32_t number, TzkBaseTransaction* t) const {
  if (number == 0) return false;
  int64_t count = file.committedBlockCount_;
  if (t && file.changingTransaction_ == t)
    count = file.transactionBlockCount_;
  else if (t && t->IsSnapshot())
    count = file.SnapshotBlockCount(*t);
  return static_cast<int64_t>(number) < count;
}

bool TzkBufferManager::IsBlockOfFile(TzkBaseFile& file, uint32_t number, TzkBaseTransaction* transaction) {
  TzkPadlockGuard g(padlock_);
  return InFileView(file, number, transaction);
}

void TzkBufferManager::CheckFetched(TzkReadOnlyBlock& b, const uint8_t* data, bool forWrite,
                                    const TzkBlockFetch& fetch) {
  TzkBaseFileHeaderAccessFactory* factory = b.file_.HeaderFactory();
  if (!factory) {
    if (fetch.Owner) *fetch.Owner = 0;
    return;
  }
  // The image keeps what was found in it: the committed image always (its
  // bytes change only by CopyFrom); the transaction's own newest copy when
  // fetched while nobody else holds the block, for reading or for writing
  // by the owner it names. The checked bytes (the block number, the owner)
  // are the block layer's: a block's owner writes only its usable area, so
  // its writable hand-outs keep the marks, and the copy of a level is
  // checked once, not at every fetch; every other writable hand-out (no
  // owner named, ModifyCachedBlock, a new block) clears them and is made
  // to a caller that keeps the block pinned while it writes. Snapshot
  // images are checked at every fetch.
  auto isImage = [data](const std::unique_ptr<TzkCacheBlock>& m) {
    return m && m->State() == TzkCacheBlock::kMapped && m->Data() == data;
  };
  TzkCacheBlock* marked = nullptr;
  if (isImage(b.memory_))
    marked = b.memory_.get();
  else if ((!forWrite || fetch.ExpectedOwner != 0) && b.newest_ && isImage(b.newest_->memory_) &&
           b.pins_.load(std::memory_order_acquire) == 0)
    marked = b.newest_->memory_.get();
  if (!marked || !CheckCovers(marked->checkedOwner_, fetch.ExpectedOwner)) {
    factory->CheckReadBlock(data, b.number_, fetch.ExpectedOwner);
    // An owner's acceptance is kept over the weaker one.
    if (marked && (fetch.ExpectedOwner != 0 || marked->checkedOwner_ == TzkCacheBlock::kNoMark))
      marked->checkedOwner_ = fetch.ExpectedOwner;
  }
  if (fetch.Owner) {
    if (!marked) {
      *fetch.Owner = factory->GetOwnerID(data);
    } else {
      if (marked->ownerId_ == TzkCacheBlock::kNoMark) marked->ownerId_ = factory->GetOwnerID(data);
      *fetch.Owner = marked->ownerId_;
    }
  }
}

uint8_t* TzkBufferManager::FetchBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                                      bool forWrite, uint32_t number, const TzkBlockFetch& fetch) {
  if (!forWrite) {
    if (uint8_t* data = FetchCached(file, transaction, release, number, &fetch)) return data;
  }
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  if (fetch.CheckRange && !InFileView(file, number, transaction)) return nullptr;
  TzkReadOnlyBlock& b = FindOrCreateBlock(file, number, false);
  uint8_t* data = PinnedData(b, transaction, release, forWrite, &fetch);
  if (fetch.Committed)
    *fetch.Committed = !forWrite && b.memory_ && b.memory_->State() == TzkCacheBlock::kMapped &&
                       b.memory_->Data() == data;
  KeepWithinBudget();  // the image is pinned: eviction passes it by
  return data;
}

uint8_t* TzkBufferManager::ModifyCachedBlock(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction) {
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  if (!b) return nullptr;
  BeginModify(*b, transaction);
  return GetData(*b, &transaction, true);
}

namespace {
// The first and the last sizeof(T) bytes of a range of sizeof(T) to
// 2 * sizeof(T) bytes, by two overlapping loads and stores.
template <class T>
inline void CopyHeadAndTail(uint8_t* to, const uint8_t* from, uint32_t length) noexcept {
  T head{};
  T tail{};
  std::memcpy(&head, from, sizeof(T));
  std::memcpy(&tail, from + length - sizeof(T), sizeof(T));
  std::memcpy(to, &head, sizeof(T));
  std::memcpy(to + length - sizeof(T), &tail, sizeof(T));
}

// Copies a range's bytes into the level's log. Most ranges are a few bytes
// (a change counter, a count, a bitmap byte, a key slot): those are copied
// by overlapping loads and stores instead of a call.
inline void CopyLoggedBytes(uint8_t* to, const uint8_t* from, uint32_t length) noexcept {
  if (length > 16) {
    std::memcpy(to, from, length);
  } else if (length >= 8) {
    CopyHeadAndTail<uint64_t>(to, from, length);
  } else if (length >= 4) {
    CopyHeadAndTail<uint32_t>(to, from, length);
  } else if (length > 0) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}
}  // namespace

// Defined here, beside its only callers (LogPinnedRanges,
// ModifyRangesOfOlderCopy), and always inlined into them: an INSERT in a
// transaction logs a few ranges of each block its statement level takes
// again (the record's block, the file header, each index's leaf and header
// counts), and as a call of its own (the compiler did not inline it even
// here) the ranges went through memory and the frame was set up each time:
// 0.25k instructions of a three-column INSERT with a primary key.
[[gnu::always_inline]] inline bool TzkBufferManager::LogRanges(TzkModifiedBlock& m, TzkBaseTransactionLevel& level,
                                                               const TzkByteRange* ranges, uint32_t count) {
  const uint32_t size = zkBlockSizeOf(m.block_.file_.SizeIndex());
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (ranges[i].Offset > size || ranges[i].Length > size - ranges[i].Offset) return false;
    bytes += ranges[i].Length;
  }
  const bool first = m.logSerial_ != level.serial_;
  const uint32_t loggedCount = first ? 0 : m.logCount_;
  const uint32_t loggedBytes = first ? 0 : m.logBytes_;
  if (loggedCount + count > TzkLevelUndo::kMaxRanges || loggedBytes + bytes > TzkLevelUndo::kMaxPartialBytes)
    return false;
  if (level.KeptBytes() + bytes + count * sizeof(TzkLoggedRange) > TzkLevelUndo::kMaxBytes) return false;
  // Room first: nothing below fails, so a failure leaves no half entry.
  std::vector<TzkLoggedRange>& log = level.log_;
  if (log.capacity() - log.size() < count) log.reserve(std::max<size_t>(16, (log.size() + count) * 2));
  if (level.logRoom_ - level.logUsed_ < bytes) level.LogRoom(bytes);
  const uint8_t* image = m.memory_->Data();
  uint8_t* out = level.logBytes_.get();
  uint32_t used = level.logUsed_;
  for (uint32_t i = 0; i < count; ++i) {
    const TzkByteRange range = ranges[i];
    log.push_back({&m, range.Offset, range.Length, used});
    CopyLoggedBytes(out + used, image + range.Offset, range.Length);
    used += range.Length;
  }
  level.logUsed_ = used;
  m.logged_ += count;
  m.logSerial_ = level.serial_;
  m.logCount_ = loggedCount + count;
  m.logBytes_ = loggedBytes + bytes;
  if (first) {
    // As SaveUndo: each level checks its image once.
    m.memory_->ClearMarks();
    m.block_.file_.RaiseViewGeneration();
    statLevelUndos_++;
    statPartialUndos_++;
  }
  return true;
}

uint8_t* TzkBufferManager::LogRangesOfPin(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction,
                                          TzkRangeFinder find, void* context, const TzkBlockRelease* pin) {
  // Only a pin of this very block keeps the other threads off its objects.
  if (!pin || !pin->block_ || &pin->block_->file_ != &file || pin->block_->number_ != number) return nullptr;
  // CheckNotFailed's two questions asked here, its raise only when one says
  // yes (each statement's first change of each held block comes this way).
  if (file.HasFailed() || file.SyncFailed()) file.CheckNotFailed();
  return LogPinnedRanges(*pin->block_, transaction, find, context);
}

uint8_t* TzkBufferManager::ModifyCachedRanges(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction,
                                              TzkRangeFinder find, void* context, bool& whole,
                                              const TzkBlockRelease* pin) {
  if (uint8_t* image = LogRangesOfPin(file, number, transaction, find, context, pin)) {
    whole = false;
    return image;
  }
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  if (!b) return nullptr;
  whole = true;
  if (uint8_t* image = ModifyRangesOfOlderCopy(*b, transaction, find, context)) {
    whole = false;
    return image;
  }
  BeginModify(*b, transaction);
  return GetData(*b, &transaction, true);
}

uint8_t* TzkBufferManager::ModifyOlderCopyRanges(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction,
                                                 TzkRangeFinder find, void* context, const TzkBlockRelease* pin) {
  if (uint8_t* image = LogRangesOfPin(file, number, transaction, find, context, pin)) return image;
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  return b ? ModifyRangesOfOlderCopy(*b, transaction, find, context) : nullptr;
}

uint8_t* TzkBufferManager::ModifyRangesOfOlderCopy(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction,
                                                   TzkRangeFinder find, void* context) {
  TzkReadOnlyBlock* b = &block;
  TzkBaseTransactionLevel& level = *transaction.CurrentLevel();
  if (b->newest_ && b->transaction_ == &transaction) {
    TzkModifiedBlock& m = *b->newest_;
    if (m.txLevel_ != &level && m.txLevel_->GetDepth() < level.GetDepth() && m.memory_ && !m.blank_ &&
        m.memory_->State() == TzkCacheBlock::kMapped && m.memory_->Data()) {
      // A level that keeps a whole image of the copy writes it freely (the
      // usual path hands it out without another image).
      if (!m.inTable_ && !(m.undo_ && m.undo_->level_ == &level)) {
        TzkByteRange ranges[TzkLevelUndo::kMaxRanges];
        const uint32_t count = find(m.memory_->Data(), ranges, TzkLevelUndo::kMaxRanges, context);
        if (count > 0 && count <= TzkLevelUndo::kMaxRanges && LogRanges(m, level, ranges, count)) {
          if (b->pins_.load(std::memory_order_acquire) == 0) return GetData(*b, &transaction, true);
          // A pinned copy (a level hold's block, taken again by each level
          // of a run of statements) is what GetData gives for writing, mapped
          // and not blank, without the cache list move: eviction passes a
          // pinned image by, and the run's first take placed it already.
          m.memory_->ClearMarks();
          return m.memory_->Map();
        }
      }
    }
  }
  return nullptr;
}

uint8_t* TzkBufferManager::LogPinnedRanges(TzkReadOnlyBlock& b, TzkBaseTransaction& transaction, TzkRangeFinder find,
                                           void* context) ZK_NO_THREAD_SAFETY_ANALYSIS {
  // The caller's pin keeps every other thread off the block's objects (see
  // ModifyCachedRanges); the transaction's own objects change only on its
  // thread, this one.
  if (b.transaction_ != &transaction || !b.newest_) return nullptr;
  // The transaction owns a copy: its level 0 exists (CurrentLevel made it).
  TzkBaseTransactionLevel& level =
      transaction.currentLevel_ ? *transaction.currentLevel_ : *transaction.CurrentLevel();
  TzkModifiedBlock& m = *b.newest_;
  if (m.txLevel_ == &level || m.txLevel_->GetDepth() >= level.GetDepth() || !m.memory_ || m.blank_ || m.inTable_ ||
      m.memory_->State() != TzkCacheBlock::kMapped || !m.memory_->Data() || (m.undo_ && m.undo_->level_ == &level))
    return nullptr;
  TzkByteRange ranges[TzkLevelUndo::kMaxRanges];
  const uint32_t count = find(m.memory_->Data(), ranges, TzkLevelUndo::kMaxRanges, context);
  if (count == 0 || count > TzkLevelUndo::kMaxRanges || !LogRanges(m, level, ranges, count)) return nullptr;
  m.memory_->ClearMarks();
  return m.memory_->Data();
}

void TzkBufferManager::MarkBlockEmpty(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction) {
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  if (!b) return;
  BeginModify(*b, transaction);
  TzkModifiedBlock& m = *b->newest_;
  m.blank_ = true;
  if (m.memory_) m.memory_->ClearMarks();
  if (file.IsMemoryOnly() && b->pins_.load(std::memory_order_acquire) == 0) {
    Unlist(m);
    m.memory_.reset();
    m.level_ = 0;
  }
}

uint8_t* TzkBufferManager::GetNewBlock(TzkBaseFile& file, TzkBaseTransaction& transaction, TzkBlockRelease& release,
                                       uint32_t number) {
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  uint8_t* data = PinnedData(FindOrCreateBlock(file, number, true), &transaction, release, true, nullptr, true);
  KeepWithinBudget();
  return data;
}

uint8_t* TzkBufferManager::OpenHeaderBlock(TzkBaseFile& file, TzkBaseTransaction* transaction,
                                           TzkBlockRelease& release, bool forWrite, const TzkKeyList& keys) {
  TzkPadlockGuard g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* existing = FindBlock(file, 0);
  if (!existing && !file.IsMemoryOnly() && !file.HeaderFactory()) file.OpenHeader(keys);
  TzkReadOnlyBlock& b = existing ? *existing : FindOrCreateBlock(file, 0, file.IsMemoryOnly());
  uint8_t* data = PinnedData(b, transaction, release, forWrite);
  const int64_t stamp = zkLoadLE64(data + 8);
  RaiseTransactionNumber(stamp);
  KeepWithinBudget();
  return data;
}

void TzkBufferManager::RemoveFile(TzkBaseFile& file) { RemoveFileBlocks(file, true); }

void TzkBufferManager::RemoveFileBlocks(TzkBaseFile& file, bool discardQueue) {
  // A running write-out of the file ends first.
  std::lock_guard<TzkFileWriteMutex> w(file.writeMutex_);
  TzkPadlockGuard g(padlock_);
  file.blocks_.ForEach([](TzkReadOnlyBlock& block) {
    zkAssert(block.pins_.load(std::memory_order_acquire) == 0 || block.queued_.load(),
             "RemoveFile: a block of the file is still in use");
  });
  if (discardQueue) file.DiscardQueue();
  // Snapshot links of other transactions to this file and its blocks (a
  // parked view loses its link here as an active one does, and stays
  // sound for the other files).
  file.blocks_.ForEach([this](TzkReadOnlyBlock& block) ZK_NO_THREAD_SAFETY_ANALYSIS {
    while (!block.snapshotLinks_.empty()) {
      TzkBlockSnapShotLink* link = block.snapshotLinks_.back();
      TzkReadView* snap = link->snapshot_;
      RemoveBlockSnapshotLink(*link);
      std::erase_if(snap->blockLinks_, [&](const auto& p) { return p.get() == link; });
    }
    while (block.newest_) FreeNewestCopy(block);
    if (block.transaction_) UnlinkBlockFromTransaction(block);
  });
  while (!file.snapshotLinks_.empty()) {
    TzkFileSnapShotLink* link = file.snapshotLinks_.back();
    TzkReadView* snap = link->snapshot_;
    RemoveFileSnapshotLink(*link);
    std::erase_if(snap->fileLinks_, [&](const auto& p) { return p.get() == link; });
  }
  if (file.changingTransaction_) UnlinkFileFromTransaction(file);
  file.blocks_.ForEach([this](TzkReadOnlyBlock& block) ZK_NO_THREAD_SAFETY_ANALYSIS { Unlist(block); });
  readOnlyBlocks_ -= static_cast<int64_t>(file.blocks_.Size());
  file.blocks_.Clear();
  file.snapshotBits_.clear();
  for (uint32_t i = 0; i < file.snapshotSlotCount_; ++i)
    file.snapshotSlots_[i].store(nullptr, std::memory_order_relaxed);
}

void TzkBufferManager::DropFailedFile(TzkBaseFile& file) noexcept {
  TzkPadlockGuard g(padlock_);
  ViewsChange();
  file.DiscardQueue();
  std::vector<TzkReadOnlyBlock*> blocks;
  blocks.reserve(file.blocks_.Size());
  file.blocks_.ForEach([&blocks](TzkReadOnlyBlock& block) { blocks.push_back(&block); });
  for (TzkReadOnlyBlock* b : blocks) {
    if (b->pins_.load(std::memory_order_acquire) > 0) continue;
    FreeMemory(*b);
    MaybeDropBlock(*b);
  }
}

// ---- Statistics -----------------------------------------------------------------------

namespace {

const char* const kStatisticNames[] = {
    "Block Cache Available (Recently / Frequently)",
    "Block Cache Used (Recently / Frequently)",
    "Block Cache Tracked (Recently / Frequently)",
    "Block Cache Miss Recently Used",
    "Block Cache Miss Frequently Used",
    "Block Cache Hit Recently Used",
    "Block Cache Hit Frequently Used",
    "Block Cache Eviction Recently Used",
    "Block Cache Eviction Frequently Used",
    "Transaction Commit",
    "Transaction Commit Nested",
    "Transaction Rollback",
    "Transaction Rollback Nested",
    "Blocks Read",
    "Blocks Written",
    "Temporary Storage in use",
};

}  // namespace

void TzkBufferManager::ListStatisticNames(TStringList& list) {
  for (const char* name : kStatisticNames) list.Add(name);
}

void TzkBufferManager::ListStatistics(TStringList& list) {
  TzkPadlockGuard g(padlock_);
  ListCacheStatistics(list);
  list.Add(zkFormatGrouped(statCommits_));
  list.Add(zkFormatGrouped(statNestedCommits_));
  list.Add(zkFormatGrouped(statRollbacks_));
  list.Add(zkFormatGrouped(statNestedRollbacks_));
  list.Add(zkFormatGrouped(static_cast<int64_t>(BlocksRead())));
  list.Add(zkFormatGrouped(static_cast<int64_t>(BlocksWritten())));
  list.Add(zkFormatGrouped(TempBytesInUse() / 1024) + " kbyte");
}

void TzkBufferManager::ListEmptyStatistics(TStringList& list) {
  for (int i = 0; i < 3; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < 12; ++i) list.Add("0");
  list.Add("0 kbyte");
}

int64_t TzkBufferManager::ReadOnlyBlockCount() {
  TzkPadlockGuard g(padlock_);
  return readOnlyBlocks_;
}

int64_t TzkBufferManager::PeakBlockObjects() {
  TzkPadlockGuard g(padlock_);
  return peakReadOnlyBlocks_;
}

void TzkBufferManager::ResetPeakBlockObjects() {
  TzkPadlockGuard g(padlock_);
  peakReadOnlyBlocks_ = readOnlyBlocks_;
}

int32_t TzkBufferManager::SnapshotCount() {
  TzkPadlockGuard g(padlock_);
  return snapshotCount_;
}
