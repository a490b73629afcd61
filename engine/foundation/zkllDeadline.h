// Per-thread deadlines, the abort flag and priority reduction.
//
// Every public server operation sets the calling thread's deadline from its
// object's time-out (zkSetTimeout); every long loop of the engine calls
// zkCheckTimeout, which raises EzkServerException 15461 once the deadline
// is near or passed, or when another thread set the thread's abort flag.
// The same check calls the thread's periodic callback (zkllSync) at most
// once per second and lowers the thread's priority once a priority-reduction
// period has run out.
//
// All state is thread-local and zero at thread start: a new thread has no
// deadline, no nesting, no reduction, its abort flag clear. Deadlines are
// points on the 64-bit monotonic millisecond clock (zkTickCount64), which
// never wraps; "no deadline" is a state of its own that never expires.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "zkllException.h"
#include "zkllThread.h"

// The exception class of the server layer; the time-out is raised with it.
ZK_DECLARE_ENGINE_EXCEPTION(EzkServerException, EzkBaseException);
// Operating-system errors of the server layer.
ZK_DECLARE_ENGINE_EXCEPTION(EzkServerOSException, EzkServerException);

// A check with fewer milliseconds than this left fails already.
inline constexpr uint64_t zkTimeoutSlackMs = 10;
// The periodic callback runs at most once per this many milliseconds.
inline constexpr uint64_t zkThreadCallbackPeriodMs = 1000;

// Sets the calling thread's deadline to now + `milliseconds`; 0 removes it.
// Inside a nesting bracket an unforced call keeps the outer deadline.
void zkSetTimeout(uint32_t milliseconds, bool force = false);

// The check of long loops: raises EzkServerException 15461 when the abort
// flag is set, the deadline has passed or fewer than 10 ms remain.
void zkCheckTimeout();

// The milliseconds a wait of the calling thread may still take: 1 when the
// abort flag is set or the deadline is reached, 0 when the thread has no
// deadline (callers wait only when more than 5 ms remain, so 0 = do not
// wait), otherwise the time left (at most 0xFFFFFFFF).
uint32_t zkGetRemainingTimeout();

// The calling thread's deadline on the zkTickCount64 clock; empty when it
// has none.
std::optional<uint64_t> zkGetDeadline() noexcept;

// Bracket work that must keep an outer deadline. Leaving more often than
// entering is an assertion failure (the count stays at 0).
void zkEnterTimeoutNesting() noexcept;
void zkLeaveTimeoutNesting();
int32_t zkGetTimeoutNesting() noexcept;

class TzkTimeoutNesting {
 public:
  TzkTimeoutNesting() noexcept { zkEnterTimeoutNesting(); }
  ~TzkTimeoutNesting();  // reports, never raises
  TzkTimeoutNesting(const TzkTimeoutNesting&) = delete;
  TzkTimeoutNesting& operator=(const TzkTimeoutNesting&) = delete;
};

// The calling thread's abort flag. Its address is fixed for the thread's
// life, so an owner lock may keep it and set it from another thread; the
// thread's next zkCheckTimeout then fails with 15461.
std::atomic<bool>* zkGetAbortFlag() noexcept;

// Priority reduction: after `milliseconds` (0 or 0xFFFFFFFF: never) the
// deadline checks set the thread's priority to `reducedPriority`; the
// outermost zkEndPriorityReduction restores the priority it had before.
// Brackets nest; only the outermost one counts.
void zkBeginPriorityReduction(uint32_t milliseconds, TzkThreadPriority reducedPriority);
void zkEndPriorityReduction() noexcept;
