// The hash join of the row builder (part of unit zksqlTableExp).
#include "zksqlRowBuilder.h"

bool TzkSqlRowBuilder::TryHashJoin(bool, int32_t, int32_t&, void*, TzkSqlRowProcedure) {
  if ((zkSqlJoinStrategyMask() & zkSqlJoinHashAllowed) == 0) return false;
  return false;
}
