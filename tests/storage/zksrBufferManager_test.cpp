// The block cache, transactions, snapshots and commits, on the fault file
// system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zkllTypes.h"
#include "zkseTemporaryStorageChunked.h"
#include "zksrBlockCache.h"
#include "zksrBlockObjects.h"
#include "zksrBlockTable.h"
#include "zksrFaultFileSystem.h"
#include "zksrBufferManagerTestFixture.h"
#include "zksrStorageTestSupport.h"

namespace {

// ---- Budget ---------------------------------------------------------------------------

uint64_t gPhysicalMb = 16384;
TzkHostMemory FakeHost() {
  TzkHostMemory m;
  m.Valid = true;
  m.TotalPhysical = gPhysicalMb * 1048576;
  m.AvailablePhysical = 1024ull * 1048576;
  m.AvailableVirtual = 4096ull * 1048576;
  return m;
}

TEST(BufferManagerBudget, MaxRAMTable) {
  zkSetHostMemoryForTesting(&FakeHost);
  struct TzkCase {
    int32_t requested;
    uint64_t physicalMb;
    int32_t maxRAM;
  } const cases[] = {{10, 16384, 10}, {4000, 16384, 1536}, {2000, 1024, 819}, {1536, 16384, 1536}, {0, 16384, 0}};
  for (const TzkCase& c : cases) {
    gPhysicalMb = c.physicalMb;
    TzkBufferManager m("");
    m.SetMaxRAM(c.requested);
    EXPECT_EQ(m.MaxRAM(), c.maxRAM) << c.requested;
    EXPECT_EQ(m.TargetPages(0), c.maxRAM * 128);
    EXPECT_EQ(m.TargetPages(1), c.maxRAM * 128);
  }
  gPhysicalMb = 16384;
  TzkBufferManager m("");
  // Default budget 10 MB: 1280 pages per list; available memory leaves the
  // unused budget and the safety margins aside.
  EXPECT_EQ(m.TargetPages(0), 1280);
  const int64_t unused = 2560ll * 4096;
  EXPECT_EQ(m.GetAvailableMemory(), std::min<int64_t>(4096ll * 1048576 - unused - 268435456,
                                                      1024ll * 1048576 - unused - 33554432));
  zkSetHostMemoryForTesting(nullptr);
  EXPECT_GE(TzkBufferManager("").GetAvailableMemory(), 0);
}

TEST(BufferManagerStatistics, NamesAndEmptyPlaceholders) {
  TStringList names, empty;
  TzkBufferManager m("");
  m.ListStatisticNames(names);
  TzkBufferManager::ListEmptyStatistics(empty);
  ASSERT_EQ(names.Count(), 16);
  ASSERT_EQ(empty.Count(), 16);
  EXPECT_EQ(names[0], "Block Cache Available (Recently / Frequently)");
  EXPECT_EQ(names[3], "Block Cache Miss Recently Used");
  EXPECT_EQ(names[8], "Block Cache Eviction Frequently Used");
  EXPECT_EQ(names[15], "Temporary Storage in use");
  EXPECT_EQ(empty[0], "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(empty[9], "0");
  EXPECT_EQ(empty[15], "0 kbyte");
  TStringList values;
  m.ListStatistics(values);
  ASSERT_EQ(values.Count(), 16);
  EXPECT_EQ(values[0], "10,240 ( 5,120 / 5,120 ) kbyte");
}

TEST_F(BufferManagerTest, StatisticsCountCommitsRollbacksAndIO) {
  TzkBaseFile& f = Create("/s.zk1");
  Fill(f, 3, 1);
  {
    TzkTestTransaction t(manager_);
    t.StartLevel();
    Put(f, t, 1, 2);
    t.Rollback();
    t.StartLevel();
    Put(f, t, 1, 3);
    t.Commit();
    t.Rollback();
  }
  TStringList values;
  manager_.ListStatistics(values);
  EXPECT_EQ(values[9], "2");   // the creation and Fill
  EXPECT_EQ(values[10], "1");  // nested commit
  EXPECT_EQ(values[11], "1");
  EXPECT_EQ(values[12], "1");
  EXPECT_EQ(values[14], std::to_string(manager_.BlocksWritten()));
}

// ---- Cache ------------------------------------------------------------------------------

TEST_F(BufferManagerTest, ZeroBlockReadsZerosWithoutMemory) {
  TzkBaseFile& f = Create("/z", zkFileFlagMemoryOnly);
  const int32_t used = manager_.UsedPages(0) + manager_.UsedPages(1);
  TzkBlockRelease r;
  const uint8_t* image = manager_.GetBlock(f, nullptr, r, false, 42);
  EXPECT_EQ(std::count(image, image + 4096, 0), 4096);
  EXPECT_EQ(manager_.UsedPages(0) + manager_.UsedPages(1), used);
}

TEST_F(BufferManagerTest, EvictionKeepsPinnedAndQueuedBlocksAndRereadsDroppedOnes) {
  manager_.SetMaxRAM(1);  // 256 pages
  TzkBaseFile& f = Create("/e.zk1");
  {
    TzkTestTransaction t(manager_);
    for (uint32_t n = 1; n <= 600; ++n) zkWriteTestBlock(manager_, f, t, n, static_cast<uint8_t>(n));
    t.Commit();
  }
  EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
  // Pin ten blocks, then read everything.
  std::vector<TzkBlockRelease> pins(10);
  std::vector<const uint8_t*> pinned;
  for (uint32_t n = 1; n <= 10; ++n) pinned.push_back(manager_.GetBlock(f, nullptr, pins[n - 1], false, n));
  // Queue twenty more blocks that stay unwritten while the cache churns.
  TzkTestTransaction t(manager_);
  for (uint32_t n = 101; n <= 120; ++n) Put(f, t, n, 0xEE);
  std::unique_ptr<TzkFlushList> list = t.CommitInCache();
  const uint64_t readsBefore = manager_.BlocksRead();
  for (int round = 0; round < 2; ++round)
    for (uint32_t n = 200; n <= 600; ++n) ASSERT_EQ(Get(f, nullptr, n), static_cast<uint8_t>(n));
  EXPECT_GT(manager_.BlocksRead(), readsBefore + 401);  // dropped blocks were read again
  EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256 + 40);
  for (uint32_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(pinned[n - 1][100], n);
    TzkBlockRelease again;
    EXPECT_EQ(manager_.GetBlock(f, nullptr, again, false, n), pinned[n - 1]);
  }
  pins.clear();
  list->WriteAndFlush(true);
  for (uint32_t n = 101; n <= 120; ++n) EXPECT_EQ(ReadRaw("/e.zk1", n * 4096 + 100, 1)[0], 0xEE);
}

TEST_F(BufferManagerTest, MemoryOnlyBlocksLeaveOnlyIntoTemporaryStorage) {
  manager_.SetMaxRAM(1);
  TzkBaseFile& f = Create("/m", zkFileFlagMemoryOnly);
  Fill(f, 400, 7);
  // No temporary storage: nothing can leave.
  EXPECT_GE(manager_.UsedPages(0) + manager_.UsedPages(1), 400);
  manager_.SetTempStoreSize(1);
  Fill(f, 400, 8);
  EXPECT_GT(manager_.TempStorage().BytesInUse(), 0);
  EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
  for (uint32_t n = 1; n <= 400; ++n) ASSERT_EQ(Get(f, nullptr, n), 8);
  // Replacing the storage brings its images back first.
  manager_.SetTempStoreSize(1);
  for (uint32_t n = 1; n <= 400; ++n) ASSERT_EQ(Get(f, nullptr, n), 8);
}

TEST_F(BufferManagerTest, BlockTableKeepsNumbersAcrossItsWholeRange) {
  // Numbers that share or split nodes at every level of the block table.
  const uint32_t numbers[] = {1, 255, 256, 257, 65535, 65536, 16777215, 16777216, 0x7FFFFFFE, 0x7FFFFF01};
  TzkBaseFile& f = Create("/t", zkFileFlagMemoryOnly);
  const size_t base = f.CachedBlockCount();  // the header block
  TzkTestTransaction t(manager_);
  for (uint32_t n : numbers) {
    TzkBlockRelease r;
    manager_.GetNewBlock(f, t, r, n)[100] = static_cast<uint8_t>(n % 251);
  }
  EXPECT_EQ(f.CachedBlockCount(), base + std::size(numbers));
  for (uint32_t n : numbers) EXPECT_EQ(Get(f, &t, n), n % 251) << n;
  EXPECT_EQ(Get(f, &t, 258), 0);  // never written: a zero block
  t.Rollback();
  // The rollback dropped the blocks it made, whatever their numbers (the
  // zero block read outside them stays).
  EXPECT_EQ(f.CachedBlockCount(), base + 1);
  manager_.RemoveFile(f);
  EXPECT_EQ(f.CachedBlockCount(), 0u);
}

// The block table against a map of the same numbers, through insertions
// that make it grow by levels (a number past what it covers puts a new root
// above) and erasures that empty it, in orders where the growth comes
// first, last and in between.
TEST_F(BufferManagerTest, BlockTableAnswersAsAMapWhileItGrowsAndEmpties) {
  TzkBaseFile& f = Create("/t", zkFileFlagMemoryOnly);
  // A cache of its own that the objects are never listed in.
  struct TTestCache : TzkBlockCache {
    using TzkBlockCache::TzkBlockCache;
  } cache("/");
  std::mt19937 random(17);
  std::vector<uint32_t> wide;  // numbers of every byte width
  for (int i = 0; i < 300; ++i) {
    const uint32_t width = static_cast<uint32_t>(i % 4);
    const uint32_t top = width == 3 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * (width + 1))) - 1;
    wide.push_back(random() % top + 1);
  }
  wide.push_back(0x01000000u);
  wide.push_back(0x00000000u);
  struct TCase {
    const char* name;
    std::vector<uint32_t> numbers;
  };
  const TCase cases[] = {
      {"one leaf", {0, 1, 7, 255}},
      {"low first, then each wider byte", {3, 200, 256, 70000, 65536, 16777216, 0xFFFFFFFFu, 4}},
      {"widest first, then low", {0xFFFFFFFFu, 0x80000000u, 1, 255, 256, 65535}},
      {"numbers of every width", wide},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzkBlockTable table;
    std::map<uint32_t, TzkReadOnlyBlock*> model;
    // The highest number held since the table was last empty: the table
    // has as many levels as it needs, and keeps them until it empties.
    uint32_t highest = 0;
    const auto levelsFor = [](uint32_t n) { return n < 256u ? 1 : n < 65536u ? 2 : n < 16777216u ? 3 : 4; };
    const auto insert = [&](uint32_t n) {
      if (model.empty()) highest = 0;
      highest = std::max(highest, n);
      auto block = std::make_unique<TzkReadOnlyBlock>(manager_, cache, f, n);
      model[n] = block.get();
      table.Insert(n, std::move(block));
    };
    const auto check = [&] {
      ASSERT_EQ(table.Size(), model.size());
      ASSERT_EQ(table.Levels(), model.empty() ? 0 : levelsFor(highest));
      for (const auto& [n, block] : model) {
        ASSERT_EQ(table.Find(n), block) << n;
        ASSERT_EQ(table.FindShared(n), block) << n;
        for (const uint32_t near : {n ^ 1u, n + 256u, n ^ 0x10000u, n ^ 0x80000000u}) {
          if (!model.count(near)) {
            ASSERT_EQ(table.FindShared(near), nullptr) << near;
          }
        }
      }
      std::vector<uint32_t> walked;
      table.ForEach([&](TzkReadOnlyBlock& b) { walked.push_back(b.number_); });
      std::vector<uint32_t> expected;
      for (const auto& entry : model) expected.push_back(entry.first);
      ASSERT_EQ(walked, expected);
    };
    for (const uint32_t n : c.numbers) {
      if (model.count(n)) continue;
      insert(n);
      check();
    }
    // Half goes in a shuffled order, then the rest; the table ends empty
    // and takes numbers again.
    std::vector<uint32_t> order;
    for (const auto& entry : model) order.push_back(entry.first);
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i = 0; i < order.size() / 2; ++i) {
      table.Erase(order[i]);
      model.erase(order[i]);
      table.Erase(order[i]);  // no longer there: nothing
      check();
    }
    for (size_t i = order.size() / 2; i < order.size(); ++i) {
      table.Erase(order[i]);
      model.erase(order[i]);
    }
    check();
    insert(5);
    check();
    insert(0x00FFFFFFu);
    check();
    table.Clear();
    model.clear();
    check();
  }
}

TEST_F(BufferManagerTest, RecentTargetFollowsTheGhostsThatAreHit) {
  manager_.SetMaxRAM(1);  // 256 pages, 128 per list at the start
  TzkBaseFile& f = Create("/a.zk1");
  Fill(f, 700, 5);
  const int32_t start = manager_.TargetPages(0);
  EXPECT_EQ(start, 128);
  // Each run reads its blocks in pairs, the second of a pair first (every
  // other step goes back): reads forward in file order are a scan's, which
  // moves no target (ScansInFileOrderLeaveTheUsedBlocks).
  auto scan = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; ++i) {
      const uint32_t n = (i - from) % 2 == 0 ? std::min(i + 1, to) : i - 1;
      ASSERT_EQ(Get(f, nullptr, n), 5);
      ASSERT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
      ASSERT_EQ(manager_.TargetPages(0) + manager_.TargetPages(1), 256);
    }
  };
  // A hot set used twice (frequently used); then a run of blocks read
  // once pushes older ones of that run out; reading those again hits
  // ghosts of the recently-used list, which therefore grows.
  scan(1, 100);
  scan(1, 100);
  scan(101, 300);
  scan(101, 150);
  const int32_t grown = manager_.TargetPages(0);
  EXPECT_GT(grown, start);
  // More blocks read once now push out frequently-used ones (that list is
  // over its shrunken target); using the hot set again hits their ghosts,
  // and the frequently-used list grows back.
  scan(301, 600);
  scan(1, 100);
  EXPECT_LT(manager_.TargetPages(0), grown);
}

// A table read in file order, again and again, through a cache smaller
// than it: the blocks a lookup uses at every statement stay, and the scan's
// own images (each used by the dozens of records it reads from them) take
// the rest. Passes between one and two budgets long meet the ghosts of the
// previous pass, which must not count as blocks coming back; the passes
// over images the cache holds must not leave every image counted alike.
TEST_F(BufferManagerTest, ScansInFileOrderLeaveTheUsedBlocks) {
  manager_.SetMaxRAM(1);  // 256 pages
  TzkBaseFile& f = Create("/s.zk1");
  Fill(f, 1200, 3);
  // The hot blocks (an index's upper levels and a few leaves): used many
  // times, read backwards so that they are no scan of their own.
  auto useHot = [&](int times) {
    for (int round = 0; round < times; ++round)
      for (uint32_t i = 40; i-- > 0;) ASSERT_EQ(Get(f, nullptr, 1000 + 5 * i), 3);
  };
  auto scan = [&](uint32_t from, uint32_t to) {
    for (uint32_t n = from; n <= to; ++n)
      for (int record = 0; record < 4; ++record) ASSERT_EQ(Get(f, nullptr, n), 3);
  };
  struct TzkCase {
    const char* Name;
    uint32_t ScanBlocks;  // each pass
    int Passes;
  };
  for (const TzkCase& c : {TzkCase{"shorter than the budget", 200, 3}, TzkCase{"one to two budgets", 400, 4},
                           TzkCase{"many budgets", 900, 2}}) {
    SCOPED_TRACE(c.Name);
    useHot(4);
    const int32_t target = manager_.TargetPages(0);
    for (int pass = 0; pass < c.Passes; ++pass) scan(1, c.ScanBlocks);
    EXPECT_EQ(manager_.TargetPages(0), target);
    const uint64_t before = manager_.BlocksRead();
    useHot(1);
    EXPECT_EQ(manager_.BlocksRead(), before);
    EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
  }
  // Blocks read out of order are no scan: they come back from their ghosts
  // into the frequently-used list as before.
  const uint64_t before = manager_.BlocksRead();
  for (uint32_t n = 400; n >= 3; n -= 3) ASSERT_EQ(Get(f, nullptr, n), 3);
  EXPECT_GT(manager_.BlocksRead(), before);
}

TEST_F(BufferManagerTest, EveryAccessEvictsDownToTheBudgetWithoutWaiting) {
  manager_.SetMaxRAM(1);
  TzkBaseFile& f = Create("/b.zk1");
  Fill(f, 400, 9);
  // Everything pinned: the cache cannot keep its budget meanwhile.
  {
    std::vector<TzkBlockRelease> pins(400);
    for (uint32_t n = 1; n <= 400; ++n) manager_.GetBlock(f, nullptr, pins[n - 1], false, n);
    EXPECT_GT(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
  }
  // The next read of a block already cached evicts at once (no new block
  // object is made, and no clock has moved since the futile scans).
  EXPECT_EQ(Get(f, nullptr, 400), 9);
  EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256);
}

TEST_F(BufferManagerTest, ReadsOfTheTransactionsOwnCopiesKeepTheBudget) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(1);
  TzkBaseFile& f = Create("/c.zk1");
  Fill(f, 600, 1);
  TzkTestTransaction t(manager_);
  for (uint32_t n = 1; n <= 600; ++n) {
    Put(f, t, n, static_cast<uint8_t>(n));
    ASSERT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256) << n;
  }
  EXPECT_GT(manager_.TempStorage().BytesInUse(), 0);
  for (int round = 0; round < 2; ++round)
    for (uint32_t n = 1; n <= 600; ++n) {
      ASSERT_EQ(Get(f, &t, n), static_cast<uint8_t>(n));
      ASSERT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256) << n;
    }
  t.Commit();
  for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(Get(f, nullptr, n), static_cast<uint8_t>(n));
}

// ---- Nested transactions ------------------------------------------------------------------

struct TzkNestCase {
  const char* script;  // Wn write n at the current level, S start level, C commit, R rollback
  int own;             // byte the transaction sees at the end (-1: transaction ended)
  int other;           // byte another reader sees
  int copies;          // copies in the current level (-1: do not check)
  int images;          // before images of older levels' copies it keeps (with copies)
};

class NestedVisibilityTest : public BufferManagerTest, public ::testing::WithParamInterface<TzkNestCase> {};

TEST_P(NestedVisibilityTest, Script) {
  const TzkNestCase& c = GetParam();
  TzkBaseFile& f = Create("/n.zk1");
  Fill(f, 2, 0);
  auto t = std::make_unique<TzkTestTransaction>(manager_);
  for (const char* p = c.script; *p; ++p) {
    switch (*p) {
      case 'W': Put(f, *t, 1, static_cast<uint8_t>(*++p - '0')); break;
      case 'S': t->StartLevel(); break;
      case 'C': t->Commit(); break;
      case 'R': t->Rollback(); break;
    }
  }
  if (c.own >= 0) {
    ASSERT_FALSE(t->Ended());
    EXPECT_EQ(Get(f, t.get(), 1), c.own) << c.script;
    if (c.copies >= 0) {
      EXPECT_EQ(t->CurrentLevel()->CopyCount(), c.copies) << c.script;
      EXPECT_EQ(t->CurrentLevel()->UndoCount(), c.images) << c.script;
    }
  } else {
    EXPECT_TRUE(t->Ended()) << c.script;
  }
  EXPECT_EQ(Get(f, nullptr, 1), c.other) << c.script;
  if (!t->Ended()) t->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Table, NestedVisibilityTest,
                         ::testing::Values(TzkNestCase{"W1SW2C", 2, 0, -1, 0},      // nested commit stays invisible
                                           TzkNestCase{"W1SW2CC", -1, 2, -1, 0},    // until the outer commit
                                           TzkNestCase{"W1SW2R", 1, 0, -1, 0},      // nested rollback restores
                                           TzkNestCase{"W1SSW3", 3, 0, 0, 1},       // level 2 changes 0's copy...
                                           TzkNestCase{"W1SSW3R", 1, 0, 0, 0},      // ...and gives its image back
                                           TzkNestCase{"W1SSW3C", 3, 0, 0, 1},      // the image moved down to 1
                                           TzkNestCase{"W1SSW3CR", 1, 0, -1, 0},    // rolling back 1 leaves level 0
                                           TzkNestCase{"W1SW2SW3RC", 2, 0, 1, 0},   // 1's image dropped into 0
                                           TzkNestCase{"W1SW2SW3RCR", -1, 0, -1, 0},
                                           // levels started after others ended
                                           TzkNestCase{"W1SW2RSW3", 3, 0, 0, 1},
                                           TzkNestCase{"W1SW2CSW3R", 2, 0, -1, 0},
                                           TzkNestCase{"W1SSW3RRSW4", 4, 0, 0, 1},
                                           TzkNestCase{"W1SSW3RRSW4R", 1, 0, -1, 0},
                                           TzkNestCase{"W1SW2SW3CCSW4RSW5C", 5, 0, -1, 0}),
                         [](const ::testing::TestParamInfo<TzkNestCase>& info) { return std::string(info.param.script); });

// A nested level that ended holding nothing serves as the next nested
// level: whatever the ended one was (deeper, marked corrupted, rolled back
// or committed, with images), the next starts at its parent's depth plus
// one, unmarked, without locks, copies or images, and its rollback gives
// back only its own change.
TEST_F(BufferManagerTest, ANestedLevelStartsNewAfterOthersEnded) {
  TzkBaseFile& f = Create("/lv.zk1");
  Fill(f, 2, 0);
  TzkTestTransaction t(manager_);
  Put(f, t, 1, 1);
  TzkBaseTransactionLevel* top = t.CurrentLevel();
  uint8_t kept = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TzkBaseTransactionLevel* statement = t.StartLevel();
    EXPECT_EQ(statement->Parent(), top);
    EXPECT_EQ(statement->GetDepth(), 1);
    EXPECT_EQ(statement->State(), 0);
    EXPECT_EQ(statement->LockCount(), 0);
    EXPECT_EQ(statement->CopyCount(), 0);
    EXPECT_EQ(statement->UndoCount(), 0);
    EXPECT_EQ(t.GetStatus(), 0u);
    Put(f, t, 1, static_cast<uint8_t>(10 + round));
    EXPECT_EQ(statement->UndoCount(), 1);
    TzkBaseTransactionLevel* inner = t.StartLevel();
    EXPECT_EQ(inner->Parent(), statement);
    EXPECT_EQ(inner->GetDepth(), 2);
    EXPECT_EQ(inner->UndoCount(), 0);
    Put(f, t, 1, static_cast<uint8_t>(20 + round));
    inner->MarkCorrupted();
    t.IncLockCount();
    t.DecLockCount();
    t.Rollback();  // the inner level: its change and mark go
    EXPECT_EQ(t.CurrentLevel(), statement);
    EXPECT_EQ(statement->State(), 0);
    EXPECT_EQ(Get(f, &t, 1), 10 + round);
    if (round % 2 == 0) {
      t.Rollback();
    } else {
      t.Commit();
      kept = static_cast<uint8_t>(10 + round);
    }
    EXPECT_EQ(t.CurrentLevel(), top);
    EXPECT_EQ(Get(f, &t, 1), kept);
    EXPECT_EQ(t.GetStatus(), 0u);
  }
  t.Commit();
  EXPECT_EQ(Get(f, nullptr, 1), kept);
}

TEST_F(BufferManagerTest, CommitStampsEveryChangedBlockAndBlockZero) {
  TzkBaseFile& a = Create("/a.zk1");
  TzkBaseFile& b = Create("/b.zk1");
  Fill(a, 3, 1);
  Fill(b, 3, 1);
  TzkTestTransaction t(manager_);
  Put(a, t, 1, 5);
  Put(a, t, 3, 5);
  Put(b, t, 2, 5);
  const int64_t number = t.Number();
  t.Commit();
  for (auto [file, n] : {std::pair{&a, 0u}, {&a, 1u}, {&a, 3u}, {&b, 0u}, {&b, 2u}}) {
    TzkBlockRelease r;
    EXPECT_EQ(zkLoadLE64(manager_.GetBlock(*file, nullptr, r, false, n) + 8), static_cast<uint64_t>(number));
    EXPECT_EQ(zkLoadLE64(ReadRaw(file->FileName(), n * 4096 + 8, 8).data()), static_cast<uint64_t>(number));
  }
  TzkBlockRelease r;
  EXPECT_LT(zkLoadLE64(manager_.GetBlock(a, nullptr, r, false, 2) + 8), static_cast<uint64_t>(number));
}

TEST_F(BufferManagerTest, TransactionCounterRisesToTheHeaderStamp) {
  TzkBaseFile& f = Create("/c.zk1");
  Fill(f, 1, 1);
  const int64_t last = manager_.GetTransactionNumber();
  zkCloseTestFile(manager_, files_.back());
  TzkBufferManager other("");
  auto g = zkOpenTestFile(other, "/c.zk1");
  EXPECT_EQ(other.GetTransactionNumber(), last);
  other.RaiseTransactionNumber(last - 1);
  EXPECT_EQ(other.NextTransactionNumber(), last + 1);
  zkCloseTestFile(other, g);
}

// ---- Snapshots ----------------------------------------------------------------------------

TEST_F(BufferManagerTest, SnapshotSeesBothFilesAsBeforeACommitThatChangedThem) {
  TzkBaseFile& a = Create("/sa.zk1");
  TzkBaseFile& b = Create("/sb.zk1");
  Fill(a, 2, 1);
  Fill(b, 2, 1);
  TzkTestTransaction snap(manager_, true);
  TzkTestTransaction late(manager_, true);
  EXPECT_EQ(Get(a, &snap, 1), 1);  // snap now sees A
  {
    TzkTestTransaction w(manager_);
    Put(a, w, 1, 2);
    Put(b, w, 1, 2);
    zkWriteTestBlock(manager_, b, w, 3, 2);  // a new block
    w.Commit();
  }
  EXPECT_EQ(Get(a, &snap, 1), 1);
  EXPECT_EQ(Get(b, &snap, 1), 1);
  TzkBlockAccess access(b, 0, "sb", nullptr);
  EXPECT_FALSE(access.IsValidBlock(3, &snap));
  EXPECT_TRUE(access.IsValidBlock(3, nullptr));
  EXPECT_EQ(Get(a, &late, 1), 2);  // it had seen neither file
  EXPECT_EQ(Get(b, nullptr, 1), 2);
  EXPECT_EQ(manager_.SnapshotCount(), 2);
}

// Snapshot reads of committed images take the cache's shared path once the
// snapshot is linked to the file; a block a later commit changed is read
// from the image kept for the snapshot, a block it wrote itself from its
// own copy. Two snapshots and a reader outside a transaction, read again
// after each commit (blocks read before, blocks never read, a block pinned
// across the commit, a second file linked by the commit), each see the
// values of their own moment.
TEST_F(BufferManagerTest, SnapshotReadsKeepTheirMomentAcrossCommits) {
  TzkBaseFile& a = Create("/ka.zk1");
  TzkBaseFile& b = Create("/kb.zk1");
  TzkBaseFile& memory = Create("/km", zkFileFlagMemoryOnly);
  Fill(a, 5, 1);
  Fill(b, 2, 1);
  Fill(memory, 2, 1);
  auto commit = [&](std::initializer_list<std::pair<TzkBaseFile*, uint32_t>> blocks, uint8_t value) {
    TzkTestTransaction w(manager_);
    for (auto [file, n] : blocks) Put(*file, w, n, value);
    w.Commit();
  };
  TzkTestTransaction first(manager_, true);
  for (uint32_t n : {1u, 2u, 3u, 1u, 2u}) EXPECT_EQ(Get(a, &first, n), 1) << n;
  Put(memory, first, 1, 9);
  {
    TzkBlockRelease pinned;
    const uint8_t* image = manager_.GetBlock(a, &first, pinned, false, 2);
    EXPECT_EQ(image[100], 1);
    commit({{&a, 2}, {&a, 3}, {&b, 1}}, 2);
  }
  TzkTestTransaction second(manager_, true);
  commit({{&a, 2}, {&a, 4}}, 3);
  struct TRead {
    TzkBaseFile* File;
    uint32_t Block;
    uint8_t First, Second, Outside;
  };
  const TRead reads[] = {{&a, 1, 1, 1, 1}, {&a, 2, 1, 3, 3}, {&a, 3, 1, 2, 2}, {&a, 4, 1, 3, 3},
                         {&b, 1, 1, 2, 2}, {&memory, 1, 9, 1, 1}};
  for (int round = 0; round < 2; ++round) {
    for (const TRead& r : reads) {
      SCOPED_TRACE(testing::Message() << r.File->FileName() << " block " << r.Block << " round " << round);
      EXPECT_EQ(Get(*r.File, &first, r.Block), r.First);
      EXPECT_EQ(Get(*r.File, &second, r.Block), r.Second);
      EXPECT_EQ(Get(*r.File, nullptr, r.Block), r.Outside);
    }
  }
  first.Rollback();
  EXPECT_EQ(Get(memory, nullptr, 1), 1);
}

// Snapshots one after another over the same two files, each ended before
// the next starts (the next takes the file links the last one let go):
// each sees the blocks and values committed before its first read of a
// file, also across a commit after that read that changes a block of both
// files and appends one to the first.
TEST_F(BufferManagerTest, SnapshotsOneAfterAnotherEachKeepTheirOwnMoment) {
  TzkBaseFile& a = Create("/ra.zk1");
  TzkBaseFile& b = Create("/rb.zk1");
  Fill(a, 2, 1);
  Fill(b, 2, 1);
  TzkBlockAccess access(a, 0, "ra", nullptr);
  uint32_t last = 2;
  for (uint8_t value = 1; value <= 5; ++value, ++last) {
    SCOPED_TRACE(static_cast<int>(value));
    TzkTestTransaction snap(manager_, true);
    EXPECT_EQ(Get(a, &snap, 1), value);
    EXPECT_EQ(Get(b, &snap, 1), value);
    {
      TzkTestTransaction w(manager_);
      Put(a, w, 1, static_cast<uint8_t>(value + 1));
      Put(b, w, 1, static_cast<uint8_t>(value + 1));
      zkWriteTestBlock(manager_, a, w, last + 1, static_cast<uint8_t>(value + 1));
      w.Commit();
    }
    EXPECT_EQ(Get(a, &snap, 1), value);
    EXPECT_EQ(Get(b, &snap, 1), value);
    EXPECT_TRUE(access.IsValidBlock(last, &snap));
    EXPECT_FALSE(access.IsValidBlock(last + 1, &snap));
    EXPECT_TRUE(access.IsValidBlock(last + 1, nullptr));
    EXPECT_EQ(Get(a, nullptr, 1), value + 1);
  }
  EXPECT_EQ(manager_.SnapshotCount(), 0);
}

// A kept view serves one snapshot after another: re-armed (no registration,
// its epoch kept) while no committed image a snapshot may see changed since
// it registered, and ended by whatever changes them or would keep images
// for it, so that the next snapshot registers anew and reads the images
// committed by then: another transaction's commit of a disk file (read by
// the view or not) or of a memory-only file the view read, a writer's first
// copy of a disk block (rolled back later), a commit while its snapshot
// still reads (the view is not parked). A memory-only file the view never
// read committed, the snapshot's own change of a memory-only file rolled
// back, and a file the view read removed leave it parked. Each snapshot
// reads the committed values of its start, also after a commit while it
// reads. Released, the view leaves no snapshot registered.
TEST_F(BufferManagerTest, AKeptViewIsReArmedUntilCommittedImagesChange) {
  TzkBaseFile& a = Create("/va.zk1");
  TzkBaseFile& b = Create("/vb.zk1");
  TzkBaseFile& memory = Create("/vm", zkFileFlagMemoryOnly);
  Create("/vc.zk1");
  const size_t removable = files_.size() - 1;
  Fill(a, 2, 1);
  Fill(b, 2, 1);
  Fill(memory, 1, 1);
  Fill(*files_[removable], 1, 1);
  std::map<TzkBaseFile*, uint8_t> committed{{&a, 1}, {&b, 1}, {&memory, 1}, {files_[removable].get(), 1}};
  const auto commit = [&](TzkBaseFile& f) {
    TzkTestTransaction w(manager_);
    Put(f, w, 1, ++committed[&f]);
    w.Commit();
  };
  struct TStep {
    const char* What;
    // While the snapshot reads (after its first reads), and after its end.
    std::function<void(TzkTestTransaction&)> During;
    std::function<void()> After;
    bool Parked;       // the view parked at the snapshot's end
    bool NextRearmed;  // and still parked for the next snapshot
  };
  const auto none = [](TzkTestTransaction&) {};
  const auto nothing = [] {};
  const TStep steps[] = {
      {"nothing between two snapshots", none, nothing, true, true},
      {"a commit of a disk file it read", none, [&] { commit(a); }, true, false},
      {"a commit of a disk file it did not read", none, [&] { commit(*files_[removable]); }, true, false},
      {"a commit of a memory-only file it did not read", none, [&] { commit(memory); }, true, true},
      {"a commit of a memory-only file it read", [&](TzkTestTransaction& snap) { Get(memory, &snap, 1); },
       [&] { commit(memory); }, true, false},
      {"a writer's first copy, rolled back", none,
       [&] {
         TzkTestTransaction w(manager_);
         Put(b, w, 1, 99);
         EXPECT_EQ(manager_.IdleViewCount(), 0);
         w.Rollback();
       },
       true, false},
      {"a commit while it reads", [&](TzkTestTransaction&) { commit(b); }, nothing, false, false},
      {"its own change of a memory-only file, rolled back",
       [&](TzkTestTransaction& snap) {
         Put(memory, snap, 1, 77);
         EXPECT_EQ(Get(memory, &snap, 1), 77);
       },
       nothing, true, true},
      {"a file it read removed", [&](TzkTestTransaction& snap) { Get(*files_[removable], &snap, 1); },
       [&] { zkCloseTestFile(manager_, files_[removable]); }, true, true},
      {"nothing again", none, nothing, true, true},
  };
  TzkReadView view;
  bool rearmed = false;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const uint64_t epoch = manager_.SnapshotEpoch();
    {
      TzkTestTransaction snap(manager_, true, false, &view);
      EXPECT_EQ(manager_.SnapshotEpoch() == epoch, rearmed);
      EXPECT_EQ(manager_.IdleViewCount(), 0);
      const std::map<TzkBaseFile*, uint8_t> seen = committed;
      for (int round = 0; round < 2; ++round) {
        for (TzkBaseFile* f : {&a, &b}) EXPECT_EQ(Get(*f, &snap, 1), seen.at(f)) << f->FileName();
        if (round == 0) step.During(snap);
      }
      if (snap.ChangedBlockCount() > 0) {
        snap.Rollback();
      } else {
        snap.Commit();
      }
    }
    EXPECT_EQ(manager_.IdleViewCount(), step.Parked ? 1 : 0);
    EXPECT_EQ(manager_.SnapshotCount(), step.Parked ? 1 : 0);
    step.After();
    // Whatever changed committed images ended the parked view at once.
    EXPECT_EQ(manager_.IdleViewCount(), step.NextRearmed ? 1 : 0);
    rearmed = step.NextRearmed;
    for (TzkBaseFile* f : {&a, &b, &memory}) EXPECT_EQ(Get(*f, nullptr, 1), committed[f]) << f->FileName();
  }
  manager_.ReleaseView(view);
  EXPECT_EQ(manager_.IdleViewCount(), 0);
  EXPECT_EQ(manager_.SnapshotCount(), 0);
}

// A commit that changed the header block leaves its committed image checked
// as the next read would check it: a sound header reads back, read after
// read, in a disk file and a memory-only one; a header damaged inside the
// transaction stays unchecked, and every read after the commit reports it.
TEST_F(BufferManagerTest, CommittedHeaderIsCheckedAsAReadChecksIt) {
  for (const uint8_t flags : {uint8_t{0}, uint8_t{zkFileFlagMemoryOnly}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    TzkBaseFile& file = Create(flags ? "/hm" : "/hd.zk1", flags);
    Fill(file, 2, 1);
    ASSERT_NE(file.HeaderFactory(), nullptr);
    TzkBlockAccess access(file, 0, "h", nullptr);
    for (const bool damaged : {false, true}) {
      if (damaged && !flags) continue;  // a disk file's commit refuses to write it
      SCOPED_TRACE(damaged);
      TzkTestTransaction t(manager_);
      {
        TzkBlockRelease r;
        uint8_t* image = access.GetBlock(&t, 0, r, true, 0);
        if (damaged) zkStoreLE32(image + 4, 3);
      }
      Put(file, t, 1, 6);
      t.Commit();
      for (int read = 0; read < 2; ++read) {
        TzkBlockRelease r;
        if (damaged) {
          EXPECT_EQ(CodeOf([&] { access.GetBlock(nullptr, 0, r, false, 0); }), zkErrFileCorrupt);
        } else {
          EXPECT_EQ(zkLoadLE32(access.GetBlock(nullptr, 0, r, false, 0) + 4), 0u);
        }
        EXPECT_EQ(Get(file, nullptr, 1), 6);
      }
    }
  }
}

// More snapshots at once than a file's first link makes room for: each
// reads the file first after another commit, so each sees its own value,
// before and after the ones with higher ids made the file's links grow, and
// after the ones before it ended.
TEST_F(BufferManagerTest, ManySnapshotsAtOnceEachKeepTheirMomentOfAFile) {
  TzkBaseFile& f = Create("/many.zk1");
  Fill(f, 2, 0);
  constexpr int kSnapshots = 40;
  std::vector<std::unique_ptr<TzkTestTransaction>> snaps;
  for (int i = 0; i < kSnapshots; ++i) {
    snaps.push_back(std::make_unique<TzkTestTransaction>(manager_, true));
    ASSERT_EQ(Get(f, snaps.back().get(), 1), i);
    TzkTestTransaction w(manager_);
    Put(f, w, 1, static_cast<uint8_t>(i + 1));
    w.Commit();
  }
  for (int i = 0; i < kSnapshots; ++i) EXPECT_EQ(Get(f, snaps[static_cast<size_t>(i)].get(), 1), i) << i;
  for (int i = 0; i < kSnapshots; i += 2) snaps[static_cast<size_t>(i)].reset();
  for (int i = 1; i < kSnapshots; i += 2) EXPECT_EQ(Get(f, snaps[static_cast<size_t>(i)].get(), 1), i) << i;
  EXPECT_EQ(Get(f, nullptr, 1), kSnapshots);
}

TEST(BufferManagerSnapshotIds, LowestFreeIdIsReused) {
  TzkBufferManager m("");
  auto s0 = std::make_unique<TzkTestTransaction>(m, true);
  auto s1 = std::make_unique<TzkTestTransaction>(m, true);
  auto s2 = std::make_unique<TzkTestTransaction>(m, true);
  EXPECT_EQ(s2->SnapshotId(), 2);
  s1.reset();
  auto s3 = std::make_unique<TzkTestTransaction>(m, true);
  EXPECT_EQ(s3->SnapshotId(), 1);
  std::vector<std::unique_ptr<TzkTestTransaction>> more;
  for (int i = 0; i < 10; ++i) more.push_back(std::make_unique<TzkTestTransaction>(m, true));
  EXPECT_EQ(more.back()->SnapshotId(), 12);
  EXPECT_EQ(m.SnapshotCount(), 13);
}

// ---- Journals and failures ----------------------------------------------------------------

TEST_F(BufferManagerTest, CommitJournalsBeforeAndAfterImages) {
  auto log = std::make_shared<TzkFakeJournalLog>();
  TzkFakeTransactionMgr mgr(manager_, log, "/");
  TzkBaseFile& f = Create("/j.zk1");
  Fill(f, 2, 1);
  f.SetTransactionManager(&mgr);
  TzkTestTransaction t(manager_);
  Put(f, t, 2, 9);
  zkWriteTestBlock(manager_, f, t, 5, 9);
  t.Commit();
  ASSERT_GE(log->Events.size(), 5u);
  EXPECT_EQ(log->Events.front(), "Begin");
  EXPECT_EQ(log->Events[log->Events.size() - 2], "End");
  EXPECT_EQ(log->Events.back(), "Finish");
  for (size_t i = 0; i < log->After.size(); ++i) {
    const std::string& ev = log->Events[i + 1];
    const uint32_t n = static_cast<uint32_t>(std::stoul(ev.substr(ev.find('#') + 1)));
    EXPECT_EQ(zkLoadLE32(log->After[i].data() + 4), n);
    if (n == 5) {
      EXPECT_TRUE(log->Before[i].empty()) << "a new block has no before image";
      EXPECT_EQ(log->After[i][100], 9);
    } else if (n == 2) {
      EXPECT_EQ(log->Before[i][100], 1);
      EXPECT_EQ(log->After[i][100], 9);
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(zkLoadLE32(log->Before[i].data() + 32), 3u);  // block 0's before image keeps the old count
      EXPECT_EQ(zkLoadLE32(log->After[i].data() + 32), 6u);
    }
  }
}

// A transaction that changed no disk file (one that only read, as a
// SELECT's snapshot outside a user transaction; one that wrote a
// memory-only file, as its result table) commits in the cache alone: no
// journal, no block written; its nested levels neither. One that changed a
// disk file commits as ever.
TEST_F(BufferManagerTest, ATransactionWithoutDiskChangesCommitsInTheCacheAlone) {
  auto log = std::make_shared<TzkFakeJournalLog>();
  TzkFakeTransactionMgr mgr(manager_, log, "/");
  TzkBaseFile& f = Create("/r.zk1");
  TzkBaseFile& memory = Create("/m", zkFileFlagMemoryOnly);
  Fill(f, 2, 1);
  Fill(memory, 2, 1);
  f.SetTransactionManager(&mgr);
  struct TCase {
    const char* Name;
    bool Snapshot;
    bool WriteMemory;
    bool WriteDisk;
  };
  uint8_t value = 1;
  for (const TCase& c : {TCase{"snapshot read", true, false, false}, TCase{"read", false, false, false},
                         TCase{"memory-only write", false, true, false}, TCase{"disk write", false, true, true}}) {
    SCOPED_TRACE(c.Name);
    const int64_t cacheOnly = manager_.CacheOnlyCommitCount();
    const uint64_t written = manager_.BlocksWritten();
    const size_t events = log->Events.size();
    ++value;
    TzkTestTransaction t(manager_, c.Snapshot);
    EXPECT_EQ(Get(f, &t, 1), 1);
    t.StartLevel();
    EXPECT_EQ(Get(f, &t, 2), 1);
    if (c.WriteMemory) Put(memory, t, 1, value);
    if (c.WriteDisk) Put(f, t, 2, value);
    t.Commit();
    t.Commit();
    EXPECT_TRUE(t.Ended());
    const bool disk = c.WriteDisk;
    EXPECT_EQ(manager_.CacheOnlyCommitCount(), cacheOnly + (disk ? 0 : 1));
    EXPECT_EQ(manager_.BlocksWritten() > written, disk);
    EXPECT_EQ(log->Events.size() > events, disk);
    if (c.WriteMemory) {
      EXPECT_EQ(Get(memory, nullptr, 1), value);
    }
    if (c.WriteDisk) {
      EXPECT_EQ(Get(f, nullptr, 2), value);
    }
  }
}

TEST_F(BufferManagerTest, JournalFailureLeavesTheTransactionToRollBack) {
  auto log = std::make_shared<TzkFakeJournalLog>();
  TzkFakeTransactionMgr mgr(manager_, log, "/");
  TzkBaseFile& f = Create("/jf.zk1");
  Fill(f, 2, 1);
  f.SetTransactionManager(&mgr);
  log->FailAt = 2;  // the second block record
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opWrite);
  TzkTestTransaction t(manager_);
  Put(f, t, 1, 4);
  Put(f, t, 2, 4);
  EXPECT_EQ(CodeOf([&] { t.Commit(); }), zkErrWriteFailure);
  EXPECT_FALSE(t.Ended());
  EXPECT_EQ(log->Events.back(), "Discard");
  EXPECT_EQ(fs_.OperationCount(), 0u);  // no table write
  EXPECT_EQ(Get(f, &t, 1), 4);
  t.Rollback();
  EXPECT_EQ(Get(f, nullptr, 1), 1);
  log->FailAt = -1;
  TzkTestTransaction again(manager_);
  Put(f, again, 1, 6);
  again.Commit();
  EXPECT_EQ(Get(f, nullptr, 1), 6);
}

TEST_F(BufferManagerTest, FlushListNeverWrittenFailsItsFiles) {
  TzkBaseFile& f = Create("/nw.zk1");
  Fill(f, 1, 1);
  {
    TzkTestTransaction t(manager_);
    Put(f, t, 1, 2);
    std::unique_ptr<TzkFlushList> list = t.CommitInCache();
  }
  EXPECT_TRUE(f.HasFailed());
  EXPECT_EQ(CodeOf([&] { Get(f, nullptr, 1); }), zkErrWriteFailure);
}

// Fails the Nth growth, write or sync of a journaled commit, for every N
// until the commit gets through: a commit that reports success saw no
// failure and survives a crash; a failed one either left the transaction to
// roll back (nothing reached the table) or kept the journal and failed the
// file.
TEST(BufferManagerFaults, FailuresNeverReportSuccess) {
  TzkStorageUnits units;
  int tried = 0, clean = 0, kept = 0, succeeded = 0;
  for (uint32_t kind : {TzkFaultFileSystem::opResize, TzkFaultFileSystem::opWrite, TzkFaultFileSystem::opSync}) {
    for (int errorNumber : {EIO, ENOSPC}) {
      for (uint64_t n = 1; n < 50; ++n) {
        TzkFaultFileSystem fs;
        TzkFileSystemOverride override(fs);
        TzkBufferManager manager("");
        auto log = std::make_shared<TzkFakeJournalLog>();
        TzkFakeTransactionMgr mgr(manager, log, "/");
        auto file = zkCreateTestFile(manager, "/f.zk1");
        file->SetTransactionManager(&mgr);
        {
          TzkTestTransaction t(manager);
          for (uint32_t b = 1; b <= 3; ++b) zkWriteTestBlock(manager, *file, t, b, 1);
          t.Commit();
        }
        file->Flush();
        fs.SyncFolder("/");
        ++tried;
        fs.FailOperation(n, errorNumber, true, kind);
        const size_t eventsBefore = log->Events.size();
        TzkTestTransaction t(manager);
        TzkErrorCode code = 0;
        try {
          zkWriteTestBlock(manager, *file, t, 2, 2);
          zkWriteTestBlock(manager, *file, t, 9, 2);  // growth
          t.Commit();
        } catch (const EzkBaseException& e) {
          code = e.GetErrorCode();
        }
        const bool faulted = fs.FaultsInjected() > 0;
        fs.ClearFaults();
        if (code == 0) {
          ASSERT_FALSE(faulted) << "success reported after a failure, kind " << kind << " n " << n;
          ++succeeded;
          zkCloseTestFile(manager, file);
          fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
          file = zkOpenTestFile(manager, "/f.zk1");
          EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 2), 2);
          EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 9), 2);
          zkCloseTestFile(manager, file);
          break;  // later N fail nothing
        }
        if (!t.Ended()) {
          // Failed before the commit in cache: nothing was written to the
          // table, the journal was discarded, the transaction rolls back.
          ++clean;
          if (log->Events.size() > eventsBefore) {
            EXPECT_EQ(log->Events.back(), "Discard");
          }
          t.Rollback();
          EXPECT_FALSE(file->HasFailed());
          EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 2), 1);
        } else {
          ++kept;
          EXPECT_EQ(log->Events.back(), "Keep");
          EXPECT_TRUE(file->HasFailed());
          EXPECT_TRUE(zkFolderNeedsRecovery("/"));
          EXPECT_EQ(CodeOf([&] { zkReadTestByte(manager, *file, nullptr, 2); }), zkErrWriteFailure);
          try {
            zkCloseTestFile(manager, file);
          } catch (const EzkBaseException&) {
          }
          // Not writable again before its journal is applied.
          EXPECT_EQ(CodeOf([&] { file = zkOpenTestFile(manager, "/f.zk1"); }), zkErrCannotAccessFile);
          if (file) zkCloseTestFile(manager, file);
          zkClearFolderRecoveryMark("/");
        }
        if (file) zkCloseTestFile(manager, file);
      }
    }
  }
  std::printf("commit fault points: %d tried, %d rolled back cleanly, %d kept their journal, %d succeeded\n", tried,
              clean, kept, succeeded);
  EXPECT_EQ(succeeded, 6);
  EXPECT_GT(clean, 0);
  EXPECT_GT(kept, 0);
}

// ---- Early commit of restructure targets ----------------------------------------------

TEST_F(BufferManagerTest, RestructureTargetCommitsEarlyUnderMemoryPressure) {
  manager_.SetMaxRAM(1);
  TzkBaseFile& target = Create("/target.zk1", zkFileFlagRestructure);
  TzkTestTransaction t(manager_);
  for (uint32_t n = 1; n <= 600; ++n) zkWriteTestBlock(manager_, target, t, n, static_cast<uint8_t>(n));
  // The copies did not pile up: the transaction committed early on the way.
  EXPECT_LT(t.ChangedBlockCount(), 600);
  EXPECT_LE(manager_.UsedPages(0) + manager_.UsedPages(1), 256 + 16);
  t.Commit();
  for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(Get(target, nullptr, n), static_cast<uint8_t>(n));
}

TEST_F(BufferManagerTest, NoEarlyCommitWhenAnotherFileIsInTheTransaction) {
  manager_.SetMaxRAM(1);
  manager_.SetTempStoreSize(1);
  TzkBaseFile& target = Create("/target2.zk1", zkFileFlagRestructure);
  TzkBaseFile& live = Create("/live.zk1");
  Fill(live, 1, 1);
  TzkTestTransaction t(manager_);
  Put(live, t, 1, 2);
  for (uint32_t n = 1; n <= 400; ++n) zkWriteTestBlock(manager_, target, t, n, 3);
  EXPECT_EQ(t.ChangedBlockCount(), 400 + 1 + 1);  // nothing committed early
  EXPECT_EQ(Get(live, nullptr, 1), 1);
  t.Rollback();
  EXPECT_EQ(Get(live, nullptr, 1), 1);
}

}  // namespace

namespace {

TEST_F(BufferManagerTest, NestingStatusAndDeadlockDiscard) {
  TzkBaseFile& f = Create("/st.zk1");
  Fill(f, 3, 0);
  TzkTestTransaction t(manager_);
  EXPECT_FALSE(t.IsNested());
  Put(f, t, 1, 1);
  TzkBaseTransactionLevel* l1 = t.StartLevel();
  Put(f, t, 2, 2);
  t.FreezeNesting();
  EXPECT_EQ(t.StartLevel(), l1);  // frozen: only the nesting count grows
  EXPECT_EQ(l1->GetDepth(), 2);
  t.IncLockCount();
  EXPECT_FALSE(t.IsLevelInUse());  // a nesting count is open
  t.Rollback();                    // ends only the nesting, marking the level corrupted
  EXPECT_EQ(l1->GetDepth(), 1);
  EXPECT_TRUE(t.IsLevelInUse());
  t.DecLockCount();
  EXPECT_EQ(t.GetStatus(), 15443u);
  // The deadlock path: newer levels first, the level itself last.
  TzkBaseTransactionLevel* l0 = l1->Parent();
  l0->MarkDeadlocked();
  EXPECT_EQ(t.GetStatus(), zkErrDeadlock);  // checked before corruption
  manager_.DiscardLevel(*l1);
  manager_.DiscardLevel(*l0);
  EXPECT_EQ(Get(f, &t, 1), 0);
  EXPECT_EQ(Get(f, &t, 2), 0);
  EXPECT_EQ(t.ChangedBlockCount(), 0);
  t.Rollback();
  t.Rollback();
  EXPECT_TRUE(t.Ended());
  TzkTestTransaction next(manager_);  // the file is free for another transaction
  Put(f, next, 1, 5);
  next.Commit();
  EXPECT_EQ(Get(f, nullptr, 1), 5);
}

}  // namespace

namespace {

// Every byte of block `n` as `t` (nullptr: the committed view) sees it.
std::vector<uint8_t> WholeBlock(TzkBufferManager& manager, TzkBaseFile& f, TzkBaseTransaction* t, uint32_t n) {
  TzkBlockRelease r;
  const uint8_t* image = manager.GetBlock(f, t, r, false, n);
  return std::vector<uint8_t>(image, image + zkBlockSizeOf(f.SizeIndex()));
}

}  // namespace

// The images outer commits replace serve the copies later transactions
// take (blocks changed and committed statement after statement): blocks of
// two sizes in memory-only files and a disk file, changed round after round
// at bytes that move, committed or rolled back, with a snapshot reading the
// disk file across some rounds. Every block reads whole as written (no
// byte of an earlier image shows through), the snapshot keeps its moment,
// and the mapped pages count only the images blocks hold: after each
// commit before the snapshot as many as before the first round.
TEST_F(BufferManagerTest, ImagesReplacedByCommitsServeLaterCopies) {
  files_.push_back(zkCreateTestFile(manager_, "/small", 0, zkFileFlagMemoryOnly));
  TzkBaseFile& small = *files_.back();
  files_.push_back(zkCreateTestFile(manager_, "/large", 1, zkFileFlagMemoryOnly));
  TzkBaseFile& large = *files_.back();
  TzkBaseFile& disk = Create("/disk.zk1");
  struct TBlock {
    TzkBaseFile* File;
    uint32_t Number;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TBlock> blocks;
  for (TzkBaseFile* f : {&small, &large, &disk}) {
    Fill(*f, 3, 1);
    for (uint32_t n = 1; n <= 3; ++n) blocks.push_back({f, n, WholeBlock(manager_, *f, nullptr, n)});
  }
  std::unique_ptr<TzkTestTransaction> snapshot;
  std::vector<std::vector<uint8_t>> seen;
  // Every block's image in memory, once.
  const int64_t held = manager_.MappedPages();
  for (uint8_t round = 1; round <= 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << int{round});
    const bool commit = round % 4 != 3;
    if (round == 5) {
      snapshot = std::make_unique<TzkTestTransaction>(manager_, true);
      seen.clear();
      for (const TBlock& b : blocks) seen.push_back(WholeBlock(manager_, *b.File, snapshot.get(), b.Number));
    }
    if (round == 9) snapshot.reset();
    TzkTestTransaction t(manager_);
    std::vector<std::vector<uint8_t>> written;
    for (size_t i = 0; i < blocks.size(); ++i) {
      TBlock& b = blocks[i];
      std::vector<uint8_t> bytes = b.Bytes;
      // Some blocks sit out some rounds; the rest change at a moving place.
      if ((i + round) % 3 != 0) {
        TzkBlockRelease r;
        uint8_t* image = manager_.GetBlock(*b.File, &t, r, true, b.Number);
        const size_t at = 64 + (static_cast<size_t>(round) * 97 + i * 13) % (bytes.size() - 64);
        image[at] = static_cast<uint8_t>(round * 7 + i);
        bytes[at] = image[at];
      }
      written.push_back(std::move(bytes));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The transaction's own view: everything but the first 64 bytes (the
      // block's stamp) as written.
      std::vector<uint8_t> own = WholeBlock(manager_, *blocks[i].File, &t, blocks[i].Number);
      ASSERT_TRUE(std::equal(own.begin() + 64, own.end(), written[i].begin() + 64)) << "block " << i;
    }
    if (commit)
      t.Commit();
    else
      t.Rollback();
    for (size_t i = 0; i < blocks.size(); ++i) {
      TBlock& b = blocks[i];
      if (commit) b.Bytes = written[i];
      std::vector<uint8_t> now = WholeBlock(manager_, *b.File, nullptr, b.Number);
      EXPECT_TRUE(std::equal(now.begin() + 64, now.end(), b.Bytes.begin() + 64)) << "block " << i;
      b.Bytes = now;
      // Images are kept for snapshots in disk files (memory-only ones keep
      // none unless asked to).
      if (snapshot && b.File == &disk) {
        EXPECT_EQ(WholeBlock(manager_, *b.File, snapshot.get(), b.Number), seen[i]) << "block " << i;
      }
    }
    if (round < 5) {
      EXPECT_EQ(held, manager_.MappedPages());
    }
  }
}
