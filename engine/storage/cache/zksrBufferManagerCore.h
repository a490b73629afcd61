// The buffer manager (`TzkBufferManager`): the one object through which the
// engine reads, changes, commits and rolls back blocks. It is the block
// cache (its private base, zksrBlockCache) plus the block objects of the
// open files, the transactions' block and file lists, the transaction
// counter and the snapshot registry. Its functions are implemented by job:
// block lookup here (zksrBufferManagerCore.cpp), copies, snapshots and
// rollback in zksrTransaction.cpp, the phased commit in zksrCommit.cpp.
//
// Cache. For every cached block of an open file there is one read-only block
// object holding the committed image. A transaction that changes the block
// gets a copy per nesting level (`TzkModifiedBlock`); snapshot transactions
// keep old committed images (`TzkBlockSnapShot`). Images live in memory
// within the MaxRAM budget; eviction drops committed images of disk files
// (they are read again when needed) and pushes other images to the temporary
// storage.
//
// What it guards. The padlock (`Padlock()`, the cache's) guards the cache,
// every block object, the files' cache and transaction fields, the
// transactions' block and file lists, the transaction counter and the
// snapshot registry. A snapshot links itself to a file on the padlock's
// shared side as well, under the file link mutex (LinkFileShared). Pin
// counts, queued flags, use counts and the read/write counters are
// atomic. The fetch of a cached, unchanged
// committed image, or of the caller's own newest copy of a block its
// transaction changed (FetchCached), takes only the padlock's shared side: it
// reads that state and changes only the atomics, so such fetches run
// together, and never beside a holder of the padlock. File I/O of commits (journals, table writes, syncs) runs
// outside the padlock.
//
// Locks, in the order they are taken:
//   file write mutexes (by address) -> buffer manager padlock
//   buffer manager padlock (shared side) -> file link mutex (a leaf)
//   flush thread mutex (alone; the flush thread syncs without it)
// The padlock is re-entrant and re-entered by design in two places: a
// file's header is read (TzkBaseFile::OpenHeader, which takes the padlock
// for the block counts) while OpenHeaderBlock holds it, and the early
// commit of eviction runs under the padlock and drops the blocks of a
// failed file (DropFailedFile) on the way out. Functions marked
// ZK_EXCLUDES(padlock) must not be entered with it held: they take a write
// mutex (RemoveFileBlocks, Commit) or do I/O outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zksrBlockCache.h"
#include "zksrByteRange.h"

class TzkBaseFile;
class TzkBaseTransaction;
class TzkReadView;
class TzkBaseTransactionLevel;
class TzkFlushList;
class TzkBaseJournalEngine;
class TzkModifiedBlock;
class TzkBlockSnapShot;
class TzkFileSnapShotLink;
class TzkBlockSnapShotLink;
class TzkLevelUndo;
struct TzkRetiredImage;
using TzkKeyList = std::vector<std::string>;

// How a fetch checks the block it hands out (`TzkBufferManager::FetchBlock`).
struct TzkBlockFetch {
  // The header format checks the image's own number and this owner id
  // (0: the own number only, as the format defines).
  int32_t ExpectedOwner = 0;
  // The fetch answers nullptr, without pinning, when the number is not a
  // block of the file as the transaction sees it.
  bool CheckRange = false;
  // When given, receives the image's BlockOwnerID (0 without header format).
  int32_t* Owner = nullptr;
  // When given, receives whether a read hands out the block's committed
  // image in memory (not a transaction's copy, a snapshot's image or the
  // shared zero image): the one image that keeps its address while pinned
  // (see TzkBaseFile::ViewGeneration).
  bool* Committed = nullptr;
};

class TzkBufferManager : public TzkObject, private TzkBlockCache {
 public:
  using TzkBlockCache::kDefaultMaxRAM;
  using TzkBlockCache::kMaxRAMLimit;
  // A transaction's first copies of this many disk blocks leave the
  // committed images in memory (see NewCopy); its later ones take them
  // over.
  static constexpr int32_t kCopiedCommittedImages = 32;

  explicit TzkBufferManager(std::string tempFolder);
  // No read-only block may remain (every file removed).
  ~TzkBufferManager() override;
  TzkBufferManager(const TzkBufferManager&) = delete;
  TzkBufferManager& operator=(const TzkBufferManager&) = delete;

  // ---- Budget and temporary storage (the cache) ----
  using TzkBlockCache::GetAvailableMemory;
  using TzkBlockCache::MaxRAM;
  using TzkBlockCache::SetMaxRAM;
  using TzkBlockCache::SetTempStoreSize;
  using TzkBlockCache::TempFolder;
  using TzkBlockCache::Balance;
  using TzkBlockCache::MissCount;
  using TzkBlockCache::SetPolicy;
  using TzkCachePolicy = TzkBlockCache::TzkCachePolicy;

  // ---- Blocks ----
  uint8_t* GetBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release, bool forWrite,
                    uint32_t number) ZK_EXCLUDES(padlock_);
  // GetBlock with the header format's checks in the same padlock hold (see
  // TzkBlockFetch); a failed check raises with nothing pinned. The checks of
  // an unchanged committed image are remembered on the image, so repeated
  // fetches of a cached block read none of its bytes here.
  uint8_t* FetchBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release, bool forWrite,
                      uint32_t number, const TzkBlockFetch& fetch) ZK_EXCLUDES(padlock_);
  // Whether `number` is a block of the file as the transaction sees it:
  // not 0; below the in-transaction count for the transaction changing the
  // file, the count of its file link for a snapshot, else the committed
  // count.
  bool IsBlockOfFile(TzkBaseFile& file, uint32_t number, TzkBaseTransaction* transaction) ZK_EXCLUDES(padlock_);
  // Only for a cached block: takes it into the transaction and returns its
  // writable image without a pin; nullptr when not cached.
  uint8_t* ModifyCachedBlock(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction)
      ZK_EXCLUDES(padlock_);
  // ModifyCachedBlock for a change that writes only the ranges `find`
  // answers: a nested level that changes in place a copy an older level
  // owns keeps only those bytes as its before image, not the whole block (a
  // statement's level in a transaction writes a few dozen bytes of the
  // blocks an insert fills). `whole` receives false when the level's image
  // of the block is such a partial one: every further change of the block
  // at this level then needs a call of its own before it writes (this one
  // again, or any other call taking the block for writing, which makes the
  // image whole); true: the level may write the block anywhere until it
  // ends, as after ModifyCachedBlock.
  //
  // `pin`: the caller keeps the block pinned (a level hold's block, taken
  // again by each statement's level of a transaction). The level's ranges
  // are then logged without the padlock when the block's newest copy is an
  // older level's of the transaction: what that touches (the copy's log
  // fields and marks, the level's log) is changed by no other thread, and
  // read by another one (eviction, under the padlock) only once the block is
  // unpinned, which orders it after this change.
  uint8_t* ModifyCachedRanges(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction,
                              TzkRangeFinder find, void* context, bool& whole, const TzkBlockRelease* pin = nullptr)
      ZK_EXCLUDES(padlock_);
  // ModifyCachedRanges' partial case alone: the image when the level keeps
  // only the ranges `find` answers as its before image (a copy of an older
  // level of the transaction, in memory); nullptr, nothing taken, in every
  // other case: the caller then takes the block for writing the usual way,
  // which makes any new copy under the cache's budget. `pin`: as for
  // ModifyCachedRanges (a block the caller read and keeps pinned while it
  // writes, such as an updated record's).
  uint8_t* ModifyOlderCopyRanges(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction,
                                 TzkRangeFinder find, void* context, const TzkBlockRelease* pin = nullptr)
      ZK_EXCLUDES(padlock_);
  void MarkBlockEmpty(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction) ZK_EXCLUDES(padlock_);
  // A block created blank, taken for writing; its bytes are undefined: the
  // caller writes every one (the block layer's callers clear it whole).
  uint8_t* GetNewBlock(TzkBaseFile& file, TzkBaseTransaction& transaction, TzkBlockRelease& release,
                       uint32_t number) ZK_EXCLUDES(padlock_);
  // Block 0 (see TzkBaseFile::OpenHeader); raises the transaction counter
  // to block 0's stamp.
  uint8_t* OpenHeaderBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                           bool forWrite, const TzkKeyList& keys) ZK_EXCLUDES(padlock_);
  // Drops every cached block of the file (no I/O) and unlinks it from its
  // transaction. Waits for a running write-out of the file.
  void RemoveFile(TzkBaseFile& file) ZK_EXCLUDES(padlock_);
  // RemoveFile; `discardQueue` false when the file's platform part is gone
  // (destruction).
  void RemoveFileBlocks(TzkBaseFile& file, bool discardQueue) ZK_EXCLUDES(padlock_);

  // ---- Transactions ----
  // Commits the current level. At the outer level the commit is journaled
  // and the blocks are queued on their files; with `flushList` nullptr a
  // list is made and written at once.
  void Commit(TzkBaseTransaction& transaction, TzkFlushList* flushList, bool early) ZK_EXCLUDES(padlock_);
  void Rollback(TzkBaseTransaction& transaction) ZK_EXCLUDES(padlock_);
  void DiscardLevel(TzkBaseTransactionLevel& level) ZK_EXCLUDES(padlock_);
  // Transaction numbers come from one counter of the process, shared by
  // every buffer manager: journals are named by the number, and two engines
  // committing in one folder must never pick the same journal name.
  int64_t NextTransactionNumber() noexcept;
  // Counts the levels and transactions thrown away (rolled back or
  // discarded) in the process, by any buffer manager: what a reader saw
  // may come back different only through a write or through one of these,
  // so a reader keeping a conclusion about a table's records keeps this
  // count with it (TzkServerTableCursor's end-of-table note).
  static uint64_t RevertCount() noexcept;
  int64_t GetTransactionNumber() noexcept;
  // Sets the counter to `value` when that is larger.
  void RaiseTransactionNumber(int64_t value) noexcept;
  // Tests only, with no engine of the process live: starts the counter
  // again at 0, so that runs which build the same tables stamp the same
  // transaction numbers into their blocks and compare byte for byte.
  static void ResetTransactionNumberForTesting() noexcept;

  // ---- Statistics ----
  static void ListStatisticNames(TStringList& list);
  void ListStatistics(TStringList& list) ZK_EXCLUDES(padlock_);
  static void ListEmptyStatistics(TStringList& list);
  uint64_t BlocksRead() const noexcept { return blocksRead_.load(std::memory_order_relaxed); }
  uint64_t BlocksWritten() const noexcept { return blocksWritten_.load(std::memory_order_relaxed); }
  void CountBlockRead() noexcept { blocksRead_.fetch_add(1, std::memory_order_relaxed); }
  void CountBlockWritten() noexcept { blocksWritten_.fetch_add(1, std::memory_order_relaxed); }

  // ---- Diagnostics (tests) ----
  using TzkBlockCache::MappedPages;
  using TzkBlockCache::Padlock;
  using TzkBlockCache::PeakMappedPages;
  using TzkBlockCache::ResetPeakMappedPages;
  using TzkBlockCache::TargetPages;
  using TzkBlockCache::TempStorage;
  using TzkBlockCache::TrackedPages;
  using TzkBlockCache::UsedPages;
  int64_t ReadOnlyBlockCount() ZK_EXCLUDES(padlock_);
  // The most committed-block objects (each with its copies) there were
  // since ResetPeakBlockObjects: what the cache holds besides its images.
  int64_t PeakBlockObjects() ZK_EXCLUDES(padlock_);
  void ResetPeakBlockObjects() ZK_EXCLUDES(padlock_);
  // How many images of new blocks eviction wrote straight to their table
  // files (diagnostics and tests).
  int64_t DirectWriteCount() ZK_EXCLUDES(padlock_);
  // How many of those blocks are kept as a number only, without block
  // objects, until they are used again (diagnostics and tests).
  int64_t ForgottenDirectBlockCount() ZK_EXCLUDES(padlock_);
  int32_t SnapshotCount() ZK_EXCLUDES(padlock_);
  // How many snapshots were registered so far (no lock): a snapshot whose
  // TzkBaseTransaction::SnapshotEpoch is above a value read here began
  // after that read.
  uint64_t SnapshotEpoch() const noexcept { return snapshotEpoch_.load(std::memory_order_acquire); }
  // Ends a kept view (see TzkReadView) that its owner will not use again:
  // parked or never registered; not while a transaction reads through it.
  // After it no other thread reaches the view.
  void ReleaseView(TzkReadView& view) noexcept ZK_EXCLUDES(padlock_);
  // Parked views now (diagnostics and tests).
  int32_t IdleViewCount() const noexcept { return idleViews_.load(std::memory_order_acquire); }
  // See TzkBaseTransaction::HasChangedFile.
  static bool TransactionChangedFile(const TzkBaseTransaction& transaction, const TzkBaseFile& file) noexcept;
  // How many before images nested levels took of copies of older levels
  // (instead of copying those blocks again; diagnostics and tests).
  int64_t LevelUndoCount() ZK_EXCLUDES(padlock_);
  // How many of those kept only ranges of the block, in the level's range
  // log (ModifyCachedRanges; counted once per copy and level).
  int64_t PartialUndoCount() ZK_EXCLUDES(padlock_);
  // How many outer commits changed no disk file (a transaction that only
  // read, or changed memory-only files only): committed in the cache alone,
  // without journal, flush list or write-out (diagnostics and tests).
  int64_t CacheOnlyCommitCount() ZK_EXCLUDES(padlock_);
  // Tests: called by every outer commit between its first phase and the
  // journal writing, outside the padlock (a seam for what runs meanwhile).
  void SetCommitPhaseHook(std::function<void()> hook) { commitPhaseHook_ = std::move(hook); }

 private:
  // Each of these reaches into the manager's state under its padlock: the
  // transaction registers and frees its snapshot id and throws its blocks
  // away when destroyed; the flush list drops the blocks of failed files;
  // the block objects answer the cache's eviction.
  friend class TzkBaseTransaction;
  friend class TzkFlushList;
  friend class TzkBaseFile;  // the batched write-out of its queue
  friend class TzkReadOnlyBlock;
  friend class TzkModifiedBlock;
  friend class TzkBlockSnapShot;

  TzkBlockCache& Cache() noexcept { return *this; }

  // ---- Block lookup (zksrBufferManagerCore.cpp) ----
  TzkReadOnlyBlock* FindBlock(TzkBaseFile& file, uint32_t number) ZK_REQUIRES(padlock_);
  // The partial case of ModifyCachedRanges (see ModifyOlderCopyRanges).
  uint8_t* ModifyRangesOfOlderCopy(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction, TzkRangeFinder find,
                                   void* context) ZK_REQUIRES(padlock_);
  TzkReadOnlyBlock& FindOrCreateBlock(TzkBaseFile& file, uint32_t number, bool blank) ZK_REQUIRES(padlock_);
  // Whether the block lies inside the file's committed block count (it has
  // a committed image; blocks past it are new in the changing transaction).
  static bool IsCommittedBlock(const TzkReadOnlyBlock& block) noexcept;
  void DropBlock(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  void MaybeDropBlock(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  // `keepMarks`: a writable hand-out of the transaction's copy keeps the
  // header checks it remembers (see CheckFetched).
  uint8_t* GetData(TzkReadOnlyBlock& block, TzkBaseTransaction* transaction, bool forWrite, bool keepMarks = false)
      ZK_REQUIRES(padlock_);
  // Reads a block's committed image into the cache unless it is there.
  // A read at most kScanStep blocks past the file's previous read, after
  // kScanReads - 1 such reads, enters as a scan's (TzkBlockCache::Touch).
  static constexpr uint32_t kScanStep = 16;
  static constexpr uint32_t kScanReads = 4;
  void LoadCommitted(TzkReadOnlyBlock& block) ZK_REQUIRES(padlock_);
  void Pin(TzkReadOnlyBlock& block, TzkBlockRelease& release) noexcept ZK_REQUIRES(padlock_);
  bool InFileView(TzkBaseFile& file, uint32_t number, TzkBaseTransaction* transaction) const
      ZK_REQUIRES_SHARED(padlock_);
  // A read of a block whose image is mapped and already checked as `fetch`
  // asks, by a transaction that does not read a snapshot: the committed
  // image, or the caller's own newest copy when its transaction changed the
  // block. Looked up and pinned under the padlock's shared side only,
  // beside other such fetches (no list move, no eviction; the image's
  // use count stands for the hit). nullptr when the block needs the
  // padlock (not cached or not in memory, a blank copy or one in the table,
  // an image kept for the snapshot, a snapshot the file's link slots do not
  // reach yet, checks not remembered, a failed file, out of range, the
  // cache over its budget): the caller then
  // takes the usual path, which answers every case.
  uint8_t* FetchCached(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                       uint32_t number, const TzkBlockFetch* fetch) ZK_EXCLUDES(padlock_);
  // The header format's checks of an image fetched from `block` (see
  // TzkBlockFetch), skipped for an unchanged image already checked alike.
  void CheckFetched(TzkReadOnlyBlock& block, const uint8_t* data, bool forWrite, const TzkBlockFetch& fetch)
      ZK_REQUIRES(padlock_);
  // The image of a found or new block for a caller, taken into the
  // transaction when `forWrite`, pinned; a block the call made is dropped
  // again when this fails. With `fetch`, the image's header checks run
  // before the pin (a failed check pins nothing). `overwritten`: see
  // BeginModify.
  uint8_t* PinnedData(TzkReadOnlyBlock& block, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                      bool forWrite, const TzkBlockFetch* fetch = nullptr, bool overwritten = false)
      ZK_REQUIRES(padlock_);
  // Eviction of the three kinds of block objects.
  int TryRelease(TzkReadOnlyBlock& block) ZK_REQUIRES(padlock_);
  int TryRelease(TzkModifiedBlock& copy) ZK_REQUIRES(padlock_);
  int TryRelease(TzkBlockSnapShot& image) ZK_REQUIRES(padlock_);
  // Eviction of a new block's copy straight to its place in the table file
  // (TzkModifiedBlock::inTable_): whether the copy qualifies, the write
  // (false when it failed: the copy then goes to the temporary storage),
  // and reading such an image back into memory.
  bool MayWriteCopyToTable(TzkModifiedBlock& copy) ZK_REQUIRES(padlock_);
  bool WriteCopyToTable(TzkModifiedBlock& copy) ZK_REQUIRES(padlock_);
  void LoadCopyFromTable(TzkModifiedBlock& copy) ZK_REQUIRES(padlock_);
  // A block whose copy eviction wrote to the table keeps only its number
  // (TzkBaseFile::directBlocks_) when nothing else holds its objects: no
  // pin, no queued write, no committed image, no snapshot, the outermost
  // level's only copy. Its objects come back, as they were, when the block
  // is looked up again (FindBlock); the commit and the rollback settle the
  // numbers with the file's link to the transaction
  // (UnlinkFileFromTransaction). The block stays counted among the
  // transaction's changed blocks and its level's copies meanwhile.
  static bool MayForget(const TzkReadOnlyBlock& block) noexcept;
  void MaybeForgetDirectBlock(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  TzkReadOnlyBlock& RestoreDirectBlock(TzkBaseFile& file, uint32_t number) ZK_REQUIRES(padlock_);
  // The same for a block inside the committed count whose copy eviction
  // pushed to the temporary storage: the file keeps the copy's slot
  // (TzkBaseFile::storedBlocks_); the committed image is the table's. The
  // outer commit journals such blocks by number and slot and writes them
  // to the table in its commit in cache (WriteStoredCopies), or brings
  // their objects back when a snapshot transaction is open.
  void MaybeForgetStoredBlock(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  TzkReadOnlyBlock& RestoreStoredBlock(TzkBaseFile& file, uint32_t number, uint32_t slot) ZK_REQUIRES(padlock_);
  void RestoreForgottenImages() override ZK_REQUIRES(padlock_);
  // Both kinds: the commit or the rollback is over for the file.
  void SettleDirectBlocks(TzkBaseFile& file) noexcept ZK_REQUIRES(padlock_);
  // The link between a forgotten block's objects and its transaction.
  TzkReadOnlyBlock& RestoreBlockObjects(TzkBaseFile& file, uint32_t number, bool zero,
                                        std::unique_ptr<TzkCacheBlock>* image) ZK_REQUIRES(padlock_);
  void ForgetBlockObjects(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  // Drops the cached blocks of a file whose commit failed (no I/O). Takes
  // the padlock; re-entered from the early commit of eviction.
  void DropFailedFile(TzkBaseFile& file) noexcept;

  // ---- Copies and transaction links (zksrTransaction.cpp) ----
  // Takes the block into the transaction's current level (a new copy when
  // the level has none). A blank block's first copy is zero-filled unless
  // `overwritten`: its caller writes every byte before anything reads it.
  void BeginModify(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction, bool overwritten = false)
      ZK_REQUIRES(padlock_);
  void MarkFileChanged(TzkBaseFile& file, TzkBaseTransaction& transaction) ZK_REQUIRES(padlock_);
  void UnlinkFileFromTransaction(TzkBaseFile& file) noexcept ZK_REQUIRES(padlock_);
  void UnlinkBlockFromTransaction(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  TzkModifiedBlock& NewCopy(TzkReadOnlyBlock& block, TzkBaseTransactionLevel& level) ZK_REQUIRES(padlock_);
  // A new mapped image of the size (contents undefined): the newest spare
  // when it has that size, else a new one.
  std::unique_ptr<TzkCacheBlock> NewImage(uint8_t sizeIndex) ZK_REQUIRES(padlock_);
  // Frees an image nothing refers to any more, or keeps it as a spare (a
  // mapped image while there is room).
  void DiscardImage(std::unique_ptr<TzkCacheBlock> image) noexcept ZK_REQUIRES(padlock_);
  void FreeNewestCopy(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  // Before images of nested levels (TzkLevelUndo). SaveUndo keeps the
  // copy's image for `level` and returns false (nothing kept) when the
  // level's images would pass their limit. RestoreUndo writes the newest
  // image of its copy back; DropUndo forgets it. Both take the image off its
  // copy's stack and out of its level, and give its memory to the pool.
  bool SaveUndo(TzkModifiedBlock& copy, TzkBaseTransactionLevel& level) ZK_REQUIRES(padlock_);
  // A record for a new image, from the pool when it has one.
  std::unique_ptr<TzkLevelUndo> TakeUndoRecord() ZK_REQUIRES(padlock_);
  // Appends the copy's `ranges` (as they are now) to `level`'s range log;
  // false (nothing kept) when a range lies outside the block or the level
  // would pass the limits of what it logs of the copy or keeps in all.
  // Under the padlock, or without it for a block the caller keeps pinned
  // (see ModifyCachedRanges).
  bool LogRanges(TzkModifiedBlock& copy, TzkBaseTransactionLevel& level, const TzkByteRange* ranges,
                 uint32_t count);
  // The part of ModifyRangesOfOlderCopy that needs no padlock, for a pinned
  // block (see ModifyCachedRanges): the image, or nullptr, nothing taken.
  uint8_t* LogPinnedRanges(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction, TzkRangeFinder find,
                           void* context);
  // LogPinnedRanges when `pin` holds block `number` of `file`; nullptr,
  // nothing taken, for no pin or a pin of another block.
  uint8_t* LogRangesOfPin(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction, TzkRangeFinder find,
                          void* context, const TzkBlockRelease* pin);
  // Writes `level`'s log back, newest entry first, and empties it (a
  // rollback or a discard, after the level's whole images).
  void ReplayLevelLog(TzkBaseTransactionLevel& level) noexcept ZK_REQUIRES(padlock_);
  // A nested commit: entries of copies `parent` owns or keeps a whole image
  // of are dropped, the others appended to `parent`'s log.
  void CommitLevelLog(TzkBaseTransactionLevel& level, TzkBaseTransactionLevel& parent) noexcept
      ZK_REQUIRES(padlock_);
  // Empties `level`'s log without writing it back (the transaction ends).
  void DropLevelLog(TzkBaseTransactionLevel& level) noexcept ZK_REQUIRES(padlock_);
  // Clears every log entry of the copy's transaction that names it (a copy
  // freed before the levels that logged it ended).
  void ForgetLoggedCopy(TzkModifiedBlock& copy) noexcept ZK_REQUIRES(padlock_);
  std::unique_ptr<uint8_t[]> TakeUndoImage(uint8_t sizeIndex) ZK_REQUIRES(padlock_);
  void GiveUndoImage(uint8_t sizeIndex, std::unique_ptr<uint8_t[]> image) noexcept ZK_REQUIRES(padlock_);
  void RestoreUndo(TzkLevelUndo& undo) noexcept ZK_REQUIRES(padlock_);
  void DropUndo(TzkLevelUndo& undo) noexcept ZK_REQUIRES(padlock_);
  // A nested commit: each whole image of `level` is dropped when `parent`
  // owns its copy or keeps an older image of it, else it moves to
  // `parent`; then the log (CommitLevelLog).
  void CommitLevelUndos(TzkBaseTransactionLevel& level, TzkBaseTransactionLevel& parent) noexcept
      ZK_REQUIRES(padlock_);
  // Every whole image of `level`, newest first, then its log (a rollback or
  // a discard).
  void RestoreLevelUndos(TzkBaseTransactionLevel& level) noexcept ZK_REQUIRES(padlock_);
  // Forgets the images newer levels keep of a copy that goes.
  void DropCopyUndos(TzkModifiedBlock& copy) noexcept ZK_REQUIRES(padlock_);
  void RollbackBlockLevel(TzkReadOnlyBlock& block, TzkBaseTransactionLevel& level) noexcept ZK_REQUIRES(padlock_);
  void ThrowAwayLevel(TzkBaseTransaction& transaction, TzkBaseTransactionLevel& level) noexcept
      ZK_REQUIRES(padlock_);
  void ThrowAwayTransaction(TzkBaseTransaction& transaction) noexcept ZK_REQUIRES(padlock_);
  // The block count of the file's block 0: committed or the transaction's.
  void ReadBlockCountFrom(TzkBaseFile& file, TzkReadOnlyBlock& block0, bool committed) ZK_REQUIRES(padlock_);

  // ---- Snapshots (zksrTransaction.cpp) ----
  void RegisterSnapshot(TzkReadView& view) ZK_EXCLUDES(padlock_);
  void UnregisterSnapshot(TzkReadView& view) noexcept ZK_REQUIRES(padlock_);
  // A kept view for a new snapshot transaction: re-armed when parked and
  // still standing, else registered anew.
  void ArmView(TzkReadView& view) ZK_EXCLUDES(padlock_);
  // The end of a transaction that read through a kept view (and holds no
  // copy any more): parks the view when it still stands; true when parked
  // (or ended meanwhile by ViewsChange). Otherwise nothing is done: the
  // caller ends the view under the padlock (EndView).
  bool ParkView(TzkReadView& view) noexcept ZK_EXCLUDES(padlock_);
  // Frees a registered view's links and id (its state becomes
  // kUnregistered); nothing for an unregistered one.
  void EndView(TzkReadView& view) noexcept ZK_REQUIRES(padlock_);
  // Before committed images change that a snapshot may see: raises the
  // view serial and ends every parked view (see TzkReadView).
  void ViewsChange() noexcept ZK_REQUIRES(padlock_);
  // Ends every parked view (a writer's first copy: a parked view would keep
  // the committed images from going to the copy).
  void EndIdleViews() noexcept ZK_REQUIRES(padlock_);
  TzkFileSnapShotLink& AddFileSnapshotLink(TzkBaseFile& file, TzkReadView& snapshot) ZK_REQUIRES(padlock_);
  // A snapshot's first read of a file on the padlock's shared side links it
  // there, under fileLinkMutex_ (see TzkBaseFile::snapshotSlots_); false,
  // nothing done, when the file's slots do not reach the snapshot's id (the
  // padlock's path links it then). The caller's snapshot is not linked to
  // the file yet.
  bool LinkFileShared(TzkBaseFile& file, TzkReadView& snapshot) ZK_REQUIRES_SHARED(padlock_)
      ZK_NO_THREAD_SAFETY_ANALYSIS;
  // The link itself, the file's slots reaching the snapshot's id: under the
  // padlock, or on its shared side under fileLinkMutex_.
  TzkFileSnapShotLink& MakeFileSnapshotLink(TzkBaseFile& file, TzkReadView& snapshot)
      ZK_NO_THREAD_SAFETY_ANALYSIS;
  void RemoveFileSnapshotLink(TzkFileSnapShotLink& link) noexcept ZK_REQUIRES(padlock_);
  void RemoveBlockSnapshotLink(TzkBlockSnapShotLink& link) noexcept ZK_REQUIRES(padlock_);
  void FreeSnapshotLinks(TzkReadView& view) noexcept ZK_REQUIRES(padlock_);
  // Before a block's committed image changes: keeps it for every snapshot
  // that sees the block and has no image of it yet.
  void KeepSnapshotImages(TzkReadOnlyBlock& block) ZK_REQUIRES(padlock_);
  // A commit that changes several files gives every snapshot that sees one
  // of them a link to all of them, so that the snapshot keeps seeing the
  // files as of one moment.
  void LinkSnapshotsAcrossFiles(TzkBaseTransaction& transaction) ZK_REQUIRES(padlock_);

  // ---- Commit (zksrCommit.cpp) ----
  void CommitOuter(TzkBaseTransaction& transaction, TzkFlushList& list) ZK_EXCLUDES(padlock_);
  void CommitNested(TzkBaseTransaction& transaction) ZK_REQUIRES(padlock_);
  // Whether every file the transaction changed is memory-only (or it
  // changed none): its outer commit has nothing for the disk.
  bool CommitsInCacheOnly(const TzkBaseTransaction& transaction) const noexcept ZK_REQUIRES(padlock_);
  // Whether committing the transaction's files may change what a snapshot
  // view sees (see TzkReadView): any but a memory-only file without the
  // keep-snapshots flag that no snapshot is linked to.
  bool ChangesSnapshotViews(const TzkBaseTransaction& transaction) const noexcept ZK_REQUIRES(padlock_);
  // The current level's copy of one block becomes its committed image
  // (queued on a disk file); `early`: a pinned copy stays with the
  // transaction.
  void CommitBlockLevel(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction, bool early) ZK_REQUIRES(padlock_);
  // A committed image a commit replaced: kept in the block's retired list
  // when `retire` is given (a reader may hold it), else discarded.
  void RetireOrDiscard(TzkReadOnlyBlock& block, std::unique_ptr<TzkCacheBlock> replaced,
                       std::unique_ptr<TzkRetiredImage> retire) noexcept ZK_REQUIRES(padlock_);
  // Checks a committed header image (block 0) as a fetch would and marks
  // it, so that reads after the commit take the shared path.
  void MarkCommittedHeader(TzkReadOnlyBlock& block) noexcept ZK_REQUIRES(padlock_);
  void CommitBlocks(TzkBaseTransaction& transaction, bool early) ZK_REQUIRES(padlock_);
  void CollectFiles(TzkBaseTransaction& transaction, TzkFlushList& list, bool early) ZK_REQUIRES(padlock_);
  // The early commit of eviction: only when the write mutexes of every
  // changed file can be taken at once; false otherwise.
  bool TryEarlyCommit(TzkBaseTransaction& transaction) ZK_REQUIRES(padlock_);
  // The body of an early commit (padlock and write mutexes held).
  void CommitEarlyLocked(TzkBaseTransaction& transaction, TzkFlushList& list) ZK_REQUIRES(padlock_);
  // Takes block 0 of every changed disk file into the transaction.
  void StampHeaderBlocks(TzkBaseTransaction& transaction) ZK_REQUIRES(padlock_);
  // Writes the journal records of `blocks` (sorted by file and number) in
  // batches: each batch's images are pinned or copied under the padlock,
  // committed images not in memory are read from the table file, and the
  // records are written outside it.
  // One block to journal: its objects, or (Block nullptr) a block kept as
  // the slot of its copy's image.
  struct TzkJournalItem {
    TzkReadOnlyBlock* Block;
    TzkBaseFile* File;
    uint32_t Number;
    uint32_t Slot;
  };
  void WriteJournalBatches(TzkBaseTransaction& transaction, TzkBaseJournalEngine& journal,
                           const std::vector<TzkJournalItem>& blocks) ZK_EXCLUDES(padlock_);
  // The batched write-out of a file's queue: copies the committed images
  // of queued blocks into `out` (one block size each); images that come
  // from the temporary storage are checked by the header format here.
  void StageQueuedImages(TzkBaseFile& file, TzkReadOnlyBlock* const* blocks, size_t count, uint8_t* out);
  // After the staged blocks were written: gives them back to the cache and
  // drops committed images that are only in the temporary storage (the
  // table holds them now); then keeps the cache within its budget.
  void ReleaseWrittenBlocks(TzkReadOnlyBlock* const* blocks, size_t count) noexcept;
  // The commit in cache of blocks kept as a slot only: their images go
  // from the temporary storage to the table (the journal is durable by
  // then), or, with a snapshot transaction open, their objects come back
  // and take the usual path.
  void WriteStoredCopies(TzkBaseTransaction& transaction, TzkFlushList& list) ZK_REQUIRES(padlock_);

  void CountBlockObject() noexcept ZK_REQUIRES(padlock_) {
    if (++readOnlyBlocks_ > peakReadOnlyBlocks_) peakReadOnlyBlocks_ = readOnlyBlocks_;
  }
  int64_t readOnlyBlocks_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t peakReadOnlyBlocks_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t statCommits_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t statNestedCommits_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t statRollbacks_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t statNestedRollbacks_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t statDirectWrites_ ZK_GUARDED_BY(padlock_) = 0;
  int64_t forgottenBlocks_ ZK_GUARDED_BY(padlock_) = 0;
  // Counted under the padlock, or for a pinned block without it.
  std::atomic<int64_t> statLevelUndos_{0};
  std::atomic<int64_t> statPartialUndos_{0};
  int64_t statCacheOnlyCommits_ ZK_GUARDED_BY(padlock_) = 0;
  // Memory of before images given back, by size index, reused by the next
  // ones (a statement's level takes and gives back a few per execution).
  static constexpr size_t kUndoPoolDepth = 16;
  std::vector<std::unique_ptr<uint8_t[]>> undoPool_[zkMaxSizeIndex + 1] ZK_GUARDED_BY(padlock_);
  // Before-image records given back (without their memory, which goes to
  // undoPool_), reused by the next ones: a statement's level in a
  // transaction makes a few per execution, one per block it changes.
  static constexpr size_t kUndoRecordPoolDepth = 64;
  std::vector<std::unique_ptr<TzkLevelUndo>> undoRecordPool_ ZK_GUARDED_BY(padlock_);
  // The last committed images outer commits replaced, and the last clean
  // images eviction took from blocks (TryRelease), kept for the next copies
  // transactions take of blocks (NewCopy) and the next reads of blocks
  // from their files (LoadCommitted): blocks changed and committed
  // statement after statement (a kept result table's header and data
  // block, a counter), and reads over a table larger than the cache (each
  // evicts one clean image), allocate and free no image memory. Suspended
  // (TzkCacheBlock): outside the budget's count, at most kSpareImages
  // blocks besides it; freed with the manager. Declared after the cache
  // they belong to (a base), so they go before it.
  static constexpr size_t kSpareImages = 4;
  std::unique_ptr<TzkCacheBlock> spareImages_[kSpareImages] ZK_GUARDED_BY(padlock_);
  size_t spareImageCount_ ZK_GUARDED_BY(padlock_) = 0;
  // File links of ended snapshots, taken by the next links made: a
  // statement outside a transaction is a snapshot that links each file at
  // its first read (a join, every table's), and let them all go at its
  // end. Freed with the manager.
  static constexpr size_t kSpareFileLinks = 128;
  std::unique_ptr<TzkFileSnapShotLink> spareFileLinks_[kSpareFileLinks] ZK_GUARDED_BY(padlock_);
  size_t spareFileLinkCount_ ZK_GUARDED_BY(padlock_) = 0;
  // Taken on the padlock's shared side only, by a snapshot linking itself
  // to a file (LinkFileShared), a leaf: the file's links and snapshot bits,
  // the spare file links above and the snapshot's own list of file links
  // change there under it. Everything else that changes or reads them,
  // other than a snapshot reading its own slot, holds the padlock, which no
  // shared holder holds meanwhile.
  TzkMutex fileLinkMutex_;
  // Files whose storedBlocks_ is not empty.
  std::vector<TzkBaseFile*> storedFiles_ ZK_GUARDED_BY(padlock_);

  // Snapshot ids in use, and the view of each id.
  std::vector<uint8_t> snapshotBits_ ZK_GUARDED_BY(padlock_);
  std::vector<TzkReadView*> snapshotTable_ ZK_GUARDED_BY(padlock_);
  int32_t snapshotCount_ ZK_GUARDED_BY(padlock_) = 0;
  std::atomic<uint64_t> snapshotEpoch_{0};
  // Raised (under the padlock) before committed images change or a file
  // goes; read by a parked view's owner without it (see TzkReadView).
  std::atomic<uint64_t> viewSerial_{0};
  // Parked views among the registered ones (changed by whoever moves a
  // view into or out of kIdle).
  std::atomic<int32_t> idleViews_{0};
  std::function<void()> commitPhaseHook_;

  std::atomic<uint64_t> blocksRead_{0};
  std::atomic<uint64_t> blocksWritten_{0};
};
