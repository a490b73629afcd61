// The static record engine ("wd2fQhonpmn", "Static"): fixed-length records
// in numbered slots of "ZKDH" data blocks.
//
// RefNr: the 1-based slot in the low 32 bits, the data block in the high
// 32 bits.
//
// Geometry, from U (the file's usable block size) and L (the record length,
// at least 4 so that a free slot holds its link):
//   N = ((U - 32) * 8) div (L * 8 + 1)      records per block
//   B = (N + 7) div 8                       bitmap bytes
//   S = (U - B - 32) div N, then bits cleared from the lowest while the
//       slot still holds L                  slot size
//   F = U - S * N                           first slot offset
//
// Header section (default name "Record", 20 bytes): 0 record count, 4 first
// data block, 8 last data block, 12 free slots in all blocks, 16 first block
// of the chain of blocks with a free slot (Int32 each; 0 = none).
//
// Data block ("ZKDH"): 0 signature, 4 own number, 8 transaction stamp,
// 16 next data block, 20 previous data block, 24 next block of the free
// chain (Int32), 28 first free slot (UInt16, 0 = full), 30 used slots
// (UInt16), 32 the used-slot bitmap (bit i-1 for slot i), F + (i-1) * S
// slot i. A free slot's first 4 bytes hold the next free slot of its block.
// Data blocks form a list in allocation order and are never given back.
// (docs/formats/record-storage.md)
//
// Every value read from a block is checked before use (8962 naming the
// file and block); RefNrs are checked against the file (15409), the slot
// range (15412), the block kind (15413) and the slot's state (8708).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zksrRecordEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkStaticRecordEngineException, EzkBaseRecordEngineException);

inline constexpr std::string_view zkRecordDataSignature = "ZKDH";
inline constexpr uint16_t zkStaticRecordSectionSize = 20;

class TzkStaticRecordEngine final : public TzkBaseRecordEngine {
 public:
  ZK_CLASS_INFO(TClass)

  TzkStaticRecordEngine(const TzkBaseTableDescriptor& table, const TzkBaseRecordDescriptor& descriptor,
                        TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  static std::unique_ptr<TzkBaseRecordEngine> New(const TzkBaseTableDescriptor& table,
                                                  const TzkBaseRecordDescriptor& descriptor,
                                                  TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  // The smallest block size whose usable size holds L + 33 bytes (15495
  // when none does); a record file with a smaller block size is raised to
  // it.
  static void CheckDescriptor(const TzkBaseTableDescriptor& table);

  uint16_t RecordsPerBlock() const noexcept { return recordsPerBlock_; }
  uint16_t BitmapSize() const noexcept { return bitmapSize_; }
  uint16_t SlotSize() const noexcept { return slotSize_; }
  uint16_t FirstSlotOffset() const noexcept { return firstSlot_; }
  uint16_t SectionOffset() const noexcept { return sectionOffset_; }

  void Insert(TzkBaseTransaction& transaction, TzkRefNr& refNr, const void* record) override;
  void Delete(TzkBaseTransaction& transaction, TzkRefNr refNr) override;
  void NextRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) override;
  void PriorRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) override;
  void NextRefNrAtEnd(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start,
                      bool& last) override;
  void Read(TzkBaseTransaction* transaction, void* record, TzkRefNr refNr) override;
  void Update(TzkBaseTransaction& transaction, const void* newRecord, void* oldRecord, TzkRefNr refNr) override;
  void GetRecordCount(TzkBaseTransaction* transaction, int32_t& count) override;
  void ScanForward(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter,
                   void* argument, TzkRecordWalkCallback callback, void* userData, const void** record) override;
  void ScanBackward(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter,
                    void* argument, TzkRecordWalkCallback callback, void* userData, const void** record) override;
  [[nodiscard]] TzkErrorCode GetRecNo(TzkBaseTransaction* transaction, const TzkBaseFilterEngine* filter, bool fromEnd,
                                      int32_t& count, TzkRefNr refNr) override;
  [[nodiscard]] TzkErrorCode FindRecNo(TzkBaseTransaction* transaction, uint32_t number, bool fromEnd,
                                       const TzkBaseFilterEngine* filter, TzkRefNr& refNr) override;
  int32_t GetBlockOwnerID() const override { return oldHeader_ ? 0 : GetID(); }
  uint8_t RecoverBlock(const uint8_t* image, uint32_t blockNumber, void* argument, TzkRecordWalkCallback callback,
                       void* userData, const void** record) override;
  uint8_t ReadFiltered(TzkBaseTransaction* transaction, const void** record, const TzkBaseFilterEngine* filter,
                       void* argument, TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) override;
  void ForEachRecord(TzkBaseTransaction& transaction, TzkRecordVisitor visitor, void* userData) override;
  // The count from the header read (not taken for writing: the count and
  // the chains stay), then the data blocks from the first, each taken for
  // writing through the level hold as Update takes it, up to the last
  // record; a list that ends before the count is corrupt (8962).
  int OverwriteInOrder(TzkBaseTransaction& transaction, int32_t count, TzkRecordVisitor writer,
                       void* userData) override;
  // Leaves the blocks as deleting the records one by one from the last
  // back to the first does (each block's freed slots first to last ahead
  // of its free ones, the blocks that were full ahead of the free-block
  // chain in list order), so the next inserts take the slots first to
  // last again; but the walk runs forward and stops at the last record:
  // one header take and one block write per block up to it. The blocks
  // stay in the table. A failure part way leaves the table to its
  // level's rollback. The header and the new head of the free-block chain
  // stay in the level hold for the inserts that follow.
  bool DeleteAll(TzkBaseTransaction& transaction) override;

 private:
  // A data block of the file, pinned (15409 outside the file, 15412 for a
  // bad slot of `refNr` when given, then the data block checks).
  uint8_t* GetDataBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& pin, bool forWrite,
                        const TzkRefNr* refNr = nullptr) const;
  uint8_t* NewDataBlock(TzkBaseTransaction& transaction, uint8_t* section, TzkBaseFileHeaderAccess& header,
                        TzkBlockRelease& pin);
  // Stores the record in the first free slot of `block`, the free-chain
  // head, and counts it in the header section; its RefNr.
  TzkRefNr PlaceRecord(uint8_t* block, uint8_t* section, const void* record);
  // The data block's bytes PlaceRecord writes (a TzkRangeFinder; the
  // context is the engine): the chain, first-free and used fields, the
  // slot's bit and the slot. 0 (anywhere) when the block has no valid free
  // slot: PlaceRecord then raises before it writes.
  static uint32_t PlaceRanges(const uint8_t* block, TzkByteRange* out, uint32_t room, void* context);
  // The header's bytes PlaceRecord writes: the engine's section (count,
  // free slots, free chain).
  static uint32_t SectionRanges(const uint8_t* header, TzkByteRange* out, uint32_t room, void* context);
  // The bytes an update of one record writes (a TzkRangeFinder; the
  // context is the TzkByteRange itself, found on a checked read image).
  static uint32_t RecordRange(const uint8_t* block, TzkByteRange* out, uint32_t room, void* context);
  // The slot and block of a RefNr, checked (15409 / 15412).
  void CheckRef(TzkBaseTransaction* transaction, TzkRefNr refNr, uint32_t& slot, uint32_t& block) const;
  // CheckRef and GetDataBlock of the reference's block in one fetch, with
  // the same checks in the same order.
  uint8_t* GetRefBlock(TzkBaseTransaction* transaction, TzkRefNr refNr, uint32_t& slot, uint32_t& number,
                       TzkBlockRelease& pin, bool forWrite) const;
  // The reference's block for change through the level hold: the held one
  // when it is that block, else fetched (as GetRefBlock) and kept.
  uint8_t* HeldRefBlock(TzkHoldGuard& hold, TzkBaseTransaction& transaction, TzkRefNr refNr, uint32_t& slot,
                        uint32_t& number);
  // DeleteAll on the header open for writing at the current level; with
  // the hold (which holds that header), the head of the free-block chain
  // it leaves is kept there when the walk pinned it.
  bool EmptyBlocks(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, TzkHoldGuard* hold);
  // Frees a used slot of `block` (block `number`) and counts it in the
  // header section.
  void FreeSlot(uint8_t* block, uint8_t* section, uint32_t slot, uint32_t number);
  uint8_t* SlotOf(uint8_t* block, uint32_t slot) const noexcept { return block + firstSlot_ + (slot - 1) * slotSize_; }
  const uint8_t* SlotOf(const uint8_t* block, uint32_t slot) const noexcept {
    return block + firstSlot_ + (slot - 1) * slotSize_;
  }
  // The first used slot after `slot` (before it), 0 when none.
  uint32_t UsedAfter(const uint8_t* block, uint32_t slot) const noexcept;
  uint32_t UsedBefore(const uint8_t* block, uint32_t slot) const noexcept;
  // `last`, when given, is set to whether a record found forward is the
  // last one (no used slot after it in its block, and no next block).
  void Step(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start, bool forward,
            bool* last = nullptr);
  void Scan(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter, void* argument,
            TzkRecordWalkCallback callback, void* userData, const void** record, bool forward);
  int32_t ReadSectionField(TzkBaseTransaction* transaction, uint32_t offset) const;

  bool oldHeader_ = false;
  uint16_t sectionOffset_ = 0;
  uint16_t recordsPerBlock_ = 0;
  uint16_t bitmapSize_ = 0;
  uint16_t slotSize_ = 0;
  uint16_t firstSlot_ = 0;
};
