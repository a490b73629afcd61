// Answers taken from indexes (MIN and MAX from one entry, aggregates over
// an index's keys instead of its records, a closed integer range that
// answers its own comparisons, TOP over an order no index gives kept in
// memory) against the same questions over a table without indexes: the
// same rows over no rows, NULLs, duplicates, a descending index, ranges
// without rows and ties at the TOP boundary; and a prepared request run
// again after inserts and a rollback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlSelectTestFixture.h"

namespace {

using Texts_ = std::vector<std::string>;

// t (ia unique on a, ib on b), d (b under a descending index db), k (b and
// a under one index) and s (no index) hold the same rows.
class SqlIndexAnswersTest : public SqlSelectTest {
 protected:
  void SetUp() override {
    SqlSelectTest::SetUp();
    MakeTable("s", false);
    MakeTable("d", true);
    MakeTable("e", true);  // stays empty
    MakeTable("k", false, true);
  }

  // `composite`: one index kba over (b, a descending).
  void MakeTable(const char* name, bool descendingIndex, bool composite = false) {
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("a", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("b", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("c", "", nullptr, zktNullString, 20, 0, false);
    if (descendingIndex) {
      TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("db", 0, zkDuplicatesAllowed, "",
                                                                            &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1)->SetAscend(false);
    }
    if (composite) {
      TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("kba", 0, zkDuplicatesAllowed, "",
                                                                            &TzkCompKeyDescriptor::StaticClassInfo());
      auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
      key->AddKeyField(1);
      key->AddKeyField(0)->SetAscend(false);
    }
    MakeDiskTable(name, *dict);
  }

  // The same rows in t, d, s and k: a 1..n, b = a mod 4 (NULL for every
  // a divisible by 5), c a word that repeats.
  void FillAll(int n) {
    std::vector<Row> rows;
    const char* words[] = {"pear", "fig", "apple", "fig", "kiwi"};
    for (int a = 1; a <= n; ++a) rows.push_back({I(a), a % 5 == 0 ? N() : I(a % 4), S(words[a % 5])});
    for (const char* table : {"t", "d", "s", "k"}) Insert(table, rows);
  }

  // `text` with every "{T}" replaced by `table`.
  static std::string On(std::string_view text, const std::string& table) {
    std::string out(text);
    for (size_t at = out.find("{T}"); at != std::string::npos; at = out.find("{T}", at + table.size()))
      out.replace(at, 3, table);
    return out;
  }

  // The key walks of the one table the SELECT read.
  static uint64_t KeyWalks(TzkSqlSELECT& select) {
    return select.OpenedTables().GetCount() == 1 ? select.OpenedTables().GetItem(0)->GetTable()->GetKeyWalkCount()
                                                   : 0;
  }
};

TEST_F(SqlIndexAnswersTest, AggregatesOverIndexesAnswerAsAScan) {
  FillAll(40);
  const char* const cases[] = {
      "SELECT MIN(b) FROM {T}",
      "SELECT MAX(b) FROM {T}",
      "SELECT MIN(a), MAX(a) FROM {T}",
      "SELECT MAX(a) FROM {T} WHERE a < 17",
      "SELECT MIN(b) FROM {T} WHERE b IS NULL",
      "SELECT COUNT(*), COUNT(b) FROM {T} WHERE b IS NULL",
      "SELECT COUNT(*), AVG(b), SUM(b) FROM {T} WHERE b BETWEEN 1 AND 2",
      "SELECT COUNT(*), COUNT(b), MIN(b), MAX(b) FROM {T} WHERE b >= 1 AND b < 3",
      "SELECT COUNT(*), SUM(b) FROM {T} WHERE b > 0 AND b <= 1",
      "SELECT COUNT(*), SUM(b) FROM {T} WHERE b >= 0 AND b <= 0",
      "SELECT COUNT(*), MAX(b) FROM {T} WHERE b > 0 AND b < 1",      // no key between
      "SELECT COUNT(*), MIN(b) FROM {T} WHERE b > 7",                // no row
      "SELECT COUNT(*), SUM(b) FROM {T} WHERE b >= 1.5 AND b < 3.5",  // fitted to the integers
      "SELECT COUNT(*), SUM(b) FROM {T} WHERE b > -1 AND b < 2 AND a > 20",  // a is no key field of b's index
      "SELECT COUNT(*), MIN(c) FROM {T} WHERE b >= 1 AND b <= 2",    // nor is c
      "SELECT MAX(b) FROM {T} WHERE b < 3",
      "SELECT COUNT(*) FROM {T} WHERE b < 2 OR b > 2",
  };
  for (const char* text : cases) {
    const Texts_ scanned = Result(Query(On(text, "s")));
    EXPECT_EQ(scanned, Result(Query(On(text, "t")))) << text;
    EXPECT_EQ(scanned, Result(Query(On(text, "d")))) << text << " (descending index)";
  }
}

TEST_F(SqlIndexAnswersTest, AggregatesOverAnEmptyTable) {
  struct Case {
    const char* text;
    const char* row;
  };
  const Case cases[] = {
      {"SELECT MIN(b), MAX(b), COUNT(*) FROM e", "NULL|NULL|0"},
      {"SELECT MAX(b) FROM e", "NULL"},
      {"SELECT COUNT(*), SUM(b), AVG(b) FROM e WHERE b >= 1 AND b < 3", "0|NULL|NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ((Texts_{c.row}), Result(Query(c.text))) << c.text;
}

// Aggregates of both fields of a composite key read from its keys: the
// second field's bytes lie behind the first's, NULLs of either field (the
// keys' null flags) read as NULL, and each key's values replace the last
// key's (a NULL after a value and a value after a NULL).
TEST_F(SqlIndexAnswersTest, AggregatesOverBothFieldsOfACompositeKey) {
  FillAll(40);
  const std::vector<Row> extra = {{N(), I(2), S("x")}, {N(), N(), S("y")}, {I(-5), I(1), S("z")}, {N(), I(1), S("w")}};
  for (const char* table : {"k", "s"}) Insert(table, extra);
  struct Case {
    const char* text;
    bool walked;  // an equality reads its rows by key lookups instead
  };
  const Case cases[] = {
      {"SELECT COUNT(*), COUNT(a), SUM(a), MIN(a), MAX(a), SUM(b) FROM {T} WHERE b >= 1 AND b < 3", true},
      {"SELECT COUNT(*), COUNT(a), COUNT(b), SUM(a) FROM {T} WHERE b >= 0", true},
      {"SELECT COUNT(*), SUM(a), MIN(a) FROM {T} WHERE b > 2", true},
      {"SELECT COUNT(*), SUM(a), AVG(a) FROM {T} WHERE b > 0 AND b < 2", true},
      {"SELECT COUNT(*), COUNT(a), SUM(a), AVG(a) FROM {T} WHERE b = 1", false},
  };
  for (const Case& c : cases) {
    TzkSqlSELECT& composite = Query(On(c.text, "k"));
    EXPECT_EQ(Result(Query(On(c.text, "s"))), Result(composite)) << c.text;
    EXPECT_EQ(c.walked ? 1u : 0u, KeyWalks(composite)) << c.text;
  }
}

// The key walk serves the fields of the index it walks, and only those.
TEST_F(SqlIndexAnswersTest, KeysServeOnlyQueriesOfTheirOwnFields) {
  FillAll(20);
  TzkSqlSELECT& own = Query("SELECT COUNT(*), SUM(b) FROM t WHERE b >= 1 AND b < 3");
  EXPECT_EQ((Texts_{"8|12"}), Result(own));
  EXPECT_EQ(1u, KeyWalks(own));
  TzkSqlSELECT& other = Query("SELECT COUNT(*), SUM(a) FROM t WHERE b >= 1 AND b < 3");
  EXPECT_EQ((Texts_{"8|80"}), Result(other));
  EXPECT_EQ(0u, KeyWalks(other)) << "a is read from the records";
  TzkSqlSELECT& sub = Query("SELECT COUNT(*) FROM t WHERE b >= 1 AND b < 3 AND b IN (SELECT b FROM s)");
  EXPECT_EQ((Texts_{"8"}), Result(sub));
  EXPECT_EQ(0u, KeyWalks(sub)) << "a sub-query reads the rows its own way";
}

// TOP over an order no index gives keeps the rows the full sort would
// keep, ties at the boundary included, in its order.
TEST_F(SqlIndexAnswersTest, TopOverAnUnindexedOrderCutsAsTheFullSort) {
  FillAll(40);
  struct Case {
    const char* order;
    int count;
    int start;  // the first row (1-based); -1: none
  };
  const std::vector<Case> cases = {
      {"c", 3, -1},          {"c", 9, -1},       {"c DESC", 4, -1}, {"c, a", 5, -1},   {"c, a DESC", 5, 3},
      {"b", 7, -1},          {"b DESC", 7, 6},   {"b, c", 12, -1},  {"c", 0, -1},      {"c", 1, 40},
      {"c", 100, -1},        {"b", 1, -1},
  };
  for (const Case& c : cases) {
    for (const char* where : {"", " WHERE b >= 1 AND b < 3", " WHERE a > 30"}) {
      // Rows tied in the order come in the order the table is read: each
      // table against its own full sort.
      for (const char* table : {"t", "s"}) {
        const std::string tail = std::string(" FROM ") + table + where + " ORDER BY " + c.order;
        const Texts_ all = Result(Query("SELECT a, b, c" + tail));
        const size_t skip = c.start > 1 ? static_cast<size_t>(c.start - 1) : 0;
        Texts_ expected;
        for (size_t i = skip; i < all.size() && expected.size() < static_cast<size_t>(c.count); ++i)
          expected.push_back(all[i]);
        const std::string top =
            "SELECT TOP " + std::to_string(c.count) + (c.start >= 1 ? ", " + std::to_string(c.start) : "");
        EXPECT_EQ(expected, Result(Query(top + " a, b, c" + tail))) << top << tail;
      }
    }
  }
}

// TOP along an index stops after its rows and gives a scan's answer.
TEST_F(SqlIndexAnswersTest, TopAlongAnIndexAnswersAsAScan) {
  FillAll(30);
  for (const char* text : {"SELECT TOP 4 a, c FROM {T} ORDER BY a", "SELECT TOP 4 a, c FROM {T} ORDER BY a DESC",
                           "SELECT TOP 3 a FROM {T} WHERE a > 27 ORDER BY a",
                           "SELECT TOP 2 a FROM {T} WHERE a > 40 ORDER BY a"}) {
    EXPECT_EQ(Result(Query(On(text, "s"))), Result(Query(On(text, "t")))) << text;
  }
}

// A request prepared once and run again sees the request's own inserts
// and, after a rollback, no longer sees them.
class SqlIndexAnswersRequestTest : public SqlIndexAnswersTest {
 protected:
  Texts_ Run(TzkSqlBlock& block) {
    block.SetDatabase(&DbProxy());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    EXPECT_EQ(0, block.Execute(&context_, live, cursor, affected, read));
    if (!cursor) return {"(no cursor)"};
    TzkSqlTableProxy result(nullptr, "", "result", cursor, false, zkSqlFormatSettings(1033));
    return Texts(result);
  }
  void TearDown() override {
    blocks_.clear();
    SqlIndexAnswersTest::TearDown();
  }
  TzkSqlBlock& Prepared(std::string_view text) {
    blocks_.push_back(std::make_unique<TzkSqlBlock>());
    AddStatement(*blocks_.back(), text);
    return *blocks_.back();
  }
  std::vector<std::unique_ptr<TzkSqlBlock>> blocks_;
};

TEST_F(SqlIndexAnswersRequestTest, AnswersFollowTheTablesAcrossExecutions) {
  FillAll(12);
  const char* const texts[] = {
      "SELECT COUNT(*), SUM(b), MIN(b), MAX(b) FROM {T} WHERE b >= 1 AND b < 3",
      "SELECT MAX(b) FROM {T}",
      "SELECT MIN(a) FROM {T} WHERE a > 10",
      "SELECT TOP 3 a, c FROM {T} ORDER BY c DESC, a",
  };
  for (const char* text : texts) {
    TzkSqlBlock& indexed = Prepared(On(text, "t"));
    TzkSqlBlock& scanned = Prepared(On(text, "s"));
    EXPECT_EQ(Run(scanned), Run(indexed)) << text;
    ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
    for (const char* table : {"t", "s"})
      Insert(table, {{I(100), I(2), S("zucchini")}, {I(101), I(1), S("zucchini")}, {I(102), I(7), N()}});
    EXPECT_EQ(Run(scanned), Run(indexed)) << text << " (own inserts)";
    DbProxy().Rollback();
    const Texts_ after = Run(scanned);
    EXPECT_EQ(after, Run(indexed)) << text << " (rolled back)";
    EXPECT_EQ(Result(Query(On(text, "s"))), after) << text << " (fresh statement)";
  }
}

}  // namespace
