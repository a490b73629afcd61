// The optimiser's questions to predicates and condition factors (part of
// unit zksqlCondExp): join relations, single-table restrictions that may
// be copied into a table's filters (and across a join equality), and the
// retargeting of such a copy at the partner table's column.
//
// A restriction copied into a table's filters is applied before the join
// and again after it, which is sound only when it rejects NULL: so IS
// [NOT] NULL/TRUE/FALSE/UNKNOWN never answer IsTableRestriction, nor does
// a comparison with the NULL literal (x = NULL holds for a NULL x).
#include "zksqlConditions.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlLike.h"
#include "zkllWideString.h"

namespace {

// The plain column (no sign, no routine call) a simple expression consists
// of, with its qualifier and name.
TzkSqlFacColumn* PlainColumn(TzkSqlSimpleExpression* expression) {
  if (!expression) return nullptr;
  auto* column = dynamic_cast<TzkSqlFacColumn*>(expression->SingleFactor());
  if (!column || column->Negated || !column->IsPlainColumn()) return nullptr;
  return column;
}

// The plain column names a field of `table`: unqualified, or qualified with
// the table's name or alias (ignoring case).
bool NamesFieldOf(TzkSqlSimpleExpression* expression, TzkSqlTableProxy* table, std::string& fieldName) {
  TzkSqlFacColumn* column = PlainColumn(expression);
  if (!column || !table) return false;
  const std::string qualifier = column->FieldRef()->GetQualifier();
  const std::string name = column->FieldRef()->GetName();
  if (!qualifier.empty() && !zkAnsiSameText(qualifier, table->GetTableName()) &&
      !(!table->GetAlias().empty() && zkAnsiSameText(qualifier, table->GetAlias())))
    return false;
  TzkSqlFieldProxy* field = table->FieldByName(name);
  if (!field) return false;
  fieldName = field->GetName();
  return true;
}

// A value the restriction compares with: simple, without columns, and not
// the NULL literal alone.
bool IsRestrictingValue(TzkSqlSimpleExpression* expression) {
  return expression && expression->IsSimpleValue(false) && !expression->IsNullLiteral();
}

bool RetargetPlainColumn(TzkSqlSimpleExpression* expression, const std::string& table, const std::string& column) {
  TzkSqlFacColumn* factor = PlainColumn(expression);
  if (!factor) return false;
  factor->FieldRef()->SetQualifier(table);
  factor->FieldRef()->SetName(column);
  expression->Unprepare();
  return true;
}

}  // namespace

// ---- Predicates ---------------------------------------------------------------------------------

bool TzkSqlCP::IsJoinRelation(TzkSqlContext*, TzkSqlTableProxy*, TzkSqlTableProxy*, TzkSqlFieldProxy*& firstField,
                              TzkSqlFieldProxy*& secondField) {
  firstField = secondField = nullptr;
  return false;
}
bool TzkSqlCP::IsTableRestriction(TzkSqlContext*, TzkSqlTableProxy*, std::string&) { return false; }
bool TzkSqlCP::RetargetColumn(const std::string&, const std::string&) { return false; }

bool TzkSqlCPSimple::IsJoinRelation(TzkSqlContext* context, TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                                    TzkSqlFieldProxy*& firstField, TzkSqlFieldProxy*& secondField) {
  firstField = secondField = nullptr;
  if (Operator != roEqual || AllOrAny || !Right || !first || !second || first == second) return false;
  if (!PlainColumn(Left.get()) || !PlainColumn(Right.get())) return false;
  bool exact = false;
  TzkSqlFieldProxy* a = nullptr;
  TzkSqlFieldProxy* b = nullptr;
  if (Left->IsColumnOfTable(context, first, exact, a) && a && Right->IsColumnOfTable(context, second, exact, b) && b) {
    firstField = a;
    secondField = b;
    return true;
  }
  a = b = nullptr;
  if (Right->IsColumnOfTable(context, first, exact, a) && a && Left->IsColumnOfTable(context, second, exact, b) && b) {
    firstField = a;
    secondField = b;
    return true;
  }
  return false;
}

bool TzkSqlCPSimple::IsTableRestriction(TzkSqlContext*, TzkSqlTableProxy* table, std::string& fieldName) {
  if (Operator == roNone || AllOrAny || !Right) return false;
  // The value side first: it does not depend on the table, and a join
  // equality fails there without a name lookup in the table.
  if (IsRestrictingValue(Right.get()) && NamesFieldOf(Left.get(), table, fieldName)) return true;
  return IsRestrictingValue(Left.get()) && NamesFieldOf(Right.get(), table, fieldName);
}

bool TzkSqlCPSimple::RetargetColumn(const std::string& table, const std::string& column) {
  if (Operator == roNone || AllOrAny || !Right) return false;
  return RetargetPlainColumn(Left.get(), table, column) || RetargetPlainColumn(Right.get(), table, column);
}

bool TzkSqlCPLike::IsTableRestriction(TzkSqlContext*, TzkSqlTableProxy* table, std::string& fieldName) {
  if (BlocksOrDistribution()) return false;
  TzkSqlFacColumn* column = PlainColumn(Value.get());
  if (!column) return false;
  // Unqualified, or qualified with the table's alias.
  const std::string qualifier = column->FieldRef()->GetQualifier();
  if (!qualifier.empty() && !(!table->GetAlias().empty() && zkAnsiSameText(qualifier, table->GetAlias())) &&
      !(table->GetAlias().empty() && zkAnsiSameText(qualifier, table->GetTableName())))
    return false;
  return NamesFieldOf(Value.get(), table, fieldName);
}

bool TzkSqlCPIn::IsTableRestriction(TzkSqlContext*, TzkSqlTableProxy* table, std::string& fieldName) {
  // A list of simple values without columns: a filter is evaluated while
  // only its own table is positioned.
  auto* list = dynamic_cast<TzkSqlInSimple*>(Operand.get());
  if (!list || !list->IsSimpleValue(false)) return false;
  return NamesFieldOf(Value.get(), table, fieldName);
}

// ---- Condition factors ------------------------------------------------------------------------

bool TzkSqlCondFactor::IsJoinRelation(TzkSqlContext* context, TzkSqlTableProxy* first, TzkSqlTableProxy* second,
                                      TzkSqlFieldProxy*& firstField, TzkSqlFieldProxy*& secondField) noexcept {
  firstField = secondField = nullptr;
  if (Negated || !Predicate()) return false;
  try {
    return Predicate()->IsJoinRelation(context, first, second, firstField, secondField);
  } catch (...) {
    firstField = secondField = nullptr;
    return false;
  }
}

bool TzkSqlCondFactor::RestrictsTable(TzkSqlContext* context, TzkSqlTableProxy* table) noexcept {
  if (!Predicate()) return false;
  try {
    return Predicate()->IsSimpleRestriction(context, table);
  } catch (...) {
    return false;
  }
}

bool TzkSqlCondFactor::IsTableRestriction(TzkSqlContext* context, TzkSqlTableProxy* table,
                                          std::string& fieldName) noexcept {
  if (!Predicate()) return false;
  try {
    return Predicate()->IsTableRestriction(context, table, fieldName);
  } catch (...) {
    return false;
  }
}

bool TzkSqlCondFactor::RetargetColumn(const std::string& table, const std::string& column) noexcept {
  if (!Predicate()) return false;
  try {
    return Predicate()->RetargetColumn(table, column);
  } catch (...) {
    return false;
  }
}
