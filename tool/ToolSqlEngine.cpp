#include "ToolSqlEngine.h"

// The SQL engine component (TzkSqlEngine, engine/sql/component) is not yet
// part of the engine; once it is, this returns a factory that creates it
// with StmtLogging false and StmtLogTableName "QueryLog".
TzkToolSqlEngineFactory zkToolDefaultSqlEngineFactory() noexcept { return nullptr; }
