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

  // Rows of plain Int32 values into the table's first columns.
  void Fill(const std::string& table, const std::vector<std::string>& columns,
            const std::vector<std::vector<int>>& rows) {
    std::string text = "INSERT INTO " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) text += (i ? ", " : "") + columns[i];
    text += ") VALUES ";
    for (size_t r = 0; r < rows.size(); ++r) {
      text += r ? ", (" : "(";
      for (size_t i = 0; i < rows[r].size(); ++i) text += (i ? ", " : "") + std::to_string(rows[r][i]);
      text += ")";
    }
    ASSERT_EQ(0, Exec(Sql(text))) << text;
  }

  TzkSqlTextTrees text_;  // tokens and texts of the statements built from SQL text
  std::unique_ptr<TzkSqlBlock> block_;
};
