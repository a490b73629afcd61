// Conversions of Boolean, integer, floating-point, Currency/BCD and date and
// time values: one table of cases per source family, each run over source
// and target buffers of exactly the fields' lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zkllDateUtils.h"
#include "zksdFieldMapper.h"
#include "zksdMappingTestUtils.h"

using namespace zkmaptest;

namespace {

// RunCases turns kBest into dlaBestFit and kCheck into dlaFail, so the tables below cover those
// two actions; dlaNull, the invalid action and a lacking descriptor have their own test,
// EveryNonBestFitModeChecks. A value that the modes treat differently takes two rows, one for
// each.
enum TMode { kCheck, kBest };

// Rows are filled by position, so the order of these fields is part of each table. One row is one
// conversion: source Int16, value 300, target Int8, kBest, code 0 and expected I8(127) means that
// the two bytes of 300 go in and the single byte 0x7F must come out.
struct TCase {
  const char* name;
  TFieldSpec source;
  // The stored bytes of the source field. They have to suit source in type and length, because
  // RunCases passes both on without comparing them.
  TBytes value;
  TFieldSpec target;
  TMode mode;
  // 0 for a stored value, kNoFit for a refused one, kStoreNull where best fit finds no date or
  // time to store.
  TzkErrorCode code;
  // Empty means no bytes at all: I32(0) is four zero bytes and is compared. Rows that expect
  // kStoreNull leave this empty as well.
  TBytes expected;  // empty: not compared (a failed check may leave anything)
};

// The code of a refused conversion. In these tables it goes with kCheck rows; the same value under
// kBest is rounded, cut, clamped or answered with kStoreNull.
constexpr TzkErrorCode kNoFit = 10002;
// Expected from best fit when the source holds no valid date or time, such as day 0, day 3652060,
// a Time of 86400000 ms or a NaN DateTime. Numeric sources do not give it: a NaN Double becomes 0
// in an Int32.
constexpr TzkErrorCode kStoreNull = 1;
// A NaN is unequal to itself as a number, so rows with it depend on RunCases comparing stored
// bytes.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The meaning of units and decimals follows the type: for zktBCD they are precision and scale, so
// F(zktBCD, 5, 2) holds up to 999.99, and for text and byte array types units is the capacity. The
// locale matters to text, where 1031 gives a decimal comma.
TFieldSpec F(TzkFieldType type, int32_t units = 0, int32_t decimals = 0, int32_t locale = 0) {
  return {type, units, decimals, locale};
}

// Has to stay a void function, since ASSERT_TRUE leaves it with a plain return. Rows are
// independent of each other: each one calls ConvertValue afresh, so their order carries no
// meaning.
void RunCases(const std::vector<TCase>& cases) {
  for (const TCase& c : cases) {
    // All rows fail at the same few statements, so the row's name in the trace is what tells which
    // conversion went wrong.
    SCOPED_TRACE(c.name);
    const TConverted r = ConvertValue(c.source, c.value, c.target, c.mode == kBest ? dlaBestFit : dlaFail);
    // Without a routine there is no code or stored value worth comparing. The assertion also ends
    // the whole table, so rows after a pair that has no routine are not run; such pairs belong in
    // RoutineAvailability.
    ASSERT_TRUE(r.hasRoutine);
    // An EXPECT rather than an ASSERT, so a wrong code still lets the bytes be compared and both
    // differences show in one run.
    EXPECT_EQ(r.code, c.code);
    if (!c.expected.empty()) {
      // Comparing bytes instead of numbers makes a NaN match itself, tells -0 from 0 and shows a
      // wrong length. It also means that expected values must be exact images: F32(3.4E38f) is not
      // matched by a neighbouring float.
      EXPECT_EQ(Hex(r.target), Hex(c.expected));
    }
  }
}

// An 80-bit Extended from its 64-bit mantissa (explicit integer bit) and its
// biased exponent: value = mantissa * 2^(exponent - 16383 - 63).
TBytes ExtendedBits(uint64_t mantissa, int exponent, bool negative = false) {
  // Ten bytes: the mantissa in bytes 0 to 7, then sign and exponent in bytes 8 and 9.
  TBytes b(10, 0);
  // The copy keeps the byte order of the machine, so the image is little-endian on a little-endian
  // host.
  std::memcpy(b.data(), &mantissa, 8);
  // The exponent must fit in the low 15 bits, because bit 15 is the sign. For 2^2000 it is 16383 +
  // 2000 = 18383 = 0x47CF, and the negative value stores 0xC7CF.
  const auto se = static_cast<uint16_t>(exponent | (negative ? 0x8000 : 0));
  std::memcpy(b.data() + 8, &se, 2);
  return b;
}

// 2^53 + 1, which no double holds.
TBytes ExactExtended2p53Plus1() { return ExtendedBits(((uint64_t{1} << 53) + 1) << 10, 16383 + 53); }

// A finite Extended far beyond the double range (2^2000).
TBytes HugeExtended(bool negative) { return ExtendedBits(uint64_t{1} << 63, 16383 + 2000, negative); }

// Extendeds just below and above the 5E-324 bound, both of which round to
// the smallest double (2^-1074): 1.5 * 2^-1075 (3.7E-324) and 1.25 * 2^-1074
// (6.2E-324).
TBytes ExtendedBelowSmallestDoubleBound() { return ExtendedBits(uint64_t{3} << 62, 16383 - 1075); }
// The mantissa 5 * 2^61 is 1.25 * 2^63, so the integer bit is set and the value is 1.25 * 2^-1074,
// about 6.2E-324. That lies above the 5E-324 bound, so checking accepts it although rounding to
// the smallest double changes it; the value below the bound rounds to the same double but is
// refused.
TBytes ExtendedAboveSmallestDoubleBound() { return ExtendedBits(uint64_t{5} << 61, 16383 - 1074); }

}  // namespace

// The byte 0xFF is read in three ways, depending on the target. Int16 and Int32 take it unsigned
// and get 255; Int64, the floating-point types, Currency and BCD take it signed and get -1, stored
// as -10000 in the scaled types; Word16 and AutoInc take the magnitude and get 1. A shared helper
// for all integer targets would break some of these rows, which is why nearly every target has its
// own.
TEST(FieldMapperConversions, BooleanSources) {
  // Each row runs in checking mode and expects code 0, so no Boolean here counts as a loss. Text
  // targets get '1' for a nonzero byte, not its number: the byte 7 gives "1". The ByteArray row
  // shows that the source byte is not simply copied, since a True stored as 1 arrives as 0xFF.
  RunCases({
      {"True 0xFF as Int8", F(zktBoolean), U8(0xFF), F(zktInt8), kCheck, 0, I8(-1)},
      {"True 0xFF as Byte", F(zktBoolean), U8(0xFF), F(zktByte), kCheck, 0, U8(255)},
      {"True 0xFF as Int16 (unsigned byte)", F(zktBoolean), U8(0xFF), F(zktInt16), kCheck, 0, I16(255)},
      {"True 0xFF as Int32", F(zktBoolean), U8(0xFF), F(zktInt32), kCheck, 0, I32(255)},
      {"True 0xFF as Int64 (signed byte)", F(zktBoolean), U8(0xFF), F(zktInt64), kCheck, 0, I64(-1)},
      {"True 0xFF as Word16 (magnitude)", F(zktBoolean), U8(0xFF), F(zktWord16), kCheck, 0, U16(1)},
      {"True 0xFF as AutoInc", F(zktBoolean), U8(0xFF), F(zktAutoInc), kCheck, 0, U32(1)},
      {"True 0xFF as Double", F(zktBoolean), U8(0xFF), F(zktDouble), kCheck, 0, F64(-1)},
      {"True 0xFF as Extended", F(zktBoolean), U8(0xFF), F(zktExtended), kCheck, 0, Ext(-1)},
      {"True 0xFF as Currency", F(zktBoolean), U8(0xFF), F(zktCurrency), kCheck, 0, Cur(-10000)},
      {"True 0xFF as BCD(2,1)", F(zktBoolean), U8(0xFF), F(zktBCD, 2, 1), kCheck, 0, Cur(-10000)},
      {"True 1 as Int64", F(zktBoolean), U8(1), F(zktInt64), kCheck, 0, I64(1)},
      {"True as Char", F(zktBoolean), U8(0xFF), F(zktChar), kCheck, 0, U8('1')},
      {"False as WideChar", F(zktBoolean), U8(0), F(zktWideChar), kCheck, 0, U16('0')},
      {"True as ShortString", F(zktBoolean), U8(7), F(zktShortString, 3), kCheck, 0, SS("1", 3)},
      {"False as WideString", F(zktBoolean), U8(0), F(zktWideString, 2), kCheck, 0, WS("0", 2)},
      {"True as ByteArray (first byte only)", F(zktBoolean), U8(1), F(zktByteArray, 3), kCheck, 0,
       BA({0xFF}, 3)},
  });
}

// Out-of-range integers are refused when checking and clamped to the nearer limit under best fit:
// 300 into Int8 gives 127, -300 gives -128, and -1 into Word32 gives 0. The 2^32 rows for Boolean
// matter because the low 32 bits of that value are zero; a test of the low half alone would store
// False where best fit must store True. The value 2^53 + 1 must reach an Extended unrounded, so a
// route through double would fail that row.
TEST(FieldMapperConversions, IntegerSources) {
  // Currency and BCD store the value times 10,000, so 12 becomes 120000 and 1E16 would need 1E20,
  // beyond Int64. Best fit then stops at the largest whole amount, 922337203685477, stored as
  // 9223372036854770000, while BCD(20,4) goes down to -INT64_MAX. A smaller BCD clamps to its
  // precision: 123 into BCD(4,2) gives 99.99, stored as 999900. Text is cut at the target's
  // capacity under best fit, so -123456 in four characters is "-123" and 12 in a Char is '1'. Byte
  // arrays receive the little-endian image.
  RunCases({
      {"Int16 300 into Int8, best fit", F(zktInt16), I16(300), F(zktInt8), kBest, 0, I8(127)},
      {"Int16 300 into Int8, checking", F(zktInt16), I16(300), F(zktInt8), kCheck, kNoFit, {}},
      {"Int16 -300 into Int8, best fit", F(zktInt16), I16(-300), F(zktInt8), kBest, 0, I8(-128)},
      {"Word16 40000 into Int16, best fit", F(zktWord16), U16(40000), F(zktInt16), kBest, 0, I16(32767)},
      {"Word16 40000 into Int16, checking", F(zktWord16), U16(40000), F(zktInt16), kCheck, kNoFit, {}},
      {"Word32 max into Int32, best fit", F(zktWord32), U32(4294967295u), F(zktInt32), kBest, 0, I32(INT32_MAX)},
      {"AutoInc 70000 into Word16, checking", F(zktAutoInc), U32(70000), F(zktWord16), kCheck, kNoFit, {}},
      {"RecRev 7 into Int64", F(zktRecRev), U32(7), F(zktInt64), kCheck, 0, I64(7)},
      {"Int8 -1 into Word32, best fit", F(zktInt8), I8(-1), F(zktWord32), kBest, 0, U32(0)},
      {"Int8 -1 into Word32, checking", F(zktInt8), I8(-1), F(zktWord32), kCheck, kNoFit, {}},
      {"Int32 -5 into Int64 (sign kept)", F(zktInt32), I32(-5), F(zktInt64), kCheck, 0, I64(-5)},
      {"Int64 min into Int64", F(zktInt64), I64(INT64_MIN), F(zktInt64), kCheck, 0, I64(INT64_MIN)},
      {"Int64 1 into Boolean, checking", F(zktInt64), I64(1), F(zktBoolean), kCheck, 0, U8(0xFF)},
      {"Int64 2^32 into Boolean, checking", F(zktInt64), I64(int64_t{1} << 32), F(zktBoolean), kCheck, kNoFit,
       {}},
      {"Int64 2^32 into Boolean, best fit", F(zktInt64), I64(int64_t{1} << 32), F(zktBoolean), kBest, 0,
       U8(0xFF)},
      {"Int32 -7 into Single", F(zktInt32), I32(-7), F(zktSingle), kCheck, 0, F32(-7)},
      {"Int64 2^53+1 into Extended, exactly", F(zktInt64), I64((int64_t{1} << 53) + 1), F(zktExtended), kCheck,
       0, ExactExtended2p53Plus1()},
      {"Int32 12 into Currency", F(zktInt32), I32(12), F(zktCurrency), kCheck, 0, Cur(120000)},
      {"Int64 1E16 into Currency, checking", F(zktInt64), I64(10000000000000000), F(zktCurrency), kCheck,
       kNoFit, {}},
      {"Int64 1E16 into Currency, best fit", F(zktInt64), I64(10000000000000000), F(zktCurrency), kBest, 0,
       Cur(9223372036854770000)},
      {"Int64 -1E16 into Currency, best fit", F(zktInt64), I64(-10000000000000000), F(zktCurrency), kBest, 0,
       Cur(-9223372036854770000)},
      {"Int32 5 into BCD(4,2)", F(zktInt32), I32(5), F(zktBCD, 4, 2), kCheck, 0, Cur(50000)},
      {"Int32 123 into BCD(4,2), checking", F(zktInt32), I32(123), F(zktBCD, 4, 2), kCheck, kNoFit, {}},
      {"Int32 123 into BCD(4,2), best fit clamps", F(zktInt32), I32(123), F(zktBCD, 4, 2), kBest, 0,
       Cur(999900)},
      {"Int32 12345 into BCD(4,0), best fit clamps", F(zktInt32), I32(12345), F(zktBCD, 4, 0), kBest, 0,
       Cur(99990000)},
      {"Int32 -12345 into BCD(4,0), best fit clamps", F(zktInt32), I32(-12345), F(zktBCD, 4, 0), kBest, 0,
       Cur(-99990000)},
      {"Int64 -1E17 into BCD(20,4), checking", F(zktInt64), I64(-100000000000000000), F(zktBCD, 20, 4), kCheck,
       kNoFit, {}},
      {"Int64 -1E17 into BCD(20,4), best fit", F(zktInt64), I64(-100000000000000000), F(zktBCD, 20, 4), kBest, 0,
       Cur(-INT64_MAX)},
      {"Int32 7 into Char", F(zktInt32), I32(7), F(zktChar), kCheck, 0, U8('7')},
      {"Int32 12 into Char, checking", F(zktInt32), I32(12), F(zktChar), kCheck, kNoFit, {}},
      {"Int32 12 into Char, best fit", F(zktInt32), I32(12), F(zktChar), kBest, 0, U8('1')},
      {"Int32 -5 into WideChar, best fit", F(zktInt32), I32(-5), F(zktWideChar), kBest, 0, U16('-')},
      {"Int32 -123456 into NullString(4), checking", F(zktInt32), I32(-123456), F(zktNullString, 4), kCheck,
       kNoFit, {}},
      {"Int32 -123456 into NullString(4), best fit", F(zktInt32), I32(-123456), F(zktNullString, 4), kBest, 0,
       NS("-123", 4)},
      {"Int32 -123456 into NullString(12)", F(zktInt32), I32(-123456), F(zktNullString, 12), kCheck, 0,
       NS("-123456", 12)},
      {"Int32 -12 into WideString(3)", F(zktInt32), I32(-12), F(zktWideString, 3), kCheck, 0, WS("-12", 3)},
      {"Int32 -1234 into ShortString(3), best fit", F(zktInt32), I32(-1234), F(zktShortString, 3), kBest, 0,
       SS("-12", 3)},
      {"Int32 into ByteArray(6)", F(zktInt32), I32(0x01020304), F(zktByteArray, 6), kCheck, 0,
       BA({4, 3, 2, 1}, 6)},
      {"Int8 into ByteArray(1)", F(zktInt8), I8(-2), F(zktByteArray, 1), kCheck, 0, BA({0xFE}, 1)},
  });
}

TEST(FieldMapperConversions, FloatSources) {
  // The bounds for Single and Double are decimal ones, tighter than the types: 3.401E38 is a valid
  // float, yet it is refused or clamped to 3.4E38, and 1E-45 is refused although it would round to
  // the smallest float. Infinities and NaN pass between floating-point types unchanged. Currency
  // works from decimal text, so 0.1 passes the check; best fit rounds 1.23456 to 1.2346, whereas
  // BCD(5,2) cuts 123.456 to 123.45. Text shows 15 significant digits, so the Single 0.1 needs 17
  // characters: "0.100000001490116".
  RunCases({
      {"2.5 into Int32, best fit (half to even)", F(zktDouble), F64(2.5), F(zktInt32), kBest, 0, I32(2)},
      {"3.5 into Int32, best fit", F(zktDouble), F64(3.5), F(zktInt32), kBest, 0, I32(4)},
      {"-2.5 into Int32, best fit", F(zktDouble), F64(-2.5), F(zktInt32), kBest, 0, I32(-2)},
      {"2.5 into Int32, checking", F(zktDouble), F64(2.5), F(zktInt32), kCheck, kNoFit, {}},
      {"3.0 into Int32, checking", F(zktDouble), F64(3.0), F(zktInt32), kCheck, 0, I32(3)},
      {"-1E10 into Int32, best fit", F(zktDouble), F64(-1E10), F(zktInt32), kBest, 0, I32(INT32_MIN)},
      {"-1E10 into Int32, checking", F(zktDouble), F64(-1E10), F(zktInt32), kCheck, kNoFit, {}},
      {"127.6 into Int8, best fit", F(zktDouble), F64(127.6), F(zktInt8), kBest, 0, I8(127)},
      {"2^63 into Int64, best fit", F(zktDouble), F64(9223372036854775808.0), F(zktInt64), kBest, 0,
       I64(INT64_MAX)},
      {"2^63 into Int64, checking", F(zktDouble), F64(9223372036854775808.0), F(zktInt64), kCheck, kNoFit, {}},
      {"-2^63 into Int64, checking", F(zktDouble), F64(-9223372036854775808.0), F(zktInt64), kCheck, 0,
       I64(INT64_MIN)},
      {"NaN into Int32, best fit", F(zktDouble), F64(kNaN), F(zktInt32), kBest, 0, I32(0)},
      {"NaN into Int32, checking", F(zktDouble), F64(kNaN), F(zktInt32), kCheck, kNoFit, {}},
      {"+INF into Int16, best fit", F(zktDouble), F64(kInf), F(zktInt16), kBest, 0, I16(32767)},
      {"-INF into Word32, best fit", F(zktSingle), F32(-INFINITY), F(zktWord32), kBest, 0, U32(0)},
      {"Single 0.00005 into Boolean, checking", F(zktSingle), F32(0.00005f), F(zktBoolean), kCheck, 0, U8(0)},
      {"Double 0.00005 into Boolean, best fit", F(zktDouble), F64(0.00005), F(zktBoolean), kBest, 0, U8(0xFF)},
      {"Double 0.00005 into Boolean, checking", F(zktDouble), F64(0.00005), F(zktBoolean), kCheck, kNoFit, {}},
      {"Double 1+1E-13 into Boolean, checking", F(zktDouble), F64(1.0000000000001), F(zktBoolean), kCheck, 0,
       U8(0xFF)},
      {"NaN into Boolean, best fit", F(zktDouble), F64(kNaN), F(zktBoolean), kBest, 0, U8(0)},
      {"NaN into Boolean, checking", F(zktDouble), F64(kNaN), F(zktBoolean), kCheck, kNoFit, {}},
      {"+INF into Boolean, best fit", F(zktDouble), F64(kInf), F(zktBoolean), kBest, 0, U8(0xFF)},
      {"-1E300 into Single, best fit", F(zktDouble), F64(-1E300), F(zktSingle), kBest, 0, F32(-3.4E38f)},
      {"-1E300 into Single, checking", F(zktDouble), F64(-1E300), F(zktSingle), kCheck, kNoFit, {}},
      {"3.4E38 into Single, checking", F(zktDouble), F64(3.4E38), F(zktSingle), kCheck, 0, F32(3.4E38f)},
      {"3.401E38 into Single, checking", F(zktDouble), F64(3.401E38), F(zktSingle), kCheck, kNoFit, {}},
      {"3.401E38 into Single, best fit", F(zktDouble), F64(3.401E38), F(zktSingle), kBest, 0, F32(3.4E38f)},
      {"Extended 1E300 into Single, best fit", F(zktExtended), Ext(1E300), F(zktSingle), kBest, 0, F32(3.4E38f)},
      {"huge Extended into Single, checking", F(zktExtended), HugeExtended(false), F(zktSingle), kCheck, kNoFit,
       {}},
      {"huge Extended into Single, best fit", F(zktExtended), HugeExtended(true), F(zktSingle), kBest, 0,
       F32(-3.4E38f)},
      {"1E-50 into Single, checking", F(zktDouble), F64(1E-50), F(zktSingle), kCheck, kNoFit, {}},
      {"1E-45 into Single, checking", F(zktDouble), F64(1E-45), F(zktSingle), kCheck, kNoFit, {}},
      {"-1E-45 into Single, best fit", F(zktDouble), F64(-1E-45), F(zktSingle), kBest, 0,
       F32(-std::numeric_limits<float>::denorm_min())},
      {"1.5E-45 into Single, checking", F(zktDouble), F64(1.5E-45), F(zktSingle), kCheck, 0,
       F32(std::numeric_limits<float>::denorm_min())},
      {"Extended 1E-45 into Single, checking", F(zktExtended), Ext(1E-45), F(zktSingle), kCheck, kNoFit, {}},
      {"0 into Single, checking", F(zktDouble), F64(0), F(zktSingle), kCheck, 0, F32(0)},
      {"+INF into Single is kept", F(zktDouble), F64(kInf), F(zktSingle), kCheck, 0, F32(INFINITY)},
      {"NaN Single into Double is kept", F(zktSingle), F32(NAN), F(zktDouble), kCheck, 0, F64(kNaN)},
      {"-INF Double into Extended is kept", F(zktDouble), F64(-kInf), F(zktExtended), kCheck, 0, Ext(-kInf)},
      {"NaN Double copied", F(zktDouble), F64(kNaN), F(zktDouble), kCheck, 0, F64(kNaN)},
      {"huge Extended into Double, checking", F(zktExtended), HugeExtended(true), F(zktDouble), kCheck, kNoFit,
       {}},
      {"huge Extended into Double, best fit", F(zktExtended), HugeExtended(true), F(zktDouble), kBest, 0,
       F64(-1.7E308)},
      {"Extended 1.7E308 into Double, checking", F(zktExtended), Ext(1.7E308), F(zktDouble), kCheck, 0,
       F64(1.7E308)},
      {"Extended 1.75E308 into Double, checking", F(zktExtended), Ext(1.75E308), F(zktDouble), kCheck, kNoFit, {}},
      {"Extended -1.75E308 into Double, best fit", F(zktExtended), Ext(-1.75E308), F(zktDouble), kBest, 0,
       F64(-1.7E308)},
      {"Extended 3.7E-324 into Double, checking", F(zktExtended), ExtendedBelowSmallestDoubleBound(), F(zktDouble),
       kCheck, kNoFit, {}},
      {"Extended 3.7E-324 into Double, best fit", F(zktExtended), ExtendedBelowSmallestDoubleBound(), F(zktDouble),
       kBest, 0, F64(std::numeric_limits<double>::denorm_min())},
      {"Extended 6.2E-324 into Double, checking", F(zktExtended), ExtendedAboveSmallestDoubleBound(), F(zktDouble),
       kCheck, 0, F64(std::numeric_limits<double>::denorm_min())},
      {"Extended 1.5 into Double", F(zktExtended), Ext(1.5), F(zktDouble), kCheck, 0, F64(1.5)},
      {"1.23456 into Currency, best fit", F(zktDouble), F64(1.23456), F(zktCurrency), kBest, 0, Cur(12346)},
      {"1.23456 into Currency, checking", F(zktDouble), F64(1.23456), F(zktCurrency), kCheck, kNoFit, {}},
      {"0.1 into Currency, checking (decimal text)", F(zktDouble), F64(0.1), F(zktCurrency), kCheck, 0,
       Cur(1000)},
      {"-1.2345 into Currency, checking", F(zktDouble), F64(-1.2345), F(zktCurrency), kCheck, 0, Cur(-12345)},
      {"0.00005 into Currency, best fit (half to even)", F(zktDouble), F64(0.00005), F(zktCurrency), kBest, 0,
       Cur(0)},
      {"1E20 into Currency, best fit", F(zktDouble), F64(1E20), F(zktCurrency), kBest, 0, Cur(INT64_MAX)},
      {"1E20 into Currency, checking", F(zktDouble), F64(1E20), F(zktCurrency), kCheck, kNoFit, {}},
      {"NaN into Currency, best fit", F(zktDouble), F64(kNaN), F(zktCurrency), kBest, 0, Cur(0)},
      {"-INF into Currency, best fit", F(zktDouble), F64(-kInf), F(zktCurrency), kBest, 0, Cur(-INT64_MAX)},
      {"123.456 into BCD(5,2), checking", F(zktDouble), F64(123.456), F(zktBCD, 5, 2), kCheck, kNoFit, {}},
      {"123.456 into BCD(5,2), best fit", F(zktDouble), F64(123.456), F(zktBCD, 5, 2), kBest, 0, Cur(1234500)},
      {"1E20 into BCD(10,2), checking", F(zktDouble), F64(1E20), F(zktBCD, 10, 2), kCheck, kNoFit, {}},
      {"1E20 into BCD(10,2), best fit clamps", F(zktDouble), F64(1E20), F(zktBCD, 10, 2), kBest, 0,
       Cur(999999999900)},
      {"1.5E-5 into BCD(10,4), checking", F(zktDouble), F64(1.5E-5), F(zktBCD, 10, 4), kCheck, kNoFit, {}},
      {"1.5E-5 into BCD(10,4), best fit", F(zktDouble), F64(1.5E-5), F(zktBCD, 10, 4), kBest, 0, Cur(0)},
      {"-INF into BCD(4,2), best fit", F(zktDouble), F64(-kInf), F(zktBCD, 4, 2), kBest, 0, Cur(-999900)},
      {"7 into Char", F(zktDouble), F64(7), F(zktChar), kCheck, 0, U8('7')},
      {"7.5 into Char, best fit", F(zktDouble), F64(7.5), F(zktChar), kBest, 0, U8('7')},
      {"7.5 into WideChar, checking", F(zktDouble), F64(7.5), F(zktWideChar), kCheck, kNoFit, {}},
      {"Single 0.1 into NullString(10), checking", F(zktSingle), F32(0.1f), F(zktNullString, 10), kCheck, kNoFit,
       {}},
      {"Single 0.1 into NullString(10), best fit", F(zktSingle), F32(0.1f), F(zktNullString, 10), kBest, 0,
       NS("0.10000000", 10)},
      {"Single 0.1 into NullString(17)", F(zktSingle), F32(0.1f), F(zktNullString, 17), kCheck, 0,
       NS("0.100000001490116", 17)},
      {"1E20 as text", F(zktDouble), F64(1E20), F(zktShortString, 10), kCheck, 0, SS("1E20", 10)},
      {"1.5E-5 as text", F(zktDouble), F64(1.5E-5), F(zktWideString, 10), kCheck, 0, WS("1.5E-5", 10)},
      {"-0 as text", F(zktDouble), F64(-0.0), F(zktNullString, 5), kCheck, 0, NS("0", 5)},
      {"22-character text fits 22", F(zktDouble), F64(-1.23456789012345E-300), F(zktNullString, 22), kCheck, 0,
       NS("-1.23456789012345E-300", 22)},
      {"22-character text into 21, checking", F(zktDouble), F64(-1.23456789012345E-300), F(zktNullString, 21),
       kCheck, kNoFit, {}},
      {"1.5 with a comma locale", F(zktDouble), F64(1.5), F(zktNullString, 5, 0, 1031), kCheck, 0,
       NS("1,5", 5)},
      {"Double into ByteArray(8)", F(zktDouble), F64(1.5), F(zktByteArray, 8), kCheck, 0, BA(F64(1.5), 8)},
  });
}

// Both types share one image, the value times 10,000, so a copy between them needs no scaling,
// just a check of digits and size. BCD(10,2) has no room for the last two digits of 12345:
// checking refuses, best fit stores 12300. The lowest Int64 is the exception to plain copying: it
// becomes -INT64_MAX with code 0, even when checking. Integer targets round half to even, then
// clamp, so 2.5 gives 2, -3.5 gives -4, and the largest Currency, 922337203685477.5807, gives
// 922337203685478.
TEST(FieldMapperConversions, CurrencyAndBcdSources) {
  // Text drops trailing zeros, so the stored 1234567890 (123456.7890) is written as "123456.789"
  // and just fits ten characters. One digit more, "1234567.891", is refused when checking and cut
  // to "1234567.89" under best fit. The row with 16 significant digits guards against a route
  // through the 15-digit text used for Double. In a Boolean, 0.5 is neither 0 nor 1, so checking
  // refuses it while best fit stores True. Byte arrays take the scaled integer as it is stored.
  RunCases({
      {"1.2345 into BCD(10,2), checking", F(zktCurrency), Cur(12345), F(zktBCD, 10, 2), kCheck, kNoFit, {}},
      {"1.2345 into BCD(10,2), best fit cuts", F(zktCurrency), Cur(12345), F(zktBCD, 10, 2), kBest, 0,
       Cur(12300)},
      {"1.2345 into BCD(20,4), copied", F(zktCurrency), Cur(12345), F(zktBCD, 20, 4), kCheck, 0, Cur(12345)},
      {"12345 into BCD(4,0), best fit clamps", F(zktCurrency), Cur(123450000), F(zktBCD, 4, 0), kBest, 0,
       Cur(99990000)},
      {"12345 into BCD(4,0), checking", F(zktCurrency), Cur(123450000), F(zktBCD, 4, 0), kCheck, kNoFit, {}},
      {"BCD(10,2) into Currency", F(zktBCD, 10, 2), Cur(12300), F(zktCurrency), kCheck, 0, Cur(12300)},
      {"-2^63 into Currency", F(zktCurrency), Cur(INT64_MIN), F(zktCurrency), kCheck, 0, Cur(-INT64_MAX)},
      {"2.5 into Int32, best fit", F(zktCurrency), Cur(25000), F(zktInt32), kBest, 0, I32(2)},
      {"3.5 into Int32, best fit", F(zktCurrency), Cur(35000), F(zktInt32), kBest, 0, I32(4)},
      {"-3.5 into Int32, best fit", F(zktCurrency), Cur(-35000), F(zktInt32), kBest, 0, I32(-4)},
      {"2.5 into Int32, checking", F(zktCurrency), Cur(25000), F(zktInt32), kCheck, kNoFit, {}},
      {"300 into Byte, best fit", F(zktCurrency), Cur(3000000), F(zktByte), kBest, 0, U8(255)},
      {"300 into Byte, checking", F(zktCurrency), Cur(3000000), F(zktByte), kCheck, kNoFit, {}},
      {"-0.4 into Word16, best fit", F(zktCurrency), Cur(-4000), F(zktWord16), kBest, 0, U16(0)},
      {"max into Int64, best fit", F(zktCurrency), Cur(INT64_MAX), F(zktInt64), kBest, 0, I64(922337203685478)},
      {"1 into Boolean, checking", F(zktCurrency), Cur(10000), F(zktBoolean), kCheck, 0, U8(0xFF)},
      {"0.5 into Boolean, best fit", F(zktCurrency), Cur(5000), F(zktBoolean), kBest, 0, U8(0xFF)},
      {"0.5 into Boolean, checking", F(zktCurrency), Cur(5000), F(zktBoolean), kCheck, kNoFit, {}},
      {"1.5 into Double", F(zktCurrency), Cur(15000), F(zktDouble), kCheck, 0, F64(1.5)},
      {"-0.25 into Single", F(zktBCD, 8, 2), Cur(-2500), F(zktSingle), kCheck, 0, F32(-0.25f)},
      {"7 into WideChar", F(zktCurrency), Cur(70000), F(zktWideChar), kCheck, 0, U16('7')},
      {"12 into WideChar, best fit", F(zktCurrency), Cur(120000), F(zktWideChar), kBest, 0, U16('1')},
      {"12 into WideChar, checking", F(zktCurrency), Cur(120000), F(zktWideChar), kCheck, kNoFit, {}},
      {"123456.789 into NullString(10)", F(zktCurrency), Cur(1234567890), F(zktNullString, 10), kCheck, 0,
       NS("123456.789", 10)},
      {"1234567.891 into NullString(10), checking", F(zktCurrency), Cur(12345678910), F(zktNullString, 10),
       kCheck, kNoFit, {}},
      {"1234567.891 into NullString(10), best fit", F(zktCurrency), Cur(12345678910), F(zktNullString, 10),
       kBest, 0, NS("1234567.89", 10)},
      {"-12345678901.2345 into NullString(16), checking", F(zktCurrency), Cur(-123456789012345),
       F(zktNullString, 16), kCheck, kNoFit, {}},
      {"-12345678901.2345 into NullString(17)", F(zktCurrency), Cur(-123456789012345), F(zktNullString, 17),
       kCheck, 0, NS("-12345678901.2345", 17)},
      {"16 significant digits are kept", F(zktCurrency), Cur(1234567890123456), F(zktShortString, 20), kCheck,
       0, SS("123456789012.3456", 20)},
      {"1.5 with a comma locale", F(zktCurrency), Cur(15000), F(zktWideString, 5, 0, 1031), kCheck, 0,
       WS("1,5", 5)},
      {"into ByteArray(8)", F(zktCurrency), Cur(-2), F(zktByteArray, 8), kCheck, 0, BA(Cur(-2), 8)},
  });
}

// A Date is a day number, valid from 1 (1/1/0001) to 3652059 (12/31/9999); a Time is the
// milliseconds since midnight, below 86400000; a DateTime is a double with day * 86400000 +
// milliseconds. Day 693594 therefore becomes 59926521600000. An invalid value is refused when
// checking and answered with kStoreNull under best fit. Copies between equal types skip that test,
// so the Date -5 and a NaN DateTime pass through unchanged.
TEST(FieldMapperConversions, DateAndTimeSources) {
  // Kept in 64 bits because the products below are around 6.3E13, far beyond a 32-bit integer.
  const int64_t y2k = zkDateToDayNumber(2000, 1, 1);
  // 21600000 ms is 6 * 3600000. The sum stays well under 2^53, so the double holds it exactly and
  // the expected bytes are reliable.
  const double y2k6h = static_cast<double>(y2k * 86400000 + 21600000);
  // With no time of day, this value can become a Date without loss, which is what sets its row
  // apart from the 06:00 one.
  const double y2kMidnight = static_cast<double>(y2k * 86400000);
  // Checking refuses a DateTime that would lose a part: 06:00 on a given day fits neither Date nor
  // Time, midnight fits Date, and a value of less than one day fits Time. Best fit drops the other
  // part. Date into Time and Time into DateTime have a best-fit routine that returns 0 and writes
  // nothing, so the zeros expected there are just what the buffer held before. As text, midnight
  // is left out ("1/1/2000"), and best fit cuts "6:00:00 AM" to "6:00:" in five characters.
  RunCases({
      {"Date 693594 into DateTime", F(zktDate), I32(693594), F(zktDateTime), kCheck, 0, F64(59926521600000.0)},
      {"Date 0 into DateTime, checking", F(zktDate), I32(0), F(zktDateTime), kCheck, kNoFit, {}},
      {"Date 3652060 into DateTime, best fit", F(zktDate), I32(3652060), F(zktDateTime), kBest, kStoreNull, {}},
      {"Date copied", F(zktDate), I32(-5), F(zktDate), kCheck, 0, I32(-5)},
      {"Date into Time, best fit writes nothing", F(zktDate), I32(693594), F(zktTime), kBest, 0, I32(0)},
      {"Date 693594 as text", F(zktDate), I32(693594), F(zktNullString, 12), kCheck, 0, NS("12/30/1899", 12)},
      {"Date 0 as text, checking", F(zktDate), I32(0), F(zktNullString, 12), kCheck, kNoFit, {}},
      {"Date 0 as text, best fit", F(zktDate), I32(0), F(zktNullString, 12), kBest, kStoreNull, {}},
      {"Time 6:00 as text", F(zktTime), I32(21600000), F(zktShortString, 12), kCheck, 0, SS("6:00:00 AM", 12)},
      {"Time into WideString(5), checking", F(zktTime), I32(21600000), F(zktWideString, 5), kCheck, kNoFit, {}},
      {"Time into WideString(5), best fit", F(zktTime), I32(21600000), F(zktWideString, 5), kBest, 0,
       WS("6:00:", 5)},
      {"Time -1 as text, checking", F(zktTime), I32(-1), F(zktNullString, 12), kCheck, kNoFit, {}},
      {"Time of a whole day as text, best fit", F(zktTime), I32(86400000), F(zktNullString, 12), kBest,
       kStoreNull, {}},
      {"Time into DateTime, best fit writes nothing", F(zktTime), I32(5), F(zktDateTime), kBest, 0, F64(0)},
      {"DateTime 2000-01-01 06:00 into Date, best fit", F(zktDateTime), F64(y2k6h), F(zktDate), kBest, 0,
       I32(static_cast<int32_t>(y2k))},
      {"DateTime 2000-01-01 06:00 into Date, checking", F(zktDateTime), F64(y2k6h), F(zktDate), kCheck, kNoFit,
       {}},
      {"DateTime 2000-01-01 00:00 into Date, checking", F(zktDateTime), F64(y2kMidnight), F(zktDate), kCheck, 0,
       I32(static_cast<int32_t>(y2k))},
      {"DateTime 693594 in ms into Date", F(zktDateTime), F64(59926521600000.0), F(zktDate), kCheck, 0,
       I32(693594)},
      {"DateTime 2000-01-01 06:00 into Time, best fit", F(zktDateTime), F64(y2k6h), F(zktTime), kBest, 0,
       I32(21600000)},
      {"DateTime 2000-01-01 06:00 into Time, checking", F(zktDateTime), F64(y2k6h), F(zktTime), kCheck, kNoFit,
       {}},
      {"DateTime of less than a day into Time, checking", F(zktDateTime), F64(21600000), F(zktTime), kCheck, 0,
       I32(21600000)},
      {"DateTime NaN into Date, checking", F(zktDateTime), F64(kNaN), F(zktDate), kCheck, kNoFit, {}},
      {"DateTime NaN into Date, best fit", F(zktDateTime), F64(kNaN), F(zktDate), kBest, kStoreNull, {}},
      {"DateTime -1 into Time, best fit", F(zktDateTime), F64(-1), F(zktTime), kBest, kStoreNull, {}},
      {"DateTime +INF as text, checking", F(zktDateTime), F64(kInf), F(zktNullString, 30), kCheck, kNoFit, {}},
      {"DateTime 06:00 as text", F(zktDateTime), F64(y2k6h), F(zktNullString, 30), kCheck, 0,
       NS("1/1/2000 6:00:00 AM", 30)},
      {"DateTime at midnight as text", F(zktDateTime), F64(y2kMidnight), F(zktNullString, 30), kCheck, 0,
       NS("1/1/2000", 30)},
      {"DateTime of the first day as text", F(zktDateTime), F64(86400000.0 + 21600000.0), F(zktNullString, 30),
       kCheck, 0, NS("1/1/0001 6:00:00 AM", 30)},
      {"Date of the last day as text", F(zktDate), I32(3652059), F(zktNullString, 30), kCheck, 0,
       NS("12/31/9999", 30)},
      {"DateTime copied (NaN kept)", F(zktDateTime), F64(kNaN), F(zktDateTime), kCheck, 0, F64(kNaN)},
      {"DateTime into ByteArray(8)", F(zktDateTime), F64(y2k6h), F(zktByteArray, 8), kCheck, 0,
       BA(F64(y2k6h), 8)},
  });
}

// Pairs whose routine exists only for some target sizes or actions.
TEST(FieldMapperConversions, RoutineAvailability) {
  // These rows ask whether a conversion exists for a pair of fields, not what it gives. They
  // cannot go through RunCases, which asserts that a routine is there.
  struct TAvail {
    const char* name;
    TFieldSpec source;
    TFieldSpec target;
    // Empty stands for a mapping without a descriptor, which is not the same input as dlaFail even
    // where both give the same answer.
    std::optional<TzkDataLossAction> action;
    // Whether ConvertValue finds a routine; its code and target bytes are not looked at.
    bool expected;
  };
  // A ByteArray must be large enough before a routine exists at all, even under best fit: two
  // bytes for Int16, and seven are too few for Double or Currency. Date is stricter than its own
  // four bytes, since ByteArray(4) has no routine and ByteArray(8) has one. Time into Date exists
  // under best fit but not for dlaFail, dlaNull or a missing descriptor. Pairs such as Date and
  // Int32 have no routine even under best fit, in either direction.
  const TAvail cases[] = {
      {"Int16 into ByteArray(1)", F(zktInt16), F(zktByteArray, 1), dlaFail, false},
      {"Int16 into ByteArray(2)", F(zktInt16), F(zktByteArray, 2), dlaFail, true},
      {"Double into ByteArray(7)", F(zktDouble), F(zktByteArray, 7), dlaBestFit, false},
      {"Extended into ByteArray(10)", F(zktExtended), F(zktByteArray, 10), dlaFail, true},
      {"Currency into ByteArray(7)", F(zktCurrency), F(zktByteArray, 7), dlaBestFit, false},
      {"Date into ByteArray(4)", F(zktDate), F(zktByteArray, 4), dlaFail, false},
      {"Date into ByteArray(8)", F(zktDate), F(zktByteArray, 8), dlaFail, true},
      {"Time into Date, checking", F(zktTime), F(zktDate), dlaFail, false},
      {"Time into Date, store NULL", F(zktTime), F(zktDate), dlaNull, false},
      {"Time into Date, no descriptor", F(zktTime), F(zktDate), std::nullopt, false},
      {"Time into Date, best fit", F(zktTime), F(zktDate), dlaBestFit, true},
      {"Date into Time, checking", F(zktDate), F(zktTime), dlaFail, false},
      {"Date into Int32", F(zktDate), F(zktInt32), dlaBestFit, false},
      {"Int32 into Date", F(zktInt32), F(zktDate), dlaBestFit, false},
      {"DateTime into FmtBCD", F(zktDateTime), F(zktFmtBCD, 10, 2), dlaBestFit, false},
      {"Currency into Interval", F(zktCurrency), F(zktInterval), dlaBestFit, false},
  };
  for (const TAvail& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is a zero-filled buffer of the field's own length, because its value plays no
    // part in whether a routine exists. The length comes from a one-field dictionary made for this
    // expression, so it is read before that temporary goes away.
    EXPECT_EQ(ConvertValue(c.source, TBytes(static_cast<size_t>(FieldOf(*OneFieldDictionary(c.source)).GetLength())),
                           c.target, c.action)
                  .hasRoutine,
              c.expected);
  }
}

// dlaNull, the invalid action and no descriptor all take the checking
// routines, for string targets too.
TEST(FieldMapperConversions, EveryNonBestFitModeChecks) {
  // Best fit is the one action left out. A new action that is meant to check should be added to
  // this list.
  const std::optional<TzkDataLossAction> modes[] = {dlaFail, dlaNull, zkInvalidDataLossAction, std::nullopt};
  for (const auto& mode : modes) {
    // 300 is beyond the Byte limit of 255. With dlaNull the expected code is still kNoFit, not
    // kStoreNull: the conversion itself reports the loss in the same way for each of these modes.
    EXPECT_EQ(ConvertValue(F(zktInt32), I32(300), F(zktByte), mode).code, kNoFit);
    // Six digits fit in twelve characters, which shows that these modes accept a good value and do
    // not simply refuse everything.
    EXPECT_EQ(ConvertValue(F(zktInt32), I32(123456), F(zktNullString, 12), mode).code, 0);
    // "1.25" needs four characters and the target has three. Best fit would cut the text, so this
    // tells the checking string routines from the best-fit ones.
    EXPECT_EQ(ConvertValue(F(zktDouble), F64(1.25), F(zktNullString, 3), mode).code, kNoFit);
  }
}
