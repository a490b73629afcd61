// Sub-queries from SQL text through the engine: a CHECK condition that
// looks values up in another table, and IN / EXISTS / scalar filters.
#include <algorithm>

#include "zksqlEngineTestFixture.h"
#include "zksqlRowBuilder.h"

namespace {

class SqlSubqueryTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE O (ID INTEGER)", &message_)) << message_ << Parked();
    ASSERT_EQ(0, Run("INSERT INTO O VALUES (1), (3), (NULL)", &message_)) << message_ << Parked();
  }
  std::string message_;
};

TEST_F(SqlSubqueryTextTest, CheckLooksUpAnotherTable) {
  ASSERT_EQ(0, Run("CREATE TABLE T (ID INTEGER, CHECK (ID IN (SELECT ID FROM O)))", &message_)) << message_ << Parked();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (1)", &message_)) << message_ << Parked();
  EXPECT_EQ(0, Run("INSERT INTO T VALUES (3)", &message_)) << message_ << Parked();
  EXPECT_EQ(zkErrExpressionValidityFailed, Run("INSERT INTO T VALUES (2)", &message_));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Column("T", "ID"));
}

// A database closed while a client still holds a cursor of a table whose
// CHECK reads another table: closing that cursor frees the cursor the CHECK
// statement holds on the other table, a newer cursor of the same database,
// which the close of the database's cursors then must not reach (it did,
// freed, through a list taken before).
TEST_F(SqlSubqueryTextTest, ADatabaseClosesOverACursorWhoseCheckHoldsAnother) {
  ASSERT_EQ(0, Run("CREATE TABLE T (ID INTEGER, CHECK (ID IN (SELECT ID FROM O)))", &message_)) << message_;
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  ASSERT_EQ(0, database_->OpenCursor(cursor, "T", false, 0, zkShareShared, zkOpenReadWrite, "")) << Parked();
  const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  fields.SetFieldAsVariantByName(record.data(), "ID", TzkVariant::FromInteger(3));
  ASSERT_EQ(0, cursor->Insert(false, record.data())) << Parked();
  fields.SetFieldAsVariantByName(record.data(), "ID", TzkVariant::FromInteger(2));
  EXPECT_EQ(zkErrExpressionValidityFailed, cursor->Insert(false, record.data()));
  // The database goes with the cursor still open; it frees the cursor.
  static_cast<void>(cursor.release());
  database_.reset();
  session_.reset();
}

// A correlated EXISTS in WHERE whose select list names the sub-query's own
// column: the query is prepared before its correlation is asked (it sent X
// to the outer query and failed with "Unable to resolve the identifier").
TEST_F(SqlSubqueryTextTest, CorrelatedExistsNamingItsOwnColumn) {
  for (const char* text : {"CREATE TABLE S (X INTEGER)", "INSERT INTO S VALUES (3), (4)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  EXPECT_EQ(QueryRows("SELECT ID FROM O WHERE EXISTS (SELECT X FROM S WHERE X = O.ID)"),
            (std::vector<std::string>{"3"}));
  EXPECT_EQ(QueryRows("SELECT ID FROM O WHERE NOT EXISTS (SELECT X + 1 FROM S WHERE X = O.ID + 0)"),
            (std::vector<std::string>{"1", "-"}));
}

// An uncorrelated IN operand is rebuilt at every execution of a prepared
// statement (its column's values read into a set, or a result table
// refilled in place), and each execution sees the rows the sub-query's
// table has then.
TEST_F(SqlSubqueryTextTest, InOperandRefilledPerExecution) {
  for (const char* text : {"CREATE TABLE S (X INTEGER)", "INSERT INTO S VALUES (3), (5)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT ID FROM O WHERE ID IN (SELECT X FROM S) OR ID + 10 IN (SELECT X FROM S)",
                                  &error))
      << Parked();
  const auto run = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>();
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(run(), (std::vector<std::string>{"3"}));
  ASSERT_EQ(0, Run("INSERT INTO S VALUES (1), (11), (3)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(0, Run("DELETE FROM S WHERE X < 4", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"1"}));
  ASSERT_EQ(0, Run("DELETE FROM S", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{}));
  ASSERT_EQ(0, Run("INSERT INTO S VALUES (13)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"3"}));
}

// An aggregate in a sub-query whose argument names only the outer query's
// columns aggregates the outer rows: in the outer query's WHERE nothing
// computes it, so it is refused with its text (it answered NULL for every
// outer row). An aggregate that also names the sub-query's columns is the
// sub-query's own and runs. (Where the outer query computes it: see
// zksqlSubqueryAggregatesText_test.cpp.)
TEST_F(SqlSubqueryTextTest, AggregatesOverTheOuterQueryAreRefused) {
  for (const char* text : {"CREATE TABLE G (K INTEGER, B INTEGER)", "INSERT INTO G VALUES (1, 10), (1, 20), (2, 5)",
                           "CREATE TABLE S (X INTEGER)", "INSERT INTO S VALUES (20), (7)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::string refused = "Aggregate functions over columns of an outer query are not supported in a sub-query: ";
  std::string message;
  EXPECT_NE(0, Run("SELECT K FROM G WHERE B = (SELECT MAX(G.B) FROM S)", &message));
  EXPECT_NE(std::string::npos, message.find(refused + "MAX( ALL G.B)")) << message;
  EXPECT_EQ(QueryRows("SELECT (SELECT SUM(S.X + G.B) FROM S) FROM G"),
            (std::vector<std::string>{"47", "67", "37"}));
  EXPECT_EQ(QueryRows("SELECT K, (SELECT SUM(S.X + G.K) FROM S) FROM G GROUP BY K"),
            (std::vector<std::string>{"1|29", "2|31"}));
}

}  // namespace

namespace {

std::vector<std::string> SubqueryTextSorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// IN over a sub-query's indexed integer column is answered by a key lookup
// in its table (a correlated EXISTS is rewritten into such an IN): the
// rows equal those of the same table without an index, with NULL keys in
// the table, NULL correlation values, probes the column type cannot hold
// (fractions, integers beyond Int32) and a prepared statement run again
// after the table changed.
TEST_F(SqlSubqueryTextTest, MembershipByKeyLookupMatchesTheScan) {
  for (const char* text : {"CREATE TABLE SI (K INTEGER, W INTEGER)", "CREATE INDEX SIK ON SI (K)",
                           "CREATE TABLE SN (K INTEGER, W INTEGER)", "INSERT INTO O VALUES (2), (4)",
                           "INSERT INTO SI VALUES (1, 10), (2, 20), (NULL, 30), (2, 21)",
                           "INSERT INTO SN VALUES (1, 10), (2, 20), (NULL, 30), (2, 21)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  // O: 1, 3, NULL, 2, 4. "?" stands for the sub-query's table.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT ID FROM O WHERE EXISTS (SELECT W FROM ? WHERE ?.K = O.ID)", {"1", "2"}},
      {"SELECT ID FROM O WHERE NOT EXISTS (SELECT W FROM ? WHERE ?.K = O.ID)", {"-", "3", "4"}},
      {"SELECT ID FROM O WHERE ID > 1 AND EXISTS (SELECT W FROM ? WHERE ?.K = O.ID)", {"2"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT K FROM ?)", {"1", "2"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT DISTINCT K FROM ?)", {"1", "2"}},
      {"SELECT ID FROM O WHERE ID + 0.5 IN (SELECT K FROM ?)", {}},
      {"SELECT ID FROM O WHERE ID * 4294967296 + 1 IN (SELECT K FROM ?)", {}},
      {"SELECT ID FROM O WHERE ID * 1.0 IN (SELECT K FROM ?)", {"1", "2"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT K FROM ? WHERE W > 10)", {"2"}},
      // A NULL row takes no part in IN or NOT IN: a value not found is not
      // a member, whether or not the table holds a NULL key.
      {"SELECT ID FROM O WHERE ID NOT IN (SELECT K FROM ?)", {"3", "4"}},
      {"SELECT ID FROM O WHERE NOT (ID IN (SELECT K FROM ?))", {"3", "4"}},
      {"SELECT ID FROM O WHERE ID NOT IN (SELECT K FROM ? WHERE K IS NOT NULL)", {"3", "4"}},
      {"SELECT ID FROM O WHERE ID IS NULL OR ID NOT IN (SELECT K FROM ?)", {"-", "3", "4"}},
  };
  for (const auto& [pattern, expected] : cases) {
    std::vector<std::string> answers[2];
    for (int indexed = 0; indexed < 2; ++indexed) {
      std::string sql = pattern;
      for (size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?'))
        sql.replace(at, 1, indexed ? "SI" : "SN");
      answers[indexed] = SubqueryTextSorted(QueryRows(sql));
      EXPECT_EQ(expected, answers[indexed]) << sql;
    }
    EXPECT_EQ(answers[0], answers[1]) << pattern;
  }
  // Each execution of a prepared statement sees the table as it is then.
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT ID FROM O WHERE EXISTS (SELECT W FROM SI WHERE SI.K = O.ID)", &error))
      << Parked();
  const auto run = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    return cursor ? SubqueryTextSorted(TextRowsOf(*cursor)) : std::vector<std::string>();
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(0, Run("INSERT INTO SI VALUES (4, 40)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"1", "2", "4"}));
  ASSERT_EQ(0, Run("DELETE FROM SI WHERE K < 3", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"4"}));
  ASSERT_EQ(0, Run("DROP INDEX SI.SIK", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"4"}));
  // The index the lookup found is kept across executions: an index of the
  // same name on another column is not taken for it.
  ASSERT_EQ(0, Run("CREATE INDEX SIK ON SI (W)", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO SI VALUES (5, 3)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"4"}));
  ASSERT_EQ(0, Run("CREATE INDEX SIK2 ON SI (K)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"4"}));
  ASSERT_EQ(0, Run("INSERT INTO SI VALUES (3, 50), (NULL, 1)", &message_)) << message_;
  EXPECT_EQ(run(), (std::vector<std::string>{"3", "4"}));
}

// An existence test by key reads the index alone: a unique index, an index
// of two columns probed by its first (the equal keys differ in the second)
// and one that allows duplicates answer alike, and inside a transaction
// they see its own inserted and deleted rows, gone again after ROLLBACK.
TEST_F(SqlSubqueryTextTest, ExistenceByIndexSeesTheTransactionsOwnRows) {
  for (const char* text : {"CREATE TABLE SU (K INTEGER, W INTEGER)", "CREATE UNIQUE INDEX SUK ON SU (K)",
                           "CREATE TABLE SC (K INTEGER, W INTEGER)", "CREATE INDEX SCKW ON SC (K, W)",
                           "CREATE TABLE SD (K INTEGER, W INTEGER)", "CREATE INDEX SDK ON SD (K)",
                           "INSERT INTO O VALUES (2), (4)", "INSERT INTO SU VALUES (1, 10), (2, 20), (NULL, 1)",
                           "INSERT INTO SC VALUES (1, 10), (2, 20), (2, 5), (NULL, 1)",
                           "INSERT INTO SD VALUES (1, 10), (2, 20), (2, 21), (NULL, 1)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  // O: 1, 3, NULL, 2, 4. "?" stands for the sub-query's table.
  const char* const patterns[] = {"SELECT ID FROM O WHERE EXISTS (SELECT W FROM ? WHERE ?.K = O.ID)",
                                  "SELECT ID FROM O WHERE NOT EXISTS (SELECT * FROM ? WHERE O.ID = ?.K)",
                                  "SELECT ID FROM O WHERE ID IN (SELECT K FROM ?)"};
  const auto answers = [&](const std::vector<std::string>& expected) {
    for (const char* pattern : patterns) {
      const bool negated = std::string(pattern).find("NOT") != std::string::npos;
      for (const char* table : {"SU", "SC", "SD"}) {
        std::string sql = pattern;
        for (size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?')) sql.replace(at, 1, table);
        std::vector<std::string> rows = SubqueryTextSorted(QueryRows(sql));
        if (negated) {
          // The complement within O (NULL never matches).
          std::vector<std::string> all = {"-", "1", "2", "3", "4"}, rest;
          std::set_difference(all.begin(), all.end(), rows.begin(), rows.end(), std::back_inserter(rest));
          rows = rest;
        }
        EXPECT_EQ(expected, rows) << sql;
      }
    }
  };
  // A scalar sub-query by SU's unique key reads the key's one record.
  const auto scalar = [&] {
    return SubqueryTextSorted(QueryRows("SELECT ID, (SELECT W FROM SU WHERE SU.K = O.ID) FROM O"));
  };
  const std::vector<std::string> scalarBefore = {"-|-", "1|10", "2|20", "3|-", "4|-"};
  answers({"1", "2"});
  EXPECT_EQ(scalar(), scalarBefore);
  ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
  for (const char* text : {"INSERT INTO SU VALUES (4, 40)", "INSERT INTO SC VALUES (4, 40)",
                           "INSERT INTO SD VALUES (4, 40)", "DELETE FROM SU WHERE K = 1", "DELETE FROM SC WHERE K = 1",
                           "DELETE FROM SD WHERE K = 1", "DELETE FROM SC WHERE W = 20", "DELETE FROM SD WHERE W = 20"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  SCOPED_TRACE("in the transaction");
  answers({"2", "4"});
  ASSERT_EQ(0, Run("DELETE FROM SC WHERE K = 2", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE SU SET K = 3 WHERE K = 2", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO SD VALUES (2, 1), (3, 1)", &message_)) << message_;
  // SU: 3, 4; SC: 4; SD: 2, 3, 4 after these.
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT ID FROM O WHERE EXISTS (SELECT W FROM SU WHERE SU.K = O.ID)")),
            (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT ID FROM O WHERE EXISTS (SELECT W FROM SC WHERE SC.K = O.ID)")),
            (std::vector<std::string>{"4"}));
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT ID FROM O WHERE ID IN (SELECT K FROM SD)")),
            (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(scalar(), (std::vector<std::string>{"-|-", "1|-", "2|-", "3|20", "4|40"}));
  ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
  SCOPED_TRACE("after ROLLBACK");
  answers({"1", "2"});
  EXPECT_EQ(scalar(), scalarBefore);
}

// Under a statement that changes the sub-query's own table the lookup is
// not used: the rows to change are decided against the table as it was.
TEST_F(SqlSubqueryTextTest, MembershipUnderAnUpdateOfItsOwnTable) {
  for (const char* text : {"CREATE TABLE SI (K INTEGER, W INTEGER)", "CREATE INDEX SIK ON SI (K)",
                           "INSERT INTO SI VALUES (1, 0), (2, 0), (3, 0)",
                           "UPDATE SI SET K = K + 1, W = 1 WHERE K IN (SELECT K FROM SI)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT K, W FROM SI")), (std::vector<std::string>{"2|1", "3|1", "4|1"}));
}

}  // namespace

namespace {

// Sub-queries over plain columns read their rows straight from their
// tables (the membership set of an uncorrelated IN, the first two rows of
// a scalar or EXISTS sub-query) and answer as the result table does: each
// query runs as it is and with "TOP 1000" in the sub-query, which builds
// the result table and reads it.
class SqlMemberSetTextTest : public SqlSubqueryTextTest {
 protected:
  void SetUp() override {
    SqlSubqueryTextTest::SetUp();
    for (const char* text :
         {"CREATE TABLE SV (X INTEGER, Y INTEGER, T VARCHAR(10), C CHAR(6))",
          "INSERT INTO SV VALUES (1, 10, 'abc', 'ab'), (3, 20, 'ABC', 'xy'), (NULL, 30, 'abc  ', NULL)",
          "INSERT INTO SV VALUES (5, NULL, NULL, 'ab  '), (3, 40, 'b', 'Q')", "CREATE TABLE OT (N VARCHAR(10))",
          "INSERT INTO OT VALUES ('abc'), ('ABC'), ('abc '), ('b'), (NULL), ('ab'), ('q')",
          "INSERT INTO O VALUES (2), (5), (7)", "CREATE TABLE SL (L VARCHAR(10) LOCALE 1033)",
          "INSERT INTO SL VALUES ('abc'), ('ABC '), (NULL), ('b'), ('x')", "CREATE TABLE OL (M VARCHAR(10) LOCALE 1033)",
          "INSERT INTO OL VALUES ('abc'), ('ABC '), ('B'), ('x'), ('y'), (NULL)"})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }
  // `pattern` with "{}" as "" and as "TOP 1000 ".
  static std::string WithTop(std::string pattern, bool top) {
    const size_t at = pattern.find("{}");
    return at == std::string::npos ? pattern : pattern.replace(at, 2, top ? "TOP 1000 " : "");
  }
};

// IN: NULL rows, fractions, two tables, an empty WHERE, texts under the
// comparison's trims and case.
TEST_F(SqlMemberSetTextTest, SetAnswersAsTheResultTable) {
  // O: 1, 3, NULL, 2, 5, 7; SV.X: 1, 3, NULL, 5, 3. The texts compare as
  // `=` does; only the equality with the result table's answer is asked
  // of them.
  struct TCase {
    std::string query;
    std::vector<std::string> rows;
    bool checked = true;  // false: the result table's answer alone
  };
  const TCase cases[] = {
      {"SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV)", {"1", "3", "5"}},
      {"SELECT ID FROM O WHERE ID NOT IN (SELECT {}X FROM SV)", {"2", "7"}},
      {"SELECT ID FROM O WHERE NOT (ID IN (SELECT {}X FROM SV WHERE X IS NOT NULL))", {"2", "7"}},
      {"SELECT ID FROM O WHERE ID + 0.5 IN (SELECT {}X FROM SV)", {}},
      {"SELECT ID FROM O WHERE ID * 1.0 IN (SELECT {}X FROM SV)", {"1", "3", "5"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV WHERE Y > 15)", {"3"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV ORDER BY Y DESC)", {"1", "3", "5"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT {}A.X FROM SV A, SV B WHERE A.X = B.Y / 10)", {"1", "3"}},
      {"SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV WHERE 1 = 0)", {}},
      {"SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV WHERE SV.Y > O.ID * 10)", {"3"}},
      {"SELECT ID FROM O WHERE ID NOT IN (SELECT {}X FROM SV WHERE SV.Y >= O.ID * 10)", {"2", "5", "7"}},
      {"SELECT ID FROM O WHERE ID + 0.5 IN (SELECT {}X + 0.5 FROM SV WHERE SV.Y = O.ID * 10)", {"1"}},
      {"SELECT N FROM OT WHERE N IN (SELECT {}T FROM SV)", {}, false},
      {"SELECT N FROM OT WHERE N IN (SELECT {}C FROM SV)", {}, false},
      {"SELECT N FROM OT WHERE N NOT IN (SELECT {}T FROM SV)", {}, false},
      {"SELECT N FROM OT WHERE N IN (SELECT {}L FROM SL)", {}, false},
      {"SELECT M FROM OL WHERE M IN (SELECT {}L FROM SL)", {}, false},
      {"SELECT M FROM OL WHERE M NOT IN (SELECT {}L FROM SL WHERE L IS NOT NULL)", {}, false},
      {"SELECT M FROM OL WHERE M IN (SELECT {}T FROM SV)", {}, false},
      {"SELECT N FROM OT WHERE 'abc' IN (SELECT {}L FROM SL)", {}, false},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> set = SubqueryTextSorted(QueryRows(WithTop(c.query, false)));
    const std::vector<std::string> table = SubqueryTextSorted(QueryRows(WithTop(c.query, true)));
    EXPECT_EQ(set, table) << c.query;
    if (c.checked) {
      EXPECT_EQ(c.rows, set) << c.query;
    }
  }
  std::string message;
  EXPECT_NE(0, Run("SELECT ID FROM O WHERE ID IN (SELECT * FROM SV)", &message));
  EXPECT_NE(std::string::npos, message.find("Error in IN clause: Single-column query expected")) << message;
}

// IN over an integer column of every width and sign, its values at the
// ends of their types (an unsigned 32-bit value above 2^31 reads as a
// fraction-typed value elsewhere) and NULL, probed by integers, by the
// same values as fractions and by fractions between them, IN and NOT IN:
// the set read from the stored values answers as the result table.
TEST_F(SqlMemberSetTextTest, IntegerSetsOfEveryTypeAnswerAsTheResultTable) {
  for (const char* text :
       {"CREATE TABLE SW (B BYTE, W WORD, D DWORD, S SHORTINT, M SMALLINT, I INTEGER, L BIGINT, A AUTOINC)",
        "INSERT INTO SW (B, W, D, S, M, I, L) VALUES (1, 1, 1, 1, 1, 1, 1), (255, 65535, 4294967295, -128, -32768, "
        "-2147483648, 5000000000), (NULL, NULL, NULL, NULL, NULL, NULL, NULL), (7, 7, 3000000000, -1, -1, -1, -1)",
        "CREATE TABLE PW (P BIGINT)",
        "INSERT INTO PW VALUES (1), (2), (7), (255), (65535), (3000000000), (4294967295), (-1), (-128), (-32768), "
        "(-2147483648), (5000000000), (NULL)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  for (const char* column : {"B", "W", "D", "S", "M", "I", "L", "A"}) {
    for (const char* probe : {"P", "P * 1.0", "P + 0.5"}) {
      for (const char* in : {"IN", "NOT IN"}) {
        const std::string query = std::string("SELECT P FROM PW WHERE ") + probe + " " + in + " (SELECT {}" + column +
                                  " FROM SW)";
        const std::vector<std::string> set = SubqueryTextSorted(QueryRows(WithTop(query, false)));
        EXPECT_EQ(set, SubqueryTextSorted(QueryRows(WithTop(query, true)))) << query;
        // Every probe is a member of one of the columns, or of none.
        if (std::string(probe) == "P + 0.5") EXPECT_EQ(std::string(in) == "IN", set.empty()) << query;
      }
    }
  }
  // Spot checks of the answers themselves.
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT P FROM PW WHERE P IN (SELECT D FROM SW)")),
            (std::vector<std::string>{"1", "3000000000", "4294967295"}));
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT P FROM PW WHERE P * 1.0 IN (SELECT D FROM SW)")),
            (std::vector<std::string>{"1", "3000000000", "4294967295"}));
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT P FROM PW WHERE P IN (SELECT S FROM SW)")),
            (std::vector<std::string>{"-1", "-128", "1"}));
  EXPECT_EQ(SubqueryTextSorted(QueryRows("SELECT P FROM PW WHERE P * 1.0 IN (SELECT L FROM SW)")),
            (std::vector<std::string>{"-1", "1", "5000000000"}));
}

// Scalar and EXISTS sub-queries read their first two rows without a result
// table: 0, 1 and 2 rows, NULL values, correlated forms (per outer row)
// and the two-row message, each against the "TOP 1000" twin.
TEST_F(SqlMemberSetTextTest, ScalarAndExistsReadAsTheResultTable) {
  // O: 1, 3, NULL, 2, 5, 7; SV (X, Y): (1,10) (3,20) (NULL,30) (5,NULL) (3,40).
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT ID, (SELECT {}Y FROM SV WHERE X = 1) FROM O WHERE ID < 3", {"1|10", "2|10"}},
      {"SELECT ID, (SELECT {}Y FROM SV WHERE X = 9) FROM O WHERE ID < 3", {"1|-", "2|-"}},
      {"SELECT ID, (SELECT {}Y FROM SV WHERE X = 5) FROM O WHERE ID = 1", {"1|-"}},
      {"SELECT ID, (SELECT {}Y FROM SV WHERE SV.X = O.ID + 4) FROM O WHERE ID < 3", {"1|-", "2|-"}},
      {"SELECT ID, (SELECT {}SV.Y FROM SV WHERE SV.X = O.ID AND SV.Y < 30) FROM O WHERE ID IN (1, 3, 2)",
       {"1|10", "2|-", "3|20"}},
      {"SELECT ID FROM O WHERE ID = (SELECT {}X FROM SV WHERE Y = 20)", {"3"}},
      {"SELECT ID FROM O WHERE EXISTS (SELECT {}X FROM SV WHERE X > O.ID)", {"1", "2", "3"}},
      {"SELECT ID FROM O WHERE NOT EXISTS (SELECT {}X FROM SV WHERE X > O.ID)", {"-", "5", "7"}},
      {"SELECT ID FROM O WHERE EXISTS (SELECT {}* FROM SV WHERE Y > 35)", {"-", "1", "2", "3", "5", "7"}},
      {"SELECT ID FROM O WHERE EXISTS (SELECT {}X FROM SV WHERE Y > 45)", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    const std::vector<std::string> direct = SubqueryTextSorted(QueryRows(WithTop(pattern, false)));
    EXPECT_EQ(direct, SubqueryTextSorted(QueryRows(WithTop(pattern, true)))) << pattern;
    EXPECT_EQ(expected, direct) << pattern;
  }
  // Two rows: the message names the first two values, as over the result.
  for (bool top : {false, true}) {
    std::string message;
    EXPECT_NE(0, Run(WithTop("SELECT ID, (SELECT {}X FROM SV WHERE Y > 25) FROM O", top), &message));
    EXPECT_NE(std::string::npos,
              message.find("First two row values in sub-query result were: (<null>),(3)"))
        << message;
  }
}

// Prepared statements run again with new parameters and after inserts,
// deletes and updates.
TEST_F(SqlMemberSetTextTest, PreparedRerunsSeeNewParametersAndRows) {
  auto plain = NewStatement(), top = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, plain->Prepare(0, WithTop("SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV WHERE Y > ?)", false),
                              &error))
      << Parked();
  ASSERT_EQ(0, top->Prepare(0, WithTop("SELECT ID FROM O WHERE ID IN (SELECT {}X FROM SV WHERE Y > ?)", true),
                            &error))
      << Parked();
  const auto run = [&](TzkAbstractStatement& statement, int32_t bound) {
    TzkSqlParamList params(1);
    params[0].direction = 1;
    params[0].dataType = zktInt32;
    params[0].value.resize(4);
    zkStoreLE32(params[0].value.data(), static_cast<uint32_t>(bound));
    TzkMemoryStream ignored;
    EXPECT_EQ(0, statement.SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement.Exec(cursor, 0, &reply)) << Parked();
    return cursor ? SubqueryTextSorted(TextRowsOf(*cursor)) : std::vector<std::string>();
  };
  const auto both = [&](int32_t bound) {
    const std::vector<std::string> rows = run(*plain, bound);
    EXPECT_EQ(rows, run(*top, bound)) << bound;
    return rows;
  };
  EXPECT_EQ(both(0), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(both(15), (std::vector<std::string>{"3"}));
  EXPECT_EQ(both(50), (std::vector<std::string>{}));
  ASSERT_EQ(0, Run("INSERT INTO SV VALUES (7, 60, NULL, NULL), (2, 70, NULL, NULL)", &message_)) << message_;
  EXPECT_EQ(both(50), (std::vector<std::string>{"2", "7"}));
  ASSERT_EQ(0, Run("DELETE FROM SV WHERE X = 7", &message_)) << message_;
  EXPECT_EQ(both(50), (std::vector<std::string>{"2"}));
  EXPECT_EQ(both(0), (std::vector<std::string>{"1", "2", "3"}));
  // A scalar sub-query with a parameter, kept per execution.
  auto scalar = NewStatement(), scalarTop = NewStatement();
  ASSERT_EQ(0, scalar->Prepare(0, WithTop("SELECT ID, (SELECT {}X FROM SV WHERE Y = ?) FROM O WHERE ID = 1", false),
                               &error))
      << Parked();
  ASSERT_EQ(0, scalarTop->Prepare(
                   0, WithTop("SELECT ID, (SELECT {}X FROM SV WHERE Y = ?) FROM O WHERE ID = 1", true), &error))
      << Parked();
  for (const auto& [bound, expected] : std::vector<std::pair<int32_t, std::string>>{
           {10, "1|1"}, {70, "1|2"}, {11, "1|-"}, {40, "1|3"}}) {
    EXPECT_EQ(run(*scalar, bound), std::vector<std::string>{expected}) << bound;
    EXPECT_EQ(run(*scalarTop, bound), std::vector<std::string>{expected}) << bound;
  }
  ASSERT_EQ(0, Run("UPDATE SV SET X = 9 WHERE Y = 40", &message_)) << message_;
  EXPECT_EQ(run(*scalar, 40), std::vector<std::string>{"1|9"});
}

}  // namespace

namespace {

// A correlated EXISTS, NOT EXISTS, scalar, IN or quantified sub-query
// over a column of a table that is not the first of FROM: evaluated
// against that table's row, under every join strategy, with and without
// the optimiser.
TEST_F(SqlSubqueryTextTest, CorrelatedWithALaterFromTable) {
  for (const char* text :
       {"CREATE TABLE A0 (K INTEGER NOT NULL, V VARCHAR(8))", "INSERT INTO A0 VALUES (6, NULL), (7, 'x')",
        "CREATE TABLE A1 (K INTEGER NOT NULL, W DOUBLE PRECISION)", "INSERT INTO A1 VALUES (6, 5.5), (6, 1.5)",
        "CREATE TABLE A2 (K INTEGER NOT NULL, B INTEGER)", "INSERT INTO A2 VALUES (6, NULL), (8, 2)",
        "CREATE TABLE A3 (K INTEGER NOT NULL)", "INSERT INTO A3 VALUES (0)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"SELECT A0.K, A2.K FROM A0, A3, A2 WHERE NOT EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K) ORDER BY 1",
       {"6|8", "7|8"}},
      {"SELECT A0.K, A2.K, (SELECT MIN(A1.W) FROM A1 WHERE A1.K = A2.K) FROM A3, A0, A2 WHERE A0.K = 6 ORDER BY 2",
       {"6|6|1.5", "6|8|-"}},
      {"SELECT A0.K, A2.K FROM A3, A0, A2 WHERE A2.K IN (SELECT K FROM A1) AND A0.K = A2.K", {"6|6"}},
      // A positive EXISTS, alone, among other conditions, in OR and under
      // a double NOT: false when asked before its table's row is current.
      {"SELECT A0.K, A2.B FROM A0, A2 WHERE EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K) ORDER BY 1",
       {"6|-", "7|-"}},
      {"SELECT DISTINCT A2.K FROM A0, A2 WHERE EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K)", {"6"}},
      {"SELECT A0.K, A2.K FROM A0, A3, A2 WHERE EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K) ORDER BY 1",
       {"6|6", "7|6"}},
      {"SELECT A0.K, A2.K FROM A3, A0, A2 WHERE A0.K = 7 AND EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K) "
       "AND A3.K = 0",
       {"7|6"}},
      {"SELECT A0.K, A2.K FROM A0, A2 WHERE A0.K = 99 OR EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K) ORDER BY 1",
       {"6|6", "7|6"}},
      {"SELECT A0.K, A2.K FROM A0, A2 WHERE NOT (NOT EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K)) ORDER BY 1",
       {"6|6", "7|6"}},
      // Correlated with two FROM tables at once.
      {"SELECT A0.K, A2.K FROM A0, A3, A2 WHERE EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K AND A1.K = A0.K)",
       {"6|6"}},
      {"SELECT A0.K, A2.K FROM A3, A2, A0 WHERE EXISTS (SELECT * FROM A1 WHERE A1.K = A2.K AND A1.W > A3.K) "
       "ORDER BY 1",
       {"6|6", "7|6"}},
      // Through a sub-query nested in the sub-query.
      {"SELECT A0.K, A2.K FROM A0, A2 WHERE EXISTS (SELECT * FROM A1 WHERE EXISTS (SELECT * FROM A3 WHERE "
       "A3.K + 7 < A2.K)) ORDER BY 1",
       {"6|8", "7|8"}},
      // Other predicates whose only tie to the later table is a sub-query.
      {"SELECT A0.K, A2.K FROM A0, A2 WHERE (SELECT COUNT(*) FROM A1 WHERE A1.K = A2.K) > 0 ORDER BY 1",
       {"6|6", "7|6"}},
      {"SELECT A0.K, A2.K FROM A0, A3, A2 WHERE A0.K IN (SELECT K FROM A1 WHERE A1.K = A2.K)", {"6|6"}},
      {"SELECT A0.K, A2.K FROM A0, A3, A2 WHERE A0.K = ANY (SELECT K FROM A1 WHERE A1.K = A2.K)", {"6|6"}},
  };
  for (const uint32_t mask : {uint32_t{zkSqlJoinAllStrategies}, uint32_t{zkSqlAllStrategies},
                              uint32_t{zkSqlJoinNestedLoopOnly}}) {
    const uint32_t previous = zkSqlSetJoinStrategyMaskForTesting(mask);
    for (const auto& [text, rows] : cases) EXPECT_EQ(QueryRows(text), rows) << text << " (mask " << mask << ")";
    zkSqlSetJoinStrategyMaskForTesting(previous);
  }
}

}  // namespace

namespace {

// A correlated sub-query whose single table is named in an equality with
// an outer column is rewritten to read (SELECT * FROM t) AS t; a plain
// SELECT opens t itself in that query's place and looks rows up through
// t's indexes. Each query runs as it is and with the derived query made
// explicit with TOP (which keeps the per-execution copy of the table):
// scalar values of 0, 1 and 2 rows, NULL and fractional correlation
// values, texts under their trims and case, aggregates, TOP, ORDER BY and
// DISTINCT inside, a view as the table, correlation two levels deep.
class SqlLiveTableTextTest : public SqlSubqueryTextTest {
 protected:
  void SetUp() override {
    SqlSubqueryTextTest::SetUp();
    for (const char* text :
         {"CREATE TABLE OQ (ID INTEGER, F DOUBLE PRECISION, N VARCHAR(10))",
          "INSERT INTO OQ VALUES (1, 1.0, 'a'), (3, 1.5, 'b'), (NULL, NULL, 'c'), (2, 2.0, 'A'), (4, 4.0, NULL)",
          "CREATE TABLE S (K INTEGER, W INTEGER, T VARCHAR(10), C CHAR(6))", "CREATE INDEX SK ON S (K)",
          "INSERT INTO S VALUES (1, 10, 'a', 'a'), (2, 20, 'A ', 'b'), (2, 21, 'x', NULL), (NULL, 30, 'c', 'c  ')",
          "INSERT INTO S VALUES (4, 40, NULL, 'z'), (5, 50, 'b', 'a')",
          "CREATE VIEW SV AS SELECT K, W FROM S WHERE W > 15"})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }
  // `pattern` with "{S}" as "S" (read live) or as the derived copy.
  static std::string Form(std::string pattern, bool copy) {
    for (size_t at = pattern.find("{S}"); at != std::string::npos; at = pattern.find("{S}"))
      pattern.replace(at, 3, copy ? "(SELECT TOP 1000000 * FROM S) AS S" : "S");
    for (size_t at = pattern.find("{SV}"); at != std::string::npos; at = pattern.find("{SV}"))
      pattern.replace(at, 4, copy ? "(SELECT TOP 1000000 * FROM SV) AS SV" : "SV");
    return pattern;
  }
};

TEST_F(SqlLiveTableTextTest, AnswersAsTheDerivedCopy) {
  // OQ: (1, 1.0, a) (3, 1.5, b) (NULL, NULL, c) (2, 2.0, A) (4, 4.0, NULL);
  // S (K, W, T, C): (1,10,a,a) (2,20,'A ',b) (2,21,x,NULL) (NULL,30,c,'c  ')
  // (4,40,NULL,z) (5,50,b,a); SV: the rows of S with W > 15.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"SELECT ID, (SELECT W FROM {S} WHERE S.K = OQ.ID) FROM OQ WHERE ID IS NULL OR ID <> 2",
       {"-|-", "1|10", "3|-", "4|40"}},
      {"SELECT ID, (SELECT W FROM {S} WHERE S.K = OQ.F) FROM OQ WHERE ID <> 2", {"1|10", "3|-", "4|40"}},
      {"SELECT ID, (SELECT COUNT(*) FROM {S} WHERE S.K = OQ.ID) FROM OQ", {"-|0", "1|1", "2|2", "3|0", "4|1"}},
      {"SELECT ID, (SELECT MAX(W) FROM {S} WHERE S.K = OQ.ID AND W < 21) FROM OQ",
       {"-|-", "1|10", "2|20", "3|-", "4|-"}},
      {"SELECT ID, (SELECT TOP 1 W FROM {S} WHERE S.K = OQ.ID ORDER BY W DESC) FROM OQ",
       {"-|-", "1|10", "2|21", "3|-", "4|40"}},
      {"SELECT ID, (SELECT DISTINCT K FROM {S} WHERE S.K = OQ.ID) FROM OQ", {"-|-", "1|1", "2|2", "3|-", "4|4"}},
      {"SELECT ID FROM OQ WHERE ID IN (SELECT K FROM {S} WHERE S.K = OQ.ID)", {"1", "2", "4"}},
      {"SELECT ID FROM OQ WHERE ID NOT IN (SELECT K FROM {S} WHERE S.K = OQ.ID)", {"3"}},
      {"SELECT ID FROM OQ WHERE 20 = ANY (SELECT W FROM {S} WHERE S.K = OQ.ID)", {"2"}},
      {"SELECT ID FROM OQ WHERE NOT EXISTS (SELECT * FROM {S} WHERE S.K = OQ.ID)", {"-", "3"}},
      {"SELECT ID FROM OQ WHERE ID = 3 OR EXISTS (SELECT W FROM {S} WHERE OQ.ID = S.K)", {"1", "2", "3", "4"}},
      {"SELECT N, (SELECT COUNT(*) FROM {S} WHERE S.T = OQ.N) FROM OQ", {"-|0", "A|0", "a|1", "b|1", "c|1"}},
      {"SELECT N, (SELECT COUNT(*) FROM {S} WHERE S.C = OQ.N) FROM OQ", {"-|0", "A|0", "a|2", "b|1", "c|1"}},
      {"SELECT ID, (SELECT MAX(W) FROM {SV} WHERE SV.K = OQ.ID) FROM OQ", {"-|-", "1|-", "2|21", "3|-", "4|40"}},
      {"SELECT ID, (SELECT W FROM {S} WHERE S.K = 4294967297) FROM OQ WHERE ID = 1", {"1|-"}},
      {"SELECT ID, (SELECT W FROM {S} WHERE 4 = S.K) FROM OQ WHERE ID = 1", {"1|40"}},
      {"SELECT ID, (SELECT MIN(W) FROM {S} WHERE S.K = OQ.ID AND S.W >= (SELECT MAX(W) FROM {SV} WHERE SV.K = "
       "OQ.ID)) FROM OQ",
       {"-|-", "1|-", "2|21", "3|-", "4|40"}},
  };
  for (const auto& [pattern, expected] : cases) {
    const std::vector<std::string> live = SubqueryTextSorted(QueryRows(Form(pattern, false)));
    EXPECT_EQ(live, SubqueryTextSorted(QueryRows(Form(pattern, true)))) << pattern;
    EXPECT_EQ(expected, live) << pattern;
  }
  // Two rows: the same message, naming the rewritten text.
  std::string message;
  EXPECT_NE(0, Run("SELECT ID, (SELECT W FROM S WHERE S.K = OQ.ID) FROM OQ", &message));
  EXPECT_NE(std::string::npos,
            message.find("Scalar sub-query expected:\"SELECT W FROM (SELECT * FROM S) AS S WHERE S.K = OQ.ID\". First "
                         "two row values in sub-query result were: (20),(21)"))
      << message;
  // The rows are looked up through S's index (by the row builder, for a
  // WHERE of more than the key's equality).
  std::vector<uint8_t> reply;
  EXPECT_EQ(QueryRows("#L + #V + SELECT ID, (SELECT W FROM S WHERE S.K = OQ.ID AND W > 0) FROM OQ WHERE ID = 4",
                      &reply),
            std::vector<std::string>{"4|40"});
  EXPECT_NE(std::string::npos, Narrowed(reply).find("Index name:SK")) << Narrowed(reply);
}

// Prepared statements run again after S changed: rows, its index, its
// columns; each run equals a fresh statement's (also over the view).
TEST_F(SqlLiveTableTextTest, PreparedRerunsFollowTheTable) {
  const std::string texts[] = {"SELECT ID, (SELECT W FROM S WHERE S.K = OQ.ID) FROM OQ WHERE ID <> 2",
                               "SELECT ID, (SELECT MAX(W) FROM SV WHERE SV.K = OQ.ID) FROM OQ"};
  std::vector<TzkServerObjectPtr<TzkAbstractStatement>> statements;
  for (const std::string& text : texts) {
    statements.push_back(NewStatement());
    TzkMemoryStream error;
    ASSERT_EQ(0, statements.back()->Prepare(0, text, &error)) << Parked();
  }
  const auto run = [&](size_t i) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statements[i]->Exec(cursor, 0, &reply)) << Parked();
    return cursor ? SubqueryTextSorted(TextRowsOf(*cursor)) : std::vector<std::string>();
  };
  EXPECT_EQ(run(0), (std::vector<std::string>{"1|10", "3|-", "4|40"}));
  EXPECT_EQ(run(1), (std::vector<std::string>{"-|-", "1|-", "2|21", "3|-", "4|40"}));
  for (const char* change : {"INSERT INTO S VALUES (3, 33, NULL, NULL)", "DELETE FROM S WHERE K = 1",
                             "DROP INDEX S.SK", "UPDATE S SET W = W + 1 WHERE K = 3", "CREATE UNIQUE INDEX SK ON S (W)",
                             "ALTER TABLE S ADD COLUMN M INTEGER", "CREATE INDEX SK2 ON S (K)", "DELETE FROM S"}) {
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
    for (size_t i = 0; i < statements.size(); ++i)
      EXPECT_EQ(run(i), SubqueryTextSorted(QueryRows(texts[i]))) << texts[i] << " after " << change;
  }
  EXPECT_EQ(run(0), (std::vector<std::string>{"1|-", "3|-", "4|-"}));
}

// A sub-query whose WHERE is the key's equality with a parameter reads
// the key's rows through the index: with each new value (none, one and two
// rows, NULL) it answers as the result table does ("TOP 1000" in the
// sub-query), and after the index is gone.
TEST_F(SqlLiveTableTextTest, KeyReadsFollowTheParameter) {
  const std::string texts[] = {"SELECT ID, (SELECT W FROM S WHERE S.K = ?) FROM OQ WHERE ID = 1",
                               "SELECT ID, (SELECT TOP 1000 W FROM S WHERE S.K = ?) FROM OQ WHERE ID = 1",
                               "SELECT ID FROM OQ WHERE ID < 3 AND NOT EXISTS (SELECT * FROM S WHERE ? = S.K)",
                               "SELECT ID FROM OQ WHERE ID < 3 AND NOT EXISTS (SELECT TOP 1000 * FROM S WHERE ? = S.K)"};
  std::vector<TzkServerObjectPtr<TzkAbstractStatement>> statements;
  for (const std::string& text : texts) {
    statements.push_back(NewStatement());
    TzkMemoryStream error;
    ASSERT_EQ(0, statements.back()->Prepare(0, text, &error)) << Parked();
  }
  const auto run = [&](size_t i, std::optional<int32_t> value, std::string* failure) {
    TzkSqlParamList params{IntParam(1, value)};
    TzkMemoryStream ignored;
    EXPECT_EQ(0, statements[i]->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    const TzkErrorCode code = statements[i]->Exec(cursor, 0, &reply);
    *failure = code == 0 ? std::string() : Parked();
    return cursor ? SubqueryTextSorted(TextRowsOf(*cursor)) : std::vector<std::string>();
  };
  const std::pair<std::optional<int32_t>, std::vector<std::string>> values[] = {
      {1, {"1|10"}}, {3, {"1|-"}}, {std::nullopt, {"1|-"}}, {4, {"1|40"}}, {2, {}}, {5, {"1|50"}}};
  for (const bool indexed : {true, false}) {
    for (const auto& [value, expected] : values) {
      std::string failures[4];
      const std::vector<std::string> keyed = run(0, value, &failures[0]);
      EXPECT_EQ(keyed, run(1, value, &failures[1])) << indexed;
      EXPECT_EQ(expected, keyed) << indexed;
      // Two rows for key 2: the same rows named either way.
      for (const std::string& failure : {failures[0], failures[1]})
        EXPECT_EQ(value == 2, failure.find("First two row values in sub-query result were: (20),(21)") !=
                                  std::string::npos)
            << failure;
      EXPECT_EQ(run(2, value, &failures[2]), run(3, value, &failures[3])) << indexed;
      EXPECT_EQ(failures[2], "");
    }
    if (indexed) ASSERT_EQ(0, Run("DROP INDEX S.SK", &message_)) << message_;
  }
}

}  // namespace
