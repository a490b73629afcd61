// The dictionary library: the data dictionary classes, default values,
// validations, filter engines, key field engines and key engines. Starts
// the foundation first.
//
// Counted like every library's start-up (zkllStartup.h): nested calls only
// count, the balancing shut-down ends the units in reverse.
#pragma once

#include "zkllStartup.h"

void zkDictionaryStartup();
void zkDictionaryShutdown() noexcept;
using TzkDictionaryStarted = TzkLibraryStarted<&zkDictionaryStartup, &zkDictionaryShutdown>;
