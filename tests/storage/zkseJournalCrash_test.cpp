// The crash matrix of journaled commits: a commit that changes two tables
// of one folder (one of them encrypted, both growing) is cut off after
// every write, sync, create, rename and unlink it makes, with the unsynced
// data dropped or torn, and again with an EIO or ENOSPC at each of those
// steps; after recovery both tables must together show exactly their state
// before the commit or exactly their state after it (every block compared
// whole), and the after state whenever the commit reported success. The
// same over real table operations, with the table checker, is
// zksrTableCrashMatrix_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksrFaultFileSystem.h"
#include "zkseJournalTestSupport.h"
#include "zkseTableFileTestSupport.h"
#include "zkTestSample.h"

namespace {

constexpr uint32_t kCountedOps = TzkFaultFileSystem::opOpen | TzkFaultFileSystem::opWrite |
                                 TzkFaultFileSystem::opSync | TzkFaultFileSystem::opResize |
                                 TzkFaultFileSystem::opFolder;

const TzkKeyList kKeys{"matrix key"};
// Torn crashes per crash point, each keeping another random part.
constexpr uint32_t kTearSeeds = 16;

// What one table shows: its block count and, per block, what identifies
// its content (nullopt when the table could not be opened or read).
struct TzkTableState {
  uint32_t Count = 0;
  std::vector<uint8_t> Bytes;
  bool operator==(const TzkTableState&) const = default;
};
using TzkFolderState = std::vector<std::optional<TzkTableState>>;

std::string Describe(const TzkFolderState& state) {
  std::string text;
  for (const auto& t : state) {
    if (!t) {
      text += "[unreadable]";
      continue;
    }
    // The block count and a hash of the bytes (whole blocks are too long to
    // print).
    text += zkFormat("[%d: %d bytes, hash %x]", t->Count, static_cast<int64_t>(t->Bytes.size()),
                     static_cast<int64_t>(zkHashBytes(t->Bytes.data(), t->Bytes.size())));
  }
  return text;
}

struct TzkTableSpec {
  const char* Path;
  uint8_t SizeIndex;
  bool Encrypted;
  TzkKeyList Keys() const { return Encrypted ? kKeys : TzkKeyList{}; }
};
const TzkTableSpec kTables[] = {{"/db/A.zk1", 0, false}, {"/db/B.zk1", 1, true}};

// A table file format the matrix runs on: how a table is made, filled,
// changed by the commit under test, and read back.
class TzkMatrixFormat {
 public:
  virtual ~TzkMatrixFormat() = default;
  virtual const char* Name() const = 0;
  virtual std::unique_ptr<TzkBaseFile> Create(TzkBufferManager& m, const TzkTableSpec& spec) = 0;
  virtual std::unique_ptr<TzkBaseFile> Open(TzkBufferManager& m, const TzkTableSpec& spec) {
    return zkOpenTestFile(m, spec.Path, spec.Keys());
  }
  // The first commit: blocks 1..n with 0x11.
  virtual void Fill(TzkBufferManager& m, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t n) = 0;
  // The commit under test: changes block `change`, adds `grow` blocks, and
  // frees block `freed` (0: none) where the format can.
  virtual void Change(TzkBufferManager& m, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t change, uint32_t grow,
                      uint32_t freed) = 0;
  virtual TzkTableState Read(TzkBufferManager& m, TzkBaseFile& f) = 0;
};

// The test header format of the buffer manager's tests (no free blocks).
class TzkTestFormat final : public TzkMatrixFormat {
 public:
  const char* Name() const override { return "TSTH"; }
  std::unique_ptr<TzkBaseFile> Create(TzkBufferManager& m, const TzkTableSpec& spec) override {
    return zkCreateTestFile(m, spec.Path, spec.SizeIndex, 0, spec.Encrypted ? zkBlowfishRC4EngineName : "",
                            spec.Keys());
  }
  void Fill(TzkBufferManager& m, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t n) override {
    for (uint32_t b = 1; b <= n; ++b) zkWriteTestBlock(m, f, t, b, 0x11);
  }
  void Change(TzkBufferManager& m, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t change, uint32_t grow,
              uint32_t) override {
    zkWriteTestBlock(m, f, t, change, 0x22);
    TzkBlockRelease r;
    const uint32_t count = zkLoadLE32(m.GetBlock(f, &t, r, false, 0) + 32);
    r.Release();
    for (uint32_t i = 0; i < grow; ++i) zkWriteTestBlock(m, f, t, count + i, 0x22);
  }
  TzkTableState Read(TzkBufferManager& m, TzkBaseFile& f) override {
    TzkTableState s;
    TzkBlockRelease r;
    s.Count = zkLoadLE32(m.GetBlock(f, nullptr, r, false, 0) + 32);
    r.Release();
    for (uint32_t n = 1; n < s.Count; ++n) {
      TzkBlockRelease b;
      const uint8_t* image = m.GetBlock(f, nullptr, b, false, n);
      s.Bytes.insert(s.Bytes.end(), image, image + f.UsableSize());
    }
    return s;
  }
};

// The real version 2 header: blocks allocated and freed through the header
// access (inline free stack), owner id 1.
class TzkV2Format final : public TzkMatrixFormat {
 public:
  const char* Name() const override { return "ZK!2"; }
  std::unique_ptr<TzkBaseFile> Create(TzkBufferManager& m, const TzkTableSpec& spec) override {
    std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(spec.Path, true, &m);
    file->SetSizeIndex(spec.SizeIndex);
    file->SetEncryptionEngineName(spec.Encrypted ? zkBlowfishRC4EngineName : "");
    file->SetCreatingVersion(20706);
    file->Open(zkAccessReadWrite, zkShareExclusive, true, false);
    TzkTestTransaction t(m);
    file->InitNewHeader(t, spec.Keys(), zkSigHeaderV2);
    t.Commit();
    return file;
  }
  void Fill(TzkBufferManager&, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t n) override {
    TzkBlockAccess main(f, 0, "T", nullptr);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = main.OpenHeader(&t, true);
    for (uint32_t b = 1; b <= n; ++b) {
      TzkBlockRelease r;
      Stamp(f, h->AllocateBlock(t, 1, r), 0x11);
    }
  }
  void Change(TzkBufferManager&, TzkBaseFile& f, TzkBaseTransaction& t, uint32_t change, uint32_t grow,
              uint32_t freed) override {
    TzkBlockAccess main(f, 0, "T", nullptr);
    std::unique_ptr<TzkBaseFileHeaderAccess> h = main.OpenHeader(&t, true);
    {
      TzkBlockRelease r;
      Stamp(f, main.GetBlock(&t, change, r, true, 1), 0x22);
    }
    for (uint32_t i = 0; i < grow; ++i) {
      TzkBlockRelease r;
      Stamp(f, h->AllocateBlock(t, 1, r), 0x22);
    }
    if (freed) {
      TzkBlockRelease r;
      h->FreeBlock(t, main.GetBlock(&t, freed, r, true, 1));
    }
  }
  TzkTableState Read(TzkBufferManager& m, TzkBaseFile& f) override {
    TzkTableState s;
    {
      TzkBlockRelease r;
      const uint8_t* block0 = m.GetBlock(f, nullptr, r, false, 0);
      s.Count = zkLoadLE32(block0 + zkHdrBlockCount);
      // The free-block bookkeeping: first map, inline count, inline stack.
      s.Bytes.insert(s.Bytes.end(), block0 + zkHdrFirstMap, block0 + zkHdrBlockCount);
      s.Bytes.insert(s.Bytes.end(), block0 + zkHdrInlineStack, block0 + zkHdrInlineStack + 80);
    }
    // Every block whole (its usable bytes and the owner id), so junk
    // anywhere in a block after recovery shows.
    for (uint32_t n = 1; n < s.Count; ++n) {
      TzkBlockRelease r;
      const uint8_t* image = m.GetBlock(f, nullptr, r, false, n);
      s.Bytes.insert(s.Bytes.end(), image, image + f.UsableSize() + 4);
    }
    return s;
  }

 private:
  static void Stamp(TzkBaseFile& f, uint8_t* image, uint8_t fill) {
    std::memcpy(image, zkSigRecordData.data(), 4);
    std::memset(image + 16, fill, static_cast<size_t>(f.UsableSize()) - 16);
  }
};

TzkFolderState ReadState(TzkMatrixFormat& format) {
  TzkFolderState state;
  TzkBufferManager manager("");
  for (const TzkTableSpec& spec : kTables) {
    std::unique_ptr<TzkBaseFile> file;
    try {
      file = format.Open(manager, spec);
      state.push_back(format.Read(manager, *file));
    } catch (const EzkBaseException&) {
      state.push_back(std::nullopt);
    }
    zkAbandonTestFile(manager, file);
  }
  return state;
}

// The commit under test and how it is cut off.
struct TzkRun {
  const TzkJournalEngineClass* Cls = nullptr;
  uint64_t FailAt = 0;  // 0: nothing fails
  int Error = EIO;
  bool Persistent = false;  // every later operation fails too (the machine stops)
  std::optional<TzkFaultFileSystem::TzkCrashMode> Crash;
  uint32_t Seed = 0;
};

struct TzkOutcome {
  bool Committed = false;
  uint64_t Operations = 0;
  std::string RecoveryError;
  TzkFolderState State;
};

TzkOutcome RunCommit(TzkMatrixFormat& format, const TzkRun& run, bool doCommit = true) {
  TzkOutcome outcome;
  // Every run builds the same tables; blocks carry transaction numbers from
  // the process's counter, so each run starts it afresh to compare whole
  // blocks with the reference runs.
  TzkBufferManager::ResetTransactionNumberForTesting();
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder("/db");
  fs.SyncFolder("/");
  {
    TzkBufferManager manager("");
    TzkJournalMgr mgr(manager, "/db/", run.Cls);
    std::vector<std::unique_ptr<TzkBaseFile>> files;
    for (const TzkTableSpec& spec : kTables) {
      std::unique_ptr<TzkBaseFile> f = format.Create(manager, spec);
      // Reopened, so nothing of the creation waits for the flush thread.
      zkCloseTestFile(manager, f);
      f = format.Open(manager, spec);
      f->SetTransactionManager(&mgr);
      files.push_back(std::move(f));
    }
    TzkBaseFile& a = *files[0];
    TzkBaseFile& b = *files[1];
    {
      TzkTestTransaction t(manager);
      format.Fill(manager, a, t, 4);
      format.Fill(manager, b, t, 3);
      t.Commit();
    }
    fs.SyncFolder("/db/");
    if (doCommit) {
      fs.FailOperation(run.FailAt, run.Error, run.Persistent, kCountedOps);
      TzkTestTransaction t(manager);
      format.Change(manager, a, t, 2, 2, 3);
      format.Change(manager, b, t, 1, 1, 2);
      try {
        t.Commit();
        outcome.Committed = true;
      } catch (const EzkBaseException&) {
        try {
          if (!t.Ended()) t.Rollback();
        } catch (const EzkBaseException&) {
        }
      }
      outcome.Operations = fs.OperationCount();
    }
    for (auto& f : files) zkAbandonTestFile(manager, f);
  }
  fs.ClearFaults();
  if (run.Crash) fs.Crash(*run.Crash, run.Seed);
  // The engine restarts: the folder's recovery runs before any table opens.
  try {
    run.Cls->Factory().Recover("", "/db");
  } catch (const EzkBaseException& e) {
    outcome.RecoveryError = e.what();
  }
  zkClearFolderRecoveryMark("/db/");
  outcome.State = ReadState(format);
  if (!zkJournalNames(fs, "/db/").empty()) outcome.RecoveryError += " (journal left)";
  return outcome;
}

void RunMatrix(TzkMatrixFormat* format) {
  TzkStorageUnits units;
  int tried = 0, held = 0;
  for (const TzkJournalEngineClass* cls :
       {&Tzk1xRollbackJournalEngine::StaticClassInfo(), &Tzk1xCommitJournalEngine::StaticClassInfo(),
        &Tzk1xJournalEngine::StaticClassInfo()}) {
    TzkRun reference;
    reference.Cls = cls;
    const TzkFolderState before = RunCommit(*format, reference, false).State;
    const TzkOutcome full = RunCommit(*format, reference);
    ASSERT_TRUE(full.Committed);
    const TzkFolderState after = full.State;
    ASSERT_NE(before, after);
    ASSERT_TRUE(before[0] && before[1] && after[0] && after[1]) << Describe(before) << " " << Describe(after);
    ASSERT_EQ(after[0]->Count, before[0]->Count + 2) << format->Name();
    ASSERT_EQ(after[1]->Count, before[1]->Count + 1) << format->Name();
    ASSERT_GT(full.Operations, 10u);

    std::vector<TzkRun> runs;
    // Every crash point with every kind of crash and fault; under the
    // sanitizers one tearing seed at each point, a different one from
    // point to point (the optimised tree runs them all).
    const uint64_t tearStride = zkTestSampleStride(kTearSeeds);
    for (uint64_t k = 0; k <= full.Operations; ++k) {
      // Cut off after k operations.
      TzkRun r;
      r.Cls = cls;
      r.FailAt = k + 1;
      r.Persistent = true;
      r.Crash = TzkFaultFileSystem::TzkCrashMode::DropUnsynced;
      runs.push_back(r);
      for (uint32_t seed = 1; seed <= kTearSeeds; seed += static_cast<uint32_t>(tearStride)) {
        r.Crash = TzkFaultFileSystem::TzkCrashMode::Tear;
        r.Seed = static_cast<uint32_t>(k * 31 + seed);
        runs.push_back(r);
      }
      if (k == full.Operations) continue;
      // One failing operation, the engine goes on.
      for (int error : {EIO, ENOSPC}) {
        TzkRun f;
        f.Cls = cls;
        f.FailAt = k + 1;
        f.Error = error;
        runs.push_back(f);
      }
    }
    for (const TzkRun& r : runs) {
      const TzkOutcome o = RunCommit(*format, r);
      ++tried;
      const bool ok = o.RecoveryError.empty() && (o.State == after || (!o.Committed && o.State == before));
      if (ok) {
        ++held;
        continue;
      }
      ADD_FAILURE() << format->Name() << ", " << cls->Name() << ": fail at " << r.FailAt << (r.Persistent ? " and after" : " once")
                    << " errno " << r.Error << (r.Crash ? (*r.Crash == TzkFaultFileSystem::TzkCrashMode::Tear
                                                             ? zkFormat(", torn (seed %d)", r.Seed)
                                                             : std::string(", unsynced dropped"))
                                                        : std::string())
                    << ": committed " << o.Committed << ", state " << Describe(o.State) << " (before "
                    << Describe(before) << ", after " << Describe(after) << ") " << o.RecoveryError;
    }
  }
  std::cout << zkFormat("journal crash matrix (%s): %d crash points tried, %d held", format->Name(), tried, held)
            << std::endl;
  ::testing::Test::RecordProperty("CrashPointsTried", tried);
  ::testing::Test::RecordProperty("CrashPointsHeld", held);
  EXPECT_EQ(tried, held);
}

// A commit over two tables in the buffer manager tests' header format.
TEST(JournalCrashMatrix, TestHeaderFormat) {
  TzkTestFormat format;
  RunMatrix(&format);
}

// The same commit in the version 2 table file format, with a freed block.
TEST(JournalCrashMatrix, Version2TableFiles) {
  TzkV2Format format;
  RunMatrix(&format);
}

}  // namespace
