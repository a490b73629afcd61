/*
 * Checks the exact results of the interlocked operations, the tagged list, events, the thread-safe
 * stack and the per-thread callback, with every call made from the test's own thread. With no
 * second thread to race against, each return value and each stored value can be compared with a
 * fixed expectation. Event waits here either find the event already set or run out, since nobody
 * else could signal during a wait. Each test builds its own objects, but the callback belongs to
 * the thread and has to be cleared before its test ends.
 */
#include "zkllSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "zkllLockedFuncs.h"

namespace {

using namespace std::chrono_literals;

// ---- Interlocked operations -------------------------------------------------

TEST(zkllLockedFuncs, ResultsAndWrapAroundOnAtomicAndPlainVariables) {
  // `result` is what the call returns and `after` what the variable then holds. They differ for
  // exadd and xchg, which return the previous value: exadd of 5 to 10 returns 10 and leaves 15.
  // inc and dec ignore `arg`.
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
    // No row expects a result of 0, so an `op` that matches none of the branches below fails the
    // checks instead of passing unnoticed.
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
  // The new value comes before the comparand: this call would store 9 only if `a` held 8.
  EXPECT_EQ(zkInterlockedCompareExchange(a, 9, 8), 7);  // comparand differs
  EXPECT_EQ(a.load(), 7);
  EXPECT_EQ(zkInterlockedCompareExchange(a, 9, 7), 7);
  EXPECT_EQ(a.load(), 9);
  int32_t useCount = 3;  // reading a plain use count atomically
  // Swapping 0 for 0 cannot change the variable: 3 does not match, and a 0 would be replaced by
  // itself.
  EXPECT_EQ(zkInterlockedCompareExchange(useCount, 0, 0), 3);
  EXPECT_EQ(useCount, 3);

  int x = 0, y = 0;
  std::atomic<int*> ptr{nullptr};
  EXPECT_EQ(zkInterlockedCompareExchangePointer(ptr, &x, nullptr), nullptr);
  // `ptr` already holds &x, so the null comparand fails, &y is not stored and the caller gets the
  // pointer that is installed.
  EXPECT_EQ(zkInterlockedCompareExchangeObject(ptr, &y, nullptr), &x);  // lost the race
  EXPECT_EQ(ptr.load(), &x);
  EXPECT_EQ(zkInterlockedExchangePointer(ptr, &y), &x);
  std::atomic<intptr_t> ip{100};
  EXPECT_EQ(zkInterlockedAddPointer(ip, -40), 60);
}

TEST(zkllLockedFuncs, TaggedListHeadPushPopChainFlush) {
  TzkListNode n[4];
  TzkTaggedListHead head;
  zkListHeadInit(head);
  EXPECT_EQ(zkListHeadPop(head), nullptr);
  zkListHeadPush(head, &n[0]);
  n[1].next = &n[2];  // chain 1..2
  // The caller links only the inside of the chain; the push joins its last node to the old head,
  // which it returns. The list is now 1, 2, 0, and after the next push 3, 1, 2, 0.
  EXPECT_EQ(zkListHeadPushChain(head, &n[1], &n[2]), &n[0]);
  zkListHeadPush(head, &n[3]);
  EXPECT_EQ(zkListHeadPop(head), &n[3]);
  EXPECT_EQ(zkListHeadPop(head), &n[1]);
  TzkListNode* rest = zkListHeadFlush(head);
  ASSERT_EQ(rest, &n[2]);
  EXPECT_EQ(rest->next, &n[0]);
  EXPECT_EQ(zkListHeadPop(head), nullptr);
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
  // Only a lower bound is checked, 1 ms under the requested 10, because a busy machine may wake
  // the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
  EXPECT_EQ(ev.TryWait(5u), TzkWaitResult::Timeout);
}

TEST(zkllSync, SignalBeforeWaitIsKept) {
  TzkEvent ev;
  ev.Signal();
  ev.Signal();  // auto-reset events do not count
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Signaled);
  EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), TzkWaitResult::Timeout);
  // The first argument selects manual reset, the second the initial state, so this auto-reset
  // event lets one wait through without a Signal.
  TzkEvent initially(false, true);
  EXPECT_NO_THROW(initially.WaitFor(TzkTimeout::NoWait()));
}

// A manual-reset event's waits pass while it is set (without its mutex),
// and only while it is set: a Reset closes the fast path too.
TEST(zkllSync, ManualResetEventStaysSetUntilReset) {
  struct TCase {
    const char* name;
    bool initially;
    std::vector<const char*> steps;  // "signal", "reset"
    bool passes;
  };
  const TCase cases[] = {
      {"made set", true, {}, true},
      {"made clear", false, {}, false},
      {"signalled", false, {"signal"}, true},
      {"made set, reset", true, {"reset"}, false},
      {"signalled, reset", false, {"signal", "reset"}, false},
      {"reset, signalled again", true, {"reset", "signal"}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzkEvent ev(true, c.initially);
    // Copying each step into a std::string makes the comparisons below compare text; on the const
    // char* itself they would compare addresses.
    for (const std::string step : c.steps) {
      if (step == "signal") ev.Signal();
      if (step == "reset") ev.Reset();
    }
    const TzkWaitResult expected = c.passes ? TzkWaitResult::Signaled : TzkWaitResult::Timeout;
    EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), expected);
    EXPECT_EQ(ev.TryWait(TzkTimeout::NoWait()), expected);  // a wait does not reset it
  }
}

// ---- Thread-safe stack --------------------------------------------------------

TEST(zkllSync, ThreadSafeStackIsLastInFirstOut) {
  TzkThreadSafeStack<int> stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  // The stack keeps pointers to these elements, so the vector has its full size before the first
  // push; growing it later could move them.
  std::vector<int> values(600);
  for (int& v : values) stack.Push(&v);
  EXPECT_EQ(stack.Count(), 600);
  for (int i = 599; i >= 0; --i) ASSERT_EQ(stack.Pop(), &values[i]);
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Count(), 0);
}

// ---- Per-thread callback -------------------------------------------------------

TEST(zkllSync, ThreadCallbackMayClearItself) {
  int calls = 0;
  // The callback captures a local by reference, so it must not stay registered after the test. It
  // removes itself on the first call, and the second call then finds none and leaves `calls` at 1.
  zkSetThreadCallback([&] {
    ++calls;
    zkClearThreadCallback();
  });
  zkCallThreadCallback();
  zkCallThreadCallback();
  EXPECT_EQ(calls, 1);
}

}  // namespace
