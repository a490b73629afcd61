// The pool manager: item and commit sizes, the cap of the rounded
// reservation, nil for no items, an overflowing size x count and a failing
// allocator, and every chunk returned at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "zkllMemoryManager.h"
#include "zksqlPoolManager.h"

namespace {

TEST(SqlPoolManagerTest, ItemAndCommitSizes) {
  struct Row {
    size_t item, itemAfter, commit;
  };
  const Row rows[] = {{1, 1, 4096},       {3, 4, 4096},       {12, 16, 4096},     {100, 104, 4096},
                      {136, 136, 4096},   {4096, 4096, 4096}, {4097, 4104, 8192}, {5000, 5000, 8192},
                      {3000, 3000, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    TzkSqlPoolManager pool(row.item, 3);
    EXPECT_EQ(pool.ItemSize(), row.itemAfter);
    EXPECT_EQ(pool.CommitSize(), row.commit);
    EXPECT_EQ(pool.ReservedSize() % row.commit, 0u);
  }
}

// Items that do not divide the commit size are not raised to a size that
// does: 1000 entries of 136 bytes take 34 pages (30 per page), not the
// 63 that 256-byte items took. Every item handed out lies apart from the
// others, whole inside memory of the pool.
TEST(SqlPoolManagerTest, ItemsNotDividingAPageKeepTheirSize) {
  const size_t before = zkLiveMemBlockCount();
  {
    TzkSqlPoolManager pool(136, 1000);
    EXPECT_EQ(pool.ReservedSize(), 34u * 4096);
    EXPECT_EQ(pool.Capacity(), 1020u);
    std::vector<uintptr_t> items;
    while (void* item = pool.Alloc()) {
      std::memset(item, 0x5A, pool.ItemSize());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % 8, 0u);
      items.push_back(reinterpret_cast<uintptr_t>(item));
      ASSERT_LE(items.size(), 2000u);
    }
    EXPECT_EQ(items.size(), 1020u);
    EXPECT_LE(pool.CommittedSize(), pool.ReservedSize());
    std::sort(items.begin(), items.end());
    for (size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i] - items[i - 1], 136u);
  }
  EXPECT_EQ(zkLiveMemBlockCount(), before);
}

TEST(SqlPoolManagerTest, HandsOutTheRoundedReservationThenNil) {
  const size_t before = zkLiveMemBlockCount();
  {
    TzkSqlPoolManager pool(12, 10);
    std::set<uintptr_t> seen;
    int answered = 0;
    while (void* item = pool.Alloc()) {
      std::memset(item, 0xA5, pool.ItemSize());  // every byte of an item is ours
      EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(item)).second);
      ++answered;
      ASSERT_LE(answered, 1000);
    }
    EXPECT_EQ(answered, 256);
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.CommittedSize(), 4096u);

    // Several chunks: 600 items of 100 bytes -> 104-byte items, 39 per
    // commit size, 16 commit sizes reserved (624 items).
    TzkSqlPoolManager many(100, 600);
    answered = 0;
    while (many.Alloc()) ++answered;
    EXPECT_EQ(answered, 624);
    EXPECT_GT(zkLiveMemBlockCount(), before);
  }
  EXPECT_EQ(zkLiveMemBlockCount(), before);
}

// Chunks double from one commit size up to 64 of them, and the last one is
// cut to what the reservation leaves.
TEST(SqlPoolManagerTest, ChunksDoubleUpToTheReservation) {
  // 16-byte items, 256 per commit size; 200 commit sizes reserved.
  TzkSqlPoolManager pool(16, 256 * 200);
  size_t answered = 0;
  std::vector<size_t> committed;
  while (pool.Alloc()) {
    if (answered % 256 == 0 && (committed.empty() || committed.back() != pool.CommittedSize()))
      committed.push_back(pool.CommittedSize());
    ++answered;
  }
  EXPECT_EQ(256u * 200, answered);
  const size_t page = 4096;
  EXPECT_EQ((std::vector<size_t>{page, 3 * page, 7 * page, 15 * page, 31 * page, 63 * page, 127 * page,
                                 191 * page, 200 * page}),
            committed);
}

TEST(SqlPoolManagerTest, NothingReservedAnswersNil) {
  TzkSqlPoolManager none(12, 0);
  EXPECT_EQ(none.Alloc(), nullptr);
  EXPECT_EQ(none.ReservedSize(), 0u);
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  TzkSqlPoolManager overflow(16, kMax / 8);
  EXPECT_EQ(overflow.ReservedSize(), 0u);
  EXPECT_EQ(overflow.Alloc(), nullptr);
  TzkSqlPoolManager hugeItem(kMax - 10, 1);
  EXPECT_EQ(hugeItem.Alloc(), nullptr);
}

TEST(SqlPoolManagerTest, AFailingAllocatorAnswersNilAndLaterSucceeds) {
  TzkSqlPoolManager pool(64, 1000);
  zkFailAllocationForTesting(1);
  void* failed = pool.Alloc();
  zkStopAllocationFailuresForTesting();
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(pool.CommittedSize(), 0u);
  EXPECT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.CommittedSize(), 4096u);
}

}  // namespace
