// Base objects and the allocator interface.
//
// Allocator. Engine code takes raw memory only through the functions below.
// Every block handed out is remembered until it is freed, so freeing a
// pointer the allocator did not hand out (or freeing twice) is detected and
// raises EInvalidPointer instead of corrupting the heap; running out of
// memory raises EOutOfMemory (which the exception conversion turns into
// 9473). All functions may be called from any thread.
//
//   blocks        zkGetMem / zkAllocMem / zkReallocMem / zkFreeMem
//   item pools    zkGetPool(item size) -> one pool per size for the process;
//                 zkPoolAlloc / zkPoolFree
//   block pools   zkGetBlockPool(block-size index 0..4) -> pool of 4096 <<
//                 index byte blocks, aligned to 4096; zkBlockPoolAlloc /
//                 zkBlockPoolFreeAndNil
//   block handles zkBlockHandleAlloc(block-size index) -> a block that is
//                 addressable only between zkBlockHandleLock and
//                 zkBlockHandleUnlock (the block cache's pages)
//
// The free-and-nil forms exchange the variable with nullptr atomically
// before releasing, so two threads racing to free one variable free it
// once, and the variable is nil before a destructor runs.
//
// Objects. `TzkObject` is the root of the engine's classes. Its instances
// take their memory from the allocator (failure injection and the live
// block count see them) but are not entered in the block registry: the C++
// delete expression hands back exactly what operator new gave. Every live
// instance (heap, stack or member) carries a live mark, its own address
// scrambled with a fixed key, set by the constructors and cleared by the
// destructor; zkIsObjectPointer reads the mark through the kernel (a read
// of unmapped memory fails instead of faulting), so a pointer can be tested
// for "is a live engine object" without a registry touched by every object
// made and destroyed.
//
// `TzkInterfacedObject` is reference counted (atomically) and implements
// engine interfaces. Interfaces derive *virtually* from `IInterface`, so
// that the counting of TzkInterfacedObject serves all of them:
//
//   class IzkFieldsSource : public virtual IInterface { ... };
//   class TzkRecordSource : public TzkInterfacedObject, public IzkFieldsSource { ... };
//
// Life of an interfaced object:
//   - the count is 1 while the constructors run, so references taken and
//     dropped inside a constructor cannot destroy the half-built object;
//   - zkMakeRef<T>(args) hands that construction reference to the returned
//     TzkRef; the last Release destroys the object (exactly once, even when
//     threads race: the destroy guard is claimed by compare-and-exchange);
//   - an object created with creator hold (constructor argument true)
//     survives a count of 0; its creator gets it from zkNewHeld<T>(args)
//     (count 0 after construction) and ends its life with SafeFree, which
//     destroys it at once when no references remain and otherwise leaves it
//     to the last Release;
//   - destroying an object that still has references is EInvalidPointer
//     (zkFreeAndNil checks before destroying and leaves the object alive).
//
// `TzkPersistent` is the base of streamable objects (dictionary items,
// registerable engines and descriptors): it implements interfaces without
// counting (AddRef and Release return -1); its owner frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zkllSysUtils.h"

// ---- Blocks ---------------------------------------------------------------

// A block of `size` bytes (aligned for any scalar type); nullptr for size 0
// (the allocator is not called). EOutOfMemory when there is no memory.
void* zkGetMem(size_t size);
// As zkGetMem, the block filled with zeroes.
void* zkAllocMem(size_t size);
// Resizes the block in `var`: nullptr and size > 0 allocates; size 0 frees
// the block and sets `var` to nullptr; otherwise the block is resized with
// its contents kept (up to the smaller size). On failure `var` keeps the
// old block (EOutOfMemory) or is left untouched (EInvalidPointer for an
// unknown block).
void zkReallocMem(void*& var, size_t newSize);
// Frees a block of this allocator; nullptr is ignored; any other pointer is
// EInvalidPointer.
void zkFreeMem(void* p);

template <class T>
inline void zkGetMemVar(T*& var, size_t size) {
  var = static_cast<T*>(zkGetMem(size));
}
template <class T>
inline void zkReallocMem(T*& var, size_t newSize) {
  void* p = var;
  zkReallocMem(p, newSize);
  var = static_cast<T*>(p);
}
template <class T>
inline void zkFreeMemAndNil(T*& var) {
  zkFreeMem(const_cast<std::remove_cv_t<T>*>(std::atomic_ref<T*>(var).exchange(nullptr)));
}

// Blocks currently handed out by zkGetMem and friends (statistics, leak
// checks in tests).
size_t zkLiveMemBlockCount() noexcept;

// Allocation-failure injection, for tests: from the call on, the calling
// thread counts its allocations (zkGetMem, zkAllocMem, zkReallocMem, pool
// items and so block pools and block handles, and whatever else asks
// zkAllocationFailsForTesting, as a test's replacement of operator new
// does) and the `n`th of them fails with EOutOfMemory (bad_alloc from
// operator new); the others succeed. n = 0 only counts. Other threads are
// not affected. zkStopAllocationFailuresForTesting ends it.
void zkFailAllocationForTesting(uint64_t n) noexcept;
void zkStopAllocationFailuresForTesting() noexcept;
// Allocations counted and failures injected since zkFailAllocationForTesting.
uint64_t zkAllocationCountForTesting() noexcept;
uint64_t zkAllocationFailuresForTesting() noexcept;
// Counts one allocation of the calling thread while injection is on; true
// when it is the one that must fail. Asked by every kept-block and pool
// allocation: while no thread has injection on (a count of the threads
// that armed it and did not stop), the answer is false without a call.
namespace zkll_faults {
extern std::atomic<uint32_t> gArmedThreads;
bool CountAllocation() noexcept;
}  // namespace zkll_faults
inline bool zkAllocationFailsForTesting() noexcept {
  return zkll_faults::gArmedThreads.load(std::memory_order_relaxed) != 0 && zkll_faults::CountAllocation();
}

// ---- Item pools -----------------------------------------------------------

// A pool of items of one size. Pools live as long as the process; items
// come from chunks of about 64 KiB, and a chunk whose items are all free
// is given back (one empty chunk stays for reuse).
class TzkMemoryPool;

// The pool for items of `itemSize` bytes (> 0): the same pool for the same
// size. Items are aligned for any scalar type.
TzkMemoryPool* zkGetPool(size_t itemSize);
// An item of the pool's size (contents undefined); EOutOfMemory on failure.
void* zkPoolAlloc(TzkMemoryPool* pool);
// Returns an item to its pool; nullptr is ignored; an item that is not a
// live item of this pool is EInvalidPointer.
void zkPoolFree(TzkMemoryPool* pool, void* item);
template <class T>
inline void zkPoolFreeAndNil(TzkMemoryPool* pool, T*& var) {
  zkPoolFree(pool, std::atomic_ref<T*>(var).exchange(nullptr));
}
// The item size of a pool, and the number of its items handed out.
size_t zkPoolItemSize(const TzkMemoryPool* pool) noexcept;
size_t zkPoolLiveCount(const TzkMemoryPool* pool) noexcept;
// Chunks the pool holds; a chunk whose last item is freed goes back to the
// system, except one empty chunk kept in reserve.
size_t zkPoolChunkCount(const TzkMemoryPool* pool) noexcept;

// ---- Block pools ----------------------------------------------------------

// Block sizes by block-size index: 4096, 8192, 16384, 32768, 65536 bytes.
inline constexpr int zkBlockSizeIndexCount = 5;
inline constexpr size_t zkBlockSizeOfIndex(int index) noexcept { return size_t{4096} << index; }

// The block pool of a block-size index (0..4; another index is
// EAssertionFailed). Blocks are aligned to 4096 bytes.
TzkMemoryPool* zkGetBlockPool(int blockSizeIndex);
inline void* zkBlockPoolAlloc(TzkMemoryPool* blockPool) { return zkPoolAlloc(blockPool); }
template <class T>
inline void zkBlockPoolFreeAndNil(TzkMemoryPool* blockPool, T*& var) {
  zkPoolFreeAndNil(blockPool, var);
}

// ---- Block handles --------------------------------------------------------

// A movable block: it has no address until it is locked. Locks nest; each
// lock is ended by one unlock with the address the lock returned.
struct TzkBlockHandleRec;
using TzkBlockHandle = TzkBlockHandleRec*;

// A new block of the size of `blockSizeIndex` (0..4), unlocked.
TzkBlockHandle zkBlockHandleAlloc(int blockSizeIndex);
// Makes the block addressable and returns its address.
void* zkBlockHandleLock(TzkBlockHandle handle);
// Ends one lock; `p` must be the address the lock returned
// (EAssertionFailed otherwise, or when the block is not locked).
void zkBlockHandleUnlock(TzkBlockHandle handle, void* p);
// Releases the block; nullptr is ignored; an unknown handle is
// EInvalidPointer; a handle that is still locked is EAssertionFailed (the
// address handed out would dangle).
void zkBlockHandleFree(TzkBlockHandle handle);
// The block size of a handle.
size_t zkBlockHandleSize(TzkBlockHandle handle);

// ---- Objects --------------------------------------------------------------

class TzkObject {
 public:
  TzkObject() noexcept;
  TzkObject(const TzkObject&) noexcept;
  // The mark belongs to the address: assignment keeps it.
  TzkObject& operator=(const TzkObject&) noexcept { return *this; }
  virtual ~TzkObject();

  // Instance memory comes from the engine allocator.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::align_val_t align);
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, std::align_val_t align) noexcept;
  static void operator delete(void*, void*) noexcept {}

 private:
  friend bool zkIsObjectPointer(const void* p, const std::type_info** cls);
  // The address scrambled with a fixed key while the object lives, 0 once
  // its destructor ran.
  uintptr_t liveMark_;
};

// True when `p` is the address of a live TzkObject (the address of its
// TzkObject part, which for single inheritance is the object's address);
// then `*cls` (when given) receives the object's dynamic type. Unreadable
// memory answers false without faulting: the live mark is read through the
// kernel, and the object itself only once its mark is found. The caller
// must not race with the destruction of the object it asks about.
bool zkIsObjectPointer(const void* p, const std::type_info** cls = nullptr);
// Number of live TzkObject instances.
size_t zkLiveObjectCount() noexcept;

// The reference-counting base of engine interfaces. Interfaces derive from
// it virtually; it is never deleted through.
class IInterface {
 public:
  // Returns the new count (-1 for objects that do not count).
  virtual int32_t AddRef() noexcept = 0;
  virtual int32_t Release() noexcept = 0;

 protected:
  ~IInterface() = default;
};

class TzkInterfacedObject : public TzkObject, public virtual IInterface {
 public:
  // `creatorHolds`: the object survives a count of 0 until SafeFree.
  explicit TzkInterfacedObject(bool creatorHolds = false);
  TzkInterfacedObject(const TzkInterfacedObject&) = delete;
  TzkInterfacedObject& operator=(const TzkInterfacedObject&) = delete;
  ~TzkInterfacedObject() override;

  int32_t AddRef() noexcept override;
  // Destroys the object when the count reaches 0, creator hold is clear and
  // the destroy guard is claimed.
  int32_t Release() noexcept override;

  int32_t RefCount() const noexcept { return refCount_.load(std::memory_order_acquire); }
  bool CreatorHolds() const noexcept { return creatorHolds_.load(std::memory_order_acquire); }

  // Ends the creator's hold: nothing for nullptr; otherwise takes a
  // reference, calls OnRelease and clears the hold when it is set, then
  // releases (which destroys the object when no other reference remains).
  static void SafeFree(TzkInterfacedObject* obj);

  // EInvalidPointer when the object may not be destroyed now (references
  // remain). zkFreeAndNil calls it before destroying.
  void CheckCanDestroy() const;

  // Hands the construction reference over (count 1 -> 0 without
  // destroying); used by zkMakeRef / zkNewHeld. Once only.
  void EndConstruction() noexcept;

 protected:
  // Called by SafeFree when it drops the creator's hold; empty here.
  virtual void OnRelease() {}

 private:
  std::atomic<int32_t> refCount_{1};
  std::atomic<bool> creatorHolds_;
  std::atomic<uint32_t> destroyGuard_{0};
  bool constructed_ = false;  // construction reference handed over
};

// Casts between interfaces and objects (the interface query): nullptr when
// the object does not implement `I`.
template <class I, class T>
inline I* zkQueryInterface(T* obj) noexcept {
  return dynamic_cast<I*>(obj);
}

// A counted reference to an interfaced object or an interface.
template <class T>
class TzkRef {
 public:
  TzkRef() noexcept = default;
  TzkRef(std::nullptr_t) noexcept {}
  // Takes a new reference.
  explicit TzkRef(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  TzkRef(const TzkRef& o) noexcept : TzkRef(o.p_) {}
  TzkRef(TzkRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  TzkRef(const TzkRef<U>& o) noexcept : TzkRef(static_cast<T*>(o.Get())) {}
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  TzkRef(TzkRef<U>&& o) noexcept : p_(o.Detach()) {}
  ~TzkRef() { Reset(); }

  TzkRef& operator=(const TzkRef& o) noexcept {
    TzkRef(o).Swap(*this);
    return *this;
  }
  TzkRef& operator=(TzkRef&& o) noexcept {
    TzkRef(std::move(o)).Swap(*this);
    return *this;
  }
  TzkRef& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Takes over a reference the caller already counted.
  static TzkRef Adopt(T* p) noexcept {
    TzkRef r;
    r.p_ = p;
    return r;
  }
  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void Swap(TzkRef& o) noexcept { std::swap(p_, o.p_); }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const TzkRef& a, const TzkRef& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const TzkRef& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Constructs an interfaced object and returns the reference that owns it.
template <class T, class... A>
TzkRef<T> zkMakeRef(A&&... args) {
  T* obj = new T(std::forward<A>(args)...);
  obj->EndConstruction();
  // The count is 0 now; this AddRef is the returned reference.
  return TzkRef<T>(obj);
}

// Constructs an interfaced object with creator hold (its constructor must
// set it) and returns it with count 0; end it with SafeFree.
template <class T, class... A>
T* zkNewHeld(A&&... args) {
  std::unique_ptr<T> obj(new T(std::forward<A>(args)...));
  zkAssert(obj->CreatorHolds(), "zkNewHeld needs an object created with creator hold");
  obj->EndConstruction();
  return obj.release();
}

class TzkPersistent : public TzkObject, public virtual IInterface {
 public:
  TzkPersistent() = default;
  TzkPersistent(const TzkPersistent&) = default;
  TzkPersistent& operator=(const TzkPersistent&) = default;
  ~TzkPersistent() override = default;

  // No counting: interface references never free a persistent object.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // Copies `source` into this object. The base asks the source to assign
  // itself (AssignTo); when neither side knows the other this raises
  // EConvertError "Cannot assign a <source class> to a <target class>"
  // ("nil" for a missing source).
  virtual void Assign(const TzkPersistent* source);

 protected:
  virtual void AssignTo(TzkPersistent& dest) const;
};

// ---- Free-and-nil ---------------------------------------------------------

// Destroys the object in `var` after exchanging the variable with nullptr
// atomically; nullptr is ignored. An interfaced object that still has
// references is not destroyed: EInvalidPointer (the variable is nil).
template <class T>
void zkFreeAndNil(T*& var) {
  T* old = std::atomic_ref<T*>(var).exchange(nullptr);
  if (!old) return;
  if constexpr (std::is_base_of_v<TzkInterfacedObject, T>) old->CheckCanDestroy();
  delete old;
}
// The same for an owning pointer (the pointer is empty before the
// destructor runs; not for variables shared between threads).
template <class T, class D>
void zkFreeAndNil(std::unique_ptr<T, D>& var) {
  std::unique_ptr<T, D> old(std::move(var));
  if constexpr (std::is_base_of_v<TzkInterfacedObject, T>) {
    if (old) {
      try {
        old->CheckCanDestroy();
      } catch (...) {
        (void)old.release();  // still referenced: the last Release ends it
        throw;
      }
    }
  }
}
