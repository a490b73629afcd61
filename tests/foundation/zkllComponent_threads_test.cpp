// Component notifications from several threads: no padlock is held while a
// receiver runs, and a receiver released on another thread outlives the
// delivery to it.
#include "zkllComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkllClock.h"

namespace component_threads_test {

constexpr uint8_t kPing = 100;

// Runs a hook on kPing and records its own destruction.
class TReceiver : public TzkComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  std::function<void(TReceiver&)> onPing;
  std::function<void()> onDestroy;

  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override {
    if (code == kPing && onPing) onPing(*this);
    TzkComponent::ReceiveNotification(sender, code, data);
  }

 protected:
  ~TReceiver() override {
    if (onDestroy) onDestroy();
  }
};

const TzkClassInfo& TReceiver::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TReceiver", &TzkComponent::StaticClassInfo());
  return info;
}

// Polls a condition for at most a minute (a failure bound, not the
// expected path).
bool WaitUntil(const std::function<bool()>& condition) {
  const uint64_t deadline = zkTickCount64() + 60000;
  while (!condition()) {
    if (zkTickCount64() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(zkllComponentThreads, TwoComponentsNotifyEachOtherFromTwoThreads) {
  // a and b are linked both ways. Each thread sends from one of them; both
  // receivers meet on the latch, so both deliveries are running at once, and
  // then take their own padlock. Were the sender's padlock held during the
  // delivery, each thread would hold one padlock and wait for the other.
  auto a = TComponent::Create<TReceiver>();
  auto b = TComponent::Create<TReceiver>();
  a->LinkComponent(b.get());
  std::latch bothInside(2);
  std::atomic<int> seen{0};
  auto hook = [&](TReceiver& self) {
    bothInside.arrive_and_wait();
    seen += self.AttachedCount();
    seen += self.IsAttached(&self) ? 100 : 0;
  };
  a->onPing = hook;
  b->onPing = hook;
  std::thread t1([&] { a->SendNotification(kPing, nullptr, nullptr); });
  std::thread t2([&] { b->SendNotification(kPing, nullptr, nullptr); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen.load(), 2);
  a->UnlinkComponent(b.get());
}

TEST(zkllComponentThreads, ReceiverReleasedOnAnotherThreadOutlivesTheDelivery) {
  // The sender delivers to r, which waits inside the delivery; meanwhile
  // another thread frees r. r leaves the sender's list at once but is
  // destroyed only after the delivery has ended.
  auto sender = TComponent::Create<TReceiver>();
  auto r = TComponent::Create<TReceiver>();
  sender->AttachComponent(r.get());
  std::mutex journalLock;
  std::vector<std::string> journal;
  auto note = [&](const char* line) {
    std::lock_guard<std::mutex> guard(journalLock);
    journal.emplace_back(line);
  };
  std::latch inside(1), go(1);
  r->onPing = [&](TReceiver&) {
    inside.count_down();
    go.wait();
    note("delivery ended");
  };
  r->onDestroy = [&] { note("destroyed"); };

  std::thread delivering([&] { sender->SendNotification(kPing, nullptr, nullptr); });
  inside.wait();
  TReceiver* raw = r.get();
  std::thread releasing([&] { r.reset(); });
  EXPECT_TRUE(WaitUntil([&] { return !sender->IsAttached(raw); }));
  go.count_down();
  delivering.join();
  releasing.join();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], "delivery ended");
  EXPECT_EQ(journal[1], "destroyed");
}

TEST(zkllComponentThreads, ReceiverDetachedByAnotherThreadIsSkipped) {
  // The first receiver's delivery is held until another thread has detached
  // the second receiver; the second is then not told.
  auto sender = TComponent::Create<TReceiver>();
  auto first = TComponent::Create<TReceiver>();
  auto second = TComponent::Create<TReceiver>();
  sender->AttachComponent(second.get());
  sender->AttachComponent(first.get());  // attached last: told first
  std::latch inside(1), detached(1);
  std::atomic<int> secondTold{0};
  first->onPing = [&](TReceiver&) {
    inside.count_down();
    detached.wait();
  };
  second->onPing = [&](TReceiver&) { ++secondTold; };
  std::thread delivering([&] { sender->SendNotification(kPing, nullptr, nullptr); });
  inside.wait();
  std::thread([&] { sender->DetachComponent(second.get()); }).join();
  detached.count_down();
  delivering.join();
  EXPECT_EQ(secondTold.load(), 0);
}

}  // namespace component_threads_test
