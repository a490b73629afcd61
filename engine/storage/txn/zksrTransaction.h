// Transactions with nested levels and snapshots: the level
// (`TzkBaseTransactionLevel`: its block copies, lock count, state bits,
// nesting count), the transaction (`TzkBaseTransaction`: number, levels,
// the blocks and files it changes, snapshot links), and the transaction
// manager of a folder (`TzkBaseTransactionMgr`, which makes the journals of
// its files' commits). The buffer manager's copy, snapshot and rollback
// functions are implemented in zksrTransaction.cpp as well.
//
// What it guards. A transaction and its levels belong to one thread at a
// time (the session's); their block and file lists, changed count and
// snapshot links are under the buffer manager's padlock, as every block
// object. The transaction manager's padlock is the server's (it guards
// nothing here) and is taken before the buffer manager's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zkllSync.h"
#include "zkllTypes.h"
#include "zksrBufferManagerCore.h"
#include "zksrJournalEngineBase.h"

class TzkBaseFile;
class TzkReadOnlyBlock;
class TzkModifiedBlock;
class TzkFileSnapShotLink;
class TzkBlockSnapShotLink;
class TzkLevelUndo;

// Transaction level state bits.
inline constexpr uint8_t zkLevelCorrupted = 1;
inline constexpr uint8_t zkLevelDeadlocked = 2;
inline constexpr uint8_t zkLevelFrozen = 4;

// One entry of a nested level's range log: the old bytes of a range of a
// copy an older level owns, taken just before the level first wrote them
// through TzkBufferManager::ModifyCachedRanges; the bytes are at `at` in the
// level's byte log. Appended in the order taken; a rollback writes them
// back newest first, so the oldest bytes of each place win. An entry whose
// copy went (only a removed file frees a copy that a newer level logged)
// has `copy` cleared.
struct TzkLoggedRange {
  TzkModifiedBlock* copy;
  uint32_t offset;
  uint32_t length;
  uint32_t at;
};

class TzkBaseTransactionLevel : public TzkObject {
 public:
  TzkBaseTransactionLevel(TzkBaseTransaction& transaction, TzkBaseTransactionLevel* parent);
  ~TzkBaseTransactionLevel() override;

  TzkBaseTransactionLevel* Parent() const noexcept { return parent_; }
  TzkBaseTransaction& Transaction() const noexcept { return transaction_; }
  int32_t LevelNumber() const noexcept { return levelNumber_; }
  int32_t NestingCount() const noexcept { return nestingCount_; }
  int32_t GetDepth() const noexcept { return levelNumber_ + nestingCount_; }
  uint8_t State() const noexcept { return state_; }
  int32_t LockCount() const noexcept { return lockCount_; }
  int32_t CopyCount() const noexcept { return copyCount_; }
  // Before images this level keeps of copies of older levels it changed in
  // place (see TzkLevelUndo).
  int32_t UndoCount() const noexcept { return static_cast<int32_t>(undos_.size()); }
  // Entries of the level's range log (see TzkLoggedRange).
  int32_t LoggedRangeCount() const noexcept { return static_cast<int32_t>(log_.size()); }
  // Unique among the levels of the transaction, old and current (a level
  // object serves again under a new serial): what copies compare to tell
  // whether this level logged ranges of them.
  uint64_t Serial() const noexcept { return serial_; }

  // Sets bit 0 (corrupted) / bit 1 (deadlocked) on this level and every
  // newer one.
  void MarkCorrupted() noexcept;
  void MarkDeadlocked() noexcept;
  // Decrements the nesting count and returns false when it was above 0;
  // returns true when it was 0 (the level itself ends).
  bool LeaveNesting() noexcept;

 protected:
  // Whether the ended level holds nothing (no copy, before image or, for a
  // derived level, anything of its own): its transaction may then keep it
  // for its next nested level instead of freeing it.
  virtual bool HoldsNothing() const noexcept { return firstCopy_ == nullptr && undos_.empty() && log_.empty(); }

 private:
  friend class TzkBaseTransaction;  // levels are made, nested and freed by it

  // An ended level that held nothing, set up as a new level below `parent`
  // (as the constructor would; the before-image list keeps its room).
  void Rejoin(TzkBaseTransactionLevel& parent) noexcept;

  friend class TzkBufferManager;    // the copy list

  // Room for `bytes` more logged bytes (grown by doubling); raises, nothing
  // changed, when there is no memory.
  void LogRoom(uint32_t bytes);
  // What the level keeps to give older levels their images back: whole
  // images, log entries and logged bytes.
  size_t KeptBytes() const noexcept {
    return undoBytes_ + logUsed_ + log_.size() * sizeof(TzkLoggedRange);
  }

  TzkBaseTransaction& transaction_;
  TzkBaseTransactionLevel* parent_;
  TzkBaseTransactionLevel* child_ = nullptr;
  std::unique_ptr<TzkBaseTransactionLevel> ownedParent_;
  int32_t levelNumber_;
  TzkModifiedBlock* firstCopy_ = nullptr;
  TzkModifiedBlock* lastCopy_ = nullptr;
  int32_t copyCount_ = 0;
  // Guarded by the manager's padlock, as the copy list.
  std::vector<std::unique_ptr<TzkLevelUndo>> undos_;
  // The range log and its bytes (the object keeps their room, up to
  // kKeptLogRoom each, when it serves the next level). KeptBytes counts
  // them with the whole images (undoBytes_).
  static constexpr uint32_t kKeptLogRoom = 64u << 10;
  std::vector<TzkLoggedRange> log_;
  std::unique_ptr<uint8_t[]> logBytes_;
  uint32_t logUsed_ = 0;
  uint32_t logRoom_ = 0;
  uint32_t undoBytes_ = 0;
  uint64_t serial_ = 0;
  int32_t lockCount_ = 0;
  uint8_t state_ = 0;
  int32_t nestingCount_ = 0;
};

// Work a storage engine owes before the outer commit of a transaction in
// which it deferred it (the cached heap gives back its trailing empty map
// blocks there instead of at every change). The transaction runs each
// registered preparer once, before the commit of its outermost level takes
// any block; a preparer that throws fails the commit before anything is
// stored. `Forget` tells a preparer still registered that the transaction
// goes away without running it.
class TzkCommitPreparer {
 public:
  virtual ~TzkCommitPreparer() = default;
  virtual void PrepareCommit(TzkBaseTransaction& transaction) = 0;
  virtual void Forget(TzkBaseTransaction& transaction) noexcept = 0;
};

// An engine that keeps blocks of a transaction's current level pinned
// between its operations (a record engine keeps its writable header and the
// data block it fills across inserts). A watcher stays registered while
// what it pinned stays in place; the transaction calls LevelEnds once, and
// forgets the watcher, before a change of its level that does not keep
// that: a level rolls back or is discarded, the outermost level commits, or
// the transaction goes away. The watcher lets go of its pins there and
// registers again on its next use. Called on the transaction's thread,
// outside the buffer manager's padlock.
//
// A change that keeps the level's images in place (a nested level starts,
// a nested level commits into its parent and ends) calls nobody: the copies
// a watcher pinned stay in place as the parent's (or, under a new nested
// level, the current parent's), and the watcher, still registered, finds
// the change by LevelChanges. Its next use must take every pinned copy for
// writing at the level then current (a before image there) and take the
// images that gives. A statement's own level inside a transaction thus
// costs no call per watcher at its start and commit (a start on a frozen
// level only counts nesting and changes nothing at all).
class TzkLevelWatcher {
 public:
  virtual void LevelEnds(TzkBaseTransaction& transaction) noexcept = 0;

 protected:
  ~TzkLevelWatcher() = default;

 private:
  friend class TzkBaseTransaction;  // the watcher list
  TzkLevelWatcher* nextWatcher_ = nullptr;
};

// A snapshot's view: its registration (id and epoch) and what it reads
// through (its file links and the images commits kept for it). A snapshot
// transaction owns one for its life, or is given one its owner keeps
// across transactions (a session's statements outside a transaction): an
// ended transaction then parks the view instead of ending it, and the next
// one re-arms it without registering again or linking its files again.
//
// Invariant of a parked view: no committed image a snapshot may see has
// changed since it was registered (the manager's view serial it took then
// still stands), so its file links and block counts are what a new
// snapshot's would be; it keeps no image. Every commit that changes such
// images raises the serial first and then ends every parked view
// (TzkBufferManager::ViewsChange; not for a memory-only file without the
// keep-snapshots flag that no snapshot links, such as a statement's
// result table, of which snapshots keep nothing); a first copy of a disk
// block ends them too, so that a parked view never keeps a writer's
// committed image from going to its copy. A file removed takes its links
// out of parked views as out of active ones. States: kUnregistered
// (owned by nobody else), kActive (its transaction reads through it),
// kIdle (parked: still registered and linked; whoever moves it out of
// kIdle by an exchange owns the move). The owner re-arms (kIdle ->
// kActive) without the padlock; an ender (kIdle -> kUnregistered) holds
// the padlock and frees the links and the id before letting go of it.
// The owner's park stores kIdle and then reads the serial (both
// sequentially consistent), and ViewsChange raises the serial and then
// reads the states: one of the two sees the other.
class TzkReadView {
 public:
  static constexpr uint8_t kUnregistered = 0;
  static constexpr uint8_t kActive = 1;
  static constexpr uint8_t kIdle = 2;

  TzkReadView();
  ~TzkReadView();
  TzkReadView(const TzkReadView&) = delete;
  TzkReadView& operator=(const TzkReadView&) = delete;

  int32_t Id() const noexcept { return id_; }
  uint64_t Epoch() const noexcept { return epoch_; }
  uint8_t State() const noexcept { return state_.load(std::memory_order_acquire); }

 private:
  friend class TzkBufferManager;
  friend class TzkBaseTransaction;

  int32_t id_ = -1;
  uint64_t epoch_ = 0;
  // The manager's view serial at the registration.
  uint64_t serial_ = 0;
  std::atomic<uint8_t> state_{kUnregistered};
  // Guarded by the manager's padlock (LinkFileShared adds file links on its
  // shared side under the file link mutex).
  std::vector<std::unique_ptr<TzkFileSnapShotLink>> fileLinks_;
  std::vector<std::unique_ptr<TzkBlockSnapShotLink>> blockLinks_;
};

class TzkBaseTransaction : public TzkObject {
 public:
  // A snapshot transaction registers a snapshot id first (or re-arms the
  // kept view it is given, which must outlive it and serve one transaction
  // at a time); then level 0 is started and the transaction number taken.
  TzkBaseTransaction(TzkBufferManager& manager, bool snapshot, TzkObject* owningSession,
                     TzkReadView* keptView = nullptr);
  // Frees the snapshot links and the snapshot id. The transaction must not
  // change any block any more (committed or rolled back).
  ~TzkBaseTransaction() override;

  // New levels (the server derives its own).
  virtual std::unique_ptr<TzkBaseTransactionLevel> NewLevel(TzkBaseTransactionLevel* parent);
  virtual void MarkFailed() noexcept { failed_ = true; }
  // A nested level, or only a nesting count on a frozen level.
  virtual TzkBaseTransactionLevel* StartLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // Frees the current level (after its commit or rollback); returns false
  // when no level remains.
  bool EndLevel();

  bool IsNested() const noexcept;
  bool IsLevelInUse() const noexcept;
  void IncLockCount();
  void DecLockCount();
  // 15443 failed or corrupted, 10255 deadlocked (checked first), else 0.
  [[nodiscard]] TzkErrorCode GetStatus() const noexcept;
  void MarkCorrupted();
  void FreezeNesting();

  TzkBufferManager& BufferManager() const noexcept { return manager_; }
  TzkObject* OwningSession() const noexcept { return owningSession_; }
  // The current level (level 0 is made on first use).
  TzkBaseTransactionLevel* CurrentLevel();
  int64_t Number() const noexcept { return number_; }
  bool IsSnapshot() const noexcept { return view_ != nullptr; }
  int32_t SnapshotId() const noexcept { return view_ ? view_->id_ : -1; }
  // A snapshot's place among the buffer manager's snapshot registrations
  // (1, 2, ...; 0 for other transactions): a snapshot with a higher epoch
  // than a reader saw in TzkBufferManager::SnapshotEpoch began after that.
  // A re-armed kept view keeps the epoch of its registration (no commit
  // since, so it reads what it read then).
  uint64_t SnapshotEpoch() const noexcept { return view_ ? view_->epoch_ : 0; }
  // The snapshot's view (nullptr for other transactions).
  TzkReadView* View() const noexcept { return view_; }
  // Whether the transaction has changed `file` (made a block copy of it)
  // since it began: a walk of its own list of changed files, which only
  // the transaction's own thread changes.
  bool HasChangedFile(const TzkBaseFile& file) const noexcept;
  bool IsFailed() const noexcept { return failed_; }
  bool WriteThroughCommit() const noexcept { return writeThroughCommit_; }
  void SetWriteThroughCommit(bool value) noexcept { writeThroughCommit_ = value; }
  int32_t ChangedBlockCount() const noexcept { return changedCount_; }

  // Commit preparers (see TzkCommitPreparer); registering one twice keeps
  // one entry. Used by the transaction's own thread only.
  void AddCommitPreparer(TzkCommitPreparer& preparer);
  void RemoveCommitPreparer(TzkCommitPreparer& preparer) noexcept;
  // Runs and unregisters every preparer (the buffer manager's outer commit
  // calls it first; preparers registered meanwhile run too).
  void PrepareCommit();

  // Level watchers (see TzkLevelWatcher): a watcher is added at most once
  // until it is told the level ends or removed. Used by the transaction's
  // own thread (and by a watcher's owner going away while the transaction
  // is idle).
  void AddLevelWatcher(TzkLevelWatcher& watcher) noexcept;
  void RemoveLevelWatcher(TzkLevelWatcher& watcher) noexcept;
  // Notes a change of the current level: without `carry` tells every
  // watcher that the level ends and forgets them; with `carry` (the images
  // stay in place) the watchers stay registered and are not called.
  void EndLevelWatches(bool carry = false) noexcept;
  // Counts those changes: a number that changes whenever the current level
  // may have (level objects are made and freed at the same addresses).
  uint64_t LevelChanges() const noexcept { return levelChanges_; }

 private:
  friend class TzkBufferManager;  // the block and file lists, snapshot links
  friend class TzkBaseTransactionLevel;  // level serials

  TzkBufferManager& manager_;
  TzkObject* owningSession_;
  bool failed_ = false;
  int64_t number_ = 0;
  // A snapshot's view: its own (ownView_) or, with ownView_ null, a kept
  // one it re-armed.
  TzkReadView* view_ = nullptr;
  std::unique_ptr<TzkReadView> ownView_;
  std::unique_ptr<TzkBaseTransactionLevel> currentLevel_;
  // The nested level that ended last holding nothing, the next nested
  // level's object: a statement inside a transaction runs in a level of its
  // own, and each made and freed one (and its before-image list).
  std::unique_ptr<TzkBaseTransactionLevel> spareLevel_;
  // Guarded by the manager's padlock (not annotated: see
  // zksrBlockObjects.h):
  TzkReadOnlyBlock* firstBlock_ = nullptr;
  TzkReadOnlyBlock* lastBlock_ = nullptr;
  int32_t changedCount_ = 0;
  TzkBaseFile* firstFile_ = nullptr;
  TzkBaseFile* lastFile_ = nullptr;
  bool writeThroughCommit_ = false;
  bool committing_ = false;  // an outer commit is between its phases
  std::vector<TzkCommitPreparer*> preparers_;
  TzkLevelWatcher* watchers_ = nullptr;
  uint64_t levelChanges_ = 0;
  uint64_t levelSerials_ = 0;  // the last serial a level took
};

class TzkBaseTransactionMgr : public TzkObject {
 public:
  explicit TzkBaseTransactionMgr(TzkBufferManager& manager) : manager_(manager) {}
  ~TzkBaseTransactionMgr() override = default;

  // The journal of an outer commit with this transaction number for the
  // files of this manager's folder; nullptr: the commit is not journaled.
  virtual std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t transactionNumber) {
    (void)transactionNumber;
    return nullptr;
  }

  // Whether a finished journal is kept for the folder's next commit: one
  // journal file then serves commit after commit, invalidated in place
  // (three syncs per commit: journal, tables, invalidation; no create,
  // unlink, stat of a name or folder listing), and stays in the folder
  // between commits. Otherwise each commit's journal is removed after its
  // invalidation (one more sync, of the folder, for each new file).
  virtual bool KeepsJournal() const noexcept { return false; }

  // The journal of an outer commit: the one kept from an earlier commit of
  // the folder when it can serve again, else a new one from CreateJournal.
  std::unique_ptr<TzkBaseJournalEngine> TakeJournal(int64_t transactionNumber);
  // A finished journal: kept for the next commit when the manager keeps
  // journals and none is kept already (two commits of the folder may run at
  // once), else destroyed (which removes its file).
  void ReturnJournal(std::unique_ptr<TzkBaseJournalEngine> journal) noexcept;

  TzkBufferManager& BufferManager() const noexcept { return manager_; }
  TzkPadlock& Padlock() noexcept { return padlock_; }

 private:
  TzkBufferManager& manager_;
  TzkPadlock padlock_;
  // Taken alone, only around the exchange of the kept journal.
  std::mutex journalMutex_;
  std::unique_ptr<TzkBaseJournalEngine> keptJournal_;
};

// The files of one outer commit, written and flushed together, with the
