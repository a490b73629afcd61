/*
 * Raises an EDatabaseError carrying the caller's text, so it never returns.
 */
#include "zkplDBError.h"

void DatabaseError(std::string_view text) { throw EDatabaseError(text); }
