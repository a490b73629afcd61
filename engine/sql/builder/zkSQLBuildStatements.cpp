// Data manipulation, transactions, SET PASSWORDS and the merge of
// consecutive INSERT statements.
#include "zkSQLBuildInternal.h"
#include "zkllSysUtils.h"
#include "zksqlCondExp.h"
#include "zksqlDataManip.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlTableExp.h"

namespace {

bool SameOptionalToken(const TToken* a, const TToken* b) {
  if (!a || !b) return a == b;
  return SameTokenText(a, b);
}

}  // namespace

std::unique_ptr<TzkSqlValueList> TzkSqlTreeBuilder::BuildValueRow(int32_t node, TzkSqlNode* parent) {
  // value_list = value_item { "," value_item }; value_item = DEFAULT | NULL | simple_expression
  auto row = std::make_unique<TzkSqlValueList>(parent);
  TKids items(*this, node);
  while (items.More()) {
    if (items.AtToken()) {
      items.Skip();
      continue;
    }
    const int32_t itemNode = items.Take();
    auto item = std::make_unique<TzkSqlValueItem>(row.get());
    if (AlternativeOf(itemNode) == 0)
      item->Default = true;
    else if (AlternativeOf(itemNode) == 2)
      item->Value = BuildExpression(TKids(*this, itemNode).Take(), item.get());
    // The row keeps its all-simple flag as items are added: add them whole.
    row->Add(std::move(item));
  }
  return row;
}

void TzkSqlTreeBuilder::BuildValueRows(int32_t node, TzkSqlNode* parent,
                                       TzkSqlNodeVector<std::unique_ptr<TzkSqlValueList>>& rows) {
  // values_clause = VALUES "(" value_list ")" { "," "(" value_list ")" }
  TLevel level(*this, FirstTokenOf(node), 3);  // rows, row, item
  TKids kids(*this, node);
  while (kids.More()) {
    if (kids.AtToken()) {
      kids.Skip();
      continue;
    }
    rows.push_back(BuildValueRow(kids.Take(), parent));
  }
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildInsert(int32_t node, TzkSqlNode* parent, bool topLevel) {
  // INSERT INTO name [ "." name ] ( DEFAULT VALUES | opt_column_list ( values_clause | query_expression ) )
  TLevel level(*this, FirstTokenOf(node));
  TKids kids(*this, node);
  kids.Skip();
  kids.Skip();
  const TToken* table = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, table, database);
  const bool defaultValues = kids.Accept(ZK_KIND("DEFAULT"));
  int32_t columns = -1;
  int32_t source = -1;
  if (defaultValues) {
    kids.Skip();  // VALUES
  } else {
    TKids list(*this, kids.Take());
    if (list.Accept(ZK_KIND("("))) columns = list.Take();
    source = kids.Take();
  }
  const bool values = source >= 0 && ProductionOf(source) == ZK_PROD("values_clause");

  // A top-level INSERT ... VALUES joins the script's last statement when
  // that is an INSERT ... VALUES of simple rows into the same table
  // (names compared case-sensitively) with an equal column list, and its
  // own rows are simple too. Its rows are built under the last statement's
  // row list, so they have their final parent whichever way it goes.
  if (topLevel && values) {
    auto* last = dynamic_cast<TzkSqlINSERT*>(block_->GetLastStatement());
    if (last && SameTokenText(table, last->TableName().Token()) &&
        SameOptionalToken(database, last->DatabaseName().Token()) && !last->DefaultValues() && last->Rows() &&
        last->Rows()->AllRowsSimple()) {
      bool sameColumns = columns < 0 ? last->ColumnNames() == nullptr : last->ColumnNames() != nullptr;
      if (sameColumns && columns >= 0) {
        std::unique_ptr<TzkSqlNodeList> names = BuildColumnNameList(columns, last);
        sameColumns = names->Equals(*last->ColumnNames());
      }
      if (sameColumns) {
        TzkSqlNodeVector<std::unique_ptr<TzkSqlValueList>> rows;
        BuildValueRows(source, last->Rows(), rows);
        bool simple = true;
        for (const auto& row : rows) simple = simple && row->AllItemsSimple();
        if (simple) {
          for (auto& row : rows) last->Rows()->Add(std::move(row));
          return nullptr;
        }
        // Not mergeable after all: the rows go to a statement of their own
        // (copies under it; the parameters keep their numbers).
        auto insert = std::make_unique<TzkSqlINSERT>(parent);
        insert->TableName().SetToken(table);
        insert->DatabaseName().SetToken(database);
        if (columns >= 0) insert->SetColumnNames(BuildColumnNameList(columns, insert.get()));
        auto list = std::make_unique<TzkSqlValueListList>(insert.get());
        for (const auto& row : rows) list->Add(row->Clone(list.get()));
        insert->SetRows(std::move(list));
        return insert;
      }
    }
  }

  auto insert = std::make_unique<TzkSqlINSERT>(parent);
  insert->TableName().SetToken(table);
  insert->DatabaseName().SetToken(database);
  insert->SetDefaultValues(defaultValues);
  if (columns >= 0) insert->SetColumnNames(BuildColumnNameList(columns, insert.get()));
  if (values) {
    auto list = std::make_unique<TzkSqlValueListList>(insert.get());
    TzkSqlNodeVector<std::unique_ptr<TzkSqlValueList>> rows;
    BuildValueRows(source, list.get(), rows);
    for (auto& row : rows) list->Add(std::move(row));
    insert->SetRows(std::move(list));
  } else if (source >= 0) {
    insert->SetQuery(BuildQueryExpression(source, insert.get()));
  }
  return insert;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildUpdate(int32_t node, TzkSqlNode* parent) {
  // UPDATE table_reference SET set_clause_list [ WHERE search_condition ]
  TLevel level(*this, FirstTokenOf(node));
  auto update = std::make_unique<TzkSqlUPDATE>(parent);
  TKids kids(*this, node);
  kids.Skip();
  update->SetTable(BuildTableReference(kids.Take(), update.get()));
  kids.Skip();  // SET
  {
    TLevel itemsLevel(*this, FirstTokenOf(node), 2);  // list, item
    auto items = std::make_unique<TzkSqlUpdateList>(update.get());
    TKids clauses(*this, kids.Take());
    while (clauses.More()) {
      if (clauses.AtToken()) {
        clauses.Skip();
        continue;
      }
      // set_clause = name [ "." name ] "=" ( NULL | simple_expression | DEFAULT ):
      // a two-part name keeps its second part only.
      TKids clause(*this, clauses.Take());
      auto item = std::make_unique<TzkSqlUpdateItem>(items.get());
      const TToken* name = nullptr;
      const TToken* qualifier = nullptr;
      ReadQualifiedName(clause, name, qualifier);
      item->Name().SetToken(name);
      clause.Skip();  // "="
      if (clause.Accept(ZK_KIND("DEFAULT")))
        item->Default = true;
      else if (!clause.Accept(ZK_KIND("NULL")))
        item->Value = BuildExpression(clause.Take(), item.get());
      items->Add(std::move(item));
    }
    update->SetItems(std::move(items));
  }
  if (kids.Accept(ZK_KIND("WHERE"))) update->SetCondition(BuildCondition(kids.Take(), update.get()));
  return update;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDelete(int32_t node, TzkSqlNode* parent) {
  // DELETE FROM table_reference [ WHERE search_condition ]
  TLevel level(*this, FirstTokenOf(node));
  auto remove = std::make_unique<TzkSqlDELETE>(parent);
  TKids kids(*this, node);
  kids.Skip();
  kids.Skip();
  remove->SetTable(BuildTableReference(kids.Take(), remove.get()));
  if (kids.Accept(ZK_KIND("WHERE"))) remove->SetCondition(BuildCondition(kids.Take(), remove.get()));
  return remove;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildTransaction(int32_t node, int32_t alternative,
                                                                    TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node));
  if (alternative == 19) {
    // START TRANSACTION [ SERIALIZABLE | SNAPSHOT ]
    auto start = std::make_unique<TzkSqlBeginTransaction>(parent);
    TKids kids(*this, node);
    kids.Skip();
    kids.Skip();
    start->SetSnapshot(kids.AtToken(ZK_KIND("SNAPSHOT")));
    return start;
  }
  if (alternative == 20) return std::make_unique<TzkSqlCommitTransaction>(parent);
  return std::make_unique<TzkSqlRollbackTransaction>(parent);
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildSetPasswords(int32_t node, TzkSqlNode* parent) {
  // SET PASSWORDS [ [ ADD | REMOVE ] password_list ]
  TLevel level(*this, FirstTokenOf(node));
  auto statement = std::make_unique<TzkSqlSetPasswords>(parent);
  TKids kids(*this, node);
  kids.Skip();
  kids.Skip();
  int32_t kind = TzkSqlSetPasswords::KindClear;
  if (kids.Accept(ZK_KIND("ADD")))
    kind = TzkSqlSetPasswords::KindAdd;
  else if (kids.Accept(ZK_KIND("REMOVE")))
    kind = TzkSqlSetPasswords::KindRemove;
  else if (kids.More())
    kind = TzkSqlSetPasswords::KindReplace;
  statement->SetKind(kind);
  if (kids.More()) {
    TKids passwords(*this, kids.Take());
    while (passwords.More()) {
      if (passwords.AtToken(ZK_KIND(","))) {
        passwords.Skip();
        continue;
      }
      statement->AddPasswordToken(passwords.Token());
    }
  }
  return statement;
}
