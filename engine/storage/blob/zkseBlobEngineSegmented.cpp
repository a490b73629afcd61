/*
 * Keeps BLOBs as items of a block heap, where the heap reference of a BLOB's root item is the
 * BLOB's number. A root holds its data inline, or a file name, or a link to a BLOB of another
 * table, or index entries that lead through a tree to leaves with the bytes. Operations open and
 * check the root, then go down by the entries' end offsets. Writing and truncating change the
 * children first and store the corrected entries in the parent afterwards. Heap calls may shift
 * bytes inside a block, so pointers into an item are fetched again after them.
 */
#include "zkseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zkseHeapEngineCached.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start count, so that Init and Shutdown calls from several threads register and
// unregister the engine once.
std::mutex gBlobEngineSegmentedMutex;
int gBlobEngineSegmentedStarts = 0;

// No heap item is longer than this, so pieces handed to the heap are cut
// here (in whole index entries for index nodes).
constexpr uint32_t kMaxPiece = 65520;
// Kept as named objects because a heap piece holds a pointer to its bytes; `&kKindLeaf` needs
// something with an address.
constexpr uint8_t kKindLeaf = zkBlobItemLeaf;
constexpr uint8_t kKindIndex = zkBlobItemIndex;

// Must be true before a descriptor is cast to TzkHeapBlobDescriptor; the casts in this file are
// unchecked.
bool IsHeapBlobDescriptor(const TzkBaseBlobDescriptor& descriptor) {
  return descriptor.IsOfClass(TzkHeapBlobDescriptor::StaticClassInfo());
}

// The low half of a BLOB number is the segment and the high half the block: 0x0000000500000003 is
// segment 3 in block 5. The create methods cast a heap reference straight to a BLOB number, so
// both must be packed the same way.
constexpr uint32_t RootSegment(TzkBlobNumber blobNr) noexcept { return static_cast<uint32_t>(blobNr); }
constexpr uint32_t RootBlock(TzkBlobNumber blobNr) noexcept { return static_cast<uint32_t>(blobNr >> 32); }

// The bytes of an item up to its first zero byte.
std::string TextUpToZero(const uint8_t* data, size_t length) {
  // Names are padded with zero bytes, which this cuts off. Without a zero byte the whole length is
  // the text.
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, length));
  return std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : length);
}

// Packs each entry as three little-endian 32-bit numbers: segment at 0, block at 4, end at 8.
// ReadEntries unpacks the same layout.
std::vector<uint8_t> EntryBytes(const TzkDynBlobSegmentLinkItems& entries) {
  std::vector<uint8_t> bytes(entries.size() * zkBlobEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* p = bytes.data() + i * zkBlobEntrySize;
    zkStoreLE32(p, entries[i].Segment);
    zkStoreLE32(p + 4, entries[i].Block);
    zkStoreLE32(p + 8, entries[i].End);
  }
  return bytes;
}

// `end` is the offset in the whole BLOB just past the child's last byte, not the child's length. A
// child's start is not stored; it is the end of the entry before it.
TzkBlobSegmentLink LinkOf(TzkHeapItemRef ref, uint64_t end) {
  return TzkBlobSegmentLink{zkHeapItemSegment(ref), zkHeapItemBlock(ref), static_cast<uint32_t>(end)};
}

}  // namespace

// An open heap item. Release keeps the block held, and Block and Data point into that block, so
// they are valid only until Release lets go. Data can also go stale earlier, when another item of
// the block is added, resized or deleted; Segment stays valid and lets Refresh find the bytes
// again.
struct TzkSegmentedBlobEngine::TzkItem {
  TzkHeapBlockRelease Release;
  uint8_t* Block = nullptr;
  uint8_t* Data = nullptr;
  // Counts the kind byte too, so a leaf of Length 101 carries 100 bytes of data.
  uint16_t Length = 0;
  uint32_t Segment = 0;
  uint32_t BlockNumber = 0;
};

// ---- Header handler --------------------------------------------------------------------------------

void TzkSegmentedBlobHeapHeaderHandler::InitDataBlock(TzkBaseTransaction& transaction,
                                                      TzkBaseFileHeaderAccess& header, uint8_t* block) {
  (void)transaction, (void)header, (void)block;
}

// Empty like InitDataBlock: the engine puts nothing of its own into a data block besides heap
// items, so there is nothing to undo.
void TzkSegmentedBlobHeapHeaderHandler::ReleaseDataBlock(TzkBaseTransaction& transaction,
                                                         TzkBaseFileHeaderAccess& header, uint8_t* block) {
  (void)transaction, (void)header, (void)block;
}

// The heap's first map block is a little-endian 32-bit number at the start of the engine's header
// section. The offset comes from the engine, so this works only after the engine's constructor has
// found the section.
int32_t TzkSegmentedBlobHeapHeaderHandler::GetFirstMapBlock(TzkBaseFileHeaderAccess& header) {
  return static_cast<int32_t>(zkLoadLE32(zkHeaderImage(header) + engine_.sectionOffset_));
}

void TzkSegmentedBlobHeapHeaderHandler::SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) {
  zkStoreLE32(zkHeaderImage(header) + engine_.sectionOffset_, static_cast<uint32_t>(block));
}

// ---- Engine -----------------------------------------------------------------------------------------

const TzkBaseBlobEngine::TClass& TzkSegmentedBlobEngine::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkSegmentedBlobEngine", &TzkBaseBlobEngine::StaticClassInfo(),
      TzkBlobEngineClassOps{&TzkSegmentedBlobEngine::New, &TzkSegmentedBlobEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseBlobEngine> TzkSegmentedBlobEngine::New(const TzkBaseBlobDescriptor& descriptor,
                                                               TzkBaseTransaction* transaction,
                                                               TzkBlockAccessList accesses) {
  return std::make_unique<TzkSegmentedBlobEngine>(descriptor, transaction, accesses);
}

TzkSegmentedBlobEngine::TzkSegmentedBlobEngine(const TzkBaseBlobDescriptor& descriptor,
                                               TzkBaseTransaction* transaction, TzkBlockAccessList accesses)
    : TzkBaseBlobEngine(descriptor, accesses) {
  // The class test must come first, since the next statement casts the descriptor without a check.
  if (!IsHeapBlobDescriptor(descriptor))
    throw EzkSegmentedBlobEngineException(zkErrInvalidDescriptor, "TzkHeapBlobDescriptor is required");
  const TzkBaseHeapDescriptor* heap = static_cast<const TzkHeapBlobDescriptor&>(descriptor).GetHeapDescriptor();
  if (!heap) throw EzkSegmentedBlobEngineException(zkErrInvalidDescriptor, "A HeapDescriptor is required");
  std::string name = descriptor.GetHeaderSection();
  if (name.empty()) name = "Blob";
  {
    // The header is held only inside this scope. It is released before the heap engine is created,
    // which gets the same block access and a handler for the same section.
    std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, transaction != nullptr);
    if (transaction) {
      sectionOffset_ = header->FindSection(name, zkSegmentedBlobSectionSize, false, true);
      // A transaction here means that the storage is being created: the section is cleared, so
      // GetFirstMapBlock starts from 0. Without a transaction the section is looked up and its
      // contents are left alone.
      std::memset(zkHeaderImage(*header) + sectionOffset_, 0, zkSegmentedBlobSectionSize);
    } else {
      sectionOffset_ = header->FindSection(name, zkSegmentedBlobSectionSize, false, false);
    }
  }
  // Comes last because the header handler reads sectionOffset_.
  heap_ = TzkBaseHeapEngine::CreateForDescriptor(heap, BlockAccess(), CreateHeaderHandler());
}

TzkSegmentedBlobEngine::~TzkSegmentedBlobEngine() = default;

// Makes the constructor's descriptor checks without opening a file, and then has the heap
// descriptor's own engine checked as well.
void TzkSegmentedBlobEngine::CheckDescriptor(const TzkBaseBlobDescriptor& descriptor) {
  if (!IsHeapBlobDescriptor(descriptor))
    throw EzkSegmentedBlobEngineException(zkErrInvalidDescriptor,
                                          "Blob descriptor must be a TzkHeapBlobDescriptor is required");
  const TzkBaseHeapDescriptor* heap = static_cast<const TzkHeapBlobDescriptor&>(descriptor).GetHeapDescriptor();
  if (!heap) throw EzkSegmentedBlobEngineException(zkErrInvalidDescriptor, "A HeapDescriptor is required");
  TzkBaseHeapEngine::CheckDescriptorEngine(heap);
}

std::unique_ptr<TzkHeapHeaderHandler> TzkSegmentedBlobEngine::CreateHeaderHandler() {
  return std::make_unique<TzkSegmentedBlobHeapHeaderHandler>(*this);
}

void TzkSegmentedBlobEngine::AfterRollback(TzkBaseTransaction& transaction) { heap_->AfterRollback(transaction); }

// ---- Items ---------------------------------------------------------------------------------------

void TzkSegmentedBlobEngine::RaiseDamaged(TzkBlobNumber blobNr, std::string_view what) const {
  // Does not return. Callers rely on that: after a failed check they have no other branch to keep
  // them from using the bad data.
  throw EzkSegmentedBlobEngineException(zkErrBlobError, zkFormat("%s %s [%s, (%d)]", std::string(zkStdTextPlaceholder),
                                                                 std::string(what), FileName(),
                                                                 static_cast<int64_t>(blobNr)));
}

// Releases the item's former block before asking for the new one, so a single TzkItem can be moved
// down a tree while holding one block at a time. Data copied out of the old item must be copied
// before this call.
void TzkSegmentedBlobEngine::OpenItem(TzkBaseTransaction* transaction, bool forWrite, uint32_t segment,
                                      uint32_t block, TzkItem& item) {
  item.Release.Release();
  item.Data = heap_->GetItem(transaction, forWrite, item.Release, item.Block, item.Length, segment, block);
  item.Segment = segment;
  item.BlockNumber = block;
}

void TzkSegmentedBlobEngine::OpenRoot(TzkBaseTransaction* transaction, bool forWrite, TzkBlobNumber blobNr,
                                      TzkItem& item) {
  OpenItem(transaction, forWrite, RootSegment(blobNr), RootBlock(blobNr), item);
}

// Finds the item's bytes again by segment number in the block that is still held. Needed after
// heap calls that may have moved bytes in this block; it must not be used once Release has let the
// block go.
void TzkSegmentedBlobEngine::Refresh(TzkItem& item) {
  item.Data = heap_->BlockHeap().GetSegment(item.Block, item.Segment, item.Length);
}

// Tests the root's length against its kind and returns the kind. The other methods count on it
// before they read at fixed offsets, such as byte 12 for a small BLOB's length or bytes 1 to 8 for
// a link's target.
uint8_t TzkSegmentedBlobEngine::CheckRoot(const TzkItem& root, TzkBlobNumber blobNr) const {
  // Must precede the read of the kind byte below.
  if (root.Length == 0) RaiseDamaged(blobNr, "The BLOB's root item is empty");
  const uint8_t kind = root.Data[0];
  bool valid = false;
  switch (kind) {
    case zkBlobItemEmpty: valid = root.Length == zkBlobSmallItemSize; break;
    case zkBlobItemFile: valid = true; break;
    case zkBlobItemLink: valid = root.Length >= 9; break;
    // A small root is 13 bytes: the kind, room for 11 data bytes at 1 to 11, and the length at 12.
    case zkBlobItemSmall: valid = root.Length == zkBlobSmallItemSize && root.Data[12] <= zkBlobSmallMax; break;
    case zkBlobItemLeaf: valid = root.Length >= zkBlobSmallItemSize; break;
    case zkBlobItemIndex:
      // With 12-byte entries the length is 1 + 12n: 25 bytes are two entries, while 30 bytes fail
      // because 29 is not a multiple of 12.
      valid = root.Length >= 1 + zkBlobEntrySize && (root.Length - 1u) % zkBlobEntrySize == 0;
      break;
    default: RaiseDamaged(blobNr, zkFormat("The BLOB's root item has the unknown kind %d", kind));
  }
  if (!valid) RaiseDamaged(blobNr, zkFormat("The BLOB's root item of kind %d has the wrong length %d", kind, root.Length));
  return kind;
}

// Copies a node's entries out and checks them, so the caller may release the block afterwards.
// `start` and `end` are the range the parent gives this node. With start 100 and the ends 150 and
// 220, the children cover bytes 100 to 149 and 150 to 219, and `end` must be 220. The result has
// at least one entry, so callers may use front() and back() directly.
TzkDynBlobSegmentLinkItems TzkSegmentedBlobEngine::ReadEntries(const TzkItem& node, uint64_t start, uint64_t end,
                                                               bool isRoot, TzkBlobNumber blobNr) const {
  if (node.Length < 1 + zkBlobEntrySize || (node.Length - 1u) % zkBlobEntrySize != 0)
    RaiseDamaged(blobNr, zkFormat("A BLOB index node has the wrong length %d", node.Length));
  const uint32_t count = (node.Length - 1u) / zkBlobEntrySize;
  TzkDynBlobSegmentLinkItems entries(count);
  uint64_t previous = start;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = node.Data + 1 + i * zkBlobEntrySize;
    TzkBlobSegmentLink& e = entries[i];
    e.Segment = zkLoadLE32(p);
    e.Block = zkLoadLE32(p + 4);
    e.End = zkLoadLE32(p + 8);
    // Ends must rise strictly, so no child is empty and the binary searches over the ends work.
    // Segment 0 or block 0 cannot name an item.
    if (e.Segment == 0 || e.Block == 0 || e.End <= previous)
      RaiseDamaged(blobNr, zkFormat("Entry %u of a BLOB index node is invalid", i));
    previous = e.End;
  }
  // A root has no parent entry to state its end, so its last end is taken as the BLOB's length
  // instead of being compared.
  if (!isRoot && previous != end) RaiseDamaged(blobNr, "A BLOB index node does not cover its range");
  return entries;
}

// Does not test for room: the caller must have sized the item to one byte plus the packed entries.
void TzkSegmentedBlobEngine::StoreEntries(uint8_t* data, const TzkDynBlobSegmentLinkItems& entries) {
  data[0] = zkBlobItemIndex;
  const std::vector<uint8_t> bytes = EntryBytes(entries);
  std::memcpy(data + 1, bytes.data(), bytes.size());
}

// Expects a kind that CheckRoot has accepted. File and link roots give 0 like an empty one,
// because their length lies elsewhere, so callers handle those kinds separately.
uint64_t TzkSegmentedBlobEngine::RootLength(const TzkItem& root, uint8_t kind, TzkBlobNumber blobNr) const {
  switch (kind) {
    case zkBlobItemSmall: return root.Data[12];
    case zkBlobItemLeaf: return root.Length - 1u;
    case zkBlobItemIndex: return ReadEntries(root, 0, 0, true, blobNr).back().End;
    default: return 0;
  }
}

uint8_t TzkSegmentedBlobEngine::GetRootKind(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  return CheckRoot(root, blobNr);
}

// Follows the first child at every level. That is enough because writing adds new nodes beside
// nodes of the same level, which keeps all leaves equally deep. Data held in the root gives 0, and
// an index root directly over leaves gives 1.
int TzkSegmentedBlobEngine::GetTreeDepth(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) {
  TzkItem item;
  OpenRoot(transaction, false, blobNr, item);
  int depth = 0;
  uint64_t end = 0;
  bool isRoot = true;
  while (item.Length > 0 && item.Data[0] == zkBlobItemIndex) {
    const TzkDynBlobSegmentLinkItems entries = ReadEntries(item, 0, end, isRoot, blobNr);
    ++depth;
    // Also ends the walk when damaged links lead in a circle.
    if (depth > zkMaxBlobTreeDepth) RaiseDamaged(blobNr, "The BLOB tree is too deep");
    // The first child starts at 0 on every level, so only its end has to be carried down for the
    // next range check.
    end = entries.front().End;
    isRoot = false;
    OpenItem(transaction, false, entries.front().Segment, entries.front().Block, item);
  }
  return depth;
}

// ---- Creating and freeing ------------------------------------------------------------------------

void TzkSegmentedBlobEngine::CreateBlob(TzkBaseTransaction& transaction, TzkBlobNumber& blobNr) {
  static const uint8_t kind = zkBlobItemEmpty;
  // The item gets its full 13 bytes at once, so that WriteBlob can later put a small BLOB into it
  // without resizing.
  const TzkHeapPiece pieces[] = {{&kind, 1}, {nullptr, zkBlobSmallItemSize - 1}};
  const TzkHeapItemRef ref = heap_->AllocItem(transaction, pieces);
  if (ref == 0) throw EzkSegmentedBlobEngineException(zkErrBlobError, "No heap block can hold a BLOB root item");
  // The root's place in the heap is the number handed out. Later code therefore resizes a root in
  // place and never reallocates it, because a root that moved would no longer match its number.
  blobNr = static_cast<TzkBlobNumber>(ref);
}

void TzkSegmentedBlobEngine::CreateFileBlob(TzkBaseTransaction& transaction, std::string_view fileName,
                                            TzkBlobNumber& blobNr) {
  static const uint8_t kind = zkBlobItemFile;
  const size_t length = fileName.size();
  TzkHeapItemRef ref = 0;
  // A longer name leaves `ref` at 0 and ends in the same exception as a name the heap refuses. The
  // test also keeps the length cast within range.
  if (length <= kMaxPiece) {
    const auto pad = static_cast<int32_t>(length < zkBlobFileNamePad ? zkBlobFileNamePad - length : 0);
    const TzkHeapPiece pieces[] = {{&kind, 1}, {fileName.data(), static_cast<int32_t>(length)}, {nullptr, pad}};
    ref = heap_->AllocItem(transaction, pieces);
  }
  if (ref == 0)
    throw EzkSegmentedBlobEngineException(zkErrInvalidParameter,
                                          zkFormat("The file name of a file BLOB is too long [%s]", FileName()));
  blobNr = static_cast<TzkBlobNumber>(ref);
}

void TzkSegmentedBlobEngine::CreateLinkBlob(TzkBaseTransaction& transaction, std::string_view tableName,
                                            TzkBlobNumber& blobNr, TzkBlobNumber target) {
  static const uint8_t kind = zkBlobItemLink;
  uint8_t targetBytes[8];
  // The layout is the kind at 0, the target number in bytes 1 to 8, and the table name from 9 on.
  zkStoreLE64(targetBytes, target);
  const size_t length = tableName.size();
  TzkHeapItemRef ref = 0;
  if (length <= kMaxPiece) {
    // Padded with zero bytes to the 13 bytes every root keeps, so that the
    // root can always turn into an empty BLOB in place; the name ends at the
    // first zero byte.
    const auto pad = static_cast<int32_t>(9 + length < zkBlobSmallItemSize ? zkBlobSmallItemSize - 9 - length : 0);
    // A two-byte table name gives 9 + 2 = 11 bytes and a pad of 2; from four bytes on the pad is
    // 0.
    const TzkHeapPiece pieces[] = {
        {&kind, 1}, {targetBytes, 8}, {tableName.data(), static_cast<int32_t>(length)}, {nullptr, pad}};
    ref = heap_->AllocItem(transaction, pieces);
  }
  if (ref == 0)
    throw EzkSegmentedBlobEngineException(zkErrInvalidParameter,
                                          zkFormat("The table name of a link BLOB is too long [%s]", FileName()));
  blobNr = static_cast<TzkBlobNumber>(ref);
}

// Frees the tree below the root first and the root last, because the root's entries are the way to
// the children. The root's block stays held meanwhile, and DeleteSegment works by segment number,
// so Data need not be refreshed.
void TzkSegmentedBlobEngine::FreeBlob(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(&transaction, true, blobNr, root);
  if (CheckRoot(root, blobNr) == zkBlobItemIndex) {
    const TzkDynBlobSegmentLinkItems entries = ReadEntries(root, 0, 0, true, blobNr);
    DeleteEntries(transaction, entries, 0, 1, blobNr);
  }
  heap_->BlockHeap().DeleteSegment(root.Block, root.Segment);
}

// Looks at the root with read access first and asks for write access only when there is something
// to delete. Without a transaction nothing can be deleted, and the answer is false.
bool TzkSegmentedBlobEngine::FreeBlobIfEmpty(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) {
  if (!transaction) return false;
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  if (CheckRoot(root, blobNr) != zkBlobItemEmpty) return false;
  OpenRoot(transaction, true, blobNr, root);
  heap_->BlockHeap().DeleteSegment(root.Block, root.Segment);
  return true;
}

// ---- Reading ----------------------------------------------------------------------------------------

bool TzkSegmentedBlobEngine::GetFileBlobName(TzkBaseTransaction* transaction, std::string& name,
                                             TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  // False means that the BLOB is of another kind, and `name` is left unchanged.
  if (CheckRoot(root, blobNr) != zkBlobItemFile) return false;
  name = TextUpToZero(root.Data + 1, root.Length - 1u);
  return true;
}

bool TzkSegmentedBlobEngine::GetLinkBlobInfo(TzkBaseTransaction* transaction, std::string& tableName,
                                             TzkBlobNumber& target, TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  if (CheckRoot(root, blobNr) != zkBlobItemLink) return false;
  target = zkLoadLE64(root.Data + 1);
  // CheckRoot has made sure of at least 9 bytes, so the subtraction cannot wrap.
  tableName = TextUpToZero(root.Data + 9, root.Length - 9u);
  return true;
}

TzkErrorCode TzkSegmentedBlobEngine::GetBlobLength(TzkBaseTransaction* transaction, uint32_t& length,
                                                   TzkBlobLinkLengthCallback callback, void* userData,
                                                   TzkBlobNumber blobNr) {
  length = 0;
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  const uint8_t kind = CheckRoot(root, blobNr);
  if (kind == zkBlobItemFile) {
    const std::string name = TextUpToZero(root.Data + 1, root.Length - 1u);
    // The name was copied out first, as root.Data points into the block. The block is let go
    // before the file is touched, so it is not held during outside work.
    root.Release.Release();
    return GetFileBlobLength(name, length);
  }
  if (kind == zkBlobItemLink) {
    const TzkBlobNumber target = zkLoadLE64(root.Data + 1);
    const std::string table = TextUpToZero(root.Data + 9, root.Length - 9u);
    // Released before the callback, which goes on to another BLOB and may need blocks of its own.
    root.Release.Release();
    // Only the caller can reach the linked table, so without a callback the length stays 0 and an
    // error code is returned.
    if (!callback) return zkErrNotSupported;
    return callback(userData, table, length, target);
  }
  length = static_cast<uint32_t>(RootLength(root, kind, blobNr));
  return 0;
}

// Copies up to `count` bytes from `offset` to the stream. Reading past the end is no error: the
// range is cut at the BLOB's length, and an offset at or beyond it writes nothing and returns 0.
TzkErrorCode TzkSegmentedBlobEngine::ReadBlob(TzkBaseTransaction* transaction, uint32_t offset, TStream& stream,
                                              TzkBlobLinkReadCallback callback, void* userData, uint32_t count,
                                              TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(transaction, false, blobNr, root);
  const uint8_t kind = CheckRoot(root, blobNr);
  switch (kind) {
    case zkBlobItemFile: {
      const std::string name = TextUpToZero(root.Data + 1, root.Length - 1u);
      root.Release.Release();
      return ReadFileBlob(name, offset, stream, count);
    }
    case zkBlobItemLink: {
      const TzkBlobNumber target = zkLoadLE64(root.Data + 1);
      const std::string table = TextUpToZero(root.Data + 9, root.Length - 9u);
      root.Release.Release();
      if (!callback) return zkErrNotSupported;
      return callback(userData, table, offset, stream, count, target);
    }
    case zkBlobItemSmall:
    case zkBlobItemLeaf: {
      const uint64_t length = RootLength(root, kind, blobNr);
      // With 10 bytes stored, offset 8 and count 5, two bytes are written. Testing the offset
      // first keeps length - offset from wrapping.
      if (offset < length && count > 0)
        stream.WriteBuffer(root.Data + 1 + offset, static_cast<int64_t>(std::min<uint64_t>(count, length - offset)));
      return 0;
    }
    case zkBlobItemIndex: {
      const TzkDynBlobSegmentLinkItems entries = ReadEntries(root, 0, 0, true, blobNr);
      // The entries are a copy, so the root's block need not stay held while the tree is read.
      root.Release.Release();
      const uint64_t length = entries.back().End;
      if (offset >= length || count == 0) return 0;
      // `position` is moved forward by the leaves as they are written out. The stop is summed in
      // 64 bits, since a 32-bit offset plus count could wrap.
      uint64_t position = offset;
      ReadEntries(transaction, entries, 0, position, std::min<uint64_t>(uint64_t{offset} + count, length), stream, 1,
                  blobNr);
      return 0;
    }
    default: return 0;
  }
}

void TzkSegmentedBlobEngine::ReadEntries(TzkBaseTransaction* transaction, const TzkDynBlobSegmentLinkItems& entries,
                                         uint64_t start, uint64_t& position, uint64_t stop, TStream& stream, int depth,
                                         TzkBlobNumber blobNr) {
  // Finds the first child whose end lies beyond the position. With the ends 100, 250 and 400,
  // position 100 gives the second child, because byte 100 is the first one not in the first child.
  auto it = std::upper_bound(entries.begin(), entries.end(), position,
                             [](uint64_t p, const TzkBlobSegmentLink& e) { return p < e.End; });
  for (size_t i = static_cast<size_t>(it - entries.begin()); i < entries.size() && position < stop; ++i) {
    const uint64_t childStart = i == 0 ? start : entries[i - 1].End;
    ReadChild(transaction, entries[i], childStart, position, stop, stream, depth, blobNr);
  }
}

void TzkSegmentedBlobEngine::ReadChild(TzkBaseTransaction* transaction, const TzkBlobSegmentLink& link,
                                       uint64_t start, uint64_t& position, uint64_t stop, TStream& stream,
                                       int depth, TzkBlobNumber blobNr) {
  if (depth > zkMaxBlobTreeDepth) RaiseDamaged(blobNr, "The BLOB tree is too deep");
  TzkItem item;
  OpenItem(transaction, false, link.Segment, link.Block, item);
  // An item without bytes gets 0xFF, which is neither leaf nor index, so it falls into the damage
  // report below.
  const uint8_t kind = item.Length > 0 ? item.Data[0] : 0xFF;
  if (kind == zkBlobItemLeaf) {
    // The offsets below come from the parent's range, so a leaf of another length would be read at
    // the wrong place or past its end.
    if (item.Length - 1u != link.End - start) RaiseDamaged(blobNr, "A BLOB leaf does not match its index entry");
    // For a leaf over bytes 100 to 249, position 120 and stop 200 give n = 80, read from 20 bytes
    // into the leaf's data.
    const uint64_t n = std::min<uint64_t>(stop, link.End) - position;
    stream.WriteBuffer(item.Data + 1 + (position - start), static_cast<int64_t>(n));
    position += n;
    return;
  }
  if (kind != zkBlobItemIndex) RaiseDamaged(blobNr, zkFormat("A BLOB tree item has the kind %d", kind));
  const TzkDynBlobSegmentLinkItems entries = ReadEntries(item, start, link.End, false, blobNr);
  // Let go before the recursion, so a deep tree does not keep a block held for every level.
  item.Release.Release();
  ReadEntries(transaction, entries, start, position, stop, stream, depth + 1, blobNr);
}

// ---- Writing -------------------------------------------------------------------------------------------

void TzkSegmentedBlobEngine::AllocLeaves(TzkBaseTransaction& transaction, std::span<const TzkSpan> spans,
                                         uint64_t start, TzkDynBlobSegmentLinkItems& out, TzkBlobNumber blobNr) {
  // The spans are treated as one run of bytes laid end to end, and `start` is the BLOB offset of
  // the first. The run is cut into as many leaves as the heap needs, and one link for each is
  // added to `out` in order.
  uint64_t total = 0;
  for (const TzkSpan& s : spans) total += s.Length;
  uint64_t done = 0;
  while (done < total) {
    // The kind byte and the bytes still to place, at most kMaxPiece of them.
    TzkHeapPiece pieces[4] = {{&kKindLeaf, 1}};
    size_t count = 1;
    // Bytes already placed are skipped span by span. With spans of 10 and 70000 bytes and 8000
    // done, the first span uses up 10 and the next piece starts 7990 bytes into the second.
    uint64_t skip = done;
    uint64_t room = kMaxPiece;
    for (const TzkSpan& s : spans) {
      if (skip >= s.Length) {
        skip -= s.Length;
        continue;
      }
      const uint64_t n = std::min(s.Length - skip, room);
      pieces[count++] = {s.Data + skip, static_cast<int32_t>(n)};
      room -= n;
      skip = 0;
      if (room == 0 || count == std::size(pieces)) break;
    }
    // The heap may take less than offered. The minimum of 2 is the kind byte and one data byte, so
    // every round places something and the loop ends.
    int32_t allocated = 0;
    const TzkHeapItemRef ref =
        heap_->AllocItemPartial(transaction, std::span<const TzkHeapPiece>(pieces, count), false, 1, 0, allocated, 2);
    if (ref == 0 || allocated < 2) RaiseDamaged(blobNr, "No heap block can hold a BLOB leaf");
    // `allocated` includes the kind byte, which is not BLOB data.
    done += static_cast<uint64_t>(allocated - 1);
    out.push_back(LinkOf(ref, start + done));
  }
}

// Puts a level of index nodes over the entries and returns one link for each new node, in order.
// The entries must not be empty if the caller needs a parent back.
TzkDynBlobSegmentLinkItems TzkSegmentedBlobEngine::GroupEntries(TzkBaseTransaction& transaction,
                                                                const TzkDynBlobSegmentLinkItems& entries,
                                                                TzkBlobNumber blobNr) {
  const std::vector<uint8_t> bytes = EntryBytes(entries);
  TzkDynBlobSegmentLinkItems parents;
  size_t i = 0;
  while (i < entries.size()) {
    const size_t n = std::min<size_t>((entries.size() - i) * zkBlobEntrySize, kMaxPiece);
    const TzkHeapPiece pieces[] = {{&kKindIndex, 1},
                                   {bytes.data() + i * zkBlobEntrySize, static_cast<int32_t>(n)}};
    int32_t allocated = 0;
    // The heap may cut the list, but only between whole entries. If it takes 8005 of the bytes
    // offered, (8005 - 1) / 12 = 667 entries went in, and the next node starts with entry 667.
    const TzkHeapItemRef ref =
        heap_->AllocItemPartial(transaction, pieces, true, zkBlobEntrySize, 1, allocated, 1 + zkBlobEntrySize);
    if (ref == 0 || allocated < static_cast<int32_t>(1 + zkBlobEntrySize))
      RaiseDamaged(blobNr, "No heap block can hold a BLOB index node");
    const size_t taken = static_cast<size_t>(allocated - 1) / zkBlobEntrySize;
    i += taken;
    // A node ends where its last child ends.
    parents.push_back(LinkOf(ref, entries[i - 1].End));
  }
  return parents;
}

// Writes the entries into the root in place. While they do not fit, they are grouped under new
// index nodes, which makes the tree one level deeper, and the shorter list is tried again.
// Whatever the root held is overwritten, so the caller must have saved it.
void TzkSegmentedBlobEngine::FitRoot(TzkBaseTransaction& transaction, TzkItem& root,
                                     TzkDynBlobSegmentLinkItems entries, TzkBlobNumber blobNr) {
  for (;;) {
    const uint64_t need = 1 + zkBlobEntrySize * static_cast<uint64_t>(entries.size());
    // Segment sizes are 16-bit: 6000 entries would need 72001 bytes, so they are grouped without
    // asking the heap.
    if (need <= 0xFFFF) {
      // Works by block and segment number and returns a new pointer, so bytes shifted by
      // GroupEntries do no harm here.
      if (uint8_t* data = heap_->BlockHeap().ResizeSegment(root.Block, static_cast<uint16_t>(need), root.Segment)) {
        root.Data = data;
        root.Length = static_cast<uint16_t>(need);
        StoreEntries(data, entries);
        return;
      }
    }
    // Every root keeps at least 13 bytes, so one entry always fits.
    zkAssert(entries.size() > 1, "a BLOB root refused to hold a single index entry");
    entries = GroupEntries(transaction, entries, blobNr);
  }
}

void TzkSegmentedBlobEngine::WriteBlob(TzkBaseTransaction& transaction, uint32_t offset, const void* source,
                                       uint32_t count, TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(&transaction, true, blobNr, root);
  const uint8_t kind = CheckRoot(root, blobNr);
  if (kind == zkBlobItemFile || kind == zkBlobItemLink) throw EzkSegmentedBlobEngineException(zkErrFieldReadOnly);
  const uint64_t length = RootLength(root, kind, blobNr);
  // An offset equal to the length appends; a larger one is refused, so a BLOB has no gaps of
  // unwritten bytes.
  if (offset > length) RaiseOffsetBeyondLength<EzkSegmentedBlobEngineException>(blobNr, offset, length);
  if (count == 0) return;
  const auto* src = static_cast<const uint8_t*>(source);
  const uint64_t end = uint64_t{offset} + count;
  const uint64_t newLength = std::max(end, length);
  // The limit applies only to growth; overwriting bytes that already exist is not refused by it.
  if (newLength > length && newLength > zkMaxBlobLength) throw EzkSegmentedBlobEngineException(zkErrBlobTooLarge);

  if (kind == zkBlobItemIndex) {
    TzkDynBlobSegmentLinkItems entries = ReadEntries(root, 0, 0, true, blobNr);
    TzkDynBlobSegmentLinkItems newChildren;
    // Corrects `entries` in place and hands back the nodes that found no room below. Those belong
    // after the last entry, since only the last child may grow.
    WriteEntries(transaction, entries, 0, offset, src, count, true, newChildren, 1, blobNr);
    // The children may share the root's block, and their changes may have moved the root's bytes.
    Refresh(root);
    if (newChildren.empty()) {
      // The number of entries is unchanged, so the item already has the right size.
      StoreEntries(root.Data, entries);
    } else {
      entries.insert(entries.end(), newChildren.begin(), newChildren.end());
      FitRoot(transaction, root, std::move(entries), blobNr);
    }
    return;
  }

  // Kinds 0, 3 and 4: the data lives in the root.
  if (newLength <= zkBlobSmallMax) {
    // Only empty and small roots get here: a leaf root has at least 12 data bytes, more than a
    // small one can hold. Both have the full 13 bytes, so nothing needs resizing. Writing 4 bytes
    // at offset 3 into a BLOB of 5 gives length 7.
    std::memcpy(root.Data + 1 + offset, src, count);
    root.Data[12] = static_cast<uint8_t>(newLength);
    root.Data[0] = zkBlobItemSmall;
    return;
  }
  if (newLength == length) {
    std::memcpy(root.Data + 1 + offset, src, count);
    return;
  }
  // The BLOB grows (newLength = end): in place while the root's block has
  // room; the bytes between the old end and the write's end are all written.
  if (newLength + 1 <= 0xFFFF) {
    if (uint8_t* data = heap_->BlockHeap().ResizeSegment(root.Block, static_cast<uint16_t>(newLength + 1),
                                                         root.Segment)) {
      // In a small root the old length byte lies where data byte 11 now belongs. The offset is at
      // most 11 there and the write ends beyond it, so the byte is overwritten.
      data[0] = zkBlobItemLeaf;
      std::memcpy(data + 1 + offset, src, count);
      return;
    }
  }
  // Otherwise the root becomes an index node over new leaves holding the
  // old bytes before the offset and the new bytes.
  const std::vector<uint8_t> prefix(root.Data + 1, root.Data + 1 + offset);
  const TzkSpan spans[] = {{prefix.data(), prefix.size()}, {src, count}};
  TzkDynBlobSegmentLinkItems entries;
  AllocLeaves(transaction, spans, 0, entries, blobNr);
  Refresh(root);
  FitRoot(transaction, root, std::move(entries), blobNr);
}

// Spreads a write over the children of one node. `entries` is corrected in memory only, and the
// caller has to store it. `isLast` says that this node lies on the right edge of the tree, where
// alone a write may run past the present end.
void TzkSegmentedBlobEngine::WriteEntries(TzkBaseTransaction& transaction, TzkDynBlobSegmentLinkItems& entries,
                                          uint64_t start, uint64_t position, const uint8_t* source, uint64_t count,
                                          bool isLast, TzkDynBlobSegmentLinkItems& newChildren, int depth,
                                          TzkBlobNumber blobNr) {
  const size_t k = entries.size();
  size_t i = static_cast<size_t>(std::upper_bound(entries.begin(), entries.end(), position,
                                                  [](uint64_t p, const TzkBlobSegmentLink& e) { return p < e.End; }) -
                                 entries.begin());
  if (i == k) {
    // Appending exactly at the end: into the last child.
    zkAssert(isLast, "a BLOB write ran past the end of an inner index node");
    i = k - 1;
  }
  while (count > 0) {
    zkAssert(i < k, "a BLOB write ran past the end of an index node");
    const uint64_t childStart = i == 0 ? start : entries[i - 1].End;
    const bool last = isLast && i == k - 1;
    // The last child takes all that remains, including what lies past its end. With the ends 100
    // and 250, writing 100 bytes at 50 gives 50 to each child, and writing 200 bytes at 200 gives
    // them all to the second.
    const uint64_t n = last ? count : std::min<uint64_t>(count, entries[i].End - position);
    TzkDynBlobSegmentLinkItems siblings;
    WriteChild(transaction, entries[i], childStart, position, source, n, last, siblings, depth, blobNr);
    newChildren.insert(newChildren.end(), siblings.begin(), siblings.end());
    position += n;
    source += n;
    count -= n;
    ++i;
  }
}

// Writes into one child and corrects `link` when the child moves or grows. Nodes that had to be
// added come back in `newSiblings`; they are on the child's own level, so the caller can put them
// beside it.
void TzkSegmentedBlobEngine::WriteChild(TzkBaseTransaction& transaction, TzkBlobSegmentLink& link, uint64_t start,
                                        uint64_t position, const uint8_t* source, uint64_t count, bool isLast,
                                        TzkDynBlobSegmentLinkItems& newSiblings, int depth, TzkBlobNumber blobNr) {
  if (depth > zkMaxBlobTreeDepth) RaiseDamaged(blobNr, "The BLOB tree is too deep");
  TzkItem item;
  OpenItem(&transaction, true, link.Segment, link.Block, item);
  const uint8_t kind = item.Length > 0 ? item.Data[0] : 0xFF;
  if (kind == zkBlobItemLeaf) {
    const uint64_t leafLength = item.Length - 1u;
    if (leafLength == 0 || leafLength != link.End - start)
      RaiseDamaged(blobNr, "A BLOB leaf does not match its index entry");
    const uint64_t at = position - start;
    // The part that overwrites bytes the leaf already has; the rest is growth.
    const uint64_t inLeaf = std::min(count, leafLength - at);
    std::memcpy(item.Data + 1 + at, source, inLeaf);
    uint64_t rest = count - inLeaf;
    // The leaf has kept its place and length, so `link` is still right.
    if (rest == 0) return;
    zkAssert(isLast, "a BLOB write grows a leaf that is not the last");
    // The last leaf grows as far as a block lets it (keeping its bytes; it
    // never shrinks); the rest goes into new leaves.
    const TzkHeapPiece pieces[] = {{nullptr, item.Length},
                                   {source + inLeaf, static_cast<int32_t>(std::min<uint64_t>(rest, kMaxPiece))}};
    const int32_t oldLength = item.Length;
    int32_t allocated = 0;
    // The first piece has no pointer and stands for the bytes the leaf already holds. The heap may
    // move the leaf to another block, which is why the link is rebuilt from the returned
    // reference.
    const TzkHeapItemRef ref = heap_->ReallocItemPartial(transaction, item.Block, false, 1, 0, allocated,
                                                         oldLength + 1, pieces, item.Segment);
    item.Release.Release();
    if (ref == 0 || allocated < oldLength) RaiseDamaged(blobNr, "No heap block can hold a BLOB leaf");
    // With an old item of 1001 bytes, 500 bytes to add and 1201 allocated, the leaf grew by 200
    // and the remaining 300 go into new leaves that start at the new end.
    const uint64_t grown = static_cast<uint64_t>(allocated - oldLength);
    link = LinkOf(ref, uint64_t{link.End} + grown);
    rest -= grown;
    if (rest > 0) {
      const TzkSpan spans[] = {{source + inLeaf + grown, rest}};
      AllocLeaves(transaction, spans, link.End, newSiblings, blobNr);
    }
    return;
  }
  if (kind != zkBlobItemIndex) RaiseDamaged(blobNr, zkFormat("A BLOB tree item has the kind %d", kind));
  TzkDynBlobSegmentLinkItems entries = ReadEntries(item, start, link.End, false, blobNr);
  // Released while the children are written and opened again below. The length test after
  // reopening makes sure that the node still has room for exactly these entries.
  item.Release.Release();
  TzkDynBlobSegmentLinkItems children;
  WriteEntries(transaction, entries, start, position, source, count, isLast, children, depth + 1, blobNr);
  OpenItem(&transaction, true, link.Segment, link.Block, item);
  if (item.Length != 1 + zkBlobEntrySize * entries.size())
    RaiseDamaged(blobNr, "A BLOB index node changed while it was written");
  // Stored before the node grows: the reallocation keeps the node's present bytes and only adds
  // the new children behind them.
  StoreEntries(item.Data, entries);
  if (children.empty()) {
    // The last child may have grown in place, which moves this node's end without adding an entry.
    link.End = entries.back().End;
    return;
  }
  // New children at the end: the node grows by whole entries as far as a
  // block lets it; the entries left over form new nodes beside it.
  const std::vector<uint8_t> bytes = EntryBytes(children);
  const int32_t oldLength = item.Length;
  const TzkHeapPiece pieces[] = {{nullptr, oldLength},
                                 {bytes.data(), static_cast<int32_t>(std::min<size_t>(bytes.size(), kMaxPiece))}};
  int32_t allocated = 0;
  const TzkHeapItemRef ref = heap_->ReallocItemPartial(transaction, item.Block, true, zkBlobEntrySize, 1, allocated,
                                                       oldLength, pieces, item.Segment);
  item.Release.Release();
  if (ref == 0 || allocated < oldLength) RaiseDamaged(blobNr, "No heap block can hold a BLOB index node");
  // Growth comes in whole entries, so 36 more bytes are 3 children taken. With none taken, the
  // node ends at its own last entry.
  const size_t taken = static_cast<size_t>(allocated - oldLength) / zkBlobEntrySize;
  link = LinkOf(ref, taken > 0 ? children[taken - 1].End : entries.back().End);
  if (taken < children.size()) {
    const TzkDynBlobSegmentLinkItems rest(children.begin() + static_cast<ptrdiff_t>(taken), children.end());
    // The children left over get index nodes of their own, so they stay one level below this
    // node's siblings and the leaves stay equally deep.
    const TzkDynBlobSegmentLinkItems parents = GroupEntries(transaction, rest, blobNr);
    newSiblings.insert(newSiblings.end(), parents.begin(), parents.end());
  }
}

// ---- Truncating -------------------------------------------------------------------------------------------

void TzkSegmentedBlobEngine::StoreInRoot(TzkItem& root, const uint8_t* data, uint32_t length, TzkBlobNumber blobNr) {
  // `data` may point into the root itself, as in TruncateBlob, so the bytes are saved before the
  // resize can move or cut them.
  const std::vector<uint8_t> bytes(data, data + length);
  // Short data still gets the full 13 bytes: a 5-byte BLOB is a 13-byte item, a 100-byte BLOB a
  // 101-byte leaf.
  const uint16_t size = static_cast<uint16_t>(length <= zkBlobSmallMax ? zkBlobSmallItemSize : length + 1);
  uint8_t* target = heap_->BlockHeap().ResizeSegment(root.Block, size, root.Segment);
  if (!target) RaiseDamaged(blobNr, "The BLOB's root item cannot take its data");
  root.Data = target;
  root.Length = size;
  if (length > zkBlobSmallMax) {
    target[0] = zkBlobItemLeaf;
  } else {
    // Clearing the item first leaves no old bytes behind the new data, and an empty BLOB is all
    // zero after its kind.
    std::memset(target, 0, zkBlobSmallItemSize);
    target[0] = length == 0 ? zkBlobItemEmpty : zkBlobItemSmall;
    target[12] = static_cast<uint8_t>(length);
  }
  if (length > 0) std::memcpy(target + 1, bytes.data(), length);
}

void TzkSegmentedBlobEngine::TruncateBlob(TzkBaseTransaction& transaction, uint32_t newLength, TzkBlobNumber blobNr) {
  TzkItem root;
  OpenRoot(&transaction, true, blobNr, root);
  const uint8_t kind = CheckRoot(root, blobNr);
  if (kind == zkBlobItemFile || kind == zkBlobItemLink) {
    // A file or link BLOB can only be cut to nothing. The root then becomes an ordinary empty
    // BLOB, and the file or the linked BLOB is not touched.
    if (newLength > 0) throw EzkSegmentedBlobEngineException(zkErrFieldReadOnly);
    StoreInRoot(root, nullptr, 0, blobNr);
    return;
  }
  const uint64_t length = RootLength(root, kind, blobNr);
  // Truncating never lengthens a BLOB; an equal length is accepted and changes nothing.
  if (newLength > length) RaiseTruncateBeyondLength<EzkSegmentedBlobEngineException>(blobNr, newLength, length);
  if (newLength == length) return;
  if (kind != zkBlobItemIndex) {
    StoreInRoot(root, root.Data + 1, newLength, blobNr);
    return;
  }

  TzkDynBlobSegmentLinkItems entries = ReadEntries(root, 0, 0, true, blobNr);
  const uint16_t maxSegment = heap_->BlockHeap().GetMaxSegmentSize();
  // Collects the first `newLength` bytes from the tree into memory. It has to run before the nodes
  // it reads are deleted.
  auto readPrefix = [&](const TzkDynBlobSegmentLinkItems& from) {
    std::vector<uint8_t> data(newLength);
    TzkStaticMemoryStream sink(data.data(), static_cast<int64_t>(data.size()));
    uint64_t position = 0;
    ReadEntries(&transaction, from, 0, position, newLength, sink, 1, blobNr);
    if (position != newLength) RaiseDamaged(blobNr, "The BLOB tree ends before its length");
    return data;
  };
  if (newLength <= zkBlobSmallMax) {
    const std::vector<uint8_t> data = readPrefix(entries);
    DeleteEntries(transaction, entries, 0, 1, blobNr);
    // Deleting the children may have shifted the root's bytes in its block.
    Refresh(root);
    StoreInRoot(root, data.data(), newLength, blobNr);
    return;
  }
  // At least one entry is left, because newLength is above 0 here and the first child starts at 0.
  TruncateEntries(transaction, entries, 0, newLength, 1, blobNr);
  Refresh(root);
  if (entries.size() == 1) {
    // One child left: its data moves into the root when the root can take
    // it; else index levels with a single entry are pulled up.
    if (uint64_t{newLength} + 1 <= maxSegment) {
      const std::vector<uint8_t> data = readPrefix(entries);
      // The old tree is deleted only after the root has taken the space. If the resize is refused,
      // the entries still describe a whole tree, and the code below goes on with it.
      if (uint8_t* target = heap_->BlockHeap().ResizeSegment(root.Block, static_cast<uint16_t>(newLength + 1),
                                                             root.Segment)) {
        root.Data = target;
        root.Length = static_cast<uint16_t>(newLength + 1);
        target[0] = zkBlobItemLeaf;
        std::memcpy(target + 1, data.data(), newLength);
        DeleteEntries(transaction, entries, 0, 1, blobNr);
        return;
      }
    }
    // Each round replaces the root's single entry with the entries of the node it points to and
    // deletes that node, which removes one level. It stops at a leaf, at a node with several
    // entries, or when the root has no room.
    for (int level = 0; entries.size() == 1 && level < zkMaxBlobTreeDepth; ++level) {
      TzkItem child;
      OpenItem(&transaction, true, entries[0].Segment, entries[0].Block, child);
      if (child.Length == 0 || child.Data[0] != zkBlobItemIndex) break;
      const TzkDynBlobSegmentLinkItems grandChildren = ReadEntries(child, 0, entries[0].End, false, blobNr);
      uint8_t* target = heap_->BlockHeap().ResizeSegment(root.Block, child.Length, root.Segment);
      if (!target) break;
      root.Data = target;
      root.Length = child.Length;
      StoreEntries(target, grandChildren);
      // Growing the root may have moved the child's bytes if both lie in one block.
      Refresh(child);
      heap_->BlockHeap().DeleteSegment(child.Block, child.Segment);
      entries = grandChildren;
    }
  }
  Refresh(root);
  // Three entries need 1 + 3 * 12 = 37 bytes. The item must have exactly this size, because
  // ReadEntries works out the number of entries from the length.
  const uint16_t need = static_cast<uint16_t>(1 + zkBlobEntrySize * entries.size());
  if (root.Length != need) {
    uint8_t* target = heap_->BlockHeap().ResizeSegment(root.Block, need, root.Segment);
    if (!target) RaiseDamaged(blobNr, "The BLOB's root item cannot shrink");
    root.Data = target;
    root.Length = need;
  }
  StoreEntries(root.Data, entries);
}

// Works from the end backwards: children that start at or after `length` are deleted, and the one
// that crosses it is cut. With the ends 100, 250 and 400, length 180 deletes the third and cuts
// the second to 180; length 250 deletes the third and leaves the second as it is. While `start` is
// below `length` one entry remains, so no index node becomes empty.
void TzkSegmentedBlobEngine::TruncateEntries(TzkBaseTransaction& transaction, TzkDynBlobSegmentLinkItems& entries,
                                             uint64_t start, uint64_t length, int depth, TzkBlobNumber blobNr) {
  while (!entries.empty()) {
    const size_t i = entries.size() - 1;
    const uint64_t childStart = i == 0 ? start : entries[i - 1].End;
    if (childStart >= length) {
      DeleteSubtree(transaction, entries[i], childStart, depth, blobNr);
      entries.pop_back();
      continue;
    }
    if (entries[i].End > length) TruncateChild(transaction, entries[i], childStart, length, depth, blobNr);
    break;
  }
}

void TzkSegmentedBlobEngine::TruncateChild(TzkBaseTransaction& transaction, TzkBlobSegmentLink& link,
                                           uint64_t start, uint64_t length, int depth, TzkBlobNumber blobNr) {
  if (depth > zkMaxBlobTreeDepth) RaiseDamaged(blobNr, "The BLOB tree is too deep");
  TzkItem item;
  OpenItem(&transaction, true, link.Segment, link.Block, item);
  const uint8_t kind = item.Length > 0 ? item.Data[0] : 0xFF;
  if (kind == zkBlobItemLeaf) {
    if (item.Length - 1u != link.End - start) RaiseDamaged(blobNr, "A BLOB leaf does not match its index entry");
    // A leaf over bytes 100 to 249 that is cut at 180 keeps 80 data bytes and becomes an item of
    // 81.
    if (!heap_->BlockHeap().ResizeSegment(item.Block, static_cast<uint16_t>(1 + (length - start)), item.Segment))
      RaiseDamaged(blobNr, "A BLOB leaf cannot shrink");
    link.End = static_cast<uint32_t>(length);
    return;
  }
  if (kind != zkBlobItemIndex) RaiseDamaged(blobNr, zkFormat("A BLOB tree item has the kind %d", kind));
  TzkDynBlobSegmentLinkItems entries = ReadEntries(item, start, link.End, false, blobNr);
  item.Release.Release();
  // The children are cut while this node's block is released; the shorter list is then written
  // into the reopened node.
  TruncateEntries(transaction, entries, start, length, depth + 1, blobNr);
  OpenItem(&transaction, true, link.Segment, link.Block, item);
  uint8_t* data = heap_->BlockHeap().ResizeSegment(
      item.Block, static_cast<uint16_t>(1 + zkBlobEntrySize * entries.size()), item.Segment);
  if (!data) RaiseDamaged(blobNr, "A BLOB index node cannot shrink");
  StoreEntries(data, entries);
  // The parent keeps `link` in its own list, so the new end reaches the heap when the parent
  // stores its entries.
  link.End = static_cast<uint32_t>(length);
}

void TzkSegmentedBlobEngine::DeleteEntries(TzkBaseTransaction& transaction, const TzkDynBlobSegmentLinkItems& entries,
                                           uint64_t start, int depth, TzkBlobNumber blobNr) {
  // Each child's start is passed along because the range check in ReadEntries needs it.
  for (size_t i = 0; i < entries.size(); ++i)
    DeleteSubtree(transaction, entries[i], i == 0 ? start : entries[i - 1].End, depth, blobNr);
}

void TzkSegmentedBlobEngine::DeleteSubtree(TzkBaseTransaction& transaction, const TzkBlobSegmentLink& link,
                                           uint64_t start, int depth, TzkBlobNumber blobNr) {
  if (depth > zkMaxBlobTreeDepth) RaiseDamaged(blobNr, "The BLOB tree is too deep");
  TzkItem item;
  OpenItem(&transaction, true, link.Segment, link.Block, item);
  const uint8_t kind = item.Length > 0 ? item.Data[0] : 0xFF;
  if (kind == zkBlobItemLeaf) {
    heap_->BlockHeap().DeleteSegment(item.Block, item.Segment);
    return;
  }
  if (kind != zkBlobItemIndex) RaiseDamaged(blobNr, zkFormat("A BLOB tree item has the kind %d", kind));
  // The entries are copied out before the node is deleted, as nothing else leads to its children.
  // The block is released before the recursion goes on to them.
  const TzkDynBlobSegmentLinkItems entries = ReadEntries(item, start, link.End, false, blobNr);
  heap_->BlockHeap().DeleteSegment(item.Block, item.Segment);
  item.Release.Release();
  DeleteEntries(transaction, entries, start, depth + 1, blobNr);
}

void zkseBlobEngineSegmentedInit() {
  std::lock_guard<std::mutex> g(gBlobEngineSegmentedMutex);
  // Only the first start does the work; later ones just raise the count and need a matching
  // Shutdown.
  if (gBlobEngineSegmentedStarts++ > 0) return;
  // The BLOB engine base and the cached heap engine are started before this engine is registered,
  // so it cannot be looked up before they are ready.
  zksrBlobEngineBaseInit();
  zkseHeapEngineCachedInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseBlobEngine>(TzkSegmentedBlobEngine::StaticClassInfo(), zkDefaultEngineName);
}

void zkseBlobEngineSegmentedShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlobEngineSegmentedMutex);
  // A Shutdown without a start is ignored, and the engine stays registered until the last user
  // leaves. The steps then run in the reverse order of Init.
  if (gBlobEngineSegmentedStarts == 0 || --gBlobEngineSegmentedStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseBlobEngine>(TzkSegmentedBlobEngine::StaticClassInfo());
  zkseHeapEngineCachedShutdown();
  zksrBlobEngineBaseShutdown();
}
