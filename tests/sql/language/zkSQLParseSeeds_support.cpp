/*
 * Turns the build's path macro into a callable function.
 */
#include "zkSQLParseSeeds.h"

// Without the macro defined, this does not compile.
const char* zkSqlParseSeedFolder() { return ZK_SQL_PARSE_SEEDS; }
