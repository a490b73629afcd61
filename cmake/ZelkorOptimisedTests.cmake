# The test units whose cases must also run in the optimised tree, relative
# to the source root. The test command's optimised tree (ZK_OPTIMISED_TESTS
# ON) builds these and the conformance corpus only; every test unit,
# these included, builds and runs in the sanitizer tree, so each case runs
# once at least, under the sanitizers. A unit belongs here when its
# optimised run checks what the sanitizer run cannot:
# - its case tables run whole only there (crash matrices, damage, fault and
#   fuzz-replay tables that the sanitizer build samples, by
#   ZK_ADDRESS_SANITIZER or by the ZK_TEST_SAMPLE stride of
#   tests/support/zkTestSample.h);
# - it takes another path there (the damage reads in a forked child, the
#   allocator's exhaustion that the sanitizer's allocator aborts on, the
#   recognizer's stack bound of optimised frames).
set(ZK_OPTIMISED_TEST_SOURCES
  tests/foundation/zkllMemoryManager_test.cpp
  tests/dictionary/zksdDataDictionaryStream_test.cpp
  tests/dictionary/zksdRefIntegrityDescriptors_test.cpp
  tests/server/zksrServerCrashMatrix_test.cpp
  tests/server/zksrTableSwapCrashMatrix_test.cpp
  tests/storage/zksrDirectWrite_test.cpp
  tests/storage/zksrCommitStreaming_test.cpp
  tests/storage/zkseJournalCrash_test.cpp
  tests/storage/zksrTableCrashMatrix_test.cpp
  tests/storage/zksrTableDamage_test.cpp
  tests/storage/zksrAllocationFailure_test.cpp
  tests/storage/zkseTableBlocksFuzz_test.cpp
  tests/storage/zkseTableFileFuzz_test.cpp
  tests/storage/zkseJournalEngine_test.cpp
  tests/storage/zksrBlobStreaming_test.cpp
  tests/storage/zkseFulltextEngine_test.cpp
  tests/storage/zkseIndexEngineStaticKeyBstarTree_test.cpp
  tests/storage/zkseBlockHeapEngineNonfragmenting_test.cpp
  tests/sql/zksqlContains_test.cpp
  tests/sql/zksqlNodeStreamFuzz_test.cpp
  tests/sql/zksqlFormsFuzzSeed_test.cpp
  tests/sql/zksqlQueryNodes_test.cpp
  tests/sql/query/zksqlGroupColumn_test.cpp
  tests/sql/query/zksqlJoinNodes_test.cpp
  tests/sql/statements/zksqlDataDefSeed_test.cpp
  tests/sql/statements/zksqlDataManipFuzzSeed_test.cpp
  tests/sql/statements/zksqlRoutinesFuzzSeed_test.cpp
  tests/sql/statements/zksqlStatementsIIIFuzzSeed_test.cpp
  tests/sql/language/zkSQLParseWork_test.cpp
  tests/sql/component/zksqlEngine_test.cpp
  tests/sql/statements/zksqlDataDefAlter_test.cpp
  tests/sql/statements/zksqlDataDefDependants_test.cpp
  tests/sql/statements/zksqlDataDefFailures_test.cpp
  tests/sql/statements/zksqlDataDefIndex_test.cpp)
