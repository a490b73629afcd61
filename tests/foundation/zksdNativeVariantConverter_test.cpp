/*
 * Checks how record field values are converted between native byte buffers and TzkVariant, in both
 * directions, together with the range checks and name tables that go with them. Expected bytes are
 * built by small helpers, and two wrappers call the converter: one reads a buffer into a variant,
 * the other writes a variant into a buffer filled with 0xCC. Tests that must look at the buffer
 * after a refused write call the converter directly, because the wrapper's buffer is lost when an
 * exception passes through it. The tests share no mutable state and can run in any order.
 */
#include "zksdNativeVariantConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "zkllDateUtils.h"
#include "zkllException.h"
#include "zkllRandom.h"
#include "zkllUtils.h"

namespace {

using V = TzkVariant;
using Bytes = std::vector<uint8_t>;

// Fixed settings keep texts such as "2/28/2006" and "1.5" from depending on the locale of the
// machine that runs the tests.
const TzkFormatSettings& US() { return zkGetLocaleFormatSettings(1033); }

// Lowest byte first, keeping only the low `size` bytes: LE(65535, 2) gives FF FF. Negative numbers
// are cast to uint64_t by the caller, so their two's complement bytes come out. `size` must not
// exceed 8, or the shift would reach the width of the value.
Bytes LE(uint64_t value, int size) {
  Bytes b(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

// Copies the bit pattern as it lies in memory, so a comparison with the result is exact to the
// last bit.
Bytes DoubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}

// Copies up to the first zero byte of `s` and leaves zeros behind it, which serve as terminator
// and padding. `length` must be at least strlen(s), otherwise the copy runs past the vector.
Bytes Text(const char* s, size_t length) {
  Bytes b(length, 0);
  std::memcpy(b.data(), s, std::strlen(s));
  return b;
}

// The converter is told the exact size of `native`, so a test makes a field too short simply by
// passing fewer bytes.
V ToVariant(TzkFieldType type, const Bytes& native, int codePage = 0, int units = 0, int decimals = 0) {
  V v;
  zkNativeToVariant(type, codePage, units, v, static_cast<int32_t>(native.size()), native.data(), decimals);
  return v;
}

Bytes ToNative(TzkFieldType type, const V& v, size_t length, int codePage = 0, int units = 0, int decimals = 0,
               bool truncate = false) {
  // The 0xCC filler tells bytes the converter zeroed from bytes it never wrote; with a zeroed
  // buffer both would look alike.
  Bytes b(length, 0xCC);
  // The converter takes decimals before units, the reverse of this wrapper's parameters. Direct
  // calls further down end in "0, 10", meaning no decimals and ten units.
  zkVariantToNativeFmt(US(), type, codePage, truncate, static_cast<int32_t>(length), b.data(), v, decimals, units);
  return b;
}

// Catches only E and classes derived from it; another exception escapes and fails the test. The
// text is copied into the result before the exception object is gone, and a missing exception
// shows up as a readable mismatch instead of an empty string.
template <class E>
std::string ConverterMessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// One native form and the one variant it must match in both directions. The three numbers stand in
// the order the wrappers take them.
struct TwoWayCase {
  const char* label;
  TzkFieldType type;
  int codePage, units, decimals;
  Bytes native;
  V value;
};

TEST(zksdNativeVariantConverter, TwoWayTableOverTheStorableTypes) {
  const TGUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  Bytes guidBytes(16);
  zkGuidToBytes(guid, guidBytes.data());
  // An 80-bit float, low byte first: a 64-bit significand whose top bit is the explicit leading 1,
  // then the exponent 0x3FFF. That is the bias of 16383, so the value is 1.0 times 2 to the power
  // 0.
  const Bytes extendedOne = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  // A length byte of 3, the text, then two zero bytes. The literal is split because a, b and c are
  // hex digits and would otherwise be read as part of the \x escape.
  Bytes shortString = Text("\x03" "abc", 6);
  // Two UTF-16 units, low byte first, in a field of three units; the fourth unit is the
  // terminator.
  Bytes wide = {'a', 0, 0xAC, 0x20, 0, 0, 0, 0};
  // Precision 5, then 2 decimals, then two digits to a byte: 1 2 3 4 5 with the last half byte
  // unused, which is 123.45.
  Bytes fmtBcd = {5, 2, 0x12, 0x34, 0x50};

  // Unsigned 32-bit values from 2^31 up are read as Double, as they no longer fit an Integer
  // variant. Currency and BCD count ten-thousandths, so -15000 is -1.5. Native dates count days
  // from 0001-01-01 as 1, and variant date 0 is day 693594. A DateTime counts milliseconds: 693593
  // days plus 21600000 is day -1 at 06:00. It reads as -1.25 and not -0.75, because the fraction
  // of a negative variant date is the time of day, counted forward.
  const TwoWayCase cases[] = {
      {"Boolean true", zktBoolean, 0, 0, 0, {1}, V::FromBoolean(true)},
      {"Boolean false", zktBoolean, 0, 0, 0, {0}, V::FromBoolean(false)},
      {"Char", zktChar, 0, 1, 0, {'A'}, V::FromString("A")},
      {"Char in a code page", zktChar, 1252, 1, 0, {0x80}, V::FromInteger(0x20AC)},
      {"WideChar", zktWideChar, 0, 1, 0, {0xAC, 0x20}, V::FromWideString(u"\u20AC")},
      {"Byte", zktByte, 0, 3, 0, {255}, V::FromInteger(255)},
      {"Word16", zktWord16, 0, 5, 0, LE(65535, 2), V::FromInteger(65535)},
      {"Word32 below 2^31", zktWord32, 0, 10, 0, LE(2147483647, 4), V::FromInteger(2147483647)},
      {"Word32 at 2^31", zktWord32, 0, 10, 0, LE(2147483648u, 4), V::FromDouble(2147483648.0)},
      {"Word32 maximum", zktWord32, 0, 10, 0, LE(4294967295u, 4), V::FromDouble(4294967295.0)},
      {"Int8", zktInt8, 0, 3, 0, {0x80}, V::FromInteger(-128)},
      {"Int16", zktInt16, 0, 5, 0, LE(0x8000, 2), V::FromInteger(-32768)},
      {"Int32", zktInt32, 0, 10, 0, LE(0x80000000u, 4), V::FromInteger(INT32_MIN)},
      {"Int64", zktInt64, 0, 20, 0, LE(0x8000000000000000ull, 8), V::FromInt64(INT64_MIN)},
      {"AutoInc", zktAutoInc, 0, 10, 0, LE(7, 4), V::FromInteger(7)},
      {"RecRev", zktRecRev, 0, 10, 0, LE(0xFFFFFFFFu, 4), V::FromDouble(4294967295.0)},
      {"Single", zktSingle, 0, 0, 0, LE(0x3FC00000, 4), V::FromDouble(1.5)},
      {"Double", zktDouble, 0, 0, 0, DoubleBytes(-0.1), V::FromDouble(-0.1)},
      {"Extended 1.0", zktExtended, 0, 0, 0, extendedOne, V::FromDouble(1.0)},
      {"Currency", zktCurrency, 0, 18, 4, LE(static_cast<uint64_t>(-15000LL), 8),
       V::FromCurrency(Currency::FromRaw(-15000))},
      {"BCD", zktBCD, 0, 10, 2, LE(1234500, 8), V::FromCurrency(Currency::FromRaw(1234500))},
      {"Date 693594", zktDate, 0, 0, 0, LE(693594, 4), V::FromDate(0)},
      {"Date 0001-01-01", zktDate, 0, 0, 0, LE(1, 4), V::FromDate(-693593)},
      {"Time noon", zktTime, 0, 0, 0, LE(43200000, 4), V::FromDate(0.5)},
      {"DateTime 1900-01-01 12:00", zktDateTime, 0, 0, 0, DoubleBytes(693596.0 * 86400000 + 43200000),
       V::FromDate(2.5)},
      {"DateTime before 1899-12-30", zktDateTime, 0, 0, 0, DoubleBytes(693593.0 * 86400000 + 21600000),
       V::FromDate(-1.25)},
      {"GUID", zktGuid, 0, 0, 0, guidBytes, V::FromString("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {"NullString padded", zktNullString, 0, 10, 10, Text("abc", 11), V::FromWideString(u"abc       ")},
      {"NullString in 1252", zktNullString, 1252, 4, 0, Text("\x80x", 5), V::FromWideString(u"\u20ACx")},
      {"BLOB Memo", zktBlobMemo, 0, 8, 0, Text("memo", 8), V::FromWideString(u"memo")},
      {"ShortString", zktShortString, 0, 5, 0, shortString, V::FromWideString(u"abc")},
      {"WideString", zktWideString, 0, 3, 0, wide, V::FromWideString(u"a\u20AC")},
      {"ByteArray", zktByteArray, 0, 3, 0, {1, 2, 3}, V::FromByteArray({1, 2, 3})},
      {"FmtBCD", zktFmtBCD, 0, 5, 2, fmtBcd, V::FromBcd(zkBcdFromBuffer(fmtBcd.data(), 5))},
  };
  for (const TwoWayCase& c : cases) {
    const V read = ToVariant(c.type, c.native, c.codePage, c.units, c.decimals);
    // The type name is printed too, since two values of different kinds can have the same text.
    EXPECT_TRUE(read.Identical(c.value)) << c.label << ": read " << zkVarToStr(read) << " (" << read.TypeName()
                                         << ")";
    Bytes written;
    // Writes the expected value, not the one just read, so a mistake in reading cannot cancel out
    // the same mistake in writing.
    ASSERT_NO_THROW(written = ToNative(c.type, c.value, c.native.size(), c.codePage, c.units, c.decimals))
        << c.label;
    EXPECT_EQ(written, c.native) << c.label;
  }
}

TEST(zksdNativeVariantConverter, BlobsAreReadAsBytesOnly) {
  const Bytes blobNumber = LE(0x0000000500000001ull, 8);
  const V v = ToVariant(zktBlob, blobNumber);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.Bytes(), blobNumber);
  // Byte arrays read from a field are indexed from 1, which matters to code that walks them by
  // their bounds.
  EXPECT_EQ(v.ArrayLowBound(), 1);
  // Blob fields can be read but not written through this converter, and intervals are refused both
  // ways, each time by an assertion and not a conversion error.
  EXPECT_THROW(ToNative(zktBlob, v, 8), EAssertionFailed);
  EXPECT_THROW(ToNative(zktInterval, V::FromInteger(1), 8), EAssertionFailed);
  EXPECT_THROW(ToVariant(zktInterval, blobNumber), EAssertionFailed);
}

TEST(zksdNativeVariantConverter, IntegerRangeErrors) {
  struct Case {
    TzkFieldType type;
    V value;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {zktByte, V::FromInteger(300), "Value out of range for the target column type: 300"},
      {zktByte, V::FromInteger(-1), "Value out of range for the target column type: -1"},
      {zktByte, V::FromDouble(255.9), nullptr},  // truncated first
      {zktInt8, V::FromDouble(-128.5), nullptr},
      {zktInt16, V::FromString("32768"), "Value out of range for the target column type: 32768"},
      {zktWord32, V::FromDouble(4294967296.0), "Value out of range for the target column type: 4294967296"},
      {zktInt32, V::FromDouble(std::nan("")), "Value out of range for the target column type: NaN"},
      {zktInt32, V::FromDouble(HUGE_VAL), "Value out of range for the target column type: INF"},
      {zktInt64, V::FromDouble(-HUGE_VAL), "Value out of range for the target column type: -INF"},
      {zktInt16, V::FromDouble(1e30), "Value out of range for the target column type: 1E30"},
      {zktInt64, V::FromDouble(9.3e18), "Value out of range for the target column type: 9.3E18"},
      {zktAutoInc, V::FromInteger(-5), "Value out of range for the target column type: -5"},
      {zktInt64, V::FromUInt64(UINT64_MAX), "Value out of range for the target column type: 18446744073709551615"},
      {zktBoolean, V::FromInteger(5), nullptr},
  };
  for (const Case& c : cases) {
    Bytes buffer(8, 0xCC);
    const Bytes before = buffer;
    try {
      // Eight bytes hold the widest field in the table, so a refusal here comes from the value and
      // never from a short buffer.
      zkVariantToNativeFmt(US(), c.type, 0, false, 8, buffer.data(), c.value, 0, 0);
      // Reached only when nothing was thrown, so a row that expects a message fails here.
      EXPECT_EQ(c.message, nullptr) << zkFieldTypeEnumName(c.type) << " " << zkVarToStr(c.value);
    } catch (const Exception& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      // The handler would also catch derived classes; comparing the class name pins the error to
      // the base class itself.
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(buffer, before);  // a failed conversion writes nothing
    }
  }
}

TEST(zksdNativeVariantConverter, IntegerKindsAtTheEdgesOfEachIntegerField) {
  // Every integer kind written at and one past the edges of each integer
  // field: the value's bytes in the field's width, the bytes past it as
  // they were; one past an edge is refused with the buffer untouched.
  struct Field {
    TzkFieldType type;
    int size;
    int64_t low, high;
  } const fields[] = {
      {zktByte, 1, 0, UINT8_MAX},          {zktInt8, 1, INT8_MIN, INT8_MAX},     {zktWord16, 2, 0, UINT16_MAX},
      {zktInt16, 2, INT16_MIN, INT16_MAX}, {zktWord32, 4, 0, UINT32_MAX},        {zktInt32, 4, INT32_MIN, INT32_MAX},
      {zktAutoInc, 4, 0, UINT32_MAX},      {zktInt64, 8, INT64_MIN, INT64_MAX},
  };
  // The kinds a value fits in (narrowest that holds it).
  auto kinds = [](int64_t v) {
    // Each range test guards the cast after it, so every kind carries the same number. For 255
    // that gives all kinds but ShortInt; for -1 it gives Int64, Integer, SmallInt and ShortInt.
    std::vector<V> out{V::FromInt64(v)};
    if (v >= INT32_MIN && v <= INT32_MAX) out.push_back(V::FromInteger(static_cast<int32_t>(v)));
    if (v >= INT16_MIN && v <= INT16_MAX) out.push_back(V::FromSmallInt(static_cast<int16_t>(v)));
    if (v >= INT8_MIN && v <= INT8_MAX) out.push_back(V::FromShortInt(static_cast<int8_t>(v)));
    if (v >= 0 && v <= UINT8_MAX) out.push_back(V::FromByte(static_cast<uint8_t>(v)));
    if (v >= 0 && v <= UINT16_MAX) out.push_back(V::FromWord(static_cast<uint16_t>(v)));
    if (v >= 0 && v <= UINT32_MAX) out.push_back(V::FromLongWord(static_cast<uint32_t>(v)));
    return out;
  };
  for (const Field& f : fields) {
    for (const int64_t v : {f.low, f.high, int64_t{0}, int64_t{1}}) {
      Bytes expected = LE(static_cast<uint64_t>(v), f.size);
      // Matches the filler ToNative uses: for a 2-byte field in a 10-byte buffer, the last eight
      // bytes must still be 0xCC.
      expected.resize(10, 0xCC);
      for (const V& value : kinds(v)) {
        SCOPED_TRACE(std::string(zkFieldTypeEnumName(f.type)) + " <- " + value.TypeName() + " " + std::to_string(v));
        EXPECT_EQ(ToNative(f.type, value, 10), expected);
      }
    }
    std::vector<int64_t> outside;
    // A bound that is already the limit of int64_t is skipped, because stepping past it would be
    // signed overflow. Int64 therefore has no outside values in this test.
    if (f.low > INT64_MIN) outside.push_back(f.low - 1);
    if (f.high < INT64_MAX) outside.push_back(f.high + 1);
    for (const int64_t v : outside) {
      for (const V& value : kinds(v)) {
        SCOPED_TRACE(std::string(zkFieldTypeEnumName(f.type)) + " <- " + value.TypeName() + " " + std::to_string(v));
        Bytes buffer(10, 0xCC);
        EXPECT_EQ(ConverterMessageOf<Exception>([&] {
                    zkVariantToNativeFmt(US(), f.type, 0, false, 10, buffer.data(), value, 0, 0);
                  }),
                  "Value out of range for the target column type: " + std::to_string(v));
        EXPECT_EQ(buffer, Bytes(10, 0xCC));
      }
    }
  }
  // A buffer narrower than the field's width is refused, not written past.
  Bytes narrow(3, 0xCC);
  // The value 7 would fit in three bytes, but the field is four wide. The error is EConvertError,
  // unlike the plain Exception raised for a value out of range.
  EXPECT_THROW(zkVariantToNativeFmt(US(), zktInt32, 0, false, 3, narrow.data(), V::FromInteger(7), 0, 0),
               EConvertError);
  EXPECT_EQ(narrow, Bytes(3, 0xCC));
}

TEST(zksdNativeVariantConverter, Int64TextsAreExactAndFloatTextsStayAccepted) {
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would store
  // 9007199254740992.
  EXPECT_EQ(ToNative(zktInt64, V::FromString("9007199254740993"), 8), LE(9007199254740993ull, 8));
  EXPECT_EQ(ToNative(zktInt64, V::FromString("-9223372036854775808"), 8), LE(0x8000000000000000ull, 8));
  // Texts that are not plain integers are still accepted as floating point numbers and lose their
  // fraction.
  EXPECT_EQ(ToNative(zktInt64, V::FromString("1.5"), 8), LE(1, 8));
  EXPECT_EQ(ToNative(zktInt32, V::FromString("1e3"), 4), LE(1000, 4));
  // The raw value -25000 is -2.5, stored as -2.
  EXPECT_EQ(ToNative(zktInt64, V::FromCurrency(Currency::FromRaw(-25000)), 8), LE(static_cast<uint64_t>(-2LL), 8));
  EXPECT_EQ(ToNative(zktInt32, V::FromDate(-1.25), 4), LE(static_cast<uint32_t>(-1), 4));
  // The message names Double although the field is an integer, because a text that is not an
  // integer is tried as a floating point number last.
  EXPECT_EQ(ConverterMessageOf<EVariantTypeCastError>([] { ToNative(zktInt32, V::FromString("x"), 4); }),
            "Could not convert variant of type (String) into type (Double)");
}

TEST(zksdNativeVariantConverter, TextFieldsPadTrimAndRefuseOverlongText) {
  // Writing padded text stores it without the blanks.
  EXPECT_EQ(ToNative(zktNullString, V::FromString("abc   "), 11, 0, 10, 10), Text("abc", 11));
  // A pad length of 0 turns trimming off, so the three blanks are stored.
  EXPECT_EQ(ToNative(zktNullString, V::FromString("abc   "), 11, 0, 10, 0), Text("abc   ", 11));
  const V twelve = V::FromString("abcdefghijkl");
  // No unit count is passed here, yet the message gives a room of 10: it comes from the buffer
  // length of 11 less one byte for the terminator.
  EXPECT_EQ(ConverterMessageOf<Exception>([&] { ToNative(zktNullString, twelve, 11); }),
            "Source string data is too wide (12) for the target field (10)");
  EXPECT_EQ(ToNative(zktNullString, twelve, 11, 0, 10, 0, true), Text("abcdefghij", 11));
  // With a code page the message leaves out the length of the source, so the two texts have to be
  // matched separately.
  EXPECT_EQ(ConverterMessageOf<Exception>([&] { ToNative(zktNullString, twelve, 11, 1252); }),
            "Source string data is too wide for the target field (10)");
  // A short string spends one byte on its length and has no terminator, so six bytes hold five
  // characters.
  EXPECT_EQ(ToNative(zktShortString, twelve, 6, 0, 5, 0, true), Text("\x05" "abcde", 6));
  // Sizes in this message are bytes, not characters: four units are 8 bytes, and the 8-byte field
  // keeps 2 for its terminator.
  EXPECT_EQ(ConverterMessageOf<Exception>([&] { ToNative(zktWideString, V::FromWideString(u"abcd"), 8); }),
            "Source string data is too wide (8) for the target field (6)");
  EXPECT_EQ(ToNative(zktWideString, V::FromWideString(u"abcd"), 8, 0, 3, 0, true),
            (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  // Byte arrays have neither terminator nor length byte, so the whole buffer is room.
  EXPECT_EQ(ConverterMessageOf<Exception>([] { ToNative(zktByteArray, V::FromByteArray({1, 2, 3, 4}), 3); }),
            "Source string data is too wide (4) for the target field (3)");
  EXPECT_EQ(ToNative(zktByteArray, V::FromByteArray({1, 2, 3, 4}), 3, 0, 3, 0, true), (Bytes{1, 2, 3}));
  // A text is not taken as bytes: the field comes out zeroed and nothing is thrown.
  EXPECT_EQ(ToNative(zktByteArray, V::FromString("ab"), 3), (Bytes{0, 0, 0}));
  // A refused text leaves the buffer as it was.
  Bytes buffer = Text("old", 11);
  // Called directly so that the buffer can hold an old value and still be examined after the
  // exception.
  EXPECT_THROW(zkVariantToNativeFmt(US(), zktNullString, 0, false, 11, buffer.data(), twelve, 0, 10), Exception);
  EXPECT_EQ(buffer, Text("old", 11));
}

TEST(zksdNativeVariantConverter, WideTextOfSevenBitCharactersIntoEightBitFields) {
  // Wide text (a text parameter) into 8-bit fields: 7-bit texts that fit
  // take their units as bytes; the rest converts as any text. Each written
  // field is zero past the text (the buffer starts filled with 0xCC).
  struct Case {
    const char* name;
    TzkFieldType type;
    int codePage;
    size_t length;
    int decimals;  // pad length: trailing blanks trimmed
    bool truncate;
    std::u16string text;
    Bytes expected;
  };
  // The last three rows each contain a character beyond 7 bits, which takes one byte in 1252,
  // three in UTF-8 and two in page 932, so the byte count differs from the unit count in two of
  // them.
  const Case cases[] = {
      {"default page", zktNullString, 0, 11, 0, false, u"row 42", Text("row 42", 11)},
      {"1252", zktNullString, 1252, 11, 0, false, u"a~b", Text("a~b", 11)},
      {"UTF-8, exact fit", zktNullString, 65001, 11, 0, false, u"abcdefghij", Text("abcdefghij", 11)},
      {"padded", zktNullString, 0, 11, 10, false, u"abc   ", Text("abc", 11)},
      {"blanks kept unpadded", zktNullString, 0, 11, 0, false, u"abc   ", Text("abc   ", 11)},
      {"too long, cut", zktNullString, 0, 11, 0, true, u"abcdefghijk", Text("abcdefghij", 11)},
      {"short string", zktShortString, 0, 5, 0, false, u"abc", Text("\x03" "abc", 5)},
      {"empty", zktNullString, 0, 4, 0, false, u"", Text("", 4)},
      {"8-bit character in 1252", zktNullString, 1252, 6, 0, false, u"caf\u00E9", Text("caf\xE9", 6)},
      {"8-bit character in UTF-8", zktNullString, 65001, 6, 0, false, u"\u20AC", Text("\xE2\x82\xAC", 6)},
      {"two-byte page", zktNullString, 932, 6, 0, false, u"a\u3042", Text("a\x82\xA0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte goes to the terminator or, in a short string, to the length byte.
    const int units = static_cast<int>(c.length) - 1;
    EXPECT_EQ(ToNative(c.type, V::FromWideString(c.text), c.length, c.codePage, units, c.decimals, c.truncate),
              c.expected);
  }
  // Fields wider than 64 bytes (a VARCHAR(100)): written whole, zero past
  // the text; one character too many refused, the field as it was.
  const std::u16string hundred(100, u'x');
  // 101 bytes are exactly 100 characters and the terminator, the longest text this field takes.
  EXPECT_EQ(ToNative(zktNullString, V::FromWideString(hundred), 101, 0, 100), Text(std::string(100, 'x').c_str(), 101));
  EXPECT_EQ(ToNative(zktNullString, V::FromWideString(u"row 7"), 101, 65001, 100), Text("row 7", 101));
  Bytes wide = Text("old", 101);
  EXPECT_EQ(ConverterMessageOf<Exception>([&] {
              zkVariantToNativeFmt(US(), zktNullString, 0, false, 101, wide.data(), V::FromWideString(hundred + u"x"), 0, 100);
            }),
            "Source string data is too wide (101) for the target field (100)");
  EXPECT_EQ(wide, Text("old", 101));
  // Too long without the cut: refused as before, the buffer untouched.
  Bytes buffer = Text("old", 11);
  EXPECT_EQ(ConverterMessageOf<Exception>([&] {
              zkVariantToNativeFmt(US(), zktNullString, 0, false, 11, buffer.data(), V::FromWideString(u"abcdefghijk"), 0, 10);
            }),
            "Source string data is too wide (11) for the target field (10)");
  EXPECT_EQ(buffer, Text("old", 11));
}

// Wide text into 8-bit fields at every length around the groups the 7-bit
// shortcut narrows at once (eight and sixteen units, the last group
// overlapping the one before): all 7-bit, its bytes and zeros past them; a
// character the page holds at another byte (the euro sign, 0x80 in 1252)
// at each place, converted as any text.
TEST(zksdNativeVariantConverter, WideTextIntoEightBitFieldsAtEveryLengthAndPlace) {
  // Leaves room for 47 bytes of text, more than the 40 units tried, so nothing is cut or refused
  // at any length.
  constexpr size_t kLength = 48;
  for (const TzkFieldType type : {zktNullString, zktShortString}) {
    // In a short string the text starts after the length byte, so its expected positions shift by
    // one.
    const size_t first = type == zktShortString ? 1 : 0;
    for (size_t n = 0; n <= 40; ++n) {
      std::u16string text;
      Bytes expected(kLength, 0);
      if (first) expected[0] = static_cast<uint8_t>(n);
      for (size_t i = 0; i < n; ++i) {
        // Steps of 5 through 26 letters (a, f, k, p and so on) do not repeat within 26 units, so a
        // group copied to the wrong place or twice changes the result.
        text += static_cast<char16_t>('a' + (i * 5) % 26);
        expected[first + i] = static_cast<uint8_t>(text.back());
      }
      SCOPED_TRACE(std::string(zkFieldTypeEnumName(type)) + ", " + std::to_string(n) + " units");
      EXPECT_EQ(ToNative(type, V::FromWideString(text), kLength, 1252, kLength - 1), expected);
      for (size_t at = 0; at < n; ++at) {
        std::u16string euro = text;
        euro[at] = u'\u20AC';
        Bytes withEuro = expected;
        // The euro sign is a single byte in 1252, so the length byte and all other positions stay
        // as they were.
        withEuro[first + at] = 0x80;
        EXPECT_EQ(ToNative(type, V::FromWideString(euro), kLength, 1252, kLength - 1), withEuro) << "at " << at;
      }
    }
  }
}

TEST(zksdNativeVariantConverter, TruncationCutsAtWholeCharacters) {
  // Shift-JIS: "a" is one byte, each kana two; room 4 holds "a" and one kana.
  const V kana = V::FromWideString(u"a\u3042\u3044");
  const Bytes sjis = ToNative(zktNullString, kana, 5, 932, 4, 0, true);
  // The whole text needs 1 + 2 + 2 = 5 bytes. Cutting at 4 would leave half of the second kana, so
  // only 3 bytes are used, and reading them back gives whole characters.
  EXPECT_EQ(ToVariant(zktNullString, sjis, 932).WideValue(), u"a\u3042");
  // UTF-8: the euro sign takes three bytes and does not fit after "ab" in 4.
  const Bytes utf8 = ToNative(zktNullString, V::FromWideString(u"ab\u20AC"), 5, 65001, 4, 0, true);
  EXPECT_EQ(utf8, Text("ab", 5));
  // The length byte must count what is left after the cut, 2, and not the room of 4.
  const Bytes utf8Short = ToNative(zktShortString, V::FromWideString(u"ab\u20AC"), 5, 65001, 4, 0, true);
  EXPECT_EQ(utf8Short, Text("\x02" "ab", 5));
  // UTF-16: a surrogate pair is never split.
  const Bytes pair = ToNative(zktWideString, V::FromWideString(u"a\U0001F600"), 6, 0, 2, 0, true);
  EXPECT_EQ(pair, (Bytes{'a', 0, 0, 0, 0, 0}));
}

TEST(zksdNativeVariantConverter, CharFields) {
  const char* invalid = "Invalid char format (length must be exactly 1)";
  try {
    ToNative(zktChar, V::FromString("ab"), 1);
    FAIL();
  } catch (const EzkBaseException& e) {
    // Code 0 marks a value that is not one character. The code page failure further down carries
    // its own code, so callers can tell the two apart.
    EXPECT_EQ(e.GetErrorCode(), 0u);
    EXPECT_NE(std::string(e.what()).find(invalid), std::string::npos) << e.what();
  }
  // A Double is refused even though it is a number; an Integer is taken as a character code, so 65
  // stores "A".
  EXPECT_THROW(ToNative(zktChar, V::FromDouble(1), 1), EzkBaseException);
  EXPECT_THROW(ToNative(zktWideChar, V::FromWideString(u""), 2), EzkBaseException);
  EXPECT_EQ(ToNative(zktChar, V::FromInteger(65), 1), Bytes{'A'});
  EXPECT_EQ(ToNative(zktChar, V::FromWideString(u"\u20AC"), 1, 1252), Bytes{0x80});
  // With a code page given, a Char field reads as its character number, so a zero byte gives the
  // integer 0 and not an empty text.
  EXPECT_EQ(ToVariant(zktChar, Bytes{0}, 1252).AsInteger(), 0);
  // A character that takes two bytes in the code page does not fit.
  try {
    ToNative(zktChar, V::FromWideString(u"\u3042"), 1, 932);
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047u);
    EXPECT_NE(std::string(e.what()).find("CharToBuffer/WideCharToMultiByte"), std::string::npos) << e.what();
  }
}

TEST(zksdNativeVariantConverter, DatesGuidsAndBcdFailures) {
  EXPECT_EQ(ConverterMessageOf<Exception>([] { ToNative(zktDateTime, V::FromInteger(0), 8); }),
            "0 (zero) is not a valid timestamp");
  EXPECT_EQ(ToNative(zktDate, V::FromDate(0), 4), LE(693594, 4));  // only DateTime refuses zero
  // Variant day 38776 plus 693594 gives 732370.
  EXPECT_EQ(ToNative(zktDate, V::FromString("2/28/2006"), 4), LE(732370, 4));
  // 18 hours of 3600000 milliseconds each.
  EXPECT_EQ(ToNative(zktTime, V::FromString("6:00 PM"), 4), LE(64800000, 4));
  // Field conversion parses dates by the settings passed in, so ISO order fails with the US ones.
  // The byte conversion tested further down does the opposite.
  EXPECT_EQ(ConverterMessageOf<EConvertError>([] { ToNative(zktDate, V::FromString("2006-02-28"), 4); }),
            "'2006-02-28' is not a valid date and time");
  EXPECT_THROW(ToNative(zktDate, V::FromDouble(1e10), 4), EConvertError);
  EXPECT_EQ(ConverterMessageOf<EConvertError>([] { ToNative(zktGuid, V::FromString("not a guid"), 16); }),
            "'not a guid' is not a valid GUID value");
  try {
    // 100.99 needs five digits, three before the point and two after, while the field is declared
    // with four.
    ToNative(zktBCD, V::FromDouble(100.99), 8, 0, 4, 2);
    FAIL();
  } catch (const EzkBcdOverflow& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985u);
  }
  // Only two decimals are kept, 12.34, but the stored number still counts ten-thousandths, hence
  // 123400.
  EXPECT_EQ(ToNative(zktBCD, V::FromString("12.345"), 8, 0, 10, 2), LE(123400, 8));
  // Five digits with two decimals leave three before the point, and 1000 needs four.
  EXPECT_THROW(ToNative(zktFmtBCD, V::FromDouble(1000), 5, 0, 5, 2), EzkBcdOverflow);
  EXPECT_EQ(ConverterMessageOf<EConvertError>([] { ToNative(zktDouble, V::FromString("1.5.5"), 8); }),
            "'1.5.5' is not a valid floating point value");
  EXPECT_EQ(ToNative(zktDouble, V::FromDate(2.5), 8), DoubleBytes(2.5));
  // A Single reaches only about 3.4e38. The value is refused and not stored as infinity.
  EXPECT_THROW(ToNative(zktSingle, V::FromDouble(1e300), 4), EOverflow);
}

TEST(zksdNativeVariantConverter, NativeValuesStayInsideTheirBuffers) {
  // Bytes from clients: lengths and terminators are never trusted.
  EXPECT_EQ(ToVariant(zktShortString, Text("\xC8" "abc", 4)).WideValue(), u"abc");  // length byte 200
  EXPECT_EQ(ToVariant(zktNullString, Bytes{'a', 'b', 'c'}).WideValue(), u"abc");    // no terminator
  EXPECT_EQ(ToVariant(zktWideString, Bytes{'a', 0, 'b'}).WideValue(), u"a");        // odd length
  // Fields of fixed width need all their bytes: seven are too few for an Int64, fifteen for a
  // GUID, and an empty buffer lacks even the length byte of a short string.
  EXPECT_THROW(ToVariant(zktInt64, Bytes(7)), EConvertError);
  EXPECT_THROW(ToVariant(zktGuid, Bytes(15)), EConvertError);
  EXPECT_THROW(ToVariant(zktShortString, Bytes()), EConvertError);
  // 34 digits would take 17 bytes after the two leading ones, but only one is there.
  EXPECT_THROW(ToVariant(zktFmtBCD, Bytes{34, 0, 0}), EBcdOverflowException);  // precision beyond the buffer
  EXPECT_THROW(ToVariant(zktDateTime, DoubleBytes(std::nan(""))), EConvertError);
  EXPECT_THROW(ToNative(zktInt64, V::FromInteger(1), 7), EConvertError);
  // Even an empty text needs a byte for its terminator.
  EXPECT_THROW(ToNative(zktNullString, V::FromString(""), 0), EConvertError);
}

TEST(zksdNativeVariantConverter, VariantToBytes) {
  Bytes out{9};
  // Null clears the vector, so the old 9 must be gone. In the other cases the vector is resized to
  // fit the value.
  zkVariantToBytesFmt(US(), zktInt32, 0, 0, out, V::Null(), 0);
  EXPECT_TRUE(out.empty());
  zkVariantToBytesFmt(US(), zktByte, 0, 0, out, V::FromInteger(300), 0);
  // 300 is 0x012C, and its low byte 0x2C is 44.
  EXPECT_EQ(out, Bytes{44});  // cut to the width, no range check
  zkVariantToBytesFmt(US(), zktInt16, 0, 0, out, V::FromInteger(-1), 0);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
  // NaN has no integer whose low bytes could be kept, so it is still refused.
  EXPECT_THROW(zkVariantToBytesFmt(US(), zktInt32, 0, 0, out, V::FromDouble(std::nan("")), 0), Exception);
  zkVariantToBytesFmt(US(), zktDate, 0, 0, out, V::FromString("2006-02-28"), 0);  // ISO literal
  EXPECT_EQ(out, LE(732370, 4));
  EXPECT_EQ(ConverterMessageOf<Exception>([&] { zkVariantToBytesFmt(US(), zktDate, 0, 0, out, V::FromString("2/28/2006"), 0); }),
            "Invalid date format 2/28/2006");
  zkVariantToBytesFmt(US(), zktDateTime, 0, 0, out, V::FromString("1900-01-01 12:00:00"), 0);
  EXPECT_EQ(out, DoubleBytes(693596.0 * 86400000 + 43200000));
  zkVariantToBytesFmt(US(), zktNullString, 65001, 0, out, V::FromWideString(u"\u20AC"), 0);
  // The vector holds the text and one terminating zero, with no padding to a declared field
  // length.
  EXPECT_EQ(out, (Bytes{0xE2, 0x82, 0xAC, 0}));
  zkVariantToBytesFmt(US(), zktShortString, 0, 0, out, V::FromString("ab"), 0);
  EXPECT_EQ(out, (Bytes{2, 'a', 'b'}));
  // The length has to fit in one byte, so 255 is the longest short string.
  EXPECT_EQ(ConverterMessageOf<Exception>([&] {
              zkVariantToBytesFmt(US(), zktShortString, 0, 0, out, V::FromString(std::string(300, 'x')), 0);
            }),
            "Source string data is too wide (300) for the target field (255)");
  zkVariantToBytesFmt(US(), zktWideString, 0, 0, out, V::FromWideString(u"a"), 0);
  EXPECT_EQ(out, (Bytes{'a', 0, 0, 0}));
  zkVariantToBytesFmt(US(), zktBCD, 0, 16, out, V::FromDouble(1.5), 4);
  EXPECT_EQ(out, LE(15000, 8));
  zkVariantToBytesFmt(US(), zktFmtBCD, 0, 6, out, V::FromString("-12.5"), 2);
  // Six digits with two decimals make 0012.50. The second byte holds the decimals, 2, plus the
  // high bit 0x80 for the minus sign.
  EXPECT_EQ(out, (Bytes{6, 0x82, 0x00, 0x12, 0x50}));
  out = {7, 7};
  zkVariantToBytesFmt(US(), zktBlob, 0, 0, out, V::FromByteArray({1}), 0);
  // A blob leaves the vector as it was, unlike Null, which empties it. A caller must not take the
  // old content for a result.
  EXPECT_EQ(out, (Bytes{7, 7}));
  zkVariantToBytes(zktGuid, 0, 0, out, V::FromString("{01234567-89AB-CDEF-0123-456789ABCDEF}"), 0);
  EXPECT_EQ(out.size(), 16u);
}

TEST(zksdNativeVariantConverter, ThreadLocaleFormEqualsTheDefaultSettings) {
  Bytes buffer(8);
  // No settings are passed here, so the point must be accepted as decimal separator without them.
  zkVariantToNative(zktDouble, 0, 0, 8, buffer.data(), V::FromString("2.5"), 0);
  EXPECT_EQ(buffer, DoubleBytes(2.5));
}

TEST(zksdNativeVariantConverter, SmallServices) {
  EXPECT_TRUE(zkVarIsNullOrEmpty(V()));
  EXPECT_TRUE(zkVarIsNullOrEmpty(V::Null()));
  // An empty text is a value and does not count as null or empty.
  EXPECT_FALSE(zkVarIsNullOrEmpty(V::FromString("")));
  // The explicit length 3 keeps the zero byte; without it the expected string would end after "a".
  EXPECT_EQ(zkVarByteArrayToString(V::FromByteArray({'a', 0, 'b'}, 0)), std::string("a\0b", 3));
  EXPECT_THROW(zkVarByteArrayToString(V::FromString("ab")), EVariantTypeCastError);
  struct Case {
    // The first argument chooses how a failure is reported: true throws, false only returns false.
    // The bounds are int64_t, so one past a 32-bit limit can be passed without wrapping.
    bool (*check)(bool, int64_t);
    int64_t low, high;
  } cases[] = {
      {zkCheckByteRange, 0, 255},           {zkCheckWordRange, 0, 65535},
      {zkCheckDWordRange, 0, 4294967295LL}, {zkCheckShortIntRange, -128, 127},
      {zkCheckSmallIntRange, -32768, 32767}, {zkCheckIntegerRange, INT32_MIN, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.check(true, c.low));
    EXPECT_TRUE(c.check(true, c.high));
    EXPECT_FALSE(c.check(false, c.low - 1));
    EXPECT_FALSE(c.check(false, c.high + 1));
    EXPECT_EQ(ConverterMessageOf<Exception>([&] { c.check(true, c.high + 1); }),
              "Value out of range for the target column type: " + std::to_string(c.high + 1));
  }
}

TEST(zksdNativeVariantConverter, NameTables) {
  EXPECT_EQ(zkFieldTypeEnumName(zktBlob), "zktBLOB");
  EXPECT_EQ(zkFieldTypeEnumName(zktGuid), "zktGUID");
  EXPECT_EQ(zkFieldTypeEnumName(zktBlobWideMemo), "zktBLOBWideMemo");
  EXPECT_EQ(zkFieldTypeDisplayName(zktFmtBCD), "Formatted BCD");
  EXPECT_EQ(zkFieldTypeSqlName(zktNullString), "CHARACTER");
  EXPECT_EQ(zkFieldTypeSqlVaryingName(zktNullString), "CHARACTER VARYING");
  EXPECT_EQ(zkFieldTypeSqlVaryingName(zktWideString), "NATIONAL CHARACTER VARYING");
  EXPECT_EQ(zkFieldTypeSqlName(zktInterval), "");
  // The valid numbers end at 30. One past them gives an empty name and no error.
  EXPECT_EQ(zkFieldTypeEnumName(31), "");
  std::set<std::string_view> names;
  for (int t = 0; t < zkFieldTypeCount; ++t) {
    names.insert(zkFieldTypeEnumName(t));
    TzkFieldType back;
    // Enum names must lead back to their own number, because a lookup that found another type
    // would pass unnoticed if only its success were checked.
    ASSERT_TRUE(zkFieldTypeFromEnumName(zkFieldTypeEnumName(t), back));
    EXPECT_EQ(back, t);
  }
  // A set drops duplicates, so 31 entries show that there are 31 distinct names.
  EXPECT_EQ(names.size(), 31u);
  TzkFieldType type;
  // The lookup ignores case but needs the whole name, so an extra letter at the end makes it fail.
  EXPECT_TRUE(zkFieldTypeFromEnumName("ZKTBLOB", type));
  EXPECT_EQ(type, zktBlob);
  EXPECT_FALSE(zkFieldTypeFromEnumName("zktBlobX", type));
  EXPECT_EQ(zkLockConflictKindName(4), "transaction");
  EXPECT_EQ(zkLockRequestTypeName(1), "read lock");
  EXPECT_EQ(zkJournalFileExtension, "n$2");
}

}  // namespace
