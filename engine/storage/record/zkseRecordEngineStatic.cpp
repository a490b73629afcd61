/*
 * Keeps fixed-length records in numbered slots of data blocks and names each by a reference made
 * of block and slot number. A doubly linked list joins the data blocks for walks, and a second
 * chain holds the blocks with a free slot, where inserts go. Both start in a header section, which
 * also counts records and free slots, so inserting or deleting a record changes its block and that
 * section together. References go through the checks of GetDataBlock before a slot is touched,
 * unless the transaction's hold already has the block. Walks step through the used bits of each
 * block while it is pinned.
 */
#include "zkseRecordEngineStatic.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start count and, with it, the registration, so a start and a shutdown cannot
// interleave.
std::mutex gRecordEngineStaticMutex;
int gRecordEngineStaticStarts = 0;

// Header section fields.
constexpr uint32_t kSecCount = 0;
// First and last block of the doubly linked list of data blocks; both are 0 while the table has no
// block.
constexpr uint32_t kSecFirst = 4;
constexpr uint32_t kSecLast = 8;
// Free slots summed over the data blocks; a new block adds recordsPerBlock_ and each placed record
// takes one off.
constexpr uint32_t kSecFreeSlots = 12;
// Head of the singly linked chain of blocks with a free slot. 0 makes the next insert allocate a
// block.
constexpr uint32_t kSecFreeChain = 16;

// Data block fields.
constexpr uint32_t kBlkNext = 16;
// Neighbours in the block list: 0 in the next link marks the last block, 0 in the prior link the
// first.
constexpr uint32_t kBlkPrior = 20;
// Next block of the free-block chain. It is 0 at the chain's end and also in a full block, so it
// does not tell by itself whether a block is on the chain; a first free slot of 0 does.
constexpr uint32_t kBlkChain = 24;
// Head of the block's own list of free slots, counted from 1; 0 means the block is full.
constexpr uint32_t kBlkFirstFree = 28;
// Number of set bits in the bitmap. Walks use it to stop early, so it must change together with
// the bits.
constexpr uint32_t kBlkUsed = 30;
// One bit for each slot, bit 0 of the first byte standing for slot 1.
constexpr uint32_t kBlkBitmap = 32;

constexpr const char* kTextBlockRange = "Block number is either < 0, or >= number of blocks in file [%s, block %d]";
constexpr const char* kTextNotData = "Block just read from file is not a valid data block [%s, block %d]";
constexpr const char* kTextBadRef = "Number is not a valid Zelkor record reference number [%s, ref %d]";
constexpr const char* kTextDeleted = "Record has been deleted, cannot read/delete/update it [%s, ref %d]";

// The block goes into the high 32 bits and the slot into the low ones: block 5, slot 3 gives 5 *
// 4294967296 + 3 = 21474836483. Slots count from 1, so 0 is free to mean "no record".
constexpr TzkRefNr MakeRef(uint32_t slot, uint32_t block) noexcept {
  return static_cast<TzkRefNr>((static_cast<uint64_t>(block) << 32) | slot);
}

// Slots count from 1 but bits from 0, hence the - 1: slot 10 is bit 1 of the second bitmap byte.
// The slot must lie in 1..recordsPerBlock_; nothing is checked here.
bool IsUsed(const uint8_t* block, uint32_t slot) noexcept {
  return (block[kBlkBitmap + (slot - 1) / 8] >> ((slot - 1) % 8)) & 1;
}
// Changes the bit alone. The used count, the free slot list and the header fields are left to
// PlaceRecord, FreeSlot and EmptyBlocks.
void SetUsed(uint8_t* block, uint32_t slot, bool used) noexcept {
  uint8_t& byte = block[kBlkBitmap + (slot - 1) / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << ((slot - 1) % 8));
  byte = used ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

// The section must lie in a header image taken for writing. The sum is not checked for going below
// zero.
void AddToField(uint8_t* section, uint32_t offset, int32_t delta) {
  zkStoreLE32(section + offset, static_cast<uint32_t>(static_cast<int32_t>(zkLoadLE32(section + offset)) + delta));
}

// Stores a visited record through an in/out record argument.
struct TzkRecordOut {
  // A null Var means the caller wants no record. If *Var is set on entry, it is a buffer that gets
  // a copy; if it is null, it receives a pointer into the block.
  const void** Var;
  bool Copy;
  uint32_t Length;
  // The choice is made once, here, because Store itself sets *Var: testing it again later would
  // take a pointer into a block for the caller's buffer.
  explicit TzkRecordOut(const void** var, uint32_t length) : Var(var), Copy(var && *var), Length(length) {}
  void Store(const uint8_t* record) const {
    if (!Var) return;
    if (Copy)
      std::memcpy(const_cast<void*>(*Var), record, Length);
    else
      *Var = record;
  }
  // A pointer into a block must not outlive the walk.
  ~TzkRecordOut() {
    if (Var && !Copy) *Var = nullptr;
  }
};

// Points the out argument of a filtered read at the record for the call.
struct TzkPointerReset {
  // The destructor clears the pointer on a normal return and on an exception alike, so the caller
  // keeps no address into a block whose pin is gone.
  const void** Var;
  ~TzkPointerReset() {
    if (Var) *Var = nullptr;
  }
};

}  // namespace

// The class record is built on the first call and then shared. It carries New and CheckDescriptor,
// so an engine can be created and its descriptor checked through the class alone.
const TzkBaseRecordEngine::TClass& TzkStaticRecordEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkStaticRecordEngine", &TzkBaseRecordEngine::StaticClassInfo(),
                           TzkRecordEngineClassOps{&TzkStaticRecordEngine::New, &TzkStaticRecordEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseRecordEngine> TzkStaticRecordEngine::New(const TzkBaseTableDescriptor& table,
                                                                const TzkBaseRecordDescriptor& descriptor,
                                                                TzkBaseTransaction* transaction,
                                                                TzkBlockAccessList accesses) {
  return std::make_unique<TzkStaticRecordEngine>(table, descriptor, transaction, accesses);
}

// Works out the slot layout from the usable block size and the record length, then finds the
// header section. The layout is computed anew each time and not stored in the file, so a change to
// this arithmetic would misplace the slots of existing tables. Passing a transaction means
// creating the table, since the section is then zeroed whatever it held.
TzkStaticRecordEngine::TzkStaticRecordEngine(const TzkBaseTableDescriptor& table,
                                             const TzkBaseRecordDescriptor& descriptor,
                                             TzkBaseTransaction* transaction, TzkBlockAccessList accesses)
    : TzkBaseRecordEngine(table, descriptor, accesses) {
  const TzkDataDictionary* dictionary = table.GetDictionary();
  // A table without a dictionary counts as one with the newer header.
  oldHeader_ = dictionary && dictionary->GetHeaderSignature() == zkHeaderSignatureV1;
  // Geometry. A slot holds at least the 4-byte link of the free list.
  const uint32_t usable = static_cast<uint32_t>(BlockAccess().GetUsableSize());
  const uint32_t length = std::max<uint32_t>(GetRecordLength(), 4);
  // 33 bytes are the 32 before the bitmap and one bitmap byte. With 4096 usable bytes the longest
  // record is 4063: 4064 * 8 / (4063 * 8 + 1) is 1, so one slot fits. Block sizes stop at 65535
  // because the layout is kept in 16-bit fields.
  if (usable > 65535 || usable < 33 || GetRecordLength() > usable - 33)
    throw EzkStaticRecordEngineException(zkErrRecordTooLarge, zkGetErrorText(zkErrRecordTooLarge));
  // Counted in bits: a slot costs its bytes * 8 plus its one bitmap bit. With 4096 usable bytes
  // and 100-byte records this is 32512 / 801 = 40 slots, with a bitmap of 5 bytes.
  const uint32_t perBlock = ((usable - 32) * 8) / (length * 8 + 1);
  const uint32_t bitmap = (perBlock + 7) / 8;
  // Bytes left over are shared out among the slots: (4096 - 5 - 32) / 40 = 101 for a 100-byte
  // record.
  uint32_t slot = ((usable - bitmap - 32) / perBlock) & 0xFFFF;
  // Clears the low bits of the slot size one by one while the record still fits, which gives slots
  // the widest alignment the spare room allows. 101 becomes 100; clearing bit 2 as well would give
  // 96, too short, so it stays at 100.
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t cleared = slot & ~(1u << k);
    if (cleared < length) break;
    slot = cleared;
  }
  recordsPerBlock_ = static_cast<uint16_t>(perBlock);
  bitmapSize_ = static_cast<uint16_t>(bitmap);
  slotSize_ = static_cast<uint16_t>(slot);
  // The slots are packed against the end of the usable area, and unused bytes lie between the
  // bitmap and the first slot: 4096 - 40 * 100 = 96, while the bitmap ends at 37.
  firstSlot_ = static_cast<uint16_t>(usable - slot * perBlock);
  zkAssert(firstSlot_ >= bitmap + 32, "the slots of a data block overlap its bitmap");

  std::string name = descriptor.GetHeaderSection();
  if (name.empty()) name = "Record";
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, transaction != nullptr);
  if (transaction) {
    // The offset found here serves every later access of this engine to its section, so the
    // section must not move while the engine lives.
    sectionOffset_ = header->FindSection(name, zkStaticRecordSectionSize, false, true);
    // A zeroed section is an empty table: no records, no blocks, and no free-block chain, so the
    // first insert allocates a block.
    std::memset(zkHeaderImage(*header) + sectionOffset_, 0, zkStaticRecordSectionSize);
  } else {
    sectionOffset_ = header->FindSection(name, zkStaticRecordSectionSize, false, false);
  }
}

// Raises the block size of the file that holds the records until one record fits, before an engine
// is built on it. It uses the same 33 bytes as the constructor's check; the two must stay in step.
void TzkStaticRecordEngine::CheckDescriptor(const TzkBaseTableDescriptor& table) {
  const TzkDataDictionary* dictionary = table.GetDictionary();
  const TzkBaseRecordDescriptor* descriptor = table.GetRecordDescriptor();
  if (!dictionary || !descriptor) return;
  const int64_t needed = int64_t{table.GetFieldsDescriptor()->GetRecordLength()} + 33;
  // Stops at the first size index, from 0 up, whose usable size is large enough; running past the
  // last index means no block size can hold the record.
  int index = 0;
  while (index <= zkMaxSizeIndex && dictionary->GetUsableBlockSize(index) < needed) ++index;
  if (index > zkMaxSizeIndex) throw EzkStaticRecordEngineException(zkErrRecordTooLarge, zkGetErrorText(zkErrRecordTooLarge));
  TzkFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(descriptor->GetFileNumber());
  // The size only grows here: other users of the same file may have asked for a larger block.
  if (file->GetBlockSizeIndex() < index) file->SetBlockSizeIndex(index);
}

// ---- Blocks and references -----------------------------------------------------------------------

uint8_t* TzkStaticRecordEngine::GetRefBlock(TzkBaseTransaction* transaction, TzkRefNr refNr, uint32_t& slot,
                                            uint32_t& number, TzkBlockRelease& pin, bool forWrite) const {
  // The reference is split without a check, and both parts are set even when the call below
  // throws. The whole reference is passed on so that its slot is judged inside the single fetch.
  number = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  slot = static_cast<uint32_t>(static_cast<uint64_t>(refNr));
  return GetDataBlock(transaction, number, pin, forWrite, &refNr);
}

// The way to a data block for reads and writes. The returned image is valid while pin holds it,
// and with forWrite it is the image to change. Callers may rely on the signature, the number, the
// owner, the first free slot and the used count having been checked, but not on the bitmap or the
// links.
uint8_t* TzkStaticRecordEngine::GetDataBlock(TzkBaseTransaction* transaction, uint32_t number, TzkBlockRelease& pin,
                                             bool forWrite, const TzkRefNr* refNr) const {
  // One fetch checks the range, the header and gives the owner id.
  int32_t owner = 0;
  uint8_t* image = BlockAccess().GetValidBlock(transaction, number, pin, forWrite, 0, &owner);
  if (!image)
    throw EzkStaticRecordEngineException(zkErrInvalidBlockNumber,
                                         zkFormat(kTextBlockRange, FileName(), static_cast<int64_t>(number)));
  if (refNr) {
    // The slot of a reference is checked after its block's range and
    // before the block's content, as CheckRef and GetDataBlock in turn do.
    const uint32_t slot = static_cast<uint32_t>(static_cast<uint64_t>(*refNr));
    if (slot < 1 || slot > recordsPerBlock_) {
      // The pin belongs to the caller and would otherwise stay held until the caller's scope
      // unwinds, so it is released before each raise.
      pin.Release();
      RaiseRef(zkErrInvalidRecordRef, kTextBadRef, *refNr);
    }
  }
  // The block carries its own number, which exposes an image that belongs elsewhere in the file.
  // An owner of 0 is accepted; any other must be this engine's id.
  if (std::memcmp(image, zkRecordDataSignature.data(), 4) != 0 || zkLoadLE32(image + 4) != number ||
      (owner != 0 && owner != GetID())) {
    pin.Release();
    throw EzkStaticRecordEngineException(zkErrNotADataBlock,
                                         zkFormat(kTextNotData, FileName(), static_cast<int64_t>(number)));
  }
  // Both values may be 0 (a full block, an empty block) but not above the slot count, as callers
  // turn them into slot addresses and loop bounds.
  if (zkLoadLE16(image + kBlkFirstFree) > recordsPerBlock_ || zkLoadLE16(image + kBlkUsed) > recordsPerBlock_) {
    pin.Release();
    RaiseCorrupt(number, "The free slot or used slot count of the data block is invalid");
  }
  return image;
}

// Checks a reference by its numbers alone, without fetching the block, for Step, whose walk
// fetches it anyway. Block 0 is refused since 0 marks the end of the list.
void TzkStaticRecordEngine::CheckRef(TzkBaseTransaction* transaction, TzkRefNr refNr, uint32_t& slot,
                                     uint32_t& block) const {
  block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  slot = static_cast<uint32_t>(static_cast<uint64_t>(refNr));
  if (block == 0 || !BlockAccess().IsValidBlock(block, transaction))
    throw EzkStaticRecordEngineException(zkErrInvalidBlockNumber,
                                         zkFormat(kTextBlockRange, FileName(), static_cast<int64_t>(block)));
  if (slot < 1 || slot > recordsPerBlock_) RaiseRef(zkErrInvalidRecordRef, kTextBadRef, refNr);
}

// Finds the first used slot above the given one, or 0 when there is none. Passing 0 starts at slot
// 1, so feeding each result back in visits the used slots in ascending order.
uint32_t TzkStaticRecordEngine::UsedAfter(const uint8_t* block, uint32_t slot) const noexcept {
  uint32_t i = slot + 1;
  while (i <= recordsPerBlock_) {
    const uint8_t byte = block[kBlkBitmap + (i - 1) / 8];
    if (byte == 0) {
      // An empty byte is skipped whole: from slot 9, in the second byte, (8 / 8 + 1) * 8 + 1 = 17
      // is the first slot of the third.
      i = ((i - 1) / 8 + 1) * 8 + 1;
      continue;
    }
    if ((byte >> ((i - 1) % 8)) & 1) return i;
    ++i;
  }
  return 0;
}

// The mirror of UsedAfter: the last used slot below the given one, or 0. recordsPerBlock_ + 1
// starts at the block's end.
uint32_t TzkStaticRecordEngine::UsedBefore(const uint8_t* block, uint32_t slot) const noexcept {
  uint32_t i = std::min<uint32_t>(slot, recordsPerBlock_ + 1u);
  while (i > 1) {
    --i;
    const uint8_t byte = block[kBlkBitmap + (i - 1) / 8];
    if (byte == 0) {
      // Goes to the first slot of the empty byte, and the decrement at the loop's top then enters
      // the byte before. From slot 14 this gives 9, then 8; in the first byte it gives 1, which
      // ends the loop.
      i = ((i - 1) / 8) * 8 + 1;
      continue;
    }
    if ((byte >> ((i - 1) % 8)) & 1) return i;
  }
  return 0;
}

int32_t TzkStaticRecordEngine::ReadSectionField(TzkBaseTransaction* transaction, uint32_t offset) const {
  // The header is held for this one read only, so two calls in a row need not see the same state
  // unless the caller keeps it steady.
  TzkHeldHeader header(*this, transaction, false);
  return static_cast<int32_t>(zkLoadLE32(zkHeaderImage(*header) + sectionOffset_ + offset));
}

// Appends a block to the end of the list and puts it at the head of the free-block chain. The
// section must be writable. Nothing is placed yet: the caller goes on with PlaceRecord on the
// returned image.
uint8_t* TzkStaticRecordEngine::NewDataBlock(TzkBaseTransaction& transaction, uint8_t* section,
                                             TzkBaseFileHeaderAccess& header, TzkBlockRelease& pin) {
  uint8_t* image = header.AllocateBlock(transaction, GetID(), pin);
  // The allocated block already carries its number, and the signature written next covers only the
  // four bytes before it.
  const uint32_t number = zkLoadLE32(image + 4);
  // The header format hands the block out zero but for its number and
  // owner: only the fields set below are written.
  std::memcpy(image, zkRecordDataSignature.data(), 4);
  const uint32_t last = zkLoadLE32(section + kSecLast);
  zkStoreLE32(image + kBlkPrior, last);
  if (last != 0) {
    TzkBlockRelease lastPin;
    uint8_t* lastBlock = GetDataBlock(&transaction, last, lastPin, true);
    // Linking the new block behind one that has a successor would cut the rest of the list off
    // from every forward walk.
    if (zkLoadLE32(lastBlock + kBlkNext) != 0) RaiseCorrupt(last, "The last data block has a successor");
    zkStoreLE32(lastBlock + kBlkNext, number);
  } else {
    zkStoreLE32(section + kSecFirst, number);
  }
  // Done after the old last block has been read and linked, since that step needs the old value.
  zkStoreLE32(section + kSecLast, number);
  zkStoreLE32(image + kBlkChain, zkLoadLE32(section + kSecFreeChain));
  zkStoreLE32(section + kSecFreeChain, number);
  // The free slots form a list through their own first four bytes: with 40 slots, slot 1 holds 2,
  // slot 39 holds 40 and slot 40 holds 0. Inserts therefore fill a new block from slot 1 upwards.
  zkStoreLE16(image + kBlkFirstFree, 1);
  for (uint32_t i = 1; i <= recordsPerBlock_; ++i) zkStoreLE32(SlotOf(image, i), i < recordsPerBlock_ ? i + 1 : 0);
  AddToField(section, kSecFreeSlots, recordsPerBlock_);
  return image;
}

// ---- Changes ------------------------------------------------------------------------------------------

void TzkStaticRecordEngine::Insert(TzkBaseTransaction& transaction, TzkRefNr& refNr, const void* record) {
  // Cleared first, so an insert that throws leaves no reference behind.
  refNr = 0;
  TzkHoldGuard hold(*this, transaction);
  if (!hold || !hold.Keeps(true)) {
    // The level's first insert, or another transaction owns the hold.
    TzkHeldHeader header(*this, &transaction, true);
    uint8_t* section = zkHeaderImage(*header) + sectionOffset_;
    TzkBlockRelease pin;
    const uint32_t chain = zkLoadLE32(section + kSecFreeChain);
    uint8_t* block = chain == 0 ? NewDataBlock(transaction, section, *header, pin)
                                : GetDataBlock(&transaction, chain, pin, true);
    // The block is the chain's head in either case, which PlaceRecord needs when it takes a full
    // block off the chain.
    refNr = PlaceRecord(block, section, record);
    return;
  }
  try {
    // The header and the block being filled stay pinned for the level's
    // next insert: a run of inserts takes the padlock only when it moves
    // on to another block.
    // The header and a block carried from an earlier level keep at this
    // level only the bytes the insert writes as their before images (the
    // section's fields, PlaceRanges); a new block or another one from the
    // chain takes the header whole.
    TzkBaseFileHeaderAccess* header = &hold.HeaderForRanges(&SectionRanges, this);
    // Only good for the header as taken by ranges; it is derived again if the header is taken
    // whole below.
    uint8_t* section = zkHeaderImage(*header) + sectionOffset_;
    const uint32_t chain = zkLoadLE32(section + kSecFreeChain);
    uint8_t* block = chain == 0 ? nullptr : hold.DataForRanges(chain, &PlaceRanges, this);
    if (!block) {
      header = &hold.Header();
      section = zkHeaderImage(*header) + sectionOffset_;
      TzkBlockRelease pin;
      block = chain == 0 ? NewDataBlock(transaction, section, *header, pin) : GetDataBlock(&transaction, chain, pin, true);
      // The hold takes over the pin, so the block outlives this scope and the next insert at this
      // level can find it through the hold.
      hold.KeepData(std::move(pin), block, zkLoadLE32(block + 4));
    }
    refNr = PlaceRecord(block, section, record);
  } catch (...) {
    // The change may have stopped halfway, so later calls must not carry on from what the hold was
    // keeping.
    hold.Drop();
    throw;
  }
}

// Lists the bytes PlaceRecord is about to write, and must be extended whenever PlaceRecord writes
// more: a byte left out would have no before image. For slot 10 these are bytes 24 to 31, bitmap
// byte 33 and the whole slot. It runs before PlaceRecord's checks, so it returns 0 for a first
// free slot it cannot use.
uint32_t TzkStaticRecordEngine::PlaceRanges(const uint8_t* block, TzkByteRange* out, uint32_t room, void* context) {
  const auto& engine = *static_cast<const TzkStaticRecordEngine*>(context);
  const uint32_t slot = zkLoadLE16(block + kBlkFirstFree);
  if (room < 3 || slot == 0 || slot > engine.recordsPerBlock_) return 0;
  // The single range over chain link, first free slot and used count holds only while these fields
  // are adjacent.
  static_assert(kBlkFirstFree == kBlkChain + 4 && kBlkUsed == kBlkFirstFree + 2 && kBlkBitmap == kBlkUsed + 2);
  out[0] = {kBlkChain, kBlkBitmap - kBlkChain};
  out[1] = {kBlkBitmap + (slot - 1) / 8, 1};
  out[2] = {static_cast<uint32_t>(engine.SlotOf(block, slot) - block), engine.slotSize_};
  return 3;
}

// Covers the section's five fields as one range of 20 bytes. The context must be the engine, for
// its section offset.
uint32_t TzkStaticRecordEngine::SectionRanges(const uint8_t* header, TzkByteRange* out, uint32_t room, void* context) {
  (void)header;
  if (room < 1) return 0;
  static_assert(kSecCount == 0 && kSecFreeSlots + 4 == kSecFreeChain);
  out[0] = {static_cast<const TzkStaticRecordEngine*>(context)->sectionOffset_, kSecFreeChain + 4};
  return 1;
}

// Hands back the one range its context points to, which Update has worked out from the slot.
uint32_t TzkStaticRecordEngine::RecordRange(const uint8_t* block, TzkByteRange* out, uint32_t room, void* context) {
  (void)block;
  if (room < 1) return 0;
  out[0] = *static_cast<const TzkByteRange*>(context);
  return 1;
}

// Takes the block's first free slot, copies the record in and returns its reference. Both images
// must be writable and the block must be the head of the free-block chain. The checks come before
// the first store, so damage found here leaves block and section as they were.
TzkRefNr TzkStaticRecordEngine::PlaceRecord(uint8_t* block, uint8_t* section, const void* record) {
  const uint32_t number = zkLoadLE32(block + 4);
  const uint32_t slot = zkLoadLE16(block + kBlkFirstFree);
  if (slot == 0 || slot > recordsPerBlock_ || IsUsed(block, slot))
    RaiseCorrupt(number, "A block of the free-block chain has no free slot");
  // The link lies in the slot's own first bytes and is lost once the record is copied in, so it is
  // read now.
  const uint32_t next = zkLoadLE32(SlotOf(block, slot));
  // 0 is allowed and means this was the last free slot. A slot linked to itself would be handed
  // out again by the next insert.
  if (next > recordsPerBlock_ || next == slot) RaiseCorrupt(number, "The free slot list of the data block is damaged");
  const uint32_t used = zkLoadLE16(block + kBlkUsed);
  if (used >= recordsPerBlock_) RaiseCorrupt(number, "The used slot count of the data block is invalid");
  zkStoreLE16(block + kBlkFirstFree, static_cast<uint16_t>(next));
  // The head moves on to this block's successor. That is right only for the block at the head; for
  // one further down it would drop the blocks before it.
  if (next == 0) {
    // The block is full now: it leaves the free-block chain.
    zkStoreLE32(section + kSecFreeChain, zkLoadLE32(block + kBlkChain));
    zkStoreLE32(block + kBlkChain, 0);
  }
  // Copies the record length, not the slot size; spare bytes at the slot's end keep what they had.
  std::memcpy(SlotOf(block, slot), record, GetRecordLength());
  SetUsed(block, slot, true);
  zkStoreLE16(block + kBlkUsed, static_cast<uint16_t>(used + 1));
  AddToField(section, kSecCount, 1);
  AddToField(section, kSecFreeSlots, -1);
  return MakeRef(slot, number);
}

// Gets the block of a reference for writing through the level's hold and leaves it there, so that
// changes to neighbouring records fetch it once. The caller must drop the hold when anything
// throws.
uint8_t* TzkStaticRecordEngine::HeldRefBlock(TzkHoldGuard& hold, TzkBaseTransaction& transaction, TzkRefNr refNr,
                                             uint32_t& slot, uint32_t& number) {
  number = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  slot = static_cast<uint32_t>(static_cast<uint64_t>(refNr));
  if (uint8_t* block = hold.Data(number)) {
    // Fetched, checked and written by this level only since.
    if (slot < 1 || slot > recordsPerBlock_) RaiseRef(zkErrInvalidRecordRef, kTextBadRef, refNr);
    return block;
  }
  TzkBlockRelease pin;
  // The local pin keeps the block until the hold takes it over; if a check throws, the hold has
  // not been given this block.
  uint8_t* block = GetRefBlock(&transaction, refNr, slot, number, pin, true);
  hold.Register();
  hold.KeepData(std::move(pin), block, number);
  return block;
}

// Frees the slot of one record, through the level's hold when it can be kept, else with a pin and
// header for this call. Both ways test the used bit before anything changes.
void TzkStaticRecordEngine::Delete(TzkBaseTransaction& transaction, TzkRefNr refNr) {
  uint32_t slot = 0;
  uint32_t number = 0;
  TzkHoldGuard hold(*this, transaction);
  if (hold && hold.Keeps()) {
    try {
      uint8_t* block = HeldRefBlock(hold, transaction, refNr, slot, number);
      // Also stops a second delete of the same reference, which would put the slot on the free
      // list twice.
      if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
      FreeSlot(block, zkHeaderImage(hold.Header()) + sectionOffset_, slot, number);
    } catch (...) {
      hold.Drop();
      throw;
    }
    return;
  }
  TzkBlockRelease pin;
  uint8_t* block = GetRefBlock(&transaction, refNr, slot, number, pin, true);
  TzkHeldHeader header(*this, &transaction, true);
  uint8_t* section = zkHeaderImage(*header) + sectionOffset_;
  if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
  FreeSlot(block, section, slot, number);
}

// The counterpart of PlaceRecord. The freed slot becomes the head of the block's free list, so the
// next insert into this block reuses it first. The caller has checked that the slot is used. A
// block left empty stays in the list and on the chain.
void TzkStaticRecordEngine::FreeSlot(uint8_t* block, uint8_t* section, uint32_t slot, uint32_t number) {
  const uint32_t used = zkLoadLE16(block + kBlkUsed);
  // Taking 1 from 0 would be stored as 65535 in the 16-bit count.
  if (used == 0) RaiseCorrupt(number, "The used slot count of the data block is 0 while a slot is used");
  const uint32_t firstFree = zkLoadLE16(block + kBlkFirstFree);
  // Only a full block is off the chain. One that already had a free slot is on it, and linking it
  // again would make the chain loop.
  if (firstFree == 0) {
    // A full block gets a free slot: it joins the free-block chain.
    zkStoreLE32(block + kBlkChain, zkLoadLE32(section + kSecFreeChain));
    zkStoreLE32(section + kSecFreeChain, number);
  }
  // With first free slot 7, freeing slot 3 stores 7 in slot 3 and makes 3 the head. This
  // overwrites the first four bytes of the deleted record; the rest stays until the slot is
  // reused.
  zkStoreLE32(SlotOf(block, slot), firstFree);
  zkStoreLE16(block + kBlkFirstFree, static_cast<uint16_t>(slot));
  zkStoreLE16(block + kBlkUsed, static_cast<uint16_t>(used - 1));
  SetUsed(block, slot, false);
  AddToField(section, kSecFreeSlots, 1);
  AddToField(section, kSecCount, -1);
}

// Overwrites a record in place. Slot, bitmap and counts stay as they are, so no header is taken
// and the reference remains valid. There are three ways to the block: the level's hold, an older
// copy changed by range, or a plain fetch for writing.
void TzkStaticRecordEngine::Update(TzkBaseTransaction& transaction, const void* newRecord, void* oldRecord,
                                   TzkRefNr refNr) {
  uint32_t slot = 0;
  uint32_t number = 0;
  TzkHoldGuard hold(*this, transaction);
  if (hold && hold.Keeps()) {
    // A run of updates (a range, in record order) writes each block's
    // level copy through the hold: the reads of the same records before
    // (the statement's and the cursor's) read it from there too.
    try {
      uint8_t* block = HeldRefBlock(hold, transaction, refNr, slot, number);
      if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
      uint8_t* place = SlotOf(block, slot);
      // The old record has to leave before the new one arrives. A null oldRecord skips the copy.
      if (oldRecord) std::memcpy(oldRecord, place, GetRecordLength());
      // memmove, because newRecord may itself point into this slot, for instance when a caller
      // changed the record through a pointer into the block.
      std::memmove(place, newRecord, GetRecordLength());
    } catch (...) {
      hold.Drop();
      throw;
    }
    return;
  }
  {
    // The block read (checked, pinned while the record is written), then
    // taken for writing the record's bytes only when the transaction copied
    // it at an older level (a statement's level updating a row its
    // transaction changed before): the level keeps those bytes as its
    // before image instead of the whole block (ModifyOlderCopyRanges; the
    // read's pin lets it log them without the padlock). Any other case
    // takes the block for writing below.
    TzkBlockRelease pin;
    const uint8_t* read = GetRefBlock(&transaction, refNr, slot, number, pin, false);
    if (!IsUsed(read, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
    // An offset rather than an address, because the writable image need not be the one just read.
    TzkByteRange range{static_cast<uint32_t>(SlotOf(read, slot) - read), GetRecordLength()};
    if (uint8_t* block = BlockAccess().ModifyOlderCopyRanges(number, transaction, &RecordRange, &range, &pin)) {
      uint8_t* place = block + range.Offset;
      if (oldRecord) std::memcpy(oldRecord, place, GetRecordLength());
      std::memmove(place, newRecord, GetRecordLength());
      return;
    }
  }
  // Reached when the ranges could not be used. The block is fetched afresh for writing, so the
  // reference and the used bit are checked again on that image.
  TzkBlockRelease pin;
  uint8_t* block = GetRefBlock(&transaction, refNr, slot, number, pin, true);
  if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
  uint8_t* place = SlotOf(block, slot);
  if (oldRecord) std::memcpy(oldRecord, place, GetRecordLength());
  std::memmove(place, newRecord, GetRecordLength());
}

// Returns false when the table was already empty and nothing was written. The blocks are kept for
// reuse, not given back to the file.
bool TzkStaticRecordEngine::DeleteAll(TzkBaseTransaction& transaction) {
  // Through the level hold: the header and the block at the head of the
  // free-block chain afterwards (where the next insert goes) stay pinned
  // at this level, so the inserts that refill an emptied table (a kept
  // result table) write them without fetching them again. When another
  // transaction owns the hold, the header is taken for this call alone.
  TzkHoldGuard hold(*this, transaction);
  if (!hold) {
    TzkHeldHeader header(*this, &transaction, true);
    return EmptyBlocks(transaction, *header, nullptr);
  }
  try {
    return EmptyBlocks(transaction, hold.Header(), &hold);
  } catch (...) {
    hold.Drop();
    throw;
  }
}

// Walks the list from the first block, frees the used slots of each block in one pass and stops
// once as many records as the header counts are gone. Empty blocks behind that point are not
// visited. The section is brought up to date only after the walk, so an error on the way leaves a
// half-done change to the caller's transaction.
bool TzkStaticRecordEngine::EmptyBlocks(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                        TzkHoldGuard* hold) {
  uint8_t* section = zkHeaderImage(header) + sectionOffset_;
  const int32_t count = static_cast<int32_t>(zkLoadLE32(section + kSecCount));
  if (count <= 0) return false;
  int64_t remaining = count;
  // The head as it was before the walk. It tells which block to pin for the hold, as the full
  // blocks go in front of it later.
  const uint32_t oldChain = zkLoadLE32(section + kSecFreeChain);
  // The blocks that were full join the free-block chain in list order
  // ahead of those already on it: the last one met waits, pinned, for the
  // link to the next.
  uint32_t firstFull = 0;
  uint8_t* lastFull = nullptr;
  TzkBlockRelease lastFullPin;
  // The old chain head, pinned when it was walked (kept by the hold when
  // it stays the head: no block was full).
  uint8_t* oldHead = nullptr;
  TzkBlockRelease oldHeadPin;
  TzkBlockWalkGuard guard(*this, &transaction);
  TzkWalkTimeout timeout;
  for (uint32_t number = zkLoadLE32(section + kSecFirst); remaining > 0;) {
    // The list ended although records are still owed. The opposite case, too many records, shows
    // as a negative remainder after the loop.
    if (number == 0) RaiseCorrupt(0, "The data blocks hold fewer records than the table counts");
    timeout.Block();
    guard.Step(number);
    TzkBlockRelease pin;
    // The held block is this level's writable copy already.
    uint8_t* block = hold ? hold->Data(number) : nullptr;
    if (!block) block = GetDataBlock(&transaction, number, pin, true);
    const uint32_t used = zkLoadLE16(block + kBlkUsed);
    // A block taken from the hold did not pass GetDataBlock in this call, so its count is tested
    // here.
    if (used > recordsPerBlock_) RaiseCorrupt(number, "The used slot count of the data block is invalid");
    // Read while the block is pinned, since the pin may have moved elsewhere by the end of the
    // round.
    const uint32_t next = zkLoadLE32(block + kBlkNext);
    if (used > 0) {
      // The used slots go ahead of the free ones in ascending order, as
      // single deletes from the last to the first put them: each links to
      // the next used one, the last to the old first free slot. The walk
      // up the bitmap stops at the last used slot.
      const uint32_t oldFirstFree = zkLoadLE16(block + kBlkFirstFree);
      const bool wasFull = oldFirstFree == 0;
      // Example: used slots 2, 5 and 6, old first free slot 4. Slot 2 gets 5, slot 5 gets 6, slot
      // 6 gets 4, and 2 becomes the first free slot.
      uint32_t first = 0;
      uint32_t slot = 0;
      for (uint32_t left = used; left > 0; --left) {
        const uint32_t found = UsedAfter(block, slot);
        if (found == 0) RaiseCorrupt(number, "The used slot count of the data block exceeds its used slots");
        if (slot == 0)
          first = found;
        else
          zkStoreLE32(SlotOf(block, slot), found);
        slot = found;
      }
      // Joins the old free list behind the freed slots; in a block that was full this stores 0,
      // the list's end.
      zkStoreLE32(SlotOf(block, slot), oldFirstFree);
      // No used bit lies past the last used slot's bitmap byte.
      std::memset(block + kBlkBitmap, 0, (slot - 1) / 8 + 1);
      zkStoreLE16(block + kBlkFirstFree, static_cast<uint16_t>(first));
      zkStoreLE16(block + kBlkUsed, 0);
      remaining -= used;
      // Blocks that were not full are on the chain already and keep their links. With blocks 1 and
      // 4 full and a chain 3, 2, the result is 1, 4, 3, 2.
      if (wasFull) {
        if (lastFull)
          zkStoreLE32(lastFull + kBlkChain, number);
        else
          firstFull = number;
        lastFull = block;
        // Lets go of the full block met before, whose link has just been written. This block stays
        // pinned because its own link is still open.
        lastFullPin = std::move(pin);
      }
    }
    // The pin is empty when the block came from the hold or has just moved to lastFullPin; in both
    // cases there is nothing to take over.
    if (number == oldChain && pin.Holds()) {
      oldHead = block;
      oldHeadPin = std::move(pin);
    }
    number = next;
  }
  if (remaining != 0) RaiseCorrupt(0, "The data blocks hold more records than the table counts");
  if (lastFull) {
    zkStoreLE32(lastFull + kBlkChain, zkLoadLE32(section + kSecFreeChain));
    zkStoreLE32(section + kSecFreeChain, firstFull);
  }
  // Each counted record became one free slot, so the whole count moves from one field to the
  // other.
  AddToField(section, kSecFreeSlots, count);
  zkStoreLE32(section + kSecCount, 0);
  if (hold) {
    // The new chain head: the one full block when it is also the last one
    // met (pinned), else the old head when no block was full.
    const uint32_t head = zkLoadLE32(section + kSecFreeChain);
    // With two or more full blocks, the first one's pin was released during the walk, so there is
    // no pinned head to pass on and the next insert fetches it.
    if (lastFull && head == firstFull && zkLoadLE32(lastFull + 4) == firstFull && lastFullPin.Holds())
      hold->KeepData(std::move(lastFullPin), lastFull, firstFull);
    else if (!lastFull && oldHead && head == oldChain)
      hold->KeepData(std::move(oldHeadPin), oldHead, oldChain);
  }
  return true;
}

// ---- Reads -------------------------------------------------------------------------------------------

void TzkStaticRecordEngine::Read(TzkBaseTransaction* transaction, void* record, TzkRefNr refNr) {
  uint32_t slot = 0;
  uint32_t number = 0;
  {
    // The hold's image is tried first, so a record changed at this level is read without another
    // fetch. The inner scope ends this access before the block is fetched the usual way.
    TzkHeldRead held(*this, transaction, static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32));
    if (const uint8_t* block = held.Data()) {
      slot = static_cast<uint32_t>(static_cast<uint64_t>(refNr));
      if (slot < 1 || slot > recordsPerBlock_) RaiseRef(zkErrInvalidRecordRef, kTextBadRef, refNr);
      if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
      // A null record turns the read into a test that the reference names a used slot.
      if (record) std::memcpy(record, SlotOf(block, slot), GetRecordLength());
      return;
    }
  }
  TzkBlockRelease pin;
  const uint8_t* block = GetRefBlock(transaction, refNr, slot, number, pin, false);
  if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
  if (record) std::memcpy(record, SlotOf(block, slot), GetRecordLength());
}

// The count is maintained by PlaceRecord, FreeSlot and EmptyBlocks, so no data block is read.
void TzkStaticRecordEngine::GetRecordCount(TzkBaseTransaction* transaction, int32_t& count) {
  count = ReadSectionField(transaction, kSecCount);
}

// Finds the nearest used slot after or before start, crossing blocks as needed; start 0 begins at
// the list's end. The start slot is left out and only has to be in range, not in use, so a walk
// can go on from a record deleted meanwhile. refNr stays 0 when there is no further record.
void TzkStaticRecordEngine::Step(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start,
                                 bool forward, bool* last) {
  refNr = 0;
  if (last) *last = false;
  uint32_t number = 0;
  uint32_t slot = 0;
  if (start == 0) {
    number = static_cast<uint32_t>(ReadSectionField(transaction, forward ? kSecFirst : kSecLast));
    // Just outside the block on the side the walk comes from: 0 lies before slot 1,
    // recordsPerBlock_ + 1 behind the last slot.
    slot = forward ? 0 : recordsPerBlock_ + 1u;
  } else {
    CheckRef(transaction, start, slot, number);
  }
  TzkBlockWalkGuard guard(*this, transaction);
  while (number != 0) {
    guard.Step(number);
    TzkBlockRelease pin;
    const uint8_t* block = GetDataBlock(transaction, number, pin, false);
    if (zkLoadLE16(block + kBlkUsed) > 0) {
      const uint32_t found = forward ? UsedAfter(block, slot) : UsedBefore(block, slot);
      if (found != 0) {
        if (record) std::memcpy(record, SlotOf(block, found), GetRecordLength());
        refNr = MakeRef(found, number);
        // True only for the last used slot of the list's last block. If an empty block follows,
        // last stays false although no record is left, so false is no promise of another record.
        if (last) *last = zkLoadLE32(block + kBlkNext) == 0 && UsedAfter(block, found) == 0;
        return;
      }
    }
    number = zkLoadLE32(block + (forward ? kBlkNext : kBlkPrior));
    // The start slot applied to the first block only; the neighbour is entered from its near end.
    slot = forward ? 0 : recordsPerBlock_ + 1u;
  }
}

void TzkStaticRecordEngine::NextRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                      TzkRefNr start) {
  Step(transaction, refNr, record, start, true);
}

void TzkStaticRecordEngine::NextRefNrAtEnd(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                           TzkRefNr start, bool& last) {
  Step(transaction, refNr, record, start, true, &last);
}

void TzkStaticRecordEngine::PriorRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record,
                                       TzkRefNr start) {
  Step(transaction, refNr, record, start, false);
}

// Walks the whole table and calls back for each record the filter passes. A callback result of 1
// stops the walk and puts that record's reference in refNr; otherwise the walk runs to the end and
// refNr stays 0.
void TzkStaticRecordEngine::Scan(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter,
                                 void* argument, TzkRecordWalkCallback callback, void* userData, const void** record,
                                 bool forward) {
  zkAssert(callback != nullptr, "a record walk needs a callback");
  refNr = 0;
  // Built once for the whole walk, since it must see *record as the caller passed it.
  TzkRecordOut out(record, GetRecordLength());
  TzkBlockWalkGuard guard(*this, transaction);
  TzkWalkTimeout timeout;
  uint32_t number = static_cast<uint32_t>(ReadSectionField(transaction, forward ? kSecFirst : kSecLast));
  while (number != 0) {
    timeout.Block();
    guard.Step(number);
    TzkBlockRelease pin;
    const uint8_t* block = GetDataBlock(transaction, number, pin, false);
    uint32_t slot = forward ? 0 : recordsPerBlock_ + 1u;
    // The used count is read when the block is entered, so it bounds the rounds even if the
    // callback changes the table. The bitmap running out first ends the block as well.
    for (uint32_t left = zkLoadLE16(block + kBlkUsed); left > 0; --left) {
      slot = forward ? UsedAfter(block, slot) : UsedBefore(block, slot);
      if (slot == 0) break;
      timeout.Record();
      // Points into the pinned block, so the callback must copy whatever it needs after it
      // returns.
      const uint8_t* data = SlotOf(block, slot);
      if (!Passes(filter, data)) continue;
      out.Store(data);
      if (callback(userData, argument, data, slot, number) == 1) {
        refNr = MakeRef(slot, number);
        return;
      }
    }
    number = zkLoadLE32(block + (forward ? kBlkNext : kBlkPrior));
  }
}

void TzkStaticRecordEngine::ScanForward(TzkBaseTransaction* transaction, TzkRefNr& refNr,
                                        const TzkBaseFilterEngine* filter, void* argument,
                                        TzkRecordWalkCallback callback, void* userData, const void** record) {
  Scan(transaction, refNr, filter, argument, callback, userData, record, true);
}

void TzkStaticRecordEngine::ScanBackward(TzkBaseTransaction* transaction, TzkRefNr& refNr,
                                         const TzkBaseFilterEngine* filter, void* argument,
                                         TzkRecordWalkCallback callback, void* userData, const void** record) {
  Scan(transaction, refNr, filter, argument, callback, userData, record, false);
}

// Gives a record's position, counted from 1, among the records the filter passes, from either end
// of the table. Without a filter, other blocks count by their used count: with 40 and 40 records
// before it, the third used slot of the third block is 83.
TzkErrorCode TzkStaticRecordEngine::GetRecNo(TzkBaseTransaction* transaction, const TzkBaseFilterEngine* filter,
                                             bool fromEnd, int32_t& count, TzkRefNr refNr) {
  count = 0;
  const uint32_t refBlock = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  const uint32_t refSlot = static_cast<uint32_t>(static_cast<uint64_t>(refNr));
  const bool filtered = IsActive(filter);
  TzkBlockWalkGuard guard(*this, transaction);
  TzkWalkTimeout timeout;
  uint32_t number = static_cast<uint32_t>(ReadSectionField(transaction, fromEnd ? kSecLast : kSecFirst));
  while (number != 0) {
    timeout.Block();
    guard.Step(number);
    TzkBlockRelease pin;
    const uint8_t* block = GetDataBlock(transaction, number, pin, false);
    const uint32_t used = zkLoadLE16(block + kBlkUsed);
    if (number != refBlock && !filtered) {
      count += static_cast<int32_t>(used);
    } else {
      uint32_t slot = fromEnd ? recordsPerBlock_ + 1u : 0;
      for (uint32_t left = used; left > 0; --left) {
        slot = fromEnd ? UsedBefore(block, slot) : UsedAfter(block, slot);
        if (slot == 0) break;
        timeout.Record();
        const bool passes = Passes(filter, SlotOf(block, slot));
        if (number == refBlock && slot == refSlot) {
          // The record exists but is hidden by the filter, so it has no position.
          if (!passes) return zkErrNoCurrentRecord;
          ++count;
          return 0;
        }
        if (passes) ++count;
      }
      if (number == refBlock && !fromEnd) return zkErrNoCurrentRecord;
    }
    number = zkLoadLE32(block + (fromEnd ? kBlkPrior : kBlkNext));
  }
  return zkErrEndOfTable;
}

// The inverse of GetRecNo: finds the record at a position counted from 1, from either end.
// Position 0, or one past the last record, gives zkErrEndOfTable with refNr 0.
TzkErrorCode TzkStaticRecordEngine::FindRecNo(TzkBaseTransaction* transaction, uint32_t number, bool fromEnd,
                                              const TzkBaseFilterEngine* filter, TzkRefNr& refNr) {
  refNr = 0;
  if (number == 0) return zkErrEndOfTable;
  const bool filtered = IsActive(filter);
  uint32_t remaining = number;
  TzkBlockWalkGuard guard(*this, transaction);
  TzkWalkTimeout timeout;
  uint32_t blockNumber = static_cast<uint32_t>(ReadSectionField(transaction, fromEnd ? kSecLast : kSecFirst));
  while (blockNumber != 0) {
    timeout.Block();
    guard.Step(blockNumber);
    TzkBlockRelease pin;
    const uint8_t* block = GetDataBlock(transaction, blockNumber, pin, false);
    const uint32_t used = zkLoadLE16(block + kBlkUsed);
    // A block is skipped only when it holds fewer records than are still wanted; on equality the
    // target is its last one. Looking for 83 in blocks of 40, 40 and 10 leaves 43, then 3, then
    // scans the third block.
    if (!filtered && used < remaining) {
      remaining -= used;
    } else {
      uint32_t slot = fromEnd ? recordsPerBlock_ + 1u : 0;
      for (uint32_t left = used; left > 0; --left) {
        slot = fromEnd ? UsedBefore(block, slot) : UsedAfter(block, slot);
        if (slot == 0) break;
        timeout.Record();
        if (!Passes(filter, SlotOf(block, slot))) continue;
        if (--remaining == 0) {
          refNr = MakeRef(slot, blockNumber);
          return 0;
        }
      }
    }
    blockNumber = zkLoadLE32(block + (fromEnd ? kBlkPrior : kBlkNext));
  }
  return zkErrEndOfTable;
}

// Reads one record by reference and passes it to the callback if the filter accepts it. A rejected
// record returns 0 without a call, which looks the same as a callback that returned 0.
uint8_t TzkStaticRecordEngine::ReadFiltered(TzkBaseTransaction* transaction, const void** record,
                                            const TzkBaseFilterEngine* filter, void* argument,
                                            TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) {
  zkAssert(callback != nullptr, "a filtered read needs a callback");
  uint32_t slot = 0;
  uint32_t number = 0;
  TzkBlockRelease pin;
  const uint8_t* block = GetRefBlock(transaction, refNr, slot, number, pin, false);
  if (!IsUsed(block, slot)) RaiseRef(zkErrKeyOrRecordDeleted, kTextDeleted, refNr);
  const uint8_t* data = SlotOf(block, slot);
  if (!Passes(filter, data)) return 0;
  // Declared after the pin, so it is destroyed before it: the caller's pointer is cleared while
  // the block is still held. Unlike in Scan, a buffer passed in *record is not filled but replaced
  // by the pointer.
  TzkPointerReset reset{record};
  if (record) *record = data;
  return callback(userData, argument, data, slot, number);
}

// Visits the used records of an image the caller supplies, with no transaction, owner check or
// filter. An image without the data signature or with another block number returns 0; otherwise
// the last callback result is returned, and 1 stops early.
uint8_t TzkStaticRecordEngine::RecoverBlock(const uint8_t* image, uint32_t blockNumber, void* argument,
                                            TzkRecordWalkCallback callback, void* userData, const void** record) {
  zkAssert(callback != nullptr, "block recovery needs a callback");
  if (!image || std::memcmp(image, zkRecordDataSignature.data(), 4) != 0 || zkLoadLE32(image + 4) != blockNumber)
    return 0;
  TzkRecordOut out(record, GetRecordLength());
  TzkWalkTimeout timeout;
  uint8_t result = 0;
  uint32_t slot = 0;
  // This image has not passed the checks of GetDataBlock, so the stored count is capped at the
  // slots a block can have.
  for (uint32_t left = std::min<uint32_t>(zkLoadLE16(image + kBlkUsed), recordsPerBlock_); left > 0; --left) {
    slot = UsedAfter(image, slot);
    if (slot == 0) break;
    timeout.Record();
    const uint8_t* data = SlotOf(image, slot);
    out.Store(data);
    // Slot and block are passed as 0: a recovered record has no reference yet.
    result = callback(userData, argument, data, 0, 0);
    if (result == 1) break;
  }
  return result;
}

// Lets the visitor change each record in place. A result other than 0 is thrown as an error;
// records visited before that keep their changes, and undoing them is up to the transaction.
void TzkStaticRecordEngine::ForEachRecord(TzkBaseTransaction& transaction, TzkRecordVisitor visitor, void* userData) {
  zkAssert(visitor != nullptr, "ForEachRecord needs a visitor");
  // Taken for writing and held to the end of the walk, although only the first block's number is
  // read from it.
  TzkHeldHeader header(*this, &transaction, true);
  uint32_t number = zkLoadLE32(zkHeaderImage(*header) + sectionOffset_ + kSecFirst);
  TzkBlockWalkGuard guard(*this, &transaction);
  TzkWalkTimeout timeout;
  while (number != 0) {
    timeout.Block();
    guard.Step(number);
    TzkBlockRelease pin;
    // Each block is taken for writing before it is known whether the visitor changes anything in
    // it.
    uint8_t* block = GetDataBlock(&transaction, number, pin, true);
    uint32_t slot = 0;
    for (uint32_t left = zkLoadLE16(block + kBlkUsed); left > 0; --left) {
      slot = UsedAfter(block, slot);
      if (slot == 0) break;
      timeout.Record();
      if (const TzkErrorCode code = visitor(userData, SlotOf(block, slot)))
        throw EzkStaticRecordEngineException(code, zkGetErrorText(code));
    }
    number = zkLoadLE32(block + kBlkNext);
  }
}

// Hands the slots of an existing table to the writer in list order, so new contents can replace
// the old without deletes and inserts. It returns 0 with nothing written if the table does not
// hold exactly count records, and 1 when all have been written.
int TzkStaticRecordEngine::OverwriteInOrder(TzkBaseTransaction& transaction, int32_t count, TzkRecordVisitor writer,
                                            void* userData) {
  zkAssert(writer != nullptr, "OverwriteInOrder needs a writer");
  uint32_t number = 0;
  {
    TzkHeldHeader header(*this, &transaction, false);
    const uint8_t* section = zkHeaderImage(*header) + sectionOffset_;
    // Only used slots are overwritten, so the numbers must match exactly; links, bitmaps and
    // counts then stay right as they are.
    if (static_cast<int32_t>(zkLoadLE32(section + kSecCount)) != count) return 0;
    number = zkLoadLE32(section + kSecFirst);
  }
  TzkBlockWalkGuard guard(*this, &transaction);
  TzkWalkTimeout timeout;
  // Kept for the error text alone: when the list ends early, it names the last block that was
  // read.
  uint32_t previous = 0;
  for (int32_t left = count; left > 0;) {
    if (number == 0) RaiseCorrupt(previous, "The data block list ends before the record count");
    timeout.Block();
    guard.Step(number);
    // Opened anew for each block, so the level's hold is not kept in use across the whole walk.
    TzkHoldGuard hold(*this, transaction);
    const bool held = hold && hold.Keeps();
    try {
      TzkBlockRelease pin;
      uint8_t* block = held ? hold.Data(number) : nullptr;
      if (!block) {
        block = GetDataBlock(&transaction, number, pin, true);
        if (held) {
          hold.Register();
          // After this the hold owns the pin, while block stays valid for the loop below. Without
          // a hold, the local pin keeps it until the round ends.
          hold.KeepData(std::move(pin), block, number);
        }
      }
      uint32_t slot = 0;
      // Stops at the block's used count or the records still owed, whichever comes first.
      for (uint32_t used = zkLoadLE16(block + kBlkUsed); used > 0 && left > 0; --used, --left) {
        slot = UsedAfter(block, slot);
        if (slot == 0) RaiseCorrupt(number, "The used slot count of the data block exceeds its used slots");
        timeout.Record();
        if (const TzkErrorCode code = writer(userData, SlotOf(block, slot)))
          throw EzkStaticRecordEngineException(code, zkGetErrorText(code));
      }
      previous = number;
      number = zkLoadLE32(block + kBlkNext);
    } catch (...) {
      if (held) hold.Drop();
      throw;
    }
  }
  return 1;
}

void zkseRecordEngineStaticInit() {
  std::lock_guard<std::mutex> g(gRecordEngineStaticMutex);
  // Only the first start registers; later ones just raise the count, and each needs its own
  // shutdown.
  if (gRecordEngineStaticStarts++ > 0) return;
  zksrRecordEngineBaseInit();
  // The base must be started before a class can be registered with it. The same class goes in
  // under the default name and under "Static", so either name leads to this engine.
  TzkBaseSubEngine::RegisterEngine<TzkBaseRecordEngine>(TzkStaticRecordEngine::StaticClassInfo(), zkDefaultEngineName);
  TzkBaseSubEngine::RegisterEngine<TzkBaseRecordEngine>(TzkStaticRecordEngine::StaticClassInfo(), "Static");
}

void zkseRecordEngineStaticShutdown() noexcept {
  std::lock_guard<std::mutex> g(gRecordEngineStaticMutex);
  // A shutdown without a start is ignored, and only the one matching the first start goes on to
  // unregister.
  if (gRecordEngineStaticStarts == 0 || --gRecordEngineStaticStarts > 0) return;
  // The class leaves the registry before the base shuts down, the reverse of the start.
  TzkBaseSubEngine::UnregisterEngine<TzkBaseRecordEngine>(TzkStaticRecordEngine::StaticClassInfo());
  zksrRecordEngineBaseShutdown();
}
