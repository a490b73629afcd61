// Statement roots: child-root registration and the recursive setters,
// parameters through the request root, column qualification, lock-node
// releases, and column lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksqlFieldRef.h"
#include "zksqlRequestTestNodes.h"

namespace {

// Exposes the release request of a lock node.
class TzkSqlTestReleasable : public TzkSqlTestStatement {
 public:
  using TzkSqlTestStatement::TzkSqlTestStatement;
  // Returns true when the release went through, which happens only while no use is held. The
  // callback is the test statement's own Unprepare, so the unprepares counter shows whether it
  // really ran.
  bool RequestRelease() {
    return ReleaseIfUnused([this] { Unprepare(); });
  }
};

// An inert link: the tests compare only its address, to see which statements a SetDatabase call
// has reached.
struct FakeLink final : IzkSqlDatabaseLink {
  bool InExplicitTransaction() const override { return false; }
  void SetExplicitTransaction(bool) override {}
  TzkErrorCode StartTransaction(bool, bool) override { return 0; }
  TzkErrorCode GetTransactionLevel(int32_t&) override { return 10257; }
  void Commit() override {}
  void Rollback() override {}
  void DropTemporaryTables() override {}
  TzkErrorCode ClearPasswords() override { return 0; }
  TzkErrorCode AddPassword(std::string_view) override { return 0; }
  TzkErrorCode RemovePassword(std::string_view) override { return 0; }
  TzkAbstractDatabase* ServerDatabase() const override { return nullptr; }
  TzkAbstractTransContext* ServerTransContext() const override { return nullptr; }
  TzkAbstractSession* ServerSession() const override { return nullptr; }
};

// Builds the chain request, statement, sub-query, then checks that a setting made at the top
// arrives at the bottom, one level of child roots at a time.
TEST(SqlRootNode, SettingsReachSubQueriesThroughChildRoots) {
  TzkSqlBlock request;
  auto statement = std::make_unique<TzkSqlTestStatement>(&request);
  // A sub-query inside an expression of the statement registers with the
  // statement, not with the request.
  TzkSqlColumn expression(statement.get());
  // The parent is a plain column, not a root, so registration has to climb through the column to
  // the statement that holds it.
  TzkSqlTestStatement subQuery(&expression);
  // Taken before the move below, which leaves the unique_ptr null while the object itself stays at
  // the same address under the request.
  TzkSqlTestStatement& top = *statement;
  request.AddStatement(std::move(statement));
  ASSERT_EQ(1u, request.ChildRoots().size());
  EXPECT_EQ(&top, request.ChildRoots()[0]);
  ASSERT_EQ(1u, top.ChildRoots().size());
  EXPECT_EQ(&subQuery, top.ChildRoots()[0]);

  FakeLink link;
  request.SetDatabase(&link);
  EXPECT_EQ(&link, subQuery.GetDatabase());
  // These three are the defaults. The setters below flip two of them, so each later expectation
  // can only hold if the new value really travelled down.
  EXPECT_TRUE(subQuery.UseIndexes());
  EXPECT_TRUE(subQuery.GetSimplify());
  EXPECT_FALSE(subQuery.CopyBlobs());
  request.SetUseIndexes(false);
  request.SetCopyBlobs(true);
  EXPECT_FALSE(subQuery.UseIndexes());
  EXPECT_TRUE(subQuery.CopyBlobs());
  // "#S" belongs to its own statement.
  top.SetSimplify(false);
  // Still the default true: unlike the two settings above, this one stops at the statement it was
  // set on.
  EXPECT_TRUE(subQuery.GetSimplify());
  EXPECT_EQ(&request, subQuery.GetBlock());
}

TEST(SqlRootNode, ParametersWithoutValuesAndWithoutRequest) {
  TzkSqlBlock request;
  TzkSqlTestStatement statement(&request);
  // The count is kept by the request, so it rises to 1 although no value was supplied. Index 0 is
  // then counted but has no value, and index 5 lies past the count; both give null.
  statement.IncParamCount();
  EXPECT_EQ(1, statement.GetParamCount());
  EXPECT_EQ(nullptr, statement.GetParamValue(0));
  EXPECT_EQ(nullptr, statement.GetParamLocale(0));
  EXPECT_EQ(nullptr, statement.GetParamValue(5));
  TzkSqlTestStatement alone(nullptr);
  // With no request to hold the count, the increment has no effect and the count stays 0.
  alone.IncParamCount();
  EXPECT_EQ(0, alone.GetParamCount());
  EXPECT_EQ(nullptr, alone.GetParamValue(0));
  EXPECT_EQ(zkTruthFalse, alone.EvaluateFilter(nullptr));
  EXPECT_FALSE(alone.IsValidFilter());
  // Starts as a non-null 1, so the null seen afterwards proves that GetFilterValue overwrote it.
  TzkVariant value = TzkVariant::FromInteger(1);
  alone.GetFilterValue(nullptr, value);
  EXPECT_TRUE(value.IsNull());
}

// A statement whose walk reports two column references and a sub-query's.
class TzkSqlTestWithRefs : public TzkSqlTestStatement {
 public:
  explicit TzkSqlTestWithRefs(TzkSqlNode* parent) : TzkSqlTestStatement(parent) {
    plain.SetName("a");
    qualified.SetName("b");
    qualified.SetQualifier("q");
  }
  // Reports the node itself first, then its two references, and enters the sub-query only when
  // includeQueries is set. QualifyColumns sees just what this walk reports.
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override {
    callback(userData, this, data);
    plain.EnumerateNodes(callback, userData, data, includeQueries);
    qualified.EnumerateNodes(callback, userData, data, includeQueries);
    if (includeQueries && sub) sub->EnumerateNodes(callback, userData, data, includeQueries);
  }
  TzkSqlFieldRef plain{this};
  TzkSqlFieldRef qualified{this};
  // Not owned, and null unless a test sets it; the walk skips it then.
  TzkSqlTestWithRefs* sub = nullptr;
};

TEST(SqlRootNode, QualifyColumnsGivesUnqualifiedReferencesTheName) {
  TzkSqlBlock request;
  TzkSqlTestWithRefs statement(&request);
  TzkSqlTestWithRefs sub(&statement);
  statement.sub = &sub;
  // An empty name changes nothing. "T" then fills only the empty qualifier, leaving "q" as it was.
  statement.QualifyColumns("");
  EXPECT_EQ("", statement.plain.GetQualifier());
  statement.QualifyColumns("T");
  EXPECT_EQ("T", statement.plain.GetQualifier());
  EXPECT_EQ("q", statement.qualified.GetQualifier());
  // Holds only if the qualifying walk asks for sub-queries too.
  EXPECT_EQ("T", sub.plain.GetQualifier());
}

TEST(SqlRootNode, AReleaseWhileInUseLeavesTheStatementPrepared) {
  TzkSqlBlock request;
  TzkSqlTestReleasable statement(&request);
  statement.BeginUse();
  // Uses are counted, not flagged: after two begins, one EndUse still leaves a use of 1 and the
  // release is refused. Only the second EndUse lets it through.
  statement.BeginUse();
  EXPECT_FALSE(statement.RequestRelease());
  statement.EndUse();
  EXPECT_FALSE(statement.RequestRelease());
  EXPECT_EQ(0, statement.unprepares);
  statement.EndUse();
  EXPECT_TRUE(statement.RequestRelease());
  EXPECT_EQ(1, statement.unprepares);
  // An unmatched EndUse throws and leaves the count at 0 rather than -1, so later releases are
  // still judged correctly.
  EXPECT_THROW(statement.EndUse(), EAssertionFailed);
  EXPECT_EQ(0, statement.UseCount());
}

std::string gReported;
void Remember(const std::string& message) { gReported = message; }

TEST(SqlRootNode, FreeingANodeInUseIsReportedNotThrown) {
  const TzkAssertReportHandler old = zkSetAssertReportHandler(&Remember);
  gReported.clear();
  {
    // Leaves the scope with one use still held. The destructor must report this through the
    // handler, since an exception leaving a destructor would end the program.
    TzkSqlTestStatement statement(nullptr);
    statement.BeginUse();
  }
  zkSetAssertReportHandler(old);
  EXPECT_NE(std::string::npos, gReported.find("in use"));
}

// Run under the address sanitizer: a re-parented root must not be reached
// through its old owner, nor reach a freed owner.
TEST(SqlRootNode, AReparentedRootOutlivesItsOldOwner) {
  TzkSqlBlock request;
  auto oldOwner = std::make_unique<TzkSqlTestStatement>(&request);
  TzkSqlTestStatement moved(oldOwner.get());
  ASSERT_EQ(1u, oldOwner->ChildRoots().size());
  TzkSqlTestStatement newOwner(&request);
  // Has to remove the entry at the old owner as well as add one at the new; a leftover entry would
  // make the old owner touch a root it no longer owns.
  moved.SetOwnerRootAndRegister(&newOwner);
  EXPECT_TRUE(oldOwner->ChildRoots().empty());
  ASSERT_EQ(1u, newOwner.ChildRoots().size());
  oldOwner.reset();
  FakeLink link;
  // Travels from the request through newOwner to moved, after the old owner has been freed.
  request.SetDatabase(&link);
  EXPECT_EQ(&link, moved.GetDatabase());

  // A dying owner clears its children's links: a child outliving it is
  // left alone by the owner's later settings and by its own destruction.
  auto dying = std::make_unique<TzkSqlTestStatement>(&request);
  auto orphan = std::make_unique<TzkSqlTestStatement>(dying.get());
  dying.reset();
  EXPECT_EQ(nullptr, orphan->OwnerRoot());
  // With its owner link null, the destructor has no freed list to deregister from.
  orphan.reset();
}

TEST(SqlColumnList, IndexOfIgnoresCaseAndFindsTheFirst) {
  TzkColumnList list;
  list.Add("Name", nullptr);
  list.Add("NAME", nullptr, true);
  auto owned = std::make_unique<TzkSqlBlock>();
  // The list takes over the block. As a block is not a column reference, GetFieldRef gives null
  // for this item below.
  list.AddOwned("Other", std::move(owned));
  EXPECT_EQ(0, list.IndexOf("name"));
  EXPECT_EQ(2, list.IndexOf("OTHER"));
  EXPECT_EQ(-1, list.IndexOf("missing"));
  EXPECT_TRUE(list.Exists("other"));
  EXPECT_TRUE(list.GetItem(1)->Hidden());
  EXPECT_FALSE(list.GetItem(0)->HasToken());
  EXPECT_EQ("", list.GetItem(0)->GetPositionText());
  EXPECT_EQ(nullptr, list.GetItem(2)->GetFieldRef());
  list.Clear();
  EXPECT_EQ(0, list.GetCount());
}

// Long lists find names through an index built as they grow: the answers
// must stay those of the search in order (first of equal names, any case),
// for names added before and after the index starts, and after Clear.
TEST(SqlColumnList, IndexOfOverLongListsMatchesTheSearchInOrder) {
  TzkColumnList list;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    // Every fifth a repeat of an earlier name in another case.
    std::string name = i % 5 == 4 ? "col" + std::to_string(i - 2) : "Col" + std::to_string(i);
    names.push_back(name);
    list.Add(name, nullptr);
    // Looks up every name again after each Add, so the check holds at whatever length the index
    // starts. With i = 4 the name is "col2", and the expected answer for it is 2, not 4.
    for (int j = 0; j <= i; ++j) {
      int32_t expected = -1;
      for (int k = 0; k <= i && expected < 0; ++k)
        if (zkSameTextAscii(names[static_cast<size_t>(k)], names[static_cast<size_t>(j)])) expected = k;
      EXPECT_EQ(expected, list.IndexOf(names[static_cast<size_t>(j)])) << i << " " << names[static_cast<size_t>(j)];
    }
    // The next number is not in the list yet, or never will be where a repeat takes its place,
    // such as "Col4".
    EXPECT_EQ(-1, list.IndexOf("Col" + std::to_string(i + 1)));
  }
  EXPECT_EQ(2, list.IndexOf("COL2"));
  // Only case is ignored; a trailing space makes a different name.
  EXPECT_EQ(-1, list.IndexOf("Col2 "));
  EXPECT_EQ(-1, list.IndexOf(""));
  list.Clear();
  EXPECT_EQ(-1, list.IndexOf("Col0"));
  // A short list after a long one: an index surviving Clear would still answer for "Col1".
  list.Add("x", nullptr);
  EXPECT_EQ(0, list.IndexOf("X"));
  EXPECT_EQ(-1, list.IndexOf("Col1"));
}

TEST(SqlColumnList, InsertItemsDefineTheirColumn) {
  struct Owner : TzkSqlColumnListOwner {
    using TzkSqlColumnListOwner::TzkSqlColumnListOwner;
    void Prepare(bool, TzkSqlContext*) override {}
    TzkErrorCode Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool ReferencesTable(const std::string&) override { return false; }
    bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
    bool Simplify() override { return false; }
    void Unprepare() override {}
    void Assign(const TzkSqlNode&) override {}
    std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode*) const override { return nullptr; }
    bool Equals(const TzkSqlNode&) const override { return false; }
    void EmitSQL(TzkWideString&) const override {}
    void EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) override {}
  };
  TzkSqlBlock request;
  Owner owner(&request);
  TzkSqlInsertItem item(&owner);
  item.SetName("Col");
  // Adds a column to the owner's list under the item's name, with no defining expression, hence
  // the null Definition.
  item.DefineColumn(&owner);
  ASSERT_EQ(1, owner.Columns().GetCount());
  EXPECT_EQ("Col", owner.Columns().GetItem(0)->GetName());
  EXPECT_EQ(nullptr, owner.Columns().GetItem(0)->Definition());
}

}  // namespace
