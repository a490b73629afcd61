#include "zksrServerTableCursorCounts.h"

#include <algorithm>
#include <utility>

#include "zkllBde.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zksrIndexEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zksrTimeoutHandling.h"

namespace {

TzkErrorCode CountsFail(TzkErrorCode code) { return EzkBaseException::ParkError(code, {}); }

// What a count changes on its cursor, put back on every path: the path,
// the two filter chains (taken off in modes up to 2) and the scan bracket
// (inside it a filtered step ignores the filter time-out).
class TzkCountScope {
 public:
  TzkCountScope(TzkServerTableCursor& cursor, int32_t countMode)
      : cursor_(cursor), saved_(cursor.Path().Clone()), detached_(countMode <= 2) {
    if (detached_) {
      records_ = std::move(cursor.RecordFilters());
      keys_ = std::move(cursor.KeyFilters());
    }
    cursor.BeginScan();
  }
  ~TzkCountScope() {
    cursor_.EndScan();
    if (detached_) {
      cursor_.RecordFilters() = std::move(records_);
      cursor_.KeyFilters() = std::move(keys_);
    }
    // A path of an index engine taken again meanwhile cannot take the old
    // position: the cursor keeps the one it has.
    if (saved_->IndexEngine() == cursor_.Path().IndexEngine()) {
      try {
        cursor_.Path().Assign(saved_.get());
      } catch (...) {
      }
    }
  }
  TzkCountScope(const TzkCountScope&) = delete;
  TzkCountScope& operator=(const TzkCountScope&) = delete;

 private:
  TzkServerTableCursor& cursor_;
  std::unique_ptr<TzkBaseIndexPath> saved_;
  const bool detached_;
  TzkFilterRoot records_;
  TzkFilterRoot keys_;
};

// The count by iteration: the number of the last record of the range
// (counted from the start, filters applied), or, when the record number
// cannot be had, every record walked from the start.
TzkErrorCode CountByIteration(TzkServerTableCursor& cursor, int32_t countMode, uint32_t& count) {
  count = 0;
  TzkCountScope scope(cursor, countMode);
  (void)cursor.InternalSetToEnd();
  TzkErrorCode code = cursor.InternalPrior(false, nullptr);
  if (code == zkErrBeginOfTable) return 0;
  if (code != 0) return code;
  int32_t number = 0;
  if (cursor.InternalGetRecNo(number, false) == 0 && number > 0) {
    count = static_cast<uint32_t>(number);
    return 0;
  }
  (void)cursor.InternalSetToBegin();
  for (;;) {
    code = cursor.InternalNext(false, nullptr);
    if (code == zkErrEndOfTable) return 0;
    if (code != 0) return code;
    ++count;
  }
}

uint32_t RecordEngineCount(TzkServerTableCursor& cursor) {
  int32_t count = 0;
  cursor.Table().RecordEngine()->GetRecordCount(cursor.StorageTransaction(), count);
  return static_cast<uint32_t>(std::max(count, 0));
}

uint32_t KeyCount(TzkServerTableCursor& cursor) {
  int64_t count = 0;
  cursor.IndexEngine()->GetKeyCount(cursor.StorageTransaction(), count);
  return static_cast<uint32_t>(std::clamp<int64_t>(count, 0, UINT32_MAX));
}

TzkRangeBound ToRangeBound(const TzkCursorRange& range) {
  TzkRangeBound bound;
  if (!range.active) return bound;
  bound.Key = range.key.data();
  bound.FieldCount = range.fieldCount;
  bound.PartialLength = range.partialLength;
  bound.Exclusive = range.exclusive;
  bound.Present = true;
  return bound;
}

bool FilterActive(const TzkServerTableCursor& cursor) {
  return cursor.HasActiveRecordFilter() || cursor.HasActiveKeyFilter();
}

bool RangeActive(TzkServerTableCursor& cursor) { return cursor.RangeStart().active || cursor.RangeEnd().active; }

// Whether a count in `countMode` must walk the records: with an index in
// modes from 2 on when a range bound or a filter is active, without one in
// modes from 3 on when a filter is active.
bool NeedsIteration(TzkServerTableCursor& cursor, int32_t countMode) {
  if (cursor.IndexEngine() && countMode != 0) return countMode >= 2 && (RangeActive(cursor) || FilterActive(cursor));
  return countMode >= 3 && FilterActive(cursor);
}

// The count that costs no walk: keys of the index in modes 1 to 4 with an
// index, records of the table otherwise.
uint32_t CheapCount(TzkServerTableCursor& cursor, int32_t countMode) {
  return cursor.IndexEngine() && countMode != 0 ? KeyCount(cursor) : RecordEngineCount(cursor);
}

// The task of a count that needed no walk: created finished.
class TzkServerFinishedTaskInfo : public TzkServerTaskInfo {
 public:
  TzkServerFinishedTaskInfo(TzkAbstractSession* session, uint32_t count) : TzkServerTaskInfo(session, 3, count) {
    (void)UpdateProgress(count, count, 0);
    MarkFinished();
  }

 protected:
  void Execute() override {}
};

// Holds the session's owner lock until released, early or at the end of
// the scope; leaves exactly once.
class TzkReleasableOwnerLock {
 public:
  explicit TzkReleasableOwnerLock(TzkSimpleLock* lock) : lock_(lock) {
    if (lock_) lock_->Enter();
  }
  ~TzkReleasableOwnerLock() { Release(); }
  void Release() noexcept {
    if (TzkSimpleLock* lock = std::exchange(lock_, nullptr)) lock->Leave();
  }
  TzkReleasableOwnerLock(const TzkReleasableOwnerLock&) = delete;
  TzkReleasableOwnerLock& operator=(const TzkReleasableOwnerLock&) = delete;

 private:
  TzkSimpleLock* lock_;
};

}  // namespace

// ---- The synchronous count ---------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::InternalGetRecordCount(int32_t countMode, uint32_t& count, bool quick) {
  count = 0;
  TzkCursorTableAccess access(*this, false, false);
  if (access.Code() != 0) return access.Code();
  if (!indexEngine_ || countMode == 0) {
    if (countMode >= 3 && FilterActive(*this)) return CountByIteration(*this, countMode, count);
    count = RecordEngineCount(*this);
    return 0;
  }
  if (countMode < 2 || !(RangeActive(*this) || FilterActive(*this))) {
    count = KeyCount(*this);
    return 0;
  }
  if (!quick) return CountByIteration(*this, countMode, count);
  const TzkRangeBound start = ToRangeBound(rangeStart_);
  const TzkRangeBound end = ToRangeBound(rangeEnd_);
  int64_t keys = 0;
  indexEngine_->EstimateRangeCount(StorageTransaction(), start.Present ? &start : nullptr, false, keys,
                                   end.Present ? &end : nullptr);
  count = static_cast<uint32_t>(std::clamp<int64_t>(keys, 0, UINT32_MAX));
  return 0;
}

// ---- The asynchronous count ----------------------------------------------------------------------

TzkErrorCode TzkServerTableCursor::RecordCountAsync(int32_t countMode,
                                                    TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) {
  taskInfo.reset();
  zk_detail::TzkCallDeadline deadline(true, GetTimeout());
  TzkReleasableOwnerLock ownerLock(GetOwnerLock());  // refusals (8455, 9990) raise out, as for every call
  TzkServerTaskInfo* task = nullptr;
  std::shared_ptr<TzkServerTaskInfo::TzkTaskSignals> signals;
  std::shared_ptr<TzkEvent> gate;
  try {
    uint32_t first = 0;
    bool iterate = false;
    {
      TzkCursorTableAccess access(*this, false, false);
      if (access.Code() != 0) return access.Code();
      first = CheapCount(*this, countMode);
      iterate = NeedsIteration(*this, countMode);
    }
    TzkAbstractSession* session = GetDatabase()->GetSession();
    if (!iterate) {
      taskInfo = zkMakeServerObject<TzkServerFinishedTaskInfo>(session, first);
      return 0;
    }
    auto counter = zkMakeServerObject<TzkServerGetRecCountTaskInfo>(GetDatabase(), *this, countMode, first);
    signals = counter->Signals();
    gate = counter->StartGate();
    // The thread waits at the gate: it cannot enter the owner lock before
    // this thread has left it. A failure frees the task (its cancel opens
    // the gate, its thread is joined) and passes on as the code.
    counter->Start();
    task = counter.release();
  } catch (...) {
    return HandleCurrentException();
  }
  // From the Leave on, nothing of this cursor, its session or the task is
  // touched until the signals say the task is still there: the Leave may
  // run the session's CloseAll here, freeing all of them.
  ownerLock.Release();
  gate->Signal();
  (void)signals->completion.TryWait(zkRecordCountStartWaitMs);
  if (signals->freed.load(std::memory_order_acquire)) return CountsFail(zkErrInvalidHandle);
  taskInfo.reset(task);
  return 0;
}

// ---- The count task --------------------------------------------------------------------------

TzkServerGetRecCountTaskInfo::TzkServerGetRecCountTaskInfo(TzkAbstractDatabase* database,
                                                           TzkServerTableCursor& cursor, int32_t countMode,
                                                           uint32_t firstCount)
    : TzkServerTaskInfo(database->GetSession(), 3, firstCount),
      cursor_(&cursor),
      countMode_(countMode),
      firstCount_(firstCount) {
  if (IzkRecordCountTask* old = cursor.RecordCountTask()) old->CursorClosing();
  cursor.SetRecordCountTask(this);
}

TzkServerGetRecCountTaskInfo::~TzkServerGetRecCountTaskInfo() {
  StopThread();
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
  cursor_ = nullptr;
}

TzkErrorCode TzkServerGetRecCountTaskInfo::Cancel() {
  const TzkErrorCode code = TzkServerTaskInfo::Cancel();
  startGate_->Signal();
  return code;
}

void TzkServerGetRecCountTaskInfo::CursorClosing() noexcept {
  try {
    (void)Cancel();
  } catch (...) {
  }
  WaitStopped();  // at once on the task's own thread, whose count is over by then
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
  cursor_ = nullptr;
}

void TzkServerGetRecCountTaskInfo::Execute() {
  (void)startGate_->TryWait(0u);
  if (CancelRequested() || !cursor_) return;
  TzkServerTableCursor& cursor = *cursor_;
  TzkSimpleLock* lock = cursor.GetOwnerLock();
  if (lock) lock->Enter();  // 8455 when another thread got in first, 9990 once the session failed
  Completion().Signal();
  uint32_t count = 0;
  TzkErrorCode status = 0;
  try {
    status = CountRecords(cursor, count);
  } catch (...) {
    status = HandleCurrentException();
  }
  try {
    (void)UpdateProgress(count, count, status);
    MarkFinished();
  } catch (...) {
  }
  // Last: the Leave may run the session's CloseAll on this thread, which
  // frees this task and the cursor.
  if (lock) lock->Leave();
}

TzkErrorCode TzkServerGetRecCountTaskInfo::CountRecords(TzkServerTableCursor& cursor, uint32_t& count) {
  const uint32_t step = std::max<uint32_t>(1, firstCount_ / 100);
  TzkCountScope scope(cursor, countMode_);
  (void)cursor.InternalSetToBegin();
  for (;;) {
    const TzkErrorCode code = cursor.InternalNext(false, nullptr);
    if (code == zkErrEndOfTable) return 0;
    if (code != 0) return code;
    ++count;
    if (count % step == 0) {
      if (UpdateProgress(count, count, 0)) return zkErrUpdateAborted;
      // The thread has no deadline; this stops the count when the session
      // is closed under it (its abort flag).
      zkCheckTimeout();
    }
  }
}
