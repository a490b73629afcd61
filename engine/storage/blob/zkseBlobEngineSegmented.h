// The segmented BLOB engine ("wd2fQhonpmn"): a BLOB is a tree of heap
// items (zksrHeapEngineBase) whose root item never moves, so the BLOB
// number (the root's item reference) stays valid while the BLOB grows,
// shrinks and changes kind.
//
// Items (first byte = kind; docs/formats/blob-storage.md):
//   0  empty        13 bytes, the last 12 without meaning
//   1  file BLOB    the file name, zero-padded to at least 12 bytes
//   2  link BLOB    the 8-byte target BLOB number, then the table name (items
//                   written here are zero-padded to 13 bytes; the name ends at
//                   the first zero byte or the item's end)
//   3  small        13 bytes: data 1..n, byte 12 = n (1 <= n <= 11)
//   4  data leaf    the data (item length - 1 bytes); as a root >= 12 bytes
//   5  index node   k entries of 12 bytes: Int32 segment, Int32 block,
//                   UInt32 end offset (the BLOB position behind the child's
//                   last byte, counted from the start of the BLOB)
// Only the root is of kind 0 to 3; children are leaves (at least one data
// byte each) and index nodes. A small BLOB lives in its root; a larger one
// in a root leaf while the root's block lets it grow; beyond that the root
// becomes an index node over leaves that each fill up to a block, with
// index levels added as needed. Truncation goes back down the same way.
//
// Header section (the BLOB descriptor's name, by default "Blob"; 4 bytes):
// Int32 the first heap map block (0 in a new file). The heap data blocks
// carry no header of their own beyond the common 16 bytes.
//
// Distrust of the file: every kind, item length, entry and end offset is
// checked before use (11896, naming the file and the BLOB); the tree is
// walked at most zkMaxBlobTreeDepth levels deep. Offsets and counts are
// computed in 64 bits; a BLOB never grows past zkMaxBlobLength (15490),
// while stored larger BLOBs stay readable.
//
// Blocks: every item is opened through the heap (GetItem) and released at
// the end of the step; addresses into a block are looked up again after any
// heap operation that may move segments (allocation compacts blocks).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zksrBlobEngineBase.h"
#include "zksrHeapEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSegmentedBlobEngineException, EzkBaseBlobEngineException);

// Item kinds.
inline constexpr uint8_t zkBlobItemEmpty = 0;
inline constexpr uint8_t zkBlobItemFile = 1;
inline constexpr uint8_t zkBlobItemLink = 2;
inline constexpr uint8_t zkBlobItemSmall = 3;
inline constexpr uint8_t zkBlobItemLeaf = 4;
inline constexpr uint8_t zkBlobItemIndex = 5;

inline constexpr uint32_t zkBlobSmallItemSize = 13;  // kinds 0 and 3
inline constexpr uint32_t zkBlobSmallMax = 11;       // data bytes of a kind-3 root
inline constexpr uint32_t zkBlobFileNamePad = 12;    // a file name is padded to this
inline constexpr uint32_t zkBlobEntrySize = 12;
inline constexpr uint16_t zkSegmentedBlobSectionSize = 4;
// Index levels below the root that a walk follows.
inline constexpr int zkMaxBlobTreeDepth = 32;

class TzkSegmentedBlobEngine;

// One entry of an index node: a child item and the BLOB position behind
// its last byte.
struct TzkBlobSegmentLink {
  uint32_t Segment = 0;
  uint32_t Block = 0;
  uint32_t End = 0;
};
// The entries of an index node, or a level being built.
using TzkDynBlobSegmentLinkItems = std::vector<TzkBlobSegmentLink>;

// Keeps the first heap map block in the engine's header section; the data
// blocks have no header of their own.
class TzkSegmentedBlobHeapHeaderHandler final : public TzkHeapHeaderHandler {
 public:
  explicit TzkSegmentedBlobHeapHeaderHandler(TzkSegmentedBlobEngine& engine) noexcept : engine_(engine) {}

  void InitDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block) override;
  void ReleaseDataBlock(TzkBaseTransaction& transaction, TzkBaseFileHeaderAccess& header, uint8_t* block) override;
  int32_t GetFirstMapBlock(TzkBaseFileHeaderAccess& header) override;
  void SetFirstMapBlock(TzkBaseFileHeaderAccess& header, int32_t block) override;

 private:
  TzkSegmentedBlobEngine& engine_;
};

class TzkSegmentedBlobEngine final : public TzkBaseBlobEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // 10004 "TzkHeapBlobDescriptor is required" for another descriptor class,
  // "A HeapDescriptor is required" without heap descriptor. With a
  // transaction the header section is created, else it is looked up.
  TzkSegmentedBlobEngine(const TzkBaseBlobDescriptor& descriptor, TzkBaseTransaction* transaction,
                         TzkBlockAccessList accesses);
  ~TzkSegmentedBlobEngine() override;
  static std::unique_ptr<TzkBaseBlobEngine> New(const TzkBaseBlobDescriptor& descriptor,
                                                TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  // 10004 "Blob descriptor must be a TzkHeapBlobDescriptor is required" /
  // "A HeapDescriptor is required"; then the heap's engine check.
  static void CheckDescriptor(const TzkBaseBlobDescriptor& descriptor);

  std::unique_ptr<TzkHeapHeaderHandler> CreateHeaderHandler();

  void CreateBlob(TzkBaseTransaction& transaction, TzkBlobNumber& blobNr) override;
  void CreateLinkBlob(TzkBaseTransaction& transaction, std::string_view tableName, TzkBlobNumber& blobNr,
                      TzkBlobNumber target) override;
  // 9986 when the name does not fit a heap item.
  void CreateFileBlob(TzkBaseTransaction& transaction, std::string_view fileName, TzkBlobNumber& blobNr) override;
  void FreeBlob(TzkBaseTransaction& transaction, TzkBlobNumber blobNr) override;
  // Only an empty root (kind 0) is freed.
  bool FreeBlobIfEmpty(TzkBaseTransaction* transaction, TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode GetBlobLength(TzkBaseTransaction* transaction, uint32_t& length,
                                           TzkBlobLinkLengthCallback callback, void* userData,
                                           TzkBlobNumber blobNr) override;
  bool GetFileBlobName(TzkBaseTransaction* transaction, std::string& name, TzkBlobNumber blobNr) override;
  bool GetLinkBlobInfo(TzkBaseTransaction* transaction, std::string& tableName, TzkBlobNumber& target,
                       TzkBlobNumber blobNr) override;
  [[nodiscard]] TzkErrorCode ReadBlob(TzkBaseTransaction* transaction, uint32_t offset, TStream& stream,
                                      TzkBlobLinkReadCallback callback, void* userData, uint32_t count,
                                      TzkBlobNumber blobNr) override;
  // File and link BLOBs may only be truncated to 0 (they become empty).
  void TruncateBlob(TzkBaseTransaction& transaction, uint32_t newLength, TzkBlobNumber blobNr) override;
  void WriteBlob(TzkBaseTransaction& transaction, uint32_t offset, const void* source, uint32_t count,
                 TzkBlobNumber blobNr) override;
  // The heap drops its map when it was built for the transaction.
  void AfterRollback(TzkBaseTransaction& transaction) override;

  TzkBaseHeapEngine& Heap() const noexcept { return *heap_; }
  uint16_t SectionOffset() const noexcept { return sectionOffset_; }

  // ---- Diagnostics (tests) ----
  // The kind of the BLOB's root item and the index levels below it (0 for
  // a root that is not an index node).
  uint8_t GetRootKind(TzkBaseTransaction* transaction, TzkBlobNumber blobNr);
  int GetTreeDepth(TzkBaseTransaction* transaction, TzkBlobNumber blobNr);

 private:
  friend class TzkSegmentedBlobHeapHeaderHandler;
  struct TzkItem;
  struct TzkSpan {
    const uint8_t* Data = nullptr;
    uint64_t Length = 0;
  };

  // ---- Items ----
  void OpenItem(TzkBaseTransaction* transaction, bool forWrite, uint32_t segment, uint32_t block, TzkItem& item);
  void OpenRoot(TzkBaseTransaction* transaction, bool forWrite, TzkBlobNumber blobNr, TzkItem& item);
  // Looks the item up again in its (pinned) block after segments moved.
  void Refresh(TzkItem& item);
  // Checks the root item and answers its kind (11896 when damaged).
  uint8_t CheckRoot(const TzkItem& root, TzkBlobNumber blobNr) const;
  // The entries of an index node covering (start, end]; end 0 = the root's
  // own last entry decides.
  TzkDynBlobSegmentLinkItems ReadEntries(const TzkItem& node, uint64_t start, uint64_t end, bool isRoot,
                                         TzkBlobNumber blobNr) const;
  static void StoreEntries(uint8_t* data, const TzkDynBlobSegmentLinkItems& entries);
  uint64_t RootLength(const TzkItem& root, uint8_t kind, TzkBlobNumber blobNr) const;
  [[noreturn]] void RaiseDamaged(TzkBlobNumber blobNr, std::string_view what) const;

  // ---- Reading ----
  void ReadEntries(TzkBaseTransaction* transaction, const TzkDynBlobSegmentLinkItems& entries, uint64_t start,
                   uint64_t& position, uint64_t stop, TStream& stream, int depth, TzkBlobNumber blobNr);
  void ReadChild(TzkBaseTransaction* transaction, const TzkBlobSegmentLink& link, uint64_t start, uint64_t& position,
                 uint64_t stop, TStream& stream, int depth, TzkBlobNumber blobNr);

  // ---- Writing ----
  // New leaves holding the bytes of `spans` one after another; their
  // entries (ends counted from `start`) are appended to `out`.
  void AllocLeaves(TzkBaseTransaction& transaction, std::span<const TzkSpan> spans, uint64_t start,
                   TzkDynBlobSegmentLinkItems& out, TzkBlobNumber blobNr);
  // Index nodes one level up over `entries`, each holding as many whole
  // entries as its block takes.
  TzkDynBlobSegmentLinkItems GroupEntries(TzkBaseTransaction& transaction, const TzkDynBlobSegmentLinkItems& entries,
                                          TzkBlobNumber blobNr);
  // Makes the root an index node over `entries`, grouping them into levels
  // until the root's block holds it.
  void FitRoot(TzkBaseTransaction& transaction, TzkItem& root, TzkDynBlobSegmentLinkItems entries,
               TzkBlobNumber blobNr);
  void WriteEntries(TzkBaseTransaction& transaction, TzkDynBlobSegmentLinkItems& entries, uint64_t start,
                    uint64_t position, const uint8_t* source, uint64_t count, bool isLast,
                    TzkDynBlobSegmentLinkItems& newChildren, int depth, TzkBlobNumber blobNr);
  void WriteChild(TzkBaseTransaction& transaction, TzkBlobSegmentLink& link, uint64_t start, uint64_t position,
                  const uint8_t* source, uint64_t count, bool isLast, TzkDynBlobSegmentLinkItems& newSiblings,
                  int depth, TzkBlobNumber blobNr);

  // ---- Truncating and freeing ----
  void TruncateEntries(TzkBaseTransaction& transaction, TzkDynBlobSegmentLinkItems& entries, uint64_t start,
                       uint64_t length, int depth, TzkBlobNumber blobNr);
  void TruncateChild(TzkBaseTransaction& transaction, TzkBlobSegmentLink& link, uint64_t start, uint64_t length,
                     int depth, TzkBlobNumber blobNr);
  void DeleteSubtree(TzkBaseTransaction& transaction, const TzkBlobSegmentLink& link, uint64_t start, int depth,
                     TzkBlobNumber blobNr);
  void DeleteEntries(TzkBaseTransaction& transaction, const TzkDynBlobSegmentLinkItems& entries, uint64_t start,
                     int depth, TzkBlobNumber blobNr);
  // Turns the root into a kind 0 / 3 / 4 item holding `data`.
  void StoreInRoot(TzkItem& root, const uint8_t* data, uint32_t length, TzkBlobNumber blobNr);

  uint16_t sectionOffset_ = 0;
  std::unique_ptr<TzkBaseHeapEngine> heap_;
};
