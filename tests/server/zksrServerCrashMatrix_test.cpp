// The crash matrix of a server transaction over two folders: one
// transaction changes a table in each of two folders (the second table
// encrypted, both growing), so the outer commit writes one journal per
// folder. The commit is cut off after every write, sync, create, rename and
// unlink it makes (a crash that drops or tears what was not synced), and
// again with an EIO or ENOSPC at each of those steps while the engine goes
// on. A new engine then opens both folders (each folder's recovery runs on
// its first database) and reads both tables whole: each folder must show
// exactly its state before or after the commit, and both the after state
// whenever the commit reported success. Atomicity is per folder: one folder
// after and the other before is a valid outcome of a failed commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkseJournalEngine.h"
#include "zkTestSample.h"
#include "zksrFaultFileSystem.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerRootTable.h"
#include "zksrServerSession.h"
#include "zksrServerTransaction.h"
#include "zksrStartup.h"

namespace {

constexpr uint32_t kCountedOps = TzkFaultFileSystem::opOpen | TzkFaultFileSystem::opWrite |
                                 TzkFaultFileSystem::opSync | TzkFaultFileSystem::opResize |
                                 TzkFaultFileSystem::opFolder;
// Torn crashes per crash point, each keeping another random part.
constexpr uint32_t kTearSeeds = 16;

struct TTableSpec {
  const char* Folder;
  const char* Name;
  const char* Password;
};
const TTableSpec kTables[] = {{"/f1", "Plain", ""}, {"/f2", "Secret", "matrix key"}};

const std::string kBefore(3000, 'b');
const std::string kAfter(40000, 'a');

TStringList Passwords(const TTableSpec& spec) {
  TStringList list;
  if (*spec.Password) list.Add(spec.Password);
  return list;
}

// A started engine with one session and a database on each folder.
class TEngine {
 public:
  TEngine() {
    engine_->SetName("Engine");
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    zkCheckError(engine_->OpenSession(session, "", 0, "", ""));
    session_.reset(static_cast<TzkServerSession*>(session.release()));
  }
  ~TEngine() {
    tables_.clear();
    databases_.clear();
    session_.reset();
    engine_.reset();
  }
  // The folder of a database on `path`; the open's code (recovery runs in
  // it) is raised.
  TzkServerFolder& Folder(const std::string& path) {
    databases_.emplace_back();
    zkCheckError(
        session_->OpenDatabase(databases_.back(), "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, path));
    return *static_cast<TzkServerDatabase*>(databases_.back().get())->Folder();
  }
  TzkServerRootTable& Open(TzkServerFolder& folder, const TTableSpec& spec) {
    tables_.push_back(std::make_unique<TzkServerRootTable>(&folder, zkRootTableDisk, zkAccessReadWrite,
                                                           zkShareReadWrite, spec.Name));
    zkCheckError(tables_.back()->OpenFiles(nullptr, Passwords(spec), 0, 0));
    return *tables_.back();
  }
  TzkBufferManager& Manager() { return *engine_->BufferManager(); }

 private:
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  std::vector<TzkServerObjectPtr<TzkAbstractDatabase>> databases_;
  std::vector<std::unique_ptr<TzkServerRootTable>> tables_;
};

void Write(TzkServerRootTable& table, TzkBaseTransaction& t, const std::string& text) {
  TzkMemoryStream s;
  s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  s.SetPosition(0);
  zkCheckError(table.StreamEngine()->WriteStream(t, "DATA", s));
}

// What a table shows: its "DATA" stream, nullopt when it cannot be read.
using TState = std::vector<std::optional<std::string>>;

std::string Describe(const std::optional<std::string>& s) {
  if (!s) return "unreadable";
  if (*s == kBefore) return "before";
  if (*s == kAfter) return "after";
  return zkFormat("other(%d)", static_cast<int32_t>(s->size()));
}

struct TRun {
  uint64_t FailAt = 0;  // 0: nothing fails
  int Error = EIO;
  bool Persistent = false;
  std::optional<TzkFaultFileSystem::TzkCrashMode> Crash;
  uint32_t Seed = 0;
};

struct TOutcome {
  bool Committed = false;
  uint64_t Operations = 0;
  std::string Error;
  TState State;
};

TOutcome RunCommit(const TRun& run, bool doCommit = true) {
  TOutcome outcome;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  for (const TTableSpec& spec : kTables) {
    fs.CreateFolder(spec.Folder);
    zkClearFolderRecoveryMark(std::string(spec.Folder) + "/");
  }
  fs.SyncFolder("/");
  {
    TEngine engine;
    std::vector<TzkServerRootTable*> tables;
    for (const TTableSpec& spec : kTables) {
      TzkServerFolder& folder = engine.Folder(spec.Folder);
      TzkServerDataDict dict;
      dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
      zkCheckError(folder.CreateTable(false, spec.Name, zkTableKindDisk, &dict, 0, spec.Password));
      tables.push_back(&engine.Open(folder, spec));
    }
    {
      TzkServerTransaction t(engine.Manager(), false, false, false, nullptr);
      for (TzkServerRootTable* table : tables) Write(*table, t, kBefore);
      t.Commit();
    }
    if (doCommit) {
      fs.FailOperation(run.FailAt, run.Error, run.Persistent, kCountedOps);
      TzkServerTransaction t(engine.Manager(), false, false, false, nullptr);
      try {
        for (TzkServerRootTable* table : tables) {
          TzkServerTransactionLevelTableLink* link = nullptr;
          zkCheckError(t.AcquireTableLink(*table, true, true, nullptr, link));
          Write(*table, t, kAfter);
        }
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
    // A crash happens before anything of the engine is closed (closing
    // would sync); otherwise the engine stops normally.
    if (run.Crash) fs.Crash(*run.Crash, run.Seed);
    fs.ClearFaults();
  }
  // A new engine: each folder's recovery runs on its first database.
  TEngine engine;
  for (const TTableSpec& spec : kTables) {
    try {
      TzkServerFolder& folder = engine.Folder(spec.Folder);
      TzkServerRootTable& table = engine.Open(folder, spec);
      TzkMemoryStream s;
      zkCheckError(table.StreamEngine()->ReadStream(nullptr, "DATA", s));
      std::string text(static_cast<size_t>(s.Size()), '\0');
      s.SetPosition(0);
      s.ReadBuffer(text.data(), s.Size());
      outcome.State.push_back(text);
    } catch (const EzkBaseException& e) {
      outcome.Error += std::string(spec.Folder) + ": " + e.what() + " ";
      outcome.State.push_back(std::nullopt);
    }
  }
  return outcome;
}

TEST(ServerCrashMatrix, ATransactionOverTwoFolders) {
  TzkStorageStarted started;
  const TOutcome before = RunCommit(TRun{}, false);
  const TOutcome full = RunCommit(TRun{});
  ASSERT_TRUE(full.Committed);
  ASSERT_EQ((TState{kBefore, kBefore}), before.State) << before.Error;
  ASSERT_EQ((TState{kAfter, kAfter}), full.State) << full.Error;
  ASSERT_GT(full.Operations, 10u);

  std::vector<TRun> runs;
  // Every crash point with every kind of crash and fault; under the
  // sanitizers one tearing seed at each point (the seeds differ from
  // point to point).
  const uint64_t tearStride = zkTestSampleStride(kTearSeeds);
  for (uint64_t k = 0; k <= full.Operations; ++k) {
    TRun r;
    r.FailAt = k + 1;
    r.Persistent = true;  // the machine stops after k operations
    r.Crash = TzkFaultFileSystem::TzkCrashMode::DropUnsynced;
    runs.push_back(r);
    for (uint32_t seed = 1; seed <= kTearSeeds; seed += static_cast<uint32_t>(tearStride)) {
      r.Crash = TzkFaultFileSystem::TzkCrashMode::Tear;
      r.Seed = static_cast<uint32_t>(k * 31 + seed);
      runs.push_back(r);
    }
    if (k == full.Operations) continue;
    for (int error : {EIO, ENOSPC}) {  // one failing operation, the engine goes on
      TRun f;
      f.FailAt = k + 1;
      f.Error = error;
      runs.push_back(f);
    }
  }
  int tried = 0, held = 0;
  for (const TRun& r : runs) {
    const TOutcome o = RunCommit(r);
    ++tried;
    bool ok = o.Error.empty() && o.State.size() == 2;
    for (size_t i = 0; ok && i < o.State.size(); ++i)
      ok = o.State[i] == kAfter || (!o.Committed && o.State[i] == kBefore);
    if (ok) {
      ++held;
      continue;
    }
    ADD_FAILURE() << "fail at " << r.FailAt << (r.Persistent ? " and after" : " once") << " errno " << r.Error
                  << (r.Crash ? (*r.Crash == TzkFaultFileSystem::TzkCrashMode::Tear
                                     ? zkFormat(", torn (seed %d)", static_cast<int32_t>(r.Seed))
                                     : std::string(", unsynced dropped"))
                              : std::string())
                  << ": committed " << o.Committed << ", states " << Describe(o.State[0]) << " / "
                  << Describe(o.State[1]) << " " << o.Error;
  }
  std::cout << zkFormat("server crash matrix (two folders): %d crash points tried, %d held", tried, held)
            << std::endl;
  ::testing::Test::RecordProperty("CrashPointsTried", tried);
  ::testing::Test::RecordProperty("CrashPointsHeld", held);
  EXPECT_EQ(tried, held);
}

// A disk table's new files are named durably before its creation reports
// success: a crash right after it (nothing committed yet) keeps the names.
TEST(ServerCrashMatrix, CreatedFilesSurviveACrashByName) {
  TzkStorageStarted started;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder("/f1");
  fs.SyncFolder("/");
  zkClearFolderRecoveryMark("/f1/");
  {
    TEngine engine;
    TzkServerFolder& folder = engine.Folder("/f1");
    TzkServerDataDict dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    dict.GetFilesDescriptor()->AddFile("x1", 0);
    TzkServerRootTable table(&folder, zkRootTableDisk, zkAccessReadWrite, zkShareReadWrite, "New");
    TzkServerTransaction t(engine.Manager(), false, false, false, nullptr);
    ASSERT_EQ(0, table.CreateFiles(&t, TStringList(), 0, dict, 0));
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
    t.Rollback();
  }
  EXPECT_TRUE(fs.FileExists("/f1/New.zk1"));
  EXPECT_TRUE(fs.FileExists("/f1/New.x1"));
}

}  // namespace
