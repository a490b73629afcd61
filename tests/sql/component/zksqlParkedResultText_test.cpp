// One-shot SELECTs over the same columns: the result table a freed cursor
// left serves the next result of its layout (emptied). Each result answers
// what the query answers, a result still open keeps its rows while later
// ones are made and freed, and a rollback never brings back the rows of an
// earlier result into a later one.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "zkllFormat.h"
#include "zksqlEngineTestFixture.h"
#include "zksrServerDatabase.h"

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

// A one-shot result's cursor freed by its client with nothing of its own
// left on it waits with its table and is the next result's cursor of that
// layout (the same handle), still what a new cursor is: it reads from the
// first row whatever the last client read, without the last client's
// property or filter (a cursor left so is freed, and the next is new);
// while parked it is neither counted nor live. Past the park's bound the
// oldest table goes with its cursor, and the rest go with the database.
TEST_F(SqlParkedResultTextTest, AResultsCursorParkedWithItsTableAnswersAsANewOne) {
  const auto direct = [&](const std::string& text) {
    int32_t stage = 0;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, Database().ExecDirect(0, 0, stage, nullptr, &reply, 0, cursor, nullptr, nullptr, nullptr, text))
        << text << ": " << Parked();
    EXPECT_NE(nullptr, cursor.get()) << text;
    return cursor;
  };
  struct TRun {
    int32_t first, last;
    TClientLeaves use;
    bool reused;  // the cursor of the run before comes back (else a new one, at any address)
  };
  const TRun runs[] = {{1, 6, kReadsPartly, false},     {30, 40, kLeavesNothing, true},
                       {5, 6, kSetsProperty, true},      {1, 21, kSetsFilter, false},
                       {2, 9, kReadsPartly, false},      {400, 401, kLeavesNothing, true},
                       {7, 7, kLeavesNothing, true},     {1, 280, kReadsPartly, true},
                       {3, 4, kLeavesNothing, true}};
  // The cursors open while none of the results is (the table's cursor
  // waiting for the next statement among them), known once the first
  // result is freed.
  int32_t held = -1;
  const void* last = nullptr;
  for (const TRun& run : runs) {
    SCOPED_TRACE(zkFormat("keys %d to %d", run.first, run.last));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = direct(zkFormat("SELECT * FROM P WHERE K BETWEEN %d AND %d", run.first, run.last));
    ASSERT_NE(nullptr, cursor.get());
    ExpectHandedOutResultCursor(*cursor, run.reused, last, held);
    // From the first row without SetToBegin, unfiltered.
    std::vector<uint8_t> record(static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    int32_t rows = 0;
    while (cursor->Next(false, record.data()) == 0) ++rows;
    EXPECT_EQ(static_cast<int32_t>(Expected(run.first, std::min(run.last, 300)).size()), rows);
    EXPECT_EQ(Expected(run.first, std::min(run.last, 300)), TextRowsOf(*cursor));
    LeaveOnResultCursor(*cursor, run.use, record.data());
    FreeResultCursor(cursor, last, held);
  }
  // Results of more layouts than the park holds, each freed: the oldest
  // tables go with their cursors, no cursor is left counted.
  const char* layouts[] = {"SELECT K FROM P WHERE K < 3", "SELECT V FROM P WHERE K < 3", "SELECT V, K FROM P WHERE K < 3",
                           "SELECT K AS A FROM P WHERE K < 3", "SELECT K AS B FROM P WHERE K < 3",
                           "SELECT K AS C, V FROM P WHERE K < 3"};
  static_assert(std::size(layouts) > TzkServerDatabase::kParkedTables);
  for (const char* text : layouts) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = direct(text);
    ASSERT_NE(nullptr, cursor.get());
    EXPECT_EQ(2u, TextRowsOf(*cursor).size()) << text;
  }
  EXPECT_EQ(TzkServerDatabase::kParkedTables, Database().ParkedTableCount());
  EXPECT_EQ(held, engine_->GetCounter(TzkServerCounter::Cursors));
  for (const char* text : layouts) EXPECT_EQ(2u, TextRowsOf(*direct(text)).size()) << text;
  EXPECT_EQ(held, engine_->GetCounter(TzkServerCounter::Cursors));
}

}  // namespace
