// Classes of queries the public sqllogictest corpus answered wrongly: a
// unary minus before a parenthesised operand, DISTINCT over grouped rows,
// aggregates over no rows and over NULLs only, SELECT * over CROSS JOIN
// mixed with commas, functions beside aggregates in HAVING, and a NUL
// inside a string literal. From SQL text; SQLite is the outside oracle
// where the two dialects agree (numbers compared by value: its 2.0 is our
// 2).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlCorpusClassesTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &oracle_));
    for (const char* text : {
             "CREATE TABLE T0 (A INTEGER, B INTEGER)",
             "INSERT INTO T0 VALUES (1, 10), (2, 20), (2, 30)",
             "CREATE TABLE T1 (C INTEGER)",
             "INSERT INTO T1 VALUES (7)",
             "CREATE TABLE T2 (D INTEGER)",
             "INSERT INTO T2 VALUES (8)",
             // One column of each numeric kind, a row of NULLs.
             "CREATE TABLE N (S SMALLINT, I INTEGER, L BIGINT, F DOUBLE PRECISION, M NUMERIC(10, 2))",
             "INSERT INTO N VALUES (1, 2, 3000000000, 1.5, 2.25), (-3, -4, -5000000000, -0.5, -1.75)",
             "INSERT INTO N VALUES (NULL, NULL, NULL, NULL, NULL)",
             // E is empty; group 1 of Z holds NULLs only.
             "CREATE TABLE E (A INTEGER, F DOUBLE PRECISION, T VARCHAR(10))",
             "CREATE TABLE Z (K INTEGER, A INTEGER, F DOUBLE PRECISION, T VARCHAR(10))",
             "INSERT INTO Z VALUES (1, NULL, NULL, NULL), (1, NULL, NULL, NULL), (2, 4, 4.5, 'x'), (2, 4, 0.5, 'y')",
         })
      Exec(text);
  }
  void TearDown() override { sqlite3_close(oracle_); }

  // Runs `text` on both engines.
  void Exec(const std::string& text) {
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle_, text.c_str(), nullptr, nullptr, nullptr))
        << text << ": " << sqlite3_errmsg(oracle_);
  }

  // A number in one canonical form (2.0 and 2 alike, 2.25 and 2.250);
  // any other text as it is.
  static std::string Canonical(const std::string& value) {
    if (value.empty()) return value;
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (*end != '\0') return value;
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", number);
    return text;
  }
  static std::vector<std::string> CanonicalRows(const std::vector<std::string>& rows) {
    std::vector<std::string> result;
    for (const std::string& row : rows) {
      std::string canonical;
      size_t start = 0;
      for (;;) {
        const size_t bar = row.find('|', start);
        if (!canonical.empty() || start > 0) canonical += "|";
        canonical += Canonical(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      result.push_back(canonical);
    }
    return result;
  }
  // The oracle's rows as QueryRows gives ours ("v1|v2", NULL as "-").
  std::vector<std::string> OracleRows(const std::string& text) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(oracle_, text.c_str(), -1, &statement, nullptr))
        << text << ": " << sqlite3_errmsg(oracle_);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        const unsigned char* value = sqlite3_column_text(statement, i);
        row += value ? reinterpret_cast<const char*>(value) : "-";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return CanonicalRows(rows);
  }
  std::vector<std::string> Ours(const std::string& text) { return CanonicalRows(QueryRows(text)); }
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Our rows are SQLite's: as a multiset, or in order where the query
  // orders.
  void ExpectOracle(const std::string& text) {
    const bool ordered = text.find("ORDER BY") != std::string::npos;
    EXPECT_EQ(ordered ? OracleRows(text) : Sorted(OracleRows(text)), ordered ? Ours(text) : Sorted(Ours(text)))
        << text;
  }
  std::string Failure(const std::string& text) {
    std::string message;
    EXPECT_NE(0, Run(text, &message)) << text;
    return message;
  }

  std::string message_;
  sqlite3* oracle_ = nullptr;
};

// A unary minus before a parenthesised operand of every kind (column,
// literal of each numeric type, nested parentheses, aggregate, function,
// CASE, sub-query, a condition's value), in the select list, WHERE,
// ORDER BY, HAVING and arithmetic.
TEST_F(SqlCorpusClassesTest, UnaryMinusBeforeParentheses) {
  const char* const queries[] = {
      "SELECT -(A) FROM T0",
      "SELECT -(1.5) FROM T2",
      "SELECT -(7), -(0), -(2.25), -(3000000000) FROM T2",
      "SELECT -(D) * 2 FROM T2",
      "SELECT 2 * -(D), 3 - -(D), -(D) - 1, 16 / -(D) FROM T2",
      "SELECT -((A)), -(((A))), -((A) + 1), -(-(A)) FROM T0",
      "SELECT -(A) + -(B), -(A) * -(B), -(A + B), -(A) - (B) FROM T0",
      "SELECT -(S), -(I), -(L), -(F), -(M) FROM N",
      "SELECT -((S)) + 1, -(I) * -(F), -(L) / 2, -((M)) FROM N",
      "SELECT -(CASE WHEN A > 1 THEN B ELSE 0 END), -(COALESCE(A, 0)), -(NULLIF(A, 2)) FROM T0",
      "SELECT -(ABS(A)), -(CAST(B AS INTEGER)) FROM T0",
      "SELECT -(SELECT D FROM T2), -((SELECT D FROM T2)) FROM T1",
      "SELECT A FROM T0 WHERE -(A) < 0",
      "SELECT A FROM T0 WHERE -(A) = -2",
      "SELECT A FROM T0 WHERE -((A)) <= -(2)",
      "SELECT C FROM T1 WHERE C = -(7)",
      "SELECT C FROM T1 WHERE -(C) = -7",
      "SELECT C FROM T1 WHERE C = -(-(7))",
      "SELECT A FROM T0 WHERE A IN (-(-1), 5)",
      "SELECT A FROM T0 WHERE -(A) BETWEEN -(2) AND -(2)",
      "SELECT S FROM N WHERE -(S) > 0",
      "SELECT F FROM N WHERE -(F) > 0",
      "SELECT M FROM N WHERE -(M) < 0",
      "SELECT L FROM N WHERE -(L) > 4000000000",
      "SELECT A, -(B) AS X FROM T0 ORDER BY 2",
      "SELECT A, -(B) AS X FROM T0 ORDER BY X DESC",
      "SELECT -(A) AS X, B FROM T0 ORDER BY X, B",
      "SELECT A, -(SUM(B)), -(COUNT(*)), -(MAX(B)) * 2 FROM T0 GROUP BY A",
      "SELECT A FROM T0 GROUP BY A HAVING -(COUNT(*)) < -1",
      "SELECT A FROM T0 GROUP BY A HAVING -(SUM(B)) = -(10)",
      "SELECT A FROM T0 GROUP BY A HAVING -(A) < -1",
      "SELECT -(COUNT(*)), -(MIN(A)), -(SUM(B)) FROM T0",
      "SELECT -(MAX(F)), -(MIN(M)), -(SUM(L)) FROM N",
      // A signed column is no column for key ranges and join strategies.
      "SELECT A FROM T0 WHERE -A < 0",
      "SELECT A FROM T0 WHERE -A = -2",
      "SELECT T0.A, N.S FROM T0, N WHERE -(T0.A) = N.S",
      "SELECT T0.A, N.S FROM T0, N WHERE N.S = -T0.A",
      "SELECT T0.A, N.S FROM T0, N WHERE -(N.S) = T0.A + 2",
      "SELECT T0.A, N.S FROM T0 JOIN N ON -(T0.A) = N.S",
      "SELECT T0.A, N.S FROM T0 LEFT JOIN N ON T0.A = -(N.S)",
      "SELECT A FROM T0 WHERE A IN (SELECT -(S) FROM N)",
      "SELECT A FROM T0 WHERE -(A) IN (SELECT S FROM N)",
      "SELECT A FROM T0 WHERE -(A) IN (-1, 5)",
      "SELECT A FROM T0 WHERE EXISTS (SELECT 1 FROM N WHERE -(N.S) = T0.A)",
      "SELECT A FROM T0 WHERE EXISTS (SELECT 1 FROM N WHERE N.S = -(T0.A))",
      "SELECT A FROM T0 WHERE -(A) IS NOT NULL AND -(A) BETWEEN -1 AND 5",
      "SELECT A, -(A) AS X FROM T0 GROUP BY A ORDER BY A DESC",
  };
  for (const char* query : queries) ExpectOracle(query);
  // The same over indexes on the columns the minus stands before.
  Exec("CREATE INDEX XA ON T0 (A)");
  Exec("CREATE INDEX XS ON N (S)");
  Exec("CREATE INDEX XF ON N (F)");
  Exec("CREATE INDEX XC ON T1 (C)");
  for (const char* query : queries) ExpectOracle(query);
}

// The same sign on the right side of SET, in VALUES and in INSERT ...
// SELECT: the stored values are SQLite's.
TEST_F(SqlCorpusClassesTest, UnaryMinusBeforeParenthesesStored) {
  for (const char* text : {
           "UPDATE T1 SET C = -(C) WHERE C = 7",
           "UPDATE T0 SET B = -(B) * 2 WHERE -(A) = -2",
           "UPDATE N SET S = -((S)), F = -(F) + 1, M = -(M), L = -(L)",
           "INSERT INTO T1 VALUES (-(5))",
           "INSERT INTO T1 SELECT -(D) FROM T2",
           "INSERT INTO T2 SELECT -(A) + 1 FROM T0 WHERE -(A) < -1",
       })
    Exec(text);
  for (const char* query : {"SELECT C FROM T1", "SELECT A, B FROM T0", "SELECT S, I, L, F, M FROM N", "SELECT D FROM T2"})
    ExpectOracle(query);
}

// A sign before a real zero gives the zero (0 - x), not -0; products and
// quotients keep their IEEE sign: what SQLite gives, shown, compared and
// stored.
TEST_F(SqlCorpusClassesTest, SignOfARealZero) {
  for (const char* query : {
           "SELECT -(F - F), -(F - F) * 2, -1 * (F - F), (F - F) * -3, (F - F) / -2, -(F - F) - 0.0 FROM N",
           "SELECT -(0.0), 0.0 * -2, -(0.0) * 1, -((0.0)) + -(0.0), 0 * -(F), -(0 * -(F)) FROM T2, N",
           "SELECT -(M - M), -(I - I), -(L - L) * 2 FROM N",
           "SELECT COUNT(*) FROM N WHERE -(F - F) = 0",
           "SELECT DISTINCT -(F - F) FROM N",
       })
    ExpectOracle(query);
  Exec("INSERT INTO E (A, F) SELECT 1, -(F - F) * 2 FROM N WHERE F IS NOT NULL");
  Exec("UPDATE N SET F = -(F - F) WHERE F IS NOT NULL");
  ExpectOracle("SELECT F FROM E");
  ExpectOracle("SELECT F FROM N");
}

// ORDER BY a signed column (-b, -(b), with or without alias, beside the
// column itself) over an index on that column: the key runs the other way
// and orders nothing.
TEST_F(SqlCorpusClassesTest, OrderBySignedColumnOverItsIndex) {
  const char* const queries[] = {
      "SELECT A, -(B) FROM T0 ORDER BY 2",
      "SELECT -(A) FROM T0 ORDER BY 1",
      "SELECT -A FROM T0 ORDER BY 1 DESC NULLS LAST",
      "SELECT A, -B FROM T0 ORDER BY 2, 1",
      "SELECT B, -(B) FROM T0 ORDER BY 2",
      "SELECT -(B), B FROM T0 ORDER BY 1",
      "SELECT -(((B))) AS X FROM T0 ORDER BY X",
      "SELECT -(B) FROM T0 WHERE A > 0 ORDER BY 1",
      "SELECT S, -(S) FROM N ORDER BY 2 NULLS FIRST",
      "SELECT -(F) FROM N ORDER BY 1 DESC NULLS LAST",
      "SELECT -(F) FROM N ORDER BY 1",
  };
  for (const char* query : queries) ExpectOracle(query);
  Exec("CREATE INDEX XA ON T0 (A)");
  Exec("CREATE INDEX XB ON T0 (B)");
  Exec("CREATE INDEX XS ON N (S)");
  Exec("CREATE INDEX XF ON N (F)");
  for (const char* query : queries) ExpectOracle(query);
}

// There is no unary plus, parenthesised or not.
TEST_F(SqlCorpusClassesTest, NoUnaryPlus) {
  for (const char* text : {"SELECT +(A) FROM T0", "SELECT +A FROM T0"})
    EXPECT_NE(std::string::npos, Failure(text).find("Syntax error")) << text;
}

// DISTINCT applies to the grouped rows: with and without HAVING, ORDER BY,
// WHERE, over literals, grouped columns, aggregates and expressions of
// them, with no index and with indexes on the grouped columns (where
// grouping may walk the keys).
TEST_F(SqlCorpusClassesTest, DistinctOverGroupedRows) {
  const char* const queries[] = {
      "SELECT DISTINCT 3 FROM T0 GROUP BY A",
      "SELECT DISTINCT 3 FROM T0 GROUP BY A, B",
      "SELECT DISTINCT A FROM T0 GROUP BY A, B",
      "SELECT DISTINCT A FROM T0 GROUP BY B, A",
      "SELECT DISTINCT COUNT(*) FROM T0 GROUP BY B",
      "SELECT DISTINCT COUNT(*) FROM T0 GROUP BY A",
      "SELECT DISTINCT COUNT(A) FROM T0 GROUP BY A, B",
      "SELECT DISTINCT MAX(A), MIN(A) FROM T0 GROUP BY B",
      "SELECT DISTINCT A, COUNT(*) FROM T0 GROUP BY A, B",
      "SELECT DISTINCT -(A) FROM T0 GROUP BY A, B",
      "SELECT DISTINCT A * 0 FROM T0 GROUP BY A",
      "SELECT DISTINCT A FROM T0 GROUP BY A, B HAVING SUM(B) > 10",
      "SELECT DISTINCT A FROM T0 WHERE B > 5 GROUP BY A, B",
      "SELECT DISTINCT COUNT(*) FROM T0 GROUP BY B HAVING COUNT(*) > 0",
      "SELECT DISTINCT A FROM T0 GROUP BY A, B ORDER BY A DESC",
      "SELECT DISTINCT COUNT(*) AS X FROM T0 GROUP BY B ORDER BY X",
      "SELECT DISTINCT K FROM Z GROUP BY K, A, F",
      "SELECT DISTINCT A FROM Z GROUP BY K, A",
      "SELECT DISTINCT COUNT(*) FROM T0",
      "SELECT DISTINCT COUNT(*) FROM E GROUP BY A",
  };
  for (const char* query : queries) ExpectOracle(query);
  Exec("CREATE INDEX IA ON T0 (A)");
  for (const char* query : queries) ExpectOracle(query);
  Exec("CREATE INDEX IAB ON T0 (A, B)");
  Exec("CREATE INDEX IBA ON T0 (B, A)");
  for (const char* query : queries) ExpectOracle(query);
}

// DISTINCT, GROUP BY and ORDER BY together (by position and by name, each
// direction, NULLs first and last) over a table with indexes on other
// columns than the grouped one, on it, and on both: the grouped build
// looks for an index that gives its order and must judge, not crash on,
// indexes whose columns the grouping does not hold.
TEST_F(SqlCorpusClassesTest, GroupedOrderWithIndexesOnOtherColumns) {
  Exec("CREATE TABLE G (A0 INTEGER NOT NULL, B0 VARCHAR(8), C0 INTEGER)");
  Exec("INSERT INTO G VALUES (1, 'bb', 5), (2, 'eb', NULL), (3, NULL, 5), (4, 'db', 7), (5, 'bb', 7), (6, NULL, 1)");
  const char* const selects[] = {
      "SELECT DISTINCT B0 FROM G WHERE 3 >= 1 GROUP BY B0",
      "SELECT DISTINCT B0 FROM G GROUP BY B0",
      "SELECT B0 FROM G GROUP BY B0",
      "SELECT DISTINCT B0 FROM G",
      "SELECT B0, COUNT(*) FROM G GROUP BY B0",
      "SELECT DISTINCT B0, MAX(A0) FROM G WHERE A0 > 1 GROUP BY B0",
      "SELECT DISTINCT B0 FROM G GROUP BY B0, C0",
      "SELECT B0, C0 FROM G GROUP BY B0, C0",
      "SELECT DISTINCT C0 FROM G GROUP BY C0 HAVING COUNT(*) > 0",
  };
  // Each select orders by its first column: by position and by name.
  auto queries = [&] {
    std::vector<std::string> all;
    for (const char* select : selects) {
      const std::string text = select;
      const std::string first = text.find("SELECT DISTINCT C0") == 0 ? "C0" : "B0";
      for (const std::string& by : {std::string("1"), first})
        for (const char* direction : {"", " ASC", " DESC"})
          for (const char* nulls : {" NULLS FIRST", " NULLS LAST"}) all.push_back(text + " ORDER BY " + by + direction + nulls);
      all.push_back(text + " ORDER BY 1");
    }
    return all;
  }();
  const char* const indexes[][2] = {
      {"CREATE INDEX I0 ON G (B0)", "CREATE INDEX I1 ON G (A0)"},
      {"CREATE INDEX I2 ON G (C0)", nullptr},
      {"CREATE INDEX I3 ON G (A0, B0)", "CREATE INDEX I4 ON G (C0, B0)"},
      {"CREATE INDEX I5 ON G (B0 DESC)", "CREATE INDEX I6 ON G (B0, C0)"},
  };
  for (const std::string& query : queries) ExpectOracle(query);
  for (const auto& set : indexes) {
    for (const char* text : set)
      if (text) Exec(text);
    for (const std::string& query : queries) ExpectOracle(query);
  }
}

// ORDER BY over a select list of constants only: the rows still come
// (as many as the FROM gives) from a single table, a comma list and
// joins of each kind, ordered by position or by name.
TEST_F(SqlCorpusClassesTest, OrderOverConstantsOnly) {
  const char* const froms[] = {
      "T0",
      "T0, N",
      "T0 CROSS JOIN N",
      "T0 JOIN N ON T0.A = N.I",
      "T0 INNER JOIN N ON T0.A = N.I AND N.S > 0",
      "T0 LEFT JOIN N ON T0.A = N.I",
      "T0 LEFT OUTER JOIN T1 ON T0.A = T1.C",
      "T0 RIGHT JOIN N ON T0.A = N.I",
      "T0 FULL JOIN N ON T0.A = N.I",
      "T0 LEFT JOIN N ON T0.A = N.I, T2",
      "T0 LEFT JOIN N ON T0.A = N.I LEFT JOIN T1 ON T1.C = N.I",
  };
  const char* const tails[] = {
      "SELECT 1 FROM %s ORDER BY 1",
      "SELECT 1 FROM %s ORDER BY 1 DESC",
      "SELECT 1, 'x', 2.5 FROM %s ORDER BY 2, 1 DESC",
      "SELECT 7 AS K FROM %s ORDER BY K",
      "SELECT -(3) AS K, 'y' FROM %s ORDER BY K, 2",
      "SELECT DISTINCT 1 FROM %s ORDER BY 1",
      "SELECT 1 FROM %s WHERE 1 = 1 ORDER BY 1",
      "SELECT COUNT(*) FROM %s ORDER BY 1",
  };
  for (const char* from : froms)
    for (const char* tail : tails) {
      char text[200];
      std::snprintf(text, sizeof text, tail, from);
      ExpectOracle(text);
    }
}

// Every aggregate over no rows and over NULLs only, integer and real, in
// every integer width: COUNT is 0, the others NULL; the same per group and
// as an operand (a division by such an AVG is NULL, not an error).
TEST_F(SqlCorpusClassesTest, AggregatesOverNothing) {
  const char* const queries[] = {
      "SELECT AVG(A), SUM(A), MIN(A), MAX(A), COUNT(A), COUNT(*) FROM E",
      "SELECT AVG(F), SUM(F), MIN(F), MAX(F), COUNT(F), COUNT(*) FROM E",
      "SELECT AVG(A), SUM(A), MIN(A), MAX(A), COUNT(A), COUNT(*) FROM T0 WHERE A > 100",
      "SELECT AVG(DISTINCT A), SUM(DISTINCT A), COUNT(DISTINCT A) FROM E",
      "SELECT AVG(A), SUM(A), MIN(A), MAX(A), COUNT(A), AVG(F), SUM(F), COUNT(F) FROM Z WHERE K = 1",
      "SELECT AVG(DISTINCT A), SUM(DISTINCT F), COUNT(DISTINCT A) FROM Z WHERE K = 1",
      "SELECT AVG(S), AVG(I), AVG(L), AVG(F), AVG(M) FROM N WHERE I > 100",
      "SELECT SUM(S), SUM(I), SUM(L), SUM(F), SUM(M) FROM N WHERE I > 100",
      "SELECT AVG(S), AVG(I), AVG(L), AVG(M) FROM N WHERE I IS NULL",
      "SELECT K, AVG(A), SUM(A), MIN(A), MAX(A), COUNT(A), COUNT(*) FROM Z GROUP BY K",
      "SELECT K, AVG(F), SUM(F), MIN(F), MAX(F), COUNT(F) FROM Z GROUP BY K",
      "SELECT K, 8 / AVG(A), AVG(A) + 1, -(AVG(A)) FROM Z GROUP BY K",
      "SELECT K FROM Z GROUP BY K HAVING 8 / AVG(A) > 1",
      "SELECT K FROM Z GROUP BY K HAVING AVG(A) IS NULL",
      "SELECT K FROM Z GROUP BY K HAVING SUM(A) IS NULL AND COUNT(A) = 0",
      "SELECT 8 / AVG(A) FROM E",
      "SELECT MIN(T), MAX(T), COUNT(T) FROM E",
      "SELECT K, MIN(T), MAX(T), COUNT(T) FROM Z GROUP BY K",
      "SELECT COUNT(*) FROM E HAVING AVG(A) IS NULL",
      "SELECT A, AVG(B) FROM T0 WHERE A > 100 GROUP BY A",
  };
  for (const char* query : queries) ExpectOracle(query);
  // The aggregates SQLite lacks: NULL over no rows and over NULLs only;
  // LIST gives the empty text there.
  for (const char* query : {"SELECT MED(A), STD(A), LIST(T) FROM E", "SELECT MED(F), STD(F), LIST(T) FROM E",
                            "SELECT MED(A), STD(A), LIST(T) FROM Z WHERE K = 1",
                            "SELECT MED(F), STD(F), LIST(DISTINCT T) FROM Z WHERE K = 1"})
    EXPECT_EQ((std::vector<std::string>{"-|-|"}), Ours(query)) << query;
}

// SELECT * and qualified stars over CROSS JOIN, JOIN ON and LEFT JOIN
// mixed with comma items: the columns come in FROM order.
TEST_F(SqlCorpusClassesTest, StarOverMixedJoinsAndCommas) {
  const char* const queries[] = {
      "SELECT * FROM T0 CROSS JOIN T1, T2",
      "SELECT * FROM T1 X CROSS JOIN T0, T2 Y",
      "SELECT * FROM T1 X, T0 CROSS JOIN T2 Y",
      "SELECT * FROM T2, T0 CROSS JOIN T1",
      "SELECT * FROM T0 CROSS JOIN T1 CROSS JOIN T2",
      "SELECT * FROM T1 CROSS JOIN T2, T0 CROSS JOIN T1 Z",
      "SELECT * FROM T0 JOIN T2 ON T0.A < T2.D, T1",
      "SELECT * FROM T1, T0 JOIN T2 ON T0.A < T2.D",
      "SELECT * FROM T0 JOIN T2 ON T0.A < T2.D AND T0.B > 0, T1",
      "SELECT * FROM T0 LEFT JOIN T1 ON T0.A = T1.C, T2",
      "SELECT * FROM T0 CROSS JOIN T1, T2 WHERE A = 2",
      "SELECT * FROM T0 CROSS JOIN T1, T2 WHERE A = 2 ORDER BY 2",
      "SELECT T2.*, T0.* FROM T0 CROSS JOIN T1, T2",
      "SELECT T1.*, T0.A FROM T0 CROSS JOIN T1, T2",
      "SELECT Y.*, X.*, T0.* FROM T1 X CROSS JOIN T0, T2 Y",
      "SELECT D, T0.*, C FROM T0 CROSS JOIN T1, T2",
      "SELECT COUNT(*) FROM T0 CROSS JOIN T1, T2",
  };
  for (const char* query : queries) ExpectOracle(query);
}

// Functions beside aggregates in HAVING and in the select list of a
// grouped query: NULLIF, COALESCE, CASE, ABS on either side of a
// comparison, BETWEEN and IN.
TEST_F(SqlCorpusClassesTest, FunctionsBesideAggregatesInHaving) {
  const char* const queries[] = {
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) <> NULLIF(21, 0)",
      "SELECT A FROM T0 GROUP BY A HAVING SUM(B) <> NULLIF(21, 0)",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) + 0 <> NULLIF(21, 0)",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) = NULLIF(2, 0)",
      "SELECT A FROM T0 GROUP BY A HAVING NULLIF(2, 0) = COUNT(*)",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) <> NULLIF(0, 0)",
      "SELECT A FROM T0 GROUP BY A HAVING NULLIF(COUNT(*), 1) IS NULL",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) = COALESCE(NULLIF(1, 1), 1)",
      "SELECT A FROM T0 GROUP BY A HAVING MAX(B) > ABS(-15)",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) < CASE WHEN 1 = 1 THEN 2 END",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) < CASE WHEN A > 1 THEN 2.5 ELSE 0.5 END",
      "SELECT A FROM T0 GROUP BY A HAVING SUM(B) > COALESCE(NULLIF(A, 1), 2.5) * 10",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) BETWEEN NULLIF(2, 0) AND 5",
      "SELECT A FROM T0 GROUP BY A HAVING COUNT(*) IN (NULLIF(2, 0), 5)",
      "SELECT A FROM T0 GROUP BY A HAVING A <> NULLIF(21, 0)",
      "SELECT A, NULLIF(COUNT(*), 1), COALESCE(MAX(B), 0) FROM T0 GROUP BY A",
      "SELECT COUNT(*) FROM T0 HAVING COUNT(*) <> NULLIF(21, 0)",
      // The same forms beside columns of other numeric types.
      "SELECT F FROM N WHERE F > NULLIF(1, 0)",
      "SELECT L FROM N WHERE L <> NULLIF(21, 0)",
      "SELECT S FROM N WHERE S < NULLIF(2.5, 0)",
      "SELECT I FROM N WHERE I < CASE WHEN I > 0 THEN 2.5 ELSE 0.5 END",
  };
  for (const char* query : queries) ExpectOracle(query);
}

// A NUL inside a string literal: text columns, keys and comparisons keep
// their values NUL-terminated, so such a literal is refused wherever it
// stands (stored, compared, or a value of no column), the same way in
// every statement, with its position; nothing is stored.
TEST_F(SqlCorpusClassesTest, NulInsideAStringLiteral) {
  using namespace std::string_literals;
  ASSERT_EQ(0, Run("CREATE TABLE W (K INTEGER, V VARCHAR(10), C CHAR(5), W NVARCHAR(10), M CLOB)", &message_))
      << message_;
  ASSERT_EQ(0, Run("INSERT INTO W VALUES (1, 'x', 'x', N'x', 'x')", &message_)) << message_;
  const std::string refused = "String literal holds the character U+0000, which text values cannot hold";
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO W (K, V) VALUES (50, 'a\0b')"s, "line 1, pos 34"},
      {"INSERT INTO W (K, C) VALUES (2, 'a\0b')"s, "line 1, pos 33"},
      {"INSERT INTO W (K, W) VALUES (2, N'a\0b')"s, "line 1, pos 34"},
      {"INSERT INTO W (K, M) VALUES (2, 'a\0b')"s, "line 1, pos 33"},
      {"INSERT INTO W (K, V) VALUES (2, 'a' || 'b\0')"s, "line 1, pos 40"},
      {"INSERT INTO W (K, V) VALUES (2, 'a' 'b\0')"s, "line 1, pos 33"},
      {"UPDATE W SET V = 'x\0y'"s, "line 1, pos 18"},
      {"SELECT K FROM W WHERE V = 'x\0y'"s, "line 1, pos 27"},
      {"SELECT K FROM W WHERE 'x\0y' = V"s, "line 1, pos 23"},
      {"SELECT K FROM W WHERE W IN (N'x\0y', N'z')"s, "line 1, pos 30"},
      {"SELECT K FROM W WHERE V LIKE 'x\0%'"s, "line 1, pos 30"},
      {"SELECT CHAR_LENGTH('a\0b') FROM W"s, "line 1, pos 20"},
      {"SELECT K FROM W WHERE W = U&'x\0y'"s, "line 1, pos 29"},
  };
  for (const auto& [text, position] : cases) {
    const std::string message = Failure(text);
    EXPECT_NE(std::string::npos, message.find(refused)) << message;
    EXPECT_NE(std::string::npos, message.find(position)) << message;
  }
  EXPECT_EQ((std::vector<std::string>{"1|x|x"}), QueryRows("SELECT K, V, W FROM W"));
  // An escape cannot name U+0000 either.
  EXPECT_NE(std::string::npos, Failure("SELECT K FROM W WHERE W = U&'x\\0000y'").find("Syntax error in Unicode escape"));
}

// Numbers equal in value but held by different kinds (7 and 7.0, an
// INTEGER -1 and a BIGINT -1, 2 and NUMERIC 2.00) are one value wherever a
// set of seen values decides: DISTINCT aggregates over mixed expressions
// and an IN list's items scanned once over a join's automatic index.
TEST_F(SqlCorpusClassesTest, NumbersEqualAcrossKindsAreOneValue) {
  Exec("CREATE TABLE Q (A INTEGER, B INTEGER, C DOUBLE PRECISION, L BIGINT, M NUMERIC(10, 2))");
  Exec("INSERT INTO Q VALUES (1, 3, 3.0, -1, 2.00), (2, NULL, 3.0, NULL, NULL), (3, -1, -1.0, 7, 7.5),"
       " (4, NULL, -1.0, 3, 2.00), (5, 2, 1.5, NULL, -1.00), (7, 7, 7.0, 7, 7.00)");
  Exec("CREATE TABLE R (K INTEGER NOT NULL, V DOUBLE PRECISION)");
  Exec("INSERT INTO R VALUES (3, -7.5), (7, 1.0)");
  Exec("CREATE INDEX RK ON R (K DESC)");
  const char* const queries[] = {
      "SELECT COUNT(DISTINCT COALESCE(B, C)) FROM Q",
      "SELECT SUM(DISTINCT COALESCE(B, C)) FROM Q",
      "SELECT AVG(DISTINCT COALESCE(B, C)) FROM Q",
      "SELECT COUNT(DISTINCT CASE WHEN A = 1 THEN B ELSE C END) FROM Q",
      "SELECT COUNT(DISTINCT COALESCE(L, B)) FROM Q",
      "SELECT COUNT(DISTINCT COALESCE(M, B)) FROM Q",
      "SELECT COUNT(DISTINCT COALESCE(M, C)) FROM Q",
      "SELECT COUNT(DISTINCT COALESCE(L, C)) FROM Q",
      "SELECT X.A FROM T0, R, Q AS X WHERE R.K = X.B AND X.A IN (1, 7.0, 7)",
      "SELECT X.A FROM T0, R, Q AS X WHERE R.K = X.B AND X.L IN (-1, -1.0, 7.0, 7)",
      "SELECT X.A FROM T0, R, Q AS X WHERE R.K = X.B AND X.C IN (3, 3.0, -1, -1.0)",
      "SELECT X.A FROM T0, R, Q AS X WHERE R.K = X.B AND X.M IN (2, 2.00, 7.5, 7.50)",
      "SELECT A FROM Q WHERE B IN (3, 3.0, -1.0, -1) AND C IN (3, 3.0, -1.0, -1)",
  };
  for (const char* query : queries) ExpectOracle(query);
  Exec("CREATE INDEX QB ON Q (B)");
  Exec("CREATE INDEX QL ON Q (L)");
  for (const char* query : queries) ExpectOracle(query);
}

}  // namespace
