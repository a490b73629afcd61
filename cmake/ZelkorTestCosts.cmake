# The tests that run longest under the sanitizers, by name: ctest starts
# tests with a higher COST first, so these begin at once and the cores stay
# busy to the end instead of waiting on one long test at the close. ctest
# takes a tree's own timings (Testing/Temporary/CTestCostData.txt) over
# these once it has run there; a fresh clone, as CI is, has none.
# Each entry: <regular expression over the ctest name>=<cost>. The figures
# are the seconds the tests took in the sanitizer tree on one core (rounded);
# the other trees use the same order.
set(ZK_TEST_COSTS
  "^TableCrashMatrix\\.=300"
  "^ServerCrashMatrix\\.=240"
  "^DirectWriteCrashMatrix\\.=240"
  "^TableSwapCrashMatrix\\.=200"
  "^JournalCrashMatrix\\.=200"
  "^TableDamage\\.=200"
  "AllocationFailureTest\\.=180"
  "^TableBlocksFuzz\\.=150"
  "^TableFileFuzzTest\\.=150"
  "^SqlNodeStreamFuzzTest\\.=120"
  "^SqlFormsSeedTest\\.=90"
  "^JournalRecoveryWindow\\.=90")

# Sets the COST of each test in `tests` that an entry names.
function(zk_set_test_costs tests)
  foreach(test IN LISTS tests)
    foreach(entry IN LISTS ZK_TEST_COSTS)
      string(REGEX REPLACE "=[0-9.]+$" "" pattern "${entry}")
      string(REGEX REPLACE "^.*=" "" cost "${entry}")
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${cost})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
