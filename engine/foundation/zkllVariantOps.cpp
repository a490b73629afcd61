/*
 * Carries out arithmetic and comparison on TzkVariant operands of mixed kinds. Null and Empty are
 * settled first. ToNum then turns each remaining operand into a Num, which holds integers and
 * Currency exactly in 128 bits and other numbers, dates and texts as Double. Arith and CompareNum
 * choose the domain from the pair of Num kinds, and results go back through IntResult, CurResult
 * or RealResult, which check the range and pick the kind. Nothing is shared between calls.
 */
#include "zkllVariantOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"

namespace {

using int128 = __int128;

// The limits are held as int128 so that a wide result is compared with them before it is cast
// down.
constexpr int128 kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int128 kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int128 kUInt64Max = std::numeric_limits<uint64_t>::max();

// A numeric operand: exact integer, Currency (raw ten-thousandths), real or
// date (both as double).
struct Num {
  enum Kind { Int, Cur, Real, Date } kind = Int;
  int128 i = 0;       // Int: the value; Cur: the raw count
  double d = 0;       // Real, Date
  // True by default; ToNum clears it for the 64-bit integers and ToIntegral for rounded operands,
  // so either one keeps the result out of Integer.
  bool narrow = true; // Int: the operand was 32 bits wide or narrower
  bool wideU = false; // Int: the operand was a UInt64
};

[[noreturn]] void RaiseCast(const TzkVariant& v, const char* target) {
  throw EVariantTypeCastError(zkFormat(SVarTypeCouldNotConvert, v.TypeName(), target));
}

[[noreturn]] void RaiseEmpty() { throw EAssertionFailed(SOperandIsEmpty); }
[[noreturn]] void RaiseIntOverflow() { throw EIntOverflow(SIntOverflow); }

bool IsText(const TzkVariant& v) noexcept { return v.VarType() == varString || v.VarType() == varOleStr; }

std::u16string WideText(const TzkVariant& v) {
  return v.VarType() == varOleStr ? v.WideValue() : zkAnsiToWide(v.AnsiValue());
}

// A text operand against a number: the whole text as a Double with ".".
double ParseText(const TzkVariant& v) {
  const std::string text = v.VarType() == varString ? v.AnsiValue() : zkWideToUtf8(v.WideValue());
  double d = 0;
  // A text that does not parse raises EVariantTypeCastError naming its own kind, such as "String"
  // into "Double".
  if (!zkTryStrToFloat(text, d, '.')) RaiseCast(v, "Double");
  return d;
}

// Classifies a non-Null, non-Empty operand of arithmetic or comparison.
Num ToNum(const TzkVariant& v) {
  Num n;
  switch (v.VarType()) {
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
      n.i = v.AsInt64();
      return n;
    case varBoolean:
      // Read through AsBoolean because the integer coercion gives -1 for True; here True counts as
      // 1, so True + 1 gives 2.
      n.i = v.AsBoolean() ? 1 : 0;
      return n;
    case varInt64:
      n.i = v.AsInt64();
      n.narrow = false;
      return n;
    case varUInt64:
      n.i = static_cast<int128>(v.AsUInt64());
      n.narrow = false;
      n.wideU = true;
      return n;
    case varCurrency:
      n.kind = Num::Cur;
      n.i = v.AsCurrency().Raw;
      return n;
    // Decimals and BCDs join in as Double, so digits beyond a Double's precision play no part in
    // the result.
    case varSingle:
    case varDouble:
    case varDecimal:
    case varFMTBcd:
      n.kind = Num::Real;
      n.d = v.AsDouble();
      return n;
    case varDate:
      n.kind = Num::Date;
      n.d = v.AsDate();
      return n;
    case varString:
    case varOleStr:
      n.kind = Num::Real;
      n.d = ParseText(v);
      return n;
    default:
      RaiseCast(v, "Double");
  }
}

double AsReal(const Num& n) noexcept {
  switch (n.kind) {
    case Num::Int:
      return static_cast<double>(n.i);
    case Num::Cur:
      return zkCurrencyToDouble(Currency::FromRaw(static_cast<int64_t>(n.i)));
    default:
      return n.d;
  }
}

// The order of the tests picks the kind: 2147483647 + 1 on two Integers leaves the Integer range
// and becomes Int64. UInt64 is used only above the Int64 range and only if an operand was UInt64;
// so UInt64 5 + 1 gives an Int64.
TzkVariant IntResult(int128 r, bool narrow, bool wideU) {
  if (narrow && r >= kInt32Min && r <= kInt32Max) return TzkVariant::FromInteger(static_cast<int32_t>(r));
  if (r >= kInt64Min && r <= kInt64Max) return TzkVariant::FromInt64(static_cast<int64_t>(r));
  if (wideU && r >= 0 && r <= kUInt64Max) return TzkVariant::FromUInt64(static_cast<uint64_t>(r));
  RaiseIntOverflow();
}

TzkVariant CurResult(int128 raw) {
  if (raw < kInt64Min || raw > kInt64Max) RaiseIntOverflow();
  return TzkVariant::FromCurrency(Currency::FromRaw(static_cast<int64_t>(raw)));
}

// n / d rounded to the nearest integer, ties to even (d != 0).
int128 DivRoundEven(int128 n, int128 d) {
  int128 q = n / d;
  int128 r = n % d;
  if (r == 0) return q;
  // The sign comes from the operands because the quotient may be 0: -3 / 4 truncates to 0 with
  // remainder -3, and 6 > 4 moves it to -1. On a tie only an odd quotient moves: 25000 / 10000
  // stays 2, 35000 / 10000 becomes 4.
  const bool negative = (n < 0) != (d < 0);
  const int128 ar = r < 0 ? -r : r;
  const int128 ad = d < 0 ? -d : d;
  const int128 twice = ar * 2;
  if (twice > ad || (twice == ad && (q % 2) != 0)) q += negative ? -1 : 1;
  return q;
}

// Valid for Int and Cur only, since the other kinds leave i at 0. The integer 3 becomes 30000.
int128 CurRaw(const Num& n) { return n.kind == Num::Cur ? n.i : n.i * zkCurrencyScale; }

TzkVariant RealResult(double r) { return TzkVariant::FromDouble(zkCheckFloatResult(r)); }

enum class Op { Add, Sub, Mul, Div, IntDiv, Mod };

// The operand rounded to an integer for div and mod.
Num ToIntegral(const Num& n) {
  if (n.kind == Num::Int) return n;
  Num r;
  // A rounded operand counts as 64 bits wide: Currency 7.5 div Integer 2 rounds to 8 div 2 and
  // gives 4 as Int64.
  r.narrow = false;
  if (n.kind == Num::Cur)
    r.i = DivRoundEven(n.i, zkCurrencyScale);
  else
    r.i = zkRoundChecked(n.d);
  return r;
}

TzkVariant Arith(Op op, const TzkVariant& a, const TzkVariant& b) {
  // Null is tested before Empty and before any conversion, so Null + Empty is Null and raises
  // nothing.
  if (a.IsNull() || b.IsNull()) return TzkVariant::Null();
  if (a.IsEmpty() || b.IsEmpty()) RaiseEmpty();
  // Only Add joins two texts; with another operator, or a number on one side, texts are parsed:
  // "3" * "4" gives the Double 12.
  if (op == Op::Add && IsText(a) && IsText(b)) {
    if (a.VarType() == varString && b.VarType() == varString) return TzkVariant::FromString(a.AnsiValue() + b.AnsiValue());
    return TzkVariant::FromWideString(WideText(a) + WideText(b));
  }
  Num x = ToNum(a);
  Num y = ToNum(b);

  if (op == Op::IntDiv || op == Op::Mod) {
    x = ToIntegral(x);
    y = ToIntegral(y);
    if (y.i == 0) throw EDivByZero(SDivByZero);
    // Division truncates toward zero: -7 div 2 is -3 and -7 mod 2 is -1. In 128 bits the lowest
    // Int64 div -1 cannot trap; IntResult does the range check.
    const int128 r = op == Op::IntDiv ? x.i / y.i : x.i % y.i;
    return IntResult(r, x.narrow && y.narrow, x.wideU || y.wideU);
  }

  const bool anyDate = x.kind == Num::Date || y.kind == Num::Date;
  const bool anyReal = x.kind == Num::Real || y.kind == Num::Real;
  if (anyDate && (op == Op::Add || op == Op::Sub)) {
    const double r = op == Op::Add ? AsReal(x) + AsReal(y) : AsReal(x) - AsReal(y);
    // The difference of two dates is a plain number of days, a Double; other sums and differences
    // with a date stay dates.
    if (op == Op::Sub && x.kind == Num::Date && y.kind == Num::Date) return RealResult(r);
    return TzkVariant::FromDate(zkCheckFloatResult(r));
  }
  // Dividing two integers belongs here as well, so 7 / 2 gives 3.5 and the integer switch at the
  // end never sees Div.
  if (anyDate || anyReal || (op == Op::Div && x.kind == Num::Int && y.kind == Num::Int)) {
    const double p = AsReal(x);
    const double q = AsReal(y);
    switch (op) {
      case Op::Add:
        return RealResult(p + q);
      case Op::Sub:
        return RealResult(p - q);
      case Op::Mul:
        return RealResult(p * q);
      default:
        if (q == 0) {
          if (p == 0 || std::isnan(p)) throw EInvalidOp(SInvalidOp);
          throw EZeroDivide(SZeroDivide);
        }
        return RealResult(p / q);
    }
  }
  if (x.kind == Num::Cur || y.kind == Num::Cur) {
    const int128 p = CurRaw(x);
    const int128 q = CurRaw(y);
    int128 product = 0;
    switch (op) {
      case Op::Add:
        return CurResult(p + q);
      case Op::Sub:
        return CurResult(p - q);
      case Op::Mul:
        // An integer scaled to ten-thousandths times a Currency raw count can exceed even 128
        // bits, hence the checked multiply. The product carries the scale twice, so one is divided
        // out: 1.5 * 2.25 is 15000 * 22500 / 10000 = 33750, or 3.375.
        if (__builtin_mul_overflow(p, q, &product)) RaiseIntOverflow();
        return CurResult(DivRoundEven(product, zkCurrencyScale));
      default:
        if (q == 0) throw EDivByZero(SDivByZero);
        // The dividend is scaled once more because the quotient of two raw counts loses the scale:
        // 1 / 3 is 10000 * 10000 / 30000, rounded to 3333, or 0.3333.
        return CurResult(DivRoundEven(p * zkCurrencyScale, q));
    }
  }
  // Two integers.
  const bool narrow = x.narrow && y.narrow;
  const bool wideU = x.wideU || y.wideU;
  int128 r = 0;
  switch (op) {
    case Op::Add:
      r = x.i + y.i;
      break;
    case Op::Sub:
      r = x.i - y.i;
      break;
    default:
      if (__builtin_mul_overflow(x.i, y.i, &r)) RaiseIntOverflow();
      break;
  }
  return IntResult(r, narrow, wideU);
}

// -1, 0, 1; 2 when unordered (a NaN).
int CompareNum(const Num& x, const Num& y) {
  auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  const bool xExact = x.kind == Num::Int || x.kind == Num::Cur;
  const bool yExact = y.kind == Num::Int || y.kind == Num::Cur;
  if (xExact && yExact) {
    if (x.kind == Num::Int && y.kind == Num::Int) return sign(x.i, y.i);
    return sign(CurRaw(x), CurRaw(y));
  }
  // A real side: compared in extended precision, where 64-bit integers and
  // Currency raw counts are exact.
  auto extended = [](const Num& n, bool scaled) -> long double {
    if (n.kind == Num::Int) return static_cast<long double>(n.i) * (scaled ? zkCurrencyScale : 1);
    if (n.kind == Num::Cur) return static_cast<long double>(n.i);
    return static_cast<long double>(n.d) * (scaled ? zkCurrencyScale : 1);
  };
  // With a Currency on either side both are brought to ten-thousandths: Currency 2.5 against
  // Double 2.5 compares 25000 with 25000.
  const bool scaled = x.kind == Num::Cur || y.kind == Num::Cur;
  const long double p = extended(x, scaled);
  const long double q = extended(y, scaled);
  // Must come before sign, which would return 0 for a NaN and so report it as equal.
  if (std::isnan(p) || std::isnan(q)) return 2;
  return sign(p, q);
}

int CompareUnits(std::u16string_view a, std::u16string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  // memcmp is skipped for length 0, as an empty vector's data may be null. If the common part
  // matches, the shorter array sorts first.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Both non-Null: -1, 0, 1, or 2 when unordered.
int CompareNonNull(const TzkVariant& a, const TzkVariant& b) {
  // Empty equals Empty and sorts below every other non-Null value, even negative numbers.
  if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() == b.IsEmpty() ? 0 : (a.IsEmpty() ? -1 : 1);
  if (a.IsByteArray() || b.IsByteArray()) {
    if (!a.IsByteArray()) RaiseCast(a, "Array Byte");
    if (!b.IsByteArray()) RaiseCast(b, "Array Byte");
    return CompareBytes(a.Bytes(), b.Bytes());
  }
  // Two texts compare by UTF-16 code units, without locale, so "10" is less than "9"; "10" against
  // the number 9 compares as numbers and is greater.
  if (IsText(a) && IsText(b)) return CompareUnits(WideText(a), WideText(b));
  return CompareNum(ToNum(a), ToNum(b));
}

}  // namespace

TzkVariant zkVarAdd(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::Add, a, b); }
TzkVariant zkVarSub(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::Sub, a, b); }
TzkVariant zkVarMul(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::Mul, a, b); }
TzkVariant zkVarDiv(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::Div, a, b); }
TzkVariant zkVarIntDiv(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::IntDiv, a, b); }
TzkVariant zkVarMod(const TzkVariant& a, const TzkVariant& b) { return Arith(Op::Mod, a, b); }

TzkVariant zkVarNeg(const TzkVariant& a) {
  if (a.IsNull()) return TzkVariant::Null();
  if (a.IsEmpty()) RaiseEmpty();
  // Handled apart so that a Single stays a Single; ToNum would turn it into a Double.
  if (a.VarType() == varSingle) return TzkVariant::FromSingle(-a.AsSingle());
  const Num n = ToNum(a);
  switch (n.kind) {
    case Num::Int:
      // A negated UInt64 is never positive, so wideU is not needed. Negating the lowest Integer
      // widens to Int64; negating the lowest Int64 raises EIntOverflow.
      return IntResult(-n.i, n.narrow, false);
    case Num::Cur:
      return CurResult(-n.i);
    case Num::Date:
      return TzkVariant::FromDate(-n.d);
    default:
      return TzkVariant::FromDouble(-n.d);
  }
}

bool zkVarEqual(const TzkVariant& a, const TzkVariant& b) {
  // Two Nulls are equal here, whereas zkVarCompare returns zkVarCmpNull for them.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() && b.IsEmpty();
  return CompareNonNull(a, b) == 0;
}

int zkVarCompare(const TzkVariant& a, const TzkVariant& b) {
  if (a.IsNull() || b.IsNull()) return zkVarCmpNull;
  const int c = CompareNonNull(a, b);
  // The unordered code 2 must be caught before the sign test, or a NaN would come out as greater.
  if (c == 2) return zkVarCmpNull;
  return c < 0 ? zkVarCmpLess : (c > 0 ? zkVarCmpGreater : zkVarCmpEqual);
}
