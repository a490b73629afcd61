// The hash join from SQL text: the differential runner (every join query
// under "#I -", the default strategies, the hash join alone and the merge
// join alone gives one row multiset), the refusals that size and shape
// decide with their log lines, keys compared as "=" compares them (padded
// texts, one collation for both sides), the narrowing of the second table
// only along an index of the join's order, a pool running dry, and the
// verbose plan log of a hash join with the tick source fixed.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "zkllClock.h"
#include "zksqlEngineTestFixture.h"
#include "zksqlJoin.h"
#include "zksqlRowBuilder.h"
#include "zksrHostMemory.h"

namespace {

// The join strategies of one run; the previous mask comes back at its end.
class TMask {
 public:
  explicit TMask(uint32_t mask) : previous_(zkSqlSetJoinStrategyMaskForTesting(mask)) {}
  ~TMask() { zkSqlSetJoinStrategyMaskForTesting(previous_); }
  TMask(const TMask&) = delete;
  TMask& operator=(const TMask&) = delete;

 private:
  uint32_t previous_;
};

// The merge join's in-memory limit of one run (0: indirection tables and
// join indexes only); the previous limit comes back at its end.
class TMergeMemory {
 public:
  explicit TMergeMemory(uint64_t limit) : previous_(zkSqlSetMergeJoinMemoryLimitForTesting(limit)) {}
  ~TMergeMemory() { zkSqlSetMergeJoinMemoryLimitForTesting(previous_); }
  TMergeMemory(const TMergeMemory&) = delete;
  TMergeMemory& operator=(const TMergeMemory&) = delete;

 private:
  uint64_t previous_;
};
constexpr uint64_t kMergeInMemory = UINT64_MAX;
constexpr uint64_t kMergeThroughTables = 0;

class SqlHashJoinTextTest : public SqlEngineTextTest {
 protected:
  void Exec(const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_; }

  // The rows of a query ("v1|v2", NULL as "-"), sorted; `log` the request
  // log's lines, one per entry.
  std::vector<std::string> Rows(const std::string& text, std::vector<std::string>* log = nullptr) {
    std::vector<uint8_t> reply;
    std::vector<std::string> rows = QueryRows(text, &reply);
    if (log) *log = LogLines(reply);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The reply ends with the log: Int32 count, then per line Int32 length
  // and the bytes. The first offset from which that reads to the end.
  static std::vector<std::string> LogLines(const std::vector<uint8_t>& bytes) {
    for (size_t start = 0; start + 4 <= bytes.size(); ++start) {
      const int32_t count = Int32At(bytes, start);
      if (count <= 0 || count > 100000) continue;
      std::vector<std::string> lines;
      size_t at = start + 4;
      bool ok = true;
      for (int32_t i = 0; i < count && ok; ++i) {
        if (at + 4 > bytes.size()) {
          ok = false;
          break;
        }
        const int32_t length = Int32At(bytes, at);
        at += 4;
        if (length < 0 || at + static_cast<size_t>(length) > bytes.size()) {
          ok = false;
          break;
        }
        lines.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(length));
        at += static_cast<size_t>(length);
      }
      if (ok && at == bytes.size()) return lines;
    }
    return {};
  }
  static bool Has(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  static std::string Joined(const std::vector<std::string>& log) {
    std::string text;
    for (const std::string& line : log) text += line + "\n";
    return text;
  }

  std::string message_;
};

// ---- The differential runner ---------------------------------------------------------------------

// Seeded tables: A (40 rows) and B (60 rows) with Int32, Int64, CHAR(5),
// CHAR(10), text under a case-insensitive locale (T), text without locale
// (V) and wide text (W); NULLs and duplicates in every column. B has
// indexes on I, on T and on V (ordinal); E is empty.
class SqlJoinRunnerTest : public SqlHashJoinTextTest {
 protected:
  void SetUp() override {
    Open();
    const char* columns =
        " (ID INTEGER, I INTEGER, L BIGINT, C5 CHAR(5), C10 CHAR(10), T VARCHAR(12) LOCALE 1033,"
        " V VARCHAR(12), W NVARCHAR(12))";
    for (const char* name : {"A", "B", "E"}) Exec(std::string("CREATE TABLE ") + name + columns);
    Fill("A", 40, 12345);
    Fill("B", 60, 777);
    Exec("CREATE INDEX BI ON B (I)");
    Exec("CREATE INDEX BT ON B (T)");
    Exec("CREATE INDEX BV ON B (V)");
  }
  void Fill(const std::string& table, int rows, uint32_t seed) {
    static const char* const kTexts[] = {"abc", "ABC", "Abd", "b", "B", "a", "xyz", "XYZ"};
    uint32_t state = seed;
    const auto next = [&](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % n;
    };
    std::string text = "INSERT INTO " + table + " VALUES ";
    for (int r = 1; r <= rows; ++r) {
      const auto value = [&](uint32_t range) {
        const uint32_t v = next(range + 1);
        return v == range ? std::string("NULL") : std::to_string(v);
      };
      const auto word = [&] {
        const uint32_t v = next(9);
        return v == 8 ? std::string("NULL") : "'" + std::string(kTexts[v]) + "'";
      };
      text += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + value(12) + ", " + value(9) + ", " + word() +
              ", " + word() + ", " + word() + ", " + word() + ", " + word() + ")";
    }
    Exec(text);
    inserts_.push_back(text);
  }

  // The seeded tables in an in-memory SQLite database, the outside
  // oracle: the same INSERT texts; texts without locale or padding and
  // integers compare alike in both dialects.
  struct TOracle {
    sqlite3* db = nullptr;
    ~TOracle() { sqlite3_close(db); }
  };
  void OpenOracle(TOracle& oracle) {
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &oracle.db));
    // LIKE compares case as ours does.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle.db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr));
    for (const char* name : {"A", "B", "E"}) {
      const std::string create = std::string("CREATE TABLE ") + name +
                                 " (ID INTEGER, I INTEGER, L INTEGER, C5 TEXT, C10 TEXT, T TEXT, V TEXT, W TEXT)";
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle.db, create.c_str(), nullptr, nullptr, nullptr));
    }
    for (const std::string& insert : inserts_)
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle.db, insert.c_str(), nullptr, nullptr, nullptr)) << insert;
  }
  // The oracle's rows as Rows gives ours ("v1|v2", NULL as "-"), sorted.
  static std::vector<std::string> OracleRows(TOracle& oracle, const std::string& text) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(oracle.db, text.c_str(), -1, &statement, nullptr))
        << text << ": " << sqlite3_errmsg(oracle.db);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        const unsigned char* value = sqlite3_column_text(statement, i);
        row += value ? reinterpret_cast<const char*>(value) : "-";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> inserts_;
};

TEST_F(SqlJoinRunnerTest, EveryStrategyGivesTheSameRows) {
  struct Case {
    const char* query;
    bool hashed;  // the hash join takes it when it is the only strategy
    bool merged;  // the merge join takes it when it is the only strategy (JOIN nodes)
  };
  const Case cases[] = {
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.L = B.L AND A.I = B.I", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.ID < 20 AND B.L > 2", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.C5 = B.C5", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.C10 = B.C10", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.T = B.T", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.T = B.V", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE B.V = A.T AND A.ID < 4", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.W = B.W", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.W = B.W", true, false},
      {"SELECT A.ID, E.ID FROM A, E WHERE A.I = E.I", true, false},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I", true, true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.I = B.I", true, true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND A.T = B.T", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND B.L < 5", true, true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.C5 = B.C10 AND A.L > 3", true, true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.V = B.V AND A.L = B.L", true, true},
      {"SELECT A.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I IS NULL", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.L = 3", true, false},  // an inner join then
      {"SELECT A.ID, E.ID FROM A LEFT JOIN E ON A.I = E.I", true, true},
      // Integer keys of two widths: one 64-bit key (no hash join).
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.L", false, true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.L = B.I AND A.I = B.I", false, true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.L = B.L AND A.I = B.I AND A.ID > 5", true, true},
      // WHERE's restrictions as filters of a JOIN node's join (copied
      // across the equality); IS [NOT] NULL and OR-terms never are. A
      // WHERE that rejects the NULL side's NULLs makes the join an inner
      // one, a comma join the merge does not serve.
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I IS NULL", true, true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.I = B.I WHERE A.I IS NULL", true, true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE B.I IS NULL", true, true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE A.L IS NOT NULL AND B.ID > 10", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE A.I = 3", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I = 3", true, false},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.I = B.I WHERE B.I > 4 AND A.L < 7", true, false},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE A.L < 5", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.L = 3 OR A.L = 3", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE A.L = 3 OR B.I IS NULL", true, true},
      {"SELECT A.ID, B.ID FROM A JOIN B ON A.T = B.T WHERE A.T = 'abc' AND B.ID < 50", true, false},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I IN (1, 2, 3)", true, true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.V LIKE 'a%'", true, true},
      {"SELECT A.ID, B.ID FROM A JOIN B ON A.C5 = B.C10 WHERE B.C10 = 'abc'", true, false},
      {"SELECT A.ID, B.ID, I FROM A JOIN B USING (I)", false, false},
      {"SELECT * FROM A NATURAL JOIN B", false, false},
      {"SELECT TOP 3, 2 A.ID, B.ID FROM A, B WHERE A.I = B.I ORDER BY A.ID, B.ID", true, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I OR A.L = B.L", false, false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I < B.I AND A.L = B.L", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string text = c.query;
    std::vector<std::string> scanned, byDefault, hashAlone, mergeAlone, mergeTables, log, mergeLog, tablesLog;
    {
      TMask mask(zkSqlJoinAllStrategies);
      scanned = Rows("#I - " + text);
      byDefault = Rows(text);
    }
    {
      TMask mask(zkSqlJoinHashAllowed);
      hashAlone = Rows("#L + " + text, &log);
    }
    {
      // Integer keys are merged in memory; through indirection tables and
      // join indexes when memory is short.
      TMask mask(zkSqlJoinMergeAllowed);
      mergeAlone = Rows("#L + " + text, &mergeLog);
      TMergeMemory memory(kMergeThroughTables);
      mergeTables = Rows("#L + " + text, &tablesLog);
    }
    // Every query but the empty table's and NATURAL's (A and B share every
    // column) has rows.
    EXPECT_FALSE(scanned.empty() && text.find("E.") == std::string::npos && text.find("NATURAL") == std::string::npos);
    EXPECT_EQ(scanned, byDefault);
    EXPECT_EQ(scanned, hashAlone);
    EXPECT_EQ(scanned, mergeAlone);
    EXPECT_EQ(scanned, mergeTables);
    EXPECT_EQ(c.hashed, Has(log, "Driving table:")) << Joined(log);
    EXPECT_EQ(c.merged, Has(mergeLog, "Prep-time:")) << Joined(mergeLog);
    EXPECT_EQ(c.merged, Has(tablesLog, "Prep-time:")) << Joined(tablesLog);
  }
}

// The merge join reading B in place through its index on I (runs of up
// to six equal keys, either side lagging, NULL keys first), then A too:
// a direct side delivers its runs from record copies with the cursor left
// where the run's scan stopped, and gives the nested loop's rows, whole
// rows of both sides, partner-less rows between runs included.
TEST_F(SqlJoinRunnerTest, MergeOverADirectSideWithRunsOfEqualKeys) {
  for (const bool bothDirect : {false, true}) {
    if (bothDirect) Exec("CREATE INDEX AI ON A (I)");
    for (const char* kind : {"LEFT", "RIGHT", "FULL"}) {
      for (const char* columns : {"A.ID, B.ID", "B.V, A.L, B.ID, B.L, A.V, A.ID"}) {
        const std::string query = std::string("SELECT ") + columns + " FROM A " + kind + " JOIN B ON A.I = B.I";
        SCOPED_TRACE(query);
        std::vector<std::string> expected;
        {
          TMask mask(zkSqlJoinNestedLoopOnly);
          expected = Rows(query);
        }
        // Read in place along the index, and copied into memory (the log
        // still names the index).
        for (const uint64_t memoryLimit : {kMergeThroughTables, kMergeInMemory}) {
          TMask mask(zkSqlJoinMergeAllowed);
          TMergeMemory memory(memoryLimit);
          std::vector<std::string> log;
          EXPECT_EQ(expected, Rows("#V + " + query, &log)) << memoryLimit;
          EXPECT_TRUE(Has(log, "Table has a join index")) << Joined(log);
          EXPECT_TRUE(Has(log, "Prep-time:")) << Joined(log);
        }
      }
    }
  }
}

// The nested loop looking B up along an index, one lookup per row of A:
// lookups of a record or a few step through the range (First, Next), and
// once they average more than four records each (B.I: about five per key)
// the range is walked; either way the scan's rows.
TEST_F(SqlJoinRunnerTest, IndexedLookupsGiveTheScansRows) {
  Exec("CREATE INDEX BID ON B (ID)");
  const struct {
    const char* query;
    const char* index;
  } cases[] = {
      {"SELECT A.ID, B.ID FROM A, B WHERE A.ID = B.ID", "Index name:BID"},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I", "Index name:BI"},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.L = B.L", "Index name:BI"},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I", "Index name:BI"},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.T = B.T", "Index name:BT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> scanned, keyed, log;
    {
      TMask mask(zkSqlJoinAllStrategies);
      scanned = Rows(std::string("#I - ") + c.query);
    }
    TMask mask(zkSqlJoinNestedLoopOnly | zkSqlOptimizerAllowed);
    // Twice: the second execution starts with the first one's averages.
    for (int run = 0; run < 2; ++run) {
      keyed = Rows(std::string("#V + ") + c.query, &log);
      EXPECT_EQ(scanned, keyed) << run;
      EXPECT_TRUE(Has(log, c.index)) << Joined(log);
    }
  }
}

// SQLite as an outside oracle where the dialects agree (integer keys,
// unpadded text without locale): the nested loop, the hash join alone
// and the merge join alone each give SQLite's rows.
TEST_F(SqlJoinRunnerTest, AnOutsideOracleAgreesWhereTheDialectsDo) {
  TOracle oracle;
  OpenOracle(oracle);
  const char* const queries[] = {
      "SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I",
      "SELECT A.ID, B.ID FROM A, B WHERE A.L = B.L AND A.I = B.I AND A.ID < 30",
      "SELECT A.ID, B.ID FROM A, B WHERE A.V = B.V",
      "SELECT A.ID, B.ID FROM A JOIN B ON A.V = B.V AND A.I = B.I",
      "SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I",
      "SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.I = B.I",
      "SELECT A.ID, B.ID FROM A FULL JOIN B ON A.V = B.V",
      "SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND B.L < 5",
      "SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I IS NULL",
      "SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE A.I IS NULL OR B.L > 6",
      "SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE A.L = 3",
      "SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.V = B.V WHERE B.V LIKE 'a%'",
      "SELECT A.ID, E.ID FROM A LEFT JOIN E ON A.I = E.I",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const std::vector<std::string> expected = OracleRows(oracle, query);
    EXPECT_FALSE(expected.empty());
    for (const uint32_t strategy : {zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed}) {
      TMask mask(strategy);
      EXPECT_EQ(expected, Rows(query)) << strategy;
    }
    TMask mask(zkSqlJoinMergeAllowed);
    TMergeMemory memory(kMergeThroughTables);
    EXPECT_EQ(expected, Rows(query)) << "merge through tables";
  }
}

// A JOIN node's result holds only the columns the statement names outside
// the join's own ON condition (a qualified name for its side only): every
// place a name may stand (ORDER BY,
// GROUP BY and HAVING, a correlated or an IN sub-query, the ON condition
// of an enclosing join, a derived table's outer query) still reads its
// column, under each strategy.
TEST_F(SqlJoinRunnerTest, AJoinsResultHoldsTheColumnsTheStatementReads) {
  TOracle oracle;
  OpenOracle(oracle);
  const char* const queries[] = {
      "SELECT A.ID FROM A LEFT JOIN B ON A.I = B.I ORDER BY B.L",
      "SELECT A.ID, MAX(B.L) FROM A LEFT JOIN B ON A.I = B.I GROUP BY A.ID HAVING MAX(B.ID) > 30",
      "SELECT A.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.V IN (SELECT B2.V FROM B B2 WHERE B2.L > 4)",
      "SELECT A.ID, (SELECT MAX(B2.ID) FROM B B2 WHERE B2.L = B.L) FROM A LEFT JOIN B ON A.I = B.I",
      "SELECT A.ID, C.ID FROM A LEFT JOIN B ON A.I = B.I LEFT JOIN B C ON B.L = C.I",
      "SELECT D.X FROM (SELECT A.ID AS X, B.L AS Y FROM A LEFT JOIN B ON A.I = B.I) D WHERE D.Y > 3",
      "SELECT B.V, A.ID FROM A RIGHT JOIN B ON A.I = B.I WHERE A.L > 2 OR B.ID < 5",
      // A name under each side's qualifier; one table under two aliases.
      "SELECT A.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.ID > 10",
      "SELECT X.ID, Y.L FROM A X LEFT JOIN A Y ON X.I = Y.I WHERE X.L < Y.ID",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const std::vector<std::string> expected = OracleRows(oracle, query);
    EXPECT_FALSE(expected.empty());
    for (const uint32_t strategy : {zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed}) {
      TMask mask(strategy);
      EXPECT_EQ(expected, Rows(query)) << strategy;
    }
  }
  // A star anywhere keeps every column.
  const std::vector<std::string> all = Rows("SELECT * FROM A LEFT JOIN B ON A.I = B.I");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(15, std::count(all.front().begin(), all.front().end(), '|'));
}

// A SELECT that reads a JOIN node's result column for column (no WHERE,
// grouping or DISTINCT) takes the node's rows as its own result instead of
// copying them again; any other SELECT copies. Either way the rows are the
// outside oracle's, under each strategy, in ORDER BY's order, cut by TOP
// and START; and a prepared statement executed again after the tables
// changed reads the node's result filled anew.
TEST_F(SqlJoinRunnerTest, ASelectTakesTheJoinsRowsWhenItReadsThemColumnForColumn) {
  TOracle oracle;
  OpenOracle(oracle);
  const struct {
    const char* query;
    const char* oracleQuery;  // nil: the same text
    bool handedOver;
    bool ordered;
  } cases[] = {
      {"SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I", nullptr, true, false},
      {"SELECT A.ID, B.L FROM A RIGHT JOIN B ON A.I = B.I AND A.V = B.V", nullptr, true, false},
      {"SELECT A.ID, B.L FROM A FULL JOIN B ON A.I = B.I", nullptr, true, false},
      {"SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I ORDER BY A.ID DESC, B.L", nullptr, true, true},
      {"SELECT TOP 3, 2 A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I ORDER BY A.ID, B.L",
       "SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I ORDER BY A.ID, B.L LIMIT 3 OFFSET 1", true, true},
      // Another column order, a hidden ORDER BY column, WHERE, DISTINCT,
      // an inner JOIN (a comma join then): copied.
      {"SELECT A.ID, B.L FROM A JOIN B ON A.I = B.I AND B.L >= 0 ORDER BY B.L DESC, A.ID", nullptr, false, true},
      {"SELECT B.L, A.ID FROM A LEFT JOIN B ON A.I = B.I", nullptr, false, false},
      {"SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I ORDER BY B.ID, A.ID", nullptr, false, true},
      {"SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I WHERE A.ID > 10", nullptr, false, false},
      {"SELECT DISTINCT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = OracleRows(oracle, c.oracleQuery ? c.oracleQuery : c.query);
    ASSERT_FALSE(expected.empty());
    if (c.ordered) {
      // OracleRows sorts: the order itself comes from SQLite again.
      expected.clear();
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(oracle.db, c.oracleQuery ? c.oracleQuery : c.query, -1, &statement,
                                              nullptr));
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const unsigned char* value = sqlite3_column_text(statement, i);
          row += (i > 0 ? "|" : "") + std::string(value ? reinterpret_cast<const char*>(value) : "-");
        }
        expected.push_back(row);
      }
      sqlite3_finalize(statement);
    }
    for (const uint32_t strategy : {zkSqlJoinNestedLoopOnly, zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed}) {
      TMask mask(strategy);
      const uint64_t before = zkSqlJoinResultsHandedOverForTesting();
      std::vector<std::string> rows = QueryRows(c.query);
      if (!c.ordered) std::sort(rows.begin(), rows.end());
      EXPECT_EQ(expected, rows) << strategy;
      EXPECT_EQ(c.handedOver ? 1u : 0u, zkSqlJoinResultsHandedOverForTesting() - before) << strategy;
    }
  }

  // One prepared statement, executed, the tables changed, executed again.
  auto statement = NewStatement();
  TzkMemoryStream error;
  ASSERT_EQ(0, statement->Prepare(0, "SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I", &error)) << Parked();
  const auto execute = [&] {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    EXPECT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
    std::vector<std::string> rows = cursor ? TextRowsOf(*cursor) : std::vector<std::string>{};
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const uint64_t before = zkSqlJoinResultsHandedOverForTesting();
  EXPECT_EQ(OracleRows(oracle, "SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I"), execute());
  for (const char* change : {"INSERT INTO A (ID, I) VALUES (900, 3)", "DELETE FROM B WHERE L = 2"}) {
    Exec(change);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(oracle.db, change, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(OracleRows(oracle, "SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I"), execute());
  EXPECT_EQ(OracleRows(oracle, "SELECT A.ID, B.L FROM A LEFT JOIN B ON A.I = B.I"), execute());
  EXPECT_EQ(3u, zkSqlJoinResultsHandedOverForTesting() - before);
}

// Parameters changed between executions of one prepared statement.
TEST_F(SqlJoinRunnerTest, ParametersChangedBetweenExecutions) {
  TMask mask(zkSqlJoinHashAllowed);
  for (int limit : {3, 30, 0}) {
    const std::string where = " WHERE A.I = B.I AND A.ID < " + std::to_string(limit);
    std::vector<std::string> scanned = Rows("#I - SELECT A.ID, B.ID FROM A, B" + where);
    std::vector<std::string> log;
    EXPECT_EQ(scanned, Rows("#L + SELECT A.ID, B.ID FROM A, B" + where, &log)) << limit;
    EXPECT_TRUE(Has(log, "Driving table:")) << Joined(log);
  }
}

// One prepared statement executed with a changing Int32 parameter under
// the hash join alone and the merge join alone: each execution's rows are
// the nested loop's for that value (the parameter sits in a join filter
// of ON, in WHERE's restriction copied into the join, and narrows a side
// to nothing).
TEST_F(SqlJoinRunnerTest, PreparedJoinsWithParametersChangedBetweenExecutions) {
  const struct {
    const char* text;
    uint32_t strategy;
    const char* ran;  // the line telling the strategy ran
  } cases[] = {
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.ID < ?", zkSqlJoinHashAllowed, "Driving table:"},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND B.L < ?", zkSqlJoinHashAllowed, "Driving table:"},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND B.L < ?", zkSqlJoinMergeAllowed, "Prep-time:"},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE A.ID < ?", zkSqlJoinHashAllowed, "Driving table:"},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I WHERE A.ID < ?", zkSqlJoinMergeAllowed, "Prep-time:"},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.T = B.T WHERE A.ID > ?", zkSqlJoinMergeAllowed, "Prep-time:"},
  };
  const int values[] = {3, 30, 0, 12, 30};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::vector<std::string>> expected;
    for (int value : values) {
      std::string text = c.text;
      text.replace(text.find('?'), 1, std::to_string(value));
      TMask mask(zkSqlJoinAllStrategies);
      expected.push_back(Rows("#I - " + text));
    }
    TMask mask(c.strategy);
    auto statement = NewStatement();
    TzkMemoryStream error;
    ASSERT_EQ(0, statement->Prepare(0, std::string("#L + ") + c.text, &error)) << Parked();
    for (size_t i = 0; i < std::size(values); ++i) {
      TzkSqlParamList params(1);
      params[0].direction = 1;
      params[0].dataType = zktInt32;
      params[0].value = {static_cast<uint8_t>(values[i]), 0, 0, 0};
      TzkMemoryStream ignored;
      ASSERT_EQ(0, statement->SetParams(params, &ignored)) << Parked();
      TzkServerObjectPtr<TzkAbstractCursor> cursor;
      TzkMemoryStream reply;
      ASSERT_EQ(0, statement->Exec(cursor, 0, &reply)) << Parked();
      ASSERT_TRUE(cursor);
      std::vector<std::string> rows = TextRowsOf(*cursor);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(expected[i], rows) << values[i];
      const std::vector<std::string> log = LogLines(Bytes(reply));
      EXPECT_TRUE(Has(log, c.ran)) << values[i] << "\n" << Joined(log);
    }
  }
}

// ---- Refusals and their lines -----------------------------------------------------------------------

class SqlHashJoinRefusalTest : public SqlHashJoinTextTest {
 protected:
  void SetUp() override {
    Open();
    Exec("CREATE TABLE D (K INTEGER, F FLOAT, TM TIMESTAMP)");
    Exec("CREATE TABLE S (K INTEGER, F FLOAT, TM TIMESTAMP)");
  }
  // `n` rows of S with K = 1..n (doubling inserts).
  void FillS(int n) {
    Exec("INSERT INTO S (K) VALUES (1)");
    for (int have = 1; have < n;) {
      const int add = std::min(have, n - have);
      Exec("INSERT INTO S (K) SELECT TOP " + std::to_string(add) + " K + " + std::to_string(have) + " FROM S");
      have += add;
    }
  }
  std::vector<std::string> VerboseLog(const std::string& query) {
    std::vector<std::string> log;
    Rows("#V + " + query, &log);
    return log;
  }
};

TEST_F(SqlHashJoinRefusalTest, SizeRatioOfDriverToSecondary) {
  TMask mask(zkSqlJoinAllStrategies);
  const std::string query = "SELECT D.K FROM D, S WHERE D.K = S.K";
  // No driver record: declined on the ratio.
  FillS(1000);
  EXPECT_TRUE(Has(VerboseLog(query), "Driver/secondary table ratio too high for hash join"));
  // 1000 times the driver: joined; 1001 times: declined.
  Exec("INSERT INTO D (K) VALUES (7)");
  std::vector<std::string> log = VerboseLog(query);
  EXPECT_TRUE(Has(log, "Driving table:D")) << Joined(log);
  EXPECT_EQ((std::vector<std::string>{"7"}), Rows(query));
  Exec("INSERT INTO S (K) VALUES (1001)");
  log = VerboseLog(query);
  EXPECT_TRUE(Has(log, "Driver/secondary table ratio too high for hash join")) << Joined(log);
  EXPECT_TRUE(Has(log, "Using standard join"));
  // The hash join alone skips the size refusals.
  TMask alone(zkSqlJoinHashAllowed);
  log = VerboseLog(query);
  EXPECT_TRUE(Has(log, "Driving table:D")) << Joined(log);
  EXPECT_EQ((std::vector<std::string>{"7"}), Rows(query));
}

TEST_F(SqlHashJoinRefusalTest, ShapesThatAreNeverHashed) {
  TMask mask(zkSqlJoinHashAllowed);
  Exec("INSERT INTO D VALUES (1, 1.5, NULL)");
  Exec("INSERT INTO S VALUES (1, 1.5, NULL)");
  const struct {
    const char* query;
    const char* line;
  } cases[] = {
      {"#I - SELECT D.K FROM D, S WHERE D.K = S.K", "optimization disabled"},
      {"SELECT D.K FROM D, S WHERE D.K = S.K OR D.K = 2", "More than one logical term in join condition"},
      {"SELECT D.K FROM D, S WHERE D.K = S.K AND D.K < S.K", "D.K < S.K is not a simple relation between D and S"},
      {"SELECT K FROM D JOIN S USING (K)", "UsingList is not empty -> hash join not possible!"},
      {"SELECT D.K FROM D, S WHERE D.F = S.F", "Join attribute types don't match - can't use hash join"},
      {"SELECT D.K FROM D, S WHERE D.TM = S.TM", "Join attribute types don't match - can't use hash join"},
      {"SELECT D.K FROM D, S WHERE D.K = S.F", "Join attribute types don't match - can't use hash join"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> log = VerboseLog(c.query);
    EXPECT_TRUE(Has(log, c.line)) << c.query << "\n" << Joined(log);
    EXPECT_FALSE(Has(log, "Driving table:")) << c.query;
    EXPECT_TRUE(Has(log, "Hash join deemed unsuitable")) << c.query;
  }
  // NATURAL: declined without a line of its own.
  const std::vector<std::string> log = VerboseLog("SELECT * FROM D NATURAL JOIN S");
  EXPECT_TRUE(Has(log, "Considering hash join"));
  EXPECT_FALSE(Has(log, "Driving table:"));
}

// Available memory below the floor: the join goes ahead under 64 MB.
TEST_F(SqlHashJoinRefusalTest, AvailableMemoryIsRaisedToTheFloor) {
  TMask mask(zkSqlJoinAllStrategies);
  Exec("INSERT INTO D (K) VALUES (1), (2), (2)");
  FillS(10);
  for (auto query : {+[]() {
                       TzkHostMemory m;
                       m.Valid = true;
                       m.TotalPhysical = uint64_t{1} << 30;
                       m.AvailablePhysical = (uint64_t{42} << 20);  // 10 MB after the 32 MB kept back
                       m.AvailableVirtual = uint64_t{1} << 40;
                       return m;
                     },
                     +[]() { return TzkHostMemory{}; }}) {
    zkSetHostMemoryForTesting(query);
    const std::vector<std::string> log = VerboseLog("SELECT D.K FROM D, S WHERE D.K = S.K");
    zkSetHostMemoryForTesting(nullptr);
    EXPECT_TRUE(Has(log, "Always allow Hash joins with less than 64 megs ram use")) << Joined(log);
    EXPECT_TRUE(Has(log, "Enough memory is available to perform hash join"));
    EXPECT_TRUE(Has(log, "Records written:3"));
  }
}

// The size limits on the estimated counts and the memory estimate, with
// the counts injected: a driving table of 1000001 records is hashed, of
// 1000002 not; a secondary table of 2000002 is declined; a requirement
// above the available memory (past the 64 MB floor) declines with its
// lines and the standard join gives the same rows.
TEST_F(SqlHashJoinRefusalTest, SizeLimitsAndMemoryWithInjectedCounts) {
  TMask mask(zkSqlJoinAllStrategies);
  Exec("INSERT INTO D (K) VALUES (1), (2), (2), (NULL)");
  FillS(10);
  const std::string query = "SELECT D.K, S.K FROM D, S WHERE D.K = S.K";
  const std::vector<std::string> expected = Rows("#I - " + query);
  ASSERT_EQ((std::vector<std::string>{"1|1", "2|2", "2|2"}), expected);
  zkSetHostMemoryForTesting([] {
    TzkHostMemory m;
    m.Valid = true;
    m.TotalPhysical = uint64_t{4} << 30;
    m.AvailablePhysical = uint64_t{232} << 20;  // 200 MB after the 32 MB kept back
    m.AvailableVirtual = uint64_t{1} << 40;
    return m;
  });
  const struct {
    TzkSqlHashJoinSizes sizes;
    const char* line;  // the deciding line
    bool hashed;
  } cases[] = {
      {{1000001, 2000001, -1}, "Enough memory is available to perform hash join", true},
      {{1000002, 1000002, -1}, "Driver table too small or too large for hash join", false},
      {{1000001, 2000002, -1}, "Secondary table too small or too large for hash join", false},
      {{-1, -1, 100000}, "Enough memory is available to perform hash join", true},
      {{-1, -1, 10000000}, "Not enough memory is available to perform hash join", false},
  };
  for (const auto& c : cases) {
    zkSqlSetHashJoinSizesForTesting(&c.sizes);
    const std::vector<std::string> log = VerboseLog(query);
    const std::vector<std::string> rows = Rows(query);
    zkSqlSetHashJoinSizesForTesting(nullptr);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(expected, rows);
    EXPECT_TRUE(Has(log, c.line)) << Joined(log);
    EXPECT_EQ(c.hashed, Has(log, "Records written:3")) << Joined(log);
    EXPECT_EQ(!c.hashed, Has(log, "Using standard join")) << Joined(log);
    const bool memory = std::string(c.line).find("memory") != std::string::npos;
    EXPECT_EQ(memory && !c.hashed, Has(log, "Hash join failed - most likely due to a low-memory condition"));
  }
  zkSetHostMemoryForTesting(nullptr);
}

// A secondary table more than 64 times the driver's size that an index
// keys on the join column is looked up once per driver record instead of
// read whole (declined as sub-optimal; the standard join keys S on that
// index); with a filter on it, or without such an index, the hash
// join runs. Counts injected; the same rows.
TEST_F(SqlHashJoinRefusalTest, AnIndexedSecondaryManyTimesTheDriverIsLookedUp) {
  TMask mask(zkSqlJoinAllStrategies | zkSqlOptimizerAllowed);
  Exec("INSERT INTO D (K) VALUES (1), (2), (2), (NULL)");
  FillS(10);
  const struct {
    int64_t secondary;  // D's estimate is 4
    const char* query;
    bool hashedWithIndex;
  } cases[] = {
      {256, "SELECT D.K, S.K FROM D, S WHERE D.K = S.K", true},  // 64 times
      {260, "SELECT D.K, S.K FROM D, S WHERE D.K = S.K", false},  // 65 times
      {260, "SELECT D.K, S.K FROM D LEFT JOIN S ON D.K = S.K", false},
      // S filtered: a lookup may read records the filter drops.
      {260, "SELECT D.K, S.K FROM D, S WHERE D.K = S.K AND S.K < 9", true},
  };
  // The access path's line for S and the one after it.
  const auto keyedOnSK = [](const std::vector<std::string>& log) {
    for (size_t i = 0; i + 1 < log.size(); ++i)
      if (log[i].find("Table:S (Estimated") != std::string::npos) return Has({log[i + 1]}, "Index name:SK");
    return false;
  };
  for (const bool indexed : {false, true}) {
    if (indexed) Exec("CREATE INDEX SK ON S (K)");
    for (const auto& c : cases) {
      const std::string query = c.query;
      const std::vector<std::string> expected = Rows("#I - " + query);
      const TzkSqlHashJoinSizes sizes{4, c.secondary, -1};
      zkSqlSetHashJoinSizesForTesting(&sizes);
      const std::vector<std::string> log = VerboseLog(query);
      const std::vector<std::string> rows = Rows(query);
      zkSqlSetHashJoinSizesForTesting(nullptr);
      SCOPED_TRACE(query + (indexed ? " (indexed)" : ""));
      EXPECT_EQ(expected, rows);
      const bool hashed = !indexed || c.hashedWithIndex;
      // Which table drives is the estimates' choice (a filter no index
      // serves thins S's).
      EXPECT_EQ(hashed, Has(log, "Driving table:")) << Joined(log);
      EXPECT_EQ(!hashed, Has(log, "Binary hash join execution failed or was deemed sub-optimal")) << Joined(log);
      // Declined: S keyed on SK, or (a JOIN node) the merge join ran.
      EXPECT_TRUE(hashed || keyedOnSK(log) || Has(log, "Prep-time:")) << Joined(log);
    }
  }
}

// A filter that no index serves still thins its table's estimate: of two
// tables of one size, the filtered one drives, so the hash table holds only
// the rows that pass the filter (an equality thins more than a range), and
// the rows stay those of the unplanned loop.
TEST_F(SqlHashJoinRefusalTest, AnUnindexedFilterMakesItsTableDrive) {
  TMask mask(zkSqlJoinAllStrategies | zkSqlOptimizerAllowed);
  Exec("CREATE TABLE F1 (K INTEGER, V INTEGER)");
  Exec("CREATE TABLE F2 (K INTEGER, V INTEGER)");
  std::string values;
  for (int i = 1; i <= 300; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 50) + ")";
  Exec("INSERT INTO F1 VALUES " + values);
  Exec("INSERT INTO F2 VALUES " + values);
  const struct {
    const char* query;
    const char* driver;
    const char* matching;  // the driver's rows past its filters
  } cases[] = {
      {"SELECT F1.K, F2.V FROM F1 JOIN F2 ON F1.K = F2.K WHERE F2.V < 5", "F2", "F2:30"},
      {"SELECT F1.K, F2.V FROM F1, F2 WHERE F1.K = F2.K AND F1.V = 7", "F1", "F1:6"},
      {"SELECT F1.K, F2.V FROM F2 JOIN F1 ON F1.K = F2.K WHERE F1.V >= 45", "F1", "F1:30"},
      // Both filtered: the equality thins more than the range.
      {"SELECT F1.K, F2.V FROM F1, F2 WHERE F1.K = F2.K AND F1.V > 3 AND F2.V = 9", "F2", "F2:6"},
      // A filter that drops every row.
      {"SELECT F1.K, F2.V FROM F1, F2 WHERE F1.K = F2.K AND F2.V = 99", "F2", "F2:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string query = c.query;
    const std::vector<std::string> log = VerboseLog(query);
    EXPECT_TRUE(Has(log, std::string("Driving table:") + c.driver)) << Joined(log);
    const std::string matching = std::string("Rows matching filters on ") + c.matching;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.size() >= matching.size() && line.compare(line.size() - matching.size(), matching.size(), matching) == 0;
    })) << Joined(log);
    EXPECT_EQ(Rows("#I - " + query), Rows(query));
  }
}

// ---- Keys as "=" compares them --------------------------------------------------------------------

TEST_F(SqlHashJoinTextTest, PaddedTextsAndOneCollationForBothSides) {
  Open();
  TMask mask(zkSqlJoinHashAllowed);
  Exec("CREATE TABLE P (ID INTEGER, C5 CHAR(5), T VARCHAR(10) LOCALE 1033)");
  Exec("CREATE TABLE Q (ID INTEGER, C10 CHAR(10), V VARCHAR(10))");
  Exec("INSERT INTO P VALUES (1, 'abc', 'Abc'), (2, 'ab', 'X'), (3, NULL, NULL)");
  Exec("INSERT INTO Q VALUES (10, 'abc', 'Abc'), (20, 'abc  ', 'X'), (30, 'ab c', 'ab'), (40, NULL, NULL)");
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      // CHAR(5) 'abc  ' equals CHAR(10) 'abc       ' as "=" trims both.
      {"SELECT P.ID, Q.ID FROM P, Q WHERE P.C5 = Q.C10", {"1|10", "1|20"}},
      // P's locale governs the comparison of both sides.
      {"SELECT P.ID, Q.ID FROM P, Q WHERE P.T = Q.V", {"1|10", "2|20"}},
      {"SELECT P.ID, Q.ID FROM P LEFT JOIN Q ON P.T = Q.V", {"1|10", "2|20", "3|-"}},
      {"SELECT P.ID, Q.ID FROM P RIGHT JOIN Q ON P.T = Q.V", {"-|30", "-|40", "1|10", "2|20"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(c.rows, Rows("#L + " + std::string(c.query), &log)) << c.query << "\n" << Joined(log);
    EXPECT_TRUE(Has(log, "Driving table:")) << c.query;
    EXPECT_EQ(c.rows, Rows(std::string("#I - ") + c.query)) << c.query;
  }
}

// ASCII texts are keyed from the record bytes, others through the value
// read: both kinds in one join (without a locale, under one that ignores
// accents, fixed strings padded) give the nested loop's rows.
TEST_F(SqlHashJoinTextTest, AsciiAndOtherTextsKeyAlike) {
  Open();
  Exec("CREATE TABLE P (ID INTEGER, V VARCHAR(10), T VARCHAR(10) LOCALE 1033 IGNORE NONSPACE, C CHAR(6))");
  Exec("CREATE TABLE Q (ID INTEGER, V VARCHAR(10), T VARCHAR(10) LOCALE 1033 IGNORE NONSPACE, C CHAR(9))");
  const char* const texts[] = {"cafe", "caf\xC3\xA9", "CAFE", "cafe ", "", "\xC3\xA9t\xC3\xA9", "ete"};
  for (const char* table : {"P", "Q"}) {
    std::string insert = std::string("INSERT INTO ") + table + " VALUES ";
    int id = table[0] == 'P' ? 0 : 100;
    for (const char* text : texts) {
      const std::string quoted = std::string("'") + text + "'";
      insert += (id % 100 > 0 ? ", (" : "(") + std::to_string(id) + ", " + quoted + ", " + quoted + ", " + quoted + ")";
      ++id;
    }
    Exec(insert + ", (" + std::to_string(id) + ", NULL, NULL, NULL)");
  }
  for (const char* column : {"V", "T", "C"}) {
    for (const char* kind : {"INNER", "LEFT", "FULL"}) {
      const std::string query =
          std::string("SELECT P.ID, Q.ID FROM P ") + kind + " JOIN Q ON P." + column + " = Q." + column;
      SCOPED_TRACE(query);
      std::vector<std::string> hashed, log;
      {
        TMask mask(zkSqlJoinHashAllowed);
        hashed = Rows("#L + " + query, &log);
      }
      EXPECT_TRUE(Has(log, "Driving table:")) << Joined(log);
      EXPECT_EQ(Rows("#I - " + query), hashed);
      // Every text finds itself at least ('' may be stored as NULL).
      EXPECT_LE(std::size(texts) - 1, hashed.size());
    }
  }
}

// Equal values in two join columns must not send every key to one chain:
// (v, v) keys of 2000 values spread, and each finds only itself.
TEST_F(SqlHashJoinTextTest, EqualValuesInTwoJoinColumns) {
  Open();
  TMask mask(zkSqlJoinHashAllowed);
  Exec("CREATE TABLE P (X INTEGER, Y INTEGER)");
  Exec("CREATE TABLE Q (X INTEGER, Y INTEGER)");
  Exec("INSERT INTO P VALUES (1, 1), (2, 2), (3, 3), (1, 2)");
  Exec("INSERT INTO Q VALUES (1, 1), (2, 2), (2, 1), (3, 3), (3, 3)");
  EXPECT_EQ((std::vector<std::string>{"1|1", "2|2", "3|3", "3|3"}),
            Rows("SELECT P.X, Q.Y FROM P, Q WHERE P.X = Q.X AND P.Y = Q.Y"));
}

// Numbered texts with a long common prefix (as code units, and as a
// locale's sort keys; CHAR columns trimmed) hash apart: every distinct key
// (Q's 400 drive) has a hash of its own, and the hash join alone gives the
// nested loop's rows.
TEST_F(SqlHashJoinTextTest, NumberedTextKeysHashApart) {
  Open();
  Exec("CREATE TABLE P (ID INTEGER, V VARCHAR(20), T VARCHAR(20) LOCALE 1033, C CHAR(24))");
  Exec("CREATE TABLE Q (ID INTEGER, V VARCHAR(20), T VARCHAR(20) LOCALE 1033, C CHAR(20))");
  for (const char* table : {"P", "Q"}) {
    const int rows = table[0] == 'P' ? 3000 : 400;
    std::string insert = std::string("INSERT INTO ") + table + " VALUES ";
    for (int i = 0; i < rows; ++i) {
      // Q's keys are every eighth from 200, the last 50 past P's end.
      const int k = table[0] == 'P' ? i : i * 8 + 200;
      char text[32];
      std::snprintf(text, sizeof text, "join text %010d", k);
      insert += (i > 0 ? ", (" : "(") + std::to_string(i) + ", '" + text + "', '" + text + "', '" + text + "')";
    }
    Exec(insert);
  }
  // Q's row i meets P's row i * 8 + 200 while that is below 3000: the rows
  // any strategy must give (the nested loop's 1.2 million comparisons per
  // column are no better an oracle, and minutes under the sanitizers).
  std::vector<std::string> expected;
  for (int i = 0; i * 8 + 200 < 3000; ++i) expected.push_back(std::to_string(i * 8 + 200) + "|" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  for (const char* column : {"V", "T", "C"}) {
    const std::string query = std::string("SELECT P.ID, Q.ID FROM P, Q WHERE P.") + column + " = Q." + column;
    SCOPED_TRACE(query);
    std::vector<std::string> hashed, log;
    {
      TMask mask(zkSqlJoinHashAllowed);
      hashed = Rows("#L + " + query, &log);
    }
    EXPECT_TRUE(Has(log, "Driving table:")) << Joined(log);
    EXPECT_EQ(1u, zkSqlHashJoinLongestChainForTesting());
    EXPECT_EQ(hashed, expected);
    EXPECT_EQ(350u, hashed.size());
  }
}

// A text key under a collation: the build pass computes one sort key per
// distinct driving text, and a probe text the build pass saw takes that key
// instead of computing it (another spelling and a text the driving table
// lacks are computed once, NULL skipped); the rows are the nested loop's.
TEST_F(SqlHashJoinTextTest, AProbeTextKnownFromTheBuildPassReusesItsSortKey) {
  Open();
  Exec("CREATE TABLE P (T VARCHAR(10) LOCALE 1033)");
  Exec("CREATE TABLE Q (T VARCHAR(10) LOCALE 1033)");
  Exec("INSERT INTO P VALUES ('abc'), ('Abd'), ('b'), ('xyz'), ('abc')");
  Exec("INSERT INTO Q VALUES ('abc'), ('abc'), ('ABC'), ('b'), ('abc'), ('B'), ('none'), (NULL), ('b'), ('none')");
  const std::string query = "SELECT P.T, Q.T FROM P, Q WHERE P.T = Q.T";
  const std::vector<std::string> scanned = Rows("#I - " + query);
  EXPECT_EQ(8u, scanned.size());
  std::vector<std::string> log;
  const uint64_t before = zkSqlHashJoinSortKeysComputedForTesting();
  {
    TMask mask(zkSqlJoinHashAllowed);
    EXPECT_EQ(scanned, Rows("#L + " + query, &log));
  }
  EXPECT_TRUE(Has(log, "Driving table:P")) << Joined(log);
  // P: 'abc', 'Abd', 'b', 'xyz' (the second 'abc' known); Q: 'ABC', 'B',
  // 'none' (the second 'none' known from the first).
  EXPECT_EQ(7u, zkSqlHashJoinSortKeysComputedForTesting() - before);
  // A probe text seen before goes to its entry (or to none) directly: the
  // entries it reaches count as matched, the others come back NULL-extended.
  for (const char* kind : {"LEFT", "RIGHT", "FULL"}) {
    const std::string outer = std::string("SELECT P.T, Q.T FROM P ") + kind + " JOIN Q ON P.T = Q.T";
    std::vector<std::string> hashed, outerLog;
    {
      TMask mask(zkSqlJoinHashAllowed);
      hashed = Rows("#L + " + outer, &outerLog);
    }
    EXPECT_TRUE(Has(outerLog, "Driving table:")) << outer << "\n" << Joined(outerLog);
    EXPECT_EQ(Rows("#I - " + outer), hashed) << outer;
  }
}

// The second table is narrowed to the driving values' extremes only along
// an index whose order is the join's: the join compares P.T = Q.V under
// P's locale, Q's index on V orders by code unit, where ['a', 'B'] (the
// extremes in the locale's order) holds nothing.
TEST_F(SqlHashJoinTextTest, TheSecondTableIsNarrowedOnlyInTheJoinsOrder) {
  Open();
  TMask mask(zkSqlJoinHashAllowed);
  Exec("CREATE TABLE P (T VARCHAR(10) LOCALE 1033)");
  Exec("CREATE TABLE Q (V VARCHAR(10), N INTEGER)");
  Exec("CREATE INDEX QV ON Q (V)");
  Exec("INSERT INTO P VALUES ('a'), ('B')");
  Exec("INSERT INTO Q VALUES ('a', 1), ('B', 2)");
  for (int i = 0; i < 5; ++i) Exec("INSERT INTO Q SELECT 'zz', N + 10 FROM Q");
  std::vector<std::string> log;
  EXPECT_EQ((std::vector<std::string>{"B|B", "a|a"}), Rows("#V + SELECT P.T, Q.V FROM P, Q WHERE P.T = Q.V", &log))
      << Joined(log);
  EXPECT_TRUE(Has(log, "Driving table:P")) << Joined(log);
  EXPECT_FALSE(Has(log, "Building range for second table"));
  // Under the same order the range is taken, with the same rows.
  Exec("CREATE TABLE R (V VARCHAR(10) LOCALE 1033, N INTEGER)");
  Exec("CREATE INDEX RV ON R (V)");
  Exec("INSERT INTO R SELECT V, N FROM Q");
  EXPECT_EQ((std::vector<std::string>{"B|B", "a|a"}), Rows("#V + SELECT P.T, R.V FROM P, R WHERE P.T = R.V", &log))
      << Joined(log);
  EXPECT_TRUE(Has(log, "Building range for second table")) << Joined(log);
}

// Three driving records of one key and NULL keys on both sides, with the
// preserved side driving or probing.
TEST_F(SqlHashJoinTextTest, DuplicatesNullKeysAndPreservedSides) {
  Open();
  TMask mask(zkSqlJoinHashAllowed);
  Exec("CREATE TABLE P (K INTEGER, N INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER, M INTEGER)");
  Exec("INSERT INTO P VALUES (1, 1), (1, 2), (1, 3), (NULL, 4), (2, 5)");
  Exec("INSERT INTO Q VALUES (1, 10), (NULL, 20), (3, 30), (3, 31), (4, 40), (5, 50), (6, 60)");
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT P.N, Q.M FROM P, Q WHERE P.K = Q.K", {"1|10", "2|10", "3|10"}},
      // P (5 rows) drives: its unmatched records follow the probe.
      {"SELECT P.N, Q.M FROM P LEFT JOIN Q ON P.K = Q.K", {"1|10", "2|10", "3|10", "4|-", "5|-"}},
      {"SELECT P.N, Q.M FROM P RIGHT JOIN Q ON P.K = Q.K",
       {"-|20", "-|30", "-|31", "-|40", "-|50", "-|60", "1|10", "2|10", "3|10"}},
      {"SELECT P.N, Q.M FROM Q LEFT JOIN P ON P.K = Q.K",
       {"-|20", "-|30", "-|31", "-|40", "-|50", "-|60", "1|10", "2|10", "3|10"}},
      {"SELECT P.N, Q.M FROM P FULL JOIN Q ON P.K = Q.K",
       {"-|20", "-|30", "-|31", "-|40", "-|50", "-|60", "1|10", "2|10", "3|10", "4|-", "5|-"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(c.rows, Rows("#L + " + std::string(c.query), &log)) << c.query << "\n" << Joined(log);
    EXPECT_TRUE(Has(log, "Driving table:P")) << c.query << "\n" << Joined(log);
  }
}

// A pool that cannot supply an item fails the build before any row went
// out; the standard join then gives the rows. (A pool hands out whole
// 4096-byte pages: a limit of one item still holds a page of them.)
TEST_F(SqlHashJoinTextTest, APoolRunningDryFallsBackBeforeAnyRow) {
  Open();
  TMask mask(zkSqlJoinHashAllowed);
  Exec("CREATE TABLE P (K INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER)");
  Exec("INSERT INTO P VALUES (1)");
  for (int i = 0; i < 9; ++i) Exec("INSERT INTO P SELECT K + (SELECT COUNT(*) FROM P) FROM P");
  Exec("INSERT INTO Q SELECT K + 1000 FROM P");
  Exec("INSERT INTO Q SELECT K + 2000 FROM P WHERE K < 100");
  Exec("INSERT INTO Q VALUES (2), (3), (3), (0)");
  const uint64_t previous = zkSqlSetHashJoinPoolLimitForTesting(1);
  std::vector<std::string> log;
  const std::vector<std::string> rows = Rows("#L + SELECT P.K, Q.K FROM P, Q WHERE P.K = Q.K", &log);
  zkSqlSetHashJoinPoolLimitForTesting(previous);
  EXPECT_EQ((std::vector<std::string>{"2|2", "3|3", "3|3"}), rows);
  EXPECT_TRUE(Has(log, "Hash join failed - most likely due to a low-memory condition")) << Joined(log);
  EXPECT_TRUE(Has(log, "Using standard join"));
  EXPECT_EQ(rows, Rows("#L + SELECT P.K, Q.K FROM P, Q WHERE P.K = Q.K", &log));
  EXPECT_TRUE(Has(log, "Records written:3")) << Joined(log);
}

// The verbose log of a hash join, word for word, with the clock fixed.
TEST_F(SqlHashJoinTextTest, GoldenVerboseLogOfAHashJoin) {
  Open();
  TMask mask(zkSqlJoinAllStrategies);
  Exec("CREATE TABLE P (K INTEGER, N INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER, M INTEGER)");
  Exec("INSERT INTO P VALUES (1, 1), (2, 2), (2, 3)");
  Exec("INSERT INTO Q VALUES (2, 20), (3, 30), (4, 40), (5, 50)");
  const TzkTickSource old = zkSetTickSourceForTesting([]() -> uint64_t { return 1000; });
  // Host figures that cannot be read: 0 available, raised to the floor.
  zkSetHostMemoryForTesting([] { return TzkHostMemory{}; });
  std::vector<std::string> log;
  const std::vector<std::string> rows = Rows("#V + SELECT P.N, Q.M FROM P JOIN Q ON P.K = Q.K", &log);
  zkSetHostMemoryForTesting(nullptr);
  zkSetTickSourceForTesting(old);
  EXPECT_EQ((std::vector<std::string>{"2|20", "3|20"}), rows);
  // The record sizes of this build: key entries hold a variant per key
  // and the record, duplicates the record.
  const std::string expected =
      "Considering hash join\n"
      "Simple join between P and Q\n"
      "P - Rows in table:3\n"
      "Q - Rows in table:4\n"
      "Join attributes:\n"
      " K and K\n"
      " \n"
      "Deciding on better table for resolving relation between P and Q\n"
      "Estimating participating keys ...\n"
      "P has 0 filters\n"
      "Q has 0 filters\n"
      "P has 3 estimated keys\n"
      "Q has 4 estimated keys\n"
      "Picked P as better table\n"
      "Looking for existing join index\n"
      "No suitable index found\n"
      "Looking for existing join index\n"
      "No suitable index found\n"
      " \n"
      "Hash join\n"
      "Driving table:P\n"
      "Calculating if enough memory is available for hash join\n"
      "  Hash table memory requirement:8,168\n"
      "  Hash table pool memory requirement:72\n"
      "  Key entry pool memory requirement:312\n"
      "  Duplicate entry pool memory requirement:72\n"
      "  ----------------------\n"
      "  Total memory requirement:8,624\n"
      "  Available scratch memory:0\n"
      "Always allow Hash joins with less than 64 megs ram use\n"
      "Enough memory is available to perform hash join\n"
      " \n"
      "Looking for join range index on Q\n"
      "No suitable join range index found\n"
      "Rows matching filters on P:3\n"
      "Rows matching filters on Q:4\n"
      "Elapsed:0\n"
      "Records written:2\n"
      " \n"
      "Rows read:7 Affected:0\n"
      "Elapsed time (ms):0\n";
  const std::string text = Joined(log);
  const size_t from = text.find("Considering hash join");
  ASSERT_NE(std::string::npos, from) << text;
  EXPECT_EQ(expected, text.substr(from));
}

}  // namespace

namespace {

// "#V" alone writes the log's lines and the verbose ones; "#L" alone only
// the log's.
TEST_F(SqlHashJoinTextTest, VerboseImpliesTheLogAndTheLogAloneHasNoDetail) {
  Open();
  TMask mask(zkSqlJoinAllStrategies);
  Exec("CREATE TABLE P (K INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER)");
  Exec("INSERT INTO P VALUES (1), (2)");
  Exec("INSERT INTO Q VALUES (2), (3)");
  const std::string query = "SELECT P.K FROM P, Q WHERE P.K = Q.K";
  std::vector<std::string> verbose, plain;
  EXPECT_EQ((std::vector<std::string>{"2"}), Rows("#V + " + query, &verbose));
  EXPECT_EQ((std::vector<std::string>{"2"}), Rows("#L + " + query, &plain));
  for (const char* line : {"Driving table:P", "Rows matching filters on P:2", "Records written:1"}) {
    EXPECT_TRUE(Has(verbose, line)) << line << "\n" << Joined(verbose);
    EXPECT_TRUE(Has(plain, line)) << line << "\n" << Joined(plain);
  }
  for (const char* line : {"Considering hash join", "Simple join between P and Q", "Join attributes:",
                           "Enough memory is available to perform hash join"}) {
    EXPECT_TRUE(Has(verbose, line)) << line;
    EXPECT_FALSE(Has(plain, line)) << line;
  }
}

// The verbose log of a two-table join over an index (the optimiser's plan,
// no join algorithm), word for word from the row build on.
TEST_F(SqlHashJoinTextTest, GoldenVerboseLogOfAnIndexedJoin) {
  Open();
  TMask mask(zkSqlJoinNestedLoopOnly | zkSqlOptimizerAllowed);
  Exec("CREATE TABLE P (K INTEGER, N INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER, M INTEGER)");
  Exec("CREATE INDEX QK ON Q (K)");
  Exec("INSERT INTO P VALUES (1, 1), (2, 2)");
  Exec("INSERT INTO Q VALUES (2, 20), (3, 30), (4, 40)");
  const TzkTickSource old = zkSetTickSourceForTesting([]() -> uint64_t { return 1000; });
  std::vector<std::string> log;
  const std::vector<std::string> rows = Rows("#V + SELECT P.N, Q.M FROM P, Q WHERE P.K = Q.K", &log);
  zkSetTickSourceForTesting(old);
  EXPECT_EQ((std::vector<std::string>{"2|20"}), rows);
  // Planned, planned again after the automatic index pass (which adds
  // none), then run along Q's index.
  const std::string expected = R"golden(Processing row build on behalf of
  SELECT P.N,  Q.M FROM P,  Q WHERE P.K = Q.K
 
  Participating tables:
  P - Rows in table:2
  Q - Rows in table:3
  P, Q, 
 
Hash join deemed unsuitable
Merge join deemed unsuitable
Using standard join
 
Analyzing relation  P.K = Q.K;
 
Scanning for indexed relations
  Indices
  -------
 
    Table: P
      Indices:
        ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
          no segments
 
    Table: Q
      Indices:
        ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
          no segments
        ix#:1 (QK), Allow Dups, Unfiltered, segments:1
          seg#:0, K, ascending, case-sensitive, nulls at top
  =======
  ------------------------------------------------------------
  Relation term 1 of 1 :  P.K = Q.K
 
    Looking for relations with exactly one possible index solution
      Looking for relations on P
         P.K = Q.K is a relation to P
          Arg expression: Q.K
 
          Checking dependencies on deeper tables for : Q.K
            No deeper dependency found on  Q.K
 
          Relation found: P.K = Q.K
            Column:K
            Is same case?:1
            Operator:=
            Argument expression: Q.K
            Looking for indexes on that column
              none found
 
      Looking for relations on Q
         P.K = Q.K is a relation to Q
          Arg expression: P.K
 
          Checking dependencies on deeper tables for : P.K
            No deeper dependency found on  P.K
 
          Relation found: P.K = Q.K
            Column:K
            Is same case?:1
            Operator:=
            Argument expression: P.K
            Looking for indexes on that column
              1 found
                Index#0: Dups?:2 Segments:1
                (K )
              ---------------
              Conditional factor: P.K = Q.K
              Index name:QK
              Columns in the key:1
              Columns in the relation:1
              Primary relation:K =  P.K
              ===============
 
              Initial key relation
              ---------------
              Conditional factor: P.K = Q.K
              Index name:QK
              Columns in the key:1
              Columns in the relation:1
              Primary relation:K =  P.K
              ===============
 
      --------------------------------
      Comparing key relations (if any)
        Q number of relations:1
        no previous relation
 
        Ordered list so far(inner to outer): TRUE
          Q
          Number of columns in relation: 1
          ( Column name:K Primary argument expression: P.K Operator:=)
          Index name:QK
      --------------------------------
 
      Looking for relations on P
 
      --------------------------------
      Comparing key relations (if any)
      --------------------------------
 
 
      Ordered list (inner to outer) after single-solution relations: TRUE
        Q
        Number of columns in relation: 1
        ( Column name:K Primary argument expression: P.K Operator:=)
        Index name:QK
 
    Looking for relations with more than one possible index solution
      Looking for relations on P
 
      --------------------------------
      Comparing key relations (if any)
      --------------------------------
 
 
      Ordered list (inner to outer) after multiple-solution relations: TRUE
        Q
        Number of columns in relation: 1
        ( Column name:K Primary argument expression: P.K Operator:=)
        Index name:QK
 
    Using access path:
 
        Table:P (Estimated records: 0)
        no relation
 
          Table:Q (Estimated records: 0)
          Index name:QK
          Primary relation:K =  P.K
 
    ------------------------------------------------------------
 
 
Not fully optimized
 
Looking for possible index additions
  Table:P
  Term 0 :  P.K = Q.K
    Factor:0 :  P.K = Q.K
      Relation:
      Column name, operator, arg expression, same case
      K, =,  Q.K, 1
 
 
Analyzing relation  P.K = Q.K;
 
Scanning for indexed relations
  Indices
  -------
 
    Table: P
      Indices:
        ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
          no segments
 
    Table: Q
      Indices:
        ix#:0 (Sequential Access Index), Unique, Unfiltered, segments:0
          no segments
        ix#:1 (QK), Allow Dups, Unfiltered, segments:1
          seg#:0, K, ascending, case-sensitive, nulls at top
  =======
  ------------------------------------------------------------
  Relation term 1 of 1 :  P.K = Q.K
 
    Looking for relations with exactly one possible index solution
      Looking for relations on P
         P.K = Q.K is a relation to P
          Arg expression: Q.K
 
          Checking dependencies on deeper tables for : Q.K
            No deeper dependency found on  Q.K
 
          Relation found: P.K = Q.K
            Column:K
            Is same case?:1
            Operator:=
            Argument expression: Q.K
            Looking for indexes on that column
              none found
 
      Looking for relations on Q
         P.K = Q.K is a relation to Q
          Arg expression: P.K
 
          Checking dependencies on deeper tables for : P.K
            No deeper dependency found on  P.K
 
          Relation found: P.K = Q.K
            Column:K
            Is same case?:1
            Operator:=
            Argument expression: P.K
            Looking for indexes on that column
              1 found
                Index#0: Dups?:2 Segments:1
                (K )
              ---------------
              Conditional factor: P.K = Q.K
              Index name:QK
              Columns in the key:1
              Columns in the relation:1
              Primary relation:K =  P.K
              ===============
 
              Initial key relation
              ---------------
              Conditional factor: P.K = Q.K
              Index name:QK
              Columns in the key:1
              Columns in the relation:1
              Primary relation:K =  P.K
              ===============
 
      --------------------------------
      Comparing key relations (if any)
        Q number of relations:1
        no previous relation
 
        Ordered list so far(inner to outer): TRUE
          Q
          Number of columns in relation: 1
          ( Column name:K Primary argument expression: P.K Operator:=)
          Index name:QK
      --------------------------------
 
      Looking for relations on P
 
      --------------------------------
      Comparing key relations (if any)
      --------------------------------
 
 
      Ordered list (inner to outer) after single-solution relations: TRUE
        Q
        Number of columns in relation: 1
        ( Column name:K Primary argument expression: P.K Operator:=)
        Index name:QK
 
    Looking for relations with more than one possible index solution
      Looking for relations on P
 
      --------------------------------
      Comparing key relations (if any)
      --------------------------------
 
 
      Ordered list (inner to outer) after multiple-solution relations: TRUE
        Q
        Number of columns in relation: 1
        ( Column name:K Primary argument expression: P.K Operator:=)
        Index name:QK
 
    Using access path:
 
        Table:P (Estimated records: 0)
        no relation
 
          Table:Q (Estimated records: 0)
          Index name:QK
          Primary relation:K =  P.K
 
    ------------------------------------------------------------
 
 
Was optimized
Rows written: 1
Elapsed in rowbuilder:0
 
Rows read:3 Affected:0
Elapsed time (ms):0
)golden";
  const std::string text = Joined(log);
  const size_t from = text.find("Processing row build on behalf of");
  ASSERT_NE(std::string::npos, from) << text;
  EXPECT_EQ(expected, text.substr(from));
}

}  // namespace

namespace {

// Without logging no line is composed: the hash join, the optimiser's plan
// of an indexed join, the standard join and the merge join.
TEST_F(SqlHashJoinTextTest, NoLineIsComposedWithLoggingOff) {
  Open();
  Exec("CREATE TABLE P (K INTEGER, N INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER, M INTEGER)");
  Exec("CREATE INDEX QK ON Q (K)");
  Exec("INSERT INTO P VALUES (1, 1), (2, 2)");
  Exec("INSERT INTO Q VALUES (2, 20), (3, 30), (4, 40)");
  for (uint32_t strategies : std::initializer_list<uint32_t>{zkSqlJoinHashAllowed, zkSqlJoinMergeAllowed,
                                                           zkSqlJoinNestedLoopOnly | zkSqlOptimizerAllowed,
                              zkSqlJoinNestedLoopOnly}) {
    TMask mask(strategies);
    for (const char* query : {"SELECT P.N, Q.M FROM P, Q WHERE P.K = Q.K",
                              "SELECT P.N, Q.M FROM P LEFT JOIN Q ON P.K = Q.K AND Q.M > 25",
                              "SELECT P.N FROM P WHERE P.K IN (SELECT Q.K FROM Q WHERE Q.M > P.N)"}) {
      const uint64_t before = zkSqlLinesComposedWhileOffForTesting();
      Rows(query);
      EXPECT_EQ(before, zkSqlLinesComposedWhileOffForTesting()) << strategies << ": " << query;
    }
  }
}

}  // namespace

namespace {

// A correlated sub-query run for each of ten outer rows writes its row
// build's lines once.
TEST_F(SqlHashJoinTextTest, ASubQueryForTenOuterRowsLogsOnce) {
  Open();
  Exec("CREATE TABLE P (K INTEGER)");
  Exec("CREATE TABLE Q (K INTEGER)");
  Exec("INSERT INTO P VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)");
  Exec("INSERT INTO Q VALUES (2), (4), (4)");
  std::vector<std::string> log;
  const std::vector<std::string> rows =
      Rows("#V + SELECT P.K, (SELECT COUNT(*) FROM Q WHERE Q.K = P.K) AS N FROM P", &log);
  EXPECT_EQ(10u, rows.size());
  int subQueryBuilds = 0;
  for (size_t i = 0; i + 1 < log.size(); ++i)
    if (log[i].find("Processing row build on behalf of") != std::string::npos &&
        log[i + 1].find("SELECT COUNT(*)") == 2)
      ++subQueryBuilds;
  EXPECT_EQ(1, subQueryBuilds) << Joined(log);
  EXPECT_TRUE(Has(log, "Rowset used as column sub-query - only this first pass is logged")) << Joined(log);
}

}  // namespace
