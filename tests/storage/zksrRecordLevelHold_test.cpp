// The record engines' level hold: the header and the data block an insert
// fills stay pinned between inserts of one transaction level and go before
// the level changes. Inserts across nested levels (inner rollback, inner
// commit, whole rollback), a cache far smaller than the transaction, and the
// committed view read between inserts give what plain per-insert accesses
// give, and the table checker finds nothing after each step. Also the
// transaction's level watchers themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

constexpr uint8_t kHoldEngines = zkTableRecords | zkTableIndices | zkTableBlobs;

class LevelHoldTest : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    zkMakeWorkloadDictionary(dictionary_, GetParam());
  }

  std::unique_ptr<TzkTestTable> Build(const std::string& path, int32_t records) {
    zkBuildWorkloadTable(manager_, dictionary_, path, {}, records, 5);
    return TzkTestTable::Open(manager_, dictionary_, path, kHoldEngines);
  }
  static void Insert(TzkTestTable& table, TzkBaseTransaction& t, int32_t from, int32_t count) {
    for (int32_t id = from; id < from + count; ++id) zkWorkloadInsert(table, t, zkWorkloadRecord(id, 9));
  }
  // A rollback of the current level, with what the engines cached for it.
  static void RollbackLevel(TzkTestTable& table, TzkTestTransaction& t) {
    t.Rollback();
    table.Records()->AfterRollback(t);
    if (table.Blobs()) table.Blobs()->AfterRollback(t);
  }
  static void ExpectSound(TzkTestTable& table, TzkBaseTransaction* t, int32_t records) {
    const TzkTableCheckResult result = zkCheckTable(table, t);
    EXPECT_TRUE(result.Findings.empty()) << zkFindingsText(result.Findings);
    EXPECT_EQ(result.Records, records);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkBufferManager manager_{""};
  TzkDataDictionary dictionary_;
};

// 140 records fill more than one data block of either layout, so each
// level moves the hold on to other blocks as well as reusing one.
constexpr int32_t kRun = 140;

TEST_P(LevelHoldTest, NestedLevelsCommitAndRollBackWhatTheyInserted) {
  // The base table keeps 20 - 20/7 = 18 records.
  std::unique_ptr<TzkTestTable> table = Build("/db/t.zk1", 20);
  const std::vector<uint8_t> before = zkReadTableContent(*table);
  {
    TzkTestTransaction t(manager_);
    Insert(*table, t, 100, kRun);
    t.StartLevel();
    Insert(*table, t, 1000, kRun);
    ExpectSound(*table, &t, 18 + 2 * kRun);
    RollbackLevel(*table, t);
    // Back on the outer level: its own copies again, not the inner ones.
    ExpectSound(*table, &t, 18 + kRun);
    // A new level right after the rollback (its object may take the old
    // one's place): its own copies again.
    t.StartLevel();
    Insert(*table, t, 1500, kRun);
    t.Commit();
    ExpectSound(*table, &t, 18 + 2 * kRun);
    Insert(*table, t, 100 + kRun, kRun);
    t.StartLevel();
    Insert(*table, t, 2000, kRun);
    t.Commit();
    Insert(*table, t, 3000, 10);
    ExpectSound(*table, &t, 18 + 4 * kRun + 10);
    EXPECT_EQ(zkReadTableContent(*table), before) << "the committed view";
    t.Commit();
  }
  ExpectSound(*table, nullptr, 18 + 4 * kRun + 10);
  // The same records inserted plainly into a second table, in the same
  // order (equal keys of an index with duplicates follow the RefNrs).
  std::unique_ptr<TzkTestTable> expected = Build("/db/e.zk1", 20);
  {
    TzkTestTransaction t(manager_);
    Insert(*expected, t, 100, kRun);
    Insert(*expected, t, 1500, kRun);
    Insert(*expected, t, 100 + kRun, kRun);
    Insert(*expected, t, 2000, kRun);
    Insert(*expected, t, 3000, 10);
    t.Commit();
  }
  const std::vector<uint8_t> after = zkReadTableContent(*table);
  EXPECT_EQ(after, zkReadTableContent(*expected));
  // A whole transaction rolled back, nested levels and all.
  {
    TzkTestTransaction t(manager_);
    Insert(*table, t, 5000, kRun);
    t.StartLevel();
    Insert(*table, t, 6000, kRun);
    t.Commit();
    t.StartLevel();
    Insert(*table, t, 7000, 5);
    RollbackLevel(*table, t);
    Insert(*table, t, 8000, 5);
    RollbackLevel(*table, t);
  }
  EXPECT_EQ(zkReadTableContent(*table), after);
  ExpectSound(*table, nullptr, 18 + 4 * kRun + 10);
  // The file closes cleanly: nothing is left pinned.
  table->Close();
  table = TzkTestTable::Open(manager_, dictionary_, "/db/t.zk1", kHoldEngines);
  EXPECT_EQ(zkReadTableContent(*table), after);
}

// Statement levels inside one transaction: each statement a nested level
// of its own, committed into the transaction or rolled back (a failing
// statement). The record and index holds are carried from one level to the
// next and re-armed there (their blocks taken for writing at that level), so
// a rollback takes back exactly its level's rows, carried pins or not; levels
// that change nothing, changes at the transaction's own level and a level
// nested inside a statement's come in between.
TEST_P(LevelHoldTest, StatementLevelsCarryTheHoldsFromOneLevelToTheNext) {
  std::unique_ptr<TzkTestTable> table = Build("/db/t.zk1", 20);
  const std::vector<uint8_t> before = zkReadTableContent(*table);
  std::vector<std::pair<int32_t, int32_t>> kept;  // runs of ids (first, count), in order
  {
    TzkTestTransaction t(manager_);
    int32_t id = 100;
    for (int32_t s = 0; s < 3 * kRun; ++s) {
      const int32_t count = s % 7 == 3 ? 3 : 1;
      t.StartLevel();
      Insert(*table, t, id, count);
      if (s % 11 == 5) {
        RollbackLevel(*table, t);
      } else {
        t.Commit();
        kept.emplace_back(id, count);
      }
      id += count;
      if (s % 13 == 0) {
        t.StartLevel();
        t.Commit();
      }
      if (s % 17 == 8) {
        Insert(*table, t, id, 2);
        kept.emplace_back(id, 2);
        id += 2;
      }
      if (s % 19 == 9) {
        // A statement with a nested level of its own rolled back inside it.
        t.StartLevel();
        Insert(*table, t, id, 1);
        t.StartLevel();
        Insert(*table, t, id + 1, 2);
        RollbackLevel(*table, t);
        Insert(*table, t, id + 3, 1);
        t.Commit();
        kept.emplace_back(id, 1);
        kept.emplace_back(id + 3, 1);
        id += 4;
      }
      if (s % 29 == 0) {
        int32_t rows = 18;
        for (const auto& run : kept) rows += run.second;
        ExpectSound(*table, &t, rows);
      }
    }
    EXPECT_EQ(zkReadTableContent(*table), before) << "the committed view";
    // The last statement fails: the rows before it stay.
    t.StartLevel();
    Insert(*table, t, id, 2);
    RollbackLevel(*table, t);
    t.Commit();
  }
  int32_t rows = 18;
  for (const auto& run : kept) rows += run.second;
  ExpectSound(*table, nullptr, rows);
  std::unique_ptr<TzkTestTable> expected = Build("/db/e.zk1", 20);
  {
    TzkTestTransaction t(manager_);
    for (const auto& run : kept) Insert(*expected, t, run.first, run.second);
    t.Commit();
  }
  const std::vector<uint8_t> after = zkReadTableContent(*table);
  EXPECT_EQ(after, zkReadTableContent(*expected));
  // A whole transaction of statement levels rolled back leaves nothing.
  {
    TzkTestTransaction t(manager_);
    for (int32_t s = 0; s < kRun; ++s) {
      t.StartLevel();
      Insert(*table, t, 20000 + s, 1);
      t.Commit();
    }
    RollbackLevel(*table, t);
  }
  EXPECT_EQ(zkReadTableContent(*table), after);
  ExpectSound(*table, nullptr, rows);
  table->Close();
  table = TzkTestTable::Open(manager_, dictionary_, "/db/t.zk1", kHoldEngines);
  EXPECT_EQ(zkReadTableContent(*table), after);
}

// Keys in no order, one statement level each (some rolled back, some with
// a level nested inside that rolls back): an insert lands anywhere in the
// carried leaf (the smaller side moved down or up, the window centred), and
// the carried record block takes its next free slot; each keeps only the
// bytes it writes as its level's before image while it can. Every rollback
// gives back its level's start, and the table equals one built from the
// kept rows.
TEST_P(LevelHoldTest, StatementLevelsInsertingKeysInAnyOrderRollBackToTheirStart) {
  std::unique_ptr<TzkTestTable> table = Build("/db/t.zk1", 20);
  std::vector<int32_t> ids(3 * kRun);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + static_cast<int32_t>(i);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
  std::vector<int32_t> kept;
  {
    TzkTestTransaction t(manager_);
    for (size_t s = 0; s < ids.size(); ++s) {
      t.StartLevel();
      Insert(*table, t, ids[s], 1);
      if (s % 9 == 4) {
        t.StartLevel();
        Insert(*table, t, ids[s] + 100000, 1);
        RollbackLevel(*table, t);
      }
      if (s % 7 == 3) {
        RollbackLevel(*table, t);
      } else {
        t.Commit();
        kept.push_back(ids[s]);
      }
      if (s % 37 == 0) ExpectSound(*table, &t, 18 + static_cast<int32_t>(kept.size()));
    }
    t.Commit();
  }
  ExpectSound(*table, nullptr, 18 + static_cast<int32_t>(kept.size()));
  std::unique_ptr<TzkTestTable> expected = Build("/db/e.zk1", 20);
  {
    TzkTestTransaction t(manager_);
    for (int32_t id : kept) Insert(*expected, t, id, 1);
    t.Commit();
  }
  EXPECT_EQ(zkReadTableContent(*table), zkReadTableContent(*expected));
}

// Removals go through the index hold too: a level's removal after its
// first change takes the held header access, lets go of the held leaf (it
// may merge, borrow or be freed) and holds the leaf it removed from when
// that leaf stays as it was, for the next insert (an update's new key lands
// next to the old one) or the next removal of a run in key order (in place
// in the leaf). Statement levels of updates that move keys, runs of deletes
// that empty leaves into their neighbours, an insert back into the run's
// place, and inserts in no order: the checker finds the table sound with
// the rows kept, and a level rolled back leaves the table as it was.
TEST_P(LevelHoldTest, StatementLevelsRemovingAndMovingKeysKeepTheTreeSound) {
  std::unique_ptr<TzkTestTable> table = Build("/db/t.zk1", 20);
  std::set<int32_t> rows;  // the kept ids past the base table
  {
    TzkTestTransaction t(manager_);
    for (int32_t id = 1000; id < 1000 + 6 * kRun; ++id) {
      zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 9));
      rows.insert(id);
    }
    t.Commit();
  }
  std::mt19937 random(23);
  {
    TzkTestTransaction t(manager_);
    int32_t next = 5000;
    for (int32_t s = 0; s < 40; ++s) {
      const bool rollback = s % 7 == 2;
      const std::vector<uint8_t> before = rollback ? zkReadTableContent(*table, &t) : std::vector<uint8_t>();
      std::set<int32_t> level = rows;
      const std::vector<int32_t> ids(rows.begin(), rows.end());
      t.StartLevel();
      // Updates that move the group key, a run of deletes in ID order
      // (leaves empty into their neighbours), and a few inserts anywhere.
      for (int u = 0; u < 4; ++u) {
        const int32_t id = ids[random() % ids.size()];
        if (level.count(id) != 0) ASSERT_TRUE(zkWorkloadUpdate(*table, t, zkWorkloadRecord(id, s * 10 + u + 100)));
      }
      const size_t from = random() % (ids.size() - 24);
      const size_t run = 1 + random() % 24;
      for (size_t i = from; i < from + run; ++i) {
        ASSERT_TRUE(zkWorkloadDelete(*table, t, ids[i]));
        level.erase(ids[i]);
      }
      // The first insert goes back where the run was (into the leaf it
      // emptied, or the one that took its entries).
      for (int k = 0; k < 3; ++k) {
        const int32_t id = k == 0   ? ids[from + run / 2]
                           : s % 2 == 0 ? next++
                                        : 1000 + static_cast<int32_t>(random() % (6 * kRun));
        if (!level.insert(id).second) continue;
        zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 7));
      }
      if (rollback) {
        RollbackLevel(*table, t);
        EXPECT_EQ(zkReadTableContent(*table, &t), before) << "level " << s;
      } else {
        t.Commit();
        rows = std::move(level);
      }
      if (s % 6 == 0) ExpectSound(*table, &t, 18 + static_cast<int32_t>(rows.size()));
    }
    t.Commit();
  }
  ExpectSound(*table, nullptr, 18 + static_cast<int32_t>(rows.size()));
}

// A 1 MB cache and a transaction of several MB: eviction pushes out every
// other copy while the held header and data block stay, and a nested level
// rolled back in the middle takes its pins along.
TEST_P(LevelHoldTest, InsertsUnderATinyCacheKeepOnlyTheirOwnBlocks) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(int64_t{64} << 20);
  std::unique_ptr<TzkTestTable> table = Build("/db/t.zk1", 20);
  const int32_t inserts = 1500;
  manager_.ResetPeakMappedPages();
  {
    TzkTestTransaction t(manager_);
    Insert(*table, t, 100, inserts);
    t.StartLevel();
    Insert(*table, t, 10000, kRun);
    RollbackLevel(*table, t);
    Insert(*table, t, 100 + inserts, kRun);
    ExpectSound(*table, &t, 18 + inserts + kRun);
    t.Commit();
  }
  EXPECT_LE(manager_.PeakMappedPages(), 256 + 64) << "the budget and the commit's batches";
  ExpectSound(*table, nullptr, 18 + inserts + kRun);
  std::unique_ptr<TzkTestTable> expected = Build("/db/e.zk1", 20);
  {
    TzkTestTransaction t(manager_);
    Insert(*expected, t, 100, inserts + kRun);
    t.Commit();
  }
  EXPECT_EQ(zkReadTableContent(*table), zkReadTableContent(*expected));
}

INSTANTIATE_TEST_SUITE_P(Layouts, LevelHoldTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const ::testing::TestParamInfo<TzkWorkloadLayout>& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? std::string("Static")
                                                                                : std::string("Variable");
                         });

// The watchers of a transaction hear once of each change of its level that
// moves or frees what they pinned, and only while registered; the changes
// that keep the level's images in place (a nested start, a nested commit)
// call nobody and leave them registered, with LevelChanges moved on, for
// the next change that does not keep them.
struct TzkCountingWatcher final : TzkLevelWatcher {
  int32_t Calls = 0;
  void LevelEnds(TzkBaseTransaction&) noexcept override { Calls++; }
};

TEST(LevelWatcherTest, EachLevelChangeTellsTheRegisteredWatchersOnce) {
  TzkStorageUnits units;
  TzkBufferManager manager("");
  const struct {
    const char* Name;
    bool Nested;  // the change is made on a nested level
    void (*Change)(TzkTestTransaction&);
    bool Carry;  // the images stay: the watchers are not called
  } changes[] = {
      {"nested begin", false, [](TzkTestTransaction& t) { t.StartLevel(); }, true},
      {"nested commit", true, [](TzkTestTransaction& t) { t.Commit(); }, true},
      {"nested rollback", true, [](TzkTestTransaction& t) { t.Rollback(); }, false},
      {"outer commit", false, [](TzkTestTransaction& t) { t.Commit(); }, false},
      {"outer rollback", false, [](TzkTestTransaction& t) { t.Rollback(); }, false},
  };
  for (const auto& c : changes) {
    TzkCountingWatcher a;
    TzkCountingWatcher b;
    TzkCountingWatcher removed;
    {
      TzkTestTransaction t(manager);
      if (c.Nested) t.StartLevel();
      t.AddLevelWatcher(a);
      t.AddLevelWatcher(removed);
      t.AddLevelWatcher(b);
      t.RemoveLevelWatcher(removed);
      const uint64_t before = t.LevelChanges();
      c.Change(t);
      EXPECT_GT(t.LevelChanges(), before) << c.Name;
      const int32_t told = c.Carry ? 0 : 1;
      EXPECT_EQ(a.Calls, told) << c.Name;
      EXPECT_EQ(b.Calls, told) << c.Name;
      // Told once, then forgotten; a carried watcher is still registered
      // and hears of the next change that does not carry.
      t.EndLevelWatches();
      EXPECT_EQ(a.Calls, 1) << c.Name;
      EXPECT_EQ(b.Calls, 1) << c.Name;
      t.EndLevelWatches(true);
      t.EndLevelWatches();
      EXPECT_EQ(a.Calls, 1) << c.Name;
      t.AddLevelWatcher(a);
    }
    EXPECT_EQ(a.Calls, 2) << c.Name << ": the transaction's end";
    EXPECT_EQ(b.Calls, 1) << c.Name;
    EXPECT_EQ(removed.Calls, 0) << c.Name;
  }
  // A start on a frozen level only counts nesting: the level stays.
  TzkCountingWatcher frozen;
  {
    TzkTestTransaction t(manager);
    t.FreezeNesting();
    t.AddLevelWatcher(frozen);
    const uint64_t before = t.LevelChanges();
    t.StartLevel();
    EXPECT_EQ(t.LevelChanges(), before);
    EXPECT_EQ(frozen.Calls, 0);
  }
  EXPECT_EQ(frozen.Calls, 1);
}

}  // namespace
