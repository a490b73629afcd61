// Access paths from SQL text through the engine: every query runs under
// "#I -" (scans in FROM order) and "#I +" (the optimiser's plans, index
// order, TOP cut while reading) and must give the same rows. The rows are
// chosen so that an index claimed for an order it does not give, or for a
// comparison it does not serve, changes the answer.
#include <algorithm>
#include <optional>

#include "zksqlEngineTestFixture.h"
#include "zksqlFieldProxy.h"
#include "zksqlRowBuilder.h"

namespace {

class SqlAccessPathTextTest : public SqlEngineTextTest {
 protected:
  // The optimiser is switched on for these tests (off by default).
  uint32_t previousMask_ = zkSqlSetJoinStrategyMaskForTesting(zkSqlJoinAllStrategies | zkSqlOptimizerAllowed);
  ~SqlAccessPathTextTest() override { zkSqlSetJoinStrategyMaskForTesting(previousMask_); }
  void SetUp() override {
    Open();
    Exec("CREATE TABLE T (ID INTEGER, A INTEGER, B INTEGER, C INTEGER, NAME VARCHAR(20))");
    // (ID, A, B, C, NAME)
    Exec("INSERT INTO T VALUES (1, 1, 9, 40, 'b'), (2, 1, 1, 10, 'A'), (3, 2, 5, 30, 'a'), (4, 1, 5, 20, 'B'),"
         " (5, NULL, 7, 50, NULL)");
    Exec("CREATE INDEX IA ON T (A)");
    Exec("CREATE INDEX IC ON T (C)");
    Exec("CREATE INDEX INAME ON T (NAME)");
  }
  void Exec(const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_ << Parked(); }
  // The Int32 column `field` of the query's rows (NULL as -1).
  std::vector<int32_t> Query(const std::string& text, const std::string& field = "ID") {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message_, 0, &cursor)) << text << ": " << message_ << Parked();
    return cursor ? ColumnOf(*cursor, field) : std::vector<int32_t>{};
  }
  // The rows with and without indexes, which must agree; the rows.
  std::vector<int32_t> Both(const std::string& text, const std::string& field = "ID") {
    const std::vector<int32_t> scanned = Query("#I - " + text, field);
    const std::vector<int32_t> planned = Query("#I + " + text, field);
    EXPECT_EQ(scanned, planned) << text;
    return planned;
  }
  // The reply's bytes of a query that must succeed.
  std::vector<uint8_t> Bytes(const std::string& text) {
    std::vector<uint8_t> reply;
    QueryRows(text, &reply);
    return reply;
  }
  using SqlEngineTextTest::Bytes;
  std::string message_;
};

TEST_F(SqlAccessPathTextTest, AnIndexShorterThanTheOrderByDoesNotOrderItAll) {
  // Over IA the ties of A come in record order (1, 2, 4): cut first, the
  // top two would be 1 and 2.
  EXPECT_EQ(Both("SELECT TOP 2 ID FROM T WHERE A > 0 ORDER BY A, B"), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(Both("SELECT TOP 2 ID FROM T WHERE A > 0 ORDER BY A DESC, B DESC"), (std::vector<int32_t>{3, 1}));
}

// A LIKE prefix is asked for its key relation once per index on the column
// and again when a range on the column looks for its other bound: every
// relation built keeps the prefix's key value, which must stay alive (a
// fresh one per request freed the earlier: a crash, or a refusal naming
// the engine's own assertion).
TEST_F(SqlAccessPathTextTest, ALikePrefixKeyValueServesEveryRelationBuiltOnIt) {
  for (const bool secondIndex : {false, true}) {
    if (secondIndex) Exec("CREATE INDEX INAME2 ON T (NAME)");
    EXPECT_EQ(Both("SELECT ID FROM T WHERE ((NAME NOT BETWEEN 'c' AND 'e' AND NAME <= 'b') AND NAME LIKE 'a%')"),
              (std::vector<int32_t>{3}));
    EXPECT_EQ(Both("SELECT ID FROM T WHERE (C BETWEEN 5 AND 60 AND (NAME LIKE 'b%' AND NAME < 'c'))"),
              (std::vector<int32_t>{1}));
  }
  Exec("UPDATE T SET C = 0 WHERE ((NAME NOT BETWEEN 'c' AND 'e' AND NAME <= 'b') AND NAME LIKE 'a%')");
  EXPECT_EQ(Query("SELECT ID FROM T WHERE C = 0"), (std::vector<int32_t>{3}));
}

TEST_F(SqlAccessPathTextTest, AnInRelationIsReadInListOrder) {
  EXPECT_EQ(Both("SELECT TOP 1 ID FROM T WHERE A IN (1, 2) ORDER BY A DESC"), (std::vector<int32_t>{3}));
  EXPECT_EQ(Both("SELECT TOP 2 C FROM T WHERE C IN (30, 10, 20) ORDER BY C", "C"), (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(Both("SELECT TOP 2 C FROM T WHERE C IN (10, 30, 20) ORDER BY C DESC", "C"), (std::vector<int32_t>{30, 20}));
}

TEST_F(SqlAccessPathTextTest, AnInnerKeyedTablesIndexGivesNoOrder) {
  Exec("CREATE TABLE U (A INTEGER)");
  Exec("INSERT INTO U VALUES (2), (1)");
  // T is looked up per row of U (U drives, in record order: 2 then 1).
  for (int i = 0; i < 4; ++i) Exec("INSERT INTO T SELECT ID + 10, A, B, C, NAME FROM T WHERE ID < 5");
  EXPECT_EQ(Both("SELECT TOP 1 T.A FROM T, U WHERE T.A = U.A ORDER BY T.A", "A"), (std::vector<int32_t>{1}));
}

TEST_F(SqlAccessPathTextTest, OrderMatchesForwardsBackwardsAndThroughAnAlias) {
  EXPECT_EQ(Both("SELECT TOP 2 ID FROM T ORDER BY C DESC"), (std::vector<int32_t>{5, 1}));
  EXPECT_EQ(Both("SELECT TOP 2 ID, C AS K FROM T ORDER BY K"), (std::vector<int32_t>{2, 4}));
  // Mixed directions over a one-column index: sorted after the build.
  EXPECT_EQ(Both("SELECT TOP 3 ID FROM T WHERE A IS NOT NULL ORDER BY A DESC, C"), (std::vector<int32_t>{3, 2, 4}));
}

TEST_F(SqlAccessPathTextTest, ACaseSensitiveIndexServesNoCaseFoldedComparison) {
  // UPPER(NAME) = 'A' holds for 'A' and 'a'; a key range ['A', 'A'] on the
  // case-sensitive index would lose 'a'.
  EXPECT_EQ(Both("SELECT ID FROM T WHERE UPPER(NAME) = 'A' ORDER BY ID"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Both("SELECT ID FROM T WHERE NAME = 'a'"), (std::vector<int32_t>{3}));
}

TEST_F(SqlAccessPathTextTest, JoinsWithRangesAndOrTerms) {
  Exec("CREATE TABLE V (A INTEGER, W INTEGER)");
  Exec("CREATE INDEX VA ON V (A)");
  Exec("INSERT INTO V VALUES (1, 100), (2, 200), (2, 201), (3, 300), (NULL, 400)");
  EXPECT_EQ(Both("SELECT T.ID FROM T, V WHERE T.A = V.A ORDER BY T.ID, V.W"), (std::vector<int32_t>{1, 2, 3, 3, 4}));
  EXPECT_EQ(Both("SELECT V.W FROM T, V WHERE T.A = V.A AND V.W > 150 AND V.W < 250 ORDER BY V.W", "W"),
            (std::vector<int32_t>{200, 201}));
  EXPECT_EQ(Both("SELECT V.W FROM T, V WHERE T.A = V.A AND T.ID = 3 OR V.W = 100 AND T.C = 10 ORDER BY V.W", "W"),
            (std::vector<int32_t>{100, 200, 201}));
  EXPECT_EQ(Both("SELECT TOP 2 V.W FROM V, T WHERE V.A = T.A AND T.C > 15 ORDER BY V.W DESC", "W"),
            (std::vector<int32_t>{201, 200}));
}

TEST_F(SqlAccessPathTextTest, AutomaticIndexesServeOneExecutionOnly) {
  Exec("CREATE TABLE P (X INTEGER, Y INTEGER)");
  Exec("CREATE TABLE Q (X INTEGER, Y INTEGER)");
  Exec("INSERT INTO P VALUES (1, 1), (1, 2), (2, 1), (2, 2), (3, 3)");
  Exec("INSERT INTO Q VALUES (1, 2), (2, 2), (2, 1), (4, 4)");
  const std::string text = "SELECT P.X FROM P, Q WHERE P.X = Q.X AND P.Y = Q.Y ORDER BY P.X";
  EXPECT_EQ(Both(text, "X"), (std::vector<int32_t>{1, 2, 2}));
  // One prepared statement executed again after each change: the join
  // sees the rows as they are (an index kept from an earlier execution
  // would not).
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, text, &error)) << Parked();
  for (const auto& [insert, expected] :
       std::vector<std::pair<std::string, std::vector<int32_t>>>{{"", {1, 2, 2}},
                                                                 {"INSERT INTO P VALUES (4, 4)", {1, 2, 2, 4}},
                                                                 {"INSERT INTO Q VALUES (3, 3)", {1, 2, 2, 3, 4}},
                                                                 {"UPDATE Q SET X = 3 WHERE Y = 1", {1, 2, 3, 4}},
                                                                 {"DELETE FROM P WHERE X = 4", {1, 2, 3}},
                                                                 {"INSERT INTO Q VALUES (NULL, NULL)", {1, 2, 3}},
                                                                 {"INSERT INTO P VALUES (NULL, NULL)", {1, 2, 3}},
                                                                 {"UPDATE P SET Y = 1 WHERE X = 3", {1, 2, 3}},
                                                                 {"DELETE FROM Q WHERE X = 1", {2, 3}}}) {
    if (!insert.empty()) Exec(insert);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(ColumnOf(*cursor, "X"), expected) << insert;
  }
}

TEST_F(SqlAccessPathTextTest, AutomaticIndexesInsideAWhileLoop) {
  Exec("CREATE TABLE P (X INTEGER, Y INTEGER)");
  Exec("CREATE TABLE Q (X INTEGER, Y INTEGER)");
  Exec("CREATE TABLE R (N INTEGER)");
  Exec("INSERT INTO P VALUES (1, 1), (2, 2)");
  Exec("INSERT INTO Q VALUES (1, 1), (2, 2), (3, 3)");
  // Each pass joins, then adds the next row to P: the count grows by one.
  Exec("DECLARE i INTEGER; SET i = 3; WHILE i <= 5 DO "
       "INSERT INTO R SELECT COUNT(*) FROM P, Q WHERE P.X = Q.X AND P.Y = Q.Y; "
       "INSERT INTO P VALUES (i, i); INSERT INTO Q VALUES (i + 1, i + 1); SET i = i + 1; END WHILE");
  EXPECT_EQ(Column("R", "N"), (std::vector<int32_t>{2, 3, 4}));
}

// Sub-queries under a WHILE loop and under SET read the rows of each pass
// (their results are never kept from an earlier pass of the same
// execution): a scalar one assigned by SET, an IN and an EXISTS one of a
// statement in the loop's body.
TEST_F(SqlAccessPathTextTest, SubQueriesInsideAWhileLoopReadEachPassesRows) {
  Exec("CREATE TABLE P (X INTEGER)");
  Exec("CREATE UNIQUE INDEX PX ON P (X)");
  Exec("CREATE TABLE R (N INTEGER)");
  Exec("INSERT INTO P VALUES (1)");
  Exec("DECLARE i INTEGER; DECLARE n INTEGER; SET i = 2; WHILE i <= 4 DO "
       "SET n = (SELECT MAX(X) FROM P); INSERT INTO R VALUES (n); "
       "INSERT INTO R SELECT COUNT(*) FROM P WHERE X + 0 IN (SELECT X FROM P); "
       "INSERT INTO R SELECT COUNT(*) FROM P WHERE EXISTS (SELECT X FROM P AS Q WHERE Q.X = 3); "
       "INSERT INTO P VALUES (i); SET i = i + 1; END WHILE");
  EXPECT_EQ(Column("R", "N"), (std::vector<int32_t>{1, 1, 0, 2, 2, 0, 3, 3, 3}));
}

// A chain of many small tables linked by key = column equalities with one
// constant restriction (each table keyed on A<i>): the planner places one
// table per pass, and the rows agree with the scans in FROM order.
TEST_F(SqlAccessPathTextTest, AChainOfManyTablesJoinsAsTheScansDo) {
  const int tables = 24;
  const auto b = [](int table, int row) { return (row * 7 + table) % 10 + 1; };
  std::string columns, from, where = " WHERE A1 = 3";
  for (int i = 1; i <= tables; ++i) {
    const std::string n = std::to_string(i);
    Exec("CREATE TABLE C" + n + " (A" + n + " INTEGER PRIMARY KEY, B" + n + " INTEGER, X" + n + " VARCHAR(10))");
    std::string insert = "INSERT INTO C" + n + " VALUES ";
    for (int row = 1; row <= 10; ++row)
      insert += (row > 1 ? ", (" : "(") + std::to_string(row) + ", " + std::to_string(b(i, row)) + ", 'x" +
                std::to_string(row) + "')";
    Exec(insert);
    columns += (i > 1 ? ", X" : "X") + n;
    from += (i > 1 ? ", C" : "C") + n;
    if (i > 1) where += " AND B" + std::to_string(i - 1) + " = A" + n;
  }
  std::string expected;
  for (int i = 1, a = 3; i <= tables; a = b(i, a), ++i) expected += (i > 1 ? "|x" : "x") + std::to_string(a);
  const std::string text = "SELECT " + columns + " FROM " + from + where;
  EXPECT_EQ(QueryRows("#I - " + text), std::vector<std::string>{expected});
  EXPECT_EQ(QueryRows("#I + " + text), std::vector<std::string>{expected});
  // Without the restriction every row of the first table starts a chain.
  const std::string chains = "SELECT " + columns + " FROM " + from + " WHERE " + where.substr(where.find(" AND ") + 5);
  std::vector<std::string> scanned = QueryRows("#I - " + chains), planned = QueryRows("#I + " + chains);
  std::sort(scanned.begin(), scanned.end());
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(scanned.size(), 10u);
  EXPECT_EQ(scanned, planned);
}

// A chain of four keyed tables whose lookups run nested, with factors that
// are decided at an inner level only: a filter of one level, factors over
// levels apart (inner and outer columns, OR and NOT inside), NULL links
// and NULL filter values, a constant factor, and a term of one factor (its
// lookup's relation answers for the whole term). The planned run asks each
// level's own factors at that level; the scans in FROM order decide every
// row combination afresh, and both give the same rows.
TEST_F(SqlAccessPathTextTest, FactorsDecidedAtInnerLevelsOfAChain) {
  for (int t = 1; t <= 4; ++t) {
    const std::string n = std::to_string(t);
    Exec("CREATE TABLE L" + n + " (A" + n + " INTEGER PRIMARY KEY, B" + n + " INTEGER, F" + n + " INTEGER)");
    std::string insert = "INSERT INTO L" + n + " VALUES ";
    for (int row = 1; row <= 6; ++row) {
      // B: the next table's key (row 6 links nowhere: NULL); F: NULL on
      // every fourth row of the table.
      const std::string b = row == 6 ? "NULL" : std::to_string((row * (t + 2)) % 5 + 1);
      const std::string f = (row + t) % 4 == 0 ? "NULL" : std::to_string((row * 3 + t) % 7);
      insert += (row > 1 ? ", (" : "(") + std::to_string(row) + ", " + b + ", " + f + ")";
    }
    Exec(insert);
  }
  const std::string chain = "SELECT A1, A2, A3, A4 FROM L1, L2, L3, L4 WHERE B1 = A2 AND B2 = A3 AND B3 = A4";
  const char* const factors[] = {"",
                                 " AND F2 > 2",
                                 " AND F3 IS NULL",
                                 " AND (F3 = F1 OR F4 IS NULL)",
                                 " AND F2 <> F4",
                                 " AND NOT (F1 > F3)",
                                 " AND F1 + F4 < F2 + 6",
                                 " AND 1 = 0",
                                 " AND 1 = 1 AND A1 < 5"};
  for (const char* factor : factors) {
    const std::string text = chain + factor + " ORDER BY A1, A2, A3, A4";
    const std::vector<std::string> scanned = QueryRows("#I - " + text);
    EXPECT_EQ(QueryRows("#I + " + text), scanned) << text;
    if (std::string(factor).empty()) EXPECT_EQ(scanned.size(), 5u);
  }
  const std::string pair = "SELECT A1, A2 FROM L1, L2 WHERE B1 = A2 ORDER BY A1";
  EXPECT_EQ(QueryRows("#I + " + pair), QueryRows("#I - " + pair));
  EXPECT_EQ(QueryRows("#I + " + pair).size(), 5u);
}

// A chain of small tables whose links point alternately both ways (each
// table keyed on its A column only: "A3 = B2" looks C3 up from C2, "B4 =
// A3" looks C3 up from C4), written in a shuffled FROM and WHERE order,
// with one constant restriction at the chain's end. Placed from the inner
// end, such a chain left several tables that no factor relates to each
// other scanned outermost: a cross product of their rows (10^7 rows for
// the 19-table joins of the conformance corpus, minutes per query). Every
// strategy gives the one chain; the rows read stay linear in the tables.
TEST_F(SqlAccessPathTextTest, AChainLinkedBothWaysReadsNoCrossProduct) {
  const int tables = 12;
  const auto b = [](int table, int row) { return (row * 3 + table) % 10 + 1; };
  // Table k of the chain is C<order[k]>; link k joins chain tables k and k + 1.
  const int order[tables] = {7, 2, 11, 5, 9, 1, 12, 4, 8, 3, 10, 6};
  const auto a = [](int table) { return "A" + std::to_string(table); };
  const auto bb = [](int table) { return "B" + std::to_string(table); };
  std::string columns, from;
  std::vector<std::string> factors;
  for (int i = 1; i <= tables; ++i) {
    const std::string n = std::to_string(i);
    Exec("CREATE TABLE C" + n + " (A" + n + " INTEGER PRIMARY KEY, B" + n + " INTEGER, X" + n + " VARCHAR(10))");
    std::string insert = "INSERT INTO C" + n + " VALUES ";
    for (int row = 1; row <= 10; ++row)
      insert += (row > 1 ? ", (" : "(") + std::to_string(row) + ", " + std::to_string(b(i, row)) + ", 'x" +
                std::to_string(row) + "')";
    Exec(insert);
    from += (i > 1 ? ", C" : "C") + std::to_string(order[(i * 5) % tables]);
  }
  // Chain table k's B value is chain table k + 1's A value ("A = B" or "B =
  // A" written in turn), and the chain ends where the last table's A is 4.
  for (int k = 0; k + 1 < tables; ++k) {
    const int from_ = order[k], to = order[k + 1];
    factors.push_back(k % 2 == 0 ? a(to) + " = " + bb(from_) : bb(from_) + " = " + a(to));
  }
  factors.push_back(a(order[tables - 1]) + " = 4");
  std::string where;
  for (int k = 0; k < static_cast<int>(factors.size()); ++k)
    where += (k ? " AND " : " WHERE ") + factors[static_cast<size_t>((k * 7) % factors.size())];
  // The expected rows: every start row of the first chain table whose chain
  // reaches A = 4 at the end.
  std::vector<std::string> expected;
  for (int start = 1; start <= 10; ++start) {
    std::vector<int> rows = {start};
    for (int k = 0; k + 1 < tables; ++k) rows.push_back(b(order[k], rows.back()));
    if (rows.back() != 4) continue;
    std::string row;
    for (int i = 1; i <= tables; ++i) {
      for (int k = 0; k < tables; ++k)
        if (order[k] == i) row += (i > 1 ? "|x" : "x") + std::to_string(rows[static_cast<size_t>(k)]);
    }
    expected.push_back(row);
  }
  ASSERT_FALSE(expected.empty());
  for (int i = 1; i <= tables; ++i) columns += (i > 1 ? ", X" : "X") + std::to_string(i);
  const std::string text = "SELECT " + columns + " FROM " + from + where;
  // (Without the optimiser the loop runs in FROM order: 10^12 rows.)
  for (const uint32_t mask : {static_cast<uint32_t>(zkSqlOptimizerAllowed), static_cast<uint32_t>(zkSqlAllStrategies)}) {
    SCOPED_TRACE(mask);
    zkSqlSetJoinStrategyMaskForTesting(mask);
    std::vector<uint8_t> reply;
    std::vector<std::string> rows = QueryRows("#I + " + text, &reply);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected) << text;
    // The reply ends with the rows read and an empty log.
    ASSERT_GE(reply.size(), 8u);
    ASSERT_EQ(Int32At(reply, reply.size() - 4), 0);
    const int32_t read = Int32At(reply, reply.size() - 8);
    EXPECT_GT(read, 0);
    EXPECT_LE(read, 20 * tables) << text;
  }
  zkSqlSetJoinStrategyMaskForTesting(zkSqlJoinAllStrategies | zkSqlOptimizerAllowed);
}

// A column under a unary minus is an expression of the column, not the
// column: no index serves a comparison, BETWEEN, IN or IS NULL of it, and
// an equality over it carries no relation to the column itself (-A = B AND
// B = 5 holds where A is -5, not 5).
TEST_F(SqlAccessPathTextTest, ANegatedColumnIsNoKeyOfTheColumnsIndex) {
  Exec("INSERT INTO T VALUES (6, -5, 5, -30, 'c')");
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"SELECT ID FROM T WHERE - C < - 25 ORDER BY ID", {1, 3, 5}},
      {"SELECT ID FROM T WHERE - 25 > - C ORDER BY ID", {1, 3, 5}},
      {"SELECT ID FROM T WHERE NOT - 25 <= - C ORDER BY ID", {1, 3, 5}},
      {"SELECT ID FROM T WHERE - C = 30 ORDER BY ID", {6}},
      {"SELECT ID FROM T WHERE - C >= 20 AND - C <= 40 ORDER BY ID", {6}},
      {"SELECT ID FROM T WHERE - C BETWEEN - 35 AND - 15 ORDER BY ID", {3, 4}},
      {"SELECT ID FROM T WHERE - C IN (- 10, 30) ORDER BY ID", {2, 6}},
      {"SELECT ID FROM T WHERE - A = B AND B = 5 ORDER BY ID", {6}},
      {"SELECT ID FROM T WHERE B = - A AND B = 5 ORDER BY ID", {6}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(Both(text), ids) << text;
}

// A chain of three tables without indexes, as the plan group's: U1 (the
// large one) related to U2 by A and to U3 by B. The automatic indexes must
// not leave two tables that only U1 relates as outer scans of each other
// (their cross product, U1 looked up per pair): every FROM order and both
// ways of writing each equality give the computed rows, and the rows read
// stay within a few times the tables' sizes.
TEST_F(SqlAccessPathTextTest, AThreeTableChainWithoutIndexesReadsNoCrossProduct) {
  constexpr int kLarge = 2000, kSmall = 200;
  const auto b1 = [](int a) { return a * 7 % kLarge + 1; };
  const auto a2 = [](int i) { return i * 7919 % kLarge + 1; };
  const auto a3 = [](int i) { return i * 13 % kLarge + 1; };
  Exec("CREATE TABLE U1 (A INTEGER, B INTEGER, C INTEGER)");
  Exec("CREATE TABLE U2 (A INTEGER, B INTEGER)");
  Exec("CREATE TABLE U3 (A INTEGER, B INTEGER)");
  const auto fill = [&](const std::string& table, int rows, const auto& row) {
    for (int first = 0; first < rows; first += 500) {
      std::string insert = "INSERT INTO " + table + " VALUES ";
      for (int i = first; i < std::min(rows, first + 500); ++i) insert += (i > first ? ", " : "") + row(i);
      Exec(insert);
    }
  };
  fill("U1", kLarge, [&](int i) { return "(" + std::to_string(i + 1) + ", " + std::to_string(b1(i + 1)) + ", " + std::to_string(i) + ")"; });
  fill("U2", kSmall, [&](int i) { return "(" + std::to_string(a2(i)) + ", " + std::to_string(i) + ")"; });
  fill("U3", kSmall, [&](int i) { return "(" + std::to_string(a3(i)) + ", " + std::to_string(i) + ")"; });
  std::vector<std::string> expected;
  for (int i2 = 0; i2 < kSmall; ++i2) {
    const int a = a2(i2);
    for (int i3 = 0; i3 < kSmall; ++i3) {
      if (a3(i3) == b1(a)) expected.push_back(std::to_string(i2) + "|" + std::to_string(a - 1) + "|" + std::to_string(i3));
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  const std::string froms[] = {"U2, U1, U3", "U1, U2, U3", "U3, U2, U1", "U2, U3, U1", "U1, U3, U2", "U3, U1, U2"};
  const std::string wheres[] = {"U1.A = U2.A AND U3.A = U1.B", "U2.A = U1.A AND U1.B = U3.A",
                                "U3.A = U1.B AND U1.A = U2.A"};
  for (const std::string& from : froms) {
    for (const std::string& where : wheres) {
      const std::string text = "SELECT U2.B, U1.C, U3.B FROM " + from + " WHERE " + where;
      std::vector<uint8_t> reply;
      const uint64_t filled = zkSqlExtraIndexesFilledForTesting();
      std::vector<std::string> rows = QueryRows(text, &reply);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, expected) << text;
      // U1 gets both orders of its two columns, U3 one index: only the two
      // the plan reads through are filled with rows.
      EXPECT_EQ(zkSqlExtraIndexesFilledForTesting() - filled, 2u) << text;
      // The reply ends with the rows read and an empty log. A scan of U3
      // per row of U2 read 40,400.
      ASSERT_GE(reply.size(), 8u);
      EXPECT_LE(Int32At(reply, reply.size() - 8), 3 * kSmall) << text;
      // The access path: every level but the outermost read through a key.
      const std::string log = Narrowed(Bytes("#L + " + text));
      const size_t path = log.rfind("Using access path:");
      ASSERT_NE(path, std::string::npos) << text;
      const std::string levels = log.substr(path, log.find("------", path) - path);
      const auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = levels.find(what); at != std::string::npos; at = levels.find(what, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(count("Table:"), 3) << levels;
      EXPECT_EQ(count("no relation"), 1) << levels;
    }
  }
}

// A prepared statement keeps its plan from execution to execution while
// the tables' sizes stay in range, and plans again once a table grows or
// shrinks far beyond the size it was planned for: X drives while it is the
// small table, Y or Z once X holds many times their rows. Every execution's
// rows are those of the scan.
TEST_F(SqlAccessPathTextTest, APreparedJoinPlansAgainWhenATablesSizeLeavesItsRange) {
  Exec("CREATE TABLE X (K INTEGER, V INTEGER)");
  Exec("CREATE TABLE Y (K INTEGER, W INTEGER)");
  Exec("CREATE TABLE Z (K INTEGER, N INTEGER)");
  Exec("CREATE INDEX XK ON X (K)");
  Exec("CREATE INDEX YK ON Y (K)");
  Exec("CREATE INDEX ZK ON Z (K)");
  const auto fill = [&](const std::string& table, int from, int to) {
    std::string insert = "INSERT INTO " + table + " VALUES ";
    for (int i = from; i < to; ++i) insert += (i > from ? ", (" : "(") + std::to_string(i % 97) + ", " + std::to_string(i) + ")";
    Exec(insert);
  };
  fill("X", 0, 3);
  fill("Y", 0, 200);
  fill("Z", 0, 200);
  const std::string text = "SELECT X.V, Y.W, Z.N FROM X, Y, Z WHERE X.K = Y.K AND Y.K = Z.K";
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "#L + " + text, &error)) << Parked();
  // Per step: rows added to X first, then whether the execution plans, and
  // whether X is then the outermost table.
  struct TStep {
    int grow;
    bool plans;
    bool xOutermost;
  };
  const TStep steps[] = {{0, true, true}, {0, false, true}, {5, false, true}, {3000, true, false}, {100, false, false},
                         {0, false, false}};
  int rows = 3;
  for (const TStep& step : steps) {
    SCOPED_TRACE(rows);
    if (step.grow > 0) fill("X", rows, rows + step.grow);
    rows += step.grow;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    ASSERT_TRUE(cursor);
    std::vector<std::string> planned = TextRowsOf(*cursor);
    std::vector<std::string> scanned = QueryRows("#I - " + text);
    std::sort(planned.begin(), planned.end());
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(planned, scanned);
    const std::string log = Narrowed(Bytes(reply));
    EXPECT_EQ(log.find("Analyzing relation") != std::string::npos, step.plans) << log;
    if (!step.plans) continue;
    const size_t path = log.rfind("Using access path:");
    ASSERT_NE(path, std::string::npos) << log;
    const size_t table = log.find("Table:", path);
    ASSERT_NE(table, std::string::npos) << log;
    EXPECT_EQ(log.substr(table + 6, 2) == "X ", step.xOutermost) << log.substr(path);
  }
}

// A plan whose every table is read by an equality on all the segments of
// a unique index reads at most one row per lookup, whatever the tables
// hold: the prepared statement keeps it however far the tables grow. An
// index that is unique on more columns than the relation binds (or not
// unique at all) gives no such bound: that plan is made again once a
// table's size leaves its range.
TEST_F(SqlAccessPathTextTest, APreparedPlanOfUniqueLookupsIsKeptWhateverTheTablesHold) {
  struct TCase {
    const char* yIndex;
    bool plansAgain;
  };
  const TCase cases[] = {{"CREATE UNIQUE INDEX YK ON Y (K)", false},
                         {"CREATE UNIQUE INDEX YK ON Y (K, W)", true},
                         {"CREATE INDEX YK ON Y (K)", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.yIndex);
    Exec("CREATE TABLE X (K INTEGER, V INTEGER)");
    Exec("CREATE TABLE Y (K INTEGER, W INTEGER)");
    Exec("CREATE UNIQUE INDEX XK ON X (K)");
    Exec(c.yIndex);
    const auto fill = [&](const std::string& table, int from, int to) {
      std::string insert = "INSERT INTO " + table + " VALUES ";
      for (int i = from; i < to; ++i)
        insert += (i > from ? ", (" : "(") + std::to_string(i) + ", " + std::to_string((i * 7) % to) + ")";
      Exec(insert);
    };
    fill("X", 0, 100);
    fill("Y", 0, 100);
    const std::string text = "SELECT X.V, Y.W FROM X, Y WHERE X.K = 2 AND Y.K = X.V";
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, "#L + " + text, &error)) << Parked();
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step);
      // Step 1: both tables grow twentyfold; step 2: X's row 2 now leads
      // to another row of Y.
      if (step == 1) {
        fill("X", 100, 2000);
        fill("Y", 100, 2000);
      }
      if (step == 2) Exec("UPDATE X SET V = 1234 WHERE K = 2");
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream reply;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
      ASSERT_TRUE(cursor);
      const std::vector<std::string> planned = TextRowsOf(*cursor);
      EXPECT_EQ(planned, QueryRows("#I - " + text));
      EXPECT_EQ(planned.size(), 1u);
      const std::string log = Narrowed(Bytes(reply));
      EXPECT_EQ(log.find("Analyzing relation") != std::string::npos, step == 0 || (step == 1 && c.plansAgain)) << log;
    }
    Exec("DROP TABLE X");
    Exec("DROP TABLE Y");
  }
}

}  // namespace

// Aggregates an index answers at once: MIN and MAX of an index's first
// segment read the first entry that is not NULL from the right end (any
// direction of the index, NULLs wherever it keeps them), TOP n in an
// index's order stops after n rows, and an aggregate over an indexed range
// reads only the range. Every answer is checked against the values
// computed here; the rows read (the reply's tail) show what was read.
class SqlIndexAggregateTextTest : public SqlAccessPathTextTest {
 protected:
  static constexpr int kRows = 300;
  // V: NULL in every 7th row, else (i * 37) % 101 (ties); W the same
  // values, under a descending index; U without an index.
  static std::optional<int32_t> V(int i) { return i % 7 == 0 ? std::nullopt : std::optional<int32_t>((i * 37) % 101); }
  void Fill() {
    Exec("CREATE TABLE M (ID INTEGER, V INTEGER, W INTEGER, U INTEGER)");
    std::string insert = "INSERT INTO M VALUES ";
    for (int i = 1; i <= kRows; ++i) {
      const std::string v = V(i) ? std::to_string(*V(i)) : "NULL";
      insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + v + ", " + v + ", " + v + ")";
    }
    Exec(insert);
    Exec("CREATE INDEX MV ON M (V)");
    Exec("CREATE INDEX MW ON M (W DESC)");
  }
  // The first column of the one result row as text, and the most rows
  // read by one execution: the statement is prepared once and run three
  // times (a re-execution must find the index again), every answer equal.
  std::pair<std::string, int32_t> Answer(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    std::string first;
    int32_t most = -1;
    for (int run = 0; run < 3; ++run) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream stream;
      EXPECT_EQ(0, statement->Exec(cursor, 0, &stream)) << text << ": " << Parked();
      const std::vector<uint8_t> reply = Bytes(stream);
      const std::vector<std::string> rows = cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
      EXPECT_EQ(rows.size(), 1u) << text;
      EXPECT_GE(reply.size(), 8u);
      most = std::max(most, reply.size() >= 8 ? Int32At(reply, reply.size() - 8) : -1);
      const std::string value = rows.empty() ? std::string() : rows[0].substr(0, rows[0].find('|'));
      if (run == 0) first = value;
      EXPECT_EQ(value, first) << text << " (run " << run << ")";
    }
    return {first, most};
  }
};

TEST_F(SqlIndexAggregateTextTest, MinAndMaxOfAnIndexedColumnReadOneEntry) {
  // An empty table first: no entry, the answer NULL.
  Exec("CREATE TABLE E (V INTEGER)");
  Exec("CREATE INDEX EV ON E (V DESC)");
  for (const char* text : {"SELECT MIN(V) FROM E", "SELECT MAX(V) FROM E"}) EXPECT_EQ(Answer(text).first, "-") << text;
  // Only NULLs: the answer NULL.
  Exec("INSERT INTO E VALUES (NULL), (NULL)");
  for (const char* text : {"SELECT MIN(V) FROM E", "SELECT MAX(V) FROM E"}) EXPECT_EQ(Answer(text).first, "-") << text;
  Fill();
  int32_t low = 1000, high = -1;
  for (int i = 1; i <= kRows; ++i)
    if (V(i)) low = std::min(low, *V(i)), high = std::max(high, *V(i));
  for (const char* column : {"V", "W", "U"}) {
    for (const bool max : {false, true}) {
      const std::string text = std::string("SELECT ") + (max ? "MAX(" : "MIN(") + column + ") FROM M";
      const auto [value, read] = Answer(text);
      EXPECT_EQ(value, std::to_string(max ? high : low)) << text;
      if (column[0] == 'U') {
        EXPECT_EQ(read, kRows) << text;
      } else {
        EXPECT_LE(read, 60) << text;  // at most the NULL entries (43) and one more
      }
      EXPECT_EQ(Answer("#I - " + text).first, value) << text;
    }
  }
}

TEST_F(SqlIndexAggregateTextTest, RangesAndTopReadOnlyWhatTheyAnswer) {
  Fill();
  auto countIn = [](int32_t low, int32_t high) {
    int32_t n = 0;
    for (int i = 1; i <= kRows; ++i) n += V(i) && *V(i) >= low && *V(i) <= high;
    return n;
  };
  struct TCase {
    std::string text;
    std::string answer;  // the first column of the one row
    int32_t mostRead;
  };
  const TCase cases[] = {
      {"SELECT COUNT(*), SUM(V) FROM M WHERE V BETWEEN 10 AND 20", std::to_string(countIn(10, 20)), countIn(10, 20)},
      // (A range open towards the end where the index keeps its NULLs
      // starts at the NULL entries: W's descending index has them first.)
      {"SELECT COUNT(*) FROM M WHERE W >= 95", std::to_string(countIn(95, 100)), countIn(95, 100) + kRows / 7},
      {"SELECT COUNT(*) FROM M WHERE W <= 5", std::to_string(countIn(0, 5)), countIn(0, 5)},
      {"SELECT COUNT(*) FROM M WHERE V > 200", "0", 0},
      {"SELECT MIN(V) FROM M WHERE V > 50", "51", 1},
      {"SELECT MAX(V) FROM M WHERE V < 50", "49", 1},
      {"SELECT MIN(W) FROM M WHERE W BETWEEN 7 AND 30", "7", 1},
      {"SELECT MAX(W) FROM M WHERE W BETWEEN 7 AND 30", "30", 1},
      {"SELECT MAX(V) FROM M WHERE V > 200", "-", 0},
  };
  for (const TCase& c : cases) {
    const auto [value, read] = Answer(c.text);
    EXPECT_EQ(value, c.answer) << c.text;
    EXPECT_LE(read, c.mostRead) << c.text;
    EXPECT_EQ(Answer("#I - " + c.text).first, c.answer) << c.text;
  }
  // TOP n along an index: n rows read where the index gives the order with
  // its NULLs where the ORDER BY puts them (read backwards they come at the
  // other end: then the rows are sorted); V alone is compared, its ties
  // come in any order; the scan's answer decides.
  struct TTop {
    const char* text;
    bool alongIndex;
  };
  for (const TTop& t : {TTop{"SELECT TOP 5 V FROM M ORDER BY V", true}, {"SELECT TOP 5 V FROM M ORDER BY V DESC", false},
                        {"SELECT TOP 5 W FROM M ORDER BY W DESC", true}, {"SELECT TOP 5 W FROM M ORDER BY W", false},
                        {"SELECT TOP 5 V FROM M WHERE V > 30 ORDER BY V", true}}) {
    // Prepared once, run twice: the second run orders along the index too.
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, t.text, &error)) << t.text << ": " << Parked();
    const std::vector<std::string> scanned = QueryRows(std::string("#I - ") + t.text);
    for (int run = 0; run < 2; ++run) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream stream;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &stream)) << t.text << ": " << Parked();
      const std::vector<uint8_t> reply = Bytes(stream);
      ASSERT_GE(reply.size(), 8u);
      if (t.alongIndex) {
        EXPECT_LE(Int32At(reply, reply.size() - 8), 5) << t.text << " (run " << run << ")";
      }
      ASSERT_TRUE(cursor);
      EXPECT_EQ(TextRowsOf(*cursor), scanned) << t.text << " (run " << run << ")";
    }
  }
}

// Grouped queries over an indexed column that holds duplicates, read along
// the index (its duplicates once fed the grouping table's unique key: "Key
// violation"), with ORDER BY over the groups. Each is prepared once and run
// three times, every run against the plain scan's rows.
TEST_F(SqlIndexAggregateTextTest, GroupedQueriesOverAnIndexedColumnWithDuplicates) {
  Fill();
  const char* texts[] = {
      "SELECT DISTINCT COUNT(*) FROM M GROUP BY V",
      "SELECT V, COUNT(*), MIN(V), MAX(V), COUNT(V) FROM M GROUP BY V",
      "SELECT DISTINCT 0 FROM M GROUP BY W",
      "SELECT W, SUM(ID) FROM M GROUP BY W ORDER BY W DESC",
      "SELECT V FROM M GROUP BY V ORDER BY 1",
  };
  for (const char* text : texts) {
    std::vector<std::string> scanned = QueryRows(std::string("#I - ") + text);
    std::sort(scanned.begin(), scanned.end());
    ASSERT_FALSE(scanned.empty()) << text;
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    for (int run = 0; run < 3; ++run) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream stream;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &stream)) << text << " (run " << run << "): " << Parked();
      ASSERT_TRUE(cursor) << text;
      std::vector<std::string> rows = TextRowsOf(*cursor);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, scanned) << text << " (run " << run << ")";
    }
  }
}
