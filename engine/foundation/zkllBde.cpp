// The code scheme is header-only (constants and the inline category
// function); this unit exists so the scheme has its own place in the build.
#include "zkllBde.h"

static_assert(zkErrorCategory(zkErrFileCorrupt) == zkErrCatDataCorruption);
static_assert(zkErrorCategory(0x12345) == 0x23, "only the low 16 bits count");
