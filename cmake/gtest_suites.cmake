# Included by CTest before a sanitizer tree's tests: lists a GoogleTest program's suites and writes
# one CTest test for each, which runs the suite's tests in one process. Set by the includer:
# PROGRAM, LAUNCHER (a list run before it), WORKING_DIRECTORY, OUTPUT, PROPERTIES (CTest property
# names and values).
execute_process(COMMAND ${LAUNCHER} "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}" RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}): ${errors}")
endif()
get_filename_component(program_name "${PROGRAM}" NAME)
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends its name with a dot; a typed or parametrised
  # suite's line goes on with a comment ("Suite/0.  # TypeParam = int").
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # A suite's name may be used by another program too: the program names the test.
    set(test "${suite}.* [${program_name}]")
    set(command "")
    foreach(part IN LISTS LAUNCHER ITEMS "${PROGRAM}" "--gtest_filter=${suite}.*")
      string(APPEND command " [==[${part}]==]")
    endforeach()
    string(APPEND script "add_test([==[${test}]==]${command})\n")
    set(properties "")
    foreach(part IN LISTS PROPERTIES)
      string(APPEND properties " [==[${part}]==]")
    endforeach()
    string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]${properties})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no tests")
endif()
file(WRITE "${OUTPUT}" "${script}")
