// The allocator interface (blocks, item pools, block pools, block handles),
// the registry of live objects, reference counting with creator hold, and
// the persistent base.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "zkllException.h"
#include "zkllTypes.h"
#include "zkllMemoryManager.h"

namespace {

bool IsAligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

// Collects reports of checks that cannot raise (destructors).
std::vector<std::string>* gReports = nullptr;
void CollectReport(const std::string& m) {
  if (gReports) gReports->push_back(m);
}
class ReportCatcher {
 public:
  ReportCatcher() : previous_(zkSetAssertReportHandler(&CollectReport)) { gReports = &reports; }
  ~ReportCatcher() {
    gReports = nullptr;
    zkSetAssertReportHandler(previous_);
  }
  std::vector<std::string> reports;

 private:
  TzkAssertReportHandler previous_;
};

}  // namespace

// ---- Blocks -----------------------------------------------------------------

TEST(Allocator, BlocksAllocateResizeAndFree) {
  const size_t base = zkLiveMemBlockCount();
  EXPECT_EQ(nullptr, zkGetMem(0));
  EXPECT_EQ(nullptr, zkAllocMem(0));
  EXPECT_EQ(base, zkLiveMemBlockCount());

  auto* zero = static_cast<unsigned char*>(zkAllocMem(1000));
  EXPECT_TRUE(IsAligned(zero, alignof(std::max_align_t)));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, zero[i]);
  EXPECT_EQ(base + 1, zkLiveMemBlockCount());

  // Nil variable: allocates.
  char* p = nullptr;
  zkReallocMem(p, 16);
  ASSERT_NE(nullptr, p);
  std::memcpy(p, "0123456789abcdef", 16);
  // Growing and shrinking keep the contents.
  zkReallocMem(p, 1 << 20);
  EXPECT_EQ(0, std::memcmp(p, "0123456789abcdef", 16));
  zkReallocMem(p, 4);
  EXPECT_EQ(0, std::memcmp(p, "0123", 4));
  // The resized block is still known: freeing it works exactly once.
  EXPECT_EQ(base + 2, zkLiveMemBlockCount());
  // Size 0: frees and nils.
  zkReallocMem(p, 0);
  EXPECT_EQ(nullptr, p);

  zkFreeMemAndNil(zero);
  EXPECT_EQ(nullptr, zero);
  zkFreeMemAndNil(zero);  // nil is ignored
  zkFreeMem(nullptr);
  EXPECT_EQ(base, zkLiveMemBlockCount());
}

TEST(Allocator, UnknownBlocksAreInvalidPointers) {
  int local = 0;
  void* foreign = std::malloc(32);
  char* block = static_cast<char*>(zkGetMem(64));
  EXPECT_THROW(zkFreeMem(&local), EInvalidPointer);
  EXPECT_THROW(zkFreeMem(foreign), EInvalidPointer);
  EXPECT_THROW(zkFreeMem(block + 8), EInvalidPointer);

  void* var = foreign;
  EXPECT_THROW(zkReallocMem(var, 128), EInvalidPointer);
  EXPECT_EQ(foreign, var);

  zkFreeMem(block);
  EXPECT_THROW(zkFreeMem(block), EInvalidPointer);  // freed twice
  std::free(foreign);
}

TEST(Allocator, ManyBlocksFreedInAnyOrder) {
  // Exercises the block registry's growth and deletion: every live block
  // stays known while others come and go, every freed one is forgotten.
  const size_t base = zkLiveMemBlockCount();
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) blocks.push_back(zkGetMem(static_cast<size_t>(1 + i % 200)));
  std::mt19937 rng(7);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (size_t i = 0; i < blocks.size(); i += 2) zkFreeMem(blocks[i]);
  for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_THROW(zkFreeMem(blocks[i]), EInvalidPointer);
  EXPECT_EQ(base + 10000, zkLiveMemBlockCount());
  for (size_t i = 1; i < blocks.size(); i += 2) ASSERT_NO_THROW(zkFreeMem(blocks[i])) << i;
  EXPECT_EQ(base, zkLiveMemBlockCount());
}

TEST(Allocator, ExhaustionIsOutOfMemory) {
#if defined(ZK_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#else
  const size_t base = zkLiveMemBlockCount();
  const size_t huge = SIZE_MAX / 2;
  EXPECT_THROW(zkGetMem(huge), EOutOfMemory);
  void* p = zkGetMem(10);
  void* var = p;
  EXPECT_THROW(zkReallocMem(var, huge), EOutOfMemory);
  EXPECT_EQ(p, var);  // the old block stays in the variable and stays known
  zkFreeMem(var);
  EXPECT_EQ(base, zkLiveMemBlockCount());
  try {
    zkGetMem(huge);
  } catch (const std::exception& e) {
    EXPECT_EQ(zkErrNoMemory, zkConvertException(e));
  }
#endif
}

// ---- Pools ------------------------------------------------------------------

TEST(Allocator, ItemPoolsBySize) {
  TzkMemoryPool* pool = zkGetPool(24);
  EXPECT_EQ(pool, zkGetPool(24));
  EXPECT_NE(pool, zkGetPool(25));
  EXPECT_EQ(24u, zkPoolItemSize(pool));
  EXPECT_THROW(zkGetPool(0), EAssertionFailed);

  const size_t base = zkPoolLiveCount(pool);
  std::set<void*> items;
  for (int i = 0; i < 5000; ++i) {  // several chunks
    void* item = zkPoolAlloc(pool);
    EXPECT_TRUE(IsAligned(item, alignof(std::max_align_t)));
    std::memset(item, 0xAB, 24);
    EXPECT_TRUE(items.insert(item).second) << "item handed out twice";
  }
  EXPECT_EQ(base + 5000, zkPoolLiveCount(pool));

  void* first = *items.begin();
  int local = 0;
  EXPECT_THROW(zkPoolFree(pool, &local), EInvalidPointer);
  EXPECT_THROW(zkPoolFree(pool, static_cast<char*>(first) + 8), EInvalidPointer);
  EXPECT_THROW(zkPoolFree(zkGetPool(25), first), EInvalidPointer);
  zkPoolFree(pool, nullptr);

  for (void* item : items) {
    void* var = item;
    zkPoolFreeAndNil(pool, var);
    EXPECT_EQ(nullptr, var);
  }
  EXPECT_THROW(zkPoolFree(pool, first), EInvalidPointer);  // freed twice
  EXPECT_EQ(base, zkPoolLiveCount(pool));
  // Freed items are reused.
  void* again = zkPoolAlloc(pool);
  EXPECT_EQ(1u, items.count(again));
  zkPoolFree(pool, again);
}

TEST(Allocator, EmptyPoolChunksGoBack) {
  // A size no other test uses: the pool starts without chunks.
  TzkMemoryPool* pool = zkGetPool(1999);
  const size_t before = zkPoolChunkCount(pool);
  std::vector<void*> items;
  for (int i = 0; i < 1000; ++i) items.push_back(zkPoolAlloc(pool));  // about 30 chunks
  const size_t peak = zkPoolChunkCount(pool);
  EXPECT_GT(peak, before + 10);
  // Freeing every other item empties no chunk.
  for (size_t i = 0; i < items.size(); i += 2) zkPoolFree(pool, items[i]);
  EXPECT_EQ(peak, zkPoolChunkCount(pool));
  for (size_t i = 1; i < items.size(); i += 2) zkPoolFree(pool, items[i]);
  // All empty: one chunk stays in reserve, the rest went back.
  EXPECT_LE(zkPoolChunkCount(pool), before + 1);
  // New items come from the reserve first, then from new chunks.
  std::vector<void*> again;
  for (int i = 0; i < 1000; ++i) {
    again.push_back(zkPoolAlloc(pool));
    std::memset(again.back(), 0x5A, 1999);
  }
  EXPECT_EQ(peak, zkPoolChunkCount(pool));
  for (void* item : again) zkPoolFree(pool, item);
  EXPECT_LE(zkPoolChunkCount(pool), before + 1);
}

// Items of whole pages give their pages back once more than 8 MiB of free
// items holds pages, the oldest freed first; live items keep theirs, and a
// given-back item serves again. Residency is read with mincore.
TEST(Allocator, FreePageItemsGiveTheirPagesBack) {
  constexpr size_t kItem = 3 * 4096;  // a size no other test uses: 85 items per chunk
  TzkMemoryPool* pool = zkGetPool(kItem);
  const auto resident = [](void* item) {
    unsigned char pages[3] = {};
    EXPECT_EQ(0, ::mincore(item, kItem, pages));
    return (pages[0] & 1) + (pages[1] & 1) + (pages[2] & 1);
  };
  std::vector<void*> items;
  for (int i = 0; i < 2400; ++i) {
    items.push_back(zkPoolAlloc(pool));
    std::memset(items.back(), 0x5A, kItem);
  }
  const size_t chunks = zkPoolChunkCount(pool);
  // Every eighth item stays live: no chunk empties.
  std::vector<void*> freed;
  for (size_t i = 0; i < items.size(); ++i)
    if (i % 8 != 0) {
      zkPoolFree(pool, items[i]);
      freed.push_back(items[i]);
    }
  EXPECT_EQ(chunks, zkPoolChunkCount(pool));
  int stillResident = 0;
  for (void* item : freed) stillResident += resident(item) == 3 ? 1 : 0;
  EXPECT_LE(stillResident, 682);  // at most 8 MiB of free items holds pages
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(0, resident(freed[i])) << i;  // the oldest freed went back
  for (size_t i = 0; i < items.size(); i += 8) {
    EXPECT_EQ(3, resident(items[i]));
    EXPECT_EQ(0x5A, static_cast<unsigned char*>(items[i])[kItem - 1]);
  }
  // Given-back items serve again.
  std::vector<void*> again;
  for (size_t i = 0; i < freed.size(); ++i) {
    again.push_back(zkPoolAlloc(pool));
    std::memset(again.back(), 0x3C, kItem);
  }
  EXPECT_EQ(chunks, zkPoolChunkCount(pool));
  for (void* item : again) EXPECT_EQ(0x3C, static_cast<unsigned char*>(item)[kItem / 2]);
  for (void* item : again) zkPoolFree(pool, item);
  for (size_t i = 0; i < items.size(); i += 8) zkPoolFree(pool, items[i]);
  EXPECT_LE(zkPoolChunkCount(pool), 1u);
}

// Items of whole pages freed a moment ago still hold their pages: they are
// handed out again before any other item, the newest freed first, whichever
// chunk they lie in (a chunk with never-used items or given-back ones may
// be first in line); only then come other items. Items of a new chunk hold
// their pages before their first write.
TEST(Allocator, PageItemsFreedLastServeFirst) {
  constexpr size_t kItem = 5 * 4096;  // a size no other test uses: 51 items per chunk
  TzkMemoryPool* pool = zkGetPool(kItem);
  const auto resident = [](void* item) {
    unsigned char pages[5] = {};
    EXPECT_EQ(0, ::mincore(item, kItem, pages));
    int n = 0;
    for (unsigned char page : pages) n += page & 1;
    return n;
  };
  std::vector<void*> items;
  for (int i = 0; i < 120; ++i) {  // three chunks, the last one with never-used items
    items.push_back(zkPoolAlloc(pool));
    EXPECT_EQ(5, resident(items.back())) << i;
    std::memset(items.back(), 0x5A, kItem);
  }
  // Orders of frees over the three chunks; the allocations after them give
  // the freed items back in reverse order.
  const std::vector<std::vector<size_t>> orders = {
      {5, 60, 110}, {110, 60, 5}, {60, 5, 61, 4, 119}, {0}, {50, 51, 101, 102, 7}};
  for (const std::vector<size_t>& order : orders) {
    for (size_t i : order) zkPoolFree(pool, items[i]);
    for (size_t k = order.size(); k-- > 0;) {
      void* item = zkPoolAlloc(pool);
      EXPECT_EQ(items[order[k]], item) << "free order starting " << order.front() << ", item " << k;
      EXPECT_EQ(5, resident(item));
    }
  }
  // Past the bound of free items holding pages the oldest freed go back;
  // the allocations take the newest freed, holding their pages, first. The
  // frees run from the newest chunk to the oldest.
  std::vector<void*> freed;
  for (int i = 0; i < 600; ++i) items.push_back(zkPoolAlloc(pool));
  for (void* item : items) std::memset(item, 0x3C, kItem);
  for (size_t i = items.size(); i-- > 0;) {
    if (i % 8 != 0) {
      zkPoolFree(pool, items[i]);
      freed.push_back(items[i]);
    }
  }
  EXPECT_EQ(0, resident(freed.front()));  // the oldest freed went back
  std::vector<void*> again;
  for (size_t k = 0; k < 150; ++k) {
    again.push_back(zkPoolAlloc(pool));
    EXPECT_EQ(freed[freed.size() - 1 - k], again.back()) << k;
    EXPECT_EQ(5, resident(again.back())) << k;
  }
  for (void* item : again) zkPoolFree(pool, item);
  for (size_t i = 0; i < items.size(); i += 8) zkPoolFree(pool, items[i]);
  EXPECT_EQ(0u, zkPoolLiveCount(pool));
}

TEST(Allocator, BlockPoolsBySizeIndex) {
  for (int i = 0; i < zkBlockSizeIndexCount; ++i) {
    TzkMemoryPool* pool = zkGetBlockPool(i);
    EXPECT_EQ(size_t{4096} << i, zkPoolItemSize(pool));
    EXPECT_EQ(pool, zkGetBlockPool(i));
    void* block = zkBlockPoolAlloc(pool);
    EXPECT_TRUE(IsAligned(block, 4096));
    std::memset(block, 1, zkPoolItemSize(pool));
    zkBlockPoolFreeAndNil(pool, block);
    EXPECT_EQ(nullptr, block);
  }
  EXPECT_THROW(zkGetBlockPool(-1), EAssertionFailed);
  EXPECT_THROW(zkGetBlockPool(5), EAssertionFailed);
}

TEST(Allocator, BlockHandlesAreAddressableOnlyWhileLocked) {
  TzkBlockHandle h = zkBlockHandleAlloc(1);
  EXPECT_EQ(8192u, zkBlockHandleSize(h));
  auto* p = static_cast<unsigned char*>(zkBlockHandleLock(h));
  EXPECT_TRUE(IsAligned(p, 4096));
  std::memset(p, 0x5A, 8192);
  EXPECT_EQ(p, zkBlockHandleLock(h));  // locks nest
  zkBlockHandleUnlock(h, p);
  zkBlockHandleUnlock(h, p);
  auto* q = static_cast<unsigned char*>(zkBlockHandleLock(h));
  EXPECT_EQ(0x5A, q[0]);
  EXPECT_EQ(0x5A, q[8191]);

  EXPECT_THROW(zkBlockHandleUnlock(h, q + 1), EAssertionFailed);
  EXPECT_THROW(zkBlockHandleFree(h), EAssertionFailed);  // still locked
  zkBlockHandleUnlock(h, q);
  EXPECT_THROW(zkBlockHandleUnlock(h, q), EAssertionFailed);  // not locked
  zkBlockHandleFree(h);

  int local = 0;
  EXPECT_THROW(zkBlockHandleFree(reinterpret_cast<TzkBlockHandle>(&local)), EInvalidPointer);
  EXPECT_THROW(zkBlockHandleFree(h), EInvalidPointer);  // freed twice
  zkBlockHandleFree(nullptr);
  EXPECT_THROW(zkBlockHandleAlloc(5), EAssertionFailed);
}

// ---- Objects ------------------------------------------------------------------

namespace {
class TzkMMTestObject : public TzkObject {
 public:
  int value = 7;
};
class TzkMMTestHolder : public TzkObject {
 public:
  TzkMMTestObject member;
};
}  // namespace

TEST(Objects, LiveObjectRegistry) {
  const std::type_info* cls = nullptr;
  const size_t blocks = zkLiveMemBlockCount();
  auto heap = std::make_unique<TzkMMTestObject>();
  EXPECT_EQ(blocks + 1, zkLiveMemBlockCount());  // instance memory from the allocator
  EXPECT_TRUE(zkIsObjectPointer(heap.get(), &cls));
  EXPECT_EQ(typeid(TzkMMTestObject), *cls);

  TzkMMTestHolder holder;
  EXPECT_TRUE(zkIsObjectPointer(&holder, &cls));
  EXPECT_EQ(typeid(TzkMMTestHolder), *cls);
  EXPECT_TRUE(zkIsObjectPointer(&holder.member, &cls));
  EXPECT_EQ(typeid(TzkMMTestObject), *cls);

  const TzkMMTestObject copy(*heap);
  EXPECT_TRUE(zkIsObjectPointer(&copy));

  const void* gone = heap.get();
  heap.reset();
  EXPECT_FALSE(zkIsObjectPointer(gone));
  EXPECT_EQ(blocks, zkLiveMemBlockCount());

  int local = 0;
  void* block = zkGetMem(64);
  EXPECT_FALSE(zkIsObjectPointer(&local));
  EXPECT_FALSE(zkIsObjectPointer(block));
  EXPECT_FALSE(zkIsObjectPointer(nullptr));
  zkFreeMem(block);

  // An object's bytes copied elsewhere are not an object there; a pointer
  // into an object is not one either.
  alignas(TzkMMTestObject) unsigned char image[sizeof(TzkMMTestObject)];
  std::memcpy(image, static_cast<const void*>(&copy), sizeof image);
  EXPECT_FALSE(zkIsObjectPointer(image));
  EXPECT_FALSE(zkIsObjectPointer(reinterpret_cast<const char*>(&holder) + 8));
  EXPECT_FALSE(zkIsObjectPointer(reinterpret_cast<const char*>(&holder) + 1));

  // Memory that is not mapped (a page given back) answers false without
  // faulting.
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, page);
  ASSERT_EQ(0, ::munmap(page, 4096));
  EXPECT_FALSE(zkIsObjectPointer(page));
  EXPECT_FALSE(zkIsObjectPointer(reinterpret_cast<const void*>(uintptr_t{16})));
}

TEST(Objects, CountsFollowObjectsAcrossThreads) {
  // Made on one thread, destroyed on others: the live counts of objects
  // and instance blocks come back exactly.
  const size_t objects = zkLiveObjectCount();
  const size_t blocks = zkLiveMemBlockCount();
  std::vector<std::unique_ptr<TzkMMTestObject>> made;
  for (int i = 0; i < 4000; ++i) made.push_back(std::make_unique<TzkMMTestObject>());
  EXPECT_EQ(objects + 4000, zkLiveObjectCount());
  EXPECT_EQ(blocks + 4000, zkLiveMemBlockCount());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&made, t] {
      for (size_t i = static_cast<size_t>(t); i < made.size(); i += 4) {
        EXPECT_TRUE(zkIsObjectPointer(made[i].get()));
        made[i].reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(objects, zkLiveObjectCount());
  EXPECT_EQ(blocks, zkLiveMemBlockCount());
}

TEST(Objects, FreeAndNilClearsTheVariableBeforeDestroying) {
  static bool seen;
  struct TWatch : TzkObject {
    TWatch** var = nullptr;
    ~TWatch() override { seen = var && *var == nullptr; }
  };
  TWatch* nil = nullptr;
  zkFreeAndNil(nil);  // nothing

  seen = false;
  TWatch* obj = new TWatch;
  obj->var = &obj;
  zkFreeAndNil(obj);
  EXPECT_EQ(nullptr, obj);
  EXPECT_TRUE(seen);

  auto owned = std::make_unique<TzkMMTestObject>();
  const void* addr = owned.get();
  zkFreeAndNil(owned);
  EXPECT_EQ(nullptr, owned);
  EXPECT_FALSE(zkIsObjectPointer(addr));
}

// ---- Reference counting --------------------------------------------------------

namespace {
class IzkMMTestValue : public virtual IInterface {
 public:
  virtual int Value() const = 0;

 protected:
  ~IzkMMTestValue() = default;
};
class IzkMMTestOther : public virtual IInterface {
 protected:
  ~IzkMMTestOther() = default;
};

void TouchThroughInterface(IzkMMTestValue* v) {
  TzkRef<IzkMMTestValue> r(v);  // a reference taken and dropped
  (void)r->Value();
}

class TzkMMTestCounted : public TzkInterfacedObject, public IzkMMTestValue {
 public:
  TzkMMTestCounted(std::atomic<int>* destroyed, bool holds = false, bool touchInCtor = false)
      : TzkInterfacedObject(holds), destroyed_(destroyed) {
    if (touchInCtor) {
      TouchThroughInterface(this);
      TzkRef<TzkMMTestCounted> self(this);
      self.Reset();
    }
  }
  ~TzkMMTestCounted() override { destroyed_->fetch_add(1); }
  int Value() const override { return 42; }
  int onReleaseCalls = 0;

 protected:
  void OnRelease() override { ++onReleaseCalls; }

 private:
  std::atomic<int>* destroyed_;
};
}  // namespace

TEST(RefCounting, LastReleaseDestroysOnce) {
  std::atomic<int> destroyed{0};
  {
    TzkRef<TzkMMTestCounted> a = zkMakeRef<TzkMMTestCounted>(&destroyed);
    EXPECT_EQ(1, a->RefCount());
    TzkRef<IzkMMTestValue> b(a);  // converts to the interface
    EXPECT_EQ(2, a->RefCount());
    EXPECT_EQ(42, b->Value());
    EXPECT_EQ(a.Get(), zkQueryInterface<TzkMMTestCounted>(b.Get()));
    EXPECT_EQ(nullptr, zkQueryInterface<IzkMMTestOther>(a.Get()));
    a.Reset();
    EXPECT_EQ(0, destroyed);
  }
  EXPECT_EQ(1, destroyed);
}

TEST(RefCounting, ReferenceTakenInConstructorDoesNotDestroy) {
  std::atomic<int> destroyed{0};
  TzkRef<TzkMMTestCounted> r = zkMakeRef<TzkMMTestCounted>(&destroyed, false, true);
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(1, r->RefCount());
  EXPECT_EQ(42, r->Value());
  r.Reset();
  EXPECT_EQ(1, destroyed);
}

TEST(RefCounting, CreatorHoldSurvivesZeroUntilSafeFree) {
  std::atomic<int> destroyed{0};
  TzkMMTestCounted* obj = zkNewHeld<TzkMMTestCounted>(&destroyed, true, true);
  EXPECT_EQ(0, obj->RefCount());
  {
    TzkRef<IzkMMTestValue> r(obj);
  }  // count back to 0: the hold keeps it
  EXPECT_EQ(0, destroyed);
  EXPECT_TRUE(obj->CreatorHolds());
  TzkInterfacedObject::SafeFree(obj);
  EXPECT_EQ(1, destroyed);
  TzkInterfacedObject::SafeFree(nullptr);

  // Without creator hold zkNewHeld refuses (and frees what it built).
  EXPECT_THROW(zkNewHeld<TzkMMTestCounted>(&destroyed, false), EAssertionFailed);
  EXPECT_EQ(2, destroyed);
}

TEST(RefCounting, SafeFreeLeavesAReferencedObjectToTheLastRelease) {
  std::atomic<int> destroyed{0};
  TzkMMTestCounted* obj = zkNewHeld<TzkMMTestCounted>(&destroyed, true);
  TzkRef<IzkMMTestValue> outstanding(obj);
  TzkInterfacedObject::SafeFree(obj);
  EXPECT_EQ(1, obj->onReleaseCalls);
  EXPECT_FALSE(obj->CreatorHolds());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(42, outstanding->Value());
  outstanding.Reset();
  EXPECT_EQ(1, destroyed);
}

TEST(RefCounting, FreeAndNilRefusesAReferencedObject) {
  std::atomic<int> destroyed{0};
  TzkMMTestCounted* obj = zkNewHeld<TzkMMTestCounted>(&destroyed, true);
  TzkRef<TzkMMTestCounted> r(obj);
  TzkMMTestCounted* var = obj;
  EXPECT_THROW(zkFreeAndNil(var), EInvalidPointer);
  EXPECT_EQ(nullptr, var);
  EXPECT_EQ(0, destroyed);
  TzkInterfacedObject::SafeFree(obj);
  EXPECT_EQ(0, destroyed);
  r.Reset();
  EXPECT_EQ(1, destroyed);

  // A plainly owned interfaced object (never handed to a reference) can be
  // freed; a stray reference makes its destruction a reported error.
  auto owned = std::make_unique<TzkMMTestCounted>(&destroyed);
  { TzkRef<IzkMMTestValue> tmp(owned.get()); }
  zkFreeAndNil(owned);
  EXPECT_EQ(2, destroyed);

  ReportCatcher catcher;
  {
    TzkMMTestCounted onStack(&destroyed);
    onStack.AddRef();
  }
  EXPECT_EQ(1u, catcher.reports.size());
}

TEST(RefCounting, EightThreadsDestroyExactlyOnce) {
  constexpr int kObjects = 2000;
  constexpr int kThreads = 8;
  std::atomic<int> destroyed{0};
  std::vector<TzkRef<TzkMMTestCounted>> objs;
  for (int i = 0; i < kObjects; ++i) objs.push_back(zkMakeRef<TzkMMTestCounted>(&destroyed));
  // Every thread holds a reference to every object, churns, then drops it;
  // whichever thread drops the last reference destroys the object.
  std::vector<std::vector<TzkRef<TzkMMTestCounted>>> perThread(kThreads, objs);
  objs.clear();
  EXPECT_EQ(0, destroyed);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (auto& r : perThread[static_cast<size_t>(t)]) {
        TzkRef<IzkMMTestValue> extra(r);
        (void)extra->Value();
        r.Reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kObjects, destroyed);
}

TEST(RefCounting, SharedObjectAcrossThreadsWithCreatorHold) {
  std::atomic<int> destroyed{0};
  TzkMMTestCounted* obj = zkNewHeld<TzkMMTestCounted>(&destroyed, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([obj] {
      for (int i = 0; i < 20000; ++i) TzkRef<IzkMMTestValue> r(obj);  // repeatedly 0 -> 1 -> 0
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0, obj->RefCount());
  TzkInterfacedObject::SafeFree(obj);
  EXPECT_EQ(1, destroyed);
}

// ---- Persistent ---------------------------------------------------------------

class TzkMMTestPersistentA : public TzkPersistent {
 public:
  int value = 0;
  void Assign(const TzkPersistent* source) override {
    if (auto* a = dynamic_cast<const TzkMMTestPersistentA*>(source)) {
      value = a->value;
      return;
    }
    TzkPersistent::Assign(source);
  }
};
class TzkMMTestPersistentB : public TzkPersistent {};

TEST(Persistent, NoCountingAndAssignErrors) {
  TzkMMTestPersistentA a, a2;
  EXPECT_EQ(-1, a.AddRef());
  EXPECT_EQ(-1, a.Release());
  { TzkRef<IInterface> r(&a); }  // references never free it
  a.value = 5;
  a2.Assign(&a);
  EXPECT_EQ(5, a2.value);

  TzkMMTestPersistentB b;
  try {
    b.Assign(&a);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Cannot assign a TzkMMTestPersistentA to a TzkMMTestPersistentB", e.what());
  }
  try {
    a.Assign(nullptr);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Cannot assign a nil to a TzkMMTestPersistentA", e.what());
  }
}
