// A transaction's first copy of a committed disk block takes the committed
// image's memory over instead of copying it: the cache holds one image per
// changed block, not two. The committed view stays readable (from the
// file) while the transaction runs, a rollback gives it back, and a commit
// writes what the transaction saw.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"
#include "zkseJournalTestSupport.h"

namespace {

using TzkBytes = std::vector<uint8_t>;

constexpr uint8_t kCopyTables = zkTableRecords | zkTableIndices | zkTableBlobs;
constexpr const char* kCopyPath = "/db/copies.zk1";
constexpr int32_t kCopyRecords = 400;

class CopyTakesImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    zkMakeWorkloadDictionary(dictionary_, TzkWorkloadLayout::StaticSimple);
    TzkBufferManager manager("");
    zkBuildWorkloadTable(manager, dictionary_, kCopyPath, Options(nullptr), kCopyRecords, 3);
  }

  static TzkTableFileOptions Options(TzkBaseTransactionMgr* transactions) {
    TzkTableFileOptions options;
    options.Transactions = transactions;
    options.SyncAtCommit = true;
    return options;
  }

  int64_t FileBlocks() { return static_cast<int64_t>(zkReadWholeFile(fs_, kCopyPath).size() / 4096); }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride use_{fs_};
  TzkDataDictionary dictionary_;
};

TEST_F(CopyTakesImageTest, ChangedBlocksAreHeldOnceAndTheCommittedViewStays) {
  TzkBufferManager manager("");
  manager.SetMaxRAM(64);
  TzkJournalMgr journals(manager, "/db/");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary_, kCopyPath, kCopyTables, Options(&journals));
  const TzkBytes before = zkReadTableContent(*table);  // every block in memory
  const int64_t blocks = FileBlocks();
  const int64_t mapped = manager.MappedPages();
  ASSERT_GT(mapped, blocks / 2);
  TzkBytes expected;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TzkTestTransaction t(manager, false, true);
    ASSERT_GT(zkWorkloadUpdateRange(*table, t, 1, kCopyRecords + 1, 9), kCopyRecords / 2);
    expected = zkReadTableContent(*table, &t);
    ASSERT_NE(expected, before);
    // Each changed block once: what grew is a few new blocks and headers,
    // not a copy of every changed block (most of the file's).
    const int64_t grown = manager.MappedPages() - mapped;
    EXPECT_LT(grown, blocks / 10) << "of " << blocks << " blocks";
    // The committed view, read again from the file.
    EXPECT_EQ(zkReadTableContent(*table), before);
    if (commit)
      t.Commit();
    else
      t.Rollback();
    EXPECT_EQ(zkReadTableContent(*table), commit ? expected : before);
    EXPECT_EQ(zkFindingsText(zkCheckTable(*table).Findings), "");
  }
  table.reset();
  // What the next process sees.
  TzkBufferManager next("");
  std::unique_ptr<TzkTestTable> reopened =
      TzkTestTable::Open(next, dictionary_, kCopyPath, kCopyTables, Options(nullptr));
  EXPECT_EQ(zkReadTableContent(*reopened), expected);
  EXPECT_EQ(zkFindingsText(zkCheckTable(*reopened).Findings), "");
}

}  // namespace
