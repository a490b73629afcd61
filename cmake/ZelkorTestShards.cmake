# Included by ctest (a TEST_INCLUDE_FILES script of each test executable in
# a tree configured with ZK_TEST_SHARDS): registers the executable's cases
# as a few shard tests instead of one process per case.
#
# Under the sanitizers a process costs about 0.3 s before its first case and
# at its exit (the dynamic loader, the sanitizer's registration of every
# global, the leak check scanning the data segment), as much as most cases
# themselves. So the cases run in shards of ZK_TEST_SHARD_CASES each: a
# shard is `<target>.shard<k>` with an explicit --gtest_filter listing its
# cases, taken round-robin from the listing so that the slow cases of one
# suite spread over several shards. A failing shard's log names the failing
# case (GoogleTest's "[  FAILED  ]" lines, or the "[ RUN      ]" line before
# a sanitizer report). The cases that ZK_TEST_COSTS names keep a test of
# their own under their usual name, with their COST, so they start first and
# fail alone.
#
# The listing is kept in <script>.list and made again when the executable is
# newer. Afterwards `<target>_TESTS` holds every registered test, like
# gtest_discover_tests' TEST_LIST, for the label script that follows.

set(ZK_TEST_SHARDS_DIR "${CMAKE_CURRENT_LIST_DIR}")

# zk_register_test_shards(<target> <executable> <list file> <cases per shard>)
function(zk_register_test_shards target exe list_file per_shard)
  if(NOT EXISTS "${exe}")
    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
    set(${target}_TESTS ${target}_NOT_BUILT PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${exe}" --gtest_list_tests
      OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE rc TIMEOUT 120)
    if(NOT rc EQUAL 0)
      message(WARNING "listing the cases of ${exe} failed (${rc}): ${listing_error}")
      add_test(${target}_NOT_LISTED ${target}_NOT_LISTED)
      set(${target}_TESTS ${target}_NOT_LISTED PARENT_SCOPE)
      return()
    endif()
    # "Suite." lines and indented "Case" lines, each perhaps followed by a
    # "  # TypeParam = ..." or "  # GetParam() = ..." comment.
    set(names)
    string(REPLACE ";" "," listing "${listing}")
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(line IN LISTS listing)
      string(REGEX REPLACE " *#.*$" "" line "${line}")
      if(line MATCHES "^  +([^ ]+)$")
        string(REGEX REPLACE "^ +" "" case_name "${line}")
        if(NOT case_name MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_|/DISABLED_")
          list(APPEND names "${suite}${case_name}")
        endif()
      elseif(line MATCHES "^[^ ]+\\.$")
        set(suite "${line}")
      endif()
    endforeach()
    file(WRITE "${list_file}" "${names}")
  endif()
  file(READ "${list_file}" names)

  include("${ZK_TEST_SHARDS_DIR}/ZelkorTestCosts.cmake")
  set(tests)
  set(rest)
  foreach(name IN LISTS names)
    set(long OFF)
    foreach(entry IN LISTS ZK_TEST_COSTS)
      string(REGEX REPLACE "=[0-9.]+$" "" pattern "${entry}")
      if(name MATCHES "${pattern}")
        set(long ON)
        break()
      endif()
    endforeach()
    if(long)
      add_test("${name}" "${exe}" "--gtest_filter=${name}")
      # The label script gives it its COST and the longer time limit.
      set_tests_properties("${name}" PROPERTIES TIMEOUT 300)
      list(APPEND tests "${name}")
    else()
      list(APPEND rest "${name}")
    endif()
  endforeach()

  list(LENGTH rest count)
  if(count GREATER 0)
    math(EXPR shards "(${count} + ${per_shard} - 1) / ${per_shard}")
    math(EXPR last "${shards} - 1")
    foreach(k RANGE ${last})
      set(filter_${k})
    endforeach()
    set(i 0)
    foreach(name IN LISTS rest)
      math(EXPR k "${i} % ${shards}")
      # A filter separates patterns by ':' and starts its negative part at
      # '-'; neither appears in a case name, '?' stands for them if one did.
      string(REGEX REPLACE "[-:]" "?" pattern "${name}")
      list(APPEND filter_${k} "${pattern}")
      math(EXPR i "${i} + 1")
    endforeach()
    foreach(k RANGE ${last})
      string(REPLACE ";" ":" filter "${filter_${k}}")
      set(shard_name "${target}.shard${k}")
      add_test("${shard_name}" "${exe}" "--gtest_filter=${filter}")
      # A shard runs up to per_shard cases one after another.
      set_tests_properties("${shard_name}" PROPERTIES TIMEOUT 1800)
      list(APPEND tests "${shard_name}")
    endforeach()
  endif()
  set(${target}_TESTS "${tests}" PARENT_SCOPE)
endfunction()
