# Run after a test program is built: writes a CTest file with one test per
# GoogleTest suite of the program, or per part of a suite with more than
# CHUNK tests. Each runs its tests in one process and writes GoogleTest's XML
# report into XML_DIR.
#   cmake -D TEST_EXECUTABLE=<program> -D TEST_TARGET=<name> -D CTEST_FILE=<file>
#         -D XML_DIR=<folder> -D WORKING_DIRECTORY=<folder> [-D WEIGHT=<n>]
#         -P ListTestSuites.cmake
# A part may take 300 s and 30 s more for each of its tests. WEIGHT (default 1)
# is the cost of one test relative to the others, so that the slow parts
# start first and none is left running alone at the end.
set(CHUNK 8)
if(NOT WEIGHT)
  set(WEIGHT 1)
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.",
# perhaps followed by a "# TypeParam" comment), test lines are indented.
# Brackets and semicolons (only ever in comments) would split the list.
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("tests_${suite}" "")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    list(APPEND "tests_${suite}" "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  list(LENGTH "tests_${suite}" count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR parts "(${count} + ${CHUNK} - 1) / ${CHUNK}")
  math(EXPR last "${parts} - 1")
  foreach(part RANGE ${last})
    if(parts EQUAL 1)
      set(name "${TEST_TARGET}.${suite}")
      set(filter "${suite}.*")
      set(size ${count})
    else()
      math(EXPR number "${part} + 1")
      set(name "${TEST_TARGET}.${suite}:${number}")
      math(EXPR first "${part} * ${CHUNK}")
      list(SUBLIST "tests_${suite}" ${first} ${CHUNK} chosen)
      list(LENGTH chosen size)
      list(JOIN chosen ":" filter)
    endif()
    math(EXPR timeout "300 + 30 * ${size}")
    math(EXPR cost "${size} * ${WEIGHT}")
    string(REGEX REPLACE "[/:]" "_" file "${name}")
    string(APPEND content
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==]"
      " [==[--gtest_output=xml:${XML_DIR}/${file}.xml]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " TIMEOUT ${timeout} COST ${cost})\n")
  endforeach()
endforeach()
# A program that lists no tests would get no CTest test, and its absence
# would pass unseen.
if(content STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests:\n${listing}${errors}")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
