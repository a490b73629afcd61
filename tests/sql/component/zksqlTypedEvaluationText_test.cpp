// Typed evaluation of conditions (a column against a parameter or a
// literal, BETWEEN, LIKE against a parameter) answers what the value path
// answers: every statement is prepared once with typed evaluation and once
// without, and both run for each parameter set in turn; rows and error
// messages must be the same. Columns of every numeric type with
// NULLs and edge values, parameters of several types (and NULL), mirrored
// comparisons, a grouped column in HAVING, LIKE with escapes and case.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksqlEngineTestFixture.h"
#include "zksqlTypedCompare.h"

namespace {

// A parameter: its field type and native bytes (empty: NULL).
struct TParam {
  TzkFieldType Type;
  std::vector<uint8_t> Bytes;
};

template <class T>
TParam Native(TzkFieldType type, T value) {
  TParam p{type, std::vector<uint8_t>(sizeof(T))};
  std::memcpy(p.Bytes.data(), &value, sizeof(T));
  return p;
}
TParam Int(int32_t v) { return Native(zktInt32, v); }
TParam Big(int64_t v) { return Native(zktInt64, v); }
TParam Small(int16_t v) { return Native(zktInt16, v); }
TParam Real(double v) { return Native(zktDouble, v); }
TParam Text(const std::string& s) { return {zktNullString, std::vector<uint8_t>(s.begin(), s.end())}; }
TParam Null(TzkFieldType type = zktInt32) { return {type, {}}; }

class SqlTypedEvaluationTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    const char* rows[] = {
        "(0, 0, 0, 0, 0, 0, 0, 0, 0, 'alpha one')",
        "(5, 5, 5, 5, 5, 5, 5, 5.0, 5, 'beta five')",
        "(255, -128, 65535, -32768, -2147483648, 4294967295, -9223372036854775807, -1e300, 2.5, 'Gamma 5%')",
        "(127, 127, 1, 32767, 2147483647, 2147483648, 9223372036854775807, 5.000000000001, -2.5, 'a_c')",
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        "(200, -5, 300, -5, -5, 2147483647, 1099511627776, 2.5, 5.0001, 'abc')",
        "(1, -1, 2, -1, 1, 7, -1, -0.0, 0.1, 'ALPHA TWO')",
    };
    ASSERT_EQ(0, Run("CREATE TABLE TT (U TINYINT, S SHORTINT, W WORD, I16 SMALLINT, I32 INTEGER, D DWORD, "
                     "I64 BIGINT, R DOUBLE PRECISION, M MONEY, C VARCHAR(20))",
                     &message_))
        << message_;
    for (const char* row : rows)
      ASSERT_EQ(0, Run(std::string("INSERT INTO TT VALUES ") + row, &message_)) << row << ": " << message_;
  }
  void TearDown() override { zkSqlSetTypedEvaluation(true); }

  // The rows (or "error: <message>") of a statement run with the values.
  std::vector<std::string> Execute(TzkAbstractStatement& statement, const std::vector<TParam>& values) {
    TzkSqlParamList params;
    for (const TParam& value : values) {
      TzkSqlParamDesc param;
      param.direction = 1;
      param.dataType = static_cast<uint8_t>(value.Type);
      param.value = value.Bytes;
      params.push_back(param);
    }
    TzkMemoryStream ignored;
    if (!params.empty() && statement.SetParams(params, &ignored) != 0) return {"error: " + Parked()};
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (statement.Exec(cursor, 0, &reply) != 0) return {"error: " + Parked()};
    return cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
  }
  TzkServerObjectPtr<TzkAbstractStatement> Prepared(const std::string& text) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    EXPECT_EQ(0, statement->Prepare(0, text, &error)) << text << ": " << Parked();
    return statement;
  }

  // The statement prepared once with typed evaluation and once without,
  // each run for every parameter set in turn (re-executions keep what the
  // first execution prepared); the rows or errors must be the same.
  // Answers the typed runs' rows, joined, so that callers can check they
  // are not all empty or failed.
  std::string Check(const std::string& text, const std::vector<std::vector<TParam>>& runs) {
    zkSqlSetTypedEvaluation(true);
    auto typed = Prepared(text);
    zkSqlSetTypedEvaluation(false);
    auto plain = Prepared(text);
    std::string seen;
    for (size_t i = 0; i < runs.size(); ++i) {
      zkSqlSetTypedEvaluation(true);
      const std::vector<std::string> rows = Execute(*typed, runs[i]);
      zkSqlSetTypedEvaluation(false);
      const std::vector<std::string> expected = Execute(*plain, runs[i]);
      EXPECT_EQ(expected, rows) << text << " run " << i;
      for (const std::string& row : rows) seen += row + ";";
    }
    zkSqlSetTypedEvaluation(true);
    return seen;
  }

  std::string message_;
};

TEST_F(SqlTypedEvaluationTextTest, ComparisonsOfEveryNumericColumnAnswerAsTheValuePath) {
  const std::vector<std::vector<TParam>> values = {
      {Int(5)},          {Int(-5)},           {Int(0)},        {Big(2147483648LL)}, {Big(-9223372036854775807LL)},
      {Small(-32768)},   {Real(5.0)},         {Real(2.5)},     {Real(5.0 + 1e-12)}, {Real(-0.0)},
      {Text("5")},       {Text("abc")},       {Null()},        {Null(zktDouble)},   {Int(255)},
      {Int(2147483647)}, {Big(4294967295LL)}, {Real(1e300)}};
  const char* columns[] = {"U", "S", "W", "I16", "I32", "D", "I64", "R", "M"};
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  std::string seen;
  for (const char* column : columns) {
    for (const char* op : ops) {
      seen += Check(zkFormat("SELECT COUNT(*) FROM TT WHERE %s %s ?", column, op), values);
      seen += Check(zkFormat("SELECT COUNT(*) FROM TT WHERE ? %s %s", op, column), values);
    }
    for (const char* literal : {"5", "-1", "2.5", "4294967295", "CAST(NULL AS INTEGER)", "'5'", "-9223372036854775807"})
      seen += Check(zkFormat("SELECT COUNT(*), SUM(I32) FROM TT WHERE %s < %s OR %s = %s", column, literal, column,
                             literal),
                    {{}});
  }
  EXPECT_NE(seen.find("3;"), std::string::npos);
}

TEST_F(SqlTypedEvaluationTextTest, BetweenAndGroupedColumnsAnswerAsTheValuePath) {
  const std::vector<std::vector<TParam>> bounds = {
      {Int(0), Int(5)},     {Int(-5), Int(255)}, {Real(2.5), Real(5.0)}, {Int(5), Int(0)},   {Null(), Int(5)},
      {Int(0), Null()},     {Big(-1), Big(2147483648LL)}, {Text("1"), Int(5)}, {Int(1), Real(5.0 + 1e-12)}};
  for (const char* column : {"U", "S", "W", "I16", "I32", "D", "I64", "R", "M"}) {
    Check(zkFormat("SELECT COUNT(*) FROM TT WHERE %s BETWEEN ? AND ?", column), bounds);
    Check(zkFormat("SELECT COUNT(*) FROM TT WHERE %s NOT BETWEEN ? AND ?", column), bounds);
  }
  Check("SELECT COUNT(*) FROM TT WHERE I32 BETWEEN -5 AND 5 AND R BETWEEN 0 AND 5", {{}});
  // In HAVING a grouped column reads the group's key, not a record.
  const std::string having =
      Check("SELECT I32, COUNT(*) FROM TT GROUP BY I32 HAVING I32 > ?", {{Int(0)}, {Int(-6)}, {Null()}, {Real(1.0)}});
  EXPECT_NE(having.find("2147483647|1;"), std::string::npos);
  Check("SELECT R, COUNT(*) FROM TT GROUP BY R HAVING R BETWEEN ? AND ?", {{Real(0), Real(5)}, {Int(-1), Int(3)}});
  // Grouping along an index: the walked key, not a record, holds the
  // grouped columns' values.
  ASSERT_EQ(0, Run("CREATE INDEX TTI ON TT (I32)", &message_)) << message_;
  ASSERT_EQ(0, Run("CREATE INDEX TTC ON TT (C)", &message_)) << message_;
  const std::string keyed = Check(
      "SELECT CASE WHEN I32 > ? THEN 'big' WHEN I32 BETWEEN ? AND 0 THEN 'low' ELSE 'small' END, COUNT(*) "
      "FROM TT GROUP BY I32",
      {{Int(0), Int(-5)}, {Int(-6), Int(-10)}, {Real(1.5), Null()}});
  EXPECT_NE(keyed.find("big|1;"), std::string::npos);
  Check("SELECT CASE WHEN C LIKE ? THEN 'yes' ELSE 'no' END, COUNT(*) FROM TT GROUP BY C",
        {{Text("%a%")}, {Text("%e")}, {Null(zktNullString)}});
}

TEST_F(SqlTypedEvaluationTextTest, LikeAgainstParametersAnswersAsTheValuePath) {
  const std::vector<std::vector<TParam>> patterns = {
      {Text("%a%")}, {Text("a_c")}, {Text("%")},      {Null(zktNullString)}, {Text("%A%")},
      {Text("")},    {Text("%a%")}, {Text("%5!%")},   {Text("alpha%")},      {Text("%five")}};
  const std::string seen = Check("SELECT COUNT(*) FROM TT WHERE C LIKE ?", patterns);
  EXPECT_NE(seen.find("5;"), std::string::npos);
  Check("SELECT COUNT(*) FROM TT WHERE C NOT LIKE ?", patterns);
  Check("SELECT COUNT(*) FROM TT WHERE C LIKE ? ESCAPE '!'", patterns);
  Check("SELECT COUNT(*) FROM TT WHERE UPPER(C) LIKE ?", patterns);
  Check("SELECT COUNT(*) FROM TT WHERE C || 'x' LIKE ?", patterns);
  Check("SELECT C FROM TT WHERE C LIKE ? ORDER BY C", patterns);
}

// MIN and MAX of 8-bit text columns compare the stored bytes (the collator
// over 7-bit texts unconverted, the units of a column without a locale):
// the answers must be the value path's, for every column kind, over no row,
// one row and many, with NULLs, ties that differ in case only, texts that
// are not 7-bit, grouped, and again after writes and a rollback.
TEST_F(SqlTypedEvaluationTextTest, MinAndMaxOfTextColumnsAnswerAsTheValuePath) {
  ASSERT_EQ(0, Run("CREATE TABLE MM (G INTEGER, V VARCHAR(12), L VARCHAR(12) LOCALE 1033, "
                   "N VARCHAR(12) LOCALE 1033 IGNORE NONSPACE, C CHAR(6), K VARCHAR(12) CODEPAGE 1251)",
                   &message_))
      << message_;
  const char* texts[] = {"'abc'", "'ABC'", "'Abc'", "'ab'", "''", "'a-b'", "'zeta'", "NULL", "'r' || NCHR(233) || 'sum'",
                         "'resume'", "NCHR(1078) || 'a'", "'~x'", "'Zeta'", "'abc '", "NULL", "'abc'"};
  int32_t g = 0;
  for (const char* text : texts) {
    ASSERT_EQ(0, Run(zkFormat("INSERT INTO MM VALUES (%d, %s, %s, %s, %s, %s)", g % 5, text, text, text, text, text),
                     &message_))
        << text << ": " << message_;
    ++g;
  }
  const std::vector<std::vector<TParam>> ranges = {{Int(0), Int(4)}, {Int(9), Int(20)}, {Int(3), Int(3)},
                                                   {Int(1), Int(2)}, {Null(), Int(4)},  {Int(0), Int(0)}};
  const char* all =
      "SELECT MIN(V), MAX(V), MIN(L), MAX(L), MIN(N), MAX(N), MIN(C), MAX(C), MIN(K), MAX(K) FROM MM "
      "WHERE G BETWEEN ? AND ?";
  const std::string seen = Check(all, ranges);
  EXPECT_NE(seen.find("Zeta"), std::string::npos) << seen;
  for (const char* column : {"V", "L", "N", "C", "K"}) {
    Check(zkFormat("SELECT MAX(%s) FROM MM WHERE G BETWEEN ? AND ?", column), ranges);
    Check(zkFormat("SELECT MIN(%s), COUNT(%s) FROM MM WHERE G BETWEEN ? AND ?", column, column), ranges);
    Check(zkFormat("SELECT G, MIN(%s), MAX(%s) FROM MM WHERE G BETWEEN ? AND ? GROUP BY G", column, column), ranges);
  }
  // The same prepared statements after an insert, after a rollback and
  // after a delete, each against a statement prepared afresh.
  zkSqlSetTypedEvaluation(true);
  auto typed = Prepared(all);
  const std::vector<TParam> wide = {Int(0), Int(9)};
  const auto fresh = [&] {
    auto statement = Prepared(all);
    return Execute(*statement, wide);
  };
  EXPECT_EQ(fresh(), Execute(*typed, wide));
  ASSERT_EQ(0, Run("INSERT INTO MM VALUES (1, '0', '0', '0', '0', '0'), (2, '~~', '~~', '~~', '~~', '~~')", &message_))
      << message_;
  const std::vector<std::string> inserted = Execute(*typed, wide);
  EXPECT_EQ(fresh(), inserted);
  ASSERT_EQ(0, Run("START TRANSACTION", &message_)) << message_;
  ASSERT_EQ(0, Run("DELETE FROM MM WHERE V = '0' OR V = '~~'", &message_)) << message_;
  EXPECT_EQ(fresh(), Execute(*typed, wide));
  EXPECT_NE(inserted, Execute(*typed, wide));
  ASSERT_EQ(0, Run("ROLLBACK", &message_)) << message_;
  EXPECT_EQ(inserted, Execute(*typed, wide));
  ASSERT_EQ(0, Run("DELETE FROM MM", &message_)) << message_;
  EXPECT_EQ(fresh(), Execute(*typed, wide));
}

// SUM and AVG of signed integer columns add the stored integers: the same
// sums, averages and overflow errors as the value path, over no row, one
// and many, with NULLs, grouped, DISTINCT, and through an index's keys.
TEST_F(SqlTypedEvaluationTextTest, SumAndAverageOfIntegerColumnsAnswerAsTheValuePath) {
  const std::vector<std::vector<TParam>> ranges = {{Int(-5), Int(5)},      {Int(100), Int(200)}, {Int(0), Int(0)},
                                                   {Null(), Int(5)},       {Big(-2147483648LL), Big(2147483647LL)},
                                                   {Int(1), Int(1)}};
  std::string seen;
  for (const char* column : {"I16", "I32", "I64", "U", "S", "W", "D", "R", "M"}) {
    seen += Check(zkFormat("SELECT SUM(%s), AVG(%s), COUNT(%s) FROM TT WHERE I32 BETWEEN ? AND ?", column, column,
                           column),
                  ranges);
    Check(zkFormat("SELECT SUM(DISTINCT %s), AVG(DISTINCT %s) FROM TT WHERE I32 BETWEEN ? AND ?", column, column),
          ranges);
    Check(zkFormat("SELECT I16, SUM(%s), AVG(%s) FROM TT WHERE I32 BETWEEN ? AND ? GROUP BY I16", column, column),
          ranges);
  }
  // 5 + 9223372036854775807 overflows: the same error on both paths.
  const std::string overflow = Check("SELECT SUM(I64) FROM TT WHERE I64 > ?", {{Int(0)}, {Int(6)}});
  EXPECT_NE(overflow.find("error"), std::string::npos) << overflow;
  // The average of 9223372036854775807 alone rounds to 2^63 as a double:
  // beyond the Int64 range, it overflows as the sum does.
  const std::string average = Check("SELECT AVG(I64) FROM TT WHERE I64 > ?", {{Big(9223372036854775806LL)}, {Int(0)}});
  EXPECT_NE(average.find("error"), std::string::npos) << average;
  ASSERT_EQ(0, Run("CREATE INDEX TTI ON TT (I32)", &message_)) << message_;
  seen = Check("SELECT COUNT(*), SUM(I32), AVG(I32) FROM TT WHERE I32 BETWEEN ? AND ?", ranges);
  EXPECT_NE(seen.find("4|1|0;"), std::string::npos) << seen;
}

}  // namespace
