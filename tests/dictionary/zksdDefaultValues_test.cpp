// Default values: descriptors and their type refusals, the constant's
// shape, the engines (clock, user, GUID) and the handler's order rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zksdDefaultValues.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFakeCursor.h"

namespace {

// The tests later address fields by index, and the order of these calls decides it: the first
// field added is 0, the next 1. Units keep their default of 0 for types whose size is fixed, such
// as zktInt32.
TzkFieldDescriptor* DefaultsAddField(TzkDataDictionary& dict, std::string_view name, TzkFieldType type, int32_t units = 0) {
  return dict.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, 0, false);
}

// Starts from 0xAA bytes instead of zeroes, so a byte that nobody wrote cannot pass for a stored
// zero. InitRecord then leaves the fields NULL, which is the state the insert tests start from.
// Call it after all fields are added, since the buffer takes its size from the current record
// length.
std::vector<uint8_t> DefaultsNewRecord(const TzkFieldsDescriptor& fields) {
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0xAA);
  fields.InitRecord(record.data());
  return record;
}

// The cast is unchecked. It relies on AddDefaultValue building an object of exactly the class
// whose info it is given.
template <class T>
T* AddDefaultValue(TzkFieldDescriptor* field) {
  return static_cast<T*>(field->AddDefaultValue(&T::StaticClassInfo()));
}

// Goes through the field's own conversion, so string results can be compared as text whatever
// their storage layout.
TzkVariant FieldValue(const TzkFieldsDescriptor& fields, const std::vector<uint8_t>& record, int32_t index) {
  TzkVariant value;
  fields.ReadFieldAsVariant(record.data(), index, value);
  return value;
}

// Reads the raw four little-endian bytes at the field's offset and ignores the NULL flag, so it
// suits four-byte fields only. The cast brings back the sign, as for the stored -5 in a later
// test.
int32_t Int32At(const TzkFieldsDescriptor& fields, const std::vector<uint8_t>& record, int32_t index) {
  return static_cast<int32_t>(zkLoadLE32(record.data() + fields.GetField(index)->GetOffset()));
}

// A fixed wall clock: 2021-03-04 05:06:07.089.
TDateTime FixedNow() { return zkComposeDateTime(zkEncodeDate(2021, 3, 4), zkEncodeTime(5, 6, 7, 89)); }

// Nearly every byte differs from its neighbours (D4 runs from 0xA0 to 0xA7), so a swapped or
// shifted part shows up in the byte comparison.
TGUID FixedGuid() {
  TGUID guid;
  guid.D1 = 0x01020304;
  guid.D2 = 0x0506;
  guid.D3 = 0x0708;
  for (uint8_t i = 0; i < 8; ++i) guid.D4[i] = static_cast<uint8_t>(0xA0 + i);
  return guid;
}

// A default-value class without an engine.
class TzkOrphanDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  explicit TzkOrphanDefaultValueDescriptor(TzkFieldDescriptor* owner) : TzkBaseDefaultValueDescriptor(owner) {}
};

// The name matters here: the handler's error for this class speaks of
// "TzkOrphanDefaultValueEngine", the descriptor's name with its ending exchanged. No engine of
// that name is registered by this test.
const TzkBaseDefaultValueDescriptor::TClass& TzkOrphanDefaultValueDescriptor::StaticClassInfo() noexcept {
  // A function-local static is built once, on the first call, so each caller gets the same object
  // and its address can identify the class.
  static const TClass info("TzkOrphanDefaultValueDescriptor", &TzkBaseDefaultValueDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkOrphanDefaultValueDescriptor, TzkDictionaryItem, TzkFieldDescriptor*>);
  return info;
}

// ---- Descriptors --------------------------------------------------------------------------

TEST(DefaultValueDescriptors, CheckValidRefusesTheTypesOfEachClassWithTheExactText) {
  // Each row pairs a type that CheckValid must refuse with one it must accept, so a check that
  // refuses everything fails as well.
  struct Case {
    const TzkBaseDefaultValueDescriptor::TClass* cls;
    TzkFieldType refused;
    TzkFieldType accepted;
  };
  const Case cases[] = {
      {&TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo(), zktInt32, zktDateTime},
      {&TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo(), zktShortString, zktDate},
      {&TzkCurrentUserDefaultValueDescriptor::StaticClassInfo(), zktGuid, zktWideString},
      {&TzkCurrentUserDefaultValueDescriptor::StaticClassInfo(), zktChar, zktNullString},
      {&TzkAutoGuidDefaultValueDescriptor::StaticClassInfo(), zktByteArray, zktGuid},
      {&TzkEmptyDefaultValueDescriptor::StaticClassInfo(), zktTime, zktInt64},
      {&TzkEmptyDefaultValueDescriptor::StaticClassInfo(), zktInterval, zktShortString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls->Name()));
    TzkDataDictionary dict;
    TzkFieldDescriptor* bad = DefaultsAddField(dict, "Bad", c.refused, 10);
    TzkFieldDescriptor* good = DefaultsAddField(dict, "Good", c.accepted, 10);
    // Adding the descriptor succeeds even for the refused type; the error comes only from
    // CheckValid. Blob fields behave differently, as the next test shows.
    TzkBaseDefaultValueDescriptor* refused = bad->AddDefaultValue(c.cls);
    good->AddDefaultValue(c.cls)->CheckValid();
    // The expected text is built from the class name and the enum name of the type, so a change to
    // either the wording or the quoting fails the test.
    ExpectEngineError(
        10001, [&] { refused->CheckValid(); },
        zkFormat("\"%s\" is not supported for field type \"%s\"", c.cls->Name(), zkFieldTypeEnumName(c.refused)));
  }
}

TEST(DefaultValueDescriptors, NoClassAcceptsABlobField) {
  // The constant is listed here although it is missing from the table above, because a blob is
  // refused for it too.
  const TzkBaseDefaultValueDescriptor::TClass* classes[] = {
      &TzkConstDefaultValueDescriptor::StaticClassInfo(), &TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo(),
      &TzkCurrentUserDefaultValueDescriptor::StaticClassInfo(), &TzkAutoGuidDefaultValueDescriptor::StaticClassInfo(),
      &TzkEmptyDefaultValueDescriptor::StaticClassInfo()};
  for (const auto* cls : classes) {
    TzkDataDictionary dict;
    TzkFieldDescriptor* blob = DefaultsAddField(dict, "Data", zktBlob);
    // AddDefaultValue itself is the call under test: for a blob the error is raised while adding,
    // with no CheckValid needed.
    ExpectEngineError(
        10001, [&] { blob->AddDefaultValue(cls); },
        zkFormat("\"%s\" is not supported for field type \"zktBLOB\"", cls->Name()));
  }
}

TEST(DefaultValueDescriptors, TheConstantIsTheDefaultClassAndRoundTripsAsVariant) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* name = DefaultsAddField(dict, "Name", zktShortString, 10);
  TzkBaseDefaultValueDescriptor* added = name->AddDefaultValue();
  // This assertion must stop the test on failure, because the static_cast below is valid only for
  // a constant descriptor.
  ASSERT_TRUE(added->IsOfClass(TzkConstDefaultValueDescriptor::StaticClassInfo()));
  auto* constant = static_cast<TzkConstDefaultValueDescriptor*>(added);
  constant->SetValueAsVariant(TzkVariant::FromString("Hello"));
  EXPECT_EQ(constant->GetValueAsVariant().AsWideString(), u"Hello");

  // The value takes part in equality; Null stores zeroes.
  TzkDataDictionary other;
  auto* otherConstant = AddDefaultValue<TzkConstDefaultValueDescriptor>(DefaultsAddField(other, "Name", zktShortString, 10));
  // Both fields have the same name, type and size, so only the missing value can make the two
  // descriptors differ.
  EXPECT_FALSE(constant->IsEqual(*otherConstant));
  otherConstant->SetValueAsVariant(TzkVariant::FromString("Hello"));
  EXPECT_TRUE(constant->IsEqual(*otherConstant));
  constant->SetValueAsVariant(TzkVariant::Null());
  // Eleven bytes are one length byte plus the ten characters of the field; Null clears the whole
  // buffer, not just the length.
  EXPECT_EQ(constant->GetValue().GetBytes(), std::vector<uint8_t>(11, 0));
}

TEST(DefaultValueDescriptors, TheConstantFollowsTheFieldsStorageCodePage) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* name = DefaultsAddField(dict, "Name", zktShortString, 10);
  auto* constant = AddDefaultValue<TzkConstDefaultValueDescriptor>(name);
  constant->SetValueAsVariant(TzkVariant::FromWideString(u"\u0416a"));  // not in code page 1252
  const std::vector<uint8_t> stored = constant->GetValue().GetBytes();
  // Byte 0 holds the length, so both characters were stored. The next check only says that the
  // first is not the 1251 code, and leaves open which substitute was written.
  EXPECT_EQ(stored[0], 2);
  EXPECT_NE(stored[1], 0xC6);

  // The field moves to code page 1251: its reshaped value is the same text
  // in the new code page (0xC6 is the letter there).
  name->AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  // Changing the locale does not touch the stored value. It keeps its old shape and stops matching
  // the field until it is set again or reshaped.
  EXPECT_FALSE(constant->GetValue().Matches(*name));
  // Setting the value again makes it take the field's current shape, so the letter now has a code
  // of its own and survives the round trip.
  constant->SetValueAsVariant(TzkVariant::FromWideString(u"\u0416a"));
  EXPECT_EQ(constant->GetValue().GetBytes()[1], 0xC6);
  EXPECT_EQ(constant->GetValue().GetShape().codePage, 1251);
  EXPECT_EQ(constant->GetValueAsVariant().AsWideString(), u"\u0416a");

  // Back to the default code page: the stored 1251 byte is carried over as
  // the same character (the writer's and the engine's copies agree).
  name->RemoveLocaleDescriptor();
  // GetReshapedBytes returns the converted bytes without changing the descriptor, whereas
  // ReshapeValue below converts in place. The two results must be identical.
  const std::vector<uint8_t> reshaped = constant->GetReshapedBytes();
  EXPECT_TRUE(constant->GetValue().GetShape().codePage == 1251);  // const copy left it alone
  constant->ReshapeValue(true);
  EXPECT_EQ(constant->GetValue().GetBytes(), reshaped);
  EXPECT_TRUE(constant->GetValue().Matches(*name));
}

// ---- The shape of a stored value --------------------------------------------------------------

TEST(ShapedFieldValue, WideningKeepsTheTextAndNarrowingBelowItFailsToZero) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* narrow = DefaultsAddField(dict, "Narrow", zktShortString, 10);
  TzkFieldDescriptor* wide = DefaultsAddField(dict, "Wide", zktShortString, 20);
  TzkFieldDescriptor* tiny = DefaultsAddField(dict, "Tiny", zktShortString, 3);

  // The value takes its shape from the field, so Data() must be filled through a field of the same
  // layout.
  TzkShapedFieldValue value(*narrow);
  narrow->VariantToData(value.Data(), TzkVariant::FromString("Hello"));

  // Each case works on its own copy, since Reshape changes the object it is called on.
  TzkShapedFieldValue widened = value;
  EXPECT_TRUE(widened.Reshape(*wide, true));
  // One length byte plus twenty characters.
  EXPECT_EQ(widened.GetBytes().size(), 21u);
  EXPECT_TRUE(widened.Matches(*wide));
  TzkVariant text;
  widened.ToVariant(text);
  EXPECT_EQ(text.AsWideString(), u"Hello");

  TzkShapedFieldValue narrowed = value;
  // "Hello" needs five characters and the field holds three. Reshape returns false, yet it still
  // switches to the new shape and leaves four zero bytes, so after a failure the old text is gone
  // and not cut to "Hel".
  EXPECT_FALSE(narrowed.Reshape(*tiny, true));
  EXPECT_TRUE(narrowed.Matches(*tiny));
  EXPECT_EQ(narrowed.GetBytes(), std::vector<uint8_t>(4, 0));

  // Without conversion the new shape starts from zeroes.
  TzkShapedFieldValue cleared = value;
  // With conversion off the result is true although the text is dropped; the return value does not
  // tell whether the content was kept.
  EXPECT_TRUE(cleared.Reshape(*wide, false));
  EXPECT_EQ(cleared.GetBytes(), std::vector<uint8_t>(21, 0));
}

TEST(ShapedFieldValue, ATypeChangeConvertsThroughAVariant) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* text = DefaultsAddField(dict, "Text", zktShortString, 10);
  TzkFieldDescriptor* number = DefaultsAddField(dict, "Number", zktInt32);
  TzkShapedFieldValue value(*text);
  text->VariantToData(value.Data(), TzkVariant::FromString("42"));
  std::vector<uint8_t> bytes;
  // Must stop the test on failure, because the next line reads four bytes from the vector that
  // ConvertFor fills.
  ASSERT_TRUE(value.ConvertFor(*number, bytes));
  EXPECT_EQ(zkLoadLE32(bytes.data()), 42u);

  text->VariantToData(value.Data(), TzkVariant::FromString("forty"));
  // The vector still holds 42 from the first conversion. A failed one must replace it with zeroes
  // of the target's size, not leave the earlier result behind.
  EXPECT_FALSE(value.ConvertFor(*number, bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
}

// ---- Engines ------------------------------------------------------------------------------------

TEST(DefaultValueEngines, CurrentDateTimeWritesTheInjectedClockInEachLayout) {
  const TzkWallClockSource previous = zkSetWallClockForTesting(&FixedNow);
  TzkDataDictionary dict;
  const TzkFieldType types[] = {zktDate, zktTime, zktDateTime};
  for (TzkFieldType t : types) {
    // The fields get the indexes 0 for date, 1 for time and 2 for date and time, which the checks
    // below rely on.
    AddDefaultValue<TzkCurrentDateTimeDefaultValueDescriptor>(DefaultsAddField(dict, zkFieldTypeEnumName(t), t));
  }
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> record = DefaultsNewRecord(fields);
  handler->ApplyInsertDefaults(record.data());
  // The earlier clock goes back as soon as the defaults are applied, so that later tests do not
  // see the fixed time.
  zkSetWallClockForTesting(previous);

  const TTimeStamp expected = zkDateTimeToTimeStamp(FixedNow());
  EXPECT_EQ(Int32At(fields, record, 0), expected.Date);
  // The time is stored as milliseconds since midnight: 5 hours, 6 minutes and 7 seconds are 18367
  // seconds, which with 89 ms gives 18367089.
  EXPECT_EQ(Int32At(fields, record, 1), (5 * 3600 + 6 * 60 + 7) * 1000 + 89);
  // Exact comparison of doubles is fine here, as the combined value is a whole number of
  // milliseconds.
  EXPECT_EQ(zkLoadLEDouble(record.data() + fields.GetField(2)->GetOffset()), zkTimeStampToMSecs(expected));
  for (int32_t i = 0; i < 3; ++i) EXPECT_FALSE(fields.IsFieldNull(i, record.data()));
}

TEST(DefaultValueEngines, CurrentUserComesFromTheCursorsSession) {
  TzkDataDictionary dict;
  // The two fields cover both string kinds, so the user name has to be converted for each layout.
  AddDefaultValue<TzkCurrentUserDefaultValueDescriptor>(DefaultsAddField(dict, "CreatedBy", zktShortString, 8));
  AddDefaultValue<TzkCurrentUserDefaultValueDescriptor>(DefaultsAddField(dict, "Wide", zktWideString, 8));
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();

  // The name reaches the engine through a chain: the cursor belongs to the database, and the
  // database to the session that knows the user.
  TzkFakeSession session("alice");
  TzkFakeDatabase database(&session);
  TzkFakeCursor cursor(&database, database.AddTable("T", dict));
  auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, &cursor);
  std::vector<uint8_t> record = DefaultsNewRecord(fields);
  handler->ApplyInsertDefaults(record.data());
  EXPECT_EQ(FieldValue(fields, record, 0).AsWideString(), u"alice");
  EXPECT_EQ(FieldValue(fields, record, 1).AsWideString(), u"alice");

  // Without a cursor the name is empty (but the field is not NULL).
  handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  record = DefaultsNewRecord(fields);
  handler->ApplyInsertDefaults(record.data());
  // Separates an empty name from NULL: the engine ran and cleared the flag, although it had no
  // text to write.
  EXPECT_FALSE(fields.IsFieldNull(0, record.data()));
  EXPECT_EQ(FieldValue(fields, record, 0).AsWideString(), u"");

  // A name that does not fit the field fails when the handler is built.
  TzkFakeSession longName("a-user-name-longer-than-eight");
  TzkFakeDatabase otherDatabase(&longName);
  TzkFakeCursor otherCursor(&otherDatabase, otherDatabase.AddTable("T", dict));
  // The name has 29 characters and the fields hold 8. The error comes from CreateHandler, before a
  // record is involved, so ApplyInsertDefaults is never reached.
  EXPECT_ANY_THROW(TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, &otherCursor));
}

TEST(DefaultValueEngines, AutoGuidAndEmptyFillTheirFields) {
  const TzkGuidSource previous = zkSetGuidSourceForTesting(&FixedGuid);
  TzkDataDictionary dict;
  AddDefaultValue<TzkAutoGuidDefaultValueDescriptor>(DefaultsAddField(dict, "Id", zktGuid));
  AddDefaultValue<TzkEmptyDefaultValueDescriptor>(DefaultsAddField(dict, "Count", zktInt32));
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  std::vector<uint8_t> record = DefaultsNewRecord(fields);
  // Puts non-zero bytes into the still NULL field, so the zero checked below must have been
  // written by the engine and not left by InitRecord.
  std::memset(record.data() + fields.GetField(1)->GetOffset(), 0x55, 4);
  handler->ApplyInsertDefaults(record.data());
  zkSetGuidSourceForTesting(previous);

  uint8_t guid[16];
  // The expected bytes come from zkGuidToBytes, not from the struct's memory, whose integer parts
  // depend on the machine's byte order.
  zkGuidToBytes(FixedGuid(), guid);
  EXPECT_EQ(std::memcmp(record.data() + fields.GetField(0)->GetOffset(), guid, 16), 0);
  EXPECT_EQ(Int32At(fields, record, 1), 0);
  EXPECT_FALSE(fields.IsFieldNull(0, record.data()));
  EXPECT_FALSE(fields.IsFieldNull(1, record.data()));
}

TEST(DefaultValueEngines, AnUnregisteredEngineClassGives15503) {
  // The descriptor class has to be registered while the test uses it, so that the engine lookup is
  // the only step that fails. It is unregistered at the end because the registry is shared by the
  // whole test program.
  TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkOrphanDefaultValueDescriptor>();
  TzkDataDictionary dict;
  DefaultsAddField(dict, "A", zktInt32)->AddDefaultValue(&TzkOrphanDefaultValueDescriptor::StaticClassInfo());
  ExpectEngineError(
      15503, [&] { TzkDefaultValueHandler::CreateHandler(*dict.GetFieldsDescriptor(), zkServerSide, nullptr); },
      "Unknown DefaultValue engine: \"TzkOrphanDefaultValueEngine\"", "EzkBaseDefaultValueEngineException");
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkOrphanDefaultValueDescriptor>();
}

// ---- Handler ------------------------------------------------------------------------------------

TEST(DefaultValueHandler, IsAbsentForASideNoDefaultAppliesOn) {
  TzkDataDictionary dict;
  AddDefaultValue<TzkEmptyDefaultValueDescriptor>(DefaultsAddField(dict, "A", zktInt32))->SetApplySides(zkApplySideServer);
  DefaultsAddField(dict, "B", zktInt32);
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  // A null handler is a normal result and means there is nothing to apply on this side, so callers
  // must test for it.
  EXPECT_EQ(TzkDefaultValueHandler::CreateHandler(fields, zkClientSide, nullptr), nullptr);
  auto server = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->GetEngine(0), nullptr);
  // Engines are looked up by field index; a field without a default has a null entry even when the
  // handler exists.
  EXPECT_EQ(server->GetEngine(1), nullptr);
}

TEST(DefaultValueHandler, InsertAndModifyFollowTheSettings) {
  // The first three flags are the descriptor's settings and startNull is the field's state
  // beforehand. The last two say whether the default must appear after an insert and after a
  // modify.
  struct Case {
    bool onInsert, onModify, overwrite;
    bool startNull;
    bool changedOnInsert, changedOnModify;
  };
  // Take the row {false, true, true, false, false, true}: the field holds 3, an insert leaves it
  // at 3, and a modify replaces it with 7 because overwriting is on. In the last row both events
  // apply, but 3 stays since overwriting is off.
  const Case cases[] = {
      {true, false, false, true, true, false},    // the plain default
      {true, false, false, false, false, false},  // a value is kept
      {true, false, true, false, true, false},    // ... unless it is overwritten
      {false, true, false, true, false, true},    // modify only
      {false, true, true, false, false, true},
      {true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.onInsert << c.onModify << c.overwrite << c.startNull);
    TzkDataDictionary dict;
    auto* constant = AddDefaultValue<TzkConstDefaultValueDescriptor>(DefaultsAddField(dict, "A", zktInt32));
    constant->SetValueAsVariant(TzkVariant::FromInteger(7));
    constant->SetApplyOnInsert(c.onInsert);
    constant->SetApplyOnModify(c.onModify);
    constant->SetOverwriteNonNull(c.overwrite);
    const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
    auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
    ASSERT_NE(handler, nullptr);

    // Each run builds a fresh record, so the result of the insert cannot influence the modify.
    const auto run = [&](bool insert) {
      std::vector<uint8_t> record = DefaultsNewRecord(fields);
      if (!c.startNull) fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(3));
      if (insert) handler->ApplyInsertDefaults(record.data());
      else handler->ApplyModifyDefaults(record.data());
      return record;
    };
    const std::vector<uint8_t> inserted = run(true);
    const std::vector<uint8_t> modified = run(false);
    const auto expect = [&](const std::vector<uint8_t>& record, bool changed) {
      if (changed) {
        EXPECT_EQ(Int32At(fields, record, 0), 7);
      } else if (c.startNull) {
        // For an unchanged NULL field only the flag is checked, since its data bytes carry no
        // meaning.
        EXPECT_TRUE(fields.IsFieldNull(0, record.data()));
      } else {
        EXPECT_EQ(Int32At(fields, record, 0), 3);
      }
    };
    expect(inserted, c.changedOnInsert);
    expect(modified, c.changedOnModify);
  }
}

TEST(DefaultValueHandler, ApplyFieldDefaultSetsTheNullFlagFromTheEngine) {
  TzkDataDictionary dict;
  AddDefaultValue<TzkConstDefaultValueDescriptor>(DefaultsAddField(dict, "A", zktInt32))
      ->SetValueAsVariant(TzkVariant::FromInteger(-5));
  DefaultsAddField(dict, "B", zktInt32);
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  std::vector<uint8_t> record = DefaultsNewRecord(fields);
  const std::vector<uint8_t> before = record;

  // False means that no default exists for the index. Field 1 has none and 99 is beyond the last
  // field; both must leave the record as it was, byte for byte.
  EXPECT_FALSE(handler->ApplyFieldDefault(record.data(), 1));
  EXPECT_FALSE(handler->ApplyFieldDefault(record.data(), 99));
  EXPECT_EQ(record, before);

  // A set value is overwritten whatever OverwriteNonNull says.
  fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(3));
  // Nothing here turns OverwriteNonNull on, and still the 3 becomes -5: a direct request for one
  // field bypasses the check that the insert and modify paths make.
  EXPECT_TRUE(handler->ApplyFieldDefault(record.data(), 0));
  EXPECT_EQ(Int32At(fields, record, 0), -5);
  EXPECT_FALSE(fields.IsFieldNull(0, record.data()));
}

TEST(DefaultValueHandler, TheEngineUsesTheConstantInTheFieldsCurrentLayout) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* name = DefaultsAddField(dict, "Name", zktShortString, 5);
  DefaultsAddField(dict, "After", zktInt32);
  auto* constant = AddDefaultValue<TzkConstDefaultValueDescriptor>(name);
  // The order of these three steps creates the mismatch: the value is set while the override is
  // active, and removing the override afterwards changes the field but not the value.
  name->AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  constant->SetValueAsVariant(TzkVariant::FromWideString(u"\u0416"));
  name->RemoveLocaleDescriptor();  // the stored value keeps its 1251 shape

  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkDefaultValueHandler::CreateHandler(fields, zkServerSide, nullptr);
  std::vector<uint8_t> record = DefaultsNewRecord(fields);
  // The following field serves as a guard: if the engine copied more bytes than the string field
  // owns, this pattern would change.
  fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromInteger(0x11223344));
  handler->ApplyInsertDefaults(record.data());
  EXPECT_EQ(record[static_cast<size_t>(name->GetOffset())], 1);  // one character, converted
  EXPECT_EQ(Int32At(fields, record, 1), 0x11223344);              // the neighbour is untouched
  EXPECT_EQ(constant->GetValue().GetShape().codePage, 1251);      // the descriptor is not changed
}

}  // namespace
