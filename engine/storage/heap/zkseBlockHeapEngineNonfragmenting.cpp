/*
 * Manages variable-length segments inside one block image and addresses them by stable numbers,
 * through a directory that grows down from the block end while segments grow up from the front.
 * The segment operations first check the trailer words with Load, resolve a number through its
 * directory entry, then change the bytes and write the affected words back. Deleting only marks an
 * entry and counts its bytes as reusable; AllocSegment and ResizeSegment call Compact when the
 * free area is too small. Allocating, deleting and resizing report the new live count and free
 * space to the owner. Pointers into a block do not survive a compaction.
 */
#include "zkseBlockHeapEngineNonfragmenting.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

// Guards the start counter, so that registering and unregistering the engine cannot interleave
// between threads.
std::mutex gBlockHeapEngineNonfragmentingMutex;
int gBlockHeapEngineNonfragmentingStarts = 0;

// Segments start on multiples of 4, which leaves the two low bits of an offset free for the tag in
// a directory entry. 5 becomes 8, and 8 stays 8.
constexpr uint32_t RoundUp4(uint32_t value) noexcept { return (value + 3u) & ~3u; }
// Reports 8 bytes less than the block counts: 20 becomes 12, and 5 becomes 0 because the minimum
// keeps the unsigned subtraction from wrapping.
constexpr uint32_t ReportedReusable(uint32_t reusable) noexcept { return reusable - std::min<uint32_t>(8, reusable); }

// Being noreturn, it can end a switch case in CheckedPlace without a break or a return value.
[[noreturn]] void RaiseSegment(TzkErrorCode code, const char* text, uint32_t segment) {
  throw EzkNonfragmentingBlockHeapEngineException(code, zkFormat(text, static_cast<int64_t>(segment)));
}

}  // namespace

const TzkBaseBlockHeapEngine::TClass& TzkNonfragmentingBlockHeapEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkNonfragmentingBlockHeapEngine", &TzkBaseBlockHeapEngine::StaticClassInfo(),
                           TzkBlockHeapEngineClassOps{&TzkNonfragmentingBlockHeapEngine::New, nullptr});
  return info;
}

// The rounding leaves at least 4 bytes between header and segment area for the live count: a
// header of 16 bytes gives 20, one of 18 gives 24. The usable size must be a multiple of 4 and at
// most 65535, so every offset in the block fits a 16-bit word.
TzkNonfragmentingBlockHeapEngine::TzkNonfragmentingBlockHeapEngine(const TzkBaseBlockHeapDescriptor* descriptor,
                                                                   uint16_t headerSize, int32_t usableSize)
    : TzkBaseBlockHeapEngine(descriptor, headerSize, usableSize),
      areaStart_(static_cast<uint16_t>((headerSize + 7u) & ~3u)),
      maxFree_(0) {
  // An empty block must offer room for at least one small segment.
  if (usableSize > 65535 || usableSize < static_cast<int32_t>(areaStart_) + 64 || (usableSize & 3) != 0)
    throw EzkNonfragmentingBlockHeapEngineException(
        zkErrInvalidDescriptor, zkFormat("A block of %d usable bytes cannot hold a heap block", usableSize));
  // An empty block loses 8 trailer bytes and the 4 bytes a free area covers beyond its size. With
  // 4096 usable bytes and an area start of 20 this gives 4064. A segment of that length ends at 20
  // + 2 + 4064 = 4086, exactly where the free-area word lands after the first directory entry is
  // added.
  maxFree_ = static_cast<uint16_t>(usableSize - areaStart_ - 12);
}

std::unique_ptr<TzkBaseBlockHeapEngine> TzkNonfragmentingBlockHeapEngine::New(
    const TzkBaseBlockHeapDescriptor* descriptor, uint16_t headerSize, int32_t usableSize) {
  return std::make_unique<TzkNonfragmentingBlockHeapEngine>(descriptor, headerSize, usableSize);
}

// ---- Layout --------------------------------------------------------------------------------

uint16_t TzkNonfragmentingBlockHeapEngine::Entry(const uint8_t* block, uint32_t k) const noexcept {
  // Valid for k from 1 up to the directory count; k = 0 would address the reusable byte count.
  // Callers check the range.
  return zkLoadLE16(block + GetUsableSize() - 6 - 2 * k);
}

void TzkNonfragmentingBlockHeapEngine::StoreEntry(uint8_t* block, uint32_t k, uint32_t value) const noexcept {
  zkStoreLE16(block + GetUsableSize() - 6 - 2 * k, static_cast<uint16_t>(value));
}

// Reads the trailer from the block each time, so a layout is a snapshot: after Compact it must be
// loaded again. Damage is raised here, before an operation writes anything.
TzkNonfragmentingBlockHeapEngine::TzkLayout TzkNonfragmentingBlockHeapEngine::Load(const uint8_t* block) const {
  const uint32_t u = static_cast<uint32_t>(GetUsableSize());
  TzkLayout l;
  l.Count = zkLoadLE16(block + u - 2);
  // The first test keeps the subtraction in the second from wrapping when a damaged count is too
  // large for the block.
  if (u < 8 + 2 * l.Count || u - 8 - 2 * l.Count < areaStart_)
    RaiseCorrupt(block, zkFormat("The heap directory of %u entries overlaps the segment area", l.Count));
  l.FreeWord = u - 8 - 2 * l.Count;
  l.FirstReusable = zkLoadLE16(block + u - 4);
  if (l.FirstReusable > l.Count)
    RaiseCorrupt(block, zkFormat("The first reusable segment number %u is above the directory", l.FirstReusable));
  l.Reusable = zkLoadLE16(block + u - 6);
  if (l.Reusable > u) RaiseCorrupt(block, zkFormat("The reusable byte count %u is invalid", l.Reusable));
  l.Live = zkLoadLE16(block + areaStart_ - 4);
  if (l.Live > l.Count)
    RaiseCorrupt(block, zkFormat("The live segment count %u is above the directory size %u", l.Live, l.Count));
  l.FreeOffset = zkLoadLE16(block + l.FreeWord);
  if (l.FreeOffset != 0) {
    if ((l.FreeOffset & 3) != 0 || l.FreeOffset < areaStart_ || l.FreeOffset + 4 > l.FreeWord)
      RaiseCorrupt(block, zkFormat("The free area offset %u is invalid", l.FreeOffset));
    l.FreeSize = zkLoadLE16(block + l.FreeOffset);
    // AllocSegment and ResizeSegment split the area by arithmetic alone and rely on it ending
    // exactly at the free-area word.
    if (l.FreeOffset + l.FreeSize + 4 != l.FreeWord)
      RaiseCorrupt(block, zkFormat("The free area at %u does not end at the directory", l.FreeOffset));
  }
  return l;
}

TzkNonfragmentingBlockHeapEngine::TzkSegmentPlace TzkNonfragmentingBlockHeapEngine::LivePlace(
    const uint8_t* block, const TzkLayout& layout, uint32_t k, uint16_t entry) const {
  TzkSegmentPlace p;
  p.Offset = entry;
  // The length word itself must lie below the directory before it may be read; only then can the
  // end of the data be tested.
  if (p.Offset < areaStart_ || p.Offset + 2 > layout.FreeWord)
    RaiseCorrupt(block, zkFormat("Segment %u lies outside the segment area", k));
  p.Length = zkLoadLE16(block + p.Offset);
  if (p.Offset + 2 + p.Length > layout.FreeWord)
    RaiseCorrupt(block, zkFormat("Segment %u of %u bytes reaches into the directory", k, p.Length));
  return p;
}

TzkNonfragmentingBlockHeapEngine::TzkSegmentPlace TzkNonfragmentingBlockHeapEngine::CheckedPlace(
    const uint8_t* block, const TzkLayout& layout, uint32_t segment, bool deleting) const {
  // The range is tested first, because Entry would read outside the directory for any other
  // number.
  if (segment < 1 || segment > layout.Count) RaiseSegment(zkErrInvalidSegment, "invalid segment number (%d)", segment);
  const uint16_t e = Entry(block, segment);
  // The two low bits select the state: 40 is a live segment at offset 40, 41 a deleted one whose
  // bytes still lie at 40, and 14 a reusable number followed in the chain by 3.
  switch (e & 3) {
    case 0:
      return LivePlace(block, layout, segment, e);
    case 1:
      RaiseSegment(zkErrSegmentDeleted, deleting ? "segment already deleted (%d)" : "segment deleted (%d)", segment);
    case 2:
      RaiseSegment(zkErrInvalidSegment, "invalid segment number (%d)", segment);
    default:
      RaiseCorrupt(block, zkFormat("The directory entry of segment %u is invalid", segment));
  }
}

bool TzkNonfragmentingBlockHeapEngine::IsTop(const uint8_t* block, const TzkLayout& layout, uint32_t offset) const {
  if (layout.FreeOffset != 0) return false;
  for (uint32_t k = layout.Count; k >= 1; --k) {
    const uint16_t e = Entry(block, k);
    // Deleted segments count as well, since their bytes stay in place until compaction; only
    // reusable numbers own no bytes. The segment itself does not interfere, as its offset is not
    // above its own.
    if ((e & 2) == 0 && static_cast<uint32_t>(e & ~3u) > offset) return false;
  }
  return true;
}

// The owner gets the live count, the discounted reusable bytes and the free area size.
// TzkCachedHeapEngine::BlockChanged gives back a block reported without live segments, so callers
// must not touch the image afterwards in that case.
void TzkNonfragmentingBlockHeapEngine::Notify(uint8_t* block, const TzkLayout& layout) {
  NotifyOwner(block, static_cast<uint16_t>(layout.Live), static_cast<uint16_t>(ReportedReusable(layout.Reusable)),
              static_cast<uint16_t>(layout.FreeOffset != 0 ? layout.FreeSize : 0));
}

void TzkNonfragmentingBlockHeapEngine::NotifyBlockState(uint8_t* block) { Notify(block, Load(block)); }

uint16_t TzkNonfragmentingBlockHeapEngine::GetFreeSpace(const uint8_t* block) const {
  const TzkLayout l = Load(block);
  // The same estimate the owner can form from the values Notify passes, so that both views of a
  // block agree.
  const uint32_t f = (l.FreeOffset != 0 ? l.FreeSize : 0) + ReportedReusable(l.Reusable);
  return static_cast<uint16_t>(std::min<uint32_t>(f, 65535));
}

// ---- Operations -------------------------------------------------------------------------------

void TzkNonfragmentingBlockHeapEngine::InitBlock(uint8_t* block) {
  const uint32_t u = static_cast<uint32_t>(GetUsableSize());
  // Clears from the live count to the block end and leaves the header in front untouched.
  std::memset(block + areaStart_ - 4, 0, u - (areaStart_ - 4u));
  InitZeroedBlock(block);
}

// Requires the heap area to be zero already: the counts and the chain head are left at 0, and only
// the free area and the word naming it are written. The owner is not notified, so a fresh block
// without segments is not given back.
void TzkNonfragmentingBlockHeapEngine::InitZeroedBlock(uint8_t* block) {
  const uint32_t u = static_cast<uint32_t>(GetUsableSize());
  zkStoreLE16(block + u - 8, areaStart_);
  zkStoreLE16(block + areaStart_, maxFree_);
}

bool TzkNonfragmentingBlockHeapEngine::Compact(uint8_t* block, const TzkLayout& layout, uint32_t segment,
                                               uint32_t newLength) {
  const uint32_t u = static_cast<uint32_t>(GetUsableSize());
  // Trailing numbers that are not live are cut off first, which moves the free-area word up by 2
  // bytes for each.
  uint32_t count = layout.Count;
  while (count > 0 && (Entry(block, count) & 3) != 0) --count;
  if (count == 0) {
    InitBlock(block);
    return true;
  }
  if (scratch_.size() != u) scratch_.assign(u, 0);
  // The new image is built in a cleared buffer, so padding, a missing free area and the tail of a
  // grown segment are zero without further work. The block is overwritten only at the end; an
  // early return or exception leaves it as it was.
  std::fill(scratch_.begin(), scratch_.end(), 0);
  uint8_t* image = scratch_.data();
  std::memcpy(image, block, areaStart_);
  const uint32_t freeWord = u - 8 - 2 * count;
  uint32_t pos = areaStart_;
  uint32_t live = 0;
  for (uint32_t k = 1; k <= count; ++k) {
    const uint16_t e = Entry(block, k);
    if ((e & 3) == 3) RaiseCorrupt(block, zkFormat("The directory entry of segment %u is invalid", k));
    if ((e & 3) != 0) continue;
    const TzkSegmentPlace p = LivePlace(block, layout, k, e);
    const uint32_t length = k == segment ? newLength : p.Length;
    // Tests the unpadded end, since the last segment may lose its padding to the directory. In
    // that case pos can pass freeWord, and the gap test below then finds no free area.
    if (pos + 2 + length > freeWord) return false;
    zkStoreLE16(image + pos, static_cast<uint16_t>(length));
    std::memcpy(image + pos + 2, block + p.Offset + 2, std::min(length, p.Length));
    // The number stays the same while the offset changes, so references by segment number remain
    // valid.
    StoreEntry(image, k, pos);
    pos += RoundUp4(length + 2);
    ++live;
  }
  if (pos + 8 <= freeWord) {
    zkStoreLE16(image + pos, static_cast<uint16_t>(freeWord - pos - 4));
    zkStoreLE16(image + freeWord, static_cast<uint16_t>(pos));
  }
  // Dead numbers become the reusable chain, lowest first.
  uint32_t next = 0;
  // Walking downwards leaves the lowest number as head. With 2 and 5 dead, entry 5 becomes 2 (end
  // of chain), entry 2 becomes 5 * 4 + 2 = 22, and the first reusable number is 2.
  for (uint32_t k = count; k >= 1; --k) {
    if ((Entry(block, k) & 3) == 0) continue;
    StoreEntry(image, k, next * 4 + 2);
    next = k;
  }
  zkStoreLE16(image + areaStart_ - 4, static_cast<uint16_t>(live));
  zkStoreLE16(image + u - 4, static_cast<uint16_t>(next));
  // Packing has turned the dead bytes into free area, so the reusable count starts again at 0.
  zkStoreLE16(image + u - 6, 0);
  zkStoreLE16(image + u - 2, static_cast<uint16_t>(count));
  std::memcpy(block, image, u);
  return true;
}

// Returns the data address, or null with segment 0 when there is no room. The new bytes are not
// cleared; the caller must fill them.
uint8_t* TzkNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* block, uint16_t size, uint32_t& segment) {
  segment = 0;
  TzkLayout l = Load(block);
  const uint32_t need = RoundUp4(size + 2u);
  bool compacted = false;
  // Without a free area the padded size including the length word must come from reusable bytes;
  // with one, its size already allows for the length word and a new directory entry.
  if (l.FreeOffset == 0) {
    if (need > l.Reusable) return nullptr;
    compacted = true;
  } else if (l.FreeSize < size) {
    if (l.FreeSize + l.Reusable < size) return nullptr;
    compacted = true;
  }
  if (compacted) {
    if (!Compact(block, l, 0, 0)) RaiseCorrupt(block, "The live segments do not fit the block");
    l = Load(block);
  }
  // The estimate before compaction does not promise room; neither does a
  // directory at its largest size.
  if (l.FreeOffset == 0 || l.FreeSize < size || (l.FirstReusable == 0 && l.Count >= kMaxSegments)) {
    // Although nothing was placed, compaction changed the free space, so the owner must hear of
    // it.
    if (compacted) Notify(block, l);
    return nullptr;
  }
  const uint32_t x = l.FreeOffset;
  const uint32_t s = l.FreeSize;
  uint32_t restOffset = 0;
  uint32_t restSize = 0;
  // A remainder becomes the new free area, otherwise the segment takes all of it. Size 10 in an
  // area of 100 at offset 40 needs 12 and leaves 88 at offset 52.
  if (need < s) {
    restOffset = x + need;
    restSize = s - need;
  }
  zkStoreLE16(block + x, size);
  if (l.FirstReusable != 0) {
    const uint32_t k = l.FirstReusable;
    // The entry holds the link to the next reusable number, so it is read before StoreEntry
    // replaces it with the offset.
    const uint16_t e = Entry(block, k);
    const uint32_t next = e >> 2;
    if ((e & 3) != 2 || next > l.Count || next == k)
      RaiseCorrupt(block, zkFormat("The reusable segment chain is damaged at segment %u", k));
    zkStoreLE16(block + GetUsableSize() - 4, static_cast<uint16_t>(next));
    StoreEntry(block, k, x);
    if (restOffset != 0) zkStoreLE16(block + restOffset, static_cast<uint16_t>(restSize));
    zkStoreLE16(block + l.FreeWord, static_cast<uint16_t>(restOffset));
    segment = k;
  } else {
    // The new entry takes the word that held the free-area offset; the
    // free-area word moves two bytes down and the rest shrinks by two.
    const uint32_t count = l.Count + 1;
    StoreEntry(block, count, x);
    const uint32_t freeWord = l.FreeWord - 2;
    // Continuing the example, the 88 shrink to 86: the area ended at 144 and now ends at 52 + 86 +
    // 4 = 142, the new place of the free-area word. A rest of 2 or less is dropped.
    if (restOffset != 0 && restSize > 2) {
      restSize -= 2;
      zkStoreLE16(block + restOffset, static_cast<uint16_t>(restSize));
    } else {
      restOffset = 0;
      restSize = 0;
    }
    zkStoreLE16(block + freeWord, static_cast<uint16_t>(restOffset));
    zkStoreLE16(block + GetUsableSize() - 2, static_cast<uint16_t>(count));
    segment = count;
  }
  const uint32_t live = l.Live + 1;
  zkStoreLE16(block + areaStart_ - 4, static_cast<uint16_t>(live));
  NotifyOwner(block, static_cast<uint16_t>(live), static_cast<uint16_t>(ReportedReusable(l.Reusable)),
              static_cast<uint16_t>(restSize));
  return block + x + 2;
}

// Leaves the data bytes in place, so pointers to other segments stay valid. The number cannot be
// allocated again until a compaction puts it on the reusable chain.
void TzkNonfragmentingBlockHeapEngine::DeleteSegment(uint8_t* block, uint32_t segment) {
  TzkLayout l = Load(block);
  const TzkSegmentPlace p = CheckedPlace(block, l, segment, true);
  if (l.Live == 0) RaiseCorrupt(block, "The live segment count is 0 while a segment is live");
  uint32_t region;
  if (IsTop(block, l, p.Offset)) {
    // Compaction turns the space up to the directory into free area less
    // its own 4 bytes.
    const uint32_t distance = l.FreeWord - p.Offset;
    region = distance >= 4 ? distance - 4 : 0;
  } else {
    // Inside the block only the padded segment is gained: a length of 10 gives 12 bytes.
    region = RoundUp4(p.Length + 2);
  }
  // Capped at the block size, because Load rejects a larger count as damage.
  l.Reusable = std::min<uint32_t>(l.Reusable + region, static_cast<uint32_t>(GetUsableSize()));
  l.Live -= 1;
  StoreEntry(block, segment, p.Offset | 1u);
  zkStoreLE16(block + GetUsableSize() - 6, static_cast<uint16_t>(l.Reusable));
  zkStoreLE16(block + areaStart_ - 4, static_cast<uint16_t>(l.Live));
  Notify(block, l);
}

uint8_t* TzkNonfragmentingBlockHeapEngine::GetSegment(uint8_t* block, uint32_t segment, uint16_t& length) const {
  const TzkLayout l = Load(block);
  const TzkSegmentPlace p = CheckedPlace(block, l, segment, false);
  length = static_cast<uint16_t>(p.Length);
  return block + p.Offset + 2;
}

// Starts after the given number, so 0 begins at the first segment. At the end it returns null and
// leaves segment unchanged.
const uint8_t* TzkNonfragmentingBlockHeapEngine::NextSegment(const uint8_t* block, uint32_t& segment,
                                                             uint16_t& length) const {
  const TzkLayout l = Load(block);
  for (uint32_t k = segment; k < l.Count;) {
    ++k;
    const uint16_t e = Entry(block, k);
    if ((e & 3) != 0) continue;
    segment = k;
    const TzkSegmentPlace p = LivePlace(block, l, k, e);
    length = static_cast<uint16_t>(p.Length);
    return block + p.Offset + 2;
  }
  length = 0;
  return nullptr;
}

const uint8_t* TzkNonfragmentingBlockHeapEngine::PriorSegment(const uint8_t* block, uint32_t& segment,
                                                              uint16_t& length) const {
  const TzkLayout l = Load(block);
  // A number above the directory starts at the last entry. The test runs before the decrement:
  // from 3 the loop visits 2 and 1, and 0 or 1 ends it at once.
  for (uint32_t k = std::min(segment, l.Count + 1); k-- > 1;) {
    const uint16_t e = Entry(block, k);
    if ((e & 3) != 0) continue;
    segment = k;
    const TzkSegmentPlace p = LivePlace(block, l, k, e);
    length = static_cast<uint16_t>(p.Length);
    return block + p.Offset + 2;
  }
  length = 0;
  return nullptr;
}

// Keeps the segment number but may move the data, so callers must use the returned address. Null
// means no room, and the segment then keeps its old length and content.
uint8_t* TzkNonfragmentingBlockHeapEngine::ResizeSegment(uint8_t* block, uint16_t newSize, uint32_t segment) {
  TzkLayout l = Load(block);
  TzkSegmentPlace p = CheckedPlace(block, l, segment, false);
  const bool top = IsTop(block, l, p.Offset);
  // The top segment may also use the bytes left over between its padding and the directory.
  const uint32_t region = top ? l.FreeWord - p.Offset : RoundUp4(p.Length + 2);
  const uint32_t need = RoundUp4(newSize + 2u);
  const uint32_t oldLength = p.Length;
  uint32_t offset = p.Offset;
  if (newSize < oldLength) {
    // The free-area word is only sure to lie on an even offset, so a top region is rounded down
    // before comparing. Inside the block, shrinking from 100 to 50 compares 52 with 104 and makes
    // 52 bytes reusable.
    const uint32_t kept = region & ~3u;
    if (need < kept)
      l.Reusable = std::min<uint32_t>(l.Reusable + (kept - need), static_cast<uint32_t>(GetUsableSize()));
    zkStoreLE16(block + offset, newSize);
  } else if (newSize > oldLength) {
    // Growth within the padding, such as from 9 to 10 bytes, or within the gap above the top
    // segment changes only the length word.
    if (need == region || (top && offset + newSize + 2 <= l.FreeWord)) {
      zkStoreLE16(block + offset, newSize);
    } else {
      const uint32_t room = l.FreeOffset != 0 ? l.FreeSize + l.Reusable + region + 2 : region + l.Reusable;
      if (room < need) return nullptr;
      if (l.FreeOffset != 0 && l.FreeOffset == offset + region && l.FreeSize + region + 2 >= need) {
        // Grow into the free area right behind the segment.
        if (need - region < l.FreeSize) {
          const uint32_t rest = offset + need;
          zkStoreLE16(block + rest, static_cast<uint16_t>(l.FreeSize + region - need));
          zkStoreLE16(block + l.FreeWord, static_cast<uint16_t>(rest));
          l.FreeOffset = rest;
          l.FreeSize = l.FreeSize + region - need;
        } else {
          zkStoreLE16(block + l.FreeWord, 0);
          l.FreeOffset = 0;
          l.FreeSize = 0;
        }
        zkStoreLE16(block + offset, newSize);
      } else if (l.FreeOffset != 0 && l.FreeSize >= need) {
        // Move the segment to the start of the free area.
        const uint32_t target = l.FreeOffset;
        const uint32_t rest = target + need;
        const uint32_t restSize = l.FreeSize - need;
        std::memmove(block + target, block + offset, 2 + oldLength);
        zkStoreLE16(block + target, newSize);
        zkStoreLE16(block + rest, static_cast<uint16_t>(restSize));
        zkStoreLE16(block + l.FreeWord, static_cast<uint16_t>(rest));
        StoreEntry(block, segment, target);
        // The old place has no directory entry any more; only this count remembers its bytes until
        // compaction.
        l.Reusable = std::min<uint32_t>(l.Reusable + region, static_cast<uint32_t>(GetUsableSize()));
        l.FreeOffset = rest;
        l.FreeSize = restSize;
        offset = target;
      } else {
        if (!Compact(block, l, segment, newSize)) return nullptr;
        // Compaction moved segments and rewrote the trailer, so layout and place are read again.
        // The grown tail is already zero, hence the early return.
        l = Load(block);
        p = CheckedPlace(block, l, segment, false);
        Notify(block, l);
        return block + p.Offset + 2;
      }
    }
    // Bytes gained by growth read as zero instead of showing remains of earlier segments.
    std::memset(block + offset + 2 + oldLength, 0, newSize - oldLength);
  }
  zkStoreLE16(block + GetUsableSize() - 6, static_cast<uint16_t>(l.Reusable));
  Notify(block, l);
  return block + offset + 2;
}

void zkseBlockHeapEngineNonfragmentingInit() {
  std::lock_guard<std::mutex> g(gBlockHeapEngineNonfragmentingMutex);
  // Only the first start registers the engine; later ones just raise the count. The base is
  // started before the registration that builds on it.
  if (gBlockHeapEngineNonfragmentingStarts++ > 0) return;
  zksrBlockHeapEngineBaseInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseBlockHeapEngine>(TzkNonfragmentingBlockHeapEngine::StaticClassInfo(),
                                                           zkDefaultEngineName);
}

void zkseBlockHeapEngineNonfragmentingShutdown() noexcept {
  std::lock_guard<std::mutex> g(gBlockHeapEngineNonfragmentingMutex);
  // Only the shutdown matching the first start unregisters, and surplus calls do nothing. The
  // order is the reverse of the start.
  if (gBlockHeapEngineNonfragmentingStarts == 0 || --gBlockHeapEngineNonfragmentingStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseBlockHeapEngine>(TzkNonfragmentingBlockHeapEngine::StaticClassInfo());
  zksrBlockHeapEngineBaseShutdown();
}
