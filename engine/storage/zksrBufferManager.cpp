/*
 * Keeps file blocks in memory, gives a writing transaction private copies of the blocks it
 * changes, and commits those copies or throws them away. A request finds or creates the block
 * object, makes a copy for the current level when writing, picks the image the caller may see and
 * pins it. An outer commit takes the files' write mutexes, then the padlock; it writes journals
 * outside the padlock, moves copies into the cache under it, and leaves the file writes to a flush
 * list. Nested commits and rollbacks work on the chain of copies alone. Two lists and page targets
 * decide what leaves memory.
 */
#include "zksrBufferManager.h"

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <set>

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksrBufferManagerInternal.h"
#include "zksrFileSystem.h"

namespace {

constexpr TzkErrorCode kErrTransactionCorrupt = 15443;
constexpr TzkErrorCode kErrNoHeaderFactories = 15414;

// Little helpers for the intrusive lists of the transactions and levels.
template <class T, class PrevF, class NextF>
void ListAppend(T*& head, T*& tail, T* item, PrevF prev, NextF next) noexcept {
  // `prev` and `next` return references to the link fields, so one pair of functions serves the
  // block, copy and file lists, whose links have different names.
  prev(item) = tail;
  next(item) = nullptr;
  if (tail)
    next(tail) = item;
  else
    head = item;
  tail = item;
}

// Unlinks an item from any place without a walk. The item must be on this very list: with both
// links null it is taken for the only entry, and head and tail become null.
template <class T, class PrevF, class NextF>
void ListRemove(T*& head, T*& tail, T* item, PrevF prev, NextF next) noexcept {
  if (prev(item))
    next(prev(item)) = next(item);
  else
    head = next(item);
  if (next(item))
    prev(next(item)) = prev(item);
  else
    tail = prev(item);
  prev(item) = nullptr;
  next(item) = nullptr;
}

auto TxPrev = [](TzkReadOnlyBlock* b) -> TzkReadOnlyBlock*& { return b->txPrev_; };
auto TxNext = [](TzkReadOnlyBlock* b) -> TzkReadOnlyBlock*& { return b->txNext_; };
auto LvPrev = [](TzkModifiedBlock* m) -> TzkModifiedBlock*& { return m->levelPrev_; };
auto LvNext = [](TzkModifiedBlock* m) -> TzkModifiedBlock*& { return m->levelNext_; };

// Id 10 is bit 2 of byte 1. An id past the end reads as clear, which the trimming in ClearBit
// depends on.
bool TestBit(const std::vector<uint8_t>& bits, int32_t id) noexcept {
  const size_t byte = static_cast<size_t>(id) >> 3;
  return byte < bits.size() && (bits[byte] >> (id & 7)) & 1;
}

void SetBit(std::vector<uint8_t>& bits, int32_t id) {
  const size_t byte = static_cast<size_t>(id) >> 3;
  if (byte >= bits.size()) bits.resize(byte + 1, 0);
  bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (id & 7)));
}

// Trailing zero bytes are cut off, so walks over the vector stay as short as the highest id in
// use: clearing id 9 in {0x01, 0x02} leaves {0x01}.
void ClearBit(std::vector<uint8_t>& bits, int32_t id) noexcept {
  const size_t byte = static_cast<size_t>(id) >> 3;
  if (byte < bits.size()) bits[byte] = static_cast<uint8_t>(bits[byte] & ~(1u << (id & 7)));
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
}

// Stops at the top instead of wrapping, because a count of 0 has a meaning of its own: Touch puts
// an object with hits_[2] above 0 on the frequently used list.
uint32_t SaturatingInc(uint32_t v) noexcept { return v == 0xFFFFFFFFu ? v : v + 1; }

// A pooled buffer of one block size, returned to its pool at scope end.
class TzkPooledBlock {
 public:
  explicit TzkPooledBlock(uint8_t sizeIndex)
      : pool_(zkGetBlockPool(sizeIndex)), data_(static_cast<uint8_t*>(zkBlockPoolAlloc(pool_))) {}
  ~TzkPooledBlock() { zkBlockPoolFreeAndNil(pool_, data_); }
  TzkPooledBlock(const TzkPooledBlock&) = delete;
  TzkPooledBlock& operator=(const TzkPooledBlock&) = delete;
  uint8_t* Data() const noexcept { return data_; }

 private:
  TzkMemoryPool* pool_;
  uint8_t* data_;
};

// Keeps the slash: "/db/a.tbl" gives "/db/". A name without a slash gives an empty folder.
std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}

}  // namespace

// One shared image stands for blank blocks that have no memory of their own. GetData hands it out
// through a const_cast for reads, so a caller that did not ask for writing must not write through
// the pointer it got.
const uint8_t* zkZeroImage() noexcept {
  alignas(4096) static const uint8_t zeros[65536] = {};
  return zeros;
}

// ---- Recovery marks ---------------------------------------------------------------

namespace {
// The two sets are apart because a mark lasts until it is cleared, while a running recovery lasts
// as long as its scope object. With a multiset, two overlapping scopes of one folder can end one
// after the other without the first ending the state for the second.
struct TzkRecoveryMarks {
  std::mutex Mutex;
  std::set<std::string> Folders;             // marked for recovery
  std::multiset<std::string> Recovering;     // one entry per running recovery
};
TzkRecoveryMarks& RecoveryMarks() {
  static TzkRecoveryMarks marks;
  return marks;
}
// Makes "/db" and "/db/" the same key. Only text is compared: two spellings that reach one folder
// through a link or a relative name stay two keys.
std::string FolderKey(std::string_view folder) {
  std::string key(folder);
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}
}  // namespace

void zkMarkFolderForRecovery(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  std::lock_guard<std::mutex> g(m.Mutex);
  m.Folders.insert(FolderKey(folder));
}

bool zkFolderNeedsRecovery(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  std::lock_guard<std::mutex> g(m.Mutex);
  // The usual case, nothing marked and nothing recovering, is answered without building a key
  // string.
  if (m.Folders.empty() && m.Recovering.empty()) return false;
  const std::string key = FolderKey(folder);
  return m.Folders.count(key) != 0 || m.Recovering.count(key) != 0;
}

void zkClearFolderRecoveryMark(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  std::lock_guard<std::mutex> g(m.Mutex);
  m.Folders.erase(FolderKey(folder));
}

TzkFolderRecoveryScope::TzkFolderRecoveryScope(std::string_view folder) : folder_(FolderKey(folder)) {
  TzkRecoveryMarks& m = RecoveryMarks();
  std::lock_guard<std::mutex> g(m.Mutex);
  m.Recovering.insert(folder_);
}

TzkFolderRecoveryScope::~TzkFolderRecoveryScope() {
  TzkRecoveryMarks& m = RecoveryMarks();
  std::lock_guard<std::mutex> g(m.Mutex);
  auto it = m.Recovering.find(folder_);
  // Erases through the iterator to take out one entry; erasing by key would remove the entries of
  // every running recovery of the folder.
  if (it != m.Recovering.end()) m.Recovering.erase(it);
}

// ---- Release ------------------------------------------------------------------------

TzkBlockRelease& TzkBlockRelease::operator=(TzkBlockRelease&& other) noexcept {
  // Without this test a self-move would give the pin back in Release and then read its own cleared
  // pointer, so the block would lose its pin.
  if (this != &other) {
    Release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void TzkBlockRelease::Release() noexcept {
  // The pointer is cleared before the count goes down, so a second Release does nothing and each
  // pin is given back once. No padlock is taken; the count is atomic, and code that holds the
  // padlock reads it to decide whether the block may leave memory.
  if (TzkReadOnlyBlock* b = block_) {
    block_ = nullptr;
    b->pins_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void TzkReleaseList::ReleaseAll() noexcept {
  for (TzkBlockRelease& r : items_) r.Release();
  items_.clear();
}

// ---- Header factory registry ----------------------------------------------------------

namespace {
struct TzkFactoryEntry {
  std::string Signature;
  TzkBaseFileHeaderAccessFactory::TzkCreateProc Create;
};
struct TzkFactoryRegistry {
  std::mutex Mutex;
  std::vector<TzkFactoryEntry> Entries;  // sorted by signature
};
// Made on first use, so a registration that runs during static initialization elsewhere already
// finds a constructed registry.
TzkFactoryRegistry& Factories() {
  static TzkFactoryRegistry registry;
  return registry;
}
}  // namespace

void TzkBaseFileHeaderAccessFactory::RegisterFactory(std::string_view signature, TzkCreateProc create) {
  zkAssert(signature.size() == 4 && create != nullptr, "A header factory needs a 4-byte signature");
  TzkFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Mutex);
  // The lower bound is both where a duplicate would stand and where a new entry belongs, so one
  // search keeps the entries sorted and unique. The lookups rely on uniqueness: they walk all
  // entries and take the match.
  auto it = std::lower_bound(r.Entries.begin(), r.Entries.end(), signature,
                             [](const TzkFactoryEntry& e, std::string_view s) { return e.Signature < s; });
  if (it != r.Entries.end() && it->Signature == signature)
    throw EStringListError("String list does not allow duplicates");
  r.Entries.insert(it, TzkFactoryEntry{std::string(signature), create});
}

// Matches by the create procedure, not by signature: a procedure registered under two signatures
// loses both entries.
void TzkBaseFileHeaderAccessFactory::UnregisterFactory(TzkCreateProc create) noexcept {
  TzkFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Mutex);
  std::erase_if(r.Entries, [&](const TzkFactoryEntry& e) { return e.Create == create; });
}

bool TzkBaseFileHeaderAccessFactory::HasFactories() noexcept {
  TzkFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Mutex);
  return !r.Entries.empty();
}

// InitNewHeader names the signature it wants; OpenHeader passes none, and the first four bytes of
// block 0 choose the format. Having no format registered at all is reported apart from a signature
// that no registered format claims, since the first is a fault of the program and the second one
// of the file.
std::unique_ptr<TzkBaseFileHeaderAccessFactory> TzkBaseFileHeaderAccessFactory::CreateFactory(
    std::string_view signature, const uint8_t* block0, std::string_view fileName) {
  std::string sig(signature);
  if (sig.empty() && block0) sig.assign(reinterpret_cast<const char*>(block0), 4);
  TzkCreateProc create = nullptr;
  {
    TzkFactoryRegistry& r = Factories();
    std::lock_guard<std::mutex> g(r.Mutex);
    if (r.Entries.empty())
      throw EzkBaseFileException(
          kErrNoHeaderFactories,
          "A TzkServerEngine without file header access factories has been detected. Please add \"zkseAllEngines\" "
          "to your program's USES clause, and recompile.");
    for (const TzkFactoryEntry& e : r.Entries)
      if (e.Signature == sig) create = e.Create;
  }
  if (!create)
    throw EzkBaseFileException(zkErrCannotOpenFile,
                               zkFormat("\"%s\" is not a Zelkor formatted file, or its file header is corrupt",
                                        std::string(fileName)));
  // Called after the registry's mutex is let go, so a create procedure may use the registry itself
  // without locking the mutex twice.
  return create();
}

void TzkBaseFileHeaderAccessFactory::CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const {
  (void)dictionary;
  (void)creating;
}

namespace {

// The header format of a dictionary's or a caller's signature, for the
// class functions: 15414 without any format, 15504 for an unknown one.
std::unique_ptr<TzkBaseFileHeaderAccessFactory> FactoryForSignature(std::string_view signature) {
  TzkBaseFileHeaderAccessFactory::TzkCreateProc create = nullptr;
  {
    TzkFactoryRegistry& r = Factories();
    std::lock_guard<std::mutex> g(r.Mutex);
    if (r.Entries.empty())
      throw EzkFileHeaderAccessException(
          kErrNoHeaderFactories,
          "A TzkServerEngine without file header access factories has been detected. Please add \"zkseAllEngines\" "
          "to your program's USES clause, and recompile.");
    for (const TzkFactoryEntry& e : r.Entries)
      if (e.Signature == signature) create = e.Create;
  }
  if (!create)
    throw EzkFileHeaderAccessException(zkErrUnknownHeaderAccess, "Specified file header access is not supported");
  return create();
}

}  // namespace

// The format object lives only for this statement, so a dictionary can be checked without any open
// file.
void TzkBaseFileHeaderAccessFactory::CheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating) {
  FactoryForSignature(dictionary.GetHeaderSignature())->CheckDictionary(dictionary, creating);
}

uint32_t TzkBaseFileHeaderAccessFactory::GetBlockOverhead(std::string_view signature) {
  return FactoryForSignature(signature)->BlockOverhead();
}

// ---- Write mutex ------------------------------------------------------------------------

void TzkFileWriteMutex::lock() {
  // The test needs no lock: only this thread ever stores its own id, so a change made by another
  // thread at the same moment cannot produce a false match. It turns a thread waiting for itself
  // into an error.
  zkAssert(owner_.load(std::memory_order_acquire) != std::this_thread::get_id(),
           "The file's commit is still being written by this thread");
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

bool TzkFileWriteMutex::try_lock() {
  // A thread that already owns the mutex gets false, as for any other owner, so TryEarlyCommit
  // gives up instead of failing an assertion.
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

void TzkFileWriteMutex::unlock() {
  // The owner is cleared while the mutex is still held. In the other order the store could wipe
  // out the id the next owner has just written.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

// ---- Path helpers ---------------------------------------------------------------------

std::string zkJoinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  if (!result.empty() && result.back() != '/') result += '/';
  result += name;
  return result;
}

std::string zkAddExtension(std::string_view name, std::string_view extension) {
  std::string result(name);
  result += '.';
  result += extension;
  return result;
}

void zkDeleteFile(std::string_view name) { zkFileSystem().DeleteFile(name); }

void zkRenameFile(std::string_view oldName, std::string_view newName) { zkFileSystem().RenameFile(oldName, newName); }

int64_t zkGetMaxFileSize(std::string_view path) { return zkFileSystem().MaxFileSize(path); }

// ---- File classes ---------------------------------------------------------------------

namespace {
struct TzkFileClasses {
  std::mutex Mutex;
  TzkFileClass Table = nullptr;
  TzkFileClass Default = nullptr;
};
TzkFileClasses& FileClasses() {
  static TzkFileClasses classes;
  return classes;
}
}  // namespace

bool TzkBaseFile::RegisterTableFileClass(TzkFileClass cls) noexcept {
  TzkFileClasses& c = FileClasses();
  std::lock_guard<std::mutex> g(c.Mutex);
  // The first registration wins and later ones get false; a class can be replaced only after
  // UnregisterFileClass has taken it out.
  if (c.Table) return false;
  c.Table = cls;
  return true;
}

bool TzkBaseFile::RegisterDefaultFileClass(TzkFileClass cls) noexcept {
  TzkFileClasses& c = FileClasses();
  std::lock_guard<std::mutex> g(c.Mutex);
  if (c.Default) return false;
  c.Default = cls;
  return true;
}

void TzkBaseFile::UnregisterFileClass(TzkFileClass cls) noexcept {
  TzkFileClasses& c = FileClasses();
  std::lock_guard<std::mutex> g(c.Mutex);
  if (c.Table == cls) c.Table = nullptr;
  if (c.Default == cls) c.Default = nullptr;
}

std::unique_ptr<TzkBaseFile> TzkBaseFile::CreateFileInfo(std::string_view path, bool isTableFile,
                                                         TzkBufferManager* manager) {
  TzkFileClass cls = nullptr;
  {
    TzkFileClasses& c = FileClasses();
    std::lock_guard<std::mutex> g(c.Mutex);
    // A table file falls back to the default class when no table class is registered. Only having
    // neither is an error, raised once the mutex is free.
    cls = (isTableFile && c.Table) ? c.Table : c.Default;
  }
  zkAssert(cls != nullptr, "DefaultFileInfoClass not defined");
  return cls(std::string(path), manager);
}

// ---- TzkBaseFile ----------------------------------------------------------------------

TzkBaseFile::TzkBaseFile(const std::string& path, TzkBufferManager* manager)
    : fileName_(path), folder_(FolderOf(path)), manager_(manager) {}

TzkBaseFile::~TzkBaseFile() {
  // Normally the server removed the file from its cache (the platform class
  // does it otherwise, while its queue still exists); what is left here is
  // given up without touching the queue.
  if (manager_ && (!blocks_.empty() || changingTransaction_ || !snapshotLinks_.empty())) {
    // A destructor is noexcept by default, so an exception that left it would end the process; it
    // is reported instead.
    try {
      manager_->RemoveFileBlocks(*this, false);
    } catch (const std::exception& e) {
      zkAssertReport(false, e.what());
    }
  }
}

// Cuts blanks and control characters from both ends, then keeps an absolute name and puts any
// other below the file's own folder: in "/db/", " sub/x " becomes "/db/sub/x", while "/tmp/x"
// stays as it is.
std::string TzkBaseFile::ExpandName(std::string_view name) const {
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

// A failure sticks until the file is closed. The manager calls this at the start of every block
// request and every change, so an image that may differ from the disk is not handed out again.
void TzkBaseFile::CheckNotFailed() const {
  if (HasFailed() || SyncFailed())
    throw EzkBaseFileException(
        zkErrWriteFailure,
        zkFormat("INTERNAL: File \"%s\" failed an earlier write or flush and cannot be used until it is closed",
                 fileName_));
}

void TzkBaseFile::ReadBlockAt(uint32_t size, uint8_t* buffer, int64_t offset) {
  ReadExactAt(size, buffer, offset);
  // Block 0 is stored plain: it holds the engine's name and the key section, which must be
  // readable before there is an engine. The offset goes to the engine with the data, so a block
  // can be decrypted only at its own place.
  if (offset != 0 && encryptionEngine_) {
    try {
      encryptionEngine_->Decrypt(buffer, size, offset);
    } catch (const EzkBaseException& e) {
      // Only the corruption error is worded anew, to name the block: offset 32768 with blocks of
      // 8192 bytes is block 4. Any other error passes through unchanged.
      if (e.GetErrorCode() != zkErrFileCorrupt) throw;
      throw EzkBaseFileException(
          zkErrFileCorrupt, zkFormat("%s Block %d of file \"%s\" does not match its check value.",
                                     std::string(zkStdTextPlaceholder), static_cast<int64_t>(offset / size), fileName_));
    }
  }
}

void TzkBaseFile::WriteBlockAt(uint32_t size, const uint8_t* buffer, int64_t offset) {
  if (offset != 0 && encryptionEngine_) {
    // Encrypts into a second buffer because the input is the cached image, which readers go on
    // using in plain form. The size index comes from the size: 16384 is 2 to the power 14, so
    // index 2. The size must therefore be a power of two of at least 4096.
    TzkPooledBlock out(static_cast<uint8_t>(std::countr_zero(size) - 12));
    encryptionEngine_->Encrypt(buffer, out.Data(), offset, size);
    WriteExactAt(size, out.Data(), offset);
  } else {
    WriteExactAt(size, buffer, offset);
  }
}

void TzkBaseFile::ReadBlock(TzkReadOnlyBlock& block) {
  zkAssert(block.cache_ && block.cache_->State() == TzkCacheBlock::kMapped, "Block must be resident to be read");
  const uint32_t size = BlockSize();
  // The shift turns a block number into a byte offset: size index 1 means blocks of 8192 bytes, so
  // block 3 starts at 24576. The number is widened first, or large files would overflow 32 bits.
  ReadBlockAt(size, block.cache_->Data(), static_cast<int64_t>(block.number_) << (12 + sizeIndex_));
  CountBlockRead();
}

void TzkBaseFile::CountBlockWritten() noexcept {
  if (manager_) manager_->blocksWritten_.fetch_add(1, std::memory_order_relaxed);
}

void TzkBaseFile::CountBlockRead() noexcept {
  if (manager_) manager_->blocksRead_.fetch_add(1, std::memory_order_relaxed);
}

void TzkBaseFile::UnqueueBlock(TzkReadOnlyBlock& block) noexcept {
  // The pin goes last. While it stands the block object cannot be dropped; once it is gone another
  // thread may free the block, so nothing here may touch it afterwards.
  block.queued_.store(false, std::memory_order_release);
  block.pins_.fetch_sub(1, std::memory_order_acq_rel);
}

bool TzkBaseFile::MarkBlockQueued(TzkReadOnlyBlock& block) noexcept {
  // The exchange makes a block that is queued twice hold one pin, matching the single one
  // UnqueueBlock gives back. False tells the caller that the block was waiting already.
  if (block.queued_.exchange(true, std::memory_order_acq_rel)) return false;
  block.pins_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

uint32_t TzkBaseFile::BlockNumberOf(const TzkReadOnlyBlock& block) noexcept { return block.number_; }

const uint8_t* TzkBaseFile::CommittedImageOf(TzkReadOnlyBlock& block) {
  // Queued images are resident and pinned (made so when queued).
  zkAssert(block.cache_ && block.cache_->State() == TzkCacheBlock::kMapped, "A queued block must be resident");
  return block.cache_->Data();
}

size_t TzkBaseFile::CachedBlockCount() const noexcept { return blocks_.size(); }

int32_t TzkBaseFile::SnapshotBlockCount(const TzkBaseTransaction& snapshot) const noexcept {
  const int32_t id = snapshot.SnapshotId();
  // A snapshot linked to the file keeps the count taken when the link was made, even if later
  // commits grow or shrink the file. A snapshot without a link has not read the file yet, so the
  // current committed count is the one its link would get.
  if (id >= 0 && static_cast<size_t>(id) < snapshotTable_.size() && snapshotTable_[static_cast<size_t>(id)])
    return snapshotTable_[static_cast<size_t>(id)]->committedCount_;
  return committedBlockCount_;
}

void TzkBaseFile::InitNewHeader(TzkBaseTransaction& transaction, const TzkKeyList& keys,
                                std::string_view signature) {
  zkAssert(manager_ != nullptr, "A file needs a buffer manager");
  std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory =
      TzkBaseFileHeaderAccessFactory::CreateFactory(signature, nullptr, fileName_);
  TzkBlockRelease release;
  // GetNewBlock makes the transaction the changer of the file, so the new header is an ordinary
  // copy that a rollback throws away.
  uint8_t* block0 = manager_->GetNewBlock(*this, transaction, release, 0);
  // This also wipes the transaction number that BeginModify put at offset 8; the commit stamps
  // every changed block again.
  std::memset(block0, 0, BlockSize());
  headerSignature_ = std::string(signature);
  factory->InitNewHeader(*this, block0);
  if (!encryptionEngineName_.empty()) {
    // Comes after the format has laid out the block, because the engine is given a section inside
    // it.
    encryptionEngine_ = TzkBaseEncryptionEngine::CreateEngine(encryptionEngineName_, keys, encryptionKind_, true,
                                                              factory->GetEncryptionSection(block0));
  }
  headerFactory_ = std::move(factory);
  const int64_t maxSize = IsMemoryOnly() ? 0 : MaxFileSize();
  // The system's size limit turned into blocks: 4 GB with 4096-byte blocks gives 1048576. A limit
  // of 0, as for a memory-only file, or one above the engine's own maximum gives that maximum.
  const int64_t maxBlocks = maxSize >> (12 + sizeIndex_);
  maxBlockCount_ = (maxBlocks <= 0 || maxBlocks > zkMaxBlockCountLimit) ? zkMaxBlockCountLimit
                                                                         : static_cast<uint32_t>(maxBlocks);
  std::lock_guard<TzkPadlock> g(manager_->Padlock());
  transactionBlockCount_ = headerFactory_->GetBlockCount(block0);
}

void TzkBaseFile::OpenHeader(const TzkKeyList& keys) {
  // The buffer has the largest block size because the file's own size is not known until its
  // header has been read.
  TzkPooledBlock buffer(zkMaxSizeIndex);
  // The first 4096 bytes exist at any block size and are enough to find the size index. With
  // larger blocks the whole block is read below and the fields are taken again, now from the
  // complete header.
  ReadExactAt(4096, buffer.Data(), 0);
  std::unique_ptr<TzkBaseFileHeaderAccessFactory> factory =
      TzkBaseFileHeaderAccessFactory::CreateFactory({}, buffer.Data(), fileName_);
  headerSignature_.assign(reinterpret_cast<const char*>(buffer.Data()), 4);
  factory->ReadHeaderFields(*this, buffer.Data());
  // Tested before BlockSize is used for the second read, which would otherwise run past the buffer
  // for a damaged index.
  if (sizeIndex_ > zkMaxSizeIndex)
    throw EzkBaseFileException(zkErrHeaderCorrupt,
                               zkFormat("%s Invalid block size in file \"%s\"", std::string(zkStdTextPlaceholder),
                                        fileName_));
  if (sizeIndex_ != 0) {
    ReadExactAt(BlockSize(), buffer.Data(), 0);
    factory->ReadHeaderFields(*this, buffer.Data());
  }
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
  // The count is read before the engine and the format are stored. An error up to here leaves the
  // file without a format, so the next OpenHeaderBlock runs the whole opening again.
  const int32_t count = factory->GetBlockCount(buffer.Data());
  encryptionEngine_ = std::move(engine);
  headerFactory_ = std::move(factory);
  if (manager_) {
    // OpenHeaderBlock calls this with the padlock held already, so the padlock must let its owner
    // take it again.
    std::lock_guard<TzkPadlock> g(manager_->Padlock());
    committedBlockCount_ = count;
    // A transaction that is changing the file has its own count, which must not be reset to the
    // one on disk.
    if (!changingTransaction_) transactionBlockCount_ = count;
  }
}

// Goes through the file block by block without the block cache. A block that cannot be read or
// decrypted is still reported, with a null image, and the scan goes on, so one bad block does not
// hide the rest. An abort passes through, and a callback that returns 1 ends the scan with 1.
uint8_t TzkBaseFile::ScanBlocks(void* context, TzkScanBlocksCallback callback, void* container) {
  const int64_t count = GetBlockCount();
  TzkPooledBlock buffer(sizeIndex_);
  const uint32_t size = BlockSize();
  for (int64_t n = 0; n < count; ++n) {
    bool ok = true;
    try {
      ReadBlockAt(size, buffer.Data(), n << (12 + sizeIndex_));
    } catch (const EAbort&) {
      throw;
    } catch (const Exception&) {
      ok = false;
    }
    if (callback && callback(container, context, static_cast<uint32_t>(n), ok ? buffer.Data() : nullptr) == 1)
      return 1;
  }
  return 0;
}

// A partial block at the end is not counted: 10000 bytes with 4096-byte blocks are 2 blocks.
int64_t TzkBaseFile::GetBlockCount() { return Size() >> (12 + sizeIndex_); }

// ---- Cache blocks ---------------------------------------------------------------------

TzkCacheBlock::TzkCacheBlock(TzkBufferManager& manager, uint8_t sizeIndex) : manager_(manager), sizeIndex_(sizeIndex) {
  // Nothing is cleared here. Each place that makes a cache block fills it next by a read, a copy
  // or a memset, and a new one must do the same.
  handle_ = zkBlockHandleAlloc(sizeIndex);
  data_ = static_cast<uint8_t*>(zkBlockHandleLock(handle_));
}

TzkCacheBlock::~TzkCacheBlock() { FreeMemory(); }

void TzkCacheBlock::FreeMemory() noexcept {
  // An image has one home, memory or a slot of the temporary storage, and state_ says which one
  // has to be given back.
  if (state_ == kMapped) {
    if (handle_) {
      zkBlockHandleUnlock(handle_, data_);
      zkBlockHandleFree(handle_);
    }
    handle_ = nullptr;
    data_ = nullptr;
  } else if (slot_ != zkNoTempSlot) {
    manager_.inTempStorage_.erase(this);
    try {
      manager_.tempStorage_->Free(slot_, sizeIndex_);
    } catch (...) {
      // The slot is lost to this run; the storage vanishes with the process.
    }
    slot_ = zkNoTempSlot;
  }
}

uint8_t* TzkCacheBlock::Map() {
  if (state_ == kMapped) return data_;
  // The image is read into new memory held only by locals. If the read fails, that memory is freed
  // and the object still stands for its slot, so a later call can try again.
  TzkBlockHandle handle = zkBlockHandleAlloc(sizeIndex_);
  uint8_t* data = static_cast<uint8_t*>(zkBlockHandleLock(handle));
  try {
    manager_.tempStorage_->ReadAndFree(slot_, sizeIndex_, data);
  } catch (...) {
    zkBlockHandleUnlock(handle, data);
    zkBlockHandleFree(handle);
    throw;
  }
  manager_.inTempStorage_.erase(this);
  slot_ = zkNoTempSlot;
  handle_ = handle;
  data_ = data;
  state_ = kMapped;
  return data_;
}

bool TzkCacheBlock::PushOut() {
  if (state_ != kMapped) return true;
  // False means that the storage cannot take the image. The image then stays in memory, even if
  // the cache is over its budget.
  if (!manager_.tempStorage_->IsAvailable(sizeIndex_)) return false;
  manager_.inTempStorage_.reserve(manager_.inTempStorage_.size() + 1);
  slot_ = manager_.tempStorage_->Store(data_, sizeIndex_);
  manager_.inTempStorage_.insert(this);
  // The memory goes only after the image is stored and listed. If storing throws, the object is
  // still mapped, and EvictLevel counts on that when it swallows the error.
  zkBlockHandleUnlock(handle_, data_);
  zkBlockHandleFree(handle_);
  handle_ = nullptr;
  data_ = nullptr;
  state_ = kInTempStorage;
  return true;
}

void TzkCacheBlock::CopyFrom(TzkCacheBlock& other) {
  zkAssert(state_ == kMapped && other.sizeIndex_ == sizeIndex_, "Invalid cache block copy");
  // A source in temporary storage is read from its slot without being mapped, so making a copy
  // does not bring the older image back into memory.
  if (other.state_ == kMapped)
    std::memcpy(data_, other.data_, Size());
  else
    manager_.tempStorage_->Read(other.slot_, sizeIndex_, data_);
}

// ---- Block objects --------------------------------------------------------------------

TzkBlockObject::~TzkBlockObject() { manager_.Unlist(*this); }

TzkReadOnlyBlock::~TzkReadOnlyBlock() {
  // Copies are unlinked from their levels by the manager before; what
  // remains here is freed with the object.
  snapshots_.clear();
}

TzkModifiedBlock::~TzkModifiedBlock() = default;

// EvictLevel knows its entries only as TzkBlockObject. These overrides recover the real type,
// which then picks the manager's overload with the rule for a committed image, a copy or a
// snapshot image.
int TzkReadOnlyBlock::TryRelease() { return manager_.TryRelease(*this); }
int TzkModifiedBlock::TryRelease() { return manager_.TryRelease(*this); }
int TzkBlockSnapShot::TryRelease() { return manager_.TryRelease(*this); }

// ---- Host memory ----------------------------------------------------------------------

namespace {

// A number from a one-line cgroup file; false for "max" or unreadable.
bool ReadCgroupValue(const char* path, uint64_t& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return false;
  char* end = nullptr;
  // strtoull reports an overflow only through errno and never clears it, so an old value would
  // look like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return false;
  value = v;
  return true;
}

std::atomic<TzkHostMemory (*)()> gHostMemoryQuery{nullptr};

}  // namespace

// Takes the tightest bound that applies: the machine's memory, a control group's limit, and the
// address-space limit for virtual memory. A result with Valid unset means the system gave no
// figures, and callers then skip their limits.
TzkHostMemory zkQueryHostMemory() {
  if (TzkHostMemory (*query)() = gHostMemoryQuery.load()) return query();
  TzkHostMemory m;
  TzkMemoryStatus status;
  if (!zkGlobalMemoryStatus(status) || status.TotalPhys == 0) return m;
  m.Valid = true;
  m.TotalPhysical = status.TotalPhys;
  m.AvailablePhysical = status.AvailPhys;
  // A memory limit of the process's control group (v2, else v1).
  uint64_t limit = 0, usage = 0;
  bool limited = ReadCgroupValue("/sys/fs/cgroup/memory.max", limit);
  if (limited) {
    if (!ReadCgroupValue("/sys/fs/cgroup/memory.current", usage)) usage = 0;
  } else if (ReadCgroupValue("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit) && limit < (uint64_t{1} << 62)) {
    limited = true;
    if (!ReadCgroupValue("/sys/fs/cgroup/memory/memory.usage_in_bytes", usage)) usage = 0;
  }
  if (limited && limit > 0) {
    m.TotalPhysical = std::min(m.TotalPhysical, limit);
    // With a limit of 2 GB and 1.5 GB in use, at most 0.5 GB is available. Usage above the limit
    // gives 0; the unsigned subtraction would wrap to a huge number.
    m.AvailablePhysical = std::min(m.AvailablePhysical, limit > usage ? limit - usage : 0);
  }
  // Virtual memory: the address-space limit when one is set.
  m.AvailableVirtual = status.AvailVirtual;
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // What the process uses of its address space is the total less the available part; the limit
    // covers that use, so only the rest of it can still be had.
    const uint64_t used = status.TotalVirtual - status.AvailVirtual;
    const uint64_t cap = static_cast<uint64_t>(rl.rlim_cur);
    m.AvailableVirtual = cap > used ? cap - used : 0;
  }
  return m;
}

void zkSetHostMemoryForTesting(TzkHostMemory (*query)()) { gHostMemoryQuery.store(query); }

// ---- Buffer manager: construction and budget ------------------------------------------

TzkBufferManager::TzkBufferManager(std::string tempFolder)
    : tempFolder_(std::move(tempFolder)), tempStorage_(std::make_unique<TzkNullTempStorage>()) {
  SetMaxRAM(kDefaultMaxRAM);
}

TzkBufferManager::~TzkBufferManager() {
  zkAssertReport(readOnlyBlocks_ == 0, "Buffer manager destroyed with cached blocks");
}

// The request is held between 0 and the engine's limit, then to 80 percent of the physical memory:
// with 4096 MB, at most 3276 MB. Nothing is evicted here; the next eviction works towards the new
// targets.
void TzkBufferManager::SetMaxRAM(int32_t megabytes) {
  std::lock_guard<TzkPadlock> g(padlock_);
  int32_t mb = std::min(std::max(megabytes, 0), kMaxRAMLimit);
  const TzkHostMemory host = zkQueryHostMemory();
  if (host.Valid) {
    const int64_t physicalMb = static_cast<int64_t>(host.TotalPhysical / 1048576);
    mb = static_cast<int32_t>(std::min<int64_t>(mb, (physicalMb * 8) / 10));
  }
  maxRAM_ = mb;
  const int32_t mapped = std::min(maxRAM_, kMaxRAMLimit);
  // Targets are in pages of 4096 bytes. Each of the two lists gets half of the budget, 128 pages
  // per megabyte: 100 MB gives 12800 pages each.
  targets_[0] = mapped * 128;
  targets_[1] = mapped * 128;
}

void TzkBufferManager::SetTempStoreSize(int64_t size) {
  std::lock_guard<TzkPadlock> g(padlock_);
  // Images in the old storage come back into memory first; they would be
  // lost with it.
  while (!inTempStorage_.empty()) {
    // Map takes the block out of inTempStorage_, which is what ends the loop. If a read fails, the
    // error leaves here with the old storage still in place.
    TzkCacheBlock* cb = *inTempStorage_.begin();
    cb->Map();
  }
  tempStorage_.reset();
  tempStorage_ = std::make_unique<TzkNullTempStorage>();
  if (size > 0) {
    std::unique_ptr<TzkBaseTempStorage> storage = zkCreateRegisteredTempStorage(tempFolder_);
    if (storage) tempStorage_ = std::move(storage);
  }
}

int64_t TzkBufferManager::GetAvailableMemory() {
  const TzkHostMemory host = zkQueryHostMemory();
  if (!host.Valid) return 0;
  int64_t unused2 = 0;
  {
    std::lock_guard<TzkPadlock> g(padlock_);
    // Pages the cache may still take count as spoken for: targets of 25600 pages with 15600 used
    // keep back 10000 pages, or 40960000 bytes. On top of that 256 MB of virtual and 32 MB of
    // physical memory are left free below.
    unused2 = (static_cast<int64_t>(targets_[0]) + targets_[1] - usedPages_[0] - usedPages_[1]) * 4096;
  }
  // Halving the largest value before the cast keeps an unlimited figure positive and leaves room
  // for the subtractions.
  const int64_t virt = static_cast<int64_t>(std::min<uint64_t>(host.AvailableVirtual, INT64_MAX / 2)) - unused2 -
                       268435456;
  const int64_t phys = static_cast<int64_t>(std::min<uint64_t>(host.AvailablePhysical, INT64_MAX / 2)) - unused2 -
                       33554432;
  return std::min(std::max<int64_t>(virt, 0), std::max<int64_t>(phys, 0));
}

// ---- Cache lists ----------------------------------------------------------------------

void TzkBufferManager::Unlist(TzkBlockObject& o) noexcept {
  // Takes the object off the cache or ghost list that where_ names and gives its pages back to
  // that list's count. pagesIndex_ must still be what it was when the object was added, or the
  // count drifts; Touch therefore unlists before it sets a new one.
  if (o.where_ == TzkBlockObject::kNowhere) return;
  const uint32_t pages = zkPagesOf(o.pagesIndex_);
  TzkLruList& l = o.where_ == TzkBlockObject::kInList ? lists_[o.list_] : ghosts_[0];
  if (o.prev_)
    o.prev_->next_ = o.next_;
  else
    l.Head = o.next_;
  if (o.next_)
    o.next_->prev_ = o.prev_;
  else
    l.Tail = o.prev_;
  o.prev_ = o.next_ = nullptr;
  if (o.where_ == TzkBlockObject::kInList)
    usedPages_[o.list_] -= static_cast<int32_t>(pages);
  else
    trackedPages_[0] -= static_cast<int32_t>(pages);
  o.where_ = TzkBlockObject::kNowhere;
}

namespace {
void AppendTo(TzkBlockObject*& head, TzkBlockObject*& tail, TzkBlockObject& o) noexcept {
  o.next_ = nullptr;
  o.prev_ = tail;
  if (tail)
    tail->next_ = &o;
  else
    head = &o;
  tail = &o;
}
}  // namespace

void TzkBufferManager::Touch(TzkBlockObject& o, bool hit) {
  // Records that an object was used or has changed its home, and moves it to the fresh end of the
  // list it now belongs to. Level 2 means its image is in memory, level 0 that it is not. With
  // `hit` false only the lists change, not the hit counts, targets or statistics; commits and new
  // copies use that.
  const uint8_t newLevel = (o.cache_ && o.cache_->State() == TzkCacheBlock::kMapped) ? 2 : 0;
  // An object found in memory before moves to the frequently used list.
  const uint8_t newList = (newLevel == 2 && o.hits_[2] > 0) ? 1 : 0;
  const uint8_t oldLevel = o.where_ == TzkBlockObject::kInList ? o.level_ : 0;
  const uint8_t oldList = o.list_;
  // An object that is already the newest of its list is left alone and not counted. A run of calls
  // for the same block, as in a scan of its records, thus does not make it look frequently used.
  if (o.where_ == TzkBlockObject::kInList && oldLevel == newLevel && oldList == newList &&
      lists_[newList].Tail == &o)
    return;
  if (o.where_ == TzkBlockObject::kInList || (o.where_ == TzkBlockObject::kInGhost && newLevel == 2)) Unlist(o);
  if (hit) {
    if (newLevel > oldLevel) {
      // Each load from outside memory moves 1/500 of the frequent target to the recent one: from
      // 12800 pages, 25 go over. The sum, and so the total budget, stays the same.
      const int32_t t = targets_[1];
      const int32_t give = t / 500;
      if (give < t) {
        targets_[1] -= give;
        targets_[0] += give;
      }
    }
    if (newLevel == 2) {
      o.hits_[oldLevel] = SaturatingInc(o.hits_[oldLevel]);
      if (oldLevel == 0)
        statMisses_[oldList]++;
      else
        statHits_[oldList]++;
    } else if (newLevel < oldLevel) {
      o.demotions_[oldLevel] = SaturatingInc(o.demotions_[oldLevel]);
      statEvictions_[oldList]++;
    }
  }
  // An object that was hit in memory and has now left it is kept as a ghost. If it comes back its
  // hits still count, and it goes straight to the frequent list.
  if (newLevel < oldLevel && o.hits_[oldLevel] > 0 && o.where_ == TzkBlockObject::kNowhere) {
    o.pagesIndex_ = o.cache_ ? o.cache_->SizeIndex() : o.pagesIndex_;
    AppendTo(ghosts_[0].Head, ghosts_[0].Tail, o);
    o.where_ = TzkBlockObject::kInGhost;
    trackedPages_[0] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
  }
  if (newLevel == 2) {
    o.pagesIndex_ = o.cache_->SizeIndex();
    AppendTo(lists_[newList].Head, lists_[newList].Tail, o);
    o.where_ = TzkBlockObject::kInList;
    usedPages_[newList] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
  }
  o.level_ = newLevel;
  o.list_ = newList;
}

bool TzkBufferManager::OverBudget() const noexcept {
  // Only the sum counts: one list may exceed its target while the other leaves enough room. The
  // sums are 64-bit so that two large targets cannot overflow.
  return static_cast<int64_t>(usedPages_[0]) + usedPages_[1] > static_cast<int64_t>(targets_[0]) + targets_[1];
}

void TzkBufferManager::TrimGhosts() noexcept {
  // Ghosts are of the recently-used kind; they are kept while they fit in
  // the frequently-used target.
  while (trackedPages_[0] > targets_[1] && ghosts_[0].Head) {
    TzkBlockObject* o = ghosts_[0].Head;
    Unlist(*o);
    // Once forgotten as a ghost, the object starts again as recently used if it returns.
    o->hits_[2] = 0;
    // Only committed blocks may go here. Copies and snapshot images are owned by their block and
    // still needed, even while their image is in temporary storage.
    if (auto* ro = dynamic_cast<TzkReadOnlyBlock*>(o)) MaybeDropBlock(*ro);
  }
}

void TzkBufferManager::EvictLevel(bool force) {
  const uint64_t now = zkTickCount64();
  // Without `force`, a pass that released nothing blocks the next one for a second, so a cache
  // full of pinned blocks is not walked on every miss. lastScan_ is 0 after any release, which
  // lifts the wait; that is why a start time of 0 is stored as 1.
  if (!force && lastScan_ != 0 && now - lastScan_ < 1000) return;
  if (!OverBudget()) return;
  const uint64_t start = now;
  lastScan_ = start == 0 ? 1 : start;
  for (;;) {
    bool released = false;
    for (int list = 0; list < 2; ++list) {
      TzkBlockObject* o = lists_[list].Head;
      while (o && usedPages_[list] > targets_[list]) {
        // Read before TryRelease, which may free the object.
        TzkBlockObject* next = o->next_;
        int r = 0;
        try {
          r = o->TryRelease();
        } catch (...) {
          r = 0;  // the image stays where it was (a temporary storage failure)
        }
        if (r == 1) {
          released = true;
          lastScan_ = 0;
          // An unforced pass runs inside some block request, so it stops after 150 ms and leaves
          // the rest to later ones.
          if (!force && zkTickCount64() - start > 150) return;
          if (!OverBudget()) return;
          o = next;
        } else if (r == 2) {
          // Result 2 means that an early commit has rearranged the lists, so `next` may be gone. A
          // forced pass drops the walk and starts again from the heads.
          released = true;
          lastScan_ = 0;
          if (!force) return;
          break;
        } else {
          o = next;
        }
      }
    }
    if (!released || !OverBudget()) return;
  }
}

void TzkBufferManager::Balance(bool force) {
  std::lock_guard<TzkPadlock> g(padlock_);
  // Eviction comes first because it makes new ghosts, which the trimming then counts.
  EvictLevel(force);
  TrimGhosts();
}

void TzkBufferManager::FreeMemory(TzkBlockObject& o) noexcept {
  // Frees the image but keeps the block object, for blocks whose copies or snapshot links still
  // hang on it. Only for images that can be had again from the file. An image that was hit in
  // memory leaves a ghost, as in Touch.
  if (!o.cache_) return;
  const bool inList = o.where_ == TzkBlockObject::kInList;
  const uint8_t oldList = o.list_;
  const uint32_t oldHits = o.hits_[2];
  Unlist(o);
  o.cache_.reset();
  if (inList) {
    o.demotions_[2] = SaturatingInc(o.demotions_[2]);
    statEvictions_[oldList]++;
    if (oldHits > 0) {
      AppendTo(ghosts_[0].Head, ghosts_[0].Tail, o);
      o.where_ = TzkBlockObject::kInGhost;
      trackedPages_[0] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
    }
  }
  o.level_ = 0;
}

int TzkBufferManager::Demote(TzkBlockObject& o) {
  // For images that exist nowhere else: they go to temporary storage or stay in memory. 0 means
  // nothing was freed.
  if (!o.cache_ || o.cache_->State() != TzkCacheBlock::kMapped) return 0;
  if (!o.cache_->PushOut()) return 0;
  Touch(o, true);
  return 1;
}

int TzkBufferManager::TryRelease(TzkReadOnlyBlock& b) {
  // Returns 0 for nothing freed, 1 for freed and 2 (from copies only) when an early commit changed
  // the lists. A queued block has an image the file does not have yet, and a pinned one is in use
  // through a bare pointer; neither may go.
  if (b.queued_.load(std::memory_order_acquire) || b.pins_.load(std::memory_order_acquire) > 0) return 0;
  // A disk block or a zero block can be made again, so its image is simply freed. The committed
  // image of a memory-only file has no other source and must go to temporary storage.
  if (!b.file_.IsMemoryOnly() || b.zero_) {
    if (!b.cache_) return 0;
    if (b.transaction_ || b.newest_ || !b.snapshots_.empty() || !b.snapshotLinks_.empty()) {
      FreeMemory(b);
      return 1;
    }
    statEvictions_[b.list_]++;
    DropBlock(b);
    return 1;
  }
  return Demote(b);
}

int TzkBufferManager::TryRelease(TzkModifiedBlock& m) {
  TzkReadOnlyBlock& b = m.block_;
  if (b.pins_.load(std::memory_order_acquire) > 0) return 0;
  TzkBaseTransaction* t = b.transaction_;
  if (t && b.newest_.get() == &m && b.file_.IsRestructureTarget() && !t->committing_) {
    // An early commit writes without a journal and cannot be rolled back. It is therefore allowed
    // only when every file the transaction changes is a restructure target.
    bool allTargets = true;
    for (TzkBaseFile* f = t->firstFile_; f; f = f->nextChanged_)
      if (!f->IsRestructureTarget()) allTargets = false;
    if (allTargets) {
      // A nested level cannot commit to the files. The flag asks for the write-through commit
      // later, and this copy takes the ordinary way out below.
      if (t->CurrentLevel()->GetDepth() > 0) {
        t->writeThroughCommit_ = true;
      } else if (TryEarlyCommit(*t)) {
        return 2;
      }
    }
  }
  return Demote(m);
}

int TzkBufferManager::TryRelease(TzkBlockSnapShot& s) {
  if (s.block_.pins_.load(std::memory_order_acquire) > 0) return 0;
  return Demote(s);
}

// ---- Block lookup ---------------------------------------------------------------------

TzkReadOnlyBlock* TzkBufferManager::FindBlock(TzkBaseFile& file, uint32_t number) {
  auto it = file.blocks_.find(number);
  return it == file.blocks_.end() ? nullptr : it->second.get();
}

TzkReadOnlyBlock& TzkBufferManager::FindOrCreateBlock(TzkBaseFile& file, uint32_t number, bool blank) {
  if (TzkReadOnlyBlock* b = FindBlock(file, number)) return *b;
  // A miss is where the cache grows, so the throttled eviction runs here, before the new object is
  // made.
  EvictLevel(false);
  TrimGhosts();
  auto block = std::make_unique<TzkReadOnlyBlock>(*this, file, number);
  // A zero block reads as zeros without touching the file. Memory-only files have no file to read,
  // so their unknown blocks always start this way.
  block->zero_ = blank || file.IsMemoryOnly();
  block->pagesIndex_ = file.SizeIndex();
  TzkReadOnlyBlock& ref = *block;
  file.blocks_.emplace(number, std::move(block));
  readOnlyBlocks_++;
  return ref;
}

void TzkBufferManager::DropBlock(TzkReadOnlyBlock& b) noexcept {
  TzkBaseFile& file = b.file_;
  // Copies, transaction and snapshot links are gone by now.
  Unlist(b);
  readOnlyBlocks_--;
  // The erase ends the life of `b`. The file reference was taken before, and no caller may use the
  // block after this.
  file.blocks_.erase(b.number_);  // frees the object
}

void TzkBufferManager::MaybeDropBlock(TzkReadOnlyBlock& b) noexcept {
  // The block object may go only when nothing needs it: no image, copy, transaction, snapshot, pin
  // or queue entry. As it may be freed here, callers treat the reference as dead afterwards.
  if (b.cache_ || b.newest_ || b.transaction_ || !b.snapshots_.empty() || !b.snapshotLinks_.empty()) return;
  if (b.pins_.load(std::memory_order_acquire) > 0 || b.queued_.load(std::memory_order_acquire)) return;
  // A memory-only block without image is a zero block; dropping it keeps
  // reading zeros. A disk block is read again when needed.
  if (b.file_.IsMemoryOnly() && !b.zero_) return;
  DropBlock(b);
}

void TzkBufferManager::Pin(TzkReadOnlyBlock& block, TzkBlockRelease& release) noexcept {
  // The caller holds the padlock over both steps, so a release that held this very block cannot
  // lose it between giving the old pin back and taking the new one.
  release.Release();
  block.pins_.fetch_add(1, std::memory_order_acq_rel);
  release.block_ = &block;
}

void TzkBufferManager::LoadCommitted(TzkReadOnlyBlock& b) {
  if (b.cache_) {
    b.cache_->Map();
    Touch(b, true);
    return;
  }
  // Leaves a zero block without an image; callers must test zero_ or cache_ before using the data.
  if (b.zero_) return;
  b.cache_ = std::make_unique<TzkCacheBlock>(*this, b.file_.SizeIndex());
  try {
    b.file_.ReadBlock(b);
  } catch (...) {
    // A half-read image must not stay, since the next request would take it for the block's
    // content.
    b.cache_.reset();
    throw;
  }
  Touch(b, true);
}

uint8_t* TzkBufferManager::GetData(TzkReadOnlyBlock& b, TzkBaseTransaction* t, bool forWrite) {
  // Three choices in this order: the transaction's own newest copy, the image kept for a snapshot,
  // the committed image. Another transaction's copy is never returned, so a plain reader sees the
  // committed state while someone else is writing.
  if (t && b.transaction_ == t) {
    TzkModifiedBlock& m = *b.newest_;
    if (m.blank_ && !m.cache_) {
      if (!forWrite) return const_cast<uint8_t*>(zkZeroImage());
      m.cache_ = std::make_unique<TzkCacheBlock>(*this, b.file_.SizeIndex());
      std::memset(m.cache_->Data(), 0, m.cache_->Size());
    }
    // The caller may now write real data, so the copy no longer counts as empty and its memory
    // will be used.
    if (forWrite) m.blank_ = false;
    uint8_t* data = m.cache_->Map();
    Touch(m, true);
    return data;
  }
  if (t && t->IsSnapshot()) {
    for (TzkBlockSnapShotLink* link : b.snapshotLinks_) {
      if (link->snapshot_ == t) {
        uint8_t* data = link->image_->cache_->Map();
        Touch(*link->image_, true);
        return data;
      }
    }
    // The first committed block a snapshot reads from a file links it to the file. The link fixes
    // the block count it sees and makes later commits keep the old images for it.
    if (!TestBit(b.file_.snapshotBits_, t->snapshotId_)) AddFileSnapshotLink(b.file_, *t);
  }
  if (b.zero_ && !b.cache_) return const_cast<uint8_t*>(zkZeroImage());
  LoadCommitted(b);
  return b.cache_->Data();
}

uint8_t* TzkBufferManager::GetBlock(TzkBaseFile& file, TzkBaseTransaction* transaction, TzkBlockRelease& release,
                                    bool forWrite, uint32_t number) {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock& b = FindOrCreateBlock(file, number, false);
  uint8_t* data = nullptr;
  try {
    if (forWrite) {
      zkAssert(transaction != nullptr, "Must have a transaction in order to modify a Block.");
      BeginModify(b, *transaction);
    }
    data = GetData(b, transaction, forWrite);
  } catch (...) {
    // If a copy or a read failed, a block object made just now has no image and no user; it is
    // removed so that the file does not collect empty entries.
    MaybeDropBlock(b);
    throw;
  }
  // Pinned last, once the image is there: after an error the caller's release still holds what it
  // held before.
  Pin(b, release);
  return data;
}

uint8_t* TzkBufferManager::ModifyCachedBlock(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction) {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  // Null means that the block is not cached, and the caller has to take GetBlock. No pin is taken
  // here, so the pointer stays good only while the caller holds one from an earlier request.
  if (!b) return nullptr;
  BeginModify(*b, transaction);
  return GetData(*b, &transaction, true);
}

void TzkBufferManager::MarkBlockEmpty(TzkBaseFile& file, uint32_t number, TzkBaseTransaction& transaction) {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* b = FindBlock(file, number);
  if (!b) return;
  BeginModify(*b, transaction);
  TzkModifiedBlock& m = *b->newest_;
  // The copy is marked, not cleared, as someone may hold a pointer to it. With an unpinned block
  // of a memory-only file the memory goes at once: reads then get the zero image, and the commit
  // turns the block into a zero block and drops it.
  m.blank_ = true;
  if (file.IsMemoryOnly() && b->pins_.load(std::memory_order_acquire) == 0) {
    Unlist(m);
    m.cache_.reset();
    m.level_ = 0;
  }
}

uint8_t* TzkBufferManager::GetNewBlock(TzkBaseFile& file, TzkBaseTransaction& transaction, TzkBlockRelease& release,
                                       uint32_t number) {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.CheckNotFailed();
  // `blank` spares the read of a block that is new to the cache. If the object exists already, the
  // copy starts from its present image, so a caller that needs zeros must clear the block itself,
  // as InitNewHeader does.
  TzkReadOnlyBlock& b = FindOrCreateBlock(file, number, true);
  uint8_t* data = nullptr;
  try {
    BeginModify(b, transaction);
    data = GetData(b, &transaction, true);
  } catch (...) {
    MaybeDropBlock(b);
    throw;
  }
  Pin(b, release);
  return data;
}

uint8_t* TzkBufferManager::OpenHeaderBlock(TzkBaseFile& file, TzkBaseTransaction* transaction,
                                           TzkBlockRelease& release, bool forWrite, const TzkKeyList& keys) {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.CheckNotFailed();
  TzkReadOnlyBlock* existing = FindBlock(file, 0);
  // The header must be opened before a block object is made: it sets the size index by which the
  // object is counted and read.
  if (!existing && !file.IsMemoryOnly() && !file.HeaderFactory()) file.OpenHeader(keys);
  TzkReadOnlyBlock& b = existing ? *existing : FindOrCreateBlock(file, 0, file.IsMemoryOnly());
  uint8_t* data = nullptr;
  try {
    if (forWrite) {
      zkAssert(transaction != nullptr, "Must have a transaction in order to modify a Block.");
      BeginModify(b, *transaction);
    }
    data = GetData(b, transaction, forWrite);
  } catch (...) {
    MaybeDropBlock(b);
    throw;
  }
  Pin(b, release);
  // Offset 8 of the header holds the number of the last transaction that changed the file. Raising
  // the counter to it gives later transactions higher numbers than any this file has seen, also
  // after a restart.
  const int64_t stamp = zkLoadLE64(data + 8);
  if (stamp > transactionCounter_) transactionCounter_ = stamp;
  return data;
}

void TzkBufferManager::RemoveFile(TzkBaseFile& file) { RemoveFileBlocks(file, true); }

void TzkBufferManager::RemoveFileBlocks(TzkBaseFile& file, bool discardQueue) {
  // A running write-out of the file ends first.
  std::lock_guard<TzkFileWriteMutex> w(file.writeMutex_);
  std::lock_guard<TzkPadlock> g(padlock_);
  for (auto& [number, block] : file.blocks_) {
    (void)number;
    zkAssert(block->pins_.load(std::memory_order_acquire) == 0 || block->queued_.load(),
             "RemoveFile: a block of the file is still in use");
  }
  if (discardQueue) file.DiscardQueue();
  // Snapshot links of other transactions to this file and its blocks.
  for (auto& [number, block] : file.blocks_) {
    (void)number;
    while (!block->snapshotLinks_.empty()) {
      TzkBlockSnapShotLink* link = block->snapshotLinks_.back();
      TzkBaseTransaction* snap = link->snapshot_;
      // Unhooks the link from the block while the link still exists; the next statement frees it
      // in the snapshot that owns it.
      RemoveBlockSnapshotLink(*link);
      std::erase_if(snap->blockLinks_, [&](const auto& p) { return p.get() == link; });
    }
    while (block->newest_) FreeNewestCopy(*block);
    if (block->transaction_) UnlinkBlockFromTransaction(*block);
  }
  while (!file.snapshotLinks_.empty()) {
    TzkFileSnapShotLink* link = file.snapshotLinks_.back();
    TzkBaseTransaction* snap = link->snapshot_;
    RemoveFileSnapshotLink(*link);
    std::erase_if(snap->fileLinks_, [&](const auto& p) { return p.get() == link; });
  }
  if (file.changingTransaction_) UnlinkFileFromTransaction(file);
  for (auto& [number, block] : file.blocks_) {
    (void)number;
    Unlist(*block);
  }
  // Clearing the map goes past DropBlock, so the count of blocks is corrected here for all of them
  // at once.
  readOnlyBlocks_ -= static_cast<int64_t>(file.blocks_.size());
  file.blocks_.clear();
  file.snapshotBits_.clear();
  file.snapshotTable_.clear();
}

void TzkBufferManager::DropFailedFile(TzkBaseFile& file) noexcept {
  std::lock_guard<TzkPadlock> g(padlock_);
  file.DiscardQueue();
  // The pointers are collected first because dropping a block erases it from file.blocks_, which
  // would break a walk over the map.
  std::vector<TzkReadOnlyBlock*> blocks;
  blocks.reserve(file.blocks_.size());
  for (auto& [number, block] : file.blocks_) {
    (void)number;
    blocks.push_back(block.get());
  }
  for (TzkReadOnlyBlock* b : blocks) {
    // A pinned image is still in use through a pointer and stays; the file is marked failed, so no
    // new request can reach it.
    if (b->pins_.load(std::memory_order_acquire) > 0) continue;
    FreeMemory(*b);
    MaybeDropBlock(*b);
  }
}

// ---- Copies and transaction links -----------------------------------------------------

void TzkBufferManager::MarkFileChanged(TzkBaseFile& file, TzkBaseTransaction& t) {
  if (file.changingTransaction_ == &t) return;
  // Changes are exclusive per file, not only per block. The caller must have locked out other
  // writers of the table before it gets here.
  zkAssert(file.changingTransaction_ == nullptr, "The file is being changed by another transaction.");
  file.changingTransaction_ = &t;
  // Remembers the level that first changed the file: when that level rolls back, ThrowAwayLevel
  // takes the file out of the transaction again.
  file.changedAtLevel_ = t.CurrentLevel();
  ListAppend(t.firstFile_, t.lastFile_, &file, [](TzkBaseFile* f) -> TzkBaseFile*& { return f->prevChanged_; },
             [](TzkBaseFile* f) -> TzkBaseFile*& { return f->nextChanged_; });
  file.transactionBlockCount_ = file.committedBlockCount_;
}

void TzkBufferManager::UnlinkFileFromTransaction(TzkBaseFile& file) noexcept {
  TzkBaseTransaction* t = file.changingTransaction_;
  if (!t) return;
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
  auto m = std::make_unique<TzkModifiedBlock>(*this, b, &level);
  TzkModifiedBlock* newer = b.newest_.get();
  const uint8_t sizeIndex = b.file_.SizeIndex();
  // A copy starts from what the transaction sees now: the newest copy of an older level, or else
  // the committed image.
  if (newer) {
    m->blank_ = newer->blank_;
    if (newer->cache_) {
      m->cache_ = std::make_unique<TzkCacheBlock>(*this, sizeIndex);
      m->cache_->CopyFrom(*newer->cache_);
    }
  } else {
    m->blank_ = b.zero_;
    if (!b.zero_) {
      LoadCommitted(b);
      // A restructure target's first copy takes the committed memory over
      // when nobody else can see it.
      const bool steal = (b.file_.Flags() & 7) == zkFileFlagRestructure &&
                         b.pins_.load(std::memory_order_acquire) == 0 && !b.queued_.load() &&
                         b.snapshotLinks_.empty() && b.file_.snapshotLinks_.empty();
      if (steal) {
        // Unlisted before the memory moves, so that its pages are taken off the committed block
        // and counted anew for the copy. After a rollback the block has no image and is read from
        // the file again.
        Unlist(b);
        m->cache_ = std::move(b.cache_);
        b.level_ = 0;
      } else {
        m->cache_ = std::make_unique<TzkCacheBlock>(*this, sizeIndex);
        m->cache_->CopyFrom(*b.cache_);
      }
    }
  }
  // From here on nothing allocates. An error above frees the unlinked copy and leaves the block's
  // chain of copies as it was.
  TzkModifiedBlock& ref = *m;
  // The new copy owns the one before it, so newest_ is the head of a chain that runs from the
  // newest level to the oldest.
  m->older_ = std::move(b.newest_);
  b.newest_ = std::move(m);
  ListAppend(level.firstCopy_, level.lastCopy_, &ref, LvPrev, LvNext);
  level.copyCount_++;
  if (ref.cache_) Touch(ref, false);
  return ref;
}

void TzkBufferManager::FreeNewestCopy(TzkReadOnlyBlock& b) noexcept {
  std::unique_ptr<TzkModifiedBlock> m = std::move(b.newest_);
  if (!m) return;
  // ThrowAwayLevel may have taken the copy off its level already; its level pointer is then null
  // and there is no list to leave.
  if (TzkBaseTransactionLevel* level = m->txLevel_) {
    ListRemove(level->firstCopy_, level->lastCopy_, m.get(), LvPrev, LvNext);
    level->copyCount_--;
  }
  b.newest_ = std::move(m->older_);
}

void TzkBufferManager::BeginModify(TzkReadOnlyBlock& b, TzkBaseTransaction& t) {
  b.file_.CheckNotFailed();
  TzkBaseTransactionLevel& level = *t.CurrentLevel();
  if (b.newest_) {
    zkAssert(b.transaction_ == &t, "The block is being changed by another transaction.");
    // A second write at the same level goes into the copy it already has. A newer level gets its
    // own: if level 0 changed the block and level 1 writes it, the chain is level 1, then level 0,
    // and rolling back level 1 frees just the first.
    if (b.newest_->txLevel_ != &level && b.newest_->txLevel_->GetDepth() < level.GetDepth()) NewCopy(b, level);
    return;
  }
  zkAssert(b.transaction_ == nullptr, "The block is being changed by another transaction.");
  // Before the copy is made, so that a file under change by another transaction is refused with no
  // copy left behind.
  MarkFileChanged(b.file_, t);
  TzkModifiedBlock& m = NewCopy(b, level);
  b.transaction_ = &t;
  ListAppend(t.firstBlock_, t.lastBlock_, &b, TxPrev, TxNext);
  t.changedCount_++;
  // A zero block has no image to copy, but the transaction number below needs memory to go into.
  if (!m.cache_) {
    m.cache_ = std::make_unique<TzkCacheBlock>(*this, b.file_.SizeIndex());
    std::memset(m.cache_->Data(), 0, m.cache_->Size());
    Touch(m, false);
  }
  m.blank_ = false;
  // Each changed block carries the number of its transaction at offset 8. Callers that lay out a
  // block anew may wipe it, so the commit writes it again.
  zkStoreLE64(m.cache_->Map() + 8, static_cast<uint64_t>(t.number_));
}

// ---- Levels and transactions ----------------------------------------------------------

TzkBaseTransactionLevel::TzkBaseTransactionLevel(TzkBaseTransaction& transaction, TzkBaseTransactionLevel* parent)
    : transaction_(transaction), parent_(parent), levelNumber_(parent ? parent->levelNumber_ + 1 : 0) {}

TzkBaseTransactionLevel::~TzkBaseTransactionLevel() {
  zkAssertReport(firstCopy_ == nullptr, "A transaction level was freed with block copies");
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

TzkBaseTransaction::TzkBaseTransaction(TzkBufferManager& manager, bool snapshot, TzkObject* owningSession)
    : manager_(manager), owningSession_(owningSession) {
  if (snapshot) {
    state_ |= 2;
    snapshotId_ = manager_.RegisterSnapshot(*this);
  }
  number_ = manager_.NextTransactionNumber();
}

TzkBaseTransaction::~TzkBaseTransaction() {
  {
    std::lock_guard<TzkPadlock> g(manager_.padlock_);
    // Copies stand on the lists of their levels and must be gone before the levels are freed.
    // Snapshot links go before the id is given back, or a new snapshot could get an id that files
    // still have marked.
    if (firstBlock_ || firstFile_) manager_.ThrowAwayTransaction(*this);
    manager_.FreeSnapshotLinks(*this);
    if (IsSnapshot()) manager_.UnregisterSnapshot(*this);
  }
  // Levels go from the newest to the oldest.
  while (currentLevel_) {
    // The parent is a member of the level about to be freed, so it is moved to a local first.
    std::unique_ptr<TzkBaseTransactionLevel> parent = std::move(currentLevel_->ownedParent_);
    currentLevel_ = std::move(parent);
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
  // A frozen level only counts: its depth rises, but writes go on into the same copies and there
  // is nothing separate to roll back.
  if (current->state_ & zkLevelFrozen) {
    current->nestingCount_++;
    return current;
  }
  // Made before anything is moved, so a failure leaves the current level in place. Each level then
  // owns its parent, and the parent knows its child only by a plain pointer.
  std::unique_ptr<TzkBaseTransactionLevel> level = NewLevel(current);
  level->ownedParent_ = std::move(currentLevel_);
  current->child_ = level.get();
  currentLevel_ = std::move(level);
  return currentLevel_.get();
}

bool TzkBaseTransaction::EndLevel() {
  TzkBaseTransactionLevel* current = currentLevel_.get();
  if (!current) return false;
  // Copies left here were neither committed nor rolled back; they are discarded, since a level
  // must not be freed with copies on its list.
  if (current->firstCopy_) manager_.DiscardLevel(*current);
  std::unique_ptr<TzkBaseTransactionLevel> parent = std::move(current->ownedParent_);
  // MarkCorrupted and MarkDeadlocked walk the child pointers and would otherwise run into the
  // freed level.
  if (parent) parent->child_ = nullptr;
  currentLevel_ = std::move(parent);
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

int64_t TzkBufferManager::NextTransactionNumber() {
  std::lock_guard<TzkPadlock> g(padlock_);
  return ++transactionCounter_;
}

int64_t TzkBufferManager::GetTransactionNumber() {
  std::lock_guard<TzkPadlock> g(padlock_);
  return transactionCounter_;
}

void TzkBufferManager::RaiseTransactionNumber(int64_t value) {
  std::lock_guard<TzkPadlock> g(padlock_);
  if (value > transactionCounter_) transactionCounter_ = value;
}

int32_t TzkBufferManager::RegisterSnapshot(TzkBaseTransaction& t) {
  std::lock_guard<TzkPadlock> g(padlock_);
  int32_t id = -1;
  // Takes the lowest free id to keep the bit vectors short. With bytes {0xFF, 0x05} the second has
  // one trailing 1 bit, so the id is 8 + 1 = 9; when all bytes are full, the id is the first bit
  // of a new byte.
  for (size_t byte = 0; byte < snapshotBits_.size() && id < 0; ++byte)
    if (snapshotBits_[byte] != 0xFF) id = static_cast<int32_t>(byte * 8 + std::countr_one(snapshotBits_[byte]));
  if (id < 0) id = static_cast<int32_t>(snapshotBits_.size() * 8);
  if (snapshotTable_.size() <= static_cast<size_t>(id)) snapshotTable_.resize(static_cast<size_t>(id) + 1, nullptr);
  zkAssert(snapshotTable_[static_cast<size_t>(id)] == nullptr, "Snapshot id in use");
  SetBit(snapshotBits_, id);
  snapshotTable_[static_cast<size_t>(id)] = &t;
  snapshotCount_++;
  return id;
}

void TzkBufferManager::UnregisterSnapshot(TzkBaseTransaction& t) noexcept {
  const int32_t id = t.snapshotId_;
  if (id < 0 || static_cast<size_t>(id) >= snapshotTable_.size() || snapshotTable_[static_cast<size_t>(id)] != &t)
    return;
  snapshotTable_[static_cast<size_t>(id)] = nullptr;
  snapshotCount_--;
  ClearBit(snapshotBits_, id);
  while (!snapshotTable_.empty() && snapshotTable_.back() == nullptr) snapshotTable_.pop_back();
}

TzkFileSnapShotLink& TzkBufferManager::AddFileSnapshotLink(TzkBaseFile& file, TzkBaseTransaction& snapshot) {
  auto link = std::make_unique<TzkFileSnapShotLink>();
  const int32_t id = snapshot.snapshotId_;
  if (file.snapshotTable_.size() <= static_cast<size_t>(id))
    file.snapshotTable_.resize(static_cast<size_t>(id) + 1, nullptr);
  // Room in both lists is made before either changes, so that the two push_backs below cannot fail
  // halfway.
  file.snapshotLinks_.reserve(file.snapshotLinks_.size() + 1);
  snapshot.fileLinks_.reserve(snapshot.fileLinks_.size() + 1);
  file.snapshotCounter_++;
  link->file_ = &file;
  // The counter only rises, so the links of a file stand in rising order of it. KeepSnapshotImages
  // walks them from the end and depends on this order.
  link->counter_ = file.snapshotCounter_;
  // The block count of the snapshot's view: blocks that later commits add from this number up are
  // not part of it.
  link->committedCount_ = file.committedBlockCount_;
  link->snapshot_ = &snapshot;
  link->id_ = id;
  SetBit(file.snapshotBits_, id);
  file.snapshotTable_[static_cast<size_t>(id)] = link.get();
  file.snapshotLinks_.push_back(link.get());
  TzkFileSnapShotLink& ref = *link;
  snapshot.fileLinks_.push_back(std::move(link));
  return ref;
}

void TzkBufferManager::RemoveFileSnapshotLink(TzkFileSnapShotLink& link) noexcept {
  TzkBaseFile& file = *link.file_;
  file.snapshotCounter_++;
  ClearBit(file.snapshotBits_, link.id_);
  if (static_cast<size_t>(link.id_) < file.snapshotTable_.size()) file.snapshotTable_[static_cast<size_t>(link.id_)] = nullptr;
  std::erase(file.snapshotLinks_, &link);
}

void TzkBufferManager::RemoveBlockSnapshotLink(TzkBlockSnapShotLink& link) noexcept {
  TzkReadOnlyBlock& b = *link.block_;
  std::erase(b.snapshotLinks_, &link);
  TzkBlockSnapShot* image = link.image_;
  // Several snapshots may share one kept image; the last link to go frees it. The link itself
  // belongs to its snapshot and is freed by the caller.
  if (--image->refs_ == 0) std::erase_if(b.snapshots_, [&](const auto& p) { return p.get() == image; });
}

void TzkBufferManager::FreeSnapshotLinks(TzkBaseTransaction& t) noexcept {
  for (auto& link : t.blockLinks_) {
    // The block is noted before the link goes, because it may have stayed only for this link and
    // can be dropped right after.
    TzkReadOnlyBlock* b = link->block_;
    RemoveBlockSnapshotLink(*link);
    MaybeDropBlock(*b);
  }
  t.blockLinks_.clear();
  for (auto& link : t.fileLinks_) RemoveFileSnapshotLink(*link);
  t.fileLinks_.clear();
}

void TzkBufferManager::KeepSnapshotImages(TzkReadOnlyBlock& b) {
  TzkBaseFile& f = b.file_;
  // The block's counter says up to which file link its images were kept. With the file at 5 and
  // the block at 3, the links 4 and 5 still need the present image; at the end the block is set to
  // 5, and a commit without new snapshots returns here at once.
  if (b.snapshotCounter_ >= f.snapshotCounter_) return;
  TzkBlockSnapShot* kept = nullptr;
  for (auto it = f.snapshotLinks_.rbegin(); it != f.snapshotLinks_.rend() && (*it)->counter_ > b.snapshotCounter_;
       ++it) {
    TzkFileSnapShotLink* fl = *it;
    TzkBaseTransaction* snap = fl->snapshot_;
    if (b.number_ >= static_cast<uint32_t>(std::max(fl->committedCount_, 0))) continue;  // not in its view
    bool has = false;
    for (TzkBlockSnapShotLink* bl : b.snapshotLinks_)
      if (bl->snapshot_ == snap) has = true;
    if (has) continue;
    // All snapshots found in this call saw the same committed image, so one kept image serves them
    // all.
    if (!kept) {
      auto image = std::make_unique<TzkBlockSnapShot>(*this, b);
      if (!b.cache_) LoadCommitted(b);
      // The commit is about to replace the committed image, so an unpinned one is moved, not
      // copied. A pinned one must keep its address for its readers and is copied.
      if (b.cache_ && b.pins_.load(std::memory_order_acquire) == 0) {
        Unlist(b);
        image->cache_ = std::move(b.cache_);
        b.level_ = 0;
      } else if (b.cache_) {
        image->cache_ = std::make_unique<TzkCacheBlock>(*this, f.SizeIndex());
        image->cache_->CopyFrom(*b.cache_);
      }
      kept = image.get();
      b.snapshots_.push_back(std::move(image));
      if (kept->cache_) Touch(*kept, false);
    }
    auto link = std::make_unique<TzkBlockSnapShotLink>();
    link->image_ = kept;
    link->block_ = &b;
    link->snapshot_ = snap;
    link->id_ = snap->snapshotId_;
    snap->blockLinks_.reserve(snap->blockLinks_.size() + 1);
    b.snapshotLinks_.push_back(link.get());
    kept->refs_++;
    snap->blockLinks_.push_back(std::move(link));
  }
  b.snapshotCounter_ = f.snapshotCounter_;
}

// ---- Commit ---------------------------------------------------------------------------

namespace {

// Whether a disk file's commits are journaled.
bool IsJournaled(const TzkBaseFile& f) noexcept {
  return !f.IsMemoryOnly() && !f.IsRestructureTarget() && f.TransactionManager() != nullptr;
}

std::vector<TzkBaseFile*> SortedUnique(std::vector<TzkBaseFile*> files) {
  // Sorting by address gives every commit the same order for taking write mutexes, so two commits
  // with files in common cannot each wait for a mutex the other holds.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

}  // namespace

void TzkBufferManager::ReadBlockCountFrom(TzkBaseFile& file, TzkReadOnlyBlock& block0, bool committed) {
  // Block 0 holds the file's block count. `committed` picks the image it is taken from: the
  // committed one, or the transaction's copy, which falls back to the committed count when there
  // is none.
  TzkBaseFileHeaderAccessFactory* factory = file.HeaderFactory();
  if (!factory) return;
  if (committed) {
    if (block0.cache_) file.committedBlockCount_ = factory->GetBlockCount(block0.cache_->Map());
  } else {
    if (block0.newest_ && block0.newest_->cache_)
      file.transactionBlockCount_ = factory->GetBlockCount(block0.newest_->cache_->Map());
    else
      file.transactionBlockCount_ = file.committedBlockCount_;
  }
}

// Makes block 0 of each changed disk file part of the transaction, even if only other blocks
// changed. The commit then stamps and writes it, which is how a file shows that it was changed.
void TzkBufferManager::StampHeaderBlocks(TzkBaseTransaction& t) {
  std::vector<TzkBaseFile*> files;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) files.push_back(f);
  for (TzkBaseFile* f : files) {
    TzkReadOnlyBlock& b0 = FindOrCreateBlock(*f, 0, false);
    if (b0.transaction_ == &t) continue;
    try {
      BeginModify(b0, t);
    } catch (...) {
      MaybeDropBlock(b0);
      throw;
    }
  }
}

void TzkBufferManager::CommitBlockLevel(TzkReadOnlyBlock& b, TzkBaseTransaction& t, bool early, bool& dropped) {
  dropped = false;
  TzkModifiedBlock* m = b.newest_.get();
  // A copy of another level is left alone, so the loops over the transaction's blocks may call
  // this for each of them.
  if (!m || m->txLevel_ != t.currentLevel_.get()) return;
  TzkBaseFile& f = b.file_;
  const bool memoryOnly = f.IsMemoryOnly();
  if (m->cache_ && m->cache_->State() == TzkCacheBlock::kMapped && !m->blank_)
    zkStoreLE64(m->cache_->Data() + 8, static_cast<uint64_t>(t.number_));
  // Has to run before the committed image is replaced below, since it moves or copies the old one.
  // Memory-only files keep images only with the keep-snapshots flag.
  if (!b.zero_ && !(memoryOnly && !(f.Flags() & zkFileFlagKeepSnapshots))) KeepSnapshotImages(b);
  b.snapshotCounter_ = f.snapshotCounter_;
  // Both are read now because the copy may be freed before they are used.
  const bool wasBlank = m->blank_;
  const bool pinned = b.pins_.load(std::memory_order_acquire) > 0;
  if (early && pinned) {
    // The pinned level copy stays with the transaction; the committed image
    // becomes a copy of it.
    if (m->cache_) {
      if (!b.cache_ || b.cache_->State() != TzkCacheBlock::kMapped) {
        Unlist(b);
        b.cache_ = std::make_unique<TzkCacheBlock>(*this, f.SizeIndex());
      }
      b.cache_->CopyFrom(*m->cache_);
    }
  } else {
    if (pinned && b.cache_ && b.cache_->State() == TzkCacheBlock::kMapped && m->cache_) {
      // Readers hold the committed image: it keeps its address.
      b.cache_->CopyFrom(*m->cache_);
    } else {
      Unlist(b);
      b.cache_ = std::move(m->cache_);
      b.level_ = 0;
    }
    FreeNewestCopy(b);
    UnlinkBlockFromTransaction(b);
  }
  b.zero_ = wasBlank ? !b.cache_ : false;
  if (b.cache_) Touch(b, false);
  if (!memoryOnly) {
    // A disk block that was emptied has no memory but must still be written, so the file really
    // gets its zeros.
    if (!b.cache_) {
      b.cache_ = std::make_unique<TzkCacheBlock>(*this, f.SizeIndex());
      std::memset(b.cache_->Data(), 0, b.cache_->Size());
      Touch(b, false);
    }
    // A queued image has to be in memory, which CommittedImageOf asserts; the copy may have come
    // from temporary storage.
    b.cache_->Map();
    f.QueueBlock(b);
  }
  if (b.number_ == 0) ReadBlockCountFrom(f, b, true);
  if (memoryOnly && b.zero_ && !b.newest_ && !b.transaction_) {
    MaybeDropBlock(b);
    dropped = true;
  }
}

void TzkBufferManager::CollectFiles(TzkBaseTransaction& t, TzkFlushList& list, bool early) {
  std::vector<TzkBaseFile*> mine;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) mine.push_back(f);
  for (TzkBaseFile* f : mine)
    if (std::find(list.files_.begin(), list.files_.end(), f) == list.files_.end()) list.files_.push_back(f);
  // A destructor, so that the transaction lets go of its files also when extending one throws. An
  // early commit keeps them, because the transaction goes on changing them.
  struct TzkLeave {
    TzkBufferManager& m;
    TzkBaseTransaction& t;
    bool early;
    ~TzkLeave() {
      if (!early)
        while (t.firstFile_) m.UnlinkFileFromTransaction(*t.firstFile_);
    }
  } leave{*this, t, early};
  try {
    for (TzkBaseFile* f : mine) f->ExtendForQueued();
  } catch (...) {
    // No file of a commit may be written when another could not be extended, so the queues of all
    // of them are emptied.
    for (TzkBaseFile* f : mine) f->DiscardQueue();
    throw;
  }
}

void TzkBufferManager::CommitNested(TzkBaseTransaction& t) {
  TzkBaseTransactionLevel& level = *t.currentLevel_;
  TzkBaseTransactionLevel* parent = level.parent_;
  zkAssert(parent != nullptr, "A nested commit needs a parent level");
  statNestedCommits_++;
  while (TzkModifiedBlock* m = level.firstCopy_) {
    ListRemove(level.firstCopy_, level.lastCopy_, m, LvPrev, LvNext);
    level.copyCount_--;
    TzkReadOnlyBlock& b = m->block_;
    // If the parent has its own copy of the block, it takes over the newer image and the level's
    // copy dies. Otherwise the copy just changes its owner: with copies at levels 0 and 2, the
    // commit of level 2 hands its copy to level 1, and level 0 keeps the old image for a rollback
    // of level 1.
    if (m->older_ && m->older_->txLevel_ == parent) {
      TzkModifiedBlock& older = *m->older_;
      Unlist(older);
      older.cache_ = std::move(m->cache_);
      older.blank_ = m->blank_;
      older.level_ = 0;
      std::unique_ptr<TzkModifiedBlock> dying = std::move(b.newest_);
      b.newest_ = std::move(dying->older_);
      // The copy is off the level's list already; the null pointer marks that.
      dying->txLevel_ = nullptr;
      dying.reset();
      if (older.cache_) Touch(older, false);
    } else {
      m->txLevel_ = parent;
      ListAppend(parent->firstCopy_, parent->lastCopy_, m, LvPrev, LvNext);
      parent->copyCount_++;
    }
  }
  // Files first changed in this level now count as changed in the parent, so a rollback of the
  // parent still takes them out.
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (f->changedAtLevel_ == &level) f->changedAtLevel_ = parent;
}

void TzkBufferManager::Commit(TzkBaseTransaction& t, TzkFlushList* flushList, bool early) {
  std::unique_lock<TzkPadlock> g(padlock_);
  TzkBaseTransactionLevel& level = *t.CurrentLevel();
  if (level.GetDepth() > 0) {
    if (!early) {
      CommitNested(t);
      EvictLevel(true);
      TrimGhosts();
    }
    return;
  }
  if (early) {
    // The write-through commit the server owes after a nested early-commit
    // request: restructure targets only, no journal.
    std::vector<TzkBaseFile*> files;
    for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
      if (!f->IsMemoryOnly()) files.push_back(f);
    // The padlock is let go first because write mutexes may be waited for only without it.
    g.unlock();
    TzkFlushList list(*this);
    for (TzkBaseFile* f : SortedUnique(files)) list.locks_.emplace_back(f->writeMutex_);
    g.lock();
    CommitEarlyLocked(t, list);
    return;
  }
  g.unlock();
  // With a list from the caller the commit is complete in the cache only, and the caller must
  // still write the list. Without one the files are written here, before the call returns.
  if (flushList) {
    CommitOuter(t, *flushList);
  } else {
    TzkFlushList list(*this);
    CommitOuter(t, list);
    list.WriteAndFlush(false);
  }
}

void TzkBufferManager::CommitEarlyLocked(TzkBaseTransaction& t, TzkFlushList& list) {
  // Runs with the padlock and the write mutexes of the disk files held by the caller. The
  // transaction stays open: its files, and the copies that are pinned, remain its own.
  statCommits_++;
  list.transactionNumber_ = t.number_;
  StampHeaderBlocks(t);
  // Snapshot rule as in CommitOuter.
  if (snapshotCount_ > 0 && t.firstFile_ && t.firstFile_->nextChanged_) {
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
  for (TzkReadOnlyBlock* b = t.firstBlock_; b;) {
    TzkReadOnlyBlock* next = b->txNext_;
    bool dropped = false;
    CommitBlockLevel(*b, t, true, dropped);
    b = next;
  }
  CollectFiles(t, list, true);
  // Not WriteAndFlush, whose Balance would start a forced eviction while TryEarlyCommit may itself
  // be running inside one.
  list.WriteFiles(false);
}

bool TzkBufferManager::TryEarlyCommit(TzkBaseTransaction& t) {
  TzkFlushList list(*this);
  std::vector<TzkBaseFile*> files;
  for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
    if (!f->IsMemoryOnly()) files.push_back(f);
  for (TzkBaseFile* f : SortedUnique(files)) {
    // Only tried, never waited for: the caller holds the padlock, and a thread that has the write
    // mutex may be waiting for that. On false the list's destructor lets go of the mutexes already
    // taken.
    std::unique_lock<TzkFileWriteMutex> lock(f->writeMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    list.locks_.push_back(std::move(lock));
  }
  try {
    CommitEarlyLocked(t, list);
  } catch (const EAbort&) {
    throw;
  } catch (...) {
    // The files of a failed early commit are failed; the restructure that
    // owns them finds out at its next access.
    for (TzkBaseFile* f : files) f->MarkFailed();
  }
  // True after a failure as well, because the cache lists have changed either way and the eviction
  // must not go on with its old pointers.
  return true;
}

void TzkBufferManager::CommitOuter(TzkBaseTransaction& t, TzkFlushList& list) {
  // Commits in three phases so that the slow work runs outside the padlock. Until the third begins
  // nothing is committed in the cache: an error in checks, disk space or journals leaves the
  // copies with the transaction, which can still be rolled back.
  std::vector<TzkBaseFile*> diskFiles;
  {
    std::lock_guard<TzkPadlock> g(padlock_);
    zkAssert(!t.committing_, "The transaction is being committed already.");
    for (TzkBaseFile* f = t.firstFile_; f; f = f->nextChanged_)
      if (!f->IsMemoryOnly()) {
        f->CheckNotFailed();
        diskFiles.push_back(f);
      }
    // Keeps eviction from starting an early commit of the same transaction between the phases. The
    // object below clears it on every way out.
    t.committing_ = true;
  }
  struct TzkCommitting {
    TzkBufferManager& m;
    TzkBaseTransaction& t;
    ~TzkCommitting() {
      std::lock_guard<TzkPadlock> g(m.padlock_);
      t.committing_ = false;
    }
  } committing{*this, t};
  list.transactionNumber_ = t.number_;
  diskFiles = SortedUnique(std::move(diskFiles));
  for (TzkBaseFile* f : diskFiles) list.locks_.emplace_back(f->writeMutex_);

  // Phase 1: under the padlock, stamp block 0 of every disk file, check and
  // pin the images, and gather the journal blocks and the growth per file.
  struct TzkGroup {
    TzkBaseTransactionMgr* Mgr;
    std::vector<TzkBaseFile*> Files;
    std::vector<TzkJournalBlock> Blocks;
  };
  std::vector<TzkGroup> groups;
  std::unordered_map<TzkBaseFile*, uint32_t> highest;
  std::vector<TzkReadOnlyBlock*> pinned;
  auto unpinAll = [&]() noexcept {
    for (TzkReadOnlyBlock* b : pinned) b->pins_.fetch_sub(1, std::memory_order_acq_rel);
    pinned.clear();
  };
  try {
    std::lock_guard<TzkPadlock> g(padlock_);
    if (!diskFiles.empty()) StampHeaderBlocks(t);
    // Done after the stamping, which adds header blocks to the count. With the room there, no
    // push_back can fail after its pin was taken, and unpinAll finds every pin.
    pinned.reserve(static_cast<size_t>(t.changedCount_));
    for (TzkReadOnlyBlock* b = t.firstBlock_; b; b = b->txNext_) {
      TzkBaseFile& f = b->file_;
      if (f.IsMemoryOnly()) continue;
      // The pin keeps both images at their addresses: the journal blocks point into them and are
      // written in phase 2 without the padlock.
      b->pins_.fetch_add(1, std::memory_order_acq_rel);
      pinned.push_back(b);
      TzkModifiedBlock& m = *b->newest_;
      // An emptied block has no memory, but its zeros have to reach the journal and the file.
      if (!m.cache_) {
        m.cache_ = std::make_unique<TzkCacheBlock>(*this, f.SizeIndex());
        std::memset(m.cache_->Data(), 0, m.cache_->Size());
      }
      uint8_t* after = m.cache_->Map();
      Touch(m, false);
      zkStoreLE64(after + 8, static_cast<uint64_t>(t.number_));
      if (TzkBaseFileHeaderAccessFactory* factory = f.HeaderFactory()) factory->CheckWriteBlock(after, b->number_);
      const uint8_t* before = nullptr;
      // Only blocks the file had before have an old image. With a committed count of 10, block 9
      // gets one and the new block 12 gets null.
      if (b->number_ < static_cast<uint32_t>(std::max(f.committedBlockCount_, 0))) {
        if (b->zero_) {
          before = zkZeroImage();
        } else {
          LoadCommitted(*b);
          before = b->cache_->Data();
        }
      }
      uint32_t& hi = highest[&f];
      hi = std::max(hi, b->number_);
      if (IsJournaled(f)) {
        TzkBaseTransactionMgr* mgr = f.TransactionManager();
        // One journal per transaction manager, thus per folder: files under the same manager share
        // a group.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const TzkGroup& gr) { return gr.Mgr == mgr; });
        if (it == groups.end()) {
          groups.push_back(TzkGroup{mgr, {}, {}});
          it = groups.end() - 1;
        }
        if (std::find(it->Files.begin(), it->Files.end(), &f) == it->Files.end()) it->Files.push_back(&f);
        it->Blocks.push_back(TzkJournalBlock{&f, b->number_, f.SizeIndex(), before, after});
      }
    }
  } catch (...) {
    {
      std::lock_guard<TzkPadlock> g(padlock_);
      unpinAll();
    }
    list.ReleaseLocks();
    throw;
  }

  // Phase 2: outside the padlock, reserve the growth and write the journals.
  try {
    for (TzkBaseFile* f : diskFiles) {
      auto it = highest.find(f);
      // Reserves room up to the highest changed block, so that a full disk shows up now, while the
      // commit can still fail without a trace in the cache.
      if (it != highest.end()) f->ReserveForBlocks(it->second);
    }
    for (TzkGroup& gr : groups) {
      std::unique_ptr<TzkBaseJournalEngine> journal = gr.Mgr->CreateJournal(t.number_);
      if (!journal) continue;
      // The journal joins the list before its first write, so that the handler below also discards
      // one that failed halfway.
      list.journals_.push_back(TzkFlushList::TzkJournalEntry{std::move(journal), gr.Files, false});
      TzkBaseJournalEngine& j = *list.journals_.back().Journal;
      j.Begin();
      for (const TzkJournalBlock& jb : gr.Blocks) j.WriteBlock(t, jb);
      j.End();
    }
  } catch (...) {
    for (auto& e : list.journals_) e.Journal->Discard();
    list.journals_.clear();
    {
      std::lock_guard<TzkPadlock> g(padlock_);
      unpinAll();
    }
    list.ReleaseLocks();
    throw;
  }

  // Phase 3: the commit in cache.
  std::lock_guard<TzkPadlock> g(padlock_);
  // The commit's own pins must go first: CommitBlockLevel takes any pin for a reader and would
  // copy the image instead of moving it.
  unpinAll();
  statCommits_++;
  // A snapshot must see all files of one commit from before it or all from after it. So each
  // snapshot that has read one of them is linked to the others too: with bits 0x01 on file A and
  // 0x04 on file B the union is 0x05, and A gets a link for id 2, B one for id 0. A single file
  // needs none of this.
  if (snapshotCount_ > 0 && t.firstFile_ && t.firstFile_->nextChanged_) {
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
  for (TzkReadOnlyBlock* b = t.firstBlock_; b;) {
    // Taken before the call, which unlinks the block and may free it.
    TzkReadOnlyBlock* next = b->txNext_;
    bool dropped = false;
    CommitBlockLevel(*b, t, false, dropped);
    b = next;
  }
  CollectFiles(t, list, false);
  EvictLevel(true);
  TrimGhosts();
}

// ---- Rollback -------------------------------------------------------------------------

void TzkBufferManager::RollbackBlockLevel(TzkReadOnlyBlock& b, TzkBaseTransactionLevel& level) noexcept {
  // Undoes one level's change of one block: the newest copy goes and the one below it, or the
  // committed image, is current again. When no copy is left, the block leaves the transaction.
  if (!b.newest_ || b.newest_->txLevel_ != &level) return;
  // Noted before the unlinking below clears it.
  TzkBaseTransaction* t = b.transaction_;
  FreeNewestCopy(b);
  if (!b.newest_) UnlinkBlockFromTransaction(b);
  // Block 0 carries the block count, so the transaction's count goes back together with the image.
  if (b.number_ == 0 && t && b.file_.changingTransaction_ == t && !t->IsSnapshot()) {
    try {
      ReadBlockCountFrom(b.file_, b, false);
    } catch (...) {
      b.file_.transactionBlockCount_ = b.file_.committedBlockCount_;
    }
  }
  if (b.zero_ && !b.newest_) MaybeDropBlock(b);
}

void TzkBufferManager::ThrowAwayLevel(TzkBaseTransaction& t, TzkBaseTransactionLevel& level) noexcept {
  // Each pass takes the first copy off the level's list, which ends the loop. Levels must go from
  // the newest to the oldest, as a copy can be freed only from the head of its block's chain.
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
  // Files first changed in this level leave the transaction; files an older level had changed stay
  // in it. The next link is read first because unlinking clears it.
  for (TzkBaseFile* f = t.firstFile_; f;) {
    TzkBaseFile* next = f->nextChanged_;
    if (f->changedAtLevel_ == &level) UnlinkFileFromTransaction(*f);
    f = next;
  }
}

void TzkBufferManager::ThrowAwayTransaction(TzkBaseTransaction& t) noexcept {
  while (TzkReadOnlyBlock* b = t.firstBlock_) {
    while (b->newest_) FreeNewestCopy(*b);
    UnlinkBlockFromTransaction(*b);
    if (b->zero_) MaybeDropBlock(*b);
  }
  while (t.firstFile_) UnlinkFileFromTransaction(*t.firstFile_);
}

void TzkBufferManager::Rollback(TzkBaseTransaction& t) {
  std::lock_guard<TzkPadlock> g(padlock_);
  // Removes the changes, not the level: the caller still ends that with EndLevel. The outermost
  // level gives up everything, a nested one just its own copies and files.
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
  std::lock_guard<TzkPadlock> g(padlock_);
  // Does the work of Rollback for a level that ends with copies still on it, without counting it
  // in the rollback statistics.
  TzkBaseTransaction& t = level.transaction_;
  if (level.GetDepth() > 0) {
    ThrowAwayLevel(t, level);
  } else {
    ThrowAwayTransaction(t);
    EvictLevel(true);
    TrimGhosts();
  }
}

// ---- Flush list -----------------------------------------------------------------------

TzkFlushList::TzkFlushList(TzkBufferManager& manager) : manager_(manager) { files_.reserve(32); }

TzkFlushList::~TzkFlushList() {
  // The cache already holds the commit as its committed state, but the files never got it. Failing
  // them keeps later readers from images the disk does not have.
  if (!written_ && !files_.empty()) FailFiles(files_);
  for (auto& e : journals_) e.Journal->Discard();
  journals_.clear();
  ReleaseLocks();
}

void TzkFlushList::ReleaseLocks() noexcept {
  for (auto it = locks_.rbegin(); it != locks_.rend(); ++it)
    if (it->owns_lock()) it->unlock();
  locks_.clear();
}

void TzkFlushList::FailFiles(const std::vector<TzkBaseFile*>& files) noexcept {
  for (TzkBaseFile* f : files) {
    // Marked before the images go, so that no request can bring the blocks back in between.
    f->MarkFailed();
    manager_.DropFailedFile(*f);
  }
}

void TzkFlushList::WriteAndFlush(bool flush) {
  // In a destructor so that memory is brought back under its budget also when writing throws. It
  // must not throw itself, hence the empty handler.
  struct TzkBalance {
    TzkBufferManager& m;
    ~TzkBalance() {
      try {
        m.Balance(true);  // the written blocks may leave memory now
      } catch (...) {
      }
    }
  } balance{manager_};
  WriteFiles(flush);
}

void TzkFlushList::WriteFiles(bool flush) {
  zkAssert(!written_, "A flush list is written once.");
  // Set before the first write: once this function has started it deals with failures file by
  // file, and the destructor must not fail all the files again.
  written_ = true;
  std::exception_ptr first;
  std::vector<TzkBaseFile*> failed;
  auto journaled = [&](TzkBaseFile* f) {
    for (const auto& e : journals_)
      if (std::find(e.Files.begin(), e.Files.end(), f) != e.Files.end()) return true;
    return false;
  };
  for (TzkBaseFile* f : files_) {
    try {
      // A journaled file is flushed even if the caller asked for no flush. Its blocks must be on
      // disk before the journal is finished, or a crash would leave neither the new state nor the
      // means to repair it.
      f->WriteQueued(flush || journaled(f));
    } catch (...) {
      if (!first) first = std::current_exception();
      failed.push_back(f);
      // One failed file does not stop the others; the first error is kept and thrown after the
      // cleanup.
      f->DiscardQueue();
    }
  }
  for (auto& e : journals_) {
    // One failed file fails its whole journal, since the journal covers the files of a folder as a
    // unit.
    for (TzkBaseFile* f : e.Files)
      if (std::find(failed.begin(), failed.end(), f) != failed.end()) e.Failed = true;
    if (!e.Failed) {
      try {
        e.Journal->Finish();
        continue;
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    // The journal stays for recovery; the cache of its files may not be
    // trusted any more.
    e.Journal->Keep();
    zkMarkFolderForRecovery(FolderOf(e.Journal->FileName()));
    FailFiles(e.Files);
  }
  for (TzkBaseFile* f : failed)
    if (!journaled(f)) FailFiles({f});
  // The journals are gone before the write mutexes are free, so the next commit of these files
  // starts after this one has ended.
  journals_.clear();
  ReleaseLocks();
  if (first) std::rethrow_exception(first);
}

// ---- Block access ---------------------------------------------------------------------

TzkBlockAccess::TzkBlockAccess(TzkBaseFile& file, int32_t subEngineId, std::string baseName, TzkBlockAccess* main)
    : file_(file), subEngineId_(subEngineId), baseName_(std::move(baseName)), main_(main) {}

uint8_t* TzkBlockAccess::GetBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& release,
                                  bool forWrite, int32_t expectedOwner) {
  TzkBufferManager* manager = file_.BufferManager();
  zkAssert(manager != nullptr, "A block access needs a buffer manager");
  uint8_t* image = manager->GetBlock(file_, transaction, release, forWrite, number);
  if (TzkBaseFileHeaderAccessFactory* factory = file_.HeaderFactory()) {
    try {
      factory->CheckReadBlock(image, number, expectedOwner);
    } catch (...) {
      // The caller gets no image after a failed check, so its pin is given back here.
      release.Release();
      throw;
    }
  }
  return image;
}

uint8_t* TzkBlockAccess::ModifyCachedBlock(uint32_t number, TzkBaseTransaction& transaction) {
  return file_.BufferManager()->ModifyCachedBlock(file_, number, transaction);
}

std::unique_ptr<TzkBaseFileHeaderAccess> TzkBlockAccess::OpenHeader(TzkBaseTransaction* transaction, bool forWrite) {
  TzkBaseFileHeaderAccessFactory* factory = file_.HeaderFactory();
  zkAssert(factory != nullptr, "The file has no header format");
  return factory->CreateHeaderAccess(transaction, forWrite, *this);
}

bool TzkBlockAccess::IsValidBlock(uint32_t number, TzkBaseTransaction* transaction) {
  // Block 0 is the header and never a valid target of a reference. Otherwise the count of the
  // caller's own view decides: if the file has 10 committed blocks and the transaction grew it to
  // 12, block 11 is valid for that transaction and for nobody else yet.
  if (number == 0) return false;
  TzkBufferManager& m = *file_.BufferManager();
  std::lock_guard<TzkPadlock> g(m.Padlock());
  int64_t count = file_.CommittedBlockCount();
  if (transaction && file_.ChangingTransaction() == transaction) {
    count = file_.TransactionBlockCount();
  } else if (transaction && transaction->IsSnapshot()) {
    count = file_.SnapshotBlockCount(*transaction);
  }
  return static_cast<int64_t>(number) < count;
}

int64_t TzkBlockAccess::GetHeaderLSN(TzkBaseTransaction* transaction) {
  TzkBlockRelease release;
  // A sub-engine inside another engine's file has its own header block; the number at offset 8 is
  // read from that one. The value is copied out, so the pin ends with the function.
  const uint32_t number = main_ ? headerBlock_ : 0;
  const uint8_t* image = file_.BufferManager()->GetBlock(file_, transaction, release, false, number);
  return static_cast<int64_t>(zkLoadLE64(image + 8));
}

void TzkBlockAccess::ChangePassword(TzkBaseTransaction& transaction, const TzkKeyList& keys) {
  // The key belongs to the file as a whole, so only its main engine may change it. The header is
  // opened for writing in the transaction, so a rollback also takes back the changed header block.
  if (main_ || !file_.EncryptionEngine()) throw EzkBufferManagerException(zkErrNotSupported);
  std::unique_ptr<TzkBaseFileHeaderAccess> header = OpenHeader(&transaction, true);
  header->ChangeKey(keys);
}

// ---- Statistics -----------------------------------------------------------------------

namespace {

// The order is shared with ListStatistics and ListEmptyStatistics, which give values by position:
// 3 page lines, 12 counts and 1 storage line make the 16 names here. A new entry has to be added
// to all three.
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

std::string Grouped(int64_t v) { return zkFormatGrouped(v); }

std::string PagePair(int64_t recent, int64_t frequent) {
  // Pages are 4 kbyte: 100 recent and 50 frequent pages give "600 ( 400 / 200 ) kbyte".
  return Grouped((recent + frequent) * 4) + " ( " + Grouped(recent * 4) + " / " + Grouped(frequent * 4) + " ) kbyte";
}

}  // namespace

void TzkBufferManager::ListStatisticNames(TStringList& list) const {
  for (const char* name : kStatisticNames) list.Add(name);
}

void TzkBufferManager::ListStatistics(TStringList& list) {
  std::lock_guard<TzkPadlock> g(padlock_);
  list.Add(PagePair(targets_[0], targets_[1]));
  list.Add(PagePair(usedPages_[0], usedPages_[1]));
  list.Add(PagePair(trackedPages_[0], trackedPages_[1]));
  list.Add(Grouped(statMisses_[0]));
  list.Add(Grouped(statMisses_[1]));
  list.Add(Grouped(statHits_[0]));
  list.Add(Grouped(statHits_[1]));
  list.Add(Grouped(statEvictions_[0]));
  list.Add(Grouped(statEvictions_[1]));
  list.Add(Grouped(statCommits_));
  list.Add(Grouped(statNestedCommits_));
  list.Add(Grouped(statRollbacks_));
  list.Add(Grouped(statNestedRollbacks_));
  list.Add(Grouped(static_cast<int64_t>(BlocksRead())));
  list.Add(Grouped(static_cast<int64_t>(BlocksWritten())));
  list.Add(Grouped(tempStorage_->BytesInUse() / 1024) + " kbyte");
}

void TzkBufferManager::ListEmptyStatistics(TStringList& list) {
  for (int i = 0; i < 3; ++i) list.Add("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < 12; ++i) list.Add("0");
  list.Add("0 kbyte");
}

int32_t TzkBufferManager::UsedPages(int list) {
  std::lock_guard<TzkPadlock> g(padlock_);
  // The mask keeps the index at 0 (recently used) or 1 (frequently used) for any argument.
  return usedPages_[list & 1];
}

int32_t TzkBufferManager::TargetPages(int list) {
  std::lock_guard<TzkPadlock> g(padlock_);
  return targets_[list & 1];
}

int32_t TzkBufferManager::TrackedPages(int list) {
  std::lock_guard<TzkPadlock> g(padlock_);
  return trackedPages_[list & 1];
}

int64_t TzkBufferManager::ReadOnlyBlockCount() {
  std::lock_guard<TzkPadlock> g(padlock_);
  return readOnlyBlocks_;
}

int32_t TzkBufferManager::SnapshotCount() {
  std::lock_guard<TzkPadlock> g(padlock_);
  return snapshotCount_;
}
