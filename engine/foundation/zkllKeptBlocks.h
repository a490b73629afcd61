#pragma once

// A per-thread store of freed blocks of a few size classes, for classes whose
// objects are made and freed with every statement.
//
// The C heap serves a request of 1 KB or more from its large bins, and each
// such request first merges all the small free chunks it holds; and a burst
// of small blocks of one size, more than the heap's per-thread cache holds,
// takes the heap's slow paths both ways. A class that meets either case
// routes its operator new/delete through a store: a request of MinSize ..
// MaxBlock bytes is rounded up to a size class (First, First + Step, ...,
// MaxBlock) and the block kept when freed, up to PerSize blocks of each class
// and Budget bytes in all, for the next request of that class on the same
// thread. Other sizes go to the heap as they are.
//
// Heap is the policy the blocks come from and go back to:
//   static void* Allocate(size_t);   // throws on failure
//   static void Free(void*) noexcept;
//   static void FailForTesting();    // throws when the tests' failure
//                                    // injection says this allocation fails
// Each instantiation has its own thread-local slots. A kept block is
// poisoned under AddressSanitizer. The slots are plain thread-local values
// (touching a thread-local object with a destructor runs the thread's
// initialisation check); the reaper, armed when the first block is kept,
// frees them at thread exit and closes the store.
//
// Invariants: a block handed out is at least the requested size; a block is
// kept only with the size it was handed out with (the sized delete's size
// maps to the same class).

#include <cstddef>
#include <cstdint>

#include "zkllTypes.h"

#if defined(ZK_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define ZK_KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZK_KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZK_KEPT_POISON(p, n) ((void)(p), (void)(n))
#define ZK_KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

template <typename Heap, size_t MinSize, size_t First, size_t MaxBlock, size_t Step, int PerSize,
          size_t Budget = SIZE_MAX>
class TzkKeptBlocks {
  static_assert(MinSize >= 1 && MinSize <= First && First <= MaxBlock && Step > 0 && PerSize > 0);
  static_assert((MaxBlock - First) % Step == 0);

 public:
  static constexpr size_t kClasses = (MaxBlock - First) / Step + 1;

  static constexpr bool Holds(size_t size) noexcept { return size >= MinSize && size <= MaxBlock; }

  static void* Allocate(size_t size) {
    if (!Holds(size)) return Heap::Allocate(size);
    const size_t index = ClassOf(size);
    if (!tClosed && tCount[index] > 0) {
      // As an allocation for the failure injection of tests.
      Heap::FailForTesting();
      void* p = tBlocks[index][--tCount[index]];
      tBytes -= BlockSize(index);
      ZK_KEPT_UNPOISON(p, BlockSize(index));
      return p;
    }
    return Heap::Allocate(BlockSize(index));
  }

  static void Free(void* p, size_t size) noexcept {
    if (!p) return;
    if (Holds(size) && !tClosed) {
      const size_t index = ClassOf(size);
      const size_t bytes = BlockSize(index);
      if (tCount[index] < PerSize && tBytes + bytes <= Budget) {
        if (!tArmed) {
          tReaper.Armed = true;
          tArmed = true;
        }
        ZK_KEPT_POISON(p, bytes);
        tBlocks[index][tCount[index]++] = p;
        tBytes += bytes;
        return;
      }
    }
    Heap::Free(p);
  }

 private:
  static constexpr size_t BlockSize(size_t index) noexcept { return First + index * Step; }
  static constexpr size_t ClassOf(size_t size) noexcept {
    return size <= First ? 0 : (size - First + Step - 1) / Step;
  }

  struct TReaper {
    bool Armed = false;
    ~TReaper() {
      tClosed = true;
      for (size_t i = 0; i < kClasses; ++i) {
        while (tCount[i] > 0) {
          void* p = tBlocks[i][--tCount[i]];
          ZK_KEPT_UNPOISON(p, BlockSize(i));
          Heap::Free(p);
        }
      }
      tBytes = 0;
    }
  };

  static inline thread_local void* tBlocks[kClasses][PerSize] = {};
  static inline thread_local int tCount[kClasses] = {};
  static inline thread_local size_t tBytes = 0;
  static inline thread_local bool tClosed = false;
  static inline thread_local bool tArmed = false;
  static inline thread_local TReaper tReaper;
};

// Two stores side by side for one class of objects: Small for the blocks it
// holds, Large for the rest (its Allocate and Free pass the sizes it does
// not hold to its heap). A request of 0 bytes or above Large's classes goes
// to Large's heap as it is.
template <typename Small, typename Large>
struct TzkKeptBlockStores {
  static void* Allocate(size_t size) {
    return Small::Holds(size) ? Small::Allocate(size) : Large::Allocate(size);
  }
  static void Free(void* p, size_t size) noexcept {
    if (Small::Holds(size)) {
      Small::Free(p, size);
    } else {
      Large::Free(p, size);
    }
  }
};
