// Guarded lists under concurrent readers and writers.
#include "zkllList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(zkllListSync, PortalAndPadlockSerializeWritersAndCountReaders) {
  // Taking the base class lets one workload drive both guards, each over its own fresh list.
  auto run = [](TzkListSyncAccess& access) {
    constexpr int kThreads = 4;
    constexpr uintptr_t kPerThread = 2000;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        // One scope spans Count and GetItem, so the index is used under the same read lock that
        // produced it.
        TzkListReadScope scope(access);
        const int32_t n = scope->Count();
        // Items appear whole: every index below Count is readable.
        if (n > 0) {
          // A failed ASSERT here returns from the reader's lambda only; the writers and the checks
          // after the joins still run.
          ASSERT_NE(scope->GetItem(n - 1), nullptr);
        }
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        // Ranges never overlap: t = 0 adds 1 to 2000, t = 3 adds 300001 to 302000. No value is
        // null or repeated, which the reader's check and the second Remove below depend on.
        for (uintptr_t i = 1; i <= kPerThread; ++i) access.Add(P(t * 100000 + i));
      });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(access.Count(), static_cast<int32_t>(kThreads * kPerThread));
    EXPECT_TRUE(access.Remove(P(1)));
    EXPECT_FALSE(access.Remove(P(1)));
    access.Clear();
    EXPECT_EQ(access.Count(), 0);
  };
  TzkListPortal portal(std::make_unique<TzkList>());
  run(portal);
  TzkListPadlock padlock(std::make_unique<TzkSortedList>());
  run(padlock);
}

TEST(zkllListSync, AddReleasesTheLockWhenTheListRaises) {
  class TRaising : public TzkList {
   public:
    int32_t Add(void*) override { throw EListError("no"); }
  };
  TzkListPadlock padlock(std::make_unique<TRaising>());
  EXPECT_THROW(padlock.Add(P(1)), EListError);
  // Another thread can take the lock: it was released.
  std::thread other([&] { EXPECT_EQ(padlock.Count(), 0); });
  // A lock still held would show as a hang here, not as a failed expectation.
  other.join();
}

}  // namespace
