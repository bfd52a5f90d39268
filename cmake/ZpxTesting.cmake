# zpx_add_test: the one way this project declares a test. Every test gets a
# name that says what it tests and a label that says which loop runs it:
#   unit         the module's own code, quick (ctest -L unit, ctest --preset unit)
#   platform     the stand-ins for the controller's platform libraries
#   reliability  stress, fault matrix, reference model, repeated loading
#   sim          controller-sim: its parser, scenarios and refused input
#   fuzz         each fuzz target over its committed corpus
#   build        the build itself: the module's export and its include walls
#
# zpx_add_test(<NAME>_test.cpp LABEL <label> [LIBS <library>...]
#              [ENVIRONMENT <VAR=value>...])
#   A GoogleTest executable built from the source; each of its tests is a
#   ctest named <label>.<NAME>.<Suite>.<Test>, with parameter tables' own case
#   names (give every INSTANTIATE_TEST_SUITE_P a name generator). The target is
#   <NAME>_test, or <label>_<NAME>_test for labels other than unit. The
#   target zpx_<label>_tests builds every such executable of the label.
#
# zpx_add_test(NAME <name> LABEL <label> COMMAND <command> [<argument>...])
#   A ctest named <label>.<name> that runs a command; it passes on exit
#   status 0.

include_guard(GLOBAL)
include(GoogleTest)

set(ZPX_TEST_LABELS unit platform reliability sim fuzz build)

function(zpx_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;LABEL" "LIBS;ENVIRONMENT;COMMAND")
  if(NOT ARG_LABEL IN_LIST ZPX_TEST_LABELS)
    message(FATAL_ERROR "zpx_add_test: LABEL must be one of ${ZPX_TEST_LABELS}, not '${ARG_LABEL}'")
  endif()

  if(ARG_NAME)
    if(NOT ARG_COMMAND OR ARG_UNPARSED_ARGUMENTS OR ARG_LIBS)
      message(FATAL_ERROR "zpx_add_test(NAME ${ARG_NAME}): needs COMMAND, and takes no source or LIBS")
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
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock zpx_warnings)
  set(properties LABELS ${ARG_LABEL} TIMEOUT 120)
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
