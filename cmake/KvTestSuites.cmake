# Registers the tests of one GoogleTest program with CTest, included by CTest
# itself (TEST_INCLUDE_FILES) so the list is read from the program as built.
#
# Every test in its own process would spend most of the suite's time starting
# sanitizer-instrumented programs, so the tests of one suite share a process
# (a CTest case "Suite", run with --gtest_filter=Suite.*). Instantiations of
# value-parameterised suites ("Prefix/Suite") stay one case per test: they are
# the long-running ones and gain from running side by side.
#
# Suites whose name begins with "LibreOffice" run the real office program and
# carry the label "libreoffice" as well, so that they can be picked or left
# out (ctest -L libreoffice / -LE libreoffice).
#
# Inputs: KV_EXE (the program), KV_LABEL, KV_WORKDIR, KV_ENVIRONMENT (may be empty).
if(NOT EXISTS "${KV_EXE}")
  get_filename_component(kv_name "${KV_EXE}" NAME)
  add_test("${kv_name}_NOT_BUILT" "${kv_name}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${KV_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${KV_WORKDIR}"
                OUTPUT_VARIABLE kv_out RESULT_VARIABLE kv_rc TIMEOUT 60)
if(NOT kv_rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${KV_EXE} failed (${kv_rc}):\n${kv_out}")
endif()
# Parameter comments may hold any character; names never do.
string(REGEX REPLACE "[ ]+#[^\n]*" "" kv_out "${kv_out}")
string(REPLACE ";" "" kv_out "${kv_out}")
string(REPLACE "\n" ";" kv_lines "${kv_out}")
set(kv_suite "")
foreach(kv_line IN LISTS kv_lines)
  if(kv_line MATCHES "^([^ ].*)\\.$")
    set(kv_suite "${CMAKE_MATCH_1}")
    set(kv_labels "${KV_LABEL}")
    if(kv_suite MATCHES "^LibreOffice")
      list(APPEND kv_labels libreoffice)
    endif()
    if(NOT kv_suite MATCHES "/")
      add_test("${kv_suite}" "${KV_EXE}" "--gtest_filter=${kv_suite}.*")
      set_tests_properties("${kv_suite}" PROPERTIES LABELS "${kv_labels}" WORKING_DIRECTORY "${KV_WORKDIR}")
      if(KV_ENVIRONMENT)
        set_tests_properties("${kv_suite}" PROPERTIES ENVIRONMENT "${KV_ENVIRONMENT}")
      endif()
    endif()
  # The line's match comes last: a later MATCHES would reset CMAKE_MATCH_1.
  elseif(kv_suite MATCHES "/" AND kv_line MATCHES "^  (.+)$")
    set(kv_test "${kv_suite}.${CMAKE_MATCH_1}")
    add_test("${kv_test}" "${KV_EXE}" "--gtest_filter=${kv_test}")
    set_tests_properties("${kv_test}" PROPERTIES LABELS "${kv_labels}" WORKING_DIRECTORY "${KV_WORKDIR}")
    if(KV_ENVIRONMENT)
      set_tests_properties("${kv_test}" PROPERTIES ENVIRONMENT "${KV_ENVIRONMENT}")
    endif()
  endif()
endforeach()
# The next program's include file may not set it.
unset(KV_ENVIRONMENT)
