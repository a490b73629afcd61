#include "zksrServerTaskThread.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>

#include "zkllDeadline.h"
#include "zksrServerTaskInfo.h"

namespace {

// The census of live task threads. Never destroyed: an orphan may end
// while the process shuts down.
struct TzkTaskThreadCensus {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t alive = 0;  // guarded by mutex
};
TzkTaskThreadCensus& Census() {
  static auto* census = new TzkTaskThreadCensus;
  return *census;
}

}  // namespace

TzkThreadPriority zkTaskThreadPriority(uint8_t taskFlag) noexcept {
  static constexpr TzkThreadPriority kPriorities[] = {
      zkThreadPriorityIdle,        zkThreadPriorityLowest,  zkThreadPriorityBelowNormal,
      zkThreadPriorityNormal,      zkThreadPriorityAboveNormal, zkThreadPriorityHighest,
      zkThreadPriorityTimeCritical};
  return taskFlag < std::size(kPriorities) ? kPriorities[taskFlag] : zkThreadPriorityNormal;
}

TzkServerTaskThread::TzkServerTaskThread(TzkServerTaskInfo& task)
    : TzkInitThread(zkTaskThreadPriority(task.GetTaskFlag())), task_(&task) {
  TzkTaskThreadCensus& census = Census();
  std::lock_guard<std::mutex> g(census.mutex);
  ++census.alive;
}

TzkServerTaskThread::~TzkServerTaskThread() {
  TzkTaskThreadCensus& census = Census();
  std::lock_guard<std::mutex> g(census.mutex);
  --census.alive;
  census.changed.notify_all();
}

int32_t TzkServerTaskThread::LiveCount() noexcept {
  TzkTaskThreadCensus& census = Census();
  std::lock_guard<std::mutex> g(census.mutex);
  return census.alive;
}

bool TzkServerTaskThread::WaitNoneAlive(uint32_t milliseconds) {
  TzkTaskThreadCensus& census = Census();
  std::unique_lock<std::mutex> g(census.mutex);
  const auto none = [&census] { return census.alive == 0; };
  if (milliseconds == 0) {
    census.changed.wait(g, none);
    return true;
  }
  return census.changed.wait_for(g, std::chrono::milliseconds(milliseconds), none);
}

void TzkServerTaskThread::InitializeThread() {
  id_.store(std::this_thread::get_id(), std::memory_order_release);
  task_->Prepare();
}

void TzkServerTaskThread::ExecuteThread() {
  zkSetTimeout(0, false);
  TzkTimeoutNesting nesting;
  task_->RunBody(*this);
}

void TzkServerTaskThread::DoTerminate() {
  TzkInitThread::DoTerminate();
  // The task info is gone: nobody else will free this object. The deleter
  // does not join on the thread itself, and the base class touches nothing
  // after DoTerminate.
  if (orphaned_) TzkThreadDeleter{}(this);
}
