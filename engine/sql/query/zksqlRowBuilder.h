// The row builder (part of unit zksqlTableExp): produces the rows of one
// query block for its owner (a SELECT, a JOIN node, an UPDATE or a DELETE).
//
// The owner appends one row range per participating table in FROM order
// (range 0 first), gives an optional search condition in OR-of-AND form and
// either a column mapping onto a target table (AddColumn,
// AddExpressionColumn, TargetTable) or a row procedure of its own. Execute
// finds every combination of records that satisfies the condition and
// hands each to the row procedure:
//
//   - join strategy: hash join, then merge join (both decline here until
//     they are built; a test-only strategy mask can forbid them), else the
//     standard join;
//   - planned path: when the optimiser left one plan per AND-term that uses
//     a key relation, each term's plan runs through the nested-loop driver
//     (TzkSqlRowRangeList::Run); with two or more terms, a set of record-id
//     tuples keeps a row that several terms produce from being delivered
//     twice (the first term's rows are never looked up, the last term's
//     never added);
//   - unplanned path: the builder's own nested loop over its tables, the
//     first FROM table outermost (levels numbered as the driver's: 0 the
//     innermost), with
//     the condition evaluated from each level on (factors whose tables are
//     all bound prune early), then the outer-join completion: the rows of
//     the preserved side(s) that met no partner, with the other side NULL.
//     FULL joins, outer joins with several AND-terms (one term could
//     NULL-extend a row another matches) and "#I-" take this path.
//
// Limit and offset. A row limit of 0 or more stops the build once
// limit + offset rows were delivered; WriteRow writes nothing for the first
// `offset` of them. Only the standard join cuts rows: rows of a join
// algorithm ignore limit and offset, and an order the access path cannot
// deliver drops the limit (the owner sorts and cuts afterwards).
// LimitApplied tells the owner which happened. A row procedure may answer
// "go on, but this row does not count" by calling DoNotCount before
// returning true (a MIN over an index that puts NULLs first must not stop at
// a NULL).
//
// Per execution the builder resets the output-order state, the counters and
// the ranges of its tables; the plans survive between executions.
//
// Plan log: the lines of a row build go to the request block's log (see the
// Log facade below); a sub-query builder logs only its first execution.
//
// Threads: a builder runs on its statement's thread only and takes no
// locks; the owner's lock node keeps other threads out while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zkllMemoryManager.h"
#include "zksqlKeptObjects.h"
#include "zksqlRowRanges.h"

class TzkIndexDescriptor;
class TzkNRecordHash;
class TzkSqlBlock;
class TzkSqlCPContains;
class TzkSqlCondExp;
struct TzkSqlHashJoinState;
class TzkSqlCondFactor;
class TzkSqlCondTerm;
class TzkSqlContext;
class TzkSqlDatabaseProxy;
class TzkSqlFieldProxy;
class TzkSqlNode;
class TzkSqlOrderByScope;
class TzkSqlRecordCopier;
class TzkSqlRefNrSet;
class TzkSqlSELECT;
class TzkSqlSimpleExpression;
class TzkSqlTableProxy;
struct TzkSqlMergeLayout;
struct TzkSqlMergeSide;

// ---- Log texts -------------------------------------------------------------------------

inline constexpr const char* SSqlRbProcessing = "Processing row build on behalf of";
inline constexpr const char* SSqlRbParticipating = "Participating tables:";
inline constexpr const char* SSqlRbRowsInTable = " - Rows in table:";
inline constexpr const char* SSqlRbHashUnsuitable = "Hash join deemed unsuitable";
inline constexpr const char* SSqlRbMergeUnsuitable = "Merge join deemed unsuitable";
inline constexpr const char* SSqlRbStandardJoin = "Using standard join";
inline constexpr const char* SSqlRbOptimized = "Was optimized";
inline constexpr const char* SSqlRbNotOptimized = "Was not optimized";
inline constexpr const char* SSqlRbRowsWritten = "Rows written: ";
inline constexpr const char* SSqlRbElapsed = "Elapsed in rowbuilder:";
inline constexpr const char* SSqlRbSubqueryFirstPass =
    "Rowset used as column sub-query - only this first pass is logged";

// How a table is named in log lines: "name (alias)" trimmed, the name alone
// without alias; "#INTERNAL_" + the proxy's process-wide number in hex
// digits when both are empty.
std::string zkSqlTableDisplayName(const TzkSqlTableProxy& table);

// ---- Join strategies (tests only) -------------------------------------------------------

// Which join algorithms a row builder may try. Not reachable from SQL or
// options: the differential tests run every query under every mask.
enum : uint32_t {
  zkSqlJoinNestedLoopOnly = 0,
  zkSqlJoinHashAllowed = 1,
  zkSqlJoinMergeAllowed = 2,
  zkSqlJoinAllStrategies = zkSqlJoinHashAllowed | zkSqlJoinMergeAllowed,
  // The access-path optimiser's own plans and automatic indexes; off, the
  // row builder runs as without an optimiser (the differential tests).
  zkSqlOptimizerAllowed = 4,
  zkSqlAllStrategies = zkSqlJoinAllStrategies | zkSqlOptimizerAllowed,
};
// Process-wide; returns the previous mask. The default allows every one.
uint32_t zkSqlSetJoinStrategyMaskForTesting(uint32_t mask) noexcept;
uint32_t zkSqlJoinStrategyMask() noexcept;
// True when `strategy` (zkSqlJoinHashAllowed or zkSqlJoinMergeAllowed) is
// the only join algorithm the mask allows: that algorithm then skips its
// size, ratio and memory refusals (never its semantic ones), so that small
// fixtures reach it.
bool zkSqlJoinStrategyAlone(uint32_t strategy) noexcept;
// Tests only: the hash join's pools hold at most this many items each
// (0: as many as the driving table's count); returns the previous limit.
uint64_t zkSqlSetHashJoinPoolLimitForTesting(uint64_t limit) noexcept;
// Tests only: the bytes a merge join may hold in memory to copy and sort
// integer-keyed sides there (0: never, the indirection tables and join
// indexes serve; UINT64_MAX: the available memory, at least 64 MB);
// returns the previous limit.
uint64_t zkSqlSetMergeJoinMemoryLimitForTesting(uint64_t limit) noexcept;
// Tests only: the most distinct keys that shared one hash value in the
// last hash join's build pass (1 when every key hashed apart).
uint32_t zkSqlHashJoinLongestChainForTesting() noexcept;
// Collation sort keys the hash joins computed since the process began (a
// text's key computed once per join, probes of known texts served from the
// build pass's cache).
uint64_t zkSqlHashJoinSortKeysComputedForTesting() noexcept;
// Tests only: record counts the hash join's size refusals and memory
// estimate see in place of the real ones (a negative field keeps the real
// count): the driving and the secondary table's estimates, and the driving
// table's count the memory estimate multiplies (the pools are still sized
// by the real count). Null restores the real counts.
struct TzkSqlHashJoinSizes {
  int64_t DriverEstimate = -1;
  int64_t SecondaryEstimate = -1;
  int64_t DriverCount = -1;
};
void zkSqlSetHashJoinSizesForTesting(const TzkSqlHashJoinSizes* sizes) noexcept;
// Tests only: lines composed as strings and handed to a row builder's log
// at a level that was off (process-wide; a statement without logging
// composes none).
uint64_t zkSqlLinesComposedWhileOffForTesting() noexcept;

class TzkSqlCondFactor;
// True for `x IN (query)`. The planner takes no key relation from such a
// factor: it plans before the sub-query is prepared, and asking the query
// which tables it depends on would bind its unqualified names in the outer
// SELECT's scope (`K IN (SELECT K FROM C)` then compared K with itself).
bool zkSqlIsQueryInFactor(TzkSqlCondFactor* factor) noexcept;

// ---- Row builder -----------------------------------------------------------------------------

// A row procedure: code and data, called with the row object given to
// Execute; false stops the build. Never a closure owning state.
struct TzkSqlRowProcedure {
  using TCode = bool (*)(void* data, void* rowObject);
  TCode Code = nullptr;
  void* Data = nullptr;
  explicit operator bool() const noexcept { return Code != nullptr; }
  template <class T, bool (T::*M)(void*)>
  static TzkSqlRowProcedure Of(T* object) noexcept {
    return {[](void* o, void* row) { return (static_cast<T*>(o)->*M)(row); }, object};
  }
};

// Tests reach a few internals through this (defined by the tests).
struct TzkSqlRowBuilderTestAccess;

// The outer-join kinds Execute takes (JOIN nodes; everything else passes 0).
enum : int32_t { zkSqlOuterNone = 0, zkSqlOuterLeft = 1, zkSqlOuterRight = 2, zkSqlOuterFull = 3 };

// Output-order states read by the owner after Execute.
enum : int32_t { zkSqlRowsUnsorted = 0, zkSqlRowsSorted = 2 };

class TzkSqlRowBuilder : public TzkObject {
  friend struct TzkSqlRowBuilderTestAccess;

 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // Assertion failure for a nil context. `joinNode` and `select` name the
  // owner (either may be nil); the copier BLOB option follows whether the
  // SELECT lies inside a view.
  TzkSqlRowBuilder(TzkSqlContext* context, bool isSubquery, bool copyBlobs, TzkSqlCondExp* condition,
                   TzkSqlBlock* block, TzkSqlDatabaseProxy* databaseProxy, TzkSqlNode* joinNode,
                   TzkSqlSELECT* select);
  ~TzkSqlRowBuilder() override;
  TzkSqlRowBuilder(const TzkSqlRowBuilder&) = delete;
  TzkSqlRowBuilder& operator=(const TzkSqlRowBuilder&) = delete;

  // ---- Set-up ----
  // The participating tables, one range each, in FROM order.
  TzkSqlRowRangeList& RowRanges() noexcept { return *rowRanges_; }
  void AddRange(TzkSqlTableProxy* table);
  // Assertion failure for a nil source field.
  void AddColumn(TzkSqlFieldProxy* sourceField, TzkSqlFieldProxy* targetField);
  // `expression` nil: the integer 1. Marks that computed columns exist.
  void AddExpressionColumn(TzkSqlSimpleExpression* expression, TzkSqlFieldProxy* targetField);
  // Empties the computed columns and starts a new copier; owners call it
  // before declaring the columns of each execution.
  void ResetColumns();
  // Counts the changes of the column mapping (resets and added columns): an
  // owner that set the columns up once may run the builder again with them
  // while the count is the one it saw after its set-up.
  uint64_t ColumnsGeneration() const noexcept { return columnsGeneration_; }
  bool HasComputedColumns() const noexcept { return hasComputedColumns_; }
  TzkSqlRecordCopier& Copier() noexcept { return *copier_; }
  // The requested output order (nil: none); the builder owns it.
  // The requested order. Its key fields number the result's columns (named
  // through OrderByScope), or with `overSource` the fields of the one table
  // read (the grouping order): an index then gives the order only over
  // those very fields. `nullsAnywhere`: where NULLs come does not matter to
  // the owner (a MIN or MAX, which passes NULL rows without counting them),
  // so an index whose NULLs sit at either end gives the order.
  void SetOrderDescriptor(std::unique_ptr<TzkIndexDescriptor> descriptor, bool overSource = false,
                          bool nullsAnywhere = false);
  TzkIndexDescriptor* OrderDescriptor() const noexcept { return orderDescriptor_.get(); }
  // Counts the SetOrderDescriptor calls of this builder: an owner that set
  // its order up may leave it for the next run while the count is the one
  // it saw after its set-up (nobody set another order since).
  uint64_t OrderGeneration() const noexcept { return orderGeneration_; }
  // The order of a MIN or MAX over the field named `field` (ascending for
  // MIN): a one-key descriptor numbering the field as `scope` numbers it,
  // the scope holding that name alone, NULLs anywhere (OrderByScope is set
  // to `scope`). A prepared statement asks for the same order at every
  // execution: the descriptor is kept while the same name and direction
  // are asked for and the scope still numbers the name 0, and with it the
  // index MatchOrderIndex chose (see keptMatch_).
  void SetMinMaxOrder(std::string_view field, bool ascending, TzkSqlOrderByScope& scope);
  TzkSqlCondExp* Condition() const noexcept { return condition_; }
  // Where automatic indexes and join work tables are made.
  TzkSqlDatabaseProxy* DatabaseProxy() const noexcept { return databaseProxy_; }

  // Set by the owner before Execute.
  TzkSqlTableProxy* TargetTable = nullptr;
  int64_t RowLimit = -1;  // -1: none
  int64_t RowOffset = 0;
  bool OrderRequested = false;
  TzkSqlOrderByScope* OrderByScope = nullptr;
  TzkSqlCPContains* ContainsPredicate = nullptr;

  // ---- Execution ----
  // Runs the build. `useIndexes`: the statement's "#I"; `rowsRead` grows by
  // the records read (saturating at 2147483647); `rowObject` goes to every
  // call of the row procedure; `outerKind` zkSqlOuter*; an empty procedure
  // means WriteRow.
  void Execute(TzkSqlContext* context, bool useIndexes, int32_t& rowsRead, void* rowObject, int32_t outerKind,
               TzkSqlRowProcedure rowProcedure = {});
  // The default row procedure: one record of the target table from the
  // computed columns and the copier (nothing within the offset, nothing for
  // a limit of 0). Always true.
  bool WriteRow(void* rowObject);
  // One record of the target table from the computed columns and the
  // copier, as WriteRow writes a row outside limit and offset: for an owner
  // that found the row itself (one record of its tables read into their
  // buffers) instead of running Execute.
  void WriteFoundRow();
  // The context the computed columns of WriteFoundRow are evaluated in
  // (Execute sets its own).
  void UseContext(TzkSqlContext* context) noexcept { context_ = context; }
  // Called by a row procedure that answers true: this row goes on without
  // counting toward the limit.
  void DoNotCount() noexcept { notCounted_ = true; }

  // ---- Read after Execute ----
  int32_t OutputOrderState() const noexcept { return outputOrderState_; }
  uint64_t RowsDelivered() const noexcept { return rowsDelivered_; }
  uint64_t RowsExamined() const noexcept { return rowsExamined_; }
  // The standard join ran with a row limit in force: the rows were cut to
  // limit and offset while reading. False when the limit was dropped or
  // none was set, and for rows of a join algorithm.
  bool LimitApplied() const noexcept { return limitApplied_; }
  bool UsedPlan() const noexcept { return usedPlan_; }

  // ---- Plans (the optimiser's output) ----
  // One plan per AND-term of the condition, innermost range first. Setting
  // them marks the builder optimised; `usesRelations`: some plan range has
  // a key relation (the planned path runs only then).
  void SetTermPlans(std::vector<std::unique_ptr<TzkSqlRowRangeList>> plans, bool usesRelations);
  int32_t GetTermPlanCount() const noexcept { return static_cast<int32_t>(plans_.size()); }
  TzkSqlRowRangeList* GetTermPlan(int32_t index) const { return plans_.at(static_cast<size_t>(index)).get(); }
  bool IsOptimized() const noexcept { return optimized_; }
  bool RelationsUsed() const noexcept { return relationsUsed_; }

  // ---- Optimiser (zksqlOptimizer.cpp) ----
  // Builds one plan per AND-term once (a no-op while optimised); "#I-"
  // (`useIndexes` false) builds none.
  void Optimize(bool useIndexes, TzkSqlContext* context);
  // True when B should drive and A be looked up through its key. Nil
  // filter lists: the owner SELECT's restrictions of each table.
  bool ChooseDriver(TzkSqlRowRange& a, TzkSqlRowRange& b, TzkSqlFactorList* filtersA, TzkSqlFactorList* filtersB);
  // The driver choice from the two ranges' estimates (ratio 0.1, the unique override).
  bool DriverFromEstimates(TzkSqlRowRange& a, TzkSqlRowRange& b);
  // The range's estimated rows: the quick count of the filter range the
  // filters set on its table (the range stays set); without a filter
  // range, the table's count thinned by each filter.
  void EstimateRange(TzkSqlRowRange& range, TzkSqlFactorList* filters);
  int64_t UnrangedFilterEstimate(TzkSqlTableProxy& table, TzkSqlFactorList& filters, int64_t rows);
  // The index-usable operators: =, <=, <, >, >=, the LIKE prefix and IN.
  static bool IsIndexOperator(TzkSqlRelOp op) noexcept;

  // ---- Filter ranges and join indexes (zksqlFilterRanges.cpp) ----
  // Copies of the owner SELECT's single-table restrictions (one WHERE
  // term only): into `firstFilters` those of `first`, into
  // `secondFilters` those of `second`, each also copied across the first
  // join relation of `joinRelations` that joins its column.
  void CollectJoinFilters(TzkSqlTableProxy* first, TzkSqlTableProxy* second, TzkSqlFactorList& firstFilters,
                          TzkSqlFactorList* secondFilters, const std::vector<TzkSqlCondFactor*>& joinRelations);
  // Sorts the factors of `term` into join relations and filters; false at
  // the first factor that fits none (`failing`), or without a relation.
  bool ClassifyJoinFactors(TzkSqlContext* context, TzkSqlCondTerm& term, TzkSqlTableProxy* first,
                           TzkSqlTableProxy* second, int32_t outerKind, TzkSqlCondFactor*& failing,
                           std::vector<TzkSqlCondFactor*>& joinRelations, std::vector<TzkSqlCondFactor*>& firstFilters,
                           std::vector<TzkSqlCondFactor*>& secondFilters);
  // Sets the key range of the best index for the filters (the row ranges'
  // one index choice); false when no index serves. `empty`: an equality
  // no key can hold (nothing qualifies; no range set).
  bool ApplyFilterRange(TzkSqlTableProxy* table, TzkSqlFactorList& factors, bool* empty = nullptr);
  // A one-level join range on `index`, kept only when it halves the count.
  void ApplyJoinRange(TzkSqlTableProxy* table, std::string_view index, const TzkVariant& low, const TzkVariant& high);
  bool FindJoinIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& joinColumns, bool requireAscending,
                     bool activate, bool& unique);
  bool FindJoinRangeIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& joinColumns,
                          std::string& indexName, int32_t& joinColumnNumber);
  // The quick count of the table's current range (its record count for a
  // table without cursor).
  static int64_t QuickCount(TzkSqlTableProxy& table);
  // The table's record count, whatever range, filter or index its cursor
  // has (the record engine's count: one header read, where a count through
  // the active index read the index's header and root).
  static int64_t TableRecordCount(TzkSqlTableProxy& table);

  // ---- Log facade ----
  // A line built from parts (a std::string) is composed only after its
  // level was tested; constant texts go through the const char* forms.
  bool IsLogging() const noexcept;
  bool IsVerbose() const noexcept;
  void Log(const std::string& line) const;
  void LogVerbose(const std::string& line) const;
  void Log(const char* line) const;
  void LogVerbose(const char* line) const;
  // A line of one blank (nothing for a sub-query past its first pass).
  void LogBlank() const;
  void LogVerboseFlag(const std::string& text, bool flag) const;
  void LogVerboseNumber(const std::string& text, int64_t n) const;
  void Indent() const noexcept;
  void Outdent() const noexcept;

 private:
  // ---- Join algorithms ----
  // Called by Execute with a condition, two row ranges and no sub-query;
  // true when the join ran and delivered every row to `rowProcedure`
  // (rowsRead grows by the records it read). A refusal returns false and
  // the builder goes on with the next strategy.
  // Hash join (zksqlHashJoin.cpp).
  bool TryHashJoin(bool useIndexes, int32_t outerKind, int32_t& rowsRead, void* rowObject,
                   TzkSqlRowProcedure rowProcedure);
  bool HashJoin(int32_t outerKind, const std::vector<TzkSqlCondFactor*>& joinRelations, void* rowObject,
                int32_t& rowsRead, TzkSqlFactorList& secondFilters, TzkSqlFactorList& firstFilters,
                TzkSqlRowProcedure rowProcedure);
  bool RunHashJoin(TzkSqlHashJoinState& state);
  bool BuildHashTable(TzkSqlHashJoinState& state);
  bool ProbeHashTable(TzkSqlHashJoinState& state);
  void EmitUnmatchedBuild(TzkSqlHashJoinState& state);
  // Merge join (zksqlMergeJoin.cpp): JOIN nodes only, rows straight to
  // WriteRow (a row procedure of the owner's own declines it).
  bool TryMergeJoin(bool useIndexes, int32_t outerKind, int32_t& rowsRead, void* rowObject,
                    TzkSqlRowProcedure rowProcedure);
  bool MergeJoin(int32_t& rowsRead, const std::vector<TzkSqlCondFactor*>& joinRelations, void* rowObject,
                 const std::vector<TzkSqlCondFactor*>& secondFactors,
                 const std::vector<TzkSqlCondFactor*>& firstFactors);
  std::unique_ptr<TzkSqlMergeSide> PrepareMergeSide(TzkSqlTableProxy* table, const TzkSqlMergeLayout& layout,
                                                    int32_t sideNumber, TzkSqlFactorList& filters);
  void CreateCompareEngine(TzkSqlMergeSide& side, const TzkSqlMergeLayout& layout);
  void CollectEqualRun(TzkSqlMergeSide& side);
  // The table's join index that keys exactly the layout (its name), when
  // the side could be read in place.
  bool FindMergeIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& columns,
                      const TzkSqlMergeLayout& layout, std::string& name);
  // The merge of two integer-keyed sides copied into memory and sorted
  // there; false when it declines (the ten-times drop).
  bool MergeInMemory(int32_t& rowsRead, TzkSqlTableProxy* const (&tables)[2], const TzkSqlMergeLayout& layout,
                     TzkSqlFactorList (&filters)[2], uint64_t started);
  // The merge's first log lines (after the sides are prepared) and its
  // end: the records read added to rowsRead, the closing log lines.
  void LogMergeStart(uint64_t started, uint64_t prepRead);
  void FinishMerge(int32_t& rowsRead, uint64_t mergeStarted, uint64_t written);
  // ---- Automatic join indexes (zksqlAutoIndex.cpp) ----
  // Extra indexes live for one execution: Execute drops them at its end,
  // failure included, and the plans naming them are made again.
  void MarkKeyedRanges();
  bool IsFullyOptimized();
  bool SuggestIndexes();
  void AddIndexCombinations(TzkSqlTableProxy& table, const TzkSqlStringArray& columns);
  // The table is the outermost level of every term's plan (read once).
  bool IsOutermostEverywhere(const TzkSqlTableProxy& table) const;
  void AddAutoIndex(TzkSqlTableProxy& table, TzkSqlStringArray columns);
  static std::string MakeAutoIndexName(const TzkSqlTableProxy& table);
  void DropAutoIndexes() noexcept;
  // ---- Output order (zksqlOutputOrder.cpp) ----
  // 0: no index gives the order; 1: it does, reversed; 2: it does.
  int32_t GetPlannedOrder();
  int32_t MatchOrderIndex(TzkSqlOrderByScope* scope);
  int32_t CheckAlreadySorted();
  // Index segments [0, count) against the requested key fields: the
  // segment tests (field through the scope, null behaviour, case, locale
  // strict or lenient) and the comparison rule's OrderCompatible; 0, 1
  // (reversed) or 2; `why` the verbose text of a refusal. `descriptor`,
  // when given, is the main index the name finds (its key fields are read
  // from it instead of a look-up by name per segment).
  int32_t CompareOrderSegments(TzkSqlTableProxy& table, std::string_view index,
                               const TzkSqlIndexSegmentInfoArray& segments, int32_t count, bool strictLocale,
                               const char*& why, const TzkIndexDescriptor* descriptor = nullptr);
  // The owner SELECT's single-table restrictions of `table` alone.
  std::unique_ptr<TzkSqlFactorList> CollectJoinFilters(TzkSqlTableProxy* table, TzkSqlTableProxy* second);

  // ---- TOP over an order no index gives (zksqlOutputOrder.cpp) ----
  // When the owner asked for an order and a row limit that the access path
  // cannot deliver, WriteRow keeps only the first limit + offset rows in
  // that order (ties: the earlier row) in memory, and the end of the build
  // writes them in their arrival order: the owner's sort and cut then see
  // the rows they would have kept of all rows. False (nothing kept) when
  // the target table cannot be compared in memory (large objects, no
  // dictionary) or the count is too large.
  struct TzkSqlTopRows;
  struct TzkSqlTopRowsDeleter {
    void operator()(TzkSqlTopRows* rows) const noexcept;
  };
  bool StartTopRows(int64_t count);
  void KeepTopRow();
  // Fills the target table's record buffer: the computed targets, then the
  // copied columns.
  void BuildTargetRecord();
  void FlushTopRows();
  std::unique_ptr<TzkSqlTopRows, TzkSqlTopRowsDeleter> topRows_;

  // ---- Optimiser internals (zksqlOptimizer.cpp) ----
  // One placement run over the candidates (exactly one usable relation, or
  // at least one), in passes while a pass places a table.
  void PlaceRelations(TzkSqlContext* context, TzkSqlRowRangeList& candidates, TzkSqlRowRangeList& plan,
                      bool exactlyOne, TzkSqlCondTerm& term);
  // The plan of one term over a single table: the placement passes' answer
  // made without their candidate lists (see Optimize).
  std::unique_ptr<TzkSqlRowRangeList> PlanOneTable(TzkSqlCondTerm& term);
  // The best key relation of one candidate given the plan made so far (into
  // candidate.KeyRelation, nil when none); answers how many of the table's
  // key factors some index serves.
  int32_t RelateCandidate(TzkSqlContext* context, TzkSqlRowRange& candidate, TzkSqlRowRangeList& plan,
                          TzkSqlCondTerm& term);
  // Whether the candidate's relation and count stand after `placed` went
  // into the plan (first: at its inner end).
  bool StillRelated(TzkSqlContext* context, const TzkSqlRowRange& candidate, const TzkSqlRowRange& placed,
                    bool placedFirst, TzkSqlCondTerm& term);
  // An index whose first key field serves a key factor, with the facts the
  // relation builders read (read once per index and factor).
  struct TServingIndex {
    std::string Name;
    uint8_t Duplicates = 0;
    TzkSqlIndexSegmentInfoArray Segments;
    int32_t SegmentCount = 0;
  };
  using TServingIndexes = std::vector<TServingIndex>;
  // The unfiltered indexes led by `column` whose first key field serves
  // `column op argument`, in the table's index order.
  TServingIndexes ServingIndexes(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlFieldProxy& column,
                                 TzkSqlRelOp op, TzkSqlNode* argument, bool sameCase, bool nullRelation);
  // Key relations over `indexes` for `column op argument`, competing with
  // `best` (nil: none yet).
  void BuildEqualKeyRelations(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlCondTerm& term,
                              TzkSqlRowRangeList& plan, const TServingIndexes& indexes, TzkSqlCondFactor* factor,
                              TzkSqlFieldProxy* column, TzkSqlNode* argument, bool sameCase, bool nullRelation,
                              int32_t dependency, std::shared_ptr<TzkSqlKeyRelation>& best);
  void BuildRangeKeyRelations(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlCondTerm& term,
                              TzkSqlRowRangeList& plan, const TServingIndexes& indexes, TzkSqlCondFactor* factor,
                              TzkSqlFieldProxy* column, TzkSqlRelOp op, TzkSqlNode* argument, bool sameCase,
                              int32_t dependency, std::shared_ptr<TzkSqlKeyRelation>& best);
  // The first factor of the term on exactly `column` of `table` with an
  // index-usable operator, not `excluded`, not a plan relation's factor,
  // its argument depending on no plan table, whose comparison the key
  // field serves.
  TzkSqlCondFactor* FindKeyFactor(TzkSqlContext* context, TzkSqlCondTerm& term, TzkSqlRowRangeList& plan,
                                  TzkSqlTableProxy& table, const TzkSqlFieldProxy& column, TzkSqlCondFactor* excluded,
                                  TzkSqlCondFactor* excluded2, std::string_view index, int32_t keyField,
                                  const TzkSqlIndexSegmentInfo& segment, TzkSqlRelOp& op, TzkSqlNode*& argument,
                                  bool& sameCase, bool& nullRelation);
  // The tables of the term's factors: bit i of entry f set when factor f
  // depends on range i of the row ranges (a factor over a query operand,
  // `x IN (query)`, EXISTS, MATCH, a quantified comparison, on none:
  // asking its query before it is prepared binds names in this scope).
  std::vector<std::vector<bool>> FactorTables(TzkSqlContext* context, TzkSqlCondTerm& term);
  // The levels of `plan` below the outermost that multiply the rows by
  // their table's: no key relation, and no factor of the term relates the
  // table to one outside it (a cross product).
  int32_t CrossSteps(const TzkSqlRowRangeList& plan, const std::vector<std::vector<bool>>& factorTables);
  // A plan made outer to inner: each next level a table a key relation
  // reaches from the levels outside it, else one a factor relates to them
  // (scanned, filtered at its level), else the smallest table left; the
  // outermost one with a key of its own when one exists.
  std::unique_ptr<TzkSqlRowRangeList> ChainPlan(TzkSqlContext* context, TzkSqlCondTerm& term,
                                                const std::vector<std::vector<bool>>& factorTables);
  // The best key relation of `table` whose values depend on none of the
  // tables of `inner` (which holds `table`'s own range), or nil.
  std::shared_ptr<TzkSqlKeyRelation> KeyRelationFrom(TzkSqlContext* context, TzkSqlTableProxy& table,
                                                     TzkSqlCondTerm& term, TzkSqlRowRangeList& inner);
  // Keeps the better of `relation` and `best` (the first one found wins
  // by default), with the building lines of the plan log.
  void ChooseKeyRelation(TzkSqlContext* context, std::shared_ptr<TzkSqlKeyRelation> relation,
                         std::shared_ptr<TzkSqlKeyRelation>& best, bool equalOperator);
  bool IsBetterKeyRelation(TzkSqlContext* context, const TzkSqlKeyRelation& candidate,
                           const TzkSqlKeyRelation& best);
  bool IsBetterRange(TzkSqlRowRange& candidate, TzkSqlRowRange* best);
  // The indexes of every participating table (verbose).
  void LogIndices();
  void LogPlan(const std::string& title, const TzkSqlRowRangeList& plan);
  void LogAccessPath(const TzkSqlRowRangeList& plan);
  void LogKeyRelationDetails(const TzkSqlKeyRelation& relation);

  // ---- Standard join ----
  void RunPlanned(void* rowObject);
  void RunUnplanned(void* rowObject);
  void RunLevel();
  void CompleteOuterJoin(TzkSqlTableProxy* nullSide, TzkSqlTableProxy* iterated, TzkNRecordHash& matched);
  static bool VisitRowThunk(void* data, TzkSqlContext* context);
  bool VisitRow();
  static bool DeliverRowThunk(void* data, void* rowObject);
  bool DeliverRow(void* rowObject);
  static bool WriteRowThunk(void* data, void* rowObject);
  static bool WriteIfUnmatchedThunk(void* data, TzkSqlContext* context);
  void LogHeader();
  std::string OwnerText() const;

  // Inputs.
  TzkSqlContext* context_;
  bool isSubquery_;
  bool copyBlobs_;
  TzkSqlCondExp* condition_;
  TzkSqlBlock* block_;
  TzkSqlDatabaseProxy* databaseProxy_;
  TzkSqlNode* joinNode_;
  TzkSqlSELECT* select_;
  int32_t blobReferenceOption_ = 0;

  std::unique_ptr<TzkSqlRowRangeList> rowRanges_;
  // The unplanned loop's ranges: the row ranges in reverse, so that the
  // first FROM table is the outermost level.
  std::unique_ptr<TzkSqlRowRangeList> loop_;
  std::unique_ptr<TzkSqlRecordCopier> copier_;
  uint64_t columnsGeneration_ = 0;
  std::vector<TzkSqlSimpleExpression*> computedExpressions_;
  std::vector<TzkSqlFieldProxy*> computedTargets_;
  bool hasComputedColumns_ = false;
  std::unique_ptr<TzkIndexDescriptor> orderDescriptor_;
  uint64_t orderGeneration_ = 0;
  bool orderOverSource_ = false;
  bool nullsAnywhere_ = false;
  // The MIN/MAX order in force (SetMinMaxOrder); any other descriptor set
  // drops it and the kept match.
  struct TMinMaxOrder {
    bool known = false;
    bool ascending = false;
    std::string field;
  } minMaxOrder_;
  // The answer MatchOrderIndex gave for the order in force over the table
  // with that process-wide proxy number and index count (and, for an
  // order other than a MIN/MAX one, that scope and target table): the same
  // answer while the proxy is open and the order descriptor stays (setting
  // one forgets it). A change of the table's indexes or columns opens it
  // exclusively, which closes the proxy (its SELECT is prepared again,
  // with a new builder); an index the proxy adds of its own changes the
  // count. `index`: the index made active with the answer (the match, or
  // with none the candidate a longer order reads along; empty: none).
  struct TKeptOrderMatch {
    bool known = false;
    uint64_t table = 0;
    int32_t indexCount = 0;
    const TzkSqlOrderByScope* scope = nullptr;
    const TzkSqlTableProxy* target = nullptr;
    int32_t kind = 0;
    std::string index;
  } keptMatch_;

  // Plans.
  std::vector<std::unique_ptr<TzkSqlRowRangeList>> plans_;
  bool optimized_ = false;
  bool relationsUsed_ = false;
  // The driver choice's estimates of one Optimize run by table: a table's
  // own restrictions do not depend on the partner it is compared with, and
  // nothing changes while the plans are made, so each table is counted once
  // instead of once per comparison and placement pass (with many tables
  // that was most of a statement's time). Not used while verbose logging
  // is on: each comparison then writes its own estimate lines.
  struct TOwnEstimate {
    size_t Filters = 0;
    int64_t Rows = 0;
  };
  std::unordered_map<const TzkSqlTableProxy*, TOwnEstimate> ownEstimates_;
  // The factors of the term being planned that relate a column of a table
  // through an index operator, in term order, by table. What a factor
  // relates does not depend on the plan made so far: asked once per table
  // and term instead of once per placement pass (cubic in the tables).
  struct TKeyFactor {
    TzkSqlCondFactor* Factor = nullptr;
    TzkSqlFieldProxy* Column = nullptr;
    TzkSqlRelOp Op = roNone;
    TzkSqlNode* Argument = nullptr;
    bool SameCase = false;
    bool NullRelation = false;
  };
  std::unordered_map<const TzkSqlTableProxy*, std::vector<TKeyFactor>> keyFactors_;
  // The participating tables' record counts the plans were made for (one
  // per row range, FROM order). An execution keeps the plans while every
  // count stays in range (PlanSizesInRange) and plans again otherwise:
  // a driver chosen for a table of ten rows is a poor one at a million.
  std::vector<int64_t> plannedSizes_;
  bool PlanSizesInRange();
  // Every range of every plan reads its table by an equality on each
  // segment of a unique index (no IS NULL): at most one row per lookup, the
  // outermost at most one in all, whatever the tables hold. No other plan
  // reads less, so later executions keep these without counting the
  // tables (a count takes the table and reads its index header).
  bool sizeFreePlans_ = false;
  bool PlansReadSingleRows() const;
  void RecordPlannedSizes();
  // The automatic-index pass over the current plans added nothing: later
  // executions keep the plans without a pass of their own.
  bool noIndexesToAdd_ = false;
  const TzkSqlCondTerm* keyFactorsTerm_ = nullptr;
  const std::vector<TKeyFactor>& KeyFactorsOf(TzkSqlContext* context, TzkSqlTableProxy& table, TzkSqlCondTerm& term);
  // Whether a key factor's value reads a table, asked once per value and
  // participating table during one optimisation instead of at every
  // placement pass (the passes ask each value against every placed table).
  // Values are nodes of the condition, which stays while the optimiser
  // runs; both maps are emptied when it ends.
  std::unordered_map<const TzkSqlTableProxy*, int32_t> tableIndexes_;
  std::unordered_map<const TzkSqlNode*, std::vector<int8_t>> valueTables_;
  bool ValueReadsTable(TzkSqlContext* context, TzkSqlNode* value, TzkSqlTableProxy* table);
  // The last range of `plan` whose table the value reads (-1: none), as
  // ValueReadsTable asked of each range in turn, the value's answers found
  // once for the whole plan.
  int32_t LastRangeRead(TzkSqlContext* context, TzkSqlNode* value, const TzkSqlRowRangeList& plan);
  bool firstPassLogged_ = false;

  // One execution.
  TzkSqlRowProcedure rowProcedure_;
  void* rowObject_ = nullptr;
  int32_t outerKind_ = zkSqlOuterNone;
  int32_t outputOrderState_ = zkSqlRowsUnsorted;
  int32_t depth_ = 0;
  bool reverse_ = false;
  bool limitReached_ = false;
  bool stopped_ = false;
  bool standardPath_ = false;
  bool limitApplied_ = false;
  bool usedPlan_ = false;
  bool notCounted_ = false;
  bool skipDuplicateCheck_ = false;
  bool skipAdd_ = false;
  uint64_t rowsExamined_ = 0;
  uint64_t rowsDelivered_ = 0;
  std::unique_ptr<TzkNRecordHash> orTermSet_;
  std::unique_ptr<TzkNRecordHash> leftMatched_;
  std::unique_ptr<TzkNRecordHash> rightMatched_;
  std::unique_ptr<TzkSqlRefNrSet> containsSet_;
  // Automatic indexes of this execution and the tables marked keyed.
  std::vector<std::pair<TzkSqlTableProxy*, std::string>> autoIndexes_;
  std::vector<TzkSqlTableProxy*> keyedTables_;
};
