// Two engines on one journal folder: one commits while the other
// recovers.
#include "zkseJournalEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "zkllSync.h"
#include "zkseJournalRecoveryFixture.h"
#include "zkseJournalTestSupport.h"

namespace {

TYPED_TEST_SUITE(JournalRecovery, Environments, EnvNames);

// One engine commits while another recovers the same folder over and over:
// the recovery never takes a journal being written (it would delete or
// apply it under the committer), and never fails. Halfway through, the
// committer waits until the recovering thread has completed a recovery, so
// recoveries run beside commits on both sides of that point however the
// threads are scheduled; the wait's limit only bounds a hung recoverer.
TYPED_TEST(JournalRecovery, OneEngineCommitsWhileAnotherRecovers) {
  std::unique_ptr<TzkBaseFile> file = zkCreateTestFile(this->manager_, this->Path("T.zk1"));
  TzkJournalMgr mgr(this->manager_, this->folder_);
  file->SetTransactionManager(&mgr);
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> recoveries{0};
  TzkEvent recovered(true);
  std::string failure;  // written by the recoverer before `failed`, read after the join
  std::thread recoverer([&] {
    while (!done.load()) {
      try {
        zkRecoverJournals(this->folder_, zkJournalKindRollback);
        zkFolderHasCompleteJournal(this->folder_);
        recoveries++;
        recovered.Signal();
      } catch (const std::exception& e) {
        failure = e.what();
        failed = true;
        recovered.Signal();
        return;
      }
    }
  });
  constexpr int kCommits = 150;
  constexpr uint32_t kHungRecovererMs = 60000;
  bool recoveredHalfway = false;
  std::string commitFailure;
  for (int i = 1; i <= kCommits && !failed.load(); ++i) {
    if (i == kCommits / 2) recoveredHalfway = recovered.TryWait(kHungRecovererMs) == TzkWaitResult::Signaled;
    TzkTestTransaction t(this->manager_);
    try {
      for (uint32_t n = 1; n <= 3; ++n) zkWriteTestBlock(this->manager_, *file, t, n, static_cast<uint8_t>(i));
      t.Commit();
    } catch (const std::exception& e) {
      commitFailure = "commit " + std::to_string(i) + ": " + e.what();
      break;
    }
  }
  done = true;
  recoverer.join();
  ASSERT_EQ(commitFailure, "");
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(recoveredHalfway);
  EXPECT_GT(recoveries.load(), 0);
  zkCloseTestFile(this->manager_, file);
  // Only the journal the manager keeps for its next commit is left (its
  // header invalidated; the recoveries passed it by while it was locked).
  EXPECT_LE(zkJournalNames(this->fs(), this->folder_).size(), 1u);
  zkRecoverJournals(this->folder_, zkJournalKindRollback);
  file = zkOpenTestFile(this->manager_, this->Path("T.zk1"));
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(zkReadTestByte(this->manager_, *file, nullptr, n), kCommits);
  zkCloseTestFile(this->manager_, file);
}

}  // namespace
