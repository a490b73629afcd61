// Synchronisation primitives under several threads: interlocked operations,
// thread ids, padlocks, events, the thread-safe stack, per-thread callbacks.
#include "zkllSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "zkllLockedFuncs.h"

namespace {

using namespace std::chrono_literals;

// ---- Interlocked operations -------------------------------------------------

TEST(zkllLockedFuncs, ConcurrentIncrementsAreNotLost) {
  std::atomic<int32_t> a{0};
  int32_t plain = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        zkInterlockedIncrement(a);
        zkInterlockedIncrement(plain);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.load(), 80000);
  EXPECT_EQ(std::atomic_ref<int32_t>(plain).load(), 80000);
}

TEST(zkllLockedFuncs, TaggedListHeadNeverHandsOutANodeTwice) {
  // Threads pop nodes and push them back; a node held by two threads at once
  // would show up as a double claim.
  constexpr int kNodes = 64;
  TzkListNode nodes[kNodes];
  std::atomic<int> owner[kNodes] = {};
  TzkTaggedListHead head;
  for (auto& n : nodes) zkListHeadPush(head, &n);
  std::atomic<bool> doubleClaim{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        TzkListNode* n = zkListHeadPop(head);
        if (!n) continue;
        int idx = static_cast<int>(n - nodes);
        if (owner[idx].exchange(1) != 0) doubleClaim = true;
        owner[idx].store(0);
        zkListHeadPush(head, n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(doubleClaim.load());
  int count = 0;
  while (zkListHeadPop(head)) ++count;
  EXPECT_EQ(count, kNodes);
}

// ---- Thread ids -------------------------------------------------------------

TEST(zkllSync, ThreadIdsAreNonZeroStableAndDistinct) {
  const uint32_t mine = zkCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(zkCurrentThreadId(), mine);
  std::set<uint32_t> ids{mine};
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      std::lock_guard<std::mutex> g(m);
      ids.insert(zkCurrentThreadId());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.count(0), 0u);
}

// ---- Padlock ----------------------------------------------------------------

TEST(zkllSync, PadlockIsReentrantAndExcludesOtherThreads) {
  TzkPadlock lock;
  lock.Lock();
  lock.Lock();  // re-entry
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = lock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt);
  lock.Unlock();
  std::thread([&] { otherGotIt = lock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt);  // still held once
  lock.Unlock();
  std::thread([&] {
    otherGotIt = lock.TryLock();
    if (otherGotIt) lock.Unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(zkllSync, PadlockMutualExclusionWithAndWithoutSpinning) {
  for (bool spin : {false, true}) {
    TzkPadlock lock(spin);
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          std::lock_guard<TzkPadlock> g(lock);
          ++counter;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 30000) << "spin " << spin;
  }
}

TEST(zkllSync, LazyLockRaceEndsWithOnePadlock) {
  for (int round = 0; round < 20; ++round) {
    TzkLazyObject<TzkPadlock> var;
    std::atomic<bool> go{false};
    std::vector<TzkPadlock*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        TzkPadlock& p = zkLazyLock(var, true);
        seen[t] = &p;
        p.Unlock();
      });
    go = true;
    for (auto& t : threads) t.join();
    for (TzkPadlock* p : seen) EXPECT_EQ(p, var.Get());
  }
}

// ---- Events -----------------------------------------------------------------

TEST(zkllSync, EventWaitZeroMeansWithoutLimit) {
  TzkEvent ev;
  auto waiter = std::async(std::launch::async, [&] { ev.WaitFor(0u); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ev.Signal();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  waiter.get();
}

TEST(zkllSync, AutoResetReleasesOneWaiterManualResetReleasesAll) {
  // Waiters wait without limit, so the verdict does not depend on when they
  // start waiting; the bounded waits below only stop a hung test.
  constexpr auto kBound = 60s;
  for (bool manual : {false, true}) {
    TzkEvent ev(manual);
    std::atomic<int> released{0};
    std::counting_semaphore<3> releases(0);  // one per released waiter
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        ev.WaitFor(0u);
        ++released;
        releases.release();
      });
    ev.Signal();
    bool ok = releases.try_acquire_for(kBound);
    EXPECT_TRUE(ok) << "manual " << manual;
    if (manual) {
      // Still set: every waiter passes, now and later.
      for (int i = 1; i < 3 && ok; ++i) ok = releases.try_acquire_for(kBound);
      EXPECT_TRUE(ok);
      EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Signaled);
      ev.Reset();
      EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
    } else {
      // The successful wait consumed the signal: the other two still wait
      // until each gets a signal of its own.
      EXPECT_EQ(released.load(), 1);
      for (int i = 1; i < 3 && ok; ++i) {
        ev.Signal();
        ok = releases.try_acquire_for(kBound);
        EXPECT_TRUE(ok);
        EXPECT_EQ(released.load(), i + 1);
      }
      EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
    }
    while (!ok && released.load() < 3) {  // a failed case: free whoever still waits
      ev.Signal();
      std::this_thread::yield();
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(released.load(), 3) << "manual " << manual;
  }
}

// ---- Thread-safe stack ------------------------------------------------------

TEST(zkllSync, ThreadSafeStackLosesAndDuplicatesNothingUnderContention) {
  constexpr int kPerThread = 2000, kThreads = 6;
  std::vector<int> values(kPerThread * kThreads);
  TzkThreadSafeStack<int> stack;
  std::vector<std::vector<int*>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        stack.Push(&values[t * kPerThread + i]);
        if (i % 2 == 1)
          for (int k = 0; k < 2; ++k)
            if (int* p = stack.Pop()) popped[t].push_back(p);
      }
    });
  for (auto& t : threads) t.join();
  std::set<int*> all;
  size_t total = 0;
  for (auto& v : popped) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  while (int* p = stack.Pop()) {
    ++total;
    all.insert(p);
  }
  EXPECT_EQ(total, values.size());
  EXPECT_EQ(all.size(), values.size());
  EXPECT_EQ(stack.Count(), 0);
}

// ---- Per-thread callback ----------------------------------------------------

TEST(zkllSync, ThreadCallbackIsPerThreadAndGuarded) {
  int calls = 0;
  zkCallThreadCallback();  // none: nothing happens
  zkSetThreadCallback([&] { ++calls; });
  EXPECT_THROW(zkSetThreadCallback([] {}), EAssertionFailed);
  zkCallThreadCallback();
  std::thread([] { zkCallThreadCallback(); }).join();  // other thread: none
  EXPECT_EQ(calls, 1);
  zkClearThreadCallback();
  zkCallThreadCallback();
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(zkClearThreadCallback(), EAssertionFailed);
}

}  // namespace
