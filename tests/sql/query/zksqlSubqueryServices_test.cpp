// The sub-query services of a SELECT (built from SQL text) as expressions
// use them: scalar values, EXISTS, IN membership, ALL/ANY, MATCH, and their
// messages.
#include <gmock/gmock.h>

#include <string>

#include "zksqlSelectTestFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SqlSubqueryTest : public SqlSelectTest {
 protected:
  // The SELECT `text` builds to, bound to the database.
  TzkSqlSELECT* Sub(const std::string& text) {
    TzkSqlSELECT& s = Query(text);
    s.SetDatabase(&DbProxy());
    return &s;
  }
  static std::string Text(const TzkVariant& v) { return v.IsNull() ? "NULL" : zkVarToStr(v); }
};

TEST_F(SqlSubqueryTest, ScalarValueWithNoneOneAndTwoRows) {
  FillT(6);
  TzkVariant v;
  Sub("SELECT b FROM t WHERE a > 10")->GetScalarValue(&context_, v);
  EXPECT_TRUE(v.IsNull());
  Sub("SELECT c FROM t WHERE a = 2")->GetScalarValue(&context_, v);
  EXPECT_EQ("two", Text(v));
  // b is NULL for a = 4: the message shows "<null>" for it.
  try {
    Sub("SELECT b FROM t WHERE a >= 4")->GetScalarValue(&context_, v);
    ADD_FAILURE() << "two rows accepted";
  } catch (const Exception& e) {
    EXPECT_THAT(e.Message(), StartsWith("Scalar sub-query expected:\""));
    EXPECT_THAT(e.Message(), HasSubstr("\". First two row values in sub-query result were: (<null>),(2)"));
  }
  // Two visible columns with a single row.
  TzkSqlSELECT* two = Sub("SELECT a, b FROM t WHERE a = 1");
  try {
    two->GetScalarValue(&context_, v);
    ADD_FAILURE() << "two columns accepted";
  } catch (const EzkSqlException& e) {
    EXPECT_THAT(e.Message(), HasSubstr("Single-value query expected:\"SELECT a,"));
  }
}

TEST_F(SqlSubqueryTest, ExistsAnswersWhetherThereIsARow) {
  FillT(6);
  EXPECT_FALSE(Sub("SELECT a FROM t WHERE a > 6")->HasRows(&context_));
  EXPECT_TRUE(Sub("SELECT a FROM t WHERE a > 0")->HasRows(&context_));
}

// b over t(6) is 1, 2, 0, NULL, 2, 0. The answers do not depend on row
// order (ascending and descending give the same).
TEST_F(SqlSubqueryTest, AllAndAnyWithNullRowsInBothOrders) {
  FillT(6);
  struct Case {
    bool all;
    TzkSqlRelOp op;
    int32_t left;
    int64_t whereAbove;  // rows with a > this
    const char* expected;
  } cases[] = {
      {true, roGreater, 5, 0, "NULL"},   // holds for all non-NULL rows, one NULL
      {true, roGreater, 1, 0, "False"},  // fails on 2 before or after the NULL
      {true, roEqual, 1, 6, "True"},     // empty: TRUE
      {true, roGreater, 5, 4, "True"},   // rows 2, 0
      {false, roEqual, 2, 0, "True"},
      {false, roEqual, 7, 0, "NULL"},  // no match, a NULL row
      {false, roEqual, 7, 4, "False"},
      {false, roEqual, 1, 6, "False"},  // empty: FALSE
  };
  for (const Case& c : cases) {
    for (bool descending : {false, true}) {
      TzkSqlSELECT* s =
          Sub("SELECT b FROM t WHERE a > " + std::to_string(c.whereAbove) + (descending ? " ORDER BY b DESC" : ""));
      TzkVariant result;
      if (c.all)
        s->CompareAll(&context_, c.op, TzkVariant::FromInteger(c.left), nullptr, result);
      else
        s->CompareAny(&context_, c.op, TzkVariant::FromInteger(c.left), nullptr, result);
      EXPECT_EQ(c.expected, Text(result)) << (c.all ? "ALL " : "ANY ") << int(c.op) << " " << c.left << " above "
                                          << c.whereAbove << (descending ? " desc" : "");
    }
  }
}

TEST_F(SqlSubqueryTest, MembershipAnswersAsEquality) {
  FillT(6);
  struct Case {
    const char* column;
    TzkVariant probe;
    const char* expected;
  } cases[] = {
      {"a", TzkVariant::FromInteger(2), "True"},
      {"a", TzkVariant::FromDouble(1.5), "False"},  // not stored as 1 first
      {"a", TzkVariant::FromDouble(3.0), "True"},
      {"c", TzkVariant::FromString("two"), "True"},
      {"c", TzkVariant::FromString("twox"), "NULL"},  // not cut to "two"; c has a NULL row
      {"b", TzkVariant::FromInteger(7), "NULL"},
      {"b", TzkVariant::FromInteger(0), "True"},
  };
  for (Case& c : cases) {
    TzkVariant result;
    Sub(std::string("SELECT ") + c.column + " FROM t")->IsMember(&context_, c.probe, nullptr, result);
    EXPECT_EQ(c.expected, Text(result)) << c.column << " " << Text(c.probe);
  }
  TzkVariant result;
  Sub("SELECT a FROM t WHERE a < 4")->IsMember(&context_, TzkVariant::FromInteger(5), nullptr, result);
  EXPECT_EQ("False", Text(result));
}

TEST_F(SqlSubqueryTest, InAgainstTwoColumnsIsRefused) {
  FillT(3);
  TzkSqlSELECT* s = Sub("SELECT a, b FROM t");
  TzkVariant result;
  try {
    s->IsMember(&context_, TzkVariant::FromInteger(1), nullptr, result);
    ADD_FAILURE() << "two columns accepted";
  } catch (const Exception& e) {
    EXPECT_EQ("Error in IN clause: Single-column query expected", e.Message());
  }
}

// An uncorrelated sub-query keeps its result between uses.
TEST_F(SqlSubqueryTest, UncorrelatedResultIsKeptBetweenProbes) {
  FillT(6);
  TzkSqlSELECT* s = Sub("SELECT a FROM t");
  TzkVariant result;
  s->IsMember(&context_, TzkVariant::FromInteger(1), nullptr, result);
  TzkSqlTableProxy* kept = s->KeptResult();
  ASSERT_NE(nullptr, kept);
  for (int i = 2; i <= 6; ++i) {
    s->IsMember(&context_, TzkVariant::FromInteger(i), nullptr, result);
    EXPECT_EQ("True", Text(result));
    EXPECT_EQ(kept, s->KeptResult());
  }
}

TEST_F(SqlSubqueryTest, MatchRowSimpleUniqueAndPartial) {
  Insert("t", {{I(1), I(1), N()}, {I(2), I(1), N()}, {I(3), I(2), N()}});
  TzkSqlSELECT* s = Sub("SELECT b, a FROM t");
  EXPECT_TRUE(s->MatchRow(&context_, {I(1), I(2)}, false, false));
  EXPECT_FALSE(s->MatchRow(&context_, {I(1), I(3)}, false, false));
  EXPECT_TRUE(s->MatchRow(&context_, {I(1), N()}, false, false));  // a NULL part matches (simple)
  EXPECT_TRUE(s->MatchRow(&context_, {I(1), N()}, false, true) && !s->MatchRow(&context_, {I(1), N()}, true, true))
      << "PARTIAL: two rows have b = 1";
  EXPECT_TRUE(s->MatchRow(&context_, {I(2), N()}, true, true));
  EXPECT_FALSE(s->MatchRow(&context_, {I(5), N()}, false, true));
}

}  // namespace

namespace {

// Integer probes of a kept integer column answer from sorted values; they
// agree with the row-by-row comparison (a Double probe takes that path),
// and a new build of the result is seen.
TEST_F(SqlSubqueryTest, KeptIntegerMembershipAgreesWithTheScan) {
  FillT(6);
  for (const char* column : {"a", "b"}) {
    TzkSqlSELECT* s = Sub(std::string("SELECT ") + column + " FROM t");
    for (int i = -1; i <= 8; ++i) {
      TzkVariant byKey, byScan;
      s->IsMember(&context_, TzkVariant::FromInteger(i), nullptr, byKey);
      s->IsMember(&context_, TzkVariant::FromDouble(i), nullptr, byScan);
      EXPECT_EQ(Text(byScan), Text(byKey)) << column << " " << i;
    }
  }
  TzkSqlSELECT* s = Sub("SELECT a FROM t");
  TzkVariant result;
  s->IsMember(&context_, TzkVariant::FromInteger(9), nullptr, result);
  EXPECT_EQ("False", Text(result));
  Insert("t", {{I(9), I(0), N()}});
  s->FreeResult();
  s->IsMember(&context_, TzkVariant::FromInteger(9), nullptr, result);
  EXPECT_EQ("True", Text(result));
}

}  // namespace
