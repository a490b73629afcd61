// Typed comparison (part of unit zksqlCondExp): a column compared with a
// value that stays fixed while rows are read (a static expression or a bare
// parameter), answered on the column's stored bytes without building its
// value. Comparisons, BETWEEN and the row loops use it; whatever it does not
// serve goes through the value path (CompareValues), which stays the rule.
//
// Served pairs, where the stored value read as a value (zkNativeToVariant)
// and the typed reading give the same answer under CompareValues:
//   integer columns  Byte, Word16, Int8, Int16, Int32, Int64, and Word32
//                    (AutoInc) below 2^31 (above, the value is a Double)
//                    against the integer kinds ShortInt .. Int64: the exact
//                    integer order;
//   Double columns   against Double values, outside single precision: the
//                    order of the doubles; = and <> within the float
//                    tolerance.
// Every other pair (texts, dates, Currency, BCD, Booleans, an integer
// against a Double, a UInt64, a string) is not served.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zkllConst.h"
#include "zkllVariant.h"
#include "zksqlNativeComparers.h"
#include "zksqlValueCompare.h"

class TzkSqlContext;
class TzkSqlFieldProxy;
class TzkSqlFieldRef;
class TzkSqlFacParm;
class TzkSqlSimpleExpression;

// Typed evaluation on (the default) or off: predicates prepared while it is
// off take the value path for every row (tests compare the two).
void zkSqlSetTypedEvaluation(bool on) noexcept;
bool zkSqlTypedEvaluation() noexcept;

// Whether columns of `type` can be compared typed (against some values).
bool zkSqlTypedCompareServes(TzkFieldType type) noexcept;

// CompareValues(op, <the stored value>, right, ...) for a served pair: the
// stored value of `type` in `length` bytes at `data` (not NULL), `right`
// not NULL. False when the pair is not served (`answer` untouched).
bool zkSqlCompareStored(TzkSqlRelOp op, TzkFieldType type, const uint8_t* data, size_t length,
                        const TzkVariant& right, bool singlePrecision, bool& answer) noexcept;

// A bare plain column (no sign, not a routine or variable) of a table,
// read on its stored bytes.
class TzkSqlStoredColumn {
 public:
  // Binds to `expression` when it is such a column of a served type (of
  // any type but a BLOB with `anyType`); false (and unbound) otherwise.
  bool Bind(TzkSqlContext* context, const TzkSqlSimpleExpression& expression, bool anyType = false);
  void Reset() noexcept {
    ref_ = nullptr;
    field_ = nullptr;
  }
  bool Bound() const noexcept { return field_ != nullptr; }
  // The field when reading the value now would read the current record's
  // stored bytes of the bound field (no group key standing for them);
  // nullptr when the value path must be taken.
  TzkSqlFieldProxy* Current(TzkSqlContext* context) const;

 private:
  TzkSqlFieldRef* ref_ = nullptr;
  TzkSqlFieldProxy* field_ = nullptr;
};

// An operand fixed while rows are read: a bare parameter (its value read
// in place) or an expression once it is known to be static.
class TzkSqlFixedOperand {
 public:
  // A bare parameter without a sign, else any expression (served once its
  // static decision, taken by the value path, says static).
  void Bind(TzkSqlSimpleExpression& expression);
  void Reset() noexcept {
    param_ = nullptr;
    expression_ = nullptr;
  }
  // The value without a copy, nullptr when the value path must be taken.
  // Raises what reading the parameter raises.
  const TzkVariant* Value(TzkSqlContext* context) const;
  bool IsNullLiteral() const;

 private:
  TzkSqlFacParm* param_ = nullptr;
  TzkSqlSimpleExpression* expression_ = nullptr;
  // GetValueRef's scratch (a static expression answers its kept value).
  mutable TzkVariant scratch_;
};

// The truth of a comparison of a bound column with a fixed operand as the
// comparison predicate computes it (the operand read first when
// `mirrored`, the operand then being the left side): a NULL operand is
// UNKNOWN; a NULL column is UNKNOWN, or TRUE when not mirrored and the
// operand is the NULL literal. False when the row must take the value
// path.
bool zkSqlTypedTruth(TzkSqlContext* context, const TzkSqlStoredColumn& column, const TzkSqlFixedOperand& operand,
                     TzkSqlRelOp op, bool mirrored, bool singlePrecision, TzkSqlTruth& truth);
