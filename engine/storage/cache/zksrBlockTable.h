// The block table of one file: the file's cached block objects by block
// number, in a table of 256-entry nodes indexed by the bytes of the number
// from the highest the table covers down (leaves hold the objects). The
// table has as many levels as its highest number needs, one for numbers
// under 256 up to four: a small file (a statement's result, a temporary
// table) takes one node instead of a path of four, and a number past what
// the table covers puts a new root above the old one, which becomes the
// new root's first entry. A node is freed when its last entry goes (the
// levels stay). Lookups need no hashing and no search: one load per level,
// or one when the number shares its leaf with the previous lookup (the
// table remembers the last leaf it used).
//
// What guards it: the buffer manager's padlock, like every other cache
// field of the file (FindShared: its shared side). The table owns the objects it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TzkReadOnlyBlock;

class TzkBlockTable {
 public:
  TzkBlockTable() = default;
  ~TzkBlockTable();
  TzkBlockTable(const TzkBlockTable&) = delete;
  TzkBlockTable& operator=(const TzkBlockTable&) = delete;

  TzkReadOnlyBlock* Find(uint32_t number) noexcept;
  // Find without remembering the leaf: changes nothing, so threads that
  // share the padlock's shared side may call it together.
  TzkReadOnlyBlock* FindShared(uint32_t number) const noexcept;
  // Takes the object in; the number must be free. Raises when a node
  // cannot be allocated (the object is freed then).
  void Insert(uint32_t number, std::unique_ptr<TzkReadOnlyBlock> block);
  // Frees the object of `number` (nothing when there is none).
  void Erase(uint32_t number) noexcept;
  // Frees every object and node.
  void Clear() noexcept;
  size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  // Calls `f(TzkReadOnlyBlock&)` for every object in block-number order;
  // `f` must not insert or erase.
  template <class F>
  void ForEach(F&& f) const {
    if (root_) Walk(root_, levels_ - 1, f);
  }
  // The levels of the table (0 when it holds nothing).
  int Levels() const noexcept { return root_ ? levels_ : 0; }

 private:
  struct TzkNode {
    void* Slots[256];
    uint32_t Used;
  };

  // Stops at a node's last used slot: a small file's blocks sit at the
  // start of one leaf, and its walks (three per file removed) would
  // otherwise look at every slot of the path (1,024 at four levels).
  // `below`: the levels under the node (0: a leaf).
  template <class F>
  static void Walk(const TzkNode* node, int below, F& f) {
    uint32_t left = node->Used;
    for (size_t i = 0; left > 0 && i < 256; ++i) {
      void* slot = node->Slots[i];
      if (!slot) continue;
      --left;
      if (below == 0)
        f(*static_cast<TzkReadOnlyBlock*>(slot));
      else
        Walk(static_cast<const TzkNode*>(slot), below - 1, f);
    }
  }
  static TzkNode* NewNode();
  static void FreeNode(TzkNode* node) noexcept;
  void FreeTree(TzkNode* node, int below) noexcept;
  TzkNode* Leaf(uint32_t number) noexcept;
  // The leaf of `number` from the root, nullptr when there is none.
  TzkNode* WalkToLeaf(uint32_t number) const noexcept;

  TzkNode* root_ = nullptr;
  // The levels from the root to the leaves (1 to 4) while there is a root.
  int levels_ = 0;
  size_t size_ = 0;
  // The leaf of the last lookup (number >> 8), nullptr when unknown.
  uint32_t lastLeafKey_ = 0;
  TzkNode* lastLeaf_ = nullptr;
};

// A set of block numbers, one bit each from a base (a multiple of 64) up to
// the highest number added. It holds the new blocks of a file's changing
// transaction whose copies eviction wrote to their own place in the table
// and whose block objects went (TzkBufferManager::ForgetDirectBlock): the
// numbers lie past the file's committed block count and close together, so
// a block costs a bit where its objects cost some 400 bytes. Adding below
// the base grows the bits downward by at least their own size (amortised
// constant); nothing shrinks until Clear.
//
// What guards it: the buffer manager's padlock.
class TzkBlockNumberSet {
 public:
  bool Empty() const noexcept { return size_ == 0; }
  size_t Size() const noexcept { return size_; }
  bool Contains(uint32_t number) const noexcept {
    if (number < base_) return false;
    const size_t word = (number - base_) >> 6;
    return word < words_.size() && (words_[word] >> (number & 63)) & 1;
  }
  // Raises when the bits cannot grow (the set is unchanged then).
  void Add(uint32_t number);
  // Nothing when `number` is not in the set.
  void Remove(uint32_t number) noexcept;
  void Clear() noexcept;
  // Calls `f(uint32_t)` for every number in ascending order.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w)
      for (uint64_t bits = words_[w]; bits; bits &= bits - 1)
        f(base_ + static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(bits)));
  }

 private:
  uint32_t base_ = 0;
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

// Block numbers with a 32-bit value each (the temporary-storage slot of a
// transaction's copy whose block objects went, see
// TzkBufferManager::MaybeForgetStoredBlock): pages of 512 values indexed by
// the number's high bits, a page made when its first value comes and freed
// with its last. Changed blocks of a file lie close together, so a block
// costs about four bytes.
//
// What guards it: the buffer manager's padlock.
class TzkBlockSlotMap {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  TzkBlockSlotMap() = default;
  TzkBlockSlotMap(const TzkBlockSlotMap&) = delete;
  TzkBlockSlotMap& operator=(const TzkBlockSlotMap&) = delete;

  bool Empty() const noexcept { return size_ == 0; }
  size_t Size() const noexcept { return size_; }
  // The value of `number`, kNone when there is none.
  uint32_t Find(uint32_t number) const noexcept {
    const size_t page = number >> kShift;
    if (page >= pages_.size() || !pages_[page]) return kNone;
    return pages_[page]->Values[number & kMask];
  }
  // `value` must not be kNone. Raises when a page cannot be made (the map
  // is unchanged then).
  void Insert(uint32_t number, uint32_t value);
  void Erase(uint32_t number) noexcept;
  void Clear() noexcept;
  // The (number, value) pairs in ascending order of number: a copy for
  // callers that change the map while they go through them.
  std::vector<std::pair<uint32_t, uint32_t>> Entries() const {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    entries.reserve(size_);
    ForEach([&](uint32_t number, uint32_t value) { entries.emplace_back(number, value); });
    return entries;
  }
  // Calls `f(number, value)` in ascending order of number; `f` must not
  // change the map.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t p = 0; p < pages_.size(); ++p) {
      if (!pages_[p]) continue;
      for (uint32_t i = 0; i <= kMask; ++i)
        if (pages_[p]->Values[i] != kNone) f(static_cast<uint32_t>(p << kShift) | i, pages_[p]->Values[i]);
    }
  }

 private:
  static constexpr int kShift = 9;
  static constexpr uint32_t kMask = (1u << kShift) - 1;
  struct TzkPage {
    uint32_t Values[1u << kShift];
    uint32_t Used;
  };
  std::vector<std::unique_ptr<TzkPage>> pages_;
  size_t size_ = 0;
};
