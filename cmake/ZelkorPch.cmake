# Precompiled headers of the test units (-DZK_PCH=ON, the default).
#
# zk_test_precompiled_headers(<target> <libs>)
# Every test executable reuses one precompiled header (target zk_test_pch)
# of GoogleTest and the standard headers most test units include: it took
# 30% off the compile time of sampled test units in the sanitizer tree
# (docs/performance.md, precompiled headers). Only headers
# outside the checkout go in (see below), and only the test executables use
# it; a unit that forgets one of these includes still compiles (the header
# is in every unit), which the engine libraries, built without, catch for
# their own units.
#
# Why no project headers: every header of the checkout is `#pragma once`,
# which clang keys on the file's path. A precompiled header names its files
# by absolute path, and the compiler cache (scripts/cache-env.sh) hands g++'s
# header made in one clone to every other clone of the same sources (its key
# is the content, not the folder; clang's is made per tree, below). A unit compiled in the second clone would
# then include its own copy of a header the precompiled one already holds
# under the first clone's path: a redefinition. GoogleTest and the standard
# library have the same path in every clone.
#
# With clang the header is written without its files' timestamps
# (-fno-pch-timestamp) and with the contents of every file it was made
# from (-fmodules-embed-all-files).
#
# Each build tree makes clang's header itself, never from the compiler
# cache: the header records the absolute paths of the tree that made it. A
# header the cache handed over from another clone sent the cache's
# preprocessor run of every unit using it to that clone's folder ("file not
# found" once it was gone), so none of those units was ever stored or
# reused. Made in place, the header's bytes still differ per clone (its
# records shift with the length of the path), so a second clone's units
# miss the cache's direct lookup (which hashes the header's bytes) and hit
# its preprocessed one (which hashes the text the header was made from).
#
# The units that link Qt are left out: Qt's position-independent code needs
# a header compiled with -fPIC; they take the Qt header below instead.
#
# Every path on the command line of clang's header and of the units using
# it goes through an option the cache knows takes a path (-include,
# -include-pch), so the cache keys it relative to the checkout and a second
# clone hits the first one's units. CMake's own options for clang
# (-Xclang -include -Xclang /abs/path) would key each clone apart. The
# header file has its own extension: clang's driver takes `-include X` as
# `-include-pch X.pch` when that file exists, and making the header would
# then read the stale one it replaces.
option(ZK_PCH "Precompiled header of GoogleTest and common standard headers for the test units" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_PCH_EXTENSION .zkpch)
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
  set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -include <PCH_HEADER> -x c++-header)
endif()

function(zk_test_precompiled_headers target libs)
  if(NOT ZK_PCH)
    return()
  endif()
  if(libs MATCHES "Qt6::")
    if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
      zk_qt_precompiled_headers(${target})
    endif()
    return()
  endif()
  if(NOT TARGET zk_test_pch)
    set(pch_source "${PROJECT_BINARY_DIR}/zk_test_pch.cpp")
    file(CONFIGURE OUTPUT "${pch_source}" CONTENT "// Generated: carries the test units' shared precompiled header.\n" @ONLY)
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
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set_target_properties(zk_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM zk_test_pch)
endfunction()

# zk_qt_precompiled_headers(<target>)
# The Qt units (tool/ui, tool/main, the tool_ui tests) share one precompiled
# header of the Qt Widgets headers they include, in clang trees only. Qt's
# headers are most of such a unit's compile time: in the sanitizer tree the
# 13 Qt units took 83.5 CPU-s without it and 44.6 with it, the 5.2 s of
# making the header included. With g++ it did not pay: its header is
# 166 MB, a unit reading it saved only 1.7-2.6 of its 7-9 CPU-s (the
# reading itself costs over a second), and making it took 19.5 CPU-s, about
# what the dozen Qt units save together.
#
# The header is made with -fPIC like every unit that links Qt (its
# imported targets ask for it), so the units that reuse it compile with the
# same code model. A unit's own defines (the Qt Test ones) may come on top;
# an optimisation level other than the header's may not (clang refuses the
# header), so the tests, which compile at -O0 in optimised configurations,
# reuse it only in a Debug tree.
function(zk_qt_precompiled_headers target)
  if(NOT ZK_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT TARGET zk_qt_pch)
    set(pch_source "${PROJECT_BINARY_DIR}/zk_qt_pch.cpp")
    file(CONFIGURE OUTPUT "${pch_source}" CONTENT "// Generated: carries the Qt units' shared precompiled header.\n" @ONLY)
    add_library(zk_qt_pch OBJECT "${pch_source}")
    target_link_libraries(zk_qt_pch PRIVATE Qt6::Widgets)
    target_compile_options(zk_qt_pch PRIVATE
      "SHELL:-Xclang -fno-pch-timestamp" "SHELL:-Xclang -fmodules-embed-all-files")
    target_precompile_headers(zk_qt_pch PRIVATE
      <QAbstractTableModel> <QApplication> <QCheckBox> <QCloseEvent> <QDialog> <QGridLayout> <QGroupBox>
      <QHBoxLayout> <QHeaderView> <QLabel> <QLineEdit> <QListWidget> <QMainWindow> <QMdiArea>
      <QMdiSubWindow> <QMenu> <QMenuBar> <QMessageBox> <QPlainTextEdit> <QPointer> <QProgressBar>
      <QPushButton> <QRadioButton> <QResizeEvent> <QShowEvent> <QString> <QTabWidget> <QTableView>
      <QTimeEdit> <QTimer> <QVBoxLayout> <QWidget> <string> <vector> <memory> <functional>)
    # Made in each tree, never taken from the compiler cache, as zk_test_pch
    # (see above).
    set_target_properties(zk_qt_pch PROPERTIES CXX_COMPILER_LAUNCHER "")
  endif()
  target_precompile_headers(${target} REUSE_FROM zk_qt_pch)
endfunction()
