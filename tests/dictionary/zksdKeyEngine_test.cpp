/*
 * Checks how key engines turn table records into fixed-length byte keys and how they order them,
 * using exact key images, tables of expected results and a randomized comparison. Most tests
 * follow one path: add fields to the fixture's table, describe a key with NewIndex and
 * AddKeyField, create an engine from that description with Engine, and turn records into key bytes
 * with Build. The fixture's index pointer is shared state that each NewIndex call redirects, so
 * key fields and their options are set between NewIndex and Engine. BuildKey reports through its
 * result, where 0 means a key was built, 1 that the record gets no key, and 9986 that a needed
 * record was null, while bad descriptors and failed record comparisons surface as exceptions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllUtils.h"
#include "zkllSysUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFilterEngineBase.h"
#include "zksdFilterEngineCallback.h"
#include "zksdKeyEngineTestUtils.h"
#include "zksdStartupInternal.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Copies exactly GetKeyLength bytes, so the key must come from this engine or one with the same
// layout. The copy outlives the key buffer.
TBytes KeyBytes(const TzkBaseKeyEngine& engine, const void* key) {
  const auto* p = static_cast<const uint8_t*>(key);
  return TBytes(p, p + engine.GetKeyLength());
}

// A table with an index whose key fields the tests choose.
class KeyEngine : public ::testing::Test {
 protected:
  TKeyTable table;
  // The index added last. It is null until NewIndex runs, so AddKeyField and Engine may only be
  // called after it. The dictionary inside the table keeps the index itself.
  TzkIndexDescriptor* index = nullptr;

  // Numbers the names (ix1, ix2 and so on) so that one test can add several indexes over the same
  // table. Earlier indexes stay in the dictionary; only the pointer moves on.
  TzkIndexDescriptor& NewIndex(const TzkBaseKeyDescriptor::TClass& keyClass = TzkCompKeyDescriptor::StaticClassInfo()) {
    index = &table.AddIndex(zkFormat("ix%d", ++indexCount_), keyClass);
    return *index;
  }
  TzkKeyFieldDescriptor& AddKeyField(int32_t field, bool text = false) {
    return TKeyTable::AddKeyField(*index, field, text);
  }
  // Each call creates a new engine from the key descriptor of the current index, which is why a
  // test can call it again after changing the index or the registry.
  std::unique_ptr<TzkBaseKeyEngine> Engine() const {
    return TzkBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor());
  }
  int indexCount_ = 0;
  // Builds a key (filter ignored) and returns its bytes.
  TBytes Build(const TzkBaseKeyEngine& engine, const TKeyTable::TRecord& record) const {
    // The buffer lives only for this call, so the bytes are copied out before it goes. The true
    // argument switches the filters off and 0 stands in for the record reference, so a record that
    // a filter would reject still gets a key here.
    TzkKeyBuffer key(engine);
    EXPECT_EQ(engine.BuildKey(record.data(), key.Get(), true, 0), 0u);
    return KeyBytes(engine, key.Get());
  }
};

// The key starts with one byte of null flags, followed by a 4-byte integer, a short string of one
// length byte plus 5 characters, and a 1-byte boolean, 12 bytes in all.
TEST_F(KeyEngine, GoldenBytesOfAThreeFieldKeyWithANullField) {
  const int32_t a = table.AddField("A", zktInt32);
  const int32_t b = table.AddField("B", zktShortString, 5);
  const int32_t c = table.AddField("C", zktBoolean);
  NewIndex();
  AddKeyField(a);
  AddKeyField(b).SetAscend(false);  // direction never changes the image
  AddKeyField(c);
  auto engine = Engine();
  ASSERT_EQ(engine->GetKeyLength(), 1 + 4 + 6 + 1);
  EXPECT_EQ(engine->GetDataOffset(), 1);

  auto record = table.NewRecord();
  table.Set(record, a, TzkVariant::FromInteger(5));
  table.Set(record, c, TzkVariant::FromBoolean(true));
  // 0xFA is 11111010 in binary: bit 1 is set because B is NULL, bits 0 and 2 are clear because A
  // and C have values, and the five bits without a key field stay set. The data bytes of the NULL
  // field are zero.
  EXPECT_EQ(Build(*engine, record), (TBytes{0xFA, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  table.Set(record, b, Str("ab"));
  // Giving B a value clears bit 1, so 0xFA becomes 0xF8. The string is stored as length 2, its
  // characters, and zero padding up to 5 characters.
  EXPECT_EQ(Build(*engine, record), (TBytes{0xF8, 5, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1}));

  // A buffer that no record was built into already holds a valid key in which all fields are NULL.
  TzkKeyBuffer fresh(*engine);
  EXPECT_EQ(KeyBytes(*engine, fresh.Get()), (TBytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(engine->KeyHasNull(fresh.Get()));
  for (int32_t i = 0; i < 3; ++i) {
    int32_t type, units;
    bool isNull = false;
    // Starts as a non-null pointer so that the check below proves GetFieldData resets it to null
    // for a NULL field.
    const void* data = &type;
    ASSERT_TRUE(engine->GetFieldData(i, "", fresh.Get(), type, units, isNull, data));
    EXPECT_TRUE(isNull);
    EXPECT_EQ(data, nullptr);
  }
}

// With required fields and the no-null key class there is no flag byte, so the data begins at
// offset 0 and the key is 10 bytes long.
TEST_F(KeyEngine, GoldenBytesOfANoNullKey) {
  const int32_t a = table.AddField("A", zktInt32, 0, 0, true);
  const int32_t b = table.AddField("B", zktShortString, 5, 0, true);
  NewIndex(TzkNoNullCompKeyDescriptor::StaticClassInfo());
  AddKeyField(a);
  AddKeyField(b);
  auto engine = Engine();
  EXPECT_TRUE(engine->InheritsFrom(TzkNoNullCompKeyEngine::StaticClassInfo()));
  ASSERT_EQ(engine->GetKeyLength(), 4 + 6);
  EXPECT_EQ(engine->GetDataOffset(), 0);

  auto record = table.NewRecord();
  table.Set(record, a, TzkVariant::FromInteger(-2));
  table.Set(record, b, Str("ab"));
  // -2 is stored as a little-endian two's complement integer, which gives FE FF FF FF.
  EXPECT_EQ(Build(*engine, record), (TBytes{0xFE, 0xFF, 0xFF, 0xFF, 2, 'a', 'b', 0, 0, 0}));
  TzkKeyBuffer fresh(*engine);
  EXPECT_EQ(KeyBytes(*engine, fresh.Get()), TBytes(10, 0));
  // Without flags a fresh key cannot say NULL: its zero bytes read as ordinary values.
  EXPECT_FALSE(engine->KeyHasNull(fresh.Get()));
}

// nbTop puts NULL first and nbBottom puts it last in either direction, while nbAsAscend treats
// NULL as the lowest value and lets a descending field turn that around.
TEST_F(KeyEngine, NullOrderMatrix) {
  struct TCase {
    TzkNullBehaviour behaviour;
    bool ascend;
    int nullVersusValue;
  };
  const int32_t a = table.AddField("A", zktInt32);
  for (const TCase& c : {TCase{nbTop, true, -1}, TCase{nbTop, false, -1}, TCase{nbBottom, true, 1},
                         TCase{nbBottom, false, 1}, TCase{nbAsAscend, true, -1}, TCase{nbAsAscend, false, 1}}) {
    NewIndex();
    TzkKeyFieldDescriptor& keyField = AddKeyField(a);
    keyField.SetNullBehaviour(c.behaviour);
    keyField.SetAscend(c.ascend);
    auto engine = Engine();
    const auto nullRecord = table.NewRecord();
    auto valueRecord = table.NewRecord();
    // The smallest integer is the hardest neighbour for NULL. The data bytes of a NULL field are
    // zero, and 0 is greater than INT32_MIN, so comparing data instead of flags would put NULL
    // after the value in the ascending nbTop case.
    table.Set(valueRecord, a, TzkVariant::FromInteger(INT32_MIN));
    const TBytes kn = Build(*engine, nullRecord), kv = Build(*engine, valueRecord);
    const std::string what = std::to_string(c.behaviour) + (c.ascend ? " asc" : " desc");
    EXPECT_EQ(engine->CompareKeys(kn.data(), kv.data(), 0, 0), c.nullVersusValue) << what;
    EXPECT_EQ(engine->CompareKeys(kv.data(), kn.data(), 0, 0), -c.nullVersusValue) << what;
    EXPECT_EQ(engine->CompareKeys(kn.data(), kn.data(), 0, 0), 0) << what;
    EXPECT_EQ(engine->CompareRecords(nullRecord.data(), valueRecord.data(), 0, 0, 0, 0), c.nullVersusValue) << what;
    // Two NULLs count as equal, so a record without a value still compares equal to itself.
    EXPECT_EQ(engine->CompareRecordsFull(nullRecord.data(), nullRecord.data()), 0) << what;
  }
}

TEST_F(KeyEngine, FieldCountsAndPartialLengths) {
  const int32_t a = table.AddField("A", zktShortString, 10);
  const int32_t b = table.AddField("B", zktShortString, 10);
  NewIndex();
  AddKeyField(a);
  AddKeyField(b);
  auto engine = Engine();
  auto record = [&](const char* x, const char* y) {
    auto r = table.NewRecord();
    table.Set(r, a, Str(x));
    table.Set(r, b, Str(y));
    return r;
  };
  // r1 and r2 differ only in the third character of field 1, and r1 and r3 only in the second
  // character of field 0. Each expected result therefore shows how far the comparison reached.
  const auto r1 = record("ab", "cdX"), r2 = record("ab", "cdY"), r3 = record("ax", "cdX");
  const TBytes k1 = Build(*engine, r1), k2 = Build(*engine, r2), k3 = Build(*engine, r3);
  struct TCase {
    const TKeyTable::TRecord* x;
    const TKeyTable::TRecord* y;
    int32_t fieldCount, partial;
    int expected;
  };
  // The field count says how many leading fields take part, and a positive partial length limits
  // the last of them to that many characters. Over 2 characters "cdX" and "cdY" are both "cd" and
  // compare equal; over 3 they differ. In the last case the result -1 shows that field 1 is still
  // compared up to its third character.
  const std::vector<TCase> cases = {
      {&r1, &r2, 0, 0, -1},   // all fields
      {&r1, &r2, 5, 0, -1},   // a count above the fields counts as all
      {&r1, &r2, 1, 0, 0},    // field 0 only
      {&r1, &r2, 2, 2, 0},    // field 0 fully, field 1 partially over 2 characters
      {&r1, &r2, 2, 3, -1},   // ... over 3
      {&r1, &r3, 0, 1, 0},    // count 0 with a partial length: field 0 partially
      {&r1, &r3, 0, 2, -1},
      {&r1, &r3, -1, 0, 0},   // a negative count compares nothing
      {&r1, &r3, -1, 2, 0},
      {&r1, &r2, 0, -4, -1},  // a negative partial length is no partial length
      {&r1, &r2, 2, zkPartialLengthOfFirst, -1},
  };
  for (const TCase& c : cases) {
    // Finds the key that belongs to a record by the record's address, so the cases must point at
    // r1, r2 or r3 themselves and not at copies.
    const TBytes& kx = c.x == &r1 ? k1 : (c.x == &r2 ? k2 : k3);
    const TBytes& ky = c.y == &r1 ? k1 : (c.y == &r2 ? k2 : k3);
    const std::string what = std::to_string(c.fieldCount) + "/" + std::to_string(c.partial);
    EXPECT_EQ(engine->CompareKeys(kx.data(), ky.data(), c.fieldCount, c.partial), c.expected) << what;
    EXPECT_EQ(engine->CompareRecords(c.x->data(), c.y->data(), c.fieldCount, c.partial, 0, 0), c.expected) << what;
  }
}

// With these two settings a record gets a key only when A has a value and B is NULL. Passing true
// to BuildKey skips both conditions.
TEST_F(KeyEngine, NullBehavioursFilterRecords) {
  const int32_t a = table.AddField("A", zktInt32);
  const int32_t b = table.AddField("B", zktInt32);
  NewIndex();
  AddKeyField(a).SetNullBehaviour(nbFilterNull);
  AddKeyField(b).SetNullBehaviour(nbFilterNonNull);
  auto engine = Engine();
  TzkKeyBuffer key(*engine);
  auto record = table.NewRecord();
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), false, 0), 1u);  // A is NULL
  // The same record that was just turned away gets a key once filtering is ignored, and that key
  // carries the NULLs.
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), true, 0), 0u);
  EXPECT_TRUE(engine->KeyHasNull(key.Get()));
  table.Set(record, a, TzkVariant::FromInteger(1));
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), false, 0), 0u);
  table.Set(record, b, TzkVariant::FromInteger(1));
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), false, 0), 1u);  // B has a value
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), true, 0), 0u);
  EXPECT_FALSE(engine->KeyHasNull(key.Get()));
  // Ignoring the filters does not excuse a missing record, since a composite key takes its data
  // from it.
  EXPECT_EQ(engine->BuildKey(nullptr, key.Get(), true, 0), 9986u);
}

// Adds nothing to the fixture; it only gives the filter test a suite name of its own.
class FilteredKeyEngine : public KeyEngine {};

TEST_F(FilteredKeyEngine, AFilteredIndexGivesNoKeyToRejectedRecords) {
  const int32_t a = table.AddField("A", zktInt32);
  NewIndex();
  AddKeyField(a);
  const TzkFieldsDescriptor* fields = &table.Fields();
  // The callback answers true for records that belong in the index, here those with a value other
  // than 2. It holds a plain pointer to the table's fields, so it must not run after the table is
  // gone.
  index->GetKeyDescriptor()->SetFilter(std::make_unique<TzkCallbackFilterDescriptor>([fields, a](const void* record) {
    bool isNull;
    int32_t value = 0;
    fields->GetFieldValue(a, record, &value, isNull);
    return !isNull && value != 2;
  }));
  auto engine = Engine();
  ASSERT_NE(engine->GetFilterEngine(), nullptr);
  EXPECT_TRUE(engine->GetFilterEngine()->GetActive());
  EXPECT_FALSE(static_cast<TzkCompKeyEngine&>(*engine).AllowsKeyIteration());
  TzkKeyBuffer key(*engine);
  auto record = table.NewRecord();
  table.Set(record, a, TzkVariant::FromInteger(2));
  // The value 2 fails the callback, so the result is 1. With the ignore flag set the callback has
  // no say and the key is built.
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), false, 0), 1u);
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), true, 0), 0u);
  table.Set(record, a, TzkVariant::FromInteger(3));
  EXPECT_EQ(engine->BuildKey(record.data(), key.Get(), false, 0), 0u);
}

TEST_F(KeyEngine, FieldValuesAndText) {
  const int32_t a = table.AddField("A", zktShortString, 10);
  const int32_t b = table.AddField("B", zktShortString, 10);
  NewIndex();
  AddKeyField(a);
  AddKeyField(b);
  auto engine = Engine();
  auto record = table.NewRecord();
  table.Set(record, b, Str("O'Brien"));
  const TBytes key = Build(*engine, record);
  std::string text;
  // A is never set and so reads NULL without quotes, while a quote inside a string value is
  // doubled.
  engine->KeyToText(key.data(), text);
  EXPECT_EQ(text, "NULL, 'O''Brien'");

  TzkVariant all;
  // Field number -1 asks for the whole key. With more than one key field the answer is an array in
  // key field order, with NULL fields kept in their places.
  engine->GetKeyFieldValue(key.data(), -1, all);
  ASSERT_TRUE(all.IsVariantArray());
  ASSERT_EQ(all.ArrayCount(), 2u);
  EXPECT_TRUE(all.Items()[0].IsNull());
  EXPECT_EQ(all.Items()[1].AsAnsiString(), "O'Brien");
  // Valid numbers here are 0 and 1, next to the special -1. Any caller that passes 2 gets an
  // exception, unlike GetFieldInfo below, which answers null.
  ExpectEngineError(9999, [&] {
    TzkVariant v;
    engine->GetKeyFieldValue(key.data(), 2, v);
  }, "Invalid descriptor number.");

  // IzkFieldsSource over the key: a short string answers its stored length.
  int32_t type = -1, units = -1;
  bool isNull = true;
  const void* data = nullptr;
  // The name finds the field although the number is -1, and case does not matter. The units are
  // the 7 characters stored, not the declared 10, and the data pointer is at the first character,
  // past the length byte.
  ASSERT_TRUE(engine->GetFieldData(-1, "b", key.data(), type, units, isNull, data));
  EXPECT_EQ(type, zktShortString);
  EXPECT_EQ(units, 7);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 7), "O'Brien");
  EXPECT_FALSE(engine->GetFieldData(2, "", key.data(), type, units, isNull, data));
  // Number 0 exists, yet the call fails: a name that is given decides, and there is no fallback to
  // the number.
  EXPECT_FALSE(engine->GetFieldData(0, "nope", key.data(), type, units, isNull, data));
  EXPECT_EQ(engine->GetFieldCount(), 2);
  EXPECT_EQ(engine->GetFieldInfo(1)->GetFieldType(), zktShortString);
  EXPECT_EQ(engine->GetFieldInfo(2), nullptr);
}

// A key field with an engine is known as field name, underscore and engine name, without regard to
// case. The bare field name no longer finds it, so the two cannot be confused.
TEST_F(KeyEngine, OneFieldKeyValueIsPlainAndNamesCarryTheEngine) {
  const int32_t a = table.AddField("Phone", zktShortString, 12);
  NewIndex();
  AddKeyField(a).SetKeyFieldEngine("NumbersOnly");
  auto engine = Engine();
  EXPECT_EQ(engine->GetFieldIndex("PHONE_numbersonly"), 0);
  EXPECT_EQ(engine->GetFieldIndex("Phone"), -1);
  auto record = table.NewRecord();
  // NumbersOnly keeps just the digits, so "(555) 12-34" goes into the key as "5551234". Value and
  // text come from the key and show the reduced form, not the record's.
  table.Set(record, a, Str("(555) 12-34"));
  const TBytes key = Build(*engine, record);
  TzkVariant value;
  engine->GetKeyFieldValue(key.data(), -1, value);
  // With a single key field, -1 yields the value itself and not an array of one.
  EXPECT_FALSE(value.IsArray());
  EXPECT_EQ(value.AsAnsiString(), "5551234");
  std::string text;
  engine->KeyToText(key.data(), text);
  EXPECT_EQ(text, "'5551234'");
}

TEST_F(KeyEngine, ValueTextForms) {
  // A NULL value and a variant that was never assigned are different states and have different
  // texts.
  EXPECT_EQ(zkValueToKeyText(TzkVariant::Null()), "NULL");
  EXPECT_EQ(zkValueToKeyText(TzkVariant()), "EMPTY");
  EXPECT_EQ(zkValueToKeyText(WStr(u"it's")), "'it''s'");
  EXPECT_EQ(zkValueToKeyText(TzkVariant::FromInteger(-12)), "-12");
}

TEST_F(KeyEngine, RegistryLookups) {
  EXPECT_EQ(TzkBaseKeyEngine::EngineClassNameFor("TzkCompKeyDescriptor"), "TzkCompKeyEngine");
  // Each "descriptor" in the name is replaced by "Engine", wherever it stands and in whatever
  // case, not only a suffix.
  EXPECT_EQ(TzkBaseKeyEngine::EngineClassNameFor("TzkXdescriptorYDESCRIPTOR"), "TzkXEngineYEngine");

  const int32_t a = table.AddField("A", zktInt32, 0, 0, true);
  NewIndex(TzkRefKeyDescriptor::StaticClassInfo());
  EXPECT_TRUE(Engine()->InheritsFrom(TzkRefKeyEngine::StaticClassInfo()));
  // The registration lives outside the fixture. It has to be restored below, or later tests that
  // create a reference key engine would fail with 15503.
  zksdUnregisterRefKeyEngine();
  ExpectEngineError(15503, [&] { Engine(); }, "Unknown Key engine: \"TzkRefKeyEngine\"", "EzkBaseKeyEngineException");
  // CheckKeyDescriptor finds the missing engine without creating one and reports the same code as
  // the creation does.
  ExpectEngineError(15503, [&] { TzkBaseKeyEngine::CheckKeyDescriptor(*index->GetKeyDescriptor()); });
  zksdRegisterRefKeyEngine();

  NewIndex();
  // Here the key engine is registered but the engine named by the key field is not found. Both the
  // check and the creation look that deep and fail with the same code.
  AddKeyField(a).SetKeyFieldEngine("Metaphone");
  ExpectEngineError(15503, [&] { TzkBaseKeyEngine::CheckKeyDescriptor(*index->GetKeyDescriptor()); });
  ExpectEngineError(15503, [&] { Engine(); });
  NewIndex();
  AddKeyField(a);
  EXPECT_NO_THROW(TzkBaseKeyEngine::CheckKeyDescriptor(*index->GetKeyDescriptor()));
  // The composite engine refuses a descriptor of another class.
  NewIndex(TzkRefKeyDescriptor::StaticClassInfo());
  // Calling the constructor directly bypasses the lookup by class name, so the constructor has to
  // check the descriptor's class itself.
  EXPECT_THROW(TzkCompKeyEngine(*index->GetKeyDescriptor()), EInvalidCast);
}

TEST_F(KeyEngine, CopyKeyAndPool) {
  const int32_t a = table.AddField("A", zktInt64);
  NewIndex();
  AddKeyField(a);
  auto engine = Engine();
  auto record = table.NewRecord();
  table.Set(record, a, TzkVariant::FromInt64(77));
  const TBytes built = Build(*engine, record);
  void* key = engine->AllocKey();
  engine->CopyKey(built.data(), key);
  EXPECT_EQ(KeyBytes(*engine, key), built);
  // FreeKey also sets the caller's pointer to null, so the pointer passed must be the variable
  // that holds the key.
  engine->FreeKey(key);
  EXPECT_EQ(key, nullptr);
}

// Adding the blob field to the key descriptor is accepted; the error comes only when the engine is
// created.
TEST_F(KeyEngine, AKeyOverABlobFieldCannotBeCreated) {
  const int32_t a = table.AddField("A", zktInt32);
  const int32_t b = table.AddField("B", zktBlobMemo);
  NewIndex();
  AddKeyField(a);
  AddKeyField(b);
  ExpectEngineError(12289, [&] { Engine(); }, "", "EzkCompositeKeyFieldEngineException");
}

// An engine that keeps the base CompareRecords: the key is the record's
// first byte; a record of $FF gets no key.
class TFirstByteKeyEngine : public TzkBaseKeyEngine {
 public:
  using TzkBaseKeyEngine::TzkBaseKeyEngine;
  void InitKey(void* key) const override { std::memset(key, 0, static_cast<size_t>(GetKeyLength())); }
  // Follows the BuildKey contract of returning codes instead of throwing. The null test must come
  // before the first byte is read. Only byte 0 of the key is written, which is enough because
  // CompareKeys looks at nothing else.
  TzkErrorCode BuildKey(const void* record, void* key, bool, int64_t) const override {
    if (!record) return 9986;
    if (*static_cast<const uint8_t*>(record) == 0xFF) return 1;
    std::memcpy(key, record, 1);
    return 0;
  }
  int CompareKeys(const void* a, const void* b, int32_t, int32_t) const override {
    return zkCompareByte(*static_cast<const uint8_t*>(a), *static_cast<const uint8_t*>(b));
  }
  void GetKeyFieldValue(const void*, int32_t, TzkVariant& value) const override { value = TzkVariant(); }
  bool GetFieldData(int32_t, std::string_view, const void*, int32_t&, int32_t&, bool&, const void*&) const override {
    return false;
  }
  int32_t GetFieldIndex(std::string_view) const override { return -1; }
  int32_t GetFieldCount() const override { return 0; }
  IzkFieldInfo* GetFieldInfo(int32_t) const override { return nullptr; }
  int32_t GetDataOffset() const override { return 0; }
};

// The inherited CompareRecords builds a key for each record, compares the keys and gives them
// back. A nonzero code from BuildKey becomes an exception with that same code.
TEST_F(KeyEngine, BaseRecordCompareBuildsKeysAndReturnsThemToThePool) {
  table.AddField("A", zktInt32);
  NewIndex(TzkRefKeyDescriptor::StaticClassInfo());
  TFirstByteKeyEngine engine(*index->GetKeyDescriptor());
  // The reference key descriptor gives 8-byte keys, so the keys come from the pool for that size.
  // Its live count is taken first because other code may already hold blocks there.
  TzkMemoryPool* pool = zkGetPool(8);
  const size_t live = zkPoolLiveCount(pool);
  const uint8_t one = 1, two = 2, rejected = 0xFF;
  EXPECT_EQ(engine.CompareRecords(&two, &one, 0, 0, 0, 0), 1);
  EXPECT_EQ(engine.CompareRecordsFull(&one, &one), 0);
  // The first record builds its key and the second is refused, so this is the path where a key
  // that was already built must be returned although an exception is on its way.
  ExpectEngineError(1, [&] { engine.CompareRecords(&one, &rejected, 0, 0, 0, 0); }, "", "EzkBaseKeyEngineException");
  ExpectEngineError(9986, [&] { engine.CompareRecordsFullRef(nullptr, &one, 0, 0); });
  // The count covers the failing calls as well as the successful ones: a key kept on any of those
  // paths would leave it higher than before.
  EXPECT_EQ(zkPoolLiveCount(pool), live);
}

// ---- Property: records compare as their keys ------------------------------------------------

TEST_F(KeyEngine, RecordCompareAgreesWithKeyCompare) {
  struct TFieldSpec {
    TzkFieldType type;
    int32_t units;
    int32_t lcid;
    bool ignoreCase;
    int32_t overrideChars;
    const char* engine;
  };
  // Each row becomes one table field, F0 to F13. String types appear several times so that locale,
  // ignored case, shortened length and NumbersOnly are each exercised, some of them together.
  const std::vector<TFieldSpec> specs = {
      {zktInt32, 0, 0, false, 0, ""},         {zktDouble, 0, 0, false, 0, ""},
      {zktShortString, 6, 1033, false, 0, ""}, {zktShortString, 6, 0, true, 0, ""},
      {zktNullString, 6, 0, true, 0, ""},     {zktNullString, 6, 1033, true, 3, ""},
      {zktWideString, 5, 0, false, 0, ""},    {zktShortString, 8, 0, false, 0, "NumbersOnly"},
      {zktWideString, 8, 0, false, 0, "NumbersOnly"}, {zktShortString, 8, 0, false, 3, ""},
      {zktBoolean, 0, 0, false, 0, ""},       {zktByteArray, 2, 0, false, 0, ""},
      {zktCurrency, 0, 0, false, 0, ""},      {zktWideString, 8, 1033, true, 4, ""},
  };
  std::vector<int32_t> fieldNumbers;
  for (size_t i = 0; i < specs.size(); ++i) {
    fieldNumbers.push_back(table.AddField(zkFormat("F%d", static_cast<int>(i)), specs[i].type, specs[i].units));
    if (specs[i].lcid) table.SetFieldLocale(fieldNumbers.back(), specs[i].lcid);
  }
  // The fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
  // pick uses a plain remainder instead of a library distribution, whose results may differ
  // between implementations. Adding or moving a pick call changes all data after it.
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Few characters, with letters in both cases, make ties and case-only differences common.
  // Digits, hyphen and space give NumbersOnly something to keep and something to drop.
  const std::string alphabet = "aAbB1-2 9z";
  auto randomText = [&](int maxLength) {
    std::string s;
    for (int i = pick(maxLength + 1); i > 0; --i) s += alphabet[static_cast<size_t>(pick(static_cast<int>(alphabet.size())))];
    return s;
  };
  auto randomRecord = [&]() {
    auto r = table.NewRecord();
    for (size_t i = 0; i < specs.size(); ++i) {
      // A new record starts with its fields NULL, so skipping one in five leaves it that way.
      if (pick(5) == 0) continue;  // NULL
      const int32_t f = fieldNumbers[i];
      switch (specs[i].type) {
        // The value ranges are small on purpose, here -2 to 2. Equal values are then frequent and
        // later key fields get to decide the order.
        case zktInt32: table.Set(r, f, TzkVariant::FromInteger(pick(5) - 2)); break;
        case zktDouble: table.Set(r, f, TzkVariant::FromDouble((pick(7) - 3) * 0.5)); break;
        case zktShortString:
        case zktNullString: table.Set(r, f, Str(randomText(specs[i].units))); break;
        case zktWideString: {
          const std::string s = randomText(specs[i].units);
          // Widening character by character is correct only because the alphabet is plain ASCII.
          table.Set(r, f, WStr(std::u16string(s.begin(), s.end())));
          break;
        }
        case zktBoolean: table.Set(r, f, TzkVariant::FromBoolean(pick(2) == 1)); break;
        case zktByteArray: {
          const uint8_t bytes[2] = {static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(pick(3))};
          table.SetRaw(r, f, bytes, 2);
          break;
        }
        case zktCurrency: table.Set(r, f, TzkVariant::FromDouble((pick(5) - 2) * 0.25)); break;
        default: break;
      }
    }
    return r;
  };

  for (int round = 0; round < 12; ++round) {
    // A key over three to five random fields with random options.
    NewIndex();
    const int count = 3 + pick(3);
    for (int k = 0; k < count; ++k) {
      // The same field may be drawn twice, so keys with a repeated field are covered too.
      const size_t s = static_cast<size_t>(pick(static_cast<int>(specs.size())));
      const TFieldSpec& spec = specs[s];
      const bool text = zkIsStringType(spec.type);
      TzkKeyFieldDescriptor& keyField = AddKeyField(fieldNumbers[s], text);
      keyField.SetAscend(pick(2) == 0);
      // Whichever behaviour is drawn, Build ignores filtering, so each record still yields a key
      // to compare.
      keyField.SetNullBehaviour(static_cast<TzkNullBehaviour>(pick(3)));
      keyField.SetKeyFieldEngine(spec.engine);
      keyField.SetOverrideLengthChars(spec.overrideChars);
      // The cast is valid because string fields were given a text key field above, under the same
      // condition.
      if (text) static_cast<TzkTextKeyFieldDescriptor&>(keyField).SetIgnoreCase(spec.ignoreCase);
    }
    auto engine = Engine();
    std::vector<TKeyTable::TRecord> records;
    std::vector<TBytes> keys;
    for (int i = 0; i < 40; ++i) {
      records.push_back(randomRecord());
      keys.push_back(Build(*engine, records.back()));
    }
    for (size_t i = 0; i < records.size(); ++i) {
      // Goes through all 1600 ordered pairs, including each record with itself, which must compare
      // equal both ways.
      for (size_t j = 0; j < records.size(); ++j) {
        // The count runs from 0 to the number of key fields. One time in three a partial length of
        // 1 to 4 is added, and a count of 0 then means only the first field, partially.
        const int32_t fieldCount = pick(count + 1);
        const int32_t partial = pick(3) == 0 ? 1 + pick(4) : 0;
        // Only the signs have to agree; the size of a nonzero result carries no meaning.
        const int byKeys = Sign(engine->CompareKeys(keys[i].data(), keys[j].data(), fieldCount, partial));
        const int byRecords =
            Sign(engine->CompareRecords(records[i].data(), records[j].data(), fieldCount, partial, 0, 0));
        ASSERT_EQ(byRecords, byKeys) << "round " << round << " records " << i << "," << j << " count "
                                     << fieldCount << " partial " << partial;
        // The full comparisons take no count or partial length, so they can be held against this
        // result only when both are 0.
        if (fieldCount == 0 && partial == 0) {
          ASSERT_EQ(Sign(engine->CompareKeysFull(keys[i].data(), keys[j].data())), byKeys);
          ASSERT_EQ(Sign(engine->CompareRecordsFull(records[i].data(), records[j].data())), byKeys);
          // Antisymmetry of the order.
          ASSERT_EQ(Sign(engine->CompareKeys(keys[j].data(), keys[i].data(), 0, 0)), -byKeys);
        }
      }
    }
  }
}

// ---- Record-reference keys ------------------------------------------------------------------

class RefKeyEngine : public KeyEngine {
 protected:
  void SetUp() override {
    table.AddField("A", zktInt32);
    NewIndex(TzkRefKeyDescriptor::StaticClassInfo());
    engine = Engine();
  }
  // Passes no record at all: a reference key is made from the reference number alone.
  TBytes Key(int64_t refNr) const {
    TzkKeyBuffer key(*engine);
    EXPECT_EQ(engine->BuildKey(nullptr, key.Get(), true, refNr), 0u);
    return KeyBytes(*engine, key.Get());
  }
  // Declared in the derived fixture, so it is destroyed before the table that holds the descriptor
  // it was created from.
  std::unique_ptr<TzkBaseKeyEngine> engine;
};

TEST_F(RefKeyEngine, KeysOrderAsSignedRefNrs) {
  ASSERT_EQ(engine->GetKeyLength(), 8);
  // The number is stored with its lowest byte first, so comparing keys byte by byte from the start
  // would not give numeric order.
  EXPECT_EQ(Key(0x0102030405060708), (TBytes{8, 7, 6, 5, 4, 3, 2, 1}));
  struct TCase {
    uint64_t a, b;
    int expected;
  };
  // When the high halves are equal, the low halves must compare as unsigned. For
  // 0x00000001FFFFFFFF and 0x0000000100000001 both high halves are 1, and a signed low half of -1
  // would wrongly sort before 1.
  for (const TCase& c : {TCase{0x8000000000000000ull, 0x0000000100000000ull, -1},  // high halves, signed
                         TCase{0x00000001FFFFFFFFull, 0x0000000100000001ull, 1},   // low halves, unsigned
                         TCase{0xFFFFFFFFFFFFFFFFull, 0, -1}, TCase{42, 42, 0}}) {
    const TBytes ka = Key(static_cast<int64_t>(c.a)), kb = Key(static_cast<int64_t>(c.b));
    // The field count 3 and partial length 7 are arbitrary: neither affects a reference key.
    EXPECT_EQ(engine->CompareKeys(ka.data(), kb.data(), 3, 7), c.expected);
    EXPECT_EQ(engine->CompareKeysFull(ka.data(), kb.data()), c.expected);
    EXPECT_EQ(engine->CompareRecords(nullptr, nullptr, 0, 0, static_cast<int64_t>(c.a), static_cast<int64_t>(c.b)),
              c.expected);
  }
  // This form receives no reference numbers, so there is nothing to tell two records apart and
  // they count as equal.
  EXPECT_EQ(engine->CompareRecordsFull(nullptr, nullptr), 0);
}

TEST_F(RefKeyEngine, TheRefNrField) {
  EXPECT_EQ(engine->GetFieldIndex("rEFnR"), 0);
  EXPECT_EQ(engine->GetFieldIndex("A"), -1);
  EXPECT_EQ(engine->GetFieldCount(), 1);
  EXPECT_EQ(engine->GetFieldInfo(0)->GetFieldType(), zktInt64);
  const TBytes key = Key(-7);
  int32_t type, units;
  bool isNull;
  const void* data;
  // The name is found although number 5 does not exist, as with composite keys. The data pointer
  // refers into the key itself, so it is valid only as long as the key.
  ASSERT_TRUE(engine->GetFieldData(5, "REFNR", key.data(), type, units, isNull, data));
  EXPECT_EQ(type, zktInt64);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, key.data());
  // A null key is not an error here: the call succeeds and reports the field as NULL.
  ASSERT_TRUE(engine->GetFieldData(0, "", nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(engine->GetFieldData(1, "", key.data(), type, units, isNull, data));

  TzkVariant value;
  // The key has a single field, so -1 yields the plain number; 1 is already out of range.
  engine->GetKeyFieldValue(key.data(), -1, value);
  EXPECT_EQ(value.AsInt64(), -7);
  ExpectEngineError(9999, [&] { engine->GetKeyFieldValue(key.data(), 1, value); });
  std::string text;
  engine->KeyToText(key.data(), text);
  EXPECT_EQ(text, "-7");
  EXPECT_FALSE(engine->KeyHasNull(key.data()));
}

// The class of the key descriptor is what counts, so the composite key that NewIndex makes by
// default is refused with a cast error.
TEST_F(RefKeyEngine, CheckDescriptorWantsARefKey) {
  EXPECT_NO_THROW(TzkRefKeyEngine::CheckDescriptor(*index->GetKeyDescriptor()));
  NewIndex();
  EXPECT_THROW(TzkRefKeyEngine::CheckDescriptor(*index->GetKeyDescriptor()), EInvalidCast);
}

}  // namespace
