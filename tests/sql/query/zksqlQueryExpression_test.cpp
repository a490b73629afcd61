// Query expressions over executed SELECTs: UNION, EXCEPT and INTERSECT of
// real query results, and the held result objects that opened-table
// entries and row ranges point at (a second build keeps the object).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zksqlSelectTestFixture.h"

namespace {

class SqlQueryExpressionTest : public SqlSelectTest {
 protected:
  using Fill = std::function<void(TzkSqlSelectBuilder&)>;

  static std::unique_ptr<TzkSqlNonJoinTablePrimary> Primary(TzkSqlNode* parent, const Fill& fill) {
    auto primary = std::make_unique<TzkSqlNonJoinTablePrimary>(parent);
    primary->Select = std::make_unique<TzkSqlSELECT>(primary.get());
    TzkSqlSelectBuilder q(*primary->Select);
    fill(q);
    return primary;
  }
  // first [kind [ALL] second ...]: one query expression.
  std::unique_ptr<TzkSqlTableExp> Expression(const Fill& first, std::vector<std::pair<uint8_t, bool>> kinds,
                                             std::vector<Fill> terms) {
    auto exp = std::make_unique<TzkSqlTableExp>(nullptr);
    exp->Query = std::make_unique<TzkSqlNonJoinTableExp>(exp.get());
    exp->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(exp->Query.get());
    exp->Query->Term->First = Primary(exp->Query->Term.get(), first);
    for (size_t i = 0; i < terms.size(); ++i) {
      auto term = std::make_unique<TzkSqlNonJoinTableTerm>(exp.get());
      term->First = Primary(term.get(), terms[i]);
      exp->AddSetTerm(std::move(term), kinds[i].first, kinds[i].second);
    }
    exp->SetDatabase(&DbProxy());
    return exp;
  }
  static Fill A(const char* table, int below = 0) {
    return [table, below](TzkSqlSelectBuilder& q) {
      q.Col("", "a").From(table);
      if (below) q.Where(q.Cmp("", "a", roLess, below));
    };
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
    const char* what;
    uint8_t kind;
    bool all;
    Fill first, second;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"t.a < 4 UNION u.a", zkSqlSetUnion, false, A("t", 4), A("u"), {"1", "2", "3", "9"}},
      {"t.a < 4 UNION ALL u.a", zkSqlSetUnion, true, A("t", 4), A("u"), {"1", "2", "2", "2", "3", "9", "9"}},
      // Without ALL the left side's own duplicates go too.
      {"u.a EXCEPT t.a", zkSqlSetExcept, false, A("u"), A("t"), {"9"}},
      {"u.a EXCEPT ALL t.a", zkSqlSetExcept, true, A("u"), A("t"), {"2", "9", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto exp = Expression(c.first, {{c.kind, c.all}}, {c.second});
    TzkSqlTableProxy* result = exp->GetResultTable(&context_, true);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(Sorted(Texts(*result)), c.rows);
    // Built again on every call into the same object.
    EXPECT_EQ(exp->GetResultTable(&context_, true), result);
    EXPECT_EQ(exp->SetResult(), result);
    EXPECT_EQ(Sorted(Texts(*result)), c.rows);
  }
}

TEST_F(SqlQueryExpressionTest, AnIntersectionIsHeldAsOneObject) {
  auto exp = Expression(A("t"), {}, {});
  TzkSqlNonJoinTableTerm& term = *exp->Query->Term;
  term.AddIntersectOperand(Primary(&term, A("u")), false);
  exp->SetDatabase(&DbProxy());
  TzkSqlTableProxy* result = exp->GetResultTable(&context_, true);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(Texts(*result), (std::vector<std::string>{"2"}));
  EXPECT_EQ(term.Intersection(), result);
  EXPECT_EQ(exp->GetResultTable(&context_, true), result);
  EXPECT_EQ(Texts(*result), (std::vector<std::string>{"2"}));
}

TEST_F(SqlQueryExpressionTest, ColumnCountMismatchQuotesTheExpression) {
  auto exp = Expression(A("t"), {{zkSqlSetUnion, false}}, {[](TzkSqlSelectBuilder& q) {
                          q.Col("", "a").Col("", "d").From("u");
                        }});
  try {
    exp->GetResultTable(&context_, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    const std::string text = e.what();
    const size_t at = text.find(std::string(SSqlColumnNumberMismatch) + "\"");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(" UNION ", at), std::string::npos) << text;
  }
}

}  // namespace
