// Shared by the sources of the B*-tree engine: the state of one operation
// and the node field accessors.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <memory>

#include "zkllTypes.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"

// The hold for one insert or removal (see TzkLevelHoldGuardBase).
class TzkStaticKeyBstarTreeIndexEngine::TzkInsertGuard : public TzkLevelHoldGuardBase {
 public:
  TzkInsertGuard(TzkStaticKeyBstarTreeIndexEngine& engine, TzkBaseTransaction& transaction) noexcept
      : TzkLevelHoldGuardBase(engine.hold_, transaction, engine.BlockAccess().File()), engine_(engine) {}

  // The header access open for change at the current level (taken and the
  // hold registered with the transaction on first use).
  std::unique_ptr<TzkBaseIndexHeaderAccess>& Header() {
    TzkInsertHold& hold = Hold();
    if (!Registered()) {
      hold.header_ = engine_.TakeHeaderAccess(&transaction_, true, true, 0, 0);
      Register();
    }
    return hold.header_;
  }
  TzkInsertHold& Hold() const noexcept { return static_cast<TzkInsertHold&>(*hold_); }

 private:
  TzkStaticKeyBstarTreeIndexEngine& engine_;
};

namespace zkbt {

inline int32_t Start(const uint8_t* node) noexcept { return zkLoadLE16(node + zkNodeStart); }
inline int32_t Count(const uint8_t* node) noexcept { return zkLoadLE16(node + zkNodeCount); }
inline void SetStart(uint8_t* node, int32_t value) noexcept {
  zkStoreLE16(node + zkNodeStart, static_cast<uint16_t>(value));
}
inline void SetCount(uint8_t* node, int32_t value) noexcept {
  zkStoreLE16(node + zkNodeCount, static_cast<uint16_t>(value));
}
inline uint8_t Kind(const uint8_t* node) noexcept { return node[zkNodeKind]; }
inline int32_t Prev(const uint8_t* node) noexcept { return zkLoadLEInt32(node + zkNodePrev); }
inline int32_t Next(const uint8_t* node) noexcept { return zkLoadLEInt32(node + zkNodeNext); }
inline void SetPrev(uint8_t* node, int32_t block) noexcept { zkStoreLEInt32(node + zkNodePrev, block); }
inline void SetNext(uint8_t* node, int32_t block) noexcept { zkStoreLEInt32(node + zkNodeNext, block); }
inline uint64_t Counter(const uint8_t* node) noexcept { return zkLoadLE64(node + zkIdxChangeCounter); }
inline int64_t Lsn(const uint8_t* node) noexcept { return zkLoadLEInt64(node + 8); }
inline int32_t OwnNumber(const uint8_t* node) noexcept { return static_cast<int32_t>(zkLoadLE32(node + 4)); }

inline int Sign(int value) noexcept { return (value > 0) - (value < 0); }
inline int Compare64(int64_t a, int64_t b) noexcept { return (a > b) - (a < b); }

}  // namespace zkbt

// The state of one operation on the tree: its transaction, its index
// header access (which carries the search limits) and the guard of walks
// along the leaf chain.
struct TzkStaticKeyBstarTreeIndexEngine::TzkOp {
  TzkOp(TzkStaticKeyBstarTreeIndexEngine& engine, TzkBaseTransaction* transaction, bool forChange,
        int32_t fieldCount = 0, int32_t partialLength = 0)
      : Engine(engine),
        Transaction(transaction),
        Header(engine.TakeHeaderAccess(transaction, forChange, forChange, fieldCount, partialLength)) {}
  // An operation on a header access lent to it (open for change), given
  // back to `lent` at the end.
  TzkOp(TzkStaticKeyBstarTreeIndexEngine& engine, TzkBaseTransaction* transaction,
        std::unique_ptr<TzkBaseIndexHeaderAccess>& lent)
      : Engine(engine), Transaction(transaction), Header(std::move(lent)), Lent(&lent) {}
  ~TzkOp() {
    DropHeldNodes();
    FileHeader = nullptr;
    if (Lent)
      *Lent = std::move(Header);
    else
      Engine.ReturnHeaderAccess(std::move(Header));
  }
  TzkOp(const TzkOp&) = delete;
  TzkOp& operator=(const TzkOp&) = delete;

  TzkBaseFileHeaderAccess& File() {
    if (!FileHeader) FileHeader = &Header->GetFileHeader();
    return *FileHeader;
  }
  // Whether `number` is a block of the file (never block 0). The count is
  // taken from the open file header, or once per operation from the block
  // layer and again when a number lies past it (the file may have grown).
  bool IsBlock(int64_t number) {
    if (number <= 0) return false;
    if (FileHeader) return number < FileHeader->BlockCount();
    if (number < KnownBlockCount) return true;
    KnownBlockCount = zkVisibleBlockCount(Engine.BlockAccess(), Transaction);
    return number < KnownBlockCount;
  }
  // The root and node count: the header's, or a root stamp's taken for
  // this operation (KnownRoot).
  int32_t Root() { return KnownRoot ? StampRoot : Header->GetRoot(); }
  int32_t NodeCount() { return KnownRoot ? StampNodeCount : Header->GetNodeCount(); }

  // Counts a move to another leaf; the leaves of a sound tree number less
  // than its nodes, so a walk longer than twice the node count loops.
  void LeafStep(int32_t block) {
    if (++LeafSteps <= LeafLimit) return;
    if (!LimitExact) {
      LimitExact = true;
      LeafLimit = 2 * static_cast<uint64_t>(std::max(NodeCount(), 0)) + 4;
      if (LeafSteps <= LeafLimit) return;
    }
    Engine.RaiseCorrupt(block, "The leaf chain loops");
  }

  // Held nodes. A search phase of a reading operation (FindKey, the bound
  // searches of a walk) meets the same nodes again and again: the second
  // bound's descent, the steps onto a bound and the walk's first leaf
  // revisit the nodes of the first descent. While HoldNodes is set, a node
  // read (not for change) is pinned by the operation, here, and lent to
  // the reader: its release stays empty and the image stays valid until
  // the operation lets go of its held nodes. A read of a held node is
  // answered from here without a fetch. That is sound only while nothing
  // can change the tree between the reads: no change of the operation and
  // no callback of the caller run meanwhile, so the image a fetch would
  // give is the one held. A walk lets go of them before its first
  // callback (PinHeld gives its leaf a pin of its own first); a read for
  // change ends the lending (what was lent stays pinned until the operation
  // lets go). When every slot is taken, reads fetch and pin as usual.
  struct TzkHeldNode {
    // Spelt out (no member initialisers): the slots are made by
    // StartHolding inside this class's definition.
    TzkHeldNode() noexcept : Block(-1), Image(nullptr), Committed(false) {}
    int32_t Block;
    uint8_t* Image;
    bool Committed;
    TzkBlockRelease Pin;
  };
  // Starts a search phase (the slots are made here, so that an operation
  // that holds nothing pays nothing for them).
  void StartHolding() {
    if (!Held) Held.emplace();
    HoldNodes = true;
  }
  uint8_t* FindHeldNode(int32_t block, bool* committed) const noexcept {
    for (uint32_t i = 0; i < HeldCount; ++i) {
      if ((*Held)[i].Block != block) continue;
      if (committed) *committed = (*Held)[i].Committed;
      return (*Held)[i].Image;
    }
    return nullptr;
  }
  // Takes over the pin of a node just fetched; false when no slot is free.
  bool HoldNode(int32_t block, uint8_t* image, bool committed, TzkBlockRelease& release) noexcept {
    if (!Held || HeldCount == Held->size()) return false;
    TzkHeldNode& held = (*Held)[HeldCount++];
    held.Pin = std::move(release);
    held.Block = block;
    held.Image = image;
    held.Committed = committed;
    return true;
  }
  // Gives `release` a pin of its own on a held node it was lent.
  void PinHeld(int32_t block, TzkBlockRelease& release) noexcept {
    if (release.Holds()) return;
    for (uint32_t i = 0; i < HeldCount; ++i)
      if ((*Held)[i].Block == block) {
        release.ShareFrom((*Held)[i].Pin);
        return;
      }
  }
  void DropHeldNodes() noexcept {
    HoldNodes = false;
    for (uint32_t i = 0; i < HeldCount; ++i) {
      (*Held)[i].Pin.Release();
      (*Held)[i].Block = -1;
    }
    HeldCount = 0;
  }

  TzkStaticKeyBstarTreeIndexEngine& Engine;
  TzkBaseTransaction* Transaction;
  std::unique_ptr<TzkBaseIndexHeaderAccess> Header;
  std::unique_ptr<TzkBaseIndexHeaderAccess>* Lent = nullptr;
  // The images pinned by an insert or a removal, let go together.
  TzkReleaseList* Releases = nullptr;
  TzkBaseFileHeaderAccess* FileHeader = nullptr;
  int64_t KnownBlockCount = 0;
  bool KnownRoot = false;
  int32_t StampRoot = -1;
  int32_t StampNodeCount = 0;
  // An exact search under the root stamp taken at view generation
  // `RootGeneration` (read before any fetch): its root may be the path's
  // held one (StampedRoot).
  bool HoldRoot = false;
  uint64_t RootGeneration = 0;
  // The stamp's taker sees only committed images of the file at that
  // generation: a root held by another transaction's search serves it.
  bool RootForAny = false;
  // A removal rebalanced nodes (a path's leaf may have changed again).
  bool Rebalanced = false;
  uint64_t LeafSteps = 0;
  uint64_t LeafLimit = 64;
  bool LimitExact = false;
  bool HoldNodes = false;
  uint32_t HeldCount = 0;
  // A tree of 1M keys is 3 to 4 levels deep; two descents and the leaves
  // beside a bound fit.
  std::optional<std::array<TzkHeldNode, 8>> Held;
};
