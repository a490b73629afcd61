// Root tables and table files: the open table of a folder
// (TzkServerRootTable) with its files, its data dictionary, the storage
// sub-engines the dictionary names, its nested tables (TzkServerBaseTable),
// its lock containers and the transaction-level table links that
// transactions hold on it (zksrServerTransaction.h).
//
// Kinds: 0 a disk table; 1 an in-memory table of the folder; 2 a
// database-local temporary table ("##"); 3 a cursor's temporary table.
// Tables of kinds above 0 keep their files in memory only (file flag 1),
// kinds 1 and 2 also keep snapshot images (flag 2).
//
// File names: the main file is the folder path joined with the table name
// and "." plus the engine's table extension; file i above 0 takes "." plus
// the extension of file descriptor i. A name path addresses nested tables:
// names separated by ":", "." the current table, ".." its parent.
//
// The grant rule of table transaction locks (CheckTableLock) and the
// failure text it writes:
//   - granted links are examined first: an exclusive request conflicts with
//     every granted link but the one it upgrades, a shared request with a
//     granted exclusive link; a conflict with a link of the requester's own
//     session fails at once (the reason is flagged: 10254), any other
//     conflict waits;
//   - without a conflict, a new request that is not an upgrade still waits
//     while other requests queue before it or an upgrade is pending, so
//     writers are not starved by a stream of readers (the queue head or
//     the pending upgrade is named as the conflict);
//   - GrantWaitingLinks (after every release) examines the pending upgrade
//     alone, else the queue from its head until one must go on waiting.
// Only upgrade deadlocks are detected (by the table cursor); a wait cycle
// across tables ends when a waiter's deadline passes (10249).
//
// Threads and locks (outer first): the folder's table lock -> the table
// padlock (links, the grant walk; held by a committing thread from the
// begin of its transaction end to the end) -> the read/write portal (read
// access for cursors outside transactions, write access while a commit
// writes) -> the base table padlock (cursor lists, close callbacks) -> the
// lock containers' gates and the link events. Use counts are atomic.
// The note of close callbacks in flight (closeCallsLock_) is taken under
// the base table padlock or alone, and nothing is taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStringList.h"
#include "zkllSyncPortal.h"
#include "zksdAbstractCursor.h"
#include "zksdServerDataDict.h"
#include "zksdServerEngine.h"
#include "zksrAutoIncEngineBase.h"
#include "zksrBlobEngineBase.h"
#include "zksrBufferManager.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zksrServerFolder.h"
#include "zksrStreamEngineBase.h"
#include "zksrTableLockContainer.h"

class TzkServerFolder;
class TzkServerRootTable;
class TzkServerTransaction;
class TzkServerTransactionLevelTableLink;
class TzkFulltextTableEngine;

// Table kinds.
inline constexpr uint8_t zkRootTableDisk = 0;
inline constexpr uint8_t zkRootTableMemory = 1;
inline constexpr uint8_t zkRootTableDatabaseTemp = 2;
inline constexpr uint8_t zkRootTableCursorTemp = 3;

// The engine version stamped into new table files.
inline constexpr int32_t zkNewFileVersion = 20000;

// The file flags of a table of `kind` (bit 2, restructure target, is added
// by the restructure).
inline constexpr uint8_t zkTableFileFlags(uint8_t kind) noexcept {
  return static_cast<uint8_t>((kind != zkRootTableDisk ? zkFileFlagMemoryOnly : 0) |
                              (kind == zkRootTableMemory || kind == zkRootTableDatabaseTemp ? zkFileFlagKeepSnapshots
                                                                                            : 0));
}

// Nested table names compare without regard to ASCII case.
struct TzkChildNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
};

// A cursor as its table lists it (the table cursor derives from it): the
// close callback that the folder's close test may call.
class TzkTableCursorEntry {
 public:
  TzkTableCursorEntry() = default;
  virtual ~TzkTableCursorEntry() = default;
  TzkTableCursorEntry(const TzkTableCursorEntry&) = delete;
  TzkTableCursorEntry& operator=(const TzkTableCursorEntry&) = delete;

  // Whether a close callback is set and the cursor is not being destroyed.
  virtual bool HasCloseCallback() const { return false; }
  // Asks the cursor's owner to close it (it normally leaves the table).
  virtual void CallCloseCallback() {}
  // Whether the cursor only waits for its next user (a close callback
  // frees it; see TzkServerTableCursor::MayWaitForReuse).
  virtual bool WaitsForReuse() const noexcept { return false; }
  // Read under the table's padlock: the close callback with its arguments,
  // called once the padlock is let go without touching the cursor again
  // (its owner may free it meanwhile); nullptr: CallCloseCallback is
  // called instead.
  virtual TzkCursorCloseCallback CloseCallbackOf(void*& data, TzkAbstractCursor*& cursor) {
    static_cast<void>(data), static_cast<void>(cursor);
    return nullptr;
  }

 private:
  friend class TzkServerBaseTable;
  TzkTableCursorEntry* prev_ = nullptr;
  TzkTableCursorEntry* next_ = nullptr;
  // Listed but not counted (CountCursorOut).
  bool uncounted_ = false;
};

class TzkServerBaseTable : public TzkLockedOptionsExtendableServerObject {
 public:
  ~TzkServerBaseTable() override;

  TzkServerRootTable& Root() const noexcept { return *root_; }
  TzkServerBaseTable* ParentTable() const noexcept { return parentTable_; }
  // The table's own name.
  const std::string& OwnName() const noexcept { return name_; }
  // The server object name: the root's name, or the parent's name, ":" and
  // the own name.
  std::string ObjectName() const;

  // "" this table; pieces separated by ":"; "." this table, ".." the
  // parent. 10024 with a parked text for a missing parent or child.
  [[nodiscard]] TzkErrorCode ResolveTableName(std::string_view path, TzkServerBaseTable*& table);
  int32_t ChildCount() const noexcept { return static_cast<int32_t>(children_.size()); }
  TzkServerBaseTable* Child(int32_t index) const { return children_.at(static_cast<size_t>(index)).get(); }

  // ---- Cursors ----
  void AddCursor(TzkTableCursorEntry& cursor);
  void RemoveCursor(TzkTableCursorEntry& cursor) noexcept;
  // The cursors in use: a cursor taken out of use while it stays listed (a
  // parked result sibling, which holds nothing of the table and which only
  // its host, a counted cursor of the table, hands out or frees) is not
  // counted between CountCursorOut and CountCursorIn; RemoveCursor gives
  // back only a counted one. Called by the cursor's user (its session's
  // thread), no padlock: the list does not change.
  int32_t CursorCount() const;
  void CountCursorOut(TzkTableCursorEntry& cursor) noexcept {
    cursor.uncounted_ = true;
    cursorCount_.fetch_sub(1, std::memory_order_release);
  }
  void CountCursorIn(TzkTableCursorEntry& cursor) noexcept {
    cursor.uncounted_ = false;
    cursorCount_.fetch_add(1, std::memory_order_release);
  }
  // Calls the close callbacks of this table's cursors that only wait for
  // their next user (each once), whatever links or uses the table has:
  // share checks and index changes ask them before they refuse. The
  // caller holds the folder's table lock.
  void AskWaitingCursorsToClose() { static_cast<void>(CanCloseCursors(true, true)); }
  // While close callbacks of the table's cursors are being called: a cursor
  // closed meanwhile (even by such a callback) must not stay behind with a
  // close callback of its own (TzkServerTableCursor::MayWaitForReuse).
  bool CloseRequested() const noexcept { return closeRequests_.load(std::memory_order_acquire) > 0; }
  // The first cursor, walking from the first to the last, for which `pred`
  // answers true; nullptr when none does. `pred` runs under the padlock.
  template <class Pred>
  TzkTableCursorEntry* FindCursor(Pred&& pred) const {
    TzkPadlockGuard guard(padlock_);
    for (TzkTableCursorEntry* c = firstCursor_; c; c = c->next_)
      if (pred(*c)) return c;
    return nullptr;
  }
  TzkPadlock& Padlock() noexcept { return padlock_; }
  // A close request calls a cursor's callback with the padlock let go,
  // noted (cursor, thread) from the moment it read the callback under the
  // padlock until the call ends. Called with `guard` holding the padlock
  // (taken once, not re-entered) before `cursor`'s callback changes or the
  // cursor leaves: waits, the padlock let go meanwhile, until no other
  // thread's call of `cursor`'s callback runs, so the callback's data (a
  // statement, say) may go right after. The thread running the call itself
  // goes on at once (a callback closes its own cursor). Returns with the
  // padlock held. (The analysis does not follow a guard handed in by
  // reference: the function is exempt.)
  void WaitForOtherCloseCalls(const TzkTableCursorEntry& cursor, TzkPadlockGuard& guard) ZK_NO_THREAD_SAFETY_ANALYSIS;
  // Threads waiting there now (a test's way to know a wait began).
  int32_t CloseCallWaiters() const noexcept { return closeCallWaiters_.load(std::memory_order_acquire); }

  // ---- Use ----
  void IncUse() noexcept { useCount_.fetch_add(1, std::memory_order_acq_rel); }
  void DecUse() noexcept { useCount_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t UseCount() const noexcept { return useCount_.load(std::memory_order_acquire); }

  // ---- Parts ----
  TzkTableLockContainer& LockContainer() noexcept { return lockContainer_; }
  const TzkBaseTableDescriptor* TableDescriptor() const noexcept { return descriptor_; }
  const TzkFieldsDescriptor* FieldsDescriptor() const noexcept { return fields_; }
  int32_t RecordLength() const noexcept { return recordLength_; }
  bool HasBlobFields() const noexcept { return !blobFields_.empty(); }
  const std::vector<int32_t>& BlobFields() const noexcept { return blobFields_; }
  int32_t AutoIncField() const noexcept { return autoIncField_; }
  int32_t RowVersionField() const noexcept { return rowVersionField_; }
  TzkBlockAccessList Accesses() noexcept;
  TzkBaseRecordEngine* RecordEngine() const noexcept { return recordEngine_.get(); }
  TzkBaseBlobEngine* BlobEngine() const noexcept { return blobEngine_.get(); }
  TzkBaseAutoIncEngine* AutoIncEngine() const noexcept { return autoIncEngine_.get(); }
  TzkBaseIndicesEngine* IndicesEngine() const noexcept { return indicesEngine_.get(); }
  TzkFulltextTableEngine* FulltextEngine() const noexcept { return fulltextEngine_.get(); }
  // A cursor's index change replaces the indices engine (the first index
  // of a table without any, the last one dropped); the table is held
  // exclusively and the portal for writing meanwhile. Returns the old one.
  std::unique_ptr<TzkBaseIndicesEngine> ReplaceIndicesEngine(std::unique_ptr<TzkBaseIndicesEngine> engine) noexcept {
    indicesEngine_.swap(engine);
    return engine;
  }
  // An indices engine that a rollback took away while cursors of the table
  // may still stand on its index engines (a sort index that a statement
  // added to its result table inside the transaction): kept until the
  // table is torn down, so those cursors can still let go of them.
  void KeepDroppedIndicesEngine(std::unique_ptr<TzkBaseIndicesEngine> engine) {
    if (engine) droppedIndicesEngines_.push_back(std::move(engine));
  }
  // Set once an index change through a cursor went into a user
  // transaction: from then on a rollback puts the dictionary's indexes and
  // the index engines back as the table's "DICT" holds them afterwards.
  void MarkIndexChangesInTransaction() noexcept { indexChangesInTransaction_.store(true, std::memory_order_release); }

  // ---- Row versions ----
  // A NULL row-version field becomes 0.
  void InitRowVersion(void* record) const;
  // Stored and new versions compared (NULL as 0): unequal gives 10259
  // "Couldn't perform the edit because another user changed the record.",
  // equal stores the stored version plus 1 in the new record.
  [[nodiscard]] TzkErrorCode BumpRowVersion(const void* stored, void* record) const;

  // ---- Transactions ----
  // The BLOB and record engines of this table and its nested tables get
  // their after-rollback call.
  void NotifyTransactionEnd(TzkBaseTransaction& transaction);
  // The lock containers of this table and its nested tables end the
  // transaction.
  void EndTransactionInContainers(const IzkLockTransaction& transaction);

 protected:
  TzkServerBaseTable(TzkExtendableServerObject* parentObject, TzkServerRootTable* root,
                     TzkServerBaseTable* parentTable, std::string name);

  // Descriptors, sub-engines and nested tables from `descriptor` over the
  // root's block accesses (`transaction` only while the files are made).
  void SetUp(const TzkBaseTableDescriptor& descriptor, TzkBaseTransaction* transaction);
  // Nested tables, sub-engines and block accesses go (the files stay).
  void TearDown() noexcept;
  // Block accesses over the root's files (nested tables: tagged with the
  // nested descriptor's id).
  void MakeAccesses();
  // `onlyWaiting`: only the callbacks of cursors that wait for reuse.
  bool CanCloseCursors(bool callCloseCallbacks, bool onlyWaiting = false);
  // Counts the table in the engine once it is whole.
  void Register() noexcept;

 private:
  friend class TzkServerRootTable;

  TzkServerRootTable* root_;
  TzkServerBaseTable* parentTable_;
  std::vector<std::unique_ptr<TzkServerBaseTable>> children_;
  std::map<std::string, TzkServerBaseTable*, TzkChildNameLess> childNames_;
  std::string name_;
  mutable TzkPadlock padlock_;
  TzkTableCursorEntry* firstCursor_ = nullptr;  // guarded by padlock_
  TzkTableCursorEntry* lastCursor_ = nullptr;   // guarded by padlock_
  // The number of cursors listed (changed under padlock_, read without).
  std::atomic<int32_t> cursorCount_{0};
  std::atomic<int32_t> useCount_{0};
  std::atomic<int32_t> closeRequests_{0};
  // Close callbacks being called (see WaitForOtherCloseCalls): noted under
  // the padlock and closeCallsLock_, ended under closeCallsLock_ alone. A
  // call whose cursor left the table on the calling thread keeps its note
  // with a null cursor. closeCallsInFlight_ counts the notes; read under
  // the padlock, 0 means none (a note is only added under it).
  struct TCloseCall {
    const TzkTableCursorEntry* cursor;
    uint32_t thread;
  };
  void BeginCloseCall(const TzkTableCursorEntry& cursor);
  void EndCloseCall() noexcept;
  bool OtherThreadCalls(const TzkTableCursorEntry& cursor, uint32_t thread) const noexcept;
  TzkMutex closeCallsLock_;
  std::condition_variable closeCallsEnded_;
  std::vector<TCloseCall> closeCalls_;
  std::atomic<int32_t> closeCallsInFlight_{0};
  std::atomic<int32_t> closeCallWaiters_{0};
  TzkTableLockContainer lockContainer_;
  const TzkBaseTableDescriptor* descriptor_ = nullptr;
  const TzkFieldsDescriptor* fields_ = nullptr;
  int32_t recordLength_ = 0;
  std::vector<int32_t> blobFields_;
  int32_t autoIncField_ = -1;
  int32_t rowVersionField_ = -1;
  std::vector<std::unique_ptr<TzkBlockAccess>> accesses_;
  std::vector<TzkBlockAccess*> accessList_;
  std::unique_ptr<TzkBaseAutoIncEngine> autoIncEngine_;
  std::unique_ptr<TzkBaseRecordEngine> recordEngine_;
  std::unique_ptr<TzkBaseBlobEngine> blobEngine_;
  std::unique_ptr<TzkBaseIndicesEngine> indicesEngine_;
  std::vector<std::unique_ptr<TzkBaseIndicesEngine>> droppedIndicesEngines_;
  std::unique_ptr<TzkFulltextTableEngine> fulltextEngine_;
  std::atomic<bool> indexChangesInTransaction_{false};
  bool registered_ = false;
};

class TzkServerRootTable : public TzkServerBaseTable {
 public:
  // `name` empty: " UnnamedTable_<n>_<m>". Joins the folder's table list
  // under the folder's table lock (10009 when the name is taken). A table
  // of no folder (`folder` nullptr) serves the link tests and has no files
  // on disk.
  // `dictionary` (nullptr: a default one) becomes the table's own; a
  // cursor's temporary table is then made on it (CreateFiles with it).
  TzkServerRootTable(TzkServerFolder* folder, uint8_t kind, uint8_t accessMode, uint8_t shareMode,
                     std::string_view name, TzkBufferManager* manager = nullptr,
                     std::unique_ptr<TzkServerDataDict> dictionary = nullptr);
  // Leaves the folder's list, closes the files; the use count must be 0.
  ~TzkServerRootTable() override;

  TzkBaseServerEngine* GetServerEngine() const noexcept override;
  TzkServerFolder* Folder() const noexcept { return folder_; }
  uint8_t Kind() const noexcept { return kind_; }
  const std::string& TableName() const noexcept { return OwnName(); }
  uint8_t AccessMode() const noexcept { return accessMode_; }
  uint8_t ShareMode() const noexcept { return shareMode_; }
  uint8_t OpenFlag() const noexcept { return openFlag_; }
  TzkServerDataDict& Dictionary() noexcept { return *dictionary_; }
  // The dictionary as the table's files hold it for `transaction` (nullptr:
  // as committed), read into `stored`: the "DICT" stream, or for a cursor's
  // temporary table that never wrote one, the dictionary it was made with.
  void ReadStoredDictionary(TzkServerDataDict& stored, TzkBaseTransaction* transaction);
  TzkBufferManager& BufferManager() const;
  int32_t FileCount() const noexcept { return static_cast<int32_t>(files_.size()); }
  TzkBaseFile* File(int32_t index) const { return files_.at(static_cast<size_t>(index)).get(); }
  TzkBaseFile* MainFile() const noexcept { return files_.empty() ? nullptr : files_[0].get(); }
  TzkBaseStreamEngine* StreamEngine() const noexcept { return streamEngine_.get(); }
  // The path of file `number` (0 the main file).
  std::string FileName(int32_t number) const;

  // The folder's rename of a table that has no files on disk: the table
  // leaves the folder's list, takes the new name (the dictionary's base
  // name follows when it matched) and rejoins the list.
  void Rename(std::string_view newName);

  // ---- Files (codes; exceptions become codes, the files closed) ----
  // A cursor's temporary table made on its own dictionary takes it as it
  // is when it is read-only (a spare: checked when first made) and checks
  // and makes it read-only otherwise.
  [[nodiscard]] TzkErrorCode CreateFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                         uint8_t fileFlags, const TzkDataDictionary& dictionary, uint8_t openFlag);
  [[nodiscard]] TzkErrorCode OpenFiles(TzkBaseTransaction* transaction, const TStringList& passwords,
                                       uint8_t fileFlags, uint8_t openFlag);
  [[nodiscard]] TzkErrorCode CloseFiles() noexcept;
  // Deletes every file of the table by name, ignoring failures.
  void DeleteFiles() noexcept;

  // ---- Passwords and header ----
  std::string GetPassword() const;
  [[nodiscard]] TzkErrorCode SetPasswords(const TStringList& passwords);
  [[nodiscard]] TzkErrorCode ChangeAllPasswords(TzkBaseTransaction& transaction, std::string_view password);
  // A cursor's temporary table made on a dictionary given to it: while
  // unchanged, the dictionary serves again, on the table's end, a later
  // table of the same `layout` (TakeSpareLayoutDictionary). Empty: it
  // does not.
  void SetSpareLayout(std::string layout);
  // The dictionary of a gone cursor's temporary table made for `layout`
  // and left unchanged (this thread's spares), or nullptr.
  static std::unique_ptr<TzkServerDataDict> TakeSpareLayoutDictionary(std::string_view layout);
  // Before the first change of a cursor's temporary table's dictionary
  // (which then writes "DICT"): the dictionary as it is, kept as the one a
  // rollback of the change returns to (ReadStoredDictionary).
  void KeepDictionaryAsMade();
  // Under read access of the portal: the transaction number stamped in the
  // main file's header.
  int64_t GetHeaderLSN(TzkBaseTransaction* transaction);
  void UpdateFilesDictionaryId() noexcept;

  // ---- Closing ----
  bool CanClose(bool ignoreKind, bool callCloseCallbacks, int32_t expectedUseCount);

  // ---- Table links (zksrServerTransaction.h) ----
  TzkPadlock& TablePadlock() noexcept { return tablePadlock_; }
  TzkInternalReadWritePortal& Portal() noexcept { return portal_; }
  TzkPadlock& FolderPadlock() noexcept { return folderPadlock_; }
  // The transaction end spans the commit's phases, so these hand the
  // padlock and the portal across functions (beyond the analysis).
  // Table padlock, then the portal's write access.
  void BeginTransactionEnd() ZK_NO_THREAD_SAFETY_ANALYSIS;
  // The same only when both are free now; false: nothing is held.
  bool TryBeginTransactionEnd() ZK_NO_THREAD_SAFETY_ANALYSIS;
  // The lock containers end the transaction; the portal's write access ends.
  void EndTransactionLocks(const IzkLockTransaction& transaction) noexcept ZK_NO_THREAD_SAFETY_ANALYSIS;
  // The table padlock is released.
  void EndTransactionUnlock() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS;
  // A commit that failed before its write-out: the portal's write access
  // and the table padlock are released, the links stay.
  void AbortTransactionEnd() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS;
  // 0 grant, 1 wait, 2 fail. Table padlock held.
  int CheckTableLock(TzkServerTransactionLevelTableLink& link);
  // Grants what can be granted. Table padlock held.
  void GrantWaitingLinks();

  TzkServerTransactionLevelTableLink* PendingUpgrade() const noexcept { return pendingUpgrade_; }
  TzkServerTransactionLevelTableLink* FirstWaiting() const noexcept { return firstWaiting_; }
  TzkServerTransactionLevelTableLink* FirstGranted() const noexcept { return firstGranted_; }
  // Snapshot links of this table (they are in no list of it: they never
  // wait and never block, so nobody walks them).
  int32_t SnapshotLinkCount() const noexcept { return snapshotLinks_.load(std::memory_order_acquire); }
  // Live block snapshot copies of the table's files (raised and lowered by
  // the storage); a table with such copies cannot be closed.
  std::atomic<int32_t>& SnapshotCopies() noexcept { return snapshotCopies_; }
  // Counts rewrites that moved records between references (sorting): a
  // cursor seeing a new count no longer knows where it stood.
  uint64_t RecordRewriteCount() const noexcept { return recordRewrites_.load(std::memory_order_acquire); }
  void CountRecordRewrite() noexcept {
    recordRewrites_.fetch_add(1, std::memory_order_acq_rel);
    NoteContentChange();
  }
  // Counts the times the table's records may have changed for a reader:
  // every exclusive access a cursor takes (all record writes take one
  // first), every commit of a level that held the table exclusively, and
  // the engines' set-up and emptying. Rollbacks are counted by the buffer
  // manager (TzkBufferManager::RevertCount). A reader that found the
  // table's last record keeps both counts; while neither moved, nothing
  // follows that record.
  uint64_t ContentStamp() const noexcept { return contentChanges_.load(std::memory_order_acquire); }
  void NoteContentChange() noexcept { contentChanges_.fetch_add(1, std::memory_order_acq_rel); }
  // A cursor that was not read-only left this temporary table while
  // another stayed: the rows and free record slots may hold what that
  // cursor wrote, so the table's keeper never fills it again in place
  // (TzkServerTableCursor::IsSoleCursorOfPlainTemporary).
  bool WritableCursorLeft() const noexcept { return writableCursorLeft_.load(std::memory_order_acquire); }
  void NoteWritableCursorLeft() noexcept { writableCursorLeft_.store(true, std::memory_order_release); }
  bool HasLinks() const;

  // ---- Parked result tables (TzkServerDatabase::ParkResultTable) ----
  // A record of this temporary table was removed one by one: free slots
  // may lie between used ones, and an emptied table's refill could then
  // read back out of insertion order. Such a table is never parked.
  void NoteRecordRemoved() noexcept { recordRemoved_.store(true, std::memory_order_release); }
  // Whether this table, left by its last cursor, may wait in its
  // database for the next result of its layout: a cursor's temporary
  // table made for a layout (SetSpareLayout) whose dictionary is as made,
  // of static records, without nested tables, indexes, BLOB fields or
  // other files, never changed by a one-by-one removal, and small
  // (kMaxParkedBlocks blocks in the cache).
  bool MayPark() const noexcept;
  // The layout the table was made for (MayPark), compared with `layout`.
  bool ParkedFor(std::string_view layout) const noexcept;
  // A parked table leaves the folder's list (no name finds it and no
  // close of inactive tables meets it) and comes back under a new unnamed
  // name when taken again: temporary names are never given twice.
  void LeaveFolderList() noexcept;
  // Back under a new name, as a new table: no cursor stands on it, so the
  // note of a writable cursor that left another behind goes too.
  void RejoinFolderList();
  // The granted links of the table: 0 none, 1 every one of `transaction`
  // (and no waiting or snapshot link), 2 any other.
  int LinksOf(const TzkServerTransaction* transaction);
  // Deletes every record in a transaction of the table's own, committed
  // (no table link: for a table no transaction holds).
  void EmptyCommitted();

  // ---- Private result tables ----
  // A result table that only the cursors of the statement that fills it
  // (and the sibling it hands out) ever read is private: every cursor of
  // it works in the table's own transaction, never committed, instead of
  // its database's. The rows a statement writes are then what every
  // cursor of the table sees at once: the statement's own transaction
  // holds no link on the table and has nothing of it to commit, and the
  // table's link is taken once, by the first write, for the table's whole
  // life. The table's blocks are copies of that transaction from their
  // first write on; a block written again is written in place (no new
  // copy, no before image: the transaction has one level). Nothing rolls
  // these writes back: whoever keeps a result table fills it again whole
  // (a replacing batch, or emptied first), and a table taken from the park
  // is emptied in its transaction (TzkServerTableCursor::OpenParkedTemporary).
  // Record locks on it are never handed to the transaction (it never ends
  // while the table lives). The transaction is thrown away, with its
  // copies, when the table goes (before the files close).
  TzkServerTransaction* PrivateTransaction() const noexcept { return privateTransaction_.get(); }
  const std::unique_ptr<TzkServerTransaction>& PrivateTransactionSlot() const noexcept { return privateTransaction_; }
  // A write that failed part way marked the private transaction corrupted
  // (as it marks any transaction): the rows and the record structure are
  // then unknown, and nothing rolls them back. Such a table serves no
  // further fill (TzkServerTableCursor::IsSoleCursorOfPlainTemporary is
  // false, so its keeper makes a new one) and is never parked: it goes
  // with its cursors.
  bool PrivateRowsLost() const noexcept;
  // Makes the table private; only for a cursor's temporary table that no
  // transaction holds a link on (the caller checks: its one cursor).
  void MakePrivate();
  // Ends the table's privacy before its structure changes (an index added
  // or dropped, records sorted), whose undo on a failure the database's
  // transaction keeps: the private transaction is committed (a memory-only
  // table: no I/O), its rows become the committed ones, and every cursor
  // of the table works in its database's transaction again. Nothing when
  // the table is not private.
  void EndPrivate();

  // ---- The one record of a private table ----
  // A private table seen to hold exactly one record (a forward step from
  // its start found the first record to be the last, or a kept result's
  // one-row fill wrote over that record) notes the record's reference and
  // bytes with the content stamp and the buffer managers' revert count
  // read before the step (inside the write's exclusive access for a
  // write). While both counts stand and the table is private in the same
  // transaction, the table holds that one record with those bytes: every
  // record write takes exclusive access first (moving the stamp), the
  // engines' set-up and emptying move it, and a rollback moves the revert
  // count. A cursor's first forward step then copies the bytes (no header,
  // no block read) and the next one-row fill writes over the reference
  // without asking the header for the count. Only the cursors of the one
  // session that fills the table use it, one thread at a time: the note
  // needs no lock. Making and ending the privacy forgets it.
  void NoteSoleRecord(const TzkServerTransaction& transaction, TzkRefNr refNr, const void* record, size_t length,
                      uint64_t stamp, uint64_t reverts);
  // The noted record's bytes (its reference in `refNr`) when the note
  // stands for `transaction` at `stamp` and `reverts` (read by the caller
  // now) and `length`; nullptr otherwise.
  const uint8_t* NotedSoleRecord(const TzkServerTransaction* transaction, uint64_t stamp, uint64_t reverts,
                                 size_t length, TzkRefNr& refNr) const noexcept;
  void ForgetSoleRecord() noexcept { soleRecordTransaction_ = nullptr; }
  // The same note for a private table a kept result's replacing fill has
  // just emptied (its cursor's delete of every record; `stamp` and
  // `reverts` read after it): on the same terms, the table holds no
  // record: the next fill appends without trying an overwrite or
  // emptying it again, and a cursor's first forward step ends there. It
  // replaces a one-record note and is replaced by one; NotedSoleRecord
  // does not answer it.
  void NoteNoRecords(const TzkServerTransaction& transaction, uint64_t stamp, uint64_t reverts) noexcept;
  bool NotedNoRecords(const TzkServerTransaction* transaction, uint64_t stamp, uint64_t reverts) const noexcept;
  static constexpr size_t kMaxParkedBlocks = 16;

 private:
  friend class TzkServerTransaction;
  friend class TzkServerTransactionLevelTableLink;

  void DoCreateFiles(TzkBaseTransaction* transaction, const TStringList& passwords, uint8_t fileFlags,
                     const TzkDataDictionary& dictionary, uint8_t openFlag);
  void CreateFile(int32_t number, TzkBaseTransaction* transaction, uint8_t fileFlags, const TzkKeyList& keys);
  void DoOpenFiles(TzkBaseTransaction* transaction, const TStringList& passwords, uint8_t fileFlags,
                   uint8_t openFlag);
  std::unique_ptr<TzkBaseFile> NewFileObject(int32_t number) const;
  void CloseAllFiles() noexcept(false);
  // The spare dictionaries of cursors' temporary tables (see DoCreateFiles):
  // the one kept under `key` (a kind letter, then the stream bytes it was
  // loaded from or the layout it was made for), or nullptr; this table's
  // own, when it can serve again, on the table's end.
  // Whether the note (of one record or of none) stands for `transaction`
  // at `stamp` and `reverts`.
  bool NoteStands(const TzkServerTransaction* transaction, uint64_t stamp, uint64_t reverts) const noexcept;
  static std::unique_ptr<TzkServerDataDict> TakeSpareDictionary(std::string_view key);
  void KeepSpareDictionary() noexcept;
  void AdoptDiskSpelling(const std::string& diskName);
  void WriteFailureReason(TzkServerTransactionLevelTableLink& link, TzkServerTransactionLevelTableLink* conflict,
                          bool multiple);

  TzkServerFolder* folder_;
  TzkBufferManager* manager_;
  uint8_t kind_;
  uint8_t accessMode_;
  uint8_t shareMode_;
  uint8_t openFlag_ = 0;
  TzkPadlock tablePadlock_;
  TzkInternalReadWritePortal portal_;
  TzkPadlock folderPadlock_;
  // ---- Guarded by tablePadlock_ ----
  TzkServerTransactionLevelTableLink* pendingUpgrade_ = nullptr;
  TzkServerTransactionLevelTableLink* firstWaiting_ = nullptr;
  TzkServerTransactionLevelTableLink* lastWaiting_ = nullptr;
  TzkServerTransactionLevelTableLink* firstGranted_ = nullptr;
  TzkServerTransactionLevelTableLink* lastGranted_ = nullptr;
  // A snapshot link is counted here instead of listed: it is made and
  // freed without the table padlock (a statement outside a transaction
  // links every table it reads, and each padlock trip cost as much as the
  // rest of the link). The count is raised by a thread that reads the
  // table through a cursor, so the table cannot close meanwhile; it is
  // lowered when the link is freed. Readers under the padlock see a
  // count no older than the padlock's taking.
  std::atomic<int32_t> snapshotLinks_{0};
  std::atomic<int32_t> snapshotCopies_{0};
  // See PrivateTransaction; set once, before a second cursor exists.
  std::unique_ptr<TzkServerTransaction> privateTransaction_;
  std::atomic<bool> writableCursorLeft_{false};
  std::atomic<bool> recordRemoved_{false};
  std::atomic<uint64_t> recordRewrites_{0};
  std::atomic<uint64_t> contentChanges_{0};
  // See NoteSoleRecord; soleRecordTransaction_ nullptr: nothing noted;
  // soleRecordRef_ 0 under a transaction: no record (NoteNoRecords).
  const TzkServerTransaction* soleRecordTransaction_ = nullptr;
  TzkRefNr soleRecordRef_ = 0;
  uint64_t soleRecordStamp_ = 0;
  uint64_t soleRecordReverts_ = 0;
  std::vector<uint8_t> soleRecord_;
  // ---- Files ----
  std::vector<std::unique_ptr<TzkBaseFile>> files_;
  // Never null; a pointer so that a cursor's temporary table can take a
  // dictionary made for an earlier one (see DoCreateFiles).
  std::unique_ptr<TzkServerDataDict> dictionary_;
  // A cursor's temporary table: the stream bytes of the dictionary as it
  // was before its first change (KeepDictionaryAsMade), which it does not
  // write (see DoCreateFiles); empty before and for other tables.
  std::string unwrittenImage_;
  // The spare key of a cursor's temporary table's dictionary (see
  // TakeSpareDictionary) when nothing else went into it: that dictionary,
  // while unchanged since made (read-only in the period madePeriod_), may
  // serve a later table made from the same bytes or for the same layout.
  // Empty otherwise.
  std::string spareKey_;
  uint64_t madePeriod_ = 0;
  // SetSpareLayout gave spareKey_ for the next making (DoCreateFiles).
  bool layoutGiven_ = false;
  std::unique_ptr<TzkBaseStreamEngine> streamEngine_;
  bool inFolder_ = false;
  // While parked (LeaveFolderList): the folder list's entry taken out,
  // put back by RejoinFolderList; empty otherwise.
  TzkServerFolder::TTableEntry folderEntry_;
};
