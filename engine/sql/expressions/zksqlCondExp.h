// Unit zksqlCondExp: values, expressions and search conditions of SQL.
// An umbrella over the per-area headers:
//   zksqlTypeRules     field-type classes, promotion, comparison type check
//   zksqlValueCompare  operators, three-way comparison, CompareValues
//   zksqlValueHash     value hashing and the distinct-value set
//   zksqlNativeComparers  equality of two fields on their stored bytes
//   zksqlLiterals      literal nodes
//   zksqlExprSeams     what the nodes read of the context and the session
//   zksqlExprNodes     factors, terms and simple expressions
//   zksqlFactorKinds   aggregate, special-form and sub-query factors
//   zksqlPredicates    comparison, ALL/ANY, BETWEEN and IS
//   zksqlConditions    search conditions (three-valued AND/OR/NOT, rewrites)
//   zksqlLike          LIKE and the compiled pattern
//   zksqlInPredicates  IN, EXISTS, UNIQUE and MATCH
//   zksqlContains      full-text CONTAINS and its search
//   zksqlKeyRelations  key relations: an index chosen for a table of a plan
//   zksqlRowRanges     row ranges and the nested-loop driver
//   zksqlAggregates    aggregate functions and their accumulators
//   zksqlSimpleFunc    the special-form base and its type-check rules
//   zksqlConditionalForms  CASE, COALESCE, NULLIF, SYSTEM_ROW#
//   zksqlCast          CAST and the string comparison options
//   zksqlStringForms   POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH,
//                      OCTET_LENGTH
#pragma once

#include "zksqlAggregates.h"
#include "zksqlCast.h"
#include "zksqlConditionalForms.h"
#include "zksqlConditions.h"
#include "zksqlContains.h"
#include "zksqlExprNodes.h"
#include "zksqlExprSeams.h"
#include "zksqlFactorKinds.h"
#include "zksqlInPredicates.h"
#include "zksqlKeyRelations.h"
#include "zksqlLike.h"
#include "zksqlLiterals.h"
#include "zksqlNativeComparers.h"
#include "zksqlPredicates.h"
#include "zksqlRowRanges.h"
#include "zksqlSimpleFunc.h"
#include "zksqlStringForms.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"
#include "zksqlValueHash.h"
