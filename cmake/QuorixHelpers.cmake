# Build rules shared by every module.
include(${CMAKE_CURRENT_LIST_DIR}/QuorixSuiteTests.cmake)

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QUORIX_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # dlclose must really unload a library so it can be loaded again in the same process.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
  # GCC 12 at -O2 with _FORTIFY_SOURCE (Debian's package flags) warns inside
  # libstdc++'s own string code for "text" + std::string (GCC bugs 105329
  # and 105651, mended in 12.3 and 13): false alarms, not ours, the same
  # three the sanitizer build below turns off.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12.3)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>)
  endif()
endif()
# mold links the many test programs of the sanitizer build several times
# faster than the default linker; QUORIX_LINKER=default keeps that one.
set(QUORIX_LINKER "mold" CACHE STRING "Linker to use when found: mold or default")
if(QUORIX_LINKER STREQUAL "mold")
  find_program(QUORIX_MOLD mold)
  if(CMAKE_CXX_COMPILER_ID)
    set(lang CXX)
  else()
    set(lang C)
  endif()
  if(QUORIX_MOLD AND CMAKE_${lang}_COMPILER_ID STREQUAL "GNU" AND CMAKE_${lang}_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
    add_link_options(-fuse-ld=mold)
  endif()
endif()
# Shared libraries must resolve every symbol at link time, except in the
# fuzzing build: there all code carries libFuzzer's coverage hooks, which the
# fuzz program provides.
set(QUORIX_NO_UNDEFINED -Wl,--no-undefined -Wl,-z,defs)
if(QUORIX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QUORIX_NO_UNDEFINED "")
endif()

if(QUORIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The checked build runs the tests, not the benchmarks: -O1, which the
  # sanitizers advise, compiles about a fifth faster than -O2.
  # Line tables are all the sanitizers' reports need; full debug
  # information made every object a quarter slower to compile.
  foreach(lang C CXX)
    string(REPLACE "-O2" "-O1" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false alarms on instrumented code.
    add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds)
  else()
    # Clang links its sanitizer runtimes into executables only: the shared
    # libraries leave those references to the program that loads them.
    set(QUORIX_NO_UNDEFINED "")
  endif()
endif()

set(QUORIX_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

set(QUORIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The exports of a library, generated from its public header at build time
# by cmake/GenerateExports.cmake: ${QUORIX_GENERATED_DIR}/<name>/ gets
# <name>_exports.h (QX_<NAME>_EXPORTS(X), for bindings/library_exports.h)
# and <name>.map (its version script). The target <name>_export_list
# makes both.
function(quorix_export_list name header)
  string(TOUPPER ${name} prefix)
  set(dir ${QUORIX_GENERATED_DIR}/${name})
  add_custom_command(OUTPUT ${dir}/${name}_exports.h ${dir}/${name}.map
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DPREFIX=${prefix} -DLIBRARY=${name}
            -DOUT_HEADER=${dir}/${name}_exports.h -DOUT_MAP=${dir}/${name}.map
            -P ${QUORIX_SOURCE_DIR}/cmake/GenerateExports.cmake
    DEPENDS ${header} ${QUORIX_SOURCE_DIR}/cmake/GenerateExports.cmake
    COMMENT "Export list of lib${name}.so"
    VERBATIM)
  add_custom_target(${name}_export_list DEPENDS ${dir}/${name}_exports.h ${dir}/${name}.map)
endfunction()

# A library loaded by the program: hidden symbols, and exactly the functions
# of its public header HEADER exported (through the generated version
# script; a declared function the library lacks fails the link: an error of
# the default linker, a warning of mold made fatal).
function(quorix_c_library name)
  cmake_parse_arguments(ARG "" "HEADER" "SOURCES;LIBS" ${ARGN})
  quorix_export_list(${name} ${ARG_HEADER})
  set(map ${QUORIX_GENERATED_DIR}/${name}/${name}.map)
  add_library(${name} SHARED ${ARG_SOURCES})
  add_dependencies(${name} ${name}_export_list)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_include_directories(${name} PUBLIC ${QUORIX_SOURCE_DIR})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${map} -Wl,--no-undefined-version -Wl,--fatal-warnings ${QUORIX_NO_UNDEFINED})
  target_link_libraries(${name} PRIVATE qxplatform ${ARG_LIBS})
  quorix_version_marker(${name})
endfunction()

# The build's version as a marker in the target's file (see
# cmake/version_marker.c), read by the version page.
function(quorix_version_marker target)
  target_sources(${target} PRIVATE ${QUORIX_SOURCE_DIR}/cmake/version_marker.c)
  set_property(SOURCE ${QUORIX_SOURCE_DIR}/cmake/version_marker.c TARGET_DIRECTORY ${target} APPEND PROPERTY
               COMPILE_DEFINITIONS QX_VERSION_TEXT="${PROJECT_VERSION}")
endfunction()

# Object libraries built into one of the loaded libraries (and into its
# tests): hidden symbols, the source tree on their include path.
function(quorix_library_parts)
  foreach(t ${ARGN})
    set_target_properties(${t} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${t} PUBLIC ${QUORIX_SOURCE_DIR})
  endforeach()
endfunction()

# Compiles the shared threading, trace and transport classes into a target,
# inside the given namespace so the copies of two libraries never mix.
# VARIANT is sip or media; TRACE_MODULE is self (the file holding the code)
# or host (the program that loaded it); TRACE_NAME names the trace file
# when it lies beside the host program.
function(quorix_shared_classes target)
  cmake_parse_arguments(ARG "" "NAMESPACE;VARIANT;TRACE_MODULE;TRACE_NAME" "" ${ARGN})
  if(ARG_VARIANT STREQUAL "media")
    set(media 1)
  else()
    set(media 0)
  endif()
  if(ARG_TRACE_MODULE STREQUAL "host")
    set(host 1)
  else()
    set(host 0)
  endif()
  if(NOT ARG_TRACE_NAME)
    set(ARG_TRACE_NAME ${target})
  endif()
  target_sources(${target} PRIVATE ${QUORIX_SHARED_SOURCES})
  target_compile_definitions(${target} PRIVATE
    QX_SHARED_NS=${ARG_NAMESPACE}
    QX_SHARED_MEDIA=${media}
    QX_TRACE_HOST_MODULE=${host}
    QX_TRACE_NAME="${ARG_TRACE_NAME}"
    QX_VERSION_TEXT="${PROJECT_VERSION}")
  target_include_directories(${target} PRIVATE ${QUORIX_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE qxplatform Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# A unit test executable beside its module; every test suite becomes a CTest
# test (cmake/QuorixSuiteTests.cmake).
# REALTIME marks tests that run audio or media in real time: CTest gives each
# two processors, so a loaded machine does not starve their clocks.
function(quorix_gtest name)
  cmake_parse_arguments(ARG "REALTIME" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORIX_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUORIX_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads qxtest_session ${ARG_LIBS})
  if("sondel" IN_LIST ARG_LIBS OR "tesmar" IN_LIST ARG_LIBS)
    target_link_libraries(${name} PRIVATE qxtest_virtual_card_first)
  endif()
  if(ARG_REALTIME)
    quorix_suite_tests(${name} LABELS realtime PROCESSORS 2)
  else()
    quorix_suite_tests(${name} LABELS unit)
  endif()
endfunction()

# A benchmark under bench/, built only in the Release benchmark build.
function(quorix_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUORIX_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main
                        Threads::Threads ${ARG_LIBS})
endfunction()

# A fuzz target. With clang and QUORIX_FUZZ it links libFuzzer; otherwise it
# is built with a replay driver and CTest runs it over its seed corpus.
function(quorix_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${QUORIX_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE Threads::Threads ${ARG_LIBS})
  if(QUORIX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${QUORIX_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(QUORIX_TESTS)
      add_test(NAME fuzz.${name} COMMAND ${name} ${ARG_CORPUS})
      set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endif()
endfunction()

# Every source below a tests/ folder of the targets of dir and its
# subdirectories gets -O0 -g1 (see QUORIX_QUICK_TEST_BUILD). A target made of
# test sources only gets them as target options and, with
# QUORIX_UNITY_TESTS, is compiled in unity batches: its files share the
# parse of gtest and Qt and the code of their inline functions, which halves
# their compile time under the sanitizers.
# In the sanitizer build the test sources themselves are not instrumented:
# the code under test is, and instrumenting the tests' own expansions of
# gtest's macros doubled their compile time for no check of the program.
function(quorix_quick_test_sources dir)
  set(quick_options -O0 -g1)
  if(QUORIX_SANITIZE)
    list(APPEND quick_options -fno-sanitize=all)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(quick)
    set(other FALSE)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|c)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${source_dir}/${source}")
      endif()
      file(RELATIVE_PATH rel ${QUORIX_SOURCE_DIR} ${source})
      if(rel MATCHES "(^|/)tests/" AND source MATCHES "\\.(cpp|cc)$")
        list(APPEND quick ${source})
      elseif(NOT source MATCHES "^${CMAKE_BINARY_DIR}/" AND NOT rel MATCHES "^\\.\\./")
        # A source of the tree outside tests/; generated ones do not count.
        set(other TRUE)
      endif()
    endforeach()
    if(NOT quick)
      continue()
    endif()
    if(other)
      set_source_files_properties(${quick} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${quick_options}")
    else()
      target_compile_options(${target} PRIVATE ${quick_options})
      list(LENGTH quick count)
      if(QUORIX_UNITY_TESTS AND count GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORIX_UNITY_BATCH})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quorix_quick_test_sources(${subdir})
  endforeach()
endfunction()
