// The storage library: the file classes and the flush thread, temporary
// storage, encryption, header formats, streams and the dictionary storage,
// journals, record, heap, index and BLOB engines, merge sort. Starts the
// dictionary library (and so the foundation) first.
//
// Counted like every library's start-up (zkllStartup.h): nested calls only
// count, the balancing shut-down ends the units in reverse.
#pragma once

#include "zkllStartup.h"

void zkStorageStartup();
void zkStorageShutdown() noexcept;
using TzkStorageStarted = TzkLibraryStarted<&zkStorageStartup, &zkStorageShutdown>;
