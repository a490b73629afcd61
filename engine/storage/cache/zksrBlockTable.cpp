#include "zksrBlockTable.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zkllMemoryManager.h"
#include "zksrBlockObjects.h"

namespace {

TzkMemoryPool* NodePool(size_t size) {
  static TzkMemoryPool* pool = zkGetPool(size);
  return pool;
}

// The byte of `number` that indexes a node with `below` levels under it.
inline unsigned ByteOf(uint32_t number, int below) noexcept { return (number >> (8 * below)) & 0xFFu; }

// The levels a table needs for `number`: one for each byte up to its highest
// non-zero one (one at least).
inline int LevelsFor(uint32_t number) noexcept {
  int levels = 1;
  while (levels < 4 && (number >> (8 * levels)) != 0) ++levels;
  return levels;
}

// Whether `number` lies past what a table of `levels` levels covers.
inline bool Beyond(uint32_t number, int levels) noexcept { return levels < 4 && (number >> (8 * levels)) != 0; }

}  // namespace

TzkBlockTable::~TzkBlockTable() { Clear(); }

TzkBlockTable::TzkNode* TzkBlockTable::NewNode() {
  void* p = zkPoolAlloc(NodePool(sizeof(TzkNode)));
  auto* node = static_cast<TzkNode*>(p);
  std::memset(node, 0, sizeof(TzkNode));
  return node;
}

void TzkBlockTable::FreeNode(TzkNode* node) noexcept {
  try {
    zkPoolFree(NodePool(sizeof(TzkNode)), node);
  } catch (...) {
    // Not one of the pool's items: cannot happen for nodes made here.
  }
}

TzkBlockTable::TzkNode* TzkBlockTable::WalkToLeaf(uint32_t number) const noexcept {
  if (!root_ || Beyond(number, levels_)) return nullptr;
  TzkNode* node = root_;
  for (int below = levels_ - 1; node && below > 0; --below)
    node = static_cast<TzkNode*>(node->Slots[ByteOf(number, below)]);
  return node;
}

TzkBlockTable::TzkNode* TzkBlockTable::Leaf(uint32_t number) noexcept {
  const uint32_t key = number >> 8;
  if (lastLeaf_ && lastLeafKey_ == key) return lastLeaf_;
  TzkNode* node = WalkToLeaf(number);
  if (node) {
    lastLeaf_ = node;
    lastLeafKey_ = key;
  }
  return node;
}

TzkReadOnlyBlock* TzkBlockTable::Find(uint32_t number) noexcept {
  TzkNode* leaf = Leaf(number);
  return leaf ? static_cast<TzkReadOnlyBlock*>(leaf->Slots[number & 0xFFu]) : nullptr;
}

TzkReadOnlyBlock* TzkBlockTable::FindShared(uint32_t number) const noexcept {
  const TzkNode* leaf = WalkToLeaf(number);
  return leaf ? static_cast<TzkReadOnlyBlock*>(leaf->Slots[number & 0xFFu]) : nullptr;
}

void TzkBlockTable::Insert(uint32_t number, std::unique_ptr<TzkReadOnlyBlock> block) {
  const int needed = LevelsFor(number);
  if (!root_) {
    root_ = NewNode();
    levels_ = needed;
  }
  // A number past what the table covers: the old root becomes the first
  // entry of a new one (its numbers all start with zero bytes there), as
  // often as it takes. The leaves stay where they are, so the remembered
  // leaf and its key stay true.
  while (levels_ < needed) {
    TzkNode* above = NewNode();
    above->Slots[0] = root_;
    above->Used = 1;
    root_ = above;
    ++levels_;
  }
  TzkNode* node = root_;
  for (int below = levels_ - 1; below > 0; --below) {
    void*& slot = node->Slots[ByteOf(number, below)];
    if (!slot) {
      slot = NewNode();
      node->Used++;
    }
    node = static_cast<TzkNode*>(slot);
  }
  void*& slot = node->Slots[number & 0xFFu];
  zkAssert(slot == nullptr, "Block table: the number is in use");
  slot = block.release();
  node->Used++;
  size_++;
}

void TzkBlockTable::Erase(uint32_t number) noexcept {
  if (!root_ || Beyond(number, levels_)) return;
  TzkNode* path[4] = {};
  const int levels = levels_;
  TzkNode* node = root_;
  for (int depth = 0; depth < levels; ++depth) {
    if (!node) return;
    path[depth] = node;
    if (depth < levels - 1) node = static_cast<TzkNode*>(node->Slots[ByteOf(number, levels - 1 - depth)]);
  }
  void*& slot = path[levels - 1]->Slots[number & 0xFFu];
  auto* block = static_cast<TzkReadOnlyBlock*>(slot);
  if (!block) return;
  slot = nullptr;
  size_--;
  delete block;
  // Nodes left empty go, from the leaf up.
  for (int depth = levels - 1; depth >= 0 && path[depth]->Used-- == 1; --depth) {
    if (path[depth] == lastLeaf_) lastLeaf_ = nullptr;
    FreeNode(path[depth]);
    if (depth == 0) {
      root_ = nullptr;
      levels_ = 0;
    } else {
      path[depth - 1]->Slots[ByteOf(number, levels - depth)] = nullptr;
    }
  }
}

void TzkBlockTable::FreeTree(TzkNode* node, int below) noexcept {
  uint32_t left = node->Used;
  for (size_t i = 0; left > 0 && i < 256; ++i) {
    void* slot = node->Slots[i];
    if (!slot) continue;
    --left;
    if (below == 0)
      delete static_cast<TzkReadOnlyBlock*>(slot);
    else
      FreeTree(static_cast<TzkNode*>(slot), below - 1);
  }
  FreeNode(node);
}

void TzkBlockTable::Clear() noexcept {
  if (root_) FreeTree(root_, levels_ - 1);
  root_ = nullptr;
  levels_ = 0;
  size_ = 0;
  lastLeaf_ = nullptr;
}

// ---- Block number set -----------------------------------------------------------------

void TzkBlockNumberSet::Add(uint32_t number) {
  const uint32_t aligned = number & ~63u;
  if (words_.empty()) {
    words_.assign(1, 0);
    base_ = aligned;
  } else if (number < base_) {
    // Grow downward by at least the current span, so that numbers added in
    // descending order cost amortised constant time.
    const uint64_t span = static_cast<uint64_t>(words_.size()) * 64;
    const uint32_t wanted = base_ > span ? static_cast<uint32_t>(base_ - span) : 0;
    const uint32_t newBase = std::min(aligned, wanted);
    words_.insert(words_.begin(), (base_ - newBase) >> 6, 0);
    base_ = newBase;
  }
  const size_t word = (number - base_) >> 6;
  if (word >= words_.size()) words_.resize(std::max(word + 1, words_.size() + words_.size() / 2), 0);
  const uint64_t bit = uint64_t{1} << (number & 63);
  if (!(words_[word] & bit)) {
    words_[word] |= bit;
    ++size_;
  }
}

void TzkBlockNumberSet::Remove(uint32_t number) noexcept {
  if (!Contains(number)) return;
  words_[(number - base_) >> 6] &= ~(uint64_t{1} << (number & 63));
  if (--size_ == 0) Clear();
}

void TzkBlockNumberSet::Clear() noexcept {
  words_.clear();
  words_.shrink_to_fit();
  base_ = 0;
  size_ = 0;
}

// ---- Block slot map -------------------------------------------------------------------

void TzkBlockSlotMap::Insert(uint32_t number, uint32_t value) {
  const size_t page = number >> kShift;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) {
    auto made = std::make_unique<TzkPage>();
    std::fill(std::begin(made->Values), std::end(made->Values), kNone);
    made->Used = 0;
    pages_[page] = std::move(made);
  }
  TzkPage& p = *pages_[page];
  if (p.Values[number & kMask] == kNone) {
    ++p.Used;
    ++size_;
  }
  p.Values[number & kMask] = value;
}

void TzkBlockSlotMap::Erase(uint32_t number) noexcept {
  const size_t page = number >> kShift;
  if (page >= pages_.size() || !pages_[page] || pages_[page]->Values[number & kMask] == kNone) return;
  pages_[page]->Values[number & kMask] = kNone;
  --size_;
  if (--pages_[page]->Used == 0) pages_[page].reset();
  if (size_ == 0) Clear();
}

void TzkBlockSlotMap::Clear() noexcept {
  pages_.clear();
  pages_.shrink_to_fit();
  size_ = 0;
}
