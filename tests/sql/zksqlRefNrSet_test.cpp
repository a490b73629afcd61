// The record-reference set: membership, union, intersection and
// difference, chains of one bucket, pool blocks and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zksqlRefNrSet.h"

namespace {

std::vector<int64_t> Members(const TzkSqlRefNrSet& set) {
  // Sorted so that the tests do not depend on the order in which the set visits its entries.
  std::vector<int64_t> out;
  set.Iterate([](void* argument, void*, int64_t refNr) { static_cast<std::vector<int64_t>*>(argument)->push_back(refNr); },
              &out, nullptr);
  std::sort(out.begin(), out.end());
  return out;
}

// References that differ by a multiple of this land in the same bucket.
constexpr int64_t kB = TzkSqlRefNrSet::BucketCount;

TEST(SqlRefNrSetTest, AddKeepsOneEntryAndTellsHighWordsApart) {
  TzkSqlRefNrSet set;
  set.Add(5);
  set.Add(5);
  // Same low 32 bits as 5, so a comparison of the low word alone would merge the two.
  set.Add(5 + (int64_t{1} << 32));
  EXPECT_EQ(Members(set), (std::vector<int64_t>{5, 5 + (int64_t{1} << 32)}));
  EXPECT_TRUE(set.Contains(5));
  EXPECT_FALSE(set.Contains(6));
}

TEST(SqlRefNrSetTest, RestrictRemovesRunsOfOneChain) {
  // 1, 1 + B, 1 + 2B, 1 + 3B share a bucket: removing neighbours in a chain.
  TzkSqlRefNrSet set, other;
  for (int64_t i = 0; i < 4; ++i) set.Add(1 + i * kB);
  set.Add(2);
  other.Add(1 + 3 * kB);
  other.Add(1 + 2 * kB);
  other.Add(2);
  TzkSqlRefNrSet intersection;
  // Works on a copy, as the full set is needed again for the difference below.
  intersection.AddAll(set);
  // False keeps what both sets hold; true, used below, removes what the other set holds.
  intersection.Restrict(other, false);
  EXPECT_EQ(Members(intersection), (std::vector<int64_t>{2, 1 + 2 * kB, 1 + 3 * kB}));
  set.Restrict(other, true);
  EXPECT_EQ(Members(set), (std::vector<int64_t>{1, 1 + kB}));
  set.Restrict(set, true);  // with itself: empty
  EXPECT_TRUE(Members(set).empty());
}

TEST(SqlRefNrSetTest, ManyReferencesSpanPoolBlocksAndClearStartsAgain) {
  TzkSqlRefNrSet set;
  for (int64_t i = 0; i < 3000; ++i) set.Add(i * 7);
  EXPECT_EQ(Members(set).size(), 3000u);
  set.Clear();
  EXPECT_TRUE(Members(set).empty());
  EXPECT_FALSE(set.Contains(7));
  // Adding after Clear shows that the set can be used again and that no old entry comes back.
  set.Add(7);
  EXPECT_EQ(Members(set), (std::vector<int64_t>{7}));

  TzkSqlRefNrPool pool;
  EXPECT_EQ(pool.BlockCount(), 0u);
  // A new pool has no block; the first entry takes one and the entry after a full block takes the
  // second.
  for (int i = 0; i < TzkSqlRefNrPool::EntriesPerBlock + 1; ++i) pool.Alloc();
  EXPECT_EQ(pool.BlockCount(), 2u);
}

}  // namespace
