# zk_add_library(<target> [SUBDIRS <folders>...] [DEPS <targets>...])
# One static library per source folder: every *.cpp of the calling folder and
# of the listed subfolders (which group a large layer by concern). Headers are
# included flat by unit name, so the folder and each subfolder are include
# directories: moving a unit between subfolders changes no #include.
function(zk_add_library target)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND dirs "${CMAKE_CURRENT_SOURCE_DIR}/${sub}")
  endforeach()
  set(sources)
  set(headers)
  foreach(dir IN LISTS dirs)
    file(GLOB dir_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
    file(GLOB dir_headers CONFIGURE_DEPENDS "${dir}/*.h")
    list(APPEND sources ${dir_sources})
    list(APPEND headers ${dir_headers})
  endforeach()
  if(NOT sources)
    # A folder whose first units are still to come.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dirs})
    if(ARG_DEPS)
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  add_library(${target} STATIC ${sources} ${headers})
  zk_unity(${target})
  target_include_directories(${target} PUBLIC ${dirs})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zk_add_test_suite(<label> LIBS <targets>...)
# The *_test.cpp files of the calling folder form one test executable
# <label>_tests; each test case is a ctest test labelled <label>. Tests that
# run several threads live in *_threads_test.cpp files, which form a second
# executable <label>_threads_tests (same libraries, same *_support.cpp)
# whose cases carry the labels <label> and threads, so a ThreadSanitizer
# build can build and run exactly them (target threads_tests, ctest -L threads).
function(zk_add_test_suite label)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB thread_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_threads_test.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp")
  if(thread_sources)
    list(REMOVE_ITEM sources ${thread_sources})
  endif()
  set(all_sources ${sources})
  if(ZK_OPTIMISED_TESTS)
    # Only the units that must also run optimised (ZelkorOptimisedTests.cmake);
    # the threaded ones run in the sanitizer and ThreadSanitizer trees.
    set(kept)
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
      if(relative IN_LIST ZK_OPTIMISED_TEST_SOURCES)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources ${kept})
    set(thread_sources)
  endif()
  if(sources)
    zk_add_test_executable(${label}_tests "${label}" "${sources};${support}" "${ARG_LIBS}")
    # Batched as in a tree with every unit, so each batch here is part of
    # one that the full trees compile (cmake/ZelkorUnity.cmake).
    set_property(TARGET ${label}_tests PROPERTY ZK_UNITY_ALL_UNITS "${all_sources};${support}")
  endif()
  if(thread_sources)
    zk_add_test_executable(${label}_threads_tests "${label};threads" "${thread_sources};${support}" "${ARG_LIBS}")
    # One target builds every threaded executable (the ThreadSanitizer stage).
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${label}_threads_tests)
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/ZelkorOptimisedTests.cmake")
set(ZK_TEST_COSTS_FILE "${CMAKE_CURRENT_LIST_DIR}/ZelkorTestCosts.cmake")
set(ZK_TEST_SHARDS_FILE "${CMAKE_CURRENT_LIST_DIR}/ZelkorTestShards.cmake")

# zk_test_code_options(<target>)
# Compile options of code that only tests run (test executables, fakes and
# other test support libraries). In an optimised tree that code is built at
# -O0: most of a test unit's compile time is GoogleTest's and the engine's
# headers plus the optimiser working through assertion macros, and -O3
# there only made the build slower (the engine's own code, which the tests
# exercise, keeps the tree's optimisation). Not -O1: g++ 12 then reports
# false out-of-bounds copies inside std::string's operator+ in test code.
function(zk_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/ZelkorPch.cmake")

# zk_test_link_options(<target>)
# Test executables link with lld when it is installed (-DZK_LLD=ON, the
# default): the sanitizer tree's test executables are 30 to 110 MB each,
# and lld linked one (storage_tests) in a third of the CPU time of the
# default linker and a quarter of its wall time. Only with clang: g++ at -O3
# moves a function's unlikely paths into .cold sections, and with lld an
# exception thrown from one of them found no handler (std::terminate in the
# optimised tree's SQL tests), so g++ trees keep the default linker.
option(ZK_LLD "Link the test executables with lld when it is installed (clang only)" ON)
find_program(ZK_LLD_PROGRAM ld.lld)
function(zk_test_link_options target)
  if(ZK_LLD AND ZK_LLD_PROGRAM AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# One gtest executable whose discovered cases carry `labels`. The cases are
# listed when ctest runs (PRE_TEST), so the labels are set by a script that
# ctest includes right after the discovery's own one; gtest_discover_tests'
# PROPERTIES would split a list of several labels.
function(zk_add_test_executable target labels sources libs)
  add_executable(${target} ${sources})
  # tests/support: the header-only helpers every suite may use (zkTestSample.h).
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests/support")
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  zk_test_code_options(${target})
  zk_test_precompiled_headers(${target} "${libs}")
  zk_test_link_options(${target})
  if(ZK_UNITY_TESTS)
    zk_unity(${target})
  endif()
  if(ZK_TEST_SHARDS)
    # The cases run in shards (ZelkorTestShards.cmake); the script is
    # included by ctest before the label script, which then sees the
    # shard tests in ${target}_TESTS.
    set(shard_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake")
    file(GENERATE OUTPUT "${shard_script}" CONTENT
      "include(\"${ZK_TEST_SHARDS_FILE}\")\nzk_register_test_shards(${target} \"$<TARGET_FILE:${target}>\" \"${shard_script}.list\" ${ZK_TEST_SHARD_CASES})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${shard_script}")
  else()
    # Listing the cases of a sanitizer build on a busy machine can take longer
    # than the default 5 s; the limit only bounds a hung executable.
    # A value-parameterised case is named as GoogleTest names it
    # (Prefix/Suite.Test/ParamName, every suite has a name generator): without
    # NO_PRETTY_VALUES a case whose name is not a bare index would carry the
    # printed parameter, often a dump of its bytes that differs per build.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      NO_PRETTY_VALUES
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT 300)
  endif()
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  # The same script gives the longest tests their COST (ZelkorTestCosts.cmake).
  file(WRITE "${label_script}"
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "  include(\"${ZK_TEST_COSTS_FILE}\")\n  zk_set_test_costs(\"\${${target}_TESTS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

# zk_add_object_library(<target> DIR <folder> [INCLUDES <dirs>...] [DEPS <targets>...])
# One OBJECT library over every *.cpp of <folder> (relative to the calling
# folder), for a layer whose folders call each other in cycles and are
# linked as one static library (see engine/sql). <folder> and INCLUDES are
# its include directories. A folder without sources yet gives an INTERFACE
# library with the same include directories and dependencies, so an empty
# folder still configures; zk_link_object_libraries skips it.
function(zk_add_object_library target)
  cmake_parse_arguments(ARG "" "DIR" "INCLUDES;DEPS" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.h")
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${dir}" ${ARG_INCLUDES})
    if(ARG_DEPS)
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  add_library(${target} OBJECT ${sources} ${headers})
  zk_unity(${target})
  target_include_directories(${target} PUBLIC "${dir}" ${ARG_INCLUDES})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zk_link_object_libraries(<target> <object libraries>...)
# Puts the objects of the listed libraries made by zk_add_object_library into
# the existing library <target> and passes on their usage requirements
# (include directories, dependencies). Linking an OBJECT library directly
# adds its objects to the linking target only, never to targets further up,
# so each object lands in <target> once.
function(zk_link_object_libraries target)
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()
