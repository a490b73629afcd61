// The keyed lookup's decision and value (see zksqlKeyedLookup.h).
#include "zksqlKeyedLookup.h"

#include <exception>

#include "zksqlCondExp.h"
#include "zksqlFieldProxy.h"
#include "zksqlTableExp.h"
#include "zksqlTypeRules.h"

namespace {

// The lookup `factor` alone asks for over `table` (an empty one when it
// does not fit).
TzkSqlKeyedLookup DecideFactor(TzkSqlContext* context, TzkSqlCondFactor* factor, TzkSqlTableProxy* table) {
  TzkSqlKeyedLookup lookup;
  // The class records answer these (pointer compares along the parents,
  // where a failing dynamic_cast compares type names).
  auto* predicate = zkSqlNodeAs<TzkSqlCPSimple>(factor->Predicate());
  if (factor->Negated || !predicate || predicate->Operator != roEqual || predicate->AllOrAny) return lookup;
  // One side a plain column of the table, the other a value that reads no
  // column (not the NULL literal).
  std::string column;
  if (!factor->IsTableRestriction(context, table, column)) return lookup;
  bool nullRelation = false;
  bool exact = false;
  TzkSqlSimpleExpression* value = nullptr;
  TzkSqlRelOp op = roNone;
  TzkSqlFieldProxy* field = nullptr;
  try {
    if (!predicate->GetKeyRelation(context, table, nullRelation, exact, value, op, field)) return lookup;
  } catch (const std::exception&) {
    return lookup;
  }
  if (nullRelation || !exact || op != roEqual || !value || !field || field->GetOwner() != table) return lookup;
  // A parameter or a literal: evaluated without side effects, so a value
  // that is no key is evaluated again by the row builder's pass unharmed.
  if (!value->IsParameter() && !value->IsLiteral()) return lookup;
  const TzkFieldType type = field->GetType();
  if (type < zktByte || type > zktAutoInc) return lookup;
  std::string unique;
  switch (table->FindUniqueIndexOnField(field->GetFieldNumber(), unique)) {
    case 1:
      lookup.value = value;
      lookup.field = field;
      lookup.index = std::move(unique);
      return lookup;
    case 0:
      return lookup;
    default:
      break;  // each index's facts asked in turn
  }
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    std::string name;
    table->GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    table->GetIndexInfo(name, duplicates, constraint, segments, segmentCount, filtered);
    if (filtered || segmentCount != 1 || duplicates == zkDuplicatesAllowed ||
        segments[0].fieldNumber != field->GetFieldNumber())
      continue;
    lookup.value = value;
    lookup.field = field;
    lookup.index = std::move(name);
    return lookup;
  }
  return lookup;
}

bool KeyedShape(TzkSqlCondExp* condition, TzkSqlTableProxy* table, bool useIndexes) {
  return condition && table && !table->IsMetaTable() && useIndexes && condition->GetTermCount() == 1;
}

}  // namespace

TzkSqlKeyedLookup zkSqlDecideKeyedLookup(TzkSqlContext* context, TzkSqlCondExp* condition, TzkSqlTableProxy* table,
                                         bool useIndexes) {
  if (!KeyedShape(condition, table, useIndexes) || condition->GetTerm(0)->GetFactorCount() != 1) return {};
  return DecideFactor(context, condition->GetTerm(0)->GetFactor(0), table);
}

TzkSqlKeyedLookup zkSqlDecideKeyedLookupInTerm(TzkSqlContext* context, TzkSqlCondExp* condition,
                                               TzkSqlTableProxy* table, bool useIndexes, int32_t& keyFactor) {
  keyFactor = -1;
  if (!KeyedShape(condition, table, useIndexes)) return {};
  TzkSqlCondTerm* term = condition->GetTerm(0);
  for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
    TzkSqlKeyedLookup lookup = DecideFactor(context, term->GetFactor(i), table);
    if (lookup) {
      keyFactor = i;
      return lookup;
    }
  }
  return {};
}

TzkSqlKeyedValue zkSqlKeyedValue(TzkSqlContext* context, const TzkSqlKeyedLookup& lookup,
                                 std::vector<TzkVariant>& keyValue) {
  if (keyValue.size() != 1) keyValue.assign(1, TzkVariant());
  TzkVariant& value = keyValue[0];
  lookup.value->GetValue(context, value);
  if (value.IsNullOrEmpty()) return TzkSqlKeyedValue::NoRow;
  // An integer value (not Boolean, not UInt64) within the field type's
  // range is a key of the field as it is.
  if (!value.IsInteger() || value.VarType() == varUInt64 || value.VarType() == varBoolean ||
      !IsIntegerInFieldRange(lookup.field->GetType(), value.AsInt64()))
    return TzkSqlKeyedValue::Declined;
  return TzkSqlKeyedValue::Key;
}
