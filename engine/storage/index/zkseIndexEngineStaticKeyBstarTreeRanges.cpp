// Range operations of the B*-tree: iteration both ways, record numbers and
// the range count estimate.
#include <cmath>
#include <cstring>
#include <limits>

#include "zkllDeadline.h"
#include "zksdFilterEngineBase.h"
#include "zksdKeyEngineBase.h"
#include "zkseIndexEngineStaticKeyBstarTreeInternal.h"

using namespace zkbt;

namespace {

// Holds the transaction's lock count up for the life of a walk, so that
// its level can be neither committed nor rolled back meanwhile.
class TzkLockCountScope {
 public:
  explicit TzkLockCountScope(TzkBaseTransaction* transaction) : transaction_(transaction) {
    if (transaction_) transaction_->IncLockCount();
  }
  ~TzkLockCountScope() {
    if (transaction_) transaction_->DecLockCount();
  }
  TzkLockCountScope(const TzkLockCountScope&) = delete;
  TzkLockCountScope& operator=(const TzkLockCountScope&) = delete;

 private:
  TzkBaseTransaction* transaction_;
};

const TzkRangeBound* Present(const TzkRangeBound* bound) noexcept { return bound && bound->Present ? bound : nullptr; }

uint8_t StartMode(const TzkRangeBound& bound) noexcept {
  return bound.Exclusive ? zkFindFirstAbove : zkFindFirstNotBelow;
}
uint8_t EndMode(const TzkRangeBound& bound) noexcept { return bound.Exclusive ? zkFindLastBelow : zkFindLastNotAbove; }

uint8_t CountCallback(void*, void* argument, const void*, uint32_t, uint32_t) {
  ++*static_cast<int64_t*>(argument);
  return 0;
}

uint8_t PassCallback(void*, void* argument, const void*, uint32_t, uint32_t) {
  *static_cast<bool*>(argument) = true;
  return 0;
}

uint32_t RefLow(int64_t refNr) noexcept { return static_cast<uint32_t>(static_cast<uint64_t>(refNr)); }
uint32_t RefHigh(int64_t refNr) noexcept { return static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32); }

}  // namespace

// A leaf of a walk, pinned while the walk is on it, moved along the chain
// with the loop guard and the deadline check at every change of leaf.
struct TzkStaticKeyBstarTreeIndexEngine::TzkLeafCursor {
  TzkLeafCursor(TzkStaticKeyBstarTreeIndexEngine& engine, TzkOp& op) : Engine(engine), Op(op) {}

  void Open(int32_t block) {
    Release.Release();
    Leaf = Engine.ReadNode(Op, block, Release, false, zkNodeLeaf);
    Block = block;
  }
  int32_t First() const noexcept { return Start(Leaf); }
  int32_t Last() const noexcept { return Start(Leaf) + Count(Leaf) - 1; }
  // Moves to the next (previous) leaf; false at the end of the chain.
  bool Move(bool backward) {
    const int32_t target = backward ? Prev(Leaf) : Next(Leaf);
    if (target == -1) return false;
    const int32_t from = Block;
    Op.LeafStep(target);
    zkCheckTimeout();
    Open(target);
    if ((backward ? Next(Leaf) : Prev(Leaf)) != from)
      Engine.RaiseCorrupt(target, "The leaf links do not name each other");
    return true;
  }

  TzkStaticKeyBstarTreeIndexEngine& Engine;
  TzkOp& Op;
  TzkBlockRelease Release;
  const uint8_t* Leaf = nullptr;
  int32_t Block = -1;
};

bool TzkStaticKeyBstarTreeIndexEngine::SearchBound(TzkOp& op, const TzkRangeBound& bound, uint8_t mode,
                                                   const TzkBaseFilterEngine* keyFilter,
                                                   TzkStaticKeyBstarTreeIndexPath& path) {
  op.Header->SetSearchLimits(bound.FieldCount, bound.PartialLength);
  bool result = false;
  try {
    result = SearchTree(op, keyFilter, mode, path, 0, bound.Key);
  } catch (...) {
    op.Header->SetSearchLimits(0, 0);
    throw;
  }
  op.Header->SetSearchLimits(0, 0);
  return result;
}

// Places the walk at the path's position: the entry of a crack before
// (forward) or after (backward) it, or the first (last) entry at BOF (EOF).
// Answers the first slot to visit.
int32_t TzkStaticKeyBstarTreeIndexEngine::OpenWalk(TzkOp& op, TzkLeafCursor& cursor,
                                                   const TzkStaticKeyBstarTreeIndexPath& path, bool backward) {
  if (backward ? path.IsEOF() : path.IsBOF()) {
    cursor.Open(EdgeLeaf(op, backward));
    return backward ? cursor.Last() : cursor.First();
  }
  cursor.Open(path.Leaf);
  // A crack before (after) an entry: that entry is the first one visited.
  return backward ? std::min(path.EntryIndex, cursor.Last()) : std::max(path.EntryIndex, cursor.First());
}

// ---- Iteration ---------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::IterateForward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                                                      const TzkBaseFilterEngine* keyFilter,
                                                      const TzkBaseFilterEngine* recordFilter,
                                                      const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd,
                                                      void* argument, const TzkIndexIterateCallbacks& callbacks,
                                                      void** recordBuffer) {
  Iterate(transaction, TreePath(path), keyFilter, recordFilter, rangeStart, rangeEnd, argument, callbacks,
          recordBuffer, false);
}

void TzkStaticKeyBstarTreeIndexEngine::IterateBackward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                                                       const TzkBaseFilterEngine* keyFilter,
                                                       const TzkBaseFilterEngine* recordFilter,
                                                       const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd,
                                                       void* argument, const TzkIndexIterateCallbacks& callbacks,
                                                       void** recordBuffer) {
  Iterate(transaction, TreePath(path), keyFilter, recordFilter, rangeStart, rangeEnd, argument, callbacks,
          recordBuffer, true);
}

void TzkStaticKeyBstarTreeIndexEngine::Iterate(TzkBaseTransaction* transaction, TzkStaticKeyBstarTreeIndexPath& path,
                                               const TzkBaseFilterEngine* keyFilter,
                                               const TzkBaseFilterEngine* recordFilter,
                                               const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd,
                                               void* argument, const TzkIndexIterateCallbacks& callbacks,
                                               void** recordBuffer, bool backward) {
  // Records are read only for a record callback: a walk over the keys
  // alone also serves indexes without records (the token indices).
  TzkBaseRecordEngine* records = IndicesEngine().GetRecordEngine();
  if (!records && callbacks.Record)
    throw EzkStaticKeyBstarTreeIndexEngineException(zkErrNotSupported, "Iterate requires a RecordEngine");
  keyFilter = ActiveFilter(keyFilter);
  recordFilter = ActiveFilter(recordFilter);
  rangeStart = Present(rangeStart);
  rangeEnd = Present(rangeEnd);
  TzkLockCountScope lockCount(transaction);
  TzkOp op(*this, transaction, false);
  // The bound searches and the walk's first leaf read held nodes; the
  // callbacks below may change the tree, so they are let go before.
  op.StartHolding();
  auto finish = [&] {
    if (backward)
      path.SetToBOF();
    else
      path.SetToEOF();
  };
  if (op.Root() == -1) {
    finish();
    return;
  }
  // The bound where the walk ends is searched first; the walk stops on
  // that very entry (its leaf and slot), also where one record holds
  // several entries of the range.
  const TzkRangeBound* far = backward ? rangeStart : rangeEnd;
  const TzkRangeBound* near = backward ? rangeEnd : rangeStart;
  int32_t stopLeaf = -1;
  int32_t stopSlot = -1;
  int64_t stopRefNr = 0;
  TzkKeyBuffer stopKey(KeyEngine());
  // A point range (a forward walk between two equal inclusive bounds, no
  // key filter) is searched once, for any entry equal to the bound: the
  // stop entry is the last of its equals and the walk's first entry the
  // first, reached by stepping over them (for a unique key one step each
  // way and back, in held leaves). The equals are walked anyway, so this
  // adds no more than the walk itself; it saves the second descent of
  // each bound's search and the whole search of the start bound.
  const bool point = far && near && !backward && !keyFilter && !far->Exclusive && !near->Exclusive &&
                     far->FieldCount == near->FieldCount && far->PartialLength == near->PartialLength &&
                     KeyEngine().CompareKeys(near->Key, far->Key, far->FieldCount, far->PartialLength) == 0;
  const auto equalToFar = [&] {
    return KeyEngine().CompareKeys(far->Key, path.Key(), far->FieldCount, far->PartialLength) == 0;
  };
  if (point) {
    if (!SearchBound(op, *far, zkFindHitEqual, nullptr, path) || !path.IsOnRecord() || !equalToFar()) {
      finish();
      return;
    }
    while (StepNext(op, nullptr, path) && equalToFar()) {
    }
    StepPrior(op, nullptr, path);
    stopLeaf = path.Leaf;
    stopSlot = path.EntryIndex;
    stopRefNr = path.RefNr();
    KeyEngine().CopyKey(path.Key(), stopKey.Get());
    while (StepPrior(op, nullptr, path) && equalToFar()) {
    }
    StepNext(op, nullptr, path);
    path.SetToCrackBefore();
  } else if (far) {
    const bool ok = SearchBound(op, *far, backward ? StartMode(*far) : EndMode(*far), keyFilter, path);
    if (!ok || (backward ? path.IsEOF() : path.IsBOF())) {
      finish();
      return;
    }
    stopLeaf = path.Leaf;
    stopSlot = path.EntryIndex;
    stopRefNr = path.RefNr();
    KeyEngine().CopyKey(path.Key(), stopKey.Get());
  }
  if (point) {
    // Placed on its first entry above.
  } else if (near) {
    const bool ok = SearchBound(op, *near, backward ? EndMode(*near) : StartMode(*near), keyFilter, path);
    if (!ok || (backward ? path.IsBOF() : path.IsEOF())) {
      finish();
      return;
    }
    if (far) {
      const int c = backward ? Sign(KeyEngine().CompareKeys(path.Key(), far->Key, far->FieldCount, far->PartialLength))
                             : Sign(KeyEngine().CompareKeys(far->Key, path.Key(), far->FieldCount, far->PartialLength));
      const int order = CompareKeyRef(path.Key(), path.RefNr(), stopKey.Get(), stopRefNr);
      if (c < 0 || (c == 0 && far->Exclusive) || (backward ? order < 0 : order > 0)) {
        finish();
        return;
      }
    }
    if (backward)
      path.SetToCrackAfter();
    else
      path.SetToCrackBefore();
  } else if (backward) {
    path.SetToEOF();
  } else {
    path.SetToBOF();
  }

  TzkLeafCursor cursor(*this, op);
  int32_t slot = OpenWalk(op, cursor, path, backward);
  op.PinHeld(cursor.Block, cursor.Release);
  op.DropHeldNodes();
  for (;;) {
    if (backward ? slot < cursor.First() : slot > cursor.Last()) {
      if (!cursor.Move(backward)) {
        finish();
        return;
      }
      slot = backward ? cursor.Last() : cursor.First();
      continue;
    }
    PlaceOnEntry(path, cursor.Leaf, cursor.Block, slot);
    if (!keyFilter || keyFilter->Match(path.Key())) {
      bool recordWanted = callbacks.Record != nullptr;
      if (callbacks.Key) {
        const uint8_t answer = callbacks.Key(callbacks.KeyUserData, argument, path.Key(), path.RefNr());
        if (answer == zkKeyCallbackStop) return;
        if (answer == zkKeyCallbackSkipRecord) recordWanted = false;
      }
      if (recordWanted) {
        const int64_t refNr = path.RefNr();
        uint8_t answer = 0;
        if (recordBuffer && *recordBuffer) {
          records->Read(transaction, *recordBuffer, refNr);
          if (!recordFilter || recordFilter->Match(*recordBuffer))
            answer = callbacks.Record(callbacks.RecordUserData, argument, *recordBuffer, RefLow(refNr), RefHigh(refNr));
        } else {
          // The record variable points at the record during the call.
          const void* record = nullptr;
          answer = records->ReadFiltered(transaction, recordBuffer ? &record : nullptr, recordFilter, argument,
                                         callbacks.Record, callbacks.RecordUserData, refNr);
          if (recordBuffer) *recordBuffer = nullptr;
        }
        if (answer == 1) return;
      }
    }
    if (cursor.Block == stopLeaf && slot == stopSlot) {
      finish();
      return;
    }
    slot += backward ? -1 : 1;
  }
}

// ---- Record numbers --------------------------------------------------------------------------------

TzkErrorCode TzkStaticKeyBstarTreeIndexEngine::GetRecNo(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                                                        bool fromEnd, int64_t& recordNumber,
                                                        const TzkBaseFilterEngine* keyFilter,
                                                        const TzkBaseFilterEngine* recordFilter,
                                                        const TzkRangeBound* rangeStart,
                                                        const TzkRangeBound* rangeEnd) {
  recordNumber = 0;
  keyFilter = ActiveFilter(keyFilter);
  recordFilter = ActiveFilter(recordFilter);
  rangeStart = Present(rangeStart);
  rangeEnd = Present(rangeEnd);
  TzkBaseRecordEngine* records = IndicesEngine().GetRecordEngine();
  if (recordFilter && !records)
    throw EzkStaticKeyBstarTreeIndexEngineException(zkErrNotSupported,
                                                    "RecNoGet requires a RecordEngine if a filter is active");
  TzkStaticKeyBstarTreeIndexPath& p = TreePath(path);
  TzkOp op(*this, transaction, false);
  Refresh(op, p);
  TzkErrorCode code = p.GetRecordStatus();
  if (code == 0 && !p.KeyValid()) code = zkErrNoCurrentRecord;
  if (code != 0) return code;
  auto beforeStart = [&] {
    if (!rangeStart) return false;
    const int c = Sign(KeyEngine().CompareKeys(rangeStart->Key, p.Key(), rangeStart->FieldCount,
                                               rangeStart->PartialLength));
    return c > 0 || (c == 0 && rangeStart->Exclusive);
  };
  auto afterEnd = [&] {
    if (!rangeEnd) return false;
    const int c =
        Sign(KeyEngine().CompareKeys(rangeEnd->Key, p.Key(), rangeEnd->FieldCount, rangeEnd->PartialLength));
    return c < 0 || (c == 0 && rangeEnd->Exclusive);
  };
  if (fromEnd) {
    if (afterEnd()) return zkErrEndOfTable;
    if (beforeStart()) return zkErrBeginOfTable;
  } else {
    if (beforeStart()) return zkErrBeginOfTable;
    if (afterEnd()) return zkErrEndOfTable;
  }
  const bool backward = fromEnd;
  TzkStaticKeyBstarTreeIndexPath walk(this);
  const TzkRangeBound* near = backward ? rangeEnd : rangeStart;
  if (backward)
    walk.SetToEOF();
  else
    walk.SetToBOF();
  if (near) {
    if (!SearchBound(op, *near, backward ? EndMode(*near) : StartMode(*near), keyFilter, walk))
      return backward ? zkErrBeginOfTable : zkErrEndOfTable;
    if (backward ? walk.IsBOF() : walk.IsEOF()) return 0;
    if (backward)
      walk.SetToCrackAfter();
    else
      walk.SetToCrackBefore();
  }
  TzkLeafCursor cursor(*this, op);
  int32_t slot = OpenWalk(op, cursor, walk, backward);
  const bool filtered = keyFilter || recordFilter;
  int64_t count = 0;
  for (;;) {
    if (backward ? slot < cursor.First() : slot > cursor.Last()) {
      if (!cursor.Move(backward)) break;
      slot = backward ? cursor.Last() : cursor.First();
    }
    const bool pathLeaf = cursor.Block == p.Leaf;
    if (!filtered) {
      // Whole windows: the rest of this leaf, or up to the path's slot.
      if (pathLeaf) {
        count += std::max(0, backward ? slot - p.EntryIndex + 1 : p.EntryIndex - slot + 1);
        break;
      }
      count += backward ? slot - cursor.First() + 1 : cursor.Last() - slot + 1;
      slot = backward ? cursor.First() - 1 : cursor.Last() + 1;
      continue;
    }
    const uint8_t* entry = cursor.Leaf + LeafOffset(slot);
    if (!keyFilter || keyFilter->Match(entry)) {
      if (!recordFilter) {
        ++count;
      } else if (records->ReadFiltered(transaction, nullptr, recordFilter, &count, &CountCallback, nullptr,
                                       LeafRefNr(cursor.Leaf, slot)) == 1) {
        break;
      }
    }
    if (pathLeaf && slot == p.EntryIndex) break;
    slot += backward ? -1 : 1;
  }
  recordNumber = count;
  return 0;
}

TzkErrorCode TzkStaticKeyBstarTreeIndexEngine::SetRecNo(TzkBaseTransaction* transaction, int64_t recordNumber,
                                                        bool fromEnd, const TzkBaseFilterEngine* keyFilter,
                                                        const TzkBaseFilterEngine* recordFilter,
                                                        const TzkRangeBound* rangeStart,
                                                        const TzkRangeBound* rangeEnd, TzkBaseIndexPath& path) {
  TzkStaticKeyBstarTreeIndexPath& p = TreePath(path);
  const bool backward = fromEnd;
  // Off the range: EOF going forward, BOF going backward.
  auto off = [&] {
    if (backward) {
      p.SetToBOF();
      return zkErrBeginOfTable;
    }
    p.SetToEOF();
    return zkErrEndOfTable;
  };
  if (recordNumber <= 0) {
    if (backward) {
      p.SetToEOF();
      return zkErrEndOfTable;
    }
    p.SetToBOF();
    return zkErrBeginOfTable;
  }
  keyFilter = ActiveFilter(keyFilter);
  recordFilter = ActiveFilter(recordFilter);
  rangeStart = Present(rangeStart);
  rangeEnd = Present(rangeEnd);
  TzkBaseRecordEngine* records = IndicesEngine().GetRecordEngine();
  if (recordFilter && !records)
    throw EzkStaticKeyBstarTreeIndexEngineException(zkErrNotSupported,
                                                    "RecNoSet requires a RecordEngine if a filter is active");
  TzkOp op(*this, transaction, false);
  if (op.Root() == -1) {
    if (backward) {
      p.SetToBOF();
      return zkErrBeginOfTable;
    }
    p.SetToEOF();
    return zkErrEndOfTable;
  }
  const TzkRangeBound* far = backward ? rangeStart : rangeEnd;
  const TzkRangeBound* near = backward ? rangeEnd : rangeStart;
  int32_t stopLeaf = -1;
  int32_t stopSlot = -1;
  int64_t stopRefNr = 0;
  TzkKeyBuffer stopKey(KeyEngine());
  if (far) {
    const bool ok = SearchBound(op, *far, backward ? StartMode(*far) : EndMode(*far), keyFilter, p);
    if (!ok || (backward ? p.IsEOF() : p.IsBOF())) return off();
    stopLeaf = p.Leaf;
    stopSlot = p.EntryIndex;
    stopRefNr = p.RefNr();
    KeyEngine().CopyKey(p.Key(), stopKey.Get());
  }
  if (backward)
    p.SetToEOF();
  else
    p.SetToBOF();
  if (near) {
    if (!SearchBound(op, *near, backward ? EndMode(*near) : StartMode(*near), keyFilter, p)) return off();
    if (backward ? p.IsBOF() : p.IsEOF()) return off();
    // A first entry beyond the last one: the range is empty.
    if (far) {
      const int order = CompareKeyRef(p.Key(), p.RefNr(), stopKey.Get(), stopRefNr);
      if (backward ? order < 0 : order > 0) return off();
    }
    if (backward)
      p.SetToCrackAfter();
    else
      p.SetToCrackBefore();
  }
  TzkLeafCursor cursor(*this, op);
  int32_t slot = OpenWalk(op, cursor, p, backward);
  int64_t remaining = recordNumber;
  const bool filtered = keyFilter || recordFilter;
  for (;;) {
    if (backward ? slot < cursor.First() : slot > cursor.Last()) {
      if (!cursor.Move(backward)) return off();
      slot = backward ? cursor.Last() : cursor.First();
    }
    const bool stopLeafHere = cursor.Block == stopLeaf;
    if (!filtered) {
      const int64_t available = backward ? slot - cursor.First() + 1 : cursor.Last() - slot + 1;
      const int64_t e = std::min(remaining, available);
      slot += static_cast<int32_t>(backward ? -(e - 1) : e - 1);
      remaining -= e;
      if (stopLeafHere && (backward ? slot < stopSlot : slot > stopSlot)) return off();
      if (remaining == 0) {
        PlaceOnEntry(p, cursor.Leaf, cursor.Block, slot);
        return p.GetRecordStatus();
      }
      if (stopLeafHere) return off();
      slot += backward ? -1 : 1;
      continue;
    }
    const uint8_t* entry = cursor.Leaf + LeafOffset(slot);
    if (!keyFilter || keyFilter->Match(entry)) {
      bool counts = true;
      if (recordFilter) {
        counts = false;
        records->ReadFiltered(transaction, nullptr, recordFilter, &counts, &PassCallback, nullptr,
                              LeafRefNr(cursor.Leaf, slot));
      }
      if (counts && --remaining == 0) {
        PlaceOnEntry(p, cursor.Leaf, cursor.Block, slot);
        return p.GetRecordStatus();
      }
    }
    if (stopLeafHere && slot == stopSlot) return off();
    slot += backward ? -1 : 1;
  }
}

// ---- Range count estimate ------------------------------------------------------------------------------

void TzkStaticKeyBstarTreeIndexEngine::DescendTo(TzkOp& op, const void* key, int64_t refNr, TzkDescent& descent) {
  int32_t block = op.Root();
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    TzkBlockRelease release;
    const uint8_t* node = level == 0 ? ReadRoot(op, block, release, false) : ReadNode(op, block, release, false, 0);
    bool found = false;
    TzkLevel& record = descent.Levels[level];
    record.Block = block;
    if (Kind(node) == zkNodeLeaf) {
      record.Position = SearchLeaf(node, key, refNr, sepRef_, 0, 0, found);
      record.Start = Start(node);
      record.Count = Count(node);
      descent.Depth = level;
      return;
    }
    record.Position = SearchInternal(node, key, refNr, sepRef_, 0, 0, found);
    record.Start = 0;
    record.Count = Count(node);
    block = Child(node, record.Position);
  }
}

double TzkStaticKeyBstarTreeIndexEngine::EstimateFill(int32_t depth, double nodeCount, double keyCount,
                                                      double rootChildren) const noexcept {
  const double leafCap = leafCapacity_;
  const double internalCap = internalCapacity_;
  double value = std::nan("");
  auto divide = [](double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : std::nan("");
  };
  if (depth == 0) {
    value = divide(keyCount, leafCap);
  } else if (depth == 1) {
    value = divide(keyCount, (nodeCount - 1) * leafCap);
  } else if (depth == 2) {
    value = divide(keyCount, leafCap * (nodeCount - rootChildren - 1));
  } else if (rootChildren > 0) {
    // The fill of internal levels that explains the node count, found by
    // iteration; at most 100 rounds, a shape far from the assumed one
    // falls back below.
    double c = 0.5;
    for (int round = 0; round < 100; ++round) {
      double t = rootChildren + 1;
      double s = rootChildren + 1;
      for (int32_t i = 0; i < depth - 2; ++i) {
        t = (internalCap + 1) * c * t;
        s += t;
      }
      const double base = (nodeCount - s) / rootChildren;
      if (!(base > 0)) break;
      const double l = std::pow(base, 1.0 / (depth - 1)) / (internalCap + 1);
      if (!std::isfinite(l)) break;
      if (std::fabs(c - l) < 0.0001) {
        value = divide(keyCount, leafCap * t * l * (internalCap + 1));
        break;
      }
      c = l;
    }
  }
  if (!std::isfinite(value) || value <= 0) {
    // The plain fill: keys over the room of all nodes as if they were leaves.
    value = divide(keyCount, nodeCount * leafCap);
    if (!std::isfinite(value) || value <= 0) value = 1.0;
  }
  return value;
}

void TzkStaticKeyBstarTreeIndexEngine::FirstEntryAbove(TzkOp& op, const TzkRangeBound& bound, bool strict,
                                                       TzkStaticKeyBstarTreeIndexPath& path) {
  // The first entry e with CompareKeys(key, e) <= 0 (strict: < 0): the
  // predicate holds from some entry on, and a separator bounds its left
  // subtree from above, so the first separator for which it holds leads to
  // the subtree that holds the entry, or (a separator above its subtree's
  // entries) to the leaf just before it.
  const TzkBaseKeyEngine& engine = KeyEngine();
  auto holds = [&](const void* entry) {
    const int c = engine.CompareKeys(bound.Key, entry, bound.FieldCount, bound.PartialLength);
    return strict ? c < 0 : c <= 0;
  };
  path.Reset();
  int32_t block = op.Root();
  TzkBlockRelease release;
  const uint8_t* node = nullptr;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    node = level == 0 ? ReadRoot(op, block, release, false) : ReadNode(op, block, release, false, 0);
    if (Kind(node) == zkNodeLeaf) break;
    int32_t lo = 0, hi = Count(node);
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (holds(node + SeparatorOffset(mid)))
        hi = mid;
      else
        lo = mid + 1;
    }
    block = Child(node, lo);
    release.Release();
  }
  int32_t lo = Start(node), hi = Start(node) + Count(node);
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (holds(node + LeafOffset(mid)))
      hi = mid;
    else
      lo = mid + 1;
  }
  PlaceInLeaf(path, node, block);
  if (lo < Start(node) + Count(node)) {
    PlaceOnEntry(path, node, block, lo);
    return;
  }
  // Past this leaf: the next leaf's first entry, or EOF.
  path.EntryIndex = lo - 1;
  path.SetRefNr(LeafRefNr(node, lo - 1));
  std::memcpy(path.Key(), node + LeafOffset(lo - 1), static_cast<size_t>(keyLength_));
  path.SetKeyValid(true);
  path.SetPosition(zkPathCrackAfter);
  release.Release();
  if (!StepNext(op, nullptr, path)) path.SetToEOF();
}

void TzkStaticKeyBstarTreeIndexEngine::EstimateRangeCount(TzkBaseTransaction* transaction,
                                                          const TzkRangeBound* rangeStart, bool reversed,
                                                          int64_t& count, const TzkRangeBound* rangeEnd) {
  count = 0;
  if (reversed) {
    EstimateRangeCount(transaction, rangeEnd, false, count, rangeStart);
    return;
  }
  rangeStart = Present(rangeStart);
  rangeEnd = Present(rangeEnd);
  TzkOp op(*this, transaction, false);
  if (op.Root() == -1) return;
  TzkStaticKeyBstarTreeIndexPath first(this);
  TzkStaticKeyBstarTreeIndexPath last(this);
  // The bounds are found by descents that never scan equal keys, so the
  // estimate costs two root-to-leaf paths whatever the duplicates.
  if (rangeStart) {
    FirstEntryAbove(op, *rangeStart, rangeStart->Exclusive, first);
  } else {
    first.SetToBOF();
    if (!StepNext(op, nullptr, first)) first.SetToEOF();
  }
  if (!first.IsOnRecord()) return;
  if (rangeEnd) {
    // The last entry of the range is the one before the first entry past it.
    FirstEntryAbove(op, *rangeEnd, !rangeEnd->Exclusive, last);
  } else {
    last.SetToEOF();
  }
  if (!StepPrior(op, nullptr, last)) last.SetToBOF();
  if (!last.IsOnRecord()) return;
  if (first.Leaf == last.Leaf) {
    count = std::max<int64_t>(0, last.EntryIndex - first.EntryIndex + 1);
    return;
  }
  if (CompareKeyRef(first.Key(), first.RefNr(), last.Key(), last.RefNr()) > 0) return;
  TzkDescent from;
  TzkDescent to;
  DescendTo(op, first.Key(), first.RefNr(), from);
  DescendTo(op, last.Key(), last.RefNr(), to);
  if (from.Depth != to.Depth) RaiseCorrupt(to.Levels[to.Depth].Block, "The leaves lie at different depths");
  const int32_t depth = from.Depth;
  const double nodes = op.Header->GetNodeCount();
  const double keys = op.Header->GetKeyCount();
  const double rootChildren = depth == 0 ? 1 : from.Levels[0].Count + 1;
  const double fill = EstimateFill(depth, nodes, keys, rootChildren);
  double u = 2;
  double v = 0;
  double w = 1;
  for (int32_t i = depth; i >= 0; --i) {
    const TzkLevel& s = from.Levels[i];
    const TzkLevel& r = to.Levels[i];
    const int32_t e = i == depth ? 0 : 1;
    if (s.Block != r.Block)
      u += w * (s.Start + s.Count - s.Position) + w * (r.Position - r.Start + e);
    else
      u += w * (r.Position - s.Position);
    v += w * (s.Position - s.Start + e) + w * (r.Start + r.Count - r.Position);
    w = i == depth ? leafCapacity_ * fill : w * internalCapacity_ * fill;
  }
  double estimate = u + v > 0 ? u * keys / (u + v) : 0;
  if (!std::isfinite(estimate)) estimate = 0;
  estimate = std::nearbyint(std::clamp(estimate, 0.0, keys));
  count = static_cast<int64_t>(estimate);
}

// ---- Entries of one key ----------------------------------------------------------------------

bool TzkStaticKeyBstarTreeIndexEngine::ReadKeyRefNrs(TzkBaseTransaction* transaction, const void* key,
                                                     int64_t fromRefNr, size_t limit, std::vector<int64_t>& refNrs) {
  if (limit == 0) return true;
  TzkLockCountScope lockCount(transaction);
  TzkOp op(*this, transaction, false);
  int32_t block = op.Root();
  if (block == -1) return false;
  const TzkBaseKeyEngine& engine = KeyEngine();
  // One descent to (key, fromRefNr), the leaf kept pinned by the cursor.
  TzkLeafCursor cursor(*this, op);
  int32_t slot = 0;
  for (int32_t level = 0;; ++level) {
    if (level > zkMaxTreeDepth) RaiseCorrupt(block, "The index tree is too deep");
    cursor.Release.Release();
    const uint8_t* node =
        level == 0 ? ReadRoot(op, block, cursor.Release, false) : ReadNode(op, block, cursor.Release, false, 0);
    bool found = false;
    if (Kind(node) == zkNodeLeaf) {
      cursor.Leaf = node;
      cursor.Block = block;
      slot = SearchLeaf(node, key, fromRefNr, sepRef_, 0, 0, found);
      break;
    }
    block = Child(node, SearchInternal(node, key, fromRefNr, sepRef_, 0, 0, found));
  }
  const size_t wanted = refNrs.size() + std::min(limit, std::numeric_limits<size_t>::max() - refNrs.size());
  for (;;) {
    if (slot > cursor.Last()) {
      if (!cursor.Move(false)) return false;
      slot = cursor.First();
    }
    // The key's entries in this leaf end at `end`: the whole rest of the
    // leaf when its last entry still holds the key (one compare per leaf),
    // else the first entry above the key (a binary search).
    const int32_t last = cursor.Last();
    int32_t end = last + 1;
    if (engine.CompareKeys(key, cursor.Leaf + LeafOffset(last), 0, 0) != 0) {
      int32_t lo = slot, hi = last;
      while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (engine.CompareKeys(key, cursor.Leaf + LeafOffset(mid), 0, 0) < 0)
          hi = mid;
        else
          lo = mid + 1;
      }
      end = lo;
    }
    for (; slot < end; ++slot) {
      const int64_t refNr = LeafRefNr(cursor.Leaf, slot);
      // Without RefNrs in the order (a unique index) the descent ignored
      // `fromRefNr`: the entry is passed over here.
      if (refNr < fromRefNr) continue;
      refNrs.push_back(refNr);
    }
    if (end <= last) return false;
    // The leaf that reaches the limit is read to its end: its entries
    // come with no further fetch.
    if (refNrs.size() >= wanted) return true;
  }
}
