// A prepared SELECT keeps the result table it handed out and fills it
// again at its next execution once every cursor of it is freed: each
// execution answers what a new statement answers, a cursor still open (or
// a clone of it) keeps its rows, a failure in the middle of a fill leaves
// nothing behind, and the kept table stays sound for the table checker.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllFormat.h"
#include "zksdCursorWrapper.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlEngineTestFixture.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"
#include "zksrTableChecker.h"
#include "zksqlTableExp.h"

namespace {

using TKeptResultParams = std::vector<std::optional<int32_t>>;

class SqlKeptResultTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const std::string& text :
         {std::string("CREATE TABLE SQ (K INTEGER, V INTEGER)"), std::string("CREATE UNIQUE INDEX SQK ON SQ (K)"),
          "INSERT INTO SQ VALUES " + SqRows(), std::string("CREATE TABLE SR (K INTEGER, W INTEGER)"),
          std::string("CREATE UNIQUE INDEX SRK ON SR (K)"),
          std::string("INSERT INTO SR VALUES (0, 0), (1, 1), (2, 2), (3, 3), (5, 1), (6, 2)")})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  // The rows of SQ: K from 1 to 20, V = K * 3 % 7.
  static std::string SqRows() {
    std::string rows;
    for (int32_t k = 1; k <= 20; ++k) rows += zkFormat("%s(%d, %d)", k > 1 ? ", " : "", k, k * 3 % 7);
    return rows;
  }
  // SQN: SQ's rows in a table without an index, the reference of a read by
  // SQ's key.
  void MakeUnindexedTwin() {
    for (const std::string& text :
         {std::string("CREATE TABLE SQN (K INTEGER, V INTEGER)"), "INSERT INTO SQN VALUES " + SqRows()})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  // Runs the prepared statement with the parameters; the cursor it hands
  // out (nullptr after a failure, whose message goes to `failure`).
  // Without `reply` the cursor is not made read-only (as for a caller in
  // the process that asks for no reply); `replyBytes` gets the reply.
  TzkServerObjectPtr<TzkAbstractCursor> Exec(TzkAbstractStatement& statement, const TKeptResultParams& values,
                                             std::string* failure = nullptr, bool reply = true,
                                             std::vector<uint8_t>* replyBytes = nullptr) {
    TzkSqlParamList params;
    for (const auto& value : values) params.push_back(IntParam(1, value));
    TzkMemoryStream ignored;
    EXPECT_EQ(0, statement.SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream replyStream;
    const TzkErrorCode code = statement.Exec(cursor, 0, reply ? &replyStream : nullptr);
    if (failure) {
      *failure = code == 0 ? std::string() : Parked();
    } else {
      EXPECT_EQ(0, code) << Parked();
    }
    if (replyBytes) *replyBytes = Bytes(replyStream);
    return cursor;
  }

  // The text with each "?" replaced by its value in order.
  static std::string WithValues(const std::string& text, const TKeptResultParams& values) {
    std::string sql = text;
    size_t at = 0;
    for (const auto& value : values) {
      at = sql.find('?', at);
      const std::string literal = value ? std::to_string(*value) : std::string("CAST(NULL AS INTEGER)");
      sql.replace(at, 1, literal);
      at += literal.size();
    }
    return sql;
  }
  // What a new statement answers.
  std::vector<std::string> Fresh(const std::string& text, const TKeptResultParams& values) {
    return QueryRows(WithValues(text, values));
  }

  // The rows of a result of columns V and K read backwards from the end,
  // given in table order as TextRowsOf gives them ("-" for a NULL V).
  static std::vector<std::string> RowsBackwards(TzkAbstractCursor& cursor) {
    std::vector<std::string> rows;
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor.SetToEnd());
    while (cursor.Prior(false, record.data()) == 0) {
      TzkVariant v, k;
      fields.ReadFieldAsVariant(record.data(), 0, v);
      fields.ReadFieldAsVariant(record.data(), 1, k);
      rows.insert(rows.begin(), (v.IsNull() ? std::string("-") : v.AsAnsiString()) + "|" + k.AsAnsiString());
    }
    return rows;
  }

  static TzkServerRootTable& KeptResultTableOf(TzkAbstractCursor& cursor) {
    auto* server = dynamic_cast<TzkServerTableCursor*>(&cursor);
    EXPECT_NE(server, nullptr);
    return server->Table().Root();
  }
  // Which table the cursor reads: a result table's name comes from a
  // process-wide sequence, so it tells tables apart also once one is freed
  // (an address would not: a new table may take a freed one's).
  static std::string KeptResultTableName(TzkAbstractCursor& cursor) { return KeptResultTableOf(cursor).OwnName(); }

  // The checker's findings on the cursor's table and the records it found:
  // its committed state, or a private result table's rows as its own
  // transaction (never committed) holds them.
  static std::pair<std::string, int32_t> Checked(TzkAbstractCursor& cursor) {
    TzkServerRootTable& root = KeptResultTableOf(cursor);
    const TzkCheckedTableParts parts{root.BufferManager(), *root.MainFile(),   root.Dictionary(),
                                     root.RecordEngine(),  root.IndicesEngine(), root.BlobEngine()};
    const TzkTableCheckResult result = zkCheckTable(parts, root.PrivateTransaction());
    return {zkFindingsText(result.Findings), result.Records};
  }

  // A second session on the test's database, for writes the session under
  // test did not make (closed by the test body, before the engine goes).
  struct TOtherSession {
    TzkServerObjectPtr<TzkAbstractSession> Session;
    TzkServerObjectPtr<TzkAbstractDatabase> Database;
  };
  void OpenOther(TOtherSession& other) {
    ASSERT_EQ(0, engine_->OpenSessionEx(other.Session, "other", 20706, 0, "", ""));
    ASSERT_EQ(0, other.Session->OpenDatabase(other.Database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                             folder_.string()));
  }
  // Prepares and runs `text` as a statement of `database`.
  void RunIn(TzkAbstractDatabase& database, const std::string& text) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    ASSERT_EQ(0, database.AllocStatement(statement, 0));
    TzkMemoryStream error, reply;
    ASSERT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << text << ": " << Parked();
  }

  std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter> Prepared(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return statement;
  }

  std::string message_;
};

// Every execution of the prepared statement answers what a new statement
// with the same values answers (none, one and several rows, NULL, in the
// order a new table gives them back). Results fill the first execution's
// table again whatever their number of rows and their record engine
// (fixed-width records, or wide rows in variable records), rows the
// builder orders and cuts while reading included, and so do ungrouped
// aggregates; rows sorted through an index of the result's own get a new
// table.
TEST_F(SqlKeptResultTextTest, ReExecutionsAnswerAsNewStatements) {
  struct TCase {
    std::string Text;
    std::vector<TKeptResultParams> Runs;
    bool Kept;
  };
  const TCase cases[] = {
      {"SELECT K FROM SQ WHERE K = ? AND V IN (SELECT W FROM SR)", {{1}, {2}, {4}, {99}, {std::nullopt}, {5}}, true},
      {"SELECT K FROM SQ WHERE K = ? AND EXISTS (SELECT W FROM SR WHERE SR.K = SQ.V)", {{1}, {4}, {2}, {0}, {3}},
       true},
      {"SELECT K, (SELECT W FROM SR WHERE SR.K = ?) FROM SQ WHERE K = ?",
       {{1, 1}, {5, 2}, {4, 3}, {std::nullopt, 4}, {2, 40}, {6, 6}},
       true},
      {"SELECT K, V FROM SQ WHERE K >= ? AND K < ? ORDER BY K", {{1, 4}, {3, 20}, {5, 5}, {19, 30}, {2, 3}}, true},
      {"SELECT K, V FROM SQ WHERE K >= ? AND K < ? ORDER BY V DESC, K",
       {{1, 21}, {3, 20}, {5, 5}, {4, 9}, {1, 21}},
       false},
      {"SELECT K + V, K * ? FROM SQ WHERE V = ?", {{2, 3}, {-1, 0}, {7, 6}, {1, 9}, {2, 3}}, true},
      {"SELECT K + V, K * ? FROM SQ WHERE V = ? AND K > 10", {{2, 3}, {-1, 0}, {7, 6}, {1, 9}, {2, 3}}, true},
      {"SELECT V, K FROM SQ WHERE V >= ?", {{0}, {6}, {7}, {3}, {0}}, true},
      {"SELECT COUNT(*), SUM(V), MIN(K) FROM SQ WHERE K >= ? AND K < ?", {{1, 4}, {30, 40}, {1, 21}, {5, 6}}, true},
      {"SELECT COUNT(*) FROM SQ WHERE V = ?", {{3}, {0}, {std::nullopt}, {1}}, true},
      {"SELECT MAX(V) FROM SQ WHERE K < ? HAVING COUNT(*) > 2", {{10}, {2}, {20}, {1}, {5}}, true},
      {"SELECT K, CAST(V AS VARCHAR(300)) FROM SQ WHERE K >= ? AND K < ?", {{1, 4}, {3, 20}, {5, 5}, {2, 3}}, true},
      {"SELECT TOP 3 K, V FROM SQ WHERE K >= ? ORDER BY K", {{1}, {19}, {30}, {4}, {1}}, true},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Text);
    std::string first;
    for (const TKeptResultParams& values : c.Runs) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor) << c.Text;
      const std::vector<std::string> expected = Fresh(c.Text, values);
      EXPECT_EQ(TextRowsOf(*cursor), expected) << c.Text << " with " << values.size() << " values";
      const std::string table = KeptResultTableName(*cursor);
      if (first.empty()) first = table;
      if (c.Kept) {
        EXPECT_EQ(first, table) << c.Text;
      }
    }
  }
}

// New parameter values reach every query of the request the statement
// holds now: one statement object prepared again with other texts (its
// sub-queries, derived tables and views other queries than the last
// preparation's), each run with changing values after the first execution
// prepared its tree, answers what a new statement answers.
TEST_F(SqlKeptResultTextTest, ParametersReachTheQueriesOfEachPreparation) {
  ASSERT_EQ(0, Run("CREATE VIEW SRV AS SELECT K, W FROM SR WHERE W > 0", &message_)) << message_;
  const std::pair<std::string, std::vector<TKeptResultParams>> texts[] = {
      {"SELECT K FROM SQ WHERE K = ?", {{1}, {4}, {99}}},
      {"SELECT K, V FROM SQ WHERE V IN (SELECT W FROM SR WHERE K > ?) AND K < ?", {{0, 9}, {4, 20}, {2, 6}, {0, 9}}},
      {"SELECT D.K FROM (SELECT K, V FROM SQ WHERE V = ?) D WHERE D.K > ?", {{3, 0}, {1, 5}, {0, 2}, {3, 4}}},
      {"SELECT K, (SELECT MAX(W) FROM SRV WHERE SRV.K <= ?) FROM SQ WHERE K = ?", {{1, 2}, {6, 3}, {0, 4}, {3, 2}}},
      {"SELECT K FROM SQ WHERE EXISTS (SELECT K FROM SRV WHERE SRV.K = SQ.V AND SRV.W = ?)", {{1}, {2}, {3}, {9}, {1}}},
      {"SELECT K FROM SQ WHERE K = ?", {{2}, {5}}},
  };
  auto statement = NewStatement();
  for (const auto& [text, runs] : texts) {
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    for (const TKeptResultParams& values : runs) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor) << text;
      EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, values)) << text << " with " << *values.front();
    }
  }
}

// An empty parameter list sets no value: the next execution runs with the
// values set before and still sees every write since (the kept result,
// an IN operand's member set and a scalar sub-query's rows are not held
// over by the values being unchanged).
TEST_F(SqlKeptResultTextTest, AnEmptyParameterListKeepsTheValuesAndSeesNewRows) {
  const std::pair<std::string, TKeptResultParams> cases[] = {
      {"SELECT K, V FROM SQ WHERE K = ?", {4}},
      {"SELECT K FROM SQ WHERE V IN (SELECT W FROM SR WHERE K > ?)", {2}},
      {"SELECT K, (SELECT MAX(W) FROM SR WHERE SR.K <= ?) FROM SQ WHERE K < 4", {3}},
      {"SELECT COUNT(*) FROM SQ WHERE V = ?", {3}},
  };
  for (const auto& [text, values] : cases) {
    auto statement = Prepared(text);
    EXPECT_EQ(TextRowsOf(*Exec(*statement, values)), Fresh(text, values)) << text;
    for (const char* write : {"UPDATE SQ SET V = 3 WHERE K = 4", "INSERT INTO SR VALUES (7, 3), (8, 6)",
                              "UPDATE SR SET W = 5 WHERE K = 3", "DELETE FROM SQ WHERE K = 1"}) {
      ASSERT_EQ(0, Run(write, &message_)) << write << ": " << message_;
      EXPECT_EQ(TextRowsOf(*Exec(*statement, {})), Fresh(text, values)) << text << " after " << write;
    }
    EXPECT_EQ(TextRowsOf(*Exec(*statement, {5})), Fresh(text, {5})) << text;
    // The rows as the fixture made them, for the next case.
    for (const char* undo : {"UPDATE SQ SET V = 5 WHERE K = 4", "DELETE FROM SR WHERE K > 6",
                             "UPDATE SR SET W = 3 WHERE K = 3", "INSERT INTO SQ VALUES (1, 3)"})
      ASSERT_EQ(0, Run(undo, &message_)) << undo << ": " << message_;
  }
}

// Over a table of many rows (results of many record blocks), the kept
// table is emptied and filled again for 0, 1 and thousands of rows, in the
// order of the rows read, for plain rows and for an aggregate. A cursor of
// an earlier execution that is still held keeps its rows: that execution
// gets a new table, which is the one kept from then on.
TEST_F(SqlKeptResultTextTest, TheKeptTableHoldsAnyNumberOfRowsAcrossExecutions) {
  std::string rows;
  for (int32_t k = 1; k <= 3000; ++k) rows += zkFormat("%s(%d, %d)", k > 1 ? ", " : "", (k * 7) % 3001, k % 13);
  for (const std::string& text : {std::string("CREATE TABLE BIG (K INTEGER, V INTEGER)"),
                                  "INSERT INTO BIG VALUES " + rows, std::string("CREATE INDEX BIGV ON BIG (V)")})
    ASSERT_EQ(0, Run(text, &message_)) << message_;
  const std::vector<TKeptResultParams> runs = {{0, 3001}, {5, 5},  {0, 1},    {100, 2900}, {0, 3001},
                                               {-5, 0},   {7, 8}, {0, 3001}, {2999, 3001}};
  for (const std::string text : {"SELECT K, V FROM BIG WHERE K >= ? AND K < ?",
                                 "SELECT V, K, K * 2 FROM BIG WHERE V >= ? AND K < ?",
                                 "SELECT COUNT(*), SUM(K), MAX(V) FROM BIG WHERE K >= ? AND K < ?"}) {
    auto statement = Prepared(text);
    std::string kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, runs[i]);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, runs[i])) << text << " run " << i;
      const std::string table = KeptResultTableName(*cursor);
      if (kept.empty()) kept = table;
      EXPECT_EQ(kept, table) << text << " run " << i;
    }
    // Held across the next executions: those fill a new table, and the
    // held cursor still reads what its execution answered.
    TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, {0, 3001});
    ASSERT_TRUE(held);
    EXPECT_EQ(KeptResultTableName(*held), kept);
    const std::vector<std::string> heldRows = Fresh(text, {0, 3001});
    TzkServerObjectPtr<TzkAbstractCursor> next = Exec(*statement, {10, 20});
    ASSERT_TRUE(next);
    EXPECT_EQ(TextRowsOf(*next), Fresh(text, {10, 20})) << text;
    const std::string fresh = KeptResultTableName(*next);
    EXPECT_NE(fresh, kept) << text;
    next.reset();
    TzkServerObjectPtr<TzkAbstractCursor> again = Exec(*statement, {1, 2000});
    ASSERT_TRUE(again);
    EXPECT_EQ(TextRowsOf(*again), Fresh(text, {1, 2000})) << text;
    EXPECT_EQ(KeptResultTableName(*again), fresh) << text;
    EXPECT_EQ(TextRowsOf(*held), heldRows) << text;
    const auto [findings, records] = Checked(*again);
    EXPECT_EQ(findings, "") << text;
  }
}

// A fill of as many rows as the kept table holds overwrites its records in
// place (one, several, a whole batch of 256; 257 flush before the fill
// ends and empty the table first): every answer equals a new statement's,
// rows differing from the last fill's, none after none; so do the fills
// after a ROLLBACK took the kept table back to an older fill of the same
// count (and the source row the overwrite had read), after a failed fill
// of the same count, and with a CLOB column. The kept table stays the
// same one, sound for the checker, with the answer's record count.
TEST_F(SqlKeptResultTextTest, FillsOfTheKeptRowCountOverwriteTheKeptRecords) {
  std::string rows;
  for (int32_t k = 1; k <= 1200; ++k) rows += zkFormat("%s(%d, %d, 'c%d')", k > 1 ? ", " : "", k, k % 17, k * 7);
  for (const std::string& text : {std::string("CREATE TABLE OW (K INTEGER, V INTEGER, C CLOB)"),
                                  "INSERT INTO OW VALUES " + rows, std::string("CREATE UNIQUE INDEX OWK ON OW (K)")})
    ASSERT_EQ(0, Run(text, &message_)) << message_;
  // `inTransaction`: the checker reads the committed state only outside;
  // `kept` is the kept table's name (a result with a CLOB column gets a new
  // table each time, and so does the first fill after a failed one).
  const auto expectKept = [&](TzkAbstractStatement& statement, const std::string& text, const TKeptResultParams& values,
                              std::string& kept, const std::string& step, bool inTransaction = false) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(statement, values);
    ASSERT_TRUE(cursor) << step;
    const std::vector<std::string> expected = Fresh(text, values);
    EXPECT_EQ(TextRowsOf(*cursor), expected) << text << " " << step;
    if (kept.empty()) kept = KeptResultTableName(*cursor);
    if (text.find(" C ") == std::string::npos) EXPECT_EQ(KeptResultTableName(*cursor), kept) << text << " " << step;
    if (inTransaction) return;
    const auto [findings, records] = Checked(*cursor);
    EXPECT_EQ(findings, "") << text << " " << step;
    EXPECT_EQ(records, static_cast<int32_t>(expected.size())) << text << " " << step;
  };
  const std::vector<TKeptResultParams> runs = {{1, 2},    {5, 6},     {9, 10},    {1, 4},   {10, 13},
                                               {500, 503}, {1, 257},  {300, 556}, {1, 258}, {600, 857},
                                               {20, 21},  {0, 0},     {3000, 3001}, {7, 8}, {40, 43}};
  for (const std::string text : {"SELECT K, V FROM OW WHERE K >= ? AND K < ?",
                                 "SELECT V * 2, K - V, K FROM OW WHERE K >= ? AND K < ?",
                                 "SELECT K, C FROM OW WHERE K >= ? AND K < ?"}) {
    auto statement = Prepared(text);
    std::string kept;
    for (size_t i = 0; i < runs.size(); ++i)
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, runs[i], kept, "run " + std::to_string(i)));
    for (const char* end : {"ROLLBACK", "COMMIT"}) {
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {5, 8}, kept, end));
      ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
      ASSERT_EQ(0, Run("UPDATE OW SET V = V + 1000 WHERE K = 12", &message_)) << message_;
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {10, 13}, kept, std::string("in ") + end, true));
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {11, 14}, kept, std::string("in ") + end, true));
      ASSERT_EQ(0, Run(end, &message_)) << message_;
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {10, 13}, kept, std::string("after ") + end));
      ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {5, 8}, kept, std::string("after ") + end));
      if (std::string_view(end) == "COMMIT") ASSERT_EQ(0, Run("UPDATE OW SET V = V - 1000 WHERE K = 12", &message_));
    }
  }
  // The failing fill stops at K = 2 (a division by zero) after K = 1.
  const std::string text = "SELECT K, 100 / (K - ?) FROM OW WHERE K >= ? AND K < ?";
  auto statement = Prepared(text);
  std::string kept;
  ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {0, 1, 3}, kept, "before"));
  std::string failure;
  EXPECT_FALSE(Exec(*statement, {2, 1, 3}, &failure));
  EXPECT_FALSE(failure.empty());
  kept.clear();
  ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {0, 5, 7}, kept, "after the failure"));
  ASSERT_NO_FATAL_FAILURE(expectKept(*statement, text, {0, 1, 3}, kept, "again"));
}

// Text columns, narrow (fixed-width records) and wide (variable records,
// whose rows take only their texts' bytes), over many rows of texts of
// every length and NULLs: each execution fills the first one's table again
// in the order a new statement gives, through growing and shrinking fills
// (0, 1 and thousands of rows) of rows of mixed widths, after a rolled back
// execution, and with ORDER BY and TOP served while reading. A cursor still
// held keeps its rows, and the fills follow a table changed by a new
// column (its records now longer). (A prepared star query keeps the
// columns of its preparation: a new table of it does the same.)
// Where two row lists part (the printer shows only their first rows).
std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  if (i == got.size() && i == expected.size()) return {};
  return zkFormat("rows %d and %d, first difference at row %d: %s / %s", static_cast<int32_t>(got.size()),
                  static_cast<int32_t>(expected.size()), static_cast<int32_t>(i),
                  i < got.size() ? got[i].substr(0, 40) : std::string("(none)"),
                  i < expected.size() ? expected[i].substr(0, 40) : std::string("(none)"));
}

TEST_F(SqlKeptResultTextTest, TextColumnsOfAnyWidthAreKeptAndGiveRowsInOrder) {
  ASSERT_EQ(0, Run("CREATE TABLE TX (K INTEGER, T VARCHAR(300), U VARCHAR(20))", &message_)) << message_;
  for (int32_t from = 1; from <= 2400; from += 200) {
    std::string rows;
    for (int32_t k = from; k < from + 200; ++k) {
      const int32_t length = (k * 37) % 301;
      const std::string t = k % 50 == 0 ? std::string("NULL") : "'" + std::string(static_cast<size_t>(length), static_cast<char>('a' + k % 26)) + "'";
      rows += zkFormat("%s(%d, %s, 'u%d')", k > from ? ", " : "", (k * 7) % 2401, t, k % 97);
    }
    ASSERT_EQ(0, Run("INSERT INTO TX VALUES " + rows, &message_)) << message_;
  }
  ASSERT_EQ(0, Run("CREATE INDEX TXK ON TX (K)", &message_)) << message_;
  // New statements first: wide rows written in order are read back in
  // order (a variable-record result must not place a row into room an
  // earlier block left), with and without an index to read through.
  for (const char* text : {"SELECT K, T FROM TX WHERE K >= 0 ORDER BY K", "SELECT K, T, U FROM TX ORDER BY K DESC",
                           "SELECT K + 1, T FROM TX ORDER BY 1"}) {
    const bool descending = std::string_view(text).find("DESC") != std::string_view::npos;
    const std::vector<std::string> rows = QueryRows(text);
    ASSERT_EQ(rows.size(), 2400u) << text;
    for (size_t i = 1; i < rows.size(); ++i) {
      const int32_t before = std::atoi(rows[i - 1].c_str()), key = std::atoi(rows[i].c_str());
      ASSERT_TRUE(descending ? key <= before : key >= before) << text << " row " << i << ": " << before << ", " << key;
    }
  }
  const std::vector<TKeptResultParams> runs = {{0, 2401}, {5, 6},   {10, 5},    {100, 2000}, {0, 2401},
                                               {7, 8},    {0, 300}, {1000, 2401}, {2400, 2401}};
  const std::string texts[] = {"SELECT K, T FROM TX WHERE K >= ? AND K < ?",
                               "SELECT U, K FROM TX WHERE K >= ? AND K < ?",
                               "SELECT T, K, T AS T2, U FROM TX WHERE K >= ? AND K < ?",
                               "SELECT TOP 50 K, T, U FROM TX WHERE K >= ? AND K < ? ORDER BY K",
                               "SELECT * FROM TX WHERE K >= ? AND K < ?"};
  for (const std::string& text : texts) {
    auto statement = Prepared(text);
    std::string kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, runs[i]);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, runs[i])), "") << text << " run " << i;
      const std::string table = KeptResultTableName(*cursor);
      if (kept.empty()) kept = table;
      EXPECT_EQ(kept, table) << text << " run " << i;
      if (i + 1 == runs.size()) {
        const auto [findings, records] = Checked(*cursor);
        EXPECT_EQ(findings, "") << text;
      }
    }
    // A rolled back execution: its rows and the ones it removed go back
    // with the transaction, and the next fills still answer their own.
    ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
    Exec(*statement, {0, 2401}).reset();
    Exec(*statement, {3, 900}).reset();
    ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
    for (const TKeptResultParams& values : {TKeptResultParams{50, 60}, TKeptResultParams{0, 2401}}) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, values)), "") << text << " after ROLLBACK";
      EXPECT_EQ(KeptResultTableName(*cursor), kept) << text;
      const auto [findings, records] = Checked(*cursor);
      EXPECT_EQ(findings, "") << text;
    }
    // Held while the statement runs again: the held rows stay, the next
    // execution fills a new table.
    TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, {0, 2401});
    ASSERT_TRUE(held);
    const std::vector<std::string> heldRows = Fresh(text, {0, 2401});
    TzkServerObjectPtr<TzkAbstractCursor> next = Exec(*statement, {20, 30});
    ASSERT_TRUE(next);
    EXPECT_EQ(FirstDifference(TextRowsOf(*next), Fresh(text, {20, 30})), "") << text;
    EXPECT_NE(KeptResultTableName(*next), kept) << text;
    EXPECT_EQ(FirstDifference(TextRowsOf(*held), heldRows), "") << text;
  }
  // A new column: the statements keep answering as new statements.
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (size_t i = 0; i + 1 < std::size(texts); ++i) {
    statements.push_back(Prepared(texts[i]));
    Exec(*statements.back(), {0, 2401}).reset();
  }
  ASSERT_EQ(0, Run("ALTER TABLE TX ADD COLUMN W VARCHAR(30)", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE TX SET W = U WHERE K < 100", &message_)) << message_;
  for (size_t i = 0; i < statements.size(); ++i) {
    for (const TKeptResultParams& values : {TKeptResultParams{0, 2401}, TKeptResultParams{90, 110}}) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], values);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[i], values)), "") << texts[i] << " after ALTER";
    }
  }
}

// Executions inside an explicit transaction that ends in ROLLBACK or
// COMMIT: the rows a rolled-back refill removed come back into the kept
// table with the rollback, and the next execution still answers exactly
// its own rows.
TEST_F(SqlKeptResultTextTest, ARolledBackExecutionLeavesNoRowsForTheNext) {
  for (const std::string text : {"SELECT K, V FROM SQ WHERE K >= ? AND K < ?",
                                 "SELECT COUNT(*), SUM(V) FROM SQ WHERE K >= ? AND K < ? HAVING COUNT(*) > 0"}) {
    for (const char* end : {"ROLLBACK", "COMMIT"}) {
      auto statement = Prepared(text);
      const std::vector<TKeptResultParams> before = {{1, 4}, {5, 9}};
      for (const TKeptResultParams& values : before) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, values)) << text;
      }
      ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
      for (const TKeptResultParams& values : {TKeptResultParams{30, 40}, TKeptResultParams{2, 3}}) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, values)) << text << " " << end;
      }
      TzkServerObjectPtr<TzkAbstractCursor> empty = Exec(*statement, {30, 40});
      ASSERT_TRUE(empty);
      EXPECT_EQ(TextRowsOf(*empty), Fresh(text, {30, 40})) << text << " " << end;
      empty.reset();
      ASSERT_EQ(0, Run(end, &message_)) << message_;
      for (const TKeptResultParams& values : {TKeptResultParams{10, 12}, TKeptResultParams{30, 40},
                                              TKeptResultParams{1, 21}}) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, values)) << text << " after " << end;
        const auto [findings, records] = Checked(*cursor);
        EXPECT_EQ(findings, "") << text;
      }
    }
  }
}

// A cursor handed out without a reply stays writable: a table such a cursor
// has left is never filled again (its free record slots are not the ones
// the statement left), and the rows come back in the order of a new table.
TEST_F(SqlKeptResultTextTest, AWritableCursorsTableIsNotFilledAgain) {
  const std::string text = "SELECT K, V FROM SQ WHERE K >= ? AND K < ?";
  auto statement = Prepared(text);
  TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, {2, 3}, nullptr, false);
  ASSERT_TRUE(cursor);
  const std::string written = KeptResultTableName(*cursor);
  {
    // Rows added and some deleted again: one row stays, as the statement
    // left it, but the freed record slots are the client's.
    TzksdCursorWrapper wrapper(std::move(cursor));
    for (int32_t k : {50, 51, 52}) {
      wrapper.Append();
      wrapper.SetFieldValue("K", TzkVariant::FromInteger(k));
      wrapper.Post();
    }
    TzkAbstractCursor& client = wrapper.Cursor();
    const int32_t length = client.GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength();
    std::vector<uint8_t> record(static_cast<size_t>(length));
    ASSERT_EQ(0, client.SetToBegin());
    for (int32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(0, client.Next(false, record.data())) << Parked();
      ASSERT_EQ(0, client.Delete()) << Parked();
    }
  }
  const std::vector<std::string> expected = Fresh(text, {1, 6});
  TzkServerObjectPtr<TzkAbstractCursor> next = Exec(*statement, {1, 6});
  ASSERT_TRUE(next);
  EXPECT_EQ(TextRowsOf(*next), expected);
  EXPECT_NE(KeptResultTableName(*next), written);
}

// A result still read by a cursor the client holds, or by a clone of it,
// keeps its rows while the statement runs again: that execution makes a
// new table, and the kept one is filled again only once nothing reads it.
TEST_F(SqlKeptResultTextTest, AnOpenCursorKeepsItsRowsWhileTheStatementRunsAgain) {
  const std::string text = "SELECT K, V FROM SQ WHERE K >= ? AND K < ?";
  auto statement = Prepared(text);
  const std::vector<std::string> early = Fresh(text, {10, 11});
  const std::vector<std::string> late = Fresh(text, {12, 13});
  ASSERT_EQ(early, (std::vector<std::string>{"10|2"}));
  ASSERT_EQ(late, (std::vector<std::string>{"12|1"}));

  // The held cursor stands on its row while the statement runs again.
  TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, {10, 11});
  ASSERT_TRUE(held);
  std::vector<uint8_t> record(static_cast<size_t>(held->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  ASSERT_EQ(0, held->SetToBegin());
  ASSERT_EQ(0, held->Next(false, record.data()));
  TzkServerObjectPtr<TzkAbstractCursor> second = Exec(*statement, {12, 13});
  ASSERT_TRUE(second);
  EXPECT_NE(0, held->Next(false, record.data()));
  EXPECT_EQ(TextRowsOf(*held), early);
  EXPECT_EQ(TextRowsOf(*second), late);
  EXPECT_NE(KeptResultTableName(*held), KeptResultTableName(*second));

  // A clone outlives the cursor handed out: the next execution leaves it.
  TzkServerObjectPtr<TzkAbstractCursor> clone;
  ASSERT_EQ(0, second->CloneCursor(0, clone)) << Parked();
  const std::string secondTable = KeptResultTableName(*second);
  second.reset();
  TzkServerObjectPtr<TzkAbstractCursor> third = Exec(*statement, {10, 11});
  ASSERT_TRUE(third);
  EXPECT_EQ(TextRowsOf(*clone), late);
  EXPECT_EQ(TextRowsOf(*third), early);
  EXPECT_NE(KeptResultTableName(*third), secondTable);
  EXPECT_EQ(TextRowsOf(*held), early);

  // Once every cursor of it is freed, the last table is filled again.
  const std::string thirdTable = KeptResultTableName(*third);
  held.reset();
  clone.reset();
  third.reset();
  TzkServerObjectPtr<TzkAbstractCursor> fourth = Exec(*statement, {12, 13});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(TextRowsOf(*fourth), late);
  EXPECT_EQ(KeptResultTableName(*fourth), thirdTable);
}

// A failure in the middle of a fill (rows already written) leaves no row
// behind for the next execution, whether the failing execution got a kept
// table or a new one; the kept table stays sound for the checker after
// fills that grew and shrank it.
TEST_F(SqlKeptResultTextTest, AFailedFillLeavesNothingAndTheTableStaysSound) {
  const std::string text = "SELECT K, 100 / (K - ?) FROM SQ WHERE K < ?";
  auto statement = Prepared(text);
  std::string failure;
  const TKeptResultParams runs[] = {{30, 15}, {25, 20}, {30, 2}, {40, 9}, {30, 2}};
  for (const bool holdPrevious : {false, true}) {
    TzkServerObjectPtr<TzkAbstractCursor> previous = Exec(*statement, {30, 15});
    ASSERT_TRUE(previous);
    if (!holdPrevious) previous.reset();
    // K = 3 divides by zero after K = 1 and 2 were written.
    TzkServerObjectPtr<TzkAbstractCursor> failed = Exec(*statement, {3, 10}, &failure);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(failure.empty());
    if (previous) {
      EXPECT_EQ(TextRowsOf(*previous), Fresh(text, {30, 15}));
    }
    previous.reset();
    for (const TKeptResultParams& values : runs) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor);
      const std::vector<std::string> expected = Fresh(text, values);
      EXPECT_EQ(TextRowsOf(*cursor), expected);
      const auto [findings, records] = Checked(*cursor);
      EXPECT_EQ(findings, "") << holdPrevious;
      EXPECT_EQ(records, static_cast<int32_t>(expected.size()));
    }
  }
}

// Executions after the first fill the kept table through the columns set
// up by the first (no column defined again): their rows follow the
// parameters (none, one, many rows) and writes made between executions in
// the statement's own session, inside a transaction and after its
// ROLLBACK, and committed by another session, also once a new column
// changed the table's records. Their replies are the first execution's
// bytes (but the cursor handle).
TEST_F(SqlKeptResultTextTest, RefillsThroughKeptColumnsFollowWritesRollbacksAndOtherSessions) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  const auto runOther = [&](const std::string& text) { RunIn(*other.Database, text); };
  const std::string point = "SELECT K, V FROM SQ WHERE K = ?";
  const std::string range = "SELECT V, K FROM SQ WHERE K >= ? AND K < ?";
  auto pointStatement = Prepared(point);
  auto rangeStatement = Prepared(range);
  // The reply without its first four bytes (the cursor's handle).
  const auto execute = [&](TzkAbstractStatement& statement, const TKeptResultParams& values,
                           std::vector<uint8_t>* reply) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(statement, values, nullptr, true, reply);
    if (reply) reply->erase(reply->begin(), reply->begin() + std::min<size_t>(4, reply->size()));
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{"no cursor"};
  };
  std::vector<uint8_t> firstReply;
  std::vector<uint8_t> reply;
  const auto check = [&](const std::string& step) {
    for (const TKeptResultParams& values : {TKeptResultParams{2}, TKeptResultParams{99}, TKeptResultParams{7},
                                            TKeptResultParams{50}, TKeptResultParams{60}, TKeptResultParams{1}})
      EXPECT_EQ(execute(*pointStatement, values, nullptr), Fresh(point, values)) << step << " K = " << *values[0];
    for (const TKeptResultParams& values : {TKeptResultParams{0, 100}, TKeptResultParams{3, 3},
                                            TKeptResultParams{5, 6}, TKeptResultParams{45, 70}})
      EXPECT_EQ(execute(*rangeStatement, values, nullptr), Fresh(range, values)) << step << " from " << *values[0];
  };
  ASSERT_EQ(execute(*pointStatement, {2}, &firstReply), (std::vector<std::string>{"2|6"}));
  check("first executions");
  EXPECT_EQ(execute(*pointStatement, {2}, &reply), (std::vector<std::string>{"2|6"}));
  EXPECT_EQ(reply, firstReply);

  ASSERT_EQ(0, Run("UPDATE SQ SET V = V + 100 WHERE K = 2", &message_)) << message_;
  ASSERT_EQ(0, Run("DELETE FROM SQ WHERE K = 7", &message_)) << message_;
  check("after writes of the same session");
  ASSERT_EQ(execute(*pointStatement, {2}, nullptr), (std::vector<std::string>{"2|106"}));

  ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
  ASSERT_EQ(0, Run("INSERT INTO SQ VALUES (50, 5), (51, 6)", &message_)) << message_;
  ASSERT_EQ(0, Run("DELETE FROM SQ WHERE K = 1", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE SQ SET V = 0 WHERE K >= 3 AND K < 6", &message_)) << message_;
  check("inside a transaction");
  ASSERT_EQ(execute(*pointStatement, {50}, nullptr), (std::vector<std::string>{"50|5"}));
  ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
  check("after ROLLBACK");
  ASSERT_EQ(execute(*pointStatement, {50}, nullptr), std::vector<std::string>{});
  ASSERT_EQ(execute(*pointStatement, {1}, nullptr), (std::vector<std::string>{"1|3"}));

  runOther("INSERT INTO SQ VALUES (60, 4)");
  runOther("UPDATE SQ SET V = 77 WHERE K = 1");
  check("after writes of another session");
  ASSERT_EQ(execute(*pointStatement, {60}, nullptr), (std::vector<std::string>{"60|4"}));
  ASSERT_EQ(execute(*pointStatement, {1}, nullptr), (std::vector<std::string>{"1|77"}));

  ASSERT_EQ(0, Run("ALTER TABLE SQ ADD COLUMN M INTEGER", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE SQ SET M = K * 10 WHERE K < 4", &message_)) << message_;
  check("after a new column");
  ASSERT_EQ(execute(*rangeStatement, {1, 3}, nullptr), (std::vector<std::string>{"77|1", "106|2"}));
  EXPECT_EQ(execute(*pointStatement, {2}, &reply), (std::vector<std::string>{"2|106"}));
  EXPECT_EQ(reply, firstReply);
}

// An ungrouped aggregate whose answer repeats leaves the row the last
// execution wrote in the kept table; every answer still equals a new
// statement's: after writes of the session and of another one, across a
// ROLLBACK that took the kept table back to an older fill while the next
// answer is the rolled back fill's row, a HAVING that refuses and admits
// again the same row, a cursor still holding the old table, a failed
// fill; the kept table holds one record and stays sound for the checker.
TEST_F(SqlKeptResultTextTest, RepeatedAggregateAnswersKeepTheirRowAndFollowEveryChange) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  const auto runOther = [&](const std::string& text) { RunIn(*other.Database, text); };
  const auto run = [&](const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_; };
  struct TCase {
    std::string Text;
    TKeptResultParams Values;  // the repeated run's; an older fill's below
    TKeptResultParams Other;
  };
  const TCase cases[] = {
      {"SELECT COUNT(*) FROM SQ", {}, {}},
      {"SELECT MAX(K) FROM SQ", {}, {}},
      {"SELECT MIN(V), MAX(V) FROM SQ WHERE K >= ?", {3}, {15}},
      {"SELECT COUNT(*), SUM(V) FROM SQ WHERE K >= ? AND K < ?", {1, 6}, {8, 9}},
      {"SELECT MAX(V) FROM SQ WHERE K < ? HAVING COUNT(*) > 2", {10}, {2}},
      {"SELECT COUNT(*) FROM SQ WHERE V = ?", {3}, {std::nullopt}},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Text);
    std::string table;
    // The checker reads the committed state: inside a transaction the
    // fill is not committed yet.
    bool committed = true;
    const auto check = [&](const TKeptResultParams& values, const std::string& step) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor) << c.Text << " " << step;
      const std::vector<std::string> expected = Fresh(c.Text, values);
      EXPECT_EQ(TextRowsOf(*cursor), expected) << c.Text << " " << step;
      if (committed) {
        const auto [findings, records] = Checked(*cursor);
        EXPECT_EQ(findings, "") << c.Text << " " << step;
        EXPECT_EQ(records, static_cast<int32_t>(expected.size())) << c.Text << " " << step;
      }
      table = KeptResultTableName(*cursor);
    };
    for (int i = 0; i < 3; ++i) check(c.Values, "repeated");
    const std::string kept = table;
    check(c.Values, "once more");
    EXPECT_EQ(table, kept) << c.Text;
    run("INSERT INTO SQ VALUES (7000, 1), (-7000, 9)");
    check(c.Values, "after an insert");
    runOther("DELETE FROM SQ WHERE K = 7000 OR K = -7000");
    check(c.Values, "after another session's delete");
    check(c.Values, "after another session's delete, again");
    // The kept table goes back to the older fill at ROLLBACK; the next
    // answer is the row the rolled back fill wrote.
    check(c.Other, "an older fill");
    run("START TRANSACTION");
    committed = false;
    check(c.Values, "inside a transaction");
    run("ROLLBACK");
    committed = true;
    check(c.Values, "after ROLLBACK");
    run("START TRANSACTION");
    committed = false;
    run("UPDATE SQ SET V = V + 1");
    check(c.Values, "after an update inside a transaction");
    run("ROLLBACK");
    committed = true;
    check(c.Values, "after the update rolled back");
    // HAVING refuses every row, then admits the same row again.
    check(c.Other, "another value");
    check(c.Values, "the value again");
    // A cursor that still reads the kept table: the next run takes a new
    // one, and the held cursor keeps its row.
    {
      TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, c.Values);
      ASSERT_TRUE(held);
      run("INSERT INTO SQ VALUES (7001, 2)");
      check(c.Values, "while a cursor is held");
      EXPECT_NE(KeptResultTableName(*held), table) << c.Text;
      run("DELETE FROM SQ WHERE K = 7001");
      EXPECT_EQ(TextRowsOf(*held), Fresh(c.Text, c.Values)) << c.Text;
    }
    check(c.Values, "after the held cursor was freed");
    check(c.Values, "after the held cursor was freed, again");
  }
}

}  // namespace

namespace {

// A prepared star over a table that gains a column answers as a new
// statement: the star is expanded again at the next preparation, not kept
// from the first one.
TEST_F(SqlKeptResultTextTest, AStarAnswersTheColumnsTheTableHasNow) {
  const std::vector<std::string> texts = {"SELECT * FROM SQ WHERE K >= ? AND K < ?",
                                          "SELECT SQ.* FROM SQ WHERE K >= ? AND K < ?",
                                          "SELECT K AS A, * FROM SQ WHERE K >= ? AND K < ?",
                                          "SELECT * FROM SQ, SR WHERE SQ.K = SR.K AND SQ.K >= ? AND SQ.K < ?",
      "SELECT * FROM SQ JOIN SR ON SQ.K = SR.K WHERE SQ.K >= ? AND SQ.K < ?",
      "SELECT DISTINCT * FROM SQ LEFT OUTER JOIN SR ON SQ.K = SR.K WHERE SQ.K >= ? AND SQ.K < ?",
      "SELECT * FROM SR RIGHT JOIN SQ ON SQ.K = SR.K WHERE SQ.K >= ? AND SQ.K < ?",
                                          "SELECT X.*, SQ.V FROM SQ JOIN SR X ON SQ.K = X.K WHERE SQ.K >= ? AND SQ.K < ?"};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) {
    statements.push_back(Prepared(text));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements.back(), {1, 4});
    ASSERT_TRUE(cursor);
    EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, {1, 4})), "") << text;
  }
  ASSERT_EQ(0, Run("ALTER TABLE SQ ADD COLUMN M INTEGER", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE SQ SET M = K * 10 WHERE K < 3", &message_)) << message_;
  for (size_t i = 0; i < texts.size(); ++i) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], {1, 4});
    ASSERT_TRUE(cursor) << texts[i];
    EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[i], {1, 4})), "") << texts[i] << " after ADD COLUMN";
  }
}

// An aggregate result without GROUP BY refills its kept table through the
// columns it defined at an earlier execution only while they cannot have
// changed: a column's type changed by ALTER prepares the statement again
// and the result takes the new type. A parameter's value of another type
// than at the statement's preparation prepares it again: a DOUBLE after an
// INTEGER was cut to the integer's column (1.5 read as 1). Each execution
// answers, column types included, what a new statement answers.
TEST_F(SqlKeptResultTextTest, KeptAggregateColumnsFollowColumnAndParameterTypes) {
  const auto types = [](TzkAbstractCursor& cursor) {
    std::vector<int32_t> out;
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      if (!fields.GetField(i)->GetHidden()) out.push_back(static_cast<int32_t>(fields.GetField(i)->GetFieldType()));
    return out;
  };
  const auto freshTypes = [&](const std::string& text) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, Run(text, &message_, 0, &cursor)) << text << ": " << message_;
    return cursor ? types(*cursor) : std::vector<int32_t>{};
  };
  const std::string text = "SELECT COUNT(*), MAX(V), MIN(K) FROM SQ WHERE K < ?";
  auto statement = Prepared(text);
  for (const int32_t limit : {5, 1, 30}) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, {limit});
    ASSERT_TRUE(cursor);
    EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, {limit}));
  }
  ASSERT_EQ(0, Run("ALTER TABLE SQ ALTER COLUMN V CAST AS DOUBLE PRECISION RESTRICT", &message_)) << message_;
  ASSERT_EQ(0, Run("UPDATE SQ SET V = V + 0.5 WHERE K = 2", &message_)) << message_;
  for (const int32_t limit : {5, 30}) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, {limit});
    ASSERT_TRUE(cursor);
    EXPECT_EQ(TextRowsOf(*cursor), Fresh(text, {limit}));
    EXPECT_EQ(types(*cursor), freshTypes("SELECT COUNT(*), MAX(V), MIN(K) FROM SQ WHERE K < 5"));
  }

  // A scaled column, plain and inside an aggregate, with an integer, then
  // a DOUBLE, then an integer again, against a new statement given the
  // same values.
  TzkSqlParamDesc factor;
  factor.direction = 1;
  factor.dataType = zktDouble;
  factor.value.resize(sizeof(double));
  const double half = 0.5;
  std::memcpy(factor.value.data(), &half, sizeof half);
  const std::vector<TzkSqlParamDesc> runs[] = {
      {IntParam(1, 3), IntParam(1, 5)}, {factor, IntParam(1, 4)}, {IntParam(1, 2), IntParam(1, 9)}};
  const auto run = [&](TzkAbstractStatement& statement, const std::vector<TzkSqlParamDesc>& values) {
    TzkSqlParamList params(values.begin(), values.end());
    TzkMemoryStream ignored, reply;
    EXPECT_EQ(0, statement.SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, statement.Exec(cursor, 0, &reply)) << Parked();
    return cursor;
  };
  for (const std::string scaled : {"SELECT MAX(K * ?), COUNT(*) FROM SQ WHERE K < ?",
                                   "SELECT K * ?, K FROM SQ WHERE K < ? ORDER BY K"}) {
    auto overParameter = Prepared(scaled);
    std::vector<int32_t> typesSeen;
    for (const std::vector<TzkSqlParamDesc>& values : runs) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = run(*overParameter, values);
      auto fresh = Prepared(scaled);
      TzkServerObjectPtr<TzkAbstractCursor> expected = run(*fresh, values);
      ASSERT_TRUE(cursor && expected) << scaled;
      EXPECT_EQ(TextRowsOf(*cursor), TextRowsOf(*expected)) << scaled;
      EXPECT_EQ(types(*cursor), types(*expected)) << scaled;
      typesSeen.push_back(types(*cursor).front());
    }
    // The DOUBLE value gave the column another type than the integers.
    EXPECT_NE(typesSeen[1], typesSeen[0]) << scaled;
    EXPECT_EQ(typesSeen[2], typesSeen[0]) << scaled;
  }
}

// The same change under statements that hold a query inside another: a
// derived table, a view, a set operation and sub-queries. Closing SQ for
// the ALTER unprepares the inner query; the enclosing one must not go on
// with what the inner one gave it at its first preparation.
TEST_F(SqlKeptResultTextTest, EnclosingStatementsFollowTheInnerQueryAfterAlter) {
  ASSERT_EQ(0, Run("CREATE VIEW SQV AS SELECT K, V FROM SQ WHERE V >= 0", &message_)) << message_;
  const std::vector<std::string> texts = {
      "SELECT J.K, J.V FROM (SELECT K, V FROM SQ WHERE K >= ? AND K < ?) J",
      "SELECT * FROM (SELECT * FROM SQ WHERE K >= ? AND K < ?) J",
      "SELECT J.K, SR.W FROM (SELECT K FROM SQ WHERE K >= ? AND K < ?) J JOIN SR ON SR.K = J.K",
      "SELECT * FROM (SELECT * FROM (SELECT * FROM SQ WHERE K >= ? AND K < ?) I) J",
      "SELECT K FROM SR WHERE K IN (SELECT J.K FROM (SELECT K FROM SQ WHERE K >= ? AND K < ?) J)",
      "SELECT K FROM SR WHERE EXISTS (SELECT * FROM (SELECT K FROM SQ WHERE SQ.K = SR.K AND K >= ? AND K < ?) J)",
      "SELECT * FROM SQV WHERE K >= ? AND K < ?",
      "SELECT K FROM SQ WHERE K >= ? UNION SELECT K FROM SR WHERE K < ?",
      "SELECT * FROM SQ WHERE K >= ? UNION ALL SELECT * FROM SQ WHERE K < ?",
      "SELECT K, W FROM SR WHERE K IN (SELECT K FROM SQ WHERE K >= ? AND K < ?)",
      "SELECT K FROM SR WHERE EXISTS (SELECT * FROM SQ WHERE SQ.K = SR.K AND SQ.K >= ? AND SQ.K < ?)",
      "SELECT K, (SELECT MAX(V) FROM SQ WHERE SQ.K >= ? AND SQ.K < SR.K + ?) FROM SR"};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) {
    statements.push_back(Prepared(text));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements.back(), {1, 4});
    ASSERT_TRUE(cursor) << text;
    EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, {1, 4})), "") << text;
  }
  for (const std::string& change : {std::string("ALTER TABLE SQ ADD COLUMN M INTEGER"),
                                    std::string("UPDATE SQ SET M = K * 10 WHERE K < 3"),
                                    std::string("ALTER TABLE SQ DROP COLUMN M")}) {
    ASSERT_EQ(0, Run(change, &message_)) << message_;
    for (size_t i = 0; i < texts.size(); ++i) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], {1, 4});
      ASSERT_TRUE(cursor) << texts[i];
      EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[i], {1, 4})), "") << texts[i] << " after " << change;
    }
  }
}

}  // namespace

namespace {

// A prepared query over a view reads the view's rows again at each
// execution: rows written after its first run (into a view that had none,
// or some) are found, alone or joined, on either side, with or without
// the statement being prepared again in between; a table and a derived
// table answer alike. A star over a view and a source with the same
// column names gives each source's columns (not an ambiguous name).
TEST_F(SqlKeptResultTextTest, AViewsRowsWrittenAfterTheFirstRunAreFound) {
  for (const std::string& text :
       {std::string("CREATE TABLE SE (K INTEGER, W INTEGER)"), std::string("CREATE VIEW SEV AS SELECT K, W FROM SE"),
        std::string("CREATE TABLE SF (K INTEGER, W INTEGER)"),
        std::string("CREATE VIEW SRV AS SELECT K, W FROM SR WHERE W > 0")})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::vector<std::string> texts = {
      "SELECT K, W FROM SEV",
      "SELECT K, W FROM SRV WHERE K < ?",
      "SELECT SQ.K, SEV.W FROM SQ, SEV WHERE SQ.K < ?",
      "SELECT SQ.K, SEV.W FROM SEV, SQ WHERE SQ.K < ?",
      "SELECT SQ.K, SRV.W FROM SQ JOIN SRV ON SQ.K = SRV.K",
      "SELECT SEV.K, SRV.W FROM SEV LEFT JOIN SRV ON SEV.K = SRV.K",
      "SELECT K FROM SQ WHERE K IN (SELECT K FROM SEV)",
      "SELECT * FROM SRV, SR WHERE SRV.K = SR.K",
      "SELECT SRV.*, SEV.* FROM SEV, SRV WHERE SRV.K = SEV.K",
      "SELECT SQ.K, SE.W FROM SQ, SE WHERE SQ.K < ?",
      "SELECT SQ.K, D.W FROM SQ, (SELECT K, W FROM SE) D WHERE SQ.K < ?",
      "SELECT SF.K, D.W FROM SF FULL JOIN (SELECT K, W FROM SE) D ON SF.K = D.K",
      "SELECT SF.K, D.W FROM SF FULL JOIN (SELECT E.K, E.W FROM (SELECT * FROM SE) E) D ON SF.K = D.K",
      "SELECT SF.K, SE.W FROM SF FULL JOIN SE ON SF.K = SE.K",
      "SELECT SF.K, D.W FROM SF RIGHT JOIN (SELECT K, W FROM SE) D ON SF.K = D.K",
      "SELECT SQ.K, D.W FROM SQ JOIN (SELECT K, W FROM SE) D ON SQ.K = D.K",
  };
  const auto params = [](const std::string& text) {
    return text.find('?') == std::string::npos ? TKeptResultParams{} : TKeptResultParams{4};
  };
  const auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) {
    statements.push_back(Prepared(text));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements.back(), params(text));
    ASSERT_TRUE(cursor) << text;
    EXPECT_EQ(sorted(TextRowsOf(*cursor)), sorted(Fresh(text, params(text)))) << text;
  }
  for (const std::string& change : {std::string("INSERT INTO SE VALUES (1, 10), (3, 30)"),
                                    std::string("INSERT INTO SR VALUES (10, 10), (4, 4)"),
                                    std::string("UPDATE SE SET W = W + 1 WHERE K = 3"),
                                    std::string("DELETE FROM SR WHERE K = 1"), std::string("DELETE FROM SE")}) {
    ASSERT_EQ(0, Run(change, &message_)) << message_;
    for (size_t i = 0; i < texts.size(); ++i) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], params(texts[i]));
      ASSERT_TRUE(cursor) << texts[i];
      EXPECT_EQ(sorted(TextRowsOf(*cursor)), sorted(Fresh(texts[i], params(texts[i])))) << texts[i] << " after "
                                                                                          << change;
    }
  }
}

// A prepared lookup by key while its index is dropped and made again
// under the same name (over another column, then over the key again),
// while rows split the index's root, and after rows go: every execution
// answers as a new statement does.
TEST_F(SqlKeptResultTextTest, ALookupFollowsAnIndexMadeAgainUnderItsName) {
  for (const char* text : {"CREATE TABLE DI (K INTEGER, V INTEGER)",
                           "INSERT INTO DI VALUES (1, 10), (2, 20), (3, 30), (4, 40)", "CREATE INDEX IX ON DI (K)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::string text = "SELECT K, V FROM DI WHERE K = ?";
  const std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter> statement = Prepared(text);
  const std::vector<TKeptResultParams> runs = {{1}, {3}, {5}, {1000}, {4000}, {std::nullopt}};
  const auto check = [&](const std::string& after) {
    for (const TKeptResultParams& run : runs) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, run);
      ASSERT_TRUE(cursor) << after;
      EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, run)), "") << "after " << after;
    }
  };
  check("the start");
  std::vector<std::string> changes = {"DROP INDEX DI.IX", "CREATE INDEX IX ON DI (V)"};
  // Doubling the rows to 4096: the index's leaves split up to a new root.
  for (int32_t rows = 4; rows < 4096; rows *= 2)
    changes.push_back("INSERT INTO DI SELECT K + " + std::to_string(rows) + ", V + " + std::to_string(10 * rows) +
                      " FROM DI");
  for (const char* change : {"DROP INDEX DI.IX", "CREATE INDEX IX ON DI (K)", "INSERT INTO DI VALUES (5000, 1)",
                             "DELETE FROM DI WHERE K > 2 AND K < 4090", "DROP INDEX DI.IX",
                             "CREATE UNIQUE INDEX IX ON DI (K)"})
    changes.push_back(change);
  for (const std::string& change : changes) {
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
    check(change);
    if (HasFailure()) return;
  }
}

// Another session's index change asks the statement to close its table
// while the client still holds the cursor the statement handed out: the
// statement lets go of the table (the change goes through) but keeps the
// result that cursor reads, which keeps its rows; freed, the cursor parks
// as usual, and the next executions answer as new statements, before and
// after the client frees it.
TEST_F(SqlKeptResultTextTest, AnotherSessionsIndexChangeLeavesAHeldResultReadable) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  const std::string text = "SELECT K, V FROM SQ WHERE K < ?";
  const std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter> statement = Prepared(text);
  for (const char* change : {"CREATE INDEX SQV ON SQ (V)", "DROP INDEX SQ.SQV"}) {
    TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, {5});
    ASSERT_TRUE(held);
    const std::vector<std::string> before = Fresh(text, {5});
    ASSERT_NO_FATAL_FAILURE(RunIn(*other.Database, change));
    EXPECT_EQ(FirstDifference(TextRowsOf(*held), before), "") << change;
    TzkServerObjectPtr<TzkAbstractCursor> again = Exec(*statement, {8});
    ASSERT_TRUE(again) << change;
    EXPECT_EQ(FirstDifference(TextRowsOf(*again), Fresh(text, {8})), "") << change;
    held.reset();
    again.reset();
    TzkServerObjectPtr<TzkAbstractCursor> last = Exec(*statement, {3});
    ASSERT_TRUE(last) << change;
    EXPECT_EQ(FirstDifference(TextRowsOf(*last), Fresh(text, {3})), "") << change;
  }
  other.Database.reset();
  other.Session.reset();
}

// Prepared joins whose inner tables are looked up by key (nested loops
// over an index, an IN list over it), while the inner index is dropped and
// made again under the same name over another column, then over the key
// with duplicates and unique: every execution answers as a new statement
// does, whichever index the name stood for at the earlier executions.
TEST_F(SqlKeptResultTextTest, JoinLookupsFollowAnIndexMadeAgainUnderItsName) {
  for (const char* text : {"CREATE TABLE JO (K INTEGER, V INTEGER)", "CREATE TABLE JI (K INTEGER, W INTEGER)",
                           "CREATE TABLE JL (K INTEGER, X INTEGER)",
                           "INSERT INTO JO VALUES (1, 2), (2, 3), (3, 3), (4, 9), (5, NULL)",
                           "INSERT INTO JI VALUES (2, 20), (3, 30), (4, 2), (9, 3), (3, 31)",
                           "INSERT INTO JL VALUES (20, 1), (30, 2), (2, 3), (3, 4)", "CREATE INDEX JX ON JI (K)",
                           "CREATE UNIQUE INDEX LX ON JL (K)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::vector<std::string> texts = {
      "SELECT JO.K, JI.W FROM JO, JI WHERE JI.K = JO.V AND JO.K <= ? ORDER BY 1, 2",
      "SELECT JO.K, JI.W, JL.X FROM JO, JI, JL WHERE JI.K = JO.V AND JL.K = JI.W AND JO.K <= ? ORDER BY 1, 2, 3",
      "SELECT JO.K, JI.W FROM JO LEFT JOIN JI ON JI.K = JO.V WHERE JO.K <= ? ORDER BY 1, 2",
      "SELECT K, W FROM JI WHERE K IN (2, 3, 9, ?) ORDER BY 1, 2"};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) statements.push_back(Prepared(text));
  const std::vector<TKeptResultParams> runs = {{5}, {1}, {0}, {4}, {std::nullopt}};
  const auto check = [&](const std::string& after) {
    for (size_t s = 0; s < texts.size(); ++s) {
      for (const TKeptResultParams& run : runs) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[s], run);
        ASSERT_TRUE(cursor) << texts[s] << " after " << after;
        EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[s], run)), "") << texts[s] << " after " << after;
      }
    }
  };
  check("the start");
  for (const char* change : {"DROP INDEX JI.JX", "CREATE INDEX JX ON JI (W)", "DROP INDEX JI.JX",
                             "CREATE INDEX JX ON JI (K)", "DELETE FROM JI WHERE W = 31", "DROP INDEX JI.JX",
                             "CREATE UNIQUE INDEX JX ON JI (K)", "DROP INDEX JL.LX", "CREATE INDEX LX ON JL (X)"}) {
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
    check(change);
    if (HasFailure()) return;
  }
}

// A prepared outer join of derived tables, one of them over a view, after
// its tables' indexes change: the join's ON condition is bound again, not
// read through the fields of the first run's derived results.
TEST_F(SqlKeptResultTextTest, AnOuterJoinOfDerivedTablesFollowsIndexChanges) {
  for (const std::string& text :
       {std::string("CREATE TABLE T1 (A1 INTEGER, B1 INTEGER, C1 INTEGER)"),
        std::string("CREATE TABLE T0 (A0 INTEGER, C0 INTEGER)"),
        std::string("INSERT INTO T1 VALUES (8, 9, 6), (9, 9, 7), (3, 1, 2), (8, 2, 9)"),
        std::string("INSERT INTO T0 VALUES (1, 2), (3, 4)"), std::string("CREATE VIEW V0 AS SELECT T1.A1, T1.C1 FROM T1"),
        std::string("CREATE INDEX I5 ON T1 (A1)")})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  const std::vector<std::string> texts = {
      "SELECT DISTINCT D0.A1, D0.B1, D1.C1 FROM (SELECT T1.* FROM T1 WHERE T1.B1 >= ?) D0 FULL JOIN "
      "(SELECT V0.A1, V0.C1 FROM V0 WHERE V0.C1 > ?) D1 ON D0.A1 = D1.A1 AND D1.A1 BETWEEN ? AND ? WHERE D1.C1 IS NULL",
      "SELECT D0.A1, D1.C1 FROM (SELECT T1.* FROM T1 WHERE T1.B1 >= ?) D0 LEFT JOIN "
      "(SELECT V0.A1, V0.C1 FROM V0 WHERE V0.C1 > ?) D1 ON D0.A1 = D1.A1 AND D1.A1 BETWEEN ? AND ?",
      "SELECT D0.A1, D1.C1 FROM (SELECT T1.* FROM T1 WHERE T1.B1 >= ?) D0 JOIN "
      "(SELECT V0.A1, V0.C1 FROM V0 WHERE V0.C1 > ?) D1 ON D0.A1 = D1.A1 AND D1.A1 BETWEEN ? AND ?"};
  const TKeptResultParams values = {8, 5, 8, 9};
  const TKeptResultParams others = {1, 1, 0, 9};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) {
    statements.push_back(Prepared(text));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements.back(), values);
    ASSERT_TRUE(cursor) << text;
    EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(text, values)), "") << text;
  }
  for (const std::string& change :
       {std::string("DROP INDEX T1.I5"), std::string("CREATE INDEX I6 ON T0 (C0)"),
        std::string("INSERT INTO T1 VALUES (9, 9, 1)"), std::string("CREATE INDEX I7 ON T1 (C1)")}) {
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
    for (size_t i = 0; i < texts.size(); ++i)
      for (const TKeptResultParams& run : {values, others}) {
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], run);
        ASSERT_TRUE(cursor) << texts[i];
        EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[i], run)), "") << texts[i] << " after " << change;
      }
  }
}

// Stars over an explicit join without parameters, after ADD COLUMN on
// either side, over rows and over empty tables: the kept statement answers
// the columns a new statement answers, rows or none.
TEST_F(SqlKeptResultTextTest, AStarOverAJoinAnswersTheColumnsTheTablesHaveNow) {
  ASSERT_EQ(0, Run("CREATE TABLE EQ (K INTEGER, V INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE TABLE ER (K INTEGER, W INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE TABLE T0 (A0 INTEGER NOT NULL, B0 DOUBLE PRECISION, C0 INTEGER)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE TABLE T3 (A3 INTEGER NOT NULL, B3 DOUBLE PRECISION, C3 VARCHAR(8), D3 DOUBLE PRECISION)",
                   &message_))
      << message_;
  const auto columns = [](TzkAbstractCursor& cursor) {
    const TzkFieldsDescriptor& fields = *cursor.GetDataDictionary()->GetFieldsDescriptor();
    int32_t visible = 0;
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i) visible += fields.GetField(i)->GetHidden() ? 0 : 1;
    return visible;
  };
  const auto expect = [&](TzkAbstractCursor& cursor, const std::string& text, const std::string& after) {
    auto fresh = Prepared(text);
    TzkServerObjectPtr<TzkAbstractCursor> freshCursor = Exec(*fresh, {});
    ASSERT_TRUE(freshCursor) << text;
    EXPECT_EQ(columns(cursor), columns(*freshCursor)) << text << after;
    EXPECT_EQ(FirstDifference(TextRowsOf(cursor), TextRowsOf(*freshCursor)), "") << text << after;
  };
  std::vector<std::string> texts;
  for (const char* pair : {"SQ, SR", "EQ, ER"}) {
    const std::string q(pair, 2), r(pair + 4, 2);
    for (const std::string& form : {"SELECT DISTINCT * FROM " + q + " LEFT OUTER JOIN " + r + " ON " + q + ".K = " +
                                        r + ".K",
                                    "SELECT * FROM " + q + " JOIN " + r + " ON " + q + ".K = " + r + ".K",
                                    "SELECT * FROM " + r + " FULL JOIN " + q + " ON " + q + ".K = " + r + ".K"})
      texts.push_back(form);
  }
  texts.push_back("SELECT DISTINCT * FROM T3 LEFT OUTER JOIN T0 ON T3.A3 = T0.A0");
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) {
    statements.push_back(Prepared(text));
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements.back(), {});
    ASSERT_TRUE(cursor) << text;
    expect(*cursor, text, "");
  }
  for (const std::string& change :
       {std::string("ALTER TABLE T3 ADD COLUMN N2 DOUBLE PRECISION"), std::string("ALTER TABLE SQ ADD COLUMN M INTEGER"),
        std::string("ALTER TABLE ER ADD COLUMN N INTEGER"),
        std::string("ALTER TABLE EQ ADD COLUMN M INTEGER"), std::string("ALTER TABLE SQ DROP COLUMN M")}) {
    ASSERT_EQ(0, Run(change, &message_)) << message_;
    for (size_t i = 0; i < texts.size(); ++i) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[i], {});
      ASSERT_TRUE(cursor) << texts[i];
      expect(*cursor, texts[i], " after " + change);
    }
  }
}

}  // namespace

namespace {

// A scalar sub-query column is filled through the kept table's columns as
// plain columns are: each execution answers as a new statement (none, one
// and several outer rows, NULL and changing values, a correlated one), and
// once its table is made again with another column type or width the
// columns are defined again (the enclosing query itself was not prepared
// again). A failing execution (two rows) leaves the next one sound.
TEST_F(SqlKeptResultTextTest, SubqueryColumnsAreKeptWhileTheirShapeStands) {
  const std::vector<std::string> texts = {"SELECT K, (SELECT W FROM SR WHERE SR.K = ?) FROM SQ WHERE K >= ? AND K < ?",
                                          "SELECT (SELECT W FROM SR WHERE SR.K = SQ.V), K FROM SQ WHERE K >= ? AND "
                                          "K < ? AND ? IS NOT NULL"};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) statements.push_back(Prepared(text));
  const std::vector<TKeptResultParams> runs = {{2, 1, 2}, {3, 1, 5}, {9, 4, 9}, {1, 30, 40}, {5, 3, 4}, {0, 1, 21}};
  // Rows and column shapes against a new statement's.
  const auto check = [&](const std::string& step) {
    for (size_t t = 0; t < texts.size(); ++t) {
      for (TKeptResultParams values : runs) {
        if (t == 1) std::rotate(values.begin(), values.begin() + 1, values.end());
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[t], values);
        ASSERT_TRUE(cursor) << step << ": " << texts[t];
        EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), Fresh(texts[t], values)), "") << step << ": " << texts[t];
        std::string sql = texts[t];
        for (const auto& value : values) sql.replace(sql.find('?'), 1, std::to_string(*value));
        TzkServerObjectPtr<TzkAbstractCursor> fresh;
        ASSERT_EQ(0, Run(sql, nullptr, 0, &fresh)) << Parked();
        const TzkFieldsDescriptor& ours = *cursor->GetDataDictionary()->GetFieldsDescriptor();
        const TzkFieldsDescriptor& theirs = *fresh->GetDataDictionary()->GetFieldsDescriptor();
        ASSERT_EQ(ours.GetFieldCount(), theirs.GetFieldCount()) << step;
        for (int32_t i = 0; i < ours.GetFieldCount(); ++i) {
          EXPECT_EQ(ours.GetField(i)->GetFieldType(), theirs.GetField(i)->GetFieldType()) << step << " column " << i;
          EXPECT_EQ(ours.GetField(i)->GetUnits(), theirs.GetField(i)->GetUnits()) << step << " column " << i;
        }
      }
    }
  };
  check("first executions");
  for (const char* change : {"UPDATE SR SET W = W + 10 WHERE K < 3", "DELETE FROM SR WHERE K = 3"})
    ASSERT_EQ(0, Run(change, &message_)) << change << ": " << message_;
  check("after writes");
  for (const char* width : {"VARCHAR(12)", "VARCHAR(30)", "DOUBLE PRECISION"}) {
    ASSERT_EQ(0, Run("DROP TABLE SR", &message_)) << message_;
    ASSERT_EQ(0, Run(std::string("CREATE TABLE SR (K INTEGER, W ") + width + ")", &message_)) << message_;
    const bool text = std::string(width).find("CHAR") != std::string::npos;
    ASSERT_EQ(0, Run(text ? "INSERT INTO SR VALUES (1, '7'), (2, '8.5'), (4, NULL), (6, 'nine')"
                          : "INSERT INTO SR VALUES (1, 7), (2, 8.5), (4, NULL), (6, 9)",
                     &message_))
        << message_;
    check(std::string("after SR made again with W ") + width);
  }
  // Two rows for K = 2: the failing execution, then sound ones.
  ASSERT_EQ(0, Run("INSERT INTO SR VALUES (2, 10)", &message_)) << message_;
  std::string failure;
  EXPECT_FALSE(Exec(*statements[0], {2, 1, 5}, &failure));
  EXPECT_NE(std::string::npos, failure.find("First two row values in sub-query result were")) << failure;
  ASSERT_EQ(0, Run("DELETE FROM SR WHERE W = 10", &message_)) << message_;
  check("after a failing execution");
}

// The cursor a kept result hands out is the freed one of the execution
// before when the client left nothing on it (the same handle): each is
// still what a new statement hands out. Its reply has a new statement's
// bytes (but for the handle), it reads from the first row whatever the
// last client read, without the last client's property or filter (a
// cursor left so is freed, and the next is new), and while freed it is
// neither counted nor live; a statement freed with its cursor parked
// leaves no cursor behind (but its tables' cursors waiting for the next
// statement).
TEST_F(SqlKeptResultTextTest, TheCursorHandedOutAgainAnswersAsANewOne) {
  const std::string text = "SELECT K, V FROM SQ WHERE K >= ? AND K < ?";
  const auto execute = [&](TzkAbstractStatement& statement, const TKeptResultParams& values,
                           std::vector<uint8_t>& reply) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(statement, values, nullptr, true, &reply);
    // The handle (the cursor's address) aside.
    EXPECT_GE(reply.size(), 4u);
    if (reply.size() >= 4) std::fill(reply.begin(), reply.begin() + 4, uint8_t{0});
    return cursor;
  };
  const int32_t cursorsBefore = engine_->GetCounter(TzkServerCounter::Cursors);
  // Base-table cursors that wait for the next statement are open cursors.
  const auto waiting = [&] {
    return static_cast<int32_t>(zkGetSqlDatabaseProxy(Database(), 2048, dmPersistant).WaitingCursorCount());
  };
  const int32_t waitingBefore = waiting();
  // The cursors the statement holds between executions (its tables', its
  // kept result's own), known once the first cursor is freed.
  int32_t held = -1;
  auto statement = Prepared(text);
  struct TRun {
    TKeptResultParams values;
    TClientLeaves use;
    bool reused;  // the cursor of the execution before comes back (else a new one, at any address)
  };
  const TRun runs[] = {{{1, 6}, kReadsPartly, false},   {{30, 40}, kLeavesNothing, true},
                       {{5, 6}, kSetsProperty, true},   {{1, 21}, kSetsFilter, false},
                       {{2, 9}, kReadsPartly, false},   {{1, 6}, kLeavesNothing, true},
                       {{7, 7}, kLeavesNothing, true},  {{1, 21}, kReadsPartly, true}};
  const void* last = nullptr;
  for (const TRun& run : runs) {
    SCOPED_TRACE(testing::Message() << *run.values[0] << ".." << *run.values[1]);
    std::vector<uint8_t> reply;
    std::vector<uint8_t> freshReply;
    TzkServerObjectPtr<TzkAbstractCursor> cursor = execute(*statement, run.values, reply);
    ASSERT_TRUE(cursor);
    {
      auto fresh = Prepared(text);
      TzkServerObjectPtr<TzkAbstractCursor> other = execute(*fresh, run.values, freshReply);
    }
    EXPECT_EQ(freshReply, reply);
    ExpectHandedOutResultCursor(*cursor, run.reused, last, held);
    // From the first row, unfiltered, as a new statement's.
    const std::vector<std::string> expected = Fresh(text, run.values);
    std::vector<uint8_t> record(static_cast<size_t>(cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    std::vector<std::string> rows;
    while (cursor->Next(false, record.data()) == 0) {
      TzkVariant k;
      TzkVariant v;
      cursor->GetDataDictionary()->GetFieldsDescriptor()->ReadFieldAsVariant(record.data(), 0, k);
      cursor->GetDataDictionary()->GetFieldsDescriptor()->ReadFieldAsVariant(record.data(), 1, v);
      rows.push_back(k.AsAnsiString() + "|" + v.AsAnsiString());
    }
    EXPECT_EQ(expected, rows);
    // What the client leaves on it.
    LeaveOnResultCursor(*cursor, run.use, record.data());
    FreeResultCursor(cursor, last, held);
  }
  statement.reset();
  EXPECT_EQ(cursorsBefore + waiting() - waitingBefore, engine_->GetCounter(TzkServerCounter::Cursors));
}

}  // namespace

namespace {

// A typed parameter value and the literal a new statement writes for it.
struct TTypedParam {
  TzkSqlParamDesc Desc;
  std::string Literal;
};

TTypedParam Int64Param(int64_t value) {
  TTypedParam p{{}, std::to_string(value)};
  p.Desc.direction = 1;
  p.Desc.dataType = zktInt64;
  p.Desc.value.resize(sizeof value);
  std::memcpy(p.Desc.value.data(), &value, sizeof value);
  return p;
}

TTypedParam DoubleParam(double value, const char* literal) {
  TTypedParam p{{}, literal};
  p.Desc.direction = 1;
  p.Desc.dataType = zktDouble;
  p.Desc.value.resize(sizeof value);
  std::memcpy(p.Desc.value.data(), &value, sizeof value);
  return p;
}

}  // namespace

// Prepared lookups by key over integer key fields of every width, signed
// and unsigned, one field and two, unique and with duplicates, and a join
// looked up by a column's value: every execution answers as a new
// statement over a copy of the table without indexes does, for values in
// the key field's range, at its ends, just outside it, NULL, 64-bit and
// floating values, before and after the table's layout and index change.
TEST_F(SqlKeptResultTextTest, IntegerKeyLookupsAnswerAsScansForEveryValue) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"LS", "K SMALLINT, V INTEGER"}, {"LB", "K BIGINT, V INTEGER"}, {"LW", "K WORD, V INTEGER"},
      {"LC", "A INTEGER, B SMALLINT, V INTEGER"}, {"LD", "K DWORD, V INTEGER"}};
  const std::vector<std::string> rows = {
      "INSERT INTO # VALUES (-32768, 1), (-1, 2), (0, 3), (7, 4), (32767, 5), (NULL, 6)",
      "INSERT INTO # VALUES (-9000000000000000000, 1), (-1, 2), (0, 3), (5000000000, 4), (9000000000000000000, 5), "
      "(7, 6)",
      "INSERT INTO # VALUES (0, 1), (7, 2), (7, 3), (65535, 4), (NULL, 5)",
      "INSERT INTO # VALUES (1, 1, 1), (1, 2, 2), (2, 1, 3), (-5, -5, 4), (1, 7, 5), (2, 32767, 6)",
      "INSERT INTO # VALUES (0, 1), (7, 2), (65536, 3), (4294967295, 4), (NULL, 5)"};
  for (size_t t = 0; t < tables.size(); ++t) {
    for (const std::string& name : {tables[t].first, tables[t].first + "N"}) {
      std::string insert = rows[t];
      insert.replace(insert.find('#'), 1, name);
      for (const std::string& text : {"CREATE TABLE " + name + " (" + tables[t].second + ")", insert})
        ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    }
  }
  for (const char* text : {"CREATE UNIQUE INDEX LSK ON LS (K)", "CREATE UNIQUE INDEX LBK ON LB (K)",
                           "CREATE INDEX LWK ON LW (K)", "CREATE UNIQUE INDEX LCK ON LC (A, B)",
                           "CREATE UNIQUE INDEX LDK ON LD (K)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  // "@X" stands for table LX: the indexed one prepared, its copy LXN
  // without indexes for the new statement.
  const std::vector<std::string> texts = {"SELECT K, V FROM @S WHERE K = ? ORDER BY V",
                                          "SELECT K, V FROM @B WHERE K = ? ORDER BY V",
                                          "SELECT K, V FROM @W WHERE K = ? ORDER BY V",
                                          "SELECT A, B, V FROM @C WHERE A = ? AND B = ? ORDER BY V",
                                          "SELECT C.V, S.V FROM LCN C, @S S WHERE S.K = C.B AND C.A = ? ORDER BY 1",
                                          "SELECT K, V FROM @D WHERE K = ? ORDER BY V"};
  const auto named = [](std::string text, const std::string& suffix) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
      text.replace(at, 2, "L" + text.substr(at + 1, 1) + suffix);
    return text;
  };
  std::vector<std::vector<TTypedParam>> singles;
  for (int32_t v : {-32768, -32769, 32767, 32768, 0, -1, 7, 65535, 65536, std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::min()})
    singles.push_back({TTypedParam{IntParam(1, v), std::to_string(v)}});
  singles.push_back({TTypedParam{IntParam(1, std::nullopt), "CAST(NULL AS INTEGER)"}});
  for (int64_t v : {int64_t{5000000000}, int64_t{9000000000000000000}, int64_t{-9000000000000000000}, int64_t{7},
                    int64_t{4294967295}, int64_t{4294967296}})
    singles.push_back({Int64Param(v)});
  singles.push_back({DoubleParam(7.0, "7.0")});
  singles.push_back({DoubleParam(7.5, "7.5")});
  singles.push_back({DoubleParam(-1.0, "-1.0")});
  std::vector<std::vector<TTypedParam>> pairs;
  for (const auto& [a, b] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 2}, {1, 3}, {2, 1}, {-5, -5}, {1, 70000}, {2, 32767}, {2, 32768}, {1, 7}})
    pairs.push_back({TTypedParam{IntParam(1, a), std::to_string(a)}, TTypedParam{IntParam(1, b), std::to_string(b)}});
  pairs.push_back({TTypedParam{IntParam(1, std::nullopt), "CAST(NULL AS INTEGER)"},
                   TTypedParam{IntParam(1, 1), "1"}});
  pairs.push_back({Int64Param(3000000000), TTypedParam{IntParam(1, 1), "1"}});
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  const auto check = [&](const std::string& after) {
    for (size_t s = 0; s < texts.size(); ++s) {
      for (const std::vector<TTypedParam>& run : s == 3 ? pairs : singles) {
        TzkSqlParamList params;
        const std::string fresh = named(texts[s], "");
        std::string reference = named(texts[s], "N");
        for (const TTypedParam& p : run) {
          params.push_back(p.Desc);
          reference.replace(reference.find('?'), 1, p.Literal);
        }
        TzkMemoryStream ignored, reply;
        ASSERT_EQ(0, statements[s]->SetParams(params, &ignored)) << Parked();
        TzkServerObjectPtr<TzkAbstractCursor> cursor;
        ASSERT_EQ(0, statements[s]->Exec(cursor, 0, &reply)) << fresh << ": " << Parked();
        ASSERT_TRUE(cursor);
        EXPECT_EQ(FirstDifference(TextRowsOf(*cursor), QueryRows(reference)), "")
            << fresh << " as " << reference << " after " << after;
      }
    }
  };
  for (const std::string& text : texts) statements.push_back(Prepared(named(text, "")));
  check("the start");
  // Each change made to a table and its copy alike, then checked.
  const std::vector<std::vector<std::string>> changes = {
      {"ALTER TABLE LS ADD COLUMN W VARCHAR(30)", "ALTER TABLE LSN ADD COLUMN W VARCHAR(30)"},
      {"INSERT INTO LS VALUES (-2, 7, 'x')", "INSERT INTO LSN VALUES (-2, 7, 'x')"},
      {"DROP INDEX LS.LSK", "CREATE INDEX LSK ON LS (K)"},
      {"ALTER TABLE LC ADD COLUMN X BIGINT", "ALTER TABLE LCN ADD COLUMN X BIGINT"},
      {"DELETE FROM LW WHERE V = 2", "DELETE FROM LWN WHERE V = 2"}};
  for (const std::vector<std::string>& change : changes) {
    for (const std::string& text : change) ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    check(change.front());
    if (HasFailure()) return;
  }
}

// A prepared SELECT whose WHERE is the one equality of a unique integer
// key with a parameter fills its kept result from the row one index search
// finds (its first execution as well as the refills through kept columns); each
// execution answers as a new statement does: a key held and one not held,
// the type's ends, NULL, values the key field cannot hold and other kinds
// (left to the row builder); after rows changed, deleted and inserted
// between executions, inside a transaction and after its ROLLBACK, under
// another session's uncommitted change and after its commit; and while the
// last execution's cursor is still held (a new table, filled the general
// way).
TEST_F(SqlKeptResultTextTest, AUniqueKeyLookupAnswersAsTheRowBuilder) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  const std::string text = "SELECT V, K FROM SQ WHERE K = ?";
  auto statement = Prepared(text);
  TzkSqlBlock* block = static_cast<TzkSqlStatement&>(*statement).Block();
  ASSERT_TRUE(block && block->GetStatementCount() == 1);
  auto* query = dynamic_cast<TzkSqlTableExp*>(block->GetStatement(0));
  TzkSqlSELECT* select = query ? query->SimpleSelect() : nullptr;
  ASSERT_TRUE(select);
  const auto int32 = [](std::optional<int32_t> v) {
    return TTypedParam{IntParam(1, v), v ? std::to_string(*v) : std::string("CAST(NULL AS INTEGER)")};
  };
  struct TCase {
    TTypedParam Param;
    bool Keyed;
  };
  const TCase cases[] = {{int32(2), true},
                         {int32(7), true},
                         {int32(99), true},
                         {int32(-1), true},
                         {int32(std::numeric_limits<int32_t>::min()), true},
                         {int32(std::numeric_limits<int32_t>::max()), true},
                         {int32(std::nullopt), true},
                         {Int64Param(5000000000), false},
                         {Int64Param(3), true},
                         {DoubleParam(3.0, "3.0"), false},
                         {DoubleParam(3.5, "3.5"), false}};
  const auto execute = [&](const TTypedParam& p) {
    TzkSqlParamList params{p.Desc};
    TzkMemoryStream ignored, reply;
    EXPECT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    return cursor;
  };
  const auto fresh = [&](const TTypedParam& p) {
    std::string reference = text;
    reference.replace(reference.find('?'), 1, p.Literal);
    return QueryRows(reference);
  };
  const auto check = [&](const std::string& step) {
    // An Int32 execution first: a real before prepared the query again.
    // (A 64-bit integer keeps the preparation.)
    ASSERT_TRUE(execute(int32(1)));
    for (const TCase& c : cases) {
      const uint64_t before = select->KeyedRowCount();
      TzkServerObjectPtr<TzkAbstractCursor> cursor = execute(c.Param);
      ASSERT_TRUE(cursor) << step;
      const std::vector<std::string> expected = fresh(c.Param);
      EXPECT_EQ(TextRowsOf(*cursor), expected) << step << ": K = " << c.Param.Literal;
      EXPECT_EQ(c.Keyed, select->KeyedRowCount() > before) << step << ": K = " << c.Param.Literal;
      const auto [findings, records] = Checked(*cursor);
      EXPECT_EQ(findings, "") << step << ": K = " << c.Param.Literal;
      EXPECT_EQ(records, static_cast<int32_t>(expected.size())) << step << ": K = " << c.Param.Literal;
    }
  };
  const auto run = [&](const std::string& sql) { ASSERT_EQ(0, Run(sql, &message_)) << sql << ": " << message_; };
  ASSERT_TRUE(execute(int32(2)));
  check("the start");
  run("UPDATE SQ SET V = V + 100 WHERE K = 2");
  run("DELETE FROM SQ WHERE K = 7");
  run("INSERT INTO SQ VALUES (99, 9), (-1, 8)");
  check("after writes of the session");
  run("START TRANSACTION");
  run("UPDATE SQ SET V = 0 WHERE K = 2");
  run("INSERT INTO SQ VALUES (7, 70)");
  run("DELETE FROM SQ WHERE K = 99");
  check("inside a transaction");
  run("ROLLBACK");
  check("after ROLLBACK");
  EXPECT_EQ(TextRowsOf(*execute(int32(2))), (std::vector<std::string>{"106|2"}));
  RunIn(*other.Database, "START TRANSACTION");
  RunIn(*other.Database, "UPDATE SQ SET V = 555 WHERE K = 3");
  RunIn(*other.Database, "INSERT INTO SQ VALUES (2147483647, 1)");
  check("under another session's transaction");
  EXPECT_EQ(TextRowsOf(*execute(int32(3))), (std::vector<std::string>{"2|3"}));
  RunIn(*other.Database, "COMMIT");
  check("after another session's commit");
  EXPECT_EQ(TextRowsOf(*execute(int32(3))), (std::vector<std::string>{"555|3"}));
  // A held cursor keeps its row; the next execution fills a new table.
  TzkServerObjectPtr<TzkAbstractCursor> held = execute(int32(2));
  ASSERT_TRUE(held);
  TzkServerObjectPtr<TzkAbstractCursor> next = execute(int32(3));
  ASSERT_TRUE(next);
  EXPECT_EQ(TextRowsOf(*next), (std::vector<std::string>{"555|3"}));
  EXPECT_EQ(TextRowsOf(*held), (std::vector<std::string>{"106|2"}));
}

// A kept result table that holds one row answers its readers from a note
// of that row, and its next one-row fill writes over it: every read still
// gives what the table holds. Through fills of one row after one row (by
// the unique key's lookup and by a range the row builder reads), after
// fills of none and two rows, read from the start twice and backwards from
// the end; a cursor handed out writable that changes, deletes and adds rows
// reads its own writes (from the start again), and the next execution
// answers as a new statement does; a cursor held while the statement runs
// again keeps its row.
TEST_F(SqlKeptResultTextTest, AOneRowResultReadsWhatItsTableHolds) {
  struct TCase {
    std::string Text;
    std::vector<TKeptResultParams> Runs;
  };
  const TCase cases[] = {
      {"SELECT V, K FROM SQ WHERE K = ?", {{2}, {3}, {3}, {99}, {4}, {5}, {std::nullopt}, {6}, {7}, {7}}},
      {"SELECT V, K FROM SQ WHERE K BETWEEN ? AND ?", {{2, 2}, {3, 3}, {4, 5}, {6, 6}, {50, 60}, {7, 7}, {7, 7}}},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Text);
    for (const TKeptResultParams& run : c.Runs) {
      const std::vector<std::string> expected = Fresh(c.Text, run);
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, run);
      ASSERT_TRUE(cursor) << c.Text;
      EXPECT_EQ(TextRowsOf(*cursor), expected) << c.Text;
      EXPECT_EQ(TextRowsOf(*cursor), expected) << c.Text << " (read again)";
      EXPECT_EQ(RowsBackwards(*cursor), expected) << c.Text << " (backwards)";
      EXPECT_EQ(Checked(*cursor), std::make_pair(std::string(), static_cast<int32_t>(expected.size()))) << c.Text;
    }
    // Writable (no reply): the client's writes are what it reads next.
    const TKeptResultParams key = c.Runs.back();
    TzkServerObjectPtr<TzkAbstractCursor> written = Exec(*statement, key, nullptr, false);
    ASSERT_TRUE(written);
    {
      TzksdCursorWrapper wrapper(std::move(written));
      TzkAbstractCursor& client = wrapper.Cursor();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{"0|7"})) << c.Text;
      ASSERT_EQ(0, wrapper.First());
      wrapper.Edit();
      wrapper.SetFieldValue("V", TzkVariant::FromInteger(1000));
      wrapper.Post();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{"1000|7"})) << c.Text;
      ASSERT_EQ(0, client.SetToBegin());
      ASSERT_EQ(0, client.Next(false, nullptr)) << Parked();
      ASSERT_EQ(0, client.Delete()) << Parked();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{})) << c.Text;
      wrapper.Append();
      wrapper.SetFieldValue("K", TzkVariant::FromInteger(70));
      wrapper.Post();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{"-|70"})) << c.Text;
      wrapper.Append();
      wrapper.SetFieldValue("K", TzkVariant::FromInteger(71));
      wrapper.Post();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{"-|70", "-|71"})) << c.Text;
    }
    for (const TKeptResultParams& run : {c.Runs[0], c.Runs[1], c.Runs[1]}) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, run);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(TextRowsOf(*cursor), Fresh(c.Text, run)) << c.Text << " (after the client's writes)";
    }
    // A held cursor keeps its row while the next executions fill others.
    TzkServerObjectPtr<TzkAbstractCursor> held = Exec(*statement, c.Runs[0]);
    ASSERT_TRUE(held);
    const std::vector<std::string> heldRows = TextRowsOf(*held);
    for (const TKeptResultParams& run : {c.Runs[1], c.Runs[3], c.Runs[1]}) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, run);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(TextRowsOf(*cursor), Fresh(c.Text, run)) << c.Text << " (a cursor held)";
      EXPECT_EQ(TextRowsOf(*held), heldRows) << c.Text << " (the held cursor)";
    }
  }
}

// A kept result whose row count flips between one row, none and a few
// (a correlated EXISTS, a key that is there and then is not) is refilled
// from notes of the table's one record or of none: each execution still
// answers as a new statement, in its order, from the start, again and
// backwards, with the first Next of none at the end of the table; the
// table stays the kept one, sound, holding the answer's records. Fills
// follow each other also with no read between them (a read notes the one
// record), and a cursor handed out writable over none reads the row it
// adds from the start.
TEST_F(SqlKeptResultTextTest, AResultFlippingBetweenOneRowAndNoneReadsWhatItsTableHolds) {
  struct TRun {
    TKeptResultParams Values;
    bool Read;
  };
  struct TCase {
    std::string Text;
    std::vector<TRun> Runs;
  };
  const TCase cases[] = {
      {"SELECT V, K FROM SQ WHERE K BETWEEN ? AND ?",
       {{{2, 2}, true},   {{50, 60}, true},  {{50, 60}, true},  {{3, 3}, true},  {{4, 4}, true},   {{40, 41}, true},
        {{5, 6}, true},   {{70, 70}, true},  {{7, 9}, true},    {{8, 8}, true},  {{0, 0}, false},  {{9, 10}, false},
        {{11, 11}, true}, {{90, 91}, false}, {{12, 12}, false}, {{13, 15}, true}, {{93, 94}, false}, {{95, 96}, true},
        {{16, 17}, false}, {{18, 18}, true}, {{1, 1}, true}}},
      {"SELECT V, K FROM SQ WHERE K = ?",
       {{{2}, true}, {{99}, true}, {{99}, true}, {{3}, true}, {{98}, false}, {{4}, false}, {{97}, true}, {{5}, true}}},
  };
  for (const TCase& c : cases) {
    auto statement = Prepared(c.Text);
    std::string kept;
    for (size_t i = 0; i < c.Runs.size(); ++i) {
      const TRun& run = c.Runs[i];
      const std::string step = c.Text + " run " + std::to_string(i);
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, run.Values);
      ASSERT_TRUE(cursor) << step;
      if (kept.empty()) kept = KeptResultTableName(*cursor);
      EXPECT_EQ(KeptResultTableName(*cursor), kept) << step;
      if (!run.Read) continue;
      const std::vector<std::string> expected = Fresh(c.Text, run.Values);
      if (expected.empty()) {
        const int32_t length = cursor->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength();
        std::vector<uint8_t> record(static_cast<size_t>(length));
        EXPECT_EQ(zkErrEndOfTable, cursor->Next(false, record.data())) << step;
        EXPECT_EQ(zkErrEndOfTable, cursor->Next(false, record.data())) << step;
      }
      EXPECT_EQ(TextRowsOf(*cursor), expected) << step;
      EXPECT_EQ(TextRowsOf(*cursor), expected) << step << " (read again)";
      EXPECT_EQ(RowsBackwards(*cursor), expected) << step << " (backwards)";
      EXPECT_EQ(Checked(*cursor), std::make_pair(std::string(), static_cast<int32_t>(expected.size()))) << step;
    }
    // Writable (no reply) over none: the row the client adds is read.
    const TKeptResultParams none = c.Runs[1].Values;
    TzkServerObjectPtr<TzkAbstractCursor> written = Exec(*statement, none, nullptr, false);
    ASSERT_TRUE(written);
    {
      TzksdCursorWrapper wrapper(std::move(written));
      TzkAbstractCursor& client = wrapper.Cursor();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{})) << c.Text;
      wrapper.Append();
      wrapper.SetFieldValue("K", TzkVariant::FromInteger(70));
      wrapper.Post();
      EXPECT_EQ(TextRowsOf(client), (std::vector<std::string>{"-|70"})) << c.Text;
    }
    for (const TKeptResultParams& values : {none, c.Runs[0].Values, none}) {
      TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statement, values);
      ASSERT_TRUE(cursor);
      EXPECT_EQ(TextRowsOf(*cursor), Fresh(c.Text, values)) << c.Text << " (after the client's write)";
    }
  }
}

// A SELECT by the one equality of a unique integer key reads its row by
// one index search from its first execution on (a statement run once, as
// a text sent alone, included): each new statement answers as the same
// text over a copy of the table without indexes, for a key held and one
// not, a star, listed columns and an alias, while the table changes
// between statements (a column added, renamed and dropped, the key index
// dropped and made again, made over two fields, a non-unique index before
// the unique one, rows written) and as a view's rows; two tables
// of one name in two databases answer each their own rows.
TEST_F(SqlKeptResultTextTest, AFirstExecutionReadsItsKeyedRowAsTheRowBuilder) {
  const auto run = [&](const std::string& sql) { ASSERT_EQ(0, Run(sql, &message_)) << sql << ": " << message_; };
  ASSERT_NO_FATAL_FAILURE(MakeUnindexedTwin());
  // "@" stands for SQ (the statement under test) or SQN (the reference).
  const std::vector<std::string> texts = {"SELECT * FROM @ WHERE K = %d", "SELECT V, K FROM @ WHERE K = %d",
                                          "SELECT T.* FROM @ T WHERE T.K = %d", "SELECT * FROM @ WHERE %d = K"};
  const auto named = [](const std::string& text, const char* table, int32_t key) {
    std::string sql = zkFormat(text.c_str(), key);
    sql.replace(sql.find('@'), 1, table);
    return sql;
  };
  const auto check = [&](const std::string& step, bool keyed) {
    for (const std::string& text : texts) {
      for (int32_t key : {2, 7, 99, -1}) {
        const std::string sql = named(text, "SQ", key);
        auto statement = Prepared(sql);
        TzkSqlBlock* block = static_cast<TzkSqlStatement&>(*statement).Block();
        ASSERT_TRUE(block && block->GetStatementCount() == 1) << sql;
        auto* query = dynamic_cast<TzkSqlTableExp*>(block->GetStatement(0));
        TzkSqlSELECT* select = query ? query->SimpleSelect() : nullptr;
        ASSERT_TRUE(select) << sql;
        TzkMemoryStream reply;
        TzkServerObjectPtr<TzkAbstractCursor> cursor;
        ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << sql << ": " << Parked();
        ASSERT_TRUE(cursor) << sql;
        // No ORDER BY: rows of a repeated key come in any order.
        std::vector<std::string> got = TextRowsOf(*cursor);
        std::vector<std::string> expected = QueryRows(named(text, "SQN", key));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << sql << " " << step;
        EXPECT_EQ(keyed, select->KeyedRowCount() > 0) << sql << " " << step;
        // A new text after a lookup: a scan in stored order.
        EXPECT_EQ(QueryRows("SELECT K FROM SQ WHERE V >= 0"), QueryRows("SELECT K FROM SQN WHERE V >= 0")) << step;
      }
    }
  };
  check("at the start", true);
  const std::vector<std::pair<std::vector<std::string>, bool>> changes = {
      {{"ALTER TABLE # ADD COLUMN W VARCHAR(20)", "UPDATE # SET W = 'w' WHERE K < 5"}, true},
      {{"ALTER TABLE # ALTER COLUMN W RENAME TO X RESTRICT", "INSERT INTO # VALUES (99, 9, 'x')"}, true},
      {{"ALTER TABLE # DROP COLUMN X", "DELETE FROM # WHERE K = 7"}, true},
      {{"DROP INDEX SQ.SQK"}, false},
      {{"CREATE INDEX SQK ON SQ (K)"}, false},
      {{"DROP INDEX SQ.SQK", "CREATE UNIQUE INDEX SQK ON SQ (K)", "UPDATE # SET V = V + 100 WHERE K = 2"}, true},
      // Unique, yet over two fields: K alone repeats.
      {{"DROP INDEX SQ.SQK", "CREATE UNIQUE INDEX SQK ON SQ (K, V)", "INSERT INTO # VALUES (2, 50)"}, false},
      // A non-unique index on K comes first: the unique one after it serves.
      {{"DELETE FROM # WHERE V = 50", "DROP INDEX SQ.SQK", "CREATE INDEX SQA ON SQ (K)",
        "CREATE UNIQUE INDEX SQK ON SQ (K)"},
       true}};
  for (const auto& [change, keyed] : changes) {
    for (std::string text : change) {
      const size_t at = text.find('#');
      if (at == std::string::npos) {
        run(text);
        continue;
      }
      for (const char* table : {"SQ", "SQN"}) run(std::string(text).replace(at, 1, table));
    }
    check("after " + change.front(), keyed);
    if (HasFailure()) return;
  }
  // A view's rows.
  run("CREATE VIEW SQV AS SELECT K, V FROM SQ WHERE V > 100");
  EXPECT_EQ(QueryRows("SELECT * FROM SQV WHERE K = 2"), (std::vector<std::string>{"2|106"}));
  EXPECT_EQ(QueryRows("SELECT * FROM SQV WHERE K = 3"), (std::vector<std::string>{}));
  // A table of the same name in a second database, with other rows.
  const std::filesystem::path second = folder_.string() + "_second";
  std::filesystem::remove_all(second);
  std::filesystem::create_directories(second);
  TzkServerObjectPtr<TzkAbstractDatabase> other;
  ASSERT_EQ(0, session_->OpenDatabase(other, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, second.string()));
  RunIn(*other, "CREATE TABLE SQ (K INTEGER, V INTEGER, W INTEGER)");
  RunIn(*other, "CREATE UNIQUE INDEX SQK ON SQ (K)");
  RunIn(*other, "INSERT INTO SQ VALUES (2, 20, 200), (3, 30, 300)");
  const auto rowsIn = [&](TzkAbstractDatabase& database, const std::string& sql) {
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    EXPECT_EQ(0, database.AllocStatement(statement, 0));
    TzkMemoryStream error, reply;
    EXPECT_EQ(0, statement->Prepare(0, sql, &error)) << sql << ": " << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << sql << ": " << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
  };
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(rowsIn(*other, "SELECT * FROM SQ WHERE K = 2"), (std::vector<std::string>{"2|20|200"}));
    EXPECT_EQ(rowsIn(*database_, "SELECT * FROM SQ WHERE K = 2"), (std::vector<std::string>{"2|106"}));
    EXPECT_EQ(rowsIn(*other, "SELECT * FROM SQ WHERE K = 3"), (std::vector<std::string>{"3|30|300"}));
  }
  other.reset();
  std::error_code ignored;
  std::filesystem::remove_all(second, ignored);
}

// The first execution of a SELECT of one row by a unique integer key (a
// text sent alone) reads its row with no level of the transaction when its
// result table is private, as a refill of the kept table does: it answers
// as the row builder over an unindexed twin in every state of the
// transaction it runs in (its own insert, update and delete of rows, after
// ROLLBACK, outside a transaction under another session's uncommitted
// change and after its commit), its table stays sound, and a result read
// inside a transaction keeps its row after that transaction's ROLLBACK.
TEST_F(SqlKeptResultTextTest, AFirstExecutionsKeyedRowFollowsTheTransactionItRunsIn) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  const auto run = [&](const std::string& sql) { ASSERT_EQ(0, Run(sql, &message_)) << sql << ": " << message_; };
  ASSERT_NO_FATAL_FAILURE(MakeUnindexedTwin());
  // "#" stands for SQ (under test) and SQN (the reference) in turn.
  const auto both = [&](TzkAbstractDatabase* database, const std::string& text) {
    for (const char* table : {"SQ", "SQN"}) {
      std::string sql = text;
      sql.replace(sql.find('#'), 1, table);
      if (database) {
        RunIn(*database, sql);
      } else {
        run(sql);
      }
    }
  };
  // Each statement new: its one execution is its first.
  const auto first = [&](int32_t key, TzkServerObjectPtr<TzkAbstractCursor>& cursor) -> TzkSqlSELECT* {
    const std::string sql = zkFormat("SELECT * FROM SQ WHERE K = %d", key);
    auto statement = Prepared(sql);
    TzkSqlBlock* block = static_cast<TzkSqlStatement&>(*statement).Block();
    auto* query = block && block->GetStatementCount() == 1 ? dynamic_cast<TzkSqlTableExp*>(block->GetStatement(0))
                                                           : nullptr;
    TzkSqlSELECT* select = query ? query->SimpleSelect() : nullptr;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << sql << ": " << Parked();
    // The statement goes; the cursor it handed out stays readable.
    return select && select->KeyedRowCount() > 0 ? select : nullptr;
  };
  const auto check = [&](const std::string& step) {
    for (int32_t key : {2, 5, 21, 99}) {
      const std::string what = zkFormat("%s: K = %d", step.c_str(), key);
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      EXPECT_TRUE(first(key, cursor)) << what << " not read by its key";
      ASSERT_TRUE(cursor) << what;
      EXPECT_EQ(TextRowsOf(*cursor), QueryRows(zkFormat("SELECT * FROM SQN WHERE K = %d", key))) << what;
      EXPECT_EQ(Checked(*cursor).first, "") << what;
    }
  };
  check("outside a transaction");
  run("START TRANSACTION");
  check("in a transaction");
  both(nullptr, "INSERT INTO # VALUES (21, 4)");
  both(nullptr, "UPDATE # SET V = 50 WHERE K = 2");
  both(nullptr, "DELETE FROM # WHERE K = 5");
  check("after the transaction's writes");
  TzkServerObjectPtr<TzkAbstractCursor> held;
  first(2, held);
  ASSERT_TRUE(held);
  run("ROLLBACK");
  EXPECT_EQ(TextRowsOf(*held), (std::vector<std::string>{"2|50"}));
  held.reset();
  check("after ROLLBACK");
  RunIn(*other.Database, "START TRANSACTION");
  both(other.Database.get(), "UPDATE # SET V = 77 WHERE K = 2");
  both(other.Database.get(), "INSERT INTO # VALUES (99, 9)");
  check("under another session's transaction");
  RunIn(*other.Database, "COMMIT");
  check("after the other session's commit");
  EXPECT_EQ(QueryRows("SELECT * FROM SQ WHERE K = 99"), (std::vector<std::string>{"99|9"}));
}

// Counts the transaction starts (a statement's snapshot outside a
// transaction, a nested level inside one) its context tells of.
class TStartCounter final : public TzkBaseEngineExtender {
 public:
  explicit TStartCounter(TzkExtendableServerObject* context)
      : TzkBaseEngineExtender(nullptr, context, HeardBit(zkeaStartTransaction)) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    // An outer start is told after it, a nested one before it.
    if (action == zkeaStartTransaction) ++starts_;
    static_cast<void>(before);
    return 0;
  }
  int32_t Take() noexcept { return std::exchange(starts_, 0); }

 private:
  int32_t starts_ = 0;
};

// A first execution reads a key's one row with no level of the transaction
// only where a kept refill would: the plain lookup starts none, outside a
// transaction and inside one; a WHERE with another factor or a scalar
// sub-query column (reads that must see the row's state), and a lookup the
// key path declines, start their level before they read.
TEST_F(SqlKeptResultTextTest, AFirstExecutionTakesALevelOnlyWhereItsLookupReadsMore) {
  auto* counter = new TStartCounter(database_->GetTransContext());
  struct TCase {
    const char* Text;
    bool LevelFree;
    std::vector<std::string> Rows;
  };
  const TCase cases[] = {
      {"SELECT * FROM SQ WHERE K = 2", true, {"2|6"}},
      {"SELECT K FROM SQ WHERE K = 99", true, {}},
      {"SELECT * FROM SQ WHERE K = 2 AND V > 0", false, {"2|6"}},
      {"SELECT K, (SELECT W FROM SR WHERE SR.K = SQ.V) FROM SQ WHERE K = 3", false, {"3|2"}},
      {"SELECT * FROM SQ WHERE K + 0 = 2", false, {"2|6"}},
  };
  for (const bool inTransaction : {false, true}) {
    if (inTransaction) ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
    for (const TCase& c : cases) {
      const std::string what = std::string(c.Text) + (inTransaction ? " in a transaction" : "");
      auto statement = Prepared(c.Text);
      counter->Take();
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream reply;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << what << ": " << Parked();
      EXPECT_EQ(c.LevelFree, counter->Take() == 0) << what;
      ASSERT_TRUE(cursor) << what;
      EXPECT_EQ(TextRowsOf(*cursor), c.Rows) << what;
    }
  }
  ASSERT_EQ(0, Run("COMMIT", &message_)) << message_;
  delete counter;
}

// A prepared SELECT whose WHERE is a unique integer key's equality with a
// parameter ANDed with other factors, or whose columns hold scalar
// sub-queries, reads its row by the key too (from its second execution on)
// and evaluates the other factors and the sub-queries on the row found:
// each execution answers as a new statement does (keys held or not, NULL,
// a filter that drops the row, EXISTS and NOT EXISTS over another table,
// a sub-query failing on two rows and the next execution after it); after
// writes to both tables, inside a transaction and after its ROLLBACK, and
// under another session's uncommitted change and after its commit.
TEST_F(SqlKeptResultTextTest, AKeyLookupWithOtherFactorsAnswersAsTheRowBuilder) {
  TOtherSession other;
  ASSERT_NO_FATAL_FAILURE(OpenOther(other));
  struct TCase {
    const char* Text;
    std::vector<TKeptResultParams> Runs;
  };
  const std::vector<TKeptResultParams> keys = {{2}, {3}, {4}, {7}, {99}, {-1}, {std::nullopt}};
  const TCase cases[] = {
      {"SELECT V, K FROM SQ WHERE K = ? AND V > 2", keys},
      {"SELECT V, K FROM SQ WHERE V > 2 AND K = ? AND V < 6", keys},
      {"SELECT K FROM SQ WHERE K = ? AND EXISTS (SELECT W FROM SR WHERE SR.K = SQ.V)", keys},
      {"SELECT K, V FROM SQ WHERE NOT EXISTS (SELECT W FROM SR WHERE SR.K = SQ.V) AND K = ?", keys},
      {"SELECT K, (SELECT W FROM SR WHERE SR.K = SQ.V) FROM SQ WHERE K = ?", keys},
      {"SELECT K, (SELECT W FROM SR WHERE SR.K = ?) FROM SQ WHERE K = ?",
       {{1, 2}, {4, 2}, {5, 99}, {std::nullopt, 3}, {6, std::nullopt}, {3, 7}}},
      // Two rows of SR above 0 or 1: the execution fails as a new
      // statement does; the next answers again.
      {"SELECT K, (SELECT W FROM SR WHERE SR.K > ?) FROM SQ WHERE K = ?", {{5, 2}, {0, 3}, {6, 4}, {1, 99}, {5, 3}}},
  };
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  std::vector<TzkSqlSELECT*> selects;
  for (const TCase& c : cases) {
    statements.push_back(Prepared(c.Text));
    TzkSqlBlock* block = static_cast<TzkSqlStatement&>(*statements.back()).Block();
    ASSERT_TRUE(block && block->GetStatementCount() == 1) << c.Text;
    auto* query = dynamic_cast<TzkSqlTableExp*>(block->GetStatement(0));
    selects.push_back(query ? query->SimpleSelect() : nullptr);
    ASSERT_TRUE(selects.back()) << c.Text;
    // The first execution sets the kept columns up.
    ASSERT_TRUE(Exec(*statements.back(), c.Runs.front())) << c.Text;
  }
  // (A failing statement is left out inside a transaction, which it ends.)
  const auto check = [&](const std::string& step, bool failures = true) {
    for (size_t s = 0; s < std::size(cases); ++s) {
      if (!failures && s + 1 == std::size(cases)) continue;
      // The execution after a failure sets the kept columns up again.
      bool afterFailure = false;
      for (const TKeptResultParams& run : cases[s].Runs) {
        std::string literal;
        for (const auto& v : run) literal += (v ? std::to_string(*v) : std::string("NULL")) + " ";
        const std::string what = step + ": " + cases[s].Text + " with " + literal;
        const std::string sql = WithValues(cases[s].Text, run);
        std::string freshFailure;
        const TzkErrorCode freshCode = Run(sql, &freshFailure);
        const uint64_t before = selects[s]->KeyedRowCount();
        std::string failure;
        TzkServerObjectPtr<TzkAbstractCursor> cursor = Exec(*statements[s], run, &failure);
        EXPECT_EQ(freshCode != 0, !cursor) << what << ": " << failure << " / " << freshFailure;
        const bool setUp = afterFailure;
        afterFailure = !cursor;
        if (!cursor || freshCode != 0) continue;
        EXPECT_EQ(TextRowsOf(*cursor), QueryRows(sql)) << what;
        EXPECT_TRUE(setUp || selects[s]->KeyedRowCount() > before) << what;
        const auto [findings, records] = Checked(*cursor);
        EXPECT_EQ(findings, "") << what;
      }
    }
  };
  const auto run = [&](const std::string& sql) { ASSERT_EQ(0, Run(sql, &message_)) << sql << ": " << message_; };
  check("the start");
  run("UPDATE SQ SET V = 5 WHERE K = 2");
  run("DELETE FROM SR WHERE K = 5");
  run("INSERT INTO SQ VALUES (99, 3), (-1, 0)");
  check("after writes of the session");
  run("START TRANSACTION");
  run("UPDATE SQ SET V = 6 WHERE K = 3");
  run("INSERT INTO SR VALUES (5, 50)");
  run("DELETE FROM SR WHERE K = 3");
  check("inside a transaction", false);
  run("ROLLBACK");
  check("after ROLLBACK");
  RunIn(*other.Database, "START TRANSACTION");
  RunIn(*other.Database, "UPDATE SR SET W = 77 WHERE K = 1");
  RunIn(*other.Database, "UPDATE SQ SET V = 1 WHERE K = 4");
  check("under another session's transaction");
  RunIn(*other.Database, "COMMIT");
  check("after another session's commit");
}
