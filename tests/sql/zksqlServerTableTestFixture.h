// Fixture for SQL tests over real server tables: the server engine on the
// fault file system (tests/server), a database on the folder "/data" and
// disk tables with one field of every type (named "F" + the type's
// enumerator name, "FzktInt32") and an Int32 "Amount".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"
#include "zksrServerEngineTestUtils.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTransContext.h"

class SqlServerTableTest : public ServerEngineTest {
 protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(0, Open(db_, "/data"));
  }
  void TearDown() override {
    cursors_.clear();
    db_.reset();
  }

  static std::string FieldName(TzkFieldType type) { return zkFormat("F%s", std::string(zkFieldTypeEnumName(type))); }

  // A dictionary with one field of every type, then "Amount".
  static std::unique_ptr<TzkDataDictionary> EveryTypeDictionary() {
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    for (int type = 0; type < zkFieldTypeCount; ++type) {
      const auto t = static_cast<TzkFieldType>(type);
      int32_t units = 0;
      int32_t decimals = 0;
      if (t == zktShortString || t == zktNullString || t == zktWideString || t == zktByteArray) units = 20;
      if (t == zktChar || t == zktWideChar) units = 1;
      if (t == zktBCD || t == zktFmtBCD) units = 12, decimals = 2;
      f.AddField(FieldName(t), "d", nullptr, t, units, decimals, false);
    }
    f.AddField("Amount", "", nullptr, zktInt32, 0, 0, false);
    return dict;
  }

  TzkServerRootTable& MakeDiskTable(const std::string& name, TzkDataDictionary& dict) {
    TzkServerRootTable* table = nullptr;
    EXPECT_EQ(0, FolderOf(db_)->CreateRootTable(name, "", table, zkRootTableDisk, &dict, 0)) << Parked();
    return *table;
  }

  // A cursor kept open until the fixture ends.
  TzkServerTableCursor& OpenCursor(TzkServerRootTable& table) {
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0u, table);
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return static_cast<TzkServerTableCursor&>(*cursors_.back());
  }

  // A table proxy borrowing the cursor.
  static std::unique_ptr<TzkSqlTableProxy> Proxy(TzkServerTableCursor& cursor, std::string_view name) {
    return std::make_unique<TzkSqlTableProxy>(nullptr, "", name, &cursor, true, zkSqlFormatSettings(1033));
  }

  static std::string Parked() {
    TzkErrorCode code = 0;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }

  TzkSqlStarted sql_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  std::vector<TzkServerObjectPtr<TzkAbstractCursor>> cursors_;
};
