// ORDER BY of a SELECT: the order index over the result table's layout,
// the mapping of ORDER BY names onto result columns, the hidden ORDER BY
// columns, sorting the result and the sorted copy of IN and MATCH operands.
#include <algorithm>

#include "zkllStringList.h"
#include "zkllFormat.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"

namespace {


std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

bool IsTextKeyType(TzkFieldType type) {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

// The item's column name without quotes: "qualifier.column" or "column".
std::string UnquotedName(const TzkSqlOrderColumn& column) {
  const std::string qualifier = zkStripQuotes(column.GetTableName());
  const std::string name = zkStripQuotes(column.GetColumnName());
  return qualifier.empty() ? name : qualifier + "." + name;
}

}  // namespace

namespace {

// The result column an ORDER BY name stands for, by the result-column name,
// the text of a column reference, the exposed table's name, for a
// qualified name the result column reading that table's field, or name
// containment (a qualified name only when it resolves to no field of this
// query's tables); -1 when none. `direct` is set when the name's column part is
// to be looked up in the result layout itself (a qualifier naming a FROM
// table whose column is not selected under a matching name).
struct TOrderNameMatch {
  int32_t column = -1;
  bool direct = false;
  bool unknownQualifier = false;
  // A qualified name whose column is not selected: only a layout field of
  // that qualified name is it (never a field of another table's column).
  bool qualifiedOnly = false;
};

}  // namespace

// The result column whose expression is a plain reference to `target`, a
// field of a FROM table; -1 when none.
static int32_t ColumnOfSourceField(TzkSqlSELECT& select, TzkSqlContext* context, const TzkSqlFieldProxy* target) {
  TzkColumnList& columns = select.Columns();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(columns.GetItem(i)->Definition());
    TzkSqlFieldProxy* source = nullptr;
    if (expression && columns.GetItem(i)->GetFieldRef() && expression->GetSourceField(context, source) &&
        source == target)
      return i;
  }
  return -1;
}

static TOrderNameMatch MatchOrderName(TzkSqlSELECT& select, TzkSqlContext* context, const std::string& name) {
  TOrderNameMatch match;
  TzkColumnList& columns = select.Columns();
  match.column = columns.IndexOf(name);
  if (match.column >= 0) return match;
  std::string qualifier, column;
  const size_t point = name.find('.');
  if (point != std::string::npos) {
    qualifier = name.substr(0, point);
    column = name.substr(point + 1);
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      TzkColumn* c = columns.GetItem(i);
      if (c->GetFieldRef() && zkSameTextAscii(Trimmed(zkSqlNodeText(*c->Definition())), name)) return match.column = i, match;
    }
    for (int32_t e = 0; e < select.OpenedTables().GetCount(); ++e) {
      TzkInternalTableRef* entry = select.OpenedTables().GetItem(e);
      TzkSqlTableRef* item = entry->FromItem();
      if (!item || item->GetAlias().empty() || !zkSameTextAscii(item->GetAlias(), qualifier)) continue;
      const std::string text = entry->Name() + "." + column;
      for (int32_t i = 0; i < columns.GetCount(); ++i)
        if (zkSameTextAscii(Trimmed(zkSqlNodeText(*columns.GetItem(i)->Definition())), text)) return match.column = i, match;
    }
    bool known = false;
    for (int32_t f = 0; f < select.FromList->GetCount() && !known; ++f)
      known = zkSameTextAscii(select.FromList->GetItem(f)->GetAlias(), qualifier) ||
              zkSameTextAscii(select.FromList->GetItem(f)->GetTableName(), qualifier);
    if (!known) {
      match.unknownQualifier = true;
      return match;
    }
    // A qualified name stands for that table's column: only a result
    // column that reads that very field is it (J2.ID is not the selected
    // J1.ID, whatever the result column is named); otherwise the column
    // is hidden. The lookup asks no enclosing query.
    const bool outerResolved = select.OuterResolved;
    bool outer = false;
    TzkSqlFieldProxy* target = nullptr;
    try {
      target = select.ResolveColumn(context, false, qualifier, column, "", &select, 0, outer, false);
    } catch (const Exception&) {
      target = nullptr;
    }
    select.OuterResolved = outerResolved;
    if (target && !outer) {
      match.column = ColumnOfSourceField(select, context, target);
      match.qualifiedOnly = match.column < 0;
      return match;
    }
    const std::string upper = Upper(column);
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (Upper(columns.GetItem(i)->GetName()).find(upper) != std::string::npos) return match.column = i, match;
    match.direct = true;
    return match;
  }
  std::string upper(1, '.');
  upper.append(Upper(name));
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (Upper(columns.GetItem(i)->GetName()).find(upper) != std::string::npos) return match.column = i, match;
  return match;
}

int32_t TzkSqlSELECT::MapOrderColumn(TzkSqlContext* context, const TzkBaseTableDescriptor& table,
                                     const std::string& text) {
  const std::string name = zkStripQuotes(text);
  const TOrderNameMatch match = MatchOrderName(*this, context, name);
  const size_t point = name.find('.');
  const std::string bare = point == std::string::npos ? name : name.substr(point + 1);
  if (match.unknownQualifier) RaiseUnknownColumn(name);
  if (match.qualifiedOnly) {
    const int32_t index = table.GetFieldIndex(name);
    if (index < 0) RaiseUnknownColumn(name);
    return index;
  }
  if (match.direct) {
    const int32_t index = table.GetFieldIndex(bare);
    if (index < 0) RaiseUnknownColumn(name);
    return index;
  }
  if (match.column < 0) RaiseUnknownColumn(name);
  const std::string columnName = Columns().GetItem(match.column)->GetName();
  int32_t index = table.GetFieldIndex(columnName);
  if (index >= 0) return index;
  index = table.GetFieldIndex(bare);
  if (index >= 0) return index;
  const TzkFieldsDescriptor& fields = *table.GetFieldsDescriptor();
  int32_t found = -1;
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const std::string& field = fields.GetField(i)->GetName();
    const size_t at = field.find('.');
    if (at == std::string::npos || !zkSameTextAscii(std::string_view(field).substr(at + 1), bare)) continue;
    if (found >= 0) throw Exception("Ambiguous unqualified column reference: \"" + bare + "\"");
    found = i;
  }
  if (found < 0) RaiseUnknownColumn(name);
  return found;
}

std::unique_ptr<TzkIndexDescriptor> TzkSqlSELECT::CreateOrderByIndex(void* data, TzkSqlContext* context,
                                                                   const TzkBaseTableDescriptor& table, void*, bool,
                                                                   bool, int32_t) {
  auto& self = *static_cast<TzkSqlSELECT*>(data);
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "OrderByIndex");
  auto& key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  const TzkFieldsDescriptor& fields = *table.GetFieldsDescriptor();
  for (int32_t i = 0; i < self.OrderBy->GetCount(); ++i) {
    TzkSqlOrderItem* item = self.OrderBy->GetItem(i);
    int32_t field;
    if (item->Column) {
      field = self.MapOrderColumn(context, table, item->Column->GetQualifiedName());
      if (field < 0 || field >= fields.GetFieldCount())
        throw Exception("Can't resolve order column '" + item->Column->GetQualifiedName() + "' at " +
                        item->Column->GetPositionText());
    } else {
      field = item->Position - 1;
      if (field < 0 || field >= fields.GetFieldCount())
        throw Exception("Column index in ORDER BY out of range: " + std::to_string(item->Position));
    }
    const TzkFieldDescriptor& descriptor = *fields.GetField(field);
    TzkKeyFieldDescriptor* keyField;
    if (IsTextKeyType(descriptor.GetFieldType())) {
      auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
          key.AddKeyField(field, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
      TzkLocaleDescriptor& locale = *text->AddLocaleDescriptor();
      if (const uint32_t id = item->GetLocaleID(); id != 0) {
        locale.SetLocale(static_cast<int32_t>(id));
      } else if (const TzkLocaleDescriptor* own = descriptor.GetOwnLocale()) {
        locale.Assign(own);
      } else if (const TzkLocaleDescriptor* dictionary = table.GetLocaleDescriptor()) {
        locale.Assign(dictionary);
      } else {
        locale.SetLocale(static_cast<int32_t>(self.GetDatabaseProxy().GetLocale()));
      }
      if (const TzkSqlCompareFlags* flags = item->CompareFlags.get()) {
        locale.SetIgnoreKanaType(flags->IgnoreKanaType);
        locale.SetIgnoreNonSpace(flags->IgnoreNonSpace);
        locale.SetIgnoreSymbols(flags->IgnoreSymbols);
        locale.SetIgnoreWidth(flags->IgnoreWidth);
        locale.SetStringSort(flags->UseStringSort);
      }
      text->SetIgnoreCase(item->IgnoreCase);
      keyField = text;
    } else {
      keyField = key.AddKeyField(field);
    }
    keyField->SetAscend(!item->Descending);
    keyField->SetNullBehaviour(item->NullBehaviour);
  }
  return index;
}

std::vector<std::string> TzkSqlSELECT::GetHiddenOrderColumns(TzkSqlContext* context) {
  std::vector<std::string> names;
  if (!OrderBy) return names;
  for (int32_t i = 0; i < OrderBy->GetCount(); ++i) {
    TzkSqlOrderItem* item = OrderBy->GetItem(i);
    if (!item->Column) continue;
    const std::string name = UnquotedName(*item->Column);
    const TOrderNameMatch match = MatchOrderName(*this, context, name);
    if (match.column >= 0) continue;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return zkSameTextAscii(n, name); }))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return zkCompareTextAscii(a, b) < 0; });
  return names;
}

void TzkSqlSELECT::ApplyOrderBy(TzkSqlContext* context, TzkSqlTableProxy& result, bool apply) {
  if (!OrderBy || !apply) return;
  const TzkErrorCode code =
      result.Sort(context, TzkSqlIndexBuilder{&TzkSqlSELECT::CreateOrderByIndex, this}, nullptr, false, true);
  if (code != 0) throw EzkSqlException(code);
}

void TzkSqlSELECT::SortResult(TzkSqlContext* context, TzkSqlTableProxy& result) {
  if (!OrderBy) return;
  Log("*** WARNING - no fitting index for row ordering found! ***");
  Log("Applying manual ordering");
  ApplyOrderBy(context, result, true);
}

// A kept sorted copy refilled in place already orders its rows by the copy's
// index: the copy is not made again (an uncorrelated IN operand is rebuilt
// at every execution of its statement).
void TzkSqlSELECT::MakeSortedCopy(TzkSqlTableProxy& result) {
  if (result.HasSortedCopyIndex()) {
    // As a replaced cursor leaves it: no current row, the copy's index.
    result.SetActiveIndex(zkSqlSortIndexName);
    result.SetNullRecord();
    return;
  }
  result.ReplaceCursor(result.CreateSortedCopy(this));
}
