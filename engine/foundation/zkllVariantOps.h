// Arithmetic, equality and ordering of TzkVariant values: the operators the
// SQL layer applies to its values (the run-time's Variant operators).
//
// Operands are classed as Null, Empty, integer (ShortInt .. UInt64, and
// Boolean taken as 1 or 0, not the -1 of AsInteger), Currency, real (Single,
// Double, Decimal, FMTBcd), date, text (String, OleStr) or byte array.
//
// Arithmetic (+, -, *, /, div, mod, negation):
// - a Null operand gives Null; an Empty one raises EAssertionFailed
//   "Operand is empty." (an unassigned value reaching an operator is an
//   internal error);
// - integers combine exactly: Int32 when both operands are 32 bits wide or
//   narrower and the result fits, else Int64; with a UInt64 operand a result
//   above Int64 is UInt64; anything else raises EIntOverflow "Integer
//   overflow" (so does Int64 minimum div -1). div truncates toward zero, mod
//   takes the sign of the dividend; a zero divisor raises EDivByZero
//   "Division by zero". "/" of two integers is real division (Double);
// - Currency with integers or Currency stays Currency and exact; * and / are
//   rounded to four decimals with ties to even; overflow raises EIntOverflow;
// - a real operand (with an integer, Currency or real) gives Double;
// - date + number, number + date and date - number give a date; date - date
//   a Double; otherwise a date acts as its Double day number;
// - text + text concatenates (OleStr when either side is OleStr); any other
//   text operand is parsed as a whole as a Double with "." as the decimal
//   separator (zkTryStrToFloat), else EVariantTypeCastError "Could not convert
//   variant of type (%s) into type (Double)";
// - byte arrays and variant arrays take no part: EVariantTypeCastError.
// Real division by zero raises EZeroDivide; a real result that overflows
// raises EOverflow.
//
// Equality (zkVarEqual): Null equals only Null, Empty only Empty; numbers
// (integers, Boolean as 1/0, Currency, reals, dates) by exact value; texts by
// UTF-16 code unit (an 8-bit text widened through the default code page);
// byte arrays by bytes; text against a number parses the text as above.
//
// Order (zkVarCompare): the platform's comparison codes 0 less, 1 equal,
// 2 greater, 3 when either side is Null. Empty is below every other value.
// Texts by UTF-16 code unit, byte arrays by unsigned bytes (a proper prefix
// first), numbers by exact value. A byte array against any other kind but
// Null raises EVariantTypeCastError.
#pragma once

#include "zkllVariant.h"

TzkVariant zkVarAdd(const TzkVariant& a, const TzkVariant& b);
TzkVariant zkVarSub(const TzkVariant& a, const TzkVariant& b);
TzkVariant zkVarMul(const TzkVariant& a, const TzkVariant& b);
// Real division ("/"): Double (Currency when neither side is real).
TzkVariant zkVarDiv(const TzkVariant& a, const TzkVariant& b);
// Integer division and remainder: reals and Currency are rounded (ties to
// even) to integers first.
TzkVariant zkVarIntDiv(const TzkVariant& a, const TzkVariant& b);
TzkVariant zkVarMod(const TzkVariant& a, const TzkVariant& b);
TzkVariant zkVarNeg(const TzkVariant& a);

bool zkVarEqual(const TzkVariant& a, const TzkVariant& b);

// Comparison codes, as the platform's VarCmp numbers them.
inline constexpr int zkVarCmpLess = 0;
inline constexpr int zkVarCmpEqual = 1;
inline constexpr int zkVarCmpGreater = 2;
inline constexpr int zkVarCmpNull = 3;
int zkVarCompare(const TzkVariant& a, const TzkVariant& b);

inline constexpr const char* SOperandIsEmpty = "Operand is empty.";
