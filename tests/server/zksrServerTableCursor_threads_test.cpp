// Table cursors across threads: a second thread entering a busy session is
// refused at once, and a reader outside a transaction that waits for a
// record lock does not hold up the holder's commit.
#include <atomic>
#include <latch>
#include <thread>

#include "zksrServerTableCursorTestUtils.h"

namespace {

std::latch* gInside = nullptr;
std::latch* gRelease = nullptr;

// Blocks the first record it sees until the test lets it go.
bool BlockOnce(void*, const void*) {
  if (gInside) {
    std::latch* inside = gInside;
    gInside = nullptr;
    inside->count_down();
    gRelease->wait();
  }
  return true;
}

TEST_F(TableCursorTest, SecondThreadIsRefusedWith8455Raised) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  TRecord r = Record(c, 1, "a");
  ASSERT_EQ(0, c.Insert(false, r.data()));
  ASSERT_EQ(0, c.SetToBegin());
  uint32_t handle = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &BlockOnce, handle));
  ASSERT_EQ(0, c.ActivateFilter(handle));
  std::latch inside(1);
  std::latch release(1);
  gInside = &inside;
  gRelease = &release;
  TzkErrorCode first = 1;
  std::thread owner([&] {
    TRecord mine = Empty(c);
    first = c.Next(false, mine.data());
  });
  inside.wait();
  TzkErrorCode refused = 0;
  try {
    TRecord other = Empty(c);
    static_cast<void>(c.Next(false, other.data()));
  } catch (const EzkBaseException& e) {
    refused = e.GetErrorCode();
  }
  release.count_down();
  owner.join();
  EXPECT_EQ(zkErrReentered, refused);
  EXPECT_EQ(0, first);
}

TEST_F(TableCursorTest, ReaderWaitingForARecordLockDoesNotStallTheCommit) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& writer = OpenCursor(table);
  // The reader waits up to 60 s; the verdict does not depend on it.
  TzkServerTableCursor& reader = OpenCursor(table, true, zkShareShared, zkOpenReadWrite, 60000);
  TRecord r = Record(writer, 1, "old");
  ASSERT_EQ(0, writer.Insert(false, r.data()));

  // The writer changes the record inside a transaction; the lock it gives
  // up goes into the transaction and is held until the commit.
  ASSERT_EQ(0, Context(writer).StartTransaction(false, false));
  ASSERT_EQ(0, writer.SetToBegin());
  ASSERT_EQ(0, writer.Next(true, r.data()));
  TRecord changed = Record(writer, 1, "new");
  ASSERT_EQ(0, writer.Modify(changed.data(), true)) << Parked();

  TzkErrorCode readCode = 1;
  TRecord seen = Empty(reader);
  std::thread thread([&] {
    ASSERT_EQ(0, reader.SetToBegin());
    readCode = reader.Next(true, seen.data());
  });
  // Commit once the reader waits for the record lock.
  while (table.LockContainer().GetWaitingCount() == 0) std::this_thread::yield();
  EXPECT_EQ(0, Context(writer).Commit()) << Parked();
  thread.join();
  EXPECT_EQ(0, readCode);
  EXPECT_EQ("new", Name(reader, seen));
}

}  // namespace
