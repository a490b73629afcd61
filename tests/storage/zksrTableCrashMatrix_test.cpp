// The crash matrix over real table operations: one commit inserts, updates
// and deletes records (two indexes, BLOBs) in two tables of one journaled
// folder - one with static records and simple BLOBs, one encrypted with
// variable compressed records and segmented BLOBs - growing both files and
// freeing blocks. The commit is cut off after every file-system operation
// with the unsynced data dropped or torn; it meets a one-off EIO or ENOSPC
// at each operation and the machine then crashes; and the recovery itself
// is cut off at each of its operations and run again. After recovery the
// checker finds nothing in either table, and the logical content of both
// (records, both indexes both ways, BLOB bytes) is exactly the state before
// the commit or after it - after it whenever the commit reported success.
// A second matrix runs the same with a larger commit and no cache budget,
// so that the commit streams its blocks from the temporary storage.
#include <gtest/gtest.h>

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

namespace {

using TzkBytes = std::vector<uint8_t>;
using TzkCrashMode = TzkFaultFileSystem::TzkCrashMode;

constexpr uint32_t kCountedOps = TzkFaultFileSystem::opOpen | TzkFaultFileSystem::opWrite |
                                 TzkFaultFileSystem::opSync | TzkFaultFileSystem::opResize |
                                 TzkFaultFileSystem::opFolder;
constexpr uint8_t kMatrixAll = zkTableRecords | zkTableIndices | zkTableBlobs;

// The sanitizer build runs a reduced but complete-in-kind matrix: every
// variant, at every third cut point (torn at every sixth), and the
// recovery cut off after fewer crash points.
#ifdef ZK_ADDRESS_SANITIZER
constexpr uint32_t kTearSeeds = 1;
constexpr uint64_t kPointStride = 3;
constexpr uint64_t kTearStride = 6;
constexpr uint64_t kRecoveryStride = 24;
#else
constexpr uint32_t kTearSeeds = 3;
constexpr uint64_t kPointStride = 1;
constexpr uint64_t kTearStride = 1;
constexpr uint64_t kRecoveryStride = 3;
#endif
static_assert(kRecoveryStride % kPointStride == 0, "recovery cuts follow crash points that are run");

struct TzkTableSpec {
  const char* Path;
  TzkWorkloadLayout Layout;
  bool Encrypted;
  int32_t Records;  // before the commit
};
const TzkTableSpec kTables[] = {{"/db/A.zk1", TzkWorkloadLayout::StaticSimple, false, 24},
                                {"/db/B.zk1", TzkWorkloadLayout::VariableSegmented, true, 16}};

TzkTableFileOptions OptionsOf(const TzkTableSpec& spec, TzkBaseTransactionMgr* transactions) {
  TzkTableFileOptions options;
  if (spec.Encrypted) {
    options.Encryption = zkBlowfishRC4EngineName;
    options.Keys = {"matrix key"};
  }
  options.Transactions = transactions;
  options.SyncAtCommit = true;
  return options;
}

// How the commit meets the cache: the default cache, or no cache budget
// at all (every image the transaction does not hold pinned leaves memory:
// copies wait in the temporary storage, committed images are dropped), with
// more inserts, so that the commit streams its journal records and its
// write-out in several batches.
struct TzkCacheSetup {
  int32_t CacheMB = -1;  // -1: the manager's default, no temporary storage
  int32_t ExtraInserts = 0;
  bool EmptyFirstTable = false;  // the commit deletes every record of table 0 instead
};

// The commit under test, on table i.
void Change(TzkTestTable& table, TzkBaseTransaction& t, size_t i, const TzkCacheSetup& setup) {
  if (setup.EmptyFirstTable && i == 0) {
    // A whole-table delete: records one by one, then both indexes freed.
    static_cast<void>(zkWorkloadDeleteAll(table, t));
    return;
  }
  const int32_t inserts = (i == 0 ? 6 : 3) + setup.ExtraInserts;
  for (int32_t id = 101; id < 101 + inserts; ++id) zkWorkloadInsert(table, t, zkWorkloadRecord(id, 77));
  for (int32_t id : {2, 3, 4}) static_cast<void>(zkWorkloadUpdate(table, t, zkWorkloadRecord(id, 78)));
  for (int32_t id : {8, 9}) static_cast<void>(zkWorkloadDelete(table, t, id));
  // Keys of several records leaving together, in lots of about two records.
  static_cast<void>(zkWorkloadDeleteMany(table, t, {10, 11, 13, 14, 15}, 80));
}

struct TzkRun {
  uint64_t FailAt = 0;  // 0: nothing fails
  int Error = EIO;
  bool Persistent = false;  // every later operation fails too (the machine stops)
  std::optional<TzkCrashMode> Crash;
  uint32_t Seed = 0;
  uint64_t RecoveryFailAt = 0;  // the recovery is cut off after this many operations - 1 and run again
};

struct TzkMatrixOutcome {
  bool Committed = false;
  uint64_t Operations = 0;
  uint64_t RecoveryOperations = 0;
  // From the start of the transaction through its commit or rollback:
  // images in memory, block objects, and changed blocks kept as numbers
  // only before the commit.
  int64_t PeakMapped = 0;
  int64_t PeakObjects = 0;
  int64_t Forgotten = 0;
  std::string Problem;  // recovery error, unreadable table, checker findings, journal left
  std::vector<TzkBytes> Content;
};

class TzkMatrix {
 public:
  // The tables before the commit are made once; each run starts from
  // copies of their files.
  explicit TzkMatrix(const TzkCacheSetup& setup = {}) : setup_(setup) {
    for (size_t i = 0; i < 2; ++i) zkMakeWorkloadDictionary(dictionaries_[i], kTables[i].Layout);
    TzkFaultFileSystem fs;
    TzkFileSystemOverride use(fs);
    fs.CreateFolder("/db");
    TzkBufferManager manager("");
    for (size_t i = 0; i < 2; ++i) {
      zkBuildWorkloadTable(manager, dictionaries_[i], kTables[i].Path, OptionsOf(kTables[i], nullptr),
                           kTables[i].Records, static_cast<uint32_t>(i + 1));
      files_[i] = zkReadWholeFile(fs, kTables[i].Path);
    }
  }

  TzkMatrixOutcome Run(const TzkRun& run, bool doCommit = true) {
    TzkMatrixOutcome outcome;
    TzkFaultFileSystem fs;
    TzkFileSystemOverride use(fs);
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    {
      TzkBufferManager manager("");
      if (setup_.CacheMB >= 0) {
        manager.SetMaxRAM(setup_.CacheMB);
        manager.SetTempStoreSize(int64_t{1} << 20);
      }
      TzkJournalMgr journals(manager, "/db/");
      for (size_t i = 0; i < 2; ++i) zkWriteWholeFile(fs, kTables[i].Path, files_[i]);
      fs.SyncFolder("/db/");
      std::unique_ptr<TzkTestTable> tables[2];
      for (size_t i = 0; i < 2; ++i)
        tables[i] = TzkTestTable::Open(manager, dictionaries_[i], kTables[i].Path, kMatrixAll,
                                       OptionsOf(kTables[i], &journals));
      if (doCommit) {
        // Without a cache budget every change moves images through the
        // temporary storage; there the faults start with the commit.
        const bool commitOnly = setup_.CacheMB >= 0;
        if (!commitOnly) fs.FailOperation(run.FailAt, run.Error, run.Persistent, kCountedOps);
        TzkTestTransaction t(manager);
        manager.ResetPeakMappedPages();
        manager.ResetPeakBlockObjects();
        try {
          for (size_t i = 0; i < 2; ++i) Change(*tables[i], t, i, setup_);
          outcome.Forgotten = manager.ForgottenDirectBlockCount();
          if (commitOnly) fs.FailOperation(run.FailAt, run.Error, run.Persistent, kCountedOps);
          t.Commit();
          outcome.Committed = true;
        } catch (const EzkBaseException&) {
          try {
            if (!t.Ended()) t.Rollback();
          } catch (const EzkBaseException&) {
          }
        }
        outcome.Operations = fs.OperationCount();
        outcome.PeakMapped = manager.PeakMappedPages();
        outcome.PeakObjects = manager.PeakBlockObjects();
      }
      // The tables are dropped as a stopped process leaves them (a close
      // error is ignored).
      for (auto& table : tables) table.reset();
    }
    fs.ClearFaults();
    if (run.Crash) fs.Crash(*run.Crash, run.Seed);
    // The engine restarts: the folder's recovery runs before any table opens.
    if (run.RecoveryFailAt != 0) {
      fs.FailOperation(run.RecoveryFailAt, EIO, true, kCountedOps);
      try {
        Tzk1xJournalEngine::Recover("", "/db");
      } catch (const EzkBaseException&) {
      }
      zkClearFolderRecoveryMark("/db/");
      fs.ClearFaults();
      fs.Crash(TzkCrashMode::DropUnsynced);
    }
    fs.FailOperation(0, EIO, false, kCountedOps);
    try {
      Tzk1xJournalEngine::Recover("", "/db");
    } catch (const EzkBaseException& e) {
      outcome.Problem += std::string("recovery: ") + e.what() + "; ";
    }
    outcome.RecoveryOperations = fs.OperationCount();
    zkClearFolderRecoveryMark("/db/");
    if (!zkJournalNames(fs, "/db/").empty()) outcome.Problem += "journal left; ";
    TzkBufferManager manager("");
    for (size_t i = 0; i < 2; ++i) {
      try {
        std::unique_ptr<TzkTestTable> table =
            TzkTestTable::Open(manager, dictionaries_[i], kTables[i].Path, kMatrixAll, OptionsOf(kTables[i], nullptr));
        const TzkTableCheckResult check = zkCheckTable(*table);
        if (!check.Findings.empty()) outcome.Problem += kTables[i].Path + (": " + zkFindingsText(check.Findings, 5));
        outcome.Content.push_back(zkReadTableContent(*table));
      } catch (const EzkBaseException& e) {
        outcome.Problem += zkFormat("%s unreadable: %s; ", kTables[i].Path, std::string(e.what()));
        outcome.Content.emplace_back();
      }
    }
    return outcome;
  }

 private:
  TzkCacheSetup setup_;
  TzkDataDictionary dictionaries_[2];
  TzkBytes files_[2];
};

std::string Describe(const TzkRun& r) {
  std::string text = r.FailAt == 0 ? std::string("no fault")
                                   : zkFormat("fail at %d%s errno %d", static_cast<int64_t>(r.FailAt),
                                              r.Persistent ? " and after" : " once", r.Error);
  if (r.Crash) text += *r.Crash == TzkCrashMode::Tear ? zkFormat(", torn (seed %d)", r.Seed) : std::string(", unsynced dropped");
  if (r.RecoveryFailAt) text += zkFormat(", recovery cut at %d", static_cast<int64_t>(r.RecoveryFailAt));
  return text;
}

void RunMatrix(const TzkCacheSetup& setup, const char* title) {
  TzkMatrix matrix(setup);
  const TzkMatrixOutcome before = matrix.Run({}, false);
  const TzkMatrixOutcome full = matrix.Run({});
  ASSERT_TRUE(full.Committed);
  ASSERT_EQ(before.Problem, "");
  ASSERT_EQ(full.Problem, "");
  ASSERT_NE(before.Content, full.Content);
  ASSERT_GT(full.Operations, 12u);
  std::cout << zkFormat("%s: peaks %d mapped pages, %d block objects; %d blocks kept as numbers", title,
                        full.PeakMapped, full.PeakObjects, full.Forgotten)
            << std::endl;
  if (setup.CacheMB == 0) {
    // No budget: what is mapped is what is pinned, and most changed blocks
    // wait as numbers, without objects, until the commit.
    ASSERT_LE(full.PeakMapped, 32);
    ASSERT_GT(full.Forgotten, full.PeakObjects);
  }

  // Variants: name -> (tried, held).
  std::map<std::string, std::pair<int, int>> figures;
  auto check = [&](const char* variant, const TzkRun& r) {
    const TzkMatrixOutcome o = matrix.Run(r);
    auto& [tried, held] = figures[variant];
    ++tried;
    const bool ok = o.Problem.empty() && (o.Content == full.Content || (!o.Committed && o.Content == before.Content));
    // Committed, failed and rolled back alike: the commit brings no image
    // back into memory beyond what the budget allows.
    if (setup.CacheMB == 0) {
      EXPECT_LE(o.PeakMapped, 32) << variant << ", " << Describe(r);
    }
    if (ok) {
      ++held;
      return o;
    }
    ADD_FAILURE() << variant << ", " << Describe(r) << ": committed " << o.Committed << ", "
                  << (o.Content == full.Content ? "after state"
                                                : o.Content == before.Content ? "before state" : "other state")
                  << "; " << o.Problem;
    return o;
  };
  for (uint64_t k = 0; k <= full.Operations; ++k) {
    if (k % kPointStride != 0 && k != full.Operations) continue;
    TzkRun r;
    r.FailAt = k + 1;
    r.Persistent = true;
    r.Crash = TzkCrashMode::DropUnsynced;
    const TzkMatrixOutcome cut = check("crash, unsynced dropped", r);
    for (uint32_t seed = 1; k % kTearStride == 0 && seed <= kTearSeeds; ++seed) {
      r.Crash = TzkCrashMode::Tear;
      r.Seed = static_cast<uint32_t>(k * 31 + seed);
      check("crash, unsynced torn", r);
    }
    if (k % kRecoveryStride == 0) {
      // The recovery after this crash is itself cut off at each of its
      // operations, then run again.
      for (uint64_t j = 1; j <= cut.RecoveryOperations; ++j) {
        TzkRun rr;
        rr.FailAt = k + 1;
        rr.Persistent = true;
        rr.Crash = TzkCrashMode::DropUnsynced;
        rr.RecoveryFailAt = j;
        check("crash during recovery", rr);
      }
    }
    if (k == full.Operations) continue;
    for (int error : {EIO, ENOSPC}) {
      TzkRun f;
      f.FailAt = k + 1;
      f.Error = error;
      f.Crash = TzkCrashMode::DropUnsynced;
      check(error == EIO ? "one-off EIO, then crash" : "one-off ENOSPC, then crash", f);
    }
  }
  int tried = 0, held = 0;
  for (const auto& [variant, counts] : figures) {
    std::cout << zkFormat("%s: %s: %d tried, %d held", title, variant, counts.first, counts.second)
              << std::endl;
    tried += counts.first;
    held += counts.second;
  }
  std::cout << zkFormat("%s: %d operations in the commit; %d runs tried, %d held", title,
                        static_cast<int64_t>(full.Operations), tried, held)
            << std::endl;
  ::testing::Test::RecordProperty("CrashRunsTried", tried);
  ::testing::Test::RecordProperty("CrashRunsHeld", held);
  EXPECT_EQ(tried, held);
}

TEST(TableCrashMatrix, CommitOverTwoTablesWithIndexesAndBlobs) {
  TzkStorageUnits units;
  RunMatrix({}, "table crash matrix");
}

TEST(TableCrashMatrix, CommitThatEmptiesATable) {
  TzkStorageUnits units;
  RunMatrix({-1, 0, true}, "table crash matrix, a table emptied");
}

TEST(TableCrashMatrix, CommitLargerThanTheCache) {
  TzkStorageUnits units;
  RunMatrix({0, 40}, "table crash matrix, larger than the cache");
}

}  // namespace
