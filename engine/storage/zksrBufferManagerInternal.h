// Internal classes of the block cache (zksrBufferManager): the memory of one
// block image and the block objects that own it. Only the buffer manager's
// units include this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "zkllMemoryManager.h"
#include "zksrBufferManager.h"

inline constexpr uint32_t zkNoTempSlot = 0xFFFFFFFFu;

// The shared all-zero image (read-only) for blank and zero blocks.
const uint8_t* zkZeroImage() noexcept;

// Memory of one block image: mapped (state 2: addressable through `Data`)
// or stored in the manager's temporary storage (state 0: `Slot`).
class TzkCacheBlock {
 public:
  static constexpr uint8_t kInTempStorage = 0;
  static constexpr uint8_t kMapped = 2;

  // A new mapped image, contents undefined.
  TzkCacheBlock(TzkBufferManager& manager, uint8_t sizeIndex);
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

 private:
  void FreeMemory() noexcept;

  TzkBufferManager& manager_;
  uint8_t sizeIndex_;
  uint8_t state_ = kMapped;
  TzkBlockHandle handle_ = nullptr;
  uint8_t* data_ = nullptr;
  uint32_t slot_ = zkNoTempSlot;
};

// An object that owns a cache block and sits in the cache's lists.
class TzkBlockObject {
 public:
  enum : uint8_t { kNowhere = 0, kInList = 1, kInGhost = 2 };

  explicit TzkBlockObject(TzkBufferManager& manager) : manager_(manager) {}
  virtual ~TzkBlockObject();
  TzkBlockObject(const TzkBlockObject&) = delete;
  TzkBlockObject& operator=(const TzkBlockObject&) = delete;

  // 0 nothing released, 1 released, 2 released and stop scanning.
  virtual int TryRelease() = 0;

  TzkBufferManager& manager_;
  std::unique_ptr<TzkCacheBlock> cache_;
  // Links in one LRU list or ghost list of the manager.
  TzkBlockObject* prev_ = nullptr;
  TzkBlockObject* next_ = nullptr;
  uint8_t where_ = kNowhere;
  uint8_t level_ = 0;  // 0 no mapped memory, 2 mapped
  uint8_t list_ = 0;   // 0 recently used, 1 frequently used
  uint8_t pagesIndex_ = 0;
  uint32_t hits_[3] = {0, 0, 0};
  uint32_t demotions_[3] = {0, 0, 0};
};

// The committed image of one block of one file.
class TzkReadOnlyBlock final : public TzkBlockObject {
 public:
  TzkReadOnlyBlock(TzkBufferManager& manager, TzkBaseFile& file, uint32_t number)
      : TzkBlockObject(manager), file_(file), number_(number) {}
  ~TzkReadOnlyBlock() override;
  int TryRelease() override;

  TzkBaseFile& file_;
  const uint32_t number_;
  std::atomic<int32_t> pins_{0};
  std::atomic<bool> queued_{false};
  bool zero_ = false;  // created blank: no image, reads as zeros
  // The transaction changing the block and its links in that
  // transaction's block list.
  TzkBaseTransaction* transaction_ = nullptr;
  TzkReadOnlyBlock* txPrev_ = nullptr;
  TzkReadOnlyBlock* txNext_ = nullptr;
  std::unique_ptr<TzkModifiedBlock> newest_;
  // Snapshot images.
  int32_t snapshotCounter_ = 0;
  std::vector<std::unique_ptr<TzkBlockSnapShot>> snapshots_;
  std::vector<TzkBlockSnapShotLink*> snapshotLinks_;
};

// A transaction level's copy of a block.
class TzkModifiedBlock final : public TzkBlockObject {
 public:
  TzkModifiedBlock(TzkBufferManager& manager, TzkReadOnlyBlock& block, TzkBaseTransactionLevel* level)
      : TzkBlockObject(manager), block_(block), txLevel_(level) {}
  ~TzkModifiedBlock() override;
  int TryRelease() override;

  TzkReadOnlyBlock& block_;
  TzkBaseTransactionLevel* txLevel_;
  std::unique_ptr<TzkModifiedBlock> older_;
  bool blank_ = false;
  TzkModifiedBlock* levelPrev_ = nullptr;
  TzkModifiedBlock* levelNext_ = nullptr;
};

// An old committed image kept for snapshot transactions.
class TzkBlockSnapShot final : public TzkBlockObject {
 public:
  TzkBlockSnapShot(TzkBufferManager& manager, TzkReadOnlyBlock& block) : TzkBlockObject(manager), block_(block) {}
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
  TzkBaseTransaction* snapshot_ = nullptr;
  int32_t id_ = 0;
};

// An image kept for one snapshot transaction.
class TzkBlockSnapShotLink {
 public:
  TzkBlockSnapShot* image_ = nullptr;
  TzkReadOnlyBlock* block_ = nullptr;
  TzkBaseTransaction* snapshot_ = nullptr;
  int32_t id_ = 0;
};
