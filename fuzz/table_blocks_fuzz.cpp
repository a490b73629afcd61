// Fuzz target of the engines that read data blocks: the input patches the
// record blocks, heap maps, BLOB blocks and index nodes of a valid table
// (zkTableBlocksFuzzEntry), which is then read whole through the record,
// index and BLOB engines and checked by the table consistency checker.
//
// Damaged blocks may end a read only with engine errors (the entry
// swallows them); a crash, a sanitizer report, a hang, a huge allocation,
// an assertion, other data that the checker does not account for, or any
// other exception is a finding.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "zkseStorageFuzzEntries.h"
#include "zksrStartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Started once for the whole run, so the entry's own (nested) start-up
  // only counts and the flush thread is not made per input.
  zkStorageStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zkTableBlocksFuzzEntry(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_blocks_fuzz: %s\n", e.what());
    __builtin_trap();
  }
  return 0;
}
