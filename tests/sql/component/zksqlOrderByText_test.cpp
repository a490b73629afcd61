// ORDER BY from SQL text through the engine: columns outside the select
// list become hidden result columns, which a prepared statement defines
// again at every execution and which no enclosing query ever sees; a
// qualified ORDER BY item names the column of its own table.
#include <cstring>
#include <optional>

#include "zksqlEngineTestFixture.h"
#include "zksqlRowBuilder.h"

namespace {

using TOrderParams = std::vector<std::optional<int32_t>>;

class SqlOrderByTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {
             "CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, S VARCHAR(10), D DOUBLE PRECISION)",
             "INSERT INTO T VALUES (1, 10, 'a', 1.5), (2, 20, 'A', NULL), (3, NULL, 'b', 2.5), (4, 10, NULL, 0), "
             "(5, 30, 'a', 3)",
             "CREATE TABLE U (K INTEGER, V VARCHAR(10))",
             "INSERT INTO U VALUES (1, 'x'), (1, 'y'), (3, 'z'), (NULL, 'n'), (6, 'w')",
             "CREATE TABLE J1 (K INTEGER, ID INTEGER)",
             "INSERT INTO J1 VALUES (1, 10), (2, 20)",
             "CREATE TABLE J2 (K INTEGER, ID INTEGER)",
             "INSERT INTO J2 VALUES (1, 11), (3, 31)",
         })
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter> Prepared(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return statement;
  }
  // Runs the prepared statement with the parameters; the rows it answers
  // (the failure's message as the only row after a failure).
  std::vector<std::string> Exec(TzkAbstractStatement& statement, const TOrderParams& values) {
    TzkSqlParamList params;
    for (const auto& value : values) params.push_back(IntParam(1, value));
    TzkMemoryStream ignored;
    EXPECT_EQ(0, statement.SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (statement.Exec(cursor, 0, &reply) != 0) return {"failed: " + Parked()};
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{"no cursor"};
  }
  // What a new statement answers: the text with each "?" replaced by its
  // value in order.
  std::vector<std::string> Fresh(const std::string& text, const TOrderParams& values) {
    std::string sql = text;
    size_t at = 0;
    for (const auto& value : values) {
      at = sql.find('?', at);
      const std::string literal = value ? std::to_string(*value) : std::string("CAST(NULL AS INTEGER)");
      sql.replace(at, 1, literal);
      at += literal.size();
    }
    return QueryRows(sql);
  }
  // The visible column names of a query's result.
  std::vector<std::string> ColumnNames(const std::string& text) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message_, 0, &cursor)) << text << ": " << message_;
    std::vector<std::string> names;
    if (!cursor) return names;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      if (!fields.GetField(i)->GetHidden()) names.push_back(fields.GetField(i)->GetName());
    return names;
  }

  std::string message_;
};

// One prepared statement run five times with other parameters answers at
// every run what a new statement answers, for each clause that adds hidden
// ORDER BY columns or orders the kept result (hidden columns, qualified
// hidden columns, DISTINCT with ORDER BY, TOP with and without a start).
TEST_F(SqlOrderByTextTest, PreparedStatementsWithHiddenOrderColumnsRunAgain) {
  struct TCase {
    std::string Text;
    std::vector<TOrderParams> Runs;
  };
  const TCase cases[] = {
      {"SELECT ID FROM T WHERE ID >= ? ORDER BY A", {{1}, {1}, {3}, {std::nullopt}, {2}}},
      {"SELECT ID FROM T WHERE ID <> ? ORDER BY T.D DESC", {{1}, {5}, {5}, {0}, {4}}},
      {"SELECT ID, S FROM T WHERE ID <= ? ORDER BY A DESC, D", {{5}, {2}, {4}, {1}, {5}}},
      {"SELECT DISTINCT A FROM T WHERE ID >= ? ORDER BY A DESC", {{1}, {2}, {5}, {9}, {1}}},
      {"SELECT DISTINCT S FROM T WHERE ID <= ? ORDER BY S", {{5}, {3}, {4}, {1}, {5}}},
      {"SELECT TOP 2 ID FROM T WHERE A IS NOT NULL AND ID >= ? ORDER BY A DESC, ID", {{1}, {1}, {3}, {5}, {2}}},
      {"SELECT TOP 3, 2 ID FROM T WHERE ID >= ? ORDER BY S, D DESC", {{1}, {2}, {1}, {4}, {1}}},
      {"SELECT TOP 2 ID, A FROM T WHERE A < ? ORDER BY ID DESC", {{25}, {15}, {99}, {5}, {25}}},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Text);
    int run = 0;
    for (const TOrderParams& values : c.Runs) {
      ++run;
      EXPECT_EQ(Exec(*statement, values), Fresh(c.Text, values)) << c.Text << ", run " << run;
    }
  }
}

// The issue's own sequence without parameters: the same rows three times.
TEST_F(SqlOrderByTextTest, PreparedOrderByAHiddenColumnAnswersAlike) {
  auto statement = Prepared("SELECT ID FROM T ORDER BY A");
  for (int run = 1; run <= 3; ++run)
    EXPECT_EQ(Exec(*statement, {}), (std::vector<std::string>{"3", "1", "4", "2", "5"})) << "run " << run;
  auto top = Prepared("SELECT TOP 2 ID FROM T WHERE A IS NOT NULL ORDER BY A DESC, ID");
  for (int run = 1; run <= 3; ++run)
    EXPECT_EQ(Exec(*top, {}), (std::vector<std::string>{"5", "2"})) << "run " << run;
}

// A qualified ORDER BY item is the column of its own table: it maps to a
// result column only when that column reads the same table's field, else
// it is a hidden column; a result column of another table with the same
// name (or a name containing it) is never taken. With and without the
// query rewrite.
TEST_F(SqlOrderByTextTest, AQualifiedItemOrdersByItsOwnTablesColumn) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Rows;
  };
  const TCase cases[] = {
      {"SELECT J1.ID FROM J1, J2 ORDER BY J2.ID DESC, J1.ID", {"10", "20", "10", "20"}},
      {"SELECT J1.ID FROM J1, J2 ORDER BY J2.ID, J1.ID DESC", {"20", "10", "20", "10"}},
      {"SELECT J1.ID, J2.ID + 0 FROM J1, J2 ORDER BY J2.ID, J1.ID", {"10|11", "20|11", "10|31", "20|31"}},
      {"SELECT J1.ID, J2.ID FROM J1, J2 ORDER BY J2.ID DESC, J1.ID DESC", {"20|31", "10|31", "20|11", "10|11"}},
      {"SELECT J2.ID, J1.ID FROM J1, J2 ORDER BY J1.ID DESC, J2.ID", {"11|20", "31|20", "11|10", "31|10"}},
      {"SELECT J1.ID AS JID FROM J1, J2 ORDER BY J2.ID DESC, J1.ID", {"10", "20", "10", "20"}},
      {"SELECT a.ID FROM J1 a, J2 b ORDER BY b.ID DESC, a.ID DESC", {"20", "10", "20", "10"}},
      {"SELECT J1.K FROM J1, J2 ORDER BY J2.K DESC, J1.K", {"1", "2", "1", "2"}},
      // Still the selected column where the qualifier names its table.
      {"SELECT ID FROM J1 ORDER BY J1.ID DESC", {"20", "10"}},
      {"SELECT J1.ID FROM J1, J2 WHERE J2.K = 1 ORDER BY J1.ID DESC", {"20", "10"}},
  };
  for (const char* prefix : {"", "#S - "})
    for (const TCase& c : cases) EXPECT_EQ(QueryRows(prefix + c.Text), c.Rows) << prefix << c.Text;
}

// Hidden ORDER BY columns belong to the query that orders: an enclosing
// query over a derived table or a view sees the select list only (star,
// set operations, a qualified name of the hidden column), while the rows
// keep their order and TOP cut.
TEST_F(SqlOrderByTextTest, HiddenColumnsStayInsideDerivedTablesAndViews) {
  ASSERT_EQ(0, Run("CREATE VIEW VO AS SELECT TOP 2 ID FROM T ORDER BY A DESC NULLS LAST", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE VIEW VH AS SELECT ID, S FROM T ORDER BY D", &message_)) << message_;
  EXPECT_EQ(ColumnNames("SELECT * FROM (SELECT ID FROM T ORDER BY A) AS d"), (std::vector<std::string>{"ID"}));
  EXPECT_EQ(ColumnNames("SELECT * FROM VO"), (std::vector<std::string>{"ID"}));
  EXPECT_EQ(ColumnNames("SELECT d.* FROM (SELECT ID, S FROM T ORDER BY T.D) AS d"),
            (std::vector<std::string>{"ID", "S"}));
  EXPECT_EQ(QueryRows("SELECT * FROM VO"), (std::vector<std::string>{"5", "2"}));
  EXPECT_EQ(QueryRows("SELECT * FROM (SELECT TOP 3 ID FROM T ORDER BY D DESC) AS d"),
            (std::vector<std::string>{"2", "5", "3"}));
  EXPECT_EQ(QueryRows("SELECT * FROM VH WHERE ID > 1"), (std::vector<std::string>{"2|A", "4|-", "3|b", "5|a"}));
  EXPECT_EQ(QueryRows("SELECT * FROM (SELECT ID FROM T ORDER BY A) AS d UNION SELECT K FROM U WHERE K > 5"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(QueryRows("SELECT * FROM VO UNION ALL SELECT I FROM (SELECT 7 AS I FROM T WHERE ID = 1) AS o"),
            (std::vector<std::string>{"5", "2", "7"}));
  EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM VO, U WHERE U.K = 1"), (std::vector<std::string>{"4"}));
  const std::string joined = "SELECT * FROM (SELECT ID FROM T ORDER BY A) AS d, U WHERE U.K = d.ID ORDER BY V";
  EXPECT_EQ(ColumnNames(joined), (std::vector<std::string>{"ID", "K", "V"}));
  EXPECT_EQ(QueryRows(joined), (std::vector<std::string>{"1|1|x", "1|1|y", "3|3|z"}));
  EXPECT_EQ(QueryRows("SELECT * FROM VO JOIN U ON U.K + 4 = VO.ID ORDER BY V"),
            (std::vector<std::string>{"5|1|x", "5|1|y"}));
  // The hidden column is no column of the derived table or the view.
  for (const char* text : {"SELECT d.A FROM (SELECT ID FROM T ORDER BY A) AS d",
                           "SELECT A FROM (SELECT ID FROM T ORDER BY A) AS d", "SELECT VO.A FROM VO",
                           "SELECT ID FROM VO WHERE A > 0", "SELECT D FROM VH"})
    EXPECT_NE(0, Run(text, &message_)) << text;
  // A prepared statement over them answers alike at every run.
  const std::string derived = "SELECT * FROM (SELECT ID FROM T WHERE ID >= ? ORDER BY A) AS d";
  auto statement = Prepared(derived);
  for (const TOrderParams& values : std::vector<TOrderParams>{{1}, {3}, {1}, {5}, {2}})
    EXPECT_EQ(Exec(*statement, values), Fresh(derived, values));
}

// A select item DISTINCT cannot compare is named with its position: the
// position of the column's name in the text.
TEST_F(SqlOrderByTextTest, DistinctRefusalNamesTheColumnsPosition) {
  for (const char* text : {"CREATE TABLE B1 (ID INTEGER, M CLOB)", "INSERT INTO B1 VALUES (1, 'm1')"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT DISTINCT M FROM B1", "The column M at line 1, pos 17 has a data type (CHARACTER LARGE OBJECT)"},
      {"SELECT DISTINCT ID, B1.M FROM B1", "The column M at line 1, pos 24 has a data type"},
      {"SELECT DISTINCT ID,\n  M AS X FROM B1 ORDER BY ID", "The column X at line 2, pos 3 has a data type"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(0, Run(c.text, &message_)) << c.text;
    EXPECT_NE(std::string::npos, message_.find(c.message)) << c.text << ": " << message_;
    EXPECT_NE(std::string::npos, message_.find("which is not supported in DISTINCT operations")) << message_;
  }
}

}  // namespace

namespace {

// ORDER BY over collated texts, sorted and through TOP: texts that tie at
// the primary level ("ab", "Ab", "AB") order by case, punctuation and
// spaces order before letters, equal texts by the next item, NULLs first.
TEST_F(SqlOrderByTextTest, CollatedTextsOrderAlikeSortedAndThroughTop) {
  ASSERT_EQ(0, Run("CREATE TABLE W (ID INTEGER, S VARCHAR(12))", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO W VALUES (1, 'ab'), (2, 'a-b'), (3, 'AB'), (4, 'b'), (5, 'Ab'), (6, NULL), "
                   "(7, 'a b'), (8, 'ab')",
                   &message_))
      << message_;
  using TRows = std::vector<std::string>;
  EXPECT_EQ(QueryRows("SELECT ID FROM W ORDER BY S, ID"), (TRows{"6", "7", "2", "1", "8", "5", "3", "4"}));
  EXPECT_EQ(QueryRows("SELECT ID FROM W WHERE S IS NOT NULL ORDER BY S DESC, ID"),
            (TRows{"4", "3", "5", "1", "8", "2", "7"}));
  EXPECT_EQ(QueryRows("SELECT TOP 4 ID FROM W ORDER BY S, ID"), (TRows{"6", "7", "2", "1"}));
  EXPECT_EQ(QueryRows("SELECT TOP 5 ID FROM W WHERE S IS NOT NULL ORDER BY S DESC, ID"),
            (TRows{"4", "3", "5", "1", "8"}));
  EXPECT_EQ(QueryRows("SELECT TOP 4 ID FROM W WHERE S IS NOT NULL ORDER BY S, ID DESC"),
            (TRows{"7", "2", "8", "1"}));
}

}  // namespace

namespace {

// Without logging the search for an index in the output order composes no
// line: an order along the primary key (a match), against it (a reverse
// match), an order no index gives (the best candidate taken), and the one
// index entry of MIN and MAX. Each answers its rows as before.
TEST_F(SqlOrderByTextTest, IndexOrderSearchComposesNoLineWithLoggingOff) {
  using TRows = std::vector<std::string>;
  const struct {
    const char* text;
    TRows rows;
  } cases[] = {
      {"SELECT ID FROM T ORDER BY ID", {"1", "2", "3", "4", "5"}},
      {"SELECT TOP 2 ID FROM T ORDER BY ID DESC", {"5", "4"}},
      {"SELECT ID FROM T ORDER BY A, S", {"3", "4", "1", "2", "5"}},
      {"SELECT MAX(ID) FROM T", {"5"}},
      {"SELECT MIN(ID) FROM T", {"1"}},
  };
  for (const auto& c : cases) {
    const uint64_t before = zkSqlLinesComposedWhileOffForTesting();
    EXPECT_EQ(QueryRows(c.text), c.rows) << c.text;
    EXPECT_EQ(before, zkSqlLinesComposedWhileOffForTesting()) << c.text;
  }
}

// The index an order is matched to, as a logging statement names it: the
// main indexes are read in their dictionary order (the number in the line
// is the index's), along the order, against it, over two segments, and an
// order no index gives (its candidate, the first index with segments).
TEST_F(SqlOrderByTextTest, LoggedOrderMatchNamesTheIndexByItsNumber) {
  for (const char* text : {"CREATE INDEX TA ON T (A DESC, ID)", "CREATE INDEX TS ON T (S)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"#L + SELECT TOP 2 ID FROM T ORDER BY ID", "Match! :1: $SQL$PRIMARYKEY$INDEX#0"},
      {"#L + SELECT TOP 2 ID FROM T ORDER BY ID DESC", "(none)"},
      {"#L + SELECT TOP 2 ID, A FROM T ORDER BY A DESC, ID", "Match! :2: TA"},
      {"#L + SELECT TOP 2 A, ID FROM T ORDER BY A, ID DESC", "No match. Best candidate:$SQL$PRIMARYKEY$INDEX#0"},
      {"#L + SELECT TOP 2 S FROM T ORDER BY S", "(none)"},
      {"#L + SELECT ID, A, S FROM T ORDER BY A, S", "No match. Best candidate:$SQL$PRIMARYKEY$INDEX#0"},
      {"#L + SELECT TOP 1 * FROM \"#TABLES\" ORDER BY 1", "(none)"},
  };
  for (const auto& c : cases) {
    auto statement = Prepared(c.text);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    const auto* bytes = static_cast<const char*>(reply.Memory());
    const std::string text = bytes ? std::string(bytes, static_cast<size_t>(reply.GetSize())) : std::string();
    // The log's lines are texts after their 4-byte length.
    std::string line = "(none)";
    for (const char* start : {"Match! ", "Reverse match! ", "No match. "}) {
      const size_t at = text.find(start);
      if (at == std::string::npos || at < 4) continue;
      uint32_t length = 0;
      std::memcpy(&length, text.data() + at - 4, sizeof(length));
      line = text.substr(at, length);
    }
    EXPECT_EQ(line, c.line) << c.text;
  }
}

}  // namespace

namespace {

// A prepared ORDER BY refilling its kept result keeps its order and the
// index matched for it between executions: at every run, between changes
// of the rows and of the indexes (which prepare the statement again), each
// kept statement answers what a new statement answers, in order (an index
// along the order, against it, an order no index gives, whose candidate
// index is read, positions, texts, TOP with a start, a range by key).
TEST_F(SqlOrderByTextTest, KeptOrderFollowsRowsAndIndexes) {
  const std::string texts[] = {
      "SELECT ID, A FROM T WHERE ID >= ? ORDER BY ID",
      "SELECT TOP 2 ID FROM T WHERE ID <> ? ORDER BY ID DESC",
      "SELECT TOP 3 ID, A FROM T WHERE ID <> ? ORDER BY A, ID",
      "SELECT ID, A FROM T WHERE ID <> ? ORDER BY 2 DESC, 1",
      "SELECT TOP 2, 2 ID, S FROM T WHERE ID <> ? ORDER BY S DESC, ID",
      "SELECT TOP 4 ID, A, S FROM T WHERE ID >= ? ORDER BY A DESC, S, ID DESC",
  };
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) statements.push_back(Prepared(text));
  int checks = 0;
  const auto check = [&](const std::string& after) {
    for (size_t i = 0; i < std::size(texts); ++i)
      for (const int32_t value : {0, 2, 0, 4}) {
        EXPECT_EQ(Exec(*statements[i], {value}), Fresh(texts[i], {value})) << texts[i] << ", " << value << " after "
                                                                          << after;
        ++checks;
      }
  };
  check("nothing");
  for (const char* change : {
           "INSERT INTO T VALUES (6, 20, 'c', 4), (7, NULL, 'A', 5), (0, 30, NULL, -1)",
           "DELETE FROM T WHERE ID = 5",
           "UPDATE T SET A = 5, S = 'zz' WHERE ID = 1",
           "CREATE INDEX TA ON T (A, ID)",
           "INSERT INTO T VALUES (8, 5, 'a', 6)",
           "DROP INDEX T.TA",
           "CREATE INDEX TA ON T (A DESC, S, ID DESC)",
           "CREATE INDEX TS ON T (S DESC, ID)",
           "DELETE FROM T WHERE A IS NULL",
           "DROP INDEX T.TS",
           "ALTER TABLE T ADD COLUMN X INTEGER",
           "DROP INDEX T.TA",
       }) {
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
    check(change);
  }
  EXPECT_EQ(checks, 13 * 6 * 4);
}

// A logging statement searches for its index at every execution: each run's
// log carries the match (a kept match would write none).
TEST_F(SqlOrderByTextTest, LoggingStatementWritesItsMatchAtEveryRun) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"#L + SELECT TOP 2 ID FROM T ORDER BY ID", "Match! "},
      {"#L + SELECT ID, A, S FROM T ORDER BY A, S", "No match. Best candidate"},
  };
  for (const auto& c : cases) {
    auto statement = Prepared(c.text);
    for (int run = 1; run <= 3; ++run) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream reply;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
      const auto* bytes = static_cast<const char*>(reply.Memory());
      const std::string text = bytes ? std::string(bytes, static_cast<size_t>(reply.GetSize())) : std::string();
      EXPECT_NE(std::string::npos, text.find(c.line)) << c.text << ", run " << run;
    }
  }
}

}  // namespace
