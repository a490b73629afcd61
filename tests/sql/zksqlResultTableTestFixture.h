// Fixture for tests of result tables, record copiers and sorting: a server
// database on the fault file system with its SQL database proxy, entered
// as a request does (the session's owner lock held), and helpers that fill
// and read tables through table proxies by column values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zksqlDefinitions.h"
#include "zksqlServerTableTestFixture.h"
#include "zksrServerDatabase.h"

class SqlResultTableTest : public SqlServerTableTest {
 protected:
  using Row = std::vector<TzkVariant>;

  void SetUp() override {
    SqlServerTableTest::SetUp();
    Session().OwnerLock().Enter();
  }
  void TearDown() override {
    SqlServerTableTest::TearDown();
    Session().OwnerLock().Leave();
  }

  TzkServerDatabase& Db() const { return static_cast<TzkServerDatabase&>(*db_); }
  TzkSqlDatabaseProxy& DbProxy() { return zkGetSqlDatabaseProxy(Db(), 1033, dmDefault); }

  struct Column {
    std::string name;
    TzkFieldType type;
    int32_t units = 0;
    int32_t decimals = 0;
    bool required = false;
  };
  static std::unique_ptr<TzkSqlFieldDefList> Columns(const std::vector<Column>& columns) {
    auto list = std::make_unique<TzkSqlFieldDefList>();
    for (const Column& c : columns)
      list->Add(c.name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), c.required, 0, 0, c.type,
                c.units, c.decimals);
    return list;
  }
  std::unique_ptr<TzkSqlTableProxy> ResultTable(const std::vector<Column>& columns) {
    return DbProxy().CreateResultTable(nullptr, *Columns(columns));
  }

  // Appends one record per row (NULL for a null variant).
  static void Fill(TzkSqlTableProxy& table, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      table.InitRecord();
      for (size_t i = 0; i < row.size(); ++i)
        static_cast<void>(table.GetField(static_cast<int32_t>(i))->SetValue(row[i], false, true));
      ASSERT_EQ(0, table.InsertRecord(false));
    }
  }

  // Every record in the proxy's order (its active index or extra index),
  // read through Iterate with copies.
  static std::vector<Row> Rows(TzkSqlTableProxy& table) {
    struct State {
      TzkSqlTableProxy* table;
      std::vector<Row> rows;
    } state{&table, {}};
    table.Iterate(
        nullptr, false, true,
        [](void* data, TzkSqlContext*) {
          auto& s = *static_cast<State*>(data);
          Row row;
          for (int32_t i = 0; i < s.table->GetFieldCount(); ++i) {
            TzkVariant value;
            s.table->GetField(i)->GetValue(nullptr, value);
            row.push_back(value);
          }
          s.rows.push_back(row);
          return true;
        },
        &state);
    return state.rows;
  }

  // The rows as text ("NULL" for NULL), one string per row, columns joined
  // by "|": compact expectations.
  static std::vector<std::string> Texts(TzkSqlTableProxy& table) {
    std::vector<std::string> texts;
    for (const Row& row : Rows(table)) {
      std::string text;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) text += "|";
        text += row[i].IsNull() ? std::string("NULL") : row[i].AsAnsiString();
      }
      texts.push_back(text);
    }
    return texts;
  }

  static TzkVariant I(int32_t v) { return TzkVariant::FromInteger(v); }
  static TzkVariant S(const std::string& v) { return TzkVariant::FromString(v); }
  static TzkVariant N() { return TzkVariant::Null(); }
};
