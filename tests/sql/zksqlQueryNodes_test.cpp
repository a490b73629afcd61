// Query nodes: SELECT, select list, FROM items, query expressions and
// VALUES rows as trees (stream, copy, comparison, SQL text, names; the
// SELECTs, query expressions and VALUES rows built from SQL text), and
// the set operations over result tables filled directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zkllMemoryManager.h"
#include "zksqlDataManip.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlProxies.h"
#include "zksqlResultTableTestFixture.h"
#include "zksqlTableExp.h"

namespace {

// The class of the node comes from the name stored in the bytes, so callers get the base type and
// cast it themselves. Bad content surfaces as an exception from here, which the damage tests below
// expect.
std::unique_ptr<TzkSqlNode> ReadBack(const std::string& bytes, TzkSqlNode* parent) {
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

std::string Text(const TzkSqlNode& node) { return zkSqlNodeText(node); }

// Builds the parts of query trees under their parents.
struct QueryBuilder {
  // The expression is copied under the new item, so the caller's tree goes away with the call. A
  // null alias means no AS part.
  static std::unique_ptr<TzkSqlSelection> Item(TzkSqlNode* list, TzkSqlExprBuilder& b,
                                               std::unique_ptr<TzkSqlSimpleExpression> e, const char* alias = nullptr) {
    auto item = std::make_unique<TzkSqlSelection>(list);
    item->Expression = b.Adopt(*e, item.get());
    if (alias) {
      item->Alias = std::make_unique<TzkSqlColumn>(item.get());
      item->Alias->SetName(alias);
    }
    return item;
  }
  // The returned pointer belongs to the SELECT's FromList and is good only as long as that list
  // keeps the item.
  static TzkSqlTableRef* From(TzkSqlSELECT& s, const char* table, const char* alias = "") {
    auto ref = std::make_unique<TzkSqlTableRef>(s.FromList.get());
    ref->SetTableName(table);
    ref->SetAlias(alias);
    return static_cast<TzkSqlTableRef*>(s.FromList->Add(std::move(ref)));
  }
  // SELECT <column> FROM <table>.
  static std::unique_ptr<TzkSqlSELECT> Simple(TzkSqlNode* parent, const char* column, const char* table) {
    auto s = std::make_unique<TzkSqlSELECT>(parent);
    TzkSqlExprBuilder b(s.get());
    // The select list has to be made here before anything is added, whereas the FromList that From
    // uses is already there in a new SELECT.
    s->SelectList = std::make_unique<TzkSqlSelectionList>(s.get());
    s->SelectList->Add(Item(s->SelectList.get(), b, b.E1(b.Col("", column))));
    From(*s, table);
    return s;
  }
  // Primary and Term wrap a simple SELECT in the two levels a query expression needs: the term's
  // First is a primary, and the primary's Select is the SELECT. Each level is made first so that
  // it can be the parent of the next.
  static std::unique_ptr<TzkSqlNonJoinTablePrimary> Primary(TzkSqlNode* parent, const char* column,
                                                            const char* table) {
    auto p = std::make_unique<TzkSqlNonJoinTablePrimary>(parent);
    p->Select = Simple(p.get(), column, table);
    return p;
  }
  static std::unique_ptr<TzkSqlNonJoinTableTerm> Term(TzkSqlNode* parent, const char* column, const char* table) {
    auto t = std::make_unique<TzkSqlNonJoinTableTerm>(parent);
    t->First = Primary(t.get(), column, table);
    return t;
  }
};

// SELECT DISTINCT TOP 10, 5 t.a AS x, b INTO db.t2 FROM db.t AS q (c1, c2),
// (SELECT a FROM u) AS d WHERE a = 1 HAVING 1 = 1 ORDER BY q.a DESC LOCALE
// IGNORE CASE <flags> NULLS LAST, 2, 0.
std::unique_ptr<TzkSqlSELECT> FullSelect() {
  auto s = std::make_unique<TzkSqlSELECT>(nullptr);
  TzkSqlExprBuilder b(s.get());
  s->Distinct = true;
  // The count is written before the start, so these two values are the text TOP 10, 5.
  s->TopCount = 10;
  s->TopStart = 5;
  s->SelectList = std::make_unique<TzkSqlSelectionList>(s.get());
  s->SelectList->Add(QueryBuilder::Item(s->SelectList.get(), b, b.E1(b.Col("t", "a")), "x"));
  s->SelectList->Add(QueryBuilder::Item(s->SelectList.get(), b, b.E1(b.Col("", "b"))));
  s->SetIntoTableName("t2");
  s->SetIntoDatabaseName("db");
  TzkSqlTableRef* q = QueryBuilder::From(*s, "t", "q");
  q->SetDatabaseName("db");
  auto aliases = std::make_unique<TzkSqlNodeList>(q);
  // Column aliases are kept as a plain list of named items; they apply to the table's columns by
  // position.
  for (const char* name : {"c1", "c2"}) {
    auto item = std::make_unique<TzkSqlInsertItem>(aliases.get());
    item->SetName(name);
    aliases->Add(std::move(item));
  }
  q->SetColumnAliases(std::move(aliases));
  // A derived table needs the whole chain: FROM item, table expression, non-join expression, term,
  // primary, SELECT. It is built from the outside in, because each node wants its parent at
  // construction, and is added to the FROM list only when complete.
  auto derived = std::make_unique<TzkSqlTableRef>(s->FromList.get());
  auto query = std::make_unique<TzkSqlTableExp>(derived.get());
  query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
  query->Query->Term = QueryBuilder::Term(query->Query.get(), "a", "u");
  derived->SetDerivedQuery(std::move(query));
  derived->SetAlias("d");
  s->FromList->Add(std::move(derived));
  // The condition is assembled from temporaries, and Adopt leaves a copy of it under the SELECT.
  s->Where = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("", "a")), roEqual, *b.E1(b.Int(1)))), s.get());
  s->Having = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Int(1)), roEqual, *b.E1(b.Int(1)))), s.get());
  s->OrderBy = std::make_unique<TzkSqlOrderList>(s.get());
  // One order item with its options set to other values than the plain ones, so that a field lost
  // in the stream or in a copy would show.
  auto byColumn = std::make_unique<TzkSqlOrderItem>(s->OrderBy.get());
  byColumn->Column = std::make_unique<TzkSqlOrderColumn>(byColumn.get());
  byColumn->Column->SetTableName("q");
  byColumn->Column->SetColumnName("a");
  byColumn->Descending = true;
  byColumn->LocaleID = 1033;
  byColumn->IgnoreCase = true;
  byColumn->CompareFlags = std::make_unique<TzkSqlCompareFlags>(byColumn.get());
  byColumn->CompareFlags->IgnoreWidth = true;
  byColumn->NullBehaviour = nbBottom;
  s->OrderBy->Add(std::move(byColumn));
  // These items have no Column and so order by position. Position 0 is included because it must
  // stay apart from a position that was not given.
  for (int32_t position : {2, 0}) {
    auto byPosition = std::make_unique<TzkSqlOrderItem>(s->OrderBy.get());
    byPosition->Position = position;
    s->OrderBy->Add(std::move(byPosition));
  }
  return s;
}

// a UNION ALL b EXCEPT c INTERSECT ALL d
std::unique_ptr<TzkSqlTableExp> SetExpression(TzkSqlNode* parent) {
  // The first operand sits in Query->Term. Each further one is added as a set term with its
  // operation and its ALL flag, in the order of the text.
  auto e = std::make_unique<TzkSqlTableExp>(parent);
  e->Query = std::make_unique<TzkSqlNonJoinTableExp>(e.get());
  e->Query->Term = QueryBuilder::Term(e->Query.get(), "a", "t1");
  e->AddSetTerm(QueryBuilder::Term(e.get(), "b", "t2"), zkSqlSetUnion, true);
  // INTERSECT binds tighter than EXCEPT, so the SELECT from t4 becomes an intersect operand of the
  // t3 term and not a third set term. It is added before the term is moved into the expression.
  auto except = QueryBuilder::Term(e.get(), "c", "t3");
  except->AddIntersectOperand(QueryBuilder::Primary(except.get(), "d", "t4"), true);
  e->AddSetTerm(std::move(except), zkSqlSetExcept, false);
  return e;
}

// Builds VALUES (1, DEFAULT), (NULL, 2). The values test compares these rows with the ones parsed
// from that text, so the two must be changed together.
std::unique_ptr<TzkSqlValueListList> ValueRows(TzkSqlNode* parent, TzkSqlExprBuilder& b) {
  auto rows = std::make_unique<TzkSqlValueListList>(parent);
  auto row1 = std::make_unique<TzkSqlValueList>(rows.get());
  auto lit = std::make_unique<TzkSqlValueItem>(row1.get());
  lit->Value = b.Adopt(*b.E1(b.Int(1)), lit.get());
  row1->Add(std::move(lit));
  auto def = std::make_unique<TzkSqlValueItem>(row1.get());
  def->Default = true;
  row1->Add(std::move(def));
  rows->Add(std::move(row1));
  auto row2 = std::make_unique<TzkSqlValueList>(rows.get());
  // An item with neither a Value nor the Default mark stands for NULL.
  row2->Add(std::make_unique<TzkSqlValueItem>(row2.get()));
  auto two = std::make_unique<TzkSqlValueItem>(row2.get());
  two->Value = b.Adopt(*b.E1(b.Int(2)), two.get());
  row2->Add(std::move(two));
  rows->Add(std::move(row2));
  return rows;
}

// The node trees of SQL text (the tree builder's), copied under their
// parents; hand-built trees remain for the fuzz seed (its committed bytes)
// and for node states no text writes.
class SqlQueryNodeTest : public ::testing::Test {
 protected:
  // The query expression of the query statement `text`, copied under `parent`.
  std::unique_ptr<TzkSqlTableExp> Query(const std::string& text, TzkSqlNode* parent) {
    TzkSqlBlock& block = t_.Build(text);
    EXPECT_EQ(1, block.GetStatementCount()) << text;
    // The statement stays with its block, and the test gets a clone that it owns and whose parent
    // it can choose.
    std::unique_ptr<TzkSqlNode> copy = block.GetStatement(0)->Clone(parent);
    return std::unique_ptr<TzkSqlTableExp>(&dynamic_cast<TzkSqlTableExp&>(*copy.release()));
  }
  // The one SELECT of the query `text`, copied under `parent`.
  std::unique_ptr<TzkSqlSELECT> Select(const std::string& text, TzkSqlNode* parent = nullptr) {
    TzkSqlBlock& block = t_.Build(text);
    EXPECT_EQ(1, block.GetStatementCount()) << text;
    // A dynamic_cast to a reference throws std::bad_cast when the statement is no query
    // expression, so a wrong text stops the test here and not at a null pointer later.
    auto& exp = dynamic_cast<TzkSqlTableExp&>(*block.GetStatement(0));
    // The path goes through the first operand only. For a set expression it would copy just the
    // leftmost SELECT.
    std::unique_ptr<TzkSqlNode> copy = exp.Query->Term->First->Select->Clone(parent);
    return std::unique_ptr<TzkSqlSELECT>(static_cast<TzkSqlSELECT*>(copy.release()));
  }
  // The VALUES rows of INSERT ... `values`, copied under `parent`.
  std::unique_ptr<TzkSqlValueListList> Rows(const std::string& values, TzkSqlNode* parent) {
    // The INSERT is there only to make the VALUES rows a full statement; its target name x plays
    // no part in the rows copied out.
    TzkSqlBlock& block = t_.Build("INSERT INTO x " + values);
    auto& insert = dynamic_cast<TzkSqlINSERT&>(*block.GetStatement(0));
    std::unique_ptr<TzkSqlNode> copy = insert.Rows()->Clone(parent);
    return std::unique_ptr<TzkSqlValueListList>(static_cast<TzkSqlValueListList*>(copy.release()));
  }
  // The ORDER BY options stand here in another order than the writer uses: DESC comes after the
  // locale and the IGNORE parts, but is written before them in the text the first test expects.
  static constexpr const char* kFullSelect =
      "SELECT DISTINCT TOP 10, 5 t.a AS x, b INTO db.t2 FROM db.t AS q (c1, c2), (SELECT a FROM u) AS d "
      "WHERE a = 1 HAVING 1 = 1 ORDER BY q.a LOCALE 1033 IGNORE WIDTH IGNORE CASE DESC NULLS LAST, 2, 0";
  static constexpr const char* kSetExpression =
      "SELECT a FROM t1 UNION ALL SELECT b FROM t2 EXCEPT SELECT c FROM t3 INTERSECT ALL SELECT d FROM t4";

  // Declared before the tree builder, so it is set up first and torn down last.
  TzkSqlStarted sql_;
  TzkSqlTextTrees t_;
};

TEST_F(SqlQueryNodeTest, SelectStreamsReadBackEqualAndWritesItsSql) {
  auto s = Select(kFullSelect);
  const std::string bytes = zksqlWriteNodeStream(*s);
  auto back = ReadBack(bytes, nullptr);
  // Checked with ASSERT because the static_cast further down relies on the class.
  ASSERT_TRUE(back->InheritsFrom(TzkSqlSELECT::StaticClassInfo()));
  // Equality is asked from both sides, so that a comparison that looks only at what one of the
  // nodes has would be caught. The byte comparison after it also covers fields that Equals might
  // not look at.
  EXPECT_TRUE(back->Equals(*s));
  EXPECT_TRUE(s->Equals(*back));
  EXPECT_EQ(bytes, zksqlWriteNodeStream(*back));
  // The position items come back as positions, 0 included.
  auto& order = *static_cast<TzkSqlSELECT&>(*back).OrderBy;
  // Index 2 is the last order item, the one written as 0. The null Column is what makes it a
  // position.
  EXPECT_EQ(nullptr, order.GetItem(2)->Column);
  EXPECT_EQ(0, order.GetItem(2)->Position);
  // A built select item is a parenthesised condition: its text carries
  // the parentheses.
  EXPECT_EQ(
      "SELECT DISTINCT TOP 10, 5 ( t.a) AS x,  ( b) INTO db.t2 FROM db.t AS q (c1, c2),  (SELECT ( a) FROM u) AS d"
      " WHERE a = 1 HAVING 1 = 1 ORDER BY  q.a DESC LOCALE 1033 IGNORE CASE IGNORE WIDTH NULLS LAST,  2 ASC NULLS"
      " FIRST,  0 ASC NULLS FIRST",
      Text(*s));
  EXPECT_TRUE(back->Clone(nullptr)->Equals(*s));
}

// Covers how a missing TOP is stored: a count of -1 means none. In a version 1 stream a stored 0
// means none as well, while in version 2 it is a real TOP 0.
TEST_F(SqlQueryNodeTest, SelectWithoutTopStreamsMinusOneAndVersionOneZeroReadsAsNoTop) {
  auto s = Select("SELECT a FROM t");
  EXPECT_EQ("SELECT ( a) FROM t", Text(*s));
  std::string bytes = zksqlWriteNodeStream(*s);
  // 0xFF, version, name, then Distinct and TopCount.
  const size_t top = 1 + 4 + 1 + std::string("TzkSqlSELECT").size() + 1;
  // The offset is 1 + 4 + 1 + 12 + 1 = 19: the marker, the version, one byte before the name, the
  // 12 letters of the name and Distinct. The count is copied out with memcpy, as a read through an
  // int32_t pointer would be misaligned there.
  int32_t stored;
  std::memcpy(&stored, bytes.data() + top, 4);
  EXPECT_EQ(-1, stored);
  // Version 1 with a stored 0: no TOP.
  bytes[1] = 1;
  // Replaces the -1 checked above with a stored 0. The version was set to 1 just before, and both
  // changes are needed to get the old meaning.
  std::memset(bytes.data() + top, 0, 4);
  auto v1 = ReadBack(bytes, nullptr);
  EXPECT_EQ(-1, static_cast<TzkSqlSELECT&>(*v1).TopCount);
  // Version 2 keeps a TOP 0.
  bytes[1] = 2;
  // The bytes still hold the zeroed count. Only the version differs from the read before, so the
  // different result comes from the version alone.
  auto v2 = ReadBack(bytes, nullptr);
  EXPECT_EQ(0, static_cast<TzkSqlSELECT&>(*v2).TopCount);
}

// Two sub-queries differing only in TOP are different operands.
TEST_F(SqlQueryNodeTest, EqualsComparesTop) {
  auto a = Select("SELECT a FROM t");
  auto b = Select("SELECT a FROM t");
  EXPECT_TRUE(a->Equals(*b));
  // The three texts differ from the plain SELECT in the count, in count and start, and in the
  // percent mark.
  for (const char* text : {"SELECT TOP 1 a FROM t", "SELECT TOP 1, 2 a FROM t", "SELECT TOP 1 PERCENT a FROM t"})
    EXPECT_FALSE(a->Equals(*Select(text))) << text;
}

TEST_F(SqlQueryNodeTest, OrderItemTextAndCollation) {
  // The SELECT is only a parent for the item. It is declared first and therefore outlives it.
  TzkSqlSELECT s(nullptr);
  TzkSqlOrderItem item(&s);
  item.Column = std::make_unique<TzkSqlOrderColumn>(&item);
  item.Column->SetColumnName("a");
  // Nothing but the column is set, so the text shows the defaults, and the writer spells them out.
  EXPECT_EQ(" a ASC NULLS FIRST", Text(item));
  const std::pair<TzkNullBehaviour, const char*> nulls[] = {{nbBottom, " NULLS LAST"},
                                                            {nbAsAscend, " NULLS AS ASCEND"},
                                                            {nbFilterNull, " NO NULLS"},
                                                            {nbFilterNonNull, " NULLS ONLY"}};
  // The same item is reused, and each round changes only the null behaviour. The direction must
  // stay ASC throughout.
  for (const auto& [behaviour, text] : nulls) {
    item.NullBehaviour = behaviour;
    EXPECT_EQ(std::string(" a ASC") + text, Text(item));
  }
  // Any name can be set. It is looked up only when the locale is asked for, so the error is
  // expected from GetLocaleID.
  item.CollationName.Set("no such collation");
  try {
    item.GetLocaleID();
    // FAIL returns from the test without throwing, so it is reached only if the call raised
    // nothing, and the handler below does not see it.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("Unknown collation:no such collation", e.what());
  }
  // A name with a blank and a reserved word both have to come out in double quotes, while the
  // plain table name t stays bare.
  item.Column->SetColumnName("my col");
  item.Column->SetTableName("t");
  EXPECT_EQ("t.\"my col\"", item.Column->GetQualifiedName());
  item.Column->SetColumnName("SELECT");
  EXPECT_EQ("t.\"SELECT\"", item.Column->GetQualifiedName());
}

// Result names: alias first, else the expression's name made valid; "_n"
// within 128 characters; names compared ignoring case.
TEST_F(SqlQueryNodeTest, ResultNames) {
  // Used to reach the length limit. When two aliases are both 128 letters, the second keeps its
  // first 126 and gets _2, which makes 128 again.
  const std::string long128(128, 'L');
  struct Case {
    std::vector<std::pair<std::string, std::string>> items;  // column, alias
    std::vector<std::string> names;
  };
  // A repeated name counts up from 2, so a, a, a gives a, a_2, a_3. The later name keeps its own
  // case, as in A_2, and an alias can clash with a following column's name. Blanks in a name
  // become underscores.
  const Case cases[] = {
      {{{"a", ""}, {"a", ""}, {"a", ""}}, {"a", "a_2", "a_3"}},
      {{{"a", "b"}, {"b", ""}}, {"b", "b_2"}},
      {{{"a", ""}, {"A", ""}}, {"a", "A_2"}},
      {{{"a", long128}, {"b", long128}}, {long128, long128.substr(0, 126) + "_2"}},
      {{{" a ", ""}}, {"_a_"}},
  };
  for (const Case& c : cases) {
    // Each case gets a new SELECT, because names already defined in one would push the next case
    // to other suffixes.
    TzkSqlSELECT s(nullptr);
    TzkSqlExprBuilder b(&s);
    s.SelectList = std::make_unique<TzkSqlSelectionList>(&s);
    for (const auto& [column, alias] : c.items)
      s.SelectList->Add(QueryBuilder::Item(s.SelectList.get(), b, b.E1(b.Col("", column.c_str())),
                                           alias.empty() ? nullptr : alias.c_str()));
    // Columns are defined in list order, since each suffix depends on the names that are already
    // there.
    for (int32_t i = 0; i < s.SelectList->GetCount(); ++i) s.SelectList->GetItem(i)->DefineColumn(&s);
    // The count must be right before the loop reads the columns by index, hence ASSERT.
    ASSERT_EQ(static_cast<int32_t>(c.names.size()), s.Columns().GetCount());
    for (size_t i = 0; i < c.names.size(); ++i)
      EXPECT_EQ(c.names[i], s.Columns().GetItem(static_cast<int32_t>(i))->GetName());
  }
  // Expressions of several factors are EXPR, EXPR_2.
  TzkSqlSELECT s(nullptr);
  TzkSqlExprBuilder b(&s);
  s.SelectList = std::make_unique<TzkSqlSelectionList>(&s);
  // An expression like x + 1 has no single column to take a name from. Two equal ones also show
  // that the fallback name gets a suffix like other names.
  for (int i = 0; i < 2; ++i)
    s.SelectList->Add(
        QueryBuilder::Item(s.SelectList.get(), b, b.E(b.T(toPlus, b.Col("", "x")), b.T(toPlus, b.Int(1)))));
  for (int32_t i = 0; i < 2; ++i) s.SelectList->GetItem(i)->DefineColumn(&s);
  EXPECT_EQ("EXPR", s.Columns().GetItem(0)->GetName());
  EXPECT_EQ("EXPR_2", s.Columns().GetItem(1)->GetName());
}

// QualifyWith does not enter sub-queries; an item standing twice in the
// list is freed once (ASan).
TEST_F(SqlQueryNodeTest, SelectListQualifiesItsOwnColumnsOnly) {
  TzkSqlSELECT s(nullptr);
  TzkSqlExprBuilder b(&s);
  s.SelectList = std::make_unique<TzkSqlSelectionList>(&s);
  s.SelectList->Add(QueryBuilder::Item(s.SelectList.get(), b, b.E1(b.Col("", "a"))));
  // The second item is a sub-query over u with the bare column z, which belongs to u and not to
  // the outer table.
  auto sub = std::make_unique<TzkSqlFacSub>(&s);
  sub->SetOperand(QueryBuilder::Simple(sub.get(), "z", "u"));
  s.SelectList->Add(QueryBuilder::Item(s.SelectList.get(), b, b.E1(std::move(sub))));
  // False at this point because the outer column a has no qualifier yet.
  EXPECT_FALSE(s.SelectList->AllQualifiedWith("T"));
  s.SelectList->QualifyWith("T");
  // The outer a has become T.a, while z inside the sub-query is still bare.
  EXPECT_EQ(" T.a,  (SELECT z FROM u)", Text(*s.SelectList));
  // Puts the same item into the list again instead of a copy, so the list has three entries but
  // only two items to free.
  s.SelectList->AddShared(s.SelectList->GetItem(0));
  EXPECT_EQ(3, s.SelectList->GetCount());
  EXPECT_FALSE(s.SelectList->AllQualifiedWith(""));
}

// A select list frees each item once, shared items included, whether it
// is short or long: every object made for the list is gone after it
// (a double free or a leak shows in the live count, and under ASan).
TEST_F(SqlQueryNodeTest, SelectListFreesEachItemOnce) {
  struct TCase {
    int Items;
    std::vector<int> Shared;  // list positions added again at the end
  };
  // Short and long lists, without and with shared items. In {3, {0, 2, 0}} the first item stands
  // in the list three times; in {20, {19, 0, 7, 19}} there are 24 entries for 20 items.
  const TCase cases[] = {{3, {}}, {3, {0, 2, 0}}, {20, {}}, {20, {19, 0, 7, 19}}, {16, {15}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Items);
    // Taken before the inner block, whose end destroys the SELECT and the builder too, so that
    // only objects left over from the list can change the second count.
    const size_t before = zkLiveObjectCount();
    {
      TzkSqlSELECT s(nullptr);
      TzkSqlExprBuilder b(&s);
      s.SelectList = std::make_unique<TzkSqlSelectionList>(&s);
      for (int i = 0; i < c.Items; ++i) {
        const std::string column = "c" + std::to_string(i);
        s.SelectList->Add(QueryBuilder::Item(s.SelectList.get(), b, b.E1(b.Col("", column.c_str()))));
      }
      // GetItem hands back the item already in the list, and AddShared enters that pointer once
      // more at the end.
      for (int at : c.Shared) s.SelectList->AddShared(s.SelectList->GetItem(at));
      EXPECT_EQ(c.Items + static_cast<int>(c.Shared.size()), s.SelectList->GetCount());
      // The list is freed while its SELECT is still alive, so the freeing under test happens at
      // this point and not as part of the SELECT's own destruction.
      s.SelectList.reset();
    }
    EXPECT_EQ(before, zkLiveObjectCount());
  }
}

TEST_F(SqlQueryNodeTest, CollectColumnsOfTableOverEveryClause) {
  auto s = Select(kFullSelect);
  std::vector<std::string> names;
  // b and a (WHERE) are unqualified.
  EXPECT_FALSE(s->CollectColumnsOfTable("t", names));
  // A second query in which every column is qualified, with a column of table t in each of the
  // four clauses and one of table u that must be left out.
  TzkSqlSELECT q(nullptr);
  TzkSqlExprBuilder b(&q);
  q.SelectList = std::make_unique<TzkSqlSelectionList>(&q);
  q.SelectList->Add(QueryBuilder::Item(q.SelectList.get(), b, b.E1(b.Col("T", "a"))));
  q.SelectList->Add(QueryBuilder::Item(q.SelectList.get(), b, b.E1(b.Col("u", "b"))));
  q.Where = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("t", "c")), roEqual, *b.E1(b.Int(1)))), &q);
  q.Having = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("t", "d")), roEqual, *b.E1(b.Int(1)))), &q);
  q.OrderBy = std::make_unique<TzkSqlOrderList>(&q);
  auto item = std::make_unique<TzkSqlOrderItem>(q.OrderBy.get());
  item->Column = std::make_unique<TzkSqlOrderColumn>(item.get());
  item->Column->SetTableName("t");
  item->Column->SetColumnName("e");
  q.OrderBy->Add(std::move(item));
  // The first call returned false, but it may have collected some names before that.
  names.clear();
  EXPECT_TRUE(q.CollectColumnsOfTable("t", names));
  // The names come in clause order: select list, WHERE, HAVING, ORDER BY. T.a is found for t, so
  // the qualifier is compared ignoring case, and u.b is skipped.
  EXPECT_EQ((std::vector<std::string>{"a", "c", "d", "e"}), names);
  // One column without a qualifier is enough for the answer false, even in ORDER BY, because it
  // cannot be told whether it belongs to t.
  q.OrderBy->GetItem(0)->Column->SetTableName("");
  EXPECT_FALSE(q.CollectColumnsOfTable("t", names));
}

TEST_F(SqlQueryNodeTest, QueryExpressionStreamsAndText) {
  auto e = Query(kSetExpression, nullptr);
  const std::string bytes = zksqlWriteNodeStream(*e);
  auto back = ReadBack(bytes, nullptr);
  EXPECT_TRUE(back->Equals(*e));
  // Writing the read tree again must give the same bytes, which checks the set terms, their order
  // and the ALL flags independently of Equals.
  EXPECT_EQ(bytes, zksqlWriteNodeStream(*back));
  EXPECT_EQ("SELECT ( a) FROM t1 UNION  ALL SELECT ( b) FROM t2 EXCEPT SELECT ( c) FROM t3 INTERSECT  ALL "
            "SELECT ( d) FROM t4",
            Text(*e));
  // Filters: only a plain SELECT.
  try {
    // Null is enough as the argument, because the set operations are refused before it matters.
    e->EvaluateFilter(nullptr);
    FAIL();
  } catch (const Exception& x) {
    EXPECT_STREQ("Set operations are not supported in this context", x.what());
  }
  // An expression whose operand is another query expression in Nested, with no SELECT of its own.
  // It is refused with a different message from the set operations.
  auto nested = std::make_unique<TzkSqlTableExp>(nullptr);
  nested->Nested = Query(kSetExpression, nested.get());
  try {
    nested->EvaluateFilter(nullptr);
    FAIL();
  } catch (const Exception& x) {
    EXPECT_STREQ("Only simple SELECTs are supported in SQL filters", x.what());
  }
  // The same tree asked without an exception: IsValidFilter only answers false.
  EXPECT_FALSE(nested->IsValidFilter());
}

TEST_F(SqlQueryNodeTest, UniquePredicateOverQueryExpressionStreams) {
  TzkSqlSELECT s(nullptr);
  // A predicate that holds a whole query expression, so that the set terms are also streamed one
  // level down, below another node.
  auto unique = std::make_unique<TzkSqlCPUnique>(&s);
  unique->Query = Query(kSetExpression, unique.get());
  const std::string bytes = zksqlWriteNodeStream(*unique);
  // Read back under the same parent that the original has.
  auto back = ReadBack(bytes, &s);
  EXPECT_TRUE(back->Equals(*unique));
}

TEST_F(SqlQueryNodeTest, ValuesRowsFlagsTextAndStream) {
  // Parent of all the rows below. It is declared first so that it outlives them.
  TzkSqlSELECT root(nullptr);
  TzkSqlExprBuilder b(&root);
  auto rows = Rows("VALUES (1, DEFAULT), (NULL, 2)", &root);
  EXPECT_TRUE(rows->Equals(*ValueRows(&root, b)));  // the hand-built rows
  EXPECT_TRUE(rows->AllRowsSimple());
  // NULL and DEFAULT are written as words, and the rows are separated by a comma and a CR LF pair.
  EXPECT_EQ("VALUES ( 1, DEFAULT ),\r\n(NULL ,  2)", Text(*rows));
  auto back = ReadBack(zksqlWriteNodeStream(*rows), &root);
  EXPECT_TRUE(back->Equals(*rows));
  // The flag must hold after reading too, and not just for rows that came from the parser.
  EXPECT_TRUE(static_cast<TzkSqlValueListList&>(*back).AllRowsSimple());
  // A column reference clears the row's and the list's flags.
  auto withColumn = Rows("VALUES (c)", &root);
  EXPECT_FALSE(withColumn->GetRow(0)->AllItemsSimple());
  EXPECT_FALSE(withColumn->AllRowsSimple());
  // Adding a row updates the list's flag, so one row with a column reference turns it off for the
  // whole list.
  rows->Add(withColumn->GetRow(0)->Clone(rows.get()));
  EXPECT_FALSE(rows->AllRowsSimple());
  // TakeRows moves without recomputing.
  auto other = Rows("VALUES (1, DEFAULT), (NULL, 2)", &root);
  // The list now has its own 2 rows plus the 3 moved ones, and the source is left empty. Its flag
  // still says simple although the row (c) came along, so after a move the flag describes only the
  // rows the list had before.
  other->TakeRows(*rows);
  EXPECT_EQ(5, other->GetCount());
  EXPECT_EQ(0, rows->GetCount());
  EXPECT_TRUE(other->AllRowsSimple());
  try {
    // Item 1 of the first row is the DEFAULT, which has no value to take a type from.
    other->GetRow(0)->GetItem(1)->GetType(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("undefined", e.what());
  }
}

// Bad values in a stream are stream read errors, wrong children invalid
// casts.
TEST_F(SqlQueryNodeTest, StreamsRefuseBadValues) {
  // The bytes are written before the check, outside EXPECT_THROW. The writer accepts the bad trees
  // as they are, and the refusal has to come from the reader.
  auto expectReadError = [](const std::string& bytes) {
    EXPECT_THROW(ReadBack(bytes, nullptr), Exception);
  };
  // A query expression with two operands.
  auto e = Query(kSetExpression, nullptr);
  // Query and Nested are alternatives, and here both are filled.
  e->Nested = Query(kSetExpression, e.get());
  expectReadError(zksqlWriteNodeStream(*e));
  // A set kind of 2.
  auto t = Query(kSetExpression, nullptr);
  t->GetSetTerm(0)->SetKind = 2;
  expectReadError(zksqlWriteNodeStream(*t));
  // Null behaviour 5, a negative position.
  TzkSqlSELECT s(nullptr);
  TzkSqlOrderItem item(&s);
  item.NullBehaviour = static_cast<TzkNullBehaviour>(5);
  expectReadError(zksqlWriteNodeStream(item));
  // Set back to a valid value, so that the next read can fail only because of the position.
  item.NullBehaviour = nbTop;
  item.Position = -1;
  expectReadError(zksqlWriteNodeStream(item));
  // A select list holding a FROM item.
  TzkSqlSelectionList list(&s);
  // A wrong child is refused as soon as it is added; no stream is involved.
  EXPECT_THROW(list.Add(std::make_unique<TzkSqlTableRef>(&list)), EInvalidCast);
}

TEST_F(SqlQueryNodeTest, FromItemText) {
  TzkSqlSELECT s(nullptr);
  TzkSqlExprBuilder b(&s);
  TzkSqlTableRef named(&s);
  named.SetTableName("t");
  EXPECT_EQ(" t", Text(named));
  named.SetDatabaseName("db");
  named.SetAlias("x");
  EXPECT_EQ(" db.t AS x", Text(named));
  // The alias hides the table name: the item is known to the rest of the query as x.
  EXPECT_EQ("x", named.GetExposedName());
  // With a function name instead of a table name the item is written as TABLE(...), with its
  // arguments in the order they were added.
  TzkSqlTableRef fn(&s);
  fn.SetFunctionName("f");
  fn.AddArgument(b.E1(b.Int(1)));
  fn.AddArgument(b.E1(b.Str("a")));
  EXPECT_EQ(" TABLE(f( 1, 'a'))", Text(fn));
  // A function item without an alias has no table name to fall back on and gets this fixed name.
  EXPECT_EQ("UNNAMED", fn.GetExposedName());
  fn.SetAlias("y");
  EXPECT_EQ(" TABLE(f( 1, 'a')) AS y", Text(fn));
  // The function name, both arguments and the alias have to survive the stream.
  auto back = ReadBack(zksqlWriteNodeStream(fn), &s);
  EXPECT_TRUE(back->Equals(fn));
}

TEST_F(SqlQueryNodeTest, OrderByScopeAndOpenedTableList) {
  TzkSqlOrderByScope scope;
  scope.Add("A");
  scope.Add("b");
  // The same name as entry 0 in another case. Lookups ignore case and return the first match, so
  // asking for a gives 0 and not 2.
  scope.Add("a");
  EXPECT_EQ(0, scope.FieldNumberOf("a", false));
  EXPECT_EQ(1, scope.FieldNumberOf("B", false));
  // The flag decides what a missing name does: false returns -1, true raises the error tested
  // next.
  EXPECT_EQ(-1, scope.FieldNumberOf("c", false));
  try {
    scope.FieldNumberOf("c", true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("Unknown column in ORDER BY clause:c", e.what());
  }
  TzkInternalTableRefList list;
  EXPECT_EQ(0, list.GetCount());
  try {
    // An index past the end raises an error, even on an empty list.
    list.GetItem(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ("Index out of range", e.what());
  }
  list.Add(std::make_unique<TzkInternalTableRef>("$$UNNAMED", nullptr, TzkSqlReexecuteHook{}, false, true, nullptr,
                                                 nullptr));
  // Entry names are compared ignoring case as well, and -1 means not found.
  EXPECT_EQ(0, list.IndexOf("$$unnamed"));
  EXPECT_EQ(-1, list.IndexOf("x"));
}

TEST_F(SqlQueryNodeTest, NeedsGroupScan) {
  TzkSqlSELECT s(nullptr);
  TzkSqlExprBuilder b(&s);
  // Makes an aggregate of the given function. A null argument leaves Argument unset, which is how
  // COUNT(*) is built here.
  auto agg = [&](uint8_t function, std::unique_ptr<TzkSqlSimpleExpression> arg) {
    auto a = std::make_unique<TzkSqlAggregate>(&s);
    a->Function = function;
    if (arg) a->Argument = b.Adopt(*arg, a.get());
    return a;
  };
  auto countStar = agg(afCount, nullptr);
  auto countK = agg(afCount, b.E1(b.Col("", "k")));
  auto countJ = agg(afCount, b.E1(b.Col("", "j")));
  auto sumK = agg(afSum, b.E1(b.Col("", "k")));
  auto countExpr = agg(afCount, b.E(b.T(toPlus, b.Col("", "k")), b.T(toPlus, b.Int(1))));
  struct Case {
    std::vector<TzkSqlAggregate*> items;
    bool needs;
  };
  // Only COUNT(*) and COUNT of the column handed in, here k, do without the scan. Another column,
  // another function or an expression over k needs it, and a single such item decides for the
  // whole list. An empty list needs none.
  const Case cases[] = {{{countStar.get(), countK.get()}, false},
                        {{countStar.get(), countJ.get()}, true},
                        {{sumK.get()}, true},
                        {{countExpr.get()}, true},
                        {{}, false}};
  for (const Case& c : cases) {
    TzkSqlAggregateList list;
    // The list only refers to the aggregates. The test keeps owning them, which lets countStar
    // appear in two cases.
    for (TzkSqlAggregate* a : c.items) list.Add(a);
    EXPECT_EQ(c.needs, list.NeedsGroupScan(nullptr, "k"));
  }
}

// ---- Set operations over result tables ----------------------------------------------------------------

class SqlSetOperationTest : public SqlResultTableTest {
 protected:
  using Table = std::unique_ptr<TzkSqlTableProxy>;
  // A table with a single column v, so that a row's text is just its value.
  Table IntTable(const std::vector<Row>& rows, TzkFieldType type = zktInt32) {
    Table t = ResultTable({{"v", type}});
    Fill(*t, rows);
    return t;
  }
  Table Union(TzkSqlTableProxy& first, std::vector<TzkSqlSetTerm> terms) {
    // The last argument is the name that error messages quote; the mismatch test below looks for
    // it.
    return zkSqlUnionExcept(nullptr, DbProxy(), nullptr, first, terms, false, u"q");
  }
  Table Intersect(TzkSqlTableProxy& first, TzkSqlTableProxy& other, bool all) {
    return zkSqlIntersect(nullptr, DbProxy(), nullptr, first, {{&other, all}}, false, u"q");
  }
  // For results whose row order does not matter, so that only the rows themselves are compared.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(SqlSetOperationTest, UnionExceptIntersectOnDuplicates) {
  // The left table holds 1, 1, 2. Against u with a single 1, UNION gives 1, 2 and UNION ALL gives
  // all four rows.
  Table t = IntTable({{I(1)}, {I(1)}, {I(2)}});
  Table u = IntTable({{I(1)}});
  Table w = IntTable({{I(1)}, {I(1)}, {I(3)}});
  EXPECT_EQ((std::vector<std::string>{"1", "2"}),
            Sorted(Texts(*Union(*t, {{u.get(), zkSqlSetUnion, false}}))));
  EXPECT_EQ((std::vector<std::string>{"1", "1", "1", "2"}),
            Sorted(Texts(*Union(*t, {{u.get(), zkSqlSetUnion, true}}))));
  // Without ALL a single 1 on the right removes every 1 on the left, which leaves 2.
  EXPECT_EQ((std::vector<std::string>{"2"}), Texts(*Union(*t, {{u.get(), zkSqlSetExcept, false}})));
  // With ALL each right row cancels just one equal left row: one 1 of 1, 1, 2 goes, and 1, 2
  // remain.
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), Texts(*Union(*t, {{u.get(), zkSqlSetExcept, true}})));
  // The value 1 is common to both and is kept once. With ALL it is kept as often as both sides
  // have it, here twice; 2 and 3 have no partner.
  EXPECT_EQ((std::vector<std::string>{"1"}), Texts(*Intersect(*t, *w, false)));
  EXPECT_EQ((std::vector<std::string>{"1", "1"}), Texts(*Intersect(*t, *w, true)));
  // 2, 2, 1 EXCEPT 1: one 2 (EXCEPT without ALL is duplicate-free).
  Table d = IntTable({{I(2)}, {I(2)}, {I(1)}});
  EXPECT_EQ((std::vector<std::string>{"2"}), Texts(*Union(*d, {{u.get(), zkSqlSetExcept, false}})));
}

TEST_F(SqlSetOperationTest, NullRowsAreEqual) {
  Table t = IntTable({{N()}, {I(1)}});
  Table u = IntTable({{N()}});
  // The NULL row on the left is removed by the NULL row on the right, so set operations treat NULL
  // as equal to NULL.
  EXPECT_EQ((std::vector<std::string>{"1"}), Texts(*Union(*t, {{u.get(), zkSqlSetExcept, false}})));
  EXPECT_EQ((std::vector<std::string>{"NULL"}), Texts(*Intersect(*t, *u, false)));
  // The uniqueness check goes the other way: two NULL rows do not count as duplicates, whereas two
  // rows with 1 do.
  EXPECT_TRUE(zkSqlTableRowsUnique(*IntTable({{N()}, {N()}, {I(1)}})));
  EXPECT_FALSE(zkSqlTableRowsUnique(*IntTable({{I(1)}, {I(1)}})));
}

TEST_F(SqlSetOperationTest, CountTypeAndSortabilityMessages) {
  Table t = IntTable({{I(1)}});
  // Two columns against one. The operation has to refuse the pair by its column count.
  Table two = ResultTable({{"a", zktInt32}, {"b", zktInt32}});
  try {
    Union(*t, {{two.get(), zkSqlSetUnion, false}});
    FAIL();
  } catch (const Exception& e) {
    // Only a part of the message is looked for, since the exception text may hold more around it.
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"q\""));
  }
  // The counts and types match here, so what remains to object to is that blobs cannot be sorted.
  // The message ends with the name of the offending column.
  Table blob = ResultTable({{"b", zktBlob}});
  Table blob2 = ResultTable({{"b", zktBlob}});
  try {
    Union(*blob, {{blob2.get(), zkSqlSetExcept, false}});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("All columns participating in an EXCEPT statement must be sortable (b)"));
  }
}

TEST_F(SqlSetOperationTest, FailureInExplicitTransactionRollsBackAndClearsTheFlag) {
  Table blob = ResultTable({{"b", zktBlob}});
  Table blob2 = ResultTable({{"b", zktBlob}});
  // Zero means that the transaction was started. It has to be running before it is marked as an
  // explicit one.
  ASSERT_EQ(0, DbProxy().StartTransaction(false, false));
  DbProxy().SetExplicitTransaction(true);
  EXPECT_THROW(Union(*blob, {{blob2.get(), zkSqlSetExcept, false}}), Exception);
  EXPECT_FALSE(DbProxy().InExplicitTransaction());
}

// The pairwise scans of EXCEPT and INTERSECT, as written: the oracle of
// the hashed forms.
std::vector<std::string> OracleExcept(std::vector<std::string> t, std::vector<std::string> u, bool all) {
  // Looks for an equal pair, removes the left row and starts again, since erasing shifts the
  // indexes. Each round takes one row from t, so the loop ends. It does not drop duplicates
  // itself: 2, 2, 1 without 1 leaves 2, 2.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < t.size() && !again; ++i)
      for (size_t j = 0; j < u.size(); ++j)
        if (t[i] == u[j]) {
          // With ALL the right row is used up by the match. For 1, 1, 2 and a single 1 this leaves
          // 1, 2; without ALL the 1 stays and removes both.
          if (all) u.erase(u.begin() + static_cast<long>(j));
          t.erase(t.begin() + static_cast<long>(i));
          again = true;
          break;
        }
  }
  return t;
}

std::vector<std::string> OracleIntersect(std::vector<std::string> t, std::vector<std::string> o, bool all) {
  auto distinct = [](std::vector<std::string> v) {
    std::vector<std::string> out;
    for (const auto& x : v)
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    return out;
  };
  // Both sides are reduced before the marks are sized, so each remaining row can match at most
  // once.
  if (!all) t = distinct(t), o = distinct(o);
  // Marks the right rows already matched. For 1, 1, 2 and 1, 1, 3 with ALL each left 1 takes its
  // own partner, so 1, 1 is kept.
  std::vector<bool> used(o.size());
  std::vector<std::string> kept;
  for (const auto& row : t)
    for (size_t j = 0; j < o.size(); ++j)
      if (!used[j] && o[j] == row) {
        used[j] = true;
        kept.push_back(row);
        break;
      }
  return kept;
}

// Random small multisets over mixed Int32 / Double columns: the hashed
// operations keep the rows the scans keep (as multisets; the distinct
// copies sort).
TEST_F(SqlSetOperationTest, HashedOperationsMatchThePairwiseScans) {
  // A fixed seed, so every run tests the same 20 rounds and a failing round number can be
  // repeated.
  std::mt19937 random(52);
  for (int round = 0; round < 20; ++round) {
    std::vector<Row> left, right;
    std::vector<std::string> leftText, rightText;
    // Between 0 and 7 rows a side, so that empty tables are among the possible inputs.
    const int nl = static_cast<int>(random() % 8), nr = static_cast<int>(random() % 8);
    for (int i = 0; i < nl; ++i) {
      // Four possible rows, few enough to make duplicates and matches common. The value 3 stands
      // for the row (NULL, 1); 2, for example, gives the row (2, 0) and the text 2|0.
      const int v = static_cast<int>(random() % 4);
      left.push_back(v == 3 ? Row{N(), I(1)} : Row{I(v), I(v % 2)});
      leftText.push_back(v == 3 ? "NULL|1" : std::to_string(v) + "|" + std::to_string(v % 2));
    }
    for (int i = 0; i < nr; ++i) {
      const int v = static_cast<int>(random() % 4);
      // The right side holds the same numbers as Double but notes them as integer texts. The
      // oracle thus sees 2 and 2.0 as equal, and the hashed operations must do so across the two
      // column types.
      right.push_back(v == 3 ? Row{N(), TzkVariant::FromDouble(1.0)}
                             : Row{TzkVariant::FromDouble(v), TzkVariant::FromDouble(v % 2)});
      rightText.push_back(v == 3 ? "NULL|1" : std::to_string(v) + "|" + std::to_string(v % 2));
    }
    Table t = ResultTable({{"a", zktInt32}, {"b", zktInt32}});
    Fill(*t, left);
    Table u = ResultTable({{"a", zktDouble}, {"b", zktDouble}});
    Fill(*u, right);
    for (bool all : {false, true}) {
      std::vector<std::string> expectedExcept = OracleExcept(leftText, rightText, all);
      if (!all) {
        // The oracle leaves duplicates in, while EXCEPT without ALL does not. Sorting comes first
        // because std::unique drops only neighbouring equals.
        std::sort(expectedExcept.begin(), expectedExcept.end());
        expectedExcept.erase(std::unique(expectedExcept.begin(), expectedExcept.end()), expectedExcept.end());
      }
      EXPECT_EQ(Sorted(expectedExcept), Sorted(Texts(*Union(*t, {{u.get(), zkSqlSetExcept, all}})))) << round;
      EXPECT_EQ(Sorted(OracleIntersect(leftText, rightText, all)), Sorted(Texts(*Intersect(*t, *u, all))))
          << round;
    }
  }
}

// ---- FROM items on a real database ---------------------------------------------------------------------------

class SqlFromItemTest : public SqlResultTableTest {};

TEST_F(SqlFromItemTest, MissingTableGivesNilAndOtherDatabaseFolderIsReported) {
  TzkSqlSELECT s(nullptr);
  // Opening needs a database, which a SELECT made by hand gets here.
  s.SetDatabase(&DbProxy());
  TzkSqlTableRef* item = QueryBuilder::From(s, "no_such_table");
  // A table that does not exist is no error at this level: Open returns null and leaves the report
  // to the caller.
  EXPECT_EQ(nullptr, item->Open(nullptr, &s, 0));
}

TEST_F(SqlFromItemTest, AliasesAndRegistration) {
  TzkSqlSELECT s(nullptr);
  s.SetDatabase(&DbProxy());
  TzkSqlTableRef* x = QueryBuilder::From(s, "t", "x");
  EXPECT_TRUE(s.FromList->HasAlias("X"));
  EXPECT_FALSE(s.FromList->HasAlias("t"));
  // An aliased item answers only to its alias (nothing opens here: no
  // table t, so the answer is nil either way; the qualifier t is not
  // even tried).
  EXPECT_EQ(nullptr, x->FindColumn(nullptr, "t", "", "a"));
  // Another table under an alias already in use. The FROM list accepts it; the clash is reported
  // only when the second item is registered.
  TzkSqlTableRef* y = QueryBuilder::From(s, "u", "x");
  x->RegisterInSelect(nullptr, s);
  try {
    y->RegisterInSelect(nullptr, s);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Ambiguous table reference:x"));
  }
  // The entry is filed under the table name t, not under the alias. ReferencesTable likewise goes
  // by table name and ignores case.
  EXPECT_EQ(0, s.OpenedTables().IndexOf("T"));
  EXPECT_FALSE(s.ReferencesTable("x"));
  EXPECT_TRUE(s.ReferencesTable("T"));
}

// Adds a real disk table t with the Int32 columns a and b, and a SELECT bound to its database, for
// the tests that have to open something.
class SqlFromTableTest : public SqlResultTableTest {
 protected:
  void SetUp() override {
    SqlResultTableTest::SetUp();
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->GetFieldsDescriptor()->AddField("a", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("b", "", nullptr, zktInt32, 0, 0, false);
    MakeDiskTable("t", *dict);
    select_ = std::make_unique<TzkSqlSELECT>(nullptr);
    select_->SetDatabase(&DbProxy());
  }
  void TearDown() override {
    // The SELECT and the tables it opened have to go before the base class tears its part down. As
    // a plain member it would be destroyed only after TearDown.
    select_.reset();
    SqlResultTableTest::TearDown();
  }
  std::unique_ptr<TzkSqlSELECT> select_;
};

TEST_F(SqlFromTableTest, AliasIsPushedAndAnswersInsteadOfTheTableName) {
  TzkSqlTableRef* x = QueryBuilder::From(*select_, "t", "x");
  // Unlike the tests before, this one finds a table on disk, and the alias is passed on to the
  // opened proxy.
  TzkSqlTableProxy* table = x->Open(nullptr, select_.get(), 0);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ("x", table->GetAlias());
  EXPECT_FALSE(x->IsView());
  EXPECT_NE(nullptr, x->FindColumn(nullptr, "X", "", "a"));
  EXPECT_EQ(nullptr, x->FindColumn(nullptr, "t", "", "a"));
  // A second item over the same table but without an alias: here the table name does answer,
  // ignoring case.
  TzkSqlTableRef* plain = QueryBuilder::From(*select_, "t");
  EXPECT_NE(nullptr, plain->FindColumn(nullptr, "T", "", "b"));
  // Looking the alias up gives the proxy that is already open and does not open the table again.
  EXPECT_EQ(table, select_->FromList->FindTableProxy(nullptr, select_.get(), "x"));
  EXPECT_TRUE(select_->OwnsTableProxy(table));
  // Unprepare makes the item let go of its table, so the earlier pointer must not be used from
  // here on.
  x->Unprepare();
  EXPECT_EQ(nullptr, x->OpenedTable());
}

TEST_F(SqlFromTableTest, ColumnAliasesRenameTheTable) {
  // One alias for a table of two columns: the first is renamed from a to c1, and b, for which no
  // alias is given, keeps its name.
  TzkSqlTableRef* x = QueryBuilder::From(*select_, "t", "x");
  auto aliases = std::make_unique<TzkSqlNodeList>(x);
  auto c1 = std::make_unique<TzkSqlInsertItem>(aliases.get());
  c1->SetName("c1");
  aliases->Add(std::move(c1));
  x->SetColumnAliases(std::move(aliases));
  TzkSqlTableProxy* table = x->Open(nullptr, select_.get(), 0);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ("c1", table->GetField(0)->GetName());
  EXPECT_EQ("b", table->GetField(1)->GetName());
  EXPECT_NE(nullptr, x->FindColumn(nullptr, "x", "", "c1"));
  // The old name is gone once the alias is in place.
  EXPECT_EQ(nullptr, x->FindColumn(nullptr, "x", "", "a"));
}

// Views are opened through the view unit's zkOpenView: the table-before-view
// order is tested from SQL text with the views (statements/zksqlViews_test.cpp).

TEST_F(SqlFromTableTest, MissingDatabaseIsReportedWithItsName) {
  // A missing database raises an exception, whereas a missing table just gives null.
  TzkSqlTableRef* item = QueryBuilder::From(*select_, "t");
  item->SetDatabaseName("nosuchdb");
  try {
    item->Open(nullptr, select_.get(), 0);
    FAIL() << "opened";
  } catch (const EzkSqlDatabaseProxyException& e) {
    EXPECT_EQ(10018, e.GetErrorCode());
    // The code's standard text, a blank, the database name in parentheses.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("does not exist. (\"nosuchdb\") [")) << e.what();
  }
}

// An opened-table entry forgets a table freed elsewhere; a FROM item too.
TEST_F(SqlFromTableTest, EntriesForgetTablesFreedElsewhere) {
  auto table = ResultTable({{"a", zktInt32}});
  // The entry does not own this table; the test does, and frees it next.
  TzkInternalTableRef entry("t", nullptr, TzkSqlReexecuteHook{}, false, false, table.get(), nullptr);
  EXPECT_EQ(table.get(), entry.GetTable());
  // After this the entry must answer null and not a pointer to freed memory.
  table.reset();
  EXPECT_EQ(nullptr, entry.GetTable());
  // An owning entry frees its table; a new table replaces it.
  TzkInternalTableRef owner("u", nullptr, TzkSqlReexecuteHook{}, true, true, ResultTable({{"a", zktInt32}}).release(),
                            nullptr);
  auto other = ResultTable({{"a", zktInt32}});
  // The entry's own table was handed over with release, so replacing it is the moment when it has
  // to be freed.
  owner.SetTable(other.get());
  EXPECT_EQ(other.get(), owner.GetTable());
}

// New parameters make a kept result stale; it stays while an opened-table
// entry holds it and is freed otherwise.
TEST_F(SqlFromTableTest, ParamsChangedMarksTheKeptResultStale) {
  // The SELECT takes over the result here. The raw pointer fetched next is used only to recognise
  // it.
  select_->SetKeptResult(ResultTable({{"a", zktInt32}}));
  TzkSqlTableProxy* result = select_->KeptResult();
  // This entry holds the result without owning it, so clearing the list later drops the hold and
  // leaves the freeing to FreeResult.
  select_->OpenedTables().Add(
      std::make_unique<TzkInternalTableRef>("$$UNNAMED", nullptr, TzkSqlReexecuteHook{}, false, true, result, nullptr));
  // The result is only marked; the pointer stays in place, since the opened-table entry still uses
  // it.
  select_->ParamsChanged();
  EXPECT_TRUE(select_->IsResultStale());
  EXPECT_EQ(result, select_->KeptResult());
  // Has no effect yet because of the entry. The same call after Clear frees the result.
  select_->FreeResult();
  EXPECT_EQ(result, select_->KeptResult());
  select_->OpenedTables().Clear();
  select_->FreeResult();
  EXPECT_EQ(nullptr, select_->KeptResult());
}

TEST_F(SqlFromTableTest, ExposedNamesAndOpenedTableEntries) {
  // Two items over the same table t can be registered together because their exposed names, x and
  // t, differ.
  TzkSqlTableRef* x = QueryBuilder::From(*select_, "t", "x");
  TzkSqlTableRef* plain = QueryBuilder::From(*select_, "t");
  x->RegisterInSelect(nullptr, *select_);
  plain->RegisterInSelect(nullptr, *select_);
  EXPECT_EQ(2, select_->OpenedTables().GetCount());
  // Entries keep the order of registration and lead back to their FROM item.
  EXPECT_EQ(x, select_->OpenedTables().GetItem(0)->FromItem());
  EXPECT_TRUE(select_->HasExposedName("X"));
  // Each item answers to its exposed name in either case, and a name no item exposes is not
  // resolved.
  EXPECT_TRUE(select_->OpenedTables().CanResolveQualifier("x", nullptr));
  EXPECT_TRUE(select_->OpenedTables().CanResolveQualifier("T", nullptr));
  EXPECT_FALSE(select_->OpenedTables().CanResolveQualifier("y", nullptr));
}

// A meta table opened for a SELECT is handed the SELECT as the source of
// its hint (the WHERE condition); the hint takes effect once the SELECT
// resolves the condition's columns.
TEST_F(SqlFromTableTest, MetaTableGetsTheSelectAsItsHintSource) {
  TzkSqlExprBuilder b(select_.get());
  // The condition is set before the table is opened, since opening is when the meta table is given
  // its source.
  select_->Where = b.Adopt(
      *b.C1(*b.Cmp(*b.E1(b.Col("m", "TABLE_NAME")), roEqual, *b.E1(b.Str("t")))), select_.get());
  TzkSqlTableRef* m = QueryBuilder::From(*select_, "#TABLES", "m");
  // The dynamic_cast gives null for a table of another class, so the next check also shows that
  // the name was taken as a meta table.
  auto* meta = dynamic_cast<TzkSqlDicTable*>(m->Open(nullptr, select_.get(), 0));
  ASSERT_NE(nullptr, meta);
  // Asked through the interface, the SELECT has to hand out its own WHERE node and not a copy.
  EXPECT_EQ(select_->Where.get(), static_cast<IzkSqlSearchConditionSource&>(*select_).GetSearchCondition());
}

// Table-function items run real stored functions: see the routine tests
// over SQL text (tests/sql/component/zksqlRoutinesText_test.cpp).

// ---- Fuzz seeds ------------------------------------------------------------------------------------------------

using SqlQuerySeedTest = SqlNodeSeedTest;

// Puts the full SELECT, the set expression and the value rows into one list and streams it. The
// trees are built by hand so that the bytes do not depend on how SQL text is parsed.
std::string QuerySeed() {
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  TzkSqlNodeList list(&root);
  // FullSelect builds its tree without a parent, so it is cloned into the list. The other two
  // builders take the list as parent directly.
  list.Add(FullSelect()->Clone(&list));
  list.Add(SetExpression(&list));
  list.Add(ValueRows(&list, b));
  return zksqlWriteNodeStream(list);
}

TEST_F(SqlQuerySeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(QuerySeed()); }

// A change to the tree builders above or to the stream format changes these bytes, and the stored
// seed then has to be renewed with it.
TEST_F(SqlQuerySeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(QuerySeed(), "query-tree"); }

}  // namespace
