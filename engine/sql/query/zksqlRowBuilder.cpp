/*
 * Runs a query block's row build: it tries the join algorithms, then falls back to the standard
 * join, planned or unplanned. Both standard paths hand matching rows to DeliverRow, which drops
 * duplicates across OR terms, calls the row procedure, counts, and decides when the limit ends the
 * build. The default procedure, WriteRow, fills the target record and inserts it. Two flags
 * separate the endings: limitReached_ means enough rows, stopped_ means the procedure refused to
 * go on. Owners set columns, order and limit before Execute, which resets the per-run state first.
 */
#include "zksqlRowBuilder.h"

#include <atomic>
#include <limits>
#include <utility>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksqlBlock.h"
#include "zksqlConditions.h"
#include "zksqlContains.h"
#include "zksqlContext.h"
#include "zksqlExprNodes.h"
#include "zksqlRecordCopier.h"
#include "zksqlRecordHash.h"
#include "zksqlRefNrSet.h"
#include "zksqlTableExp.h"

namespace {

// Runs its action when the scope ends (every exit path).
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F action) : action_(std::move(action)) {}
  // Runs during exception unwinding too, so the action must not throw: a destructor is noexcept by
  // default and a throw would end the process.
  ~TScopeExit() { action_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F action_;
};

std::atomic<uint32_t> gStrategyMask{zkSqlAllStrategies};
std::atomic<uint64_t> gComposedWhileOff{0};

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  // A text of blanks alone has no first non-blank; returning here keeps npos out of the substr
  // arithmetic.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string HexDigits(uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // The body runs before the test, so 0 gives "0" and not an empty text; 31 gives "F" first, then
  // "1F".
  do {
    text.insert(text.begin(), kDigits[value & 15u]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// Adds without passing the largest 32-bit count.
void AddSaturated(int32_t& counter, uint64_t amount) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // A negative counter is counted from 0, which also keeps the room computed below within the
  // 32-bit range.
  const int64_t base = counter < 0 ? 0 : counter;
  // Compares the amount with the room left before adding, so nothing overflows: at 2147483640 the
  // room is 7, and an amount of 10 gives 2147483647.
  counter = amount >= static_cast<uint64_t>(kMax - base) ? static_cast<int32_t>(kMax)
                                                           : static_cast<int32_t>(base + static_cast<int64_t>(amount));
}

}  // namespace

std::string zkSqlTableDisplayName(const TzkSqlTableProxy& table) {
  std::string name = table.GetTableName();
  if (!table.GetAlias().empty()) name += " (" + table.GetAlias() + ")";
  // Trimming comes before the empty test so that a name of blanks counts as empty; an empty name
  // with alias A becomes "(A)", and proxy number 31 with neither becomes "#INTERNAL_1F".
  name = TrimBlanks(name);
  if (name.empty()) name = "#INTERNAL_" + HexDigits(table.GetProxyId());
  return name;
}

uint32_t zkSqlSetJoinStrategyMaskForTesting(uint32_t mask) noexcept { return gStrategyMask.exchange(mask); }
uint32_t zkSqlJoinStrategyMask() noexcept { return gStrategyMask.load(); }
uint64_t zkSqlLinesComposedWhileOffForTesting() noexcept { return gComposedWhileOff.load(); }
bool zkSqlJoinStrategyAlone(uint32_t strategy) noexcept {
  // The optimiser bit is masked out first, so allowing or forbidding the optimiser does not change
  // the answer.
  return (gStrategyMask.load() & zkSqlJoinAllStrategies) == strategy;
}

// ---- Construction and set-up ----------------------------------------------------------------

TzkSqlRowBuilder::TzkSqlRowBuilder(TzkSqlContext* context, bool isSubquery, bool copyBlobs, TzkSqlCondExp* condition,
                                   TzkSqlBlock* block, TzkSqlDatabaseProxy* databaseProxy, TzkSqlNode* joinNode,
                                   TzkSqlSELECT* select)
    : context_(context),
      isSubquery_(isSubquery),
      copyBlobs_(copyBlobs),
      condition_(condition),
      block_(block),
      databaseProxy_(databaseProxy),
      joinNode_(joinNode),
      select_(select) {
  zkAssert(context != nullptr, "zksqlRowBuilder: a row builder needs a context");
  blobReferenceOption_ = select && select->IsInView() ? 1 : 0;
  rowRanges_ = std::make_unique<TzkSqlRowRangeList>(this);
  // Must follow the assignment of blobReferenceOption_, which the copier takes at construction;
  // ResetColumns makes its new copier from the same two values.
  copier_ = std::make_unique<TzkSqlRecordCopier>(copyBlobs_, blobReferenceOption_);
}

TzkSqlRowBuilder::~TzkSqlRowBuilder() = default;

void TzkSqlRowBuilder::AddRange(TzkSqlTableProxy* table) { rowRanges_->Add(std::make_unique<TzkSqlRowRange>(table)); }

void TzkSqlRowBuilder::AddColumn(TzkSqlFieldProxy* sourceField, TzkSqlFieldProxy* targetField) {
  zkAssert(sourceField != nullptr, "zksqlRowBuilder: AddColumn without a source field");
  zkAssert(targetField != nullptr, "zksqlRowBuilder: AddColumn without a target field");
  ++columnsGeneration_;
  copier_->AddField(*sourceField, *targetField);
}

void TzkSqlRowBuilder::AddExpressionColumn(TzkSqlSimpleExpression* expression, TzkSqlFieldProxy* targetField) {
  zkAssert(targetField != nullptr, "zksqlRowBuilder: AddExpressionColumn without a target field");
  ++columnsGeneration_;
  // The two vectors run in parallel: entry i of one belongs to entry i of the other, so they must
  // grow and be cleared together. A null expression is stored as it is and handled in
  // BuildTargetRecord.
  computedExpressions_.push_back(expression);
  computedTargets_.push_back(targetField);
  hasComputedColumns_ = true;
}

void TzkSqlRowBuilder::ResetColumns() {
  // The count goes up on a reset too and never returns to an earlier value here, so an owner
  // comparing it notices that its mapping is gone.
  ++columnsGeneration_;
  computedExpressions_.clear();
  computedTargets_.clear();
  hasComputedColumns_ = false;
  copier_ = std::make_unique<TzkSqlRecordCopier>(copyBlobs_, blobReferenceOption_);
}

void TzkSqlRowBuilder::SetOrderDescriptor(std::unique_ptr<TzkIndexDescriptor> descriptor, bool overSource,
                                          bool nullsAnywhere) {
  orderDescriptor_ = std::move(descriptor);
  ++orderGeneration_;
  // Tested after the move, so passing a null descriptor clears both flags along with the order.
  orderOverSource_ = overSource && orderDescriptor_;
  nullsAnywhere_ = nullsAnywhere && orderDescriptor_;
  // A new descriptor makes the remembered MIN/MAX order and the index match stale; SetMinMaxOrder
  // marks its own order as known again after calling this.
  minMaxOrder_.known = false;
  keptMatch_.known = false;
}

void TzkSqlRowBuilder::SetMinMaxOrder(std::string_view field, bool ascending, TzkSqlOrderByScope& scope) {
  // Set before the early return, because the owner may have pointed OrderByScope elsewhere since
  // the last call even when the descriptor can stay.
  OrderByScope = &scope;
  if (minMaxOrder_.known && orderDescriptor_ && minMaxOrder_.ascending == ascending &&
      minMaxOrder_.field == field && scope.GetCount() == 1 && scope.FieldNumberOf(field, false) == 0)
    return;
  // "singlecolumnindex": the one key field, numbered as the scope numbers
  // it (its only name, 0).
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "singlecolumnindex");
  TzkKeyFieldDescriptor* key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor()).AddKeyField(0);
  key->SetDescription("Name=" + std::string(field));
  key->SetAscend(ascending);
  // Has to come before minMaxOrder_ is filled in, since SetOrderDescriptor clears its known flag.
  SetOrderDescriptor(std::move(index), false, true);
  // Leaves the field as the scope's single name, number 0, which is the number the key field above
  // was given.
  scope.Clear();
  scope.Add(field);
  minMaxOrder_.known = true;
  minMaxOrder_.ascending = ascending;
  minMaxOrder_.field.assign(field);
}

void TzkSqlRowBuilder::SetTermPlans(std::vector<std::unique_ptr<TzkSqlRowRangeList>> plans, bool usesRelations) {
  plans_ = std::move(plans);
  relationsUsed_ = usesRelations;
  // Makes the next Optimize a no-op until Execute finds that the table sizes have moved out of
  // range or that automatic indexes were added.
  optimized_ = true;
  RecordPlannedSizes();
}

// ---- Log facade -------------------------------------------------------------------------------

bool TzkSqlRowBuilder::IsLogging() const noexcept { return block_ && block_->Logging(); }
bool TzkSqlRowBuilder::IsVerbose() const noexcept { return block_ && block_->Verbose(); }

void TzkSqlRowBuilder::Log(const std::string& line) const {
  // Reaching this with logging off means the caller built a string for nothing; the counter lets
  // tests detect that. The line still goes on to the overload below, which decides whether to pass
  // it to the block.
  if (!IsLogging()) gComposedWhileOff.fetch_add(1, std::memory_order_relaxed);
  Log(line.c_str());
}

void TzkSqlRowBuilder::LogVerbose(const std::string& line) const {
  if (!IsVerbose()) gComposedWhileOff.fetch_add(1, std::memory_order_relaxed);
  LogVerbose(line.c_str());
}

void TzkSqlRowBuilder::Log(const char* line) const {
  // A sub-query may run once per outer row, so after its first pass its lines are dropped here.
  if (!block_ || (isSubquery_ && firstPassLogged_)) return;
  block_->Log(line);
}

void TzkSqlRowBuilder::LogVerbose(const char* line) const {
  if (!block_ || (isSubquery_ && firstPassLogged_)) return;
  block_->LogVerbose(line);
}

void TzkSqlRowBuilder::LogBlank() const {
  if (!block_ || (isSubquery_ && firstPassLogged_)) return;
  block_->Log(nullptr);
}

void TzkSqlRowBuilder::LogVerboseFlag(const std::string& text, bool flag) const {
  // The level is tested before zkFormat runs, so a statement without verbose logging does not pay
  // for the text.
  if (!IsVerbose()) return;
  LogVerbose(zkFormat("%s %s", text, flag ? "TRUE" : "FALSE"));
}

void TzkSqlRowBuilder::LogVerboseNumber(const std::string& text, int64_t n) const {
  if (!IsVerbose()) return;
  LogVerbose(zkFormat("%s %d", text, n));
}

void TzkSqlRowBuilder::Indent() const noexcept {
  if (block_) block_->IncLogIndent();
}

void TzkSqlRowBuilder::Outdent() const noexcept {
  if (block_) block_->DecLogIndent();
}

std::string TzkSqlRowBuilder::OwnerText() const {
  // The join node takes precedence when both owners are given; with neither, the text is empty.
  const TzkSqlNode* owner = joinNode_ ? joinNode_ : static_cast<const TzkSqlNode*>(select_);
  return owner ? zkWideStringToString(zkSqlNodeText16(*owner)) : std::string();
}

void TzkSqlRowBuilder::LogHeader() {
  if (!IsLogging() || (isSubquery_ && firstPassLogged_)) return;
  LogBlank();
  Log(SSqlRbProcessing);
  Indent();
  Log(OwnerText());
  Outdent();
  LogBlank();
  Indent();
  Log(SSqlRbParticipating);
  std::string all;
  for (int32_t i = 0; i < rowRanges_->GetCount(); ++i) {
    TzkSqlTableProxy& table = *rowRanges_->GetItem(i)->Table;
    // Record counts are asked for at verbose level only; the plain log gets just the names.
    if (IsVerbose())
      LogVerbose(zkSqlTableDisplayName(table) + SSqlRbRowsInTable + zkFormatGrouped(table.GetRecordCount()));
    all += zkSqlTableDisplayName(table) + ", ";
  }
  Log(all);
  Outdent();
  LogBlank();
}

// ---- Execute -------------------------------------------------------------------------------------

void TzkSqlRowBuilder::Execute(TzkSqlContext* context, bool useIndexes, int32_t& rowsRead, void* rowObject,
                               int32_t outerKind, TzkSqlRowProcedure rowProcedure) {
  zkAssert(context != nullptr, "zksqlRowBuilder: Execute without a context");
  zkAssert(outerKind >= zkSqlOuterNone && outerKind <= zkSqlOuterFull, "zksqlRowBuilder: outer-join kind 0..3");
  zkAssert(outerKind == zkSqlOuterNone || rowRanges_->GetCount() == 2, "zksqlRowBuilder: an outer join has two tables");
  outerKind_ = outerKind;
  context_ = context;
  rowObject_ = rowObject;
  // DeliverRow and the completion step call through rowProcedure_ without testing it, so an empty
  // procedure is replaced here by the default writer.
  rowProcedure_ = rowProcedure ? rowProcedure : TzkSqlRowProcedure{&TzkSqlRowBuilder::WriteRowThunk, this};
  // What an earlier execution left: a stale "sorted" would skip the owner's
  // sort, a stale range would hide rows.
  outputOrderState_ = zkSqlRowsUnsorted;
  standardPath_ = false;
  limitApplied_ = false;
  usedPlan_ = false;
  stopped_ = false;
  limitReached_ = false;
  rowsExamined_ = 0;
  rowsDelivered_ = 0;
  rowRanges_->RowCounter = 0;
  for (int32_t i = 0; i < rowRanges_->GetCount(); ++i) static_cast<void>(rowRanges_->GetItem(i)->Table->ResetRange());

  const uint64_t started = zkTickCount64();
  // Automatic indexes are snapshots of their tables: they serve this
  // execution only (also when it fails).
  TScopeExit dropAutoIndexes([&] { DropAutoIndexes(); });
  LogHeader();

  if (condition_) {
    // A join algorithm that ran delivered every row itself and counted
    // what it read: Execute ends there.
    const bool binary = rowRanges_->GetCount() == 2 && !isSubquery_;
    // The algorithms run while standardPath_ is still false, so WriteRow does not apply limit or
    // offset to their rows. When binary is false neither is tried, yet the "unsuitable" lines are
    // still logged.
    if (binary && TryHashJoin(useIndexes, outerKind, rowsRead, rowObject, rowProcedure_)) return;
    Log(SSqlRbHashUnsuitable);
    if (binary && TryMergeJoin(useIndexes, outerKind, rowsRead, rowObject, rowProcedure_)) return;
    Log(SSqlRbMergeUnsuitable);
    Log(SSqlRbStandardJoin);
  }
  {
    // From here on WriteRow honours RowLimit and RowOffset.
    standardPath_ = true;
    reverse_ = false;
    // Outer-join marks for the nested-loop driver.
    if (outerKind_ != zkSqlOuterNone) {
      TzkSqlRowRange& left = *rowRanges_->GetItem(0);
      TzkSqlRowRange& right = *rowRanges_->GetItem(1);
      if (outerKind_ == zkSqlOuterRight) {
        right.OuterSide = true;
        right.OuterPartner = left.Table;
      } else {
        left.OuterSide = true;
        left.OuterPartner = right.Table;
      }
      rowRanges_->OuterJoin = true;
    }
    // Plans made for other table sizes are made again, and automatic
    // indexes considered again.
    if (optimized_ && !plans_.empty() && !PlanSizesInRange()) {
      optimized_ = false;
      noIndexesToAdd_ = false;
    }
    Optimize(useIndexes, context);
    if (!firstPassLogged_ && useIndexes && !noIndexesToAdd_ && (!relationsUsed_ || !IsFullyOptimized())) {
      // (The keyed tables serve the suggestions alone.)
      MarkKeyedRanges();
      // Remembered so that the end of this block can tell whether the pass really added an index.
      const size_t added = autoIndexes_.size();
      if (SuggestIndexes()) {
        // The plans were made without the new indexes, so they must be made again before any of
        // them can be used.
        optimized_ = false;
        Optimize(useIndexes, context);
      }
      // Nothing added: the plan stays what it is, and the next execution
      // keeps it instead of asking again.
      noIndexesToAdd_ = autoIndexes_.size() == added;
    }
    // A FULL join, and an outer join over several AND-terms (one term could
    // NULL-extend a left row that another term matches), take the unplanned
    // path; so does "#I-".
    const int32_t terms = condition_ ? condition_->GetTermCount() : 0;
    // The planned path needs one plan per AND-term and at least one key relation. A LEFT join with
    // one term may take it; the same join with two terms goes unplanned.
    const bool planned = useIndexes && relationsUsed_ && condition_ && terms > 0 &&
                         static_cast<int32_t>(plans_.size()) == terms && outerKind_ != zkSqlOuterFull &&
                         !(outerKind_ != zkSqlOuterNone && terms > 1);
    TScopeExit dropTopRows([&] { topRows_.reset(); });
    if (planned)
      RunPlanned(rowObject);
    else
      RunUnplanned(rowObject);
    // Runs after the whole build, since a later row may still displace a kept one; on an exception
    // the scope exit above discards the rows unwritten.
    if (topRows_) FlushTopRows();
    // The run methods set RowLimit to -1 when no index gives the requested order, so this then
    // reads false and the owner knows it must cut the result itself.
    limitApplied_ = RowLimit >= 0;
  }

  // The two counters do not overlap: rowsExamined_ holds what the paths counted, RowCounter what
  // was counted on the row ranges since it was zeroed above.
  AddSaturated(rowsRead, rowsExamined_ + rowRanges_->RowCounter);

  if (IsLogging() && !(isSubquery_ && firstPassLogged_)) {
    Log(SSqlRbRowsWritten + zkFormatGrouped(static_cast<int64_t>(rowsDelivered_)));
    Log(SSqlRbElapsed + std::to_string(zkTickCount64() - started));
    LogBlank();
  }
  if (isSubquery_) {
    if (!firstPassLogged_) {
      LogVerbose(SSqlRbSubqueryFirstPass);
      if (IsVerbose()) LogBlank();
    }
    // Set at the very end so that the first pass is logged completely, closing lines included.
    firstPassLogged_ = true;
  }
}

void TzkSqlRowBuilder::RunPlanned(void* rowObject) {
  usedPlan_ = true;
  LogVerbose(SSqlRbOptimized);
  if (OrderRequested) {
    // An answer of 2 needs no action: the access path already delivers the order forwards, and the
    // limit stays in force.
    const int32_t order = GetPlannedOrder();
    if (order == 1) {
      reverse_ = true;
    } else if (order == 0) {
      // The owner sorts the result afterwards: only the rows it keeps are
      // written.
      if (RowLimit >= 0) StartTopRows(RowLimit + RowOffset);
      // The first rows read are not the first in order, so the limit must not stop the build. With
      // limit 10 and offset 5, 15 rows are asked to be kept, then the limit is dropped.
      // StartTopRows must see the old value, so it is called first.
      RowLimit = -1;
    }
  }
  const int32_t terms = condition_->GetTermCount();
  // A single term cannot repeat another term's row, so the set is created for two or more;
  // DeliverRow takes a null set as "no check".
  if (terms >= 2) {
    orTermSet_ = std::make_unique<TzkNRecordHash>();
    for (int32_t i = 0; i < rowRanges_->GetCount(); ++i) orTermSet_->AddTable(rowRanges_->GetItem(i)->Table);
  }
  TScopeExit freeSet([&] { orTermSet_.reset(); });
  skipDuplicateCheck_ = true;
  for (int32_t t = 0; t < terms && !stopped_ && !limitReached_; ++t) {
    TzkSqlRowRangeList& plan = *plans_[static_cast<size_t>(t)];
    // Of three terms, the first only adds its rows, the second looks up and adds, and the third
    // only looks up, as nothing follows to compare with its rows.
    skipAdd_ = t == terms - 1;
    plan.OuterJoin = outerKind_ != zkSqlOuterNone;
    // Each plan's counter is added to rowsExamined_ after its run; without the reset a plan kept
    // from an earlier execution would count its old records again.
    plan.RowCounter = 0;
    // Filters serve a scanned range only (its index choice and early
    // pruning): a range read through its key relation never looks at
    // them, and copying them for it was a tenth of a one-row execution.
    // Each range's key index is looked up by name once here for the
    // plan's run (forgotten with the filters).
    const bool filtered = select_ != nullptr;
    TScopeExit dropFilters([&] {
      for (int32_t i = 0; i < plan.GetCount(); ++i) {
        plan.GetItem(i)->SetFilterFactors(nullptr);
        plan.GetItem(i)->ForgetKeyIndex();
      }
    });
    for (int32_t i = 0; i < plan.GetCount(); ++i) {
      TzkSqlRowRange& range = *plan.GetItem(i);
      // Must come before KeyIndexed is asked, since that answer decides whether the range gets
      // filters.
      range.ResolveKeyIndex();
      if (filtered && !range.KeyIndexed()) range.SetFilterFactors(CollectJoinFilters(range.Table, nullptr));
    }
    plan.Run(context_, condition_->GetTerm(t), reverse_, rowObject, &TzkSqlRowBuilder::DeliverRowThunk, this);
    rowsExamined_ += plan.RowCounter;
    skipDuplicateCheck_ = false;
  }
  // Several terms deliver their rows one term after another, so even sorted terms do not make a
  // sorted whole; the order is checked for a single term only.
  outputOrderState_ = terms == 1 ? CheckAlreadySorted() : zkSqlRowsUnsorted;
}

void TzkSqlRowBuilder::RunUnplanned(void* rowObject) {
  LogVerbose(SSqlRbNotOptimized);
  rowObject_ = rowObject;
  const int32_t order = MatchOrderIndex(OrderByScope);
  // Assumes an index gives the order and takes that back below when the match answers 0.
  outputOrderState_ = zkSqlRowsSorted;
  if (order == 0) {
    // Without a requested order any rows will do, so the limit stays and may end the loop early;
    // with one, the limit is dropped after the top rows are set up.
    if (OrderRequested) {
      if (RowLimit >= 0) StartTopRows(RowLimit + RowOffset);
      RowLimit = -1;
    }
    outputOrderState_ = zkSqlRowsUnsorted;
  } else if (order == 1) {
    reverse_ = true;
  }
  // DeliverRow records a match in whichever of these sets exists, so they must not outlive this
  // run, also when it fails.
  TScopeExit freeSets([&] {
    leftMatched_.reset();
    rightMatched_.reset();
  });
  TzkSqlTableProxy* leftTable = rowRanges_->GetCount() > 0 ? rowRanges_->GetItem(0)->Table : nullptr;
  TzkSqlTableProxy* rightTable = rowRanges_->GetCount() > 1 ? rowRanges_->GetItem(1)->Table : nullptr;
  if (outerKind_ == zkSqlOuterLeft || outerKind_ == zkSqlOuterFull) {
    // Collects the left records that took part in a delivered row; CompleteOuterJoin later writes
    // those not found in it.
    leftMatched_ = std::make_unique<TzkNRecordHash>();
    leftMatched_->AddTable(leftTable);
  }
  if (outerKind_ == zkSqlOuterRight || outerKind_ == zkSqlOuterFull) {
    rightMatched_ = std::make_unique<TzkNRecordHash>();
    rightMatched_->AddTable(rightTable);
  }
  if (rowRanges_->GetCount() == 0) return;
  // The loop's levels: the first FROM table outermost (the last level), as
  // the driver numbers levels (0 innermost); built again only when a range
  // was given another table.
  const int32_t count = rowRanges_->GetCount();
  // Range i sits at position count - 1 - i of the loop: of three tables, the first FROM table is
  // loop item 2 and the last is item 0.
  bool same = loop_ && loop_->GetCount() == count;
  for (int32_t i = 0; same && i < count; ++i)
    same = loop_->GetItem(count - 1 - i)->Table == rowRanges_->GetItem(i)->Table;
  if (!same) {
    loop_ = std::make_unique<TzkSqlRowRangeList>(this);
    for (int32_t i = count - 1; i >= 0; --i)
      loop_->Add(std::make_unique<TzkSqlRowRange>(rowRanges_->GetItem(i)->Table));
  }
  // Gives the condition the loop's level numbers, on which EvaluateFromLevel in VisitRow depends,
  // so it must come before the first RunLevel.
  if (condition_) condition_->AssignLevels(context_, *loop_);
  depth_ = loop_->GetCount() - 1;
  RunLevel();
  // When the row procedure ended the build, no completion rows follow.
  if (stopped_) return;
  // A FULL join has both sets and makes both passes: first the unmatched left records with the
  // right side NULL, then the reverse.
  if (leftMatched_) CompleteOuterJoin(rightTable, leftTable, *leftMatched_);
  if (rightMatched_) CompleteOuterJoin(leftTable, rightTable, *rightMatched_);
}

namespace {

struct TzkUnmatchedVisit {
  TzkSqlRowBuilder* builder;
  TzkNRecordHash* matched;
  void* rowObject;
};

}  // namespace

void TzkSqlRowBuilder::CompleteOuterJoin(TzkSqlTableProxy* nullSide, TzkSqlTableProxy* iterated,
                                         TzkNRecordHash& matched) {
  // Done once before the walk: the other table then stays on its NULL record while this one moves
  // from record to record.
  nullSide->SetNullRecord();
  TzkUnmatchedVisit visit{this, &matched, rowObject_};
  iterated->Iterate(context_, false, false, &TzkSqlRowBuilder::WriteIfUnmatchedThunk, &visit);
}

bool TzkSqlRowBuilder::WriteIfUnmatchedThunk(void* data, TzkSqlContext*) {
  auto& visit = *static_cast<TzkUnmatchedVisit*>(data);
  // Straight to the row procedure (WriteRow unless the owner gave one),
  // not through the sink: completion rows are neither counted nor cut.
  if (visit.matched->ContainsCurrent()) return true;
  const TzkSqlRowProcedure& procedure = visit.builder->rowProcedure_;
  return procedure.Code(procedure.Data, visit.rowObject);
}

void TzkSqlRowBuilder::RunLevel() {
  TzkSqlRowRange& range = *loop_->GetItem(depth_);
  if (ContainsPredicate && depth_ == 0) {
    // Created at the first search and kept, so an inner level that runs again for each outer row
    // passes the same set object.
    if (!containsSet_) containsSet_ = std::make_unique<TzkSqlRefNrSet>();
    zkSqlRunContainsSearch(*range.Table, *ContainsPredicate, context_, *containsSet_,
                           &TzkSqlRowBuilder::VisitRowThunk, this);
    return;
  }
  // Each record comes back through VisitRow, which calls RunLevel again for the next inner level;
  // the recursion is as deep as the number of tables.
  range.Table->Iterate(context_, reverse_, false, &TzkSqlRowBuilder::VisitRowThunk, this);
}

bool TzkSqlRowBuilder::VisitRowThunk(void* data, TzkSqlContext*) { return static_cast<TzkSqlRowBuilder*>(data)->VisitRow(); }

bool TzkSqlRowBuilder::VisitRow() {
  // Once either flag is set, false unwinds the nested walks level by level without examining
  // further records.
  if (limitReached_ || stopped_) return false;
  // The low ten bits are zero at every 1024th record, so the timeout is checked at 1024, 2048 and
  // so on and not for each record.
  if ((++rowsExamined_ & 1023u) == 0) zkCheckTimeout();
  if (depth_ == 0) {
    // The innermost level tests the whole condition, except under a contains search, whose rows
    // are delivered as the search hands them over.
    if (!condition_ || ContainsPredicate || condition_->Evaluate(context_) == stTrue) {
      // DeliverRow answers false for both endings; only when the limit was not the cause is it
      // recorded as a stop by the procedure.
      if (!DeliverRow(rowObject_)) stopped_ = !limitReached_;
    }
  } else if (outerKind_ != zkSqlOuterNone || !condition_ || condition_->EvaluateFromLevel(depth_, context_) == stTrue) {
    // Outer joins descend without the early test of the condition. The scope exit restores the
    // level even on an exception, because the next record at this level reads depth_ again.
    --depth_;
    TScopeExit back([&] { ++depth_; });
    RunLevel();
  }
  if (stopped_) return false;
  // Tested for records that delivered nothing as well: with limit 0 and offset 0 it holds after
  // the first record, matching or not, so the walk ends at once.
  if (RowLimit >= 0 && rowsDelivered_ >= static_cast<uint64_t>(RowLimit + RowOffset)) {
    limitReached_ = true;
    return false;
  }
  return true;
}

bool TzkSqlRowBuilder::DeliverRowThunk(void* data, void* rowObject) {
  return static_cast<TzkSqlRowBuilder*>(data)->DeliverRow(rowObject);
}

bool TzkSqlRowBuilder::DeliverRow(void* rowObject) {
  // Answers true for a row an earlier term delivered: the build goes on, and the row is neither
  // passed to the procedure nor counted.
  if (orTermSet_ && !skipDuplicateCheck_ && orTermSet_->ContainsCurrent()) return true;
  bool result = false;
  if (!limitReached_) {
    // Cleared before the call so that a DoNotCount left from elsewhere cannot affect this row.
    notCounted_ = false;
    result = rowProcedure_.Code(rowProcedure_.Data, rowObject);
    if (result && !notCounted_) {
      ++rowsDelivered_;
      // With limit 10 and offset 5 the build ends on the 15th counted row. The row itself was
      // handled; false only tells the caller to stop, and limitReached_ keeps that from being
      // taken for a refusal.
      if (RowLimit >= 0 && rowsDelivered_ >= static_cast<uint64_t>(RowLimit + RowOffset)) {
        limitReached_ = true;
        result = false;
      }
    }
    notCounted_ = false;
  }
  // The sets take the records the tables stand on now, so this must happen before any table moves
  // on. Rows the procedure chose not to count are added too.
  if (orTermSet_ && !skipAdd_) static_cast<void>(orTermSet_->AddCurrent());
  if (leftMatched_) static_cast<void>(leftMatched_->AddCurrent());
  if (rightMatched_) static_cast<void>(rightMatched_->AddCurrent());
  if (!result && !limitReached_) stopped_ = true;
  return result;
}

bool TzkSqlRowBuilder::WriteRowThunk(void* data, void* rowObject) {
  return static_cast<TzkSqlRowBuilder*>(data)->WriteRow(rowObject);
}

bool TzkSqlRowBuilder::WriteRow(void*) {
  // Rows of a join algorithm are not cut here: the owner applies TOP and
  // START to its result.
  if (standardPath_) {
    // Answers true although nothing is written, so that DeliverRow counts the row and reaches the
    // limit.
    if (RowLimit == 0) return true;
    // rowsDelivered_ does not yet include this row: with offset 5 the rows seen at 0 to 4 are
    // skipped and the sixth, seen at 5, is written.
    if (RowLimit > 0 && rowsDelivered_ < static_cast<uint64_t>(RowOffset)) return true;
  }
  zkAssert(TargetTable != nullptr, "zksqlRowBuilder: WriteRow without a target table");
  // While top rows are kept RowLimit is -1, so neither test above skips a row; offset rows are
  // kept as well and left for the owner to cut.
  if (topRows_) {
    KeepTopRow();
    return true;
  }
  BuildTargetRecord();
  zkCheckError(TargetTable->InsertRecord(false));
  return true;
}

void TzkSqlRowBuilder::WriteFoundRow() {
  zkAssert(TargetTable != nullptr, "zksqlRowBuilder: WriteFoundRow without a target table");
  // Evaluates the computed columns in context_, so an owner that does not run Execute sets it
  // through UseContext when the one from construction does not fit.
  BuildTargetRecord();
  zkCheckError(TargetTable->InsertRecord(false));
}

void TzkSqlRowBuilder::BuildTargetRecord() {
  // Starts from a fresh record so that fields no column writes do not keep values of the previous
  // row.
  TargetTable->InitRecord();
  TzkVariant value;
  for (size_t i = 0; i < computedTargets_.size(); ++i) {
    // A null expression stands for the integer 1, written for each row.
    if (TzkSqlSimpleExpression* expression = computedExpressions_[i])
      expression->GetValue(context_, value);
    else
      value = TzkVariant::FromInteger(1);
    computedTargets_[i]->SetValue(value, false, true);
  }
  copier_->Copy();
}
