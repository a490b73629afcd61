// The block cache: the memory budget (MaxRAM), the two LRU lists of mapped
// images (recently / frequently used) with a ghost list per list of images
// that left memory, eviction, the temporary storage that takes images
// pushed out of memory, and the release of pinned images.
//
// Policy (adaptive). A block image that enters memory for the first time
// joins the recently-used list; an image used again while in memory, or
// brought back while its ghost is still remembered, joins the
// frequently-used list. The recently-used target p moves both ways: a hit
// on a ghost of the recently-used list raises p (that list was too short),
// a hit on a ghost of the frequently-used list lowers it; the step is the
// object's pages times the ratio of the other ghost list's size to this
// one's (at least one step). The frequently-used target is the budget
// minus p. Eviction takes the oldest image of the list that is above its
// target, and of the other list when that one holds nothing it can
// release. Ghosts are forgotten oldest first once the recently-used list
// and its ghosts exceed the budget, or all lists and ghosts exceed twice
// the budget. An image a scan in file order read (the manager tells,
// TzkBufferManager::LoadCommitted) joins the recently-used list even from
// its ghost and moves no target: a scan between one and two budgets long
// meets the ghosts of its previous pass, which say nothing about use.
// Uses recorded on the padlock's shared side are counted on the object
// (up to 15) and each keeps it once through an eviction scan. The plain
// LRU policy (one list, no ghosts) stays selectable for measurements
// (`SetPolicy`).
//
// Budget. Every access that brings an image into memory is followed by an
// eviction down to the budget (block reads, reads of a transaction's own
// copies, new copies). A scan that is not forced examines a bounded number
// of images it cannot release (pinned, queued for writing, or refused by
// the temporary storage) and moves those to the newest end of their list,
// so the next scan starts with others; no clock is consulted.
//
// Blocks. A table file is a sequence of blocks of 4096 << size index bytes
// (index 0..4). Bytes 0..3 of every block hold its signature, 4..7 its own
// number, 8..15 the number of the last transaction that changed it; the
// header format owns the rest of that layout.
//
// What it guards. `padlock_` is the buffer manager's padlock (the cache is
// the private base of TzkBufferManager, which guards its own block,
// transaction and snapshot state with the same padlock). Every list, page
// count, target, statistic and the temporary storage are under it. Pin
// counts of block objects are atomic and change without it
// (TzkBlockRelease). Images handed to callers stay pinned until released;
// a pinned image is never moved, freed or overwritten by eviction.
//
// Lock order: file write mutexes -> padlock. Eviction runs under the padlock
// and may commit a restructure transaction early; that path only tries the
// write mutexes, so it never waits against the order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllThreadAnnotations.h"
#include "zkllTypes.h"
#include "zksrTemporaryStorageBase.h"

class TzkBufferManager;
class TzkBlockObject;
class TzkCacheBlock;
class TzkReadOnlyBlock;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBufferManagerException, EzkBaseException);

// ---- Block sizes ------------------------------------------------------------

inline constexpr int zkMaxSizeIndex = 4;
inline constexpr uint32_t zkBlockSizeOf(uint8_t sizeIndex) noexcept { return 4096u << sizeIndex; }
inline constexpr uint32_t zkPagesOf(uint8_t sizeIndex) noexcept { return 1u << sizeIndex; }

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
  // Pins the block `other` holds once more (after releasing this one's),
  // without the padlock: `other`'s pin keeps the block object alive and
  // its image in place, so a count above 0 only grows here. Nothing is
  // pinned when `other` holds nothing.
  void ShareFrom(const TzkBlockRelease& other) noexcept;
  // A pin kept between reads by a holder that reads its committed image
  // again only while the file's view generation is the one it read the
  // image under (a commit of the block raises it): a commit then need not
  // keep the image's bytes for it (TzkReadOnlyBlock::retired_). Park after
  // the last read; Unpark before reading the generation again, and before
  // the pin is released. Both are read-modify-writes of the block's count
  // of parked pins, as a commit's read of it is (after its raise): an
  // unpark after that read reads the count it left, and with it sees the
  // raise.
  void Park() noexcept;
  void Unpark() noexcept;

 private:
  friend class TzkBufferManager;  // pins (TzkBufferManager::Pin)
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

// ---- Cache ------------------------------------------------------------------

class TzkBlockCache {
 public:
  static constexpr int32_t kDefaultMaxRAM = 10;
  static constexpr int32_t kMaxRAMLimit = 1536;

  explicit TzkBlockCache(std::string tempFolder);
  TzkBlockCache(const TzkBlockCache&) = delete;
  TzkBlockCache& operator=(const TzkBlockCache&) = delete;

  // ---- Budget and temporary storage ----
  // The budget in megabytes, capped at 1536 and at 80% of the host's
  // physical memory.
  void SetMaxRAM(int32_t megabytes) ZK_EXCLUDES(padlock_);
  int32_t MaxRAM() const noexcept { return maxRAM_.load(std::memory_order_relaxed); }
  // Replaces the temporary storage; images stored in the old one are
  // brought back into memory first. While an outer commit is between its
  // phases (it holds slots of the storage it collected under the padlock
  // and reads them outside it) the replacement is deferred: the last such
  // commit to end performs it (EndCommitInFlight).
  void SetTempStoreSize(int64_t size) ZK_EXCLUDES(padlock_);
  const std::string& TempFolder() const noexcept { return tempFolder_; }
  int64_t GetAvailableMemory() ZK_EXCLUDES(padlock_);
  // Evicts down to the budget (`force`: scans every list whole) and trims
  // the ghost lists.
  void Balance(bool force) ZK_EXCLUDES(padlock_);

  enum class TzkCachePolicy : uint8_t { Adaptive, Lru };
  // The replacement policy (Adaptive by default; Lru for comparisons). Set
  // before the first block is cached.
  void SetPolicy(TzkCachePolicy policy) ZK_EXCLUDES(padlock_);
  // Misses (images read or brought back) of both lists together.
  int64_t MissCount() ZK_EXCLUDES(padlock_);

  // Pages of block images in memory (mapped cache blocks, listed or not)
  // and the most there were since ResetPeakMappedPages; read without the
  // padlock.
  int64_t MappedPages() const noexcept { return mappedPages_.load(std::memory_order_relaxed); }
  int64_t PeakMappedPages() const noexcept { return peakMappedPages_.load(std::memory_order_relaxed); }
  void ResetPeakMappedPages() noexcept { peakMappedPages_.store(MappedPages(), std::memory_order_relaxed); }
  // The bytes an outer commit moves per batch (journal records, table
  // write-out): a sixteenth of the budget, at least 64 KiB, at most 1 MiB
  // (256 blocks of 4 KiB in one write are as fast as more).
  uint32_t CommitBatchBytes() const noexcept;
  // Called by TzkCacheBlock as images enter and leave memory.
  void CountMapped(int64_t pages) noexcept;

  // ---- Diagnostics (tests) ----
  int32_t UsedPages(int list) ZK_EXCLUDES(padlock_);
  int32_t TargetPages(int list) ZK_EXCLUDES(padlock_);
  int32_t TrackedPages(int list) ZK_EXCLUDES(padlock_);
  TzkPadlock& Padlock() noexcept ZK_RETURN_CAPABILITY(padlock_) { return padlock_; }
  // Read without the padlock: only while no other thread uses the cache.
  TzkBaseTempStorage& TempStorage() noexcept ZK_NO_THREAD_SAFETY_ANALYSIS { return *tempStorage_; }

  // ---- The lists (block objects and the manager) ----
  // Moves an object to the newest end of its list (mapped images) or to
  // the ghost list (images that left memory); `hit` counts the access.
  // `scanned`: an image a scan in file order read, which enters the
  // recently-used list even from a ghost, and moves no target.
  void Touch(TzkBlockObject& object, bool hit, bool scanned = false) ZK_REQUIRES(padlock_);
  void Unlist(TzkBlockObject& object) noexcept ZK_REQUIRES(padlock_);
  // Frees an object's image (it stays an object without image), or hands
  // it to `keep` when given (the caller owns it from there: nothing else
  // refers to it). Returns true when the object stays remembered as a
  // ghost.
  bool FreeMemory(TzkBlockObject& object, std::unique_ptr<TzkCacheBlock>* keep = nullptr) noexcept
      ZK_REQUIRES(padlock_);
  // Pushes an object's image to the temporary storage; 0 when it cannot.
  int Demote(TzkBlockObject& object) ZK_REQUIRES(padlock_);
  void EvictLevel(bool force) ZK_REQUIRES(padlock_);
  // After an access: evicts (not forced) when over budget, trims ghosts.
  void KeepWithinBudget() ZK_REQUIRES(padlock_) {
    if (OverBudget()) EvictLevel(false);
    TrimGhosts();
  }
  // Whether an eviction scan or an early commit is running: a write-out
  // inside it does not start another scan.
  bool Evicting() const noexcept ZK_REQUIRES(padlock_) { return evicting_ > 0; }
  void SuspendEviction() noexcept ZK_REQUIRES(padlock_) { ++evicting_; }
  void ResumeEviction() noexcept ZK_REQUIRES(padlock_) { --evicting_; }
  void TrimGhosts() noexcept ZK_REQUIRES(padlock_);
  bool OverBudget() const noexcept ZK_REQUIRES_SHARED(padlock_);
  void CountEviction(uint8_t list) noexcept ZK_REQUIRES(padlock_) { statEvictions_[list & 1]++; }
  // The first nine statistics (targets, used, tracked, misses, hits,
  // evictions).
  void ListCacheStatistics(TStringList& list) ZK_REQUIRES(padlock_);
  int64_t TempBytesInUse() ZK_REQUIRES(padlock_) { return tempStorage_->BytesInUse(); }

  // ---- Temporary storage of cache blocks ----
  // Stores an image; false when the storage does not take its size.
  bool StoreImage(TzkCacheBlock& block, const uint8_t* data, uint8_t sizeIndex, uint32_t& slot)
      ZK_REQUIRES(padlock_);
  // Reads a stored image back and frees its slot.
  void LoadImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex, uint8_t* data) ZK_REQUIRES(padlock_);
  // Copies a stored image, which stays stored.
  void ReadImage(uint32_t slot, uint8_t sizeIndex, uint8_t* data) ZK_REQUIRES(padlock_);
  void FreeImage(TzkCacheBlock& block, uint32_t slot, uint8_t sizeIndex) noexcept ZK_REQUIRES(padlock_);
  // The list of cache blocks whose image is stored.
  void LinkStored(TzkCacheBlock& block) noexcept ZK_REQUIRES(padlock_);
  void UnlinkStored(TzkCacheBlock& block) noexcept ZK_REQUIRES(padlock_);
  // Frees a slot no cache block holds (see TzkCacheBlock::TakeSlot).
  void FreeSlot(uint32_t slot, uint8_t sizeIndex) noexcept ZK_REQUIRES(padlock_);

 protected:
  ~TzkBlockCache() = default;
  // Before the temporary storage is replaced: images whose slots are held
  // outside cache blocks get cache blocks again (the manager's bookkeeping
  // of forgotten copies), so that they come back into memory with the rest.
  virtual void RestoreForgottenImages() ZK_REQUIRES(padlock_) {}
  // An outer commit starts / ends its phases; the end performs a deferred
  // replacement of the temporary storage once no commit is in flight. A
  // replacement that fails there stays deferred (the next end or the next
  // SetTempStoreSize tries again): the commit's outcome is already settled.
  void BeginCommitInFlight() noexcept ZK_REQUIRES(padlock_) { ++commitsInFlight_; }
  void EndCommitInFlight() noexcept ZK_REQUIRES(padlock_);

  // Its shared side serves the fetch of a cached, unchanged committed
  // image (TzkBufferManager::FetchCached); everything else takes it whole.
  TzkPadlock padlock_{false, TzkPadlock::TzkReaders::Shared};

 private:
  // LRU lists of mapped images: [0] recently used, [1] frequently used;
  // ghosts of the images that left each list. Head is the oldest.
  struct TzkLruList {
    TzkBlockObject* Head = nullptr;
    TzkBlockObject* Tail = nullptr;
  };

  std::atomic<int32_t> maxRAM_{kDefaultMaxRAM};
  std::atomic<int64_t> mappedPages_{0};
  std::atomic<int64_t> peakMappedPages_{0};
  int32_t evicting_ ZK_GUARDED_BY(padlock_) = 0;
  const std::string tempFolder_;
  std::unique_ptr<TzkBaseTempStorage> tempStorage_ ZK_GUARDED_BY(padlock_);
  int32_t commitsInFlight_ ZK_GUARDED_BY(padlock_) = 0;
  // The size of a replacement deferred past the commits in flight; -1: none.
  int64_t pendingTempStoreSize_ ZK_GUARDED_BY(padlock_) = -1;
  void ReplaceTempStorage(int64_t size) ZK_REQUIRES(padlock_);
  // Cache blocks whose image is in the temporary storage: an intrusive
  // list through the blocks (no allocation per stored image).
  TzkCacheBlock* firstStored_ ZK_GUARDED_BY(padlock_) = nullptr;
  TzkLruList lists_[2] ZK_GUARDED_BY(padlock_);
  TzkLruList ghosts_[2] ZK_GUARDED_BY(padlock_);
  int32_t usedPages_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
  int32_t trackedPages_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
  int32_t targets_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
  // The budget in pages (both targets together).
  int32_t budget_ ZK_GUARDED_BY(padlock_) = 0;
  TzkCachePolicy policy_ ZK_GUARDED_BY(padlock_) = TzkCachePolicy::Adaptive;

  // Scans from the oldest object of `list`; returns 1 when something was
  // released, 2 when a release asked to stop, 0 otherwise.
  int ScanList(int list, bool force, bool toTarget) ZK_REQUIRES(padlock_);
  void AddGhost(TzkBlockObject& object, uint8_t list) noexcept ZK_REQUIRES(padlock_);
  void DropOldestGhost(int list) noexcept ZK_REQUIRES(padlock_);
  void Adapt(uint8_t ghostList, uint32_t pages) noexcept ZK_REQUIRES(padlock_);
  int64_t statMisses_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
  int64_t statHits_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
  int64_t statEvictions_[2] ZK_GUARDED_BY(padlock_) = {0, 0};
};
