// The buffer manager under several threads: readers and a writer under
// eviction, a reader's held image through a commit, two engines committing
// on one folder.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zkllTypes.h"
#include "zksrBufferManagerTestFixture.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"

namespace {

TEST_F(BufferManagerTest, ConcurrentReadersAndWriterUnderEviction) {
  manager_.SetMaxRAM(1);
  TzkBaseFile& shared = Create("/shared.zk1");
  TzkBaseFile& own = Create("/own.zk1");
  {
    TzkTestTransaction t(manager_);
    for (uint32_t n = 1; n <= 500; ++n) zkWriteTestBlock(manager_, shared, t, n, static_cast<uint8_t>(n * 3));
    t.Commit();
  }
  Fill(own, 50, 0);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<uint32_t>(r));
      TzkReleaseList held;
      for (int i = 0; i < 1500 && !failed; ++i) {
        const uint32_t n = 1 + rng() % 500;
        TzkBlockRelease rel;
        const uint8_t* image = manager_.GetBlock(shared, nullptr, rel, false, n);
        if (image[100] != static_cast<uint8_t>(n * 3) || zkLoadLE32(image + 4) != n) failed = true;
        if (i % 7 == 0) held.Add(std::move(rel));
        if (held.Count() > 5) held.ReleaseAll();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40 && !failed; ++i) {
      TzkTestTransaction t(manager_);
      for (uint32_t n = 1; n <= 50; ++n) Put(own, t, n, static_cast<uint8_t>(i));
      t.Commit();
      if (Get(own, nullptr, 25) != static_cast<uint8_t>(i)) failed = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
}

// A reader holds a block's committed image (pinned, read without the
// padlock) while another thread commits a change of that block: the bytes
// the reader was handed stay those of its view until it lets them go, and
// its next fetch sees the commit. A block emptied by the commit is the
// same. Blocks written after the commit would take the memory of an image
// freed too early.
TEST_F(BufferManagerTest, HeldCommittedImageKeepsItsBytesThroughACommit) {
  struct Case {
    const char* name;
    bool snapshot;  // the reader's view: a snapshot, else the committed one
    bool emptied;   // the commit marks the block empty instead of writing it
  };
  const Case cases[] = {
      {"committed view", false, false},
      {"snapshot", true, false},
      {"committed view, block emptied", false, true},
      {"snapshot, block emptied", true, true},
  };
  int at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzkBaseFile& f = Create("/held" + std::to_string(at) + ".zk1");
    TzkBaseFile& other = Create("/other" + std::to_string(at++) + ".zk1");
    Fill(f, 3, 7);
    ASSERT_EQ(Get(f, nullptr, 2), 7);  // cached
    std::latch held(1), committed(1);
    bool kept = false;
    std::thread reader([&] {
      std::unique_ptr<TzkTestTransaction> view;
      if (c.snapshot) view = std::make_unique<TzkTestTransaction>(manager_, true);
      TzkBlockRelease r;
      const uint8_t* image = manager_.GetBlock(f, view.get(), r, false, 2);
      const std::vector<uint8_t> before(image, image + f.BlockSize());
      held.count_down();
      committed.wait();
      kept = std::memcmp(image, before.data(), before.size()) == 0 && before[100] == 7;
    });
    held.wait();
    {
      TzkTestTransaction t(manager_);
      if (c.emptied)
        manager_.MarkBlockEmpty(f, 2, t);
      else
        Put(f, t, 2, 9);
      t.Commit();
    }
    Fill(other, 4, 0x55);
    committed.count_down();
    reader.join();
    EXPECT_TRUE(kept);
    if (!c.emptied) {
      EXPECT_EQ(Get(f, nullptr, 2), 9);
    }
  }
}

TEST(BufferManagerEngines, TwoEnginesOnOneFolder) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  fs.CreateFolder("/d");
  TzkBufferManager m1(""), m2("");
  auto log1 = std::make_shared<TzkFakeJournalLog>();
  auto log2 = std::make_shared<TzkFakeJournalLog>();
  TzkFakeTransactionMgr tm1(m1, log1, "/d/"), tm2(m2, log2, "/d/");
  auto a = zkCreateTestFile(m1, "/d/a.zk1");
  auto b = zkCreateTestFile(m2, "/d/b.zk1");
  a->SetTransactionManager(&tm1);
  b->SetTransactionManager(&tm2);
  // Engine 2 cannot write engine 1's exclusive table, but may read it.
  auto other = TzkBaseFile::CreateFileInfo("/d/a.zk1", true, &m2);
  EXPECT_EQ(CodeOf([&] { other->Open(zkAccessReadWrite, zkShareReadWrite, false, false); }), zkErrCannotAccessFile);
  other->Open(zkAccessRead, zkShareReadWrite, false, false);
  other->Close();
  auto work = [](TzkBufferManager& m, TzkBaseFile& f) {
    for (int i = 1; i <= 30; ++i) {
      TzkTestTransaction t(m);
      zkWriteTestBlock(m, f, t, static_cast<uint32_t>(i), static_cast<uint8_t>(i));
      t.Commit();
    }
  };
  std::thread t1(work, std::ref(m1), std::ref(*a));
  std::thread t2(work, std::ref(m2), std::ref(*b));
  t1.join();
  t2.join();
  for (uint32_t n = 1; n <= 30; ++n) {
    EXPECT_EQ(zkReadTestByte(m1, *a, nullptr, n), n);
    EXPECT_EQ(zkReadTestByte(m2, *b, nullptr, n), n);
  }
  EXPECT_EQ(std::count(log1->Events.begin(), log1->Events.end(), "Finish"), 30);
  EXPECT_EQ(std::count(log2->Events.begin(), log2->Events.end(), "Finish"), 30);
  zkCloseTestFile(m1, a);
  zkCloseTestFile(m2, b);
}

}  // namespace
