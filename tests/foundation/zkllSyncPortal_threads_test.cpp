#include "zkllSyncPortal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A call that must wait is checked for not having ended after kBlocked: a
// correct portal never lets it end, however the threads are scheduled.
// Where a later step needs a writer to have announced itself, the test
// waits for the portal to count it. kLimit only bounds a hung call.
constexpr auto kBlocked = 100ms;
constexpr auto kLimit = 60s;

// A lock call that never returns would hang the test run; stop the process
// instead, with a message.
[[noreturn]] void FailHard(const char* what) {
  std::fprintf(stderr, "FATAL: %s (test time-out)\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

// A thread that runs posted steps in order, so that one test can drive the
// lock calls of several threads step by step.
class TActor {
 public:
  TActor() : thread_([this] { Run(); }) {}
  ~TActor() {
    std::unique_lock<std::mutex> g(m_);
    stop_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(g, kLimit, [this] { return finished_; })) FailHard("a thread is still blocked");
    g.unlock();
    thread_.join();
  }
  template <class F>
  auto Post(F f) -> std::future<decltype(f())> {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> g(m_);
      steps_.push_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return result;
  }
  // Runs a step and waits for it (within the test time-out).
  template <class F>
  auto Do(F f) {
    auto r = Post(std::move(f));
    if (r.wait_for(kLimit) != std::future_status::ready) FailHard("a step did not finish");
    return r.get();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return stop_ || !steps_.empty(); });
        if (steps_.empty()) {
          finished_ = true;
          cv_.notify_all();
          return;
        }
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

template <class T>
bool Blocked(std::future<T>& f) {
  return f.wait_for(kBlocked) == std::future_status::timeout;
}
template <class T>
bool Finishes(std::future<T>& f) {
  return f.wait_for(kLimit) == std::future_status::ready;
}

constexpr int32_t kFree = TzkInternalReadWritePortal::kFree;

// Waits until `count` writers have announced themselves on the portal.
bool Announced(const TzkInternalReadWritePortal& portal, int32_t count) {
  for (auto end = std::chrono::steady_clock::now() + kLimit; portal.AnnouncedWriters() != count;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(zkllSyncPortal, ReaderUpgradesAfterOtherReaderLeavesAndKeepsItsRead) {
  TzkInternalReadWritePortal portal;
  TActor a, b;
  a.Do([&] { portal.BeginRead(); });
  b.Do([&] { portal.BeginRead(); });
  EXPECT_EQ(portal.PortalCounter(), kFree - 2);
  auto write = a.Post([&] { return portal.BeginWrite(); });
  EXPECT_TRUE(Blocked(write));
  b.Do([&] { portal.EndRead(); });
  ASSERT_TRUE(Finishes(write));
  EXPECT_TRUE(write.get());
  a.Do([&] { portal.EndWrite(); });
  EXPECT_EQ(portal.PortalCounter(), kFree - 1);  // the read survived the write
  a.Do([&] { portal.EndRead(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

TEST(zkllSyncPortal, CompetingWritersOneUndisturbedOneWarned) {
  TzkInternalReadWritePortal portal;
  TActor reader, w1, w2;
  reader.Do([&] { portal.BeginRead(); });
  // Both writers call while the reader holds the portal, so both note the
  // same generation before either is granted.
  auto f1 = w1.Post([&] { return portal.BeginWrite(); });
  auto f2 = w2.Post([&] { return portal.BeginWrite(); });
  ASSERT_TRUE(Announced(portal, 2));
  EXPECT_TRUE(Blocked(f1));
  EXPECT_TRUE(Blocked(f2));
  reader.Do([&] { portal.EndRead(); });
  // Whichever wins keeps the other out until its EndWrite.
  bool first1 = false;
  for (auto deadline = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < deadline;) {
    if (f1.wait_for(1ms) == std::future_status::ready) {
      first1 = true;
      break;
    }
    if (f2.wait_for(1ms) == std::future_status::ready) break;
  }
  auto& winner = first1 ? f1 : f2;
  auto& loser = first1 ? f2 : f1;
  TActor& winnerActor = first1 ? w1 : w2;
  TActor& loserActor = first1 ? w2 : w1;
  ASSERT_TRUE(Finishes(winner));
  EXPECT_TRUE(winner.get());
  EXPECT_TRUE(Blocked(loser));
  winnerActor.Do([&] { portal.EndWrite(); });
  ASSERT_TRUE(Finishes(loser));
  EXPECT_FALSE(loser.get());
  loserActor.Do([&] { portal.EndWrite(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

TEST(zkllSyncPortal, NestedWritesReleaseReadersOnlyAtTheOutermostEnd) {
  TzkInternalReadWritePortal portal;
  TActor writer, reader;
  writer.Do([&] {
    EXPECT_TRUE(portal.BeginWrite());
    EXPECT_TRUE(portal.BeginWrite());
  });
  auto read = reader.Post([&] { portal.BeginRead(); });
  EXPECT_TRUE(Blocked(read));
  writer.Do([&] { portal.EndWrite(); });
  EXPECT_TRUE(Blocked(read));
  writer.Do([&] { portal.EndWrite(); });
  ASSERT_TRUE(Finishes(read));
  reader.Do([&] { portal.EndRead(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

TEST(zkllSyncPortal, WriterReadsWithoutTouchingTheCounter) {
  TzkInternalReadWritePortal portal;
  portal.BeginWrite();
  const int32_t held = portal.PortalCounter();
  for (int i = 0; i < 5; ++i) portal.BeginRead();
  EXPECT_EQ(portal.PortalCounter(), held);
  for (int i = 0; i < 5; ++i) portal.EndRead();
  EXPECT_EQ(portal.PortalCounter(), held);
  portal.EndWrite();
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

// A read taken while writing and still held at the outermost EndWrite
// continues as an ordinary read: other writers wait for it, and its end
// frees the portal (a lost slot would leave every later writer waiting).
TEST(zkllSyncPortal, ReadHeldAcrossEndWriteBecomesCountedRead) {
  TzkInternalReadWritePortal portal;
  TActor owner, other;
  owner.Do([&] {
    portal.BeginWrite();
    portal.BeginRead();
    portal.EndWrite();
  });
  EXPECT_EQ(portal.PortalCounter(), kFree - 1);
  auto write = other.Post([&] { return portal.BeginWrite(); });
  EXPECT_TRUE(Blocked(write));
  owner.Do([&] { portal.EndRead(); });
  ASSERT_TRUE(Finishes(write));
  other.Do([&] { portal.EndWrite(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
  // And a later writer on the first thread gets in at once.
  EXPECT_TRUE(owner.Do([&] {
    bool r = portal.BeginWrite();
    portal.EndWrite();
    return r;
  }));
}

// A reader that upgrades and ends its original read while still writing
// must give its reader slot back.
TEST(zkllSyncPortal, ReadEndedInsideWriteGivesItsSlotBack) {
  TzkInternalReadWritePortal portal;
  portal.BeginRead();
  portal.BeginWrite();
  portal.EndRead();
  portal.EndWrite();
  EXPECT_EQ(portal.PortalCounter(), kFree);
  TActor other;
  EXPECT_TRUE(other.Do([&] {
    bool r = portal.BeginWrite();
    portal.EndWrite();
    return r;
  }));
}

TEST(zkllSyncPortal, ReentrantReaderPassesAWaitingWriterNewReadersDoNot) {
  TzkInternalReadWritePortal portal;
  TActor reader, writer, newcomer;
  reader.Do([&] { portal.BeginRead(); });
  auto write = writer.Post([&] { return portal.BeginWrite(); });
  ASSERT_TRUE(Announced(portal, 1));
  EXPECT_TRUE(Blocked(write));
  auto again = reader.Post([&] { portal.BeginRead(); });
  EXPECT_TRUE(Finishes(again)) << "re-entrant read blocked behind a waiting writer";
  auto fresh = newcomer.Post([&] { portal.BeginRead(); });
  EXPECT_TRUE(Blocked(fresh));  // new readers wait behind the writer
  reader.Do([&] {
    portal.EndRead();
    portal.EndRead();
  });
  ASSERT_TRUE(Finishes(write));
  EXPECT_TRUE(Blocked(fresh));
  writer.Do([&] { portal.EndWrite(); });
  ASSERT_TRUE(Finishes(fresh));
  newcomer.Do([&] { portal.EndRead(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

TEST(zkllSyncPortal, UnbalancedEndsAreAssertionFailures) {
  TzkInternalReadWritePortal portal;
  EXPECT_THROW(portal.EndRead(), EAssertionFailed);
  try {
    portal.EndWrite();
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind("Assertion failure (zkllSyncPortal.cpp, line ", 0), 0u) << e.Message();
  }
  portal.BeginRead();
  portal.EndRead();
  EXPECT_THROW(portal.EndRead(), EAssertionFailed);
  TActor other;
  other.Do([&] { portal.BeginWrite(); });
  EXPECT_THROW(portal.EndWrite(), EAssertionFailed);  // not the writer
  other.Do([&] { portal.EndWrite(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

TEST(zkllSyncPortal, DestructionWaitsForHolders) {
  auto owned = std::make_unique<TzkInternalReadWritePortal>();
  TzkInternalReadWritePortal* portal = owned.get();
  TActor reader, destroyer;
  reader.Do([&] { portal->BeginRead(); });
  auto destroyed = destroyer.Post([&] { owned.reset(); });
  EXPECT_TRUE(Blocked(destroyed));
  reader.Do([&] { portal->EndRead(); });
  EXPECT_TRUE(Finishes(destroyed));
}

TEST(zkllSyncPortal, LazyBeginReadRaceEndsWithOnePortal) {
  TzkLazyObject<TzkInternalReadWritePortal> var;
  std::atomic<bool> go{false};
  std::vector<TzkInternalReadWritePortal*> seen(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto& p = zkLazyBeginRead(var);
      seen[t] = &p;
      p.EndRead();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, var.Get());
  EXPECT_EQ(var.Get()->PortalCounter(), kFree);
}

// Random mixes of reads, writes, nesting, writer reads and upgrades on
// several threads; every holder checks the exclusion invariant.
TEST(zkllSyncPortal, StressKeepsReadersAndWritersApart) {
  TzkInternalReadWritePortal portal;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  auto checkRead = [&] {
    if (writers.load() != 0) ++violations;
  };
  auto checkWrite = [&] {
    if (writers.load() != 1 || readers.load() != 0) ++violations;
  };
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 4000; ++i) {
      switch (rng() % 5) {
        case 0:  // plain read, nested once
          portal.BeginRead();
          ++readers;
          checkRead();
          portal.BeginRead();
          checkRead();
          portal.EndRead();
          --readers;
          portal.EndRead();
          break;
        case 1:  // plain write, nested, with writer reads
          portal.BeginWrite();
          ++writers;
          checkWrite();
          portal.BeginWrite();
          portal.BeginRead();
          checkWrite();
          portal.EndRead();
          portal.EndWrite();
          --writers;
          portal.EndWrite();
          break;
        case 2:  // upgrade: read, then write, then read again
          portal.BeginRead();
          ++readers;
          checkRead();
          --readers;  // while upgrading the read is given up
          portal.BeginWrite();
          ++writers;
          checkWrite();
          --writers;
          portal.EndWrite();
          ++readers;
          checkRead();
          --readers;
          portal.EndRead();
          break;
        case 3:  // read taken while writing, held across EndWrite
          portal.BeginWrite();
          ++writers;
          checkWrite();
          portal.BeginRead();
          --writers;
          portal.EndWrite();
          ++readers;
          checkRead();
          --readers;
          portal.EndRead();
          break;
        default:  // short pause
          std::this_thread::yield();
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) threads.emplace_back(worker, 1234 + t);
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  if (done.wait_for(120s) != std::future_status::ready) FailHard("portal stress hung");
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

// The non-waiting write: refused while another thread reads or writes,
// leaving no claim behind (a reader still enters); taken past the caller's
// own read, which survives the write as with BeginWrite.
TEST(zkllSyncPortal, TryBeginWriteNeverWaitsAndClaimsNothingWhenRefused) {
  TzkInternalReadWritePortal portal;
  TActor a, b;
  a.Do([&] { portal.BeginRead(); });
  EXPECT_FALSE(b.Post([&] { return portal.TryBeginWrite(); }).get());
  EXPECT_EQ(0, portal.AnnouncedWriters());
  EXPECT_EQ(portal.PortalCounter(), kFree - 1);
  b.Do([&] { portal.BeginRead(); });  // the gate stayed open
  b.Do([&] { portal.EndRead(); });
  EXPECT_TRUE(a.Post([&] { return portal.TryBeginWrite(); }).get());
  EXPECT_TRUE(a.Post([&] { return portal.TryBeginWrite(); }).get());  // re-entry
  EXPECT_FALSE(b.Post([&] { return portal.TryBeginWrite(); }).get());
  auto read = b.Post([&] { portal.BeginRead(); });
  EXPECT_TRUE(Blocked(read));
  a.Do([&] { portal.EndWrite(); });
  EXPECT_TRUE(Blocked(read));
  a.Do([&] { portal.EndWrite(); });
  ASSERT_TRUE(Finishes(read));
  EXPECT_EQ(portal.PortalCounter(), kFree - 2);  // a's read survived the write
  a.Do([&] { portal.EndRead(); });
  b.Do([&] { portal.EndRead(); });
  EXPECT_EQ(portal.PortalCounter(), kFree);
}

}  // namespace
