// The merge join from SQL text: every JOIN query runs with the nested loop
// alone and with the merge join alone (which skips its size refusals) and
// must give the same rows; the plan log tells that the merge ran or why it
// declined. The tables hold NULL keys, runs of duplicates, fixed strings of
// two lengths and texts under a case-insensitive locale, so that a merge
// comparing otherwise than `=` loses or invents rows.
#include <algorithm>

#include "zksqlEngineTestFixture.h"
#include "zksqlRowBuilder.h"

namespace {

class SqlMergeJoinTextTest : public SqlEngineTextTest {
 protected:
  ~SqlMergeJoinTextTest() override { zkSqlSetJoinStrategyMaskForTesting(previousMask_); }
  void SetUp() override {
    Open();
    for (const char* text : {
             "CREATE TABLE A (K INTEGER, B BIGINT, F5 CHAR(5), V VARCHAR(10), T VARCHAR(10) LOCALE 1033 IGNORE NONSPACE,"
             " ID INTEGER)",
             "CREATE TABLE B (K INTEGER, B BIGINT, F10 CHAR(10), V VARCHAR(10), T VARCHAR(10) LOCALE 1033 IGNORE NONSPACE,"
             " ID INTEGER)",
             // A run of three 2s against a run of two; NULLs on both sides;
             // keys on one side only.
             "INSERT INTO A VALUES (1, 1, 'abc', 'abc', 'abc', 1), (2, 2, 'x', 'x', 'ABC', 2), (2, 2, 'x', 'X', 'b', 3),"
             " (2, NULL, NULL, 'x ', NULL, 4), (NULL, 5, 'abc', NULL, 'B', 5), (7, 7, 'zz', 'zz', 'zz', 6)",
             "INSERT INTO B VALUES (2, 2, 'abc', 'x', 'Abc', 11), (2, 3, 'x', 'x', 'B', 12), (NULL, NULL, NULL, NULL,"
             " NULL, 13), (3, 1, 'y', 'abc', 'q', 14), (9, 5, 'zz', 'ZZ', 'ZZ', 15), (-1, -1, 'abc  ', 'abc ', 'a', 16)",
         })
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }

  // The rows (sorted "ID|ID" texts, NULL as "-") and the plan log of a
  // query under the mask.
  std::vector<std::string> Rows(uint32_t mask, const std::string& text, std::string* log = nullptr) {
    zkSqlSetJoinStrategyMaskForTesting(mask);
    std::vector<uint8_t> reply;
    std::vector<std::string> rows = QueryRows(text, &reply);
    if (log) *log = Narrowed(reply);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The log holds the merge join's own "Merge join" line.
  static bool Merged(const std::string& log) {
    size_t lines = 0;
    for (size_t at = log.find("Merge join"); at != std::string::npos; at = log.find("Merge join", at + 1))
      if (log.compare(at, 17, "Merge join deemed") != 0) ++lines;
    return lines > 0;
  }

  void Exec(const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_ << Parked(); }

  uint32_t previousMask_ = zkSqlJoinStrategyMask();
  std::string message_;
};

constexpr uint32_t kMergeAlone = zkSqlJoinMergeAllowed;
constexpr uint32_t kLoopAlone = zkSqlJoinNestedLoopOnly;

TEST_F(SqlMergeJoinTextTest, MergeAloneGivesTheNestedLoopsRows) {
  struct Case {
    const char* on;
    bool merged;  // the merge join runs (else it declines and the loop runs)
    const char* alsoMergedAs = "";  // the one outer kind it runs under besides
  };
  const Case cases[] = {
      {"A.K = B.K", true},
      {"A.K = B.K AND A.B = B.B", true},
      {"A.B = B.K", true},    // Int64 against Int32: one Int64 key
      {"A.F5 = B.F10", true}, // fixed strings compare without trailing blanks
      {"A.V = B.V", true},    // 'x ' is no 'x' for a VARCHAR
      {"A.F5 = B.V", true},   // trimmed on one side only
      {"A.T = B.T", true},    // collated: "a" < "B" < "b", unlike code units
      {"A.B = B.B AND A.T = B.T", true},  // an integer and a text in one key
      {"B.K = A.K", true},
      // A restriction in ON filters the NULL-supplying side only; on a
      // preserved side (or both, FULL) it is no simple relation.
      {"A.K = B.K AND A.ID < 5", false, "RIGHT OUTER"},
      {"A.K = B.K AND B.ID > 11", false, "LEFT OUTER"},
  };
  // In memory (keys as bytes) and through indirection tables (no memory).
  for (const uint64_t memoryLimit : {UINT64_MAX, uint64_t{0}}) {
    const uint64_t previousLimit = zkSqlSetMergeJoinMemoryLimitForTesting(memoryLimit);
    for (const char* kind : {"INNER", "LEFT OUTER", "RIGHT OUTER", "FULL OUTER"}) {
      for (const Case& c : cases) {
        const std::string text = std::string("#L + #V + SELECT A.ID, B.ID FROM A ") + kind + " JOIN B ON " + c.on;
        SCOPED_TRACE(text + (memoryLimit == 0 ? " (tables)" : " (memory)"));
        std::string log;
        const std::vector<std::string> merged = Rows(kMergeAlone, text, &log);
        EXPECT_EQ(Rows(kLoopAlone, text), merged);
        // An INNER join becomes a comma join before it runs: no JOIN node.
        EXPECT_EQ((c.merged || std::string(kind) == c.alsoMergedAs) && std::string(kind) != "INNER", Merged(log))
            << log;
      }
    }
    zkSqlSetMergeJoinMemoryLimitForTesting(previousLimit);
  }
}

TEST_F(SqlMergeJoinTextTest, RunsPairAsBlocksAndNullKeysNeverPair) {
  // A's run of three 2s against B's two: six rows; the NULL keys meet no
  // partner and come back only NULL-extended.
  EXPECT_EQ(Rows(kMergeAlone, "SELECT A.ID, B.ID FROM A LEFT OUTER JOIN B ON A.K = B.K"),
            (std::vector<std::string>{"1|-", "2|11", "2|12", "3|11", "3|12", "4|11", "4|12", "5|-", "6|-"}));
  const std::vector<std::string> full = Rows(kMergeAlone, "SELECT A.ID, B.ID FROM A FULL OUTER JOIN B ON A.K = B.K");
  for (const char* row : {"5|-", "-|13", "1|-", "6|-", "-|14", "-|15", "-|16"})
    EXPECT_EQ(1, std::count(full.begin(), full.end(), row)) << row;
  EXPECT_EQ(13u, full.size());
}

TEST_F(SqlMergeJoinTextTest, FullJoinWithDisjointKeys) {
  Exec("CREATE TABLE L (K INTEGER)");
  Exec("CREATE TABLE R (K INTEGER)");
  Exec("INSERT INTO L VALUES (1), (2), (3)");
  Exec("INSERT INTO R VALUES (10), (20)");
  EXPECT_EQ(Rows(kMergeAlone, "SELECT L.K, R.K FROM L FULL OUTER JOIN R ON L.K = R.K"),
            (std::vector<std::string>{"-|10", "-|20", "1|-", "2|-", "3|-"}));
}

TEST_F(SqlMergeJoinTextTest, InMemoryMergeOrdersTheWholeIntegerRange) {
  // 32-bit keys sort packed with the entry number: the sign is flipped so
  // that the range's ends order as values, a SMALLINT meets an INTEGER,
  // NULLs stay apart and a long run faces many single keys. The same rows
  // in memory, through indirection tables (no memory) and by the loop.
  Exec("CREATE TABLE PL (K SMALLINT, ID INTEGER)");
  Exec("CREATE TABLE PR (K INTEGER, ID INTEGER)");
  Exec("INSERT INTO PL VALUES (5, 1), (-3, 2), (NULL, 3), (0, 4), (5, 5), (-32768, 6), (32767, 7), (NULL, 8), (1, 9)");
  Exec("INSERT INTO PR VALUES (2147483647, 11), (5, 12), (-2147483648, 13), (NULL, 14), (-3, 15), (0, 16), (5, 17),"
       " (-32768, 18), (1, 19), (-1, 20), (5, 21)");
  Exec("INSERT INTO PR SELECT K, ID + 100 FROM PR WHERE K = 5");
  for (const char* kind : {"INNER", "LEFT OUTER", "RIGHT OUTER", "FULL OUTER"}) {
    for (const char* on : {"PL.K = PR.K", "PR.K = PL.K"}) {
      const std::string text = std::string("#L + #V + SELECT PL.ID, PR.ID FROM PL ") + kind + " JOIN PR ON " + on;
      SCOPED_TRACE(text);
      const std::vector<std::string> expected = Rows(kLoopAlone, text);
      for (const uint64_t memoryLimit : {uint64_t{0}, UINT64_MAX}) {
        const uint64_t previousLimit = zkSqlSetMergeJoinMemoryLimitForTesting(memoryLimit);
        std::string log;
        EXPECT_EQ(expected, Rows(kMergeAlone, text, &log)) << memoryLimit;
        zkSqlSetMergeJoinMemoryLimitForTesting(previousLimit);
        EXPECT_EQ(std::string(kind) != "INNER", Merged(log)) << log;
      }
    }
  }
  // Six 5s on the right (three copied) against two on the left.
  const std::vector<std::string> rows =
      Rows(kMergeAlone, "SELECT PL.ID, PR.ID FROM PL LEFT OUTER JOIN PR ON PL.K = PR.K");
  EXPECT_EQ(12, std::count_if(rows.begin(), rows.end(), [](const std::string& row) {
              return row.rfind("1|", 0) == 0 || row.rfind("5|", 0) == 0;
            }));
}

TEST_F(SqlMergeJoinTextTest, RefusalsAreLoggedAndTheLoopRuns) {
  Exec("CREATE TABLE SMALL (K INTEGER)");
  Exec("CREATE TABLE BIG (K INTEGER)");
  Exec("INSERT INTO SMALL VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)");
  // 10240 rows: more than 50 times SMALL's 10, and more than the hash
  // join's 1000 times, so that it declines first.
  Exec("INSERT INTO BIG SELECT K FROM SMALL");
  for (int i = 0; i < 10; ++i) Exec("INSERT INTO BIG SELECT K + 10 FROM BIG");
  Exec("CREATE TABLE E (K INTEGER, D FLOAT)");
  Exec("INSERT INTO E VALUES (1, 1.0), (2, 2.0)");
  struct Case {
    uint32_t mask;
    const char* query;
    const char* reason;
  };
  const Case cases[] = {
      {zkSqlJoinMergeAllowed | zkSqlJoinHashAllowed, "SELECT SMALL.K FROM SMALL LEFT OUTER JOIN BIG ON SMALL.K = BIG.K",
       "Mismatched table sizes - merge-joined deemed sub-optimal"},
      {kMergeAlone, "SELECT A.ID FROM A LEFT OUTER JOIN B USING (K)", "Join is natural or using -> Can't use merge join."},
      {kMergeAlone, "SELECT K FROM A NATURAL LEFT OUTER JOIN B", "Join is natural or using -> Can't use merge join."},
      {kMergeAlone, "#I - SELECT A.ID FROM A LEFT OUTER JOIN B ON A.K = B.K", "optimization disabled"},
      {kMergeAlone, "SELECT A.ID FROM A LEFT OUTER JOIN B ON A.K = B.K OR A.ID = B.ID",
       "More than one logical term in join condition"},
      {kMergeAlone, "SELECT A.ID FROM A LEFT OUTER JOIN B ON A.K = B.K AND A.ID < 3",
       "is not a simple relation between A and B"},
      // `=` on a DOUBLE is a tolerance no key holds.
      {kMergeAlone, "SELECT A.ID FROM A LEFT OUTER JOIN E ON A.K = E.D",
       "Simple merge join execution failed or was deemed sub-optimal"},
  };
  for (const Case& c : cases) {
    std::string log;
    const std::string text = std::string("#L + #V + ") + c.query;
    const std::vector<std::string> rows = Rows(c.mask, text, &log);
    EXPECT_NE(std::string::npos, log.find(c.reason)) << c.query << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("Using standard join")) << c.query;
    EXPECT_EQ(Rows(kLoopAlone, text), rows) << c.query;
  }
}

TEST_F(SqlMergeJoinTextTest, JoinIndexesServeDirectlyOnlyInTheJoinsOwnOrder) {
  // An index on K reads A in place; a case-insensitive index on V cannot
  // order the case-sensitive `=` and gets an indirection table instead.
  Exec("CREATE INDEX AK ON A (K)");
  Exec("CREATE INDEX BK ON B (K)");
  Exec("CREATE INDEX AV ON A (V IGNORE CASE)");
  Exec("CREATE INDEX BV ON B (V IGNORE CASE)");
  for (const char* on : {"A.K = B.K", "A.V = B.V"}) {
    for (const char* kind : {"LEFT OUTER", "RIGHT OUTER", "FULL OUTER"}) {
      const std::string text = std::string("#L + #V + SELECT A.ID, B.ID FROM A ") + kind + " JOIN B ON " + on;
      std::string log;
      EXPECT_EQ(Rows(kLoopAlone, text), Rows(kMergeAlone, text, &log)) << text;
      const bool direct = std::string(on) == "A.K = B.K";
      EXPECT_EQ(direct, log.find("Table has a join index") != std::string::npos) << text << "\n" << log;
    }
  }
}

TEST_F(SqlMergeJoinTextTest, WhereRestrictionsNarrowOnlyWhereNoPartnerChanges) {
  // The IS NULL anti-join: B's rows must not be narrowed before the join.
  for (const char* query :
       {"SELECT A.ID FROM A LEFT OUTER JOIN B ON A.K = B.K WHERE B.ID IS NULL",
        "SELECT A.ID, B.ID FROM A INNER JOIN B ON A.K = B.K WHERE A.ID > 2",
        "SELECT A.ID, B.ID FROM A LEFT OUTER JOIN B ON A.K = B.K WHERE A.ID > 2 AND B.ID < 12",
        "SELECT A.ID, B.ID FROM A RIGHT OUTER JOIN B ON A.K = B.K WHERE B.ID > 11",
        "SELECT A.ID, B.ID FROM A FULL OUTER JOIN B ON A.K = B.K WHERE A.ID IS NULL OR B.ID IS NULL"}) {
    EXPECT_EQ(Rows(kLoopAlone, query), Rows(kMergeAlone, query)) << query;
  }
}

}  // namespace

namespace {

TEST_F(SqlMergeJoinTextTest, ADirectSideTenTimesTheOtherDropsTheMerge) {
  // BIG is read in place through its unique index on K (which also keeps
  // the hash join out); with more than ten times SMALL's rows, looking BIG
  // up from SMALL is cheaper and the merge is dropped without a line.
  Exec("CREATE TABLE SMALL (K INTEGER)");
  Exec("CREATE TABLE BIG (K INTEGER)");
  Exec("INSERT INTO SMALL VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10), (11), (12)");
  Exec("INSERT INTO BIG SELECT K FROM SMALL");
  for (int i = 0; i < 4; ++i) Exec("INSERT INTO BIG SELECT K + (SELECT MAX(K) FROM BIG) FROM BIG");
  Exec("CREATE UNIQUE INDEX BK ON BIG (K)");
  const std::string text = "#L + #V + SELECT SMALL.K, BIG.K FROM SMALL LEFT OUTER JOIN BIG ON SMALL.K = BIG.K";
  // BIG read along its index, and BIG copied into memory: the same drop.
  for (const uint64_t memoryLimit : {uint64_t{0}, UINT64_MAX}) {
    const uint64_t previousLimit = zkSqlSetMergeJoinMemoryLimitForTesting(memoryLimit);
    for (const uint32_t mask : {zkSqlJoinAllStrategies | zkSqlOptimizerAllowed, kMergeAlone}) {
      std::string log;
      const std::vector<std::string> rows = Rows(mask, text, &log);
      EXPECT_EQ(12u, rows.size());
      EXPECT_NE(std::string::npos, log.find("Table has a join index")) << log;
      // Allowed alone, the merge skips the size test and runs.
      EXPECT_EQ(mask == kMergeAlone, Merged(log)) << memoryLimit << "\n" << log;
    }
    zkSqlSetMergeJoinMemoryLimitForTesting(previousLimit);
  }
}

}  // namespace
