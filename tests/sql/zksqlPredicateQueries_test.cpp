// The optimiser's predicate queries, one table per query over every
// predicate kind: join relations, single-table restrictions (the loose
// RestrictsTable and the null-rejecting IsTableRestriction that filters
// are copied by) and retargeting a copy at another table's column.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zksqlRowRangesFixture.h"
#include "zkllWideString.h"

namespace {

using V = TzkVariant;

// Fixture with two tables, P and Q, that have the same columns K and S. A column name alone
// therefore never tells the tables apart, and each query has to decide by the qualifier or by the
// table it is asked about.
class SqlPredicateQueriesTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    for (TzkDataDictionary* dict : {&pDict_, &qDict_}) {
      dict->GetFieldsDescriptor()->AddField("K", "", nullptr, zktInt32, 0, 0, false);
      dict->GetFieldsDescriptor()->AddField("S", "", nullptr, zktNullString, 10, 0, false);
    }
    p_ = &Table("P", pDict_, "P");
    q_ = &Table("Q", qDict_, "Q");
  }

  // An empty qualifier gives an unqualified column, which the restriction table uses for its bare
  // K.
  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* q, const char* c) { return b_.E1(b_.Col(q, c)); }
  // Takes its operands as owning pointers so that a table row can build them inline. They live
  // until the call ends, while the factor returned stands on its own.
  std::unique_ptr<TzkSqlCondFactor> Cmp(std::unique_ptr<TzkSqlSimpleExpression> l, TzkSqlRelOp op,
                                        std::unique_ptr<TzkSqlSimpleExpression> r, bool negated = false) {
    return b_.F(*b_.Cmp(*l, op, *r), negated);
  }
  // Builds value IN (items). The fold runs over the comma operator, so the items enter the list
  // from left to right and the text order of IN (1, 2) is kept.
  template <class... F>
  std::unique_ptr<TzkSqlCondFactor> In(std::unique_ptr<TzkSqlSimpleExpression> value, std::unique_ptr<F>... items) {
    auto cp = std::make_unique<TzkSqlCPIn>(&root_);
    // Adopt puts a copy under the new parent and leaves its argument alone; the retargeting test
    // below relies on the same behaviour.
    cp->Value = b_.Adopt(*value, cp.get());
    auto list = std::make_unique<TzkSqlInSimple>(cp.get());
    (list->AddItem(b_.Adopt(*b_.E1(std::move(items)), &list->Items())), ...);
    // The list is moved in last, because the pointer used to fill it is empty after the move.
    cp->Operand = std::move(list);
    return b_.F(*cp);
  }
  std::unique_ptr<TzkSqlCondFactor> Like(std::unique_ptr<TzkSqlSimpleExpression> value, const char* pattern) {
    auto cp = std::make_unique<TzkSqlCPLike>(&root_);
    cp->Value = b_.Adopt(*value, cp.get());
    cp->Pattern = b_.Adopt(*b_.E1(b_.Str(pattern)), cp.get());
    return b_.F(*cp);
  }
  static std::string Text(const TzkSqlNode& node) { return zkSqlNodeText(node); }

  TzkDataDictionary pDict_, qDict_;
  TzkSqlTableProxy* p_ = nullptr;
  TzkSqlTableProxy* q_ = nullptr;
};

TEST_F(SqlPredicateQueriesTest, JoinRelations) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<TzkSqlCondFactor>()> factor;
    bool join;
  };
  // Just an unnegated equality between bare columns of two different tables is a join relation. A
  // sign, another operator, NOT, a literal or the same table on both sides is enough to rule it
  // out.
  const Row rows[] = {
      {"P.K = Q.K", [&] { return Cmp(Col("P", "K"), roEqual, Col("Q", "K")); }, true},
      {"Q.S = P.S (reversed)", [&] { return Cmp(Col("Q", "S"), roEqual, Col("P", "S")); }, true},
      {"NOT P.K = Q.K", [&] { return Cmp(Col("P", "K"), roEqual, Col("Q", "K"), true); }, false},
      {"P.K < Q.K", [&] { return Cmp(Col("P", "K"), roLess, Col("Q", "K")); }, false},
      {"P.K = P.K", [&] { return Cmp(Col("P", "K"), roEqual, Col("P", "K")); }, false},
      {"P.K = -Q.K", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Col("Q", "K", true))); }, false},
      {"P.K = 5", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Int(5))); }, false},
      {"P.K IN (Q.K)", [&] { return In(Col("P", "K"), b_.Col("Q", "K")); }, false},
      {"P.S LIKE 'a%'", [&] { return Like(Col("P", "S"), "a%"); }, false},
      {"P.K IS NULL", [&] { return b_.F(*b_.Is(*Col("P", "K"), 0)); }, false},
      {"P.K BETWEEN Q.K AND Q.K",
       [&] { return b_.F(*b_.Between(*Col("P", "K"), *Col("Q", "K"), *Col("Q", "K"))); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto factor = row.factor();
    TzkSqlFieldProxy* first = nullptr;
    TzkSqlFieldProxy* second = nullptr;
    // The two field references are results of the call. They start as null so that a query that
    // answers true without filling them is caught below.
    EXPECT_EQ(factor->IsJoinRelation(&context_, p_, q_, first, second), row.join);
    if (row.join) {
      ASSERT_TRUE(first && second);
      // The order follows the table arguments and not the text: for Q.S = P.S the first field is
      // still the one of P.
      EXPECT_EQ(first->GetOwner(), p_);
      EXPECT_EQ(second->GetOwner(), q_);
      EXPECT_EQ(first->GetName(), second->GetName());
    }
  }
}

TEST_F(SqlPredicateQueriesTest, RestrictionsOfOneTable) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<TzkSqlCondFactor>()> factor;
    // Neither answer implies the other. The bare K = 5 is a table restriction that RestrictsTable
    // denies, while P.K = NULL and P.K IS NULL restrict the table but are no table restriction.
    bool restricts, tableRestriction;
    const char* field;
  };
  // The field is left empty where no table restriction is expected, and the loop does not compare
  // it there.
  const Row rows[] = {
      {"P.K = 5", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Int(5))); }, true, true, "K"},
      {"5 < P.K", [&] { return Cmp(b_.E1(b_.Int(5)), roLess, Col("P", "K")); }, true, true, "K"},
      {"K = 5 (unqualified)", [&] { return Cmp(Col("", "K"), roEqual, b_.E1(b_.Int(5))); }, false, true, "K"},
      {"NOT P.K = 5", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Int(5)), true); }, true, true, "K"},
      {"P.K = NULL (not null-rejecting)", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Null())); }, true,
       false, ""},
      {"P.K = ? (parameter)", [&] { return Cmp(Col("P", "K"), roEqual, b_.E1(b_.Parm())); }, true, true, "K"},
      {"P.K + 1 = 5", [&] {
         // Each term carries its own leading operator, so P.K + 1 is the two terms +P.K and +1.
         // The column is then no longer a whole side of the comparison, and both queries say no.
         return Cmp(b_.E(b_.T(toPlus, b_.Col("P", "K")), b_.T(toPlus, b_.Int(1))), roEqual, b_.E1(b_.Int(5)));
       }, false, false, ""},
      {"X.K = 5 (other qualifier)", [&] { return Cmp(Col("X", "K"), roEqual, b_.E1(b_.Int(5))); }, false, false, ""},
      {"P.Z = 5 (no such field)", [&] { return Cmp(Col("P", "Z"), roEqual, b_.E1(b_.Int(5))); }, false, false, ""},
      {"P.K = Q.K", [&] { return Cmp(Col("P", "K"), roEqual, Col("Q", "K")); }, false, false, ""},
      {"Q.K = 5 (the other table)", [&] { return Cmp(Col("Q", "K"), roEqual, b_.E1(b_.Int(5))); }, false, false, ""},
      {"P.K IN (1, 2)", [&] { return In(Col("P", "K"), b_.Int(1), b_.Int(2)); }, true, true, "K"},
      {"P.K IN (1, Q.K)", [&] { return In(Col("P", "K"), b_.Int(1), b_.Col("Q", "K")); }, false, false, ""},
      {"P.S LIKE 'ab%'", [&] { return Like(Col("P", "S"), "ab%"); }, true, true, "S"},
      {"P.S LIKE '%b'", [&] { return Like(Col("P", "S"), "%b"); }, false, false, ""},
      {"P.K IS NULL (never copied)", [&] { return b_.F(*b_.Is(*Col("P", "K"), 0)); }, true, false, ""},
      {"P.K IS NOT NULL (never copied)", [&] { return b_.F(*b_.Is(*Col("P", "K"), 0, true)); }, true, false, ""},
      {"P.K BETWEEN 1 AND 2", [&] {
         return b_.F(*b_.Between(*Col("P", "K"), *b_.E1(b_.Int(1)), *b_.E1(b_.Int(2))));
       }, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto factor = row.factor();
    EXPECT_EQ(factor->RestrictsTable(&context_, p_), row.restricts);
    std::string field;
    EXPECT_EQ(factor->IsTableRestriction(&context_, p_, field), row.tableRestriction);
    if (row.tableRestriction) {
      EXPECT_EQ(field, row.field);
    }
  }
}

TEST_F(SqlPredicateQueriesTest, RetargetingACopy) {
  // The literal stands on the left, so retargeting has to find the column on the right-hand side.
  auto factor = Cmp(b_.E1(b_.Int(5)), roLess, Col("P", "K"));
  auto copy = b_.Adopt(*factor, &root_);
  // Both the qualifier and the name change: 5 < P.K becomes 5 < Q.S. The copy then restricts Q by
  // S and no longer says anything about P.
  ASSERT_TRUE(copy->RetargetColumn("Q", "S"));
  std::string field;
  EXPECT_TRUE(copy->IsTableRestriction(&context_, q_, field));
  EXPECT_EQ(field, "S");
  EXPECT_FALSE(copy->IsTableRestriction(&context_, p_, field));
  EXPECT_NE(Text(*copy).find("Q.S"), std::string::npos) << Text(*copy);
  // The original is untouched.
  EXPECT_TRUE(factor->IsTableRestriction(&context_, p_, field));
  // Kinds that cannot be retargeted.
  EXPECT_FALSE(b_.F(*b_.Is(*Col("P", "K"), 0))->RetargetColumn("Q", "K"));
  // IN counts as a table restriction above and still cannot be retargeted, so a true
  // IsTableRestriction does not promise that RetargetColumn will succeed.
  EXPECT_FALSE(In(Col("P", "K"), b_.Int(1))->RetargetColumn("Q", "K"));
  // A comparison of two literals has no column to point elsewhere, and the call reports this by
  // returning false.
  EXPECT_FALSE(Cmp(b_.E1(b_.Int(1)), roEqual, b_.E1(b_.Int(2)))->RetargetColumn("Q", "K"));
}

}  // namespace
