// One-shot SELECTs over the same columns: the result table a freed cursor
// left serves the next result of its layout (emptied). Each result answers
// what the query answers, a result still open keeps its rows while later
// ones are made and freed, and a rollback never brings back the rows of an
// earlier result into a later one.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zkllFormat.h"
#include "zksqlEngineTestFixture.h"

namespace {

class SqlParkedResultTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE P (K INTEGER PRIMARY KEY, V VARCHAR(10))", &message_)) << message_;
    std::string rows;
    for (int32_t k = 1; k <= 300; ++k) rows += zkFormat("%s(%d, 'v%d')", k > 1 ? ", " : "", k, k);
    ASSERT_EQ(0, Run("INSERT INTO P VALUES " + rows, &message_)) << message_;
  }

  // The rows "k|vk" of the keys from `first` to `last`.
  static std::vector<std::string> Expected(int32_t first, int32_t last) {
    std::vector<std::string> rows;
    for (int32_t k = first; k <= last; ++k) rows.push_back(zkFormat("%d|v%d", k, k));
    return rows;
  }

  TzkServerObjectPtr<TzkAbstractCursor> Select(int32_t first, int32_t last) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    const std::string text = zkFormat("SELECT * FROM P WHERE K BETWEEN %d AND %d", first, last);
    EXPECT_EQ(0, Run(text, &message_, 0, &cursor)) << text << ": " << message_;
    EXPECT_NE(nullptr, cursor.get());
    return cursor;
  }

  std::string message_;
};

TEST_F(SqlParkedResultTextTest, ResultsOfOneLayoutAnswerTheirQueriesWhileEarlierOnesStayOpen) {
  // Ranges of none, one, some and many rows (several blocks), in turn.
  const std::vector<std::pair<int32_t, int32_t>> ranges = {{1, 1},   {400, 500}, {5, 9},  {1, 300}, {7, 7},
                                                            {2, 280}, {301, 301}, {3, 4}, {10, 12}, {1, 2}};
  std::vector<std::pair<TzkServerObjectPtr<TzkAbstractCursor>, std::vector<std::string>>> open;
  bool reused = false;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [first, last] = ranges[i];
      SCOPED_TRACE(zkFormat("round %d, keys %d to %d", round, first, last));
      reused = reused || Database().ParkedTableCount() > 0;
      auto cursor = Select(first, last);
      ASSERT_NE(nullptr, cursor.get());
      const std::vector<std::string> expected = Expected(first, std::min(last, 300));
      EXPECT_EQ(expected, TextRowsOf(*cursor));
      // Every third result stays open to the end.
      if (i % 3 == round % 3) open.emplace_back(std::move(cursor), expected);
    }
  }
  EXPECT_TRUE(reused);
  for (auto& [cursor, expected] : open) EXPECT_EQ(expected, TextRowsOf(*cursor));
}

TEST_F(SqlParkedResultTextTest, ARollbackNeverBringsBackAnEarlierResultsRows) {
  // The earlier result committed outside a transaction, or made inside the
  // transaction that the later one rolls back.
  for (const bool earlierInside : {false, true}) {
    SCOPED_TRACE(earlierInside ? "earlier inside" : "earlier outside");
    if (earlierInside) ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
    {
      auto earlier = Select(1, 5);
      ASSERT_NE(nullptr, earlier.get());
      EXPECT_EQ(Expected(1, 5), TextRowsOf(*earlier));
    }
    EXPECT_GT(Database().ParkedTableCount(), 0u);
    if (!earlierInside) ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
    auto later = Select(200, 201);
    ASSERT_NE(nullptr, later.get());
    EXPECT_EQ(Expected(200, 201), TextRowsOf(*later));
    ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
    // The rolled-back rows of the later result go as they would from a
    // new table; none of the earlier result's come back.
    const std::vector<std::string> rows = TextRowsOf(*later);
    EXPECT_TRUE(rows.empty() || rows == Expected(200, 201)) << testing::PrintToString(rows);
    later.reset();
    auto after = Select(42, 43);
    ASSERT_NE(nullptr, after.get());
    EXPECT_EQ(Expected(42, 43), TextRowsOf(*after));
  }
}

}  // namespace
