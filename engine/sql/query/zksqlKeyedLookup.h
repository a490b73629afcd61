// The keyed lookup of a one-table statement whose search condition is one
// equality of an integer column with a parameter or a literal, the column
// the one key field of a unique index (no filter): the row is found by one
// hit search in that index instead of the row builder's range scan. Used by
// UPDATE and DELETE (the references to change) and by a SELECT that hands
// out its kept result (the one row).
//
// The decision reads the prepared condition and the table's indexes, and
// goes with the preparation: a change of the table's structure unprepares
// the statement, and the next preparation decides again. At execution a
// value that is no key as it is (not an integer, a Boolean or UInt64 value,
// outside the column type's range) or a cursor that cannot answer from the
// index alone declines: the owner runs its row builder then, which gives
// the same answer the general way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "zkllVariant.h"

class TzkSqlCondExp;
class TzkSqlContext;
class TzkSqlFieldProxy;
class TzkSqlSimpleExpression;
class TzkSqlTableProxy;

struct TzkSqlKeyedLookup {
  // Nil: no keyed lookup for the statement.
  TzkSqlSimpleExpression* value = nullptr;
  TzkSqlFieldProxy* field = nullptr;
  std::string index;
  explicit operator bool() const noexcept { return value != nullptr; }
};

// The lookup for `condition` over `table` (an empty one when the shape does
// not fit). `useIndexes`: the statement's "#I".
TzkSqlKeyedLookup zkSqlDecideKeyedLookup(TzkSqlContext* context, TzkSqlCondExp* condition, TzkSqlTableProxy* table,
                                         bool useIndexes);

// The same over a condition of one term whose factors are ANDed: the
// lookup of the first factor that qualifies as a whole condition would
// (`keyFactor` its position in the term, -1 with none); the term's other
// factors then filter the one row found, which the owner evaluates on it.
// A row the key does not find passes no filter either: the term is TRUE
// only where each factor is.
TzkSqlKeyedLookup zkSqlDecideKeyedLookupInTerm(TzkSqlContext* context, TzkSqlCondExp* condition,
                                               TzkSqlTableProxy* table, bool useIndexes, int32_t& keyFactor);

// What the execution's value asks of the table.
enum class TzkSqlKeyedValue : uint8_t {
  NoRow,     // NULL or unassigned: an equality that holds for no row
  Key,       // a key of the field's index as it is (in keyValue[0])
  Declined,  // no key as it is: the row builder decides
};

// Evaluates the lookup's value into `keyValue` (one element).
TzkSqlKeyedValue zkSqlKeyedValue(TzkSqlContext* context, const TzkSqlKeyedLookup& lookup,
                                 std::vector<TzkVariant>& keyValue);
