// The message texts are compile-time constants (zkllExceptionStrings.h);
// this unit checks the marker shapes the stored texts rely on.
#include "zkllExceptionStrings.h"

static_assert(SzkStdTextPlaceholder.size() == 10, "placeholder: <[! FE Org FE !>");
static_assert(SzkInfoStart.size() == 6 && SzkInfoEnd.size() == 6, "info markers are six bytes each");
static_assert(SzkInfoStart[5] == '\xFE' && SzkInfoEnd[0] == '\xFE');
