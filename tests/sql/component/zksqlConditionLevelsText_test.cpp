// Join conditions from SQL text whose OR-distribution stops at the rewrite's
// term limit: the terms left with a parenthesised OR must still be evaluated
// once the tables they name are bound (a parenthesised condition answers
// which tables it depends on), so every matching combination comes back.
#include "zksqlEngineTestFixture.h"

namespace {

class SqlConditionLevelsTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* table : {"A", "B"}) {
      ASSERT_EQ(0, Run(std::string("CREATE TABLE ") + table + " (V INTEGER)", &message_)) << message_;
      ASSERT_EQ(0, Run(std::string("INSERT INTO ") + table + " VALUES (1), (2), (3), (4), (5), (6), (7)", &message_))
          << message_;
    }
  }
  // The number of rows `text` answers.
  int32_t Rows(const std::string& text) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message_, zkOpenReadOnly, &cursor)) << message_;
    if (!cursor) return -1;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor->SetToBegin());
    int32_t rows = 0;
    while (cursor->Next(false, record.data()) == 0) ++rows;
    return rows;
  }
  std::string message_;
};

TEST_F(SqlConditionLevelsTextTest, EveryCombinationPastTheRewriteLimit) {
  // 7 x 7 terms once distributed: more than the rewrite's 30, so some terms
  // keep "(B.V = 1 OR ...)" as one factor.
  const std::string a = "(A.V = 1 OR A.V = 2 OR A.V = 3 OR A.V = 4 OR A.V = 5 OR A.V = 6 OR A.V = 7)";
  const std::string b = "(B.V = 1 OR B.V = 2 OR B.V = 3 OR B.V = 4 OR B.V = 5 OR B.V = 6 OR B.V = 7)";
  EXPECT_EQ(49, Rows("SELECT A.V, B.V FROM A, B WHERE " + a + " AND " + b));
  EXPECT_EQ(49, Rows("SELECT A.V, B.V FROM B, A WHERE " + b + " AND " + a));
  // Below the limit the condition is fully distributed (the control).
  EXPECT_EQ(9, Rows("SELECT A.V, B.V FROM A, B WHERE (A.V = 1 OR A.V = 2 OR A.V = 3) AND "
                    "(B.V = 1 OR B.V = 2 OR B.V = 3)"));
}

}  // namespace
