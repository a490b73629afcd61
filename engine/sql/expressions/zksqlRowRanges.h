// Row ranges and the nested-loop driver (part of unit zksqlCondExp).
//
// For every AND-term the optimiser builds a TzkSqlRowRangeList with one
// TzkSqlRowRange per table: the last range is the outermost loop, range 0
// the innermost. A range with a key relation reads its table through that
// index: equality prefixes, one bounded last segment, a LIKE prefix, or one
// single-value range per distinct IN value. A range without one picks the
// best index for its own filter factors, or reads the table in natural
// order with those factors as the context's pending factors.
//
// The driver (Run) walks the loops; a factor is evaluated at the outermost
// level at which all its tables are positioned (the term's levels), so
// outer rows are rejected before inner tables are read. The innermost
// level hands each qualifying combination to the callback; an outer join
// gets one NULL-extended row when the innermost table had no qualifying
// row. The per-thread deadline is tested every 1024 rows that pass the
// pending factors.
//
// Key values are checked against the key field before they bound a scan:
// a value is stored into the field and read back. An equality (or IN)
// value that does not survive gives no rows; an out-of-range integer bound
// is clamped, inclusive, to the type's limit; any other inexact bound
// widens to inclusive, and an over-long text or an unstorable value drops
// its bound. Only exact equalities force their factor TRUE. The range is a
// superset: the term still evaluates every factor that was not forced.
//
// Every exit of a scan resets the key range, clears the forced truth and
// the pending factors and restores RangeDriven and the NULL-literal
// permission; the active index is dropped only when the scan raised (a
// normal exit leaves it active for the output-order check that follows).
// Iteration never copies records. Everything runs on the statement's
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zkllMemoryManager.h"
#include "zkllVariant.h"
#include "zksqlFieldProxy.h"
#include "zksqlKeptObjects.h"
#include "zksqlKeyRelations.h"

class TzkSqlCondFactor;
class TzkSqlCondTerm;
class TzkSqlFac;
class TzkSqlFieldRef;
class TzkSqlNode;
enum TzkSqlTruth : uint8_t;
struct TzkSqlKeyFieldIdentity;
class TzkSqlContext;
class TzkSqlRowRangeList;
class TzkSqlUniqueVariantList;
class TzkLocaleDescriptor;

using TzkSqlFactorList = std::vector<std::unique_ptr<TzkSqlCondFactor>>;

// Where an index choice explains itself (the row builder's verbose plan
// log); nil: no lines.
struct TzkSqlRangeLog {
  void (*Line)(void* data, const std::string& line) = nullptr;
  void* Data = nullptr;
  void Write(const std::string& line) const { Line(Data, line); }
};

// The key-field identity of key field `keyFieldIndex` of `indexName`
// (zksqlIndexChoice.cpp): from the index's descriptor, else (a side
// table's index) from its segment facts.
TzkSqlKeyFieldIdentity zkSqlIndexKeyFieldIdentity(const TzkSqlTableProxy& table, std::string_view indexName,
                                                  int32_t keyFieldIndex, const TzkSqlIndexSegmentInfo& segment);
// Whether that key field may stand in for the comparison of `field` under
// `op` with `value` (`exact`: the column compared as it is, no case fold
// around it): the comparison rule's KeyServes. Every index choice asks.
bool zkSqlSegmentServes(TzkSqlContext* context, const TzkSqlTableProxy& table, std::string_view indexName,
                        int32_t keyFieldIndex, const TzkSqlIndexSegmentInfo& segment, const TzkSqlFieldProxy& field,
                        TzkSqlRelOp op, TzkSqlNode* value, bool exact);
// The same with the key field's identity at hand.
bool zkSqlKeyFieldServes(TzkSqlContext* context, const TzkSqlKeyFieldIdentity& key, const TzkSqlFieldProxy& field,
                         TzkSqlRelOp op, TzkSqlNode* value, bool exact);

class TzkSqlRowRange : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  explicit TzkSqlRowRange(TzkSqlTableProxy* table);
  ~TzkSqlRowRange() override;
  TzkSqlRowRange(const TzkSqlRowRange&) = delete;
  TzkSqlRowRange& operator=(const TzkSqlRowRange&) = delete;

  // Shared by the ranges of assigned lists (relations do not change after
  // optimisation); may be nil.
  std::shared_ptr<TzkSqlKeyRelation> KeyRelation;
  TzkSqlTableProxy* Table;  // not owned
  TzkSqlTableProxy* OuterPartner = nullptr;
  bool OuterSide = false;
  int64_t EstimatedRows = 0;
  // The first and second bound of each segment as evaluated for a scan.
  TzkSqlVariantArray LowValues;
  TzkSqlVariantArray HighValues;
  bool NoIndex = false;

  // Frees the previous list (and its factors) and takes `factors`; nil
  // clears.
  void SetFilterFactors(std::unique_ptr<TzkSqlFactorList> factors);
  TzkSqlFactorList* FilterFactors() const noexcept { return filterFactors_.get(); }

  // One scan of the table for the driver (see the unit comment).
  void RunRowRange(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward);
  // Chooses the index whose leading segments the factors bound best (equal
  // segments, then one ascending segment with a range; ties to the lower
  // index number; only key fields that serve the factor's comparison) and
  // sets its range; false when no index scores. A factor that raises while
  // asked for its key relation is dropped from `factors` (and freed). An
  // equality no key can hold leaves the range empty (EmptyRange) and reads
  // nothing. `log`: the filter-range lines.
  bool SelectBestIndex(TzkSqlContext* context, TzkSqlTableProxy* table, TzkSqlFactorList& factors,
                       const TzkSqlRangeLog* log = nullptr);
  bool EmptyRange() const noexcept { return emptyRange_; }
  // The table's iteration over whatever index and range are active,
  // records not copied.
  bool IterateTable(TzkSqlContext* context, bool backward, TzkSqlTableProxy::TIterateCallback callback, void* data);
  // Reads an equality range of the cursor's own active index by First and
  // Next (one search down the index, where a walk searches for both ends)
  // while the lookups so far gave few records each; false when the range
  // is left to IterateTable.
  bool StepEqualityRange(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward);
  // Whether the key relation's index is one of the table's (its own or an
  // extra one) and its number among the table's own indexes (-1 for an
  // extra one), looked up by name for the run of the list that starts
  // (TzkSqlRowRangeList::Run, unless its caller did for every range) and
  // forgotten when that run ends (or by that caller): a table's
  // indexes do not change while a statement reads it, so a nested loop's
  // lookups compare no index names. Outside a run each scan looks up.
  // The kept key sources (see keySources_) are checked again in each run.
  void ResolveKeyIndex();
  void ForgetKeyIndex() noexcept {
    keyIndex_.resolved = false;
    keySourcesKnown_ = false;
  }
  bool KeyIndexResolved() const noexcept { return keyIndex_.resolved; }
  // Whether a resolved key relation's index is the table's.
  bool KeyIndexed() const noexcept { return keyIndex_.keyed; }

  // ---- Key values (exposed for tests) ----
  // How a key value survives its key field.
  enum class TKeyFit : uint8_t {
    Exact,       // stored and read back equal
    Inexact,     // stored, but read back different (truncated, rounded)
    TooLow,      // an integer below the field type's range
    TooHigh,     // an integer above it
    Unstorable,  // the field refuses it
  };
  // `stored` receives the value as the field holds it (the type's limit
  // for TooLow / TooHigh). NULL and BLOB fields fit exactly.
  TKeyFit FitKeyValue(TzkSqlContext* context, TzkSqlFieldProxy& field, const TzkVariant& value, TzkVariant& stored);

 private:
  // A bound of the last segment: its value and inclusiveness; absent when
  // the segment gives none on that side (or it was dropped).
  struct TBound {
    bool present = false;
    bool inclusive = true;
    TzkVariant value;
  };

  void RangeScan(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward);
  void ExpandIn(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward);
  void ExpandInList(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward, TzkSqlNode& operand);
  void ExpandInQuery(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward, TzkSqlNode& operand);
  // Scans the single-value range of `value` (LowValues[0]) unless a key
  // equal to it was scanned in this expansion (without a key to compare:
  // unless `seen`, made under `locale` when first needed, has an equal
  // value); `keyAnswers`: every row of the range satisfies the IN factor
  // (forced TRUE during the scan).
  void ScanInValue(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward, const TzkVariant& value,
                   bool keyAnswers, std::optional<TzkSqlUniqueVariantList>* seen,
                   const TzkLocaleDescriptor* locale);
  // Whether an equal key decides the relation's IN list for an integer
  // item (see the definition for the conditions).
  bool InAnsweredByKey() const;
  // Evaluates a key value for `field` (the NULL literal allowed while its
  // type is resolved) as the field's comparisons take it (AsKeyValue);
  // `converted`: a Boolean was made a number.
  static void EvaluateKeyValue(TzkSqlContext* context, TzkSqlNode* node, const TzkSqlFieldProxy& field,
                               TzkVariant& value, bool* converted = nullptr);
  // A Boolean is 1 or 0 against every integer kind (the variant stores TRUE
  // as -1): as the key value of an integer field it is that number, so that
  // a key range selects the rows a row-by-row comparison accepts.
  static void AsKeyValue(const TzkSqlFieldProxy& field, TzkVariant& value);
  // Narrows `bound` to what the field can hold; false drops it.
  bool FitBound(TzkSqlContext* context, TzkSqlFieldProxy& field, TBound& bound, bool lower);
  // The key arrays, counts, flags and partial length of the scan from the
  // segments' values and the last segment's bounds; false when no row can
  // qualify.
  bool ComputeKeyRange(TzkSqlContext* context);
  void SetKeyRangeOnTable();
  // Reads what the key relation's segments make of a scan (relations do
  // not change after optimisation): pureEquality_, equalitiesOnly_.
  void TakeRelationShape();
  // The computed range is one closed interval of an integer key field whose
  // two bounds come from two plain comparisons with numbers: the range
  // holds exactly the rows both accept.
  bool ClosedRangeAnswers() const;

  std::unique_ptr<TzkSqlFactorList> filterFactors_;
  // The scan's key range (ComputeKeyRange / SelectBestIndex).
  TzkSqlVariantArray lowKey_;
  TzkSqlVariantArray highKey_;
  int32_t lowCount_ = 0;
  int32_t highCount_ = 0;
  bool lowInclusive_ = true;
  bool highInclusive_ = true;
  int32_t partialLength_ = 0;
  bool emptyRange_ = false;
  // Every segment an equality: lowKey_ and highKey_ hold the same values.
  bool equalityRange_ = false;
  // The relation whose shape was read (TakeRelationShape; held, so that
  // another relation never meets its address): every segment an equality
  // of a non-text field under a factor other than IS (the factor is forced
  // for an exact scan), and every segment = or IN without a second bound
  // (a lookup that StepEqualityRange may read).
  std::shared_ptr<TzkSqlKeyRelation> relationShapeOf_;
  // The key relation's index (ResolveKeyIndex); `number` also serves the
  // scan that looked it up itself, from its start to its end.
  struct TKeyIndex {
    bool resolved = false;
    bool keyed = false;
    int32_t number = -1;
  };
  TKeyIndex keyIndex_;
  // Per segment of the key relation keySourcesOf_ (found at the first scan
  // of a run in which a range reads through it): the column a segment's
  // value is when that value is a plain column of another table (no sign,
  // no arithmetic, no routine, no variable), else nil; with the column
  // factor and its reference the value was found through. A column factor
  // is never static, so such a value is the field's own value, what the
  // expression computes through its term and factor: a nested loop's
  // lookup reads it straight from the outer row and evaluates no
  // expression tree. The sources are kept across runs (a prepared join run
  // again finds nothing anew) and checked once at each run's first scan
  // (keySourcesKnown_ false until then): the segment's value is still the
  // one column factor, not negated, and its reference is still resolved to
  // that field of another table (a statement prepared again unbinds and
  // binds its references anew; GROUP BY points them elsewhere for a while).
  // Any change finds them again.
  std::vector<TzkSqlFieldProxy*> keySources_;
  struct TKeySourcePath {
    const TzkSqlNode* value = nullptr;  // the segment's value expression
    const TzkSqlFac* column = nullptr;  // its one factor
    const TzkSqlFieldRef* ref = nullptr;
  };
  std::vector<TKeySourcePath> keySourcePaths_;
  std::shared_ptr<TzkSqlKeyRelation> keySourcesOf_;
  bool keySourcesKnown_ = false;
  void FindKeySources(TzkSqlContext* context);
  void CheckKeySources(TzkSqlContext* context);
  bool KeptKeySourcesStand() const;
  bool pureEquality_ = false;
  bool equalitiesOnly_ = false;
  // Keys scanned by one IN expansion: the active index's key images one
  // after the other, and their offsets in key order (kept across scans, so
  // an expansion allocates nothing once they have grown).
  std::vector<uint8_t> scannedKeyBytes_;
  std::vector<size_t> scannedKeys_;
  bool compareKeys_ = false;
  // Equality ranges read by stepping (StepEqualityRange): the lookups so
  // made and the records they gave, over the range's life.
  uint64_t steppedLookups_ = 0;
  uint64_t steppedRecords_ = 0;
  // The record-length buffer key values are stored into and read back from.
  std::unique_ptr<uint8_t[]> scratch_;
  int32_t scratchLength_ = 0;
  TzkVariant readBack_;
};

class TzkSqlRowRangeList : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // `owner`: the row builder (opaque here).
  explicit TzkSqlRowRangeList(void* owner = nullptr) noexcept : Owner(owner) {}
  ~TzkSqlRowRangeList() override;
  TzkSqlRowRangeList(const TzkSqlRowRangeList&) = delete;
  TzkSqlRowRangeList& operator=(const TzkSqlRowRangeList&) = delete;

  void Add(std::unique_ptr<TzkSqlRowRange> range);
  void InsertFirst(std::unique_ptr<TzkSqlRowRange> range);
  // Takes the range out without freeing it (the caller gets it).
  std::unique_ptr<TzkSqlRowRange> Delete(int32_t index);
  void Clear() noexcept { ranges_.clear(); }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(ranges_.size()); }
  TzkSqlRowRange* GetItem(int32_t index) const { return ranges_.at(static_cast<size_t>(index)).get(); }
  // Clears, then one new range per range of `other` over the same table,
  // sharing its key relation, with its outer partner, side and estimate,
  // and `other`'s OuterJoin.
  void Assign(const TzkSqlRowRangeList& other);
  // Some range's key relation was derived from `factor`.
  bool HasKeyFactor(const TzkSqlCondFactor* factor) const noexcept;
  // The first range one of whose segment values depends on `table`; -1.
  int32_t FindRangeUsingTable(TzkSqlContext* context, TzkSqlTableProxy* table) const;

  // Called per qualifying row combination; false stops the whole run.
  using TCallback = bool (*)(void* userData, void* argument);
  // Runs `term`'s nested loops over the ranges (outermost last).
  void Run(TzkSqlContext* context, TzkSqlCondTerm* term, bool backward, void* callbackArg, TCallback callback,
           void* userData);

  void* Owner;
  uint64_t RowCounter = 0;
  int32_t Level = 0;
  bool Matched = false;
  bool OuterJoin = false;
  bool StopAtFirst = false;
  bool Backward = false;

 protected:
  // Tests the per-thread deadline (every 1024 rows); a seam for tests.
  virtual void CheckDeadline();

 private:
  friend class TzkSqlRowRange;

  void RunLevel();
  // The per-row step of every level's table iteration.
  static bool OnRow(void* data, TzkSqlContext* context);
  // Each factor's level over these ranges (TzkSqlCondTerm::AssignLevels),
  // taken from the last run when the term's factors and the ranges' tables
  // are the same ones (asking every factor about every table was most of a
  // many-table execution); a factor whose answer may change once its query
  // runs is asked again. True when every level was taken from the last run
  // (the term, its factors and the ranges' tables the same, and no factor
  // asked again).
  bool AssignLevels(TzkSqlContext* context, TzkSqlCondTerm& term);
  // The term's truth for a row of level Level above 0: the factors of that
  // level alone. A level is reached only while the factors of every level
  // outside it held for the rows those levels read, and a factor's value
  // follows from the tables of its level and the ones outside it, which do
  // not move while the inner levels run; asking every factor at every level
  // was quadratic in a chain's tables. Level 0 asks the whole term.
  TzkSqlTruth EvaluateLevel(TzkSqlContext* context);

  std::vector<std::unique_ptr<TzkSqlRowRange>> ranges_;
  TzkSqlContext* context_ = nullptr;
  TzkSqlCondTerm* term_ = nullptr;
  TCallback callback_ = nullptr;
  void* userData_ = nullptr;
  void* callbackArg_ = nullptr;
  // The callback asked to stop: every level ends its iteration.
  bool stopped_ = false;
  // The levels of the last run: its term, its factors with their levels,
  // and the ranges' tables they were found over.
  const TzkSqlCondTerm* levelsTerm_ = nullptr;
  std::vector<std::pair<const TzkSqlCondFactor*, int32_t>> levels_;
  std::vector<const TzkSqlTableProxy*> levelTables_;
  // The run's factors by level (a factor of no table at the outermost).
  std::vector<std::vector<TzkSqlCondFactor*>> levelFactors_;
  // levelFactors_ sorts the factors of levels_ by their kept levels alone
  // (every one of them static): a run whose AssignLevels kept every level
  // uses it as it is.
  bool levelFactorsKept_ = false;
};
