// Internal classes of the buffer manager's units: the memory of one block
// image (`TzkCacheBlock`) and the block objects that own it and sit in the
// cache's lists: the committed image of a block (`TzkReadOnlyBlock`), a
// transaction level's copy (`TzkModifiedBlock`), an old image kept for
// snapshot transactions (`TzkBlockSnapShot`), and the snapshot links. Only
// the buffer manager's units include this header.
//
// What guards them. Every field below is under the padlock of the manager
// that owns the object, except the atomic pin count, queued flag and
// use count. Under the padlock's shared side (the fetch of a cached,
// unchanged committed image or of the fetching transaction's own newest
// copy) fields are only read, and only those three change. The
// fields carry no ZK_GUARDED_BY: the analysis names locks by expression and
// cannot see that `block.manager_`'s padlock is the padlock the manager's
// own function holds. For the same reason the methods that the cache calls
// on these objects (TryRelease, GhostDropped) and the image moves of
// TzkCacheBlock are exempt from the analysis; they run only inside manager
// functions that hold the padlock (checked there).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "zkllMemoryManager.h"
#include "zksrBufferManagerCore.h"

class TzkBaseFile;
class TzkBaseTransaction;
class TzkReadView;
class TzkBaseTransactionLevel;
class TzkLevelUndo;

inline constexpr uint32_t zkNoTempSlot = 0xFFFFFFFFu;

// The shared all-zero image (read-only) for blank and zero blocks.
const uint8_t* zkZeroImage() noexcept;

// Memory of one block image: mapped (state 2: addressable through `Data`)
// or stored in the cache's temporary storage (state 0: `Slot`).
class TzkCacheBlock {
 public:
  static constexpr uint8_t kInTempStorage = 0;
  static constexpr uint8_t kMapped = 2;

  // A new mapped image, contents undefined.
  TzkCacheBlock(TzkBlockCache& cache, uint8_t sizeIndex);
  // An image stored in the temporary storage's `slot`, which the block
  // takes over (TakeSlot gave it away before).
  TzkCacheBlock(TzkBlockCache& cache, uint8_t sizeIndex, uint32_t slot);
  ~TzkCacheBlock();
  TzkCacheBlock(const TzkCacheBlock&) = delete;
  TzkCacheBlock& operator=(const TzkCacheBlock&) = delete;

  uint8_t SizeIndex() const noexcept { return sizeIndex_; }
  uint8_t State() const noexcept { return state_; }
  uint32_t Size() const noexcept { return zkBlockSizeOf(sizeIndex_); }
  // The address of the image, bringing it back from the temporary storage
  // first.
  uint8_t* Map();
  // The address of a mapped image (state 2 required).
  uint8_t* Data() const noexcept { return data_; }
  // Moves the image to the temporary storage; false when the storage does
  // not accept its size.
  bool PushOut();
  // Copies another image (mapped or stored) into this mapped one.
  void CopyFrom(TzkCacheBlock& other);
  // Copies this image (mapped or stored, which stays stored) to `out`.
  void CopyTo(uint8_t* out);
  // A stored image's slot, handed to the caller: the block forgets it (it
  // frees nothing when destroyed) and leaves the list of stored blocks.
  uint32_t Slot() const noexcept { return slot_; }
  uint32_t TakeSlot() noexcept;
  // A mapped image nothing refers to any more, kept aside for the next new
  // image of its size instead of freed (the manager's spare): its memory
  // stays allocated but leaves the budget's count and, under the address
  // sanitizer, is poisoned until Revive maps it again (contents undefined,
  // marks cleared).
  void Suspend() noexcept;
  void Revive() noexcept;

  // What the header format found in this image, so that fetches of the
  // unchanged image skip the work: the owner id a fetch's header check last
  // accepted, and the image's BlockOwnerID; kNoMark when unknown. Set by
  // fetches (TzkBufferManager::CheckFetched) of committed images and of a
  // transaction's newest copy read while unpinned. Invariant: the bytes of
  // an image change only by a read into a new cache block, by CopyFrom
  // (which clears the marks), or through a copy's image handed out
  // writable (which clears them at the hand-out; the writer keeps the block
  // pinned while it writes); an image handed from a committed block to a
  // copy has its marks cleared when it is handed over.
  static constexpr int32_t kNoMark = INT32_MIN;
  int32_t checkedOwner_ = kNoMark;
  int32_t ownerId_ = kNoMark;
  void ClearMarks() noexcept {
    checkedOwner_ = kNoMark;
    ownerId_ = kNoMark;
  }

 private:
  void FreeMemory() noexcept;

  // What a fetch of a cached image reads (the marks above, the address,
  // the state) comes first, within the object's first 18 bytes: one cache
  // line for most placements of the object.
  uint8_t* data_ = nullptr;
  uint8_t state_ = kMapped;
  uint8_t sizeIndex_;
  bool suspended_ = false;
  uint32_t slot_ = zkNoTempSlot;
  TzkBlockCache& cache_;
  TzkBlockHandle handle_ = nullptr;

 public:
  // Links in the cache's list of images in the temporary storage.
  TzkCacheBlock* storedPrev_ = nullptr;
  TzkCacheBlock* storedNext_ = nullptr;
};

// An object that owns a cache block and sits in the cache's lists.
class TzkBlockObject {
 public:
  enum : uint8_t { kNowhere = 0, kInList = 1, kInGhost = 2 };

  explicit TzkBlockObject(TzkBufferManager& manager, TzkBlockCache& cache) : manager_(manager), cache_(cache) {}
  virtual ~TzkBlockObject();
  TzkBlockObject(const TzkBlockObject&) = delete;
  TzkBlockObject& operator=(const TzkBlockObject&) = delete;

  // Eviction asks the object to give up its memory: 0 nothing released,
  // 1 released, 2 released and stop scanning.
  virtual int TryRelease() = 0;
  // The cache forgot the object's ghost entry (it left memory long ago).
  virtual void GhostDropped() noexcept {}

  TzkBufferManager& manager_;
  TzkBlockCache& cache_;
  // Links in one LRU list or ghost list of the cache.
  TzkBlockObject* prev_ = nullptr;
  TzkBlockObject* next_ = nullptr;
  uint8_t where_ = kNowhere;
  uint8_t level_ = 0;  // 0 no mapped memory, 2 mapped
  uint8_t list_ = 0;   // 0 recently used, 1 frequently used
  uint8_t pagesIndex_ = 0;
  // Uses while in memory since the object last entered the lists from
  // nowhere (kept while a ghost; 0 again when the ghost is forgotten).
  uint32_t hits_ = 0;
  // Uses by fetches under the padlock's shared side, which may not move
  // the object in its list (TzkBufferManager::FetchCached), up to
  // kMaxReferences; eviction counts them as hits: an unforced scan that
  // meets the object takes one away and moves it to the newest end instead
  // of releasing it (a chance per use), under the padlock. An image read
  // by every statement (an index's root) thus outlives many passes of a
  // scan's images through the list, each of which came once or twice.
  static constexpr uint8_t kMaxReferences = 15;
  // The last fields, next to the committed block's pin count and changing
  // transaction (TzkReadOnlyBlock): a fetch of a cached image reads these
  // four, 28 bytes together, and nothing else of the object.
  std::atomic<uint8_t> references_{0};
  std::unique_ptr<TzkCacheBlock> memory_;  // the image, nullptr when none
};

// A committed image that a commit replaced while a reader may still be
// reading it (see TzkReadOnlyBlock::retired_), and the one retired before.
struct TzkRetiredImage {
  std::unique_ptr<TzkCacheBlock> image;
  std::unique_ptr<TzkRetiredImage> older;
};

// The committed image of one block of one file.
class TzkReadOnlyBlock final : public TzkBlockObject {
 public:
  TzkReadOnlyBlock(TzkBufferManager& manager, TzkBlockCache& cache, TzkBaseFile& file, uint32_t number)
      : TzkBlockObject(manager, cache), file_(file), number_(number) {}
  ~TzkReadOnlyBlock() override;
  int TryRelease() override;
  void GhostDropped() noexcept override;

  // The transaction changing the block (its links in that transaction's
  // block list below). First, with the pin count: see the base's last
  // fields.
  TzkBaseTransaction* transaction_ = nullptr;
  std::atomic<int32_t> pins_{0};
  // Of those pins, the ones parked between reads (TzkBlockRelease::Park).
  std::atomic<int32_t> holds_{0};
  std::unique_ptr<TzkModifiedBlock> newest_;
  TzkBaseFile& file_;
  const uint32_t number_;
  std::atomic<bool> queued_{false};
  bool zero_ = false;  // created blank: no image, reads as zeros
  TzkReadOnlyBlock* txPrev_ = nullptr;
  TzkReadOnlyBlock* txNext_ = nullptr;
  // Committed images a commit replaced while they were pinned, newest
  // first. A pin lets its holder read the image it was handed without the
  // padlock, so the bytes of a pinned committed image never change: a
  // commit gives the block a new image and keeps the old one here, out of
  // the cache's lists and budget, until no pin but the write-out queue's
  // is left but parked holds (FreeRetiredImages, under the padlock: no
  // fetch adds a pin then, so a "no reader" answer stays true while it is
  // held). A parked hold reads its image again only under the view
  // generation it read it under, which every commit of the block raises.
  std::unique_ptr<TzkRetiredImage> retired_;
  // Whether a pin other than the write-out queue's and the parked holds may
  // hold one of the block's images; called after the commit raised the
  // file's view generation. The pins first: an unqueue clears the flag, and
  // a hold let go unparks, before the pin drops, so a pin count read first
  // never pairs with a smaller count of the others to hide a reader. The
  // holds are read by a read-modify-write, which reads the newest count:
  // either a holder's unpark comes before it (and its pin counts as a
  // reader's), or after it, and then the holder's read of the generation
  // sees the raise (see TzkBlockRelease::Park).
  bool MayBeRead() noexcept {
    const int32_t pins = pins_.load(std::memory_order_acquire);
    const int32_t others = queued_.load(std::memory_order_acquire) ? 1 : 0;
    return pins > others && pins > others + holds_.fetch_add(0, std::memory_order_acq_rel);
  }
  void FreeRetiredImages() noexcept {
    if (retired_ && !MayBeRead()) retired_.reset();
  }
  // Snapshot images.
  int32_t snapshotCounter_ = 0;
  std::vector<std::unique_ptr<TzkBlockSnapShot>> snapshots_;
  std::vector<TzkBlockSnapShotLink*> snapshotLinks_;
};

// A transaction level's copy of a block.
class TzkModifiedBlock final : public TzkBlockObject {
 public:
  TzkModifiedBlock(TzkBufferManager& manager, TzkBlockCache& cache, TzkReadOnlyBlock& block,
                   TzkBaseTransactionLevel* level)
      : TzkBlockObject(manager, cache), block_(block), txLevel_(level) {}
  ~TzkModifiedBlock() override;
  int TryRelease() override;

  TzkReadOnlyBlock& block_;
  TzkBaseTransactionLevel* txLevel_;
  std::unique_ptr<TzkModifiedBlock> older_;
  bool blank_ = false;
  // A new block's copy that eviction wrote to its own place in the table
  // file (past the committed block count, so no committed reader sees it):
  // while `memory_` is empty and the copy is not blank, its image is read
  // from the table. Set only on an outermost-level copy with no older copy.
  bool inTable_ = false;
  bool ImageInTable() const noexcept { return inTable_ && !memory_ && !blank_; }
  TzkModifiedBlock* levelPrev_ = nullptr;
  TzkModifiedBlock* levelNext_ = nullptr;
  // The before images newer levels keep of this copy, newest first (see
  // TzkLevelUndo); nullptr when no newer level changed it in place.
  TzkLevelUndo* undo_ = nullptr;
  // Entries of newer levels' range logs that name this copy (see
  // TzkLoggedRange). While any remain the copy keeps its objects and its
  // image stays out of the table (a rollback writes the ranges back into
  // it), and a copy freed with entries left has them cleared first.
  uint32_t logged_ = 0;
  // The newest level that logged ranges of this copy (its serial, see
  // TzkBaseTransactionLevel::Serial) and what that level logged of it: the
  // limits of TzkLevelUndo count per copy and level (a level that passes
  // them takes a whole image and writes the block freely from then on).
  uint64_t logSerial_ = 0;
  uint32_t logCount_ = 0;
  uint32_t logBytes_ = 0;
};

// A nested level's before image of a copy that an enclosing level owns.
// A level that changes a block whose newest copy belongs to an older level
// changes that copy in place instead of copying it again, and keeps what
// it needs to give the older level its image back: the byte ranges it
// writes, in its range log (TzkLoggedRange: the usual case of a statement's
// level, a few dozen bytes of the blocks an insert fills), or the whole
// image, here: the bytes (none when the copy had no image), the blank and
// in-table flags. A level takes a whole image of a copy at most once; it
// logs no ranges of a copy it keeps a whole image of, so every entry of a
// copy in a level's log is older than the level's whole image of it. A
// rollback of the level therefore writes the whole images back first,
// then the log newest entry first. A commit into the parent hands on the
// log first: an entry is dropped when the parent owns its copy or keeps a
// whole image of it, and appended to the parent's log otherwise; then each
// whole image is dropped in the same cases and moved to the parent
// otherwise. Whole images are taken once per copy and level (the copy's
// stack holds one entry per level, newest on top) and are not part of the
// cache's budget: a level keeps at most kMaxBytes of images and log and
// makes real copies (which eviction may move out of memory) beyond that.
class TzkLevelUndo {
 public:
  static constexpr uint32_t kMaxBytes = 1u << 20;
  // Limits of what one level logs of one copy: past them the level takes
  // the block the usual way (a copy of its own).
  static constexpr uint32_t kMaxRanges = 8;
  static constexpr uint32_t kMaxPartialBytes = 1024;

  TzkModifiedBlock* copy_ = nullptr;
  TzkBaseTransactionLevel* level_ = nullptr;
  TzkLevelUndo* older_ = nullptr;  // the copy's next older image
  std::unique_ptr<uint8_t[]> image_;
  uint32_t size_ = 0;
  bool blank_ = false;
  bool inTable_ = false;
};

// An old committed image kept for snapshot transactions.
class TzkBlockSnapShot final : public TzkBlockObject {
 public:
  TzkBlockSnapShot(TzkBufferManager& manager, TzkBlockCache& cache, TzkReadOnlyBlock& block)
      : TzkBlockObject(manager, cache), block_(block) {}
  int TryRelease() override;

  TzkReadOnlyBlock& block_;
  int32_t refs_ = 0;
};

// A snapshot transaction's view of a file: the file's counter after the
// link was made and the committed block count at that moment.
class TzkFileSnapShotLink {
 public:
  TzkBaseFile* file_ = nullptr;
  int32_t counter_ = 0;
  int32_t committedCount_ = 0;
  TzkReadView* snapshot_ = nullptr;
  int32_t id_ = 0;
};

// An image kept for one snapshot transaction.
class TzkBlockSnapShotLink {
 public:
  TzkBlockSnapShot* image_ = nullptr;
  TzkReadOnlyBlock* block_ = nullptr;
  TzkReadView* snapshot_ = nullptr;
  int32_t id_ = 0;
};

// ---- Helpers shared by the units ------------------------------------------------

namespace zkbm {

// Intrusive doubly linked lists (transactions' blocks and files, levels'
// copies): `prev` / `next` give the link fields of an item.
template <class T, class PrevF, class NextF>
void ListAppend(T*& head, T*& tail, T* item, PrevF prev, NextF next) noexcept {
  prev(item) = tail;
  next(item) = nullptr;
  if (tail)
    next(tail) = item;
  else
    head = item;
  tail = item;
}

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

inline TzkReadOnlyBlock*& TxPrev(TzkReadOnlyBlock* b) noexcept { return b->txPrev_; }
inline TzkReadOnlyBlock*& TxNext(TzkReadOnlyBlock* b) noexcept { return b->txNext_; }
inline TzkModifiedBlock*& LvPrev(TzkModifiedBlock* m) noexcept { return m->levelPrev_; }
inline TzkModifiedBlock*& LvNext(TzkModifiedBlock* m) noexcept { return m->levelNext_; }

// Bit sets of snapshot ids (trailing zero bytes trimmed).
inline bool TestBit(const std::vector<uint8_t>& bits, int32_t id) noexcept {
  const size_t byte = static_cast<size_t>(id) >> 3;
  return byte < bits.size() && (bits[byte] >> (id & 7)) & 1;
}

inline void SetBit(std::vector<uint8_t>& bits, int32_t id) {
  const size_t byte = static_cast<size_t>(id) >> 3;
  if (byte >= bits.size()) bits.resize(byte + 1, 0);
  bits[byte] = static_cast<uint8_t>(bits[byte] | (1u << (id & 7)));
}

inline void ClearBit(std::vector<uint8_t>& bits, int32_t id) noexcept {
  const size_t byte = static_cast<size_t>(id) >> 3;
  if (byte < bits.size()) bits[byte] = static_cast<uint8_t>(bits[byte] & ~(1u << (id & 7)));
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
}

}  // namespace zkbm
