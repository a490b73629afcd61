// Whether a predicate restricts one FROM item by itself: a plain column of
// that item (qualified with its alias) tested against something that is
// not a plain column, so the predicate can be evaluated while that item
// alone is read.
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zksqlPredicates.h"
#include "zkllWideString.h"

namespace {

// The expression is one column reference (not negated, not a routine
// call); its qualifier in `qualifier`.
bool IsPlainColumn(const TzkSqlSimpleExpression* e, std::string* qualifier = nullptr) {
  auto* column = e ? dynamic_cast<TzkSqlFacColumn*>(e->SingleFactor()) : nullptr;
  if (!column || column->Negated || !column->IsPlainColumn() || !column->FieldRef()) return false;
  if (qualifier) *qualifier = column->FieldRef()->GetQualifier();
  return true;
}

bool IsColumnOf(const TzkSqlSimpleExpression* e, const std::string& alias) {
  std::string qualifier;
  return IsPlainColumn(e, &qualifier) && !qualifier.empty() && zkAnsiSameText(qualifier, alias);
}

}  // namespace

bool TzkSqlCP::RestrictsAlias(const std::string&) const { return false; }

bool TzkSqlCPSimple::RestrictsAlias(const std::string& alias) const {
  if (AllOrAny) return false;
  if (Right && (Operator < roEqual || Operator > roNotIn)) return false;
  // Either side, the other not a column: a comparison of two columns
  // relates two items (or one item with itself) and restricts none alone.
  if (IsColumnOf(Left.get(), alias) && !IsPlainColumn(Right.get())) return true;
  return IsColumnOf(Right.get(), alias) && !IsPlainColumn(Left.get());
}

bool TzkSqlCPLike::RestrictsAlias(const std::string& alias) const {
  return IsColumnOf(Value.get(), alias) && !IsPlainColumn(Pattern.get()) && !IsPlainColumn(Escape.get());
}

bool TzkSqlCPIn::RestrictsAlias(const std::string& alias) const {
  return dynamic_cast<const TzkSqlInSimple*>(Operand.get()) && !Operand->Negated && IsColumnOf(Value.get(), alias);
}
