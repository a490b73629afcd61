// The cached heap engine ("wd2fQhonpmn"): finds room through the heap map,
// a chain of "ZKHM" blocks listing the data blocks that have at least 40
// bytes free, kept in memory.
//
// Heap map block ("ZKHM", owner: the heap's id; docs/formats/record-storage.md):
//   0  4  signature        4  4  own number       8  8  transaction stamp
//   16 4  next map block (0 = last)
//   20 2  number of entries n (at most E = (U - 22) div 6)
//   22 + 6i  4  data block number      26 + 6i  2  its free space
// Used entries are 0 .. n-1; a freed entry is zeroed. The user keeps the
// first map block's number (header handler).
//
// The map in memory mirrors the blocks: one info per map block in chain
// order with its entries, a hash map from data block number to (map block
// index, entry) and an ordered set of (free space, data block) whose last
// element is the best block (most free space, ties to the highest number).
// It is loaded on the first change, in the changing transaction's view,
// and dropped after a rollback of the transaction that last changed it.
//
// Data blocks whose last segment is deleted are given back to the file at
// once. A last map block left without entries stays for the rest of the
// transaction (its next entry goes there: writing BLOBs one after another
// would otherwise make and give back a map block each time); the heap
// registers with the transaction as a commit preparer and gives the
// trailing empty map blocks back before the outer commit, so that no
// committed file holds one.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zksrHeapEngineBase.h"
#include "zksrTransaction.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkCachedHeapEngineException, EzkBaseHeapEngineException);

// Heap map block layout.
inline constexpr uint32_t zkHeapMapNext = 16;
inline constexpr uint32_t zkHeapMapCount = 20;
inline constexpr uint32_t zkHeapMapEntries = 22;
inline constexpr uint32_t zkHeapMapEntrySize = 6;

struct TzkHeapDataBlockInfo {
  uint32_t Block = 0;
  uint16_t FreeSpace = 0;
};
using TzkHeapDataBlockInfos = std::vector<TzkHeapDataBlockInfo>;
struct TzkHeapManagmentBlockInfo {
  uint32_t Block = 0;
  TzkHeapDataBlockInfos Entries;
};
using TzkHeapManagmentBlockInfos = std::vector<TzkHeapManagmentBlockInfo>;
// Data block number -> map block index * 65536 + entry index.
using TzkHeapBlockBlockNumberList = std::unordered_map<uint32_t, uint32_t>;
// (free space, data block number), ascending.
using TzkHeapBlockFreeSpaceList = std::set<std::pair<uint16_t, uint32_t>>;

class TzkCachedHeapEngine final : public TzkBaseHeapEngine, private TzkCommitPreparer {
 public:
  ZK_CLASS_INFO(TClass)

  static constexpr uint16_t kFreeSpaceThreshold = 40;
  static constexpr uint16_t kNoMapBlock = 65535;

  TzkCachedHeapEngine(const TzkBaseHeapDescriptor& descriptor, std::unique_ptr<TzkHeapHeaderHandler> handler,
                      TzkBlockAccess& access);
  static std::unique_ptr<TzkBaseHeapEngine> New(const TzkBaseHeapDescriptor& descriptor,
                                                std::unique_ptr<TzkHeapHeaderHandler> handler,
                                                TzkBlockAccess& access);
  ~TzkCachedHeapEngine() override;

  void BlockChanged(uint8_t* block, uint16_t liveSegments, uint16_t reusableBytes, uint16_t freeAreaSize) override;
  TzkHeapItemRef AllocItem(TzkBaseTransaction& transaction, std::span<const TzkHeapPiece> pieces) override;
  TzkHeapItemRef AllocItemPartial(TzkBaseTransaction& transaction, std::span<const TzkHeapPiece> pieces,
                                  bool wholeOnly, int32_t unit, int32_t head, int32_t& allocated,
                                  int32_t minimum) override;
  TzkHeapItemRef ReallocItemPartial(TzkBaseTransaction& transaction, uint8_t* currentBlock, bool wholeOnly,
                                    int32_t unit, int32_t head, int32_t& allocated, int32_t minimum,
                                    std::span<const TzkHeapPiece> pieces, uint32_t segment) override;
  uint8_t* GetItem(TzkBaseTransaction* transaction, bool forWrite, TzkHeapBlockRelease& release, uint8_t*& block,
                   uint16_t& length, uint32_t segment, uint32_t blockNumber) override;
  uint8_t* GetDataBlock(TzkBaseTransaction* transaction, uint32_t blockNumber, TzkHeapBlockRelease& release,
                        bool forWrite) override;
  void AfterRollback(TzkBaseTransaction& transaction) override;
  void KeepInsertionOrder() override { appending_ = true; }

  // ---- Diagnostics ----
  uint16_t EntriesPerMapBlock() const noexcept { return entriesPerMapBlock_; }
  bool IsMapLoaded() const noexcept { return loaded_; }
  const TzkHeapManagmentBlockInfos& MapInfos() const noexcept { return infos_; }
  uint16_t FirstMapBlockWithRoom() const noexcept { return firstWithRoom_; }
  // The listed free space of a data block; -1 when it is not listed.
  int32_t ListedFreeSpace(uint32_t dataBlock) const;

 private:
  void ClearMap() noexcept;
  void EnsureMap(TzkBaseTransaction* transaction);
  uint16_t ComputeFirstWithRoom() const noexcept;
  uint8_t* ReadMapBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& pin, bool forWrite);
  void WriteEntry(TzkBaseTransaction& transaction, uint32_t mapIndex, uint32_t entry);
  void AddEntry(TzkBaseTransaction& transaction, uint32_t dataBlock, uint16_t freeSpace);
  void RemoveEntry(TzkBaseTransaction& transaction, uint32_t mapIndex, uint32_t entry);
  void NewMapBlock(TzkBaseTransaction& transaction);
  // Keeps the emptied last map block until the transaction's commit.
  void DeferMapGiveBack(TzkBaseTransaction& transaction);
  void PrepareCommit(TzkBaseTransaction& transaction) override;
  void Forget(TzkBaseTransaction& transaction) noexcept override;
  void GiveBackTrailingMapBlocks(TzkBaseTransaction& transaction);
  void GiveBackDataBlock(TzkBaseTransaction& transaction, uint8_t* block);
  uint8_t* NewDataBlock(TzkBaseTransaction& transaction, TzkHeapBlockRelease& release);
  // The listed block with the most free space; 0 when none is listed.
  std::pair<uint16_t, uint32_t> BestBlock() const noexcept;
  // Places a segment of `size` bytes: in the listed block `listed` when
  // given and it takes it, else in a new block when `size` fits one.
  uint8_t* PlaceSegment(TzkBaseTransaction& transaction, uint32_t listed, uint16_t size, uint32_t& segment,
                        uint32_t& blockNumber, uint8_t*& block, TzkHeapBlockRelease& release);
  [[noreturn]] void RaiseBadBlock(TzkErrorCode code, uint32_t block) const;

  uint16_t entriesPerMapBlock_;
  bool loaded_ = false;
  TzkHeapManagmentBlockInfos infos_;
  uint16_t firstWithRoom_ = kNoMapBlock;
  TzkHeapBlockBlockNumberList byBlock_;
  TzkHeapBlockFreeSpaceList byFree_;
  // The transaction this heap waits on to commit (see DeferMapGiveBack).
  TzkBaseTransaction* preparing_ = nullptr;
  // KeepInsertionOrder: items go only to `appendBlock_`, the data block
  // the last new block was, or to a new block (0: none known, after the
  // block went back to the file or the map was dropped).
  bool appending_ = false;
  uint32_t appendBlock_ = 0;
};
