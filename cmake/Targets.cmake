# The kinds of target that the project has. Sources are found by their place and name:
#   <folder>/**/x.cpp          the library
#   <folder>/**/x_test.cpp     its tests
#   <folder>/**/testing/x.cpp  fixtures and fakes, for its own tests and those of higher layers

add_custom_target(programs)
add_custom_target(tests)
add_custom_target(benchmarks)
# The sources that the build writes (messages, service stubs): what a file needs before clang-tidy can read it.
add_custom_target(generated)

function(precompiled_header name)
  file(CONFIGURE OUTPUT ${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  list(TRANSFORM ARGN REPLACE "(.+)" "<\\1>")
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

set(common_headers algorithm array atomic chrono condition_variable deque filesystem functional map memory mutex
  optional set span string string_view thread unordered_map variant vector fmt/format.h)
precompiled_header(pch ${common_headers})
# A cross build has no tests, fixtures or test programs: they could not run on this machine.
if(NOT CMAKE_CROSSCOMPILING)
  precompiled_header(test_pch ${common_headers} gmock/gmock.h gtest/gtest.h)
  # Test code is never optimised: that would double the build and prove nothing more.
  target_compile_options(test_pch PRIVATE -O0)
  target_link_libraries(test_pch PRIVATE GTest::gmock)
endif()
function(compile_as_test target)
  target_compile_options(${target} PRIVATE -O0)
  target_precompile_headers(${target} REUSE_FROM test_pch)
endfunction()

# orvane_test(<name> SOURCES <file>... [DEPS <target>...] [ONE_AT_A_TIME <filter>] [MINUTES <filter>])
# One GoogleTest program. CTest runs each of its tests in a process of its own, under the label <name>. The tests that
# the GoogleTest filter of ONE_AT_A_TIME selects take hundreds of MiB each, several times that under a sanitiser: they
# run one at a time, beside the others. Those that MINUTES selects wait minutes by design, on the daemon's own clock or
# on a reader that they pace: they have a longer timeout, so that a loaded machine or a sanitiser's build does not
# bring their ends near it.
include(GoogleTest)
function(orvane_test name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(arg "" "ONE_AT_A_TIME;MINUTES" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test EXCLUDE_FROM_ALL ${arg_SOURCES})
  compile_as_test(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${arg_DEPS} GTest::gmock_main)
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-bin)
  # A sanitiser's build runs the heaviest tests several times more slowly, and more so on a busy machine.
  if(ORVANE_SANITIZE)
    set(timeout 600)
    set(minutes_timeout 1200)
  else()
    set(timeout 180)
    set(minutes_timeout 600)
  endif()
  # Each group is discovered with a filter of its own, which leaves out the groups after it.
  set(others "")
  foreach(group IN ITEMS MINUTES ONE_AT_A_TIME)
    if(arg_${group})
      list(APPEND others ${arg_${group}})
    endif()
  endforeach()
  set(rest "")
  if(others)
    list(JOIN others ":" others)
    set(rest TEST_FILTER "-${others}")
  endif()
  gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    ${rest} PROPERTIES LABELS ${name} TIMEOUT ${timeout})
  if(arg_ONE_AT_A_TIME)
    set(filter ${arg_ONE_AT_A_TIME})
    if(arg_MINUTES)
      set(filter "${filter}-${arg_MINUTES}")
    endif()
    gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${filter}" PROPERTIES LABELS ${name} TIMEOUT ${timeout} RESOURCE_LOCK memory)
  endif()
  if(arg_MINUTES)
    gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${arg_MINUTES}" PROPERTIES LABELS ${name} TIMEOUT ${minutes_timeout})
  endif()
  add_dependencies(tests ${name}_test)
endfunction()

# orvane_library(<name> [DEPS <target>...] [TEST_DEPS <target>...] [EXCLUDE <regex>])
# The layer in the current folder: <name>, <name>_testing (when it has fixtures) and <name>_test.
function(orvane_library name)
  cmake_parse_arguments(arg "" "EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX ${arg_EXCLUDE})
  endif()
  set(tests ${sources})
  set(fixtures ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER fixtures INCLUDE REGEX "(^|/)testing/")
  list(REMOVE_ITEM sources ${tests} ${fixtures} "")
  if(CMAKE_CROSSCOMPILING)
    set(fixtures "")
  endif()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/daemon)
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  target_precompile_headers(${name} REUSE_FROM pch)

  set(test_deps ${name} ${arg_TEST_DEPS})
  if(TARGET base_testing)
    list(APPEND test_deps base_testing)
  endif()
  if(fixtures)
    add_library(${name}_testing STATIC EXCLUDE_FROM_ALL ${fixtures})
    compile_as_test(${name}_testing)
    target_link_libraries(${name}_testing PUBLIC ${test_deps} GTest::gmock)
    set(test_deps ${name}_testing)
  endif()
  if(tests)
    orvane_test(${name} SOURCES ${tests} DEPS ${test_deps})
  endif()
endfunction()

# orvane_program(<name> SOURCES <file>... [DEPS <target>...])
# A program that ships, in bin/.
function(orvane_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(programs ${name})
endfunction()

# orvane_test_program(<name> SOURCES <file>... [DEPS <target>...])
# A program that only tests start (a stand-in, a driver), in test-bin/.
function(orvane_test_program name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
  target_precompile_headers(${name} REUSE_FROM pch)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-bin)
  add_dependencies(tests ${name})
endfunction()

# Adds every sub-folder that has a CMakeLists.txt.
function(add_subdirectories)
  file(GLOB lists CONFIGURE_DEPENDS */CMakeLists.txt)
  foreach(list IN LISTS lists)
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory(${folder})
  endforeach()
endfunction()
