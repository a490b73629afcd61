// Joins from SQL text through the engine: result names, rows of every join
// type, merged NATURAL/USING columns with unmatched rows on each side, the
// messages, a result refilled per execution, and FROM-list flattening.
#include <algorithm>

#include "zksqlEngineTestFixture.h"

namespace {

using TRows = std::vector<std::vector<int32_t>>;

class SqlJoinTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {
             "CREATE TABLE A (K INTEGER, X INTEGER, ID INTEGER)",
             "CREATE TABLE B (K INTEGER, X INTEGER, ID INTEGER)",
             "CREATE TABLE C (K INTEGER, Z INTEGER)",
             "INSERT INTO A VALUES (1, 10, 100), (2, 20, 200), (3, 30, 300)",
             "INSERT INTO B VALUES (2, 21, 201), (3, 31, 301), (4, 41, 401), (4, 42, 402)",
             "INSERT INTO C VALUES (3, 5), (4, 6)",
         })
      EXPECT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  // Runs a query: its visible column names and its rows sorted (NULL as -1).
  TzkErrorCode Query(const std::string& text, std::vector<std::string>& names, TRows& rows) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    const TzkErrorCode code = Run(text, &message_, 0, &cursor);
    names.clear();
    rows.clear();
    if (code != 0 || !cursor) return code;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<int32_t> visible;
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
      if (fields.GetField(i)->GetHidden()) continue;
      visible.push_back(i);
      names.push_back(fields.GetField(i)->GetName());
    }
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor->SetToBegin());
    while (cursor->Next(false, record.data()) == 0) {
      std::vector<int32_t> row;
      for (int32_t i : visible) {
        TzkVariant value;
        fields.ReadFieldAsVariant(record.data(), i, value);
        row.push_back(value.IsNull() ? -1 : value.AsInteger());
      }
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return code;
  }

  std::string message_;
};

struct TJoinCase {
  const char* Sql;
  std::vector<std::string> Names;
  TRows Rows;
};

TEST_F(SqlJoinTextTest, EveryJoinTypeGivesItsNamesAndRows) {
  const TJoinCase cases[] = {
      // ON: every left column, then right ones renamed after their table
      // (an aliased join stays a join).
      {"SELECT * FROM (A JOIN B ON A.K = B.K) AS J",
       {"K", "X", "ID", "B.K", "B.X", "B.ID"},
       {{2, 20, 200, 2, 21, 201}, {3, 30, 300, 3, 31, 301}}},
      {"SELECT J.ID, J.\"B.X\" FROM (A INNER JOIN B ON A.K = B.K AND B.X > 25) AS J", {"ID", "B.X"},
       {{300, 31}}},
      // An unaliased INNER join with one AND-term is flattened into the
      // FROM list and WHERE; a CROSS join too.
      {"SELECT * FROM A JOIN B ON A.K = B.K",
       {"K", "X", "ID", "K_2", "X_2", "ID_2"},
       {{2, 20, 200, 2, 21, 201}, {3, 30, 300, 3, 31, 301}}},
      {"SELECT A.ID FROM A INNER JOIN B ON A.K = B.K AND B.X > 25 WHERE A.K > 0 OR B.K = 2", {"ID"},
       {{300}}},
      {"SELECT * FROM A LEFT OUTER JOIN B ON A.K = B.K",
       {"K", "X", "ID", "B.K", "B.X", "B.ID"},
       {{1, 10, 100, -1, -1, -1}, {2, 20, 200, 2, 21, 201}, {3, 30, 300, 3, 31, 301}}},
      {"SELECT * FROM A RIGHT JOIN B ON A.K = B.K",
       {"K", "X", "ID", "B.K", "B.X", "B.ID"},
       {{-1, -1, -1, 4, 41, 401}, {-1, -1, -1, 4, 42, 402}, {2, 20, 200, 2, 21, 201}, {3, 30, 300, 3, 31, 301}}},
      {"SELECT * FROM A FULL OUTER JOIN B ON A.K = B.K",
       {"K", "X", "ID", "B.K", "B.X", "B.ID"},
       {{-1, -1, -1, 4, 41, 401},
        {-1, -1, -1, 4, 42, 402},
        {1, 10, 100, -1, -1, -1},
        {2, 20, 200, 2, 21, 201},
        {3, 30, 300, 3, 31, 301}}},
      {"SELECT A.K, C.Z FROM A CROSS JOIN C", {"K", "Z"}, {{1, 5}, {1, 6}, {2, 5}, {2, 6}, {3, 5}, {3, 6}}},
      // USING: the column once, a second common name numbered.
      {"SELECT * FROM A JOIN B USING (K)", {"K", "X", "ID", "X_2", "ID_2"},
       {{2, 20, 200, 21, 201}, {3, 30, 300, 31, 301}}},
      // LEFT and RIGHT take the merged column from the preserved side.
      {"SELECT K, Z FROM A LEFT JOIN C USING (K)", {"K", "Z"}, {{1, -1}, {2, -1}, {3, 5}}},
      {"SELECT K, Z FROM A RIGHT OUTER JOIN C USING (K)", {"K", "Z"}, {{3, 5}, {4, 6}}},
      {"SELECT K, Z FROM A FULL JOIN C USING (K)", {"K", "Z"}, {{1, -1}, {2, -1}, {3, 5}, {4, 6}}},
      {"SELECT K, Z FROM A NATURAL LEFT JOIN C", {"K", "Z"}, {{1, -1}, {2, -1}, {3, 5}}},
      {"SELECT K, Z FROM A NATURAL RIGHT JOIN C", {"K", "Z"}, {{3, 5}, {4, 6}}},
      {"SELECT * FROM A NATURAL FULL OUTER JOIN C", {"K", "X", "ID", "Z"},
       {{1, 10, 100, -1}, {2, 20, 200, -1}, {3, 30, 300, 5}, {4, -1, -1, 6}}},
      // NATURAL over every common column; none in common: all pairs.
      {"SELECT * FROM A NATURAL JOIN B", {"K", "X", "ID"}, {}},
      {"SELECT K, Z FROM A NATURAL JOIN C", {"K", "Z"}, {{3, 5}}},
      // Unqualified names of merged columns resolve; qualified ones of the
      // other side too.
      {"SELECT K, B.X FROM A JOIN B USING (K) WHERE ID > 250", {"K", "X"}, {{3, 31}}},
      // Chains nest to the left; a parenthesised join; an aliased join.
      {"SELECT A.ID, B.ID, C.Z FROM A JOIN B ON A.K = B.K JOIN C ON B.K = C.K", {"ID", "ID_2", "Z"},
       {{300, 301, 5}}},
      {"SELECT J.Z FROM (A JOIN C ON A.K = C.K) AS J", {"Z"}, {{5}}},
      {"SELECT * FROM C JOIN (SELECT K AS KK FROM B) AS D ON C.K = D.KK", {"K", "Z", "KK"},
       {{3, 5, 3}, {4, 6, 4}, {4, 6, 4}}},
  };
  for (const TJoinCase& c : cases) {
    std::vector<std::string> names;
    TRows rows;
    ASSERT_EQ(0, Query(c.Sql, names, rows)) << c.Sql << ": " << message_;
    EXPECT_EQ(c.Names, names) << c.Sql;
    EXPECT_EQ(c.Rows, rows) << c.Sql;
  }
}

// DISTINCT over an outer join walks the keys of an index it adds to the
// join's temporary result: the index takes the duplicate rows (and NULL
// keys) the join gives, which the walk then merges.
TEST_F(SqlJoinTextTest, DistinctOverAnOuterJoinsDuplicateRows) {
  const TJoinCase cases[] = {
      {"SELECT DISTINCT B.K FROM B LEFT JOIN C ON B.K = C.K", {"K"}, {{2}, {3}, {4}}},
      {"SELECT DISTINCT B.K, C.Z FROM B FULL JOIN C ON B.K = C.K", {"K", "Z"}, {{2, -1}, {3, 5}, {4, 6}}},
      {"SELECT DISTINCT C.Z FROM A LEFT JOIN C ON A.K = C.K", {"Z"}, {{-1}, {5}}},
      {"SELECT DISTINCT A.K FROM A RIGHT JOIN B ON A.K = B.K", {"K"}, {{-1}, {2}, {3}}},
  };
  for (const TJoinCase& c : cases) {
    std::vector<std::string> names;
    TRows rows;
    ASSERT_EQ(0, Query(c.Sql, names, rows)) << c.Sql << ": " << message_;
    EXPECT_EQ(c.Names, names) << c.Sql;
    EXPECT_EQ(c.Rows, rows) << c.Sql;
  }
}

TEST_F(SqlJoinTextTest, Messages) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM A NATURAL JOIN B ON A.K = B.K", "Error in statement: ON clause on natural joins not allowed"},
      {"SELECT * FROM A NATURAL JOIN B USING (K)", "Error in statement: USING clause on natural joins not allowed"},
      {"SELECT * FROM A JOIN B", "Error in statement: ON or USING clause expected"},
      {"SELECT X FROM (A JOIN B ON A.K = B.K) J",
       "Ambiguous column reference in selection list: Field \"X\" in ( X)"},
      {"SELECT * FROM A LEFT JOIN B ON K = 1", "Ambiguous column reference: Field \"K\" - member of (A() / B())"},
      {"SELECT * FROM A X LEFT JOIN B Y ON K = 1",
       "Ambiguous column reference: Field \"K\" - member of (A(X) / B(Y))"},
      {"SELECT A.K FROM A JOIN B USING (K)",
       "Qualified selection reference of field used in using clause is not allowed (A.K)!"},
      {"SELECT * FROM A JOIN C USING (X)", "Error in statement: Unknown column: C.X"},
      {"SELECT * FROM A LEFT JOIN B ON A.K + 1", "An ON condition of a JOIN must be an expression of Boolean type: \"A.K +  1\""},
      {"SELECT * FROM (SELECT K FROM A) LEFT JOIN (SELECT K FROM B) ON 1 = 1",
       "Error in statement: Ambiguous table reference:"},
      // A flattened join's sides stand alone in the FROM list.
      {"SELECT * FROM (SELECT K FROM A) JOIN (SELECT K FROM B) ON 1 = 1", "Correlation name for subquery expected:"},
      {"SELECT * FROM A JOIN NOPE ON 1 = 1", "Error in statement: Unable to open table: \"NOPE\""},
  };
  for (const auto& [sql, expected] : cases) {
    std::vector<std::string> names;
    TRows rows;
    EXPECT_NE(0, Query(sql, names, rows)) << sql;
    EXPECT_NE(std::string::npos, message_.find(expected)) << sql << "\n  got: " << message_;
  }
}

TEST_F(SqlJoinTextTest, ResultFollowsTheTablesOnEachExecution) {
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT B.ID FROM A JOIN B ON A.K = B.K", &error)) << Parked();
  auto count = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    return cursor ? ColumnOf(*cursor, "ID").size() : size_t{0};
  };
  EXPECT_EQ(2u, count());
  ASSERT_EQ(0, Run("INSERT INTO B VALUES (1, 11, 101)", &message_)) << message_;
  EXPECT_EQ(3u, count());
  EXPECT_EQ(3u, count());
}

}  // namespace

namespace {

// The rewrites keep the answers: each query with its rows, rewritten or
// not (a NOT IN, TOP or aggregate is left alone).
TEST_F(SqlJoinTextTest, RewrittenQueriesKeepTheirRows) {
  const std::pair<const char*, TRows> cases[] = {
      {"SELECT T.ID FROM A T WHERE T.K IN (SELECT S.K FROM B S)", {{200}, {300}}},
      {"SELECT T.ID FROM A T WHERE T.K IN (SELECT S.K FROM B S WHERE S.K = T.K)", {{200}, {300}}},
      {"SELECT T.ID FROM A T WHERE T.K NOT IN (SELECT S.K FROM B S)", {{100}}},
      {"SELECT T.ID FROM A T WHERE T.K IN (SELECT S.X FROM B S WHERE S.K = T.K)", {}},
      {"SELECT T.ID FROM A T WHERE T.K IN (SELECT MAX(S.K) FROM B S)", {}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT * FROM C WHERE C.K = A.K)", {{300}}},
      {"SELECT ID FROM A WHERE NOT EXISTS (SELECT C.K FROM C WHERE C.K = A.K)", {{100}, {200}}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT COUNT(*) FROM C WHERE C.K = A.K)", {{100}, {200}, {300}}},
      {"SELECT ID FROM A WHERE X = (SELECT C.Z * 6 FROM C WHERE C.K = A.K)", {{300}}},
      {"SELECT A.ID, C.Z FROM A LEFT JOIN C ON A.K = C.K WHERE C.Z = 5", {{300, 5}}},
      {"SELECT A.ID FROM A FULL JOIN C ON A.K = C.K WHERE A.X > 10", {{200}, {300}}},
  };
  for (const auto& [sql, expected] : cases) {
    std::vector<std::string> names;
    TRows rows;
    ASSERT_EQ(0, Query(sql, names, rows)) << sql << ": " << message_;
    EXPECT_EQ(expected, rows) << sql;
  }
}

TEST_F(SqlJoinTextTest, QualifiedStarOverAJoin) {
  std::vector<std::string> names;
  TRows rows;
  ASSERT_EQ(0, Query("SELECT C.* FROM A LEFT JOIN C ON A.K = C.K", names, rows)) << message_;
  EXPECT_EQ((std::vector<std::string>{"C.K", "Z"}), names);
  EXPECT_EQ((TRows{{-1, -1}, {-1, -1}, {3, 5}}), rows);
  ASSERT_EQ(0, Query("SELECT J.* FROM (A JOIN C USING (K)) J", names, rows)) << message_;
  EXPECT_EQ((std::vector<std::string>{"K", "X", "ID", "Z"}), names);
  EXPECT_EQ((TRows{{3, 30, 300, 5}}), rows);
}

}  // namespace

namespace {

// A correlated EXISTS whose sub-query selects "*": the star, asked for its
// correlation before the sub-query expands it, is no identifier of its
// own; with or without NOT, rewritten into IN or not, the rows match the
// same query selecting a named column.
TEST_F(SqlJoinTextTest, CorrelatedExistsWithStar) {
  const std::pair<const char*, TRows> cases[] = {
      {"SELECT ID FROM A WHERE EXISTS (SELECT * FROM C WHERE C.K = A.K)", {{300}}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT C.Z FROM C WHERE C.K = A.K)", {{300}}},
      {"SELECT ID FROM A WHERE NOT EXISTS (SELECT * FROM C WHERE C.K = A.K)", {{100}, {200}}},
      {"SELECT * FROM A WHERE NOT EXISTS (SELECT * FROM C WHERE A.K = C.K)", {{1, 10, 100}, {2, 20, 200}}},
      {"SELECT * FROM A WHERE EXISTS (SELECT * FROM C WHERE C.K = A.K)", {{3, 30, 300}}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT * FROM C WHERE C.K = A.K AND C.Z > 0)", {{300}}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT C.* FROM C WHERE C.K = A.K AND C.Z > 5)", {}},
      {"SELECT ID FROM A T WHERE NOT EXISTS (SELECT * FROM C S WHERE S.K = T.K)", {{100}, {200}}},
      {"SELECT ID FROM A WHERE X > 10 AND NOT EXISTS (SELECT * FROM C WHERE C.K = A.K)", {{200}}},
      {"SELECT ID FROM A WHERE EXISTS (SELECT * FROM C)", {{100}, {200}, {300}}},
  };
  for (const auto& [sql, expected] : cases) {
    std::vector<std::string> names;
    TRows rows;
    ASSERT_EQ(0, Query(sql, names, rows)) << sql << ": " << message_;
    EXPECT_EQ(expected, rows) << sql;
  }
}

// An unqualified name inside a sub-query is its own FROM item's column
// first; only a name none of its items has reaches the outer query.
TEST_F(SqlJoinTextTest, SubqueryNamesResolveInsideFirst) {
  const std::pair<const char*, TRows> cases[] = {
      {"SELECT ID FROM A WHERE K IN (SELECT K FROM C)", {{300}}},
      {"SELECT ID FROM A WHERE A.K IN (SELECT C.K FROM C)", {{300}}},
      {"SELECT ID FROM A WHERE K IN (SELECT K FROM C WHERE Z > 5)", {}},
      {"SELECT ID FROM A WHERE K NOT IN (SELECT K FROM C)", {{100}, {200}}},
      {"SELECT ID FROM A WHERE X IN (SELECT Z * 6 FROM C WHERE K = 4)", {}},
      {"SELECT ID FROM A WHERE X > (SELECT MAX(K) FROM C) * 6", {{300}}},
      {"SELECT ID FROM A WHERE ID IN (SELECT ID FROM C)", {{100}, {200}, {300}}},
  };
  for (const auto& [sql, expected] : cases) {
    std::vector<std::string> names;
    TRows rows;
    ASSERT_EQ(0, Query(sql, names, rows)) << sql << ": " << message_;
    EXPECT_EQ(expected, rows) << sql;
  }
}

}  // namespace
