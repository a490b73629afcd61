// Bottom-up loading of an empty B*-tree from entries in index order (the
// sorted bulk builder of zksrIndexBulkLoader feeds it).
//
// Shape: leaves are filled from slot 0 to the leaf capacity and linked as
// they are made; every level above is filled to the internal capacity.
// Each level keeps its last two nodes open (the leaf level pinned, the
// levels above in memory) so that at the end the last node can take
// entries from the one before it: a last leaf below the minimum fill, or a
// last internal node below its minimum, shares the pair's entries with it
// (the left one takes the odd one). The shared pair of leaves is centred in
// its nodes, which are then not full, as a split leaves them. A level of
// one node is the root. Separators are copies of the last entry of their
// left subtree, as splits write them.
#include <cstring>
#include <utility>
#include <vector>

#include "zksdKeyEngineBase.h"
#include "zkseIndexEngineStaticKeyBstarTreeInternal.h"

using namespace zkbt;

struct TzkStaticKeyBstarTreeIndexEngine::TzkBulkLoad {
  // An internal node built in memory (block layout; content from offset
  // 40), with the separator of the last entry of its subtree.
  struct TzkInternal {
    std::vector<uint8_t> Image;
    int32_t Children = 0;
    std::vector<uint8_t> Max;
  };
  struct TzkLevel {
    TzkInternal Current;
    TzkInternal Pending;
    bool HasPending = false;
  };
  // A leaf being filled, pinned for change.
  struct TzkLeaf {
    TzkBlockRelease Release;
    uint8_t* Image = nullptr;
    int32_t Block = -1;
    int32_t Count = 0;
  };

  TzkBulkLoad(TzkStaticKeyBstarTreeIndexEngine& engine, TzkOp& op)
      : E(engine), Op(op), Separator(static_cast<size_t>(engine.separatorSize_)) {
    // Levels are reached by reference while the one above is added.
    Levels.reserve(zkMaxTreeDepth + 1);
  }

  void Add(const uint8_t* key, int64_t refNr) {
    if (!Current.Image || Current.Count == E.leafCapacity_) StartLeaf();
    uint8_t* e = Current.Image + E.LeafOffset(Current.Count);
    std::memcpy(e, key, static_cast<size_t>(E.keyLength_));
    if (E.keySlot_ > E.keyLength_) std::memset(e + E.keyLength_, 0, static_cast<size_t>(E.keySlot_ - E.keyLength_));
    if (!E.KeyIsReference()) zkStoreLEInt64(e + E.keySlot_, refNr);
    ++Current.Count;
    ++Loaded;
  }

  // Closes the open nodes level by level; Root is the tree's root (-1 when
  // nothing was added).
  void Finish() {
    if (!Current.Image) return;
    if (!Pending.Image) {
      Root = Current.Block;
      CloseLeaf(Current, false);
      return;
    }
    if (Current.Count < E.leafMinimum_) ShareLeaves();
    CloseLeaf(Pending, true);
    CloseLeaf(Current, true);
    for (size_t level = 0;; ++level) {
      TzkLevel& l = Levels[level];
      if (!l.HasPending) {
        Root = l.Current.Children == 1 ? E.Child(l.Current.Image.data(), 0) : WriteInternal(l.Current);
        return;
      }
      if (l.Current.Children < E.internalMinimum_ + 1) ShareInternal(l);
      Report(level + 1, WriteInternal(l.Pending), l.Pending.Max);
      Report(level + 1, WriteInternal(l.Current), l.Current.Max);
    }
  }

  void StartLeaf() {
    TzkLeaf next;
    next.Image = E.NewNode(Op, zkNodeLeaf, next.Release);
    next.Block = OwnNumber(next.Image);
    if (Current.Image) {
      SetNext(Current.Image, next.Block);
      SetPrev(next.Image, Current.Block);
      if (Pending.Image) CloseLeaf(Pending, true);
      MoveLeaf(Current, Pending);
    }
    MoveLeaf(next, Current);
  }

  static void MoveLeaf(TzkLeaf& from, TzkLeaf& to) {
    to.Release = std::move(from.Release);
    to.Image = std::exchange(from.Image, nullptr);
    to.Block = std::exchange(from.Block, -1);
    to.Count = std::exchange(from.Count, 0);
  }

  // Writes the window (centred unless the leaf is full), hands the leaf to
  // the level above and lets its image go.
  void CloseLeaf(TzkLeaf& leaf, bool report) {
    const int32_t start = (E.leafCapacity_ - leaf.Count) / 2;
    if (start > 0)
      std::memmove(leaf.Image + E.LeafOffset(start), leaf.Image + E.LeafOffset(0),
                   static_cast<size_t>(leaf.Count) * static_cast<size_t>(E.leafEntry_));
    SetStart(leaf.Image, start);
    SetCount(leaf.Image, leaf.Count);
    if (report) {
      E.WriteSeparatorFromLeaf(Separator.data(), leaf.Image, start + leaf.Count - 1);
      Report(0, leaf.Block, Separator);
    }
    leaf.Release.Release();
    leaf.Image = nullptr;
  }

  // The last leaf below the minimum takes the tail of the full one before.
  void ShareLeaves() {
    const int32_t total = Pending.Count + Current.Count;
    const int32_t left = (total + 1) / 2;
    const int32_t moved = Pending.Count - left;
    const size_t entry = static_cast<size_t>(E.leafEntry_);
    std::memmove(Current.Image + E.LeafOffset(moved), Current.Image + E.LeafOffset(0),
                 static_cast<size_t>(Current.Count) * entry);
    std::memcpy(Current.Image + E.LeafOffset(0), Pending.Image + E.LeafOffset(left), static_cast<size_t>(moved) * entry);
    Pending.Count = left;
    Current.Count += moved;
  }

  void InitInternal(TzkInternal& node) const {
    node.Image.assign(static_cast<size_t>(E.usableSize_), 0);
    node.Children = 0;
    node.Max.assign(Separator.size(), 0);
  }

  // Adds a child (with the separator of its subtree's last entry) to the
  // node being filled at `level` (0: the level above the leaves).
  void Report(size_t level, int32_t block, const std::vector<uint8_t>& max) {
    if (level == Levels.size()) {
      if (Levels.size() > static_cast<size_t>(zkMaxTreeDepth)) E.RaiseCorrupt(block, "The index tree is too deep");
      Levels.emplace_back();
      InitInternal(Levels.back().Current);
      InitInternal(Levels.back().Pending);
    }
    TzkLevel& l = Levels[level];
    if (l.Current.Children == E.internalCapacity_ + 1) {
      if (l.HasPending) Report(level + 1, WriteInternal(l.Pending), l.Pending.Max);
      std::swap(l.Pending, l.Current);
      l.HasPending = true;
      l.Current.Children = 0;
    }
    TzkInternal& node = l.Current;
    if (node.Children > 0)
      std::memcpy(node.Image.data() + E.SeparatorOffset(node.Children - 1), node.Max.data(), node.Max.size());
    E.SetChild(node.Image.data(), node.Children, block);
    ++node.Children;
    node.Max = max;
  }

  // The last node below the minimum and the full one before it share
  // their children (the left one takes the odd one).
  void ShareInternal(TzkLevel& l) {
    std::vector<int32_t> children;
    std::vector<std::vector<uint8_t>> separators;  // separators[i] lies after children[i]
    const auto collect = [&](const TzkInternal& node) {
      for (int32_t i = 0; i < node.Children; ++i) {
        children.push_back(E.Child(node.Image.data(), i));
        if (i + 1 < node.Children) {
          const uint8_t* s = node.Image.data() + E.SeparatorOffset(i);
          separators.emplace_back(s, s + node.Max.size());
        } else {
          separators.push_back(node.Max);
        }
      }
    };
    collect(l.Pending);
    collect(l.Current);
    const int32_t total = static_cast<int32_t>(children.size());
    const int32_t left = (total + 1) / 2;
    const auto fill = [&](TzkInternal& node, int32_t from, int32_t to) {
      InitInternal(node);
      for (int32_t i = from; i < to; ++i) {
        if (i > from)
          std::memcpy(node.Image.data() + E.SeparatorOffset(i - from - 1), separators[static_cast<size_t>(i - 1)].data(),
                      node.Max.size());
        E.SetChild(node.Image.data(), i - from, children[static_cast<size_t>(i)]);
      }
      node.Children = to - from;
      node.Max = separators[static_cast<size_t>(to - 1)];
    };
    fill(l.Pending, 0, left);
    fill(l.Current, left, total);
  }

  int32_t WriteInternal(const TzkInternal& node) {
    TzkBlockRelease release;
    uint8_t* image = E.NewNode(Op, zkNodeInternal, release);
    std::memcpy(image + zkNodeContent, node.Image.data() + zkNodeContent,
                static_cast<size_t>(E.usableSize_) - zkNodeContent);
    SetCount(image, node.Children - 1);
    return OwnNumber(image);
  }

  TzkStaticKeyBstarTreeIndexEngine& E;
  TzkOp& Op;
  std::vector<uint8_t> Separator;
  TzkLeaf Current;
  TzkLeaf Pending;
  std::vector<TzkLevel> Levels;
  uint64_t Loaded = 0;
  int32_t Root = -1;
};

bool TzkStaticKeyBstarTreeIndexEngine::IsEmpty(TzkBaseTransaction* transaction) {
  TzkOp op(*this, transaction, false);
  return op.Root() == -1;
}

uint64_t TzkStaticKeyBstarTreeIndexEngine::LoadSorted(TzkBaseTransaction& transaction, TzkSortedEntrySource& source) {
  DropHeldLeaf();
  TzkOp op(*this, &transaction, true);
  zkAssert(op.Root() == -1, "A bulk load needs an empty index");
  TzkBulkLoad load(*this, op);
  const uint8_t* key = nullptr;
  int64_t refNr = 0;
  while (source.Next(key, refNr)) load.Add(key, refNr);
  load.Finish();
  if (load.Loaded == 0) return 0;
  op.Header->SetRoot(load.Root);
  op.Header->SetKeyCount(static_cast<uint32_t>(load.Loaded));
  return load.Loaded;
}
