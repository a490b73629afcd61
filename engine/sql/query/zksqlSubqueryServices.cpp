// The services a SELECT gives the expressions that use it as a sub-query:
// scalar values, EXISTS, IN membership, ALL/ANY, MATCH and UNIQUE, and the
// type inquiries of a sub-query used as a value. Each first makes sure a
// result exists (EnsureResult): a kept result is reused unless the SELECT
// must be rebuilt, so an uncorrelated sub-query runs once per execution.
#include <algorithm>
#include <string>
#include <vector>

#include "zkllVariant.h"
#include "zksqlCondExp.h"
#include "zksqlPredicates.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"
#include "zksqlValueCompare.h"

namespace {

constexpr const char* SSingleColumnIn = "Error in IN clause: Single-column query expected";

// The first visible field's value of the current row.
void FirstValue(TzkSqlContext* context, TzkSqlTableProxy& result, TzkVariant& value) {
  result.GetFirstVisibleField()->GetValue(context, value);
}

std::string ScalarText(const TzkVariant& value) { return value.IsNull() ? "<null>" : zkVarToStr(value); }

// Column types whose values are exact integers that fit an Int64.
bool IsIntegerColumn(TzkFieldType type) {
  switch (type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
      return true;
    default:
      return false;
  }
}

std::string SqlText(const TzkSqlNode& node) { return zkSqlNodeText(node); }

}  // namespace

void TzkSqlSELECT::PrepareAsOperand(TzkSqlContext* context, bool singleColumn) {
  if (singleColumn && !(SelectList && SelectList->GetCount() == 1))
    RaiseStatementError("Single-column sub-query expected");
  // Columns and types only; the first use with values executes.
  EnsureResult(context, false, false);
}

TzkFieldType TzkSqlSELECT::GetFirstColumnType(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetType();
}

int32_t TzkSqlSELECT::GetFirstColumnSize(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetUnits();
}

int32_t TzkSqlSELECT::GetFirstColumnDecimals(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetDecimals();
}

const TzkLocaleDescriptor* TzkSqlSELECT::GetFirstColumnLocale(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, true);
  return result_->GetFirstVisibleField()->GetLocale();
}

int32_t TzkSqlSELECT::GetColumnCount(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetVisibleFieldCount();
}

bool TzkSqlSELECT::HasRows(TzkSqlContext* context) {
  // Two rows are enough to tell; the row builder reads no more.
  EnsureResult(context, true, true);
  return result_->First();
}

void TzkSqlSELECT::GetScalarValue(TzkSqlContext* context, TzkVariant& value) {
  EnsureResult(context, true, true);
  TzkSqlTableProxy& result = *result_;
  if (!result.First()) {
    value = TzkVariant::Null();
    return;
  }
  FirstValue(context, result, value);
  if (result.Next()) {
    TzkVariant second;
    FirstValue(context, result, second);
    throw Exception("Scalar sub-query expected:\"" + SqlText(*this) +
                    "\". First two row values in sub-query result were: (" + ScalarText(value) + "),(" +
                    ScalarText(second) + ")");
  }
  if (result.GetVisibleFieldCount() > 1) throw EzkSqlException("Single-value query expected:\"" + SqlText(*this) + "\"");
}

void TzkSqlSELECT::GetColumnValues(TzkSqlContext* context, std::vector<TzkVariant>& values) {
  TzkSqlTableProxy& result = *GetResultTable(context, true);
  values.clear();
  for (bool more = result.First(); more; more = result.Next()) {
    TzkVariant value;
    FirstValue(context, result, value);
    values.push_back(std::move(value));
  }
}

void TzkSqlSELECT::IsMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                            TzkVariant& result) {
  TzkSqlTableProxy& table = *GetResultTable(context, true);
  if (table.GetVisibleFieldCount() != 1) throw Exception(SSingleColumnIn);
  if (value.IsNull()) {
    result = TzkVariant::Null();
    return;
  }
  // Membership answers exactly as `value = v` would: a lookup in the
  // sorted copy's key would store the probe in the column's type first
  // (1.5 would find 1), so rows are compared under CompareValues. A kept
  // result of an integer column probed with an integer answers from its
  // sorted values instead (integers are equal exactly when their values
  // are), so an uncorrelated IN is not a scan per outer row.
  TzkSqlFieldProxy& field = *table.GetFirstVisibleField();
  if (IsIntegerColumn(field.GetType()) && value.IsInteger() && value.VarType() != varUInt64 &&
      !MustRebuild(context)) {
    if (memberKeysBuild_ != resultBuilds_) {
      memberKeys_.clear();
      memberKeysSawNull_ = false;
      for (bool more = table.First(); more; more = table.Next()) {
        TzkVariant v;
        field.GetValue(context, v);
        if (v.IsNull())
          memberKeysSawNull_ = true;
        else
          memberKeys_.push_back(v.AsInt64());
      }
      std::sort(memberKeys_.begin(), memberKeys_.end());
      memberKeysBuild_ = resultBuilds_;
    }
    if (std::binary_search(memberKeys_.begin(), memberKeys_.end(), value.AsInt64()))
      result = TzkVariant::FromBoolean(true);
    else
      result = memberKeysSawNull_ ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
    return;
  }
  const TzkLocaleDescriptor* rowLocale = field.GetLocale();
  bool sawNull = false;
  for (bool more = table.First(); more; more = table.Next()) {
    TzkVariant v;
    field.GetValue(context, v);
    if (v.IsNull()) {
      sawNull = true;
      continue;
    }
    if (CompareValues(roEqual, value, v, locale, rowLocale)) {
      result = TzkVariant::FromBoolean(true);
      return;
    }
  }
  result = sawNull ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
}

void TzkSqlSELECT::CompareAll(TzkSqlContext* context, int op, const TzkVariant& left,
                              const TzkLocaleDescriptor* leftLocale, TzkVariant& result) {
  std::vector<TzkVariant> rows;
  GetColumnValues(context, rows);
  zkSqlCompareAllAny(true, static_cast<TzkSqlRelOp>(op), left, leftLocale,
                     result_->GetFirstVisibleField()->GetLocale(), rows, result);
}

void TzkSqlSELECT::CompareAny(TzkSqlContext* context, int op, const TzkVariant& left,
                              const TzkLocaleDescriptor* leftLocale, TzkVariant& result) {
  std::vector<TzkVariant> rows;
  GetColumnValues(context, rows);
  zkSqlCompareAllAny(false, static_cast<TzkSqlRelOp>(op), left, leftLocale,
                     result_->GetFirstVisibleField()->GetLocale(), rows, result);
}

bool TzkSqlSELECT::HasUniqueRows(TzkSqlContext* context) { return zkSqlTableRowsUnique(*GetResultTable(context, true)); }

bool TzkSqlSELECT::MatchRow(TzkSqlContext* context, const std::vector<TzkVariant>& row, bool unique, bool partial) {
  // A row with NULL parts matches trivially: any NULL without PARTIAL,
  // every part NULL with it.
  bool anyNull = false;
  bool allNull = true;
  for (const TzkVariant& v : row) {
    anyNull = anyNull || v.IsNull();
    allNull = allNull && v.IsNull();
  }
  if (row.empty() || (partial ? allNull : anyNull)) return true;
  TzkSqlTableProxy& table = *GetResultTable(context, true);
  std::vector<TzkSqlFieldProxy*> fields;
  for (int32_t i = 0; i < table.GetFieldCount() && fields.size() < row.size(); ++i)
    if (!table.GetField(i)->IsHidden()) fields.push_back(table.GetField(i));
  if (fields.size() < row.size()) throw Exception(SSingleColumnIn);
  int32_t matches = 0;
  for (bool more = table.First(); more; more = table.Next()) {
    bool equal = true;
    for (size_t i = 0; i < row.size() && equal; ++i) {
      if (row[i].IsNull()) continue;  // PARTIAL: a NULL part matches anything
      TzkVariant v;
      fields[i]->GetValue(context, v);
      equal = !v.IsNull() && CompareValues(roEqual, row[i], v, fields[i]->GetLocale(), fields[i]->GetLocale());
    }
    if (!equal) continue;
    if (!unique) return true;
    if (++matches > 1) return false;
  }
  return matches == 1;
}
