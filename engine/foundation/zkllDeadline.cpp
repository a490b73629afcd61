/*
 * Keeps each thread's deadline, abort flag and priority reduction in one thread-local record, so
 * only the abort flag, whose address is handed out, is atomic. Setting a time-out stores an
 * absolute clock value, which the check and the remaining-time query compare with the current
 * clock. Both also apply a due priority reduction, so it takes effect only when the thread makes
 * one of these calls.
 */
#include "zkllDeadline.h"

#include <limits>

#include "zkllClock.h"
#include "zkllSync.h"

namespace {

struct TzkDeadlineState {
  bool hasDeadline = false;
  uint64_t deadline = 0;       // valid when hasDeadline
  int32_t nesting = 0;
  uint64_t lastHookTime = 0;
  std::atomic<bool> abortFlag{false};
  // Priority reduction.
  int32_t reductionNesting = 0;
  bool reductionArmed = false;
  uint64_t reduceAt = 0;
  std::optional<TzkThreadPriority> savedPriority;
  TzkThreadPriority reducedPriority = zkThreadPriorityNormal;
};

thread_local TzkDeadlineState tState;

// Disarming first makes the reduction happen once per bracket. A filled savedPriority then tells
// zkEndPriorityReduction that there is a priority to restore.
void ApplyPriorityReduction(TzkDeadlineState& s, uint64_t now) noexcept {
  if (s.reductionArmed && s.reduceAt < now) {
    s.reductionArmed = false;
    s.savedPriority = zkGetThreadPriority();
    zkSetThreadPriority(s.reducedPriority);
  }
}

[[noreturn]] void RaiseTimeout() { throw EzkServerException(zkErrTimeout); }

}  // namespace

void zkSetTimeout(uint32_t milliseconds, bool force) {
  TzkDeadlineState& s = tState;
  if (!force && s.nesting > 0) return;
  if (milliseconds == 0) {
    s.hasDeadline = false;
    s.deadline = 0;
  } else {
    s.hasDeadline = true;
    s.deadline = zkTickCount64() + milliseconds;
  }
}

void zkCheckTimeout() {
  TzkDeadlineState& s = tState;
  uint64_t now = zkTickCount64();
  if (s.lastHookTime + zkThreadCallbackPeriodMs < now) {
    zkCallThreadCallback();
    // The clock is read again because the callback may take time, which must count against the
    // deadline below.
    s.lastHookTime = now = zkTickCount64();
  } else if (s.lastHookTime > now) {
    s.lastHookTime = now;  // the clock was set back (test clocks)
  }
  if (s.abortFlag.load(std::memory_order_relaxed)) RaiseTimeout();
  // The first test guards the unsigned subtraction from wrapping. With a deadline of 5000, a check
  // at 4990 passes (10 left) and one at 4991 raises (9 left). The deadline stays set, so later
  // checks raise again until it is changed.
  if (s.hasDeadline && (s.deadline < now || s.deadline - now < zkTimeoutSlackMs)) RaiseTimeout();
  ApplyPriorityReduction(s, now);
}

uint32_t zkGetRemainingTimeout() {
  TzkDeadlineState& s = tState;
  if (s.abortFlag.load(std::memory_order_relaxed)) return 1;
  if (!s.hasDeadline) return 0;
  const uint64_t now = zkTickCount64();
  uint32_t result;
  if (s.deadline <= now) {
    result = 1;  // 0 would read as "no deadline"
  } else {
    const uint64_t left = s.deadline - now;
    result = left > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(left);
  }
  if (result > 1) ApplyPriorityReduction(s, now);
  return result;
}

std::optional<uint64_t> zkGetDeadline() noexcept {
  const TzkDeadlineState& s = tState;
  if (!s.hasDeadline) return std::nullopt;
  return s.deadline;
}

void zkEnterTimeoutNesting() noexcept { ++tState.nesting; }

void zkLeaveTimeoutNesting() {
  TzkDeadlineState& s = tState;
  if (s.nesting > 0) {
    --s.nesting;
    return;
  }
  zkAssert(false, "Timeout nesting left more often than entered");
}

int32_t zkGetTimeoutNesting() noexcept { return tState.nesting; }

TzkTimeoutNesting::~TzkTimeoutNesting() {
  TzkDeadlineState& s = tState;
  // A destructor must not throw, so this reports where zkLeaveTimeoutNesting asserts.
  zkAssertReport(s.nesting > 0, "Timeout nesting left more often than entered");
  if (s.nesting > 0) --s.nesting;
}

std::atomic<bool>* zkGetAbortFlag() noexcept { return &tState.abortFlag; }

void zkBeginPriorityReduction(uint32_t milliseconds, TzkThreadPriority reducedPriority) {
  TzkDeadlineState& s = tState;
  // Inner brackets are only counted; their period and priority are ignored.
  if (++s.reductionNesting != 1) return;
  s.savedPriority.reset();
  if (milliseconds != 0 && milliseconds != std::numeric_limits<uint32_t>::max()) {
    s.reductionArmed = true;
    s.reduceAt = zkTickCount64() + milliseconds;
    s.reducedPriority = reducedPriority;
  } else {
    s.reductionArmed = false;
    s.reduceAt = 0;
    s.reducedPriority = zkThreadPriorityNormal;
  }
}

void zkEndPriorityReduction() noexcept {
  TzkDeadlineState& s = tState;
  if (--s.reductionNesting > 0) return;
  if (!s.reductionArmed && s.savedPriority) zkSetThreadPriority(*s.savedPriority);
  // An unmatched call takes the count to -1; the reset lets the next begin count as outermost.
  s.reductionNesting = 0;
  s.reductionArmed = false;
  s.reduceAt = 0;
  s.savedPriority.reset();
  s.reducedPriority = zkThreadPriorityNormal;
}
