// Key relations (part of unit zksqlCondExp): the optimiser's choice of an
// index for one table of a nested-loop plan, one segment record per used
// key field in index order, derived from the factors of an AND-term.
//
// A segment's first bound is an operator (=, <=, <, >, >=, the LIKE prefix
// % or IN) with its value: a simple expression, or for IN the operand
// node (a TzkSqlInSimple whose items are the list, or a TzkSqlInSub whose
// query is walked). A segment may carry a second bound (another factor of
// the term bounding the same column from the other side). Relations do not
// change once the optimiser has built them, so row ranges share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zksqlValueCompare.h"

class TzkSqlCondFactor;
class TzkSqlContext;
class TzkSqlFieldProxy;
class TzkSqlNode;
class TzkSqlSimpleExpression;
class TzkSqlTableProxy;

inline constexpr const char* SSqlIndexOutOfRange = "Index out of range";

struct TzkSqlKeySegment {
  TzkSqlRelOp Operator = roNone;
  bool IgnoreCase = false;   // a text key segment that ignores case
  bool IsString = false;     // the segment's field has a string type
  bool Ascending = false;
  TzkSqlNode* Value = nullptr;  // not owned
  TzkSqlFieldProxy* Field = nullptr;
  bool Exact = false;        // the column was found in the table itself
  bool NullAllowed = false;  // a NULL key value is meaningful (IS NULL)
  TzkSqlCondFactor* SecondFactor = nullptr;
  TzkSqlRelOp SecondOperator = roNone;
  TzkSqlNode* SecondValue = nullptr;  // a simple expression
  bool SecondExact = false;
};

class TzkSqlKeyRelation {
 public:
  TzkSqlCondFactor* Factor = nullptr;  // the factor of the first segment (not owned)
  std::string IndexName;
  int32_t IndexSegmentCount = 0;
  bool NoDuplicates = false;
  int32_t OptimiserData = 0;  // kept for the optimiser

  int32_t GetDepth() const noexcept { return static_cast<int32_t>(segments_.size()); }
  // Appends a zeroed segment and makes it the current one.
  TzkSqlKeySegment& AddSegment();
  // Exception "Index out of range" outside the segments.
  TzkSqlKeySegment& GetSegment(int32_t index);
  const TzkSqlKeySegment& GetSegment(int32_t index) const;
  // The segment last appended (nullptr before the first).
  TzkSqlKeySegment* Current() noexcept { return segments_.empty() ? nullptr : &segments_.back(); }
  // The last segment's operator is = or IN, or it has a second bound.
  bool IsClosed() const noexcept;
  // Leading segments whose operator is = or IN.
  int32_t GetEqualDepth() const noexcept;
  // The last segment's operator is = or IN.
  bool EndsWithEquality() const noexcept;
  // The first segment's value is a static simple expression or a single
  // parameter, or a list whose items all are.
  bool IsValueStatic(TzkSqlContext* context) const;

 private:
  std::vector<TzkSqlKeySegment> segments_;
};

// The factor's predicate as a key relation of `table`: the column (field),
// the operator and the value (the simple expression compared with the
// column; for IN the operand node). False when the value, or any item of
// an IN list, depends on `table` itself. A negated factor gives the
// negation of the operator. Predicates resolve their columns as they
// answer, whatever `resolve` says.
bool FactorKeyRelation(TzkSqlCondFactor* factor, TzkSqlContext* context, TzkSqlTableProxy* table,
                       TzkSqlFieldProxy*& field, TzkSqlRelOp& op, TzkSqlNode*& value, bool& exact,
                       bool& nullRelation, bool resolve);
