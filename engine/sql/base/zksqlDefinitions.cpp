/*
 * Keeps the column definitions of a table or result in position order, merges the column types of
 * two such lists, and prepares index segments and foreign-key columns. Adding a column, by
 * whatever method, ends in one private insert that settles the stored units and enters the name in
 * a sorted list beside the records. That name list refuses duplicates and answers the existence
 * test, so both containers must change together. Type merging pairs columns by position, leaves
 * names alone and rewrites the receiving list with the help of two type tables.
 */
#include "zksqlDefinitions.h"

#include <algorithm>

#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksqlTypeRules.h"

namespace {

// Declared noreturn, so callers go straight on after their range check as if the index were good.
[[noreturn]] void RaiseListIndex(int32_t index) {
  throw EListError(zkFormat("List index out of bounds (%d)", index));
}

}  // namespace

// ---- TzkSqlFieldDefList ------------------------------------------------------------

TzkSqlFieldDefList::TzkSqlFieldDefList() {
  // Set while the list is still empty; InsertDef counts on the refusal of duplicates from the
  // first name on.
  names_.SetSorted(true);
  names_.SetDuplicates(dupError);
}

TzkSqlFieldDefList::~TzkSqlFieldDefList() = default;

// A position equal to the count appends. The name list is ordered by name, so its indexes say
// nothing about positions in items_.
void TzkSqlFieldDefList::InsertDef(int32_t position, std::unique_ptr<TzkSqlFieldDef> def) {
  if (position < 0 || position > GetCount()) RaiseListIndex(position);
  def->Units = StoredUnits(def->Type, def->Units);
  // The name list refuses a duplicate before the record is kept.
  names_.Add(def->Name);
  // The record is moved last because the steps above still read and adjust it through def.
  items_.insert(items_.begin() + position, std::move(def));
}

void TzkSqlFieldDefList::Add(std::string_view name, std::string_view description, TzkSqlNode* expression,
                             TzkLocaleDescriptor* locale, bool hidden, int32_t defaultKind,
                             const TzkVariant& defaultValue, bool required, int32_t autoIncSeed,
                             int32_t autoIncStep, TzkFieldType type, int32_t units, int32_t decimals) {
  AddEx(name, description, expression, locale, hidden, defaultKind, defaultValue, required, autoIncSeed, autoIncStep,
        type, units, decimals, false);
}

// Extra is not among Insert's parameters, so it is set on the finished record afterwards.
void TzkSqlFieldDefList::AddEx(std::string_view name, std::string_view description, TzkSqlNode* expression,
                               TzkLocaleDescriptor* locale, bool hidden, int32_t defaultKind,
                               const TzkVariant& defaultValue, bool required, int32_t autoIncSeed,
                               int32_t autoIncStep, TzkFieldType type, int32_t units, int32_t decimals, bool extra) {
  Insert(GetCount(), name, description, expression, locale, hidden, defaultKind, defaultValue, required, autoIncSeed,
         autoIncStep, type, units, decimals);
  // The insert went to the old count, so the last record is the new one.
  items_.back()->Extra = extra;
}

// Strings and the default value are stored in the record, but the expression and locale are kept
// as bare pointers and must outlive their use through the list.
void TzkSqlFieldDefList::Insert(int32_t position, std::string_view name, std::string_view description,
                                TzkSqlNode* expression, TzkLocaleDescriptor* locale, bool hidden,
                                int32_t defaultKind, const TzkVariant& defaultValue, bool required,
                                int32_t autoIncSeed, int32_t autoIncStep, TzkFieldType type, int32_t units,
                                int32_t decimals) {
  auto def = std::make_unique<TzkSqlFieldDef>();
  def->Name = std::string(name);
  def->Description = std::string(description);
  def->Expression = expression;
  def->Locale = locale;
  def->Hidden = hidden;
  def->DefaultKind = defaultKind;
  def->DefaultValue = defaultValue;
  def->Required = required;
  def->AutoIncSeed = autoIncSeed;
  def->AutoIncStep = autoIncStep;
  def->Type = type;
  def->Units = units;
  def->Decimals = decimals;
  InsertDef(position, std::move(def));
}

// Columns go in one at a time: if a name is refused, the ones before it stay in the list.
void TzkSqlFieldDefList::AddResults(const std::vector<TzkSqlResultColumn>& columns) {
  Reserve(items_.size() + columns.size());
  for (const TzkSqlResultColumn& column : columns)
    AddEx(column.Name, "", column.Expression, column.Locale, column.Hidden, zkSqlDefaultNone, TzkVariant::Null(), false,
          0, 0, column.Type, column.Units, column.Decimals, column.Extra);
}

// Searches the records themselves, ignoring ASCII case, because a hit in names_ would not lead to
// the record's position.
void TzkSqlFieldDefList::SetRequired(std::string_view name) {
  for (auto& def : items_) {
    if (zkSameTextAscii(def->Name, name)) {
      def->Required = true;
      return;
    }
  }
  throw Exception(zkFormat("Column not found:\"%s\"", std::string(name)));
}

bool TzkSqlFieldDefList::Exists(std::string_view name) const {
  int index = 0;
  return names_.Find(name, index);
}

// The signed test comes before the cast, which would turn -1 into a huge index. With three
// columns, 0 to 2 pass and 3 raises.
TzkSqlFieldDef& TzkSqlFieldDefList::GetItem(int32_t index) {
  if (index < 0 || index >= GetCount()) RaiseListIndex(index);
  return *items_[static_cast<size_t>(index)];
}

const TzkSqlFieldDef& TzkSqlFieldDefList::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseListIndex(index);
  return *items_[static_cast<size_t>(index)];
}

// Surplus columns of a longer other list are ignored. A pair refused at position 2 leaves columns
// 0 and 1 already merged.
void TzkSqlFieldDefList::MergeTypes(const TzkSqlFieldDefList& other) {
  // A shorter other list is refused before anything changes.
  if (other.GetCount() < GetCount()) RaiseListIndex(other.GetCount());
  for (int32_t i = 0; i < GetCount(); ++i) {
    TzkSqlFieldDef& mine = *items_[static_cast<size_t>(i)];
    const TzkSqlFieldDef& theirs = *other.items_[static_cast<size_t>(i)];
    const TzkFieldType a = mine.Type;
    const TzkFieldType b = theirs.Type;
    // Both types are checked for validity first, since they serve as indexes into the tables.
    if (!zkIsValidFieldType(a) || !zkIsValidFieldType(b) || zkFieldTypeCompatibility[a][b] == 0) {
      throw Exception(zkFormat("Union/except/intersect error: Types %s and %s are not compatible",
                               std::string(zkFieldTypeSqlName(a)), std::string(zkFieldTypeSqlName(b))));
    }
    const auto result = static_cast<TzkFieldType>(zkFieldTypeResult[a][b]);
    mine.Type = result;
    switch (result) {
      case zktByteArray:
      case zktShortString:
      case zktNullString:
      case zktWideString:
      case zktBCD:
      case zktFmtBCD:
        // Lengths of 20 and 35 merge to 35; for result types not listed here this column keeps its
        // own units.
        mine.Units = std::max(mine.Units, theirs.Units);
        break;
      default:
        break;
    }
    if (IsStringType(result)) {
      // For strings a 0 on either side wins: 5 and 8 give 8, but 5 and 0 give 0. Other types take
      // the larger value, so 5 and 0 give 5.
      mine.Decimals = (mine.Decimals != 0 && theirs.Decimals != 0) ? std::max(mine.Decimals, theirs.Decimals) : 0;
    } else {
      mine.Decimals = std::max(mine.Decimals, theirs.Decimals);
    }
  }
}

// ---- TzkIndexFieldDef -------------------------------------------------------------

TzkIndexFieldDef::TzkIndexFieldDef(int32_t fieldNumber, uint8_t nullBehaviour, bool useStringSort, int32_t localeId,
                                   bool ignoreWidth, bool ignoreSymbols, bool ignoreNonSpace, bool ignoreKanaType,
                                   bool ignoreCase, bool descending) noexcept
    : FieldNumber(fieldNumber),
      Descending(descending),
      IgnoreCase(ignoreCase),
      IgnoreKanaType(ignoreKanaType),
      IgnoreNonSpace(ignoreNonSpace),
      IgnoreSymbols(ignoreSymbols),
      IgnoreWidth(ignoreWidth),
      LocaleId(localeId),
      UseStringSort(useStringSort),
      NullBehaviour(nullBehaviour) {}

// Case is taken from its own parameter, not from the flags, and unlisted flag bits are dropped.
// Flags of 4098 (4096 + 2) set UseStringSort and IgnoreNonSpace. The options are passed by
// position, so their order must follow the constructor's.
TzkIndexFieldDef TzkIndexFieldDef::CreateFromFlags(int32_t fieldNumber, uint8_t nullBehaviour, int32_t localeId,
                                                   uint32_t compareFlags, bool ignoreCase, bool descending) noexcept {
  return TzkIndexFieldDef(fieldNumber, nullBehaviour, (compareFlags & zkSortStringSort) != 0, localeId,
                          (compareFlags & zkNormIgnoreWidth) != 0, (compareFlags & zkNormIgnoreSymbols) != 0,
                          (compareFlags & zkNormIgnoreNonSpace) != 0, (compareFlags & zkNormIgnoreKanaType) != 0,
                          ignoreCase, descending);
}

int32_t TzkIndexFieldDef::GetKeyKind() const noexcept {
  // Tested before IgnoreCase, so locale 1033 with IgnoreCase gives 2, while locale 2048 with
  // IgnoreCase and no other option gives 1.
  if ((LocaleId != 0 && LocaleId != 2048) || IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols || IgnoreWidth ||
      UseStringSort) {
    return 2;
  }
  return IgnoreCase ? 1 : 0;
}

// ---- TzkSqlForeignKeyConstraint ----------------------------------------------------------

void TzkSqlForeignKeyConstraint::AddColumn(int32_t position, TzkFieldType type) {
  // The two vectors run in parallel: one index must reach a column's position and its type, so
  // they grow together.
  columns_.push_back(position);
  columnTypes_.push_back(type);
}
