#include "zkllClock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace {
uint64_t SystemTicks() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TDateTime SystemWallClock() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  // The local offset of the last second asked for on this thread: a zone's
  // offset changes only at a whole second, and localtime_r (the zone lock
  // and its rules) cost more than the rest of a short statement's clock
  // readings together.
  thread_local time_t offsetSecond = -1;
  thread_local long offset = 0;
  if (secs != offsetSecond) {
    struct tm local;
    localtime_r(&secs, &local);
    offset = local.tm_gmtoff;
    offsetSecond = secs;
  }
  // Local seconds since the Unix epoch, then days since 1899-12-30
  // (25569 days before 1970-01-01).
  const double localSecs = static_cast<double>(secs + offset) + static_cast<double>(ms % 1000) / 1000.0;
  return 25569.0 + localSecs / 86400.0;
}

std::atomic<TzkTickSource> gTicks{&SystemTicks};
std::atomic<TzkWallClockSource> gWall{&SystemWallClock};
}  // namespace

uint64_t zkTickCount64() noexcept { return gTicks.load(std::memory_order_relaxed)(); }

TzkTickSource zkSetTickSourceForTesting(TzkTickSource source) noexcept {
  return gTicks.exchange(source ? source : &SystemTicks);
}

TDateTime zkNow() noexcept { return gWall.load(std::memory_order_relaxed)(); }

TzkWallClockSource zkSetWallClockForTesting(TzkWallClockSource source) noexcept {
  return gWall.exchange(source ? source : &SystemWallClock);
}
