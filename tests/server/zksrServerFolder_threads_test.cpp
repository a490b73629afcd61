/*
 * Runs engine calls from four threads at once and checks the shared state once they are done. The
 * workers of each test wait on a latch for the last to arrive, so that their calls overlap, and
 * the main thread joins them before it reads a result. One test opens databases on a single
 * directory and counts folders and journal recoveries, the latter through a journal engine class
 * whose recover operation only bumps an atomic. The other drives the alias handler and adds up
 * failed calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "zksrAliasHandler.h"
#include "zksrServerEngineTestUtils.h"

namespace {

std::atomic<int> gRecoveries{0};
void CountingRecover(std::string_view, std::string_view) { gRecoveries.fetch_add(1); }
// The static lives until the program ends, so the pointer registered with the engine outlasts the
// test body.
const TzkJournalEngineClass& CountingClass() {
  static const TzkJournalEngineClass info("TCountingRecovery", &Tzk1xRollbackJournalEngine::StaticClassInfo(),
                                          TzkJournalEngineClassOps{nullptr, &CountingRecover});
  return info;
}

using FolderThreadsTest = ServerEngineTest;

// Sessions of several threads open databases on one directory, each under
// another spelling, all at once: one folder, one recovery.
TEST_F(FolderThreadsTest, ConcurrentOpensShareOneFolderAndRecoverOnce) {
  gRecoveries = 0;
  zkSetJournalEngineClass(&CountingClass());
  fs_.CreateFolder("/data/db");
  fs_.CreateFolder("/data/x");
  Start();
  const char* spellings[] = {"/data/db", "/DATA/db/", "/data/x/../db", "/data/Db"};
  constexpr int kThreads = 4;
  std::vector<TzkServerObjectPtr<TzkAbstractSession>> sessions(kThreads);
  // Sessions are opened one after another here; only the OpenDatabase calls race.
  for (auto& s : sessions) ASSERT_EQ(0, engine_->OpenSession(s, "", 0, "", ""));
  std::vector<TzkServerObjectPtr<TzkAbstractDatabase>> databases(kThreads);
  // A slot no thread has written stays at -1 and fails the check for 0.
  std::vector<TzkErrorCode> codes(kThreads, -1);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread touches only its own slot of vectors sized beforehand, so the slots need no
      // lock.
      codes[static_cast<size_t>(t)] = sessions[static_cast<size_t>(t)]->OpenDatabase(
          databases[static_cast<size_t>(t)], "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, spellings[t]);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(0, codes[static_cast<size_t>(t)]) << spellings[t];
    EXPECT_EQ(FolderOf(databases[0]), FolderOf(databases[static_cast<size_t>(t)])) << spellings[t];
  }
  EXPECT_EQ(1, engine_->FolderCount());
  EXPECT_EQ(1, gRecoveries.load());
  databases.clear();
  sessions.clear();
}

// Alias changes of several threads keep the list whole: each thread adds,
// renames and lists its own aliases while the others do the same.
TEST_F(FolderThreadsTest, AliasHandlerServesSeveralThreads) {
  Start();
  TzkBaseAliasHandler& handler = *engine_->AliasHandler();
  constexpr int kThreads = 4, kAliases = 50;
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAliases; ++i) {
        // Thread 2 at step 7 uses T2_7, so no two threads share a name.
        std::string name(1, 'T');
        name += std::to_string(t);
        name += '_';
        name += std::to_string(i);
        const std::string path = std::string("/data/") + name;
        if (handler.AddAlias(name, path) != 0) failures++;
        // The empty path keeps the stored one: T2_7r must still lead to /data/T2_7.
        if (handler.ModifyAlias(name, name + "r", "") != 0) failures++;
        TzkAliasList list;
        if (handler.ListAliases(list) != 0) failures++;
        std::string found;
        if (handler.GetAliasPath(name + "r", found) != 0 || found != path) failures++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  TzkAliasList list;
  ASSERT_EQ(0, handler.ListAliases(list));
  // 4 * 50 = 200 entries: a rename replaces the old name and adds none.
  EXPECT_EQ(static_cast<size_t>(kThreads * kAliases), list.size());
}

}  // namespace
