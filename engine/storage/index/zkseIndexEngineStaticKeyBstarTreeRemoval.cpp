// Removal of entries from the B*-tree, rebalancing, and freeing the whole
// tree.
#include <cstring>
#include <optional>

#include "zkllFormat.h"
#include "zksdKeyEngineBase.h"
#include "zkseIndexEngineStaticKeyBstarTreeInternal.h"

using namespace zkbt;

// ---- DeleteKey -----------------------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::DeleteKey(TzkBaseTransaction& transaction, const void* key,
                                                 TzkBaseIndexPath* path, int64_t refNr) {
  TzkStaticKeyBstarTreeIndexPath* p = OwnsPath(path) ? &TreePath(*path) : nullptr;
  {
    // The level's changes after the first go through the hold (as inserts
    // do): its header access open for change, and the leaf the removal
    // wrote held for the next change (an UPDATE's insert of the new key
    // lands next to the old one's place).
    TzkInsertGuard hold(*this, transaction);
    if (hold && hold.Keeps(true)) {
      try {
        return DeleteHeld(hold, transaction, key, p, refNr);
      } catch (...) {
        hold.Drop();
        throw;
      }
    }
  }
  DropHeldLeaf();
  TzkOp op(*this, &transaction, true);
  return DeleteThrough(op, key, p, refNr, nullptr);
}

bool TzkStaticKeyBstarTreeIndexEngine::DeleteHeld(TzkInsertGuard& guard, TzkBaseTransaction& transaction,
                                                  const void* key, TzkStaticKeyBstarTreeIndexPath* path,
                                                  int64_t refNr) {
  // A held leaf carried from an earlier level is not taken for writing
  // here yet: let go of it.
  if (hold_.leafStale_) hold_.ReleaseLeaf();
  const bool open = guard.Registered();
  TzkInsertedLeaf kept;
  {
    TzkOp op(*this, &transaction, guard.Header());
    // The header counts every removal as an access opened for it would.
    if (open) op.Header->CountChange();
    const bool inRun = hold_.leaf_ && hold_.leafBlock_ == removedLeaf_ && Counter(hold_.leaf_) == removedCounter_;
    if (!path && inRun && RemoveFromHeldLeaf(op, key, refNr)) {
      removedCounter_ = Counter(hold_.leaf_);
      return true;
    }
    hold_.ReleaseLeaf();
    removedLeaf_ = -1;
    if (!DeleteThrough(op, key, path, refNr, &kept)) return false;
  }
  if (kept.Image) {
    hold_.leafPin_ = std::move(kept.Pin);
    hold_.leaf_ = kept.Image;
    hold_.leafBlock_ = kept.Block;
    removedLeaf_ = kept.Block;
    removedCounter_ = Counter(kept.Image);
  }
  return true;
}

// The entry in the held leaf (taken for writing at this level), removed
// in place when that needs nothing but the leaf: it is not the leaf's last
// entry (no separator above names it) and the leaf keeps its minimum (a
// root leaf: another entry), so nothing merges, borrows or is freed. A
// removal without a path (by reference) only: no path to place. A run of
// removals in key order (a range deleted along its index) then costs a
// leaf search and a shift each instead of a descent.
bool TzkStaticKeyBstarTreeIndexEngine::RemoveFromHeldLeaf(TzkOp& op, const void* key, int64_t refNr) {
  uint8_t* leaf = hold_.leaf_;
  if (!leaf || op.Root() == -1) return false;
  bool found = false;
  const int32_t slot = HeldLeafSlot(leaf, key, refNr, found);
  const int32_t start = Start(leaf);
  const int32_t count = Count(leaf);
  const int32_t last = start + count - 1;
  if (!found || slot < start || slot >= last || LeafRefNr(leaf, slot) != refNr) return false;
  if (count - 1 < (hold_.leafBlock_ == op.Root() ? 1 : leafMinimum_)) return false;
  // As a read for change counts it (zkReadIndexBlockInFile).
  zkStoreLE64(leaf + zkIdxChangeCounter, Counter(leaf) + 1);
  if (slot < start + count / 2) {
    std::memmove(leaf + LeafOffset(start + 1), leaf + LeafOffset(start), static_cast<size_t>(slot - start) * leafEntry_);
    SetStart(leaf, start + 1);
  } else {
    std::memmove(leaf + LeafOffset(slot), leaf + LeafOffset(slot + 1), static_cast<size_t>(last - slot) * leafEntry_);
  }
  SetCount(leaf, count - 1);
  op.Header->SetKeyCount(op.Header->GetKeyCount() - 1);
  return true;
}

bool TzkStaticKeyBstarTreeIndexEngine::DeleteThrough(TzkOp& op, const void* key, TzkStaticKeyBstarTreeIndexPath* p,
                                                     int64_t refNr, TzkInsertedLeaf* kept) {
  // The writer's own list (its room stays for the next removal), emptied
  // however the removal ends.
  struct TEmptied {
    TzkReleaseList& List;
    ~TEmptied() { List.ReleaseAll(); }
  } emptied{removalReleases_};
  TzkReleaseList& releases = removalReleases_;
  op.Releases = &releases;
  if (op.Root() == -1) return false;
  bool there = false;
  if (p && p->IsOnRecord() && p->KeyValid() && p->RefNr() == refNr &&
      KeyEngine().CompareKeys(key, p->Key(), 0, 0) == 0) {
    Refresh(op, *p);
    there = p->IsOnRecord();
  } else {
    if (!p) {
      // The writer's own path (a path's key buffer is a pool allocation):
      // reset, as a new one would start.
      if (!removalPath_) removalPath_ = std::make_unique<TzkStaticKeyBstarTreeIndexPath>(this);
      p = removalPath_.get();
      p->Reset();
    }
    there = SearchTree(op, nullptr, zkFindFirstEqual, *p, refNr, key);
  }
  if (!there) return false;
  DeleteEntry(op, p, p->EntryIndex, p->Leaf, kept);
  releases.ReleaseAll();
  // A rebalancing may have taken the path's leaf for change again.
  if (op.Rebalanced && p->IsOnCrack()) {
    TzkBlockRelease release;
    const uint8_t* leaf = ReadNode(op, p->Leaf, release, false, zkNodeLeaf);
    PlaceInLeaf(*p, leaf, p->Leaf);
  }
  op.Header->SetKeyCount(op.Header->GetKeyCount() - 1);
  return true;
}

// ---- DeleteSorted ----------------------------------------------------------------------------------

uint64_t TzkStaticKeyBstarTreeIndexEngine::DeleteSorted(TzkBaseTransaction& transaction,
                                                        TzkSortedEntrySource& source) {
  DropHeldLeaf();
  TzkOp op(*this, &transaction, true);
  TzkKeyBuffer key(KeyEngine());
  int64_t refNr = 0;
  const uint8_t* next = nullptr;
  bool have = source.Next(next, refNr);
  if (have) std::memcpy(key.Get(), next, static_cast<size_t>(keyLength_));
  uint64_t deleted = 0;
  std::vector<int32_t> slots;
  TzkStaticKeyBstarTreeIndexPath path(this);
  while (have && op.Root() != -1) {
      TzkReleaseList releases;
      op.Releases = &releases;
      if (!SearchTree(op, nullptr, zkFindFirstEqual, path, refNr, key.Get()) || !path.IsOnRecord() ||
          path.RefNr() != refNr) {
        source.Missing(key.Bytes(), refNr);
        have = source.Next(next, refNr);
        if (have) std::memcpy(key.Get(), next, static_cast<size_t>(keyLength_));
        continue;
      }
      const int32_t block = path.Leaf;
      TzkBlockRelease release;
      uint8_t* leaf = ReadNode(op, block, release, true, zkNodeLeaf);
      releases.Add(std::move(release));
      const bool isRoot = block == op.Root();
      const int32_t count = Count(leaf);
      // Deletes the leaf takes without falling below its minimum (a root
      // leaf: without emptying).
      const int32_t room = isRoot ? count - 1 : count - leafMinimum_;
      if (room <= 0) {
        DeleteEntry(op, nullptr, path.EntryIndex, block);
        ++deleted;
        have = source.Next(next, refNr);
        if (have) std::memcpy(key.Get(), next, static_cast<size_t>(keyLength_));
        continue;
      }
      // The run: the following entries of the source found in this leaf,
      // each past the previous one.
      slots.clear();
      slots.push_back(path.EntryIndex);
      const int32_t last = Start(leaf) + count - 1;
      for (;;) {
        have = source.Next(next, refNr);
        if (!have) break;
        std::memcpy(key.Get(), next, static_cast<size_t>(keyLength_));
        if (static_cast<int32_t>(slots.size()) == room) break;
        int32_t lo = slots.back() + 1;
        int32_t hi = last;
        bool found = false;
        while (lo <= hi) {
          const int32_t mid = (lo + hi) / 2;
          const int c = CompareKeyRef(key.Get(), refNr, leaf + LeafOffset(mid), LeafRefNr(leaf, mid));
          if (c < 0) {
            hi = mid - 1;
          } else if (c > 0) {
            lo = mid + 1;
          } else {
            found = true;
            lo = mid;
            break;
          }
        }
        // Past the leaf's last entry: the next leaf's run starts there.
        if (lo > last) break;
        if (found)
          slots.push_back(lo);
        else
          source.Missing(key.Bytes(), refNr);
      }
      TzkKeyBuffer lastKey(KeyEngine());
      std::memcpy(lastKey.Get(), leaf + LeafOffset(last), static_cast<size_t>(keyLength_));
      const int64_t lastRefNr = LeafRefNr(leaf, last);
      const bool lastWent = RemoveLeafRun(leaf, slots);
      deleted += slots.size();
      if (!isRoot && lastWent) RenameLeafEnd(op, leaf, block, lastKey.Get(), lastRefNr);
  }
  // The tree went empty: what the source still holds is not there.
  while (have) {
    source.Missing(key.Bytes(), refNr);
    have = source.Next(next, refNr);
    if (have) std::memcpy(key.Get(), next, static_cast<size_t>(keyLength_));
  }
  op.Header->SetKeyCount(op.Header->GetKeyCount() - static_cast<uint32_t>(deleted));
  return deleted;
}

bool TzkStaticKeyBstarTreeIndexEngine::RemoveLeafRun(uint8_t* leaf, const std::vector<int32_t>& slots) const {
  const int32_t start = Start(leaf);
  const int32_t count = Count(leaf);
  const int32_t k = static_cast<int32_t>(slots.size());
  // The window deleting the slots one by one, ascending, leaves: each
  // delete closes its gap from the shorter side (DeleteEntry), the current
  // slot of a deleted entry being its place among the survivors.
  int32_t s = start;
  int32_t c = count;
  for (int32_t j = 0; j < k; ++j) {
    const int32_t slot = s + (slots[static_cast<size_t>(j)] - start) - j;
    if (slot != s + c - 1 && slot < s + c / 2) ++s;
    --c;
  }
  // The survivors between deleted slots form segments; segment j moves by
  // s - start - j, a shift that falls with j: the ones moving up go from
  // the last down, the ones moving down from the first up, so no segment
  // lands on one not yet moved.
  const size_t entry = static_cast<size_t>(leafEntry_);
  auto segmentBegin = [&](int32_t j) { return j == 0 ? start : slots[static_cast<size_t>(j - 1)] + 1; };
  auto segmentEnd = [&](int32_t j) { return j == k ? start + count : slots[static_cast<size_t>(j)]; };
  auto move = [&](int32_t j) {
    const int32_t from = segmentBegin(j);
    const int32_t length = segmentEnd(j) - from;
    const int32_t shift = s - start - j;
    if (length > 0 && shift != 0)
      std::memmove(leaf + LeafOffset(from + shift), leaf + LeafOffset(from), static_cast<size_t>(length) * entry);
  };
  int32_t firstDown = 0;
  while (firstDown <= k && s - start - firstDown > 0) ++firstDown;
  for (int32_t j = firstDown - 1; j >= 0; --j) move(j);
  for (int32_t j = firstDown; j <= k; ++j) move(j);
  SetStart(leaf, s);
  SetCount(leaf, c);
  return slots.back() == start + count - 1;
}

// ---- Parents -------------------------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::FindChain(TzkOp& op, const void* key, int64_t refNr, int32_t block,
                                                 TzkDescent& chain) {
  int32_t current = op.Root();
  chain.Depth = 0;
  for (;;) {
    if (current == block) return chain.Depth > 0;
    if (chain.Depth >= zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    TzkBlockRelease release;
    const uint8_t* node = chain.Depth == 0 ? ReadRoot(op, current, release, false) : ReadNode(op, current, release, false, 0);
    if (Kind(node) != zkNodeInternal) RaiseCorrupt(block, "The node cannot be reached from the root");
    bool found = false;
    const int32_t position = SearchInternal(node, key, refNr, sepRef_, 0, 0, found);
    chain.Levels[chain.Depth] = {current, position, 0, Count(node)};
    ++chain.Depth;
    current = Child(node, position);
  }
}

// ---- DeleteEntry ----------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::RenameLeafEnd(TzkOp& op, uint8_t* leaf, int32_t block, const void* removedKey,
                                                     int64_t removedRefNr) {
  TzkDescent chain;
  if (!FindChain(op, removedKey, removedRefNr, block, chain)) return;
  for (int32_t i = chain.Depth - 1; i >= 0; --i) {
    const TzkLevel& level = chain.Levels[i];
    TzkBlockRelease ancestorRelease;
    uint8_t* ancestor = ReadNode(op, level.Block, ancestorRelease, true, zkNodeInternal);
    op.Releases->Add(std::move(ancestorRelease));
    if (level.Position < Count(ancestor)) {
      uint8_t* separator = ancestor + SeparatorOffset(level.Position);
      if (i == chain.Depth - 1 || KeyEngine().CompareKeys(separator, removedKey, 0, 0) == 0)
        WriteSeparatorFromLeaf(separator, leaf, Start(leaf) + Count(leaf) - 1);
      return;
    }
    // The subtree is the ancestor's last child: climb, except at the root,
    // above which nothing names the entry.
  }
}

void TzkStaticKeyBstarTreeIndexEngine::MoveLeafWindow(uint8_t* leaf, int32_t newStart,
                                                      TzkStaticKeyBstarTreeIndexPath* path, int32_t block) const {
  const int32_t start = Start(leaf);
  if (newStart == start) return;
  std::memmove(leaf + LeafOffset(newStart), leaf + LeafOffset(start), static_cast<size_t>(Count(leaf)) * leafEntry_);
  SetStart(leaf, newStart);
  if (path && path->Leaf == block) path->EntryIndex += newStart - start;
}

void TzkStaticKeyBstarTreeIndexEngine::DeleteEntry(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, int32_t slot,
                                                   int32_t block, TzkInsertedLeaf* kept) {
  TzkReleaseList& releases = *op.Releases;
  TzkBlockRelease release;
  uint8_t* node = ReadNode(op, block, release, true, 0);
  // A second pin of the node for `kept` (let go unless the leaf is kept).
  TzkBlockRelease keptPin;
  if (kept) keptPin.ShareFrom(release);
  releases.Add(std::move(release));
  const bool isRoot = block == op.Root();
  int32_t start = Start(node);
  int32_t count = Count(node);
  if (Kind(node) == zkNodeLeaf) {
    const int32_t last = start + count - 1;
    if (slot < start || slot > last) RaiseCorrupt(block, zkFormat("Slot %d lies outside the leaf's window", slot));
    const bool wasLast = slot == last;
    // The removed key names the leaf's end in the parents only when it was
    // the leaf's last entry (RenameLeafEnd below).
    std::optional<TzkKeyBuffer> removedKey;
    if (wasLast && !isRoot) {
      removedKey.emplace(KeyEngine());
      std::memcpy(removedKey->Get(), node + LeafOffset(slot), static_cast<size_t>(keyLength_));
    }
    const int64_t removedRefNr = LeafRefNr(node, slot);
    if (!wasLast) {
      if (slot < start + count / 2) {
        std::memmove(node + LeafOffset(start + 1), node + LeafOffset(start),
                     static_cast<size_t>(slot - start) * leafEntry_);
        ++start;
        if (path && path->Leaf == block) ++path->EntryIndex;
      } else {
        std::memmove(node + LeafOffset(slot), node + LeafOffset(slot + 1),
                     static_cast<size_t>(last - slot) * leafEntry_);
      }
    }
    --count;
    SetStart(node, start);
    SetCount(node, count);
    if (removedKey && count > 0) RenameLeafEnd(op, node, block, removedKey->Get(), removedRefNr);
    if (path && count > 0) {
      path->SetDeleted(true);
      path->Leaf = block;
      if (wasLast) {
        path->EntryIndex = start + count - 1;
        path->SetPosition(zkPathCrackAfter);
      } else {
        path->SetPosition(zkPathCrackBefore);
      }
      PlaceInLeaf(*path, node, block);
    }
    const auto keep = [&] {
      if (!kept) return;
      kept->Pin = std::move(keptPin);
      kept->Image = node;
      kept->Block = block;
    };
    if (count >= leafMinimum_) {
      keep();
      return;
    }
    if (isRoot) {
      if (count == 0) {
        op.Header->SetRoot(-1);
        FreeNode(op, node);
        op.Header->SetNodeCount(0);
        if (path) path->SetToBOF();
      } else {
        keep();
      }
      return;
    }
    RebalanceLeaf(op, path, node, block);
    return;
  }
  if (slot < 0 || slot >= count) RaiseCorrupt(block, zkFormat("Separator %d lies outside the node", slot));
  std::memmove(node + SeparatorOffset(slot), node + SeparatorOffset(slot + 1),
               static_cast<size_t>(count - 1 - slot) * internalEntry_);
  --count;
  SetCount(node, count);
  if (count >= internalMinimum_) return;
  if (isRoot) {
    if (count == 0) {
      // The root hands over to its only child.
      op.Rebalanced = true;
      const int32_t child = Child(node, 0);
      op.Header->SetRoot(child);
      FreeNode(op, node);
      TzkBlockRelease childRelease;
      uint8_t* newRoot = ReadNode(op, child, childRelease, true, 0);
      releases.Add(std::move(childRelease));
      SetPrev(newRoot, -1);
      SetNext(newRoot, -1);
    }
    return;
  }
  RebalanceInternal(op, node, block);
}

// ---- Rebalancing ----------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::RebalanceLeaf(TzkOp& op, TzkStaticKeyBstarTreeIndexPath* path, uint8_t* node,
                                                     int32_t block) {
  TzkReleaseList& releases = *op.Releases;
  op.Rebalanced = true;
  const int32_t lastSlot = Start(node) + Count(node) - 1;
  TzkDescent chain;
  if (!FindChain(op, node + LeafOffset(lastSlot), LeafRefNr(node, lastSlot), block, chain))
    RaiseCorrupt(block, "A leaf below the minimum has no parent");
  const int32_t parentBlock = chain.Levels[chain.Depth - 1].Block;
  const int32_t position = chain.Levels[chain.Depth - 1].Position;
  TzkBlockRelease parentRelease;
  uint8_t* parent = ReadNode(op, parentBlock, parentRelease, true, zkNodeInternal);
  releases.Add(std::move(parentRelease));
  const bool fromRight = position == 0;
  const int32_t siblingBlock = Child(parent, fromRight ? 1 : position - 1);
  TzkBlockRelease siblingRelease;
  uint8_t* sibling = ReadNode(op, siblingBlock, siblingRelease, true, zkNodeLeaf);
  releases.Add(std::move(siblingRelease));
  const size_t entry = static_cast<size_t>(leafEntry_);
  const int32_t nodeCount = Count(node);
  const int32_t siblingCount = Count(sibling);
  if (siblingCount > leafMinimum_) {
    const int32_t m = (siblingCount + nodeCount) / 2 - nodeCount;
    if (fromRight) {
      if (leafCapacity_ - (Start(node) + nodeCount) < m)
        MoveLeafWindow(node, (leafCapacity_ - m - nodeCount) / 2, path, block);
      std::memcpy(node + LeafOffset(Start(node) + nodeCount), sibling + LeafOffset(Start(sibling)),
                  static_cast<size_t>(m) * entry);
      SetCount(node, nodeCount + m);
      WriteSeparatorFromLeaf(parent + SeparatorOffset(position), node, Start(node) + nodeCount + m - 1);
      SetStart(sibling, Start(sibling) + m);
      SetCount(sibling, siblingCount - m);
    } else {
      if (Start(node) < m) MoveLeafWindow(node, m, path, block);
      const int32_t newStart = Start(node) - m;
      std::memcpy(node + LeafOffset(newStart), sibling + LeafOffset(Start(sibling) + siblingCount - m),
                  static_cast<size_t>(m) * entry);
      SetStart(node, newStart);
      SetCount(node, nodeCount + m);
      SetCount(sibling, siblingCount - m);
      WriteSeparatorFromLeaf(parent + SeparatorOffset(position - 1), sibling,
                             Start(sibling) + siblingCount - m - 1);
    }
    return;
  }
  // Merge into the left node of the pair; two leaves below and at the
  // minimum always fit in one.
  uint8_t* left = fromRight ? node : sibling;
  uint8_t* right = fromRight ? sibling : node;
  const int32_t leftBlock = fromRight ? block : siblingBlock;
  const int32_t rightBlock = fromRight ? siblingBlock : block;
  const int32_t rightPosition = fromRight ? 1 : position;
  const int32_t rightCount = Count(right);
  if (path && path->Leaf == rightBlock) {
    path->Leaf = leftBlock;
    path->EntryIndex = Start(left) + Count(left) + (path->EntryIndex - Start(right));
  }
  if (leafCapacity_ - (Start(left) + Count(left)) < rightCount)
    MoveLeafWindow(left, (leafCapacity_ - rightCount - Count(left)) / 2, path, leftBlock);
  std::memcpy(left + LeafOffset(Start(left) + Count(left)), right + LeafOffset(Start(right)),
              static_cast<size_t>(rightCount) * entry);
  SetCount(left, Count(left) + rightCount);
  const int32_t after = Next(right);
  SetNext(left, after);
  if (after != -1) {
    TzkBlockRelease afterRelease;
    uint8_t* next = ReadNode(op, after, afterRelease, true, zkNodeLeaf);
    releases.Add(std::move(afterRelease));
    SetPrev(next, leftBlock);
  }
  if (path && path->Leaf == leftBlock) PlaceInLeaf(*path, left, leftBlock);
  DeleteEntry(op, nullptr, rightPosition - 1, parentBlock);
  FreeNode(op, right);
}

void TzkStaticKeyBstarTreeIndexEngine::RebalanceInternal(TzkOp& op, uint8_t* node, int32_t block) {
  TzkReleaseList& releases = *op.Releases;
  const int32_t lastSeparator = Count(node) - 1;
  TzkDescent chain;
  if (!FindChain(op, node + SeparatorOffset(lastSeparator), SeparatorRefNr(node, lastSeparator), block, chain))
    RaiseCorrupt(block, "A node below the minimum has no parent");
  const int32_t parentBlock = chain.Levels[chain.Depth - 1].Block;
  const int32_t position = chain.Levels[chain.Depth - 1].Position;
  TzkBlockRelease parentRelease;
  uint8_t* parent = ReadNode(op, parentBlock, parentRelease, true, zkNodeInternal);
  releases.Add(std::move(parentRelease));
  const bool fromRight = position == 0;
  const int32_t siblingBlock = Child(parent, fromRight ? 1 : position - 1);
  TzkBlockRelease siblingRelease;
  uint8_t* sibling = ReadNode(op, siblingBlock, siblingRelease, true, zkNodeInternal);
  releases.Add(std::move(siblingRelease));
  const size_t entry = static_cast<size_t>(internalEntry_);
  const size_t sepSize = static_cast<size_t>(separatorSize_);
  const int32_t nodeCount = Count(node);
  const int32_t siblingCount = Count(sibling);
  if (siblingCount > internalMinimum_) {
    // One entry turns through the parent.
    if (fromRight) {
      uint8_t* down = node + SeparatorOffset(nodeCount);
      std::memcpy(down, parent + SeparatorOffset(position), sepSize);
      zkStoreLEInt32(down + sepSize, Child(sibling, 0));
      SetCount(node, nodeCount + 1);
      std::memcpy(parent + SeparatorOffset(position), sibling + SeparatorOffset(0), sepSize);
      SetChild(sibling, 0, Child(sibling, 1));
      std::memmove(sibling + SeparatorOffset(0), sibling + SeparatorOffset(1),
                   static_cast<size_t>(siblingCount - 1) * entry);
      SetCount(sibling, siblingCount - 1);
    } else {
      std::memmove(node + SeparatorOffset(1), node + SeparatorOffset(0), static_cast<size_t>(nodeCount) * entry);
      std::memcpy(node + SeparatorOffset(0), parent + SeparatorOffset(position - 1), sepSize);
      zkStoreLEInt32(node + SeparatorOffset(0) + sepSize, Child(node, 0));
      SetChild(node, 0, Child(sibling, siblingCount));
      std::memcpy(parent + SeparatorOffset(position - 1), sibling + SeparatorOffset(siblingCount - 1), sepSize);
      SetCount(sibling, siblingCount - 1);
      SetCount(node, nodeCount + 1);
    }
    return;
  }
  uint8_t* left = fromRight ? node : sibling;
  uint8_t* right = fromRight ? sibling : node;
  const int32_t rightPosition = fromRight ? 1 : position;
  const int32_t leftCount = Count(left);
  const int32_t rightCount = Count(right);
  // Nodes that do not fit in one stay below the minimum.
  if (leftCount + rightCount + 1 > internalCapacity_) return;
  uint8_t* down = left + SeparatorOffset(leftCount);
  std::memcpy(down, parent + SeparatorOffset(rightPosition - 1), sepSize);
  zkStoreLEInt32(down + sepSize, Child(right, 0));
  std::memcpy(left + SeparatorOffset(leftCount + 1), right + SeparatorOffset(0),
              static_cast<size_t>(rightCount) * entry);
  SetCount(left, leftCount + rightCount + 1);
  DeleteEntry(op, nullptr, rightPosition - 1, parentBlock);
  FreeNode(op, right);
}

// ---- DropAll ----------------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::DropAll(TzkBaseTransaction& transaction) {
  DropHeldLeaf();
  TzkOp op(*this, &transaction, true);
  const int32_t root = op.Root();
  const int32_t nodes = op.Header->GetNodeCount();
  op.Header->SetRoot(-1);
  op.Header->SetNodeCount(0);
  // The index is empty afterwards: its key count too (the index rebuild
  // drops all keys and inserts them again).
  op.Header->SetKeyCount(0);
  if (root == -1) return;
  int32_t freed = 0;
  FreeSubtree(op, root, 0, freed, std::max(nodes, 1));
}

void TzkStaticKeyBstarTreeIndexEngine::FreeSubtree(TzkOp& op, int32_t block, int32_t level, int32_t& freed,
                                                   int32_t limit) {
  if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
  if (++freed > limit) RaiseCorrupt(block, "The tree holds more nodes than the header counts");
  TzkBlockRelease release;
  uint8_t* node = ReadNode(op, block, release, false, 0);
  if (Kind(node) == zkNodeInternal) {
    for (int32_t i = 0; i <= Count(node); ++i) FreeSubtree(op, Child(node, i), level + 1, freed, limit);
  }
  op.File().FreeBlock(*op.Transaction, node);
}
