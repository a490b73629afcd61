#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zkseIndexTestSupport.h"
#include "zkTestSample.h"

namespace {

// Pad sizes that give the big keys of the model tests: 790 bytes of pad
// make 5 entries per leaf and 5 per internal node (odd capacities), 800
// make 4 and 4.
constexpr int32_t kPadOdd = 790;
constexpr int32_t kPadEven = 800;

enum class TKind { Unique, Duplicates, NullDuplicates, Reference };

struct TKindCase {
  const char* Name;
  TKind Kind;
  int32_t Pad;
  int Steps;
};

std::ostream& operator<<(std::ostream& os, const TKindCase& c) { return os << c.Name; }

// An entry of the model, with its key as the index stores it.
struct TModelEntry {
  std::optional<int32_t> A;
  int64_t RefNr = 0;
  TzkBytes Key;
};

class BstarTreeModel : public IndexTest, public ::testing::WithParamInterface<TKindCase> {
 protected:
  BstarTreeModel() : IndexTest(GetParam().Pad) {}

  void SetUpIndex() {
    switch (GetParam().Kind) {
      case TKind::Unique:
        AddCompIndex("U", zkDuplicatesNone, {fieldA_, fieldP_});
        break;
      case TKind::Duplicates:
        AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
        break;
      case TKind::NullDuplicates:
        AddCompIndex("N", zkDuplicatesNullOnly, {fieldA_, fieldP_});
        break;
      case TKind::Reference:
        break;  // the sequential-access index 0 of every dictionary
    }
    index_ = GetParam().Kind == TKind::Reference ? 0 : 1;
    CreateEngine();
  }

  TzkStaticKeyBstarTreeIndexEngine& Engine() { return Tree(index_); }

  int Compare(const TzkBytes& keyA, int64_t refA, const void* keyB, int64_t refB) {
    const int c = Engine().KeyEngine().CompareKeys(keyA.data(), keyB, 0, 0);
    if (c != 0) return c < 0 ? -1 : 1;
    if (!Engine().SeparatorsCarryRefNr()) return 0;
    return (refA > refB) - (refA < refB);
  }

  // The position of the first model entry not below (key, RefNr).
  size_t LowerBound(const void* key, int64_t refNr) {
    size_t lo = 0, hi = model_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (Compare(model_[mid].Key, model_[mid].RefNr, key, refNr) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  bool Accepts(const TModelEntry& entry) {
    for (const TModelEntry& m : model_) {
      switch (GetParam().Kind) {
        case TKind::Unique:
          if (m.A == entry.A) return false;
          break;
        case TKind::NullDuplicates:
          if (entry.A && m.A == entry.A) return false;
          break;
        case TKind::Reference:
          if (m.RefNr == entry.RefNr) return false;
          break;
        case TKind::Duplicates:
          break;
      }
    }
    return true;
  }

  void ExpectTreeEqualsModel() {
    const std::vector<TzkIndexEntry> entries = CheckTree(index_);
    ASSERT_EQ(entries.size(), model_.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].Key, model_[i].Key) << "entry " << i;
      ASSERT_EQ(entries[i].RefNr, model_[i].RefNr) << "entry " << i;
    }
  }

  void ExpectOnEntry(const TzkBaseIndexPath& path, const TModelEntry* expected, const char* what) {
    if (!expected) {
      EXPECT_FALSE(path.IsOnRecord()) << what;
      return;
    }
    ASSERT_TRUE(path.IsOnRecord()) << what;
    EXPECT_EQ(path.RefNr(), expected->RefNr) << what;
    EXPECT_EQ(std::memcmp(path.Key(), expected->Key.data(), expected->Key.size()), 0) << what;
  }

  // A live path, refreshed, must find the model's neighbours of its entry.
  void VerifyLivePath(TzkBaseIndexPath& path) {
    if (path.Position() == zkPathNone) return;
    Engine().RefreshPath(&Tx(), path);
    if (model_.empty()) {
      auto next = path.Clone();
      EXPECT_FALSE(Engine().NextKey(&Tx(), *next, nullptr));
      return;
    }
    if (path.IsBOF() || path.IsEOF()) {
      auto next = path.Clone();
      const bool moved = Engine().NextKey(&Tx(), *next, nullptr);
      EXPECT_EQ(moved, path.IsBOF());
      return;
    }
    ASSERT_TRUE(path.KeyValid());
    const size_t at = LowerBound(path.Key(), path.RefNr());
    const bool present = at < model_.size() && Compare(model_[at].Key, model_[at].RefNr, path.Key(), path.RefNr()) == 0;
    // On the record or on the crack after it: the neighbours are those of
    // the entry; on the crack before a (unique) key that came back, the
    // entry itself follows.
    if (path.IsOnRecord()) {
      ASSERT_TRUE(present) << "a path on a record that is not in the index";
    }
    const bool crackBefore = path.Position() == zkPathCrackBefore;
    const size_t successor = present && !crackBefore ? at + 1 : at;
    const size_t predecessor = present && path.Position() == zkPathCrackAfter ? at + 1 : at;
    auto next = path.Clone();
    const bool moved = Engine().NextKey(&Tx(), *next, nullptr);
    EXPECT_EQ(moved, successor < model_.size());
    ExpectOnEntry(*next, successor < model_.size() ? &model_[successor] : nullptr, "next");
    auto prior = path.Clone();
    const bool movedBack = Engine().PriorKey(&Tx(), *prior, nullptr);
    EXPECT_EQ(movedBack, predecessor > 0);
    ExpectOnEntry(*prior, predecessor > 0 ? &model_[predecessor - 1] : nullptr, "prior");
  }

  // A search without RefNr lands on the first (last) entry of the key's
  // run of equal entries, across leaves and separators left by removals.
  void ExpectEqualRunBounds(const TzkBytes& key) {
    const TzkBaseKeyEngine& keys = Engine().KeyEngine();
    size_t first = 0;
    while (keys.CompareKeys(model_[first].Key.data(), key.data(), 0, 0) != 0) ++first;
    size_t last = first;
    while (last + 1 < model_.size() && keys.CompareKeys(model_[last + 1].Key.data(), key.data(), 0, 0) == 0) ++last;
    auto path = Engine().CreatePath();
    ASSERT_TRUE(Engine().FindKey(&Tx(), key.data(), nullptr, zkFindFirstEqual, *path, 0, 0, 0));
    ExpectOnEntry(*path, &model_[first], "first equal");
    ASSERT_TRUE(Engine().FindKey(&Tx(), key.data(), nullptr, zkFindLastEqual, *path, 0, 0, 0));
    ExpectOnEntry(*path, &model_[last], "last equal");
    (void)Engine().FindKey(&Tx(), key.data(), nullptr, zkFindFirstAbove, *path, 0, 0, 0);
    ExpectOnEntry(*path, last + 1 < model_.size() ? &model_[last + 1] : nullptr, "first above");
    (void)Engine().FindKey(&Tx(), key.data(), nullptr, zkFindLastBelow, *path, 0, 0, 0);
    ExpectOnEntry(*path, first > 0 ? &model_[first - 1] : nullptr, "last below");
    // A range's bounds over the key (a key without NULL of an index whose
    // duplicates need one has a run of one entry), and the steps out of it.
    ASSERT_TRUE(Engine().FindKey(&Tx(), key.data(), nullptr, zkFindFirstNotBelow, *path, 0, 0, 0));
    ExpectOnEntry(*path, &model_[first], "first not below");
    static_cast<void>(Engine().NextKey(&Tx(), *path, nullptr));
    ExpectOnEntry(*path, first + 1 < model_.size() ? &model_[first + 1] : nullptr, "after the first");
    ASSERT_TRUE(Engine().FindKey(&Tx(), key.data(), nullptr, zkFindLastNotAbove, *path, 0, 0, 0));
    ExpectOnEntry(*path, &model_[last], "last not above");
    static_cast<void>(Engine().PriorKey(&Tx(), *path, nullptr));
    ExpectOnEntry(*path, last > 0 ? &model_[last - 1] : nullptr, "before the last");
  }

  void PlacePath(TzkBaseIndexPath& path, std::mt19937& random) {
    if (model_.empty()) {
      path.SetToBOF();
      return;
    }
    const TModelEntry& e = model_[random() % model_.size()];
    ASSERT_TRUE(Engine().FindKey(&Tx(), e.Key.data(), nullptr, zkFindFirstEqual, path, e.RefNr, 0, 0));
    ExpectOnEntry(path, &e, "placed");
  }

  int32_t index_ = 1;
  std::vector<TModelEntry> model_;
};

TEST_P(BstarTreeModel, RandomInsertsAndDeletesKeepTheTreeEqualToTheModel) {
  SetUpIndex();
  const TKindCase& kind = GetParam();
  std::mt19937 random(20240611u + static_cast<unsigned>(kind.Kind));
  std::mt19937 probe(7u);
  std::vector<std::unique_ptr<TzkBaseIndexPath>> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(Engine().CreatePath());
  int64_t nextRefNr = 1;
  const int range = kind.Kind == TKind::Duplicates ? 40 : 400;
  const uint64_t checkStride = zkTestSampleStride(4);
  TzkTreeShape deepest;
  for (int step = 0; step < kind.Steps; ++step) {
    const bool growing = step < kind.Steps / 2;
    const bool insert = model_.empty() || (random() % 100) < (growing ? 62u : 38u);
    TzkBaseIndexPath* opPath = (random() % 4 == 0) ? paths[0].get() : nullptr;
    if (insert) {
      TModelEntry e;
      if (kind.Kind == TKind::Reference) {
        e.RefNr = 1 + static_cast<int64_t>(random() % 20000);
        if (random() % 2) e.RefNr = -e.RefNr;  // signed order
      } else {
        const bool null = kind.Kind != TKind::Duplicates && random() % 8 == 0;
        if (!null) e.A = static_cast<int32_t>(random() % range) - range / 4;
        e.RefNr = nextRefNr++;
      }
      e.Key = KeyOf(index_, e.A, 0, e.RefNr);
      const bool accepted = Accepts(e);
      ASSERT_EQ(Engine().InsertKey(Tx(), e.Key.data(), opPath, e.RefNr), accepted) << "step " << step;
      if (accepted) {
        model_.insert(model_.begin() + static_cast<ptrdiff_t>(LowerBound(e.Key.data(), e.RefNr)), e);
        if (opPath) ExpectOnEntry(*opPath, &e, "inserting path");
      }
    } else if (random() % 10 == 0) {
      // An entry that is not there.
      TModelEntry e;
      e.A = static_cast<int32_t>(range + random() % 50);
      e.RefNr = kind.Kind == TKind::Reference ? 30000 + static_cast<int64_t>(random() % 100) : nextRefNr++;
      e.Key = KeyOf(index_, e.A, 0, e.RefNr);
      ASSERT_FALSE(Engine().DeleteKey(Tx(), e.Key.data(), opPath, e.RefNr)) << "step " << step;
    } else {
      const size_t at = random() % model_.size();
      const TModelEntry e = model_[at];
      if (opPath) PlacePath(*opPath, random);
      ASSERT_TRUE(Engine().DeleteKey(Tx(), e.Key.data(), opPath, e.RefNr)) << "step " << step;
      model_.erase(model_.begin() + static_cast<ptrdiff_t>(at));
    }
    // The whole tree against the model after every step (each check walks
    // the whole tree); under the sanitizers after every fourth step.
    if (static_cast<uint64_t>(step) % checkStride == 0 || step + 1 == kind.Steps) {
      ExpectTreeEqualsModel();
      if (HasFatalFailure() || HasFailure()) FAIL() << "step " << step;
      TzkTreeShape shape;
      CheckTree(index_, &shape);
      if (shape.Depth > deepest.Depth) deepest = shape;
    }
    if (step % 5 == 0) {
      for (size_t i = 1; i < paths.size(); ++i) VerifyLivePath(*paths[i]);
      // Its own generator: the tree's shapes stay those of the sequence.
      if (!model_.empty()) ExpectEqualRunBounds(model_[probe() % model_.size()].Key);
    }
    if (step % 40 == 0) {
      for (auto& path : paths) PlacePath(*path, random);
    }
    if (step % 500 == 499) CommitAndRenew();
  }
  // Every rebalancing path was reachable: the tree grew several levels.
  EXPECT_GE(deepest.Depth, kind.Kind == TKind::Reference ? 1 : 3);
  // Shrinking to nothing leaves an empty index.
  while (!model_.empty()) {
    const TModelEntry e = model_.back();
    ASSERT_TRUE(Engine().DeleteKey(Tx(), e.Key.data(), nullptr, e.RefNr));
    model_.pop_back();
  }
  ExpectTreeEqualsModel();
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(index_, root, nodes, keys);
  EXPECT_EQ(root, -1);
  EXPECT_EQ(nodes, 0);
  EXPECT_EQ(keys, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BstarTreeModel,
                         ::testing::Values(TKindCase{"Unique", TKind::Unique, kPadOdd, 2500},
                                           TKindCase{"Duplicates", TKind::Duplicates, kPadEven, 2500},
                                           TKindCase{"NullDuplicates", TKind::NullDuplicates, kPadOdd, 2500},
                                           TKindCase{"Reference", TKind::Reference, 16, 4000}),
                         [](const ::testing::TestParamInfo<TKindCase>& info) { return std::string(info.param.Name); });

// ---- Placement ------------------------------------------------------------------------------

class BstarTreeLayout : public IndexTest {
 protected:
  BstarTreeLayout() : IndexTest(kPadOdd) {}

  // The entries of a leaf by slot (A of each used slot; -1 for unused).
  struct TLeaf {
    int32_t Start, Count, Prev, Next;
    std::vector<int64_t> RefNrs;  // per used slot
  };
  TLeaf ReadLeaf(int32_t block) {
    TzkBlockRelease release;
    const uint8_t* node = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(block), release, false, 0);
    TLeaf leaf{zkLoadLE16(node + zkNodeStart), zkLoadLE16(node + zkNodeCount), zkLoadLEInt32(node + zkNodePrev),
               zkLoadLEInt32(node + zkNodeNext), {}};
    TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
    for (int32_t j = leaf.Start; j < leaf.Start + leaf.Count; ++j)
      leaf.RefNrs.push_back(
          zkLoadLEInt64(node + zkNodeContent + j * tree.LeafEntrySize() + tree.KeySlotSize()));
    return leaf;
  }
  int64_t RootSeparatorRefNr() {
    int32_t root = 0, nodes = 0;
    uint32_t keys = 0;
    HeaderOf(1, root, nodes, keys);
    TzkBlockRelease release;
    const uint8_t* node = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(root), release, false, 0);
    EXPECT_EQ(node[zkNodeKind], zkNodeInternal);
    // Duplicates index: the separator carries the RefNr of the entry it copies.
    return zkLoadLEInt64(node + 44 + Tree(1).KeySlotSize());
  }
  void Insert(int32_t a, int64_t refNr) {
    const TzkBytes key = KeyOf(1, a, 0, refNr);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, refNr));
  }
};

TEST_F(BstarTreeLayout, GeometryFollowsTheKeySize) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  // Key: 1 null-flag byte + 4 (A) + 790 (P) = 795, rounded to 796 above 32.
  EXPECT_EQ(tree.KeySlotSize(), 796);
  EXPECT_TRUE(tree.SeparatorsCarryRefNr());
  EXPECT_EQ(tree.LeafEntrySize(), 804);
  EXPECT_EQ(tree.LeafCapacity(), (4092 - 40) / 804);
  EXPECT_EQ(tree.InternalEntrySize(), 808);
  EXPECT_EQ(tree.InternalCapacity(), (4092 - 44) / 808);
  EXPECT_EQ(tree.LeafMinimum(), 3);
  // The record-reference index: 8-byte keys without a RefNr of their own.
  EXPECT_EQ(Tree(0).LeafEntrySize(), 8);
  EXPECT_EQ(Tree(0).LeafCapacity(), 506);
  EXPECT_FALSE(Tree(0).SeparatorsCarryRefNr());
}

TEST_F(BstarTreeLayout, TheFirstKeyLandsInTheMiddleSlot) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  auto path = Tree(1).CreatePath();
  const TzkBytes key = KeyOf(1, 7, 0, 99);
  ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), path.get(), 99));
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(keys, 1u);
  const TLeaf leaf = ReadLeaf(root);
  EXPECT_EQ(leaf.Start, 5 / 2);
  EXPECT_EQ(leaf.Count, 1);
  EXPECT_EQ(leaf.Prev, -1);
  EXPECT_EQ(leaf.Next, -1);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr(), 99);
}

// With leaf capacity 5, a full leaf a b c d e splits at s = 3 when x goes
// between d and e (old: a b c; new: d x e in slots 0..2; separator c), and
// at s = 2 when x goes between a and b (old: a x b in slots 1..3; new: c d e).
struct TSplitCase {
  int32_t X;
  std::vector<int64_t> Old;
  int32_t OldStart;
  std::vector<int64_t> New;
  int32_t NewStart;
  int64_t Separator;
};

class BstarTreeSplit : public BstarTreeLayout, public ::testing::WithParamInterface<TSplitCase> {};

TEST_P(BstarTreeSplit, SplitPointAndWindowsFollowTheInsertionSlot) {
  const TSplitCase& c = GetParam();
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  // RefNrs 10..50 for a..e, 99 for x.
  for (int32_t a = 10; a <= 50; a += 10) Insert(a, a);
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  ASSERT_EQ(ReadLeaf(root).Count, 5);
  ASSERT_EQ(ReadLeaf(root).Start, 0);
  const int32_t oldBlock = root;
  Insert(c.X, 99);
  HeaderOf(1, root, nodes, keys);
  EXPECT_EQ(nodes, 3);
  const TLeaf old = ReadLeaf(oldBlock);
  const TLeaf created = ReadLeaf(old.Next);
  EXPECT_EQ(old.RefNrs, c.Old);
  EXPECT_EQ(old.Start, c.OldStart);
  EXPECT_EQ(created.RefNrs, c.New);
  EXPECT_EQ(created.Start, c.NewStart);
  EXPECT_EQ(created.Prev, oldBlock);
  EXPECT_EQ(RootSeparatorRefNr(), c.Separator);
  CheckTree(1);
}

INSTANTIATE_TEST_SUITE_P(Slots, BstarTreeSplit,
                         ::testing::Values(TSplitCase{45, {10, 20, 30}, 0, {40, 99, 50}, 0, 30},
                                           TSplitCase{15, {10, 99, 20}, 1, {30, 40, 50}, 1, 20}),
                         [](const ::testing::TestParamInfo<TSplitCase>& info) {
                           return "Key" + std::to_string(info.param.X) + "_Separator" +
                                  std::to_string(info.param.Separator);
                         });
}  // namespace

namespace {

// ---- FindKey --------------------------------------------------------------------------------

// What FindKey should answer, from a sorted copy of the index.
struct TExpected {
  bool Answer = true;
  enum TWhere { Crack, BOF, EOF_, Entry, AnyEqual };
  TWhere Where = Entry;
  size_t Index = 0;
};

class BstarTreeFind : public IndexTest {
 protected:
  // Index 1: duplicates over (A, B); index 2: duplicates over S.
  void SetUpIndexes() {
    AddCompIndex("AB", zkDuplicatesAllowed, {fieldA_, fieldB_});
    AddCompIndex("S", zkDuplicatesAllowed, {fieldS_});
    CreateEngine();
    int64_t refNr = 1;
    auto add = [&](std::optional<int32_t> a, int32_t b, const std::string& s) {
      const TzkBytes record = Record(a, b, s);
      ASSERT_EQ(InsertRecord(refNr++, record), 0u);
    };
    add(std::nullopt, 1, "A");
    add(std::nullopt, 2, "AA");
    for (int i = 0; i < 3; ++i) add(1, i, "AB" + std::to_string(i));
    // Enough equal keys to span several leaves (238 entries per leaf).
    for (int i = 0; i < 600; ++i) add(2, i % 7, i % 2 ? "ABC" : "ABD");
    for (int i = 0; i < 2; ++i) add(3, i, "B");
    for (int i = 0; i < 4; ++i) add(5, 9, "BB" + std::to_string(i));
    entries_[1] = CheckTree(1);
    entries_[2] = CheckTree(2);
  }

  TExpected Expect(int32_t index, const TzkBytes& key, int32_t f, int32_t p, uint8_t mode,
                   const std::function<bool(const TzkIndexEntry&)>& passes) {
    const std::vector<TzkIndexEntry>& e = entries_[index];
    const TzkBaseKeyEngine& engine = Tree(index).KeyEngine();
    const size_t n = e.size();
    size_t lo = 0;
    while (lo < n && engine.CompareKeys(key.data(), e[lo].Key.data(), f, p) > 0) ++lo;
    size_t hi = lo;
    while (hi < n && engine.CompareKeys(key.data(), e[hi].Key.data(), f, p) == 0) ++hi;
    const bool equal = hi > lo;
    auto firstFrom = [&](size_t i, bool filtered) {
      while (i < n && filtered && passes && !passes(e[i])) ++i;
      return i < n ? TExpected{true, TExpected::Entry, i} : TExpected{true, TExpected::EOF_, 0};
    };
    auto lastFrom = [&](ptrdiff_t i, bool filtered) {
      while (i >= 0 && filtered && passes && !passes(e[static_cast<size_t>(i)])) --i;
      return i >= 0 ? TExpected{true, TExpected::Entry, static_cast<size_t>(i)} : TExpected{true, TExpected::BOF, 0};
    };
    const TExpected crack{false, TExpected::Crack, 0};
    const TExpected anyEqual{true, TExpected::AnyEqual, 0};
    const ptrdiff_t below = static_cast<ptrdiff_t>(lo) - 1;
    switch (mode) {
      case zkFindFirstEqual: {
        if (!equal) return crack;
        TExpected r = firstFrom(lo, true);
        return r.Where == TExpected::Entry && r.Index < hi ? r : crack;
      }
      case zkFindFirstNotBelow:
        return firstFrom(lo, true);
      case zkFindFirstAbove:
        return equal ? firstFrom(hi, false) : firstFrom(lo, true);
      case zkFindLastEqual: {
        if (!equal) return crack;
        TExpected r = lastFrom(static_cast<ptrdiff_t>(hi) - 1, true);
        return r.Where == TExpected::Entry && r.Index >= lo ? r : crack;
      }
      case zkFindLastNotAbove:
        return equal ? lastFrom(static_cast<ptrdiff_t>(hi) - 1, true) : lastFrom(below, true);
      case zkFindLastBelow:
        return equal ? lastFrom(below, false) : lastFrom(below, true);
      case zkFindHitEqual:
        return equal ? anyEqual : crack;
      case zkFindHitOrAbove:
        return equal ? anyEqual : firstFrom(lo, true);
      case zkFindAfterEqualOrAbove:
        return equal ? firstFrom(hi, false) : firstFrom(lo, true);
      case zkFindHitOrBelow:
        return equal ? anyEqual : lastFrom(below, true);
      default:  // zkFindAfterEqualOrBelow
        return equal ? firstFrom(hi, false) : lastFrom(below, true);
    }
  }

  void Check(int32_t index, const TzkBytes& key, int32_t f, int32_t p, const TzkBaseFilterEngine* filter,
             const std::function<bool(const TzkIndexEntry&)>& passes) {
    const std::vector<TzkIndexEntry>& e = entries_[index];
    const TzkBaseKeyEngine& engine = Tree(index).KeyEngine();
    for (uint8_t mode = 0; mode < zkFindModeCount; ++mode) {
      SCOPED_TRACE(testing::Message() << "index " << index << " mode " << int(mode) << " f " << f << " p " << p
                                      << (filter ? " filtered" : ""));
      auto path = Tree(index).CreatePath();
      const bool answer = Tree(index).FindKey(&Tx(), key.data(), filter, mode, *path, 0, f, p);
      const TExpected x = Expect(index, key, f, p, mode, passes);
      EXPECT_EQ(answer, x.Answer);
      switch (x.Where) {
        case TExpected::Crack:
          EXPECT_TRUE(path->IsOnCrack());
          break;
        case TExpected::BOF:
          EXPECT_TRUE(path->IsBOF());
          break;
        case TExpected::EOF_:
          EXPECT_TRUE(path->IsEOF());
          break;
        case TExpected::AnyEqual:
          ASSERT_TRUE(path->IsOnRecord());
          EXPECT_EQ(engine.CompareKeys(key.data(), path->Key(), f, p), 0);
          break;
        case TExpected::Entry:
          ASSERT_TRUE(path->IsOnRecord());
          EXPECT_EQ(path->RefNr(), e[x.Index].RefNr);
          break;
      }
    }
  }

  std::map<int32_t, std::vector<TzkIndexEntry>> entries_;
};

TEST_F(BstarTreeFind, AllModesWithFullFieldCountAndPartialKeysWithAndWithoutAKeyFilter) {
  SetUpIndexes();
  struct TKeyCase {
    int32_t Index;
    TzkBytes Key;
    int32_t FieldCount;
    int32_t PartialLength;
  };
  std::vector<TKeyCase> keys;
  for (std::optional<int32_t> a : {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(1),
                                   std::optional<int32_t>(2), std::optional<int32_t>(4), std::optional<int32_t>(5),
                                   std::optional<int32_t>(6)}) {
    keys.push_back({1, KeyOf(1, a, 3), 1, 0});  // A only
    keys.push_back({1, KeyOf(1, a, 3), 0, 0});  // the whole key (A, B)
  }
  keys.push_back({1, KeyOf(1, 2, 100), 0, 0});  // absent (2, 100) between equal A's
  // Whole keys (2, b): runs of 85 or 86 equal entries, some across a leaf
  // border, so the bound beside a run lies in the found leaf or beyond it.
  for (int32_t b = 0; b < 7; ++b)
    if (b != 3) keys.push_back({1, KeyOf(1, 2, b), 0, 0});
  for (const char* s : {"", "A", "AB", "ABC", "ABD", "ABE", "B", "BB", "C"}) {
    keys.push_back({2, KeyOf(2, Record(0, 0, std::string(s))), 0, 0});
    keys.push_back({2, KeyOf(2, Record(0, 0, std::string(s))), 1, 2});  // partial: two characters
    keys.push_back({2, KeyOf(2, Record(0, 0, std::string(s))), 1, 1});
  }
  // A key filter on the key bytes: B (after the flag byte and A) even; S:
  // the last character not 'D'.
  const int32_t bOffset = 1 + 4;
  TzkPredicateFilter evenB([&](const void* key) {
    const auto* k = static_cast<const uint8_t*>(key);
    return (k[bOffset + 3] & 1) == 0;
  });
  TzkPredicateFilter notD([&](const void* key) {
    const auto* k = static_cast<const uint8_t*>(key);
    return std::memchr(k, 'D', static_cast<size_t>(Tree(2).KeyEngine().GetKeyLength())) == nullptr;
  });
  for (const TKeyCase& k : keys) {
    Check(k.Index, k.Key, k.FieldCount, k.PartialLength, nullptr, nullptr);
    TzkPredicateFilter& filter = k.Index == 1 ? evenB : notD;
    Check(k.Index, k.Key, k.FieldCount, k.PartialLength, &filter,
          [&](const TzkIndexEntry& entry) { return filter.Match(entry.Key.data()); });
    // An inactive filter counts as none.
    filter.SetActive(false);
    Check(k.Index, k.Key, k.FieldCount, k.PartialLength, &filter, nullptr);
    filter.SetActive(true);
    if (HasFailure()) return;
  }
}

TEST_F(BstarTreeFind, ARefNrSearchFindsTheEntryItselfAmongDuplicates) {
  SetUpIndexes();
  const std::vector<TzkIndexEntry>& e = entries_[1];
  for (size_t i : {size_t{5}, size_t{300}, size_t{500}, e.size() - 1}) {
    auto path = Tree(1).CreatePath();
    ASSERT_TRUE(Tree(1).FindKey(&Tx(), e[i].Key.data(), nullptr, zkFindFirstEqual, *path, e[i].RefNr, 0, 0));
    EXPECT_EQ(path->RefNr(), e[i].RefNr);
    // A RefNr that is not there: a crack and false.
    EXPECT_FALSE(Tree(1).FindKey(&Tx(), e[i].Key.data(), nullptr, zkFindFirstEqual, *path, 999999, 0, 0));
    EXPECT_TRUE(path->IsOnCrack());
  }
}

// The estimate finds its bounds by descents, also across many duplicates.
TEST_F(BstarTreeFind, TheEstimateOfARangeOfDuplicatesIsCloseAndExactInOneLeaf) {
  SetUpIndexes();
  struct TCase {
    std::optional<int32_t> A;
    bool Exclusive;
    int64_t Truth;
  };
  for (const TCase& c : std::vector<TCase>{{2, false, 600}, {1, false, 3}, {3, false, 2}, {4, false, 0}, {2, true, 0}}) {
    const TzkBytes key = KeyOf(1, c.A, 0);
    TzkRangeBound bound{key.data(), 1, 0, c.Exclusive, true};
    int64_t estimate = -1;
    Tree(1).EstimateRangeCount(&Tx(), &bound, false, estimate, &bound);
    if (c.Truth <= 3) {
      EXPECT_EQ(estimate, c.Truth) << (c.A ? *c.A : -1);
    } else {
      EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(c.Truth), 0.25 * c.Truth) << *c.A;
    }
  }
}

TEST_F(BstarTreeFind, AnEmptyIndexAnswersByMode) {
  AddCompIndex("AB", zkDuplicatesAllowed, {fieldA_, fieldB_});
  CreateEngine();
  const TzkBytes key = KeyOf(1, 1, 1);
  for (uint8_t mode = 0; mode < zkFindModeCount; ++mode) {
    auto path = Tree(1).CreatePath();
    const bool answer = Tree(1).FindKey(&Tx(), key.data(), nullptr, mode, *path, 0, 0, 0);
    switch (mode) {
      case 0:
      case 3:
      case 6:
        EXPECT_FALSE(answer);
        EXPECT_EQ(path->Position(), zkPathNone) << "the path is left as it is";
        break;
      case 1:
      case 2:
      case 7:
      case 8:
        EXPECT_TRUE(answer);
        EXPECT_TRUE(path->IsEOF());
        break;
      default:
        EXPECT_TRUE(answer);
        EXPECT_TRUE(path->IsBOF());
    }
  }
}

// ---- Keys of one integer field ----------------------------------------------------------------

struct TIntegerKeyCase {
  const char* Name;
  uint8_t Duplicates;
  TzkNullBehaviour Nulls;
};

std::ostream& operator<<(std::ostream& os, const TIntegerKeyCase& c) { return os << c.Name; }

class BstarTreeIntegerKeys : public IndexTest, public ::testing::WithParamInterface<TIntegerKeyCase> {};

// An index over A alone searches its nodes by integer compares; one over
// (A, P) orders and equates its keys as A alone does (P follows A) but
// searches through the key engine. Every search mode and field count over
// every kind of key (NULL, the extremes, present, absent) lands both on the
// same entry or crack, in a tree of more than one level.
TEST_P(BstarTreeIntegerKeys, SearchLikeTheKeyEnginesCompare) {
  const TIntegerKeyCase& c = GetParam();
  for (const char* name : {"I", "R"}) {
    TzkIndexDescriptor& index = AddCompIndex(name, c.Duplicates, name[0] == 'I' ? std::vector<int32_t>{fieldA_}
                                                                                 : std::vector<int32_t>{fieldA_, fieldP_});
    static_cast<TzkCompKeyDescriptor*>(index.GetKeyDescriptor())->GetKeyField(0)->SetNullBehaviour(c.Nulls);
  }
  CreateEngine();
  ASSERT_TRUE(Tree(1).SearchesIntegerKeys());
  ASSERT_FALSE(Tree(2).SearchesIntegerKeys());
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  std::vector<std::optional<int32_t>> values = {std::nullopt, kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
  std::mt19937 random(20261215u);
  // (Unique but for NULLs: spread values and more NULLs.)
  const bool unique = c.Duplicates != zkDuplicatesAllowed;
  std::set<int32_t> taken;
  for (const std::optional<int32_t>& v : values)
    if (v) taken.insert(*v);
  while (values.size() < 1500) {
    // Spread values for a unique index; a few hundred repeated ones (and
    // more NULLs) otherwise.
    const int32_t v = unique ? static_cast<int32_t>(random()) : static_cast<int32_t>(random() % 301) - 150;
    if (c.Duplicates != zkDuplicatesNone && random() % 50 == 0) {
      values.push_back(std::nullopt);
    } else if (!unique || taken.insert(v).second) {
      values.push_back(v);
    }
  }
  std::shuffle(values.begin(), values.end(), random);
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(InsertRecord(static_cast<int64_t>(i) + 1, Record(values[i])), 0) << i;
  TzkTreeShape shape;
  ASSERT_EQ(CheckTree(1, &shape).size(), values.size());
  ASSERT_GE(shape.Depth, 1);
  ASSERT_EQ(CheckTree(2).size(), values.size());

  std::vector<std::optional<int32_t>> probes = {std::nullopt, kMin, kMax, kMin + 2, kMax - 2};
  for (const std::optional<int32_t>& v : values) {
    if (!v) continue;
    probes.push_back(v);
    if (*v > kMin) probes.push_back(*v - 1);
    if (*v < kMax) probes.push_back(*v + 1);
  }
  for (const std::optional<int32_t>& probe : probes) {
    const TzkBytes key = KeyOf(1, probe), reference = KeyOf(2, probe);
    for (int32_t fieldCount : {0, 1}) {
      for (uint8_t mode = 0; mode < zkFindModeCount; ++mode) {
        auto path = Tree(1).CreatePath();
        auto expected = Tree(2).CreatePath();
        const bool answer = Tree(1).FindKey(&Tx(), key.data(), nullptr, mode, *path, 0, fieldCount, 0);
        const bool truth = Tree(2).FindKey(&Tx(), reference.data(), nullptr, mode, *expected, 0, fieldCount, 0);
        const std::string where = (probe ? std::to_string(*probe) : std::string("NULL")) + " mode " +
                                  std::to_string(mode) + " fields " + std::to_string(fieldCount);
        ASSERT_EQ(answer, truth) << where;
        ASSERT_EQ(path->Position(), expected->Position()) << where;
        if (!expected->KeyValid()) continue;
        // A hit among duplicates is any of the equal entries (where the
        // search met the run first, which the node sizes decide): equal keys.
        if (c.Duplicates != zkDuplicatesNone &&
            (mode == zkFindHitEqual || mode == zkFindHitOrAbove || mode == zkFindHitOrBelow)) {
          ASSERT_EQ(values[static_cast<size_t>(path->RefNr() - 1)],
                    values[static_cast<size_t>(expected->RefNr() - 1)])
              << where;
        } else {
          ASSERT_EQ(path->RefNr(), expected->RefNr()) << where;
        }
      }
    }
  }
  // The search key the index makes from a value is the key built from a
  // record holding it; a value outside Int32, and an index of two fields,
  // get none.
  for (const std::optional<int32_t>& probe : probes) {
    if (!probe) continue;
    TzkBytes key(KeyOf(1, probe).size(), 0x5A);
    ASSERT_TRUE(Tree(1).IntegerSearchKey(*probe, key.data())) << *probe;
    ASSERT_EQ(key, KeyOf(1, probe)) << *probe;
  }
  TzkBytes unused(KeyOf(2, 0).size());
  for (const int64_t outside : {int64_t{kMax} + 1, int64_t{kMin} - 1, std::numeric_limits<int64_t>::max()})
    EXPECT_FALSE(Tree(1).IntegerSearchKey(outside, unused.data())) << outside;
  EXPECT_FALSE(Tree(2).IntegerSearchKey(0, unused.data()));
  // A search naming the RefNr finds the entry itself (among duplicates:
  // the separators carry the RefNr).
  for (size_t i = 0; i < values.size(); i += 37) {
    auto path = Tree(1).CreatePath();
    const TzkBytes key = KeyOf(1, values[i]);
    ASSERT_TRUE(Tree(1).FindKey(&Tx(), key.data(), nullptr, zkFindFirstEqual, *path, static_cast<int64_t>(i) + 1, 0, 0));
    EXPECT_EQ(path->RefNr(), static_cast<int64_t>(i) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BstarTreeIntegerKeys,
                         ::testing::Values(TIntegerKeyCase{"UniqueNullsFirst", zkDuplicatesNone, nbTop},
                                           TIntegerKeyCase{"UniqueNullsLast", zkDuplicatesNone, nbBottom},
                                           TIntegerKeyCase{"NullDuplicatesFirst", zkDuplicatesNullOnly, nbTop},
                                           TIntegerKeyCase{"NullDuplicatesLast", zkDuplicatesNullOnly, nbBottom},
                                           TIntegerKeyCase{"DuplicatesNullsFirst", zkDuplicatesAllowed, nbTop},
                                           TIntegerKeyCase{"DuplicatesNullsLast", zkDuplicatesAllowed, nbBottom}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Duplicates among keys with a NULL only -------------------------------------------------

class BstarTreeNullDuplicates : public IndexTest {
 protected:
  BstarTreeNullDuplicates() : IndexTest(kPadOdd) {}
};

// Separators carry the RefNr, so (K, higher RefNr) descends into the leaf
// after one that ends with (K, r): the duplicate test must look at the
// global neighbours, also across the leaf border.
TEST_F(BstarTreeNullDuplicates, AKeyWithoutNullIsRefusedAcrossALeafBorder) {
  AddCompIndex("N", zkDuplicatesNullOnly, {fieldA_, fieldP_});
  CreateEngine();
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  for (int32_t a = 0; a < 40; ++a) {
    const TzkBytes key = KeyOf(1, a, 0, 1000 + a);
    ASSERT_TRUE(tree.InsertKey(Tx(), key.data(), nullptr, 1000 + a));
  }
  // NULL keys may repeat.
  for (int64_t r = 1; r <= 12; ++r) {
    const TzkBytes key = KeyOf(1, std::nullopt, 0, r);
    ASSERT_TRUE(tree.InsertKey(Tx(), key.data(), nullptr, r));
  }
  const std::vector<TzkIndexEntry> before = CheckTree(1);
  for (int32_t a = 0; a < 40; ++a) {
    const TzkBytes key = KeyOf(1, a, 0);
    EXPECT_FALSE(tree.InsertKey(Tx(), key.data(), nullptr, 5000)) << a;  // higher RefNr
    EXPECT_FALSE(tree.InsertKey(Tx(), key.data(), nullptr, 1)) << a;     // lower RefNr
  }
  // The same NULL key with the same RefNr is refused too.
  const TzkBytes null = KeyOf(1, std::nullopt, 0);
  EXPECT_FALSE(tree.InsertKey(Tx(), null.data(), nullptr, 7));
  const std::vector<TzkIndexEntry> after = CheckTree(1);
  EXPECT_EQ(after.size(), before.size());
}

// ---- Separators, rollback, DropAll ----------------------------------------------------------

class BstarTreeChanges : public IndexTest {
 protected:
  BstarTreeChanges() : IndexTest(kPadOdd) {}

  void Fill(int32_t count, std::mt19937& random) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t a = static_cast<int32_t>(random() % 100000);
      const TzkBytes key = KeyOf(1, a, 0, ++refNr_);
      ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, refNr_));
      keys_[refNr_] = key;
    }
  }
  // Every block of the file as the transaction sees it.
  std::vector<TzkBytes> Snapshot() {
    std::unique_ptr<TzkBaseFileHeaderAccess> header = MainAccess(File()).OpenHeader(&Tx(), false);
    std::vector<TzkBytes> blocks;
    for (int32_t n = 0; n < header->BlockCount(); ++n) {
      TzkBlockRelease release;
      const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(n), release, false, 0);
      blocks.emplace_back(b, b + File().BlockSize());
    }
    return blocks;
  }

  int64_t refNr_ = 0;
  std::map<int64_t, TzkBytes> keys_;
};

TEST_F(BstarTreeChanges, ABatchRolledBackRestoresTheFileExactly) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  std::mt19937 random(7);
  Fill(150, random);
  CommitAndRenew();
  const std::vector<TzkIndexEntry> entries = CheckTree(1);
  const std::vector<TzkBytes> before = Snapshot();
  Tx().StartLevel();
  Fill(120, random);
  int removed = 0;
  for (auto it = keys_.begin(); it != keys_.end() && removed < 200; ++removed) {
    ASSERT_TRUE(Tree(1).DeleteKey(Tx(), it->second.data(), nullptr, it->first));
    it = keys_.erase(it);
  }
  CheckTree(1);
  Tx().Rollback();
  EXPECT_EQ(Snapshot(), before);
  const std::vector<TzkIndexEntry> restored = CheckTree(1);
  ASSERT_EQ(restored.size(), entries.size());
  for (size_t i = 0; i < restored.size(); ++i) EXPECT_EQ(restored[i].RefNr, entries[i].RefNr);
}

// The inserts of one level keep the index header and the last written
// leaf (the insert hold); a key the held leaf takes goes in without a
// descent. Whatever the order of keys - ascending (appends that split the
// last leaf again and again), descending, clustered, random - with
// removals between (which let go of the held leaf), refused duplicates,
// a nested level rolled back and a new level after a commit, the tree
// must keep every rule and hold exactly the model's entries, the path of
// each insert must stand on its entry and the header must count the keys.
struct THeldInsertCase {
  uint8_t Duplicates;
  const char* Order;
};

class BstarTreeHeldInserts : public BstarTreeChanges, public ::testing::WithParamInterface<THeldInsertCase> {};

TEST_P(BstarTreeHeldInserts, KeepTheTreeInEveryKeyOrder) {
  {
    const THeldInsertCase& c = GetParam();
    AddCompIndex("H", c.Duplicates, {fieldA_, fieldP_});
    CreateEngine();
    const std::string order = c.Order;
    std::mt19937 random(23);
    std::map<std::pair<int32_t, int64_t>, TzkBytes> model;  // (A, RefNr) -> key
    int64_t refNr = 0;
    int32_t next = 0;
    auto nextA = [&] {
      ++next;
      if (order == "ascending") return next * 3;
      if (order == "descending") return 1000000 - next * 3;
      if (order == "clustered") return static_cast<int32_t>((next / 40) * 7919 % 100000 + next % 40);
      return static_cast<int32_t>(random() % 100000);
    };
    auto insert = [&](int32_t a) {
      const TzkBytes key = KeyOf(1, a, 0, ++refNr);
      auto path = Tree(1).CreatePath();
      // Keys without NULL: an index with duplicates only among NULLs is unique here.
      const bool unique = c.Duplicates != zkDuplicatesAllowed;
      const bool taken = unique && std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first.first == a; });
      const bool inserted = Tree(1).InsertKey(Tx(), key.data(), path.get(), refNr);
      EXPECT_EQ(inserted, !taken) << a;
      if (!inserted) return;
      model[{a, refNr}] = key;
      EXPECT_EQ(path->RefNr(), refNr);
      EXPECT_EQ(std::memcmp(path->Key(), key.data(), key.size()), 0);
    };
    auto expectModel = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::vector<TzkIndexEntry> entries = CheckTree(1);
      ASSERT_EQ(entries.size(), model.size());
      std::set<int64_t> seen;
      for (const TzkIndexEntry& e : entries) seen.insert(e.RefNr);
      for (const auto& [ak, key] : model) EXPECT_TRUE(seen.count(ak.second)) << ak.first;
      int32_t root = 0, nodes = 0;
      uint32_t keys = 0;
      HeaderOf(1, root, nodes, keys);
      EXPECT_EQ(keys, model.size());
    };
    for (int32_t i = 0; i < 700; ++i) insert(nextA());
    // A key inserted once more is refused by a unique index (from the held
    // leaf or another one).
    // The greatest and the smallest key once more, right after the run: in
    // ascending (descending) order the held leaf's last (first) entry.
    insert(model.rbegin()->first.first);
    insert(model.begin()->first.first);
    for (int32_t i = 0; i < 5; ++i) insert(std::next(model.begin(), static_cast<long>(random() % model.size()))->first.first);
    expectModel("first run");
    // Removals between inserts.
    for (int32_t i = 0; i < 150; ++i) {
      auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
      ASSERT_TRUE(Tree(1).DeleteKey(Tx(), it->second.data(), nullptr, it->first.second));
      model.erase(it);
      insert(nextA());
    }
    expectModel("with removals");
    // A nested level's inserts are rolled back; the outer level goes on.
    const auto saved = model;
    const int32_t savedNext = next;
    Tx().StartLevel();
    for (int32_t i = 0; i < 400; ++i) insert(nextA());
    expectModel("nested");
    Tx().Rollback();
    model = saved;
    next = savedNext;
    expectModel("after the nested level's rollback");
    for (int32_t i = 0; i < 300; ++i) insert(nextA());
    expectModel("after the rollback");
    CommitAndRenew();
    for (int32_t i = 0; i < 300; ++i) insert(nextA());
    expectModel("next transaction");
    CommitAndRenew();
    expectModel("committed");
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, BstarTreeHeldInserts,
                         ::testing::Values(THeldInsertCase{zkDuplicatesNone, "ascending"},
                                           THeldInsertCase{zkDuplicatesAllowed, "ascending"},
                                           THeldInsertCase{zkDuplicatesNullOnly, "ascending"},
                                           THeldInsertCase{zkDuplicatesNullOnly, "descending"},
                                           THeldInsertCase{zkDuplicatesNone, "descending"},
                                           THeldInsertCase{zkDuplicatesAllowed, "clustered"},
                                           THeldInsertCase{zkDuplicatesNone, "random"},
                                           THeldInsertCase{zkDuplicatesAllowed, "random"}),
                         [](const ::testing::TestParamInfo<THeldInsertCase>& info) {
                           return std::string(info.param.Order) +
                                  (info.param.Duplicates == zkDuplicatesNone       ? "Unique"
                                   : info.param.Duplicates == zkDuplicatesNullOnly ? "NullDuplicates"
                                                                                   : "Duplicates");
                         });

// Inserts each in a level of its own (a statement's level inside a
// transaction) descend the tree every time. A key above the last entry of
// the leaf and of each internal node on the way is placed by one compare:
// the tree holds the keys in order across leaf and node splits, and a key
// equal to the last one is refused by a unique index and placed by RefNr
// (after or before the last entry) by one with duplicates, as a key below
// the last one is.
TEST_F(BstarTreeChanges, InsertsOfKeysAboveTheLastEntryInLevelsOfTheirOwnKeepTheTree) {
  AddCompIndex("U", zkDuplicatesNone, {fieldA_, fieldP_});
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  for (const uint8_t duplicates : {zkDuplicatesNone, zkDuplicatesAllowed}) {
    SCOPED_TRACE(duplicates == zkDuplicatesNone ? "unique" : "duplicates");
    const int32_t index = duplicates == zkDuplicatesNone ? 1 : 2;
    std::set<std::pair<int32_t, int64_t>> model;  // (A, RefNr), the index's order
    auto insert = [&](int32_t a, int64_t refNr, bool accepted) {
      const TzkBytes key = KeyOf(index, a, 0, refNr);
      Tx().StartLevel();
      EXPECT_EQ(Tree(index).InsertKey(Tx(), key.data(), nullptr, refNr), accepted) << a << " " << refNr;
      Tx().Commit();
      if (accepted) model.insert({a, refNr});
    };
    for (int32_t i = 1; i <= 80; ++i) insert(i * 2, i, true);
    const bool unique = duplicates == zkDuplicatesNone;
    insert(160, 1000, !unique);  // equal to the last key, a greater RefNr
    insert(160, 999, !unique);   // equal to the last key, a smaller RefNr
    insert(159, 1001, true);     // below the last key
    insert(2, 1002, !unique);    // equal to the first key
    insert(400, 1003, true);     // above every key
    for (int32_t i = 1; i <= 40; ++i) insert(400 + i, 1003 + i, true);
    const std::vector<TzkIndexEntry> entries = CheckTree(index);
    ASSERT_EQ(entries.size(), model.size());
    size_t i = 0;
    for (const auto& [a, refNr] : model) {
      EXPECT_EQ(entries[i].Key, KeyOf(index, a, 0, refNr)) << i;
      EXPECT_EQ(entries[i].RefNr, refNr) << i;
      ++i;
    }
    int32_t root = 0, nodes = 0;
    uint32_t keys = 0;
    HeaderOf(index, root, nodes, keys);
    EXPECT_EQ(keys, model.size());
  }
}

TEST_F(BstarTreeChanges, ANewLastEntryOfTheLastLeafLeavesTheSeparatorsAlone) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  // Internal nodes as they stand (from the links on; the change counter
  // is not part of it).
  auto internalNodes = [&] {
    std::vector<TzkBytes> internal;
    std::unique_ptr<TzkBaseFileHeaderAccess> header = MainAccess(File()).OpenHeader(&Tx(), false);
    for (int32_t n = 1; n < header->BlockCount(); ++n) {
      TzkBlockRelease release;
      const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(n), release, false, 0);
      if (std::memcmp(b, "ZKIH", 4) == 0 && b[zkNodeKind] == zkNodeInternal) internal.emplace_back(b + 24, b + 4092);
    }
    return internal;
  };
  // Ascending keys: after the first split the last leaf has room again.
  int32_t a = 0;
  for (; internalNodes().empty(); a += 2) {
    const TzkBytes key = KeyOf(1, a, 0, a + 1);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, a + 1));
  }
  const std::vector<TzkBytes> before = internalNodes();
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  const TzkBytes above = KeyOf(1, a + 1000, 0);
  ASSERT_TRUE(Tree(1).InsertKey(Tx(), above.data(), nullptr, 5000));
  int32_t nodesAfter = 0;
  HeaderOf(1, root, nodesAfter, keys);
  ASSERT_EQ(nodesAfter, nodes) << "no split";
  EXPECT_EQ(internalNodes(), before);
  CheckTree(1);
}

TEST_F(BstarTreeChanges, DropAllEmptiesTheIndexAndResetsItsKeyCount) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  std::mt19937 random(11);
  Fill(100, random);
  std::unique_ptr<TzkBaseFileHeaderAccess> header = MainAccess(File()).OpenHeader(&Tx(), false);
  const int32_t blocks = header->BlockCount();
  header.reset();
  Tree(1).DropAll(Tx());
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  EXPECT_EQ(root, -1);
  EXPECT_EQ(nodes, 0);
  EXPECT_EQ(keys, 0u);
  // The index rebuild inserts every key again: the count is right again.
  Fill(100, random);
  HeaderOf(1, root, nodes, keys);
  EXPECT_EQ(keys, 100u);
  CheckTree(1);
  // The freed blocks were reused.
  header = MainAccess(File()).OpenHeader(&Tx(), false);
  EXPECT_LE(header->BlockCount(), blocks + 2);
}

TEST_F(BstarTreeChanges, AUniqueIndexRemovesItsEntryWhateverRefNrIsGiven) {
  AddCompIndex("U", zkDuplicatesNone, {fieldA_, fieldP_});
  CreateEngine();
  const TzkBytes key = KeyOf(1, 5, 0);
  ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, 12));
  ASSERT_FALSE(Tree(1).InsertKey(Tx(), key.data(), nullptr, 13));
  EXPECT_TRUE(Tree(1).DeleteKey(Tx(), key.data(), nullptr, 777));
  EXPECT_TRUE(CheckTree(1).empty());
}

// A leaf a removal frees (merged into its left neighbour) goes back to the
// file's free blocks, and the next block the file hands out - to another
// index of the same file, say - is that one. The hold must not keep such a
// leaf, neither one it held before the removal nor the one the removal
// wrote: the next insert through the hold would write into the other
// index's node. Index 1 loses its greatest keys one by one (each from its
// last leaf, the last ones through a rebalancing) until a node is freed,
// index 2 then appends until a leaf of its own splits, and index 1 gets a
// key above every key: each index must hold exactly its own keys.
TEST_F(BstarTreeChanges, ALeafFreedByARemovalIsNotWrittenThroughTheHold) {
  AddCompIndex("One", zkDuplicatesNone, {fieldA_, fieldP_});
  AddCompIndex("Two", zkDuplicatesNone, {fieldA_, fieldP_});
  CreateEngine();
  std::set<int32_t> models[3];  // A values (= RefNrs) by index
  auto insert = [&](int32_t index, int32_t a) {
    const TzkBytes key = KeyOf(index, a, 0, a);
    ASSERT_TRUE(Tree(index).InsertKey(Tx(), key.data(), nullptr, a)) << index << " " << a;
    models[index].insert(a);
  };
  auto nodes = [&](int32_t index) {
    int32_t root = 0, count = 0;
    uint32_t keys = 0;
    HeaderOf(index, root, count, keys);
    return count;
  };
  auto expectModels = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int32_t index : {1, 2}) {
      std::set<int32_t> held;
      for (const TzkIndexEntry& e : CheckTree(index)) held.insert(static_cast<int32_t>(e.RefNr));
      EXPECT_EQ(held, models[index]) << "index " << index;
    }
  };
  for (int32_t a = 1; a <= 60; ++a) insert(1, a * 10);
  for (int32_t a = 1; a <= 12; ++a) insert(2, a);
  CommitAndRenew();
  // The level's first change goes without the hold; the insert after it
  // goes through it and holds the last leaf.
  const TzkBytes first = KeyOf(1, 10, 0, 10);
  ASSERT_TRUE(Tree(1).DeleteKey(Tx(), first.data(), nullptr, 10));
  models[1].erase(10);
  insert(1, 605);
  for (const int32_t before = nodes(1); nodes(1) == before;) {
    ASSERT_GT(models[1].size(), 2u);
    const int32_t a = *models[1].rbegin();
    const TzkBytes key = KeyOf(1, a, 0, a);
    ASSERT_TRUE(Tree(1).DeleteKey(Tx(), key.data(), nullptr, a));
    models[1].erase(a);
  }
  for (int32_t a = 13, before = nodes(2); nodes(2) == before; ++a) insert(2, a);
  insert(1, 100000);
  expectModels("in the transaction");
  CommitAndRenew();
  expectModels("committed");
}

TEST_F(BstarTreeChanges, ARemovingPathEndsOnTheCrackWithItsOldKey) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  for (int32_t a = 1; a <= 3; ++a) {
    const TzkBytes key = KeyOf(1, a, 0, a);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, a));
  }
  auto path = Tree(1).CreatePath();
  const TzkBytes middle = KeyOf(1, 2, 0);
  ASSERT_TRUE(Tree(1).FindKey(&Tx(), middle.data(), nullptr, zkFindFirstEqual, *path, 2, 0, 0));
  ASSERT_TRUE(Tree(1).DeleteKey(Tx(), middle.data(), path.get(), 2));
  EXPECT_EQ(path->Position(), zkPathCrackBefore);
  EXPECT_TRUE(path->IsDeleted());
  EXPECT_EQ(path->RefNr(), 2);
  EXPECT_EQ(path->GetRecordStatus(), zkErrKeyOrRecordDeleted);
  ASSERT_TRUE(Tree(1).NextKey(&Tx(), *path, nullptr));
  EXPECT_EQ(path->RefNr(), 3);
  // The last entry of the leaf: the crack after the new last entry.
  const TzkBytes lastKey = KeyOf(1, 3, 0);
  ASSERT_TRUE(Tree(1).DeleteKey(Tx(), lastKey.data(), path.get(), 3));
  EXPECT_EQ(path->Position(), zkPathCrackAfter);
  ASSERT_TRUE(Tree(1).PriorKey(&Tx(), *path, nullptr));
  EXPECT_EQ(path->RefNr(), 1);
  // The only entry: the index empties and the path goes to BOF.
  const TzkBytes firstKey = KeyOf(1, 1, 0);
  ASSERT_TRUE(Tree(1).DeleteKey(Tx(), firstKey.data(), path.get(), 1));
  EXPECT_TRUE(path->IsBOF());
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  EXPECT_EQ(root, -1);
  EXPECT_EQ(nodes, 0);
  EXPECT_EQ(keys, 0u);
}

TEST_F(BstarTreeChanges, APathWithoutKeyIsRebuiltFromItsRecord) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  for (int32_t a = 1; a <= 20; ++a) ASSERT_EQ(InsertRecord(a, Record(a)), 0u);
  auto path = Tree(1).CreatePath();
  // A bookmark-like position: only the RefNr is known.
  ASSERT_EQ(path->SetToRecord(nullptr, 7), 0u);
  EXPECT_FALSE(path->KeyValid());
  Tree(1).RefreshPath(&Tx(), *path);
  ASSERT_TRUE(path->IsOnRecord());
  EXPECT_TRUE(path->KeyValid());
  ASSERT_TRUE(Tree(1).NextKey(&Tx(), *path, nullptr));
  EXPECT_EQ(path->RefNr(), 8);
}

// ---- Damaged nodes ----------------------------------------------------------------------

struct TDamage {
  const char* Name;
  uint32_t Offset;        // in the node
  int Width;              // 1, 2 or 4
  int64_t Value;
  bool Leaf;              // which node is damaged: the first leaf or the root
  TzkErrorCode Code;
};

std::ostream& operator<<(std::ostream& os, const TDamage& d) { return os << d.Name; }

// A link value that stands for the damaged node's own block.
constexpr int64_t kOwnBlock = -1000;

class BstarTreeDamage : public IndexTest, public ::testing::WithParamInterface<TDamage> {
 protected:
  BstarTreeDamage() : IndexTest(kPadOdd) {}
};

TEST_P(BstarTreeDamage, IsReportedAsCorruptionNotFollowed) {
  const TDamage& d = GetParam();
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  for (int32_t a = 0; a < 60; ++a) {
    const TzkBytes key = KeyOf(1, a, 0, a + 1);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, a + 1));
  }
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  int32_t target = root;
  if (d.Leaf) {
    // The first leaf: follow child 0 down.
    for (;;) {
      TzkBlockRelease release;
      const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(target), release, false, 0);
      if (b[zkNodeKind] == zkNodeLeaf) break;
      target = zkLoadLEInt32(b + zkNodeContent);
    }
  }
  {
    TzkBlockRelease release;
    uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(target), release, true, 0);
    if (d.Width == 1) b[d.Offset] = static_cast<uint8_t>(d.Value);
    if (d.Width == 2) zkStoreLE16(b + d.Offset, static_cast<uint16_t>(d.Value));
    if (d.Width == 4) zkStoreLEInt32(b + d.Offset, static_cast<int32_t>(d.Value == kOwnBlock ? target : d.Value));
  }
  // A full walk from the first entry to the last, and a search.
  TzkErrorCode code = zkErrorCodeOf([&] {
    auto path = Tree(1).CreatePath();
    while (Tree(1).NextKey(&Tx(), *path, nullptr)) {
    }
    const TzkBytes key = KeyOf(1, 0, 0);
    Tree(1).FindKey(&Tx(), key.data(), nullptr, zkFindFirstEqual, *path, 0, 0, 0);
  });
  EXPECT_EQ(code, d.Code);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BstarTreeDamage,
    ::testing::Values(TDamage{"Signature", 0, 1, 'X', true, zkErrNotAnIndexBlock},
                      TDamage{"OwnNumber", 4, 4, 1, true, zkErrFileCorrupt},
                      TDamage{"Kind", zkNodeKind, 1, 7, true, zkErrFileCorrupt},
                      TDamage{"LeafWhereInternal", zkNodeKind, 1, zkNodeLeaf, false, zkErrFileCorrupt},
                      TDamage{"WindowPastTheEnd", zkNodeStart, 2, 4, true, zkErrFileCorrupt},
                      TDamage{"EmptyLeaf", zkNodeCount, 2, 0, true, zkErrFileCorrupt},
                      TDamage{"LeafLinkToItself", zkNodeNext, 4, kOwnBlock, true, zkErrFileCorrupt},
                      TDamage{"LinkOutsideTheFile", zkNodeNext, 4, 100000, true, zkErrInvalidBlockNumber},
                      TDamage{"ChildIsBlockZero", zkNodeContent, 4, 0, false, zkErrInvalidBlockNumber},
                      TDamage{"TooManySeparators", zkNodeCount, 2, 200, false, zkErrFileCorrupt}),
    [](const ::testing::TestParamInfo<TDamage>& info) { return std::string(info.param.Name); });

// Links that agree with each other but close a circle: the walk is
// bounded by the node count.
TEST_F(BstarTreeChanges, ALeafChainThatLoopsIsReported) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  for (int32_t a = 0; a < 60; ++a) {
    const TzkBytes key = KeyOf(1, a, 0, a + 1);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, a + 1));
  }
  std::vector<int32_t> leaves;
  std::unique_ptr<TzkBaseFileHeaderAccess> header = MainAccess(File()).OpenHeader(&Tx(), false);
  for (int32_t n = 1; n < header->BlockCount(); ++n) {
    TzkBlockRelease release;
    const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(n), release, false, 0);
    if (std::memcmp(b, "ZKIH", 4) == 0 && b[zkNodeKind] == zkNodeLeaf) leaves.push_back(n);
  }
  int32_t first = -1, last = -1;
  for (int32_t n : leaves) {
    TzkBlockRelease release;
    const uint8_t* b = MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(n), release, false, 0);
    if (zkLoadLEInt32(b + zkNodePrev) == -1) first = n;
    if (zkLoadLEInt32(b + zkNodeNext) == -1) last = n;
  }
  ASSERT_NE(first, last);
  {
    TzkBlockRelease r1, r2;
    zkStoreLEInt32(MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(last), r1, true, 0) + zkNodeNext, first);
    zkStoreLEInt32(MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(first), r2, true, 0) + zkNodePrev, last);
  }
  header.reset();
  const TzkErrorCode code = zkErrorCodeOf([&] {
    auto path = Tree(1).CreatePath();
    // A filter that refuses everything walks the whole chain in one step.
    TzkPredicateFilter none([](const void*) { return false; });
    Tree(1).NextKey(&Tx(), *path, &none);
  });
  EXPECT_EQ(code, zkErrFileCorrupt);
}

// ---- ReadKeyRefNrs --------------------------------------------------------------------------

struct TKeyRefNrsCase {
  std::optional<int32_t> A;  // the key read
  int64_t From;
  size_t Limit;
};

// Big keys (5 entries per leaf) so that one key's entries span several leaves.
class BstarTreeKeyRefNrs : public IndexTest {
 protected:
  static constexpr size_t kLeafEntries = 5;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();

  BstarTreeKeyRefNrs() : IndexTest(kPadOdd) {}

  // Against a plain walk of the whole tree: one read answers a prefix of the
  // key's entries from `From` on (at least `Limit` of them, at most the rest
  // of the leaf beyond), appended; reading on after the last RefNr answered
  // yields the rest of them.
  void CheckRead(const TKeyRefNrsCase& c) {
    SCOPED_TRACE(testing::Message() << "A " << (c.A ? std::to_string(*c.A) : "NULL") << " from " << c.From
                                    << " limit " << c.Limit);
    TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
    const TzkBytes key = KeyOf(1, c.A, 0);
    std::vector<int64_t> expected;
    for (const TzkIndexEntry& e : CheckTree(1))
      if (tree.KeyEngine().CompareKeys(key.data(), e.Key.data(), 0, 0) == 0 && e.RefNr >= c.From)
        expected.push_back(e.RefNr);

    std::vector<int64_t> got{-1};  // appended to, not replaced
    const bool more = tree.ReadKeyRefNrs(&Tx(), key.data(), c.From, c.Limit, got);
    ASSERT_EQ(got.front(), -1);
    got.erase(got.begin());
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    if (more) {
      EXPECT_GE(got.size(), c.Limit);
      if (c.Limit != kAll) {
        EXPECT_LT(got.size(), c.Limit + kLeafEntries);
      }
    } else {
      EXPECT_EQ(got.size(), expected.size());
    }
    if (c.Limit == 0) return;
    for (bool on = more; on;) {
      const size_t before = got.size();
      on = tree.ReadKeyRefNrs(&Tx(), key.data(), got.back() + 1, c.Limit, got);
      ASSERT_TRUE(on ? got.size() - before >= c.Limit : got.size() <= expected.size());
    }
    EXPECT_EQ(got, expected);
  }
};

TEST_F(BstarTreeKeyRefNrs, DuplicatesAreReadInRefNrOrderFromAnyStartAndInPieces) {
  AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
  CreateEngine();
  // Key 2 holds the even RefNrs 2..60 (30 entries, 6 leaves and more),
  // inserted out of order among its neighbours 1 and 3 and NULL keys.
  std::vector<std::pair<std::optional<int32_t>, int64_t>> inserts;
  for (int64_t r = 2; r <= 60; r += 2) inserts.emplace_back(2, r);
  for (int64_t r = 1; r <= 9; r += 2) inserts.emplace_back(1, r);
  for (int64_t r = 3; r <= 15; r += 4) inserts.emplace_back(3, r);
  for (int64_t r = 100; r <= 104; ++r) inserts.emplace_back(std::nullopt, r);
  std::shuffle(inserts.begin(), inserts.end(), std::mt19937(7));
  for (const auto& [a, r] : inserts) {
    const TzkBytes key = KeyOf(1, a, 0, r);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, r));
  }
  const TKeyRefNrsCase cases[] = {
      {2, 0, kAll},   {2, 0, 1},   {2, 0, 5},   {2, 0, 30},  {2, 0, 0},     // from before the key
      {2, 2, 3},      {2, 31, 4},  {2, 32, 7},  {2, 60, 2},                // inside, also between RefNrs
      {2, 61, kAll},  {2, 1000, 1},                                         // after the key's last
      {1, 0, 2},      {3, 4, kAll}, {std::nullopt, 101, 2},                 // neighbours, NULL
      {0, 0, kAll},   {4, 0, 3},   {std::nullopt, 105, 1},                 // missing keys / past the end
  };
  for (const TKeyRefNrsCase& c : cases) CheckRead(c);
}

// A unique index orders equal keys without RefNr: the descent ignores the
// starting RefNr and the one entry is answered only from its RefNr on, also
// when it is the first or last entry of a leaf.
TEST_F(BstarTreeKeyRefNrs, AUniqueIndexAnswersItsOneEntryFromItsRefNrOn) {
  AddCompIndex("U", zkDuplicatesNone, {fieldA_, fieldP_});
  CreateEngine();
  std::vector<int32_t> as(40);
  for (int32_t a = 0; a < 40; ++a) as[static_cast<size_t>(a)] = a * 2;
  std::shuffle(as.begin(), as.end(), std::mt19937(11));
  for (int32_t a : as) {
    const TzkBytes key = KeyOf(1, a, 0, 1000 - a);
    ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, 1000 - a));
  }
  for (int32_t a = -1; a <= 80; ++a) {  // odd keys and both ends are missing
    const int64_t r = 1000 - a;
    for (int64_t from : {int64_t{0}, r - 1, r, r + 1})
      for (size_t limit : {size_t{1}, kAll}) CheckRead({a, from, limit});
  }
}

}  // namespace

namespace {

// ---- Deletes in runs ------------------------------------------------------------------------------

struct TRunCase {
  const char* Name;
  bool Duplicates;
  int32_t Pad;    // key size: 790 gives 4 entries a leaf, 16 about 120
  int32_t Every;  // every n-th entry of the sorted index goes ...
  int32_t From;   // ... from this position, up to `Count` of them
  int32_t Count;
};

std::ostream& operator<<(std::ostream& os, const TRunCase& c) { return os << c.Name; }

class VectorSource : public TzkSortedEntrySource {
 public:
  explicit VectorSource(const std::vector<TzkIndexEntry>& entries) : entries_(entries) {}
  bool Next(const uint8_t*& key, int64_t& refNr) override {
    if (next_ == entries_.size()) return false;
    key = entries_[next_].Key.data();
    refNr = entries_[next_++].RefNr;
    return true;
  }
  void Missing(const uint8_t* key, int64_t refNr) override {
    Missed.push_back(TzkIndexEntry{TzkBytes(key, key + entries_[next_ - 1].Key.size()), refNr});
  }
  std::vector<TzkIndexEntry> Missed;

 private:
  const std::vector<TzkIndexEntry>& entries_;
  size_t next_ = 0;
};

// Compares two trees node for node: windows, entries, separators (bytes
// outside a leaf's window are not compared: they carry no meaning).
class BstarTreeCompare : public IndexTest {
 protected:
  explicit BstarTreeCompare(int32_t pad) : IndexTest(pad) {}

  const uint8_t* Node(int32_t block, TzkBlockRelease& release) {
    return MainAccess(File()).GetBlock(&Tx(), static_cast<uint32_t>(block), release, false, 0);
  }
  void ExpectSameSubtree(int32_t one, int32_t two, int32_t depth) {
    ASSERT_LT(depth, 20);
    TzkBlockRelease r1, r2;
    const uint8_t* a = Node(one, r1);
    const uint8_t* b = Node(two, r2);
    ASSERT_EQ(a[zkNodeKind], b[zkNodeKind]) << "blocks " << one << ", " << two;
    const int32_t count = zkLoadLE16(a + zkNodeCount);
    ASSERT_EQ(count, zkLoadLE16(b + zkNodeCount)) << "blocks " << one << ", " << two;
    TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
    if (a[zkNodeKind] == zkNodeLeaf) {
      const int32_t start = zkLoadLE16(a + zkNodeStart);
      ASSERT_EQ(start, zkLoadLE16(b + zkNodeStart)) << "blocks " << one << ", " << two;
      const size_t offset = zkNodeContent + static_cast<size_t>(start * tree.LeafEntrySize());
      EXPECT_EQ(0, std::memcmp(a + offset, b + offset, static_cast<size_t>(count * tree.LeafEntrySize())))
          << "blocks " << one << ", " << two;
      return;
    }
    const size_t entry = static_cast<size_t>(tree.InternalEntrySize());
    const size_t separator = entry - 4;
    for (int32_t i = 0; i < count; ++i) {
      const size_t at = zkNodeContent + 4 + static_cast<size_t>(i) * entry;
      EXPECT_EQ(0, std::memcmp(a + at, b + at, separator)) << "separator " << i << " of blocks " << one << ", " << two;
    }
    for (int32_t i = 0; i <= count; ++i) {
      const size_t child = i == 0 ? zkNodeContent : zkNodeContent + 4 + (i - 1) * entry + separator;
      ExpectSameSubtree(zkLoadLEInt32(a + child), zkLoadLEInt32(b + child), depth + 1);
    }
  }
  // Indexes `one` and `two`: same header counts and the same nodes.
  void ExpectSameTrees(int32_t one, int32_t two) {
    int32_t root1 = 0, root2 = 0, nodes1 = 0, nodes2 = 0;
    uint32_t keys1 = 0, keys2 = 0;
    HeaderOf(one, root1, nodes1, keys1);
    HeaderOf(two, root2, nodes2, keys2);
    EXPECT_EQ(nodes1, nodes2);
    EXPECT_EQ(keys1, keys2);
    ASSERT_EQ(root1 == -1, root2 == -1);
    if (root1 != -1) ExpectSameSubtree(root1, root2, 0);
  }
};

// Two indexes over the same fields get the same inserts; index 1 then loses
// entries key by key (DeleteKey, ascending), index 2 the same entries in
// one DeleteSorted. Both trees must come out node for node alike.
class BstarTreeRuns : public BstarTreeCompare, public ::testing::WithParamInterface<TRunCase> {
 protected:
  BstarTreeRuns() : BstarTreeCompare(GetParam().Pad) {}
};

TEST_P(BstarTreeRuns, ADeleteRunLeavesTheTreeOfKeyByKeyDeletes) {
  const TRunCase& c = GetParam();
  const uint8_t duplicates = c.Duplicates ? zkDuplicatesAllowed : zkDuplicatesNone;
  AddCompIndex("One", duplicates, {fieldA_, fieldP_});
  AddCompIndex("Two", duplicates, {fieldA_, fieldP_});
  CreateEngine();
  std::mt19937 random(11);
  const int32_t entries = c.Pad > 100 ? 400 : 6000;
  for (int32_t i = 1; i <= entries; ++i) {
    // Duplicates: few distinct values; unique: distinct ones, random order.
    const int32_t a = c.Duplicates ? static_cast<int32_t>(random() % 97) : (i * 7919) % 100003;
    for (int32_t index : {1, 2}) {
      const TzkBytes key = KeyOf(index, a, 0, i);
      ASSERT_TRUE(Tree(index).InsertKey(Tx(), key.data(), nullptr, i));
    }
  }
  CommitAndRenew();
  const std::vector<TzkIndexEntry> all = CheckTree(1);
  ASSERT_EQ(all.size(), static_cast<size_t>(entries));
  std::vector<TzkIndexEntry> gone;
  for (int32_t i = c.From; i < entries && static_cast<int32_t>(gone.size()) < c.Count; i += c.Every)
    gone.push_back(all[static_cast<size_t>(i)]);
  // Entries the index does not hold (a known key with another RefNr) are
  // passed over and told to the source: one among the runs, one past the
  // last entry (after the tree went empty when all go).
  std::vector<TzkIndexEntry> asked = gone;
  std::vector<TzkIndexEntry> absent;
  if (c.Duplicates) {
    absent.push_back(TzkIndexEntry{asked[asked.size() / 2].Key, entries + 1});
    asked.insert(asked.begin() + static_cast<ptrdiff_t>(asked.size() / 2), absent.back());
  }
  absent.push_back(TzkIndexEntry{all.back().Key, entries + 2});
  asked.push_back(absent.back());
  for (const TzkIndexEntry& e : gone) ASSERT_TRUE(Tree(1).DeleteKey(Tx(), e.Key.data(), nullptr, e.RefNr));
  VectorSource source(asked);
  EXPECT_EQ(Tree(2).DeleteSorted(Tx(), source), gone.size());
  ASSERT_EQ(source.Missed.size(), absent.size());
  for (size_t i = 0; i < absent.size(); ++i) {
    EXPECT_EQ(source.Missed[i].Key, absent[i].Key);
    EXPECT_EQ(source.Missed[i].RefNr, absent[i].RefNr);
  }
  const std::vector<TzkIndexEntry> left = CheckTree(2);
  ASSERT_EQ(CheckTree(1).size(), left.size());
  EXPECT_EQ(left.size(), all.size() - gone.size());
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(2, root, nodes, keys);
  EXPECT_EQ(keys, left.size());
  ExpectSameTrees(1, 2);
  // The runs commit like any change.
  CommitAndRenew();
  EXPECT_EQ(CheckTree(2).size(), left.size());
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, BstarTreeRuns,
    ::testing::Values(TRunCase{"TenthOfSmallLeaves", true, kPadOdd, 10, 3, 1000},
                      TRunCase{"EveryOtherOfSmallLeaves", true, kPadOdd, 2, 0, 1000},
                      TRunCase{"AllOfSmallLeaves", false, kPadOdd, 1, 0, 1000},
                      TRunCase{"TenthOfLargeLeaves", true, 16, 10, 5, 100000},
                      TRunCase{"ThirdOfLargeLeavesUnique", false, 16, 3, 1, 100000},
                      TRunCase{"ARangeOfLargeLeaves", false, 16, 1, 1234, 2500},
                      TRunCase{"AllOfLargeLeaves", true, 16, 1, 0, 100000}),
    [](const ::testing::TestParamInfo<TRunCase>& info) { return std::string(info.param.Name); });

// The removals of one level go through the hold: one in a run (the next
// entry in the leaf the previous removal left) is made in place when the
// leaf needs nothing else, the others descend. In place or by a descent, a
// removal must leave the same tree: index 1 loses entries in one level,
// index 2 the same entries each in a level of its own (each a descent), and
// both trees must come out node for node alike, separators included (a
// leaf's last entry is named by a separator above: its removal renames it).
struct THeldRemovalCase {
  const char* Name;
  bool Duplicates;
  int32_t Pad;       // 790: 5 entries a leaf, 16: about 120
  bool Descending;   // the run's order
  int32_t Every;     // every n-th entry of the sorted index goes
};

std::ostream& operator<<(std::ostream& os, const THeldRemovalCase& c) { return os << c.Name; }

class BstarTreeHeldRemovals : public BstarTreeCompare, public ::testing::WithParamInterface<THeldRemovalCase> {
 protected:
  BstarTreeHeldRemovals() : BstarTreeCompare(GetParam().Pad) {}
};

TEST_P(BstarTreeHeldRemovals, LeaveTheTreeOfRemovalsThatDescend) {
  const THeldRemovalCase& c = GetParam();
  const uint8_t duplicates = c.Duplicates ? zkDuplicatesAllowed : zkDuplicatesNone;
  AddCompIndex("One", duplicates, {fieldA_, fieldP_});
  AddCompIndex("Two", duplicates, {fieldA_, fieldP_});
  CreateEngine();
  const int32_t entries = c.Pad > 100 ? 300 : 3000;
  for (int32_t i = 1; i <= entries; ++i) {
    const int32_t a = c.Duplicates ? i % 37 : (i * 7919) % 100003;
    for (int32_t index : {1, 2}) {
      const TzkBytes key = KeyOf(index, a, 0, i);
      ASSERT_TRUE(Tree(index).InsertKey(Tx(), key.data(), nullptr, i));
    }
  }
  CommitAndRenew();
  const std::vector<TzkIndexEntry> all = CheckTree(1);
  ASSERT_EQ(all.size(), static_cast<size_t>(entries));
  // A stretch in the middle of the index (its leaves have neighbours on
  // both sides), in the run's order.
  std::vector<TzkIndexEntry> gone;
  for (int32_t i = entries / 5; i < entries - entries / 5; i += c.Every) gone.push_back(all[static_cast<size_t>(i)]);
  if (c.Descending) std::reverse(gone.begin(), gone.end());
  for (const TzkIndexEntry& e : gone) ASSERT_TRUE(Tree(1).DeleteKey(Tx(), e.Key.data(), nullptr, e.RefNr));
  for (const TzkIndexEntry& e : gone) {
    Tx().StartLevel();
    ASSERT_TRUE(Tree(2).DeleteKey(Tx(), e.Key.data(), nullptr, e.RefNr));
    Tx().Commit();
  }
  EXPECT_EQ(CheckTree(1).size(), all.size() - gone.size());
  EXPECT_EQ(CheckTree(2).size(), all.size() - gone.size());
  ExpectSameTrees(1, 2);
}

INSTANTIATE_TEST_SUITE_P(Runs, BstarTreeHeldRemovals,
                         ::testing::Values(THeldRemovalCase{"DescendingInSmallLeaves", false, kPadOdd, true, 1},
                                           THeldRemovalCase{"DescendingInLargeLeaves", true, 16, true, 1},
                                           THeldRemovalCase{"EveryOtherDescending", false, 16, true, 2},
                                           THeldRemovalCase{"AscendingInSmallLeaves", true, kPadOdd, false, 1},
                                           THeldRemovalCase{"EveryThirdAscending", false, 16, false, 3}),
                         [](const ::testing::TestParamInfo<THeldRemovalCase>& info) {
                           return std::string(info.param.Name);
                         });

// Records leaving together (TzkSortedKeyDeletes, in lots): index 1 is the
// walked one (its keys go at once through its path, the records given in
// its order), index 2 has the same fields and gets the gathered keys in
// lots, so both must come out node for node alike; index 3 (unique, another
// order) loses its keys in lots too. A key an index does not hold fails
// the flush with 9729 while the other gathered keys still go.
class SortedKeyDeletesTest : public BstarTreeCompare {
 protected:
  SortedKeyDeletesTest() : BstarTreeCompare(16) {}
};

TEST_F(SortedKeyDeletesTest, GatheredKeysLeaveTheTreesOfKeyByKeyDeletes) {
  AddCompIndex("One", zkDuplicatesAllowed, {fieldA_, fieldP_});
  AddCompIndex("Two", zkDuplicatesAllowed, {fieldA_, fieldP_});
  AddCompIndex("Three", zkDuplicatesNone, {fieldB_});
  CreateEngine();
  std::mt19937 random(5);
  const int32_t entries = 6000;
  std::vector<TzkBytes> records(static_cast<size_t>(entries) + 1);
  for (int32_t i = 1; i <= entries; ++i) {
    records[static_cast<size_t>(i)] = Record(static_cast<int32_t>(random() % 211), (i * 7919) % 100003);
    ASSERT_EQ(InsertRecord(i, records[static_cast<size_t>(i)]), 0u);
  }
  CommitAndRenew();
  const std::vector<TzkIndexEntry> one = CheckTree(1);
  std::set<int64_t> leaving;
  std::vector<int64_t> order;
  for (size_t i = 5; i < one.size(); i += 3) {
    order.push_back(one[i].RefNr);
    leaving.insert(one[i].RefNr);
  }
  // The record whose key index 3 lost beforehand: the flush of its lot
  // reports it.
  const int64_t absent = order[order.size() / 2];
  const TzkBytes absentKey = KeyOf(3, records[static_cast<size_t>(absent)], absent);
  ASSERT_TRUE(Tree(3).DeleteKey(Tx(), absentKey.data(), nullptr, absent));
  TzkSortedKeyDeletes deletes(Engine(), 4096);
  std::unique_ptr<TzkBaseIndexPath> path = Tree(1).CreatePath();
  int32_t lots = 0;
  std::vector<TzkErrorCode> failures;
  for (int64_t refNr : order) {
    ASSERT_EQ(deletes.Add(Tx(), records[static_cast<size_t>(refNr)].data(), path.get(), refNr), 0u);
    if (deletes.Full()) {
      ++lots;
      if (const TzkErrorCode code = deletes.Flush(Tx())) failures.push_back(code);
    }
  }
  if (const TzkErrorCode code = deletes.Flush(Tx())) failures.push_back(code);
  EXPECT_GT(lots, 3);
  EXPECT_EQ(failures, std::vector<TzkErrorCode>{zkErrKeyViolation});
  ExpectSameTrees(1, 2);
  const std::vector<TzkIndexEntry> left = CheckTree(2);
  EXPECT_EQ(left.size(), one.size() - order.size());
  for (int32_t index : {0, 2, 3}) {
    const std::vector<TzkIndexEntry> entries3 = CheckTree(index);
    EXPECT_EQ(entries3.size(), one.size() - order.size()) << "index " << index;
    for (const TzkIndexEntry& e : entries3) ASSERT_EQ(leaving.count(e.RefNr), 0u) << "index " << index;
  }
}

}  // namespace
