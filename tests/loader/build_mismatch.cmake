# Configures and builds the project in SOURCE (into BINARY, made afresh);
# the builder's output is the test's output.
file(REMOVE_RECURSE "${BINARY}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
                        "-DCMAKE_C_COMPILER=${C_COMPILER}"
                RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not configure")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE built)
if(built EQUAL 0)
  message(FATAL_ERROR "${SOURCE} built")
endif()
