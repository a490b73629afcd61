/*
 * Carries out a background task and keeps the status that other threads poll. Work reaches Execute
 * either through Start, whose thread calls RunBody, or through RunInline on the caller's thread,
 * and both end in FinishRun. Status fields change under statusLock_ once the object is built, and
 * a cancel request outranks later progress and failures. Destruction stops the thread before it
 * signals those still waiting.
 */
#include "zksrServerTaskInfo.h"

#include <algorithm>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllSysUtils.h"
#include "zksrServerTaskThread.h"

namespace {
constexpr uint32_t kLargeCount = 16777216;  // from here on the values are divided by 128
uint32_t TickNow() noexcept { return static_cast<uint32_t>(zkTickCount64()); }
}  // namespace

uint8_t zkTaskPercent(uint32_t done, uint32_t total, uint8_t old) noexcept {
  uint64_t d = done;
  uint64_t t = total;
  // Both counts are scaled, so 16777216 of 33554432 becomes 131072 of 262144 and gives 50. A total
  // below 128 scales to 0 here, and the old percent is then returned.
  if (done >= kLargeCount) {
    d /= 128;
    t /= 128;
  }
  if (t == 0) return old;
  return static_cast<uint8_t>(std::min<uint64_t>(d * 100 / t, 100));
}

TzkServerTaskInfo::TzkServerTaskInfo(TzkAbstractSession* session, uint8_t taskFlag, uint32_t totalCount)
    : TzkAbstractTaskInfo(session), taskFlag_(taskFlag) {
  status_.startTime = TickNow();
  status_.totalCount = totalCount;
}

TzkServerTaskInfo::~TzkServerTaskInfo() {
  StopThread();
  // Set before the signal, so a waiter woken by it finds the flag already true.
  signals_->freed.store(true, std::memory_order_release);
  signals_->completion.Signal();
}

void TzkServerTaskInfo::StopThread() noexcept {
  (void)Cancel();
  if (!thread_) return;
  if (thread_->IsCurrentThread()) {
    // Freed by the work itself: the thread cannot join itself; it frees
    // itself once it ends.
    thread_->Orphan();
    (void)thread_.release();
  } else {
    thread_.reset();  // joins
  }
}

TzkErrorCode TzkServerTaskInfo::GetStatus(bool& finished, TzkTaskStatus& status) {
  std::lock_guard<TzkPadlock> g(statusLock_);
  finished = status_.finished;
  status = status_;
  return 0;
}

TzkErrorCode TzkServerTaskInfo::Cancel() {
  std::lock_guard<TzkPadlock> g(statusLock_);
  if (cancelRequested_) return 0;
  cancelRequested_ = true;
  status_.errorCode = zkErrUpdateAborted;
  status_.lastUpdate = TickNow();
  status_.finished = true;
  return 0;
}

void TzkServerTaskInfo::WaitStopped() noexcept {
  // A wait by the task's own thread would never end.
  if (!thread_ || thread_->IsCurrentThread()) return;
  try {
    (void)thread_->WaitFor();
  } catch (...) {
  }
}

bool TzkServerTaskInfo::UpdateProgress(uint32_t done, uint32_t written, TzkErrorCode errorCode) {
  std::lock_guard<TzkPadlock> g(statusLock_);
  // Leaves the abort code from Cancel in place and tells the work to stop.
  if (cancelRequested_) return true;
  status_.doneCount = done;
  status_.writtenCount = written;
  status_.errorCode = errorCode;
  status_.lastUpdate = TickNow();
  status_.percent = zkTaskPercent(done, status_.totalCount, status_.percent);
  return false;
}

void TzkServerTaskInfo::MarkFinished() {
  std::lock_guard<TzkPadlock> g(statusLock_);
  status_.finished = true;
}

bool TzkServerTaskInfo::CancelRequested() const {
  std::lock_guard<TzkPadlock> g(statusLock_);
  return cancelRequested_;
}

void TzkServerTaskInfo::Start() {
  zkAssert(!thread_, "task started twice");
  thread_ = TzkThread::Create<TzkServerTaskThread>(*this);
}

void TzkServerTaskInfo::RunBody(TzkServerTaskThread& thread) noexcept {
  TzkErrorCode failure = 0;
  try {
    Execute();
  } catch (...) {
    // HandleCurrentException belongs to this object, so it may be called only while the object
    // still exists.
    if (!thread.Orphaned()) failure = HandleCurrentException();
  }
  // Freed on this thread inside Execute: nothing of it may be touched.
  if (thread.Orphaned()) return;
  FinishRun(failure);
}

TzkErrorCode TzkServerTaskInfo::RunInline() {
  zkAssert(!thread_, "a started task run inline");
  // Set before Prepare so that CheckInlineDeadline already works there.
  inline_ = true;
  TzkErrorCode failure = 0;
  try {
    Prepare();
    Execute();
  } catch (...) {
    failure = HandleCurrentException();
  }
  FinishRun(failure);
  std::lock_guard<TzkPadlock> g(statusLock_);
  return status_.errorCode;
}

void TzkServerTaskInfo::CheckInlineDeadline() const {
  if (inline_) zkCheckTimeout();
}

void TzkServerTaskInfo::FinishRun(TzkErrorCode failure) noexcept {
  {
    std::lock_guard<TzkPadlock> g(statusLock_);
    // With failure 0, the code last stored by UpdateProgress stays.
    if (failure != 0 && !cancelRequested_) status_.errorCode = failure;
    status_.finished = true;
    status_.lastUpdate = TickNow();
  }
  // Signalled after the padlock is released, so a woken waiter can read the finished status at
  // once.
  signals_->completion.Signal();
}
