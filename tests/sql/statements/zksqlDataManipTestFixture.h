// Fixture of the data-manipulation statement tests: a real server database
// with its SQL database proxy, a request block the statements live in (its
// parameters serve theirs), table creation through the proxy and a reader
// of a table's rows as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlDataManip.h"
#include "zksqlDefinitions.h"
#include "zksqlExprTestHelper.h"
#include "zksqlExprTextHelper.h"
#include "zksqlServerTableTestFixture.h"
#include "zksqlTableExp.h"
#include "zksrServerDatabase.h"

class SqlDataManipTest : public SqlServerTableTest {
 protected:
  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
    block_ = std::make_unique<TzkSqlBlock>();
  }
  void TearDown() override {
    block_.reset();
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Database() { return *static_cast<TzkServerDatabase*>(db_.get()); }
  TzkSqlDatabaseProxy& Db() { return zkGetSqlDatabaseProxy(Database(), 1033, dmDisabled); }

  // A statement of the request block (the block binds it to the proxy).
  template <class T>
  T& Add() {
    auto node = std::make_unique<T>(block_.get());
    T& result = *node;
    block_->AddStatement(std::move(node));
    block_->SetDatabase(&Db());
    return result;
  }

  // The first statement of SQL text `text`, built by the tree builder and
  // copied into the request block (the parameters' count with it).
  template <class T = TzkSqlRootNode>
  T& Sql(const std::string& text) {
    TzkSqlBlock& built = text_.Build(text);
    EXPECT_GE(built.GetStatementCount(), 1) << text;
    std::unique_ptr<TzkSqlNode> copy = built.GetStatement(0)->Clone(block_.get());
    auto* typed = dynamic_cast<T*>(copy.get());
    if (!typed) throw Exception(text + " builds " + std::string(copy->ClassName()));
    copy.release();
    block_->AddStatement(std::unique_ptr<TzkSqlRootNode>(typed));
    block_->SetParamCount(built.ParamCount());
    block_->SetDatabase(&Db());
    return *typed;
  }

  // The expression of VALUES row `row`, item `item` of an INSERT.
  static TzkSqlSimpleExpression& ValueAt(TzkSqlINSERT& insert, int32_t row, int32_t item) {
    auto& list = static_cast<TzkSqlValueList&>(*insert.Rows()->GetItem(row));
    return *list.GetItem(item)->Value;
  }

  // Runs one statement on its own (a fresh context each time).
  TzkErrorCode Exec(TzkSqlRootNode& statement, int32_t& affected) {
    TzkSqlContext context(nullptr, zkNow());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    affected = -1;
    return statement.Execute(&context, live, cursor, read, affected);
  }
  TzkErrorCode Exec(TzkSqlRootNode& statement) {
    int32_t affected = 0;
    return Exec(statement, affected);
  }

  // Runs the whole request block.
  TzkErrorCode RunBlock(int32_t& affected) {
    TzkSqlContext context(nullptr, zkNow());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    block_->PrepareRequest(&Db(), nullptr);
    return block_->Execute(&context, live, cursor, affected, read);
  }

  struct TColumn {
    const char* name;
    TzkFieldType type;
    int32_t units = 0;
    TzkVariant defaultValue = TzkVariant();
  };
  // A disk table; `indexes` in the proxy's definition form (kind,
  // primary, constraint name position, (column, descending) pairs, -1).
  void CreateTable(const std::string& name, const std::vector<TColumn>& columns,
                   std::vector<int32_t> indexes = {}) {
    TzkSqlFieldDefList list;
    for (const TColumn& c : columns) {
      list.Add(c.name, "", nullptr, nullptr, false, c.defaultValue.IsEmpty() ? 0 : zkSqlDefaultConstant,
               c.defaultValue, false, 1, 1, c.type, c.units, 0);
    }
    TzkSqlTableDefinition def;
    def.Name = name;
    def.Columns = &list;
    def.Indexes = std::move(indexes);
    if (!def.Indexes.empty()) def.ConstraintNames = {""};
    Db().CreateTable(def);
  }

  // T: a INT, b INT DEFAULT 5, c VARCHAR(10) DEFAULT 'dflt'; with `uniqueA`
  // a unique index on a.
  void CreateT(bool uniqueA = true) {
    CreateTable("T",
                {{"a", zktInt32}, {"b", zktInt32, 0, TzkVariant::FromInteger(5)}, {"c", zktNullString, 10, TzkVariant::FromString("dflt")}},
                uniqueA ? std::vector<int32_t>{0, 0, 0, 0, 0, -1} : std::vector<int32_t>{});
  }

  // Every row of the table as "v|v|v" (NULL as "NULL") in the table's
  // default order, joined by "; ".
  std::string RowsOf(const std::string& table) {
    auto proxy = Db().OpenTable(nullptr, {}, {}, true, 0, {}, table);
    EXPECT_NE(nullptr, proxy);
    if (!proxy) return "(no table)";
    TzkSqlContext context(nullptr, zkNow());
    std::string out;
    TzkVariant value;
    for (bool more = proxy->First(); more && !proxy->IsAtEnd(); more = proxy->Next()) {
      if (!out.empty()) out += "; ";
      for (int32_t i = 0; i < proxy->GetFieldCount(); ++i) {
        if (i) out += "|";
        TzkSqlFieldProxy* field = proxy->GetField(i);
        if (field->IsNull()) {
          out += "NULL";
        } else {
          field->GetValue(&context, value);
          out += zkVarToStr(value);
        }
      }
    }
    return out;
  }

  // The transaction level of the database, -1 without a transaction.
  int32_t Level() {
    int32_t level = 0;
    return Db().GetTransactionLevel(level) == 0 ? level : -1;
  }

  template <class Op>
  static std::string Message(Op&& op) {
    try {
      op();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }

  // ---- Trees ----
  // INSERT INTO table [(columns)] VALUES rows; each row a list of items:
  // an expression, or nullptr with `Default` (DEFAULT) / without (NULL).
  struct TItem {
    std::unique_ptr<TzkSqlSimpleExpression> value;
    bool isDefault = false;
  };
  static TItem Val(std::unique_ptr<TzkSqlSimpleExpression> e) { return {std::move(e), false}; }
  static TItem Dflt() { return {nullptr, true}; }
  static TItem Nul() { return {nullptr, false}; }

  TzkSqlINSERT& Insert(const std::string& table, const std::vector<std::string>& columns,
                       std::vector<std::vector<TItem>> rows) {
    auto& insert = Add<TzkSqlINSERT>();
    insert.SetTableName(table);
    if (!columns.empty()) {
      auto list = std::make_unique<TzkSqlNodeList>(&insert);
      for (const std::string& name : columns) {
        auto item = std::make_unique<TzkSqlInsertItem>(list.get());
        item->SetName(name);
        list->Add(std::move(item));
      }
      insert.SetColumnNames(std::move(list));
    }
    auto all = std::make_unique<TzkSqlValueListList>(&insert);
    for (auto& row : rows) {
      auto list = std::make_unique<TzkSqlValueList>(all.get());
      for (TItem& item : row) {
        auto node = std::make_unique<TzkSqlValueItem>(list.get());
        node->Default = item.isDefault;
        if (item.value) node->Value.reset(static_cast<TzkSqlSimpleExpression*>(item.value->Clone(node.get()).release()));
        list->Add(std::move(node));
      }
      all->Add(std::move(list));
    }
    insert.SetRows(std::move(all));
    return insert;
  }

  // INSERT INTO table [(columns)] SELECT sourceColumns FROM source.
  TzkSqlINSERT& InsertSelect(const std::string& table, const std::vector<std::string>& columns,
                             const std::string& source, const std::vector<const char*>& sourceColumns) {
    auto& insert = Insert(table, columns, {});
    insert.SetRows(nullptr);
    auto query = std::make_unique<TzkSqlTableExp>(&insert);
    query->Query = std::make_unique<TzkSqlNonJoinTableExp>(query.get());
    auto term = std::make_unique<TzkSqlNonJoinTableTerm>(query->Query.get());
    auto primary = std::make_unique<TzkSqlNonJoinTablePrimary>(term.get());
    auto select = std::make_unique<TzkSqlSELECT>(primary.get());
    TzkSqlExprBuilder b(select.get());
    select->SelectList = std::make_unique<TzkSqlSelectionList>(select.get());
    for (const char* column : sourceColumns) {
      auto item = std::make_unique<TzkSqlSelection>(select->SelectList.get());
      item->Expression = b.Adopt(*b.E1(b.Col("", column)), item.get());
      select->SelectList->Add(std::move(item));
    }
    auto from = std::make_unique<TzkSqlTableRef>(select->FromList.get());
    from->SetTableName(source);
    select->FromList->Add(std::move(from));
    primary->Select = std::move(select);
    term->First = std::move(primary);
    query->Query->Term = std::move(term);
    insert.SetQuery(std::move(query));
    block_->SetDatabase(&Db());  // reaches the new sub-query too
    return insert;
  }

  // Expressions built under the block (cloned into their place).
  TzkSqlExprBuilder B() { return TzkSqlExprBuilder(block_.get()); }
  std::unique_ptr<TzkSqlSimpleExpression> Int(int64_t v) { return B().E1(B().Int(v)); }
  std::unique_ptr<TzkSqlSimpleExpression> Str(const char* v) { return B().E1(B().Str(v)); }

  // UPDATE table [alias] SET items [WHERE condition]; an item with no
  // value and no DEFAULT flag is SET c = NULL.
  struct TSet {
    std::string column;
    TItem item;
  };
  static TSet Set(std::string column, TItem item) { return {std::move(column), std::move(item)}; }

  std::unique_ptr<TzkSqlTableRef> From(TzkSqlNode* owner, const std::string& table, const std::string& alias = {}) {
    auto ref = std::make_unique<TzkSqlTableRef>(owner);
    ref->SetTableName(table);
    if (!alias.empty()) ref->SetAlias(alias);
    return ref;
  }

  TzkSqlUPDATE& Update(const std::string& table, std::vector<TSet> sets,
                       const TzkSqlCondExp* condition = nullptr, const std::string& alias = {}) {
    auto& update = Add<TzkSqlUPDATE>();
    update.SetTable(From(&update, table, alias));
    auto list = std::make_unique<TzkSqlUpdateList>(&update);
    for (TSet& set : sets) {
      auto item = std::make_unique<TzkSqlUpdateItem>(list.get());
      item->SetName(set.column);
      item->Default = set.item.isDefault;
      if (set.item.value)
        item->Value.reset(static_cast<TzkSqlSimpleExpression*>(set.item.value->Clone(item.get()).release()));
      list->Add(std::move(item));
    }
    update.SetItems(std::move(list));
    if (condition) update.SetCondition(std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(condition->Clone(&update).release())));
    return update;
  }

  TzkSqlDELETE& Delete(const std::string& table, const TzkSqlCondExp* condition = nullptr) {
    auto& statement = Add<TzkSqlDELETE>();
    statement.SetTable(From(&statement, table));
    if (condition) statement.SetCondition(std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(condition->Clone(&statement).release())));
    return statement;
  }

  // Rows of plain Int32 values into the table's first columns.
  void Fill(const std::string& table, const std::vector<std::string>& columns,
            const std::vector<std::vector<int>>& rows) {
    std::vector<std::vector<TItem>> items;
    for (const auto& row : rows) {
      items.emplace_back();
      for (int v : row) items.back().push_back(Val(Int(v)));
    }
    ASSERT_EQ(0, Exec(Insert(table, columns, std::move(items))));
  }

  std::unique_ptr<TzkSqlSimpleExpression> Col(const char* name) { return B().E1(B().Col("", name)); }
  // column op value as a WHERE condition.
  std::unique_ptr<TzkSqlCondExp> Where(const char* column, TzkSqlRelOp op, int value) {
    auto b = B();
    return b.C1(*b.Cmp(*Col(column), op, *Int(value)));
  }

  TzkSqlTextTrees text_;  // tokens and texts of the statements built from SQL text
  std::unique_ptr<TzkSqlBlock> block_;
};
