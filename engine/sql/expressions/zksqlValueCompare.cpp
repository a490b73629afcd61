/*
 * Compares two SQL values under a relational operator, and holds the operator tables, locale rules
 * and small time and sorting helpers that go with it. CompareValues is the full route: it settles
 * NULLs and byte arrays, checks and resolves the locale, trims or rounds the operands, then passes
 * them to CompareWithOperator. That function takes equality from EqualValues, with its tolerances,
 * and order from CompareVariants3, whose result ApplyOrder turns into a Boolean. Three-way results
 * here are the codes 0, 1, 2 and 3, not signs, so a signed result must pass through FromSign
 * first. A predicate can resolve its locale once with zkSqlResolveCompareLocale and reuse the
 * options for every row.
 */
#include "zksqlValueCompare.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllMemoryManager.h"
#include "zkllNumConvert.h"
#include "zkllSysUtils.h"
#include "zkllVariantOps.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"

// ---- Relational operators -----------------------------------------------------------

namespace {

struct TRelOpRow {
  std::string_view Text;
  TzkSqlRelOp Negation;
  TzkSqlRelOp Mirror;
};

// Indexed by the TzkSqlRelOp value, so the rows must keep the order of the enum. Negation turns a
// <= b into a > b; Mirror turns it into b >= a. A row missing at the end would still compile, as
// empty text and roNone.
constexpr TRelOpRow kRelOps[zkSqlRelOpCount] = {
    {"", roNone, roNone},
    {"=", roNotEqual, roEqual},
    {"<=", roGreater, roGreaterEqual},
    {"<", roGreaterEqual, roGreater},
    {">", roLessEqual, roLess},
    {">=", roLess, roLessEqual},
    {"<>", roEqual, roNotEqual},
    {"%", roNotLikePrefix, roNone},
    {"%%", roLikePrefix, roNone},
    {"IN", roNotIn, roNone},
    {"NOTIN", roIn, roNone},
};

// The text lookup takes a plain int, so negative codes have to be caught as well before indexing.
bool ValidOp(int op) noexcept { return op >= 0 && op < zkSqlRelOpCount; }

}  // namespace

std::string_view zkSqlRelOpText(int op) noexcept { return ValidOp(op) ? kRelOps[op].Text : std::string_view(); }
TzkSqlRelOp zkSqlRelOpNegation(TzkSqlRelOp op) noexcept { return ValidOp(op) ? kRelOps[op].Negation : roNone; }
TzkSqlRelOp zkSqlRelOpMirror(TzkSqlRelOp op) noexcept { return ValidOp(op) ? kRelOps[op].Mirror : roNone; }

// About 1.16e-8 of a day, computed on the first call and kept.
double zkSqlDateTolerance() noexcept {
  static const double tolerance = zkEncodeTime(0, 0, 0, 2) - zkEncodeTime(0, 0, 0, 1);
  return tolerance;
}

// ---- Three-way comparison -------------------------------------------------------------

bool IsSmallIntegerKind(TVarType t) noexcept {
  // varBoolean is left out too, so a Boolean against an integer never reaches the plain integer
  // order and keeps its own equality rule.
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

namespace {

template <class T>
int Order(T a, T b) noexcept {
  // Uses only "<", so a NaN on either side comes out as zkCmpEqual. EqualValues does not come here
  // for two Doubles or two Singles.
  return a < b ? zkCmpLess : (b < a ? zkCmpGreater : zkCmpEqual);
}

// Needed because the code sets overlap: an unconverted sign of 0 would read as less and 1 as
// equal.
int FromSign(int sign) noexcept { return sign < 0 ? zkCmpLess : (sign > 0 ? zkCmpGreater : zkCmpEqual); }


bool IsIntegerKind(TVarType t) noexcept { return IsSmallIntegerKind(t) || t == varUInt64; }

int GeneralCompare(const TzkVariant& left, const TzkVariant& right) {
  // NULL is settled before zkVarCompare is called; the resulting code 3 satisfies no operator in
  // ApplyOrder.
  if (left.IsNull() || right.IsNull()) return zkCmpNull;
  return zkVarCompare(left, right);
}

}  // namespace

const TzkCollator& zkSqlCollator(TzkLCID lcid, uint32_t flags) {
  struct TLast {
    TzkLCID Lcid = 0;
    uint32_t Flags = 0;
    const TzkCollator* Collator = nullptr;
  };
  // Collators live as long as the process, so a pointer per thread is safe.
  thread_local TLast last;
  // Remembers one pair per thread, so alternating between two locales looks the collator up on
  // every call. The lookup finishes before anything is stored, so if it raises, the remembered
  // entry stays consistent.
  if (last.Collator == nullptr || last.Lcid != lcid || last.Flags != flags) {
    last.Collator = &zkGetCollator(lcid, flags);
    last.Lcid = lcid;
    last.Flags = flags;
  }
  return *last.Collator;
}

// When one text is a prefix of the other, the shorter comes first: "ab" is less than "abc".
// Surrogates compare as units, so a character stored as D83D DE00 sorts before U+FF5E although its
// code point is higher.
int CompareWideOrdinal(std::u16string_view a, std::u16string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? zkCmpLess : zkCmpGreater;
  return Order(a.size(), b.size());
}

int CompareWideText(std::u16string_view a, std::u16string_view b, TzkLCID lcid, uint32_t flags) {
  // Without a locale the compare flags have no effect.
  if (lcid == 0) return CompareWideOrdinal(a, b);
  return FromSign(zkSqlCollator(lcid, flags).Compare(a, b));
}

int CompareVariants3(const TzkVariant& left, const TzkVariant& right, TzkLCID lcid, uint32_t flags) {
  const TVarType l = left.VarType();
  const TVarType r = right.VarType();
  // Two UInt64 values take the default branch, because a signed 64-bit reading would put values
  // from 2^63 on below zero. Two NULLs also end there and give zkCmpNull.
  if (l == r) {
    switch (l) {
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        // The stored integers (exact for every kind but UInt64).
        return Order(left.IntegerBits(), right.IntegerBits());
      case varSingle:
        return Order(left.AsSingle(), right.AsSingle());
      case varDouble:
        return Order(left.AsDouble(), right.AsDouble());
      case varDate:
        return Order(left.AsDate(), right.AsDate());
      case varBoolean:
        return Order(left.AsBoolean(), right.AsBoolean());
      case varOleStr:
        return CompareWideText(left.WideValue(), right.WideValue(), lcid, flags);
      default:
        return GeneralCompare(left, right);
    }
  }
  // Mixed widths and signs are compared as 64-bit integers: a Byte 200 against an Int64 -1 is 200
  // > -1, hence zkCmpGreater.
  if (IsSmallIntegerKind(l) && IsSmallIntegerKind(r)) return Order(left.IntegerBits(), right.IntegerBits());
  return GeneralCompare(left, right);
}

int CompareVariantsNullsEqual(const TzkVariant& left, const TzkVariant& right, TzkLCID lcid, uint32_t flags) {
  // With just one side NULL the result is still zkCmpNull, so a caller that sorts has to place
  // that code itself.
  if (left.IsNull() && right.IsNull()) return zkCmpEqual;
  return CompareVariants3(left, right, lcid, flags);
}

void LocaleUpperCase(std::u16string& result, std::u16string_view text, const TzkLocaleDescriptor* locale) {
  const TzkLCID lcid = locale != nullptr ? locale->GetLocale() : LOCALE_SYSTEM_DEFAULT;
  auto transformer = zkMakeRef<TzkWideStringUpperCaseTransformer>(lcid);
  transformer->Transform(text, result);
}

// ---- Locales ---------------------------------------------------------------------------

namespace {

bool IsLiteral(const TzkLocaleDescriptor* d) noexcept { return d != nullptr && d->GetIsLiteralLocale(); }

// The same locale id with different compare flags counts as a different locale, since the flags
// can change which texts are equal.
bool SameLocale(const TzkLocaleDescriptor& a, const TzkLocaleDescriptor& b) noexcept {
  return a.GetLocale() == b.GetLocale() && a.GetCompareFlags() == b.GetCompareFlags() &&
         a.GetOverrideStorageCodePage() == b.GetOverrideStorageCodePage();
}

}  // namespace

bool LocalesCompatible(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2) {
  // This relation is not transitive: the literal locale is compatible with two locales that are
  // incompatible with each other. Checking several operands against a literal one proves nothing
  // about the rest.
  if (d1 == nullptr || d2 == nullptr || IsLiteral(d1) || IsLiteral(d2)) return true;
  return SameLocale(*d1, *d2);
}

bool PickLocale(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2, const TzkLocaleDescriptor*& governing) {
  if (!LocalesCompatible(d1, d2)) return false;
  // governing can be null although the result is true, for example when both descriptors are
  // absent. It is left unchanged when the result is false.
  governing = d1 != nullptr && !IsLiteral(d1) ? d1 : d2;
  return true;
}

void LocaleCompareParams(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2, TzkLCID& lcid,
                         uint32_t& flags) {
  const TzkLocaleDescriptor* d = nullptr;
  // Makes no compatibility check: with two differing non-literal locales the left one wins, so
  // callers that care test LocalesCompatible first.
  if (d1 != nullptr && !IsLiteral(d1))
    d = d1;
  else if (d2 != nullptr && !IsLiteral(d2))
    d = d2;
  else
    d = d1 != nullptr ? d1 : d2;
  lcid = d != nullptr ? d->GetLocale() : 0;
  flags = d != nullptr ? d->GetCompareFlags() : 0;
}

void zkSqlResolveCompareLocale(const TzkLocaleDescriptor* leftLocale, const TzkLocaleDescriptor* rightLocale,
                               TzkSqlCompareOptions& options) {
  LocaleCompareParams(leftLocale, rightLocale, options.Lcid, options.Flags);
  // A null collator stands for locale id 0 and sends CompareValues to the code-unit order. Lcid,
  // Flags and Collator belong together; changing one alone would make text pairs and other pairs
  // follow different locales.
  options.Collator = options.Lcid != 0 ? &zkGetCollator(options.Lcid, options.Flags) : nullptr;
  options.LocaleResolved = true;
}

// ---- Comparison under an operator ------------------------------------------------------

namespace {

// The operator applied to a three-way result: "=" and "<>" (and the codes
// beyond 6) see a not comparable result as neither equal nor unequal.
bool ApplyOrder(TzkSqlRelOp op, int r) noexcept {
  // Each case names the codes it accepts because zkCmpNull is 3: testing r >= zkCmpEqual for ">=",
  // or r != zkCmpEqual for "<>", would let a not comparable pair through.
  switch (op) {
    case roEqual:
      return r == zkCmpEqual;
    case roLessEqual:
      return r == zkCmpLess || r == zkCmpEqual;
    case roLess:
      return r == zkCmpLess;
    case roGreater:
      return r == zkCmpGreater;
    case roGreaterEqual:
      return r == zkCmpEqual || r == zkCmpGreater;
    default:
      return r == zkCmpLess || r == zkCmpGreater;
  }
}

bool IsFloatKind(TVarType t) noexcept { return t == varSingle || t == varDouble; }

// The equality of "=": tolerances for floats, dates and Currency, Booleans
// as 1 or 0 against integers, else the three-way result.
bool EqualValues(const TzkVariant& left, const TzkVariant& right, uint32_t flags, TzkLCID lcid) {
  const TVarType l = left.VarType();
  const TVarType r = right.VarType();
  if ((l == varBoolean && IsIntegerKind(r)) || (r == varBoolean && IsIntegerKind(l))) return zkVarEqual(left, right);
  // Only two values of the same float kind get the tolerance; a Single against a Double falls
  // through to CompareVariants3. 0.1 + 0.2 and 0.3 differ by about 5.6e-17 as Doubles and so are
  // equal.
  if ((l == varDouble && r == varDouble) || (l == varSingle && r == varSingle))
    return std::fabs(left.AsDouble() - right.AsDouble()) < zkSqlFloatTolerance;
  if (l == varDate && r == varDate) return std::fabs(left.AsDate() - right.AsDate()) < zkSqlDateTolerance();
  // Dividing by 10000 turns the raw difference into currency units. One raw step is 0.0001, far
  // above 1e-10, so only identical raw values are equal.
  if (l == varCurrency && r == varCurrency) {
    const double diff = std::fabs(static_cast<double>(left.AsCurrency().Raw - right.AsCurrency().Raw));
    return diff / 10000.0 < zkSqlFloatTolerance;
  }
  return CompareVariants3(left, right, lcid, flags) == zkCmpEqual;
}

// A Single or Double inside the single range, rounded to single precision.
TzkVariant RoundedToSingle(const TzkVariant& v) {
  // Values the single range cannot hold, infinities and NaN come back unchanged, as narrowing them
  // would not give a usable number. The others come back as a Double, so a Single and a Double
  // operand end up the same kind and reach the tolerance in EqualValues.
  const double d = v.AsDouble();
  if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return v;
  return TzkVariant::FromDouble(static_cast<double>(static_cast<float>(d)));
}

std::vector<uint8_t> AnsiBytes(const TzkVariant& v) {
  if (v.IsByteArray()) return v.Bytes();
  const std::string text = v.AsAnsiString();
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

bool CompareWithOperator(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right, uint32_t flags,
                         TzkLCID lcid) {
  switch (op) {
    case roLessEqual:
    case roLess:
    case roGreater:
    case roGreaterEqual:
      // Order operators ignore the tolerances: 1.0 < 1.00000000001 is true although "=" is true as
      // well.
      return ApplyOrder(op, CompareVariants3(left, right, lcid, flags));
    case roEqual:
      return EqualValues(left, right, flags, lcid);
    default:
      break;
  }
  // "<>": the negation of "=" where "=" used its own rules; otherwise not
  // comparable values are not unequal either.
  const TVarType l = left.VarType();
  const TVarType r = right.VarType();
  // Must list the same pairs that EqualValues treats specially. If Doubles were missing, 1.0 and
  // 1.00000000001 would be both "=" and "<>", since their three-way result is less.
  const bool ownRule = (l == varBoolean && IsIntegerKind(r)) || (r == varBoolean && IsIntegerKind(l)) ||
                       (l == r && (l == varDouble || l == varSingle || l == varDate || l == varCurrency));
  if (ownRule) return !EqualValues(left, right, flags, lcid);
  return ApplyOrder(op, CompareVariants3(left, right, lcid, flags));
}

bool CompareBytesAsAnsi(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right) {
  const std::vector<uint8_t> a = AnsiBytes(left);
  const std::vector<uint8_t> b = AnsiBytes(right);
  // Equality looks at bytes alone, so texts the collation ranks equal can still be unequal. The
  // order operators agree with this, because their tie-break reaches 0 only for identical bytes.
  if (op == roEqual) return a == b;
  if (op != roLessEqual && op != roLess && op != roGreater && op != roGreaterEqual) return a != b;
  int c = zkCompareStringA(LOCALE_USER_DEFAULT, 0, std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (c == 0) {
    // The collation ignores some bytes (NUL, controls): ties go by bytes.
    const size_t n = std::min(a.size(), b.size());
    // An empty vector may have a null data pointer, which memcmp must not be given even for zero
    // bytes. For "ab" against "ab" plus a NUL the two shared bytes tie and the shorter side is
    // less.
    const int m = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    c = m != 0 ? m : (a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0));
  }
  return ApplyOrder(op, FromSign(c));
}

std::u16string_view TrimTrailingBlanks(std::u16string_view text) noexcept {
  // Returns a view into the caller's text, valid only as long as that text. A text of blanks alone
  // becomes empty.
  size_t n = text.size();
  while (n > 0 && text[n - 1] == u' ') --n;
  return text.substr(0, n);
}

bool CompareValues(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right, const TzkLocaleDescriptor* leftLocale,
                   const TzkLocaleDescriptor* rightLocale, const TzkSqlCompareOptions& options) {
  // False here does not mean the opposite holds: with a NULL both "=" and "<>" are false. Callers
  // that need UNKNOWN must test for NULL themselves.
  if (left.IsNull() || right.IsNull()) return false;
  zkAssert(op != roNone, "CompareValues without an operator");
  // Comes before the locale check, so byte arrays never raise the incompatible locale error.
  if (left.IsByteArray() || right.IsByteArray()) return CompareBytesAsAnsi(op, left, right);
  // Tests the descriptors, not the kinds of the values, and still applies when LocaleResolved is
  // set.
  if (!options.SkipLocaleCheck && !LocalesCompatible(leftLocale, rightLocale))
    throw Exception(SSqlIncompatibleLocaleComparison);
  TzkLCID lcid = options.Lcid;
  uint32_t flags = options.Flags;
  if (!options.LocaleResolved) LocaleCompareParams(leftLocale, rightLocale, lcid, flags);

  const bool leftWide = left.VarType() == varOleStr;
  const bool rightWide = right.VarType() == varOleStr;
  if (leftWide && rightWide) {
    // Two texts: compared on views, trimmed in place.
    std::u16string_view a = left.WideValue();
    std::u16string_view b = right.WideValue();
    if (options.TrimLeft) a = TrimTrailingBlanks(a);
    if (options.TrimRight) b = TrimTrailingBlanks(b);
    // Going straight to ApplyOrder loses nothing, as EqualValues has no special rule for two
    // texts.
    if (options.Collator != nullptr) return ApplyOrder(op, FromSign(options.Collator->Compare(a, b)));
    return ApplyOrder(op, CompareWideText(a, b, lcid, flags));
  }
  // At most one side is wide text here, since two were handled above. The trimmed side needs a
  // string of its own because CompareWithOperator takes variants, not views.
  if ((leftWide && options.TrimLeft) || (rightWide && options.TrimRight)) {
    const TzkVariant l =
        leftWide && options.TrimLeft ? TzkVariant::FromWideString(std::u16string(TrimTrailingBlanks(left.WideValue()))) : left;
    const TzkVariant r = rightWide && options.TrimRight
                             ? TzkVariant::FromWideString(std::u16string(TrimTrailingBlanks(right.WideValue())))
                             : right;
    return CompareWithOperator(op, l, r, flags, lcid);
  }
  // 92.15 stored as a Single is about 92.1500015, which is 1.5e-6 from the Double 92.15 and far
  // outside the tolerance. Rounding both sides makes them identical; a side that is not a float
  // stays as it is.
  if (options.SinglePrecision && (IsFloatKind(left.VarType()) || IsFloatKind(right.VarType()))) {
    const TzkVariant l = IsFloatKind(left.VarType()) ? RoundedToSingle(left) : left;
    const TzkVariant r = IsFloatKind(right.VarType()) ? RoundedToSingle(right) : right;
    return CompareWithOperator(op, l, r, flags, lcid);
  }
  return CompareWithOperator(op, left, right, flags, lcid);
}

// ---- Time of day and sorting ----------------------------------------------------------

TDateTime AddTimeParts(TDateTime x, int32_t hours, int32_t minutes, int32_t seconds) {
  const TTimeStamp stamp = zkDateTimeToTimeStamp(x);
  // Widened before multiplying: 600000 hours are 2160000000 seconds, more than 32 bits with a sign
  // can hold. Even extreme arguments stay below 2^53 milliseconds, so the conversion to double is
  // exact. 23:30 plus 45 minutes is 87300000 ms, one day and 00:15.
  const int64_t delta = (static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60 + seconds) * 1000;
  const double total = zkTimeStampToMSecs(stamp) + static_cast<double>(delta);
  TTimeStamp moved;
  // The message shows the starting value x, as there is no valid result to print.
  if (!zkTryMSecsToTimeStamp(total, moved)) throw EConvertError(zkFormat(SInvalidDateTime, zkFloatRangeText(x)));
  return zkTimeStampToDateTime(moved);
}

void QuickSortDoubles(std::vector<double>& a, int first, int last) {
  // Both bounds are inclusive, and a range that is out of bounds or has fewer than two elements is
  // silently left alone. The range must hold no NaN, because std::sort needs a consistent order.
  if (first < 0 || last >= static_cast<int>(a.size()) || first >= last) return;
  std::sort(a.begin() + first, a.begin() + last + 1);
}
