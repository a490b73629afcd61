// Synchronisation primitives under several threads: interlocked operations,
// thread ids, padlocks, events, the thread-safe stack, per-thread callbacks.
#include "zkllSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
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

// Runs `body(t)` on `threads` threads and reports whether all of them
// ended within a generous bound. A lost wake-up leaves a thread asleep in
// Lock for ever: the threads still out are then left detached (with the
// state they use, `keep`, never freed) and the test fails instead of
// hanging.
template <class State, class Body>
bool AllEnd(int threads, const std::shared_ptr<State>& keep, Body body) {
  auto done = std::make_shared<std::counting_semaphore<64>>(0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([keep, done, body, t] {
      body(*keep, t);
      done->release();
    });
  bool ended = true;
  for (int t = 0; t < threads && ended; ++t) ended = done->try_acquire_for(120s);
  for (auto& r : running)
    if (ended)
      r.join();
    else
      r.detach();
  return ended;
}

// Many more threads than free cores, each re-entering the padlock and
// letting go of the processor inside it, so that threads sleep in Lock and
// every release may have to wake one. The count under the lock must come
// out exact (a lost exclusion) and every thread must finish (a lost
// wake-up); both modes, with and without the spin. The shared mode's
// readers check that no writer is half way through (writers change the
// pair together).
TEST(zkllSync, PadlockUnderContentionLosesNoWakeUpAndNoExclusion) {
  constexpr int kThreads = 12, kRounds = 1500;
  struct TState {
    TzkPadlock lock;
    long counter = 0;  // deliberately not atomic: the padlock orders it
    long twin = 0;     // equal to counter whenever the padlock is free
    std::atomic<int> tornReads{0};
    TState(bool spin, TzkPadlock::TzkReaders readers) : lock(spin, readers) {}
  };
  for (const auto readers : {TzkPadlock::TzkReaders::None, TzkPadlock::TzkReaders::Shared})
    for (const bool spin : {false, true}) {
      const bool shared = readers == TzkPadlock::TzkReaders::Shared;
      auto state = std::make_shared<TState>(spin, readers);
      const bool ended = AllEnd(kThreads, state, [shared](TState& s, int t) {
        for (int i = 0; i < kRounds; ++i) {
          if (shared && t % 3 == 0) {
            TzkPadlockSharedGuard g(s.lock);
            if (s.counter != s.twin) s.tornReads++;
            continue;
          }
          TzkPadlockGuard outer(s.lock);
          ++s.counter;
          if (i % 16 == 0) std::this_thread::yield();  // others pile up and sleep
          {
            TzkPadlockGuard inner(s.lock);  // re-entry
            EXPECT_TRUE(!shared || s.lock.HeldByCaller());
            ++s.twin;
          }
        }
      });
      ASSERT_TRUE(ended) << "a thread never got the padlock (shared " << shared << ", spin " << spin << ")";
      const long writers = shared ? kThreads - kThreads / 3 : kThreads;
      EXPECT_EQ(state->counter, writers * kRounds) << "shared " << shared << ", spin " << spin;
      EXPECT_EQ(state->twin, writers * kRounds);
      EXPECT_EQ(state->tornReads.load(), 0);
      // Free again for everybody.
      EXPECT_TRUE(state->lock.TryLock());
      state->lock.Unlock();
    }
}

// A thread that waits in Lock gets the padlock once the holder leaves it,
// though the holder re-entered: only the last Unlock releases (and wakes).
TEST(zkllSync, PadlockWaiterGetsItAtTheHoldersLastUnlock) {
  auto lock = std::make_shared<TzkPadlock>();
  lock->Lock();
  lock->Lock();
  std::atomic<bool> got{false};
  std::latch started(1);
  std::thread waiter([lock, &got, &started] {
    started.count_down();
    lock->Lock();
    got = true;
    lock->Unlock();
  });
  started.wait();
  lock->Unlock();
  EXPECT_FALSE(got.load());  // still held once: the waiter cannot be past Lock
  lock->Unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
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
