// The SQL engine component as the server engine sees it: the server engine
// links one (TzkServerEngine::SetSqlEngine), lets it release its resources
// when the engine stops and asks it for the statements its databases
// allocate. The SQL layer derives the concrete engine.
#pragma once

#include <cstdint>

#include "zkllComponent.h"
#include "zksdServerEngine.h"

class TzkBaseSqlEngine : public TzkStateComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  // Frees what the engine keeps for the server engine's databases (prepared
  // statements, caches); called when the linked server engine stops.
  virtual void ReleaseResources() = 0;
  // A new statement of the SQL engine's statement class on `database`.
  [[nodiscard]] virtual TzkErrorCode CreateStatement(TzkAbstractDatabase* database,
                                                     TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                                     uint32_t timeout) = 0;

 protected:
  TzkBaseSqlEngine() = default;
};
