// Table locks across sessions and threads: a table lock request waits for
// a conflicting lock within its cursor's time-out and is granted when the
// holder unlocks.
#include <chrono>
#include <thread>

#include "zksrServerTableCursorTestUtils.h"

namespace {

TEST_F(TableCursorTest, TableLockWaitsForTheHoldersUnlock) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& holder = OpenCursor(table);
  // A generous time-out: it only bounds a failure.
  TzkServerTableCursor& waiter = OpenCursor(table, true, zkShareShared, zkOpenReadWrite, 60000);
  for (const auto& pair : {std::pair{1, 2}, std::pair{2, 1}, std::pair{2, 2}}) {
    const int32_t held = pair.first, asked = pair.second;
    SCOPED_TRACE(Tag("held ", held) + Tag(" asked ", asked));
    ASSERT_EQ(0, holder.LockTable(held));
    TzkErrorCode result = 1;
    std::thread thread([&] { result = waiter.LockTable(asked); });
    // Polled with a bound: the request is queued in the lock container.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (table.LockContainer().GetWaitingCount() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    EXPECT_EQ(1, table.LockContainer().GetWaitingCount());
    ASSERT_EQ(0, holder.UnlockTable(held, false));
    thread.join();
    EXPECT_EQ(0, result);
    bool state = false;
    ASSERT_EQ(0, waiter.IsTableLocked(asked, state));
    EXPECT_TRUE(state);
    ASSERT_EQ(0, waiter.UnlockTable(0, true));
  }
}

}  // namespace
