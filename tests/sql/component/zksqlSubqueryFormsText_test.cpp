// Every form of sub-query (EXISTS, IN, scalar, ALL/ANY; correlated or not;
// over SELECT * or a column list) gives the same rows with the statement
// rewrite on and with it switched off ("#S -"), where a query's first
// preparation still simplifies it once: a rewrite made then never frees or
// edits a query that is being prepared.
#include <algorithm>

#include "zksqlProbeTablesFixture.h"

namespace {

using Rows = std::vector<std::string>;

class SqlSubqueryFormsTextTest : public SqlProbeTablesTest {
 protected:
  static Rows Sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SqlSubqueryFormsTextTest, EveryFormWithAndWithoutTheRewrite) {
  struct TCase {
    const char* query;
    Rows rows;  // sorted
  };
  const TCase cases[] = {
      // EXISTS, correlated, over SELECT * and over a column.
      {"SELECT I FROM ONE WHERE EXISTS (SELECT * FROM N3 WHERE N3.X = ONE.I)", {"1"}},
      {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.ID)", {"1", "3"}},
      {"SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.ID)", {"1", "3"}},
      {"SELECT ID FROM T WHERE NOT EXISTS (SELECT * FROM U WHERE U.K = T.ID)", {"2", "4", "5"}},
      {"SELECT ID FROM T t WHERE EXISTS (SELECT * FROM U u WHERE u.K = t.ID AND u.V < 'y')", {"1"}},
      {"SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.ID AND EXISTS "
       "(SELECT * FROM N3 WHERE N3.X = U.K))",
       {"1"}},
      {"SELECT ID FROM T WHERE A > 10 AND EXISTS (SELECT * FROM U WHERE U.K + 1 = T.ID)", {"2"}},
      // EXISTS, uncorrelated.
      {"SELECT I FROM ONE WHERE EXISTS (SELECT * FROM N3)", {"1"}},
      {"SELECT I FROM ONE WHERE EXISTS (SELECT * FROM T2)", {}},
      // IN, correlated or not, over SELECT * and a column.
      {"SELECT I FROM ONE WHERE I IN (SELECT * FROM N3 WHERE N3.X = ONE.I)", {"1"}},
      {"SELECT ID FROM T WHERE ID IN (SELECT K FROM U)", {"1", "3"}},
      {"SELECT ID FROM T WHERE ID IN (SELECT K FROM U WHERE U.K = T.ID)", {"1", "3"}},
      {"SELECT ID FROM T WHERE ID IN (SELECT * FROM N3)", {"1"}},
      {"SELECT ID FROM T WHERE ID NOT IN (SELECT K FROM U WHERE K IS NOT NULL)", {"2", "4", "5"}},
      {"SELECT ID FROM T WHERE ID IN (SELECT K FROM U WHERE EXISTS (SELECT * FROM N3 WHERE N3.X = U.K))", {"1"}},
      // Scalar, in WHERE and in the select list.
      {"SELECT ID FROM T WHERE A = (SELECT MAX(A) FROM T)", {"5"}},
      {"SELECT ID FROM T WHERE ID = (SELECT * FROM N3)", {"1"}},
      {"SELECT ID, (SELECT COUNT(*) FROM U WHERE U.K = T.ID) FROM T", {"1|2", "2|0", "3|1", "4|0", "5|0"}},
      {"SELECT I, (SELECT * FROM N3 WHERE N3.X = ONE.I) FROM ONE", {"1|1"}},
      // ALL and ANY, correlated or not.
      {"SELECT ID FROM T WHERE ID >= ALL (SELECT K FROM U WHERE K < 4)", {"3", "4", "5"}},
      {"SELECT ID FROM T WHERE ID = ANY (SELECT K FROM U)", {"1", "3"}},
      {"SELECT ID FROM T WHERE ID = ANY (SELECT * FROM N3)", {"1"}},
      {"SELECT ID FROM T WHERE A > ANY (SELECT K * 5 FROM U WHERE U.K <= T.ID)", {"1", "2", "4", "5"}},
      {"SELECT ID FROM T WHERE ID > ALL (SELECT * FROM N3 WHERE N3.X < T.ID)", {"1", "2", "3", "4", "5"}},
      {"SELECT ID FROM T WHERE ID > ALL (SELECT * FROM N3 WHERE N3.X <= T.ID)", {"2", "3", "4", "5"}},
  };
  for (const TCase& c : cases) {
    for (const char* prefix : {"", "#S -\n"}) {
      const std::string text = std::string(prefix) + c.query;
      SCOPED_TRACE(text);
      // Prepared once and run twice: the second run sees the tree the
      // first preparation left.
      auto statement = NewStatement();
      TzkMemoryStream error;
      ASSERT_EQ(0, statement->Prepare(0, text, &error)) << Parked();
      for (int run = 0; run < 2; ++run) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor;
        TzkMemoryStream reply;
        ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
        ASSERT_TRUE(cursor);
        EXPECT_EQ(c.rows, Sorted(TextRowsOf(*cursor))) << "run " << run;
      }
    }
  }
}

}  // namespace
