// Query expressions (built from SQL text) over executed SELECTs: UNION, EXCEPT
// and INTERSECT of real query results, and the held result objects that
// opened-table entries and row ranges point at (a second build keeps the
// object).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlSelectTestFixture.h"

namespace {

class SqlQueryExpressionTest : public SqlSelectTest {
 protected:
  // The query expression `text` builds to, bound to the database.
  TzkSqlTableExp& Expression(std::string_view text) {
    TzkSqlBlock& block = text_->Build(text);
    EXPECT_EQ(1, block.GetStatementCount()) << text;
    if (!block.GetStatementCount()) throw Exception(std::string(text) + ": no statement");
    auto& exp = dynamic_cast<TzkSqlTableExp&>(*block.GetStatement(0));
    exp.SetDatabase(&DbProxy());
    return exp;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  void SetUp() override {
    SqlSelectTest::SetUp();
    FillT(5);  // a 1..5
    Insert("u", {{I(2), I(0)}, {I(9), I(0)}, {I(9), I(0)}, {I(2), I(1)}});
  }
};

TEST_F(SqlQueryExpressionTest, SetOperationsOverSelectResults) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE a < 4 UNION SELECT a FROM u", {"1", "2", "3", "9"}},
      {"SELECT a FROM t WHERE a < 4 UNION ALL SELECT a FROM u", {"1", "2", "2", "2", "3", "9", "9"}},
      // Without ALL the left side's own duplicates go too.
      {"SELECT a FROM u EXCEPT SELECT a FROM t", {"9"}},
      {"SELECT a FROM u EXCEPT ALL SELECT a FROM t", {"2", "9", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkSqlTableExp& exp = Expression(c.text);
    TzkSqlTableProxy* result = exp.GetResultTable(&context_, true);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(Sorted(Texts(*result)), c.rows);
    // Built again on every call into the same object.
    EXPECT_EQ(exp.GetResultTable(&context_, true), result);
    EXPECT_EQ(exp.SetResult(), result);
    EXPECT_EQ(Sorted(Texts(*result)), c.rows);
  }
}

TEST_F(SqlQueryExpressionTest, AnIntersectionIsHeldAsOneObject) {
  TzkSqlTableExp& exp = Expression("SELECT a FROM t INTERSECT SELECT a FROM u");
  TzkSqlNonJoinTableTerm& term = *exp.Query->Term;
  TzkSqlTableProxy* result = exp.GetResultTable(&context_, true);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(Texts(*result), (std::vector<std::string>{"2"}));
  EXPECT_EQ(term.Intersection(), result);
  EXPECT_EQ(exp.GetResultTable(&context_, true), result);
  EXPECT_EQ(Texts(*result), (std::vector<std::string>{"2"}));
}

TEST_F(SqlQueryExpressionTest, ColumnCountMismatchQuotesTheExpression) {
  TzkSqlTableExp& exp = Expression("SELECT a FROM t UNION SELECT a, d FROM u");
  try {
    exp.GetResultTable(&context_, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    const std::string text = e.what();
    const size_t at = text.find(std::string(SSqlColumnNumberMismatch) + "\"");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(" UNION ", at), std::string::npos) << text;
  }
}

}  // namespace
