// Fuzz target of the node-stream reader (the compiled form of stored
// routines, views and triggers). The check lives in zksqlNodeStreamFuzz.h,
// which the SQL unit tests run over the seeds as well.
#include <cstddef>
#include <cstdint>

#include "zksqlNodeStreamFuzz.h"
#include "zksqlStartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkSqlStartup();
  zksqlRegisterFuzzNodes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zksqlNodeStreamFuzzOne(data, size);
  return 0;
}
