/*
 * Reads, checks and changes the header of a table file: block 0 and, in version 2, a sub-header
 * block for each sub-engine. A factory per format version checks header fields and block images
 * and creates header accesses. An access pins one header image; for a sub-engine it also opens a
 * second access to block 0, which holds the block count and the free blocks, and it passes
 * allocation and freeing on to that one. Changes need an access opened for writing and go to the
 * current transaction level's image. Version 1 files can be read and changed but not created.
 */
#include "zkseHeaderAccess.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksrEncryptionEngineBase.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gHeaderAccessMutex;
// Start-ups not yet ended, guarded by gHeaderAccessMutex; they may nest.
int gHeaderAccessStarts = 0;

// Compares exactly four bytes whatever the view's length, so a signature constant must have at
// least four characters.
bool HasSignature(const uint8_t* image, std::string_view signature) noexcept {
  return std::memcmp(image, signature.data(), 4) == 0;
}

void SetSignature(uint8_t* image, std::string_view signature) noexcept { std::memcpy(image, signature.data(), 4); }

std::string SignatureText(const uint8_t* image) { return std::string(reinterpret_cast<const char*>(image), 4); }

std::string StdText() { return std::string(zkStdTextPlaceholder); }

// A name field: length byte and up to 31 characters (length checked by the
// caller).
std::string ReadNameField(const uint8_t* field) {
  return std::string(reinterpret_cast<const char*>(field + 1), field[0]);
}

// Longer names are cut to the field. Bytes after the name keep their old content, which is why
// InitNewHeader needs a zeroed block.
void WriteNameField(uint8_t* field, std::string_view name) {
  const size_t length = std::min<size_t>(name.size(), zkHdrMaxNameLength);
  field[0] = static_cast<uint8_t>(length);
  std::memcpy(field + 1, name.data(), length);
}

int32_t LoadInt(const uint8_t* image, uint32_t offset) noexcept { return zkLoadLEInt32(image + offset); }
void StoreInt(uint8_t* image, uint32_t offset, int32_t value) noexcept { zkStoreLEInt32(image + offset, value); }

// Version 1's fixed sections, 256 bytes each.
struct TzkFixedSection {
  std::string_view Name;
  uint16_t Offset;
};
// Each section starts where the one before it ends. The last one, Indices, covers bytes 1536 to
// 1791 and so fits the smallest block size of 4096 bytes.
constexpr TzkFixedSection kV1Sections[] = {
    {"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768}, {"Record", 1024}, {"Blob", 1280}, {"Indices", 1536},
};
constexpr uint16_t kV1SectionSize = 256;

}  // namespace

// ---- Common factory ------------------------------------------------------------------

const std::string& TzkCommonFileHeaderAccessFactory::FileName() const noexcept {
  // Until a file has been read or initialised the name is empty; the static string gives the
  // returned reference something lasting to refer to.
  static const std::string kNoFile;
  return file_ ? file_->FileName() : kNoFile;
}

// Both paths throw, so code after a call to this may rely on the condition that was checked. The
// exception type tells the caller which header version the file has.
void TzkCommonFileHeaderAccessFactory::Raise(TzkErrorCode code, std::string_view text) const {
  if (formatVersion_ == 1) throw Ezk1xFileHeaderAccessException(code, text);
  throw Ezk2xFileHeaderAccessException(code, text);
}

void TzkCommonFileHeaderAccessFactory::RaiseCorrupt(TzkErrorCode code, uint32_t block, std::string_view what) const {
  Raise(code, zkFormat("%s %s [%s, block %u]", StdText(), std::string(what), FileName(), block));
}

// A block carries its own number at byte 4. A stored 0 is let through when no owner is expected:
// block 7 holding 0 passes with expectedOwner 0 but raises with expectedOwner 3.
void TzkCommonFileHeaderAccessFactory::CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) {
  const uint32_t own = zkLoadLE32(image + 4);
  if (own != number && !(own == 0 && expectedOwner == 0))
    Raise(zkErrFileCorrupt, zkFormat("Block %d is identified as block %d in the block header in file \"%s\"",
                                     static_cast<int64_t>(number), static_cast<int64_t>(own), FileName()));
}

// Stricter than the check on reading: a block about to be written must carry exactly its own
// number, without the exception for 0.
void TzkCommonFileHeaderAccessFactory::CheckWriteBlock(const uint8_t* image, uint32_t number) {
  const uint32_t own = zkLoadLE32(image + 4);
  if (own != number)
    Raise(zkErrFileCorrupt, zkFormat("Block %d is identified as block %d in the block header in file \"%s\"",
                                     static_cast<int64_t>(number), static_cast<int64_t>(own), FileName()));
}

int32_t TzkCommonFileHeaderAccessFactory::GetBlockCount(const uint8_t* block0) const {
  return LoadInt(block0, zkHdrBlockCount);
}

// Each field is checked before something is derived from it: the size index before the block size,
// the name lengths before the names are copied. The file object is filled on the way, so a raise
// halfway leaves the fields accepted so far set in it.
void TzkCommonFileHeaderAccessFactory::ReadCommonFields(TzkBaseFile& file, const uint8_t* block0) {
  file_ = &file;
  const uint8_t sizeIndex = block0[zkHdrSizeIndex];
  if (sizeIndex > zkMaxSizeIndex)
    RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The block-size index %d is invalid", sizeIndex));
  const uint8_t encryptionLength = block0[zkHdrEncryptionName];
  const uint8_t streamLength = block0[zkHdrStreamName];
  if (encryptionLength > zkHdrMaxNameLength || streamLength > zkHdrMaxNameLength)
    RaiseCorrupt(zkErrHeaderCorrupt, 0, "An engine name is longer than 31 characters");
  if (zkLoadLE32(block0 + 4) != 0) RaiseCorrupt(zkErrHeaderCorrupt, 0, "Block 0 does not carry its own number");
  file.SetSizeIndex(sizeIndex);
  // The engine name has to be in the file object before the overhead lookup below, which reads it
  // back from there.
  file.SetEncryptionEngineName(ReadNameField(block0 + zkHdrEncryptionName));
  file.SetStreamEngineName(ReadNameField(block0 + zkHdrStreamName));
  const uint32_t blockSize = zkBlockSizeOf(sizeIndex);
  const uint32_t overhead =
      TzkBaseEncryptionEngine::GetOverheadByName(file.EncryptionEngineName(), file.EncryptionKind(), sizeIndex);
  // The stored usable size must equal the block size less the engine's overhead and the header
  // format's own. A 4096-byte block with 16 bytes of engine overhead must show 4080 less
  // BlockOverhead().
  const int64_t expectedUsable = static_cast<int64_t>(blockSize) - overhead - BlockOverhead();
  const int32_t usable = LoadInt(block0, zkHdrUsableSize);
  if (usable != expectedUsable)
    RaiseCorrupt(zkErrHeaderCorrupt, 0,
                 zkFormat("The usable block size %d does not match the block size %u", usable, blockSize));
  file.SetUsableSize(usable);
  const int32_t count = LoadInt(block0, zkHdrBlockCount);
  if (count < 1) RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The block count %d is invalid", count));
  if (!file.IsMemoryOnly() && file.IsOpen()) {
    // Blocks are written after the file has grown to hold them, so a block
    // count beyond the end of the file means a damaged header.
    const int64_t fileBlocks = file.Size() >> (12 + sizeIndex);
    // The shift above rounds down, so a partial block at the end does not count: with 4096-byte
    // blocks a file of 41000 bytes holds 10, and a stored count of 11 raises.
    if (count > fileBlocks)
      RaiseCorrupt(zkErrHeaderCorrupt, 0,
                   zkFormat("The block count %d exceeds the %d blocks of the file", count, fileBlocks));
  }
  file.SetCreatingVersion(LoadInt(block0, zkHdrVersion));
}

// ---- Version 2 factory ---------------------------------------------------------------

std::unique_ptr<TzkBaseFileHeaderAccessFactory> Tzk2xFileHeaderAccessFactory::New() {
  return std::make_unique<Tzk2xFileHeaderAccessFactory>();
}

// Lays out block 0 of a new version 2 file and copies the same values into the file object. The
// engine names are cut to the field length before the sizes are looked up, so header, file object
// and lookup agree on one name.
void Tzk2xFileHeaderAccessFactory::InitNewHeader(TzkBaseFile& file, uint8_t* block0) {
  file_ = &file;
  const uint8_t sizeIndex = file.SizeIndex();
  const uint32_t blockSize = file.BlockSize();
  std::string encryption = file.EncryptionEngineName().substr(0, zkHdrMaxNameLength);
  std::string stream = file.StreamEngineName().empty() ? std::string(zkDefaultEngineName) : file.StreamEngineName();
  stream.resize(std::min<size_t>(stream.size(), zkHdrMaxNameLength));
  const uint32_t sectionSize = TzkBaseEncryptionEngine::GetSectionSizeByName(encryption, file.EncryptionKind());
  const uint32_t overhead = TzkBaseEncryptionEngine::GetOverheadByName(encryption, file.EncryptionKind(), sizeIndex);
  // The section size has to fit its one-byte field. Together with the overheads and the fixed
  // fields below the directory it must also leave part of the block free, or no section could be
  // added.
  zkAssert(sectionSize <= 255 && overhead + BlockOverhead() + sectionSize + zkHdrDirectory < blockSize,
           "The encryption engine does not fit a header block");
  const int32_t usable = static_cast<int32_t>(blockSize - overhead - BlockOverhead());

  // block0 comes zeroed (TzkBaseFile::InitNewHeader).
  SetSignature(block0, zkSigHeaderV2);
  block0[zkHdrSizeIndex] = sizeIndex;
  block0[zkHdrSectionSize] = static_cast<uint8_t>(sectionSize);
  StoreInt(block0, zkHdrUsableSize, usable);
  // -1 stands for no map block, since the free block map starts out empty. The block count starts
  // at 1 because block 0 counts itself.
  StoreInt(block0, zkHdrFirstMap, -1);
  StoreInt(block0, zkHdrInlineCount, 0);
  StoreInt(block0, zkHdrBlockCount, 1);
  StoreInt(block0, zkHdrVersion, file.CreatingVersion());
  WriteNameField(block0 + zkHdrEncryptionName, encryption);
  WriteNameField(block0 + zkHdrStreamName, stream);
  // Section data grows down from the low end while the directory grows up towards it. The
  // encryption section lies right above: with 4080 usable bytes and a 48-byte section the low end
  // is 4031, and the encryption section takes bytes 4031 to 4078.
  zkStoreLE16(block0 + zkHdrLowEnd, static_cast<uint16_t>(usable - static_cast<int32_t>(sectionSize) - 1));

  file.SetEncryptionEngineName(std::move(encryption));
  file.SetStreamEngineName(std::move(stream));
  file.SetUsableSize(usable);
  // With a buffer manager the committed count is set under its padlock; a file without one has no
  // such lock to take.
  if (TzkBufferManager* manager = file.BufferManager()) {
    std::lock_guard<TzkPadlock> g(manager->Padlock());
    file.SetCommittedBlockCount(1);
  } else {
    file.SetCommittedBlockCount(1);
  }
}

// Checks the signature before any other field, then the common fields, then those of version 2.
// The later bounds build on the usable size and block count that ReadCommonFields has just
// accepted, so the order matters.
void Tzk2xFileHeaderAccessFactory::ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) {
  if (!HasSignature(block0, zkSigHeaderV2))
    RaiseCorrupt(zkErrHeaderCorrupt, 0, "Block 0 has not the correct signature");
  ReadCommonFields(file, block0);
  const int32_t usable = file.UsableSize();
  const int32_t count = LoadInt(block0, zkHdrBlockCount);
  const uint32_t sectionSize = block0[zkHdrSectionSize];
  if (sectionSize != TzkBaseEncryptionEngine::GetSectionSizeByName(file.EncryptionEngineName(), file.EncryptionKind()))
    RaiseCorrupt(zkErrHeaderCorrupt, 0,
                 zkFormat("The encryption section size %u does not match the engine \"%s\"", sectionSize,
                          file.EncryptionEngineName()));
  // The same position at which GetEncryptionSection places the encryption section; section data
  // must not reach beyond it.
  const int64_t limit = static_cast<int64_t>(usable) - sectionSize - 1;
  const uint32_t lowEnd = zkLoadLE16(block0 + zkHdrLowEnd);
  if (lowEnd <= zkHdrDirectory || lowEnd > limit)
    RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The low end %u of the section data is out of bounds", lowEnd));
  const int32_t firstMap = LoadInt(block0, zkHdrFirstMap);
  if (firstMap != -1 && (firstMap < 1 || firstMap >= count))
    RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The free block map starts at block %d outside the file", firstMap));
  const int32_t inlineCount = LoadInt(block0, zkHdrInlineCount);
  if (inlineCount < 0 || inlineCount > zkHdrInlineCapacity)
    RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The inline free block count %d is invalid", inlineCount));
  // Block 0 is the header and cannot be free, so an entry must lie between 1 and count - 1. In a
  // file of 10 blocks, 0 and 10 both raise.
  for (int32_t i = 0; i < inlineCount; ++i) {
    const int32_t n = LoadInt(block0, zkHdrInlineStack + 4 * static_cast<uint32_t>(i));
    if (n < 1 || n >= count)
      RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The inline free block entry %d is outside the file", n));
  }
}

// Write access needs a transaction: without one the access is opened for reading, whatever
// forWrite says.
std::unique_ptr<TzkBaseFileHeaderAccess> Tzk2xFileHeaderAccessFactory::CreateHeaderAccess(
    TzkBaseTransaction* transaction, bool forWrite, TzkBlockAccess& access) {
  zkAssert(&access.File() == file_, "The block access belongs to another file");
  auto header = std::make_unique<Tzk2xFileHeaderAccess>(*this, access, forWrite && transaction != nullptr);
  header->Open(transaction);
  return header;
}

// Adds the owner check to the block number check. It is skipped for block 0 and when the caller
// expects no owner, which callers express with 0.
void Tzk2xFileHeaderAccessFactory::CheckReadBlock(const uint8_t* image, uint32_t number, int32_t expectedOwner) {
  TzkCommonFileHeaderAccessFactory::CheckReadBlock(image, number, expectedOwner);
  if (expectedOwner == 0 || number == 0) return;
  const int32_t owner = GetOwnerID(image);
  if (owner != expectedOwner)
    Raise(zkErrFileCorrupt, zkFormat("Expected BlockOwnerID %d but found %d in file \"%s\" for block %d", expectedOwner,
                                     owner, FileName(), static_cast<int64_t>(number)));
}

// Stops a block from being written whose owner id and signature contradict each other. Overflow
// and map blocks need their own signature, because ReadOverflowBlock and ReadMapBlock refuse them
// without it. Any other owner must lie between 0 and the file's current owner id.
void Tzk2xFileHeaderAccessFactory::CheckWriteBlock(const uint8_t* image, uint32_t number) {
  TzkCommonFileHeaderAccessFactory::CheckWriteBlock(image, number);
  if (number == 0) {
    if (!HasSignature(image, zkSigHeaderV2)) Raise(zkErrFileCorrupt, "Block 0 has not the correct signature");
    return;
  }
  const int32_t owner = GetOwnerID(image);
  if (owner == zkOwnerChildHeaderOverflow) {
    if (!HasSignature(image, zkSigChildHeaderOverflow))
      Raise(zkErrFileCorrupt,
            zkFormat("Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has a "
                     "signature of \"%s\"",
                     static_cast<int64_t>(number), FileName(), SignatureText(image)));
  } else if (owner == zkOwnerFreeBlockMap) {
    if (!HasSignature(image, zkSigFreeBlockMap))
      Raise(zkErrFileCorrupt,
            zkFormat("Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
                     static_cast<int64_t>(number), FileName(), SignatureText(image)));
  } else {
    const int32_t current = file_ ? file_->CurrentBlockOwnerID() : zkOwnerFreeBlockMap;
    if (owner < 0 || owner > current)
      Raise(zkErrFileCorrupt,
            zkFormat("Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The "
                     "header signature is \"%s\"",
                     current, owner, FileName(), static_cast<int64_t>(number), SignatureText(image)));
  }
}

// The owner id stands directly after the usable bytes, so its place depends on the usable size
// held in the file object. Without a file that place is unknown and the answer is 0.
int32_t Tzk2xFileHeaderAccessFactory::GetOwnerID(const uint8_t* image) const {
  if (!file_) return 0;
  return LoadInt(image, static_cast<uint32_t>(file_->UsableSize()));
}

// Works from the fields in the image alone, so it also serves an image whose values have not
// reached the file object yet. The size index is capped at 4 before the block size is looked up,
// which keeps a damaged byte within the range of known sizes.
uint8_t* Tzk2xFileHeaderAccessFactory::GetEncryptionSection(uint8_t* block0) const {
  const uint32_t sectionSize = block0[zkHdrSectionSize];
  if (sectionSize == 0) return nullptr;
  const int64_t offset = static_cast<int64_t>(LoadInt(block0, zkHdrUsableSize)) - sectionSize - 1;
  // The usable size was checked when the file was opened or made; a value
  // that does not leave room above the directory gives no section.
  if (offset <= zkHdrDirectory || offset + sectionSize > zkBlockSizeOf(std::min<uint8_t>(block0[zkHdrSizeIndex], 4)))
    return nullptr;
  return block0 + offset;
}

// ---- Version 1 factory ---------------------------------------------------------------

std::unique_ptr<TzkBaseFileHeaderAccessFactory> Tzk1xFileHeaderAccessFactory::New() {
  return std::make_unique<Tzk1xFileHeaderAccessFactory>();
}

// Refuses creation only; an existing version 1 file passes without a look at the dictionary.
void Tzk1xFileHeaderAccessFactory::CheckDictionary(const TzkDataDictionary& dictionary, bool creating) const {
  (void)dictionary;
  if (creating) Raise(zkErrNotSupported, "Can't create new files with v1 header");
}

void Tzk1xFileHeaderAccessFactory::InitNewHeader(TzkBaseFile& file, uint8_t* block0) {
  (void)block0;
  file_ = &file;
  Raise(zkErrNotSupported, "Can't create new files with v1 header");
}

// Version 1 uses the same two header fields differently: the inline count holds the length of a
// chain of free blocks and the first-map field holds its head.
void Tzk1xFileHeaderAccessFactory::ReadHeaderFields(TzkBaseFile& file, const uint8_t* block0) {
  if (!HasSignature(block0, zkSigHeaderV1))
    RaiseCorrupt(zkErrHeaderCorrupt, 0, "Block 0 has not the correct signature");
  ReadCommonFields(file, block0);
  const int32_t count = LoadInt(block0, zkHdrBlockCount);
  const int32_t freeCount = LoadInt(block0, zkHdrInlineCount);
  // Block 0 is never free, so a file of 10 blocks can have at most 9 free ones. The head is
  // checked only for a chain with blocks in it, since an empty chain leaves 0 there.
  if (freeCount < 0 || freeCount >= count)
    RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The free block count %d is invalid", freeCount));
  const int32_t firstFree = LoadInt(block0, zkHdrFirstMap);
  if (freeCount > 0 && (firstFree < 1 || firstFree >= count))
    RaiseCorrupt(zkErrHeaderCorrupt, 0,
                 zkFormat("The free block chain starts at block %d outside the file", firstFree));
}

std::unique_ptr<TzkBaseFileHeaderAccess> Tzk1xFileHeaderAccessFactory::CreateHeaderAccess(
    TzkBaseTransaction* transaction, bool forWrite, TzkBlockAccess& access) {
  zkAssert(&access.File() == file_, "The block access belongs to another file");
  auto header = std::make_unique<Tzk1xFileHeaderAccess>(*this, access, forWrite && transaction != nullptr);
  header->Open(transaction);
  return header;
}

uint8_t* Tzk1xFileHeaderAccessFactory::GetEncryptionSection(uint8_t* block0) const {
  (void)block0;
  return nullptr;
}

// ---- Common header access ------------------------------------------------------------

TzkCommonFileHeaderAccess::TzkCommonFileHeaderAccess(TzkCommonFileHeaderAccessFactory& factory, TzkBlockAccess& access,
                                                     bool forWrite)
    : factory_(factory), file_(access.File()), access_(access), forWrite_(forWrite) {}

TzkCommonFileHeaderAccess::~TzkCommonFileHeaderAccess() {
  // The header image goes before the main access that this one may use.
  release_.Release();
  main_.reset();
}

// A block access whose main access is another one belongs to a sub-engine. The access to block 0
// is then opened first, because ReadHeader finds the sub-header block through it.
void TzkCommonFileHeaderAccess::Open(TzkBaseTransaction* transaction) {
  transaction_ = transaction;
  if (access_.MainAccess() && access_.MainAccess() != &access_) {
    main_ = NewMain();
    main_->Open(transaction);
  }
  ReadHeader(transaction);
}

// Drops the pinned image and the pointer to it together, since the pointer means nothing without
// the pin. The main_ object is kept so that Reopen can use it again.
void TzkCommonFileHeaderAccess::Close() noexcept {
  release_.Release();
  image_ = nullptr;
  transaction_ = nullptr;
  if (main_) main_->Close();
}

// Uses the object for another transaction instead of building a new one. When the file has got a
// different header factory meanwhile, it answers false before closing anything, because this
// access still refers to the old factory.
bool TzkCommonFileHeaderAccess::Reopen(TzkBaseTransaction* transaction, bool forWrite) {
  if (file_.HeaderFactory() != &factory_) return false;
  Close();
  forWrite_ = forWrite && transaction != nullptr;
  transaction_ = transaction;
  if (main_ && !main_->Reopen(transaction, forWrite_)) return false;
  if (!main_ && access_.MainAccess() && access_.MainAccess() != &access_) {
    main_ = NewMain();
    main_->Open(transaction);
  }
  ReadHeader(transaction);
  return true;
}

// Prepares an access that is already open for writing for a further change, without reading the
// header again. False means the caller must open it afresh: the transaction or factory differs, no
// image is held, or the buffer manager gave no writable image. image_ changes only on success.
bool TzkCommonFileHeaderAccess::Rearm(TzkBaseTransaction& transaction) {
  if (!forWrite_ || transaction_ != &transaction || !image_ || file_.HeaderFactory() != &factory_) return false;
  // Block 0's access first: AppendBlockNumber writes its image directly.
  if (main_ && !main_->Rearm(transaction)) return false;
  uint8_t* image = file_.BufferManager()->ModifyCachedBlock(file_, headerBlock_, transaction);
  if (!image) return false;
  image_ = image;
  return true;
}

// Like Rearm, but lets the finder name the byte ranges that will change. `whole` starts as true
// because the other paths take the complete block; ModifyCachedRanges is the one that can report
// otherwise.
bool TzkCommonFileHeaderAccess::RearmRanges(TzkBaseTransaction& transaction, TzkRangeFinder find, void* context,
                                            bool& whole) {
  whole = true;
  // A sub-header's block 0 is taken whole (AppendBlockNumber writes it).
  if (main_) return Rearm(transaction);
  if (!forWrite_ || transaction_ != &transaction || !image_ || file_.HeaderFactory() != &factory_) return false;
  uint8_t* image =
      file_.BufferManager()->ModifyCachedRanges(file_, headerBlock_, transaction, find, context, whole, &release_);
  if (!image) return false;
  image_ = image;
  return true;
}

// The count stands in block 0 only, so a sub-header's access takes it from its main access. It
// reflects blocks this transaction has already appended.
int32_t TzkCommonFileHeaderAccess::BlockCount() { return LoadInt(Main().image_, zkHdrBlockCount); }

// Turns a read access into a write access by fetching the header again for writing, block 0's
// access first. The old image is released on the way, so pointers into it must not be used
// afterwards. Does nothing when the access is writable already.
void TzkCommonFileHeaderAccess::MakeWritable(TzkBaseTransaction& transaction) {
  if (forWrite_) return;
  forWrite_ = true;
  transaction_ = &transaction;
  if (main_) main_->MakeWritable(transaction);
  ReadHeader(&transaction);
}

int64_t TzkCommonFileHeaderAccess::GetHeaderLSN() { return zkLoadLEInt64(image_ + 8); }

void TzkCommonFileHeaderAccess::ChangeKey(const TzkKeyList& keys) {
  (void)keys;
  factory_.Raise(zkErrNotSupported, zkFormat("%s [%s]", StdText(), file_.FileName()));
}

void TzkCommonFileHeaderAccess::CheckWritable() const {
  if (!forWrite_)
    factory_.Raise(zkErrWriteFailure,
                   zkFormat("%s The header of file \"%s\" was not opened for writing", StdText(), file_.FileName()));
}

// The returned image may lie in another buffer than before, so callers keep offsets rather than
// pointers across this call. When the buffer manager gives no image, the one fetched at opening is
// used.
uint8_t* TzkCommonFileHeaderAccess::WritableHeader(TzkBaseTransaction& transaction) {
  CheckWritable();
  // The image taken when the access was opened belongs to the transaction
  // level of that moment; a change goes to the current level's copy.
  if (uint8_t* image = file_.BufferManager()->ModifyCachedBlock(file_, headerBlock_, transaction)) image_ = image;
  return image_;
}

// Accepts 1 to count - 1, as block 0 is never the target of a link. The wide signed parameter
// takes a stored -1 as it is, so it fails the lower bound instead of turning into a large number.
// `where` names the block that holds the reference, for the message.
uint32_t TzkCommonFileHeaderAccess::CheckBlockNumber(int64_t number, uint32_t where, std::string_view what) {
  const int32_t count = BlockCount();
  if (number < 1 || number >= count)
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, where,
                          zkFormat("%s refers to block %d outside the file", std::string(what), number));
  return static_cast<uint32_t>(number);
}

// The old count becomes the new block's number: a count of 10 gives block 10 and stores 11. The
// count is written straight into block 0's image, so that image must already be writable at the
// current level; AllocateBlock sees to it with WritableHeader.
uint32_t TzkCommonFileHeaderAccess::AppendBlockNumber() {
  uint8_t* header = Main().image_;
  const int32_t count = LoadInt(header, zkHdrBlockCount);
  const uint32_t maximum = file_.MaxBlockCount();
  // A maximum of 0 sets no limit of its own; the Int32 field limits always.
  if ((maximum != 0 && static_cast<uint32_t>(count) >= maximum) || static_cast<uint32_t>(count) >= zkMaxBlockCountLimit)
    factory_.Raise(zkErrTableFull, zkFormat("%s [%s]", StdText(), file_.FileName()));
  StoreInt(header, zkHdrBlockCount, count + 1);
  TzkBufferManager& manager = *file_.BufferManager();
  // The file object's transaction count is changed under the padlock and must follow the header's
  // count.
  std::lock_guard<TzkPadlock> g(manager.Padlock());
  file_.SetTransactionBlockCount(count + 1);
  return static_cast<uint32_t>(count);
}

// Gives an image that is zero apart from its number. The owner id is left to the caller, because
// version 1 does not store one here.
uint8_t* TzkCommonFileHeaderAccess::NewBlankBlock(TzkBaseTransaction& transaction, uint32_t number,
                                                  TzkBlockRelease& release) {
  uint8_t* image = file_.BufferManager()->GetNewBlock(file_, transaction, release, number);
  // A reused block may still be cached with its old content.
  std::memset(image, 0, file_.BlockSize());
  // CheckWriteBlock compares this number with the block's place, and FreeBlock later reads it to
  // learn which block it was given.
  zkStoreLE32(image + 4, number);
  return image;
}

// Takes the block's number from the image itself and checks it first, so neither block 0 nor a
// number outside the file can be freed.
uint8_t* TzkCommonFileHeaderAccess::WritableImageOf(TzkBaseTransaction& transaction, uint8_t* image) {
  const uint32_t number = CheckBlockNumber(zkLoadLE32(image + 4), headerBlock_, "A block to be freed");
  // The caller's image is writable in the transaction when it was taken for
  // writing at the current level; this makes sure of it.
  uint8_t* writable = file_.BufferManager()->ModifyCachedBlock(file_, number, transaction);
  return writable ? writable : image;
}

// ---- Version 2 header access ---------------------------------------------------------

std::unique_ptr<TzkCommonFileHeaderAccess> Tzk2xFileHeaderAccess::NewMain() {
  return std::make_unique<Tzk2xFileHeaderAccess>(factory_, *access_.MainAccess(), forWrite_);
}

// Sub-engine 0 has its header in block 0; for any other, block 0's list gives the number of the
// sub-header block, and the lookup may create that block. image_ is set last, so a raise leaves no
// image behind.
void Tzk2xFileHeaderAccess::ReadHeader(TzkBaseTransaction* transaction) {
  release_.Release();
  image_ = nullptr;
  const int32_t id = access_.SubEngineId();
  uint32_t number = 0;
  if (main_ && id != 0) {
    number = static_cast<Tzk2xFileHeaderAccess&>(*main_).FindSubHeader(id, transaction);
    access_.SetHeaderBlockNumber(number);
  }
  headerBlock_ = number;
  uint8_t* image = access_.GetBlock(transaction, number, release_, forWrite_, number == 0 ? 0 : id);
  if (number != 0) {
    // A sub-header holds no encryption section, so its data may reach up to the last usable byte
    // but one. Block 0 was checked by ReadHeaderFields and is not checked again here.
    const uint32_t lowEnd = zkLoadLE16(image + zkHdrLowEnd);
    if (!HasSignature(image, zkSigHeaderV2) || lowEnd <= zkHdrDirectory ||
        lowEnd > static_cast<uint32_t>(file_.UsableSize() - 1)) {
      release_.Release();
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, number, zkFormat("The sub-header of sub-engine %d is damaged", id));
    }
  }
  image_ = image;
}

// Checked again at each use because the count serves as an index into the inline stack, and a
// wrong one would read or write outside it.
int32_t Tzk2xFileHeaderAccess::InlineCount() const {
  const int32_t count = LoadInt(image_, zkHdrInlineCount);
  if (count < 0 || count > zkHdrInlineCapacity)
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The inline free block count %d is invalid", count));
  return count;
}

// Fetches a map block for writing and checks it before a caller indexes its entries. The stored
// capacity must equal the number of 4-byte entries that fit the usable size, and the link must
// stay inside the file and not lead back to the same block. A damaged block is released before the
// raise.
uint8_t* Tzk2xFileHeaderAccess::ReadMapBlock(TzkBaseTransaction& transaction, uint32_t number,
                                             TzkBlockRelease& release) {
  uint8_t* map = access_.GetBlock(&transaction, number, release, true, zkOwnerFreeBlockMap);
  const int32_t capacity = (file_.UsableSize() - static_cast<int32_t>(zkMapEntries)) / 4;
  const int32_t count = LoadInt(map, zkMapCount);
  const int32_t next = LoadInt(map, zkMapNext);
  const int32_t blocks = BlockCount();
  if (!HasSignature(map, zkSigFreeBlockMap) || LoadInt(map, zkMapCapacity) != capacity || count < 0 ||
      count > capacity || (next != -1 && (next < 1 || next >= blocks || static_cast<uint32_t>(next) == number))) {
    release.Release();
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, number, "The free block map block is damaged");
  }
  return map;
}

// Takes a block from the inline stack in block 0, refilled from the first map block when empty,
// and grows the file when both have nothing. The block comes back zeroed except for its number and
// owner id, and `release` holds its pin.
uint8_t* Tzk2xFileHeaderAccess::AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId,
                                              TzkBlockRelease& release) {
  if (main_) return main_->AllocateBlock(transaction, ownerId, release);
  uint8_t* header = WritableHeader(transaction);
  const uint32_t ownerOffset = static_cast<uint32_t>(file_.UsableSize());
  int32_t inlineCount = InlineCount();
  if (inlineCount == 0) {
    // Refill the inline stack from the first map block; a map block left
    // empty leaves the chain and is the block handed out.
    const int32_t first = LoadInt(header, zkHdrFirstMap);
    if (first != -1) {
      const uint32_t mapNumber = CheckBlockNumber(first, 0, "The free block map");
      TzkBlockRelease mapRelease;
      uint8_t* map = ReadMapBlock(transaction, mapNumber, mapRelease);
      int32_t entries = LoadInt(map, zkMapCount);
      const int32_t take = std::min(zkHdrInlineRefill - inlineCount, entries);
      // The entries to be moved are checked in a pass of their own, so a damaged one raises before
      // the stack or the map has changed.
      for (int32_t i = 0; i < take; ++i)
        CheckBlockNumber(LoadInt(map, zkMapEntries + 4 * static_cast<uint32_t>(entries - 1 - i)), mapNumber,
                         "The free block map");
      // Entries move from the end of the map to the end of the stack, which reverses them. A map
      // holding 20, 21, 22 that is emptied gives the stack 22, 21, 20, so the next call hands out
      // block 20.
      for (int32_t i = 0; i < take; ++i) {
        const int32_t n = LoadInt(map, zkMapEntries + 4 * static_cast<uint32_t>(entries - 1));
        StoreInt(header, zkHdrInlineStack + 4 * static_cast<uint32_t>(inlineCount), n);
        ++inlineCount;
        --entries;
      }
      StoreInt(map, zkMapCount, entries);
      StoreInt(header, zkHdrInlineCount, inlineCount);
      if (entries == 0) {
        // The link to the next map block must be read before the block is cleared, or the rest of
        // the chain would be lost. This path also takes a map block that had no entries to begin
        // with.
        StoreInt(header, zkHdrFirstMap, LoadInt(map, zkMapNext));
        std::memset(map, 0, file_.BlockSize());
        zkStoreLE32(map + 4, mapNumber);
        StoreInt(map, ownerOffset, ownerId);
        // A new owner: the check the map's fetch remembered goes.
        static_cast<void>(WritableImageOf(transaction, map));
        // The pin passes to the caller; otherwise it would end with this scope while the returned
        // pointer is still in use.
        release = std::move(mapRelease);
        return map;
      }
    }
  }
  uint32_t number;
  // The stack is popped from its end. It can be empty here only when there was no map block
  // either, and then the file grows by one block.
  if (inlineCount > 0) {
    number = CheckBlockNumber(LoadInt(header, zkHdrInlineStack + 4 * static_cast<uint32_t>(inlineCount - 1)), 0,
                              "The inline free block stack");
    StoreInt(header, zkHdrInlineCount, inlineCount - 1);
  } else {
    number = AppendBlockNumber();
  }
  uint8_t* image = NewBlankBlock(transaction, number, release);
  StoreInt(image, ownerOffset, ownerId);
  return image;
}

// Puts the block's number on the inline stack and turns the block into an empty free block. When
// the stack is full, part of it first moves to the map, and the block being freed may itself
// become a map block.
void Tzk2xFileHeaderAccess::FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) {
  if (main_) return main_->FreeBlock(transaction, image);
  uint8_t* header = WritableHeader(transaction);
  image = WritableImageOf(transaction, image);
  const uint32_t number = zkLoadLE32(image + 4);
  const uint32_t ownerOffset = static_cast<uint32_t>(file_.UsableSize());
  const int32_t capacity = (file_.UsableSize() - static_cast<int32_t>(zkMapEntries)) / 4;
  StoreInt(image, ownerOffset, zkOwnerFreeBlock);
  int32_t inlineCount = InlineCount();
  bool consumed = false;
  if (inlineCount == zkHdrInlineCapacity) {
    // Spill down to 5 entries into the first map block; when there is none
    // or it is full, the block being freed becomes the new first one.
    while (inlineCount > zkHdrInlineKeep) {
      uint8_t* map = nullptr;
      TzkBlockRelease mapRelease;
      const int32_t first = LoadInt(header, zkHdrFirstMap);
      if (first != -1) {
        const uint32_t mapNumber = CheckBlockNumber(first, 0, "The free block map");
        // The block at the head of the map chain is in use as a map; freeing it would put it into
        // its own list.
        if (mapNumber == number)
          factory_.RaiseCorrupt(zkErrHeaderCorrupt, number, "A free block map block is being freed");
        map = ReadMapBlock(transaction, mapNumber, mapRelease);
        // A full map block counts as none, so a new one is put in front of it.
        if (LoadInt(map, zkMapCount) >= capacity) map = nullptr;
      }
      if (!map) {
        zkAssert(!consumed, "A new free block map block is full");
        // The first 16 bytes stay, among them the block's number at byte 4. Clearing the rest also
        // wipes the owner id, which is why it is written again below.
        std::memset(image + 16, 0, file_.BlockSize() - 16);
        SetSignature(image, zkSigFreeBlockMap);
        // The former first map block, or -1 when there was none, follows the new one, so the chain
        // stays whole.
        StoreInt(image, zkMapNext, first);
        StoreInt(image, zkMapCapacity, capacity);
        StoreInt(image, zkMapCount, 0);
        StoreInt(image, ownerOffset, zkOwnerFreeBlockMap);
        StoreInt(header, zkHdrFirstMap, static_cast<int32_t>(number));
        // The block now serves as a map, so its own number must not go on the stack as well; the
        // function returns before that step.
        consumed = true;
        map = image;
      }
      int32_t entries = LoadInt(map, zkMapCount);
      // Moves the surplus over zkHdrInlineKeep, or as much as the map block can take. If 9 entries
      // must go and the map has room for 2, those 2 move, and the next pass finds it full and puts
      // the other 7 into a new map block made of the freed block.
      const int32_t move = std::min(inlineCount - zkHdrInlineKeep, capacity - entries);
      for (int32_t i = 0; i < move; ++i) {
        --inlineCount;
        StoreInt(map, zkMapEntries + 4 * static_cast<uint32_t>(entries),
                 LoadInt(header, zkHdrInlineStack + 4 * static_cast<uint32_t>(inlineCount)));
        ++entries;
      }
      // Both counts are stored in every pass, so each entry is counted in one place when the loop
      // goes round and reads the header again.
      StoreInt(map, zkMapCount, entries);
      StoreInt(header, zkHdrInlineCount, inlineCount);
    }
  }
  if (consumed) return;
  // A free block on disk is a clean "DEAD" block with owner 0.
  std::memset(image + 16, 0, file_.BlockSize() - 16);
  SetSignature(image, zkSigFreeBlock);
  // The spill has brought inlineCount down to the number of entries left, so this slot is the
  // first unused one.
  StoreInt(header, zkHdrInlineStack + 4 * static_cast<uint32_t>(inlineCount), static_cast<int32_t>(number));
  StoreInt(header, zkHdrInlineCount, inlineCount + 1);
  file_.BufferManager()->MarkBlockEmpty(file_, number, transaction);
}

// The highest position section data may reach. In block 0 the encryption section lies above it:
// with 4080 usable bytes and a 48-byte section the limit is 4031, while a sub-header has 4079.
uint32_t Tzk2xFileHeaderAccess::DataLimit() const {
  const int32_t usable = file_.UsableSize();
  return static_cast<uint32_t>(headerBlock_ == 0 ? usable - image_[zkHdrSectionSize] - 1 : usable - 1);
}

// Walks the directory, whose entries are a length byte, the name and a 16-bit data offset, up to a
// length byte of 0. Data is stacked downwards in directory order, so a section ends where the one
// before it begins: with the low end at 4031, offsets 4000 and 3900 mean sizes 31 and 100. For a
// missing name, Offset stays 0, End is the place of the ending 0 and Previous the lowest data
// offset.
Tzk2xFileHeaderAccess::TzkSectionWalk Tzk2xFileHeaderAccess::WalkSections(std::string_view name) const {
  const uint8_t* header = image_;
  const uint32_t limit = DataLimit();
  TzkSectionWalk walk;
  walk.Previous = zkLoadLE16(header + zkHdrLowEnd);
  if (walk.Previous <= zkHdrDirectory || walk.Previous > limit)
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, headerBlock_,
                          zkFormat("The low end %u of the section data is out of bounds", walk.Previous));
  uint32_t position = zkHdrDirectory;
  for (;;) {
    // Invariant: position < Previous <= limit, so every byte read lies in
    // the block and the walk ends within it.
    const uint32_t length = header[position];
    if (length == 0) break;
    const uint32_t entryEnd = position + 1 + length + 2;
    // The next round reads the length byte at entryEnd, so that byte must still lie below the
    // section data.
    if (entryEnd >= walk.Previous)
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, headerBlock_, "The section directory runs into the section data");
    const uint32_t offset = zkLoadLE16(header + position + 1 + length);
    // An offset equal to the previous one is allowed and means a section of 0 bytes.
    if (offset <= entryEnd || offset > walk.Previous)
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, headerBlock_,
                            zkFormat("The data offset %u of a header section is out of bounds", offset));
    const std::string_view entryName(reinterpret_cast<const char*>(header + position + 1), length);
    if (zkSameTextAscii(entryName, name)) {
      walk.Offset = offset;
      walk.Size = walk.Previous - offset;
      return walk;
    }
    walk.Previous = offset;
    position = entryEnd;
  }
  walk.End = position;
  return walk;
}

// Answers the section's offset within the header block, which the caller adds to the header image.
// A section that exists must have exactly the size asked for; one that is missing is added when
// `create` is set and raises otherwise.
uint16_t Tzk2xFileHeaderAccess::FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) {
  if (create) CheckWritable();
  if (name.empty() || name.size() > 255)
    factory_.Raise(zkErrInvalidName, zkFormat("%s Invalid header section name \"%s\" [%s]", StdText(),
                                              std::string(name), file_.FileName()));
  const TzkSectionWalk walk = WalkSections(name);
  if (walk.Offset != 0) {
    // A caller that demands a new section is refused if the name, compared without ASCII case, is
    // already there.
    if (create && !allowExisting)
      factory_.Raise(zkErrNameNotUnique, zkFormat("%s Header section \"%s\" [%s, block %u]", StdText(),
                                                  std::string(name), file_.FileName(), headerBlock_));
    if (walk.Size != size)
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, headerBlock_,
                            zkFormat("The header section \"%s\" has %u bytes, not %u", std::string(name), walk.Size,
                                     static_cast<uint32_t>(size)));
    return static_cast<uint16_t>(walk.Offset);
  }
  if (!create)
    factory_.Raise(zkErrObjectNotFound, zkFormat("%s Header section \"%s\" [%s, block %u]", StdText(),
                                                 std::string(name), file_.FileName(), headerBlock_));
  // The entry (length byte, name, offset), the byte that ends the list and
  // the data must all fit below the previous data offset.
  const uint32_t position = walk.End;
  // A section named Blob with 40 bytes needs 48: one length byte, 4 for the name, 2 for the
  // offset, the ending 0 and the data. With exactly 48 left, the data starts right after the
  // ending 0.
  if (walk.Previous - position < static_cast<uint32_t>(size) + name.size() + 4)
    factory_.Raise(zkErrNoMemory, zkFormat("File header is full [%s, block %u]", file_.FileName(), headerBlock_));
  // This may switch to another buffer. The walk's results are offsets, so they hold for the new
  // image too.
  uint8_t* header = transaction_ ? WritableHeader(*transaction_) : image_;
  const uint32_t offset = walk.Previous - size;
  header[position] = static_cast<uint8_t>(name.size());
  std::memcpy(header + position + 1, name.data(), name.size());
  zkStoreLE16(header + position + 1 + name.size(), static_cast<uint16_t>(offset));
  // The new length byte has overwritten the old end of the list, so the list needs a new one;
  // without it the walk would read on into unused bytes.
  header[position + 3 + name.size()] = 0;
  std::memset(header + offset, 0, size);
  return static_cast<uint16_t>(offset);
}

// Only the first key counts, and an empty list goes on as an empty phrase. The section is changed
// in the writable image of block 0, so the new wrapping belongs to the transaction like any other
// header change.
void Tzk2xFileHeaderAccess::ChangeKey(const TzkKeyList& keys) {
  if (main_) return main_->ChangeKey(keys);
  zkAssert(transaction_ != nullptr, "A writable header access has a transaction");
  uint8_t* section = factory_.GetEncryptionSection(WritableHeader(*transaction_));
  TzkBaseEncryptionEngine* engine = file_.EncryptionEngine();
  if (!section || !engine) factory_.Raise(zkErrNotSupported, zkFormat("%s [%s]", StdText(), file_.FileName()));
  engine->ChangeKey(section, keys.empty() ? std::string_view() : std::string_view(keys.front()));
}

// Fetches a block of the overflow chain and checks it before its pairs are used. The capacity is
// the number of 8-byte pairs that fit behind the fixed fields, and the count must not exceed it,
// since callers index the pairs by it. A damaged block is released before the raise.
uint8_t* Tzk2xFileHeaderAccess::ReadOverflowBlock(TzkBaseTransaction* transaction, uint32_t number, bool forWrite,
                                                  TzkBlockRelease& release) {
  uint8_t* block = access_.GetBlock(transaction, number, release, forWrite, zkOwnerChildHeaderOverflow);
  const uint32_t capacity = static_cast<uint32_t>(file_.UsableSize() - static_cast<int32_t>(zkChofPairs)) / 8;
  const uint32_t count = zkLoadLE16(block + zkChofCount);
  if (!HasSignature(block, zkSigChildHeaderOverflow) || zkLoadLE16(block + zkChofCapacity) != capacity ||
      count > capacity) {
    release.Release();
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, number, "The child header overflow block is damaged");
  }
  return block;
}

namespace {

// Pairs of (Int32 id, Int32 block number) sorted by id.
int32_t PairId(const uint8_t* pairs, uint32_t i) noexcept { return zkLoadLEInt32(pairs + 8 * i); }
int32_t PairBlock(const uint8_t* pairs, uint32_t i) noexcept { return zkLoadLEInt32(pairs + 8 * i + 4); }

// Whether `count` pairs have strictly increasing ids, all above `floor`.
bool PairsSorted(const uint8_t* pairs, uint32_t count, int64_t floor) noexcept {
  // The floor is 64 bits wide so that INT64_MIN can stand for no lower bound and even the smallest
  // id passes. Equal ids fail: above a floor of 7, the ids 8, 9 pass and 7, 9 do not.
  int64_t previous = floor;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = PairId(pairs, i);
    if (id <= previous) return false;
    previous = id;
  }
  return true;
}

// The index of `id` among `count` sorted pairs, or -1.
int64_t FindPair(const uint8_t* pairs, uint32_t count, int32_t id) noexcept {
  // Binary search over the half-open range lo to hi; it needs the order that PairsSorted has
  // confirmed. For 9 among 2, 5, 9 it looks at 5, moves lo to 2 and finds 9 at index 2.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int32_t v = PairId(pairs, mid);
    if (v == id) return mid;
    if (v < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// Inserts (id, block) in id order into `count` pairs with room for
// `capacity`; when they are full, the last pair is pushed out into
// `pushedId`/`pushedBlock` (which may be the new pair itself). Returns
// whether a pair was pushed out.
bool InsertPair(uint8_t* pairs, uint32_t& count, uint32_t capacity, int32_t& id, int32_t& block) {
  // A full list whose last id is smaller leaves the new pair untouched in id and block, for the
  // caller to carry on to the next list. The id must not be in the list yet; FindSubHeader has
  // looked for it before.
  if (count == capacity && (count == 0 || id > PairId(pairs, count - 1))) return true;
  uint32_t at = count;
  while (at > 0 && PairId(pairs, at - 1) > id) --at;
  int32_t outId = 0, outBlock = 0;
  const bool full = count == capacity;
  // Inserting 4 into a full list of 2, 5, 9 takes out 9, shifts 5 and leaves 2, 4, 5; the pair of
  // 9 goes back through id and block. The last pair has to be saved before the shift overwrites
  // it.
  if (full) {
    outId = PairId(pairs, count - 1);
    outBlock = PairBlock(pairs, count - 1);
    --count;
  }
  std::memmove(pairs + 8 * (at + 1), pairs + 8 * at, 8 * (count - at));
  zkStoreLEInt32(pairs + 8 * at, id);
  zkStoreLEInt32(pairs + 8 * at + 4, block);
  ++count;
  if (!full) return false;
  id = outId;
  block = outBlock;
  return true;
}

}  // namespace

// Answers the header block of a sub-engine. The pairs in block 0 are searched first, then the
// overflow chain, and a missing sub-header is created when there is a transaction that is not a
// snapshot. The order of the pairs is confirmed before each search.
uint32_t Tzk2xFileHeaderAccess::FindSubHeader(int32_t id, TzkBaseTransaction* transaction) {
  zkAssert(!main_, "Sub-headers are found through block 0");
  const bool canCreate = transaction && !transaction->IsSnapshot();
  const TzkSectionWalk walk = WalkSections(zkSubHeadersSection);
  if (walk.Offset != 0 && walk.Size != zkSubHeadersSize)
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, "The SubHeaders section has the wrong size");
  const uint32_t offset = walk.Offset;
  if (offset != 0) {
    const uint8_t* section = image_ + offset;
    const uint32_t count = section[zkSubHeadersPairCount];
    if (count > static_cast<uint32_t>(zkSubHeadersInlinePairs) || !PairsSorted(section, count, INT64_MIN))
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, "The sub-header list is damaged");
    const int64_t at = FindPair(section, count, id);
    if (at >= 0) return CheckBlockNumber(PairBlock(section, static_cast<uint32_t>(at)), 0, "The sub-header list");
    // Ids increase through block 0's list and on through the chain. The chain can therefore hold
    // this id only if the list is full and the id lies above its last one.
    if (count == static_cast<uint32_t>(zkSubHeadersInlinePairs) && id > PairId(section, count - 1)) {
      int32_t next = LoadInt(section, zkSubHeadersFirstOverflow);
      uint32_t where = 0;
      int64_t lastId = PairId(section, count - 1);
      const int32_t limit = BlockCount();
      // A chain without a loop cannot have more blocks than the file, so the block count bounds
      // the steps and a circular chain raises.
      for (int32_t steps = 0; next != 0; ++steps) {
        if (steps >= limit) factory_.RaiseCorrupt(zkErrHeaderCorrupt, where, "The child header overflow chain loops");
        const uint32_t number = CheckBlockNumber(next, where, "The child header overflow chain");
        TzkBlockRelease release;
        const uint8_t* block = ReadOverflowBlock(transaction, number, false, release);
        const uint32_t pairs = zkLoadLE16(block + zkChofCount);
        // lastId carries the highest id seen so far, so the order is checked across blocks as well
        // as within one.
        if (!PairsSorted(block + zkChofPairs, pairs, lastId))
          factory_.RaiseCorrupt(zkErrHeaderCorrupt, number, "The child header overflow block is out of order");
        if (pairs > 0) lastId = PairId(block + zkChofPairs, pairs - 1);
        // An id not above this block's last one is either here or nowhere, so the search ends with
        // this block. An empty block is passed over.
        if (pairs > 0 && id <= PairId(block + zkChofPairs, pairs - 1)) {
          const int64_t i = FindPair(block + zkChofPairs, pairs, id);
          if (i >= 0)
            return CheckBlockNumber(PairBlock(block + zkChofPairs, static_cast<uint32_t>(i)), number,
                                    "The child header overflow block");
          break;
        }
        next = LoadInt(block, zkChofNext);
        where = number;
      }
    }
  }
  // A reader and a snapshot cannot add a sub-header, so for them a missing one counts as damage.
  if (!canCreate) factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("No sub-header exists for sub-engine %d", id));
  return CreateSubHeader(id, *transaction);
}

// Makes the sub-header block of a sub-engine and enters its pair of id and block number in the
// sorted list. Reached through FindSubHeader, which has made sure that the id is not there and
// that the transaction may write.
uint32_t Tzk2xFileHeaderAccess::CreateSubHeader(int32_t id, TzkBaseTransaction& transaction) {
  // Comes first because it may fetch block 0 again and replace image_.
  MakeWritable(transaction);
  // A section made here is zeroed, so it starts with 0 pairs and a first overflow link of 0, which
  // means no chain.
  const uint16_t offset = FindSection(zkSubHeadersSection, zkSubHeadersSize, true, true);
  // The new sub-header block: a "ZK!2" block owned by the sub-engine whose
  // section directory is empty.
  TzkBlockRelease release;
  uint8_t* block = AllocateBlock(transaction, id, release);
  const uint32_t number = zkLoadLE32(block + 4);
  SetSignature(block, zkSigHeaderV2);
  // ReadHeader refuses a sub-header without this signature and a low end in range. The rest of the
  // block is zero, so the directory begins with its ending 0.
  zkStoreLE16(block + zkHdrLowEnd, static_cast<uint16_t>(file_.UsableSize() - 1));
  release.Release();

  // Insert the pair in id order: into block 0's pairs, a pair pushed out of
  // a full list going on into the overflow chain.
  uint8_t* section = image_ + offset;
  uint32_t count = section[zkSubHeadersPairCount];
  if (count > static_cast<uint32_t>(zkSubHeadersInlinePairs))
    factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, zkFormat("The sub-header list holds %u pairs", count));
  int32_t pairId = id;
  int32_t pairBlock = static_cast<int32_t>(number);
  bool pushed = InsertPair(section, count, zkSubHeadersInlinePairs, pairId, pairBlock);
  section[zkSubHeadersPairCount] = static_cast<uint8_t>(count);
  // `link` is the field that holds the next overflow block number; it lies
  // in block 0 or in the chain block pinned by `linkRelease`.
  uint8_t* link = section + zkSubHeadersFirstOverflow;
  uint32_t where = 0;
  TzkBlockRelease linkRelease;
  const uint32_t capacity = static_cast<uint32_t>(file_.UsableSize() - static_cast<int32_t>(zkChofPairs)) / 8;
  const int32_t limit = BlockCount();
  // Each full list passes its last pair on, and that pair belongs at the front of the next one, so
  // the order holds along the chain. The loop ends at the first block with room.
  for (int32_t steps = 0; pushed; ++steps) {
    if (steps >= limit) factory_.RaiseCorrupt(zkErrHeaderCorrupt, where, "The child header overflow chain loops");
    const int32_t next = zkLoadLEInt32(link);
    TzkBlockRelease nextRelease;
    uint8_t* chain;
    // The end of the chain: a new overflow block is added, and its number goes into the link field
    // of the block before it. It is empty, so the pair carried along finds room there.
    if (next == 0) {
      chain = AllocateBlock(transaction, zkOwnerChildHeaderOverflow, nextRelease);
      SetSignature(chain, zkSigChildHeaderOverflow);
      StoreInt(chain, zkChofNext, 0);
      zkStoreLE16(chain + zkChofCapacity, static_cast<uint16_t>(capacity));
      zkStoreLE16(chain + zkChofCount, 0);
      zkStoreLEInt32(link, static_cast<int32_t>(zkLoadLE32(chain + 4)));
    } else {
      const uint32_t chainNumber = CheckBlockNumber(next, where, "The child header overflow chain");
      chain = ReadOverflowBlock(&transaction, chainNumber, true, nextRelease);
    }
    uint32_t pairs = zkLoadLE16(chain + zkChofCount);
    pushed = InsertPair(chain + zkChofPairs, pairs, capacity, pairId, pairBlock);
    zkStoreLE16(chain + zkChofCount, static_cast<uint16_t>(pairs));
    // `link` moves into this block, and the pin moves with it, so the field stays in a pinned
    // block when the next round writes it.
    link = chain + zkChofNext;
    where = zkLoadLE32(chain + 4);
    linkRelease = std::move(nextRelease);
  }
  return number;
}

// ---- Version 1 header access ---------------------------------------------------------

std::unique_ptr<TzkCommonFileHeaderAccess> Tzk1xFileHeaderAccess::NewMain() {
  return std::make_unique<Tzk1xFileHeaderAccess>(factory_, *access_.MainAccess(), forWrite_);
}

// Version 1 has no sub-headers, so a sub-engine's access reads block 0 as well, with owner 0 to
// leave the owner out of the check.
void Tzk1xFileHeaderAccess::ReadHeader(TzkBaseTransaction* transaction) {
  release_.Release();
  image_ = nullptr;
  headerBlock_ = 0;
  image_ = access_.GetBlock(transaction, 0, release_, forWrite_, 0);
}

// Free blocks form a chain: the header holds its head and length, and each free block holds the
// next number. The owner id is only passed on, as version 1 does not store it in the block.
uint8_t* Tzk1xFileHeaderAccess::AllocateBlock(TzkBaseTransaction& transaction, int32_t ownerId,
                                              TzkBlockRelease& release) {
  (void)ownerId;
  if (main_) return main_->AllocateBlock(transaction, ownerId, release);
  uint8_t* header = WritableHeader(transaction);
  const int32_t freeCount = LoadInt(header, zkHdrInlineCount);
  if (freeCount < 0) factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, "The free block count is negative");
  if (freeCount > 0) {
    const uint32_t head = CheckBlockNumber(LoadInt(header, zkHdrFirstMap), 0, "The free block chain");
    TzkBlockRelease blockRelease;
    uint8_t* block = access_.GetBlock(&transaction, head, blockRelease, true, zkOwnerFreeBlockMap);
    if (!HasSignature(block, zkSigFreeBlock))
      factory_.RaiseCorrupt(zkErrHeaderCorrupt, head, "A block of the free block chain is not a free block");
    const int32_t next = LoadInt(block, zkV1FreeNext);
    // The link of the last free block is not used, so it is checked only when another block
    // follows. With head 8, length 2 and a link to 5, block 8 is handed out and the header then
    // shows head 5, length 1.
    if (freeCount > 1) CheckBlockNumber(next, head, "The free block chain");
    StoreInt(header, zkHdrFirstMap, freeCount > 1 ? next : 0);
    StoreInt(header, zkHdrInlineCount, freeCount - 1);
    // Clears the free block's signature and link, both read above, so the caller gets a blank
    // block.
    std::memset(block, 0, file_.BlockSize());
    zkStoreLE32(block + 4, head);
    release = std::move(blockRelease);
    return block;
  }
  return NewBlankBlock(transaction, AppendBlockNumber(), release);
}

// Puts the block at the front of the free chain. Freeing block 5 while 8 is the head of a chain of
// 1 gives 5 a link to 8, and the header then shows head 5, length 2.
void Tzk1xFileHeaderAccess::FreeBlock(TzkBaseTransaction& transaction, uint8_t* image) {
  if (main_) return main_->FreeBlock(transaction, image);
  uint8_t* header = WritableHeader(transaction);
  image = WritableImageOf(transaction, image);
  const uint32_t number = zkLoadLE32(image + 4);
  const int32_t freeCount = LoadInt(header, zkHdrInlineCount);
  if (freeCount < 0) factory_.RaiseCorrupt(zkErrHeaderCorrupt, 0, "The free block count is negative");
  std::memset(image + 16, 0, file_.BlockSize() - 16);
  SetSignature(image, zkSigFreeBlock);
  // The old head must be copied into the block before the header's field is overwritten, or the
  // rest of the chain would be lost. In an empty chain the link is 0.
  StoreInt(image, zkV1FreeNext, freeCount > 0 ? LoadInt(header, zkHdrFirstMap) : 0);
  StoreInt(header, zkHdrFirstMap, static_cast<int32_t>(number));
  StoreInt(header, zkHdrInlineCount, freeCount + 1);
}

// Version 1 looks names up in a fixed table, so nothing is added here even with `create` set, and
// a name outside the table raises. The size is only checked against the 256 bytes of a section, as
// the header does not record one.
uint16_t Tzk1xFileHeaderAccess::FindSection(std::string_view name, uint16_t size, bool allowExisting, bool create) {
  (void)allowExisting;
  if (create) CheckWritable();
  for (const TzkFixedSection& s : kV1Sections) {
    if (!zkSameTextAscii(s.Name, name)) continue;
    if (size > kV1SectionSize)
      factory_.RaiseCorrupt(
          zkErrHeaderCorrupt, 0,
          zkFormat("The header section \"%s\" cannot hold %u bytes", std::string(name), static_cast<uint32_t>(size)));
    return s.Offset;
  }
  factory_.Raise(zkErrNotSupported, "Custom HeaderSections are not supported in a v1 header");
}

// ---- Class functions -----------------------------------------------------------------

uint8_t* zkHeaderImage(TzkBaseFileHeaderAccess& header) { return header.HeaderImage(); }

void zkCheckHeaderDictionary(const TzkDataDictionary& dictionary, bool creating) {
  TzkBaseFileHeaderAccessFactory::CheckHeaderDictionary(dictionary, creating);
}

uint32_t zkGetHeaderBlockOverhead(std::string_view signature) {
  return TzkBaseFileHeaderAccessFactory::GetBlockOverhead(signature);
}

// The first of nested start-ups registers both versions under their signatures; later ones only
// count.
void zkseHeaderAccessInit() {
  std::lock_guard<std::mutex> g(gHeaderAccessMutex);
  if (gHeaderAccessStarts++ > 0) return;
  try {
    TzkBaseFileHeaderAccessFactory::RegisterFactory(zkSigHeaderV1, &Tzk1xFileHeaderAccessFactory::New);
    TzkBaseFileHeaderAccessFactory::RegisterFactory(zkSigHeaderV2, &Tzk2xFileHeaderAccessFactory::New);
  } catch (...) {
    // Withdraws what was registered and the count, so the next start-up begins afresh instead of
    // taking the factories as present.
    TzkBaseFileHeaderAccessFactory::UnregisterFactory(&Tzk1xFileHeaderAccessFactory::New);
    gHeaderAccessStarts--;
    throw;
  }
}

// The end that brings the count to 0 removes both factories; an end without a start-up is ignored.
void zkseHeaderAccessShutdown() noexcept {
  std::lock_guard<std::mutex> g(gHeaderAccessMutex);
  if (gHeaderAccessStarts == 0 || --gHeaderAccessStarts > 0) return;
  TzkBaseFileHeaderAccessFactory::UnregisterFactory(&Tzk1xFileHeaderAccessFactory::New);
  TzkBaseFileHeaderAccessFactory::UnregisterFactory(&Tzk2xFileHeaderAccessFactory::New);
}
