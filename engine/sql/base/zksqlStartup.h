// The SQL library: keyword tree, node classes, field-proxy factory and
// built-in functions. Starts the libraries below it (mapping, dictionary,
// foundation) first.
//
// Counted like every library's start-up (zkllStartup.h): nested calls only
// count, the balancing shut-down ends the units in reverse; the node class
// registry is freed last.
#pragma once

#include "zkllStartup.h"

void zkSqlStartup();
void zkSqlShutdown() noexcept;
using TzkSqlStarted = TzkLibraryStarted<&zkSqlStartup, &zkSqlShutdown>;
