// Files, the write queue, share modes and queued writes on close, on the
// fault-injecting file system (and the disk for the share matrix).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystemPosix.h"
#include "zksrFileImplTestFixture.h"
#include "zksrStorageTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Seven test blocks plus block 0 make the file 8 blocks long, so of the second round (1, 7, 12, 2,
// 5) block 12 alone lies past the end. The expected queue starts with it, then ascends from 5 to 7
// and wraps round to 0, 1, 2. Block 0 is queued although the test does not write it.
TEST_F(FileImplTest, QueueIsSortedNewBlocksFirstAndFileGrows) {
  TzkBaseFile& f = Create("/t.zk1");
  {
    TzkTestTransaction t(manager_);
    for (uint32_t n = 1; n <= 7; ++n) zkWriteTestBlock(manager_, f, t, n, 1);
    t.Commit();
  }
  ASSERT_EQ(SizeOnDisk("/t.zk1"), 8 * 4096);
  TzkTestTransaction t(manager_);
  for (uint32_t n : {1u, 7u, 12u, 2u, 5u}) zkWriteTestBlock(manager_, f, t, n, 2);
  // CommitInCache hands back the flush list and leaves the changed blocks queued, which is what
  // lets the test look at the order before WriteAndFlush empties the queue.
  std::unique_ptr<TzkFlushList> list = t.CommitInCache();
  EXPECT_EQ(Posix(f).QueuedBlockNumbers(), (std::vector<uint32_t>{12, 5, 7, 0, 1, 2}));
  // The file has already grown for block 12 (12 + 1 = 13 blocks) while its blocks still wait in
  // the queue, so growth happens ahead of the writes.
  EXPECT_EQ(SizeOnDisk("/t.zk1"), 13 * 4096);
  list->WriteAndFlush(false);
  EXPECT_EQ(Posix(f).QueuedCount(), 0);
  EXPECT_EQ(zkReadTestByte(manager_, f, nullptr, 12), 2);
}

TEST_F(FileImplTest, GrowSizeRoundsTheNewSizeUp) {
  TzkBaseFile& f = Create("/g.zk1");
  f.SetGrowSize(16);
  TzkTestTransaction t(manager_);
  zkWriteTestBlock(manager_, f, t, 20, 3);
  t.Commit();
  // Block 20 needs 21 blocks. Rounded up to the next multiple of the grow size 16, that is 32.
  EXPECT_EQ(SizeOnDisk("/g.zk1"), 32 * 4096);
}

TEST_F(FileImplTest, BlockChangedAtSeveralLevelsIsWrittenOnce) {
  TzkBaseFile& f = Create("/once.zk1");
  TzkTestTransaction t(manager_);
  zkWriteTestBlock(manager_, f, t, 1, 1);
  // Block 1 is now changed at two nesting levels. The first Commit below merely ends the inner
  // level, and the outer one does the writing.
  t.StartLevel();
  zkWriteTestBlock(manager_, f, t, 1, 2);
  t.Commit();  // nested
  // An operation number of 0 injects no fault. The call restarts the operation count, limited here
  // to writes, so the header write made by Create is not counted.
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opWrite);
  t.Commit();
  // Block 0 and block 1, once each: one run of two blocks.
  EXPECT_EQ(fs_.OperationCount(), 1u);
  EXPECT_EQ(manager_.BlocksWritten(), 1u + 2u);  // the header commit wrote block 0 before
}

TEST_F(FileImplTest, EncryptedFileStoresBlockZeroPlainAndOthersEncrypted) {
  {
    TzkBaseFile& f = Create("/enc.zk1", 0, zkBlowfishRC4EngineName, {"secret"});
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 0xAB);
    t.Commit();
    // The file is closed so that its blocks are in the file system before the raw reads, and
    // removed from files_ so that TearDown does not close it a second time.
    zkCloseTestFile(manager_, files_.back());
    files_.pop_back();
  }
  // Raw reads go past the buffer manager and show the stored bytes. Block 0 has to stay readable
  // without a key, as its signature is compared in plain form.
  const std::vector<uint8_t> block0 = ReadRaw("/enc.zk1", 0, 4096);
  EXPECT_EQ(std::memcmp(block0.data(), kTestSignature, 4), 0);
  const std::vector<uint8_t> block1 = ReadRaw("/enc.zk1", 4096, 4096);
  EXPECT_NE(std::memcmp(block1.data(), "DATA", 4), 0);
  // The plain block holds the fill byte from offset 16 on; under encryption
  // any one byte may still equal it by chance (1 in 256), so count them.
  const auto fills = std::count(block1.begin() + 16, block1.end(), uint8_t{0xAB});
  // The limit is 4096 / 16 = 256 matches. Chance gives about 4080 / 256, or 16, while a plain
  // block would match in nearly all 4080 places.
  EXPECT_LT(fills, static_cast<std::ptrdiff_t>(block1.size() / 16));

  // The wrong key comes first in the list, so opening has to go on to the second one, and
  // GetUsedKey must report the key that fitted.
  files_.push_back(zkOpenTestFile(manager_, "/enc.zk1", {"other", "secret"}));
  EXPECT_EQ(files_.back()->EncryptionEngine()->GetUsedKey(), "secret");
  EXPECT_EQ(zkReadTestByte(manager_, *files_.back(), nullptr, 1), 0xAB);
}

TEST_F(FileImplTest, TableFileRefusesSequentialOperations) {
  TzkBaseFile& f = Create("/seq.zk1");
  uint8_t buffer[16];
  // Each operation must throw. The ADD_FAILURE after the switch is reached only when one returns
  // normally.
  for (auto op : {0, 1, 2, 3}) {
    try {
      switch (op) {
        case 0: f.Read(16, buffer); break;
        case 1: f.ReadExact(16, buffer); break;
        case 2: f.WriteExact(16, buffer); break;
        case 3: f.SizeBySeek(); break;
      }
      ADD_FAILURE() << "operation " << op << " was not refused";
    } catch (const EzkBaseException& e) {
      // SizeBySeek (operation 3) is reported as a write failure like WriteExact, although it
      // writes nothing. The two reads give the read failure code.
      EXPECT_EQ(e.GetErrorCode(), op == 0 || op == 1 ? zkErrReadFailure : zkErrWriteFailure);
      EXPECT_NE(std::string(e.what()).find("error 95"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileImplTest, PlainFileReadsAndWritesSequentially) {
  auto f = TzkBaseFile::CreateFileInfo("/plain.n$2", false, &manager_);
  f->Open(zkAccessReadWrite, zkShareExclusive, true, true);
  f->WriteExact(5, "hello");
  // Asking for the size must leave the position at the end, because the next WriteExact is
  // expected to append: 5 + 3 bytes give the 8 read back below.
  EXPECT_EQ(f->SizeBySeek(), 5);
  f->WriteExact(3, "abc");
  char out[8];
  EXPECT_EQ(f->ReadExactAt(8, out, 0), 8u);
  EXPECT_EQ(std::string(out, 8), "helloabc");
  // The file holds 8 bytes, so an exact read of 9 has to throw instead of returning a short count.
  EXPECT_THROW(f->ReadExactAt(9, out, 0), EzkBaseException);
  f->Close();
  manager_.RemoveFile(*f);
}

TEST_F(FileImplTest, ReadOnlyFileOpensForReading) {
  Create("/ro.zk1");
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  // The attribute is set after the file is closed. The open below must then fall back to read
  // access rather than fail, and AccessMode is how a caller learns of it.
  fs_.SetReadOnly("/ro.zk1", true);
  files_.push_back(zkOpenTestFile(manager_, "/ro.zk1"));
  EXPECT_EQ(files_.back()->AccessMode(), zkAccessRead);
}

TEST_F(FileImplTest, FileNameTakesTheSpellingOnDisk) {
  Create("/Customer.zk1");
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  // The name differs from the stored one in letter case at both ends, so a FileName that merely
  // echoed the argument would fail the check.
  files_.push_back(zkOpenTestFile(manager_, "/customer.ZK1"));
  EXPECT_EQ(files_.back()->FileName(), "/Customer.zk1");
}

// ---- Share modes --------------------------------------------------------------------

struct TzkShareCase {
  // Passed to CreateFileInfo, where it selects a table file or a plain file. The two kinds differ
  // in what an exclusive first open lets others do.
  bool table;
  // These values also index the name arrays in ShareCaseName, so they must stay within 0 to 2.
  uint8_t access1, share1, access2, share2;
  // Whether the second open is expected to succeed while the first file is still open.
  bool allowed;
};

class ShareModeTest : public ::testing::TestWithParam<TzkShareCase> {
 protected:
  TzkStorageUnits units_;
};

// Two buffer managers on one file system play the two engines. The second open is tried while the
// first file is open, and once more after it is closed, when it has to succeed whatever the modes.
TEST_P(ShareModeTest, TwoEnginesInOneProcess) {
  const TzkShareCase& c = GetParam();
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  TzkBufferManager m1(""), m2("");
  {
    // The temporary handle is gone at the end of this block, so it cannot take part in the sharing
    // conflict under test.
    auto h = fs.Open("/s.zk1", TzkOpenOptions{TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways});
  }
  auto f1 = TzkBaseFile::CreateFileInfo("/s.zk1", c.table, &m1);
  // The other spelling names the same file, so a conflict must be found by the file itself and not
  // by comparing the two paths as text.
  auto f2 = TzkBaseFile::CreateFileInfo("/S.ZK1", c.table, &m2);
  f1->Open(c.access1, c.share1, false, false);
  bool opened = true;
  try {
    f2->Open(c.access2, c.share2, false, false);
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrCannotAccessFile);
    opened = false;
  }
  EXPECT_EQ(opened, c.allowed) << "table " << c.table << " first " << int(c.access1) << "/" << int(c.share1)
                               << " second " << int(c.access2) << "/" << int(c.share2);
  // This also runs when the second open was refused, so Close has to accept a file that is not
  // open.
  f2->Close();
  f1->Close();
  // Once the first is closed the second open always works.
  f2->Open(c.access2, c.share2, false, false);
  f2->Close();
}

// GoogleTest needs unique names of letters, digits and underscores. The case {true, 2, 0, 0, 1}
// becomes Table_ReadWriteExclusive_Then_ReadShareReadWrite.
std::string ShareCaseName(const ::testing::TestParamInfo<TzkShareCase>& info) {
  const char* access[] = {"Read", "Write", "ReadWrite"};
  const char* share[] = {"Exclusive", "ShareReadWrite", "ShareRead"};
  const TzkShareCase& c = info.param;
  return std::string(c.table ? "Table_" : "File_") + access[c.access1] + share[c.share1] + "_Then_" +
         access[c.access2] + share[c.share2];
}

// access: 0 read, 1 write, 2 read/write; share: 0 exclusive, 1 read/write, 2 read.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ShareModeTest,
    ::testing::Values(TzkShareCase{false, 2, 1, 2, 1, true}, TzkShareCase{false, 0, 2, 0, 2, true},
                      TzkShareCase{false, 2, 0, 0, 1, false}, TzkShareCase{false, 0, 1, 2, 1, true},
                      TzkShareCase{false, 0, 2, 2, 1, false}, TzkShareCase{false, 2, 1, 0, 2, false},
                      TzkShareCase{false, 0, 0, 0, 2, false}, TzkShareCase{false, 1, 1, 0, 1, true},
                      // A table file opened exclusively still lets others read.
                      TzkShareCase{true, 2, 0, 0, 1, true}, TzkShareCase{true, 2, 0, 0, 2, false},
                      TzkShareCase{true, 0, 0, 0, 1, true}, TzkShareCase{true, 2, 0, 2, 1, false},
                      TzkShareCase{true, 2, 1, 2, 1, true}, TzkShareCase{true, 0, 2, 2, 1, false}),
    ShareCaseName);

TEST(ShareModeDiskTest, ExclusiveWriterKeepsOtherHandlesOutOnDisk) {
  TzkStorageUnits units;
  char dir[] = "/tmp/zkshareXXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/x.n$2";
  TzkBufferManager m1(""), m2("");
  auto f1 = TzkBaseFile::CreateFileInfo(path, false, &m1);
  f1->Open(zkAccessReadWrite, zkShareExclusive, true, false);
  auto f2 = TzkBaseFile::CreateFileInfo(path, false, &m2);
  // The second handle asks for the least (read access, sharing everything), so the refusal can
  // come only from the exclusive mode of the first.
  EXPECT_THROW(f2->Open(zkAccessRead, zkShareReadWrite, false, false), EzkBaseException);
  f1->Close();
  f2->Open(zkAccessRead, zkShareReadWrite, false, false);
  f2->Close();
  // The file has to go first, as rmdir removes empty directories only.
  zkFileSystem().DeleteFile(path);
  ::rmdir(dir);
}

// ---- Queued writes on close ---------------------------------------------------------

TEST_F(FileImplTest, CloseSyncsQueuedWrites) {
  // Delays of 60000 ms keep the flush thread from syncing during the test, so data that survives
  // the crash was synced by the close.
  zkSetFlushDelays(TzkFlushDelays{60000, 60000, 25});
  TzkBaseFile& f = Create("/close.zk1");
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 0x5A);
    t.Commit();
  }
  EXPECT_TRUE(Posix(f).IsInFlushQueue());
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  // The folder entry of a new file is not synced by the table layer; the
  // data of an existing name is.
  if (fs_.FileExists("/close.zk1")) {
    // Offset 4096 + 100 is byte 100 of block 1, inside the part that zkWriteTestBlock fills.
    EXPECT_EQ(ReadRaw("/close.zk1", 4096 + 100, 1)[0], 0x5A);
  }
}

TEST_F(FileImplTest, CloseSyncsQueuedWritesOfAnExistingFile) {
  zkSetFlushDelays(TzkFlushDelays{60000, 60000, 25});
  Create("/close2.zk1");
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  // Syncing the folder makes the file's name durable. The crash can then take away no more than
  // unsynced data, and the final check needs no test for existence.
  fs_.SyncFolder("/");
  files_.push_back(zkOpenTestFile(manager_, "/close2.zk1"));
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, *files_.back(), t, 1, 0x5A);
    t.Commit();
  }
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ(ReadRaw("/close2.zk1", 4096 + 100, 1)[0], 0x5A);
}

TEST_F(FileImplTest, RestructureTargetIsNeverQueuedButSyncedOnClose) {
  TzkBaseFile& f = Create("/target.zk1", zkFileFlagRestructure);
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 7);
    t.Commit();
  }
  // The commit has written the block but left the file out of the flush queue, so no background
  // sync will come for it. The unsynced mark is what tells the close to sync.
  EXPECT_FALSE(Posix(f).IsInFlushQueue());
  EXPECT_TRUE(Posix(f).HasUnsyncedWrites());
  // Counting starts after the commit and covers syncs alone. The expected count of 1 is therefore
  // the sync made by the close.
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  EXPECT_EQ(fs_.OperationCount(), 1u);
}

TEST_F(FileImplTest, MemoryOnlyFilesDoNoFileSystemOperations) {
  // Counting all kinds of operation starts before Create, so creating the file is covered as well
  // as commit, rollback and close.
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opAll);
  TzkBaseFile& f = Create("/mem", zkFileFlagMemoryOnly);
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 4);
    zkWriteTestBlock(manager_, f, t, 2, 5);
    t.Commit();
  }
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 6);
    // The rollback has to restore the value 4 from memory, since there is no stored copy to read
    // it from.
    t.Rollback();
  }
  EXPECT_EQ(zkReadTestByte(manager_, f, nullptr, 1), 4);
  EXPECT_EQ(zkReadTestByte(manager_, f, nullptr, 2), 5);
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  EXPECT_EQ(fs_.OperationCount(), 0u);
  EXPECT_EQ(manager_.ReadOnlyBlockCount(), 0);
}

}  // namespace


namespace {

TEST_F(FileImplTest, MaximumBlockCountIsCappedAndNewerVersionsAreRefused) {
  Create("/v.zk1");
  zkCloseTestFile(manager_, files_.back());
  files_.pop_back();
  struct TzkCase {
    // The limit the file system reports. 0 and INT64_MAX both lead to the cap, while 4096 * 100
    // bytes leave room for 100 blocks of 4096.
    int64_t maxFileSize;
    uint32_t blocks;
  } const cases[] = {{0, 2147483647u}, {int64_t{4096} * 100, 100u}, {INT64_MAX, 2147483647u}};
  for (const TzkCase& c : cases) {
    // The file is opened again for each case, so its block count is worked out under the new
    // limit.
    fs_.SetMaxFileSize(c.maxFileSize);
    files_.push_back(zkOpenTestFile(manager_, "/v.zk1"));
    EXPECT_EQ(files_.back()->MaxBlockCount(), c.blocks) << c.maxFileSize;
    zkCloseTestFile(manager_, files_.back());
    files_.pop_back();
  }
  fs_.SetMaxFileSize(INT64_MAX);
  for (uint32_t version : {20706u, 20707u}) {
    {
      // A raw handle overwrites the four little-endian version bytes at offset 36 of block 0 while
      // keeping the rest of the header. It is closed before the file is opened as a table.
      auto h = fs_.Open("/v.zk1", TzkOpenOptions{TzkFileAccess::ReadWrite});
      uint8_t bytes[4];
      zkStoreLE32(bytes, version);
      h->WriteAt(bytes, 4, 36);
    }
    try {
      files_.push_back(zkOpenTestFile(manager_, "/v.zk1"));
      // Reached only if the open succeeded, which is right for 20706 alone. For 20707 the handler
      // below must run and find both version numbers in the message.
      EXPECT_EQ(version, 20706u);
    } catch (const EzkBaseException& e) {
      EXPECT_EQ(version, 20707u);
      EXPECT_EQ(e.GetErrorCode(), zkErrNewerVersion);
      EXPECT_NE(std::string(e.what()).find("version 2.0707 of Zelkor"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("(2.0706)"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
