#include "zkseIndexEngineStaticKeyBstarTree.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <typeinfo>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zkseIndexEngineStaticKeyBstarTreeInternal.h"
#include "zksrStartupInternal.h"

using namespace zkbt;

namespace {

std::mutex gIndexEngineStaticKeyBstarTreeMutex;
int gIndexEngineStaticKeyBstarTreeStarts = 0;

constexpr int32_t kInternalHead = 44;  // child 0 ends here

int32_t RoundKeySlot(int32_t keyLength) noexcept { return keyLength > 32 ? (keyLength + 3) & ~3 : keyLength; }

// The random part of a new node's change counter: 0 .. 65534.
uint64_t NodeSalt() {
  thread_local std::minstd_rand generator = [] {
    uint32_t seed = 0;
    zkRandomBytes(&seed, sizeof(seed));
    return std::minstd_rand(seed == 0 ? 1 : seed);
  }();
  return static_cast<uint64_t>(generator() % 65535u);
}

// Builds a path's key from its record (RefreshPath without a valid key).
struct TzkKeyRebuild {
  const TzkBaseKeyEngine* Engine;
  void* Key;
  int64_t RefNr;
  TzkErrorCode Code = 0;
  bool Built = false;
};

uint8_t RebuildKeyCallback(void* userData, void* argument, const void* record, uint32_t, uint32_t) {
  (void)userData;
  auto& rebuild = *static_cast<TzkKeyRebuild*>(argument);
  rebuild.Code = rebuild.Engine->BuildKey(record, rebuild.Key, true, rebuild.RefNr);
  rebuild.Built = rebuild.Code == 0;
  return 0;
}

}  // namespace

// ---- Path -------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexPath::Assign(const TzkPersistent* source) {
  // The usual source is a path of this very class (a cursor's path saved
  // before each insert and put back): told by its exact type, without the
  // two searches of the class tree.
  const TzkStaticKeyBstarTreeIndexPath* other = nullptr;
  if (source && typeid(*source) == typeid(TzkStaticKeyBstarTreeIndexPath)) {
    other = static_cast<const TzkStaticKeyBstarTreeIndexPath*>(source);
    AssignPath(*other);
  } else {
    TzkBaseIndexPath::Assign(source);
    other = dynamic_cast<const TzkStaticKeyBstarTreeIndexPath*>(source);
  }
  if (!other || other == this) return;
  Leaf = other->Leaf;
  EntryIndex = other->EntryIndex;
  ChangeCounter = other->ChangeCounter;
  TransactionNumber = other->TransactionNumber;
}

void TzkStaticKeyBstarTreeIndexPath::Reset() {
  DropHeld();
  TzkBaseIndexPath::Reset();
  Leaf = 0;
  EntryIndex = 0;
  ChangeCounter = 0;
  TransactionNumber = 0;
}

// ---- Engine -----------------------------------------------------------------------------

const TzkBaseIndexEngine::TClass& TzkStaticKeyBstarTreeIndexEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkStaticKeyBstarTreeIndexEngine", &TzkBaseIndexEngine::StaticClassInfo(),
                           TzkIndexEngineClassOps{&TzkStaticKeyBstarTreeIndexEngine::New,
                                                  &TzkStaticKeyBstarTreeIndexEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseIndexEngine> TzkStaticKeyBstarTreeIndexEngine::New(TzkBaseIndicesEngine& indices,
                                                                          const TzkIndexDescriptor& index,
                                                                          std::unique_ptr<TzkBaseKeyEngine> keyEngine) {
  return std::make_unique<TzkStaticKeyBstarTreeIndexEngine>(indices, index, std::move(keyEngine));
}

TzkStaticKeyBstarTreeIndexEngine::TzkStaticKeyBstarTreeIndexEngine(TzkBaseIndicesEngine& indices,
                                                                   const TzkIndexDescriptor& index,
                                                                   std::unique_ptr<TzkBaseKeyEngine> keyEngine)
    : TzkBaseIndexEngine(indices, index, std::move(keyEngine)) {
  keyLength_ = KeyEngine().GetKeyLength();
  keySlot_ = RoundKeySlot(keyLength_);
  sepRef_ = AllowsDuplicates() && !KeyIsReference();
  separatorSize_ = keySlot_ + (sepRef_ ? 8 : 0);
  internalEntry_ = separatorSize_ + 4;
  leafEntry_ = keySlot_ + (KeyIsReference() ? 0 : 8);
  // The nodes are as large as the file's blocks really are.
  usableSize_ = BlockAccess().GetUsableSize();
  internalCapacity_ = (usableSize_ - kInternalHead) / internalEntry_;
  leafCapacity_ = (usableSize_ - static_cast<int32_t>(zkNodeContent)) / leafEntry_;
  if (internalCapacity_ < 4 || leafCapacity_ < 3)
    throw EzkStaticKeyBstarTreeIndexEngineException(
        zkErrKeyTooLarge, zkFormat("Maximum key size has been exceeded. Index: #%d %s", GetIndexId(), GetIndexName()));
  leafMinimum_ = (leafCapacity_ + 1) / 2;
  internalMinimum_ = (internalCapacity_ + 1) / 2;
  separator_.assign(static_cast<size_t>(separatorSize_), 0);
  hold_.engine_ = this;
  // The composite key engines themselves (no subclass that might compare
  // otherwise) over one key field of the plain field engine, ascending:
  // its compare is the field type's integer compare (see the key field
  // engine's ChooseCompares), NULL placed by the field's null order.
  const TzkBaseKeyEngine& keys = KeyEngine();
  if (typeid(keys) == typeid(TzkCompKeyEngine) || typeid(keys) == typeid(TzkNoNullCompKeyEngine)) {
    const auto& comp = static_cast<const TzkCompKeyEngine&>(keys);
    if (comp.GetKeyFieldCount() == 1) {
      const TzkCompositeKeyFieldEngine& field = comp.GetKeyFieldEngine(0);
      TzkIntegerKeyKind kind = kNoIntegerKey;
      int32_t size = 0;
      switch (field.GetFieldType()) {
        case zktInt32:
          kind = kIntegerKey32, size = 4;
          break;
        case zktInt64:
          kind = kIntegerKey64, size = 8;
          break;
        case zktWord32:
        case zktAutoInc:
        case zktRecRev:
          kind = kIntegerKeyUnsigned32, size = 4;
          break;
        default:
          break;
      }
      const int32_t nullBytes = comp.GetDataOffset();
      if (kind != kNoIntegerKey && typeid(field) == typeid(TzkCompositeKeyFieldEngine) && field.GetAscend() &&
          field.GetKeySize() == size && (nullBytes == 0 || nullBytes == 1) &&
          comp.GetKeyFieldOffset(0) == nullBytes && keyLength_ == nullBytes + size) {
        intKeyKind_ = kind;
        intKeyNulls_ = nullBytes == 1;
        intKeyNullSign_ = field.GetNullsLast() ? -1 : 1;
        intKeyOffset_ = nullBytes;
      }
    }
  }
}

int TzkStaticKeyBstarTreeIndexEngine::IntegerKeyCompare(const uint8_t* key, const uint8_t* entry) const noexcept {
  if (intKeyNulls_) {
    // As the key engine: two NULLs are equal; a NULL search key is below a
    // value when NULL sorts first.
    const bool keyNull = (key[0] & 1) != 0, entryNull = (entry[0] & 1) != 0;
    if (keyNull || entryNull) return keyNull == entryNull ? 0 : (keyNull ? -intKeyNullSign_ : intKeyNullSign_);
  }
  const uint8_t* a = key + intKeyOffset_;
  const uint8_t* b = entry + intKeyOffset_;
  int64_t x, y;
  switch (intKeyKind_) {
    case kIntegerKey32:
      x = zkLoadLEInt32(a), y = zkLoadLEInt32(b);
      break;
    case kIntegerKey64:
      x = zkLoadLEInt64(a), y = zkLoadLEInt64(b);
      break;
    default:
      x = zkLoadLE32(a), y = zkLoadLE32(b);
      break;
  }
  return (x > y) - (x < y);
}

bool TzkStaticKeyBstarTreeIndexEngine::IntegerSearchKey(int64_t value, uint8_t* key) const noexcept {
  // (The key engine starts a key with its null bytes all set and clears a
  // field's flag, bit 0 here, as it copies the field's bytes.)
  uint8_t* bytes = key + intKeyOffset_;
  switch (intKeyKind_) {
    case kIntegerKey32:
      if (value < INT32_MIN || value > INT32_MAX) return false;
      zkStoreLEInt32(bytes, static_cast<int32_t>(value));
      break;
    case kIntegerKey64:
      zkStoreLEInt64(bytes, value);
      break;
    case kIntegerKeyUnsigned32:
      if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) return false;
      zkStoreLE32(bytes, static_cast<uint32_t>(value));
      break;
    default:
      return false;
  }
  if (intKeyNulls_) key[0] = 0xFE;
  return true;
}

TzkStaticKeyBstarTreeIndexEngine::~TzkStaticKeyBstarTreeIndexEngine() {
  hold_.Detach();
}

int32_t TzkStaticKeyBstarTreeIndexEngine::NeededBlockSize(int32_t keyLength, bool duplicates,
                                                          bool keyIsReference) noexcept {
  const int32_t k = RoundKeySlot(keyLength);
  const int32_t internal = 4 * k + 32 * (duplicates ? 1 : 0) + 60;
  const int32_t leaf = 3 * (k + 8 * (keyIsReference ? 0 : 1)) + 40;
  return std::max(internal, leaf);
}

void TzkStaticKeyBstarTreeIndexEngine::CheckDescriptor(const TzkIndexDescriptor& index) {
  TzkBaseIndexEngine::CheckDescriptor(index);
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  const bool ref = dynamic_cast<const TzkRefKeyDescriptor*>(key) != nullptr;
  const uint8_t mode = index.GetDuplicates();
  const bool duplicates =
      mode != zkDuplicatesNone && !ref && (mode != zkDuplicatesNullOnly || key->KeyMayHaveNulls());
  const int32_t needed = NeededBlockSize(key->GetKeyLength(), duplicates, ref);
  TzkFileDescriptor* file = index.GetFileDescriptor();
  if (!file) return;
  // The block size only ever grows to fit the key.
  for (int i = file->GetBlockSizeIndex(); i <= zkMaxSizeIndex; ++i) {
    file->SetBlockSizeIndex(i);
    if (file->GetUsableBlockSize() >= needed) return;
  }
  throw EzkStaticKeyBstarTreeIndexEngineException(
      zkErrKeyTooLarge,
      zkFormat("Maximum key size has been exceeded. Index: #%d %s", index.GetNumber(), index.GetName()));
}

std::unique_ptr<TzkBaseIndexPath> TzkStaticKeyBstarTreeIndexEngine::CreatePath() {
  return std::make_unique<TzkStaticKeyBstarTreeIndexPath>(this);
}

// ---- Node layout ------------------------------------------------------------------------

uint32_t TzkStaticKeyBstarTreeIndexEngine::ChildOffset(int32_t i) const noexcept {
  return i == 0 ? zkNodeContent
                : static_cast<uint32_t>(kInternalHead + (i - 1) * internalEntry_ + separatorSize_);
}

uint32_t TzkStaticKeyBstarTreeIndexEngine::SeparatorOffset(int32_t i) const noexcept {
  return static_cast<uint32_t>(kInternalHead + i * internalEntry_);
}

uint32_t TzkStaticKeyBstarTreeIndexEngine::LeafOffset(int32_t slot) const noexcept {
  return zkNodeContent + static_cast<uint32_t>(slot * leafEntry_);
}

uint32_t TzkStaticKeyBstarTreeIndexEngine::LeafInsertRanges(const uint8_t* leaf, int32_t slot, TzkByteRange* out,
                                                           uint32_t room) const noexcept {
  // As InsertIntoLeaf moves: the smaller side by one slot, or the window
  // centred (anywhere).
  const int32_t start = Start(leaf);
  const int32_t count = Count(leaf);
  if (room < 3 || count >= leafCapacity_ || slot < start || slot > start + count) return 0;
  const auto entry = static_cast<uint32_t>(leafEntry_);
  static_assert(zkNodeCount == zkNodeStart + 2);
  out[0] = {zkIdxChangeCounter, 8};
  out[1] = {zkNodeStart, 4};
  if (slot <= start + count / 2) {
    if (start == 0) return 0;
    out[2] = {LeafOffset(start - 1), static_cast<uint32_t>(slot - start + 1) * entry};
  } else {
    if (start + count == leafCapacity_) return 0;
    out[2] = {LeafOffset(slot), static_cast<uint32_t>(start + count - slot + 1) * entry};
  }
  return 3;
}

int64_t TzkStaticKeyBstarTreeIndexEngine::LeafRefNr(const uint8_t* leaf, int32_t slot) const noexcept {
  // A reference key is the RefNr itself.
  return zkLoadLEInt64(leaf + LeafOffset(slot) + (KeyIsReference() ? 0 : keySlot_));
}

int32_t TzkStaticKeyBstarTreeIndexEngine::Child(const uint8_t* node, int32_t i) const noexcept {
  return zkLoadLEInt32(node + ChildOffset(i));
}

void TzkStaticKeyBstarTreeIndexEngine::SetChild(uint8_t* node, int32_t i, int32_t block) const noexcept {
  zkStoreLEInt32(node + ChildOffset(i), block);
}

int64_t TzkStaticKeyBstarTreeIndexEngine::SeparatorRefNr(const uint8_t* node, int32_t i) const noexcept {
  return sepRef_ ? zkLoadLEInt64(node + SeparatorOffset(i) + keySlot_) : 0;
}

// ---- Compares and node searches ------------------------------------------------------------

int TzkStaticKeyBstarTreeIndexEngine::CompareKeyRef(const void* key, int64_t refNr, const void* entryKey,
                                                    int64_t entryRefNr) const {
  const int c = Sign(KeyEngine().CompareKeys(key, entryKey, 0, 0));
  return c != 0 ? c : Compare64(refNr, entryRefNr);
}

namespace {

// A binary search's next probe is one of two entries: both are fetched
// while the current one compares. A search's first probes each touch a
// node line not yet in the processor's cache, and the waits then overlap.
inline void PrefetchProbes(const uint8_t* below, const uint8_t* above) noexcept {
  __builtin_prefetch(below);
  __builtin_prefetch(above);
}

// The binary search of SearchLeaf and SearchInternal over an index of one
// integer key field (ComparesAsInteger) for a search key that is not NULL:
// the same probes in the same order, each compare as IntegerKeyCompare
// makes it (an entry whose null flag is set compares as `nullSign`), with
// the key's value read once and the compare chosen once per search, not
// per probe. `entries` is the node's first slot, `stride` a slot's bytes;
// `refOffset` the place of an entry's RefNr, compared on equal keys, or -1
// for none.
template <typename TValue, typename TLoad>
int32_t SearchIntegerSlots(const uint8_t* entries, uint32_t stride, int32_t lo, int32_t hi, const uint8_t* key,
                           int32_t valueOffset, bool nulls, int nullSign, int64_t refNr, int32_t refOffset,
                           TLoad load, bool& found) noexcept {
  const TValue x = load(key + valueOffset);
  found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    PrefetchProbes(entries + static_cast<uint32_t>((lo + mid) / 2) * stride,
                   entries + static_cast<uint32_t>((mid + 1 + hi) / 2) * stride);
    const uint8_t* entry = entries + static_cast<uint32_t>(mid) * stride;
    int c;
    if (nulls && (entry[0] & 1) != 0) {
      c = nullSign;
    } else {
      const TValue y = load(entry + valueOffset);
      c = (x > y) - (x < y);
    }
    if (c == 0 && refOffset >= 0) c = zkbt::Compare64(refNr, zkLoadLEInt64(entry + refOffset));
    if (c < 0)
      hi = mid - 1;
    else if (c > 0)
      lo = mid + 1;
    else {
      found = true;
      return mid;
    }
  }
  return lo;
}

// The same answer where no two slots compare equal to the key (a unique
// index, or its RefNr compared too): then the first slot not below the key
// is the one equal slot or, with none, the first greater, which is what the
// probes above return. Found by halving the slots with no branch on the
// compare (the probes' branches go either way at random), then the one
// slot's compare for `found`. `kNulls`: the key's first byte holds the
// null flag; `kRef`: the slot's RefNr at `refOffset` decides equal keys.
template <typename TValue, bool kNulls, bool kRef, typename TLoad>
int32_t LowerIntegerSlot(const uint8_t* entries, uint32_t stride, int32_t lo, int32_t hi, const uint8_t* key,
                         int32_t valueOffset, int nullSign, int64_t refNr, int32_t refOffset, TLoad load,
                         bool& found) noexcept {
  const TValue x = load(key + valueOffset);
  // The key is above a NULL slot when NULL sorts first.
  const bool aboveNull = nullSign > 0;
  const auto above = [&](int32_t slot) {
    const uint8_t* entry = entries + static_cast<uint32_t>(slot) * stride;
    const TValue y = load(entry + valueOffset);
    bool result = x > y;
    if constexpr (kRef) result = result || (x == y && refNr > zkLoadLEInt64(entry + refOffset));
    if constexpr (kNulls) result = (entry[0] & 1) != 0 ? aboveNull : result;
    return result;
  };
  // The answer lies in [first, first + length].
  int32_t first = lo;
  int32_t length = hi - lo + 1;
  while (length > 1) {
    const int32_t half = length / 2;
    first = above(first + half - 1) ? first + half : first;
    length -= half;
  }
  if (length == 1 && above(first)) ++first;
  // Equal: in the window, not below and not above (a NULL slot is neither
  // for a key that is not NULL).
  found = false;
  if (first <= hi) {
    const uint8_t* entry = entries + static_cast<uint32_t>(first) * stride;
    bool equal = load(entry + valueOffset) == x;
    if constexpr (kRef) equal = equal && zkLoadLEInt64(entry + refOffset) == refNr;
    if constexpr (kNulls) equal = equal && (entry[0] & 1) == 0;
    found = equal;
  }
  return first;
}

template <typename TValue, typename TLoad>
int32_t LowerIntegerSlotOf(const uint8_t* entries, uint32_t stride, int32_t lo, int32_t hi, const uint8_t* key,
                           int32_t valueOffset, bool nulls, int nullSign, int64_t refNr, int32_t refOffset,
                           TLoad load, bool& found) noexcept {
  if (nulls)
    return refOffset >= 0 ? LowerIntegerSlot<TValue, true, true>(entries, stride, lo, hi, key, valueOffset, nullSign,
                                                                 refNr, refOffset, load, found)
                          : LowerIntegerSlot<TValue, true, false>(entries, stride, lo, hi, key, valueOffset,
                                                                  nullSign, refNr, refOffset, load, found);
  return refOffset >= 0 ? LowerIntegerSlot<TValue, false, true>(entries, stride, lo, hi, key, valueOffset, nullSign,
                                                                refNr, refOffset, load, found)
                        : LowerIntegerSlot<TValue, false, false>(entries, stride, lo, hi, key, valueOffset, nullSign,
                                                                 refNr, refOffset, load, found);
}

}  // namespace

int32_t TzkStaticKeyBstarTreeIndexEngine::SearchIntegerKey(const uint8_t* entries, uint32_t stride, int32_t lo,
                                                           int32_t hi, const uint8_t* key, int64_t refNr,
                                                           int32_t refOffset, bool& found) const noexcept {
  // A key that is not NULL equals at most one slot unless the index may
  // hold it twice and the RefNr is not compared.
  if (refOffset >= 0 || !AllowsDuplicates() || DuplicatesOnlyWithNull()) {
    switch (intKeyKind_) {
      case kIntegerKey32:
        return LowerIntegerSlotOf<int32_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_,
                                           intKeyNullSign_, refNr, refOffset,
                                           [](const uint8_t* p) { return zkLoadLEInt32(p); }, found);
      case kIntegerKey64:
        return LowerIntegerSlotOf<int64_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_,
                                           intKeyNullSign_, refNr, refOffset,
                                           [](const uint8_t* p) { return zkLoadLEInt64(p); }, found);
      default:
        return LowerIntegerSlotOf<uint32_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_,
                                            intKeyNullSign_, refNr, refOffset,
                                            [](const uint8_t* p) { return zkLoadLE32(p); }, found);
    }
  }
  switch (intKeyKind_) {
    case kIntegerKey32:
      return SearchIntegerSlots<int32_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_, intKeyNullSign_,
                                         refNr, refOffset, [](const uint8_t* p) { return zkLoadLEInt32(p); }, found);
    case kIntegerKey64:
      return SearchIntegerSlots<int64_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_, intKeyNullSign_,
                                         refNr, refOffset, [](const uint8_t* p) { return zkLoadLEInt64(p); }, found);
    default:
      return SearchIntegerSlots<uint32_t>(entries, stride, lo, hi, key, intKeyOffset_, intKeyNulls_,
                                          intKeyNullSign_, refNr, refOffset,
                                          [](const uint8_t* p) { return zkLoadLE32(p); }, found);
  }
}

int32_t TzkStaticKeyBstarTreeIndexEngine::SearchLeaf(const uint8_t* leaf, const void* key, int64_t refNr, bool useRef,
                                                     int32_t fieldCount, int32_t partialLength, bool& found) const {
  const TzkBaseKeyEngine& engine = KeyEngine();
  const bool integer = ComparesAsInteger(fieldCount, partialLength);
  const auto* k = static_cast<const uint8_t*>(key);
  int32_t lo = Start(leaf);
  int32_t hi = lo + Count(leaf) - 1;
  if (integer && !(intKeyNulls_ && (k[0] & 1) != 0))
    return SearchIntegerKey(leaf + LeafOffset(0), static_cast<uint32_t>(leafEntry_), lo, hi, k, refNr,
                            useRef ? (KeyIsReference() ? 0 : keySlot_) : -1, found);
  found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    PrefetchProbes(leaf + LeafOffset((lo + mid) / 2), leaf + LeafOffset((mid + 1 + hi) / 2));
    int c = integer ? IntegerKeyCompare(k, leaf + LeafOffset(mid))
                    : Sign(engine.CompareKeys(key, leaf + LeafOffset(mid), fieldCount, partialLength));
    if (c == 0 && useRef) c = Compare64(refNr, LeafRefNr(leaf, mid));
    if (c < 0)
      hi = mid - 1;
    else if (c > 0)
      lo = mid + 1;
    else {
      found = true;
      return mid;
    }
  }
  return lo;
}

int32_t TzkStaticKeyBstarTreeIndexEngine::SearchInternal(const uint8_t* node, const void* key, int64_t refNr,
                                                         bool useRef, int32_t fieldCount, int32_t partialLength,
                                                         bool& found) const {
  const TzkBaseKeyEngine& engine = KeyEngine();
  const bool integer = ComparesAsInteger(fieldCount, partialLength);
  const auto* k = static_cast<const uint8_t*>(key);
  int32_t lo = 0;
  int32_t hi = Count(node) - 1;
  // (useRef only where separators carry a RefNr: sepRef_.)
  if (integer && !(intKeyNulls_ && (k[0] & 1) != 0) && (!useRef || sepRef_))
    return SearchIntegerKey(node + SeparatorOffset(0), static_cast<uint32_t>(internalEntry_), lo, hi, k, refNr,
                            useRef ? keySlot_ : -1, found);
  found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    PrefetchProbes(node + SeparatorOffset((lo + mid) / 2), node + SeparatorOffset((mid + 1 + hi) / 2));
    int c = integer ? IntegerKeyCompare(k, node + SeparatorOffset(mid))
                    : Sign(engine.CompareKeys(key, node + SeparatorOffset(mid), fieldCount, partialLength));
    if (c == 0 && useRef) c = Compare64(refNr, SeparatorRefNr(node, mid));
    if (c < 0)
      hi = mid - 1;
    else if (c > 0)
      lo = mid + 1;
    else {
      found = true;
      return mid;
    }
  }
  return lo;
}

int32_t TzkStaticKeyBstarTreeIndexEngine::InsertSlotInLeaf(const uint8_t* leaf, const void* key, int64_t refNr,
                                                           bool& found) const {
  const int32_t last = Start(leaf) + Count(leaf) - 1;
  if (Count(leaf) > 0) {
    int c = Sign(KeyEngine().CompareKeys(key, leaf + LeafOffset(last), 0, 0));
    if (c == 0 && sepRef_) c = Compare64(refNr, LeafRefNr(leaf, last));
    if (c > 0) {
      found = false;
      return last + 1;
    }
  }
  return SearchLeaf(leaf, key, refNr, sepRef_, 0, 0, found);
}

int32_t TzkStaticKeyBstarTreeIndexEngine::InsertPositionInInternal(const uint8_t* node, const void* key,
                                                                   int64_t refNr, bool& found) const {
  const int32_t last = Count(node) - 1;
  if (last >= 0) {
    int c = Sign(KeyEngine().CompareKeys(key, node + SeparatorOffset(last), 0, 0));
    if (c == 0 && sepRef_) c = Compare64(refNr, SeparatorRefNr(node, last));
    if (c > 0) {
      found = false;
      return last + 1;
    }
  }
  return SearchInternal(node, key, refNr, sepRef_, 0, 0, found);
}

// ---- Node reads, checks, making and freeing ------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::RaiseCorrupt(int64_t block, std::string_view what) const {
  throw EzkStaticKeyBstarTreeIndexEngineException(
      zkErrFileCorrupt, zkFormat("%s %s [%s, block %d]", std::string(zkStdTextPlaceholder), std::string(what),
                                 BlockAccess().GetFileName(), block));
}

void TzkStaticKeyBstarTreeIndexEngine::CheckNode(const TzkOp& op, const uint8_t* node, int32_t block,
                                                 uint8_t kind) const {
  (void)op;
  const uint8_t k = Kind(node);
  if (k != zkNodeInternal && k != zkNodeLeaf) RaiseCorrupt(block, zkFormat("Unknown index node kind %d", k));
  if (kind != 0 && k != kind)
    RaiseCorrupt(block, k == zkNodeLeaf ? "A leaf where an internal node was expected"
                                        : "An internal node where a leaf was expected");
  const int32_t count = Count(node);
  if (k == zkNodeLeaf) {
    if (count < 1 || Start(node) + count > leafCapacity_)
      RaiseCorrupt(block, zkFormat("The leaf window %d + %d does not fit the leaf", Start(node), count));
  } else if (count < 1 || count > internalCapacity_) {
    RaiseCorrupt(block, zkFormat("The internal node holds %d separators", count));
  }
}

uint8_t* TzkStaticKeyBstarTreeIndexEngine::ReadNode(TzkOp& op, int32_t block, TzkBlockRelease& release,
                                                    bool forChange, uint8_t kind, bool* committed) {
  // Reads never open block 0: without an open file header the fetch checks
  // the number against the block layer's count.
  const bool fetchChecks = op.FileHeader == nullptr;
  if (fetchChecks ? block <= 0 : !op.IsBlock(block)) zkRaiseIndexBlockOutsideFile(BlockAccess(), block);
  // A change ends the lending (images already lent stay pinned until the
  // operation lets go of them).
  if (forChange) op.HoldNodes = false;
  uint8_t* node = op.HoldNodes ? op.FindHeldNode(block, committed) : nullptr;
  if (!node && !op.HoldNodes) {
    node = zkReadIndexBlockInFile(op.Transaction, BlockAccess(), GetID(), release, static_cast<uint32_t>(block),
                                  forChange, fetchChecks, committed);
  } else if (!node) {
    bool fetchedCommitted = false;
    node = zkReadIndexBlockInFile(op.Transaction, BlockAccess(), GetID(), release, static_cast<uint32_t>(block),
                                  forChange, fetchChecks, &fetchedCommitted);
    if (committed) *committed = fetchedCommitted;
    op.HoldNode(block, node, fetchedCommitted, release);
  }
  try {
    CheckNode(op, node, block, kind);
  } catch (...) {
    release.Release();
    throw;
  }
  return node;
}

uint8_t* TzkStaticKeyBstarTreeIndexEngine::ReadRoot(TzkOp& op, int32_t block, TzkBlockRelease& release,
                                                    bool forChange, bool* committed) {
  uint8_t* node = ReadNode(op, block, release, forChange, 0, committed);
  // A leaf at the root is the whole tree: the index has one node.
  if (Kind(node) == zkNodeLeaf && op.NodeCount() != 1) {
    release.Release();
    RaiseCorrupt(block, zkFormat("The root is a leaf but the index counts %d nodes", op.NodeCount()));
  }
  return node;
}

const uint8_t* TzkStaticKeyBstarTreeIndexEngine::StampedRoot(TzkOp& op, TzkStaticKeyBstarTreeIndexPath& path,
                                                             int32_t block, TzkBlockRelease& release) {
  TzkStaticKeyBstarTreeIndexPath::TzkHeldRoot& held = path.HeldRoot;
  // (A stamp is taken only with a transaction.)
  const TzkBaseTransaction& transaction = *op.Transaction;
  const void* view = transaction.View();
  const uint64_t epoch = transaction.SnapshotEpoch();
  if (held.Image) {
    // The generation (read after the unpark) says no commit has replaced
    // the committed image since it was fetched, so its bytes are the
    // block's still, and the view that fetched it sees it still; the
    // stamp names the block as the root. A failed file refuses every read,
    // the held root's too (as a fetch would).
    if (held.Block == block && held.Generation == op.RootGeneration &&
        (op.RootForAny || (view && held.View == view && held.Epoch == epoch)) &&
        !BlockAccess().File().HasFailed()) {
      // The checks a read makes of a node, on bytes that passed them.
      CheckNode(op, held.Image, block, 0);
      if (Kind(held.Image) == zkNodeLeaf && op.NodeCount() != 1)
        RaiseCorrupt(block, zkFormat("The root is a leaf but the index counts %d nodes", op.NodeCount()));
      return held.Image;
    }
    path.DropHeldRoot();
  }
  bool committed = false;
  const uint8_t* node = ReadRoot(op, block, release, false, &committed);
  // Only the committed image is kept (a commit that changes it raises the
  // generation, and replaces it, parked as the pin is between searches,
  // without keeping its bytes); a transaction's copy or a snapshot's kept
  // image is fetched again at the next search.
  if (committed && release.Holds()) {
    held.Release = std::move(release);
    held.Image = node;
    held.Block = block;
    held.View = view;
    held.Epoch = epoch;
    held.Generation = op.RootGeneration;
  }
  return node;
}

uint8_t* TzkStaticKeyBstarTreeIndexEngine::NewNode(TzkOp& op, uint8_t kind, TzkBlockRelease& release) {
  zkAssert(op.Transaction != nullptr, "Nodes are made only inside a transaction");
  uint8_t* node = op.File().AllocateBlock(*op.Transaction, GetID(), release);
  // Bytes 4..15 belong to the block layer; everything after is written.
  std::memset(node + 16, 0, static_cast<size_t>(usableSize_) - 16);
  std::memcpy(node, "ZKIH", 4);
  const uint64_t counter = (static_cast<uint64_t>(op.Transaction->Number()) & 0xFFFFu) << 32 | NodeSalt() << 48;
  zkStoreLE64(node + zkIdxChangeCounter, counter);
  SetPrev(node, -1);
  SetNext(node, -1);
  node[zkNodeKind] = kind;
  node[zkNodeIndexId] = static_cast<uint8_t>(GetIndexId());
  op.Header->SetNodeCount(op.Header->GetNodeCount() + 1);
  return node;
}

void TzkStaticKeyBstarTreeIndexEngine::FreeNode(TzkOp& op, uint8_t* node) {
  op.File().FreeBlock(*op.Transaction, node);
  op.Header->SetNodeCount(op.Header->GetNodeCount() - 1);
}

// ---- Paths -----------------------------------------------------------------------------------

TzkStaticKeyBstarTreeIndexPath& TzkStaticKeyBstarTreeIndexEngine::TreePath(TzkBaseIndexPath& path) const {
  zkAssert(path.IndexEngine() == this, "The path belongs to another index engine");
  return static_cast<TzkStaticKeyBstarTreeIndexPath&>(path);
}

void TzkStaticKeyBstarTreeIndexEngine::PlaceInLeaf(TzkStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf,
                                                   int32_t block) const {
  path.Leaf = block;
  path.ChangeCounter = Counter(leaf);
  path.TransactionNumber = Lsn(leaf);
}

void TzkStaticKeyBstarTreeIndexEngine::PlaceOnEntry(TzkStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf,
                                                    int32_t block, int32_t slot) const {
  PlaceInLeaf(path, leaf, block);
  path.EntryIndex = slot;
  path.SetRefNr(LeafRefNr(leaf, slot));
  std::memcpy(path.Key(), leaf + LeafOffset(slot), static_cast<size_t>(keyLength_));
  path.SetKeyValid(true);
  path.SetDeleted(false);
  path.SetPosition(zkPathOnRecord);
}

// ---- Search ------------------------------------------------------------------------------------

int32_t TzkStaticKeyBstarTreeIndexEngine::EdgeLeaf(TzkOp& op, bool last) {
  int32_t block = op.Root();
  if (block == -1) return -1;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    TzkBlockRelease release;
    const uint8_t* node = level == 0 ? ReadRoot(op, block, release, false) : ReadNode(op, block, release, false, 0);
    if (Kind(node) == zkNodeLeaf) return block;
    block = Child(node, last ? Count(node) : 0);
  }
}

bool TzkStaticKeyBstarTreeIndexEngine::SearchTree(TzkOp& op, const TzkBaseFilterEngine* keyFilter, uint8_t mode,
                                                  TzkStaticKeyBstarTreeIndexPath& path, int64_t refNr,
                                                  const void* key) {
  const int32_t f = op.Header->FieldCount();
  const int32_t p = op.Header->PartialLength();
  const bool useRef = sepRef_ && refNr != 0 && f == 0 && p == 0;
  path.Reset();
  int32_t block = op.Root();
  if (block == -1) return false;
  TzkBlockRelease release;
  const uint8_t* node = nullptr;
  bool found = false;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    if (level != 0)
      node = ReadNode(op, block, release, false, 0);
    else if (op.HoldRoot)
      node = StampedRoot(op, path, block, release);
    else
      node = ReadRoot(op, block, release, false);
    if (Kind(node) == zkNodeLeaf) break;
    const int32_t position = SearchInternal(node, key, refNr, useRef, f, p, found);
    block = Child(node, position);
    release.Release();
  }
  PlaceInLeaf(path, node, block);
  path.SetPosition(zkPathOnRecord);
  const int32_t slot = SearchLeaf(node, key, refNr, useRef, f, p, found);
  path.EntryIndex = slot;
  const TzkBaseKeyEngine& engine = KeyEngine();
  if (found) {
    path.SetRefNr(LeafRefNr(node, slot));
    std::memcpy(path.Key(), node + LeafOffset(slot), static_cast<size_t>(keyLength_));
    path.SetKeyValid(true);
    const bool hitModes = mode == zkFindHitEqual || mode == zkFindHitOrAbove || mode == zkFindHitOrBelow;
    // Equal entries to pass over exist only where duplicates may: not for
    // a whole key without NULL in an index whose duplicates need a NULL.
    const bool scan = !hitModes && (mode == zkFindFirstAbove || mode == zkFindLastBelow ||
                                    (AllowsDuplicates() && !useRef && !SoleEqualEntry(key, f, p)) || f != 0 ||
                                    p != 0);
    if (!scan) release.Release();
    if (scan) {
      // Onto the entry before the first equal one (backward) or after the
      // last (forward), or BOF/EOF. When that entry lies in the leaf the
      // search found an equal one in (the equal entries do not reach the
      // leaf's edge on that side), the leaf's own binary search finds it;
      // otherwise a second descent to that bound, then one step. Entries
      // are in order along the leaf chain, so the entry next to the bound
      // in this leaf is the one the descent and the step reach.
      const bool backward = mode == zkFindFirstEqual || mode == zkFindFirstNotBelow || mode == zkFindLastBelow;
      if (!BesideBoundInLeaf(node, block, slot, key, f, p, backward, path)) {
        release.Release();
        DescendToBound(op, key, f, p, !backward, path);
        if (backward)
          StepPrior(op, nullptr, path);
        else
          StepNext(op, nullptr, path);
      }
      release.Release();
      if (mode == zkFindFirstEqual || mode == zkFindFirstNotBelow)
        StepNext(op, keyFilter, path);
      else if (mode == zkFindLastEqual || mode == zkFindLastNotAbove)
        StepPrior(op, keyFilter, path);
    }
    // A filtered exact search answers only with an equal entry that passes
    // the filter; otherwise the path is left on a crack.
    if (keyFilter && (mode == zkFindFirstEqual || mode == zkFindLastEqual)) {
      if (path.IsOnRecord() && engine.CompareKeys(key, path.Key(), f, p) == 0 && keyFilter->Match(path.Key()))
        return true;
      if (path.IsEOF())
        StepPrior(op, nullptr, path);
      else if (path.IsBOF())
        StepNext(op, nullptr, path);
      if (path.IsOnRecord()) {
        const int c = Sign(engine.CompareKeys(key, path.Key(), f, p));
        if (c < 0)
          path.SetToCrackBefore();
        else if (c > 0)
          path.SetToCrackAfter();
        else if (mode == zkFindFirstEqual)
          path.SetToCrackAfter();  // past the equal entries the filter refused
        else
          path.SetToCrackBefore();
      }
      return false;
    }
    return true;
  }
  const int32_t start = Start(node);
  const int32_t last = start + Count(node) - 1;
  if (slot <= last) {
    path.SetPosition(zkPathCrackBefore);
  } else {
    path.SetPosition(zkPathCrackAfter);
    path.EntryIndex = last;
  }
  path.SetRefNr(LeafRefNr(node, path.EntryIndex));
  std::memcpy(path.Key(), node + LeafOffset(path.EntryIndex), static_cast<size_t>(keyLength_));
  path.SetKeyValid(true);
  release.Release();
  switch (mode) {
    case zkFindFirstNotBelow:
    case zkFindFirstAbove:
    case zkFindHitOrAbove:
    case zkFindAfterEqualOrAbove:
      StepNext(op, keyFilter, path);
      break;
    case zkFindLastNotAbove:
    case zkFindLastBelow:
    case zkFindHitOrBelow:
    case zkFindAfterEqualOrBelow:
      StepPrior(op, keyFilter, path);
      break;
    default:
      break;
  }
  return !path.IsOnCrack();
}

bool TzkStaticKeyBstarTreeIndexEngine::BesideBoundInLeaf(const uint8_t* leaf, int32_t block, int32_t slot,
                                                          const void* key, int32_t fieldCount, int32_t partialLength,
                                                          bool backward, TzkStaticKeyBstarTreeIndexPath& path) const {
  // `slot` holds an entry equal to the key (over fieldCount/partialLength).
  // Backward: the first entry of the leaf not below the key, between the
  // leaf's start and the slot; the entry before it is the one wanted.
  // Forward: the first entry above the key after the slot, itself wanted.
  const TzkBaseKeyEngine& engine = KeyEngine();
  const int32_t start = Start(leaf);
  int32_t lo = backward ? start : slot + 1;
  int32_t hi = backward ? slot : start + Count(leaf);
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    const int c = engine.CompareKeys(key, leaf + LeafOffset(mid), fieldCount, partialLength);
    if (backward ? c > 0 : c >= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  const int32_t entry = backward ? lo - 1 : lo;
  if (entry < start || entry >= start + Count(leaf)) return false;
  PlaceOnEntry(path, leaf, block, entry);
  return true;
}

void TzkStaticKeyBstarTreeIndexEngine::DescendToBound(TzkOp& op, const void* key, int32_t fieldCount,
                                                      int32_t partialLength, bool above,
                                                      TzkStaticKeyBstarTreeIndexPath& path) {
  // Child i holds the keys from separator i - 1 to separator i (equal ones
  // may sit on both sides): the first separator not below (above) the key
  // leads to the leaf where the first entry not below (above) it is, or
  // to the leaf just before it.
  const TzkBaseKeyEngine& engine = KeyEngine();
  const auto goesRight = [&](const uint8_t* entry) {
    const int c = engine.CompareKeys(key, entry, fieldCount, partialLength);
    return above ? c >= 0 : c > 0;
  };
  int32_t block = op.Root();
  TzkBlockRelease release;
  const uint8_t* node = nullptr;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    node = level == 0 ? ReadRoot(op, block, release, false) : ReadNode(op, block, release, false, 0);
    if (Kind(node) == zkNodeLeaf) break;
    int32_t lo = 0;
    int32_t hi = Count(node);
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (goesRight(node + SeparatorOffset(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    block = Child(node, lo);
    release.Release();
  }
  int32_t lo = Start(node);
  int32_t hi = lo + Count(node);
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (goesRight(node + LeafOffset(mid)))
      lo = mid + 1;
    else
      hi = mid;
  }
  path.Reset();
  PlaceInLeaf(path, node, block);
  path.EntryIndex = lo;
  path.SetPosition(zkPathCrackBefore);
}

// ---- Steps ---------------------------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::StepNext(TzkOp& op, const TzkBaseFilterEngine* keyFilter,
                                                TzkStaticKeyBstarTreeIndexPath& path, TzkStepLeaf* from) {
  TzkBlockRelease release;
  const uint8_t* leaf = nullptr;
  int32_t block = 0;
  bool committed = false;
  switch (path.Position()) {
    case zkPathEOF:
      return false;
    case zkPathBOF:
      block = EdgeLeaf(op, false);
      if (block == -1) return false;
      leaf = ReadNode(op, block, release, false, zkNodeLeaf, &committed);
      path.Leaf = block;
      path.EntryIndex = Start(leaf);
      path.SetPosition(zkPathCrackBefore);
      break;
    case zkPathCrackBefore:
    case zkPathCrackAfter:
    case zkPathOnRecord:
      block = path.Leaf;
      if (from && from->Leaf && from->Pinned && from->Pinned->Holds()) {
        release = std::move(*from->Pinned);
        leaf = from->Leaf;
        committed = from->Committed;
      } else {
        leaf = ReadNode(op, block, release, false, zkNodeLeaf, &committed);
      }
      break;
    default:
      zkAssert(false, "StepNext needs a positioned path");
  }
  for (;;) {
    const int32_t start = Start(leaf);
    const int32_t last = start + Count(leaf) - 1;
    int32_t index = path.EntryIndex;
    if (path.Position() == zkPathCrackBefore && index <= last) {
      index = std::max(index, start);
    } else {
      index = std::max(index + 1, start);
      if (index > last) {
        const int32_t next = Next(leaf);
        if (next == -1) {
          path.SetToEOF();
          return false;
        }
        release.Release();
        op.LeafStep(next);
        zkCheckTimeout();
        leaf = ReadNode(op, next, release, false, zkNodeLeaf, &committed);
        if (Prev(leaf) != block) RaiseCorrupt(next, "The leaf's previous link does not name the leaf before it");
        block = next;
        index = Start(leaf);
      }
    }
    PlaceOnEntry(path, leaf, block, index);
    if (!keyFilter || keyFilter->Match(path.Key())) {
      if (from && from->Keep) KeepLeaf(path, op, *from, release, leaf, block, committed);
      return true;
    }
  }
}

bool TzkStaticKeyBstarTreeIndexEngine::StepPrior(TzkOp& op, const TzkBaseFilterEngine* keyFilter,
                                                 TzkStaticKeyBstarTreeIndexPath& path, TzkStepLeaf* from) {
  TzkBlockRelease release;
  const uint8_t* leaf = nullptr;
  int32_t block = 0;
  bool committed = false;
  switch (path.Position()) {
    case zkPathBOF:
      return false;
    case zkPathEOF:
      block = EdgeLeaf(op, true);
      if (block == -1) return false;
      leaf = ReadNode(op, block, release, false, zkNodeLeaf, &committed);
      path.Leaf = block;
      path.EntryIndex = Start(leaf) + Count(leaf) - 1;
      path.SetPosition(zkPathCrackAfter);
      break;
    case zkPathCrackBefore:
    case zkPathCrackAfter:
    case zkPathOnRecord:
      block = path.Leaf;
      if (from && from->Leaf && from->Pinned && from->Pinned->Holds()) {
        release = std::move(*from->Pinned);
        leaf = from->Leaf;
        committed = from->Committed;
      } else {
        leaf = ReadNode(op, block, release, false, zkNodeLeaf, &committed);
      }
      break;
    default:
      zkAssert(false, "StepPrior needs a positioned path");
  }
  for (;;) {
    const int32_t start = Start(leaf);
    const int32_t last = start + Count(leaf) - 1;
    int32_t index = path.EntryIndex;
    if (path.Position() == zkPathCrackAfter && index >= start) {
      index = std::min(index, last);
    } else {
      index = std::min(index - 1, last);
      if (index < start) {
        const int32_t prev = Prev(leaf);
        if (prev == -1) {
          path.SetToBOF();
          return false;
        }
        release.Release();
        op.LeafStep(prev);
        zkCheckTimeout();
        leaf = ReadNode(op, prev, release, false, zkNodeLeaf, &committed);
        if (Next(leaf) != block) RaiseCorrupt(prev, "The leaf's next link does not name the leaf after it");
        block = prev;
        index = Start(leaf) + Count(leaf) - 1;
      }
    }
    PlaceOnEntry(path, leaf, block, index);
    if (!keyFilter || keyFilter->Match(path.Key())) {
      if (from && from->Keep) KeepLeaf(path, op, *from, release, leaf, block, committed);
      return true;
    }
  }
}

const uint8_t* TzkStaticKeyBstarTreeIndexEngine::TakeHeldLeaf(TzkStaticKeyBstarTreeIndexPath& path,
                                                              const TzkBaseTransaction* transaction,
                                                              uint64_t generation, TzkBlockRelease& pinned) const {
  if (!path.HoldsLeaf()) return nullptr;
  const TzkStaticKeyBstarTreeIndexPath::TzkHeldLeaf& held = path.Held;
  const uint8_t position = path.Position();
  // The generation says the image is still the transaction's view with
  // the same bytes; the stamp says the path was placed from these bytes. A
  // failed file refuses every read, the held leaf's too (as a fetch would).
  const bool usable = !held.Parked && !BlockAccess().File().HasFailed() && held.Block == path.Leaf &&
                      held.Transaction == transaction &&
                      held.TransactionNumber == (transaction ? transaction->Number() : 0) &&
                      held.Generation == generation && position >= zkPathCrackBefore &&
                      position <= zkPathOnRecord && path.KeyValid() && Counter(held.Image) == path.ChangeCounter &&
                      Lsn(held.Image) == path.TransactionNumber;
  if (!usable) {
    path.DropHeld();
    return nullptr;
  }
  const uint8_t* leaf = held.Image;
  pinned = std::move(path.Held.Release);
  path.DropHeld();
  return leaf;
}

void TzkStaticKeyBstarTreeIndexEngine::KeepLeaf(TzkStaticKeyBstarTreeIndexPath& path, const TzkOp& op,
                                                const TzkStepLeaf& from, TzkBlockRelease& release,
                                                const uint8_t* leaf, int32_t block, bool committed) const {
  // Only the committed image is kept (a commit that changes it raises the
  // generation, and replaces it, parked as the pin is, without keeping its
  // bytes); a transaction's copy or a snapshot's image is fetched again at
  // the next step.
  path.DropHeld();
  if (!committed || !release.Holds()) return;
  TzkStaticKeyBstarTreeIndexPath::TzkHeldLeaf& held = path.Held;
  held.Release = std::move(release);
  held.Image = leaf;
  held.Block = block;
  held.Park();
  held.Transaction = op.Transaction;
  held.TransactionNumber = op.Transaction ? op.Transaction->Number() : 0;
  held.Generation = from.Generation;
}

// ---- Refresh -------------------------------------------------------------------------------------

const uint8_t* TzkStaticKeyBstarTreeIndexEngine::Refresh(TzkOp& op, TzkStaticKeyBstarTreeIndexPath& path,
                                                         TzkBlockRelease* keep, bool* committed) {
  const uint8_t position = path.Position();
  if (position < zkPathCrackBefore || position > zkPathOnRecord) return nullptr;
  TzkBaseRecordEngine* records = IndicesEngine().GetRecordEngine();
  if (!path.KeyValid() && records) {
    TzkKeyRebuild rebuild{&KeyEngine(), path.Key(), path.RefNr()};
    records->ReadFiltered(op.Transaction, nullptr, nullptr, &rebuild, &RebuildKeyCallback, nullptr, path.RefNr());
    // A record without a key in this index (1) keeps the path on its
    // reference: there is no entry to find it by.
    if (rebuild.Code == 1) return nullptr;
    if (rebuild.Code != 0) throw EzkStaticKeyBstarTreeIndexEngineException(rebuild.Code);
    path.SetKeyValid(rebuild.Built);
  }
  // The leaf is only a hint: it may have been freed, reused by another
  // owner or changed by other cursors.
  // Without an open file header the fetch checks the number itself.
  TzkBlockRelease release;
  int32_t owner = 0;
  const uint8_t* leaf = nullptr;
  if (!op.FileHeader)
    leaf = path.Leaf > 0 ? BlockAccess().GetValidBlock(op.Transaction, static_cast<uint32_t>(path.Leaf), release,
                                                       false, 0, &owner, committed)
                         : nullptr;
  else if (op.IsBlock(path.Leaf)) {
    leaf = BlockAccess().GetBlock(op.Transaction, static_cast<uint32_t>(path.Leaf), release, false, 0, committed);
    if (TzkBaseFileHeaderAccessFactory* factory = BlockAccess().File().HeaderFactory())
      owner = factory->GetOwnerID(leaf);
  }
  if (leaf) {
    TzkBaseFileHeaderAccessFactory* factory = BlockAccess().File().HeaderFactory();
    const bool ownLeaf = std::memcmp(leaf, "ZKIH", 4) == 0 && OwnNumber(leaf) == path.Leaf &&
                         Kind(leaf) == zkNodeLeaf && (!factory || factory->BlockOverhead() == 0 || owner == GetID()) &&
                         Count(leaf) >= 1 && Start(leaf) + Count(leaf) <= leafCapacity_;
    if (ownLeaf) {
      const uint64_t counter = Counter(leaf);
      const int64_t lsn = Lsn(leaf);
      if (counter == path.ChangeCounter && lsn == path.TransactionNumber) {
        if (!keep) return nullptr;
        *keep = std::move(release);
        return leaf;
      }
      if (path.KeyValid() && (counter >> 32) == (path.ChangeCounter >> 32) &&
          static_cast<uint32_t>(counter) > static_cast<uint32_t>(path.ChangeCounter)) {
        bool found = false;
        const int32_t slot = SearchLeaf(leaf, path.Key(), path.RefNr(), sepRef_, 0, 0, found);
        const int32_t start = Start(leaf);
        const int32_t count = Count(leaf);
        if (found || (start < slot && slot < start + count - 1)) {
          PlaceInLeaf(path, leaf, path.Leaf);
          path.EntryIndex = slot;
          if (found) {
            path.SetRefNr(LeafRefNr(leaf, slot));
            std::memcpy(path.Key(), leaf + LeafOffset(slot), static_cast<size_t>(keyLength_));
          } else {
            path.SetDeleted(true);
            if (position == zkPathCrackAfter) path.EntryIndex = slot - 1;
            if (position == zkPathOnRecord) path.SetPosition(zkPathCrackBefore);
          }
          return nullptr;
        }
      }
    }
  }
  release.Release();
  if (op.Root() == -1) {
    path.SetToBOF();
    return nullptr;
  }
  if (!path.KeyValid()) {
    path.Reset();
    return nullptr;
  }
  const bool keptDeleted = path.IsDeleted();
  const int64_t keptRefNr = path.RefNr();
  TzkKeyBuffer keptKey(KeyEngine());
  KeyEngine().CopyKey(path.Key(), keptKey.Get());
  const int32_t f = op.Header->FieldCount();
  const int32_t p = op.Header->PartialLength();
  op.Header->SetSearchLimits(0, 0);
  bool found = false;
  try {
    found = SearchTree(op, nullptr, zkFindFirstEqual, path, keptRefNr, keptKey.Get());
  } catch (...) {
    op.Header->SetSearchLimits(f, p);
    throw;
  }
  op.Header->SetSearchLimits(f, p);
  bool deleted = keptDeleted;
  if (found) {
    path.SetPosition(position);
  } else {
    if (position == zkPathCrackBefore && path.Position() == zkPathCrackAfter) {
      StepNext(op, nullptr, path);
      if (path.IsOnRecord()) path.SetPosition(zkPathCrackBefore);
    } else if (position == zkPathCrackAfter && path.Position() == zkPathCrackBefore) {
      StepPrior(op, nullptr, path);
      if (path.IsOnRecord()) path.SetPosition(zkPathCrackAfter);
    }
    deleted = true;
  }
  path.SetDeleted(deleted);
  if (deleted) {
    path.SetRefNr(keptRefNr);
    KeyEngine().CopyKey(keptKey.Get(), path.Key());
    path.SetKeyValid(true);
  }
  return nullptr;
}

void TzkStaticKeyBstarTreeIndexEngine::RefreshPath(TzkBaseTransaction* transaction, TzkBaseIndexPath& path) {
  TzkStaticKeyBstarTreeIndexPath& p = TreePath(path);
  if (p.Position() < zkPathCrackBefore || p.Position() > zkPathOnRecord) return;
  TzkOp op(*this, transaction, false);
  Refresh(op, p);
}

// ---- Find, next, prior, count --------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::FindKey(TzkBaseTransaction* transaction, const void* key,
                                               const TzkBaseFilterEngine* keyFilter, uint8_t mode,
                                               TzkBaseIndexPath& path, int64_t refNr, int32_t fieldCount,
                                               int32_t partialLength) {
  zkAssert(mode < zkFindModeCount, "Unknown search mode");
  TzkStaticKeyBstarTreeIndexPath& p = TreePath(path);
  keyFilter = ActiveFilter(keyFilter);
  TzkOp op(*this, transaction, false, fieldCount, partialLength);
  // An exact search that cannot meet equals (a hit mode, or the first or
  // last equal entry of a unique index over the whole key, unfiltered)
  // reads each node once: holding would only cost.
  const bool hitMode = mode == zkFindHitEqual || mode == zkFindHitOrAbove || mode == zkFindHitOrBelow;
  const bool uniqueExact = (mode == zkFindFirstEqual || mode == zkFindLastEqual) &&
                           SoleEqualEntry(key, fieldCount, partialLength) && !keyFilter;
  if (!hitMode && !uniqueExact) op.StartHolding();
  // Root stamps serve and are kept by transactions that have not changed
  // the file only (a writer's lookups meet its own copies, and its changes
  // move the view anyway).
  TzkBaseFile& file = BlockAccess().File();
  // The held root is unparked before the generation is read, and parked
  // again however the search ends (TzkBlockRelease::Park): a commit then
  // either counts its pin as a reader's or raises the generation first.
  p.HeldRoot.Unpark();
  struct TzkParkRoot {
    TzkStaticKeyBstarTreeIndexPath::TzkHeldRoot& held;
    ~TzkParkRoot() { held.Park(); }
  } parkRoot{p.HeldRoot};
  if (!transaction || transaction->HasChangedFile(file)) {
    p.DropHeldRoot();
    return SearchFromRoot(op, keyFilter, mode, p, refNr, key);
  }
  const uint64_t generation = file.ViewGeneration();
  const uint64_t epoch = file.BufferManager() ? file.BufferManager()->SnapshotEpoch() : 0;
  if (TakeRootStamp(*transaction, generation, op)) {
    // A search that reads each node once may take its root from the path
    // (and leave it there); a holding one lends its nodes to the op.
    op.HoldRoot = !op.HoldNodes;
    op.RootGeneration = generation;
    try {
      const bool answer = SearchFromRoot(op, keyFilter, mode, p, refNr, key);
      if (file.ViewGeneration() == generation) return answer;
    } catch (...) {
      // A search from a root the view no longer has may meet blocks that
      // are no nodes of it: only a failure under an unchanged view counts.
      if (file.ViewGeneration() == generation) throw;
    }
    // The view moved during the search: again through the header.
    op.KnownRoot = false;
    op.HoldRoot = false;
    const bool holding = op.HoldNodes;
    op.DropHeldNodes();
    if (holding) op.StartHolding();
    return SearchFromRoot(op, keyFilter, mode, p, refNr, key);
  }
  const bool answer = SearchFromRoot(op, keyFilter, mode, p, refNr, key);
  KeepRootStamp(generation, epoch, op);
  return answer;
}

bool TzkStaticKeyBstarTreeIndexEngine::TakeRootStamp(const TzkBaseTransaction& transaction, uint64_t generation,
                                                     TzkOp& op) const {
  // Acquire reads throughout: a field written by a later keeper brings
  // that keeper's odd sequence along, so the second reading differs.
  const uint32_t seq = stampSeq_.load(std::memory_order_acquire);
  if (seq == 0 || (seq & 1) != 0) return false;
  const uint64_t stampGeneration = stampGeneration_.load(std::memory_order_acquire);
  const uint64_t epoch = stampEpoch_.load(std::memory_order_acquire);
  const uint64_t keeper = stampKeeper_.load(std::memory_order_acquire);
  const int32_t root = stampRoot_.load(std::memory_order_acquire);
  const int32_t nodeCount = stampNodeCount_.load(std::memory_order_acquire);
  if (stampSeq_.load(std::memory_order_acquire) != seq) return false;
  if (stampGeneration != generation) return false;
  if (transaction.IsSnapshot() && transaction.SnapshotEpoch() <= epoch && transaction.SnapshotEpoch() != keeper)
    return false;
  stampTakes_.fetch_add(1, std::memory_order_relaxed);
  // A transaction that has not changed the file sees the committed image
  // of every block of it unless it is a snapshot that a commit since its
  // start left images of its own: not one begun after this stamp was kept
  // (the generation has not moved since its reading before the keeper's
  // search).
  op.RootForAny = !transaction.IsSnapshot() || transaction.SnapshotEpoch() > epoch;
  op.KnownRoot = true;
  op.StampRoot = root;
  op.StampNodeCount = nodeCount;
  return true;
}

void TzkStaticKeyBstarTreeIndexEngine::KeepRootStamp(uint64_t generation, uint64_t epoch, TzkOp& op) {
  // Only a header the search read from the committed image (its entries
  // stay in the access, read already: no fetch here).
  if (op.KnownRoot || !op.Header || !op.Header->ReadFromCommittedImage()) return;
  const int32_t root = op.Header->GetRoot();
  const int32_t nodeCount = op.Header->GetNodeCount();
  const uint64_t keeper = op.Transaction && op.Transaction->IsSnapshot() ? op.Transaction->SnapshotEpoch() : 0;
  std::lock_guard<std::mutex> guard(stampMutex_);
  uint32_t seq = stampSeq_.load(std::memory_order_relaxed);
  stampSeq_.store(seq + 1, std::memory_order_relaxed);
  // Release writes: each carries the odd sequence before it to a reader.
  stampRoot_.store(root, std::memory_order_release);
  stampNodeCount_.store(nodeCount, std::memory_order_release);
  stampGeneration_.store(generation, std::memory_order_release);
  stampEpoch_.store(epoch, std::memory_order_release);
  stampKeeper_.store(keeper, std::memory_order_release);
  seq += 2;
  if (seq == 0) seq = 2;  // 0 tells "no stamp"
  stampSeq_.store(seq, std::memory_order_release);
}

uint64_t TzkStaticKeyBstarTreeIndexEngine::RootStampTakes() const {
  return stampTakes_.load(std::memory_order_relaxed);
}

bool TzkStaticKeyBstarTreeIndexEngine::SearchFromRoot(TzkOp& op, const TzkBaseFilterEngine* keyFilter, uint8_t mode,
                                                      TzkStaticKeyBstarTreeIndexPath& p, int64_t refNr,
                                                      const void* key) {
  if (op.Root() == -1) {
    switch (mode) {
      case zkFindFirstNotBelow:
      case zkFindFirstAbove:
      case zkFindHitOrAbove:
      case zkFindAfterEqualOrAbove:
        p.SetToEOF();
        return true;
      case zkFindLastNotAbove:
      case zkFindLastBelow:
      case zkFindHitOrBelow:
      case zkFindAfterEqualOrBelow:
        p.SetToBOF();
        return true;
      default:
        return false;
    }
  }
  return SearchTree(op, keyFilter, mode, p, refNr, key);
}

bool TzkStaticKeyBstarTreeIndexEngine::NextKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                                               const TzkBaseFilterEngine* keyFilter) {
  return Step(transaction, TreePath(path), keyFilter, false);
}

bool TzkStaticKeyBstarTreeIndexEngine::PriorKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                                                const TzkBaseFilterEngine* keyFilter) {
  return Step(transaction, TreePath(path), keyFilter, true);
}

bool TzkStaticKeyBstarTreeIndexEngine::Step(TzkBaseTransaction* transaction, TzkStaticKeyBstarTreeIndexPath& p,
                                            const TzkBaseFilterEngine* keyFilter, bool backward) {
  if (backward ? p.IsBOF() : p.IsEOF()) {
    p.DropHeld();
    return false;
  }
  keyFilter = ActiveFilter(keyFilter);
  TzkOp op(*this, transaction, false);
  // The leaf the step starts from: the one the path holds when it is still
  // the transaction's view, else the path's leaf when a refresh finds it
  // unchanged (pinned from the check to the step). The generation is read
  // before any fetch, so a change after it is seen at the next step.
  TzkBlockRelease pinned;
  TzkStepLeaf from;
  from.Pinned = &pinned;
  from.Keep = true;
  p.Held.Unpark();  // before the generation is read (TzkBlockRelease::Park)
  from.Generation = BlockAccess().File().ViewGeneration();
  if (p.Position() == zkPathNone) {
    p.DropHeld();
    if (backward)
      p.SetToEOF();
    else
      p.SetToBOF();
  } else if ((from.Leaf = TakeHeldLeaf(p, transaction, from.Generation, pinned))) {
    from.Committed = true;
  } else {
    from.Leaf = Refresh(op, p, &pinned, &from.Committed);
  }
  if (!(backward ? StepPrior(op, keyFilter, p, &from) : StepNext(op, keyFilter, p, &from))) {
    p.DropHeld();
    if (backward)
      p.SetToBOF();
    else
      p.SetToEOF();
    return false;
  }
  return true;
}

void TzkStaticKeyBstarTreeIndexEngine::GetKeyCount(TzkBaseTransaction* transaction, int64_t& count) {
  TzkOp op(*this, transaction, false);
  count = op.Header->GetKeyCount();
}

// ---- Insert hold ---------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::TzkInsertHold::LetGo() noexcept {
  ReleaseLeaf();
  // The access goes back as the engine's spare (cleared: nothing pinned).
  if (header_) engine_->ReturnHeaderAccess(std::move(header_));
}

bool TzkStaticKeyBstarTreeIndexEngine::TzkInsertHold::Rearm(TzkBaseTransaction& transaction) noexcept {
  try {
    if (!header_ || !header_->Rearm(transaction)) return false;
    // The leaf is taken for writing by the insert that writes it, for the
    // bytes that insert writes (InsertHeld).
    leafStale_ = leaf_ != nullptr;
    return true;
  } catch (...) {
    return false;
  }
}

void TzkStaticKeyBstarTreeIndexEngine::DropHeldLeaf() noexcept {
  hold_.Lock();
  hold_.ReleaseLeaf();
  hold_.Unlock();
}

int32_t TzkStaticKeyBstarTreeIndexEngine::HeldLeafSlot(const uint8_t* leaf, const void* key, int64_t refNr,
                                                       bool& found) const {
  const int32_t start = Start(leaf);
  const int32_t count = Count(leaf);
  found = false;
  if (count < 1) return -1;
  auto compare = [&](int32_t slot) {
    const uint8_t* entry = leaf + LeafOffset(slot);
    return sepRef_ ? CompareKeyRef(key, refNr, entry, LeafRefNr(leaf, slot))
                   : Sign(KeyEngine().CompareKeys(key, entry, 0, 0));
  };
  // The last entry first: a key above it (an ascending run, an append to
  // the last leaf) is placed by this one compare.
  const int32_t last = start + count - 1;
  const int atLast = compare(last);
  if (atLast > 0) return Next(leaf) == -1 ? last + 1 : -1;
  if (Prev(leaf) != -1 && compare(start) < 0) return -1;
  if (atLast == 0) {
    found = true;
    return last;
  }
  return SearchLeaf(leaf, key, refNr, sepRef_, 0, 0, found);
}

bool TzkStaticKeyBstarTreeIndexEngine::ArmHeldLeaf(TzkInsertHold& hold, TzkBaseTransaction& transaction,
                                                   const uint8_t* leaf, int32_t slot) {
  struct TzkFind {
    const TzkStaticKeyBstarTreeIndexEngine* Engine;
    const uint8_t* Leaf;
    int32_t Slot;
  } find{this, leaf, slot};
  bool whole = true;
  uint8_t* image = BlockAccess().ModifyCachedRanges(
      static_cast<uint32_t>(hold.leafBlock_), transaction,
      [](const uint8_t* current, TzkByteRange* out, uint32_t room, void* context) -> uint32_t {
        const auto& f = *static_cast<const TzkFind*>(context);
        return current == f.Leaf ? f.Engine->LeafInsertRanges(current, f.Slot, out, room) : 0;
      },
      &find, whole, &hold.leafPin_);
  if (image != leaf) {
    // Taken whole (or not cached): the insert descends and holds the leaf
    // it reaches.
    hold.ReleaseLeaf();
    return false;
  }
  hold.leafStale_ = !whole;
  return true;
}

bool TzkStaticKeyBstarTreeIndexEngine::InsertHeld(TzkInsertGuard& guard, TzkBaseTransaction& transaction,
                                                  const void* key, TzkStaticKeyBstarTreeIndexPath* path,
                                                  int64_t refNr) {
  TzkInsertHold& hold = guard.Hold();
  const bool open = guard.Registered();
  TzkOp op(*this, &transaction, guard.Header());
  // The header counts every insert as an access opened for it would.
  if (open) op.Header->CountChange();
  if (op.Root() == -1) {
    // The first key makes the root leaf; the next insert descends to it.
    hold.ReleaseLeaf();
    return InsertFirst(op, key, path, refNr);
  }
  bool found = false;
  if (uint8_t* leaf = hold.leaf_; leaf && Count(leaf) < leafCapacity_) {
    if (const int32_t slot = HeldLeafSlot(leaf, key, refNr, found); slot >= 0) {
      if (path) path->Reset();
      if (IsDuplicate(op, leaf, slot, found, key, refNr)) return false;
      // A leaf carried from an earlier level is taken for writing here,
      // keeping only the bytes this insert writes as the level's before
      // image; one no longer cached, or whose image is not the one searched,
      // is let go and the insert descends.
      if (!hold.leafStale_ || ArmHeldLeaf(hold, transaction, leaf, slot)) {
        zkStoreLE64(leaf + zkIdxChangeCounter, Counter(leaf) + 1);
        InsertIntoLeaf(op, leaf, hold.leafBlock_, key, path, slot, refNr);
        op.Header->SetKeyCount(op.Header->GetKeyCount() + 1);
        return true;
      }
    }
  }
  hold.ReleaseLeaf();
  TzkReleaseList releases;
  op.Releases = &releases;
  TzkInsertedLeaf inserted;
  const bool done = InsertEntry(op, path, refNr, key, &inserted);
  releases.ReleaseAll();
  if (!done) return false;
  op.Header->SetKeyCount(op.Header->GetKeyCount() + 1);
  hold.leafPin_ = std::move(inserted.Pin);
  hold.leaf_ = inserted.Image;
  hold.leafBlock_ = inserted.Block;
  hold.leafStale_ = false;
  return true;
}

// ---- Insertion -----------------------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::InsertKey(TzkBaseTransaction& transaction, const void* key,
                                                 TzkBaseIndexPath* path, int64_t refNr) {
  TzkStaticKeyBstarTreeIndexPath* p = OwnsPath(path) ? &TreePath(*path) : nullptr;
  {
    TzkInsertGuard hold(*this, transaction);
    if (hold && hold.Keeps(true)) {
      try {
        return InsertHeld(hold, transaction, key, p, refNr);
      } catch (...) {
        hold.Drop();
        throw;
      }
    }
  }
  TzkOp op(*this, &transaction, true);
  TzkReleaseList releases;
  op.Releases = &releases;
  if (op.Root() == -1) return InsertFirst(op, key, p, refNr);
  const bool inserted = InsertEntry(op, p, refNr, key);
  releases.ReleaseAll();
  if (inserted) op.Header->SetKeyCount(op.Header->GetKeyCount() + 1);
  return inserted;
}

bool TzkStaticKeyBstarTreeIndexEngine::InsertFirst(TzkOp& op, const void* key, TzkStaticKeyBstarTreeIndexPath* path,
                                                   int64_t refNr) {
  TzkBlockRelease release;
  uint8_t* leaf = NewNode(op, zkNodeLeaf, release);
  const int32_t block = OwnNumber(leaf);
  const int32_t slot = leafCapacity_ / 2;
  SetStart(leaf, slot);
  SetCount(leaf, 0);
  std::memcpy(leaf + LeafOffset(slot), key, static_cast<size_t>(keyLength_));
  if (!KeyIsReference()) zkStoreLEInt64(leaf + LeafOffset(slot) + keySlot_, refNr);
  SetCount(leaf, 1);
  op.Header->SetRoot(block);
  op.Header->SetKeyCount(1);
  if (path) {
    path->Reset();
    PlaceOnEntry(*path, leaf, block, slot);
  }
  return true;
}

void TzkStaticKeyBstarTreeIndexEngine::WriteSeparatorFromLeaf(uint8_t* target, const uint8_t* leaf,
                                                              int32_t slot) const {
  std::memcpy(target, leaf + LeafOffset(slot), static_cast<size_t>(keySlot_));
  if (sepRef_) zkStoreLEInt64(target + keySlot_, LeafRefNr(leaf, slot));
}

bool TzkStaticKeyBstarTreeIndexEngine::IsDuplicate(TzkOp& op, const uint8_t* leaf, int32_t slot, bool found,
                                                   const void* key, int64_t refNr) {
  (void)refNr;
  // Unique index or reference key: the search went by key alone.
  if (!sepRef_) return found;
  // The same key with the same RefNr.
  if (found) return true;
  if (!DuplicatesOnlyWithNull() || KeyEngine().KeyHasNull(key)) return false;
  // A key without NULL is unique: an equal key can only be the entry just
  // before or just after the insertion slot, which may lie in the
  // neighbouring leaf when the slot is at the window's edge.
  const TzkBaseKeyEngine& engine = KeyEngine();
  const int32_t start = Start(leaf);
  const int32_t last = start + Count(leaf) - 1;
  if (slot > start) {
    if (engine.CompareKeys(key, leaf + LeafOffset(slot - 1), 0, 0) == 0) return true;
  } else if (Prev(leaf) != -1) {
    TzkBlockRelease release;
    const uint8_t* prev = ReadNode(op, Prev(leaf), release, false, zkNodeLeaf);
    if (engine.CompareKeys(key, prev + LeafOffset(Start(prev) + Count(prev) - 1), 0, 0) == 0) return true;
  }
  if (slot <= last) {
    if (engine.CompareKeys(key, leaf + LeafOffset(slot), 0, 0) == 0) return true;
  } else if (Next(leaf) != -1) {
    TzkBlockRelease release;
    const uint8_t* next = ReadNode(op, Next(leaf), release, false, zkNodeLeaf);
    if (engine.CompareKeys(key, next + LeafOffset(Start(next)), 0, 0) == 0) return true;
  }
  return false;
}

// LeafInsertRanges names the bytes this writes: the two change together.
void TzkStaticKeyBstarTreeIndexEngine::InsertIntoLeaf(TzkOp& op, uint8_t* leaf, int32_t block, const void* key,
                                                      TzkStaticKeyBstarTreeIndexPath* path, int32_t slot,
                                                      int64_t refNr) {
  (void)op;
  const size_t entry = static_cast<size_t>(leafEntry_);
  int32_t start = Start(leaf);
  const int32_t count = Count(leaf);
  int32_t target = slot;
  if (slot <= start + count / 2) {
    if (start > 0) {
      // The smaller side moves one slot down.
      std::memmove(leaf + LeafOffset(start - 1), leaf + LeafOffset(start), static_cast<size_t>(slot - start) * entry);
      --start;
      target = slot - 1;
    } else {
      // The window touches the leaf's start: centre it.
      const int32_t s = (leafCapacity_ - count - 1) / 2;
      std::memmove(leaf + LeafOffset(s + slot + 1), leaf + LeafOffset(slot), static_cast<size_t>(count - slot) * entry);
      std::memmove(leaf + LeafOffset(s), leaf + LeafOffset(0), static_cast<size_t>(slot) * entry);
      start = s;
      target = s + slot;
    }
  } else if (start + count == leafCapacity_) {
    // The window touches the leaf's end: centre it.
    const int32_t s = (leafCapacity_ - count - 1) / 2;
    std::memmove(leaf + LeafOffset(s), leaf + LeafOffset(start), static_cast<size_t>(slot - start) * entry);
    if (s != start - 1)
      std::memmove(leaf + LeafOffset(s + slot - start + 1), leaf + LeafOffset(slot),
                   static_cast<size_t>(start + count - slot) * entry);
    target = s + slot - start;
    start = s;
  } else {
    std::memmove(leaf + LeafOffset(slot + 1), leaf + LeafOffset(slot), static_cast<size_t>(start + count - slot) * entry);
  }
  uint8_t* e = leaf + LeafOffset(target);
  std::memcpy(e, key, static_cast<size_t>(keyLength_));
  if (keySlot_ > keyLength_) std::memset(e + keyLength_, 0, static_cast<size_t>(keySlot_ - keyLength_));
  if (!KeyIsReference()) zkStoreLEInt64(e + keySlot_, refNr);
  SetStart(leaf, start);
  SetCount(leaf, count + 1);
  if (path) PlaceOnEntry(*path, leaf, block, target);
}

bool TzkStaticKeyBstarTreeIndexEngine::InsertEntry(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr,
                                                   const void* key, TzkInsertedLeaf* inserted) {
  TzkReleaseList& releases = *op.Releases;
  if (path) path->Reset();
  struct TzkStep {
    int32_t Block;
    int32_t Position;
  };
  TzkStep steps[zkMaxTreeDepth + 1];
  int32_t block = op.Root();
  const uint8_t* node = nullptr;
  int32_t leafLevel = 0;
  bool found = false;
  TzkBlockRelease leafRelease;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    TzkBlockRelease release;
    node = level == 0 ? ReadRoot(op, block, release, false) : ReadNode(op, block, release, false, 0);
    if (Kind(node) == zkNodeLeaf) {
      leafLevel = level;
      leafRelease = std::move(release);
      break;
    }
    releases.Add(std::move(release));
    const int32_t position = InsertPositionInInternal(node, key, refNr, found);
    steps[level] = {block, position};
    block = Child(node, position);
  }
  const int32_t leafBlock = block;
  const int32_t slot = InsertSlotInLeaf(node, key, refNr, found);
  if (IsDuplicate(op, node, slot, found, key, refNr)) return false;

  // The leaf is pinned by the descent: take it for change.
  uint8_t* leaf = BlockAccess().ModifyCachedBlock(static_cast<uint32_t>(leafBlock), *op.Transaction);
  zkAssert(leaf != nullptr, "A pinned block must be cached");
  zkStoreLE64(leaf + zkIdxChangeCounter, Counter(leaf) + 1);
  if (Count(leaf) < leafCapacity_) {
    InsertIntoLeaf(op, leaf, leafBlock, key, path, slot, refNr);
    if (inserted) {
      inserted->Pin.ShareFrom(leafRelease);
      inserted->Image = leaf;
      inserted->Block = leafBlock;
    }
    return true;
  }

  // A full leaf (its window starts at slot 0) is split.
  const int32_t capacity = leafCapacity_;
  int32_t s = capacity / 2;
  if (slot > s && (capacity & 1) != 0) ++s;
  TzkBlockRelease newRelease;
  uint8_t* right = NewNode(op, zkNodeLeaf, newRelease);
  const int32_t rightBlock = OwnNumber(right);
  const int32_t rightStart = s / 2;
  std::memcpy(right + LeafOffset(rightStart), leaf + LeafOffset(s), static_cast<size_t>(capacity - s) * leafEntry_);
  SetStart(right, rightStart);
  SetCount(right, capacity - s);
  SetCount(leaf, s);
  const int32_t oldNext = Next(leaf);
  SetNext(right, oldNext);
  SetPrev(right, leafBlock);
  SetNext(leaf, rightBlock);
  if (oldNext != -1) {
    TzkBlockRelease release;
    uint8_t* after = ReadNode(op, oldNext, release, true, zkNodeLeaf);
    releases.Add(std::move(release));
    SetPrev(after, rightBlock);
  }
  const bool toRight = slot > s || (slot == s && s >= capacity - s);
  if (toRight)
    InsertIntoLeaf(op, right, rightBlock, key, path, slot + rightStart - s, refNr);
  else
    InsertIntoLeaf(op, leaf, leafBlock, key, path, slot, refNr);
  if (inserted) {
    inserted->Pin.ShareFrom(toRight ? newRelease : leafRelease);
    inserted->Image = toRight ? right : leaf;
    inserted->Block = toRight ? rightBlock : leafBlock;
  }
  releases.Add(std::move(newRelease));
  releases.Add(std::move(leafRelease));
  WriteSeparatorFromLeaf(separator_.data(), leaf, Start(leaf) + Count(leaf) - 1);
  int32_t travelling = rightBlock;
  int32_t left = leafBlock;

  const size_t entry = static_cast<size_t>(internalEntry_);
  const size_t sepSize = static_cast<size_t>(separatorSize_);
  for (int32_t level = leafLevel - 1; level >= 0; --level) {
    const int32_t parentBlock = steps[level].Block;
    const int32_t position = steps[level].Position;
    TzkBlockRelease release;
    uint8_t* parent = ReadNode(op, parentBlock, release, true, zkNodeInternal);
    releases.Add(std::move(release));
    const int32_t count = Count(parent);
    if (count < internalCapacity_) {
      std::memmove(parent + SeparatorOffset(position + 1), parent + SeparatorOffset(position),
                   static_cast<size_t>(count - position) * entry);
      std::memcpy(parent + SeparatorOffset(position), separator_.data(), sepSize);
      zkStoreLEInt32(parent + SeparatorOffset(position) + sepSize, travelling);
      SetCount(parent, count + 1);
      return true;
    }
    // A full node: child 0 and capacity + 1 separators in the work area,
    // then split at m = capacity div 2.
    if (work_.size() < static_cast<size_t>(usableSize_) + entry) work_.assign(static_cast<size_t>(usableSize_) + entry, 0);
    uint8_t* work = work_.data();
    std::memcpy(work + zkNodeContent, parent + zkNodeContent, 4 + static_cast<size_t>(count) * entry);
    std::memmove(work + SeparatorOffset(position + 1), work + SeparatorOffset(position),
                 static_cast<size_t>(count - position) * entry);
    std::memcpy(work + SeparatorOffset(position), separator_.data(), sepSize);
    zkStoreLEInt32(work + SeparatorOffset(position) + sepSize, travelling);
    const int32_t m = internalCapacity_ / 2;
    std::memcpy(parent + zkNodeContent, work + zkNodeContent, 4 + static_cast<size_t>(m) * entry);
    SetCount(parent, m);
    TzkBlockRelease siblingRelease;
    uint8_t* sibling = NewNode(op, zkNodeInternal, siblingRelease);
    releases.Add(std::move(siblingRelease));
    SetChild(sibling, 0, Child(work, m + 1));
    std::memcpy(sibling + SeparatorOffset(0), work + SeparatorOffset(m + 1),
                static_cast<size_t>(internalCapacity_ - m) * entry);
    SetCount(sibling, internalCapacity_ - m);
    std::memcpy(separator_.data(), work + SeparatorOffset(m), sepSize);
    travelling = OwnNumber(sibling);
    left = parentBlock;
  }
  // The root was split: a new root above the two halves.
  TzkBlockRelease rootRelease;
  uint8_t* root = NewNode(op, zkNodeInternal, rootRelease);
  releases.Add(std::move(rootRelease));
  SetChild(root, 0, left);
  std::memcpy(root + SeparatorOffset(0), separator_.data(), sepSize);
  zkStoreLEInt32(root + SeparatorOffset(0) + sepSize, travelling);
  SetCount(root, 1);
  op.Header->SetRoot(OwnNumber(root));
  return true;
}

// ---- Unit ----------------------------------------------------------------------------------------

void zkseIndexEngineStaticKeyBstarTreeInit() {
  std::lock_guard<std::mutex> g(gIndexEngineStaticKeyBstarTreeMutex);
  if (gIndexEngineStaticKeyBstarTreeStarts++ > 0) return;
  zksrIndexEngineBaseInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseIndexEngine>(TzkStaticKeyBstarTreeIndexEngine::StaticClassInfo(),
                                                        zkDefaultEngineName);
}

void zkseIndexEngineStaticKeyBstarTreeShutdown() noexcept {
  std::lock_guard<std::mutex> g(gIndexEngineStaticKeyBstarTreeMutex);
  if (gIndexEngineStaticKeyBstarTreeStarts == 0 || --gIndexEngineStaticKeyBstarTreeStarts > 0) return;
  try {
    TzkBaseSubEngine::UnregisterEngine<TzkBaseIndexEngine>(TzkStaticKeyBstarTreeIndexEngine::StaticClassInfo());
  } catch (...) {
  }
  zksrIndexEngineBaseShutdown();
}
