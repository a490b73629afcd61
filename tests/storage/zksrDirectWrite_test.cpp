// New blocks of a transaction larger than the cache: eviction writes their
// copies to their own places in the table file (past the committed block
// count) instead of to the temporary storage; reading them again reads the
// table; the commit syncs the table before the journal and journals them
// not; a rollback leaves the counted blocks as they were; a failed write
// falls back to the temporary storage; and a crash at any operation of
// the transaction or its commit recovers to the old or the new state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

#include "zkllFormat.h"
#include "zkseEncryptionEngineBlowfishRC4.h"
#include "zkseJournalTestSupport.h"
#include "zksrFaultFileSystem.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"
#include "zkTestSample.h"

namespace {

using TzkBytes = std::vector<uint8_t>;
using TzkCrashMode = TzkFaultFileSystem::TzkCrashMode;

constexpr uint8_t kDirectAll = zkTableRecords | zkTableIndices | zkTableBlobs;
constexpr const char* kDirectPath = "/db/direct.zk1";
constexpr int32_t kDirectRecords = 40;        // in the table before the transaction
constexpr int32_t kDirectInserts = 1500;      // new records (several MB of new blocks)
constexpr int32_t kDirectBudgetPages = 256;   // MaxRAM 1
// The sanitizer build crashes the matrix at every eleventh operation (and
// the last one), the two journal kinds at different operations; the
// optimised build at every one. (Every 29th was measured no cheaper there:
// the points are not where the case's time goes.)
constexpr uint64_t kSanitizerPointStride = 11;

void Insert(TzkTestTable& table, TzkBaseTransaction& t, int32_t first, int32_t count, uint32_t seed) {
  for (int32_t id = first; id < first + count; ++id) zkWorkloadInsert(table, t, zkWorkloadRecord(id, seed));
}

class DirectWriteTest : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    fs_.SyncFolder("/");
    zkMakeWorkloadDictionary(dictionary_, GetParam());
    TzkBufferManager manager("");
    zkBuildWorkloadTable(manager, dictionary_, kDirectPath, Options(nullptr), kDirectRecords, 7);
    file_ = zkReadWholeFile(fs_, kDirectPath);
  }

  void TearDown() override { zkClearFolderRecoveryMark("/db/"); }

  TzkTableFileOptions Options(TzkBaseTransactionMgr* transactions) const {
    TzkTableFileOptions options;
    if (GetParam() == TzkWorkloadLayout::VariableSegmented) {
      options.Encryption = zkBlowfishRC4EngineName;
      options.Keys = {"direct key"};
    }
    options.Transactions = transactions;
    options.SyncAtCommit = true;
    return options;
  }

  static void Configure(TzkBufferManager& manager) {
    manager.SetMaxRAM(1);
    manager.SetTempStoreSize(int64_t{1} << 20);
  }

  // What a fresh process sees in the table: checker findings and content.
  std::pair<std::string, TzkBytes> Reopened() {
    TzkBufferManager manager("");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(nullptr));
    return {zkFindingsText(zkCheckTable(*table).Findings), zkReadTableContent(*table)};
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkDataDictionary dictionary_;
  TzkBytes file_;
};

TEST_P(DirectWriteTest, NewBlocksGoToTheTableAndCommitWithoutJournalImages) {
  TzkBytes expected;
  {
    TzkBufferManager manager("");
    Configure(manager);
    TzkJournalMgr journals(manager, "/db/");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
    TzkTestTransaction t(manager, false, true);
    manager.ResetPeakMappedPages();
    Insert(*table, t, 1000, kDirectInserts, 5);
    // Several times the budget went to the table; the temporary storage
    // holds only copies of blocks that existed before (index nodes, headers).
    const int64_t direct = manager.DirectWriteCount();
    EXPECT_GT(direct, 2 * kDirectBudgetPages);
    EXPECT_LT(manager.TempStorage().BytesInUse(), direct * 4096 / 8);
    // Read back within the transaction (from the table, decrypted).
    expected = zkReadTableContent(*table, &t);
    EXPECT_LE(manager.PeakMappedPages(), kDirectBudgetPages + 32);
    t.Commit();
    EXPECT_LE(manager.PeakMappedPages(), kDirectBudgetPages + 32);
    EXPECT_EQ(manager.TempStorage().BytesInUse(), 0);
    EXPECT_EQ(zkReadTableContent(*table), expected);
    EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  }
  const auto [findings, content] = Reopened();
  EXPECT_EQ(findings, "");
  EXPECT_EQ(content, expected);
}

TEST_P(DirectWriteTest, JournalHoldsNoImageOfBlocksInTheTable) {
  // The commit is stopped for good at its first table write after the
  // journal of after images became durable: the journal left for recovery
  // is what the commit wrote. It stays far smaller than the new blocks, and
  // recovery gives the committed state (the blocks in the table were
  // synced before the journal).
  int64_t direct = 0;
  TzkBytes expected, before;
  {
    TzkBufferManager manager("");
    Configure(manager);
    // A journal of after images (the default one keeps before images only
    // and never holds new blocks).
    TzkJournalMgr journals(manager, "/db/", &Tzk1xCommitJournalEngine::StaticClassInfo());
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
    TzkTestTransaction t(manager, false, true);
    Insert(*table, t, 1000, kDirectInserts, 5);
    direct = manager.DirectWriteCount();
    ASSERT_GT(direct, 2 * kDirectBudgetPages);
    expected = zkReadTableContent(*table, &t);
    before = zkReadTableContent(*table);
    std::unique_ptr<TzkFlushList> list = t.CommitInCache();
    fs_.FailOperation(1, EIO, true, TzkFaultFileSystem::opWrite);
    EXPECT_THROW(list->WriteAndFlush(true), EzkBaseException);
    list.reset();
    table.reset();
  }
  fs_.ClearFaults();
  fs_.Crash(TzkCrashMode::DropUnsynced);
  const std::vector<std::string> names = zkJournalNames(fs_, "/db/");
  ASSERT_EQ(names.size(), 1u);
  const int64_t journalBytes = static_cast<int64_t>(zkReadWholeFile(fs_, "/db/" + names[0]).size());
  // At most the blocks that were in memory (after images) and the existing
  // blocks the inserts changed (before and after images): far less than
  // the blocks written to the table.
  const int64_t bound = int64_t{2 * kDirectBudgetPages + 64} * 4096;
  EXPECT_LE(journalBytes, bound);
  EXPECT_GT(direct * 4096, bound);
  Tzk1xJournalEngine::Recover("", "/db");
  zkClearFolderRecoveryMark("/db/");
  const auto [findings, content] = Reopened();
  EXPECT_EQ(findings, "");
  EXPECT_EQ(content, expected) << (content == before ? "before state" : "other state");
}

TEST_P(DirectWriteTest, RollbackLeavesTheCountedBlocksAsBefore) {
  TzkBufferManager manager("");
  Configure(manager);
  TzkJournalMgr journals(manager, "/db/");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
  const TzkBytes before = zkReadTableContent(*table);
  const int64_t count = table->File().CommittedBlockCount();
  {
    TzkTestTransaction t(manager, false, true);
    Insert(*table, t, 1000, kDirectInserts, 5);
    ASSERT_GT(manager.DirectWriteCount(), 2 * kDirectBudgetPages);
    t.Rollback();
  }
  EXPECT_EQ(table->File().CommittedBlockCount(), count);
  EXPECT_EQ(zkReadTableContent(*table), before);
  EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  const TzkBytes now = zkReadWholeFile(fs_, kDirectPath);
  ASSERT_GE(now.size(), static_cast<size_t>(count) * 4096);
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + count * 4096, file_.begin()));
  table.reset();
  // The next process reuses those block numbers from blank images.
  TzkBytes expected;
  {
    TzkBufferManager next("");
    TzkJournalMgr nextJournals(next, "/db/");
    std::unique_ptr<TzkTestTable> reopened =
        TzkTestTable::Open(next, dictionary_, kDirectPath, kDirectAll, Options(&nextJournals));
    TzkTestTransaction t(next, false, true);
    Insert(*reopened, t, 5000, 50, 9);
    t.Commit();
    expected = zkReadTableContent(*reopened);
  }
  const auto [findings, content] = Reopened();
  EXPECT_EQ(findings, "");
  EXPECT_EQ(content, expected);
}

TEST_P(DirectWriteTest, NestedLevelOverBlocksInTheTableRollsBackAndCommits) {
  TzkBufferManager manager("");
  Configure(manager);
  TzkJournalMgr journals(manager, "/db/");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
  TzkTestTransaction t(manager, false, true);
  Insert(*table, t, 1000, kDirectInserts, 5);
  ASSERT_GT(manager.DirectWriteCount(), 2 * kDirectBudgetPages);
  const TzkBytes outer = zkReadTableContent(*table, &t);
  // A nested level changes records whose blocks lie in the table, then is
  // rolled back: the outer level's images come back from the table.
  t.StartLevel();
  for (int32_t id = 1000; id < 1000 + kDirectInserts; id += 7)
    ASSERT_TRUE(zkWorkloadUpdate(*table, t, zkWorkloadRecord(id, 11)));
  t.Rollback();
  // As the server's root table does after every rollback: the engines drop
  // what they remember of the rolled-back level's allocations.
  table->Records()->AfterRollback(t);
  if (table->Blobs()) table->Blobs()->AfterRollback(t);
  EXPECT_EQ(zkReadTableContent(*table, &t), outer);
  // A second nested level's changes are committed into the outer level.
  t.StartLevel();
  for (int32_t id = 1000; id < 1000 + kDirectInserts; id += 5)
    ASSERT_TRUE(zkWorkloadDelete(*table, t, id));
  t.Commit();
  const TzkBytes expected = zkReadTableContent(*table, &t);
  EXPECT_NE(expected, outer);
  t.Commit();
  EXPECT_EQ(zkReadTableContent(*table), expected);
  EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  table.reset();
  const auto [findings, content] = Reopened();
  EXPECT_EQ(findings, "");
  EXPECT_EQ(content, expected);
}

TEST_P(DirectWriteTest, FailedWriteFallsBackToTheTemporaryStorage) {
  // A one-off failure of the n-th write during the transaction (a direct
  // write: inserts make new blocks): the image goes to the temporary
  // storage and the transaction carries on and commits.
  for (const auto& [n, error] : std::vector<std::pair<uint64_t, int>>{{1, ENOSPC}, {1, EIO}, {9, EIO}}) {
    SCOPED_TRACE(zkFormat("write %d fails with errno %d", static_cast<int64_t>(n), error));
    zkWriteWholeFile(fs_, kDirectPath, file_);
    TzkBytes expected;
    {
      TzkBufferManager manager("");
      Configure(manager);
      TzkJournalMgr journals(manager, "/db/");
      std::unique_ptr<TzkTestTable> table =
          TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
      TzkTestTransaction t(manager, false, true);
      Insert(*table, t, 1000, 200, 5);  // fills the cache
      fs_.FailOperation(n, error, false, TzkFaultFileSystem::opWrite);
      const int64_t directBefore = manager.DirectWriteCount();
      const int64_t tempBefore = manager.TempStorage().BytesInUse();
      Insert(*table, t, 1200, kDirectInserts, 5);
      EXPECT_EQ(fs_.FaultsInjected(), 1u);
      EXPECT_GT(manager.DirectWriteCount(), directBefore);
      EXPECT_GT(manager.TempStorage().BytesInUse(), tempBefore);
      expected = zkReadTableContent(*table, &t);
      t.Commit();
      EXPECT_EQ(zkReadTableContent(*table), expected);
    }
    fs_.ClearFaults();
    const auto [findings, content] = Reopened();
    EXPECT_EQ(findings, "");
    EXPECT_EQ(content, expected);
  }
}

TEST_P(DirectWriteTest, BlocksInTheTableKeepNoBlockObjects) {
  // A transaction several times the cache: a block written to the table
  // keeps its number only, not its block objects, until it is used again;
  // reading it gives what was written, and the commit and the rollback
  // both settle the numbers. The objects held stay near what the budget
  // holds, however many blocks went to the table.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    zkWriteWholeFile(fs_, kDirectPath, file_);
    TzkBytes expected;
    {
      TzkBufferManager manager("");
      Configure(manager);
      TzkJournalMgr journals(manager, "/db/");
      std::unique_ptr<TzkTestTable> table =
          TzkTestTable::Open(manager, dictionary_, kDirectPath, kDirectAll, Options(&journals));
      const TzkBytes before = zkReadTableContent(*table);
      const int64_t existing = table->File().CommittedBlockCount();
      TzkTestTransaction t(manager, false, true);
      manager.ResetPeakBlockObjects();
      manager.ResetPeakMappedPages();
      Insert(*table, t, 1000, 2 * kDirectInserts, 5);
      const int64_t direct = manager.DirectWriteCount();
      ASSERT_GT(direct, 3 * kDirectBudgetPages);
      EXPECT_GT(manager.ForgottenDirectBlockCount(), direct / 2);
      EXPECT_LE(manager.PeakBlockObjects(), kDirectBudgetPages + existing + 64);
      EXPECT_LE(manager.PeakMappedPages(), kDirectBudgetPages + 32);
      expected = commit ? zkReadTableContent(*table, &t) : before;
      EXPECT_LE(manager.PeakBlockObjects(), kDirectBudgetPages + existing + 64);
      if (commit)
        t.Commit();
      else
        t.Rollback();
      EXPECT_EQ(manager.ForgottenDirectBlockCount(), 0);
      EXPECT_EQ(t.ChangedBlockCount(), 0);
      EXPECT_LE(manager.PeakMappedPages(), kDirectBudgetPages + 32);
      EXPECT_EQ(zkReadTableContent(*table), expected);
      EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
    }
    const auto [findings, content] = Reopened();
    EXPECT_EQ(findings, "");
    EXPECT_EQ(content, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DirectWriteTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? "StaticSimple" : "VariableSegmented";
                         });

// A crash at every counted operation from the start of a transaction whose
// new blocks leave memory (no cache budget: every unpinned image is
// evicted) through the end of its commit: the direct writes, the table
// sync before the journal, the journal, the write-out. Recovery gives the
// state before or after (after whenever the commit reported success) and
// the checker finds nothing.
TEST(DirectWriteCrashMatrix, CrashAtEveryOperationOfALargeTransaction) {
  constexpr uint32_t kCounted = TzkFaultFileSystem::opOpen | TzkFaultFileSystem::opWrite |
                                TzkFaultFileSystem::opSync | TzkFaultFileSystem::opResize |
                                TzkFaultFileSystem::opFolder;
  TzkStorageUnits units;
  TzkDataDictionary dictionary;
  zkMakeWorkloadDictionary(dictionary, TzkWorkloadLayout::VariableSegmented);
  TzkTableFileOptions plain;
  plain.Encryption = zkBlowfishRC4EngineName;
  plain.Keys = {"matrix key"};
  plain.SyncAtCommit = true;
  TzkBytes initial;
  {
    TzkFaultFileSystem fs;
    TzkFileSystemOverride use(fs);
    fs.CreateFolder("/db");
    TzkBufferManager manager("");
    zkBuildWorkloadTable(manager, dictionary, kDirectPath, plain, 12, 3);
    initial = zkReadWholeFile(fs, kDirectPath);
  }
  struct TzkOutcome {
    bool Committed = false;
    uint64_t Operations = 0;
    int64_t Direct = 0;
    int64_t Forgotten = 0;       // blocks kept as numbers only before the commit
    int64_t PeakMapped = 0;      // images in memory, transaction and commit
    int64_t PeakObjects = 0;     // block objects, transaction and commit
    std::string Problem;
    TzkBytes Content;
  };
  auto run = [&](const TzkJournalEngineClass* cls, std::optional<uint64_t> failAt, bool doCommit) {
    TzkOutcome o;
    TzkFaultFileSystem fs;
    TzkFileSystemOverride use(fs);
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    zkWriteWholeFile(fs, kDirectPath, initial);
    fs.SyncFolder("/db/");
    {
      TzkBufferManager manager("");
      manager.SetMaxRAM(0);
      manager.SetTempStoreSize(int64_t{1} << 20);
      TzkJournalMgr journals(manager, "/db/", cls);
      TzkTableFileOptions options = plain;
      options.Transactions = &journals;
      std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kDirectPath, kDirectAll, options);
      if (doCommit) {
        fs.FailOperation(failAt.value_or(0), EIO, true, kCounted);
        TzkTestTransaction t(manager);
        manager.ResetPeakMappedPages();
        manager.ResetPeakBlockObjects();
        try {
          Insert(*table, t, 100, 14, 77);
          static_cast<void>(zkWorkloadUpdate(*table, t, zkWorkloadRecord(2, 78)));
          static_cast<void>(zkWorkloadDelete(*table, t, 5));
          o.Forgotten = manager.ForgottenDirectBlockCount();
          t.Commit();
          o.Committed = true;
        } catch (const EzkBaseException&) {
          try {
            if (!t.Ended()) t.Rollback();
          } catch (const EzkBaseException&) {
          }
        }
        o.Operations = fs.OperationCount();
        o.Direct = manager.DirectWriteCount();
        o.PeakMapped = manager.PeakMappedPages();
        o.PeakObjects = manager.PeakBlockObjects();
      }
      table.reset();
    }
    fs.ClearFaults();
    fs.Crash(TzkCrashMode::DropUnsynced);
    try {
      Tzk1xJournalEngine::Recover("", "/db");
    } catch (const EzkBaseException& e) {
      o.Problem += std::string("recovery: ") + e.what() + "; ";
    }
    zkClearFolderRecoveryMark("/db/");
    try {
      TzkBufferManager manager("");
      std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kDirectPath, kDirectAll, plain);
      o.Problem += zkFindingsText(zkCheckTable(*table).Findings);
      o.Content = zkReadTableContent(*table);
    } catch (const EzkBaseException& e) {
      o.Problem += std::string("unreadable: ") + e.what();
    }
    return o;
  };
  // Journals of before images (the default) and of after images.
  uint64_t phase = 0;  // where the sample starts: half a stride further for the second kind
  for (const TzkJournalEngineClass* cls :
       {&Tzk1xRollbackJournalEngine::StaticClassInfo(), &Tzk1xCommitJournalEngine::StaticClassInfo()}) {
    SCOPED_TRACE(cls == &Tzk1xCommitJournalEngine::StaticClassInfo() ? "after images" : "before images");
    const TzkOutcome before = run(cls, std::nullopt, false);
    const TzkOutcome full = run(cls, std::nullopt, true);
    ASSERT_TRUE(full.Committed);
    ASSERT_EQ(before.Problem, "");
    ASSERT_EQ(full.Problem, "");
    ASSERT_NE(before.Content, full.Content);
    ASSERT_GT(full.Direct, 8);  // the matrix crosses many direct writes
    // ... and blocks kept as numbers only, which the commit settles. No
    // budget: what is mapped is what is pinned.
    ASSERT_GT(full.Forgotten, 4);
    std::cout << "direct write crash matrix: " << full.Operations << " operations, " << full.Direct
              << " direct writes, " << full.Forgotten << " kept as numbers; peaks " << full.PeakMapped
              << " mapped pages, " << full.PeakObjects << " block objects" << std::endl;
    int held = 0, tried = 0;
    const uint64_t stride = zkTestSampleStride(kSanitizerPointStride);
    for (uint64_t k = 0; k <= full.Operations; ++k) {
      if ((k + phase) % stride != 0 && k != full.Operations) continue;
      ++tried;
      const TzkOutcome o = run(cls, k + 1, true);
      const bool ok = o.Problem.empty() && (o.Content == full.Content || (!o.Committed && o.Content == before.Content));
      EXPECT_LE(o.PeakMapped, 32) << "crash after operation " << k;
      if (ok)
        ++held;
      else
        ADD_FAILURE() << "crash after operation " << k << ": committed " << o.Committed << ", "
                      << (o.Content == full.Content     ? "after state"
                          : o.Content == before.Content ? "before state"
                                                        : "other state")
                      << "; " << o.Problem;
    }
    EXPECT_EQ(held, tried);
    phase += stride / 2;
  }
}

}  // namespace
