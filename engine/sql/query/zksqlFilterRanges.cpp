// Filter ranges and join-index lookups of the row builder (part of unit
// zksqlTableExp): the owner SELECT's single-table restrictions as filters,
// copied across join equalities; the factors of a two-table join sorted
// into relations and filters; key ranges from filters (the row ranges'
// one index choice, SelectBestIndex); join ranges; join indexes. Lines go
// to the plan log (verbose).
#include <algorithm>

#include "zkllFormat.h"
#include "zkllWideString.h"
#include "zksqlComparisonRule.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlFieldRef.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksqlTypeRules.h"
#include "zksrServerTableCursor.h"

namespace {

const char* NullBehaviourWord(uint8_t behaviour) {
  static const char* const kWords[] = {"nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"};
  return behaviour < 5 ? kWords[behaviour] : "";
}

// A null behaviour that keeps every key in the index (nulls at top, at
// bottom or as ascend).
bool KeepsEveryKey(uint8_t behaviour) { return behaviour <= nbAsAscend; }

void WriteLine(void* data, const std::string& line) { static_cast<const TzkSqlRowBuilder*>(data)->LogVerbose(line); }

struct TIndexFacts {
  std::string name;
  uint8_t duplicates = 0;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  bool filtered = false;
};

TIndexFacts IndexFacts(TzkSqlTableProxy& table, int32_t number) {
  TIndexFacts facts;
  table.GetIndexName(number, facts.name);
  std::string constraint;
  table.GetIndexInfo(facts.name, facts.duplicates, constraint, facts.segments, facts.segmentCount, facts.filtered);
  return facts;
}

std::string ColumnName(TzkSqlTableProxy& table, int32_t fieldNumber) {
  TzkSqlFieldProxy* field = table.GetField(fieldNumber);
  return field ? field->GetName() : std::string();
}

}  // namespace

int64_t TzkSqlRowBuilder::QuickCount(TzkSqlTableProxy& table) {
  if (TzkServerTableCursor* cursor = table.GetTableCursor()) {
    uint32_t count = 0;
    if (cursor->InternalGetRecordCount(2, count, true) == 0) return count;
  }
  return table.GetRecordCount();
}

int64_t TzkSqlRowBuilder::TableRecordCount(TzkSqlTableProxy& table) {
  if (TzkServerTableCursor* cursor = table.GetTableCursor()) {
    uint32_t count = 0;
    if (cursor->InternalGetRecordCount(0, count, true) == 0) return count;
  }
  return table.GetRecordCount();
}

std::unique_ptr<TzkSqlFactorList> TzkSqlRowBuilder::CollectJoinFilters(TzkSqlTableProxy* table,
                                                                       TzkSqlTableProxy* second) {
  auto filters = std::make_unique<TzkSqlFactorList>();
  CollectJoinFilters(table, second, *filters, nullptr, {});
  return filters;
}

void TzkSqlRowBuilder::CollectJoinFilters(TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                                          TzkSqlFactorList& firstFilters, TzkSqlFactorList* secondFilters,
                                          const std::vector<TzkSqlCondFactor*>& joinRelations) {
  if (!select_ || !select_->Where || select_->Where->GetTermCount() != 1 || !first) return;
  TzkSqlCondTerm& term = *select_->Where->GetTerm(0);
  // A copy of `factor` pointed at the partner column of the first join
  // relation that joins `field` of `from` with `to`.
  const auto across = [&](TzkSqlCondFactor& factor, TzkSqlTableProxy* from, TzkSqlTableProxy* to,
                          const std::string& field) -> std::unique_ptr<TzkSqlCondFactor> {
    for (TzkSqlCondFactor* relation : joinRelations) {
      TzkSqlFieldProxy* fromField = nullptr;
      TzkSqlFieldProxy* toField = nullptr;
      if (!relation->IsJoinRelation(context_, from, to, fromField, toField)) continue;
      if (!zkAnsiSameText(fromField->GetName(), field)) continue;
      auto copy = std::unique_ptr<TzkSqlCondFactor>(
          static_cast<TzkSqlCondFactor*>(factor.Clone(factor.Parent()).release()));
      const std::string qualifier = to->GetAlias().empty() ? to->GetTableName() : to->GetAlias();
      if (copy->RetargetColumn(qualifier, toField->GetName())) return copy;
      return nullptr;
    }
    return nullptr;
  };
  // A copy's column is bound to the joined table's field before anything
  // resolves it. Left to resolve by name, it would resolve through the
  // owner SELECT, where a JOIN node's columns are the join's result
  // columns: the filter would read the result being built, and asking the
  // JOIN node for that result while it executes builds it again, leaving
  // the SELECT an empty (all-NULL) result. A restriction has one column.
  const auto bind = [](TzkSqlCondFactor& copy, TzkSqlTableProxy* table, const std::string& field) {
    struct TBind {
      TzkSqlTableProxy* table;
      TzkSqlFieldProxy* field;
    } target{table, table->FieldByName(field)};
    if (!target.field) return false;
    copy.EnumerateNodes(
        [](void* userData, TzkSqlNode* node, void*) {
          auto& t = *static_cast<TBind*>(userData);
          auto* ref = dynamic_cast<TzkSqlFieldRef*>(node);
          if (!ref || ref->GetArgumentCount() != 0 || !t.table->FieldByName(ref->GetName())) return;
          if (zkAnsiSameText(ref->GetName(), t.field->GetName())) ref->BindToField(t.field);
        },
        &target, nullptr, false);
    return true;
  };
  // Bound, and not correlated (a variable or an outer reference).
  const auto usable = [&](TzkSqlCondFactor& copy, TzkSqlTableProxy* table, const std::string& field) {
    if (!bind(copy, table, field)) return false;
    try {
      return copy.Predicate() && !copy.Predicate()->IsCorrelated(context_);
    } catch (const std::exception&) {
      return false;
    }
  };
  for (int32_t i = 0; i < term.GetFactorCount(); ++i) {
    TzkSqlCondFactor& factor = *term.GetFactor(i);
    // The restriction test reads names only: asked of the factor itself,
    // so that only the few factors that restrict one of the two tables
    // are copied and resolved again (copying every factor of the term for
    // every table made a join of many tables cubic in their number).
    std::string field;
    const bool ofFirst = factor.IsTableRestriction(context_, first, field);
    if (!ofFirst && !(second && secondFilters && factor.IsTableRestriction(context_, second, field))) continue;
    auto copy =
        std::unique_ptr<TzkSqlCondFactor>(static_cast<TzkSqlCondFactor*>(factor.Clone(factor.Parent()).release()));
    if (ofFirst) {
      if (!usable(*copy, first, field)) continue;
      if (second && secondFilters) {
        if (auto moved = across(factor, first, second, field)) {
          std::string movedField;
          if (moved->IsTableRestriction(context_, second, movedField) && usable(*moved, second, movedField))
            secondFilters->push_back(std::move(moved));
        }
      }
      firstFilters.push_back(std::move(copy));
    } else {
      if (!usable(*copy, second, field)) continue;
      if (auto moved = across(factor, second, first, field)) {
        std::string movedField;
        if (moved->IsTableRestriction(context_, first, movedField) && usable(*moved, first, movedField))
          firstFilters.push_back(std::move(moved));
      }
      secondFilters->push_back(std::move(copy));
    }
  }
}

bool TzkSqlRowBuilder::ClassifyJoinFactors(TzkSqlContext* context, TzkSqlCondTerm& term, TzkSqlTableProxy* first,
                                           TzkSqlTableProxy* second, int32_t outerKind, TzkSqlCondFactor*& failing,
                                           std::vector<TzkSqlCondFactor*>& joinRelations,
                                           std::vector<TzkSqlCondFactor*>& firstFilters,
                                           std::vector<TzkSqlCondFactor*>& secondFilters) {
  failing = nullptr;
  for (int32_t i = 0; i < term.GetFactorCount(); ++i) {
    TzkSqlCondFactor* factor = term.GetFactor(i);
    TzkSqlFieldProxy* a = nullptr;
    TzkSqlFieldProxy* b = nullptr;
    if (factor->IsJoinRelation(context, first, second, a, b)) {
      joinRelations.push_back(factor);
    } else if (outerKind != zkSqlOuterLeft && outerKind != zkSqlOuterFull && factor->RestrictsTable(context, first)) {
      firstFilters.push_back(factor);
    } else if (outerKind != zkSqlOuterRight && outerKind != zkSqlOuterFull &&
               factor->RestrictsTable(context, second)) {
      secondFilters.push_back(factor);
    } else {
      failing = factor;
      return false;
    }
  }
  return !joinRelations.empty();
}

bool TzkSqlRowBuilder::ApplyFilterRange(TzkSqlTableProxy* table, TzkSqlFactorList& factors, bool* empty) {
  if (empty) *empty = false;
  if (!table) return false;
  TzkSqlRangeLog sink{&WriteLine, this};
  const TzkSqlRangeLog* log = IsVerbose() ? &sink : nullptr;
  if (log) {
    LogBlank();
    LogVerbose("Applying join filter range for " + zkSqlTableDisplayName(*table));
  }
  TzkSqlRowRange range(table);
  const bool set = range.SelectBestIndex(context_, table, factors, log);
  if (set && empty) *empty = range.EmptyRange();
  return set;
}

void TzkSqlRowBuilder::ApplyJoinRange(TzkSqlTableProxy* table, std::string_view index, const TzkVariant& low,
                                      const TzkVariant& high) {
  const int64_t without = QuickCount(*table);
  table->SetActiveIndex(index);
  table->SetRange({low}, {high}, 1, 1, true, true, 0);
  const int64_t with = QuickCount(*table);
  if (without >= 2 * with) return;
  if (IsVerbose()) {
    LogVerbose("Not applying join range (suboptimal)");
    LogVerbose("- Estimated range count without range: " + std::to_string(without));
    LogVerbose("- Estimated range count with range: " + std::to_string(with));
  }
  static_cast<void>(table->ResetRange());  // 0 for a table cursor
  table->SetActiveIndex("");
}

bool TzkSqlRowBuilder::FindJoinIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& joinColumns,
                                     bool requireAscending, bool activate, bool& unique) {
  unique = false;
  LogVerbose("Looking for existing join index");
  bool found = false;
  const auto count = static_cast<int32_t>(joinColumns.size());
  for (int32_t i = 0; i < table->GetIndexCount() && count > 0; ++i) {
    const TIndexFacts facts = IndexFacts(*table, i);
    if (facts.filtered || facts.segmentCount < count) continue;
    if (IsVerbose()) {
      LogVerbose("  possible candidate key:" + facts.name);
      std::string line = " ( ";
      for (const auto& segment : facts.segments) {
        line += ColumnName(*table, segment.fieldNumber) + " [" + NullBehaviourWord(segment.nullBehaviour) +
                (segment.locale ? "locale:" + std::to_string(segment.locale->GetLocale()) : std::string("no expl. locale")) +
                "]";
      }
      LogVerbose(line + ")");
    }
    bool suitable = true;
    for (int32_t s = 0; s < count && suitable; ++s) {
      const TzkSqlIndexSegmentInfo& segment = facts.segments[static_cast<size_t>(s)];
      TzkSqlFieldProxy& column = *joinColumns[static_cast<size_t>(s)];
      suitable = segment.fieldNumber == column.GetFieldNumber() && KeepsEveryKey(segment.nullBehaviour);
      if (suitable && column.GetType() == zktGuid) suitable = segment.isText != 0;
      // The key must equate exactly the values the join's = equates (case,
      // flags and locale, not the locale number alone).
      if (suitable) {
        const TzkSqlKeyFieldIdentity key = zkSqlIndexKeyFieldIdentity(*table, facts.name, s, segment);
        suitable = EqualityCompatible(
            key, zkSqlComparisonIdentity(IsStringType(column.GetType()), column.GetLocale(), nullptr, true, false));
        if (suitable && requireAscending) suitable = segment.ascending != 0;
      }
    }
    if (!suitable) continue;
    if (IsVerbose()) LogVerbose("Found suitable join index: " + facts.name);
    if (activate) table->SetActiveIndex(facts.name);
    found = true;
    unique = facts.duplicates != zkDuplicatesAllowed && facts.segmentCount == count;
    if (unique) {
      LogVerbose("Join index is unique");
      break;
    }
  }
  if (!found) LogVerbose("No suitable index found");
  return found;
}

bool TzkSqlRowBuilder::FindJoinRangeIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& joinColumns,
                                          std::string& indexName, int32_t& joinColumnNumber) {
  indexName.clear();
  joinColumnNumber = -1;
  if (IsVerbose()) LogVerbose("Looking for join range index on " + zkSqlTableDisplayName(*table));
  bool found = false;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const TIndexFacts facts = IndexFacts(*table, i);
    if (facts.filtered || facts.segmentCount == 0) continue;
    const TzkSqlIndexSegmentInfo& segment = facts.segments[0];
    if (IsVerbose()) {
      LogVerbose("  possible candidate key:" + facts.name);
      std::string line = " ( ";
      for (const auto& s : facts.segments) {
        line += ColumnName(*table, s.fieldNumber) + " [" + (s.ascending ? "" : ", descending ") +
                NullBehaviourWord(s.nullBehaviour) +
                (s.locale ? ", locale:" + std::to_string(s.locale->GetLocale()) : std::string(", no expl. locale")) +
                "]";
      }
      LogVerbose(line + ")");
    }
    for (size_t c = 0; c < joinColumns.size(); ++c) {
      TzkSqlFieldProxy& column = *joinColumns[c];
      if (segment.fieldNumber != column.GetFieldNumber() || !KeepsEveryKey(segment.nullBehaviour) ||
          !segment.ascending)
        continue;
      if (column.GetType() == zktGuid && !segment.isText) continue;
      // A range of join values must hold every value the join's = and
      // order accept under the key's collation.
      const TzkSqlKeyFieldIdentity key = zkSqlIndexKeyFieldIdentity(*table, facts.name, 0, segment);
      const TzkSqlComparisonIdentity comparison =
          zkSqlComparisonIdentity(IsStringType(column.GetType()), column.GetLocale(), nullptr, true, false);
      if (!KeyServes(key, roLessEqual, comparison) || !KeyServes(key, roEqual, comparison)) continue;
      indexName = facts.name;
      joinColumnNumber = static_cast<int32_t>(c);
      found = true;
      if (IsVerbose()) {
        LogVerbose("Found suitable join range index: " + facts.name);
        LogVerbose("Join field:" + column.GetName());
      }
      if (facts.duplicates != zkDuplicatesAllowed && facts.segmentCount == 1) {
        LogVerbose("Join index is unique");
        return true;
      }
      break;
    }
  }
  if (!found) LogVerbose("No suitable join range index found");
  return found;
}
