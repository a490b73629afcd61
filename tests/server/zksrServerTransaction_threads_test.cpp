// Table links across threads: a waiter wakes when the request before it
// gives up, a waiter on a committed table wakes only after the commit's
// syncs, and a failed commit leaves no padlock held.
#include <atomic>
#include <latch>
#include <thread>

#include "zkllDeadline.h"
#include "zksrHeldFlushThread.h"
#include "zksrServerTableTestUtils.h"

namespace {

using TLink = TzkServerTransactionLevelTableLink;

class ServerTransactionThreadsTest : public ServerTableTest {
 protected:
  std::unique_ptr<TzkServerTransaction> Begin(TLockSession* session) {
    return std::make_unique<TzkServerTransaction>(manager_, false, false, false, session);
  }
  // Waits until the table's queue holds `count` links (no verdict on time:
  // the other thread gets there eventually).
  static void AwaitQueue(TzkServerRootTable& table, int count) {
    for (;;) {
      {
        TzkPadlockGuard guard(table.TablePadlock());
        int n = 0;
        for (TLink* l = table.FirstWaiting(); l; l = l->NextInTable()) n++;
        if (n >= count) return;
      }
      std::this_thread::yield();
    }
  }

  TLockSession s1_{"one"}, s2_{"two"}, s3_{"three"};
};

TEST_F(ServerTransactionThreadsTest, AWaiterBehindATimedOutRequestIsGranted) {
  TzkServerRootTable& table = MakeTable("A");
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  auto t3 = Begin(&s3_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, false, true, nullptr, link));
  TLink* writer = TLink::Create(*t2->ServerLevel(), nullptr, nullptr, true, table);
  ASSERT_EQ(zkLinkWaiting, writer->State());
  std::atomic<TzkErrorCode> readerResult{1};
  std::thread reader([&] {
    zkSetTimeout(120000, true);  // far beyond the test: a lost wake would fail it
    TLink* granted = nullptr;
    readerResult = t3->AcquireTableLink(table, false, false, nullptr, granted);
    zkSetTimeout(0, true);
  });
  AwaitQueue(table, 2);
  zkSetTimeout(20, true);
  EXPECT_EQ(zkErrLockTimeout, writer->WaitForGrant());
  zkSetTimeout(0, true);
  TLink::Free(writer);
  reader.join();
  EXPECT_EQ(0, readerResult.load());
}

TEST_F(ServerTransactionThreadsTest, AWaiterOnACommittedTableWakesAfterTheSyncs) {
  TzkHeldFlushThread held;  // the syncs are counted exactly
  TJournalMgr journals(manager_, "/");
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk, &journals);
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t1, "DATA", "v");
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opSync);
  std::atomic<uint64_t> syncsAtGrant{0};
  std::atomic<TzkErrorCode> result{1};
  std::thread reader([&] {
    zkSetTimeout(120000, true);
    TLink* granted = nullptr;
    result = t2->AcquireTableLink(table, false, false, nullptr, granted);
    syncsAtGrant = fs_.OperationCount();
    zkSetTimeout(0, true);
  });
  AwaitQueue(table, 1);
  t1->Commit();
  const uint64_t syncsAfterCommit = fs_.OperationCount();
  reader.join();
  EXPECT_EQ(0, result.load());
  EXPECT_GE(syncsAtGrant.load(), 2u);
  // Woken only after every sync of the commit. The reader reads the count
  // after its grant returns, so work of its own may have counted too: only
  // "not fewer" is a verdict that does not rest on which thread ran first.
  EXPECT_GE(syncsAtGrant.load(), syncsAfterCommit);
}

TEST_F(ServerTransactionThreadsTest, AFailedCommitReleasesTheTable) {
  TzkServerRootTable& table = MakeTable("D", zkRootTableDisk);
  auto t1 = Begin(&s1_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  Write(table, *t1, "DATA", std::string(200000, 'x'));
  fs_.SetCapacity(fs_.UsedBytes());
  EXPECT_THROW(t1->Commit(), EzkBaseException);
  bool padlockFree = false;
  bool portalReadable = false;
  std::thread other([&] {
    padlockFree = table.TablePadlock().TryLock();
    if (padlockFree) table.TablePadlock().Unlock();
    table.Portal().BeginRead();  // would wait for ever behind a held write access
    portalReadable = true;
    table.Portal().EndRead();
  });
  other.join();
  EXPECT_TRUE(padlockFree);
  EXPECT_TRUE(portalReadable);
  t1->Rollback();
  EXPECT_TRUE(t1->Ended());
}

// Another transaction's grant walk reads the writer's granted link (its
// transaction, through its level) under the table padlock; the writer's
// nested commit then moves the link to the outer level and frees the nested
// one. The walk's end is signalled through a relaxed flag, which orders
// nothing for ThreadSanitizer: only the commit's own padlock orders its
// move after the walk, so a move without it is reported every run.
TEST_F(ServerTransactionThreadsTest, ANestedCommitMovesItsLinksAfterAnotherTransactionsWalk) {
  TzkServerRootTable& table = MakeTable("N");
  auto t1 = Begin(&s1_);
  auto t2 = Begin(&s2_);
  auto* outer = t1->ServerLevel();
  t1->StartLevel();
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(table, true, true, nullptr, link));
  ASSERT_NE(outer, link->Level());
  std::atomic<bool> walked{false};
  std::atomic<TzkErrorCode> refused{0};
  std::thread other([&] {
    TLink* none = nullptr;
    refused = t2->AcquireTableLink(table, false, true, nullptr, none);
    walked.store(true, std::memory_order_relaxed);
  });
  while (!walked.load(std::memory_order_relaxed)) std::this_thread::yield();
  t1->Commit();
  other.join();
  EXPECT_EQ(zkErrLockTimeout, refused.load());
  EXPECT_EQ(outer, link->Level());
  EXPECT_EQ(link, t1->FindLink(table));
  t1->Commit();
  EXPECT_TRUE(t1->Ended());
}

// A reader inside one table's portal that needs a second table's portal
// before it leaves (a join, a sub-query), while a transaction holding both
// tables exclusively commits: the commit waits for the busy table holding
// neither, so the reader gets through. A commit that kept the first table
// while it waited for the second would wait for ever here.
TEST_F(ServerTransactionThreadsTest, ACommitOverTwoTablesWaitsHoldingNeither) {
  TzkServerRootTable& a = MakeTable("A");
  TzkServerRootTable& b = MakeTable("B");
  auto t1 = Begin(&s1_);
  TLink* link = nullptr;
  ASSERT_EQ(0, t1->AcquireTableLink(a, true, true, nullptr, link));
  ASSERT_EQ(0, t1->AcquireTableLink(b, true, true, nullptr, link));
  Write(a, *t1, "DATA", "a");
  Write(b, *t1, "DATA", "b");
  std::latch inside(1);
  std::atomic<bool> readBoth{false};
  std::thread reader([&] {
    b.Portal().BeginRead();
    inside.count_down();
    while (b.Portal().AnnouncedWriters() == 0) std::this_thread::yield();
    a.Portal().BeginRead();
    readBoth = true;
    a.Portal().EndRead();
    b.Portal().EndRead();
  });
  inside.wait();
  t1->Commit();
  reader.join();
  EXPECT_TRUE(readBoth.load());
  EXPECT_TRUE(t1->Ended());
  EXPECT_EQ("a", Read(a, nullptr, "DATA"));
  EXPECT_EQ("b", Read(b, nullptr, "DATA"));
}

}  // namespace
