/*
 * Stores records of varying stored length as items of a heap engine, compressed when that works,
 * and reads, changes and walks them by a reference made of segment and block. Encode and
 * DecodeItem translate between a record and its item; a record that no longer fits its block moves
 * to a body elsewhere and its home item becomes a forwarder, so its reference stays the same. The
 * header handler lets the heap engine tie its data blocks into a doubly linked list rooted in the
 * file header section, and Walk follows that list for steps, scans and record numbers. Blocks
 * given back during a transaction are remembered with their old neighbours so that a walk standing
 * on one can go on.
 */
#include "zkseRecordEngineVariable.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllMemoryManager.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zkseHeapEngineCached.h"
#include "zkseRecordCompressionEngineSmart.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start count together with the registration it controls, so that concurrent starts and
// shutdowns run one after the other.
std::mutex gRecordEngineVariableMutex;
int gRecordEngineVariableStarts = 0;

// Header section fields.
constexpr uint32_t kVarSecCount = 0;
// First and last block of the data block list. Both are 0 while the table has no data block, and a
// walk from block 0 ends at once.
constexpr uint32_t kVarSecFirst = 4;
constexpr uint32_t kVarSecLast = 8;
// First map block of the heap engine, which reads and stores it through the header handler; the
// record code itself only zeroes it along with the new section.
constexpr uint32_t kSecFirstMap = 12;

// The list links in a heap data block.
constexpr uint32_t kVarBlkNext = 16;
// 0 in the first block of the list, as kVarBlkNext is 0 in the last one; the handler and the walks
// take 0 as the end.
constexpr uint32_t kVarBlkPrior = 20;

// A segment number above every directory: PriorSegment starts at the last.
constexpr uint32_t kFromLast = 0xFFFFFFFFu;

constexpr TzkRefNr MakeVarRef(uint32_t segment, uint32_t block) noexcept { return zkMakeHeapItemRef(segment, block); }

// A scratch record buffer lent by the engine's pool for one call.
class TzkPoolBuffer {
 public:
  // Each buffer has the pool's block size, which the engine constructor sets to the record length
  // or zkRecItemMinData, whichever is larger.
  explicit TzkPoolBuffer(TzkMemoryPool* pool) : pool_(pool), data_(static_cast<uint8_t*>(zkPoolAlloc(pool))) {}
  ~TzkPoolBuffer() { zkPoolFree(pool_, data_); }
  TzkPoolBuffer(const TzkPoolBuffer&) = delete;
  TzkPoolBuffer& operator=(const TzkPoolBuffer&) = delete;
  uint8_t* Get() const noexcept { return data_; }

 private:
  TzkMemoryPool* pool_;
  uint8_t* data_;
};

// The in/out record of a walk: the caller's buffer, or a pool buffer lent
// to the variable for the call (and taken back afterwards).
class TzkWalkRecord {
 public:
  // Three cases: a filled variable supplies the target buffer; an empty variable is pointed at a
  // pool buffer; a null `var` gets a pool buffer that the caller doesn't see.
  TzkWalkRecord(const void** var, TzkMemoryPool* pool) : var_(var) {
    if (var_ && *var_) {
      target_ = const_cast<void*>(*var_);
    } else {
      lent_ = std::make_unique<TzkPoolBuffer>(pool);
      target_ = lent_->Get();
      if (var_) *var_ = target_;
    }
  }
  // Runs before the member lent_ is destroyed, so the caller's variable is cleared before its
  // buffer goes back to the pool. A buffer the caller supplied stays in the variable.
  ~TzkWalkRecord() {
    if (var_ && lent_) *var_ = nullptr;
  }
  TzkWalkRecord(const TzkWalkRecord&) = delete;
  TzkWalkRecord& operator=(const TzkWalkRecord&) = delete;
  void* Target() const noexcept { return target_; }

 private:
  const void** var_;
  std::unique_ptr<TzkPoolBuffer> lent_;
  void* target_ = nullptr;
};

// Clears the caller's variable when the scope ends, also on an exception. It must be declared
// after the buffer the variable points to, since locals are destroyed in reverse order.
struct TzkVarPointerReset {
  const void** Var;
  ~TzkVarPointerReset() {
    if (Var) *Var = nullptr;
  }
};

// A null descriptor gives false, so callers may pass it unchecked. A true result is what allows
// their static_cast to TzkHeapRecordDescriptor.
bool IsHeapRecordDescriptor(const TzkBaseRecordDescriptor* descriptor) {
  return descriptor && descriptor->IsOfClass(TzkHeapRecordDescriptor::StaticClassInfo());
}

}  // namespace

// ---- Header handler ---------------------------------------------------------------------------------

uint8_t* TzkVariableRecordHeapHeaderHandler::Section(TzkBaseFileHeaderAccess& header) const {
  // The offset is read from the engine at each call, so the constructor must have found the
  // section before the heap engine first uses the handler.
  return zkHeaderImage(header) + engine_.sectionOffset_;
}

// Appends a new data block to the end of the list. The block must already carry its own number at
// offset 4. With the list 5, 9 and the new block 12, block 12 gets prior 9 and next 0, block 9
// gets next 12, and the section's last block becomes 12; in an empty list 12 becomes the first
// block as well.
void TzkVariableRecordHeapHeaderHandler::InitDataBlock(TzkBaseTransaction& transaction,
                                                       TzkBaseFileHeaderAccess& header, uint8_t* block) {
  uint8_t* section = Section(header);
  const uint32_t number = zkLoadLE32(block + 4);
  const uint32_t last = zkLoadLE32(section + kVarSecLast);
  zkStoreLE32(block + kVarBlkNext, 0);
  zkStoreLE32(block + kVarBlkPrior, last);
  if (last != 0) {
    TzkHeapBlockRelease release;
    uint8_t* lastBlock = engine_.Heap().GetDataBlock(&transaction, last, release, true);
    // The block named as last must end the list. Overwriting a successor here would cut the blocks
    // behind it off from forward walks.
    if (zkLoadLE32(lastBlock + kVarBlkNext) != 0) engine_.RaiseCorrupt(last, "The last data block has a successor");
    zkStoreLE32(lastBlock + kVarBlkNext, number);
  } else {
    zkStoreLE32(section + kVarSecFirst, number);
  }
  zkStoreLE32(section + kVarSecLast, number);
  // The number may belong to a block given back earlier in the transaction. If it stayed
  // remembered, walks would follow the old neighbours instead of the links just written.
  engine_.ForgetReleased(number);
}

// Takes a data block out of the list by joining its neighbours. When 9 leaves the list 5, 9, 12,
// block 5 gets next 12 and block 12 gets prior 5. At either end of the list the section's first or
// last field takes the place of the missing neighbour.
void TzkVariableRecordHeapHeaderHandler::ReleaseDataBlock(TzkBaseTransaction& transaction,
                                                          TzkBaseFileHeaderAccess& header, uint8_t* block) {
  uint8_t* section = Section(header);
  const uint32_t number = zkLoadLE32(block + 4);
  const uint32_t prior = zkLoadLE32(block + kVarBlkPrior);
  const uint32_t next = zkLoadLE32(block + kVarBlkNext);
  if (prior != 0) {
    TzkHeapBlockRelease release;
    uint8_t* priorBlock = engine_.Heap().GetDataBlock(&transaction, prior, release, true);
    // Each neighbour, or the section field standing in for it, must point back at this block
    // before it is overwritten; otherwise a damaged link would be spread to other blocks.
    if (zkLoadLE32(priorBlock + kVarBlkNext) != number) engine_.RaiseCorrupt(prior, "The data block list is broken");
    zkStoreLE32(priorBlock + kVarBlkNext, next);
  } else {
    if (zkLoadLE32(section + kVarSecFirst) != number) engine_.RaiseCorrupt(number, "The data block list is broken");
    zkStoreLE32(section + kVarSecFirst, next);
  }
  if (next != 0) {
    TzkHeapBlockRelease release;
    uint8_t* nextBlock = engine_.Heap().GetDataBlock(&transaction, next, release, true);
    if (zkLoadLE32(nextBlock + kVarBlkPrior) != number) engine_.RaiseCorrupt(next, "The data block list is broken");
    zkStoreLE32(nextBlock + kVarBlkPrior, prior);
  } else {
    if (zkLoadLE32(section + kVarSecLast) != number) engine_.RaiseCorrupt(number, "The data block list is broken");
    zkStoreLE32(section + kVarSecLast, prior);
  }
  // Keeps both neighbours for a walk that still stands on this block, or that later starts from a
  // reference into it.
  engine_.RememberReleased(transaction, number, prior, next);
}

// The heap engine sees the number as Int32 while the section stores four raw bytes; the casts here
// and in SetFirstMapBlock leave the bits unchanged.
int32_t TzkVariableRecordHeapHeaderHandler::GetFirstMapBlock(TzkBaseFileHeaderAccess& header) {
  return static_cast<int32_t>(zkLoadLE32(Section(header) + kSecFirstMap));
}

void TzkVariableRecordHeapHeaderHandler::SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) {
  zkStoreLE32(Section(header) + kSecFirstMap, static_cast<uint32_t>(block));
}

// ---- Engine -----------------------------------------------------------------------------------------

const TzkBaseRecordEngine::TClass& TzkVariableRecordEngine::StaticClassInfo() noexcept {
  // Built on the first call and shared from then on; initialization of a local static is
  // thread-safe. It carries the factory and the descriptor check as function pointers, so the
  // engine can be used through its registration without naming the class.
  static const TClass info(
      "TzkVariableRecordEngine", &TzkBaseRecordEngine::StaticClassInfo(),
      TzkRecordEngineClassOps{&TzkVariableRecordEngine::New, &TzkVariableRecordEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseRecordEngine> TzkVariableRecordEngine::New(const TzkBaseTableDescriptor& table,
                                                                  const TzkBaseRecordDescriptor& descriptor,
                                                                  TzkBaseTransaction* transaction,
                                                                  TzkBlockAccessList accesses) {
  return std::make_unique<TzkVariableRecordEngine>(table, descriptor, transaction, accesses);
}

// With a transaction the header section is set up empty; without one the existing section is only
// located. The descriptor checks come first because the static_cast and the heap engine depend on
// them.
TzkVariableRecordEngine::TzkVariableRecordEngine(const TzkBaseTableDescriptor& table,
                                                 const TzkBaseRecordDescriptor& descriptor,
                                                 TzkBaseTransaction* transaction, TzkBlockAccessList accesses)
    : TzkBaseRecordEngine(table, descriptor, accesses) {
  if (!IsHeapRecordDescriptor(&descriptor))
    throw EzkVariableRecordEngineException(zkErrInvalidDescriptor, "TzkHeapRecordDescriptor is required");
  const auto& heapRecord = static_cast<const TzkHeapRecordDescriptor&>(descriptor);
  if (!heapRecord.GetHeapDescriptor())
    throw EzkVariableRecordEngineException(zkErrInvalidDescriptor, "A HeapDescriptor is required");
  // The lower bound keeps scratch buffers usable for very short records: a record of 3 bytes still
  // gets a buffer of zkRecItemMinData bytes.
  pool_ = zkGetPool(std::max<uint32_t>(GetRecordLength(), zkRecItemMinData));
  std::string name = descriptor.GetHeaderSection();
  if (name.empty()) name = "Record";
  {
    // The header is opened for writing only when a transaction is given. The enclosing scope
    // closes it again before the heap engine is created.
    std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, transaction != nullptr);
    if (transaction) {
      sectionOffset_ = header->FindSection(name, zkVariableRecordSectionSize, false, true);
      // Zero bytes are a valid empty state: record count 0, no first or last data block and no map
      // block.
      std::memset(zkHeaderImage(*header) + sectionOffset_, 0, zkVariableRecordSectionSize);
    } else {
      sectionOffset_ = header->FindSection(name, zkVariableRecordSectionSize, false, false);
    }
  }
  // The heap engine is given the handler through which it reports new and released data blocks, so
  // the block list follows its allocations without further calls from the record code.
  heap_ = TzkBaseHeapEngine::CreateForDescriptor(heapRecord.GetHeapDescriptor(), BlockAccess(), CreateHeaderHandler());
  compression_ = TzkBaseRecordCompressionEngine::CreateForDescriptor(heapRecord.GetRecordCompression());
}

TzkVariableRecordEngine::~TzkVariableRecordEngine() = default;

std::unique_ptr<TzkHeapHeaderHandler> TzkVariableRecordEngine::CreateHeaderHandler() {
  return std::make_unique<TzkVariableRecordHeapHeaderHandler>(*this);
}

// Checks the descriptors and, when a dictionary is present, raises the record file's block size
// until a record fits. The size is not lowered, so a larger choice by the user or by another table
// in the same file stays.
void TzkVariableRecordEngine::CheckDescriptor(const TzkBaseTableDescriptor& table) {
  const TzkBaseRecordDescriptor* descriptor = table.GetRecordDescriptor();
  if (!IsHeapRecordDescriptor(descriptor))
    throw EzkVariableRecordEngineException(zkErrInvalidDescriptor,
                                           "Record descriptor must be a TzkHeapRecordDescriptor is required");
  const auto* heapRecord = static_cast<const TzkHeapRecordDescriptor*>(descriptor);
  if (!heapRecord->GetHeapDescriptor())
    throw EzkVariableRecordEngineException(zkErrInvalidDescriptor, "A HeapDescriptor is required");
  TzkBaseHeapEngine::CheckDescriptorEngine(heapRecord->GetHeapDescriptor());
  TzkBaseRecordCompressionEngine::CheckDescriptorEngine(heapRecord->GetRecordCompression());
  const TzkDataDictionary* dictionary = table.GetDictionary();
  if (!dictionary) return;
  // Computed in 64 bits so the addition cannot wrap. A record length of 4000 needs 4025 usable
  // bytes in a block.
  const int64_t needed = int64_t{table.GetFieldsDescriptor()->GetRecordLength()} + 25;
  // Finds the smallest size index whose usable size is enough. zkMaxSizeIndex is itself a valid
  // index, so only a value above it means that no block size holds the record.
  int index = 0;
  while (index <= zkMaxSizeIndex && dictionary->GetUsableBlockSize(index) < needed) ++index;
  if (index > zkMaxSizeIndex)
    throw EzkVariableRecordEngineException(zkErrRecordTooLarge, zkGetErrorText(zkErrRecordTooLarge));
  TzkFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(descriptor->GetFileNumber());
  if (file->GetBlockSizeIndex() < index) file->SetBlockSizeIndex(index);
}

// ---- Items ------------------------------------------------------------------------------------------

void TzkVariableRecordEngine::Encode(const void* record, uint8_t* buffer, TzkEncodedRecord& encoded) {
  // A result of 0 means the record is stored as it is. encoded.Data then points at the caller's
  // record, otherwise into `buffer`, so both must stay alive until the item has been written.
  const uint32_t compressed = compression_->Compress(record, buffer);
  if (compressed > 0) {
    encoded.Flags = 0;
    encoded.Data = buffer;
    encoded.Length = compressed;
  } else {
    encoded.Flags = zkRecItemUncompressed;
    encoded.Data = static_cast<const uint8_t*>(record);
    encoded.Length = GetRecordLength();
  }
  encoded.PaddingLength = 0;
  if (encoded.Length < zkRecItemMinData) {
    // The last padding byte holds the number of padding bytes.
    encoded.Flags |= zkRecItemPadded;
    // At least 1 here, so the index of the last padding byte is valid. If the minimum were 8, a
    // record of 5 bytes would get 3 padding bytes: 0, 0, 3.
    encoded.PaddingLength = zkRecItemMinData - encoded.Length;
    std::memset(encoded.Padding, 0, sizeof(encoded.Padding));
    encoded.Padding[encoded.PaddingLength - 1] = static_cast<uint8_t>(encoded.PaddingLength);
  }
}

// `item` must have room for the flag byte, the data and the padding. The flags are passed
// separately from encoded.Flags, and a padding length of 0 copies nothing.
void TzkVariableRecordEngine::WriteItem(uint8_t* item, const TzkEncodedRecord& encoded, uint8_t flags) const {
  item[0] = flags;
  std::memmove(item + 1, encoded.Data, encoded.Length);
  std::memcpy(item + 1 + encoded.Length, encoded.Padding, encoded.PaddingLength);
}

// Unpacks an item that holds record data, either a home item or a moved body; forwarders are
// rejected. With a null `record` the flags, length and padding are still checked, but nothing is
// copied or decompressed. The block and segment serve the error messages.
void TzkVariableRecordEngine::DecodeItem(const uint8_t* item, uint32_t length, void* record, uint32_t block,
                                         uint32_t segment) {
  if (length < 1) RaiseCorrupt(block, zkFormat("Record item %u is empty", segment));
  const uint8_t flags = item[0];
  // The body flag passes this test, because DecodeHome also hands over moved bodies.
  if ((flags & 0xF0) != 0 || (flags & zkRecItemForwarder) != 0)
    RaiseCorrupt(block, zkFormat("Record item %u carries invalid flags %u", segment, flags));
  if (flags & zkRecItemUncompressed) {
    // A longer item is accepted: an uncompressed record may be followed by padding, which needs no
    // decoding since the record length is known.
    if (length < 1 + GetRecordLength())
      RaiseCorrupt(block, zkFormat("Record item %u is shorter than the record", segment));
    if (record) std::memcpy(record, item + 1, GetRecordLength());
    return;
  }
  uint32_t data = length - 1;
  if (flags & zkRecItemPadded) {
    // The last byte tells how much to cut off. An item of 12 bytes has 11 after the flags; a last
    // byte of 3 leaves 8 for the decompressor.
    const uint32_t padding = item[length - 1];
    // The upper bound keeps the unsigned subtraction below from wrapping to a huge length.
    if (padding == 0 || padding > data) RaiseCorrupt(block, zkFormat("Record item %u has invalid padding", segment));
    data -= padding;
  }
  if (!record) return;
  try {
    compression_->Decompress(item + 1, data, record);
  } catch (const EzkBaseException& e) {
    // Only a corruption error is raised anew, now naming the block and the segment; any other
    // error passes through unchanged.
    if (e.GetErrorCode() != zkErrFileCorrupt) throw;
    RaiseCorrupt(block, zkFormat("Record item %u does not decompress: %s", segment, e.GetBodyText()));
  }
}

// A forwarder is the flag byte, the body's segment at offset 1 and its block at offset 5. Only the
// length is checked here; whether the target really is a body is checked by the callers once they
// have fetched it.
void TzkVariableRecordEngine::ForwarderTarget(const uint8_t* item, uint32_t length, uint32_t block, uint32_t segment,
                                              uint32_t& bodySegment, uint32_t& bodyBlock) const {
  if (length != 1 + 8) RaiseCorrupt(block, zkFormat("Forwarder %u does not have 9 bytes", segment));
  bodySegment = zkLoadLE32(item + 1);
  bodyBlock = zkLoadLE32(item + 5);
}

// Decodes the record of a home item, following a forwarder by exactly one hop. The optional holder
// outputs receive where the data really lies: the home itself, or the body of a moved record. The
// caller must keep the home's block pinned, since `item` points into it.
void TzkVariableRecordEngine::DecodeHome(TzkBaseTransaction* transaction, const uint8_t* item, uint32_t length,
                                         uint32_t block, uint32_t segment, void* record, uint32_t* holderSegment,
                                         uint32_t* holderBlock) {
  if (length < 1) RaiseCorrupt(block, zkFormat("Record item %u is empty", segment));
  if ((item[0] & zkRecItemForwarder) == 0) {
    DecodeItem(item, length, record, block, segment);
    if (holderSegment) *holderSegment = segment;
    if (holderBlock) *holderBlock = block;
    return;
  }
  uint32_t bodySegment = 0;
  uint32_t bodyBlock = 0;
  ForwarderTarget(item, length, block, segment, bodySegment, bodyBlock);
  TzkHeapBlockRelease release;
  uint8_t* bodyImage = nullptr;
  uint16_t bodyLength = 0;
  const uint8_t* body =
      heap_->GetItem(transaction, false, release, bodyImage, bodyLength, bodySegment, bodyBlock);
  // The target must be a body and not another forwarder. This rules out chains and loops, and a
  // stale forwarder cannot deliver some other record's home item.
  if (bodyLength < 1 || (body[0] & zkRecItemBody) == 0 || (body[0] & zkRecItemForwarder) != 0)
    RaiseCorrupt(bodyBlock, zkFormat("Forwarder %u of block %u does not lead to a moved record body", segment, block));
  DecodeItem(body, bodyLength, record, bodyBlock, bodySegment);
  if (holderSegment) *holderSegment = bodySegment;
  if (holderBlock) *holderBlock = bodyBlock;
}

// Deletes the body a forwarder leads to; the home item is left to the caller. The flag check keeps
// a damaged forwarder from deleting another record's home item.
void TzkVariableRecordEngine::DeleteBody(TzkBaseTransaction& transaction, uint32_t segment, uint32_t block) {
  TzkHeapBlockRelease release;
  uint8_t* image = nullptr;
  uint16_t length = 0;
  const uint8_t* body = heap_->GetItem(&transaction, true, release, image, length, segment, block);
  if (length < 1 || (body[0] & zkRecItemBody) == 0 || (body[0] & zkRecItemForwarder) != 0)
    RaiseCorrupt(block, zkFormat("Item %u is not a moved record body", segment));
  heap_->BlockHeap().DeleteSegment(image, segment);
}

// `offset` is one of the section field constants, counted from the start of the engine's section.
// The header is held only for this read.
int32_t TzkVariableRecordEngine::ReadSectionField(TzkBaseTransaction* transaction, uint32_t offset) const {
  TzkHeldHeader header(*this, transaction, false);
  return static_cast<int32_t>(zkLoadLE32(zkHeaderImage(*header) + sectionOffset_ + offset));
}

void TzkVariableRecordEngine::AddRecordCount(TzkBaseTransaction& transaction, int32_t delta) {
  // Shared by both paths below. `delta` is signed: Insert passes 1 and Delete passes -1.
  auto add = [&](TzkBaseFileHeaderAccess& header) {
    uint8_t* field = zkHeaderImage(header) + sectionOffset_ + kVarSecCount;
    zkStoreLE32(field, static_cast<uint32_t>(static_cast<int32_t>(zkLoadLE32(field)) + delta));
  };
  // The header stays open for writing for the level's next change.
  TzkHoldGuard hold(*this, transaction);
  // Without a hold, or with one that does not keep the header for writing, the header is opened
  // for this single change.
  if (!hold || !hold.Keeps(true)) {
    TzkHeldHeader header(*this, &transaction, true);
    add(*header);
    return;
  }
  try {
    add(hold.Header());
  } catch (...) {
    // After a failure the header is dropped from the hold, so the level's next change does not go
    // on with it.
    hold.Drop();
    throw;
  }
}

// ---- Changes ------------------------------------------------------------------------------------------

void TzkVariableRecordEngine::Insert(TzkBaseTransaction& transaction, TzkRefNr& refNr, const void* record) {
  // The reference stays 0 until the item is stored and counted, so a caller that catches an
  // exception does not find a half-made reference.
  refNr = 0;
  TzkPoolBuffer buffer(pool_);
  TzkEncodedRecord encoded;
  Encode(record, buffer.Get(), encoded);
  // The item is handed over in three pieces in the order WriteItem lays them out, which saves
  // joining them first. The padding piece has length 0 when the data reaches the minimum.
  const TzkHeapPiece pieces[] = {{&encoded.Flags, 1},
                                 {encoded.Data, static_cast<int32_t>(encoded.Length)},
                                 {encoded.Padding, static_cast<int32_t>(encoded.PaddingLength)}};
  const TzkHeapItemRef item = heap_->AllocItem(transaction, pieces);
  // A reference of 0 means the heap engine found no place for an item of this size. The check
  // comes before the count is raised.
  if (item == 0) throw EzkVariableRecordEngineException(zkErrRecordTooLarge, zkGetErrorText(zkErrRecordTooLarge));
  AddRecordCount(transaction, 1);
  refNr = item;
}

// Removes a record by its home reference: first the moved body if there is one, then the home
// item, and last the record count.
void TzkVariableRecordEngine::Delete(TzkBaseTransaction& transaction, TzkRefNr refNr) {
  const uint32_t segment = zkHeapItemSegment(refNr);
  const uint32_t block = zkHeapItemBlock(refNr);
  {
    TzkHeapBlockRelease release;
    uint8_t* image = nullptr;
    uint16_t length = 0;
    const uint8_t* item = heap_->GetItem(&transaction, true, release, image, length, segment, block);
    if (length < 1) RaiseCorrupt(block, zkFormat("Record item %u is empty", segment));
    // A moved body is deleted only through its home.
    if (item[0] & zkRecItemBody)
      throw EzkVariableRecordEngineException(zkErrInvalidRecordRef, zkGetErrorText(zkErrInvalidRecordRef));
    if (item[0] & zkRecItemForwarder) {
      uint32_t bodySegment = 0;
      uint32_t bodyBlock = 0;
      // The target must be read while the home item still exists, as it is the only link to the
      // body.
      ForwarderTarget(item, length, block, segment, bodySegment, bodyBlock);
      DeleteBody(transaction, bodySegment, bodyBlock);
    }
    // May give the block back to the file: it is not touched afterwards.
    heap_->BlockHeap().DeleteSegment(image, segment);
  }
  // The scope above has ended, so the home's block is no longer pinned when the header is taken
  // for writing.
  AddRecordCount(transaction, -1);
}

// Replaces a record under an unchanged reference, so the record count stays as it is. The new item
// goes into the home when the block can hold it; otherwise it goes to a new body and the home
// becomes a forwarder. A body left from an earlier move is deleted at the end in both cases.
void TzkVariableRecordEngine::Update(TzkBaseTransaction& transaction, const void* newRecord, void* oldRecord,
                                     TzkRefNr refNr) {
  const uint32_t segment = zkHeapItemSegment(refNr);
  const uint32_t block = zkHeapItemBlock(refNr);
  TzkHeapBlockRelease release;
  uint8_t* image = nullptr;
  uint16_t length = 0;
  const uint8_t* item = heap_->GetItem(&transaction, true, release, image, length, segment, block);
  if (length < 1) RaiseCorrupt(block, zkFormat("Record item %u is empty", segment));
  // A reference to a moved body is refused; the record can be changed only through its home.
  if (item[0] & zkRecItemBody)
    throw EzkVariableRecordEngineException(zkErrInvalidRecordRef, zkGetErrorText(zkErrInvalidRecordRef));
  uint32_t oldBodySegment = 0;
  uint32_t oldBodyBlock = 0;
  // Remembered now because the home item is overwritten below. An old body block of 0 stands for a
  // record that was not moved.
  if (item[0] & zkRecItemForwarder) ForwarderTarget(item, length, block, segment, oldBodySegment, oldBodyBlock);
  // The old record must be decoded before the home is resized, since `item` points at the bytes
  // about to change.
  if (oldRecord) DecodeHome(&transaction, item, length, block, segment, oldRecord);

  TzkPoolBuffer buffer(pool_);
  TzkEncodedRecord encoded;
  Encode(newRecord, buffer.Get(), encoded);
  // Segment lengths are 16 bits wide. Without the limit below, a length of 65540 would be cut to 4
  // and the resize would seem to succeed.
  const uint32_t itemLength = encoded.ItemLength();
  uint8_t* home = itemLength <= 65535
                      ? heap_->BlockHeap().ResizeSegment(image, static_cast<uint16_t>(itemLength), segment)
                      : nullptr;
  if (home) {
    WriteItem(home, encoded, encoded.Flags);
  } else {
    // The record moves to a body elsewhere; the home becomes a forwarder.
    const uint8_t bodyFlags = static_cast<uint8_t>(encoded.Flags | zkRecItemBody);
    const TzkHeapPiece pieces[] = {{&bodyFlags, 1},
                                   {encoded.Data, static_cast<int32_t>(encoded.Length)},
                                   {encoded.Padding, static_cast<int32_t>(encoded.PaddingLength)}};
    // The body is stored first because the forwarder needs its reference. A record that was
    // already moved gets a fresh body too, so forwarders do not build up into chains.
    const TzkHeapItemRef body = heap_->AllocItem(transaction, pieces);
    if (body == 0) throw EzkVariableRecordEngineException(zkErrRecordTooLarge, zkGetErrorText(zkErrRecordTooLarge));
    // The placement may have compacted the home's block: the home item is
    // looked up again by its number.
    home = heap_->BlockHeap().ResizeSegment(image, 1 + 8, segment);
    // A forwarder has 9 bytes: the flag byte and two 4-byte numbers. The new body is already
    // stored at this point, so the home has to accept the link to it.
    zkAssert(home != nullptr, "a record item refused to shrink to a forwarder");
    home[0] = zkRecItemForwarder;
    zkStoreLE32(home + 1, zkHeapItemSegment(body));
    zkStoreLE32(home + 5, zkHeapItemBlock(body));
  }
  // Done last, when the home no longer refers to the old body. If a record moved to block 40 fits
  // its home again, the home now holds the data and the item in block 40 is removed.
  if (oldBodyBlock != 0) DeleteBody(transaction, oldBodySegment, oldBodyBlock);
}

// ---- Reads -------------------------------------------------------------------------------------------

void TzkVariableRecordEngine::Read(TzkBaseTransaction* transaction, void* record, TzkRefNr refNr) {
  const uint32_t segment = zkHeapItemSegment(refNr);
  const uint32_t block = zkHeapItemBlock(refNr);
  TzkHeapBlockRelease release;
  uint8_t* image = nullptr;
  uint16_t length = 0;
  // The item points into the pinned block, so `release` has to live until DecodeHome has finished.
  const uint8_t* item = heap_->GetItem(transaction, false, release, image, length, segment, block);
  DecodeHome(transaction, item, length, block, segment, record);
}

void TzkVariableRecordEngine::GetRecordCount(TzkBaseTransaction* transaction, int32_t& count) {
  count = ReadSectionField(transaction, kVarSecCount);
}

// Forward walks start at the first block and backward walks at the last; 0 means there is no data
// block.
uint32_t TzkVariableRecordEngine::FirstBlock(TzkBaseTransaction* transaction, bool forward) const {
  return static_cast<uint32_t>(ReadSectionField(transaction, forward ? kVarSecFirst : kVarSecLast));
}

// Calls `visit` for each home item from the given position until it returns true or the list ends.
// `segment` is the position already passed: the search goes on behind it, or before it when
// walking backward. Bodies are skipped because their record is reached through its forwarder;
// otherwise a moved record would be seen twice.
template <class TVisit>
void TzkVariableRecordEngine::Walk(TzkBaseTransaction* transaction, uint32_t block, uint32_t segment, bool forward,
                                   TVisit&& visit) {
  TzkBlockWalkGuard guard(*this, transaction);
  TzkWalkTimeout timeout;
  const TzkBaseBlockHeapEngine& blockHeap = heap_->BlockHeap();
  while (block != 0) {
    timeout.Block();
    guard.Step(block);
    TzkHeapBlockRelease release;
    const uint8_t* image = heap_->GetDataBlock(transaction, block, release, false);
    uint16_t length = 0;
    while (const uint8_t* item = forward ? blockHeap.NextSegment(image, segment, length)
                                         : blockHeap.PriorSegment(image, segment, length)) {
      timeout.Record();
      // Has to come before the flag byte is read, as an empty item has none.
      if (length < 1) RaiseCorrupt(block, zkFormat("Record item %u is empty", segment));
      if (item[0] & zkRecItemBody) continue;
      if (visit(image, item, length, block, segment)) return;
    }
    // A visit may have given the block back (a deleting walk): its old
    // neighbours continue the walk.
    uint32_t neighbour = 0;
    if (ReleasedNeighbour(transaction, block, forward, neighbour))
      block = neighbour;
    else
      block = zkLoadLE32(image + (forward ? kVarBlkNext : kVarBlkPrior));
    // A new block is entered at its edge: 0 lies before its first segment, kFromLast behind its
    // last.
    segment = forward ? 0 : kFromLast;
  }
}

// Finds the record next to `start` in the given direction, or the outermost one when `start` is 0.
// At the end of the table refNr stays 0 and no exception is raised.
void TzkVariableRecordEngine::Step(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start,
                                   bool forward, bool* last) {
  refNr = 0;
  if (last) *last = false;
  uint32_t block = 0;
  uint32_t segment = forward ? 0 : kFromLast;
  if (start == 0) {
    block = FirstBlock(transaction, forward);
  } else {
    block = zkHeapItemBlock(start);
    uint32_t neighbour = 0;
    // When the start block was given back, its segment number no longer means anything. The walk
    // then enters the neighbour at its edge, as `segment` was set above.
    if (ReleasedNeighbour(transaction, block, forward, neighbour))
      block = neighbour;
    else
      segment = zkHeapItemSegment(start);
  }
  Walk(transaction, block, segment, forward,
       [&](const uint8_t* image, const uint8_t* item, uint16_t length, uint32_t itemBlock, uint32_t itemSegment) {
         // Decoding comes before the reference is set, so a record that cannot be decoded leaves
         // refNr at 0.
         if (record) DecodeHome(transaction, item, length, itemBlock, itemSegment, record);
         refNr = MakeVarRef(itemSegment, itemBlock);
         // Only in the last block of the list can the answer be true; with a block following,
         // `last` stays false even if that block turns out to hold no record.
         if (last && zkLoadLE32(image + kVarBlkNext) == 0) {
           // The rest of the block: bodies only (or nothing) makes it the last.
           const TzkBaseBlockHeapEngine& blockHeap = heap_->BlockHeap();
           // A separate position, so that looking ahead does not disturb the walk. An empty item
           // counts as a home, which leaves `last` false; the next step then meets the item and
           // reports it.
           uint32_t after = itemSegment;
           uint16_t afterLength = 0;
           bool home = false;
           while (const uint8_t* next = blockHeap.NextSegment(image, after, afterLength))
             if (afterLength < 1 || !(next[0] & zkRecItemBody)) {
               home = true;
               break;
             }
           *last = !home;
         }
         return true;
       });
}

void TzkVariableRecordEngine::NextRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                        TzkRefNr start) {
  Step(transaction, refNr, record, start, true);
}

void TzkVariableRecordEngine::NextRefNrAtEnd(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                             TzkRefNr start, bool& last) {
  Step(transaction, refNr, record, start, true, &last);
}

void TzkVariableRecordEngine::PriorRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                         TzkRefNr start) {
  Step(transaction, refNr, record, start, false);
}

// Decodes each record into one shared buffer, so a callback must copy what it wants to keep. A
// walk that runs to the end without being stopped leaves refNr at 0.
void TzkVariableRecordEngine::Scan(TzkBaseTransaction* transaction, TzkRefNr& refNr,
                                   const TzkBaseFilterEngine* filter, void* argument, TzkRecordWalkCallback callback,
                                   void* userData, const void** record, bool forward) {
  zkAssert(callback != nullptr, "a record walk needs a callback");
  refNr = 0;
  TzkWalkRecord target(record, pool_);
  Walk(transaction, FirstBlock(transaction, forward), forward ? 0 : kFromLast, forward,
       [&](const uint8_t*, const uint8_t* item, uint16_t length, uint32_t itemBlock, uint32_t itemSegment) {
         DecodeHome(transaction, item, length, itemBlock, itemSegment, target.Target());
         if (!Passes(filter, target.Target())) return false;
         // A callback result of 1 stops the scan and makes this record the result; other values go
         // on. The callback receives the home's segment and block, also for a moved record.
         if (callback(userData, argument, target.Target(), itemSegment, itemBlock) != 1) return false;
         refNr = MakeVarRef(itemSegment, itemBlock);
         return true;
       });
}

void TzkVariableRecordEngine::ScanForward(TzkBaseTransaction* transaction, TzkRefNr& refNr,
                                          const TzkBaseFilterEngine* filter, void* argument,
                                          TzkRecordWalkCallback callback, void* userData, const void** record) {
  Scan(transaction, refNr, filter, argument, callback, userData, record, true);
}

void TzkVariableRecordEngine::ScanBackward(TzkBaseTransaction* transaction, TzkRefNr& refNr,
                                           const TzkBaseFilterEngine* filter, void* argument,
                                           TzkRecordWalkCallback callback, void* userData, const void** record) {
  Scan(transaction, refNr, filter, argument, callback, userData, record, false);
}

// Counts the records that pass the filter up to and including refNr, from either end. If refNr is
// the third passing record, count is 3 and the result 0. If it is found but filtered out, count
// holds those before it and the result is zkErrNoCurrentRecord; if it is not found, count holds
// all that pass and the result is zkErrEndOfTable.
TzkErrorCode TzkVariableRecordEngine::GetRecNo(TzkBaseTransaction* transaction, const TzkBaseFilterEngine* filter,
                                               bool fromEnd, int32_t& count, TzkRefNr refNr) {
  count = 0;
  const bool filtered = IsActive(filter);
  // Records are decoded only for the filter. Without an active one the items are merely counted
  // and no buffer is taken.
  std::unique_ptr<TzkPoolBuffer> buffer = filtered ? std::make_unique<TzkPoolBuffer>(pool_) : nullptr;
  TzkErrorCode result = zkErrEndOfTable;
  Walk(transaction, FirstBlock(transaction, !fromEnd), fromEnd ? kFromLast : 0, !fromEnd,
       [&](const uint8_t*, const uint8_t* item, uint16_t length, uint32_t itemBlock, uint32_t itemSegment) {
         bool passes = true;
         if (filtered) {
           DecodeHome(transaction, item, length, itemBlock, itemSegment, buffer->Get());
           passes = Passes(filter, buffer->Get());
         }
         if (MakeVarRef(itemSegment, itemBlock) == refNr) {
           if (passes) ++count;
           result = passes ? 0 : zkErrNoCurrentRecord;
           return true;
         }
         if (passes) ++count;
         return false;
       });
  return result;
}

// The reverse of GetRecNo: finds the record with the given 1-based number among those passing the
// filter. Number 3 skips two passing records and returns the third; a number beyond the last gives
// zkErrEndOfTable and a reference of 0.
TzkErrorCode TzkVariableRecordEngine::FindRecNo(TzkBaseTransaction* transaction, uint32_t number, bool fromEnd,
                                                const TzkBaseFilterEngine* filter, TzkRefNr& refNr) {
  refNr = 0;
  // Without this return the countdown below would wrap from 0 to the largest 32-bit value.
  if (number == 0) return zkErrEndOfTable;
  const bool filtered = IsActive(filter);
  std::unique_ptr<TzkPoolBuffer> buffer = filtered ? std::make_unique<TzkPoolBuffer>(pool_) : nullptr;
  uint32_t remaining = number;
  Walk(transaction, FirstBlock(transaction, !fromEnd), fromEnd ? kFromLast : 0, !fromEnd,
       [&](const uint8_t*, const uint8_t* item, uint16_t length, uint32_t itemBlock, uint32_t itemSegment) {
         if (filtered) {
           DecodeHome(transaction, item, length, itemBlock, itemSegment, buffer->Get());
           if (!Passes(filter, buffer->Get())) return false;
         }
         if (--remaining > 0) return false;
         refNr = MakeVarRef(itemSegment, itemBlock);
         return true;
       });
  return refNr != 0 ? 0 : zkErrEndOfTable;
}

// Reads one record and passes it to the callback if the filter accepts it, returning the
// callback's result. A result of 0 can thus also mean that the filter refused the record.
uint8_t TzkVariableRecordEngine::ReadFiltered(TzkBaseTransaction* transaction, const void** record,
                                              const TzkBaseFilterEngine* filter, void* argument,
                                              TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) {
  zkAssert(callback != nullptr, "a filtered read needs a callback");
  const uint32_t segment = zkHeapItemSegment(refNr);
  const uint32_t block = zkHeapItemBlock(refNr);
  TzkHeapBlockRelease release;
  uint8_t* image = nullptr;
  uint16_t length = 0;
  const uint8_t* item = heap_->GetItem(transaction, false, release, image, length, segment, block);
  // Nobody needs the contents here, so the item is fetched but not decoded, and the callback gets
  // a null record with the segment and block of refNr.
  if (!record && !IsActive(filter)) {
    release.Release();
    return callback(userData, argument, nullptr, segment, block);
  }
  TzkPoolBuffer buffer(pool_);
  uint32_t holderSegment = segment;
  uint32_t holderBlock = block;
  // For a moved record the holder becomes the body's place, and the callback below is given that
  // instead of the home's.
  DecodeHome(transaction, item, length, block, segment, buffer.Get(), &holderSegment, &holderBlock);
  // The record is now in the pool buffer, so the block is let go before the filter and the
  // callback run.
  release.Release();
  if (!Passes(filter, buffer.Get())) return 0;
  TzkVarPointerReset reset{record};
  if (record) *record = buffer.Get();
  return callback(userData, argument, buffer.Get(), holderSegment, holderBlock);
}

// Takes what records it can from a bare block image, without the block list or other blocks. The
// result is that of the last callback made, or 0 when there was none; a callback result of 1 ends
// the block.
uint8_t TzkVariableRecordEngine::RecoverBlock(const uint8_t* image, uint32_t blockNumber, void* argument,
                                              TzkRecordWalkCallback callback, void* userData, const void** record) {
  zkAssert(callback != nullptr, "block recovery needs a callback");
  if (!image || std::memcmp(image, heap_->GetDataBlockSignature().data(), 4) != 0 ||
      zkLoadLE32(image + 4) != blockNumber)
    return 0;
  TzkWalkRecord target(record, pool_);
  TzkWalkTimeout timeout;
  const TzkBaseBlockHeapEngine& blockHeap = heap_->BlockHeap();
  uint8_t result = 0;
  uint32_t segment = 0;
  for (;;) {
    // Shows after an exception whether the search moved on. If it did, only that entry is passed
    // over; if not, repeating the call would loop forever.
    const uint32_t before = segment;
    const uint8_t* item = nullptr;
    uint16_t length = 0;
    try {
      item = blockHeap.NextSegment(image, segment, length);
    } catch (const EzkBaseException&) {
      // A damaged directory entry is skipped; a damaged trailer ends the
      // block.
      if (segment == before) break;
      continue;
    }
    if (!item || length < 2) break;
    timeout.Record();
    // A forwarder holds no data. Its record is recovered from the block with the body, which is
    // why bodies are decoded here although Walk skips them.
    if (item[0] & zkRecItemForwarder) continue;
    try {
      DecodeItem(item, length, target.Target(), blockNumber, segment);
    } catch (const EzkBaseException&) {
      // An item that cannot be decoded is passed over, so the rest of the block is still tried.
      continue;
    }
    result = callback(userData, argument, target.Target(), 0, 0);
    if (result == 1) break;
  }
  return result;
}

void TzkVariableRecordEngine::ForEachRecord(TzkBaseTransaction& transaction, TzkRecordVisitor visitor,
                                            void* userData) {
  (void)transaction;
  (void)visitor;
  (void)userData;
  // This engine has no unchecked visit of all records; the call always raises zkErrNotSupported
  // and the visitor is not called.
  throw EzkVariableRecordEngineException(zkErrNotSupported, zkGetErrorText(zkErrNotSupported));
}

// A rollback puts released blocks back into the list, so their own links count again. The
// remembered neighbours are dropped only if they belong to the transaction rolled back.
void TzkVariableRecordEngine::AfterRollback(TzkBaseTransaction& transaction) {
  heap_->AfterRollback(transaction);
  std::lock_guard<std::mutex> g(releasedMutex_);
  if (transaction.Number() == releasedTransaction_) released_.clear();
}

// ---- Blocks given back ---------------------------------------------------------------------------------

void TzkVariableRecordEngine::RememberReleased(TzkBaseTransaction& transaction, uint32_t block, uint32_t prior,
                                               uint32_t next) {
  std::lock_guard<std::mutex> g(releasedMutex_);
  // The map serves one transaction at a time. The first release by a different transaction
  // discards the entries of the one before.
  if (transaction.Number() != releasedTransaction_) {
    released_.clear();
    releasedTransaction_ = transaction.Number();
  }
  released_[block] = {prior, next};
}

// Called when a block number enters the list again; a number that is not remembered is no error.
void TzkVariableRecordEngine::ForgetReleased(uint32_t block) {
  std::lock_guard<std::mutex> g(releasedMutex_);
  released_.erase(block);
}

// Tells whether `block` was given back in this transaction and, if so, where a walk continues.
// True with neighbour 0 means the list ends there. On false the caller uses the block's own links,
// or the start position it was given.
bool TzkVariableRecordEngine::ReleasedNeighbour(TzkBaseTransaction* transaction, uint32_t block, bool forward,
                                                uint32_t& neighbour) {
  std::lock_guard<std::mutex> g(releasedMutex_);
  if (!transaction || transaction->Number() != releasedTransaction_) return false;
  auto it = released_.find(block);
  if (it == released_.end()) return false;
  // A neighbour given back later continues with its own neighbour.
  size_t steps = released_.size();
  // In the list 5, 9, 12, suppose 9 is released and then 12. Block 9 is remembered with 5 and 12,
  // block 12 with 5 and 0. Forward from 9 leads to 12, which is released as well, and on to 0, the
  // end; backward it leads to 5.
  neighbour = forward ? it->second.second : it->second.first;
  // Following at most as many links as there are entries ends the search even if remembered
  // neighbours lead back to each other.
  while (neighbour != 0 && steps-- > 0) {
    it = released_.find(neighbour);
    if (it == released_.end()) break;
    neighbour = forward ? it->second.second : it->second.first;
  }
  return true;
}

// Starts are counted, and only the first one does the work. The modules this engine builds on are
// started before it is registered under the name "Variable".
void zkseRecordEngineVariableInit() {
  std::lock_guard<std::mutex> g(gRecordEngineVariableMutex);
  if (gRecordEngineVariableStarts++ > 0) return;
  zksrRecordEngineBaseInit();
  zkseHeapEngineCachedInit();
  zkseRecordCompressionEngineSmartInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseRecordEngine>(TzkVariableRecordEngine::StaticClassInfo(), "Variable");
}

void zkseRecordEngineVariableShutdown() noexcept {
  std::lock_guard<std::mutex> g(gRecordEngineVariableMutex);
  // The work is done only when the last start is undone: after two starts the first shutdown just
  // lowers the count to 1. A shutdown without a start does nothing.
  if (gRecordEngineVariableStarts == 0 || --gRecordEngineVariableStarts > 0) return;
  // Undoes the start in reverse order: the engine is unregistered before the modules it uses are
  // shut down.
  TzkBaseSubEngine::UnregisterEngine<TzkBaseRecordEngine>(TzkVariableRecordEngine::StaticClassInfo());
  zkseRecordCompressionEngineSmartShutdown();
  zkseHeapEngineCachedShutdown();
  zksrRecordEngineBaseShutdown();
}
