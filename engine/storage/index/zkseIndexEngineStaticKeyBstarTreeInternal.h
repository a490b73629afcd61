// Shared by the sources of the B*-tree engine: the state of one operation
// and the node field accessors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "zkllTypes.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"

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
  ~TzkOp() {
    FileHeader = nullptr;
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
  int32_t Root() { return Header->GetRoot(); }

  // Counts a move to another leaf; the leaves of a sound tree number less
  // than its nodes, so a walk longer than twice the node count loops.
  void LeafStep(int32_t block) {
    if (++LeafSteps <= LeafLimit) return;
    if (!LimitExact) {
      LimitExact = true;
      LeafLimit = 2 * static_cast<uint64_t>(std::max(Header->GetNodeCount(), 0)) + 4;
      if (LeafSteps <= LeafLimit) return;
    }
    Engine.RaiseCorrupt(block, "The leaf chain loops");
  }

  TzkStaticKeyBstarTreeIndexEngine& Engine;
  TzkBaseTransaction* Transaction;
  std::unique_ptr<TzkBaseIndexHeaderAccess> Header;
  // The images pinned by an insert or a removal, let go together.
  TzkReleaseList* Releases = nullptr;
  TzkBaseFileHeaderAccess* FileHeader = nullptr;
  int64_t KnownBlockCount = 0;
  // A removal rebalanced nodes (a path's leaf may have changed again).
  bool Rebalanced = false;
  uint64_t LeafSteps = 0;
  uint64_t LeafLimit = 64;
  bool LimitExact = false;
};
