// The thread of a background table task (TzkServerTaskInfo): restructure,
// pack, copy, index rebuild, recovery and the asynchronous record count.
//
// A task thread is an init thread: its start returns once the task's
// preparation has run on the new thread (a failure there is raised to the
// starter, the same exception). The work then runs without a deadline of
// its own (time-out 0, not forced) inside a time-out nesting, so the calls
// it makes into the engine keep that state.
//
// Ownership. The task info owns its thread (TzkThreadPtr) and joins it
// when it is freed. A task info freed on its own thread (the session's
// CloseAll may run on a task that holds the owner lock, at its Leave)
// cannot join: it orphans the thread instead, and the thread frees itself
// when it ends. An orphaned thread touches nothing of the task info once
// the task body has returned.
//
// Threads: the thread object is created and freed by the task info's
// owner thread, except an orphan, which only its own thread touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "zkllThread.h"

class TzkServerTaskInfo;

// The thread priority of a task flag byte: 0 idle, 1 lowest, 2 below
// normal, 3 normal, 4 above normal, 5 highest, 6 time-critical; other
// values give normal.
TzkThreadPriority zkTaskThreadPriority(uint8_t taskFlag) noexcept;

class TzkServerTaskThread : public TzkInitThread {
 public:
  // Created through TzkThread::Create, which starts it.
  explicit TzkServerTaskThread(TzkServerTaskInfo& task);
  ~TzkServerTaskThread() override;

  // True on the thread itself.
  bool IsCurrentThread() const noexcept { return id_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  // The task info is being freed on this thread: from now on the thread
  // touches nothing of it and frees itself when it ends. This thread only.
  void Orphan() noexcept { orphaned_ = true; }
  bool Orphaned() const noexcept { return orphaned_; }

  // Task threads alive in the process (orphans included).
  static int32_t LiveCount() noexcept;
  // Waits until no task thread is alive; false when `milliseconds` (0:
  // without limit) ran out first.
  static bool WaitNoneAlive(uint32_t milliseconds);

 protected:
  void InitializeThread() override;
  void ExecuteThread() override;
  void DoTerminate() override;

 private:
  TzkServerTaskInfo* const task_;
  std::atomic<std::thread::id> id_{};
  bool orphaned_ = false;  // this thread only
};
