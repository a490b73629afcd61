// Which predicates restrict one FROM item by themselves, per predicate
// kind, from SQL text.
#include <gtest/gtest.h>

#include "builder/zkSQLBuildTestHelper.h"
#include "zksqlCondExp.h"
#include "zksqlTableExp.h"

namespace {

using SqlRestrictsAliasTest = SqlBuildTest;

TEST_F(SqlRestrictsAliasTest, PerPredicateKind) {
  struct TCase {
    const char* condition;
    bool a;  // restricts a
    bool b;  // restricts b
  };
  // The table shows the limits of the rule: the column must carry its alias, matched without
  // regard to case, and stand alone on one side. So a.x = b.y + 1 restricts a but a.x + 1 = 2 does
  // not.
  const TCase cases[] = {
      {"a.x = 1", true, false},
      {"1 < a.x", true, false},
      {"A.x = 'v'", true, false},
      {"a.x = b.y", false, false},
      {"a.x = a.y", false, false},
      {"x = 1", false, false},
      {"a.x + 1 = 2", false, false},
      {"a.x = b.y + 1", true, false},
      {"a.x", true, false},
      {"a.x > ALL (SELECT y FROM b)", false, false},
      {"a.x LIKE 'k%'", true, false},
      {"a.x LIKE b.y", false, false},
      {"a.x LIKE 'k!%' ESCAPE b.e", false, false},
      {"a.x IN (1, 2)", true, false},
      {"a.x NOT IN (1, 2)", false, false},
      {"a.x IN (SELECT y FROM b)", false, false},
      {"a.x IS NULL", false, false},
      {"a.x BETWEEN 1 AND 2", false, false},
      {"EXISTS (SELECT * FROM b)", false, false},
  };
  for (const TCase& c : cases) {
    // Aliases differ from the table names, so a match on t or u would not pass.
    const std::string text = std::string("SELECT * FROM t a, u b WHERE ") + c.condition;
    TzkSqlRootNode& root = First(text);
    // The cast is unchecked and relies on the text being a SELECT.
    TzkSqlSELECT* select = static_cast<TzkSqlTableExp&>(root).SimpleSelect();
    ASSERT_NE(nullptr, select) << text;
    // Each condition is a single predicate, so the first factor of the first term holds all of it.
    TzkSqlCP* predicate = select->Where->GetTerm(0)->GetFactor(0)->Predicate();
    ASSERT_NE(nullptr, predicate) << text;
    EXPECT_EQ(c.a, predicate->RestrictsAlias("a")) << c.condition;
    EXPECT_EQ(c.b, predicate->RestrictsAlias("b")) << c.condition;
  }
}

}  // namespace
