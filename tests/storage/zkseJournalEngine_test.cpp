// Journal engines and recovery: the file layout, the commit protocol through
// the buffer manager, recovery with its checks and ordering, live journals
// of other engines, and the journal reader under mutated input. Recovery
// tests run on the disk and on the fault-injecting file system.
#include "zkseJournalEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>

#include "zkllConst.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystemPosix.h"
#include "zksrHeldFlushThread.h"
#include "zkseJournalRecoveryFixture.h"
#include "zkseJournalTestSupport.h"
#include "zkseStorageFuzzEntries.h"
#include "zksrStartupInternal.h"
#include "zkTestSample.h"

namespace {

TYPED_TEST_SUITE(JournalRecovery, Environments, EnvNames);

// A fault-file-system fixture for the tests that need crashes or faults.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/db");
    fs_.SyncFolder("/");
  }
  void TearDown() override { zkClearFolderRecoveryMark(folder_); }

  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkStorageUnits units_;
  TzkBufferManager manager_{""};
  std::string folder_ = "/db/";
};

std::string ErrorText(const std::function<void()>& op, TzkErrorCode& code) {
  try {
    op();
  } catch (const EzkBaseException& e) {
    code = e.GetErrorCode();
    return e.what();
  }
  code = 0;
  return {};
}

// ---- Layout ---------------------------------------------------------------------------

// Each class writes its kind and, per changed block, its images in order; a
// new block (no before image) gets no before record.
TEST(JournalLayout, RecordsByKind) {
  struct Case {
    const TzkJournalEngineClass* Cls;
    int32_t Kind;
    std::vector<std::pair<uint32_t, uint8_t>> Records;  // block, image kind byte
  };
  const Case cases[] = {
      {&Tzk1xJournalEngine::StaticClassInfo(), 0, {{0, 255}, {0, 0}, {7, 0}}},
      {&Tzk1xCommitJournalEngine::StaticClassInfo(), 1, {{0, 0}, {7, 0}}},
      {&Tzk1xRollbackJournalEngine::StaticClassInfo(), 2, {{0, 255}}},
  };
  for (const Case& c : cases) {
    TzkFaultFileSystem fs;
    TzkFileSystemOverride override(fs);
    TzkStorageUnits units;
    TzkBufferManager manager("");
    fs.CreateFolder("/db");
    const std::string table = "/db/Customer.zk1";
    TzkJournalWriter writer(manager, *c.Cls);
    writer.Add(table, 0, 0, zkTestImage(0, 0x10, 0), zkTestImage(0, 0x20, 0));
    writer.Add(table, 7, 0, {}, zkTestImage(7, 0x27, 0));
    writer.Write("/db/1.n$2", true);

    const std::vector<uint8_t> bytes = zkReadAll(fs, "/db/1.n$2");
    const size_t recordBytes = 268 + 4096;
    const size_t end = 32 + c.Records.size() * recordBytes;
    // The file's room past the records (allocated in one piece) reads as
    // zeros.
    ASSERT_GE(bytes.size(), end) << c.Cls->Name();
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<ptrdiff_t>(end), bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZKJH");
    EXPECT_EQ(zkLoadLE32(bytes.data() + 4), 1u);
    EXPECT_EQ(zkLoadLE32(bytes.data() + 8), static_cast<uint32_t>(c.Kind));
    EXPECT_EQ(zkLoadLE64(bytes.data() + 16), 1u);  // the transaction of the name
    EXPECT_EQ(zkLoadLE64(bytes.data() + 24), c.Records.size() * recordBytes);
    // CRC-32C of the records, then of header bytes 0..11 and 16..31.
    uint32_t crc = zkJournalChecksum(0, bytes.data() + 32, end - 32);
    crc = zkJournalChecksum(zkJournalChecksum(crc, bytes.data(), 12), bytes.data() + 16, 16);
    EXPECT_EQ(zkLoadLE32(bytes.data() + 12), crc);
    for (size_t i = 0; i < c.Records.size(); ++i) {
      const uint8_t* r = bytes.data() + 32 + i * recordBytes;
      EXPECT_EQ(std::string(r, r + 4), "ZKJR");
      EXPECT_EQ(zkLoadLE32(r + 4), c.Records[i].first);
      EXPECT_EQ(r[8], 0);
      EXPECT_EQ(r[9], c.Records[i].second);
      EXPECT_EQ(r[10], 0);
      EXPECT_EQ(r[11], 0);
      EXPECT_EQ(r[12], table.size());
      EXPECT_EQ(std::string(r + 13, r + 13 + table.size()), table);
      EXPECT_TRUE(std::all_of(r + 13 + table.size(), r + 268, [](uint8_t b) { return b == 0; }));
      const uint8_t fill = c.Records[i].first == 7 ? 0x27 : (c.Records[i].second == 255 ? 0x10 : 0x20);
      EXPECT_EQ(std::vector<uint8_t>(r + 268, r + 268 + 4096), zkTestImage(c.Records[i].first, fill, 0));
    }
  }
}

// Images of an encrypted table are stored encrypted (block 0 plain), as in
// the table file, and recovery writes them back unchanged.
TEST_F(JournalTest, EncryptedTableImagesAreStoredAsTheTableStoresThem) {
  std::unique_ptr<TzkBaseFile> file =
      zkCreateTestFile(manager_, "/db/Secret.zk1", 0, 0, zkBlowfishRC4EngineName, {"secret"});
  TzkJournalMgr mgr(manager_, folder_);
  file->SetTransactionManager(&mgr);
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, *file, t, 1, 0x41);
    t.Commit();
  }
  TzkTestTransaction t(manager_);
  zkWriteTestBlock(manager_, *file, t, 1, 0x42);
  const int64_t number = t.Number();
  std::unique_ptr<TzkFlushList> list = t.CommitInCache();
  // Journal complete (the file the first commit made serves this one too),
  // table not written yet.
  const std::vector<std::string> names = zkJournalNames(fs_, folder_);
  ASSERT_EQ(names.size(), 1u);
  const std::vector<uint8_t> journal = zkReadAll(fs_, folder_ + names[0]);
  ASSERT_EQ(zkLoadLE64(journal.data() + 16), static_cast<uint64_t>(number));
  ASSERT_EQ(zkLoadLE64(journal.data() + 24), 2u * (268 + 4096));  // before images of blocks 0 and 1
  const uint8_t* first = journal.data() + 32;
  const uint8_t* second = first + 268 + 4096;
  ASSERT_EQ(zkLoadLE32(first + 4), 0u);
  ASSERT_EQ(zkLoadLE32(second + 4), 1u);
  EXPECT_EQ(std::memcmp(first + 268, kTestSignature, 4), 0);  // block 0 plain
  EXPECT_NE(std::memcmp(second + 268, "DATA", 4), 0);         // block 1 encrypted
  std::vector<uint8_t> plain(second + 268, second + 268 + 4096);
  file->EncryptionEngine()->Decrypt(plain.data(), 4096, 4096);
  EXPECT_EQ(plain[100], 0x41);
  list->WriteAndFlush(false);
  zkCloseTestFile(manager_, file);
}

// ---- The commit protocol ----------------------------------------------------------------

// One journal file serves the folder's commits: each commit makes its
// records and header durable with one sync, writes the table, and
// invalidates the header in place with a third sync; no name is created,
// removed or looked up after the first commit. A crash then leaves only an
// invalidated journal, which recovery deletes.
TEST_F(JournalTest, CommitInvalidatesTheKeptJournalDurablyAndSurvivesACrash) {
  std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager_, "/db/T.zk1");
  TzkJournalMgr mgr(manager_, folder_);
  file->SetTransactionManager(&mgr);
  std::vector<std::string> names;
  // The first commit creates the journal; each later one is counted for one
  // kind of operation: 3 syncs, no open, create, unlink or rename, no
  // query (no stat of a name, no listing, and no size of the table: its
  // blocks lie inside the room the first commit reserved), and no read
  // (the short transaction's before images are still in memory).
  const struct {
    uint32_t Kinds;
    uint64_t Most;
  } counted[] = {{0, 0},
                 {TzkFaultFileSystem::opSync, 3},
                 {TzkFaultFileSystem::opOpen | TzkFaultFileSystem::opFolder, 0},
                 {TzkFaultFileSystem::opQuery, 0},
                 {TzkFaultFileSystem::opRead, 0}};
  uint8_t fill = 0x01;
  for (const auto& c : counted) {
    fill = static_cast<uint8_t>(fill + 0x10);
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, *file, t, 1, fill);
    zkWriteTestBlock(manager_, *file, t, 2, static_cast<uint8_t>(fill + 1));
    if (c.Kinds != 0) fs_.FailOperation(0, 0, false, c.Kinds);
    t.Commit();
    if (c.Kinds != 0) {
      EXPECT_EQ(fs_.OperationCount(), c.Most) << c.Kinds;
    }
    if (names.empty()) names = zkJournalNames(fs_, folder_);
    EXPECT_EQ(zkJournalNames(fs_, folder_), names);
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(zkLoadLE32(zkReadAll(fs_, folder_ + names[0]).data() + 4), 0u);  // invalidated
  zkAbandonTestFile(manager_, file);
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  zkRecoverJournals(folder_, zkJournalKindRollback);
  EXPECT_TRUE(zkJournalNames(fs_, folder_).empty());
  file = zkOpenTestFile(manager_, "/db/T.zk1");
  EXPECT_EQ(zkReadTestByte(manager_, *file, nullptr, 1), fill);
  EXPECT_EQ(zkReadTestByte(manager_, *file, nullptr, 2), fill + 1);
  zkCloseTestFile(manager_, file);
}

// A manager that does not keep journals gets a new journal per commit,
// invalidated and then removed without a further sync: four syncs (the
// journal, its folder, the table, the invalidation) and an empty folder
// after each commit.
TEST_F(JournalTest, AJournalNotKeptIsRemovedAfterItsCommit) {
  TzkHeldFlushThread held;  // the syncs are counted exactly
  std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager_, "/db/T.zk1");
  TzkJournalMgr mgr(manager_, folder_, nullptr, false);
  file->SetTransactionManager(&mgr);
  for (uint8_t fill : {0x41, 0x51}) {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, *file, t, 1, fill);
    fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
    t.Commit();
    EXPECT_EQ(fs_.OperationCount(), 4u);
    EXPECT_TRUE(zkJournalNames(fs_, folder_).empty());
  }
  zkAbandonTestFile(manager_, file);
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  // The removals were not synced: what is left is invalidated, and goes.
  zkRecoverJournals(folder_, zkJournalKindRollback);
  EXPECT_TRUE(zkJournalNames(fs_, folder_).empty());
  file = zkOpenTestFile(manager_, "/db/T.zk1");
  EXPECT_EQ(zkReadTestByte(manager_, *file, nullptr, 1), 0x51);
  zkCloseTestFile(manager_, file);
}

// A crash after the journal is complete and before the tables are written
// rolls a before-image journal back and rolls an after-image journal
// forward.
TEST_F(JournalTest, CrashBetweenJournalAndTableWrites) {
  for (const TzkJournalEngineClass* cls :
       {&Tzk1xRollbackJournalEngine::StaticClassInfo(), &Tzk1xCommitJournalEngine::StaticClassInfo()}) {
    TzkFaultFileSystem fs;
    TzkFileSystemOverride override(fs);
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    TzkBufferManager manager("");
    std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager, "/db/T.zk1");
    TzkJournalMgr mgr(manager, "/db/", cls);
    file->SetTransactionManager(&mgr);
    {
      TzkTestTransaction t(manager);
      zkWriteTestBlock(manager, *file, t, 1, 0x01);
      t.Commit();
    }
    TzkTestTransaction t(manager);
    zkWriteTestBlock(manager, *file, t, 1, 0x02);
    zkWriteTestBlock(manager, *file, t, 2, 0x02);
    std::unique_ptr<TzkFlushList> list = t.CommitInCache();
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
    list.reset();
    zkAbandonTestFile(manager, file);
    cls->Factory().Recover("", "/db");
    EXPECT_TRUE(zkJournalNames(fs, "/db/").empty());
    file = zkOpenTestFile(manager, "/db/T.zk1");
    const bool forward = cls == &Tzk1xCommitJournalEngine::StaticClassInfo();
    EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, 1), forward ? 0x02 : 0x01) << cls->Name();
    EXPECT_EQ(zkLoadLE32(zkReadRaw(fs, "/db/T.zk1", 0, 4096).data() + 32), forward ? 3u : 2u) << cls->Name();
    zkCloseTestFile(manager, file);
    zkClearFolderRecoveryMark("/db/");
  }
}

TEST_F(JournalTest, TablePathLongerThan255BytesFailsBeforeAnyTableWrite) {
  const std::string folder = "/" + std::string(200, 'a') + "/" + std::string(60, 'b');
  fs_.CreateFolder("/" + std::string(200, 'a'));
  fs_.CreateFolder(folder);
  const std::string path = folder + "/T.zk1";
  ASSERT_GT(path.size(), 255u);
  std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager_, path);
  TzkJournalMgr mgr(manager_, folder + "/");
  file->SetTransactionManager(&mgr);
  const std::vector<uint8_t> before = zkReadAll(fs_, path);
  TzkTestTransaction t(manager_);
  zkWriteTestBlock(manager_, *file, t, 1, 0x55);
  TzkErrorCode code = 0;
  const std::string text = ErrorText([&] { t.Commit(); }, code);
  EXPECT_EQ(code, zkErrWriteFailure) << text;
  EXPECT_NE(text.find("at most 255"), std::string::npos) << text;
  EXPECT_EQ(zkReadAll(fs_, path), before);
  EXPECT_TRUE(zkJournalNames(fs_, folder + "/").empty());
  t.Rollback();
  zkCloseTestFile(manager_, file);
}

TEST_F(JournalTest, ExistingJournalNameFailsTheCommitAndIsLeftAlone) {
  std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(manager_, "/db/T.zk1");
  TzkJournalMgr mgr(manager_, folder_);
  file->SetTransactionManager(&mgr);
  TzkTestTransaction t(manager_);
  zkWriteTestBlock(manager_, *file, t, 1, 0x55);
  const std::string name = zkJournalFileName(folder_, t.Number());
  zkWriteAll(fs_, name, {'o', 't', 'h', 'e', 'r'});
  const std::vector<uint8_t> before = zkReadAll(fs_, "/db/T.zk1");
  TzkErrorCode code = 0;
  const std::string text = ErrorText([&] { t.Commit(); }, code);
  EXPECT_EQ(code, zkErrCannotAccessFile) << text;
  EXPECT_EQ(zkReadAll(fs_, name), (std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'}));
  EXPECT_EQ(zkReadAll(fs_, "/db/T.zk1"), before);
  t.Rollback();
  zkCloseTestFile(manager_, file);
}


// ---- Recovery ------------------------------------------------------------------------

// The table holds `state` in blocks 1..3 (block 0 untouched); a journal of
// `writer` kind over blocks 1 and 2 (before 0xB0+n, after 0xA0+n) is
// recovered by `recoverer`; the blocks must show the before or the after
// images as the direction rule says.
TYPED_TEST(JournalRecovery, DirectionByJournalKindAndRecoveringKind) {
  struct Case {
    const TzkJournalEngineClass* Writer;
    int32_t Recoverer;
    bool Forward;
  };
  const Case cases[] = {
      {&Tzk1xRollbackJournalEngine::StaticClassInfo(), zkJournalKindRollback, false},
      {&Tzk1xRollbackJournalEngine::StaticClassInfo(), zkJournalKindCommit, false},
      {&Tzk1xCommitJournalEngine::StaticClassInfo(), zkJournalKindRollback, true},
      {&Tzk1xCommitJournalEngine::StaticClassInfo(), zkJournalKindBoth, true},
      {&Tzk1xJournalEngine::StaticClassInfo(), zkJournalKindRollback, false},
      {&Tzk1xJournalEngine::StaticClassInfo(), zkJournalKindCommit, true},
      {&Tzk1xJournalEngine::StaticClassInfo(), zkJournalKindBoth, true},
  };
  for (const Case& c : cases) {
    const std::string table = this->Path("Orders.zk1");
    zkMakeRawTable(this->fs(), table, 4, 0x77);
    TzkJournalWriter writer(this->manager_, *c.Writer);
    for (uint32_t n : {1u, 2u})
      writer.Add(table, n, 0, zkTestImage(n, static_cast<uint8_t>(0xB0 + n), 0),
                 zkTestImage(n, static_cast<uint8_t>(0xA0 + n), 0));
    writer.Write(this->Path("12.n$2"), true);
    EXPECT_TRUE(zkFolderHasCompleteJournal(this->folder_));

    zkRecoverJournals(this->folder_, c.Recoverer);

    EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty());
    EXPECT_FALSE(zkFolderHasCompleteJournal(this->folder_));
    for (uint32_t n : {1u, 2u})
      EXPECT_EQ(zkReadRaw(this->fs(), table, n * 4096, 4096),
                zkTestImage(n, static_cast<uint8_t>((c.Forward ? 0xA0 : 0xB0) + n), 0))
          << c.Writer->Name() << " by kind " << c.Recoverer << ", block " << n;
    EXPECT_EQ(zkReadRaw(this->fs(), table, 3 * 4096, 4096), zkTestImage(3, 0x77, 0));
  }
}

// Incomplete journals (shorter than the header, or flagged 0) are deleted
// without touching any table.
TYPED_TEST(JournalRecovery, IncompleteJournalsAreDeletedAndNoTableIsTouched) {
  const std::string table = this->Path("T.zk1");
  zkMakeRawTable(this->fs(), table, 3, 0x77);
  TzkJournalWriter writer(this->manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
  writer.Add(table, 1, 0, zkTestImage(1, 0x01, 0), zkTestImage(1, 0x02, 0));
  writer.Write(this->Path("3.n$2"), true);
  std::vector<uint8_t> flaggedZero = zkReadAll(this->fs(), this->Path("3.n$2"));
  zkStoreLE32(flaggedZero.data() + 4, 0);
  zkWriteAll(this->fs(), this->Path("3.n$2"), flaggedZero);
  zkWriteAll(this->fs(), this->Path("4.n$2"), {});
  zkWriteAll(this->fs(), this->Path("5.n$2"), std::vector<uint8_t>(flaggedZero.begin(), flaggedZero.begin() + 11));
  // A header that never reached the disk while later bytes and the size did.
  std::vector<uint8_t> blankHeader = flaggedZero;
  std::fill(blankHeader.begin(), blankHeader.begin() + 12, 0);
  zkWriteAll(this->fs(), this->Path("6.n$2"), blankHeader);
  const std::vector<uint8_t> before = zkReadAll(this->fs(), table);
  EXPECT_FALSE(zkFolderHasCompleteJournal(this->folder_));

  zkRecoverJournals(this->folder_, zkJournalKindRollback);

  EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty());
  EXPECT_EQ(zkReadAll(this->fs(), table), before);
}

// Before-image journals are undone newest first, after-image journals
// redone oldest first; numbers order numerically ("10" after "9").
TYPED_TEST(JournalRecovery, SeveralJournalsAreAppliedInTransactionOrder) {
  for (bool forward : {false, true}) {
    const std::string table = this->Path("T.zk1");
    zkMakeRawTable(this->fs(), table, 2, 0x77);
    const TzkJournalEngineClass& cls = forward ? Tzk1xCommitJournalEngine::StaticClassInfo()
                                               : Tzk1xRollbackJournalEngine::StaticClassInfo();
    // Transactions 9 and 10 both changed block 1: 0x09 -> 0x10 -> 0x11.
    for (int tn : {9, 10}) {
      TzkJournalWriter writer(this->manager_, cls);
      writer.Add(table, 1, 0, zkTestImage(1, static_cast<uint8_t>(tn == 9 ? 0x09 : 0x10), 0),
                 zkTestImage(1, static_cast<uint8_t>(tn == 9 ? 0x10 : 0x11), 0));
      writer.Write(this->Path(std::to_string(tn) + ".n$2"), true);
    }
    zkRecoverJournals(this->folder_, zkJournalKindRollback);
    EXPECT_EQ(zkReadRaw(this->fs(), table, 4096, 4096)[100], forward ? 0x11 : 0x09) << forward;
    EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty());
  }
}

TYPED_TEST(JournalRecovery, MissingFolderFailsWith10018) {
  TzkErrorCode code = 0;
  const std::string text = ErrorText([&] { zkRecoverJournals(this->folder_ + "nowhere", 2); }, code);
  EXPECT_EQ(code, zkErrAliasFolderMissing);
  EXPECT_NE(text.find("The alias references a directory that does not exist."), std::string::npos) << text;
}

// Damaged journals of the earlier protocol (records to the end of the
// file, no checksum) fail the recovery with an error naming the journal,
// before anything is applied; the journal stays, the folder stays marked,
// and once the damaged journal is moved away the rest is applied.
TYPED_TEST(JournalRecovery, DamagedJournalsAreReportedAndNothingIsApplied) {
  const std::string table = this->Path("T.zk1");
  const size_t record = 12;  // offset of the first record
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    TzkErrorCode Code;
  };
  const Case cases[] = {
      {"header signature", [](auto& b) { b[0] = 'X'; }, zkErrCannotOpenFile},
      {"complete flag", [](auto& b) { zkStoreLE32(b.data() + 4, 5); }, zkErrCannotOpenFile},
      {"kind", [](auto& b) { zkStoreLE32(b.data() + 8, 3); }, zkErrCannotOpenFile},
      {"record signature", [&](auto& b) { b[record + 3] = 'X'; }, zkErrFileCorrupt},
      {"block number", [&](auto& b) { zkStoreLE32(b.data() + record + 4, 0x80000000u); }, zkErrFileCorrupt},
      {"size index", [&](auto& b) { b[record + 8] = 5; }, zkErrFileCorrupt},
      {"image kind", [&](auto& b) { b[record + 9] = 7; }, zkErrFileCorrupt},
      {"reserved", [&](auto& b) { b[record + 11] = 1; }, zkErrFileCorrupt},
      {"empty name", [&](auto& b) { b[record + 12] = 0; }, zkErrFileCorrupt},
      {"name ..", [&](auto& b) { b[record + 12] = 2; b[record + 13] = '.'; b[record + 14] = '.'; },
       zkErrFileCorrupt},
      {"name of a journal", [&](auto& b) { std::memcpy(&b[record + 12], "\x05" "9.n$2", 6); }, zkErrFileCorrupt},
      {"size index differs", [&](auto& b) {
         // The second record names the same table with another block size.
         b[record + 268 + 4096 + 8] = 1;
       }, zkErrFileCorrupt},
      {"record cut short", [&](auto& b) { b.resize(b.size() - 4096 - 100); }, zkErrReadFailure},
      {"image cut short", [&](auto& b) { b.resize(b.size() - 100); }, zkErrReadFailure},
      {"table missing", [&](auto& b) {
         std::memcpy(&b[record + 13 + b[record + 12] - 5], "Q.zk1", 5);
         std::memcpy(&b[record + 268 + 4096 + 13 + b[record + 12] - 5], "Q.zk1", 5);
       }, zkErrCannotAccessFile},
  };
  for (const Case& c : cases) {
    zkMakeRawTable(this->fs(), table, 3, 0x77);
    {
      TzkJournalWriter writer(this->manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
      writer.Add(table, 1, 0, zkTestImage(1, 0x01, 0), zkTestImage(1, 0x02, 0));
      writer.Add(table, 2, 0, zkTestImage(2, 0x01, 0), zkTestImage(2, 0x02, 0));
      writer.Write(this->Path("7.n$2"), true);
    }
    {
      // A sound journal beside it must not be applied either.
      TzkJournalWriter writer(this->manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
      writer.Add(table, 2, 0, zkTestImage(2, 0x03, 0), zkTestImage(2, 0x04, 0));
      writer.Write(this->Path("6.n$2"), true);
    }
    std::vector<uint8_t> bytes = zkEarlierJournal(zkReadAll(this->fs(), this->Path("7.n$2")));
    c.Damage(bytes);
    zkWriteAll(this->fs(), this->Path("7.n$2"), bytes);
    const std::vector<uint8_t> before = zkReadAll(this->fs(), table);
    EXPECT_TRUE(zkFolderHasCompleteJournal(this->folder_)) << c.What;

    TzkErrorCode code = 0;
    const std::string text = ErrorText([&] { zkRecoverJournals(this->folder_, zkJournalKindRollback); }, code);
    EXPECT_EQ(code, c.Code) << c.What << ": " << text;
    EXPECT_NE(text.find(this->Path("7.n$2")), std::string::npos) << c.What << ": " << text;
    EXPECT_EQ(zkReadAll(this->fs(), table), before) << c.What;
    EXPECT_EQ(zkJournalNames(this->fs(), this->folder_), (std::vector<std::string>{"6.n$2", "7.n$2"})) << c.What;
    EXPECT_TRUE(zkFolderNeedsRecovery(this->folder_)) << c.What;

    this->fs().DeleteFile(this->Path("7.n$2"));
    zkRecoverJournals(this->folder_, zkJournalKindRollback);
    EXPECT_FALSE(zkFolderNeedsRecovery(this->folder_));
    EXPECT_EQ(zkReadRaw(this->fs(), table, 2 * 4096, 4096), zkTestImage(2, 0x03, 0)) << c.What;
    EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty());
  }
}

// A checksummed journal is made durable by one sync, so one whose bytes do
// not match its checksum is torn: its commit never wrote a table. Recovery
// deletes it like an incomplete journal and applies the others.
TYPED_TEST(JournalRecovery, TornChecksummedJournalsAreDeletedUnapplied) {
  const std::string table = this->Path("T.zk1");
  const size_t record = 32;  // offset of the first record
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  const Case cases[] = {
      {"record byte", [&](auto& b) { b[record + 3] ^= 1; }},
      {"image byte", [&](auto& b) { b[record + 268 + 100] ^= 0x80; }},
      {"second record lost", [&](auto& b) { b.resize(record + 268 + 4096); }},
      {"image cut short", [&](auto& b) { b.resize(b.size() - 100); }},
      {"record length beyond the file", [&](auto& b) { zkStoreLE64(b.data() + 24, b.size()); }},
      {"header only", [&](auto& b) { b.resize(20); }},
      {"transaction number", [&](auto& b) { b[16] ^= 4; }},
      {"checksum", [&](auto& b) { b[12] ^= 1; }},
  };
  for (const Case& c : cases) {
    zkMakeRawTable(this->fs(), table, 3, 0x77);
    for (int tn : {6, 7}) {
      TzkJournalWriter writer(this->manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
      writer.Add(table, 1, 0, zkTestImage(1, static_cast<uint8_t>(tn), 0), zkTestImage(1, 0x02, 0));
      writer.Add(table, 2, 0, zkTestImage(2, static_cast<uint8_t>(tn), 0), zkTestImage(2, 0x02, 0));
      writer.Write(this->Path(std::to_string(tn) + ".n$2"), true);
    }
    std::vector<uint8_t> bytes = zkReadAll(this->fs(), this->Path("7.n$2"));
    c.Damage(bytes);
    zkWriteAll(this->fs(), this->Path("7.n$2"), bytes);
    zkRecoverJournals(this->folder_, zkJournalKindRollback);
    EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty()) << c.What;
    EXPECT_EQ(zkReadRaw(this->fs(), table, 4096, 4096), zkTestImage(1, 6, 0)) << c.What;
    EXPECT_EQ(zkReadRaw(this->fs(), table, 2 * 4096, 4096), zkTestImage(2, 6, 0)) << c.What;
    EXPECT_FALSE(zkFolderNeedsRecovery(this->folder_));
  }
}

// A journal another engine holds (being written, or complete and not yet
// finished) is left alone by recovery and by the check.
TYPED_TEST(JournalRecovery, LiveJournalOfAnotherEngineIsLeftAlone) {
  const std::string table = this->Path("T.zk1");
  zkMakeRawTable(this->fs(), table, 3, 0x77);
  std::unique_ptr<TzkBaseFile> info = TzkBaseFile::CreateFileInfo(table, true, &this->manager_);
  const std::vector<uint8_t> before = zkTestImage(1, 0x01, 0), after = zkTestImage(1, 0x02, 0);
  TzkTestTransaction t(this->manager_);
  Tzk1xRollbackJournalEngine live(this->Path("8.n$2"));
  live.Begin();
  live.WriteBlock(t, TzkJournalBlock{info.get(), 1, 0, before.data(), after.data()});
  for (bool complete : {false, true}) {
    if (complete) live.End();
    EXPECT_FALSE(zkFolderHasCompleteJournal(this->folder_));
    zkRecoverJournals(this->folder_, zkJournalKindRollback);
    EXPECT_EQ(zkJournalNames(this->fs(), this->folder_), (std::vector<std::string>{"8.n$2"}));
    EXPECT_EQ(zkReadRaw(this->fs(), table, 4096, 4096), zkTestImage(1, 0x77, 0));
  }
  live.Keep();
  EXPECT_TRUE(zkFolderHasCompleteJournal(this->folder_));
  zkRecoverJournals(this->folder_, zkJournalKindRollback);
  EXPECT_EQ(zkReadRaw(this->fs(), table, 4096, 4096), before);
  EXPECT_TRUE(zkJournalNames(this->fs(), this->folder_).empty());
  t.Rollback();
}

// A table another engine holds open cannot be recovered under it: the
// recovery fails naming the journal and keeps it.
TYPED_TEST(JournalRecovery, TableHeldOpenFailsTheRecovery) {
  const std::string table = this->Path("T.zk1");
  zkMakeRawTable(this->fs(), table, 3, 0x77);
  TzkJournalWriter writer(this->manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
  writer.Add(table, 1, 0, zkTestImage(1, 0x01, 0), zkTestImage(1, 0x02, 0));
  writer.Write(this->Path("8.n$2"), true);
  std::unique_ptr<TzkBaseFile> open = TzkBaseFile::CreateFileInfo(table, true, nullptr);
  open->Open(zkAccessRead, zkShareReadWrite, false, false);
  TzkErrorCode code = 0;
  const std::string text = ErrorText([&] { zkRecoverJournals(this->folder_, 2); }, code);
  EXPECT_EQ(code, zkErrCannotAccessFile) << text;
  EXPECT_NE(text.find(this->Path("8.n$2")), std::string::npos) << text;
  EXPECT_EQ(zkJournalNames(this->fs(), this->folder_), (std::vector<std::string>{"8.n$2"}));
  open->Close();
  zkRecoverJournals(this->folder_, 2);
  EXPECT_EQ(zkReadRaw(this->fs(), table, 4096, 4096), zkTestImage(1, 0x01, 0));
}

// Any operation of a recovery may fail; the recovery then reports it and a
// later one completes the work. A crash at any point of a recovery is
// recovered the same way. Under the sanitizers every third operation
// fails, the crashes at others than the failures.
TEST_F(JournalTest, RecoveryFailuresAndCrashesAreRetried) {
  const uint64_t stride = zkTestSampleStride(3);
  for (bool crash : {false, true}) {
    for (uint64_t n = crash ? 1 + stride / 2 : 1;; n += stride) {
      zkMakeRawTable(fs_, "/db/A.zk1", 3, 0x77);
      zkMakeRawTable(fs_, "/db/B.zk1", 3, 0x77);
      for (int tn : {4, 5}) {
        TzkJournalWriter writer(manager_, Tzk1xRollbackJournalEngine::StaticClassInfo());
        for (const char* name : {"/db/A.zk1", "/db/B.zk1"})
          writer.Add(name, static_cast<uint32_t>(tn - 3), 0, zkTestImage(tn - 3, static_cast<uint8_t>(tn), 0),
                     zkTestImage(tn - 3, 0x99, 0));
        writer.Write(zkJournalFileName(folder_, tn), true);
      }
      zkWriteAll(fs_, "/db/3.n$2", {1, 2, 3});
      fs_.FailOperation(n, EIO, crash, TzkFaultFileSystem::opAll);
      bool failed = false;
      TzkErrorCode code = 0;
      try {
        zkRecoverJournals(folder_, zkJournalKindRollback);
      } catch (const EzkBaseException& e) {
        failed = true;
        code = e.GetErrorCode();
      }
      const bool injected = fs_.FaultsInjected() > 0;
      fs_.ClearFaults();
      if (crash) fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
      if (failed) {
        // A folder that could not be examined reads as missing (10018).
        EXPECT_TRUE(zkFolderNeedsRecovery(folder_) || code == zkErrAliasFolderMissing) << n;
        zkRecoverJournals(folder_, zkJournalKindRollback);
      }
      EXPECT_FALSE(zkFolderNeedsRecovery(folder_));
      EXPECT_TRUE(zkJournalNames(fs_, folder_).empty()) << n;
      for (const char* name : {"/db/A.zk1", "/db/B.zk1"})
        for (uint32_t b : {1u, 2u})
          EXPECT_EQ(zkReadRaw(fs_, name, b * 4096, 4096)[100], b == 1 ? 4 : 5) << name << " n=" << n;
      if (!injected) break;
      ASSERT_LT(n, 500u);
    }
  }
}

// Registry and the process's class.
TEST(JournalRegistry, ClassesDefaultAndLookup) {
  TzkStorageUnits units;
  EXPECT_EQ(zkJournalEngineClassNames(), (std::vector<std::string>{"Tzk1xCommitJournalEngine",
                                                                   "Tzk1xJournalEngine",
                                                                   "Tzk1xRollbackJournalEngine"}));
  EXPECT_EQ(zkGetJournalEngineClass(), &Tzk1xRollbackJournalEngine::StaticClassInfo());
  const TzkJournalEngineClass* cls = zkFindJournalEngineClass("tzk1xcommitjournalengine");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->InheritsFrom(zkBaseJournalEngineClass()));
  std::unique_ptr<TzkBaseJournalEngine> j = cls->Factory().Create("/x/1.n$2");
  auto* engine = dynamic_cast<Tzk1xJournalEngine*>(j.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Kind(), zkJournalKindCommit);
  EXPECT_EQ(engine->ClassName(), "Tzk1xCommitJournalEngine");
  EXPECT_EQ(j->FileName(), "/x/1.n$2");
  EXPECT_EQ(zkJournalFileName("/data/hotel", 4711), "/data/hotel/4711.n$2");
  EXPECT_EQ(zkJournalFileName("/data/hotel/", 4711), "/data/hotel/4711.n$2");
  EXPECT_THROW(zkBaseJournalEngineClass().Factory().Recover("", "/x"), EAssertionFailed);
  EXPECT_THROW(zkRegisterJournalEngineClass(Tzk1xJournalEngine::StaticClassInfo()), EStringListError);

  zkSetJournalEngineClass(cls);
  {
    // A nested start keeps the class that is set.
    zkseJournalEngineInit();
    EXPECT_EQ(zkGetJournalEngineClass(), cls);
    zkseJournalEngineShutdown();
  }
  EXPECT_EQ(zkGetJournalEngineClass(), cls);
  zkSetJournalEngineClass(nullptr);
  EXPECT_EQ(zkCreateJournalEngine("/x/1.n$2"), nullptr);
  zkRecoverFolderJournals("", "/nowhere");  // no class: nothing to do
  zkSetJournalEngineClass(&Tzk1xRollbackJournalEngine::StaticClassInfo());
}

TEST(JournalRegistry, ShutdownClearsItsOwnClassOnly) {
  {
    TzkStorageUnits units;
    EXPECT_NE(zkGetJournalEngineClass(), nullptr);
  }
  EXPECT_EQ(zkGetJournalEngineClass(), nullptr);
  EXPECT_TRUE(zkJournalEngineClassNames().empty());
}


// ---- Journal reader under mutated input -------------------------------------------------

// The entry (zkJournalReaderFuzzEntry, shared with the libFuzzer target)
// reads a journal with the reader and runs a recovery over it in a folder
// beside another one; no input may crash, hang or write outside the folder
// being recovered.
TEST(JournalFuzz, MutatedJournalsNeverCrashOrWriteOutsideTheFolder) {
  TzkStorageUnits units;
  // Seeds: journals of each kind, a second block size, a path from
  // elsewhere (only its last component counts).
  std::vector<std::vector<uint8_t>> seeds;
  {
    TzkFaultFileSystem fs;
    TzkFileSystemOverride override(fs);
    fs.CreateFolder("/f");
    TzkBufferManager manager("");
    int number = 1;
    for (const TzkJournalEngineClass* cls :
         {&Tzk1xJournalEngine::StaticClassInfo(), &Tzk1xCommitJournalEngine::StaticClassInfo(),
          &Tzk1xRollbackJournalEngine::StaticClassInfo()}) {
      TzkJournalWriter writer(manager, *cls);
      writer.Add("/f/T.zk1", 1, 0, zkTestImage(1, 1, 0), zkTestImage(1, 2, 0));
      writer.Add("/f/T.zk1", 5, 0, {}, zkTestImage(5, 3, 0));
      writer.Add("/elsewhere/U.zk1", 2, 1, zkTestImage(2, 4, 1), zkTestImage(2, 5, 1));
      const std::string name = "/f/" + std::to_string(number++) + ".n$2";
      writer.Write(name, true);
      // A checksummed journal's file runs on past its records (room
      // allocated ahead, reading as zeros): the seed is header and records.
      std::vector<uint8_t> seed = zkReadAll(fs, name);
      if (seed.size() >= 32 && zkLoadLE32(seed.data() + 4) == 1)
        seed.resize(std::min<size_t>(seed.size(), 32 + static_cast<size_t>(zkLoadLE64(seed.data() + 24))));
      seeds.push_back(std::move(seed));
    }
  }
  std::mt19937 rng(20706);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const uint32_t boundaries[] = {0, 1, 4, 5, 255, 256, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  const size_t fields[] = {0, 4, 8, 9, 10, 12, 13};
  constexpr int kInputs = 5000;
  for (int i = 0; i < kInputs; ++i) {
    std::vector<uint8_t> input = seeds[pick(seeds.size())];
    const int mutations = 1 + static_cast<int>(pick(4));
    for (int m = 0; m < mutations; ++m) {
      switch (pick(7)) {
        case 0:  // flip a bit
          if (!input.empty()) input[pick(input.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1:  // a boundary value into a header or record field
        {
          const size_t records = input.size() > 12 ? (input.size() - 12) / (268 + 4096) + 1 : 1;
          const size_t at = pick(3) == 0 ? pick(3) * 4 : 12 + pick(records) * (268 + 4096) + fields[pick(7)];
          const uint32_t v = boundaries[pick(std::size(boundaries))];
          if (at + 4 <= input.size()) zkStoreLE32(input.data() + at, v);
          else if (at < input.size()) input[at] = static_cast<uint8_t>(v);
          break;
        }
        case 2:  // cut
          input.resize(pick(input.size() + 1));
          break;
        case 3:  // append noise
          for (size_t k = pick(600); k > 0; --k) input.push_back(static_cast<uint8_t>(rng()));
          break;
        case 4:  // repeat a slice
          if (input.size() > 16) {
            const size_t from = pick(input.size()), len = pick(std::min<size_t>(input.size() - from, 5000));
            input.insert(input.begin() + static_cast<ptrdiff_t>(pick(input.size())), input.begin() + static_cast<ptrdiff_t>(from),
                         input.begin() + static_cast<ptrdiff_t>(from + len));
          }
          break;
        case 5:  // a random name length
          if (input.size() > 12 + 13) input[12 + 12] = static_cast<uint8_t>(rng());
          break;
        default:  // mark complete
          if (input.size() >= 8) zkStoreLE32(input.data() + 4, 0xFFFFFFFFu);
          break;
      }
    }
    ASSERT_NO_THROW(zkJournalReaderFuzzEntry(input.data(), input.size()))
        << "input " << i << " of " << input.size() << " bytes";
  }
}

}  // namespace
