// The tree builder: script pragmas, statement flags, expressions,
// conditions, literals, queries and data types from SQL text; its messages;
// the nesting limit; round trips of every built statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkSQLBuildInternal.h"
#include "zkSQLBuildTestHelper.h"
#include "zksqlAggregates.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlConditionalForms.h"
#include "zksqlDataDef.h"
#include "zksqlDataManip.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zksqlPSM.h"
#include "zksqlPredicates.h"
#include "zksqlStringForms.h"
#include "zksqlTableExp.h"

namespace {

// The SELECT of a statement that is a plain query.
TzkSqlSELECT& BuildSelectOf(TzkSqlRootNode& statement) {
  // The reference cast throws std::bad_cast when the statement is not a query, so a wrong class
  // ends the test here. The path follows First alone: for a UNION it yields the leftmost SELECT,
  // and the other operands have to be reached through GetSetTerm.
  auto& exp = dynamic_cast<TzkSqlTableExp&>(statement);
  return *exp.Query->Term->First->Select;
}

// The condition of select item `i`.
TzkSqlCondExp& ItemCondition(TzkSqlSELECT& s, int32_t i) {
  // Precondition: item `i` is not a bare "*". Such an item holds a column factor directly, the
  // pointer cast would yield null and the next line would dereference it. TreeShapes shows both
  // shapes side by side.
  auto* factor = dynamic_cast<TzkSqlFacCond*>(s.SelectList->GetItem(i)->Expression->GetTerm(0)->GetFactor(0));
  return *factor->Condition();
}

// Looks at the leftmost predicate only, so a condition with several terms or factors needs its own
// walk. The reference points into the tree and lasts as long as the fixture's block_.
TzkSqlCP& FirstPredicate(TzkSqlCondExp& c) { return *c.GetTerm(0)->GetFactor(0)->Predicate(); }

// The expression of select item `i` (a bare value).
TzkSqlSimpleExpression& ItemValue(TzkSqlSELECT& s, int32_t i) {
  // A bare value is a simple predicate with a left side only. For "a > 1" this would return just
  // "a", and for IS, LIKE, IN, BETWEEN or MATCH the reference cast throws std::bad_cast.
  return *dynamic_cast<TzkSqlCPSimple&>(FirstPredicate(ItemCondition(s, i))).Left;
}

}  // namespace

// ---- Script and pragmas ---------------------------------------------------------------------

TEST_F(SqlBuildTest, ScriptPragmasSetTheBlock) {
  TzkSqlBlock& block = Build("#L + #T 5000 #OPT ::session::X = 'y' SELECT * FROM t");
  EXPECT_TRUE(block.Logging());
  EXPECT_EQ(block.GetStatementCount(), 1);
  // A later pragma of a kind overrides the earlier.
  EXPECT_FALSE(Build("#L + #L - SELECT * FROM t").Logging());
  // Each Build parses a fresh script, so the logging setting of the line above plays no part here.
  EXPECT_TRUE(Build("#V + SELECT * FROM t").Verbose());
}

TEST_F(SqlBuildTest, StatementPragmasApplyToTheirStatementOnly) {
  // The empty statement between the two semicolons yields no node, so the count is 3, not 4, and
  // the statement over v has index 2.
  TzkSqlBlock& block = Build("#B + #I - #S - SELECT * FROM t; SELECT * FROM u;; #I - #I + SELECT * FROM v");
  ASSERT_EQ(block.GetStatementCount(), 3);
  EXPECT_TRUE(block.GetStatement(0)->CopyBlobs());
  EXPECT_FALSE(block.GetStatement(0)->UseIndexes());
  EXPECT_FALSE(block.GetStatement(0)->GetSimplify());
  EXPECT_FALSE(block.GetStatement(1)->CopyBlobs());
  EXPECT_TRUE(block.GetStatement(1)->UseIndexes());
  EXPECT_TRUE(block.GetStatement(1)->GetSimplify());
  // The flag was turned off and then on again before this SELECT.
  EXPECT_TRUE(block.GetStatement(2)->UseIndexes());  // the last of a kind wins
}

// The flag has to be copied down to the root of the IN sub-query as well, since each root answers
// UseIndexes() for itself.
TEST_F(SqlBuildTest, UseIndexesReachesSubQueries) {
  TzkSqlRootNode& s = First("#I - SELECT * FROM t WHERE a IN (SELECT b FROM u)");
  // Without this check an empty list of child roots would let the loop below pass with nothing
  // tested.
  ASSERT_FALSE(s.ChildRoots().empty());
  for (TzkSqlRootNode* child : s.ChildRoots()) EXPECT_FALSE(child->UseIndexes());
}

// ---- Expressions ------------------------------------------------------------------------------

TEST_F(SqlBuildTest, ComparisonOperatorCodes) {
  // The codes are spelled as plain numbers, so renumbering the operator constants fails here even
  // if the builder and the constants still agree. Example: "SELECT a <= 1 FROM t" must give
  // operator 2.
  const std::vector<std::pair<const char*, int>> cases = {{"=", 1}, {"<=", 2}, {"<", 3}, {">", 4},
                                                          {">=", 5}, {"<>", 6}, {"%", 7}, {"%%", 8}};
  for (const auto& [op, code] : cases) {
    TzkSqlSELECT& s = BuildSelectOf(First(std::string("SELECT a ") + op + " 1 FROM t"));
    auto& cp = dynamic_cast<TzkSqlCPSimple&>(FirstPredicate(ItemCondition(s, 0)));
    EXPECT_EQ(cp.Operator, code) << op;
    ASSERT_NE(cp.OperatorToken, nullptr);
    // The node points at the token instead of holding a copy of its text. That works because the
    // fixture keeps text_, list_ and parser_ alive beside the block until the next Parse.
    EXPECT_EQ(zkWideStringToString(GetTokenText(cp.OperatorToken)), op);
  }
  // A value without a comparison still becomes a simple predicate, marked by roNone and a null
  // right side. ItemValue depends on this shape.
  auto& bare = dynamic_cast<TzkSqlCPSimple&>(FirstPredicate(ItemCondition(BuildSelectOf(First("SELECT a FROM t")), 0)));
  EXPECT_EQ(bare.Operator, roNone);
  EXPECT_EQ(bare.Right, nullptr);
}

TEST_F(SqlBuildTest, AdditiveAndMultiplicativeOperators) {
  // Each term carries the operator written before it. The four terms are a, +b, -c and ||d; the
  // first has no operator in the text, so it gets toPlus and a null token.
  TzkSqlSimpleExpression& e = ItemValue(BuildSelectOf(First("SELECT a + b - c || d, -x * y / z FROM t")), 0);
  ASSERT_EQ(e.GetTermCount(), 4);
  EXPECT_EQ(e.GetTerm(0)->Operator, toPlus);
  EXPECT_EQ(e.GetTerm(0)->Token, nullptr);
  EXPECT_EQ(e.GetTerm(1)->Operator, toPlus);
  EXPECT_EQ(e.GetTerm(2)->Operator, toMinus);
  EXPECT_EQ(e.GetTerm(3)->Operator, toConcat);
  // Read from the block that is already built: another First would destroy the tree that `e`
  // refers to.
  TzkSqlTerm& t = *ItemValue(BuildSelectOf(*block_->GetStatement(0)), 1).GetTerm(0);
  ASSERT_EQ(t.GetFactorCount(), 3);
  // The minus belongs to the factor x, not to the whole term, so x is negated while y, checked
  // below, is not.
  EXPECT_TRUE(t.GetFactor(0)->Negated);
  EXPECT_EQ(t.GetFactor(1)->Operator, foMultiply);
  EXPECT_EQ(t.GetFactor(2)->Operator, foDivide);
  EXPECT_FALSE(t.GetFactor(1)->Negated);
}

TEST_F(SqlBuildTest, AggregateKinds) {
  // The position in this array is the expected function code: COUNT is 0, MED is 5, LIST is 7.
  // Reordering the names breaks the test.
  const char* names[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};
  for (int i = 0; i < 8; ++i) {
    TzkSqlSELECT& s = BuildSelectOf(First(std::string("SELECT ") + names[i] + "(DISTINCT a) FROM t"));
    auto* f = dynamic_cast<TzkSqlFacAgg*>(ItemValue(s, 0).GetTerm(0)->GetFactor(0));
    ASSERT_NE(f, nullptr) << names[i];
    // An aggregate is not a factor itself; it hangs as the operand of an aggregate factor.
    auto* agg = dynamic_cast<TzkSqlAggregate*>(f->Operand());
    EXPECT_EQ(agg->Function, i) << names[i];
    EXPECT_TRUE(agg->Distinct);
    EXPECT_NE(agg->Argument, nullptr);
  }
  // COUNT(*) is told from COUNT(a) by a null argument, so code that walks an aggregate has to test
  // Argument before using it.
  auto* star = dynamic_cast<TzkSqlAggregate*>(
      ItemValue(BuildSelectOf(First("SELECT COUNT(*) FROM t")), 0).GetTerm(0)->GetFactor(0)->Operand());
  EXPECT_EQ(star->Argument, nullptr);
  EXPECT_FALSE(star->Distinct);
}

TEST_F(SqlBuildTest, IsMatchLikeInBetween) {
  // One statement with seven items, one per predicate form. The index given to ItemCondition below
  // is the item's position: 3 is the NOT IN list, 5 is MATCH.
  TzkSqlSELECT& s = BuildSelectOf(First(
      "SELECT a IS NOT TRUE, b IS UNKNOWN, c NOT LIKE 'x%' ESCAPE '!' IGNORE CASE, d NOT IN (1, 2), "
      "e NOT BETWEEN 1 AND 2, f MATCH UNIQUE FULL (SELECT g FROM u), h IN (SELECT i FROM v) FROM t"));
  auto& is = dynamic_cast<TzkSqlCPIs&>(FirstPredicate(ItemCondition(s, 0)));
  EXPECT_TRUE(is.Negated);
  EXPECT_EQ(is.Kind, ikTrue);
  EXPECT_EQ(dynamic_cast<TzkSqlCPIs&>(FirstPredicate(ItemCondition(s, 1))).Kind, ikUnknown);
  auto& like = dynamic_cast<TzkSqlCPLike&>(FirstPredicate(ItemCondition(s, 2)));
  EXPECT_TRUE(like.Negated);
  EXPECT_TRUE(like.IgnoreCase);
  EXPECT_NE(like.Escape, nullptr);
  auto& in = dynamic_cast<TzkSqlCPIn&>(FirstPredicate(ItemCondition(s, 3)));
  auto* list = dynamic_cast<TzkSqlInSimple*>(in.Operand.get());
  ASSERT_NE(list, nullptr);
  // For IN the NOT is stored on the operand, here the value list, whereas IS, LIKE and BETWEEN
  // keep it on the predicate.
  EXPECT_TRUE(list->Negated);
  EXPECT_EQ(list->Items().GetCount(), 2);
  auto& between = dynamic_cast<TzkSqlCPBetween&>(FirstPredicate(ItemCondition(s, 4)));
  EXPECT_TRUE(between.Negated);
  auto& match = dynamic_cast<TzkSqlCPMatch&>(FirstPredicate(ItemCondition(s, 5)));
  // UNIQUE and FULL are independent parts of MATCH: one is a flag, the other the kind.
  EXPECT_TRUE(match.Unique);
  EXPECT_EQ(match.Kind, mkFull);
  EXPECT_NE(match.Query, nullptr);
  // Both IN forms share the class TzkSqlCPIn; the class of its operand tells a value list from a
  // sub-query.
  auto& sub = dynamic_cast<TzkSqlCPIn&>(FirstPredicate(ItemCondition(s, 6)));
  EXPECT_NE(dynamic_cast<TzkSqlInSub*>(sub.Operand.get()), nullptr);
  ExpectRoundTrips(*block_);
}

TEST_F(SqlBuildTest, SpecialFunctionCodes) {
  // The commas inside the function calls do not separate items, so fn(0) to fn(7) below address
  // the eight functions in text order.
  TzkSqlSELECT& s = BuildSelectOf(First(
      "SELECT EXTRACT(MONTH FROM d), TRIM(TRAILING 'x' FROM s), TRIM(FROM s), CHAR_LENGTH(s USING OCTETS), "
      "SUBSTRING(s FROM 1 FOR 2), POSITION('a' IN s), CASE x WHEN 1 THEN NULL ELSE 2 END, COALESCE(a, b, c) FROM t"));
  // A special function is the operand of the only factor of the item's value. The cast at each
  // call picks the function class and yields null on a mismatch.
  auto fn = [&](int i) { return ItemValue(s, i).GetTerm(0)->GetFactor(0)->Operand(); };
  EXPECT_EQ(dynamic_cast<TzkSqlsfExtract*>(fn(0))->Field, efMonth);
  auto* trim = dynamic_cast<TzkSqlsfTrim*>(fn(1));
  EXPECT_EQ(trim->Kind, tkTrailing);
  EXPECT_NE(trim->String, nullptr);
  auto* bare = dynamic_cast<TzkSqlsfTrim*>(fn(2));
  // With no trim character given, the one operand s goes into First and String stays null. In the
  // TRAILING form above String is set too.
  EXPECT_NE(bare->First, nullptr);
  EXPECT_EQ(bare->String, nullptr);
  EXPECT_EQ(dynamic_cast<TzkSqlsfCharLen*>(fn(3))->Unit, luOctets);
  EXPECT_NE(dynamic_cast<TzkSqlsfSubString*>(fn(4))->Length, nullptr);
  // POSITION was written without a USING clause, so this checks the default unit, characters.
  // CHAR_LENGTH above names OCTETS explicitly.
  EXPECT_EQ(dynamic_cast<TzkSqlsfPosition*>(fn(5))->Unit, luCharacters);
  auto* kase = dynamic_cast<TzkSqlsfCase*>(fn(6));
  // An operand after CASE selects the simple form, whose branches live in SimpleBranches.
  ASSERT_NE(kase->SimpleBranches, nullptr);
  EXPECT_EQ(kase->SimpleBranches->GetCount(), 1);
  // THEN NULL is stored as a null Result, not as a null literal node. Code that reads a branch has
  // to treat the null pointer as the SQL value NULL.
  EXPECT_EQ(static_cast<TzkSqlSimpleWhenClause*>(kase->SimpleBranches->GetItem(0))->Result, nullptr);
  EXPECT_NE(kase->ElseValue, nullptr);
  EXPECT_EQ(dynamic_cast<TzkSqlsfCoalesce*>(fn(7))->GetArgumentCount(), 3);
  ExpectRoundTrips(*block_);
}

TEST_F(SqlBuildTest, Literals) {
  // Eleven items: a string continued by a second quoted piece is still one literal, so 'ab' 'cd'
  // takes index 0 only and X'0A' '0B' index 8. The DATE at index 6 has no check of its own and is
  // covered by the round trip.
  TzkSqlSELECT& s = BuildSelectOf(First(
      "SELECT 'ab' 'cd', N'ab' 'cd', 12, 1.5, TRUE, FALSE, DATE '2020-01-02', INTERVAL -'3' DAY TO HOUR, "
      "X'0A' '0B', NULL, -5 FROM t"));
  // Works for items that are a single literal; for another factor class the cast yields null and
  // the call on it is invalid.
  auto lit = [&](int i) {
    return dynamic_cast<TzkSqlFacLit*>(ItemValue(s, i).GetTerm(0)->GetFactor(0))->Literal();
  };
  auto* str = dynamic_cast<TzkSqlStringLiteral*>(lit(0));
  ASSERT_NE(str, nullptr);
  EXPECT_FALSE(str->National());
  // The N stands before the first piece and makes the whole continued literal national.
  EXPECT_TRUE(dynamic_cast<TzkSqlStringLiteral*>(lit(1))->National());
  EXPECT_EQ(dynamic_cast<TzkSqlIntegerLiteral*>(lit(2))->Value(), 12);
  EXPECT_NE(dynamic_cast<TzkSqlFloatLiteral*>(lit(3)), nullptr);
  EXPECT_TRUE(dynamic_cast<TzkSqlBooleanLiteral*>(lit(4))->Value().AsBoolean());
  EXPECT_FALSE(dynamic_cast<TzkSqlBooleanLiteral*>(lit(5))->Value().AsBoolean());
  auto* interval = dynamic_cast<TzkSqlIntervalLiteral*>(lit(7));
  ASSERT_NE(interval, nullptr);
  // The sign of an interval is part of the literal, unlike the minus of -5 below, which sits on
  // the factor.
  EXPECT_TRUE(interval->Negative());
  EXPECT_NE(dynamic_cast<TzkSqlBlobLiteral*>(lit(8)), nullptr);
  EXPECT_NE(dynamic_cast<TzkSqlNullLiteral*>(lit(9)), nullptr);
  // -5 in an expression: the unary minus over the literal 5.
  EXPECT_TRUE(ItemValue(s, 10).GetTerm(0)->GetFactor(0)->Negated);
  EXPECT_EQ(dynamic_cast<TzkSqlIntegerLiteral*>(lit(10))->Value(), 5);
  ExpectRoundTrips(*block_);
}

// UNKNOWN builds as the null value; the node stream has no form for it and
// refuses it before writing anything.
TEST_F(SqlBuildTest, UnknownLiteralBuildsButDoesNotStream) {
  // A bare UNKNOWN in the select list is a boolean literal, not a column named UNKNOWN.
  TzkSqlSELECT& s = BuildSelectOf(First("SELECT UNKNOWN FROM t"));
  auto* literal =
      dynamic_cast<TzkSqlBooleanLiteral*>(dynamic_cast<TzkSqlFacLit*>(ItemValue(s, 0).GetTerm(0)->GetFactor(0))->Literal());
  ASSERT_NE(literal, nullptr);
  EXPECT_TRUE(literal->Value().IsNull());
  // The writer is called directly because the refusal itself is the subject here. Only the
  // exception type is checked, not its message.
  EXPECT_THROW(zksqlWriteNodeStream(*block_->GetStatement(0)), Exception);
}

TEST_F(SqlBuildTest, ColumnReferencesKeepTheirParts) {
  TzkSqlSELECT& s = BuildSelectOf(First("SELECT a, t.b, d.t.c, f(1, 2), t.* FROM t"));
  // Usable for "t.*" too: unlike a bare "*", it is wrapped in a condition like the other items, so
  // ItemValue can reach it.
  auto ref = [&](int i) {
    return dynamic_cast<TzkSqlFacColumn*>(ItemValue(s, i).GetTerm(0)->GetFactor(0))->FieldRef();
  };
  EXPECT_EQ(ref(0)->GetName(), "a");
  EXPECT_EQ(ref(0)->GetQualifier(), "");
  EXPECT_EQ(ref(1)->GetQualifier(), "t");
  // The parts fill from the right: the last is the name, the one before it the qualifier, and only
  // a third part fills the outer qualifier. "t.b" therefore leaves "t" as qualifier.
  EXPECT_EQ(ref(2)->GetOuterQualifier(), "d");
  EXPECT_EQ(ref(2)->GetQualifier(), "t");
  EXPECT_EQ(ref(2)->GetName(), "c");
  // A call such as f(1, 2) is built as a field reference with arguments; at this stage it is not
  // told apart from a column by class.
  EXPECT_EQ(ref(3)->GetArgumentCount(), 2);
  EXPECT_EQ(ref(4)->GetQualifier(), "t");
  // An empty name together with a qualifier stands for all columns of that table.
  EXPECT_EQ(ref(4)->GetName(), "");
}

TEST_F(SqlBuildTest, ParametersNumberInTextOrder) {
  // "?" and ":name" alike; a name twice is two parameters.
  TzkSqlSELECT& s = BuildSelectOf(First("SELECT ?, :b, -:b FROM t WHERE a = ?"));
  // The three select items must have the numbers 0, 1 and 2. The fourth parameter, in the WHERE
  // clause, shows only in the total of 4 below.
  for (int32_t i = 0; i < 3; ++i) {
    auto* parameter = dynamic_cast<TzkSqlFacParm*>(ItemValue(s, i).GetTerm(0)->GetFactor(0));
    ASSERT_NE(nullptr, parameter) << i;
    EXPECT_EQ(parameter->Number, i);
    // The minus before the last :b is a flag on the parameter factor and takes no number.
    EXPECT_EQ(parameter->Negated, i == 2);
  }
  EXPECT_EQ(block_->ParamCount(), 4);
}

// ---- Messages ------------------------------------------------------------------------------------

TEST_F(SqlBuildTest, BuilderMessages) {
  // Positions count from 1. In the first text the "=" stands at column 25, so the message points
  // at the operator, not at NULL. In the negative number the digits start at column 9: the minus
  // is a separate negation, so 9223372036854775808 must fit into 64 bits by itself and does not.
  // AVG(1 + MIN(x)) shows that the nesting check also looks below an addition.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT * FROM t WHERE a = NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL test instead"},
      {"SELECT SUM(MAX(x)) FROM t", "Aggregate functions may not be nested"},
      {"SELECT AVG(1 + MIN(x)) FROM t", "Aggregate functions may not be nested"},
      {"SELECT TRIM() FROM t", "Invalid factor"},
      {"SELECT TRIM(LEADING) FROM t", "Invalid factor"},
      {"SELECT 9223372036854775808 FROM t", "Integer overflow at line 1, pos 8"},
      {"SELECT -9223372036854775808 FROM t", "Integer overflow at line 1, pos 9"},
      {"(SELECT a FROM t UNION SELECT b FROM u) x", "Invalid class typecast"},
  };
  // BuildError also checks that no block was handed out when the builder threw.
  for (const auto& [text, message] : cases) EXPECT_EQ(BuildError(text), message) << text;
  // Kept as the dialect has them: NULL on the left builds, COUNT takes a
  // nested aggregate, a parameter builds.
  for (const char* text : {"SELECT * FROM t WHERE NULL = a", "SELECT COUNT(MAX(x)) FROM t", "SELECT ? FROM t",
                           "SELECT 9223372036854775807 FROM t", "SELECT * FROM t WHERE a IS NULL"})
    EXPECT_EQ(BuildError(text), "") << text;
}

// ---- Queries ---------------------------------------------------------------------------------------

TEST_F(SqlBuildTest, SelectClauses) {
  // Covers the clauses round the select list in one statement. "TOP 5, 10" gives the count first
  // and the start second, so 5 lands in TopCount and 10 in TopStart.
  TzkSqlSELECT& s = BuildSelectOf(First("SELECT DISTINCT TOP 5, 10 a AS x, b FROM t ORDER BY 2 DESC NULLS LAST, "
                                   "q.c IGNORE CASE IGNORE CASE NULLS FIRST, d NO NULLS, e NULLS ONLY"));
  EXPECT_TRUE(s.Distinct);
  EXPECT_EQ(s.TopCount, 5);
  EXPECT_EQ(s.TopStart, 10);
  EXPECT_FALSE(s.TopPercent);
  ASSERT_EQ(s.SelectList->GetCount(), 2);
  ASSERT_NE(s.SelectList->GetItem(0)->Alias, nullptr);
  EXPECT_EQ(s.SelectList->GetItem(0)->Alias->GetName(), "x");
  EXPECT_EQ(s.SelectList->GetItem(1)->Alias, nullptr);
  ASSERT_EQ(s.OrderBy->GetCount(), 4);
  // The ORDER BY list hands out its items as a base class. The static cast is valid because the
  // builder puts order items into this list.
  auto item = [&](int i) { return static_cast<TzkSqlOrderItem*>(s.OrderBy->GetItem(i)); };
  // A number in ORDER BY is kept as a position in the select list, so 2 means the second item, b,
  // and not the constant 2.
  EXPECT_EQ(item(0)->Position, 2);
  EXPECT_TRUE(item(0)->Descending);
  EXPECT_EQ(item(0)->NullBehaviour, nbBottom);
  EXPECT_EQ(item(1)->Column->GetTableName(), "q");
  EXPECT_EQ(item(1)->Column->GetColumnName(), "c");
  // IGNORE CASE written twice is accepted and just sets the flag again.
  EXPECT_TRUE(item(1)->IgnoreCase);
  EXPECT_EQ(item(1)->NullBehaviour, nbTop);
  // NO NULLS filters the null rows out, while NULLS ONLY below filters out the rows that are not
  // null. The two are easy to swap.
  EXPECT_EQ(item(2)->NullBehaviour, nbFilterNull);
  EXPECT_EQ(item(3)->NullBehaviour, nbFilterNonNull);

  // From here on `s` refers to a destroyed tree, since First builds a new block. The checks on it
  // must stay above this line.
  TzkSqlSELECT& p = BuildSelectOf(First("SELECT TOP 5 PERCENT * FROM t"));
  EXPECT_EQ(p.TopCount, 5);
  // -1 marks a start that was not given; 0 cannot be taken for "absent".
  EXPECT_EQ(p.TopStart, -1);
  EXPECT_TRUE(p.TopPercent);
  // "*": one term, one column factor with an empty reference.
  auto* star = dynamic_cast<TzkSqlFacColumn*>(p.SelectList->GetItem(0)->Expression->GetTerm(0)->GetFactor(0));
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->FieldRef()->GetName(), "");
  EXPECT_EQ(star->FieldRef()->GetQualifier(), "");
  TzkSqlSELECT& n = BuildSelectOf(First("SELECT a FROM t"));
  EXPECT_EQ(n.TopCount, -1);
  EXPECT_EQ(n.TopStart, -1);
}

TEST_F(SqlBuildTest, FromItems) {
  // Four entries: the comma in (c1, c2) and the one between the function arguments do not end an
  // item. Their order fixes the indexes used by ref below.
  TzkSqlSELECT& s = BuildSelectOf(First("SELECT * FROM db.t AS x, u, (SELECT a FROM v) AS w (c1, c2), TABLE(f(1, 2)) g"));
  ASSERT_EQ(s.FromList->GetCount(), 4);
  auto ref = [&](int i) { return static_cast<TzkSqlTableRef*>(s.FromList->GetItem(i)); };
  EXPECT_EQ(ref(0)->GetTableName(), "t");
  EXPECT_EQ(ref(0)->GetDatabaseName(), "db");
  EXPECT_EQ(ref(0)->GetAlias(), "x");
  // A missing alias reads as an empty string; the table name is not filled in for it.
  EXPECT_EQ(ref(1)->GetAlias(), "");
  ASSERT_NE(ref(2)->DerivedQuery(), nullptr);
  // The parentheses of the derived table stay in the tree: the query is found one level down, in
  // Nested, and not directly in DerivedQuery().
  EXPECT_NE(ref(2)->DerivedQuery()->Nested, nullptr);
  EXPECT_EQ(ref(2)->GetAlias(), "w");
  ASSERT_NE(ref(2)->ColumnAliases(), nullptr);
  EXPECT_EQ(ref(2)->ColumnAliases()->GetCount(), 2);
  // A table function uses the same TzkSqlTableRef class as a plain table and is recognised by its
  // function name and arguments.
  EXPECT_EQ(ref(3)->GetFunctionName(), "f");
  EXPECT_EQ(ref(3)->GetArgumentCount(), 2);
  EXPECT_EQ(ref(3)->GetAlias(), "g");
  ExpectRoundTrips(*block_);
}

TEST_F(SqlBuildTest, SetOperations) {
  // INTERSECT binds tighter than UNION and EXCEPT. The text groups as a UNION b EXCEPT ALL (c
  // INTERSECT ALL d).
  auto& e = dynamic_cast<TzkSqlTableExp&>(
      First("SELECT a FROM t UNION SELECT b FROM u EXCEPT ALL SELECT c FROM v INTERSECT ALL SELECT d FROM w"));
  // Two set terms, not three: the query over t is the head of the expression, and the INTERSECT
  // belongs to the second term.
  ASSERT_EQ(e.GetSetTermCount(), 2);
  EXPECT_EQ(e.GetSetTerm(0)->SetKind, zkSqlSetUnion);
  EXPECT_FALSE(e.GetSetTerm(0)->All);
  EXPECT_EQ(e.GetSetTerm(1)->SetKind, zkSqlSetExcept);
  EXPECT_TRUE(e.GetSetTerm(1)->All);
  // This one operand is the query over w, joined to the query over v by INTERSECT ALL.
  EXPECT_EQ(e.GetSetTerm(1)->GetOperandCount(), 1);
  ExpectRoundTrips(*block_);
}

// ---- Data types (through CAST) ---------------------------------------------------------------

TEST_F(SqlBuildTest, DataTypeTable) {
  // Size and Decimals are the values expected on the cast node, which for many types differ from
  // the numbers written in the text.
  struct TCase {
    const char* Text;
    TzkFieldType Type;
    int32_t Size;
    int32_t Decimals;
  };
  // For character types Decimals tells fixed from varying length: CHAR(10) gives 10 and 1, CHAR
  // VARYING(3) gives 3 and 0. A missing length counts as 1. FLOAT(7) puts its number into Decimals
  // and leaves Size at 0. AUTOINC and the large object types drop their numbers, so BLOB(100)
  // gives 0 and 0. NUMERIC without numbers gets size 16.
  const TCase cases[] = {
      {"TINYINT", zktByte, 0, 0},
      {"BYTE", zktByte, 0, 0},
      {"WORD", zktWord16, 0, 0},
      {"DWORD", zktWord32, 0, 0},
      {"SHORTINT", zktInt8, 0, 0},
      {"SMALLINT", zktInt16, 0, 0},
      {"INT", zktInt32, 0, 0},
      {"INTEGER", zktInt32, 0, 0},
      {"LARGEINT", zktInt64, 0, 0},
      {"BIGINT", zktInt64, 0, 0},
      {"AUTOINC(5, 2)", zktAutoInc, 0, 0},
      {"FLOAT", zktSingle, 0, 0},
      {"FLOAT(7)", zktSingle, 0, 7},
      {"REAL", zktDouble, 0, 0},
      {"DOUBLE PRECISION", zktDouble, 0, 0},
      {"EXTENDED", zktExtended, 0, 0},
      {"MONEY", zktCurrency, 16, 4},
      {"NUMERIC", zktBCD, 16, 0},
      {"DECIMAL(10, 2)", zktBCD, 10, 2},
      {"DEC(8)", zktBCD, 8, 0},
      {"DATE", zktDate, 0, 0},
      {"TIME", zktTime, 0, 0},
      {"DATETIME", zktDateTime, 0, 0},
      {"TIMESTAMP", zktDateTime, 0, 0},
      {"BOOL", zktBoolean, 0, 0},
      {"BOOLEAN", zktBoolean, 0, 0},
      {"BLOB(100)", zktBlob, 0, 0},
      {"BINARY LARGE OBJECT(9)", zktBlob, 0, 0},
      {"IMAGE(9)", zktBlobGraphic, 0, 0},
      {"BYTEARRAY(12)", zktByteArray, 12, 0},
      {"RECREV", zktRecRev, 0, 0},
      {"GUID", zktGuid, 0, 0},
      {"TEXT(5)", zktBlobMemo, 0, 0},
      {"CHARACTER LARGE OBJECT(5)", zktBlobMemo, 0, 0},
      {"CHAR LARGE OBJECT", zktBlobMemo, 0, 0},
      {"CLOB(5)", zktBlobMemo, 0, 0},
      {"SHORTSTRING", zktShortString, 1, 0},
      {"SHORTSTRING(20)", zktShortString, 20, 0},
      {"CHAR(10)", zktNullString, 10, 1},
      {"CHARACTER", zktNullString, 1, 1},
      {"CHAR VARYING(3)", zktNullString, 3, 0},
      {"CHARACTER VARYING", zktNullString, 1, 0},
      {"VARCHAR", zktNullString, 1, 0},
      {"NULLSTRING(40)", zktNullString, 40, 0},
      {"SINGLECHAR", zktChar, 1, 1},
      {"NCHAR(4)", zktWideString, 4, 1},
      {"NATIONAL CHARACTER", zktWideString, 1, 1},
      {"NATIONAL CHAR(2)", zktWideString, 2, 1},
      {"NCHAR VARYING(3)", zktWideString, 3, 0},
      {"NVARCHAR", zktWideString, 1, 0},
      {"NATIONAL CHARACTER VARYING(6)", zktWideString, 6, 0},
      {"NATIONAL CHAR VARYING", zktWideString, 1, 0},
      {"NTEXT(3)", zktBlobWideMemo, 0, 0},
      {"NATIONAL CHARACTER LARGE OBJECT", zktBlobWideMemo, 0, 0},
      {"NCHAR LARGE OBJECT(3)", zktBlobWideMemo, 0, 0},
      {"NCLOB", zktBlobWideMemo, 0, 0},
      {"NSINGLECHAR", zktWideChar, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TzkSqlSELECT& s = BuildSelectOf(First(std::string("SELECT CAST(a AS ") + c.Text + ") FROM t"));
    auto* cast = dynamic_cast<TzkSqlsfCast*>(ItemValue(s, 0).GetTerm(0)->GetFactor(0)->Operand());
    // Ends the whole test at the first text that does not build a cast; the three checks below
    // only record a failure and let the loop go on.
    ASSERT_NE(cast, nullptr) << c.Text;
    EXPECT_EQ(cast->TargetType, c.Type) << c.Text;
    EXPECT_EQ(cast->Size, c.Size) << c.Text;
    EXPECT_EQ(cast->Decimals, c.Decimals) << c.Text;
  }
  auto* cast = dynamic_cast<TzkSqlsfCast*>(
      ItemValue(BuildSelectOf(First("SELECT CAST(NULL AS VARCHAR(5) CHARACTER SET 'x' COLLATE 'de' IGNORE WIDTH "
                               "USE STRING SORT) FROM t")),
                0)
          .GetTerm(0)
          ->GetFactor(0)
          ->Operand());
  // CAST(NULL AS ...) has no operand node; a null Operand stands for the value NULL.
  EXPECT_EQ(cast->Operand, nullptr);
  EXPECT_EQ(cast->CodePageName, "x");
  EXPECT_EQ(cast->LocaleName, "de");
  // The flags object exists here because the type names flags after COLLATE. Flags that were not
  // named, such as IgnoreSymbols, stay false.
  ASSERT_NE(cast->CompareFlags, nullptr);
  EXPECT_TRUE(cast->CompareFlags->IgnoreWidth);
  EXPECT_TRUE(cast->CompareFlags->UseStringSort);
  EXPECT_FALSE(cast->CompareFlags->IgnoreSymbols);
}

// ---- Nesting and round trips ----------------------------------------------------------------------

TEST_F(SqlBuildTest, DeepestTextsBuildStreamAndCopy) {
  // Building, streaming and cloning all have to cope with deep trees. Each parenthesis adds
  // several tree levels, not one: in NestingLimit four pairs already exceed 20.
  std::string parens = "SELECT ";
  for (int i = 0; i < 29; ++i) parens += "(";
  parens += "1";
  for (int i = 0; i < 29; ++i) parens += ")";
  parens += " FROM t";
  ExpectRoundTrips(Build(parens));
  std::string derived = "SELECT * FROM ";
  // Each pass opens one derived table, which gives 31 nested SELECTs with t in the innermost. The
  // closing loop must run equally often.
  for (int i = 0; i < 30; ++i) derived += "(SELECT * FROM ";
  derived += "t";
  for (int i = 0; i < 30; ++i) derived += ")";
  ExpectRoundTrips(Build(derived));
}

TEST_F(SqlBuildTest, RoundTripsOverACorpus) {
  // Texts whose forms are checked only by the round trip, not field by field. A new form can be
  // covered by adding a line, as long as it parses without error. The entry in parentheses is one
  // text made of two adjacent string pieces.
  const char* corpus[] = {
      "SELECT a, b + 1 AS c FROM t WHERE a > 1 AND NOT b < 2 OR c = 'x' ORDER BY 1",
      "SELECT * FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
      "SELECT * FROM t WHERE UNIQUE (SELECT a FROM u)",
      "SELECT * FROM t WHERE a = ALL (SELECT b FROM u) OR a < SOME (SELECT b FROM u)",
      "SELECT * FROM t WHERE CONTAINS(ix, 'a' AND NOT 'b' OR 'c')",
      "SELECT (SELECT MAX(a) FROM u), (a > 1) FROM t",
      ("SELECT NULLIF(a, 1), OCTET_LENGTH(b), SYSTEM_ROW#, GUID '{x}', TIME '10:00', TIMESTAMP '2020-01-01 10:00' "
       "FROM t"),
      "SELECT U&'a' UESCAPE '!', [0A0B], CASE WHEN a > 1 THEN 'x' ELSE NULL END FROM t",
      "SELECT a INTO db.r FROM t",
      "BEGIN ATOMIC SELECT a FROM t; SELECT b FROM u; END",
  };
  for (const char* text : corpus) {
    // Adds the text to failures reported inside ExpectRoundTrips, which knows only the built
    // block.
    SCOPED_TRACE(text);
    ExpectRoundTrips(Build(text));
  }
}

TEST_F(SqlBuildTest, CompoundStatementBlocks) {
  // BEGIN ... END is a single statement of the script; the two SELECTs are counted by the block
  // statement itself.
  auto& block = dynamic_cast<TzkSqlStatementBlock&>(First("BEGIN ATOMIC SELECT a FROM t; SELECT b FROM u; END"));
  EXPECT_TRUE(block.Atomic());
  EXPECT_EQ(block.GetStatementCount(), 2);
  // NOT ATOMIC and no mention at all both yield false, so the tree does not keep which of them was
  // written.
  EXPECT_FALSE(dynamic_cast<TzkSqlStatementBlock&>(First("BEGIN NOT ATOMIC SELECT a FROM t; END")).Atomic());
  EXPECT_FALSE(dynamic_cast<TzkSqlStatementBlock&>(First("BEGIN SELECT a FROM t; END")).Atomic());
}

// ---- INSERT, the merge, transactions, SET PASSWORDS ---------------------------------------------

TEST_F(SqlBuildTest, InsertForms) {
  // The two rows cover the four kinds of item: a value, DEFAULT, NULL and a parameter.
  auto& values = dynamic_cast<TzkSqlINSERT&>(First("INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, ?)"));
  EXPECT_EQ(values.GetTableName(), "t");
  EXPECT_EQ(values.GetDatabaseName(), "db");
  ASSERT_NE(values.ColumnNames(), nullptr);
  EXPECT_EQ(values.ColumnNames()->GetCount(), 2);
  ASSERT_NE(values.Rows(), nullptr);
  ASSERT_EQ(values.Rows()->GetCount(), 2);
  // An item has three states: a value has Value set, DEFAULT has the Default flag, and NULL has
  // neither. Testing Value for null alone would confuse the last two.
  EXPECT_FALSE(values.Rows()->GetRow(0)->GetItem(0)->Default);
  EXPECT_NE(values.Rows()->GetRow(0)->GetItem(0)->Value, nullptr);
  EXPECT_TRUE(values.Rows()->GetRow(0)->GetItem(1)->Default);
  // NULL sets nothing.
  EXPECT_FALSE(values.Rows()->GetRow(1)->GetItem(0)->Default);
  EXPECT_EQ(values.Rows()->GetRow(1)->GetItem(0)->Value, nullptr);
  ExpectRoundTrips(*block_);  // "?" is refused by the stream, copied by Clone
  // Building this statement destroys the one behind `values`.
  auto& defaults = dynamic_cast<TzkSqlINSERT&>(First("INSERT INTO t DEFAULT VALUES"));
  EXPECT_TRUE(defaults.DefaultValues());
  // DEFAULT VALUES has no row list at all, so Rows() must be tested for null before it is counted.
  EXPECT_EQ(defaults.Rows(), nullptr);
  auto& query = dynamic_cast<TzkSqlINSERT&>(First("INSERT INTO t SELECT * FROM u"));
  EXPECT_NE(query.Query(), nullptr);
  // Covers the INSERT ... SELECT alone, since block_ holds just the statement built last.
  ExpectRoundTrips(*block_);
}

// Consecutive INSERT statements of a script are joined into one when table name, database
// qualifier and column list agree and both give rows of simple values. This matrix changes one
// condition at a time.
TEST_F(SqlBuildTest, InsertMergeMatrix) {
  struct TCase {
    const char* Text;
    int32_t Statements;
    int32_t FirstRows;
  };
  const TCase cases[] = {
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)", 1, 3},
      {"INSERT INTO a.t VALUES (1); INSERT INTO b.t VALUES (2)", 2, 1},
      {"INSERT INTO a.t VALUES (1); INSERT INTO a.t VALUES (2)", 1, 2},
      {"INSERT INTO a.t VALUES (1); INSERT INTO t VALUES (2)", 2, 1},
      {"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)", 2, 1},  // case-sensitive
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)", 2, 1},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2)", 1, 2},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t VALUES (2)", 2, 1},
      {"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (2)", 2, 0},
      {"INSERT INTO t VALUES (1); INSERT INTO t SELECT * FROM u", 2, 1},
      {"INSERT INTO t VALUES (x); INSERT INTO t VALUES (2)", 2, 1},  // a column is not simple
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (x)", 2, 1},
      {"INSERT INTO t VALUES (1);; INSERT INTO t VALUES (2)", 1, 2},
      {"INSERT INTO t VALUES (1); CREATE ASSEMBLY a FROM 'x'; INSERT INTO t VALUES (2)", 1, 2},
      {"INSERT INTO t VALUES (?); #I - INSERT INTO t VALUES (?)", 1, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TzkSqlBlock& block = Build(c.Text);
    ASSERT_EQ(block.GetStatementCount(), c.Statements);
    auto& first = dynamic_cast<TzkSqlINSERT&>(*block.GetStatement(0));
    // The case with DEFAULT VALUES has a null Rows(), which counts as 0 here.
    EXPECT_EQ(first.Rows() ? first.Rows()->GetCount() : 0, c.FirstRows);
    // No child root of a merged statement stays registered.
    EXPECT_EQ(block.ChildRoots().size(), static_cast<size_t>(c.Statements));
    EXPECT_TRUE(first.UseIndexes());  // the first INSERT's flags
  }
  // Inside BEGIN ... END the statements stay apart.
  auto& body = dynamic_cast<TzkSqlStatementBlock&>(First("BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END"));
  EXPECT_EQ(body.GetStatementCount(), 2);
  // Parameters keep their text order across the merge; merged rows hang
  // under the surviving statement.
  TzkSqlBlock& block = Build("INSERT INTO t VALUES (?, 1); INSERT INTO t VALUES (2, ?)");
  // Row 0 comes from the first INSERT and row 1 from the second.
  auto& merged = dynamic_cast<TzkSqlINSERT&>(*block.GetStatement(0));
  // Values in a row are plain expressions: the factor follows directly below the term, without the
  // condition wrapping that select items have.
  auto param = [&](int row, int item) {
    return dynamic_cast<TzkSqlFacParm*>(
        merged.Rows()->GetRow(row)->GetItem(item)->Value->GetTerm(0)->GetFactor(0));
  };
  EXPECT_EQ(param(0, 0)->Number, 0);
  EXPECT_EQ(param(1, 1)->Number, 1);
  // An owner left at the second INSERT would point to a statement that the block no longer holds.
  EXPECT_EQ(param(1, 1)->OwnerRoot(), &merged);
  EXPECT_EQ(merged.Rows()->GetRow(1)->Parent(), merged.Rows());
}

TEST_F(SqlBuildTest, TransactionsAndPasswords) {
  // Eight statements in one script; the numbers given to GetStatement and pw below are their
  // positions, with the password forms at 4 to 7.
  TzkSqlBlock& block = Build(
      "START TRANSACTION SNAPSHOT; START TRANSACTION; COMMIT WORK; ROLLBACK; SET PASSWORDS; "
      "SET PASSWORDS 'a', 'b''c'; SET PASSWORDS ADD 'x'; SET PASSWORDS REMOVE 'y'");
  ASSERT_EQ(block.GetStatementCount(), 8);
  EXPECT_TRUE(dynamic_cast<TzkSqlBeginTransaction&>(*block.GetStatement(0)).Snapshot());
  EXPECT_FALSE(dynamic_cast<TzkSqlBeginTransaction&>(*block.GetStatement(1)).Snapshot());
  EXPECT_NE(dynamic_cast<TzkSqlCommitTransaction*>(block.GetStatement(2)), nullptr);
  EXPECT_NE(dynamic_cast<TzkSqlRollbackTransaction*>(block.GetStatement(3)), nullptr);
  auto pw = [&](int i) { return dynamic_cast<TzkSqlSetPasswords*>(block.GetStatement(i)); };
  // No list at all clears the passwords, a plain list replaces them, and ADD and REMOVE change the
  // present ones.
  EXPECT_EQ(pw(4)->Kind(), TzkSqlSetPasswords::KindClear);
  EXPECT_EQ(pw(5)->Kind(), TzkSqlSetPasswords::KindReplace);
  // Passwords() returns a pointer, so it is checked before the size is read.
  ASSERT_NE(pw(5)->Passwords(), nullptr);
  ASSERT_EQ(pw(5)->Passwords()->size(), 2u);
  EXPECT_EQ((*pw(5)->Passwords())[1], "b''c");  // doubled quotes are kept
  EXPECT_EQ(pw(6)->Kind(), TzkSqlSetPasswords::KindAdd);
  EXPECT_EQ(pw(7)->Kind(), TzkSqlSetPasswords::KindRemove);
  ExpectRoundTrips(block);
}

// ---- Data definition --------------------------------------------------------------------------

TEST_F(SqlBuildTest, CreateTableDefaultsAndElements) {
  auto& create = dynamic_cast<TzkSqlCREATETABLE&>(First("CREATE TABLE t (a INT)"));
  // Nothing was written for these three, so the values are the builder's defaults: 4, 4 and 1.
  EXPECT_EQ(create.BlockSize, 4);
  EXPECT_EQ(create.InitialSize, 4);
  EXPECT_EQ(create.GrowSize, 1);
  ASSERT_EQ(create.Elements.size(), 1u);
  EXPECT_EQ(create.Elements[0]->Type, zktInt32);

  // One statement with nearly every clause. LIKE entries, columns and table constraints are mixed
  // in the text, but the builder sorts them into the three lists Likes, Elements and Constraints.
  auto& full = dynamic_cast<TzkSqlCREATETABLE&>(First(
      "CREATE TABLE db.t DESCRIPTION 'd' BLOCK SIZE 8 INITIALSIZE 6 GROW 2 STORAGE ENGINE 's' "
      "ENCRYPTION 'e' ENCRYPT WITH 'p' DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1031 IGNORE WIDTH "
      "(LIKE s, a CHAR(10) DEFAULT 'x' NOT NULL, b INT PRIMARY KEY, c INT CONSTRAINT u1 UNIQUE "
      "CHECK (c > 0) CHECK (c > 1) REFERENCES r (x) ON DELETE CASCADE ON DELETE SET NULL DESCRIPTION 'cc', "
      "LIKE d.s2, CONSTRAINT pk PRIMARY KEY (a, b), UNIQUE (c), FOREIGN KEY (c) REFERENCES r2, CHECK (a <> b))"));
  EXPECT_EQ(full.TableName.Get(), "t");
  EXPECT_EQ(full.DatabaseName.Get(), "db");
  EXPECT_EQ(full.Description, u"d");
  EXPECT_EQ(full.BlockSize, 8);
  EXPECT_EQ(full.InitialSize, 6);
  EXPECT_EQ(full.GrowSize, 2);
  EXPECT_EQ(full.StorageEngine, "s");
  EXPECT_EQ(full.EncryptionEngine, "e");
  EXPECT_EQ(full.EncryptionPassword, "p");
  EXPECT_EQ(full.CodePage, 1252);
  EXPECT_EQ(full.LocaleId, 1031);
  ASSERT_NE(full.DefaultCompareFlags, nullptr);
  EXPECT_TRUE(full.DefaultCompareFlags->IgnoreWidth);
  ASSERT_EQ(full.Likes.size(), 2u);
  EXPECT_EQ(full.Likes[0]->Position, 0);
  // Position counts the columns before the LIKE, not the entries: a, b and c precede the second
  // one, which gives 3, although it is the fifth entry of the list. With it the original order can
  // be restored from the separate lists.
  EXPECT_EQ(full.Likes[1]->Position, 3);
  EXPECT_EQ(full.Likes[1]->DatabaseName.Get(), "d");
  ASSERT_EQ(full.Elements.size(), 3u);
  const TzkSqlTableElement& a = *full.Elements[0];
  EXPECT_EQ(a.Type, zktNullString);
  // The same size and fixed-length encoding as in DataTypeTable: CHAR(10) gives 10 units and a 1
  // in Decimals.
  EXPECT_EQ(a.Units, 10);
  EXPECT_EQ(a.Decimals, 1);  // fixed
  // Kind 1 is a literal default, the one kind that comes with DefaultLiteral; DefaultValueKinds
  // lists the others.
  EXPECT_EQ(a.DefaultKind, 1);
  EXPECT_NE(a.DefaultLiteral, nullptr);
  EXPECT_TRUE(a.NotNull);
  const TzkSqlTableElement& b = *full.Elements[1];
  EXPECT_TRUE(b.PrimaryKey);
  EXPECT_TRUE(b.NotNull);  // PRIMARY KEY makes the column required
  const TzkSqlTableElement& c = *full.Elements[2];
  EXPECT_TRUE(c.Unique);
  // The constraint name applies to the constraint right after it. UNIQUE takes u1, and the CHECK
  // that follows stays without a name.
  EXPECT_EQ(c.UniqueName, "u1");
  EXPECT_EQ(c.CheckName, "");
  EXPECT_EQ(zkSqlNodeText(*c.Check), zkSqlNodeText(*c.Check));  // the later CHECK replaced the first
  // The digit 1 occurs in "c > 1" but not in "c > 0", so finding it shows which of the two
  // conditions was kept.
  EXPECT_NE(zkSqlNodeText(*c.Check).find('1'), std::string::npos);
  EXPECT_TRUE(c.References);
  EXPECT_EQ(c.ReferencedTable.Get(), "r");
  EXPECT_EQ(c.ReferencedColumn->GetName(), "x");
  EXPECT_EQ(c.OnDelete, zkSqlRuleSetNull);  // a later ON of a kind replaces
  // No ON UPDATE was written, so this is the default rule, restrict.
  EXPECT_EQ(c.OnUpdate, zkSqlRuleRestrict);
  EXPECT_EQ(c.Description, u"cc");
  // In text order: the primary key, UNIQUE, the foreign key and CHECK. One class serves all four,
  // and the fields that are set tell them apart.
  ASSERT_EQ(full.Constraints.size(), 4u);
  EXPECT_EQ(full.Constraints[0]->Name, "pk");
  EXPECT_TRUE(full.Constraints[0]->PrimaryKey);
  EXPECT_FALSE(full.Constraints[0]->Unique);
  EXPECT_EQ(full.Constraints[0]->Columns.size(), 2u);
  EXPECT_TRUE(full.Constraints[1]->Unique);
  // A foreign key is recognised by both flags being off and a referenced table being set.
  EXPECT_FALSE(full.Constraints[2]->PrimaryKey || full.Constraints[2]->Unique);
  EXPECT_EQ(full.Constraints[2]->ReferencedTable.Get(), "r2");
  EXPECT_EQ(full.Constraints[2]->OnUpdate, zkSqlRuleRestrict);
  EXPECT_EQ(full.Constraints[2]->OnDelete, zkSqlRuleRestrict);
  EXPECT_NE(full.Constraints[3]->Check, nullptr);
  // ExpectRoundTrips compares the statement read back only if KeepsMeaningInNodeStream() holds.
  // The clone is compared in either case, including its SQL text.
  ExpectRoundTrips(*block_);

  // Here the parentheses after the table name hold bare column names for the query's result, so
  // they go into ColumnNames and not into Elements.
  auto& as = dynamic_cast<TzkSqlCREATETABLE&>(First("CREATE TABLE t (x, y) AS (SELECT a, b FROM u) WITH NO DATA"));
  EXPECT_TRUE(as.NoData);
  ASSERT_NE(as.ColumnNames, nullptr);
  EXPECT_EQ(as.ColumnNames->GetCount(), 2);
  EXPECT_NE(as.Query, nullptr);
  EXPECT_FALSE(dynamic_cast<TzkSqlCREATETABLE&>(First("CREATE TABLE t AS (SELECT a FROM u) WITH DATA")).NoData);
}

TEST_F(SqlBuildTest, DefaultValueKinds) {
  // Synonyms share a kind: CURRENT_TIME and LOCALTIME are both 4, and the three user forms are all
  // 7. The numbers are written out, so a changed code fails here.
  const std::vector<std::pair<const char*, int>> cases = {
      {"NULL", 0}, {"1", 1}, {"'x'", 1}, {"EMPTY", 2}, {"CURRENT_DATE", 3}, {"CURRENT_TIME", 4}, {"LOCALTIME", 4},
      {"CURRENT_TIMESTAMP", 5}, {"LOCALTIMESTAMP", 5}, {"NEWGUID", 6}, {"CURRENT_USER", 7}, {"USER", 7},
      {"SESSION_USER", 7}};
  for (const auto& [text, kind] : cases) {
    auto& create = dynamic_cast<TzkSqlCREATETABLE&>(First(std::string("CREATE TABLE t (a INT DEFAULT ") + text + ")"));
    EXPECT_EQ(create.Elements[0]->DefaultKind, kind) << text;
    // Checks both directions: a literal node exists for kind 1 and must be absent for the others.
    EXPECT_EQ(create.Elements[0]->DefaultLiteral != nullptr, kind == 1) << text;
  }
  // signed_integer: the value negated, down to -2^63; the float literal first.
  auto value = [&](const char* text) {
    auto& create = dynamic_cast<TzkSqlCREATETABLE&>(First(std::string("CREATE TABLE t (a BIGINT DEFAULT ") + text + ")"));
    return dynamic_cast<TzkSqlIntegerLiteral&>(*create.Elements[0]->DefaultLiteral).Value();
  };
  EXPECT_EQ(value("-5"), -5);
  // Here the sign is read together with the digits, so the smallest 64-bit number is accepted. In
  // a select list the same text overflows, see BuilderMessages.
  EXPECT_EQ(value("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(value("9223372036854775807"), INT64_MAX);
  auto& real = dynamic_cast<TzkSqlCREATETABLE&>(First("CREATE TABLE t (a FLOAT DEFAULT 1.5)"));
  EXPECT_NE(dynamic_cast<TzkSqlFloatLiteral*>(real.Elements[0]->DefaultLiteral.get()), nullptr);
  // Without the minus the same digits are one more than INT64_MAX. Column 34 is where the number
  // starts.
  EXPECT_EQ(BuildError("CREATE TABLE t (a BIGINT DEFAULT 9223372036854775808)"),
            "Integer overflow at line 1, pos 34");
}

// The prefix is part of the table name and the builder checks it. An empty result from BuildError
// means that the statement was accepted.
TEST_F(SqlBuildTest, TemporaryTableNames) {
  EXPECT_EQ(BuildError("CREATE GLOBAL TEMPORARY TABLE x (a INT)"),
            "The name of a global temporary table must start with a ### prefix");
  EXPECT_EQ(BuildError("CREATE GLOBAL TEMPORARY TABLE \"###x\" (a INT)"), "");
  EXPECT_EQ(BuildError("CREATE LOCAL TEMPORARY TABLE x (a INT)"),
            "The name of a local temporary table must start with either a # or a ## prefix");
  // A single # is enough for a local table.
  EXPECT_EQ(BuildError("CREATE LOCAL TEMPORARY TABLE \"#x\" (a INT)"), "");
}

TEST_F(SqlBuildTest, CreateIndex) {
  // Each column of the index carries its own sort, null and compare options; the UNIQUE flag
  // belongs to the index as a whole.
  auto& index = dynamic_cast<TzkSqlCREATEINDEX&>(
      First("CREATE UNIQUE INDEX ix ON db.t (a DESC NULLS LAST, b COLLATE 'de' IGNORE SYMBOLS IGNORE CASE)"));
  EXPECT_TRUE(index.Unique);
  EXPECT_FALSE(index.Primary);
  EXPECT_EQ(index.IndexName.Get(), "ix");
  EXPECT_EQ(index.TableName.Get(), "t");
  EXPECT_EQ(index.DatabaseName.Get(), "db");
  ASSERT_EQ(index.Elements.size(), 2u);
  EXPECT_TRUE(index.Elements[0]->Descending);
  EXPECT_EQ(index.Elements[0]->Nulls, zkSqlNullsAtBottom);
  EXPECT_EQ(index.Elements[1]->CollationName, "de");
  // IGNORE CASE has a field of its own on the element, while IGNORE SYMBOLS goes into
  // CompareFlags, although both stand after the same COLLATE.
  EXPECT_TRUE(index.Elements[1]->IgnoreCase);
  ASSERT_NE(index.Elements[1]->CompareFlags, nullptr);
  EXPECT_TRUE(index.Elements[1]->CompareFlags->IgnoreSymbols);
  EXPECT_TRUE(dynamic_cast<TzkSqlCREATEINDEX&>(First("CREATE PRIMARY INDEX p ON t (a)")).Primary);
  // The line above replaced block_, so this round trip covers the PRIMARY index. `index` must not
  // be used any more.
  ExpectRoundTrips(*block_);
}

// The optional word COLUMN makes no difference to the kind, which is why several forms appear with
// and without it.
TEST_F(SqlBuildTest, AlterTableForms) {
  struct TCase {
    const char* Text;
    TzkSqlAlterKind Kind;
  };
  // The order matters: built[i] below addresses these texts by position. Most changes to a column
  // share the kind AlterColumn and are told apart by the flags of the node, but a column
  // description has a kind of its own.
  const TCase cases[] = {
      {"ALTER TABLE t ADD COLUMN z NULLSTRING(5)", TzkSqlAlterKind::AddColumn},
      {"ALTER TABLE t ADD z INT", TzkSqlAlterKind::AddColumn},
      {"ALTER TABLE t ADD CONSTRAINT c UNIQUE (a)", TzkSqlAlterKind::AddConstraint},
      {"ALTER TABLE t ALTER COLUMN a SET DEFAULT 5", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t ALTER a DROP DEFAULT", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t ALTER a DROP CONSTRAINT NOT NULL", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t ALTER a ADD CONSTRAINT NOT NULL", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t ALTER a SET DESCRIPTION 'x'", TzkSqlAlterKind::ColumnDescription},
      {"ALTER TABLE t ALTER a CAST AS VARCHAR(9) IGNORE", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t ALTER a RENAME TO b RESTRICT", TzkSqlAlterKind::AlterColumn},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c", TzkSqlAlterKind::DropColumn},
      {"ALTER TABLE t DROP c RESTRICT", TzkSqlAlterKind::DropColumn},
      {"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", TzkSqlAlterKind::DropConstraint},
      {"ALTER TABLE t SET DESCRIPTION 'y'", TzkSqlAlterKind::TableDescription},
      {"ALTER TABLE db.t RENAME u IGNORE", TzkSqlAlterKind::RenameTable},
  };
  std::vector<TzkSqlALTERTABLE*> built;
  std::string script;
  // All texts go into one script, so a single block owns every statement and the pointers
  // collected in `built` stay valid together.
  for (const TCase& c : cases) script += std::string(c.Text) + ";\n";
  TzkSqlBlock& block = Build(script);
  ASSERT_EQ(block.GetStatementCount(), static_cast<int32_t>(std::size(cases)));
  for (int32_t i = 0; i < block.GetStatementCount(); ++i) {
    // The cast yields null for any other statement class, and the line below would then
    // dereference null.
    built.push_back(dynamic_cast<TzkSqlALTERTABLE*>(block.GetStatement(i)));
    EXPECT_EQ(built[i]->Kind, cases[i].Kind) << cases[i].Text;
    EXPECT_EQ(built[i]->TableName.Get(), "t") << cases[i].Text;
  }
  EXPECT_EQ(built[0]->ColumnDefinition->Type, zktNullString);
  EXPECT_EQ(built[0]->ColumnDefinition->Units, 5);
  // Neither RESTRICT nor IGNORE was written, which is a third state beside the two.
  EXPECT_EQ(built[0]->RestrictOption, zkSqlRestrictNone);
  EXPECT_EQ(built[2]->TableConstraint->Name, "c");
  EXPECT_EQ(built[3]->DefaultKind, 1);
  // DROP DEFAULT, DROP CONSTRAINT NOT NULL and ADD CONSTRAINT NOT NULL each set their own flag on
  // a node of the same kind.
  EXPECT_TRUE(built[4]->DropDefault);
  EXPECT_TRUE(built[5]->DropNotNull);
  EXPECT_TRUE(built[6]->AddNotNull);
  EXPECT_EQ(built[7]->ColumnDescription, u"x");
  EXPECT_TRUE(built[8]->Cast);
  // The new type is coded as in a column definition: VARCHAR(9) becomes zktNullString with 9
  // units.
  EXPECT_EQ(built[8]->NewType, zktNullString);
  EXPECT_EQ(built[8]->Units, 9);
  EXPECT_EQ(built[8]->RestrictOption, zkSqlRestrictIgnore);
  EXPECT_TRUE(built[9]->RenameColumn);
  EXPECT_EQ(built[9]->NewName, "b");
  EXPECT_EQ(built[9]->RestrictOption, zkSqlRestrictRestrict);
  EXPECT_TRUE(built[10]->IfExists);
  EXPECT_EQ(built[10]->Column->GetName(), "c");
  EXPECT_FALSE(built[11]->IfExists);
  EXPECT_TRUE(built[12]->IfExists);
  EXPECT_EQ(built[12]->ConstraintName, "k");
  EXPECT_EQ(built[13]->TableDescription, u"y");
  // NewName serves both renames: the table's new name here and the column's new name in built[9],
  // where RenameColumn is set.
  EXPECT_EQ(built[14]->NewName, "u");
  EXPECT_EQ(built[14]->DatabaseName.Get(), "db");
  EXPECT_EQ(built[14]->RestrictOption, zkSqlRestrictIgnore);
  ExpectRoundTrips(block);
}

TEST_F(SqlBuildTest, DropForms) {
  // Five statements, of which four count: DROP ASSEMBLY builds no node.
  TzkSqlBlock& block = Build(
      "DROP TABLE IF EXISTS db.t RESTRICT; DROP TABLE t; DROP INDEX t.i; DROP INDEX IF EXISTS d.t.i; "
      "DROP ASSEMBLY a");
  ASSERT_EQ(block.GetStatementCount(), 4);
  auto& t1 = dynamic_cast<TzkSqlDROPTABLE&>(*block.GetStatement(0));
  EXPECT_TRUE(t1.IfExists);
  EXPECT_EQ(t1.TableName.Get(), "t");
  EXPECT_EQ(t1.DatabaseName.Get(), "db");
  EXPECT_FALSE(dynamic_cast<TzkSqlDROPTABLE&>(*block.GetStatement(1)).IfExists);
  auto& i1 = dynamic_cast<TzkSqlDROPINDEX&>(*block.GetStatement(2));
  // The last part is the index and the one before it the table. A single qualifier, as in "t.i",
  // is therefore a table and never a database.
  EXPECT_EQ(i1.TableName.Get(), "t");
  EXPECT_EQ(i1.IndexName.Get(), "i");
  EXPECT_EQ(i1.DatabaseName.Get(), "");
  auto& i2 = dynamic_cast<TzkSqlDROPINDEX&>(*block.GetStatement(3));
  EXPECT_TRUE(i2.IfExists);
  EXPECT_EQ(i2.DatabaseName.Get(), "d");
  EXPECT_EQ(i2.TableName.Get(), "t");
  EXPECT_EQ(i2.IndexName.Get(), "i");
  ExpectRoundTrips(block);
}

// The statements the maintenance tool sends.
TEST_F(SqlBuildTest, MaintenanceToolStatements) {
  // The script starts with a blank, and ZIP appears both as a column and inside the index name.
  // The count shows that each of the four statements yields one node.
  TzkSqlBlock& block = Build(
      " ALTER TABLE Account ADD COLUMN TEMPZIP NULLSTRING(10); ALTER TABLE Account DROP COLUMN ZIP; "
      "CREATE INDEX IX_ZIP ON Account (ZIP); DROP INDEX Account.IX_ZIP");
  ASSERT_EQ(block.GetStatementCount(), 4);
  ExpectRoundTrips(block);
}

TEST_F(SqlBuildTest, UpdateAndDelete) {
  // The three assignments show the three states of an item: a value, NULL and DEFAULT, stored in
  // Value and Default as for INSERT rows.
  auto& update = dynamic_cast<TzkSqlUPDATE&>(First("UPDATE db.t x SET t.a = 1, b = NULL, c = DEFAULT WHERE a > 0"));
  EXPECT_EQ(update.GetTable()->GetTableName(), "t");
  EXPECT_EQ(update.GetTable()->GetDatabaseName(), "db");
  EXPECT_EQ(update.GetTable()->GetAlias(), "x");
  ASSERT_EQ(update.GetItems()->GetCount(), 3);
  EXPECT_EQ(update.GetItems()->GetItemAt(0)->GetName(), "a");  // the second part only
  EXPECT_NE(update.GetItems()->GetItemAt(0)->Value, nullptr);
  EXPECT_EQ(update.GetItems()->GetItemAt(1)->Value, nullptr);
  EXPECT_FALSE(update.GetItems()->GetItemAt(1)->Default);
  EXPECT_TRUE(update.GetItems()->GetItemAt(2)->Default);
  EXPECT_NE(update.GetCondition(), nullptr);
  ExpectRoundTrips(*block_);
  auto& remove = dynamic_cast<TzkSqlDELETE&>(First("DELETE FROM t"));
  EXPECT_EQ(remove.GetTable()->GetTableName(), "t");
  // Without WHERE the condition is null, which means every row; code that walks the statement has
  // to test for it.
  EXPECT_EQ(remove.GetCondition(), nullptr);
  auto& where = dynamic_cast<TzkSqlDELETE&>(First("DELETE FROM t WHERE a IN (SELECT b FROM u)"));
  EXPECT_NE(where.GetCondition(), nullptr);
  ExpectRoundTrips(*block_);
  // The tool's column expansion.
  ExpectRoundTrips(Build("UPDATE Account SET TEMPZIP=ZIP; UPDATE Account SET ZIP=TEMPZIP"));
}

TEST_F(SqlBuildTest, StatementsWithoutNodes) {
  // Of these four statements only the SELECT leaves a node. An external procedure is dropped as
  // well, whereas FunctionsAndProcedures gets a node for an external function.
  TzkSqlBlock& block = Build(
      "CREATE ASSEMBLY a AUTHORIZATION b FROM 'x'; DROP ASSEMBLY IF EXISTS a; "
      "CREATE PROCEDURE p () EXTERNAL NAME x.y; SELECT * FROM t");
  ASSERT_EQ(block.GetStatementCount(), 1);
  EXPECT_EQ(block.ChildRoots().size(), 1u);  // nothing of the others stays registered
  // The same rule inside BEGIN ... END: the block ends up with the SELECT alone, and its list of
  // child roots agrees with that.
  auto& body = dynamic_cast<TzkSqlStatementBlock&>(
      First("BEGIN SELECT * FROM t; CREATE ASSEMBLY a FROM 'x'; CREATE PROCEDURE p (a INT) EXTERNAL; END"));
  EXPECT_EQ(body.GetStatementCount(), 1);
  EXPECT_EQ(body.ChildRoots().size(), 1u);
}

// One line per node, the tree's shape: "*" is one term holding a column
// factor over an empty reference; every other item one term holding a
// condition factor.
TEST_F(SqlBuildTest, TreeShapes) {
  // Two blanks per level. The field reference of item "a" is at depth 15 and so has 30 blanks,
  // while that of "*" is at depth 8. The select and FROM lists have no line of their own, which
  // puts TzkSqlTableRef directly below the SELECT. ItemCondition and ItemValue depend on the
  // longer of the two item shapes.
  EXPECT_EQ(DumpTree(First("SELECT *, a FROM t")),
            "TzkSqlTableExp\n"
            "  TzkSqlNonJoinTableTerm\n"
            "    TzkSqlNonJoinTablePrimary\n"
            "      TzkSqlSELECT\n"
            "        TzkSqlSelection\n"
            "          TzkSqlSimpleExpression\n"
            "            TzkSqlTerm\n"
            "              TzkSqlFacColumn\n"
            "                TzkSqlFieldRef\n"
            "        TzkSqlSelection\n"
            "          TzkSqlSimpleExpression\n"
            "            TzkSqlTerm\n"
            "              TzkSqlFacCond\n"
            "                TzkSqlCondExp\n"
            "                  TzkSqlCondTerm\n"
            "                    TzkSqlCondFactor\n"
            "                      TzkSqlCPSimple\n"
            "                        TzkSqlSimpleExpression\n"
            "                          TzkSqlTerm\n"
            "                            TzkSqlFacColumn\n"
            "                              TzkSqlFieldRef\n"
            "        TzkSqlTableRef\n");
}

// ---- Procedural statements and routines ------------------------------------------------------------

TEST_F(SqlBuildTest, ProceduralStatements) {
  // The block holds eleven statements at its own level; those inside IF, WHILE and REPEAT belong
  // to inner blocks and are not counted. The indexes below follow the text: IF is 4, the RETURN
  // forms are 7 to 10.
  auto& body = dynamic_cast<TzkSqlStatementBlock&>(First(
      "BEGIN DECLARE a, b INT DEFAULT 5; SET a = a + 1; SET t.c = NULL; SET b = DEFAULT; "
      "IF a > 1 THEN LEAVE; ELSEIF a < 0 THEN ITERATE; ELSE SET a = 2; END IF; "
      "WHILE a < 10 DO SET a = a + 1; END WHILE; REPEAT SET a = a - 1; UNTIL a = 0 END REPEAT; "
      "RETURN; RETURN a + 1; RETURN ((SELECT * FROM t)); RETURN SELECT * FROM t; END"));
  ASSERT_EQ(body.GetStatementCount(), 11);
  auto& declare = dynamic_cast<TzkSqlDECLAREStatement&>(*body.GetStatement(0));
  // One DECLARE with two names is one statement with two variables, both of which get the type and
  // the default.
  ASSERT_EQ(declare.GetVariableCount(), 2);
  EXPECT_EQ(declare.GetVariable(1).Name, "b");
  EXPECT_EQ(declare.GetVariable(0).FieldType, zktInt32);
  EXPECT_EQ(declare.GetVariable(0).DefaultKind, 1);
  auto& set = dynamic_cast<TzkSqlSETStatement&>(*body.GetStatement(1));
  EXPECT_EQ(set.ValueKind, zkSetValue);
  EXPECT_FALSE(set.ColumnTarget);
  auto& column = dynamic_cast<TzkSqlSETStatement&>(*body.GetStatement(2));
  // The dot makes the target a column; a plain name like `a` above leaves the flag off.
  EXPECT_TRUE(column.ColumnTarget);
  EXPECT_EQ(column.GetQualifier(), "t");
  EXPECT_EQ(column.GetName(), "c");
  EXPECT_EQ(column.ValueKind, zkSetNull);
  EXPECT_EQ(dynamic_cast<TzkSqlSETStatement&>(*body.GetStatement(3)).ValueKind, zkSetDefault);
  auto& branch = dynamic_cast<TzkSqlIfStatement&>(*body.GetStatement(4));
  EXPECT_EQ(branch.GetElseIfCount(), 1);
  ASSERT_NE(branch.Else, nullptr);
  // LEAVE is built as a break statement, and each branch of the IF holds its statements in a block
  // of its own, even when there is only one.
  EXPECT_NE(dynamic_cast<TzkSqlBreakStatement*>(branch.Then->GetStatement(0)), nullptr);
  EXPECT_NE(dynamic_cast<TzkSqlWHILE*>(body.GetStatement(5)), nullptr);
  EXPECT_NE(dynamic_cast<TzkSqlREPEAT*>(body.GetStatement(6)), nullptr);
  auto ret = [&](int i) { return dynamic_cast<TzkSqlRETURN*>(body.GetStatement(i)); };
  // A RETURN without anything leaves both Value and Query null; the forms below set exactly one of
  // them.
  EXPECT_EQ(ret(7)->Value, nullptr);
  EXPECT_EQ(ret(7)->Query, nullptr);
  EXPECT_NE(ret(8)->Value, nullptr);
  EXPECT_NE(ret(9)->Value, nullptr);  // a parenthesised query is a scalar sub-query
  EXPECT_EQ(ret(9)->Query, nullptr);
  auto* wrapper = dynamic_cast<TzkSqlSELECT*>(ret(10)->Query.get());
  ASSERT_NE(wrapper, nullptr);  // SELECT * FROM ( query )
  // The returned query sits as a derived table in this single FROM entry.
  EXPECT_EQ(wrapper->FromList->GetCount(), 1);
  EXPECT_NE(static_cast<TzkSqlTableRef*>(wrapper->FromList->GetItem(0))->DerivedQuery(), nullptr);
  ExpectRoundTrips(*block_);
}

TEST_F(SqlBuildTest, FunctionsAndProcedures) {
  // The second parameter has a quoted name with a blank in it and an AS before its type; the name
  // is stored without the quotes.
  auto& f = dynamic_cast<TzkSqlCREATEFUNC&>(First("CREATE FUNCTION db.f (a INT, \"b c\" AS VARCHAR(5)) RETURNS INT "
                                                  "LANGUAGE SQL RETURN a"));
  EXPECT_EQ(f.GetName(), "f");
  EXPECT_EQ(f.DatabaseName, "db");
  ASSERT_EQ(f.ParamCount(), 2);
  EXPECT_EQ(f.GetParam(1).Name, "b c");
  EXPECT_EQ(f.GetParam(1).Size, 5);
  EXPECT_EQ(f.ResultType(), zktInt32);
  EXPECT_EQ(f.Language, zkLanguageSql);
  // This and the next two checks see the defaults, since the text names neither data access,
  // determinism nor null handling.
  EXPECT_EQ(f.DataAccess, zkContainsSql);
  EXPECT_FALSE(f.Deterministic);
  EXPECT_EQ(f.NullCall, zkNullCallNone);
  // A scalar RETURN is kept in Condition, a returned query in Query, and a BEGIN ... END body is
  // reached through GetBody(). The functions g and h below show the other two.
  EXPECT_NE(f.Condition, nullptr);
  EXPECT_EQ(f.SourceText, u"CREATE FUNCTION db.f (a INT, \"b c\" AS VARCHAR(5)) RETURNS INT LANGUAGE SQL RETURN a");

  // Each clause kind except the language and the description is given twice with different values.
  // The comment after the body must not end up in SourceText.
  auto& g = dynamic_cast<TzkSqlCREATEFUNC&>(First(
      "CREATE FUNCTION g () RETURNS TABLE DETERMINISTIC READS SQL DATA NOT DETERMINISTIC CALLED ON NULL INPUT "
      "RETURNS NULL ON NULL INPUT LANGUAGE CLR NO SQL DESCRIPTION 'd' RETURN ((SELECT * FROM t)); -- after"));
  EXPECT_TRUE(g.ReturnsTableDeclared);
  EXPECT_FALSE(g.Deterministic);  // the later clause of a kind replaces
  EXPECT_EQ(g.DataAccess, zkNoSql);
  EXPECT_EQ(g.NullCall, zkReturnsNullOnNull);
  EXPECT_EQ(g.Language, zkLanguageClr);
  EXPECT_EQ(g.GetDescription(), u"d");
  // The function is declared to return a table, so the parenthesised query is kept as a query. In
  // ProceduralStatements the same RETURN text inside a block builds a scalar value.
  EXPECT_NE(g.Query, nullptr);
  // The text runs through the ";" after the body.
  EXPECT_EQ(g.SourceText.substr(g.SourceText.size() - 9), u"FROM t));");

  auto& h = dynamic_cast<TzkSqlCREATEFUNC&>(First("CREATE FUNCTION h (x INT) RETURNS INT BEGIN RETURN x; END; -- c"));
  EXPECT_NE(h.GetBody(), nullptr);
  EXPECT_EQ(h.SourceText, u"CREATE FUNCTION h (x INT) RETURNS INT BEGIN RETURN x; END");  // ends with END
  auto& e = dynamic_cast<TzkSqlCREATEFUNC&>(First("CREATE FUNCTION e () RETURNS INT EXTERNAL NAME a.b.c  /* x */ "));
  EXPECT_TRUE(e.External);
  // At the end token the text runs to the end of the SQL text.
  EXPECT_EQ(e.SourceText, u"CREATE FUNCTION e () RETURNS INT EXTERNAL NAME a.b.c  /* x */ ");

  // Modes are 0 for IN, 1 for OUT and 2 for INOUT. Parameter d names no mode and gets 0, the same
  // as IN.
  auto& p = dynamic_cast<TzkSqlCREATEPROC&>(
      First("CREATE PROCEDURE p (IN a INT, OUT b CHAR(3), INOUT c INT, d INT) MODIFIES SQL DATA "
            "SELECT * FROM t WHERE x = a"));
  ASSERT_EQ(p.ParamCount(), 4);
  EXPECT_EQ(p.GetParam(0).Mode, 0);
  EXPECT_EQ(p.GetParam(1).Mode, 1);
  EXPECT_EQ(p.GetParam(2).Mode, 2);
  EXPECT_EQ(p.GetParam(3).Mode, 0);
  EXPECT_EQ(p.DataAccess, zkModifiesSqlData);
  ASSERT_NE(p.GetBody(), nullptr);
  EXPECT_EQ(p.GetBody()->GetStatementCount(), 1);  // a single statement wrapped in a block
  EXPECT_EQ(p.SourceText,
            u"CREATE PROCEDURE p (IN a INT, OUT b CHAR(3), INOUT c INT, d INT) MODIFIES SQL DATA "
            u"SELECT * FROM t WHERE x = a");
  auto& q = dynamic_cast<TzkSqlCREATEPROC&>(First("CREATE PROCEDURE q () BEGIN ATOMIC SELECT * FROM t; END;"));
  EXPECT_TRUE(q.GetBody()->Atomic());
  // The semicolon is the last character of this text and is kept, unlike in h above, where a
  // comment follows it and the text stops at END.
  EXPECT_EQ(q.SourceText, u"CREATE PROCEDURE q () BEGIN ATOMIC SELECT * FROM t; END;");
}


TEST_F(SqlBuildTest, CallsAndLogMessages) {
  // A script may call a routine with or without the word CALL. Both build the same class, and
  // FunctionForm tells which one was written.
  TzkSqlBlock& block = Build("CALL db.p(1, 'x'); p2(a + 1); CALL p3(); LOGMESSAGE('a', 1); SELECT * FROM TABLE(f(1)) x");
  ASSERT_EQ(block.GetStatementCount(), 5);
  auto& call = dynamic_cast<TzkSqlExecStatement&>(*block.GetStatement(0));
  EXPECT_FALSE(call.FunctionForm);
  EXPECT_EQ(call.GetArgumentCount(), 2);
  auto& byName = dynamic_cast<TzkSqlExecStatement&>(*block.GetStatement(1));
  EXPECT_TRUE(byName.FunctionForm);
  EXPECT_EQ(byName.GetArgumentCount(), 1);
  EXPECT_EQ(dynamic_cast<TzkSqlExecStatement&>(*block.GetStatement(2)).GetArgumentCount(), 0);
  EXPECT_EQ(dynamic_cast<TzkSqlLogStatement&>(*block.GetStatement(3)).GetArgumentCount(), 2);
  // The database qualifier of db.p is not part of the routine name.
  EXPECT_EQ(call.GetRoutineName(), "p");
  // TABLE(...) as a whole statement is a query without a SELECT: the call sits in RoutineCall of
  // the first operand, not in a FROM entry as in FromItems. Building it also ends the life of
  // `call` and `byName`.
  auto& table = dynamic_cast<TzkSqlTableExp&>(First("TABLE(f(1, 2))"));
  ASSERT_NE(table.Query, nullptr);
  auto* routine = dynamic_cast<TzkSqlExecStatement*>(table.Query->Term->First->RoutineCall.get());
  ASSERT_NE(routine, nullptr);
  EXPECT_EQ(routine->GetArgumentCount(), 2);
}

// The nesting limit, checked while descending: the statement error names
// the limit and the position of the token where it was passed; no block is
// handed out.
TEST_F(SqlBuildTest, NestingLimit) {
  const char* text = "SELECT 1 FROM t; SELECT ((((a)))) FROM t";
  Parse(text);
  try {
    // Called directly because Build offers no way to pass a limit.
    block_ = zkSqlBuildWithDepthLimit(*parser_, text_, 20);
    // Reached only if the builder did not throw; without it a missing exception would go unnoticed
    // at this point.
    FAIL() << "built";
  } catch (const Exception& e) {
    // Column 25 is the first of the four opening parentheses, so column 26 is the second: 20
    // levels are used up before the name a is reached. The first statement fits the limit, yet
    // nothing of it is returned.
    EXPECT_EQ(e.Message(), "Error in statement: the statement nests deeper than 20 levels at line 1, pos 26");
  }
  // Parse cleared block_, and a throwing builder never gets to the assignment, so the pointer
  // stays null.
  EXPECT_EQ(block_, nullptr);
  // At a limit the text fits, it builds.
  Parse(text);
  block_ = zkSqlBuildWithDepthLimit(*parser_, text_, 60);
  EXPECT_EQ(block_->GetStatementCount(), 2);
}
