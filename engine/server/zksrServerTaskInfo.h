// The embedded task info: the status of a background table task (pack,
// copy, restructure, recovery, asynchronous record counts) and the thread
// that runs it.
//
// The task info owns its thread (TzkServerTaskThread): Start runs Prepare
// on a new thread, returns once it has, and the thread then runs Execute
// and marks the task finished when Execute returns. Freeing the task info
// cancels the task and joins the thread, except when it is freed on that
// thread itself (the session's CloseAll may run on a task that holds the
// owner lock, at its Leave): then the thread is orphaned, touches the task
// info no more once Execute has returned and frees itself at its end.
// A subclass whose Execute uses members of its own calls StopThread first
// in its destructor, so the work has stopped before those members go.
//
// The completion event is set once the work has started (each task says
// when) and again when the task ends or its info is freed. It lives in a
// block shared with the thread and with a starter that has let go of every
// engine lock (TzkTaskSignals), so a starter may wait on it without
// touching the task info, which another thread may free meanwhile.
//
// Threads: the status is written by the task's thread and read by the
// caller's under the status padlock (innermost in the server lock order).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zkllSync.h"
#include "zkllThread.h"
#include "zksdServerEngine.h"

class TzkServerTaskThread;

// The percent of a task: done × 100 div total, computed on the values
// divided by 128 from 16777216 done records on (the rule of the stored
// status); `old` when the divisor is 0; never above 100.
uint8_t zkTaskPercent(uint32_t done, uint32_t total, uint8_t old) noexcept;

class TzkServerTaskInfo : public TzkAbstractTaskInfo {
 public:
  // What a starter may keep of a task without owning it.
  struct TzkTaskSignals {
    TzkEvent completion{/*manualReset=*/true};
    std::atomic<bool> freed{false};  // set first thing when the task info is freed
  };

  // Start time := now.
  TzkServerTaskInfo(TzkAbstractSession* session, uint8_t taskFlag, uint32_t totalCount);
  ~TzkServerTaskInfo() override;

  // Copies finished and the whole status under the status padlock; 0.
  [[nodiscard]] TzkErrorCode GetStatus(bool& finished, TzkTaskStatus& status) override;
  // First call: cancel requested, error code 13062 "Update aborted.",
  // finished. Later calls change nothing. 0.
  [[nodiscard]] TzkErrorCode Cancel() override;
  void WaitStopped() noexcept override;

  // Stores the counts and the error code and recomputes the percent; true
  // (and nothing stored) once cancel was requested.
  bool UpdateProgress(uint32_t done, uint32_t written, TzkErrorCode errorCode);
  void MarkFinished();
  bool CancelRequested() const;
  uint8_t GetTaskFlag() const noexcept { return taskFlag_; }

  // Starts the task's thread (once only) and returns when Prepare has run
  // there; its exception is raised here.
  void Start();
  // Runs the task to completion on the calling thread instead of a thread
  // of its own (never after Start): Prepare, Execute, then the final
  // status as the thread would leave it. The caller's deadline and owner
  // lock stay as they are, and the work's long loops check that deadline
  // and the thread's abort flag (CheckInlineDeadline). Returns the final
  // error code (13062 after a cancel, 15461 after a time-out); a failure's
  // message stays parked for the calling thread.
  [[nodiscard]] TzkErrorCode RunInline();
  // In a run by RunInline: raises 15461 once the calling thread's deadline
  // is passed or its abort flag set (zkCheckTimeout). On the task's own
  // thread nothing: the task outlives the statement that started it.
  void CheckInlineDeadline() const;
  TzkEvent& Completion() noexcept { return signals_->completion; }
  std::shared_ptr<TzkTaskSignals> Signals() const noexcept { return signals_; }

 protected:
  friend class TzkServerTaskThread;

  // The task's thread-initialisation step; runs on the new thread before
  // Start returns.
  virtual void Prepare() {}
  // The task's work; its exception becomes the status's error code.
  virtual void Execute() = 0;
  // Cancels and joins the thread (orphans it when called on it).
  void StopThread() noexcept;

 private:
  // Execute and the final status; on the task's thread.
  void RunBody(TzkServerTaskThread& thread) noexcept;
  // The final status after the work: `failure` (unless cancelled)
  // becomes the error code, the task is finished, the completion event set.
  void FinishRun(TzkErrorCode failure) noexcept;

  const uint8_t taskFlag_;
  mutable TzkPadlock statusLock_;
  // ---- guarded by statusLock_ ----
  TzkTaskStatus status_;
  bool cancelRequested_ = false;
  // ---- used by the owner's thread only ----
  TzkThreadPtr<TzkServerTaskThread> thread_;
  bool inline_ = false;  // run by RunInline
  const std::shared_ptr<TzkTaskSignals> signals_ = std::make_shared<TzkTaskSignals>();
};
