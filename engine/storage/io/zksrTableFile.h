// The table file as the buffer manager sees it (`TzkBaseFile`: names,
// header fields, block I/O with encryption, the write queue the platform
// classes implement, the file's cache and transaction fields), the file's
// write mutex, the registry of file classes, and the block access of a
// sub-engine (`TzkBlockAccess`).
//
// What it guards. The write mutex serialises the commits of one file from
// the start of an outer commit to the end of its write-out. The file's
// cache and transaction fields (blocks, changing transaction, block counts,
// snapshot links) are under the buffer manager's padlock; the header fields
// are set while the file is opened, before other threads use it; `failed_`
// is atomic. Lock order: write mutex -> buffer manager padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zkllConst.h"
#include "zkllException.h"
#include "zkllThreadAnnotations.h"
#include "zkllTypes.h"
#include "zksrBlockTable.h"
#include "zksrBufferManagerCore.h"
#include "zksrEncryptionEngineBase.h"
#include "zksrFilePaths.h"
#include "zksrHeaderFormats.h"

class TzkBaseTransaction;
class TzkBaseTransactionMgr;
class TzkReadOnlyBlock;
class TzkFileSnapShotLink;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFileException, EzkBaseException);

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

// The write mutex of a file: held from the start of an outer commit of the
// file to the end of its write-out. It knows its owner, so that the early
// commit of eviction (which only tries it) never tries a mutex its own
// thread holds, and a thread that would wait for itself fails an assertion
// instead of hanging.
class ZK_CAPABILITY("write mutex") TzkFileWriteMutex {
 public:
  void lock() ZK_ACQUIRE();
  bool try_lock() ZK_TRY_ACQUIRE(true);
  void unlock() ZK_RELEASE();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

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

  // The view generation: raised (under the padlock) whenever an image a
  // transaction sees of one of the file's blocks may change identity or
  // bytes: a copy made or freed, a level's copies committed, a committed
  // image replaced or kept for a snapshot. Read without a lock by a reader
  // that keeps a committed image pinned across calls (an index path's
  // leaf): while the generation it read before its fetch is unchanged, the
  // image is still the one its transaction sees, with the same bytes.
  uint64_t ViewGeneration() const noexcept { return viewGeneration_.load(std::memory_order_acquire); }
  void RaiseViewGeneration() noexcept { viewGeneration_.fetch_add(1, std::memory_order_acq_rel); }

  // A failed file (a commit's write or sync failed) refuses every block
  // access and commit until it is closed; so does a file whose sync failed.
  bool HasFailed() const noexcept { return failed_.load(std::memory_order_acquire); }
  void MarkFailed() noexcept { failed_.store(true, std::memory_order_release); }
  // Raises 9218 when the file failed.
  void CheckNotFailed() const;
  // Reads a block into its cache object (resident) and counts it.
  void ReadBlock(TzkReadOnlyBlock& block);
  // Sets aside the write-out buffer for a commit that queues `blocks`
  // blocks (a batch at most), before the commit point, so that the
  // write-out allocates nothing once the journal is written.
  void PrepareWriteOut(size_t blocks);
  // Reads `count` consecutive blocks from `first` into `buffer` with one
  // read, decrypting each; counts them.
  void ReadBlocksAt(uint32_t first, uint32_t count, uint8_t* buffer);
  // Decrypts a block read at `offset` in place (block 0 and plain files:
  // nothing); a check value that does not match raises naming the block.
  void DecryptBlock(uint8_t* buffer, uint32_t size, int64_t offset);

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
  // The batched write-out of the queue: how many blocks a batch holds
  // (bounded by the cache budget, never by the commit's size); copies the
  // committed images of queued blocks into `out`, one block size each
  // (bringing none into memory); gives written blocks back to the cache.
  size_t WriteBatchBlocks() const noexcept;
  void StageQueued(TzkReadOnlyBlock* const* blocks, size_t count, uint8_t* out);
  void ReleaseWritten(TzkReadOnlyBlock* const* blocks, size_t count) noexcept;
  // The write-out buffer for `blocks` blocks: plain images, followed by as
  // many sealed ones for an encrypted file. The prepared one when it is
  // large enough, else a new one; freed by ReleaseWriteOutBuffer.
  uint8_t* WriteOutBuffer(size_t blocks);
  void ReleaseWriteOutBuffer() noexcept;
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
  std::atomic<uint64_t> viewGeneration_{0};
  TzkFileWriteMutex writeMutex_;
  // The write-out buffer (under the write mutex).
  std::unique_ptr<uint8_t[]> writeOut_;
  size_t writeOutBlocks_ = 0;

 private:
  friend class TzkBufferManager;  // the cache and transaction fields below

  // ---- Cache and transaction fields (guarded by the manager's padlock;
  // not annotated, see zksrBlockObjects.h) ----
  TzkBlockTable blocks_;
  // New blocks of the changing transaction written to the table whose
  // objects went (see TzkBufferManager::MaybeForgetDirectBlock).
  TzkBlockNumberSet directBlocks_;
  // Blocks inside the committed count whose copy waits in the temporary
  // storage, by slot, whose objects went (MaybeForgetStoredBlock).
  TzkBlockSlotMap storedBlocks_;
  TzkBaseTransaction* changingTransaction_ = nullptr;
  TzkBaseTransactionLevel* changedAtLevel_ = nullptr;
  TzkBaseFile* nextChanged_ = nullptr;  // in the changing transaction's file list
  TzkBaseFile* prevChanged_ = nullptr;
  int32_t committedBlockCount_ = 0;
  int32_t transactionBlockCount_ = 0;
  // The last block read from the file into the cache and how many reads
  // before it went forward in short steps (TzkBufferManager::LoadCommitted:
  // a scan's reads enter the cache as such, see TzkBlockCache::Touch).
  uint32_t lastReadNumber_ = 0;
  uint32_t forwardReads_ = 0;
  // The snapshot links of the file. They change under the padlock, or on
  // its shared side under the manager's file link mutex when a snapshot
  // links itself at its first read (TzkBufferManager::LinkFileShared); they
  // are read under the padlock, except a snapshot's own slot, which that
  // snapshot reads on the shared side. The slot array is replaced (grown)
  // under the padlock alone, so a shared holder may index it below
  // snapshotSlotCount_.
  int32_t snapshotCounter_ = 0;
  std::vector<uint8_t> snapshotBits_;               // ids with a link to this file
  std::unique_ptr<std::atomic<TzkFileSnapShotLink*>[]> snapshotSlots_;  // by id
  uint32_t snapshotSlotCount_ = 0;
  std::vector<TzkFileSnapShotLink*> snapshotLinks_;  // oldest first
  // The link of snapshot `id` (nullptr: none).
  TzkFileSnapShotLink* SnapshotSlot(int32_t id) const noexcept {
    return id >= 0 && static_cast<uint32_t>(id) < snapshotSlotCount_
               ? snapshotSlots_[static_cast<uint32_t>(id)].load(std::memory_order_acquire)
               : nullptr;
  }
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
                    int32_t expectedOwner, bool* committed = nullptr);
  // GetBlock of a number that may lie outside the file: nullptr, nothing
  // pinned, when it is not a block of the file as the transaction sees it
  // (IsValidBlock). `owner`, when given, receives the image's BlockOwnerID.
  // `committed`, when given, receives TzkBlockFetch::Committed.
  uint8_t* GetValidBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& release, bool forWrite,
                         int32_t expectedOwner, int32_t* owner = nullptr, bool* committed = nullptr);
  uint8_t* ModifyCachedBlock(uint32_t number, TzkBaseTransaction& transaction);
  // See TzkBufferManager::ModifyCachedRanges.
  uint8_t* ModifyCachedRanges(uint32_t number, TzkBaseTransaction& transaction, TzkRangeFinder find, void* context,
                              bool& whole, const TzkBlockRelease* pin = nullptr);
  // See TzkBufferManager::ModifyOlderCopyRanges.
  uint8_t* ModifyOlderCopyRanges(uint32_t number, TzkBaseTransaction& transaction, TzkRangeFinder find,
                                 void* context, const TzkBlockRelease* pin = nullptr);
  std::unique_ptr<TzkBaseFileHeaderAccess> OpenHeader(TzkBaseTransaction* transaction, bool forWrite);
  // OpenHeader through a closed access of this block access (`spare`,
  // reopened) when it can serve; else a new one.
  std::unique_ptr<TzkBaseFileHeaderAccess> ReopenHeader(std::unique_ptr<TzkBaseFileHeaderAccess> spare,
                                                        TzkBaseTransaction* transaction, bool forWrite);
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
