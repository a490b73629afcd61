// The field mappers between engine record bytes and platform field buffers:
// the two-way table over every engine type, padding, code-page translation,
// hidden and unmapped fields, and the registry by platform type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkdbConversion.h"
#include "zkdbError.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFmtBcd.h"
#include "zksdStartup.h"

namespace {

using TBytes = std::vector<uint8_t>;

// "41 42 00" -> bytes; "'ab'" -> the characters.
TBytes B(std::string_view spec) {
  // Spaces separate, a quote copies characters unchanged up to the next quote, and anything else
  // is read as two hex digits: "41 'ab'" gives 41 61 62. A spec must close its quotes and write
  // both digits of a byte, since the loop steps by two without looking.
  TBytes out;
  size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '\'') {
      const size_t end = spec.find('\'', i + 1);
      out.insert(out.end(), spec.begin() + static_cast<ptrdiff_t>(i) + 1, spec.begin() + static_cast<ptrdiff_t>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Copies the value's memory image, so the result is in the byte order of the host. The
// hand-written specs, such as "34 12" for a 16-bit number, assume little-endian; there
// Of<int32_t>(7) is 07 00 00 00.
template <class T>
TBytes Of(T value) {
  TBytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// The text goes through Currency, so it can carry at most four decimals, and the result is the
// whole TBcd structure, compared byte by byte. The check is an EXPECT because gtest's ASSERT
// macros return without a value and do not compile in a function that has a result.
TBytes BcdBytes(std::string_view text) {
  Currency c;
  EXPECT_TRUE(zkTryStrToCurr(text, c));
  const TBcd bcd = zkCurrToBcd(c);
  return Of(bcd);
}

// The members' order matters: the dictionary is built after the start guard and destroyed before
// it.
class ConversionTest : public ::testing::Test {
 protected:
  // The name comes from the current field count ("F0", "F1", ...), so a test can add as many
  // fields as it likes to the one dictionary without a name clash.
  TzkFieldDescriptor& Add(TzkFieldType type, int32_t units = 0, int32_t decimals = 0, bool required = false) {
    const std::string name = "F" + std::to_string(dict_.GetFieldsDescriptor()->GetFieldCount());
    return *dict_.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, decimals, required);
  }

  TzkDictionaryStarted started_;
  TzkDataDictionary dict_;
};

// One engine field: its stored bytes, the platform buffer they read as, and
// the engine bytes that buffer writes back (the stored bytes when empty).
struct TwoWay {
  // Used as the trace text, so a failure inside the loop names its case.
  const char* label;
  TzkFieldType type;
  int32_t units;
  // For strings a value equal to the units marks a fixed length; for BCD it is the number of
  // decimals.
  int32_t decimals;
  TFieldType vclType;
  // The size the field definition reports: characters without the terminator for strings, 38 for
  // the GUID text, 0 for types whose size is implied.
  int vclSize;
  TBytes engine;
  TBytes vcl;
  // Filled where the stored bytes are not the form a write produces: a Boolean stored as 01 comes
  // back as FF, and a ShortString with length byte 9 in 5 units comes back with length byte 5.
  TBytes writtenBack;
};

// Takes each case through the full path: field, platform definition, mapper, read, write. The
// mapper routines get bare pointers without lengths, so the buffers are sized from the expected
// bytes.
TEST_F(ConversionTest, EveryEngineTypeReadsAndWritesItsPlatformBuffer) {
  // 2.5 is exact in binary, so narrowing to double on reading and widening on writing give the
  // same bytes again.
  uint8_t ext[zkExtendedSize];
  zkDoubleToExtended(2.5, ext);
  // The first three groups of the text are stored low byte first: 78 56 34 12 reads as 12345678,
  // BC 9A as 9ABC and F0 DE as DEF0. The last eight bytes keep their order.
  const TBytes guid = B("78 56 34 12 BC 9A F0 DE 01 23 45 67 89 AB CD EF");
  // Currency and BCD are both stored as a 64-bit count of ten-thousandths: -12345 is -1.2345 and
  // 123400 is 12.34. The Word32 case passes its bits through unchanged, so 80000000 hex reads as
  // the lowest Integer; it is spelled as a subtraction because 2147483648 does not fit an int
  // literal.
  const TwoWay cases[] = {
      {"Boolean true", zktBoolean, 0, 0, ftBoolean, 0, B("01"), B("FF FF"), B("FF")},
      {"Boolean false", zktBoolean, 0, 0, ftBoolean, 0, B("00"), B("00 00"), {}},
      {"Char", zktChar, 1, 0, ftString, 1, B("'A'"), B("'A' 00"), {}},
      {"WideChar", zktWideChar, 1, 0, ftWideString, 1, B("41 04"), B("41 04 00 00"), {}},
      {"Byte", zktByte, 0, 0, ftWord, 0, B("FE"), B("FE 00"), {}},
      {"Word16", zktWord16, 0, 0, ftWord, 0, B("34 12"), B("34 12"), {}},
      {"Word32 high bit", zktWord32, 0, 0, ftInteger, 0, B("00 00 00 80"), Of<int32_t>(-2147483647 - 1), {}},
      {"Int8", zktInt8, 0, 0, ftSmallint, 0, B("FF"), B("FF FF"), {}},
      {"Int16", zktInt16, 0, 0, ftSmallint, 0, B("FE FF"), B("FE FF"), {}},
      {"Int32", zktInt32, 0, 0, ftInteger, 0, Of<int32_t>(-5), Of<int32_t>(-5), {}},
      {"Int64", zktInt64, 0, 0, ftLargeint, 0, Of<int64_t>(int64_t{1} << 40), Of<int64_t>(int64_t{1} << 40), {}},
      {"AutoInc", zktAutoInc, 0, 0, ftAutoInc, 0, Of<int32_t>(7), Of<int32_t>(7), {}},
      {"Single", zktSingle, 0, 0, ftFloat, 0, Of<float>(1.5f), Of<double>(1.5), {}},
      {"Double", zktDouble, 0, 0, ftFloat, 0, Of<double>(-0.25), Of<double>(-0.25), {}},
      {"Extended", zktExtended, 0, 0, ftFloat, 0, TBytes(ext, ext + zkExtendedSize), Of<double>(2.5), {}},
      {"Currency", zktCurrency, 0, 0, ftCurrency, 0, Of<int64_t>(-12345), Of<double>(-1.2345), {}},
      {"BCD 20/4", zktBCD, 20, 4, ftBCD, 0, Of<int64_t>(123400), BcdBytes("12.34"), {}},
      {"Guid", zktGuid, 0, 0, ftGuid, 38, guid, B("'{12345678-9ABC-DEF0-0123-456789ABCDEF}' 00"), {}},
      {"Date", zktDate, 0, 0, ftDate, 0, Of<int32_t>(730000), Of<int32_t>(730000), {}},
      {"Time", zktTime, 0, 0, ftTime, 0, Of<int32_t>(43200005), Of<int32_t>(43200005), {}},
      {"DateTime", zktDateTime, 0, 0, ftDateTime, 0, Of<double>(6.3e13), Of<double>(6.3e13), {}},
      {"Interval", zktInterval, 0, 0, ftDateTime, 0, Of<double>(86400000.0), Of<double>(86400000.0), {}},
      {"Blob", zktBlob, 0, 0, ftBlob, 0, Of<int64_t>(42), Of<int64_t>(42), {}},
      {"Memo", zktBlobMemo, 0, 0, ftMemo, 0, Of<int64_t>(43), Of<int64_t>(43), {}},
      {"WideMemo", zktBlobWideMemo, 0, 0, ftMemo, 0, Of<int64_t>(44), Of<int64_t>(44), {}},
      {"Graphic", zktBlobGraphic, 0, 0, ftGraphic, 0, Of<int64_t>(45), Of<int64_t>(45), {}},
      {"ByteArray", zktByteArray, 3, 0, ftBytes, 3, B("01 00 03"), B("01 00 03"), {}},
      {"ShortString", zktShortString, 5, 0, ftString, 5, B("02 'ab' 00 00 00"), B("'ab' 00 00 00 00"), {}},
      // A length byte beyond the units reads only the units.
      {"ShortString long", zktShortString, 5, 0, ftString, 5, B("09 'abcde'"), B("'abcde' 00"), B("05 'abcde'")},
      {"NullString", zktNullString, 4, 0, ftString, 4, B("'abc' 00 00"), B("'abc' 00 00"), {}},
      // No terminator within the units: the scan stops at the units.
      {"NullString full", zktNullString, 4, 0, ftString, 4, B("'abcd' 58"), B("'abcd' 00"), B("'abcd' 00")},
      {"WideString", zktWideString, 3, 0, ftWideString, 3, B("78 00 79 00 00 00 00 00"), B("78 00 79 00 00 00 00 00"),
       {}},
      // Fixed length (decimals = units): read fills spaces, write drops them.
      {"NullString fixed", zktNullString, 5, 5, ftString, 5, B("'ab' 00 00 00 00"), B("'ab   ' 00"), {}},
      {"ShortString fixed", zktShortString, 4, 4, ftString, 4, B("01 'a' 00 00 00"), B("'a   ' 00"), {}},
      {"WideString fixed", zktWideString, 3, 3, ftWideString, 3, B("61 00 00 00 00 00 00 00"),
       B("61 00 20 00 20 00 00 00"), {}},
  };
  for (const TwoWay& c : cases) {
    SCOPED_TRACE(c.label);
    TzkFieldDescriptor& field = Add(c.type, c.units, c.decimals);
    // Must hold before the raw pointers are used, or a routine could run past the vector. The
    // length includes the overhead of the type: ShortString with 5 units takes 6 bytes (length
    // byte first), NullString with 4 takes 5 and WideString with 3 takes 8 (terminator last).
    ASSERT_EQ(static_cast<size_t>(field.GetLength()), c.engine.size());

    // The three out parameters start with values that the table does not expect, so one left unset
    // shows up as a failure.
    TFieldType type = ftUnknown;
    TFieldAttributes attributes = 0xFF;
    int size = -1;
    TzkBaseVclFieldMapper::GetFieldDefInfoFor(field, type, attributes, size);
    EXPECT_EQ(type, c.vclType);
    EXPECT_EQ(size, c.vclSize);
    // BCD is excepted because its decimals are a scale: BCD 20/4 expects no attribute, while
    // NullString 5/5 expects faFixed.
    EXPECT_EQ(attributes, c.decimals > 0 && c.type != zktBCD ? faFixed : 0);

    TzkFieldReadMethod read;
    TzkFieldWriteMethod write;
    std::unique_ptr<TzkBaseVclFieldMapper> mapper = TzkBaseVclFieldMapper::CreateMapper(field, read, write);
    ASSERT_NE(read.code, nullptr);
    ASSERT_NE(write.code, nullptr);
    // Where the class makes no instance, the mapper is null and the object must be null as well.
    // Otherwise both methods point at the mapper, so it has to outlive their use.
    EXPECT_EQ(read.object, mapper.get());
    EXPECT_EQ(write.object, mapper.get());

    TBytes vcl(c.vcl.size(), 0);
    read.code(read.object, c.engine.data(), vcl.data());
    EXPECT_EQ(vcl, c.vcl);
    // The whole stored field is written: stale bytes do not survive.
    TBytes engine(c.engine.size(), 0xCC);
    // Writes from the table's platform bytes, not from the buffer just read, so a failed read does
    // not blur the result of the write.
    write.code(write.object, c.vcl.data(), engine.data());
    EXPECT_EQ(engine, c.writtenBack.empty() ? c.engine : c.writtenBack);
  }
}

// The types given units here get a mapper object of their own; the fixed-size ones are served by
// plain routines.
TEST_F(ConversionTest, StaticClassesMakeNoInstanceAndPerFieldOnesDo) {
  struct Case {
    TzkFieldType type;
    int32_t units;
    bool instance;
  };
  const Case cases[] = {{zktInt32, 0, false},    {zktBoolean, 0, false},    {zktGuid, 0, false},
                        {zktBCD, 10, true},      {zktByteArray, 4, true},   {zktShortString, 4, true},
                        {zktNullString, 4, true}, {zktWideString, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TzkFieldReadMethod read;
    TzkFieldWriteMethod write;
    std::unique_ptr<TzkBaseVclFieldMapper> mapper =
        TzkBaseVclFieldMapper::CreateMapper(Add(c.type, c.units), read, write);
    EXPECT_EQ(mapper != nullptr, c.instance);
    // The read routine is set in both kinds of case, so callers must not take a null mapper as a
    // sign that the field is unmapped.
    EXPECT_NE(read.code, nullptr);
    if (mapper) {
      // The class reached through the instance has to lead back to the engine type it was created
      // for.
      EXPECT_EQ(mapper->MapperClass().EngineFieldType(), c.type);
    }
  }
}

TEST_F(ConversionTest, EdgeRulesOfTheTable) {
  // These two and the mapper are reused down the test. CreateMapper refills the methods before the
  // assignment destroys the previous mapper, so neither is left pointing at a dead object.
  TzkFieldReadMethod read;
  TzkFieldWriteMethod write;

  // Any non-zero byte reads as true; true writes $FF.
  auto mapper = TzkBaseVclFieldMapper::CreateMapper(Add(zktBoolean), read, write);
  int16_t flag = 0;
  const uint8_t seven = 7;
  read.code(read.object, &seven, &flag);
  // -1 is the 16-bit value with all bits set; copying the stored 7 would give 7 here.
  EXPECT_EQ(flag, -1);
  // 1 instead of -1, to show that the write also tests for non-zero and does not copy the low
  // byte.
  flag = 1;
  uint8_t stored = 0;
  write.code(write.object, &flag, &stored);
  EXPECT_EQ(stored, 0xFF);

  // Currency: ten-thousandths rounded to the nearest.
  mapper = TzkBaseVclFieldMapper::CreateMapper(Add(zktCurrency), read, write);
  struct CurrencyCase {
    double value;
    int64_t raw;
  };
  // Scaled by 10000 the values are 12345.6, -12345.4 and 0.4, which round to 12346, -12345 and 0.
  // The last result lies above 2^53, where a double holds just even integers; it is even, so the
  // product is exact.
  for (const CurrencyCase& c : {CurrencyCase{1.23456, 12346}, CurrencyCase{-1.23454, -12345},
                                CurrencyCase{0.00004, 0}, CurrencyCase{922337203685.0, 9223372036850000}}) {
    int64_t raw = -1;
    write.code(write.object, &c.value, &raw);
    EXPECT_EQ(raw, c.raw) << c.value;
  }
  // Times 10000 this is still a finite double, but far outside a 64-bit integer. The range has to
  // be tested before the record is touched, which the unchanged 77 shows.
  const double huge = 1e300;
  int64_t untouched = 77;
  EXPECT_THROW(write.code(write.object, &huge, &untouched), EInvalidOp);
  EXPECT_EQ(untouched, 77);

  // RecRev: read as a read-only Integer; writing raises 10502.
  TzkFieldDescriptor& rev = Add(zktRecRev);
  TFieldType type = ftUnknown;
  TFieldAttributes attributes = 0;
  int size = 0;
  // The definition comes from the field descriptor alone, so it can be asked for before a mapper
  // exists.
  TzkBaseVclFieldMapper::GetFieldDefInfoFor(rev, type, attributes, size);
  EXPECT_EQ(type, ftInteger);
  EXPECT_EQ(attributes, faReadonly);
  mapper = TzkBaseVclFieldMapper::CreateMapper(rev, read, write);
  const int32_t value = 3;
  int32_t target = 0;
  // A try block instead of EXPECT_THROW, because the code and the text are examined too. FAIL()
  // leaves the test by returning, so the handler below cannot swallow it.
  try {
    write.code(write.object, &value, &target);
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(e.GetErrorCode(), 10502);
    EXPECT_NE(std::string(e.what()).find("RecRev fields are read-only"), std::string::npos) << e.what();
  }

  // The text is the one of the engine's GUID helpers.
  mapper = TzkBaseVclFieldMapper::CreateMapper(Add(zktGuid), read, write);
  // A new GUID on each run, so the expected text has to come from the helper and cannot be a
  // constant.
  const TGUID guid = zkNewGuid();
  uint8_t guidBytes[16];
  zkGuidToBytes(guid, guidBytes);
  // 32 hex digits, 4 hyphens, 2 braces and the terminator.
  char guidText[39];
  read.code(read.object, guidBytes, guidText);
  EXPECT_EQ(std::string(guidText), zkGuidToString(guid));
  // A GUID text that is none is refused.
  char text[39] = "{not a guid}";
  uint8_t bytes[16] = {};
  EXPECT_THROW(write.code(write.object, text, bytes), EConvertError);

  // A required field's definition is required.
  TzkBaseVclFieldMapper::GetFieldDefInfoFor(Add(zktInt32, 0, 0, true), type, attributes, size);
  EXPECT_EQ(attributes, faRequired);
}

TEST_F(ConversionTest, BcdIsNormalisedToTheFieldsPrecisionAndDecimals) {
  // The precision limits which values are accepted, not how they are stored: the record still
  // counts ten-thousandths.
  TzkFieldDescriptor& field = Add(zktBCD, 6, 2);  // 4 integer digits, 2 decimals
  TzkFieldReadMethod read;
  TzkFieldWriteMethod write;
  auto mapper = TzkBaseVclFieldMapper::CreateMapper(field, read, write);
  TBcd bcd;
  int64_t raw = 0;
  // Decimals beyond the field's are cut.
  bcd = zkStrToBcd("12.345", '.');
  write.code(write.object, &bcd, &raw);
  // Cut, not rounded: 12.345 becomes 12.34 and so 123400, where rounding up would give 123500.
  EXPECT_EQ(raw, 123400);
  // Integer digits beyond the precision overflow and leave the record alone.
  bcd = zkStrToBcd("12345.6", '.');
  // A marker to show that the refused write did not reach the record. 12345.6 has five integer
  // digits and the field allows 6 - 2 = 4.
  raw = 5;
  try {
    write.code(write.object, &bcd, &raw);
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985);
  }
  EXPECT_EQ(raw, 5);
  // Reading gives precision 32, scale 4 whatever the field.
  raw = -15000;
  TBcd out;
  read.code(read.object, &raw, &out);
  EXPECT_EQ(out.Precision, 32);
  EXPECT_EQ(out.Scale(), 4);
  // -15000 ten-thousandths. The text drops the trailing zeros although the scale stays 4.
  EXPECT_EQ(zkBcdToStr(out, '.'), "-1.5");
}

// Having a definition and having a mapper are separate matters: the hidden field has the first
// without the second, and the FmtBCD field has neither.
TEST_F(ConversionTest, HiddenAndFmtBcdFieldsGetNothing) {
  TzkFieldDescriptor& hidden = Add(zktInt32);
  hidden.SetHidden(true);
  TzkFieldDescriptor& fmt = Add(zktFmtBCD, 10, 2);
  struct Case {
    TzkFieldDescriptor* field;
    TFieldType type;
    TFieldAttributes attributes;
  };
  // The hidden field keeps a definition (hidden, read-only); FmtBCD none.
  for (const Case& c : {Case{&hidden, ftInteger, static_cast<TFieldAttributes>(faHiddenCol | faReadonly)},
                        Case{&fmt, ftUnknown, 0}}) {
    // Preset to wrong values, so that the FmtBCD case shows ftUnknown and 0 being written and not
    // merely left over.
    TFieldType type = ftString;
    TFieldAttributes attributes = 0xFF;
    int size = -1;
    TzkBaseVclFieldMapper::GetFieldDefInfoFor(*c.field, type, attributes, size);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(attributes, c.attributes);
    // The addresses are markers and are not called. They show that CreateMapper clears both
    // methods when it makes no mapper, so a caller can test the code pointer even if the variables
    // were used before.
    TzkFieldReadMethod read{reinterpret_cast<TzkFieldReadRoutine>(1), nullptr};
    TzkFieldWriteMethod write{reinterpret_cast<TzkFieldWriteRoutine>(1), nullptr};
    EXPECT_EQ(TzkBaseVclFieldMapper::CreateMapper(*c.field, read, write), nullptr);
    EXPECT_EQ(read.code, nullptr);
    EXPECT_EQ(write.code, nullptr);
  }
}

// Strings whose locale names a storage code page other than the default
// (1252) are translated while the platform field transliterates.
TEST_F(ConversionTest, StringsTranslateBetweenTheDefaultAndTheStorageCodePage) {
  TzkFieldDescriptor& field = Add(zktNullString, 4);
  // Set before the mapper is created, so the mapper is built for a field that already names its
  // storage page.
  field.AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  TzkFieldReadMethod read;
  TzkFieldWriteMethod write;
  auto mapper = TzkBaseVclFieldMapper::CreateMapper(field, read, write);
  ASSERT_NE(mapper, nullptr);

  // The read-back bytes are listed apart from the input because a character unknown to the storage
  // page is lost for good: E9 is stored as '?' and stays '?'.
  struct Case {
    TBytes vcl;        // 1252
    TBytes stored;     // 1251
    TBytes readBack;   // 1252
  };
  const Case cases[] = {
      {B("'a' 80 00 00 00"), B("'a' 88 00 00 00"), B("'a' 80 00 00 00")},  // the euro sign moves
      {B("E9 00 00 00 00"), B("'?' 00 00 00 00"), B("'?' 00 00 00 00")},   // no e-acute in 1251
      {B("00 00 00 00 00"), B("00 00 00 00 00"), B("00 00 00 00 00")},
      {B("'a' 80 'cd' 00"), B("'a' 88 'cd' 00"), B("'a' 80 'cd' 00")},  // all the units: within the buffer
  };
  for (const Case& c : cases) {
    // Four units and the terminator. The CC filling shows that a short text clears the rest of the
    // field.
    TBytes engine(5, 0xCC);
    write.code(write.object, c.vcl.data(), engine.data());
    EXPECT_EQ(engine, c.stored);
    TBytes vcl(5, 0);
    // Reads what the write above produced, so this is a real round trip.
    read.code(read.object, engine.data(), vcl.data());
    EXPECT_EQ(vcl, c.readBack);
  }

  // Without Transliterate the bytes pass unchanged; only a string field
  // says so (a field of another kind bound to the column leaves the
  // translation on whatever its own flag).
  const TBytes euro = B("80 00 00 00 00");
  // The integer field has to come first: once the string field has switched the translation off, a
  // write could no longer show that the integer field left it on.
  TzkComponentPtr<TIntegerField> number = TComponent::Create<TIntegerField>();
  number->SetTransliterate(false);
  mapper->FieldCreated(number.get());
  TBytes engine(5, 0xCC);
  write.code(write.object, euro.data(), engine.data());
  EXPECT_EQ(engine, B("88 00 00 00 00"));
  TzkComponentPtr<TStringField> platform = TComponent::Create<TStringField>();
  platform->SetTransliterate(false);
  mapper->FieldCreated(platform.get());
  write.code(write.object, euro.data(), engine.data());
  // The buffer still held 88 from the previous write, so 80 here proves a new, untranslated write.
  EXPECT_EQ(engine, euro);
}

TEST_F(ConversionTest, ATextThatOutgrowsTheUnitsInTheStorageCodePageIsRefused) {
  TzkFieldDescriptor& field = Add(zktShortString, 4, 4);  // fixed length
  // 65001 is UTF-8, where one character of the platform's page can take several bytes while the
  // field's room stays at four.
  field.AddLocaleDescriptor()->SetOverrideStorageCodePage(65001);
  TzkFieldReadMethod read;
  TzkFieldWriteMethod write;
  auto mapper = TzkBaseVclFieldMapper::CreateMapper(field, read, write);
  TBytes engine(5, 0xCC);
  // Two e-acutes take four bytes in UTF-8: they fit; trailing spaces go.
  const TBytes fits = B("E9 E9 20 20 00");
  // The order of the steps matters: the trailing spaces go before the size is checked. With them
  // the translated text would be six bytes and would be refused.
  write.code(write.object, fits.data(), engine.data());
  // The length byte counts stored bytes, four, not the two characters.
  EXPECT_EQ(engine, B("04 C3 A9 C3 A9"));
  TBytes vcl(5, 0);
  read.code(read.object, engine.data(), vcl.data());
  // The padding follows the translation back: it fills up to four characters, although the stored
  // text already took all four bytes.
  EXPECT_EQ(vcl, B("E9 E9 20 20 00"));  // padded back to the fixed length

  // Three characters of two bytes each make six, beyond the four units.
  const TBytes grows = B("E9 E9 E9 00 00");
  try {
    write.code(write.object, grows.data(), engine.data());
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Insufficient field size after translation into storage codepage [no error code]");
  }
  // The size is checked before the record is written, so the value of the earlier write is still
  // complete.
  EXPECT_EQ(engine, B("04 C3 A9 C3 A9"));  // unchanged
}

TEST(ConversionRegistryTest, PlatformTypesChooseAnEngineTypeAndLength) {
  // This test has no fixture, so it holds the start guard itself for as long as it uses the
  // registry.
  TzkDictionaryStarted started;
  struct Case {
    TFieldType vclType;
    int size;
    TzkFieldType engineType;  // zktFmtBCD: none registered
    int32_t length;
  };
  // The length is in bytes and depends on the type: Bytes and String take over the given size,
  // WideString 20 gives 22, and Guid answers 16 although its text size is 38.
  const Case cases[] = {
      {ftBoolean, 0, zktBoolean, 1},       {ftWord, 0, zktWord16, 2},         {ftSmallint, 0, zktInt16, 2},
      {ftInteger, 0, zktInt32, 4},         {ftLargeint, 0, zktInt64, 8},      {ftAutoInc, 0, zktAutoInc, 4},
      {ftFloat, 0, zktDouble, 8},          {ftCurrency, 0, zktCurrency, 8},   {ftBCD, 0, zktBCD, 8},
      {ftDate, 0, zktDate, 4},             {ftTime, 0, zktTime, 4},           {ftDateTime, 0, zktDateTime, 8},
      {ftBlob, 0, zktBlob, 8},             {ftFmtMemo, 0, zktBlob, 8},        {ftParadoxOle, 0, zktBlob, 8},
      {ftDBaseOle, 0, zktBlob, 8},         {ftTypedBinary, 0, zktBlob, 8},    {ftMemo, 0, zktBlobMemo, 8},
      {ftGraphic, 0, zktBlobGraphic, 8},   {ftBytes, 5, zktByteArray, 5},     {ftString, 11, zktNullString, 11},
      {ftFixedChar, 4, zktNullString, 4},  {ftWideString, 20, zktWideString, 22}, {ftGuid, 38, zktGuid, 16},
      {ftVarBytes, 5, zktFmtBCD, 0},       {ftVariant, 0, zktFmtBCD, 0},      {ftTimeStamp, 0, zktFmtBCD, 0},
      {ftFMTBcd, 0, zktFmtBCD, 0},         {ftUnknown, 0, zktFmtBCD, 0},
  };
  // Counts over the whole range of platform types, so a class registered for a type missing from
  // the table is noticed: the table has 24 types with an engine type and 5 without.
  int registered = 0;
  for (int t = 0; t < zkVclFieldTypeCount; ++t) {
    if (TzkBaseVclFieldMapper::ClassForVclType(static_cast<TFieldType>(t))) ++registered;
  }
  EXPECT_EQ(registered, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.vclType));
    TzkFieldType engineType = zktFmtBCD;  // stays when no class answers
    int32_t length = -1;
    // Without a class the two results behave differently: the length is set to 0, while the engine
    // type keeps the caller's value. A caller has to preset the type to recognise this.
    TzkBaseVclFieldMapper::EngineTypeForVclType(c.vclType, c.size, length, engineType);
    EXPECT_EQ(engineType, c.engineType);
    EXPECT_EQ(length, c.length);
  }
  int engineTypes = 0;
  for (int t = 0; t < zkFieldTypeCount; ++t) {
    if (TzkBaseVclFieldMapper::ClassForEngineType(t)) ++engineTypes;
  }
  EXPECT_EQ(engineTypes, 30);  // every type but FmtBCD
  // The 30 mapped types and FmtBCD fill the numbers 0 to 30, so 31 is the first one outside and
  // must give null.
  EXPECT_EQ(TzkBaseVclFieldMapper::ClassForEngineType(31), nullptr);
}

}  // namespace
