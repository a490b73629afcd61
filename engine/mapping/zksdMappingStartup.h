// The mapping library: field, record and table mapper descriptors, the
// field mappers of every type pair and the mapper engines. Starts the
// dictionary library (and so the foundation) first.
//
// Counted like every library's start-up (zkllStartup.h): nested calls only
// count, the balancing shut-down ends the units in reverse.
#pragma once

#include "zkllStartup.h"

void zkMappingStartup();
void zkMappingShutdown() noexcept;
using TzkMappingStarted = TzkLibraryStarted<&zkMappingStartup, &zkMappingShutdown>;
