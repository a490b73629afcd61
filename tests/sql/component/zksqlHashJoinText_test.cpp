// The hash join from SQL text: the differential runner (every join query
// under "#I -", the default strategies, the hash join alone and the merge
// join alone gives one row multiset), the refusals that size and shape
// decide with their log lines, keys compared as "=" compares them (padded
// texts, one collation for both sides), the narrowing of the second table
// only along an index of the join's order, a pool running dry, and the
// verbose plan log of a hash join with the tick source fixed.
#include <algorithm>
#include <cstring>

#include "zkllClock.h"
#include "zksqlEngineTestFixture.h"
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

class SqlHashJoinTextTest : public SqlEngineTextTest {
 protected:
  void Exec(const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_; }

  // The rows of a query ("v1|v2", NULL as "-"), sorted; `log` the request
  // log's lines, one per entry.
  std::vector<std::string> Rows(const std::string& text, std::vector<std::string>* log = nullptr) {
    auto statement = NewStatement();
    TzkMemoryStream error;
    TzkErrorCode code = statement->Prepare(0, text, &error);
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    TzkMemoryStream reply;
    if (code == 0) code = statement->Exec(cursor, 0, &reply);
    EXPECT_EQ(0, code) << text << ": " << Parked();
    if (log) *log = LogLines(Bytes(reply));
    std::vector<std::string> rows;
    if (code != 0 || !cursor) return rows;
    const TzkFieldsDescriptor& fields = *cursor->GetDataDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    EXPECT_EQ(0, cursor->SetToBegin());
    while (cursor->Next(false, record.data()) == 0) {
      std::string row;
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        if (fields.GetField(i)->GetHidden()) continue;
        TzkVariant value;
        fields.ReadFieldAsVariant(record.data(), i, value);
        if (!row.empty()) row += "|";
        row += value.IsNull() ? std::string("-") : value.AsAnsiString();
      }
      rows.push_back(row);
    }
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
  }
};

TEST_F(SqlJoinRunnerTest, EveryStrategyGivesTheSameRows) {
  struct Case {
    const char* query;
    bool hashed;  // the hash join takes it when it is the only strategy
  };
  const Case cases[] = {
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.L = B.L AND A.I = B.I", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.ID < 20 AND B.L > 2", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.C5 = B.C5", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.C10 = B.C10", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.T = B.T", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.T = B.V", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE B.V = A.T AND A.ID < 4", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.W = B.W", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I AND A.W = B.W", true},
      {"SELECT A.ID, E.ID FROM A, E WHERE A.I = E.I", true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I", true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.I = B.I", true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.I = B.I", true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND A.T = B.T", true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I AND B.L < 5", true},
      {"SELECT A.ID, B.ID FROM A RIGHT JOIN B ON A.C5 = B.C10 AND A.L > 3", true},
      {"SELECT A.ID, B.ID FROM A FULL JOIN B ON A.V = B.V AND A.L = B.L", true},
      {"SELECT A.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.I IS NULL", true},
      {"SELECT A.ID, B.ID FROM A LEFT JOIN B ON A.I = B.I WHERE B.L = 3", true},
      {"SELECT A.ID, E.ID FROM A LEFT JOIN E ON A.I = E.I", true},
      {"SELECT A.ID, B.ID, I FROM A JOIN B USING (I)", false},
      {"SELECT * FROM A NATURAL JOIN B", false},
      {"SELECT TOP 3, 2 A.ID, B.ID FROM A, B WHERE A.I = B.I ORDER BY A.ID, B.ID", true},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I = B.I OR A.L = B.L", false},
      {"SELECT A.ID, B.ID FROM A, B WHERE A.I < B.I AND A.L = B.L", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string text = c.query;
    std::vector<std::string> scanned, byDefault, hashAlone, mergeAlone, log;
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
      TMask mask(zkSqlJoinMergeAllowed);
      mergeAlone = Rows(text);
    }
    // Every query but the empty table's and NATURAL's (A and B share every
    // column) has rows.
    EXPECT_FALSE(scanned.empty() && text.find("E.") == std::string::npos && text.find("NATURAL") == std::string::npos);
    EXPECT_EQ(scanned, byDefault);
    EXPECT_EQ(scanned, hashAlone);
    EXPECT_EQ(scanned, mergeAlone);
    EXPECT_EQ(c.hashed, Has(log, "Driving table:")) << Joined(log);
  }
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
