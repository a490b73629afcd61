// Field-type classes, type promotion and the comparison type check of SQL
// expressions (part of unit zksqlCondExp).
//
// The session options the checks read ("NONSTRICTASSIGNMENT",
// "EXTENDED_DATETIME_COMPATIBLE") come through IzkSqlSessionOptions, the
// statement's database proxy's view of its session properties. A statement
// without a database passes no options: every option is then off. An option
// is on only when its text is exactly "1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllConst.h"

// The session properties of a statement's database, as SQL nodes read them.
class IzkSqlSessionOptions {
 public:
  virtual ~IzkSqlSessionOptions() = default;
  // The property's text (also inherited values); empty when not set.
  virtual std::string GetSessionProperty(std::string_view name) const = 0;
};

inline constexpr std::string_view zkSqlOptionNonStrictAssignment = "NONSTRICTASSIGNMENT";
inline constexpr std::string_view zkSqlOptionExtendedDateTimeCompatible = "EXTENDED_DATETIME_COMPATIBLE";

// True when `options` is present and the property is exactly "1".
bool zkSqlSessionOptionOn(const IzkSqlSessionOptions* options, std::string_view name);

// ---- Type classes ----------------------------------------------------------------

// Char, WideChar, BlobMemo, ShortString, NullString, WideString, BlobWideMemo.
bool IsStringType(int type) noexcept;
// The string types and Blob, BlobGraphic.
bool IsConcatType(int type) noexcept;
// Byte .. Currency (AutoInc included), RecRev, BCD, FmtBCD.
bool IsNumericType(int type) noexcept;
// Byte, Word16, Word32, Int8, Int16, Int32, Int64, AutoInc, RecRev.
bool IsIntegerType(int type) noexcept;
// Whether integer field type `type` (Byte .. AutoInc) holds `value` as it
// is: its key is then the value's own, so a key lookup finds exactly the
// rows equal to it. False for any other type.
bool IsIntegerInFieldRange(int type, int64_t value) noexcept;
// Date, Time, DateTime.
bool IsDateTimeType(int type) noexcept;
// The first operand of + and -: codes 1 to 17, BlobMemo, ShortString,
// NullString, WideString, RecRev, BCD, BlobWideMemo, FmtBCD.
bool IsPlusOperandType(int type) noexcept;
// Further operands of + and -: as IsPlusOperandType without the dates.
bool IsAddendType(int type) noexcept;

// ---- Promotion -------------------------------------------------------------------

// Two numeric types: two integer types give Int64 (also two equal ones);
// equal types stay; an integer beside a non-integer gives the non-integer;
// two different non-integers give Extended.
TzkFieldType PromoteNumericType(TzkFieldType a, TzkFieldType b) noexcept;
// The string promotion table (left type in the rows; not symmetric); a
// right type that is not a string type gives the left type, and so does a
// left type that is not one.
TzkFieldType PromoteStringType(TzkFieldType a, TzkFieldType b) noexcept;
// Numeric pair: numeric rule; string pair: string rule; else `a`.
TzkFieldType PromoteTypes(TzkFieldType a, TzkFieldType b) noexcept;

// True when `right` wins over `left`: equal types never; two numeric types
// when the numeric promotion differs from `left`; two string types the same
// with the string promotion; other pairs never.
bool RightTypeIsWider(TzkFieldType left, TzkFieldType right) noexcept;
// The wider of two column definitions: `right` when its type wins, else
// `left`.
struct TzkSqlFieldDef;
const TzkSqlFieldDef& WiderFieldDesc(const TzkSqlFieldDef& left, const TzkSqlFieldDef& right) noexcept;

// ---- Comparison type check ------------------------------------------------------

inline constexpr const char* SSqlTypeMismatchComparing = "Type mismatch (%s <> %s) when comparing %s ";

// Whether a value of type `left` may be compared with one of type `right`:
// equal types always; otherwise by the right type: Boolean beside Byte,
// Word16, Word32, Int8, Int16, Int32, Int64; a numeric type beside a numeric
// one (beside Boolean under NONSTRICTASSIGNMENT); Date, Time, DateTime
// beside one of them only under EXTENDED_DATETIME_COMPATIBLE; Blob,
// BlobGraphic, ByteArray among themselves; strings among themselves;
// Interval and GUID only with themselves. Raises Exception "Type mismatch
// (%s <> %s) when comparing %s " (enumerator names, then `text`).
void CheckComparisonTypes(const IzkSqlSessionOptions* options, TzkFieldType left, TzkFieldType right,
                          std::string_view text);
// The same for a predicate node: the options of its statement's database
// (zkSqlNodeSessionOptions).
class TzkSqlNode;
void CheckComparisonTypes(const TzkSqlNode& predicate, TzkFieldType left, TzkFieldType right, std::string_view text);
// The same test without raising.
bool ComparisonTypesMatch(const IzkSqlSessionOptions* options, TzkFieldType left, TzkFieldType right);
