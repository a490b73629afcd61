// The exec reply of a prepared statement, execution after execution: its
// dictionary part is the result cursor's dictionary written afresh, the
// same bytes a new statement's reply carries, and it follows the result's
// layout when the table changes under the statement or another statement
// gives another shape. Live results (the base table's own dictionary) and
// an index added to the table in between are covered as well.
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksqlEngineTestFixture.h"

namespace {

class SqlExecReplyTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {"CREATE TABLE T (ID INTEGER, A INTEGER, S VARCHAR(30))", "CREATE UNIQUE INDEX TID ON T (ID)"})
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
    std::string rows;
    for (int32_t k = 1; k <= 30; ++k) rows += zkFormat("%s(%d, %d, 'row %d')", k > 1 ? ", " : "", k, k % 7, k);
    ASSERT_EQ(0, Run("INSERT INTO T VALUES " + rows, &message_)) << message_;
  }

  struct TReply {
    std::vector<uint8_t> dictionary;  // the reply's dictionary part
    std::vector<uint8_t> rest;        // live byte onwards
    std::vector<uint8_t> fresh;       // the cursor's dictionary written afresh
    int64_t rows = 0;
  };

  // Executes the statement (parameters when given) with open mode
  // `openMode` and splits its reply; the cursor's rows are counted.
  TReply Exec(TzkAbstractStatement& statement, const std::vector<int32_t>& values, uint8_t openMode = 0) {
    TReply out;
    if (!values.empty()) {
      TzkSqlParamList params;
      for (int32_t v : values) params.push_back(IntParam(1, v));
      EXPECT_EQ(0, statement.SetParams(params, nullptr)) << Parked();
    }
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement.Exec(cursor, openMode, &reply)) << Parked();
    if (!cursor) return out;
    const int64_t point = reply.Position();
    const std::vector<uint8_t> bytes = Bytes(reply);
    out.dictionary.assign(bytes.begin() + 4, bytes.begin() + point);
    out.rest.assign(bytes.begin() + point, bytes.end());
    TzkMemoryStream fresh;
    {
      TzkWriter writer(fresh);
      cursor->GetDataDictionary()->WriteToWriter(writer, 20706);
      writer.FlushBuffer();
    }
    out.fresh = Bytes(fresh);
    out.rows = static_cast<int64_t>(TextRowsOf(*cursor).size());
    return out;
  }
  // A new statement's reply for the text.
  TReply New(const std::string& text, uint8_t openMode = 0) {
    auto statement = Prepared(text);
    return Exec(*statement, {}, openMode);
  }
  TzkServerObjectPtr<TzkAbstractStatement> Prepared(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return statement;
  }

  std::string message_;
};

TEST_F(SqlExecReplyTextTest, APreparedStatementsRepliesEqualNewStatementsReplies) {
  // Zero, one and many rows, parameters changing, each execution's reply
  // against the cursor's dictionary written afresh and a new statement's.
  struct TCase {
    const char* prepared;
    const char* fresh;  // %d: the parameter
    std::vector<int32_t> values;
    std::vector<int64_t> rows;
  };
  const TCase cases[] = {
      {"SELECT * FROM T WHERE ID = ?", "SELECT * FROM T WHERE ID = %d", {5, 0, 17, 5}, {1, 0, 1, 1}},
      {"SELECT ID, S FROM T WHERE ID > ?", "SELECT ID, S FROM T WHERE ID > %d", {25, 30, 0, 28}, {5, 0, 30, 2}},
      {"SELECT A, COUNT(*) FROM T WHERE ID <= ? GROUP BY A", "SELECT A, COUNT(*) FROM T WHERE ID <= %d GROUP BY A",
       {3, 30, 0}, {3, 7, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.prepared);
    auto statement = Prepared(c.prepared);
    for (size_t i = 0; i < c.values.size(); ++i) {
      SCOPED_TRACE(i);
      const TReply got = Exec(*statement, {c.values[i]});
      EXPECT_EQ(c.rows[i], got.rows);
      EXPECT_FALSE(got.dictionary.empty());
      EXPECT_EQ(got.fresh, got.dictionary);
      const TReply fresh = New(zkFormat(c.fresh, c.values[i]));
      EXPECT_EQ(fresh.dictionary, got.dictionary);
      EXPECT_EQ(fresh.rest, got.rest);
    }
  }
}

TEST_F(SqlExecReplyTextTest, TheDictionaryPartFollowsTheResultsLayout) {
  auto star = Prepared("SELECT * FROM T WHERE ID = ?");
  const TReply before = Exec(*star, {3});
  ASSERT_EQ(1, before.rows);
  EXPECT_EQ(before.fresh, before.dictionary);

  // A column added: a statement prepared since carries it, and the one
  // prepared before answers with the layout it was prepared for, each as
  // its cursor's dictionary is written afresh.
  ASSERT_EQ(0, Run("ALTER TABLE T ADD COLUMN M INTEGER", &message_)) << message_;
  const TReply kept = Exec(*star, {3});
  EXPECT_EQ(kept.fresh, kept.dictionary);
  auto afterAlter = Prepared("SELECT * FROM T WHERE ID = ?");
  const TReply altered = Exec(*afterAlter, {3});
  EXPECT_NE(before.dictionary, altered.dictionary);
  EXPECT_EQ(altered.fresh, altered.dictionary);
  EXPECT_EQ(New("SELECT * FROM T WHERE ID = 3").dictionary, altered.dictionary);
  EXPECT_EQ(altered.dictionary, Exec(*afterAlter, {4}).dictionary);

  // Dropped and made again with other columns.
  for (const char* text : {"DROP TABLE T", "CREATE TABLE T (ID INTEGER, W VARCHAR(10), X INTEGER, Y INTEGER)",
                           "INSERT INTO T VALUES (3, 'w', 1, 2)"})
    ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  auto again = Prepared("SELECT * FROM T WHERE ID = ?");
  const TReply remade = Exec(*again, {3});
  EXPECT_EQ(1, remade.rows);
  EXPECT_NE(altered.dictionary, remade.dictionary);
  EXPECT_EQ(remade.fresh, remade.dictionary);
  EXPECT_EQ(New("SELECT * FROM T WHERE ID = 3").dictionary, remade.dictionary);
  EXPECT_EQ(remade.dictionary, Exec(*again, {3}).dictionary);

  // Another shape from another statement on the same table.
  const TReply narrow = New("SELECT W FROM T");
  EXPECT_NE(remade.dictionary, narrow.dictionary);
  EXPECT_EQ(narrow.fresh, narrow.dictionary);
}

TEST_F(SqlExecReplyTextTest, ALiveResultsReplyFollowsItsBaseTable) {
  // Open mode 2 on one base table: each reply carries the result cursor's
  // dictionary as it is at that execution, an index made in between or not.
  auto live = Prepared("SELECT * FROM T");
  const TReply first = Exec(*live, {}, 2);
  ASSERT_EQ(1, first.rest.at(0)) << "a live result";
  EXPECT_EQ(first.fresh, first.dictionary);
  const TReply second = Exec(*live, {}, 2);
  EXPECT_EQ(second.fresh, second.dictionary);
  ASSERT_EQ(0, Run("CREATE INDEX TA ON T (A)", &message_)) << message_;
  const TReply indexed = Exec(*live, {}, 2);
  EXPECT_EQ(indexed.fresh, indexed.dictionary);
  const TReply again = Exec(*live, {}, 2);
  EXPECT_EQ(again.fresh, again.dictionary);
}

}  // namespace
