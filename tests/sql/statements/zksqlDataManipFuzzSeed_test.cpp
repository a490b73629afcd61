// The node-stream fuzz seed of the statement classes (transactions,
// INSERT, UPDATE, DELETE and the SET items): it reads and round-trips
// through the fuzz check, every prefix and byte mutation fails cleanly, and
// the committed seed is the current one (ZK_WRITE_FUZZ_CORPUS set to a
// folder writes it there).
#include <gtest/gtest.h>

#include <string>

#include "zksqlDataManip.h"
#include "zksqlExprTestHelper.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlTableExp.h"

namespace {

// Builds one list of statements in code, writes it to bytes and gives these to both seed checks.
// The statements are picked for their different shapes: with and without a column list, an alias
// or a value. Parts are made from the outside in, since each needs its parent's address, and moved
// into place from the inside out.
std::string StatementsSeed() {
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  TzkSqlNodeList list(&root);
  // Makes an expression of one integer literal for the values and conditions below.
  auto e = [&](int64_t v) { return b.E1(b.Int(v)); };

  auto start = std::make_unique<TzkSqlBeginTransaction>(&list);
  start->SetSnapshot(true);
  list.Add(std::move(start));
  list.Add(std::make_unique<TzkSqlCommitTransaction>(&list));
  list.Add(std::make_unique<TzkSqlRollbackTransaction>(&list));

  auto defaults = std::make_unique<TzkSqlINSERT>(&list);
  defaults->SetDatabaseName("db");
  defaults->SetTableName("T");
  // Stands in place of columns and rows, so neither is set on this statement.
  defaults->SetDefaultValues(true);
  list.Add(std::move(defaults));

  auto insert = std::make_unique<TzkSqlINSERT>(&list);
  insert->SetTableName("T");
  auto columns = std::make_unique<TzkSqlNodeList>(insert.get());
  // Two names to match the two items of the row below: a takes 1, b takes DEFAULT.
  for (const char* name : {"a", "b"}) {
    auto item = std::make_unique<TzkSqlInsertItem>(columns.get());
    item->SetName(name);
    columns->Add(std::move(item));
  }
  insert->SetColumnNames(std::move(columns));
  auto rows = std::make_unique<TzkSqlValueListList>(insert.get());
  auto row = std::make_unique<TzkSqlValueList>(rows.get());
  auto value = std::make_unique<TzkSqlValueItem>(row.get());
  // The builder stands on root, so Adopt is given the item that is to be the expression's new
  // parent.
  value->Value = b.Adopt(*e(1), value.get());
  row->Add(std::move(value));
  auto dflt = std::make_unique<TzkSqlValueItem>(row.get());
  dflt->Default = true;
  row->Add(std::move(dflt));
  rows->Add(std::move(row));
  insert->SetRows(std::move(rows));
  list.Add(std::move(insert));

  auto update = std::make_unique<TzkSqlUPDATE>(&list);
  auto from = std::make_unique<TzkSqlTableRef>(update.get());
  from->SetTableName("T");
  from->SetAlias("x");
  update->SetTable(std::move(from));
  auto sets = std::make_unique<TzkSqlUpdateList>(update.get());
  auto set = std::make_unique<TzkSqlUpdateItem>(sets.get());
  set->SetName("a");
  // The value is x.a + 1, with the alias set above; the condition further down names a without
  // one.
  set->Value = b.Adopt(*b.E(b.T(toPlus, b.Col("x", "a")), b.T(toPlus, b.Int(1))), set.get());
  sets->Add(std::move(set));
  auto toDefault = std::make_unique<TzkSqlUpdateItem>(sets.get());
  toDefault->SetName("b");
  toDefault->Default = true;
  sets->Add(std::move(toDefault));
  // Neither Value nor Default is set, which makes this the third form of a SET item.
  auto toNull = std::make_unique<TzkSqlUpdateItem>(sets.get());
  toNull->SetName("c");
  sets->Add(std::move(toNull));
  update->SetItems(std::move(sets));
  update->SetCondition(b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("", "a")), roLess, *e(5))), update.get()));
  list.Add(std::move(update));

  auto del = std::make_unique<TzkSqlDELETE>(&list);
  auto target = std::make_unique<TzkSqlTableRef>(del.get());
  target->SetTableName("T");
  del->SetTable(std::move(target));
  // The condition is b = 2, on a table without an alias.
  del->SetCondition(b.Adopt(*b.C1(*b.Cmp(*b.E1(b.Col("", "b")), roEqual, *e(2))), del.get()));
  list.Add(std::move(del));
  return zksqlWriteNodeStream(list);
}

using SqlStatementsSeedTest = SqlNodeSeedTest;

TEST_F(SqlStatementsSeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(StatementsSeed()); }

TEST_F(SqlStatementsSeedTest, CommittedSeedIsTheCurrentOne) {
  // Any change to the list above changes the bytes, and the committed seed of this name then has
  // to be written again.
  ExpectCommittedSeed(StatementsSeed(), "statements-tree");
}

}  // namespace
