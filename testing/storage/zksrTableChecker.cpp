/*
 * Walks a table file's blocks straight from their stored bytes and turns each inconsistency it
 * meets into a finding, so one run can report many faults. A shared owner array ties the checks
 * together: a structure claims its blocks as it is walked, so a block used twice shows at the
 * second claim and a block used by nothing shows at the end. Block 0 must come first, because its
 * block count sizes that array and its directory locates the sections the later checks start from.
 * The record check comes before the index and BLOB checks, since they compare against the records
 * it read through the engine. Callers go through zkCheckTable and can print the outcome with
 * zkFindingsText.
 */
#include "zksrTableChecker.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineBase.h"
#include "zkseBlobEngineSegmented.h"
#include "zkseBlobEngineSimple.h"
#include "zkseHeaderAccess.h"
#include "zkseHeapEngineCached.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zkseIndicesEngineSimple.h"
#include "zkseRecordEngineStatic.h"
#include "zkseRecordEngineVariable.h"
#include "zksrTestTable.h"

namespace {

using TzkBytes = std::vector<uint8_t>;

// Owner names of the findings.
constexpr const char* kHeader = "header";
constexpr const char* kFree = "free blocks";
constexpr const char* kSubHeaders = "sub-headers";
constexpr const char* kStreams = "streams";
constexpr const char* kRecords = "records";
constexpr const char* kIndexes = "indexes";
constexpr const char* kBlobs = "BLOBs";

// Stream block layout.
constexpr uint32_t kStreamNext = 16;
// Four characters that must match the chain being walked: "DICT", "SMAP" or "USER".
constexpr uint32_t kStreamTag = 20;
// Byte length of the whole stream, stored in the chain's first block; the blocks after it must
// hold 0 here.
constexpr uint32_t kStreamLength = 24;
// Number of the chain's first block, repeated in each block so that a link into another chain
// shows.
constexpr uint32_t kStreamFirst = 28;
// Stream bytes run from here up to the usable size, so a usable size of 4088 would give 4056 bytes
// per block.
constexpr uint32_t kStreamData = 32;

// Static record data block layout.
constexpr uint32_t kStaticNext = 16;
constexpr uint32_t kStaticPrev = 20;
// Links the blocks that still have a free slot, a second chain beside the next/previous one; 0
// ends it.
constexpr uint32_t kStaticNextFree = 24;
// A 16-bit slot number counted from 1, so that 0 can mean that no slot is free.
constexpr uint32_t kStaticFirstFree = 28;
constexpr uint32_t kStaticUsed = 30;
// One bit per slot, lowest bit first: slot 1 is bit 0 of the first byte and slot 9 is bit 0 of the
// second.
constexpr uint32_t kStaticBitmap = 32;

// Indices header block layout.
constexpr uint32_t kIdxKeyLengths = 40;
// The arrays have one entry per index number 0 to 255, which fixes the offsets: 2-byte key lengths
// from 40 end at 40 + 512 = 552, 4-byte key counts end at 552 + 1024 = 1576, and 4-byte roots end
// at 1576 + 1024 = 2600.
constexpr uint32_t kIdxKeyCounts = 552;
constexpr uint32_t kIdxRoots = 1576;
constexpr uint32_t kIdxNodeCounts = 2600;

// Variable record heap blocks: the previous/next links of the user header.
constexpr uint32_t kVarNext = 16;
constexpr uint32_t kVarPrev = 20;

// One heap block area as the checker reads it.
struct TzkHeapArea {
  // Becomes true after the area has passed every test of ParseHeapArea. While it is false, Live
  // may be incomplete and must not be taken as the block's content.
  bool Valid = false;
  // Live segments: number -> (offset of the length word, length).
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> Live;
};

// One index entry.
struct TzkEntry {
  TzkBytes Key;
  // Row reference: block number in the upper 32 bits, slot or segment number in the lower 32. It
  // stays 0 for separators of a tree whose separators carry none.
  int64_t RefNr = 0;
};

// State of one check run. An instance is good for a single Run, because the claims in owners_ are
// not reset and the result is moved out at the end.
class TzkChecker {
 public:
  // Keeps a reference to the table parts, so they must outlive the checker; the options are
  // copied.
  TzkChecker(const TzkCheckedTableParts& table, TzkBaseTransaction* transaction, const TzkTableCheckOptions& options)
      : table_(table),
        manager_(table.Manager),
        file_(table.File),
        dictionary_(table.Dictionary),
        transaction_(transaction),
        options_(options) {}

  // Runs the checks in dependency order. Moving CheckIndexes or CheckBlobs before CheckRecords
  // would leave them with no records to compare against.
  TzkTableCheckResult Run() {
    usable_ = static_cast<uint32_t>(file_.UsableSize());
    // Without a believable block count the owner array cannot be sized, and the later checks index
    // into it, so the run ends here with the findings on block 0.
    if (!CheckBlock0()) return std::move(result_);
    CheckFreeBlocks();
    CheckSubHeaders();
    CheckStreams();
    CheckRecords();
    CheckIndexes();
    CheckBlobs();
    // Must stay last, when the other checks have made their claims. It starts at 1 because
    // CheckBlock0 claims block 0 itself.
    for (uint32_t n = 1; n < count_; ++n)
      if (owners_[n] == nullptr) Find(n, kHeader, "block belongs to no owner and is not free");
    return std::move(result_);
  }

 private:
  // ---- Findings and blocks ----
  void Find(int64_t block, const char* owner, std::string what) {
    // Block is -1 when a fault belongs to no single block, such as a wrong total; zkFindingsText
    // then prints the owner without a number.
    result_.Findings.push_back({block, owner, std::move(what)});
  }

  void Payload(uint32_t block, uint32_t offset, uint32_t length) {
    // Records where stored values lie, as opposed to structure. Empty ranges are dropped, so each
    // listed range has at least one byte.
    if (options_.CollectPayload && length > 0) result_.Payload.push_back({block, offset, length});
  }

  // A copy of the block's image; nullopt (with a finding) when it cannot be
  // read.
  std::optional<TzkBytes> Read(uint32_t number, const char* owner) {
    try {
      TzkBlockRelease release;
      const uint8_t* image = manager_.GetBlock(file_, transaction_, release, false, number);
      // The image is copied while the release object is still in scope, so callers may keep it
      // across later block reads. The full block size is copied, not just the usable part, because
      // the owner id sits behind the usable bytes.
      return TzkBytes(image, image + file_.BlockSize());
    } catch (const EzkBaseException& e) {
      // A read failure becomes a finding here, so the walks see nullopt and need no exception
      // handling of their own around block reads.
      Find(number, owner, std::string("unreadable: ") + e.what());
      return std::nullopt;
    }
  }

  // Block 0 is excluded, since no chain may point at the header. Taking 64 bits lets negative
  // links be tested before they are cast to an index.
  bool InRange(int64_t number) const { return number >= 1 && number < static_cast<int64_t>(count_); }

  // Takes a block for an owner: the block must be in use, not taken yet,
  // carry the signature, its own number and the owner id. Returns its
  // image when it could be read (even with a wrong signature or id, so
  // that the walk can report more), nullopt when the block is out of range,
  // taken already or unreadable.
  std::optional<TzkBytes> Claim(int64_t number, const char* owner, std::string_view signature, int32_t ownerId,
                                bool* signatureOk = nullptr) {
    // Cleared before the first early return, so the caller gets a definite false for a block that
    // was out of range, taken or unreadable.
    if (signatureOk) *signatureOk = false;
    if (!InRange(number)) {
      Find(number, owner, zkFormat("block number out of range (block count %d)", static_cast<int64_t>(count_)));
      return std::nullopt;
    }
    const auto n = static_cast<uint32_t>(number);
    // This test also ends circular chains: a link back to an earlier block of the same walk finds
    // that block taken, yields nullopt and stops the walk.
    if (owners_[n] != nullptr) {
      Find(n, owner, zkFormat("block already belongs to %s", owners_[n]));
      return std::nullopt;
    }
    // Claimed before reading, so a block that turns out unreadable is not reported a second time
    // as belonging to no owner.
    owners_[n] = owner;
    std::optional<TzkBytes> image = Read(n, owner);
    if (!image) return std::nullopt;
    const uint8_t* b = image->data();
    bool ok = true;
    // Compares exactly four bytes, so the signature passed in must have at least four characters.
    if (std::memcmp(b, signature.data(), 4) != 0) {
      Find(n, owner, zkFormat("signature \"%s\", expected \"%s\"", std::string(reinterpret_cast<const char*>(b), 4),
                              std::string(signature)));
      ok = false;
    }
    if (zkLoadLE32(b + 4) != n) {
      Find(n, owner, zkFormat("own number %d", static_cast<int64_t>(zkLoadLEInt32(b + 4))));
      ok = false;
    }
    // The owner id is the 32-bit value directly after the usable bytes. It tells apart structures
    // that share a signature, such as the nodes of different index trees.
    if (zkLoadLEInt32(b + usable_) != ownerId) {
      Find(n, owner, zkFormat("owner id %d, expected %d", zkLoadLEInt32(b + usable_), ownerId));
      ok = false;
    }
    if (signatureOk) *signatureOk = ok;
    return image;
  }

  // ---- Block 0, free blocks, directories ----
  bool CheckBlock0() {
    std::optional<TzkBytes> image = Read(0, kHeader);
    if (!image) return false;
    // Kept for the whole run, because Section hands out pointers into this image.
    block0_ = std::move(*image);
    const uint8_t* b = block0_.data();
    // The offsets used below belong to the version 2 layout, so any other signature ends the check
    // instead of giving a string of false findings.
    if (std::memcmp(b, zkSigHeaderV2.data(), 4) != 0) {
      Find(0, kHeader, "not a version 2 header: not checked");
      return false;
    }
    if (zkLoadLE32(b + 4) != 0) Find(0, kHeader, "own number is not 0");
    // The range test comes first, so an index above 4 is reported without being passed on to
    // zkBlockSizeOf.
    if (b[zkHdrSizeIndex] > 4 || zkBlockSizeOf(b[zkHdrSizeIndex]) != file_.BlockSize())
      Find(0, kHeader, zkFormat("size index %d", static_cast<int64_t>(b[zkHdrSizeIndex])));
    if (zkLoadLE32(b + zkHdrUsableSize) != usable_)
      Find(0, kHeader, zkFormat("usable size %d, expected %d", zkLoadLEInt32(b + zkHdrUsableSize),
                                static_cast<int64_t>(usable_)));
    const int32_t count = zkLoadLEInt32(b + zkHdrBlockCount);
    int64_t fileBlocks = 0;
    try {
      fileBlocks = file_.GetBlockCount();
    } catch (const EzkBaseException&) {
      // If the file cannot tell its size, the header's own count stands in for it, and the limit
      // below then cannot reject that count.
      fileBlocks = count;
    }
    // Takes the largest of the three counts, so blocks known to the transaction or the committed
    // state are accepted even when the file reports fewer.
    const int64_t limit = std::max<int64_t>(
        {fileBlocks, int64_t{file_.TransactionBlockCount()}, int64_t{file_.CommittedBlockCount()}});
    if (count < 1 || count > limit) {
      Find(0, kHeader, zkFormat("block count %d (the file has %d)", count, fileBlocks));
      return false;
    }
    count_ = static_cast<uint32_t>(count);
    // A null entry means the block is unclaimed. The size equals the block count, so any number
    // that passes InRange is a valid index.
    owners_.assign(count_, nullptr);
    owners_[0] = kHeader;
    // The byte at zkHdrSectionSize is the space reserved at the end of block 0, which lowers the
    // highest position that section data may reach.
    ReadDirectory(0, block0_, b[zkHdrSectionSize]);
    return true;
  }

  // Free block numbers sit in two places: a short stack inside block 0 and a chain of map blocks.
  // It runs before the checks of the used structures, so a block that is both free and in use is
  // reported where the structure tries to claim it.
  void CheckFreeBlocks() {
    const uint8_t* b = block0_.data();
    const int32_t inlineCount = zkLoadLEInt32(b + zkHdrInlineCount);
    if (inlineCount < 0 || inlineCount > zkHdrInlineCapacity) {
      Find(0, kFree, zkFormat("inline free stack count %d", inlineCount));
    } else {
      for (int32_t i = 0; i < inlineCount; ++i) ClaimFree(zkLoadLEInt32(b + zkHdrInlineStack + 4 * i));
    }
    int32_t map = zkLoadLEInt32(b + zkHdrFirstMap);
    // Each entry takes 4 bytes after a 28-byte head: a usable size of 4088 gives (4088 - 28) / 4 =
    // 1015 entries.
    const int32_t capacity = static_cast<int32_t>((usable_ - 28) / 4);
    // This chain ends with -1, whereas the heap map and sub-header overflow chains end with 0.
    while (map != -1) {
      // A map block is itself claimed under the free-block owner; otherwise the final sweep would
      // report it as belonging to nothing.
      std::optional<TzkBytes> image = Claim(map, kFree, zkSigFreeBlockMap, zkOwnerFreeBlockMap);
      if (!image) return;
      const uint8_t* m = image->data();
      if (zkLoadLEInt32(m + zkMapCapacity) != capacity)
        Find(map, kFree, zkFormat("map capacity %d, expected %d", zkLoadLEInt32(m + zkMapCapacity), capacity));
      const int32_t entries = zkLoadLEInt32(m + zkMapCount);
      // A bad count skips this map's entries, but the walk still follows its next link, so the
      // remaining maps are checked.
      if (entries < 0 || entries > capacity) {
        Find(map, kFree, zkFormat("map entry count %d", entries));
      } else {
        for (int32_t i = 0; i < entries; ++i) ClaimFree(zkLoadLEInt32(m + zkMapEntries + 4 * i));
      }
      map = zkLoadLEInt32(m + zkMapNext);
    }
  }

  // A free block is taken by number only: the engine writes "DEAD" when it
  // frees a block, but a block freed by a rolled-back or recovered
  // transaction keeps whatever it held, which nothing reads.
  void ClaimFree(int32_t number) {
    // Shares the owner array with Claim but does not look at the block's content, so a number
    // listed twice is caught here as already belonging to the free blocks.
    if (!InRange(number)) {
      Find(number, kFree, zkFormat("free block number out of range (block count %d)", static_cast<int64_t>(count_)));
      return;
    }
    const auto n = static_cast<uint32_t>(number);
    if (owners_[n] != nullptr) {
      Find(n, kFree, zkFormat("free block already belongs to %s", owners_[n]));
      return;
    }
    owners_[n] = kFree;
  }

  // Reads the section directory of a header block (block 0 or a
  // sub-header) into sections_, checking its invariant.
  void ReadDirectory(uint32_t block, const TzkBytes& image, uint32_t encryptionSection) {
    // The directory grows upward while the section data grows downward from the low end. An entry
    // is a length byte, the name and a 2-byte offset, and a section ends where the one before it
    // starts. With a low end of 4000 and a first offset of 3980, that section has 20 bytes and the
    // next one must end at 3980.
    const uint8_t* b = image.data();
    // Block 0 also loses the reserved part at its end; for a sub-header the third argument has no
    // effect.
    const uint32_t top = block == 0 ? usable_ - encryptionSection - 1 : usable_ - 1;
    const uint32_t lowEnd = zkLoadLE16(b + zkHdrLowEnd);
    // The directory needs at least its terminating zero byte, hence the + 1 in the lower bound.
    if (lowEnd < zkHdrDirectory + 1 || lowEnd > top) {
      Find(block, kHeader, zkFormat("low end of the section data %d", static_cast<int64_t>(lowEnd)));
      return;
    }
    uint32_t pos = zkHdrDirectory;
    uint32_t previous = lowEnd;  // the first section's data ends at the low end
    for (;;) {
      // Tested before the length byte is read, so the walk cannot take section data for a
      // directory entry.
      if (pos >= previous) {
        Find(block, kHeader, "section directory runs into the section data");
        return;
      }
      const uint32_t length = b[pos];
      if (length == 0) break;
      // An entry needs its length byte, the name, 2 offset bytes and 1 byte for the next length or
      // terminator. A 6-character name at position 100 needs 100 + 1 + 6 + 2 + 1 = 110 to be no
      // higher than the data already placed.
      if (pos + 1 + length + 2 + 1 > previous) {
        Find(block, kHeader, "section directory entry runs into the section data");
        return;
      }
      std::string name(reinterpret_cast<const char*>(b + pos + 1), length);
      const uint32_t offset = zkLoadLE16(b + pos + 1 + length);
      // Offsets may not rise from entry to entry, which keeps previous - offset from wrapping
      // below zero, and may not reach down into the directory. An equal offset is allowed and
      // gives an empty section.
      if (offset > previous || offset < pos + 1 + length + 2 + 1) {
        Find(block, kHeader, zkFormat("section \"%s\" at offset %d out of order", name, static_cast<int64_t>(offset)));
        return;
      }
      // Names are matched without regard to case. Block 0 takes precedence over sub-headers, and
      // among sub-headers the first one read wins. Sections stored before a faulty entry stay
      // usable.
      if (block == 0 || sections_.find(Upper(name)) == sections_.end())
        sections_[Upper(name)] = TzkSection{block, offset, previous - offset};
      previous = offset;
      pos += 1 + length + 2;
    }
  }

  static std::string Upper(std::string_view s) {
    std::string u(s);
    // Folds ASCII letters only, independent of the locale: 'a' is 97 and becomes 65. Other bytes
    // pass unchanged.
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
  }

  struct TzkSection {
    // 0 selects block0_; any other value is a key into subHeaders_.
    uint32_t Block = 0;
    uint32_t Offset = 0;
    uint32_t Size = 0;
  };

  // The section's bytes (in block 0 or a sub-header); nullptr when there
  // is none or it is smaller than `size`.
  const uint8_t* Section(std::string_view name, uint32_t size, const char* owner, bool required = true) {
    // The pointer returned leads into a kept image, so it stays usable for the rest of the run. A
    // section larger than asked for is accepted.
    auto it = sections_.find(Upper(name));
    if (it == sections_.end()) {
      // For an optional section, absence simply means the table lacks that feature, so nothing is
      // reported.
      if (required) Find(-1, owner, zkFormat("header section \"%s\" missing", std::string(name)));
      return nullptr;
    }
    if (it->second.Size < size) {
      Find(it->second.Block, owner, zkFormat("header section \"%s\" has %d bytes, expected %d", std::string(name),
                                             static_cast<int64_t>(it->second.Size), static_cast<int64_t>(size)));
      return nullptr;
    }
    const TzkBytes& image = it->second.Block == 0 ? block0_ : subHeaders_[it->second.Block];
    return image.data() + it->second.Offset;
  }

  // First gathers the (id, block) pairs from the section and its overflow chain, then claims the
  // blocks and adds their directories to sections_. It must precede the checks that look up
  // sections, as theirs may lie in a sub-header.
  void CheckSubHeaders() {
    const uint8_t* s = Section(zkSubHeadersSection, zkSubHeadersSize, kSubHeaders, false);
    if (s == nullptr) return;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    const uint32_t used = s[zkSubHeadersPairCount];
    if (used > zkSubHeadersInlinePairs) {
      Find(0, kSubHeaders, zkFormat("%d sub-header pairs", static_cast<int64_t>(used)));
      return;
    }
    for (uint32_t i = 0; i < used; ++i) pairs.emplace_back(zkLoadLEInt32(s + 8 * i), zkLoadLEInt32(s + 8 * i + 4));
    int32_t overflow = zkLoadLEInt32(s + zkSubHeadersFirstOverflow);
    // A pair takes 8 bytes after a 24-byte head, so a usable size of 4088 holds (4088 - 24) / 8 =
    // 508 pairs.
    const uint32_t capacity = (usable_ - 24) / 8;
    while (overflow != 0) {
      std::optional<TzkBytes> image = Claim(overflow, kSubHeaders, zkSigChildHeaderOverflow,
                                            zkOwnerChildHeaderOverflow);
      if (!image) break;
      const uint8_t* c = image->data();
      const uint32_t n = zkLoadLE16(c + zkChofCount);
      if (zkLoadLE16(c + zkChofCapacity) != capacity || n > capacity) {
        Find(overflow, kSubHeaders, zkFormat("overflow block capacity %d, count %d",
                                             static_cast<int64_t>(zkLoadLE16(c + zkChofCapacity)),
                                             static_cast<int64_t>(n)));
        // The pairs gathered so far are still checked below; just the rest of the overflow chain
        // is given up.
        break;
      }
      for (uint32_t i = 0; i < n; ++i)
        pairs.emplace_back(zkLoadLEInt32(c + zkChofPairs + 8 * i), zkLoadLEInt32(c + zkChofPairs + 8 * i + 4));
      overflow = zkLoadLEInt32(c + zkChofNext);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Ids must strictly rise across the inline pairs and the overflow blocks taken together, so
      // a repeated id is reported here too.
      if (i > 0 && pairs[i].first <= pairs[i - 1].first)
        Find(-1, kSubHeaders, zkFormat("sub-header ids out of order (%d after %d)", pairs[i].first, pairs[i - 1].first));
      bool ok = false;
      std::optional<TzkBytes> image = Claim(pairs[i].second, kSubHeaders, zkSigHeaderV2, pairs[i].first, &ok);
      // Stricter than most walks: a block with a wrong signature, number or id is skipped, because
      // its directory could add false sections that later checks would rely on.
      if (!image || !ok) continue;
      const auto block = static_cast<uint32_t>(pairs[i].second);
      // Stored before its directory is read, because sections_ then refers to this entry by block
      // number.
      subHeaders_[block] = std::move(*image);
      ReadDirectory(block, subHeaders_[block], 0);
    }
  }

  // ---- Streams ----
  void CheckStreams() {
    // The section names two chains, the dictionary and the stream map, and the map in turn names
    // the first block of each user stream. The descriptor may replace the default section name.
    std::string name = "Stream";
    int32_t ownerId = -1;  // taken from the first block when the dictionary has no stream descriptor
    if (const TzkBaseStreamDescriptor* stream = dictionary_.GetStreamDescriptor()) {
      if (!stream->GetHeaderSection().empty()) name = stream->GetHeaderSection();
      ownerId = stream->GetID();
    }
    const uint8_t* s = Section(name, 8, kStreams, false);
    if (s == nullptr) return;
    const int32_t dict = zkLoadLEInt32(s);
    const int32_t map = zkLoadLEInt32(s + 4);
    // The owner id is passed by reference: if it is still unknown, this walk fills it in, and the
    // chains walked after it must carry the same id.
    if (dict != 0) WalkStream(dict, "DICT", ownerId);
    if (map == 0) return;
    std::optional<TzkBytes> bytes = WalkStream(map, "SMAP", ownerId);
    if (!bytes) return;
    const TzkBytes& m = *bytes;
    if (m.size() < 4) {
      Find(map, kStreams, "stream map shorter than its count");
      return;
    }
    const int32_t n = zkLoadLEInt32(m.data());
    size_t pos = 4;
    for (int32_t i = 0; i < n; ++i) {
      // An entry is a length byte, the name and a 4-byte block number, so a 3-character name takes
      // 1 + 3 + 4 = 8 bytes. The tests run from left to right, which keeps the length byte from
      // being read past the end of the map.
      if (pos >= m.size() || m[pos] == 0 || pos + 1 + m[pos] + 4 > m.size()) {
        Find(map, kStreams, zkFormat("stream map entry %d does not fit the map", i));
        return;
      }
      const size_t length = m[pos];
      const int32_t first = zkLoadLEInt32(m.data() + pos + 1 + length);
      pos += 1 + length + 4;
      // The bytes of a user stream are not needed; the walk is made for its claims and findings.
      static_cast<void>(WalkStream(first, "USER", ownerId));
    }
  }

  // Walks one stream chain; returns its bytes when the chain is whole.
  std::optional<TzkBytes> WalkStream(int32_t first, std::string_view tag, int32_t& ownerId) {
    // Collects the data area of each block, then trims the result to the stored length. The caller
    // gets bytes back just when the chain, its tags and its block count all agree.
    const uint32_t data = usable_ - kStreamData;
    TzkBytes bytes;
    int64_t length = -1;
    int32_t block = first;
    uint32_t blocks = 0;
    bool whole = true;
    while (block != -1) {
      // Looks at the block before claiming it, to learn the owner id Claim should expect. Blocks
      // that Claim will refuse anyway are not read here.
      if (ownerId < 0 && InRange(block) && owners_[block] == nullptr) {
        if (std::optional<TzkBytes> peek = Read(static_cast<uint32_t>(block), kStreams))
          ownerId = zkLoadLEInt32(peek->data() + usable_);
      }
      std::optional<TzkBytes> image = Claim(block, kStreams, zkSigStreamBlock, ownerId);
      if (!image) return std::nullopt;
      const uint8_t* b = image->data();
      if (std::memcmp(b + kStreamTag, tag.data(), 4) != 0 || zkLoadLEInt32(b + kStreamFirst) != first) {
        Find(block, kStreams, zkFormat("block of the \"%s\" chain at %d carries another tag or first block",
                                       std::string(tag), first));
        // The walk goes on so that the rest of the chain is still claimed, but the bytes are
        // withheld at the end.
        whole = false;
      }
      if (blocks == 0) {
        length = zkLoadLEInt32(b + kStreamLength);
        // No stream can be longer than all blocks of the file filled with data, which bounds the
        // resize at the end.
        if (length < 0 || length > int64_t{count_} * data) {
          Find(block, kStreams, zkFormat("stream length %d", length));
          return std::nullopt;
        }
      } else if (zkLoadLEInt32(b + kStreamLength) != 0) {
        Find(block, kStreams, "stream length in a block after the first");
      }
      bytes.insert(bytes.end(), b + kStreamData, b + usable_);
      ++blocks;
      block = zkLoadLEInt32(b + kStreamNext);
    }
    // Rounds up, and an empty stream still owns one block. With 4056 data bytes per block, 5000
    // bytes need (5000 + 4055) / 4056 = 2 blocks.
    const int64_t needed = std::max<int64_t>(1, (length + data - 1) / data);
    if (blocks != needed) {
      Find(first, kStreams, zkFormat("stream of %d bytes in %d blocks, expected %d", length,
                                     static_cast<int64_t>(blocks), needed));
      return std::nullopt;
    }
    if (!whole) return std::nullopt;
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  }

  // ---- Heap block areas ----
  // Reads the area of a heap data block with `headerSize` header bytes.
  TzkHeapArea ParseHeapArea(uint32_t block, const uint8_t* b, uint32_t headerSize, const char* owner) {
    // The directory grows downward from the end of the usable bytes: entry count at -2, first
    // reusable entry at -4, reusable bytes at -6, then the entries, with the free area's offset
    // below the last one. The segments fill the space between the block header and that word.
    TzkHeapArea area;
    // Rounds up to a multiple of 4 while leaving at least 4 bytes after the header for the live
    // count: 24 header bytes give a start of 28, and 26 give 32.
    const uint32_t start = (headerSize + 7u) & ~3u;
    const uint32_t count = zkLoadLE16(b + usable_ - 2);
    // The first test keeps the unsigned subtraction in the second from wrapping when the stored
    // count is absurdly large.
    if (usable_ < 8 + 2 * count || usable_ - 8 - 2 * count < start) {
      Find(block, owner, zkFormat("heap directory of %d entries overlaps the segments", static_cast<int64_t>(count)));
      return area;
    }
    // With a usable size of 4088 and 3 entries, the entries lie at 4080, 4078 and 4076 and this
    // word lies at 4074.
    const uint32_t freeWord = usable_ - 8 - 2 * count;
    const uint32_t firstReusable = zkLoadLE16(b + usable_ - 4);
    const uint32_t reusable = zkLoadLE16(b + usable_ - 6);
    const uint32_t live = zkLoadLE16(b + start - 4);
    bool ok = true;
    if (firstReusable > count || reusable > freeWord - start) {
      Find(block, owner, zkFormat("heap reusable number %d or bytes %d invalid", static_cast<int64_t>(firstReusable),
                                  static_cast<int64_t>(reusable)));
      ok = false;
    }
    // Regions in use: segments (live and deleted) and the free area.
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    const uint32_t freeOffset = zkLoadLE16(b + freeWord);
    // 0 means the block has no free area, which is a normal state.
    if (freeOffset != 0) {
      // The size word is read just when it lies below the directory; otherwise 0 stands in and the
      // tests below reject the offset. The stored size leaves out 4 bytes: a free area at 4000
      // under a directory word at 4074 must store 70.
      const uint32_t freeSize = (freeOffset + 2 <= freeWord) ? zkLoadLE16(b + freeOffset) : 0;
      if ((freeOffset & 3) != 0 || freeOffset < start || freeOffset + 4 > freeWord ||
          freeOffset + freeSize + 4 != freeWord) {
        Find(block, owner, zkFormat("heap free area at %d invalid", static_cast<int64_t>(freeOffset)));
        ok = false;
      } else {
        regions.emplace_back(freeOffset, freeSize + 4);
      }
    }
    uint32_t liveFound = 0;
    std::set<uint32_t> reusableEntries;
    for (uint32_t k = 1; k <= count; ++k) {
      // The low two bits give the entry's state: 0 is a live segment, 1 a deleted one that still
      // occupies its bytes, 2 a reusable entry. Segments start on multiples of 4, which is what
      // frees those bits.
      const uint32_t e = zkLoadLE16(b + usable_ - 6 - 2 * k);
      switch (e & 3) {
        case 0:
        case 1: {
          const uint32_t offset = e & ~3u;
          // The order matters: the length word is read after its own position has been found to
          // lie inside the area.
          if (offset < start || offset + 2 > freeWord || offset + 2 + zkLoadLE16(b + offset) > freeWord) {
            Find(block, owner, zkFormat("heap segment %d outside the segment area", static_cast<int64_t>(k)));
            ok = false;
            break;
          }
          const uint32_t length = zkLoadLE16(b + offset);
          // Padded to 4 bytes, except a segment at the top of the area.
          regions.emplace_back(offset, std::min((length + 2 + 3) & ~3u, freeWord - offset));
          // A deleted segment counts for the overlap and coverage tests, but it stays out of Live,
          // so a reference to it is reported as not live.
          if ((e & 3) == 0) {
            ++liveFound;
            area.Live[k] = {offset, length};
          }
          break;
        }
        case 2:
          reusableEntries.insert(k);
          break;
        default:
          Find(block, owner, zkFormat("heap directory entry %d invalid", static_cast<int64_t>(k)));
          ok = false;
      }
    }
    if (liveFound != live) {
      Find(block, owner, zkFormat("heap live count %d, directory has %d", static_cast<int64_t>(live),
                                  static_cast<int64_t>(liveFound)));
      ok = false;
    }
    // Sorting by start makes it enough to compare neighbours: if any two regions overlap, some
    // adjacent pair does too.
    std::sort(regions.begin(), regions.end());
    for (size_t i = 1; i < regions.size(); ++i) {
      if (regions[i - 1].first + regions[i - 1].second > regions[i].first) {
        Find(block, owner, zkFormat("heap regions at %d and %d overlap", static_cast<int64_t>(regions[i - 1].first),
                                    static_cast<int64_t>(regions[i].first)));
        ok = false;
      }
    }
    if (!regions.empty() && regions.back().first + regions.back().second > freeWord) {
      Find(block, owner, "heap segment reaches into the directory");
      ok = false;
    }
    // Bytes in no region are left by shrunk or moved segments and counted
    // in the reusable bytes (which may count more); a compaction leaves at
    // most 7 bytes below the directory uncounted. A segment length that
    // shrinks in place leaves more.
    if (ok) {
      // Done just when no test has failed so far: with overlapping regions the covered sum could
      // exceed the area and the unsigned subtraction would wrap.
      uint32_t covered = 0;
      for (const auto& region : regions) covered += region.second;
      const uint32_t uncovered = freeWord - start - covered;
      if (uncovered > reusable + 7) {
        Find(block, owner, zkFormat("heap area has %d bytes in no segment, %d reusable",
                                    static_cast<int64_t>(uncovered), static_cast<int64_t>(reusable)));
        ok = false;
      }
    }
    // The reusable chain holds exactly the reusable entries.
    uint32_t k = firstReusable;
    std::set<uint32_t> chained;
    while (k != 0 && ok) {
      // The insert fails on an entry seen before, so a circular chain ends here instead of
      // looping.
      if (k > count || reusableEntries.count(k) == 0 || !chained.insert(k).second) {
        Find(block, owner, zkFormat("heap reusable chain broken at %d", static_cast<int64_t>(k)));
        ok = false;
        break;
      }
      // In a reusable entry the upper 14 bits hold the number of the next one: the value 14 is
      // state 2 with next entry 3, and the value 2 ends the chain.
      k = zkLoadLE16(b + usable_ - 6 - 2 * k) >> 2;
    }
    // The loop has shown that each chained entry is reusable, so equal sizes mean the two sets are
    // the same.
    if (ok && chained.size() != reusableEntries.size()) {
      Find(block, owner, "heap reusable entries missing from the chain");
      ok = false;
    }
    area.Valid = ok;
    return area;
  }

  // Heap map chain of a heap: claims its blocks, returns the data blocks
  // it lists.
  std::set<uint32_t> WalkHeapMap(int32_t first, int32_t ownerId, const char* owner) {
    // The listed data blocks are not claimed here; the caller compares them with the blocks it
    // reached another way.
    std::set<uint32_t> listed;
    const uint32_t capacity = (usable_ - zkHeapMapEntries) / zkHeapMapEntrySize;
    int32_t map = first;
    while (map != 0) {
      std::optional<TzkBytes> image = Claim(map, owner, zkSigHeapMap, ownerId);
      if (!image) break;
      const uint8_t* m = image->data();
      const uint32_t n = zkLoadLE16(m + zkHeapMapCount);
      if (n > capacity) {
        Find(map, owner, zkFormat("heap map entry count %d", static_cast<int64_t>(n)));
        break;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t data = zkLoadLEInt32(m + zkHeapMapEntries + zkHeapMapEntrySize * i);
        // The range test runs first, so the returned set has just valid block numbers and each
        // block appears once even if the map repeats it.
        if (!InRange(data) || !listed.insert(static_cast<uint32_t>(data)).second)
          Find(map, owner, zkFormat("heap map entry %d names block %d", static_cast<int64_t>(i), data));
      }
      map = zkLoadLEInt32(m + zkHeapMapNext);
    }
    return listed;
  }

  // ---- Records ----
  void CheckRecords() {
    TzkBaseRecordEngine* engine = table_.Records;
    // A table without a record engine is left alone, and the index check then skips its comparison
    // with the records.
    if (engine == nullptr) return;
    const TzkBaseRecordDescriptor* descriptor = dictionary_.GetRecordDescriptor();
    std::string name = descriptor && !descriptor->GetHeaderSection().empty() ? descriptor->GetHeaderSection() : "Record";
    // Used later for slot geometry, payload ranges, uncompressed items and the read buffer, so it
    // is set before either walk.
    recordLength_ = static_cast<uint32_t>(engine->GetRecordLength());
    // The engine's class decides which block layout is expected; the section name comes from the
    // descriptor or falls back to "Record".
    if (auto* s = dynamic_cast<TzkStaticRecordEngine*>(engine)) {
      CheckStaticRecords(*s, name);
    } else if (auto* v = dynamic_cast<TzkVariableRecordEngine*>(engine)) {
      CheckVariableRecords(*v, name);
    } else {
      Find(-1, kRecords, "record engine not known to the checker");
      return;
    }
    // Must follow the raw walk, because the references the engine returns are compared with those
    // the walk put into rawRefs_.
    if (options_.ReadThroughEngines) ReadRecords(*engine);
  }

  // Follows the data block chain, rebuilds the counters from the slot bitmaps and compares them
  // with the section's stored totals. The separate chain of blocks with free slots is checked
  // afterwards against the set found on the way.
  void CheckStaticRecords(TzkStaticRecordEngine& engine, const std::string& name) {
    const uint8_t* s = Section(name, zkStaticRecordSectionSize, kRecords);
    if (s == nullptr) return;
    const int32_t records = zkLoadLEInt32(s);
    const int32_t firstBlock = zkLoadLEInt32(s + 4);
    const int32_t lastBlock = zkLoadLEInt32(s + 8);
    const int32_t freeSlots = zkLoadLEInt32(s + 12);
    const int32_t firstFree = zkLoadLEInt32(s + 16);
    // Geometry, as the format computes it.
    const uint32_t length = std::max<uint32_t>(recordLength_, 4);
    // A slot costs its bytes plus one bitmap bit. With 4088 usable bytes and records of 100, that
    // is 4056 * 8 / 801 = 40 slots and a bitmap of 5 bytes.
    const uint32_t perBlock = ((usable_ - 32) * 8) / (length * 8 + 1);
    const uint32_t bitmap = (perBlock + 7) / 8;
    // Spreads the remaining space over the slots: (4088 - 5 - 32) / 40 = 101 bytes each in the
    // same example.
    uint32_t slot = ((usable_ - bitmap - 32) / perBlock) & 0xFFFF;
    // Clears low bits for alignment as long as the record still fits. 101 becomes 100; clearing
    // the next set bit would give 96, which is below 100, so the loop stops at 100.
    for (uint32_t k = 0; k < 16; ++k) {
      const uint32_t cleared = slot & ~(1u << k);
      if (cleared < length) break;
      slot = cleared;
    }
    // Slots end flush with the usable area, so any gap lies between the bitmap and the first slot:
    // 4088 - 100 * 40 = 88.
    const uint32_t firstSlot = usable_ - slot * perBlock;
    const int32_t id = engine.GetBlockOwnerID();

    int64_t used = 0, freeTotal = 0;
    std::set<uint32_t> withFree;
    int32_t previous = 0;
    int32_t block = firstBlock;
    while (block != 0) {
      std::optional<TzkBytes> image = Claim(block, kRecords, zkRecordDataSignature, id);
      if (!image) break;
      const uint8_t* b = image->data();
      const auto n = static_cast<uint32_t>(block);
      // The first block must have 0 as its previous link, which is why previous starts at 0.
      if (zkLoadLEInt32(b + kStaticPrev) != previous)
        Find(block, kRecords, zkFormat("previous data block %d, expected %d", zkLoadLEInt32(b + kStaticPrev), previous));
      uint32_t bits = 0;
      std::vector<bool> slotUsed(perBlock + 1, false);
      for (uint32_t i = 1; i <= perBlock; ++i) {
        if ((b[kStaticBitmap + (i - 1) / 8] >> ((i - 1) % 8)) & 1) {
          slotUsed[i] = true;
          ++bits;
          // Builds the reference the engine should return, with slots counted from 1: slot 3 of
          // block 5 is (5 << 32) | 3.
          rawRefs_.insert((int64_t{block} << 32) | i);
          Payload(n, firstSlot + (i - 1) * slot, recordLength_);
        }
      }
      // The bitmap is rounded up to whole bytes, so its last byte can have bits without a slot,
      // and those must stay clear.
      for (uint32_t i = perBlock + 1; i <= bitmap * 8; ++i)
        if ((b[kStaticBitmap + (i - 1) / 8] >> ((i - 1) % 8)) & 1) Find(block, kRecords, "bitmap bit past the last slot");
      if (zkLoadLE16(b + kStaticUsed) != bits)
        Find(block, kRecords, zkFormat("used count %d, bitmap has %d", static_cast<int64_t>(zkLoadLE16(b + kStaticUsed)),
                                       static_cast<int64_t>(bits)));
      // The free slot chain holds exactly the unused slots.
      uint32_t free = 0;
      uint32_t k = zkLoadLE16(b + kStaticFirstFree);
      std::vector<bool> seen(perBlock + 1, false);
      while (k != 0) {
        // The range test guards the two lookups after it. A slot that is marked used or was met
        // before also ends the walk, so a loop in the chain cannot hang it.
        if (k > perBlock || slotUsed[k] || seen[k]) {
          Find(block, kRecords, zkFormat("free slot chain broken at slot %d", static_cast<int64_t>(k)));
          break;
        }
        seen[k] = true;
        ++free;
        // The link is stored in the first bytes of the free slot itself.
        k = zkLoadLE32(b + firstSlot + (k - 1) * slot);
      }
      if (free + bits != perBlock)
        Find(block, kRecords, zkFormat("%d free slots chained, %d used, %d slots", static_cast<int64_t>(free),
                                       static_cast<int64_t>(bits), static_cast<int64_t>(perBlock)));
      used += bits;
      freeTotal += perBlock - bits;
      if (bits < perBlock) withFree.insert(n);
      previous = block;
      block = zkLoadLEInt32(b + kStaticNext);
      dataBlocks_.push_back(n);
      // Kept because the free-slot chain below reads each block's next-free link after this loop
      // is over.
      dataImages_[n] = std::move(*image);
    }
    // For an empty table both values are 0. After a chain that broke off early, this test and the
    // totals below can report differences that stem from the same break.
    if (previous != lastBlock)
      Find(-1, kRecords, zkFormat("last data block %d, the chain ends at %d", lastBlock, previous));
    if (used != records) Find(-1, kRecords, zkFormat("record count %d, blocks hold %d", records, used));
    if (freeTotal != freeSlots) Find(-1, kRecords, zkFormat("free slot count %d, blocks have %d", freeSlots, freeTotal));
    // The chain of blocks with a free slot lists exactly those blocks.
    std::set<uint32_t> chained;
    block = firstFree;
    while (block != 0) {
      const auto n = static_cast<uint32_t>(block);
      // Membership in dataImages_ is tested before the image is used, so the walk stays within
      // blocks already claimed by the data chain and does not claim them again.
      if (!InRange(block) || dataImages_.count(n) == 0 || !chained.insert(n).second) {
        Find(block, kRecords, "chain of blocks with a free slot names a block outside the data chain or twice");
        break;
      }
      block = zkLoadLEInt32(dataImages_[n].data() + kStaticNextFree);
    }
    if (chained != withFree)
      Find(-1, kRecords, zkFormat("chain of blocks with a free slot has %d blocks, %d have one",
                                  static_cast<int64_t>(chained.size()), static_cast<int64_t>(withFree.size())));
  }

  // Works in two passes. The first claims and parses the blocks of the chain, the second
  // classifies their items; a forwarder may name a body in a block that comes later, so bodies are
  // matched after both.
  void CheckVariableRecords(TzkVariableRecordEngine& engine, const std::string& name) {
    const uint8_t* s = Section(name, zkVariableRecordSectionSize, kRecords);
    if (s == nullptr) return;
    const int32_t records = zkLoadLEInt32(s);
    const int32_t firstBlock = zkLoadLEInt32(s + 4);
    const int32_t lastBlock = zkLoadLEInt32(s + 8);
    const int32_t firstMap = zkLoadLEInt32(s + 12);
    const int32_t id = engine.GetBlockOwnerID();

    std::map<uint32_t, TzkHeapArea> areas;
    int32_t previous = 0;
    int32_t block = firstBlock;
    while (block != 0) {
      std::optional<TzkBytes> image = Claim(block, kRecords, zkHeapDataSignature, id);
      if (!image) break;
      const uint8_t* b = image->data();
      const auto n = static_cast<uint32_t>(block);
      if (zkLoadLEInt32(b + kVarPrev) != previous)
        Find(block, kRecords, zkFormat("previous heap block %d, expected %d", zkLoadLEInt32(b + kVarPrev), previous));
      areas[n] = ParseHeapArea(n, b, zkVariableRecordBlockHeaderSize, kRecords);
      // Limited to valid areas, since the live list of a damaged block may be empty just because
      // parsing failed.
      if (areas[n].Valid && areas[n].Live.empty()) Find(block, kRecords, "heap data block without items");
      previous = block;
      block = zkLoadLEInt32(b + kVarNext);
      dataImages_[n] = std::move(*image);
    }
    if (previous != lastBlock)
      Find(-1, kRecords, zkFormat("last heap block %d, the chain ends at %d", lastBlock, previous));
    for (uint32_t listed : WalkHeapMap(firstMap, id, kRecords))
      if (areas.count(listed) == 0) Find(listed, kRecords, "heap map lists a block outside the data chain");

    // Items: homes (records), forwarders, bodies.
    std::map<int64_t, int> bodyRefs;  // body ref -> times a forwarder names it
    std::set<int64_t> bodies;
    int64_t homes = 0;
    for (auto& [n, area] : areas) {
      const uint8_t* b = dataImages_[n].data();
      for (auto& [segment, place] : area.Live) {
        // Skips the 2-byte length word, so item[0] is the flag byte.
        const uint8_t* item = b + place.first + 2;
        const uint32_t length = place.second;
        const int64_t ref = (int64_t{n} << 32) | segment;
        // A forwarder is exactly 9 bytes; every other item at least 10.
        if (length < zkRecItemMinData || (length == zkRecItemMinData && item[0] != zkRecItemForwarder)) {
          Find(n, kRecords, zkFormat("record item %d of %d bytes", static_cast<int64_t>(segment),
                                     static_cast<int64_t>(length)));
          continue;
        }
        const uint8_t flags = item[0];
        // Four flag bits are defined, and an item cannot be a body and a forwarder at once.
        if ((flags & ~0x0F) != 0 || ((flags & zkRecItemBody) && (flags & zkRecItemForwarder))) {
          Find(n, kRecords, zkFormat("record item %d flags %x", static_cast<int64_t>(segment),
                                     static_cast<int64_t>(flags)));
          continue;
        }
        uint32_t dataLength = length - 1;
        // The last byte gives the number of padding bytes, itself included, which is why 0 is
        // refused. A padded item of 12 bytes ending in 3 has 12 - 1 - 3 = 8 data bytes.
        if (flags & zkRecItemPadded) {
          const uint32_t pad = item[length - 1];
          if (pad == 0 || pad > dataLength) {
            Find(n, kRecords, zkFormat("record item %d padding %d", static_cast<int64_t>(segment),
                                       static_cast<int64_t>(pad)));
            continue;
          }
          dataLength -= pad;
        }
        // A body is the moved content of a record whose home stays elsewhere. Just homes count as
        // records and enter rawRefs_; otherwise a moved record would be counted twice.
        if (flags & zkRecItemBody) {
          bodies.insert(ref);
        } else {
          ++homes;
          rawRefs_.insert(ref);
        }
        if (flags & zkRecItemForwarder) {
          if (dataLength != 8) {
            Find(n, kRecords, zkFormat("forwarder %d of %d bytes", static_cast<int64_t>(segment),
                                       static_cast<int64_t>(dataLength)));
            continue;
          }
          // The 8 bytes are the target reference: the segment number in the lower half, the block
          // number in the upper half.
          const int64_t target = (int64_t{zkLoadLEInt32(item + 5)} << 32) | zkLoadLE32(item + 1);
          ++bodyRefs[target];
          continue;
        }
        // Other items may have any data length, so the record length can be tested just for items
        // flagged as uncompressed.
        if ((flags & zkRecItemUncompressed) && dataLength != recordLength_)
          Find(n, kRecords, zkFormat("uncompressed record item %d of %d bytes, records have %d",
                                     static_cast<int64_t>(segment), static_cast<int64_t>(dataLength),
                                     static_cast<int64_t>(recordLength_)));
        // The data starts 3 bytes into the segment, after the 2-byte length word and the flag
        // byte.
        Payload(n, place.first + 3, dataLength);
      }
    }
    for (const auto& [target, times] : bodyRefs) {
      if (bodies.count(target) == 0)
        Find(static_cast<int64_t>(static_cast<uint64_t>(target) >> 32), kRecords,
             zkFormat("forwarder names segment %d, which is not a record body",
                      static_cast<int64_t>(static_cast<uint32_t>(target))));
      else if (times != 1)
        Find(static_cast<int64_t>(static_cast<uint64_t>(target) >> 32), kRecords,
             zkFormat("record body named by %d forwarders", static_cast<int64_t>(times)));
    }
    for (int64_t body : bodies)
      if (bodyRefs.count(body) == 0)
        Find(static_cast<int64_t>(static_cast<uint64_t>(body) >> 32), kRecords,
             zkFormat("record body %d named by no forwarder", static_cast<int64_t>(static_cast<uint32_t>(body))));
    if (homes != records) Find(-1, kRecords, zkFormat("record count %d, heap holds %d records", records, homes));
  }

  // Reads every record through the engine; the RefNrs must be those of
  // the raw walk.
  void ReadRecords(TzkBaseRecordEngine& engine) {
    // Starts from 0 and passes the last reference back in to get the next, until the engine
    // answers 0. The full record images are kept for the index and BLOB checks.
    TzkBytes record(recordLength_);
    TzkRefNr start = 0;
    size_t steps = 0;
    std::set<int64_t> read;
    try {
      for (;;) {
        TzkRefNr refNr = 0;
        engine.NextRefNr(transaction_, refNr, record.data(), start);
        if (refNr == 0) break;
        // A repeated reference, or more steps than the blocks have records plus one, means the
        // engine is going round in circles. Without this the loop might not finish.
        if (++steps > rawRefs_.size() + 1 || !read.insert(refNr).second) {
          Find(-1, kRecords, "record walk does not end");
          break;
        }
        records_.emplace_back(refNr, record);
        start = refNr;
      }
    } catch (const EzkBaseException& e) {
      Find(-1, kRecords, std::string("record walk failed: ") + e.what());
      // Tells later checks that records_ is incomplete: CheckTree then skips its comparison with
      // the records, and CheckBlobs does not follow BLOB numbers.
      recordsWhole_ = false;
    }
    // Compares the references themselves, so a difference is reported even when both counts in the
    // message are equal.
    if (read != rawRefs_) {
      Find(-1, kRecords, zkFormat("the engine walks %d records, the blocks hold %d", static_cast<int64_t>(read.size()),
                                  static_cast<int64_t>(rawRefs_.size())));
      recordsWhole_ = false;
    }
    result_.Records = static_cast<int32_t>(records_.size());
  }

  // ---- Indexes ----
  void CheckIndexes() {
    // One header block holds the roots and counts of the indexes; each tree is then walked from
    // its root and compared with those values.
    TzkBaseIndicesEngine* indices = table_.Indices;
    if (indices == nullptr) return;
    auto* simple = dynamic_cast<TzkSimpleIndicesEngine*>(indices);
    if (simple == nullptr) {
      Find(-1, kIndexes, "indices engine not known to the checker");
      return;
    }
    const uint8_t* s = Section(simple->GetSectionName(), zkIndicesSectionSize, kIndexes);
    if (s == nullptr) return;
    const int32_t headerBlock = zkLoadLEInt32(s);
    // -1 means that no header block was ever set up, which is acceptable just while there are no
    // indexes.
    if (headerBlock == -1) {
      if (indices->GetIndexEngineCount() > 0) Find(-1, kIndexes, "no indices header block");
      return;
    }
    std::optional<TzkBytes> header = Claim(headerBlock, kIndexes, zkSigIndexNode, indices->GetID());
    if (!header) return;
    const uint8_t* h = header->data();
    for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i) {
      TzkBaseIndexEngine* engine = indices->GetIndexEngine(i);
      if (engine == nullptr) continue;
      auto* tree = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(engine);
      if (tree == nullptr) {
        Find(-1, kIndexes, zkFormat("index %d: engine not known to the checker", i));
        continue;
      }
      const int32_t number = engine->GetIndexId();
      // The header arrays have 256 entries, so any other number would read outside its array.
      if (number < 0 || number > 255) continue;
      const auto keyLength = static_cast<uint32_t>(engine->KeyEngine().GetKeyLength());
      if (zkLoadLE16(h + kIdxKeyLengths + 2 * number) != keyLength)
        Find(headerBlock, kIndexes, zkFormat("index %d: key length %d, the key engine's is %d", number,
                                             static_cast<int64_t>(zkLoadLE16(h + kIdxKeyLengths + 2 * number)),
                                             static_cast<int64_t>(keyLength)));
      CheckTree(*tree, headerBlock, zkLoadLEInt32(h + kIdxRoots + 4 * number),
                zkLoadLEInt32(h + kIdxNodeCounts + 4 * number), zkLoadLE32(h + kIdxKeyCounts + 4 * number));
    }
  }

  // State carried through the recursion over one tree. The leaves are visited from left to right,
  // which is what makes the running leaf links and the ordered entry list possible.
  struct TzkTreeWalk {
    TzkStaticKeyBstarTreeIndexEngine* Engine = nullptr;
    std::string Name;
    int32_t Nodes = 0;
    // Level of the first leaf reached; the other leaves must lie at the same level.
    int32_t Depth = -1;
    // Starts at -1, the value expected in the first leaf's previous link.
    int32_t PreviousLeaf = -1;
    int32_t PreviousNext = -2;  // -2: no leaf yet
    // Set when part of the tree could not be walked; node and key totals are then not compared, as
    // they would be too low.
    bool Broken = false;
    std::vector<TzkEntry> Entries;
  };

  int CompareEntries(const TzkTreeWalk& w, const TzkEntry& a, const TzkEntry& b, bool withRefNr) const {
    const int c = w.Engine->KeyEngine().CompareKeys(a.Key.data(), b.Key.data(), 0, 0);
    // Reduces the key engine's answer to -1, 0 or 1. Equal keys are ordered by their references if
    // the caller asks for it.
    if (c != 0 || !withRefNr) return (c > 0) - (c < 0);
    return (a.RefNr > b.RefNr) - (a.RefNr < b.RefNr);
  }

  // Walks a subtree; returns its first and last entry (nullopt when
  // broken or empty).
  std::optional<std::pair<TzkEntry, TzkEntry>> WalkNode(TzkTreeWalk& w, int32_t block, int32_t level, bool isRoot) {
    // Bounds the recursion before anything is read, so a damaged tree cannot exhaust the stack.
    if (level > zkMaxTreeDepth) {
      Find(block, kIndexes, w.Name + ": tree deeper than the limit");
      w.Broken = true;
      return std::nullopt;
    }
    ++w.Nodes;
    bool ok = false;
    std::optional<TzkBytes> image = Claim(block, kIndexes, zkSigIndexNode, w.Engine->GetID(), &ok);
    // Unlike a chain walk, this also gives up on a wrong signature, number or id, because the
    // content would be read as child pointers.
    if (!image || !ok) {
      w.Broken = true;
      return std::nullopt;
    }
    const uint8_t* node = image->data();
    const int32_t start = zkLoadLE16(node + zkNodeStart);
    const int32_t count = zkLoadLE16(node + zkNodeCount);
    const int32_t keyLength = w.Engine->KeyEngine().GetKeyLength();
    if (node[zkNodeKind] == zkNodeLeaf) {
      if (w.Depth == -1) w.Depth = level;
      if (level != w.Depth) Find(block, kIndexes, w.Name + ": leaves at different depths");
      // Entries fill a window of slots rather than starting at slot 0: start 3 with count 5 means
      // slots 3 to 7. An empty leaf is a fault, as an empty tree has no root at all.
      if (count < 1 || start + count > w.Engine->LeafCapacity()) {
        Find(block, kIndexes, zkFormat("%s: leaf window %d + %d", w.Name, static_cast<int64_t>(start),
                                       static_cast<int64_t>(count)));
        w.Broken = true;
        return std::nullopt;
      }
      if (zkLoadLEInt32(node + zkNodePrev) != w.PreviousLeaf)
        Find(block, kIndexes, zkFormat("%s: previous leaf %d, expected %d", w.Name, zkLoadLEInt32(node + zkNodePrev),
                                       w.PreviousLeaf));
      // A next link can be judged just when the following leaf is reached, so it is remembered
      // until then; CheckTree tests the last one.
      if (w.PreviousNext != -2 && w.PreviousNext != block)
        Find(w.PreviousLeaf, kIndexes, zkFormat("%s: next leaf %d, expected %d", w.Name, w.PreviousNext, block));
      w.PreviousLeaf = block;
      w.PreviousNext = zkLoadLEInt32(node + zkNodeNext);
      const int32_t entrySize = w.Engine->LeafEntrySize();
      // An index is kept rather than a pointer, since the entry list may move as it grows.
      const size_t first = w.Entries.size();
      for (int32_t j = start; j < start + count; ++j) {
        const uint8_t* e = node + zkNodeContent + j * entrySize;
        TzkEntry entry;
        entry.Key.assign(e, e + keyLength);
        // Where the key is itself the reference, the entry has no separate copy and the value is
        // read from the key's place.
        entry.RefNr = w.Engine->KeyIsReference() ? zkLoadLEInt64(e) : zkLoadLEInt64(e + w.Engine->KeySlotSize());
        // Compares with the last entry read, also across leaf borders, so the whole tree must rise
        // strictly by key and then reference.
        if (!w.Entries.empty() && CompareEntries(w, w.Entries.back(), entry, true) >= 0)
          Find(block, kIndexes, zkFormat("%s: entries out of order at slot %d", w.Name, static_cast<int64_t>(j)));
        w.Entries.push_back(std::move(entry));
      }
      return std::make_pair(w.Entries[first], w.Entries.back());
    }
    if (node[zkNodeKind] != zkNodeInternal) {
      Find(block, kIndexes, zkFormat("%s: node kind %d", w.Name, static_cast<int64_t>(node[zkNodeKind])));
      w.Broken = true;
      return std::nullopt;
    }
    if (count < 1 || count > w.Engine->InternalCapacity()) {
      Find(block, kIndexes, zkFormat("%s: %d separators", w.Name, static_cast<int64_t>(count)));
      w.Broken = true;
      return std::nullopt;
    }
    if (zkLoadLEInt32(node + zkNodePrev) != -1 || zkLoadLEInt32(node + zkNodeNext) != -1)
      Find(block, kIndexes, w.Name + ": internal node with leaf links");
    const int32_t entrySize = w.Engine->InternalEntrySize();
    const int32_t separatorSize = entrySize - 4;
    std::vector<TzkEntry> separators;
    // A node with n separators has n + 1 children: the first child number stands before the first
    // separator, the others follow their separator. Two separators therefore give three children.
    std::vector<int32_t> children{zkLoadLEInt32(node + zkNodeContent)};
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* s = node + zkNodeContent + 4 + i * entrySize;
      TzkEntry separator;
      separator.Key.assign(s, s + keyLength);
      separator.RefNr = w.Engine->SeparatorsCarryRefNr() ? zkLoadLEInt64(s + w.Engine->KeySlotSize()) : 0;
      separators.push_back(std::move(separator));
      children.push_back(zkLoadLEInt32(s + separatorSize));
    }
    // Frees the block image before descending, so that the recursion keeps just separators and
    // child numbers for each level.
    image.reset();
    std::optional<std::pair<TzkEntry, TzkEntry>> range;
    const bool withRefNr = w.Engine->SeparatorsCarryRefNr();
    for (size_t i = 0; i < children.size(); ++i) {
      std::optional<std::pair<TzkEntry, TzkEntry>> child = WalkNode(w, children[i], level + 1, false);
      // The remaining children are not visited after a broken one, so their blocks can turn up in
      // the final sweep as belonging to no owner.
      if (!child) return std::nullopt;
      // Separator i is not below any entry of child i, and below every
      // entry of child i + 1.
      if (i < separators.size() && CompareEntries(w, separators[i], child->second, withRefNr) < 0)
        Find(block, kIndexes, zkFormat("%s: separator %d below its left child", w.Name, static_cast<int64_t>(i)));
      if (i > 0 && CompareEntries(w, separators[i - 1], child->first, withRefNr) >= 0)
        Find(block, kIndexes,
             zkFormat("%s: separator %d not below its right child", w.Name, static_cast<int64_t>(i - 1)));
      // The first child supplies the lower end of the range, and each later child moves the upper
      // end.
      if (!range) range = child;
      range->second = child->second;
    }
    static_cast<void>(isRoot);
    return range;
  }

  void CheckTree(TzkStaticKeyBstarTreeIndexEngine& engine, int32_t headerBlock, int32_t root, int32_t nodes,
                 uint32_t keys) {
    TzkTreeWalk w;
    w.Engine = &engine;
    w.Name = "index \"" + engine.GetIndexName() + "\"";
    // A root of -1 is an empty tree. Nothing is walked, and the stored node and key counts must
    // then both be 0.
    if (root != -1) {
      static_cast<void>(WalkNode(w, root, 0, true));
      if (!w.Broken && w.PreviousNext != -1)
        Find(w.PreviousLeaf, kIndexes, zkFormat("%s: last leaf's next link %d", w.Name, w.PreviousNext));
    }
    if (w.Broken) return;
    if (w.Nodes != nodes)
      Find(headerBlock, kIndexes, zkFormat("%s: node count %d, the tree has %d", w.Name, nodes,
                                           static_cast<int64_t>(w.Nodes)));
    if (w.Entries.size() != keys)
      Find(headerBlock, kIndexes, zkFormat("%s: key count %d, the tree has %d", w.Name, static_cast<int64_t>(keys),
                                           static_cast<int64_t>(w.Entries.size())));
    if (!engine.AllowsDuplicates()) {
      // The entries are already in order, so duplicates stand next to each other. An equal key is
      // let through if the index permits duplicates just for keys with a null.
      for (size_t i = 1; i < w.Entries.size(); ++i)
        if (CompareEntries(w, w.Entries[i - 1], w.Entries[i], false) == 0 &&
            !(engine.DuplicatesOnlyWithNull() && engine.KeyEngine().KeyHasNull(w.Entries[i].Key.data())))
          Find(-1, kIndexes, w.Name + ": duplicate key in a unique index");
    }
    // The comparison needs the complete set of records; with some missing, sound entries would be
    // reported as having no record.
    if (!options_.ReadThroughEngines || !recordsWhole_ || table_.Records == nullptr) return;
    // One entry per record, with the key the key engine builds.
    std::vector<TzkEntry> expected;
    const TzkBaseKeyEngine& keyEngine = engine.KeyEngine();
    TzkBytes key(static_cast<size_t>(keyEngine.GetKeyLength()));
    for (const auto& [refNr, record] : records_) {
      TzkErrorCode code = 0;
      try {
        code = keyEngine.BuildKey(record.data(), key.data(), false, refNr);
      } catch (const EzkBaseException& e) {
        Find(-1, kIndexes, w.Name + ": key build failed: " + e.what());
        return;
      }
      // Answer 1 means that this record gets no entry in the index, so none is expected; any other
      // non-zero answer is an error.
      if (code == 1) continue;
      if (code != 0) {
        Find(-1, kIndexes, zkFormat("%s: key build answered %d", w.Name, static_cast<int64_t>(code)));
        return;
      }
      expected.push_back({key, refNr});
    }
    // Orders by reference and then raw key bytes rather than by the key engine, so two keys that
    // the engine calls equal but whose bytes differ count as different.
    auto byBytes = [](const TzkEntry& a, const TzkEntry& b) {
      return a.RefNr != b.RefNr ? a.RefNr < b.RefNr : a.Key < b.Key;
    };
    std::vector<TzkEntry> found = w.Entries;
    std::sort(found.begin(), found.end(), byBytes);
    std::sort(expected.begin(), expected.end(), byBytes);
    size_t i = 0, j = 0, missing = 0, extra = 0;
    // Merges the two sorted lists. Expecting references 1, 2, 4 and finding 1, 3, 4 gives one
    // missing (2) and one extra (3). An entry with the right reference but the wrong key counts
    // once on each side.
    while (i < expected.size() || j < found.size()) {
      if (j == found.size() || (i < expected.size() && byBytes(expected[i], found[j]))) {
        ++missing, ++i;
      } else if (i == expected.size() || byBytes(found[j], expected[i])) {
        ++extra, ++j;
      } else {
        ++i, ++j;
      }
    }
    if (missing || extra)
      Find(-1, kIndexes, zkFormat("%s: %d records without their entry, %d entries without their record", w.Name,
                                  static_cast<int64_t>(missing), static_cast<int64_t>(extra)));
  }

  // ---- BLOBs ----
  void CheckBlobs() {
    TzkBaseBlobEngine* engine = table_.Blobs;
    if (engine == nullptr) return;
    if (!recordsWhole_ && table_.Records != nullptr) {
      Find(-1, kBlobs, "BLOBs not checked: the records could not be read");
      // Still claims what can be recognised as BLOB blocks, so the final sweep does not list each
      // of them.
      ClaimUnreachedBlobBlocks(engine);
      return;
    }
    // The BLOB numbers in the records' BLOB fields, each used once.
    const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
    std::vector<int32_t> blobFields;
    for (int32_t f = 0; f < fields.GetFieldCount(); ++f)
      if (zkIsBlobType(fields.GetField(f)->GetFieldType())) blobFields.push_back(f);
    // The set removes repeats, so a BLOB shared by two fields is reported once here and then
    // walked a single time.
    std::set<TzkBlobNumber> numbers;
    for (const auto& [refNr, record] : records_) {
      for (int32_t f : blobFields) {
        if (fields.IsFieldNull(f, record.data())) continue;
        const TzkBlobNumber number = zkLoadLE64(fields.GetFieldDataPtr(f, record.data()));
        // 0 means the field has no BLOB, even though it is not null.
        if (number == 0) continue;
        if (!numbers.insert(number).second)
          Find(-1, kBlobs, zkFormat("BLOB %d used by two fields", static_cast<int64_t>(number)));
      }
    }
    result_.Blobs = static_cast<int32_t>(numbers.size());
    if (auto* simple = dynamic_cast<TzkSimpleBlobEngine*>(engine)) {
      for (TzkBlobNumber number : numbers) CheckSimpleBlob(*simple, number);
    } else if (auto* segmented = dynamic_cast<TzkSegmentedBlobEngine*>(engine)) {
      CheckSegmentedBlobs(*segmented, numbers);
    } else {
      Find(-1, kBlobs, "BLOB engine not known to the checker");
      return;
    }
    // Runs after the raw walk, because ReadBlob compares the engine's length with the one the walk
    // stored in blobLengths_.
    if (options_.ReadThroughEngines)
      for (TzkBlobNumber number : numbers) ReadBlob(*engine, number);
  }

  // Without the records the BLOBs cannot be reached; their blocks would
  // all be reported as owned by nothing, which says nothing more.
  void ClaimUnreachedBlobBlocks(TzkBaseBlobEngine* engine) {
    int32_t id = engine->GetID();
    // In the segmented layout the blocks carry the id of the heap, not that of the BLOB engine.
    if (auto* segmented = dynamic_cast<TzkSegmentedBlobEngine*>(engine)) id = segmented->Heap().GetID();
    for (uint32_t n = 1; n < count_; ++n) {
      if (owners_[n] != nullptr) continue;
      std::optional<TzkBytes> image = Read(n, kBlobs);
      // The owner id alone decides here; the signature and content of these blocks are not
      // examined.
      if (image && zkLoadLEInt32(image->data() + usable_) == id) owners_[n] = kBlobs;
    }
  }

  void CheckSimpleBlob(TzkSimpleBlobEngine& engine, TzkBlobNumber number) {
    // In this layout the BLOB number is the number of its first block, so the upper half must be
    // 0.
    if ((number >> 32) != 0) {
      Find(-1, kBlobs, zkFormat("BLOB number %d is not a block number", static_cast<int64_t>(number)));
      return;
    }
    auto block = static_cast<int32_t>(number);
    const uint32_t data = usable_ - zkSimpleBlobData;
    int64_t length = -1, held = 0;
    bool head = true;
    uint32_t lastCount = 0;
    int32_t last = block;
    bool ordinary = true;
    TzkBytes lastImage;
    while (block != -1) {
      std::optional<TzkBytes> image = Claim(block, kBlobs, zkSigBlobBlock, engine.GetID());
      if (!image) return;
      const uint8_t* b = image->data();
      const uint32_t here = zkLoadLE16(b + zkSimpleBlobCount);
      if (here > data) {
        Find(block, kBlobs, zkFormat("BLOB block holds %d bytes", static_cast<int64_t>(here)));
        return;
      }
      // Tested one step late, because a block is known not to be the last just when its successor
      // is reached.
      if (!head && lastCount != data) Find(last, kBlobs, "BLOB block before the last one is not full");
      if (head) {
        length = zkLoadLEInt32(b + zkSimpleBlobLength);
        const uint8_t kind = b[zkSimpleBlobKind];
        ordinary = kind == zkSimpleBlobOrdinary;
        if (kind > zkSimpleBlobLinkKind)
          Find(block, kBlobs, zkFormat("BLOB kind %d", static_cast<int64_t>(kind)));
        // For a file or link kind the head's data area is a reference rather than BLOB content, so
        // it is not listed as payload.
        if (kind == zkSimpleBlobOrdinary) Payload(static_cast<uint32_t>(block), zkSimpleBlobData, here);
      } else {
        Payload(static_cast<uint32_t>(block), zkSimpleBlobData, here);
      }
      held += here;
      lastCount = here;
      last = block;
      head = false;
      block = zkLoadLEInt32(b + zkSimpleBlobNext);
      lastImage = std::move(*image);
    }
    // Just the head stores a length; it must equal the sum of the byte counts over the chain.
    if (held != length)
      Find(static_cast<int64_t>(number), kBlobs, zkFormat("BLOB length %d, its blocks hold %d", length, held));
    // Past its byte count the last block holds zeros (a truncation zeroes
    // what it cuts off); stale bytes there mean the count, or the count and
    // the length together, were shrunk. File and link heads keep their
    // reference in the data area instead.
    if (!options_.EarlierVersions && !lastImage.empty() && (last != static_cast<int32_t>(number) || ordinary)) {
      const uint8_t* tail = lastImage.data() + zkSimpleBlobData + lastCount;
      if (std::any_of(tail, static_cast<const uint8_t*>(lastImage.data() + usable_), [](uint8_t c) { return c != 0; }))
        Find(last, kBlobs, "BLOB block holds bytes past its byte count");
    }
  }

  // The BLOB heap as discovered from the BLOB numbers: its blocks are not found through a chain
  // but by following item references.
  struct TzkBlobHeap {
    int32_t Id = 0;
    std::map<uint32_t, TzkHeapArea> Areas;
    // Items are handed out as pointers into these images, so an image must stay here while the
    // walk lasts.
    std::map<uint32_t, TzkBytes> Images;
    // References already visited. It exposes items shared by two BLOBs, stops loops within a tree
    // and, at the end, reveals live items that no BLOB names.
    std::set<int64_t> Reached;
  };

  // The heap block of a BLOB item, claimed and parsed on first use.
  const TzkHeapArea* BlobArea(TzkBlobHeap& heap, uint32_t block) {
    auto it = heap.Areas.find(block);
    // A block that failed is remembered as well, so it is claimed and reported once while later
    // items in it just get nullptr.
    if (it != heap.Areas.end()) return it->second.Valid ? &it->second : nullptr;
    std::optional<TzkBytes> image = Claim(block, kBlobs, zkHeapDataSignature, heap.Id);
    TzkHeapArea area;
    if (image) area = ParseHeapArea(block, image->data(), zkHeapBlockHeaderSize, kBlobs);
    heap.Areas[block] = area;
    if (image) heap.Images[block] = std::move(*image);
    return heap.Areas[block].Valid ? &heap.Areas[block] : nullptr;
  }

  // One item of a BLOB tree: its bytes, or nullptr (with a finding).
  const uint8_t* BlobItem(TzkBlobHeap& heap, int64_t ref, uint32_t& length, TzkBlobNumber number) {
    // The reference is split into block and segment: (7 << 32) | 2 is segment 2 of block 7.
    const auto block = static_cast<uint32_t>(static_cast<uint64_t>(ref) >> 32);
    const auto segment = static_cast<uint32_t>(ref);
    if (!InRange(block)) {
      Find(static_cast<int64_t>(block), kBlobs, zkFormat("BLOB %d names a block out of range", number));
      return nullptr;
    }
    const TzkHeapArea* area = BlobArea(heap, block);
    if (area == nullptr) return nullptr;
    auto it = area->Live.find(segment);
    if (it == area->Live.end()) {
      Find(block, kBlobs, zkFormat("BLOB %d names segment %d, which is not live", static_cast<int64_t>(number),
                                   static_cast<int64_t>(segment)));
      return nullptr;
    }
    if (!heap.Reached.insert(ref).second) {
      Find(block, kBlobs, zkFormat("BLOB item %d reached twice", static_cast<int64_t>(segment)));
      return nullptr;
    }
    length = it->second.second;
    // The offset points at the 2-byte length word, so the item's bytes start 2 further on.
    return heap.Images[block].data() + it->second.first + 2;
  }

  // Walks a subtree; returns the bytes it covers, -1 when broken.
  int64_t WalkBlobItem(TzkBlobHeap& heap, int64_t ref, int depth, bool isRoot, TzkBlobNumber number) {
    // The depth limit is tested before the item is fetched, which bounds the recursion.
    if (depth > zkMaxBlobTreeDepth) {
      Find(-1, kBlobs, zkFormat("BLOB %d: tree deeper than the limit", number));
      return -1;
    }
    uint32_t length = 0;
    const uint8_t* item = BlobItem(heap, ref, length, number);
    if (item == nullptr) return -1;
    const auto block = static_cast<uint32_t>(static_cast<uint64_t>(ref) >> 32);
    // Position of the item within its block, needed for the payload ranges below.
    const uint32_t offset = static_cast<uint32_t>(item - heap.Images[block].data());
    if (length < 1) {
      Find(block, kBlobs, zkFormat("BLOB %d: empty item", number));
      return -1;
    }
    const uint8_t kind = item[0];
    // The root can be of any kind, but below it just leaves and index items make sense; a short or
    // file item as a child is refused.
    if (!isRoot && kind != zkBlobItemLeaf && kind != zkBlobItemIndex) {
      Find(block, kBlobs, zkFormat("BLOB %d: child item of kind %d", number, static_cast<int64_t>(kind)));
      return -1;
    }
    switch (kind) {
      case zkBlobItemEmpty:
        if (length != zkBlobSmallItemSize) Find(block, kBlobs, zkFormat("BLOB %d: empty item of %d bytes", number,
                                                                         static_cast<int64_t>(length)));
        return 0;
      case zkBlobItemSmall: {
        // A short item has a fixed size: the kind in byte 0, data from byte 1 and the data length
        // in byte 12.
        if (length != zkBlobSmallItemSize || item[12] < 1 || item[12] > zkBlobSmallMax) {
          Find(block, kBlobs, zkFormat("BLOB %d: short item of %d bytes holding %d", number,
                                       static_cast<int64_t>(length), static_cast<int64_t>(item[12])));
          return -1;
        }
        // The writers zero the bytes past the length, so a length byte that
        // shrinks over data bytes shows; one that moves over zero bytes
        // cannot, so the length byte is a stored value like the data.
        for (uint32_t i = 1u + item[12]; i < 12; ++i)
          if (item[i] != 0) {
            Find(block, kBlobs, zkFormat("BLOB %d: short item with data past its length %d", number,
                                         static_cast<int64_t>(item[12])));
            return -1;
          }
        Payload(block, offset + 1, item[12]);
        Payload(block, offset + 12, 1);
        return item[12];
      }
      case zkBlobItemFile:
      case zkBlobItemLink:
        if (length < zkBlobSmallItemSize) {
          Find(block, kBlobs, zkFormat("BLOB %d: file or link item of %d bytes", number, static_cast<int64_t>(length)));
          return -1;
        }
        // File and link items have no BLOB bytes in the table, so they cover 0 bytes.
        return 0;
      case zkBlobItemLeaf:
        // A child leaf needs the kind byte and one data byte, while a root leaf below 13 bytes is
        // refused.
        if (length < 2 || (isRoot && length < 13)) {
          Find(block, kBlobs, zkFormat("BLOB %d: leaf of %d bytes", number, static_cast<int64_t>(length)));
          return -1;
        }
        Payload(block, offset + 1, length - 1);
        // A root leaf's segment length is the BLOB's length: a stored value.
        if (isRoot) Payload(block, offset - 2, 2);
        return length - 1;
      case zkBlobItemIndex: {
        // After the kind byte come whole entries of segment number, block number and the end
        // offset reached so far; at least one is required.
        if ((length - 1) % zkBlobEntrySize != 0 || length == 1) {
          Find(block, kBlobs, zkFormat("BLOB %d: index item of %d bytes", number, static_cast<int64_t>(length)));
          return -1;
        }
        // Copy the entries: the child walk may read other images.
        const TzkBytes entries(item + 1, item + length);
        int64_t end = 0;
        for (size_t e = 0; e < entries.size(); e += zkBlobEntrySize) {
          const uint32_t segment = zkLoadLE32(entries.data() + e);
          const uint32_t childBlock = zkLoadLE32(entries.data() + e + 4);
          const int64_t childEnd = zkLoadLE32(entries.data() + e + 8);
          // End offsets must strictly rise, so a child that covers nothing is also a fault.
          if (childEnd <= end) {
            Find(block, kBlobs, zkFormat("BLOB %d: end offsets not increasing", number));
            return -1;
          }
          const int64_t covered = WalkBlobItem(heap, (int64_t{childBlock} << 32) | segment, depth + 1, false, number);
          if (covered < 0) return -1;
          // End offsets count from the start of this subtree. With ends of 100 and 250, the second
          // child must cover exactly 150 bytes.
          if (covered != childEnd - end) {
            Find(block, kBlobs, zkFormat("BLOB %d: child covers %d bytes, its entry says %d", number, covered,
                                         childEnd - end));
            return -1;
          }
          end = childEnd;
        }
        return end;
      }
      default:
        Find(block, kBlobs, zkFormat("BLOB %d: item kind %d", number, static_cast<int64_t>(kind)));
        return -1;
    }
  }

  void CheckSegmentedBlobs(TzkSegmentedBlobEngine& engine, const std::set<TzkBlobNumber>& numbers) {
    TzkBlobHeap heap;
    heap.Id = engine.Heap().GetID();
    const TzkBaseBlobDescriptor* descriptor = dictionary_.GetBlobDescriptor();
    std::string name = descriptor && !descriptor->GetHeaderSection().empty() ? descriptor->GetHeaderSection() : "Blob";
    const uint8_t* s = Section(name, zkSegmentedBlobSectionSize, kBlobs);
    for (TzkBlobNumber number : numbers) {
      // Here the BLOB number is itself the reference of the root item. Lengths of broken trees are
      // not stored, so ReadBlob does not compare against them.
      const int64_t length = WalkBlobItem(heap, static_cast<int64_t>(number), 0, true, number);
      if (length >= 0) blobLengths_[number] = length;
    }
    // A missing section was already reported and costs just the heap map check; the trees do not
    // depend on it.
    if (s != nullptr) {
      for (uint32_t listed : WalkHeapMap(zkLoadLEInt32(s), heap.Id, kBlobs)) {
        if (heap.Areas.count(listed) == 0) {
          Find(listed, kBlobs, "heap map lists a block that holds no BLOB item");
          // Claims and parses the block although no BLOB led to it, so its live items are reported
          // below and it is not also listed as ownerless.
          static_cast<void>(BlobArea(heap, listed));
        }
      }
    }
    // Every live item of the BLOB heap's blocks belongs to a BLOB.
    for (const auto& [block, area] : heap.Areas) {
      // The live list of an invalid block cannot be relied on, so its items are not judged.
      if (!area.Valid) continue;
      for (const auto& [segment, place] : area.Live)
        if (heap.Reached.count((int64_t{block} << 32) | segment) == 0)
          Find(block, kBlobs, zkFormat("BLOB heap item %d belongs to no BLOB", static_cast<int64_t>(segment)));
    }
  }

  void ReadBlob(TzkBaseBlobEngine& engine, TzkBlobNumber number) {
    try {
      // File and link BLOBs name data outside the table.
      std::string name;
      TzkBlobNumber target = 0;
      // Either answer ends the read, as there are no bytes in the table to compare.
      if (engine.GetFileBlobName(transaction_, name, number) || engine.GetLinkBlobInfo(transaction_, name, target, number))
        return;
      uint32_t length = 0;
      TzkErrorCode code = engine.GetBlobLength(transaction_, length, nullptr, nullptr, number);
      if (code != 0) {
        Find(-1, kBlobs, zkFormat("BLOB %d: length read answered %d", static_cast<int64_t>(number),
                                  static_cast<int64_t>(code)));
        return;
      }
      auto known = blobLengths_.find(number);
      // Lengths are known from the segmented tree walk; for the simple layout nothing is stored
      // and this test is passed over.
      if (known != blobLengths_.end() && known->second != length)
        Find(-1, kBlobs, zkFormat("BLOB %d: the engine reads %d bytes, the tree holds %d",
                                  static_cast<int64_t>(number), static_cast<int64_t>(length), known->second));
      TzkMemoryStream& stream = blobStream_;
      stream.SetSize(0);
      // Asks for far more than the length just read, so the stream's size shows how many bytes the
      // engine really delivers.
      code = engine.ReadBlob(transaction_, 0, stream, nullptr, nullptr, 0x7FFFFFFF, number);
      if (code != 0 || stream.Size() != length)
        Find(-1, kBlobs, zkFormat("BLOB %d: read answered %d with %d bytes of %d", static_cast<int64_t>(number),
                                  static_cast<int64_t>(code), stream.Size(), static_cast<int64_t>(length)));
    } catch (const EzkBaseException& e) {
      Find(-1, kBlobs, zkFormat("BLOB %d: read failed: %s", static_cast<int64_t>(number), std::string(e.what())));
    }
  }

  const TzkCheckedTableParts& table_;
  TzkBufferManager& manager_;
  TzkBaseFile& file_;
  const TzkDataDictionary& dictionary_;
  TzkBaseTransaction* transaction_;
  TzkTableCheckOptions options_;
  TzkTableCheckResult result_;

  // Bytes of a block open to content; the owner id follows directly after them.
  uint32_t usable_ = 0;
  uint32_t count_ = 0;
  TzkBytes block0_;
  // One entry per block, pointing to one of the owner name constants, or null while unclaimed.
  std::vector<const char*> owners_;
  std::map<std::string, TzkSection> sections_;
  std::map<uint32_t, TzkBytes> subHeaders_;

  uint32_t recordLength_ = 0;
  // References found in the record blocks themselves, independent of the engine's walk.
  std::set<int64_t> rawRefs_;
  std::vector<uint32_t> dataBlocks_;
  std::map<uint32_t, TzkBytes> dataImages_;
  std::vector<std::pair<int64_t, TzkBytes>> records_;
  // Turns false if the engine's walk fails or disagrees with the blocks; the checks that rely on
  // records_ ask it first.
  bool recordsWhole_ = true;
  std::map<TzkBlobNumber, int64_t> blobLengths_;
  // One stream for every BLOB read, reserving little at first.
  TzkMemoryStream blobStream_{TzkMemoryStream::kReservationGranularity};
};

}  // namespace

TzkTableCheckResult zkCheckTable(TzkTestTable& table, TzkBaseTransaction* transaction,
                                 const TzkTableCheckOptions& options) {
  // The parts live on this stack frame, which outlasts the checker that keeps a reference to them.
  const TzkCheckedTableParts parts{table.Manager(), table.File(),    table.Dictionary(),
                                   table.Records(), table.Indices(), table.Blobs()};
  return zkCheckTable(parts, transaction, options);
}

TzkTableCheckResult zkCheckTable(const TzkCheckedTableParts& table, TzkBaseTransaction* transaction,
                                 const TzkTableCheckOptions& options) {
  // A new checker for each call, so claims and findings from one table cannot carry over to
  // another.
  TzkChecker checker(table, transaction, options);
  return checker.Run();
}

// Prints one line per finding up to the limit and then, if some were cut off, the total: 12
// findings with a limit of 10 give ten lines and "... 12 findings in all".
std::string zkFindingsText(const TzkTableFindings& findings, size_t limit) {
  std::string text;
  for (size_t i = 0; i < findings.size() && i < limit; ++i) {
    const TzkTableFinding& f = findings[i];
    // Block 0 is a real block and is printed with its number; just negative values leave the
    // number out.
    if (f.Block >= 0)
      text += zkFormat("block %d (%s): %s\n", f.Block, f.Owner, f.What);
    else
      text += zkFormat("%s: %s\n", f.Owner, f.What);
  }
  if (findings.size() > limit) text += zkFormat("... %d findings in all\n", static_cast<int64_t>(findings.size()));
  return text;
}
