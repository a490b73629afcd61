// The GROUP BY nodes: comparison, copy, stream (the comparison clause
// kept), SQL text, the list's column test and the name split; GROUP BY
// built from SQL text; the node-stream fuzz seed of the clause.
#include <gtest/gtest.h>

#include "builder/zkSQLBuildTestHelper.h"
#include "zksqlCast.h"
#include "zksqlGroupColumn.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlTableExp.h"

namespace {

// Turns the bytes of zksqlWriteNodeStream back into a node that the caller owns. The stream and
// the reader end with this function.
std::unique_ptr<TzkSqlNode> ReadBack(const std::string& bytes, TzkSqlNode* parent) {
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

// The caller owns the column until a list takes it through Add; the parent is just handed to the
// constructor. An empty qualifier gives an unqualified name such as b.
std::unique_ptr<TzkSqlGroupColumn> Column(TzkSqlNode* parent, const char* qualifier, const char* name) {
  auto column = std::make_unique<TzkSqlGroupColumn>(parent);
  column->SetTableName(qualifier);
  column->SetColumnName(name);
  return column;
}

// A list of t.a COLLATE 'de' LOCALE 1031 IGNORE WIDTH and b.
std::unique_ptr<TzkSqlGroupColumnList> FullList(TzkSqlNode* parent) {
  auto list = std::make_unique<TzkSqlGroupColumnList>(parent);
  auto a = Column(list.get(), "t", "a");
  a->SetCollationName("de");
  a->LocaleNumber = 1031;
  a->CompareFlags = std::make_unique<TzkSqlCompareFlags>(a.get());
  a->CompareFlags->IgnoreWidth = true;
  // The clause is set before this line because the move leaves a null.
  list->Add(std::move(a));
  list->Add(Column(list.get(), "", "b"));
  return list;
}

class SqlGroupColumnTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before root_ and destroyed after it.
  TzkSqlStarted sql_;
  TzkSqlFuzzRoot root_{nullptr};
};

TEST_F(SqlGroupColumnTest, EqualsIgnoresCaseAndTheComparisonClause) {
  auto a = Column(&root_, "t", "a");
  // The other column has no collation, yet the two count as equal. Qualifier and name decide, and
  // an empty qualifier does not match t.
  a->SetCollationName("x");
  EXPECT_TRUE(a->Equals(*Column(&root_, "T", "A")));
  EXPECT_FALSE(a->Equals(*Column(&root_, "", "a")));
  EXPECT_FALSE(a->Equals(*Column(&root_, "t", "b")));
  // The names are the same but the node class differs, which is enough to be unequal.
  TzkSqlOrderColumn order(&root_);
  order.SetTableName("t");
  order.SetColumnName("a");
  EXPECT_FALSE(a->Equals(order));
}

TEST_F(SqlGroupColumnTest, CopyTakesQualifierAndNameOnly) {
  std::unique_ptr<TzkSqlGroupColumnList> list = FullList(&root_);
  auto copy = std::unique_ptr<TzkSqlNode>(list->GetItem(0)->Clone(&root_));
  auto& column = static_cast<TzkSqlGroupColumn&>(*copy);
  EXPECT_EQ("t", column.GetTableName());
  EXPECT_EQ("a", column.GetColumnName());
  EXPECT_EQ("", column.GetCollationName());
  EXPECT_EQ(0, column.LocaleNumber);
  EXPECT_EQ(nullptr, column.CompareFlags);
  // Holds although copies lose the clause, because Equals leaves it out; that is why the fields
  // above are checked one by one.
  EXPECT_TRUE(list->Clone(&root_)->Equals(*list));
  TzkSqlOrderColumn order(&root_);
  EXPECT_THROW(column.Assign(order), Exception);
}

TEST_F(SqlGroupColumnTest, StreamKeepsTheComparisonClause) {
  std::unique_ptr<TzkSqlGroupColumnList> list = FullList(&root_);
  const std::string bytes = zksqlWriteNodeStream(*list);
  std::unique_ptr<TzkSqlNode> read = ReadBack(bytes, &root_);
  // Equality cannot show that the clause survived, so its parts are read separately below.
  ASSERT_TRUE(read->Equals(*list));
  auto& column = *static_cast<TzkSqlGroupColumnList&>(*read).GetItem(0);
  EXPECT_EQ("de", column.GetCollationName());
  EXPECT_EQ(1031, column.LocaleNumber);
  ASSERT_NE(nullptr, column.CompareFlags);
  EXPECT_TRUE(column.CompareFlags->IgnoreWidth);
  EXPECT_EQ(nullptr, static_cast<TzkSqlGroupColumnList&>(*read).GetItem(1)->CompareFlags);
  TzkWideString text;
  list->EmitSQL(text);
  // The SQL text drops collation, locale and flags, so unlike the stream it cannot carry the
  // clause.
  EXPECT_EQ(u" t.a,  b", text);
}

TEST_F(SqlGroupColumnTest, ListTakesGroupColumnsOnly) {
  TzkSqlGroupColumnList list(&root_);
  EXPECT_THROW(list.Add(std::make_unique<TzkSqlOrderColumn>(&list)), EInvalidCast);
  // The star counts as contained even in an empty list, whereas a name needs a matching column.
  EXPECT_TRUE(list.ContainsColumn("*"));
  EXPECT_FALSE(list.ContainsColumn("a"));
  list.Add(Column(&list, "t", "Abc"));
  EXPECT_TRUE(list.ContainsColumn("aBC"));
  EXPECT_FALSE(list.ContainsColumn("t"));
}

TEST_F(SqlGroupColumnTest, SplitQualifiedName) {
  // The split is at the first separator and both parts come back in upper case. Without a
  // separator the whole text is the first part.
  EXPECT_EQ((std::pair<std::string, std::string>{"T", "A.B"}), zkSqlSplitQualifiedName("t.a.b", '.'));
  EXPECT_EQ((std::pair<std::string, std::string>{"ABC", ""}), zkSqlSplitQualifiedName("abc", '.'));
  EXPECT_EQ((std::pair<std::string, std::string>{"", "X"}), zkSqlSplitQualifiedName(".x", '.'));
}

using SqlGroupByBuildTest = SqlBuildTest;

TEST_F(SqlGroupByBuildTest, GroupByFromText) {
  TzkSqlBlock& block =
      Build("SELECT a, COUNT(*) FROM t GROUP BY t.a COLLATE 'de' IGNORE WIDTH, b LOCALE 1031 HAVING COUNT(*) > 1");
  ExpectRoundTrips(block);
  const std::string sql = zkSqlNodeText(*block.GetStatement(0));
  EXPECT_NE(std::string::npos, sql.find("GROUP BY t.a,  b HAVING")) << sql;
  // The stored form keeps the clause.
  const std::string bytes = zksqlWriteNodeStream(*block.GetStatement(0));
  // Parent for the node read back, declared ahead of it so that it is destroyed later.
  TzkSqlBlock holder;
  std::unique_ptr<TzkSqlNode> read = ReadBack(bytes, &holder);
  auto* query = dynamic_cast<TzkSqlTableExp*>(read.get());
  ASSERT_NE(nullptr, query);
  TzkSqlSELECT* select = query->SimpleSelect();
  ASSERT_NE(nullptr, select);
  auto& groups = static_cast<TzkSqlGroupColumnList&>(*select->GroupBy);
  ASSERT_EQ(2, groups.GetCount());
  EXPECT_EQ("de", groups.GetItem(0)->GetCollationName());
  ASSERT_NE(nullptr, groups.GetItem(0)->CompareFlags);
  EXPECT_TRUE(groups.GetItem(0)->CompareFlags->IgnoreWidth);
  EXPECT_EQ(1031, groups.GetItem(1)->LocaleNumber);
}

// ---- Fuzz seed -------------------------------------------------------------------------------------------

using SqlGroupBySeedTest = SqlNodeSeedTest;

std::string GroupBySeed() {
  TzkSqlFuzzRoot root(nullptr);
  // The temporary list lives to the end of this statement and root beyond it, so the nodes are
  // intact while they are written.
  return zksqlWriteNodeStream(*FullList(&root));
}

TEST_F(SqlGroupBySeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(GroupBySeed()); }

// The seed is built afresh on each run, so a change to FullList or to the stream form changes the
// bytes passed here.
TEST_F(SqlGroupBySeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(GroupBySeed(), "group-by-tree"); }

}  // namespace
