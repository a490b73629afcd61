// GROUP BY of a SELECT: the sorted grouping table and the scan that writes
// one row per group, and the key iteration that answers DISTINCT and
// COUNT-only grouping from the keys of an index without reading records.
//
// Grouping table: one column per GROUP BY column (the source field's type),
// then one per aggregate (its argument's value; the integer 1 for
// COUNT(*)). It is sorted by "GroupByIndex" (text case-sensitive) and
// scanned once; a group ends where any grouping value differs from the
// group's first row (two NULLs are equal, so all NULLs form one group).
//
// Key iteration walks the active index's keys through the server table
// cursor; a group is a run of keys equal over the grouped key fields. It is
// taken only when every grouped key field holds its field's exact image
// (AllowsKeyIteration), so equal keys are equal values and a value can be
// read back from the key.
#include <algorithm>
#include <cstring>
#include <limits>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zksdKeyEngineComp.h"
#include "zksqlAggregates.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlGroupColumn.h"
#include "zksqlProxies.h"
#include "zksqlRowBuilder.h"
#include "zksqlSelectInternal.h"
#include "zksqlTableExp.h"
#include "zksqlValueCompare.h"
#include "zksrIndexEngineBase.h"
#include "zksrServerTableCursor.h"

// The state of one key walk (KeyIterateRow).
struct TzkSqlKeyIterateInfo {
  TzkSqlContext* Context = nullptr;
  TzkSqlTableProxy* Table = nullptr;
  std::string IndexName;
  const TzkCompKeyEngine* KeyEngine = nullptr;
  // The grouped key fields: keys equal over these form one group.
  int32_t GroupFieldCount = 0;
  // Field numbers of the grouped key fields, in key order.
  std::vector<int32_t> KeyFieldNumbers;
  TzkSqlTableProxy* Result = nullptr;
  TzkSqlAggregateList* Aggregates = nullptr;
  // Result columns before the aggregates, each either a key field (its key
  // position) or an expression evaluated over the key (-1).
  int32_t KeyColumnCount = 0;
  std::vector<int32_t> KeyPositions;
  std::vector<TzkSqlSimpleExpression*> Expressions;
  std::vector<uint8_t> KeyBuffer;
  bool FirstKey = true;
  std::vector<int64_t> Counts;
  int64_t GroupsWritten = 0;
  // Stop after this many groups (-1: never).
  int64_t StopAfter = -1;
  uint64_t Keys = 0;
};

namespace {

using zksqlselect::TResultTransaction;

inline constexpr const char* kNeedsNumeric = "The %s aggregate function requires a numeric expression as its argument.";
inline constexpr const char* kMustBeGrouped =
    "The column reference \"%s\" must either appear in the grouping list or in an aggregate expression";
inline constexpr const char* kNotSortable = "Not all columns specified in GROUP BY clause are sortable";

TzkSqlGroupColumnList& GroupList(const TzkSqlSELECT& select) {
  return static_cast<TzkSqlGroupColumnList&>(*select.GroupBy);
}

bool IsTextKeyType(TzkFieldType type) {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

std::string Elapsed(uint64_t started) { return std::to_string(zkTickCount64() - started); }

bool InsideAggregate(const TzkSqlNode* node, const TzkSqlNode* stop) {
  for (const TzkSqlNode* p = node->Parent(); p && p != stop; p = p->Parent())
    if (dynamic_cast<const TzkSqlAggregate*>(p)) return true;
  return false;
}

void CollectFieldRef(void* userData, TzkSqlNode* node, void*) {
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node))
    static_cast<std::vector<TzkSqlFieldRef*>*>(userData)->push_back(ref);
}

std::vector<TzkSqlFieldRef*> FieldRefsOf(TzkSqlNode& node, bool includeQueries = false) {
  std::vector<TzkSqlFieldRef*> refs;
  node.EnumerateNodes(&CollectFieldRef, &refs, nullptr, includeQueries);
  return refs;
}

// Whether `node` sits inside a query nested below `stop` (a sub-query of
// the select list or HAVING).
bool InsideSubquery(const TzkSqlNode* node, const TzkSqlNode* stop) {
  for (const TzkSqlNode* p = node->Parent(); p && p != stop; p = p->Parent())
    if (dynamic_cast<const TzkSqlSELECT*>(p)) return true;
  return false;
}

// The aggregate a result column is, alone (not negated, not in an
// expression); nullptr otherwise.
TzkSqlAggregate* BareAggregate(TzkSqlNode* definition) {
  auto* e = dynamic_cast<TzkSqlSimpleExpression*>(definition);
  auto* agg = e ? dynamic_cast<TzkSqlFacAgg*>(e->SingleFactor()) : nullptr;
  return agg && !agg->Negated ? dynamic_cast<TzkSqlAggregate*>(agg->Operand()) : nullptr;
}

// Frees the aggregates' accumulators on every exit.
class TCounters {
 public:
  explicit TCounters(TzkSqlAggregateList& list) : list_(list) {}
  ~TCounters() {
    for (int32_t i = 0; i < list_.GetCount(); ++i) list_.GetItem(i)->FreeCounter();
  }
  TCounters(const TCounters&) = delete;
  TCounters& operator=(const TCounters&) = delete;

 private:
  TzkSqlAggregateList& list_;
};

// Column references pointed at the grouping table while groups are
// written; restored on every exit.
class TRetargeted {
 public:
  TRetargeted() = default;
  ~TRetargeted() {
    for (auto& [ref, field] : saved_) ref->SetFieldProxy(field);
  }
  TRetargeted(const TRetargeted&) = delete;
  TRetargeted& operator=(const TRetargeted&) = delete;
  void Point(TzkSqlFieldRef* ref, TzkSqlFieldProxy* old, TzkSqlFieldProxy* now) {
    saved_.emplace_back(ref, old);
    ref->SetFieldProxy(now);
  }

 private:
  std::vector<std::pair<TzkSqlFieldRef*, TzkSqlFieldProxy*>> saved_;
};

// The key buffer of a walk as the group key of the context: column
// references of the non-key expressions read it.
class TKeySource final : public IzkSqlGroupKeySource {
 public:
  TKeySource(const TzkSqlKeyIterateInfo& info, const TzkFieldsDescriptor& fields) : info_(info) {
    for (int32_t number : info.KeyFieldNumbers) names_.push_back(fields.GetField(number)->GetName());
  }
  const TzkSqlTableProxy* GetKeyTable() const override { return info_.Table; }
  int32_t GetKeyFieldCount() const override { return static_cast<int32_t>(names_.size()); }
  std::string GetKeyFieldName(int32_t index) const override { return names_.at(static_cast<size_t>(index)); }
  bool IsKeyFieldNull(int32_t index) const override {
    TzkVariant value;
    info_.KeyEngine->GetKeyFieldValue(info_.KeyBuffer.data(), index, value);
    return value.IsNull();
  }
  const void* GetKeyFieldData(int32_t index) const override {
    return info_.KeyBuffer.data() + info_.KeyEngine->GetKeyFieldOffset(index);
  }

 private:
  const TzkSqlKeyIterateInfo& info_;
  std::vector<std::string> names_;
};

class TGroupKeyScope {
 public:
  TGroupKeyScope(TzkSqlContext* context, const IzkSqlGroupKeySource* source)
      : context_(context), previous_(context->GroupKeySource) {
    context_->GroupKeySource = source;
  }
  ~TGroupKeyScope() { context_->GroupKeySource = previous_; }
  TGroupKeyScope(const TGroupKeyScope&) = delete;
  TGroupKeyScope& operator=(const TGroupKeyScope&) = delete;

 private:
  TzkSqlContext* context_;
  const IzkSqlGroupKeySource* previous_;
};

struct TKeyWalk {
  TzkSqlSELECT* Select;
  TzkSqlKeyIterateInfo* Info;
  std::exception_ptr Failure;
};

uint8_t WalkKey(void* data, const void* key, int64_t) {
  auto& walk = *static_cast<TKeyWalk*>(data);
  try {
    return walk.Select->KeyIterateRow(*walk.Info, key);
  } catch (...) {
    walk.Failure = std::current_exception();
    return zkKeyCallbackStop;
  }
}

}  // namespace

// ---- Column checks ---------------------------------------------------------------------------------------

void TzkSqlSELECT::CheckGroupedColumns(TzkSqlContext* context) {
  if (!GroupBy || !SelectList) return;
  const TzkSqlGroupColumnList& groups = GroupList(*this);
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) {
    TzkSqlSelection* item = SelectList->GetItem(i);
    item->Expression->GetType(context);
    if (item->ContainsAggregate() || !item->HasColumnReference()) continue;
    bool grouped = true;
    for (TzkSqlFieldRef* ref : FieldRefsOf(*item->Expression)) {
      // Routine calls and variables are no columns (their arguments are
      // references of their own).
      if (InsideAggregate(ref, item) || !ref->GetFieldProxy(context, false)) continue;
      if (!groups.ContainsColumn(zkStripQuotes(ref->GetName()))) grouped = false;
    }
    if (grouped) continue;
    RaiseStatementError("Column references must either be in aggregate functions or grouped on: \"" +
                        Trimmed(zkSqlNodeText(*item->Expression)) + "\"");
  }
}

void TzkSqlSELECT::CheckCorrelatedGrouped(TzkSqlNode* requester, const std::string& qualifier,
                                          const std::string& name, const std::string& posText) {
  for (const TzkSqlNode* p = requester; p && p != this; p = p->Parent())
    if (p == Where.get() || p == FromList.get()) return;
  if (GroupList(*this).ContainsColumn(name)) return;
  throw Exception(
      zkFormat("Correlated column referenced must appear in the grouping list:%s.%s %s", qualifier, name, posText));
}

// ---- Group index and column mapping -------------------------------------------------------------------

int32_t TzkSqlSELECT::MapGroupColumn(TzkSqlContext*, const TzkBaseTableDescriptor& table, const std::string& text) {
  const std::string name = zkStripQuotes(text);
  TzkColumnList& columns = Columns();
  int32_t found = columns.IndexOf(name);
  const size_t point = name.find('.');
  if (found < 0 && point == std::string::npos) {
    std::string suffix(1, '.');
    suffix.append(zkAnsiUpperCase(name));
    for (int32_t i = 0; i < columns.GetCount() && found < 0; ++i)
      if (zkAnsiUpperCase(columns.GetItem(i)->GetName()).find(suffix) != std::string::npos) found = i;
    for (int32_t i = 0; i < columns.GetCount() && found < 0; ++i) {
      auto* e = dynamic_cast<TzkSqlSimpleExpression*>(columns.GetItem(i)->Definition());
      std::string qualifier, column;
      TzkSqlFac* factor = e ? e->SingleFactor() : nullptr;
      if (factor && !factor->Negated && factor->IsColumn() && factor->GetColumnName(qualifier, column) &&
          zkAnsiSameText(zkStripQuotes(column), name))
        found = i;
    }
  } else if (found < 0) {
    for (int32_t i = 0; i < columns.GetCount() && found < 0; ++i)
      if (zkAnsiSameText(Trimmed(zkSqlNodeText(*columns.GetItem(i)->Definition())), name)) found = i;
    const std::string qualifier = name.substr(0, point);
    if (found < 0 && HasExposedName(qualifier)) {
      for (int32_t e = 0; e < OpenedTables().GetCount() && found < 0; ++e) {
        TzkInternalTableRef* entry = OpenedTables().GetItem(e);
        TzkSqlTableRef* item = entry->FromItem();
        if (!item || !zkAnsiSameText(item->GetExposedName(), qualifier)) continue;
        const std::string expected = entry->Name() + "." + name.substr(point + 1);
        for (int32_t i = 0; i < columns.GetCount() && found < 0; ++i)
          if (zkAnsiSameText(Trimmed(zkSqlNodeText(*columns.GetItem(i)->Definition())), expected)) found = i;
      }
    }
  }
  if (found < 0) return -1;
  return table.GetFieldIndex(columns.GetItem(found)->GetName());
}

std::unique_ptr<TzkIndexDescriptor> TzkSqlSELECT::CreateGroupByIndex(void* data, TzkSqlContext* context,
                                                                   const TzkBaseTableDescriptor& table, void*, bool,
                                                                   bool, int32_t) {
  auto& self = *static_cast<TzkSqlSELECT*>(data);
  self.OrderByScope().Clear();
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "GroupByIndex");
  auto& key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  const TzkFieldsDescriptor& fields = *table.GetFieldsDescriptor();
  const TzkSqlGroupColumnList& groups = GroupList(self);
  for (int32_t i = 0; i < groups.GetCount(); ++i) {
    const std::string name = groups.GetItem(i)->GetQualifiedName();
    self.OrderByScope().Add(name);
    int32_t field = self.MapGroupColumn(context, table, name);
    if (field < 0) field = i;
    if (field >= fields.GetFieldCount()) throw Exception(kNotSortable);
    if (IsTextKeyType(fields.GetField(field)->GetFieldType())) {
      auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
          key.AddKeyField(field, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
      TzkLocaleDescriptor& locale = *text->AddLocaleDescriptor();
      if (const TzkLocaleDescriptor* own = fields.GetField(field)->GetOwnLocale())
        locale.Assign(own);
      else if (const TzkLocaleDescriptor* dictionary = table.GetLocaleDescriptor())
        locale.Assign(dictionary);
      else
        locale.SetLocale(static_cast<int32_t>(self.GetDatabaseProxy().GetLocale()));
      text->SetIgnoreCase(false);
    } else {
      key.AddKeyField(field);
    }
  }
  return index;
}

// ---- ExecuteGrouped ----------------------------------------------------------------------------------------

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::ExecuteGrouped(TzkSqlContext* context, bool execute,
                                                             std::unique_ptr<TzkSqlTableProxy> refill,
                                                             int32_t& rowsRead) {
  if (IsLogging()) Log("Grouped query");
  const uint64_t started = zkTickCount64();
  LiveRequested = false;
  TzkSqlGroupColumnList& groups = GroupList(*this);
  TzkSqlAggregateList aggregates;
  CollectAggregates(context, aggregates);
  TzkSqlFieldDefList definitions;
  DefineResultColumns(definitions, context);

  // Counting along an index: the plain path's DISTINCT step walks the keys.
  // Never inside a routine or loop, where that step does not walk keys, nor
  // for a sub-query's aggregate over this query's columns (the walk counts
  // into result columns only; the sub-query reads an accumulator).
  // A DISTINCT the query writes applies to the grouped rows: the grouping
  // table's groups, made distinct before ORDER BY and TOP (the key walk
  // gives one row per key, not distinct rows).
  const bool distinctGroups = Distinct && !distinctForKeyWalk_;
  bool subqueryAggregates = false;
  for (int32_t i = 0; i < aggregates.GetCount(); ++i)
    subqueryAggregates = subqueryAggregates || aggregates.GetItem(i)->OuterOwner() != nullptr;
  if (!distinctGroups && !IsInRoutineOrLoop() && groups.GetCount() > 0 && !subqueryAggregates &&
      !aggregates.NeedsGroupScan(context, zkStripQuotes(groups.GetItem(0)->GetColumnName()))) {
    TzkSqlKeyIterateInfo probe;
    if (FindIterationIndex(context, definitions, probe)) {
      probe.Table->SetActiveIndex("");
      LogVerbose("Aggregates can be built on the fly using an index.");
      Distinct = true;
      distinctForKeyWalk_ = true;
      spareRefill_ = std::move(refill);
      return nullptr;
    }
  }
  spareRefill_ = std::move(refill);
  aggregates.Clear();
  LogVerbose("Building sorted intermediate result");

  // The grouping table.
  std::vector<TzkSqlFieldProxy*> sources;
  TzkSqlFieldDefList columns;
  for (int32_t i = 0; i < groups.GetCount(); ++i) {
    TzkSqlGroupColumn* group = groups.GetItem(i);
    const std::string qualifier = zkStripQuotes(group->GetTableName());
    const std::string name = zkStripQuotes(group->GetColumnName());
    if (!qualifier.empty()) {
      bool known = false;
      for (int32_t f = 0; f < FromList->GetCount() && !known; ++f)
        known = FromList->GetItem(f)->CanResolveQualifier(qualifier, context);
      if (!known)
        throw Exception("Grouping field \"" + Trimmed(zkSqlNodeText(*group)) +
                        "\" references a table that is not valid in this context.");
    }
    bool outer = false;
    TzkSqlFieldProxy* field =
        ResolveColumn(context, false, qualifier, name, group->GetPositionText(), group, 0, outer, true);
    if (!field)
      RaiseInvalidColumnReference((qualifier.empty() ? name : qualifier + "." + name) + group->GetPositionText());
    sources.push_back(field);
    const std::string column = zkSanitizeIdentifier(group->GetQualifiedName());
    for (int32_t c = 0; c < columns.GetCount(); ++c)
      if (zkAnsiSameText(columns.GetItem(c).Name, column)) throw Exception("Duplicate Group by item: " + column);
    columns.Add(column, "", nullptr, field->GetLocale(), false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0,
                field->GetType(), field->GetUnits(), field->GetDecimals());
  }
  CollectAggregates(context, aggregates);
  for (int32_t i = 0; i < aggregates.GetCount(); ++i) {
    TzkSqlAggregate* aggregate = aggregates.GetItem(i);
    TzkFieldType type = zktDouble;
    int32_t size = 0, decimals = 0;
    if (aggregate->Argument) {
      const TzkFieldType argument = aggregate->Argument->GetType(context);
      if (!aggregate->IsValidArgumentType(argument))
        throw Exception(zkFormat(kNeedsNumeric, std::string(zkSqlAggregateName(aggregate->Function))));
      if (aggregate->Function == afAvg) {
        decimals = 2;
      } else {
        type = argument;
        size = aggregate->Argument->GetSize(context);
        decimals = aggregate->Argument->GetDecimals(context);
      }
    }
    columns.AddEx(zkSanitizeIdentifier(aggregate->GetColumnName(context) + "$" + std::to_string(i)), "", nullptr,
                  nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, type, size, decimals, true);
  }
  std::unique_ptr<TzkSqlTableProxy> grouping = GetDatabaseProxy().CreateResultTable(this, columns);
  const int32_t groupCount = groups.GetCount();

  if (!Where || !Where->IsStatic(context) || Where->Evaluate(context) == stTrue) {
    TzkSqlRowBuilder& builder = EnsureRowBuilder(context);
    builder.ResetColumns();
    for (int32_t i = 0; i < groupCount; ++i) builder.AddColumn(sources[static_cast<size_t>(i)], grouping->GetField(i));
    for (int32_t i = 0; i < aggregates.GetCount(); ++i)
      builder.AddExpressionColumn(aggregates.GetItem(i)->Argument.get(), grouping->GetField(groupCount + i));
    bool sorted = false;
    if (execute) {
      builder.TargetTable = grouping.get();
      builder.RowLimit = -1;
      builder.RowOffset = 0;
      builder.OrderRequested = false;
      builder.OrderByScope = nullptr;
      builder.SetOrderDescriptor(nullptr);
      builder.ContainsPredicate = Where ? Where->GetContainsPredicate() : nullptr;
      if (OpenedTables().GetCount() == 1) {
        TzkSqlTableProxy* single = OpenedTables().GetItem(0)->GetTable();
        if (single->GetTableCursor()) {
          // Its key fields number the table's fields (the grouping table's
          // columns are the groups).
          builder.SetOrderDescriptor(
              CreateGroupByIndex(this, context, *single->GetTableCursor()->GetTableDescriptor(), nullptr, true, false, 0),
              true);
          builder.OrderByScope = &OrderByScope();
        }
      }
      TResultTransaction transaction(GetDatabaseProxy());
      grouping->BeginBatch();
      try {
        builder.Execute(context, UseIndexes(), rowsRead, nullptr, zkSqlOuterNone);
      } catch (...) {
        grouping->EndBatch(true);
        throw;
      }
      grouping->EndBatch(false);
      transaction.Commit();
      // Rows written in GroupByIndex order: an index over the grouping
      // columns (text case-sensitive, as the scan compares) makes that the
      // order the scan reads.
      if (builder.OrderDescriptor() && builder.OutputOrderState() == zkSqlRowsSorted) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < groupCount; ++i) names.push_back(grouping->GetField(i)->GetName());
        grouping->AddIndex("TempGroupByIndex", names, zkDuplicatesAllowed, false, false);
        if (grouping->IndexExists("TempGroupByIndex")) {
          grouping->SetActiveIndex("TempGroupByIndex");
          sorted = true;
        }
      }
      builder.SetOrderDescriptor(nullptr);
      builder.OrderByScope = nullptr;
    }
    if (!sorted) {
      for (int32_t i = 0; i < groupCount; ++i) {
        const TzkFieldType type = grouping->GetField(i)->GetType();
        if (type == zktBlob || type == zktBlobMemo || type == zktBlobWideMemo || type == zktBlobGraphic ||
            type == zktByteArray)
          throw Exception(kNotSortable);
      }
      const TzkErrorCode code =
          grouping->Sort(context, TzkSqlIndexBuilder{&TzkSqlSELECT::CreateGroupByIndex, this}, nullptr, true, false);
      if (code == zkErrNotSupported) throw Exception(kNotSortable);
      if (code != 0) throw EzkSqlException(code);
    }
  }
  if (IsVerbose()) LogVerbose("Elapsed (intermediate result):" + Elapsed(started));

  std::unique_ptr<TzkSqlTableProxy> result = BuildGroups(context, *grouping, sources, aggregates);
  grouping.reset();
  if (execute && distinctGroups)
    result->ReplaceCursor(result->CopyDistinct(context, this, true, true, true, IsInView() ? 1 : 0, false));
  if (execute) {
    const std::string_view parent = Parent() ? Parent()->ClassInfo().Name() : std::string_view();
    if ((parent == "TzkSqlInSub" && !DistinctWanted) || parent == "TzkSqlCPMatch") {
      MakeSortedCopy(*result);
    } else {
      ApplyOrderBy(context, *result, true);
      ApplyTop(*result);
    }
  }
  return result;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::BuildGroups(TzkSqlContext* context, TzkSqlTableProxy& grouping,
                                                          const std::vector<TzkSqlFieldProxy*>& sources,
                                                          TzkSqlAggregateList& aggregates) {
  LogVerbose("Grouping result");
  const uint64_t started = zkTickCount64();
  TzkSqlFieldDefList definitions;
  DefineResultColumns(definitions, context);
  std::unique_ptr<TzkSqlTableProxy> result = GetDatabaseProxy().CreateResultTable(this, definitions);
  const int32_t groupCount = static_cast<int32_t>(sources.size());

  TResultTransaction transaction(GetDatabaseProxy());
  int64_t written = 0;
  {
    TCounters counters(aggregates);
    for (int32_t i = 0; i < aggregates.GetCount(); ++i)
      aggregates.GetItem(i)->CreateCounterForField(grouping.GetField(groupCount + i));
    // Column references outside aggregates read the grouping table.
    TRetargeted retargeted;
    std::vector<TzkSqlFieldRef*> refs;
    // Correlated references of sub-queries to grouped columns too: they
    // read the group, not whichever source row the scan ended on.
    for (int32_t i = 0; i < Columns().GetCount(); ++i)
      for (TzkSqlFieldRef* ref : FieldRefsOf(*Columns().GetItem(i)->Definition(), true)) refs.push_back(ref);
    if (Having)
      for (TzkSqlFieldRef* ref : FieldRefsOf(*Having, true)) refs.push_back(ref);
    for (TzkSqlFieldRef* ref : refs) {
      const bool nested = InsideSubquery(ref, this);
      if (!nested && InsideAggregate(ref, this)) continue;
      TzkSqlFieldProxy* field = ref->GetFieldProxy(context, false);
      if (!field || !OpenedTables().Holds(field->GetOwner())) continue;
      const auto at = std::find(sources.begin(), sources.end(), field);
      if (at == sources.end()) {
        if (nested) continue;
        throw Exception(zkFormat(kMustBeGrouped, ref->GetSQLName(true, false)));
      }
      retargeted.Point(ref, field, grouping.GetField(static_cast<int32_t>(at - sources.begin())));
    }

    auto writeGroup = [&] {
      if (!Having || Having->Evaluate(context) == stTrue) {
        ++written;
        result->InitRecord();
        TzkVariant value;
        for (int32_t i = 0; i < Columns().GetCount(); ++i) {
          static_cast<TzkSqlSimpleExpression*>(Columns().GetItem(i)->Definition())->GetValue(context, value);
          static_cast<void>(result->GetField(i)->SetValue(value, false, true));
        }
        if (const TzkErrorCode code = result->InsertRecord(false)) throw EzkSqlException(code);
      }
      for (int32_t i = 0; i < aggregates.GetCount(); ++i) aggregates.GetItem(i)->Reset();
    };

    std::vector<uint8_t> spare(static_cast<size_t>(grouping.GetRecordLength()));
    std::vector<TzkVariant> previous(static_cast<size_t>(groupCount));
    std::vector<TzkLCID> locales(static_cast<size_t>(groupCount));
    for (int32_t i = 0; i < groupCount; ++i)
      locales[static_cast<size_t>(i)] = static_cast<TzkLCID>(grouping.GetField(i)->GetLocaleID());
    bool open = false;
    uint64_t rows = 0;
    TzkVariant value;
    for (bool more = grouping.First(); more; more = grouping.Next()) {
      bool change = !open;
      for (int32_t i = 0; i < groupCount && !change; ++i) {
        grouping.GetField(i)->GetValue(context, value);
        change = CompareVariantsNullsEqual(value, previous[static_cast<size_t>(i)], locales[static_cast<size_t>(i)],
                                           0) != zkCmpEqual;
      }
      if (change) {
        if (open) {
          // The finished group's last row is the one kept in the spare.
          uint8_t* current = grouping.SwapRecordBuffer(spare.data());
          try {
            writeGroup();
          } catch (...) {
            grouping.SwapRecordBuffer(current);
            throw;
          }
          grouping.SwapRecordBuffer(current);
        }
        for (int32_t i = 0; i < groupCount; ++i) grouping.GetField(i)->GetValue(context, previous[static_cast<size_t>(i)]);
        open = true;
      }
      for (int32_t i = 0; i < aggregates.GetCount(); ++i) aggregates.GetItem(i)->AddRow(context);
      std::memcpy(spare.data(), grouping.GetRecordBuffer(), spare.size());
      if ((++rows & 4095) == 0) zkCheckTimeout();
    }
    if (open) {
      uint8_t* current = grouping.SwapRecordBuffer(spare.data());
      try {
        writeGroup();
      } catch (...) {
        grouping.SwapRecordBuffer(current);
        throw;
      }
      grouping.SwapRecordBuffer(current);
    }
  }
  transaction.Commit();
  if (IsLogging()) Log("Groups written:" + std::to_string(written));
  if (IsLogging()) Log("Elapsed (grouping):" + Elapsed(started));
  return result;
}

// ---- Key iteration -----------------------------------------------------------------------------------------

bool TzkSqlSELECT::FindIterationIndex(TzkSqlContext* context, const TzkSqlFieldDefList& columns,
                                      TzkSqlKeyIterateInfo& info) {
  if (OpenedTables().GetCount() != 1 || Where || (Having && Having->GetTermCount() > 0)) return false;
  LogVerbose("Looking for index to iterate grouping");
  CheckGroupedColumns(context);
  TzkSqlTableProxy* table = OpenedTables().GetItem(0)->GetTable();
  if (!table || !table->GetTableCursor()) return false;

  // Aggregate-valued columns after all others, each a bare aggregate.
  int32_t firstAggregate = columns.GetCount();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    if (columns.GetItem(i).Extra) {
      if (firstAggregate == columns.GetCount()) firstAggregate = i;
      // A bare aggregate over an enclosing query's columns is a value read
      // from that query's group, not a count of these keys.
      TzkSqlAggregate* aggregate = BareAggregate(columns.GetItem(i).Expression);
      if (!aggregate || aggregate->OuterOwner()) return false;
    } else if (i > firstAggregate) {
      return false;
    }
  }

  std::vector<TzkSqlFieldProxy*> keyFields;
  std::vector<TzkSqlFieldProxy*> plain;
  for (int32_t i = 0; i < firstAggregate; ++i) {
    auto* e = static_cast<TzkSqlSimpleExpression*>(columns.GetItem(i).Expression);
    TzkSqlFieldProxy* source = nullptr;
    if (e && e->GetSourceField(context, source) && source) plain.push_back(source);
    else if (!GroupBy) return false;
  }
  if (GroupBy) {
    const TzkSqlGroupColumnList& groups = GroupList(*this);
    const TzkBaseTableDescriptor& dictionary = *table->GetTableCursor()->GetTableDescriptor();
    for (int32_t i = 0; i < groups.GetCount(); ++i) {
      TzkSqlFieldProxy* field = table->FieldByName(zkStripQuotes(groups.GetItem(i)->GetColumnName()));
      if (!field) {
        const int32_t index = MapGroupColumn(context, dictionary, groups.GetItem(i)->GetQualifiedName());
        field = index >= 0 ? table->GetField(index) : nullptr;
      }
      if (!field) return false;
      keyFields.push_back(field);
    }
    if (plain.size() > keyFields.size()) return false;
    for (size_t k = 0; k < plain.size(); ++k)
      if (plain[k] != keyFields[k]) return false;
  } else {
    keyFields = plain;
  }
  if (keyFields.empty()) return false;

  std::string index = table->FindIndexForFields(keyFields, false, true, false, false);
  if (index.empty()) {
    LogVerbose("No current index found");
    if (table->IsTemporary()) {
      LogVerbose("Table is temp result - creating index for grouping!");
      std::vector<std::string> names;
      for (TzkSqlFieldProxy* field : keyFields) names.push_back(field->GetName());
      table->AddIndex("tempdistinctindex", names, zkDuplicatesAllowed, false, false);
      if (table->IndexExists("tempdistinctindex")) index = "tempdistinctindex";
    }
  }
  if (index.empty()) return false;
  table->SetActiveIndex(index);
  TzkServerTableCursor* cursor = table->GetTableCursor();
  const TzkBaseIndexEngine* engine = cursor ? cursor->IndexEngine() : nullptr;
  const auto* keyEngine = engine ? dynamic_cast<const TzkCompKeyEngine*>(&engine->KeyEngine()) : nullptr;
  // Every grouped key field must hold its field's exact image: a folded
  // (case-insensitive) field anywhere in the grouped part would merge
  // values that differ.
  bool allows = keyEngine && keyEngine->GetKeyDescriptor().GetFilter() == nullptr &&
                keyEngine->GetKeyFieldCount() >= static_cast<int32_t>(keyFields.size());
  for (int32_t k = 0; allows && k < static_cast<int32_t>(keyFields.size()); ++k)
    allows = keyEngine->GetKeyFieldEngine(k).AllowsKeyIteration();
  if (!allows) {
    table->SetActiveIndex("");
    return false;
  }
  info.Context = context;
  info.Table = table;
  info.IndexName = index;
  info.KeyEngine = keyEngine;
  info.GroupFieldCount = static_cast<int32_t>(keyFields.size());
  info.KeyFieldNumbers.clear();
  for (TzkSqlFieldProxy* field : keyFields) info.KeyFieldNumbers.push_back(field->GetFieldNumber());
  info.KeyColumnCount = firstAggregate;
  info.KeyPositions.assign(static_cast<size_t>(firstAggregate), -1);
  info.Expressions.assign(static_cast<size_t>(firstAggregate), nullptr);
  for (int32_t i = 0; i < firstAggregate; ++i) {
    auto* e = static_cast<TzkSqlSimpleExpression*>(columns.GetItem(i).Expression);
    TzkSqlFieldProxy* source = nullptr;
    if (e && e->GetSourceField(context, source) && source) {
      const auto at = std::find(keyFields.begin(), keyFields.end(), source);
      if (at == keyFields.end()) return table->SetActiveIndex(""), false;
      info.KeyPositions[static_cast<size_t>(i)] = static_cast<int32_t>(at - keyFields.begin());
    } else {
      // A sub-query's correlated references read through paths (key ranges,
      // lookups) that do not see the walked key: such columns need the
      // grouping table, whose rows they read.
      for (TzkSqlFieldRef* ref : FieldRefsOf(*e, true))
        if (InsideSubquery(ref, e)) return table->SetActiveIndex(""), false;
      info.Expressions[static_cast<size_t>(i)] = e;
    }
  }
  if (IsLogging()) Log("Using index \"" + index + "\" to iterate.");
  return true;
}

uint8_t TzkSqlSELECT::KeyIterateRow(TzkSqlKeyIterateInfo& info, const void* key) {
  const TzkCompKeyEngine& engine = *info.KeyEngine;
  if ((++info.Keys & 4095) == 0) zkCheckTimeout();
  if (info.FirstKey) {
    info.FirstKey = false;
    if (key) std::memcpy(info.KeyBuffer.data(), key, static_cast<size_t>(engine.GetKeyLength()));
    return zkKeyCallbackGoOn;
  }
  // The key in the buffer is one row of the open group: COUNT(*) counts
  // it, COUNT(column) only with a value in the grouped first key field.
  TzkVariant first;
  engine.GetKeyFieldValue(info.KeyBuffer.data(), 0, first);
  for (int32_t i = 0; i < info.Aggregates->GetCount(); ++i)
    if (!info.Aggregates->GetItem(i)->Argument || !first.IsNull()) ++info.Counts[static_cast<size_t>(i)];
  if (key && engine.CompareKeys(key, info.KeyBuffer.data(), info.GroupFieldCount, 0) == 0) return zkKeyCallbackGoOn;

  TzkSqlTableProxy& result = *info.Result;
  result.InitRecord();
  TzkVariant value;
  for (int32_t i = 0; i < info.KeyColumnCount; ++i) {
    const int32_t position = info.KeyPositions[static_cast<size_t>(i)];
    if (position >= 0) {
      engine.GetKeyFieldValue(info.KeyBuffer.data(), position, value);
      if (!value.IsNull()) static_cast<void>(result.GetField(i)->SetValue(value, false, true));
    } else if (TzkSqlSimpleExpression* e = info.Expressions[static_cast<size_t>(i)]) {
      TKeySource source(info, *info.Table->GetFieldsDescriptor());
      TGroupKeyScope scope(info.Context, &source);
      e->GetValue(info.Context, value);
      static_cast<void>(result.GetField(i)->SetValue(value, false, true));
    }
  }
  for (int32_t i = 0; i < info.Aggregates->GetCount(); ++i) {
    static_cast<void>(result.GetField(info.KeyColumnCount + i)
                          ->SetValue(TzkVariant::FromInt64(info.Counts[static_cast<size_t>(i)]), false, true));
    info.Counts[static_cast<size_t>(i)] = 0;
  }
  if (const TzkErrorCode code = result.InsertRecord(false)) throw EzkSqlException(code);
  ++info.GroupsWritten;
  if (info.StopAfter >= 0 && info.GroupsWritten >= info.StopAfter) return zkKeyCallbackStop;
  if (key) std::memcpy(info.KeyBuffer.data(), key, static_cast<size_t>(engine.GetKeyLength()));
  return zkKeyCallbackGoOn;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::KeyIterateResult(TzkSqlContext* context, bool twoRows,
                                                               bool& ordered) {
  ordered = false;
  TzkSqlFieldDefList definitions;
  DefineResultColumns(definitions, context);
  TzkSqlKeyIterateInfo info;
  if (!FindIterationIndex(context, definitions, info)) return nullptr;
  TzkSqlTableProxy& table = *info.Table;
  struct TActiveIndex {
    TzkSqlTableProxy& table;
    ~TActiveIndex() {
      try {
        table.SetActiveIndex("");
      } catch (...) {  // the walk's own failure is the one reported
      }
    }
  } clearIndex{table};

  std::unique_ptr<TzkSqlTableProxy> result = GetDatabaseProxy().CreateResultTable(this, definitions);
  // The walk gives the ORDER BY order for one ascending item on the first
  // grouped key field when the key orders it the same way (ascending,
  // NULLs first, not text: an iterable text key holds the bytes, whose
  // order is not the collation ORDER BY sorts by); anything else is sorted
  // afterwards.
  if (OrderBy && OrderBy->GetCount() == 1) {
    TzkSqlOrderItem* item = OrderBy->GetItem(0);
    const TzkKeyFieldDescriptor& keyField =
        *static_cast<const TzkCompKeyDescriptor&>(info.KeyEngine->GetKeyDescriptor()).GetKeyField(0);
    bool onFirst = false;
    if (item->Column) {
      onFirst = zkAnsiSameText(zkStripQuotes(item->Column->GetColumnName()),
                               table.GetField(info.KeyFieldNumbers[0])->GetName());
    } else if (item->Position >= 1 && item->Position <= info.KeyColumnCount) {
      onFirst = info.KeyPositions[static_cast<size_t>(item->Position - 1)] == 0;
    }
    ordered = onFirst && !IsTextKeyType(table.GetField(info.KeyFieldNumbers[0])->GetType()) && !item->Descending && item->NullBehaviour == nbTop && !item->IgnoreCase &&
              !item->CompareFlags && item->LocaleID == 0 && item->CollationName.Get().empty() &&
              keyField.GetAscend() && keyField.GetNullBehaviour() == nbTop;
    if (ordered && GroupBy && GroupList(*this).GetCount() != OrderBy->GetCount()) ordered = false;
  }

  TzkSqlAggregateList aggregates;
  if (HasAggregates_) CollectAggregates(context, aggregates);
  info.Result = result.get();
  info.Aggregates = &aggregates;
  info.Counts.assign(static_cast<size_t>(aggregates.GetCount()), 0);
  info.KeyBuffer.assign(static_cast<size_t>(std::max(info.KeyEngine->GetKeyLength(), table.GetRecordLength())), 0);
  info.FirstKey = true;
  // Where the walk may stop early: the rows it writes are the final ones
  // (no ORDER BY, or the walk's own order), and TOP counts rows (no
  // PERCENT). Two-rows mode needs at most two of them.
  const int64_t skip = TopCount >= 0 && TopStart > 1 ? TopStart - 1 : 0;
  if ((!OrderBy || ordered) && !(TopCount >= 0 && TopPercent)) {
    int64_t wanted = TopCount >= 0 ? TopCount : std::numeric_limits<int64_t>::max();
    if (twoRows) wanted = std::min<int64_t>(wanted, 2);
    if (wanted != std::numeric_limits<int64_t>::max()) info.StopAfter = wanted + skip;
  }
  if (info.StopAfter == 0) return result;

  TKeyWalk walk{this, &info, nullptr};
  TResultTransaction transaction(GetDatabaseProxy());
  result->BeginBatch();
  try {
    const TzkErrorCode code = table.GetTableCursor()->IterateKeys(true, &walk, &WalkKey);
    if (walk.Failure) std::rethrow_exception(walk.Failure);
    if (code != 0) throw EzkSqlException(code);
    if (!info.FirstKey && !(info.StopAfter >= 0 && info.GroupsWritten >= info.StopAfter))
      static_cast<void>(KeyIterateRow(info, nullptr));
  } catch (...) {
    result->EndBatch(true);
    throw;
  }
  result->EndBatch(false);
  transaction.Commit();
  return result;
}
