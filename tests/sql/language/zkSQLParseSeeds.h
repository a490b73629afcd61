#pragma once

// The folder of the parser fuzz target's committed seeds
// (fuzz/corpus/sql_parse in the source tree). Only zkSQLParseSeeds_support.cpp
// is compiled with the path, so the units that read the seeds preprocess to
// the same text in every clone and a compiler cache shares their objects
// between clones.
const char* zkSqlParseSeedFolder();
