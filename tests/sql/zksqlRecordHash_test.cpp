// The record-reference hash set: tuples of the members' current record
// ids, the hash of known keys, growth past four entries per bucket and the
// growth rule beyond the last prime.
#include <gtest/gtest.h>

#include <vector>

#include "zksqlRecordHash.h"
#include "zksqlResultTableTestFixture.h"

namespace {

// Each expected value follows from folding an id's high and low 32-bit halves by XOR, with the
// running hash rotated left by one bit before the next id is mixed in. The first key gives 1 XOR 2
// = 3. The last gives 1, then 1 XOR 2 = 3, then 1 XOR 6 = 7.
TEST(SqlRecordHashTest, HashOfKnownKeys) {
  struct Case {
    std::vector<int64_t> key;
    uint32_t hash;
  };
  const Case cases[] = {
      {{0x0000000100000002}, 3u},
      {{static_cast<int64_t>(0xFFFFFFFF00000000ull)}, 0xFFFFFFFFu},
      // h = 0x80000001, then 5 XOR rotl(h, 1) = 5 XOR 3.
      {{0x0000000080000001, 5}, 6u},
      // Order matters: 5, then 1 XOR rotl(5, 1) = 1 XOR 10.
      {{5, 1}, 11u},
      {{1, 1, 1}, 1u ^ ((1u ^ 2u) << 1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.hash, TzkNRecordHash::Hash(c.key.data(), static_cast<int32_t>(c.key.size()))) << c.key[0];
}

TEST(SqlRecordHashTest, GrowthRuleFollowsThePrimesThenDoublesAvoidingMultiplesOfThree) {
  // The index is passed by reference and moves along with the prime table, so the order of these
  // calls matters.
  int32_t index = 14;
  EXPECT_EQ(2157587u, TzkNRecordHash::NextBucketCount(index, 1078787));
  EXPECT_EQ(15, index);
  // Index 15 is the end of the table, so the count becomes 2 x 2157587 + 1 and the index stays
  // put.
  EXPECT_EQ(4315175u, TzkNRecordHash::NextBucketCount(index, 2157587));
  EXPECT_EQ(15, index);
  // 2 x 4 + 1 = 9 is divisible by 3: 2 x 4 + 3.
  EXPECT_EQ(11u, TzkNRecordHash::NextBucketCount(index, 4));
  // 2 x 7 + 1 = 15 is a multiple of 3, so 2 is added again; 2 x 5 + 1 = 11 below is not and
  // stands.
  EXPECT_EQ(17u, TzkNRecordHash::NextBucketCount(index, 7));
  EXPECT_EQ(11u, TzkNRecordHash::NextBucketCount(index, 5));
  index = 8;
  EXPECT_EQ(33703u, TzkNRecordHash::NextBucketCount(index, 16843));
  EXPECT_EQ(9, index);
}

TEST(SqlRecordHashTest, The67373rdTupleGrowsTheSetAndEveryTupleIsStillFound) {
  TzkNRecordHash set;
  // Two null tables only set the tuple width to two ids; the keys are passed in by hand, so no
  // current record is read.
  set.AddTable(nullptr);
  set.AddTable(nullptr);
  EXPECT_EQ(16843u, set.GetBucketCount());
  // The first id differs for each i, so no two keys are equal. The vector dies at the end of the
  // calling statement, so the set cannot lean on the pointer later.
  auto key = [](int64_t i) { return std::vector<int64_t>{i * 7919, (i << 32) | (i & 0xFF)}; };
  // 4 x 16843 = 67372 entries fill the set to its limit without growth.
  for (int64_t i = 0; i < 67372; ++i) ASSERT_TRUE(set.Add(key(i).data()));
  EXPECT_EQ(16843u, set.GetBucketCount());
  ASSERT_TRUE(set.Add(key(67372).data()));
  EXPECT_EQ(33703u, set.GetBucketCount());
  EXPECT_EQ(67373, set.GetCount());
  for (int64_t i = 0; i <= 67372; ++i) {
    ASSERT_TRUE(set.Contains(key(i).data())) << i;
    ASSERT_FALSE(set.Add(key(i).data())) << i;
  }
  EXPECT_FALSE(set.Contains(key(67373).data()));
  // Clearing drops the entries but keeps the grown bucket array.
  set.Clear();
  EXPECT_EQ(0, set.GetCount());
  EXPECT_EQ(33703u, set.GetBucketCount());
  EXPECT_FALSE(set.Contains(key(1).data()));
  EXPECT_TRUE(set.Add(key(1).data()));
}

using SqlRecordHashTablesTest = SqlResultTableTest;

TEST_F(SqlRecordHashTablesTest, CurrentRowsOfTheMembersTwiceGiveTrueThenFalse) {
  auto left = ResultTable({{"A", zktInt32}});
  auto right = ResultTable({{"B", zktInt32}});
  Fill(*left, {{I(1)}, {I(2)}});
  Fill(*right, {{I(3)}});
  TzkNRecordHash set;
  set.AddTable(left.get());
  set.AddTable(right.get());
  ASSERT_TRUE(left->First());
  ASSERT_TRUE(right->First());
  EXPECT_FALSE(set.ContainsCurrent());
  EXPECT_TRUE(set.AddCurrent());
  EXPECT_FALSE(set.AddCurrent());
  EXPECT_TRUE(set.ContainsCurrent());
  // Moving one member is enough to make a new tuple, here (second left row, same right row).
  ASSERT_TRUE(left->Next());
  EXPECT_FALSE(set.ContainsCurrent());
  EXPECT_TRUE(set.AddCurrent());
  EXPECT_EQ(2, set.GetCount());
}

TEST_F(SqlRecordHashTablesTest, AnIterationInPhysicalOrderAnswersEachVisitedRecordsId) {
  auto table = ResultTable({{"A", zktInt32}});
  Fill(*table, {{I(10)}, {I(20)}, {I(30)}});
  TzkNRecordHash set;
  set.AddTable(table.get());
  struct State {
    TzkSqlTableProxy* table;
    TzkNRecordHash* set;
    std::vector<int64_t> ids;
  } state{table.get(), &set, {}};
  table->Iterate(nullptr, false, false, [](void* data, TzkSqlContext*) {
    auto& s = *static_cast<State*>(data);
    s.ids.push_back(s.table->GetRecordID());
    // EXPECT is used because a failing ASSERT returns without a value, which does not compile in a
    // callback returning bool.
    EXPECT_TRUE(s.set->AddCurrent());
    return true;
  }, &state);
  ASSERT_EQ(3u, state.ids.size());
  // Once the iteration is over, the id reads 0 again.
  EXPECT_EQ(0, table->GetRecordID());
  // Each id reads its own row back.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, table->GotoRecordByID(state.ids[i]));
    TzkVariant value;
    table->GetField(0)->GetValue(nullptr, value);
    EXPECT_EQ(10 * static_cast<int32_t>(i + 1), value.AsInteger());
  }
}

}  // namespace
