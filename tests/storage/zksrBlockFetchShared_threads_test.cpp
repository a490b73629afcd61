// Fetches of cached, unchanged committed images under the padlock's shared
// side: they run together (one holds the shared side while another
// fetches), and beside a writer that commits, grows the file and makes the
// small cache evict, drop and re-create block objects of the same file.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "zkllSync.h"
#include "zkllTypes.h"
#include "zksrBufferManagerTestFixture.h"
#include "zksrStorageTestSupport.h"

namespace {

// A held shared side and a fetch of another thread at once: the fetch of a
// cached block must not need the padlock itself. Were it to take the
// padlock, it would wait for the holder, who waits for the fetch (the test
// would hang, never pass).
TEST_F(BufferManagerTest, CachedFetchRunsWhileAnotherThreadHoldsTheSharedSide) {
  TzkBaseFile& f = Create("/f.zk1");
  Fill(f, 4, 7);
  EXPECT_EQ(Get(f, nullptr, 2), 7);  // cached and in memory
  std::latch holding(1), fetched(1);
  std::thread holder([&] {
    TzkPadlockSharedGuard g(manager_.Padlock());
    holding.count_down();
    fetched.wait();
  });
  holding.wait();
  uint8_t seen = 0;
  {
    TzkBlockRelease r;
    const uint8_t* image = manager_.GetBlock(f, nullptr, r, false, 2);
    seen = image[100];
    EXPECT_EQ(zkLoadLE32(image + 4), 2u);
  }
  fetched.count_down();
  holder.join();
  EXPECT_EQ(seen, 7);
}

// Readers of stable blocks fetch and release (keeping a few pinned, by a
// shared second pin) while a writer changes other blocks of the same file,
// appends new ones and commits, under a 1 MB cache: eviction drops the
// readers' images and objects between their fetches, and the block table
// gains and loses nodes while readers look blocks up in it.
TEST_F(BufferManagerTest, CachedFetchesBesideACommittingWriterAndEviction) {
  manager_.SetMaxRAM(1);
  TzkBaseFile& f = Create("/shared.zk1");
  constexpr uint32_t kStable = 300;
  {
    TzkTestTransaction t(manager_);
    for (uint32_t n = 1; n <= kStable + 100; ++n) zkWriteTestBlock(manager_, f, t, n, static_cast<uint8_t>(n * 5));
    t.Commit();
  }
  constexpr int kReaders = 3;
  std::latch start(kReaders + 1);
  std::latch firstCommit(1);
  std::atomic<bool> writerDone{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<uint32_t>(r + 1));
      TzkReleaseList held;
      start.arrive_and_wait();
      firstCommit.wait();
      // At least a fixed number of fetches, and on until the writer is done.
      for (int i = 0; i < 3000 || !writerDone.load(); ++i) {
        const uint32_t n = 1 + rng() % kStable;
        TzkBlockRelease rel;
        const uint8_t* image = manager_.GetBlock(f, nullptr, rel, false, n);
        if (image[100] != static_cast<uint8_t>(n * 5) || zkLoadLE32(image + 4) != n) wrong++;
        if (i % 5 == 0) {
          // Kept through a second pin of its own (ShareFrom, without the
          // padlock): the image stays in place when the first is let go.
          TzkBlockRelease shared;
          shared.ShareFrom(rel);
          rel.Release();
          if (image[100] != static_cast<uint8_t>(n * 5) || zkLoadLE32(image + 4) != n) wrong++;
          held.Add(std::move(shared));
        }
        if (held.Count() > 4) held.ReleaseAll();
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    uint32_t next = kStable + 101;
    for (int i = 0; i < 30; ++i) {
      TzkTestTransaction t(manager_);
      for (uint32_t n = kStable + 1; n <= kStable + 100; n += 3) Put(f, t, n, static_cast<uint8_t>(i));
      for (int k = 0; k < 20; ++k) zkWriteTestBlock(manager_, f, t, next++, static_cast<uint8_t>(i));
      t.Commit();
      if (i == 0) firstCommit.count_down();
      if (Get(f, nullptr, kStable + 1) != static_cast<uint8_t>(i) || Get(f, nullptr, next - 1) != i) wrong++;
    }
    writerDone = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (uint32_t n = 1; n <= kStable; n += 37) EXPECT_EQ(Get(f, nullptr, n), static_cast<uint8_t>(n * 5));
}

// A snapshot's first read of a file links it to the file on the shared
// side too (once an earlier snapshot made the file's slots): it runs while
// another thread holds the shared side (taking the padlock, it would wait
// for the holder, who waits for it: the test would hang), and the link it
// made keeps the file's moment across the commit after it.
TEST_F(BufferManagerTest, SnapshotsFirstReadOfAFileRunsWhileAnotherThreadHoldsTheSharedSide) {
  TzkBaseFile& f = Create("/first.zk1");
  Fill(f, 3, 4);
  {
    TzkTestTransaction earlier(manager_, true);
    EXPECT_EQ(Get(f, &earlier, 2), 4);
  }
  TzkTestTransaction snap(manager_, true);
  std::latch holding(1), fetched(1);
  std::thread holder([&] {
    TzkPadlockSharedGuard g(manager_.Padlock());
    holding.count_down();
    fetched.wait();
  });
  holding.wait();
  const uint8_t seen = Get(f, &snap, 2);
  fetched.count_down();
  holder.join();
  EXPECT_EQ(seen, 4);
  {
    TzkTestTransaction w(manager_);
    Put(f, w, 2, 5);
    Put(f, w, 3, 5);
    zkWriteTestBlock(manager_, f, w, 4, 5);
    w.Commit();
  }
  TzkBlockAccess access(f, 0, "first", nullptr);
  EXPECT_EQ(Get(f, &snap, 2), 4);
  EXPECT_EQ(Get(f, &snap, 3), 4);  // never read before the commit
  EXPECT_FALSE(access.IsValidBlock(4, &snap));
  EXPECT_EQ(Get(f, nullptr, 2), 5);
}

// Snapshots of several threads link themselves to the same two files at
// once, on the shared side, while a writer appends a block to both files
// in each of its commits (readers and writers of one block never meet, as
// the table locks above the cache keep them apart: the readers read only
// blocks the writer leaves alone). Whichever file a snapshot read first,
// both files keep the one block count it saw there, read after read: a
// link made beside another thread's is neither lost nor given another
// moment, and the commit after it links the snapshot to the other file as
// of that same moment.
TEST_F(BufferManagerTest, SnapshotsLinkingFilesTogetherEachKeepOneMoment) {
  TzkBaseFile& a = Create("/la.zk1");
  TzkBaseFile& b = Create("/lb.zk1");
  constexpr uint32_t kStable = 4;
  Fill(a, kStable, 3);
  Fill(b, kStable, 3);
  {
    TzkTestTransaction first(manager_, true);  // makes both files' slots
    Get(a, &first, 1);
    Get(b, &first, 1);
  }
  TzkBlockAccess accessA(a, 0, "la", nullptr), accessB(b, 0, "lb", nullptr);
  const auto seenCount = [&](TzkBlockAccess& access, TzkBaseTransaction& snap) {
    uint32_t n = kStable;
    while (access.IsValidBlock(n + 1, &snap)) ++n;
    return n;
  };
  constexpr int kReaders = 3;
  std::latch start(kReaders + 1);
  std::atomic<bool> writerDone{false};
  std::atomic<int> wrong{0}, snapshots{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<uint32_t>(r + 7));
      start.arrive_and_wait();
      for (int i = 0; i < 200 || !writerDone.load(); ++i) {
        TzkTestTransaction snap(manager_, true);
        const bool aFirst = rng() % 2 != 0;
        TzkBaseFile& one = aFirst ? a : b;
        TzkBaseFile& other = aFirst ? b : a;
        if (Get(one, &snap, 1 + rng() % kStable) != 3) wrong++;
        const uint32_t count = seenCount(aFirst ? accessA : accessB, snap);
        if (Get(other, &snap, 1 + rng() % kStable) != 3) wrong++;
        for (int k = 0; k < 2; ++k) {
          if (seenCount(accessA, snap) != count || seenCount(accessB, snap) != count) wrong++;
          if (Get(one, &snap, 1 + rng() % kStable) != 3 || Get(other, &snap, 1 + rng() % kStable) != 3) wrong++;
        }
        snapshots++;
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (uint32_t n = kStable + 1; n <= kStable + 40; ++n) {
      TzkTestTransaction w(manager_);
      zkWriteTestBlock(manager_, a, w, n, 9);
      zkWriteTestBlock(manager_, b, w, n, 9);
      w.Commit();
    }
    writerDone = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(snapshots.load(), kReaders * 200);
  EXPECT_EQ(manager_.SnapshotCount(), 0);
  EXPECT_TRUE(accessA.IsValidBlock(kStable + 40, nullptr));
}

}  // namespace
