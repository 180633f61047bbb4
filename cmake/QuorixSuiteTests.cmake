# CTest runs a test program once per test suite (or per shard of a large
# suite), not once per test case: starting a sanitizer-built program with Qt
# costs half a second of a processor, which for two thousand cases was more
# than half of the whole test run. The cases of a suite share a process, as
# they do when the program runs by hand; each process still has its own
# private session (tests/support/private_session.cpp).
#
# Two halves: quorix_suite_tests() (at configure time) asks CTest to include
# a file that, when ctest runs, lists the program's tests (again only when
# the program is newer than the list) and adds one test per suite; this
# file, run with -P, makes that list.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: EXE, OUT, WORKDIR, TIMEOUT, PER_CASE, LABELS, PROCESSORS,
  # SHARD_SIZE.
  execute_process(COMMAND "${EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${EXE} failed (${result}):\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()
  get_filename_component(program "${EXE}" NAME)
  set(text "# The suites of ${program}, made by QuorixSuiteTests.cmake\n")
  foreach(suite IN LISTS suites)
    set(cases ${count_${suite}})
    math(EXPR shards "(${cases} + ${SHARD_SIZE} - 1) / ${SHARD_SIZE}")
    if(shards LESS 1)
      set(shards 1)
    endif()
    math(EXPR per_shard "(${cases} + ${shards} - 1) / ${shards}")
    math(EXPR timeout "${TIMEOUT} + ${PER_CASE} * ${per_shard}")
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      # Suites of one name live in several programs (the shared classes'
      # two builds): the program names the test.
      if(shards EQUAL 1)
        set(name "${program}/${suite}")
        set(environment "")
      else()
        math(EXPR number "${index} + 1")
        set(name "${program}/${suite}.shard${number}of${shards}")
        set(environment "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
      endif()
      string(APPEND text "add_test([=[${name}]=] \"${EXE}\" [=[--gtest_filter=${suite}.*]=])\n"
                         "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\""
                         " TIMEOUT ${timeout} LABELS \"${LABELS}\" PROCESSORS ${PROCESSORS}"
                         " ENVIRONMENT [=[${environment}]=])\n")
    endforeach()
  endforeach()
  file(WRITE "${OUT}" "${text}")
  return()
endif()

set(QUORIX_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# One CTest test per suite of the gtest program target, or per shard of a
# suite with more than SHARD_SIZE cases (default 12), so that a long suite
# does not hold up the end of a parallel run. TIMEOUT is a suite's base time
# (default 120 s), PER_CASE what each case adds (default 60 s).
function(quorix_suite_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PER_CASE;PROCESSORS;SHARD_SIZE" "LABELS" ${ARGN})
  foreach(default TIMEOUT:120 PER_CASE:60 PROCESSORS:1 SHARD_SIZE:12)
    string(REPLACE ":" ";" pair ${default})
    list(GET pair 0 key)
    list(GET pair 1 value)
    if(NOT ARG_${key})
      set(ARG_${key} ${value})
    endif()
  endforeach()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(exe [=[$<TARGET_FILE:${target}>]=])
set(list [=[${base}.cmake]=])
if(NOT EXISTS \"\${exe}\")
  add_test([=[${target}.NOT_BUILT]=] [=[${target}.NOT_BUILT]=])
elseif(NOT EXISTS \"\${list}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list}\")
  execute_process(COMMAND [=[${CMAKE_COMMAND}]=] -DEXE=\${exe} -DOUT=\${list}
                          [=[-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}]=] -DTIMEOUT=${ARG_TIMEOUT}
                          -DPER_CASE=${ARG_PER_CASE} [=[-DLABELS=${ARG_LABELS}]=] -DPROCESSORS=${ARG_PROCESSORS}
                          -DSHARD_SIZE=${ARG_SHARD_SIZE} -P [=[${QUORIX_SUITE_TESTS_SCRIPT}]=]
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    add_test([=[${target}.LISTING_FAILED]=] [=[${target}.LISTING_FAILED]=])
  endif()
endif()
if(EXISTS \"\${list}\")
  include(\"\${list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
