// Block heaps: variable-size segments inside one heap data block.
//
// A block heap places, finds, resizes and deletes segments inside a block
// buffer it is handed; it never reads or writes the file. The heap engine
// (zksrHeapEngineBase) takes the block through the buffer manager (for
// writing when it changes) and is told after every change how full the
// block is (`IzkBlockHeapOwner::BlockChanged`). A segment is named by its
// 1-based segment number inside its block.
//
// Addresses returned by the segment operations point into the block buffer
// and are valid only until the next operation that changes the block:
// placing or resizing a segment may compact the block and move every other
// segment. Callers look segments up again after such an operation.
//
// Distrust of the block: every count, offset and chain link read from the
// block is checked before it is used; a damaged block raises 8962 naming
// the file (`SetFileName`) and the block (its own number at offset 4).
//
// Ownership and threads: one engine per heap; it keeps no state about
// blocks. The non-fragmenting engine owns a compaction buffer, so changing
// operations of one engine must not run on two threads at once (the table
// locks keep writers of a table apart); reading operations are const.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zksrSubEngineBase.h"

class TzkBaseBlockHeapDescriptor;
class TzkBaseBlockHeapEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBlockHeapEngineException, EzkBaseSubEngineException);

// The owner of a block heap hears about every change of a block: its live
// segment count, the reusable bytes it reports and the size of its free
// area.
class IzkBlockHeapOwner {
 public:
  virtual void BlockChanged(uint8_t* block, uint16_t liveSegments, uint16_t reusableBytes, uint16_t freeAreaSize) = 0;

 protected:
  ~IzkBlockHeapOwner() = default;
};

// The class operations of a block heap engine class.
struct TzkBlockHeapEngineClassOps {
  // (descriptor or nullptr, header size H, usable block size U).
  std::unique_ptr<TzkBaseBlockHeapEngine> (*Create)(const TzkBaseBlockHeapDescriptor* descriptor, uint16_t headerSize,
                                                    int32_t usableSize) = nullptr;
  void (*CheckDescriptor)(const TzkBaseBlockHeapDescriptor& descriptor) = nullptr;
};

class TzkBaseBlockHeapEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkBlockHeapEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkBlockHeapEngineClassOps>& RegistryVariable() noexcept;

  // The id is the descriptor's (0 without one).
  TzkBaseBlockHeapEngine(const TzkBaseBlockHeapDescriptor* descriptor, uint16_t headerSize, int32_t usableSize);
  ~TzkBaseBlockHeapEngine() override = default;

  // The engine registered under the descriptor's engine name; nullptr for
  // no descriptor; 15503 "Unknown BlockHeap engine: ..." for an unknown
  // name.
  static std::unique_ptr<TzkBaseBlockHeapEngine> CreateForDescriptor(const TzkBaseBlockHeapDescriptor* descriptor,
                                                                     int32_t usableSize, uint16_t headerSize);
  // Nothing for no descriptor; else the registered class's check (15503
  // for an unknown name).
  static void CheckDescriptorEngine(const TzkBaseBlockHeapDescriptor* descriptor);
  // Accepts every descriptor.
  static void CheckDescriptor(const TzkBaseBlockHeapDescriptor& descriptor);

  int32_t GetUsableSize() const noexcept { return usableSize_; }
  uint16_t GetHeaderSize() const noexcept { return headerSize_; }

  // The owner told about every change (nullptr: nobody).
  void SetOwner(IzkBlockHeapOwner* owner) noexcept { owner_ = owner; }
  IzkBlockHeapOwner* GetOwner() const noexcept { return owner_; }
  // The file named in corruption messages.
  void SetFileName(std::string name) { fileName_ = std::move(name); }
  const std::string& GetFileName() const noexcept { return fileName_; }

  // Calls the owner with the four values when one is set.
  virtual void NotifyOwner(uint8_t* block, uint16_t liveSegments, uint16_t reusableBytes, uint16_t freeAreaSize);

  // Formats an empty block (the header bytes below the heap are kept).
  virtual void InitBlock(uint8_t* block) = 0;
  // The same for a block whose heap area is all zeros already (a block
  // just allocated): only what is not zero is written.
  virtual void InitZeroedBlock(uint8_t* block) { InitBlock(block); }
  // Places a new segment of `size` bytes; the data address, or nullptr when
  // the block has no room (then `segment` is 0).
  virtual uint8_t* AllocSegment(uint8_t* block, uint16_t size, uint32_t& segment) = 0;
  // Changes a segment's length, moving it inside the block when needed;
  // the data address, or nullptr (block unchanged in content) when the block
  // cannot hold the new size. Bytes beyond the old length read as zero.
  virtual uint8_t* ResizeSegment(uint8_t* block, uint16_t newSize, uint32_t segment) = 0;
  virtual void DeleteSegment(uint8_t* block, uint32_t segment) = 0;
  // A live segment: 15492 "invalid segment number (%d)", 15493 "segment
  // deleted (%d)".
  virtual uint8_t* GetSegment(uint8_t* block, uint32_t segment, uint16_t& length) const = 0;
  // The live segment after (before) `segment` (0 starts at the first; for
  // PriorSegment a number above the directory starts at the last); nullptr
  // past the end. A live entry that points outside the segment area raises
  // 8962 with `segment` naming it, so a lenient walk can go on after it.
  virtual const uint8_t* NextSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) const = 0;
  virtual const uint8_t* PriorSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) const = 0;
  // The free space the block offers (what the heap map lists).
  virtual uint16_t GetFreeSpace(const uint8_t* block) const = 0;
  // The largest segment an empty block takes.
  virtual uint16_t GetMaxSegmentSize() const = 0;
  // Calls NotifyOwner with the block's present state.
  virtual void NotifyBlockState(uint8_t* block) = 0;

  uint8_t* NextSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const {
    return const_cast<uint8_t*>(NextSegment(static_cast<const uint8_t*>(block), segment, length));
  }
  uint8_t* PriorSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const {
    return const_cast<uint8_t*>(PriorSegment(static_cast<const uint8_t*>(block), segment, length));
  }

 protected:
  // 8962 with the standard text, `what`, the file and the block's own number.
  [[noreturn]] void RaiseCorrupt(const uint8_t* block, std::string_view what) const;

 private:
  int32_t usableSize_;
  uint16_t headerSize_;
  IzkBlockHeapOwner* owner_ = nullptr;
  std::string fileName_;
};
