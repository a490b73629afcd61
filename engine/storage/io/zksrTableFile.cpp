/*
 * Implements the part of an engine file that does not depend on the platform: placing blocks in
 * the file, encrypting around raw reads and writes, setting up block 0, and passing cache work to
 * the buffer manager. Block n starts at byte n << (12 + sizeIndex_), so the size index must be
 * settled before blocks are addressed. A file object comes from a registered factory function;
 * InitNewHeader or OpenHeader then supplies its header format, encryption engine and block limits.
 * Raw transfers go through the virtual functions of the derived class, which in turn uses the
 * queue, batch and buffer helpers here. TzkBlockAccess sits on top and turns the requests of one
 * sub-engine into buffer manager calls on the shared file.
 */
#include "zksrTableFile.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllMemoryManager.h"
#include "zkllUtils.h"
#include "zksrBlockObjects.h"
#include "zksrTransaction.h"

namespace {

// A pooled buffer of one block size, returned to its pool at scope end.
class TzkPooledBlock {
 public:
  explicit TzkPooledBlock(uint8_t sizeIndex)
      : pool_(zkGetBlockPool(sizeIndex)), data_(static_cast<uint8_t*>(zkBlockPoolAlloc(pool_))) {}
  ~TzkPooledBlock() { zkBlockPoolFreeAndNil(pool_, data_); }
  // A copy would hand the same buffer back to the pool twice.
  TzkPooledBlock(const TzkPooledBlock&) = delete;
  TzkPooledBlock& operator=(const TzkPooledBlock&) = delete;
  uint8_t* Data() const noexcept { return data_; }

 private:
  // Must stay declared before data_: members are initialised in declaration order, and the
  // allocation for data_ reads pool_.
  TzkMemoryPool* pool_;
  uint8_t* data_;
};

}  // namespace

// ---- Write mutex ------------------------------------------------------------------------

// The standard mutex inside is invisible to the analysis.
void TzkFileWriteMutex::lock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  // Checked before locking, because locking a std::mutex again on the thread that holds it is
  // undefined behaviour. Reading the owner without the mutex is enough: only this thread ever
  // stores its own id, so a change made meanwhile by another thread cannot make the comparison
  // come out equal.
  zkAssert(owner_.load(std::memory_order_acquire) != std::this_thread::get_id(),
           "The file's commit is still being written by this thread");
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

bool TzkFileWriteMutex::try_lock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  // std::mutex::try_lock is also undefined for the thread that already holds the mutex, so that
  // case is answered from the owner id and reported as not acquired.
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

void TzkFileWriteMutex::unlock() ZK_NO_THREAD_SAFETY_ANALYSIS {
  // The owner is cleared while the mutex is still held. After the unlock another thread could
  // already have stored its id, and this store would wipe it out.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

// ---- File classes ---------------------------------------------------------------------

namespace {
struct TzkFileClasses {
  TzkMutex Mutex;
  TzkFileClass Table ZK_GUARDED_BY(Mutex) = nullptr;
  TzkFileClass Default ZK_GUARDED_BY(Mutex) = nullptr;
};
TzkFileClasses& FileClasses() {
  // Built at the first call, so a registration made during static initialisation of another unit
  // finds the registry ready whatever the initialisation order.
  static TzkFileClasses classes;
  return classes;
}
// Takes `cls` into the slot when it is empty.
bool TakeSlot(TzkFileClass TzkFileClasses::*slot, TzkFileClass cls) noexcept {
  TzkFileClasses& c = FileClasses();
  TzkMutexGuard g(c.Mutex);
  // The first registration wins; a later one gets false and changes nothing, even when it passes
  // the same function.
  if (c.*slot) return false;
  c.*slot = cls;
  return true;
}
}  // namespace

bool TzkBaseFile::RegisterTableFileClass(TzkFileClass cls) noexcept { return TakeSlot(&TzkFileClasses::Table, cls); }

bool TzkBaseFile::RegisterDefaultFileClass(TzkFileClass cls) noexcept {
  return TakeSlot(&TzkFileClasses::Default, cls);
}

void TzkBaseFile::UnregisterFileClass(TzkFileClass cls) noexcept {
  TzkFileClasses& c = FileClasses();
  TzkMutexGuard g(c.Mutex);
  // Both slots are compared, since one function may be registered in each. A slot holding another
  // function is left alone.
  if (c.Table == cls) c.Table = nullptr;
  if (c.Default == cls) c.Default = nullptr;
}

std::unique_ptr<TzkBaseFile> TzkBaseFile::CreateFileInfo(std::string_view path, bool isTableFile,
                                                         TzkBufferManager* manager) {
  TzkFileClass cls = nullptr;
  {
    TzkFileClasses& c = FileClasses();
    TzkMutexGuard g(c.Mutex);
    // A table file falls back to the default class while no table class is registered. Only the
    // pointer is fetched under the mutex; the factory itself runs after the guard is gone.
    cls = (isTableFile && c.Table) ? c.Table : c.Default;
  }
  zkAssert(cls != nullptr, "DefaultFileInfoClass not defined");
  return cls(std::string(path), manager);
}

// ---- TzkBaseFile ----------------------------------------------------------------------

TzkBaseFile::TzkBaseFile(const std::string& path, TzkBufferManager* manager)
    : fileName_(path), folder_(zkFolderOf(path)), manager_(manager) {}

TzkBaseFile::~TzkBaseFile() {
  // Normally the server removed the file from its cache (the platform class
  // does it otherwise, while its queue still exists); what is left here is
  // given up without touching the queue.
  if (manager_ && (!blocks_.Empty() || changingTransaction_ || !snapshotLinks_.empty())) {
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    // The derived object is already destroyed at this point and the queue functions are pure
    // virtual in this class, so nothing reached from here may call them.
    try {
      manager_->RemoveFileBlocks(*this, false);
    } catch (const std::exception& e) {
      zkAssertReport(false, e.what());
    }
  }
}

std::string TzkBaseFile::ExpandName(std::string_view name) const {
  // Trims blanks and control characters from both ends. The cast to uint8_t keeps bytes from 0x80
  // up, as in UTF-8 names, from comparing as negative and being trimmed. With folder /data, "
  // a.dat\n" is joined as "a.dat", while " /tmp/a.dat" is returned as the absolute path without
  // its blank.
  size_t b = 0, e = name.size();
  while (b < e && static_cast<uint8_t>(name[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(name[e - 1]) <= ' ') --e;
  const std::string_view trimmed = name.substr(b, e - b);
  if (!trimmed.empty() && trimmed.front() == '/') return std::string(trimmed);
  return zkJoinPath(folder_, trimmed);
}

void TzkBaseFile::SetOpenModes(uint8_t access, uint8_t share, bool writeThrough) noexcept {
  accessMode_ = access;
  shareMode_ = share;
  writeThrough_ = writeThrough;
}

void TzkBaseFile::SetSizeIndex(uint8_t index) {
  // The index may come from a damaged file: an error, not an assertion.
  if (index > zkMaxSizeIndex)
    throw EzkBaseFileException(zkErrHeaderCorrupt,
                               zkFormat("%s Invalid block size index %d in file \"%s\"",
                                        std::string(zkStdTextPlaceholder), index, fileName_));
  sizeIndex_ = index;
}

void TzkBaseFile::SetHeaderFactory(std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory) {
  headerFactory_ = std::move(factory);
}

int64_t TzkBaseFile::MaxFileSize() { return zkGetMaxFileSize(fileName_); }

void TzkBaseFile::CheckNotFailed() const {
  if (HasFailed() || SyncFailed())
    throw EzkBaseFileException(
        zkErrWriteFailure,
        zkFormat("INTERNAL: File \"%s\" failed an earlier write or flush and cannot be used until it is closed",
                 fileName_));
}

void TzkBaseFile::DecryptBlock(uint8_t* buffer, uint32_t size, int64_t offset) {
  // Block 0 stays plain because OpenHeader has to read the engine's name from it before an engine
  // can exist.
  if (offset == 0 || !encryptionEngine_) return;
  try {
    encryptionEngine_->Decrypt(buffer, size, offset);
  } catch (const EzkBaseException& e) {
    // Only a check value mismatch is reworded to name the block; other errors pass on unchanged.
    // For example, offset 24576 with size 8192 is reported as block 3.
    if (e.GetErrorCode() != zkErrFileCorrupt) throw;
    throw EzkBaseFileException(
        zkErrFileCorrupt, zkFormat("%s Block %d of file \"%s\" does not match its check value.",
                                   std::string(zkStdTextPlaceholder), static_cast<int64_t>(offset / size), fileName_));
  }
}

void TzkBaseFile::ReadBlockAt(uint32_t size, uint8_t* buffer, int64_t offset) {
  ReadExactAt(size, buffer, offset);
  DecryptBlock(buffer, size, offset);
}

void TzkBaseFile::WriteBlockAt(uint32_t size, const uint8_t* buffer, int64_t offset) {
  if (offset != 0 && encryptionEngine_) {
    // Encryption goes to a separate buffer, so the caller's image stays plain. The pool index is
    // derived from the size, which must be a power of two of at least 4096: 8192 has 13 trailing
    // zero bits, giving index 1.
    TzkPooledBlock out(static_cast<uint8_t>(std::countr_zero(size) - 12));
    encryptionEngine_->Encrypt(buffer, out.Data(), offset, size);
    WriteExactAt(size, out.Data(), offset);
  } else {
    WriteExactAt(size, buffer, offset);
  }
}

void TzkBaseFile::ReadBlock(TzkReadOnlyBlock& block) {
  zkAssert(block.memory_ && block.memory_->State() == TzkCacheBlock::kMapped, "Block must be resident to be read");
  const uint32_t size = BlockSize();
  // The number is widened before the shift, since offsets outgrow 32 bits: block 2,000,000 of 4096
  // bytes starts at 8,192,000,000.
  ReadBlockAt(size, block.memory_->Data(), static_cast<int64_t>(block.number_) << (12 + sizeIndex_));
  CountBlockRead();
}

void TzkBaseFile::ReadBlocksAt(uint32_t first, uint32_t count, uint8_t* buffer) {
  const uint32_t size = BlockSize();
  const int shift = 12 + sizeIndex_;
  ReadExactAt(static_cast<size_t>(count) * size, buffer, static_cast<int64_t>(first) << shift);
  for (uint32_t i = 0; i < count; ++i) {
    // Each block is decrypted with its own file offset, not that of the whole read. If one fails,
    // the exception leaves the blocks after it still encrypted, so the buffer is not usable as a
    // whole.
    DecryptBlock(buffer + static_cast<size_t>(i) * size, size, static_cast<int64_t>(first + i) << shift);
    CountBlockRead();
  }
}

void TzkBaseFile::CountBlockWritten() noexcept {
  if (manager_) manager_->CountBlockWritten();
}

void TzkBaseFile::CountBlockRead() noexcept {
  if (manager_) manager_->CountBlockRead();
}

void TzkBaseFile::UnqueueBlock(TzkReadOnlyBlock& block) noexcept {
  // The mark goes first and the pin last, because the pin is what holds the block object for the
  // queue; after it is dropped the object must not be touched.
  block.queued_.store(false, std::memory_order_release);
  block.pins_.fetch_sub(1, std::memory_order_acq_rel);
}

bool TzkBaseFile::MarkBlockQueued(TzkReadOnlyBlock& block) noexcept {
  // The exchange tests and sets in one step, so of several callers just one adds the pin, matching
  // the single one UnqueueBlock removes.
  if (block.queued_.exchange(true, std::memory_order_acq_rel)) return false;
  block.pins_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

uint32_t TzkBaseFile::BlockNumberOf(const TzkReadOnlyBlock& block) noexcept { return block.number_; }

size_t TzkBaseFile::WriteBatchBlocks() const noexcept {
  const uint32_t bytes = manager_ ? manager_->CommitBatchBytes() : (uint32_t{1} << 20);
  // At least one block, even when the budget is smaller than a block. The 1 MiB used without a
  // manager gives 256 blocks at size index 0 and 16 at index 4.
  return std::max<size_t>(1, bytes >> (12 + sizeIndex_));
}

void TzkBaseFile::PrepareWriteOut(size_t blocks) {
  if (IsMemoryOnly()) return;
  WriteOutBuffer(std::min(blocks, WriteBatchBlocks()));
}

uint8_t* TzkBaseFile::WriteOutBuffer(size_t blocks) {
  if (blocks > writeOutBlocks_) {
    // The old buffer is freed before the new one is allocated, and its count is zeroed with it, so
    // a failed allocation leaves a consistent "no buffer" state. Contents are not carried over.
    // For 256 blocks of 4096 bytes the allocation is 1 MiB, or 2 MiB with an encryption engine.
    writeOut_.reset();
    writeOutBlocks_ = 0;
    writeOut_ = std::make_unique_for_overwrite<uint8_t[]>(blocks * BlockSize() * (encryptionEngine_ ? 2 : 1));
    writeOutBlocks_ = blocks;
  }
  return writeOut_.get();
}

void TzkBaseFile::ReleaseWriteOutBuffer() noexcept {
  writeOut_.reset();
  writeOutBlocks_ = 0;
}

void TzkBaseFile::StageQueued(TzkReadOnlyBlock* const* blocks, size_t count, uint8_t* out) {
  zkAssert(manager_ != nullptr, "A queued file needs a buffer manager");
  manager_->StageQueuedImages(*this, blocks, count, out);
}

void TzkBaseFile::ReleaseWritten(TzkReadOnlyBlock* const* blocks, size_t count) noexcept {
  if (manager_) {
    manager_->ReleaseWrittenBlocks(blocks, count);
  } else {
    for (size_t i = 0; i < count; ++i) UnqueueBlock(*blocks[i]);
  }
}

size_t TzkBaseFile::CachedBlockCount() const noexcept { return blocks_.Size(); }

int32_t TzkBaseFile::SnapshotBlockCount(const TzkBaseTransaction& snapshot) const noexcept {
  const int32_t id = snapshot.SnapshotId();
  if (const TzkFileSnapShotLink* link = SnapshotSlot(id)) return link->committedCount_;
  return committedBlockCount_;
}

// The block size and encryption engine name must be set beforehand, as both are used here. The
// format fills the blank block first, and the engine is then given its key section inside that
// same image, so the section is part of the transaction's block 0.
void TzkBaseFile::InitNewHeader(TzkBaseTransaction& transaction, const TzkKeyList& keys,
                                std::string_view signature) {
  zkAssert(manager_ != nullptr, "A file needs a buffer manager");
  std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory =
      TzkBaseFileHeaderAccessFactory::CreateFactory(signature, nullptr, fileName_);
  // Keeps block 0 pinned to the end of the function; block0 is used until the last statement.
  TzkBlockRelease release;
  uint8_t* block0 = manager_->GetNewBlock(*this, transaction, release, 0);
  std::memset(block0, 0, BlockSize());
  headerSignature_ = std::string(signature);
  factory->InitNewHeader(*this, block0);
  if (!encryptionEngineName_.empty()) {
    encryptionEngine_ = TzkBaseEncryptionEngine::CreateEngine(encryptionEngineName_, keys, encryptionKind_, true,
                                                              factory->GetEncryptionSection(block0));
  }
  headerFactory_ = std::move(factory);
  const int64_t maxSize = IsMemoryOnly() ? 0 : MaxFileSize();
  const int64_t maxBlocks = maxSize >> (12 + sizeIndex_);
  // A size limit that is zero or negative, as for a memory-only file, or too large for the engine
  // gives the engine's own limit. A limit of 4,294,967,295 bytes at size index 0 gives 1,048,575
  // blocks.
  maxBlockCount_ = (maxBlocks <= 0 || maxBlocks > zkMaxBlockCountLimit) ? zkMaxBlockCountLimit
                                                                         : static_cast<uint32_t>(maxBlocks);
  // Declared last, so the padlock is let go before `release` drops its pin. Only the transaction's
  // count is set; the committed count stays as it was, since the new block 0 is not committed yet.
  TzkPadlockGuard g(manager_->Padlock());
  transactionBlockCount_ = headerFactory_->GetBlockCount(block0);
}

void TzkBaseFile::OpenHeader(const TzkKeyList& keys) {
  // The block size is unknown until the header is read, so the buffer has the largest size a valid
  // index allows.
  TzkPooledBlock buffer(zkMaxSizeIndex);
  ReadExactAt(4096, buffer.Data(), 0);
  std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory =
      TzkBaseFileHeaderAccessFactory::CreateFactory({}, buffer.Data(), fileName_);
  headerSignature_.assign(reinterpret_cast<const char*>(buffer.Data()), 4);
  factory->ReadHeaderFields(*this, buffer.Data());
  // Has to precede the second read, which transfers BlockSize() bytes into a buffer made for
  // zkMaxSizeIndex.
  if (sizeIndex_ > zkMaxSizeIndex)
    throw EzkBaseFileException(zkErrHeaderCorrupt,
                               zkFormat("%s Invalid block size in file \"%s\"", std::string(zkStdTextPlaceholder),
                                        fileName_));
  // The first read covered just 4096 bytes, the smallest block. For a larger one, such as 16384
  // bytes at index 2, the whole block is read and its fields are parsed again from the full image.
  if (sizeIndex_ != 0) {
    ReadExactAt(BlockSize(), buffer.Data(), 0);
    factory->ReadHeaderFields(*this, buffer.Data());
  }
  // Versions are integers scaled by 10000, so 51234 is shown as 5.1234.
  if (creatingVersion_ > zkEngineVersion)
    throw EzkBaseFileException(
        zkErrNewerVersion,
        zkFormat("Table \"%s\" was created with version %5.4f of Zelkor, which is newer than this server's version "
                 "(%5.4f).",
                 fileName_, creatingVersion_ / 10000.0, zkEngineVersion / 10000.0));
  const int64_t maxBlocks = MaxFileSize() >> (12 + sizeIndex_);
  maxBlockCount_ = (maxBlocks <= 0 || maxBlocks > zkMaxBlockCountLimit) ? zkMaxBlockCountLimit
                                                                         : static_cast<uint32_t>(maxBlocks);
  std::unique_ptr<TzkBaseEncryptionEngine> engine;
  if (!encryptionEngineName_.empty()) {
    // A format without a key section (version 1) gives none: the engine
    // then encrypts with its built-in pass phrase.
    uint8_t* section = factory->GetEncryptionSection(buffer.Data());
    engine = TzkBaseEncryptionEngine::CreateEngine(encryptionEngineName_, keys, encryptionKind_, false, section);
  }
  const int32_t count = factory->GetBlockCount(buffer.Data());
  // The engine and format are stored only after the steps above that can raise, so a wrong version
  // or a failing engine leaves the previous ones in place. Header fields already parsed are not
  // undone.
  encryptionEngine_ = std::move(engine);
  headerFactory_ = std::move(factory);
  if (manager_) {
    TzkPadlockGuard g(manager_->Padlock());
    committedBlockCount_ = count;
    // A transaction that is changing the file keeps its own count, which may differ from the one
    // on disk.
    if (!changingTransaction_) transactionBlockCount_ = count;
  }
}

uint8_t TzkBaseFile::ScanBlocks(void* context, TzkScanBlocksCallback callback, void* container) {
  // The count is taken once and rounds down, so an incomplete block at the end is not visited:
  // 10,000 bytes at 4096 per block give two blocks. Images come straight from the file, bypassing
  // the cache.
  const int64_t count = GetBlockCount();
  TzkPooledBlock buffer(sizeIndex_);
  const uint32_t size = BlockSize();
  for (int64_t n = 0; n < count; ++n) {
    bool ok = true;
    try {
      ReadBlockAt(size, buffer.Data(), n << (12 + sizeIndex_));
    } catch (const EAbort&) {
      // An abort has to end the scan instead of being reported as an unreadable block.
      throw;
    } catch (const Exception&) {
      ok = false;
    }
    // The same buffer is reused for the next block, so a callback must copy what it wants to keep.
    // Any result other than 1 continues.
    if (callback && callback(container, context, static_cast<uint32_t>(n), ok ? buffer.Data() : nullptr) == 1)
      return 1;
  }
  return 0;
}

int64_t TzkBaseFile::GetBlockCount() { return Size() >> (12 + sizeIndex_); }

// ---- Block access ---------------------------------------------------------------------

TzkBlockAccess::TzkBlockAccess(TzkBaseFile& file, int32_t subEngineId, std::string baseName, TzkBlockAccess* main)
    : file_(file), subEngineId_(subEngineId), baseName_(std::move(baseName)), main_(main) {}

uint8_t* TzkBlockAccess::GetBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& release,
                                  bool forWrite, int32_t expectedOwner, bool* committed) {
  TzkBufferManager* manager = file_.BufferManager();
  zkAssert(manager != nullptr, "A block access needs a buffer manager");
  TzkBlockFetch fetch;
  fetch.ExpectedOwner = expectedOwner;
  fetch.Committed = committed;
  return manager->FetchBlock(file_, transaction, release, forWrite, number, fetch);
}

uint8_t* TzkBlockAccess::GetValidBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& release,
                                       bool forWrite, int32_t expectedOwner, int32_t* owner, bool* committed) {
  TzkBufferManager* manager = file_.BufferManager();
  zkAssert(manager != nullptr, "A block access needs a buffer manager");
  TzkBlockFetch fetch;
  fetch.ExpectedOwner = expectedOwner;
  // This is what separates the call from GetBlock: a number outside the file is an expected answer
  // here, so callers must test the result for nullptr.
  fetch.CheckRange = true;
  fetch.Owner = owner;
  fetch.Committed = committed;
  return manager->FetchBlock(file_, transaction, release, forWrite, number, fetch);
}

uint8_t* TzkBlockAccess::ModifyCachedBlock(uint32_t number, TzkBaseTransaction& transaction) {
  return file_.BufferManager()->ModifyCachedBlock(file_, number, transaction);
}

uint8_t* TzkBlockAccess::ModifyCachedRanges(uint32_t number, TzkBaseTransaction& transaction, TzkRangeFinder find,
                                            void* context, bool& whole, const TzkBlockRelease* pin) {
  return file_.BufferManager()->ModifyCachedRanges(file_, number, transaction, find, context, whole, pin);
}

uint8_t* TzkBlockAccess::ModifyOlderCopyRanges(uint32_t number, TzkBaseTransaction& transaction, TzkRangeFinder find,
                                               void* context, const TzkBlockRelease* pin) {
  return file_.BufferManager()->ModifyOlderCopyRanges(file_, number, transaction, find, context, pin);
}

std::unique_ptr<TzkBaseFileHeaderAccess> TzkBlockAccess::OpenHeader(TzkBaseTransaction* transaction, bool forWrite) {
  TzkBaseFileHeaderAccessFactory* factory = file_.HeaderFactory();
  zkAssert(factory != nullptr, "The file has no header format");
  return factory->CreateHeaderAccess(transaction, forWrite, *this);
}

std::unique_ptr<TzkBaseFileHeaderAccess> TzkBlockAccess::ReopenHeader(std::unique_ptr<TzkBaseFileHeaderAccess> spare,
                                                                      TzkBaseTransaction* transaction,
                                                                      bool forWrite) {
  // A spare that cannot be reopened is destroyed before its replacement is created, so the two
  // never exist together. A null spare simply leads to a new access.
  if (spare && spare->Reopen(transaction, forWrite)) return spare;
  spare.reset();
  return OpenHeader(transaction, forWrite);
}

bool TzkBlockAccess::IsValidBlock(uint32_t number, TzkBaseTransaction* transaction) {
  return file_.BufferManager()->IsBlockOfFile(file_, number, transaction);
}

int64_t TzkBlockAccess::GetHeaderLSN(TzkBaseTransaction* transaction) {
  TzkBlockRelease release;
  // The main access has no main_ and uses block 0. A sub-engine's access reads its own sub-header
  // block, so SetHeaderBlockNumber must have been called first; until then the number is 0.
  const uint32_t number = main_ ? headerBlock_ : 0;
  const uint8_t* image = file_.BufferManager()->GetBlock(file_, transaction, release, false, number);
  // The LSN is the little-endian 64-bit value at bytes 8 to 15 of the header block. It is loaded
  // before `release` goes out of scope and the pin ends.
  return static_cast<int64_t>(zkLoadLE64(image + 8));
}

void TzkBlockAccess::ChangePassword(TzkBaseTransaction& transaction, const TzkKeyList& keys) {
  // The key section lies in block 0, which belongs to the main access, so a sub-engine's access is
  // refused just like a file without encryption. The header is then opened for writing, which
  // makes the key change part of the transaction.
  if (main_ || !file_.EncryptionEngine()) throw EzkBufferManagerException(zkErrNotSupported);
  std::unique_ptr<TzkBaseFileHeaderAccess> header = OpenHeader(&transaction, true);
  header->ChangeKey(keys);
}
