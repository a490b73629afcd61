// The SQL engine component of the tool's engine sets, behind one seam: the
// program installs zkToolDefaultSqlEngineFactory() at start. The factory
// makes the engine's SQL component (TzkSqlEngine) with statement logging
// off (log table "QueryLog"); without a factory installed every statement
// fails with "An SQL Engine is required".
#pragma once

#include "ToolEngineSet.h"
#include "zkllStartup.h"

TzkToolSqlEngineFactory zkToolDefaultSqlEngineFactory() noexcept;

// The libraries the tool runs on: the storage, then SQL (which starts the
// mapping, the dictionary and the foundation); the shut-down in reverse.
void zkToolStartup();
void zkToolShutdown() noexcept;
using TzkToolStarted = TzkLibraryStarted<&zkToolStartup, &zkToolShutdown>;
