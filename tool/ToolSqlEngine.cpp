#include "ToolSqlEngine.h"

#include "zksqlStartup.h"
#include "zksrStartup.h"

// The SQL engine component (TzkSqlEngine) is not yet part of the engine;
// once it is, this returns a factory that creates it with StmtLogging false
// and StmtLogTableName "QueryLog".
TzkToolSqlEngineFactory zkToolDefaultSqlEngineFactory() noexcept { return nullptr; }

void zkToolStartup() {
  zkStorageStartup();
  try {
    zkSqlStartup();
  } catch (...) {
    zkStorageShutdown();
    throw;
  }
}

void zkToolShutdown() noexcept {
  zkSqlShutdown();
  zkStorageShutdown();
}
