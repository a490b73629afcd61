/*
 * Reads and checks index blocks, keeps positions in an index (paths with key, RefNr and state),
 * and drives the engines of a table's indexes. The indices engine owns one index engine per
 * descriptor entry plus a parallel set of key buffers. Record inserts, deletes and updates build a
 * key per index in those shared buffers, pass it to that index's engine, and on failure undo the
 * work or mark the transaction corrupted. Engines that are dropped while still held are parked
 * until their last holder lets go. Bulk builders and gathered, sorted deletes are the batch routes
 * to the same engines.
 */
#include "zksrIndexEngineBase.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyEngineRef.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start count below, so registration at the first start and removal at the last
// shutdown do not overlap.
std::mutex gIndexEngineBaseMutex;
int gIndexEngineBaseStarts = 0;

constexpr std::string_view kIndexSignature = "ZKIH";

[[noreturn]] void RaiseIndexOutOfRange(int32_t index) {
  throw EzkBaseIndicesEngineException(zkErrIndexNumberOutOfRange,
                                      zkFormat("Index number passed to routine is out of range [%d]", index));
}

}  // namespace

// ---- Index block reader ---------------------------------------------------------------

void zkRaiseIndexBlockOutsideFile(TzkBlockAccess& access, int64_t number) {
  // Throws in place of returning, so callers need no code after it. It serves both the range check
  // before a read and a read that gave no block.
  throw EzkBaseIndexEngineException(
      zkErrInvalidBlockNumber,
      zkFormat("Block number is either < 0, or >= number of blocks in file [%s, block %d]", access.GetFileName(),
               number));
}

// Which count applies depends on who asks: the transaction that is changing the file gets its own
// count, a snapshot the count belonging to that snapshot, and others, a null transaction included,
// the committed count. The changing transaction is tested first. The buffer manager's padlock is
// held over both the test and the read, so the two belong to the same state of the file.
int64_t zkVisibleBlockCount(TzkBlockAccess& access, TzkBaseTransaction* transaction) {
  TzkBaseFile& file = access.File();
  std::lock_guard<TzkPadlock> g(file.BufferManager()->Padlock());
  if (transaction && file.ChangingTransaction() == transaction) return file.TransactionBlockCount();
  if (transaction && transaction->IsSnapshot()) return file.SnapshotBlockCount(*transaction);
  return file.CommittedBlockCount();
}

// Fetches a block and proves that it is an index block before anyone uses its content. The
// caller's `release` object governs the block after a normal return; on a bad signature it is
// released here before the exception leaves. `checkRange` chooses the fetch that validates the
// number too; either way a null block is reported as outside the file.
uint8_t* zkReadIndexBlockInFile(TzkBaseTransaction* transaction, TzkBlockAccess& access, int32_t ownerId,
                                TzkBlockRelease& release, uint32_t number, bool forChange, bool checkRange,
                                bool* committed) {
  uint8_t* block = checkRange ? access.GetValidBlock(transaction, number, release, forChange, ownerId, nullptr, committed)
                              : access.GetBlock(transaction, number, release, forChange, ownerId, committed);
  if (!block) zkRaiseIndexBlockOutsideFile(access, number);
  // Two tests: the four signature bytes, then the block's own number stored at offset 4. The
  // second catches an index block that sits in the wrong place: if block 17 is asked for and the
  // bytes at offset 4 say 16, the read is refused although the signature fits.
  if (std::memcmp(block, kIndexSignature.data(), 4) != 0 || zkLoadLE32(block + 4) != number) {
    release.Release();
    throw EzkBaseIndexEngineException(
        zkErrNotAnIndexBlock,
        zkFormat("Block just read from file is not a valid index block [%s, block %d]", access.GetFileName(),
                 number));
  }
  // The counter goes up with the read for change itself, so it moves even if the caller then
  // alters nothing else in the block. Code that reads a block for change twice adds 2.
  if (forChange) zkStoreLE64(block + zkIdxChangeCounter, zkLoadLE64(block + zkIdxChangeCounter) + 1);
  return block;
}

// Takes a 64-bit number so that a damaged or overflowing reference is judged before it is
// narrowed. For example 4294967301 would become block 5 as a 32-bit value; here it is refused.
uint8_t* zkReadIndexBlock(TzkBaseTransaction* transaction, TzkBaseFileHeaderAccess* fileHeader,
                          TzkBlockAccess& access, int32_t ownerId, TzkBlockRelease& release, int64_t number,
                          bool forChange) {
  // Block 0 is the file header and never an index block.
  bool valid = number > 0 && number <= std::numeric_limits<int32_t>::max();
  if (valid) {
    // With an open file header its block count is the limit: with 10 blocks, number 9 passes and
    // 10 is refused. Without one the block access decides for the given transaction.
    if (fileHeader)
      valid = number < fileHeader->BlockCount();
    else
      valid = access.IsValidBlock(static_cast<uint32_t>(number), transaction);
  }
  if (!valid) zkRaiseIndexBlockOutsideFile(access, number);
  return zkReadIndexBlockInFile(transaction, access, ownerId, release, static_cast<uint32_t>(number), forChange);
}

// ---- Index paths ----------------------------------------------------------------------

TzkBaseIndexPath::TzkBaseIndexPath(TzkBaseIndexEngine* engine)
    : engine_(engine), handler_(engine ? &engine->BookmarkHandler() : &TzkBookmarkHandler::Sequential()) {
  // A path without an engine has no key buffer, so `key_` is null there and the code below tests
  // it before copying or clearing a key.
  if (engine_) key_ = engine_->KeyEngine().AllocKey();
}

// The key goes back to the key engine that allocated it, which means the index engine must still
// exist when its paths are destroyed.
TzkBaseIndexPath::~TzkBaseIndexPath() {
  if (key_) engine_->KeyEngine().FreeKey(key_);
}

std::unique_ptr<TzkBaseIndexPath> TzkBaseIndexPath::CreateEmpty() { return std::make_unique<TzkBaseIndexPath>(nullptr); }

// The copy is made by the same engine because AssignPath copies position and key between paths of
// one engine; the key buffer's layout belongs to that engine.
std::unique_ptr<TzkBaseIndexPath> TzkBaseIndexPath::Clone() const {
  std::unique_ptr<TzkBaseIndexPath> path = engine_ ? engine_->CreatePath() : CreateEmpty();
  path->Assign(this);
  return path;
}

// A null source or an object of another class fails the cast and is left to the base class; a path
// goes on to AssignPath.
void TzkBaseIndexPath::Assign(const TzkPersistent* source) {
  const auto* other = dynamic_cast<const TzkBaseIndexPath*>(source);
  if (!other) {
    TzkPersistent::Assign(source);
    return;
  }
  AssignPath(*other);
}

// Copies state, not buffers: the key bytes are copied into this path's own buffer, and just when
// the source key is valid. Paths of two different engines are handed to the base class, since
// their keys need not have the same form.
void TzkBaseIndexPath::AssignPath(const TzkBaseIndexPath& other) {
  if (other.engine_ != engine_) {
    TzkPersistent::Assign(&other);
    return;
  }
  // Must come before Reset, which would otherwise wipe the very fields that are about to be
  // copied.
  if (&other == this) return;
  Reset();
  refNr_ = other.refNr_;
  position_ = other.position_;
  keyValid_ = other.keyValid_;
  if (keyValid_ && key_) engine_->KeyEngine().CopyKey(other.key_, key_);
  deleted_ = other.deleted_;
}

// Clears the state but leaves the bytes in the key buffer as they are; `keyValid_` false is what
// says they mean nothing.
void TzkBaseIndexPath::ResetBase() noexcept {
  refNr_ = 0;
  keyValid_ = false;
  position_ = zkPathNone;
  deleted_ = false;
}

void TzkBaseIndexPath::Reset() { ResetBase(); }

void TzkBaseIndexPath::SetToEOF() {
  Reset();
  position_ = zkPathEOF;
}

void TzkBaseIndexPath::SetToBOF() {
  Reset();
  position_ = zkPathBOF;
}

// Moves a path off its record to the gap before it while RefNr and key stay. Positions outside the
// range from `zkPathCrackBefore` to `zkPathOnRecord` are left alone, since there is no entry to
// stand beside. A deletion mark is cleared.
void TzkBaseIndexPath::SetToCrackBefore() {
  if (position_ < zkPathCrackBefore || position_ > zkPathOnRecord) return;
  position_ = zkPathCrackBefore;
  deleted_ = false;
}

void TzkBaseIndexPath::SetToCrackAfter() {
  if (position_ < zkPathCrackBefore || position_ > zkPathOnRecord) return;
  position_ = zkPathCrackAfter;
  deleted_ = false;
}

// Applies to a path that stands on a record and does nothing otherwise. The path steps to the gap
// before the deleted entry and keeps RefNr and key, so the place is still known; the flag lets
// GetRecordStatus tell this gap from an ordinary one.
void TzkBaseIndexPath::MarkDeleted() {
  if (position_ != zkPathOnRecord) return;
  position_ = zkPathCrackBefore;
  deleted_ = true;
}

// Builds the record's key and puts the path on it. Any other failure of BuildKey than the two
// tolerated below is returned with the path already reset, so the former position is lost even
// then.
TzkErrorCode TzkBaseIndexPath::SetToRecord(const void* record, int64_t refNr) {
  Reset();
  if (engine_) {
    const TzkErrorCode code = engine_->KeyEngine().BuildKey(record, key_, true, refNr);
    // No record (9986) and no key of its own (1: filtered out, or a key
    // that records never give, like a token key) leave the path on the
    // record by reference alone.
    if (code == 0)
      keyValid_ = true;
    else if (code != zkErrInvalidParameter && code != 1)
      return code;
  }
  refNr_ = refNr;
  position_ = zkPathOnRecord;
  return 0;
}

TzkErrorCode TzkBaseIndexPath::GetRecordStatus() const noexcept {
  // Tested before the position because MarkDeleted leaves the path in a gap; the switch alone
  // would answer `zkErrNoCurrentRecord` for it.
  if (deleted_) return zkErrKeyOrRecordDeleted;
  switch (position_) {
    case zkPathBOF:
      return zkErrBeginOfTable;
    case zkPathOnRecord:
      return 0;
    case zkPathEOF:
      return zkErrEndOfTable;
    default:
      return zkErrNoCurrentRecord;
  }
}

// Position, flags, RefNr and key go to the handler as they stand. The handler is the engine's own,
// or the sequential one for a path without an engine.
TzkErrorCode TzkBaseIndexPath::GetBookmark(void* buffer, int32_t size) const {
  return handler_->MakeBookmark(buffer, size, position_, keyValid_, deleted_, refNr_, key_);
}

TzkErrorCode TzkBaseIndexPath::CheckBookmark(const void* bookmark, int32_t size) const {
  return handler_->CheckBookmark(bookmark, size);
}

TzkErrorCode TzkBaseIndexPath::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                int32_t size) const {
  return handler_->CompareBookmarks(bookmark1, bookmark2, result, size);
}

TzkErrorCode TzkBaseIndexPath::SetToBookmark(const void* bookmark, int32_t size) {
  // The check comes before Reset, so a refused bookmark leaves the path where it was.
  if (TzkErrorCode code = handler_->CheckBookmark(bookmark, size)) return code;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  Reset();
  position_ = b[zkBookmarkPosition];
  refNr_ = zkLoadLEInt64(b + zkBookmarkRefNr);
  deleted_ = b[zkBookmarkDeleted] != 0;
  // The key in the bookmark counts only if this path has a buffer to hold it; a path without an
  // engine takes the position and RefNr alone.
  keyValid_ = b[zkBookmarkKeyPresent] != 0 && key_ != nullptr;
  if (key_) {
    // Without a valid key the buffer is initialised, so it does not keep the bytes of the position
    // held before.
    if (keyValid_)
      engine_->KeyEngine().CopyKey(b + zkBookmarkKey, key_);
    else
      engine_->KeyEngine().InitKey(key_);
  }
  return 0;
}

TzkErrorCode TzkBaseIndexPath::GetBookmarkValue(const void* bookmark, int32_t size, TzkVariant& value) const {
  return handler_->GetBookmarkValue(bookmark, size, value);
}

// ---- Index header access ------------------------------------------------------------

TzkBaseIndexHeaderAccess::TzkBaseIndexHeaderAccess(TzkBaseTransaction* transaction, bool markFileHeaderDirty,
                                                   bool markIndexHeaderDirty, int32_t ownerId, int32_t fieldCount,
                                                   int32_t partialLength, TzkBaseIndexEngine& engine)
    : transaction_(transaction),
      markFileHeaderDirty_(markFileHeaderDirty && transaction != nullptr),
      markIndexHeaderDirty_(markIndexHeaderDirty && transaction != nullptr),
      ownerId_(ownerId),
      engine_(engine),
      fieldCount_(fieldCount),
      partialLength_(partialLength) {}

TzkBaseIndexHeaderAccess::~TzkBaseIndexHeaderAccess() = default;

// Prepares a used header access for another operation without a new allocation. The owner id and
// the engine stay as constructed. The file header must have been cleared before: an open one was
// opened for the earlier transaction and dirty flag, and GetFileHeader would go on returning it.
void TzkBaseIndexHeaderAccess::Rebind(TzkBaseTransaction* transaction, bool markFileHeaderDirty,
                                      bool markIndexHeaderDirty, int32_t fieldCount, int32_t partialLength) {
  zkAssert(!fileHeader_, "Only a cleared header access rebinds");
  transaction_ = transaction;
  // Marking a header dirty needs a transaction to change it in, so both flags fall to false
  // without one, as in the constructor.
  markFileHeaderDirty_ = markFileHeaderDirty && transaction != nullptr;
  markIndexHeaderDirty_ = markIndexHeaderDirty && transaction != nullptr;
  fieldCount_ = fieldCount;
  partialLength_ = partialLength;
}

// Opens the file header at the first request and keeps it, so operations that do not ask for it do
// not pay for it. The returned reference belongs to this object and ends when the header is
// cleared.
TzkBaseFileHeaderAccess& TzkBaseIndexHeaderAccess::GetFileHeader() {
  if (!fileHeader_) fileHeader_ = engine_.BlockAccess().OpenHeader(transaction_, markFileHeaderDirty_);
  return *fileHeader_;
}

// ---- Bulk builders ------------------------------------------------------------------

TzkBulkBuilderHub::TzkBulkBuilderHub(TzkBaseTransaction& transaction,
                                     const std::vector<TzkBaseIndexEngine*>& engines) {
  // Builders stand in the order of the engines; Finish relies on that order to settle ties.
  builders_.reserve(engines.size());
  for (TzkBaseIndexEngine* engine : engines) builders_.push_back(engine->CreateBulkBuilder(transaction));
}

// Stops at the first builder that refuses the record. Builders earlier in the list have taken it
// by then, so after an error the indexes no longer agree on the record.
TzkErrorCode TzkBulkBuilderHub::AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) {
  for (auto& builder : builders_)
    if (TzkErrorCode code = builder->AddRecord(refNr, record, transaction)) return code;
  return 0;
}

// Finishes the builders in order and reports the refused record that arrived earliest. A key
// violation does not end the loop, because a later index may have refused an earlier record. With
// arrivals 12, 7 and 7 from indexes 0, 1 and 2, index 1 is reported: 7 beats 12, and the strict
// comparison keeps the lower index on the tie.
TzkErrorCode TzkBulkBuilderHub::Finish() {
  const TzkBaseBulkBuilder* first = nullptr;
  uint64_t firstArrival = 0;
  for (auto& builder : builders_) {
    const TzkErrorCode code = builder->Finish();
    if (code == 0) continue;
    uint64_t arrival = 0;
    // An error that is no key violation, or one whose arrival is unknown, cannot be ranked, so it
    // ends the loop at once. A ranked violation found before it still takes precedence over its
    // code.
    if (code != zkErrKeyViolation || !builder->GetKeyViolationArrival(arrival)) return first ? first->ParkKeyViolation() : code;
    if (!first || arrival < firstArrival) {
      first = builder.get();
      firstArrival = arrival;
    }
  }
  // The error is parked by the chosen builder at the end, since builders finished after it may
  // have met violations of their own.
  return first ? first->ParkKeyViolation() : 0;
}

TzkBaseIndexBulkBuilder::TzkBaseIndexBulkBuilder(TzkBaseTransaction& transaction, TzkBaseIndexEngine& engine)
    : engine_(engine), keyEngine_(engine.KeyEngine()) {
  (void)transaction;
}

// The immediate form: the key goes straight into the index. A refusal is turned into a key error
// and marks the transaction corrupted, because keys added earlier remain in the index and are not
// taken back here.
TzkErrorCode TzkBaseIndexBulkBuilder::AddKey(int64_t refNr, const void* key, TzkBaseTransaction& transaction) {
  if (engine_.InsertKey(transaction, key, nullptr, refNr)) return 0;
  const TzkErrorCode error = engine_.MakeKeyError(zkKeyOpInsert, key, refNr);
  transaction.MarkCorrupted();
  return error;
}

// Feeds the source through AddKey one by one, so the sorted order brings no shortcut here. The
// first refused key ends the loop and the rest of the source stays unread.
TzkErrorCode TzkBaseIndexBulkBuilder::AddSortedKeys(TzkSortedEntrySource& source, TzkBaseTransaction& transaction) {
  const uint8_t* key = nullptr;
  int64_t refNr = 0;
  while (source.Next(key, refNr)) {
    if (const TzkErrorCode code = AddKey(refNr, key, transaction)) return code;
  }
  return 0;
}

TzkDefaultIndexBulkBuilder::TzkDefaultIndexBulkBuilder(TzkBaseTransaction& transaction, TzkBaseIndexEngine& engine)
    : TzkBaseIndexBulkBuilder(transaction, engine), key_(keyEngine_.AllocKey()) {}

TzkDefaultIndexBulkBuilder::~TzkDefaultIndexBulkBuilder() { keyEngine_.FreeKey(key_); }

// One key buffer is reused for successive records. BuildKey's code 1 means that this index leaves
// the record out, which is success with nothing inserted; other codes go back to the caller
// without marking the transaction.
TzkErrorCode TzkDefaultIndexBulkBuilder::AddRecord(int64_t refNr, const void* record,
                                                   TzkBaseTransaction& transaction) {
  const TzkErrorCode code = keyEngine_.BuildKey(record, key_, false, refNr);
  if (code == 1) return 0;
  if (code != 0) return code;
  if (!engine_.InsertKey(transaction, key_, nullptr, refNr)) {
    const TzkErrorCode error = engine_.MakeKeyError(zkKeyOpInsert, key_, refNr);
    transaction.MarkCorrupted();
    return error;
  }
  return 0;
}

// ---- Index engines ------------------------------------------------------------------

const TzkBaseIndexEngine::TClass& TzkBaseIndexEngine::StaticClassInfo() noexcept {
  // The null Create entry marks the base class as one that cannot be made: CreateForDescriptor
  // tests it and raises the unknown-engine error. The static is built at the first call, so
  // registration does not depend on the order in which units are initialised.
  static const TClass info("TzkBaseIndexEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkIndexEngineClassOps{nullptr, &TzkBaseIndexEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkIndexEngineClassOps>& TzkBaseIndexEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkIndexEngineClassOps> registry;
  return registry;
}

TzkBaseIndexEngine::TzkBaseIndexEngine(TzkBaseIndicesEngine& indices, const TzkIndexDescriptor& index,
                                       std::unique_ptr<TzkBaseKeyEngine> keyEngine)
    : TzkBaseSubEngine(index.GetID()),
      indices_(indices),
      keyEngine_(std::move(keyEngine)),
      access_(indices.GetBlockAccess(index.GetFileNumber())),
      indexId_(index.GetNumber()),
      name_(index.GetName()),
      fileNumber_(index.GetFileNumber()) {
  zkAssert(keyEngine_ != nullptr, "An index engine needs a key engine");
  // The handler points at the key engine owned by this object and gets its own copy of the index
  // number, which SetIndexId later has to keep in step.
  bookmarkHandler_ = std::make_unique<TzkBookmarkHandler>(indexId_, keyEngine_.get());
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  keyIsReference_ = dynamic_cast<const TzkRefKeyDescriptor*>(key) != nullptr;
  const uint8_t mode = index.GetDuplicates();
  // Two flags hold three modes: both false is unique, `duplicates_` alone allows equal keys
  // freely, and both true allows them for keys with a NULL. SoleEqualEntry reads them in this
  // sense.
  duplicates_ = mode != zkDuplicatesNone;
  duplicatesNullOnly_ = mode == zkDuplicatesNullOnly;
  // Duplicates among keys with a NULL only: a key that can hold no NULL
  // makes the index unique.
  if (mode == zkDuplicatesNullOnly && !(key && key->KeyMayHaveNulls())) {
    duplicates_ = false;
    duplicatesNullOnly_ = false;
  }
}

// The spare header access is held by a bare atomic pointer, so nothing else would free it.
TzkBaseIndexEngine::~TzkBaseIndexEngine() { delete spareHeader_.exchange(nullptr); }

void TzkBaseIndexEngine::CheckDescriptor(const TzkIndexDescriptor& index) {
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  if (!key) throw EzkBaseIndexEngineException(zkErrInvalidIndexDescriptor);
  TzkBaseKeyEngine::CheckKeyDescriptor(*key);
}

// Checks a descriptor before an engine is made from it. The engine class supplies the check
// through its class entry; a class without one is accepted on its name alone.
void TzkBaseIndexEngine::CheckIndexDescriptor(const TzkIndexDescriptor& index) {
  const TClass* cls = FindEngineClass<TzkBaseIndexEngine>(index.GetIndexEngine());
  if (!cls) RaiseUnknownEngine<EzkBaseIndexEngineException>("index", index.GetIndexEngine());
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(index);
}

// Looks up the engine class named in the descriptor and hands it a new key engine to own. The key
// descriptor is tested first because the key engine is made from it by reference.
std::unique_ptr<TzkBaseIndexEngine> TzkBaseIndexEngine::CreateForDescriptor(TzkBaseIndicesEngine& indices,
                                                                           const TzkIndexDescriptor& index) {
  const TClass* cls = FindEngineClass<TzkBaseIndexEngine>(index.GetIndexEngine());
  if (!cls || !cls->Factory().Create) RaiseUnknownEngine<EzkBaseIndexEngineException>("index", index.GetIndexEngine());
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  if (!key) throw EzkBaseIndexEngineException(zkErrInvalidIndexDescriptor);
  return cls->Factory().Create(indices, index, TzkBaseKeyEngine::CreateForDescriptor(*key));
}

std::unique_ptr<TzkBaseIndexPath> TzkBaseIndexEngine::CreatePath() { return std::make_unique<TzkBaseIndexPath>(this); }

// Deletes the entries one at a time in the source's order. A missing entry does not stop the run:
// it is reported through the source's Missing and left out of the result, so five entries with one
// absent give 4.
uint64_t TzkBaseIndexEngine::DeleteSorted(TzkBaseTransaction& transaction, TzkSortedEntrySource& source) {
  uint64_t deleted = 0;
  const uint8_t* key = nullptr;
  int64_t refNr = 0;
  while (source.Next(key, refNr)) {
    if (DeleteKey(transaction, key, nullptr, refNr))
      ++deleted;
    else
      source.Missing(key, refNr);
  }
  return deleted;
}

std::unique_ptr<TzkBaseIndexHeaderAccess> TzkBaseIndexEngine::CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                                                 bool markFileHeaderDirty,
                                                                                 bool markIndexHeaderDirty,
                                                                                 int32_t fieldCount,
                                                                                 int32_t partialLength) {
  return indices_.CreateHeaderAccess(transaction, markFileHeaderDirty, markIndexHeaderDirty, fieldCount, partialLength,
                                     *this);
}

// Reuses the one spare header access if it is there. The atomic exchange empties the slot, so two
// threads cannot both get the same object; the one that finds null makes a new one. Acquire pairs
// with the release in ReturnHeaderAccess, which makes the cleared state visible to the thread that
// takes it.
std::unique_ptr<TzkBaseIndexHeaderAccess> TzkBaseIndexEngine::TakeHeaderAccess(TzkBaseTransaction* transaction,
                                                                               bool markFileHeaderDirty,
                                                                               bool markIndexHeaderDirty,
                                                                               int32_t fieldCount,
                                                                               int32_t partialLength) {
  std::unique_ptr<TzkBaseIndexHeaderAccess> header(spareHeader_.exchange(nullptr, std::memory_order_acquire));
  if (!header)
    return CreateHeaderAccess(transaction, markFileHeaderDirty, markIndexHeaderDirty, fieldCount, partialLength);
  header->Rebind(transaction, markFileHeaderDirty, markIndexHeaderDirty, fieldCount, partialLength);
  return header;
}

// Clears the access first, so the spare keeps no file header open and is ready for Rebind. It is
// stored just if the slot is empty; otherwise the unique pointer still owns it and frees it on
// return.
void TzkBaseIndexEngine::ReturnHeaderAccess(std::unique_ptr<TzkBaseIndexHeaderAccess> header) noexcept {
  if (!header) return;
  header->Clear();
  TzkBaseIndexHeaderAccess* expected = nullptr;
  // Ownership passes to the slot by the successful exchange, and `release` must follow it, or the
  // object would be freed while the slot still points at it.
  if (spareHeader_.compare_exchange_strong(expected, header.get(), std::memory_order_release,
                                           std::memory_order_relaxed))
    static_cast<void>(header.release());
}

std::unique_ptr<TzkBaseBulkBuilder> TzkBaseIndexEngine::CreateBulkBuilder(TzkBaseTransaction& transaction) {
  return std::make_unique<TzkDefaultIndexBulkBuilder>(transaction, *this);
}

// Builds the readable text for a refused or missing key (operation, file, index, key, RefNr),
// parks it and returns the code that callers pass on. The operation number indexes the table
// below; a number outside 0 to 3 shows as "?".
TzkErrorCode TzkBaseIndexEngine::MakeKeyError(int operation, const void* key, int64_t refNr) const {
  static constexpr std::string_view kOperations[] = {"Insert", "Delete", "Modify/Delete", "Modify/Insert"};
  const std::string_view op = operation >= 0 && operation < 4 ? kOperations[operation] : std::string_view("?");
  std::string keyText;
  keyEngine_->KeyToText(key, keyText);
  std::string body(zkStdTextPlaceholder);
  body += "\r\nOperation: ";
  body += op;
  body += "\r\nFile: \"";
  body += access_.GetFileName();
  body += "\"\r\nIndex: \"";
  body += name_;
  body += "\"\r\nKey: ";
  body += keyText;
  body += "\r\nRefNr: ";
  body += std::to_string(refNr);
  return EzkBaseException::ParkError(zkErrKeyViolation, body);
}

// Tells whether at most one entry can match the key, which lets a search stop at the first hit.
// That needs the whole key (both limits 0) and an index that refuses equal keys of this kind. With
// duplicates for NULL keys, a key without a NULL qualifies and a key with one does not.
bool TzkBaseIndexEngine::SoleEqualEntry(const void* key, int32_t fieldCount, int32_t partialLength) const {
  if (fieldCount != 0 || partialLength != 0) return false;
  return !duplicates_ || (duplicatesNullOnly_ && !keyEngine_->KeyHasNull(key));
}

bool TzkBaseIndexEngine::CanRebuild() const {
  return dynamic_cast<const TzkCompKeyEngine*>(keyEngine_.get()) != nullptr ||
         dynamic_cast<const TzkRefKeyEngine*>(keyEngine_.get()) != nullptr;
}

// The bookmark handler holds the number too, so both change together; otherwise bookmarks would be
// made and checked under the old number.
void TzkBaseIndexEngine::SetIndexId(int32_t id) noexcept {
  indexId_ = id;
  bookmarkHandler_->SetIndexId(id);
}

// Folds "no filter" and "filter switched off" into null, so callers have one test to make.
const TzkBaseFilterEngine* TzkBaseIndexEngine::ActiveFilter(const TzkBaseFilterEngine* filter) {
  return filter && filter->GetActive() ? filter : nullptr;
}

// ---- Indices engines ----------------------------------------------------------------

const TzkBaseIndicesEngine::TClass& TzkBaseIndicesEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseIndicesEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkIndicesEngineClassOps{nullptr, &TzkBaseIndicesEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkIndicesEngineClassOps>& TzkBaseIndicesEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkIndicesEngineClassOps> registry;
  return registry;
}

TzkBaseIndicesEngine::TzkBaseIndicesEngine(const TzkBaseIndicesDescriptor& descriptor,
                                           TzkBaseRecordEngine* recordEngine, TzkBlockAccessList accesses)
    : TzkBaseSubEngine(descriptor.GetID()),
      descriptor_(descriptor),
      accesses_(accesses.begin(), accesses.end()),
      recordEngine_(recordEngine) {
  // Engines come before buffers, since the buffers are allocated by the engines' key engines, one
  // set per engine in the same order.
  CreateIndexEngines(0);
  BuildKeyBuffers();
}

TzkBaseIndicesEngine::~TzkBaseIndicesEngine() {
  // Key buffers go first because they are freed through key engines that the index engines own.
  ReleaseKeyBuffers();
  engines_.clear();
  // Holders give their engines back before the table closes; whatever is
  // still retired here goes with the indices engine.
  std::vector<std::unique_ptr<TzkBaseIndexEngine>> retired;
  {
    TzkMutexGuard guard(holdMutex_);
    // The retired engines are moved to a local list that outlives the guard, so their destructors
    // run after the mutex is let go.
    retired.swap(retired_);
    holds_.clear();
  }
}

std::unique_ptr<TzkBaseIndicesEngine> TzkBaseIndicesEngine::CreateForIndicesDescriptor(
    const TzkBaseIndicesDescriptor* descriptor, TzkBlockAccessList accesses, bool allowExisting,
    TzkBaseTransaction* transaction, TzkBaseRecordEngine* recordEngine) {
  // A table without an indices descriptor gives null, not an error; callers must expect it.
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseIndicesEngine>(descriptor->GetIndicesEngine());
  if (!cls || !cls->Factory().Create)
    RaiseUnknownEngine<EzkBaseIndicesEngineException>("indices", descriptor->GetIndicesEngine());
  return cls->Factory().Create(*descriptor, allowExisting, transaction, recordEngine, accesses);
}

std::unique_ptr<TzkBaseIndicesEngine> TzkBaseIndicesEngine::CreateForTokenIndices(
    const TzkBaseIndicesDescriptor* descriptor, TzkBlockAccessList accesses, TzkBaseTransaction* newFileTransaction) {
  // Token indices have no record engine behind them, and their files are treated as new: existing
  // indices are not allowed.
  return CreateForIndicesDescriptor(descriptor, accesses, false, newFileTransaction, nullptr);
}

std::unique_ptr<TzkBaseIndicesEngine> TzkBaseIndicesEngine::CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                               TzkBlockAccessList accesses,
                                                                               bool allowExisting,
                                                                               TzkBaseTransaction* transaction,
                                                                               TzkBaseRecordEngine* recordEngine) {
  return CreateForIndicesDescriptor(table.GetIndicesDescriptor(), accesses, allowExisting, transaction, recordEngine);
}

void TzkBaseIndicesEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  if (const TzkBaseIndicesDescriptor* descriptor = table.GetIndicesDescriptor()) CheckIndicesDescriptor(*descriptor);
}

void TzkBaseIndicesEngine::CheckDescriptor(const TzkBaseIndicesDescriptor& descriptor) {
  for (int32_t i = 0; i < descriptor.GetIndexCount(); ++i)
    TzkBaseIndexEngine::CheckIndexDescriptor(*descriptor.GetIndex(i));
}

void TzkBaseIndicesEngine::CheckIndicesDescriptor(const TzkBaseIndicesDescriptor& descriptor) {
  const TClass* cls = FindEngineClass<TzkBaseIndicesEngine>(descriptor.GetIndicesEngine());
  if (!cls) RaiseUnknownEngine<EzkBaseIndicesEngineException>("indices", descriptor.GetIndicesEngine());
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(descriptor);
}

void TzkBaseIndicesEngine::AddIndexToHeader(TzkBaseTransaction& transaction, int32_t index) {
  (void)transaction;
  (void)index;
}

void TzkBaseIndicesEngine::RemoveIndexFromHeader(TzkBaseTransaction& transaction, int32_t index) {
  (void)transaction;
  (void)index;
}

// Without indexes the answer is null, and the caller has nothing to build. One index gives its own
// builder directly; the hub is made for two or more, where errors must be ranked between indexes.
std::unique_ptr<TzkBaseBulkBuilder> TzkBaseIndicesEngine::CreateBulkBuilder(TzkBaseTransaction& transaction) {
  if (engines_.empty()) return nullptr;
  if (engines_.size() == 1) return engines_.front()->CreateBulkBuilder(transaction);
  std::vector<TzkBaseIndexEngine*> engines;
  engines.reserve(engines_.size());
  for (auto& engine : engines_) engines.push_back(engine.get());
  return std::make_unique<TzkBulkBuilderHub>(transaction, engines);
}

TzkBaseIndexEngine* TzkBaseIndicesEngine::GetIndexEngine(int32_t index) const {
  if (index < 0 || index >= GetIndexEngineCount())
    throw EzkBaseIndicesEngineException(zkErrIndexNotFound);
  return engines_[static_cast<size_t>(index)].get();
}

// Refuses a number outside the list and also an empty slot within it, so the returned reference
// can be used without a further test.
TzkBlockAccess& TzkBaseIndicesEngine::GetBlockAccess(int32_t file) const {
  if (file < 0 || file >= GetBlockAccessCount() || !accesses_[static_cast<size_t>(file)])
    throw EzkBaseIndicesEngineException(zkErrInvalidDescriptorNumber, zkFormat("Invalid file number: %d", file));
  return *accesses_[static_cast<size_t>(file)];
}

// Adds engines from `first` to the end of the descriptor. `first` must equal the number of engines
// present, because an engine's position doubles as its index number; the assertion checks this per
// engine.
void TzkBaseIndicesEngine::CreateIndexEngines(int32_t first) {
  for (int32_t i = first; i < descriptor_.GetIndexCount(); ++i) {
    const TzkIndexDescriptor& index = *descriptor_.GetIndex(i);
    zkAssert(index.GetNumber() == GetIndexEngineCount(), "An index engine's position must equal its index number");
    engines_.push_back(TzkBaseIndexEngine::CreateForDescriptor(*this, index));
  }
}

void TzkBaseIndicesEngine::FreeIndexEngines() noexcept {
  std::vector<std::unique_ptr<TzkBaseIndexEngine>> engines;
  // The member list is emptied before any engine is retired, so the list does not show engines
  // that are on their way out.
  engines.swap(engines_);
  for (auto& engine : engines) RetireEngine(std::move(engine));
}

// Frees the engine, or parks it if somebody still holds it; a parked engine is freed by the last
// ReleaseIndexEngine. The test and the parking happen under one lock, so a holder cannot let go
// between them and leave the engine parked for good. An engine nobody holds is destroyed after the
// lock is released.
void TzkBaseIndicesEngine::RetireEngine(std::unique_ptr<TzkBaseIndexEngine> engine) noexcept {
  if (!engine) return;
  {
    TzkMutexGuard guard(holdMutex_);
    if (holds_.count(engine.get()) != 0) {
      retired_.push_back(std::move(engine));
      return;
    }
  }
  engine.reset();
}

// Holds are counted, so each needs its own release. After two holds, the first release leaves the
// count at 1 and the second removes the entry.
void TzkBaseIndicesEngine::HoldIndexEngine(TzkBaseIndexEngine& engine) {
  zkAssert(&engine.IndicesEngine() == this, "An index engine is held through its own indices engine");
  TzkMutexGuard guard(holdMutex_);
  ++holds_[&engine];
}

void TzkBaseIndicesEngine::ReleaseIndexEngine(TzkBaseIndexEngine& engine) noexcept {
  std::unique_ptr<TzkBaseIndexEngine> freed;
  {
    TzkMutexGuard guard(holdMutex_);
    auto it = holds_.find(&engine);
    zkAssertReport(it != holds_.end(), "An index engine is released more often than held");
    if (it == holds_.end()) return;
    if (--it->second > 0) return;
    holds_.erase(it);
    // The last hold is gone. The engine is found here if it was dropped or replaced meanwhile; an
    // engine still in service is not in this list and lives on.
    for (auto r = retired_.begin(); r != retired_.end(); ++r) {
      if (r->get() == &engine) {
        freed = std::move(*r);
        retired_.erase(r);
        break;
      }
    }
  }
  // freed (when retired) goes here, outside the padlock.
}

bool TzkBaseIndicesEngine::IsIndexEngineRetired(const TzkBaseIndexEngine& engine) const {
  TzkMutexGuard guard(holdMutex_);
  for (const auto& r : retired_)
    if (r.get() == &engine) return true;
  return false;
}

int32_t TzkBaseIndicesEngine::GetRetiredEngineCount() const {
  TzkMutexGuard guard(holdMutex_);
  return static_cast<int32_t>(retired_.size());
}

TzkBaseIndexEngine* TzkBaseIndicesEngine::FindIndexEngine(std::string_view name) const noexcept {
  for (const auto& engine : engines_)
    if (zkSameTextAscii(engine->GetIndexName(), name)) return engine.get();
  return nullptr;
}

// Makes one set of a new-key and an old-key buffer per engine, at the same position as the engine.
// The record methods below index both lists with one number, so this must run again after any
// change to the engine list. The buffers are shared by those methods, which therefore must not run
// at the same time on one object.
void TzkBaseIndicesEngine::BuildKeyBuffers() {
  ReleaseKeyBuffers();
  try {
    keySets_.reserve(engines_.size());
    for (auto& engine : engines_) {
      TzkKeyBufferSet set;
      set.Engine = &engine->KeyEngine();
      // The set enters the list before its keys are allocated, so if an allocation throws, the
      // handler below finds and frees what was already obtained, including the first key of a
      // half-filled set.
      keySets_.push_back(set);
      keySets_.back().NewKey = set.Engine->AllocKey();
      keySets_.back().OldKey = set.Engine->AllocKey();
    }
  } catch (...) {
    ReleaseKeyBuffers();
    throw;
  }
}

void TzkBaseIndicesEngine::ReleaseKeyBuffers() noexcept {
  for (TzkKeyBufferSet& set : keySets_) {
    if (set.NewKey) set.Engine->FreeKey(set.NewKey);
    if (set.OldKey) set.Engine->FreeKey(set.OldKey);
  }
  keySets_.clear();
}

void TzkBaseIndicesEngine::IndexEnginesRecreated(TzkBaseTransaction* transaction) { (void)transaction; }

// Expects the descriptor to hold the new index already, as its last entry, with the engine list
// one behind: with 3 engines the descriptor counts 4 and `index` is 3. Other states raise the
// range error before anything is touched.
void TzkBaseIndicesEngine::AddIndex(TzkBaseTransaction& transaction, int32_t index) {
  if (index != descriptor_.GetIndexCount() - 1 || descriptor_.GetIndexCount() != GetIndexEngineCount() + 1)
    RaiseIndexOutOfRange(index);
  ReleaseKeyBuffers();
  try {
    CreateIndexEngines(index);
    AddIndexToHeader(transaction, index);
  } catch (...) {
    // The new engine may exist if the header step was what failed; it is cut off again, so the
    // buffers rebuilt next match the old list.
    if (GetIndexEngineCount() > index) engines_.resize(static_cast<size_t>(index));
    BuildKeyBuffers();
    throw;
  }
  CountEngineListChange();
  BuildKeyBuffers();
}

// The mirror of AddIndex: the descriptor must have lost the index already, while the engine list
// still has it.
void TzkBaseIndicesEngine::DropIndex(TzkBaseTransaction& transaction, int32_t index) {
  if (index < 0 || index >= GetIndexEngineCount() || GetIndexEngineCount() != descriptor_.GetIndexCount() + 1)
    RaiseIndexOutOfRange(index);
  // The engine empties its index and the header entry is removed while the engine still stands at
  // its old position, since both steps work by that engine or number.
  engines_[static_cast<size_t>(index)]->DropAll(transaction);
  RemoveIndexFromHeader(transaction, index);
  ReleaseKeyBuffers();
  // Taken out of the list first, then retired, so a holder can go on using the object although the
  // table no longer offers it.
  std::unique_ptr<TzkBaseIndexEngine> dropped = std::move(engines_[static_cast<size_t>(index)]);
  engines_.erase(engines_.begin() + index);
  RetireEngine(std::move(dropped));
  CountEngineListChange();
  // Engines behind the gap move down by one and must take their new positions as numbers. Dropping
  // index 1 of four makes the former 2 and 3 into 1 and 2.
  for (int32_t i = index; i < GetIndexEngineCount(); ++i) engines_[static_cast<size_t>(i)]->SetIndexId(i);
  BuildKeyBuffers();
}

// Replaces the whole engine list from the descriptor. Buffers go first, while their key engines
// still exist, and are rebuilt from the new engines; the hook runs last, when list and buffers fit
// together again. Pointers to old engines stay good only for those who hold them.
void TzkBaseIndicesEngine::RecreateIndexEngines(TzkBaseTransaction* transaction) {
  ReleaseKeyBuffers();
  FreeIndexEngines();
  CountEngineListChange();
  CreateIndexEngines(0);
  BuildKeyBuffers();
  IndexEnginesRecreated(transaction);
}

// Inserts the record's key into one index after another and takes back the earlier ones if one
// fails, so a refused record leaves no keys behind. `NewPresent` notes which indexes really took a
// key; an index that leaves the record out (code 1) is passed over in the undo as well.
TzkErrorCode TzkBaseIndicesEngine::InsertRecordKeys(TzkBaseTransaction& transaction, const void* record,
                                                    TzkBaseIndexPath* path, int64_t refNr) {
  TzkErrorCode code = 0;
  int32_t failed = GetIndexEngineCount();
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    TzkKeyBufferSet& set = keySets_[static_cast<size_t>(i)];
    TzkBaseIndexEngine& engine = *engines_[static_cast<size_t>(i)];
    set.NewPresent = false;
    code = set.Engine->BuildKey(record, set.NewKey, false, refNr);
    if (code == 1) {
      code = 0;
      continue;
    }
    if (code == 0 && !engine.InsertKey(transaction, set.NewKey, path, refNr))
      code = engine.MakeKeyError(zkKeyOpInsert, set.NewKey, refNr);
    if (code != 0) {
      failed = i;
      break;
    }
    set.NewPresent = true;
  }
  if (code == 0) return 0;
  // Undo the keys of the earlier indexes, last first.
  for (int32_t j = failed - 1; j >= 0; --j) {
    TzkKeyBufferSet& set = keySets_[static_cast<size_t>(j)];
    if (!set.NewPresent) continue;
    if (!engines_[static_cast<size_t>(j)]->DeleteKey(transaction, set.NewKey, path, refNr)) {
      transaction.MarkCorrupted();
      break;
    }
  }
  return code;
}

// Unlike the insert, this does not undo: a failure leaves the keys of earlier indexes deleted, and
// so the transaction is marked corrupted. An index that leaves the record out has no key to
// delete.
TzkErrorCode TzkBaseIndicesEngine::DeleteRecordKeys(TzkBaseTransaction& transaction, const void* record,
                                                    TzkBaseIndexPath* path, int64_t refNr) {
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    TzkKeyBufferSet& set = keySets_[static_cast<size_t>(i)];
    TzkBaseIndexEngine& engine = *engines_[static_cast<size_t>(i)];
    TzkErrorCode code = set.Engine->BuildKey(record, set.OldKey, false, refNr);
    if (code == 1) continue;
    if (code == 0 && !engine.DeleteKey(transaction, set.OldKey, path, refNr))
      code = engine.MakeKeyError(zkKeyOpDelete, set.OldKey, refNr);
    if (code != 0) {
      transaction.MarkCorrupted();
      return code;
    }
  }
  return 0;
}

// ---- TzkSortedKeyDeletes -----------------------------------------------------------

TzkSortedKeyDeletes::TzkSortedKeyDeletes(TzkBaseIndicesEngine& indices, size_t bound)
    : indices_(indices), bound_(bound) {
  // One list per index, with its key length and one scratch key. The lists are matched to engines
  // by position, so the engine list must stay as it is until the last Flush; Add asserts that the
  // count has not changed.
  lists_.resize(static_cast<size_t>(indices.GetIndexEngineCount()));
  for (size_t i = 0; i < lists_.size(); ++i) {
    const TzkBaseKeyEngine& keys = indices.GetIndexEngine(static_cast<int32_t>(i))->KeyEngine();
    lists_[i].KeyLength = static_cast<size_t>(keys.GetKeyLength());
    lists_[i].Key = std::make_unique<TzkKeyBuffer>(keys);
  }
}

TzkSortedKeyDeletes::~TzkSortedKeyDeletes() = default;

// Gathers the record's keys for a later Flush rather than deleting them now. The index that `path`
// walks is the exception: its key is deleted here so that the path keeps up with the change. A
// failure part way leaves earlier indexes' keys gathered or deleted, hence the corrupted mark.
TzkErrorCode TzkSortedKeyDeletes::Add(TzkBaseTransaction& transaction, const void* record, TzkBaseIndexPath* path,
                                      int64_t refNr) {
  zkAssert(static_cast<size_t>(indices_.GetIndexEngineCount()) == lists_.size(), "index engines changed while gathering");
  for (size_t i = 0; i < lists_.size(); ++i) {
    TzkBaseIndexEngine& engine = *indices_.GetIndexEngine(static_cast<int32_t>(i));
    TList& list = lists_[i];
    void* key = list.Key->Get();
    TzkErrorCode code = engine.KeyEngine().BuildKey(record, key, false, refNr);
    if (code == 1) continue;
    // The walked index: at once, through the path.
    if (code == 0 && path && path->IndexEngine() == &engine && !engine.DeleteKey(transaction, key, path, refNr))
      code = engine.MakeKeyError(zkKeyOpDelete, key, refNr);
    if (code != 0) {
      transaction.MarkCorrupted();
      return code;
    }
    if (path && path->IndexEngine() == &engine) continue;
    // An entry is the key bytes followed by the RefNr in 8 bytes, packed without gaps. With a key
    // length of 20 the stride is 28, and the third entry starts at offset 56. Flush passes the
    // same stride to the entry list.
    const size_t at = list.Entries.size();
    list.Entries.resize(at + list.KeyLength + 8);
    std::memcpy(list.Entries.data() + at, key, list.KeyLength);
    zkStoreLEInt64(list.Entries.data() + at + list.KeyLength, refNr);
    bytes_ += list.KeyLength + 8;
  }
  return 0;
}

TzkSortedEntryList::TzkSortedEntryList(const std::vector<uint8_t>& entries, size_t stride, size_t keyLength,
                                       const TzkBaseKeyEngine& keys)
    : keyLength_(keyLength) {
  const size_t count = entries.size() / stride;
  order_.resize(count);
  // Sorting moves pointers, not entries. They point into the caller's vector, which must neither
  // grow nor be cleared while this list is in use.
  for (size_t i = 0; i < count; ++i) order_[i] = entries.data() + i * stride;
  // Key first, then RefNr, so equal keys of several records still come in a definite order.
  const auto before = [&](const uint8_t* a, const uint8_t* b) {
    const int c = keys.CompareKeys(a, b, 0, 0);
    if (c != 0) return c < 0;
    return zkLoadLEInt64(a + keyLength) < zkLoadLEInt64(b + keyLength);
  };
  // Entries gathered along the index's own order (the keys of the index a
  // range was collected in) are answered as they are: one comparison per
  // entry instead of a sort's.
  if (!std::is_sorted(order_.begin(), order_.end(), before)) std::sort(order_.begin(), order_.end(), before);
}

// Hands out a pointer into the gathered entries, not a copy. The RefNr is read from the 8 bytes
// behind the key, where Add stored it.
bool TzkSortedEntryList::Next(const uint8_t*& key, int64_t& refNr) {
  if (next_ == order_.size()) return false;
  key = order_[next_++];
  refNr = zkLoadLEInt64(key + keyLength_);
  return true;
}

// Sorts and deletes the gathered keys index by index. A missing key does not stop the work: the
// remaining keys and indexes are still processed, then the transaction is marked corrupted and the
// first index's error is returned. Afterwards the lists are empty and can gather again.
TzkErrorCode TzkSortedKeyDeletes::Flush(TzkBaseTransaction& transaction) {
  TzkErrorCode first = 0;
  for (size_t i = 0; i < lists_.size(); ++i) {
    TList& list = lists_[i];
    if (list.Entries.empty()) continue;
    TzkBaseIndexEngine& engine = *indices_.GetIndexEngine(static_cast<int32_t>(i));
    class TSource final : public TzkSortedEntryList {
     public:
      TSource(const TList& list, const TzkBaseIndexEngine& engine)
          : TzkSortedEntryList(list.Entries, list.KeyLength + 8, list.KeyLength, engine.KeyEngine()), engine_(engine) {}
      // Keeps the first missing entry of this index, in sorted order; later ones make no further
      // error.
      void Missing(const uint8_t* key, int64_t refNr) override {
        if (Code == 0) Code = engine_.MakeKeyError(zkKeyOpDelete, key, refNr);
      }
      TzkErrorCode Code = 0;

     private:
      const TzkBaseIndexEngine& engine_;
    } source(list, engine);
    static_cast<void>(engine.DeleteSorted(transaction, source));
    // Cleared after DeleteSorted has returned, because the source points into these bytes.
    list.Entries.clear();
    if (source.Code != 0 && first == 0) first = source.Code;
  }
  bytes_ = 0;
  if (first != 0) transaction.MarkCorrupted();
  return first;
}

// Changes the keys of a modified record index by index and touches just those indexes whose entry
// really differs. Three flags per index record what was done, and the undo below reads them. If an
// old key is not found, the index did not match the record beforehand, so the method marks the
// transaction corrupted and returns without an undo.
TzkErrorCode TzkBaseIndicesEngine::UpdateRecordKeys(TzkBaseTransaction& transaction, const void* oldRecord,
                                                    TzkBaseIndexPath* path, const void* newRecord, int64_t newRefNr,
                                                    int64_t oldRefNr) {
  TzkErrorCode code = 0;
  int32_t failed = -1;
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    TzkKeyBufferSet& set = keySets_[static_cast<size_t>(i)];
    TzkBaseIndexEngine& engine = *engines_[static_cast<size_t>(i)];
    // Cleared before any exit from this round, so an index that fails while building its keys is
    // seen as unchanged and the undo passes over it.
    set.OldPresent = set.NewPresent = set.Changed = false;
    // The key's fields untouched at the same place: the key stays (an
    // update by key of other columns builds no key).
    if (oldRefNr == newRefNr && set.Engine->SameKeyFields(oldRecord, newRecord)) continue;
    code = set.Engine->BuildKey(oldRecord, set.OldKey, false, oldRefNr);
    if (code == 0)
      set.OldPresent = true;
    else if (code != 1) {
      failed = i;
      break;
    }
    code = set.Engine->BuildKey(newRecord, set.NewKey, false, newRefNr);
    if (code == 0)
      set.NewPresent = true;
    else if (code != 1) {
      failed = i;
      break;
    }
    code = 0;
    // The entry changes if the record enters or leaves the index, if the keys differ, or if the
    // RefNr differs, since the entry carries it: the same key moving from RefNr 5 to 9 is still a
    // delete and an insert. When neither key is present the flag may be set, but there is nothing
    // to delete or insert.
    if (set.OldPresent != set.NewPresent)
      set.Changed = true;
    else if (set.OldPresent && set.Engine->CompareKeys(set.OldKey, set.NewKey, 0, 0) != 0)
      set.Changed = true;
    else
      set.Changed = oldRefNr != newRefNr;
    if (!set.Changed) continue;
    // The old entry goes before the new one comes. In a unique index the same key under a new
    // RefNr would otherwise be refused because of the record's own old entry.
    if (set.OldPresent && !engine.DeleteKey(transaction, set.OldKey, path, oldRefNr)) {
      code = engine.MakeKeyError(zkKeyOpModifyDelete, set.OldKey, oldRefNr);
      transaction.MarkCorrupted();
      return code;
    }
    if (set.NewPresent && !engine.InsertKey(transaction, set.NewKey, path, newRefNr)) {
      code = engine.MakeKeyError(zkKeyOpModifyInsert, set.NewKey, newRefNr);
      // Index i lost its old key and did not take the new one.
      set.NewPresent = false;
      failed = i;
      break;
    }
  }
  if (failed < 0) return 0;
  // Undo starts at the failing index itself, unlike in InsertRecordKeys, because that index may
  // have lost its old key. For a refused insert at index 2, index 2 just regains its old key,
  // while 1 and 0 first lose the new one. A failing step marks the transaction corrupted and ends
  // the undo; the caller gets the original error.
  for (int32_t j = failed; j >= 0; --j) {
    TzkKeyBufferSet& set = keySets_[static_cast<size_t>(j)];
    TzkBaseIndexEngine& engine = *engines_[static_cast<size_t>(j)];
    if (!set.Changed) continue;
    if (set.NewPresent && !engine.DeleteKey(transaction, set.NewKey, path, newRefNr)) {
      transaction.MarkCorrupted();
      break;
    }
    if (set.OldPresent && !engine.InsertKey(transaction, set.OldKey, path, oldRefNr)) {
      transaction.MarkCorrupted();
      break;
    }
  }
  return code;
}

// ---- Unit ---------------------------------------------------------------------------

void zksrIndexEngineBaseInit() {
  std::lock_guard<std::mutex> g(gIndexEngineBaseMutex);
  if (gIndexEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseIndicesEngine::StaticClassInfo(), &TzkBaseIndicesEngine::CheckDictionary);
}

void zksrIndexEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gIndexEngineBaseMutex);
  // A shutdown without a start does nothing, and with two starts the first shutdown just lowers
  // the count to 1. The last one unregisters the class before it frees the two registries.
  if (gIndexEngineBaseStarts == 0 || --gIndexEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseIndicesEngine::StaticClassInfo());
  TzkBaseIndicesEngine::RegistryVariable().Free();
  TzkBaseIndexEngine::RegistryVariable().Free();
}
