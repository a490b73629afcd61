/*
 * Answers questions about a chain of index key segments and turns one condition factor into the
 * column, operator and value such a segment needs. Segments are appended in index order, and the
 * depth and closing tests read only their operators. FactorKeyRelation lets the predicate name the
 * column and operator, then refuses any value that would have to be read from the same table.
 */
#include "zksqlKeyRelations.h"

#include "zkllSysUtils.h"
#include "zksqlConditions.h"
#include "zksqlExprNodes.h"
#include "zksqlInPredicates.h"

// Appending may move the stored segments, so a reference or a Current() pointer taken earlier must
// not be used after the next call.
TzkSqlKeySegment& TzkSqlKeyRelation::AddSegment() { return segments_.emplace_back(); }

TzkSqlKeySegment& TzkSqlKeyRelation::GetSegment(int32_t index) {
  if (index < 0 || index >= GetDepth()) throw Exception(SSqlIndexOutOfRange);
  return segments_[static_cast<size_t>(index)];
}

const TzkSqlKeySegment& TzkSqlKeyRelation::GetSegment(int32_t index) const {
  if (index < 0 || index >= GetDepth()) throw Exception(SSqlIndexOutOfRange);
  return segments_[static_cast<size_t>(index)];
}

namespace {

bool IsEqualityOperator(TzkSqlRelOp op) noexcept { return op == roEqual || op == roIn; }

bool IsStaticValue(TzkSqlNode* node, TzkSqlContext* context) {
  auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(node);
  return expression && (expression->IsParameter() || expression->IsStatic(context));
}

}  // namespace

bool TzkSqlKeyRelation::IsClosed() const noexcept {
  if (segments_.empty()) return false;
  const TzkSqlKeySegment& last = segments_.back();
  return IsEqualityOperator(last.Operator) || last.SecondOperator != roNone;
}

// Counting stops at the first other operator: for =, IN, <, = the result is 2, and the last = is
// not counted.
int32_t TzkSqlKeyRelation::GetEqualDepth() const noexcept {
  int32_t depth = 0;
  while (depth < GetDepth() && IsEqualityOperator(segments_[static_cast<size_t>(depth)].Operator)) ++depth;
  return depth;
}

bool TzkSqlKeyRelation::EndsWithEquality() const noexcept {
  return !segments_.empty() && IsEqualityOperator(segments_.back().Operator);
}

bool TzkSqlKeyRelation::IsValueStatic(TzkSqlContext* context) const {
  if (segments_.empty() || !segments_.front().Value) return false;
  TzkSqlNode* value = segments_.front().Value;
  if (auto* list = dynamic_cast<TzkSqlInSimple*>(value)) {
    for (int32_t i = 0; i < list->Items().GetCount(); ++i) {
      if (!IsStaticValue(list->Items().GetItem(i), context)) return false;
    }
    // A list without items also ends here and counts as static.
    return true;
  }
  return IsStaticValue(value, context);
}

bool FactorKeyRelation(TzkSqlCondFactor* factor, TzkSqlContext* context, TzkSqlTableProxy* table,
                       TzkSqlFieldProxy*& field, TzkSqlRelOp& op, TzkSqlNode*& value, bool& exact,
                       bool& nullRelation, bool /*resolve*/) {
  // Cleared first, so value is null whenever the answer is false, while op and field may already
  // have been written by the predicate.
  value = nullptr;
  TzkSqlCP* predicate = factor ? factor->Predicate() : nullptr;
  if (!predicate) return false;
  TzkSqlSimpleExpression* expression = nullptr;
  if (!predicate->GetKeyRelation(context, table, nullRelation, exact, expression, op, field)) return false;
  if (op == roIn) {
    // IN names no value expression: the operand holds the list or query.
    auto* in = dynamic_cast<TzkSqlCPIn*>(predicate);
    if (!in || !in->Operand) return false;
    if (auto* list = dynamic_cast<TzkSqlInSimple*>(in->Operand.get())) {
      for (int32_t i = 0; i < list->Items().GetCount(); ++i) {
        if (list->Item(i)->DependsOnTable(context, table)) return false;
      }
    } else if (in->Operand->DependsOnTable(context, table)) {
      return false;
    }
    value = in->Operand.get();
  } else {
    if (!expression || expression->DependsOnTable(context, table)) return false;
    value = expression;
  }
  // Negation comes last because the roIn test above must see the predicate's own operator.
  if (factor->Negated) op = zkSqlRelOpNegation(op);
  return true;
}
