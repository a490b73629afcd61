// The process's random cipher, created once whichever thread comes first.
#include "zkllBlowfishRC4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zkllSysUtils.h"
#include "zkllTypes.h"

namespace {

TEST(BlowFishRC4, RandomCipherIsCreatedOnceAcrossThreads) {
  std::vector<TzkBlowFishRC4*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector whose size stays fixed, so the writes
    // need no lock. The joins must come before the checks, which read what the threads wrote.
    threads.emplace_back([&seen, i] { seen[i] = &zkRandomCipher(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->Key().size(), 16u);
}

}  // namespace
