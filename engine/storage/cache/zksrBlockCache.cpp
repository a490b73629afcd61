#include "zksrBlockCache.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zkllFormat.h"
#include "zksrBlockObjects.h"
#include "zksrHostMemory.h"

namespace {

uint32_t SaturatingInc(uint32_t v) noexcept { return v == 0xFFFFFFFFu ? v : v + 1; }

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

const uint8_t* zkZeroImage() noexcept {
  alignas(4096) static const uint8_t zeros[65536] = {};
  return zeros;
}

// ---- Release ------------------------------------------------------------------------

TzkBlockRelease& TzkBlockRelease::operator=(TzkBlockRelease&& other) noexcept {
  if (this != &other) {
    Release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void TzkBlockRelease::Release() noexcept {
  if (TzkReadOnlyBlock* b = block_) {
    block_ = nullptr;
    b->pins_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void TzkBlockRelease::ShareFrom(const TzkBlockRelease& other) noexcept {
  if (this == &other) return;
  Release();
  if (TzkReadOnlyBlock* b = other.block_) {
    b->pins_.fetch_add(1, std::memory_order_acq_rel);
    block_ = b;
  }
}

void TzkBlockRelease::Park() noexcept {
  if (block_) block_->holds_.fetch_add(1, std::memory_order_acq_rel);
}

void TzkBlockRelease::Unpark() noexcept {
  if (block_) block_->holds_.fetch_sub(1, std::memory_order_acq_rel);
}

void TzkReleaseList::ReleaseAll() noexcept {
  for (TzkBlockRelease& r : items_) r.Release();
  items_.clear();
}

// ---- Budget and temporary storage -----------------------------------------------------

TzkBlockCache::TzkBlockCache(std::string tempFolder)
    : tempFolder_(std::move(tempFolder)), tempStorage_(std::make_unique<TzkNullTempStorage>()) {
  SetMaxRAM(kDefaultMaxRAM);
}

void TzkBlockCache::SetMaxRAM(int32_t megabytes) {
  TzkPadlockGuard g(padlock_);
  int32_t mb = std::min(std::max(megabytes, 0), kMaxRAMLimit);
  const TzkHostMemory host = zkQueryHostMemory();
  if (host.Valid) {
    const int64_t physicalMb = static_cast<int64_t>(host.TotalPhysical / 1048576);
    mb = static_cast<int32_t>(std::min<int64_t>(mb, (physicalMb * 8) / 10));
  }
  maxRAM_.store(mb, std::memory_order_relaxed);
  const int32_t mapped = std::min(mb, kMaxRAMLimit);
  budget_ = mapped * 256;
  if (policy_ == TzkCachePolicy::Lru) {
    targets_[0] = budget_;
    targets_[1] = 0;
  } else {
    targets_[0] = mapped * 128;
    targets_[1] = budget_ - targets_[0];
  }
}

void TzkBlockCache::SetTempStoreSize(int64_t size) {
  TzkPadlockGuard g(padlock_);
  // A commit between its phases journals copies by their slots in the
  // current storage: replacing it now would free them under the commit.
  if (commitsInFlight_ > 0) {
    pendingTempStoreSize_ = size;
    return;
  }
  pendingTempStoreSize_ = -1;
  ReplaceTempStorage(size);
}

void TzkBlockCache::EndCommitInFlight() noexcept {
  if (--commitsInFlight_ > 0 || pendingTempStoreSize_ < 0) return;
  try {
    ReplaceTempStorage(pendingTempStoreSize_);
    pendingTempStoreSize_ = -1;
  } catch (...) {
  }
}

void TzkBlockCache::ReplaceTempStorage(int64_t size) {
  // Images in the old storage come back into memory first; they would be
  // lost with it.
  RestoreForgottenImages();
  while (firstStored_) firstStored_->Map();
  tempStorage_.reset();
  tempStorage_ = std::make_unique<TzkNullTempStorage>();
  if (size > 0) {
    std::unique_ptr<TzkBaseTempStorage> storage = zkCreateRegisteredTempStorage(tempFolder_);
    if (storage) tempStorage_ = std::move(storage);
  }
}

int64_t TzkBlockCache::GetAvailableMemory() {
  const TzkHostMemory host = zkQueryHostMemory();
  if (!host.Valid) return 0;
  int64_t unused2 = 0;
  {
    TzkPadlockGuard g(padlock_);
    unused2 = (static_cast<int64_t>(targets_[0]) + targets_[1] - usedPages_[0] - usedPages_[1]) * 4096;
  }
  const int64_t virt = static_cast<int64_t>(std::min<uint64_t>(host.AvailableVirtual, INT64_MAX / 2)) - unused2 -
                       268435456;
  const int64_t phys = static_cast<int64_t>(std::min<uint64_t>(host.AvailablePhysical, INT64_MAX / 2)) - unused2 -
                       33554432;
  return std::min(std::max<int64_t>(virt, 0), std::max<int64_t>(phys, 0));
}

void TzkBlockCache::CountMapped(int64_t pages) noexcept {
  const int64_t now = mappedPages_.fetch_add(pages, std::memory_order_relaxed) + pages;
  int64_t peak = peakMappedPages_.load(std::memory_order_relaxed);
  while (now > peak && !peakMappedPages_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

uint32_t TzkBlockCache::CommitBatchBytes() const noexcept {
  const int64_t budgetBytes = static_cast<int64_t>(MaxRAM()) << 20;
  return static_cast<uint32_t>(std::clamp<int64_t>(budgetBytes / 16, int64_t{64} << 10, int64_t{1} << 20));
}

int32_t TzkBlockCache::UsedPages(int list) {
  TzkPadlockGuard g(padlock_);
  return usedPages_[list & 1];
}

int32_t TzkBlockCache::TargetPages(int list) {
  TzkPadlockGuard g(padlock_);
  return targets_[list & 1];
}

int32_t TzkBlockCache::TrackedPages(int list) {
  TzkPadlockGuard g(padlock_);
  return trackedPages_[list & 1];
}

// ---- Cache lists ----------------------------------------------------------------------

void TzkBlockCache::SetPolicy(TzkCachePolicy policy) {
  TzkPadlockGuard g(padlock_);
  policy_ = policy;
  if (policy == TzkCachePolicy::Lru) {
    targets_[0] = budget_;
    targets_[1] = 0;
  } else {
    targets_[0] = budget_ / 2;
    targets_[1] = budget_ - targets_[0];
  }
}

int64_t TzkBlockCache::MissCount() {
  TzkPadlockGuard g(padlock_);
  return statMisses_[0] + statMisses_[1];
}

void TzkBlockCache::Unlist(TzkBlockObject& o) noexcept {
  if (o.where_ == TzkBlockObject::kNowhere) return;
  const uint32_t pages = zkPagesOf(o.pagesIndex_);
  TzkLruList& l = o.where_ == TzkBlockObject::kInList ? lists_[o.list_] : ghosts_[o.list_];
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
    trackedPages_[o.list_] -= static_cast<int32_t>(pages);
  o.where_ = TzkBlockObject::kNowhere;
}

void TzkBlockCache::AddGhost(TzkBlockObject& o, uint8_t list) noexcept {
  if (policy_ == TzkCachePolicy::Lru) return;
  o.list_ = list;
  AppendTo(ghosts_[list].Head, ghosts_[list].Tail, o);
  o.where_ = TzkBlockObject::kInGhost;
  trackedPages_[list] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
}

void TzkBlockCache::Adapt(uint8_t ghostList, uint32_t pages) noexcept {
  // A ghost hit says the list it left was too short: its target grows by
  // the object's pages, more when the other ghost list is the larger one.
  const int64_t mine = std::max<int64_t>(trackedPages_[ghostList], 1);
  const int64_t other = trackedPages_[ghostList ^ 1];
  const int64_t step = static_cast<int64_t>(pages) * std::max<int64_t>(1, other / mine);
  int64_t p = targets_[0];
  p = ghostList == 0 ? std::min<int64_t>(budget_, p + step) : std::max<int64_t>(0, p - step);
  targets_[0] = static_cast<int32_t>(p);
  targets_[1] = budget_ - targets_[0];
}

void TzkBlockCache::Touch(TzkBlockObject& o, bool hit, bool scanned) {
  const bool mapped = o.memory_ && o.memory_->State() == TzkCacheBlock::kMapped;
  if (!mapped) {
    // The image left memory (pushed to the temporary storage) or has none.
    if (o.where_ == TzkBlockObject::kInList) {
      const uint8_t list = o.list_;
      Unlist(o);
      if (hit) statEvictions_[list]++;
      AddGhost(o, list);
    }
    o.level_ = 0;
    return;
  }
  if (o.where_ == TzkBlockObject::kInList) {
    // Used again while in memory: the frequently-used list (adaptive).
    uint8_t newList = o.list_;
    if (hit) {
      o.hits_ = SaturatingInc(o.hits_);
      statHits_[o.list_]++;
      if (policy_ == TzkCachePolicy::Adaptive) newList = 1;
    }
    if (newList == o.list_ && lists_[newList].Tail == &o) return;
    Unlist(o);
    o.list_ = newList;
  } else {
    // Entering memory: from a remembered ghost to the frequently-used list
    // (and the targets follow the hit), otherwise, or read by a scan, to
    // the recently-used one.
    uint8_t newList = 0;
    if (o.where_ == TzkBlockObject::kInGhost) {
      const uint8_t ghostList = o.list_;
      Unlist(o);
      if (scanned) {
        newList = 0;
      } else if (hit) {
        Adapt(ghostList, zkPagesOf(o.pagesIndex_));
        newList = 1;
      } else {
        newList = ghostList;
      }
    } else if (!hit && o.hits_ > 0 && policy_ == TzkCachePolicy::Adaptive) {
      newList = o.list_;  // an image moved between objects keeps its place
    }
    if (hit) statMisses_[newList]++;
    o.list_ = newList;
    o.references_.store(0, std::memory_order_relaxed);
    o.pagesIndex_ = o.memory_->SizeIndex();
  }
  AppendTo(lists_[o.list_].Head, lists_[o.list_].Tail, o);
  o.where_ = TzkBlockObject::kInList;
  usedPages_[o.list_] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
  o.level_ = 2;
}

bool TzkBlockCache::OverBudget() const noexcept {
  return static_cast<int64_t>(usedPages_[0]) + usedPages_[1] > static_cast<int64_t>(budget_);
}

void TzkBlockCache::DropOldestGhost(int list) noexcept {
  TzkBlockObject* o = ghosts_[list].Head;
  Unlist(*o);
  o->hits_ = 0;
  o->GhostDropped();  // may free the object
}

void TzkBlockCache::TrimGhosts() noexcept {
  // The recently-used list with its ghosts stays within the budget; all
  // lists and ghosts together within twice the budget.
  while (ghosts_[0].Head && static_cast<int64_t>(usedPages_[0]) + trackedPages_[0] > budget_) DropOldestGhost(0);
  for (;;) {
    const int64_t all = static_cast<int64_t>(usedPages_[0]) + usedPages_[1] + trackedPages_[0] + trackedPages_[1];
    if (all <= 2 * static_cast<int64_t>(budget_)) break;
    if (ghosts_[1].Head)
      DropOldestGhost(1);
    else if (ghosts_[0].Head)
      DropOldestGhost(0);
    else
      break;
  }
}

int TzkBlockCache::ScanList(int list, bool force, bool toTarget) {
  // Unforced: at most kSkipLimit objects that cannot be released are looked
  // at; each moves to the newest end, so the next scan meets others first.
  // Forced: the whole list, in order, once.
  constexpr int kSkipLimit = 32;
  // Unforced: at most kChanceLimit used objects are kept (below) per call;
  // past that the oldest goes whatever its count, so that an eviction's
  // work stays bounded when every image was used since it last moved.
  constexpr int kChanceLimit = 32;
  int skipped = 0;
  int chances = 0;
  int result = 0;
  TzkBlockObject* o = lists_[list].Head;
  while (o && OverBudget() && (!toTarget || usedPages_[list] > targets_[list])) {
    TzkBlockObject* next = o->next_;
    // Used by fetches under the padlock's shared side since it last moved:
    // counted as a hit they could not record, and kept (an unforced scan
    // takes one use away, moves the object to the newest end and starts
    // again at the head; an object is passed over as often as it was used,
    // up to kMaxReferences). A forced scan, or one past its chances, clears
    // the count. No shared holder runs beside the padlock: plain loads and
    // stores.
    if (const uint8_t references = o->references_.load(std::memory_order_relaxed); references > 0) {
      if (!force && chances++ < kChanceLimit) {
        o->references_.store(static_cast<uint8_t>(references - 1), std::memory_order_relaxed);
        Touch(*o, true);
        o = lists_[list].Head;
        continue;
      }
      o->references_.store(0, std::memory_order_relaxed);
    }
    int r = 0;
    try {
      r = o->TryRelease();
    } catch (...) {
      r = 0;  // the image stays where it was (a temporary storage failure)
    }
    if (r == 2) return 2;
    if (r == 1) {
      result = 1;
    } else if (!force) {
      if (++skipped >= kSkipLimit) break;
      if (o->where_ == TzkBlockObject::kInList && o->list_ == list && lists_[list].Tail != o) {
        Unlist(*o);
        AppendTo(lists_[list].Head, lists_[list].Tail, *o);
        o->where_ = TzkBlockObject::kInList;
        usedPages_[list] += static_cast<int32_t>(zkPagesOf(o->pagesIndex_));
      }
    }
    // A release may have freed objects after `o` (a dropped ghost, an
    // early commit); an unforced scan starts again at the head.
    o = force ? next : lists_[list].Head;
  }
  return result;
}

void TzkBlockCache::EvictLevel(bool force) {
  if (!OverBudget()) return;
  struct TzkScanning {
    int32_t& depth;
    explicit TzkScanning(int32_t& d) : depth(d) { ++depth; }
    ~TzkScanning() { --depth; }
  } scanning(evicting_);
  for (;;) {
    // The list above its target first, then (for the budget) the other.
    const int first = usedPages_[0] > targets_[0] ? 0 : 1;
    int r = ScanList(first, force, true);
    if (r == 2) return;
    bool released = r == 1;
    if (OverBudget()) {
      r = ScanList(first ^ 1, force, false);
      if (r == 2) return;
      released = released || r == 1;
    }
    if (OverBudget()) {
      r = ScanList(first, force, false);
      if (r == 2) return;
      released = released || r == 1;
    }
    if (!released || !OverBudget() || !force) return;
  }
}

void TzkBlockCache::Balance(bool force) {
  TzkPadlockGuard g(padlock_);
  EvictLevel(force);
  TrimGhosts();
}

bool TzkBlockCache::FreeMemory(TzkBlockObject& o, std::unique_ptr<TzkCacheBlock>* keep) noexcept {
  if (!o.memory_) return o.where_ == TzkBlockObject::kInGhost;
  const bool inList = o.where_ == TzkBlockObject::kInList;
  const uint8_t oldList = o.list_;
  Unlist(o);
  if (keep)
    *keep = std::move(o.memory_);
  else
    o.memory_.reset();
  o.level_ = 0;
  if (!inList) return false;
  statEvictions_[oldList]++;
  AddGhost(o, oldList);
  return o.where_ == TzkBlockObject::kInGhost;
}

int TzkBlockCache::Demote(TzkBlockObject& o) {
  if (!o.memory_ || o.memory_->State() != TzkCacheBlock::kMapped) return 0;
  if (!o.memory_->PushOut()) return 0;
  Touch(o, true);
  return 1;
}


// ---- Temporary storage of images ------------------------------------------------------

bool TzkBlockCache::StoreImage(TzkCacheBlock& block, const uint8_t* data, uint8_t sizeIndex, uint32_t& slot) {
  if (!tempStorage_->IsAvailable(sizeIndex)) return false;
  slot = tempStorage_->Store(data, sizeIndex);
  LinkStored(block);
  return true;
}

void TzkBlockCache::LinkStored(TzkCacheBlock& block) noexcept {
  block.storedPrev_ = nullptr;
  block.storedNext_ = firstStored_;
  if (firstStored_) firstStored_->storedPrev_ = &block;
  firstStored_ = &block;
}

void TzkBlockCache::UnlinkStored(TzkCacheBlock& block) noexcept {
  if (block.storedPrev_)
    block.storedPrev_->storedNext_ = block.storedNext_;
  else if (firstStored_ == &block)
    firstStored_ = block.storedNext_;
  else
    return;  // not linked
  if (block.storedNext_) block.storedNext_->storedPrev_ = block.storedPrev_;
  block.storedPrev_ = block.storedNext_ = nullptr;
}

void TzkBlockCache::LoadImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex, uint8_t* data) {
  tempStorage_->ReadAndFree(slot, sizeIndex, data);
  UnlinkStored(block);
}

void TzkBlockCache::ReadImage(uint32_t slot, uint8_t sizeIndex, uint8_t* data) {
  tempStorage_->Read(slot, sizeIndex, data);
}

void TzkBlockCache::FreeSlot(uint32_t slot, uint8_t sizeIndex) noexcept {
  try {
    tempStorage_->Free(slot, sizeIndex);
  } catch (...) {
    // The slot is lost to this run; the storage vanishes with the process.
  }
}

void TzkBlockCache::FreeImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex) noexcept {
  UnlinkStored(block);
  try {
    tempStorage_->Free(slot, sizeIndex);
  } catch (...) {
    // The slot is lost to this run; the storage vanishes with the process.
  }
}

// ---- Cache blocks ---------------------------------------------------------------------
//
// Their moves run inside manager functions that hold the padlock; the
// analysis cannot tie `cache_` to that manager (zksrBlockObjects.h).

TzkCacheBlock::TzkCacheBlock(TzkBlockCache& cache, uint8_t sizeIndex) : sizeIndex_(sizeIndex), cache_(cache) {
  handle_ = zkBlockHandleAlloc(sizeIndex);
  data_ = static_cast<uint8_t*>(zkBlockHandleLock(handle_));
  cache_.CountMapped(zkPagesOf(sizeIndex_));
}

TzkCacheBlock::TzkCacheBlock(TzkBlockCache& cache, uint8_t sizeIndex, uint32_t slot) ZK_NO_THREAD_SAFETY_ANALYSIS
    : state_(kInTempStorage),
      sizeIndex_(sizeIndex),
      slot_(slot),
      cache_(cache) {
  cache_.LinkStored(*this);
}

TzkCacheBlock::~TzkCacheBlock() { FreeMemory(); }

uint32_t TzkCacheBlock::TakeSlot() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssertReport(state_ == kInTempStorage && slot_ != zkNoTempSlot, "Only a stored image has a slot to hand over");
  cache_.UnlinkStored(*this);
  return std::exchange(slot_, zkNoTempSlot);
}

void TzkCacheBlock::Suspend() noexcept {
  zkAssertReport(state_ == kMapped && handle_ && !suspended_, "Only a mapped image is kept aside");
  zkBlockHandleUnlock(handle_, data_);
  cache_.CountMapped(-static_cast<int64_t>(zkPagesOf(sizeIndex_)));
  suspended_ = true;
}

void TzkCacheBlock::Revive() noexcept {
  zkAssertReport(suspended_, "Only an image kept aside is revived");
  data_ = static_cast<uint8_t*>(zkBlockHandleLock(handle_));
  cache_.CountMapped(zkPagesOf(sizeIndex_));
  suspended_ = false;
  ClearMarks();
}

void TzkCacheBlock::FreeMemory() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ == kMapped) {
    if (handle_) {
      // A suspended image is unlocked and out of the count already (and
      // its cache may be gone: the manager's spare outlives it).
      if (!suspended_) {
        zkBlockHandleUnlock(handle_, data_);
        cache_.CountMapped(-static_cast<int64_t>(zkPagesOf(sizeIndex_)));
      }
      zkBlockHandleFree(handle_);
    }
    handle_ = nullptr;
    data_ = nullptr;
  } else if (slot_ != zkNoTempSlot) {
    cache_.FreeImage(*this, slot_, sizeIndex_);
    slot_ = zkNoTempSlot;
  }
}

uint8_t* TzkCacheBlock::Map() ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ == kMapped) return data_;
  TzkBlockHandle handle = zkBlockHandleAlloc(sizeIndex_);
  uint8_t* data = static_cast<uint8_t*>(zkBlockHandleLock(handle));
  try {
    cache_.LoadImage(*this, slot_, sizeIndex_, data);
  } catch (...) {
    zkBlockHandleUnlock(handle, data);
    zkBlockHandleFree(handle);
    throw;
  }
  slot_ = zkNoTempSlot;
  handle_ = handle;
  data_ = data;
  state_ = kMapped;
  cache_.CountMapped(zkPagesOf(sizeIndex_));
  return data_;
}

bool TzkCacheBlock::PushOut() ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ != kMapped) return true;
  if (!cache_.StoreImage(*this, data_, sizeIndex_, slot_)) return false;
  zkBlockHandleUnlock(handle_, data_);
  zkBlockHandleFree(handle_);
  cache_.CountMapped(-static_cast<int64_t>(zkPagesOf(sizeIndex_)));
  handle_ = nullptr;
  data_ = nullptr;
  state_ = kInTempStorage;
  return true;
}

void TzkCacheBlock::CopyTo(uint8_t* out) ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ == kMapped)
    std::memcpy(out, data_, Size());
  else
    cache_.ReadImage(slot_, sizeIndex_, out);
}

void TzkCacheBlock::CopyFrom(TzkCacheBlock& other) ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssert(state_ == kMapped && other.sizeIndex_ == sizeIndex_, "Invalid cache block copy");
  ClearMarks();  // new bytes: the header checks of the old ones no longer hold
  if (other.state_ == kMapped)
    std::memcpy(data_, other.data_, Size());
  else
    cache_.ReadImage(other.slot_, sizeIndex_, data_);
}

// ---- Statistics -----------------------------------------------------------------------

namespace {

std::string PagePair(int64_t recent, int64_t frequent) {
  return zkFormatGrouped((recent + frequent) * 4) + " ( " + zkFormatGrouped(recent * 4) + " / " +
         zkFormatGrouped(frequent * 4) + " ) kbyte";
}

}  // namespace

void TzkBlockCache::ListCacheStatistics(TStringList& list) {
  list.Add(PagePair(targets_[0], targets_[1]));
  list.Add(PagePair(usedPages_[0], usedPages_[1]));
  list.Add(PagePair(trackedPages_[0], trackedPages_[1]));
  list.Add(zkFormatGrouped(statMisses_[0]));
  list.Add(zkFormatGrouped(statMisses_[1]));
  list.Add(zkFormatGrouped(statHits_[0]));
  list.Add(zkFormatGrouped(statHits_[1]));
  list.Add(zkFormatGrouped(statEvictions_[0]));
  list.Add(zkFormatGrouped(statEvictions_[1]));
}
