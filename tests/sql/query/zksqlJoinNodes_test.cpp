// The JOIN node: equality, copies, the stream round trip and the committed
// node-stream seed of the join classes; over real tables, close requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "zksqlCondExp.h"
#include "zksqlExprTestHelper.h"
#include "zksqlJoin.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlNodeStream.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlSelectTestFixture.h"

namespace {

std::unique_ptr<TzkSqlTableRef> Named(TzkSqlNode* parent, const char* table, const char* alias = "") {
  auto ref = std::make_unique<TzkSqlTableRef>(parent);
  ref->SetTableName(table);
  ref->SetAlias(alias);
  return ref;
}

// SELECT-less query expressions over joins: LEFT OUTER ... ON, and a USING
// join whose left side is a derived NATURAL FULL join.
std::unique_ptr<TzkSqlTableExp> OnJoin(TzkSqlNode* parent, TzkSqlExprBuilder& b) {
  auto e = std::make_unique<TzkSqlTableExp>(parent);
  auto join = std::make_unique<TzkSqlJoinTableExp>(e.get());
  join->JoinType = jtLeftOuter;
  join->SetLeftTable(Named(join.get(), "A", "x"));
  join->SetRightTable(Named(join.get(), "B"));
  join->OnCondition = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("x", "k")), roEqual, *b.E1(b.Col("B", "k")))), join.get());
  e->Join = std::move(join);
  return e;
}

std::unique_ptr<TzkSqlTableExp> UsingJoin(TzkSqlNode* parent) {
  auto e = std::make_unique<TzkSqlTableExp>(parent);
  auto join = std::make_unique<TzkSqlJoinTableExp>(e.get());
  auto left = std::make_unique<TzkSqlTableRef>(join.get());
  auto inner = std::make_unique<TzkSqlTableExp>(left.get());
  auto natural = std::make_unique<TzkSqlJoinTableExp>(inner.get());
  natural->JoinType = jtFullOuter;
  natural->Natural = true;
  natural->SetLeftTable(Named(natural.get(), "C"));
  natural->SetRightTable(Named(natural.get(), "D"));
  inner->Join = std::move(natural);
  left->SetDerivedQuery(std::move(inner));
  join->SetLeftTable(std::move(left));
  join->SetRightTable(Named(join.get(), "E", "y"));
  join->Using = std::make_unique<TzkSqlUsingList>(join.get());
  for (const char* name : {"k", "m"}) {
    auto item = std::make_unique<TzkSqlUsingItem>(join->Using.get());
    item->SetName(name);
    join->Using->Add(std::move(item));
  }
  e->Join = std::move(join);
  return e;
}

class SqlJoinNodeTest : public ::testing::Test {
 protected:
  TzkSqlStarted sql_;
  TzkSqlFuzzRoot root_{nullptr};
  TzkSqlExprBuilder b_{&root_};
};

TEST_F(SqlJoinNodeTest, StreamCopyAndEquality) {
  for (auto& e : {OnJoin(&root_, b_), UsingJoin(&root_)}) {
    const std::string bytes = zksqlWriteNodeStream(*e);
    TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TzkSqlPSMReader reader(stream);
    std::unique_ptr<TzkSqlNode> back = reader.ReadNode(&root_);
    EXPECT_TRUE(e->Equals(*back)) << zkSqlNodeText(*e);
    EXPECT_EQ(zkSqlNodeText(*e), zkSqlNodeText(*back));
    std::unique_ptr<TzkSqlNode> copy = e->Clone(&root_);
    EXPECT_TRUE(e->Equals(*copy));
  }
  EXPECT_EQ("  A AS x LEFT OUTER JOIN B ON x.k = B.k", zkSqlNodeText(*OnJoin(&root_, b_)));
  EXPECT_EQ("  (  C NATURAL FULL OUTER JOIN D) INNER JOIN E AS y USING ( k,  m)", zkSqlNodeText(*UsingJoin(&root_)));

  // Each field counts; USING names compare ignoring case.
  auto a = UsingJoin(&root_);
  auto other = UsingJoin(&root_);
  other->JoinOperand()->Using->GetItem(1)->SetName("M");
  EXPECT_TRUE(a->Equals(*other));
  other->JoinOperand()->Using->GetItem(1)->SetName("n");
  EXPECT_FALSE(a->Equals(*other));
  other = UsingJoin(&root_);
  other->JoinOperand()->JoinType = jtRightOuter;
  EXPECT_FALSE(a->Equals(*other));
  other = UsingJoin(&root_);
  other->JoinOperand()->Natural = true;
  EXPECT_FALSE(a->Equals(*other));
  // Only USING items in a USING list.
  EXPECT_THROW(a->JoinOperand()->Using->Add(std::make_unique<TzkSqlTableRef>(a->JoinOperand()->Using.get())),
               EInvalidCast);
}

using SqlJoinSeedTest = SqlNodeSeedTest;

std::string JoinSeed() {
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  TzkSqlNodeList list(&root);
  list.Add(OnJoin(&list, b));
  list.Add(UsingJoin(&list));
  return zksqlWriteNodeStream(list);
}

TEST_F(SqlJoinSeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(JoinSeed()); }

TEST_F(SqlJoinSeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(JoinSeed(), "join-tree"); }

}  // namespace

// ---- A join over real tables: close requests ---------------------------------------------------------------

namespace {

class SqlJoinRequestTest : public SqlSelectTest {
 protected:
  // SELECT a FROM (t LEFT JOIN u ON t.a = u.a) AS j as the block's statement.
  TzkSqlJoinTableExp& AddJoinQuery() {
    auto query = std::make_unique<TzkSqlTableExp>(block_.get());
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    query->Query->Term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    query->Query->Term->First = std::make_unique<TzkSqlNonJoinTablePrimary>(query->Query->Term.get());
    auto* primary = query->Query->Term->First.get();
    primary->Select = std::make_unique<TzkSqlSELECT>(primary);
    TzkSqlSELECT& select = *primary->Select;
    TzkSqlSelectBuilder q(select);
    q.Col("j", "a");
    auto item = std::make_unique<TzkSqlTableRef>(select.FromList.get());
    item->SetAlias("j");
    auto expression = std::make_unique<TzkSqlTableExp>(item.get());
    auto join = std::make_unique<TzkSqlJoinTableExp>(expression.get());
    TzkSqlJoinTableExp& held = *join;
    join->JoinType = jtLeftOuter;
    join->SetLeftTable(Named(join.get(), "t"));
    join->SetRightTable(Named(join.get(), "u"));
    TzkSqlExprBuilder b(join.get());
    join->OnCondition = b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("t", "a")), roEqual, *b.E1(b.Col("u", "a")))), join.get());
    expression->Join = std::move(join);
    item->SetDerivedQuery(std::move(expression));
    select.FromList->Add(std::move(item));
    block_->AddStatement(std::move(query));
    return held;
  }
  std::vector<std::string> Run() {
    block_->SetDatabase(&DbProxy());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    EXPECT_EQ(0, block_->Execute(&context_, live, cursor, affected, read));
    if (!cursor) return {"(no cursor)"};
    TzkSqlTableProxy result(nullptr, "", "result", cursor, false, zkSqlFormatSettings(1033));
    std::vector<std::string> texts = Texts(result);
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  // The request goes before the database it reads.
  void TearDown() override {
    block_.reset();
    SqlSelectTest::TearDown();
  }

  std::unique_ptr<TzkSqlBlock> block_ = std::make_unique<TzkSqlBlock>();
};

// A close request while the request runs or the join is in use leaves it
// prepared (a running query reads its result table); once idle it
// unprepares, and the next run prepares again.
TEST_F(SqlJoinRequestTest, CloseRequestOnlyWhenIdle) {
  FillT(3);
  Insert("u", {{I(2), I(20)}});
  TzkSqlJoinTableExp& join = AddJoinQuery();
  auto statement = std::make_unique<TzkSqlTestStatement>(block_.get());
  TzkSqlTestStatement& probe = *statement;
  block_->AddStatement(std::move(statement));
  bool answered = true;
  probe.action = [&](TzkSqlTestStatement&, TzkSqlContext*) {
    answered = TzkSqlJoinTableExp::TableCloseRequested(&join, nullptr);
  };
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), Run());
  EXPECT_FALSE(answered);
  EXPECT_TRUE(join.IsPrepared());
  join.BeginUse();
  EXPECT_FALSE(TzkSqlJoinTableExp::TableCloseRequested(&join, nullptr));
  join.EndUse();
  EXPECT_TRUE(join.IsPrepared());
  EXPECT_TRUE(TzkSqlJoinTableExp::TableCloseRequested(&join, nullptr));
  EXPECT_FALSE(join.IsPrepared());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), Run());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "u.a", "d"}), join.GetResultNames());
}

}  // namespace
