/*
 * Answers comparisons between a table column and a value that stays constant across rows, working
 * on the column's raw bytes. Callers bind a TzkSqlStoredColumn and a TzkSqlFixedOperand once;
 * zkSqlTypedTruth then asks both for their current state on each row, settles NULLs and hands the
 * bytes to zkSqlCompareStored. A false return means "not decided here", not "the comparison is
 * false", and leaves the output untouched. The column must be bound first, because Current
 * dereferences ref_ without a check. The process-wide switch is read in Bind, so flipping it does
 * not change columns already bound.
 */
#include "zksqlTypedCompare.h"

#include <atomic>
#include <cmath>

#include "zkllTypes.h"
#include "zkllVariant.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlValueCompare.h"

namespace {

// The operator on a three-way order (-1, 0, 1), as ApplyOrder reads it:
// "<>" (and any other code) is "less or greater".
bool ApplyTypedOrder(TzkSqlRelOp op, int order) noexcept {
  switch (op) {
    case roEqual:
      return order == 0;
    case roLessEqual:
      return order <= 0;
    case roLess:
      return order < 0;
    case roGreater:
      return order > 0;
    case roGreaterEqual:
      return order >= 0;
    default:
      return order != 0;
  }
}

template <class T>
int TypedOrder(T a, T b) noexcept {
  // A NaN on either side gives 0, as Order does on the value path; the two must agree for both
  // paths to answer alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The stored integer of an integer column; false for a Word32 from 2^31 on
// (read as a Double by the value path) and for a buffer too short.
bool StoredInteger(TzkFieldType type, const uint8_t* data, size_t length, int64_t& value) noexcept {
  // The loaders receive only a pointer, so the length is tested before each read. Signedness
  // matters: the byte 0xFF is 255 as zktByte but -1 as zktInt8.
  switch (type) {
    case zktByte:
      if (length < 1) return false;
      value = data[0];
      return true;
    case zktInt8:
      if (length < 1) return false;
      value = static_cast<int8_t>(data[0]);
      return true;
    case zktWord16:
      if (length < 2) return false;
      value = zkLoadLE16(data);
      return true;
    case zktInt16:
      if (length < 2) return false;
      value = zkLoadLEInt16(data);
      return true;
    case zktInt32:
      if (length < 4) return false;
      value = zkLoadLEInt32(data);
      return true;
    case zktWord32:
    case zktAutoInc: {
      if (length < 4) return false;
      const uint32_t v = zkLoadLE32(data);
      // 0x7FFFFFFF is served and 0x80000000 is refused, so one column can be answered here on some
      // rows and by the value path on others.
      if (v >= 0x80000000u) return false;
      value = v;
      return true;
    }
    case zktInt64:
      if (length < 8) return false;
      value = zkLoadLEInt64(data);
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
// Relaxed access is enough because the flag publishes no other data.
std::atomic<bool> gTypedEvaluation{true};
}  // namespace

void zkSqlSetTypedEvaluation(bool on) noexcept { gTypedEvaluation.store(on, std::memory_order_relaxed); }
bool zkSqlTypedEvaluation() noexcept { return gTypedEvaluation.load(std::memory_order_relaxed); }

// Has to match what zkSqlCompareStored can read: zktDouble plus the cases of StoredInteger. A type
// added only here would bind and then fall back on every row.
bool zkSqlTypedCompareServes(TzkFieldType type) noexcept {
  switch (type) {
    case zktByte:
    case zktInt8:
    case zktWord16:
    case zktInt16:
    case zktInt32:
    case zktWord32:
    case zktAutoInc:
    case zktInt64:
    case zktDouble:
      return true;
    default:
      return false;
  }
}

bool zkSqlCompareStored(TzkSqlRelOp op, TzkFieldType type, const uint8_t* data, size_t length,
                        const TzkVariant& right, bool singlePrecision, bool& answer) noexcept {
  // Relies on the numeric order of the enum: codes 1 to 6 pass, roNone and codes 7 to 10 are
  // refused.
  if (op < roEqual || op > roNotEqual) return false;
  const TVarType r = right.VarType();
  if (type == zktDouble) {
    // CompareValues rounds both sides under single precision.
    if (r != varDouble || singlePrecision || length < 8) return false;
    const double left = zkLoadLEDouble(data);
    const double value = right.AsDouble();
    // For 1.0 against 1.00000000001 the gap is 1e-11, so equal is true: "=" answers true and "<>"
    // answers false. The order operators below use no tolerance, so "<" is true for the same pair,
    // as in CompareWithOperator.
    if (op == roEqual || op == roNotEqual) {
      // Equality within the tolerance; "<>" is its negation.
      const bool equal = std::fabs(left - value) < zkSqlFloatTolerance;
      answer = equal == (op == roEqual);
      return true;
    }
    answer = ApplyTypedOrder(op, TypedOrder(left, value));
    return true;
  }
  // singlePrecision is not consulted from here on: CompareValues rounds only float kinds, and both
  // sides are integers.
  if (!IsSmallIntegerKind(r)) return false;
  int64_t left = 0;
  if (!StoredInteger(type, data, length, left)) return false;
  answer = ApplyTypedOrder(op, TypedOrder(left, right.IntegerBits()));
  return true;
}

// ---- TzkSqlStoredColumn --------------------------------------------------------------------

bool TzkSqlStoredColumn::Bind(TzkSqlContext* context, const TzkSqlSimpleExpression& expression, bool anyType) {
  // Resetting first leaves the column unbound on every early return. field_ is set last, once ref_
  // is known to be non-null, so Bound() implies that Current may use ref_.
  Reset();
  if (!zkSqlTypedEvaluation()) return false;
  TzkSqlFieldProxy* field = nullptr;
  if (!expression.GetSourceField(context, field) || !field) return false;
  if ((!anyType && !zkSqlTypedCompareServes(field->GetType())) || field->IsBlob()) return false;
  // Meta-table fields compute their values.
  if (field->GetOwner() && field->GetOwner()->IsMetaTable()) return false;
  ref_ = zkSqlColumnFactorRef(const_cast<TzkSqlSimpleExpression*>(&expression));
  if (!ref_) return false;
  field_ = field;
  return true;
}

TzkSqlFieldProxy* TzkSqlStoredColumn::Current(TzkSqlContext* context) const {
  // The reference as resolved: a column not resolved yet, or that now
  // names another field (or none), is read through the value path.
  TzkSqlFieldProxy* field = ref_->ResolvedFieldProxy();
  if (field != field_ || !field || !field->ReadsStoredBytes(context)) return nullptr;
  return field;
}

// ---- TzkSqlFixedOperand --------------------------------------------------------------------

void TzkSqlFixedOperand::Bind(TzkSqlSimpleExpression& expression) {
  // Only the address is kept, so the expression must outlive the binding. It is stored for a bare
  // parameter too, because IsNullLiteral asks it.
  expression_ = &expression;
  param_ = nullptr;
  TzkSqlFac* factor = expression.SingleFactor();
  if (factor && !factor->Negated && factor->InheritsFrom(TzkSqlFacParm::StaticClassInfo()))
    param_ = static_cast<TzkSqlFacParm*>(factor);
}

const TzkVariant* TzkSqlFixedOperand::Value(TzkSqlContext* context) const {
  if (param_) return &param_->SlotValue(context);
  // The static decision is the value path's to take (it may evaluate).
  if (!expression_ || !expression_->StaticDecided() || !expression_->IsStatic(context)) return nullptr;
  // The result may refer to scratch_, so use it before the next call of Value on this operand.
  return &expression_->GetValueRef(context, scratch_);
}

bool TzkSqlFixedOperand::IsNullLiteral() const { return expression_ && expression_->IsNullLiteral(); }

// ---- Typed truth ----------------------------------------------------------------------------

bool zkSqlTypedTruth(TzkSqlContext* context, const TzkSqlStoredColumn& column, const TzkSqlFixedOperand& operand,
                     TzkSqlRelOp op, bool mirrored, bool singlePrecision, TzkSqlTruth& truth) {
  TzkSqlFieldProxy* field = column.Current(context);
  if (!field) return false;
  const TzkVariant* value = nullptr;
  // A left operand is read before the column is tested for NULL, so whatever reading it raises is
  // raised even on rows where the column is NULL.
  if (mirrored) {
    value = operand.Value(context);
    if (!value) return false;
    if (value->IsNull()) {
      truth = stUnknown;
      return true;
    }
  }
  // Not mirrored, a NULL column settles the row without reading the operand at all.
  if (field->IsNull()) {
    truth = !mirrored && operand.IsNullLiteral() ? stTrue : stUnknown;
    return true;
  }
  if (!mirrored) {
    value = operand.Value(context);
    if (!value) return false;
    if (value->IsNull()) {
      truth = stUnknown;
      return true;
    }
  }
  bool answer = false;
  // The stored value is always the left side of zkSqlCompareStored, so 5 < column becomes column >
  // 5; a stored 7 then gives order 1 and stTrue. Operators without a mirror become roNone and are
  // refused there.
  const TzkSqlRelOp columnOp = mirrored ? zkSqlRelOpMirror(op) : op;
  if (!zkSqlCompareStored(columnOp, field->GetType(), field->GetDataPointer(),
                          static_cast<size_t>(field->GetLength()), *value, singlePrecision, answer))
    return false;
  truth = answer ? stTrue : stFalse;
  return true;
}
