// Automatic join indexes of the row builder (part of unit zksqlTableExp):
// when a join leaves tables that no plan reaches through a key, indexes on
// the columns the condition compares with = or IN are added and the plans
// made again.
//
// Every automatic index is an extra index of its table proxy (a side
// table filled from the table when a plan first reads through it, with
// the proxy's redundancy test) and
// lives for the one execution that built it: Execute drops it at its end,
// failure included, and clears the optimised flag so that the next
// execution plans again. A side table is a snapshot: kept longer, a later
// execution (or another session, or an INSERT in the same loop) would look
// rows up in stale data; and a real index added to a result table on
// every execution would pile up "$AUTO_JOIN_INDEX#n" with the same columns.
#include "zkllClock.h"
#include "zkllFormat.h"
#include "zksqlConditions.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlMetaTables.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"

namespace {

// The fewest rows a table needs for an automatic index on one column.
constexpr int64_t kSingleColumnIndexRows = 64;

bool IsEligibleType(TzkFieldType type) {
  switch (type) {
    case zktChar: case zktWideChar: case zktByte: case zktWord16: case zktWord32: case zktInt8: case zktInt16:
    case zktInt32: case zktInt64: case zktAutoInc: case zktDate: case zktTime: case zktDateTime:
    case zktShortString: case zktNullString: case zktWideString: case zktRecRev: case zktGuid:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TzkSqlRowBuilder::IsFullyOptimized() {
  for (const auto& plan : plans_) {
    for (int32_t i = 0; i < plan->GetCount(); ++i) {
      if (!plan->GetItem(i)->KeyRelation) {
        LogVerbose("Not fully optimized");
        return false;
      }
    }
  }
  return true;
}

bool TzkSqlRowBuilder::IsOutermostEverywhere(const TzkSqlTableProxy& table) const {
  if (plans_.empty()) return false;
  for (const auto& plan : plans_) {
    if (plan->GetCount() == 0 || plan->GetItem(plan->GetCount() - 1)->Table != &table) return false;
  }
  return true;
}

void TzkSqlRowBuilder::MarkKeyedRanges() {
  keyedTables_.clear();
  for (const auto& plan : plans_) {
    for (int32_t i = 0; i + 1 < plan->GetCount(); ++i) {
      if (plan->GetItem(i)->KeyRelation) keyedTables_.push_back(plan->GetItem(i)->Table);
    }
  }
}

std::string TzkSqlRowBuilder::MakeAutoIndexName(const TzkSqlTableProxy& table) {
  for (int32_t n = 1;; ++n) {
    std::string name = "$AUTO_JOIN_INDEX#" + std::to_string(n);
    if (!table.IndexExists(name)) return name;
  }
}

bool TzkSqlRowBuilder::SuggestIndexes() {
  if (rowRanges_->GetCount() <= 1 || !condition_) return false;
  // Only with the optimiser, which plans again afterwards.
  if ((zkSqlJoinStrategyMask() & zkSqlOptimizerAllowed) == 0) return false;
  if (IsVerbose()) {
    LogBlank();
    LogVerbose("Looking for possible index additions");
  }
  bool suggested = false;
  for (int32_t r = 0; r < rowRanges_->GetCount(); ++r) {
    TzkSqlTableProxy& table = *rowRanges_->GetItem(r)->Table;
    if (std::find(keyedTables_.begin(), keyedTables_.end(), &table) != keyedTables_.end()) continue;
    Indent();
    if (IsVerbose()) LogVerbose("Table:" + zkSqlTableDisplayName(table));
    if (auto* meta = dynamic_cast<TzkSqlDicTable*>(&table); meta && outerKind_ != zkSqlOuterNone) {
      meta->Materialize();
      if (select_ && select_->Where) rowRanges_->GetItem(0)->Table->ApplyConditionHint(select_);
    }
    if (!table.GetCursor() || QuickCount(table) <= 1) {
      LogVerbose("Table too small");
      Outdent();
      continue;
    }
    TzkSqlStringArray columns;
    const auto has = [&](const std::string& name) {
      return std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return zkAnsiSameText(c, name); });
    };
    for (int32_t t = 0; t < condition_->GetTermCount(); ++t) {
      TzkSqlCondTerm& term = *condition_->GetTerm(t);
      if (IsVerbose()) LogVerbose(zkFormat("Term %d : %s", t, zkSqlNodeText(term)));
      Indent();
      for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
        TzkSqlCondFactor* factor = term.GetFactor(f);
        if (zkSqlIsQueryInFactor(factor)) continue;
        TzkSqlFieldProxy* column = nullptr;
        TzkSqlRelOp op = roNone;
        TzkSqlNode* argument = nullptr;
        bool sameCase = false, nullRelation = false;
        if (!FactorKeyRelation(factor, context_, &table, column, op, argument, sameCase, nullRelation, true)) continue;
        if (!column || column->GetOwner() != &table || nullRelation || !IsEligibleType(column->GetType())) continue;
        if (op != roEqual && op != roIn) continue;
        if (IsVerbose()) {
          LogVerbose(zkFormat("Factor:%d : %s", f, zkSqlNodeText(*factor)));
          Indent();
          LogVerbose("Relation:");
          LogVerbose("Column name, operator, arg expression, same case");
          LogVerbose(column->GetName() + ", " + std::string(zkSqlRelOpText(op)) + ", " +
                     (argument ? zkSqlNodeText(*argument) : std::string()) + ", " + (sameCase ? "1" : "0"));
          Outdent();
        }
        if (has(column->GetName())) continue;
        if (op == roEqual)
          columns.insert(columns.begin(), column->GetName());
        else
          columns.push_back(column->GetName());
      }
      Outdent();
    }
    if (!columns.empty()) {
      AddIndexCombinations(table, columns);
      suggested = true;
    }
    Outdent();
  }
  LogBlank();
  return suggested;
}

void TzkSqlRowBuilder::AddIndexCombinations(TzkSqlTableProxy& table, const TzkSqlStringArray& columns) {
  const size_t n = columns.size();
  // One column: its own index, unless the table already drives the loop or
  // is small. Without it a table related to the others through one column
  // only (the ends of a chain) stayed unindexed and was scanned once per row
  // of the levels outside it; the outermost level is read once whatever its
  // key, and a scan of a few rows costs less than making an index table.
  if (n == 1) {
    if (!IsOutermostEverywhere(table) && QuickCount(table) > kSingleColumnIndexRows)
      AddAutoIndex(table, {columns.front()});
    return;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i != j) AddAutoIndex(table, {columns[i], columns[j]});
      }
    }
    return;
  }
  for (size_t i = 0; i < std::min<size_t>(n, 6); ++i) AddAutoIndex(table, {columns[i]});
}

void TzkSqlRowBuilder::AddAutoIndex(TzkSqlTableProxy& table, TzkSqlStringArray columns) {
  const uint64_t started = zkTickCount64();
  if (IsVerbose()) {
    LogVerbose("Suggested key:");
    Indent();
    for (size_t k = 0; k < columns.size(); ++k) LogVerbose(std::to_string(k) + ":" + columns[k]);
    Outdent();
  }
  // A side table is made in the table's SQL database; a table reached
  // otherwise gets none.
  if (!dynamic_cast<TzkSqlDatabaseProxy*>(table.GetDatabaseProxy())) {
    LogVerbose(" rejected as redundant or sub-optimal");
    return;
  }
  for (;;) {
    const std::string name = MakeAutoIndexName(table);
    if (IsVerbose()) {
      std::string list;
      for (size_t k = 0; k < columns.size(); ++k) list += (k ? ", " : "") + columns[k];
      LogVerbose(" Adding index to table " + zkSqlTableDisplayName(table) + " (" + list + ")");
    }
    try {
      // Deferred for a SELECT's rows: the rows are copied when a plan
      // first reads through the index, so a combination the plans pass
      // over costs its empty side table only. Another owner (an UPDATE or
      // DELETE over a join) may change a table between its plans' terms:
      // its indexes are snapshots taken before any row is delivered.
      if (table.AddExtraIndex(name, columns, select_ != nullptr))
        autoIndexes_.emplace_back(&table, name);
      else
        LogVerbose(" rejected as redundant or sub-optimal");
      break;
    } catch (const std::exception& e) {
      if (std::string(e.what()).find("data dictionary is read only") != std::string::npos && columns.size() >= 2) {
        columns.pop_back();
        continue;
      }
      LogVerbose("add index failed");
      throw;
    }
  }
  if (IsVerbose()) LogVerbose(" elapsed:" + std::to_string(zkTickCount64() - started));
}

void TzkSqlRowBuilder::DropAutoIndexes() noexcept {
  if (autoIndexes_.empty()) return;
  for (auto& [table, name] : autoIndexes_) {
    try {
      table->DropExtraIndex(name);
    } catch (...) {
      // A table that cannot switch back keeps reading; the side table is
      // gone either way.
    }
  }
  autoIndexes_.clear();
  // Plans may name the dropped indexes: the next execution plans again.
  optimized_ = false;
  plans_.clear();
  relationsUsed_ = false;
}
