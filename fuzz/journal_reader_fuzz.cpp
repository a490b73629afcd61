// Fuzz target of the journal reader and the recovery: the input is a
// journal file "1.n$2" that zkJournalReaderFuzzEntry reads through and
// recovers in its folder, beside another folder that must stay untouched.
//
// Damaged journals may fail only with engine errors (the entry swallows
// them); a crash, a sanitizer report, a hang, a huge allocation, a write
// outside the folder being recovered (EzkFuzzFinding) or any other
// exception is a finding.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "zkseStorageFuzzEntries.h"
#include "zksrStartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Started once for the whole run (the entry's own start-up only counts).
  zkStorageStartup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zkJournalReaderFuzzEntry(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "journal_reader_fuzz: %s\n", e.what());
    __builtin_trap();
  }
  return 0;
}
