// Heaps: items of variable size (up to a block's worth) in heap data blocks
// ("ZKHD") of one file, found through item references.
//
// A heap delegates the layout inside a data block to its block heap
// (zksrBlockHeapEngineBase) and what is particular to its user (the variable
// record engine, the segmented BLOB engine) to a header handler: the user's
// own per-block header bytes, what happens when a data block is made or
// given back, and where the first heap map block number is kept. The cached
// engine (zkseHeapEngineCached) finds room through the heap map.
//
// Item reference: 8 bytes, segment number in the low 32 bits, data block
// number in the high 32 bits; 0 means no item.
//
// Blocks and transactions. GetItem and GetDataBlock hand a block out pinned
// through a TzkHeapBlockRelease. A user deletes or resizes an item directly
// on the block heap, with the block taken for writing through GetItem or
// GetDataBlock; the block heap then tells the heap (BlockChanged), which
// updates its map in the transaction of that write access. The heap knows
// that transaction only while a write access of it is open (the release
// objects count them), so it never keeps a transaction beyond the
// operation; for AfterRollback it keeps only the transaction's number.
// Addresses into a block are valid until the next block heap operation on
// that block (compaction moves segments) and never beyond the release.
//
// Ownership: the heap owns its block heap and its header handler; the
// block access belongs to the table. Threads: one table's heap is used
// under the table's locks; changes come from one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zksrBlockHeapEngineBase.h"
#include "zksrBufferManager.h"
#include "zksrSubEngineBase.h"

class TzkBaseHeapDescriptor;
class TzkBaseHeapEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseHeapEngineException, EzkBaseSubEngineException);

using TzkHeapItemRef = int64_t;

inline constexpr TzkHeapItemRef zkMakeHeapItemRef(uint32_t segment, uint32_t block) noexcept {
  return static_cast<TzkHeapItemRef>((static_cast<uint64_t>(block) << 32) | segment);
}
inline constexpr uint32_t zkHeapItemSegment(TzkHeapItemRef ref) noexcept {
  return static_cast<uint32_t>(static_cast<uint64_t>(ref));
}
inline constexpr uint32_t zkHeapItemBlock(TzkHeapItemRef ref) noexcept {
  return static_cast<uint32_t>(static_cast<uint64_t>(ref) >> 32);
}

// Common block header of heap blocks (both kinds).
inline constexpr uint32_t zkHeapBlockHeaderSize = 16;
inline constexpr std::string_view zkHeapDataSignature = "ZKHD";
inline constexpr std::string_view zkHeapMapSignature = "ZKHM";

// One piece of a new item: `Length` bytes from `Data`; a piece without data
// leaves its bytes zero (AllocItem, AllocItemPartial) or takes the old
// item's bytes at the same position (ReallocItemPartial).
struct TzkHeapPiece {
  const void* Data = nullptr;
  int32_t Length = 0;
};

// What a heap's user adds to the heap: its per-block header bytes and
// the place of the first heap map block number in its header section.
class TzkHeapHeaderHandler : public TzkObject {
 public:
  TzkHeapHeaderHandler() = default;
  ~TzkHeapHeaderHandler() override = default;
  TzkHeapHeaderHandler(const TzkHeapHeaderHandler&) = delete;
  TzkHeapHeaderHandler& operator=(const TzkHeapHeaderHandler&) = delete;

  // Right after a new data block was formatted (`header` is the file header
  // opened for writing).
  virtual void InitDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block) = 0;
  // Right before a data block is given back to the file.
  virtual void ReleaseDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                uint8_t* block) = 0;
  // Bytes at the start of a data block that belong to the heap and its
  // user: the 16-byte common header plus the user's own.
  virtual uint16_t GetBlockHeaderSize() const { return zkHeapBlockHeaderSize; }
  virtual int32_t GetFirstMapBlock(TzkBaseFileHeaderAccess& header) = 0;
  virtual void SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) = 0;

  TzkBaseHeapEngine* GetHeapEngine() const noexcept { return heap_; }
  void SetHeapEngine(TzkBaseHeapEngine* heap) noexcept { heap_ = heap; }

 private:
  TzkBaseHeapEngine* heap_ = nullptr;
};

// The pin of a heap block handed out by GetItem / GetDataBlock; for a
// block taken for writing also the heap's write access (see above).
// Move-only; released at the latest when destroyed.
class TzkHeapBlockRelease {
 public:
  TzkHeapBlockRelease() noexcept = default;
  TzkHeapBlockRelease(TzkHeapBlockRelease&& other) noexcept;
  TzkHeapBlockRelease& operator=(TzkHeapBlockRelease&& other) noexcept;
  TzkHeapBlockRelease(const TzkHeapBlockRelease&) = delete;
  TzkHeapBlockRelease& operator=(const TzkHeapBlockRelease&) = delete;
  ~TzkHeapBlockRelease() { Release(); }

  void Release() noexcept;
  bool Holds() const noexcept { return pin_.Holds(); }

 private:
  friend class TzkBaseHeapEngine;
  TzkBlockRelease pin_;
  TzkBaseHeapEngine* writer_ = nullptr;
};

// The class operations of a heap engine class.
struct TzkHeapEngineClassOps {
  std::unique_ptr<TzkBaseHeapEngine> (*Create)(const TzkBaseHeapDescriptor& descriptor,
                                               std::unique_ptr<TzkHeapHeaderHandler> handler,
                                               TzkBlockAccess& access) = nullptr;
  void (*CheckDescriptor)(const TzkBaseHeapDescriptor& descriptor) = nullptr;
};

class TzkBaseHeapEngine : public TzkBaseSubEngine, public IzkBlockHeapOwner {
 public:
  using TClass = TzkFamilyClassInfo<TzkHeapEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkHeapEngineClassOps>& RegistryVariable() noexcept;

  // Takes the handler (and tells it its heap) and creates the block heap of
  // the descriptor for the handler's header size and the file's usable
  // block size, reporting to this heap.
  TzkBaseHeapEngine(const TzkBaseHeapDescriptor& descriptor, std::unique_ptr<TzkHeapHeaderHandler> handler,
                    TzkBlockAccess& access);
  ~TzkBaseHeapEngine() override;

  // nullptr for no descriptor; else the registered class; 15503 "Unknown
  // Heap engine: ..." for an unknown name.
  static std::unique_ptr<TzkBaseHeapEngine> CreateForDescriptor(const TzkBaseHeapDescriptor* descriptor,
                                                                TzkBlockAccess& access,
                                                                std::unique_ptr<TzkHeapHeaderHandler> handler);
  // 10004 "A block heap descriptor is required" without one; then the
  // block heap's CheckDescriptorEngine.
  static void CheckDescriptor(const TzkBaseHeapDescriptor& descriptor);
  // Nothing for no descriptor; else the registered class's check (15503).
  static void CheckDescriptorEngine(const TzkBaseHeapDescriptor* descriptor);

  // Forwarded to the handler.
  virtual void InitDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block);
  virtual void ReleaseDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block);
  virtual int32_t GetFirstMapBlock(TzkBaseFileHeaderAccess& header);
  virtual void SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block);

  // Stores the concatenation of the pieces as one new item; 0 for an empty
  // item or one larger than an empty block takes.
  virtual TzkHeapItemRef AllocItem(TzkBaseTransaction& transaction, std::span<const TzkHeapPiece> pieces) = 0;
  // Stores as much of the pieces as fits: `head` bytes and whole `unit`s,
  // at least `minimum` (>= unit + head) bytes; `allocated` receives the
  // item's size. 0 when no block offers the minimum.
  virtual TzkHeapItemRef AllocItemPartial(TzkBaseTransaction& transaction, std::span<const TzkHeapPiece> pieces,
                                          bool wholeOnly, int32_t unit, int32_t head, int32_t& allocated,
                                          int32_t minimum) = 0;
  // Replaces item `segment` of `currentBlock` (taken for writing) by an
  // item of the pieces (a piece without data keeps the old bytes at its
  // position): in place when the segment can be resized, else a new item
  // (and the old one is deleted, which may give `currentBlock` back to the
  // file: the caller must not touch it afterwards). 0 when nothing fits.
  virtual TzkHeapItemRef ReallocItemPartial(TzkBaseTransaction& transaction, uint8_t* currentBlock, bool wholeOnly,
                                            int32_t unit, int32_t head, int32_t& allocated, int32_t minimum,
                                            std::span<const TzkHeapPiece> pieces, uint32_t segment) = 0;
  // Opens the item's data block and finds the item; `block` receives the
  // block image. A write access needs the transaction.
  virtual uint8_t* GetItem(TzkBaseTransaction* transaction, bool forWrite, TzkHeapBlockRelease& release,
                           uint8_t*& block, uint16_t& length, uint32_t segment, uint32_t blockNumber) = 0;
  // A heap data block: 15409 outside the file, 15416 not a heap data block
  // of this heap.
  virtual uint8_t* GetDataBlock(TzkBaseTransaction* transaction, uint32_t blockNumber, TzkHeapBlockRelease& release,
                                bool forWrite) = 0;
  // Drops what the heap cached for the transaction's changes.
  virtual void AfterRollback(TzkBaseTransaction& transaction) = 0;
  // From now on new items go to the data block that took the last new
  // item, or to a new one at the end of the block list, never back into
  // room an earlier block has left: items are walked in the order they
  // were made (until some are deleted). Heaps that place items otherwise
  // ignore it.
  virtual void KeepInsertionOrder() {}
  virtual std::string_view GetDataBlockSignature() const { return zkHeapDataSignature; }

  TzkBaseBlockHeapEngine& BlockHeap() const noexcept { return *blockHeap_; }
  TzkHeapHeaderHandler& HeaderHandler() const noexcept { return *handler_; }
  TzkBlockAccess& BlockAccess() const noexcept { return access_; }
  const std::string& FileName() const noexcept { return access_.GetFileName(); }

 protected:
  // The transaction of the open write accesses (nullptr when none is open).
  TzkBaseTransaction* WriteTransaction() const noexcept { return writeTransaction_; }
  // The number of the transaction that last changed items through the heap.
  int64_t LastWriteNumber() const noexcept { return lastWriteNumber_; }
  // A write access for the life of an operation of the heap itself.
  class TzkWriteScope {
   public:
    TzkWriteScope(TzkBaseHeapEngine& heap, TzkBaseTransaction& transaction) : heap_(heap) {
      heap.EnterWrite(transaction);
    }
    ~TzkWriteScope() { heap_.LeaveWrite(); }
    TzkWriteScope(const TzkWriteScope&) = delete;
    TzkWriteScope& operator=(const TzkWriteScope&) = delete;

   private:
    TzkBaseHeapEngine& heap_;
  };
  // Hands `pin` out through `release`, counting a write access when
  // `transaction` is given.
  void HandOut(TzkBlockRelease&& pin, TzkBaseTransaction* transaction, TzkHeapBlockRelease& release);

  // 8962 with the standard text, `what`, the file and the block.
  [[noreturn]] void RaiseCorrupt(uint32_t block, std::string_view what) const;

 private:
  friend class TzkHeapBlockRelease;
  void EnterWrite(TzkBaseTransaction& transaction);
  void LeaveWrite() noexcept;

  TzkBlockAccess& access_;
  std::unique_ptr<TzkHeapHeaderHandler> handler_;
  std::unique_ptr<TzkBaseBlockHeapEngine> blockHeap_;
  TzkBaseTransaction* writeTransaction_ = nullptr;
  int32_t writeAccesses_ = 0;
  int64_t lastWriteNumber_ = -1;
};
