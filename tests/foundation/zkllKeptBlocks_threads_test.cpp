#include "zkllKeptBlocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

namespace {

// A heap that counts what it hands out and takes back. Each test runs its
// store on a thread of its own (a fresh store, reaped at that thread's exit)
// and joins it before reading the counts.
struct TCountingHeap {
  static inline std::atomic<int> Allocations = 0;
  static inline std::atomic<int> Frees = 0;
  static inline thread_local bool FailNext = false;
  static void* Allocate(size_t size) {
    ++Allocations;
    return ::operator new(size);
  }
  static void Free(void* p) noexcept {
    ++Frees;
    ::operator delete(p);
  }
  static void FailForTesting() {
    if (FailNext) {
      FailNext = false;
      throw std::bad_alloc();
    }
  }
};

// Classes 64, 96, 128 for requests of 33 .. 128 bytes; two blocks per class,
// 300 bytes in all.
using TStore = TzkKeptBlocks<TCountingHeap, 33, 64, 128, 32, 2, 300>;

void ResetCounts() {
  TCountingHeap::Allocations = 0;
  TCountingHeap::Frees = 0;
}

TEST(KeptBlocksTest, AFreedBlockServesTheNextRequestOfItsClassOnTheSameThread) {
  ResetCounts();
  std::thread([] {
    void* a = TStore::Allocate(70);  // class 96
    EXPECT_EQ(TCountingHeap::Allocations, 1);
    TStore::Free(a, 70);
    EXPECT_EQ(TCountingHeap::Frees, 0);
    // Any size of the class gets the same block back; another class does not.
    EXPECT_EQ(TStore::Allocate(96), a);
    void* b = TStore::Allocate(65);
    EXPECT_EQ(TCountingHeap::Allocations, 2);
    TStore::Free(a, 96);
    TStore::Free(b, 65);
    // Sizes outside the store go to the heap both ways.
    void* c = TStore::Allocate(8);
    TStore::Free(c, 8);
    void* d = TStore::Allocate(129);
    TStore::Free(d, 129);
    EXPECT_EQ(TCountingHeap::Allocations, 4);
    EXPECT_EQ(TCountingHeap::Frees, 2);
  }).join();
}

TEST(KeptBlocksTest, KeepsNoMoreThanItsCountAndBudgetAndFreesTheRestAtThreadExit) {
  ResetCounts();
  std::thread([] {
    void* blocks[3];
    for (void*& p : blocks) p = TStore::Allocate(128);
    for (void* p : blocks) TStore::Free(p, 128);
    EXPECT_EQ(TCountingHeap::Frees, 1);  // two kept per class
    void* small = TStore::Allocate(40);  // class 64: 256 + 64 > 300
    TStore::Free(small, 40);
    EXPECT_EQ(TCountingHeap::Frees, 2);
  }).join();
  // The two kept blocks went back to the heap when the thread ended.
  EXPECT_EQ(TCountingHeap::Allocations, 4);
  EXPECT_EQ(TCountingHeap::Frees, 4);
}

TEST(KeptBlocksTest, AnInjectedFailureLeavesTheKeptBlockInTheStore) {
  ResetCounts();
  std::thread([] {
    void* a = TStore::Allocate(100);
    TStore::Free(a, 100);
    TCountingHeap::FailNext = true;
    EXPECT_THROW(TStore::Allocate(100), std::bad_alloc);
    EXPECT_EQ(TStore::Allocate(100), a);
    TStore::Free(a, 100);
  }).join();
}

}  // namespace
