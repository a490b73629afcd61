// GROUP BY, HAVING and DISTINCT from SQL text through the engine: the
// grouping table and its scan, counting along an index (key iteration),
// and the grouping messages.
#include <algorithm>

#include "zksqlEngineTestFixture.h"

namespace {

class SqlGroupByTextTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    Exec("CREATE TABLE T (G VARCHAR(10), H VARCHAR(10), A INTEGER, B INTEGER, M BLOB)");
    Exec("INSERT INTO T (G, H, A, B) VALUES ('a', 'x', 1, 10), ('A', 'x', 2, 20), ('a', 'y', NULL, 30), "
         "('b', 'x', 3, NULL), (NULL, 'x', 4, 40), (NULL, 'y', NULL, 50), ('A', 'y', 5, 60)");
    Exec("CREATE TABLE S (K INTEGER)");
    Exec("INSERT INTO S VALUES (10), (20), (30)");
  }
  void Exec(const std::string& text) { ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_; }

  // The rows of a query's result, one text per row ("v1|v2"), NULL as "-";
  // `log` gets the request's reply stream as text.
  std::vector<std::string> Rows(const std::string& text, std::string* log = nullptr) {
    std::vector<uint8_t> reply;
    std::vector<std::string> rows = QueryRows(text, &reply);
    if (log) *log = Narrowed(reply);
    return rows;
  }
  std::string Failure(const std::string& text) {
    std::string message;
    EXPECT_NE(0, Run(text, &message)) << text;
    return message;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::string message_;
};

// The grouping table: NULLs form one group, text groups case-sensitively,
// every aggregate per group, HAVING on groups, ORDER BY and TOP after.
TEST_F(SqlGroupByTextTest, GroupingTableCases) {
  struct TCase {
    const char* text;
    std::vector<std::string> rows;
    bool ordered;
  };
  const TCase cases[] = {
      {"SELECT G, COUNT(*), SUM(B) FROM T GROUP BY G", {"-|2|90", "A|2|80", "a|2|40", "b|1|-"}, false},
      {"SELECT G, COUNT(A), MIN(A), MAX(B) FROM T GROUP BY G", {"-|1|4|50", "A|2|2|60", "a|1|1|30", "b|1|3|-"}, false},
      {"SELECT G, H, COUNT(*) FROM T GROUP BY G, H",
       {"-|x|1", "-|y|1", "A|x|1", "A|y|1", "a|x|1", "a|y|1", "b|x|1"},
       false},
      {"SELECT H, AVG(B) FROM T GROUP BY H", {"x|23", "y|46"}, false},
      {"SELECT G, SUM(B) FROM T GROUP BY G HAVING SUM(B) > 50", {"-|90", "A|80"}, false},
      {"SELECT G, COUNT(*) FROM T WHERE B > 15 GROUP BY G", {"-|2", "A|2", "a|1"}, false},
      {"SELECT G, SUM(B) AS S FROM T GROUP BY G ORDER BY S DESC", {"b|-", "-|90", "A|80", "a|40"}, true},
      {"SELECT TOP 1, 2 G, SUM(B) AS S FROM T GROUP BY G ORDER BY S DESC", {"-|90"}, true},
      {"SELECT H, AVG(B) FROM T GROUP BY H ORDER BY H", {"x|23", "y|46"}, true},
      {"SELECT H, COUNT(DISTINCT G) FROM T GROUP BY H", {"x|3", "y|2"}, false},
      {"SELECT T.H, SUM(A) + 1 FROM T GROUP BY T.H", {"x|11", "y|6"}, false},
      {"SELECT G FROM T WHERE 1 = 0 GROUP BY G", {}, false},
      {"SELECT G, COUNT(*) FROM T WHERE B IN (SELECT K FROM S WHERE S.K = T.B) GROUP BY G", {"A|1", "a|2"}, false},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> rows = Rows(c.text);
    EXPECT_EQ(c.ordered ? c.rows : Sorted(c.rows), c.ordered ? rows : Sorted(rows)) << c.text;
  }
}

TEST_F(SqlGroupByTextTest, Messages) {
  struct TCase {
    const char* text;
    const char* message;
  };
  const TCase cases[] = {
      {"SELECT G, COUNT(*) FROM T GROUP BY G, G", "Duplicate Group by item: G"},
      {"SELECT M, COUNT(*) FROM T GROUP BY M", "Not all columns specified in GROUP BY clause are sortable"},
      {"SELECT G, SUM(G) FROM T GROUP BY G", "The SUM aggregate function requires a numeric expression as its argument."},
      {"SELECT G, COUNT(*) FROM T GROUP BY X.G",
       "Grouping field \"X.G\" references a table that is not valid in this context."},
      {"SELECT G, A, COUNT(*) FROM T GROUP BY G",
       "Error in statement: Column references must either be in aggregate functions or grouped on: \"A\""},
      {"SELECT G, A, SUM(B) FROM T GROUP BY G",
       "The column reference \"A\" must either appear in the grouping list or in an aggregate expression"},
      // The nested query's reference to an ungrouped column is refused
      // (the refusal reaches the reference as an unresolved name).
      {"SELECT G, SUM(B) FROM T GROUP BY G HAVING SUM(B) IN (SELECT K FROM S WHERE S.K > T.A)",
       "Unable to resolve the identifier \"T\".\"A\""},
      {"SELECT G, SUM(B) FROM T GROUP BY G HAVING A > 1",
       "The column reference \"A\" must either appear in the grouping list or in an aggregate expression"},
  };
  for (const TCase& c : cases) {
    const std::string message = Failure(c.text);
    EXPECT_NE(std::string::npos, message.find(c.message)) << c.text << ": " << message;
  }
}

// Counting along an index: the keys alone give the groups; NULL keys form
// one group; COUNT(first column) skips them; case-sensitive keys keep 'a'
// and 'A' apart.
TEST_F(SqlGroupByTextTest, KeyIterationCountsAlongTheIndex) {
  Exec("CREATE INDEX IG ON T (G)");
  const std::vector<std::string> expected = {"-|2|0", "A|2|2", "a|2|2", "b|1|1"};
  std::string log;
  EXPECT_EQ(expected, Sorted(Rows("#L + #V + SELECT G, COUNT(*), COUNT(G) FROM T GROUP BY G", &log)));
  EXPECT_NE(std::string::npos, log.find("Aggregates can be built on the fly using an index.")) << log;
  EXPECT_NE(std::string::npos, log.find("Using index \"IG\" to iterate.")) << log;
  // The same without the index: the grouping table agrees.
  Exec("DROP INDEX T.IG");
  EXPECT_EQ(expected, Sorted(Rows("SELECT G, COUNT(*), COUNT(G) FROM T GROUP BY G")));
}

TEST_F(SqlGroupByTextTest, KeyIterationGroupsOnEveryGroupedKeyField) {
  Exec("CREATE INDEX IGH ON T (G, H)");
  // GROUP BY G, H with only G selected: one row per (G, H).
  EXPECT_EQ(Sorted({"-|1", "-|1", "A|1", "A|1", "a|1", "a|1", "b|1"}),
            Sorted(Rows("SELECT G, COUNT(*) FROM T GROUP BY G, H")));
  EXPECT_EQ(Sorted({"-|2", "A|2", "a|2", "b|1"}), Sorted(Rows("SELECT G, COUNT(*) FROM T GROUP BY G")));
}

// A case-insensitive second key field: the index is not walked (its keys
// would merge 'x' and 'X'); the grouping table keeps them apart.
TEST_F(SqlGroupByTextTest, CaseInsensitiveSecondKeyFieldIsNotWalked) {
  Exec("INSERT INTO T (G, H) VALUES ('b', 'X')");
  Exec("CREATE INDEX IGH ON T (G, H IGNORE CASE)");
  std::string log;
  const std::vector<std::string> rows = Rows("#L + #V + SELECT G, H, COUNT(*) FROM T GROUP BY G, H", &log);
  EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), "b|X|1"));
  EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), "b|x|1"));
  EXPECT_EQ(std::string::npos, log.find("to iterate.")) << log;
}

// TOP over key iteration: the walk stops only where the rows it wrote are
// the answer (TOP 1 with a start reads on).
TEST_F(SqlGroupByTextTest, KeyIterationTop) {
  Exec("CREATE INDEX IG ON T (G)");
  EXPECT_EQ((std::vector<std::string>{"-|2"}), Rows("SELECT TOP 1 G, COUNT(*) FROM T GROUP BY G ORDER BY G"));
  // ORDER BY sorts text by its collation ('a' before 'A'), which the
  // key's byte order is not: sorted after the walk.
  EXPECT_EQ((std::vector<std::string>{"A|2"}), Rows("SELECT TOP 1, 3 G, COUNT(*) FROM T GROUP BY G ORDER BY G"));
  EXPECT_EQ((std::vector<std::string>{"A|2", "b|1"}), Rows("SELECT TOP 2, 3 G, COUNT(*) FROM T GROUP BY G ORDER BY G"));
  // An integer key gives the ORDER BY order itself: the walk stops after
  // the rows TOP takes, the start included.
  Exec("CREATE INDEX IA ON T (A)");
  EXPECT_EQ((std::vector<std::string>{"-|2"}), Rows("SELECT TOP 1 A, COUNT(*) FROM T GROUP BY A ORDER BY A"));
  EXPECT_EQ((std::vector<std::string>{"2|1"}), Rows("SELECT TOP 1, 3 A, COUNT(*) FROM T GROUP BY A ORDER BY A"));
  EXPECT_EQ((std::vector<std::string>{"2|1", "3|1"}), Rows("SELECT TOP 2, 3 A, COUNT(*) FROM T GROUP BY A"));
  EXPECT_EQ((std::vector<std::string>{"-|2", "b|1"}),
            Rows("SELECT TOP 2 G, COUNT(*) FROM T GROUP BY G ORDER BY G DESC"));
}

TEST_F(SqlGroupByTextTest, DistinctAlongAnIndex) {
  Exec("CREATE INDEX IG ON T (G)");
  std::string log;
  EXPECT_EQ(Sorted({"-", "A", "a", "b"}), Sorted(Rows("#L + #V + SELECT DISTINCT G FROM T", &log)));
  EXPECT_NE(std::string::npos, log.find("Using index \"IG\" to iterate.")) << log;
  EXPECT_EQ((std::vector<std::string>{"-", "a", "A", "b"}), Rows("SELECT DISTINCT G FROM T ORDER BY G"));
}

// Inside a procedure the DISTINCT step does not walk keys, so grouping
// never hands over to it there: COUNT(*) stays a count per group.
TEST_F(SqlGroupByTextTest, GroupingInsideAProcedure) {
  Exec("CREATE INDEX IG ON T (G)");
  Exec("CREATE TABLE R (G VARCHAR(10), N INTEGER)");
  Exec("CREATE PROCEDURE P() MODIFIES SQL DATA BEGIN INSERT INTO R SELECT G, COUNT(*) FROM T GROUP BY G; END");
  Exec("CALL P()");
  EXPECT_EQ(Sorted({"-|2", "A|2", "a|2", "b|1"}), Sorted(Rows("SELECT G, N FROM R")));
}

// Differential rows: every grouped and DISTINCT query gives the same rows
// with no index (the grouping table), with an index on G and on (G, H)
// (key iteration where it applies), under "#I -" and "#I +" ("#I" does
// not switch key iteration off).
TEST_F(SqlGroupByTextTest, DifferentialAcrossIndexes) {
  const char* const queries[] = {
      "SELECT G, COUNT(*) FROM T GROUP BY G",
      "SELECT G, COUNT(G) FROM T GROUP BY G",
      "SELECT G, H, COUNT(*) FROM T GROUP BY G, H",
      "SELECT G, COUNT(*) FROM T GROUP BY G, H",
      "SELECT COUNT(*) FROM T GROUP BY G",
      "SELECT G, SUM(A), COUNT(*) FROM T GROUP BY G",
      "SELECT UPPER(G), COUNT(*) FROM T GROUP BY G",
      "SELECT DISTINCT G FROM T",
      "SELECT DISTINCT G, H FROM T",
      "SELECT G, COUNT(*) FROM T GROUP BY G ORDER BY G",
      "SELECT TOP 2, 2 G, COUNT(*) FROM T GROUP BY G ORDER BY G",
  };
  std::vector<std::vector<std::string>> reference;
  for (const char* q : queries) reference.push_back(Rows(std::string("#I - ") + q));
  auto check = [&](const char* setting) {
    for (size_t i = 0; i < std::size(queries); ++i) {
      for (const char* pragma : {"#I - ", "#I + "}) {
        const std::vector<std::string> rows = Rows(std::string(pragma) + queries[i]);
        const bool ordered = std::string(queries[i]).find("ORDER BY") != std::string::npos;
        EXPECT_EQ(ordered ? reference[i] : Sorted(reference[i]), ordered ? rows : Sorted(rows))
            << setting << " " << pragma << queries[i];
      }
    }
  };
  Exec("CREATE INDEX IG ON T (G)");
  check("index G");
  Exec("DROP INDEX T.IG");
  Exec("CREATE INDEX IGH ON T (G, H)");
  check("index G, H");
}

// Two-rows mode (a scalar sub-query) over key iteration reads past the
// first group: a grouped COUNT of several groups is not a scalar.
TEST_F(SqlGroupByTextTest, ScalarOverKeyIterationSeesTwoGroups) {
  Exec("CREATE INDEX IG ON T (G)");
  const std::string message = Failure("SELECT K FROM S WHERE K = (SELECT COUNT(*) FROM T GROUP BY G)");
  EXPECT_NE(std::string::npos, message.find("Scalar sub-query expected")) << message;
  EXPECT_EQ((std::vector<std::string>{"10"}), Rows("SELECT K FROM S WHERE K = (SELECT COUNT(*) * 10 FROM T WHERE G = 'b')"));
}

}  // namespace

// A sub-query in the select list or HAVING that refers to a grouped column
// sees the group's value, on the grouping table and along an index alike;
// the sub-query's own columns (also of the same table under another alias)
// read their own records.
TEST_F(SqlGroupByTextTest, CorrelatedSubqueriesSeeTheGroup) {
  struct TCase {
    const char* text;
    std::vector<std::string> rows;
  };
  const TCase cases[] = {
      {"SELECT X.G, COUNT(*) FROM T AS X GROUP BY X.G HAVING (SELECT COUNT(*) FROM T AS Y WHERE Y.G = X.G) > 1",
       {"A|2", "a|2"}},
      {"SELECT X.G, (SELECT COUNT(*) FROM T AS Y WHERE Y.G = X.G) FROM T AS X GROUP BY X.G",
       {"-|0", "A|2", "a|2", "b|1"}},
      {"SELECT X.G, COUNT(*), (SELECT COUNT(*) FROM T AS Y WHERE Y.G = X.G) FROM T AS X GROUP BY X.G",
       {"-|2|0", "A|2|2", "a|2|2", "b|1|1"}},
      {"SELECT DISTINCT X.G, (SELECT MAX(Y.B) FROM T AS Y WHERE Y.G = X.G) FROM T AS X",
       {"-|-", "A|60", "a|30", "b|-"}},
  };
  for (const bool indexed : {false, true}) {
    if (indexed) Exec("CREATE INDEX IG ON T (G)");
    for (const TCase& c : cases) EXPECT_EQ(c.rows, Sorted(Rows(c.text))) << c.text << (indexed ? " (indexed)" : "");
  }
}
