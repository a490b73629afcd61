#include "zksrFileImplPosix.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"

namespace {

// ---- Delays ---------------------------------------------------------------------------

TzkMutex gDelayMutex;
TzkFlushDelays gDelays ZK_GUARDED_BY(gDelayMutex);

// ---- Errors ---------------------------------------------------------------------------

[[noreturn]] void RaiseOSError(TzkErrorCode code, const char* format, const std::string& name, int err) {
  throw EzkBasePosixFileException(code, zkFormat(format, name, err, zkSysErrorMessage(err)));
}

int OSErrorOf(const EzkBaseException& e) noexcept { return e.GetOSError() != 0 ? e.GetOSError() : EIO; }

// ---- Share registry -------------------------------------------------------------------

struct TzkShareEntry {
  uint8_t Access;
  uint8_t Share;
  const void* Owner;
};

struct TzkShareRegistry {
  std::mutex Mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<TzkShareEntry>> Open;
};

TzkShareRegistry& Shares() {
  static TzkShareRegistry registry;
  return registry;
}

bool ShareAllows(uint8_t share, uint8_t access) noexcept {
  const bool needsRead = access == zkAccessRead || access == zkAccessReadWrite;
  const bool needsWrite = access == zkAccessWrite || access == zkAccessReadWrite;
  const bool sharesRead = share == zkShareReadWrite || share == zkShareRead;
  const bool sharesWrite = share == zkShareReadWrite;
  return (!needsRead || sharesRead) && (!needsWrite || sharesWrite);
}

bool Compatible(const TzkShareEntry& open, uint8_t access, uint8_t share) noexcept {
  return ShareAllows(open.Share, access) && ShareAllows(share, open.Access);
}

// Lock bytes between processes, far past any file's data.
constexpr int64_t kLockBase = INT64_C(0x7FFFFFFF00000000);
constexpr int64_t kLockWhole = kLockBase;       // shared by every open, exclusive for share 0 with write access
constexpr int64_t kLockWriter = kLockBase + 1;  // shared by opens with write access
constexpr int64_t kLockDenyWrite = kLockBase + 2;  // shared by opens that deny writing

// Takes the cross-process locks of an open; false when another process's
// open conflicts. Each lock is taken before the conflicting side is probed,
// so two racing opens can both fail but never both succeed.
bool TakeProcessLocks(IzkFile& file, uint8_t access, uint8_t share) {
  const bool writes = access != zkAccessRead;
  const bool deniesWrite = share == zkShareExclusive || share == zkShareRead;
  if (!file.TryLock(kLockWhole, 1, TzkLockMode::Shared)) return false;
  if (share == zkShareExclusive && writes && !file.TryLock(kLockWhole, 1, TzkLockMode::Exclusive)) return false;
  if (writes && !file.TryLock(kLockWriter, 1, TzkLockMode::Shared)) return false;
  if (deniesWrite && !file.TryLock(kLockDenyWrite, 1, TzkLockMode::Shared)) return false;
  if (writes) {
    // Nobody else may deny writing ...
    if (!file.TryLock(kLockDenyWrite, 1, TzkLockMode::Exclusive)) return false;
    if (deniesWrite)
      file.TryLock(kLockDenyWrite, 1, TzkLockMode::Shared);
    else
      file.Unlock(kLockDenyWrite, 1);
    // ... and when this open denies writing, nobody else may write.
    if (deniesWrite) {
      if (!file.TryLock(kLockWriter, 1, TzkLockMode::Exclusive)) return false;
      file.TryLock(kLockWriter, 1, TzkLockMode::Shared);
    }
  }
  return true;
}

}  // namespace

TzkFlushDelays zkGetFlushDelays() {
  TzkMutexGuard g(gDelayMutex);
  return gDelays;
}

// ---- Flush thread ---------------------------------------------------------------------

TzkMutex TzkBasePosixFile::flushMutex_;

class TzkFlushThread {
 public:
  TzkFlushThread() : thread_([this] { Run(); }) {}
  ~TzkFlushThread() {
    {
      TzkMutexGuard g(Mutex());
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Files still queued keep their unsynced writes; Close syncs them.
    TzkMutexGuard g(Mutex());
    while (head_) Unlink(*head_);
  }
  TzkFlushThread(const TzkFlushThread&) = delete;
  TzkFlushThread& operator=(const TzkFlushThread&) = delete;

  void Enqueue(TzkBasePosixFile& f) ZK_EXCLUDES(TzkBasePosixFile::flushMutex_) {
    const TzkFlushDelays d = zkGetFlushDelays();
    {
      TzkMutexGuard g(Mutex());
      if (!f.inFlushQueue_) {
        f.flushPrev_ = tail_;
        f.flushNext_ = nullptr;
        if (tail_)
          tail_->flushNext_ = &f;
        else
          head_ = &f;
        tail_ = &f;
        f.inFlushQueue_ = true;
      }
      oneShot_ = zkTickCount64() + static_cast<uint64_t>(d.OneShot);
      oneShotArmed_ = true;
    }
    cv_.notify_all();
  }

  // Takes the file out of the queue and waits until a running sync of it
  // has ended.
  void RemoveAndWait(TzkBasePosixFile& f) ZK_EXCLUDES(TzkBasePosixFile::flushMutex_) {
    TzkMutexGuard g(Mutex());
    if (f.inFlushQueue_) Unlink(f);
    while (f.flushing_) idle_.wait(g.Lock());
  }

  bool IsQueued(const TzkBasePosixFile& f) ZK_EXCLUDES(TzkBasePosixFile::flushMutex_) {
    TzkMutexGuard g(Mutex());
    return f.inFlushQueue_;
  }

  void DelaysChanged() ZK_EXCLUDES(TzkBasePosixFile::flushMutex_) {
    {
      TzkMutexGuard g(Mutex());
      wake_ = true;
    }
    cv_.notify_all();
  }

 private:
  static TzkMutex& Mutex() ZK_RETURN_CAPABILITY(TzkBasePosixFile::flushMutex_) {
    return TzkBasePosixFile::flushMutex_;
  }

  void Unlink(TzkBasePosixFile& f) noexcept ZK_REQUIRES(TzkBasePosixFile::flushMutex_) {
    if (f.flushPrev_)
      f.flushPrev_->flushNext_ = f.flushNext_;
    else
      head_ = f.flushNext_;
    if (f.flushNext_)
      f.flushNext_->flushPrev_ = f.flushPrev_;
    else
      tail_ = f.flushPrev_;
    f.flushPrev_ = f.flushNext_ = nullptr;
    f.inFlushQueue_ = false;
  }

  uint64_t PeriodicDue() const ZK_REQUIRES(TzkBasePosixFile::flushMutex_) {
    return periodStart_ + static_cast<uint64_t>(std::max<int32_t>(zkGetFlushDelays().Periodic, 0));
  }

  // Due times are on the engine's tick clock (zkTickCount64), so a test
  // that installs its own tick source decides when a sync is due; after
  // moving that clock it wakes the thread with zkSetFlushDelays. The
  // periodic sync is due one period after the last one (or the start),
  // with the period in force when the thread looks.
  void Run() ZK_EXCLUDES(TzkBasePosixFile::flushMutex_) {
    TzkMutexGuard g(Mutex());
    while (!stop_) {
      uint64_t due = PeriodicDue();
      if (oneShotArmed_) due = std::min(due, oneShot_);
      const uint64_t before = zkTickCount64();
      if (due > before && !wake_) cv_.wait_for(g.Lock(), std::chrono::milliseconds(due - before));
      wake_ = false;
      if (stop_) break;
      const uint64_t now = zkTickCount64();
      const bool oneShotFired = oneShotArmed_ && now >= oneShot_;
      if (!oneShotFired && now < PeriodicDue()) continue;
      if (oneShotFired) oneShotArmed_ = false;
      while (!stop_ && head_) {
        TzkBasePosixFile& f = *head_;
        Unlink(f);
        f.flushing_ = true;
        g.Unlock();
        try {
          f.SyncNow();
        } catch (...) {
          // Sticky on the file's handle: its next commit, queued write or
          // close reports it.
        }
        g.Relock();
        f.flushing_ = false;
        idle_.notify_all();
      }
      periodStart_ = zkTickCount64();
    }
  }

  std::condition_variable cv_;
  std::condition_variable idle_;
  TzkBasePosixFile* head_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = nullptr;  // oldest
  TzkBasePosixFile* tail_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = nullptr;
  bool stop_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = false;
  // New delays or a moved clock: look again before waiting.
  bool wake_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = false;
  bool oneShotArmed_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = false;
  uint64_t oneShot_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = 0;
  // Taken by the starting thread, not when Run gets going.
  uint64_t periodStart_ ZK_GUARDED_BY(TzkBasePosixFile::flushMutex_) = zkTickCount64();
  std::thread thread_;  // last: starts when everything above is set up
};

namespace {
TzkMutex gThreadMutex;
std::unique_ptr<TzkFlushThread> gFlushThread ZK_GUARDED_BY(gThreadMutex);  // started and stopped under it

TzkFlushThread* FlushThread() noexcept {
  TzkMutexGuard g(gThreadMutex);
  return gFlushThread.get();
}
}  // namespace

void zkSetFlushDelays(const TzkFlushDelays& delays) {
  {
    TzkMutexGuard g(gDelayMutex);
    gDelays = delays;
  }
  if (TzkFlushThread* t = FlushThread()) t->DelaysChanged();
}

bool zkFlushThreadRunning() noexcept { return FlushThread() != nullptr; }

namespace {
TzkMutex gFileImplPosixMutex;
int gFileImplPosixStarts ZK_GUARDED_BY(gFileImplPosixMutex) = 0;  // start-ups and ends may nest (several engine users)
}  // namespace

void zksrFileImplPosixInit() {
  TzkMutexGuard u(gFileImplPosixMutex);
  if (gFileImplPosixStarts++ > 0) return;
  TzkBaseFile::RegisterDefaultFileClass(&TzkBasePosixFile::New);
  TzkBaseFile::RegisterTableFileClass(&TzkDualPosixFile::New);
  TzkMutexGuard g(gThreadMutex);
  if (!gFlushThread) gFlushThread = std::make_unique<TzkFlushThread>();
}

void zksrFileImplPosixShutdown() noexcept {
  TzkMutexGuard u(gFileImplPosixMutex);
  if (gFileImplPosixStarts == 0 || --gFileImplPosixStarts > 0) return;
  std::unique_ptr<TzkFlushThread> thread;
  {
    TzkMutexGuard g(gThreadMutex);
    thread = std::move(gFlushThread);
  }
  thread.reset();
  TzkBaseFile::UnregisterFileClass(&TzkBasePosixFile::New);
  TzkBaseFile::UnregisterFileClass(&TzkDualPosixFile::New);
}

// ---- TzkBasePosixFile -----------------------------------------------------------------

TzkBasePosixFile::TzkBasePosixFile(const std::string& path, TzkBufferManager* manager) : TzkBaseFile(path, manager) {
  queue_.reserve(512);
}

std::unique_ptr<TzkBaseFile> TzkBasePosixFile::New(const std::string& path, TzkBufferManager* manager) {
  return std::unique_ptr<TzkBaseFile>(new TzkBasePosixFile(path, manager));
}

TzkBasePosixFile::~TzkBasePosixFile() {
  if (TzkFlushThread* t = FlushThread()) t->RemoveAndWait(*this);
  if (BufferManager() && CachedBlockCount() > 0) {
    try {
      BufferManager()->RemoveFile(*this);
    } catch (const std::exception& e) {
      zkAssertReport(false, e.what());
    }
  }
  DiscardQueue();
  Unregister();
}

IzkFile& TzkBasePosixFile::Handle() const {
  if (!handle_) {
    if (lastOpenError_ != 0)
      RaiseOSError(zkErrCannotAccessFile, "INTERNAL: File could not be opened [%s, error %d, %s]", fileName_,
                   lastOpenError_);
    throw EzkBasePosixFileException(zkErrFileInvalidData, "TzkBaseFile contains invalid data");
  }
  return *handle_;
}

void TzkBasePosixFile::Unregister() noexcept {
  if (!registered_) return;
  TzkShareRegistry& r = Shares();
  std::lock_guard<std::mutex> g(r.Mutex);
  auto it = r.Open.find({identity_.Device, identity_.Inode});
  if (it != r.Open.end()) {
    std::erase_if(it->second, [&](const TzkShareEntry& e) { return e.Owner == this; });
    if (it->second.empty()) r.Open.erase(it);
  }
  registered_ = false;
}

void TzkBasePosixFile::OpenHandle(const std::string& name, uint8_t access, bool create, bool writeThrough,
                                  uint8_t share) {
  TzkFileSystem& fs = zkFileSystem();
  TzkShareRegistry& r = Shares();
  std::lock_guard<std::mutex> g(r.Mutex);
  auto refuse = [&](int err) {
    lastOpenError_ = err;
    RaiseOSError(zkErrCannotAccessFile, "INTERNAL: File could not be opened [%s, error %d, %s]", name, err);
  };
  // Checked before the open, which may empty the file (create).
  if (auto info = fs.GetInfo(name); info && info->Type == TzkEntryType::File) {
    auto it = r.Open.find({info->Identity.Device, info->Identity.Inode});
    if (it != r.Open.end())
      for (const TzkShareEntry& e : it->second)
        if (!Compatible(e, access, share)) refuse(EBUSY);
  }
  TzkOpenOptions options;
  // Locks need read access on the handle; a write-only open reads too.
  options.Access = access == zkAccessRead ? TzkFileAccess::Read : TzkFileAccess::ReadWrite;
  options.Creation = create ? TzkFileCreation::CreateAlways : TzkFileCreation::OpenExisting;
  options.WriteThrough = writeThrough && access != zkAccessRead;
  std::unique_ptr<IzkFile> file;
  try {
    file = fs.Open(name, options);
  } catch (const EzkBaseException& e) {
    refuse(OSErrorOf(e));
  }
  TzkFileIdentity id;
  try {
    id = file->Identity();
    auto it = r.Open.find({id.Device, id.Inode});
    if (it != r.Open.end())
      for (const TzkShareEntry& e : it->second)
        if (!Compatible(e, access, share)) refuse(EBUSY);
    if (!TakeProcessLocks(*file, access, share)) refuse(EBUSY);
  } catch (const EzkBasePosixFileException&) {
    throw;
  } catch (const EzkBaseException& e) {
    refuse(OSErrorOf(e));
  }
  r.Open[{id.Device, id.Inode}].push_back(TzkShareEntry{access, share, this});
  identity_ = id;
  registered_ = true;
  SetFileName(file->Name());
  handle_ = std::move(file);
  position_ = 0;
  sizeFloor_ = 0;
  reservedFrom_ = -1;
  writeGen_.store(0);
  syncedGen_.store(0);
}

void TzkBasePosixFile::Open(uint8_t access, uint8_t share, bool create, bool writeThrough) {
  if (IsOpen() || fileName_.empty()) {
    if (lastOpenError_ != 0)
      RaiseOSError(zkErrCannotAccessFile, "INTERNAL: File could not be opened [%s, error %d, %s]", fileName_,
                   lastOpenError_);
    throw EzkBasePosixFileException(zkErrFileInvalidData, "TzkBaseFile contains invalid data");
  }
  lastOpenError_ = 0;
  failed_.store(false);
  if (IsMemoryOnly()) {
    memoryOpen_ = true;
    SetOpenModes(access, share, writeThrough);
    return;
  }
  if (!create) {
    if (auto info = zkFileSystem().GetInfo(fileName_); info && info->ReadOnly) access = zkAccessRead;
  }
  if (access != zkAccessRead && (flags_ & zkFileFlagRecovery) == 0 && zkFolderNeedsRecovery(folder_)) {
    lastOpenError_ = EBUSY;
    throw EzkBasePosixFileException(
        zkErrCannotAccessFile,
        zkFormat("INTERNAL: File could not be opened [%s, a journal of its folder must be applied first]", fileName_));
  }
  OpenHandle(fileName_, access, create, writeThrough, share);
  SetOpenModes(access, share, writeThrough);
}

void TzkBasePosixFile::Close() {
  if (memoryOpen_) {
    memoryOpen_ = false;
    failed_.store(false);
    return;
  }
  if (!handle_) {
    lastOpenError_ = 0;
    return;
  }
  // A running write-out ends first (it may queue the file again), then the
  // file leaves the flush queue and a running sync of it ends.
  std::lock_guard<TzkFileWriteMutex> w(writeMutex_);
  if (TzkFlushThread* t = FlushThread()) t->RemoveAndWait(*this);
  DiscardQueue();
  std::exception_ptr error;
  if (handle_->HasFailed()) {
    try {
      RaiseOSError(zkErrWriteFailure, "INTERNAL: Error when flushing file [%s, error %d, %s]", fileName_, EIO);
    } catch (...) {
      error = std::current_exception();
    }
  } else if (accessMode_ != zkAccessRead && HasUnsyncedWrites()) {
    try {
      SyncNow();
    } catch (...) {
      error = std::current_exception();
    }
  }
  Unregister();
  try {
    handle_->Close();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  handle_.reset();
  failed_.store(false);
  if (error) std::rethrow_exception(error);
}

int64_t TzkBasePosixFile::SizeBySeek() {
  position_ = Handle().Size();
  return position_;
}

int64_t TzkBasePosixFile::Size() {
  if (memoryOpen_) return 0;
  return Handle().Size();
}

size_t TzkBasePosixFile::Read(size_t count, void* buffer) {
  const size_t n = Handle().ReadAt(buffer, count, position_);
  position_ += static_cast<int64_t>(n);
  return n;
}

void TzkBasePosixFile::ReadExact(size_t count, void* buffer) {
  if (Read(count, buffer) != count)
    throw EzkBasePosixFileException(
        zkErrReadFailure, zkFormat("INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                   fileName_, static_cast<uint64_t>(count)));
}

size_t TzkBasePosixFile::ReadAt(size_t count, void* buffer, int64_t offset) {
  return Handle().ReadAt(buffer, count, offset);
}

size_t TzkBasePosixFile::ReadExactAt(size_t count, void* buffer, int64_t offset) {
  const size_t n = ReadAt(count, buffer, offset);
  if (n != count)
    throw EzkBasePosixFileException(
        zkErrReadFailure, zkFormat("INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                   fileName_, static_cast<uint64_t>(count)));
  return n;
}

void TzkBasePosixFile::WriteExact(size_t count, const void* buffer) {
  WriteExactAt(count, buffer, position_);
  position_ += static_cast<int64_t>(count);
}

size_t TzkBasePosixFile::WriteExactAt(size_t count, const void* buffer, int64_t offset) {
  IzkFile& h = Handle();
  if (h.HasFailed())
    RaiseOSError(zkErrWriteFailure, "INTERNAL: Error when writing to file [%s, error %d, %s]", fileName_, EIO);
  h.WriteAt(buffer, count, offset);
  if (!writeThrough_) writeGen_.fetch_add(1);
  return count;
}

void TzkBasePosixFile::SyncNow() {
  IzkFile& h = Handle();
  const uint64_t gen = writeGen_.load();
  try {
    h.DataSync();
  } catch (const EzkBaseException& e) {
    RaiseOSError(zkErrWriteFailure, "INTERNAL: Error when flushing file [%s, error %d, %s]", fileName_,
                 OSErrorOf(e));
  }
  uint64_t synced = syncedGen_.load();
  while (synced < gen && !syncedGen_.compare_exchange_weak(synced, gen)) {
  }
}

void TzkBasePosixFile::Flush() {
  if (memoryOpen_) return;
  SyncNow();
}

void TzkBasePosixFile::Reopen() {
  if (!IsOpen()) Handle();  // raises the stored open error or 15360
}

bool TzkBasePosixFile::IsInFlushQueue() const noexcept {
  TzkFlushThread* t = FlushThread();
  return t && t->IsQueued(*this);
}

std::vector<uint32_t> TzkBasePosixFile::QueuedBlockNumbers() const {
  std::vector<uint32_t> numbers;
  numbers.reserve(queue_.size());
  for (TzkReadOnlyBlock* b : queue_) numbers.push_back(BlockNumberOf(*b));
  return numbers;
}

void TzkBasePosixFile::QueueBlock(TzkReadOnlyBlock& block) {
  if (IsMemoryOnly()) return;
  // Room first, so the push after marking the block cannot fail; grow
  // geometrically, a commit may queue many thousands of blocks.
  if (queue_.size() == queue_.capacity()) queue_.reserve(std::max<size_t>(512, queue_.capacity() * 2));
  if (MarkBlockQueued(block)) queue_.push_back(&block);
}

void TzkBasePosixFile::DiscardQueue() noexcept {
  for (TzkReadOnlyBlock* b : queue_) UnqueueBlock(*b);
  queue_.clear();
  ReleaseWriteOutBuffer();
}

void TzkBasePosixFile::GrowFor(uint32_t highest, int64_t currentBlocks) {
  const int64_t h = std::max<int64_t>(std::max<int64_t>(3, initialSize_), highest);
  if (h < currentBlocks) return;
  const int64_t newBlocks =
      (growSize_ > 1 && static_cast<int64_t>(initialSize_) < h) ? ((h / growSize_) + 1) * growSize_ : h + 1;
  const int shift = 12 + sizeIndex_;
  Handle().Allocate(currentBlocks << shift, (newBlocks - currentBlocks) << shift);
  writeGen_.fetch_add(1);
  sizeFloor_ = std::max(sizeFloor_, newBlocks);
}

int64_t TzkBasePosixFile::ReadSizeInBlocks() {
  const int64_t blocks = Handle().Size() >> (12 + sizeIndex_);
  sizeFloor_ = std::max(sizeFloor_, blocks);
  return blocks;
}

void TzkBasePosixFile::ReserveForBlocks(uint32_t highestBlock) {
  if (IsMemoryOnly()) return;
  // Every block below the floor: GrowFor would not grow the file, and the
  // queue's blocks all lie below the floor, as below the size.
  if (std::max<int64_t>(std::max<int64_t>(3, initialSize_), highestBlock) < sizeFloor_) {
    reservedFrom_ = sizeFloor_;
    return;
  }
  const int64_t current = ReadSizeInBlocks();
  GrowFor(highestBlock, current);
  reservedFrom_ = current;
}

void TzkBasePosixFile::ExtendForQueued() {
  if (IsMemoryOnly() || queue_.empty()) return;
  // After ReserveForBlocks the floor stands for the size: it is at least
  // the size the reservation read or reached, so the queue's blocks are
  // told apart as by the size, and GrowFor has nothing to add below it.
  const int64_t size = reservedFrom_ >= 0 ? sizeFloor_ : ReadSizeInBlocks();
  const int64_t current = reservedFrom_ >= 0 ? std::min(reservedFrom_, size) : size;
  reservedFrom_ = -1;
  auto classOf = [current](uint32_t n) { return n <= 2 ? 2 : (static_cast<int64_t>(n) < current ? 1 : 0); };
  uint32_t highestNew = 0;
  for (TzkReadOnlyBlock* b : queue_) {
    const uint32_t n = BlockNumberOf(*b);
    if (classOf(n) == 0) highestNew = std::max(highestNew, n);
  }
  std::sort(queue_.begin(), queue_.end(), [&](TzkReadOnlyBlock* a, TzkReadOnlyBlock* b) {
    const uint32_t na = BlockNumberOf(*a), nb = BlockNumberOf(*b);
    const int ca = classOf(na), cb = classOf(nb);
    return ca != cb ? ca < cb : na < nb;
  });
  GrowFor(highestNew, size);
}

void TzkBasePosixFile::WriteQueued(bool flush) {
  if (IsMemoryOnly()) {
    DiscardQueue();
    return;
  }
  // The queue goes out in batches bounded by the cache budget: each
  // batch's images are copied into one buffer (those still in the
  // temporary storage are read back here, once), consecutive block numbers
  // are written with one write, and the written blocks go back to the
  // cache before the next batch.
  size_t done = 0;  // queue entries given back already
  try {
    CheckNotFailed();
    IzkFile& h = Handle();
    const uint32_t size = BlockSize();
    const int shift = 12 + sizeIndex_;
    const size_t batch = std::min(WriteBatchBlocks(), queue_.size());
    uint8_t* plain = WriteOutBuffer(batch);
    uint8_t* sealed = plain + batch * size;
    while (done < queue_.size()) {
      const size_t n = std::min(batch, queue_.size() - done);
      TzkReadOnlyBlock* const* blocks = queue_.data() + done;
      StageQueued(blocks, n, plain);
      const uint8_t* out = plain;
      if (encryptionEngine_) {
        for (size_t i = 0; i < n; ++i) {
          const int64_t offset = static_cast<int64_t>(BlockNumberOf(*blocks[i])) << shift;
          if (offset != 0)
            encryptionEngine_->Encrypt(plain + i * size, sealed + i * size, offset, size);
          else
            std::memcpy(sealed + i * size, plain + i * size, size);
        }
        out = sealed;
      }
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && BlockNumberOf(*blocks[j]) == BlockNumberOf(*blocks[j - 1]) + 1) ++j;
        h.WriteAt(out + i * size, (j - i) * size, static_cast<int64_t>(BlockNumberOf(*blocks[i])) << shift);
        for (size_t k = i; k < j; ++k) CountBlockWritten();
        if (!writeThrough_) writeGen_.fetch_add(1);
        i = j;
      }
      ReleaseWritten(blocks, n);
      done += n;
    }
  } catch (...) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
    DiscardQueue();
    throw;
  }
  queue_.clear();
  ReleaseWriteOutBuffer();
  if (flush || !HasUnsyncedWrites()) {
    if (flush) SyncNow();
  } else if (!IsRestructureTarget()) {
    if (TzkFlushThread* t = FlushThread())
      t->Enqueue(*this);
    else
      SyncNow();
  }
}

// ---- TzkDualPosixFile -----------------------------------------------------------------

std::unique_ptr<TzkBaseFile> TzkDualPosixFile::New(const std::string& path, TzkBufferManager* manager) {
  return std::unique_ptr<TzkBaseFile>(new TzkDualPosixFile(path, manager));
}

void TzkDualPosixFile::Open(uint8_t access, uint8_t share, bool create, bool writeThrough) {
  // An exclusive table file still lets others read it.
  TzkBasePosixFile::Open(access, share == zkShareExclusive ? zkShareRead : share, create, writeThrough);
}

int64_t TzkDualPosixFile::SizeBySeek() {
  RaiseOSError(zkErrWriteFailure, "INTERNAL: Error when setting end-of-file [%s, error %d, %s]", fileName_,
               EOPNOTSUPP);
}

size_t TzkDualPosixFile::Read(size_t, void*) {
  RaiseOSError(zkErrReadFailure, "INTERNAL: Error when reading from file [%s, error %d, %s]", fileName_, EOPNOTSUPP);
}

void TzkDualPosixFile::ReadExact(size_t, void*) {
  RaiseOSError(zkErrReadFailure, "INTERNAL: Error when reading from file [%s, error %d, %s]", fileName_, EOPNOTSUPP);
}

void TzkDualPosixFile::WriteExact(size_t, const void*) {
  RaiseOSError(zkErrWriteFailure, "INTERNAL: Error when writing to file [%s, error %d, %s]", fileName_, EOPNOTSUPP);
}
