// The JOIN node (trees built from SQL text): equality, copies, the stream round
// trip and the committed node-stream seed of the join classes; over real
// tables, close requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "zksqlCondExp.h"
#include "zksqlExprTextHelper.h"
#include "zksqlJoin.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlNodeStream.h"
#include "zksqlRequestTestNodes.h"
#include "zksqlSelectTestFixture.h"

namespace {

// SELECT-less query expressions over joins, built from SQL text and copied
// under `parent`: LEFT OUTER ... ON, and a USING join whose left side is a
// derived NATURAL FULL join.
std::unique_ptr<TzkSqlTableExp> Built(TzkSqlTextTrees& text, TzkSqlNode* parent, std::string_view sql) {
  TzkSqlBlock& block = text.Build(sql);
  EXPECT_EQ(1, block.GetStatementCount()) << sql;
  if (!block.GetStatementCount()) throw Exception(std::string(sql) + ": no statement");
  std::unique_ptr<TzkSqlNode> copy = block.GetStatement(0)->Clone(parent);
  return std::unique_ptr<TzkSqlTableExp>(&dynamic_cast<TzkSqlTableExp&>(*copy.release()));
}
std::unique_ptr<TzkSqlTableExp> OnJoin(TzkSqlTextTrees& text, TzkSqlNode* parent) {
  return Built(text, parent, "A AS x LEFT OUTER JOIN B ON x.k = B.k");
}
std::unique_ptr<TzkSqlTableExp> UsingJoin(TzkSqlTextTrees& text, TzkSqlNode* parent) {
  return Built(text, parent, "(C NATURAL FULL OUTER JOIN D) INNER JOIN E AS y USING (k, m)");
}

class SqlJoinNodeTest : public ::testing::Test {
 protected:
  TzkSqlStarted sql_;
  TzkSqlFuzzRoot root_{nullptr};
  TzkSqlTextTrees text_;
};

TEST_F(SqlJoinNodeTest, StreamCopyAndEquality) {
  for (auto& e : {OnJoin(text_, &root_), UsingJoin(text_, &root_)}) {
    const std::string bytes = zksqlWriteNodeStream(*e);
    TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TzkSqlPSMReader reader(stream);
    std::unique_ptr<TzkSqlNode> back = reader.ReadNode(&root_);
    EXPECT_TRUE(e->Equals(*back)) << zkSqlNodeText(*e);
    EXPECT_EQ(zkSqlNodeText(*e), zkSqlNodeText(*back));
    std::unique_ptr<TzkSqlNode> copy = e->Clone(&root_);
    EXPECT_TRUE(e->Equals(*copy));
  }
  EXPECT_EQ("  A AS x LEFT OUTER JOIN B ON x.k = B.k", zkSqlNodeText(*OnJoin(text_, &root_)));
  EXPECT_EQ("  (  C NATURAL FULL OUTER JOIN D) INNER JOIN E AS y USING ( k,  m)",
            zkSqlNodeText(*UsingJoin(text_, &root_)));

  // Each field counts; USING names compare ignoring case.
  auto a = UsingJoin(text_, &root_);
  auto other = UsingJoin(text_, &root_);
  other->JoinOperand()->Using->GetItem(1)->SetName("M");
  EXPECT_TRUE(a->Equals(*other));
  other->JoinOperand()->Using->GetItem(1)->SetName("n");
  EXPECT_FALSE(a->Equals(*other));
  other = UsingJoin(text_, &root_);
  other->JoinOperand()->JoinType = jtRightOuter;
  EXPECT_FALSE(a->Equals(*other));
  other = UsingJoin(text_, &root_);
  other->JoinOperand()->Natural = true;
  EXPECT_FALSE(a->Equals(*other));
  // Only USING items in a USING list.
  EXPECT_THROW(a->JoinOperand()->Using->Add(std::make_unique<TzkSqlTableRef>(a->JoinOperand()->Using.get())),
               EInvalidCast);
}

using SqlJoinSeedTest = SqlNodeSeedTest;

std::string JoinSeed() {
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlTextTrees text;
  TzkSqlNodeList list(&root);
  list.Add(OnJoin(text, &list));
  list.Add(UsingJoin(text, &list));
  return zksqlWriteNodeStream(list);
}

TEST_F(SqlJoinSeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(JoinSeed()); }

TEST_F(SqlJoinSeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(JoinSeed(), "join-tree"); }

}  // namespace

// ---- A join over real tables: close requests ---------------------------------------------------------------

namespace {

class SqlJoinRequestTest : public SqlSelectTest {
 protected:
  // The block's statement: a join named j as the FROM item.
  TzkSqlJoinTableExp& AddJoinQuery() {
    auto& query =
        dynamic_cast<TzkSqlTableExp&>(AddStatement(*block_, "SELECT j.a FROM t LEFT JOIN u ON t.a = u.a AS j"));
    auto& item = dynamic_cast<TzkSqlTableRef&>(*query.Query->Term->First->Select->FromList->GetItem(0));
    EXPECT_EQ("j", item.GetAlias());
    return *item.DerivedQuery()->JoinOperand();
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
