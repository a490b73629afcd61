// Aggregate functions (part of unit zksqlCondExp): the aggregate node
// COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST, and its accumulators.
//
// The grouping driver creates one accumulator per aggregate
// (CreateCounterForField or CreateCounterForExpression), calls Reset at the
// start of each group, AddRow for every row, GetValue for the group's result
// and FreeCounter at the end. DISTINCT keeps the values seen in the group in
// a TzkSqlUniqueVariantList under the source's locale.
//
// Sums. Integer values sum exactly into an Int64 (EIntOverflow when the sum
// does not fit); a real or currency value continues the sum in Double;
// decimal (FmtBCD) values sum exactly in a TBcd of up to 64 digits. A group
// without an accumulated value answers like an empty group (NULL; AVG over
// an integer type 0). MED and STD keep the accumulated values only.
//
// MIN and MAX order with CompareVariants3 under the source's locale and
// compare flags, the order ORDER BY uses. LIST keeps UTF-16 texts, sorted
// ignoring case, the first spelling of equal entries kept.
//
// Node stream body: Int32 function (0-7); Boolean distinct; Boolean has
// argument; the argument node when present.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zksdFmtBcd.h"
#include "zksqlExprNodes.h"
#include "zksqlFactorKinds.h"
#include "zksqlValueHash.h"

class TzkSqlFieldProxy;
class TzkSqlSELECT;
class TzkSqlAggregateList;

enum TzkSqlAggFunction : uint8_t {
  afCount = 0,
  afMin = 1,
  afMax = 2,
  afSum = 3,
  afAvg = 4,
  afMed = 5,
  afStd = 6,
  afList = 7,
};

inline constexpr const char* SSqlListNeedsCharacter = "The LIST aggregate function expects an argument of character type";
inline constexpr const char* SSqlDistinctColumnType =
    "The column %s has a data type (%s), which is not supported in DISTINCT operations";
inline constexpr const char* SSqlDistinctExpressionType =
    "The expression \"%s\" has a data type (%s), which is not supported in DISTINCT operations";
inline constexpr const char* SSqlAggNotImplemented = "Not implemented";
inline constexpr const char* SSqlAggShouldNotGetHere = "Should not get here";

// "COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST".
const char* zkSqlAggregateName(int function) noexcept;

// ---- Accumulators -----------------------------------------------------------------------

class TAggCounter {
 public:
  virtual ~TAggCounter() = default;

  // The number of Add and AddCount calls since the last Reset.
  int64_t Count = 0;

  // Result operations: "Not implemented" where the class has none.
  virtual void Max(TzkVariant& value);
  virtual void Min(TzkVariant& value);
  virtual void Sum(TzkVariant& value);
  virtual void Avg(TzkVariant& value);
  virtual void Median(TzkVariant& value);
  virtual void StdDev(TzkVariant& value);
  virtual void List(TzkVariant& value);
  virtual void Add(const TzkVariant& value) = 0;
  // The value of an 8-bit text column (NullString or ShortString, no
  // decimals, a single-byte code page), not NULL, read from the stored bytes
  // of the current record: `data` holds `length` bytes decoded (when asked)
  // as zkNativeToVariant(type, codePage, units, ..., length, data, 0) does.
  // False when the counter does not take it this way (the caller then adds
  // the value read through the field).
  virtual bool AddStoredText(TzkFieldType, int /*codePage*/, int /*units*/, const uint8_t* /*data*/,
                             uint32_t /*length*/) {
    return false;
  }
  // A signed integer column's value (not NULL) read from the stored bytes:
  // false when the counter does not take it this way.
  virtual bool AddStoredInteger(int64_t /*value*/) { return false; }
  // "Should not get here" except for COUNT.
  virtual void AddCount();
  virtual void Reset();
};

// Whether SUM, AVG, MED and STD accumulate the value: the integer kinds,
// Single, Double, Currency, and decimals (FmtBCD).
bool zkSqlIsAccumulable(const TzkVariant& value) noexcept;

// An exact running sum: Int64 while every value is an integer, a TBcd while
// they are integers or decimals, else Double.
class TzkSqlRunningSum {
 public:
  void Reset() noexcept { mode_ = smNone; }
  void Add(const TzkVariant& value);
  // Add of an integer value.
  void AddInteger(int64_t value);
  bool Empty() const noexcept { return mode_ == smNone; }
  // NULL when empty.
  void GetValue(TzkVariant& value) const;
  double AsDouble() const;

 private:
  enum TMode : uint8_t { smNone, smInt, smBcd, smDouble };
  TMode mode_ = smNone;
  int64_t int_ = 0;
  TBcd bcd_;
  double double_ = 0;
};

// ---- The aggregate node ---------------------------------------------------------------------

// Also the aggregate operand of an aggregate factor (TzkSqlFacAgg), which
// reads the current group's result through that interface.
class TzkSqlAggregate : public TzkSqlNode, public IzkSqlAggregateOperand {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNode::TzkSqlNode;
  ~TzkSqlAggregate() override;

  uint8_t Function = afCount;
  std::unique_ptr<TzkSqlSimpleExpression> Argument;  // none for COUNT(*)
  bool Distinct = false;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  TzkFieldType GetType(TzkSqlContext* context) override;
  int32_t GetSize(TzkSqlContext* context) override;
  int32_t GetDecimals(TzkSqlContext* context) override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;

  // ---- The SELECT's bookkeeping (defined with the SELECT) ----
  // Sets the SELECT's has-aggregates flag.
  void MarkSelectAggregated(TzkSqlSELECT& select);
  // Appends the node to the query's aggregate list.
  void AddToList(TzkSqlAggregateList& list);

  // ---- Grouping ----
  void CreateCounterForField(TzkSqlFieldProxy* field);
  void CreateCounterForExpression(TzkSqlSimpleExpression* expression, TzkSqlContext* context);
  // After CreateCounterForExpression, for an argument that is a plain
  // reference to `field`: each row's value is read from the field itself,
  // not through the expression's nodes (the accumulator stays the
  // expression's).
  void ReadArgumentFromField(TzkSqlFieldProxy* field) noexcept {
    if (sourceExpression_ && field) {
      sourceField_ = field;
      sourceExpression_ = nullptr;
    }
  }
  void FreeCounter() noexcept;
  void Reset();
  void AddRow(TzkSqlContext* context);
  // Integer 0 without an accumulator.
  void GetValue(TzkVariant& value);
  TAggCounter* Counter() const noexcept { return counter_.get(); }

  // "SUM(DISTINCT price)", "COUNT()".
  std::string GetColumnName(TzkSqlContext* context);
  bool IsValidArgumentType(TzkFieldType type) const noexcept;
  void CheckType(TzkSqlContext* context, TzkFieldType target);
  const TzkLocaleDescriptor* GetLocale(TzkSqlContext* context);
  bool DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table);
  bool ReferencesTable(const std::string& tableName);
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName);
  bool IsCorrelated(TzkSqlContext* context);
  bool Simplify();
  void Unprepare();

  // ---- IzkSqlAggregateOperand: the node's own operations ----
  void GetAggregateValue(TzkVariant& value) override { GetValue(value); }
  std::string GetAggregateColumnName() override { return GetColumnName(nullptr); }
  void CheckAggregateType(TzkSqlContext* context, TzkFieldType target) override { CheckType(context, target); }
  const TzkLocaleDescriptor* GetAggregateLocale(TzkSqlContext* context) override { return GetLocale(context); }
  bool AggregateDependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) override {
    return DependsOnTable(context, table);
  }
  bool AggregateReferencesTable(const std::string& tableName) override { return ReferencesTable(tableName); }
  bool AggregateReferencesColumn(const std::string& tableName, const std::string& columnName) override {
    return ReferencesColumn(tableName, columnName);
  }
  bool AggregateIsCorrelated(TzkSqlContext* context) override { return IsCorrelated(context); }
  bool SimplifyAggregate() override { return Simplify(); }
  void UnprepareAggregate() override { Unprepare(); }
  // Some column of the argument was resolved in an enclosing query.
  bool HasOuterReference(TzkSqlContext* context);
  // The argument names columns, all of them of enclosing queries: the
  // aggregate runs over an outer query's rows.
  bool OnlyOuterReferences(TzkSqlContext* context);
  // Every column of the argument is qualified (true without argument); the
  // names of those qualified with `table` are added.
  bool CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names);
  // The column references of the argument (sub-queries not entered).
  std::vector<TzkSqlFieldRef*> ColumnRefs();

  // The enclosing query whose rows the aggregate runs over when that is not
  // the query it is written in (its argument names columns of enclosing
  // queries only, MAX(T.B) inside a sub-query over S): that query computes
  // it per group and the sub-query reads the group's value. nullptr: the
  // aggregate belongs to the query it is written in. Set by that query's
  // preparation; never copied (it points at an ancestor of this node).
  TzkSqlSELECT* OuterOwner() const noexcept { return outerOwner_; }
  void SetOuterOwner(TzkSqlSELECT* owner) noexcept { outerOwner_ = owner; }

 private:
  void CreateCounter();
  void CheckDistinctType(TzkFieldType type, const std::string& name, bool column) const;

  std::unique_ptr<TAggCounter> counter_;
  std::unique_ptr<TzkSqlUniqueVariantList> distinctSet_;
  TzkSqlFieldProxy* sourceField_ = nullptr;
  TzkSqlSimpleExpression* sourceExpression_ = nullptr;
  TzkSqlSELECT* outerOwner_ = nullptr;
  TzkVariant work_;
  // The source field last checked for reading its stored text bytes (MIN
  // and MAX of an 8-bit text column), and the answer.
  // The source field last checked for reading its stored bytes (MIN and
  // MAX of an 8-bit text column, SUM and AVG of a signed integer column),
  // and what it holds.
  enum TStoredKind : uint8_t { skNone, skText, skInteger };
  const TzkSqlFieldProxy* storedChecked_ = nullptr;
  TStoredKind storedKind_ = skNone;
  TStoredKind StoredKind(TzkSqlContext* context);
};
