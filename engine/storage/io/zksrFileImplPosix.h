// The engine's files on the file-system layer (zksrFileSystem), and the one
// process-wide flush thread.
//
// `TzkBasePosixFile` is a plain file (journals, extra files);
// `TzkDualPosixFile` is a table file: an exclusive open lets other handles
// read (share mode 0 becomes 2), and the sequential operations (Read,
// ReadExact, WriteExact, SizeBySeek) are refused with EOPNOTSUPP, since
// table files are read and written only by position. Both keep a write
// queue of committed blocks, written in one sorted pass (ExtendForQueued,
// WriteQueued).
//
// Share modes. Within the process every open of a file (by device and
// inode) is checked against the others: a new open is refused when its
// access is not shared by an open one, or an open one's access is not
// shared by it (read needs share 1 or 2 of the other side, write needs
// share 1). Between processes open-file-description locks on three bytes
// far past the end of the file carry a subset of these rules: an exclusive
// open (share 0) with write access holds the whole file; an open that
// denies writing (share 0 or 2) and an open that writes exclude each other.
// A read-only handle cannot take an exclusive lock, so an open without
// write access that denies writing does not notice writers of another
// process that opened before it, and a read-only exclusive open does not
// keep other processes' readers out.
//
// The flush thread. Files written without an immediate sync (commits that
// are not journaled) are queued on the flush thread, which syncs each one
// 500 ms after the last queueing (one-shot) and at the latest every 5000 ms
// (periodic), oldest first. A failed sync is sticky on the file's handle:
// the next commit, queued write or close of the file raises 9218. Close
// takes the file out of the queue, waits for a running sync of it and syncs
// what is still unsynced. Restructure targets (flag 4) are never queued.
// The queue (its links in the files, the thread's state) is guarded by one
// process-wide mutex, taken alone; the write queue of a file is its
// commit's, under the file's write mutex.
// zksrFileImplPosixInit starts the thread, zksrFileImplPosixShutdown stops
// it; without a running thread queued writes are synced at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllSync.h"
#include "zkllThreadAnnotations.h"
#include "zksrBufferManager.h"
#include "zksrFileSystem.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBasePosixFileException, EzkBaseFileException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkDualPosixFileException, EzkBasePosixFileException);

// The three delays of the flush thread, in milliseconds.
struct TzkFlushDelays {
  int32_t Periodic = 5000;
  int32_t OneShot = 500;
  int32_t ReopenRetry = 25;
};
TzkFlushDelays zkGetFlushDelays();
// Tests shorten the delays; a running thread picks them up at once.
void zkSetFlushDelays(const TzkFlushDelays& delays);

class TzkFlushThread;

class TzkBasePosixFile : public TzkBaseFile {
 public:
  static std::unique_ptr<TzkBaseFile> New(const std::string& path, TzkBufferManager* manager);
  // Leaves the flush queue and waits for a running sync; closes the handle
  // without syncing (Close syncs).
  ~TzkBasePosixFile() override;

  void Open(uint8_t access, uint8_t share, bool create, bool writeThrough) override;
  void Close() override;
  bool IsOpen() const override { return memoryOpen_ || handle_ != nullptr; }
  int64_t SizeBySeek() override;
  int64_t Size() override;
  size_t Read(size_t count, void* buffer) override;
  void ReadExact(size_t count, void* buffer) override;
  size_t ReadAt(size_t count, void* buffer, int64_t offset) override;
  size_t ReadExactAt(size_t count, void* buffer, int64_t offset) override;
  void WriteExact(size_t count, const void* buffer) override;
  size_t WriteExactAt(size_t count, const void* buffer, int64_t offset) override;
  void Flush() override;
  // Nothing to do on this platform (kept for the callers).
  void Reopen() override;

  void ReserveForBlocks(uint32_t highestBlock) override;
  void ExtendForQueued() override;
  void WriteQueued(bool flush) override;
  void DiscardQueue() noexcept override;
  int32_t QueuedCount() const noexcept override { return static_cast<int32_t>(queue_.size()); }
  void QueueBlock(TzkReadOnlyBlock& block) override;
  bool SyncFailed() const noexcept override { return handle_ && handle_->HasFailed(); }

  // Diagnostics (tests).
  bool IsInFlushQueue() const noexcept;
  bool HasUnsyncedWrites() const noexcept { return writeGen_.load() != syncedGen_.load(); }
  // The queued block numbers in queue order.
  std::vector<uint32_t> QueuedBlockNumbers() const;
  int LastOpenError() const noexcept { return lastOpenError_; }

 protected:
  TzkBasePosixFile(const std::string& path, TzkBufferManager* manager);

  void OpenHandle(const std::string& name, uint8_t access, bool create, bool writeThrough, uint8_t share);
  IzkFile& Handle() const;
  // Syncs the handle now (9218 on failure, sticky).
  void SyncNow();

 private:
  friend class TzkFlushThread;

  // Grows the file to cover block `highest` by the grow rule.
  void GrowFor(uint32_t highest, int64_t currentBlocks);
  // The file's size in blocks, read now (raises the floor).
  int64_t ReadSizeInBlocks();
  void Unregister() noexcept;

  std::unique_ptr<IzkFile> handle_;
  bool memoryOpen_ = false;
  int lastOpenError_ = 0;
  int64_t position_ = 0;
  std::vector<TzkReadOnlyBlock*> queue_;
  // The size in blocks before ReserveForBlocks grew the file for the
  // commit being written (-1: none), so that the queue still writes the
  // blocks past the old end first.
  int64_t reservedFrom_ = -1;
  // A floor of the file's size in blocks: a size read here, or reached by
  // an allocation here, since the handle was opened. A table file only
  // grows while it is open (nothing cuts it; other writers only add
  // blocks), so the floor never passes the size: a commit whose blocks all
  // lie below it has room already and needs no size query (each is a
  // system call). Used under the file's write mutex (the commit's
  // ReserveForBlocks and ExtendForQueued).
  int64_t sizeFloor_ = 0;
  std::atomic<uint64_t> writeGen_{0};
  std::atomic<uint64_t> syncedGen_{0};
  // Share registry entry (device, inode); valid while registered.
  TzkFileIdentity identity_{};
  bool registered_ = false;
  // The flush thread's queue: one process-wide mutex, as there is one
  // flush thread. Taken alone: the thread syncs a file without it, and no
  // other lock is taken while it is held.
  static TzkMutex flushMutex_;
  TzkBasePosixFile* flushPrev_ ZK_GUARDED_BY(flushMutex_) = nullptr;
  TzkBasePosixFile* flushNext_ ZK_GUARDED_BY(flushMutex_) = nullptr;
  bool inFlushQueue_ ZK_GUARDED_BY(flushMutex_) = false;
  bool flushing_ ZK_GUARDED_BY(flushMutex_) = false;
};

class TzkDualPosixFile final : public TzkBasePosixFile {
 public:
  static std::unique_ptr<TzkBaseFile> New(const std::string& path, TzkBufferManager* manager);

  void Open(uint8_t access, uint8_t share, bool create, bool writeThrough) override;
  int64_t SizeBySeek() override;
  size_t Read(size_t count, void* buffer) override;
  void ReadExact(size_t count, void* buffer) override;
  void WriteExact(size_t count, const void* buffer) override;

 private:
  using TzkBasePosixFile::TzkBasePosixFile;
};

// Unit start-up and end: registers the file classes (unless others are
// registered) and starts / stops the flush thread.
void zksrFileImplPosixInit();
void zksrFileImplPosixShutdown() noexcept;
bool zkFlushThreadRunning() noexcept;
