// The crash matrix of the durable table swap (TzkServerFolder::SwapTable),
// for a table of one file and one of three files (whose new layout keeps
// one extra, drops one and adds one). The swap is cut off after every link,
// rename, unlink, write and sync it makes (a crash that drops or tears what
// was not synced), and again with one EIO or ENOSPC at each of those steps
// while the engine goes on. A new engine then opens the folder (its first
// database completes a pending intent) and the table's files are compared
// byte for byte with the source's and the target's: the table must be
// exactly its before or after state, never missing or mixed, and after
// whenever the swap reported success; without a crash the state must be the
// one the result reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkTestSample.h"
#include "zksrFaultFileSystem.h"
#include "zksrJournalEngineBase.h"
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
constexpr uint32_t kTearSeeds = 8;
constexpr const char* kFolder = "/data";

// Every extension either table may have; the table's state is the content
// of its files under these.
const std::vector<std::string> kAllExtensions = {"zk1", "x1", "x2", "x3"};

struct TLayout {
  const char* Name;
  std::vector<std::string> SourceExtras;
  std::vector<std::string> TargetExtras;
};
const TLayout kLayouts[] = {{"single-file", {}, {}}, {"three-file", {"x1", "x2"}, {"x1", "x3"}}};

// The files of table "Orders": extension -> bytes (absent files missing).
using TFiles = std::map<std::string, std::vector<uint8_t>>;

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
    database_.reset();
    session_.reset();
    engine_.reset();
  }
  // The open's code (the folder's recovery runs in it) is raised.
  TzkServerFolder& Folder() {
    if (!database_)
      zkCheckError(session_->OpenDatabase(database_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, kFolder));
    return *static_cast<TzkServerDatabase*>(database_.get())->Folder();
  }
  TzkBufferManager& Manager() { return *engine_->BufferManager(); }

 private:
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> database_;
};

void MakeTable(TEngine& engine, const std::string& name, const std::vector<std::string>& extras, int fields,
               const std::string& data) {
  TzkServerFolder& folder = engine.Folder();
  TzkServerDataDict dict;
  for (int i = 0; i < fields; ++i)
    dict.GetFieldsDescriptor()->AddField(zkFormat("F%d", i), "", nullptr, zktInt32, 0, 0, false);
  for (const std::string& extra : extras) dict.GetFilesDescriptor()->AddFile(extra, 0);
  zkCheckError(folder.CreateTable(false, name, zkTableKindDisk, &dict, 0, ""));
  TzkServerRootTable table(&folder, zkRootTableDisk, zkAccessReadWrite, zkShareReadWrite, name);
  zkCheckError(table.OpenFiles(nullptr, TStringList(), 0, 0));
  TzkServerTransaction t(engine.Manager(), false, false, false, nullptr);
  TzkMemoryStream s;
  s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(0);
  zkCheckError(table.StreamEngine()->WriteStream(t, "DATA", s));
  t.Commit();
}

TFiles ReadFiles(TzkFileSystem& fs, const std::string& table) {
  TFiles files;
  for (const std::string& extension : kAllExtensions) {
    const std::string path = std::string(kFolder) + "/" + table + "." + extension;
    if (!fs.FileExists(path)) continue;
    auto file = fs.Open(path, {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
    std::vector<uint8_t> bytes(static_cast<size_t>(file->Size()));
    if (!bytes.empty()) file->ReadExactAt(bytes.data(), bytes.size(), 0);
    files[extension] = std::move(bytes);
  }
  return files;
}

struct TRun {
  uint64_t FailAt = 0;  // 0: nothing fails
  int Error = EIO;
  bool Persistent = false;
  std::optional<TzkFaultFileSystem::TzkCrashMode> Crash;
  uint32_t Seed = 0;
};

struct TOutcome {
  TzkErrorCode Result = 0;
  uint64_t Operations = 0;
  TFiles Before, After;  // the source's and the target's files before the swap
  TFiles Live;           // "Orders" right after the swap (no crash)
  TFiles Reopened;       // "Orders" after a new engine opened the folder
  std::string Data;      // its "DATA" stream after the reopen
  bool IntentLeft = false;
  std::string Error;
};

TOutcome RunSwap(const TLayout& layout, const TRun& run, bool doSwap = true) {
  TOutcome outcome;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder(kFolder);
  fs.SyncFolder("/");
  zkClearFolderRecoveryMark(std::string(kFolder) + "/");
  {
    TEngine engine;
    MakeTable(engine, "Orders", layout.SourceExtras, 1, std::string(3000, 'b'));
    MakeTable(engine, "_REST", layout.TargetExtras, 2, std::string(9000, 'a'));
    // Both tables durable, names and data, before the swap begins.
    for (const char* table : {"Orders", "_REST"})
      for (const std::string& extension : kAllExtensions) {
        const std::string path = std::string(kFolder) + "/" + table + "." + extension;
        if (!fs.FileExists(path)) continue;
        fs.Open(path, {TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, false})->DataSync();
      }
    fs.SyncFolder(kFolder);
    outcome.Before = ReadFiles(fs, "Orders");
    outcome.After = ReadFiles(fs, "_REST");
    if (doSwap) {
      TzkServerFolder& folder = engine.Folder();
      fs.FailOperation(run.FailAt, run.Error, run.Persistent, kCountedOps);
      outcome.Result = folder.SwapTable("Orders", "_REST", TStringList());
      outcome.Operations = fs.OperationCount();
      fs.ClearFaults();
      if (!run.Crash) outcome.Live = ReadFiles(fs, "Orders");
    }
    if (run.Crash) fs.Crash(*run.Crash, run.Seed);
  }
  TEngine engine;
  try {
    TzkServerFolder& folder = engine.Folder();
    outcome.Reopened = ReadFiles(fs, "Orders");
    outcome.IntentLeft = fs.FileExists(std::string(kFolder) + "/Orders=swap.intent");
    TzkServerRootTable table(&folder, zkRootTableDisk, zkAccessRead, zkShareReadWrite, "Orders");
    zkCheckError(table.OpenFiles(nullptr, TStringList(), 0, 0));
    TzkMemoryStream s;
    zkCheckError(table.StreamEngine()->ReadStream(nullptr, "DATA", s));
    outcome.Data.resize(static_cast<size_t>(s.Size()));
    s.SetPosition(0);
    s.ReadBuffer(outcome.Data.data(), s.Size());
  } catch (const EzkBaseException& e) {
    outcome.Error = e.what();
  }
  return outcome;
}

const char* Describe(const TFiles& files, const TOutcome& o) {
  if (files.empty()) return "missing";
  if (files == o.Before) return "before";
  if (files == o.After) return "after";
  return "mixed";
}

std::string DescribeRun(const TRun& r) {
  std::string text = zkFormat("fail at %d%s errno %d", static_cast<int32_t>(r.FailAt),
                              r.Persistent ? " and after" : " once", r.Error);
  if (r.Crash)
    text += *r.Crash == TzkFaultFileSystem::TzkCrashMode::Tear
                ? zkFormat(", torn (seed %d)", static_cast<int32_t>(r.Seed))
                : std::string(", unsynced dropped");
  return text;
}

TEST(TableSwapCrashMatrix, EveryStepHolds) {
  TzkStorageStarted started;
  int tried = 0, held = 0, faultsTried = 0, faultsHeld = 0;
  for (const TLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.Name);
    const TOutcome none = RunSwap(layout, TRun{}, false);
    ASSERT_EQ("", none.Error);
    ASSERT_STREQ("before", Describe(none.Reopened, none));
    ASSERT_EQ(std::string(3000, 'b'), none.Data);
    const TOutcome full = RunSwap(layout, TRun{});
    ASSERT_EQ(0, full.Result);
    ASSERT_EQ("", full.Error);
    ASSERT_STREQ("after", Describe(full.Live, full));
    ASSERT_STREQ("after", Describe(full.Reopened, full));
    ASSERT_EQ(std::string(9000, 'a'), full.Data);
    ASSERT_FALSE(full.IntentLeft);
    ASSERT_GT(full.Operations, 4u);

    // Every crash point with every kind of crash and fault; under the
    // sanitizers one tearing seed at each point (the seeds differ from
    // point to point).
    const uint64_t tearStride = zkTestSampleStride(kTearSeeds);
    for (uint64_t k = 0; k <= full.Operations; ++k) {
      std::vector<TRun> crashes;
      TRun r;
      r.FailAt = k + 1;
      r.Persistent = true;  // the machine stops after k operations
      r.Crash = TzkFaultFileSystem::TzkCrashMode::DropUnsynced;
      crashes.push_back(r);
      for (uint32_t seed = 1; seed <= kTearSeeds; seed += static_cast<uint32_t>(tearStride)) {
        r.Crash = TzkFaultFileSystem::TzkCrashMode::Tear;
        r.Seed = static_cast<uint32_t>(k * 31 + seed);
        crashes.push_back(r);
      }
      for (const TRun& c : crashes) {
        const TOutcome o = RunSwap(layout, c);
        ++tried;
        const std::string state = Describe(o.Reopened, o);
        const bool ok = o.Error.empty() && (state == "after" || (o.Result != 0 && state == "before"));
        if (ok) {
          ++held;
          continue;
        }
        ADD_FAILURE() << DescribeRun(c) << ": result " << o.Result << ", state " << state << " " << o.Error;
      }
      if (k == full.Operations) continue;
      for (int error : {EIO, ENOSPC}) {  // one failing operation, the engine goes on
        TRun f;
        f.FailAt = k + 1;
        f.Error = error;
        const TOutcome o = RunSwap(layout, f);
        ++faultsTried;
        const char* expected = o.Result == 0 ? "after" : "before";
        const bool ok = o.Error.empty() && Describe(o.Live, o) == std::string(expected) &&
                        Describe(o.Reopened, o) == std::string(expected);
        if (ok) {
          ++faultsHeld;
          continue;
        }
        ADD_FAILURE() << DescribeRun(f) << ": result " << o.Result << ", live " << Describe(o.Live, o)
                      << ", reopened " << Describe(o.Reopened, o) << " " << o.Error;
      }
    }
  }
  std::cout << zkFormat("table swap matrix (single-file and three-file table): %d of %d crash points tried and held; "
                        "%d of %d EIO/ENOSPC steps left the state their result reported",
                        held, tried, faultsHeld, faultsTried)
            << std::endl;
  ::testing::Test::RecordProperty("CrashPointsTried", tried);
  ::testing::Test::RecordProperty("CrashPointsHeld", held);
  EXPECT_EQ(tried, held);
  EXPECT_EQ(faultsTried, faultsHeld);
}

// A torn intent (never synced whole, so no replace began) is only removed
// by the folder's first database; the table stays as it was. Names with
// "=" are no table names, so no table's file is ever taken for an intent.
TEST(TableSwapCrashMatrix, TornIntentIsRemoved) {
  TzkStorageStarted started;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder(kFolder);
  fs.SyncFolder("/");
  zkClearFolderRecoveryMark(std::string(kFolder) + "/");
  TFiles before;
  {
    TEngine engine;
    MakeTable(engine, "Orders", {"x1"}, 1, "old");
    MakeTable(engine, "_REST", {"x1"}, 2, "new");
    before = ReadFiles(fs, "Orders");
    TzkServerDataDict dict;
    dict.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    EXPECT_EQ(zkErrInvalidTableName, engine.Folder().CreateTable(false, "A=swap", zkTableKindDisk, &dict, 0, ""));
  }
  const std::string intent = std::string(kFolder) + "/Orders=swap.intent";
  for (const std::string& text : {std::string("ZKSWAP 1\nOrders\n_REST\nOrders_Backup\nS 2\n1 5 zk1"),
                                 std::string(40, '\0')}) {
    zkClearFolderRecoveryMark(std::string(kFolder) + "/");
    auto file = fs.Open(intent, {TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
    file->WriteAt(text.data(), text.size(), 0);
    file->Close();
    TEngine engine;
    (void)engine.Folder();
    EXPECT_FALSE(fs.FileExists(intent));
    EXPECT_EQ(before, ReadFiles(fs, "Orders"));
    EXPECT_TRUE(fs.FileExists(std::string(kFolder) + "/_REST.zk1"));
  }
}

// A file system that refuses hard links: the swap falls back to renames
// and still ends with the target under the source's name, the backup gone.
TEST(TableSwapCrashMatrix, RefusedLinksFallBackToRenames) {
  TzkStorageStarted started;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder(kFolder);
  fs.SyncFolder("/");
  zkClearFolderRecoveryMark(std::string(kFolder) + "/");
  TEngine engine;
  MakeTable(engine, "Orders", {"x1", "x2"}, 1, "old");
  MakeTable(engine, "_REST", {"x1", "x3"}, 2, "new");
  const TFiles after = ReadFiles(fs, "_REST");
  fs.FailOperation(1, EPERM, false, TzkFaultFileSystem::opFolder);  // the first link
  ASSERT_EQ(0, engine.Folder().SwapTable("Orders", "_REST", TStringList()));
  EXPECT_EQ(1u, fs.FaultsInjected());
  EXPECT_EQ(after, ReadFiles(fs, "Orders"));
  EXPECT_TRUE(ReadFiles(fs, "_REST").empty());
  EXPECT_TRUE(ReadFiles(fs, "Orders_Backup").empty());
}

// An intent with work left: a read-only folder refuses every database with
// 10501; the first database of the writable folder completes it forward
// before any table opens.
TEST(TableSwapCrashMatrix, PendingIntentBlocksReadOnlyAndCompletesForward) {
  TzkStorageStarted started;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder(kFolder);
  fs.SyncFolder("/");
  zkClearFolderRecoveryMark(std::string(kFolder) + "/");
  {
    TEngine engine;
    MakeTable(engine, "Orders", {"x1", "x2"}, 1, "old");
    MakeTable(engine, "_REST", {"x1", "x3"}, 2, "new");
  }
  const TFiles after = ReadFiles(fs, "_REST");
  // The state after the first replace of the swap: "_REST.x1" already
  // moved over "Orders.x1", the backup links made.
  std::string text = "ZKSWAP 1\nOrders\n_REST\nOrders_Backup\n";
  const auto line = [&](const std::string& path, const char* extension) {
    const auto info = fs.GetInfo(path);
    return std::to_string(info->Identity.Device) + " " + std::to_string(info->Identity.Inode) + " " + extension +
           "\n";
  };
  const std::string d = std::string(kFolder) + "/";
  text += "S 3\n" + line(d + "Orders.zk1", "zk1") + line(d + "Orders.x1", "x1") + line(d + "Orders.x2", "x2");
  text += "R 3\n" + line(d + "_REST.zk1", "zk1") + line(d + "_REST.x1", "x1") + line(d + "_REST.x3", "x3") + "END\n";
  for (const char* extension : {"zk1", "x1", "x2"})
    fs.LinkFile(d + "Orders." + extension, d + "Orders_Backup." + extension);
  fs.ReplaceFile(d + "_REST.x1", d + "Orders.x1");
  auto file = fs.Open(d + "Orders=swap.intent", {TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
  file->WriteAt(text.data(), text.size(), 0);
  file->DataSync();
  file->Close();
  fs.SyncFolder(kFolder);
  {
    zkClearFolderRecoveryMark(d);
    TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
    engine->SetOptions(zkOption(seoReadOnly));
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    ASSERT_EQ(0, engine->OpenSession(session, "", 0, "", ""));
    TzkServerObjectPtr<TzkAbstractDatabase> db;
    EXPECT_EQ(zkErrDatabaseReadOnly,
              session->OpenDatabase(db, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, kFolder));
  }
  zkClearFolderRecoveryMark(d);
  TEngine engine;
  (void)engine.Folder();
  EXPECT_EQ(after, ReadFiles(fs, "Orders"));
  EXPECT_TRUE(ReadFiles(fs, "_REST").empty());
  EXPECT_TRUE(ReadFiles(fs, "Orders_Backup").empty());
  EXPECT_FALSE(fs.FileExists(d + "Orders=swap.intent"));
}

}  // namespace
