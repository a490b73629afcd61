// The access-path optimiser of the row builder (part of unit
// zksqlTableExp): one plan per AND-term, inner to outer, in which every
// table reachable through an index carries a key relation; the tables
// left over are scanned as the outermost loops, the first FROM table
// outermost. Which of two related tables drives is decided by the quick
// counts of their filter ranges. Every index stands in for a comparison
// only when the comparison rule says its key serves it.
//
// The filter range an estimate sets is reset at once and the table's
// active index restored: each range of a plan sets its own range when it
// runs, and a table's active index may serve others (a sorted result's
// lookups).
#include <algorithm>

#include "zkllFormat.h"
#include "zksqlComparisonRule.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlExprNodes.h"
#include "zksqlInPredicates.h"
#include "zksqlKeyRelations.h"
#include "zksqlPredicates.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksqlTypeRules.h"

namespace {

const std::string kDashes60(60, '-');
// The rows a table may grow or shrink by, beyond the factor of four,
// before a kept plan is made again.
constexpr int64_t kPlanSizeSlack = 32;
// The share of a table's rows an estimate keeps per filter that no index
// range serves: 1/kEqualityKeeps for "column = value", 1/kFilterKeeps for
// any other filter.
constexpr int64_t kEqualityKeeps = 10;
constexpr int64_t kFilterKeeps = 3;
const std::string kDashes32(32, '-');

bool IsRangeOperator(TzkSqlRelOp op) noexcept {
  return op == roLessEqual || op == roLess || op == roGreater || op == roGreaterEqual;
}
bool IsUpperOperator(TzkSqlRelOp op) noexcept { return op == roLessEqual || op == roLess; }

bool ValueDependsOnTable(TzkSqlNode* node, TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (!node) return false;
  if (auto* expression = zkSqlNodeAs<TzkSqlSimpleExpression>(node)) return expression->DependsOnTable(context, table);
  if (auto* list = zkSqlNodeAs<TzkSqlInSimple>(node)) {
    for (int32_t i = 0; i < list->Items().GetCount(); ++i) {
      if (list->Item(i)->DependsOnTable(context, table)) return true;
    }
    return false;
  }
  if (auto* in = zkSqlNodeAs<TzkSqlIn>(node)) return in->DependsOnTable(context, table);
  return false;
}

}  // namespace

bool TzkSqlRowBuilder::ValueReadsTable(TzkSqlContext* context, TzkSqlNode* value, TzkSqlTableProxy* table) {
  if (!value) return false;
  const auto at = tableIndexes_.find(table);
  if (at == tableIndexes_.end()) return ValueDependsOnTable(value, context, table);
  std::vector<int8_t>& known = valueTables_[value];
  if (known.empty()) known.assign(tableIndexes_.size(), -1);
  int8_t& answer = known[static_cast<size_t>(at->second)];
  if (answer < 0) answer = ValueDependsOnTable(value, context, table) ? 1 : 0;
  return answer != 0;
}

int32_t TzkSqlRowBuilder::LastRangeRead(TzkSqlContext* context, TzkSqlNode* value, const TzkSqlRowRangeList& plan) {
  int32_t last = -1;
  if (!value) return last;
  std::vector<int8_t>* known = nullptr;
  for (int32_t p = 0; p < plan.GetCount(); ++p) {
    TzkSqlTableProxy* table = plan.GetItem(p)->Table;
    const auto at = tableIndexes_.find(table);
    bool reads;
    if (at == tableIndexes_.end()) {
      reads = ValueDependsOnTable(value, context, table);
    } else {
      // (The map's nodes stay where they are while others are added.)
      if (!known) {
        known = &valueTables_[value];
        if (known->empty()) known->assign(tableIndexes_.size(), -1);
      }
      int8_t& answer = (*known)[static_cast<size_t>(at->second)];
      if (answer < 0) answer = ValueDependsOnTable(value, context, table) ? 1 : 0;
      reads = answer != 0;
    }
    if (reads) last = p;
  }
  return last;
}

bool zkSqlIsQueryInFactor(TzkSqlCondFactor* factor) noexcept {
  // (Asked of every factor for every table of a join: class records, not
  // failing casts.)
  auto* in = factor ? zkSqlNodeAs<TzkSqlCPIn>(factor->Predicate()) : nullptr;
  return in && zkSqlNodeAs<TzkSqlInSub>(in->Operand.get()) != nullptr;
}

namespace {

std::string NodeText(const TzkSqlNode* node) { return node ? zkSqlNodeText(*node) : std::string(); }

struct TIndexFacts {
  uint8_t duplicates = 0;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  bool filtered = false;
};

TIndexFacts IndexFacts(TzkSqlTableProxy& table, const std::string& name) {
  TIndexFacts facts;
  std::string constraint;
  table.GetIndexInfo(name, facts.duplicates, constraint, facts.segments, facts.segmentCount, facts.filtered);
  return facts;
}

}  // namespace

bool TzkSqlRowBuilder::IsIndexOperator(TzkSqlRelOp op) noexcept {
  return op == roEqual || IsRangeOperator(op) || op == roLikePrefix || op == roIn;
}

// ---- Optimize -------------------------------------------------------------------------------------

bool TzkSqlRowBuilder::PlanSizesInRange() {
  if (plannedSizes_.size() != static_cast<size_t>(rowRanges_->GetCount())) return false;
  if (sizeFreePlans_) return true;
  for (int32_t i = 0; i < rowRanges_->GetCount(); ++i) {
    const int64_t planned = plannedSizes_[static_cast<size_t>(i)];
    const int64_t now = TableRecordCount(*rowRanges_->GetItem(i)->Table);
    // A quarter to four times the planned count, with some rows of slack
    // for small tables.
    if (now > 4 * planned + kPlanSizeSlack || planned > 4 * now + kPlanSizeSlack) return false;
  }
  return true;
}

void TzkSqlRowBuilder::Optimize(bool useIndexes, TzkSqlContext* context) {
  if (optimized_) return;
  relationsUsed_ = false;
  plans_.clear();
  plannedSizes_.clear();
  sizeFreePlans_ = false;
  ownEstimates_.clear();
  keyFactors_.clear();
  keyFactorsTerm_ = nullptr;
  valueTables_.clear();
  tableIndexes_.clear();
  // Switched off by the tests that compare with the unplanned loop.
  if ((zkSqlJoinStrategyMask() & zkSqlOptimizerAllowed) == 0) {
    optimized_ = true;
    return;
  }
  if (context) context_ = context;
  if (condition_ && useIndexes && condition_->GetTermCount() > 0) {
    if (IsLogging()) {
      LogBlank();
      Log("Analyzing relation " + NodeText(condition_) + ";");
    }
    if (IsVerbose()) {
      LogBlank();
      LogVerbose("Scanning for indexed relations");
    }
    Indent();
    LogIndices();
    // One table, no plan log asked for: its plan is made directly (no value
    // is asked about a placed table, so no table numbers are kept).
    const bool oneTable = rowRanges_->GetCount() == 1 && !IsLogging() && !IsVerbose();
    if (!oneTable)
      for (int32_t i = 0; i < rowRanges_->GetCount(); ++i) tableIndexes_.emplace(rowRanges_->GetItem(i)->Table, i);
    const int32_t terms = condition_->GetTermCount();
    for (int32_t t = 0; t < terms; ++t) {
      TzkSqlCondTerm& term = *condition_->GetTerm(t);
      if (oneTable) {
        plans_.push_back(PlanOneTable(term));
        continue;
      }
      if (IsVerbose()) {
        LogVerbose(kDashes60);
        LogVerbose(zkFormat("Relation term %d of %d : %s", t + 1, terms, NodeText(&term)));
      }
      Indent();
      auto plan = std::make_unique<TzkSqlRowRangeList>(this);
      TzkSqlRowRangeList candidates(this);
      candidates.Assign(*rowRanges_);
      for (int32_t i = 0; i < candidates.GetCount(); ++i) candidates.GetItem(i)->KeyRelation.reset();
      plan->OuterJoin = rowRanges_->OuterJoin;
      if (IsVerbose()) {
        LogBlank();
        LogVerbose("Looking for relations with exactly one possible index solution");
      }
      Indent();
      PlaceRelations(context_, candidates, *plan, true, term);
      LogPlan("Ordered list (inner to outer) after single-solution relations:", *plan);
      Outdent();
      if (IsVerbose()) {
        LogBlank();
        LogVerbose("Looking for relations with more than one possible index solution");
      }
      Indent();
      PlaceRelations(context_, candidates, *plan, false, term);
      LogPlan("Ordered list (inner to outer) after multiple-solution relations:", *plan);
      Outdent();
      // The leftovers, scanned: the first FROM table outermost.
      for (int32_t i = candidates.GetCount() - 1; i >= 0; --i) {
        std::unique_ptr<TzkSqlRowRange> range = candidates.Delete(i);
        range->KeyRelation.reset();
        plan->Add(std::move(range));
      }
      zkAssert(candidates.GetCount() == 0, "zksqlOptimizer: candidates left after the plan was completed");
      // The placement above builds from the inner end and scans what it
      // leaves outermost, in FROM order: a chain of joins keyed in
      // alternating directions can leave many tables no factor relates to
      // each other, a cross product of all of them. A plan made from the
      // outer end reads each such table once per related outer row.
      if (!plan->OuterJoin && plan->GetCount() >= 3) {
        const std::vector<std::vector<bool>> factorTables = FactorTables(context_, term);
        const int32_t crossSteps = CrossSteps(*plan, factorTables);
        if (crossSteps > 0) {
          std::unique_ptr<TzkSqlRowRangeList> chained = ChainPlan(context_, term, factorTables);
          if (CrossSteps(*chained, factorTables) < crossSteps) {
            LogPlan("Ordered list (inner to outer) made from the outermost table:", *chained);
            plan = std::move(chained);
            relationsUsed_ = true;
          }
        }
      }
      LogAccessPath(*plan);
      if (IsVerbose()) LogBlank();
      Outdent();
      plans_.push_back(std::move(plan));
    }
    Outdent();
    LogBlank();
    RecordPlannedSizes();
    valueTables_.clear();
    tableIndexes_.clear();
  }
  optimized_ = true;
}

void TzkSqlRowBuilder::RecordPlannedSizes() {
  plannedSizes_.clear();
  sizeFreePlans_ = PlansReadSingleRows();
  // Plans that read single rows never compare the counts (one per range
  // stands in, unread): a count takes the table and reads its index
  // header, which a one-shot lookup by key paid for nothing.
  if (sizeFreePlans_) {
    plannedSizes_.assign(static_cast<size_t>(rowRanges_->GetCount()), 0);
    return;
  }
  for (int32_t i = 0; i < rowRanges_->GetCount(); ++i)
    plannedSizes_.push_back(TableRecordCount(*rowRanges_->GetItem(i)->Table));
}

bool TzkSqlRowBuilder::PlansReadSingleRows() const {
  if (plans_.empty()) return false;
  for (const std::unique_ptr<TzkSqlRowRangeList>& plan : plans_) {
    if (!plan || plan->GetCount() == 0) return false;
    for (int32_t i = 0; i < plan->GetCount(); ++i) {
      const TzkSqlKeyRelation* relation = plan->GetItem(i)->KeyRelation.get();
      if (!relation || !relation->NoDuplicates || relation->GetDepth() != relation->IndexSegmentCount) return false;
      for (int32_t k = 0; k < relation->GetDepth(); ++k) {
        const TzkSqlKeySegment& segment = relation->GetSegment(k);
        if (segment.Operator != roEqual || segment.NullAllowed) return false;
      }
    }
  }
  return true;
}

// ---- Plans made from the outer end -------------------------------------------------------------

namespace {

// A factor whose predicate answers DependsOnTable by asking a query
// operand whether it is correlated (IN, EXISTS, MATCH, a quantified
// comparison over a query): asked before that query is prepared, it binds
// names in this scope.
bool AsksAQueryOperand(TzkSqlCondFactor* factor) {
  TzkSqlCP* predicate = factor->Predicate();
  if (zkSqlIsQueryInFactor(factor) || dynamic_cast<TzkSqlCPExists*>(predicate) ||
      dynamic_cast<TzkSqlCPMatch*>(predicate))
    return true;
  auto* simple = dynamic_cast<TzkSqlCPSimple*>(predicate);
  return simple && simple->AllOrAny;
}

}  // namespace

std::vector<std::vector<bool>> TzkSqlRowBuilder::FactorTables(TzkSqlContext* context, TzkSqlCondTerm& term) {
  const int32_t tables = rowRanges_->GetCount();
  std::vector<std::vector<bool>> result(static_cast<size_t>(term.GetFactorCount()),
                                        std::vector<bool>(static_cast<size_t>(tables), false));
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TzkSqlCondFactor* factor = term.GetFactor(f);
    if (AsksAQueryOperand(factor)) continue;
    for (int32_t t = 0; t < tables; ++t)
      result[static_cast<size_t>(f)][static_cast<size_t>(t)] =
          factor->Predicate()->DependsOnTable(context, rowRanges_->GetItem(t)->Table);
  }
  return result;
}

namespace {

int32_t RangeIndexOf(const TzkSqlRowRangeList& ranges, const TzkSqlTableProxy* table) {
  for (int32_t i = 0; i < ranges.GetCount(); ++i) {
    if (ranges.GetItem(i)->Table == table) return i;
  }
  return -1;
}

// Whether a factor relates table `t` to the tables marked outside: it
// depends on `t`, on one outside table at least, and on no other table.
bool RelatesToOutside(const std::vector<std::vector<bool>>& factorTables, const std::vector<bool>& outside,
                      size_t t) {
  for (const std::vector<bool>& tables : factorTables) {
    if (!tables[t]) continue;
    bool outer = false, inner = false;
    for (size_t k = 0; k < tables.size(); ++k) {
      if (k == t || !tables[k]) continue;
      (outside[k] ? outer : inner) = true;
    }
    if (outer && !inner) return true;
  }
  return false;
}

}  // namespace

int32_t TzkSqlRowBuilder::CrossSteps(const TzkSqlRowRangeList& plan,
                                     const std::vector<std::vector<bool>>& factorTables) {
  std::vector<bool> outside(static_cast<size_t>(rowRanges_->GetCount()), false);
  int32_t steps = 0;
  for (int32_t i = plan.GetCount() - 1; i >= 0; --i) {
    const TzkSqlRowRange& range = *plan.GetItem(i);
    const int32_t t = RangeIndexOf(*rowRanges_, range.Table);
    if (t < 0) continue;
    if (i < plan.GetCount() - 1 && !range.KeyRelation &&
        !RelatesToOutside(factorTables, outside, static_cast<size_t>(t)))
      ++steps;
    outside[static_cast<size_t>(t)] = true;
  }
  return steps;
}

std::shared_ptr<TzkSqlKeyRelation> TzkSqlRowBuilder::KeyRelationFrom(TzkSqlContext* context, TzkSqlTableProxy& table,
                                                                     TzkSqlCondTerm& term, TzkSqlRowRangeList& inner) {
  std::shared_ptr<TzkSqlKeyRelation> best;
  if (table.GetIndexCount() == 0) return best;
  for (const TKeyFactor& key : KeyFactorsOf(context, table, term)) {
    bool depends = false;
    for (int32_t p = 0; p < inner.GetCount() && !depends; ++p)
      depends = ValueReadsTable(context, key.Argument, inner.GetItem(p)->Table);
    if (depends) continue;
    const TServingIndexes serving =
        ServingIndexes(context, table, *key.Column, key.Op, key.Argument, key.SameCase, key.NullRelation);
    if (serving.empty()) continue;
    // `inner` stands for the plan of the inner-end placement: a further
    // key field's value may not depend on any of its tables either.
    if (key.Op == roEqual)
      BuildEqualKeyRelations(context, table, term, inner, serving, key.Factor, key.Column, key.Argument, key.SameCase,
                             key.NullRelation, -1, best);
    else
      BuildRangeKeyRelations(context, table, term, inner, serving, key.Factor, key.Column, key.Op, key.Argument,
                             key.SameCase, -1, best);
  }
  return best;
}

std::unique_ptr<TzkSqlRowRangeList> TzkSqlRowBuilder::ChainPlan(TzkSqlContext* context, TzkSqlCondTerm& term,
                                                                const std::vector<std::vector<bool>>& factorTables) {
  const size_t tables = static_cast<size_t>(rowRanges_->GetCount());
  // The tables not placed yet, each range without a relation (so that no
  // factor counts as used); the key relation of a candidate changes only
  // when a table it depends on is placed.
  TzkSqlRowRangeList inner(this);
  inner.Assign(*rowRanges_);
  for (int32_t i = 0; i < inner.GetCount(); ++i) inner.GetItem(i)->KeyRelation.reset();
  std::vector<std::shared_ptr<TzkSqlKeyRelation>> relations(tables);
  std::vector<bool> stale(tables, true);
  std::vector<int64_t> rows(tables, -1);
  std::vector<bool> outside(tables, false);
  std::vector<std::unique_ptr<TzkSqlRowRange>> outerFirst;
  while (inner.GetCount() > 0) {
    int32_t chosen = -1;
    int32_t chosenRank = -1;
    int64_t chosenRows = 0;
    for (int32_t c = 0; c < inner.GetCount(); ++c) {
      TzkSqlTableProxy& table = *inner.GetItem(c)->Table;
      const size_t t = static_cast<size_t>(RangeIndexOf(*rowRanges_, &table));
      if (stale[t]) {
        relations[t] = KeyRelationFrom(context, table, term, inner);
        stale[t] = false;
      }
      if (rows[t] < 0) rows[t] = QuickCount(table);
      // A unique key's equality, another equality, a range, a factor
      // relating the table to the outer ones, nothing.
      const TzkSqlKeyRelation* relation = relations[t].get();
      const int32_t rank = relation ? (relation->EndsWithEquality() ? (relation->NoDuplicates ? 4 : 3) : 2)
                                    : (RelatesToOutside(factorTables, outside, t) ? 1 : 0);
      if (rank > chosenRank || (rank == chosenRank && rows[t] < chosenRows)) {
        chosen = c;
        chosenRank = rank;
        chosenRows = rows[t];
      }
    }
    std::unique_ptr<TzkSqlRowRange> range = inner.Delete(chosen);
    const size_t t = static_cast<size_t>(RangeIndexOf(*rowRanges_, range->Table));
    range->KeyRelation = relations[t];
    range->EstimatedRows = rows[t];
    outside[t] = true;
    // Candidates with a key factor whose value reads the placed table.
    for (int32_t c = 0; c < inner.GetCount(); ++c) {
      TzkSqlTableProxy& table = *inner.GetItem(c)->Table;
      const size_t other = static_cast<size_t>(RangeIndexOf(*rowRanges_, &table));
      for (const TKeyFactor& key : KeyFactorsOf(context, table, term)) {
        if (ValueReadsTable(context, key.Argument, range->Table)) {
          stale[other] = true;
          break;
        }
      }
    }
    outerFirst.push_back(std::move(range));
  }
  auto plan = std::make_unique<TzkSqlRowRangeList>(this);
  plan->OuterJoin = rowRanges_->OuterJoin;
  for (auto it = outerFirst.rbegin(); it != outerFirst.rend(); ++it) plan->Add(std::move(*it));
  return plan;
}

// ---- Key relation choice ------------------------------------------------------------------------

void TzkSqlRowBuilder::ChooseKeyRelation(TzkSqlContext* context, std::shared_ptr<TzkSqlKeyRelation> relation,
                                         std::shared_ptr<TzkSqlKeyRelation>& best, bool equalOperator) {
  const bool verbose = IsVerbose();
  if (!best) {
    if (verbose) {
      if (equalOperator) {
        LogKeyRelationDetails(*relation);
        LogBlank();
      }
      LogVerbose("Initial key relation");
      LogKeyRelationDetails(*relation);
    }
    best = std::move(relation);
    return;
  }
  if (verbose) {
    LogVerbose("Comparing key relations");
    Indent();
    LogKeyRelationDetails(*best);
    LogKeyRelationDetails(*relation);
  }
  const bool wins = IsBetterKeyRelation(context, *relation, *best);
  if (verbose) {
    if (wins) {
      LogBlank();
      LogVerbose("New best key relation");
      const TzkSqlKeyRelation& n = *relation;
      const TzkSqlKeyRelation& o = *best;
      const bool unique = n.NoDuplicates && !o.NoDuplicates;
      const char* reason = nullptr;
      if (n.EndsWithEquality() && !o.EndsWithEquality())
        reason = "New key is unique";
      else if (n.IsClosed()) {
        if (!o.IsClosed())
          reason = "New key is a closed interval";
        else if (n.GetEqualDepth() > o.GetEqualDepth())
          reason = "New key has more equal segments";
        else if (n.GetDepth() > o.GetDepth())
          reason = "New key has more segments";
        else if (unique)
          reason = "New key is unique";
      } else if (unique) {
        reason = "New key is unique";
      }
      if (reason) LogVerboseFlag(reason, true);
      LogKeyRelationDetails(n);
    }
    Outdent();
  }
  if (wins) best = std::move(relation);
}

// ---- One table -------------------------------------------------------------------------------------

// With one candidate the placement passes come to this: the first pass
// places the table when exactly one of its key factors has a serving index;
// the second, with at least one, places it with the same best relation (the
// plan is still empty, so no factor is taken and no value depends on a
// placed table); with none the table is scanned. Either way the plan is
// the table's range carrying its best relation, or none.
std::unique_ptr<TzkSqlRowRangeList> TzkSqlRowBuilder::PlanOneTable(TzkSqlCondTerm& term) {
  auto plan = std::make_unique<TzkSqlRowRangeList>(this);
  plan->OuterJoin = rowRanges_->OuterJoin;
  const TzkSqlRowRange& source = *rowRanges_->GetItem(0);
  auto range = std::make_unique<TzkSqlRowRange>(source.Table);
  range->OuterPartner = source.OuterPartner;
  range->OuterSide = source.OuterSide;
  range->EstimatedRows = source.EstimatedRows;
  if (RelateCandidate(context_, *range, *plan, term) > 0 && range->KeyRelation) {
    relationsUsed_ = true;
  } else {
    range->KeyRelation.reset();
  }
  plan->Add(std::move(range));
  return plan;
}

// ---- PlaceRelations ---------------------------------------------------------------------------------

TzkSqlRowBuilder::TServingIndexes TzkSqlRowBuilder::ServingIndexes(TzkSqlContext* context, TzkSqlTableProxy& table,
                                                                   TzkSqlFieldProxy& column, TzkSqlRelOp op,
                                                                   TzkSqlNode* argument, bool sameCase,
                                                                   bool nullRelation) {
  TServingIndexes serving;
  // A plain table's main indexes: their descriptors read once each, the
  // first key field's identity from the descriptor as zkSqlSegmentServes
  // finds it by the index's name.
  std::vector<const TzkIndexDescriptor*> led;
  if (table.MainIndexesLedBy(column, nullRelation, led)) {
    for (const TzkIndexDescriptor* index : led) {
      TServingIndex facts;
      bool filtered = false;
      TzkSqlTableProxy::IndexFacts(*index, facts.Duplicates, facts.Segments, facts.SegmentCount, filtered);
      if (filtered || facts.SegmentCount == 0) continue;
      const auto* key = static_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
      const TzkSqlFieldProxy* first = table.GetField(facts.Segments[0].fieldNumber);
      const TzkSqlKeyFieldIdentity identity =
          zkSqlKeyFieldIdentity(*key->GetKeyField(0), first ? first->GetType() : zktInt32);
      if (!zkSqlKeyFieldServes(context, identity, column, op, argument, sameCase)) continue;
      facts.Name = index->GetName();
      serving.push_back(std::move(facts));
    }
    return serving;
  }
  TzkSqlStringArray names;
  table.GetIndexesForField(column, false, nullRelation, false, names);
  for (std::string& name : names) {
    TServingIndex facts;
    std::string constraint;
    bool filtered = false;
    table.GetIndexInfo(name, facts.Duplicates, constraint, facts.Segments, facts.SegmentCount, filtered);
    if (filtered || facts.SegmentCount == 0) continue;
    if (!zkSqlSegmentServes(context, table, name, 0, facts.Segments[0], column, op, argument, sameCase)) continue;
    facts.Name = std::move(name);
    serving.push_back(std::move(facts));
  }
  return serving;
}

// The best key relation of one candidate given the plan made so far (into
// candidate.KeyRelation, nil when none) and the number of its factors some
// index serves.
int32_t TzkSqlRowBuilder::RelateCandidate(TzkSqlContext* context, TzkSqlRowRange& candidate, TzkSqlRowRangeList& plan,
                                          TzkSqlCondTerm& term) {
  int32_t relations = 0;
  TzkSqlTableProxy& table = *candidate.Table;
  std::shared_ptr<TzkSqlKeyRelation> best;
  if (IsVerbose()) LogVerbose("Looking for relations on " + zkSqlTableDisplayName(table));
  Indent();
  if (table.GetIndexCount() == 0) {
    LogVerbose("table has no indices");
  } else {
    for (const TKeyFactor& key : KeyFactorsOf(context, table, term)) {
      TzkSqlCondFactor* factor = key.Factor;
      if (plan.HasKeyFactor(factor)) continue;
      TzkSqlFieldProxy* column = key.Column;
      const TzkSqlRelOp op = key.Op;
      TzkSqlNode* argument = key.Argument;
      const bool sameCase = key.SameCase, nullRelation = key.NullRelation;
      if (candidate.OuterSide) {
        if (IsVerbose()) {
          LogVerbose(NodeText(factor) + " is a relation to " + zkSqlTableDisplayName(table) +
                     ". Arg expression:" + NodeText(argument));
          LogVerbose("but using would violate the outer join, so we can't use it. Skipped.");
        }
        continue;
      }
      if (IsVerbose()) {
        LogVerbose(NodeText(factor) + " is a relation to " + zkSqlTableDisplayName(table));
        Indent();
        LogVerbose("Arg expression:" + NodeText(argument));
        LogBlank();
        LogVerbose("Checking dependencies on deeper tables for :" + NodeText(argument));
        Indent();
      }
      const int32_t dependency = LastRangeRead(context, argument, plan);
      const int32_t dependent = dependency != -1 ? plan.FindRangeUsingTable(context, &table) : -1;
      if (IsVerbose()) {
        if (dependency != -1)
          LogVerbose("Deeper dependency found:" + NodeText(argument) + " : " +
                     zkSqlTableDisplayName(*plan.GetItem(dependency)->Table) + " Position:" +
                     std::to_string(dependency) + " Location of dependency in ordered list:" +
                     std::to_string(dependent));
        else
          LogVerbose("No deeper dependency found on " + NodeText(argument));
        Outdent();
      }
      if (dependent != -1) {
        if (IsVerbose()) {
          LogVerbose("Can't use this - something else depends on it");
          Outdent();
          LogBlank();
        }
        continue;
      }
      if (IsVerbose()) {
        LogBlank();
        LogVerbose("Relation found:" + NodeText(factor));
        Indent();
        LogVerbose("Column:" + column->GetName());
        LogVerbose(std::string("Is same case?:") + (sameCase ? "1" : "0"));
        LogVerbose("Operator:" + std::string(zkSqlRelOpText(op)));
        LogVerbose("Argument expression:" + NodeText(argument));
        LogVerbose("Looking for indexes on that column");
        Indent();
      }
      // Every index whose first key field is the column and keeps the
      // keys the test needs, then the ones whose key serves it.
      const TServingIndexes serving = ServingIndexes(context, table, *column, op, argument, sameCase, nullRelation);
      if (serving.empty()) {
        LogVerbose("none found");
      } else {
        if (IsVerbose()) {
          LogVerbose(std::to_string(serving.size()) + " found");
          Indent();
          // Each index found: its kind and segments, then its columns.
          for (size_t k = 0; k < serving.size(); ++k) {
            const TServingIndex& facts = serving[k];
            LogVerbose("Index#" + std::to_string(k) + ": Dups?:" + std::to_string(facts.Duplicates) +
                       " Segments:" + std::to_string(facts.SegmentCount));
            if (facts.SegmentCount == 0) continue;
            std::string columns = "(";
            for (int32_t s = 0; s < facts.SegmentCount; ++s) {
              const TzkSqlFieldProxy* field = table.GetField(facts.Segments[static_cast<size_t>(s)].fieldNumber);
              columns += (field ? field->GetName() : std::string()) + " ";
            }
            LogVerbose(columns + ")");
          }
          Outdent();
        }
        if (op == roEqual)
          BuildEqualKeyRelations(context, table, term, plan, serving, factor, column, argument, sameCase,
                                 nullRelation, dependency, best);
        else
          BuildRangeKeyRelations(context, table, term, plan, serving, factor, column, op, argument, sameCase,
                                 dependency, best);
        ++relations;
      }
      if (IsVerbose()) {
        Outdent();
        Outdent();
        Outdent();
      }
    }
  }
  candidate.KeyRelation = best;
  Outdent();
  LogBlank();
  return relations;
}

void TzkSqlRowBuilder::PlaceRelations(TzkSqlContext* context, TzkSqlRowRangeList& candidates,
                                      TzkSqlRowRangeList& plan, bool exactlyOne, TzkSqlCondTerm& term) {
  // A candidate's relation and count are kept from one placement to the
  // next while the placed table cannot change them (StillRelated); the
  // plan log writes each candidate's search, so a logged run relates every
  // candidate at every placement.
  const bool keep = !IsLogging() && !IsVerbose();
  std::vector<int32_t> relationCounts(static_cast<size_t>(candidates.GetCount()), 0);
  std::vector<bool> related(static_cast<size_t>(candidates.GetCount()), false);
  for (;;) {
    for (int32_t c = 0; c < candidates.GetCount(); ++c) {
      if (related[static_cast<size_t>(c)]) continue;
      relationCounts[static_cast<size_t>(c)] = RelateCandidate(context, *candidates.GetItem(c), plan, term);
      related[static_cast<size_t>(c)] = keep;
    }

    if (IsVerbose()) {
      LogVerbose(kDashes32);
      LogVerbose("Comparing key relations (if any)");
    }
    Indent();
    TzkSqlRowRange* chosen = nullptr;
    int32_t chosenAt = -1;
    for (int32_t c = 0; c < candidates.GetCount(); ++c) {
      const int32_t n = relationCounts[static_cast<size_t>(c)];
      if (exactlyOne ? n != 1 : n < 1) continue;
      TzkSqlRowRange& candidate = *candidates.GetItem(c);
      if (IsVerbose()) LogVerbose(zkSqlTableDisplayName(*candidate.Table) + " number of relations:" + std::to_string(n));
      if (IsBetterRange(candidate, chosen)) {
        chosen = &candidate;
        chosenAt = c;
      }
    }
    const bool placed = chosen && chosen->KeyRelation;
    if (placed) {
      std::unique_ptr<TzkSqlRowRange> range = candidates.Delete(chosenAt);
      relationCounts.erase(relationCounts.begin() + chosenAt);
      related.erase(related.begin() + chosenAt);
      const TzkSqlRowRange& placedRange = *range;
      const bool first = range->KeyRelation->OptimiserData != -1;
      if (first)
        plan.InsertFirst(std::move(range));
      else
        plan.Add(std::move(range));
      for (int32_t c = 0; c < candidates.GetCount(); ++c) {
        TzkSqlRowRange& candidate = *candidates.GetItem(c);
        if (related[static_cast<size_t>(c)] && StillRelated(context, candidate, placedRange, first, term)) continue;
        related[static_cast<size_t>(c)] = false;
        if (TzkSqlKeyRelation* relation = candidate.KeyRelation.get()) relation->Factor = nullptr;
      }
      relationsUsed_ = true;
      LogPlan("Ordered list so far(inner to outer):", plan);
    }
    Outdent();
    if (IsVerbose()) {
      LogVerbose(kDashes32);
      LogBlank();
    }
    if (!placed) break;
  }
}

bool TzkSqlRowBuilder::StillRelated(TzkSqlContext* context, const TzkSqlRowRange& candidate,
                                    const TzkSqlRowRange& placed, bool placedFirst, TzkSqlCondTerm& term) {
  // RelateCandidate reads the plan through LastRangeRead and FindKeyFactor
  // (which placed tables a key factor's value reads, and whether a placed
  // relation took the factor: HasKeyFactor), FindRangeUsingTable (whether
  // a placed relation's values read the candidate's table) and the
  // dependency's position, kept in the relation (OptimiserData): a range
  // put first moves every position by one. (A placed relation's factor
  // that is a key factor of the candidate too has the placed table's
  // column for its value there: the value check below answers for it.)
  if (placedFirst && candidate.KeyRelation && candidate.KeyRelation->OptimiserData != -1) return false;
  const TzkSqlKeyRelation& relation = *placed.KeyRelation;
  for (const TKeyFactor& key : KeyFactorsOf(context, *candidate.Table, term)) {
    if (ValueReadsTable(context, key.Argument, placed.Table)) return false;
  }
  for (int32_t s = 0; s < relation.GetDepth(); ++s) {
    const TzkSqlKeySegment& segment = relation.GetSegment(s);
    if (ValueReadsTable(context, segment.Value, candidate.Table) ||
        ValueReadsTable(context, segment.SecondValue, candidate.Table))
      return false;
  }
  return true;
}

const std::vector<TzkSqlRowBuilder::TKeyFactor>& TzkSqlRowBuilder::KeyFactorsOf(TzkSqlContext* context,
                                                                               TzkSqlTableProxy& table,
                                                                               TzkSqlCondTerm& term) {
  if (keyFactorsTerm_ != &term) {
    keyFactors_.clear();
    keyFactorsTerm_ = &term;
  }
  const auto known = keyFactors_.find(&table);
  if (known != keyFactors_.end()) return known->second;
  std::vector<TKeyFactor>& list = keyFactors_[&table];
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TzkSqlCondFactor* factor = term.GetFactor(f);
    if (zkSqlIsQueryInFactor(factor)) continue;
    factor->CheckStatic(context);
    TKeyFactor key;
    key.Factor = factor;
    if (!FactorKeyRelation(factor, context, &table, key.Column, key.Op, key.Argument, key.SameCase,
                           key.NullRelation, true))
      continue;
    if (!key.Column || key.Column->GetOwner() != &table || !IsIndexOperator(key.Op)) continue;
    list.push_back(key);
  }
  return list;
}

// ---- Key relations ----------------------------------------------------------------------------------

TzkSqlCondFactor* TzkSqlRowBuilder::FindKeyFactor(TzkSqlContext* context, TzkSqlCondTerm& term,
                                                  TzkSqlRowRangeList& plan, TzkSqlTableProxy& table,
                                                  const TzkSqlFieldProxy& column, TzkSqlCondFactor* excluded,
                                                  TzkSqlCondFactor* excluded2, std::string_view index,
                                                  int32_t keyField, const TzkSqlIndexSegmentInfo& segment,
                                                  TzkSqlRelOp& op, TzkSqlNode*& argument, bool& sameCase,
                                                  bool& nullRelation) {
  // The table's key factors are those asked of every factor in term
  // order: the first that fits this key field, as a pass over the term
  // would find it.
  for (const TKeyFactor& key : KeyFactorsOf(context, table, term)) {
    TzkSqlCondFactor* factor = key.Factor;
    if (factor == excluded || factor == excluded2 || plan.HasKeyFactor(factor)) continue;
    if (key.Column->GetFieldNumber() != column.GetFieldNumber()) continue;
    bool depends = false;
    for (int32_t p = 0; p < plan.GetCount() && !depends; ++p)
      depends = ValueReadsTable(context, key.Argument, plan.GetItem(p)->Table);
    if (depends) continue;
    if (!zkSqlSegmentServes(context, table, index, keyField, segment, *key.Column, key.Op, key.Argument,
                            key.SameCase))
      continue;
    op = key.Op;
    argument = key.Argument;
    sameCase = key.SameCase;
    nullRelation = key.NullRelation;
    return factor;
  }
  return nullptr;
}

namespace {

// The second bound of a range segment: a factor bounding the column from
// the other side.
bool IsOppositeBound(TzkSqlRelOp first, TzkSqlRelOp second) {
  if (!IsRangeOperator(first) || !IsRangeOperator(second)) return false;
  return IsUpperOperator(first) != IsUpperOperator(second);
}

}  // namespace

void TzkSqlRowBuilder::BuildEqualKeyRelations(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlCondTerm& term,
                                              TzkSqlRowRangeList& plan, const TServingIndexes& indexes,
                                              TzkSqlCondFactor* factor, TzkSqlFieldProxy* column,
                                              TzkSqlNode* argument, bool sameCase, bool nullRelation,
                                              int32_t dependency, std::shared_ptr<TzkSqlKeyRelation>& best) {
  for (const TServingIndex& facts : indexes) {
    const std::string& name = facts.Name;
    auto relation = std::make_shared<TzkSqlKeyRelation>();
    relation->Factor = factor;
    relation->IndexName = name;
    relation->NoDuplicates = facts.Duplicates != zkDuplicatesAllowed;
    relation->IndexSegmentCount = facts.SegmentCount;
    relation->OptimiserData = dependency;
    TzkSqlKeySegment& first = relation->AddSegment();
    first.Operator = roEqual;
    first.Field = column;
    first.Value = argument;
    first.Exact = sameCase;
    first.NullAllowed = nullRelation;
    first.IgnoreCase = facts.Segments[0].ignoreCase != 0;
    first.Ascending = facts.Segments[0].ascending != 0;
    first.IsString = IsStringType(column->GetType());
    TzkSqlCondFactor* previous = factor;
    for (int32_t k = 1; k < facts.SegmentCount; ++k) {
      const TzkSqlIndexSegmentInfo& segment = facts.Segments[static_cast<size_t>(k)];
      TzkSqlFieldProxy* keyColumn = table.GetField(segment.fieldNumber);
      if (!keyColumn) break;
      TzkSqlRelOp op = roNone;
      TzkSqlNode* value = nullptr;
      bool same = false, isNull = false;
      TzkSqlCondFactor* found = FindKeyFactor(context, term, plan, table, *keyColumn, factor, nullptr, name, k,
                                              segment, op, value, same, isNull);
      if (!found || op == roIn || (!same && !segment.ignoreCase)) break;
      // A LIKE prefix, or a range, ends the relation; the driver bounds
      // only its last segment.
      TzkSqlKeySegment& s = relation->AddSegment();
      s.Operator = op;
      s.Field = keyColumn;
      s.Value = value;
      s.Exact = same;
      s.NullAllowed = isNull;
      s.IgnoreCase = segment.ignoreCase != 0;
      s.Ascending = segment.ascending != 0;
      if (op == roEqual) {
        previous = found;
        continue;
      }
      if (IsRangeOperator(op)) {
        TzkSqlRelOp op2 = roNone;
        TzkSqlNode* value2 = nullptr;
        bool same2 = false, null2 = false;
        TzkSqlCondFactor* second = FindKeyFactor(context, term, plan, table, *keyColumn, found, factor, name, k,
                                                 segment, op2, value2, same2, null2);
        if (second && IsOppositeBound(op, op2)) {
          s.SecondFactor = second;
          s.SecondOperator = op2;
          s.SecondValue = value2;
          s.SecondExact = same2;
        }
      }
      break;
    }
    static_cast<void>(previous);
    ChooseKeyRelation(context, std::move(relation), best, true);
  }
}

void TzkSqlRowBuilder::BuildRangeKeyRelations(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlCondTerm& term,
                                              TzkSqlRowRangeList& plan, const TServingIndexes& indexes,
                                              TzkSqlCondFactor* factor, TzkSqlFieldProxy* column, TzkSqlRelOp op,
                                              TzkSqlNode* argument, bool sameCase, int32_t dependency,
                                              std::shared_ptr<TzkSqlKeyRelation>& best) {
  for (const TServingIndex& facts : indexes) {
    const std::string& name = facts.Name;
    auto relation = std::make_shared<TzkSqlKeyRelation>();
    relation->Factor = factor;
    relation->IndexName = name;
    relation->NoDuplicates = facts.Duplicates != zkDuplicatesAllowed;
    relation->IndexSegmentCount = facts.SegmentCount;
    relation->OptimiserData = dependency;
    TzkSqlKeySegment& s = relation->AddSegment();
    s.Operator = op;
    s.Field = column;
    s.Value = argument;
    s.Exact = sameCase;
    s.IgnoreCase = facts.Segments[0].ignoreCase != 0;
    s.Ascending = facts.Segments[0].ascending != 0;
    s.IsString = IsStringType(column->GetType());
    if (IsRangeOperator(op)) {
      TzkSqlRelOp op2 = roNone;
      TzkSqlNode* value2 = nullptr;
      bool same2 = false, null2 = false;
      TzkSqlCondFactor* second = FindKeyFactor(context, term, plan, table, *column, factor, nullptr, name, 0,
                                               facts.Segments[0], op2, value2, same2, null2);
      if (second && IsOppositeBound(op, op2)) {
        s.SecondFactor = second;
        s.SecondOperator = op2;
        s.SecondValue = value2;
        s.SecondExact = same2;
      }
    }
    ChooseKeyRelation(context, std::move(relation), best, false);
  }
}

bool TzkSqlRowBuilder::IsBetterKeyRelation(TzkSqlContext* context, const TzkSqlKeyRelation& candidate,
                                           const TzkSqlKeyRelation& best) {
  const auto decide = [&](const char* text, bool result) {
    LogVerbose(text);
    return result;
  };
  const bool newClosed = candidate.IsClosed();
  const bool oldClosed = best.IsClosed();
  if (newClosed && !oldClosed) return decide("new is closed", true);
  if (oldClosed && !newClosed) return decide("old is closed", false);
  if (newClosed && oldClosed) {
    if (candidate.GetEqualDepth() > best.GetEqualDepth()) return decide("new has deeper equal depth", true);
    if (candidate.GetEqualDepth() < best.GetEqualDepth()) return decide("old has deeper equal depth", false);
    if (candidate.GetDepth() > best.GetDepth()) return decide("new is deeper", true);
    if (candidate.GetDepth() < best.GetDepth()) return decide("old is deeper", false);
  }
  const bool newEquality = candidate.EndsWithEquality();
  const bool oldEquality = best.EndsWithEquality();
  if (newEquality && !oldEquality) return decide("new is unique value", true);
  if (!newEquality && oldEquality) return decide("new is not unique value but best is", false);
  const bool newStatic = candidate.IsValueStatic(context);
  const bool oldStatic = best.IsValueStatic(context);
  if (newStatic && !oldStatic) return decide("new is literal", false);
  if (oldStatic && !newStatic) return decide("old is literal", true);
  if (candidate.NoDuplicates && !best.NoDuplicates) return decide("new is unique relation key", true);
  if (best.NoDuplicates && !candidate.NoDuplicates) return decide("old is unique relation key", false);
  return decide("relations have similar properties", false);
}

bool TzkSqlRowBuilder::IsBetterRange(TzkSqlRowRange& candidate, TzkSqlRowRange* best) {
  if (!best) {
    LogVerbose("no previous relation");
    return true;
  }
  return ChooseDriver(candidate, *best, nullptr, nullptr);
}

// ---- Driver choice and estimates ------------------------------------------------------------------

bool TzkSqlRowBuilder::ChooseDriver(TzkSqlRowRange& a, TzkSqlRowRange& b, TzkSqlFactorList* filtersA,
                                    TzkSqlFactorList* filtersB) {
  if (IsVerbose())
    LogVerbose("Deciding on better table for resolving relation between " + zkSqlTableDisplayName(*a.Table) +
               " and " + zkSqlTableDisplayName(*b.Table));
  TzkSqlFactorList ownA, ownB;
  size_t countA = filtersA ? filtersA->size() : 0;
  size_t countB = filtersB ? filtersB->size() : 0;
  if (!filtersA && !filtersB) {
    const auto knownA = ownEstimates_.find(a.Table);
    const auto knownB = ownEstimates_.find(b.Table);
    if (!IsVerbose() && knownA != ownEstimates_.end() && knownB != ownEstimates_.end()) {
      a.EstimatedRows = knownA->second.Rows;
      b.EstimatedRows = knownB->second.Rows;
      return DriverFromEstimates(a, b);
    }
    CollectJoinFilters(a.Table, b.Table, ownA, &ownB, {});
    filtersA = &ownA;
    filtersB = &ownB;
    countA = ownA.size();
    countB = ownB.size();
  }
  LogVerbose("Estimating participating keys ...");
  EstimateRange(a, filtersA);
  EstimateRange(b, filtersB);
  if (filtersA == &ownA) {
    ownEstimates_[a.Table] = TOwnEstimate{countA, a.EstimatedRows};
    ownEstimates_[b.Table] = TOwnEstimate{countB, b.EstimatedRows};
  }
  if (IsVerbose()) {
    LogVerbose(zkSqlTableDisplayName(*a.Table) + " has " + std::to_string(countA) + " filters");
    LogVerbose(zkSqlTableDisplayName(*b.Table) + " has " + std::to_string(countB) + " filters");
    LogVerbose(zkSqlTableDisplayName(*a.Table) + " has " + std::to_string(a.EstimatedRows) + " estimated keys");
    LogVerbose(zkSqlTableDisplayName(*b.Table) + " has " + std::to_string(b.EstimatedRows) + " estimated keys");
  }
  return DriverFromEstimates(a, b);
}

bool TzkSqlRowBuilder::DriverFromEstimates(TzkSqlRowRange& a, TzkSqlRowRange& b) {
  const double ea = static_cast<double>(a.EstimatedRows);
  const double eb = static_cast<double>(b.EstimatedRows);
  bool result = false;
  double ratio = 0;
  if (eb < ea) {
    ratio = (eb + 1) / (ea + 1);
    result = true;
  } else {
    ratio = (ea + 1) / (eb + 1);
  }
  if (ratio > 0.1 && a.KeyRelation && b.KeyRelation) {
    if (a.KeyRelation->NoDuplicates && !b.KeyRelation->NoDuplicates) {
      result = true;
      LogVerbose("2 is better, unique relation key");
    } else if (b.KeyRelation->NoDuplicates && !a.KeyRelation->NoDuplicates) {
      result = false;
      LogVerbose("1 is better, unique relation key");
    }
  }
  if (IsVerbose()) LogVerbose("Picked " + zkSqlTableDisplayName(result ? *b.Table : *a.Table) + " as better table");
  return result;
}

void TzkSqlRowBuilder::EstimateRange(TzkSqlRowRange& range, TzkSqlFactorList* filters) {
  TzkSqlTableProxy& table = *range.Table;
  if (!filters || filters->empty()) {
    range.EstimatedRows = QuickCount(table);
    return;
  }
  // The table as it was afterwards: its active index may serve others (a
  // sorted result's lookups), and each plan range sets its own range.
  const std::string active = table.GetActiveIndexName();
  TzkSqlTableProxy* tablePtr = &table;
  struct TRestore {
    TzkSqlTableProxy* table;
    const std::string& active;
    ~TRestore() {
      try {
        static_cast<void>(table->ResetRange());  // 0 for a table cursor
        table->SetActiveIndex(active);
      } catch (...) {
        // The estimate's own failure is the one reported.
      }
    }
  } restore{tablePtr, active};
  bool empty = false;
  const bool ranged = ApplyFilterRange(&table, *filters, &empty);
  if (ranged && empty)
    range.EstimatedRows = 0;
  else if (ranged)
    range.EstimatedRows = QuickCount(table);
  else
    range.EstimatedRows = UnrangedFilterEstimate(table, *filters, QuickCount(table));
}

int64_t TzkSqlRowBuilder::UnrangedFilterEstimate(TzkSqlTableProxy& table, TzkSqlFactorList& filters, int64_t rows) {
  // Filters no index serves still drop rows: the table's count alone made
  // a filtered table look as large as an unfiltered partner, and a hash
  // join then built its table over the partner's every row. Each filter
  // keeps a tenth for an equality with a value, a third otherwise (ranges,
  // LIKE, OR-lists, expressions), never less than one row of a table that
  // has rows.
  if (rows <= 1) return rows;
  int64_t estimate = rows;
  for (const std::unique_ptr<TzkSqlCondFactor>& factor : filters) {
    TzkSqlFieldProxy* field = nullptr;
    TzkSqlRelOp op = roNone;
    TzkSqlNode* value = nullptr;
    bool exact = false, nullRelation = false;
    const bool keyed = factor && FactorKeyRelation(factor.get(), context_, &table, field, op, value, exact,
                                                   nullRelation, true);
    estimate /= keyed && op == roEqual && !nullRelation ? kEqualityKeeps : kFilterKeeps;
    if (estimate <= 1) return 1;
  }
  return estimate;
}

// ---- Plan log ------------------------------------------------------------------------------------

void TzkSqlRowBuilder::LogIndices() {
  if (!IsVerbose()) return;
  static const char* const kKinds[] = {"Unique", "Unique (ignore nulls)", "Allow Dups"};
  static const char* const kNulls[] = {"nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"};
  LogVerbose("Indices");
  LogVerbose("-------");
  for (int32_t r = 0; r < rowRanges_->GetCount(); ++r) {
    TzkSqlTableProxy& table = *rowRanges_->GetItem(r)->Table;
    Indent();
    LogBlank();
    LogVerbose("Table: " + zkSqlTableDisplayName(table));
    Indent();
    const int32_t count = table.GetIndexCount();
    if (count > 0) {
      LogVerbose("Indices:");
      Indent();
      for (int32_t i = 0; i < count; ++i) {
        std::string name;
        table.GetIndexName(i, name);
        const TIndexFacts facts = IndexFacts(table, name);
        LogVerbose(zkFormat("ix#:%d (%s), %s, %s, segments:%d", i, name, facts.duplicates < 3 ? kKinds[facts.duplicates] : "",
                            facts.filtered ? "Filtered" : "Unfiltered", facts.segmentCount));
        Indent();
        if (facts.segmentCount == 0) LogVerbose("no segments");
        for (int32_t s = 0; s < facts.segmentCount && s < static_cast<int32_t>(facts.segments.size()); ++s) {
          const TzkSqlIndexSegmentInfo& segment = facts.segments[static_cast<size_t>(s)];
          TzkSqlFieldProxy* field = table.GetField(segment.fieldNumber);
          LogVerbose(zkFormat("seg#:%d, %s, %s, %s, %s", s, field ? field->GetName() : std::string(),
                              segment.ascending ? "ascending" : "descending",
                              segment.ignoreCase ? "case-insensitive" : "case-sensitive",
                              segment.nullBehaviour < 5 ? kNulls[segment.nullBehaviour] : ""));
        }
        Outdent();
      }
      Outdent();
    } else {
      LogVerbose("No indices");
    }
    Outdent();
    Outdent();
  }
  LogVerbose("=======");
}

void TzkSqlRowBuilder::LogPlan(const std::string& title, const TzkSqlRowRangeList& plan) {
  if (!IsVerbose()) return;
  LogBlank();
  LogVerbose(title + " TRUE");
  Indent();
  for (int32_t i = 0; i < plan.GetCount(); ++i) {
    const TzkSqlRowRange& range = *plan.GetItem(i);
    LogVerbose(zkSqlTableDisplayName(*range.Table));
    const TzkSqlKeyRelation* relation = range.KeyRelation.get();
    if (!relation || !relation->Factor) {
      LogVerbose("No relation found");
      continue;
    }
    LogVerbose(zkFormat("Number of columns in relation: %d", relation->GetDepth()));
    std::string line = "(";
    for (int32_t s = 0; s < relation->GetDepth(); ++s) {
      const TzkSqlKeySegment& segment = relation->GetSegment(s);
      line += " Column name:" + (segment.Field ? segment.Field->GetName() : std::string()) +
              " Primary argument expression:" + NodeText(segment.Value) + " Operator:" +
              std::string(zkSqlRelOpText(segment.Operator));
      if (segment.SecondFactor)
        line += " Secondary argument expression:" + NodeText(segment.SecondValue) + " Operator:" +
                std::string(zkSqlRelOpText(segment.SecondOperator));
    }
    LogVerbose(line + ")");
    LogVerbose("Index name:" + relation->IndexName);
  }
  Outdent();
}

void TzkSqlRowBuilder::LogAccessPath(const TzkSqlRowRangeList& plan) {
  if (!IsLogging()) return;
  LogBlank();
  Log("Using access path:");
  LogBlank();
  Indent();
  for (int32_t i = plan.GetCount() - 1; i >= 0; --i) {
    const TzkSqlRowRange& range = *plan.GetItem(i);
    Indent();
    Log("Table:" + zkSqlTableDisplayName(*range.Table) + " (Estimated records: " +
        std::to_string(range.EstimatedRows) + ")");
    if (const TzkSqlKeyRelation* relation = range.KeyRelation.get()) {
      Log("Index name:" + relation->IndexName);
      for (int32_t s = 0; s < relation->GetDepth(); ++s) {
        const TzkSqlKeySegment& segment = relation->GetSegment(s);
        const std::string column = segment.Field ? segment.Field->GetName() : std::string();
        Log(zkFormat("Primary relation:%s %s %s", column, std::string(zkSqlRelOpText(segment.Operator)),
                     NodeText(segment.Value)));
        if (segment.SecondFactor)
          Log(zkFormat("Secondary relation:%s %s %s", column, std::string(zkSqlRelOpText(segment.SecondOperator)),
                       NodeText(segment.SecondValue)));
      }
    } else {
      Log("no relation");
    }
    LogBlank();
  }
  for (int32_t i = 0; i < plan.GetCount(); ++i) Outdent();
  Outdent();
  Log(kDashes60);
}

void TzkSqlRowBuilder::LogKeyRelationDetails(const TzkSqlKeyRelation& relation) {
  if (!IsVerbose()) return;
  LogVerbose(std::string(15, '-'));
  LogVerbose("Conditional factor:" + NodeText(relation.Factor));
  LogVerbose("Index name:" + relation.IndexName);
  LogVerbose(zkFormat("Columns in the key:%d", relation.IndexSegmentCount));
  LogVerbose(zkFormat("Columns in the relation:%d", relation.GetDepth()));
  for (int32_t s = 0; s < relation.GetDepth(); ++s) {
    const TzkSqlKeySegment& segment = relation.GetSegment(s);
    const std::string column = segment.Field ? segment.Field->GetName() : std::string();
    LogVerbose(zkFormat("Primary relation:%s %s %s", column, std::string(zkSqlRelOpText(segment.Operator)),
                        NodeText(segment.Value)));
    if (segment.SecondFactor)
      LogVerbose(zkFormat("Secondary relation:%s %s %s", column, std::string(zkSqlRelOpText(segment.SecondOperator)),
                          NodeText(segment.SecondValue)));
  }
  LogVerbose(std::string(15, '='));
}
