// Item pools shared by threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "zkllMemoryManager.h"

namespace {

TEST(Allocator, PoolsAreSharedByThreads) {
  TzkMemoryPool* pool = zkGetPool(40);
  const size_t base = zkPoolLiveCount(pool);
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          auto* item = static_cast<uint64_t*>(zkPoolAlloc(pool));
          *item = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
          mine.push_back(item);
        }
        for (size_t i = 0; i < mine.size(); ++i)
          if (*mine[i] != (static_cast<uint64_t>(t) << 32 | i)) clash = true;
        for (uint64_t* item : mine) zkPoolFree(pool, item);
        mine.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash) << "an item was handed to two threads at once";
  EXPECT_EQ(base, zkPoolLiveCount(pool));
}

// Failure injection is per thread while several threads arm and stop it
// in turn: a thread that stops (after arming twice) leaves another's count
// running, and a thread that never armed is not counted while another is.
TEST(Allocator, FailureInjectionOfOneThreadOutlivesAnothersStop) {
  std::atomic<int> step{0};
  const auto waitFor = [&step](int value) {
    while (step.load() != value) std::this_thread::yield();
  };
  std::thread first([&] {
    zkFailAllocationForTesting(0);
    zkFailAllocationForTesting(0);
    step = 1;
    waitFor(2);
    zkStopAllocationFailuresForTesting();  // while the second is armed
    step = 3;
  });
  std::thread second([&] {
    waitFor(1);
    zkFailAllocationForTesting(3);
    step = 2;
    waitFor(3);
    void* a = zkGetMem(16);
    void* b = zkGetMem(16);
    EXPECT_THROW(zkGetMem(16), EOutOfMemory);
    EXPECT_EQ(zkAllocationCountForTesting(), 3u);
    step = 4;
    waitFor(5);
    EXPECT_EQ(zkAllocationCountForTesting(), 3u);
    zkStopAllocationFailuresForTesting();
    zkFreeMem(a);
    zkFreeMem(b);
  });
  std::thread unarmed([&] {
    waitFor(4);
    for (int i = 0; i < 4; ++i) zkFreeMem(zkGetMem(16));
    EXPECT_EQ(zkAllocationCountForTesting(), 0u);
    step = 5;
  });
  first.join();
  second.join();
  unarmed.join();
}

}  // namespace
