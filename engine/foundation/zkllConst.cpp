#include "zkllConst.h"

namespace {

struct TFieldTypeNames {
  std::string_view Enum;
  std::string_view Display;
  std::string_view Sql;
  std::string_view SqlVarying;
};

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

constexpr std::string_view kLockConflictKindNames[] = {"unknown", "record lock", "read lock", "write lock",
                                                       "transaction"};
constexpr std::string_view kLockRequestTypeNames[] = {"record lock", "read lock", "write lock"};

bool SameNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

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

bool zkFieldTypeFromEnumName(std::string_view name, TzkFieldType& type) noexcept {
  for (int i = 0; i < zkFieldTypeCount; ++i) {
    if (SameNoCase(name, kFieldTypeNames[i].Enum)) {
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
