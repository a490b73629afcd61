/*
 * Makes the SQL engine that a window's engine set runs on, and starts and stops the libraries
 * below it in a fixed order.
 */
#include "ToolSqlEngine.h"

#include "zksqlEngine.h"
#include "zksqlStartup.h"
#include "zksrStartup.h"

namespace {

// Every window's SQL engine: statement logging off, log table "QueryLog".
TzkComponentPtr<TzkBaseSqlEngine> MakeToolSqlEngine() {
  TzkComponentPtr<TzkSqlEngine> engine = TComponent::Create<TzkSqlEngine>();
  engine->StmtLogging = false;
  engine->StmtLogTableName = "QueryLog";
  return TzkComponentPtr<TzkBaseSqlEngine>(engine.release());
}

}  // namespace

TzkToolSqlEngineFactory zkToolDefaultSqlEngineFactory() noexcept { return &MakeToolSqlEngine; }

void zkToolStartup() {
  zkStorageStartup();
  try {
    zkSqlStartup();
  } catch (...) {
    // A failed SQL start undoes the storage start, so zkToolShutdown must not be called after an
    // exception.
    zkStorageShutdown();
    throw;
  }
}

void zkToolShutdown() noexcept {
  zkSqlShutdown();
  zkStorageShutdown();
}
