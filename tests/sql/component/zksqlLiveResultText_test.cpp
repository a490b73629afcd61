// Live results from SQL text (open mode 2): which queries get a live
// cursor and why the others are refused, the index and key range a live
// cursor reads, computed columns through the column calculator, a change
// through the live cursor seen in the base table, and WHERE with a
// parameter or variable refused instead of answered with no rows.
#include <algorithm>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlLiveResultTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {
             "CREATE TABLE T (ID INTEGER, A INTEGER, B VARCHAR(10), M CLOB)",
             "INSERT INTO T VALUES (1, 5, 'x', 'one'), (2, 7, 'y', NULL), (3, 5, 'z', NULL), (4, NULL, 'x', NULL)",
             "CREATE INDEX IA ON T (A)",
             "CREATE INDEX IB ON T (B)",
             "CREATE TABLE U (ID INTEGER)",
             "INSERT INTO U VALUES (1), (2)",
         })
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  struct TLive {
    bool live = false;
    std::string log;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
  };
  // Executes with the live flag; the flag returned, the plan log and the
  // cursor.
  // `parameter`: an Int32 value for the first parameter (none when < 0).
  TLive Execute(const std::string& text, int32_t parameter = -1) {
    TLive result;
    auto statement = NewStatement();
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, "#L + #V + " + text, &error);
    if (code == 0 && parameter >= 0) {
      TzkSqlParamList params(1);
      params[0].direction = 1;
      params[0].dataType = zktInt32;
      params[0].value = {static_cast<uint8_t>(parameter), 0, 0, 0};
      TzkMemoryStream ignored;
      code = statement->SetParams(params, &ignored);
    }
    TzkMemoryStream reply;
    if (code == 0) code = statement->Exec(result.cursor, 2, &reply);
    EXPECT_EQ(0, code) << text << ": " << Parked();
    // As a client does: a filtered walk gets time to run (the cursor's own
    // time-out is 0, which ends a walk once the tick count moves).
    if (result.cursor) {
      EXPECT_EQ(0, result.cursor->SetFilterTimeout(600000));
    }
    const std::vector<uint8_t> bytes = Bytes(reply);
    for (uint8_t b : bytes)
      if (b >= 32 && b < 127) result.log.push_back(static_cast<char>(b)); else result.log.push_back('\n');
    // The log says which result the request got.
    result.live = result.log.find("Result is live") != std::string::npos;
    return result;
  }
  // The column's values of the rows the cursor walks (NULL as "-").
  static std::vector<std::string> Values(TzkAbstractCursor& cursor, const std::string& field) {
    std::vector<std::string> values;
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    const int32_t index = fields.GetFieldIndex(field);
    EXPECT_GE(index, 0) << field;
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor.SetToBegin());
    TzkErrorCode code = 0;
    while ((code = cursor.Next(false, record.data())) == 0) {
      TzkVariant value;
      fields.ReadFieldAsVariant(record.data(), index, value);
      values.push_back(value.IsNull() ? std::string("-") : value.AsAnsiString());
    }
    // The walk ends at the end of the table, not at a filter time-out.
    EXPECT_EQ(8706, code);
    return values;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string message_;
};

TEST_F(SqlLiveResultTextTest, RefusalsGiveAnOrdinaryResult) {
  struct Case {
    const char* query;
    const char* reason;
  };
  const Case cases[] = {
      {"SELECT ID FROM T WHERE ID IN (SELECT ID FROM U)", "Query has sub query"},
      {"SELECT (SELECT COUNT(*) FROM U) AS N, ID FROM T", "Query has sub query"},
      {"SELECT T.ID FROM T, U WHERE T.ID = U.ID", "Request is for multi-table query"},
      {"SELECT A, COUNT(*) FROM T GROUP BY A", "Query is grouped"},
      {"SELECT TOP 2 ID FROM T", "Request is limited"},
      {"SELECT DISTINCT A FROM T", "Request is for distinct values"},
      {"SELECT LOWER(B) AS L FROM T", "Column expression \"LOWER(B)\" is a function expression"},
      {"SELECT ID FROM T ORDER BY B DESC", "Query is ordered in a way that does not match an existing index"},
      {"SELECT ID FROM T ORDER BY ID", "Query is ordered in a way that does not match an existing index"},
      {"SELECT M || 'x' AS MX FROM T", "Column expression \"( M || 'x')\" is a BLOB expression"},
  };
  for (const Case& c : cases) {
    const TLive result = Execute(c.query);
    EXPECT_NE(std::string::npos, result.log.find(std::string(c.reason) + ", live request cannot be satisfied"))
        << c.query << "\n" << result.log;
    EXPECT_FALSE(result.live) << c.query;
    EXPECT_TRUE(result.cursor) << c.query;
  }
}

TEST_F(SqlLiveResultTextTest, LiveCursorsReadTheTableThroughIndexRangeAndFilter) {
  struct Case {
    const char* query;
    const char* column;
    std::vector<std::string> rows;  // sorted
    const char* logged;             // a verbose line of the search
  };
  const Case cases[] = {
      {"SELECT * FROM T", "ID", {"1", "2", "3", "4"}, "Live result requested"},
      {"SELECT ID, B FROM T WHERE A = 5", "ID", {"1", "3"}, "Found range. Depth:1"},
      {"SELECT ID FROM T WHERE A > 5", "ID", {"2"}, "  > sub-range found"},
      {"SELECT ID FROM T WHERE A >= 5 AND A <= 6", "ID", {"1", "3"}, "  Range closed!"},
      // ">=" closes only with "<=": the range stays open above, the filter cuts.
      {"SELECT ID FROM T WHERE A >= 5 AND A < 7", "ID", {"1", "3"}, "  not the right operator"},
      {"SELECT ID FROM T WHERE B LIKE 'x%'", "ID", {"1", "4"}, "Trying to build range using index IB"},
      {"SELECT ID FROM T WHERE A = 5 OR B = 'x'", "ID", {"1", "3", "4"}, "Query has a WHERE clause"},
      {"SELECT ID, A + 1 AS NEXT FROM T WHERE A = 7", "NEXT", {"8"}, "Found range. Depth:1"},
      {"SELECT B, ID FROM T ORDER BY B", "ID", {"1", "2", "3", "4"}, "Found matching index:IB"},
  };
  for (const Case& c : cases) {
    const TLive result = Execute(c.query);
    EXPECT_TRUE(result.live) << c.query << "\n" << result.log;
    EXPECT_NE(std::string::npos, result.log.find(c.logged)) << c.query << "\n" << result.log;
    ASSERT_TRUE(result.cursor) << c.query;
    EXPECT_EQ(c.rows, Sorted(Values(*result.cursor, c.column))) << c.query;
  }
  // Ordered through the matched index.
  const TLive ordered = Execute("SELECT B, ID FROM T ORDER BY B");
  ASSERT_TRUE(ordered.cursor);
  EXPECT_EQ((std::vector<std::string>{"x", "x", "y", "z"}), Values(*ordered.cursor, "B"));
}

TEST_F(SqlLiveResultTextTest, AChangeThroughTheLiveCursorReachesTheTable) {
  TLive result = Execute("SELECT ID, A FROM T WHERE A = 7");
  ASSERT_TRUE(result.live) << result.log;
  TzkAbstractCursor& cursor = *result.cursor;
  const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  ASSERT_EQ(0, cursor.SetToBegin());
  ASSERT_EQ(0, cursor.Next(true, record.data())) << Parked();
  fields.SetFieldAsVariant(record.data(), fields.GetFieldIndex("A"), TzkVariant::FromInteger(70));
  ASSERT_EQ(0, cursor.Modify(record.data(), true)) << Parked();
  result.cursor = nullptr;
  TzkServerObjectPtr<TzkAbstractCursor> check;
  ASSERT_EQ(0, Run("SELECT A FROM T WHERE ID = 2", &message_, 0, &check)) << message_;
  EXPECT_EQ((std::vector<int32_t>{70}), ColumnOf(*check, "A"));
}

TEST_F(SqlLiveResultTextTest, AWhereWithRequestValuesIsRefusedNotAnsweredEmpty) {
  const TLive parameter = Execute("SELECT ID FROM T WHERE A = ?", 5);
  EXPECT_NE(std::string::npos,
            parameter.log.find("Not able to build valid SQL filter, live request cannot be satisfied"))
      << parameter.log;
  ASSERT_TRUE(parameter.cursor);
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), Sorted(Values(*parameter.cursor, "ID")));
}

}  // namespace
