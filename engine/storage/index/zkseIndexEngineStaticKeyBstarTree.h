// The index engine "wd2fQhonpmn": a B*-tree of fixed-size keys whose nodes
// are "ZKIH" blocks of the index's file (docs/formats/indexes.md).
//
// Node block (little-endian):
//
//    0  4  "ZKIH"
//    4  4  own block number
//    8  8  number of the last transaction that changed the block
//   16  8  change counter: a new node gets 0 in bits 0..31, the low 16 bits
//          of the creating transaction's number in bits 32..47 and a random
//          number 0..65534 in bits 48..63; +1 whenever it is read for change
//   24  4  previous leaf (-1 none; always -1 in internal nodes)
//   28  4  next leaf (-1 none; always -1 in internal nodes)
//   32  2  window start: first used slot of a leaf (0 in internal nodes)
//   34  2  count: used slots of a leaf, separators of an internal node
//   36  1  kind: 1 internal node, 2 leaf
//   37  1  index id when the node was made (a hint only: ids shift when an
//          earlier index is dropped; the block owner id is the stable owner)
//   38  2  0
//   40  -  content
//
// Internal node: child 0 (Int32) at 40; separator i at 44 + i x E (E = the
// internal entry size): the separator key (key slot size bytes), its RefNr
// (Int64) where separators carry RefNr, and child i + 1 (Int32).
// Leaf: slot j at 40 + j x L (L = the leaf entry size): the key (key slot
// size bytes, of which the key length is written) and the RefNr (Int64),
// which is left out when the key is the record reference itself. The used
// slots are a window start .. start + count - 1 that may sit anywhere in
// the leaf, so that an insert or a removal shifts at most half a leaf.
//
// Derived values: key slot size = key length, rounded up to a multiple of
// 4 above 32 bytes; separators carry RefNr when the index allows
// duplicates and the key is not the reference key; internal capacity =
// (usable - 44) div E, leaf capacity = (usable - 40) div L; the minimum
// fill of either kind is (capacity + 1) div 2.
//
// Tree rules: all leaves at one depth, doubly linked in key order; entries
// ordered by the key engine's full compare and, where duplicates are
// allowed, by RefNr (signed); separator i is not below any entry under
// child i and below every entry under child i + 1. The root, the node
// count and the key count are the index's entries in the indices header.
//
// Distrust of the file: every node read is checked (signature and own
// number: 15424; kind, window, counts, links, depth: 8962 naming the file
// and the block); walks along the leaf chain are bounded by the header's
// node count and descents by 32 levels, so a damaged file can neither loop
// nor address memory outside a block.
//
// Threads: searches, steps and range operations keep their state in the
// path and on the stack (several cursors may read at once); inserts and
// removals use the engine's scratch (separator buffer, work area) and run
// only while the table is held for writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zksrIndexEngineBase.h"
#include "zksrLevelHold.h"
#include "zksrTransaction.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkStaticKeyBstarTreeIndexEngineException, EzkBaseIndexEngineException);

// Node block offsets.
inline constexpr uint32_t zkNodePrev = 24;
inline constexpr uint32_t zkNodeNext = 28;
inline constexpr uint32_t zkNodeStart = 32;
inline constexpr uint32_t zkNodeCount = 34;
inline constexpr uint32_t zkNodeKind = 36;
inline constexpr uint32_t zkNodeIndexId = 37;
inline constexpr uint32_t zkNodeContent = 40;
inline constexpr uint8_t zkNodeInternal = 1;
inline constexpr uint8_t zkNodeLeaf = 2;
// The deepest tree that is read (room of the insert and removal paths).
inline constexpr int32_t zkMaxTreeDepth = 32;

class TzkStaticKeyBstarTreeIndexEngine;

// A position in the tree with what is needed to find it again: the leaf,
// the absolute slot in it, and the leaf's change counter and transaction
// number when the path was placed. Position 2 lies between slots i - 1
// and i, position 3 between i and i + 1, position 4 is on slot i.
class TzkStaticKeyBstarTreeIndexPath : public TzkBaseIndexPath {
 public:
  explicit TzkStaticKeyBstarTreeIndexPath(TzkBaseIndexEngine* engine) : TzkBaseIndexPath(engine) {}

  void Assign(const TzkPersistent* source) override;
  void Reset() override;

  int32_t Leaf = 0;
  int32_t EntryIndex = 0;
  uint64_t ChangeCounter = 0;
  int64_t TransactionNumber = 0;

  // A committed image's pin a path keeps between its steps or searches
  // (the held leaf, the held root). While kept it is parked
  // (TzkBlockRelease::Park): a commit of its block may replace the image
  // without keeping it for the path, so the holder unparks it before it
  // reads the file's view generation and trusts the image only under the
  // generation it was read under. Never copied.
  struct TzkParkedPin {
    TzkParkedPin() = default;
    TzkParkedPin(const TzkParkedPin&) = delete;
    TzkParkedPin& operator=(const TzkParkedPin&) = delete;
    ~TzkParkedPin() { Unpark(); }
    void Park() noexcept {
      if (!Image || Parked) return;  // (pinned only with its image)
      Release.Park();
      Parked = true;
    }
    void Unpark() noexcept {
      if (Parked) Release.Unpark();
      Parked = false;
    }
    // Lets go of the pin and forgets the image.
    void Drop() noexcept {
      Unpark();
      Release.Release();
      Image = nullptr;
      Block = -1;
    }
    TzkBlockRelease Release;
    const uint8_t* Image = nullptr;
    int32_t Block = -1;
    bool Parked = false;
  };

  // The leaf the last step (NextKey, PriorKey) ended on, kept pinned for
  // the next step when it was the committed image: the next step in that
  // leaf then fetches nothing. It is used again only for the same
  // transaction (object and number), while the file's view generation is
  // the one read before the leaf was fetched and the leaf's stamp (change
  // counter and transaction number) is the path's; otherwise it is let go
  // and the path refreshed as without it. Never copied (Assign, Clone);
  // let go by Reset and with the path.
  // Between steps the pin is parked (TzkBlockRelease::Park): a commit may
  // replace the image without keeping it, and the next step unparks it
  // before it reads the generation.
  struct TzkHeldLeaf : TzkParkedPin {
    const TzkBaseTransaction* Transaction = nullptr;
    int64_t TransactionNumber = 0;
    uint64_t Generation = 0;
  };
  TzkHeldLeaf Held;
  void DropHeld() noexcept { Held.Drop(); }
  bool HoldsLeaf() const noexcept { return Held.Image != nullptr; }

  // The root node an exact search under a root stamp read last (see
  // TzkStaticKeyBstarTreeIndexEngine::StampedRoot), kept pinned for the
  // path's next such search when it was the committed image: a keyed read
  // per statement then fetches the root no more. It serves while the
  // file's view generation is the one read before it was fetched and it is
  // the stamp's root block, to a search whose view of the file is the
  // committed images (a reader that is no snapshot, a snapshot begun after
  // the stamp was kept) or through the snapshot view (object and epoch) it
  // was fetched through; otherwise it is let go and fetched again. Unlike
  // the held leaf it stays across Reset (a cursor's lookup sets its path to
  // BOF before and after); never copied; let go with the path.
  // Between searches the pin is parked (TzkBlockRelease::Park), as the held
  // leaf's between steps: a commit of the root may replace its image
  // without keeping it for the path, and the next search (FindKey) unparks
  // it before it reads the generation.
  struct TzkHeldRoot : TzkParkedPin {
    const void* View = nullptr;
    uint64_t Epoch = 0;
    uint64_t Generation = 0;
  };
  TzkHeldRoot HeldRoot;
  void DropHeldRoot() noexcept {
    if (HeldRoot.Image) HeldRoot.Drop();  // (pinned only with its image)
  }
  bool HoldsRoot() const noexcept { return HeldRoot.Image != nullptr; }
};

class TzkStaticKeyBstarTreeIndexEngine : public TzkBaseIndexEngine {
 public:
  ZK_CLASS_INFO(TzkBaseIndexEngine::TClass)

  TzkStaticKeyBstarTreeIndexEngine(TzkBaseIndicesEngine& indices, const TzkIndexDescriptor& index,
                                   std::unique_ptr<TzkBaseKeyEngine> keyEngine);
  ~TzkStaticKeyBstarTreeIndexEngine() override;
  static std::unique_ptr<TzkBaseIndexEngine> New(TzkBaseIndicesEngine& indices, const TzkIndexDescriptor& index,
                                                 std::unique_ptr<TzkBaseKeyEngine> keyEngine);

  // Base check, then the block size check: the index's file gets the first
  // block size (from its current one up) whose usable size holds child 0
  // and four internal entries and three leaf entries; 15494 when even
  // 65536-byte blocks are too small.
  static void CheckDescriptor(const TzkIndexDescriptor& index);
  // The usable block size the key needs (see CheckDescriptor).
  static int32_t NeededBlockSize(int32_t keyLength, bool duplicates, bool keyIsReference) noexcept;

  std::unique_ptr<TzkBaseIndexPath> CreatePath() override;
  void RefreshPath(TzkBaseTransaction* transaction, TzkBaseIndexPath& path) override;
  void DropAll(TzkBaseTransaction& transaction) override;
  bool DeleteKey(TzkBaseTransaction& transaction, const void* key, TzkBaseIndexPath* path, int64_t refNr) override;
  bool InsertKey(TzkBaseTransaction& transaction, const void* key, TzkBaseIndexPath* path, int64_t refNr) override;
  bool FindKey(TzkBaseTransaction* transaction, const void* key, const TzkBaseFilterEngine* keyFilter, uint8_t mode,
               TzkBaseIndexPath& path, int64_t refNr, int32_t fieldCount, int32_t partialLength) override;
  bool NextKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path, const TzkBaseFilterEngine* keyFilter) override;
  bool PriorKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                const TzkBaseFilterEngine* keyFilter) override;
  void GetKeyCount(TzkBaseTransaction* transaction, int64_t& count) override;
  void IterateForward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path, const TzkBaseFilterEngine* keyFilter,
                      const TzkBaseFilterEngine* recordFilter, const TzkRangeBound* rangeStart,
                      const TzkRangeBound* rangeEnd, void* argument, const TzkIndexIterateCallbacks& callbacks,
                      void** recordBuffer) override;
  void IterateBackward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path, const TzkBaseFilterEngine* keyFilter,
                       const TzkBaseFilterEngine* recordFilter, const TzkRangeBound* rangeStart,
                       const TzkRangeBound* rangeEnd, void* argument, const TzkIndexIterateCallbacks& callbacks,
                       void** recordBuffer) override;
  [[nodiscard]] TzkErrorCode GetRecNo(TzkBaseTransaction* transaction, TzkBaseIndexPath& path, bool fromEnd,
                                      int64_t& recordNumber, const TzkBaseFilterEngine* keyFilter,
                                      const TzkBaseFilterEngine* recordFilter, const TzkRangeBound* rangeStart,
                                      const TzkRangeBound* rangeEnd) override;
  [[nodiscard]] TzkErrorCode SetRecNo(TzkBaseTransaction* transaction, int64_t recordNumber, bool fromEnd,
                                      const TzkBaseFilterEngine* keyFilter, const TzkBaseFilterEngine* recordFilter,
                                      const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd,
                                      TzkBaseIndexPath& path) override;
  void EstimateRangeCount(TzkBaseTransaction* transaction, const TzkRangeBound* rangeStart, bool reversed,
                          int64_t& count, const TzkRangeBound* rangeEnd) override;
  bool ReadKeyRefNrs(TzkBaseTransaction* transaction, const void* key, int64_t fromRefNr, size_t limit,
                     std::vector<int64_t>& refNrs) override;

  // The sorted loader (zksrIndexBulkLoader): keys are collected, sorted
  // and, into an empty index, built bottom-up.
  std::unique_ptr<TzkBaseBulkBuilder> CreateBulkBuilder(TzkBaseTransaction& transaction) override;
  // Whether the index has no node (root -1) as the transaction sees it.
  bool IsEmpty(TzkBaseTransaction* transaction);
  // Fills an empty index from `source` bottom-up, inside the transaction:
  // leaves full from the first on (slots 0 ..), internal nodes full, the
  // last two nodes of a level shared so that the last one keeps the
  // minimum fill (the pair is centred in its leaves); separators are copies
  // of the last entry of their left subtree, as inserts write them. The
  // header gets root, node count and key count. Answers the entries loaded.
  // An index that is not empty raises an assertion.
  uint64_t LoadSorted(TzkBaseTransaction& transaction, TzkSortedEntrySource& source);
  // Deletes the entries of `source` (ascending by key, then RefNr; an entry
  // the index does not hold exactly is passed over and told to the source's
  // Missing) inside the transaction and answers how many went. The deletes of one leaf that leave it at or
  // above the minimum form a run: the leaf's entries move once for the run
  // instead of once per key, to the window and separators deleting them one
  // by one in that order leaves; the delete that takes a leaf below the
  // minimum goes alone, with its rebalancing. The header's key count drops
  // by the answer.
  uint64_t DeleteSorted(TzkBaseTransaction& transaction, TzkSortedEntrySource& source) override;

  // How many lookups took the root from the kept stamp instead of the
  // index header (diagnostics and tests).
  uint64_t RootStampTakes() const;

  // ---- Geometry (tests and tools) ----
  int32_t KeySlotSize() const noexcept { return keySlot_; }
  bool SeparatorsCarryRefNr() const noexcept { return sepRef_; }
  // Whether node searches compare the keys as integers (an index of one
  // ascending integer key field, see intKeyKind_).
  bool SearchesIntegerKeys() const noexcept { return intKeyKind_ != kNoIntegerKey; }
  // The search key of `value` in such an index, the bytes BuildKey makes
  // from a record whose key field holds it (the null flag cleared, the
  // field's little-endian bytes): false when the index searches no integer
  // keys or the value lies outside the field type's range.
  bool IntegerSearchKey(int64_t value, uint8_t* key) const noexcept;
  int32_t InternalEntrySize() const noexcept { return internalEntry_; }
  int32_t InternalCapacity() const noexcept { return internalCapacity_; }
  int32_t LeafEntrySize() const noexcept { return leafEntry_; }
  int32_t LeafCapacity() const noexcept { return leafCapacity_; }
  int32_t LeafMinimum() const noexcept { return leafMinimum_; }
  int32_t InternalMinimum() const noexcept { return internalMinimum_; }

  // The fill estimate of EstimateRangeCount: depth d, N nodes, C keys,
  // a = children of the root. Always finite and positive.
  double EstimateFill(int32_t depth, double nodeCount, double keyCount, double rootChildren) const noexcept;

  struct TzkOp;

 private:
  friend struct TzkOp;
  struct TzkBulkLoad;
  friend struct TzkBulkLoad;
  struct TzkLeafCursor;
  friend struct TzkLeafCursor;
  struct TzkLevel {
    int32_t Block = -1;
    int32_t Position = 0;  // the child position taken (internal) or the slot (leaf)
    int32_t Start = 0;
    int32_t Count = 0;
  };
  struct TzkDescent {
    TzkLevel Levels[zkMaxTreeDepth + 1];
    int32_t Depth = 0;  // index of the leaf level
  };

  // ---- Node layout ----
  uint32_t ChildOffset(int32_t i) const noexcept;
  uint32_t SeparatorOffset(int32_t i) const noexcept;
  uint32_t LeafOffset(int32_t slot) const noexcept;
  // The bytes InsertIntoLeaf writes for an entry placed at `slot` of
  // `leaf`: the change counter, start and count, and the entries it moves
  // and writes; 0 ranges (anywhere) when it centres the window.
  // The held leaf carried from an earlier level taken for writing for an
  // insert at `slot` (false: let go, the insert descends).
  class TzkInsertHold;
  bool ArmHeldLeaf(TzkInsertHold& hold, TzkBaseTransaction& transaction, const uint8_t* leaf, int32_t slot);
  uint32_t LeafInsertRanges(const uint8_t* leaf, int32_t slot, TzkByteRange* out, uint32_t room) const noexcept;
  int64_t LeafRefNr(const uint8_t* leaf, int32_t slot) const noexcept;
  int32_t Child(const uint8_t* node, int32_t i) const noexcept;
  void SetChild(uint8_t* node, int32_t i, int32_t block) const noexcept;
  int64_t SeparatorRefNr(const uint8_t* node, int32_t i) const noexcept;

  // ---- Compares (-1, 0, 1) ----
  int CompareKeyRef(const void* key, int64_t refNr, const void* entryKey, int64_t entryRefNr) const;
  // Binary search over a leaf's window or an internal node's separators:
  // the slot of the match (found) or of the first greater entry.
  int32_t SearchLeaf(const uint8_t* leaf, const void* key, int64_t refNr, bool useRef, int32_t fieldCount,
                     int32_t partialLength, bool& found) const;
  int32_t SearchInternal(const uint8_t* node, const void* key, int64_t refNr, bool useRef, int32_t fieldCount,
                         int32_t partialLength, bool& found) const;
  // Whether a compare of (fieldCount, partialLength) over this index's keys
  // may be made as an integer compare (IntegerKeyCompare).
  bool ComparesAsInteger(int32_t fieldCount, int32_t partialLength) const noexcept {
    return intKeyKind_ != kNoIntegerKey && fieldCount >= 0 && partialLength <= 0;
  }
  // The sign of KeyEngine().CompareKeys(key, entry, 0, 0) for an index of
  // one integer key field (ComparesAsInteger).
  int IntegerKeyCompare(const uint8_t* key, const uint8_t* entry) const noexcept;
  // The binary search of both over slots `lo`..`hi` of `stride` bytes from
  // `entries` with that compare, for a search key that is not NULL;
  // `refOffset`: the RefNr's place in a slot, compared on equal keys, or -1.
  int32_t SearchIntegerKey(const uint8_t* entries, uint32_t stride, int32_t lo, int32_t hi, const uint8_t* key,
                           int64_t refNr, int32_t refOffset, bool& found) const noexcept;
  // The same for an insert's descent (whole keys, the index's own use of
  // RefNr): a key above the node's last entry, as every key of an index
  // whose keys only grow is (the reference index of a table that only gains
  // records), is placed by that one compare, not by the binary search.
  int32_t InsertSlotInLeaf(const uint8_t* leaf, const void* key, int64_t refNr, bool& found) const;
  int32_t InsertPositionInInternal(const uint8_t* node, const void* key, int64_t refNr, bool& found) const;

  // ---- Node reads and checks ----
  // `committed`, when given, receives TzkBlockFetch::Committed.
  uint8_t* ReadNode(TzkOp& op, int32_t block, TzkBlockRelease& release, bool forChange, uint8_t kind,
                    bool* committed = nullptr);
  // The root: also checks that a leaf root is the only node.
  uint8_t* ReadRoot(TzkOp& op, int32_t block, TzkBlockRelease& release, bool forChange, bool* committed = nullptr);
  // The root of an exact search under a root stamp (op.HoldRoot): the
  // path's held root when it may serve (see
  // TzkStaticKeyBstarTreeIndexPath::HeldRoot), else read into `release`
  // and, when it is the committed image, its pin moved to the path.
  const uint8_t* StampedRoot(TzkOp& op, TzkStaticKeyBstarTreeIndexPath& path, int32_t block,
                             TzkBlockRelease& release);
  void CheckNode(const TzkOp& op, const uint8_t* node, int32_t block, uint8_t kind) const;
  [[noreturn]] void RaiseCorrupt(int64_t block, std::string_view what) const;
  uint8_t* NewNode(TzkOp& op, uint8_t kind, TzkBlockRelease& release);
  void FreeNode(TzkOp& op, uint8_t* node);

  // ---- Paths ----
  TzkStaticKeyBstarTreeIndexPath& TreePath(TzkBaseIndexPath& path) const;
  void PlaceOnEntry(TzkStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf, int32_t block, int32_t slot) const;
  void PlaceInLeaf(TzkStaticKeyBstarTreeIndexPath& path, const uint8_t* leaf, int32_t block) const;

  // ---- Search and steps ----
  bool SearchTree(TzkOp& op, const TzkBaseFilterEngine* keyFilter, uint8_t mode, TzkStaticKeyBstarTreeIndexPath& path,
                  int64_t refNr, const void* key);
  // Places `path` on the crack before the first entry comparing above
  // `key` (`above`) or not below it, in the leaf the separators lead to
  // (the slot may lie past the leaf's last entry); a step then reaches the
  // bound's entry in one move, however many entries compare equal.
  // After a search found an entry equal to `key` at `slot` of `leaf`:
  // places the path on the entry just before the first one not below the
  // key (backward) or on the first one above it (forward) when that entry
  // is in the same leaf, as DescendToBound and one step would; false (the
  // path untouched) when it is not.
  bool BesideBoundInLeaf(const uint8_t* leaf, int32_t block, int32_t slot, const void* key, int32_t fieldCount,
                         int32_t partialLength, bool backward, TzkStaticKeyBstarTreeIndexPath& path) const;
  void DescendToBound(TzkOp& op, const void* key, int32_t fieldCount, int32_t partialLength, bool above,
                      TzkStaticKeyBstarTreeIndexPath& path);
  // The leaf a step starts from and what it leaves behind.
  struct TzkStepLeaf {
    // When it holds an image: the path's leaf, pinned and checked by
    // Refresh or held by the path (the step then reads it no second time).
    TzkBlockRelease* Pinned = nullptr;
    const uint8_t* Leaf = nullptr;
    bool Committed = false;  // Leaf is the block's committed image
    // Leave the leaf the step ends on held by the path (when it is the
    // committed image), with the view generation read before any fetch.
    bool Keep = false;
    uint64_t Generation = 0;
  };
  bool StepNext(TzkOp& op, const TzkBaseFilterEngine* keyFilter, TzkStaticKeyBstarTreeIndexPath& path,
                TzkStepLeaf* from = nullptr);
  bool StepPrior(TzkOp& op, const TzkBaseFilterEngine* keyFilter, TzkStaticKeyBstarTreeIndexPath& path,
                 TzkStepLeaf* from = nullptr);
  // The path's held leaf when it may serve the next step (see
  // TzkStaticKeyBstarTreeIndexPath::Held): its pin moves to `pinned`.
  // Otherwise the held leaf is let go and nullptr answered.
  const uint8_t* TakeHeldLeaf(TzkStaticKeyBstarTreeIndexPath& path, const TzkBaseTransaction* transaction,
                              uint64_t generation, TzkBlockRelease& pinned) const;
  // A step that ends on `leaf` (pinned by `release`) leaves it to the path.
  void KeepLeaf(TzkStaticKeyBstarTreeIndexPath& path, const TzkOp& op, const TzkStepLeaf& from,
                TzkBlockRelease& release, const uint8_t* leaf, int32_t block, bool committed) const;
  bool Step(TzkBaseTransaction* transaction, TzkStaticKeyBstarTreeIndexPath& path,
            const TzkBaseFilterEngine* keyFilter, bool backward);
  // With `keep`: when the path's leaf is found unchanged, its image stays
  // pinned in `keep` and is answered (else nullptr); `committed` then
  // tells whether it is the committed image.
  const uint8_t* Refresh(TzkOp& op, TzkStaticKeyBstarTreeIndexPath& path, TzkBlockRelease* keep = nullptr,
                         bool* committed = nullptr);
  // The first (last) leaf of the tree; -1 for an empty index.
  int32_t EdgeLeaf(TzkOp& op, bool last);

  // ---- Insertion ----
  // The leaf an insert put its key into: its writable image and a pin of
  // its own (filled only when asked for).
  struct TzkInsertedLeaf {
    TzkBlockRelease Pin;
    uint8_t* Image = nullptr;
    int32_t Block = -1;
  };
  bool InsertEntry(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr, const void* key,
                   TzkInsertedLeaf* inserted = nullptr);
  // The root leaf of an empty index, holding the key.
  bool InsertFirst(TzkOp& op, const void* key, TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr);
  // The leaf hold (see TzkInsertHold): an insert through it.
  class TzkInsertGuard;
  bool InsertHeld(TzkInsertGuard& hold, TzkBaseTransaction& transaction, const void* key,
                  TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr);
  // The slot of (key, refNr) in `leaf` (a leaf of the tree) as SearchLeaf
  // gives it, or -1 when the key does not belong there by the leaf's own
  // entries: below its first entry unless it is the first leaf, above its
  // last one unless it is the last leaf (such a key's descent would end at
  // another leaf), or the leaf is empty.
  int32_t HeldLeafSlot(const uint8_t* leaf, const void* key, int64_t refNr, bool& found) const;
  // Lets go of the held leaf before a change that may move, split, merge
  // or free leaves other than through an insert (removals, loads, DropAll).
  void DropHeldLeaf() noexcept;
  void InsertIntoLeaf(TzkOp& op, uint8_t* leaf, int32_t block, const void* key, TzkStaticKeyBstarTreeIndexPath* path,
                      int32_t slot, int64_t refNr);
  bool IsDuplicate(TzkOp& op, const uint8_t* leaf, int32_t slot, bool found, const void* key, int64_t refNr);
  void WriteSeparatorFromLeaf(uint8_t* target, const uint8_t* leaf, int32_t slot) const;

  // ---- Removal ----
  // `kept` (a removal through the hold) is given the leaf, pinned and taken
  // for change, when it stays a leaf of the tree as it is: nothing merged,
  // borrowed or freed.
  void DeleteEntry(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, int32_t slot, int32_t block,
                   TzkInsertedLeaf* kept = nullptr);
  // A removal through the insert hold (see TzkInsertHold): its header
  // access, and the leaf it removed from held for the next change.
  bool DeleteHeld(TzkInsertGuard& guard, TzkBaseTransaction& transaction, const void* key,
                  TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr);
  bool RemoveFromHeldLeaf(TzkOp& op, const void* key, int64_t refNr);
  // The removal's search and entry removal through `op` (its header).
  bool DeleteThrough(TzkOp& op, const void* key, TzkStaticKeyBstarTreeIndexPath* path, int64_t refNr,
                     TzkInsertedLeaf* kept);
  // The ancestors of `block` (root first) with the child position taken in
  // each, found by descending with (key, RefNr); false when `block` is the
  // root. A node that cannot be reached is 8962.
  bool FindChain(TzkOp& op, const void* key, int64_t refNr, int32_t block, TzkDescent& chain);
  void FreeSubtree(TzkOp& op, int32_t block, int32_t level, int32_t& freed, int32_t limit);
  void RebalanceLeaf(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, uint8_t* node, int32_t block);
  void RebalanceInternal(TzkOp& op, uint8_t* node, int32_t block);
  void MoveLeafWindow(uint8_t* leaf, int32_t newStart, TzkStaticKeyBstarTreeIndexPath* path, int32_t block) const;
  // Removes the ascending window slots `slots` from the leaf in one pass
  // (see DeleteSorted) and answers whether its last entry was among them.
  bool RemoveLeafRun(uint8_t* leaf, const std::vector<int32_t>& slots) const;
  // Rewrites the separators that named the leaf's removed last entry
  // (`removedKey`, `removedRefNr`) from its new last entry.
  void RenameLeafEnd(TzkOp& op, uint8_t* leaf, int32_t block, const void* removedKey, int64_t removedRefNr);

  // ---- Ranges ----
  bool SearchBound(TzkOp& op, const TzkRangeBound& bound, uint8_t mode, const TzkBaseFilterEngine* keyFilter,
                   TzkStaticKeyBstarTreeIndexPath& path);
  void Iterate(TzkBaseTransaction* transaction, TzkStaticKeyBstarTreeIndexPath& path,
               const TzkBaseFilterEngine* keyFilter, const TzkBaseFilterEngine* recordFilter,
               const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd, void* argument,
               const TzkIndexIterateCallbacks& callbacks, void** recordBuffer, bool backward);
  // Descends to the leaf of (key, RefNr), recording every level: block,
  // child position or slot, window start and count.
  void DescendTo(TzkOp& op, const void* key, int64_t refNr, TzkDescent& descent);
  // Places the path on the first entry not below the bound's key (strict:
  // above it), or at EOF; one descent, no scan of equal keys.
  void FirstEntryAbove(TzkOp& op, const TzkRangeBound& bound, bool strict, TzkStaticKeyBstarTreeIndexPath& path);
  int32_t OpenWalk(TzkOp& op, TzkLeafCursor& cursor, const TzkStaticKeyBstarTreeIndexPath& path, bool backward);

  bool sepRef_ = false;
  // A key of one integer field in ascending order that the key engine
  // compares as an integer (its null flag first when the key has one):
  // node searches compare the integers in place instead of walking the key
  // engine's fields. Signed 32 bit: Int32; signed 64: Int64; unsigned 32:
  // Word32, AutoInc, RecRev.
  enum TzkIntegerKeyKind : uint8_t { kNoIntegerKey, kIntegerKey32, kIntegerKey64, kIntegerKeyUnsigned32 };
  TzkIntegerKeyKind intKeyKind_ = kNoIntegerKey;
  bool intKeyNulls_ = false;   // the key's first byte holds the field's null flag (bit 0)
  int intKeyNullSign_ = 1;     // +1 when NULL sorts before every value, -1 after
  int32_t intKeyOffset_ = 0;   // of the field's bytes in a key
  int32_t keyLength_ = 0;
  int32_t keySlot_ = 0;
  int32_t separatorSize_ = 0;
  int32_t internalEntry_ = 0;
  int32_t internalCapacity_ = 0;
  int32_t leafEntry_ = 0;
  int32_t leafCapacity_ = 0;
  int32_t leafMinimum_ = 0;
  int32_t internalMinimum_ = 0;
  int32_t usableSize_ = 0;

  // Writer scratch (the table is held for writing while it is used).
  std::vector<uint8_t> separator_;  // the separator travelling up
  std::vector<uint8_t> work_;       // an internal node plus one entry
  // The path of a removal given none (DeleteKey), made at the first one.
  std::unique_ptr<TzkStaticKeyBstarTreeIndexPath> removalPath_;
  TzkReleaseList removalReleases_;  // the pins of one DeleteKey
  // The held leaf as the last removal through the hold left it (its block
  // and change counter; -1: none): a removal tries the held leaf in place
  // only when nothing changed it since (a run of removals, not an UPDATE's
  // removal after an insert elsewhere). Used under the hold's flag.
  int32_t removedLeaf_ = -1;
  uint64_t removedCounter_ = 0;

  // The insert hold (see TzkLevelHoldBase): what the inserts of one level
  // of one transaction keep for the next insert while that level stays
  // current - the index header access open for change (its header block is
  // the level's copy, pinned) and the leaf the last insert wrote (the
  // level's copy, pinned). A key that belongs into the held leaf
  // (HeldLeafSlot) and finds room there is inserted without a descent and
  // without a trip through the buffer manager; any other goes down the
  // tree as usual through the held header and its leaf is held next. A run
  // of ascending keys (an append) or of keys close together then costs a
  // leaf search and a shift per key. Removals, loads and DropAll let go of
  // the leaf first (DropHeldLeaf): they may split, merge or free it.
  class TzkInsertHold final : public TzkLevelHoldBase {
   private:
    friend class TzkStaticKeyBstarTreeIndexEngine;
    friend class TzkInsertGuard;
    // Lets go of the leaf and gives the header access back.
    void LetGo() noexcept override;
    // The header access and the leaf taken for writing at the current level.
    bool Rearm(TzkBaseTransaction& transaction) noexcept override;
    void ReleaseLeaf() noexcept {
      leafPin_.Release();
      leaf_ = nullptr;
      leafBlock_ = -1;
      leafStale_ = false;
    }

    TzkStaticKeyBstarTreeIndexEngine* engine_ = nullptr;
    std::unique_ptr<TzkBaseIndexHeaderAccess> header_;  // open for change while registered
    TzkBlockRelease leafPin_;
    uint8_t* leaf_ = nullptr;
    int32_t leafBlock_ = -1;
    // Carried to the current level and not taken for writing here yet (or
    // taken with a partial before image): the next insert into the leaf
    // takes it for the bytes it writes (LeafInsertRanges). Read-only till
    // then; nothing else writes it while it is held.
    bool leafStale_ = false;
  };
  TzkInsertHold hold_;

  // The root and node count a lookup last read from the committed image
  // of the index header, with the file's view generation and the buffer
  // manager's snapshot epoch read before that read. A lookup of a
  // transaction that sees the committed image - it has changed no file,
  // and it is no snapshot, one registered after that read, or the snapshot
  // that made that read (Keeper: its epoch; 0 for any other transaction) -
  // takes them instead of fetching the header while the generation is
  // unchanged (every commit, copy and kept image raises it), and searches
  // again through the header when the generation moved during its search
  // (a snapshot links the file at its first fetch, which may follow a
  // commit). The keeper's own read is its view of the file: it read the
  // committed image, which a snapshot reads only while its view is that
  // image, and the unchanged generation says the image is still the one
  // read. (Without the keeper's case a statement's snapshot read the
  // header again at every lookup of a nested loop.)
  //
  // The stamp is read without a lock (every lookup reads it, from any
  // session's thread): its fields are atomics written between two steps of
  // stampSeq_, odd while a keeper writes them; a reader that finds the
  // sequence odd, or changed after its reads, takes no stamp and reads the
  // header as without one. Keepers write under stampMutex_. 0 = no stamp.
  // For a transaction that has not changed the file.
  bool TakeRootStamp(const TzkBaseTransaction& transaction, uint64_t generation, TzkOp& op) const;
  void KeepRootStamp(uint64_t generation, uint64_t epoch, TzkOp& op);
  bool SearchFromRoot(TzkOp& op, const TzkBaseFilterEngine* keyFilter, uint8_t mode,
                      TzkStaticKeyBstarTreeIndexPath& path, int64_t refNr, const void* key);
  std::mutex stampMutex_;
  std::atomic<uint32_t> stampSeq_{0};
  std::atomic<int32_t> stampRoot_{-1};
  std::atomic<int32_t> stampNodeCount_{0};
  std::atomic<uint64_t> stampGeneration_{0};
  std::atomic<uint64_t> stampEpoch_{0};
  std::atomic<uint64_t> stampKeeper_{0};
  mutable std::atomic<uint64_t> stampTakes_{0};
};
