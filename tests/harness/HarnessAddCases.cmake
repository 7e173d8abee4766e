# Run by CTest through a directory's TEST_INCLUDE_FILES (see DiscoverCases.cmake): lists the cases
# of harness_program and adds a CTest test for each. An unbuilt program shows as one failing
# test, as a program that cannot list its cases stops CTest with its error.

# The names a listing of the program prints, one "NAME: test" line each.
function(_harness_case_names out_var)
  execute_process(
    COMMAND "${harness_program}" --list ${ARGN}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${harness_program} --list ${ARGN} failed (${status}): ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+: test" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ": test$" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${harness_program}")
  add_test("${harness_test_prefix}${harness_target}_NOT_BUILT" "${harness_target}_NOT_BUILT")
  return()
endif()

_harness_case_names(all_cases)
_harness_case_names(ignored_cases --ignored)
foreach(case_name IN LISTS all_cases)
  set(test_name "${harness_test_prefix}${case_name}")
  # CTest keeps the output for a terminal to show later (--output-on-failure), so the report
  # shows the cases' control characters rather than handing them to that terminal.
  add_test("${test_name}" "${harness_program}" --exact "${case_name}" --test-threads 1
           --show-controls ${harness_extra_args})
  if(harness_properties)
    set_tests_properties("${test_name}" PROPERTIES ${harness_properties})
  endif()
  list(FIND ignored_cases "${case_name}" ignored_index)
  if(NOT ignored_index EQUAL -1)
    set_tests_properties("${test_name}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
