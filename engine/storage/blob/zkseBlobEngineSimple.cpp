/*
 * Stores a BLOB as a singly linked chain of file blocks, with the head block's number serving as
 * the BLOB number. The head carries the kind and the total length, and each block carries its byte
 * count and the link to the next one; file and link BLOBs keep their name or target in the head
 * alone. Public methods enter through ReadHead, whose checks sit in ReadBlobBlock, and then step
 * along with TzkChainWalk. The last read and write positions are remembered under positionLock_ so
 * that sequential access need not start at the head again. Whatever frees blocks must drop the
 * write position first.
 */
#include "zkseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gBlobEngineSimpleMutex;
// Starts not yet matched by a shutdown, guarded by gBlobEngineSimpleMutex. The class is registered
// on the step from 0 to 1 and unregistered on the step back to 0.
int gBlobEngineSimpleStarts = 0;

// Link value of a chain's last block. It has to be stored explicitly, because ReadBlobBlock
// rejects a zero link as damage.
constexpr int32_t kChainEnd = -1;

int32_t LoadInt(const uint8_t* block, uint32_t offset) noexcept {
  return static_cast<int32_t>(zkLoadLE32(block + offset));
}
void StoreInt(uint8_t* block, uint32_t offset, int32_t value) noexcept {
  zkStoreLE32(block + offset, static_cast<uint32_t>(value));
}
// Data bytes held by this one block. It stays 0 in the head of a file or link BLOB, whose payload
// carries its own length field.
uint32_t CountOf(const uint8_t* block) noexcept { return zkLoadLE16(block + zkSimpleBlobCount); }

}  // namespace

// Follows a chain, bounded first by what the BLOB's length needs and then
// by the file's block count, so a damaged link cannot loop.
class TzkSimpleBlobEngine::TzkChainWalk {
 public:
  // The first limit is an estimate that needs no header access: with 4000 bytes per block, a
  // length of 10000 gives 10000 / 4000 + 2 = 4 steps, while three full blocks need only 2.
  TzkChainWalk(TzkSimpleBlobEngine& engine, TzkBaseTransaction* transaction, TzkBlobNumber blobNr, uint64_t length)
      : engine_(engine), transaction_(transaction), blobNr_(blobNr), limit_(length / engine.capacity_ + 2) {}

  // The next block after `block` (for writing when asked); raises when the
  // chain ends or loops.
  uint8_t* Next(const uint8_t* block, TzkBlockRelease& release, bool forWrite) {
    // The link is read before the release below, after which the old block's address must not be
    // used.
    const int32_t next = LoadInt(block, zkSimpleBlobNext);
    if (next == kChainEnd) engine_.RaiseDamaged(blobNr_, "The BLOB chain ends before the BLOB's length");
    // Passing the estimate is not yet an error, since inner blocks holding fewer than capacity_
    // bytes are accepted and make a chain longer. The header is opened once to get the block
    // count; no chain without a loop can take more steps than that.
    if (++steps_ > limit_) {
      if (exact_) engine_.RaiseDamaged(blobNr_, "The BLOB chain loops");
      exact_ = true;
      std::unique_ptr<TzkBaseFileHeaderAccess> header = engine_.BlockAccess().OpenHeader(transaction_, false);
      limit_ = static_cast<uint64_t>(std::max<int32_t>(header->BlockCount(), 1));
      if (steps_ > limit_) engine_.RaiseDamaged(blobNr_, "The BLOB chain loops");
    }
    release.Release();
    return engine_.ReadBlobBlock(transaction_, next, blobNr_, release, forWrite, false);
  }

 private:
  TzkSimpleBlobEngine& engine_;
  TzkBaseTransaction* transaction_;
  TzkBlobNumber blobNr_;
  uint64_t steps_ = 0;
  uint64_t limit_;
  // True once limit_ is the file's block count, which makes the next overrun final.
  bool exact_ = false;
};

const TzkBaseBlobEngine::TClass& TzkSimpleBlobEngine::StaticClassInfo() noexcept {
  // The descriptor check is the base class's own, so this engine adds no demands there.
  // Registering and unregistering both use this one static object.
  static const TClass info("TzkSimpleBlobEngine", &TzkBaseBlobEngine::StaticClassInfo(),
                           TzkBlobEngineClassOps{&TzkSimpleBlobEngine::New, &TzkBaseBlobEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseBlobEngine> TzkSimpleBlobEngine::New(const TzkBaseBlobDescriptor& descriptor,
                                                            TzkBaseTransaction* transaction,
                                                            TzkBlockAccessList accesses) {
  return std::make_unique<TzkSimpleBlobEngine>(descriptor, transaction, accesses);
}

// The lower bound of 1 keeps capacity_ from becoming zero, which TzkChainWalk divides by. The
// constructor body needs no transaction because a BLOB hangs on its head block alone, with no
// section set up here.
TzkSimpleBlobEngine::TzkSimpleBlobEngine(const TzkBaseBlobDescriptor& descriptor, TzkBaseTransaction* transaction,
                                         TzkBlockAccessList accesses)
    : TzkBaseBlobEngine(descriptor, accesses),
      capacity_(static_cast<uint32_t>(std::max<int32_t>(BlockAccess().GetUsableSize() - zkSimpleBlobData, 1))) {
  (void)transaction;
}

void TzkSimpleBlobEngine::RaiseDamaged(TzkBlobNumber blobNr, std::string_view what) const {
  throw EzkSimpleBlobEngineException(zkErrBlobError, zkFormat("%s %s [%s, (%d)]", std::string(zkStdTextPlaceholder),
                                                              std::string(what), FileName(),
                                                              static_cast<int64_t>(blobNr)));
}

// Callers come here only for kinds other than ordinary, and ReadBlobBlock lets no kind above the
// link kind through, so whatever is not a file BLOB is a link BLOB.
void TzkSimpleBlobEngine::RaiseReadOnly(uint8_t kind, TzkBlobNumber blobNr) const {
  const char* text = kind == zkSimpleBlobFileKind ? "Cannot write to a file BLOB [%s, (%d)]"
                                                  : "Cannot write to a link BLOB [%s, (%d)]";
  throw EzkSimpleBlobEngineException(zkErrFieldReadOnly, zkFormat(text, FileName(), static_cast<int64_t>(blobNr)));
}

// The one gate through which existing blocks are opened. On success the block stays pinned by
// `release` and its count and link are within range, so callers use both without checking again;
// `isHead` adds the checks on kind and length, fields that only the head uses.
uint8_t* TzkSimpleBlobEngine::ReadBlobBlock(TzkBaseTransaction* transaction, int64_t number, TzkBlobNumber blobNr,
                                            TzkBlockRelease& release, bool forWrite, bool isHead) {
  if (number == 0)
    throw EzkSimpleBlobEngineException(zkErrInvalidBlobHandle,
                                       zkFormat("Number is not a valid Zelkor BLOB number [%s, (%d)]", FileName(),
                                                static_cast<int64_t>(blobNr)));
  if (number < 0 || number > 0x7FFFFFFF ||
      !BlockAccess().IsValidBlock(static_cast<uint32_t>(number), transaction))
    throw EzkSimpleBlobEngineException(
        zkErrInvalidBlockNumber,
        zkFormat("Block number is either < 0, or >= number of blocks in file [%s, block %d]", FileName(), number));
  const auto n = static_cast<uint32_t>(number);
  uint8_t* image = BlockAccess().GetBlock(transaction, n, release, forWrite, 0);
  const int32_t owner = BlockAccess().File().HeaderFactory()->GetOwnerID(image);
  // The block must name itself: the number at offset 4 has to equal the one asked for, which
  // catches a link that leads to a wrongly placed block. An owner of 0 is accepted, any other must
  // be this engine.
  if (std::memcmp(image, zkSigBlobBlock.data(), 4) != 0 || zkLoadLE32(image + 4) != n ||
      (owner != 0 && owner != GetID())) {
    release.Release();
    throw EzkSimpleBlobEngineException(
        zkErrBlobError,
        zkFormat("Block just read from file is not a valid BLOB data block [%s, %d]", FileName(), number));
  }
  const int32_t next = LoadInt(image, zkSimpleBlobNext);
  // A count above capacity_ would send copies past the block's usable end, and a negative length
  // would turn into a huge unsigned one in LengthOf.
  if (CountOf(image) > capacity_ || (next != kChainEnd && next <= 0) ||
      (isHead && (image[zkSimpleBlobKind] > zkSimpleBlobLinkKind || LoadInt(image, zkSimpleBlobLength) < 0))) {
    release.Release();
    RaiseDamaged(blobNr, zkFormat("BLOB block %u is damaged", n));
  }
  return image;
}

uint8_t* TzkSimpleBlobEngine::ReadHead(TzkBaseTransaction* transaction, TzkBlobNumber blobNr,
                                       TzkBlockRelease& release, bool forWrite) {
  // BLOB numbers are 64 bits wide but block numbers are not, so a number with any upper bit set is
  // refused here instead of being cut down to some other block.
  if ((blobNr >> 32) != 0 || blobNr == 0)
    throw EzkSimpleBlobEngineException(zkErrInvalidBlobHandle,
                                       zkFormat("Number is not a valid Zelkor BLOB number [%s, (%d)]", FileName(),
                                                static_cast<int64_t>(blobNr)));
  return ReadBlobBlock(transaction, static_cast<int64_t>(blobNr), blobNr, release, forWrite, true);
}

uint8_t* TzkSimpleBlobEngine::NewBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                       TzkBlockRelease& release) {
  uint8_t* block = header.AllocateBlock(transaction, GetID(), release);
  // Only the part behind the common 16 bytes is cleared, because the block number at offset 4 is
  // read by the callers afterwards. Clearing also sets count and length to 0, so a new block is
  // already a valid empty BLOB.
  std::memset(block + 16, 0, static_cast<size_t>(BlockAccess().GetUsableSize()) - 16);
  std::memcpy(block, zkSigBlobBlock.data(), 4);
  block[zkSimpleBlobKind] = zkSimpleBlobOrdinary;
  StoreInt(block, zkSimpleBlobNext, kChainEnd);
  return block;
}

uint32_t TzkSimpleBlobEngine::LengthOf(const uint8_t* head, TzkBlobNumber blobNr) const {
  (void)blobNr;
  return static_cast<uint32_t>(LoadInt(head, zkSimpleBlobLength));
}

// The payload is a 16-bit length followed by the name, hence the bound of capacity_ - 2. The name
// is copied, so it outlives the block's pin.
std::string TzkSimpleBlobEngine::FileNameOf(const uint8_t* head, TzkBlobNumber blobNr) const {
  const uint32_t length = zkLoadLE16(head + zkSimpleBlobData);
  if (length > capacity_ - 2) RaiseDamaged(blobNr, "The file name of a file BLOB is too long");
  return std::string(reinterpret_cast<const char*>(head + zkSimpleBlobFileName), length);
}

// The payload is a 4-byte name length, the name, and the 8-byte target right behind it, which is
// 12 bytes more than the name. A 5-byte table name takes 17 bytes, with the target starting 9
// bytes into the payload.
void TzkSimpleBlobEngine::LinkInfoOf(const uint8_t* head, std::string& tableName, TzkBlobNumber& target,
                                     TzkBlobNumber blobNr) const {
  const int32_t length = LoadInt(head, zkSimpleBlobData);
  if (length < 0 || static_cast<uint32_t>(length) + 12 > capacity_)
    RaiseDamaged(blobNr, "The table name of a link BLOB is too long");
  tableName.assign(reinterpret_cast<const char*>(head + zkSimpleBlobLinkName), static_cast<size_t>(length));
  target = zkLoadLE64(head + zkSimpleBlobLinkName + length);
}

// ---- Creating and freeing ----------------------------------------------------------------------

void TzkSimpleBlobEngine::CreateBlob(TzkBaseTransaction& transaction, TzkBlobNumber& blobNr) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease release;
  const uint8_t* block = NewBlock(transaction, *header, release);
  blobNr = zkLoadLE32(block + 4);
}

void TzkSimpleBlobEngine::CreateFileBlob(TzkBaseTransaction& transaction, std::string_view fileName,
                                         TzkBlobNumber& blobNr) {
  // The name starts at 29: U - 29 bytes fit the head block.
  if (fileName.size() > capacity_ - 2)
    throw EzkSimpleBlobEngineException(zkErrInvalidParameter,
                                       zkFormat("The file name of a file BLOB is too long [%s]", FileName()));
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease release;
  uint8_t* block = NewBlock(transaction, *header, release);
  block[zkSimpleBlobKind] = zkSimpleBlobFileKind;
  // The stored length is one more than the name and thus never 0. It is not what GetBlobLength
  // reports, which asks for the length of the file itself.
  StoreInt(block, zkSimpleBlobLength, static_cast<int32_t>(fileName.size() + 1));
  zkStoreLE16(block + zkSimpleBlobData, static_cast<uint16_t>(fileName.size()));
  std::memcpy(block + zkSimpleBlobFileName, fileName.data(), fileName.size());
  blobNr = zkLoadLE32(block + 4);
}

void TzkSimpleBlobEngine::CreateLinkBlob(TzkBaseTransaction& transaction, std::string_view tableName,
                                         TzkBlobNumber& blobNr, TzkBlobNumber target) {
  if (tableName.size() + 12 > capacity_)
    throw EzkSimpleBlobEngineException(zkErrInvalidParameter,
                                       zkFormat("The table name of a link BLOB is too long [%s]", FileName()));
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease release;
  uint8_t* block = NewBlock(transaction, *header, release);
  block[zkSimpleBlobKind] = zkSimpleBlobLinkKind;
  StoreInt(block, zkSimpleBlobLength, static_cast<int32_t>(tableName.size() + 12));
  StoreInt(block, zkSimpleBlobData, static_cast<int32_t>(tableName.size()));
  std::memcpy(block + zkSimpleBlobLinkName, tableName.data(), tableName.size());
  zkStoreLE64(block + zkSimpleBlobLinkName + tableName.size(), target);
  blobNr = zkLoadLE32(block + 4);
}

// Frees the blocks from `number` to the chain's end; the end mark itself as `number` frees
// nothing. The head is left to the caller.
void TzkSimpleBlobEngine::FreeChain(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, int32_t number,
                                    TzkBlobNumber blobNr) {
  uint64_t steps = 0;
  // The BLOB's length says nothing reliable about a cut-off rest, so the file's block count is the
  // only bound on the steps.
  const uint64_t limit = static_cast<uint64_t>(std::max<int32_t>(header.BlockCount(), 1));
  while (number != kChainEnd) {
    if (++steps > limit) RaiseDamaged(blobNr, "The BLOB chain loops");
    TzkBlockRelease release;
    uint8_t* block = ReadBlobBlock(&transaction, number, blobNr, release, true, false);
    // The link must be fetched before the block is given back, as its content cannot be relied on
    // afterwards.
    number = LoadInt(block, zkSimpleBlobNext);
    header.FreeBlock(transaction, block);
  }
}

void TzkSimpleBlobEngine::FreeBlob(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) {
  // The remembered block may be one of those about to be freed, and a later write must not resume
  // in it.
  ForgetWritePosition();
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  TzkBlockRelease release;
  uint8_t* head = ReadHead(&transaction, blobNr, release, true);
  const int32_t next = LoadInt(head, zkSimpleBlobNext);
  // The rest of the chain goes first while the head stays pinned. File and link BLOBs have no
  // further blocks, so for them this call does nothing.
  FreeChain(transaction, *header, next, blobNr);
  header->FreeBlock(transaction, head);
}

bool TzkSimpleBlobEngine::FreeBlobIfEmpty(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) {
  if (!transaction) return false;
  {
    // The inner scope ends the read pin before FreeBlob opens the same head for writing. File and
    // link BLOBs never count as empty here, whatever their name.
    TzkBlockRelease release;
    const uint8_t* head = ReadHead(transaction, blobNr, release, false);
    if (head[zkSimpleBlobKind] != zkSimpleBlobOrdinary || LengthOf(head, blobNr) != 0) return false;
  }
  FreeBlob(*transaction, blobNr);
  return true;
}

// ---- Reading --------------------------------------------------------------------------------------

bool TzkSimpleBlobEngine::GetFileBlobName(TzkBaseTransaction* transaction, std::string& name, TzkBlobNumber blobNr) {
  TzkBlockRelease release;
  const uint8_t* head = ReadHead(transaction, blobNr, release, false);
  if (head[zkSimpleBlobKind] != zkSimpleBlobFileKind) return false;
  name = FileNameOf(head, blobNr);
  return true;
}

bool TzkSimpleBlobEngine::GetLinkBlobInfo(TzkBaseTransaction* transaction, std::string& tableName,
                                          TzkBlobNumber& target, TzkBlobNumber blobNr) {
  TzkBlockRelease release;
  const uint8_t* head = ReadHead(transaction, blobNr, release, false);
  if (head[zkSimpleBlobKind] != zkSimpleBlobLinkKind) return false;
  LinkInfoOf(head, tableName, target, blobNr);
  return true;
}

// Ordinary BLOBs answer from the head. For the other two kinds the name is copied out and the
// block released before the file or the callback is asked, so no pin is held during that call; a
// link BLOB without callback gives zkErrNotSupported.
TzkErrorCode TzkSimpleBlobEngine::GetBlobLength(TzkBaseTransaction* transaction, uint32_t& length,
                                                TzkBlobLinkLengthCallback callback, void* userData,
                                                TzkBlobNumber blobNr) {
  length = 0;
  TzkBlockRelease release;
  const uint8_t* head = ReadHead(transaction, blobNr, release, false);
  switch (head[zkSimpleBlobKind]) {
    case zkSimpleBlobFileKind: {
      const std::string name = FileNameOf(head, blobNr);
      release.Release();
      return GetFileBlobLength(name, length);
    }
    case zkSimpleBlobLinkKind: {
      std::string table;
      TzkBlobNumber target = 0;
      LinkInfoOf(head, table, target, blobNr);
      release.Release();
      if (!callback) return zkErrNotSupported;
      return callback(userData, table, length, target);
    }
    default: length = LengthOf(head, blobNr); return 0;
  }
}

TzkErrorCode TzkSimpleBlobEngine::ReadBlob(TzkBaseTransaction* transaction, uint32_t offset, TStream& stream,
                                           TzkBlobLinkReadCallback callback, void* userData, uint32_t count,
                                           TzkBlobNumber blobNr) {
  if (count == 0) return 0;
  TzkBlockRelease release;
  const uint8_t* block = ReadHead(transaction, blobNr, release, false);
  switch (block[zkSimpleBlobKind]) {
    case zkSimpleBlobFileKind: {
      const std::string name = FileNameOf(block, blobNr);
      release.Release();
      return ReadFileBlob(name, offset, stream, count);
    }
    case zkSimpleBlobLinkKind: {
      std::string table;
      TzkBlobNumber target = 0;
      LinkInfoOf(block, table, target, blobNr);
      release.Release();
      if (!callback) return zkErrNotSupported;
      return callback(userData, table, offset, stream, count, target);
    }
    default: break;
  }
  const uint32_t length = LengthOf(block, blobNr);
  // Reading at or behind the end is no error and writes nothing to the stream. A read that runs
  // over the end is shortened: length 100, offset 90 and count 50 give 10 bytes.
  if (offset >= length) return 0;
  uint64_t left = std::min<uint64_t>(count, length - offset);
  TzkChainWalk walk(*this, transaction, blobNr, length);
  const int64_t stamp = static_cast<int64_t>(zkLoadLE64(block + 8));
  // A head stamped with the caller's own transaction can change again under the same stamp, so
  // stamp and length would not prove that a read position still fits. Such reads use the write
  // position instead, which truncating, freeing and rolling back all discard.
  const bool ownChange = transaction && stamp == transaction->Number();
  uint64_t before = 0;
  uint32_t resumeBlock = 0;
  uint64_t resumeBefore = 0;
  if (ownChange) {
    TzkWritePosition known;
    if (FindWritePosition(*transaction, blobNr, offset, known)) {
      resumeBlock = known.Block;
      resumeBefore = known.Before;
    }
  } else {
    TzkReadPosition known;
    if (FindReadPosition(blobNr, stamp, length, offset, known)) {
      resumeBlock = known.Block;
      resumeBefore = known.Before;
    }
  }
  // Without a usable position `block` is still the head and `before` still 0, so the walk simply
  // starts from the front.
  if (resumeBlock != 0) {
    if (const uint8_t* r = ResumeAt(transaction, blobNr, resumeBlock, resumeBefore, length, before, release))
      block = r;
  }
  // Skip to the block holding the offset, by the blocks' byte counts.
  while (offset >= before + CountOf(block)) {
    before += CountOf(block);
    block = walk.Next(block, release, false);
  }
  uint64_t at = offset - before;
  for (;;) {
    const uint64_t n = std::min<uint64_t>(left, CountOf(block) - at);
    stream.WriteBuffer(block + zkSimpleBlobData + at, static_cast<int64_t>(n));
    left -= n;
    if (left == 0) break;
    before += CountOf(block);
    block = walk.Next(block, release, false);
    at = 0;
  }
  // The block that served the last byte is remembered together with the BLOB position of its first
  // byte, so a read continuing from there skips the chain before it.
  const uint32_t last = zkLoadLE32(block + 4);
  if (ownChange) {
    RememberWritePosition(TzkWritePosition{blobNr, transaction->Number(), before, last});
  } else {
    TzkMutexGuard g(positionLock_);
    readPosition_ = TzkReadPosition{blobNr, stamp, length, before, last};
  }
  return 0;
}

// Links lead only forward, so a position that starts behind the wanted offset is useless. The
// stamp and the length must also match those in the head just read; the position is copied out
// under the lock.
bool TzkSimpleBlobEngine::FindReadPosition(TzkBlobNumber blobNr, int64_t stamp, uint32_t length, uint64_t offset,
                                           TzkReadPosition& position) {
  TzkMutexGuard g(positionLock_);
  if (readPosition_.Blob != blobNr || readPosition_.Stamp != stamp || readPosition_.Length != length ||
      readPosition_.Before > offset)
    return false;
  position = readPosition_;
  return true;
}

// Turns a remembered position into a pinned block, or answers nullptr, leaving `before` and
// `release` untouched so the caller can go on from the head. The block is opened for reading only;
// WriteBlob opens it again for writing.
uint8_t* TzkSimpleBlobEngine::ResumeAt(TzkBaseTransaction* transaction, TzkBlobNumber blobNr,
                                       uint32_t rememberedBlock, uint64_t rememberedBefore, uint32_t length,
                                       uint64_t& before, TzkBlockRelease& release) {
  if (rememberedBlock == static_cast<uint32_t>(blobNr)) return nullptr;  // the head itself
  TzkBlockRelease pin;
  uint8_t* resume = ReadBlobBlock(transaction, rememberedBlock, blobNr, pin, false, false);
  // A position that no longer fits the BLOB is dropped: an empty block, or one whose data would
  // reach past the BLOB's length.
  if (CountOf(resume) == 0 || rememberedBefore + CountOf(resume) > length) return nullptr;
  before = rememberedBefore;
  release = std::move(pin);
  return resume;
}

// ---- Writing --------------------------------------------------------------------------------------

void TzkSimpleBlobEngine::WriteBlob(TzkBaseTransaction& transaction, uint32_t offset, const void* source,
                                    uint32_t count, TzkBlobNumber blobNr) {
  // The head has its own pin for the whole write, apart from `release`, which moves along the
  // chain. The length is stored in the head at the very end, when other blocks have long been
  // visited.
  TzkBlockRelease headRelease;
  uint8_t* head = ReadHead(&transaction, blobNr, headRelease, true);
  const uint32_t length = LengthOf(head, blobNr);
  // The sum is taken in 64 bits, so a large offset plus count cannot wrap around and slip under
  // the limit.
  const uint64_t newLength = std::max<uint64_t>(uint64_t{offset} + count, length);
  if (newLength > zkMaxBlobLength) throw EzkSimpleBlobEngineException(zkErrBlobTooLarge);
  if (head[zkSimpleBlobKind] != zkSimpleBlobOrdinary) RaiseReadOnly(head[zkSimpleBlobKind], blobNr);
  if (offset > length) RaiseOffsetBeyondLength<EzkSimpleBlobEngineException>(blobNr, offset, length);
  // Comes after the checks, so even an empty write to a file or link BLOB, or behind the end,
  // raises.
  if (count == 0) return;

  TzkChainWalk walk(*this, &transaction, blobNr, length);
  TzkBlockRelease release;
  uint8_t* block = head;
  uint64_t before = 0;
  TzkWritePosition known;
  if (FindWritePosition(transaction, blobNr, offset, known))
    if (uint8_t* r = ResumeAt(&transaction, blobNr, known.Block, known.Before, length, before, release)) block = r;
  // Find the block where the write starts: inside a block's data, or at the
  // end of the last block while it has room (else in a new block after it).
  // The blocks before it are only read.
  bool appendNew = false;
  for (;;) {
    const uint32_t held = CountOf(block);
    if (LoadInt(block, zkSimpleBlobNext) == kChainEnd) {
      if (offset > before + held) RaiseDamaged(blobNr, "The BLOB chain is shorter than the BLOB's length");
      // True only when the write starts right behind a full last block. With room for 4000 bytes,
      // offset 4000 needs a new block, while offset 3990 behind 3990 held bytes still has 10 bytes
      // left in the old one.
      appendNew = offset - before == capacity_;
      break;
    }
    if (offset < before + held) break;
    before += held;
    block = walk.Next(block, release, false);
  }
  // The search pinned this block for reading, so it is opened again for writing and the address
  // replaced. The head was opened for writing from the start.
  if (block != head) block = ReadBlobBlock(&transaction, zkLoadLE32(block + 4), blobNr, release, true, false);

  std::unique_ptr<TzkBaseFileHeaderAccess> header;
  // Links a new block behind the current one and moves the pin to it. The link is written before
  // `release` is replaced, while the old block is still pinned. The file header is opened on the
  // first append and kept for the rest of the write.
  auto appendBlock = [&]() {
    if (!header) header = BlockAccess().OpenHeader(&transaction, true);
    TzkBlockRelease fresh;
    uint8_t* added = NewBlock(transaction, *header, fresh);
    StoreInt(block, zkSimpleBlobNext, static_cast<int32_t>(zkLoadLE32(added + 4)));
    release = std::move(fresh);
    return added;
  };
  const auto* src = static_cast<const uint8_t*>(source);
  uint64_t left = count;
  uint64_t at = offset - before;
  if (appendNew) {
    before += CountOf(block);
    block = appendBlock();
    at = 0;
  }
  for (;;) {
    const bool isLast = LoadInt(block, zkSimpleBlobNext) == kChainEnd;
    const uint32_t held = CountOf(block);
    // Blocks inside the chain keep their byte counts; the last one fills up.
    const uint64_t room = (isLast ? capacity_ : held) - at;
    const uint64_t n = std::min(left, room);
    std::memcpy(block + zkSimpleBlobData + at, src, n);
    // The count only grows: overwriting bytes already held leaves it alone, so data behind the
    // written range stays part of the BLOB.
    if (isLast && at + n > held) zkStoreLE16(block + zkSimpleBlobCount, static_cast<uint16_t>(at + n));
    src += n;
    left -= n;
    if (left == 0) break;
    // Read after the count was updated, so the bytes just added are included in the start of the
    // next block.
    before += CountOf(block);
    block = isLast ? appendBlock() : walk.Next(block, release, true);
    at = 0;
  }
  if (newLength > length) StoreInt(head, zkSimpleBlobLength, static_cast<int32_t>(newLength));
  // Remembers the block where the write ended, so a following append goes straight to it instead
  // of walking the whole chain.
  RememberWritePosition(TzkWritePosition{blobNr, transaction.Number(), before, zkLoadLE32(block + 4)});
}

// The position serves only the transaction that recorded it, and only for offsets at or behind the
// remembered block's start.
bool TzkSimpleBlobEngine::FindWritePosition(const TzkBaseTransaction& transaction, TzkBlobNumber blobNr,
                                            uint64_t offset, TzkWritePosition& position) {
  TzkMutexGuard g(positionLock_);
  if (position_.Blob != blobNr || position_.Transaction != transaction.Number() || position_.Before > offset)
    return false;
  position = position_;
  return true;
}

void TzkSimpleBlobEngine::RememberWritePosition(const TzkWritePosition& position) {
  TzkMutexGuard g(positionLock_);
  position_ = position;
}

void TzkSimpleBlobEngine::ForgetWritePosition() noexcept {
  TzkMutexGuard g(positionLock_);
  position_ = TzkWritePosition{};
}

// The remembered block may have been appended by changes that are now undone. The position is
// dropped whichever transaction recorded it, which costs no more than one walk from the head.
void TzkSimpleBlobEngine::AfterRollback(TzkBaseTransaction& transaction) {
  (void)transaction;
  ForgetWritePosition();
}

void TzkSimpleBlobEngine::TruncateBlob(TzkBaseTransaction& transaction, uint32_t newLength, TzkBlobNumber blobNr) {
  TzkBlockRelease headRelease;
  uint8_t* head = ReadHead(&transaction, blobNr, headRelease, true);
  const uint32_t length = LengthOf(head, blobNr);
  // An unchanged length returns before the kind is looked at, so this case does not raise even for
  // file and link BLOBs.
  if (newLength == length) return;
  if (head[zkSimpleBlobKind] != zkSimpleBlobOrdinary) RaiseReadOnly(head[zkSimpleBlobKind], blobNr);
  if (newLength > length) RaiseTruncateBeyondLength<EzkSimpleBlobEngineException>(blobNr, newLength, length);
  ForgetWritePosition();
  // The block holding the last remaining byte (the head for 0) ends the
  // chain; the blocks before it are only read.
  TzkChainWalk walk(*this, &transaction, blobNr, length);
  TzkBlockRelease release;
  uint8_t* block = head;
  uint64_t before = 0;
  // The comparison is strict so that a block filled exactly to the new end becomes the last one.
  // With counts 4000, 4000 and 2000, a new length of 8000 stops at the second block and keeps all
  // 4000 of its bytes; 5000 stops there too and keeps 1000.
  while (newLength > before + CountOf(block)) {
    before += CountOf(block);
    block = walk.Next(block, release, false);
  }
  if (block != head) block = ReadBlobBlock(&transaction, zkLoadLE32(block + 4), blobNr, release, true, false);
  // Saved before the link is overwritten below, as it is the only way to the blocks to be freed.
  const int32_t rest = LoadInt(block, zkSimpleBlobNext);
  const auto kept = static_cast<uint32_t>(newLength - before);
  zkStoreLE16(block + zkSimpleBlobCount, static_cast<uint16_t>(kept));
  // The cut-off bytes are zeroed: past its count the last block of a chain
  // holds only zeros, so a count or length shrunk by damage is visible.
  std::memset(block + zkSimpleBlobData + kept, 0, capacity_ - kept);
  StoreInt(block, zkSimpleBlobNext, kChainEnd);
  StoreInt(head, zkSimpleBlobLength, static_cast<int32_t>(newLength));
  // Freeing starts only after the kept part has its end mark and new length. When the cut falls
  // into the last block, the file header is not opened at all.
  if (rest != kChainEnd) {
    std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
    FreeChain(transaction, *header, rest, blobNr);
  }
}

// Starts are counted, so repeated calls are harmless as long as each has its shutdown. The base
// unit comes up before the class is registered under the name used to find it.
void zkseBlobEngineSimpleInit() {
  std::lock_guard<std::mutex> g(gBlobEngineSimpleMutex);
  if (gBlobEngineSimpleStarts++ > 0) return;
  zksrBlobEngineBaseInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseBlobEngine>(TzkSimpleBlobEngine::StaticClassInfo(), "zk1xSimple");
}

void zkseBlobEngineSimpleShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlobEngineSimpleMutex);
  // A shutdown without a matching start does nothing. The last one undoes the start in reverse
  // order, unregistering the class before the base unit goes down.
  if (gBlobEngineSimpleStarts == 0 || --gBlobEngineSimpleStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseBlobEngine>(TzkSimpleBlobEngine::StaticClassInfo());
  zksrBlobEngineBaseShutdown();
}
