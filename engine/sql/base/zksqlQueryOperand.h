// The query-operand interface: what expression nodes ask of a SELECT they
// hold (a sub-query operand) or sit in (TzkSqlNode::GetEnclosingSelect). A
// SELECT answers it through TzkSqlNode::AsQueryOperand. Expression code
// includes only this header, never the query engine's.
//
// Every operation runs (or re-runs) the query as needed under the given
// context. Values are SQL values (NULL is the null Variant).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zkllConst.h"
#include "zkllVariant.h"
#include "zkllWideString.h"

class TzkSqlContext;
class TzkSqlNode;
class TzkLocaleDescriptor;
class TzkSqlFieldProxy;

class IzkSqlQueryOperand {
 public:
  virtual ~IzkSqlQueryOperand() = default;

  // ---- Preparation and shape ----
  // Prepares the query as an operand; `singleColumn` requires exactly one
  // visible result column ("Single-value query expected:...").
  virtual void PrepareAsOperand(TzkSqlContext* context, bool singleColumn) = 0;
  // Type, size, decimals and locale of the first visible result column.
  virtual TzkFieldType GetFirstColumnType(TzkSqlContext* context) = 0;
  virtual int32_t GetFirstColumnSize(TzkSqlContext* context) = 0;
  virtual int32_t GetFirstColumnDecimals(TzkSqlContext* context) = 0;
  virtual const TzkLocaleDescriptor* GetFirstColumnLocale(TzkSqlContext* context) = 0;
  // The number of visible result columns (IN needs exactly one).
  virtual int32_t GetColumnCount(TzkSqlContext* context) = 0;
  // The query refers to columns of an enclosing query.
  virtual bool IsCorrelated(TzkSqlContext* context) = 0;
  virtual bool HasSortedResult() const = 0;
  virtual bool HasAggregates() const = 0;
  // Names of the FROM items (table names, as written) and the WHERE
  // condition (nullptr without one).
  virtual std::vector<std::string> GetFromItemNames() const = 0;
  virtual TzkSqlNode* GetWhereCondition() const = 0;
  virtual bool ReferencesTable(const std::string& tableName) const = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName) const = 0;
  virtual bool Simplify() = 0;
  virtual void Unprepare() = 0;
  virtual void EmitSQL(TzkWideString& text) const = 0;

  // ---- Values ----
  // The row test of EXISTS: at least one row.
  virtual bool HasRows(TzkSqlContext* context) = 0;
  // The scalar value: NULL without a row, else the first column of the
  // only row (a second row or a second column raises).
  virtual void GetScalarValue(TzkSqlContext* context, TzkVariant& value) = 0;
  // The first visible column of every row, in row order (sorted when the
  // query sorts).
  virtual void GetColumnValues(TzkSqlContext* context, std::vector<TzkVariant>& values) = 0;
  // Membership of IN: TRUE when some row equals `value`, else NULL when
  // some row is NULL, else FALSE.
  virtual void IsMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                        TzkVariant& result) = 0;
  // IsMember's TRUE alone, for IN and NOT IN, where a NULL row takes no
  // part: a query that would need a second look to tell FALSE from NULL
  // leaves it out.
  virtual bool HasMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale) {
    TzkVariant result;
    IsMember(context, value, locale, result);
    return !result.IsNull() && result.AsBoolean();
  }
  // ALL and ANY: each row's first column compared with `left` under `op`
  // (a TzkSqlRelOp from 1 to 6) through CompareValues with `leftLocale`
  // and the first column's locale. Independent of row order:
  //   ALL: FALSE when some non-NULL row fails, else NULL when some row is
  //        NULL, else TRUE (TRUE for no rows);
  //   ANY: TRUE when some row holds, else NULL when some row is NULL, else
  //        FALSE (FALSE for no rows).
  // Callers never pass a NULL `left` (a NULL left operand is NULL).
  virtual void CompareAll(TzkSqlContext* context, int op, const TzkVariant& left,
                          const TzkLocaleDescriptor* leftLocale, TzkVariant& result) = 0;
  virtual void CompareAny(TzkSqlContext* context, int op, const TzkVariant& left,
                          const TzkLocaleDescriptor* leftLocale, TzkVariant& result) = 0;
  // UNIQUE: no two rows equal (rows with a NULL take no part).
  virtual bool HasUniqueRows(TzkSqlContext* context) = 0;
  // MATCH of a row value against the result rows (`unique`: exactly one,
  // `partial`: PARTIAL matching of NULL parts).
  virtual bool MatchRow(TzkSqlContext* context, const std::vector<TzkVariant>& row, bool unique, bool partial) = 0;
};
