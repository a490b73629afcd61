/*
 * Defines the class record that ties the engine to its parent.
 */
#include "zksrSqlEngineBase.h"

const TzkClassInfo& TzkBaseSqlEngine::StaticClassInfo() noexcept {
  // Built on first call, after the parent's record.
  static const TzkClassInfo info("TzkBaseSqlEngine", &TzkStateComponent::StaticClassInfo());
  return info;
}
