/*
 * Keeps byte streams in a table file as chains of blocks and finds them again by name. A header
 * section holds two block numbers: the starts of the dictionary stream and of a map that lists the
 * other streams. The named-stream calls open the header, look up a first block there and pass it
 * to the chain functions, which check, copy, allocate or free block by block. The map is itself
 * stored as a chain, so the same functions read and write it. A missing stream comes back as an
 * error code, damage as an exception.
 */
#include "zkseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "zkllClassRegistry.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gStreamEngineSimpleMutex;
// Init calls not yet matched by a Shutdown, guarded by the mutex above; only the first Init
// registers and only the last Shutdown unregisters.
int gStreamEngineSimpleStarts = 0;

// The kind of a chain, stored in each of its blocks, so that a link or map entry leading into a
// chain of another kind is noticed.
constexpr std::string_view kTagDict = "DICT";
constexpr std::string_view kTagUser = "USER";
constexpr std::string_view kTagMap = "SMAP";

// Chooses between the two lookup paths: the dictionary stream has its own field in the section,
// other names go through the map.
bool IsDict(std::string_view name) noexcept { return zkSameTextAscii(name, zkDictStreamName); }

// Compares four bytes without looking at the tag's size, so callers must rule out an empty tag
// first.
bool SameTag(const uint8_t* block, std::string_view tag) noexcept {
  return std::memcmp(block + zkStreamTag, tag.data(), 4) == 0;
}

int32_t StreamLoadInt(const uint8_t* block, uint32_t offset) noexcept { return zkLoadLEInt32(block + offset); }
void StreamStoreInt(uint8_t* block, uint32_t offset, int32_t value) noexcept { zkStoreLEInt32(block + offset, value); }

}  // namespace

const TzkBaseStreamEngine::TClass& TzkSimpleStreamEngine::StaticClassInfo() noexcept {
  // Descriptors need no checks beyond those of the base class, so its CheckDescriptor is
  // registered unchanged.
  static const TClass info("TzkSimpleStreamEngine", &TzkBaseStreamEngine::StaticClassInfo(),
                           TzkStreamEngineClassOps{&TzkSimpleStreamEngine::New, &TzkBaseStreamEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseStreamEngine> TzkSimpleStreamEngine::New(const TzkBaseStreamDescriptor* descriptor,
                                                                TzkBaseTransaction* transaction,
                                                                TzkBlockAccess& access) {
  return std::make_unique<TzkSimpleStreamEngine>(descriptor, transaction, access);
}

TzkSimpleStreamEngine::TzkSimpleStreamEngine(const TzkBaseStreamDescriptor* descriptor, TzkBaseTransaction* transaction,
                                             TzkBlockAccess& access)
    : TzkBaseStreamEngine(descriptor, access) {
  // Without a descriptor, or with one that names no section, the standard section name is used.
  const std::string name = descriptor && !descriptor->GetHeaderSection().empty() ? descriptor->GetHeaderSection()
                                                                                 : std::string(zkStreamSectionName);
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(transaction, transaction != nullptr);
  if (transaction) {
    // A transaction means the engine is being created, so the section must not exist yet; without
    // one, the section must already be there. Only the offset is kept, because each later call
    // opens its own header access and gets another image.
    section_ = header->FindSection(name, zkStreamSectionSize, false, true);
    uint8_t* section = zkHeaderImage(*header) + section_;
    // Offset 0 is the first block of the dictionary stream, offset 4 that of the map. Zero can
    // stand for "none" because block 0 is the file header and never part of a chain.
    StreamStoreInt(section, 0, 0);
    StreamStoreInt(section, 4, 0);
  } else {
    section_ = header->FindSection(name, zkStreamSectionSize, true, false);
  }
}

int32_t TzkSimpleStreamEngine::BytesPerBlock() const noexcept {
  // The data area ends at the usable size, so filling it completely does not touch the
  // BlockOwnerID that version 2 stores right behind it.
  return access_.GetUsableSize() - static_cast<int32_t>(zkStreamData);
}

void TzkSimpleStreamEngine::RaiseCorrupt(int64_t block, std::string_view what) const {
  // For chains whose length, links or map contents do not fit together; a block that is no valid
  // member of its chain is reported as zkErrNotAStreamBlock instead.
  throw EzkseStreamEngineExcpetion(zkErrFileCorrupt, zkFormat("%s %s [%s, block %d]", std::string(zkStdTextPlaceholder),
                                                              std::string(what), access_.GetFileName(), block));
}

TzkErrorCode TzkSimpleStreamEngine::NotFound(std::string_view name) const {
  // A missing stream is an ordinary result: the error text is parked and the code returned, so
  // callers can simply return this value.
  return EzkBaseException::ParkError(
      zkErrObjectNotFound,
      zkFormat("%s Stream \"%s\" [%s]", std::string(zkStdTextPlaceholder), std::string(name), access_.GetFileName()));
}

int64_t TzkSimpleStreamEngine::VisibleBlockCount(TzkBaseTransaction* transaction) const {
  TzkBaseFile& file = access_.File();
  // The three counts belong to the shared file object and are read under the buffer manager's
  // lock.
  std::lock_guard<TzkPadlock> g(file.BufferManager()->Padlock());
  // The transaction that is changing the file must see the blocks it has appended itself, a
  // snapshot the count of its own view, and other readers the committed count.
  if (transaction && file.ChangingTransaction() == transaction) return file.TransactionBlockCount();
  if (transaction && transaction->IsSnapshot()) return file.SnapshotBlockCount(*transaction);
  return file.CommittedBlockCount();
}

uint8_t* TzkSimpleStreamEngine::ReadStreamBlock(TzkBaseTransaction* transaction, int64_t number,
                                                TzkBlockRelease& release, bool forWrite) {
  // The range is tested before the cast: a damaged link such as -5 would otherwise turn into a
  // huge unsigned block number. Block 0 is refused too.
  if (number <= 0 || number > std::numeric_limits<int32_t>::max() ||
      !access_.IsValidBlock(static_cast<uint32_t>(number), transaction))
    throw EzkseStreamEngineExcpetion(
        zkErrInvalidBlockNumber, zkFormat("Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                          access_.GetFileName(), number));
  const uint32_t n = static_cast<uint32_t>(number);
  // Passing the engine's id makes the header format compare the block's owner where the format
  // records one.
  uint8_t* block = access_.GetBlock(transaction, n, release, forWrite, GetID());
  if (std::memcmp(block, zkSigStreamBlock.data(), 4) != 0 || zkLoadLE32(block + 4) != n) {
    // The pin is given back before throwing, so the caller's release object is empty when the
    // error arrives.
    release.Release();
    throw EzkseStreamEngineExcpetion(zkErrNotAStreamBlock,
                                     zkFormat("Block just read from file is not a valid stream block [%s, block %d]",
                                              access_.GetFileName(), number));
  }
  return block;
}

uint8_t* TzkSimpleStreamEngine::NewStreamBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                               uint8_t* previous, std::string_view tag, int32_t first,
                                               TzkBlockRelease& release) {
  // AllocateBlock has already put the block's own number at offset 4; it is left alone here and
  // read back below to link the block.
  uint8_t* block = header.AllocateBlock(transaction, GetID(), release);
  std::memset(block + zkStreamData, 0, static_cast<size_t>(BytesPerBlock()));
  std::memcpy(block, zkSigStreamBlock.data(), 4);
  zkStoreLE64(block + 8, 0);
  // A new block is the end of its chain until the next call links a successor. Its length stays 0,
  // since only the first block carries the stream's length.
  StreamStoreInt(block, zkStreamNext, -1);
  std::memcpy(block + zkStreamTag, tag.data(), 4);
  StreamStoreInt(block, zkStreamLength, 0);
  StreamStoreInt(block, zkStreamFirst, first);
  // The predecessor must still be pinned and writable here, so the caller may release it only
  // after this call.
  if (previous) StreamStoreInt(previous, zkStreamNext, static_cast<int32_t>(zkLoadLE32(block + 4)));
  return block;
}

// ---- Chains ----------------------------------------------------------------------------

void TzkSimpleStreamEngine::ReadChainTagged(TzkBaseTransaction* transaction, int32_t first, std::string_view tag,
                                            TStream& stream) {
  // The target is emptied before anything is checked, so after an exception it holds no old
  // content, but possibly the first part of the new one.
  stream.SetSize(0);
  stream.SetPosition(0);
  const int64_t per = BytesPerBlock();
  const int64_t visible = VisibleBlockCount(transaction);
  TzkBlockRelease release;
  const uint8_t* block = ReadStreamBlock(transaction, first, release, false);
  // The first block names itself as the start of the chain; a number pointing into the middle of a
  // chain fails here. An empty tag accepts a chain of whatever kind.
  if (StreamLoadInt(block, zkStreamFirst) != first || (!tag.empty() && !SameTag(block, tag)))
    throw EzkseStreamEngineExcpetion(
        zkErrNotAStreamBlock,
        zkFormat("Block just read from file is not a valid stream block [%s, block %d]", access_.GetFileName(), first));
  // Copied, because the block's image is released before its successors are compared with it.
  const std::string chainTag(reinterpret_cast<const char*>(block + zkStreamTag), 4);
  const int64_t length = StreamLoadInt(block, zkStreamLength);
  // A stream cannot be longer than the file's blocks could hold: this
  // bounds both the walk and the memory the stream takes.
  if (length < 0 || length > visible * per)
    RaiseCorrupt(first, zkFormat("The stream length %d does not fit the file", length));
  int64_t remaining = length;
  int64_t number = first;
  for (;;) {
    // With 4000 bytes per block, a stream of 9000 is copied as 4000, 4000 and 1000. An empty
    // stream copies 0 bytes from its single block.
    const int64_t chunk = std::min(per, remaining);
    stream.WriteBuffer(block + zkStreamData, chunk);
    remaining -= chunk;
    // Leaving before the link is followed means that a stream of exactly 8000 bytes takes two such
    // blocks and not a third, empty one.
    if (remaining == 0) break;
    const int32_t next = StreamLoadInt(block, zkStreamNext);
    if (next == -1) RaiseCorrupt(number, "The stream chain ends before the stream's length");
    release.Release();
    block = ReadStreamBlock(transaction, next, release, false);
    if (StreamLoadInt(block, zkStreamFirst) != first || !SameTag(block, chainTag))
      throw EzkseStreamEngineExcpetion(zkErrNotAStreamBlock,
                                       zkFormat("Block just read from file is not a valid stream block [%s, block %d]",
                                                access_.GetFileName(), next));
    number = next;
  }
  // The last block needed for the length must also be the last one linked; otherwise length and
  // chain disagree.
  if (StreamLoadInt(block, zkStreamNext) != -1) RaiseCorrupt(number, "The stream chain is longer than the stream");
  stream.SetPosition(0);
}

void TzkSimpleStreamEngine::ReadChain(TzkBaseTransaction* transaction, int32_t first, TStream& stream) {
  ReadChainTagged(transaction, first, {}, stream);
}

void TzkSimpleStreamEngine::FreeChainWith(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                          int32_t first, std::string_view tag, bool keepFirst) {
  // Frees a chain by walking it in step with its stored length. With keepFirst the first block
  // survives as a chain of one, its length field still holding the old value until WriteChainWith
  // sets the new one.
  const int64_t per = BytesPerBlock();
  const int64_t visible = VisibleBlockCount(&transaction);
  TzkBlockRelease release;
  uint8_t* block = ReadStreamBlock(&transaction, first, release, true);
  if (StreamLoadInt(block, zkStreamFirst) != first || (!tag.empty() && !SameTag(block, tag)))
    throw EzkseStreamEngineExcpetion(
        zkErrNotAStreamBlock,
        zkFormat("Block just read from file is not a valid stream block [%s, block %d]", access_.GetFileName(), first));
  // The stream's length says how many blocks the chain has; the walk never
  // goes further.
  const int64_t length = StreamLoadInt(block, zkStreamLength);
  if (length < 0 || length > visible * per)
    RaiseCorrupt(first, zkFormat("The stream length %d does not fit the file", length));
  // Rounds up: with 4000 bytes per block, 8000 gives 2 and 8001 gives 3. Length 0 still counts one
  // block, matching what WriteChainWith creates for an empty stream.
  const int64_t blocks = length == 0 ? 1 : (length + per - 1) / per;
  const std::string chainTag(reinterpret_cast<const char*>(block + zkStreamTag), 4);
  // The link has to be taken now, because the next step either overwrites it with -1 or hands the
  // block over to the free blocks.
  int32_t next = StreamLoadInt(block, zkStreamNext);
  if (keepFirst)
    StreamStoreInt(block, zkStreamNext, -1);
  else
    header.FreeBlock(transaction, block);
  release.Release();
  int64_t number = first;
  // Starts at 1 because the first block is already dealt with. Each block is checked as a member
  // of this chain before it is freed, so a wrong link cannot free a block of another stream.
  for (int64_t walked = 1; walked < blocks; ++walked) {
    if (next == -1) RaiseCorrupt(number, "The stream chain ends before the stream's length");
    number = next;
    block = ReadStreamBlock(&transaction, number, release, true);
    if (StreamLoadInt(block, zkStreamFirst) != first || !SameTag(block, chainTag))
      throw EzkseStreamEngineExcpetion(zkErrNotAStreamBlock,
                                       zkFormat("Block just read from file is not a valid stream block [%s, block %d]",
                                                access_.GetFileName(), number));
    next = StreamLoadInt(block, zkStreamNext);
    header.FreeBlock(transaction, block);
    release.Release();
  }
  // Blocks have been freed by the time this is found; those changes are part of the caller's
  // transaction.
  if (next != -1) RaiseCorrupt(number, "The stream chain is longer than the stream");
}

void TzkSimpleStreamEngine::FreeChain(TzkBaseTransaction& transaction, int32_t first, bool keepFirst) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(&transaction, true);
  // The empty tag lets a chain of whatever kind be freed; the internal callers pass the tag they
  // expect.
  FreeChainWith(transaction, *header, first, {}, keepFirst);
}

void TzkSimpleStreamEngine::WriteChainWith(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header,
                                           int32_t& first, std::string_view tag, bool isNew, TStream& stream) {
  // NewStreamBlock copies exactly four bytes of the tag.
  zkAssert(tag.size() == 4, "A stream tag has four characters");
  const int64_t size = stream.Size();
  // The length field is an Int32. Testing it before a block is allocated or freed means that an
  // oversized stream changes nothing.
  if (size > std::numeric_limits<int32_t>::max())
    throw EzkseStreamEngineExcpetion(zkErrInvalidParameter,
                                     zkFormat("A stream of %d bytes is too large [%s]", size, access_.GetFileName()));
  const int64_t per = BytesPerBlock();
  TzkBlockRelease release;
  uint8_t* block;
  if (isNew) {
    // The block's number is known only once it is allocated, so it is created with 0 as its start
    // and then given its own number.
    block = NewStreamBlock(transaction, header, nullptr, tag, 0, release);
    first = static_cast<int32_t>(zkLoadLE32(block + 4));
    StreamStoreInt(block, zkStreamFirst, first);
  } else {
    // Keep the first block (it must be this kind of chain's), free the
    // rest of the chain.
    FreeChainWith(transaction, header, first, tag, true);
    // FreeChainWith released its pin, so the kept block is fetched again. As its number does not
    // change, the section or map entry that refers to the chain stays valid.
    block = ReadStreamBlock(&transaction, first, release, true);
  }
  StreamStoreInt(block, zkStreamLength, static_cast<int32_t>(size));
  // The whole stream is written, wherever its position stood.
  stream.SetPosition(0);
  int64_t remaining = size;
  for (;;) {
    const int64_t chunk = std::min(per, remaining);
    stream.ReadBuffer(block + zkStreamData, chunk);
    // Clears the rest of the data area, so that a shorter stream leaves no old bytes behind in the
    // kept first block.
    std::memset(block + zkStreamData + chunk, 0, static_cast<size_t>(per - chunk));
    remaining -= chunk;
    if (remaining == 0) break;
    // A second release object keeps the current block pinned while NewStreamBlock stores the link
    // in it; the new pin then takes its place.
    TzkBlockRelease nextRelease;
    block = NewStreamBlock(transaction, header, block, tag, first, nextRelease);
    release = std::move(nextRelease);
  }
}

void TzkSimpleStreamEngine::WriteChain(TzkBaseTransaction& transaction, int32_t& first, std::string_view tag,
                                       bool isNew, TStream& stream) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(&transaction, true);
  WriteChainWith(transaction, *header, first, tag, isNew, stream);
}

// ---- Stream map ------------------------------------------------------------------------

TzkSimpleStreamEngine::TzkStreamMap TzkSimpleStreamEngine::ReadMap(TzkBaseTransaction* transaction,
                                                                   const uint8_t* section) {
  TzkStreamMap map;
  const int32_t first = StreamLoadInt(section, 4);
  // No map chain exists while there are no named streams.
  if (first == 0) return map;
  TzkMemoryStream stream;
  ReadChainTagged(transaction, first, kTagMap, stream);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  const size_t size = static_cast<size_t>(stream.Size());
  if (size < 4) RaiseCorrupt(first, "The stream map is damaged");
  // The map is an Int32 count followed by entries of a length byte, the name and the Int32 first
  // block. A single entry "ab" makes 4 + 1 + 2 + 4 = 11 bytes.
  const int32_t count = zkLoadLEInt32(data);
  // Each entry takes at least 5 bytes.
  if (count < 0 || static_cast<size_t>(count) > (size - 4) / 5) RaiseCorrupt(first, "The stream map is damaged");
  map.reserve(static_cast<size_t>(count));
  size_t position = 4;
  for (int32_t i = 0; i < count; ++i) {
    if (position + 1 > size) RaiseCorrupt(first, "The stream map is damaged");
    const size_t length = data[position];
    // Name and block number must both lie inside the data before either is read. The block number
    // itself is checked only when its chain is used.
    if (position + 1 + length + 4 > size) RaiseCorrupt(first, "The stream map is damaged");
    TzkMapEntry entry;
    entry.Name.assign(reinterpret_cast<const char*>(data + position + 1), length);
    entry.First = zkLoadLEInt32(data + position + 1 + length);
    position += 1 + length + 4;
    map.push_back(std::move(entry));
  }
  // WriteStream finds names by binary search, so the order must be that of zkCompareClassNames
  // whatever order the file has.
  std::stable_sort(map.begin(), map.end(),
                   [](const TzkMapEntry& a, const TzkMapEntry& b) { return zkCompareClassNames(a.Name, b.Name) < 0; });
  return map;
}

void TzkSimpleStreamEngine::WriteMap(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* section,
                                     const TzkStreamMap& map) {
  int32_t first = StreamLoadInt(section, 4);
  if (map.empty()) {
    if (first != 0) {
      // An empty map is stored as no chain at all, and the field goes back to 0 so that it does
      // not refer to a freed block.
      FreeChainWith(transaction, header, first, kTagMap, false);
      StreamStoreInt(section, 4, 0);
    }
    return;
  }
  TzkMemoryStream stream;
  uint8_t word[4];
  zkStoreLEInt32(word, static_cast<int32_t>(map.size()));
  stream.WriteBuffer(word, 4);
  for (const TzkMapEntry& e : map) {
    // The length has to fit one byte. New names have passed the limit in WriteStream, and the
    // others were read from such a byte.
    const uint8_t length = static_cast<uint8_t>(e.Name.size());
    stream.WriteBuffer(&length, 1);
    stream.WriteBuffer(e.Name.data(), static_cast<int64_t>(e.Name.size()));
    zkStoreLEInt32(word, e.First);
    stream.WriteBuffer(word, 4);
  }
  // An existing map keeps its first block, so the field stored below changes only when the map is
  // new.
  WriteChainWith(transaction, header, first, kTagMap, first == 0, stream);
  StreamStoreInt(section, 4, first);
}

// ---- Named streams -----------------------------------------------------------------------

TzkErrorCode TzkSimpleStreamEngine::ListStreams(TzkBaseTransaction* transaction, TStringList& names) {
  names.Clear();
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(transaction, false);
  const uint8_t* section = zkHeaderImage(*header) + section_;
  for (const TzkMapEntry& e : ReadMap(transaction, section)) names.Add(e.Name);
  // The dictionary stream has no map entry and is added last, after the sorted names.
  if (StreamLoadInt(section, 0) != 0) names.Add(std::string(zkDictStreamName));
  return 0;
}

TzkErrorCode TzkSimpleStreamEngine::ReadStream(TzkBaseTransaction* transaction, std::string_view name,
                                               TStream& stream) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(transaction, false);
  const uint8_t* section = zkHeaderImage(*header) + section_;
  if (IsDict(name)) {
    const int32_t first = StreamLoadInt(section, 0);
    // Returns before the target is touched: a stream that is not found leaves its content as it
    // was.
    if (first == 0) return NotFound(name);
    ReadChainTagged(transaction, first, kTagDict, stream);
    return 0;
  }
  for (const TzkMapEntry& e : ReadMap(transaction, section)) {
    if (!zkSameTextAscii(e.Name, name)) continue;
    ReadChainTagged(transaction, e.First, kTagUser, stream);
    return 0;
  }
  return NotFound(name);
}

TzkErrorCode TzkSimpleStreamEngine::WriteStream(TzkBaseTransaction& transaction, std::string_view name,
                                                TStream& stream) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(&transaction, true);
  // Points into the image pinned by the header access, so it may be used only while that object
  // lives.
  uint8_t* section = zkHeaderImage(*header) + section_;
  if (IsDict(name)) {
    int32_t first = StreamLoadInt(section, 0);
    WriteChainWith(transaction, *header, first, kTagDict, first == 0, stream);
    StreamStoreInt(section, 0, first);
    return 0;
  }
  // Checked after the dictionary name, which is not stored in the map and so does not fall under
  // this limit.
  if (name.empty() || name.size() > zkMaxStreamNameLength)
    throw EzkseStreamEngineExcpetion(
        zkErrInvalidName, zkFormat("%s Stream names have 1 to %d bytes, not %d [%s]", std::string(zkStdTextPlaceholder),
                                   static_cast<int64_t>(zkMaxStreamNameLength), static_cast<int64_t>(name.size()),
                                   access_.GetFileName()));
  TzkStreamMap map = ReadMap(&transaction, section);
  auto it = std::lower_bound(map.begin(), map.end(), name, [](const TzkMapEntry& e, std::string_view n) {
    return zkCompareClassNames(e.Name, n) < 0;
  });
  // The search gives the first entry not below the name, which is either the stream itself or the
  // place to insert it. Both comparisons must agree on which names are equal.
  if (it != map.end() && zkSameTextAscii(it->Name, name)) {
    // The chain is rewritten in place: the map does not change.
    int32_t first = it->First;
    WriteChainWith(transaction, *header, first, kTagUser, false, stream);
    return 0;
  }
  int32_t first = 0;
  // The chain comes before the map, because the new entry needs the number of its first block.
  WriteChainWith(transaction, *header, first, kTagUser, true, stream);
  map.insert(it, TzkMapEntry{std::string(name), first});
  WriteMap(transaction, *header, section, map);
  return 0;
}

TzkErrorCode TzkSimpleStreamEngine::DeleteStream(TzkBaseTransaction& transaction, std::string_view name) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_.OpenHeader(&transaction, true);
  uint8_t* section = zkHeaderImage(*header) + section_;
  if (IsDict(name)) {
    const int32_t first = StreamLoadInt(section, 0);
    if (first == 0) return NotFound(name);
    FreeChainWith(transaction, *header, first, kTagDict, false);
    StreamStoreInt(section, 0, 0);
    return 0;
  }
  TzkStreamMap map = ReadMap(&transaction, section);
  auto it = std::find_if(map.begin(), map.end(), [&](const TzkMapEntry& e) { return zkSameTextAscii(e.Name, name); });
  if (it == map.end()) return NotFound(name);
  // The entry still supplies the block number here, so the chain is freed before the entry is
  // erased.
  FreeChainWith(transaction, *header, it->First, kTagUser, false);
  map.erase(it);
  // Removing the last entry makes WriteMap free the map chain as well.
  WriteMap(transaction, *header, section, map);
  return 0;
}

// ---- Registration ------------------------------------------------------------------------

void zkseStreamEngineSimpleInit() {
  std::lock_guard<std::mutex> g(gStreamEngineSimpleMutex);
  if (gStreamEngineSimpleStarts++ > 0) return;
  zksrStreamEngineBaseInit();
  try {
    TzkBaseSubEngine::RegisterEngine<TzkBaseStreamEngine>(TzkSimpleStreamEngine::StaticClassInfo(),
                                                          zkSimpleStreamEngineName);
  } catch (...) {
    // A failed registration takes back the base start and the count, so that a later Init tries
    // again.
    zksrStreamEngineBaseShutdown();
    gStreamEngineSimpleStarts--;
    throw;
  }
}

void zkseStreamEngineSimpleShutdown() noexcept {
  std::lock_guard<std::mutex> g(gStreamEngineSimpleMutex);
  // The test for 0 comes first, so a surplus Shutdown does nothing instead of driving the count
  // below zero.
  if (gStreamEngineSimpleStarts == 0 || --gStreamEngineSimpleStarts > 0) return;
  // Reverse order of Init: the class leaves the registry while the base is still started.
  TzkBaseSubEngine::UnregisterEngine<TzkBaseStreamEngine>(TzkSimpleStreamEngine::StaticClassInfo());
  zksrStreamEngineBaseShutdown();
}
