/*
 * Supplies the refusing engine's class record, chained to the base server engine's.
 */
#include "zkdbClientTestUtils.h"

const TzkClassInfo& TzkRefusingServerEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkRefusingServerEngine", &TzkBaseServerEngine::StaticClassInfo());
  return info;
}
