// The sqllogictest runner's own parts: the digest, the value printing of
// the format, the script reader and the judging of records (over SQLite,
// whose answers the corpus records), and the differential runner's
// comparison of answers and its shrinker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zksltDifferential.h"
#include "zksltEngines.h"
#include "zksltExpected.h"
#include "zksltMd5.h"
#include "zksltRunner.h"
#include "zksltScript.h"
#include "zksqlRowBuilder.h"
#include "zksqlStartup.h"
#include "zksrStartup.h"

namespace {

std::string Md5(const std::vector<std::string>& pieces) {
  TzkSltMd5 md5;
  for (const auto& piece : pieces) md5.Update(piece);
  return md5.HexDigest();
}

TEST(SltMd5, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5({}));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5({"abc"}));
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Md5({"message ", "digest"}));
  const std::string eighty = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a", Md5({eighty}));
  // Pieces that straddle the 64-byte blocks and the padding boundary.
  EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a", Md5({eighty.substr(0, 55), eighty.substr(55, 9), eighty.substr(64)}));
  // The format's hash: each value followed by a line feed.
  EXPECT_EQ(Md5({"1\n2\n"}), zkSltHash({"1", "2"}));
}

TEST(SltValues, PrintedAsTheFormatPrintsThem) {
  EXPECT_EQ("1.500", zkSltPrintReal(1.5));
  EXPECT_EQ("-0.333", zkSltPrintReal(-1.0 / 3));
  EXPECT_EQ("0.000", zkSltPrintReal(-0.0));
  EXPECT_EQ("-0.000", zkSltPrintReal(-0.0001));
  // At most 16 significant digits, zeros after them.
  EXPECT_EQ("-9223372036854776000.000", zkSltPrintReal(-9223372036854775808.0));
  EXPECT_EQ("10000000000000.250", zkSltPrintReal(1e13 + 0.25));
  EXPECT_EQ(-2, zkSltRealToInteger(-2.7));
  EXPECT_EQ(INT64_MAX, zkSltRealToInteger(1e30));
  EXPECT_EQ(INT64_MIN, zkSltRealToInteger(-1e30));
  EXPECT_EQ(12, zkSltTextToInteger(" 12abc"));
  EXPECT_EQ(-5, zkSltTextToInteger("-5"));
  EXPECT_EQ(0, zkSltTextToInteger("abc"));
  EXPECT_DOUBLE_EQ(2.5, zkSltTextToReal("2.5x"));
  EXPECT_EQ("(empty)", zkSltPrintText(""));
  EXPECT_EQ("a@b@", zkSltPrintText("a\tb\x7f"));
  EXPECT_EQ("2.0", zkSltRealAsText(2.0));
  EXPECT_EQ("1.5", zkSltRealAsText(1.5));
}

TEST(SltScript, RecordsConditionsAndComments) {
  const std::string script =
      "# a comment\r\n"
      "statement ok\r\n"
      "CREATE TABLE t(a INTEGER)\r\n"
      "\r\n"
      "onlyif mssql  # this is allowed\n"
      "skipif sqlite\n"
      "query IT rowsort lbl\n"
      "SELECT a,\n"
      "  b FROM t\n"
      "----\n"
      "1\n"
      "x\n"
      "\n"
      "hash-threshold 8\n"
      "\n"
      "statement error\n"
      "DROP TABLE nothing\n"
      "\n"
      "halt\n";
  const auto records = zkSltParse(script);
  ASSERT_EQ(5u, records.size());
  EXPECT_EQ(TzkSltRecordKind::StatementOk, records[0].kind);
  EXPECT_EQ(2, records[0].line);
  EXPECT_EQ("CREATE TABLE t(a INTEGER)", records[0].sql);
  const TzkSltRecord& query = records[1];
  EXPECT_EQ(TzkSltRecordKind::Query, query.kind);
  EXPECT_EQ(7, query.line);
  EXPECT_EQ("IT", query.types);
  EXPECT_EQ(TzkSltSortMode::RowSort, query.sort);
  EXPECT_EQ("lbl", query.label);
  EXPECT_EQ("SELECT a,\n  b FROM t", query.sql);
  EXPECT_EQ((std::vector<std::string>{"1", "x"}), query.expected);
  EXPECT_FALSE(query.RunsFor("zelkor"));
  EXPECT_TRUE(query.RunsFor("mssql"));
  EXPECT_EQ(8, records[2].threshold);
  EXPECT_EQ(TzkSltRecordKind::StatementError, records[3].kind);
  EXPECT_EQ(TzkSltRecordKind::Halt, records[4].kind);
  EXPECT_THROW(zkSltParse("query IX\nSELECT 1\n"), std::runtime_error);
  EXPECT_THROW(zkSltParse("frobnicate\n"), std::runtime_error);
}

// Our engine's pragma lines among a record's SQL lines are SQL; every other
// "#" line (also "#T" before the record and in its expected values, and a
// "#" word that is no pragma) is a comment.
TEST(SltScript, EnginePragmaLinesAreSqlOtherHashLinesComments) {
  const auto records = zkSltParse(
      "#T 100\n"
      "statement ok\n"
      "#T 2000\n"
      "#TRIGGERS are no pragma\n"
      "#OPT name value\n"
      "SELECT 1 FROM t\n"
      "\n"
      "query I nosort\n"
      "#I -\n"
      "SELECT a FROM t\n"
      "----\n"
      "#S\n"
      "1\n");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("#T 2000\n#OPT name value\nSELECT 1 FROM t", records[0].sql);
  EXPECT_EQ("#I -\nSELECT a FROM t", records[1].sql);
  EXPECT_EQ((std::vector<std::string>{"1"}), records[1].expected);
  for (const char* pragma : {"#B", "#I +", "#L", "#OPT", "#S", "#T 5", "#V"}) EXPECT_TRUE(zkSltIsEnginePragma(pragma));
  for (const char* comment : {"#", "# T", "#t 5", "#TRIGGERS", "#Tx"}) EXPECT_FALSE(zkSltIsEnginePragma(comment));
}

// A rule's SQL pattern with "@@" looks at the syntax error's position.
TEST(SltRules, AnAtPatternMatchesAtTheSyntaxErrorsPosition) {
  EXPECT_EQ("SELECT - @@+ 1 FROM t", zkSltMarkErrorPosition("SELECT - + 1 FROM t", "Syntax error at line 1 pos 10: x"));
  EXPECT_EQ("SELECT a\nFROM @@t", zkSltMarkErrorPosition("SELECT a\nFROM t", "Syntax error at line 2, pos 6: x"));
  EXPECT_EQ("SELECT 1", zkSltMarkErrorPosition("SELECT 1", "Type mismatch"));
  const auto path = std::filesystem::temp_directory_path() / "zkslt_rules_test.txt";
  {
    std::ofstream out(path);
    out << "refused | ^Syntax error | @@\\+ | no unary plus\n"
           "refused | ^Syntax error | -\\s?@@- | one sign\n";
  }
  const std::vector<TzkSltRule> rules = zkSltLoadRules(path.string());
  std::filesystem::remove(path);
  TzkSltFailure failure;
  failure.outcome = TzkSltOutcome::Refused;
  failure.sql = "SELECT a + - + b FROM t";
  failure.message = "Syntax error at line 1 pos 14: x";
  ASSERT_NE(nullptr, zkSltExplain(rules, failure));
  EXPECT_EQ("no unary plus", zkSltExplain(rules, failure)->reason);
  failure.sql = "SELECT - - b FROM t";
  failure.message = "Syntax error at line 1 pos 10: x";
  ASSERT_NE(nullptr, zkSltExplain(rules, failure));
  EXPECT_EQ("one sign", zkSltExplain(rules, failure)->reason);
  // The same texts with the error elsewhere: no rule.
  failure.message = "Syntax error at line 1 pos 19: x";
  EXPECT_EQ(nullptr, zkSltExplain(rules, failure));
  failure.outcome = TzkSltOutcome::WrongResult;
  failure.message = "Syntax error at line 1 pos 10: x";
  EXPECT_EQ(nullptr, zkSltExplain(rules, failure));
}

// Every verdict the runner gives, on SQLite.
TEST(SltRunner, JudgesEachRecord) {
  const std::string script =
      "statement ok\n"
      "CREATE TABLE t(a INTEGER, b VARCHAR(5))\n\n"
      "statement ok\n"
      "INSERT INTO t VALUES(2,'b'),(1,''),(3,NULL)\n\n"
      "query IT rowsort\n"  // passes once sorted
      "SELECT a, b FROM t\n----\n1\n(empty)\n2\nb\n3\nNULL\n\n"
      "query I valuesort\n"  // passes
      "SELECT a FROM t\n----\n1\n2\n3\n\n"
      "query I nosort\n"  // hashed and right
      "SELECT a FROM t ORDER BY a\n----\n3 values hashing to " +
      zkSltHash({"1", "2", "3"}) +
      "\n\n"
      "query R nosort\n"  // wrong result
      "SELECT a FROM t ORDER BY a\n----\n1.000\n2.000\n4.000\n\n"
      "query I nosort same\n"  // first of a label
      "SELECT a FROM t ORDER BY a\n----\n1\n2\n3\n\n"
      "query I nosort same\n"  // right values, but not the label's
      "SELECT a FROM t ORDER BY a DESC\n----\n3\n2\n1\n\n"
      "query II nosort\n"  // wrong column count
      "SELECT a FROM t\n----\n\n"
      "statement error\n"  // unexpected success
      "SELECT 1\n\n"
      "statement ok\n"  // refused
      "SELECT * FROM missing\n\n"
      "onlyif zelkor\n"
      "statement ok\n"  // skipped on SQLite
      "SELECT 1\n\n"
      "halt\n\n"
      "statement ok\n"
      "SELECT 1\n";
  // The line of the n-th line starting with `head`.
  auto lineOf = [&](const std::string& head, int nth = 1) {
    int32_t line = 1;
    for (size_t at = 0; at < script.size(); at = script.find('\n', at) + 1, ++line) {
      if (script.compare(at, head.size(), head) == 0 && --nth == 0) return line;
    }
    return 0;
  };
  auto engine = zkSltMakeSqliteEngine();
  const auto folder = std::filesystem::temp_directory_path() / "zkslt_runner_test";
  const TzkSltFileRun run = zkSltRunScript(*engine, script, folder);
  EXPECT_TRUE(run.halted);
  EXPECT_EQ(11, run.run);
  EXPECT_EQ(1, run.skipped);
  EXPECT_EQ(6, run.passed);
  std::vector<std::pair<int32_t, TzkSltOutcome>> failures;
  for (const auto& failure : run.failures) failures.emplace_back(failure.line, failure.outcome);
  EXPECT_EQ((std::vector<std::pair<int32_t, TzkSltOutcome>>{{lineOf("query R"), TzkSltOutcome::WrongResult},
                                                             {lineOf("query I nosort same", 2), TzkSltOutcome::WrongResult},
                                                             {lineOf("query II"), TzkSltOutcome::WrongResult},
                                                             {lineOf("statement error"), TzkSltOutcome::UnexpectedSuccess},
                                                             {lineOf("statement ok", 3), TzkSltOutcome::Refused}}),
            failures);
  ASSERT_EQ(5u, run.failures.size());
  EXPECT_EQ((std::vector<std::string>{"1.000", "2.000", "3.000"}), run.failures[0].got);
  EXPECT_EQ("no such table: missing", run.failures[4].message);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // One query in two runs when sampled; statements all run.
  const TzkSltFileRun sampled = zkSltRunScript(*engine, script, folder, {}, 2);
  EXPECT_EQ(run.run - 3, sampled.run);
  // Run as "zelkor" (zkslt --as): the onlyif-zelkor record runs, and
  // passes on SQLite too.
  const TzkSltFileRun as = zkSltRunScript(*engine, script, folder, {}, 1, {}, "zelkor");
  EXPECT_EQ(run.run + 1, as.run);
  EXPECT_EQ(0, as.skipped);
  EXPECT_EQ(run.passed + 1, as.passed);
}

TzkSltAnswer Answer(int32_t columns, std::vector<std::string> values) {
  TzkSltAnswer answer;
  answer.ok = true;
  answer.columns = columns;
  answer.values = std::move(values);
  return answer;
}

TEST(SltDifferential, AnswersCompareAsMultisetsAndInOrderByTheOrderByColumns) {
  TzkSltQuery unordered;
  TzkSltQuery bySecond;
  bySecond.orderBy = {{1, true, " NULLS LAST"}};
  TzkSltAnswer refused;
  refused.message = "no";
  const TzkSltAnswer base = Answer(2, {"1", "b", "2", "a", "3", "a"});
  const struct {
    const char* what;
    TzkSltAnswer other;
    const TzkSltQuery* query;
    bool same;
  } cases[] = {
      {"rows in another order, no ORDER BY", Answer(2, {"3", "a", "1", "b", "2", "a"}), &unordered, true},
      {"another multiset", Answer(2, {"1", "b", "2", "a", "3", "b"}), &unordered, false},
      {"a row missing", Answer(2, {"1", "b", "2", "a"}), &unordered, false},
      {"other columns", Answer(3, {"1", "b", "2", "a", "3", "a"}), &unordered, false},
      {"ties on the ORDER BY column swapped", Answer(2, {"1", "b", "3", "a", "2", "a"}), &bySecond, true},
      {"ORDER BY column out of sequence", Answer(2, {"2", "a", "1", "b", "3", "a"}), &bySecond, false},
      {"refused by one", refused, &unordered, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, zkSltSameAnswer(base, c.other, *c.query)) << c.what;
    EXPECT_EQ(c.same, zkSltSameAnswer(c.other, base, *c.query)) << c.what;
  }
  // -0 and 0 tie on an ORDER BY column (printed apart, they are one value):
  // rows tied on them may come in any order, and are still two values.
  const TzkSltAnswer zeros = Answer(2, {"9", "-0.000", "8", "0.000", "7", "-0.000"});
  EXPECT_TRUE(zkSltSameAnswer(zeros, Answer(2, {"8", "0.000", "9", "-0.000", "7", "-0.000"}), bySecond));
  EXPECT_FALSE(zkSltSameAnswer(zeros, Answer(2, {"8", "0.000", "9", "0.000", "7", "-0.000"}), bySecond));
  EXPECT_FALSE(zkSltSameAnswer(zeros, Answer(2, {"9", "-0.000", "8", "1.000", "7", "-0.000"}), bySecond));
  EXPECT_TRUE(zkSltSameAnswer(refused, refused, unordered));
  bySecond.head = "SELECT a, b FROM t";
  bySecond.orderBy.push_back({0, false, ""});
  EXPECT_EQ("SELECT a, b FROM t ORDER BY 2 DESC NULLS LAST, 1", bySecond.Text());
}

// A fake difference that needs table t1, two of its statements, one WHERE
// conjunct and (in the second case) the ORDER BY: the shrinker keeps just
// those, whatever else the reproducer held.
TEST(SltDifferential, ShrinkerDropsTablesStatementsAndClausesTheDifferenceDoesNotNeed) {
  for (const bool needsOrder : {false, true}) {
    std::vector<TzkSltStatement> script;
    for (const std::string table : {"t0", "t1", "t2"}) {
      script.push_back({"CREATE TABLE " + table + " (a INTEGER)", "", table, true});
      for (int row = 0; row < 9; ++row) {
        const std::string insert = "INSERT INTO " + table + " VALUES (" + std::to_string(row) + ")";
        script.push_back({insert, insert, table, false});
      }
      script.push_back({"CREATE INDEX i" + table + " ON " + table + " (a)", "", table, false});
      script.push_back({"DROP INDEX " + table + ".i" + table, "", table, false});
    }
    TzkSltQuery query;
    query.head = "SELECT a FROM t1";
    query.where = {"a > 0", "a = 3", "a < 8"};
    query.group = " GROUP BY a";
    query.having = " HAVING COUNT(*) > 0";
    query.orderBy = {{0, false, ""}};
    auto has = [](const std::vector<TzkSltStatement>& s, const std::string& text) {
      return std::any_of(s.begin(), s.end(), [&](const TzkSltStatement& x) { return x.ours == text; });
    };
    int probes = 0;
    zkSltShrink(script, query, [&](const std::vector<TzkSltStatement>& s, const TzkSltQuery& q) {
      ++probes;
      return has(s, "CREATE TABLE t1 (a INTEGER)") && has(s, "INSERT INTO t1 VALUES (3)") &&
             has(s, "CREATE INDEX it1 ON t1 (a)") && std::count(q.where.begin(), q.where.end(), "a = 3") == 1 &&
             (!needsOrder || !q.orderBy.empty());
    });
    std::vector<std::string> kept;
    for (const TzkSltStatement& statement : script) kept.push_back(statement.ours);
    EXPECT_EQ((std::vector<std::string>{"CREATE TABLE t1 (a INTEGER)", "INSERT INTO t1 VALUES (3)",
                                        "CREATE INDEX it1 ON t1 (a)"}),
              kept);
    EXPECT_EQ("SELECT a FROM t1 WHERE a = 3 GROUP BY a" + std::string(needsOrder ? " ORDER BY 1" : ""), query.Text());
    // Runs of statements, not one probe per subset: a few per statement.
    EXPECT_LT(probes, 200) << needsOrder;
  }
}

// An UPDATE only SQLite accepts, and only over one of its rows: our
// INTEGER column cannot hold 5000 * 1000000 (SQLite's integers are 64-bit).
// The shrinker keeps the table and that row, and drops the other tables,
// rows and index changes and the WHERE conjuncts, all replayed on both
// engines.
TEST(SltDifferential, ShrinkerKeepsWhatADataChangeOnlyOneEngineAcceptsNeeds) {
  TzkStorageStarted storage;
  TzkSqlStarted sql;
  const auto folder = std::filesystem::temp_directory_path() / "zkslt_shrink_statement_test";
  std::vector<TzkSltStatement> script;
  for (const std::string table : {"t0", "t1", "t2"}) {
    const std::string create = "CREATE TABLE " + table + " (a INTEGER, b VARCHAR(10))";
    script.push_back({create, create, table, true});
    for (const int a : {1, 2, 5000, 3, 4, 5, 6}) {
      const std::string insert = "INSERT INTO " + table + " VALUES (" + std::to_string(a) + ", 'x')";
      script.push_back({insert, insert, table, false});
    }
    const std::string index = "CREATE INDEX i" + table + " ON " + table + " (a)";
    script.push_back({index, index, table, false});
  }
  TzkSltQuery change;
  change.head = "UPDATE t1 SET a = a * 1000000";
  change.where = {"a > 0", "b = 'x'"};
  zkSltShrinkDisagreement(folder, script, change, "");
  std::vector<std::string> kept;
  for (const TzkSltStatement& statement : script) kept.push_back(statement.ours);
  EXPECT_EQ((std::vector<std::string>{"CREATE TABLE t1 (a INTEGER, b VARCHAR(10))", "INSERT INTO t1 VALUES (5000, 'x')"}),
            kept);
  EXPECT_EQ("UPDATE t1 SET a = a * 1000000", change.Text());
  // A statement both engines take alike is left as it was.
  const std::vector<TzkSltStatement> before = script;
  TzkSltQuery alike;
  alike.head = "DELETE FROM t1";
  alike.where = {"a > 0"};
  zkSltShrinkDisagreement(folder, script, alike, "");
  EXPECT_EQ(before.size(), script.size());
  EXPECT_EQ("DELETE FROM t1 WHERE a > 0", alike.Text());
  std::filesystem::remove_all(folder);
}

// A query kept prepared on our engine: its slots are its values in the
// texts compared and "?" in the one prepared; replayed, the script's
// Prepare and Execute steps run it with their values, and the request
// after the changes (rows through a view, a new column) runs it again with
// the query's values, answering what SQLite answers to the text anew.
TEST(SltDifferential, AKeptQueryRunsAgainAfterTheScriptsChanges) {
  TzkStorageStarted storage;
  TzkSqlStarted sql;
  const auto folder = std::filesystem::temp_directory_path() / "zkslt_kept_replay_test";
  const std::string slot0 = std::string(1, kzkSltSlotOpen) + "0" + kzkSltSlotClose;
  const std::string slot1 = std::string(1, kzkSltSlotOpen) + "1" + kzkSltSlotClose;
  TzkSltQuery query;
  query.head = "SELECT v.a, v.b FROM v";
  query.where = {"v.b <> " + slot1, "v.a > " + slot0};
  query.params = {'I', 'T'};
  query.values = {"1", "'zz'"};
  query.types = "IT";
  query.kept = true;
  query.orderBy = {{0, false, ""}};
  EXPECT_EQ("SELECT v.a, v.b FROM v WHERE v.b <> ? AND v.a > ? ORDER BY 1", query.KeptText());
  EXPECT_EQ("SELECT v.a, v.b FROM v WHERE v.b <> 'zz' AND v.a > 1 ORDER BY 1", query.Text(true));
  EXPECT_EQ((std::vector<std::pair<char, std::string>>{{'T', "'zz'"}, {'I', "1"}}), query.Params(query.values));

  std::vector<TzkSltStatement> script;
  for (const std::string text : {"CREATE TABLE t (a INTEGER, b VARCHAR(8))", "INSERT INTO t VALUES (1, 'p')",
                                 "CREATE VIEW v AS SELECT t.a, t.b FROM t"})
    script.push_back({text, text, "t", text.starts_with("CREATE TABLE")});
  script.push_back({"", "", "", false, TzkSltStep::Prepare, {}});
  script.push_back({"", "", "", false, TzkSltStep::Execute, {"0", "'p'"}});
  for (const std::string text : {"INSERT INTO t VALUES (2, 'x'), (3, 'zz'), (0, 'y')", "ALTER TABLE t ADD COLUMN c INTEGER",
                                 "UPDATE t SET a = a + 4 WHERE b = 'x'"})
    script.push_back({text, text, "t", false});
  TzkSltAnswer got, want;
  ASSERT_TRUE(zkSltReplayFresh(folder, script, &query, true, "", query.Text(true), query.types,
                               zkSqlJoinStrategyMask(), got, want));
  EXPECT_TRUE(got.ok) << got.message;
  EXPECT_EQ((std::vector<std::string>{"6", "x"}), got.values);
  EXPECT_TRUE(zkSltSameAnswer(got, want, query));
  std::filesystem::remove_all(folder);
}

}  // namespace
