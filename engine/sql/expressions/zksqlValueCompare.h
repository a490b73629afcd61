// Comparison of SQL values (part of unit zksqlCondExp): relational operator
// codes, the three-way comparison, the comparison under an operator with its
// locale rules, tolerances and trimming, and the time-of-day arithmetic of
// intervals.
//
// Locales. A comparison of texts runs under a locale descriptor or none. A
// non-zero locale id compares through the collator of (locale, compare
// flags), the same collator whose sort keys hash texts (zksqlValueHash.h):
// two texts compare equal exactly when their sort keys are equal. Locale id
// 0 compares by UTF-16 code unit. The session's literal locale (marked on
// its descriptor) gives way to any other locale.
//
// Boolean against integers: a Boolean is 1 or 0 against every integer kind,
// so FALSE = 5 is false whatever the integer's width.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zkllVariant.h"

class TzkLocaleDescriptor;

// ---- Relational operators ---------------------------------------------------------

enum TzkSqlRelOp : uint8_t {
  roNone = 0,
  roEqual = 1,
  roLessEqual = 2,
  roLess = 3,
  roGreater = 4,
  roGreaterEqual = 5,
  roNotEqual = 6,
  roLikePrefix = 7,
  roNotLikePrefix = 8,
  roIn = 9,
  roNotIn = 10,
};
inline constexpr int zkSqlRelOpCount = 11;

// "", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"; empty
// outside the codes.
std::string_view zkSqlRelOpText(int op) noexcept;
// The operator under NOT, and with the operands swapped (0 for 7 to 10).
TzkSqlRelOp zkSqlRelOpNegation(TzkSqlRelOp op) noexcept;
TzkSqlRelOp zkSqlRelOpMirror(TzkSqlRelOp op) noexcept;

// ---- Tolerances ----------------------------------------------------------------------

// Equality of two Double, Single or Currency (in currency units) values.
inline constexpr double zkSqlFloatTolerance = 1e-10;
// Equality of two date-time values: one millisecond in days.
double zkSqlDateTolerance() noexcept;

// ---- Three-way comparison -------------------------------------------------------------

// Results of CompareVariants3: the platform's VarCmp codes.
inline constexpr int zkCmpLess = 0;
inline constexpr int zkCmpEqual = 1;
inline constexpr int zkCmpGreater = 2;
inline constexpr int zkCmpNull = 3;

// The kinds CompareVariants3 compares exactly as integers when they differ:
// every integer kind but UInt64, whose values do not all fit an Int64.
bool IsSmallIntegerKind(TVarType t) noexcept;

// 3 when either side is NULL. Same kinds compare in place (integers, floats,
// dates, Booleans with false < true); wide texts by the collator of a
// non-zero locale id with `flags`, else by code unit; different integer
// kinds exactly; everything else through zkVarCompare (which may raise
// EVariantTypeCastError).
int CompareVariants3(const TzkVariant& left, const TzkVariant& right, TzkLCID lcid, uint32_t flags);
// 1 when both are NULL, else CompareVariants3.
int CompareVariantsNullsEqual(const TzkVariant& left, const TzkVariant& right, TzkLCID lcid, uint32_t flags);
// Code-unit order of two texts: 0, 1 or 2.
int CompareWideOrdinal(std::u16string_view a, std::u16string_view b) noexcept;
// Two texts under (lcid, flags) as CompareVariants3 compares wide texts.
int CompareWideText(std::u16string_view a, std::u16string_view b, TzkLCID lcid, uint32_t flags);
// The collator for (lcid, flags), remembered per thread for the last pair so
// that per-row comparisons do not look it up again.
const TzkCollator& zkSqlCollator(TzkLCID lcid, uint32_t flags);

// `text` upper-cased for the descriptor's locale (2048 without one).
void LocaleUpperCase(std::u16string& result, std::u16string_view text, const TzkLocaleDescriptor* locale);

// ---- Locales ---------------------------------------------------------------------------

// True when either is absent or the literal locale, or both are equal (locale
// id, the five compare options, override storage code page).
bool LocalesCompatible(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2);
// False when not compatible; else the governing descriptor: d1 when present
// and not the literal locale, else d2.
bool PickLocale(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2, const TzkLocaleDescriptor*& governing);
// The locale id and compare flags of the first descriptor present and not
// the literal locale, else of whichever is present; 0 and 0 without one.
void LocaleCompareParams(const TzkLocaleDescriptor* d1, const TzkLocaleDescriptor* d2, TzkLCID& lcid,
                         uint32_t& flags);

// ---- Comparison under an operator ------------------------------------------------------

inline constexpr const char* SSqlIncompatibleLocaleComparison = "Incompatible locale information in comparison";

// Options of CompareValues.
struct TzkSqlCompareOptions {
  bool TrimLeft = false;    // drop trailing blanks of a wide-string left value
  bool TrimRight = false;   // the same for the right value
  bool SkipLocaleCheck = false;
  // Either operand is a Single field: floating values inside the single
  // range are rounded to single precision before comparing, so a FLOAT
  // column holding 92.15 equals the literal 92.15.
  bool SinglePrecision = false;
  // Set by a predicate's Prepare (zkSqlResolveCompareLocale): the compare
  // locale of its two operands, resolved once, with the collator of a
  // non-zero locale, so that rows do not look them up. The predicate passes
  // the same two descriptors on every row.
  bool LocaleResolved = false;
  TzkLCID Lcid = 0;
  uint32_t Flags = 0;
  const TzkCollator* Collator = nullptr;
};

// Resolves the compare locale of two operands' descriptors into `options`.
void zkSqlResolveCompareLocale(const TzkLocaleDescriptor* leftLocale, const TzkLocaleDescriptor* rightLocale,
                               TzkSqlCompareOptions& options);

// `op` applied to two values: false when either is NULL (for every
// operator); operator 0 is an internal assertion. Byte arrays compare by
// CompareBytesAsAnsi. Unless skipped, incompatible locales raise Exception
// "Incompatible locale information in comparison". Texts compare under
// LocaleCompareParams; trailing blanks (code 32) of a wide-string side are
// dropped when its trim flag is set.
bool CompareValues(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right, const TzkLocaleDescriptor* leftLocale,
                   const TzkLocaleDescriptor* rightLocale, const TzkSqlCompareOptions& options = {});
// The operator over two non-NULL values: "=" with the tolerances and the
// Boolean-integer rule; "<>" its exact negation; the order operators from
// CompareVariants3 (not comparable values are neither equal nor unequal).
bool CompareWithOperator(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right, uint32_t flags, TzkLCID lcid);
// Byte arrays and other values as 8-bit strings: "=" and "<>" by equal
// bytes; the order by the system locale's 8-bit collation, ties broken by
// unsigned bytes.
bool CompareBytesAsAnsi(TzkSqlRelOp op, const TzkVariant& left, const TzkVariant& right);

// `text` without its trailing blanks (code 32 only).
std::u16string_view TrimTrailingBlanks(std::u16string_view text) noexcept;

// ---- Time of day and sorting ----------------------------------------------------------

// x moved by the given hours, minutes and seconds (any sign, any size):
// whole days carry into the date, the milliseconds of x are kept. A result
// outside years 1..9999 raises EConvertError.
TDateTime AddTimeParts(TDateTime x, int32_t hours, int32_t minutes, int32_t seconds);

// Sorts a[first..last] ascending.
void QuickSortDoubles(std::vector<double>& a, int first, int last);

// The value's 16-bit kind.
inline TVarType zkVariantType(const TzkVariant& value) noexcept { return value.VarType(); }
