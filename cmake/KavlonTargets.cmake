# kv_folder_library(<target> <dir> [DEPS libs...] [EXCLUDE subdirs...] [SKIP files...])
# One static archive per top-level folder, made of every source below it
# except those below the excluded sub-folders (targets of their own) and the
# skipped files (relative to dir; sources of a left-out option).
function(kv_folder_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;SKIP" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  foreach(file ${ARG_SKIP})
    list(REMOVE_ITEM srcs "${dir}/${file}")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  kv_own_warnings(${target})
  kv_unity(${target})
endfunction()

# kv_own_warnings(<target>)
# The library's own code builds with -Wshadow as well, and with the whole of
# -Wextra: the unused parameters that the project-wide flags leave out for
# tests, samples and benchmarks are reported here (a handler that ignores an
# argument of its event comments the name out). With KAVLON_WERROR (on in
# CI) every warning there fails the build.
function(kv_own_warnings target)
  target_compile_options(${target} PRIVATE -Wshadow -Wunused-parameter $<$<BOOL:${KAVLON_WERROR}>:-Werror>)
endfunction()

# kv_unity(<target>)
# Compiles the target's sources in unity batches: headers are parsed and their
# inline functions instrumented once per batch instead of once per file, which
# takes about a third off the libraries' sanitizer build. CMake defines KV_UNIT
# to a name unique to each file of a batch, so a file's helpers go in
# `namespace { namespace KV_UNIT { ... } }` (platform/rtl/FileLocal.h names it
# when the file is built alone) and need no prefix to stay apart; a file that
# cannot be batched sets SKIP_UNITY_BUILD_INCLUSION.
function(kv_unity target)
  if(KAVLON_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KAVLON_UNITY_BATCH}
                          UNITY_BUILD_UNIQUE_ID KV_UNIT)
  endif()
endfunction()

# kv_test_folder(<folder> <label> libs...)
# One GoogleTest executable per test folder; each test is its own CTest case.
# KV_TEST_ENVIRONMENT, when set, is the tests' environment (a list of NAME=value).
function(kv_test_folder folder label)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  set(exe kv_${label}_tests)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${ARGN} kv_testsupport GTest::gtest_main GTest::gmock)
  # Test code builds unoptimised in Debug: optimising GoogleTest's templates
  # doubles the compile time for nothing the tests need.
  target_compile_options(${exe} PRIVATE $<$<CONFIG:Debug>:-O0>)
  # A position-independent test binary spends most of its start-up applying
  # about a million relocations (sanitizer metadata), and CTest starts one
  # process per test.
  target_link_options(${exe} PRIVATE -no-pie)
  # GoogleTest's headers dominate the compile time of every test file. Every
  # test executable compiles with the same flags, so the first one's
  # precompiled header serves them all.
  get_property(pch_owner GLOBAL PROPERTY KV_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory>
                              <functional> <thread> <atomic> <chrono> <mutex>)
    set_property(GLOBAL PROPERTY KV_TEST_PCH_OWNER ${exe})
  endif()
  # Registered per suite when CTest runs (cmake/KvTestSuites.cmake).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
    "set(KV_EXE [==[$<TARGET_FILE:${exe}>]==])
set(KV_LABEL [==[${label}]==])
set(KV_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(KV_ENVIRONMENT [==[${KV_TEST_ENVIRONMENT}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/KvTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
