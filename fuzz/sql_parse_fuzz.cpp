// Fuzz target of the SQL parser: UTF-16LE bytes are scanned, parsed and
// replayed. The check lives in zkSQLParseFuzz.h, which the parser unit
// tests run over the seeds and their mutations as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zkSQLParseFuzz.h"
#include "zkSQLTok.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkInitSqlKeywords();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = zkSqlParseFuzzOne(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "sql_parse_fuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
