/*
 * Creates and checks record engines by the dictionary's engine name and supplies what the concrete
 * engines share: deleting all records, access to the file header, a hold on recently written
 * blocks, and limits for long walks. A change works through TzkHoldGuard, which returns the header
 * and one data block writable at the transaction's current level. When the hold is carried to
 * another level, Rearm only marks both stale, and their next use takes them for writing again or
 * lets them go. TzkHeldRead answers the holder's own reads from the same data block. Outside the
 * hold, operations pass one closed header access around through the atomic spareHeader_.
 */
#include "zksrRecordEngineBase.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gRecordEngineBaseMutex;
int gRecordEngineBaseStarts = 0;

TzkBlockAccess& AccessOfFile(TzkBlockAccessList accesses, int32_t fileNumber) {
  // The size is tested before the entry is read. A null entry is refused like a number out of
  // range, as the engine needs a real object to refer to.
  if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= accesses.size() || !accesses[fileNumber])
    throw EzkBaseRecordEngineException(zkErrInvalidDescriptorNumber,
                                       zkFormat("Invalid file number: %d", fileNumber));
  return *accesses[fileNumber];
}

}  // namespace

const TzkBaseRecordEngine::TClass& TzkBaseRecordEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseRecordEngine", &TzkBaseSubEngine::StaticClassInfo(),
                           TzkRecordEngineClassOps{nullptr, &TzkBaseRecordEngine::CheckDescriptor});
  return info;
}

TzkRegistryVariable<TzkRecordEngineClassOps>& TzkBaseRecordEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkRecordEngineClassOps> registry;
  return registry;
}

// The table must have a fields descriptor, as it is used without a test. A file number without an
// access throws from the initializer list, so no engine comes into being.
TzkBaseRecordEngine::TzkBaseRecordEngine(const TzkBaseTableDescriptor& table, const TzkBaseRecordDescriptor& descriptor,
                                         TzkBlockAccessList accesses)
    : TzkBaseSubEngine(descriptor.GetID()),
      access_(AccessOfFile(accesses, descriptor.GetFileNumber())),
      recordLength_(static_cast<uint32_t>(table.GetFieldsDescriptor()->GetRecordLength())) {}

std::unique_ptr<TzkBaseRecordEngine> TzkBaseRecordEngine::CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                              TzkBlockAccessList accesses,
                                                                              TzkBaseTransaction* transaction) {
  return CreateForDescriptor(table, table.GetRecordDescriptor(), accesses, transaction);
}

std::unique_ptr<TzkBaseRecordEngine> TzkBaseRecordEngine::CreateForDescriptor(
    const TzkBaseTableDescriptor& table, const TzkBaseRecordDescriptor* descriptor, TzkBlockAccessList accesses,
    TzkBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  const TClass* cls = FindEngineClass<TzkBaseRecordEngine>(descriptor->GetEngineName());
  if (!cls || !cls->Factory().Create)
    RaiseUnknownEngine<EzkBaseRecordEngineException>("Record", descriptor->GetEngineName());
  return cls->Factory().Create(table, *descriptor, transaction, accesses);
}

void TzkBaseRecordEngine::CheckDictionary(const TzkBaseTableDescriptor& table) {
  const TzkBaseRecordDescriptor* descriptor = table.GetRecordDescriptor();
  if (!descriptor) return;
  const TClass* cls = FindEngineClass<TzkBaseRecordEngine>(descriptor->GetEngineName());
  if (!cls) RaiseUnknownEngine<EzkBaseRecordEngineException>("Record", descriptor->GetEngineName());
  // Unlike the auto-increment check, this one receives the whole table, so a class can compare its
  // record descriptor with the table's other parts.
  if (cls->Factory().CheckDescriptor) cls->Factory().CheckDescriptor(table);
}

void TzkBaseRecordEngine::CheckDescriptor(const TzkBaseTableDescriptor& table) { (void)table; }

void TzkBaseRecordEngine::AfterRollback(TzkBaseTransaction& transaction) { (void)transaction; }

// The arguments are untouched, so after -1 the caller can still store the records another way.
int TzkBaseRecordEngine::OverwriteInOrder(TzkBaseTransaction&, int32_t, TzkRecordVisitor, void*) { return -1; }

bool TzkBaseRecordEngine::DeleteAll(TzkBaseTransaction& transaction) {
  // As many steps back as the table counts records: the step past the
  // first record (a walk of its block) is never made, and an empty table
  // is not walked at all.
  int32_t remaining = 0;
  GetRecordCount(&transaction, remaining);
  bool deleted = false;
  TzkWalkTimeout timeout;
  for (TzkRefNr start = 0; remaining > 0; --remaining) {
    TzkRefNr refNr = 0;
    // The start is the record deleted in the previous round, which PriorRefNr must accept. With
    // records A, B and C, start 0 finds C, C leads to B and B to A; the count is then 0 and the
    // loop ends.
    PriorRefNr(&transaction, refNr, nullptr, start);
    // Ends the walk early when fewer records are met than were counted.
    if (refNr == 0) break;
    timeout.Record();
    Delete(transaction, refNr);
    deleted = true;
    start = refNr;
  }
  return deleted;
}

bool TzkBaseRecordEngine::IsActive(const TzkBaseFilterEngine* filter) { return filter && filter->GetActive(); }

bool TzkBaseRecordEngine::Passes(const TzkBaseFilterEngine* filter, const void* record) {
  // Match is called only for a filter that is present and active.
  return !IsActive(filter) || filter->Match(record);
}

void TzkBaseRecordEngine::RaiseCorrupt(uint32_t block, std::string_view what) const {
  throw EzkBaseRecordEngineException(zkErrFileCorrupt, zkFormat("%s %s [%s, block %u]", zkGetErrorText(zkErrFileCorrupt),
                                                                std::string(what), FileName(), block));
}

TzkBaseRecordEngine::~TzkBaseRecordEngine() {
  // The hold is detached while the engine's members still exist. The spare access is owned through
  // a plain pointer, so it has to be deleted by hand; null is fine.
  hold_.Detach();
  delete spareHeader_.exchange(nullptr, std::memory_order_acquire);
}

// ---- Level hold ---------------------------------------------------------------------------------

void TzkBaseRecordEngine::TzkLevelHold::LetGo() noexcept {
  // The image address holds only while the block is pinned, so pin, pointer and number are cleared
  // together.
  dataPin_.Release();
  data_ = nullptr;
  dataNumber_ = 0;
  // The access object stays, closed, for the hold's next level.
  if (header_ && open_) header_->Close();
  open_ = false;
  headerStale_ = false;
  dataStale_ = false;
  headerPartial_ = false;
  // Turns readers away at their first look. Relaxed order is enough because a reader that still
  // sees the old owner checks again under the lock.
  owner_.store(nullptr, std::memory_order_relaxed);
}

void TzkBaseRecordEngine::TzkLevelHold::Register(TzkBaseTransaction& transaction) noexcept {
  // Repeated calls within a level return here, so callers need not track whether the hold is
  // registered.
  if (Holder()) return;
  TzkLevelHoldBase::Register(transaction);
  owner_.store(&transaction, std::memory_order_relaxed);
}

bool TzkBaseRecordEngine::TzkLevelHold::Rearm(TzkBaseTransaction& transaction) noexcept {
  (void)transaction;
  // Nothing is fetched here; only what is really held is marked. The partial flag is dropped
  // because a stale header is taken anew in any case.
  headerStale_ = open_;
  headerPartial_ = false;
  dataStale_ = data_ != nullptr;
  return true;
}

uint8_t* TzkBaseRecordEngine::TzkHoldGuard::RearmData() {
  // The pin keeps the block cached; its copy may be a new one now.
  return KeepDataImage(engine_.BlockAccess().ModifyCachedBlock(Hold().dataNumber_, transaction_), true);
}

uint8_t* TzkBaseRecordEngine::TzkHoldGuard::RearmDataRanges(TzkRangeFinder find, void* context) {
  bool whole = true;
  // The pin is passed along with the block number, and `whole` comes back false when only the
  // ranges found were taken.
  uint8_t* image =
      engine_.BlockAccess().ModifyCachedRanges(Hold().dataNumber_, transaction_, find, context, whole, &Hold().dataPin_);
  return KeepDataImage(image, whole);
}

uint8_t* TzkBaseRecordEngine::TzkHoldGuard::KeepDataImage(uint8_t* image, bool whole) noexcept {
  TzkLevelHold& hold = Hold();
  hold.dataStale_ = false;
  // Without an image the hold forgets the block, so the next Data() for that number returns
  // nullptr and the caller fetches it itself.
  if (!image) {
    hold.dataPin_.Release();
    hold.data_ = nullptr;
    hold.dataNumber_ = 0;
    return nullptr;
  }
  hold.data_ = image;
  // A partial image: the level's next change takes the block again.
  hold.dataStale_ = !whole;
  return image;
}

TzkBaseRecordEngine::TzkHoldGuard::TzkHoldGuard(TzkBaseRecordEngine& engine, TzkBaseTransaction& transaction)
    : TzkLevelHoldGuardBase(engine.hold_, transaction, engine.BlockAccess().File()), engine_(engine) {}

TzkBaseFileHeaderAccess& TzkBaseRecordEngine::TzkHoldGuard::Header() {
  TzkLevelHold& hold = Hold();
  if (hold.open_ && (hold.headerStale_ || hold.headerPartial_)) {
    // Carried from an earlier level (or taken for some ranges only): its
    // images taken for writing here, or the header read again.
    if (!hold.header_->Rearm(transaction_)) {
      hold.header_->Close();
      hold.open_ = false;
    }
    hold.headerStale_ = false;
    hold.headerPartial_ = false;
  }
  if (!hold.open_) {
    // The hold's own closed access is reused first; a hold that has none yet takes the engine's
    // spare or a new one.
    hold.header_ = hold.header_ ? engine_.BlockAccess().ReopenHeader(std::move(hold.header_), &transaction_, true)
                                : engine_.TakeHeader(&transaction_, true);
    hold.open_ = true;
    // Registration follows the successful open, so the transaction is not given a hold whose
    // header failed to open.
    Register();
  }
  return *hold.header_;
}

TzkBaseFileHeaderAccess& TzkBaseRecordEngine::TzkHoldGuard::HeaderForRanges(TzkRangeFinder find, void* context) {
  TzkLevelHold& hold = Hold();
  // Only a stale header is narrowed to the ranges. One already open at this level is returned as
  // it is, and one that is closed, or could not be rearmed, is opened whole by Header().
  if (hold.open_ && hold.headerStale_) {
    bool whole = true;
    if (hold.header_->RearmRanges(transaction_, find, context, whole)) {
      hold.headerPartial_ = !whole;
    } else {
      hold.header_->Close();
      hold.open_ = false;
      hold.headerPartial_ = false;
    }
    hold.headerStale_ = false;
  }
  // Partial: the level's ranges are this call's.
  return hold.open_ ? *hold.header_ : Header();
}

void TzkBaseRecordEngine::TzkHoldGuard::KeepData(TzkBlockRelease&& pin, uint8_t* image, uint32_t number) noexcept {
  TzkLevelHold& hold = Hold();
  hold.dataPin_ = std::move(pin);
  hold.data_ = image;
  hold.dataNumber_ = number;
  // The new image was taken at the current level, so a mark left by the block it replaces must not
  // apply to it.
  hold.dataStale_ = false;
}

TzkBaseRecordEngine::TzkHeldRead::TzkHeldRead(TzkBaseRecordEngine& engine, TzkBaseTransaction* transaction,
                                              uint32_t number) noexcept {
  TzkLevelHold& hold = engine.hold_;
  // Only the holder's reads can be answered: a look without the flag is
  // enough to let every other reader pass without touching it.
  if (!transaction || hold.owner_.load(std::memory_order_relaxed) != transaction || !hold.TryLock()) return;
  // Set only once the lock is taken, because the destructor unlocks whenever this pointer is set.
  hold_ = &hold;
  // The first look was made without the lock, so ownership is tested again. A stale image is
  // refused too, since it has not been taken at the current level; the reader then fetches the
  // block.
  if (hold.HeldFor(*transaction) && hold.data_ && !hold.dataStale_ && hold.dataNumber_ == number &&
      !engine.BlockAccess().File().HasFailed())
    data_ = hold.data_;
}

std::unique_ptr<TzkBaseFileHeaderAccess> TzkBaseRecordEngine::TakeHeader(TzkBaseTransaction* transaction,
                                                                        bool forWrite) const {
  // The exchange empties the slot in one step, so two threads can never receive the same access. A
  // null result means that the slot was empty, and ReopenHeader gets no access to reuse.
  std::unique_ptr<TzkBaseFileHeaderAccess> spare(spareHeader_.exchange(nullptr, std::memory_order_acquire));
  return access_.ReopenHeader(std::move(spare), transaction, forWrite);
}

void TzkBaseRecordEngine::ReturnHeader(std::unique_ptr<TzkBaseFileHeaderAccess> header) const noexcept {
  if (!header) return;
  // Closed before it is published, since another thread may take it from the slot at once.
  header->Close();
  TzkBaseFileHeaderAccess* expected = nullptr;
  // Stores the access only into an empty slot, which then owns it, so the unique_ptr lets go. If
  // another thread filled the slot first, the pointer keeps this access and destroys it on return.
  // The release order pairs with the acquire in TakeHeader.
  if (spareHeader_.compare_exchange_strong(expected, header.get(), std::memory_order_release,
                                           std::memory_order_relaxed))
    static_cast<void>(header.release());
}

void TzkBaseRecordEngine::RaiseRef(TzkErrorCode code, const char* format, TzkRefNr refNr) const {
  throw EzkBaseRecordEngineException(code, zkFormat(format, FileName(), static_cast<int64_t>(refNr)));
}

void TzkBaseRecordEngine::TzkBlockWalkGuard::Step(uint32_t block) {
  // Short walks never open the header. In a file of 200 blocks, step 65 passes the first limit of
  // 64 and raises it to 200, and step 201 reports a loop. In a file of 10 blocks a loop is noticed
  // at step 65.
  if (++steps_ <= limit_) return;
  if (!exact_) {
    exact_ = true;
    TzkHeldHeader header(engine_, transaction_, false);
    // At least 1, so that a zero or negative count does not turn into a useless limit, such as a
    // huge one after the cast.
    limit_ = static_cast<uint32_t>(std::max<int32_t>(header->BlockCount(), 1));
    if (steps_ <= limit_) return;
  }
  engine_.RaiseCorrupt(block, "The data block list loops");
}

void TzkWalkTimeout::Record() {
  // Checks at records 2, 1002, 2002 and so on, so a walk that ends at its first record pays
  // nothing.
  if (++records_ % 1000 == 2) zkCheckTimeout();
}

void TzkWalkTimeout::Block() {
  // The first block passes unchecked; a walk within one block relies on Record() alone.
  if (!firstBlock_) zkCheckTimeout();
  firstBlock_ = false;
}

void zksrRecordEngineBaseInit() {
  std::lock_guard<std::mutex> g(gRecordEngineBaseMutex);
  // The count rises on every call, but only the call that finds 0 registers the family.
  if (gRecordEngineBaseStarts++ > 0) return;
  TzkBaseSubEngine::RegisterBaseClass(TzkBaseRecordEngine::StaticClassInfo(), &TzkBaseRecordEngine::CheckDictionary);
}

void zksrRecordEngineBaseShutdown() noexcept {
  std::lock_guard<std::mutex> g(gRecordEngineBaseMutex);
  // Unbalanced calls stop at 0. With three starts, the first two shutdowns only lower the count
  // and the third unregisters.
  if (gRecordEngineBaseStarts == 0 || --gRecordEngineBaseStarts > 0) return;
  TzkBaseSubEngine::UnregisterBaseClass(TzkBaseRecordEngine::StaticClassInfo());
  TzkBaseRecordEngine::RegistryVariable().Free();
}
