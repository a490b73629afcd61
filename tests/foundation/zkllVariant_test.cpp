/*
 * Exercises the variant value type: building values by kind, converting them, comparing them,
 * copying and moving them, and reusing their text buffers. Many checks go through Identical, which
 * wants the same kind as well as the same value, so a conversion that gives the right number in
 * the wrong width still fails. One table drives the bulk of the conversions and pairs a source and
 * a target kind with either the expected value or the exact error text. The kind names checked
 * first reappear inside those error texts, so a change to a name shows up in both places.
 */
#include "zkllVariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zkllDateUtils.h"
#include "zkllUtils.h"

namespace {

using V = TzkVariant;

// An array kind is varArray or-ed with its element kind, and its name is the element name behind
// "Array". A code without a name of its own falls back to a dollar sign and four hex digits, so
// 0x0123 gives $0123.
TEST(zkllVariant, KindNamesAreTheRunTimeNames) {
  struct Case {
    TVarType type;
    const char* name;
  } cases[] = {
      {varEmpty, "Empty"},       {varNull, "Null"},         {varSmallint, "Smallint"},
      {varInteger, "Integer"},   {varSingle, "Single"},     {varDouble, "Double"},
      {varCurrency, "Currency"}, {varDate, "Date"},         {varOleStr, "OleStr"},
      {varBoolean, "Boolean"},   {varDecimal, "Decimal"},   {varShortInt, "ShortInt"},
      {varByte, "Byte"},         {varWord, "Word"},         {varLongWord, "LongWord"},
      {varInt64, "Int64"},       {varUInt64, "UInt64"},     {varString, "String"},
      {varFMTBcd, "FMTBcdVariantType"},
      {varArray | varByte, "Array Byte"},
      {varArray | varVariant, "Array Variant"},
      {0x0123, "$0123"},
  };
  for (const Case& c : cases) EXPECT_EQ(zkVarTypeAsText(c.type), c.name);
}

// A default-built variant is Empty, not Null. IsNullOrEmpty is the one query here that treats the
// two alike.
TEST(zkllVariant, EmptyAndNullStayApart) {
  const V empty, null = V::Null();
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsNull());
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(empty.Identical(null));
  EXPECT_TRUE(empty.IsNullOrEmpty() && null.IsNullOrEmpty());
  // Empty reads as zero, nothing and false; Null refuses every conversion.
  EXPECT_EQ(empty.AsInteger(), 0);
  EXPECT_EQ(empty.AsAnsiString(), "");
  EXPECT_FALSE(empty.AsBoolean());
  // zkVarToStr is the lenient route to text: it gives an empty string for Null, while AsType to a
  // string kind raises, as the loop below shows.
  EXPECT_EQ(zkVarToStr(null), "");
  for (TVarType target : {varInteger, varDouble, varBoolean, varString, varOleStr, varCurrency, varDate, varInt64}) {
    try {
      // FAIL returns from the test instead of throwing, so the catch below cannot mistake a
      // missing exception for the expected one.
      null.AsType(target);
      FAIL() << zkVarTypeAsText(target);
    } catch (const EVariantTypeCastError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not convert variant of type (Null) into type (" + zkVarTypeAsText(target) + ")");
    }
  }
}

// Each factory keeps its own kind instead of widening to Integer. 4000000000 lies above the signed
// 32-bit maximum of 2147483647, so a LongWord read through a signed path would come out negative,
// and UINT64_MAX does the same job for 64 bits.
TEST(zkllVariant, IntegerWidthsAreKept) {
  EXPECT_EQ(V::FromShortInt(-5).VarType(), varShortInt);
  EXPECT_EQ(V::FromByte(200).VarType(), varByte);
  EXPECT_EQ(V::FromSmallInt(-5).VarType(), varSmallint);
  EXPECT_EQ(V::FromWord(60000).VarType(), varWord);
  EXPECT_EQ(V::FromLongWord(4000000000u).AsInt64(), 4000000000);
  EXPECT_EQ(V::FromUInt64(UINT64_MAX).AsUInt64(), UINT64_MAX);
  EXPECT_TRUE(V::FromWord(1).IsInteger());
  // The kind predicates are not nested the obvious way: a Boolean is ordinal but no integer, a
  // Currency counts as a float although it is built from a scaled whole number, and a date is not
  // numeric at all.
  EXPECT_FALSE(V::FromBoolean(true).IsInteger());
  EXPECT_TRUE(V::FromBoolean(true).IsOrdinal());
  EXPECT_TRUE(V::FromCurrency(Currency()).IsFloat());
  EXPECT_FALSE(V::FromDate(0).IsNumeric());
}

// One conversion of the table: a source value, a target kind and either the
// expected result or the expected error text.
struct ConversionCase {
  // Printed with each failure, since all rows share the same assertion lines.
  const char* label;
  V source;
  TVarType target;
  // Compared only when error is null; rows that expect an error leave it Empty.
  V expected;
  const char* error;  // nullptr: success
};

TEST(zkllVariant, CoercionTable) {
  // The euro sign is the single byte 0x80 in code page 1252. Rows that use it prove that text is
  // converted through a code page in both directions; plain widening of the byte would give
  // U+0080.
  const std::u16string euro = u"\u20AC";
  // A raw Currency counts ten-thousandths: 15000 is 1.5, and 1.23456 becomes 12345.6, rounded to
  // 12346. A Decimal lists scale, sign, high 32 bits and low 64 bits, so {2, true, 0, 12345} is
  // -123.45. Ties go to the even neighbour, hence 2.5 gives 2 but 3.5 gives 4, and text "1.5"
  // gives 2. 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if
  // integer text takes a detour through floating point.
  const ConversionCase cases[] = {
      {"int to double", V::FromInteger(5), varDouble, V::FromDouble(5), nullptr},
      {"double rounds half to even", V::FromDouble(2.5), varInteger, V::FromInteger(2), nullptr},
      {"double rounds 3.5 up", V::FromDouble(3.5), varInteger, V::FromInteger(4), nullptr},
      {"negative tie", V::FromDouble(-2.5), varInteger, V::FromInteger(-2), nullptr},
      {"double too big for Integer", V::FromDouble(1e10), varInteger, V(),
       "Overflow while converting variant of type (Double) into type (Integer)"},
      {"NaN into Int64", V::FromDouble(std::nan("")), varInt64, V(),
       "Overflow while converting variant of type (Double) into type (Int64)"},
      {"Int64 too big for Integer", V::FromInt64(3000000000LL), varInteger, V(),
       "Overflow while converting variant of type (Int64) into type (Integer)"},
      {"byte range", V::FromInteger(256), varByte, V(),
       "Overflow while converting variant of type (Integer) into type (Byte)"},
      {"UInt64 beyond Int64", V::FromUInt64(UINT64_MAX), varInt64, V(),
       "Overflow while converting variant of type (UInt64) into type (Int64)"},
      {"text to integer", V::FromString("12"), varInteger, V::FromInteger(12), nullptr},
      {"float text to integer", V::FromString("1.5"), varInteger, V::FromInteger(2), nullptr},
      {"big integer text is exact", V::FromString("9007199254740993"), varInt64,
       V::FromInt64(9007199254740993LL), nullptr},
      {"bad text", V::FromString("abc"), varInteger, V(),
       "Could not convert variant of type (String) into type (Integer)"},
      {"bad wide text", V::FromWideString(u"x"), varDouble, V(),
       "Could not convert variant of type (OleStr) into type (Double)"},
      {"true is -1", V::FromBoolean(true), varInteger, V::FromInteger(-1), nullptr},
      {"boolean text", V::FromBoolean(false), varString, V::FromString("False"), nullptr},
      {"text TRUE", V::FromString(" true "), varBoolean, V::FromBoolean(true), nullptr},
      {"numeric text to boolean", V::FromString("0"), varBoolean, V::FromBoolean(false), nullptr},
      {"other text to boolean", V::FromString("yes"), varBoolean, V(),
       "Could not convert variant of type (String) into type (Boolean)"},
      {"currency text", V::FromCurrency(Currency::FromRaw(15000)), varString, V::FromString("1.5"), nullptr},
      {"currency to integer, ties to even", V::FromCurrency(Currency::FromRaw(25000)), varInteger,
       V::FromInteger(2), nullptr},
      {"double to currency", V::FromDouble(1.23456), varCurrency, V::FromCurrency(Currency::FromRaw(12346)),
       nullptr},
      {"double too big for currency", V::FromDouble(1e300), varCurrency, V(),
       "Overflow while converting variant of type (Double) into type (Currency)"},
      {"double too big for single", V::FromDouble(1e39), varSingle, V(),
       "Overflow while converting variant of type (Double) into type (Single)"},
      {"double text", V::FromDouble(0.1), varString, V::FromString("0.1"), nullptr},
      {"single text is widened", V::FromSingle(0.1f), varString, V::FromString("0.100000001490116"), nullptr},
      {"int64 text", V::FromInt64(INT64_MIN), varString, V::FromString("-9223372036854775808"), nullptr},
      {"wide to 8-bit", V::FromWideString(euro), varString, V::FromString("\x80"), nullptr},
      {"8-bit to wide", V::FromString("\x80"), varOleStr, V::FromWideString(euro), nullptr},
      {"date text", V::FromDate(38776.5), varString, V::FromString("2/28/2006 12:00:00 PM"), nullptr},
      {"text to date", V::FromString("2/28/2006"), varDate, V::FromDate(38776), nullptr},
      {"bad date text", V::FromString("2006-02-28"), varDate, V(),
       "Could not convert variant of type (String) into type (Date)"},
      {"number to date", V::FromInteger(2), varDate, V::FromDate(2), nullptr},
      {"bcd to double", V::FromBcd(zkStrToBcd("123.45", '.')), varDouble, V::FromDouble(123.45), nullptr},
      {"bcd to text", V::FromBcd(zkStrToBcd("-0.50", '.')), varString, V::FromString("-0.50"), nullptr},  // scale = precision keeps zeros
      {"bcd to currency", V::FromBcd(zkStrToBcd("123.45", '.')), varCurrency,
       V::FromCurrency(Currency::FromRaw(1234500)), nullptr},
      {"bcd too big for currency", V::FromBcd(zkStrToBcd("1000000000000000", '.')), varCurrency, V(),
       "Overflow while converting variant of type (FMTBcdVariantType) into type (Currency)"},
      {"text to bcd", V::FromString("12.50"), varFMTBcd, V::FromBcd(zkStrToBcd("12.50", '.')), nullptr},
      {"decimal to text", V::FromDecimal({2, true, 0, 12345}), varString, V::FromString("-123.45"), nullptr},
      {"decimal to int", V::FromDecimal({2, false, 0, 12350}), varInteger, V::FromInteger(124), nullptr},
      {"currency to decimal", V::FromCurrency(Currency::FromRaw(15000)), varDecimal,
       V::FromDecimal({4, false, 0, 15000}), nullptr},
      {"bytes to text", V::FromByteArray({1, 2}), varString, V(),
       "Could not convert variant of type (Array Byte) into type (String)"},
      {"bytes to integer", V::FromByteArray({1, 2}), varInteger, V(),
       "Could not convert variant of type (Array Byte) into type (Integer)"},
      {"empty to text", V(), varOleStr, V::FromWideString(u""), nullptr},
      {"to null", V::FromInteger(1), varNull, V::Null(), nullptr},
  };
  for (const ConversionCase& c : cases) {
    if (c.error == nullptr) {
      V result;
      // An unexpected exception ends the test here, because there would be no result worth
      // comparing.
      ASSERT_NO_THROW(result = c.source.AsType(c.target)) << c.label;
      // Identical also checks the kind, so Integer 5 would not pass where Double 5 is expected.
      // The failure text adds the kind name because both would print the same digits.
      EXPECT_TRUE(result.Identical(c.expected)) << c.label << ": got " << zkVarToStr(result) << " ("
                                                << result.TypeName() << ")";
    } else {
      try {
        c.source.AsType(c.target);
        // ADD_FAILURE records the problem and carries on, so the remaining rows still run.
        ADD_FAILURE() << c.label << ": no exception";
      } catch (const EVariantError& e) {
        // One catch serves failed casts and overflows alike; the exact text tells them apart and
        // also proves that the source and target kinds are named in the right order.
        EXPECT_STREQ(e.what(), c.error) << c.label;
      }
    }
  }
}

// Passing settings overrides the default separators for that one call. Locale 0x0407 is German
// (Germany), with a decimal comma and day.month.year dates.
TEST(zkllVariant, FormatSettingsDecideSeparators) {
  const TzkFormatSettings& german = zkGetLocaleFormatSettings(0x0407);
  EXPECT_EQ(V::FromDouble(2.5).AsAnsiString(&german), "2,5");
  EXPECT_EQ(V::FromString("2,5").AsDouble(&german), 2.5);
  // Without the German settings the comma is no decimal separator, so the text is refused as a
  // whole rather than read as 2 or 25.
  EXPECT_THROW(V::FromString("2,5").AsDouble(), EVariantTypeCastError);
  // Raw 12345 is 1.2345, so all four decimals of a Currency reach the text.
  EXPECT_EQ(V::FromCurrency(Currency::FromRaw(12345)).AsAnsiString(&german), "1,2345");
  EXPECT_EQ(V::FromDate(38776).AsAnsiString(&german), "28.02.2006");
}

// The low bound defaults to 1, and the high bound is low bound plus count minus 1: 1 + 3 - 1 = 3,
// 0 + 3 - 1 = 2, and for no bytes 1 + 0 - 1 = 0, one below the low bound.
TEST(zkllVariant, ByteArraysKeepTheirBounds) {
  V bytes = V::FromByteArray({10, 20, 30});
  EXPECT_TRUE(bytes.IsByteArray());
  EXPECT_EQ(bytes.ArrayLowBound(), 1);
  EXPECT_EQ(bytes.ArrayHighBound(), 3);
  EXPECT_EQ(bytes.ArrayCount(), 3u);
  V zeroBased = V::FromByteArray({10, 20, 30}, 0);
  EXPECT_EQ(zeroBased.ArrayHighBound(), 2);
  // Bounds are part of the value: the same three bytes with another low bound are not identical.
  EXPECT_FALSE(bytes.Identical(zeroBased));
  V empty = V::FromByteArray(std::vector<uint8_t>());
  EXPECT_EQ(empty.ArrayHighBound(), 0);
  // Reading Bytes from a variant of another kind raises an assertion error instead of returning an
  // empty vector.
  EXPECT_THROW(V::FromInteger(1).Bytes(), EAssertionFailed);
}

TEST(zkllVariant, VariantArraysCopyDeeplyAndCheckIndexes) {
  V array = V::FromArray({V::FromInteger(1), V::FromString("two"), V::Null()}, 0);
  EXPECT_EQ(array.TypeName(), "Array Variant");
  EXPECT_EQ(array.Item(1).AnsiValue(), "two");
  EXPECT_TRUE(array.Item(2).IsNull());
  try {
    // With low bound 0 and three items the valid indexes are 0 to 2, so 3 is the first one past
    // the end.
    array.Item(3);
    FAIL();
  } catch (const EVariantBadIndexError& e) {
    EXPECT_STREQ(e.what(), "Variant or safe array index out of bounds");
  }
  EXPECT_THROW(array.Item(-1), EVariantBadIndexError);
  V copy = array;
  // Item returns a reference that can be assigned through. Writing to the copy must leave the
  // source at 1, which fails if both share their elements.
  copy.Item(0) = V::FromInteger(99);
  EXPECT_EQ(array.Item(0).AsInteger(), 1);
  EXPECT_FALSE(copy.Identical(array));
  // An array inside an array, plus a byte array, makes copying, moving and comparing descend more
  // than one level.
  V nested = V::FromArray({array, V::FromByteArray({1})}, 1);
  V nestedCopy = nested;
  EXPECT_TRUE(nestedCopy.Identical(nested));
  V moved = std::move(nested);
  EXPECT_TRUE(nested.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from variant is Empty
  EXPECT_TRUE(moved.Identical(nestedCopy));
  V assigned;
  assigned = nestedCopy;
  const V& self = assigned;  // through a reference: a plain `x = x` draws a compiler warning
  assigned = self;           // self-assignment keeps the value
  EXPECT_TRUE(assigned.Identical(nestedCopy));
}

TEST(zkllVariant, IdenticalComparesKindAndValue) {
  // NaN differs from itself under ==, but Identical treats two NaN values as the same.
  EXPECT_TRUE(V::FromDouble(std::nan("")).Identical(V::FromDouble(std::nan(""))));
  EXPECT_FALSE(V::FromInteger(1).Identical(V::FromInt64(1)));
  EXPECT_FALSE(V::FromString("a").Identical(V::FromWideString(u"a")));
  EXPECT_TRUE(V::FromBcd(zkStrToBcd("1.5", '.')).Identical(V::FromBcd(zkStrToBcd("1.5", '.'))));
  // The scale counts too: 1.5 and 1.50 are equal as numbers but not identical as BCD values.
  EXPECT_FALSE(V::FromBcd(zkStrToBcd("1.5", '.')).Identical(V::FromBcd(zkStrToBcd("1.50", '.'))));
}

TEST(zkllVariant, InPlaceTextReusesTheBufferAcrossKinds) {
  // A work value read row by row: text, then a number, then text again
  // keeps one allocation while the text fits.
  V v;
  // The text has to exceed the small-string buffer of std::u16string. Shorter text would live
  // inside the string object, and the address checks below would say nothing about a kept
  // allocation.
  v.AssignWideText(u"a text long enough to live on the heap");
  const char16_t* buffer = v.WideValue().data();
  v.SetInteger(7);
  EXPECT_EQ(v.VarType(), varInteger);
  EXPECT_EQ(v.AsInteger(), 7);
  v = V::FromDouble(2.5);  // copies and moves of numbers keep it too
  EXPECT_EQ(v.AsDouble(), 2.5);
  v.AssignWideText(u"shorter");
  EXPECT_EQ(v.WideValue(), u"shorter");
  EXPECT_EQ(v.WideValue().data(), buffer);
  // The returned string is the variant's own storage, so writing through the reference sets its
  // value without a further assignment.
  std::u16string& out = v.ResetWideText();
  EXPECT_EQ(out.data(), buffer);
  out = u"written in place";
  EXPECT_EQ(v.AsWideString(), u"written in place");
  // 8-bit text is another buffer; a copy holds only the current value.
  v.AssignAnsiText("abc");
  EXPECT_EQ(v.VarType(), varString);
  EXPECT_EQ(v.AnsiValue(), "abc");
  v.SetBoolean(true);
  // The source may still hold spare text buffers at this point, yet the copy must compare as a
  // plain Boolean.
  const V copy = v;
  EXPECT_TRUE(copy.Identical(V::FromBoolean(true)));
  V moved = std::move(v);
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_TRUE(moved.AsBoolean());
  // Arrays are not kept once a number replaces them.
  V bytes = V::FromByteArray(std::vector<uint8_t>{1, 2, 3});
  bytes = V::FromInt64(5);
  EXPECT_TRUE(bytes.Identical(V::FromInt64(5)));
  bytes = V::FromByteArray(std::vector<uint8_t>{4});
  EXPECT_EQ(bytes.Bytes(), std::vector<uint8_t>{4});
}

// A DECIMAL takes scales 0 to 28, so 29 is the first one refused, already when the variant is
// built.
TEST(zkllVariant, DecimalScaleIsChecked) {
  EXPECT_THROW(V::FromDecimal({29, false, 0, 1}), EVariantOverflowError);
  // 2^96 - 1 is the largest magnitude.
  const V big = V::FromDecimal({0, false, 0xFFFFFFFFu, UINT64_MAX});
  EXPECT_EQ(big.AsAnsiString(), "79228162514264337593543950335");
  // 2^96 is one more than the 96 bits of magnitude can hold, so the BCD value is valid but its
  // conversion overflows.
  EXPECT_THROW(V::FromBcd(zkStrToBcd("79228162514264337593543950336", '.')).AsType(varDecimal),
               EVariantOverflowError);
}

}  // namespace
