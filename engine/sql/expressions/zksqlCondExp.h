// Unit zksqlCondExp: values, expressions and search conditions of SQL.
// An umbrella over the per-area headers:
//   zksqlTypeRules     field-type classes, promotion, comparison type check
//   zksqlValueCompare  operators, three-way comparison, CompareValues
//   zksqlValueHash     value hashing and the distinct-value set
#pragma once

#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"
#include "zksqlValueHash.h"
