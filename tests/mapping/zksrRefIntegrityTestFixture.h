// Tables for the referential-integrity engine tests on the fake cursors:
// every cursor made on a table gets the table's engine (as the server
// cursor does), and every change of the table is notified to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zksdFakeCursor.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksrRefIntegrityEngine.h"

class TzkRefTables {
 public:
  TzkRefTables() = default;

  // A table of Int32 fields (and a NullString "Name" when asked); one index
  // per entry of `indexes` (name, key field, unique).
  struct TIndex {
    std::string name;
    int32_t field;
    bool unique;
  };
  TzkDataDictionary& AddTable(const std::string& name, const std::vector<std::string>& intFields,
                              const std::vector<TIndex>& indexes) {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->SetBaseName(name);
    for (const std::string& field : intFields) {
      dict->GetFieldsDescriptor()->AddField(field, "", nullptr, zktInt32, 0, 0, false);
    }
    for (const TIndex& index : indexes) {
      auto* added = dict->EnsureIndicesDescriptor()->AddIndex(index.name, 0,
                                                              index.unique ? zkDuplicatesNone : zkDuplicatesAllowed);
      static_cast<TzkCompKeyDescriptor*>(added->GetKeyDescriptor())->AddKeyField(index.field);
    }
    Attach(database.AddTable(name, *dict));
    dictionaries.push_back(std::move(dict));
    return *dictionaries.back();
  }

  // Every cursor made on the table gets the table's engine; its changes go
  // to that engine first.
  void Attach(const std::shared_ptr<TzkFakeTable>& table) {
    tables.push_back(table);
    table->attach = [this](TzkFakeCursor& cursor) {
      lastCursor[cursor.Table().name] = &cursor;
      cursor.attachment = std::shared_ptr<TzkBaseRefIntegrityEngine>(
          TzkBaseRefIntegrityEngine::CreateForTable(*cursor.GetTableDescriptor(), cursor));
    };
    table->notify = [](TzkFakeCursor& cursor, int32_t action, int32_t when, int32_t highIndex,
                       const TzkNotifyArg* args) -> TzkErrorCode {
      auto* engine = static_cast<TzkBaseRefIntegrityEngine*>(cursor.attachment.get());
      return engine ? engine->Notify(action, when, highIndex, args) : 0;
    };
  }

  TzkFakeTable& Table(const std::string& name) {
    for (const auto& table : tables) {
      if (table->name == name) return *table;
    }
    throw std::runtime_error("no table " + name);
  }
  TzkFieldsDescriptor& Fields(const std::string& name) { return *Table(name).dictionary->GetFieldsDescriptor(); }

  // A reference of `owner` to `target` over `targetIndex` with one field
  // source per field of `sources` and the actions given.
  static TzkReferenceDescriptor& AddReference(TzkDataDictionary& owner, const TzkBaseTargetCursorDescriptor::TClass& kind,
                                              const std::string& target, const std::string& targetIndex,
                                              const std::vector<int32_t>& sources,
                                              const std::vector<const TzkBaseActionDescriptor::TClass*>& actions) {
    TzkReferenceDescriptor* ref = zkEnsureRefIntegrityDescriptor(owner).AddReference(nullptr, &kind);
    if (&kind == &TzkTableTargetCursorDescriptor::StaticClassInfo()) {
      static_cast<TzkTableTargetCursorDescriptor&>(ref->GetTargetCursor()).SetTableName(target);
    } else if (&kind == &TzkRelativeTargetCursorDescriptor::StaticClassInfo()) {
      static_cast<TzkRelativeTargetCursorDescriptor&>(ref->GetTargetCursor()).SetTableName(target);
    }
    ref->SetTargetIndex(targetIndex);
    for (int32_t field : sources) static_cast<TzkFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(field);
    for (const auto* action : actions) ref->AddAction(action);
    return *ref;
  }

  // Adds a record of Int32 values (nullopt: NULL) without notifications.
  void Put(const std::string& table, const std::vector<std::optional<int32_t>>& values) {
    Table(table).AddRecord(Record(table, values).data());
  }
  std::vector<uint8_t> Record(const std::string& table, const std::vector<std::optional<int32_t>>& values) {
    TzkFieldsDescriptor& fields = Fields(table);
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i]) fields.SetFieldAsVariant(record.data(), static_cast<int32_t>(i), TzkVariant::FromInteger(*values[i]));
    }
    return record;
  }
  std::optional<int32_t> Value(const std::string& table, const std::vector<uint8_t>& record, int32_t field) {
    TzkFieldsDescriptor& fields = Fields(table);
    if (fields.IsFieldNull(field, record.data())) return std::nullopt;
    TzkVariant value;
    fields.ReadFieldAsVariant(record.data(), field, value);
    return static_cast<int32_t>(value.AsInteger());
  }
  // The records as "a/b/c" per record (NULL as "-"), joined with " ".
  std::string Rows(const std::string& table) {
    std::string text;
    for (const auto& record : Table(table).records) {
      if (!text.empty()) text.push_back(' ');
      for (int32_t f = 0; f < Fields(table).GetFieldCount(); ++f) {
        const auto value = Value(table, record, f);
        if (f) text.push_back('/');
        if (value) {
          text.append(std::to_string(*value));
        } else {
          text.push_back('-');
        }
      }
    }
    return text;
  }

  TzkServerObjectPtr<TzkAbstractCursor> Open(const std::string& table) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    EXPECT_EQ(database.OpenCursor(cursor, table, false, 0, zkShareShared, zkOpenReadWrite, ""), 0u);
    return cursor;
  }
  // Positions the cursor on the first record whose field `field` holds
  // `id`.
  void PositionOn(TzkAbstractCursor& cursor, const std::string& table, int32_t id, std::vector<uint8_t>& record,
                  int32_t field = 0) {
    record.resize(static_cast<size_t>(Fields(table).GetRecordLength()));
    ASSERT_EQ(cursor.SetToBegin(), 0u);
    while (cursor.Next(false, record.data()) == 0) {
      if (Value(table, record, field) == id) return;
    }
    FAIL() << "no record " << id << " in " << table;
  }

  // The message the client would see for `code`.
  static std::string MessageFor(TzkErrorCode code) { return EzkBaseException(code).GetBodyText(); }

  TzkFakeSession session{"u"};
  TzkFakeDatabase database{&session};
  std::vector<std::unique_ptr<TzkDataDictionary>> dictionaries;
  std::vector<std::shared_ptr<TzkFakeTable>> tables;
  std::map<std::string, TzkFakeCursor*> lastCursor;
};
