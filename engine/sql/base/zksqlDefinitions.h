// Definitions handed from the SQL statements to the proxies that build
// dictionaries: the column definition list (CREATE TABLE, result tables,
// meta tables; with the type merging of UNION, EXCEPT and INTERSECT), one
// segment of an index definition, and one foreign-key clause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllConst.h"
#include "zkllStringList.h"
#include "zkllVariant.h"

class TzkLocaleDescriptor;
class TzkSqlNode;

// Default kinds of a column definition.
enum : int32_t {
  zkSqlDefaultNone = 0,
  zkSqlDefaultConstant = 1,
  zkSqlDefaultEmpty = 2,
  zkSqlDefaultCurrentDate = 3,
  zkSqlDefaultCurrentTime = 4,
  zkSqlDefaultCurrentTimestamp = 5,
  zkSqlDefaultNewGuid = 6,
  zkSqlDefaultCurrentUser = 7,
};

struct TzkSqlFieldDef {
  std::string Name;
  std::string Description;
  TzkFieldType Type = zktBoolean;
  // For ShortString, NullString and WideString a given 0 is stored as 255.
  int32_t Units = 0;
  int32_t Decimals = 0;
  int32_t AutoIncSeed = 0;
  int32_t AutoIncStep = 0;
  bool Required = false;
  int32_t DefaultKind = zkSqlDefaultNone;
  TzkVariant DefaultValue;
  bool Hidden = false;
  // Referenced, not owned.
  TzkLocaleDescriptor* Locale = nullptr;
  bool Extra = false;
  // The simple expression that computes the column; referenced, not owned.
  TzkSqlNode* Expression = nullptr;
};

// One column of a query's result as the query describes it before any
// definition list is made: the facts a result table's layout key and
// dictionary are built from. `Units` is as a definition stores it (a 0 of
// a string type is 255, see TzkSqlFieldDefList::StoredUnits).
struct TzkSqlResultColumn {
  std::string Name;
  TzkFieldType Type = zktBoolean;
  int32_t Units = 0;
  int32_t Decimals = 0;
  bool Hidden = false;
  bool Extra = false;
  // Referenced, not owned.
  TzkLocaleDescriptor* Locale = nullptr;
  // The simple expression that computes the column; referenced, not owned.
  TzkSqlNode* Expression = nullptr;
};

class TzkSqlFieldDefList {
 public:
  TzkSqlFieldDefList();
  ~TzkSqlFieldDefList();
  TzkSqlFieldDefList(const TzkSqlFieldDefList&) = delete;
  TzkSqlFieldDefList& operator=(const TzkSqlFieldDefList&) = delete;

  // Appends; a name already present raises the name list's duplicate error
  // (EStringListError "String list does not allow duplicates").
  void Add(std::string_view name, std::string_view description, TzkSqlNode* expression,
           TzkLocaleDescriptor* locale, bool hidden, int32_t defaultKind, const TzkVariant& defaultValue,
           bool required, int32_t autoIncSeed, int32_t autoIncStep, TzkFieldType type, int32_t units,
           int32_t decimals);
  void AddEx(std::string_view name, std::string_view description, TzkSqlNode* expression,
             TzkLocaleDescriptor* locale, bool hidden, int32_t defaultKind, const TzkVariant& defaultValue,
             bool required, int32_t autoIncSeed, int32_t autoIncStep, TzkFieldType type, int32_t units,
             int32_t decimals, bool extra);
  // Inserts at `position` (0 .. count).
  void Insert(int32_t position, std::string_view name, std::string_view description, TzkSqlNode* expression,
              TzkLocaleDescriptor* locale, bool hidden, int32_t defaultKind, const TzkVariant& defaultValue,
              bool required, int32_t autoIncSeed, int32_t autoIncStep, TzkFieldType type, int32_t units,
              int32_t decimals);
  // "Column not found:\"%s\"" for an unknown name.
  void SetRequired(std::string_view name);
  // Gives each column the type that holds both this column and the other
  // list's column at the same position; "Union/except/intersect error:
  // Types %s and %s are not compatible" for a pair that may not meet;
  // EListError "List index out of bounds (%d)" when the other list is
  // shorter.
  void MergeTypes(const TzkSqlFieldDefList& other);

  // Appends the described columns (no default, not required).
  void AddResults(const std::vector<TzkSqlResultColumn>& columns);
  // The units a definition keeps for `units` of `type`: a 0 of a
  // ShortString, NullString or WideString is stored as 255.
  static int32_t StoredUnits(TzkFieldType type, int32_t units) noexcept {
    return units == 0 && (type == zktShortString || type == zktNullString || type == zktWideString) ? 255 : units;
  }

  int32_t GetCount() const noexcept { return static_cast<int32_t>(items_.size()); }
  // Room for `count` columns in all without a new block while they are
  // added.
  void Reserve(size_t count) {
    items_.reserve(count);
    names_.Reserve(count);
  }
  // EListError "List index out of bounds (%d)" outside the list.
  TzkSqlFieldDef& GetItem(int32_t index);
  const TzkSqlFieldDef& GetItem(int32_t index) const;
  // Case-insensitive.
  bool Exists(std::string_view name) const;

 private:
  void InsertDef(int32_t position, std::unique_ptr<TzkSqlFieldDef> def);

  std::vector<std::unique_ptr<TzkSqlFieldDef>> items_;
  // Sorted names (duplicates refused); objects are the records.
  TStringList names_;
};

// Compare flags of the operating system's string comparison that an index
// segment unpacks.
enum : uint32_t {
  zkNormIgnoreNonSpace = 2,
  zkNormIgnoreSymbols = 4,
  zkSortStringSort = 4096,
  zkNormIgnoreKanaType = 65536,
  zkNormIgnoreWidth = 131072,
};

class TzkIndexFieldDef {
 public:
  TzkIndexFieldDef(int32_t fieldNumber, uint8_t nullBehaviour, bool useStringSort, int32_t localeId,
                   bool ignoreWidth, bool ignoreSymbols, bool ignoreNonSpace, bool ignoreKanaType, bool ignoreCase,
                   bool descending) noexcept;
  static TzkIndexFieldDef CreateFromFlags(int32_t fieldNumber, uint8_t nullBehaviour, int32_t localeId,
                                          uint32_t compareFlags, bool ignoreCase, bool descending) noexcept;

  // 2: an extended text key (a locale other than 0 and 2048, or any of the
  // five options); 1: a text key ignoring case; 0: a plain key.
  int32_t GetKeyKind() const noexcept;

  int32_t FieldNumber;
  bool Descending;
  bool IgnoreCase;
  bool IgnoreKanaType;
  bool IgnoreNonSpace;
  bool IgnoreSymbols;
  bool IgnoreWidth;
  int32_t LocaleId;
  bool UseStringSort;
  uint8_t NullBehaviour;
};

// Referential rules: 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET DEFAULT.
class TzkSqlForeignKeyConstraint {
 public:
  void AddColumn(int32_t position, TzkFieldType type);
  void AddReferencedColumn(std::string_view name) { ReferencedColumns.push_back(std::string(name)); }
  int32_t GetColumn(int32_t index) const { return columns_.at(static_cast<size_t>(index)); }
  TzkFieldType GetColumnType(int32_t index) const { return columnTypes_.at(static_cast<size_t>(index)); }
  int32_t GetColumnCount() const noexcept { return static_cast<int32_t>(columns_.size()); }

  std::string Name;
  std::string ReferencedTable;
  std::string ReferencedIndex;
  // Empty for an implicit reference to the primary key.
  std::vector<std::string> ReferencedColumns;
  int32_t UpdateRule = 0;
  int32_t DeleteRule = 0;

 private:
  std::vector<int32_t> columns_;
  std::vector<TzkFieldType> columnTypes_;
};
