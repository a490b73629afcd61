#include "zkllMemoryManager.h"
#include "zkllTypes.h"

#include <cxxabi.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zkllFormat.h"

#if defined(ZK_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_POISON(p, n) ((void)(p), (void)(n))
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

[[noreturn]] void OutOfMemory() { throw EOutOfMemory(SOutOfMemory); }
[[noreturn]] void InvalidPointer() { throw EInvalidPointer(SInvalidPointer); }

// ---- Pointer registry -------------------------------------------------------
//
// A set of addresses split into shards by address hash, each shard an
// open-addressing table (linear probing, deletion by backward shift, load at
// most one half) under its own mutex, so threads allocating at the same time
// rarely meet and a lookup touches one or two cache lines.
class TzkPointerRegistry {
 public:
  // Raises EOutOfMemory when the table cannot grow.
  void Insert(const void* p) {
    const uint64_t h = Hash(p);
    TShard& s = shards_[h >> (64 - kShardBits)];
    std::lock_guard<std::mutex> g(s.lock);
    if ((s.count + 1) * 2 > s.slots.size()) Grow(s);
    size_t i = h & (s.slots.size() - 1);
    const auto key = reinterpret_cast<uintptr_t>(p);
    while (s.slots[i] != 0) {
      if (s.slots[i] == key) return;
      i = (i + 1) & (s.slots.size() - 1);
    }
    s.slots[i] = key;
    ++s.count;
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  bool Erase(const void* p) noexcept {
    const uint64_t h = Hash(p);
    TShard& s = shards_[h >> (64 - kShardBits)];
    std::lock_guard<std::mutex> g(s.lock);
    size_t i;
    if (!Find(s, h, p, i)) return false;
    // Backward shift: move later entries of the probe run into the hole
    // when the hole lies between their home slot and their slot.
    const size_t mask = s.slots.size() - 1;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      const uintptr_t e = s.slots[j];
      if (e == 0) break;
      const size_t home = Hash(reinterpret_cast<const void*>(e)) & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        s.slots[i] = e;
        i = j;
      }
    }
    s.slots[i] = 0;
    --s.count;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Calls fn() under the shard lock when `p` is registered.
  template <class F>
  bool IfContains(const void* p, F&& fn) {
    const uint64_t h = Hash(p);
    TShard& s = shards_[h >> (64 - kShardBits)];
    std::lock_guard<std::mutex> g(s.lock);
    size_t i;
    if (!Find(s, h, p, i)) return false;
    fn();
    return true;
  }
  bool Contains(const void* p) {
    return IfContains(p, [] {});
  }

  size_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShardBits = 6;
  struct alignas(64) TShard {
    std::mutex lock;
    std::vector<uintptr_t> slots;  // 0 = free; size a power of two; guarded by lock
    size_t count = 0;              // guarded by lock
  };

  static uint64_t Hash(const void* p) noexcept {
    uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
  }
  static bool Find(const TShard& s, uint64_t h, const void* p, size_t& i) noexcept {
    if (s.slots.empty()) return false;
    const size_t mask = s.slots.size() - 1;
    const auto key = reinterpret_cast<uintptr_t>(p);
    for (i = h & mask; s.slots[i] != 0; i = (i + 1) & mask)
      if (s.slots[i] == key) return true;
    return false;
  }
  static void Grow(TShard& s) {
    std::vector<uintptr_t> bigger;
    try {
      bigger.assign(s.slots.empty() ? 64 : s.slots.size() * 2, 0);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    const size_t mask = bigger.size() - 1;
    for (uintptr_t e : s.slots) {
      if (e == 0) continue;
      size_t i = Hash(reinterpret_cast<const void*>(e)) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = e;
    }
    s.slots.swap(bigger);
  }

  std::array<TShard, size_t{1} << kShardBits> shards_;
  std::atomic<size_t> count_{0};
};

// The registry lives until the process ends (never destroyed), so blocks
// freed during static destruction still find it.
TzkPointerRegistry& Blocks() {
  static TzkPointerRegistry* r = new TzkPointerRegistry;
  return *r;
}

// ---- Live counts of objects and instance blocks ---------------------------------
//
// Objects and their instance memory are counted without a shared lock:
// each thread adds to one of a few cache-line sized stripes (assigned round
// robin on its first count), a count is the sum over the stripes. A stripe
// may go negative (objects made on one thread and freed on another); the
// sum is exact once the threads that change it are quiet.
class TzkLiveCounts {
 public:
  void AddObjects(int64_t n) noexcept { Mine().Objects.fetch_add(n, std::memory_order_relaxed); }
  void AddInstanceBlocks(int64_t n) noexcept { Mine().Blocks.fetch_add(n, std::memory_order_relaxed); }
  size_t Objects() const noexcept { return Sum(&TStripe::Objects); }
  size_t InstanceBlocks() const noexcept { return Sum(&TStripe::Blocks); }

 private:
  static constexpr uint32_t kStripes = 16;
  struct alignas(64) TStripe {
    std::atomic<int64_t> Objects{0};
    std::atomic<int64_t> Blocks{0};
  };

  TStripe& Mine() noexcept {
    // 0: not assigned yet (a trivial thread-local, no initialisation guard).
    static thread_local uint32_t stripe = 0;
    if (stripe == 0) stripe = next_.fetch_add(1, std::memory_order_relaxed) % kStripes + 1;
    return stripes_[stripe - 1];
  }
  size_t Sum(std::atomic<int64_t> TStripe::*field) const noexcept {
    int64_t sum = 0;
    for (const TStripe& s : stripes_) sum += (s.*field).load(std::memory_order_relaxed);
    return sum > 0 ? static_cast<size_t>(sum) : 0;
  }

  std::array<TStripe, kStripes> stripes_;
  std::atomic<uint32_t> next_{0};
};

// Constant-initialised: objects made during static initialisation of other
// units count too.
constinit TzkLiveCounts gLiveCounts;

void* RegisterBlock(void* p) {
  try {
    Blocks().Insert(p);
  } catch (...) {
    std::free(p);
    throw;
  }
  return p;
}

// Frees a block without raising; false when the block is unknown.
bool TryFreeBlock(void* p) noexcept {
  if (!Blocks().Erase(p)) return false;
  std::free(p);
  return true;
}

std::string ClassNameOf(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : t.name();
  std::free(demangled);
  return name;
}

}  // namespace

// ---- Allocation-failure injection ---------------------------------------------

namespace {
// Per thread, so a test's count is not disturbed by engine threads.
struct TzkAllocationFaults {
  bool Armed = false;
  uint64_t FailAt = 0;
  uint64_t Count = 0;
  uint64_t Injected = 0;
};
thread_local TzkAllocationFaults tFaults;
}  // namespace

std::atomic<uint32_t> zkll_faults::gArmedThreads{0};

// The thread's own count is armed after the shared one is raised: its own
// allocations see the raised count at once, other threads pass by until
// they read it and then find themselves unarmed.
void zkFailAllocationForTesting(uint64_t n) noexcept {
  if (!tFaults.Armed) zkll_faults::gArmedThreads.fetch_add(1, std::memory_order_relaxed);
  tFaults = TzkAllocationFaults{true, n, 0, 0};
}
void zkStopAllocationFailuresForTesting() noexcept {
  if (tFaults.Armed) zkll_faults::gArmedThreads.fetch_sub(1, std::memory_order_relaxed);
  tFaults.Armed = false;
}
uint64_t zkAllocationCountForTesting() noexcept { return tFaults.Count; }
uint64_t zkAllocationFailuresForTesting() noexcept { return tFaults.Injected; }

bool zkll_faults::CountAllocation() noexcept {
  TzkAllocationFaults& f = tFaults;
  if (!f.Armed) return false;
  if (++f.Count != f.FailAt) return false;
  ++f.Injected;
  return true;
}

// ---- Blocks -------------------------------------------------------------------

void* zkGetMem(size_t size) {
  if (size == 0) return nullptr;
  if (zkAllocationFailsForTesting()) OutOfMemory();
  void* p = std::malloc(size);
  if (!p) OutOfMemory();
  return RegisterBlock(p);
}

void* zkAllocMem(size_t size) {
  if (size == 0) return nullptr;
  if (zkAllocationFailsForTesting()) OutOfMemory();
  void* p = std::calloc(1, size);
  if (!p) OutOfMemory();
  return RegisterBlock(p);
}

void zkReallocMem(void*& var, size_t newSize) {
  void* old = var;
  if (!old) {
    var = zkGetMem(newSize);
    return;
  }
  if (!Blocks().Contains(old)) InvalidPointer();
  if (newSize == 0) {
    zkFreeMem(old);
    var = nullptr;
    return;
  }
  // A new block and a copy: the old block stays valid and registered until
  // the new one exists, so a failure leaves the variable as it was.
  void* p = zkGetMem(newSize);
  std::memcpy(p, old, std::min(newSize, malloc_usable_size(old)));
  var = p;
  zkFreeMem(old);
}

void zkFreeMem(void* p) {
  if (p && !TryFreeBlock(p)) InvalidPointer();
}

size_t zkLiveMemBlockCount() noexcept { return Blocks().Count() + gLiveCounts.InstanceBlocks(); }

// ---- Item pools -----------------------------------------------------------------

class TzkMemoryPool {
 public:
  TzkMemoryPool(size_t itemSize, size_t align)
      : itemSize_(itemSize),
        align_(align),
        stride_((itemSize + align - 1) / align * align),
        perChunk_(std::max<size_t>((stride_ >= 4096 ? kBlockChunkBytes : kChunkBytes) / stride_, 4)) {}
  TzkMemoryPool(const TzkMemoryPool&) = delete;
  TzkMemoryPool& operator=(const TzkMemoryPool&) = delete;

  void* Alloc() {
    std::lock_guard<std::mutex> g(lock_);
    // A whole-page item freed a moment ago still holds its pages: it comes
    // first (the chunk's free stack has it on top), so that a statement's
    // new blocks do not fault in fresh or given-back pages while resident
    // ones wait. Otherwise the oldest chunk with room: chunks that got room
    // back later wait at the end of the list and drain meanwhile.
    TChunk* chosen = dirtyFree_ != 0 ? NewestDirtyChunk() : nullptr;
    if (!chosen) {
      if (!withFree_) AddChunk();
      chosen = withFree_;
    }
    TChunk& c = *chosen;
    if (c.free.size() == perChunk_) --emptyChunks_;
    const uint32_t i = c.free.back();
    c.free.pop_back();
    if (c.free.empty()) Unlink(c);
    c.used[i / 64] |= uint64_t{1} << (i % 64);
    if (!c.dirty.empty() && (c.dirty[i / 64] >> (i % 64)) & 1) {
      c.dirty[i / 64] &= ~(uint64_t{1} << (i % 64));
      --dirtyFree_;
    }
    ++live_;
    void* item = c.base + size_t{i} * stride_;
    if (!pending_.empty() && pending_.back() == item) pending_.pop_back();
    ZK_UNPOISON(item, itemSize_);
    return item;
  }

  void Free(void* item) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = FindChunk(item);
    if (it == chunks_.end()) InvalidPointer();
    TChunk& c = it->second;
    const size_t i = IndexIn(c, item);
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (!(c.used[i / 64] & bit)) InvalidPointer();  // freed already
    c.used[i / 64] &= ~bit;
    c.free.push_back(static_cast<uint32_t>(i));  // capacity reserved when the chunk was added
    if (c.free.size() == 1) Append(c);
    --live_;
    ZK_POISON(item, stride_);
    if (c.free.size() == perChunk_) {
      // An empty chunk goes back to the system, except one kept in reserve
      // so that a pool at the edge of a chunk does not map and unmap on
      // every other call.
      if (++emptyChunks_ > 1) {
        ReleaseChunk(it);
        return;
      }
    }
    if (!c.dirty.empty()) {
      c.dirty[i / 64] |= bit;
      ++dirtyFree_;
      try {
        pending_.push_back(item);
      } catch (...) {
        // Not remembered: its pages stay until the item is used again.
      }
      if (dirtyFree_ > DirtyLimit()) ReleaseDirtyPages();
      if (pending_.size() > 2 * dirtyFree_ + 1024) CompactPending();
    }
  }

  // True when `item` is a live item of this pool.
  bool Contains(const void* item) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = FindChunk(item);
    if (it == chunks_.end()) return false;
    const size_t i = IndexIn(it->second, item);
    return (it->second.used[i / 64] >> (i % 64)) & 1;
  }

  size_t ItemSize() const noexcept { return itemSize_; }
  size_t LiveCount() const noexcept {
    std::lock_guard<std::mutex> g(lock_);
    return live_;
  }
  size_t ChunkCount() const noexcept {
    std::lock_guard<std::mutex> g(lock_);
    return chunks_.size();
  }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  // Pools of items of a page or more (block images) take larger chunks: a
  // commit or eviction that lets go of many images empties chunks by the
  // thousand, and each chunk given back is an munmap that flushes the TLB of
  // every thread of the process.
  static constexpr size_t kBlockChunkBytes = 1024 * 1024;

  struct TChunk {
    char* base;
    std::vector<uint64_t> used;  // one bit per item
    std::vector<uint32_t> free;  // indices of the free items (a stack)
    // Pools of whole pages: one bit per item that is free and whose pages
    // are still in the process (freed since it was last handed out, not
    // given back yet). Empty for other pools.
    std::vector<uint64_t> dirty;
    // Links in the list of chunks with a free item (no allocation when a
    // chunk joins it: Free may run in destructors).
    TChunk* prev = nullptr;
    TChunk* next = nullptr;
  };
  using TChunkMap = std::map<uintptr_t, TChunk>;

  size_t ChunkBytes() const noexcept { return perChunk_ * stride_; }
  // Chunks are mapped pages of their own when page alignment serves, so
  // that a released chunk leaves the process (the general heap would keep
  // it); otherwise they come from the heap.
  bool Mapped() const noexcept { return align_ <= 4096; }

  // Pools of whole pages give the pages of free items back to the system
  // (the items stay in their chunk, mapped; the next use finds them
  // zeroed): a chunk with one live item kept every page of it in the
  // process. Items freed last stay until more than this many bytes of free
  // items hold pages, so that a pool that hands out and takes back the
  // same few items (a statement's copies, a sort's temporary blocks) keeps
  // them in place (1 MiB made a join with a sorted result give back and
  // fault in pages by the thousand); beyond it, the oldest freed go back,
  // down to half of it, in runs of neighbours.
  static constexpr size_t kDirtyFreeBytes = 8 * 1024 * 1024;
  bool GivesPagesBack() const noexcept { return Mapped() && stride_ % 4096 == 0; }
  size_t DirtyLimit() const noexcept { return std::max<size_t>(kDirtyFreeBytes / stride_, 2); }

  // The chunk of the newest entry of `pending_` whose item is free and
  // holds its pages; entries of items used again or given back since are
  // dropped on the way (each entry once). The item is on top of its chunk's
  // free stack: anything freed into that chunk after it has a newer entry.
  // Nullptr when no entry is left.
  TChunk* NewestDirtyChunk() noexcept {
    while (!pending_.empty()) {
      char* item = static_cast<char*>(pending_.back());
      TChunk* c = lastDirtyChunk_;
      if (!c || item < c->base || item >= c->base + ChunkBytes()) {
        auto it = FindChunk(item);
        c = it == chunks_.end() ? nullptr : &it->second;
      }
      if (c) {
        const size_t i = IndexIn(*c, item);
        if ((c->dirty[i / 64] >> (i % 64)) & 1) {
          lastDirtyChunk_ = c;
          return c;
        }
      }
      pending_.pop_back();
    }
    return nullptr;
  }

  void ReleaseDirtyPages() noexcept {
    std::vector<char*> run;
    try {
      run.reserve(dirtyFree_);
    } catch (...) {
      return;
    }
    const size_t target = DirtyLimit() / 2;
    size_t head = 0;
    while (dirtyFree_ > target && head < pending_.size()) {
      void* item = pending_[head++];
      auto it = FindChunk(item);
      if (it == chunks_.end()) continue;  // its chunk went back whole
      TChunk& c = it->second;
      const size_t i = IndexIn(c, item);
      const uint64_t bit = uint64_t{1} << (i % 64);
      if (!(c.dirty[i / 64] & bit)) continue;  // used again, or given back already
      c.dirty[i / 64] &= ~bit;
      --dirtyFree_;
      run.push_back(static_cast<char*>(item));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head));
    std::sort(run.begin(), run.end());
    for (size_t a = 0; a < run.size();) {
      size_t b = a + 1;
      while (b < run.size() && run[b] == run[b - 1] + stride_) ++b;
      ::madvise(run[a], (b - a) * stride_, MADV_DONTNEED);
      a = b;
    }
  }

  // Drops the entries of items used again since they were freed (and
  // repeats), once they outnumber the free items that hold pages: a pool
  // that hands out and takes back the same item adds an entry each time.
  void CompactPending() noexcept {
    // From the newest entry back: an item's newest entry stays (its dirty
    // bit cleared while the pass runs marks it as seen), in the order of
    // the entries kept.
    size_t kept = pending_.size();
    for (size_t n = pending_.size(); n-- > 0;) {
      void* item = pending_[n];
      auto it = FindChunk(item);
      if (it == chunks_.end()) continue;
      const size_t i = IndexIn(it->second, item);
      uint64_t& word = it->second.dirty[i / 64];
      const uint64_t bit = uint64_t{1} << (i % 64);
      if (!(word & bit)) continue;
      word &= ~bit;
      pending_[--kept] = item;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kept));
    for (void* item : pending_) {
      TChunk& c = FindChunk(item)->second;
      const size_t i = IndexIn(c, item);
      c.dirty[i / 64] |= uint64_t{1} << (i % 64);
    }
  }

  void AddChunk() {
    std::vector<uint64_t> used((perChunk_ + 63) / 64, 0);
    std::vector<uint64_t> dirty(GivesPagesBack() ? used.size() : 0, 0);
    std::vector<uint32_t> free;
    try {
      free.reserve(perChunk_);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    // Handed out last first, so items come in address order.
    for (size_t i = perChunk_; i-- > 0;) free.push_back(static_cast<uint32_t>(i));
    char* base = nullptr;
    if (Mapped()) {
      // A chunk of whole-page items comes with its pages in place: one call
      // maps them all, where the items' first writes took a page fault each
      // (on a virtual machine ten times the cost per page, and a statement's
      // first execution met them in its new blocks). The chunk's pages are
      // within the pool's bound of free pages held (one chunk in reserve).
      const int populate = GivesPagesBack() ? MAP_POPULATE : 0;
      void* p =
          ::mmap(nullptr, ChunkBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
      if (p == MAP_FAILED) OutOfMemory();
      base = static_cast<char*>(p);
    } else {
      try {
        base = static_cast<char*>(::operator new(ChunkBytes(), std::align_val_t(align_)));
      } catch (const std::bad_alloc&) {
        OutOfMemory();
      }
    }
    try {
      const auto key = reinterpret_cast<uintptr_t>(base);
      auto [it, added] = chunks_.emplace(key, TChunk{base, std::move(used), std::move(free), std::move(dirty)});
      (void)added;
      Append(it->second);
    } catch (...) {
      FreeChunkMemory(base);
      OutOfMemory();
    }
    ++emptyChunks_;
    ZK_POISON(base, ChunkBytes());
  }

  void Append(TChunk& c) noexcept {
    c.next = nullptr;
    c.prev = lastWithFree_;
    if (lastWithFree_)
      lastWithFree_->next = &c;
    else
      withFree_ = &c;
    lastWithFree_ = &c;
  }
  void Unlink(TChunk& c) noexcept {
    (c.prev ? c.prev->next : withFree_) = c.next;
    (c.next ? c.next->prev : lastWithFree_) = c.prev;
    c.prev = c.next = nullptr;
  }

  void ReleaseChunk(TChunkMap::iterator it) noexcept {
    for (const uint64_t word : it->second.dirty) dirtyFree_ -= static_cast<size_t>(std::popcount(word));
    Unlink(it->second);
    char* base = it->second.base;
    if (lastDirtyChunk_ == &it->second) lastDirtyChunk_ = nullptr;
    chunks_.erase(it);
    --emptyChunks_;
    ZK_UNPOISON(base, ChunkBytes());
    FreeChunkMemory(base);
  }

  void FreeChunkMemory(char* base) noexcept {
    if (Mapped())
      ::munmap(base, ChunkBytes());
    else
      ::operator delete(base, std::align_val_t(align_));
  }

  TChunkMap::iterator FindChunk(const void* item) {
    const auto a = reinterpret_cast<uintptr_t>(item);
    auto it = chunks_.upper_bound(a);
    if (it == chunks_.begin()) return chunks_.end();
    --it;
    const uintptr_t offset = a - it->first;
    if (offset >= ChunkBytes() || offset % stride_ != 0) return chunks_.end();
    return it;
  }
  size_t IndexIn(const TChunk& c, const void* item) const noexcept {
    return static_cast<size_t>(static_cast<const char*>(item) - c.base) / stride_;
  }

  const size_t itemSize_;
  const size_t align_;
  const size_t stride_;
  const size_t perChunk_;
  mutable std::mutex lock_;
  TChunkMap chunks_;            // by base address; guarded by lock_
  TChunk* withFree_ = nullptr;      // chunks with a free item, oldest first;
  TChunk* lastWithFree_ = nullptr;  // guarded by lock_
  size_t emptyChunks_ = 0;      // chunks with no live item; guarded by lock_
  size_t live_ = 0;             // guarded by lock_
  // Pools of whole pages: free items whose pages are in the process, and
  // the items freed since the last give-back, oldest first (entries of
  // items used again are skipped). Guarded by lock_.
  size_t dirtyFree_ = 0;
  std::vector<void*> pending_;
  // The chunk of the item NewestDirtyChunk found last (spares the chunk map
  // while a statement takes and gives back blocks of one chunk); cleared
  // when that chunk goes back. Guarded by lock_.
  TChunk* lastDirtyChunk_ = nullptr;
};

namespace {
struct TzkPoolTable {
  std::mutex lock;
  std::map<size_t, std::unique_ptr<TzkMemoryPool>> bySize;  // guarded by lock
};
TzkPoolTable& Pools() {
  static TzkPoolTable* t = new TzkPoolTable;
  return *t;
}
}  // namespace

TzkMemoryPool* zkGetPool(size_t itemSize) {
  zkAssert(itemSize > 0, "pool item size must not be 0");
  TzkPoolTable& t = Pools();
  std::lock_guard<std::mutex> g(t.lock);
  std::unique_ptr<TzkMemoryPool>& pool = t.bySize[itemSize];
  if (!pool) pool = std::make_unique<TzkMemoryPool>(itemSize, alignof(std::max_align_t));
  return pool.get();
}

void* zkPoolAlloc(TzkMemoryPool* pool) {
  zkAssert(pool != nullptr, "zkPoolAlloc without a pool");
  if (zkAllocationFailsForTesting()) OutOfMemory();
  return pool->Alloc();
}

void zkPoolFree(TzkMemoryPool* pool, void* item) {
  if (!item) return;
  if (!pool) InvalidPointer();
  pool->Free(item);
}

size_t zkPoolItemSize(const TzkMemoryPool* pool) noexcept { return pool ? pool->ItemSize() : 0; }
size_t zkPoolLiveCount(const TzkMemoryPool* pool) noexcept { return pool ? pool->LiveCount() : 0; }
size_t zkPoolChunkCount(const TzkMemoryPool* pool) noexcept { return pool ? pool->ChunkCount() : 0; }

TzkMemoryPool* zkGetBlockPool(int blockSizeIndex) {
  zkAssert(blockSizeIndex >= 0 && blockSizeIndex < zkBlockSizeIndexCount, "block-size index out of range");
  static std::array<TzkMemoryPool*, zkBlockSizeIndexCount>* pools = [] {
    auto* a = new std::array<TzkMemoryPool*, zkBlockSizeIndexCount>;
    for (int i = 0; i < zkBlockSizeIndexCount; ++i) (*a)[i] = new TzkMemoryPool(zkBlockSizeOfIndex(i), 4096);
    return a;
  }();
  return (*pools)[static_cast<size_t>(blockSizeIndex)];
}

// ---- Block handles ----------------------------------------------------------------

struct TzkBlockHandleRec {
  uint32_t magic;
  int sizeIndex;
  void* block;
  std::atomic<int32_t> locks;
};

namespace {
constexpr uint32_t kHandleMagic = 0x4B48424Bu;

TzkMemoryPool* HandlePool() {
  static TzkMemoryPool* pool = zkGetPool(sizeof(TzkBlockHandleRec));
  return pool;
}

void CheckHandle(TzkBlockHandle h) {
  zkAssert(h != nullptr && h->magic == kHandleMagic, "invalid block handle");
}

#if defined(ZK_ADDRESS_SANITIZER)
// Lock count and poisoning change together, so a block is never left
// poisoned while locked by another thread.
std::mutex& HandleLock(TzkBlockHandle h) {
  static std::array<std::mutex, 16> locks;
  return locks[(reinterpret_cast<uintptr_t>(h) >> 5) % locks.size()];
}
#endif
}  // namespace

TzkBlockHandle zkBlockHandleAlloc(int blockSizeIndex) {
  TzkMemoryPool* blocks = zkGetBlockPool(blockSizeIndex);
  void* mem = zkPoolAlloc(HandlePool());
  void* block;
  try {
    block = zkPoolAlloc(blocks);
  } catch (...) {
    zkPoolFree(HandlePool(), mem);
    throw;
  }
  ZK_POISON(block, zkBlockSizeOfIndex(blockSizeIndex));
  return new (mem) TzkBlockHandleRec{kHandleMagic, blockSizeIndex, block, {0}};
}

void* zkBlockHandleLock(TzkBlockHandle handle) {
  CheckHandle(handle);
#if defined(ZK_ADDRESS_SANITIZER)
  std::lock_guard<std::mutex> g(HandleLock(handle));
  if (handle->locks.fetch_add(1) == 0) ZK_UNPOISON(handle->block, zkBlockSizeOfIndex(handle->sizeIndex));
#else
  handle->locks.fetch_add(1, std::memory_order_acq_rel);
#endif
  return handle->block;
}

void zkBlockHandleUnlock(TzkBlockHandle handle, void* p) {
  CheckHandle(handle);
  zkAssert(p == handle->block, "block handle unlocked with a foreign address");
#if defined(ZK_ADDRESS_SANITIZER)
  std::lock_guard<std::mutex> g(HandleLock(handle));
#endif
  int32_t n = handle->locks.load(std::memory_order_acquire);
  do {
    zkAssert(n > 0, "block handle unlocked more often than locked");
  } while (!handle->locks.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
#if defined(ZK_ADDRESS_SANITIZER)
  if (n == 1) ZK_POISON(handle->block, zkBlockSizeOfIndex(handle->sizeIndex));
#endif
}

void zkBlockHandleFree(TzkBlockHandle handle) {
  if (!handle) return;
  if (!HandlePool()->Contains(handle)) InvalidPointer();
  zkAssert(handle->locks.load(std::memory_order_acquire) == 0, "block handle freed while locked");
  void* block = handle->block;
  const int index = handle->sizeIndex;
  handle->magic = 0;
  handle->~TzkBlockHandleRec();
  ZK_UNPOISON(block, zkBlockSizeOfIndex(index));
  zkPoolFree(zkGetBlockPool(index), block);
  zkPoolFree(HandlePool(), handle);
}

size_t zkBlockHandleSize(TzkBlockHandle handle) {
  CheckHandle(handle);
  return zkBlockSizeOfIndex(handle->sizeIndex);
}

// ---- TzkObject ----------------------------------------------------------------------

namespace {

// The live mark of an object at `p`: the address scrambled with a fixed
// key, never 0 for a real address. Memory that happens to hold it at the
// mark's place without an object being there would have to hold this very
// address's scramble, which nothing but a constructor writes.
constexpr uintptr_t kLiveMarkKey = 0x5A6B2D9C3E4F1A87ull;
uintptr_t LiveMarkOf(const void* p) noexcept { return ~(reinterpret_cast<uintptr_t>(p) ^ kLiveMarkKey); }

// Copies `n` bytes at `p` without faulting: false when any of them is not
// readable. The kernel does the read (process_vm_readv on this process);
// where that call is refused (a restricted system-call filter) a pipe
// carries the bytes instead, and an unreadable source fails the write.
bool ReadWithoutFaulting(const void* p, void* out, size_t n) noexcept {
  iovec local{out, n};
  iovec remote{const_cast<void*>(p), n};
  const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(n)) return true;
  if (got >= 0 || errno == EFAULT || errno == ESRCH) return false;
  static std::mutex lock;
  static int fds[2] = {-1, -1};
  std::lock_guard<std::mutex> g(lock);
  if (fds[0] < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (::write(fds[1], p, n) != static_cast<ssize_t>(n)) return false;
  return ::read(fds[0], out, n) == static_cast<ssize_t>(n);
}

}  // namespace

TzkObject::TzkObject() noexcept : liveMark_(LiveMarkOf(this)) { gLiveCounts.AddObjects(1); }
TzkObject::TzkObject(const TzkObject&) noexcept : liveMark_(LiveMarkOf(this)) { gLiveCounts.AddObjects(1); }
TzkObject::~TzkObject() {
  // A volatile store: the object's storage ends here, and a plain store to
  // it would be dropped as dead.
  *static_cast<volatile uintptr_t*>(&liveMark_) = 0;
  gLiveCounts.AddObjects(-1);
}

void* TzkObject::operator new(size_t size) {
  if (zkAllocationFailsForTesting()) OutOfMemory();
  void* p = std::malloc(size ? size : 1);
  if (!p) OutOfMemory();
  gLiveCounts.AddInstanceBlocks(1);
  return p;
}

void* TzkObject::operator new(size_t size, std::align_val_t align) {
  if (zkAllocationFailsForTesting()) OutOfMemory();
  const size_t a = static_cast<size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (!p) OutOfMemory();
  gLiveCounts.AddInstanceBlocks(1);
  return p;
}

void TzkObject::operator delete(void* p) noexcept {
  if (!p) return;
  gLiveCounts.AddInstanceBlocks(-1);
  std::free(p);
}

void TzkObject::operator delete(void* p, std::align_val_t) noexcept { TzkObject::operator delete(p); }

bool zkIsObjectPointer(const void* p, const std::type_info** cls) {
  if (!p || reinterpret_cast<uintptr_t>(p) % alignof(TzkObject) != 0) return false;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
  constexpr size_t kMarkOffset = offsetof(TzkObject, liveMark_);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  uintptr_t mark = 0;
  if (!ReadWithoutFaulting(static_cast<const char*>(p) + kMarkOffset, &mark, sizeof mark)) return false;
  if (mark != LiveMarkOf(p)) return false;
  if (cls) *cls = &typeid(*static_cast<const TzkObject*>(p));
  return true;
}

size_t zkLiveObjectCount() noexcept { return gLiveCounts.Objects(); }

// ---- TzkInterfacedObject --------------------------------------------------------------

TzkInterfacedObject::TzkInterfacedObject(bool creatorHolds) : creatorHolds_(creatorHolds) {}

TzkInterfacedObject::~TzkInterfacedObject() {
  zkAssertReport(refCount_.load(std::memory_order_acquire) == (constructed_ ? 0 : 1),
                 "interfaced object destroyed while referenced");
}

int32_t TzkInterfacedObject::AddRef() noexcept { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

int32_t TzkInterfacedObject::Release() noexcept {
  const int32_t n = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0 && !creatorHolds_.load(std::memory_order_acquire)) {
    uint32_t expected = 0;
    if (destroyGuard_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) delete this;
  }
  return n;
}

void TzkInterfacedObject::EndConstruction() noexcept {
  if (constructed_) return;
  constructed_ = true;
  refCount_.fetch_sub(1, std::memory_order_acq_rel);
}

void TzkInterfacedObject::SafeFree(TzkInterfacedObject* obj) {
  if (!obj) return;
  obj->AddRef();
  if (obj->creatorHolds_.load(std::memory_order_acquire)) {
    try {
      obj->OnRelease();
    } catch (...) {
      obj->Release();  // the hold is kept: the object stays alive
      throw;
    }
    obj->creatorHolds_.store(false, std::memory_order_release);
  }
  obj->Release();
}

void TzkInterfacedObject::CheckCanDestroy() const {
  if (refCount_.load(std::memory_order_acquire) != (constructed_ ? 0 : 1)) InvalidPointer();
}

// ---- TzkPersistent ----------------------------------------------------------------

void TzkPersistent::Assign(const TzkPersistent* source) {
  if (source) {
    source->AssignTo(*this);
    return;
  }
  throw EConvertError(zkFormat("Cannot assign a %s to a %s", "nil", ClassNameOf(typeid(*this))));
}

void TzkPersistent::AssignTo(TzkPersistent& dest) const {
  throw EConvertError(zkFormat("Cannot assign a %s to a %s", ClassNameOf(typeid(*this)), ClassNameOf(typeid(dest))));
}
