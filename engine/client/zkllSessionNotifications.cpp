/*
 * Notifiers live in a map under the padlock, and callers get back a small handle of numbers
 * instead of a pointer. Registration stamps an item with an id and a tick, unregistration looks
 * the item up by these words, and clearing, which the destructor also runs, empties the map item
 * by item.
 */
#include "zkllSessionNotifications.h"

#include <atomic>
#include <utility>

#include "zkllClock.h"

namespace {
std::atomic<uint32_t> gNextRegistry{1};
}  // namespace

TzkSessionNotifications::TzkSessionNotifications()
    : id_(gNextRegistry.fetch_add(1, std::memory_order_relaxed)) {}

TzkSessionNotifications::~TzkSessionNotifications() { Clear(); }

TzkSessionNotifierHandle TzkSessionNotifications::Register(std::shared_ptr<IzkSessionNotifier> notifier) {
  TzkSessionNotifierHandle handle;
  if (!notifier) return handle;
  // The tick is never 0: 0 marks an item being dropped in the handle form.
  const uint32_t tick = static_cast<uint32_t>(zkTickCount64()) | 1u;
  TzkPadlockGuard guard(lock_);
  const uint32_t item = nextItem_++;
  items_.emplace(item, TzkItem{tick, std::move(notifier)});
  handle.Registry = id_;
  handle.Item = item;
  handle.Tick = tick;
  // With id 1, item 2 and tick 5 the check word is 1 ^ 2 ^ 5 = 6, which Unregister recomputes
  // before it takes the lock.
  handle.Check = id_ ^ item ^ tick;
  return handle;
}

void TzkSessionNotifications::Unregister(const TzkSessionNotifierHandle& handle) noexcept {
  if (handle.Registry != id_ || handle.Check != (handle.Registry ^ handle.Item ^ handle.Tick)) return;
  // Declared outside the locked block, so a last reference and the notifier's destructor go after
  // the guard.
  std::shared_ptr<IzkSessionNotifier> released;
  {
    TzkPadlockGuard guard(lock_);
    const auto it = items_.find(handle.Item);
    if (it == items_.end() || it->second.tick != handle.Tick) return;
    released = std::move(it->second.notifier);
    items_.erase(it);
  }
  try {
    released.reset();
  } catch (...) {
  }
}

void TzkSessionNotifications::Clear() noexcept {
  for (;;) {
    // The lock is retaken per item, so an item registered while a notifier is being told is told
    // as well before the loop ends.
    std::shared_ptr<IzkSessionNotifier> notifier;
    {
      TzkPadlockGuard guard(lock_);
      if (items_.empty()) return;
      notifier = std::move(items_.begin()->second.notifier);
      items_.erase(items_.begin());
    }
    try {
      notifier->SessionNotification();
    } catch (...) {
    }
    try {
      notifier.reset();
    } catch (...) {
    }
  }
}

int TzkSessionNotifications::Count() const {
  TzkPadlockGuard guard(lock_);
  return static_cast<int>(items_.size());
}
