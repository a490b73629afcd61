# Precompiled headers of the test units (-DZK_PCH=ON, the default).
#
# zk_test_precompiled_headers(<target> <libs>)
# Every test executable reuses one precompiled header (target zk_test_pch)
# of GoogleTest and the standard headers most test units include: it took
# 30% off the compile time of sampled test units in the sanitizer tree
# (docs/architecture.md, test pipeline). Only headers
# outside the checkout go in (see below), and only the test executables use
# it; a unit that forgets one of these includes still compiles (the header
# is in every unit), which the engine libraries, built without, catch for
# their own units.
#
# Why no project headers: every header of the checkout is `#pragma once`,
# which clang keys on the file's path. A precompiled header names its files
# by absolute path, and the compiler cache (scripts/cache-env.sh) hands the
# header made in one clone to every other clone of the same sources (its key
# is the content, not the folder). A unit compiled in the second clone would
# then include its own copy of a header the precompiled one already holds
# under the first clone's path: a redefinition. GoogleTest and the standard
# library have the same path in every clone.
#
# With clang the header is written without its files' timestamps
# (-fno-pch-timestamp, else the cache could not reuse it) and with the
# contents of every file it was made from (-fmodules-embed-all-files): clang
# otherwise reads them back by absolute path, and a header the cache made in
# a clone that is gone since would fail with "could not find file".
#
# The units that link Qt are left out: Qt's position-independent code needs
# a header compiled with -fPIC.
#
# Every path on the command line of clang's header and of the units using
# it goes through an option the cache knows takes a path (-include,
# -include-pch), so the cache keys it relative to the checkout and a second
# clone hits the first one's units. CMake's own options for clang
# (-Xclang -include -Xclang /abs/path) would key each clone apart. The
# header file has its own extension: clang's driver takes `-include X` as
# `-include-pch X.pch` when that file exists, and making the header would
# then read the stale one it replaces.
#
# With clang, ccache compiles the header and the units that use it in its
# depend mode (CCACHE_DEPEND, through the targets' compiler launcher): the
# key is the command line, the unit and every file the compiler's own
# dependency file names, and the preprocessor never runs. Its preprocessor
# mode cannot handle these units: `clang -E -include-pch X` reads the
# source the header was made from, by the absolute path recorded in the
# header, which for a header the cache handed over is another clone's
# path, so every unit fell back to an uncached compile that was never
# stored ("preprocessor_error"). In depend mode they are stored and a
# rebuild in the same clone hits; another clone still misses them
# (docs/architecture.md, test pipeline).
option(ZK_PCH "Precompiled header of GoogleTest and common standard headers for the test units" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_PCH_EXTENSION .zkpch)
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
  set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -include <PCH_HEADER> -x c++-header)
endif()

function(zk_test_precompiled_headers target libs)
  if(NOT ZK_PCH OR libs MATCHES "Qt6::")
    return()
  endif()
  if(NOT TARGET zk_test_pch)
    set(pch_source "${PROJECT_BINARY_DIR}/zk_test_pch.cpp")
    file(WRITE "${pch_source}" "// Generated: carries the test units' shared precompiled header.\n")
    add_library(zk_test_pch OBJECT "${pch_source}")
    target_link_libraries(zk_test_pch PRIVATE GTest::gtest)
    zk_test_code_options(zk_test_pch)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(zk_test_pch PRIVATE
        "SHELL:-Xclang -fno-pch-timestamp" "SHELL:-Xclang -fmodules-embed-all-files")
    endif()
    target_precompile_headers(zk_test_pch PRIVATE
      <gtest/gtest.h> <string> <string_view> <vector> <memory> <functional> <algorithm> <map> <set>
      <optional> <array> <utility> <limits> <atomic> <mutex> <chrono> <cstring> <cstdint> <cstddef>)
    zk_test_pch_launcher(zk_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM zk_test_pch)
  zk_test_pch_launcher(${target})
endfunction()

function(zk_test_pch_launcher target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_LAUNCHER)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER env CCACHE_DEPEND=1 ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()
