// Field and record mapper engines over fake cursors: the MapField decision
// rules, the auto-increment engine, unmapped target fields and the errors
// of engine creation.
#include <gtest/gtest.h>

#include <optional>

#include "zksdDefaultValues.h"
#include "zksdFakeCursor.h"
#include "zksdMappingTestUtils.h"
#include "zksdRecordMapperDescriptor.h"
#include "zksrFieldMapperEngine.h"
#include "zksrFieldMapperEngineAutoInc.h"
#include "zksrRecordMapperEngine.h"

using namespace zkmaptest;

namespace {

// An old and a new table with a cursor each.
class TTwoTables {
 public:
  // The database is given the address of session_, so session_ has to be declared before database_
  // and outlive it.
  TTwoTables() : session_("tester"), database_(&session_) {}

  TzkDataDictionary& Source() { return source_; }
  TzkDataDictionary& Target() { return target_; }
  const TzkFieldsDescriptor& SourceFields() { return *source_.GetFieldsDescriptor(); }
  const TzkFieldsDescriptor& TargetFields() { return *target_.GetFieldsDescriptor(); }

  // Call once the fields are defined.
  void Open() {
    // Each table is built from its dictionary as it stands at this call, and each cursor is tied
    // to the database and one table. That is why the tests add all fields and defaults first and
    // call Open() afterwards.
    sourceTable_ = database_.AddTable("Old", source_);
    targetTable_ = database_.AddTable("New", target_);
    sourceCursor_ = std::make_unique<TzkFakeCursor>(&database_, sourceTable_);
    targetCursor_ = std::make_unique<TzkFakeCursor>(&database_, targetTable_);
  }
  // Null until Open() has run. The fixture keeps ownership, so an engine given this pointer must
  // not be used after the fixture is gone.
  TzkFakeCursor* SourceCursor() { return sourceCursor_.get(); }
  TzkFakeCursor* TargetCursor() { return targetCursor_.get(); }
  TzkFakeTable& SourceTable() { return *sourceTable_; }
  TzkFakeTable& TargetTable() { return *targetTable_; }

  TBytes NewSourceRecord() { return NewRecord(SourceFields()); }
  TBytes NewTargetRecord() { return NewRecord(TargetFields()); }

  static TBytes NewRecord(const TzkFieldsDescriptor& fields) {
    // The buffer starts as 0xAA rather than zeros, so a byte that InitRecord leaves unset holds
    // visible junk instead of a lucky zero. Tests rely on the fields of a fresh record being NULL.
    TBytes record(static_cast<size_t>(fields.GetRecordLength()), 0xAA);
    fields.InitRecord(record.data());
    return record;
  }

 private:
  // Members are destroyed in reverse order: cursors first, then tables and dictionaries, then the
  // database and finally the session. Reordering them could leave a cursor holding a pointer to a
  // destroyed database.
  TzkFakeSession session_;
  TzkFakeDatabase database_;
  TzkDataDictionary source_;
  TzkDataDictionary target_;
  std::shared_ptr<TzkFakeTable> sourceTable_;
  std::shared_ptr<TzkFakeTable> targetTable_;
  std::unique_ptr<TzkFakeCursor> sourceCursor_;
  std::unique_ptr<TzkFakeCursor> targetCursor_;
};

TzkFieldDescriptor* AddField(TzkDataDictionary& dict, std::string_view name, TzkFieldType type,
                             int32_t units = 0) {
  return dict.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, 0, false);
}

void AddConstDefault(TzkFieldDescriptor* field, const TzkVariant& value) {
  // The cast relies on AddDefaultValue creating an object of the class whose info is passed. If
  // that argument changes, the cast has to change with it.
  auto* d = static_cast<TzkConstDefaultValueDescriptor*>(
      field->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()));
  d->SetValueAsVariant(value);
}

void SetInt(const TzkFieldsDescriptor& fields, TBytes& record, std::string_view name, int64_t value) {
  fields.SetFieldAsVariantByName(record.data(), name, TzkVariant::FromInt64(value));
}
// The field's value as a 64-bit integer; nullopt when NULL.
std::optional<int64_t> GetInt(const TzkFieldsDescriptor& fields, const TBytes& record, std::string_view name) {
  const int32_t index = fields.GetFieldIndex(name);
  // NULL is tested before the value is read, so that a NULL field is not mistaken for a stored
  // number such as 0. The index is used unchecked, so the name must exist in the dictionary.
  if (fields.IsFieldNull(index, record.data())) return std::nullopt;
  TzkVariant v;
  fields.ReadFieldAsVariant(record.data(), index, v);
  return v.AsInt64();
}

// Converters answering a fixed code, registered into an otherwise empty
// cell (GUID -> Int8) for the duration of a scope.
TzkErrorCode gDummyResult = 0;
class TCodeMapper final : public TzkBaseFieldMapper {
 public:
  TzkErrorCode Convert(const uint8_t*, uint8_t* target) override {
    // The byte is written whatever code is returned. With result 1 the target therefore already
    // holds 99, and the engine still has to mark the field NULL.
    target[0] = 99;
    return gDummyResult;
  }
  const TzkClassInfo& ClassInfo() const noexcept override { return Info(); }
  static const TClass& Info() {
    // The function-local static gives one class object for the whole program, so registering and
    // unregistering refer to the same identity. The factory ignores its arguments because the
    // converter needs neither fields nor cursors.
    static const TClass info("TCodeMapper", &TzkBaseFieldMapper::StaticClassInfo(),
                             [](const TzkFieldDescriptor&, TzkAbstractCursor*, const TzkFieldDescriptor&,
                                TzkAbstractCursor*, const TzkFieldMapperDescriptor*) -> TzkFieldMapperPtr {
                               return std::make_unique<TCodeMapper>();
                             });
    return info;
  }
};
// Registers in the constructor and unregisters in the destructor, so the cell is emptied again
// even when a test leaves early through a fatal assertion or an exception.
struct TCodeMapperScope {
  TCodeMapperScope() { TzkBaseFieldMapper::RegisterMapping(TCodeMapper::Info(), zktGuid, zktInt8); }
  ~TCodeMapperScope() { TzkBaseFieldMapper::UnregisterMapping(TCodeMapper::Info(), zktGuid, zktInt8); }
};

// The states stand for an untouched NULL source, the value 5, which an Int8 can hold, and 300,
// which lies above its maximum of 127.
enum TSourceState { kSourceNull, kSourceFits, kSourceLoses };

}  // namespace

// Source NULL / fitting / not fitting x target default x UseDefault x
// action, for an Int32 source and an Int8 target whose default is 42.
TEST(FieldMapperEngine, MapFieldDecisionTable) {
  // The loops cover 3 x 2 x 2 x 4 = 48 combinations, each with new tables and a new engine so that
  // nothing carries over.
  for (TSourceState state : {kSourceNull, kSourceFits, kSourceLoses}) {
    for (bool hasDefault : {false, true}) {
      for (bool useDefault : {false, true}) {
        for (TzkDataLossAction action : {dlaFail, dlaNull, dlaBestFit, zkInvalidDataLossAction}) {
          SCOPED_TRACE(testing::Message() << "state " << state << " default " << hasDefault << " use "
                                          << useDefault << " action " << int(action));
          TTwoTables tables;
          AddField(tables.Source(), "S", zktInt32);
          TzkFieldDescriptor* t = AddField(tables.Target(), "T", zktInt8);
          if (hasDefault) AddConstDefault(t, TzkVariant::FromInteger(42));
          tables.Open();
          TzkFieldMapperDescriptor d("S", action, "T");
          d.SetUseDefault(useDefault);
          TzkFieldMapperEngine engine(d, tables.SourceCursor(), tables.TargetCursor());
          // A default engine exists only when both conditions hold: the target field defines a
          // default and the descriptor asks for its use. Either one alone gives none.
          EXPECT_EQ(engine.HasDefaultEngine(), hasDefault && useDefault);

          TBytes src = tables.NewSourceRecord();
          // kSourceNull writes nothing and relies on the NULL that a fresh record starts with.
          if (state == kSourceFits) SetInt(tables.SourceFields(), src, "S", 5);
          if (state == kSourceLoses) SetInt(tables.SourceFields(), src, "S", 300);
          TBytes dst = tables.NewTargetRecord();
          const TzkErrorCode code = engine.MapField(src.data(), dst.data());

          const bool defaults = hasDefault && useDefault;
          // The expected result wherever no source value survives: 42 if the default applies,
          // otherwise NULL.
          const std::optional<int64_t> orDefault = defaults ? std::optional<int64_t>(42) : std::nullopt;
          if (state == kSourceNull) {
            // A NULL source is no data loss, so the code is 0 even under dlaFail and the action
            // plays no part.
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(GetInt(tables.TargetFields(), dst, "T"), orDefault);
          } else if (state == kSourceFits) {
            EXPECT_EQ(code, 0u);
            // A value that fits is kept as it is; the default of 42 does not replace it, even with
            // UseDefault on.
            EXPECT_EQ(GetInt(tables.TargetFields(), dst, "T"), 5);
          } else if (action == dlaBestFit) {
            EXPECT_EQ(code, 0u);
            // 300 is cut to 127, the largest Int8. The best-fit value wins over the default, so 42
            // is not expected here in any combination.
            EXPECT_EQ(GetInt(tables.TargetFields(), dst, "T"), 127);
          } else if (action == dlaNull) {
            EXPECT_EQ(code, 0u);
            // dlaNull drops the 300 and then behaves as for a NULL source: 42 with an active
            // default, NULL without.
            EXPECT_EQ(GetInt(tables.TargetFields(), dst, "T"), orDefault);
          } else {
            EXPECT_EQ(code, 10002u);  // dlaFail and the invalid action
          }
        }
      }
    }
  }
}

// Result 1 means NULL (or the default) under every action; any code other
// than 10002 passes through under every action, dlaNull included.
TEST(FieldMapperEngine, OtherRoutineResults) {
  // Declared before the loop so that the converter stays registered while every engine below is
  // created and used.
  TCodeMapperScope scope;
  struct TCase {
    TzkErrorCode result;
    TzkDataLossAction action;
    TzkErrorCode code;
    bool targetNull;
  };
  // The target has no default here, so result 1 has to end as NULL. The last row is the
  // counter-check: result 0 keeps the converted value and the field is not NULL.
  const TCase cases[] = {
      {1, dlaFail, 0, true},          {1, dlaBestFit, 0, true},       {1, dlaNull, 0, true},
      {9217, dlaFail, 9217, false},   {9217, dlaNull, 9217, false},   {9217, dlaBestFit, 9217, false},
      {0, dlaFail, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " under " << int(c.action));
    TTwoTables tables;
    AddField(tables.Source(), "G", zktGuid);
    AddField(tables.Target(), "T", zktInt8);
    tables.Open();
    TzkFieldMapperDescriptor d("G", c.action, "T");
    TzkFieldMapperEngine engine(d, tables.SourceCursor(), tables.TargetCursor());
    TBytes src = tables.NewSourceRecord();
    // Only the NULL flag is cleared; the GUID bytes don't matter because the converter ignores its
    // source. Left NULL, the field would be handled as a NULL source and the converter's code
    // would not decide the outcome.
    tables.SourceFields().SetFieldNull(0, src.data(), false);
    TBytes dst = tables.NewTargetRecord();
    // The converter reads this global when it is called, so it must be set before MapField.
    gDummyResult = c.result;
    EXPECT_EQ(engine.MapField(src.data(), dst.data()), c.code);
    // After an error only the returned code is checked; the state of the target field is left
    // open.
    if (c.code == 0) {
      EXPECT_EQ(tables.TargetFields().IsFieldNull(0, dst.data()), c.targetNull);
    }
  }
}

// All of these errors are raised while an engine is being created, before any record is mapped, so
// a bad mapping shows up without any data.
TEST(FieldMapperEngine, CreationErrors) {
  TTwoTables tables;
  AddField(tables.Source(), "D", zktDate);
  AddField(tables.Source(), "N", zktInt32);
  AddField(tables.Target(), "I", zktInt32);
  AddField(tables.Target(), "Iv", zktInterval);
  tables.Open();
  // The created engine is dropped at once, as only the exception matters. The action is
  // dlaBestFit, which shows that a lenient action does not excuse a type pair that cannot be
  // converted.
  auto create = [&](std::string_view source, std::string_view target) {
    TzkFieldMapperDescriptor d(source, dlaBestFit, target);
    TzkBaseFieldMapperEngine::CreateForDescriptor(d, tables.SourceCursor(), tables.TargetCursor());
  };
  ExpectEngineError(10038, [&] { create("N", "Missing"); },
                    "Invalid field name. Field \"Missing\" not in target dictionary");
  ExpectEngineError(10038, [&] { create("Gone", "I"); }, "Invalid field name. Field \"Gone\" not in source dictionary");
  // Date to Int32, and Int32 to Interval below, are refused as type pairs. The code is the same
  // 10002 that MapField returns for a value that does not fit.
  ExpectEngineError(10002, [&] { create("D", "I"); }, "Invalid field transformation.");
  ExpectEngineError(10002, [&] { create("N", "Iv"); });

  // A descriptor class without an engine class.
  struct TOddDescriptor : TzkFieldMapperDescriptor {
    using TzkFieldMapperDescriptor::TzkFieldMapperDescriptor;
    const TzkClassInfo& ClassInfo() const noexcept override { return Info(); }
    static const TClass& Info() {
      // The engine is looked up by a name derived from this one: "TzkOddFieldMapperDescriptor"
      // leads to "TzkOddFieldMapperEngine", as the expected message below shows. Renaming the
      // class here changes that text.
      static const TClass info("TzkOddFieldMapperDescriptor", &TzkFieldMapperDescriptor::StaticClassInfo());
      return info;
    }
  };
  // Both fields exist and are Int32, so the absent engine class is the only thing that can fail.
  TOddDescriptor odd("N", dlaFail, "I");
  ExpectEngineError(15503,
                    [&] { TzkBaseFieldMapperEngine::CreateForDescriptor(odd, tables.SourceCursor(), tables.TargetCursor()); },
                    "Unknown FieldMapper engine: \"TzkOddFieldMapperEngine\"");
  TzkBaseRecordMapperDescriptor baseRecord;
  ExpectEngineError(
      15503,
      [&] { TzkBaseRecordMapperEngine::CreateForDescriptor(baseRecord, tables.SourceCursor(), tables.TargetCursor()); },
      "Unknown RecordMapper engine: \"TzkBaseRecordMapperEngine\"");

  // A failing field engine fails the record engine; the engines made before
  // it are freed with it.
  TzkRecordMapperDescriptor record;
  // This mapping is valid, so one field engine has already been made when the second mapping
  // fails.
  record.AddFieldMapper("N", "I", nullptr, dlaFail);
  record.AddFieldMapper("N", "Missing", nullptr, dlaFail);
  ExpectEngineError(10038, [&] {
    TzkBaseRecordMapperEngine::CreateForDescriptor(record, tables.SourceCursor(), tables.TargetCursor());
  });
}

TEST(FieldMapperEngine, SpecialEngineSlots) {
  // Relies on the auto-increment engine having been registered by the test environment before the
  // tests run.
  EXPECT_TRUE(TzkBaseFieldMapperEngine::HasSpecialEngine(zktAutoInc));
  EXPECT_FALSE(TzkBaseFieldMapperEngine::HasSpecialEngine(zktInt32));
  // The same class again is allowed; another class is refused.
  TzkBaseFieldMapperEngine::RegisterSpecialEngine(TzkFieldMapperEngineAutoInc::StaticClassInfo(), zktAutoInc);
  try {
    TzkBaseFieldMapperEngine::RegisterSpecialEngine(TzkFieldMapperEngine::StaticClassInfo(), zktAutoInc);
    // Reached only if the call above returns normally, which would mean that a second class was
    // accepted for an occupied slot.
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 0u);
    EXPECT_EQ(e.GetBodyText(), "A special Field Mapper has already been registered for this FieldType");
  }
  // Unregistering another class leaves the slot alone.
  TzkBaseFieldMapperEngine::UnregisterSpecialEngine(TzkFieldMapperEngine::StaticClassInfo(), zktAutoInc);
  EXPECT_TRUE(TzkBaseFieldMapperEngine::HasSpecialEngine(zktAutoInc));
}

// The three scenarios of a mapped auto-increment target: source values with
// a source table counter, UseDefault on and off.
TEST(FieldMapperEngine, AutoIncScenarios) {
  // values and mapped run in parallel and must have the same length, since record i is compared
  // with mapped[i]. nullopt stands for NULL in both.
  struct TScenario {
    std::vector<std::optional<int64_t>> values;
    uint32_t sourceCounter;
    bool useDefault;
    std::vector<std::optional<int64_t>> mapped;
    uint32_t finalCounter;
  };
  // In the first row the counter starts at 9: 5 is kept, NULL becomes 9 + 1 = 10, and 9 is kept
  // without lowering the counter, which ends at 10. Without UseDefault the NULL stays and the
  // counter remains 9. In the last row the explicit 20 exceeds 12 and lifts the counter to 20.
  const TScenario scenarios[] = {
      {{5, std::nullopt, 9}, 9, true, {5, 10, 9}, 10},
      {{5, std::nullopt, 9}, 9, false, {5, std::nullopt, 9}, 9},
      {{5, 20}, 12, true, {5, 20}, 20},
  };
  for (const TScenario& s : scenarios) {
    SCOPED_TRACE(testing::Message() << "source counter " << s.sourceCounter << " use default " << s.useDefault);
    TTwoTables tables;
    AddField(tables.Source(), "ID", zktAutoInc);
    AddField(tables.Target(), "ID", zktAutoInc);
    tables.Open();
    tables.SourceTable().autoIncValue = s.sourceCounter;
    // A value found in no scenario, so the check after Start() passes only if the source counter
    // has really replaced it.
    tables.TargetTable().autoIncValue = 777;
    TzkRecordMapperDescriptor record;
    record.AddFieldMapper("ID", "ID", nullptr, dlaFail)->SetUseDefault(s.useDefault);
    auto engine = TzkBaseRecordMapperEngine::CreateForDescriptor(record, tables.SourceCursor(), tables.TargetCursor());
    // Start() carries the source counter over to the target table. It has to run before the first
    // MapRecord, because generated numbers continue from that value.
    engine->Start();
    EXPECT_EQ(tables.TargetTable().autoIncValue, s.sourceCounter);
    for (size_t i = 0; i < s.values.size(); ++i) {
      TBytes src = tables.NewSourceRecord();
      if (s.values[i]) SetInt(tables.SourceFields(), src, "ID", *s.values[i]);
      TBytes dst = tables.NewTargetRecord();
      ASSERT_EQ(engine->MapRecord(src.data(), dst.data()), 0u);
      EXPECT_EQ(GetInt(tables.TargetFields(), dst, "ID"), s.mapped[i]) << "record " << i;
    }
    engine->Finish();
    EXPECT_EQ(tables.TargetTable().autoIncValue, s.finalCounter);
  }
}

// An auto-increment field nobody maps is numbered 1, 2, 3 with
// DefaultUnmapped, and stays NULL (counter 0) without.
TEST(FieldMapperEngine, UnmappedAutoInc) {
  for (bool defaultUnmapped : {true, false}) {
    SCOPED_TRACE(defaultUnmapped);
    TTwoTables tables;
    AddField(tables.Source(), "Name", zktInt32);
    AddField(tables.Target(), "Name", zktInt32);
    AddField(tables.Target(), "ID", zktAutoInc);
    tables.Open();
    // The source counter must have no influence here: the target ID is not mapped from any source
    // field, so numbering begins at 1 and not at 51.
    tables.SourceTable().autoIncValue = 50;
    TzkRecordMapperDescriptor record;
    record.AddFieldMapper("Name", "Name", nullptr, dlaFail);
    record.SetDefaultUnmapped(defaultUnmapped);
    TzkRecordMapperEngine engine(record, tables.SourceCursor(), tables.TargetCursor());
    // One engine serves the mapped Name and one the unmapped ID. The second is made even with
    // DefaultUnmapped off; its descriptor then merely has UseDefault off.
    ASSERT_EQ(engine.GetFieldEngineCount(), 2u);
    ASSERT_EQ(engine.GetUnmappedDescriptors().size(), 1u);
    EXPECT_EQ(engine.GetUnmappedDescriptors()[0]->GetSourceFieldName(), "");
    EXPECT_EQ(engine.GetUnmappedDescriptors()[0]->GetUseDefault(), defaultUnmapped);
    engine.Start();
    for (int i = 1; i <= 3; ++i) {
      TBytes src = tables.NewSourceRecord();
      SetInt(tables.SourceFields(), src, "Name", i * 100);
      TBytes dst = tables.NewTargetRecord();
      ASSERT_EQ(engine.MapRecord(src.data(), dst.data()), 0u);
      EXPECT_EQ(GetInt(tables.TargetFields(), dst, "Name"), i * 100);
      EXPECT_EQ(GetInt(tables.TargetFields(), dst, "ID"), defaultUnmapped ? std::optional<int64_t>(i) : std::nullopt);
    }
    engine.Finish();
    EXPECT_EQ(tables.TargetTable().autoIncValue, defaultUnmapped ? 3u : 0u);
  }
}

// Mapped fields whose names sort differently under different comparisons
// ("_", digits) are never taken for unmapped ones: their values are not
// replaced by defaults.
TEST(RecordMapperEngine, UnmappedFieldsByNameMembership) {
  TTwoTables tables;
  // "A_B" and "AB" show the problem: in ASCII "_" comes after "B" but before "b", so their order
  // flips depending on whether a comparison folds to upper or lower case. A merge of two lists
  // sorted by different rules could then miss a match.
  for (const char* name : {"A_B", "AB", "AC", "A1", "a-b"}) {
    AddField(tables.Source(), name, zktInt32);
    // The default of -1 acts as a marker: if a mapped field were also treated as unmapped, -1
    // would appear in place of its source value.
    AddConstDefault(AddField(tables.Target(), name, zktInt32), TzkVariant::FromInteger(-1));
  }
  AddConstDefault(AddField(tables.Target(), "Extra", zktInt32), TzkVariant::FromInteger(-7));
  AddField(tables.Target(), "Plain", zktInt32);
  tables.Open();
  TzkRecordMapperDescriptor record;
  // Pairs the fields by name. "Extra" and "Plain" have no source counterpart, which leaves five
  // mappings.
  record.AddDefaultMappings(tables.SourceFields(), tables.TargetFields(), dlaFail);
  ASSERT_EQ(record.GetCount(), 5);
  TzkRecordMapperEngine engine(record, tables.SourceCursor(), tables.TargetCursor());
  // Only "Extra" is unmapped and needs an engine ("Plain" has no default).
  ASSERT_EQ(engine.GetUnmappedDescriptors().size(), 1u);
  EXPECT_EQ(engine.GetUnmappedDescriptors()[0]->GetTargetFieldName(), "Extra");

  TBytes src = tables.NewSourceRecord();
  int64_t v = 10;
  // Gives the fields 10 to 14 in list order. v is set back to 10 before the check so that the
  // second loop repeats the same sequence.
  for (const char* name : {"A_B", "AB", "AC", "A1", "a-b"}) SetInt(tables.SourceFields(), src, name, v++);
  TBytes dst = tables.NewTargetRecord();
  engine.Start();
  ASSERT_EQ(engine.MapRecord(src.data(), dst.data()), 0u);
  v = 10;
  for (const char* name : {"A_B", "AB", "AC", "A1", "a-b"}) EXPECT_EQ(GetInt(tables.TargetFields(), dst, name), v++) << name;
  EXPECT_EQ(GetInt(tables.TargetFields(), dst, "Extra"), -7);
  // With neither a mapping nor a default, the field keeps the NULL of the fresh record.
  EXPECT_EQ(GetInt(tables.TargetFields(), dst, "Plain"), std::nullopt);
  engine.Finish();
}

// The first failing field stops the record: later fields are not converted
// and the failing field's special engine is not called.
TEST(RecordMapperEngine, FirstFailureStopsTheRecord) {
  TTwoTables tables;
  AddField(tables.Source(), "A", zktInt64);
  AddField(tables.Source(), "B", zktInt32);
  AddField(tables.Target(), "A", zktAutoInc);
  AddField(tables.Target(), "B", zktInt32);
  tables.Open();
  TzkRecordMapperDescriptor record;
  record.AddFieldMapper("A", "A", nullptr, dlaFail);
  record.AddFieldMapper("B", "B", nullptr, dlaFail);
  TzkRecordMapperEngine engine(record, tables.SourceCursor(), tables.TargetCursor());
  engine.Start();
  // Drops whatever Start() recorded on the cursor, so the check for an empty list below covers
  // MapRecord alone.
  tables.TargetCursor()->ClearCalls();

  TBytes src = tables.NewSourceRecord();
  SetInt(tables.SourceFields(), src, "A", -1);  // no AutoInc value
  SetInt(tables.SourceFields(), src, "B", 5);
  TBytes dst = tables.NewTargetRecord();
  EXPECT_EQ(engine.MapRecord(src.data(), dst.data()), 10002u);
  EXPECT_TRUE(tables.TargetCursor()->Calls().empty());
  // The source holds 5 for B, so NULL in the target shows that its conversion never ran.
  EXPECT_EQ(GetInt(tables.TargetFields(), dst, "B"), std::nullopt);

  // The same engine and target buffer are used again: a failed record does not prevent the next
  // one from being mapped. The explicit 8 also moves the target counter to 8.
  SetInt(tables.SourceFields(), src, "A", 8);
  EXPECT_EQ(engine.MapRecord(src.data(), dst.data()), 0u);
  EXPECT_EQ(tables.TargetTable().autoIncValue, 8u);
  EXPECT_EQ(GetInt(tables.TargetFields(), dst, "B"), 5);
}
