#include "zkllSyncPortal.h"

#include <thread>

// ---- Thread entries -------------------------------------------------------

TzkThreadStates::~TzkThreadStates() {
  for (auto& bucket : buckets_) {
    Entry* e = bucket.load();
    while (e) {
      Entry* next = e->next.load();
      delete e;  // the chain owns its entries
      e = next;
    }
  }
}

TzkThreadStates::Entry* TzkThreadStates::Find(uint32_t id) noexcept {
  for (Entry* e = buckets_[BucketOf(id)].load(); e; e = e->next.load())
    if (e->threadId.load() == id) return e;
  return nullptr;
}

TzkThreadStates::Entry& TzkThreadStates::Acquire(uint32_t id) {
  if (Entry* own = Find(id)) return *own;

  std::atomic<Entry*>& head = buckets_[BucketOf(id)];
  Entry* entry = nullptr;
  for (Entry* e = head.load(); e; e = e->next.load()) {
    if (e->inUse.exchange(-1) != -1) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    auto fresh = std::make_unique<Entry>();
    fresh->inUse.store(-1);
    Entry* first = head.load();
    do {
      fresh->next.store(first);
    } while (!head.compare_exchange_weak(first, fresh.get()));
    entry = fresh.release();
  }
  uint32_t expected = 0;
  entry->threadId.compare_exchange_strong(expected, id);
  zkAssert(entry->threadId.load() == id, "Assertion failure");  // entry claimed twice
  return *entry;
}

void TzkThreadStates::Release(Entry& entry) noexcept {
  entry.readCount = 0;
  entry.readCounted = false;
  entry.threadId.exchange(0);
  entry.inUse.exchange(0);
}

// ---- Portal ---------------------------------------------------------------

TzkInternalReadWritePortal::~TzkInternalReadWritePortal() ZK_NO_THREAD_SAFETY_ANALYSIS {
  BeginWrite();
  while (releasing_.load() != 0) std::this_thread::yield();
}

// Only an announced writer ever waits on the write event, and it announces
// itself before its claim on the counter (all sequentially consistent): a
// release that frees the portal after a writer's claim or withdrawal sees
// the announcement, and one before the claim lets the claim succeed. So a
// release with no writer announced skips the event (and its mutex); every
// reader's last EndRead is such a release.
void TzkInternalReadWritePortal::ReleaseCounter(int32_t amount) {
  const int32_t value = counter_.fetch_add(amount) + amount;
  if ((value == kFree || (value <= 0 && value % kFree == 0)) && announcedWriters_.load() != 0) writeEvent_.Signal();
}

// The portal's own counter is the lock: the analysis checks its users only.
void TzkInternalReadWritePortal::BeginRead() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t id = zkCurrentThreadId();
  TzkThreadStates::Entry& entry = threadStates_.Acquire(id);
  if (++entry.readCount > 1) return;  // re-entry
  if (writerId_.load() == id) {
    entry.readCounted = false;        // the writer reads freely
    return;
  }
  for (;;) {
    readEvent_.TryWait(TzkTimeout::Infinite());
    if (counter_.fetch_sub(1) - 1 > 0) break;
    // A writer holds or claims the portal: give the slot back and wait.
    releasing_.fetch_add(1);
    ReleaseCounter(1);
    releasing_.fetch_sub(1);
    std::this_thread::yield();
  }
  entry.readCounted = true;
}

void TzkInternalReadWritePortal::EndRead() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t id = zkCurrentThreadId();
  TzkThreadStates::Entry* entry = threadStates_.Find(id);
  zkAssert(entry && entry->readCount > 0, "Assertion failure");  // EndRead without BeginRead
  if (--entry->readCount > 0) return;
  const bool counted = entry->readCounted;
  const bool writer = writerId_.load() == id;
  // The writer keeps its entry until EndWrite.
  if (!writer) threadStates_.Release(*entry);
  else entry->readCounted = false;
  if (counted) {
    releasing_.fetch_add(1);
    ReleaseCounter(1);
    releasing_.fetch_sub(1);
  }
}

bool TzkInternalReadWritePortal::BeginWrite() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t id = zkCurrentThreadId();
  if (writerId_.load() == id) {
    ++writerCount_;
    return true;
  }
  readEvent_.Reset();
  const uint32_t noted = generation_.load();
  announcedWriters_.fetch_add(1);

  TzkThreadStates::Entry& entry = threadStates_.Acquire(id);
  const bool gaveUpSlot = entry.readCount > 0 && entry.readCounted;
  if (gaveUpSlot) ReleaseCounter(1);  // do not wait for our own read

  for (;;) {
    if (counter_.fetch_sub(kFree) == kFree) break;
    // Held by others: withdraw the claim. When the counter read 0 just
    // before, the portal became free meanwhile: retry at once.
    if (counter_.fetch_add(kFree) != 0) writeEvent_.TryWait(TzkTimeout::Infinite());
  }
  readEvent_.Reset();
  announcedWriters_.fetch_sub(1);
  if (gaveUpSlot) counter_.fetch_sub(1);  // take the reader slot back

  writerId_.store(id);
  const uint32_t generation = generation_.fetch_add(1) + 1;
  ++writerCount_;
  return generation == noted + 1;
}

bool TzkInternalReadWritePortal::TryBeginWrite() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t id = zkCurrentThreadId();
  if (writerId_.load() == id) {
    ++writerCount_;
    return true;
  }
  // Free but for the caller's own counted read, if any: one exchange takes
  // the portal and keeps that read counted, as BeginWrite leaves it.
  const TzkThreadStates::Entry* entry = threadStates_.Find(id);
  const bool ownRead = entry && entry->readCount > 0 && entry->readCounted;
  int32_t expected = ownRead ? kFree - 1 : kFree;
  if (!counter_.compare_exchange_strong(expected, ownRead ? -1 : 0)) return false;
  readEvent_.Reset();         // new readers wait at the gate, as for BeginWrite
  threadStates_.Acquire(id);  // EndWrite releases it when no read remains
  writerId_.store(id);
  generation_.fetch_add(1);
  ++writerCount_;
  return true;
}

void TzkInternalReadWritePortal::EndWrite() ZK_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t id = zkCurrentThreadId();
  zkAssert(writerId_.load() == id, "Assertion failure");  // EndWrite by a non-writer
  if (--writerCount_ > 0) return;

  TzkThreadStates::Entry& entry = threadStates_.Acquire(id);
  // Reads taken while writing become one counted read, in the same step
  // that frees the write lock, so no other writer can slip in between.
  int32_t amount = kFree;
  if (entry.readCount > 0 && !entry.readCounted) {
    entry.readCounted = true;
    amount = kFree - 1;
  }
  if (entry.readCount == 0) threadStates_.Release(entry);

  releasing_.fetch_add(1);
  writerId_.store(0);
  counter_.fetch_add(amount);
  writeEvent_.Signal();
  readEvent_.Signal();
  releasing_.fetch_sub(1);
}
