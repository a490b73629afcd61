# The tests that run longest under the sanitizers, by name: ctest starts
# tests with a higher COST first, so these begin at once and the cores stay
# busy to the end instead of waiting on one long test at the close. ctest
# takes a tree's own timings (Testing/Temporary/CTestCostData.txt) over
# these once it has run there; a fresh clone, as CI is, has none.
# Each entry: <regular expression over the ctest name>=<cost>. The figures
# are the seconds each took in a sanitizer run (ctest -j8 on a busy 8-core
# machine), rounded, and for the cases that sample their tables there the
# same run's figure scaled by the share of points they now visit; the other
# trees use the same order. The zip writer's
# disk tests (most of their time is the external readers they run) are
# scaled from an optimised run on a machine shared by many builds. The listed tests
# also get a longer time limit (ZK_LONG_TEST_TIMEOUT): the 300 seconds of
# the others bound a hung test, and a crash matrix that shares a busy
# machine can come near them. On a machine shared by many builds (load
# about 40 on 8 cores) the full direct-write crash matrix of the optimised
# tree took 865 seconds, so the long tests get half an hour.
set(ZK_LONG_TEST_TIMEOUT 1800)
set(ZK_TEST_COSTS
  "^DirectWriteCrashMatrix\\.=110"
  "^FulltextEngineTest\\.BulkBuildLoadsTheEntries=40"
  "^FulltextEngineTest\\.BulkDeleteRemovesTheEntries=20"
  "^TableSwapCrashMatrix\\.EveryStepHolds$=52"
  "^ServerCrashMatrix\\.ATransactionOverTwoFolders$=30"
  "^JournalCrashMatrix\\.=20"
  "^ZipWriterDisk\\.SixtyFiveThousandEntries=150"
  "^ZipWriterDisk\\.Zip64ArchivesAreAccepted$=120"
  "^SqlNodeStreamFuzzTest\\.MutatedSeeds=20"
  "^TableFileFuzzTest\\.MutatedTableFiles=30"
  "^Sql[A-Za-z]*SeedTest\\.Seeds?Reads?AndDamageFailsCleanly$=24"
  "^RestructureBulkIndexesTest\\.TheIndexesReadBackAsTheSourcesDid$=40"
  "^SqlDataDefFailureTest\\.IoErrorsAtEveryWriteAndSyncOfAnAddColumn$=36"
  "^SqlSetOperationTest\\.HashedOperationsMatchThePairwiseScans$=30"
  "^SqlGroupByTextTest\\.DifferentialAcrossIndexes$=28"
  "^zkllReaderFuzz\\.RandomAndMutatedInputsOnlyEverRaiseReadErrors$=23"
  "BlobStreamingTest\\.ReadingPieceByPiece=24"
  "^ZipWriterDisk\\.(BothReadersAccept|AMissingSourceIsSkipped)=60"
  "^ZipWriterFaults\\.(TheArchiveWrittenThroughTheLayerIsValid|NoFailedWriteSyncCloseOrReadEndsInASuccessfulClose)$=40"
  "^JournalTest\\.RecoveryFailuresAndCrashesAreRetried$=15"
  "DirectWriteTest\\.FailedWriteFallsBack=60"
  "BstarTreeModel\\.RandomInsertsAndDeletes=15"
  "^BlockHeapRandom\\.=15"
  "^DictStreamTest\\.EveryTruncationAndByteFlip=47"
  "BulkLoaderCases\\.LoadsWhatRecordByRecordInsertsGive/small_keys_spilled$=37"
  "DirectWriteTest\\.NestedLevelOverBlocks=37"
  "BulkLoadedTable\\.=33"
  "^RefIntegrityDescriptorTest\\.DamagedStreams=34"
  "^TableCrashMatrix\\.=29"
  "^TableDamage\\.=28"
  "^JournalFuzz\\.=27"
  "^ServerCrashMatrix\\.=25"
  "^TableSwapCrashMatrix\\.=25"
  "^TableBlocksFuzz\\.=25"
  "AllocationFailureTest\\.=20"
  "^JournalRecoveryWindow\\.=20"
  "^TableCursorBlobThreadsTest\\.LinkedReadsAgainstOtherSessions=25"
  "^LocalDMTest\\.FourClientsTwoHundredRequests=8"
  "^slt_differential$=70"
  "^slt_select1_test$=36"
  "^slt_select5_test$=50"
  # Shards whose cases are long as a whole (the tool's, the threaded ones).
  "^tool_tests\\.shard[0-9]+$=40"
  "^(tool|server)_threads_tests\\.shard[0-9]+$=30"
  "^sql_component_tests\\.shard[0-9]+$=25"
  "^storage_threads_tests\\.shard[0-9]+$=18")

# Sets the COST (and the longer time limit) of each test in `tests` that an
# entry names; the first entry that matches wins.
function(zk_set_test_costs tests)
  foreach(test IN LISTS tests)
    foreach(entry IN LISTS ZK_TEST_COSTS)
      string(REGEX REPLACE "=[0-9.]+$" "" pattern "${entry}")
      string(REGEX REPLACE "^.*=" "" cost "${entry}")
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${cost} TIMEOUT ${ZK_LONG_TEST_TIMEOUT})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
