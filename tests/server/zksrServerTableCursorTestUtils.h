// Fixture for the table cursor tests: a started engine, two sessions with a
// database each on one in-memory folder, and tables made there from a
// dictionary with an Int32 "ID" (unique index), a String "Name" (index with
// duplicates) and an auto-increment "Inc".
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrServerEngineTestUtils.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTransContext.h"

class TableCursorTest : public ServerEngineTest {
 protected:
  using TRecord = std::vector<uint8_t>;

  void SetUp() override {
    Start();
    ASSERT_EQ(0, Open(db_, "#cursors"));
    TzkServerObjectPtr<TzkAbstractSession> other;
    ASSERT_EQ(0, engine_->OpenSession(other, "", 0, "", ""));
    session2_.reset(static_cast<TzkServerSession*>(other.release()));
    ASSERT_EQ(0, session2_->OpenDatabase(db2_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "#cursors"));
  }
  void TearDown() override {
    cursors_.clear();
    diskDb_.reset();
    db2_.reset();
    session2_.reset();
    db_.reset();
  }

  // The dictionary of the test tables; `indexes` adds the two indexes.
  static std::unique_ptr<TzkDataDictionary> Dictionary(bool indexes = true, const char* recordEngine = nullptr) {
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
    fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
    fields.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);
    if (recordEngine) {
      // The variable-length record engine keeps its records on a heap.
      auto* record = static_cast<TzkHeapRecordDescriptor*>(
          dict->AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
      record->SetEngineName(recordEngine);
      record->AddHeapDescriptor()->AddBlockHeapDescriptor();
    }
    if (indexes) {
      TzkIndexDescriptor* byId =
          dict->EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);
      TzkIndexDescriptor* byName = dict->EnsureIndicesDescriptor()->AddIndex(
          "ByName", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
      static_cast<TzkCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(1, nullptr);
    }
    return dict;
  }

  // `onDisk`: a table with files, in a database of the folder "/data"
  // (the first session's), for faults of the file system.
  TzkServerRootTable& MakeTable(const std::string& name, TzkDataDictionary& dict, bool onDisk = false) {
    TzkServerRootTable* table = nullptr;
    if (onDisk && !diskDb_) {
      EXPECT_EQ(0, Open(diskDb_, "/data"));
    }
    TzkServerFolder* folder = onDisk ? FolderOf(diskDb_) : FolderOf(db_);
    EXPECT_EQ(0, folder->CreateRootTable(name, "", table, onDisk ? zkRootTableDisk : zkRootTableMemory, &dict, 0))
        << Parked();
    return *table;
  }

  static constexpr uint32_t kNoFilterTimeout = 3'600'000;

  // A cursor of the first (or the second) session's database.
  TzkServerTableCursor& OpenCursor(TzkServerRootTable& table, bool second = false, uint8_t shareMode = zkShareShared,
                                   uint8_t openMode = zkOpenReadWrite, uint32_t timeout = 0) {
    TzkAbstractDatabase* db = second ? db2_.get() : db_.get();
    if (!second && diskDb_ && table.Folder() == FolderOf(diskDb_)) db = diskDb_.get();
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db, false, shareMode, openMode, timeout, table);
    // A cursor starts with filter time-out 0, which stops a filtered walk as
    // soon as the tick count moves past its start: on a loaded machine any
    // rejected record could then end a walk. Tests of the time-out set their
    // own value and drive the injected clock.
    EXPECT_EQ(0, cursor->SetFilterTimeout(kNoFilterTimeout));
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return static_cast<TzkServerTableCursor&>(*cursors_.back());
  }

  static TzkServerTransContext& Context(TzkServerTableCursor& cursor) { return cursor.TransContext(); }

  TRecord Record(TzkServerTableCursor& cursor, int32_t id, const std::string& name) {
    const TzkFieldsDescriptor& fields = cursor.Fields();
    TRecord record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    if (id != kNull) fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(id));
    fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString(name));
    return record;
  }
  static TRecord Empty(TzkServerTableCursor& cursor) {
    TRecord record(static_cast<size_t>(cursor.Fields().GetRecordLength()));
    cursor.Fields().InitRecord(record.data());
    return record;
  }
  static int32_t Id(TzkServerTableCursor& cursor, const TRecord& record) {
    TzkVariant v;
    cursor.Fields().ReadFieldAsVariant(record.data(), 0, v);
    return v.IsNull() ? kNull : v.AsInteger();
  }
  static std::string Name(TzkServerTableCursor& cursor, const TRecord& record) {
    TzkVariant v;
    cursor.Fields().ReadFieldAsVariant(record.data(), 1, v);
    return v.IsNull() ? std::string() : zkVarToStr(v);
  }
  static bool IsNull(TzkServerTableCursor& cursor, const TRecord& record, int32_t field) {
    return cursor.Fields().IsFieldNull(field, record.data());
  }

  // Every ID in physical order as a fresh cursor of the first session sees it.
  std::vector<int32_t> Ids(TzkServerRootTable& table) {
    TzkServerTableCursor& c = OpenCursor(table);
    std::vector<int32_t> ids;
    TRecord r = Empty(c);
    while (c.Next(false, r.data()) == 0) ids.push_back(Id(c, r));
    return ids;
  }

  // "<prefix><n>" (appended: g++ 12 misreads prefix + to_string).
  static std::string Tag(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
  }

  static std::string Parked() {
    TzkErrorCode code = 0;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }

  static constexpr int32_t kNull = -2147483647 - 1;

  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  TzkServerObjectPtr<TzkAbstractDatabase> diskDb_;
  TzkServerObjectPtr<TzkServerSession> session2_;
  TzkServerObjectPtr<TzkAbstractDatabase> db2_;
  std::vector<TzkServerObjectPtr<TzkAbstractCursor>> cursors_;
};
