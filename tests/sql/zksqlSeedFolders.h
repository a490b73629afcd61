#pragma once

// The folder of the node-stream fuzz target's committed seeds
// (fuzz/corpus/sql_node_stream in the source tree). Only
// zksqlSeedFolders.cpp is compiled with the path, so the units that read the
// seeds preprocess to the same text in every clone and a compiler cache
// shares their objects between clones.
const char* zkSqlNodeStreamSeedFolder();
