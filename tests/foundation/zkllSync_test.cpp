#include "zkllSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "zkllLockedFuncs.h"

namespace {

using namespace std::chrono_literals;

// ---- Interlocked operations -------------------------------------------------

TEST(zkllLockedFuncs, ResultsAndWrapAroundOnAtomicAndPlainVariables) {
  struct Case {
    const char* op;
    int32_t start, arg, result, after;
  };
  const Case cases[] = {
      {"inc", 5, 0, 6, 6},
      {"inc", INT32_MAX, 0, INT32_MIN, INT32_MIN},
      {"dec", INT32_MIN, 0, INT32_MAX, INT32_MAX},
      {"add", 10, -3, 7, 7},
      {"sub", 10, 3, 7, 7},
      {"exadd", 10, 5, 10, 15},
      {"xchg", 10, 42, 10, 42},
  };
  for (const Case& c : cases) {
    std::atomic<int32_t> a{c.start};
    int32_t p = c.start;
    int32_t ra = 0, rp = 0;
    std::string op = c.op;
    if (op == "inc") ra = zkInterlockedIncrement(a), rp = zkInterlockedIncrement(p);
    if (op == "dec") ra = zkInterlockedDecrement(a), rp = zkInterlockedDecrement(p);
    if (op == "add") ra = zkInterlockedAdd(a, c.arg), rp = zkInterlockedAdd(p, c.arg);
    if (op == "sub") ra = zkInterlockedSub(a, c.arg), rp = zkInterlockedSub(p, c.arg);
    if (op == "exadd") ra = zkInterlockedExchangeAdd(a, c.arg), rp = zkInterlockedExchangeAdd(p, c.arg);
    if (op == "xchg") ra = zkInterlockedExchange(a, c.arg), rp = zkInterlockedExchange(p, c.arg);
    EXPECT_EQ(ra, c.result) << op;
    EXPECT_EQ(rp, c.result) << op;
    EXPECT_EQ(a.load(), c.after) << op;
    EXPECT_EQ(p, c.after) << op;
  }
  // Unsigned wrap: 0xFFFF0001 added to 0xFFFF gives 0 (the portal's claim).
  std::atomic<uint32_t> u{0xFFFF};
  EXPECT_EQ(zkInterlockedAdd(u, 0xFFFF0001u), 0u);
}

TEST(zkllLockedFuncs, CompareExchangeStoresOnlyOnMatchAndReturnsPrevious) {
  std::atomic<int32_t> a{7};
  EXPECT_EQ(zkInterlockedCompareExchange(a, 9, 8), 7);  // comparand differs
  EXPECT_EQ(a.load(), 7);
  EXPECT_EQ(zkInterlockedCompareExchange(a, 9, 7), 7);
  EXPECT_EQ(a.load(), 9);
  int32_t useCount = 3;  // reading a plain use count atomically
  EXPECT_EQ(zkInterlockedCompareExchange(useCount, 0, 0), 3);
  EXPECT_EQ(useCount, 3);

  int x = 0, y = 0;
  std::atomic<int*> ptr{nullptr};
  EXPECT_EQ(zkInterlockedCompareExchangePointer(ptr, &x, nullptr), nullptr);
  EXPECT_EQ(zkInterlockedCompareExchangeObject(ptr, &y, nullptr), &x);  // lost the race
  EXPECT_EQ(ptr.load(), &x);
  EXPECT_EQ(zkInterlockedExchangePointer(ptr, &y), &x);
  std::atomic<intptr_t> ip{100};
  EXPECT_EQ(zkInterlockedAddPointer(ip, -40), 60);
}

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

TEST(zkllLockedFuncs, TaggedListHeadPushPopChainFlush) {
  TzkListNode n[4];
  TzkTaggedListHead head;
  zkListHeadInit(head);
  EXPECT_EQ(zkListHeadPop(head), nullptr);
  zkListHeadPush(head, &n[0]);
  n[1].next = &n[2];  // chain 1..2
  EXPECT_EQ(zkListHeadPushChain(head, &n[1], &n[2]), &n[0]);
  zkListHeadPush(head, &n[3]);
  EXPECT_EQ(zkListHeadPop(head), &n[3]);
  EXPECT_EQ(zkListHeadPop(head), &n[1]);
  TzkListNode* rest = zkListHeadFlush(head);
  ASSERT_EQ(rest, &n[2]);
  EXPECT_EQ(rest->next, &n[0]);
  EXPECT_EQ(zkListHeadPop(head), nullptr);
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

// ---- Thread ids ---------------------------------------------------------------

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

TEST(zkllSync, EventWaitRunsOutWithTimeoutError) {
  TzkEvent ev;
  const auto start = std::chrono::steady_clock::now();
  try {
    ev.WaitFor(10u);
    FAIL() << "no time-out";
  } catch (const EzkSyncException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15461u);
    EXPECT_STREQ(e.ClassName(), "EzkSyncException");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
  EXPECT_EQ(ev.TryWait(5u), TzkWaitResult::Timeout);
}

TEST(zkllSync, EventWaitZeroMeansWithoutLimit) {
  TzkEvent ev;
  auto waiter = std::async(std::launch::async, [&] { ev.WaitFor(0u); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ev.Signal();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  waiter.get();
}

TEST(zkllSync, AutoResetReleasesOneWaiterManualResetReleasesAll) {
  for (bool manual : {false, true}) {
    TzkEvent ev(manual);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (ev.TryWait(TzkTimeout::Ms(300)) == TzkWaitResult::Signaled) ++released;
      });
    std::this_thread::sleep_for(30ms);
    ev.Signal();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(released.load(), manual ? 3 : 1) << "manual " << manual;
    // Auto-reset: the successful wait consumed the signal; manual: still set.
    EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), manual ? TzkWaitResult::Signaled : TzkWaitResult::Timeout);
    if (manual) {
      ev.Reset();
      EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
    }
  }
}

TEST(zkllSync, SignalBeforeWaitIsKept) {
  TzkEvent ev;
  ev.Signal();
  ev.Signal();  // auto-reset events do not count
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Signaled);
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
  TzkEvent initially(false, true);
  EXPECT_NO_THROW(initially.WaitFor(TzkTimeout::NoWait()));
}

// ---- Thread-safe stack --------------------------------------------------------

TEST(zkllSync, ThreadSafeStackIsLastInFirstOut) {
  TzkThreadSafeStack<int> stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  std::vector<int> values(600);
  for (int& v : values) stack.Push(&v);
  EXPECT_EQ(stack.Count(), 600);
  for (int i = 599; i >= 0; --i) ASSERT_EQ(stack.Pop(), &values[i]);
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Count(), 0);
}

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

// ---- Per-thread callback -------------------------------------------------------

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

TEST(zkllSync, ThreadCallbackMayClearItself) {
  int calls = 0;
  zkSetThreadCallback([&] {
    ++calls;
    zkClearThreadCallback();
  });
  zkCallThreadCallback();
  zkCallThreadCallback();
  EXPECT_EQ(calls, 1);
}

}  // namespace
