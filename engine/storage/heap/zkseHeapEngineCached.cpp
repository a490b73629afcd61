/*
 * Stores items in data blocks and finds room for them through a map that lists data blocks with
 * worthwhile free space. The map lives in a chain of map blocks and is mirrored in memory, where
 * it can be searched by block number and by free space; EnsureMap loads it on demand. Items are
 * placed by PlaceSegment through the block heap, whose reports arrive in BlockChanged, and this
 * updates both copies of the map or gives emptied blocks back. Empty map blocks at the chain end
 * are released when the transaction prepares its commit. After a rollback of the last writer the
 * memory copy is dropped and loaded again.
 */
#include "zkseHeapEngineCached.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseBlockHeapEngineNonfragmenting.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gHeapEngineCachedMutex;
int gHeapEngineCachedStarts = 0;

// Joins map block index and entry index in one 32-bit value, so both must stay below 65536: index
// 2 and entry 5 give 131077.
constexpr uint32_t Pack(uint32_t mapIndex, uint32_t entry) noexcept { return mapIndex * 65536u + entry; }
constexpr uint32_t MapIndexOf(uint32_t packed) noexcept { return packed >> 16; }
constexpr uint32_t EntryOf(uint32_t packed) noexcept { return packed & 0xFFFFu; }

// Compares exactly 4 bytes, so the signature passed in must have at least that many.
bool HasSignature(const uint8_t* image, std::string_view signature) noexcept {
  return std::memcmp(image, signature.data(), 4) == 0;
}

int64_t PiecesLength(std::span<const TzkHeapPiece> pieces) {
  // Adds up in 64 bits, so that the sum can be compared with the size limits before it is
  // narrowed.
  int64_t total = 0;
  for (const TzkHeapPiece& p : pieces) {
    zkAssert(p.Length >= 0, "a heap item piece has a negative length");
    total += p.Length;
  }
  return total;
}

// Copies the pieces one after another into `target`, at most `limit`
// bytes; a piece without data is taken from `old` (as far as it reaches)
// or left zero.
void FillPieces(uint8_t* target, uint32_t limit, std::span<const TzkHeapPiece> pieces, const uint8_t* old,
                uint32_t oldLength, bool keepOld) {
  uint32_t pos = 0;
  for (const TzkHeapPiece& p : pieces) {
    if (pos >= limit) break;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(p.Length), limit - pos);
    // memmove allows a piece to overlap the target.
    if (p.Data) {
      std::memmove(target + pos, p.Data, n);
    } else if (!keepOld) {
      // Old content is taken from the same position it had before. At position 10 with an old
      // length of 14, a gap of 8 bytes gets 4 old bytes and 4 zeros. With keepOld the gap is
      // skipped, as the target already holds the right bytes.
      const uint32_t fromOld = old && pos < oldLength ? std::min(n, oldLength - pos) : 0;
      if (fromOld > 0) std::memcpy(target + pos, old + pos, fromOld);
      std::memset(target + pos + fromOld, 0, n - fromOld);
    }
    pos += n;
  }
  // Covers pieces shorter than the item, which happens when a minimum size exceeds their total.
  if (!keepOld && pos < limit) std::memset(target + pos, 0, limit - pos);
}

}  // namespace

const TzkBaseHeapEngine::TClass& TzkCachedHeapEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkCachedHeapEngine", &TzkBaseHeapEngine::StaticClassInfo(),
                           TzkHeapEngineClassOps{&TzkCachedHeapEngine::New, &TzkBaseHeapEngine::CheckDescriptor});
  return info;
}

// The division rounds down, so a map block holds whole entries only and any remainder at its end
// stays unused.
TzkCachedHeapEngine::TzkCachedHeapEngine(const TzkBaseHeapDescriptor& descriptor,
                                         std::unique_ptr<TzkHeapHeaderHandler> handler, TzkBlockAccess& access)
    : TzkBaseHeapEngine(descriptor, std::move(handler), access),
      entriesPerMapBlock_(static_cast<uint16_t>((access.GetUsableSize() - zkHeapMapEntries) / zkHeapMapEntrySize)) {}

std::unique_ptr<TzkBaseHeapEngine> TzkCachedHeapEngine::New(const TzkBaseHeapDescriptor& descriptor,
                                                            std::unique_ptr<TzkHeapHeaderHandler> handler,
                                                            TzkBlockAccess& access) {
  return std::make_unique<TzkCachedHeapEngine>(descriptor, std::move(handler), access);
}

TzkCachedHeapEngine::~TzkCachedHeapEngine() {
  // The transaction would otherwise call PrepareCommit or Forget on a destroyed engine.
  if (preparing_) preparing_->RemoveCommitPreparer(*this);
}

// An unlisted block yields -1, which is below any item size, so AllocItem needs no separate test
// for it.
int32_t TzkCachedHeapEngine::ListedFreeSpace(uint32_t dataBlock) const {
  const auto it = byBlock_.find(dataBlock);
  if (it == byBlock_.end()) return -1;
  return infos_[MapIndexOf(it->second)].Entries[EntryOf(it->second)].FreeSpace;
}

void TzkCachedHeapEngine::RaiseBadBlock(TzkErrorCode code, uint32_t block) const {
  const char* text = code == zkErrInvalidBlockNumber
                         ? "Block number is either < 0, or >= number of blocks in file [%s, block %d]"
                         : "Block just read from file is not a valid heap block [%s, block %d]";
  throw EzkCachedHeapEngineException(code, zkFormat(text, FileName(), static_cast<int64_t>(block)));
}

// ---- The map in memory ------------------------------------------------------------------------

void TzkCachedHeapEngine::ClearMap() noexcept {
  // The append target is forgotten too, because after a rollback the block may no longer belong to
  // the heap. The pending commit registration is left alone.
  appendBlock_ = 0;
  infos_.clear();
  byBlock_.clear();
  byFree_.clear();
  firstWithRoom_ = kNoMapBlock;
  loaded_ = false;
}

uint16_t TzkCachedHeapEngine::ComputeFirstWithRoom() const noexcept {
  // Takes the lowest index with room, so early map blocks fill up first and later ones get a
  // chance to become empty.
  for (size_t i = 0; i < infos_.size(); ++i)
    if (infos_[i].Entries.size() < entriesPerMapBlock_) return static_cast<uint16_t>(i);
  return kNoMapBlock;
}

// The set is ordered by free space and then by number, so its last element is the roomiest block,
// with the highest number on a tie. Block number 0 means that nothing is listed.
std::pair<uint16_t, uint32_t> TzkCachedHeapEngine::BestBlock() const noexcept {
  if (byFree_.empty()) return {0, 0};
  return *byFree_.rbegin();
}

// Accepts a block only if its signature, its own stored number and its owner fit this heap; an
// owner id of 0 is let through. The image is valid as long as the caller's pin is held.
uint8_t* TzkCachedHeapEngine::ReadMapBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& pin,
                                           bool forWrite) {
  if (number == 0 || !BlockAccess().IsValidBlock(number, transaction)) RaiseBadBlock(zkErrInvalidBlockNumber, number);
  uint8_t* image = BlockAccess().GetBlock(transaction, number, pin, forWrite, 0);
  const int32_t owner = BlockAccess().File().HeaderFactory()->GetOwnerID(image);
  if (!HasSignature(image, zkHeapMapSignature) || zkLoadLE32(image + 4) != number || (owner != 0 && owner != GetID())) {
    pin.Release();
    RaiseBadBlock(zkErrNotAHeapBlock, number);
  }
  return image;
}

// Loads the whole chain once and then trusts the copy in memory. Methods that use infos_, byBlock_
// or byFree_ for a placement rely on a caller having done this.
void TzkCachedHeapEngine::EnsureMap(TzkBaseTransaction* transaction) {
  if (loaded_) return;
  ClearMap();
  try {
    int32_t first;
    {
      // The inner scope closes the header before the map blocks are read.
      std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, false);
      first = GetFirstMapBlock(*header);
    }
    if (first < 0) RaiseCorrupt(0, zkFormat("The first heap map block %d is invalid", first));
    std::unordered_set<uint32_t> seen;
    uint32_t number = static_cast<uint32_t>(first);
    while (number != 0) {
      // Without this test a chain that points back into itself would be followed until the length
      // limit.
      if (!seen.insert(number).second) RaiseCorrupt(number, "The heap map chain loops");
      // kNoMapBlock stands for no index, so real indexes must stay below it.
      if (infos_.size() >= kNoMapBlock) RaiseCorrupt(number, "The heap map chain is too long");
      TzkBlockRelease pin;
      const uint8_t* image = ReadMapBlock(transaction, number, pin, false);
      const uint32_t count = zkLoadLE16(image + zkHeapMapCount);
      if (count > entriesPerMapBlock_) RaiseCorrupt(number, zkFormat("The heap map block lists %u entries", count));
      const uint32_t index = static_cast<uint32_t>(infos_.size());
      TzkHeapManagmentBlockInfo& info = infos_.emplace_back();
      info.Block = number;
      info.Entries.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = image + zkHeapMapEntries + i * zkHeapMapEntrySize;
        TzkHeapDataBlockInfo e{zkLoadLE32(entry), zkLoadLE16(entry + 4)};
        // A failed insertion reveals a block listed earlier, in this or a previous map block.
        // Block 0 is refused because BestBlock uses it for an empty list.
        if (e.Block == 0 || !byBlock_.emplace(e.Block, Pack(index, i)).second)
          RaiseCorrupt(number, zkFormat("The heap map lists data block %u twice or as 0", e.Block));
        byFree_.emplace(e.FreeSpace, e.Block);
        info.Entries.push_back(e);
      }
      number = zkLoadLE32(image + zkHeapMapNext);
    }
  } catch (...) {
    // A half loaded map must not be used; after clearing, the next call starts from the beginning.
    ClearMap();
    throw;
  }
  firstWithRoom_ = ComputeFirstWithRoom();
  loaded_ = true;
}

// ---- Map blocks -----------------------------------------------------------------------------------

void TzkCachedHeapEngine::WriteEntry(TzkBaseTransaction& transaction, uint32_t mapIndex, uint32_t entry) {
  const TzkHeapManagmentBlockInfo& info = infos_[mapIndex];
  TzkBlockRelease pin;
  uint8_t* image = ReadMapBlock(&transaction, info.Block, pin, true);
  uint8_t* place = image + zkHeapMapEntries + entry * zkHeapMapEntrySize;
  zkStoreLE32(place, info.Entries[entry].Block);
  zkStoreLE16(place + 4, info.Entries[entry].FreeSpace);
  zkStoreLE16(image + zkHeapMapCount, static_cast<uint16_t>(info.Entries.size()));
}

void TzkCachedHeapEngine::AddEntry(TzkBaseTransaction& transaction, uint32_t dataBlock, uint16_t freeSpace) {
  if (firstWithRoom_ == kNoMapBlock) NewMapBlock(transaction);
  const uint32_t mapIndex = firstWithRoom_;
  // Taken only after NewMapBlock, which may grow infos_ and so move its elements.
  TzkHeapManagmentBlockInfo& info = infos_[mapIndex];
  zkAssert(info.Entries.size() < entriesPerMapBlock_, "the first heap map block with room is full");
  const uint32_t entry = static_cast<uint32_t>(info.Entries.size());
  info.Entries.push_back({dataBlock, freeSpace});
  byBlock_[dataBlock] = Pack(mapIndex, entry);
  byFree_.emplace(freeSpace, dataBlock);
  WriteEntry(transaction, mapIndex, entry);
  // The search for another map block with room is needed only at the moment this one fills up.
  if (info.Entries.size() == entriesPerMapBlock_) firstWithRoom_ = ComputeFirstWithRoom();
}

// Does not touch firstWithRoom_, although the map block now has room; BlockChanged lowers it
// afterwards.
void TzkCachedHeapEngine::RemoveEntry(TzkBaseTransaction& transaction, uint32_t mapIndex, uint32_t entry) {
  TzkHeapManagmentBlockInfo& info = infos_[mapIndex];
  // A copy, because the place is about to be overwritten by the last entry.
  const TzkHeapDataBlockInfo removed = info.Entries[entry];
  const uint32_t last = static_cast<uint32_t>(info.Entries.size()) - 1;
  TzkBlockRelease pin;
  // Read before the memory copy is changed, so a failure here leaves the indexes consistent.
  uint8_t* image = ReadMapBlock(&transaction, info.Block, pin, true);
  byFree_.erase({removed.FreeSpace, removed.Block});
  byBlock_.erase(removed.Block);
  if (entry != last) {
    // The last entry moves into the freed place.
    info.Entries[entry] = info.Entries[last];
    // Only the position index needs a correction for the moved entry; byFree_ is keyed by block
    // number and free space, which stay the same.
    byBlock_[info.Entries[entry].Block] = Pack(mapIndex, entry);
    uint8_t* place = image + zkHeapMapEntries + entry * zkHeapMapEntrySize;
    zkStoreLE32(place, info.Entries[entry].Block);
    zkStoreLE16(place + 4, info.Entries[entry].FreeSpace);
  }
  std::memset(image + zkHeapMapEntries + last * zkHeapMapEntrySize, 0, zkHeapMapEntrySize);
  info.Entries.pop_back();
  zkStoreLE16(image + zkHeapMapCount, static_cast<uint16_t>(info.Entries.size()));
}

void TzkCachedHeapEngine::NewMapBlock(TzkBaseTransaction& transaction) {
  if (infos_.size() >= kNoMapBlock) RaiseCorrupt(0, "The heap map has too many blocks");
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease pin;
  // An allocated image is zero past its number (and below its owner id).
  uint8_t* image = header->AllocateBlock(transaction, GetID(), pin);
  const uint32_t number = zkLoadLE32(image + 4);
  std::memcpy(image, zkHeapMapSignature.data(), 4);
  // The new block is linked behind the current last one, or into the file header when it is the
  // first. Its own successor and count need no writing, as an allocated image is zero there.
  if (!infos_.empty()) {
    TzkBlockRelease lastPin;
    uint8_t* last = ReadMapBlock(&transaction, infos_.back().Block, lastPin, true);
    if (zkLoadLE32(last + zkHeapMapNext) != 0)
      RaiseCorrupt(infos_.back().Block, "The last heap map block has a successor");
    zkStoreLE32(last + zkHeapMapNext, number);
  } else {
    // An empty map in memory must match an empty one in the header; overwriting a different number
    // would cut off an existing chain.
    if (GetFirstMapBlock(*header) != 0) RaiseCorrupt(0, "The heap has a first map block but no map");
    SetFirstMapBlock(*header, static_cast<int32_t>(number));
  }
  infos_.push_back({number, {}});
  const uint16_t index = static_cast<uint16_t>(infos_.size() - 1);
  // With no map block having room, firstWithRoom_ is kNoMapBlock and the new index is below it.
  if (index < firstWithRoom_) firstWithRoom_ = index;
}

// Only blocks at the chain end are released. An empty one in the middle stays, since removing it
// would shift the indexes packed into byBlock_.
void TzkCachedHeapEngine::GiveBackTrailingMapBlocks(TzkBaseTransaction& transaction) {
  if (infos_.empty() || !infos_.back().Entries.empty()) return;
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  while (!infos_.empty() && infos_.back().Entries.empty()) {
    TzkBlockRelease pin;
    uint8_t* image = ReadMapBlock(&transaction, infos_.back().Block, pin, true);
    header->FreeBlock(transaction, image);
    infos_.pop_back();
  }
  if (infos_.empty()) {
    SetFirstMapBlock(*header, 0);
  } else {
    TzkBlockRelease pin;
    uint8_t* last = ReadMapBlock(&transaction, infos_.back().Block, pin, true);
    // The predecessor still names a block that has just been freed, so the chain is ended here.
    zkStoreLE32(last + zkHeapMapNext, 0);
  }
  // If the lowest map block with room was among the released ones, those left are all full.
  if (firstWithRoom_ != kNoMapBlock && firstWithRoom_ >= infos_.size()) firstWithRoom_ = kNoMapBlock;
}

void TzkCachedHeapEngine::GiveBackDataBlock(TzkBaseTransaction& transaction, uint8_t* block) {
  // Otherwise the next append could pick a block that no longer belongs to the heap.
  if (zkLoadLE32(block + 4) == appendBlock_) appendBlock_ = 0;
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  // Runs while the block is still intact and before it is freed.
  ReleaseDataBlock(transaction, *header, block);
  header->FreeBlock(transaction, block);
}

// Receives the state of a block after each allocation, deletion or resize. It lists the block,
// updates its entry, removes it or gives the block back, depending on whether live segments remain
// and whether the free space reaches kFreeSpaceThreshold.
void TzkCachedHeapEngine::BlockChanged(uint8_t* block, uint16_t liveSegments, uint16_t reusableBytes,
                                       uint16_t freeAreaSize) {
  // A change outside a write transaction could not be recorded in the map blocks.
  TzkBaseTransaction* transaction = WriteTransaction();
  zkAssert(transaction != nullptr, "a heap block changed that was not taken for writing through the heap");
  EnsureMap(transaction);
  const uint32_t number = zkLoadLE32(block + 4);
  // Added in 32 bits and capped, since a map entry stores free space in 16 bits.
  const uint16_t freeSpace = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{reusableBytes} + freeAreaSize, 65535));
  const auto it = byBlock_.find(number);
  if (it == byBlock_.end()) {
    if (liveSegments > 0) {
      // A block with too little room stays unlisted, which saves a map entry and a write for each
      // small change.
      if (freeSpace >= kFreeSpaceThreshold) AddEntry(*transaction, number, freeSpace);
      return;
    }
    GiveBackDataBlock(*transaction, block);
    return;
  }
  const uint32_t mapIndex = MapIndexOf(it->second);
  const uint32_t entry = EntryOf(it->second);
  TzkHeapDataBlockInfo& info = infos_[mapIndex].Entries[entry];
  // An emptied block is given back even when its free space did not change.
  if (info.FreeSpace == freeSpace && liveSegments > 0) return;
  if (liveSegments > 0 && freeSpace >= kFreeSpaceThreshold) {
    // Free space is part of the set key, so the old pair must be removed before the value changes.
    byFree_.erase({info.FreeSpace, number});
    info.FreeSpace = freeSpace;
    byFree_.emplace(freeSpace, number);
    WriteEntry(*transaction, mapIndex, entry);
    return;
  }
  // The indexes were copied out above because this call erases the map element they came from. The
  // reference to the entry must not be used from here on.
  RemoveEntry(*transaction, mapIndex, entry);
  if (liveSegments == 0) GiveBackDataBlock(*transaction, block);
  // The map block has a free place now, so it becomes the first with room if it lies before the
  // current one.
  if (mapIndex < firstWithRoom_) firstWithRoom_ = static_cast<uint16_t>(mapIndex);
  // The empty map block stays in the chain until commit, and AddEntry can fill it again before
  // then.
  if (infos_[mapIndex].Entries.empty() && mapIndex + 1 == infos_.size()) DeferMapGiveBack(*transaction);
}

void TzkCachedHeapEngine::DeferMapGiveBack(TzkBaseTransaction& transaction) {
  // The engine registers with one transaction at a time, and only once with each. Repeated calls
  // from many deletions therefore cost nothing.
  if (preparing_ == &transaction) return;
  if (preparing_) preparing_->RemoveCommitPreparer(*this);
  preparing_ = &transaction;
  transaction.AddCommitPreparer(*this);
}

void TzkCachedHeapEngine::PrepareCommit(TzkBaseTransaction& transaction) {
  // Cleared first, so that a later call of DeferMapGiveBack registers again.
  preparing_ = nullptr;
  // Only the heap's last writer holds its table for writing; after a
  // rollback dropped the map it is loaded again in the writer's view.
  if (transaction.Number() != LastWriteNumber()) return;
  EnsureMap(&transaction);
  // Looks at the map anew, so blocks that were refilled since the registration are kept.
  GiveBackTrailingMapBlocks(transaction);
}

void TzkCachedHeapEngine::Forget(TzkBaseTransaction& transaction) noexcept {
  // Only drops the pointer; without this the destructor would use a transaction that has let go of
  // the engine.
  if (preparing_ == &transaction) preparing_ = nullptr;
}

// ---- Data blocks ----------------------------------------------------------------------------------

uint8_t* TzkCachedHeapEngine::GetDataBlock(TzkBaseTransaction* transaction, uint32_t blockNumber,
                                           TzkHeapBlockRelease& release, bool forWrite) {
  // Reading may go without a transaction, writing may not, because HandOut passes the transaction
  // on for the report in BlockChanged.
  zkAssert(!forWrite || transaction != nullptr, "a heap block is taken for writing without a transaction");
  if (blockNumber == 0 || !BlockAccess().IsValidBlock(blockNumber, transaction))
    RaiseBadBlock(zkErrInvalidBlockNumber, blockNumber);
  TzkBlockRelease pin;
  uint8_t* image = BlockAccess().GetBlock(transaction, blockNumber, pin, forWrite, 0);
  const int32_t owner = BlockAccess().File().HeaderFactory()->GetOwnerID(image);
  // A wrong number in the image or a foreign owner is treated like a missing signature, so an item
  // reference with a bad block number is refused before its segment is looked up.
  if (!HasSignature(image, GetDataBlockSignature()) || zkLoadLE32(image + 4) != blockNumber ||
      (owner != 0 && owner != GetID()))
    RaiseBadBlock(zkErrNotAHeapBlock, blockNumber);
  HandOut(std::move(pin), forWrite ? transaction : nullptr, release);
  return image;
}

// Sets block only on success. When the segment number is not live, the block is released before
// the exception goes on, so the caller holds nothing.
uint8_t* TzkCachedHeapEngine::GetItem(TzkBaseTransaction* transaction, bool forWrite, TzkHeapBlockRelease& release,
                                      uint8_t*& block, uint16_t& length, uint32_t segment, uint32_t blockNumber) {
  uint8_t* image = GetDataBlock(transaction, blockNumber, release, forWrite);
  try {
    uint8_t* data = BlockHeap().GetSegment(image, segment, length);
    block = image;
    return data;
  } catch (...) {
    release.Release();
    throw;
  }
}

uint8_t* TzkCachedHeapEngine::NewDataBlock(TzkBaseTransaction& transaction, TzkHeapBlockRelease& release) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease pin;
  uint8_t* image = header->AllocateBlock(transaction, GetID(), pin);
  // On failure the block is freed again, as no map entry or item refers to it yet and nothing else
  // would return it.
  try {
    // An allocated image is zero past its number and below its owner id:
    // the heap area needs no clearing, only its few non-zero words.
    std::memcpy(image, GetDataBlockSignature().data(), 4);
    BlockHeap().InitZeroedBlock(image);
    InitDataBlock(transaction, *header, image);
  } catch (...) {
    try {
      header->FreeBlock(transaction, image);
    } catch (...) {
      // The transaction fails anyway; the first error is the one to report.
    }
    throw;
  }
  // While appending, the newest block is the one AllocItem tries first for the next item.
  if (appending_) appendBlock_ = zkLoadLE32(image + 4);
  HandOut(std::move(pin), &transaction, release);
  return image;
}

// Tries the listed block, if one is given, and falls back to a new one. Returns null only when
// size exceeds what an empty block can hold; the results are set only on success.
uint8_t* TzkCachedHeapEngine::PlaceSegment(TzkBaseTransaction& transaction, uint32_t listed, uint16_t size,
                                           uint32_t& segment, uint32_t& blockNumber, uint8_t*& block,
                                           TzkHeapBlockRelease& release) {
  if (listed != 0) {
    uint8_t* image = GetDataBlock(&transaction, listed, release, true);
    if (uint8_t* data = BlockHeap().AllocSegment(image, size, segment)) {
      block = image;
      blockNumber = listed;
      return data;
    }
    // The listed free space promised more than the block holds: list what
    // it really offers (unless the failed placement emptied and gave the
    // block back), then take a new block.
    if (HasSignature(image, GetDataBlockSignature())) BlockHeap().NotifyBlockState(image);
    release.Release();
  }
  // Tested before the allocation, so an oversized request does not cost a block.
  if (size > BlockHeap().GetMaxSegmentSize()) return nullptr;
  uint8_t* image = NewDataBlock(transaction, release);
  // The first segment makes the live count 1, and the report from this call enters the block in
  // the map if enough room remains.
  uint8_t* data = BlockHeap().AllocSegment(image, size, segment);
  zkAssert(data != nullptr, "an empty heap block refused a segment it can hold");
  block = image;
  blockNumber = zkLoadLE32(image + 4);
  return data;
}

// ---- Items ------------------------------------------------------------------------------------------

TzkHeapItemRef TzkCachedHeapEngine::AllocItem(TzkBaseTransaction& transaction, std::span<const TzkHeapPiece> pieces) {
  const int64_t total = PiecesLength(pieces);
  // Reference 0 means that nothing was stored. Both cases are settled before the write scope is
  // opened.
  if (total == 0 || total > BlockHeap().GetMaxSegmentSize()) return 0;
  TzkWriteScope scope(*this, transaction);
  EnsureMap(&transaction);
  uint32_t listed = 0;
  if (appending_) {
    // Appending ignores other blocks with room, so items stay in the order they arrive. If the
    // append block is unlisted or too full, 0 asks for a new block.
    if (appendBlock_ != 0) listed = ListedFreeSpace(appendBlock_) >= total ? appendBlock_ : 0;
  } else {
    // If the roomiest block cannot take the item, no listed one can: with 300 bytes at best, an
    // item of 400 goes to a new block.
    const auto best = BestBlock();
    listed = best.second != 0 && best.first >= total ? best.second : 0;
  }
  TzkHeapBlockRelease release;
  uint32_t segment = 0;
  uint32_t blockNumber = 0;
  uint8_t* block = nullptr;
  uint8_t* data =
      PlaceSegment(transaction, listed, static_cast<uint16_t>(total), segment, blockNumber, block, release);
  if (!data) return 0;
  FillPieces(data, static_cast<uint32_t>(total), pieces, nullptr, 0, false);
  return zkMakeHeapItemRef(segment, blockNumber);
}

// Stores as much of an item as fits, as a head followed by whole units, and returns the stored
// size in allocated. With wholeOnly set, the item is not cut to the room of a listed block, but
// the largest segment size still limits it.
TzkHeapItemRef TzkCachedHeapEngine::AllocItemPartial(TzkBaseTransaction& transaction,
                                                     std::span<const TzkHeapPiece> pieces, bool wholeOnly,
                                                     int32_t unit, int32_t head, int32_t& allocated, int32_t minimum) {
  zkAssert(unit > 0 && head >= 0 && minimum >= unit + head, "invalid unit, head or minimum of a partial item");
  allocated = 0;
  const int64_t maxSize = BlockHeap().GetMaxSegmentSize();
  // Pieces shorter than the minimum are stored at the minimum size, and FillPieces zeroes the
  // rest.
  const int64_t total = std::max<int64_t>(PiecesLength(pieces), minimum);
  TzkWriteScope scope(*this, transaction);
  EnsureMap(&transaction);
  const auto best = BestBlock();
  uint32_t listed = 0;
  int64_t size = total;
  if (best.second != 0 && maxSize >= total && best.first >= minimum) {
    if (best.first >= total) {
      listed = best.second;
    } else if (!wholeOnly) {
      // Uses up the roomiest block although the item does not fit entirely. With 300 bytes free, a
      // head of 8 and units of 20, this places 8 + 14 * 20 = 288 bytes.
      listed = best.second;
      size = best.first;
    }
  }
  if (listed == 0) {
    if (maxSize < minimum) return 0;
    size = std::min(total, maxSize);
  }
  // Rounds down to head plus whole units: 100 bytes with a head of 8 and units of 20 give 88.
  // Callers pass at least the minimum, which covers the head and one unit, so the result holds at
  // least one unit.
  auto wholeUnits = [&](int64_t bytes) { return head + unit * ((bytes - head) / unit); };
  TzkHeapBlockRelease release;
  uint32_t segment = 0;
  uint32_t blockNumber = 0;
  uint8_t* block = nullptr;
  int64_t placed = wholeUnits(size);
  uint8_t* data = nullptr;
  if (listed != 0) {
    data = PlaceSegment(transaction, listed, static_cast<uint16_t>(placed), segment, blockNumber, block, release);
    if (!data) listed = 0;
  }
  if (!data) {
    if (maxSize < minimum) return 0;
    placed = wholeUnits(std::min(total, maxSize));
    data = PlaceSegment(transaction, 0, static_cast<uint16_t>(placed), segment, blockNumber, block, release);
    if (!data) return 0;
  }
  // Limited to the placed size; what lies beyond it in the pieces is not stored, and the caller
  // learns this from allocated.
  FillPieces(data, static_cast<uint32_t>(placed), pieces, nullptr, 0, false);
  allocated = static_cast<int32_t>(placed);
  return zkMakeHeapItemRef(segment, blockNumber);
}

// Resizes an item, in place if possible, else by building a new one and deleting the old. The
// returned reference may differ from the old one. A result of 0 comes before the deletion, so the
// old item is still there.
TzkHeapItemRef TzkCachedHeapEngine::ReallocItemPartial(TzkBaseTransaction& transaction, uint8_t* currentBlock,
                                                       bool wholeOnly, int32_t unit, int32_t head,
                                                       int32_t& allocated, int32_t minimum,
                                                       std::span<const TzkHeapPiece> pieces, uint32_t segment) {
  zkAssert(unit > 0 && head >= 0 && minimum >= unit + head, "invalid unit, head or minimum of a partial item");
  allocated = 0;
  const int64_t maxSize = BlockHeap().GetMaxSegmentSize();
  const int64_t total = std::max<int64_t>(PiecesLength(pieces), minimum);
  auto wholeUnits = [&](int64_t bytes) { return head + unit * ((bytes - head) / unit); };
  TzkWriteScope scope(*this, transaction);
  EnsureMap(&transaction);
  const uint32_t currentNumber = zkLoadLE32(currentBlock + 4);
  uint16_t oldLength = 0;
  // Raises an error for a segment that is not live before anything is changed.
  BlockHeap().GetSegment(currentBlock, segment, oldLength);
  // 1. In place, when the segment can take the new size.
  const int64_t inPlace = wholeUnits(std::min(total, maxSize));
  if (uint8_t* data = BlockHeap().ResizeSegment(currentBlock, static_cast<uint16_t>(inPlace), segment)) {
    // ResizeSegment has kept the old bytes and zeroed the growth, so pieces without data are
    // skipped rather than filled.
    FillPieces(data, static_cast<uint32_t>(inPlace), pieces, nullptr, 0, true);
    allocated = static_cast<int32_t>(inPlace);
    return zkMakeHeapItemRef(segment, currentNumber);
  }
  // 2. A new item elsewhere, chosen as for AllocItemPartial.
  const auto best = BestBlock();
  uint32_t listed = 0;
  int64_t size = total;
  if (best.second != 0 && maxSize >= total && best.first >= minimum) {
    if (best.first >= total) {
      listed = best.second;
    } else if (!wholeOnly) {
      listed = best.second;
      size = best.first;
    }
  }
  if (listed == 0) {
    if (maxSize < minimum) return 0;
    size = std::min(total, maxSize);
  }
  TzkHeapBlockRelease release;
  uint32_t newSegment = 0;
  uint32_t blockNumber = 0;
  uint8_t* block = nullptr;
  int64_t placed = wholeUnits(size);
  uint8_t* data = nullptr;
  if (listed != 0)
    data = PlaceSegment(transaction, listed, static_cast<uint16_t>(placed), newSegment, blockNumber, block, release);
  if (!data) {
    if (maxSize < minimum) return 0;
    placed = wholeUnits(std::min(total, maxSize));
    data = PlaceSegment(transaction, 0, static_cast<uint16_t>(placed), newSegment, blockNumber, block, release);
    if (!data) return 0;
  }
  // The placement may have compacted the current block: look the old item
  // up again.
  const uint8_t* old = BlockHeap().GetSegment(currentBlock, segment, oldLength);
  FillPieces(data, static_cast<uint32_t>(placed), pieces, old, oldLength, false);
  release.Release();
  // Comes last, because deleting the only segment of the current block makes BlockChanged give the
  // block back.
  BlockHeap().DeleteSegment(currentBlock, segment);
  allocated = static_cast<int32_t>(placed);
  return zkMakeHeapItemRef(newSegment, blockNumber);
}

void TzkCachedHeapEngine::AfterRollback(TzkBaseTransaction& transaction) {
  // A rollback of any other transaction did not alter the map. EnsureMap builds it again from the
  // blocks at the next use.
  if (transaction.Number() == LastWriteNumber()) ClearMap();
}

void zkseHeapEngineCachedInit() {
  std::lock_guard<std::mutex> g(gHeapEngineCachedMutex);
  // Later starts only raise the count. The block heap engine is started before this engine is
  // registered, so a heap can find it from the beginning.
  if (gHeapEngineCachedStarts++ > 0) return;
  zksrHeapEngineBaseInit();
  zkseBlockHeapEngineNonfragmentingInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseHeapEngine>(TzkCachedHeapEngine::StaticClassInfo(), zkDefaultEngineName);
}

void zkseHeapEngineCachedShutdown() noexcept {
  std::lock_guard<std::mutex> g(gHeapEngineCachedMutex);
  // Only the last matching shutdown takes effect, and a call without a start is ignored. The
  // engine is unregistered before the parts it uses are shut down.
  if (gHeapEngineCachedStarts == 0 || --gHeapEngineCachedStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseHeapEngine>(TzkCachedHeapEngine::StaticClassInfo());
  zkseBlockHeapEngineNonfragmentingShutdown();
  zksrHeapEngineBaseShutdown();
}
