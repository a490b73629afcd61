// Session notifications: a registry of notifiers that are told when a
// session's registrations are to be dropped.
//
// An engine session that supports IzkSessionNotifications keeps the
// notifiers registered with it and tells them when it goes away; a client
// session registers its own notifier there. The embedded engine's sessions
// do not support it.
//
// Handles. Register answers four 32-bit words: the registry's id, the
// item's id, the item's tick and the check word (the xor of the three).
// Ids are never reused within a process run (registries) or a registry
// (items), so Unregister with a forged, stale or foreign handle finds no
// item and does nothing; no memory is read through a handle.
//
// Threads. Register, Unregister and Clear may be called from any thread;
// the item list is guarded by the registry's padlock. Notifiers are told
// and released with the padlock free.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "zkllSync.h"
#include "zkllThreadAnnotations.h"

// Told that the registrations of its owner are to be dropped.
class IzkSessionNotifier {
 public:
  virtual void SessionNotification() = 0;

 protected:
  ~IzkSessionNotifier() = default;
};

struct TzkSessionNotifierHandle {
  uint32_t Registry = 0;
  uint32_t Item = 0;
  uint32_t Tick = 0;
  uint32_t Check = 0;
  bool IsEmpty() const noexcept { return Registry == 0 && Item == 0 && Tick == 0 && Check == 0; }
};

class IzkSessionNotifications {
 public:
  // The empty handle for a nil notifier.
  virtual TzkSessionNotifierHandle Register(std::shared_ptr<IzkSessionNotifier> notifier) = 0;
  virtual void Unregister(const TzkSessionNotifierHandle& handle) noexcept = 0;

 protected:
  ~IzkSessionNotifications() = default;
};

class TzkSessionNotifications final : public IzkSessionNotifications {
 public:
  TzkSessionNotifications();
  // Clears first: every notifier still registered is told.
  ~TzkSessionNotifications();
  TzkSessionNotifications(const TzkSessionNotifications&) = delete;
  TzkSessionNotifications& operator=(const TzkSessionNotifications&) = delete;

  TzkSessionNotifierHandle Register(std::shared_ptr<IzkSessionNotifier> notifier) override;
  // Frees the item when the handle names this registry, its check word
  // matches and the item still exists with the handle's tick; the notifier
  // is released without being told. Anything else does nothing.
  void Unregister(const TzkSessionNotifierHandle& handle) noexcept override;
  // Tells every registered notifier, oldest first, and drops it; failures
  // of a notifier are suppressed.
  void Clear() noexcept;

  uint32_t Id() const noexcept { return id_; }
  int Count() const;

 private:
  struct TzkItem {
    uint32_t tick;
    std::shared_ptr<IzkSessionNotifier> notifier;
  };

  const uint32_t id_;
  mutable TzkPadlock lock_;
  uint32_t nextItem_ ZK_GUARDED_BY(lock_) = 1;
  std::map<uint32_t, TzkItem> items_ ZK_GUARDED_BY(lock_);  // by item id, so oldest first
};
