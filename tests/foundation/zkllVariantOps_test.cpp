/*
 * Tests arithmetic, negation, equality and ordering on variants of mixed kinds. Apply sends each
 * table case to its operator, and the result must match in kind as well as in value, because the
 * operand kinds decide the result kind. Null passes through arithmetic, while an empty operand
 * raises an error unless the other one is Null. Failures are checked by exception class and full
 * message. Comparison is run in both directions and held against equality.
 */
#include "zkllVariantOps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using V = TzkVariant;

// Takes the scaled integer, with 10000 units to one: Cur(15000) is 1.5 and Cur(5) is 0.0005.
V Cur(int64_t raw) { return V::FromCurrency(Currency::FromRaw(raw)); }
V W(const char16_t* s) { return V::FromWideString(s); }

enum class Op { Add, Sub, Mul, Div, IntDiv, Mod };

V Apply(Op op, const V& a, const V& b) {
  switch (op) {
    case Op::Add:
      return zkVarAdd(a, b);
    case Op::Sub:
      return zkVarSub(a, b);
    case Op::Mul:
      return zkVarMul(a, b);
    case Op::Div:
      return zkVarDiv(a, b);
    case Op::IntDiv:
      return zkVarIntDiv(a, b);
    // Stands for Mod; as the default branch it also gives each path through the function a return
    // value.
    default:
      return zkVarMod(a, b);
  }
}

TEST(zkllVariantOps, ArithmeticResultKindsAndValues) {
  constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  // Integer results widen only when they must: the int32 maximum plus 1 comes back as int64
  // 2147483648, while 2 + 3 stays int32. An int64 operand makes the result int64 even when it is
  // small. With uint64, a result that fits int64 is returned as int64, so 10 - 20 gives -10, and
  // only larger ones stay uint64.
  struct Case {
    const char* what;
    // IntDiv cuts toward zero and Mod takes the sign of the left operand: -7 gives -3 and -1, and
    // -3 * 2 - 1 is -7 again. Div on integers yields a double.
    Op op;
    // Currency products are scaled back by 10000 with ties going to the even digit: 5 * 5000 /
    // 10000 = 2.5 becomes 2, and 15 * 5000 / 10000 = 7.5 becomes 8. Quotients round to the nearest
    // unit, so 2 / 3 gives 0.6667. A double operand takes the result out of currency.
    V a, b, expected;
  } cases[] = {
      {"int32 stays int32", Op::Add, V::FromInteger(2), V::FromInteger(3), V::FromInteger(5)},
      {"narrow kinds give int32", Op::Add, V::FromByte(200), V::FromShortInt(-1), V::FromInteger(199)},
      {"int32 edge widens", Op::Add, V::FromInteger(kMaxInt), V::FromInteger(1), V::FromInt64(int64_t(kMaxInt) + 1)},
      {"int32 minimum widens", Op::Sub, V::FromInteger(kMinInt), V::FromInteger(1), V::FromInt64(int64_t(kMinInt) - 1)},
      {"int64 operand gives int64", Op::Add, V::FromInt64(1), V::FromInteger(1), V::FromInt64(2)},
      {"longword product widens", Op::Mul, V::FromLongWord(4000000000u), V::FromInteger(2), V::FromInt64(8000000000)},
      {"uint64 above int64", Op::Add, V::FromUInt64(uint64_t(kMaxI64)), V::FromInteger(1),
       V::FromUInt64(uint64_t(kMaxI64) + 1)},
      {"uint64 fitting gives int64", Op::Sub, V::FromUInt64(10), V::FromInteger(20), V::FromInt64(-10)},
      {"7 div 2", Op::IntDiv, V::FromInteger(7), V::FromInteger(2), V::FromInteger(3)},
      {"-7 div 2", Op::IntDiv, V::FromInteger(-7), V::FromInteger(2), V::FromInteger(-3)},
      {"7 mod 2", Op::Mod, V::FromInteger(7), V::FromInteger(2), V::FromInteger(1)},
      {"-7 mod 2", Op::Mod, V::FromInteger(-7), V::FromInteger(2), V::FromInteger(-1)},
      {"int / int is real", Op::Div, V::FromInteger(7), V::FromInteger(2), V::FromDouble(3.5)},
      {"int with double", Op::Add, V::FromInteger(1), V::FromDouble(0.5), V::FromDouble(1.5)},
      {"currency with int", Op::Add, Cur(15000), V::FromInteger(2), Cur(35000)},
      {"currency times currency rounds to even", Op::Mul, Cur(5), Cur(5000), Cur(2)},  // 0.0005 * 0.5 = 0.00025
      {"currency times currency rounds to even (up)", Op::Mul, Cur(15), Cur(5000), Cur(8)},  // 0.00075
      {"currency divided by currency", Op::Div, Cur(10000), Cur(30000), Cur(3333)},
      {"currency divided by int", Op::Div, Cur(20000), V::FromInteger(3), Cur(6667)},
      {"currency with double", Op::Mul, Cur(20000), V::FromDouble(1.5), V::FromDouble(3.0)},
      {"text parsed against a number", Op::Add, V::FromString("12"), V::FromInteger(5), V::FromDouble(17)},
      {"wide text parsed against a number", Op::Mul, W(u"1.5e1"), V::FromInteger(2), V::FromDouble(30)},
      {"text + text concatenates", Op::Add, V::FromString("ab"), V::FromString("cd"), V::FromString("abcd")},
      {"mixed text widens", Op::Add, V::FromString("ab"), W(u"\u00e9"), W(u"ab\u00e9")},
      {"boolean is one", Op::Add, V::FromBoolean(true), V::FromInteger(1), V::FromInteger(2)},
      {"date plus number", Op::Add, V::FromDate(100.5), V::FromInteger(1), V::FromDate(101.5)},
      {"number plus date", Op::Add, V::FromInteger(1), V::FromDate(100.5), V::FromDate(101.5)},
      {"date minus number", Op::Sub, V::FromDate(100.5), V::FromDouble(0.25), V::FromDate(100.25)},
      {"date minus date", Op::Sub, V::FromDate(100.5), V::FromDate(90.0), V::FromDouble(10.5)},
      {"null left", Op::Add, V::Null(), V::FromInteger(1), V::Null()},
      {"null right", Op::IntDiv, V::FromInteger(1), V::Null(), V::Null()},
      {"null beats empty", Op::Mul, V::Null(), V(), V::Null()},
  };
  for (const Case& c : cases) {
    const V r = Apply(c.op, c.a, c.b);
    // Identical is stricter than zkVarEqual, which treats an int64 5 and a smallint 5 as equal;
    // here a wrong result kind has to fail.
    EXPECT_TRUE(r.Identical(c.expected)) << c.what << ": got " << r.TypeName() << " " << zkVarToStr(r) << ", want "
                                        << c.expected.TypeName() << " " << zkVarToStr(c.expected);
  }
}

TEST(zkllVariantOps, ArithmeticFailures) {
  constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
  // Runs the call and compares the exact class name and the whole message. A call that returns
  // normally is reported as a failure, and the remaining checks still run.
  auto expectThrow = [](auto&& fn, const char* cls, const std::string& message, const char* what) {
    try {
      fn();
      ADD_FAILURE() << what << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), cls) << what;
      EXPECT_EQ(e.Message(), message) << what;
    }
  };
  // Where int32 would widen, int64 has no larger signed kind to move to, so passing its maximum
  // raises an error.
  expectThrow([&] { zkVarAdd(V::FromInt64(kMaxI64), V::FromInteger(1)); }, "EIntOverflow", "Integer overflow",
              "int64 + 1");
  // The quotient would be 2 to the power 63, one more than int64 can hold. The division has to be
  // guarded beforehand, since in C++ this overflow is undefined behaviour.
  expectThrow([&] { zkVarIntDiv(V::FromInt64(kMinI64), V::FromInteger(-1)); }, "EIntOverflow", "Integer overflow",
              "int64 minimum div -1");
  expectThrow([&] { zkVarMul(V::FromUInt64(UINT64_MAX), V::FromUInt64(UINT64_MAX)); }, "EIntOverflow",
              "Integer overflow", "uint64 squared");
  expectThrow([&] { zkVarNeg(V::FromInt64(kMinI64)); }, "EIntOverflow", "Integer overflow", "-int64 minimum");
  // Currency is stored as a scaled int64, so its sum can overflow just like an integer's.
  expectThrow([&] { zkVarAdd(Cur(kMaxI64), Cur(1)); }, "EIntOverflow", "Integer overflow", "currency");
  expectThrow([&] { zkVarIntDiv(V::FromInteger(1), V::FromInteger(0)); }, "EDivByZero", "Division by zero",
              "div 0");
  // Text next to a number is converted to double, so the message names Double although the other
  // operand is an integer.
  expectThrow([&] { zkVarAdd(V::FromString("x"), V::FromInteger(5)); }, "EVariantTypeCastError",
              "Could not convert variant of type (String) into type (Double)", "'x' + 5");
  // The number at the front is not enough; text left over after it makes the conversion fail.
  expectThrow([&] { zkVarAdd(W(u"1 2"), V::FromInteger(5)); }, "EVariantTypeCastError",
              "Could not convert variant of type (OleStr) into type (Double)", "text not parsed whole");
  // Unlike Null, which gives a Null result, an empty operand is treated as a caller's mistake.
  expectThrow([&] { zkVarAdd(V::FromInteger(1), V()); }, "EAssertionFailed", "Operand is empty.", "empty");
  expectThrow([&] { zkVarNeg(V()); }, "EAssertionFailed", "Operand is empty.", "-empty");
  expectThrow([&] { zkVarAdd(V::FromByteArray({1}), V::FromInteger(1)); }, "EVariantTypeCastError",
              "Could not convert variant of type (Array Byte) into type (Double)", "bytes + 1");
}

TEST(zkllVariantOps, Negation) {
  EXPECT_TRUE(zkVarNeg(V::FromInteger(5)).Identical(V::FromInteger(-5)));
  // The int32 minimum has no positive int32 counterpart, so its negation widens to int64.
  EXPECT_TRUE(zkVarNeg(V::FromInteger(std::numeric_limits<int32_t>::min()))
                  .Identical(V::FromInt64(int64_t(2147483648))));
  // True counts as 1 in arithmetic, so its negation is the integer -1, not a boolean.
  EXPECT_TRUE(zkVarNeg(V::FromBoolean(true)).Identical(V::FromInteger(-1)));
  EXPECT_TRUE(zkVarNeg(Cur(15000)).Identical(Cur(-15000)));
  EXPECT_TRUE(zkVarNeg(V::FromDouble(1.5)).Identical(V::FromDouble(-1.5)));
  // An unsigned operand must give a signed result here, or -5 could not be held.
  EXPECT_TRUE(zkVarNeg(V::FromUInt64(5)).Identical(V::FromInt64(-5)));
  EXPECT_TRUE(zkVarNeg(V::Null()).IsNull());
}

TEST(zkllVariantOps, EqualityAndOrder) {
  // The expected order for mixed kinds. The double 9223372036854775808 is one above INT64_MAX;
  // turning the integer into a double would round it up to the same value and wrongly report them
  // equal. Text compares by code unit, so "B" (0x42) is below "a" (0x61). Byte arrays compare
  // unsigned, and a prefix comes first.
  struct Case {
    const char* what;
    V a, b;
    // A comparison that involves Null has its own result, which is none of less, equal or greater.
    int order;  // zkVarCompare
  } cases[] = {
      {"null vs null", V::Null(), V::Null(), zkVarCmpNull},
      {"null vs int", V::Null(), V::FromInteger(1), zkVarCmpNull},
      {"empty vs empty", V(), V(), zkVarCmpEqual},
      {"empty below int", V(), V::FromInteger(0), zkVarCmpLess},
      {"int kinds", V::FromInt64(5), V::FromSmallInt(5), zkVarCmpEqual},
      {"byte vs shortint", V::FromByte(200), V::FromShortInt(-1), zkVarCmpGreater},
      {"uint64 vs int64", V::FromUInt64(UINT64_MAX), V::FromInt64(-1), zkVarCmpGreater},
      {"double vs int", V::FromDouble(1.0), V::FromInteger(1), zkVarCmpEqual},
      {"double just above int64", V::FromDouble(9223372036854775808.0), V::FromInt64(INT64_MAX), zkVarCmpGreater},
      {"currency vs int", Cur(10000), V::FromInteger(1), zkVarCmpEqual},
      {"currency vs double", Cur(5000), V::FromDouble(0.5), zkVarCmpEqual},
      {"boolean true is 1", V::FromBoolean(true), V::FromInteger(1), zkVarCmpEqual},
      {"boolean vs 5", V::FromBoolean(false), V::FromInteger(5), zkVarCmpLess},
      {"false below true", V::FromBoolean(false), V::FromBoolean(true), zkVarCmpLess},
      {"texts by code unit", W(u"B"), W(u"a"), zkVarCmpLess},
      {"text case differs", W(u"abc"), W(u"ABC"), zkVarCmpGreater},
      {"ansi vs wide", V::FromString("abc"), W(u"abc"), zkVarCmpEqual},
      {"text vs number", V::FromString("12"), V::FromInteger(12), zkVarCmpEqual},
      {"bytes equal", V::FromByteArray({1, 2}), V::FromByteArray({1, 2}), zkVarCmpEqual},
      {"bytes unsigned", V::FromByteArray({0x80}), V::FromByteArray({0x7F}), zkVarCmpGreater},
      {"bytes prefix first", V::FromByteArray({1}), V::FromByteArray({1, 0}), zkVarCmpLess},
      {"bytes with NUL", V::FromByteArray({0x61, 0x00, 0x62}), V::FromByteArray({0x61, 0x62}), zkVarCmpLess},
      {"null vs bytes", V::Null(), V::FromByteArray({1}), zkVarCmpNull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkVarCompare(c.a, c.b), c.order) << c.what;
    const bool bothNull = c.a.IsNull() && c.b.IsNull();
    // Equality and order differ in one place: two Nulls are equal here, although zkVarCompare
    // answers zkVarCmpNull for them.
    EXPECT_EQ(zkVarEqual(c.a, c.b), c.order == zkVarCmpEqual || bothNull) << c.what;
    // Swapping the operands turns less into greater and back, while equal and null stay as they
    // are. This catches a conversion that treats the left side differently from the right.
    const int mirrored = c.order == zkVarCmpLess ? zkVarCmpGreater : (c.order == zkVarCmpGreater ? zkVarCmpLess : c.order);
    EXPECT_EQ(zkVarCompare(c.b, c.a), mirrored) << c.what << " (mirrored)";
  }
  // Null equals only Null, Empty only Empty.
  EXPECT_FALSE(zkVarEqual(V::Null(), V()));
  // Empty sorts below 0 but does not equal it, so it is not silently read as zero; the empty text
  // below is kept apart in the same way.
  EXPECT_FALSE(zkVarEqual(V(), V::FromInteger(0)));
  EXPECT_FALSE(zkVarEqual(V(), W(u"")));
  // A byte array against another kind cannot be compared.
  EXPECT_THROW(zkVarCompare(V::FromByteArray({1}), V::FromInteger(1)), EVariantTypeCastError);
  // Even a plain equality test raises an error when the kinds cannot be brought together, instead
  // of returning false. The text "x" below fails for a similar reason: against a number it has to
  // parse as one.
  EXPECT_THROW(zkVarEqual(W(u"a"), V::FromByteArray({0x61})), EVariantTypeCastError);
  EXPECT_THROW(zkVarEqual(W(u"x"), V::FromInteger(1)), EVariantTypeCastError);
}

}  // namespace
