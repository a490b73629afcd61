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
  target_include_directories(${target} PUBLIC ${dirs})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zk_add_test_suite(<label> LIBS <targets>...)
# All *_test.cpp files of the calling folder form one test executable
# <label>_tests; each test case is a ctest test labelled <label>.
function(zk_add_test_suite label)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp")
  if(NOT sources)
    return()
  endif()
  set(target ${label}_tests)
  add_executable(${target} ${sources} ${support})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
