// Fuzz target of the tree builder: UTF-16LE bytes are scanned, parsed,
// built, streamed, read back and compared. The check lives in
// zkSQLBuildFuzz.h, which the builder unit tests run over the seeds too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zkSQLBuildFuzz.h"
#include "zksqlStartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkSqlStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = zkSqlBuildFuzzOne(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "sql_build_fuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
