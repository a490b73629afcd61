// The dataset fixture: the client fixture (zkdbClientTestUtils.h) with a
// started database on "/data" and tables made there through the engine.
//
// The "People" table: ID Int32 (unique index "ByID"), Name
// ShortString 20 (index "ByName" with duplicates, ignoring case), City
// NullString 10, Rev RecRev, Notes Blob; "ByCityName" over City and Name.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkdbClientTestUtils.h"
#include "zkdbTable.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdValidations.h"

class DatasetTest : public ClientTest {
 protected:
  void SetUp() override {
    database_ = MakeDatabase("/data");
    database_->Activate();
  }
  void TearDown() override {
    tables_.clear();
    database_.reset();
  }

  static std::unique_ptr<TzkDataDictionary> PeopleDictionary() {
    auto dict = std::make_unique<TzkDataDictionary>();
    TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
    f.AddField("City", "", nullptr, zktNullString, 10, 0, false);
    f.AddField("Rev", "", nullptr, zktRecRev, 0, 0, false);
    f.AddField("Notes", "", nullptr, zktBlob, 0, 0, false);
    dict->AddBlobDescriptor();
    TzkMainIndicesDescriptor& indices = *dict->EnsureIndicesDescriptor();
    auto* byId = indices.AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    auto* byName = indices.AddIndex("ByName", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
    auto* nameKey = static_cast<TzkCompKeyDescriptor*>(byName->GetKeyDescriptor())
                        ->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo());
    static_cast<TzkTextKeyFieldDescriptor*>(nameKey)->SetIgnoreCase(true);
    auto* byCity = indices.AddIndex("ByCityName", 0, zkDuplicatesAllowed, "", &TzkCompKeyDescriptor::StaticClassInfo());
    static_cast<TzkCompKeyDescriptor*>(byCity->GetKeyDescriptor())->AddKeyField(2);
    static_cast<TzkCompKeyDescriptor*>(byCity->GetKeyDescriptor())->AddKeyField(1);
    return dict;
  }

  // The "Stock" table: ID Int32, Qty Int32 with a client-side default of 7
  // and a client-side range 0 .. 100.
  void MakeStock() {
    TzkDataDictionary dict;
    TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
    f.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    TzkFieldDescriptor* qty = f.AddField("Qty", "", nullptr, zktInt32, 0, 0, false);
    auto* seven = static_cast<TzkConstDefaultValueDescriptor*>(
        qty->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()));
    seven->SetValueAsVariant(TzkVariant::FromInteger(7));
    seven->SetApplySides(zkApplySideClient);
    auto* range = static_cast<TzkMinMaxValidationDescriptor*>(
        qty->AddValidations()->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()));
    range->SetMinimumAsVariant(TzkVariant::FromInteger(0));
    range->SetMaximumAsVariant(TzkVariant::FromInteger(100));
    range->SetApplySides(zkApplySideClient);
    CreateTable("Stock", dict);
  }

  void CreateTable(const std::string& name, TzkDataDictionary& dict) {
    ASSERT_EQ(0, database_->EngineDatabase()->CreateTable(false, name, false, 0, &dict, "")) << Parked();
  }

  // People rows (id, name, city) through a table dataset.
  struct TPerson {
    int32_t id;
    const char* name;
    const char* city;
  };
  void MakePeople(const std::vector<TPerson>& people, const std::string& name = "People") {
    auto dict = PeopleDictionary();
    CreateTable(name, *dict);
    TzkTable& table = Table(name, "", "");
    table.Open();
    for (const TPerson& p : people) {
      table.Append();
      table.FieldByName("ID")->SetAsInteger(p.id);
      table.FieldByName("Name")->SetAsString(p.name);
      table.FieldByName("City")->SetAsString(p.city);
      table.Post();
    }
    table.Close();
  }
  // The default five: ids 1..5.
  void MakePeople() {
    MakePeople({{3, "carol", "Oslo"}, {1, "Alice", "Bergen"}, {5, "eve", "Oslo"}, {2, "bob", "Bergen"},
                {4, "Dave", "Oslo"}});
  }

  // A closed table of the database on the index `indexName` (empty: the
  // default index, which for the test tables is the engine's sequential
  // access index in front of the dictionary's own), owned by the fixture.
  TzkTable& Table(const std::string& tableName, const std::string& componentName = "",
                  const std::string& indexName = "ByID") {
    auto table = TComponent::Create<TzkTable>();
    // Appended: g++ 12 misreads "T" + to_string as an overlapping copy.
    std::string name = componentName;
    if (name.empty()) {
      name = "T";
      name += std::to_string(tables_.size() + 1);
    }
    table->SetName(name);
    table->SetDatabase(database_.get());
    table->SetTableName(tableName);
    table->SetIndexName(indexName);
    tables_.push_back(std::move(table));
    return *tables_.back();
  }

  // The values of `field` from the current record to the end.
  static std::vector<std::string> Walk(TDataSet& dataSet, const char* field = "ID") {
    std::vector<std::string> values;
    for (; !dataSet.Eof(); dataSet.Next()) values.push_back(dataSet.FieldByName(field)->AsString());
    return values;
  }
  static std::vector<std::string> WalkFromFirst(TDataSet& dataSet, const char* field = "ID") {
    dataSet.First();
    return Walk(dataSet, field);
  }

  // The error code of what `f` raises (0 when it raises nothing; -1 for a
  // foreign exception).
  template <class F>
  static int CodeOf(F&& f, std::string* message = nullptr) {
    try {
      f();
    } catch (const EzkDatabaseError& e) {
      if (message) *message = e.Message();
      return e.GetErrorCode();
    } catch (const std::exception& e) {
      if (message) *message = e.what();
      return -1;
    }
    return 0;
  }

  // The message of what `f` raises; empty when it raises nothing.
  template <class F>
  static std::string MessageOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  static std::string Parked() {
    TzkErrorCode code = 0;
    std::string message;
    EzkBaseException::GetParkedError(code, message);
    return message;
  }

  TzkComponentPtr<TzkDatabase> database_;
  std::vector<TzkComponentPtr<TzkTable>> tables_;
};
