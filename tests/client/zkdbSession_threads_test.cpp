// The default session across threads and the notifier registry under
// concurrent use.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "zkdb.h"

namespace {

// The main thread registers the session, so the second thread finds no default of its own, and
// asking that session from there raises instead of reading false.
TEST(zkdbSessionThreads, DefaultRegisteredByAnotherThreadRaises8455) {
  auto session = TComponent::Create<TzkSession>();
  session->SetName("S");
  session->SetDefault(true);
  bool raised = false;
  // Starts non-null, so the null check at the end shows that the other thread stored its result.
  TzkBaseSession* seen = session.get();
  std::thread other([&] {
    seen = zkDefaultSession();
    try {
      (void)session->GetDefault();
    } catch (const EzkDatabaseError& e) {
      raised = e.GetErrorCode() == zkErrReentered && e.GetMessageBody() == SzkDefaultSessionOtherThread;
    }
  });
  // The join orders the other thread's writes before the reads below, so plain variables are
  // enough.
  other.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(nullptr, seen);  // the other thread has no default
  EXPECT_TRUE(session->GetDefault());
}

TEST(zkdbSessionThreads, EachThreadHasItsOwnDefault) {
  auto first = TComponent::Create<TzkSession>();
  auto second = TComponent::Create<TzkSession>();
  first->SetDefault(true);
  // Two latches keep both registrations alive together: the main thread checks after second is
  // registered, and the other thread stays alive until those checks are done.
  std::latch registered(1);
  std::latch checked(1);
  bool otherSeesSecond = false;
  std::thread other([&] {
    second->SetDefault(true);
    otherSeesSecond = zkDefaultSession() == second.get() && second->GetDefault();
    registered.count_down();
    checked.wait();
    // Cleared by the thread that set it; the read after the join then gives false without raising.
    second->SetDefault(false);
  });
  registered.wait();
  EXPECT_TRUE(first->GetDefault());
  EXPECT_EQ(first.get(), zkDefaultSession());
  EXPECT_THROW((void)second->GetDefault(), EzkDatabaseError);
  checked.count_down();
  other.join();
  EXPECT_TRUE(otherSeesSecond);
  EXPECT_FALSE(second->GetDefault());
  EXPECT_TRUE(first->GetDefault());
}

TEST(zkdbSessionThreads, RegistrationEndsWithItsThread) {
  auto session = TComponent::Create<TzkSession>();
  std::thread other([&] { session->SetDefault(true); });
  other.join();
  // The registering thread ended: its entry is gone and the session reads
  // False from any thread, without 8455.
  EXPECT_FALSE(session->GetDefault());
  session->SetDefault(true);
  EXPECT_TRUE(session->GetDefault());
  session.reset();
  EXPECT_EQ(nullptr, zkDefaultSession());
  // A session freed while still registered by a live thread leaves no entry.
  auto later = TComponent::Create<TzkSession>();
  std::latch registered(1);
  std::latch freed(1);
  // A marker address that is never dereferenced; it tells a lookup that returned null from one
  // that never ran.
  TzkBaseSession* seen = reinterpret_cast<TzkBaseSession*>(1);
  std::thread holder([&] {
    later->SetDefault(true);
    registered.count_down();
    freed.wait();
    seen = zkDefaultSession();
  });
  registered.wait();
  // Freed here while the holder thread still waits, so its entry must go from another thread.
  // Counting down afterwards puts the holder's lookup after the free.
  later.reset();
  freed.count_down();
  holder.join();
  EXPECT_EQ(nullptr, seen);
}

class CountingNotifier final : public IzkSessionNotifier {
 public:
  void SessionNotification() override { told.fetch_add(1); }
  std::atomic<int> told{0};
};

TEST(zkdbSessionThreads, NotificationsUnderConcurrentUse) {
  auto session = TComponent::Create<TzkSession>();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Releases the threads together, so their first calls to SessionNotifications compete to create
  // the registry.
  std::latch start(kThreads);
  std::vector<IzkSessionNotifications*> seen(kThreads, nullptr);
  auto kept = std::make_shared<CountingNotifier>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      IzkSessionNotifications& n = session->SessionNotifications();  // created once, lock-free
      // Each thread writes its own element, so the vector needs no lock.
      seen[static_cast<size_t>(t)] = &n;
      for (int i = 0; i < kPerThread; ++i) {
        const TzkSessionNotifierHandle h = n.Register(std::make_shared<CountingNotifier>());
        // Even values of i are removed again, which leaves 100 of the 200 entries per thread.
        if (i % 2 == 0) n.Unregister(h);
      }
      (void)n.Register(kept);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (IzkSessionNotifications* n : seen) EXPECT_EQ(seen[0], n);
  TzkSessionNotifications* registry = session->NotificationsIfCreated();
  // 4 * (200 / 2 + 1) = 404: the shared notifier counts once per thread, as repeated registrations
  // are not merged.
  EXPECT_EQ(kThreads * (kPerThread / 2 + 1), registry->Count());
  registry->Clear();
  // Clear notifies the entries it drops, so the notifier registered four times is told four times.
  EXPECT_EQ(kThreads, kept->told.load());
  EXPECT_EQ(0, registry->Count());
}

}  // namespace
