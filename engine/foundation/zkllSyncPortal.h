// The re-entrant reader/writer portal.
//
// Many readers or one writer. Both kinds nest on one thread; the writer may
// also read, and a reader may upgrade to writing. A writer announces itself
// by closing the read gate, so that a stream of new readers cannot starve
// it; a thread that already reads passes the gate again without waiting
// (re-entry never blocks).
//
// Portal counter (32-bit, atomic): 0xFFFF when free; every counted reader
// takes 1 away, a writer (or a writer's claim in flight) takes 0xFFFF away.
// So a writer holds the portal exactly when its claim took the counter from
// 0xFFFF to 0.
//
// Per-thread read counts live in thread entries of the portal (TzkThreadStates):
// only the owning thread touches an entry's counts; entries are claimed and
// released with atomic operations and reused, never unlinked.
//
// Reads taken by the writer while it writes do not touch the counter
// ("uncounted"). When the writer's outermost EndWrite finds such reads still
// held, it turns them into one ordinary counted read in the same atomic step
// that releases the write lock. A thread that read before it wrote keeps its
// counted read across the write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zkllSync.h"

// Thread entries of one portal, in 16 buckets by thread id.
class TzkThreadStates {
 public:
  struct Entry {
    std::atomic<Entry*> next{nullptr};  // fixed once the entry is published
    std::atomic<int32_t> inUse{0};      // -1 while a thread owns the entry
    std::atomic<uint32_t> threadId{0};  // 0 when free
    // Touched only by the owning thread:
    int32_t readCount = 0;    // nesting depth of the thread's read locks
    bool readCounted = false; // the reads hold a reader slot in the counter
  };

  TzkThreadStates() = default;
  ~TzkThreadStates();
  TzkThreadStates(const TzkThreadStates&) = delete;
  TzkThreadStates& operator=(const TzkThreadStates&) = delete;

  // The entry of thread `id`, claiming a free one or adding one when the
  // thread has none.
  Entry& Acquire(uint32_t id);
  // The entry of thread `id`, nullptr when it has none.
  Entry* Find(uint32_t id) noexcept;
  // Gives the entry up for reuse (its counts must be 0).
  void Release(Entry& entry) noexcept;

  static constexpr int kBuckets = 16;

 private:
  static unsigned BucketOf(uint32_t id) noexcept { return (id ^ (id >> 8)) & (kBuckets - 1); }
  std::atomic<Entry*> buckets_[kBuckets] = {};
};

// For the thread-safety analysis the portal is a capability taken shared
// (reads) or exclusively (writes). Re-entry and the upgrade of a read to a
// write are beyond the analysis; code that relies on them holds the portal
// through unannotated paths.
class ZK_CAPABILITY("portal") TzkInternalReadWritePortal {
 public:
  TzkInternalReadWritePortal() = default;
  // Takes the write lock first, so it waits for every holder to leave.
  virtual ~TzkInternalReadWritePortal();
  TzkInternalReadWritePortal(const TzkInternalReadWritePortal&) = delete;
  TzkInternalReadWritePortal& operator=(const TzkInternalReadWritePortal&) = delete;

  void BeginRead() ZK_ACQUIRE_SHARED();
  // Ends the calling thread's innermost read; a thread without a read raises
  // the assertion exception.
  void EndRead() ZK_RELEASE_SHARED();
  // Takes the write lock (re-entrant). True when no other thread held the
  // write lock between the call and the grant; False tells the caller that
  // data it read before the call may have changed.
  bool BeginWrite() ZK_ACQUIRE();
  // Takes the write lock only when nobody else holds or claims the portal
  // now (the caller's own reads do not count, as for BeginWrite); never
  // waits, and leaves nothing announced when it fails.
  bool TryBeginWrite() ZK_TRY_ACQUIRE(true);
  // Ends the calling thread's innermost write; a thread that is not the
  // writer raises the assertion exception.
  void EndWrite() ZK_RELEASE();

  // Diagnostics for tests and status texts.
  int32_t PortalCounter() const noexcept { return counter_.load(); }
  uint32_t WriterId() const noexcept { return writerId_.load(); }
  // Writers that have announced themselves (closed the read gate and noted
  // the generation) and are not yet granted.
  int32_t AnnouncedWriters() const noexcept { return announcedWriters_.load(); }

  static constexpr int32_t kFree = 0xFFFF;

 private:
  // Adds to the counter and wakes a waiting writer when the result says the
  // portal became free or the last reader left while writers wait.
  void ReleaseCounter(int32_t amount);

  std::atomic<int32_t> counter_{kFree};
  TzkThreadStates threadStates_;
  TzkEvent readEvent_{true, true};    // manual reset; reset = new readers wait
  TzkEvent writeEvent_{false, false}; // auto reset; wakes a waiting writer
  std::atomic<uint32_t> writerId_{0};
  int32_t writerCount_ = 0;           // touched only by the writer
  std::atomic<uint32_t> generation_{0};
  std::atomic<int32_t> announcedWriters_{0};
  // Releases in flight: the destructor waits for them, so that a thread
  // still signalling the events after freeing the portal does not touch a
  // destroyed event.
  std::atomic<int32_t> releasing_{0};
};

// Begins a read on the portal held in `var`, creating it on first use;
// returns it.
template <class P>
P& zkLazyBeginRead(TzkLazyObject<P>& var) {
  P& portal = var.GetOrCreate([] { return std::make_unique<P>(); });
  portal.BeginRead();
  return portal;
}

// Scope guards.
class ZK_SCOPED_CAPABILITY TzkPortalReadGuard {
 public:
  explicit TzkPortalReadGuard(TzkInternalReadWritePortal& p) ZK_ACQUIRE_SHARED(p) : portal_(p) { portal_.BeginRead(); }
  ~TzkPortalReadGuard() ZK_RELEASE() { portal_.EndRead(); }
  TzkPortalReadGuard(const TzkPortalReadGuard&) = delete;
  TzkPortalReadGuard& operator=(const TzkPortalReadGuard&) = delete;

 private:
  TzkInternalReadWritePortal& portal_;
};

class ZK_SCOPED_CAPABILITY TzkPortalWriteGuard {
 public:
  explicit TzkPortalWriteGuard(TzkInternalReadWritePortal& p) ZK_ACQUIRE(p)
      : portal_(p), undisturbed_(p.BeginWrite()) {}
  ~TzkPortalWriteGuard() ZK_RELEASE() { portal_.EndWrite(); }
  TzkPortalWriteGuard(const TzkPortalWriteGuard&) = delete;
  TzkPortalWriteGuard& operator=(const TzkPortalWriteGuard&) = delete;
  // BeginWrite's result.
  bool Undisturbed() const noexcept { return undisturbed_; }

 private:
  TzkInternalReadWritePortal& portal_;
  bool undisturbed_;
};
