/*
 * Answers two kinds of question about field types from constant tables: what a type is called, and
 * what comes out when two types meet. The name functions check the number first and then index a
 * table by it, so each table must keep the order of its enumeration. The second half sorts types
 * into classes, works out each pair in Combine, and lets BuildTable fill both exported tables from
 * that one function, so compatibility and result cannot drift apart.
 */
#include "zkllConst.h"

#include <cstdint>
#include <utility>

#include "zkllStringList.h"

namespace {

struct TFieldTypeNames {
  std::string_view Enum;
  std::string_view Display;
  std::string_view Sql;
  std::string_view SqlVarying;
};

// Rows are found by position, not by the Enum text, so row i must describe the type numbered i:
// row 19 is zktBlob, row 27 zktGuid. A missing row would still compile and leave an empty one at
// the end. Interval has no SQL name, so an empty SQL name does not prove that a type number is
// invalid.
constexpr TFieldTypeNames kFieldTypeNames[zkFieldTypeCount] = {
    {"zktBoolean", "Boolean", "BOOLEAN", "BOOLEAN"},
    {"zktChar", "Char", "SINGLECHAR", "SINGLECHAR"},
    {"zktWideChar", "Wide Char", "NSINGLECHAR", "NSINGLECHAR"},
    {"zktByte", "Byte", "BYTE", "BYTE"},
    {"zktWord16", "Word16", "WORD", "WORD"},
    {"zktWord32", "Word32", "DWORD", "DWORD"},
    {"zktInt8", "Int8", "SHORTINT", "SHORTINT"},
    {"zktInt16", "Int16", "SMALLINT", "SMALLINT"},
    {"zktInt32", "Int32", "INTEGER", "INTEGER"},
    {"zktInt64", "Int64", "BIGINT", "BIGINT"},
    {"zktAutoInc", "AutoInc", "AUTOINC", "AUTOINC"},
    {"zktSingle", "Single", "FLOAT", "FLOAT"},
    {"zktDouble", "Double", "DOUBLE PRECISION", "DOUBLE PRECISION"},
    {"zktExtended", "Extended", "EXTENDED", "EXTENDED"},
    {"zktCurrency", "Currency", "MONEY", "MONEY"},
    {"zktDate", "Date", "DATE", "DATE"},
    {"zktTime", "Time", "TIME", "TIME"},
    {"zktDateTime", "DateTime", "TIMESTAMP", "TIMESTAMP"},
    {"zktInterval", "Interval", "", ""},
    {"zktBLOB", "BLOB", "BINARY LARGE OBJECT", "BINARY LARGE OBJECT"},
    {"zktBLOBMemo", "BLOB Memo", "CHARACTER LARGE OBJECT", "CHARACTER LARGE OBJECT"},
    {"zktBLOBGraphic", "BLOB Graphic", "IMAGE", "IMAGE"},
    {"zktByteArray", "Byte Array", "BYTEARRAY", "BYTEARRAY"},
    {"zktShortString", "ShortString", "SHORTSTRING", "SHORTSTRING"},
    {"zktNullString", "NullString", "CHARACTER", "CHARACTER VARYING"},
    {"zktWideString", "WideString", "NATIONAL CHARACTER", "NATIONAL CHARACTER VARYING"},
    {"zktRecRev", "RecRev", "RECREV", "RECREV"},
    {"zktGUID", "GUID", "GUID", "GUID"},
    {"zktBCD", "BCD", "DECIMAL", "DECIMAL"},
    {"zktBLOBWideMemo", "BLOB Wide Memo", "NATIONAL CHARACTER LARGE OBJECT", "NATIONAL CHARACTER LARGE OBJECT"},
    {"zktFmtBCD", "Formatted BCD", "DECIMAL", "DECIMAL"},
};

// Indexed by conflict kind, while the next table starts at the record lock: read lock is 2 here
// and 1 there. The literal bounds 5 and 3 in the lookup functions must follow the lengths of these
// tables.
constexpr std::string_view kLockConflictKindNames[] = {"unknown", "record lock", "read lock", "write lock",
                                                       "transaction"};
constexpr std::string_view kLockRequestTypeNames[] = {"record lock", "read lock", "write lock"};

}  // namespace

std::string_view zkFieldTypeEnumName(int type) noexcept {
  return zkIsValidFieldType(type) ? kFieldTypeNames[type].Enum : std::string_view();
}

std::string_view zkFieldTypeDisplayName(int type) noexcept {
  return zkIsValidFieldType(type) ? kFieldTypeNames[type].Display : std::string_view();
}

std::string_view zkFieldTypeSqlName(int type) noexcept {
  return zkIsValidFieldType(type) ? kFieldTypeNames[type].Sql : std::string_view();
}

std::string_view zkFieldTypeSqlVaryingName(int type) noexcept {
  return zkIsValidFieldType(type) ? kFieldTypeNames[type].SqlVarying : std::string_view();
}

// A linear search over the Enum column, whose row index is the type value. The output is left as
// it was when no name matches.
bool zkFieldTypeFromEnumName(std::string_view name, TzkFieldType& type) noexcept {
  for (int i = 0; i < zkFieldTypeCount; ++i) {
    if (zkSameTextAscii(name, kFieldTypeNames[i].Enum)) {
      type = static_cast<TzkFieldType>(i);
      return true;
    }
  }
  return false;
}

std::string_view zkLockConflictKindName(int kind) noexcept {
  return kind >= 0 && kind < 5 ? kLockConflictKindNames[kind] : std::string_view();
}

std::string_view zkLockRequestTypeName(int type) noexcept {
  return type >= 0 && type < 3 ? kLockRequestTypeNames[type] : std::string_view();
}

// ---- Type combination tables ------------------------------------------------------

namespace {

// Classes of types that may be combined. Combine refuses pairs from different classes, apart from
// GUID with a string.
enum class TTypeClass { Numeric, String, Date, Boolean, Binary, Guid, Interval };

constexpr TTypeClass TypeClassOf(int t) {
  switch (t) {
    case zktBoolean:
      return TTypeClass::Boolean;
    case zktChar:
    case zktWideChar:
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      return TTypeClass::String;
    case zktDate:
    case zktTime:
    case zktDateTime:
      return TTypeClass::Date;
    case zktInterval:
      return TTypeClass::Interval;
    case zktBlob:
    case zktBlobGraphic:
    case zktByteArray:
      return TTypeClass::Binary;
    case zktGuid:
      return TTypeClass::Guid;
    // Types not listed above land here, so a new non-numeric type needs a case of its own or it
    // would combine with numbers.
    default:
      return TTypeClass::Numeric;
  }
}

// The value range of an integer type; false for the other types.
constexpr bool IntegerRange(int t, int64_t& lo, int64_t& hi) {
  switch (t) {
    case zktInt8:
      lo = -128, hi = 127;
      return true;
    case zktByte:
      lo = 0, hi = 255;
      return true;
    case zktInt16:
      lo = -32768, hi = 32767;
      return true;
    case zktWord16:
      lo = 0, hi = 65535;
      return true;
    case zktInt32:
      lo = -2147483647 - 1, hi = 2147483647;
      return true;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      lo = 0, hi = 4294967295LL;
      return true;
    case zktInt64:
      lo = INT64_MIN, hi = INT64_MAX;
      return true;
    default:
      return false;
  }
}

// Equal types return first, which keeps AutoInc with AutoInc as AutoInc. AutoInc with Word32 goes
// by range instead and gives Word32.
constexpr int NumericResult(int a, int b) {
  if (a == b) return a;
  int64_t alo = 0, ahi = 0, blo = 0, bhi = 0;
  const bool aInt = IntegerRange(a, alo, ahi);
  const bool bInt = IntegerRange(b, blo, bhi);
  if (aInt && bInt) {
    const int64_t lo = alo < blo ? alo : blo;
    const int64_t hi = ahi > bhi ? ahi : bhi;
    // Ordered by size, unsigned before signed, so the first type that holds the joined range is
    // the smallest. Int8 with Byte spans -128..255: Byte, Int8 and Word16 fail, Int16 fits. Word32
    // with Int32 spans -2147483648..4294967295, which only Int64 holds.
    constexpr int kBySize[] = {zktByte, zktInt8, zktWord16, zktInt16, zktWord32, zktInt32, zktInt64};
    for (int t : kBySize) {
      int64_t tlo = 0, thi = 0;
      IntegerRange(t, tlo, thi);
      if (tlo <= lo && hi <= thi) return t;
    }
    return zktInt64;
  }
  if (aInt || bInt) {
    const int other = aInt ? b : a;
    switch (other) {
      case zktSingle:
      case zktDouble:
        return zktDouble;
      default:
        return other;  // Extended, Currency, BCD, FmtBCD
    }
  }
  // No integers are left from here on. Equal types have returned already, so two BCD types means
  // one BCD and one FmtBCD. Extended with BCD, or Currency with Single, falls through to Double.
  const bool aBcd = a == zktBCD || a == zktFmtBCD;
  const bool bBcd = b == zktBCD || b == zktFmtBCD;
  if (aBcd && bBcd) return zktFmtBCD;
  if (aBcd && b == zktCurrency) return a;
  if (bBcd && a == zktCurrency) return b;
  return zktDouble;
}

// Left type in the rows, right type in the columns, in the order Char,
// WideChar, BlobMemo, ShortString, NullString, WideString, BlobWideMemo.
constexpr int StringIndex(int t) {
  switch (t) {
    case zktChar:
      return 0;
    case zktWideChar:
      return 1;
    case zktBlobMemo:
      return 2;
    case zktShortString:
      return 3;
    case zktNullString:
      return 4;
    case zktWideString:
      return 5;
    default:
      return 6;
  }
}

// Rows and columns follow StringIndex, and both must change together. Swapping the operands can
// change the result: Char with ShortString gives NullString, ShortString with Char gives
// ShortString. Equal types need not stay either, as Char with Char gives NullString.
constexpr uint8_t kStringPromotion[7][7] = {
    {zktNullString, zktWideString, zktBlobMemo, zktNullString, zktNullString, zktWideString, zktBlobWideMemo},
    {zktWideString, zktWideString, zktBlobWideMemo, zktWideString, zktWideString, zktWideString, zktBlobWideMemo},
    {zktBlobMemo, zktWideString, zktBlobMemo, zktBlobMemo, zktBlobMemo, zktBlobWideMemo, zktBlobWideMemo},
    {zktShortString, zktWideString, zktBlobMemo, zktShortString, zktNullString, zktWideString, zktBlobWideMemo},
    {zktNullString, zktWideString, zktBlobMemo, zktNullString, zktNullString, zktWideString, zktBlobWideMemo},
    {zktWideString, zktWideString, zktBlobWideMemo, zktWideString, zktWideString, zktWideString, zktBlobWideMemo},
    {zktBlobWideMemo, zktBlobWideMemo, zktBlobWideMemo, zktBlobWideMemo, zktBlobWideMemo, zktBlobWideMemo,
     zktBlobWideMemo},
};

// {compatible, result} of one pair.
constexpr std::pair<bool, int> Combine(int a, int b) {
  // The GUID rules come before the class comparison because GUID and strings are different classes
  // and would be refused there. For a refused pair the first type still fills the result, so the
  // result table alone does not tell whether a pair may meet.
  const TTypeClass ca = TypeClassOf(a);
  const TTypeClass cb = TypeClassOf(b);
  if (ca == TTypeClass::Guid && cb == TTypeClass::String) return {true, b};
  if (cb == TTypeClass::Guid && ca == TTypeClass::String) return {true, a};
  if (ca != cb) return {false, a};
  switch (ca) {
    case TTypeClass::Numeric:
      return {true, NumericResult(a, b)};
    case TTypeClass::String:
      return {true, kStringPromotion[StringIndex(a)][StringIndex(b)]};
    case TTypeClass::Date:
      return {true, a == b ? a : zktDateTime};
    case TTypeClass::Binary:
      return {true, a == b ? a : zktBlob};
    default:
      return {true, a};  // Boolean, GUID, Interval: only with themselves
  }
}

constexpr TzkFieldTypeTable BuildTable(bool result) {
  TzkFieldTypeTable table{};
  for (int a = 0; a < zkFieldTypeCount; ++a)
    for (int b = 0; b < zkFieldTypeCount; ++b) {
      const auto [compatible, type] = Combine(a, b);
      table[a][b] = static_cast<uint8_t>(result ? type : (compatible ? 1 : 0));
    }
  return table;
}

}  // namespace

// The initializers are constant expressions, so both tables are filled before any dynamic
// initialization runs and other static objects may read them.
const TzkFieldTypeTable zkFieldTypeCompatibility = BuildTable(false);
const TzkFieldTypeTable zkFieldTypeResult = BuildTable(true);
