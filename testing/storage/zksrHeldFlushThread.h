// Holds the flush thread's timed syncs for a scope.
//
// A commit's write-back leaves a table file with unsynced writes queued for
// the flush thread, which syncs it a one-shot delay later (500 ms) on the
// engine's tick clock. A test that counts the syncs of a later commit
// exactly would count that sync too whenever the run between the two
// commits takes longer than the delay (a sanitizer build, a loaded
// machine). Inside the scope no timed sync falls due; commits, closes and
// explicit flushes sync as always. The delays found are restored.
#pragma once

#include <cstdint>
#include <limits>

#include "zksrFileImplPosix.h"

class TzkHeldFlushThread {
 public:
  TzkHeldFlushThread() : previous_(zkGetFlushDelays()) {
    TzkFlushDelays held = previous_;
    held.Periodic = std::numeric_limits<int32_t>::max();
    held.OneShot = std::numeric_limits<int32_t>::max();
    zkSetFlushDelays(held);
  }
  ~TzkHeldFlushThread() { zkSetFlushDelays(previous_); }
  TzkHeldFlushThread(const TzkHeldFlushThread&) = delete;
  TzkHeldFlushThread& operator=(const TzkHeldFlushThread&) = delete;

 private:
  TzkFlushDelays previous_;
};
