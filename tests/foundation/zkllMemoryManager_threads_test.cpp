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

}  // namespace
