// Native comparers over field proxies of a table proxy on the in-memory fake
// cursor: which field pairs get one, and what they answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zksdFakeCursor.h"
#include "zksqlCondExp.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"

namespace {

using V = TzkVariant;

// The fixture holds one fake table whose single cursor backs both operands, so a test compares two
// columns of the same record. The number in a field name only tells fields of one type apart.
// Members are built top to bottom and destroyed in reverse, so the proxy goes before the cursor it
// points to, and the cursor before the table and database.
class NativeComparerTest : public ::testing::Test {
 protected:
  NativeComparerTest() {
    // The descriptors must be complete before AddTable takes the dictionary, because the cursor
    // and proxy are then built on that table.
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    auto add = [&](const char* name, TzkFieldType type, int32_t units, TzkLCID locale) {
      TzkFieldDescriptor* field = f.AddField(name, "", nullptr, type, units, 0, false);
      // A locale of 0 means that the field gets no locale descriptor at all, as for the numeric,
      // Boolean and GUID fields.
      if (locale != 0) field->AddLocaleDescriptor()->SetLocale(locale);
    };
    add("N1", zktNullString, 10, 1033);
    add("N2", zktNullString, 10, 1033);
    add("N3", zktNullString, 10, 1031);
    add("S1", zktShortString, 10, 1033);
    add("S2", zktShortString, 10, 1031);
    add("W1", zktWideString, 10, 1033);
    add("W2", zktWideString, 10, 1031);
    add("B1", zktBoolean, 0, 0);
    add("B2", zktBoolean, 0, 0);
    add("I1", zktInt32, 0, 0);
    add("I2", zktInt32, 0, 0);
    add("A1", zktAutoInc, 0, 0);
    add("D1", zktDouble, 0, 0);
    add("D2", zktDouble, 0, 0);
    add("G1", zktGuid, 0, 0);
    table_ = database_.AddTable("T", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "T", cursor_.get(), true, zkSqlFormatSettings(1033));
  }
  TzkSqlFieldProxy* F(const char* name) { return proxy_->FieldByName(name); }
  // Writes through the field proxy, so a comparer built earlier over the same proxy sees the new
  // value at its next Compare.
  void Set(const char* name, const V& value) { F(name)->SetValue(value, true, false); }

  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
};

TEST_F(NativeComparerTest, WhichPairsGetAComparer) {
  // Same type and same locale 1033 on both sides, the plain case in which stored strings can be
  // compared directly.
  EXPECT_NE(CreateNativeComparer(F("N1"), F("N2")), nullptr);
  EXPECT_EQ(CreateNativeComparer(F("N1"), F("N3")), nullptr);  // different locales
  EXPECT_EQ(CreateNativeComparer(F("S1"), F("S2")), nullptr);
  EXPECT_NE(CreateNativeComparer(F("W1"), F("W2")), nullptr);  // wide strings whatever the locales
  EXPECT_NE(CreateNativeComparer(F("B1"), F("B2")), nullptr);
  // The same proxy may stand on both sides; the fixture has just one AutoInc field.
  EXPECT_NE(CreateNativeComparer(F("A1"), F("A1")), nullptr);  // AutoInc as Word32
  // Equal types are not enough: Double and Guid have no native comparer, so the caller gets null
  // and must be ready for it.
  EXPECT_EQ(CreateNativeComparer(F("D1"), F("D2")), nullptr);
  EXPECT_EQ(CreateNativeComparer(F("G1"), F("G1")), nullptr);
}

TEST_F(NativeComparerTest, AnswersOnTheStoredBytes) {
  // The comparer is built once, while both fields are still NULL, and asked again after each Set.
  // It must therefore read the record at each Compare and keep nothing from its creation.
  auto strings = CreateNativeComparer(F("N1"), F("N2"));
  EXPECT_EQ(strings->Compare(), stUnknown);  // both NULL
  Set("N1", V::FromWideString(u"abc"));
  EXPECT_EQ(strings->Compare(), stUnknown);  // one NULL
  Set("N2", V::FromWideString(u"abc"));
  EXPECT_EQ(strings->Compare(), stTrue);
  Set("N2", V::FromWideString(u"abcd"));
  EXPECT_EQ(strings->Compare(), stFalse);
  Set("N2", V::FromWideString(u"ABC"));
  EXPECT_EQ(strings->Compare(), stFalse);  // bytes, not the locale

  auto wide = CreateNativeComparer(F("W1"), F("W2"));
  Set("W1", V::FromWideString(u"\u65E5\u672C"));
  Set("W2", V::FromWideString(u"\u65E5\u672C"));
  EXPECT_EQ(wide->Compare(), stTrue);

  auto booleans = CreateNativeComparer(F("B1"), F("B2"));
  Set("B1", V::FromBoolean(true));
  Set("B2", V::FromBoolean(true));
  // Patches the stored byte directly, since FromBoolean cannot produce 255. B1 keeps the byte that
  // Set stored, and the two must still compare as equal truths.
  F("B2")->GetDataPointer()[0] = 255;
  EXPECT_EQ(booleans->Compare(), stTrue);
  Set("B2", V::FromBoolean(false));
  EXPECT_EQ(booleans->Compare(), stFalse);

  auto integers = CreateNativeComparer(F("I1"), F("I2"));
  // Both operands are non-NULL from here on, so the answer can be stTrue or stFalse but not
  // stUnknown.
  Set("I1", V::FromInteger(-5));
  Set("I2", V::FromInteger(-5));
  EXPECT_EQ(integers->Compare(), stTrue);
  Set("I2", V::FromInteger(5));
  EXPECT_EQ(integers->Compare(), stFalse);
}

}  // namespace
