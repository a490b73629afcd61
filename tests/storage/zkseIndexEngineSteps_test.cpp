// Steps of the B*-tree (NextKey, PriorKey) that keep their leaf pinned from
// one step to the next: checked against the per-key walk, which refreshes
// and fetches the path's leaf at every step (a fresh clone of the path
// holds no leaf), while other transactions commit inserts, deletes and
// splits between the steps, while the walking transaction changes the
// tree itself, and while a small cache evicts around the walk. Exact
// lookups that keep their root pinned in the path (the held root) against
// fresh paths the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "zkseIndexTestSupport.h"

namespace {

struct TStepped {
  TzkBytes Key;
  int64_t RefNr = 0;
  bool operator==(const TStepped& other) const { return Key == other.Key && RefNr == other.RefNr; }
};

class IndexSteps : public IndexTest {
 protected:
  explicit IndexSteps(int32_t pad = 790) : IndexTest(pad) {}

  void Build(int32_t count, uint32_t seed) {
    AddCompIndex("D", zkDuplicatesAllowed, {fieldA_, fieldP_});
    CreateEngine();
    random_.seed(seed);
    Insert(count);
    CommitAndRenew();
  }
  void Insert(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t a = static_cast<int32_t>(random_() % 5000);
      const TzkBytes key = KeyOf(1, a, 0, ++refNr_);
      ASSERT_TRUE(Tree(1).InsertKey(Tx(), key.data(), nullptr, refNr_));
      keys_[refNr_] = key;
    }
  }
  void Delete(int32_t count) {
    for (int32_t i = 0; i < count && !keys_.empty(); ++i) {
      auto it = keys_.begin();
      std::advance(it, static_cast<long>(random_() % keys_.size()));
      ASSERT_TRUE(Tree(1).DeleteKey(Tx(), it->second.data(), nullptr, it->first));
      keys_.erase(it);
    }
  }
  TStepped At(const TzkBaseIndexPath& path) {
    const int32_t length = Tree(1).KeyEngine().GetKeyLength();
    const auto* key = static_cast<const uint8_t*>(path.Key());
    return {TzkBytes(key, key + length), path.RefNr()};
  }
  // One step of each walk: the held path goes on; the per-key walk steps
  // a clone of where it stood (no held leaf: refresh and fetch).
  bool StepBoth(TzkBaseTransaction* transaction, std::unique_ptr<TzkBaseIndexPath>& held,
                std::unique_ptr<TzkBaseIndexPath>& perKey, bool backward) {
    TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
    const bool movedHeld = backward ? tree.PriorKey(transaction, *held, nullptr) : tree.NextKey(transaction, *held, nullptr);
    std::unique_ptr<TzkBaseIndexPath> fresh = perKey->Clone();
    const bool movedPerKey =
        backward ? tree.PriorKey(transaction, *fresh, nullptr) : tree.NextKey(transaction, *fresh, nullptr);
    perKey = std::move(fresh);
    EXPECT_EQ(movedHeld, movedPerKey);
    EXPECT_EQ(held->Position(), perKey->Position());
    if (movedHeld && movedPerKey) {
      EXPECT_TRUE(At(*held) == At(*perKey));
      EXPECT_EQ(held->IsDeleted(), perKey->IsDeleted());
    }
    return movedHeld && movedPerKey;
  }
  // Whether `b` comes after `a` in the walk's direction (key, then RefNr).
  bool InOrder(const TStepped& a, const TStepped& b, bool backward) {
    int c = Tree(1).KeyEngine().CompareKeys(a.Key.data(), b.Key.data(), 0, 0);
    if (c == 0) c = a.RefNr < b.RefNr ? -1 : (a.RefNr > b.RefNr ? 1 : 0);
    return backward ? c > 0 : c < 0;
  }
  std::vector<TStepped> Entries() {
    std::vector<TStepped> out;
    for (const TzkIndexEntry& e : CheckTree(1)) out.push_back({e.Key, e.RefNr});
    return out;
  }

  std::mt19937 random_;
  int64_t refNr_ = 0;
  std::map<int64_t, TzkBytes> keys_;
};

struct TStepCase {
  const char* Name;
  bool Backward;
  bool Snapshot;  // the reader is a snapshot transaction (else it reads the committed state)
};

class IndexStepsUnderCommits : public IndexSteps, public ::testing::WithParamInterface<TStepCase> {};

// Another transaction inserts and deletes (leaves split and merge) and
// commits between the reader's steps. A snapshot reader sees exactly the
// entries of its start; a reader of the committed state sees entries in
// order, each one present when it was stepped on; both walks agree.
TEST_P(IndexStepsUnderCommits, TheHeldLeafWalkMeetsThePerKeyWalk) {
  const TStepCase& c = GetParam();
  Build(300, 11);
  const std::vector<TStepped> start = Entries();
  std::unique_ptr<TzkTestTransaction> snapshot;
  if (c.Snapshot) snapshot = std::make_unique<TzkTestTransaction>(manager_, true);
  TzkBaseTransaction* reader = snapshot.get();
  std::unique_ptr<TzkBaseIndexPath> held = Tree(1).CreatePath();
  std::unique_ptr<TzkBaseIndexPath> perKey = Tree(1).CreatePath();
  std::vector<TStepped> seen;
  int32_t steps = 0;
  while (StepBoth(reader, held, perKey, c.Backward)) {
    const TStepped now = At(*held);
    EXPECT_TRUE(seen.empty() || InOrder(seen.back(), now, c.Backward)) << "step " << steps;
    if (!c.Snapshot) {
      // Present in the committed tree right now.
      bool present = false;
      for (const auto& [refNr, key] : keys_)
        if (refNr == now.RefNr && key == now.Key) present = true;
      EXPECT_TRUE(present) << "step " << steps;
    }
    seen.push_back(now);
    if (++steps % 5 == 0) {
      Insert(12);
      Delete(6);
      CommitAndRenew();
    }
    if (HasFailure()) break;
  }
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(steps, 50);
  if (c.Snapshot) {
    std::vector<TStepped> expected = start;
    if (c.Backward) std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(seen == expected);
  }
  CheckTree(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexStepsUnderCommits,
                         ::testing::Values(TStepCase{"ForwardCommitted", false, false},
                                           TStepCase{"BackwardCommitted", true, false},
                                           TStepCase{"ForwardSnapshot", false, true},
                                           TStepCase{"BackwardSnapshot", true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The walking transaction changes the tree between its own steps (its
// copies replace the committed leaves it held), on nested levels that it
// commits and rolls back.
TEST_F(IndexSteps, TheWalkingTransactionsOwnChangesAreSeenAsByThePerKeyWalk) {
  Build(300, 23);
  for (const bool backward : {false, true}) {
    std::unique_ptr<TzkBaseIndexPath> held = Tree(1).CreatePath();
    std::unique_ptr<TzkBaseIndexPath> perKey = Tree(1).CreatePath();
    std::vector<TStepped> seen;
    int32_t steps = 0;
    while (StepBoth(&Tx(), held, perKey, backward)) {
      const TStepped now = At(*held);
      EXPECT_TRUE(seen.empty() || InOrder(seen.back(), now, backward)) << "step " << steps;
      seen.push_back(now);
      switch (++steps % 12) {
        case 3:
          Insert(10);
          break;
        case 6:
          Tx().StartLevel();
          Delete(8);
          break;
        case 8:
          Tx().Commit();  // the nested level
          break;
        case 10: {
          Tx().StartLevel();
          const std::map<int64_t, TzkBytes> kept = keys_;
          Insert(15);
          Delete(5);
          Tx().Rollback();
          keys_ = kept;
          break;
        }
        default:
          break;
      }
      if (HasFailure()) break;
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(steps, 50);
    while (Tx().CurrentLevel()->LevelNumber() > 0) Tx().Commit();
    CommitAndRenew();
  }
  EXPECT_EQ(Entries().size(), keys_.size());
}

// Lookups of transactions that begin one after another take the root a
// lookup before them read from the committed header, as long as nothing of
// the file changed: every transaction below must see its own view of the
// tree while another commits root splits, a nested level that split the
// root is rolled back, and a snapshot from before a commit looks up after
// newer transactions. Each lookup answers as the sorted set of that view.
TEST_F(IndexSteps, LookupsOfNewTransactionsSeeTheirOwnRootAcrossCommitsRollbacksAndSnapshots) {
  Build(300, 31);
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  auto found = [&](TzkBaseTransaction* t, const TzkBytes& key, int64_t refNr) {
    std::unique_ptr<TzkBaseIndexPath> path = tree.CreatePath();
    return tree.FindKey(t, key.data(), nullptr, zkFindFirstEqual, *path, refNr, 0, 0);
  };
  // Looks up every key of `present` (found) and of `absent` (not found)
  // through `t`, or through a new transaction of each kind per key.
  auto check = [&](TzkBaseTransaction* t, const std::map<int64_t, TzkBytes>& present,
                   const std::map<int64_t, TzkBytes>& absent, const char* what) {
    SCOPED_TRACE(what);
    // Every seventh key: a few hundred lookups, across all the leaves.
    for (const bool snapshot : {false, true}) {
      size_t i = 0;
      for (const auto& [refNr, key] : present) {
        if (i++ % 7 != 0) continue;
        TzkTestTransaction fresh(manager_, snapshot);
        EXPECT_TRUE(found(t ? t : &fresh, key, refNr)) << "ref " << refNr;
        if (HasFailure()) return;
      }
      for (const auto& [refNr, key] : absent) {
        if (i++ % 7 != 0) continue;
        TzkTestTransaction fresh(manager_, snapshot);
        EXPECT_FALSE(found(t ? t : &fresh, key, refNr)) << "ref " << refNr;
        if (HasFailure()) return;
      }
    }
  };
  const std::map<int64_t, TzkBytes> first = keys_;
  check(nullptr, first, {}, "before");
  // A snapshot that has read the file, then a commit that splits the root.
  auto old = std::make_unique<TzkTestTransaction>(manager_, true);
  ASSERT_TRUE(found(old.get(), first.begin()->second, first.begin()->first));
  const auto rootBefore = RootOf(1);
  Insert(1500);
  CommitAndRenew();
  ASSERT_NE(RootOf(1), rootBefore);
  std::map<int64_t, TzkBytes> added;
  for (const auto& [refNr, key] : keys_)
    if (!first.count(refNr)) added[refNr] = key;
  check(nullptr, keys_, {}, "after the split");
  check(old.get(), first, added, "the older snapshot");
  old.reset();
  // A nested level of the writer splits the root again; readers meanwhile
  // see the committed tree; after its rollback everyone sees that tree.
  const std::map<int64_t, TzkBytes> committed = keys_;
  const auto rootCommitted = RootOf(1);
  Tx().StartLevel();
  Insert(3000);
  ASSERT_NE(RootOf(1), rootCommitted);
  std::map<int64_t, TzkBytes> rolledBack;
  for (const auto& [refNr, key] : keys_)
    if (!committed.count(refNr)) rolledBack[refNr] = key;
  // (The readers first: the writer's lookups come after theirs, under a
  // view its own copies have not moved since.)
  check(nullptr, committed, rolledBack, "readers beside the nested level");
  check(&Tx(), keys_, {}, "the writer's nested level");
  Tx().Rollback();
  keys_ = committed;
  EXPECT_EQ(RootOf(1), rootCommitted);
  check(&Tx(), committed, rolledBack, "the writer after its rollback");
  check(nullptr, committed, rolledBack, "readers after the rollback");
  CommitAndRenew();
  check(nullptr, committed, rolledBack, "readers after the writer's commit");
}

// A snapshot's lookups after its first take the root that first lookup read
// (a statement's nested loop searches one index per outer row), and only
// while the file's view stands: after a commit splits the root, and after a
// newer transaction's lookup keeps the new root, the snapshot still sees
// its own tree. A snapshot older than the one that read the root takes
// nothing from it, nor does that one take the older one's.
TEST_F(IndexSteps, ASnapshotTakesTheRootItsOwnLookupReadWhileTheViewStands) {
  Build(300, 17);
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  auto found = [&](TzkBaseTransaction* t, const TzkBytes& key, int64_t refNr) {
    std::unique_ptr<TzkBaseIndexPath> path = tree.CreatePath();
    return tree.FindKey(t, key.data(), nullptr, zkFindFirstEqual, *path, refNr, 0, 0);
  };
  // Each key of `present` found and of `absent` not, through `t`; the
  // lookups that took the stamp.
  auto lookups = [&](TzkBaseTransaction& t, const std::map<int64_t, TzkBytes>& present,
                     const std::map<int64_t, TzkBytes>& absent) {
    const uint64_t before = tree.RootStampTakes();
    for (const auto& [refNr, key] : present) EXPECT_TRUE(found(&t, key, refNr)) << "ref " << refNr;
    for (const auto& [refNr, key] : absent) EXPECT_FALSE(found(&t, key, refNr)) << "ref " << refNr;
    return tree.RootStampTakes() - before;
  };
  const std::map<int64_t, TzkBytes> first = keys_;
  auto older = std::make_unique<TzkTestTransaction>(manager_, true);
  auto snapshot = std::make_unique<TzkTestTransaction>(manager_, true);
  // The first lookup reads the header; every later one takes its root.
  EXPECT_EQ(lookups(*snapshot, {*first.begin()}, {}), 0u);
  EXPECT_EQ(lookups(*snapshot, first, {}), first.size());
  // The older snapshot reads the header again and keeps the root for
  // itself; then the first one reads it again.
  EXPECT_EQ(lookups(*older, first, {}), first.size() - 1);
  EXPECT_EQ(lookups(*snapshot, {*first.begin()}, {}), 0u);
  Insert(1500);
  CommitAndRenew();
  std::map<int64_t, TzkBytes> added;
  for (const auto& [refNr, key] : keys_)
    if (!first.count(refNr)) added[refNr] = key;
  lookups(*snapshot, first, added);
  TzkTestTransaction newer(manager_, true);
  lookups(newer, keys_, {});
  EXPECT_EQ(lookups(*snapshot, first, added), 0u);
  EXPECT_EQ(lookups(*older, first, added), 0u);
  TzkTestTransaction reader(manager_, false);
  EXPECT_EQ(lookups(reader, keys_, {}), keys_.size());
}

// A file whose commit failed refuses every read: the step that would use
// the held leaf raises as a fetch does.
TEST_F(IndexSteps, AFailedFileRefusesTheHeldLeafToo) {
  Build(100, 3);
  std::unique_ptr<TzkBaseIndexPath> path = Tree(1).CreatePath();
  ASSERT_TRUE(Tree(1).NextKey(nullptr, *path, nullptr));
  File().MarkFailed();
  EXPECT_ANY_THROW(Tree(1).NextKey(nullptr, *path, nullptr));
}

// An exact lookup under a root stamp leaves the root it read pinned in its
// path for the path's next one (HeldRoot). One path, looked up through by a
// reader of the committed state, a snapshot and the writer in turn, answers
// as a fresh path does while another transaction commits a root split, the
// writer splits the root in a nested level and rolls it back, and the path
// passes from one transaction to another.
TEST_F(IndexSteps, AHeldRootAnswersAsAFreshPathAcrossCommitsLevelsAndTransactions) {
  Build(300, 41);
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  std::unique_ptr<TzkBaseIndexPath> kept = tree.CreatePath();
  const auto& keptTree = static_cast<const TzkStaticKeyBstarTreeIndexPath&>(*kept);
  auto hit = [&](TzkBaseTransaction* t, TzkBaseIndexPath& path, const TzkBytes& key, int64_t refNr) {
    return tree.FindKey(t, key.data(), nullptr, zkFindHitEqual, path, refNr, 0, 0);
  };
  // Each key of `present` found and of `absent` not through `t`, by the
  // kept path and by a fresh one.
  auto check = [&](TzkBaseTransaction* t, const std::map<int64_t, TzkBytes>& present,
                   const std::map<int64_t, TzkBytes>& absent, const char* what) {
    SCOPED_TRACE(what);
    for (const bool expected : {true, false}) {
      for (const auto& [refNr, key] : expected ? present : absent) {
        std::unique_ptr<TzkBaseIndexPath> fresh = tree.CreatePath();
        EXPECT_EQ(hit(t, *fresh, key, refNr), expected) << "fresh, ref " << refNr;
        EXPECT_EQ(hit(t, *kept, key, refNr), expected) << "kept, ref " << refNr;
        if (HasFailure()) return;
      }
    }
  };
  auto without = [](const std::map<int64_t, TzkBytes>& all, const std::map<int64_t, TzkBytes>& less) {
    std::map<int64_t, TzkBytes> out;
    for (const auto& [refNr, key] : all)
      if (!less.count(refNr)) out[refNr] = key;
    return out;
  };
  TzkTestTransaction reader(manager_, false);
  const std::map<int64_t, TzkBytes> first = keys_;
  check(&reader, first, {}, "the reader");
  EXPECT_TRUE(keptTree.HoldsRoot());
  auto snapshot = std::make_unique<TzkTestTransaction>(manager_, true);
  check(snapshot.get(), first, {}, "the snapshot");
  EXPECT_TRUE(keptTree.HoldsRoot());
  // Another transaction's commit splits the root: the reader sees the new
  // tree, the snapshot its own.
  check(&reader, first, {}, "the reader again");
  const int32_t rootBefore = RootOf(1);
  Insert(1500);
  CommitAndRenew();
  ASSERT_NE(RootOf(1), rootBefore);
  const std::map<int64_t, TzkBytes> committed = keys_;
  check(&reader, committed, {}, "the reader after the split");
  check(snapshot.get(), first, without(committed, first), "the snapshot after the split");
  snapshot.reset();
  // The writer holds the committed root until its own nested level splits
  // it, and after the level's rollback.
  check(&Tx(), committed, {}, "the writer before its changes");
  EXPECT_TRUE(keptTree.HoldsRoot());
  Tx().StartLevel();
  Insert(3000);
  ASSERT_NE(RootOf(1), rootBefore);
  const std::map<int64_t, TzkBytes> rolledBack = without(keys_, committed);
  check(&Tx(), keys_, {}, "the writer's nested level");
  EXPECT_FALSE(keptTree.HoldsRoot());
  check(&reader, committed, rolledBack, "the reader beside the nested level");
  Tx().Rollback();
  keys_ = committed;
  check(&Tx(), committed, rolledBack, "the writer after its rollback");
  check(&reader, committed, rolledBack, "the reader after the rollback");
  CommitAndRenew();
  check(&reader, committed, rolledBack, "the reader after the writer's commit");
}

// A tree of one node: the held root is the leaf the lookup ends in, and a
// file whose commit failed refuses it as a fetch would.
TEST_F(IndexSteps, AFailedFileRefusesTheHeldRootToo) {
  Build(2, 3);
  int32_t root = 0, nodes = 0;
  uint32_t keys = 0;
  HeaderOf(1, root, nodes, keys);
  ASSERT_EQ(nodes, 1);
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  std::unique_ptr<TzkBaseIndexPath> path = tree.CreatePath();
  TzkTestTransaction reader(manager_, false);
  const auto& [refNr, key] = *keys_.begin();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tree.FindKey(&reader, key.data(), nullptr, zkFindHitEqual, *path, refNr, 0, 0));
  ASSERT_TRUE(static_cast<const TzkStaticKeyBstarTreeIndexPath&>(*path).HoldsRoot());
  File().MarkFailed();
  EXPECT_ANY_THROW(tree.FindKey(&reader, key.data(), nullptr, zkFindHitEqual, *path, refNr, 0, 0));
}

// A 1 MB cache (256 blocks) and a tree of several times that many leaves:
// searches on other paths evict around four walks that each hold their
// leaf; every walk meets every entry once, in order.
class IndexStepsSmallCache : public IndexSteps {
 protected:
  IndexStepsSmallCache() : IndexSteps(200) {}
};

TEST_F(IndexStepsSmallCache, HeldLeavesStayRightWhileTheCacheEvictsAroundThem) {
  Build(9000, 5);
  const std::vector<TStepped> entries = Entries();
  ASSERT_EQ(entries.size(), 9000u);
  TzkStaticKeyBstarTreeIndexEngine& tree = Tree(1);
  manager_.SetMaxRAM(1);
  {
    // The first fetch under the new budget brings the cache down to it.
    std::unique_ptr<TzkBaseIndexPath> first = tree.CreatePath();
    ASSERT_TRUE(tree.NextKey(nullptr, *first, nullptr));
  }
  manager_.ResetPeakMappedPages();
  std::vector<std::unique_ptr<TzkBaseIndexPath>> walks;
  for (int i = 0; i < 4; ++i) walks.push_back(tree.CreatePath());
  std::vector<std::vector<TStepped>> seen(walks.size());
  std::unique_ptr<TzkBaseIndexPath> probe = tree.CreatePath();
  std::vector<TzkBytes> probes;
  for (const auto& [refNr, key] : keys_) probes.push_back(key);
  for (bool moving = true; moving;) {
    moving = false;
    for (size_t w = 0; w < walks.size(); ++w) {
      // The walks stand apart: walk w takes w + 1 steps per round.
      for (size_t s = 0; s <= w; ++s) {
        if (!tree.NextKey(nullptr, *walks[w], nullptr)) break;
        seen[w].push_back(At(*walks[w]));
        moving = true;
      }
    }
    for (int p = 0; p < 3; ++p) {
      const TzkBytes& key = probes[random_() % probes.size()];
      ASSERT_TRUE(tree.FindKey(nullptr, key.data(), nullptr, zkFindFirstEqual, *probe, 0, 0, 0));
    }
  }
  for (size_t w = 0; w < walks.size(); ++w) EXPECT_TRUE(seen[w] == entries) << "walk " << w;
  // The budget (256 pages) held, give or take the images pinned at once.
  EXPECT_LE(manager_.PeakMappedPages(), 256 + 32);
}

}  // namespace
