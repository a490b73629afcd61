/*
 * Returns the two seed folder paths, which reach this unit as macros.
 */
#include "zkSQLBuildSeeds.h"

const char* zkSqlBuildSeedFolder() { return ZK_SQL_BUILD_SEEDS; }
const char* zkSqlBuildParseSeedFolder() { return ZK_SQL_PARSE_SEEDS; }
