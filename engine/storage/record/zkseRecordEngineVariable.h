// The variable record engine ("Variable"): each record is one heap item,
// usually compressed, so a record takes only the bytes it needs.
//
// RefNr: the heap item reference of the record's home item (segment low,
// heap data block high). A record that outgrows its block moves to a body
// item elsewhere; its home then forwards to the body, so the RefNr never
// changes while the record exists.
//
// Record item (docs/formats/record-storage.md):
//   byte 0   flags: 1 moved record body (reached only through its home),
//            2 stored uncompressed, 4 forwarder, 8 padded
//   forwarder     Int32 segment and Int32 block of the body (9 bytes in all)
//   uncompressed  the L record bytes, padded to 9 when L < 9
//   compressed    the compressed bytes, padded to 9 when fewer; a padded
//                 item's last byte holds the number of padding bytes
// Every record item has at least 10 bytes, so it can always shrink in place
// to a forwarder. At most one forwarder is followed; its body must carry
// flag 1 and must not be a forwarder itself.
//
// Header section (default name "Record", 24 bytes): 0 record count, 4 first
// and 8 last heap data block, 12 first heap map block, 16 not used. The
// heap data blocks carry the next (16) and previous (20) data block of the
// table's list in their 8-byte user header.
//
// Records handed to filters and callbacks are decoded copies (the caller's
// buffer or one lent from the engine's pool for the call), never pointers
// into blocks.
//
// A record that no block can hold raises 15495; an update that moves a
// record stores the new body before it deletes the old one, so a failure
// leaves the old record intact.
//
// Threads: readers may run at the same time as the table's one writer;
// the list of blocks given back in the writing transaction (for stepping
// on from a deleted record) is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "zksrHeapEngineBase.h"
#include "zksrRecordCompressionEngineBase.h"
#include "zksrRecordEngineBase.h"

class TzkMemoryPool;
class TzkVariableRecordEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkVariableRecordEngineException, EzkBaseRecordEngineException);

inline constexpr uint16_t zkVariableRecordSectionSize = 24;
inline constexpr uint16_t zkVariableRecordBlockHeaderSize = 24;

// Record item flags.
inline constexpr uint8_t zkRecItemBody = 1;
inline constexpr uint8_t zkRecItemUncompressed = 2;
inline constexpr uint8_t zkRecItemForwarder = 4;
inline constexpr uint8_t zkRecItemPadded = 8;
// The data of every record item is at least this long.
inline constexpr uint32_t zkRecItemMinData = 9;

// Links the heap data blocks of a variable record table into a list and
// keeps the first map block number in the table's header section.
class TzkVariableRecordHeapHeaderHandler final : public TzkHeapHeaderHandler {
 public:
  explicit TzkVariableRecordHeapHeaderHandler(TzkVariableRecordEngine& engine) noexcept : engine_(engine) {}

  void InitDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block) override;
  void ReleaseDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block) override;
  uint16_t GetBlockHeaderSize() const override { return zkVariableRecordBlockHeaderSize; }
  int32_t GetFirstMapBlock(TzkBaseFileHeaderAccess& header) override;
  void SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) override;

 private:
  uint8_t* Section(TzkBaseFileHeaderAccess& header) const;
  TzkVariableRecordEngine& engine_;
};

class TzkVariableRecordEngine final : public TzkBaseRecordEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // 10004 "TzkHeapRecordDescriptor is required" for another record
  // descriptor, "A HeapDescriptor is required" without heap descriptor.
  TzkVariableRecordEngine(const TzkBaseTableDescriptor& table, const TzkBaseRecordDescriptor& descriptor,
                          TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  ~TzkVariableRecordEngine() override;
  static std::unique_ptr<TzkBaseRecordEngine> New(const TzkBaseTableDescriptor& table,
                                                  const TzkBaseRecordDescriptor& descriptor,
                                                  TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  // Descriptor kind, heap and compression engine names, and the smallest
  // block size whose usable size holds L + 25 bytes (15495 when none does;
  // the record file is raised to it).
  static void CheckDescriptor(const TzkBaseTableDescriptor& table);

  // A header handler for this engine.
  std::unique_ptr<TzkHeapHeaderHandler> CreateHeaderHandler();

  void Insert(TzkBaseTransaction& transaction, TzkRefNr& refNr, const void* record) override;
  void Delete(TzkBaseTransaction& transaction, TzkRefNr refNr) override;
  void NextRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) override;
  // A compressed item keeps the fields' values only (its read starts from
  // the dictionary's initial record); an uncompressed one reads back whole,
  // but the answer is the engine's, not the item's.
  bool ReadsBackAsWritten() const noexcept override { return false; }
  // `last`: no home item after the record in its block and no block after
  // that one in the list (a body after it is no record).
  void NextRefNrAtEnd(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start,
                      bool& last) override;
  void PriorRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) override;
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
  int32_t GetBlockOwnerID() const override { return heap_->GetID(); }
  uint8_t RecoverBlock(const uint8_t* image, uint32_t blockNumber, void* argument, TzkRecordWalkCallback callback,
                       void* userData, const void** record) override;
  uint8_t ReadFiltered(TzkBaseTransaction* transaction, const void** record, const TzkBaseFilterEngine* filter,
                       void* argument, TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) override;
  // 12289 "Capability not supported.".
  void ForEachRecord(TzkBaseTransaction& transaction, TzkRecordVisitor visitor, void* userData) override;
  void AfterRollback(TzkBaseTransaction& transaction) override;
  // Its heap appends (TzkBaseHeapEngine::KeepInsertionOrder): a data
  // block that went back to the file with its last record is taken again
  // only as a new block at the end of the list.
  void KeepInsertionOrder() override { heap_->KeepInsertionOrder(); }

  TzkBaseHeapEngine& Heap() const noexcept { return *heap_; }
  TzkBaseRecordCompressionEngine& Compression() const noexcept { return *compression_; }
  uint16_t SectionOffset() const noexcept { return sectionOffset_; }

 private:
  friend class TzkVariableRecordHeapHeaderHandler;

  // A record encoded as an item: flags, data and padding.
  struct TzkEncodedRecord {
    uint8_t Flags = 0;
    const uint8_t* Data = nullptr;
    uint32_t Length = 0;
    uint8_t Padding[zkRecItemMinData] = {};
    uint32_t PaddingLength = 0;
    uint32_t ItemLength() const noexcept { return 1 + Length + PaddingLength; }
  };
  // `buffer`: a pool buffer for the compressed form.
  void Encode(const void* record, uint8_t* buffer, TzkEncodedRecord& encoded);
  void WriteItem(uint8_t* item, const TzkEncodedRecord& encoded, uint8_t flags) const;
  // Decodes a record item (not a forwarder) into `record`.
  void DecodeItem(const uint8_t* item, uint32_t length, void* record, uint32_t block, uint32_t segment);
  // The body a forwarder points to.
  void ForwarderTarget(const uint8_t* item, uint32_t length, uint32_t block, uint32_t segment,
                       uint32_t& bodySegment, uint32_t& bodyBlock) const;
  // Decodes the record of a home item (following a forwarder once);
  // `holderSegment` / `holderBlock` receive the item that holds it.
  void DecodeHome(TzkBaseTransaction* transaction, const uint8_t* item, uint32_t length, uint32_t block,
                  uint32_t segment, void* record, uint32_t* holderSegment = nullptr, uint32_t* holderBlock = nullptr);
  // Opens a moved body (checked) and decodes or deletes it.
  void DeleteBody(TzkBaseTransaction& transaction, uint32_t segment, uint32_t block);
  int32_t ReadSectionField(TzkBaseTransaction* transaction, uint32_t offset) const;
  void AddRecordCount(TzkBaseTransaction& transaction, int32_t delta);

  // Walks the live home items (bodies skipped) from `block` / `segment` in
  // one direction; `visit` returns true to stop.
  template <class TVisit>
  void Walk(TzkBaseTransaction* transaction, uint32_t block, uint32_t segment, bool forward, TVisit&& visit);
  uint32_t FirstBlock(TzkBaseTransaction* transaction, bool forward) const;
  void Step(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start, bool forward,
            bool* last = nullptr);
  void Scan(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter, void* argument,
            TzkRecordWalkCallback callback, void* userData, const void** record, bool forward);

  // Blocks given back in the writing transaction, with their old list
  // neighbours.
  void RememberReleased(TzkBaseTransaction& transaction, uint32_t block, uint32_t prior, uint32_t next);
  void ForgetReleased(uint32_t block);
  // The live neighbour of a block given back in `transaction`; false when
  // the block was not given back there.
  bool ReleasedNeighbour(TzkBaseTransaction* transaction, uint32_t block, bool forward, uint32_t& neighbour);

  uint16_t sectionOffset_ = 0;
  TzkMemoryPool* pool_ = nullptr;
  std::unique_ptr<TzkBaseHeapEngine> heap_;
  std::unique_ptr<TzkBaseRecordCompressionEngine> compression_;

  std::mutex releasedMutex_;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> released_;  // block -> (prior, next)
  int64_t releasedTransaction_ = -1;
};
