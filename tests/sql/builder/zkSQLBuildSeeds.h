#pragma once

// The folders of the builder's and the parser's fuzz seeds
// (fuzz/corpus/sql_build and fuzz/corpus/sql_parse in the source tree). Only
// zkSQLBuildSeeds_support.cpp is compiled with the paths, so the units that
// read the seeds preprocess to the same text in every clone and a compiler
// cache shares their objects between clones.
const char* zkSqlBuildSeedFolder();
const char* zkSqlBuildParseSeedFolder();
