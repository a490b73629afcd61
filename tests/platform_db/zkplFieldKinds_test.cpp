// The field kinds' native buffers and accessors, field and index
// definitions, and parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllDateUtils.h"
#include "zkplDB.h"
#include "zkplMemDataSet.h"

namespace {

// Starts without definitions, so each test adds the column type it needs.
class FieldKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = TComponent::Create<TzkMemDataSet>();
    ds->SetName("Mem1");
  }

  // Opens over one definition and appends one row; the field to use.
  TField* OpenWith(TFieldType type, int size = 0) {
    // Leaves the new row in insert state, ready for writing. To use it again in one test, cancel,
    // close and clear the definitions first, or a second F would be added. The returned field
    // belongs to the dataset and is gone once that closes.
    ds->FieldDefs().Add("F", type, size);
    ds->Open();
    ds->Append();
    return ds->FieldByName("F");
  }

  // The field's native buffer.
  std::vector<uint8_t> Native(TField* field) {
    // GetData takes no length, so the vector must already have DataSize() bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(field->DataSize()));
    EXPECT_TRUE(field->GetData(bytes.data()));
    return bytes;
  }

  // Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
  // T must be trivially copyable and exactly as large as the field's buffer.
  template <class T>
  T NativeAs(TField* field) {
    const std::vector<uint8_t> bytes = Native(field);
    T v{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
  }

  TzkComponentPtr<TzkMemDataSet> ds;
};

TEST(FieldDataSizeTest, EachKindHasTheBufferOfItsFieldClass) {
  struct Case {
    TFieldType type;
    int size;
    int bytes;
  };
  // Strings add a terminator: size 10 takes 11 bytes, and a wide string of 4 takes (4 + 1) * 2 =
  // 10. Zero means a field class without a fixed buffer, as for blobs; -1 means no field class at
  // all.
  const Case cases[] = {
      {ftSmallint, 0, 2}, {ftWord, 0, 2},      {ftInteger, 0, 4},   {ftAutoInc, 0, 4},  {ftLargeint, 0, 8},
      {ftBoolean, 0, 2},  {ftFloat, 0, 8},     {ftCurrency, 0, 8},  {ftBCD, 4, 34},     {ftDate, 0, 4},
      {ftTime, 0, 4},     {ftDateTime, 0, 8},  {ftString, 10, 11},  {ftFixedChar, 3, 4}, {ftGuid, 38, 39},
      {ftBytes, 5, 5},    {ftWideString, 4, 10}, {ftBlob, 0, 0},    {ftMemo, 0, 0},     {ftGraphic, 0, 0},
      {ftCursor, 0, -1},  {ftVariant, 0, 0},
  };
  TzkComponentPtr<TzkMemDataSet> ds = TComponent::Create<TzkMemDataSet>();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(zkFieldDataSize(c.type, c.size), c.bytes);
    TFieldClass create = ds->GetFieldClass(c.type);
    ASSERT_EQ(create != nullptr, c.bytes >= 0);
    if (!create) continue;
    TField* field = create(*ds);
    EXPECT_EQ(field->DataType(), c.type);
    // Kinds of fixed width have size 0 in the table and keep the size their class gives them.
    if (c.size > 0) field->SetSize(c.size);
    EXPECT_EQ(field->DataSize(), c.bytes);
    // Otherwise the dataset would own the field until the end of the test.
    field->Free();
  }
}

TEST_F(FieldKindsTest, IntegersKeepTheirWidthAndRefuseValuesOutsideIt) {
  struct Case {
    TFieldType type;
    int64_t fits;
    int64_t outside;
  };
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int.
  // An `outside` of 0 marks the 64-bit type, which is checked for refusing a narrower read
  // instead.
  const Case cases[] = {{ftSmallint, -32768, 32768},
                        {ftWord, 65535, -1},
                        {ftInteger, -2147483647 - 1, 2147483648LL},
                        {ftLargeint, int64_t{1} << 40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TField* f = OpenWith(c.type);
    f->SetAsLargeInt(c.fits);
    EXPECT_EQ(f->AsLargeInt(), c.fits);
    EXPECT_EQ(f->AsString(), std::to_string(c.fits));
    if (c.outside != 0) {
      EXPECT_THROW(f->SetAsLargeInt(c.outside), EDatabaseError);
      EXPECT_EQ(f->AsLargeInt(), c.fits);  // unchanged
    } else {
      EXPECT_THROW(f->AsInteger(), EDatabaseError);  // 2^40 is no 32-bit value
    }
    // Blanks around a number are accepted, letters after it are not, and empty text makes the
    // field null instead of 0.
    f->SetAsString(" 12 ");
    EXPECT_EQ(f->AsInteger(), 12);
    EXPECT_THROW(f->SetAsString("12x"), EDatabaseError);
    f->SetAsString("");
    EXPECT_TRUE(f->IsNull());
    // Drops the pending row and the column, so the next type starts from an empty list.
    ds->Cancel();
    ds->Close();
    ds->FieldDefs().Clear();
  }
}

TEST_F(FieldKindsTest, SmallintAndWordBuffersAre16Bits) {
  TField* f = OpenWith(ftSmallint);
  f->SetAsInteger(-2);
  EXPECT_EQ(NativeAs<int16_t>(f), -2);
  EXPECT_EQ(f->AsVariant().VarType(), varSmallint);
  ds->Cancel();
  ds->Close();
  ds->FieldDefs().Clear();
  f = OpenWith(ftWord);
  f->SetAsInteger(65535);
  // This value needs all 16 bits; read as signed it would be -1, so the field must treat its
  // buffer as unsigned.
  EXPECT_EQ(NativeAs<uint16_t>(f), 65535);
  EXPECT_EQ(f->AsInteger(), 65535);
}

TEST_F(FieldKindsTest, FloatAndCurrencyHoldDoubles) {
  TField* f = OpenWith(ftCurrency);
  // The raw number counts ten-thousandths: 12345 is 1.2345. The field stores a double, and reading
  // it back as Currency still has to give the exact amount.
  f->SetAsCurrency(Currency::FromRaw(12345));
  EXPECT_DOUBLE_EQ(NativeAs<double>(f), 1.2345);
  EXPECT_EQ(f->AsCurrency(), Currency::FromRaw(12345));
  EXPECT_EQ(f->AsVariant().VarType(), varCurrency);
  f->SetAsFloat(2.5);
  EXPECT_EQ(f->AsInteger(), 2);  // ties to even
  EXPECT_EQ(f->AsString(), "2.5");
  EXPECT_THROW(f->SetAsString("abc"), EDatabaseError);
}

TEST_F(FieldKindsTest, BcdHoldsTheWholeTBcd) {
  // Precision is set on the definition and has to reach the field when the dataset opens; the
  // third argument is the number of decimals.
  ds->FieldDefs().Add("F", ftBCD, 2).Precision = 10;
  ds->Open();
  ds->Append();
  auto* f = dynamic_cast<TBCDField*>(ds->FieldByName("F"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Precision(), 10);
  EXPECT_EQ(f->Size(), 2);
  f->SetAsString("-12.34");
  const TBcd b = NativeAs<TBcd>(f);
  EXPECT_EQ(zkBcdToStr(b, '.'), "-12.34");
  // -12.34 in ten-thousandths is -123400.
  EXPECT_EQ(f->AsCurrency(), Currency::FromRaw(-123400));
  EXPECT_EQ(f->AsVariant().VarType(), varFMTBcd);
  EXPECT_THROW(f->SetAsString("1.2.3"), EDatabaseError);
}

// One moment is written to three kinds of field. The date field keeps the day number, the time
// field the milliseconds since midnight, and the combined one both as a single count of
// milliseconds.
TEST_F(FieldKindsTest, DatesAndTimesUseDayNumbersAndMilliseconds) {
  const TDateTime when = zkEncodeDate(2001, 2, 3) + zkEncodeTime(12, 0, 0, 5);
  const double day = zkDateToDayNumber(2001, 2, 3);
  struct Case {
    TFieldType type;
    double native;
    TDateTime back;
  };
  // Noon and 5 ms is 12 * 3600 * 1000 + 5 = 43200005.
  const Case cases[] = {{ftDate, day, zkEncodeDate(2001, 2, 3)},
                        {ftTime, 43200005, zkEncodeTime(12, 0, 0, 5)},
                        {ftDateTime, day * zkMSecsPerDay + 43200005, when}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TField* f = OpenWith(c.type);
    f->SetAsDateTime(when);
    if (c.type == ftDateTime) {
      EXPECT_EQ(NativeAs<double>(f), c.native);
    } else {
      EXPECT_EQ(NativeAs<int32_t>(f), static_cast<int32_t>(c.native));
    }
    // The values are days, so 1e-9 is less than a tenth of a millisecond: room for rounding, but
    // not for a lost millisecond.
    EXPECT_NEAR(f->AsDateTime(), c.back, 1e-9);
    EXPECT_EQ(f->AsVariant().VarType(), varDate);
    ds->Cancel();
    ds->Close();
    ds->FieldDefs().Clear();
  }
  EXPECT_EQ(zkDateToDayNumber(1, 1, 1), 1);  // day 1 is 0001-01-01
}

TEST_F(FieldKindsTest, WideStringsAreFixedArraysCutWithoutSplittingAPair) {
  TField* f = OpenWith(ftWideString, 3);
  // Three units and a terminator at two bytes each.
  EXPECT_EQ(f->DataSize(), 8);
  f->SetAsWideString(u"abcd");
  EXPECT_EQ(f->AsWideString(), u"abc");
  const std::vector<uint8_t> bytes = Native(f);
  EXPECT_EQ(bytes[6], 0);  // terminator at unit 3
  EXPECT_EQ(bytes[7], 0);
  // The surrogate pair would fill units 2 and 3, but just unit 2 is left. Keeping half of it would
  // give invalid text, so the whole pair is dropped.
  f->SetAsWideString(u"ab\xD83D\xDE00");
  EXPECT_EQ(f->AsWideString(), u"ab");
  f->SetAsString("x\xE9");  // 1252
  EXPECT_EQ(f->AsWideString(), u"x\u00E9");
  EXPECT_EQ(f->AsString(), "x\xE9");
}

TEST_F(FieldKindsTest, BytesAndGuidFields) {
  TField* f = OpenWith(ftBytes, 4);
  // The length is given because the text contains a zero byte, which would end a C string. The
  // field then pads the three bytes with a zero to its fixed four.
  f->SetAsString(std::string("\x01\x00\x02", 3));
  EXPECT_EQ(Native(f), (std::vector<uint8_t>{1, 0, 2, 0}));
  const TzkVariant v = f->AsVariant();
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.Bytes(), (std::vector<uint8_t>{1, 0, 2, 0}));
  ds->Cancel();
  ds->Close();
  ds->FieldDefs().Clear();
  f = OpenWith(ftGuid, 38);
  // Thirty-two digits, four hyphens and two braces.
  EXPECT_EQ(f->Size(), 38);
  f->SetAsString("{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(f->AsString().size(), 38u);
}

TEST_F(FieldKindsTest, VariantsGoThroughTheKindsAccessorAndNullClears) {
  TField* f = OpenWith(ftInteger);
  f->SetAsVariant(TzkVariant::FromString("42"));
  EXPECT_EQ(f->AsInteger(), 42);
  f->SetAsVariant(TzkVariant::FromDouble(7.0));
  EXPECT_EQ(f->AsInteger(), 7);
  f->SetAsVariant(TzkVariant::Null());
  EXPECT_TRUE(f->IsNull());
  EXPECT_TRUE(f->AsVariant().IsNull());
  EXPECT_THROW(f->AsDateTime(), EDatabaseError);  // no such form
}

// A variant field computes its value; the base has none and takes none.
class TAnswerField : public TVariantField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  // Overriding this one method is enough: the inherited AsString builds its text from it, which
  // gives "42".
  TzkVariant AsVariant() const override { return TzkVariant::FromInteger(42); }
};

const TzkClassInfo& TAnswerField::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TAnswerField", &TVariantField::StaticClassInfo());
  return info;
}

TEST(VariantFieldTest, TheValueComesFromTheFieldAndCannotBeSet) {
  TzkComponentPtr<TzkMemDataSet> ds = TComponent::Create<TzkMemDataSet>();
  TVariantField* plain = TComponent::CreateOwned<TVariantField>(*ds);
  EXPECT_EQ(plain->DataSize(), 0);
  EXPECT_TRUE(plain->AsVariant().IsNull());
  EXPECT_EQ(plain->AsString(), "");
  EXPECT_THROW(plain->SetAsVariant(TzkVariant::FromInteger(1)), EDatabaseError);
  EXPECT_THROW(plain->SetAsString("x"), EDatabaseError);
  TAnswerField* answer = TComponent::CreateOwned<TAnswerField>(*ds);
  EXPECT_EQ(answer->AsString(), "42");
}

TEST_F(FieldKindsTest, CreateFieldsFollowsTheDefinitions) {
  ds->FieldDefs().Add("ID", ftInteger, 0, true);
  TFieldDef& hidden = ds->FieldDefs().Add("SECRET", ftInteger);
  // A hidden column gets no field, so five definitions make four fields. It still counts in the
  // numbering and is found as definition 2.
  hidden.Attributes = faHiddenCol | faReadonly;
  ds->FieldDefs().Add("CODE", ftString, 4).Attributes = faFixed;
  ds->FieldDefs().Add("REV", ftInteger).InternalCalcField = true;
  ds->FieldDefs().Add("RO", ftInteger).SetReadOnly(true);
  ds->Open();
  EXPECT_EQ(ds->FieldCount(), 4);
  EXPECT_EQ(ds->FindField("SECRET"), nullptr);
  EXPECT_TRUE(ds->FieldByName("ID")->Required());
  EXPECT_TRUE(dynamic_cast<TStringField*>(ds->FieldByName("CODE"))->FixedChar());
  EXPECT_EQ(ds->FieldByName("CODE")->Size(), 4);
  EXPECT_EQ(ds->FieldByName("REV")->FieldKind(), fkInternalCalc);
  EXPECT_TRUE(ds->FieldByName("RO")->ReadOnly());
  EXPECT_TRUE(ds->FieldDefs()[0].Required());
  EXPECT_EQ(ds->FieldDefs().Find("secret").FieldNo, 2);
  EXPECT_THROW(ds->FieldDefs().Find("NONE"), EDatabaseError);
}

// Counts the refreshes of its index definitions.
class TIndexedMemDataSet : public TzkMemDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TIndexDefs indexDefs{this};
  int refreshes = 0;
  void UpdateIndexDefs() override {
    ++refreshes;
    // The list is rebuilt from nothing, so a second refresh does not double the entries.
    indexDefs.Clear();
    indexDefs.Add("PK", "ID", ixPrimary | ixUnique);
    indexDefs.Add("BYNAME", "NAME;CITY", ixCaseInsensitive);
    indexDefs.Add("BYCITY", "CITY", 0);
    indexDefs.Add("EXPR", "NAME", ixExpression);
    // Marks the list as current; without it, lookups would refresh again and the count of one
    // would not hold.
    indexDefs.SetUpdated(true);
  }
};

const TzkClassInfo& TIndexedMemDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TIndexedMemDataSet", &TzkMemDataSet::StaticClassInfo());
  return info;
}

TEST(IndexDefsTest, IndexForFieldsPrefersAnExactListThenALeadingOne) {
  TzkComponentPtr<TIndexedMemDataSet> ds = TComponent::Create<TIndexedMemDataSet>();
  TIndexDefs& defs = ds->indexDefs;
  struct Case {
    const char* fields;
    bool caseInsensitive;
    const char* index;  // nullptr: none
  };
  // An index may serve a request that names just its leading fields, and a case-insensitive one
  // also serves a case-sensitive request, but not the reverse. EXPR lists exactly NAME and is
  // still passed over, because expression indexes do not take part. "NAM" fails since whole names
  // are compared.
  const Case cases[] = {
      {"ID", false, "PK"},         {"id", false, "PK"},          {"NAME;CITY", false, "BYNAME"},
      {"name", false, "BYNAME"},   {"NAME", true, "BYNAME"},     {"CITY", false, "BYCITY"},
      {"CITY", true, nullptr},     {"NAM", false, nullptr},      {"NAME;CITY;X", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    TIndexDef* def = defs.GetIndexForFields(c.fields, c.caseInsensitive);
    if (!c.index) {
      EXPECT_EQ(def, nullptr);
    } else {
      ASSERT_NE(def, nullptr);
      EXPECT_EQ(def->Name, c.index);
    }
  }
  EXPECT_EQ(ds->refreshes, 1);  // up to date after the first refresh
  try {
    // Raises where GetIndexForFields returns null.
    defs.FindIndexForFields("NOPE");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "No index for fields 'NOPE'");
  }
  EXPECT_EQ(defs.Find("byCity").Fields, "CITY");
  EXPECT_THROW(defs.Find("NONE"), EDatabaseError);
  // Marks the list as out of date, so the later Update has to call the dataset again and the count
  // becomes 2.
  defs.SetUpdated(false);
  TIndexDefs copy;
  copy.Assign(defs);
  EXPECT_EQ(copy.Count(), 4);
  EXPECT_EQ(copy.IndexOf("EXPR"), 3);
  defs.Update();
  EXPECT_EQ(ds->refreshes, 2);
}

TEST(ParamsTest, AssignValuesCopiesByNameAndLeavesTheRest) {
  TParams target;
  target.CreateParam(ftUnknown, "A", ptInput);
  target.CreateParam(ftInteger, "B", ptOutput).SetAsInteger(9);
  TParams source;
  source.CreateParam(ftUnknown, "a", ptInputOutput).SetAsString("x");
  source.CreateParam(ftUnknown, "C", ptResult).SetAsFloat(1.5);
  // "a" matches "A", which takes over type and direction along with the value. B has no
  // counterpart and keeps 9, and C is not added to the target.
  target.AssignValues(source);
  EXPECT_EQ(target.ParamByName("A").AsString(), "x");
  EXPECT_EQ(target.ParamByName("A").DataType, ftString);
  EXPECT_EQ(target.ParamByName("A").ParamType, ptInputOutput);
  EXPECT_EQ(target.ParamByName("B").AsInteger(), 9);
  EXPECT_EQ(target.FindParam("C"), nullptr);
  try {
    (void)target.ParamByName("C");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'C' not found");
  }
  EXPECT_EQ(static_cast<int>(ptUnknown), 0);
  EXPECT_EQ(static_cast<int>(ptResult), 4);
  TParam& p = target[0];
  // A cleared parameter is null, yet reading it as an integer gives 0 instead of an error.
  p.Clear();
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(p.AsInteger(), 0);
}

}  // namespace
