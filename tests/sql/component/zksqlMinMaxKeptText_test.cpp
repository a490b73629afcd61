// MIN and MAX read from one index entry by a prepared statement that keeps
// its index choice between executions: after every change to the table
// (rows inserted, deleted and updated, NULLs, a rolled back insert, the
// index dropped, another index of the same name over another column, a
// descending index, columns added and dropped) each kept statement answers
// what a new statement over an unindexed copy of the rows answers.
#include <optional>
#include <string>
#include <vector>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlMinMaxKeptTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    // M has the indexes, S the same rows without any.
    for (const char* text : {"CREATE TABLE M (A INTEGER, B INTEGER, C VARCHAR(10))", "CREATE UNIQUE INDEX MA ON M (A)",
                             "CREATE INDEX MB ON M (B)", "CREATE TABLE S (A INTEGER, B INTEGER, C VARCHAR(10))"})
      Exec(text);
  }

  void Exec(const std::string& text) {
    std::string message;
    ASSERT_EQ(0, Run(text, &message)) << text << ": " << message;
  }

  // `text` run on M and on S.
  void Both(const std::string& text) {
    for (const char* table : {"M", "S"}) {
      std::string sql = text;
      sql.replace(sql.find("{T}"), 3, table);
      Exec(sql);
    }
  }

  std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter> Prepared(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return statement;
  }

  // Runs the statement, with one Int32 parameter when `value` is given.
  std::vector<std::string> Executed(TzkAbstractStatement& statement, std::optional<int32_t> value = std::nullopt) {
    if (value) {
      TzkSqlParamList params{IntParam(1, *value)};
      TzkMemoryStream ignored;
      EXPECT_EQ(0, statement.SetParams(params, &ignored)) << Parked();
    }
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement.Exec(cursor, 0, &reply)) << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{"(no cursor)"};
  }
};

TEST_F(SqlMinMaxKeptTextTest, KeptStatementsFollowRowsAndIndexes) {
  const std::vector<std::string> texts = {"SELECT MAX(A) FROM M", "SELECT MIN(A) FROM M", "SELECT MAX(B) FROM M",
                                          "SELECT MIN(B) FROM M", "SELECT MAX(C) FROM M", "SELECT MIN(A) + 1 FROM M"};
  std::vector<std::unique_ptr<TzkAbstractStatement, TzkServerObjectDeleter>> statements;
  for (const std::string& text : texts) statements.push_back(Prepared(text));
  // With a parameter: the same order for every value.
  auto parameterized = Prepared("SELECT MIN(A) FROM M WHERE B >= ?");
  auto check = [&](const std::string& after) {
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string unindexed = texts[i];
      unindexed.replace(unindexed.find("FROM M"), 6, "FROM S");
      EXPECT_EQ(Executed(*statements[i]), QueryRows(unindexed)) << texts[i] << " after " << after;
    }
    for (const int32_t value : {-1000, 1, 50, 1000})
      EXPECT_EQ(Executed(*parameterized, value), QueryRows("SELECT MIN(A) FROM S WHERE B >= " + std::to_string(value)))
          << value << " after " << after;
  };
  check("nothing (no rows)");
  const std::vector<std::string> changes = {
      "INSERT INTO {T} VALUES (NULL, NULL, NULL)",
      "INSERT INTO {T} VALUES (5, 50, 'e'), (9, -3, 'i'), (-2, 7, 'b'), (7, NULL, NULL)",
      "DELETE FROM {T} WHERE A = 9",
      "UPDATE {T} SET A = 11, B = 60 WHERE A = -2",
      "DELETE FROM {T} WHERE A IS NULL",
      "INSERT INTO {T} VALUES (NULL, 1, 'z')",
  };
  for (const std::string& change : changes) {
    Both(change);
    check(change);
  }
  // A change the statement sees inside the transaction, then rolled back.
  Exec("START TRANSACTION");
  Both("INSERT INTO {T} VALUES (100, 200, 'zz'), (-100, -200, 'a')");
  check("an insert inside a transaction");
  Exec("ROLLBACK");
  check("a rolled back insert");
  // The index choice follows the indexes the table has now.
  for (const std::string& change :
       {std::string("DROP INDEX M.MA"), std::string("CREATE INDEX MA ON M (B)"), std::string("DROP INDEX M.MB"),
        std::string("CREATE INDEX MD ON M (A DESC)"), std::string("ALTER TABLE M ADD COLUMN X INTEGER"),
        std::string("ALTER TABLE S ADD COLUMN X INTEGER"), std::string("DROP INDEX M.MD"),
        std::string("CREATE UNIQUE INDEX MB ON M (A)"), std::string("ALTER TABLE M DROP COLUMN X"),
        std::string("ALTER TABLE S DROP COLUMN X")}) {
    Exec(change);
    check(change);
    Both("UPDATE {T} SET A = A + 1 WHERE A IS NOT NULL");
    check(change + " and an update");
  }
  Both("DELETE FROM {T}");
  check("all rows deleted");
}

}  // namespace
