// While a recovery applies the journals of a folder, no other engine may
// open a table of that folder for writing (it would see, and could change,
// a table the recovery has not restored yet): the recovery's own opens
// pass, a second recovery of the folder that finds the journals taken does
// not open the window, and readers are not kept out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "zkseJournalTestSupport.h"
#include "zkseTableFileTestSupport.h"
#include "zksrFaultFileSystem.h"

namespace {

// Calls a hook once, the first time the file `HookPath` is looked up: a
// recovery does that when it checks a journal it has taken, before it
// restores the table (and outside every lock of the file layer).
class TzkHookedFileSystem : public TzkFaultFileSystem {
 public:
  std::string HookPath;
  std::function<void()> Hook;

 protected:
  int DoStat(const std::string& osPath, TzkFileInfo& info) override {
    if (Hook && osPath == HookPath) std::exchange(Hook, nullptr)();
    return TzkFaultFileSystem::DoStat(osPath, info);
  }
};

// Opens a table file of `manager` (the file layer only: the share modes and
// the folder's recovery state) and closes it again; the error code, 0 when
// it opened.
TzkErrorCode TryOpen(TzkBufferManager& manager, const std::string& path, uint8_t access, std::string* message) {
  std::unique_ptr<TzkBaseFile> file = TzkBaseFile::CreateFileInfo(path, true, &manager);
  const TzkErrorCode code = zkErrorCodeOf([&] { file->Open(access, zkShareReadWrite, false, false); }, message);
  if (code == 0) file->Close();
  manager.RemoveFile(*file);
  return code;
}

TEST(JournalRecoveryWindow, NoOtherWriterOpensATableOfTheFolderWhileARecoveryRuns) {
  TzkHookedFileSystem fs;
  TzkFileSystemOverride override(fs);
  TzkStorageUnits units;
  const std::string folder = "/db/";
  fs.CreateFolder("/db");
  zkMakeRawTable(fs, folder + "T.zk1", 3, 0x77);
  zkMakeRawTable(fs, folder + "U.zk1", 3, 0x55);
  TzkBufferManager recovering("");
  {
    TzkJournalWriter writer(recovering, Tzk1xRollbackJournalEngine::StaticClassInfo());
    writer.Add(folder + "T.zk1", 1, 0, zkTestImage(1, 0x11, 0), zkTestImage(1, 0x77, 0));
    writer.Write(folder + "7.n$2", true);
  }
  ASSERT_FALSE(zkFolderNeedsRecovery(folder));

  TzkBufferManager other("");
  bool hooked = false;
  fs.HookPath = folder + "T.zk1";
  fs.Hook = [&] {
    hooked = true;
    std::string message;
    EXPECT_EQ(TryOpen(other, folder + "U.zk1", zkAccessReadWrite, &message), zkErrCannotAccessFile);
    EXPECT_NE(message.find("a journal of its folder must be applied first"), std::string::npos) << message;
    // Another engine's recovery of the folder finds the journal taken and
    // has nothing to apply; the folder stays closed to writers.
    EXPECT_NO_THROW(zkRecoverJournals(folder, zkJournalKindRollback));
    EXPECT_EQ(TryOpen(other, folder + "U.zk1", zkAccessReadWrite, nullptr), zkErrCannotAccessFile);
    EXPECT_TRUE(zkFolderNeedsRecovery(folder));
    // Readers are not kept out.
    EXPECT_EQ(TryOpen(other, folder + "U.zk1", zkAccessRead, nullptr), 0u);
  };

  zkRecoverJournals(folder, zkJournalKindRollback);

  EXPECT_TRUE(hooked);
  EXPECT_EQ(zkReadRaw(fs, folder + "T.zk1", 4096, 4096), zkTestImage(1, 0x11, 0));
  EXPECT_TRUE(zkJournalNames(fs, folder).empty());
  EXPECT_FALSE(zkFolderNeedsRecovery(folder));
  EXPECT_EQ(TryOpen(other, folder + "U.zk1", zkAccessReadWrite, nullptr), 0u);
}

// A recovery that fails leaves the folder closed to writers until a later
// one succeeds.
TEST(JournalRecoveryWindow, AFailedRecoveryKeepsTheFolderClosed) {
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  TzkStorageUnits units;
  const std::string folder = "/db/";
  fs.CreateFolder("/db");
  zkMakeRawTable(fs, folder + "T.zk1", 3, 0x77);
  TzkBufferManager manager("");
  {
    TzkJournalWriter writer(manager, Tzk1xRollbackJournalEngine::StaticClassInfo());
    writer.Add(folder + "T.zk1", 1, 0, zkTestImage(1, 0x11, 0), zkTestImage(1, 0x77, 0));
    writer.Write(folder + "7.n$2", true);
  }
  fs.FailOperation(1, EIO, true, TzkFaultFileSystem::opWrite);
  EXPECT_THROW(zkRecoverJournals(folder, zkJournalKindRollback), EzkBaseException);
  fs.ClearFaults();
  EXPECT_TRUE(zkFolderNeedsRecovery(folder));
  EXPECT_EQ(TryOpen(manager, folder + "T.zk1", zkAccessReadWrite, nullptr), zkErrCannotAccessFile);

  zkRecoverJournals(folder, zkJournalKindRollback);
  EXPECT_FALSE(zkFolderNeedsRecovery(folder));
  EXPECT_EQ(zkReadRaw(fs, folder + "T.zk1", 4096, 4096), zkTestImage(1, 0x11, 0));
  EXPECT_EQ(TryOpen(manager, folder + "T.zk1", zkAccessReadWrite, nullptr), 0u);
}

}  // namespace
