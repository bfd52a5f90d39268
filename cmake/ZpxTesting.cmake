# zpx_add_test: the one way this project declares a test. Every test gets a
# name that says what it tests and a label that says which loop runs it:
#   unit         the module's own code, quick (ctest -L unit, ctest --preset unit)
#   platform     the stand-ins for the controller's platform libraries
#   reliability  stress, fault matrix, reference model, repeated loading
#   sim          controller-sim: its parser, scenarios and refused input
#   fuzz         each fuzz target over its committed corpus
#   build        the build itself: the module's export and its include walls
#   lint         checks of the sources that build nothing (shellcheck)
#   tsan         long runs that only the ThreadSanitizer build registers
#
# zpx_add_test(<NAME>_test.cpp LABEL <label> [LIBS <library>...]
#              [ENVIRONMENT <VAR=value>...] [LAUNCHER <word>...])
#   A GoogleTest executable built from the source; each of its tests is a
#   ctest named <label>.<NAME>.<Suite>.<Test>, with parameter tables' own case
#   names (give every INSTANTIATE_TEST_SUITE_P a name generator). The target is
#   <NAME>_test, or <label>_<NAME>_test for labels other than unit. The
#   target zpx_<label>_tests builds every such executable of the label.
#   LAUNCHER: the words that ctest starts the executable with, before the
#   emulator's (where there is one).
#
# zpx_add_test(NAME <name> LABEL <label> COMMAND <command> [<argument>...])
#   A ctest named <label>.<name> that runs a command; it passes on exit
#   status 0.
#
# zpx_set_test_timeout(<test> <seconds>)
#   Gives a test its time limit, as it fits the default build; see
#   ZPX_TEST_TIMEOUT_FACTOR.
#
# Every test program links zpx_target_programs: support/target_command.h, the
# words that start a program built for the target (the emulator's first in a
# cross build whose tests run under CMAKE_CROSSCOMPILING_EMULATOR), and in
# such a build the routing of the death tests' children through the emulator.
# A command test hands those words to its script as ZPX_TARGET_EMULATOR_ARGUMENT.

include_guard(GLOBAL)
include(GoogleTest)

set(ZPX_TEST_LABELS unit platform reliability sim fuzz build lint tsan)

# Time limits fit the default (Debug) build. A build that runs the same tests
# several times slower (the coverage preset's instrumentation) sets this
# factor, and every limit is multiplied by it; the tests stay whole.
set(ZPX_TEST_TIMEOUT_FACTOR 1 CACHE STRING
  "Multiplies every test's time limit (a whole number; the coverage preset sets it)")
if(NOT ZPX_TEST_TIMEOUT_FACTOR MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ZPX_TEST_TIMEOUT_FACTOR must be a whole number from 1, not '${ZPX_TEST_TIMEOUT_FACTOR}'")
endif()

# Where the target's programs run under an emulator, which runs them about
# ten times slower, every limit is ten times as long again.
set(ZPX_TEST_TIMEOUT_SCALE ${ZPX_TEST_TIMEOUT_FACTOR})
if(CMAKE_CROSSCOMPILING_EMULATOR)
  math(EXPR ZPX_TEST_TIMEOUT_SCALE "${ZPX_TEST_TIMEOUT_FACTOR} * 10")
endif()

function(zpx_set_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${ZPX_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

function(zpx_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;LABEL" "LIBS;ENVIRONMENT;COMMAND;LAUNCHER")
  if(NOT ARG_LABEL IN_LIST ZPX_TEST_LABELS)
    message(FATAL_ERROR "zpx_add_test: LABEL must be one of ${ZPX_TEST_LABELS}, not '${ARG_LABEL}'")
  endif()

  if(ARG_NAME)
    if(NOT ARG_COMMAND OR ARG_UNPARSED_ARGUMENTS OR ARG_LIBS OR ARG_LAUNCHER)
      message(FATAL_ERROR "zpx_add_test(NAME ${ARG_NAME}): needs COMMAND, and takes no source, LIBS or LAUNCHER")
    endif()
    add_test(NAME ${ARG_LABEL}.${ARG_NAME} COMMAND ${ARG_COMMAND})
    set_tests_properties(${ARG_LABEL}.${ARG_NAME} PROPERTIES LABELS ${ARG_LABEL})
    if(ARG_ENVIRONMENT)
      set_tests_properties(${ARG_LABEL}.${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    return()
  endif()

  list(LENGTH ARG_UNPARSED_ARGUMENTS count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "zpx_add_test: expected one source file, got '${ARG_UNPARSED_ARGUMENTS}'")
  endif()
  set(source ${ARG_UNPARSED_ARGUMENTS})
  get_filename_component(stem ${source} NAME_WE)
  if(NOT stem MATCHES "^(.+)_test$")
    message(FATAL_ERROR "zpx_add_test: ${source}: a test source is named NAME_test.cpp")
  endif()
  set(name ${CMAKE_MATCH_1})
  if(ARG_LABEL STREQUAL "unit")
    set(target ${name}_test)
  else()
    set(target ${ARG_LABEL}_${name}_test)
  endif()

  add_executable(${target} ${source})
  if(NOT TARGET zpx_${ARG_LABEL}_tests)
    add_custom_target(zpx_${ARG_LABEL}_tests)
  endif()
  add_dependencies(zpx_${ARG_LABEL}_tests ${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock zpx_warnings
    zpx_target_programs)
  if(ARG_LAUNCHER)
    # gtest_discover_tests runs and lists the tests through this property.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
      ${ARG_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  math(EXPR timeout "120 * ${ZPX_TEST_TIMEOUT_SCALE}")
  set(properties LABELS ${ARG_LABEL} TIMEOUT ${timeout})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  # Discovered when ctest runs, so that building never runs a test binary.
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_LABEL}.${name}."
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# zpx_target_programs (above): the emulator's words as a C++ initializer list.
set(zpx_emulator_words "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "\"" "\\\"" word "${word}")
  list(APPEND zpx_emulator_words "\"${word}\"")
endforeach()
list(JOIN zpx_emulator_words ", " zpx_emulator_words)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/zpx_target_emulator.h CONTENT
  "// Generated by CMake: the words that run a target program on this machine.\n#pragma once\n#define ZPX_TARGET_EMULATOR {${zpx_emulator_words}}\n")
add_library(zpx_target_programs INTERFACE)
target_include_directories(zpx_target_programs INTERFACE
  ${PROJECT_SOURCE_DIR}/tests ${PROJECT_BINARY_DIR}/generated)
if(CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(zpx_target_programs INTERFACE
    ${PROJECT_SOURCE_DIR}/tests/support/emulated_death_tests.cpp)
endif()
# For command tests: the emulator's words joined by "|", as check_run.cmake
# takes its OPTIONS.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" ZPX_TARGET_EMULATOR_ARGUMENT)
