// Record counts of the table cursor: the synchronous count
// (InternalGetRecordCount) and the asynchronous one (RecordCountAsync),
// whose iteration runs as a background task on a task thread.
//
// What each mode counts (modes 3 and 4 count alike; a filter is active when
// either filter chain has an active engine):
//
//   mode  physical order                   with an index
//   0     all records                      all records (record engine)
//   1     all records                      all keys of the index
//   2     all records                      keys inside the range; filters ignored
//   3, 4  records passing the filters      keys inside the range whose keys and
//                                          records pass the filters (quick:
//                                          keys inside the range)
//
// Cheap counts come from the record engine (records) and the index engine
// (keys, keys between the range bounds); the others iterate over the cursor
// itself inside BeginScan/EndScan, with the filter chains taken off in
// modes up to 2, the path saved and put back afterwards.
//
// The asynchronous count. RecordCountAsync takes the cheap count under the
// owner lock; when that is the answer, the task comes back finished. Else
// it creates a TzkServerGetRecCountTaskInfo and starts its thread, leaves
// the owner lock (one guard, released once) and waits up to
// zkRecordCountStartWaitMs for the task's completion event, which the task
// sets once it holds the owner lock itself. The task waits at its start
// gate until the starter has left the lock (or a cancel opens the gate),
// then holds the owner lock for its whole count: other calls on the
// session meanwhile get 8455. Leaving the lock may run the session's
// CloseAll on the leaving thread (the session was closed meanwhile), which
// frees the task and the cursor: neither the starter nor the task touches
// either after that Leave; the starter looks only at the task's shared
// signals, the task's thread orphans itself.
//
// A cursor has at most one count task; a new one stops the old one and
// takes its place. Closing the cursor stops its task and unregisters it;
// the task stays the caller's to free.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllSync.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTaskInfo.h"

// How long RecordCountAsync waits for its task to start (milliseconds).
inline constexpr uint32_t zkRecordCountStartWaitMs = 2000;

class TzkServerGetRecCountTaskInfo : public TzkServerTaskInfo, public IzkRecordCountTask {
 public:
  // Task flag 3 in the database's session; `firstCount` (the cheap count)
  // is the total. Registers itself as the cursor's count task.
  TzkServerGetRecCountTaskInfo(TzkAbstractDatabase* database, TzkServerTableCursor& cursor, int32_t countMode,
                               uint32_t firstCount);
  ~TzkServerGetRecCountTaskInfo() override;

  // Also opens the start gate, so a task that never started ends.
  [[nodiscard]] TzkErrorCode Cancel() override;
  // Cancels, waits for the thread (unless on it) and unregisters.
  void CursorClosing() noexcept override;

  // Opened by the starter once it has left the owner lock; shared, so the
  // starter needs nothing of the task to open it.
  std::shared_ptr<TzkEvent> StartGate() const noexcept { return startGate_; }

 protected:
  void Execute() override;

 private:
  // The count itself, under the owner lock.
  [[nodiscard]] TzkErrorCode CountRecords(TzkServerTableCursor& cursor, uint32_t& count);

  TzkServerTableCursor* cursor_;  // nullptr once unregistered
  const int32_t countMode_;
  const uint32_t firstCount_;
  const std::shared_ptr<TzkEvent> startGate_ = std::make_shared<TzkEvent>(/*manualReset=*/true);
};
