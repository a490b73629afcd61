// Fixture of the SELECT tests: disk tables in a server database with its
// SQL database proxy, SELECT trees built from SQL text by the tree builder
// (by hand where the dialect cannot write the shape), and the rows of
// results as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlFactorKinds.h"
#include "zksqlResultTableTestFixture.h"
#include "zksqlTableExp.h"

// Builds one SELECT under `parent` (a free-standing one without).
class TzkSqlSelectBuilder {
 public:
  explicit TzkSqlSelectBuilder(TzkSqlNode* parent = nullptr)
      : owned_(std::make_unique<TzkSqlSELECT>(parent)), s_(owned_.get()), b_(s_) {
    s_->SelectList = std::make_unique<TzkSqlSelectionList>(s_);
  }
  // Builds into an existing SELECT (one made by its parent).
  explicit TzkSqlSelectBuilder(TzkSqlSELECT& select) : s_(&select), b_(s_) {
    s_->SelectList = std::make_unique<TzkSqlSelectionList>(s_);
  }

  TzkSqlExprBuilder& B() { return b_; }

  TzkSqlSelectBuilder& Item(std::unique_ptr<TzkSqlFac> factor, const char* alias = nullptr) {
    auto item = std::make_unique<TzkSqlSelection>(s_->SelectList.get());
    item->Expression = b_.Adopt(*b_.E1(std::move(factor)), item.get());
    if (alias) {
      item->Alias = std::make_unique<TzkSqlColumn>(item.get());
      item->Alias->SetName(alias);
    }
    s_->SelectList->Add(std::move(item));
    return *this;
  }
  TzkSqlSelectBuilder& Col(const char* qualifier, const char* name, const char* alias = nullptr) {
    return Item(b_.Col(qualifier, name), alias);
  }
  TzkSqlSelectBuilder& Star(const char* qualifier = "") { return Item(b_.Col(qualifier, "")); }
  // An aggregate: COUNT(*) without column.
  std::unique_ptr<TzkSqlFac> Agg(uint8_t function, const char* column = nullptr, bool distinct = false) {
    auto f = std::make_unique<TzkSqlFacAgg>(s_);
    auto a = std::make_unique<TzkSqlAggregate>(f.get());
    a->Function = function;
    a->Distinct = distinct;
    if (column) a->Argument = b_.Adopt(*b_.E1(b_.Col("", column)), a.get());
    f->SetOperand(std::move(a));
    return f;
  }
  TzkSqlSelectBuilder& AggItem(uint8_t function, const char* column = nullptr, const char* alias = nullptr) {
    return Item(Agg(function, column), alias);
  }
  TzkSqlSelectBuilder& From(const char* table, const char* alias = "") {
    auto ref = std::make_unique<TzkSqlTableRef>(s_->FromList.get());
    ref->SetTableName(table);
    ref->SetAlias(alias);
    s_->FromList->Add(std::move(ref));
    return *this;
  }
  TzkSqlSelectBuilder& Where(std::unique_ptr<TzkSqlCondExp> cond) {
    s_->Where = b_.Adopt(*cond, s_);
    return *this;
  }
  TzkSqlSelectBuilder& Having(std::unique_ptr<TzkSqlCondExp> cond) {
    s_->Having = b_.Adopt(*cond, s_);
    return *this;
  }
  // A column item (qualifier may be empty) or, with `column` null, the
  // select-list position.
  TzkSqlSelectBuilder& Order(const char* qualifier, const char* column, bool descending = false, int32_t position = 0,
                             TzkNullBehaviour nulls = nbTop, bool ignoreCase = false) {
    if (!s_->OrderBy) s_->OrderBy = std::make_unique<TzkSqlOrderList>(s_);
    auto item = std::make_unique<TzkSqlOrderItem>(s_->OrderBy.get());
    if (column) {
      item->Column = std::make_unique<TzkSqlOrderColumn>(item.get());
      item->Column->SetTableName(qualifier);
      item->Column->SetColumnName(column);
    }
    item->Position = position;
    item->Descending = descending;
    item->NullBehaviour = nulls;
    item->IgnoreCase = ignoreCase;
    s_->OrderBy->Add(std::move(item));
    return *this;
  }
  TzkSqlSelectBuilder& Top(int32_t count, int32_t start = -1, bool percent = false) {
    s_->TopCount = count;
    s_->TopStart = start;
    s_->TopPercent = percent;
    return *this;
  }
  TzkSqlSelectBuilder& Distinct() {
    s_->Distinct = true;
    return *this;
  }

  // Conditions: column op integer, and the condition of one factor.
  std::unique_ptr<TzkSqlCondExp> Cmp(const char* qualifier, const char* column, TzkSqlRelOp op, int64_t value) {
    return b_.C1(*b_.Cmp(*b_.E1(b_.Col(qualifier, column)), op, *b_.E1(b_.Int(value))));
  }

  std::unique_ptr<TzkSqlSELECT> Take() { return std::move(owned_); }
  TzkSqlSELECT& Get() { return *s_; }

 private:
  std::unique_ptr<TzkSqlSELECT> owned_;
  TzkSqlSELECT* s_;
  TzkSqlExprBuilder b_;
};

class SqlSelectTest : public SqlResultTableTest {
 protected:
  // t(a Int32, b Int32, c NullString(20)) with a unique index "ia" on a
  // and an index "ib" on b.
  void SetUp() override {
    SqlResultTableTest::SetUp();
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("a", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("b", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("c", "", nullptr, zktNullString, 20, 0, false);
    AddIndex(*dict, "ia", 0, zkDuplicatesNone);
    AddIndex(*dict, "ib", 1, zkDuplicatesAllowed);
    MakeDiskTable("t", *dict);
    auto u = std::make_unique<TzkDataDictionary>();
    u->GetFieldsDescriptor()->AddField("a", "", nullptr, zktInt32, 0, 0, false);
    u->GetFieldsDescriptor()->AddField("d", "", nullptr, zktInt32, 0, 0, false);
    MakeDiskTable("u", *u);
  }
  // The built trees go before the database they read.
  void TearDown() override {
    text_.reset();
    SqlResultTableTest::TearDown();
  }

  // The first SELECT of the one query statement `text` builds to; it lives
  // as long as the test.
  TzkSqlSELECT& Query(std::string_view text) {
    TzkSqlBlock& block = text_->Build(text);
    EXPECT_EQ(1, block.GetStatementCount()) << text;
    auto* exp = block.GetStatementCount() ? dynamic_cast<TzkSqlTableExp*>(block.GetStatement(0)) : nullptr;
    if (!exp || !exp->Query) throw Exception(std::string(text) + ": no query statement");
    return *exp->Query->Term->First->Select;
  }
  // The first statement `text` builds to, copied into `block` (its tokens
  // stay with the built block).
  TzkSqlRootNode& AddStatement(TzkSqlBlock& block, std::string_view text) {
    TzkSqlBlock& built = text_->Build(text);
    EXPECT_EQ(1, built.GetStatementCount()) << text;
    if (!built.GetStatementCount()) throw Exception(std::string(text) + ": no statement");
    std::unique_ptr<TzkSqlNode> copy = built.GetStatement(0)->Clone(&block);
    auto& statement = static_cast<TzkSqlRootNode&>(*copy);
    block.AddStatement(std::unique_ptr<TzkSqlRootNode>(static_cast<TzkSqlRootNode*>(copy.release())));
    return statement;
  }

  static void AddIndex(TzkDataDictionary& dict, const char* name, int32_t field, uint8_t duplicates) {
    TzkIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates, "",
                                                                         &TzkCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }

  // Rows into a disk table (committed).
  void Insert(const char* table, const std::vector<Row>& rows) {
    std::unique_ptr<TzkSqlTableProxy> proxy = DbProxy().OpenTable(nullptr, "", "", false, 1, "", table);
    ASSERT_NE(nullptr, proxy);
    Fill(*proxy, rows);
  }

  // t: a 1..n, b = a mod 3 (NULL for a = 4), c the word of b.
  void FillT(int n) {
    std::vector<Row> rows;
    const char* words[] = {"zero", "one", "two"};
    for (int a = 1; a <= n; ++a) {
      if (a == 4)
        rows.push_back({I(a), N(), N()});
      else
        rows.push_back({I(a), I(a % 3), S(words[a % 3])});
    }
    Insert("t", rows);
  }

  // The rows of the SELECT's result (built and kept by the SELECT).
  std::vector<std::string> Result(TzkSqlSELECT& select) {
    select.SetDatabase(&DbProxy());
    TzkSqlTableProxy* table = select.GetResultTable(&context_, true);
    EXPECT_NE(nullptr, table);
    return table ? Texts(*table) : std::vector<std::string>{};
  }
  std::string Message(TzkSqlSELECT& select) {
    try {
      Result(select);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  TzkSqlContext context_{nullptr, 45000.5};
  std::unique_ptr<TzkSqlTextTrees> text_ = std::make_unique<TzkSqlTextTrees>();
};
