#include "zksrBlockCache.h"

#include <algorithm>
#include <cstring>

#include "zkllClock.h"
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
  targets_[0] = mapped * 128;
  targets_[1] = mapped * 128;
}

void TzkBlockCache::SetTempStoreSize(int64_t size) {
  TzkPadlockGuard g(padlock_);
  // Images in the old storage come back into memory first; they would be
  // lost with it.
  while (!inTempStorage_.empty()) {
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

void TzkBlockCache::Unlist(TzkBlockObject& o) noexcept {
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


void TzkBlockCache::Touch(TzkBlockObject& o, bool hit) {
  const uint8_t newLevel = (o.memory_ && o.memory_->State() == TzkCacheBlock::kMapped) ? 2 : 0;
  // An object found in memory before moves to the frequently used list.
  const uint8_t newList = (newLevel == 2 && o.hits_[2] > 0) ? 1 : 0;
  const uint8_t oldLevel = o.where_ == TzkBlockObject::kInList ? o.level_ : 0;
  const uint8_t oldList = o.list_;
  if (o.where_ == TzkBlockObject::kInList && oldLevel == newLevel && oldList == newList &&
      lists_[newList].Tail == &o)
    return;
  if (o.where_ == TzkBlockObject::kInList || (o.where_ == TzkBlockObject::kInGhost && newLevel == 2)) Unlist(o);
  if (hit) {
    if (newLevel > oldLevel) {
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
  if (newLevel < oldLevel && o.hits_[oldLevel] > 0 && o.where_ == TzkBlockObject::kNowhere) {
    o.pagesIndex_ = o.memory_ ? o.memory_->SizeIndex() : o.pagesIndex_;
    AppendTo(ghosts_[0].Head, ghosts_[0].Tail, o);
    o.where_ = TzkBlockObject::kInGhost;
    trackedPages_[0] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
  }
  if (newLevel == 2) {
    o.pagesIndex_ = o.memory_->SizeIndex();
    AppendTo(lists_[newList].Head, lists_[newList].Tail, o);
    o.where_ = TzkBlockObject::kInList;
    usedPages_[newList] += static_cast<int32_t>(zkPagesOf(o.pagesIndex_));
  }
  o.level_ = newLevel;
  o.list_ = newList;
}

bool TzkBlockCache::OverBudget() const noexcept {
  return static_cast<int64_t>(usedPages_[0]) + usedPages_[1] > static_cast<int64_t>(targets_[0]) + targets_[1];
}

void TzkBlockCache::TrimGhosts() noexcept {
  // Ghosts are of the recently-used kind; they are kept while they fit in
  // the frequently-used target.
  while (trackedPages_[0] > targets_[1] && ghosts_[0].Head) {
    TzkBlockObject* o = ghosts_[0].Head;
    Unlist(*o);
    o->hits_[2] = 0;
    o->GhostDropped();
  }
}

void TzkBlockCache::EvictLevel(bool force) {
  const uint64_t now = zkTickCount64();
  if (!force && lastScan_ != 0 && now - lastScan_ < 1000) return;
  if (!OverBudget()) return;
  const uint64_t start = now;
  lastScan_ = start == 0 ? 1 : start;
  for (;;) {
    bool released = false;
    for (int list = 0; list < 2; ++list) {
      TzkBlockObject* o = lists_[list].Head;
      while (o && usedPages_[list] > targets_[list]) {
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
          if (!force && zkTickCount64() - start > 150) return;
          if (!OverBudget()) return;
          o = next;
        } else if (r == 2) {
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

void TzkBlockCache::Balance(bool force) {
  TzkPadlockGuard g(padlock_);
  EvictLevel(force);
  TrimGhosts();
}

void TzkBlockCache::FreeMemory(TzkBlockObject& o) noexcept {
  if (!o.memory_) return;
  const bool inList = o.where_ == TzkBlockObject::kInList;
  const uint8_t oldList = o.list_;
  const uint32_t oldHits = o.hits_[2];
  Unlist(o);
  o.memory_.reset();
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

int TzkBlockCache::Demote(TzkBlockObject& o) {
  if (!o.memory_ || o.memory_->State() != TzkCacheBlock::kMapped) return 0;
  if (!o.memory_->PushOut()) return 0;
  Touch(o, true);
  return 1;
}


// ---- Temporary storage of images ------------------------------------------------------

bool TzkBlockCache::StoreImage(TzkCacheBlock& block, const uint8_t* data, uint8_t sizeIndex, uint32_t& slot) {
  if (!tempStorage_->IsAvailable(sizeIndex)) return false;
  inTempStorage_.reserve(inTempStorage_.size() + 1);
  slot = tempStorage_->Store(data, sizeIndex);
  inTempStorage_.insert(&block);
  return true;
}

void TzkBlockCache::LoadImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex, uint8_t* data) {
  tempStorage_->ReadAndFree(slot, sizeIndex, data);
  inTempStorage_.erase(&block);
}

void TzkBlockCache::ReadImage(uint32_t slot, uint8_t sizeIndex, uint8_t* data) {
  tempStorage_->Read(slot, sizeIndex, data);
}

void TzkBlockCache::FreeImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex) noexcept {
  inTempStorage_.erase(&block);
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

TzkCacheBlock::TzkCacheBlock(TzkBlockCache& cache, uint8_t sizeIndex) : cache_(cache), sizeIndex_(sizeIndex) {
  handle_ = zkBlockHandleAlloc(sizeIndex);
  data_ = static_cast<uint8_t*>(zkBlockHandleLock(handle_));
}

TzkCacheBlock::~TzkCacheBlock() { FreeMemory(); }

void TzkCacheBlock::FreeMemory() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ == kMapped) {
    if (handle_) {
      zkBlockHandleUnlock(handle_, data_);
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
  return data_;
}

bool TzkCacheBlock::PushOut() ZK_NO_THREAD_SAFETY_ANALYSIS {
  if (state_ != kMapped) return true;
  if (!cache_.StoreImage(*this, data_, sizeIndex_, slot_)) return false;
  zkBlockHandleUnlock(handle_, data_);
  zkBlockHandleFree(handle_);
  handle_ = nullptr;
  data_ = nullptr;
  state_ = kInTempStorage;
  return true;
}

void TzkCacheBlock::CopyFrom(TzkCacheBlock& other) ZK_NO_THREAD_SAFETY_ANALYSIS {
  zkAssert(state_ == kMapped && other.sizeIndex_ == sizeIndex_, "Invalid cache block copy");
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
