// Joins built from SQL text: the node tree (join kinds, NATURAL, USING,
// chains nesting to the left), stream and copy round trips, the SQL text,
// and the FROM-list flattening step by step.
#include "zkSQLBuildTestHelper.h"
#include "zksqlJoin.h"

namespace {

// The cast is unchecked, so the statement passed in has to be a table expression, as the SELECT
// texts in these tests are.
TzkSqlSELECT& SelectOf(TzkSqlRootNode& statement) {
  auto* select = static_cast<TzkSqlTableExp&>(statement).SimpleSelect();
  EXPECT_NE(select, nullptr);
  return *select;
}

// A join in a FROM list sits inside a table reference, as the join operand of its derived query. A
// reference without a derived query, such as a plain table, gives null.
TzkSqlJoinTableExp* JoinOf(TzkSqlTableRef& item) {
  return item.DerivedQuery() ? item.DerivedQuery()->JoinOperand() : nullptr;
}

TEST_F(SqlBuildTest, JoinKindsAndFlags) {
  // The columns are the SQL text, the join type, and whether NATURAL, an ON condition and a USING
  // list are expected. At most one of the three is true in a row, and CROSS JOIN has none. JOIN
  // without a kind counts as INNER, also after NATURAL.
  const std::tuple<const char*, TzkSqlJoinType, bool, bool, bool> cases[] = {
      {"SELECT * FROM a CROSS JOIN b", jtCross, false, false, false},
      {"SELECT * FROM a JOIN b ON a.k = b.k", jtInner, false, true, false},
      {"SELECT * FROM a INNER JOIN b USING (k, m)", jtInner, false, false, true},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k", jtLeftOuter, false, true, false},
      {"SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k", jtRightOuter, false, true, false},
      {"SELECT * FROM a NATURAL FULL OUTER JOIN b", jtFullOuter, true, false, false},
      {"SELECT * FROM a NATURAL JOIN b", jtInner, true, false, false},
  };
  for (const auto& [sql, type, natural, on, usingList] : cases) {
    TzkSqlJoinTableExp* join = JoinOf(*SelectOf(First(sql)).FromList->GetItem(0));
    ASSERT_NE(join, nullptr) << sql;
    EXPECT_EQ(type, join->JoinType) << sql;
    EXPECT_EQ(natural, join->Natural) << sql;
    EXPECT_EQ(on, join->OnCondition != nullptr) << sql;
    EXPECT_EQ(usingList, join->Using != nullptr) << sql;
    ExpectRoundTrips(*block_);
  }
}

TEST_F(SqlBuildTest, JoinChainsNestToTheLeft) {
  // The comma separates two items, x and the whole chain. The alias j at the end belongs to the
  // chain and not to c, which is why it is read from item 1.
  TzkSqlSELECT& select = SelectOf(First("SELECT * FROM x, a JOIN b ON a.k = b.k JOIN c USING (y) AS j"));
  ASSERT_EQ(2, select.FromList->GetCount());
  TzkSqlTableRef& item = *select.FromList->GetItem(1);
  EXPECT_EQ("j", item.GetAlias());
  // The join written last is the outermost node: its right side is c and its left side is a table
  // reference that holds the join of a and b.
  TzkSqlJoinTableExp* outer = JoinOf(item);
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(outer->Using, nullptr);
  EXPECT_EQ("y", outer->Using->GetItem(0)->GetName());
  EXPECT_EQ("c", outer->RightItem()->GetTableName());
  TzkSqlJoinTableExp* inner = JoinOf(*outer->LeftItem());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ("a", inner->LeftItem()->GetTableName());
  EXPECT_EQ("b", inner->RightItem()->GetTableName());
  ExpectRoundTrips(*block_);
  // Parenthesised joins and derived sides with aliases.
  ExpectRoundTrips(Build("SELECT * FROM (a JOIN b ON a.k = b.k) LEFT JOIN (SELECT k FROM c) AS d ON d.k = a.k"));
  // A join is also accepted as a statement of its own, without a SELECT around it.
  ExpectRoundTrips(Build("a NATURAL JOIN b"));
}

TEST_F(SqlBuildTest, JoinSqlText) {
  // The comparison is exact, blanks included. The text comes out in a normal form: LEFT becomes
  // LEFT OUTER, a bare JOIN becomes INNER JOIN, the join is put in parentheses, and an alias gets
  // its AS.
  EXPECT_EQ("SELECT * FROM (  a LEFT OUTER JOIN b ON a.k = b.k)", Sql("SELECT * FROM a LEFT JOIN b ON a.k = b.k"));
  EXPECT_EQ("SELECT * FROM (  a NATURAL FULL OUTER JOIN b)", Sql("SELECT * FROM a NATURAL FULL JOIN b"));
  EXPECT_EQ("SELECT * FROM (  a INNER JOIN b USING ( k,  m)) AS j", Sql("SELECT * FROM a JOIN b USING (k, m) j"));
  EXPECT_EQ("SELECT * FROM (  a CROSS JOIN  b)", Sql("SELECT * FROM a CROSS JOIN b"));
}

// A long chain nests three node levels per join: it builds, streams and
// copies below the node-stream limit and is refused with the position of
// the join that passes it.
TEST_F(SqlBuildTest, JoinChainDepthLimit) {
  // chain(2) gives "SELECT * FROM t0 LEFT JOIN t1 ON 1 = 1 LEFT JOIN t2 ON 1 = 1".
  auto chain = [](int joins) {
    std::string sql = "SELECT * FROM t0";
    for (int i = 1; i <= joins; ++i) sql += " LEFT JOIN t" + std::to_string(i) + " ON 1 = 1";
    return sql;
  };
  // At three levels per join, 100 joins need roughly 300 levels and stay under the limit of 512,
  // while 200 need roughly 600 and pass it.
  ExpectRoundTrips(Build(chain(100)));
  const std::string message = BuildError(chain(200));
  // The expected text stops before the number of the position, so the test does not fix at which
  // join the limit is hit.
  EXPECT_NE(std::string::npos, message.find("the statement nests deeper than 512 levels at line 1, pos ")) << message;
}

// Each Simplify call makes one change; the rows repeat until none. The
// sides of a flattened join take its place in the list (SELECT * keeps the
// FROM order).
TEST_F(SqlBuildTest, FromListFlattening) {
  // A flattened INNER join moves its ON condition into WHERE, behind what is already there. With
  // an OR in WHERE it is added to both branches, because AND binds tighter: z = 1 OR z = 2 with
  // condition c becomes z = 1 AND c OR z = 2 AND c. For two nested joins the outer one goes first,
  // so b.k = c.k stands before a.k = b.k. An ON condition that itself contains OR leaves the join
  // as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM a CROSS JOIN b, c", "SELECT * FROM a,  b,  c"},
      {"SELECT * FROM c, a CROSS JOIN b", "SELECT * FROM c,  a,  b"},
      {"SELECT * FROM c, a CROSS JOIN b, d", "SELECT * FROM c,  a,  b,  d"},
      {"SELECT * FROM a CROSS JOIN b CROSS JOIN c, d", "SELECT * FROM a,  b,  c,  d"},
      {"SELECT * FROM c, a JOIN b ON a.k = b.k, d", "SELECT * FROM c,  a,  b,  d WHERE a.k = b.k"},
      {"SELECT * FROM a JOIN b ON a.k = b.k WHERE a.z = 1", "SELECT * FROM a,  b WHERE a.z = 1 AND a.k = b.k"},
      {"SELECT * FROM a JOIN b ON a.k = b.k", "SELECT * FROM a,  b WHERE a.k = b.k"},
      {"SELECT * FROM a JOIN b ON a.k = b.k WHERE a.z = 1 OR b.z = 2",
       "SELECT * FROM a,  b WHERE a.z = 1 AND a.k = b.k OR b.z = 2 AND a.k = b.k"},
      {"SELECT * FROM a JOIN b ON a.k = b.k JOIN c ON b.k = c.k", "SELECT * FROM a,  b,  c WHERE b.k = c.k AND a.k = b.k"},
      // Not flattened: outer, NATURAL, USING, several AND-terms, an alias.
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k", "SELECT * FROM (  a LEFT OUTER JOIN b ON a.k = b.k)"},
      {"SELECT * FROM a NATURAL JOIN b", "SELECT * FROM (  a NATURAL INNER JOIN b)"},
      {"SELECT * FROM a JOIN b USING (k)", "SELECT * FROM (  a INNER JOIN b USING ( k))"},
      {"SELECT * FROM a JOIN b ON a.k = b.k OR a.m = b.m",
       "SELECT * FROM (  a INNER JOIN b ON a.k = b.k OR a.m = b.m)"},
      {"SELECT j.k FROM (a JOIN b ON a.k = b.k) AS j", "SELECT j.k FROM (  a INNER JOIN b ON a.k = b.k) AS j"},
  };
  for (const auto& [sql, expected] : cases) {
    TzkSqlRootNode& statement = First(sql);
    // The body runs only after a call that changed something, so the assertion bounds the number
    // of changes and turns a rewrite that never settles into a failure instead of a hang.
    for (int32_t steps = 0; statement.Simplify(); ++steps) ASSERT_LT(steps, 20) << sql;
    EXPECT_EQ(expected, zkSqlNodeText(statement)) << sql;
    // Repeated on the rewritten tree, so the nodes that Simplify moved or created have to survive
    // streaming and copying too.
    ExpectRoundTrips(*block_);
  }
}

}  // namespace

namespace {

// The SELECT's own rewrites after its clauses': each call changes at most
// one thing; the text once no call changes anything more.
TEST_F(SqlBuildTest, QueryRewrites) {
  // An outer join is reduced only when WHERE rejects its null-filled rows. b.x = 1 fails for a
  // null b.x, so LEFT becomes INNER; with OR a.y = 2 such rows can still pass, and an unqualified
  // x names no side. A FULL join loses one side at a time. For IN, DISTINCT keeps duplicates in
  // the subquery from repeating outer rows: two rows with b = 5 would otherwise return the row
  // with t.a = 5 twice. EXISTS over COUNT(*) stays, since that subquery yields a row even without
  // matches. SELECT * turns into c.* in the rewritten EXISTS cases.
  const std::pair<const char*, const char*> cases[] = {
      // Outer-join reduction (then flattening of the INNER join).
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.x = 1",
       "SELECT * FROM a,  b WHERE b.x = 1 AND a.k = b.k"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.x = 1 OR a.y = 2",
       "SELECT * FROM (  a LEFT OUTER JOIN b ON a.k = b.k) WHERE b.x = 1 OR a.y = 2"},
      {"SELECT * FROM a RIGHT JOIN b ON a.k = b.k WHERE a.x > 1",
       "SELECT * FROM a,  b WHERE a.x > 1 AND a.k = b.k"},
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.x = 1",
       "SELECT * FROM (  a LEFT OUTER JOIN b ON a.k = b.k) WHERE a.x = 1"},
      {"SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE b.x = 1",
       "SELECT * FROM (  a RIGHT OUTER JOIN b ON a.k = b.k) WHERE b.x = 1"},
      {"SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE x = 1",
       "SELECT * FROM (  a LEFT OUTER JOIN b ON a.k = b.k) WHERE x = 1"},
      // IN flattening.
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT s.b FROM other s)",
       "SELECT t.a FROM tab AS t,  (SELECT DISTINCT b FROM other) AS flattened_in_table_1 WHERE flattened_in_table_1.b = t.a"},
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT s.b FROM other s WHERE s.b = t.a)",
       "SELECT t.a FROM tab AS t,  (SELECT DISTINCT b FROM other) AS flattened_in_table_1 WHERE flattened_in_table_1.b = t.a"},
      {"SELECT a FROM tab WHERE a IN (SELECT b FROM other)",
       "SELECT a FROM tab WHERE a IN (SELECT b FROM other)"},
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT b FROM other) OR t.a = 1",
       "SELECT t.a FROM tab AS t WHERE t.a IN (SELECT b FROM other) OR t.a = 1"},
      {"SELECT t.a FROM tab t WHERE t.a NOT IN (SELECT b FROM other)",
       "SELECT t.a FROM tab AS t WHERE t.a NOT IN (SELECT b FROM other)"},
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT TOP 1 b FROM other)",
       "SELECT t.a FROM tab AS t WHERE t.a IN (SELECT TOP 1 b FROM other)"},
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT MAX(b) FROM other)",
       "SELECT t.a FROM tab AS t WHERE t.a IN (SELECT MAX( ALL b) FROM other)"},
      {"SELECT t.a FROM tab t WHERE t.a IN (SELECT s.c FROM other s WHERE s.b = t.a)",
       "SELECT t.a FROM tab AS t WHERE t.a IN (SELECT s.c FROM other AS s WHERE s.b = t.a)"},
      // EXISTS to IN.
      {"SELECT * FROM c WHERE EXISTS (SELECT * FROM o WHERE o.k = c.k)",
       "SELECT c.* FROM c WHERE k IN (SELECT DISTINCT o.k FROM o)"},
      {"SELECT * FROM c WHERE NOT EXISTS (SELECT * FROM o WHERE o.k = c.k)",
       "SELECT * FROM c WHERE NOT EXISTS (SELECT * FROM o WHERE o.k = c.k)"},
      {"SELECT * FROM c x WHERE EXISTS (SELECT * FROM o WHERE o.k = x.k)",
       "SELECT * FROM c AS x WHERE EXISTS (SELECT * FROM o WHERE o.k = x.k)"},
      {"SELECT * FROM c WHERE EXISTS (SELECT COUNT(*) FROM o WHERE o.k = c.k)",
       "SELECT * FROM c WHERE EXISTS (SELECT COUNT(*) FROM o WHERE o.k = c.k)"},
      {"SELECT * FROM c WHERE c.z = 1 AND EXISTS (SELECT * FROM o WHERE o.k = c.k)",
       "SELECT c.* FROM c WHERE c.z = 1 AND k IN (SELECT DISTINCT o.k FROM o)"},
      // Correlated-table wrapping.
      {"SELECT a FROM t WHERE a = (SELECT s.x FROM s WHERE s.k = t.k)",
       "SELECT a FROM t WHERE a = (SELECT s.x FROM (SELECT * FROM s) AS s WHERE s.k = t.k)"},
  };
  for (const auto& [sql, expected] : cases) {
    // Keeps the block itself at hand, because FreeDeferred has to be called on it as well as on
    // the statement.
    TzkSqlBlock& block = Build(sql);
    TzkSqlRootNode& statement = *block.GetStatement(0);
    // The loop has no condition of its own: it ends at the first call that reports no change, and
    // the assertion allows at most 20 calls including that last one.
    for (int32_t steps = 0;; ++steps) {
      ASSERT_LT(steps, 20) << sql;
      // The result is stored rather than tested at once, so that both FreeDeferred calls also run
      // after the final call. The text and the round trips below are therefore taken from the tree
      // as it stands after them.
      const bool changed = statement.Simplify();
      statement.FreeDeferred();
      block.FreeDeferred();
      if (!changed) break;
    }
    EXPECT_EQ(expected, zkSqlNodeText(statement)) << sql;
    ExpectRoundTrips(*block_);
  }
}

}  // namespace
