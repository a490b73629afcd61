// Aggregates of a SELECT without GROUP BY: COUNT(*) from the record
// count, aggregates computed while the row builder delivers rows (with the
// single MIN or MAX that may stop after one index entry), or over an
// intermediate aggregate table; the aggregate list and the column check
// shared with grouping.
#include <algorithm>
#include <cstring>
#include <vector>

#include "zkllFormat.h"
#include "zkllDeadline.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlProxies.h"
#include "zksqlRowBuilder.h"
#include "zksqlSelectInternal.h"
#include "zksqlTableExp.h"

namespace {

using zksqlselect::TResultTransaction;

inline constexpr const char* kNeedsNumeric = "The %s aggregate function requires a numeric expression as its argument.";
inline constexpr const char* kMustBeGrouped =
    "The column reference \"%s\" must either appear in the grouping list or in an aggregate expression";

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

struct TCollect {
  TzkSqlSELECT* Select;
  TzkSqlAggregateList* List;
};

void CollectAggregate(void* userData, TzkSqlNode* node, void*) {
  auto* aggregate = dynamic_cast<TzkSqlAggregate*>(node);
  auto& collect = *static_cast<TCollect*>(userData);
  if (aggregate && collect.Select->OwnsAggregate(*aggregate)) aggregate->AddToList(*collect.List);
}

// The state handed to the row procedure of the on-the-fly path.
struct TAggCalcDataPacket {
  TzkSqlContext* Context;
  TzkSqlAggregateList* Aggregates;
  int32_t Count;
  TzkSqlRowBuilder* Builder;
  // The single MIN or MAX's source field: a row whose value is NULL goes on
  // without counting toward the limit of one.
  TzkSqlFieldProxy* MinMaxField;
};

bool AggregateRow(void* data, void*) {
  auto& packet = *static_cast<TAggCalcDataPacket*>(data);
  for (int32_t i = 0; i < packet.Count; ++i) packet.Aggregates->GetItem(i)->AddRow(packet.Context);
  if (packet.MinMaxField && packet.MinMaxField->IsNull()) packet.Builder->DoNotCount();
  return true;
}

// Every result column is an aggregate of a table's column, or COUNT(*):
// its type, size and locale follow from the prepared tables alone, never
// from the value of a parameter or a variable.
bool ColumnsAreTableAggregates(TzkSqlSELECT& select, TzkSqlContext* context) {
  if (select.Columns().GetCount() == 0) return false;
  for (int32_t i = 0; i < select.Columns().GetCount(); ++i) {
    auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(select.Columns().GetItem(i)->Definition());
    auto* agg = expression ? dynamic_cast<TzkSqlFacAgg*>(expression->SingleFactor()) : nullptr;
    auto* aggregate = agg && !agg->Negated ? dynamic_cast<TzkSqlAggregate*>(agg->Operand()) : nullptr;
    if (!aggregate) return false;
    if (!aggregate->Argument) {
      if (aggregate->Function != afCount) return false;
      continue;
    }
    TzkSqlFieldProxy* source = nullptr;
    if (!aggregate->Argument->GetSourceField(context, source) || !source) return false;
  }
  return true;
}

// Builds one record of `result` in its record buffer from the
// result-column expressions.
void BuildResultRow(TzkSqlSELECT& select, TzkSqlContext* context, TzkSqlTableProxy& result) {
  result.InitRecord();
  TzkVariant value;
  for (int32_t i = 0; i < select.Columns().GetCount(); ++i) {
    static_cast<TzkSqlSimpleExpression*>(select.Columns().GetItem(i)->Definition())->GetValue(context, value);
    static_cast<void>(result.GetField(i)->SetValue(value, false, true));
  }
}

// Writes one record of `result` from the result-column expressions.
void WriteResultRow(TzkSqlSELECT& select, TzkSqlContext* context, TzkSqlTableProxy& result) {
  BuildResultRow(select, context, result);
  static_cast<void>(result.InsertRecord(false));
}

// The one row of an ungrouped aggregate result (none when `writeRow` is
// false: HAVING refused it), written inside the fill's transaction into
// the table the last execution handed out. That table is refilled only
// while no writable cursor but its keeper's has left it, so it holds what
// the fills before left there (a rolled back fill leaves the one before).
// A row whose bytes are those of the row the last fill wrote (`lastRow`,
// a hint only: the table may hold another fill's row) is not written
// again when the table holds exactly that one row: emptying the table and
// inserting the same row freed and took its data block again, and made
// the commit write it. Otherwise the table is emptied and the row
// inserted, as into a new table. `build` fills the record buffer with the
// new row; `lastRow` is given the bytes written.
template <class TBuild>
void RefillKeptRow(TzkSqlTableProxy& result, bool writeRow, std::vector<uint8_t>& lastRow, TBuild&& build) {
  const auto length = static_cast<size_t>(result.GetRecordLength());
  if (writeRow) {
    build();
    if (lastRow.size() == length && std::memcmp(lastRow.data(), result.GetRecordBuffer(), length) == 0 &&
        result.ChangesByRef()) {
      // The table's rows, read in place: the walk stops at a second row.
      struct TSeen {
        const std::vector<uint8_t>* Row;
        TzkSqlTableProxy* Table;
        int32_t Rows;
        bool Same;
      } seen{&lastRow, &result, 0, false};
      static_cast<void>(result.Iterate(
          nullptr, false, false,
          [](void* data, TzkSqlContext*) {
            auto& s = *static_cast<TSeen*>(data);
            if (++s.Rows == 1)
              s.Same = std::memcmp(s.Row->data(), s.Table->GetRecordBuffer(), s.Row->size()) == 0;
            return s.Rows < 2;
          },
          &seen));
      if (seen.Rows == 1 && seen.Same) return;
    }
  }
  lastRow.clear();
  result.DeleteAllRecords();
  if (!writeRow) return;
  static_cast<void>(result.InsertRecord(false));
  lastRow.assign(result.GetRecordBuffer(), result.GetRecordBuffer() + length);
}

bool InsideAggregate(TzkSqlNode* node, const TzkSqlNode* stop) {
  for (TzkSqlNode* p = node->Parent(); p && p != stop; p = p->Parent())
    if (dynamic_cast<TzkSqlAggregate*>(p)) return true;
  return false;
}

struct THavingCheck {
  TzkSqlSELECT* Select;
  TzkSqlContext* Context;
};

void CheckHavingRef(void* userData, TzkSqlNode* node, void*) {
  auto* ref = dynamic_cast<TzkSqlFieldRef*>(node);
  if (!ref) return;
  auto& check = *static_cast<THavingCheck*>(userData);
  if (InsideAggregate(ref, check.Select->Having.get())) return;
  TzkSqlFieldProxy* field = ref->GetFieldProxy(check.Context, false);
  if (field && check.Select->OpenedTables().Holds(field->GetOwner()))
    throw Exception(zkFormat(kMustBeGrouped, ref->GetSQLName(true, false)));
}

TzkSqlAggregate* SoleCountAll(TzkSqlSelection& item) {
  TzkSqlFac* factor = item.Expression ? item.Expression->SingleFactor() : nullptr;
  auto* agg = dynamic_cast<TzkSqlFacAgg*>(factor);
  auto* aggregate = agg ? dynamic_cast<TzkSqlAggregate*>(agg->Operand()) : nullptr;
  return aggregate && aggregate->Function == afCount && !aggregate->Argument && !agg->Negated ? aggregate : nullptr;
}

void AggregatesCollectRef(void* userData, TzkSqlNode* node, void*) {
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node))
    static_cast<std::vector<TzkSqlFieldRef*>*>(userData)->push_back(ref);
}

// Without GROUP BY an aggregating query yields one row for all its rows: a
// column of its own named in a sub-query of its select list or HAVING has
// no one value there, unless an aggregate this query computes holds it
// (MAX(T.B) inside the sub-query). Such a column is refused as a grouped
// query's ungrouped one is (it read the row the scan had ended on).
void AggregatesCheckCorrelatedUngrouped(TzkSqlSELECT& s, TzkSqlContext* context) {
  std::vector<TzkSqlFieldRef*> refs;
  if (s.SelectList) s.SelectList->EnumerateNodes(&AggregatesCollectRef, &refs, nullptr, true);
  if (s.Having) s.Having->EnumerateNodes(&AggregatesCollectRef, &refs, nullptr, true);
  for (TzkSqlFieldRef* ref : refs) {
    bool nested = false;
    bool computedHere = false;
    for (const TzkSqlNode* p = ref->Parent(); p && p != &s && !computedHere; p = p->Parent()) {
      if (dynamic_cast<const TzkSqlSELECT*>(p)) nested = true;
      const auto* aggregate = dynamic_cast<const TzkSqlAggregate*>(p);
      if (!aggregate) continue;
      // This query's own aggregate (no query between it and this one), or
      // one of a sub-query that this query collects and computes.
      const TzkSqlNode* owner = aggregate->Parent();
      while (owner && owner != &s && !dynamic_cast<const TzkSqlSELECT*>(owner)) owner = owner->Parent();
      computedHere = owner == &s || aggregate->OuterOwner() == &s;
    }
    if (!nested || computedHere) continue;
    TzkSqlFieldProxy* field = ref->GetFieldProxy(context, false);
    if (!field || !s.OpenedTables().Holds(field->GetOwner())) continue;
    throw Exception(zkFormat("Correlated column referenced must appear in the grouping list:%s.%s %s",
                             zkStripQuotes(ref->GetQualifier()), zkStripQuotes(ref->GetName()),
                             ref->GetNamePositionText()));
  }
}

struct TKeyWalkScan {
  TzkSqlSELECT* Select;
  std::vector<TzkSqlFieldRef*> Refs;
  bool Other = false;  // a sub-query, or something else that reads rows its own way
};

void KeyWalkCollect(void* userData, TzkSqlNode* node, void*) {
  auto& scan = *static_cast<TKeyWalkScan*>(userData);
  if (auto* ref = dynamic_cast<TzkSqlFieldRef*>(node)) {
    scan.Refs.push_back(ref);
  } else if (node != scan.Select && dynamic_cast<TzkSqlSELECT*>(node)) {
    scan.Other = true;
  }
}

// The fields of `table` (its only table) that the query reads through its
// select list, WHERE and HAVING, so that the row build may walk an index's
// keys instead of the records (TzkSqlTableProxy::SetKeyWalkFields); empty,
// and records read, when a sub-query is among them (it reads the table's
// record its own way) or a column reference is not a field of the table.
std::vector<int32_t> KeyWalkFields(TzkSqlSELECT& s, TzkSqlContext* context, TzkSqlTableProxy& table) {
  TKeyWalkScan scan{&s, {}, false};
  if (s.SelectList) s.SelectList->EnumerateNodes(&KeyWalkCollect, &scan, nullptr, true);
  if (s.Where) s.Where->EnumerateNodes(&KeyWalkCollect, &scan, nullptr, true);
  if (s.Having) s.Having->EnumerateNodes(&KeyWalkCollect, &scan, nullptr, true);
  std::vector<int32_t> fields;
  if (scan.Other) return fields;
  for (TzkSqlFieldRef* ref : scan.Refs) {
    TzkSqlFieldProxy* field = ref->GetFieldProxy(context, false);
    if (!field || field->GetOwner() != &table) return {};
    if (std::find(fields.begin(), fields.end(), field->GetFieldNumber()) == fields.end())
      fields.push_back(field->GetFieldNumber());
  }
  return fields;
}

}  // namespace

// ---- Shared with grouping ------------------------------------------------------------------------------

// Sub-queries are entered: an aggregate of theirs over this query's
// columns only is computed here, per group, and read by the sub-query
// while the group's row is written. A sub-query's own aggregates stay its
// own (their accumulators are its).
void TzkSqlSELECT::CollectAggregates(TzkSqlContext*, TzkSqlAggregateList& list) {
  TCollect collect{this, &list};
  if (SelectList) SelectList->EnumerateNodes(&CollectAggregate, &collect, nullptr, true);
  if (Having) Having->EnumerateNodes(&CollectAggregate, &collect, nullptr, true);
}

void TzkSqlSELECT::CheckUngroupedColumns(TzkSqlContext* context) {
  if (!SelectList) return;
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) {
    TzkSqlSelection* item = SelectList->GetItem(i);
    item->Expression->GetType(context);
    if (item->ContainsAggregate() || !item->HasColumnReference()) continue;
    std::string text = zkSqlNodeText(*item->Expression);
    const size_t b = text.find_first_not_of(' ');
    const size_t e = text.find_last_not_of(' ');
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    RaiseStatementError("Column references must either be in aggregate functions or grouped on: \"" + text + "\"");
  }
}

bool TzkSqlSELECT::AllColumnsAggregate(TzkSqlContext*) {
  for (int32_t i = 0; i < Columns().GetCount(); ++i) {
    auto* e = dynamic_cast<TzkSqlSimpleExpression*>(Columns().GetItem(i)->Definition());
    if (!e || !e->IsAggregateValue(true)) return false;
  }
  return true;
}

// ---- ExecuteAggregates ------------------------------------------------------------------------------------

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::ExecuteAggregates(TzkSqlContext* context, bool execute,
                                                                std::unique_ptr<TzkSqlTableProxy> refill,
                                                                int32_t& rowsRead) {
  LiveRequested = false;
  // Only a table made or refilled below with its layout noted is kept for
  // the next Execute (the ones made from a table of aggregate arguments
  // are not).
  builtLayout_.clear();
  builtCursor_ = nullptr;
  if (!Where && !Having && OpenedTables().GetCount() == 1 && SelectList && SelectList->GetCount() == 1 &&
      SoleCountAll(*SelectList->GetItem(0))) {
    TzkSqlSelection* item = SelectList->GetItem(0);
    return CountAllShortcut(context, item->Alias ? item->Alias->GetName() : std::string("COUNT()"),
                            std::move(refill));
  }
  // The checks and the walks over the tree are made once per prepared
  // tree and table: a prepared statement runs them at its first execution.
  TzkSqlTableProxy* single = OpenedTables().GetCount() == 1 ? OpenedTables().GetItem(0)->GetTable() : nullptr;
  TzkSqlAggregateList aggregates;
  if (single && aggregateFactsKnown_ && aggregateFactsTable_ == single->GetProxyId()) {
    for (TzkSqlAggregate* aggregate : aggregateFacts_) aggregates.Add(aggregate);
  } else {
    aggregateFactsKnown_ = false;
    CheckUngroupedColumns(context);
    CollectAggregates(context, aggregates);
    AggregatesCheckCorrelatedUngrouped(*this, context);
    if (single) {
      aggregateFacts_.clear();
      for (int32_t i = 0; i < aggregates.GetCount(); ++i) aggregateFacts_.push_back(aggregates.GetItem(i));
      keyWalkFields_ = single->GetTableCursor() ? KeyWalkFields(*this, context, *single) : std::vector<int32_t>();
      aggregateFactsTable_ = single->GetProxyId();
      aggregateFactsKnown_ = true;
    }
  }
  TzkSqlRowBuilder& builder = EnsureRowBuilder(context);
  std::unique_ptr<TzkSqlTableProxy> result;
  if (AllColumnsAggregate(context)) {
    result = ComputeAggregatesOnTheFly(context, execute, rowsRead, std::move(refill), aggregates);
  } else {
    spareRefill_ = std::move(refill);
    // The aggregate table: one column per aggregate, its argument's value
    // (the integer 1 for COUNT(*)).
    TzkSqlFieldDefList columns;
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
      columns.Add(zkSanitizeIdentifier(aggregate->GetColumnName(context) + "$" + std::to_string(i)), "", nullptr,
                  nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, type, size, decimals);
    }
    std::unique_ptr<TzkSqlTableProxy> table = GetDatabaseProxy().CreateResultTable(this, columns);
    builder.ResetColumns();
    for (int32_t i = 0; i < aggregates.GetCount(); ++i)
      builder.AddExpressionColumn(aggregates.GetItem(i)->Argument.get(), table->GetField(i));
    if (execute && (!Where || !Where->IsStatic(context) || Where->Evaluate(context) == stTrue)) {
      builder.TargetTable = table.get();
      builder.RowLimit = -1;
      builder.RowOffset = 0;
      builder.OrderRequested = false;
      builder.OrderByScope = nullptr;
      builder.SetOrderDescriptor(nullptr);
      builder.ContainsPredicate = Where ? Where->GetContainsPredicate() : nullptr;
      TResultTransaction transaction(GetDatabaseProxy());
      table->BeginBatch();
      try {
        builder.Execute(context, UseIndexes(), rowsRead, nullptr, zkSqlOuterNone);
      } catch (...) {
        table->EndBatch(true);
        throw;
      }
      table->EndBatch(false);
      transaction.Commit();
    }
    result = ComputeAggregatesFromTable(context, *table, aggregates);
  }
  if (execute) {
    const std::string_view parent = Parent() ? Parent()->ClassInfo().Name() : std::string_view();
    if ((parent == "TzkSqlInSub" && !DistinctWanted) || parent == "TzkSqlCPMatch")
      MakeSortedCopy(*result);
    else
      ApplyOrderBy(context, *result, true);
  }
  return result;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::CountAllShortcut(TzkSqlContext*, const std::string& name,
                                                               std::unique_ptr<TzkSqlTableProxy> refill) {
  std::unique_ptr<TzkSqlTableProxy> result;
  // The table Execute handed out last time is emptied inside the count's
  // transaction.
  bool emptyFirst = false;
  if (buildingForHandOut_) {
    TzkSqlFieldDefList columns;
    columns.Add(name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt64, 8, 0);
    builtLayout_ = TzkSqlDatabaseProxy::ResultLayoutKey(columns);
    if (refill && !builtLayout_.empty() && builtLayout_ == handedOutLayout_) {
      result = std::move(refill);
      emptyFirst = true;
    } else {
      result = GetDatabaseProxy().CreateResultTable(this, columns, builtLayout_);
    }
    builtCursor_ = result->GetCursor();
  } else if (refill && refill->IsTemporary() && refill->GetIndexCount() == 0 && refill->GetFieldCount() == 1 &&
             refill->GetField(0)->GetType() == zktInt64) {
    refill->DeleteAllRecords();
    result = std::move(refill);
  } else {
    spareRefill_ = std::move(refill);
    TzkSqlFieldDefList columns;
    columns.Add(name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt64, 8, 0);
    result = GetDatabaseProxy().CreateResultTable(this, columns);
  }
  TzkSqlTableProxy* table = OpenedTables().GetItem(0)->GetTable();
  TResultTransaction transaction(GetDatabaseProxy());
  // Counted inside the statement's transaction: the count sees what the
  // statement's own session changed.
  const int64_t count = table->GetRecordCount();
  const auto build = [&] {
    result->InitRecord();
    static_cast<void>(result->GetField(0)->SetValue(TzkVariant::FromInt64(count), false, true));
  };
  if (emptyFirst) {
    RefillKeptRow(*result, true, keptAggregateRow_, build);
  } else {
    build();
    static_cast<void>(result->InsertRecord(false));
  }
  transaction.Commit();
  return result;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::ComputeAggregatesOnTheFly(TzkSqlContext* context, bool execute,
                                                                        int32_t& rowsRead,
                                                                        std::unique_ptr<TzkSqlTableProxy> refill,
                                                                        TzkSqlAggregateList& aggregates) {
  std::unique_ptr<TzkSqlTableProxy> result;
  // A build for Execute: `refill` is the table the last execution handed
  // out (or nothing), filled again only when the columns defined below
  // give its layout exactly, and emptied inside the fill's transaction.
  const bool forHandOut = buildingForHandOut_;
  std::unique_ptr<TzkSqlTableProxy> handedOut = forHandOut ? std::move(refill) : nullptr;
  bool emptyFirst = false;
  // The kept table of the last execution, its columns defined then for
  // this very preparation (see keptAggregateTable_).
  const bool keptLayout = handedOut && handedOut.get() == keptAggregateTable_ && Prepared &&
                          keptAggregatePreparation_ == preparations_;
  keptAggregateTable_ = nullptr;
  keptAggregateCandidate_ = nullptr;
  if (keptLayout) {
    builtLayout_ = handedOutLayout_;
    result = std::move(handedOut);
    builtCursor_ = result->GetCursor();
    emptyFirst = true;
  } else if (refill && refill->GetFieldCount() == Columns().GetCount()) {
    refill->DeleteAllRecords();
    result = std::move(refill);
  } else {
    spareRefill_ = std::move(refill);
    for (int32_t i = 0; i < aggregates.GetCount(); ++i) {
      TzkSqlAggregate* aggregate = aggregates.GetItem(i);
      if (aggregate->Argument && !aggregate->IsValidArgumentType(aggregate->Argument->GetType(context)))
        throw Exception(zkFormat(kNeedsNumeric, std::string(zkSqlAggregateName(aggregate->Function))));
    }
    TzkSqlFieldDefList columns;
    int32_t next = 0;
    for (int32_t i = 0; i < Columns().GetCount(); ++i) {
      TzkColumn* column = Columns().GetItem(i);
      auto* e = static_cast<TzkSqlSimpleExpression*>(column->Definition());
      TzkFieldType type = e->GetType(context);
      int32_t size = e->GetSize(context);
      int32_t decimals = e->GetDecimals(context);
      if (type == zktBCD || type == zktFmtBCD) {
        size = 20 - decimals;
      } else if (!(type == zktBoolean || type == zktChar || type == zktWideChar ||
                   (type >= zktDouble && type <= zktDateTime) || (type >= zktShortString && type <= zktWideString))) {
        TzkSqlAggregate* aggregate = next < aggregates.GetCount() ? aggregates.GetItem(next) : nullptr;
        ++next;
        if (aggregate && aggregate->Function == afCount) {
          type = zktInt64, size = 0, decimals = 0;
        } else if (aggregate && aggregate->Function != afMin && aggregate->Function != afMax) {
          size = 8;
        }
      }
      columns.Add(column->GetName(), "", e, const_cast<TzkLocaleDescriptor*>(e->GetLocale(context)), false,
                  zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, type, size, decimals);
    }
    if (forHandOut) {
      builtLayout_ = TzkSqlDatabaseProxy::ResultLayoutKey(columns);
      if (handedOut && !builtLayout_.empty() && builtLayout_ == handedOutLayout_) {
        result = std::move(handedOut);
        emptyFirst = true;
      }
    }
    if (!result)
      result = forHandOut ? GetDatabaseProxy().CreateResultTable(this, columns, builtLayout_)
                          : GetDatabaseProxy().CreateResultTable(this, columns);
    if (forHandOut) builtCursor_ = result->GetCursor();
  }
  TzkSqlRowBuilder& builder = EnsureRowBuilder(context);
  builder.ResetColumns();
  if (!execute) {
    if (emptyFirst) result->DeleteAllRecords();
    return result;
  }

  if (Having) {
    THavingCheck check{this, context};
    Having->EnumerateNodes(&CheckHavingRef, &check, nullptr, false);
  }
  TCounters counters(aggregates);
  for (int32_t i = 0; i < aggregates.GetCount(); ++i) {
    TzkSqlAggregate* aggregate = aggregates.GetItem(i);
    aggregate->CreateCounterForExpression(aggregate->Argument.get(), context);
    TzkSqlFieldProxy* source = nullptr;
    if (aggregate->Argument && aggregate->Argument->GetSourceField(context, source) && source)
      aggregate->ReadArgumentFromField(source);
  }
  TResultTransaction transaction(GetDatabaseProxy());
  builder.TargetTable = nullptr;
  builder.RowLimit = -1;
  builder.RowOffset = 0;
  builder.OrderRequested = false;
  builder.OrderByScope = nullptr;
  builder.ContainsPredicate = Where ? Where->GetContainsPredicate() : nullptr;
  TAggCalcDataPacket packet{context, &aggregates, aggregates.GetCount(), &builder, nullptr};
  if (aggregates.GetCount() == 1) {
    TzkSqlAggregate* aggregate = aggregates.GetItem(0);
    TzkSqlFieldProxy* field = nullptr;
    if ((aggregate->Function == afMin || aggregate->Function == afMax) && aggregate->Argument &&
        aggregate->Argument->GetSourceField(context, field) && field && field->GetOwner()->GetCursor()) {
      // The one key field in the aggregate's direction, so that an index of
      // the table whose first segment is the field gives the order and the
      // build stops at the first row that is not NULL.
      builder.RowLimit = 1;
      builder.OrderRequested = true;
      builder.SetMinMaxOrder(field->GetName(), aggregate->Function == afMin, OrderByScope());
      packet.MinMaxField = field;
    }
  }
  if (!packet.MinMaxField) builder.SetOrderDescriptor(nullptr);
  // A single table read for its indexed fields only: the keys of the
  // index the build walks serve them without reading a record.
  TzkSqlTableProxy* walked = nullptr;
  if (OpenedTables().GetCount() == 1 && !builder.ContainsPredicate && aggregateFactsKnown_ &&
      !keyWalkFields_.empty()) {
    walked = OpenedTables().GetItem(0)->GetTable();
    if (walked && walked->GetProxyId() == aggregateFactsTable_)
      walked->SetKeyWalkFields(keyWalkFields_);
    else
      walked = nullptr;
  }
  try {
    builder.Execute(context, UseIndexes(), rowsRead, nullptr, zkSqlOuterNone,
                    TzkSqlRowProcedure{&AggregateRow, &packet});
  } catch (...) {
    if (walked) walked->SetKeyWalkFields({});
    throw;
  }
  if (walked) walked->SetKeyWalkFields({});
  const bool writeRow = !Having || Having->Evaluate(context) == stTrue;
  if (emptyFirst)
    RefillKeptRow(*result, writeRow, keptAggregateRow_, [&] { BuildResultRow(*this, context, *result); });
  else if (writeRow)
    WriteResultRow(*this, context, *result);
  transaction.Commit();
  if (forHandOut && result->GetCursor() == builtCursor_ && (keptLayout || ColumnsAreTableAggregates(*this, context))) {
    keptAggregateCandidate_ = result.get();
    keptAggregatePreparation_ = preparations_;
  }
  return result;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::ComputeAggregatesFromTable(TzkSqlContext* context,
                                                                         TzkSqlTableProxy& table,
                                                                         TzkSqlAggregateList& aggregates) {
  TzkSqlFieldDefList columns;
  for (int32_t i = 0; i < Columns().GetCount(); ++i) {
    TzkColumn* column = Columns().GetItem(i);
    auto* e = static_cast<TzkSqlSimpleExpression*>(column->Definition());
    TzkFieldType type = e->GetType(context);
    if ((type >= zktByte && type <= zktAutoInc) || type == zktRecRev) type = zktInt64;
    columns.Add(column->GetName(), "", e, const_cast<TzkLocaleDescriptor*>(e->GetLocale(context)), false,
                zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, type, e->GetSize(context), e->GetDecimals(context));
  }
  std::unique_ptr<TzkSqlTableProxy> result = GetDatabaseProxy().CreateResultTable(this, columns);
  TResultTransaction transaction(GetDatabaseProxy());
  {
    TCounters counters(aggregates);
    for (int32_t i = 0; i < aggregates.GetCount(); ++i) aggregates.GetItem(i)->CreateCounterForField(table.GetField(i));
    struct TScan {
      TzkSqlAggregateList* Aggregates;
      TzkSqlContext* Context;
      int64_t Rows;
    } scan{&aggregates, context, 0};
    table.Iterate(
        context, false, false,
        [](void* data, TzkSqlContext*) {
          auto& s = *static_cast<TScan*>(data);
          for (int32_t i = 0; i < s.Aggregates->GetCount(); ++i) s.Aggregates->GetItem(i)->AddRow(s.Context);
          if ((++s.Rows & 1023) == 0) zkCheckTimeout();
          return true;
        },
        &scan);
    if (!Having || Having->Evaluate(context) == stTrue) WriteResultRow(*this, context, *result);
  }
  transaction.Commit();
  return result;
}
