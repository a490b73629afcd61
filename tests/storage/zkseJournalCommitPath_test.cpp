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

// Every length around the 8-byte steps, at every alignment, whole and
// continued from a split point, gives the definition's value; so journals
// written on a machine with the instruction are read on one without it and
// the other way round.
TEST(JournalChecksum, InstructionAndTableAgreeAtEveryLengthAlignmentAndSplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(4096 + 64);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                          size_t{63}, size_t{268}, size_t{4096 + 268 - 300}, size_t{4096 + 3}}) {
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

// ---- The kept journal -------------------------------------------------------------

// A commit whose journal passed 16 MB leaves the kept file cut back (to its
// reserved room, reading as zeros). A crash right after it, with the
// unsynced cut dropped or torn, leaves nothing to apply, and the tables
// keep the commit; without a crash the folder's next commit reuses the file
// at the steady cost (three syncs, no folder operation).
TEST(JournalKeptFile, CutBackAfterALargeCommitSurvivesACrashAndServesTheNextCommit) {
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
