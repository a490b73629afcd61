// The single durable commit as the disk sees it: the journal checksum
// (the processor's instruction against the portable table and published
// check values), what a steady stream of one-record commits costs in
// file-system operations, and that it stays recoverable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zkseJournalEngine.h"
#include "zkseJournalTestSupport.h"
#include "zksrHeldFlushThread.h"
#include "zksrStartupInternal.h"

namespace {

// CRC-32C bit by bit, straight from the definition (reflected polynomial
// 0x82F63B78, initial value and final xor 0xFFFFFFFF).
uint32_t ReferenceCrc32c(uint32_t crc, const uint8_t* data, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

TEST(JournalChecksum, PublishedCheckValues) {
  const struct {
    std::vector<uint8_t> Data;
    uint32_t Crc;
  } cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {{}, 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zkJournalChecksum(0, c.Data.data(), c.Data.size()), c.Crc);
    EXPECT_EQ(zkJournalChecksumPortable(0, c.Data.data(), c.Data.size()), c.Crc);
  }
}

// Every length around the 8-byte steps and around the instruction's
// three-lane runs of 768 bytes (one run, one and a tail, several: a
// journal record of a 4 KB block), at every alignment, whole and continued
// from a split point, gives the definition's value; so journals written on
// a machine with the instruction are read on one without it and the other
// way round.
TEST(JournalChecksum, InstructionAndTableAgreeAtEveryLengthAlignmentAndSplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(4096 + 512);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                          size_t{63}, size_t{268}, size_t{767}, size_t{768}, size_t{769}, size_t{768 + 255},
                          size_t{2 * 768}, size_t{4096 + 268 - 300}, size_t{4096 + 3}, size_t{4096 + 268}}) {
      const uint8_t* p = buffer.data() + offset;
      const uint32_t expected = ReferenceCrc32c(0, p, length);
      EXPECT_EQ(zkJournalChecksum(0, p, length), expected) << offset << " " << length;
      EXPECT_EQ(zkJournalChecksumPortable(0, p, length), expected) << offset << " " << length;
      for (size_t split : {size_t{1}, size_t{5}, length / 2}) {
        if (split > length) continue;
        EXPECT_EQ(zkJournalChecksum(zkJournalChecksumPortable(0, p, split), p + split, length - split), expected);
        EXPECT_EQ(zkJournalChecksumPortable(zkJournalChecksum(0, p, split), p + split, length - split), expected);
      }
    }
  }
}

// ---- Journals of the earlier protocol ---------------------------------------------

// A folder last written by the earlier commit protocol (one journal per
// commit, flag -1, records to the end of the file) is recovered as before:
// complete journals applied in their direction, one with flag 0 or a
// never-synced all-zero header deleted without touching the table; and the
// folder's kept journal of this version, invalidated, goes too.
TEST(JournalEarlierProtocol, CompleteJournalsAreAppliedIncompleteOnesDeleted) {
  const struct {
    const TzkJournalEngineClass* Cls;
    int32_t RecoveringKind;
    uint8_t Expected;  // block 1 after recovery: 0x01 before image, 0x02 after image
  } cases[] = {
      {&Tzk1xRollbackJournalEngine::StaticClassInfo(), zkJournalKindRollback, 0x01},
      {&Tzk1xCommitJournalEngine::StaticClassInfo(), zkJournalKindRollback, 0x02},
      {&Tzk1xJournalEngine::StaticClassInfo(), zkJournalKindRollback, 0x01},
      {&Tzk1xJournalEngine::StaticClassInfo(), zkJournalKindCommit, 0x02},
  };
  for (const auto& c : cases) {
    TzkFaultFileSystem fs;
    TzkFileSystemOverride override(fs);
    TzkStorageUnits units;
    TzkBufferManager manager("");
    fs.CreateFolder("/db");
    const std::string table = "/db/T.zk1";
    zkMakeRawTable(fs, table, 3, 0x05);
    {
      TzkJournalWriter writer(manager, *c.Cls);
      writer.Add(table, 1, 0, zkTestImage(1, 0x01, 0), zkTestImage(1, 0x02, 0));
      writer.Write("/db/8.n$2", true);
      zkWriteAll(fs, "/db/8.n$2", zkEarlierJournal(zkReadAll(fs, "/db/8.n$2")));
    }
    {
      // Incomplete: flag 0, records after it (its commit never reached
      // the table).
      TzkJournalWriter writer(manager, *c.Cls);
      writer.Add(table, 2, 0, zkTestImage(2, 0x03, 0), zkTestImage(2, 0x04, 0));
      writer.Write("/db/9.n$2", true);
      std::vector<uint8_t> bytes = zkEarlierJournal(zkReadAll(fs, "/db/9.n$2"));
      zkStoreLE32(bytes.data() + 4, static_cast<uint32_t>(zkJournalIncomplete));
      zkWriteAll(fs, "/db/9.n$2", bytes);
    }
    // A header that never reached the disk, and this version's kept
    // journal, invalidated.
    zkWriteAll(fs, "/db/10.n$2", std::vector<uint8_t>(4096 + 268 + 12, 0));
    {
      std::vector<uint8_t> kept(1 << 20, 0);
      std::memcpy(kept.data(), "ZKJH", 4);
      zkStoreLE32(kept.data() + 8, static_cast<uint32_t>(zkJournalKindRollback));
      zkWriteAll(fs, "/db/11.n$2", kept);
    }
    zkRecoverJournals("/db/", c.RecoveringKind);
    EXPECT_TRUE(zkJournalNames(fs, "/db/").empty()) << c.Cls->Name();
    const uint8_t expected[] = {0x05, c.Expected, 0x05};
    for (uint32_t b = 0; b < 3; ++b)
      EXPECT_EQ(zkReadRaw(fs, table, int64_t{b} * 4096, 4096), zkTestImage(b, expected[b], 0))
          << c.Cls->Name() << " block " << b;
    zkClearFolderRecoveryMark("/db/");
  }
}

// ---- The kept journal -------------------------------------------------------------

// A commit whose journal passed 16 MB leaves the kept file cut back (to its
// reserved room, reading as zeros). A crash right after it, with the
// unsynced cut dropped or torn, leaves nothing to apply, and the tables
// keep the commit; without a crash the folder's next commit reuses the file
// at the steady cost (three syncs, no folder operation).
TEST(JournalKeptFile, CutBackAfterALargeCommitSurvivesACrashAndServesTheNextCommit) {
  TzkHeldFlushThread held;  // the syncs of the next commit are counted exactly
  constexpr uint32_t kBlocks = 4000;  // before images of 4000 blocks: about 17 MB
  for (const bool crash : {false, true}) {
    for (const auto mode : {TzkFaultFileSystem::TzkCrashMode::DropUnsynced, TzkFaultFileSystem::TzkCrashMode::Tear}) {
      if (!crash && mode == TzkFaultFileSystem::TzkCrashMode::Tear) continue;
      TzkFaultFileSystem fs;
      TzkFileSystemOverride override(fs);
      TzkStorageUnits units;
      fs.CreateFolder("/db");
      fs.SyncFolder("/");
      TzkBufferManager manager("");
      manager.SetMaxRAM(256);
      std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager, "/db/T.zk1");
      TzkJournalMgr mgr(manager, "/db/");
      file->SetTransactionManager(&mgr);
      for (const uint8_t fill : {0x11, 0x22}) {
        TzkTestTransaction t(manager);
        for (uint32_t b = 1; b <= kBlocks; ++b) zkWriteTestBlock(manager, *file, t, b, fill);
        t.Commit();
      }
      const std::vector<std::string> names = zkJournalNames(fs, "/db/");
      ASSERT_EQ(names.size(), 1u);
      const std::vector<uint8_t> kept = zkReadAll(fs, "/db/" + names[0]);
      EXPECT_LT(kept.size(), size_t{16} << 20);
      EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](uint8_t b) { return b == 0; }));
      if (crash) {
        zkAbandonTestFile(manager, file);
        fs.Crash(mode, 5);
        zkRecoverJournals("/db/", zkJournalKindRollback);
        EXPECT_TRUE(zkJournalNames(fs, "/db/").empty());
        file = zkOpenTestFile(manager, "/db/T.zk1");
        for (uint32_t b : {1u, kBlocks / 2, kBlocks}) EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, b), 0x22) << b;
        zkCloseTestFile(manager, file);
        zkClearFolderRecoveryMark("/db/");
        continue;
      }
      {
        TzkTestTransaction t(manager);
        zkWriteTestBlock(manager, *file, t, 7, 0x33);
        fs.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
        t.Commit();
        EXPECT_EQ(fs.OperationCount(), 3u);
      }
      EXPECT_EQ(zkJournalNames(fs, "/db/"), names);
      zkAbandonTestFile(manager, file);
      fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
      zkRecoverJournals("/db/", zkJournalKindRollback);
      file = zkOpenTestFile(manager, "/db/T.zk1");
      EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 7), 0x33);
      EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 8), 0x22);
      zkCloseTestFile(manager, file);
      zkClearFolderRecoveryMark("/db/");
    }
  }
}

}  // namespace
