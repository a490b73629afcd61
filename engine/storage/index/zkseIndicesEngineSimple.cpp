/*
 * Keeps, per data file, one block that holds four parallel arrays with a slot per index: key
 * length, key count, root block and node count. A section of the file header stores that block's
 * number, and -1 there means no block has been allocated yet. The engine creates, checks and
 * shifts the slots, while a header access reads and changes the slot of a single index. An access
 * first tries the block number the engine remembers for the file and falls back to the file
 * header, storing the number it finds for later accesses. An access kept across transaction levels
 * must take the block for writing again before its next change, either whole or just the bytes of
 * two counters.
 */
#include "zkseIndicesEngineSimple.h"

#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineBase.h"
#include "zkseHeaderAccess.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gIndicesEngineSimpleMutex;
// Starts not yet matched by a shutdown, guarded by the mutex above. The engine class is registered
// on the step from 0 to 1 and unregistered on the step back to 0.
int gIndicesEngineSimpleStarts = 0;

constexpr int32_t kLastIndex = zkMaxIndexesPerTable - 1;

// Moves the entries index + 1 .. 255 of one array down by one.
void ShiftDown(uint8_t* block, uint32_t array, uint32_t width, int32_t index) {
  // The last slot has nothing behind it. A larger index would make the length below negative,
  // which turns into a huge unsigned size.
  if (index >= kLastIndex) return;
  // Source and target overlap, so memmove is required. With 256 slots, width 4 and index 253, the
  // 8 bytes of slots 254 and 255 move down onto 253 and 254. The old last slot keeps its bytes, so
  // the caller has to reset it.
  std::memmove(block + array + width * static_cast<uint32_t>(index),
               block + array + width * static_cast<uint32_t>(index + 1),
               width * static_cast<uint32_t>(kLastIndex - index));
}

}  // namespace

// ---- Engine -----------------------------------------------------------------------------

const TzkBaseIndicesEngine::TClass& TzkSimpleIndicesEngine::StaticClassInfo() noexcept {
  // Built on the first call, and the language runs that initialisation once even when threads
  // race. Registering and unregistering therefore use the same object.
  static const TClass info("TzkSimpleIndicesEngine", &TzkBaseIndicesEngine::StaticClassInfo(),
                           TzkIndicesEngineClassOps{&TzkSimpleIndicesEngine::New, &TzkBaseIndicesEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseIndicesEngine> TzkSimpleIndicesEngine::New(const TzkBaseIndicesDescriptor& descriptor,
                                                                  bool allowExisting, TzkBaseTransaction* transaction,
                                                                  TzkBaseRecordEngine* recordEngine,
                                                                  TzkBlockAccessList accesses) {
  return std::make_unique<TzkSimpleIndicesEngine>(descriptor, allowExisting, transaction, recordEngine, accesses);
}

// With a transaction the header entries are created, without one the existing entries are only
// checked. Either way the loop over the indexes fills sectionOffsets_.
TzkSimpleIndicesEngine::TzkSimpleIndicesEngine(const TzkBaseIndicesDescriptor& descriptor, bool allowExisting,
                                               TzkBaseTransaction* transaction, TzkBaseRecordEngine* recordEngine,
                                               TzkBlockAccessList accesses)
    : TzkBaseIndicesEngine(descriptor, recordEngine, accesses),
      sectionName_(descriptor.GetHeaderSection().empty() ? std::string(zkIndicesSectionName)
                                                         : descriptor.GetHeaderSection()) {
  sectionOffsets_.assign(static_cast<size_t>(GetIndexEngineCount()), 0);
  headerBlockHints_ = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(GetBlockAccessCount()));
  // The new array holds zeros, but "no hint" is -1 throughout, so each entry is set explicitly.
  for (int32_t file = 0; file < GetBlockAccessCount(); ++file) SetHeaderBlockHint(file, -1);
  if (transaction) {
    for (int32_t file = 0; file < GetBlockAccessCount(); ++file) {
      std::unique_ptr<TzkBaseFileHeaderAccess> header = GetBlockAccess(file).OpenHeader(transaction, true);
      const uint16_t offset = header->FindSection(sectionName_, zkIndicesSectionSize, allowExisting, true);
      // Marks the file as having no header block. This pass over the files must finish before
      // indexes are added: the first index added to a file sees -1 and allocates the block, and
      // later ones in that file share it.
      zkStoreLEInt32(zkHeaderImage(*header) + offset, -1);
    }
    for (int32_t i = 0; i < GetIndexEngineCount(); ++i) AddIndexToHeader(*transaction, i);
  } else {
    for (int32_t i = 0; i < GetIndexEngineCount(); ++i) CheckIndexHeader(i);
  }
}

void TzkSimpleIndicesEngine::RaiseCorruptHeader(int32_t index, std::string_view what) const {
  const TzkBaseIndexEngine& engine = *GetIndexEngine(index);
  throw EzkSimpleIndicesEngineException(
      zkErrHeaderCorrupt, zkFormat("%s %s [%s, index %d \"%s\"]", std::string(zkStdTextPlaceholder), std::string(what),
                                   engine.BlockAccess().GetFileName(), index, engine.GetIndexName()));
}

uint16_t TzkSimpleIndicesEngine::ReadSectionOffset(TzkBaseTransaction* transaction, int32_t file) const {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = GetBlockAccess(file).OpenHeader(transaction, false);
  return header->FindSection(sectionName_, zkIndicesSectionSize, true, false);
}

// Verifies one existing index without a transaction and caches its section offset. A missing
// header block or a key length other than the one the key engine computes raises an exception, so
// the constructor fails instead of reading entries with the wrong size.
void TzkSimpleIndicesEngine::CheckIndexHeader(int32_t index) {
  TzkBaseIndexEngine& engine = *GetIndexEngine(index);
  TzkBlockAccess& access = engine.BlockAccess();
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(nullptr, false);
  const uint16_t offset = header->FindSection(sectionName_, zkIndicesSectionSize, true, false);
  sectionOffsets_[static_cast<size_t>(index)] = offset;
  const int32_t number = zkLoadLEInt32(zkHeaderImage(*header) + offset);
  if (number == -1) RaiseCorruptHeader(index, "The file has no indices header block");
  TzkBlockRelease release;
  const uint8_t* block = zkReadIndexBlock(nullptr, header.get(), access, GetID(), release, number, false);
  // Key lengths are 2 bytes wide, so index 3 is read 6 bytes into the array.
  const uint16_t stored = zkLoadLE16(block + zkIdxHdrKeyLengths + 2 * static_cast<uint32_t>(index));
  if (stored != engine.KeyEngine().GetKeyLength())
    RaiseCorruptHeader(index, zkFormat("The stored key length %d differs from the index's key length %d", stored,
                                       engine.KeyEngine().GetKeyLength()));
}

// Gives the index an empty slot in its file's header block, allocating the block if this is the
// first index there. It also runs outside the constructor's assumptions about size: the offsets
// grow when the index is new.
void TzkSimpleIndicesEngine::AddIndexToHeader(TzkBaseTransaction& transaction, int32_t index) {
  zkAssert(index >= 0 && index < zkMaxIndexesPerTable, "Index number out of the header's range");
  TzkBaseIndexEngine& engine = *GetIndexEngine(index);
  TzkBlockAccess& access = engine.BlockAccess();
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(&transaction, true);
  const uint16_t offset = header->FindSection(sectionName_, zkIndicesSectionSize, true, false);
  if (sectionOffsets_.size() <= static_cast<size_t>(index)) sectionOffsets_.resize(static_cast<size_t>(index) + 1);
  sectionOffsets_[static_cast<size_t>(index)] = offset;
  uint8_t* section = zkHeaderImage(*header) + offset;
  int32_t number = zkLoadLEInt32(section);
  if (number == -1) {
    TzkBlockRelease release;
    uint8_t* block = header->AllocateBlock(transaction, GetID(), release);
    // A reused block keeps old bytes: everything after the common header
    // is written.
    std::memset(block + 16, 0, static_cast<size_t>(access.GetUsableSize()) - 16);
    std::memcpy(block, "ZKIH", 4);
    // The memset left the roots at 0, which would read as a block number. An empty tree has root
    // -1.
    for (int32_t i = 0; i < zkMaxIndexesPerTable; ++i)
      zkStoreLEInt32(block + zkIdxHdrRoots + 4 * static_cast<uint32_t>(i), -1);
    // An allocated block carries its own number at offset 4. HeaderFromHint relies on that field
    // and on the tag at offset 0 to recognise the block.
    number = static_cast<int32_t>(zkLoadLE32(block + 4));
    zkStoreLEInt32(section, number);
  }
  SetHeaderBlockHint(engine.GetFileNumber(), number);
  TzkBlockRelease release;
  // Read again by number, so a new block and an existing one take the same path from here.
  uint8_t* block = zkReadIndexBlock(&transaction, header.get(), access, GetID(), release, number, true);
  zkStoreLE16(block + zkIdxHdrKeyLengths + 2 * static_cast<uint32_t>(index),
              static_cast<uint16_t>(engine.KeyEngine().GetKeyLength()));
  // The two counts are not written here. A new block has them zeroed above, and
  // RemoveIndexFromHeader zeroes the slot it vacates at the end.
  zkStoreLEInt32(block + zkIdxHdrRoots + 4 * static_cast<uint32_t>(index), -1);
}

// Slots are addressed by index number in every file's block, whichever file the index lives in.
// Removing a number therefore closes the gap in all files, or the later indexes would find their
// neighbours' entries.
void TzkSimpleIndicesEngine::RemoveIndexFromHeader(TzkBaseTransaction& transaction, int32_t index) {
  for (int32_t file = 0; file < GetBlockAccessCount(); ++file) {
    TzkBlockAccess& access = GetBlockAccess(file);
    std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(&transaction, false);
    uint16_t offset = 0;
    try {
      offset = header->FindSection(sectionName_, zkIndicesSectionSize, true, false);
    } catch (const EzkBaseException& e) {
      // A file made without the section holds no index.
      if (e.GetErrorCode() == zkErrObjectNotFound) continue;
      throw;
    }
    const int32_t number = zkLoadLEInt32(zkHeaderImage(*header) + offset);
    // The section exists but no index has been added to this file, so there is nothing to shift.
    if (number == -1) continue;
    TzkBlockRelease release;
    uint8_t* block = zkReadIndexBlock(&transaction, header.get(), access, GetID(), release, number, true);
    // The four arrays move together, since one slot number addresses all of them. Removing index 2
    // brings the length, counts and root of index 3 to slot 2.
    ShiftDown(block, zkIdxHdrKeyLengths, 2, index);
    ShiftDown(block, zkIdxHdrKeyCounts, 4, index);
    ShiftDown(block, zkIdxHdrRoots, 4, index);
    ShiftDown(block, zkIdxHdrNodeCounts, 4, index);
    // After the shift the last slot still duplicates the one before it, so it is put back to the
    // unused state, with root -1 and not 0.
    zkStoreLE16(block + zkIdxHdrKeyLengths + 2 * kLastIndex, 0);
    zkStoreLEInt32(block + zkIdxHdrKeyCounts + 4 * kLastIndex, 0);
    zkStoreLEInt32(block + zkIdxHdrRoots + 4 * kLastIndex, -1);
    zkStoreLEInt32(block + zkIdxHdrNodeCounts + 4 * kLastIndex, 0);
  }
  // Keeps the cached offsets in step with the shifted slots. The block hints stay as they are,
  // because they go by file and the blocks have not moved.
  if (index >= 0 && static_cast<size_t>(index) < sectionOffsets_.size())
    sectionOffsets_.erase(sectionOffsets_.begin() + index);
}

std::unique_ptr<TzkBaseIndexHeaderAccess> TzkSimpleIndicesEngine::CreateHeaderAccess(
    TzkBaseTransaction* transaction, bool markFileHeaderDirty, bool markIndexHeaderDirty, int32_t fieldCount,
    int32_t partialLength, TzkBaseIndexEngine& engine) {
  // The offset is taken as it stands now; Rebind fetches it again when the access is reused.
  return std::make_unique<TzkSimpleIndicesHeaderAccess>(transaction, markFileHeaderDirty, markIndexHeaderDirty, GetID(),
                                                        fieldCount, partialLength, engine,
                                                        GetSectionOffset(engine.GetIndexId()));
}

uint16_t TzkSimpleIndicesEngine::GetSectionOffset(int32_t index) const {
  zkAssert(index >= 0 && static_cast<size_t>(index) < sectionOffsets_.size(), "No section offset for the index");
  return sectionOffsets_[static_cast<size_t>(index)];
}

int32_t TzkSimpleIndicesEngine::GetHeaderBlockHint(int32_t file) const noexcept {
  if (file < 0 || file >= GetBlockAccessCount()) return -1;
  // Relaxed order is enough: the number publishes no other data, and HeaderFromHint checks the
  // block before using it.
  return headerBlockHints_[static_cast<size_t>(file)].load(std::memory_order_relaxed);
}

// Const because the hint is only a cache, which header accesses update through a const engine. A
// file number out of range is ignored.
void TzkSimpleIndicesEngine::SetHeaderBlockHint(int32_t file, int32_t block) const noexcept {
  if (file < 0 || file >= GetBlockAccessCount()) return;
  headerBlockHints_[static_cast<size_t>(file)].store(block, std::memory_order_relaxed);
}

// Index numbers and their files may differ now, so hints and offsets are all rebuilt. Hints start
// empty and are filled again by the first access that goes through the file header.
void TzkSimpleIndicesEngine::IndexEnginesRecreated(TzkBaseTransaction* transaction) {
  for (int32_t file = 0; file < GetBlockAccessCount(); ++file) SetHeaderBlockHint(file, -1);
  sectionOffsets_.assign(static_cast<size_t>(GetIndexEngineCount()), 0);
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i)
    sectionOffsets_[static_cast<size_t>(i)] = ReadSectionOffset(transaction, GetIndexEngine(i)->GetFileNumber());
}

// ---- Header access --------------------------------------------------------------------

TzkSimpleIndicesHeaderAccess::TzkSimpleIndicesHeaderAccess(TzkBaseTransaction* transaction, bool markFileHeaderDirty,
                                                           bool markIndexHeaderDirty, int32_t ownerId,
                                                           int32_t fieldCount, int32_t partialLength,
                                                           TzkBaseIndexEngine& engine, uint16_t sectionOffset)
    : TzkBaseIndexHeaderAccess(transaction, markFileHeaderDirty, markIndexHeaderDirty, ownerId, fieldCount,
                               partialLength, engine),
      sectionOffset_(sectionOffset) {}

bool TzkSimpleIndicesHeaderAccess::Rearm(TzkBaseTransaction& transaction) {
  // Refused unless the access was opened for change, belongs to this very transaction and already
  // holds a block. Number 0 stands for no block.
  if (!MarkIndexHeaderDirty() || Transaction() != &transaction || !header_ || headerNumber_ == 0) return false;
  // The pin keeps the block cached; it is taken for writing at this level
  // by the first change that writes it. The file header is opened again
  // when an operation needs it.
  DropFileHeader();
  committed_ = false;
  // Reads may go on through header_, but a change must first pass ArmWhole or ArmCounts. Both
  // arming flags start over, as what was taken at the earlier level does not count for this one.
  stale_ = true;
  countsArmed_ = false;
  return true;
}

void TzkSimpleIndicesHeaderAccess::ArmWhole() {
  // Its copy may be a new one now.
  uint8_t* block = IndexEngine().BlockAccess().ModifyCachedBlock(headerNumber_, *Transaction());
  zkAssert(block != nullptr, "A pinned block must be cached");
  // Changes must go to the block just returned. Clearing countsArmed_ as well leads later writes
  // through WritableHeader, which finds nothing stale.
  header_ = block;
  stale_ = false;
  countsArmed_ = false;
}

// Takes only the change counter and this index's key count for writing, which is all that a
// removal or insert needs when the root and node count stay the same. Other fields remain stale
// and still need ArmWhole.
void TzkSimpleIndicesHeaderAccess::ArmCounts() {
  // The callback gets its data through an untyped context pointer, so the values it needs travel
  // in this struct.
  struct TzkFind {
    const uint8_t* Header;
    uint32_t KeyCount;
  } find{header_, Entry(zkIdxHdrKeyCounts, 4)};
  bool whole = true;
  uint8_t* block = IndexEngine().BlockAccess().ModifyCachedRanges(
      headerNumber_, *Transaction(),
      [](const uint8_t* image, TzkByteRange* out, uint32_t room, void* context) -> uint32_t {
        // Returning 0 asks for the whole block. Otherwise two ranges are reported: 8 bytes of
        // change counter and 4 bytes of key count, which for index 5 lie 20 bytes into the count
        // array.
        const auto& f = *static_cast<const TzkFind*>(context);
        // Another image than the one read so far: taken whole.
        if (image != f.Header || room < 2) return 0;
        out[0] = {zkIdxChangeCounter, 8};
        out[1] = {f.KeyCount, 4};
        return 2;
      },
      &find, whole, &release_);
  zkAssert(block != nullptr, "A pinned block must be cached");
  header_ = block;
  // Exactly one of two states results. If the whole block was taken, nothing is stale; if only the
  // ranges were, the block stays stale for SetRoot and SetNodeCount while the counters may be
  // written directly.
  stale_ = !whole;
  countsArmed_ = !whole;
}

void TzkSimpleIndicesHeaderAccess::Clear() noexcept {
  header_ = nullptr;
  headerNumber_ = 0;
  committed_ = false;
  stale_ = false;
  countsArmed_ = false;
  // The pin goes after header_ is reset, so the pointer never outlives the block it points into.
  release_.Release();
  TzkBaseIndexHeaderAccess::Clear();
}

void TzkSimpleIndicesHeaderAccess::Rebind(TzkBaseTransaction* transaction, bool markFileHeaderDirty,
                                          bool markIndexHeaderDirty, int32_t fieldCount, int32_t partialLength) {
  TzkBaseIndexHeaderAccess::Rebind(transaction, markFileHeaderDirty, markIndexHeaderDirty, fieldCount,
                                   partialLength);
  // The section may have moved since (the index engines were recreated).
  sectionOffset_ = static_cast<const TzkSimpleIndicesEngine&>(IndexEngine().IndicesEngine())
                       .GetSectionOffset(IndexEngine().GetIndexId());
}

// Finds the header block through the remembered number, without opening the file header. Returns
// null, with no pin held, when there is no hint, the block cannot be had this way or it proves to
// be another block; Header then takes the long way.
uint8_t* TzkSimpleIndicesHeaderAccess::HeaderFromHint() {
  // The cast relies on these accesses being created by TzkSimpleIndicesEngine::CreateHeaderAccess.
  const auto& indices = static_cast<const TzkSimpleIndicesEngine&>(IndexEngine().IndicesEngine());
  const int32_t number = indices.GetHeaderBlockHint(IndexEngine().GetFileNumber());
  TzkBlockAccess& access = IndexEngine().BlockAccess();
  committed_ = false;
  if (number <= 0) return nullptr;
  int32_t owner = 0;
  bool committed = false;
  uint8_t* block =
      access.GetValidBlock(Transaction(), static_cast<uint32_t>(number), release_, false, 0, &owner, &committed);
  if (!block) return nullptr;
  TzkBaseFileHeaderAccessFactory* factory = access.File().HeaderFactory();
  // A hint may be out of date and the block reused since. It must carry the tag and its own
  // number, and where the file's header factory adds a block overhead, the owner must match too.
  const bool own = std::memcmp(block, "ZKIH", 4) == 0 && zkLoadLE32(block + 4) == static_cast<uint32_t>(number) &&
                   (!factory || factory->BlockOverhead() == 0 || owner == OwnerId());
  if (!own) {
    release_.Release();
    return nullptr;
  }
  if (MarkIndexHeaderDirty()) {
    // The pointer from the lookup was for reading. Changes go to the one returned here, which may
    // be a different copy.
    block = access.ModifyCachedBlock(static_cast<uint32_t>(number), *Transaction());
    zkAssert(block != nullptr, "A pinned block must be cached");
    // Opening the header for change counts as one change, so the counter moves even if no field is
    // written afterwards.
    zkStoreLE64(block + zkIdxChangeCounter, zkLoadLE64(block + zkIdxChangeCounter) + 1);
    headerNumber_ = static_cast<uint32_t>(number);
    return block;
  }
  headerNumber_ = static_cast<uint32_t>(number);
  committed_ = committed;
  return block;
}

// Looks the block up once and keeps it in header_, pinned by release_, so later getters cost only
// a pointer test. The file header is opened only if the hint fails.
uint8_t* TzkSimpleIndicesHeaderAccess::Header() {
  if (header_) return header_;
  header_ = HeaderFromHint();
  if (header_) return header_;
  TzkBaseFileHeaderAccess& fileHeader = GetFileHeader();
  TzkBlockAccess& access = IndexEngine().BlockAccess();
  const int32_t number = zkLoadLEInt32(zkHeaderImage(fileHeader) + sectionOffset_);
  if (number == -1)
    throw EzkSimpleIndicesEngineException(
        zkErrHeaderCorrupt, zkFormat("%s The file has no indices header block [%s, index %d]",
                                     std::string(zkStdTextPlaceholder), access.GetFileName(), IndexEngine().GetIndexId()));
  header_ = zkReadIndexBlock(Transaction(), &fileHeader, access, OwnerId(), release_, number, MarkIndexHeaderDirty());
  headerNumber_ = static_cast<uint32_t>(number);
  // Later accesses to this file can now skip the file header.
  static_cast<const TzkSimpleIndicesEngine&>(IndexEngine().IndicesEngine())
      .SetHeaderBlockHint(IndexEngine().GetFileNumber(), number);
  return header_;
}

uint8_t* TzkSimpleIndicesHeaderAccess::WritableHeader() {
  zkAssert(MarkIndexHeaderDirty(), "The indices header was not opened for change");
  // Must come before Header, which would hand back the old pointer while the block is still stale.
  // This also covers a block of which only the counters were armed.
  if (stale_) ArmWhole();
  return Header();
}

uint32_t TzkSimpleIndicesHeaderAccess::Entry(uint32_t array, uint32_t width) const {
  const int32_t id = IndexEngine().GetIndexId();
  zkAssert(id >= 0 && id < zkMaxIndexesPerTable, "Index number out of the header's range");
  // For example, index 3 in an array of 4-byte entries gives array + 12.
  return array + width * static_cast<uint32_t>(id);
}

int32_t TzkSimpleIndicesHeaderAccess::GetRoot() { return zkLoadLEInt32(Header() + Entry(zkIdxHdrRoots, 4)); }

void TzkSimpleIndicesHeaderAccess::SetRoot(int32_t block) {
  zkStoreLEInt32(WritableHeader() + Entry(zkIdxHdrRoots, 4), block);
}

int32_t TzkSimpleIndicesHeaderAccess::GetNodeCount() { return zkLoadLEInt32(Header() + Entry(zkIdxHdrNodeCounts, 4)); }

void TzkSimpleIndicesHeaderAccess::SetNodeCount(int32_t count) {
  zkStoreLEInt32(WritableHeader() + Entry(zkIdxHdrNodeCounts, 4), count);
}

uint32_t TzkSimpleIndicesHeaderAccess::GetKeyCount() { return zkLoadLE32(Header() + Entry(zkIdxHdrKeyCounts, 4)); }

void TzkSimpleIndicesHeaderAccess::SetKeyCount(uint32_t count) {
  // With the counters armed, the key count may be written without taking the whole block; going
  // through WritableHeader would arm it whole.
  uint8_t* block = countsArmed_ ? header_ : WritableHeader();
  zkStoreLE32(block + Entry(zkIdxHdrKeyCounts, 4), count);
}

int64_t TzkSimpleIndicesHeaderAccess::GetHeaderLSN() { return zkLoadLEInt64(Header() + 8); }

void TzkSimpleIndicesHeaderAccess::CountChange() {
  // The first change after Rearm arms just the counters. Calling this before SetKeyCount, as
  // DeleteHeld does, is what keeps a run of removals from taking the whole block. If ArmCounts got
  // the whole block anyway, countsArmed_ is false and WritableHeader returns it directly.
  if (stale_ && !countsArmed_ && MarkIndexHeaderDirty()) ArmCounts();
  uint8_t* block = countsArmed_ ? header_ : WritableHeader();
  zkStoreLE64(block + zkIdxChangeCounter, zkLoadLE64(block + zkIdxChangeCounter) + 1);
}

// ---- Unit -----------------------------------------------------------------------------

void zkseIndicesEngineSimpleInit() {
  std::lock_guard<std::mutex> g(gIndicesEngineSimpleMutex);
  // The old value is tested: the first start sees 0 and goes on, a second sees 1 and leaves with
  // the count at 2.
  if (gIndicesEngineSimpleStarts++ > 0) return;
  zksrIndexEngineBaseInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseIndicesEngine>(TzkSimpleIndicesEngine::StaticClassInfo(), zkDefaultEngineName);
}

void zkseIndicesEngineSimpleShutdown() noexcept {
  std::lock_guard<std::mutex> g(gIndicesEngineSimpleMutex);
  // A shutdown without a start is ignored, and the count does not drop below 0. After two starts,
  // the first shutdown only lowers the count to 1.
  if (gIndicesEngineSimpleStarts == 0 || --gIndicesEngineSimpleStarts > 0) return;
  // The function is noexcept, so an escaping exception would end the process. Swallowing it also
  // lets the base shutdown below run, in reverse order of the start.
  try {
    TzkBaseSubEngine::UnregisterEngine<TzkBaseIndicesEngine>(TzkSimpleIndicesEngine::StaticClassInfo());
  } catch (...) {
  }
  zksrIndexEngineBaseShutdown();
}
