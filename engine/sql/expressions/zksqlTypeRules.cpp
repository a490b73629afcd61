/*
 * Sorts field types into classes with range tests and switches, then builds promotion, the
 * wider-type choice and the comparison check on those classes. Promotion picks a numeric or string
 * rule once both operands share a class, and the wider-type test asks whether that result differs
 * from the left type. The comparison check also reads session options, and its raising forms wrap
 * the plain yes/no test. Several class tests are ranges over the type codes, so reordering the
 * enumeration changes their answers.
 */
#include "zksqlTypeRules.h"

#include "zkllFormat.h"
#include "zksqlDefinitions.h"
#include "zksqlExprSeams.h"
#include "zkllSysUtils.h"

bool zkSqlSessionOptionOn(const IzkSqlSessionOptions* options, std::string_view name) {
  // The null test must come first, as a statement without a database passes no options. Text such
  // as "true" or "01" counts as off.
  return options != nullptr && options->GetSessionProperty(name) == "1";
}

bool IsStringType(int type) noexcept {
  switch (type) {
    case zktChar:
    case zktWideChar:
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      return true;
    default:
      return false;
  }
}

bool IsConcatType(int type) noexcept { return IsStringType(type) || type == zktBlob || type == zktBlobGraphic; }

bool IsNumericType(int type) noexcept {
  return (type >= zktByte && type <= zktCurrency) || type == zktRecRev || type == zktBCD || type == zktFmtBCD;
}

bool IsIntegerType(int type) noexcept { return (type >= zktByte && type <= zktAutoInc) || type == zktRecRev; }

// RecRev passes IsIntegerType but falls to the default here, so it gives false for every value.
bool IsIntegerInFieldRange(int type, int64_t v) noexcept {
  switch (type) {
    case zktByte:
      return v >= 0 && v <= 255;
    case zktWord16:
      return v >= 0 && v <= 65535;
    case zktWord32:
    case zktAutoInc:
      return v >= 0 && v <= int64_t{4294967295};
    case zktInt8:
      return v >= -128 && v <= 127;
    case zktInt16:
      return v >= -32768 && v <= 32767;
    case zktInt32:
      return v >= INT32_MIN && v <= INT32_MAX;
    case zktInt64:
      return true;
    default:
      return false;
  }
}

bool IsDateTimeType(int type) noexcept { return type == zktDate || type == zktTime || type == zktDateTime; }

bool IsPlusOperandType(int type) noexcept {
  if (type >= zktChar && type <= zktDateTime) return true;
  switch (type) {
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktRecRev:
    case zktBCD:
    case zktBlobWideMemo:
    case zktFmtBCD:
      return true;
    default:
      return false;
  }
}

bool IsAddendType(int type) noexcept { return IsPlusOperandType(type) && !IsDateTimeType(type); }

TzkFieldType PromoteNumericType(TzkFieldType a, TzkFieldType b) noexcept {
  const bool aInt = IsIntegerType(a);
  const bool bInt = IsIntegerType(b);
  // This must precede the equality test: Int32 with Int32 gives Int64, not Int32.
  if (aInt && bInt) return zktInt64;
  if (a == b) return a;
  if (bInt) return a;
  if (aInt) return b;
  return zktExtended;
}

TzkFieldType PromoteStringType(TzkFieldType a, TzkFieldType b) noexcept {
  // Both codes index the table below, so pairs that are not both strings must leave here.
  if (!IsStringType(a) || !IsStringType(b)) return a;
  // The result table holds the string promotion for every string pair.
  return static_cast<TzkFieldType>(zkFieldTypeResult[a][b]);
}

TzkFieldType PromoteTypes(TzkFieldType a, TzkFieldType b) noexcept {
  if (IsNumericType(a) && IsNumericType(b)) return PromoteNumericType(a, b);
  if (IsStringType(a) && IsStringType(b)) return PromoteStringType(a, b);
  return a;
}

bool RightTypeIsWider(TzkFieldType left, TzkFieldType right) noexcept {
  // Needed before promotion: two Int32 types promote to Int64, which would otherwise make the
  // right one win.
  if (left == right) return false;
  if (IsNumericType(left) && IsNumericType(right)) return PromoteNumericType(left, right) != left;
  if (IsStringType(left) && IsStringType(right)) return PromoteStringType(left, right) != left;
  return false;
}

// Returns a reference to one of the arguments, not a copy, so both must outlive its use.
const TzkSqlFieldDef& WiderFieldDesc(const TzkSqlFieldDef& left, const TzkSqlFieldDef& right) noexcept {
  return RightTypeIsWider(left.Type, right.Type) ? right : left;
}

bool ComparisonTypesMatch(const IzkSqlSessionOptions* options, TzkFieldType left, TzkFieldType right) {
  if (left == right) return true;
  // The right type picks the rule, so order matters: Int32 against a right Boolean matches without
  // any option, while Boolean against a right Int32 needs NONSTRICTASSIGNMENT.
  switch (right) {
    case zktBoolean:
      return (left >= zktByte && left <= zktInt64);
    case zktDate:
    case zktTime:
    case zktDateTime:
      return IsDateTimeType(left) && zkSqlSessionOptionOn(options, zkSqlOptionExtendedDateTimeCompatible);
    case zktBlob:
    case zktBlobGraphic:
    case zktByteArray:
      return left == zktBlob || left == zktBlobGraphic || left == zktByteArray;
    case zktInterval:
    case zktGuid:
      // Equal pairs have already returned true, so only a differing left type gets here.
      return false;
    default:
      break;
  }
  if (IsStringType(right)) return IsStringType(left);
  if (IsNumericType(right)) {
    if (IsNumericType(left)) return true;
    return left == zktBoolean && zkSqlSessionOptionOn(options, zkSqlOptionNonStrictAssignment);
  }
  // Any right type without a rule above matches only itself, through the equality test at the top.
  return false;
}

void CheckComparisonTypes(const IzkSqlSessionOptions* options, TzkFieldType left, TzkFieldType right,
                          std::string_view text) {
  if (ComparisonTypesMatch(options, left, right)) return;
  throw Exception(zkFormat(SSqlTypeMismatchComparing, zkFieldTypeEnumName(left), zkFieldTypeEnumName(right), text));
}

void CheckComparisonTypes(const TzkSqlNode& predicate, TzkFieldType left, TzkFieldType right, std::string_view text) {
  CheckComparisonTypes(zkSqlNodeSessionOptions(predicate), left, right, text);
}
