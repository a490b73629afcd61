// SELECT result building: Execute, the kept result and its rebuild rule,
// the plain (ungrouped) path with hidden ORDER BY columns, DISTINCT, TOP
// and row numbers, and SELECT ... INTO.
//
// Limit and offset of TOP: the row builder cuts rows while it reads only
// when it reads them in the final order and they are known to be
// distinct; otherwise every row is read and ApplyTop cuts the sorted,
// duplicate-free result, START included.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "zkllFormat.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlConditionalForms.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlJoin.h"
#include "zksqlProxies.h"
#include "zksqlProxyExceptions.h"
#include "zksqlRowBuilder.h"
#include "zksqlSelectInternal.h"
#include "zksqlTableExp.h"
#include "zksrServerCursorMapping.h"

void TzkSqlRowBuilderDeleter::operator()(TzkSqlRowBuilder* builder) const noexcept { delete builder; }

namespace {

using zksqlselect::TResultTransaction;

// A record batch of a table: ended cancelled unless Done was called. A
// replacing batch's records replace the table's when it is done
// (Replacing() false: the caller empties the table itself).
class TBatch {
 public:
  explicit TBatch(TzkSqlTableProxy& table, bool replacing = false) : table_(table) {
    if (replacing)
      replacing_ = table_.BeginReplacingBatch();
    else
      table_.BeginBatch();
  }
  bool Replacing() const noexcept { return replacing_; }
  ~TBatch() {
    if (done_) return;
    try {
      table_.EndBatch(true);
    } catch (...) {
    }
  }
  TBatch(const TBatch&) = delete;
  TBatch& operator=(const TBatch&) = delete;
  void Done() {
    done_ = true;
    table_.EndBatch(false);
  }

 private:
  TzkSqlTableProxy& table_;
  bool replacing_ = false;
  bool done_ = false;
};

bool IsSystemRowFactor(TzkSqlFac* factor) {
  TzkSqlFacFunc* function = nullptr;
  return factor && factor->AsFunction(function) && function &&
         zkSqlNodeAs<TzkSqlsfSystemRow>(function->Operand()) != nullptr;
}

bool IsSystemRowExpression(TzkSqlSimpleExpression* e) { return e && IsSystemRowFactor(e->SingleFactor()); }

}  // namespace

bool zksqlselect::HasAncestorNamed(const TzkSqlNode* node, std::initializer_list<std::string_view> names) {
  for (const TzkSqlNode* p = node->Parent(); p; p = p->Parent()) {
    for (std::string_view name : names)
      if (p->ClassInfo().Name() == name) return true;
    // The root statement that owns an ancestor counts as well.
    if (const TzkSqlNode* root = p->OwnerRoot())
      for (std::string_view name : names)
        if (root->ClassInfo().Name() == name) return true;
  }
  return false;
}

// ---- Entry points ----------------------------------------------------------------------------------

TzkSqlTableProxy* TzkSqlSELECT::GetResultTable(TzkSqlContext* context, bool execute) {
  if (!GetIntoTableName().empty()) throw Exception("\"INTO\" cannot be used in this context");
  EnsureResult(context, execute, false);
  return result_.get();
}

bool TzkSqlSELECT::MustRebuild(TzkSqlContext* context) {
  // A result of an earlier execution of the request has outlived its data.
  if (result_ && resultExecution_ != ExecutionNumber()) return true;
  return RebuiltPerUse(context);
}

bool TzkSqlSELECT::RebuiltPerUse(TzkSqlContext* context) {
  return OuterResolved || (context && context->ReEvaluate) || IsCorrelated(context) || IsUnderLoopOrSet();
}

void TzkSqlSELECT::EnsureResult(TzkSqlContext* context, bool execute, bool twoRows) {
  std::unique_ptr<TzkSqlTableProxy> refill;
  if (result_ && (resultStale_ || MustRebuild(context) || (execute && !ResultExecuted))) {
    ResultExecuted = false;
    refill = std::move(result_);
    resultStale_ = false;
  }
  if (!Prepared) Prepare(!execute, context);
  if (result_) return;
  int32_t rowsRead = 0;
  TzkSqlTableProxy* previous = refill.get();
  std::unique_ptr<TzkSqlTableProxy> built = BuildResult(context, execute, twoRows, std::move(refill), rowsRead);
  static_cast<void>(previous);
  SetKeptResult(std::move(built));
  ResultExecuted = execute;
}

void TzkSqlSELECT::Reexecute(TzkSqlContext* context) {
  if (result_) resultStale_ = true;
  memberSetExecution_ = -1;
  fewRowsExecution_ = -1;
  EnsureResult(context, true, false);
  ResultExecuted = true;
}

TzkSqlReexecuteHook TzkSqlSELECT::GetReexecuteHook() {
  if (OuterResolved || IsInRoutineOrLoop()) return TzkSqlReexecuteHook::Of<TzkSqlSELECT, &TzkSqlSELECT::Reexecute>(this);
  return {};
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::BuildResult(TzkSqlContext* context, bool execute, bool twoRows,
                                                          std::unique_ptr<TzkSqlTableProxy> refill,
                                                          int32_t& rowsRead) {
  TzkSqlUseGuard use(*this);
  if (Prepared) {
    // Derived results of an earlier execution are refilled first; one that
    // is another object now (its query was prepared again, say after its
    // table changed shape) means a whole new preparation: the select list,
    // the conditions and the star expansions point at the old one's fields.
    bool moved = false;
    for (int32_t i = 0; i < OpenedTables().GetCount(); ++i) moved = RefreshOpenedTable(context, i) || moved;
    if (moved || !SubqueryColumnsStand(context)) DoUnprepare();
  }
  if (!Prepared) Prepare(false, context);
  // The cut of the last build is this build's own.
  rowsCutWhileReading_ = false;
  spareRefill_.reset();
  // Whatever path builds, the columns count as used from here on.
  struct TColumnsUsed {
    bool& asPrepared;
    ~TColumnsUsed() { asPrepared = false; }
  } columnsUsed{columnsAsPrepared_};
  std::unique_ptr<TzkSqlTableProxy> built;
  if (Having || HasAggregates_ || GroupBy) {
    columnsAsPrepared_ = false;
    if (GroupBy) {
      built = ExecuteGrouped(context, execute, std::move(refill), rowsRead);
      // nullptr: counted along an index by the DISTINCT step.
      if (!built) built = BuildPlainResult(context, execute, twoRows, std::move(spareRefill_), rowsRead);
    } else {
      built = ExecuteAggregates(context, execute, std::move(refill), rowsRead);
    }
  } else {
    built = BuildPlainResult(context, execute, twoRows, std::move(refill), rowsRead);
  }
  std::unique_ptr<TzkSqlTableProxy> spare = std::move(spareRefill_);
  if (spare && built && spare->GetFieldCount() == built->GetFieldCount()) {
    bool same = true;
    for (int32_t i = 0; i < built->GetFieldCount() && same; ++i)
      same = spare->GetField(i)->GetType() == built->GetField(i)->GetType() &&
             spare->GetField(i)->GetName() == built->GetField(i)->GetName();
    if (same) {
      spare->ReplaceCursor(std::move(built));
      return spare;
    }
  }
  return built;
}

TzkSqlRowBuilder& TzkSqlSELECT::EnsureRowBuilder(TzkSqlContext* context) {
  if (!rowBuilder_) {
    rowBuilder_.reset(new TzkSqlRowBuilder(context, IsSubqueryOperand(), CopyBlobs(), Where.get(), GetBlock(),
                                           &GetDatabaseProxy(), nullptr, this));
    for (int32_t i = 0; i < OpenedTables().GetCount(); ++i)
      rowBuilder_->AddRange(OpenedTables().GetItem(i)->GetTable());
  }
  return *rowBuilder_;
}

// ---- The plain path ------------------------------------------------------------------------------------

std::unique_ptr<TzkSqlTableProxy> TzkSqlSELECT::BuildPlainResult(TzkSqlContext* context, bool execute, bool twoRows,
                                                               std::unique_ptr<TzkSqlTableProxy> refill,
                                                               int32_t& rowsRead) {
  if (Parent() && Parent()->ClassInfo().Name() == "TzkSqlCPExists") twoRows = true;
  std::unique_ptr<TzkSqlTableProxy> result;
  // A build for Execute: `refill` is the table the last execution handed
  // out (or nothing); it is filled again only when the columns defined
  // below give its layout exactly.
  const bool forHandOut = buildingForHandOut_;
  buildingForHandOut_ = false;
  builtLayout_.clear();
  builtCursor_ = nullptr;
  std::unique_ptr<TzkSqlTableProxy> handedOut = forHandOut ? std::move(refill) : nullptr;
  // A kept table's rows are deleted inside the fill's transaction (an
  // implicit transaction of their own was a tenth of a one-row execution),
  // or before anything else reads or hands over the table.
  bool emptyFirst = false;
  const auto emptyKept = [&] {
    if (!emptyFirst) return;
    emptyFirst = false;
    result->DeleteAllRecords();
  };
  // The kept table of the last execution with its columns set up: filled
  // again through them (see keptColumnsTable_).
  const bool keptColumns = handedOut && handedOut.get() == keptColumnsTable_ && Prepared && rowBuilder_ &&
                           keptColumnsPreparation_ == preparations_ &&
                           rowBuilder_->ColumnsGeneration() == keptColumnsGeneration_;
  keptColumnsTable_ = nullptr;
  keptColumnsCandidate_ = nullptr;
  if (keptColumns) {
    builtLayout_ = handedOutLayout_;
    result = std::move(handedOut);
    builtCursor_ = result->GetCursor();
    emptyFirst = true;
  }
  bool reusing = false;
  if (!keptColumns && refill && refill->IsTemporary() && refill->GetFieldCount() == Columns().GetCount()) {
    reusing = true;
    bool hiddenDefined = false;
    for (int32_t i = 0; i < Columns().GetCount() && reusing; ++i) {
      reusing = refill->GetField(i)->GetType() == Columns().GetItem(i)->Definition()->GetType(context);
      hiddenDefined = hiddenDefined || Columns().GetItem(i)->Hidden();
    }
    // Columns without the hidden ORDER BY ones they need (a new
    // preparation, or a refill that lost them to an enclosing query) are
    // defined again below.
    if (reusing && !hiddenDefined && !GetHiddenOrderColumns(context).empty()) reusing = false;
  }
  if (reusing) {
    refill->DeleteAllRecords();
    result = std::move(refill);
  } else {
    spareRefill_ = std::move(refill);
    ResultExecuted = false;
  }
  // Live results are tried by Execute before any build.
  LiveRequested = false;
  if (!SelectList || SelectList->GetCount() == 0) throw Exception("Query has no result columns.");

  if (!reusing && !keptColumns) {
    // The columns of the select list, then the hidden ORDER BY columns
    // (defined anew: an earlier build may have appended them). The hidden
    // ones are asked for only once the select list's columns stand alone:
    // an ORDER BY name matched against an earlier build's hidden column
    // counted as selected, and that build's next execution lacked it.
    if (!columnsAsPrepared_) {
      Columns().Clear();
      for (int32_t i = 0; i < SelectList->GetCount(); ++i) SelectList->GetItem(i)->DefineColumn(this);
    }
    columnsAsPrepared_ = false;
    const std::vector<std::string> hidden = GetHiddenOrderColumns(context);
    if (Distinct && !hidden.empty())
      throw Exception("For DISTINCT queries, ORDER BY can list only items present in the selection list");
    for (const std::string& name : hidden) {
      std::string qualifier, column;
      const size_t point = name.find('.');
      if (point == std::string::npos) {
        column = name;
      } else {
        qualifier = zkStripQuotes(name.substr(0, point));
        column = zkStripQuotes(name.substr(point + 1));
      }
      auto expression = std::make_unique<TzkSqlSimpleExpression>(this);
      auto term = std::make_unique<TzkSqlTerm>(expression.get());
      auto factor = std::make_unique<TzkSqlFacColumn>(term.get());
      auto ref = std::make_unique<TzkSqlFieldRef>(factor.get());
      ref->SetQualifier(qualifier);
      ref->SetName(column);
      factor->SetFieldRef(std::move(ref));
      term->AddFactor(std::move(factor));
      expression->AddTerm(std::move(term));
      Columns().AddOwned(qualifier.empty() ? column : qualifier + "." + column, std::move(expression), true);
    }
    // Described, not defined: the definition list is made only for a
    // table built from nothing (a parked table of the layout, or the one
    // handed out last time, serves without it).
    std::vector<TzkSqlResultColumn> described;
    DescribeResultColumns(described, context);
    std::string layout = TzkSqlDatabaseProxy::ResultLayoutKey(described);
    if (forHandOut) {
      builtLayout_ = layout;
      if (handedOut && !builtLayout_.empty() && builtLayout_ == handedOutLayout_) {
        result = std::move(handedOut);
        emptyFirst = true;
      }
    }
    if (!result) result = GetDatabaseProxy().CreateResultTable(this, described, std::move(layout));
    if (forHandOut) builtCursor_ = result->GetCursor();
  }

  // A result read by an enclosing node (a derived table, a view, a set
  // operation's operand, CREATE TABLE AS) loses its hidden ORDER BY columns
  // once ordered: they are never one of its columns. IN and MATCH operands
  // look their values up through the visible columns of their sorted copy.
  const std::string_view parentClass = Parent() ? Parent()->ClassInfo().Name() : std::string_view();
  const bool sortedOperand = (parentClass == "TzkSqlInSub" && !DistinctWanted) || parentClass == "TzkSqlCPMatch";
  bool dropHidden = false;
  if (!forHandOut && !sortedOperand && Parent())
    for (int32_t i = 0; i < Columns().GetCount() && !dropHidden; ++i) dropHidden = Columns().GetItem(i)->Hidden();
  const bool build = !Where || !Where->IsStatic(context) || Where->Evaluate(context) == stTrue;
  bool rowsKnownDistinct = false;
  bool rowsSortedByIndex = false;
  if (build) {
    TzkSqlRowBuilder& builder = EnsureRowBuilder(context);
    if (!keptColumns) builder.ResetColumns();
    // A refill through kept columns has its columns set up; their source
    // fields serve only DISTINCT and a JOIN node's exchange (a temporary
    // FROM table) below, and are not looked up without them.
    const bool sourcesRead = !keptColumns || Distinct || DistinctWanted ||
                             (OpenedTables().GetCount() == 1 && OpenedTables().GetItem(0)->GetTable() &&
                              OpenedTables().GetItem(0)->GetTable()->IsTemporary());
    std::vector<TzkSqlFieldProxy*> sources;
    if (sourcesRead) sources.reserve(static_cast<size_t>(Columns().GetCount()));
    for (int32_t i = 0; sourcesRead && i < Columns().GetCount(); ++i) {
      auto* expression = static_cast<TzkSqlSimpleExpression*>(Columns().GetItem(i)->Definition());
      TzkSqlFieldProxy* source = nullptr;
      if (expression->GetSourceField(context, source) && source) {
        if (!keptColumns) builder.AddColumn(source, result->GetField(i));
        sources.push_back(source);
      } else if (!keptColumns) {
        builder.AddExpressionColumn(expression, result->GetField(i));
      }
    }
    const bool allSources = static_cast<int32_t>(sources.size()) == Columns().GetCount();
    // The computed columns a kept table may keep: scalar sub-queries
    // (BuildResult prepares again when one's shape changed).
    bool keepableColumns = allSources || keptColumns;
    if (!keepableColumns) {
      int32_t computed = 0;
      for (const TSubqueryColumn& column : subqueryColumns_)
        if (column.column < Columns().GetCount()) ++computed;
      keepableColumns = static_cast<size_t>(computed) == Columns().GetCount() - sources.size();
    }

    const bool distinct = Distinct || DistinctWanted;
    std::string orderIndex;
    TzkSqlTableProxy* single = OpenedTables().GetCount() == 1 ? OpenedTables().GetItem(0)->GetTable() : nullptr;
    if (distinct && execute) {
      LogVerbose("*** Distinct query");
      if (single && !single->IsTemporary() && allSources) {
        TzkSqlStringArray names;
        for (TzkSqlFieldProxy* field : sources) names.push_back(field->GetName());
        rowsKnownDistinct = single->HasIndexWithinColumns(names, DistinctNullKeysTolerated);
        if (DistinctWanted && !rowsKnownDistinct) {
          orderIndex = single->FindIndexForFields(sources, false, true, false, false);
          if (!orderIndex.empty()) single->SetActiveIndex(orderIndex);
        }
      }
    }

    // Key iteration: the keys of an index give the distinct rows (and the
    // counts of a grouped query) without reading records.
    bool iterated = false;
    bool iterationOrdered = false;
    if (distinct && execute && (!DistinctWanted || !orderIndex.empty()) && !IsInRoutineOrLoop()) {
      if (std::unique_ptr<TzkSqlTableProxy> keys = KeyIterateResult(context, twoRows, iterationOrdered)) {
        result = std::move(keys);
        emptyFirst = false;  // the kept table went with the old pointer
        iterated = true;
        rowsKnownDistinct = true;
      }
    }

    // A plain projection of a JOIN node's whole result, column for column
    // in its order: the node's rows become this result's by an exchange of
    // the two tables' cursors instead of a second copy of every row.
    bool handedOver = false;
    if (execute && !iterated && single && single->IsTemporary() && allSources && !distinct && !twoRows && !Where &&
        !GroupBy && !Having && !HasAggregates_ && !IsInRoutineOrLoop() &&
        single->GetFieldCount() == Columns().GetCount()) {
      bool columnForColumn = true;
      for (int32_t i = 0; i < Columns().GetCount() && columnForColumn; ++i)
        columnForColumn = sources[static_cast<size_t>(i)] == single->GetField(i);
      auto* join = columnForColumn ? dynamic_cast<TzkSqlJoinTableExp*>(single->GetOwnerNode()) : nullptr;
      if (join && join->ResultTable() == single) {
        emptyKept();
        if (join->HandOverResult(*result)) {
          handedOver = true;
          rowsRead = result->GetRecordCount();
        }
      }
    }

    if (execute && !iterated && !handedOver) {
      TzkSqlDatabaseProxy& database = GetDatabaseProxy();
      builder.TargetTable = result.get();
      builder.OrderRequested = OrderBy != nullptr;
      // Rows not known to be distinct are read whole: a limit would cut
      // before the duplicates go.
      bool topLimit = false;
      builder.RowLimit = -1;
      builder.RowOffset = 0;
      if (!distinct || rowsKnownDistinct) {
        if (TopCount >= 0 && !TopPercent) {
          builder.RowLimit = twoRows ? std::min<int64_t>(TopCount, 2) : TopCount;
          builder.RowOffset = TopStart > 1 ? TopStart - 1 : 0;
          topLimit = true;
        } else if (twoRows && !(TopCount >= 0 && TopPercent)) {
          builder.RowLimit = 2;
        }
      }
      if (OrderBy && !Distinct) {
        builder.OrderByScope = &OrderByScope();
        if (!keptColumns || keptOrderGeneration_ == 0 || builder.OrderGeneration() != keptOrderGeneration_)
          builder.SetOrderDescriptor(CreateOrderByIndex(this, context, *result->GetCursor()->GetTableDescriptor(),
                                                        nullptr, false, true, 0));
        keptOrderGeneration_ = builder.OrderGeneration();
      } else {
        builder.OrderByScope = nullptr;
        builder.SetOrderDescriptor(nullptr);
        keptOrderGeneration_ = 0;
      }
      builder.ContainsPredicate = Where ? Where->GetContainsPredicate() : nullptr;
      if (builder.ContainsPredicate && OpenedTables().GetCount() > 1)
        throw Exception("CONTAINS search on multi-table queries is not currently supported");
      // The build runs in a level of its own (outside a transaction the
      // statement's snapshot), rolled back on a failure. A private result
      // table's row found by the unique key needs none, whether the table
      // is the kept one refilled or the first execution's (a text sent
      // alone included): the table's writes are in its own transaction,
      // and the one index search and record read run under one table
      // access, which sees one committed state outside a transaction and
      // the transaction's current level inside one. The level starts only
      // when the lookup declines, or before it when the lookup evaluates
      // more than its key (other factors of the WHERE, computed columns):
      // those may read other tables, which the level's one state keeps
      // consistent with the row.
      std::optional<TResultTransaction> transaction;
      const bool levelFree = (keptColumns || forHandOut) && TzkSqlDatabaseProxy::IsPrivateResult(*result) &&
                             KeyedReadsAlone(context, builder);
      if (!levelFree) transaction.emplace(database);
      {
        // The kept table's rows are replaced by the batch's as it ends
        // (overwritten in place when as many), unless it cannot batch.
        TBatch batch(*result, emptyFirst);
        if (batch.Replacing())
          emptyFirst = false;
        else
          emptyKept();
        if (!(keptColumns || forHandOut) || !ReadKeyedRow(context, builder, rowsRead, transaction.has_value())) {
          if (!transaction) transaction.emplace(database);
          builder.Execute(context, UseIndexes(), rowsRead, nullptr, zkSqlOuterNone);
        }
        batch.Done();
      }
      if (transaction) transaction->Commit();
      rowsCutWhileReading_ = topLimit && builder.LimitApplied();
      // The rows came in the index's order only when the builder read the
      // one table through it in one scan.
      rowsSortedByIndex = !orderIndex.empty() && single->GetActiveIndexName() == orderIndex &&
                          (!Where || Where->GetTermCount() <= 1) && !builder.UsedPlan();
    }
    emptyKept();
    if (distinct && execute && !rowsKnownDistinct)
      result->ReplaceCursor(
          result->CopyDistinct(context, this, true, true, true, IsInView() ? 1 : 0, rowsSortedByIndex));

    if (execute) {
      if (!sortedOperand || !rowsCutWhileReading_) {
        const bool sorted = iterated ? iterationOrdered : !handedOver && builder.OutputOrderState() == zkSqlRowsSorted;
        if (!sorted) SortResult(context, *result);
        ApplyTop(*result);
      }
      if (sortedOperand) MakeSortedCopy(*result);
    }
    // Columns set up for this very table, none hidden or computed, rows
    // not made distinct, and the table still the one filled (rows the
    // builder ordered and cut while reading, none sorted or cut into a
    // copy): the next execution may fill the table through them again
    // once Execute keeps it. Its ORDER BY and TOP are set up anew by each
    // execution above.
    if (forHandOut && execute && keepableColumns && !iterated && !handedOver && !distinct &&
        result->GetCursor() == builtCursor_ && result->GetVisibleFieldCount() == result->GetFieldCount()) {
      keptColumnsCandidate_ = result.get();
      keptColumnsGeneration_ = builder.ColumnsGeneration();
      keptColumnsPreparation_ = preparations_;
    }
  }
  emptyKept();
  if (dropHidden && result->GetVisibleFieldCount() < result->GetFieldCount())
    result->ReplaceCursor(result->CopyVisibleColumns(this, true, IsInView() ? 1 : 0));
  // Kept columns are plain columns of the tables or scalar sub-queries:
  // none is a row number.
  if (!keptColumns) NumberRows(context, *result);
  return result;
}

TzkSqlTableProxy* TzkSqlSELECT::KeyedTable(TzkSqlContext* context, const TzkSqlRowBuilder& builder) {
  // (Pending factors belong to an enclosing scan's range: none reaches a
  // handed-out result's build, which is declined if one did.)
  if (OpenedTables().GetCount() != 1 || OrderBy || TopCount >= 0 || TopStart >= 0 || Distinct || DistinctWanted ||
      builder.ContainsPredicate || (GetBlock() && GetBlock()->Logging()) || context->PendingFactors)
    return nullptr;
  TzkSqlTableProxy* table = OpenedTables().GetItem(0)->GetTable();
  // (The cursor is not handed out by the question: a pending switch to
  // physical order is not made for the key index asked for below.)
  if (!table || table->IsTemporary() || !table->HasTableCursor() || table->HasExtraIndexes()) return nullptr;
  if (!keyedKnown_ || keyedPreparation_ != preparations_ || keyedTable_ != table->GetProxyId()) {
    keyed_ = zkSqlDecideKeyedLookupInTerm(context, Where.get(), table, UseIndexes(), keyedFactor_);
    keyedFactors_ = keyed_ ? Where->GetTerm(0)->GetFactorCount() : 0;
    keyedKnown_ = true;
    keyedPreparation_ = preparations_;
    keyedTable_ = table->GetProxyId();
  }
  return keyed_ ? table : nullptr;
}

bool TzkSqlSELECT::KeyedReadsAlone(TzkSqlContext* context, const TzkSqlRowBuilder& builder) {
  // A decision of this preparation answers without the shape's checks
  // (ReadKeyedRow, which makes them, declines when its level is missing).
  if ((!keyedKnown_ || keyedPreparation_ != preparations_) && !KeyedTable(context, builder)) return true;
  return !keyed_ || (!builder.HasComputedColumns() && keyedFactors_ <= 1);
}

bool TzkSqlSELECT::ReadKeyedRow(TzkSqlContext* context, TzkSqlRowBuilder& builder, int32_t& rowsRead,
                                bool levelStarted) {
  TzkSqlTableProxy* table = KeyedTable(context, builder);
  if (!table || (!levelStarted && (builder.HasComputedColumns() || keyedFactors_ > 1))) return false;
  const TzkSqlKeyedValue kind = zkSqlKeyedValue(context, keyed_, keyValue_);
  if (kind == TzkSqlKeyedValue::Declined) return false;
  if (kind == TzkSqlKeyedValue::NoRow) {
    ++keyedRows_;
    return true;
  }
  if (table->GetActiveIndexName() != keyed_.index) table->SetActiveIndex(keyed_.index);
  // The one entry read from a search key built straight from the value, no
  // range set (the builder's scan leaves none behind); a cursor that cannot
  // answer so gets an equality range over the whole key (one array for
  // both ends), which goes again before anything else reads through it.
  bool found = false;
  if (!table->ReadSoleRecordByActiveIntegerKey(keyValue_, found)) {
    table->SetRange(keyValue_, keyValue_, 1, 1, true, true, 0);
    struct TRangeReset {
      TzkSqlTableProxy& table;
      ~TRangeReset() { static_cast<void>(table.ResetRange()); }
    } reset{*table};
    if (!table->ReadSoleRecordInRange(found)) return false;
  }
  ++keyedRows_;
  if (!found) return true;
  if (rowsRead < INT32_MAX) ++rowsRead;
  // The term's other factors on the row, in their order (the key's holds
  // for the row its index found), as the builder's pass evaluates the term.
  if (keyedFactors_ > 1) {
    TzkSqlCondTerm* term = Where->GetTerm(0);
    for (int32_t i = 0; i < keyedFactors_; ++i)
      if (i != keyedFactor_ && term->GetFactor(i)->Evaluate(context) != stTrue) return true;
  }
  builder.UseContext(context);
  builder.WriteFoundRow();
  return true;
}

bool TzkSqlSELECT::SubqueryColumnsStand(TzkSqlContext* context) {
  for (const TSubqueryColumn& kept : subqueryColumns_) {
    if (kept.column >= Columns().GetCount()) return false;
    auto* expression = static_cast<TzkSqlSimpleExpression*>(Columns().GetItem(kept.column)->Definition());
    auto* factor = dynamic_cast<TzkSqlFacSub*>(expression->SingleFactor());
    IzkSqlQueryOperand* query = factor ? factor->Query() : nullptr;
    if (!query || query->GetFirstColumnType(context) != kept.type || query->GetFirstColumnSize(context) != kept.size ||
        query->GetFirstColumnDecimals(context) != kept.decimals || query->GetFirstColumnLocale(context) != kept.locale)
      return false;
  }
  return true;
}

// ---- TOP and row numbers ---------------------------------------------------------------------------------

void TzkSqlSELECT::ApplyTop(TzkSqlTableProxy& result) {
  if (TopCount < 0 || rowsCutWhileReading_) return;
  const int64_t count = result.GetRecordCount();
  const int64_t n = TopPercent ? static_cast<int64_t>(TopCount) * count / 100 : TopCount;
  const int64_t skip = TopStart > 1 ? TopStart - 1 : 0;
  if (n >= count && skip == 0) return;
  result.ReplaceCursor(result.CopyTopRows(this, n, skip, true, IsInView() ? 1 : 0));
  // The rows are cut now: a second call changes nothing.
  rowsCutWhileReading_ = true;
}

void TzkSqlSELECT::NumberRows(TzkSqlContext* context, TzkSqlTableProxy& result) {
  if (Columns().GetCount() == 0) return;
  TzkSqlNode* first = Columns().GetItem(0)->Definition();
  bool numbered = IsSystemRowExpression(zkSqlNodeAs<TzkSqlSimpleExpression>(first));
  if (!numbered) {
    auto* e = zkSqlNodeAs<TzkSqlSimpleExpression>(first);
    auto* factor = e ? zkSqlNodeAs<TzkSqlFacCond>(e->SingleFactor()) : nullptr;
    auto* cond = factor ? zkSqlNodeAs<TzkSqlCondExp>(factor->Operand()) : nullptr;
    if (cond && cond->GetTermCount() == 1 && cond->GetTerm(0)->GetFactorCount() == 1) {
      auto* simple = zkSqlNodeAs<TzkSqlCPSimple>(cond->GetTerm(0)->GetFactor(0)->Predicate());
      numbered = simple && IsSystemRowExpression(simple->Left.get());
    }
  }
  if (!numbered) return;
  static_cast<void>(context);
  TzkSqlDatabaseProxy& database = GetDatabaseProxy();
  TResultTransaction transaction(database);
  int32_t row = 0;
  for (bool more = result.First(); more; more = result.Next()) {
    static_cast<void>(result.GetField(0)->SetValue(TzkVariant::FromInteger(++row), false, true));
    if (const TzkErrorCode code = result.ModifyRecord()) throw EzkSqlException(code);
  }
  transaction.Commit();
}

// ---- Execute and INTO ---------------------------------------------------------------------------------------

bool TzkSqlSELECT::IsLastQueryOfBlock() const {
  const TzkSqlNode* primary = Parent();
  if (!primary || primary->ClassInfo().Name() != "TzkSqlNonJoinTablePrimary") return true;
  const TzkSqlNode* term = primary->Parent();
  if (!term || term->ClassInfo().Name() != "TzkSqlNonJoinTableTerm") return true;
  const TzkSqlNode* expression = term->Parent();
  if (!expression || expression->ClassInfo().Name() != "TzkSqlNonJoinTableExp") return true;
  const TzkSqlNode* query = expression->Parent();
  if (!query || query->ClassInfo().Name() != "TzkSqlTableExp") return true;
  const auto* block = dynamic_cast<const TzkSqlStatementBlock*>(query->Parent());
  if (!block) return true;
  int32_t at = -1;
  for (int32_t i = 0; i < block->GetStatementCount(); ++i)
    if (block->GetStatement(i) == query) at = i;
  if (at < 0) return true;
  for (int32_t i = at + 1; i < block->GetStatementCount(); ++i)
    if (block->GetStatement(i)->ClassInfo().Name() == "TzkSqlTableExp") return false;
  return true;
}

TzkErrorCode TzkSqlSELECT::Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                                   int32_t&) {
  LiveRequested = live;
  if (live) {
    // The FROM table is opened for writing (open mode 1) by a preparation
    // that knows the request is live; an earlier one opened it read-only.
    if (Prepared) Unprepare();
    Prepare(false, context);
    std::unique_ptr<TzkSqlTableProxy> liveProxy;
    if (TryLiveResult(context, liveProxy)) {
      Log("Result is live");
      rowsRead = 0;
      if (cursor) TzkServerObjectPtr<TzkAbstractCursor> previous(cursor);
      // The mapping cursor owns the clone's cursor; without one (a star
      // over the whole table) the clone's cursor itself goes out.
      TzkAbstractCursor* mapping = liveProxy->GetMappingCursor();
      TzkAbstractCursor* own = liveProxy->Detach();
      cursor = mapping ? mapping : own;
      return 0;
    }
    LiveRequested = false;
  }
  int32_t read = 0;
  // The table handed out last time is filled again when every cursor of
  // it is freed (nothing reads its rows any more); otherwise it stays with
  // its readers and this build makes a new one.
  // The plain and the ungrouped aggregate paths fill it (a grouped build
  // treats a refill its own way).
  std::unique_ptr<TzkSqlTableProxy> kept = std::move(handedOutResult_);
  if (kept && (GroupBy || !TzkSqlDatabaseProxy::IsKeptResultFree(*kept))) kept.reset();
  if (!kept) {
    keptColumnsTable_ = nullptr;
    keptAggregateTable_ = nullptr;
  }
  keptColumnsCandidate_ = nullptr;
  keptAggregateCandidate_ = nullptr;
  buildingForHandOut_ = true;
  std::unique_ptr<TzkSqlTableProxy> result;
  try {
    result = BuildResult(context, true, false, std::move(kept), read);
  } catch (...) {
    buildingForHandOut_ = false;
    throw;
  }
  buildingForHandOut_ = false;
  keptColumnsTable_ = nullptr;
  keptAggregateTable_ = nullptr;
  rowsRead = read;
  live = LiveRequested;
  // The cursor an earlier statement of the request handed out goes.
  if (cursor) TzkServerObjectPtr<TzkAbstractCursor> previous(cursor);
  cursor = nullptr;
  const std::string into = GetIntoTableName();
  if (!into.empty()) {
    const bool localTemporary =
        into.size() > 1 && GetIntoDatabaseName().empty() && into[0] == '#' && into[1] != '#';
    if (localTemporary && !IsLastQueryOfBlock()) {
      TzkServerObjectPtr<TzkAbstractCursor> handed(result->Detach());
      result.reset();
      GetDatabaseProxy().ReplaceTemporaryTable(into, std::move(handed));
      return 0;
    }
    // A new temporary table: one of that name is an error here (handing a
    // cursor over replaces it).
    if (localTemporary && GetDatabaseProxy().FindTemporaryTable(into))
      throw EzkSqlProxyException(zkFormat("Temporary table \"%s\" already exists", into));
    result->CopyToTable(GetIntoDatabaseName(), into, true, nullptr, false);
  }
  // A request run once hands out the result table's own cursor: keeping
  // the table would open a second cursor now and close the own one when
  // the statement goes.
  if (into.empty() && !(context && context->ExecutedOnce) && KeepsHandedOutResult(*result)) {
    TzkServerObjectPtr<TzkAbstractCursor> handed = GetDatabaseProxy().OpenKeptResultCursor(*result);
    handedOutLayout_ = builtLayout_;
    handedOutResult_ = std::move(result);
    keptColumnsTable_ = keptColumnsCandidate_ == handedOutResult_.get() ? keptColumnsCandidate_ : nullptr;
    keptAggregateTable_ = keptAggregateCandidate_ == handedOutResult_.get() ? keptAggregateCandidate_ : nullptr;
    cursor = handed.release();
    return 0;
  }
  cursor = result->Detach();
  return 0;
}

bool TzkSqlSELECT::KeepsHandedOutResult(TzkSqlTableProxy& result) {
  // A result of any number of rows in either record engine: the server
  // empties a cursor's temporary table from its last record back to its
  // first, and the next fill's rows are read back in insertion order as
  // from a new table. Static records take the freed slots first to last;
  // variable records leave no heap data block behind (a block goes back
  // to the file with its last record), and a cursor's temporary table
  // appends them to its last block or a new one, never into room an
  // earlier block has left (TzkBaseRecordEngine::KeepInsertionOrder).
  if (GroupBy || builtLayout_.empty() || !builtCursor_ || result.GetCursor() != builtCursor_ ||
      !TzkSqlDatabaseProxy::IsKeptResultFree(result))
    return false;
  return true;
}
