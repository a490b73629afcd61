/*
 * Hands out the seed folder path that the build defines.
 */
#include "zksqlSeedFolders.h"

const char* zkSqlNodeStreamSeedFolder() { return ZK_SQL_NODE_STREAM_SEEDS; }
