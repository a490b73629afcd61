// The block cache of one server engine and everything that moves blocks
// between it and the files: the abstract table file (`TzkBaseFile`), the
// buffer manager (`TzkBufferManager`) with its block objects, transactions
// with nested levels and snapshots, the flush list of an outer commit, the
// block access of a sub-engine (`TzkBlockAccess`), and the two seams that
// later units fill: the journal engine (`TzkBaseJournalEngine`) and the
// header format (`TzkBaseFileHeaderAccessFactory` / `TzkBaseFileHeaderAccess`).
//
// Blocks. A table file is a sequence of blocks of 4096 << size index bytes
// (index 0..4). Bytes 0..3 of every block hold its signature, 4..7 its own
// number, 8..15 the number of the last transaction that changed it; the
// header format owns the rest of that layout.
//
// Cache. For every cached block of an open file there is one read-only block
// object holding the committed image. A transaction that changes the block
// gets a copy per nesting level (`TzkModifiedBlock`); snapshot transactions
// keep old committed images (`TzkBlockSnapShot`). Images live in memory
// within the MaxRAM budget; eviction drops committed images of disk files
// (they are read again when needed) and pushes other images to the temporary
// storage. Images handed to callers are pinned until their `TzkBlockRelease`
// is released; a pinned image is never moved, freed or overwritten by
// eviction.
//
// Outer commit of a transaction, in phases (the server does table-link work
// between them):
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
// Commits of one file are serialised by that file's write mutex from phase 1
// to the end of phase 2; other files and memory-only files do not wait.
//
// Locks, in the order they are taken:
//   file write mutexes (by address) -> buffer manager padlock -> file padlock
//   flush thread padlock -> file padlock
// The buffer manager padlock guards the cache, the transactions' block and
// file lists, the transaction counter and the snapshot registry. Pin counts,
// queued flags and the read/write counters are atomic. File I/O of commits
// (journals, table writes, syncs) runs outside the padlock. The early-commit
// path, which starts under the padlock, only tries the write mutexes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllTypes.h"
#include "zksrEncryptionEngineBase.h"
#include "zksrTemporaryStorageBase.h"

class TzkBufferManager;
class TzkBaseFile;
class TzkBaseTransaction;
class TzkBaseTransactionLevel;
class TzkBaseTransactionMgr;
class TzkFlushList;
class TzkBlockAccess;
class TzkBlockObject;
class TzkReadOnlyBlock;
class TzkModifiedBlock;
class TzkBlockSnapShot;
class TzkFileSnapShotLink;
class TzkBlockSnapShotLink;
class TzkBaseJournalEngine;
class TzkBaseFileHeaderAccessFactory;
class TzkBaseFileHeaderAccess;
class TzkCacheBlock;
class TzkDataDictionary;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBufferManagerException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFileException, EzkBaseException);
// Errors of the header formats (zkseHeaderAccess) and of the factory
// registry's dictionary checks.
ZK_DECLARE_ENGINE_EXCEPTION(EzkFileHeaderAccessException, EzkBaseException);

// ---- Constants --------------------------------------------------------------

inline constexpr int zkMaxSizeIndex = 4;
inline constexpr uint32_t zkBlockSizeOf(uint8_t sizeIndex) noexcept { return 4096u << sizeIndex; }
inline constexpr uint32_t zkPagesOf(uint8_t sizeIndex) noexcept { return 1u << sizeIndex; }

// File flags (set by the server).
inline constexpr uint8_t zkFileFlagMemoryOnly = 1;    // no operating-system file
inline constexpr uint8_t zkFileFlagKeepSnapshots = 2; // memory-only file keeps snapshot images
inline constexpr uint8_t zkFileFlagRestructure = 4;   // restructure target: never handed to the flush thread
// Opened by a journal recovery of its folder: the folder's recovery mark,
// which keeps every other writer out while the recovery runs, does not
// refuse this open.
inline constexpr uint8_t zkFileFlagRecovery = 8;

// Access and share modes of TzkBaseFile::Open.
inline constexpr uint8_t zkAccessRead = 0;
inline constexpr uint8_t zkAccessWrite = 1;
inline constexpr uint8_t zkAccessReadWrite = 2;
inline constexpr uint8_t zkShareReadWrite = 1;
inline constexpr uint8_t zkShareRead = 2;

// The largest block count of a file, whatever the file system allows.
inline constexpr uint32_t zkMaxBlockCountLimit = 2147483647u;

// Files of a newer engine version than zkEngineVersion are refused.
inline constexpr TzkErrorCode zkErrNewerVersion = 15415;

// Transaction level state bits.
inline constexpr uint8_t zkLevelCorrupted = 1;
inline constexpr uint8_t zkLevelDeadlocked = 2;
inline constexpr uint8_t zkLevelFrozen = 4;

// ---- Release of pinned images ---------------------------------------------

// The release of one pinned image: unpins it once (atomically, without the
// padlock). Move-only; released at the latest when destroyed.
class TzkBlockRelease {
 public:
  TzkBlockRelease() noexcept = default;
  TzkBlockRelease(TzkBlockRelease&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  TzkBlockRelease& operator=(TzkBlockRelease&& other) noexcept;
  TzkBlockRelease(const TzkBlockRelease&) = delete;
  TzkBlockRelease& operator=(const TzkBlockRelease&) = delete;
  ~TzkBlockRelease() { Release(); }

  void Release() noexcept;
  bool Holds() const noexcept { return block_ != nullptr; }

 private:
  friend class TzkBufferManager;
  TzkReadOnlyBlock* block_ = nullptr;
};

// Releases several pinned images together.
class TzkReleaseList {
 public:
  TzkReleaseList() = default;
  TzkReleaseList(const TzkReleaseList&) = delete;
  TzkReleaseList& operator=(const TzkReleaseList&) = delete;
  ~TzkReleaseList() { ReleaseAll(); }

  void Add(TzkBlockRelease&& release) { items_.push_back(std::move(release)); }
  // Releases every remembered image, in the order added, and empties the list.
  void ReleaseAll() noexcept;
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }

 private:
  std::vector<TzkBlockRelease> items_;
};

// ---- Journal seam -------------------------------------------------------------

// One changed block as the journal sees it at an outer commit: plain images
// (the journal stores them as the table file does, encrypted with the
// file's engine except block 0).
struct TzkJournalBlock {
  TzkBaseFile* File = nullptr;
  uint32_t Number = 0;
  uint8_t SizeIndex = 0;
  // The committed image; nullptr for a block at or past the committed block
  // count (new in this transaction: it has no before image).
  const uint8_t* Before = nullptr;
  // The image the transaction commits.
  const uint8_t* After = nullptr;
};

// The journal of one outer commit in one folder. The buffer manager calls
// Begin, WriteBlock for each changed block of the folder's files, End (the
// journal is then complete and durable), and exactly one of Finish, Keep or
// Discard. Begin..End and Finish raise on failure.
class TzkBaseJournalEngine : public TzkObject {
 public:
  explicit TzkBaseJournalEngine(std::string fileName) : fileName_(std::move(fileName)) {}
  TzkBaseJournalEngine(const TzkBaseJournalEngine&) = delete;
  TzkBaseJournalEngine& operator=(const TzkBaseJournalEngine&) = delete;
  ~TzkBaseJournalEngine() override = default;

  const std::string& FileName() const noexcept { return fileName_; }

  virtual void Begin() = 0;
  virtual void WriteBlock(TzkBaseTransaction& transaction, const TzkJournalBlock& block) = 0;
  virtual void End() = 0;
  // Every table file of the journal was written and synced: remove the
  // journal durably (the commit point of a before-image journal).
  virtual void Finish() = 0;
  // A table write or sync failed: leave the journal for recovery.
  virtual void Keep() noexcept = 0;
  // No table file was touched: remove the journal.
  virtual void Discard() noexcept = 0;

 private:
  std::string fileName_;
};

// Folders whose journals must be applied before their files are written
// again (set when a commit keeps a journal after a failed table write; the
// journal recovery clears it). Keys are folder paths ending in "/".
void zkMarkFolderForRecovery(std::string_view folder);
// True while the folder is marked or a recovery of it is applying journals:
// no file of the folder opens for writing then, except a recovery's own
// (zkFileFlagRecovery).
bool zkFolderNeedsRecovery(std::string_view folder);
void zkClearFolderRecoveryMark(std::string_view folder);
// A recovery is applying journals of the folder from construction to
// destruction (counted, so a second recovery of the folder that finds
// nothing to apply cannot open the first one's window by clearing the
// mark).
class TzkFolderRecoveryScope {
 public:
  explicit TzkFolderRecoveryScope(std::string_view folder);
  ~TzkFolderRecoveryScope();
  TzkFolderRecoveryScope(const TzkFolderRecoveryScope&) = delete;
  TzkFolderRecoveryScope& operator=(const TzkFolderRecoveryScope&) = delete;

 private:
  std::string folder_;
};

// ---- Header format seam ---------------------------------------------------------

// The access object through which a sub-engine reads and changes its header
// and allocates and frees blocks (implemented by the header formats).
class TzkBaseFileHeaderAccess : public TzkObject {
 public:
  ~TzkBaseFileHeaderAccess() override = default;

  virtual int32_t BlockCount() = 0;
  virtual void ReadHeader(TzkBaseTransaction* transaction) = 0;
  virtual uint8_t* AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId, TzkBlockRelease& release) = 0;
  virtual void FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) = 0;
  virtual uint16_t FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) = 0;
  // Re-keys the file's encryption; 12289 where the format cannot.
  virtual void ChangeKey(const TzkKeyList& keys) = 0;
  virtual void MakeWritable(TzkBaseTransaction& transaction) = 0;
  virtual int64_t GetHeaderLSN() = 0;
  // The pinned image of the header block this access reads (block 0, or
  // the owner's sub-header); writable when the access was opened for
  // writing. Sub-engines address their sections (FindSection) in it.
  virtual uint8_t* HeaderImage() const noexcept = 0;
};

// A header format, one object per open file. Registered by its 4-byte
// signature (the first four bytes of block 0).
class TzkBaseFileHeaderAccessFactory : public TzkObject {
 public:
  using TzkCreateProc = std::unique_ptr<TzkBaseFileHeaderAccessFactory> (*)();

  ~TzkBaseFileHeaderAccessFactory() override = default;

  // A new file: fills the zeroed block 0 image and the file's header fields.
  virtual void InitNewHeader(TzkBaseFile& file, uint8_t* block0) = 0;
  // An existing file: takes the file's header fields from block 0.
  virtual void ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) = 0;
  virtual std::unique_ptr<TzkBaseFileHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                                      bool forWrite, TzkBlockAccess& access) = 0;
  // Checks a block read for a sub-engine (own number, owner id); 8962.
  virtual void CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) = 0;
  // Checks a block before it is written; 8962.
  virtual void CheckWriteBlock(const uint8_t* image, uint32_t number) = 0;
  virtual int32_t GetOwnerID(const uint8_t* image) const { (void)image; return 0; }
  // The block count stored in block 0.
  virtual int32_t GetBlockCount(const uint8_t* block0) const = 0;
  // The encryption section inside block 0, nullptr when there is none.
  virtual uint8_t* GetEncryptionSection(uint8_t* block0) const = 0;
  virtual uint32_t BlockOverhead() const = 0;
  // Raises when the dictionary cannot be stored in this format (`creating`:
  // for a new file). The base accepts every dictionary.
  virtual void CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const;

  // Registry by signature (4 bytes). Duplicates are refused.
  static void RegisterFactory(std::string_view signature, TzkCreateProc create);
  static void UnregisterFactory(TzkCreateProc create) noexcept;
  static bool HasFactories() noexcept;
  // The factory of `signature`, or of the first four bytes of `block0` when
  // the signature is empty: 15414 without any factory, 9992 naming the file
  // for an unknown signature.
  static std::unique_ptr<TzkBaseFileHeaderAccessFactory> CreateFactory(std::string_view signature,
                                                                      const uint8_t* block0,
                                                                      std::string_view fileName);
  // The format named by the dictionary's header signature checks it
  // (CheckDictionary): 15414 without any registered format, 15504 for an
  // unknown signature (EzkFileHeaderAccessException).
  static void CheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating);
  // The block overhead of the format of `signature` (15414 / 15504 as
  // above).
  static uint32_t GetBlockOverhead(std::string_view signature);
};

// ---- Files --------------------------------------------------------------------

// The write mutex of a file: held from the start of an outer commit of the
// file to the end of its write-out. It knows its owner, so that the early
// commit of eviction (which only tries it) never tries a mutex its own
// thread holds, and a thread that would wait for itself fails an assertion
// instead of hanging.
class TzkFileWriteMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Joins a folder and a name with one "/" between them.
std::string zkJoinPath(std::string_view folder, std::string_view name);
std::string zkAddExtension(std::string_view name, std::string_view extension);
// Delete and rename through the file-system layer (15393 / 15394).
void zkDeleteFile(std::string_view name);
void zkRenameFile(std::string_view oldName, std::string_view newName);
// The largest file the volume of `path` allows; 0 when unknown.
int64_t zkGetMaxFileSize(std::string_view path);

using TzkFileClass = std::unique_ptr<TzkBaseFile> (*)(const std::string& path, TzkBufferManager* manager);

// Callback of ScanBlocks: (recovery container, context, block number, image
// or nullptr when the block could not be read) -> 1 to stop.
using TzkScanBlocksCallback = uint8_t (*)(void* container, void* context, uint32_t number, const uint8_t* image);

// An open file of the engine: a table file, an extra file of a table or a
// journal. The I/O operations are implemented by the platform file classes
// (zksrFileImplPosix); the cache and transaction fields are the buffer
// manager's.
class TzkBaseFile : public TzkObject {
 public:
  TzkBaseFile(const TzkBaseFile&) = delete;
  TzkBaseFile& operator=(const TzkBaseFile&) = delete;
  // The file must have been removed from its buffer manager (RemoveFile)
  // and be unqueued; derived classes close nothing here.
  ~TzkBaseFile() override;

  // ---- Creation ----
  // A new file object of the registered table-file class (`isTableFile`) or
  // default class; the path becomes the file name, its folder is derived.
  static std::unique_ptr<TzkBaseFile> CreateFileInfo(std::string_view path, bool isTableFile,
                                                     TzkBufferManager* manager);
  // Class registration (unit start-up): each is taken only when none is set
  // yet. Passing nullptr clears the slot when it holds `cls`.
  static bool RegisterTableFileClass(TzkFileClass cls) noexcept;
  static bool RegisterDefaultFileClass(TzkFileClass cls) noexcept;
  static void UnregisterFileClass(TzkFileClass cls) noexcept;

  // ---- Names ----
  std::string ExpandName(std::string_view name) const;
  const std::string& FileName() const noexcept { return fileName_; }
  const std::string& Folder() const noexcept { return folder_; }

  // ---- I/O (platform) ----
  virtual void Open(uint8_t access, uint8_t share, bool create, bool writeThrough) = 0;
  // Waits for a running flush, syncs unsynced writes, closes. A failed or
  // sticky sync raises 9218 (the file is closed anyway).
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual int64_t SizeBySeek() = 0;
  virtual int64_t Size() = 0;
  virtual size_t Read(size_t count, void* buffer) = 0;
  virtual void ReadExact(size_t count, void* buffer) = 0;
  virtual size_t ReadAt(size_t count, void* buffer, int64_t offset) = 0;
  virtual size_t ReadExactAt(size_t count, void* buffer, int64_t offset) = 0;
  virtual void WriteExact(size_t count, const void* buffer) = 0;
  virtual size_t WriteExactAt(size_t count, const void* buffer, int64_t offset) = 0;
  // Makes the data written so far durable (9218; sticky).
  virtual void Flush() = 0;
  virtual void Reopen() = 0;
  virtual int64_t MaxFileSize();

  // Block I/O: decrypts / encrypts every block but the one at offset 0.
  virtual void ReadBlockAt(uint32_t size, uint8_t* buffer, int64_t offset);
  virtual void WriteBlockAt(uint32_t size, const uint8_t* buffer, int64_t offset);

  // ---- Write queue (platform) ----
  // Grows the file (space reserved) so that blocks up to `highestBlock`
  // fit, using the initial and grow sizes. Called before the in-memory
  // commit, so a full disk fails while the transaction can roll back.
  virtual void ReserveForBlocks(uint32_t highestBlock) = 0;
  // Sorts the queue (new blocks ascending, existing ascending, blocks 0..2
  // last) and grows the file ahead of it.
  virtual void ExtendForQueued() = 0;
  // Writes the queue in order; with `flush` syncs now, else hands the file
  // to the flush thread (never for restructure targets).
  virtual void WriteQueued(bool flush) = 0;
  // Gives every queued block back to the cache and empties the queue.
  virtual void DiscardQueue() noexcept = 0;
  virtual int32_t QueuedCount() const noexcept = 0;
  // Marks the block queued (pinning it until written) and appends it to
  // the queue; a block queued already is not added again.
  virtual void QueueBlock(TzkReadOnlyBlock& block) = 0;
  // Whether an earlier sync of the file failed (sticky).
  virtual bool SyncFailed() const noexcept { return false; }

  // ---- Header (block 0) ----
  // For a file being created: block 0 is made blank in `transaction`, the
  // header format of `signature` fills it, and an encrypted file gets its
  // engine (new key section).
  void InitNewHeader(TzkBaseTransaction& transaction, const TzkKeyList& keys, std::string_view signature);
  // For an existing file: reads block 0 from disk, creates the header
  // format, checks the version, sets the maximum block count and creates
  // the encryption engine with `keys`.
  void OpenHeader(const TzkKeyList& keys);

  // Reads all blocks in order (encrypted ones decrypted), handing each to
  // `callback`; a block that cannot be read arrives as nullptr.
  uint8_t ScanBlocks(void* context, TzkScanBlocksCallback callback, void* container);
  // Size div block size (table files).
  int64_t GetBlockCount();

  // ---- Properties ----
  uint8_t AccessMode() const noexcept { return accessMode_; }
  uint8_t ShareMode() const noexcept { return shareMode_; }
  bool WriteThrough() const noexcept { return writeThrough_; }
  uint8_t Flags() const noexcept { return flags_; }
  void SetFlags(uint8_t flags) noexcept { flags_ = flags; }
  bool IsMemoryOnly() const noexcept { return (flags_ & zkFileFlagMemoryOnly) != 0; }
  bool IsRestructureTarget() const noexcept { return (flags_ & zkFileFlagRestructure) != 0; }
  uint8_t EncryptionKind() const noexcept { return encryptionKind_; }
  void SetEncryptionKind(uint8_t kind) noexcept { encryptionKind_ = kind; }
  const std::string& EncryptionEngineName() const noexcept { return encryptionEngineName_; }
  void SetEncryptionEngineName(std::string name) { encryptionEngineName_ = std::move(name); }
  TzkBaseEncryptionEngine* EncryptionEngine() const noexcept { return encryptionEngine_.get(); }
  void SetEncryptionEngine(std::unique_ptr<TzkBaseEncryptionEngine> engine) { encryptionEngine_ = std::move(engine); }
  const std::string& StreamEngineName() const noexcept { return streamEngineName_; }
  void SetStreamEngineName(std::string name) { streamEngineName_ = std::move(name); }
  const std::string& HeaderSignature() const noexcept { return headerSignature_; }
  void SetHeaderSignature(std::string signature) { headerSignature_ = std::move(signature); }
  int32_t CreatingVersion() const noexcept { return creatingVersion_; }
  void SetCreatingVersion(int32_t version) noexcept { creatingVersion_ = version; }
  uint8_t SizeIndex() const noexcept { return sizeIndex_; }
  // 8961 for an index above 4.
  void SetSizeIndex(uint8_t index);
  uint32_t BlockSize() const noexcept { return zkBlockSizeOf(sizeIndex_); }
  int32_t UsableSize() const noexcept { return usableSize_; }
  void SetUsableSize(int32_t size) noexcept { usableSize_ = size; }
  int32_t BlockOwnerOffset() const noexcept { return usableSize_; }
  uint32_t MaxBlockCount() const noexcept { return maxBlockCount_; }
  void SetMaxBlockCount(uint32_t count) noexcept { maxBlockCount_ = count; }
  uint32_t InitialSize() const noexcept { return initialSize_; }
  void SetInitialSize(uint32_t blocks) noexcept { initialSize_ = blocks == 0 ? 1 : blocks; }
  uint32_t GrowSize() const noexcept { return growSize_; }
  void SetGrowSize(uint32_t blocks) noexcept { growSize_ = blocks == 0 ? 1 : blocks; }
  int32_t CurrentBlockOwnerID() const noexcept { return currentOwnerId_; }
  void SetCurrentBlockOwnerID(int32_t id) noexcept { currentOwnerId_ = id; }
  TzkBufferManager* BufferManager() const noexcept { return manager_; }
  TzkBaseFileHeaderAccessFactory* HeaderFactory() const noexcept { return headerFactory_.get(); }
  void SetHeaderFactory(std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory);
  // The folder's transaction manager, which makes the journals of commits
  // of this file (set by the server; nullptr: no journal).
  TzkBaseTransactionMgr* TransactionManager() const noexcept { return transactionMgr_; }
  void SetTransactionManager(TzkBaseTransactionMgr* mgr) noexcept { transactionMgr_ = mgr; }
  // Block counts kept from block 0 (under the manager's padlock).
  int32_t CommittedBlockCount() const noexcept { return committedBlockCount_; }
  void SetCommittedBlockCount(int32_t count) noexcept { committedBlockCount_ = count; }
  int32_t TransactionBlockCount() const noexcept { return transactionBlockCount_; }
  void SetTransactionBlockCount(int32_t count) noexcept { transactionBlockCount_ = count; }
  TzkBaseTransaction* ChangingTransaction() const noexcept { return changingTransaction_; }
  // The block count a snapshot transaction sees (its link's count, else the
  // committed count).
  int32_t SnapshotBlockCount(const TzkBaseTransaction& snapshot) const noexcept;

  // A failed file (a commit's write or sync failed) refuses every block
  // access and commit until it is closed; so does a file whose sync failed.
  bool HasFailed() const noexcept { return failed_.load(std::memory_order_acquire); }
  void MarkFailed() noexcept { failed_.store(true, std::memory_order_release); }
  // Raises 9218 when the file failed.
  void CheckNotFailed() const;
  // Reads a block into its cache object (resident) and counts it.
  void ReadBlock(TzkReadOnlyBlock& block);

  // Serialises the write-out of this file's commits.
  TzkFileWriteMutex& WriteMutex() noexcept { return writeMutex_; }

  // Read-only blocks cached for this file (diagnostics).
  size_t CachedBlockCount() const noexcept;

 protected:
  TzkBaseFile(const std::string& path, TzkBufferManager* manager);

  // Called by the platform class on a successful open / on close.
  void SetOpenModes(uint8_t access, uint8_t share, bool writeThrough) noexcept;
  void SetFileName(std::string name) { fileName_ = std::move(name); }

  // Gives a block object back to the cache after it was written or dropped
  // from the queue: clears its queued mark and its queue pin.
  static void UnqueueBlock(TzkReadOnlyBlock& block) noexcept;
  // Marks a block queued and pins it; false when it was queued already.
  static bool MarkBlockQueued(TzkReadOnlyBlock& block) noexcept;
  static uint32_t BlockNumberOf(const TzkReadOnlyBlock& block) noexcept;
  static const uint8_t* CommittedImageOf(TzkReadOnlyBlock& block);
  void CountBlockWritten() noexcept;
  void CountBlockRead() noexcept;

  std::string fileName_;
  std::string folder_;
  uint8_t accessMode_ = zkAccessRead;
  uint8_t shareMode_ = zkShareExclusive;
  bool writeThrough_ = false;
  std::string headerSignature_;
  std::string encryptionEngineName_;
  std::string streamEngineName_;
  int32_t creatingVersion_ = 0;
  uint8_t flags_ = 0;
  uint8_t encryptionKind_ = 0;
  std::unique_ptr<TzkBaseEncryptionEngine> encryptionEngine_;
  TzkBufferManager* manager_ = nullptr;
  std::unique_ptr<TzkBaseFileHeaderAccessFactory> headerFactory_;
  TzkBaseTransactionMgr* transactionMgr_ = nullptr;
  uint8_t sizeIndex_ = 0;
  int32_t usableSize_ = 0;
  uint32_t maxBlockCount_ = 0;
  uint32_t initialSize_ = 1;
  uint32_t growSize_ = 1;
  int32_t currentOwnerId_ = 2147483647;
  std::atomic<bool> failed_{false};
  TzkFileWriteMutex writeMutex_;

 private:
  friend class TzkBufferManager;
  friend class TzkFlushList;

  // ---- Cache and transaction fields (guarded by the manager's padlock) ----
  std::unordered_map<uint32_t, std::unique_ptr<TzkReadOnlyBlock>> blocks_;
  TzkBaseTransaction* changingTransaction_ = nullptr;
  TzkBaseTransactionLevel* changedAtLevel_ = nullptr;
  TzkBaseFile* nextChanged_ = nullptr;  // in the changing transaction's file list
  TzkBaseFile* prevChanged_ = nullptr;
  int32_t committedBlockCount_ = 0;
  int32_t transactionBlockCount_ = 0;
  int32_t snapshotCounter_ = 0;
  std::vector<uint8_t> snapshotBits_;               // ids with a link to this file
  std::vector<TzkFileSnapShotLink*> snapshotTable_;  // by id
  std::vector<TzkFileSnapShotLink*> snapshotLinks_;  // oldest first
};

// ---- Transactions ----------------------------------------------------------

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

  // Sets bit 0 (corrupted) / bit 1 (deadlocked) on this level and every
  // newer one.
  void MarkCorrupted() noexcept;
  void MarkDeadlocked() noexcept;
  // Decrements the nesting count and returns false when it was above 0;
  // returns true when it was 0 (the level itself ends).
  bool LeaveNesting() noexcept;

 private:
  friend class TzkBaseTransaction;
  friend class TzkBufferManager;

  TzkBaseTransaction& transaction_;
  TzkBaseTransactionLevel* parent_;
  TzkBaseTransactionLevel* child_ = nullptr;
  std::unique_ptr<TzkBaseTransactionLevel> ownedParent_;
  int32_t levelNumber_;
  TzkModifiedBlock* firstCopy_ = nullptr;
  TzkModifiedBlock* lastCopy_ = nullptr;
  int32_t copyCount_ = 0;
  int32_t lockCount_ = 0;
  uint8_t state_ = 0;
  int32_t nestingCount_ = 0;
};

class TzkBaseTransaction : public TzkObject {
 public:
  // A snapshot transaction registers a snapshot id first; then level 0 is
  // started and the transaction number taken.
  TzkBaseTransaction(TzkBufferManager& manager, bool snapshot, TzkObject* owningSession);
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
  TzkErrorCode GetStatus() const noexcept;
  void MarkCorrupted();
  void FreezeNesting();

  TzkBufferManager& BufferManager() const noexcept { return manager_; }
  TzkObject* OwningSession() const noexcept { return owningSession_; }
  // The current level (level 0 is made on first use).
  TzkBaseTransactionLevel* CurrentLevel();
  int64_t Number() const noexcept { return number_; }
  bool IsSnapshot() const noexcept { return (state_ & 2) != 0; }
  int32_t SnapshotId() const noexcept { return snapshotId_; }
  bool IsFailed() const noexcept { return failed_; }
  bool WriteThroughCommit() const noexcept { return writeThroughCommit_; }
  void SetWriteThroughCommit(bool value) noexcept { writeThroughCommit_ = value; }
  int32_t ChangedBlockCount() const noexcept { return changedCount_; }

 private:
  friend class TzkBufferManager;
  friend class TzkBaseTransactionLevel;

  TzkBufferManager& manager_;
  TzkObject* owningSession_;
  bool failed_ = false;
  uint8_t state_ = 0;
  int64_t number_ = 0;
  int32_t snapshotId_ = -1;
  std::unique_ptr<TzkBaseTransactionLevel> currentLevel_;
  // Guarded by the manager's padlock:
  TzkReadOnlyBlock* firstBlock_ = nullptr;
  TzkReadOnlyBlock* lastBlock_ = nullptr;
  int32_t changedCount_ = 0;
  TzkBaseFile* firstFile_ = nullptr;
  TzkBaseFile* lastFile_ = nullptr;
  std::vector<std::unique_ptr<TzkFileSnapShotLink>> fileLinks_;
  std::vector<std::unique_ptr<TzkBlockSnapShotLink>> blockLinks_;
  bool writeThroughCommit_ = false;
  bool committing_ = false;  // an outer commit is between its phases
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

  TzkBufferManager& BufferManager() const noexcept { return manager_; }
  TzkPadlock& Padlock() noexcept { return padlock_; }

 private:
  TzkBufferManager& manager_;
  TzkPadlock padlock_;
};

// The files of one outer commit, written and flushed together, with the
// commit's journals and the write mutexes of its files.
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
  bool Written() const noexcept { return written_; }

 private:
  friend class TzkBufferManager;

  struct TzkJournalEntry {
    std::unique_ptr<TzkBaseJournalEngine> Journal;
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

// ---- Block access -----------------------------------------------------------

class TzkBlockAccess : public TzkObject {
 public:
  // `main`: the block access of id 0 whose header is block 0 (nullptr for
  // the main access itself).
  TzkBlockAccess(TzkBaseFile& file, int32_t subEngineId, std::string baseName, TzkBlockAccess* main);
  ~TzkBlockAccess() override = default;

  // The image of a block, pinned; the header format checks its own number
  // and owner id (the pin is released when the check fails).
  uint8_t* GetBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& release, bool forWrite,
                    int32_t expectedOwner);
  uint8_t* ModifyCachedBlock(uint32_t number, TzkBaseTransaction& transaction);
  std::unique_ptr<TzkBaseFileHeaderAccess> OpenHeader(TzkBaseTransaction* transaction, bool forWrite);
  bool IsValidBlock(uint32_t number, TzkBaseTransaction* transaction);
  int32_t GetUsableSize() const noexcept { return file_.UsableSize(); }
  int64_t GetHeaderLSN(TzkBaseTransaction* transaction);
  const std::string& GetFileName() const noexcept { return file_.FileName(); }
  // Only for the main access of an encrypted file (else 12289).
  void ChangePassword(TzkBaseTransaction& transaction, const TzkKeyList& keys);

  TzkBaseFile& File() const noexcept { return file_; }
  int32_t SubEngineId() const noexcept { return subEngineId_; }
  const std::string& BaseName() const noexcept { return baseName_; }
  TzkBlockAccess* MainAccess() const noexcept { return main_; }
  // The sub-header block of a non-zero id, remembered by the header format.
  uint32_t HeaderBlockNumber() const noexcept { return headerBlock_; }
  void SetHeaderBlockNumber(uint32_t number) noexcept { headerBlock_ = number; }

 private:
  TzkBaseFile& file_;
  int32_t subEngineId_;
  std::string baseName_;
  TzkBlockAccess* main_;
  uint32_t headerBlock_ = 0;
};

// ---- Buffer manager ---------------------------------------------------------

// Memory figures of the host that the budget arithmetic uses (bytes).
struct TzkHostMemory {
  bool Valid = false;
  uint64_t TotalPhysical = 0;
  uint64_t AvailablePhysical = 0;
  uint64_t AvailableVirtual = 0;
};
// Physical memory from /proc/meminfo, lowered to the cgroup limit when one
// is set; virtual memory from RLIMIT_AS (unlimited: the address space).
TzkHostMemory zkQueryHostMemory();
// Tests replace the host's figures (nullptr restores).
void zkSetHostMemoryForTesting(TzkHostMemory (*query)());

class TzkBufferManager : public TzkObject {
 public:
  static constexpr int32_t kDefaultMaxRAM = 10;
  static constexpr int32_t kMaxRAMLimit = 1536;

  explicit TzkBufferManager(std::string tempFolder);
  // No read-only block may remain (every file removed).
  ~TzkBufferManager() override;
  TzkBufferManager(const TzkBufferManager&) = delete;
  TzkBufferManager& operator=(const TzkBufferManager&) = delete;

  // ---- Budget and temporary storage ----
  void SetMaxRAM(int32_t megabytes);
  int32_t MaxRAM() const noexcept { return maxRAM_; }
  // Replaces the temporary storage; images stored in the old one are
  // brought back into memory first.
  void SetTempStoreSize(int64_t size);
  const std::string& TempFolder() const noexcept { return tempFolder_; }
  int64_t GetAvailableMemory();

  // ---- Blocks ----
  uint8_t* GetBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release, bool forWrite,
                    uint32_t number);
  // Only for a cached block: takes it into the transaction and returns its
  // writable image without a pin; nullptr when not cached.
  uint8_t* ModifyCachedBlock(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction);
  void MarkBlockEmpty(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction);
  // A block created blank, taken for writing.
  uint8_t* GetNewBlock(TzkBaseFile& file, TzkBaseTransaction& transaction, TzkBlockRelease& release,
                       uint32_t number);
  // Block 0 (see TzkBaseFile::OpenHeader); raises the transaction counter
  // to block 0's stamp.
  uint8_t* OpenHeaderBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                           bool forWrite, const TzkKeyList& keys);
  // Drops every cached block of the file (no I/O) and unlinks it from its
  // transaction. Waits for a running write-out of the file.
  void RemoveFile(TzkBaseFile& file);
  void Balance(bool force);
  // RemoveFile; `discardQueue` false when the file's platform part is gone
  // (destruction).
  void RemoveFileBlocks(TzkBaseFile& file, bool discardQueue);

  // ---- Transactions ----
  // Commits the current level. At the outer level the commit is journaled
  // and the blocks are queued on their files; with `flushList` nullptr a
  // list is made and written at once.
  void Commit(TzkBaseTransaction& transaction, TzkFlushList* flushList, bool early);
  void Rollback(TzkBaseTransaction& transaction);
  void DiscardLevel(TzkBaseTransactionLevel& level);
  int64_t NextTransactionNumber();
  int64_t GetTransactionNumber();
  void RaiseTransactionNumber(int64_t value);

  // ---- Statistics ----
  void ListStatisticNames(TStringList& list) const;
  void ListStatistics(TStringList& list);
  static void ListEmptyStatistics(TStringList& list);
  uint64_t BlocksRead() const noexcept { return blocksRead_.load(std::memory_order_relaxed); }
  uint64_t BlocksWritten() const noexcept { return blocksWritten_.load(std::memory_order_relaxed); }

  // ---- Diagnostics (tests) ----
  int32_t UsedPages(int list);
  int32_t TargetPages(int list);
  int32_t TrackedPages(int list);
  int64_t ReadOnlyBlockCount();
  int32_t SnapshotCount();
  TzkPadlock& Padlock() noexcept { return padlock_; }
  TzkBaseTempStorage& TempStorage() noexcept { return *tempStorage_; }

 private:
  friend class TzkBaseTransaction;
  friend class TzkFlushList;
  friend class TzkBaseFile;
  friend class TzkCacheBlock;
  friend class TzkBlockObject;
  friend class TzkReadOnlyBlock;
  friend class TzkModifiedBlock;
  friend class TzkBlockSnapShot;

  // All below under padlock_.
  TzkReadOnlyBlock* FindBlock(TzkBaseFile& file, uint32_t number);
  TzkReadOnlyBlock& FindOrCreateBlock(TzkBaseFile& file, uint32_t number, bool blank);
  void DropBlock(TzkReadOnlyBlock& block) noexcept;
  void MaybeDropBlock(TzkReadOnlyBlock& block) noexcept;
  uint8_t* GetData(TzkReadOnlyBlock& block, TzkBaseTransaction* transaction, bool forWrite);
  void LoadCommitted(TzkReadOnlyBlock& block);
  void BeginModify(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction);
  void MarkFileChanged(TzkBaseFile& file, TzkBaseTransaction& transaction);
  void UnlinkFileFromTransaction(TzkBaseFile& file) noexcept;
  void UnlinkBlockFromTransaction(TzkReadOnlyBlock& block) noexcept;
  TzkModifiedBlock& NewCopy(TzkReadOnlyBlock& block, TzkBaseTransactionLevel& level);
  void FreeNewestCopy(TzkReadOnlyBlock& block) noexcept;
  void Pin(TzkReadOnlyBlock& block, TzkBlockRelease& release) noexcept;

  // Commit and rollback.
  void CommitOuter(TzkBaseTransaction& transaction, TzkFlushList& list);
  void CommitNested(TzkBaseTransaction& transaction);
  void CommitBlockLevel(TzkReadOnlyBlock& block, TzkBaseTransaction& transaction, bool early,
                        bool& releasedZero);
  void KeepSnapshotImages(TzkReadOnlyBlock& block);
  void RollbackBlockLevel(TzkReadOnlyBlock& block, TzkBaseTransactionLevel& level) noexcept;
  void ThrowAwayLevel(TzkBaseTransaction& transaction, TzkBaseTransactionLevel& level) noexcept;
  void ThrowAwayTransaction(TzkBaseTransaction& transaction) noexcept;
  void ReadBlockCountFrom(TzkBaseFile& file, TzkReadOnlyBlock& block0, bool committed);
  void CollectFiles(TzkBaseTransaction& transaction, TzkFlushList& list, bool early);
  // The early commit of eviction: only when the write mutexes of every
  // changed file can be taken at once; false otherwise.
  bool TryEarlyCommit(TzkBaseTransaction& transaction);
  // The body of an early commit (padlock and write mutexes held).
  void CommitEarlyLocked(TzkBaseTransaction& transaction, TzkFlushList& list);
  // Takes block 0 of every changed disk file into the transaction.
  void StampHeaderBlocks(TzkBaseTransaction& transaction);
  // Drops the cached blocks of a file whose commit failed (no I/O).
  void DropFailedFile(TzkBaseFile& file) noexcept;

  // Snapshots.
  int32_t RegisterSnapshot(TzkBaseTransaction& transaction);
  void UnregisterSnapshot(TzkBaseTransaction& transaction) noexcept;
  TzkFileSnapShotLink& AddFileSnapshotLink(TzkBaseFile& file, TzkBaseTransaction& snapshot);
  void RemoveFileSnapshotLink(TzkFileSnapShotLink& link) noexcept;
  void RemoveBlockSnapshotLink(TzkBlockSnapShotLink& link) noexcept;
  void FreeSnapshotLinks(TzkBaseTransaction& transaction) noexcept;

  // Cache lists.
  void Touch(TzkBlockObject& object, bool hit);
  void Unlist(TzkBlockObject& object) noexcept;
  void EvictLevel(bool force);
  void TrimGhosts() noexcept;
  bool OverBudget() const noexcept;
  int TryRelease(TzkReadOnlyBlock& block);
  int TryRelease(TzkModifiedBlock& copy);
  int TryRelease(TzkBlockSnapShot& image);
  int Demote(TzkBlockObject& object);
  // Frees an object's memory (it stays an object without image).
  void FreeMemory(TzkBlockObject& object) noexcept;

  void CountHitStatistic(int level, int list, bool miss);

  TzkPadlock padlock_;
  int32_t maxRAM_ = kDefaultMaxRAM;
  std::string tempFolder_;
  std::unique_ptr<TzkBaseTempStorage> tempStorage_;

  // LRU lists of mapped images: [0] recently used, [1] frequently used;
  // ghosts of the recently-used kind per list.
  struct TzkLruList {
    TzkBlockObject* Head = nullptr;  // oldest
    TzkBlockObject* Tail = nullptr;  // newest
  };
  TzkLruList lists_[2];
  TzkLruList ghosts_[2];
  int32_t usedPages_[2] = {0, 0};
  int32_t trackedPages_[2] = {0, 0};
  int32_t targets_[2] = {0, 0};
  uint64_t lastScan_ = 0;
  int64_t statMisses_[2] = {0, 0};
  int64_t statHits_[2] = {0, 0};
  int64_t statEvictions_[2] = {0, 0};
  int64_t statCommits_ = 0;
  int64_t statNestedCommits_ = 0;
  int64_t statRollbacks_ = 0;
  int64_t statNestedRollbacks_ = 0;
  int64_t readOnlyBlocks_ = 0;

  int64_t transactionCounter_ = 0;
  std::vector<uint8_t> snapshotBits_;
  std::vector<TzkBaseTransaction*> snapshotTable_;
  int32_t snapshotCount_ = 0;

  // Cache blocks whose image is in the temporary storage.
  std::unordered_set<TzkCacheBlock*> inTempStorage_;

  std::atomic<uint64_t> blocksRead_{0};
  std::atomic<uint64_t> blocksWritten_{0};
};
