// The write path of short statements inside a transaction: one-row INSERTs
// and UPDATEs run through the storage's level holds (the index header and
// last leaf kept by key inserts, the data block kept by record updates and
// read back from there). What they write must read back the same in the
// writing transaction, stay invisible to another session until COMMIT,
// vanish with ROLLBACK, and keep the index in key order, over many rows in
// any key order.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlWritePathTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(0, Run("CREATE TABLE W (K INTEGER, B INTEGER, T VARCHAR(20), UNIQUE (K))", &message_)) << message_;
    ASSERT_EQ(0, Run("CREATE TABLE V (K INTEGER, B INTEGER)", &message_)) << message_;
  }

  // A statement prepared once and run with Int32 parameters.
  struct TPrepared {
    TzkServerObjectPtr<TzkAbstractStatement> Statement;
    TzkSqlParamList Params;
  };
  TPrepared Prepare(const std::string& text, size_t params) {
    TPrepared p{NewStatement(), TzkSqlParamList(params)};
    TzkMemoryStream error;
    EXPECT_EQ(0, p.Statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return p;
  }
  TzkErrorCode Exec(TPrepared& p, std::vector<int32_t> values) {
    for (size_t i = 0; i < values.size(); ++i) p.Params[i] = IntParam(1, values[i]);
    if (!values.empty())
      if (const TzkErrorCode code = p.Statement->SetParams(p.Params, nullptr)) return code;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    return p.Statement->Exec(cursor, 0, &reply);
  }

  // A query of a second session on the same database folder.
  std::vector<std::string> OtherRows(const std::string& text) {
    if (!otherDatabase_) {
      TzkServerObjectPtr<TzkAbstractSession> session;
      EXPECT_EQ(0, engine_->OpenSessionEx(session, "other", 20706, 0, "", ""));
      otherSession_.reset(static_cast<TzkServerSession*>(session.release()));
      EXPECT_EQ(0, otherSession_->OpenDatabase(otherDatabase_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                               folder_.string()));
    }
    TzkServerObjectPtr<TzkAbstractStatement> statement;
    EXPECT_EQ(0, otherDatabase_->AllocStatement(statement, 0));
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (code == 0) code = statement->Exec(cursor, 0, &reply);
    EXPECT_EQ(0, code) << text << ": " << Parked();
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
  }

  void TearDown() override {
    otherDatabase_.reset();
    otherSession_.reset();
  }

  std::string message_;
  TzkServerObjectPtr<TzkServerSession> otherSession_;
  TzkServerObjectPtr<TzkAbstractDatabase> otherDatabase_;
};

std::string Rows(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + ";";
  return text;
}

// One-row INSERTs by key into the unique index in ascending, descending and
// shuffled order, a refused duplicate among them: the own transaction sees
// every row in key order through the index, another session none until
// COMMIT; ROLLBACK takes a run back whole and the next run goes on.
TEST_F(SqlWritePathTextTest, OneRowInsertsInAnyKeyOrderReadBackInIndexOrder) {
  auto insert = Prepare("INSERT INTO W VALUES (?, ?, 'x')", 2);
  auto start = Prepare("START TRANSACTION", 0);
  auto commit = Prepare("COMMIT", 0);
  auto rollback = Prepare("ROLLBACK", 0);
  const int32_t n = 1500;
  std::vector<int32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 0);
  std::vector<int32_t> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::vector<int32_t> descending(keys.rbegin(), keys.rend());
  int32_t committed = 0;
  int32_t base = 0;
  for (const auto* order : {&keys, &descending, &shuffled}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(base) + (keep ? " commit" : " rollback"));
      ASSERT_EQ(0, Exec(start, {})) << Parked();
      for (int32_t k : *order) ASSERT_EQ(0, Exec(insert, {base + k * 2, k})) << Parked();
      // The same key again: refused, the transaction goes on.
      EXPECT_NE(0, Exec(insert, {base + (*order)[n / 2] * 2, -1}));
      EXPECT_EQ(0, Exec(insert, {base + 1, 7})) << Parked();
      const std::string count = std::to_string(committed + n + 1);
      EXPECT_EQ(std::vector<std::string>{count}, QueryRows("SELECT COUNT(*) FROM W"));
      EXPECT_EQ(std::vector<std::string>{std::to_string(committed)}, OtherRows("SELECT COUNT(*) FROM W"));
      // The index walks the keys in order, from the first of this run on.
      const std::vector<std::string> walked =
          QueryRows("SELECT K FROM W WHERE K >= " + std::to_string(base) + " AND K < " + std::to_string(base + 6) +
                    " ORDER BY K");
      EXPECT_EQ(Rows(walked), Rows({std::to_string(base), std::to_string(base + 1), std::to_string(base + 2),
                                    std::to_string(base + 4)}));
      const std::vector<std::string> point = QueryRows("SELECT B FROM W WHERE K = " + std::to_string(base + 2 * 777));
      EXPECT_EQ(point, std::vector<std::string>{"777"});
      ASSERT_EQ(0, Exec(keep ? commit : rollback, {})) << Parked();
      if (keep) committed += n + 1;
      EXPECT_EQ(std::vector<std::string>{std::to_string(committed)}, QueryRows("SELECT COUNT(*) FROM W"));
      EXPECT_EQ(std::vector<std::string>{std::to_string(committed)}, OtherRows("SELECT COUNT(*) FROM W"));
    }
    base += 10 * n;
  }
  // Every key once, in order, and the index agrees with the table.
  const std::vector<std::string> ordered = QueryRows("SELECT K FROM W ORDER BY K");
  ASSERT_EQ(static_cast<int32_t>(ordered.size()), committed);
  std::vector<int32_t> values;
  for (const std::string& k : ordered) values.push_back(std::stoi(k));
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
  EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM W WHERE K >= 0"), std::vector<std::string>{std::to_string(committed)});
}

// UPDATEs of a range and by key, then DELETEs and INSERTs, in one
// transaction (the changed data blocks are kept and read from there): the
// own reads see each change at once, another session the committed values,
// ROLLBACK the values before; the same run committed sticks.
TEST_F(SqlWritePathTextTest, UpdatesReadBackInTheTransactionAndRollBack) {
  for (const char* table : {"W", "V"}) {
    SCOPED_TRACE(table);
    const std::string t = table;
    ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
    auto fill = Prepare("INSERT INTO " + t + " (K, B) VALUES (?, ?)", 2);
    for (int32_t k = 0; k < 2000; ++k) ASSERT_EQ(0, Exec(fill, {k, k % 10})) << Parked();
    ASSERT_EQ(0, Run("COMMIT", &message_)) << message_;
    const std::vector<std::string> before = QueryRows("SELECT SUM(B), COUNT(*) FROM " + t);
    ASSERT_EQ(before, std::vector<std::string>{"9000|2000"});
    auto range = Prepare("UPDATE " + t + " SET B = B + 1 WHERE K >= ? AND K < ?", 2);
    auto byKey = Prepare("UPDATE " + t + " SET B = B + 100 WHERE K = ?", 1);
    auto remove = Prepare("DELETE FROM " + t + " WHERE K = ?", 1);
    auto insert = Prepare("INSERT INTO " + t + " (K, B) VALUES (?, ?)", 2);
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "commit" : "rollback");
      ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
      ASSERT_EQ(0, Exec(range, {100, 1100})) << Parked();
      EXPECT_EQ(QueryRows("SELECT SUM(B) FROM " + t), std::vector<std::string>{"10000"});
      EXPECT_EQ(QueryRows("SELECT B FROM " + t + " WHERE K = 105"), std::vector<std::string>{"6"});
      for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(0, Exec(byKey, {(i * 7) % 2000})) << Parked();
      EXPECT_EQ(QueryRows("SELECT SUM(B) FROM " + t), std::vector<std::string>{"40000"});
      ASSERT_EQ(0, Exec(range, {0, 2000})) << Parked();
      for (int32_t k = 500; k < 700; ++k) ASSERT_EQ(0, Exec(remove, {k})) << Parked();
      for (int32_t k = 500; k < 600; ++k) ASSERT_EQ(0, Exec(insert, {k, 1})) << Parked();
      const std::vector<std::string> changed = QueryRows("SELECT SUM(B), COUNT(*) FROM " + t);
      EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM " + t + " WHERE K >= 500 AND K < 700"), std::vector<std::string>{"100"});
      EXPECT_EQ(OtherRows("SELECT SUM(B), COUNT(*) FROM " + t), before);
      ASSERT_EQ(0, Run(keep ? "COMMIT" : "ROLLBACK", &message_)) << message_;
      EXPECT_EQ(QueryRows("SELECT SUM(B), COUNT(*) FROM " + t), keep ? changed : before);
      EXPECT_EQ(OtherRows("SELECT SUM(B), COUNT(*) FROM " + t), keep ? changed : before);
    }
  }
}

// A prepared INSERT whose values are bare parameters writes them from the
// parameters' slots: integer and text parameters into the columns that
// take them, NULLs, values outside a column (refused, the rows written
// before kept), a negated parameter and a parameter inside an expression,
// each statement run first with other values, read back as written.
TEST_F(SqlWritePathTextTest, BareParametersOfAnInsertAreWrittenAsGiven) {
  ASSERT_EQ(0, Run("CREATE TABLE P (N INTEGER, S SMALLINT, T VARCHAR(5), W VARCHAR(80))", &message_)) << message_;
  auto param = [](TzkFieldType type, std::optional<int64_t> number, const char* text = nullptr) {
    TzkSqlParamDesc p;
    p.direction = 1;
    p.dataType = static_cast<uint8_t>(type);
    if (text) {
      p.value.assign(text, text + std::strlen(text));
      p.value.push_back(0);
    } else if (number) {
      const int size = type == zktInt64 ? 8 : type == zktInt16 ? 2 : 4;
      for (int i = 0; i < size; ++i) p.value.push_back(static_cast<uint8_t>(static_cast<uint64_t>(*number) >> (8 * i)));
    }
    return p;
  };
  const auto i32 = [&](std::optional<int64_t> v) { return param(zktInt32, v); };
  const auto text = [&](const char* v) { return param(zktNullString, std::nullopt, v); };
  const std::string eighty(80, 'w');
  struct Case {
    const char* name;
    const char* values;  // the INSERT's value list
    TzkSqlParamList params;
    const char* row;  // what reads back; nullptr: refused
  };
  const std::vector<Case> cases = {
      {"integers and texts", "(?, ?, ?, ?)", {i32(5), i32(-7), text("abc"), text("long")}, "5|-7|abc|long"},
      {"NULLs", "(?, ?, ?, ?)", {i32(std::nullopt), i32(std::nullopt), text(nullptr), text(nullptr)}, "-|-|-|-"},
      {"edges", "(?, ?, ?, ?)", {i32(INT32_MIN), i32(-32768), text("abcde"), text(eighty.c_str())},
       "-2147483648|-32768|abcde|"},
      {"Int64 and Int16 parameters", "(?, ?, ?, ?)",
       {param(zktInt64, INT32_MAX), param(zktInt16, 32767), text(""), text("x")}, "2147483647|32767||x"},
      {"Int64 past INTEGER", "(?, ?, ?, ?)", {param(zktInt64, 3000000000LL), i32(1), text("a"), text("a")}, nullptr},
      {"past SMALLINT", "(?, ?, ?, ?)", {i32(1), i32(32768), text("a"), text("a")}, nullptr},
      {"text past VARCHAR(5)", "(?, ?, ?, ?)", {i32(1), i32(1), text("abcdef"), text("a")}, nullptr},
      {"text past VARCHAR(80)", "(?, ?, ?, ?)", {i32(1), i32(1), text("a"), text((eighty + "w").c_str())}, nullptr},
      {"negated and in an expression", "(-?, ? + 1, ?, ?)", {i32(5), i32(7), text("ab"), text("cd")}, "-5|8|ab|cd"},
  };
  std::vector<std::string> expected;
  int32_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto insert = Prepare(std::string("INSERT INTO P VALUES ") + c.values, c.params.size());
    // The same statement run twice: first with the column's own types,
    // then with this case's values.
    insert.Params = {i32(1000 + key), i32(1), text("p"), text("q")};
    ASSERT_EQ(0, insert.Statement->SetParams(insert.Params, nullptr)) << Parked();
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    ASSERT_EQ(0, insert.Statement->Exec(cursor, 0, &reply)) << Parked();
    const bool negated = c.values[1] == '-';
    expected.push_back((negated ? "-" : "") + std::to_string(1000 + key) + (negated ? "|2|p|q" : "|1|p|q"));
    ++key;
    insert.Params = c.params;
    ASSERT_EQ(0, insert.Statement->SetParams(insert.Params, nullptr)) << Parked();
    const TzkErrorCode code = insert.Statement->Exec(cursor, 0, &reply);
    if (!c.row) {
      EXPECT_NE(0, code);
      continue;
    }
    ASSERT_EQ(0, code) << Parked();
    std::string row = c.row;
    if (std::string(c.name) == "edges") row += eighty;
    expected.push_back(row);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> rows = QueryRows("SELECT N, S, T, W FROM P");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
}

}  // namespace
