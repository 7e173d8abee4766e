# harness_discover_cases(TARGET [TEST_PREFIX PREFIX] [EXTRA_ARGS ARG...] [PROPERTIES NAME VALUE...])
#
# Registers every case of the harness program TARGET as a CTest test of its own. The cases are
# discovered when the tests are run, not when the tree is configured: a generated script in the
# directory's TEST_INCLUDE_FILES runs "TARGET --list" and "TARGET --list --ignored" and adds one
# test per case, named PREFIX followed by the case's name, that runs
# "TARGET --exact NAME --test-threads 1 --show-controls EXTRA_ARGS..." (CTest's log is shown on a
# terminal later, so control characters are written visibly). Ignored cases get the property
# DISABLED, so CTest shows them as "Not Run (Disabled)"; PROPERTIES are set on every test (values
# may not hold semicolons), LABELS among them.
set(HARNESS_ADD_CASES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/HarnessAddCases.cmake"
    CACHE INTERNAL "The script that adds a harness program's cases as CTest tests")

# Each item as a bracket argument, so that any text survives the generated script.
function(_harness_bracket_list out_var)
  set(quoted "")
  foreach(item IN LISTS ARGN)
    string(APPEND quoted " [==[${item}]==]")
  endforeach()
  set(${out_var} "${quoted}" PARENT_SCOPE)
endfunction()

function(harness_discover_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX" "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "harness_discover_cases: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  _harness_bracket_list(extra_args ${arg_EXTRA_ARGS})
  _harness_bracket_list(properties ${arg_PROPERTIES})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(harness_target [==[${target}]==])
set(harness_program [==[$<TARGET_FILE:${target}>]==])
set(harness_test_prefix [==[${arg_TEST_PREFIX}]==])
set(harness_extra_args${extra_args})
set(harness_properties${properties})
include([==[${HARNESS_ADD_CASES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
