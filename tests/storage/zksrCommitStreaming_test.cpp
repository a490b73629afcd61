// Outer commits of transactions larger than the cache: the commit streams
// the changed blocks in batches (journal records, then the table
// write-out) instead of bringing them all into memory, rolls back cleanly,
// and writes the same bytes as a commit whose blocks all stayed in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <optional>

#include "zkseEncryptionEngineBlowfishRC4.h"
#include "zksrFaultFileSystem.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"
#include "zkseJournalTestSupport.h"
#include "zkTestSample.h"

namespace {

using TzkBytes = std::vector<uint8_t>;

constexpr uint8_t kStreamingAll = zkTableRecords | zkTableIndices | zkTableBlobs;
constexpr const char* kPath = "/db/big.zk1";
constexpr int32_t kRecords = 60;     // in the table before the big transaction
constexpr int32_t kInserts = 1500;   // in the big transaction (several MB of blocks)
constexpr int32_t kBudgetPages = 256;  // MaxRAM 1

// Inserts many records (new blocks past the committed end), updates and
// deletes existing ones (blocks with before images).
void BigChange(TzkTestTable& table, TzkBaseTransaction& t) {
  for (int32_t id = 1000; id < 1000 + kInserts; ++id) zkWorkloadInsert(table, t, zkWorkloadRecord(id, 5));
  for (int32_t id = 2; id <= kRecords; id += 3) static_cast<void>(zkWorkloadUpdate(table, t, zkWorkloadRecord(id, 9)));
  for (int32_t id = 4; id <= kRecords; id += 5) static_cast<void>(zkWorkloadDelete(table, t, id));
}

class CommitStreamingTest : public ::testing::TestWithParam<TzkWorkloadLayout> {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    zkMakeWorkloadDictionary(dictionary_, GetParam());
    TzkBufferManager manager("");
    zkBuildWorkloadTable(manager, dictionary_, kPath, Options(nullptr), kRecords, 3);
    file_ = zkReadWholeFile(fs_, kPath);
  }

  TzkTableFileOptions Options(TzkBaseTransactionMgr* transactions) const {
    TzkTableFileOptions options;
    if (GetParam() == TzkWorkloadLayout::VariableSegmented) {
      options.Encryption = zkBlowfishRC4EngineName;
      options.Keys = {"streaming key"};
    }
    options.Transactions = transactions;
    options.SyncAtCommit = true;
    return options;
  }

  // A manager with a cache of `megabytes` and a temporary storage.
  static void Configure(TzkBufferManager& manager, int32_t megabytes) {
    manager.SetMaxRAM(megabytes);
    manager.SetTempStoreSize(int64_t{1} << 20);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkDataDictionary dictionary_;
  TzkBytes file_;
};

TEST_P(CommitStreamingTest, TransactionLargerThanTheCacheCommitsWithinTheBudget) {
  TzkBytes expected;
  {
    TzkBufferManager manager("");
    Configure(manager, 1);
    TzkJournalMgr journals(manager, "/db/");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(&journals));
    TzkTestTransaction t(manager, false, true);
    BigChange(*table, t);
    expected = zkReadTableContent(*table, &t);
    // The transaction's blocks are several times the budget; most of them
    // wait in the temporary storage.
    // (new blocks out of memory went straight to the table)
    ASSERT_GT(manager.TempStorage().BytesInUse() + manager.DirectWriteCount() * 4096,
              int64_t{3} * kBudgetPages * 4096);
    manager.ResetPeakMappedPages();
    t.Commit();
    // Only what was in memory already, and no image brought back for the
    // commit: the budget and a little room for block 0 and the header.
    EXPECT_LE(manager.PeakMappedPages(), kBudgetPages + 32);
    // Committed images that waited in the temporary storage are on disk now.
    EXPECT_EQ(manager.TempStorage().BytesInUse(), 0);
    EXPECT_EQ(zkReadTableContent(*table), expected);
    EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  }
  // What the next process sees.
  TzkBufferManager manager("");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(nullptr));
  EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  EXPECT_EQ(zkReadTableContent(*table), expected);
}

TEST_P(CommitStreamingTest, TransactionLargerThanTheCacheRollsBack) {
  TzkBufferManager manager("");
  Configure(manager, 1);
  TzkJournalMgr journals(manager, "/db/");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(&journals));
  const TzkBytes before = zkReadTableContent(*table);
  {
    TzkTestTransaction t(manager, false, true);
    BigChange(*table, t);
    ASSERT_GT(manager.TempStorage().BytesInUse() + manager.DirectWriteCount(), 0);
    t.Rollback();
  }
  EXPECT_EQ(manager.TempStorage().BytesInUse(), 0);
  EXPECT_EQ(zkReadTableContent(*table), before);
  EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  // New blocks written out during the transaction lie past the block
  // count the table keeps; the blocks it counts are as before.
  const int64_t counted = int64_t{table->File().CommittedBlockCount()} * 4096;
  const TzkBytes now = zkReadWholeFile(fs_, kPath);
  ASSERT_LE(counted, static_cast<int64_t>(std::min(now.size(), file_.size())));
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + counted, file_.begin()));
}

TEST_P(CommitStreamingTest, BatchedWriteOutWritesTheSameBytesAsACommitInMemory) {
  // The same transaction once with every block in memory and once through
  // the temporary storage, from the same transaction number: the table
  // files agree byte for byte.
  std::vector<TzkBytes> results;
  std::vector<uint64_t> writes;
  for (int32_t megabytes : {256, 1}) {
    zkWriteWholeFile(fs_, kPath, file_);
    TzkBufferManager::ResetTransactionNumberForTesting();
    TzkBufferManager manager("");
    Configure(manager, megabytes);
    TzkJournalMgr journals(manager, "/db/");
    {
      std::unique_ptr<TzkTestTable> table =
          TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(&journals));
      TzkTestTransaction t(manager, false, true);
      BigChange(*table, t);
      fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opWrite);
      t.Commit();
      writes.push_back(fs_.OperationCount());
    }
    results.push_back(zkReadWholeFile(fs_, kPath));
  }
  // Index nodes carry a random salt in their change counter (bytes 16..23);
  // the rest of every block agrees. (Encrypted blocks differ wherever their
  // plain text does; their content is compared through the engines.)
  ASSERT_EQ(results[0].size(), results[1].size());
  if (Options(nullptr).Encryption.empty()) {
    for (size_t block = 0; block < results[0].size() / 4096; ++block) {
      uint8_t* images[2] = {results[0].data() + block * 4096, results[1].data() + block * 4096};
      if (std::memcmp(images[0], "ZKIH", 4) == 0)
        for (uint8_t* image : images) std::memset(image + 16, 0, 8);
    }
    EXPECT_TRUE(results[0] == results[1]);
  }
  // Consecutive blocks go out together: far fewer writes than blocks
  // (the file grew by about a thousand blocks), counting the journal's
  // and, with the small cache, the temporary storage's.
  const uint64_t grown = (results[0].size() - file_.size()) / 4096;
  ASSERT_GT(grown, 900u);
  EXPECT_LT(writes[0], grown / 8);
}

TEST_P(CommitStreamingTest, ChangedBlocksInTheTemporaryStorageKeepNoBlockObjects) {
  // Every record of a table several times the cache is changed in one
  // transaction: the copies wait in the temporary storage, each kept as its
  // slot only (no block objects) until it is used again. Committed with
  // either journal kind, or rolled back; the objects held stay near what
  // the budget holds, and what a fresh process reads is the committed or
  // the old content.
  constexpr int32_t kMany = 1500;
  TzkBytes base;
  {
    TzkBufferManager manager("");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(nullptr));
    TzkTestTransaction t(manager, false, true);
    for (int32_t id = 1000; id < 1000 + kMany; ++id) zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 5));
    t.Commit();
  }
  base = zkReadWholeFile(fs_, kPath);
  struct TzkCase {
    const char* Name;
    const TzkJournalEngineClass* Journal;
    bool Commit;
    bool Snapshot;  // a snapshot transaction reads the table across the commit
  };
  const TzkCase cases[] = {{"before images, commit", &Tzk1xRollbackJournalEngine::StaticClassInfo(), true, false},
                           {"after images, commit", &Tzk1xCommitJournalEngine::StaticClassInfo(), true, false},
                           {"snapshot open, commit", &Tzk1xRollbackJournalEngine::StaticClassInfo(), true, true},
                           {"rollback", &Tzk1xRollbackJournalEngine::StaticClassInfo(), false, false}};
  // Each case reads and decrypts the table several times over through a
  // 1 MB cache (tens of seconds under the sanitizers for the four): they
  // visit every other case, the optimised tree all four.
  const uint64_t stride = zkTestSampleStride(2);
  for (size_t i = 0; i < std::size(cases); i += stride) {
    const TzkCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    zkWriteWholeFile(fs_, kPath, base);
    TzkBytes expected;
    {
      TzkBufferManager manager("");
      Configure(manager, 1);
      TzkJournalMgr journals(manager, "/db/", c.Journal);
      std::unique_ptr<TzkTestTable> table =
          TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(&journals));
      const TzkBytes before = zkReadTableContent(*table);
      std::optional<TzkTestTransaction> snapshot;
      if (c.Snapshot) {
        snapshot.emplace(manager, true);
        ASSERT_EQ(zkReadTableContent(*table, &*snapshot), before);
      }
      TzkTestTransaction t(manager, false, true);
      manager.ResetPeakBlockObjects();
      manager.ResetPeakMappedPages();
      ASSERT_EQ(zkWorkloadUpdateRange(*table, t, 1000, 1000 + kMany, 9), kMany);
      ASSERT_GT(t.ChangedBlockCount(), 3 * kBudgetPages);
      EXPECT_GT(manager.ForgottenDirectBlockCount(), t.ChangedBlockCount() / 2);
      EXPECT_LE(manager.PeakBlockObjects(), 2 * kBudgetPages + 64);
      expected = c.Commit ? zkReadTableContent(*table, &t) : before;
      EXPECT_NE(expected == before, c.Commit);
      if (c.Commit)
        t.Commit();
      else
        t.Rollback();
      EXPECT_EQ(manager.ForgottenDirectBlockCount(), 0);
      if (!c.Snapshot) {
        // (With a snapshot open the commit keeps the replaced images for it,
        // in memory and in the temporary storage, through block objects.)
        EXPECT_EQ(manager.TempStorage().BytesInUse(), 0);
        EXPECT_LE(manager.PeakBlockObjects(), 2 * kBudgetPages + 64);
        EXPECT_LE(manager.PeakMappedPages(), kBudgetPages + 32);
      }
      EXPECT_EQ(zkReadTableContent(*table), expected);
      EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
      // The snapshot still sees the table as it was when it started.
      if (snapshot) {
        EXPECT_EQ(zkReadTableContent(*table, &*snapshot), before);
      }
    }
    TzkBufferManager manager("");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(nullptr));
    EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
    EXPECT_EQ(zkReadTableContent(*table), expected);
  }
}

TEST_P(CommitStreamingTest, TheTemporaryStorageIsReplacedOnlyAfterTheCommitsInFlight) {
  // The commit gathers the slots of copies in the temporary storage under
  // the padlock and reads them when it writes the after images outside it.
  // A replacement of the storage asked for in between (here from the seam
  // between the phases) waits for the commit's end: the journal and the
  // table get the copies' images, and the replacement happens after.
  constexpr int32_t kMany = 1500;
  {
    TzkBufferManager manager("");
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(nullptr));
    TzkTestTransaction t(manager, false, true);
    for (int32_t id = 1000; id < 1000 + kMany; ++id) zkWorkloadInsert(*table, t, zkWorkloadRecord(id, 5));
    t.Commit();
  }
  TzkBytes expected;
  {
    TzkBufferManager manager("");
    Configure(manager, 1);
    TzkJournalMgr journals(manager, "/db/", &Tzk1xCommitJournalEngine::StaticClassInfo());
    std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(&journals));
    TzkTestTransaction t(manager, false, true);
    ASSERT_EQ(zkWorkloadUpdateRange(*table, t, 1000, 1000 + kMany, 9), kMany);
    ASSERT_GT(manager.TempStorage().BytesInUse(), 0);
    expected = zkReadTableContent(*table, &t);
    int hookCalls = 0;
    manager.SetCommitPhaseHook([&] {
      ++hookCalls;
      manager.SetTempStoreSize(0);
      // Deferred: the copies are still where the commit expects them.
      EXPECT_TRUE(manager.TempStorage().IsAvailable(0));
      EXPECT_GT(manager.TempStorage().BytesInUse(), 0);
    });
    t.Commit();
    manager.SetCommitPhaseHook(nullptr);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_FALSE(manager.TempStorage().IsAvailable(0));  // replaced at the commit's end
    EXPECT_EQ(zkReadTableContent(*table), expected);
    EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  }
  TzkBufferManager manager("");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kPath, kStreamingAll, Options(nullptr));
  EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  EXPECT_EQ(zkReadTableContent(*table), expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CommitStreamingTest,
                         ::testing::Values(TzkWorkloadLayout::StaticSimple, TzkWorkloadLayout::VariableSegmented),
                         [](const auto& info) {
                           return info.param == TzkWorkloadLayout::StaticSimple ? "StaticSimple" : "VariableSegmented";
                         });

}  // namespace
