# zk_unity(<target>)
# Compiles the target's units in batches of ZK_UNITY_BATCH ("unity" units:
# one generated source that includes several .cpp files), when ZK_UNITY is
# on. Every unit starts from tens of thousands of preprocessed lines of the
# standard library and the engine's headers; a batch parses them once.
#
# The batches are written by this function rather than by CMake's
# UNITY_BUILD: CMake's batches include each unit by absolute path, so the
# batch's text differs per clone and a compiler cache shared between clones
# (scripts/cache-env.sh) would never hit. Here a batch includes its units by
# the path relative to the batch's own folder, which is the same in every
# clone whose build tree sits at the same place in the checkout.
#
# Left out of the batches: a unit marked SKIP_UNITY_BUILD_INCLUSION (with a
# comment at the mark saying why), a unit listed in ZK_UNITY_SKIP
# (cmake/ZelkorUnitySkip.cmake), a unit with compile definitions of its
# own (they would reach the other units of its batch), and generated
# sources. Properties set on a unit after the target was made still count:
# the batches are made when the calling folder's CMakeLists.txt ends.
#
# File-local names (anonymous namespaces, statics, macros) share one
# translation unit inside a batch, so two units of one target must not
# define the same file-local name. A unit that two targets of one folder
# share (a suite's *_support.cpp) is batched in both, so both must be
# unity targets.
include("${CMAKE_CURRENT_LIST_DIR}/ZelkorUnitySkip.cmake")

function(zk_unity target)
  if(NOT ZK_UNITY)
    return()
  endif()
  # A deferred call reads its arguments' variables when it runs: the
  # target's name goes in as text now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zk_unity_make_batches [[${target}]])")
endfunction()

function(zk_unity_make_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/zk_unity")
  set(all_units)
  set(units)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    if(source MATCHES "^${PROJECT_BINARY_DIR}/")
      continue()
    endif()
    list(APPEND all_units "${source}")
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    get_source_file_property(skip "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defines "${source}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    if(skip OR defines OR relative IN_LIST ZK_UNITY_SKIP)
      continue()
    endif()
    list(APPEND units "${source}")
  endforeach()
  list(LENGTH units count)
  if(count LESS 2)
    return()
  endif()
  # A unit's batch follows from its place among all the .cpp files of the
  # target, sorted by path, whatever the globs' order: leaving a unit out
  # of the batches moves no other unit into another batch. A target built
  # from part of a folder's units (the optimised tree's tests) takes its
  # places from the full list, so its batches hold no pair of units that
  # the full tree's batches do not.
  get_target_property(listed ${target} ZK_UNITY_ALL_UNITS)
  if(listed)
    set(all_units ${listed})
  endif()
  list(SORT all_units)
  set(batch 0)
  set(content "")
  set(in_batch 0)
  set(batched)
  foreach(unit IN LISTS all_units)
    math(EXPR in_batch "${in_batch} + 1")
    if(unit IN_LIST units)
      file(RELATIVE_PATH relative "${out_dir}" "${unit}")
      string(APPEND content "#include \"${relative}\"\n")
      list(APPEND batched "${unit}")
    endif()
    if(in_batch EQUAL ZK_UNITY_BATCH)
      if(NOT content STREQUAL "")
        zk_unity_write_batch(${target} ${batch} "${content}")
      endif()
      math(EXPR batch "${batch} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(NOT content STREQUAL "")
    zk_unity_write_batch(${target} ${batch} "${content}")
  endif()
  # The units stay in the target (editors, dependencies) but compile only
  # inside their batch.
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

function(zk_unity_write_batch target batch content)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/zk_unity/${target}_${batch}.cpp")
  # file(CONFIGURE) rewrites the file only when its text changes, so a
  # re-configure does not recompile every batch.
  file(CONFIGURE OUTPUT "${file}" CONTENT "// Generated: one batch of ${target}'s units.\n${content}" @ONLY)
  target_sources(${target} PRIVATE "${file}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included unit for a header and warns where a class
    # outside an anonymous namespace uses a type inside one (a test fixture
    # under TEST_F): a header's class would break the one-definition rule
    # across units, a unit's own class in its batch cannot.
    set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()
