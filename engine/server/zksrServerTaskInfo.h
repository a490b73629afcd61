// The embedded task info: the status of a background table task (pack,
// copy, restructure, recovery, asynchronous record counts) and the thread
// that runs it.
//
// The task info owns its thread: Start runs Prepare, then Execute on a new
// thread, and marks the task finished when Execute returns. Freeing the
// task info cancels the task and joins the thread, except when it is freed
// on that thread itself (the session's CloseAll may run on a task that
// holds the owner lock): then the thread is detached and touches the task
// info no more once Execute has returned.
//
// Threads: the status is written by the task's thread and read by the
// caller's under the status padlock (innermost in the server lock order).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "zkllSync.h"
#include "zksdServerEngine.h"

// The percent of a task: done × 100 div total, computed on the values
// divided by 128 from 16777216 done records on (the rule of the stored
// status); `old` when the divisor is 0; never above 100.
uint8_t zkTaskPercent(uint32_t done, uint32_t total, uint8_t old) noexcept;

class TzkServerTaskInfo : public TzkAbstractTaskInfo {
 public:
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

  // Runs the task on a thread of its own; once only.
  void Start();
  // Set when the task's thread has finished the body.
  TzkEvent& Completion() noexcept { return completion_; }

 protected:
  virtual void Prepare() {}
  // The task's work; its exception becomes the status's error code.
  virtual void Execute() = 0;

 private:
  // Shared with the thread, which outlives a task info freed on it.
  struct TThreadState {
    std::atomic<bool> freed{false};
  };
  void Run(std::shared_ptr<TThreadState> state) noexcept;

  const uint8_t taskFlag_;
  mutable TzkPadlock statusLock_;
  // ---- guarded by statusLock_ ----
  TzkTaskStatus status_;
  bool cancelRequested_ = false;
  // ---- used by the owner's thread only ----
  std::thread thread_;
  std::shared_ptr<TThreadState> threadState_;
  TzkEvent completion_{/*manualReset=*/true};
};
