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
#pragma once

#include "zksqlConditions.h"
#include "zksqlExprNodes.h"
#include "zksqlExprSeams.h"
#include "zksqlFactorKinds.h"
#include "zksqlLiterals.h"
#include "zksqlNativeComparers.h"
#include "zksqlPredicates.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"
#include "zksqlValueHash.h"
