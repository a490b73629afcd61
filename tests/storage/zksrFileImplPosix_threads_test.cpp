// The flush thread: one-shot and periodic syncs, a failed background sync,
// and a close that meets a running sync.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "zkllClock.h"
#include "zkllSync.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileImplTestFixture.h"
#include "zksrStorageTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The flush thread's due times run on the engine's tick clock; these tests
// install a clock of their own that moves only when told, so whether a sync
// is due never depends on how fast the machine is. The bounded waits below
// only stop a test whose sync never comes.
std::atomic<uint64_t> gTicks{0};
uint64_t TestTicks() { return gTicks.load(); }

class TzkTestTickClock {
 public:
  TzkTestTickClock() {
    gTicks = zkTickCount64();
    previous_ = zkSetTickSourceForTesting(&TestTicks);
  }
  ~TzkTestTickClock() { zkSetTickSourceForTesting(previous_); }
  TzkTestTickClock(const TzkTestTickClock&) = delete;
  TzkTestTickClock& operator=(const TzkTestTickClock&) = delete;

  // Moves the clock and wakes the flush thread to look at it.
  void Advance(uint64_t ms) {
    gTicks += ms;
    zkSetFlushDelays(zkGetFlushDelays());
  }

 private:
  TzkTickSource previous_ = nullptr;
};

// Polls `pred` until it holds; false after 60 s (a failure bound).
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(FileImplTest, FlushThreadSyncsShortlyAfterTheLastQueueing) {
  TzkTestTickClock clock;
  zkSetFlushDelays(TzkFlushDelays{60000, 400, 25});
  TzkBaseFile& f = Create("/fl.zk1");
  // Let the creation's own queueing be flushed.
  clock.Advance(400);
  ASSERT_TRUE(Eventually([&] { return !Posix(f).HasUnsyncedWrites(); }));
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 9);
    t.Commit();
  }
  EXPECT_TRUE(Posix(f).IsInFlushQueue());
  EXPECT_TRUE(Posix(f).HasUnsyncedWrites());
  EXPECT_EQ(fs_.OperationCount(), 0u);
  clock.Advance(399);  // not yet due
  EXPECT_TRUE(Posix(f).HasUnsyncedWrites());
  clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return !Posix(f).HasUnsyncedWrites(); }));
  EXPECT_EQ(fs_.OperationCount(), 1u);
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
}

TEST_F(FileImplTest, PeriodicFlushCatchesFilesWithoutAOneShot) {
  TzkTestTickClock clock;
  zkSetFlushDelays(TzkFlushDelays{150, 60000, 25});
  TzkBaseFile& f = Create("/per.zk1");
  EXPECT_TRUE(Posix(f).HasUnsyncedWrites());
  clock.Advance(150);
  EXPECT_TRUE(Eventually([&] { return !Posix(f).HasUnsyncedWrites(); }));
}

TEST_F(FileImplTest, FailedBackgroundSyncIsStickyOnTheFile) {
  TzkTestTickClock clock;
  zkSetFlushDelays(TzkFlushDelays{60000, 10, 25});
  TzkBaseFile& f = Create("/sticky.zk1");
  clock.Advance(10);
  ASSERT_TRUE(Eventually([&] { return !Posix(f).HasUnsyncedWrites(); }));
  fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opSync);
  {
    TzkTestTransaction t(manager_);
    zkWriteTestBlock(manager_, f, t, 1, 1);
    t.Commit();  // queued; the flush thread's sync fails
  }
  clock.Advance(10);
  ASSERT_TRUE(Eventually([&] { return Posix(f).SyncFailed(); }));
  EXPECT_EQ(fs_.FaultsInjected(), 1u);
  TzkTestTransaction t(manager_);
  try {
    zkWriteTestBlock(manager_, f, t, 2, 2);
    t.Commit();
    ADD_FAILURE() << "a commit after a failed sync succeeded";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrWriteFailure);
  }
  if (!t.Ended()) t.Rollback();
  try {
    f.Close();
    ADD_FAILURE() << "close after a failed sync succeeded";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrWriteFailure);
  }
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace

namespace {

// A fault file system whose first sync on another thread than the test's
// (the flush thread's) waits until the test lets it go, to catch a close
// that does not wait for a running background sync.
// What the gated files of one file system share.
struct TzkSyncGate {
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> armed{true};
  std::atomic<int> syncing{0};
  std::atomic<int> syncs{0};
  TzkEvent started{true};
  TzkEvent release{true};
};

constexpr uint32_t kGateBoundMs = 60000;

class TzkSlowSyncFile : public IzkFile {
 public:
  TzkSlowSyncFile(std::unique_ptr<IzkFile> inner, TzkSyncGate& gate) : inner_(std::move(inner)), gate_(gate) {}
  const std::string& Name() const override { return inner_->Name(); }
  TzkFileAccess Access() const override { return inner_->Access(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  size_t ReadAt(void* b, size_t c, int64_t o) override { return inner_->ReadAt(b, c, o); }
  void WriteAt(const void* b, size_t c, int64_t o) override { inner_->WriteAt(b, c, o); }
  void DataSync() override {
    gate_.syncing++;
    if (std::this_thread::get_id() != gate_.testThread && gate_.armed.exchange(false)) {
      gate_.started.Signal();
      gate_.release.TryWait(kGateBoundMs);
    }
    inner_->DataSync();
    gate_.syncs++;
    gate_.syncing--;
  }
  bool HasFailed() const override { return inner_->HasFailed(); }
  void Allocate(int64_t o, int64_t l) override { inner_->Allocate(o, l); }
  bool PunchHole(int64_t o, int64_t l) override { return inner_->PunchHole(o, l); }
  void Truncate(int64_t s) override { inner_->Truncate(s); }
  int64_t Size() override { return inner_->Size(); }
  TDateTime ModificationTime() override { return inner_->ModificationTime(); }
  TzkFileIdentity Identity() override { return inner_->Identity(); }
  bool TryLock(int64_t o, int64_t l, TzkLockMode m) override { return inner_->TryLock(o, l, m); }
  void Unlock(int64_t o, int64_t l) override { inner_->Unlock(o, l); }
  void Close() override {
    EXPECT_EQ(gate_.syncing.load(), 0) << "closed during a sync";
    inner_->Close();
  }

 private:
  std::unique_ptr<IzkFile> inner_;
  TzkSyncGate& gate_;
};

class TzkSlowSyncFileSystem : public TzkFaultFileSystem {
 public:
  TzkSyncGate Gate;

 protected:
  int DoOpen(const std::string& osPath, const std::string& displayName, const TzkOpenOptions& options,
             std::unique_ptr<IzkFile>& file) override {
    const int err = TzkFaultFileSystem::DoOpen(osPath, displayName, options, file);
    if (err == 0) file = std::make_unique<TzkSlowSyncFile>(std::move(file), Gate);
    return err;
  }
};

TEST(FlushThreadTest, CloseWaitsForARunningSyncAndSyncsTheRest) {
  TzkStorageUnits units;
  TzkSlowSyncFileSystem fs;
  TzkFileSystemOverride override(fs);
  zkSetFlushDelays(TzkFlushDelays{60000, 1, 25});
  {
    TzkBufferManager manager("");
    auto file = zkCreateTestFile(manager, "/slow.zk1");
    // The flush thread is syncing now, and stays in that sync until released.
    ASSERT_EQ(fs.Gate.started.TryWait(kGateBoundMs), TzkWaitResult::Signaled);
    {
      TzkTestTransaction t(manager);
      zkWriteTestBlock(manager, *file, t, 1, 3);
      t.Commit();  // more unsynced data, queued again
    }
    const int before = fs.Gate.syncs.load();
    auto closer = std::async(std::launch::async, [&] { zkCloseTestFile(manager, file); });
    // The close cannot end while the sync runs (a close that does not wait
    // fails the check in Close above).
    EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
    fs.Gate.release.Signal();
    ASSERT_EQ(closer.wait_for(std::chrono::milliseconds(kGateBoundMs)), std::future_status::ready);
    closer.get();
    EXPECT_EQ(fs.Gate.syncing.load(), 0);
    EXPECT_GE(fs.Gate.syncs.load(), before + 1);
  }
  zkSetFlushDelays(TzkFlushDelays{});
}

}  // namespace
