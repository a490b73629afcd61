// Fuzz target of opening a table file: the input is the file (block 0, the
// section directory, sub-headers, the free block map, stream chains), which
// zkTableFileOpenFuzzEntry opens, reads and changes in a transaction.
//
// Damaged files may fail only with engine errors (the entry swallows them);
// a crash, a sanitizer report, a hang, a huge allocation, an assertion or
// any other exception is a finding.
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
    zkTableFileOpenFuzzEntry(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_file_open_fuzz: %s\n", e.what());
    __builtin_trap();
  }
  return 0;
}
